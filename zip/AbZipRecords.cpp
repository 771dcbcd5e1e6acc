// The zip format's records read from and written to a stream; see AbZipRecords.h.
#include "zip/AbZipRecords.h"

#include <algorithm>
#include <cstring>

#include "archive/AbArcTyp.h"
#include "common/AbExcept.h"

namespace {

// Covers a record's fixed fields and, for most names, the variable bytes too, in one buffer. The
// readers that use it may buffer past the record, which is why each sits in a scope of its own.
constexpr int32_t BufferedRecordSize = 4096;

// Length decides how many bytes go out, not the size of Field: "abc" is written as "ab" for a
// Length of 2, and as "abc" with two zeros for a Length of 5.
void WriteField(TBufferedWriter& Writer, std::string_view Field, uint16_t Length) {
    if (Length == 0) return;
    // A length field that claims more than the buffer holds writes zeros for the rest, so the
    // record stays as long as its header says.
    std::string Bytes(Field.substr(0, Length));
    Bytes.resize(Length, '\0');
    Writer.Write(Bytes.data(), Length);
}

// Clamping matters because a bare cast would wrap: a text of 70000 bytes gives 65535 here, where
// the cast alone would give 4464. The setters cut their text to this same value, so length and
// bytes agree.
uint16_t Length16(const std::string& Value) {
    // The record's length fields are 16 bits; longer texts cannot be stored.
    return static_cast<uint16_t>(std::min<size_t>(Value.size(), 0xFFFF));
}

// Text ends at the first zero byte, so "a.txt" followed by a zero and more bytes gives "a.txt".
// With no zero in it, the whole field is the text.
std::string UpToZero(std::string_view S) {
    const size_t Z = S.find('\0');
    return std::string(Z == std::string_view::npos ? S : S.substr(0, Z));
}

}  // namespace

// An absent field and an empty one both come out as empty text; a caller that must tell them apart
// has to look at Field itself.
std::string AbZipBytesText(const TAbZipBytes& Field) { return Field ? UpToZero(*Field) : std::string(); }
std::string AbZipBytesText(std::string_view Field) { return UpToZero(Field); }

// The stream must stand at the start of the record. Locator is filled before the signature is
// judged, so after a false result its contents mean nothing.
bool AbZipReadZip64Locator(TStream& Stream, TAbZip64Locator& Locator) {
    uint32_t Signature;
    {
        TBufferedReader Reader(Stream, TAbZip64Locator::FixedSize);
        Signature = Reader.ReadU32();
        Locator.Disk = Reader.ReadU32();
        Locator.EndOffset = Reader.ReadU32();
        // The high half follows the low one. It is widened before the shift, since shifting a
        // 32-bit value by 32 is undefined.
        Locator.EndOffset |= uint64_t(Reader.ReadU32()) << 32;
        Locator.TotalDisks = Reader.ReadU32();
    }
    return Signature == Ab_Zip64EndLocatorSignature;
}

// Works as the locator's reader does: Record is overwritten even when the signature is wrong and
// the result is false.
bool AbZipReadZip64EndRecord(TStream& Stream, TAbZip64EndRecord& Record) {
    uint32_t Signature;
    {
        TBufferedReader Reader(Stream, TAbZip64EndRecord::FixedSize);
        auto ReadU64 = [&Reader] {
            // The low half is read in a statement of its own because the operands of | may be
            // evaluated in either order; two reads in one expression could swap the halves.
            const uint64_t Low = Reader.ReadU32();
            return Low | (uint64_t(Reader.ReadU32()) << 32);
        };
        Signature = Reader.ReadU32();
        Record.RecordSize = ReadU64();
        // Both versions are read and dropped to keep the reader in step with the fields that
        // follow.
        Reader.ReadU16();  // version made by
        Reader.ReadU16();  // version needed to extract
        Record.DiskNumber = Reader.ReadU32();
        Record.StartDiskNumber = Reader.ReadU32();
        Record.EntriesOnDisk = ReadU64();
        Record.TotalEntries = ReadU64();
        Record.DirectorySize = ReadU64();
        Record.DirectoryOffset = ReadU64();
    }
    return Signature == Ab_Zip64EndCentralDirectorySignature;
}

