#include "zip/AbZipSalvage.h"

#include <algorithm>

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
constexpr uint32_t EndRecordSignature = 0x06054B50;
constexpr size_t LocalHeaderFixedSize = 30;
constexpr size_t DescriptorSize = 16;  // with its signature
constexpr uint16_t DescriptorFlag = 0x0008;
constexpr uint16_t MostItems = 0xFFFF;

uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

void Put16(std::string& Out, uint16_t V) {
    Out += static_cast<char>(V & 0xFF);
    Out += static_cast<char>(V >> 8);
}

void Put32(std::string& Out, uint32_t V) {
    Put16(Out, static_cast<uint16_t>(V & 0xFFFF));
    Put16(Out, static_cast<uint16_t>(V >> 16));
}

}  // namespace

int32_t AbSalvageArchive(TStream& In, TStream& Out, std::vector<TAbSalvageLoss>& Losses) {
    const int32_t Size = In.GetSize();
    if (Size <= 0) return 0;
    std::vector<uint8_t> Data(static_cast<size_t>(Size));
    In.SetPosition(0);
    In.ReadBuffer(Data.data(), Size);
    const uint8_t* const D = Data.data();
    const size_t N = Data.size();
    auto FindSignature = [&](uint32_t Signature, size_t From) -> size_t {
        for (size_t At = From; At + 4 <= N; ++At)
            if (D[At] == 'P' && D[At + 1] == 'K' && Get32(D + At) == Signature) return At;
        return N;
    };

    std::string Directory;
    size_t KeptEnd = 0;  // the bytes of In that the rebuilt archive keeps
    int32_t Recovered = 0;
    size_t At = FindSignature(LocalHeaderSignature, 0);
    while (At < N) {
        const uint8_t* H = D + At;
        auto Lose = [&](const std::string& Name, const std::string& Why) {
            Losses.push_back({Name, Why});
            At = FindSignature(LocalHeaderSignature, At + 4);
        };
        if (At + LocalHeaderFixedSize > N) {
            Lose(std::string(), "its local header is cut short");
            continue;
        }
        const uint16_t Flags = Get16(H + 6);
        uint32_t Crc = Get32(H + 14);
        uint32_t Packed = Get32(H + 18);
        uint32_t Unpacked = Get32(H + 22);
        const size_t NameLength = Get16(H + 26);
        const size_t ExtraLength = Get16(H + 28);
        const size_t DataStart = At + LocalHeaderFixedSize + NameLength + ExtraLength;
        // A name cut off by the end is no name to report.
        const bool NameWhole = At + LocalHeaderFixedSize + NameLength <= N;
        const std::string Name = NameWhole
                                     ? std::string(reinterpret_cast<const char*>(H + LocalHeaderFixedSize), NameLength)
                                     : std::string();
        if (DataStart > N) {
            Lose(Name, "its local header is cut short");
            continue;
        }
        size_t DataEnd = 0;
        size_t Next = 0;
        if (Flags & DescriptorFlag) {
            // The sizes follow the data: the first descriptor whose compressed size is the
            // distance from the data's start ends it.
            size_t Q = FindSignature(DescriptorSignature, DataStart);
            while (Q < N && !(Q + DescriptorSize <= N && Get32(D + Q + 8) == Q - DataStart))
                Q = FindSignature(DescriptorSignature, Q + 1);
            if (Q >= N) {
                Lose(Name, "the end of its data (a data descriptor) was not found");
                continue;
            }
            Crc = Get32(D + Q + 4);
            Packed = Get32(D + Q + 8);
            Unpacked = Get32(D + Q + 12);
            DataEnd = Q;
            Next = Q + DescriptorSize;
        } else {
            DataEnd = DataStart + Packed;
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
        Put32(Directory, CentralRecordSignature);
        Put16(Directory, Get16(H + 4));  // made by: as the version needed, on no host in particular
        Put16(Directory, Get16(H + 4));
        Put16(Directory, Flags);
        Put16(Directory, Get16(H + 8));   // method
        Put16(Directory, Get16(H + 10));  // time
        Put16(Directory, Get16(H + 12));  // date
        Put32(Directory, Crc);
        Put32(Directory, Packed);
        Put32(Directory, Unpacked);
        Put16(Directory, static_cast<uint16_t>(NameLength));
        Put16(Directory, static_cast<uint16_t>(ExtraLength));
        Put16(Directory, 0);  // comment
        Put16(Directory, 0);  // disk
        Put16(Directory, 0);  // internal attributes
        Put32(Directory, 0);  // external attributes
        Put32(Directory, static_cast<uint32_t>(At));
        Directory.append(reinterpret_cast<const char*>(H + LocalHeaderFixedSize), NameLength + ExtraLength);
        ++Recovered;
        KeptEnd = Next;
        At = FindSignature(LocalHeaderSignature, Next);
    }

    Out.WriteBuffer(D, static_cast<int32_t>(KeptEnd));
    std::string End;
    Put32(End, EndRecordSignature);
    Put16(End, 0);
    Put16(End, 0);
    Put16(End, static_cast<uint16_t>(Recovered));
    Put16(End, static_cast<uint16_t>(Recovered));
    Put32(End, static_cast<uint32_t>(Directory.size()));
    Put32(End, static_cast<uint32_t>(KeptEnd));
    Put16(End, 0);
    Directory += End;
    Out.WriteBuffer(Directory.data(), static_cast<int32_t>(Directory.size()));
    return Recovered;
}
