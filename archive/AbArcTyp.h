// The format-independent archive: items, the item list with its name index, and the archive
// with its settings, events, status, lock, log and the extraction loop.
//
// A format (zip: zip/Abziptyp.h) derives from TAbArchiveItem and TAbArchive and fills in the
// abstract operations; everything that does not depend on the format lives here. The generic
// operations wrap the format's ones in the validity check, the busy lock and the events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbRemover.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Platform.h"

// ---- Enumerations ---------------------------------------------------------------------------

// What the next save does with an item. 0 is never assigned.
enum TAbItemAction : uint8_t {
    iaNone = 1,
    iaAdd = 2,
    iaDelete = 3,
    iaFreshen = 4,
    iaMove = 5,
    iaReplace = 6,
};

enum TAbProcessType : uint8_t {
    ptAddItem = 0,
    ptDeleteItem = 1,
    ptExtractItem = 2,
    ptFreshenItem = 3,
    ptMoveItem = 4,
    ptReplaceItem = 5,
};

enum TAbArchiveState : uint8_t {
    stInvalid = 0,
    stIdle = 1,
    stBusy = 2,
};

enum TAbExtractOption : uint8_t {
    eoCreateDirs = 0,
    eoRestorePath = 1,
};

// How an extraction treats whatever stands at an item's name already.
// - roWriteInPlace: an existing file of the item's size, held by that name alone, is written
//   over in place once the item has decoded and checked (nothing is freed or allocated).
// - roLinkAside: in an extraction of many items, a replaced file first gets a second name, so
//   that its blocks are freed beside the next items rather than in the rename.
// - roClearFirst: whatever stands at the name (a file, a write-protected file, a file with
//   other names, a link of any kind) is removed before the item is written, and the item's
//   file is made new; a link is removed itself, never followed. A folder in the way, or a name
//   that cannot be removed (held open, refused), fails the item with the file-create error.
//   Nothing is then replaced, so the two choices above do not arise. For a program that writes
//   into a folder other users may write to: nothing it leaves there is a file someone else made.
// Both fast ways of replacing are on by default: they suit a user extracting into folders of
// their own.
enum TAbReplaceOption : uint8_t {
    roWriteInPlace = 0,
    roLinkAside = 1,
    roClearFirst = 2,
};

enum TAbStoreOption : uint8_t {
    soStripDrive = 0,
    soStripPath = 1,
    soRemoveDots = 2,
    soRecurse = 3,
    soFreshen = 4,
    soReplace = 5,
};

// A set of up to eight values of a small enumeration, held as one byte (bit n = value n).
template <typename E>
class TAbSet {
public:
    constexpr TAbSet() = default;
    constexpr TAbSet(std::initializer_list<E> Values) {
        for (E V : Values) FBits |= Bit(V);
    }
    static constexpr TAbSet FromBits(uint8_t Bits) {
        TAbSet S;
        S.FBits = Bits;
        return S;
    }

    constexpr bool Contains(E V) const { return (FBits & Bit(V)) != 0; }
    constexpr TAbSet& Include(E V) {
        FBits |= Bit(V);
        return *this;
    }
    constexpr TAbSet& Exclude(E V) {
        FBits &= static_cast<uint8_t>(~Bit(V));
        return *this;
    }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr uint8_t Bits() const { return FBits; }

    friend constexpr bool operator==(TAbSet A, TAbSet B) { return A.FBits == B.FBits; }
    friend constexpr bool operator!=(TAbSet A, TAbSet B) { return A.FBits != B.FBits; }
    friend constexpr TAbSet operator+(TAbSet A, TAbSet B) { return FromBits(A.FBits | B.FBits); }
    friend constexpr TAbSet operator-(TAbSet A, TAbSet B) { return FromBits(static_cast<uint8_t>(A.FBits & ~B.FBits)); }

private:
    static constexpr uint8_t Bit(E V) { return static_cast<uint8_t>(1u << static_cast<unsigned>(V)); }
    uint8_t FBits = 0;
};

