#include "zip/AbZipSalvage.h"

#include <algorithm>

#include "zip/AbZipRecords.h"

namespace {

constexpr uint32_t CentralRecordSignature = 0x02014B50;
constexpr uint32_t LocalHeaderSignature = 0x04034B50;
constexpr int32_t CentralRecordFixedSize = 46;
constexpr int32_t LocalOffsetField = 42;  // in a central record

uint32_t Get32(const uint8_t* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// Count bytes at Position, or false when the stream has not that many there.
bool ReadAt(TStream& Stream, int64_t Position, uint8_t* Buffer, int32_t Count) {
    if (Position < 0 || Position > 0x7FFFFFFF) return false;
    if (Stream.Seek(static_cast<int32_t>(Position), soFromBeginning) != Position) return false;
    return Stream.Read(Buffer, Count) == Count;
}

// Whether a central record stands at Position whose item's local header, moved by Shift,
// stands where it then says.
bool CentralRecordAt(TStream& Stream, int64_t Position, int64_t Shift) {
    uint8_t Record[CentralRecordFixedSize];
    if (!ReadAt(Stream, Position, Record, CentralRecordFixedSize) || Get32(Record) != CentralRecordSignature)
        return false;
    uint8_t Local[4];
    return ReadAt(Stream, int64_t(Get32(Record + LocalOffsetField)) + Shift, Local, 4) &&
           Get32(Local) == LocalHeaderSignature;
}

}  // namespace

int32_t AbDirectoryShift(TStream& Stream, uint32_t DirectoryOffset, uint32_t DirectorySize, int32_t EndRecordPosition) {
    if (DirectorySize == 0 || EndRecordPosition < 0) return 0;
    const int64_t StatedEnd = int64_t(DirectoryOffset) + DirectorySize;
    const int64_t Shift = int64_t(EndRecordPosition) - StatedEnd;
    if (Shift <= 0) return 0;
    const int32_t Saved = Stream.GetPosition();
    // The records are taken where they are stated whenever one stands there: other records
    // (a Zip64 end record and its locator) may rightly lie between the directory and the end
    // record. A damaged offset is no glued stub either: the first item's local header must
    // stand moved by as many bytes as the directory.
    const bool Moved =
        !CentralRecordAt(Stream, DirectoryOffset, 0) && CentralRecordAt(Stream, DirectoryOffset + Shift, Shift);
    Stream.SetPosition(Saved);
    return Moved ? static_cast<int32_t>(Shift) : 0;
}

namespace {

constexpr uint32_t DescriptorSignature = 0x08074B50;
constexpr size_t LocalHeaderFixedSize = 30;
constexpr size_t DescriptorSize = 16;  // with its signature
constexpr uint16_t DescriptorFlag = 0x0008;
constexpr uint16_t MostItems = 0xFFFF;

}  // namespace

int32_t AbSalvageArchive(TStream& In, TStream& Out, std::vector<TAbSalvageLoss>& Losses) {
    if (In.GetSize() <= 0) return 0;
    // The signatures are looked for in the bytes of a copy in memory, and the records found are
    // read from it through the record classes.
    TMemoryStream Copy;
    Copy.LoadFromStream(In);
    const uint8_t* const D = static_cast<const uint8_t*>(Copy.Memory());
    const size_t N = static_cast<size_t>(Copy.GetSize());
    auto FindSignature = [&](uint32_t Signature, size_t From) -> size_t {
        for (size_t At = From; At + 4 <= N; ++At)
            if (D[At] == 'P' && D[At + 1] == 'K' && Get32(D + At) == Signature) return At;
        return N;
    };
    // The descriptor whose signature stands at Q, when it is whole.
    auto ReadDescriptor = [&](size_t Q, TAbZipDataDescriptor& Descriptor) {
        if (Q + DescriptorSize > N) return false;
        Copy.SetPosition(static_cast<int32_t>(Q + 4));
        Descriptor.ReadFrom(Copy);
        return true;
    };

    TMemoryStream Directory;
    size_t KeptEnd = 0;  // the bytes of In that the rebuilt archive keeps
    int32_t Recovered = 0;
    size_t At = FindSignature(LocalHeaderSignature, 0);
    while (At < N) {
        auto Lose = [&](const std::string& Name, const std::string& Why) {
            Losses.push_back({Name, Why});
            At = FindSignature(LocalHeaderSignature, At + 4);
        };
        TAbZipLocalFileHeader Local;
        Copy.SetPosition(static_cast<int32_t>(At));
        bool Whole = true;
        try {
            Local.ReadFrom(Copy);
        } catch (const EReadError&) {
            Whole = false;  // the header, its name or its extra field runs past the end
        }
        // A name cut off by the end is no name to report.
        const bool NameWhole = At + LocalHeaderFixedSize + Local.FileNameLength() <= N;
        const std::string Name =
            Whole || (At + LocalHeaderFixedSize <= N && NameWhole) ? std::string(Local.FileNameView()) : std::string();
        if (!Whole) {
            Lose(Name, "its local header is cut short");
            continue;
        }
        const size_t DataStart = static_cast<size_t>(Copy.GetPosition());
        uint32_t Crc = Local.CRC32();
        uint32_t Packed = Local.CompressedSize();
        uint32_t Unpacked = Local.UncompressedSize();
        size_t Next = 0;
        if (Local.GeneralPurposeBitFlag() & DescriptorFlag) {
            // The sizes follow the data: the first descriptor whose compressed size is the
            // distance from the data's start ends it.
            TAbZipDataDescriptor Descriptor;
            size_t Q = FindSignature(DescriptorSignature, DataStart);
            while (Q < N && !(ReadDescriptor(Q, Descriptor) && Descriptor.CompressedSize == Q - DataStart))
                Q = FindSignature(DescriptorSignature, Q + 1);
            if (Q >= N) {
                Lose(Name, "the end of its data (a data descriptor) was not found");
                continue;
            }
            Crc = Descriptor.CRC32;
            Packed = Descriptor.CompressedSize;
            Unpacked = Descriptor.UncompressedSize;
            Next = Q + DescriptorSize;
        } else {
            const size_t DataEnd = DataStart + Packed;
            if (DataEnd > N) {
                Lose(Name, "its data is cut short: " + std::to_string(DataEnd - N) + " of its " +
                               std::to_string(Packed) + " bytes are missing");
                continue;
            }
            Next = DataEnd;
        }
        if (Recovered == MostItems) {
            Lose(Name, "more items than one directory without Zip64 can list");
            continue;
        }
        // The central record repeats the local header, with the sizes found.
        TAbZipDirectoryFileHeader Central;
        Central.SetVersionMadeBy(Local.VersionNeededToExtract());  // on no host in particular
        Central.SetVersionNeededToExtract(Local.VersionNeededToExtract());
        Central.SetGeneralPurposeBitFlag(Local.GeneralPurposeBitFlag());
        Central.SetCompressionMethod(Local.CompressionMethodField());
        Central.SetLastModFileTime(Local.LastModFileTime());
        Central.SetLastModFileDate(Local.LastModFileDate());
        Central.SetCRC32(Crc);
        Central.SetCompressedSize(Packed);
        Central.SetUncompressedSize(Unpacked);
        Central.SetFileNameBuffer(std::string(Local.FileNameView()));
        Central.SetExtraFieldBuffer(Local.ExtraField());
        Central.SetRelativeOffset(static_cast<uint32_t>(At));
        Central.WriteTo(Directory);
        ++Recovered;
        KeptEnd = Next;
        At = FindSignature(LocalHeaderSignature, Next);
    }

    Out.WriteBuffer(D, static_cast<int32_t>(KeptEnd));
    TAbZipDirectoryFileFooter End;
    End.SetEntriesOnDisk(static_cast<uint16_t>(Recovered));
    End.SetTotalEntries(static_cast<uint16_t>(Recovered));
    End.SetDirectorySize(static_cast<uint32_t>(Directory.GetSize()));
    End.SetDirectoryOffset(static_cast<uint32_t>(KeptEnd));
    End.WriteTo(Directory);
    Out.WriteBuffer(Directory.Memory(), Directory.GetSize());
    return Recovered;
}
