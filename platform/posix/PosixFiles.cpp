// Files and folders on POSIX.
//
// The engine was written against Windows file semantics, and the tests run the same cases on
// both targets, so this layer imitates the Windows rules where POSIX would quietly differ:
//
// * Read-only. A DOS read-only file is one with all write bits cleared. Opening such a file
//   for writing, creating over it, or deleting it is refused with EACCES, as Windows refuses
//   it, even for root (who POSIX would otherwise let through). Extracting an item over a
//   read-only file it produced earlier must fail the same way everywhere.
//
// * Folders. open() on a folder succeeds on Linux for reading; Windows refuses to open a
//   folder as a file, so FileOpen does too (EISDIR).
//
// * Sharing. POSIX has no share modes. Every open takes an advisory flock(), without
//   waiting, which keeps cooperating programs (two copies of our own tools, or two streams
//   in one process) from trampling on one file:
//     exclusive (0x00, 0x10) and creating          -> LOCK_EX
//     deny write, deny read, deny none (0x20-0x40)  -> LOCK_SH
//   An open that cannot get its lock fails with EBUSY, standing in for Windows' sharing
//   violation. The exclusive case is exactly Windows' rule: an exclusive open fails while
//   anyone has the file open, and nobody can open it while an exclusive holder has it. The
//   finer rules between the other modes (a writer meeting a deny-write holder, say) are not
//   enforced: those opens are all let through. Programs that do not use flock are not held
//   back at all.
//
// * Times. DOS date/time is local time; mktime() applies the time-zone rules in force on
//   that date, and only the modification time is set.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/Platform.h"
#include "platform/posix/PosixPaths.h"

