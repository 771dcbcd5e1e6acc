// The zip container: records, items, and loading an archive.
//
// Loading in short: find the end of central directory record by scanning windows backwards
// from the end of the file (28 bytes, then 32-byte windows that overlap by four so a signature
// on a border is not missed), read it, seek to the central directory and read one record per
// item until the stream stands at the end record again. A file that begins with "PK" but has
// no end record is the first disk of a spanned set; the other disks (or image files x.z01,
// x.z02, ...) are asked for or opened as the reading crosses them.
//
// Every failure of loading leaves the archive invalid, with the items read so far, so that a
// later close writes nothing over a file we could not understand.
#include "zip/Abziptyp.h"
#include "zip/AbZipSalvage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbSrMgr.h"
#include "common/AbUtils.h"
#include "platform/Platform.h"

namespace {

constexpr int32_t BufferedRecordSize = 4096;

// Message table ids of the disk prompts.
constexpr int32_t AbDiskRequestCaption = 11;
constexpr int32_t AbLastDiskRequest = 12;
constexpr int32_t AbDiskNumRequest = 14;
constexpr int32_t AbBlankDisk = 17;

void WriteField(TBufferedWriter& Writer, std::string_view Field, uint16_t Length) {
    if (Length == 0) return;
    // A length field that claims more than the buffer holds writes zeros for the rest, so the
    // record stays as long as its header says.
    std::string Bytes(Field.substr(0, Length));
    Bytes.resize(Length, '\0');
    Writer.Write(Bytes.data(), Length);
}

uint16_t Length16(const std::string& Value) {
    // The record's length fields are 16 bits; longer texts cannot be stored.
    return static_cast<uint16_t>(std::min<size_t>(Value.size(), 0xFFFF));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& S) {
    size_t I = 0;
    const size_t N = S.size();
    while (I < N) {
        const uint8_t C = static_cast<uint8_t>(S[I]);
        if (C < 0x80) {
            ++I;
            continue;
        }
        int Len;
        uint32_t Cp;
        if (C >= 0xC2 && C <= 0xDF) {
            Len = 2;
            Cp = C & 0x1F;
        } else if (C >= 0xE0 && C <= 0xEF) {
            Len = 3;
            Cp = C & 0x0F;
        } else if (C >= 0xF0 && C <= 0xF4) {
            Len = 4;
            Cp = C & 0x07;
        } else {
            return false;
        }
        if (I + Len > N) return false;
        for (int K = 1; K < Len; ++K) {
            const uint8_t T = static_cast<uint8_t>(S[I + K]);
            if ((T & 0xC0) != 0x80) return false;
            Cp = (Cp << 6) | (T & 0x3F);
        }
        if ((Len == 3 && Cp < 0x800) || (Len == 4 && (Cp < 0x10000 || Cp > 0x10FFFF)) || (Cp >= 0xD800 && Cp <= 0xDFFF))
            return false;
        I += Len;
    }
    return true;
}

std::string UpToZero(std::string_view S) {
    const size_t Z = S.find('\0');
    return std::string(Z == std::string_view::npos ? S : S.substr(0, Z));
}

bool IsFileStream(TStream* Stream) { return dynamic_cast<TFileStream*>(Stream) != nullptr; }

// The stream's size with 64-bit positions (GetSize is 32-bit).
int64_t StreamSize64(TStream& Stream) {
    const int64_t Pos = Stream.Seek64(0, soFromCurrent);
    const int64_t Size = Stream.Seek64(0, soFromEnd);
    Stream.Seek64(Pos, soFromBeginning);
    return Size;
}

}  // namespace

std::string AbZipBytesText(const TAbZipBytes& Field) { return Field ? UpToZero(*Field) : std::string(); }
std::string AbZipBytesText(std::string_view Field) { return UpToZero(Field); }

namespace {

uint32_t LittleEndian(std::string_view Bytes, size_t At, size_t Count) {
    uint32_t Value = 0;
    for (size_t I = Count; I-- > 0;) Value = (Value << 8) | static_cast<uint8_t>(Bytes[At + I]);
    return Value;
}

// The mtime of an NTFS block's body: four reserved bytes, then tags of their own length.
std::optional<TAbZipUtcTime> NtfsModTime(std::string_view Body) {
    constexpr uint64_t TicksPerSecond = 10000000;
    constexpr int64_t SecondsFrom1601To1970 = 11644473600;
    for (size_t At = 4; At + 4 <= Body.size();) {
        const uint32_t Tag = LittleEndian(Body, At, 2);
        const uint32_t Size = LittleEndian(Body, At + 2, 2);
        At += 4;
        if (Size > Body.size() - At) break;
        if (Tag == 1 && Size >= 8) {
            const uint64_t Ticks = (uint64_t(LittleEndian(Body, At + 4, 4)) << 32) | LittleEndian(Body, At, 4);
            // A zero FILETIME is a time nobody set.
            if (Ticks == 0) return std::nullopt;
            return TAbZipUtcTime{static_cast<int64_t>(Ticks / TicksPerSecond) - SecondsFrom1601To1970,
                                 static_cast<uint32_t>(Ticks % TicksPerSecond) * 100};
        }
        At += Size;
    }
    return std::nullopt;
}

}  // namespace