// ---- Variable fields ---------------------------------------------------------------------------

char* TAbZipFieldArena::Allocate(size_t Size) {
    if (Size == 0) return nullptr;
    // A record larger than a quarter block gets a block of its own, so that the rest of the
    // current block is not thrown away for it.
    if (Size > BlockSize / 4) {
        // FNext and FLeft stay as they are, so later small requests go on filling the current
        // block. Growing FBlocks moves the pointers to the blocks but not their bytes, so
        // addresses handed out earlier remain good.
        FBlocks.push_back(std::make_unique<char[]>(Size));
        return FBlocks.back().get();
    }
    // What is left of the old block is given up. Size is at most a quarter block here and FLeft is
    // smaller still, so less than a quarter block is lost each time.
    if (Size > FLeft) {
        FBlocks.push_back(std::make_unique<char[]>(BlockSize));
        FNext = FBlocks.back().get();
        FLeft = BlockSize;
    }
    char* P = FNext;
    FNext += Size;
    FLeft -= Size;
    std::memset(P, 0, Size);
    return P;
}

// Lays out the three fields in one zeroed allocation and records their lengths and presence. The
// old bytes are released first, so whoever wants to keep some must copy them beforehand, as Set
// does.
void TAbZipFieldStore::Prepare(const bool Present[3], const uint16_t Length[3], TAbZipFieldArena* Arena) {
    Release();
    size_t Total = 0;
    FPresent = 0;
    for (int I = 0; I < 3; ++I) {
        FLength[I] = Present[I] ? Length[I] : 0;
        // Presence has its own bit because a field can be there with a length of 0. Fields 0 and 2
        // without field 1 give binary 101, which is 5.
        if (Present[I]) FPresent = static_cast<uint8_t>(FPresent | (1u << I));
        Total += FLength[I];
    }
    // Nothing to hold, so no memory is taken; FPresent still tells an empty field from an absent
    // one.
    if (Total == 0) return;
    if (Arena) {
        FData = Arena->Allocate(Total);
    } else {
        // The parentheses zero the array, so a read that stops early leaves zeros. FOwned tells
        // this memory from an arena's, which belongs to the arena.
        FData = new char[Total]();
        FOwned = true;
    }
}

// Changes one field by rebuilding all three, because they share one allocation. With a name of 5
// bytes, a comment of 2 and a new extra field of 4, the new block is 11 bytes. No value makes the
// field absent; an empty string keeps it present with length 0.
void TAbZipFieldStore::Set(TField F, const TAbZipBytes& Value) {
    std::string Parts[3];
    bool Present[3];
    uint16_t Length[3];
    for (int I = 0; I < 3; ++I) {
        const TField G = static_cast<TField>(I);
        Present[I] = G == F ? Value.has_value() : Has(G);
        // The other fields are copied into strings, not kept as views, because Prepare releases
        // the bytes the views point to.
        Parts[I] = G == F ? Value.value_or(std::string()) : std::string(View(G));
        Length[I] = static_cast<uint16_t>(std::min<size_t>(Parts[I].size(), 0xFFFF));
    }
    // Passing no arena gives an edited record memory of its own, even if its fields were read into
    // an arena.
    Prepare(Present, Length, nullptr);
    for (int I = 0; I < 3; ++I)
        if (Length[I] > 0) std::memcpy(Data(static_cast<TField>(I)), Parts[I].data(), Length[I]);
}

// ---- TAbZipFileHeader ------------------------------------------------------------------------

void TAbZipFileHeader::SetFileName(const std::string& Value) {
    // Unlike the extra field and the comment, a name set to empty stays present, which matches
    // what ReadFields does for a name of length 0.
    FFields.Set(TAbZipFieldStore::fName, Value.substr(0, Length16(Value)));
}