namespace plat {
namespace {

using posix::FromNativePath;
using posix::ToNativePath;

constexpr mode_t AllWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool IsWriteProtected(const struct stat& St) { return (St.st_mode & AllWriteBits) == 0; }

int ToFd(FileHandle H) { return static_cast<int>(H); }

// The process umask. umask() can only be read by setting it, and a file another thread
// creates in between would get the wrong mask; Linux shows it in /proc without touching it.
// Elsewhere (no /proc) the set-and-restore is done under a lock, which at least keeps this
// function's own callers from seeing each other's zero.
mode_t ProcessUmask() {
    if (FILE* Status = std::fopen("/proc/self/status", "re")) {
        char Line[256];
        unsigned Mask = 0;
        bool Found = false;
        while (!Found && std::fgets(Line, sizeof Line, Status) != nullptr)
            Found = std::sscanf(Line, "Umask: %o", &Mask) == 1;
        std::fclose(Status);
        if (Found) return static_cast<mode_t>(Mask & 0777);
    }
    static std::mutex Lock;
    std::lock_guard<std::mutex> Hold(Lock);
    const mode_t Mask = umask(022);
    umask(Mask);
    return Mask & 0777;
}

// Takes the advisory lock that stands for the share mode; on failure closes Fd and sets
// errno. Filesystems without flock support (ENOLCK, EINVAL, ...) are let through unlocked.
bool LockForSharing(int Fd, int Operation) {
    while (flock(Fd, Operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            close(Fd);
            errno = EBUSY;
            return false;
        }
        return true;
    }
    return true;
}

}  // namespace

FileHandle FileCreate(const std::string& Name) {
    const std::string Path = ToNativePath(Name);
    // Most targets are new files: creating exclusively settles that in one call, and a file
    // made that moment is empty, not write-protected and held by nobody else. Anything already
    // there (a file, a folder, a link) takes the checks below.
    int NewFd;
    do {
        NewFd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (NewFd < 0 && errno == EINTR);
    if (NewFd >= 0) return LockForSharing(NewFd, LOCK_EX) ? NewFd : InvalidFileHandle;
    if (errno != EEXIST) return InvalidFileHandle;
    struct stat St;
    if (stat(Path.c_str(), &St) == 0) {
        if (S_ISDIR(St.st_mode)) {
            errno = EISDIR;
            return InvalidFileHandle;
        }
        if (IsWriteProtected(St)) {
            errno = EACCES;
            return InvalidFileHandle;
        }
    }
    // Not O_TRUNC: a file another stream holds exclusively must not be emptied before the
    // lock has been refused; truncation follows the lock.
    int Fd;
    do {
        Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return InvalidFileHandle;
    if (!LockForSharing(Fd, LOCK_EX)) return InvalidFileHandle;
    // Only a file that holds something is truncated. On ext4 a truncation to zero marks the
    // file for immediate block allocation when it is closed (the protection for programs that
    // rewrite a file in place without fsync), which made every close of a newly created file
    // cost as much as writing a small one.
    struct stat Opened;
    if (fstat(Fd, &Opened) == 0 && Opened.st_size == 0) return Fd;
    if (ftruncate(Fd, 0) != 0) {
        const int Err = errno;
        close(Fd);
        errno = Err;
        return InvalidFileHandle;
    }
    return Fd;
}

FileHandle FileCreateNew(const std::string& Name) {
    const std::string Path = ToNativePath(Name);
    int Fd;
    do {
        Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return InvalidFileHandle;
    return LockForSharing(Fd, LOCK_EX) ? Fd : InvalidFileHandle;
}

namespace {

// FileOpenForOverwrite's checks on the file it opened; closes it when they fail.
FileHandle KeepForOverwrite(int Fd, uint64_t Size) {
    if (Fd < 0) return InvalidFileHandle;
    struct stat St;
    struct statfs Fs;
    // Copy-on-write file systems take new room for every block written over.
    constexpr long Btrfs = 0x9123683E, Zfs = 0x2FC12FC1, Bcachefs = static_cast<long>(0xCA451A4E);
    const bool Fits = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_nlink == 1 && !IsWriteProtected(St) &&
                      static_cast<uint64_t>(St.st_size) == Size && static_cast<uint64_t>(St.st_blocks) * 512 >= Size &&
                      fstatfs(Fd, &Fs) == 0 && static_cast<long>(Fs.f_type) != Btrfs &&
                      static_cast<long>(Fs.f_type) != Zfs && static_cast<long>(Fs.f_type) != Bcachefs;
    if (!Fits) {
        close(Fd);
        return InvalidFileHandle;
    }
    return LockForSharing(Fd, LOCK_EX) ? Fd : InvalidFileHandle;
}

}  // namespace

FileHandle FileOpenForOverwrite(const std::string& Name, uint64_t Size) {
    int Fd;
    do {
        Fd = open(ToNativePath(Name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    return KeepForOverwrite(Fd, Size);
}

FileHandle FolderOpenForDates(const std::string& Name) {
    int Fd;
    do {
        Fd = open(ToNativePath(Name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    return Fd < 0 ? InvalidFileHandle : Fd;
}

bool FileReplaceable(const std::string& Name) {
    // The current folder stands for the folder: a path is looked up as openat does.
    return FileReplaceableIn(FolderHandle(AT_FDCWD), ToNativePath(Name));
}

bool ClearName(const std::string& Name, int32_t* OsError) {
    const std::string Path = ToNativePath(Name);
    auto Fail = [OsError](int Code) {
        errno = Code;
        if (OsError != nullptr) *OsError = Code;
        return false;
    };
    struct stat St;
    if (lstat(Path.c_str(), &St) != 0) return errno == ENOENT || Fail(errno);
    if (S_ISDIR(St.st_mode)) return Fail(EISDIR);
    // unlink removes a link itself; a write-protected file goes as any other, the folder's
    // permissions decide.
    if (unlink(Path.c_str()) == 0 || errno == ENOENT) return true;
    return Fail(errno);
}

// ---- Folders held open ----------------------------------------------------------------

FolderHandle FolderOpen(const std::string& Path) {
    int Fd;
    do {
        Fd = open(ToNativePath(Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    return Fd < 0 ? InvalidFolderHandle : Fd;
}

FolderHandle FolderOpenIn(FolderHandle Parent, const std::string& Name, bool Create, int32_t* OsError) {
    const int P = static_cast<int>(Parent);
    for (int Attempt = 0;; ++Attempt) {
        int Fd;
        do {
            Fd = openat(P, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (Fd < 0 && errno == EINTR);
        if (Fd >= 0) return Fd;
        int Err = errno;
        if (Err == ENOENT && Create && Attempt == 0) {
            // Made here, then opened as any folder is: what stands at the name by then, a link
            // put there in between included, is what the open meets. A folder another made
            // first is taken as it is.
            if (mkdirat(P, Name.c_str(), 0777) == 0 || errno == EEXIST) continue;
            Err = errno;
        } else if (Err == ELOOP || Err == ENOTDIR) {
            // O_NOFOLLOW on a link gives ELOOP, O_DIRECTORY on a file ENOTDIR; which a link
            // meets first differs between systems, so the name is looked at itself. Only a
            // file (or the like) standing there now is no link: a folder, or nothing, means what
            // the open met was swapped meanwhile, which only a link can have been.
            struct stat St;
            const bool NoFolder =
                fstatat(P, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(St.st_mode) && !S_ISDIR(St.st_mode);
            Err = NoFolder ? ENOTDIR : ELOOP;
        }
        if (OsError != nullptr) *OsError = Err;
        errno = Err;
        return InvalidFolderHandle;
    }
}

void FolderClose(FolderHandle H) {
    if (H != InvalidFolderHandle) close(static_cast<int>(H));
}

TFolderId FolderIdOf(FolderHandle H) {
    struct stat St;
    if (fstat(static_cast<int>(H), &St) != 0) return TFolderId{};
    return TFolderId{static_cast<uint64_t>(St.st_dev), static_cast<uint64_t>(St.st_ino)};
}

bool FolderStillIn(FolderHandle Parent, const std::string& Name, const TFolderId& Id) {
    struct stat There;
    return Id.Index != 0 && fstatat(static_cast<int>(Parent), Name.c_str(), &There, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(There.st_mode) && static_cast<uint64_t>(There.st_dev) == Id.Volume &&
           static_cast<uint64_t>(There.st_ino) == Id.Index;
}

bool OsErrorIsLink(int32_t Code) { return Code == ELOOP; }

bool OsErrorIsNameMissing(int32_t Code) { return Code == ENOENT; }

TNameKind NameKindIn(FolderHandle Folder, const std::string& Name) {
    struct stat St;
    if (fstatat(static_cast<int>(Folder), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? TNameKind::Missing : TNameKind::Other;
    if (S_ISLNK(St.st_mode)) return TNameKind::Link;
    if (S_ISDIR(St.st_mode)) return TNameKind::Folder;
    if (S_ISREG(St.st_mode)) return TNameKind::File;
    return TNameKind::Other;
}

bool ReadLinkIn(FolderHandle Folder, const std::string& Name, std::string& Target) {
    std::vector<char> Buf(256);
    for (;;) {
        const ssize_t N = readlinkat(static_cast<int>(Folder), Name.c_str(), Buf.data(), Buf.size());
        if (N < 0) return false;
        if (static_cast<size_t>(N) < Buf.size()) {
            Target.assign(Buf.data(), static_cast<size_t>(N));
            return true;
        }
        if (Buf.size() > 65536) return false;
        Buf.resize(Buf.size() * 2);
    }
}

FileHandle FileCreateNewIn(FolderHandle Folder, const std::string& Name) {
    int Fd;
    do {
        Fd = openat(static_cast<int>(Folder), Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return InvalidFileHandle;
    return LockForSharing(Fd, LOCK_EX) ? Fd : InvalidFileHandle;
}

FileHandle FileOpenForOverwriteIn(FolderHandle Folder, const std::string& Name, uint64_t Size) {
    int Fd;
    do {
        Fd = openat(static_cast<int>(Folder), Name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    return KeepForOverwrite(Fd, Size);
}

bool FileReplaceableIn(FolderHandle Folder, const std::string& Name) {
    const int F = static_cast<int>(Folder);
    struct stat St;
    if (fstatat(F, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(St.st_mode)) return true;  // the link itself is replaced, whatever it names
    if (S_ISDIR(St.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (IsWriteProtected(St)) {
        errno = EACCES;
        return false;
    }
    int Fd;
    do {
        Fd = openat(F, Name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return false;
    const bool Locked = LockForSharing(Fd, LOCK_EX);
    const int Saved = errno;
    close(Fd);
    errno = Saved;
    return Locked;
}

bool HardLinkIn(FolderHandle Folder, const std::string& Existing, const std::string& NewName) {
    const int F = static_cast<int>(Folder);
    return linkat(F, Existing.c_str(), F, NewName.c_str(), 0) == 0;
}

bool RenameReplacingIn(FolderHandle Folder, const std::string& From, const std::string& To, int32_t* OsError) {
    const int F = static_cast<int>(Folder);
    if (renameat(F, From.c_str(), F, To.c_str()) == 0) return true;
    if (OsError != nullptr) *OsError = errno;
    return false;
}

bool RemoveEmptyFolderIn(FolderHandle Folder, const std::string& Name) {
    return unlinkat(static_cast<int>(Folder), Name.c_str(), AT_REMOVEDIR) == 0;
}

bool DeleteFileIn(FolderHandle Folder, const std::string& Name) {
    const int F = static_cast<int>(Folder);
    struct stat St;
    if (fstatat(F, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(St.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (S_ISREG(St.st_mode) && IsWriteProtected(St)) {
        errno = EACCES;
        return false;
    }
    return unlinkat(F, Name.c_str(), 0) == 0;
}

bool ClearNameIn(FolderHandle Folder, const std::string& Name, int32_t* OsError) {
    const int F = static_cast<int>(Folder);
    auto Fail = [OsError](int Code) {
        errno = Code;
        if (OsError != nullptr) *OsError = Code;
        return false;
    };
    struct stat St;
    if (fstatat(F, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || Fail(errno);
    if (S_ISDIR(St.st_mode)) return Fail(EISDIR);
    if (unlinkat(F, Name.c_str(), 0) == 0 || errno == ENOENT) return true;
    return Fail(errno);
}

bool CreateSymLinkIn(const std::string& Target, FolderHandle Folder, const std::string& Name, int32_t* OsError) {
    if (symlinkat(Target.c_str(), static_cast<int>(Folder), Name.c_str()) == 0) return true;
    if (OsError != nullptr) *OsError = errno;
    return false;
}

bool SetFileAttributesIn(FolderHandle Folder, const std::string& Name, uint32_t Attributes) {
    // Through a descriptor of the file itself, so that a link put at the name is never
    // followed to change the mode of what it names.
    int Fd;
    do {
        Fd = openat(static_cast<int>(Folder), Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return false;
    struct stat St;
    bool Done = false;
    if (fstat(Fd, &St) == 0 && S_ISREG(St.st_mode)) {
        mode_t Mode = St.st_mode & 07777;
        if (Attributes & faReadOnly)
            Mode &= ~AllWriteBits;
        else
            Mode |= S_IWUSR;
        Done = Mode == (St.st_mode & 07777) || fchmod(Fd, Mode) == 0;
    }
    close(Fd);
    return Done;
}

bool HardLink(const std::string& Existing, const std::string& NewName) {
    return link(ToNativePath(Existing).c_str(), ToNativePath(NewName).c_str()) == 0;
}

bool RenameReplacing(const std::string& From, const std::string& To, int32_t* OsError) {
    if (rename(ToNativePath(From).c_str(), ToNativePath(To).c_str()) == 0) return true;
    if (OsError != nullptr) *OsError = errno;
    return false;
}

FileHandle FileOpen(const std::string& Name, uint16_t Mode) {
    static const int AccessFlags[3] = {O_RDONLY, O_WRONLY, O_RDWR};
    static const int ShareLocks[5] = {LOCK_EX, LOCK_EX, LOCK_SH, LOCK_SH, LOCK_SH};
    const unsigned Access = Mode & 0x03;
    const unsigned Share = (Mode >> 4) & 0x0F;
    if (Access > 2 || Share > 4) {
        errno = EINVAL;
        return InvalidFileHandle;
    }
    const std::string Path = ToNativePath(Name);
    int Fd;
    do {
        Fd = open(Path.c_str(), AccessFlags[Access] | O_CLOEXEC);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return InvalidFileHandle;
    struct stat St;
    int Refusal = 0;
    if (fstat(Fd, &St) != 0)
        Refusal = errno;
    else if (S_ISDIR(St.st_mode))
        Refusal = EISDIR;
    else if (Access != 0 && IsWriteProtected(St))
        Refusal = EACCES;
    if (Refusal != 0) {
        close(Fd);
        errno = Refusal;
        return InvalidFileHandle;
    }
    if (!LockForSharing(Fd, ShareLocks[Share])) return InvalidFileHandle;
    return Fd;
}

void FileClose(FileHandle H) {
    if (H != InvalidFileHandle) close(ToFd(H));
}

int32_t FileRead(FileHandle H, void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    ssize_t N;
    do {
        N = read(ToFd(H), Buffer, static_cast<size_t>(Count));
    } while (N < 0 && errno == EINTR);
    return N < 0 ? 0 : static_cast<int32_t>(N);
}

int32_t FileWrite(FileHandle H, const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    // write() may stop short (a signal, a full disk); keep going until it makes no progress,
    // so that a short count really means the file could not take more.
    const char* P = static_cast<const char*>(Buffer);
    int32_t Done = 0;
    while (Done < Count) {
        const ssize_t N = write(ToFd(H), P + Done, static_cast<size_t>(Count - Done));
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        Done += static_cast<int32_t>(N);
    }
    return Done;
}

int64_t FileSeek(FileHandle H, int64_t Offset, int Origin) {
    static const int Whence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (Origin < 0 || Origin > 2) {
        errno = EINVAL;
        return -1;
    }
    const off_t Pos = lseek(ToFd(H), static_cast<off_t>(Offset), Whence[Origin]);
    return Pos < 0 ? -1 : static_cast<int64_t>(Pos);
}

int32_t FileReadAt(FileHandle H, void* Buffer, int32_t Count, int64_t Offset) {
    if (Count <= 0) return 0;
    ssize_t N;
    do {
        N = pread(ToFd(H), Buffer, static_cast<size_t>(Count), static_cast<off_t>(Offset));
    } while (N < 0 && errno == EINTR);
    if (N < 0) return errno == ESPIPE ? -1 : 0;
    return static_cast<int32_t>(N);
}

int32_t FileWriteAt(FileHandle H, const void* Buffer, int32_t Count, int64_t Offset) {
    if (Count <= 0) return 0;
    // As FileWrite: keep going until no progress, so a short count means the file is full.
    const char* P = static_cast<const char*>(Buffer);
    int32_t Done = 0;
    while (Done < Count) {
        const ssize_t N =
            pwrite(ToFd(H), P + Done, static_cast<size_t>(Count - Done), static_cast<off_t>(Offset + Done));
        if (N < 0 && errno == EINTR) continue;
        if (N < 0 && errno == ESPIPE && Done == 0) return -1;
        if (N <= 0) break;
        Done += static_cast<int32_t>(N);
    }
    return Done;
}

int64_t FileSize(FileHandle H) {
    struct stat St;
    if (fstat(ToFd(H), &St) != 0) return -1;
    return static_cast<int64_t>(St.st_size);
}

bool FileTruncate(FileHandle H) {
    const off_t Pos = lseek(ToFd(H), 0, SEEK_CUR);
    return Pos >= 0 && ftruncate(ToFd(H), Pos) == 0;
}

int32_t FileSetDate(FileHandle H, uint32_t DosDateTime) {
    static const int DaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int Year = 1980 + static_cast<int>((DosDateTime >> 25) & 0x7F);
    const int Month = static_cast<int>((DosDateTime >> 21) & 0x0F);
    const int Day = static_cast<int>((DosDateTime >> 16) & 0x1F);
    const int Hour = static_cast<int>((DosDateTime >> 11) & 0x1F);
    const int Minute = static_cast<int>((DosDateTime >> 5) & 0x3F);
    const int Second = static_cast<int>(DosDateTime & 0x1F) * 2;
    // Refuse what Windows' DosDateTimeToFileTime refuses instead of letting mktime() roll
    // a 31st of February over into March.
    const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    if (Month < 1 || Month > 12 || Day < 1 || Hour > 23 || Minute > 59 || Second > 59 || Day > DaysInMonth[Month - 1] ||
        (Month == 2 && Day == 29 && !Leap))
        return EINVAL;

    struct tm Local {};
    Local.tm_year = Year - 1900;
    Local.tm_mon = Month - 1;
    Local.tm_mday = Day;
    Local.tm_hour = Hour;
    Local.tm_min = Minute;
    Local.tm_sec = Second;
    Local.tm_isdst = -1;  // let the zone rules of that date decide
    // mktime reads the zone rules into the C library's state, which files dated on several
    // threads would otherwise reach together (the C library's own lock is not one the thread
    // checker knows).
    static std::mutex ZoneLock;
    time_t When;
    {
        std::lock_guard<std::mutex> Hold(ZoneLock);
        When = mktime(&Local);
    }
    if (When == static_cast<time_t>(-1)) return EINVAL;

    struct timespec Times[2];
    Times[0].tv_sec = 0;
    Times[0].tv_nsec = UTIME_OMIT;  // last access stays
    Times[1].tv_sec = When;
    Times[1].tv_nsec = 0;
    if (futimens(ToFd(H), Times) != 0) return errno;
    return 0;
}

int32_t FileSetDateUtc(FileHandle H, int64_t UnixSeconds, uint32_t Nanoseconds) {
    if (Nanoseconds >= 1000000000u) return EINVAL;
    const auto When = static_cast<time_t>(UnixSeconds);
    if (static_cast<int64_t>(When) != UnixSeconds) return EOVERFLOW;  // a 32-bit time_t
    struct timespec Times[2];
    Times[0].tv_sec = 0;
    Times[0].tv_nsec = UTIME_OMIT;  // last access stays
    Times[1].tv_sec = When;
    Times[1].tv_nsec = static_cast<long>(Nanoseconds);
    if (futimens(ToFd(H), Times) != 0) return errno;
    return 0;
}

int32_t FileSetMode(FileHandle H, uint32_t UnixMode) { return FileSetMode(H, UnixMode, ProcessUmask()); }

int32_t FileSetMode(FileHandle H, uint32_t UnixMode, uint32_t Mask) {
    if (fchmod(ToFd(H), static_cast<mode_t>(UnixMode & 0777 & ~Mask)) != 0) return errno;
    return 0;
}

uint32_t NewFileMask() { return ProcessUmask(); }

bool NewFileHasMode(uint32_t UnixMode, uint32_t Mask) { return (UnixMode & 0777 & ~Mask) == (0666 & ~Mask); }

int64_t FileGetDate(const std::string& Name) {
    struct stat St;
    if (stat(ToNativePath(Name).c_str(), &St) != 0) return -1;
    struct tm Local;
    if (localtime_r(&St.st_mtime, &Local) == nullptr) return -1;
    const int Year = Local.tm_year + 1900;
    if (Year < 1980 || Year > 2107) return -1;  // outside what a DOS date can hold
    const uint32_t Date = (static_cast<uint32_t>(Year - 1980) << 9) | (static_cast<uint32_t>(Local.tm_mon + 1) << 5) |
                          static_cast<uint32_t>(Local.tm_mday);
    const uint32_t Time = (static_cast<uint32_t>(Local.tm_hour) << 11) | (static_cast<uint32_t>(Local.tm_min) << 5) |
                          static_cast<uint32_t>(Local.tm_sec / 2);
    return static_cast<int64_t>((Date << 16) | Time);
}

bool FileExists(const std::string& Name) {
    struct stat St;
    return stat(ToNativePath(Name).c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

bool NameInUse(const std::string& Name) {
    struct stat St;
    return lstat(ToNativePath(Name).c_str(), &St) == 0;
}

std::string RealPath(const std::string& Name) {
    char* Resolved = realpath(ToNativePath(Name).c_str(), nullptr);
    if (Resolved == nullptr) return std::string();
    std::string Path = FromNativePath(Resolved);
    std::free(Resolved);
    return Path;
}

bool SymLinksSupported() { return true; }

bool CreateSymLink(const std::string& Target, const std::string& Name, int32_t* OsError) {
    if (symlink(Target.c_str(), ToNativePath(Name).c_str()) == 0) return true;
    if (OsError != nullptr) *OsError = errno;
    return false;
}

bool DirectoryExists(const std::string& Name) {
    struct stat St;
    return stat(ToNativePath(Name).c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool CreateDir(const std::string& Name, int32_t* OsError) {
    if (mkdir(ToNativePath(Name).c_str(), 0777) == 0) return true;
    if (OsError != nullptr) *OsError = errno;
    return false;
}

bool DeleteFile(const std::string& Name) {
    // The current folder stands for the folder: a path is looked up as unlinkat does.
    return DeleteFileIn(FolderHandle(AT_FDCWD), ToNativePath(Name));
}

bool RemoveDir(const std::string& Name) { return rmdir(ToNativePath(Name).c_str()) == 0; }

int64_t GetFileAttributes(const std::string& Name) {
    const std::string Path = ToNativePath(Name);
    struct stat St;
    if (stat(Path.c_str(), &St) != 0) return -1;
    uint32_t Attr = S_ISDIR(St.st_mode) ? faDirectory : faArchive;
    if (!S_ISDIR(St.st_mode) && IsWriteProtected(St)) Attr |= faReadOnly;
    // Dot files are the POSIX idea of hidden ones.
    std::string Trimmed = Path;
    while (Trimmed.size() > 1 && Trimmed.back() == '/') Trimmed.pop_back();
    const std::string::size_type Slash = Trimmed.rfind('/');
    const std::string Base = Slash == std::string::npos ? Trimmed : Trimmed.substr(Slash + 1);
    if (Base.size() > 1 && Base[0] == '.' && Base != "..") Attr |= faHidden;
    return Attr;
}

bool SetFileAttributes(const std::string& Name, uint32_t Attributes) {
    const std::string Path = ToNativePath(Name);
    struct stat St;
    if (stat(Path.c_str(), &St) != 0) return false;
    mode_t Mode = St.st_mode & 07777;
    if (Attributes & faReadOnly)
        Mode &= ~AllWriteBits;
    else
        Mode |= S_IWUSR;
    if (Mode == (St.st_mode & 07777)) return true;
    return chmod(Path.c_str(), Mode) == 0;
}

std::string GetCurrentDir() {
    std::vector<char> Buf(256);
    while (getcwd(Buf.data(), Buf.size()) == nullptr) {
        if (errno != ERANGE) return std::string();
        Buf.resize(Buf.size() * 2);
    }
    return FromNativePath(Buf.data());
}

bool SetCurrentDir(const std::string& Name, int32_t* OsError) {
    if (chdir(ToNativePath(Name).c_str()) == 0) return true;
    if (OsError != nullptr) *OsError = errno;
    return false;
}

std::string ExpandFileName(const std::string& Name) {
    if (Name.empty()) return std::string();
    std::string Path = ToNativePath(Name);
    if (Path[0] != '/') Path = ToNativePath(GetCurrentDir()) + "/" + Path;
    // Fold "." and ".." lexically, as GetFullPathName does; the file system is not asked.
    const bool TrailingSlash = Path.back() == '/';
    std::vector<std::string> Parts;
    std::string::size_type Start = 0;
    while (Start <= Path.size()) {
        std::string::size_type End = Path.find('/', Start);
        if (End == std::string::npos) End = Path.size();
        const std::string Part = Path.substr(Start, End - Start);
        if (Part == "..") {
            if (!Parts.empty()) Parts.pop_back();
        } else if (!Part.empty() && Part != ".") {
            Parts.push_back(Part);
        }
        Start = End + 1;
    }
    std::string Result;
    for (const std::string& Part : Parts) Result += "\\" + Part;
    if (Result.empty() || TrailingSlash) Result += "\\";
    return Result;
}

TDriveType GetDriveType(const std::string& /*Root*/) { return TDriveType::Fixed; }

int32_t LastOsError() { return errno; }

std::string OsErrorText(int32_t Code) { return std::strerror(Code); }

bool OsErrorIsDiskFull(int32_t Code) { return Code == ENOSPC || Code == EDQUOT; }

bool OsErrorIsNameTaken(int32_t Code) { return Code == EEXIST; }

std::string TempFolder() {
    const char* Dir = std::getenv("TMPDIR");
    std::string Folder = (Dir != nullptr && *Dir != '\0') ? Dir : "/tmp";
    while (Folder.size() > 1 && Folder.back() == '/') Folder.pop_back();
    return FromNativePath(Folder);
}

}  // namespace plat
