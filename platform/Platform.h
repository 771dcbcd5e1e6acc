// The one seam between the engine and the operating system. Everything outside platform/
// and launcher/ reaches files, folders, code pages, resources and message boxes through these
// functions; platform/win32 and platform/posix each implement all of them.
//
// Paths are handed in and out in the engine's convention: backslashes as separators. The
// POSIX implementation turns them into slashes at the edge (and back where it returns paths).
//
// Every text crosses this seam in UTF-8, names included. Windows reaches its file system
// through the wide (UTF-16) functions, so a name is never narrowed to the ANSI code page on the
// way; a path too long for the classic limit is handed over in its long form (\\?\ and the
// full path), so the only limit left is the system's own for wide paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// <windows.h> makes macros of some of the names below (DeleteFile -> DeleteFileA, ...). In a
// unit that includes it first they would turn into plat::DeleteFileA and the like, which
// nothing defines; such units call the Windows functions by their A names instead.
#ifdef _WIN32
#undef DeleteFile
#undef GetFileAttributes
#undef SetFileAttributes
#undef GetDriveType
#undef MessageBox
#endif

namespace plat {

// ---- Files and folders -------------------------------------------------------------

// An open file, as the file stream holds it. The value is opaque to callers
// (a HANDLE on Windows, a file descriptor on POSIX); InvalidFileHandle marks "none".
using FileHandle = intptr_t;
inline constexpr FileHandle InvalidFileHandle = -1;

// Mode word of the file stream: 0xFFFF creates; otherwise the low two bits are the access
// (0 read, 1 write, 2 read and write) and the next four bits the sharing
// (0x00/0x10 exclusive, 0x20 others may read, 0x30 others may write, 0x40 others may do both).
FileHandle FileCreate(const std::string& Name);               // create or empty; read+write
FileHandle FileOpen(const std::string& Name, uint16_t Mode);  // open existing
// Creates a file that must not exist yet, read+write, held exclusively; never follows a
// link. InvalidFileHandle when the name is taken (a file, a folder, a link) or on failure.
FileHandle FileCreateNew(const std::string& Name);
// Opens an existing folder only so that its dates can be set (FileSetDate, FileSetDateUtc);
// a link in its place is not followed. InvalidFileHandle on failure; FileClose ends it.
FileHandle FolderOpenForDates(const std::string& Name);
// Opens an existing file for writing its bytes over in place, where that changes nothing but
// them and needs no new room: a regular file (a link is not followed) with this one name,
// exactly Size bytes long, all of them allocated, not write-protected, not compressed by the
// file system, on a file system that writes in place (not copy-on-write), held exclusively as
// a created file is. InvalidFileHandle otherwise: the caller replaces it the usual way.
FileHandle FileOpenForOverwrite(const std::string& Name, uint64_t Size);
// Whether an existing file could be opened for writing now, as creating it over would need
// (not write-protected, not a folder, not held exclusively by another stream); nothing is
// changed. A symbolic link counts as replaceable: replacing it never writes through it. On
// false the system's error is the last one (OsErrorText of LastOsError tells it).
bool FileReplaceable(const std::string& Name);
// Removes whatever stands at Name so that a new file can be made there: a file, a
// write-protected one, one with other names (only this name goes), or a link of any kind, which
// is removed itself and never followed, so nothing it names is touched. true when nothing
// stands at Name any more (also when nothing stood there). false, with the system's error in
// *OsError, when a folder stands there (removing one could reach through a link inside it) or
// the name cannot be removed (held open by another program, refused).
bool ClearName(const std::string& Name, int32_t* OsError = nullptr);
// Gives the existing file a second name in the same folder (a hard link); false where the
// file system has none, or on failure.
bool HardLink(const std::string& Existing, const std::string& NewName);
// Puts the file From in the place of To, replacing a file (or link) named To in one step.
bool RenameReplacing(const std::string& From, const std::string& To, int32_t* OsError = nullptr);
// Symbolic links: whether the system makes them for this program (POSIX yes; Windows, which
// needs a privilege for them, no), and making one. Target is the link's text as the link is
// to hold it (slashes), Name the link in the engine's form; a name already taken is never
// replaced nor followed. false on failure, with the system's error in *OsError.
bool SymLinksSupported();
bool CreateSymLink(const std::string& Target, const std::string& Name, int32_t* OsError = nullptr);
void FileClose(FileHandle H);
int32_t FileRead(FileHandle H, void* Buffer, int32_t Count);         // bytes read, 0 on failure or end
int32_t FileWrite(FileHandle H, const void* Buffer, int32_t Count);  // bytes written, 0 on failure
// Returns the new position, or -1 on failure. Origin: 0 beginning, 1 current, 2 end.
int64_t FileSeek(FileHandle H, int64_t Offset, int Origin);
bool FileTruncate(FileHandle H);  // end the file at its position
// Reading and writing at an absolute offset, as one call that leaves no seek to make: bytes
// moved (0 on failure or at the end), or -1 when the handle has no positions (a pipe), in
// which case nothing was done. Whether the handle's own position moves is not specified.
int32_t FileReadAt(FileHandle H, void* Buffer, int32_t Count, int64_t Offset);
int32_t FileWriteAt(FileHandle H, const void* Buffer, int32_t Count, int64_t Offset);
// The size of an open file without moving its position; -1 on failure.
int64_t FileSize(FileHandle H);

// Sets the last-write time of an open file from an MS-DOS date (high 16 bits) and time (low
// 16 bits), taken as local time. Returns 0 or the operating system's error code.
int32_t FileSetDate(FileHandle H, uint32_t DosDateTime);
// Sets the last-write time of an open file to a moment in UTC: seconds since 1970-01-01 00:00
// UTC and the nanoseconds within that second (the system keeps what it can of them). The
// process time zone is not consulted. Returns 0 or the operating system's error code.
int32_t FileSetDateUtc(FileHandle H, int64_t UnixSeconds, uint32_t Nanoseconds);
// Sets the permission bits of an open file from a Unix mode as an item made on a Unix host
// stores it: only the 0777 bits count (set-user-id, set-group-id and sticky never do), and the
// process umask takes away what it would from a new file. Returns 0 or the operating system's
// error code. Windows keeps no such modes: nothing is done and ERROR_NOT_SUPPORTED is returned,
// so that the caller applies the DOS attributes instead.
int32_t FileSetMode(FileHandle H, uint32_t UnixMode);
// The same with the umask given, as NewFileMask() told it: reading it costs more than the
// rest of a small file's stamping, so an extraction asks once, not for every file.
int32_t FileSetMode(FileHandle H, uint32_t UnixMode, uint32_t Mask);
// The bits the system takes away from the permissions of a new file (the umask); 0 on Windows.
uint32_t NewFileMask();
// Whether a file FileCreateNew made already has the permission bits FileSetMode(H, UnixMode,
// Mask) would give it, so that setting them would change nothing (POSIX makes new files
// 0666 less the umask); false on Windows, where FileSetMode does nothing.
bool NewFileHasMode(uint32_t UnixMode, uint32_t Mask);
// The last-write time of a named file as MS-DOS date/time (local), or -1 when unknown.
int64_t FileGetDate(const std::string& Name);

bool FileExists(const std::string& Name);  // an existing file, never a folder
// Whether anything at all carries the name: a file, a folder, or a symbolic link, even one
// whose target is missing (FileExists follows links and so misses those).
bool NameInUse(const std::string& Name);
// Looks for the file until it is there or TimeoutMs milliseconds have passed, resting between
// looks so that waiting costs no processor time; true once it is found.
bool WaitForFile(const std::string& Name, uint32_t TimeoutMs);
bool DirectoryExists(const std::string& Name);  // an existing folder
// Creates one folder level. On failure returns false and puts the OS error code in *OsError.
bool CreateDir(const std::string& Name, int32_t* OsError = nullptr);
bool DeleteFile(const std::string& Name);
bool RemoveDir(const std::string& Name);

// ---- Folders held open ------------------------------------------------------------------
// An extraction reaches the place of each file it makes through folders it holds open, one
// step at a time from the target folder: each step is opened as a folder and never through a
// link, and the file (or link) is made in the last one. A folder that someone swaps for a link
// meanwhile is met as that link and refused; nothing is made wherever the link points. POSIX
// holds each step as a descriptor (openat with O_NOFOLLOW | O_DIRECTORY) and makes names
// relative to it. Windows opens each step as a folder with the reparse point itself taken
// rather than followed, refuses it when it is one, and holds it open without delete sharing,
// so that no step can be renamed, removed or replaced while the name below it is made: the
// path then names exactly the folders held. Names are single steps, no separators.
using FolderHandle = intptr_t;
inline constexpr FolderHandle InvalidFolderHandle = -1;
// Opens an existing folder by its path, links on the way followed: the target folder the user
// named. InvalidFolderHandle on failure (the system's error is the last one).
FolderHandle FolderOpen(const std::string& Path);
// Opens the step Name of Parent as a folder, never following a link; with Create, a missing
// folder is made first. On failure the system's error goes to *OsError: OsErrorIsLink tells a
// link (or reparse point) standing at the name, OsErrorIsNameMissing a name that is not there.
FolderHandle FolderOpenIn(FolderHandle Parent, const std::string& Name, bool Create, int32_t* OsError);
void FolderClose(FolderHandle H);
// What tells a folder from every other on its system, taken when it was opened, and whether
// the folder of that identity still stands at the step Name of Parent: not renamed away, nor
// replaced. (Windows: always, as nobody can move a folder held so; its identity is not kept.)
struct TFolderId {
    uint64_t Volume = 0, Index = 0;
};
TFolderId FolderIdOf(FolderHandle H);
// Whether a folder held open stays at its name as long as it is held (Windows), so that two
// held at one path are one folder; elsewhere only their identities tell.
#ifdef _WIN32
inline constexpr bool HeldFoldersStay = true;
#else
inline constexpr bool HeldFoldersStay = false;
#endif
bool FolderStillIn(FolderHandle Parent, const std::string& Name, const TFolderId& Id);
bool OsErrorIsLink(int32_t Code);
bool OsErrorIsNameMissing(int32_t Code);
// What stands at Name in Folder, the link itself where it is one.
enum class TNameKind { Missing, File, Folder, Link, Other };
TNameKind NameKindIn(FolderHandle Folder, const std::string& Name);
// The text a symbolic link Name in Folder holds (slashes); false when Name is no link that
// can be read (Windows: always false, as this program makes no links there).
bool ReadLinkIn(FolderHandle Folder, const std::string& Name, std::string& Target);
// The file operations above, on the name Name in Folder: FileCreateNewIn never follows a
// link, nor does any of the others; the link itself is replaced, deleted or refused.
FileHandle FileCreateNewIn(FolderHandle Folder, const std::string& Name);
FileHandle FileOpenForOverwriteIn(FolderHandle Folder, const std::string& Name, uint64_t Size);
bool FileReplaceableIn(FolderHandle Folder, const std::string& Name);
bool HardLinkIn(FolderHandle Folder, const std::string& Existing, const std::string& NewName);
bool RenameReplacingIn(FolderHandle Folder, const std::string& From, const std::string& To, int32_t* OsError = nullptr);
// Deletes the file or link Name (never a folder, nor what a link names).
bool DeleteFileIn(FolderHandle Folder, const std::string& Name);
// Removes the folder Name in Folder if it is empty (never what a link there names).
bool RemoveEmptyFolderIn(FolderHandle Folder, const std::string& Name);
// ClearName for the name Name in Folder.
bool ClearNameIn(FolderHandle Folder, const std::string& Name, int32_t* OsError = nullptr);
bool CreateSymLinkIn(const std::string& Target, FolderHandle Folder, const std::string& Name,
                     int32_t* OsError = nullptr);
// SetFileAttributes for the file Name in Folder; a link there is left alone.
bool SetFileAttributesIn(FolderHandle Folder, const std::string& Name, uint32_t Attributes);

// File attributes in DOS form (0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory,
// 0x20 archive). GetFileAttributes returns -1 when the attributes cannot be read.
inline constexpr uint32_t faReadOnly = 0x01;
inline constexpr uint32_t faHidden = 0x02;
inline constexpr uint32_t faSysFile = 0x04;
inline constexpr uint32_t faDirectory = 0x10;
inline constexpr uint32_t faArchive = 0x20;
int64_t GetFileAttributes(const std::string& Name);
// Applies 32-bit external attributes as a zip item stores them. Returns true on success.
// POSIX: the read-only bit makes the file write-protected; the other DOS bits have no meaning
// there and are ignored.
bool SetFileAttributes(const std::string& Name, uint32_t Attributes);

std::string GetCurrentDir();
bool SetCurrentDir(const std::string& Name, int32_t* OsError = nullptr);
// The full path of Name against the current folder.
std::string ExpandFileName(const std::string& Name);
// The full path of an existing Name with every symbolic link on the way resolved (Windows,
// where this program makes no links: the full path); empty when it cannot be resolved.
std::string RealPath(const std::string& Name);

enum class TDriveType { Unknown, NoRootDir, Removable, Fixed, Remote, CDRom, RamDisk };
// Root is a drive letter and colon ("A:"); POSIX has no drives and answers Fixed.
TDriveType GetDriveType(const std::string& Root);

// The last operating-system error code, and its text.
int32_t LastOsError();
std::string OsErrorText(int32_t Code);
// Whether the error says that the disk (or the user's quota on it) is full: every further
// write there would fail alike.
bool OsErrorIsDiskFull(int32_t Code);
// Whether the error says that the name to create is taken already.
bool OsErrorIsNameTaken(int32_t Code);
// The folder for the user's temporary files, without a trailing separator.
std::string TempFolder();

// ---- Code pages ---------------------------------------------------------------------
// The engine's text is UTF-8. OEM is the code page of names in archives made on DOS and
// Windows without a UTF-8 mark: the system's own OEM code page on Windows, IBM code page 437 on
// POSIX. ANSI is the Windows code page of narrow text other programs read (UTF-8 on POSIX,
// where these two conversions change nothing). A character the target cannot hold becomes '?'.
std::string OemToUtf8(const std::string& Text);
std::string Utf8ToOem(const std::string& Text);
std::string AnsiToUtf8(const std::string& Text);
std::string Utf8ToAnsi(const std::string& Text);
// Another code page of stored names, chosen by the user where the archive's maker had one other
// than the reader's OEM code page: by its number ("932", "cp866", "CP936", "ibm852") or as
// "utf-8". The canonical form of Name (empty when the system has no such code page), which
// ToUtf8FromCodePage takes; a byte sequence that code page does not hold becomes U+FFFD.
std::string CodePageName(const std::string& Name);
std::string ToUtf8FromCodePage(const std::string& CodePage, const std::string& Text);

// ---- Names the file system can hold -----------------------------------------------------
// A relative path (backslashes between its steps) as this system's file system can hold it.
// Windows: a step named like a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and
// COM or LPT with a superscript 1-3, with any extension, in any case) gets a leading '_', so that nothing is ever
// written to a device; each character Windows refuses in a name (< > : " | ? * and the control characters) becomes '_',
// and so do the dots and spaces at the end of a step, which Windows would silently drop. POSIX: the path is returned as
// it is.
std::string LocalRelativePath(const std::string& Path);
// The Windows rule above, on any system (LocalRelativePath applies it on Windows only).
std::string WindowsSafeRelativePath(const std::string& Path);
// Whether a colon ends the drive or folder part of a name, as on Windows. POSIX file systems
// take it as a character of a name like any other: "xy:c" is one name there.
#ifdef _WIN32
inline constexpr bool ColonSeparatesNames = true;
#else
inline constexpr bool ColonSeparatesNames = false;
#endif

// ---- Resources ----------------------------------------------------------------------
// Finds the raw-data (RCDATA) resource Name of the running program. Returns false when missing.
bool FindResourceData(const std::string& Name, const void** Data, uint32_t* Size);

// ---- Process ------------------------------------------------------------------------
std::string ModuleFileName();  // full path of the running program
bool IsMultiThread();          // true once the program has started a second thread
void SetMultiThread();         // called when the program starts its first additional thread
// Asks the memory allocator to keep memory the program frees for its next allocations instead
// of handing it back to the system at once. For a program that extracts many items on several
// threads: each item's buffers are freed and taken again, and memory handed back must be
// faulted in afresh. Does nothing where the allocator has no such settings.
void KeepFreedMemoryForReuse();
// Gives the threads the program starts from now on stacks of Bytes instead of the system's
// default, which on Linux is the stack limit (usually 8 MB): reserved whole for each thread,
// a few decoding threads then took most of an address space limited to some tens of MB
// (`ulimit -v`) and left too little for the items. Does nothing where threads already get
// small stacks (Windows: the program's own stack size).
void SetThreadStackSize(size_t Bytes);
// From now on a request to end the program (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C,
// Ctrl-Break and closing the console) is noted instead of ending it at once, so that its work
// can stop at the next step and remove its scratch files; a second request ends it at once.
void CatchTerminationRequests();
// The request noted (its signal number; on Windows 2 for Ctrl-C, 21 for Ctrl-Break, 1 for the
// console closing), or 0.
int TerminationRequested();
// Ends the program as the request noted would have ended it (by the signal, on Windows with
// the exit code of a Ctrl-C).
[[noreturn]] void EndAsRequested(int Request);
// The number of processors this process may run on: those of its affinity mask (taskset,
// start /affinity) and, on Linux, no more than its control group's processor quota (a
// container limited to one processor's time). At least 1.
int32_t ProcessorCount();
// The system's code for "out of memory" (ENOMEM, ERROR_NOT_ENOUGH_MEMORY), for reporting a
// failed allocation as an input/output error with the system's own text.
int32_t OutOfMemoryCode();

// ---- Message boxes ------------------------------------------------------------------
enum TMsgBoxButtons : uint32_t { mbOK = 0, mbOKCancel = 1 };
enum TMsgBoxIcon : uint32_t { mbNoIcon = 0, mbIconError = 0x10 };
enum TMsgBoxResult : int32_t { mrOK = 1, mrCancel = 2 };
// Task-modal message box without owner window. POSIX prints the text on standard error and
// answers OK for an OK box; for an OK/Cancel box it reads a line from standard input when it is
// a terminal (an empty line means OK) and answers Cancel otherwise, so nothing waits forever.
TMsgBoxResult MessageBox(const std::string& Text, const std::string& Caption, uint32_t Buttons,
                         uint32_t Icon = mbNoIcon);

}  // namespace plat