using TAbExtractOptions = TAbSet<TAbExtractOption>;
using TAbReplaceOptions = TAbSet<TAbReplaceOption>;
using TAbStoreOptions = TAbSet<TAbStoreOption>;

class TAbArchive;
class TAbArchiveItem;

// ---- Event types (Sender first; "var" parameters are references) ----------------------------

using TAbArchiveItemFailureEvent = std::function<void(
    TAbArchive& Sender, TAbArchiveItem& Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass, int32_t ErrorCode)>;
using TAbArchiveProgressEvent = std::function<void(TAbArchive& Sender, uint8_t Progress, bool& Abort)>;
using TAbArchiveItemProgressEvent =
    std::function<void(TAbArchive& Sender, TAbArchiveItem& Item, uint8_t Progress, bool& Abort)>;
using TAbArchiveItemConfirmEvent =
    std::function<void(TAbArchive& Sender, TAbArchiveItem& Item, TAbProcessType ProcessType, bool& Confirm)>;
// No Sender: the hook may rename the target or refuse it.
using TAbConfirmOverwriteEvent = std::function<void(std::string& Name, bool& Confirm)>;
using TAbArchiveConfirmEvent = std::function<void(TAbArchive& Sender, bool& Confirm)>;
using TAbArchiveEvent = std::function<void(TAbArchive& Sender)>;
// The progress hook that the unzip driver calls for the item being extracted.
using TAbProgressEvent = std::function<void(uint8_t Progress, bool& Abort)>;
// What an extraction did with an item beyond writing its bytes to a file: a stored symbolic
// link made as a link (Text: its target), or one written as a file holding its target
// instead (Text: why); a folder entry's folder made (Text: its path) or not (Text: why), when
// the caller asked for folder entries.
enum class TAbExtractNote { LinkMade, LinkRefused, FolderMade, FolderFailed };
using TAbExtractNoteEvent =
    std::function<void(TAbArchive& Sender, TAbArchiveItem& Item, TAbExtractNote Note, const std::string& Text)>;
// ImageNumber -1 asks for the last image of a spanned set.
using TAbRequestImageEvent =
    std::function<void(TAbArchive& Sender, int32_t ImageNumber, std::string& ImageName, bool& Abort)>;

// ---- Items ----------------------------------------------------------------------------------

class TAbArchiveItem {
public:
    TAbArchiveItem();
    virtual ~TAbArchiveItem();
    TAbArchiveItem(const TAbArchiveItem&) = delete;
    TAbArchiveItem& operator=(const TAbArchiveItem&) = delete;

    // The properties a format may keep elsewhere; the base versions use the fields below.
    // Sizes are 64-bit: an item of a Zip64 archive may hold 4 GB or more.
    virtual uint64_t GetCompressedSize() const;
    virtual uint32_t GetCRC32() const;
    virtual uint32_t GetExternalFileAttributes() const;
    virtual std::string GetFileName() const;
    virtual bool GetIsEncrypted() const;
    virtual uint16_t GetLastModFileDate() const;
    virtual uint16_t GetLastModFileTime() const;
    virtual uint64_t GetUncompressedSize() const;
    virtual void SetCompressedSize(uint64_t Value);
    virtual void SetCRC32(uint32_t Value);
    virtual void SetExternalFileAttributes(uint32_t Value);
    virtual void SetFileName(const std::string& Value);
    virtual void SetIsEncrypted(bool Value);
    virtual void SetLastModFileDate(uint16_t Value);
    virtual void SetLastModFileTime(uint16_t Value);
    virtual void SetUncompressedSize(uint64_t Value);