void TAbZipFileHeader::SetExtraField(const std::string& Value) {
    // An empty value removes the field, so it ends in the same state as a record read with an
    // extra length of 0.
    if (Value.empty())
        FFields.Set(TAbZipFieldStore::fExtra, std::nullopt);
    else
        FFields.Set(TAbZipFieldStore::fExtra, Value.substr(0, Length16(Value)));
}

// The reader must already be past every fixed field, since these bytes follow them directly in the
// order name, extra field, comment. The fields of an earlier read are replaced.
void TAbZipFileHeader::ReadFields(TBufferedReader& Reader, uint16_t NameLength, uint16_t ExtraLength,
                                  uint16_t CommentLength, TAbZipFieldArena* Arena) {
    // The name is always there (empty when its length is 0), the others only when they have
    // bytes. All are allocated before they are read, so a read that fails half-way leaves them
    // with the record, zero where nothing came.
    const bool Present[3] = {true, ExtraLength > 0, CommentLength > 0};
    const uint16_t Length[3] = {NameLength, ExtraLength, CommentLength};
    FFields.Prepare(Present, Length, Arena);
    for (int I = 0; I < 3; ++I)
        if (Length[I] > 0) Reader.Read(FFields.Data(static_cast<TAbZipFieldStore::TField>(I)), Length[I]);
}

// Reads the run of fields that local and central records share, so the caller must have read what
// comes before it: the signature, and in a central record also the version made by. Sizes and
// lengths go back to the caller because the two records treat them differently.
void TAbZipFileHeader::ReadCommon(TBufferedReader& Reader, uint32_t& CompressedField, uint32_t& UncompressedField,
                                  uint16_t& NameLength, uint16_t& ExtraLength) {
    FVersionNeededToExtract = Reader.ReadU16();
    FGeneralPurposeBitFlag = Reader.ReadU16();
    FCompressionMethod = Reader.ReadU16();
    FLastModFileTime = Reader.ReadU16();
    FLastModFileDate = Reader.ReadU16();
    FCRC32 = Reader.ReadU32();
    CompressedField = Reader.ReadU32();
    UncompressedField = Reader.ReadU32();
    NameLength = Reader.ReadU16();
    ExtraLength = Reader.ReadU16();
}

// The order must mirror ReadCommon field for field, or records written here could not be read
// back.
void TAbZipFileHeader::WriteCommon(TBufferedWriter& Writer, uint32_t CompressedField,
                                   uint32_t UncompressedField) const {
    Writer.WriteU16(FVersionNeededToExtract);
    Writer.WriteU16(FGeneralPurposeBitFlag);
    Writer.WriteU16(FCompressionMethod);
    Writer.WriteU16(FLastModFileTime);
    Writer.WriteU16(FLastModFileDate);
    Writer.WriteU32(FCRC32);
    Writer.WriteU32(CompressedField);
    Writer.WriteU32(UncompressedField);
    Writer.WriteU16(FileNameLength());
    Writer.WriteU16(ExtraFieldLength());
}

void TAbZipFileHeader::WriteFields(TBufferedWriter& Writer) const {
    // A local record's store holds no comment, so its length is 0 and nothing is written for it.
    for (const auto F : {TAbZipFieldStore::fName, TAbZipFieldStore::fExtra, TAbZipFieldStore::fComment})
        WriteField(Writer, FFields.View(F), FFields.Length(F));
}

uint8_t TAbZipFileHeader::ImplodeDictionarySize() const {
    // Bits 1 and 2 of the flag have other meanings for other methods, so the method is checked
    // first and 0 means not imploded. For method 6 a flag of 0x0006 gives 2 here and 3 from
    // ImplodeTreeCount.
    if (CompressionMethod() != 6) return 0;
    return (FGeneralPurposeBitFlag & 0x0002) ? 2 : 1;
}

uint8_t TAbZipFileHeader::ImplodeTreeCount() const {
    if (CompressionMethod() != 6) return 0;
    return (FGeneralPurposeBitFlag & 0x0004) ? 3 : 2;
}

// ---- TAbZipLocalFileHeader ---------------------------------------------------------------------

TAbZipLocalFileHeader::TAbZipLocalFileHeader() : TAbZipFileHeader(0) {}