std::optional<TAbZipUtcTime> AbZipExtraModTime(std::string_view Extra) {
    std::optional<TAbZipUtcTime> Extended;
    for (size_t At = 0; At + 4 <= Extra.size();) {
        const uint32_t Id = LittleEndian(Extra, At, 2);
        const uint32_t Size = LittleEndian(Extra, At + 2, 2);
        At += 4;
        if (Size > Extra.size() - At) break;
        const std::string_view Body = Extra.substr(At, Size);
        if (Id == 0x000A) {
            // The finer of the two: taken as soon as it is found.
            if (auto Time = NtfsModTime(Body)) return Time;
        } else if (Id == 0x5455 && !Extended && Size >= 5 && (static_cast<uint8_t>(Body[0]) & 0x01)) {
            Extended = TAbZipUtcTime{static_cast<int32_t>(LittleEndian(Body, 1, 4)), 0};
        }
        At += Size;
    }
    return Extended;
}

namespace {

uint64_t LittleEndian64(std::string_view Bytes, size_t At) {
    return (uint64_t(LittleEndian(Bytes, At + 4, 4)) << 32) | LittleEndian(Bytes, At, 4);
}

// The body of the extra field's block of Id; none when it has none, or when a block before it
// runs past the field.
std::optional<std::string_view> ExtraBlock(std::string_view Extra, uint32_t Id) {
    for (size_t At = 0; At + 4 <= Extra.size();) {
        const uint32_t BlockId = LittleEndian(Extra, At, 2);
        const uint32_t Size = LittleEndian(Extra, At + 2, 2);
        At += 4;
        if (Size > Extra.size() - At) break;
        if (BlockId == Id) return Extra.substr(At, Size);
        At += Size;
    }
    return std::nullopt;
}

}  // namespace

TAbZip64Block AbZipReadZip64Block(std::string_view Extra, const TAbZip64Want& Want, TAbZip64Fields& Fields) {
    const auto Body = ExtraBlock(Extra, 0x0001);
    if (!Body) return TAbZip64Block::Absent;
    size_t At = 0;
    auto Take64 = [&](bool Wanted, uint64_t& Value) {
        if (!Wanted) return true;
        if (Body->size() - At < 8) return false;
        Value = LittleEndian64(*Body, At);
        At += 8;
        return true;
    };
    if (!Take64(Want.UncompressedSize, Fields.UncompressedSize) ||
        !Take64(Want.CompressedSize, Fields.CompressedSize) || !Take64(Want.RelativeOffset, Fields.RelativeOffset))
        return TAbZip64Block::Short;
    if (Want.DiskNumberStart) {
        if (Body->size() - At < 4) return TAbZip64Block::Short;
        Fields.DiskNumberStart = LittleEndian(*Body, At, 4);
    }
    return TAbZip64Block::Read;
}

bool AbZipReadZip64Locator(TStream& Stream, TAbZip64Locator& Locator) {
    uint32_t Signature;
    {
        TBufferedReader Reader(Stream, TAbZip64Locator::FixedSize);
        Signature = Reader.ReadU32();
        Locator.Disk = Reader.ReadU32();
        Locator.EndOffset = Reader.ReadU32();
        Locator.EndOffset |= uint64_t(Reader.ReadU32()) << 32;
        Locator.TotalDisks = Reader.ReadU32();
    }
    return Signature == Ab_Zip64EndLocatorSignature;
}