    TAbItemAction Action() const { return FAction; }
    void SetAction(TAbItemAction Value) { FAction = Value; }
    const std::string& DiskFileName() const;
    void SetDiskFileName(const std::string& Value) {
        Fields().DiskFileName = Value;
        FDiskFileNameFromName = false;
    }
    bool Tagged() const { return FTagged; }
    void SetTagged(bool Value) { FTagged = Value; }

protected:
    // A loaded item's disk name is its name with backslashes, and nothing reads it during a load
    // or an extraction. Holding that third copy of every name for the whole life of the archive
    // cost as much as the name itself, so a format marks the disk name as following from the
    // name and it is made on the first request. Anything that changes the name must call this
    // first, so the disk name stays the one of the name the item was loaded with.
    void FixDiskFileName() const {
        if (FDiskFileNameFromName) MakeDiskFileNameFromName();
    }
    void MakeDiskFileNameFromName() const;

    // Marks the disk name as following from the name again (a format's load does this).
    void ResetDiskFileName() {
        if (FFields) FFields->DiskFileName.clear();
        FDiskFileNameFromName = true;
    }

private:
    // What the base keeps for a format that stores its properties here. A loaded zip item reads
    // them all from its own record and never asks for this block, and an archive holds tens of
    // thousands of items: as a block made on the first write, it costs such an item 8 bytes
    // instead of about 90.
    struct TAbItemFields {
        std::string DiskFileName;
        std::string FileName;
        uint64_t CompressedSize = 0;
        uint32_t CRC32 = 0;
        uint32_t ExternalFileAttributes = 0;
        uint64_t UncompressedSize = 0;
        uint16_t LastModFileTime = 0;
        uint16_t LastModFileDate = 0;
        bool IsEncrypted = false;
    };
    TAbItemFields& Fields() const {
        if (!FFields) FFields = std::make_unique<TAbItemFields>();
        return *FFields;
    }

    mutable std::unique_ptr<TAbItemFields> FFields;

protected:
    // Last, so that a format's small fields may take the bytes after them (an archive holds
    // tens of thousands of items).
    TAbItemAction FAction = iaNone;
    bool FTagged = false;
    mutable bool FDiskFileNameFromName = false;
};

// ---- Item list ------------------------------------------------------------------------------

// The items in directory order plus a hashed name index. The list does not own the items: the
// archive frees them (Remove is the one exception, it frees the item it takes out). The index
// chains the items of a bucket by their places in the list, newest first, so that an item
// carries no link of its own.
class TAbArchiveList {
public:
    static constexpr uint32_t HashSize = 1021;

    TAbArchiveList();
    TAbArchiveList(const TAbArchiveList&) = delete;
    TAbArchiveList& operator=(const TAbArchiveList&) = delete;

    // Indexes the item under its current name, newest first, and appends it; returns its index.
    int32_t Append(TAbArchiveItem* Item);
    // Index of the most recently appended item of that name, or -1.
    int32_t IndexOfName(const std::string& Name) const;
    // An item of that name exists whose action is not iaDelete.
    bool HasLiveName(const std::string& Name) const;
    // Takes item Index out of the index and the list and frees it.
    void Remove(int32_t Index);
    // Empties list and index without freeing the items.
    void Reset();
    // Room for Capacity items, so that a load that knows its item count does not leave the list
    // holding up to twice the memory its items need.
    void Reserve(int32_t Capacity);

    // An index outside the list raises EListError "List index out of bounds (%d)".
    TAbArchiveItem* ItemAt(int32_t Index) const;
    int32_t Count() const { return static_cast<int32_t>(FList.size()); }

    // The bucket of a name: locale-aware upper case, then the classic shift-and-fold hash.
    static uint32_t BucketOf(const std::string& Name);
    // Equality of stored names: ASCII letters fold, every other byte compares as it is.
    static bool SameName(const std::string& A, const std::string& B);

private:
    static constexpr int32_t NoItem = -1;
    // Unlinks item Index from the chain that starts at Head; false when it is not there.
    bool Unlink(int32_t& Head, int32_t Index);

