// InstallPack: makes an installer launcher for a payload.
//
//   InstallPack.exe STUB PAYLOAD OUTPUT [--icon FILE.ico] [--product-name TEXT]
//                   [--description TEXT] [--version A.B.C.D] [--company TEXT]
//
// STUB is a built launcher (Install.exe), PAYLOAD a zip archive, OUTPUT the launcher to
// write: a copy of STUB whose "RESNAME" resource is replaced by the bytes of PAYLOAD. A
// launcher cannot tell its user much when its payload is wrong, so the packer checks first,
// with the same engine the launcher runs: the archive loads, every item tests good (its data
// decompress and match their CRC-32, without a password), and one file item will land as
// Setup.exe. On any doubt it says why and writes nothing: the copy is made beside OUTPUT under
// a temporary name and only renamed into place once its new payload reads back intact.
//
// The options brand the copy: --icon replaces its icons by those of an .ico file (the icon
// group MAINICON, which the window also shows); the others rewrite its version information,
// keeping what the stub has for everything not given. Without them the stub's stay.
//
// Signing is not done here: a signature covers the whole file, so it comes after the last
// resource change (launcher/pack-and-sign.sh does both in one go).
//
// Rename the result to carry a reseller code, e.g. Install-ABC123.exe.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace {

// The language the launcher's payload has always been stored under (German, Germany).
const WORD PayloadLanguage = 1031;
const char* const PayloadName = "RESNAME";
const char* const FormName = "TINSTALLFORM";
// The icon group the window class loads.
const char* const IconGroupName = "MAINICON";

class ERefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the options ask to change; empty texts keep what the stub has.
struct TBranding {
    std::string IconFile;
    std::string ProductName;
    std::string Description;
    std::string Version;
    std::string Company;
    bool ChangesVersionInfo() const {
        return !ProductName.empty() || !Description.empty() || !Version.empty() || !Company.empty();
    }
};

// One image of an .ico file and the directory entry that describes it.
struct TIconImage {
    uint8_t Width, Height, ColorCount, Reserved;
    uint16_t Planes, BitCount;
    std::string Data;
};

std::string LastErrorText() {
    const DWORD Code = GetLastError();
    char* Text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   Code, 0, reinterpret_cast<LPSTR>(&Text), 0, nullptr);
    std::string Result = Text != nullptr ? Text : "";
    if (Text != nullptr) LocalFree(Text);
    while (!Result.empty() && (Result.back() == '\n' || Result.back() == '\r' || Result.back() == ' '))
        Result.pop_back();
    return "error " + std::to_string(Code) + (Result.empty() ? "" : " (" + Result + ")");
}

std::string FullPath(const std::string& Name) {
    char Buffer[MAX_PATH * 2] = {};
    const DWORD N = GetFullPathNameA(Name.c_str(), sizeof(Buffer), Buffer, nullptr);
    return N == 0 || N >= sizeof(Buffer) ? Name : std::string(Buffer, N);
}