bool AbZipReadZip64EndRecord(TStream& Stream, TAbZip64EndRecord& Record) {
    uint32_t Signature;
    {
        TBufferedReader Reader(Stream, TAbZip64EndRecord::FixedSize);
        auto ReadU64 = [&Reader] {
            const uint64_t Low = Reader.ReadU32();
            return Low | (uint64_t(Reader.ReadU32()) << 32);
        };
        Signature = Reader.ReadU32();
        Record.RecordSize = ReadU64();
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

std::optional<TAbZipAesInfo> AbZipExtraAes(std::string_view Extra) {
    const auto Body = ExtraBlock(Extra, 0x9901);
    if (!Body || Body->size() < 7) return std::nullopt;
    TAbZipAesInfo Info;
    Info.Version = static_cast<uint16_t>(LittleEndian(*Body, 0, 2));
    Info.Strength = static_cast<uint8_t>((*Body)[4]);
    Info.Method = static_cast<uint16_t>(LittleEndian(*Body, 5, 2));
    if (Body->substr(2, 2) != "AE" || (Info.Version != 1 && Info.Version != 2) ||
        TAbAesDecoder::KeySizeOf(Info.Strength) == 0)
        return std::nullopt;
    return Info;
}

// ---- Variable fields ---------------------------------------------------------------------------

char* TAbZipFieldArena::Allocate(size_t Size) {
    if (Size == 0) return nullptr;
    // A record larger than a quarter block gets a block of its own, so that the rest of the
    // current block is not thrown away for it.
    if (Size > BlockSize / 4) {
        FBlocks.push_back(std::make_unique<char[]>(Size));
        return FBlocks.back().get();
    }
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

void TAbZipFieldStore::Prepare(const bool Present[3], const uint16_t Length[3], TAbZipFieldArena* Arena) {
    Release();
    size_t Total = 0;
    FPresent = 0;
    for (int I = 0; I < 3; ++I) {
        FLength[I] = Present[I] ? Length[I] : 0;
        if (Present[I]) FPresent = static_cast<uint8_t>(FPresent | (1u << I));
        Total += FLength[I];
    }
    if (Total == 0) return;
    if (Arena) {
        FData = Arena->Allocate(Total);
    } else {
        FData = new char[Total]();
        FOwned = true;
    }
}

void TAbZipFieldStore::Set(TField F, const TAbZipBytes& Value) {
    std::string Parts[3];
    bool Present[3];
    uint16_t Length[3];
    for (int I = 0; I < 3; ++I) {
        const TField G = static_cast<TField>(I);
        Present[I] = G == F ? Value.has_value() : Has(G);
        Parts[I] = G == F ? Value.value_or(std::string()) : std::string(View(G));
        Length[I] = static_cast<uint16_t>(std::min<size_t>(Parts[I].size(), 0xFFFF));
    }
    Prepare(Present, Length, nullptr);
    for (int I = 0; I < 3; ++I)
        if (Length[I] > 0) std::memcpy(Data(static_cast<TField>(I)), Parts[I].data(), Length[I]);
}

// ---- TAbZipFileHeader ------------------------------------------------------------------------

void TAbZipFileHeader::SetFileName(const std::string& Value) {
    FFields.Set(TAbZipFieldStore::fName, Value.substr(0, Length16(Value)));
}

void TAbZipFileHeader::SetExtraField(const std::string& Value) {
    if (Value.empty())
        FFields.Set(TAbZipFieldStore::fExtra, std::nullopt);
    else
        FFields.Set(TAbZipFieldStore::fExtra, Value.substr(0, Length16(Value)));
}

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

uint8_t TAbZipFileHeader::ImplodeDictionarySize() const {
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
        FVersionNeededToExtract = Reader.ReadU16();
        FGeneralPurposeBitFlag = Reader.ReadU16();
        FCompressionMethod = Reader.ReadU16();
        FLastModFileTime = Reader.ReadU16();
        FLastModFileDate = Reader.ReadU16();
        FCRC32 = Reader.ReadU32();
        FCompressedField = Reader.ReadU32();
        FUncompressedField = Reader.ReadU32();
        const uint16_t NameLength = Reader.ReadU16();
        const uint16_t ExtraLength = Reader.ReadU16();
        ReadFields(Reader, NameLength, ExtraLength, 0, nullptr);
    }  // the reader gives back what it buffered beyond the record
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
        if (AbZipReadZip64Block(Extra, {true, true, false, false}, Values) == TAbZip64Block::Read) {
            FUncompressedSize64 = Values.UncompressedSize;
            FCompressedSize64 = Values.CompressedSize;
        } else if (AbZipReadZip64Block(Extra, {MarkedUncompressed, MarkedCompressed, false, false}, Values) ==
                   TAbZip64Block::Read) {
            if (MarkedUncompressed) FUncompressedSize64 = Values.UncompressedSize;
            if (MarkedCompressed) FCompressedSize64 = Values.CompressedSize;
        }
    }
    return true;
}

void TAbZipLocalFileHeader::WriteTo(TStream& Stream) const {
    TBufferedWriter Writer(Stream, BufferedRecordSize);
    Writer.WriteU32(ValidSignature());
    Writer.WriteU16(FVersionNeededToExtract);
    Writer.WriteU16(FGeneralPurposeBitFlag);
    Writer.WriteU16(FCompressionMethod);
    Writer.WriteU16(FLastModFileTime);
    Writer.WriteU16(FLastModFileDate);
    Writer.WriteU32(FCRC32);
    Writer.WriteU32(FCompressedField);
    Writer.WriteU32(FUncompressedField);
    Writer.WriteU16(FileNameLength());
    Writer.WriteU16(ExtraFieldLength());
    WriteField(Writer, FFields.View(TAbZipFieldStore::fName), FileNameLength());
    WriteField(Writer, FFields.View(TAbZipFieldStore::fExtra), ExtraFieldLength());
    Writer.FlushBuffer();
}

// ---- TAbZipDirectoryFileHeader -----------------------------------------------------------------

TAbZipDirectoryFileHeader::TAbZipDirectoryFileHeader() : TAbZipFileHeader(mCentral) {}

bool TAbZipDirectoryFileHeader::ReadFrom(TStream& Stream, TAbZipFieldArena* Arena) {
    {
        TBufferedReader Reader(Stream, BufferedRecordSize);
        FSignature = Reader.ReadU32();
        FVersionMadeBy = Reader.ReadU16();
        FVersionNeededToExtract = Reader.ReadU16();
        FGeneralPurposeBitFlag = Reader.ReadU16();
        FCompressionMethod = Reader.ReadU16();
        FLastModFileTime = Reader.ReadU16();
        FLastModFileDate = Reader.ReadU16();
        FCRC32 = Reader.ReadU32();
        FCompressedSize64 = Reader.ReadU32();
        FUncompressedSize64 = Reader.ReadU32();
        const uint16_t NameLength = Reader.ReadU16();
        const uint16_t ExtraLength = Reader.ReadU16();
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
    const TAbZip64Want Want{FUncompressedSize64 == 0xFFFFFFFF, FCompressedSize64 == 0xFFFFFFFF,
                            FRelativeOffset64 == 0xFFFFFFFF, FDiskNumber == 0xFFFF};
    if (!(Want.UncompressedSize || Want.CompressedSize || Want.RelativeOffset || Want.DiskNumberStart)) return true;
    // Without a Zip64 block an all-ones field is a value like any other, as it was before
    // Zip64 existed.
    TAbZip64Fields Values;
    switch (AbZipReadZip64Block(FFields.View(TAbZipFieldStore::fExtra), Want, Values)) {
        case TAbZip64Block::Absent: return true;
        case TAbZip64Block::Short: throw EAbZipInvalid();
        case TAbZip64Block::Read: break;
    }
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
        FDiskNumber = static_cast<uint16_t>(Values.DiskNumberStart);
        SetMark(mDiskMarked, true);
    }
    return true;
}

void TAbZipDirectoryFileHeader::WriteTo(TStream& Stream) const {
    TBufferedWriter Writer(Stream, BufferedRecordSize);
    Writer.WriteU32(ValidSignature());
    Writer.WriteU16(FVersionMadeBy);
    Writer.WriteU16(FVersionNeededToExtract);
    Writer.WriteU16(FGeneralPurposeBitFlag);
    Writer.WriteU16(FCompressionMethod);
    Writer.WriteU16(FLastModFileTime);
    Writer.WriteU16(FLastModFileDate);
    Writer.WriteU32(FCRC32);
    Writer.WriteU32(CompressedSize());
    Writer.WriteU32(UncompressedSize());
    Writer.WriteU16(FileNameLength());
    Writer.WriteU16(ExtraFieldLength());
    Writer.WriteU16(FileCommentLength());
    Writer.WriteU16(DiskNumberField());
    Writer.WriteU16(FInternalFileAttributes);
    Writer.WriteU32(FExternalFileAttributes);
    Writer.WriteU32(RelativeOffset());
    WriteField(Writer, FFields.View(TAbZipFieldStore::fName), FileNameLength());
    WriteField(Writer, FFields.View(TAbZipFieldStore::fExtra), ExtraFieldLength());
    WriteField(Writer, FFields.View(TAbZipFieldStore::fComment), FileCommentLength());
    Writer.FlushBuffer();
}

void TAbZipDirectoryFileHeader::SetFileComment(const std::string& Value) {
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
        FZipfileComment.emplace(FZipfileCommentLength, '\0');
        if (FZipfileCommentLength > 0) Reader.Read(&(*FZipfileComment)[0], FZipfileCommentLength);
    }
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
    WriteField(Writer, FZipfileComment ? std::string_view(*FZipfileComment) : std::string_view(),
               FZipfileCommentLength);
    Writer.FlushBuffer();
}

