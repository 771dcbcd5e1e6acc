// InstallPack: makes an installer launcher for a payload.
//
//   InstallPack.exe STUB PAYLOAD OUTPUT
//
// STUB is a built launcher (Install.exe), PAYLOAD a zip archive, OUTPUT the launcher to
// write: a copy of STUB whose "RESNAME" resource is replaced by the bytes of PAYLOAD. A
// launcher cannot tell its user much when its payload is wrong, so the packer checks first,
// with the same engine the launcher runs: the archive loads, every item tests good (its data
// decompress and match their CRC-32, without a password), and one file item will land as
// Setup.exe. On any doubt it says why and writes nothing: the copy is made beside OUTPUT under
// a temporary name and only renamed into place once its new payload reads back intact.
//
// Rename the result to carry a reseller code, e.g. Install-ABC123.exe.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "unzip/AbUnZPrc.h"
#include "zip/Abziptyp.h"

namespace {

// The language the launcher's payload has always been stored under (German, Germany).
const WORD PayloadLanguage = 1031;
const char* const PayloadName = "RESNAME";
const char* const FormName = "TINSTALLFORM";

class ERefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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
        Archive->TestHelper = CheckItem;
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

void ReplacePayload(const std::string& Exe, const std::string& Data) {
    // Every language the payload has now goes, so that exactly one payload remains.
    std::vector<WORD> Languages;
    if (HMODULE Module = LoadLibraryExA(Exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
        EnumResourceLanguagesA(
            Module, MAKEINTRESOURCEA(10), PayloadName,
            [](HMODULE, LPCSTR, LPCSTR, WORD Lang, LONG_PTR Param) -> BOOL {
                reinterpret_cast<std::vector<WORD>*>(Param)->push_back(Lang);
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&Languages));
        FreeLibrary(Module);
    }
    HANDLE Update = BeginUpdateResourceA(Exe.c_str(), FALSE);
    if (Update == nullptr) throw std::runtime_error("cannot update the resources of " + Exe + ": " + LastErrorText());
    bool Ok = true;
    for (WORD Lang : Languages)
        if (Ok && !UpdateResourceA(Update, MAKEINTRESOURCEA(10), PayloadName, Lang, nullptr, 0)) Ok = false;
    if (Ok && !UpdateResourceA(Update, MAKEINTRESOURCEA(10), PayloadName, PayloadLanguage,
                               const_cast<char*>(Data.data()), static_cast<DWORD>(Data.size())))
        Ok = false;
    const std::string Failure = Ok ? std::string() : LastErrorText();
    if (!EndUpdateResourceA(Update, Ok ? FALSE : TRUE) && Ok)
        throw std::runtime_error("cannot write the resources of " + Exe + ": " + LastErrorText());
    if (!Ok) throw std::runtime_error("cannot replace the payload of " + Exe + ": " + Failure);
}

int Pack(const std::string& Stub, const std::string& Payload, const std::string& Output) {
    if (_stricmp(FullPath(Stub).c_str(), FullPath(Output).c_str()) == 0)
        throw ERefused("OUTPUT must not be the stub itself");
    CheckStub(Stub);
    const int32_t Items = CheckPayload(Payload);
    const std::string Data = ReadWholeFile(Payload);

    const std::string Temporary = Output + ".packing";
    if (!CopyFileA(Stub.c_str(), Temporary.c_str(), FALSE))
        throw std::runtime_error("cannot copy " + Stub + " to " + Temporary + ": " + LastErrorText());
    try {
        ReplacePayload(Temporary, Data);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: InstallPack.exe STUB PAYLOAD OUTPUT\n"
                     "  Writes OUTPUT: a copy of the launcher STUB that carries the zip archive PAYLOAD.\n"
                     "  The payload must load, every item must test good, and it must hold a Setup.exe.\n");
        return 2;
    }
    try {
        return Pack(argv[1], argv[2], argv[3]);
    } catch (const ERefused& E) {
        std::fprintf(stderr, "InstallPack: refused, nothing written: %s\n", E.what());
        return 1;
    } catch (const std::exception& E) {
        std::fprintf(stderr, "InstallPack: failed, nothing written: %s\n", E.what());
        return 1;
    }
}