bool IsFile(const std::string& Name) {
    const DWORD Attr = GetFileAttributesA(Name.c_str());
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string ReadWholeFile(const std::string& Name) {
    TFileStream Stream(Name, static_cast<uint16_t>(fmOpenRead | fmShareDenyWrite));
    const int32_t Size = Stream.GetSize();
    std::string Data(static_cast<size_t>(Size), '\0');
    Stream.ReadBuffer(Data.data(), Size);
    return Data;
}

// The RCDATA resource Name of an executable on disk, if it has one.
bool ReadResource(const std::string& Exe, const char* Name, std::string* Data) {
    HMODULE Module = LoadLibraryExA(Exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (Module == nullptr) return false;
    bool Found = false;
    if (HRSRC Info = FindResourceA(Module, Name, MAKEINTRESOURCEA(10))) {
        if (HGLOBAL Loaded = LoadResource(Module, Info)) {
            Found = true;
            if (Data != nullptr)
                *Data = std::string(static_cast<const char*>(LockResource(Loaded)), SizeofResource(Module, Info));
        }
    }
    FreeLibrary(Module);
    return Found;
}

void CheckStub(const std::string& Stub) {
    if (!IsFile(Stub)) throw ERefused("the stub " + Stub + " does not exist");
    if (!ReadResource(Stub, FormName, nullptr))
        throw ERefused("the stub " + Stub + " is no installer launcher (it has no window resource " + FormName + ")");
}

// The last component of a stored name: what the launcher's extraction calls the file.
std::string LastComponent(const std::string& Name) {
    const size_t Cut = Name.find_last_of("/\\");
    return Cut == std::string::npos ? Name : Name.substr(Cut + 1);
}

// Loads the payload with the engine and tests every item; returns the number of items.
int32_t CheckPayload(const std::string& Payload) {
    if (!IsFile(Payload)) throw ERefused("the payload " + Payload + " does not exist");
    std::unique_ptr<TAbZipArchive> Archive;
    try {
        Archive = std::make_unique<TAbZipArchive>(Payload, static_cast<uint16_t>(fmOpenRead | fmShareDenyWrite));
        AbWireExtraction(*Archive, TAbDecodeAheadUse::Off);
        Archive->OpenDirectory();
    } catch (const std::exception& E) {
        throw ERefused("the payload " + Payload + " cannot be loaded: " + E.what());
    }
    bool HasSetup = false;
    const int32_t Count = Archive->Count();
    if (Count == 0) throw ERefused("the payload " + Payload + " holds no items");
    for (int32_t I = 0; I < Count; ++I) {
        TAbZipItem* Item = Archive->ItemAt(I);
        const std::string Name = Item->GetFileName();
        if (Item->GetIsEncrypted())
            throw ERefused("item " + Name + " is encrypted; the launcher has no password to give");
        try {
            Archive->TestItemAt(I);
        } catch (const std::exception& E) {
            throw ERefused("item " + Name + " fails its test: " + E.what());
        }
        if (!LastComponent(Name).empty() && _stricmp(LastComponent(Name).c_str(), "Setup.exe") == 0) HasSetup = true;
    }
    if (!HasSetup) throw ERefused("the payload " + Payload + " holds no Setup.exe for the launcher to start");
    return Count;
}

// ---- Icons -----------------------------------------------------------------------------------

uint16_t U16(const std::string& D, size_t At) {
    return static_cast<uint16_t>(static_cast<uint8_t>(D[At]) | static_cast<uint8_t>(D[At + 1]) << 8);
}
uint32_t U32(const std::string& D, size_t At) { return U16(D, At) | static_cast<uint32_t>(U16(D, At + 2)) << 16; }
void PutU16(std::string& Out, uint16_t V) {
    Out += static_cast<char>(V & 0xFF);
    Out += static_cast<char>(V >> 8);
}
void PutU32(std::string& Out, uint32_t V) {
    PutU16(Out, static_cast<uint16_t>(V & 0xFFFF));
    PutU16(Out, static_cast<uint16_t>(V >> 16));
}

// The images of an .ico file: a six-byte header (0, type 1, count), one 16-byte entry per
// image (size, colours, planes, bits, bytes, offset), the images where the entries say.
std::vector<TIconImage> ReadIconFile(const std::string& Name) {
    if (!IsFile(Name)) throw ERefused("the icon " + Name + " does not exist");
    const std::string D = ReadWholeFile(Name);
    if (D.size() < 6 || U16(D, 0) != 0 || U16(D, 2) != 1 || U16(D, 4) == 0)
        throw ERefused("the icon " + Name + " is no .ico file");
    const size_t Count = U16(D, 4);
    if (D.size() < 6 + 16 * Count) throw ERefused("the icon " + Name + " is cut short");
    std::vector<TIconImage> Images;
    for (size_t I = 0; I < Count; ++I) {
        const size_t E = 6 + 16 * I;
        const uint32_t Bytes = U32(D, E + 8), Offset = U32(D, E + 12);
        if (Bytes == 0 || Offset > D.size() || Bytes > D.size() - Offset)
            throw ERefused("the icon " + Name + " is cut short (image " + std::to_string(I + 1) + ")");
        Images.push_back({static_cast<uint8_t>(D[E]), static_cast<uint8_t>(D[E + 1]), static_cast<uint8_t>(D[E + 2]),
                          static_cast<uint8_t>(D[E + 3]), U16(D, E + 4), U16(D, E + 6), D.substr(Offset, Bytes)});
    }
    return Images;
}

// The icon group as resources keep it: the file's header and entries, each entry naming the
// RT_ICON resource of its image (FirstId, FirstId + 1, ...) in place of the file offset.
std::string IconGroup(const std::vector<TIconImage>& Images, uint16_t FirstId) {
    std::string G;
    PutU16(G, 0);
    PutU16(G, 1);
    PutU16(G, static_cast<uint16_t>(Images.size()));
    for (size_t I = 0; I < Images.size(); ++I) {
        const TIconImage& Im = Images[I];
        G += static_cast<char>(Im.Width);
        G += static_cast<char>(Im.Height);
        G += static_cast<char>(Im.ColorCount);
        G += static_cast<char>(Im.Reserved);
        PutU16(G, Im.Planes);
        PutU16(G, Im.BitCount);
        PutU32(G, static_cast<uint32_t>(Im.Data.size()));
        PutU16(G, static_cast<uint16_t>(FirstId + I));
    }
    return G;
}

// ---- Version information ------------------------------------------------------------------------

const char* const VersionKeys[] = {"CompanyName",    "FileDescription",  "FileVersion", "InternalName",
                                   "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};

// "A", "A.B", "A.B.C" or "A.B.C.D", each a number up to 65535; missing parts are 0.
bool ParseVersion(const std::string& Text, uint16_t Parts[4]) {
    size_t At = 0;
    for (int I = 0; I < 4; ++I) Parts[I] = 0;
    for (int I = 0; I < 4; ++I) {
        size_t End = At;
        uint32_t V = 0;
        while (End < Text.size() && Text[End] >= '0' && Text[End] <= '9' && End - At < 6)
            V = V * 10 + static_cast<uint32_t>(Text[End++] - '0');
        if (End == At || V > 65535) return false;
        Parts[I] = static_cast<uint16_t>(V);
        if (End == Text.size()) return true;
        if (Text[End] != '.') return false;
        At = End + 1;
    }
    return false;
}

std::wstring Wide(const std::string& Text) {
    if (Text.empty()) return std::wstring();
    const int N = MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring W(static_cast<size_t>(N), L'\0');
    MultiByteToWideChar(CP_ACP, 0, Text.data(), static_cast<int>(Text.size()), W.data(), N);
    return W;
}

// One block of a version resource: length, value length, type (0 binary, 1 text), its key in
// UTF-16 with the terminating zero, its value and its children, each aligned to four bytes
// from the start of the resource. Length counts the block up to its last byte, not the
// padding after it.
class TVersionWriter {
public:
    size_t Begin(const std::wstring& Key, uint16_t ValueLength, uint16_t Type) {
        Align();
        const size_t Start = FOut.size();
        PutU16(FOut, 0);
        PutU16(FOut, ValueLength);
        PutU16(FOut, Type);
        PutText(Key);
        Align();
        return Start;
    }
    void Bytes(const std::string& Data) { FOut += Data; }
    void PutText(const std::wstring& Text) {
        for (wchar_t C : Text) PutU16(FOut, static_cast<uint16_t>(C));
        PutU16(FOut, 0);
    }
    void End(size_t Start) {
        const size_t Length = FOut.size() - Start;
        FOut[Start] = static_cast<char>(Length & 0xFF);
        FOut[Start + 1] = static_cast<char>(Length >> 8);
    }
    void Align() {
        while (FOut.size() % 4 != 0) FOut += '\0';
    }
    const std::string& Result() const { return FOut; }

private:
    std::string FOut;
};

// The stub's version information: its texts (English, Unicode), and its fixed part.
struct TVersionInfo {
    std::map<std::string, std::string> Texts;
    VS_FIXEDFILEINFO Fixed{};
};

TVersionInfo ReadVersionInfo(const std::string& Exe) {
    TVersionInfo Info;
    Info.Fixed.dwSignature = VS_FFI_SIGNATURE;
    Info.Fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    Info.Fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
    Info.Fixed.dwFileOS = VOS_NT_WINDOWS32;
    Info.Fixed.dwFileType = VFT_APP;
    DWORD Ignored = 0;
    const DWORD Size = GetFileVersionInfoSizeA(Exe.c_str(), &Ignored);
    if (Size == 0) return Info;
    std::vector<char> Block(Size);
    if (!GetFileVersionInfoA(Exe.c_str(), 0, Size, Block.data())) return Info;
    void* Value = nullptr;
    UINT Length = 0;
    if (VerQueryValueA(Block.data(), "\\", &Value, &Length) && Length >= sizeof(VS_FIXEDFILEINFO))
        std::memcpy(&Info.Fixed, Value, sizeof(VS_FIXEDFILEINFO));
    for (const char* Key : VersionKeys) {
        const std::string Path = std::string("\\StringFileInfo\\040904B0\\") + Key;
        if (VerQueryValueA(Block.data(), Path.c_str(), &Value, &Length) && Value != nullptr)
            Info.Texts[Key] =
                std::string(static_cast<const char*>(Value), std::strlen(static_cast<const char*>(Value)));
    }
    return Info;
}

std::string VersionResource(TVersionInfo Info, const TBranding& B) {
    if (!B.ProductName.empty()) Info.Texts["ProductName"] = B.ProductName;
    if (!B.Description.empty()) Info.Texts["FileDescription"] = B.Description;
    if (!B.Company.empty()) Info.Texts["CompanyName"] = B.Company;
    if (!B.Version.empty()) {
        uint16_t P[4];
        ParseVersion(B.Version, P);
        const std::string Dotted =
            std::to_string(P[0]) + "." + std::to_string(P[1]) + "." + std::to_string(P[2]) + "." + std::to_string(P[3]);
        Info.Texts["FileVersion"] = Dotted;
        Info.Texts["ProductVersion"] = Dotted;
        Info.Fixed.dwFileVersionMS = Info.Fixed.dwProductVersionMS = static_cast<DWORD>(P[0]) << 16 | P[1];
        Info.Fixed.dwFileVersionLS = Info.Fixed.dwProductVersionLS = static_cast<DWORD>(P[2]) << 16 | P[3];
    }
    TVersionWriter W;
    const size_t Root = W.Begin(L"VS_VERSION_INFO", sizeof(VS_FIXEDFILEINFO), 0);
    W.Bytes(std::string(reinterpret_cast<const char*>(&Info.Fixed), sizeof(VS_FIXEDFILEINFO)));
    const size_t StringInfo = W.Begin(L"StringFileInfo", 0, 1);
    const size_t Table = W.Begin(L"040904B0", 0, 1);
    for (const char* Key : VersionKeys) {
        auto It = Info.Texts.find(Key);
        if (It == Info.Texts.end()) continue;
        const std::wstring Text = Wide(It->second);
        const size_t String = W.Begin(Wide(Key), static_cast<uint16_t>(Text.size() + 1), 1);
        W.PutText(Text);
        W.End(String);
    }
    W.End(Table);
    W.End(StringInfo);
    const size_t VarInfo = W.Begin(L"VarFileInfo", 0, 1);
    const size_t Translation = W.Begin(L"Translation", 4, 0);
    std::string Lang;
    PutU16(Lang, 0x0409);
    PutU16(Lang, 1200);
    W.Bytes(Lang);
    W.End(Translation);
    W.End(VarInfo);
    W.End(Root);
    return W.Result();
}

// ---- Resources ---------------------------------------------------------------------------------

// A resource type or name as the update functions take it: a number, or a text kept here.
struct TResourceId {
    std::string Text;  // empty: by number
    WORD Number = 0;
    static TResourceId Of(LPCSTR Id) {
        TResourceId R;
        if (IS_INTRESOURCE(Id))
            R.Number = static_cast<WORD>(reinterpret_cast<uintptr_t>(Id));
        else
            R.Text = Id;
        return R;
    }
    LPCSTR Pointer() const { return Text.empty() ? MAKEINTRESOURCEA(Number) : Text.c_str(); }
    bool Is(WORD N) const { return Text.empty() && Number == N; }
    bool Is(const char* Name) const { return !Text.empty() && _stricmp(Text.c_str(), Name) == 0; }
};

struct TResource {
    TResourceId Type, Name;
    WORD Language = 0;
    std::string Data;
};

// Every resource of an executable on disk: each type, name and language with its bytes.
std::vector<TResource> ReadAllResources(const std::string& Exe) {
    struct TState {
        HMODULE Module;
        std::vector<TResource> Found;
        TResourceId Type, Name;
    } State{LoadLibraryExA(Exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), {}, {}, {}};
    if (State.Module == nullptr)
        throw std::runtime_error("cannot read the resources of " + Exe + ": " + LastErrorText());
    EnumResourceTypesA(
        State.Module,
        [](HMODULE M, LPSTR Type, LONG_PTR P) -> BOOL {
            auto* S = reinterpret_cast<TState*>(P);
            S->Type = TResourceId::Of(Type);
            EnumResourceNamesA(
                M, Type,
                [](HMODULE M2, LPCSTR T, LPSTR Name, LONG_PTR P2) -> BOOL {
                    auto* S2 = reinterpret_cast<TState*>(P2);
                    S2->Name = TResourceId::Of(Name);
                    EnumResourceLanguagesA(
                        M2, T, Name,
                        [](HMODULE M3, LPCSTR T3, LPCSTR N3, WORD Lang, LONG_PTR P3) -> BOOL {
                            auto* S3 = reinterpret_cast<TState*>(P3);
                            TResource R{S3->Type, S3->Name, Lang, {}};
                            if (HRSRC Info = FindResourceExA(M3, T3, N3, Lang))
                                if (HGLOBAL Loaded = LoadResource(M3, Info))
                                    R.Data.assign(static_cast<const char*>(LockResource(Loaded)),
                                                  SizeofResource(M3, Info));
                            S3->Found.push_back(std::move(R));
                            return TRUE;
                        },
                        P2);
                    return TRUE;
                },
                P);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&State));
    FreeLibrary(State.Module);
    return State.Found;
}

// What goes into the copy in one update: the payload, and the branding asked for.
struct TResourceChanges {
    std::string Payload;
    std::vector<TIconImage> Icons;
    std::string Version;  // empty: the stub's stays
};

void UpdateResources(const std::string& Exe, const TResourceChanges& Changes) {
    // The resources are written afresh: the stub's, less those replaced, then the new ones.
    // Deleting single resources in place leaves entries behind on some systems, and an image
    // of an old icon set, or a second payload, must not linger.
    std::vector<TResource> Kept;
    for (TResource& R : ReadAllResources(Exe)) {
        const bool Replaced = (R.Type.Is(10) && R.Name.Is(PayloadName)) ||
                              (!Changes.Icons.empty() && (R.Type.Is(3) || R.Type.Is(14))) ||
                              (!Changes.Version.empty() && R.Type.Is(16));
        if (!Replaced) Kept.push_back(std::move(R));
    }
    HANDLE Update = BeginUpdateResourceA(Exe.c_str(), TRUE);
    if (Update == nullptr) throw std::runtime_error("cannot update the resources of " + Exe + ": " + LastErrorText());
    bool Ok = true;
    auto Put = [&](LPCSTR Type, LPCSTR Name, WORD Lang, const std::string& Data) {
        if (Ok &&
            !UpdateResourceA(Update, Type, Name, Lang, const_cast<char*>(Data.data()), static_cast<DWORD>(Data.size())))
            Ok = false;
    };
    for (const TResource& R : Kept) Put(R.Type.Pointer(), R.Name.Pointer(), R.Language, R.Data);
    Put(MAKEINTRESOURCEA(10), PayloadName, PayloadLanguage, Changes.Payload);
    if (!Changes.Icons.empty()) {
        for (size_t I = 0; I < Changes.Icons.size(); ++I)
            Put(MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(I + 1), LANG_NEUTRAL, Changes.Icons[I].Data);
        Put(MAKEINTRESOURCEA(14), IconGroupName, LANG_NEUTRAL, IconGroup(Changes.Icons, 1));
    }
    if (!Changes.Version.empty()) Put(MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), LANG_NEUTRAL, Changes.Version);
    const std::string Failure = Ok ? std::string() : LastErrorText();
    if (!EndUpdateResourceA(Update, Ok ? FALSE : TRUE) && Ok)
        throw std::runtime_error("cannot write the resources of " + Exe + ": " + LastErrorText());
    if (!Ok) throw std::runtime_error("cannot replace the resources of " + Exe + ": " + Failure);
}
int Pack(const std::string& Stub, const std::string& Payload, const std::string& Output, const TBranding& Branding) {
    if (_stricmp(FullPath(Stub).c_str(), FullPath(Output).c_str()) == 0)
        throw ERefused("OUTPUT must not be the stub itself");
    CheckStub(Stub);
    TResourceChanges Changes;
    // The options are judged before the payload: both refuse before anything is written.
    if (!Branding.IconFile.empty()) Changes.Icons = ReadIconFile(Branding.IconFile);
    uint16_t Parts[4];
    if (!Branding.Version.empty() && !ParseVersion(Branding.Version, Parts))
        throw ERefused("the version " + Branding.Version + " is not of the form A.B.C.D (numbers up to 65535)");
    if (Branding.ChangesVersionInfo()) Changes.Version = VersionResource(ReadVersionInfo(Stub), Branding);
    const int32_t Items = CheckPayload(Payload);
    Changes.Payload = ReadWholeFile(Payload);
    const std::string& Data = Changes.Payload;

    const std::string Temporary = Output + ".packing";
    if (!CopyFileA(Stub.c_str(), Temporary.c_str(), FALSE))
        throw std::runtime_error("cannot copy " + Stub + " to " + Temporary + ": " + LastErrorText());
    try {
        UpdateResources(Temporary, Changes);
        std::string Back;
        if (!ReadResource(Temporary, PayloadName, &Back) || Back != Data)
            throw std::runtime_error("the payload does not read back intact from " + Temporary);
        if (!MoveFileExA(Temporary.c_str(), Output.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
            throw std::runtime_error("cannot write " + Output + ": " + LastErrorText());
    } catch (...) {
        DeleteFileA(Temporary.c_str());
        throw;
    }
    std::printf("InstallPack: %s written: %s with the payload %s (%d items, %u bytes)\n", Output.c_str(), Stub.c_str(),
                Payload.c_str(), Items, static_cast<unsigned>(Data.size()));
    return 0;
}

const char* const UsageText =
    "usage: InstallPack.exe STUB PAYLOAD OUTPUT [--icon FILE.ico] [--product-name TEXT]\n"
    "                       [--description TEXT] [--version A.B.C.D] [--company TEXT]\n"
    "  Writes OUTPUT: a copy of the launcher STUB that carries the zip archive PAYLOAD.\n"
    "  The payload must load, every item must test good, and it must hold a Setup.exe.\n"
    "  --icon          the launcher's icon, from an .ico file (all its images)\n"
    "  --product-name  the product name of its version information\n"
    "  --description   the file description (Explorer shows it, and the elevation prompt)\n"
    "  --version       file and product version, as numbers and as text\n"
    "  --company       the company name\n"
    "  What is not given stays as the stub has it. Sign OUTPUT afterwards: any change of the\n"
    "  file, these included, breaks a signature.\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> Files;
    TBranding Branding;
    try {
        for (int I = 1; I < argc; ++I) {
            const std::string A = argv[I];
            std::string* Option = A == "--icon"           ? &Branding.IconFile
                                  : A == "--product-name" ? &Branding.ProductName
                                  : A == "--description"  ? &Branding.Description
                                  : A == "--version"      ? &Branding.Version
                                  : A == "--company"      ? &Branding.Company
                                                          : nullptr;
            if (Option != nullptr) {
                if (I + 1 >= argc || argv[I + 1][0] == '\0') throw EUsage(A + " needs a value");
                *Option = argv[++I];
            } else if (A.size() > 1 && A[0] == '-') {
                throw EUsage("unknown option " + A);
            } else {
                Files.push_back(A);
            }
        }
        if (Files.size() != 3) throw EUsage("STUB, PAYLOAD and OUTPUT are needed");
    } catch (const EUsage& E) {
        std::fprintf(stderr, "InstallPack: %s\n%s", E.what(), UsageText);
        return 2;
    }
    try {
        return Pack(Files[0], Files[1], Files[2], Branding);
    } catch (const ERefused& E) {
        std::fprintf(stderr, "InstallPack: refused, nothing written: %s\n", E.what());
        return 1;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "InstallPack: failed, nothing written: %s\n", E.what());
        return 1;
    }
}
