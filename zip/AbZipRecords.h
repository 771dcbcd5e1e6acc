// The zip format's records: the local and the central directory file header, the end of
// central directory record and its Zip64 companions, and the data descriptor.
//
// The records are read and written field by field through a 4096-byte buffered reader/writer,
// never by copying a packed struct, so that byte order and packing stay explicit. A record is
// consumed whole (variable fields included) before its signature is judged, which keeps the
// stream position well defined even for a damaged record. Loading (Abziptyp.h) reads them; so do
// the extraction, which reads an item's local header again, salvage (AbZipSalvage.h), which
// writes a directory of its own, and the tests, which write archives to read back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Classes.h"
#include "zip/AbZipExtra.h"

class TAbArchiveItem;

// ---- Signatures -------------------------------------------------------------------------------

inline constexpr uint32_t Ab_ZipLocalFileHeaderSignature = 0x04034B50;
inline constexpr uint32_t Ab_ZipCentralDirectoryFileHeaderSignature = 0x02014B50;
inline constexpr uint32_t Ab_ZipEndCentralDirectorySignature = 0x06054B50;
inline constexpr uint32_t Ab_ZipSpannedSetSignature = 0x08074B50;
inline constexpr uint32_t Ab_ZipPossiblySpannedSignature = 0x30304B50;
inline constexpr uint32_t Ab_Zip64EndCentralDirectorySignature = 0x06064B50;
inline constexpr uint32_t Ab_Zip64EndLocatorSignature = 0x07064B50;

inline constexpr uint16_t Ab_GeneratePurposeBitEncrypted = 0x0001;
inline constexpr uint16_t Ab_GeneratePurposeBitDataDescriptor = 0x0008;
inline constexpr uint16_t Ab_GeneratePurposeBitUtf8 = 0x0800;

// ---- Records ----------------------------------------------------------------------------------

// A variable field of a record: an owned byte buffer (its bytes, a terminating zero kept by
// std::string), or absent. Zero bytes inside are kept and counted.
using TAbZipBytes = std::optional<std::string>;

// Text view of a variable field: up to its first zero byte; empty when absent.
std::string AbZipBytesText(const TAbZipBytes& Field);
std::string AbZipBytesText(std::string_view Field);

// The locator that stands right before the end record of a Zip64 archive, and the Zip64 end
// record it points to.
struct TAbZip64Locator {
    static constexpr int32_t FixedSize = 20;
    uint32_t Disk = 0;       // the disk that holds the Zip64 end record
    uint64_t EndOffset = 0;  // where that record starts on its disk
    uint32_t TotalDisks = 0;
};

struct TAbZip64EndRecord {
    static constexpr int32_t FixedSize = 56;
    uint64_t RecordSize = 0;  // of what follows this field, its own data included
    uint32_t DiskNumber = 0;
    uint32_t StartDiskNumber = 0;
    uint64_t EntriesOnDisk = 0;
    uint64_t TotalEntries = 0;
    uint64_t DirectorySize = 0;
    uint64_t DirectoryOffset = 0;
};

// Read a record of FixedSize bytes at the stream's position: false for a wrong signature,
// EReadError when the stream ends inside it.
bool AbZipReadZip64Locator(TStream& Stream, TAbZip64Locator& Locator);
bool AbZipReadZip64EndRecord(TStream& Stream, TAbZip64EndRecord& Record);

// Where the variable bytes of the records of one loaded directory live: blocks handed out front
// to back and freed with the archive, so a record costs the bytes it holds and no heap block of
// its own. A record that is edited later takes a block of its own instead.
class TAbZipFieldArena {
public:
    TAbZipFieldArena() = default;
    TAbZipFieldArena(const TAbZipFieldArena&) = delete;
    TAbZipFieldArena& operator=(const TAbZipFieldArena&) = delete;

    char* Allocate(size_t Size);

private:
    static constexpr size_t BlockSize = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> FBlocks;
    char* FNext = nullptr;
    size_t FLeft = 0;
};

// The name, extra field and comment of a record, each present or absent, in one run of bytes.
// An archive holds tens of thousands of records; three std::optional<std::string> cost 120
// bytes of each before any text and two or three heap blocks, this costs 16 and none.
class TAbZipFieldStore {
public:
    enum TField : uint8_t { fName = 0, fExtra = 1, fComment = 2 };