    std::vector<TAbArchiveItem*> FList;
    // For each item, the place of the next item of its bucket, or NoItem.
    std::vector<int32_t> FNext;
    std::array<int32_t, HashSize> FHashTable{};
};

// ---- Archive --------------------------------------------------------------------------------

class TAbArchive {
public:
    // Opens a file stream on FileName with Mode and owns it; a failure raises the platform's
    // file open or create error and no archive exists.
    TAbArchive(const std::string& FileName, uint16_t Mode);
    // An archive over a stream the caller made. ArchiveName serves spanned-image names, the log
    // and disk requests; with OwnsStream the archive frees Stream.
    TAbArchive(TStream* Stream, bool OwnsStream, const std::string& ArchiveName);
    // Frees the items, the list, the stream when owned and the log. Never saves.
    virtual ~TAbArchive();
    TAbArchive(const TAbArchive&) = delete;
    TAbArchive& operator=(const TAbArchive&) = delete;

    // ---- What a format supplies.
    virtual TAbArchiveItem* NewItem(const std::string& FileName) = 0;
    virtual void ExtractItemToFile(int32_t Index, const std::string& UseName) = 0;
    virtual void ExtractItemToStream(int32_t Index, TStream* OutStream) = 0;
    virtual void ReadDirectory() = 0;
    virtual void WriteArchive() = 0;
    virtual void VerifyItem(int32_t Index) = 0;

    // ---- Notifications, each with its default when no hook is set.
    virtual void ReportItemFailure(TAbArchiveItem& Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass,
                                   int32_t ErrorCode);
    virtual void ReportArchiveProgress(uint8_t Progress, bool& Abort);
    virtual void ReportItemProgress(TAbArchiveItem& Item, uint8_t Progress, bool& Abort);
    virtual void ConfirmItem(TAbArchiveItem& Item, TAbProcessType ProcessType, bool& Confirm);
    virtual void ConfirmSave(bool& Confirm);
    virtual void ReportLoaded();
    virtual void ReportCurrentItemProgress(uint8_t Progress, bool& Abort);
    virtual void ReportSaved();
    virtual int32_t GetSpanningThreshold() const;
    virtual void SetSpanningThreshold(int32_t Value);
    // An extraction of many items names them, in the order it will extract them, before the
    // first one, so that a format may decode items ahead on other threads; EndBatch follows
    // however the extraction ends. The items then extracted give the same files, events and
    // outcomes as without. Nothing by default.
    virtual void BeginBatch(const std::vector<int32_t>& /*Indices*/) {}
    virtual void EndBatch() {}
    // The index of the item such an extraction is at, or -1 outside one.
    int32_t BatchIndex() const { return FBatchIndex; }
    // Whether the batch under way extracts its items to files (rather than testing them).
    bool BatchExtracts() const { return FBatchExtracts; }
    // The system's mask of new files' permissions (plat::NewFileMask), read once for such an
    // extraction, and anew outside one.
    uint32_t NewFileMask() const { return FBatchIndex >= 0 ? FBatchMask : plat::NewFileMask(); }

    // ---- Generic operations.
    // EnterBusy, ReadDirectory, ReportLoaded, LeaveBusy.
    virtual void OpenDirectory();
    // Writes back when the archive is valid and either dirty or empty.
    virtual void Commit();

    void ExtractMatching(const std::string& Mask);
    void ExtractMatchingExcept(const std::string& Mask, const std::string& ExclusionMask);
    // NewName empty: the item's own name.
    void ExtractItem(int32_t Index, const std::string& NewName);
    // Tests one item (RequireOpen, busy around VerifyItem); failures leave to the caller.
    void TestItemAt(int32_t Index);
    // Calls Each for the items of Indices (ascending) in turn, as one batch: the format is
    // told of them first (BeginBatch) and may decode them ahead, and BatchIndex names the item
    // while Each runs for it. For a caller that processes the items itself, such as a test of
    // many items; Each must leave the same events and outcomes as without a batch.
    void ForEachInBatch(const std::vector<int32_t>& Indices, const std::function<void(int32_t)>& Each);

