// The zip item and the zip archive: the zip form of the archive model's item and archive.
//
// An item keeps its central directory record (AbZipRecords.h) and gives the model's properties
// from it. The archive loads the central directory into items (AbZipLoad.cpp: the end record's
// backward window search, Zip64 end records, stubs; AbZipOverlaps.h: where each item's bytes
// lie, so that no two share them), follows spanned sets across disks or image files (x.zip,
// x.z01, x.z02, ... from the first disk; or x.z01, x.z02, ..., x.zip from the last, as split
// sets are mostly written) and asks for disks (AbZipSpan.cpp), and keeps the settings and hooks
// the component copies in. Extraction itself is plugged in through three hooks (the unzip driver
// and the per-item extraction live in unzip/). What the archive keeps for writing is together in
// AbZipWrite.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/AbArcTyp.h"
#include "common/AbZipAes.h"
#include "common/AbZipCry.h"
#include "common/Classes.h"
#include "zip/AbZipExtra.h"
#include "zip/AbZipRecords.h"

// ---- Zip item ---------------------------------------------------------------------------------

class TAbZipItem : public TAbArchiveItem {
public:
    TAbZipItem();
    ~TAbZipItem() override;

    // Reads one central directory file header at the stream's position into the item; the
    // archive that loads it passes its arena.
    void ReadFrom(TStream& Stream, TAbZipFieldArena* Arena = nullptr);

    uint64_t GetCompressedSize() const override;
    uint32_t GetCRC32() const override;
    uint32_t GetExternalFileAttributes() const override;
    // The stored name converted to the ANSI code page (see Abziptyp.cpp for the rule).
    std::string GetFileName() const override;
    bool GetIsEncrypted() const override;
    uint16_t GetLastModFileDate() const override;
    uint16_t GetLastModFileTime() const override;
    uint64_t GetUncompressedSize() const override;
    void SetCompressedSize(uint64_t Value) override;
    void SetCRC32(uint32_t Value) override;
    void SetExternalFileAttributes(uint32_t Value) override;
    void SetFileName(const std::string& Value) override;
    void SetLastModFileDate(uint16_t Value) override;
    void SetLastModFileTime(uint16_t Value) override;
    void SetUncompressedSize(uint64_t Value) override;