    TAbZipFieldStore() = default;
    ~TAbZipFieldStore() { Release(); }
    TAbZipFieldStore(const TAbZipFieldStore&) = delete;
    TAbZipFieldStore& operator=(const TAbZipFieldStore&) = delete;

    bool Has(TField F) const { return (FPresent >> F) & 1u; }
    uint16_t Length(TField F) const { return FLength[F]; }
    // The bytes of the field, zero bytes included; empty when absent.
    std::string_view View(TField F) const { return {FData + Offset(F), FLength[F]}; }
    TAbZipBytes Get(TField F) const {
        if (!Has(F)) return std::nullopt;
        return std::string(View(F));
    }
    // Replaces one field, keeping the others.
    void Set(TField F, const TAbZipBytes& Value);
    // Gives every field its presence and length at once, all bytes zero, from Arena when one is
    // given; Data then tells where each field's bytes are to be read to.
    void Prepare(const bool Present[3], const uint16_t Length[3], TAbZipFieldArena* Arena);
    char* Data(TField F) { return FData + Offset(F); }

private:
    size_t Offset(TField F) const {
        size_t O = 0;
        for (int I = 0; I < F; ++I) O += FLength[I];
        return O;
    }
    void Release() {
        if (FOwned) delete[] FData;
        FData = nullptr;
        FOwned = false;
    }

    char* FData = nullptr;
    uint16_t FLength[3] = {0, 0, 0};
    uint8_t FPresent = 0;
    bool FOwned = false;
};

// The common part of the local and the central directory file header.
//
// An archive keeps a central record for each of its items, tens of thousands of them, so a
// record holds each value once: the 32-bit size fields are told by the sizes that count and a
// bit for a field that held all ones, the length fields are those of the stored fields, and the
// signature to expect follows from the kind of record.
class TAbZipFileHeader {
public:
    TAbZipFileHeader(const TAbZipFileHeader&) = delete;
    TAbZipFileHeader& operator=(const TAbZipFileHeader&) = delete;

    bool IsValid() const { return FSignature == ValidSignature(); }
    uint32_t Signature() const { return FSignature; }
    uint32_t ValidSignature() const {
        return (FMarks & mCentral) ? Ab_ZipCentralDirectoryFileHeaderSignature : Ab_ZipLocalFileHeaderSignature;
    }

    uint16_t VersionNeededToExtract() const { return FVersionNeededToExtract; }
    void SetVersionNeededToExtract(uint16_t Value) { FVersionNeededToExtract = Value; }
    uint16_t GeneralPurposeBitFlag() const { return FGeneralPurposeBitFlag; }
    void SetGeneralPurposeBitFlag(uint16_t Value) { FGeneralPurposeBitFlag = Value; }
    // The method number is the low byte of the 16-bit field.
    uint8_t CompressionMethod() const { return static_cast<uint8_t>(FCompressionMethod & 0xFF); }
    uint16_t CompressionMethodField() const { return FCompressionMethod; }
    void SetCompressionMethod(uint16_t Value) { FCompressionMethod = Value; }
    uint16_t LastModFileTime() const { return FLastModFileTime; }
    void SetLastModFileTime(uint16_t Value) { FLastModFileTime = Value; }
    uint16_t LastModFileDate() const { return FLastModFileDate; }
    void SetLastModFileDate(uint16_t Value) { FLastModFileDate = Value; }
    uint32_t CRC32() const { return FCRC32; }
    void SetCRC32(uint32_t Value) { FCRC32 = Value; }
    // The 32-bit fields as the record holds them.
    uint32_t CompressedSize() const { return Field32(FCompressedSize64, mCompressedMarked); }
    void SetCompressedSize(uint32_t Value) { SetCompressedSize64(Value); }
    uint32_t UncompressedSize() const { return Field32(FUncompressedSize64, mUncompressedMarked); }
    void SetUncompressedSize(uint32_t Value) { SetUncompressedSize64(Value); }
    // The sizes that count: the 32-bit field, or the Zip64 block's value where the field is
    // all ones and the extra field has one. Setting a value that needs more than 32 bits puts
    // the marker in the field.
    uint64_t CompressedSize64() const { return FCompressedSize64; }
    void SetCompressedSize64(uint64_t Value) {
        FCompressedSize64 = Value;
        SetMark(mCompressedMarked, false);
    }
    uint64_t UncompressedSize64() const { return FUncompressedSize64; }
    void SetUncompressedSize64(uint64_t Value) {
        FUncompressedSize64 = Value;
        SetMark(mUncompressedMarked, false);
    }
    uint16_t FileNameLength() const { return FFields.Length(TAbZipFieldStore::fName); }
    uint16_t ExtraFieldLength() const { return FFields.Length(TAbZipFieldStore::fExtra); }