    // ---- Editing, the writing side (AbArcEdit.cpp): each marks items and the dirty flag for the
    // next Commit, which hands them to the format's WriteArchive; none compresses or writes.
    // AddItem takes ownership of Item (frees it when it is refused as a duplicate).
    virtual void AddItem(TAbArchiveItem* Item);
    virtual void RenameItem(TAbArchiveItem& Item, const std::string& NewName);
    void FreshenItem(TAbArchiveItem& Item);
    void FreshenItemAt(int32_t Index);
    void ReplaceItem(TAbArchiveItem& Item);
    void ReplaceItemAt(int32_t Index);
    int32_t FindItem(TAbArchiveItem& Item) const;  // by name, through the index
    // The name under which a disk file would be stored, after DOSMode and the store options.
    virtual std::string StoredNameFor(const std::string& Value);

    // ---- Items.
    int32_t Count() const { return FItemList->Count(); }
    TAbArchiveItem* ItemAt(int32_t Index) const { return FItemList->ItemAt(Index); }
    TAbArchiveList& ItemList() { return *FItemList; }
    TAbArchiveItem* CurrentItem() const { return FCurrentItem; }

    // ---- Settings.
    const std::string& ArchiveName() const { return FArchiveName; }
    uint16_t Mode() const { return FMode; }
    bool AutoSave() const { return FAutoSave; }
    void SetAutoSave(bool Value) { FAutoSave = Value; }
    const std::string& BaseDirectory() const { return FBaseDirectory; }
    // Drops a trailing backslash (not of "C:\" or "\"); refuses a folder that does not exist
    // with EAbNoSuchDirectory and keeps the old value.
    void SetBaseDirectory(const std::string& Value);
    bool DOSMode() const { return FDOSMode; }
    void SetDOSMode(bool Value) { FDOSMode = Value; }
    TAbExtractOptions ExtractOptions() const { return FExtractOptions; }
    void SetExtractOptions(TAbExtractOptions Value) { FExtractOptions = Value; }
    TAbReplaceOptions ReplaceOptions() const { return FReplaceOptions; }
    void SetReplaceOptions(TAbReplaceOptions Value) { FReplaceOptions = Value; }
    TAbStoreOptions StoreOptions() const { return FStoreOptions; }
    void SetStoreOptions(TAbStoreOptions Value) { FStoreOptions = Value; }
    const std::string& TempDirectory() const { return FTempDirectory; }
    void SetTempDirectory(const std::string& Value) { FTempDirectory = Value; }
    const std::string& LogFile() const { return FLogFile; }
    void SetLogFile(const std::string& Value) { FLogFile = Value; }
    bool Logging() const { return FLogging; }
    // Opens (emptying) LogFile and writes the start line; failures raise EAbBadStream.
    void SetLogging(bool Value);

    // ---- State.
    TAbArchiveState Status() const { return FStatus; }
    void SetStatus(TAbArchiveState Value) { FStatus = Value; }
    bool IsDirty() const { return FIsDirty; }
    void SetIsDirty(bool Value) { FIsDirty = Value; }
    bool Spanned() const { return FSpanned; }
    void SetSpanned(bool Value) { FSpanned = Value; }
    // The archive's stream variable. Others keep a reference to it so that they follow a
    // stream that the archive replaces (another disk of a spanned set).
    TStream*& Stream() { return FStream; }
    bool OwnsStream() const { return FOwnsStream; }
    TAbPadLock& PadLock() { return *FPadLock; }

