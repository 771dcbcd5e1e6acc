// One run of qunzip on one archive: it opens the archive through the zip component and lists,
// tests or extracts its items, learning every item's outcome from the component's events.
//
// How an item's outcome is followed: the component confirms an item before working on it
// (OnConfirmProcessItem: qunzip applies its masks there and remembers the item), reports a
// failure through OnProcessItemFailure (class and code: qunzip words the text), asks
// OnConfirmOverwrite before it replaces a file, and reports the archive's progress after every
// item, done or skipped (OnArchiveProgress: there qunzip closes the item's line).
//
// One file for each concern: qunzip_open.cpp opens and loads the archive (standard input,
// salvage), qunzip_list.cpp, qunzip_test.cpp and qunzip_extract.cpp (x and p) run the
// commands, qunzip_prompts.cpp asks the user, and qunzip_session.cpp runs the session and
// follows the items through the component's events.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "component/AbZipKit.h"
#include "tools/qunzip_console.h"
#include "tools/qunzip_options.h"

// The archive cannot be opened or read, or the target folder cannot be used: exit status 2.
class TQunzipFatal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace QunzipExit {
inline constexpr int Ok = 0;
inline constexpr int ItemFailed = 1;
inline constexpr int Fatal = 2;
inline constexpr int Usage = 3;
}  // namespace QunzipExit

// A file of qunzip's own that goes when this does (the archive read from standard input).
struct TQunzipScratchFile {
    std::string Path;  // engine form; empty for none
    TQunzipScratchFile() = default;
    TQunzipScratchFile(const TQunzipScratchFile&) = delete;
    TQunzipScratchFile& operator=(const TQunzipScratchFile&) = delete;
    ~TQunzipScratchFile();
};

class TQunzipSession {
public:
    TQunzipSession(const TQunzipOptions& Options, TQunzipConsole& Console);

    // Runs the command and names each mask that matched no item; returns the exit status.
    // Raises TQunzipFatal.
    int Run();

private:
    // What happened to the item being processed.
    struct TItemState {
        TAbArchiveItem* Item = nullptr;
        bool Failed = false;
        bool Kept = false;         // an existing file left alone by choice (-n, "no", "none")
        bool NotReplaced = false;  // an existing file left alone for want of a terminal to ask
        int PasswordAsks = 0;
        bool LinkMade = false;     // a stored link made as a link; LinkText its target
        bool LinkRefused = false;  // a stored link written as a file; LinkText why
        std::string LinkText;
    };

    // ---- Opening (qunzip_open.cpp).
    void Open();
    // An archive that is no file to seek in (standard input, a pipe) is copied to a scratch
    // file first, which the engine then reads; Source is a path, or empty for standard input.
    // false when Source gave no bytes at all.
    bool Spool(const std::string& Source);
    // A new scratch file of the temporary folder, which File deletes in the end.
    std::unique_ptr<TFileStream> CreateScratchFile(TQunzipScratchFile& File);
    // Loads the archive at Path (engine form; Size its bytes, -1 unknown) into the kit.
    // Raises TQunzipFatal with the reason it cannot be read.
    void Load(const std::string& Path, int32_t Size);
    // --salvage after the load failed with Failure: rebuilds the archive from its local
    // headers, names the items that cannot be recovered, and loads what was found.
    void Salvage(const std::string& Failure);

    // ---- The commands (qunzip_list.cpp, qunzip_test.cpp, qunzip_extract.cpp).
    int List();
    int Test();
    int Extract();
    int Print();
    // The full folder to extract to, created when missing.
    std::string PrepareTargetFolder();
    // Whether the extraction makes anything: a file it selects, or a folder entry it makes.
    bool WritesAnything();
    // Whether the folder entries are made (the whole archive, its folders kept).
    bool MakesFolderEntries() const;

    // ---- Items and their outcomes (qunzip_session.cpp).
    // The items of the archive; none for an empty archive, which the component never loaded.
    int32_t ItemCount();
    // " as NAME" when the file system could not hold the stored name and the item landed under
    // another (Windows: a device name, a refused character, a trailing dot or space); nothing
    // otherwise. The new name is shown as stored names are, with slashes.
    std::string MappedAs(const std::string& Name);
    bool IsExcluded(TAbArchiveItem& Item);
    // QUNZIP_THREADS, when set, for the archive's threads decoding ahead.
    void UseThreadsAsked();
    bool IsSelected(TAbArchiveItem& Item);
    void BeginItem(TAbArchiveItem& Item);
    // The uncompressed bytes of the items the command works on (FilesOnly: no folder entries).
    uint64_t SelectedBytes(bool FilesOnly);
    // Writes the item's line and counts it; Verb names what was done to a sound item.
    void EndItem(const char* Verb);
    // Reports each selected item whose stored name is empty, which no file can be made for nor
    // a line name, as failed; the extraction loop and the test never see them. Gives whether
    // there was one.
    bool FailNamelessItems();
    // The name an extracted item really got below the target folder when that is not its
    // stored name (a ".." step or a drive dropped), in the user's form; empty otherwise.
    std::string LandedAs(TAbArchiveItem& Item);
    void OnFailure(TAbArchiveItem& Item, TAbErrorClass ErrorClass, int32_t ErrorCode, bool Writing);
    int ExitStatus() const;

    // ---- Questions (qunzip_prompts.cpp).
    void OnOverwrite(std::string& Name, bool& Confirm);
    void OnNeedPassword(std::string& NewPassword);

    const TQunzipOptions& FOptions;
    TQunzipConsole& FConsole;
    // Before the kit: it is deleted only after the kit has closed the archive in it.
    TQunzipScratchFile FSpool;
    TQunzipScratchFile FSalvaged;
    TAbZipKit FKit;
    std::string FArchivePath;    // engine form
    bool FEmptyArchive = false;  // a lone end record without items: nothing was loaded
    TItemState FCurrent;
    bool FReplaceAll = false;
    bool FReplaceNone = false;
    bool FStopAsking = false;  // the user ended the input at a question
    int FProcessed = 0;
    int FFailed = 0;
    int FNotReplaced = 0;
    int FLost = 0;                // items salvage found but could not recover
    bool FPasswordTried = false;  // a password was given or typed: asking again means it failed
    int32_t FDiskFullError = 0;   // the system's error once a write found the disk full
    std::string FDiskFullItem;
};