    TAbZipBytes FileName() const { return FFields.Get(TAbZipFieldStore::fName); }
    TAbZipBytes ExtraField() const { return FFields.Get(TAbZipFieldStore::fExtra); }
    bool HasFileName() const { return FFields.Has(TAbZipFieldStore::fName); }
    std::string_view FileNameView() const { return FFields.View(TAbZipFieldStore::fName); }
    // The extra field's bytes, zero bytes included; empty when absent.
    std::string_view ExtraFieldView() const { return FFields.View(TAbZipFieldStore::fExtra); }
    // Replaces the name: length := text length, and always a buffer (also for empty text).
    void SetFileName(const std::string& Value);
    // Replaces the extra field: length := text length, a buffer only for non-empty text.
    void SetExtraField(const std::string& Value);
    // Direct replacement of the buffers, present or absent (used by the zip item); the length
    // is the buffer's, up to 65535 bytes.
    void SetFileNameBuffer(const TAbZipBytes& Value) { FFields.Set(TAbZipFieldStore::fName, Value); }
    void SetExtraFieldBuffer(const TAbZipBytes& Value) { FFields.Set(TAbZipFieldStore::fExtra, Value); }

    bool IsEncrypted() const { return (FGeneralPurposeBitFlag & Ab_GeneratePurposeBitEncrypted) != 0; }
    // 0 unless imploded (method 6); then 2 for an 8 KB dictionary (flag bit 1), else 1.
    uint8_t ImplodeDictionarySize() const;
    // 0 unless imploded; then 3 trees with flag bit 2, else 2.
    uint8_t ImplodeTreeCount() const;

protected:
    // The bits of FMarks: the kind of record, the 32-bit fields that held all ones while the
    // value that counts came from the Zip64 block (offset and disk in a central record only),
    // and whether a central record took any value from that block.
    enum : uint8_t {
        mCentral = 0x01,
        mCompressedMarked = 0x02,
        mUncompressedMarked = 0x04,
        mOffsetMarked = 0x08,
        mDiskMarked = 0x10,
        mUsesZip64Block = 0x20,
    };

    explicit TAbZipFileHeader(uint8_t Kind) : FMarks(Kind) {}

    // A 32-bit field told by the value that counts: all ones when it was marked (the value is
    // in the Zip64 block) or when the value does not fit.
    uint32_t Field32(uint64_t Value, uint8_t Mark) const {
        return (FMarks & Mark) ? 0xFFFFFFFFu : static_cast<uint32_t>(std::min<uint64_t>(Value, 0xFFFFFFFFu));
    }
    void SetMark(uint8_t Mark, bool On) { FMarks = static_cast<uint8_t>(On ? (FMarks | Mark) : (FMarks & ~Mark)); }
    // The fields both records hold alike, from the version needed to extract up to the extra
    // field's length; each record reads or writes its own around them. The 32-bit size fields
    // are passed as the record holds them.
    void ReadCommon(TBufferedReader& Reader, uint32_t& CompressedField, uint32_t& UncompressedField,
                    uint16_t& NameLength, uint16_t& ExtraLength);
    void WriteCommon(TBufferedWriter& Writer, uint32_t CompressedField, uint32_t UncompressedField) const;
    // Writes name, extra field and comment, each with as many bytes as its length says.
    void WriteFields(TBufferedWriter& Writer) const;
    // Reads name, extra field and the comment of CommentLength bytes (0 for a local record).
    void ReadFields(TBufferedReader& Reader, uint16_t NameLength, uint16_t ExtraLength, uint16_t CommentLength,
                    TAbZipFieldArena* Arena);