    // Zip-only accessors, all on the central record.
    uint8_t CompressionMethod() const { return FItemInfo.CompressionMethod(); }
    void SetCompressionMethod(uint16_t Value) { FItemInfo.SetCompressionMethod(Value); }
    uint16_t GeneralPurposeBitFlag() const { return FItemInfo.GeneralPurposeBitFlag(); }
    // Flag bit 11 decides how the name converts, so the disk name is fixed first.
    void SetGeneralPurposeBitFlag(uint16_t Value) {
        FixDiskFileName();
        FItemInfo.SetGeneralPurposeBitFlag(Value);
    }
    uint16_t VersionNeededToExtract() const { return FItemInfo.VersionNeededToExtract(); }
    void SetVersionNeededToExtract(uint16_t Value) { FItemInfo.SetVersionNeededToExtract(Value); }
    uint16_t VersionMadeBy() const { return FItemInfo.VersionMadeBy(); }
    void SetVersionMadeBy(uint16_t Value) {
        FixDiskFileName();
        FItemInfo.SetVersionMadeBy(Value);
    }
    uint16_t DiskNumberStart() const { return FItemInfo.DiskNumberStart(); }
    void SetDiskNumberStart(uint16_t Value) { FItemInfo.SetDiskNumberStart(Value); }
    uint16_t InternalFileAttributes() const { return FItemInfo.InternalFileAttributes(); }
    void SetInternalFileAttributes(uint16_t Value) { FItemInfo.SetInternalFileAttributes(Value); }
    // The 32-bit field; RelativeOffset64 is where the local header is.
    uint32_t RelativeOffset() const { return FItemInfo.RelativeOffset(); }
    void SetRelativeOffset(uint32_t Value) { FItemInfo.SetRelativeOffset(Value); }
    uint64_t RelativeOffset64() const { return FItemInfo.RelativeOffset64(); }
    void SetRelativeOffset64(uint64_t Value) { FItemInfo.SetRelativeOffset64(Value); }
    uint8_t ImplodeDictionarySize() const { return FItemInfo.ImplodeDictionarySize(); }
    uint8_t ImplodeTreeCount() const { return FItemInfo.ImplodeTreeCount(); }
    // The extra field as text up to its first zero byte (empty when absent).
    std::string ExtraField() const { return AbZipBytesText(FItemInfo.ExtraField()); }
    void SetExtraField(const std::string& Value);
    std::string FileComment() const { return AbZipBytesText(FItemInfo.FileComment()); }
    // The AES block of the extra field (see AbZipExtraAes), whatever the method says.
    std::optional<TAbZipAesInfo> AesInfo() const { return AbZipExtraAes(FItemInfo.ExtraFieldView()); }
    // The modification time in UTC the extra field holds (see AbZipExtraModTime).
    std::optional<TAbZipUtcTime> ExtraModTime() const { return AbZipExtraModTime(FItemInfo.ExtraFieldView()); }
    // The stored name bytes as read (empty when absent), not converted.
    std::string RawFileName() const;
    // Whether the stored name is taken for UTF-8 rather than OEM text: flag bit 11 says so, or
    // the name is well-formed UTF-8 and holds a character beyond ASCII (the OEM text of real
    // names practically never makes such a sequence; Unix tools, minizip and others store
    // UTF-8 without the flag).
    bool NameIsUtf8() const;
    // Reads the stored name in CodePage (a name plat::CodePageName gave) instead, unless flag
    // bit 11 marks it UTF-8; the archive does this as it loads the item when told the code page
    // of the archive's names.
    void TakeNameFromCodePage(const std::string& CodePage);
    // A folder entry of no data: its stored name ends in a slash (or a backslash, as some DOS
    // and Windows writers store it) and it makes no bytes. Nothing of it is decoded or
    // decrypted, whatever its compressed size and flags claim.
    bool IsEmptyFolderEntry() const {
        const std::string_view Name = FItemInfo.FileNameView();
        return !Name.empty() && (Name.back() == '/' || Name.back() == '\\') && GetUncompressedSize() == 0;
    }

    TAbZipDirectoryFileHeader& ItemInfo() { return FItemInfo; }
    const TAbZipDirectoryFileHeader& ItemInfo() const { return FItemInfo; }

    // How many bytes the name and extra field of the item's local header may take before its
    // data would reach into the bytes of another item or of the central directory, as loading
    // found it (AbMarkOverlaps); negative when the central records alone show that it does.
    // INT32_MAX for no bound.
    int32_t LocalHeaderRoom() const { return FLocalHeaderRoom; }
    void SetLocalHeaderRoom(int32_t Value) { FLocalHeaderRoom = Value; }

    // The decryptor of the latest extraction of an encrypted item; the item owns it.
    TAbDecryptor* Decoder() const { return FDecoder.get(); }
    void SetDecoder(std::unique_ptr<TAbDecryptor> Value) { FDecoder = std::move(Value); }

private:
    // In the bytes the base leaves after its last field: the name was converted from a code
    // page given (TakeNameFromCodePage) and is kept in the base's name field.
    bool FNameFromCodePage = false;
    int32_t FLocalHeaderRoom = INT32_MAX;
    // The central record lives inside the item: one allocation per item instead of two.
    TAbZipDirectoryFileHeader FItemInfo;
    std::unique_ptr<TAbDecryptor> FDecoder;
};

// A loaded archive holds an item per central record, tens of thousands of them. With 64-bit
// pointers an item takes 104 bytes, which the allocator serves from its blocks of 112 (with
// its own 8 bytes); one field more would take the next size, 16 bytes more for every item.
static_assert(sizeof(void*) != 8 || sizeof(TAbZipItem) <= 104, "a zip item outgrew its allocation size");

// ---- Zip archive ------------------------------------------------------------------------------

class TAbZipArchive;

// The extraction hooks, installed by the component (to a file, to a stream, test).
using TAbArchiveItemExtractEvent =
    std::function<void(TAbZipArchive& Sender, TAbZipItem& Item, const std::string& UseName)>;
using TAbArchiveItemExtractToStreamEvent =
    std::function<void(TAbZipArchive& Sender, TAbZipItem& Item, TStream* OutStream)>;