    // ---- Events.
    TAbArchiveItemFailureEvent OnProcessItemFailure;
    TAbArchiveProgressEvent OnArchiveProgress;
    TAbArchiveItemProgressEvent OnArchiveItemProgress;
    TAbArchiveItemConfirmEvent OnConfirmProcessItem;
    TAbConfirmOverwriteEvent OnConfirmOverwrite;
    TAbArchiveConfirmEvent OnConfirmSave;
    TAbArchiveEvent OnLoad;
    TAbProgressEvent OnProgress;  // set to ReportCurrentItemProgress at construction
    TAbRequestImageEvent OnRequestImage;
    TAbArchiveEvent OnSave;
    TAbExtractNoteEvent OnExtractNote;

    // ---- Helpers for formats and tests.
    // Raises EAbNoArchive while the archive is stInvalid.
    void RequireOpen() const;
    // Busy: the padlock is locked and the status is stBusy. Pair them through TAbBusyScope.
    void EnterBusy();
    void LeaveBusy();
    // Runs Commit first when the item has a pending action.
    void CommitIfPending(TAbArchiveItem& Item);
    // The log line for Name and log kind Kind (0..5 a process type, 6 the start of a log).
    void MakeLogEntry(const std::string& Name, int32_t Kind);
    // Whether an item is picked by a mask (slashes folded, a drive in the mask ignored).
    bool MatchesItem(TAbArchiveItem& Item, const std::string& Mask) const;
    // Where extraction hands the files it replaced: during ExtractMatchingExcept they are
    // removed beside the decoding, and all of them are gone before it returns.
    TAbFileRemover& Remover() { return FRemover; }
    // What the format keeps from one item of a batch to the next (the folders it made the last
    // file in, held open), so that the next item in the same folder need not open them again.
    // Set by the format while BatchIndex names an item; freed when the batch ends.
    class TBatchCache {
    public:
        virtual ~TBatchCache() = default;
    };
    std::unique_ptr<TBatchCache>& BatchCache() { return FBatchCache; }

protected:
    // Frees the owned stream, if any, and leaves the variable empty.
    void FreeStream();

    std::string FArchiveName;
    bool FAutoSave = false;
    std::string FBaseDirectory;
    TAbArchiveItem* FCurrentItem = nullptr;
    bool FDOSMode = false;
    TAbExtractOptions FExtractOptions;
    TAbReplaceOptions FReplaceOptions{roWriteInPlace, roLinkAside};
    bool FIsDirty = false;
    int32_t FSpanningThreshold = 0;
    std::unique_ptr<TAbArchiveList> FItemList;
    std::string FLogFile;
    bool FLogging = false;
    std::unique_ptr<TFileStream> FLogStream;
    uint16_t FMode = 0;
    bool FOwnsStream = false;
    std::unique_ptr<TAbPadLock> FPadLock;
    bool FSpanned = false;
    TAbArchiveState FStatus = stInvalid;
    TAbStoreOptions FStoreOptions;
    TStream* FStream = nullptr;  // owned when FOwnsStream
    std::string FTempDirectory;

private:
    void Init();
    // BeginBatch when made, EndBatch however the batch ends.
    class TBatchScope;

    TAbFileRemover FRemover;
    std::unique_ptr<TBatchCache> FBatchCache;
    int32_t FBatchIndex = -1;
    bool FBatchExtracts = false;
    uint32_t FBatchMask = 0;
};

// Texts of the log kinds come from the archive message table, ids 310 ("added") to 316.
inline constexpr int32_t AbLogKindBase = 310;

// Holds an archive busy for the life of the scope: EnterBusy when made, LeaveBusy when the scope
// is left, by return or by exception alike.
class TAbBusyScope {
public:
    explicit TAbBusyScope(TAbArchive& Archive) : FArchive(Archive) { FArchive.EnterBusy(); }
    ~TAbBusyScope() { FArchive.LeaveBusy(); }
    TAbBusyScope(const TAbBusyScope&) = delete;
    TAbBusyScope& operator=(const TAbBusyScope&) = delete;

private:
    TAbArchive& FArchive;
};