void TAbZipDirectoryFileFooter::SetZipfileComment(const std::string& Value) {
    FZipfileCommentLength = Length16(Value);
    FZipfileComment = Value.substr(0, FZipfileCommentLength);
}

// ---- TAbZipDataDescriptor ----------------------------------------------------------------------

void TAbZipDataDescriptor::SaveFromItem(const TAbZipItem& Item) {
    CRC32 = Item.GetCRC32();
    CompressedSize = Item.GetCompressedSize();
    UncompressedSize = Item.GetUncompressedSize();
}

void TAbZipDataDescriptor::WriteTo(TStream& Stream) const {
    const uint32_t Values[3] = {CRC32, CompressedSize, UncompressedSize};
    for (uint32_t V : Values) {
        const uint8_t B[4] = {static_cast<uint8_t>(V), static_cast<uint8_t>(V >> 8), static_cast<uint8_t>(V >> 16),
                              static_cast<uint8_t>(V >> 24)};
        Stream.WriteBuffer(B, 4);
    }
}

// ---- TAbZipItem --------------------------------------------------------------------------------

TAbZipItem::TAbZipItem() = default;

TAbZipItem::~TAbZipItem() = default;

void TAbZipItem::ReadFrom(TStream& Stream, TAbZipFieldArena* Arena) {
    FItemInfo.ReadFrom(Stream, Arena);
    // The name is read through GetFileName from the record's bytes; the base class's copy of it
    // stays empty, and the disk name is made when it is first asked for.
    ResetDiskFileName();
    FAction = iaNone;
    FTagged = false;
}

std::string TAbZipItem::RawFileName() const { return std::string(FItemInfo.FileNameView()); }

bool TAbZipItem::NameIsUtf8() const {
    if (FItemInfo.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitUtf8) return true;
    // Unix zip tools store names in the encoding of the file system, which today is UTF-8;
    // they do not set bit 11 for it. A name that is valid UTF-8 is therefore taken as such.
    // Host 3 is Unix in the "version made by" byte.
    if ((FItemInfo.VersionMadeBy() >> 8) == 3) return IsValidUtf8(AbZipBytesText(FItemInfo.FileNameView()));
    return false;
}

std::string TAbZipItem::GetFileName() const {
    if (!FItemInfo.HasFileName()) return std::string();
    // Like a C buffer, the name ends at its first zero byte. Names longer than the classic 255
    // bytes are converted whole rather than cut: every byte of the name is the item's, and a
    // std::string cannot be overrun.
    const std::string Stored = AbZipBytesText(FItemInfo.FileNameView());
    // The engine's names are UTF-8; anything else was stored in the OEM code page.
    if (NameIsUtf8()) return Stored;
    return plat::OemToUtf8(Stored);
}

uint64_t TAbZipItem::GetCompressedSize() const { return FItemInfo.CompressedSize64(); }
uint32_t TAbZipItem::GetCRC32() const { return FItemInfo.CRC32(); }
uint32_t TAbZipItem::GetExternalFileAttributes() const { return FItemInfo.ExternalFileAttributes(); }
bool TAbZipItem::GetIsEncrypted() const { return FItemInfo.IsEncrypted(); }
uint16_t TAbZipItem::GetLastModFileDate() const { return FItemInfo.LastModFileDate(); }
uint16_t TAbZipItem::GetLastModFileTime() const { return FItemInfo.LastModFileTime(); }
uint64_t TAbZipItem::GetUncompressedSize() const { return FItemInfo.UncompressedSize64(); }

void TAbZipItem::SetCompressedSize(uint64_t Value) { FItemInfo.SetCompressedSize64(Value); }
void TAbZipItem::SetCRC32(uint32_t Value) { FItemInfo.SetCRC32(Value); }
void TAbZipItem::SetExternalFileAttributes(uint32_t Value) { FItemInfo.SetExternalFileAttributes(Value); }

