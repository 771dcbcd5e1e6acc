#include "zip/AbZipSalvage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zip/AbZipRecords.h"

namespace {

constexpr uint32_t LocalHeaderSignature = 0x04034B50;

uint16_t Get16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

uint32_t Get32(const uint8_t* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

constexpr uint32_t DescriptorSignature = 0x08074B50;
constexpr size_t LocalHeaderFixedSize = 30;
constexpr size_t DescriptorSize = 16;  // with its signature
constexpr uint16_t DescriptorFlag = 0x0008;
constexpr uint16_t MostItems = 0xFFFF;

// Calls Found(Position, Bytes, Available) for each place of Signature in the stream, front to
// back, in one read of the stream in blocks: Bytes are the stream's bytes from Position on,
// Available of them (at least Wanted, unless the stream ends sooner).
template <typename F>
void ForEachSignature(TStream& Stream, int64_t Size, uint32_t Signature, size_t Wanted, F&& Found) {
    constexpr size_t BlockSize = 1 << 20;
    std::vector<uint8_t> Buffer(BlockSize + Wanted);
    int64_t BufferStart = 0;  // the stream position of Buffer[0]
    size_t Held = 0;
    int64_t Next = 0;  // the first position not yet looked at
    Stream.SetPosition(0);
    for (;;) {
        // Keep the bytes from Next on, and fill the rest.
        const size_t Keep = static_cast<size_t>(BufferStart + int64_t(Held) - Next);
        std::memmove(Buffer.data(), Buffer.data() + (Held - Keep), Keep);
        BufferStart = Next;
        Held = Keep;
        const int64_t Left = Size - (BufferStart + int64_t(Held));
        const size_t Room = Buffer.size() - Held;
        const int32_t Want = static_cast<int32_t>(std::min<int64_t>(Left, int64_t(Room)));
        if (Want > 0) Stream.ReadBuffer(Buffer.data() + Held, Want);
        Held += size_t(std::max(Want, 0));
        const bool Last = BufferStart + int64_t(Held) >= Size;
        // Positions whose Wanted bytes are all held, or every one at the end.
        const size_t Limit = Last ? Held : Held - Wanted;
        const uint8_t* const B = Buffer.data();
        for (size_t I = 0; I + 4 <= Held && I < Limit; ++I)
            if (B[I] == 'P' && B[I + 1] == 'K' && Get32(B + I) == Signature)
                Found(BufferStart + int64_t(I), B + I, std::min(Held - I, Wanted));
        Next = BufferStart + int64_t(Limit);
        if (Last) return;
    }
}

}  // namespace

int32_t AbSalvageArchive(TStream& In, TStream& Out, std::vector<TAbSalvageLoss>& Losses) {
    const int64_t N = In.GetSize();
    if (N <= 0) return 0;

    // One pass for the local headers: where each one starts, and for those whose sizes follow
    // their data (a data descriptor), where the data starts.
    std::vector<uint32_t> Headers;
    struct TOpenData {
        uint32_t Start;           // of the data
        uint32_t Descriptor = 0;  // where its descriptor stands; 0 while none was found
    };
    std::vector<TOpenData> Open;
    ForEachSignature(In, N, LocalHeaderSignature, LocalHeaderFixedSize,
                     [&](int64_t At, const uint8_t* B, size_t Available) {
                         Headers.push_back(static_cast<uint32_t>(At));
                         if (Available < LocalHeaderFixedSize || !(Get16(B + 6) & DescriptorFlag)) return;
                         const int64_t Start = At + int64_t(LocalHeaderFixedSize) + Get16(B + 26) + Get16(B + 28);
                         if (Start <= N) Open.push_back({static_cast<uint32_t>(Start)});
                     });
    std::sort(Open.begin(), Open.end(), [](const TOpenData& A, const TOpenData& B) { return A.Start < B.Start; });
    // One pass for the descriptors: each one ends the data of the header whose data starts as
    // far before it as its compressed size says, when no earlier descriptor did.
    if (!Open.empty())
        ForEachSignature(
            In, N, DescriptorSignature, DescriptorSize, [&](int64_t Q, const uint8_t* B, size_t Available) {
                if (Available < DescriptorSize) return;
                const int64_t Start = Q - int64_t(Get32(B + 8));
                if (Start < 0) return;
                const auto It = std::lower_bound(Open.begin(), Open.end(), static_cast<uint32_t>(Start),
                                                 [](const TOpenData& D, uint32_t Value) { return D.Start < Value; });
                for (auto J = It; J != Open.end() && J->Start == Start && J->Descriptor == 0; ++J)
                    J->Descriptor = static_cast<uint32_t>(Q);
            });
    auto DescriptorFor = [&](int64_t Start) -> int64_t {
        const auto It = std::lower_bound(Open.begin(), Open.end(), static_cast<uint32_t>(Start),
                                         [](const TOpenData& D, uint32_t Value) { return D.Start < Value; });
        return It != Open.end() && It->Start == Start && It->Descriptor != 0 ? int64_t(It->Descriptor) : int64_t(-1);
    };
    // The first local header at From or after it; N for none.
    auto HeaderFrom = [&](int64_t From) -> int64_t {
        const auto It = std::lower_bound(Headers.begin(), Headers.end(), static_cast<uint32_t>(std::min(From, N)));
        return It == Headers.end() || From > N ? N : *It;
    };

    // The records found are read from the archive through the record classes.
    TMemoryStream Directory;
    int64_t KeptEnd = 0;  // the bytes of In that the rebuilt archive keeps
    int32_t Recovered = 0;
    int64_t At = HeaderFrom(0);
    while (At < N) {
        auto Lose = [&](const std::string& Name, const std::string& Why) {
            Losses.push_back({Name, Why});
            At = HeaderFrom(At + 4);
        };
        TAbZipLocalFileHeader Local;
        In.SetPosition(static_cast<int32_t>(At));
        bool Whole = true;
        try {
            Local.ReadFrom(In);
        } catch (const EReadError&) {
            Whole = false;  // the header, its name or its extra field runs past the end
        }
        // A name cut off by the end is no name to report.
        const bool NameWhole = At + int64_t(LocalHeaderFixedSize) + Local.FileNameLength() <= N;
        const std::string Name = Whole || (At + int64_t(LocalHeaderFixedSize) <= N && NameWhole)
                                     ? std::string(Local.FileNameView())
                                     : std::string();
        if (!Whole) {
            Lose(Name, "its local header is cut short");
            continue;
        }
        const int64_t DataStart = In.GetPosition();
        uint32_t Crc = Local.CRC32();
        uint32_t Packed = Local.CompressedSize();
        uint32_t Unpacked = Local.UncompressedSize();
        int64_t Next = 0;
        if (Local.GeneralPurposeBitFlag() & DescriptorFlag) {
            // The sizes follow the data: the first descriptor whose compressed size is the
            // distance from the data's start ends it.
            const int64_t Q = DescriptorFor(DataStart);
            if (Q < 0) {
                Lose(Name, "the end of its data (a data descriptor) was not found");
                continue;
            }
            TAbZipDataDescriptor Descriptor;
            In.SetPosition(static_cast<int32_t>(Q + 4));
            Descriptor.ReadFrom(In);
            Crc = Descriptor.CRC32;
            Packed = Descriptor.CompressedSize;
            Unpacked = Descriptor.UncompressedSize;
            Next = Q + int64_t(DescriptorSize);
        } else {
            const int64_t DataEnd = DataStart + Packed;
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
        At = HeaderFrom(Next);
    }

    // The items' bytes are copied as they stand, in blocks.
    if (KeptEnd > 0) {
        In.SetPosition(0);
        Out.CopyFrom(In, static_cast<int32_t>(KeptEnd));
    }
    TAbZipDirectoryFileFooter End;
    End.SetEntriesOnDisk(static_cast<uint16_t>(Recovered));
    End.SetTotalEntries(static_cast<uint16_t>(Recovered));
    End.SetDirectorySize(static_cast<uint32_t>(Directory.GetSize()));
    End.SetDirectoryOffset(static_cast<uint32_t>(KeptEnd));
    End.WriteTo(Directory);
    Out.WriteBuffer(Directory.Memory(), Directory.GetSize());
    return Recovered;
}