using TAbArchiveItemTestEvent = std::function<void(TAbZipArchive& Sender, TAbZipItem& Item)>;
// Disk requests of a spanned set on removable media.
using TAbRequestDiskEvent = std::function<void(TAbArchive& Sender, bool& Abort)>;
using TAbRequestNthDiskEvent = std::function<void(TAbArchive& Sender, uint8_t DiskNumber, bool& Abort)>;

// What a zip archive keeps while an extraction of many items runs (the decoders working
// ahead): made by the archive's BatchHelper, freed at the extraction's end.
class TAbZipBatch {
public:
    virtual ~TAbZipBatch() = default;
    // How many items so far came from the decoding threads.
    virtual int32_t Delivered() const { return 0; }
    // How many of those the extraction's own thread decoded before their turn, while it
    // waited for an earlier item.
    virtual int32_t DeliveredByExtraction() const { return 0; }
};
using TAbZipBatchEvent =
    std::function<std::unique_ptr<TAbZipBatch>(TAbZipArchive& Sender, const std::vector<int32_t>& Indices)>;

// Settings of the writing side (see the archive's writing part).
enum TAbZipSupportedMethod : uint8_t { smStored, smDeflated, smBestMethod };
enum TAbZipDeflationOption : uint8_t { doInvalid, doNormal, doMaximum, doFast, doSuperFast };

class TAbZipArchive : public TAbArchive {
public:
    // Opens FileName with Mode (the component uses 0x22, or 0xFFFF to create).
    TAbZipArchive(const std::string& FileName, uint16_t Mode);
    // Over a stream the caller made (see TAbArchive).
    TAbZipArchive(TStream* Stream, bool OwnsStream, const std::string& ArchiveName);
    ~TAbZipArchive() override;

    // An index outside the list raises EListError; an unassigned hook EAbZipNoExtraction.
    void ExtractItemToFile(int32_t Index, const std::string& UseName) override;
    void ExtractItemToStream(int32_t Index, TStream* OutStream) override;
    void ReadDirectory() override;
    void VerifyItem(int32_t Index) override;
    // Hand the items to BatchHelper, and free what it made. Indices stays as it is until
    // EndBatch, and the batch may read it until then.
    void BeginBatch(const std::vector<int32_t>& Indices) override;
    void EndBatch() override;
    // What BatchHelper made for the extraction under way, or null.
    TAbZipBatch* Batch() const { return FBatch.get(); }
    // How many items of the last extraction of many items were decoded by other threads.
    int32_t DecodedAhead() const { return FDecodedAhead; }
    int32_t DecodedAheadByExtraction() const { return FDecodedAheadByExtraction; }

    // Ask for a disk: the handler, or a task-modal OK/Cancel box. Abort := Cancel.
    virtual void RequestLastDisk(bool& Abort);
    virtual void RequestNthDisk(uint8_t DiskNumber, bool& Abort);

    // Position of the end record's signature, with the stream placed there; or -1.
    static int64_t FindEndOfCentralDirectory(TStream& Stream);
    // Replaces Stream (the archive's stream variable) by the stream of disk DiskNumber;
    // -1 is the last disk. Raises EAbUserAbort or EAbFileNotFound; after a failure Stream is
    // empty.
    void OpenSpanDisk(int32_t DiskNumber, TStream*& Stream, bool& Abort);
    // The same on the archive's own stream variable.
    void OpenSpanDisk(int32_t DiskNumber);
    // Reads the local header at the archive stream's position into Header. In a spanned set a
    // header that a disk's end cuts goes on at the start of the next disk, which becomes the
    // current one; the stream then stands right after the header.
    void ReadLocalHeader(TAbZipLocalFileHeader& Header);

    // Creates a decryptor for an encrypted item as the unzip driver needs it (password, stream
    // variable, need-password hook, retries; for traditional encryption the CRC-32 check and,
    // for an item with a data descriptor, the alternative time check; for AES, method 99, the
    // key strength and version of the extra field, whose absence raises EAbZipInvalidMethod),
    // attaches it to the item and returns it.
    TAbDecryptor& AttachDecoder(TAbZipItem& Item);
    // The same decryptor, not attached, reading through Stream (a variable that must outlive
    // it): for a decoding thread, which sets its own password and need-password hook.
    std::unique_ptr<TAbDecryptor> MakeDecoder(const TAbZipItem& Item, TStream*& Stream) const;