    uint64_t FCompressedSize64 = 0;
    uint64_t FUncompressedSize64 = 0;
    // Name and extra field; the central record keeps its comment here too.
    TAbZipFieldStore FFields;
    uint32_t FCRC32 = 0;
    uint32_t FSignature = 0;
    uint16_t FVersionNeededToExtract = 0;
    uint16_t FGeneralPurposeBitFlag = 0;
    uint16_t FCompressionMethod = 0;
    uint16_t FLastModFileTime = 0;
    uint16_t FLastModFileDate = 0;
    uint8_t FMarks = 0;
};

class TAbZipLocalFileHeader : public TAbZipFileHeader {
public:
    TAbZipLocalFileHeader();
    // Reads one record at the stream's position; true, or EAbZipInvalid for a wrong signature
    // (after the whole record was consumed), or EReadError when the stream ends inside it.
    bool ReadFrom(TStream& Stream);
    void WriteTo(TStream& Stream) const;

    // A local Zip64 block may hold both sizes while only one field is all ones, so the other
    // field need not tell the value that counts: a local record keeps its fields as read.
    uint32_t CompressedSize() const { return FCompressedField; }
    void SetCompressedSize(uint32_t Value) { SetCompressedSize64(Value); }
    uint32_t UncompressedSize() const { return FUncompressedField; }
    void SetUncompressedSize(uint32_t Value) { SetUncompressedSize64(Value); }
    void SetCompressedSize64(uint64_t Value) {
        TAbZipFileHeader::SetCompressedSize64(Value);
        FCompressedField = Field32(Value, 0);
    }
    void SetUncompressedSize64(uint64_t Value) {
        TAbZipFileHeader::SetUncompressedSize64(Value);
        FUncompressedField = Field32(Value, 0);
    }

private:
    uint32_t FCompressedField = 0;
    uint32_t FUncompressedField = 0;
};

class TAbZipDirectoryFileHeader : public TAbZipFileHeader {
public:
    TAbZipDirectoryFileHeader();
    // Arena, when given, holds the variable bytes (see TAbZipFieldArena).
    bool ReadFrom(TStream& Stream, TAbZipFieldArena* Arena = nullptr);
    void WriteTo(TStream& Stream) const;

    uint16_t VersionMadeBy() const { return FVersionMadeBy; }
    void SetVersionMadeBy(uint16_t Value) { FVersionMadeBy = Value; }
    uint16_t FileCommentLength() const { return FFields.Length(TAbZipFieldStore::fComment); }
    // The disk that counts (the Zip64 block's where the field is 0xFFFF and there is one).
    uint16_t DiskNumberStart() const { return FDiskNumber; }
    void SetDiskNumberStart(uint16_t Value) {
        FDiskNumber = Value;
        SetMark(mDiskMarked, false);
    }
    uint16_t InternalFileAttributes() const { return FInternalFileAttributes; }
    void SetInternalFileAttributes(uint16_t Value) { FInternalFileAttributes = Value; }
    uint32_t ExternalFileAttributes() const { return FExternalFileAttributes; }
    void SetExternalFileAttributes(uint32_t Value) { FExternalFileAttributes = Value; }
    // The 32-bit field as the record holds it.
    uint32_t RelativeOffset() const { return Field32(FRelativeOffset64, mOffsetMarked); }
    void SetRelativeOffset(uint32_t Value) { SetRelativeOffset64(Value); }
    // The offset that counts: the field, or the Zip64 block's value for an all-ones field.
    uint64_t RelativeOffset64() const { return FRelativeOffset64; }
    void SetRelativeOffset64(uint64_t Value) {
        FRelativeOffset64 = Value;
        SetMark(mOffsetMarked, false);
    }
    // Whether a value of the record came from its Zip64 block.
    bool UsesZip64Block() const { return (FMarks & mUsesZip64Block) != 0; }
    TAbZipBytes FileComment() const { return FFields.Get(TAbZipFieldStore::fComment); }
    // length := text length, a buffer only for non-empty text.
    void SetFileComment(const std::string& Value);

private:
    // The disk number field as the record holds it.
    uint16_t DiskNumberField() const { return (FMarks & mDiskMarked) ? 0xFFFF : FDiskNumber; }