bool TAbZipLocalFileHeader::ReadFrom(TStream& Stream) {
    {
        TBufferedReader Reader(Stream, BufferedRecordSize);
        FSignature = Reader.ReadU32();
        uint16_t NameLength, ExtraLength;
        ReadCommon(Reader, FCompressedField, FUncompressedField, NameLength, ExtraLength);
        ReadFields(Reader, NameLength, ExtraLength, 0, nullptr);
    }  // the reader gives back what it buffered beyond the record
    // Checked after the reader's scope has closed, so the stream is already set right when this
    // throws. The record's fields have been overwritten by then.
    if (!IsValid()) throw EAbZipInvalid();
    FCompressedSize64 = FCompressedField;
    FUncompressedSize64 = FUncompressedField;
    // A local Zip64 block holds both sizes once either field is all ones; writers that follow
    // the central record's rule give only the marked ones. A block too short for either leaves
    // the fields' values, which then do not match the central record's.
    const bool MarkedCompressed = FCompressedField == 0xFFFFFFFF, MarkedUncompressed = FUncompressedField == 0xFFFFFFFF;
    if (MarkedCompressed || MarkedUncompressed) {
        const std::string_view Extra = FFields.View(TAbZipFieldStore::fExtra);
        TAbZip64Fields Values;
        // Asking for both sizes comes first. If only the compressed field is marked and the block
        // holds a single value, this request fails and the second one, for the compressed size
        // alone, succeeds.
        if (AbZipReadZip64Block(Extra, {true, true, false, false}, Values) == TAbZip64Block::Read) {
            FUncompressedSize64 = Values.UncompressedSize;
            FCompressedSize64 = Values.CompressedSize;
        } else if (AbZipReadZip64Block(Extra, {MarkedUncompressed, MarkedCompressed, false, false}, Values) ==
                   TAbZip64Block::Read) {
            // The size that was not marked keeps its 32-bit value, as the block gave nothing for
            // it.
            if (MarkedUncompressed) FUncompressedSize64 = Values.UncompressedSize;
            if (MarkedCompressed) FCompressedSize64 = Values.CompressedSize;
        }
    }
    return true;
}

// Writes the 32-bit size fields as they stand, not the 64-bit sizes. A field that was all ones
// stays so, and the real size travels in the extra field.
void TAbZipLocalFileHeader::WriteTo(TStream& Stream) const {
    TBufferedWriter Writer(Stream, BufferedRecordSize);
    Writer.WriteU32(ValidSignature());
    WriteCommon(Writer, FCompressedField, FUncompressedField);
    WriteFields(Writer);
    Writer.FlushBuffer();
}

// ---- TAbZipDirectoryFileHeader -----------------------------------------------------------------

TAbZipDirectoryFileHeader::TAbZipDirectoryFileHeader() : TAbZipFileHeader(mCentral) {}