    TAbZipItem* ItemAt(int32_t Index) const { return static_cast<TAbZipItem*>(TAbArchive::ItemAt(Index)); }

    // ---- Settings and state.
    // The disk of a spanned set that the archive's stream reads, changed only once that disk is
    // open. After a failed change the stream is empty and the number names the disk before.
    uint16_t CurrentDisk() const { return FCurrentDisk; }
    void SetCurrentDisk(uint16_t Value) { FCurrentDisk = Value; }
    bool DriveIsRemovable() const { return FDriveIsRemovable; }
    // Whether the file opened is the last disk of a split set, the earlier disks being the
    // images x.z01, x.z02, ... (disk n in image n + 1), as most writers of split sets name
    // them; otherwise the file opened is disk 0 and image n is disk n.
    bool OpenedLastDisk() const { return FOpenedLastDisk; }
    // The code page of the stored names without the UTF-8 flag, as plat::CodePageName gives it;
    // empty (the default) for the OEM code page of the system, and the guess of UTF-8 for names
    // that are well-formed UTF-8 beyond ASCII. Read when the directory is loaded.
    const std::string& NameCodePage() const { return FNameCodePage; }
    void SetNameCodePage(const std::string& Value) { FNameCodePage = Value; }
    bool IsExecutable() const { return FIsExecutable; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value) { FPassword = Value; }
    uint8_t PasswordRetries() const { return FPasswordRetries; }
    void SetPasswordRetries(uint8_t Value) { FPasswordRetries = Value; }
    // How many threads decode items ahead during an extraction of many items: -1 (the
    // default) as many as the machine has processors, up to four, none on a machine of one,
    // for every item but the stored ones, the last of them only for the items whose decoding
    // costs much more than writing them (AES, bzip2, LZMA; the extraction's thread decodes
    // those too when it is ahead); a count, that many for every item; 0 none.
    int32_t DecodeThreads() const { return FDecodeThreads; }
    void SetDecodeThreads(int32_t Value) { FDecodeThreads = Value; }
    // How many threads make the new files of an extraction of many items ahead of its turn
    // (AbWriteAhead.h): 0 (the default) none; -1 as many as the process has processors, none on
    // one; a count, that many. Used only while DecodeThreads is -1, for an extraction of no
    // encrypted item; otherwise the extraction decodes ahead as DecodeThreads says.
    int32_t WriteThreads() const { return FWriteThreads; }
    void SetWriteThreads(int32_t Value) { FWriteThreads = Value; }
    int32_t StubSize() const { return FStubSize; }
    // Bytes found glued in front of the archive without its offsets changed (0 for none);
    // its items' offsets were mended by as many when the directory was read.
    int32_t OffsetShift() const { return FOffsetShift; }
    // The archive comment (text up to its first zero byte).
    std::string ZipfileComment() const { return AbZipBytesText(FInfo->ZipfileComment()); }
    TAbZipDirectoryFileFooter& Info() { return *FInfo; }

    // ---- Writing (AbZipWrite.cpp). This program carries no compressor: it writes an archive
    // without items and refuses one with items; the rest serves the model's editing operations.
    // Writes the end record and comment alone; an archive with items raises EAbZipNoInsertion.
    void WriteArchive() override;
    // An item for the disk file FileName, deflated, with nothing of its data known yet.
    TAbArchiveItem* NewItem(const std::string& FileName) override;
    std::string StoredNameFor(const std::string& Value) override;
    // A non-empty comment marks the archive dirty.
    void SetZipfileComment(const std::string& Value);
    // Marks the archive spanned and asks for a blank disk, as RequestLastDisk asks.
    virtual void RequestBlankDisk(bool& Abort);
    // Kept for the component to copy in; nothing reads them.
    TAbZipSupportedMethod CompressionMethodToUse() const { return FCompressionMethodToUse; }
    void SetCompressionMethodToUse(TAbZipSupportedMethod Value) { FCompressionMethodToUse = Value; }
    TAbZipDeflationOption DeflationOption() const { return FDeflationOption; }
    void SetDeflationOption(TAbZipDeflationOption Value) { FDeflationOption = Value; }
    TAbRequestDiskEvent OnRequestBlankDisk;

