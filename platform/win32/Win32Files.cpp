// Files and folders on Windows: thin wrappers over the wide file API, which takes every name a
// Windows file system can hold, and paths of up to the system's own limit for wide paths. The
// stream layer's mode word maps straight onto CreateFileW's access and share flags, so sharing
// is enforced by the system itself; a refused open leaves its reason in GetLastError for the
// caller.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"

namespace plat {
namespace win32 {

std::wstring FullPath(const std::wstring& Name) {
    std::vector<wchar_t> Buf(MAX_PATH + 1);
    for (;;) {
        const DWORD N = GetFullPathNameW(Name.c_str(), static_cast<DWORD>(Buf.size()), Buf.data(), nullptr);
        if (N == 0) return std::wstring();
        if (N < Buf.size()) return std::wstring(Buf.data(), N);
        Buf.resize(N + 1);
    }
}

std::wstring FilePath(const std::string& Utf8Path) {
    std::wstring Path = Wide(Utf8Path);
    // CreateDirectoryW's classic limit is the lowest: room for an 8.3 name has to be left.
    constexpr size_t ClassicLimit = MAX_PATH - 12;
    if (Path.compare(0, 4, L"\\\\?\\") == 0 || Path.compare(0, 4, L"\\\\.\\") == 0) return Path;
    if (Path.size() < ClassicLimit) {
        // A short relative path may still be long once the current folder stands before it.
        const bool Absolute = (Path.size() >= 3 && Path[1] == L':' && (Path[2] == L'\\' || Path[2] == L'/')) ||
                              Path.compare(0, 2, L"\\\\") == 0;
        if (Absolute || GetCurrentDirectoryW(0, nullptr) + Path.size() < ClassicLimit) return Path;
    }
    const std::wstring Full = FullPath(Path);
    if (Full.empty()) return Path;
    if (Full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + Full.substr(2);  // \\server\share
    return L"\\\\?\\" + Full;
}

}  // namespace win32

namespace {

HANDLE ToHandle(FileHandle H) { return reinterpret_cast<HANDLE>(H); }

FileHandle FromHandle(HANDLE H) {
    return H == INVALID_HANDLE_VALUE ? InvalidFileHandle : reinterpret_cast<FileHandle>(H);
}

// Windows refuses write access to a read-only file by itself; Wine running as root does not
// (it asks the host, which lets root write anything), so the rule is also stated here. Both
// opening for writing and creating over the file are refused with the system's own code.
bool IsReadOnlyFile(const std::string& Name) {
    const DWORD Attr = GetFileAttributesW(win32::FilePath(Name).c_str());
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_READONLY) != 0 &&
           (Attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

FileHandle FileCreate(const std::string& Name) {
    if (IsReadOnlyFile(Name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return InvalidFileHandle;
    }
    return FromHandle(CreateFileW(win32::FilePath(Name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle FileCreateNew(const std::string& Name) {
    // A link at the name counts as taken: without the flag a dangling one would be followed
    // and its target made.
    return FromHandle(CreateFileW(win32::FilePath(Name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

FileHandle FileOpenForOverwrite(const std::string& Name, uint64_t Size) {
    const HANDLE H = CreateFileW(win32::FilePath(Name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (H == INVALID_HANDLE_VALUE) return InvalidFileHandle;
    BY_HANDLE_FILE_INFORMATION Info;
    FILE_STANDARD_INFO Standard;
    // Compressed and sparse files may need new room for bytes written over.
    constexpr DWORD Refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY |
                              FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_SPARSE_FILE;
    const bool Fits = GetFileInformationByHandle(H, &Info) && (Info.dwFileAttributes & Refused) == 0 &&
                      Info.nNumberOfLinks == 1 && ((uint64_t(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow) == Size &&
                      GetFileInformationByHandleEx(H, FileStandardInfo, &Standard, sizeof Standard) &&
                      static_cast<uint64_t>(Standard.AllocationSize.QuadPart) >= Size;
    // ReFS may write blocks anew; a volume that does not say what it is counts as one.
    wchar_t FileSystem[MAX_PATH + 1] = {};
    const bool InPlace =
        Fits && GetVolumeInformationByHandleW(H, nullptr, 0, nullptr, nullptr, nullptr, FileSystem, MAX_PATH + 1) &&
        lstrcmpiW(FileSystem, L"ReFS") != 0;
    if (!InPlace) {
        CloseHandle(H);
        return InvalidFileHandle;
    }
    return FromHandle(H);
}

FileHandle FolderOpenForDates(const std::string& Name) {
    // A folder opens only with backup semantics; a junction or link is opened itself.
    return FromHandle(CreateFileW(win32::FilePath(Name).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool FileReplaceable(const std::string& Name) {
    if (IsReadOnlyFile(Name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Opened for writing without sharing, as creating it would, then let go at once.
    const HANDLE H = CreateFileW(win32::FilePath(Name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (H == INVALID_HANDLE_VALUE) return false;
    CloseHandle(H);
    return true;
}

namespace {

// Marks the file of an open handle (opened with DELETE access) to go when the handle closes.
bool DeleteOnClose(HANDLE H) {
    FILE_DISPOSITION_INFO Disposition{TRUE};
    return SetFileInformationByHandle(H, FileDispositionInfo, &Disposition, sizeof Disposition) != 0;
}

// A new, empty file beside Name under a name nothing carries, open with DELETE access (to be
// renamed and removed through this handle) and letting others open it only to delete it.
HANDLE CreateScratchBeside(const std::wstring& Name) {
    const size_t Cut = Name.find_last_of(L"\\/:");
    const std::wstring Folder = Cut == std::wstring::npos ? std::wstring() : Name.substr(0, Cut + 1);
    static LONG Counter = 0;
    for (int Attempt = 0; Attempt < 16; ++Attempt) {
        const unsigned long long Mix = (GetTickCount64() << 20) ^ (uint64_t(GetCurrentProcessId()) << 8) ^
                                       static_cast<unsigned long long>(InterlockedIncrement(&Counter));
        // "~ab" and the mix's low 48 bits in 12 hex digits, written by hand rather than through
        // swprintf, whose machinery the launcher would otherwise carry for this one name.
        wchar_t Leaf[] = L"~ab000000000000.clr";
        for (int Digit = 0; Digit < 12; ++Digit)
            Leaf[3 + Digit] = L"0123456789abcdef"[(Mix >> (4 * (11 - Digit))) & 0xF];
        const HANDLE H = CreateFileW((Folder + Leaf).c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_DELETE, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (H != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return H;
    }
    return INVALID_HANDLE_VALUE;
}

// Renames the file of an open handle to Path, replacing the entry that stands there. Through
// the handle, so that the handle follows its file to the new name.
bool RenameHandleOver(HANDLE H, const std::wstring& Path) {
    const size_t Bytes = Path.size() * sizeof(wchar_t);
    std::vector<unsigned char> Block(sizeof(FILE_RENAME_INFO) + Bytes);
    auto* Info = reinterpret_cast<FILE_RENAME_INFO*>(Block.data());
    Info->ReplaceIfExists = TRUE;
    Info->RootDirectory = nullptr;
    Info->FileNameLength = static_cast<DWORD>(Bytes);
    std::memcpy(Info->FileName, Path.data(), Bytes);
    return SetFileInformationByHandle(H, FileRenameInfo, Info, static_cast<DWORD>(Block.size())) != 0;
}

}  // namespace

bool ClearName(const std::string& Name, int32_t* OsError) {
    auto Fail = [OsError](DWORD Code) {
        SetLastError(Code);
        if (OsError != nullptr) *OsError = static_cast<int32_t>(Code);
        return false;
    };
    const std::wstring Path = win32::FilePath(Name);
    // A file of our own is renamed over the name, which replaces whatever entry stands there,
    // a link included, without following it (deleting a link by a handle opened on it would
    // follow it where the system cannot open links themselves); then that file of ours goes.
    // Nothing someone else made is ever opened for writing or deleted through its own handle.
    const HANDLE Scratch = CreateScratchBeside(Path);
    if (Scratch == INVALID_HANDLE_VALUE) return Fail(GetLastError());
    struct TScratch {
        HANDLE H;
        ~TScratch() {
            DeleteOnClose(H);
            CloseHandle(H);
        }
    } Own{Scratch};
    auto RenameOver = [&] { return RenameHandleOver(Scratch, Path); };
    if (RenameOver()) return true;
    const DWORD Refused = GetLastError();

    // The entry as its folder lists it: a link's own attributes, not those of what it names.
    WIN32_FIND_DATAW Entry;
    const HANDLE Find = FindFirstFileW(Path.c_str(), &Entry);
    if (Find == INVALID_HANDLE_VALUE) return Fail(Refused);
    FindClose(Find);
    const DWORD Attributes = Entry.dwFileAttributes;
    if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // A folder stays: removing it could reach through a junction inside it.
        if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Fail(ERROR_ALREADY_EXISTS);
        // A junction or a link to a folder, which nothing can be renamed over: it is opened
        // itself, not what it names, and removed.
        const HANDLE Link =
            CreateFileW(Path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (Link == INVALID_HANDLE_VALUE) return Fail(GetLastError());
        const bool Gone = DeleteOnClose(Link);
        const DWORD Error = GetLastError();
        CloseHandle(Link);
        return Gone || Fail(Error);
    }
    if ((Attributes & FILE_ATTRIBUTE_READONLY) == 0) return Fail(Refused);
    // A write-protected file (or file link) refuses to be replaced: its own protection is
    // lifted first, and put back when the rename still fails.
    const HANDLE Protected = CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Protected == INVALID_HANDLE_VALUE) return Fail(Refused);
    FILE_BASIC_INFO Basic{};
    bool Lifted = GetFileInformationByHandleEx(Protected, FileBasicInfo, &Basic, sizeof Basic) != 0;
    const DWORD Before = Basic.FileAttributes;
    if (Lifted) {
        Basic.FileAttributes = (Before & ~DWORD(FILE_ATTRIBUTE_READONLY)) | FILE_ATTRIBUTE_ARCHIVE;
        Lifted = SetFileInformationByHandle(Protected, FileBasicInfo, &Basic, sizeof Basic) != 0;
    }
    CloseHandle(Protected);
    if (Lifted && RenameOver()) return true;
    const DWORD Error = Lifted ? GetLastError() : Refused;
    if (Lifted) SetFileAttributesW(Path.c_str(), Before);
    return Fail(Error);
}

// ---- Folders held open ----------------------------------------------------------------
//
// Windows makes names through paths, not through folder handles (short of the native API).
// What stands in for a descriptor here is the folder's handle held open together with its
// full path: each step was opened as the folder itself (a reparse point is opened, not
// followed, and then refused), and held without delete sharing, so that while the handles are
// held nobody can rename, remove or replace any step; the path through them then reaches
// exactly the folders held, and a name made by that path lands in the last of them.

namespace {

struct THeldFolder {
    HANDLE Handle;
    std::wstring Path;  // full, in the \\?\ form, without a trailing backslash but at a root
};

THeldFolder* Held(FolderHandle H) { return reinterpret_cast<THeldFolder*>(H); }

// The error of a step that is a link or another reparse point (ERROR_STOPPED_ON_SYMLINK).
constexpr DWORD ErrorStepIsLink = 681;

// Read access takes part in sharing (an open for attributes alone would not), and no delete
// sharing keeps the folder where it is.
constexpr DWORD HeldAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD HeldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

FolderHandle HoldFolder(HANDLE H, std::wstring Path, bool RefuseReparsePoint, DWORD* Error) {
    BY_HANDLE_FILE_INFORMATION Info;
    DWORD Refusal = 0;
    if (!GetFileInformationByHandle(H, &Info))
        Refusal = GetLastError();
    else if (RefuseReparsePoint && (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        Refusal = ErrorStepIsLink;
    else if ((Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        Refusal = ERROR_DIRECTORY;
    if (Refusal != 0) {
        CloseHandle(H);
        SetLastError(Refusal);
        if (Error != nullptr) *Error = Refusal;
        return InvalidFolderHandle;
    }
    while (Path.size() > 7 && Path.back() == L'\\') Path.pop_back();
    return reinterpret_cast<FolderHandle>(new THeldFolder{H, std::move(Path)});
}

std::wstring WideIn(FolderHandle Folder, const std::string& Name) {
    const std::wstring& Path = Held(Folder)->Path;
    // A root ("\\?\C:\") keeps its backslash; the long form takes no doubled one.
    return Path + (Path.back() == L'\\' ? L"" : L"\\") + win32::Wide(Name);
}

std::string PathIn(FolderHandle Folder, const std::string& Name) { return win32::Utf8(WideIn(Folder, Name)); }

}  // namespace

FolderHandle FolderOpen(const std::string& Path) {
    std::wstring Full = win32::FullPath(win32::Wide(Path));
    if (Full.empty()) return InvalidFolderHandle;
    if (Full.compare(0, 4, L"\\\\?\\") != 0 && Full.compare(0, 4, L"\\\\.\\") != 0)
        Full = Full.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + Full.substr(2) : L"\\\\?\\" + Full;
    const HANDLE H =
        CreateFileW(Full.c_str(), HeldAccess, HeldSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (H == INVALID_HANDLE_VALUE) return InvalidFolderHandle;
    return HoldFolder(H, std::move(Full), false, nullptr);
}

namespace {

// Opens or creates the one step Name relative to the folder handle Root, through the native
// call that takes a root folder: the path to Root is not walked again, so the name is made in
// the folder held, whatever was renamed or put in its way since.
HANDLE OpenIn(FolderHandle Root, const std::string& Name, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
              ULONG Options, DWORD* Error) {
    std::wstring Wide = win32::Wide(Name);
    UNICODE_STRING Text;
    Text.Buffer = Wide.data();
    Text.Length = static_cast<USHORT>(Wide.size() * sizeof(wchar_t));
    Text.MaximumLength = Text.Length;
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Text, OBJ_CASE_INSENSITIVE, Held(Root)->Handle, nullptr);
    IO_STATUS_BLOCK Io{};
    HANDLE H = nullptr;
    const NTSTATUS Status = NtCreateFile(&H, Access | SYNCHRONIZE, &Attributes, &Io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         Share, Disposition, Options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (Status < 0 || Wide.size() > 32767) {
        const DWORD Code = Status < 0 ? RtlNtStatusToDosError(Status) : ERROR_FILENAME_EXCED_RANGE;
        if (Status >= 0) CloseHandle(H);
        if (Error != nullptr) *Error = Code;
        SetLastError(Code);
        return INVALID_HANDLE_VALUE;
    }
    return H;
}

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                               ULONG Length, FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

// Whether the folder H, just opened as the step Name of Parent, is what Parent lists under
// that name: an entry that is no reparse point, with H's file number. Windows opens a reparse
// point itself when asked (FILE_OPEN_REPARSE_POINT), and H's attributes tell; Wine follows a
// link of its host's file system even then, and only its folder's listing shows the link, or,
// once it is swapped back, another file number than H's.
bool ListedAs(FolderHandle Parent, const std::string& Name, HANDLE H) {
    BY_HANDLE_FILE_INFORMATION Info;
    if (!GetFileInformationByHandle(H, &Info)) return false;
    std::wstring Wide = win32::Wide(Name);
    UNICODE_STRING Mask;
    Mask.Buffer = Wide.data();
    Mask.Length = static_cast<USHORT>(Wide.size() * sizeof(wchar_t));
    Mask.MaximumLength = Mask.Length;
    alignas(8) unsigned char Buffer[sizeof(FILE_ID_BOTH_DIR_INFO) + 2 * 512];  // a name of up to 255 characters
    IO_STATUS_BLOCK Io{};
    // A listing's mask holds for every later listing through the same handle (a restarted one
    // too), so each look goes through a handle of its own: the held folder opened anew
    // relative to itself, the same folder whatever its path names now.
    const HANDLE Listing = OpenIn(Parent, std::string(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_OPEN, FILE_DIRECTORY_FILE, nullptr);
    if (Listing == INVALID_HANDLE_VALUE) return false;
    const NTSTATUS Status = NtQueryDirectoryFile(Listing, nullptr, nullptr, nullptr, &Io, Buffer, sizeof Buffer,
                                                 FileIdBothDirectoryInformation, TRUE, &Mask, TRUE);
    CloseHandle(Listing);
    if (Status < 0) return false;
    const auto* Entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(Buffer);
    const uint64_t Listed = static_cast<uint64_t>(Entry->FileId.QuadPart);
    const uint64_t Opened = (uint64_t(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
    return (Entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && Listed == Opened;
}

// Whether the name shows a reparse point when looked at by its path: a link met before the
// open, which then need not be tried.
bool ReparsePointByName(FolderHandle Parent, const std::string& Name) {
    const DWORD Attr = GetFileAttributesW(WideIn(Parent, Name).c_str());
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

FolderHandle FolderOpenIn(FolderHandle Parent, const std::string& Name, bool Create, int32_t* OsError) {
    DWORD Error = 0;
    FolderHandle Folder = InvalidFolderHandle;
    if (ReparsePointByName(Parent, Name)) {
        Error = ErrorStepIsLink;
    } else {
        const HANDLE H =
            OpenIn(Parent, Name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, HeldSharing,
                   Create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &Error);
        if (H != INVALID_HANDLE_VALUE) Folder = HoldFolder(H, WideIn(Parent, Name), true, &Error);
        if (Folder != InvalidFolderHandle && !ListedAs(Parent, Name, Held(Folder)->Handle)) {
            FolderClose(Folder);
            Folder = InvalidFolderHandle;
            Error = ErrorStepIsLink;
        }
    }
    if (Folder == InvalidFolderHandle) {
        if (OsError != nullptr) *OsError = static_cast<int32_t>(Error);
        SetLastError(Error);
    }
    return Folder;
}

void FolderClose(FolderHandle H) {
    if (H == InvalidFolderHandle) return;
    CloseHandle(Held(H)->Handle);
    delete Held(H);
}

TFolderId FolderIdOf(FolderHandle) { return TFolderId{}; }

bool FolderStillIn(FolderHandle, const std::string&, const TFolderId&) { return true; }

bool OsErrorIsLink(int32_t Code) { return static_cast<DWORD>(Code) == ErrorStepIsLink; }

bool OsErrorIsNameMissing(int32_t Code) {
    return static_cast<DWORD>(Code) == ERROR_FILE_NOT_FOUND || static_cast<DWORD>(Code) == ERROR_PATH_NOT_FOUND;
}

TNameKind NameKindIn(FolderHandle Folder, const std::string& Name) {
    const DWORD Attr = GetFileAttributesW(WideIn(Folder, Name).c_str());
    if (Attr == INVALID_FILE_ATTRIBUTES) {
        const DWORD Error = GetLastError();
        return (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND) ? TNameKind::Missing : TNameKind::Other;
    }
    if (Attr & FILE_ATTRIBUTE_REPARSE_POINT) return TNameKind::Link;
    if (Attr & FILE_ATTRIBUTE_DIRECTORY) return TNameKind::Folder;
    return TNameKind::File;
}

bool ReadLinkIn(FolderHandle, const std::string&, std::string&) { return false; }

FileHandle FileCreateNewIn(FolderHandle Folder, const std::string& Name) {
    return FromHandle(OpenIn(Folder, Name, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, nullptr));
}

FileHandle FileOpenForOverwriteIn(FolderHandle Folder, const std::string& Name, uint64_t Size) {
    return FileOpenForOverwrite(PathIn(Folder, Name), Size);
}

bool FileReplaceableIn(FolderHandle Folder, const std::string& Name) { return FileReplaceable(PathIn(Folder, Name)); }

bool HardLinkIn(FolderHandle Folder, const std::string& Existing, const std::string& NewName) {
    return HardLink(PathIn(Folder, Existing), PathIn(Folder, NewName));
}

bool RenameReplacingIn(FolderHandle Folder, const std::string& From, const std::string& To, int32_t* OsError) {
    return RenameReplacing(PathIn(Folder, From), PathIn(Folder, To), OsError);
}

bool DeleteFileIn(FolderHandle Folder, const std::string& Name) { return DeleteFile(PathIn(Folder, Name)); }

bool RemoveEmptyFolderIn(FolderHandle Folder, const std::string& Name) {
    // RemoveDirectory takes only an empty folder, and a junction or link at the name itself.
    return RemoveDirectoryW(WideIn(Folder, Name).c_str()) != 0;
}

bool ClearNameIn(FolderHandle Folder, const std::string& Name, int32_t* OsError) {
    return ClearName(PathIn(Folder, Name), OsError);
}

bool CreateSymLinkIn(const std::string& Target, FolderHandle Folder, const std::string& Name, int32_t* OsError) {
    return CreateSymLink(Target, PathIn(Folder, Name), OsError);
}

bool SetFileAttributesIn(FolderHandle Folder, const std::string& Name, uint32_t Attributes) {
    const std::wstring Path = WideIn(Folder, Name);
    const DWORD Attr = GetFileAttributesW(Path.c_str());
    if (Attr == INVALID_FILE_ATTRIBUTES || (Attr & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return false;
    return SetFileAttributesW(Path.c_str(), Attributes) != 0;
}

bool HardLink(const std::string& Existing, const std::string& NewName) {
    return CreateHardLinkW(win32::FilePath(NewName).c_str(), win32::FilePath(Existing).c_str(), nullptr) != 0;
}

std::string RealPath(const std::string& Name) {
    if (GetFileAttributesA(Name.c_str()) == INVALID_FILE_ATTRIBUTES) return std::string();
    char Buf[MAX_PATH + 1];
    const DWORD N = GetFullPathNameA(Name.c_str(), sizeof Buf, Buf, nullptr);
    return (N > 0 && N < sizeof Buf) ? std::string(Buf, N) : std::string();
}

bool SymLinksSupported() { return false; }

bool CreateSymLink(const std::string&, const std::string&, int32_t* OsError) {
    if (OsError != nullptr) *OsError = ERROR_NOT_SUPPORTED;
    return false;
}

bool RenameReplacing(const std::string& From, const std::string& To, int32_t* OsError) {
    if (MoveFileExW(win32::FilePath(From).c_str(), win32::FilePath(To).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    if (OsError != nullptr) *OsError = static_cast<int32_t>(GetLastError());
    return false;
}

FileHandle FileOpen(const std::string& Name, uint16_t Mode) {
    static const DWORD AccessFlags[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD ShareFlags[5] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
    const unsigned Access = Mode & 0x03;
    const unsigned Share = (Mode >> 4) & 0x0F;
    if (Access > 2 || Share > 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return InvalidFileHandle;
    }
    if (Access != 0 && IsReadOnlyFile(Name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return InvalidFileHandle;
    }
    return FromHandle(CreateFileW(win32::FilePath(Name).c_str(), AccessFlags[Access], ShareFlags[Share], nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void FileClose(FileHandle H) {
    if (H != InvalidFileHandle) CloseHandle(ToHandle(H));
}

int32_t FileRead(FileHandle H, void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    DWORD Done = 0;
    if (!ReadFile(ToHandle(H), Buffer, static_cast<DWORD>(Count), &Done, nullptr)) return 0;
    return static_cast<int32_t>(Done);
}

// WriteFile may take fewer bytes than asked and still succeed: Wine does so when the disk
// fills in the middle of a write, with no error code set. As on POSIX, the writes go on until
// the system refuses or takes nothing, so that a short count means the file could not take
// more, and the last error then says why: the system's refusal, or a full disk when it took
// nothing without one.
static int32_t WriteAll(FileHandle H, const void* Buffer, int32_t Count, const int64_t* Offset) {
    if (Count <= 0) return 0;
    const char* P = static_cast<const char*>(Buffer);
    int32_t Done = 0;
    while (Done < Count) {
        OVERLAPPED At{};
        if (Offset != nullptr) {
            const uint64_t Where = static_cast<uint64_t>(*Offset + Done);
            At.Offset = static_cast<DWORD>(Where & 0xFFFFFFFFu);
            At.OffsetHigh = static_cast<DWORD>(Where >> 32);
        }
        DWORD Wrote = 0;
        if (!WriteFile(ToHandle(H), P + Done, static_cast<DWORD>(Count - Done), &Wrote,
                       Offset != nullptr ? &At : nullptr))
            break;
        if (Wrote == 0) {
            SetLastError(ERROR_DISK_FULL);
            break;
        }
        Done += static_cast<int32_t>(Wrote);
    }
    return Done;
}

int32_t FileWrite(FileHandle H, const void* Buffer, int32_t Count) { return WriteAll(H, Buffer, Count, nullptr); }

int64_t FileSeek(FileHandle H, int64_t Offset, int Origin) {
    static const DWORD Methods[3] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    if (Origin < 0 || Origin > 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    LARGE_INTEGER Distance;
    Distance.QuadPart = Offset;
    LARGE_INTEGER NewPos;
    if (!SetFilePointerEx(ToHandle(H), Distance, &NewPos, Methods[Origin])) return -1;
    return NewPos.QuadPart;
}

// A synchronous handle given an OVERLAPPED structure reads or writes at its offset and returns
// when done; the handle's own position moves to the end of the transfer. The streams use these
// only on handles of files they opened themselves, which always have positions.
static OVERLAPPED OverlappedAt(int64_t Offset) {
    OVERLAPPED At{};
    At.Offset = static_cast<DWORD>(static_cast<uint64_t>(Offset) & 0xFFFFFFFFu);
    At.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(Offset) >> 32);
    return At;
}

int32_t FileReadAt(FileHandle H, void* Buffer, int32_t Count, int64_t Offset) {
    if (Count <= 0) return 0;
    OVERLAPPED At = OverlappedAt(Offset);
    DWORD Done = 0;
    if (!ReadFile(ToHandle(H), Buffer, static_cast<DWORD>(Count), &Done, &At)) return 0;
    return static_cast<int32_t>(Done);
}

int32_t FileWriteAt(FileHandle H, const void* Buffer, int32_t Count, int64_t Offset) {
    return WriteAll(H, Buffer, Count, &Offset);
}

int64_t FileSize(FileHandle H) {
    LARGE_INTEGER Size;
    if (!GetFileSizeEx(ToHandle(H), &Size)) return -1;
    return Size.QuadPart;
}

bool FileTruncate(FileHandle H) { return SetEndOfFile(ToHandle(H)) != 0; }

int32_t FileSetDate(FileHandle H, uint32_t DosDateTime) {
    FILETIME Local, Utc;
    if (!DosDateTimeToFileTime(static_cast<WORD>(DosDateTime >> 16), static_cast<WORD>(DosDateTime & 0xFFFF), &Local) ||
        !LocalFileTimeToFileTime(&Local, &Utc) || !SetFileTime(ToHandle(H), nullptr, nullptr, &Utc)) {
        const DWORD Err = GetLastError();
        // A refused date must never read as success, whatever the system left in the code.
        return Err != 0 ? static_cast<int32_t>(Err) : ERROR_INVALID_PARAMETER;
    }
    return 0;
}

int32_t FileSetDateUtc(FileHandle H, int64_t UnixSeconds, uint32_t Nanoseconds) {
    // FILETIME counts 100-ns steps from 1601-01-01 UTC; it cannot go before that.
    constexpr int64_t SecondsFrom1601To1970 = 11644473600;
    if (Nanoseconds >= 1000000000u || UnixSeconds < -SecondsFrom1601To1970 ||
        UnixSeconds > INT64_MAX / 10000000 - SecondsFrom1601To1970)
        return ERROR_INVALID_PARAMETER;
    const uint64_t Ticks = static_cast<uint64_t>(UnixSeconds + SecondsFrom1601To1970) * 10000000u + Nanoseconds / 100;
    FILETIME Utc;
    Utc.dwLowDateTime = static_cast<DWORD>(Ticks);
    Utc.dwHighDateTime = static_cast<DWORD>(Ticks >> 32);
    if (!SetFileTime(ToHandle(H), nullptr, nullptr, &Utc)) {
        const DWORD Err = GetLastError();
        return Err != 0 ? static_cast<int32_t>(Err) : ERROR_INVALID_PARAMETER;
    }
    return 0;
}

int32_t FileSetMode(FileHandle, uint32_t) { return ERROR_NOT_SUPPORTED; }

int32_t FileSetMode(FileHandle, uint32_t, uint32_t) { return ERROR_NOT_SUPPORTED; }

uint32_t NewFileMask() { return 0; }

bool NewFileHasMode(uint32_t, uint32_t) { return false; }

int64_t FileGetDate(const std::string& Name) {
    WIN32_FILE_ATTRIBUTE_DATA Data;
    if (!GetFileAttributesExW(win32::FilePath(Name).c_str(), GetFileExInfoStandard, &Data)) return -1;
    FILETIME Local;
    WORD Date = 0, Time = 0;
    if (!FileTimeToLocalFileTime(&Data.ftLastWriteTime, &Local) || !FileTimeToDosDateTime(&Local, &Date, &Time))
        return -1;
    return (static_cast<int64_t>(Date) << 16) | Time;
}

bool FileExists(const std::string& Name) {
    const DWORD Attr = GetFileAttributesW(win32::FilePath(Name).c_str());
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool NameInUse(const std::string& Name) {
    return GetFileAttributesW(win32::FilePath(Name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const std::string& Name) {
    const DWORD Attr = GetFileAttributesW(win32::FilePath(Name).c_str());
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CreateDir(const std::string& Name, int32_t* OsError) {
    if (CreateDirectoryW(win32::FilePath(Name).c_str(), nullptr)) return true;
    if (OsError != nullptr) *OsError = static_cast<int32_t>(GetLastError());
    return false;
}

bool DeleteFile(const std::string& Name) { return DeleteFileW(win32::FilePath(Name).c_str()) != 0; }

bool RemoveDir(const std::string& Name) { return RemoveDirectoryW(win32::FilePath(Name).c_str()) != 0; }

int64_t GetFileAttributes(const std::string& Name) {
    const DWORD Attr = GetFileAttributesW(win32::FilePath(Name).c_str());
    return Attr == INVALID_FILE_ATTRIBUTES ? -1 : static_cast<int64_t>(Attr);
}

bool SetFileAttributes(const std::string& Name, uint32_t Attributes) {
    return SetFileAttributesW(win32::FilePath(Name).c_str(), Attributes) != 0;
}

std::string GetCurrentDir() {
    std::vector<wchar_t> Buf(MAX_PATH + 1);
    for (;;) {
        const DWORD N = GetCurrentDirectoryW(static_cast<DWORD>(Buf.size()), Buf.data());
        if (N == 0) return std::string();
        if (N < Buf.size()) return win32::Utf8(Buf.data(), N);
        Buf.resize(N + 1);  // N is the size needed, terminating zero included
    }
}

bool SetCurrentDir(const std::string& Name, int32_t* OsError) {
    // The current folder keeps the classic limit whatever the form of the path, so it is given
    // as it is.
    if (SetCurrentDirectoryW(win32::Wide(Name).c_str())) return true;
    if (OsError != nullptr) *OsError = static_cast<int32_t>(GetLastError());
    return false;
}

std::string ExpandFileName(const std::string& Name) {
    if (Name.empty()) return std::string();
    return win32::Utf8(win32::FullPath(win32::Wide(Name)));
}

TDriveType GetDriveType(const std::string& Root) {
    // The query wants a root folder; "A:" alone names the drive's current folder on some
    // systems, so the backslash is added.
    std::string Path = Root;
    if (!Path.empty() && Path.back() == ':') Path += '\\';
    switch (GetDriveTypeW(win32::Wide(Path).c_str())) {
        case DRIVE_NO_ROOT_DIR: return TDriveType::NoRootDir;
        case DRIVE_REMOVABLE: return TDriveType::Removable;
        case DRIVE_FIXED: return TDriveType::Fixed;
        case DRIVE_REMOTE: return TDriveType::Remote;
        case DRIVE_CDROM: return TDriveType::CDRom;
        case DRIVE_RAMDISK: return TDriveType::RamDisk;
        default: return TDriveType::Unknown;
    }
}

int32_t LastOsError() { return static_cast<int32_t>(GetLastError()); }

bool OsErrorIsDiskFull(int32_t Code) { return Code == ERROR_DISK_FULL || Code == ERROR_HANDLE_DISK_FULL; }

bool OsErrorIsNameTaken(int32_t Code) { return Code == ERROR_FILE_EXISTS || Code == ERROR_ALREADY_EXISTS; }

std::string TempFolder() {
    char Buf[MAX_PATH + 1];
    const DWORD N = GetTempPathA(sizeof Buf, Buf);
    std::string Folder = (N > 0 && N < sizeof Buf) ? std::string(Buf, N) : std::string(".");
    while (Folder.size() > 3 && Folder.back() == '\\') Folder.pop_back();
    return Folder;
}

std::string OsErrorText(int32_t Code) {
    wchar_t Buf[512];
    DWORD N = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(Code), 0, Buf, sizeof(Buf) / sizeof(Buf[0]), nullptr);
    // System texts end in ".\r\n"; the callers put them into sentences of their own.
    while (N > 0 && (Buf[N - 1] <= L' ' || Buf[N - 1] == L'.')) --N;
    return win32::Utf8(Buf, N);
}

}  // namespace plat