void TAbZipItem::SetFileName(const std::string& Value) {
    FixDiskFileName();
    if (Value.empty())
        FItemInfo.SetFileNameBuffer(std::nullopt);
    else
        FItemInfo.SetFileNameBuffer(Value.substr(0, Length16(Value)));
}

void TAbZipItem::SetLastModFileDate(uint16_t Value) { FItemInfo.SetLastModFileDate(Value); }
void TAbZipItem::SetLastModFileTime(uint16_t Value) { FItemInfo.SetLastModFileTime(Value); }

void TAbZipItem::SetUncompressedSize(uint64_t Value) { FItemInfo.SetUncompressedSize64(Value); }

void TAbZipItem::SetExtraField(const std::string& Value) { FItemInfo.SetExtraField(Value); }

// ---- TAbZipArchive -----------------------------------------------------------------------------

TAbZipArchive::TAbZipArchive(const std::string& FileName, uint16_t Mode) : TAbArchive(FileName, Mode) { InitZip(); }

TAbZipArchive::TAbZipArchive(TStream* Stream, bool OwnsStream, const std::string& ArchiveName)
    : TAbArchive(Stream, OwnsStream, ArchiveName) {
    InitZip();
}

TAbZipArchive::~TAbZipArchive() {
    FBatch.reset();  // its threads read the items
    // Items hold decoders that refer to our stream variable: free them while it still exists
    // (the model's destructor would do it too, but only after this part of the object is gone).
    for (int32_t I = FItemList->Count() - 1; I >= 0; --I) delete FItemList->ItemAt(I);
    FItemList->Reset();
}

void TAbZipArchive::InitZip() {
    FCompressionMethodToUse = smBestMethod;
    FInfo = std::make_unique<TAbZipDirectoryFileFooter>();
    FStoreOptions.Include(soStripDrive);
    FDeflationOption = doNormal;
    FPasswordRetries = 3;
    FTempDirectory.clear();
    SetSpanningThreshold(0);
}

int64_t TAbZipArchive::FindEndOfCentralDirectory(TStream& Stream) {
    static const uint8_t Sig[4] = {0x50, 0x4B, 0x05, 0x06};
    // Zip64 archives reach past 4 GB: positions are 64-bit throughout.
    const int64_t Size = StreamSize64(Stream);
    // Windows are taken at 28, 56, 84, ... bytes from the end; from the second on they are 32
    // bytes long so that each overlaps the one after it by the length of a signature. The
    // first match in the first window that has one wins.
    //
    // A file without an end record is searched to its start, and a seek and a read for every
    // 28 bytes made that search cost more than a million calls for a 20 MB file. So a run of
    // windows is read with one call and searched in memory, window by window as before; a
    // run whose read does not deliver every byte is taken again window by window, so that
    // what a failing stream gives is searched exactly as it always was.
    constexpr int64_t WindowsPerRun = 2048;
    std::vector<uint8_t> Run;
    auto SearchWindow = [](const uint8_t* Window, int32_t Got) -> int32_t {
        for (int32_t I = 0; I + 4 <= Got; ++I)
            if (std::memcmp(Window + I, Sig, 4) == 0) return I;
        return -1;
    };
    for (int64_t First = 1; 28 * First < Size; First += WindowsPerRun) {
        const int64_t Last = std::min(First + WindowsPerRun - 1, (Size - 1) / 28);
        const int64_t RunStart = Size - 28 * Last;
        const int64_t RunEnd = First == 1 ? Size : Size - 28 * First + 32;
        Run.resize(static_cast<size_t>(RunEnd - RunStart));
        Stream.Seek64(RunStart, soFromBeginning);
        const bool Whole =
            Stream.Read(Run.data(), static_cast<int32_t>(Run.size())) == static_cast<int32_t>(Run.size());
        for (int64_t K = First; K <= Last; ++K) {
            const int64_t Start = Size - 28 * K;
            const int32_t Want = K == 1 ? 28 : 32;
            int32_t Found;
            if (Whole) {
                Found = SearchWindow(Run.data() + (Start - RunStart), Want);
            } else {
                uint8_t Window[32];
                Stream.Seek64(Start, soFromBeginning);
                Found = SearchWindow(Window, Stream.Read(Window, Want));
            }
            if (Found >= 0) {
                Stream.Seek64(Start + Found, soFromBeginning);
                return Start + Found;
            }
        }
    }
    return -1;
}

TStream* TAbZipArchive::OpenImage(const std::string& Name) {
    // Shared for reading as the archive's first file is: on Windows a bare fmOpenRead shares
    // nothing, so a second reader of the same set (another extraction, a virus scanner's
    // opening) would find the image refused.
    auto* Image = new TFileStream(Name, fmOpenRead | fmShareDenyWrite);
    Image->ReadAhead();
    return Image;
}

