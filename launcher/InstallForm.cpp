#include "launcher/InstallForm.h"

#include <shellapi.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "common/AbCrc32.h"
#include "common/Classes.h"
#include "component/AbByteMeter.h"
#include "platform/Platform.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Win32Text.h"
#include "unzip/AbUnZPrc.h"

// The platform layer's name, not the macro of <windows.h>.
#undef DeleteFile

TInstallForm* InstallForm = nullptr;

namespace {

const char* const ResellerFileName = "m_reseller.bin";
const char* const PayloadResource = "RESNAME";
// How long the launcher looks for its archive after writing it before giving up.
const uint32_t ArchiveWaitMs = 30000;

// The zip component as a stored form describes it: the few properties the window sets.
TComponentClass ZipKitClass() {
    TComponentClass Class;
    Class.Create = [](TComponent* Owner) -> TComponent* { return new TAbZipKit(Owner); };
    Class.SetProperty = [](TComponent& C, const std::string& P, const TStoredValue& V, TForm&) {
        auto& Kit = static_cast<TAbZipKit&>(C);
        if (P == "AutoSave") {
            Kit.SetAutoSave(V.AsBoolean(P));
        } else if (P == "DOSMode") {
            Kit.SetDOSMode(V.AsBoolean(P));
        } else if (P == "ExtractOptions") {
            TAbExtractOptions Options;
            for (const std::string& Item : V.AsSet(P)) {
                if (Item == "eoCreateDirs")
                    Options.Include(eoCreateDirs);
                else if (Item == "eoRestorePath")
                    Options.Include(eoRestorePath);
                else
                    throw EReadError("Invalid property value of " + P);
            }
            Kit.SetExtractOptions(Options);
        } else if (P == "Left" || P == "Top") {
            (void)V.AsInteger(P);  // the designer's icon position
        } else {
            return false;
        }
        return true;
    };
    return Class;
}

// The progress bar the zip component drives, placed as the stored form says.
TComponentClass MeterBarClass() {
    TComponentClass Class;
    Class.Create = [](TComponent* Owner) -> TComponent* { return new TAbMeterBar(Owner); };
    Class.SetProperty = [](TComponent& C, const std::string& P, const TStoredValue& V, TForm&) {
        auto& Bar = static_cast<TAbMeterBar&>(C);
        if (P == "Left")
            Bar.SetBounds(V.AsInteger(P), Bar.Top(), Bar.Width(), Bar.Height());
        else if (P == "Top")
            Bar.SetBounds(Bar.Left(), V.AsInteger(P), Bar.Width(), Bar.Height());
        else if (P == "Width")
            Bar.SetBounds(Bar.Left(), Bar.Top(), V.AsInteger(P), Bar.Height());
        else if (P == "Height")
            Bar.SetBounds(Bar.Left(), Bar.Top(), Bar.Width(), V.AsInteger(P));
        else if (P == "Visible")
            Bar.SetVisible(V.AsBoolean(P));
        else
            return false;
        return true;
    };
    return Class;
}

struct TRegisterClasses {
    TRegisterClasses() {
        RegisterComponentClass("TAbZipKit", ZipKitClass());
        RegisterComponentClass("TAbMeterBar", MeterBarClass());
    }
} RegisterClasses;

// A file exists when a search finds it and it is no folder.
bool FileExists(const std::string& Name) {
    WIN32_FIND_DATAW Data;
    HANDLE Find = FindFirstFileW(plat::win32::FilePath(Name).c_str(), &Data);
    if (Find == INVALID_HANDLE_VALUE) return false;
    FindClose(Find);
    return (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The Windows folder as the registry names it: "SystemRoot" under the CurrentVersion key of
// the platform in use, opened with full access (and created when missing, as the registry
// object's open-or-create does).
std::string WindowsFolderFromRegistry() {
    OSVERSIONINFOA Version{};
    static_assert(sizeof(OSVERSIONINFOA) == 148, "the version record the platform query expects");
    Version.dwOSVersionInfoSize = sizeof(Version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExA(&Version);
#pragma GCC diagnostic pop
    std::string KeyPath;
    if (Version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS)
        KeyPath = "\\Software\\Microsoft\\Windows\\CurrentVersion";
    else if (Version.dwPlatformId == VER_PLATFORM_WIN32_NT)
        KeyPath = "\\Software\\Microsoft\\Windows NT\\CurrentVersion";

    TRegistry Registry;
    Registry.SetRootKey(HKEY_LOCAL_MACHINE);
    Registry.SetAccess(KEY_ALL_ACCESS);
    if (!Registry.OpenKey(KeyPath, true)) return std::string();
    return Registry.ReadString("SystemRoot");  // the key closes with the object, also on error
}

// Names on Windows compare without regard to case; the names compared here are ASCII.
bool SameName(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I) {
        const char X = (A[I] >= 'A' && A[I] <= 'Z') ? static_cast<char>(A[I] + 32) : A[I];
        const char Y = (B[I] >= 'A' && B[I] <= 'Z') ? static_cast<char>(B[I] + 32) : B[I];
        if (X != Y) return false;
    }
    return true;
}

// Opens Setup.exe so that nobody can write, delete or rename it until the handle is closed
// (others may read it, as starting it does), and only when it is the file this run extracted:
// a plain file with no other name, of the item's size and CRC-32. INVALID_HANDLE_VALUE
// otherwise.
HANDLE OpenSetupIfOurs(const std::string& Path, const TInstallForm::TSetupItem& Item) {
    if (!Item.Extracted) return INVALID_HANDLE_VALUE;
    HANDLE File = CreateFileW(plat::win32::FilePath(Path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (File == INVALID_HANDLE_VALUE) return File;
    BY_HANDLE_FILE_INFORMATION Info;
    bool Ours = GetFileInformationByHandle(File, &Info) &&
                (Info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                Info.nNumberOfLinks == 1 && ((uint64_t(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow) == Item.Size;
    if (Ours) {
        uint32_t CRC = 0xFFFFFFFFu;
        uint64_t Total = 0;
        std::vector<char> Buffer(1 << 16);
        DWORD Got = 0;
        while (ReadFile(File, Buffer.data(), static_cast<DWORD>(Buffer.size()), &Got, nullptr) && Got > 0) {
            UpdateCRC32(CRC, Buffer.data(), Got);
            Total += Got;
        }
        Ours = Total == Item.Size && ~CRC == Item.CRC32;
    }
    if (!Ours) {
        CloseHandle(File);
        return INVALID_HANDLE_VALUE;
    }
    return File;
}

}  // namespace

std::string ResellerCodeOf(const std::string& ProgramFileName) {
    // 1-based positions, 0 when absent.
    const size_t Dash = ProgramFileName.find('-');
    const size_t Dot = ProgramFileName.find('.');
    const int64_t P = Dash == std::string::npos ? 0 : static_cast<int64_t>(Dash) + 1;
    const int64_t Q = Dot == std::string::npos ? 0 : static_cast<int64_t>(Dot) + 1;
    if (P == 0) return std::string();
    const int64_t Count = Q - P - 1;
    if (Count <= 0) return std::string();
    return ProgramFileName.substr(static_cast<size_t>(P), static_cast<size_t>(Count));
}

TInstallForm::TInstallForm(TComponent* AOwner) : TForm(AOwner) {
    DefineField("Label1", Label1);
    DefineField("ProgressBar1", ProgressBar1);
    DefineField("Timer1", Timer1);
    DefineField("AbZipKit1", AbZipKit1);
    DefineMethod("FormShow", [this](TComponent& Sender) { FormShow(Sender); });
    DefineMethod("Timer1Timer", [this](TComponent& Sender) { Timer1Timer(Sender); });
    LoadStoredForm("TINSTALLFORM");
}

void TInstallForm::WritePayload(TCustomMemoryStream& Payload) {
    // Whatever stands at the name goes first (a link itself, never what it names); then the
    // file is made new, so the payload is never written through a name someone else made.
    int32_t Error = 0;
    if (!plat::ClearName(ZipPath, &Error)) throw EFCreateError(Format(SysConst::SFCreateError, {ZipPath}), Error);
    // Others may read it, not write, delete or rename it (neither is shared).
    const HANDLE File =
        CreateFileW(plat::win32::FilePath(ZipPath).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        throw EFCreateError(Format(SysConst::SFCreateError, {ZipPath}), static_cast<int32_t>(GetLastError()));
    PayloadFile = std::make_unique<TFileStream>(reinterpret_cast<plat::FileHandle>(File), ZipPath);
    PayloadFile->WriteBuffer(Payload.Memory(), Payload.GetSize());
}

void TInstallForm::FormShow(TComponent& /*Sender*/) {
    // 1. Who are we: the file name of the running program, after its last backslash or colon.
    // It comes from the wide module name, so a name with letters outside the ANSI code page
    // still carries its code.
    ResellerCode.clear();
    ProgramFileName = plat::ModuleFileName();
    const size_t Cut = ProgramFileName.find_last_of("\\:");
    if (Cut != std::string::npos) ProgramFileName.erase(0, Cut + 1);

    // 2. The reseller code the file was renamed to carry.
    ResellerCode = ResellerCodeOf(ProgramFileName);

    // 3. and 4. The Windows folder.
    std::string WindowsFolder = WindowsFolderFromRegistry();
    if (WindowsFolder.empty()) {
        ShowMessage("Unable to find Windows-Path!");
        return;
    }

    // 5. Its temp folder, made when missing (one level).
    if (WindowsFolder.back() != '\\') WindowsFolder += '\\';
    TempFolder = WindowsFolder + "temp";
    if (!plat::DirectoryExists(TempFolder) && !plat::CreateDir(TempFolder)) {
        ShowMessage("Unable to create directory " + TempFolder);
        return;
    }

    // 6.
    TempFolder += '\\';
    ZipPath = TempFolder + "_Install.zip";

    // 7. The reseller file holds this program's code, or is gone. The programs that read it
    // take it in the ANSI code page.
    const std::string ResellerPath = WindowsFolder + ResellerFileName;
    if (FileExists(ResellerPath)) plat::DeleteFile(ResellerPath);
    if (!ResellerCode.empty()) {
        TFileStream Reseller(ResellerPath, fmCreate);
        const std::string Line = plat::Utf8ToAnsi(ResellerCode) + "\r\n";
        Reseller.WriteBuffer(Line.data(), static_cast<int32_t>(Line.size()));
    }

    // 8. The payload, written straight from the mapped resource, to a file made new and held.
    {
        TResourceStream Payload(PayloadResource);
        WritePayload(Payload);
    }

    // 9. The file is held open, so the first look finds it. Should it be gone all the same,
    // the wait ends after a while as a missing archive does: with the error box naming the
    // file, the window left standing and no timer.
    Label1->SetCaption("Warte auf " + ZipPath);
    if (!plat::WaitForFile(ZipPath, ArchiveWaitMs)) throw EFOpenError(Format(SysConst::SFOpenError, {ZipPath}));

    // 10. Items land in the current folder.
    Label1->SetCaption("Unzip files...");
    int32_t Code = 0;
    if (!plat::SetCurrentDir(TempFolder, &Code)) throw EInOutError(plat::OsErrorText(Code), Code);

    // 11. Every file of the archive, under its last name component, into the temp folder.
    ExtractPayload();

    // 12. The component has let go of it, and with it of the handle that held it.
    plat::DeleteFile(ZipPath);

    // 13. Start the setup program and do not wait for it: only the file this run extracted,
    // held so that nobody can change or replace it until the start has been made.
    Label1->SetCaption("Starting Setup.exe...");
    PaintIfShown();
    const std::string SetupPath = TempFolder + "Setup.exe";
    HANDLE Setup = OpenSetupIfOurs(SetupPath, SetupItem);
    bool Started = false;
    if (Setup != INVALID_HANDLE_VALUE) {
        const HINSTANCE Result =
            ShellExecuteW(nullptr, L"open", plat::win32::Wide(SetupPath).c_str(), L"", L"", SW_SHOWNORMAL);
        Started = reinterpret_cast<uintptr_t>(Result) > 32;
        CloseHandle(Setup);
    }
    if (!Started) ShowMessage("Unable to start setup.exe!");

    // 14. The end comes with the timer's first tick.
    Label1->SetCaption("Installation running...");
    PaintIfShown();
    Timer1->SetEnabled(true);
}

void TInstallForm::ExtractPayload() {
    // The bar goes when the extraction ends, also when an error ends it: the error box and
    // the label then tell what happened, a half-filled bar would not.
    struct THideBar {
        TAbMeterBar* Bar;
        ~THideBar() {
            if (Bar == nullptr) return;
            Bar->SetVisible(false);
            if (Application != nullptr) Application->ProcessPaintMessages();
        }
    } HideBar{ProgressBar1};

    // Nothing at a payload name may stay someone else's file: what stands there is removed and
    // each file made new, never written over in place. A name that cannot be cleared (held
    // open, a folder) stops the installation: a file left beside Setup.exe may be one it loads.
    // A damaged item is skipped as before; its name was cleared all the same.
    AbZipKit1->SetReplaceOptions(TAbReplaceOptions{roClearFirst});
    std::set<const TAbArchiveItem*> Failed;
    std::string Uncleared;
    AbZipKit1->OnProcessItemFailure = [&](TComponent&, TAbArchiveItem& Item, TAbProcessType, TAbErrorClass Class,
                                          int32_t) {
        Failed.insert(&Item);
        if (Class == ecFileCreateError && Uncleared.empty() && AbZipKit1->ZipArchive() != nullptr)
            Uncleared = TempFolder + AbExtractionPath(*AbZipKit1->ZipArchive(), Item.GetFileName());
    };
    AbZipKit1->OnArchiveProgress = [&](TComponent&, uint8_t, bool& Abort) { Abort = !Uncleared.empty(); };
    struct TUnhook {
        TAbZipKit* Kit;
        ~TUnhook() {
            Kit->OnProcessItemFailure = nullptr;
            Kit->OnArchiveProgress = nullptr;
        }
    } Unhook{AbZipKit1};

    // Read through the handle that holds the file; the component closes it with the archive.
    AbZipKit1->OpenArchiveStream(std::move(PayloadFile), ZipPath);
    uint64_t Unpacked = 0;
    if (TAbZipArchive* Archive = AbZipKit1->ZipArchive())
        for (int32_t I = 0; I < Archive->Count(); ++I) Unpacked += Archive->ItemAt(I)->GetUncompressedSize();
    // The bar follows the bytes unpacked, not the items done: one large item moves it too.
    std::unique_ptr<TAbByteMeter> Meter;
    if (ProgressBar1 != nullptr) Meter = std::make_unique<TAbByteMeter>(*AbZipKit1, *ProgressBar1, Unpacked);
    if (ProgressBar1 != nullptr && Unpacked >= ProgressShownFromBytes) {
        // The window is shown here, before the show event has ended, so that it is there while
        // the work goes on; the meter paints it from then on at every step.
        ProgressBar1->Reset();
        ProgressBar1->SetVisible(true);
        ShowWindow(Handle(), SW_SHOWNORMAL);
        UpdateWindow(Handle());
        Application->ProcessPaintMessages();
    }
    try {
        AbZipKit1->ExtractMatching("*.*");
    } catch (const EAbUserAbort&) {
        if (Uncleared.empty()) throw;  // the abort asked for above, at a name not cleared
    }
    // The file Setup.exe must be: of the last item that lands under that name.
    SetupItem = TSetupItem{};
    if (TAbZipArchive* Archive = AbZipKit1->ZipArchive())
        for (int32_t I = 0; I < Archive->Count(); ++I) {
            TAbArchiveItem* Item = Archive->ItemAt(I);
            if (!SameName(AbExtractionPath(*Archive, Item->GetFileName()), "Setup.exe")) continue;
            SetupItem.Extracted = Failed.count(Item) == 0;
            SetupItem.CRC32 = Item->GetCRC32();
            SetupItem.Size = Item->GetUncompressedSize();
        }
    AbZipKit1->ReleaseArchive();
    if (!Uncleared.empty()) throw EFCreateError(Format(SysConst::SFCreateError, {Uncleared}));
}

void TInstallForm::PaintIfShown() {
    if (!IsWindowVisible(Handle())) return;
    // All of it: a label that grew with its new text may have been drawn in its old bounds
    // when the text was set, before it took its new size.
    RedrawWindow(Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Application->ProcessPaintMessages();
}

void TInstallForm::Timer1Timer(TComponent& /*Sender*/) { Application->Terminate(); }