    // ---- Hooks.
    TAbArchiveItemExtractEvent ExtractHelper;
    TAbArchiveItemExtractToStreamEvent ExtractToStreamHelper;
    TAbArchiveItemTestEvent TestHelper;
    TAbZipBatchEvent BatchHelper;
    TAbNeedPasswordEvent OnNeedPassword;
    TAbRequestDiskEvent OnRequestLastDisk;
    TAbRequestNthDiskEvent OnRequestNthDisk;

private:
    void InitZip();
    // After the end record at TailPosition is read: when a Zip64 locator stands before it,
    // reads the Zip64 end record it points to (on its disk, which becomes the current one),
    // checks it against the archive and applies it to Info(); DirectoryEnd and EndDisk then
    // tell where the central records end. EAbZipInvalid for records that do not fit.
    void ReadZip64End(int64_t TailPosition, int64_t& DirectoryEnd, uint32_t& EndDisk);
    // The disk the end record at TailPosition (just read into Info()) says it stands on; the
    // stream's position stays.
    uint32_t EndRecordDisk(int64_t TailPosition);
    // Reads the end records of a spanned set whose last disk, LastDisk, the archive's stream
    // reads: from the end of the disk before it and the whole last disk joined, so that records
    // a disk's end cuts, or that stand where the search for the end record does not look, are
    // read whole; the Zip64 end record, when a locator points to one, is read across disks as
    // well. DirectoryEnd and EndDisk then tell where the central records end. False, with
    // nothing changed, when those bytes hold no end record that fits a set of LastDisk + 1
    // disks; EAbZipInvalid for Zip64 records that do not fit.
    bool ReadEndAcrossDisks(uint16_t LastDisk, int64_t& DirectoryEnd, uint32_t& EndDisk);
    // For the first disk of a set named as this system names its images (x.zip, x.z01, ...):
    // opens the images in turn up to the one that ends the set and reads its end records
    // (ReadEndAcrossDisks). True when they were read; false with the stream on an image whose
    // end record, at the position returned in TailPosition, says it stands on another disk;
    // EAbFileNotFound when the images end without one.
    bool FindEndOnImages(int64_t& TailPosition, int64_t& DirectoryEnd, uint32_t& EndDisk);
    // The size of a disk of a spanned set, opened for that alone.
    int64_t DiskSize(uint32_t Disk);
    // Count bytes from the archive stream's position, going on at the start of the next disk
    // of a spanned set where a disk ends (the current disk follows); EReadError where the
    // archive has no more.
    void ReadAcrossDisks(uint8_t* Buffer, int32_t Count);
    // The record at the stream's position whose fixed part is Fixed bytes long and whose
    // variable parts' 16-bit lengths stand at Lengths (Count of them) in it, read whole across
    // the disks of a spanned set, into a memory stream at its start.
    std::unique_ptr<TMemoryStream> RecordAcrossDisks(int32_t Fixed, int32_t Lengths, int32_t Count);
    // Opens an existing file for reading (mode 0); the archive owns the stream.
    static TStream* OpenImage(const std::string& Name);
    // Shows the task-modal OK/Cancel disk prompt with Text; Abort := Cancel, returned too.
    static bool AskForDisk(const std::string& Text, bool& Abort);

    uint16_t FCurrentDisk = 0;
    bool FDriveIsRemovable = false;
    // The file opened is the last disk of a split set (see OpenedLastDisk), FLastDisk its number.
    bool FOpenedLastDisk = false;
    std::string FNameCodePage;
    uint16_t FLastDisk = 0;
    std::unique_ptr<TAbZipDirectoryFileFooter> FInfo;
    // The loaded records' variable bytes; the items are freed before it (see the destructor).
    TAbZipFieldArena FArena;
    bool FIsExecutable = false;
    std::string FPassword;
    uint8_t FPasswordRetries = 3;
    int32_t FDecodeThreads = -1;
    int32_t FWriteThreads = 0;
    int32_t FDecodedAhead = 0;
    int32_t FDecodedAheadByExtraction = 0;
    std::unique_ptr<TAbZipBatch> FBatch;
    int32_t FStubSize = 0;
    int32_t FOffsetShift = 0;
    TAbZipSupportedMethod FCompressionMethodToUse = smBestMethod;
    TAbZipDeflationOption FDeflationOption = doNormal;
};