void TAbZipArchive::OpenSpanDisk(int32_t DiskNumber, TStream*& Stream, bool& Abort) {
    Abort = false;
    const bool OurVariable = &Stream == &FStream;
    if (!OurVariable || FOwnsStream) delete Stream;
    Stream = nullptr;
    if (OurVariable) FOwnsStream = true;  // whatever is opened here is the archive's

    std::string Name = FArchiveName;
    if (FDriveIsRemovable) {
        if (DiskNumber >= 0)
            RequestNthDisk(static_cast<uint8_t>(DiskNumber + 1), Abort);
        else
            RequestLastDisk(Abort);
        if (Abort) throw EAbUserAbort();
        Stream = OpenImage(Name);
    } else if (OnRequestImage) {
        OnRequestImage(*this, DiskNumber, Name, Abort);
        if (Abort) throw EAbUserAbort();
        Stream = OpenImage(Name);
    } else if (DiskNumber >= 0) {
        if (DiskNumber != 0) SpannedImageName(Name, static_cast<uint16_t>(DiskNumber));
        if (!plat::FileExists(Name)) throw EAbFileNotFound();
        Stream = OpenImage(Name);
    } else {
        // The last image is the one that holds the end record; each name is made from the
        // previous one.
        for (uint16_t Image = 1; Image <= 99; ++Image) {
            SpannedImageName(Name, Image);
            if (!plat::FileExists(Name)) throw EAbFileNotFound();
            std::unique_ptr<TStream> Candidate(OpenImage(Name));
            if (FindEndOfCentralDirectory(*Candidate) != -1) {
                Stream = Candidate.release();
                return;
            }
        }
        throw EAbFileNotFound();
    }
}

void TAbZipArchive::OpenSpanDisk(int32_t DiskNumber) {
    bool Abort = false;
    OpenSpanDisk(DiskNumber, FStream, Abort);
}

void TAbZipArchive::ReadDirectory() {
    try {
        bool Abort = false;
        uint64_t LowestOffset = 0x7FFFFFFF;
        // A failed disk change of an earlier load leaves no stream to read.
        if (FStream == nullptr) throw EAbNoArchive();
        if (StreamSize64(*FStream) == 0) return;

        FStream->Seek(0, soFromBeginning);
        uint8_t Tag[2] = {0, 0};
        FStream->Read(Tag, 2);
        FIsExecutable = Tag[0] == 'M' && Tag[1] == 'Z';
        const bool StartsWithPK = Tag[0] == 'P' && Tag[1] == 'K';
        if (IsFileStream(FStream)) FDriveIsRemovable = IsRemovableDrive(FArchiveName);

        int64_t TailPosition = FindEndOfCentralDirectory(*FStream);
        if (TailPosition == -1) {
            if (!IsFileStream(FStream)) throw EAbZipBadSpanStream();
            if (!StartsWithPK) throw EAbZipInvalid();
            // The first disk of a spanned set: the end record is on the last one.
            while (TailPosition == -1) {
                OpenSpanDisk(-1, FStream, Abort);
                TailPosition = FindEndOfCentralDirectory(*FStream);
            }
            FSpanned = true;
        }

        FInfo->ReadFrom(*FStream);
        FCurrentDisk = FInfo->DiskNumber();
        // Where the central records end: at the end record, or in a Zip64 archive at the Zip64
        // end record in front of it, which may stand on another disk.
        int64_t DirectoryEnd = TailPosition;
        uint32_t EndDisk = FInfo->DiskNumber();
        ReadZip64End(TailPosition, DirectoryEnd, EndDisk);

        // The current disk changes only once its disk is open, since it names the disk the
        // stream reads; after a failed change there is no stream, and the number stays.
        const uint32_t StartDisk = FInfo->StartDiskNumber32();
        if (FSpanned && FCurrentDisk != StartDisk) {
            OpenSpanDisk(static_cast<int32_t>(StartDisk), FStream, Abort);
            FCurrentDisk = static_cast<uint16_t>(StartDisk);
        }

        // Bytes glued in front without the offsets changed: every offset is off by as many.
        // Only for a plain archive of one file: a Zip64 end record stands between the directory
        // and the end record, and its own offsets would have to move too.
        const bool HasZip64End = DirectoryEnd != TailPosition;
        FOffsetShift = FSpanned || HasZip64End || TailPosition > INT32_MAX
                           ? 0
                           : AbDirectoryShift(*FStream, FInfo->DirectoryOffset(), FInfo->DirectorySize(),
                                              static_cast<int32_t>(TailPosition));
        // An offset beyond what a position can name is past any end: reading there fails as
        // reading past the end does.
        const uint64_t Offset = FInfo->DirectoryOffset64() + static_cast<uint64_t>(FOffsetShift);
        if (Offset > uint64_t(INT64_MAX) || FStream->Seek64(static_cast<int64_t>(Offset), soFromBeginning) < 0)
            FStream->Seek64(0, soFromEnd);

        // The end record's count sizes the list once. A central record takes at least 46 bytes,
        // so a count the directory cannot hold (a damaged or hostile record) reserves no more
        // than the directory's size allows, nor than the disk that ends it could hold.
        FItemList->Reserve(static_cast<int32_t>(std::min<uint64_t>(
            {FInfo->TotalEntries64(), FInfo->DirectorySize64() / 46 + 1, uint64_t(DirectoryEnd) / 46 + 1})));

        int64_t RecordsRead = 0;
        while (!(FStream->Seek64(0, soFromCurrent) == DirectoryEnd && EndDisk == FCurrentDisk)) {
            // A directory continues on the next disk where this disk's stream ends. The count of
            // entries in the end record is that of the last disk only, so comparing the records
            // read so far with it switched disks too early (dropping items) once the directory
            // ran over more than two disks.
            if (FSpanned && FStream->Seek64(0, soFromCurrent) == StreamSize64(*FStream)) {
                OpenSpanDisk(static_cast<uint16_t>(FCurrentDisk + 1), FStream, Abort);
                ++FCurrentDisk;
            }
            auto Item = std::make_unique<TAbZipItem>();
            Item->ReadFrom(*FStream, &FArena);
            if (FOffsetShift != 0)
                Item->SetRelativeOffset(Item->RelativeOffset() + static_cast<uint32_t>(FOffsetShift));
            if (FIsExecutable) LowestOffset = std::min(LowestOffset, Item->RelativeOffset64());
            TAbZipItem* Appended = Item.get();
            FItemList->Append(Item.release());
            Appended->SetAction(iaNone);

            ++RecordsRead;
            // An end record that counts no items while the directory holds some reports 0; the
            // value is a byte, as the progress events take it.
            const uint64_t Total = FInfo->TotalEntries64();
            const uint8_t Progress = Total == 0 ? 0 : static_cast<uint8_t>(uint64_t(RecordsRead) * 100u / Total);
            ReportArchiveProgress(Progress, Abort);
            if (Abort) {
                FStatus = stInvalid;
                throw EAbUserAbort();
            }
        }

        bool Ignored = false;
        ReportArchiveProgress(100, Ignored);
        if (FIsExecutable) FStubSize = static_cast<int32_t>(LowestOffset);
        FIsDirty = false;
    } catch (...) {
        FStatus = stInvalid;
        throw;
    }
}