// Given an Arena, the record's variable bytes live there, so the arena must outlast the record's
// use of them. Without one the record holds its own memory.
bool TAbZipDirectoryFileHeader::ReadFrom(TStream& Stream, TAbZipFieldArena* Arena) {
    {
        TBufferedReader Reader(Stream, BufferedRecordSize);
        FSignature = Reader.ReadU32();
        FVersionMadeBy = Reader.ReadU16();
        uint32_t Compressed, Uncompressed;
        uint16_t NameLength, ExtraLength;
        ReadCommon(Reader, Compressed, Uncompressed, NameLength, ExtraLength);
        FCompressedSize64 = Compressed;
        FUncompressedSize64 = Uncompressed;
        const uint16_t CommentLength = Reader.ReadU16();
        FDiskNumber = Reader.ReadU16();
        FInternalFileAttributes = Reader.ReadU16();
        FExternalFileAttributes = Reader.ReadU32();
        FRelativeOffset64 = Reader.ReadU32();
        // Until a Zip64 block says otherwise, the fields are the values.
        FMarks = mCentral;
        ReadFields(Reader, NameLength, ExtraLength, CommentLength, Arena);
    }
    if (!IsValid()) throw EAbZipInvalid();
    // Taken before any value is replaced, since the all-ones test works on the fields as they were
    // read.
    const TAbZip64Want Want{FUncompressedSize64 == 0xFFFFFFFF, FCompressedSize64 == 0xFFFFFFFF,
                            FRelativeOffset64 == 0xFFFFFFFF, FDiskNumber == 0xFFFF};
    if (!(Want.UncompressedSize || Want.CompressedSize || Want.RelativeOffset || Want.DiskNumberStart)) return true;
    // Without a Zip64 block an all-ones field is a value like any other, as it was before
    // Zip64 existed.
    TAbZip64Fields Values;
    switch (AbZipReadZip64Block(FFields.View(TAbZipFieldStore::fExtra), Want, Values)) {
        case TAbZip64Block::Absent: return true;
        // A block is there but lacks a value some marked field needs, so the true size or place is
        // unknown and the record is refused. The local header is more lenient and keeps its
        // fields' values.
        case TAbZip64Block::Short: throw EAbZipInvalid();
        case TAbZip64Block::Read: break;
    }
    // The marks are kept apart from the values because a block may hold a small number: a marked
    // size that turns out to be 100 no longer shows that its field was all ones.
    SetMark(mUsesZip64Block, true);
    if (Want.UncompressedSize) {
        FUncompressedSize64 = Values.UncompressedSize;
        SetMark(mUncompressedMarked, true);
    }
    if (Want.CompressedSize) {
        FCompressedSize64 = Values.CompressedSize;
        SetMark(mCompressedMarked, true);
    }
    if (Want.RelativeOffset) {
        FRelativeOffset64 = Values.RelativeOffset;
        SetMark(mOffsetMarked, true);
    }
    if (Want.DiskNumberStart) {
        // A spanned set is read as image files x.z01 to x.z99 or as disks asked for by a
        // byte-sized number: a disk beyond 16 bits cannot be one of its disks.
        if (Values.DiskNumberStart > 0xFFFF) throw EAbZipInvalid();
        // The check above makes this cast lossless; without it disk 65537 would turn into disk 1.
        FDiskNumber = static_cast<uint16_t>(Values.DiskNumberStart);
        SetMark(mDiskMarked, true);
    }
    return true;
}

// Mirrors ReadFrom: the comment length, disk, attributes and offset stand between the common
// fields and the variable bytes.
void TAbZipDirectoryFileHeader::WriteTo(TStream& Stream) const {
    TBufferedWriter Writer(Stream, BufferedRecordSize);
    Writer.WriteU32(ValidSignature());
    Writer.WriteU16(FVersionMadeBy);
    WriteCommon(Writer, CompressedSize(), UncompressedSize());
    Writer.WriteU16(FileCommentLength());
    Writer.WriteU16(DiskNumberField());
    Writer.WriteU16(FInternalFileAttributes);
    Writer.WriteU32(FExternalFileAttributes);
    Writer.WriteU32(RelativeOffset());
    WriteFields(Writer);
    Writer.FlushBuffer();
}

void TAbZipDirectoryFileHeader::SetFileComment(const std::string& Value) {
    // An empty comment is removed, as an empty extra field is; a longer one is cut at 65535 bytes.
    if (Value.empty())
        FFields.Set(TAbZipFieldStore::fComment, std::nullopt);
    else
        FFields.Set(TAbZipFieldStore::fComment, Value.substr(0, Length16(Value)));
}

// ---- TAbZipDirectoryFileFooter -----------------------------------------------------------------