    // These follow the common part's last byte: with 64-bit pointers a central record takes 72
    // bytes.
    uint16_t FVersionMadeBy = 0;
    uint16_t FInternalFileAttributes = 0;
    uint16_t FDiskNumber = 0;
    uint32_t FExternalFileAttributes = 0;
    uint64_t FRelativeOffset64 = 0;
};

// The end of central directory record.
class TAbZipDirectoryFileFooter {
public:
    static constexpr int32_t FixedSize = 22;

    TAbZipDirectoryFileFooter() = default;
    TAbZipDirectoryFileFooter(const TAbZipDirectoryFileFooter&) = delete;
    TAbZipDirectoryFileFooter& operator=(const TAbZipDirectoryFileFooter&) = delete;

    bool ReadFrom(TStream& Stream);
    void WriteTo(TStream& Stream) const;
    bool IsValid() const { return FSignature == FValidSignature; }
    uint32_t Signature() const { return FSignature; }

    uint16_t DiskNumber() const { return FDiskNumber; }
    void SetDiskNumber(uint16_t Value) { FDiskNumber = Value; }
    uint16_t StartDiskNumber() const { return FStartDiskNumber; }
    void SetStartDiskNumber(uint16_t Value) { FStartDiskNumber = Value; }
    uint16_t EntriesOnDisk() const { return FEntriesOnDisk; }
    void SetEntriesOnDisk(uint16_t Value) { FEntriesOnDisk = Value; }
    uint16_t TotalEntries() const { return FTotalEntries; }
    void SetTotalEntries(uint16_t Value) { FTotalEntries = Value; }
    uint32_t DirectorySize() const { return FDirectorySize; }
    void SetDirectorySize(uint32_t Value) { FDirectorySize = Value; }
    uint32_t DirectoryOffset() const { return FDirectoryOffset; }
    void SetDirectoryOffset(uint32_t Value) { FDirectoryOffset = Value; }
    uint16_t ZipfileCommentLength() const { return FZipfileCommentLength; }
    const TAbZipBytes& ZipfileComment() const { return FZipfileComment; }
    // length := text length; the buffer is always present after this.
    void SetZipfileComment(const std::string& Value);

    // The values that count, 64-bit: the fields above, or those of the archive's Zip64 end
    // record once it has been applied (loading does that when the archive has one).
    uint64_t TotalEntries64() const { return FTotalEntries64; }
    uint64_t EntriesOnDisk64() const { return FEntriesOnDisk64; }
    uint64_t DirectorySize64() const { return FDirectorySize64; }
    uint64_t DirectoryOffset64() const { return FDirectoryOffset64; }
    uint32_t DiskNumber32() const { return FDiskNumber32; }
    uint32_t StartDiskNumber32() const { return FStartDiskNumber32; }
    bool IsZip64() const { return FIsZip64; }
    void ApplyZip64(const TAbZip64EndRecord& Record);

private:
    uint64_t FTotalEntries64 = 0;
    uint64_t FEntriesOnDisk64 = 0;
    uint64_t FDirectorySize64 = 0;
    uint64_t FDirectoryOffset64 = 0;
    uint32_t FDiskNumber32 = 0;
    uint32_t FStartDiskNumber32 = 0;
    bool FIsZip64 = false;
    uint32_t FValidSignature = Ab_ZipEndCentralDirectorySignature;
    uint32_t FSignature = 0;
    uint16_t FDiskNumber = 0;
    uint16_t FStartDiskNumber = 0;
    uint16_t FEntriesOnDisk = 0;
    uint16_t FTotalEntries = 0;
    uint32_t FDirectorySize = 0;
    uint32_t FDirectoryOffset = 0;
    uint16_t FZipfileCommentLength = 0;
    TAbZipBytes FZipfileComment;
};

// Written after an item's data when flag bit 3 is set, with or without the signature
// 0x08074B50 in front. Loading takes CRC-32 and sizes from the central record; only salvage,
// which has no central record to trust, reads descriptors.
class TAbZipDataDescriptor {
public:
    void SaveFromItem(const TAbArchiveItem& Item);
    // Reads the three values at the stream's position (behind the signature, when there is
    // one); EReadError when the stream ends inside them.
    void ReadFrom(TStream& Stream);
    // Writes the three values, without a signature.
    void WriteTo(TStream& Stream) const;

    uint32_t CRC32 = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
};