void TAbZipArchive::ReadZip64End(int64_t TailPosition, int64_t& DirectoryEnd, uint32_t& EndDisk) {
    // The locator stands right before the end record; without one the archive has no Zip64
    // records, and the end record's fields hold the values, all-ones fields included.
    if (TailPosition < TAbZip64Locator::FixedSize) return;
    TAbZip64Locator Locator;
    FStream->Seek64(TailPosition - TAbZip64Locator::FixedSize, soFromBeginning);
    if (!AbZipReadZip64Locator(*FStream, Locator)) return;

    // The end record's disk number may be the marker 0xFFFF: an archive of one file is disk 0
    // (whatever count of disks its locator gives), the last disk of a set the one its locator
    // counts up to.
    if (FInfo->DiskNumber() == 0xFFFF) {
        if (!FSpanned)
            FCurrentDisk = 0;
        else if (Locator.TotalDisks > 0 && Locator.TotalDisks - 1 <= 0xFFFF)
            FCurrentDisk = static_cast<uint16_t>(Locator.TotalDisks - 1);
    }
    // The Zip64 end record must lie wholly before the locator on its disk, or on an earlier
    // disk of a spanned set; anything else points nowhere.
    if (Locator.Disk > FCurrentDisk) throw EAbZipInvalid();
    int64_t Limit = TailPosition - TAbZip64Locator::FixedSize;
    if (Locator.Disk != FCurrentDisk) {
        if (!FSpanned) throw EAbZipInvalid();
        bool Abort = false;
        OpenSpanDisk(static_cast<int32_t>(Locator.Disk), FStream, Abort);
        FCurrentDisk = static_cast<uint16_t>(Locator.Disk);
        Limit = StreamSize64(*FStream);
    }
    if (Locator.EndOffset > uint64_t(Limit) || uint64_t(Limit) - Locator.EndOffset < TAbZip64EndRecord::FixedSize)
        throw EAbZipInvalid();
    TAbZip64EndRecord Record;
    FStream->Seek64(static_cast<int64_t>(Locator.EndOffset), soFromBeginning);
    if (!AbZipReadZip64EndRecord(*FStream, Record)) throw EAbZipInvalid();

    // What the record says must fit the archive: its own size, its disks, a directory that
    // ends before the record when both are on one disk, and a count of items that records of
    // at least 46 bytes each can make in the directory's size.
    const uint64_t Room = uint64_t(Limit) - Locator.EndOffset;
    if (Record.RecordSize < TAbZip64EndRecord::FixedSize - 12 || Record.RecordSize > Room - 12) throw EAbZipInvalid();
    if (Record.DiskNumber != Locator.Disk || Record.StartDiskNumber > Record.DiskNumber) throw EAbZipInvalid();
    if (Record.EntriesOnDisk > Record.TotalEntries || Record.TotalEntries > Record.DirectorySize / 46)
        throw EAbZipInvalid();
    if (Record.StartDiskNumber == Record.DiskNumber &&
        (Record.DirectoryOffset > Locator.EndOffset ||
         Record.DirectorySize > Locator.EndOffset - Record.DirectoryOffset))
        throw EAbZipInvalid();
    FInfo->ApplyZip64(Record);
    DirectoryEnd = static_cast<int64_t>(Locator.EndOffset);
    EndDisk = Locator.Disk;
}

void TAbZipArchive::WriteArchive() {
    // This program only ever writes the one archive that needs no compressor: the empty one,
    // which is its end record (with the comment) alone.
    if (Count() > 0) throw EAbZipNoInsertion();
    if (FStream == nullptr) throw EAbBadStream();
    FInfo->SetDiskNumber(0);
    FInfo->SetStartDiskNumber(0);
    FInfo->SetEntriesOnDisk(0);
    FInfo->SetTotalEntries(0);
    FInfo->SetDirectorySize(0);
    FInfo->SetDirectoryOffset(0);
    FStream->Seek(0, soFromBeginning);
    FInfo->WriteTo(*FStream);
    FStream->SetSize(FStream->GetPosition());
}

TAbArchiveItem* TAbZipArchive::NewItem(const std::string& FileName) {
    auto Item = std::make_unique<TAbZipItem>();
    Item->SetCompressionMethod(8);
    Item->SetGeneralPurposeBitFlag(0);
    Item->SetCompressedSize(0);
    Item->SetCRC32(0);
    Item->SetExtraField(std::string());
    Item->SetRelativeOffset(0);
    std::string Full = plat::ExpandFileName(FileName);
    Item->SetDiskFileName(plat::Utf8ToOem(Full.substr(0, 259)));
    Item->SetFileName(plat::Utf8ToOem(StoredNameFor(FileName).substr(0, 259)));
    return Item.release();
}

