#include "launcher/InstallForm.h"

#include <shellapi.h>
#include <windows.h>

#include <cstdint>

#include "common/Classes.h"
#include "platform/Platform.h"
#include "platform/win32/Registry.h"
#include "platform/win32/Win32Text.h"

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

    // 8. The payload, written straight from the mapped resource.
    {
        TResourceStream Payload(PayloadResource);
        Payload.SaveToFile(ZipPath);
    }

    // 9. The file was closed above, so the first look finds it. Should it be gone (a scanner
    // may take it away), the wait ends after a while as a missing archive does: with the error
    // box naming the file, the window left standing and no timer.
    Label1->SetCaption("Warte auf " + ZipPath);
    if (!plat::WaitForFile(ZipPath, ArchiveWaitMs)) throw EFOpenError(Format(SysConst::SFOpenError, {ZipPath}));

    // 10. Items land in the current folder.
    Label1->SetCaption("Unzip files...");
    int32_t Code = 0;
    if (!plat::SetCurrentDir(TempFolder, &Code)) throw EInOutError(plat::OsErrorText(Code), Code);

    // 11. Every file of the archive, under its last name component, into the temp folder.
    ExtractPayload();

    // 12.
    plat::DeleteFile(ZipPath);

    // 13. Start the setup program and do not wait for it.
    Label1->SetCaption("Starting Setup.exe...");
    PaintIfShown();
    const std::string SetupPath = TempFolder + "Setup.exe";
    HINSTANCE Started = ShellExecuteW(nullptr, L"open", plat::win32::Wide(SetupPath).c_str(), L"", L"", SW_SHOWNORMAL);
    if (reinterpret_cast<uintptr_t>(Started) <= 32) ShowMessage("Unable to start setup.exe!");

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

    AbZipKit1->SetArchiveProgressMeter(ProgressBar1);
    AbZipKit1->SetFileName(ZipPath);
    uint64_t Unpacked = 0;
    if (TAbZipArchive* Archive = AbZipKit1->ZipArchive())
        for (int32_t I = 0; I < Archive->Count(); ++I) Unpacked += Archive->ItemAt(I)->GetUncompressedSize();
    if (ProgressBar1 != nullptr && Unpacked >= ProgressShownFromBytes) {
        // The window is shown here, before the show event has ended, so that it is there while
        // the work goes on; the meter paints it from then on at every step.
        ProgressBar1->Reset();
        ProgressBar1->SetVisible(true);
        ShowWindow(Handle(), SW_SHOWNORMAL);
        UpdateWindow(Handle());
        Application->ProcessPaintMessages();
    }
    AbZipKit1->ExtractMatching("*.*");
    AbZipKit1->ReleaseArchive();
}

void TInstallForm::PaintIfShown() {
    if (!IsWindowVisible(Handle())) return;
    // All of it: a label that grew with its new text may have been drawn in its old bounds
    // when the text was set, before it took its new size.
    RedrawWindow(Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Application->ProcessPaintMessages();
}

void TInstallForm::Timer1Timer(TComponent& /*Sender*/) { Application->Terminate(); }