bool TAbZipDirectoryFileFooter::ReadFrom(TStream& Stream) {
    {
        TBufferedReader Reader(Stream, BufferedRecordSize);
        FSignature = Reader.ReadU32();
        FDiskNumber = Reader.ReadU16();
        FStartDiskNumber = Reader.ReadU16();
        FEntriesOnDisk = Reader.ReadU16();
        FTotalEntries = Reader.ReadU16();
        FDirectorySize = Reader.ReadU32();
        FDirectoryOffset = Reader.ReadU32();
        FZipfileCommentLength = Reader.ReadU16();
        // The comment is made at full length before it is read, so it is present even when empty,
        // and a failed read leaves zeros in it.
        FZipfileComment.emplace(FZipfileCommentLength, '\0');
        if (FZipfileCommentLength > 0) Reader.Read(&(*FZipfileComment)[0], FZipfileCommentLength);
    }
    // The wide values start as copies of the narrow fields, so callers can use them whether or not
    // the archive is Zip64. Reading again resets them, so ApplyZip64 has to come after this.
    FTotalEntries64 = FTotalEntries;
    FEntriesOnDisk64 = FEntriesOnDisk;
    FDirectorySize64 = FDirectorySize;
    FDirectoryOffset64 = FDirectoryOffset;
    FDiskNumber32 = FDiskNumber;
    FStartDiskNumber32 = FStartDiskNumber;
    FIsZip64 = false;
    if (!IsValid()) throw EAbZipInvalid();
    return true;
}

// Replaces all six wide values, whether or not the narrow fields are all ones. The narrow fields
// keep what was read, and those are what WriteTo writes.
void TAbZipDirectoryFileFooter::ApplyZip64(const TAbZip64EndRecord& Record) {
    FTotalEntries64 = Record.TotalEntries;
    FEntriesOnDisk64 = Record.EntriesOnDisk;
    FDirectorySize64 = Record.DirectorySize;
    FDirectoryOffset64 = Record.DirectoryOffset;
    FDiskNumber32 = Record.DiskNumber;
    FStartDiskNumber32 = Record.StartDiskNumber;
    FIsZip64 = true;
}

void TAbZipDirectoryFileFooter::WriteTo(TStream& Stream) const {
    TBufferedWriter Writer(Stream, BufferedRecordSize);
    Writer.WriteU32(FValidSignature);
    Writer.WriteU16(FDiskNumber);
    Writer.WriteU16(FStartDiskNumber);
    Writer.WriteU16(FEntriesOnDisk);
    Writer.WriteU16(FTotalEntries);
    Writer.WriteU32(FDirectorySize);
    Writer.WriteU32(FDirectoryOffset);
    Writer.WriteU16(FZipfileCommentLength);
    // An absent comment is passed as an empty view, which WriteField pads with zeros to the stated
    // length.
    WriteField(Writer, FZipfileComment ? std::string_view(*FZipfileComment) : std::string_view(),
               FZipfileCommentLength);
    Writer.FlushBuffer();
}

void TAbZipDirectoryFileFooter::SetZipfileComment(const std::string& Value) {
    // The length is set first because the next line cuts the text to it.
    FZipfileCommentLength = Length16(Value);
    FZipfileComment = Value.substr(0, FZipfileCommentLength);
}

// ---- TAbZipDataDescriptor ----------------------------------------------------------------------

void TAbZipDataDescriptor::SaveFromItem(const TAbArchiveItem& Item) {
    CRC32 = Item.GetCRC32();
    CompressedSize = Item.GetCompressedSize();
    UncompressedSize = Item.GetUncompressedSize();
}

void TAbZipDataDescriptor::ReadFrom(TStream& Stream) {
    // Twelve bytes are exactly the three values, so the buffer takes nothing that follows. No
    // signature is read: the stream must already stand at the CRC.
    TBufferedReader Reader(Stream, 12);
    CRC32 = Reader.ReadU32();
    CompressedSize = Reader.ReadU32();
    UncompressedSize = Reader.ReadU32();
}

void TAbZipDataDescriptor::WriteTo(TStream& Stream) const {
    const uint32_t Values[3] = {CRC32, CompressedSize, UncompressedSize};
    for (uint32_t V : Values) {
        // Shifting puts the low byte first whatever the machine's byte order: 0x12345678 goes out
        // as 78 56 34 12. No signature is written before the values.
        const uint8_t B[4] = {static_cast<uint8_t>(V), static_cast<uint8_t>(V >> 8), static_cast<uint8_t>(V >> 16),
                              static_cast<uint8_t>(V >> 24)};
        Stream.WriteBuffer(B, 4);
    }
}