std::string TAbZipArchive::StoredNameFor(const std::string& Value) {
    FStoreOptions.Include(soStripDrive);
    std::string Name = Value;
    if (FDOSMode) {
        const bool Absolute = (Name.size() >= 2 && Name[1] == ':') || (!Name.empty() && Name[0] == '\\');
        if (!Absolute && !FBaseDirectory.empty()) Name = FBaseDirectory + "\\" + Name;
        // The short (8.3) form needs a file-system query the platform layer does not offer;
        // names stay in their long form.
    }
    StripDrive(Name);
    if (!Name.empty() && Name[0] == '\\') Name.erase(0, 1);
    if (FStoreOptions.Contains(soStripPath)) {
        const size_t P = Name.find_last_of("\\:");
        if (P != std::string::npos) Name = Name.substr(P + 1);
    }
    if (FStoreOptions.Contains(soRemoveDots)) StripDots(Name);
    std::replace(Name.begin(), Name.end(), '\\', '/');
    return Name;
}

void TAbZipArchive::ExtractItemToFile(int32_t Index, const std::string& UseName) {
    TAbZipItem* Item = ItemAt(Index);
    if (!ExtractHelper) throw EAbZipNoExtraction();
    ExtractHelper(*this, *Item, UseName);
}

void TAbZipArchive::ExtractItemToStream(int32_t Index, TStream* OutStream) {
    TAbZipItem* Item = ItemAt(Index);
    if (!ExtractToStreamHelper) throw EAbZipNoExtraction();
    ExtractToStreamHelper(*this, *Item, OutStream);
}

void TAbZipArchive::VerifyItem(int32_t Index) {
    TAbZipItem* Item = ItemAt(Index);
    if (!TestHelper) throw EAbZipNoExtraction();
    TestHelper(*this, *Item);
}

void TAbZipArchive::BeginBatch(const std::vector<int32_t>& Indices) {
    FBatch.reset();
    FDecodedAhead = 0;
    FDecodedAheadByExtraction = 0;
    // A spanned set changes disks in the middle of items, which only the extraction's own
    // thread may ask for.
    if (BatchHelper && !FSpanned) FBatch = BatchHelper(*this, Indices);
}

void TAbZipArchive::EndBatch() {
    if (FBatch) {
        FDecodedAhead = FBatch->Delivered();
        FDecodedAheadByExtraction = FBatch->DeliveredByExtraction();
    }
    FBatch.reset();
}

TAbDecryptor& TAbZipArchive::AttachDecoder(TAbZipItem& Item) {
    Item.SetDecoder(MakeDecoder(Item, FStream));
    return *Item.Decoder();
}

std::unique_ptr<TAbDecryptor> TAbZipArchive::MakeDecoder(const TAbZipItem& Item, TStream*& Stream) const {
    std::unique_ptr<TAbDecryptor> Decoder;
    if (Item.CompressionMethod() == Ab_ZipAesMethod) {
        const TAbZipBytes Extra = Item.ItemInfo().ExtraField();
        const auto Aes = Extra ? AbZipExtraAes(*Extra) : std::nullopt;
        if (!Aes) throw EAbZipInvalidMethod();
        Decoder = std::make_unique<TAbAesDecoder>(FPassword, Stream, Aes->Strength, Aes->Version);
    } else {
        auto Traditional = std::make_unique<TAbZDecoder>(FPassword, Stream, Item.GetCRC32(), true);
        if (Item.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitDataDescriptor)
            Traditional->SetDataDescriptorCheck(Item.GetLastModFileTime());
        Decoder = std::move(Traditional);
    }
    Decoder->OnNeedPassword = OnNeedPassword;
    Decoder->SetRetries(FPasswordRetries);
    return Decoder;
}

void TAbZipArchive::SetZipfileComment(const std::string& Value) {
    FInfo->SetZipfileComment(Value);
    if (!Value.empty()) FIsDirty = true;
}

namespace {

bool AskForDisk(const std::string& Text, bool& Abort) {
    std::string Caption = ArchiveStrings().GetAsString(AbDiskRequestCaption).substr(0, 80);
    const plat::TMsgBoxResult R = plat::MessageBox(Text.substr(0, 255), Caption, plat::mbOKCancel);
    Abort = R == plat::mrCancel;
    return Abort;
}

}  // namespace

void TAbZipArchive::RequestLastDisk(bool& Abort) {
    Abort = false;
    if (OnRequestLastDisk) {
        OnRequestLastDisk(*this, Abort);
        return;
    }
    AskForDisk(ArchiveStrings().GetAsString(AbLastDiskRequest), Abort);
}

void TAbZipArchive::RequestNthDisk(uint8_t DiskNumber, bool& Abort) {
    Abort = false;
    if (OnRequestNthDisk) {
        OnRequestNthDisk(*this, DiskNumber, Abort);
        return;
    }
    AskForDisk(Format(ArchiveStrings().GetAsString(AbDiskNumRequest), {static_cast<int32_t>(DiskNumber)}), Abort);
}

void TAbZipArchive::RequestBlankDisk(bool& Abort) {
    Abort = false;
    FSpanned = true;
    if (OnRequestBlankDisk) {
        OnRequestBlankDisk(*this, Abort);
        return;
    }
    AskForDisk(ArchiveStrings().GetAsString(AbBlankDisk), Abort);
}
