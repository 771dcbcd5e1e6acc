// Loading an archive from arbitrary bytes: end record search, central directory, item names,
// then testing every item (local header comparison and full decompression into a discarding
// stream, so no claimed size turns into memory).
//
// Then the same bytes with their central directory rewritten so that items share bytes: each
// record kept, repeated, or pointed at another record's local header or at any local header
// signature in the input (an item stored inside another's data, a header inside the
// directory), as the bytes of the input choose. In both archives the items that test good must
// hold bytes of their own: two of them that share more than the two bytes allowed, or an item
// tested good whose local header starts inside the directory, is a finding (the target aborts).
//
// Last, the input salvaged from its local headers: the rebuilt archive, when it loads, lists as
// many items as salvage said it recovered, or the target aborts; its items are tested too.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/AbZipOverlaps.h"
#include "zip/AbZipSalvage.h"
#include "zip/Abziptyp.h"

namespace {

uint32_t Get16(const uint8_t* P) { return uint32_t(P[0]) | (uint32_t(P[1]) << 8); }
uint32_t Get32(const uint8_t* P) { return Get16(P) | (Get16(P + 2) << 16); }
void Put32(uint8_t* P, uint32_t V) {
    for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}
void Append32(std::vector<uint8_t>& Out, uint32_t V) {
    for (int I = 0; I < 4; ++I) Out.push_back(uint8_t(V >> (8 * I)));
}
void Append16(std::vector<uint8_t>& Out, uint32_t V) {
    Out.push_back(uint8_t(V));
    Out.push_back(uint8_t(V >> 8));
}

// Tests every item of the archive in Data; then checks that the items that tested good lie in
// bytes of their own, before the directory that starts at DirectoryStart (when known).
void TestAndCheck(const uint8_t* Data, size_t Size) {
    struct TSpan {
        uint64_t Start, End;
        int32_t Index;
    };
    std::vector<TSpan> Good;
    int64_t DirectoryStart = -1;
    abfuzz::Expecting([&] {
        TAbZipArchive Archive(abfuzz::StreamOf(Data, Size).release(), true, "fuzz.zip");
        AbWireExtraction(Archive, TAbDecodeAheadUse::Off);
        Archive.SetPassword("fuzz");
        Archive.OpenDirectory();
        const bool Plain = !Archive.Spanned() && !Archive.Info().IsZip64() && Archive.OffsetShift() == 0;
        if (Plain) DirectoryStart = int64_t(Archive.Info().DirectoryOffset());
        for (int32_t I = 0; I < Archive.Count(); ++I) {
            TAbZipItem& Item = *Archive.ItemAt(I);
            (void)Item.GetFileName();
            (void)Item.ExtraField();
            bool Passed = false;
            abfuzz::Expecting([&] {
                Archive.VerifyItem(I);
                Passed = true;
            });
            const uint64_t At = Item.RelativeOffset64();
            if (!Passed || !Plain || At + 30 > Size) continue;
            const uint64_t Header = 30 + Get16(Data + At + 26) + Get16(Data + At + 28);
            Good.push_back({At, At + Header + Item.GetCompressedSize(), I});
        }
    });
    std::sort(Good.begin(), Good.end(), [](const TSpan& A, const TSpan& B) { return A.Start < B.Start; });
    for (size_t K = 0; K < Good.size(); ++K) {
        const bool InDirectory = DirectoryStart >= 0 && Good[K].Start >= uint64_t(DirectoryStart);
        const bool Shares = K > 0 && Good[K].Start + AbZipOverlapAllowance < Good[K - 1].End;
        if (InDirectory || Shares) {
            std::fprintf(stderr, "fuzz_load: item %d tested good but %s\n", Good[K].Index,
                         InDirectory ? "starts inside the central directory" : "shares bytes with another");
            std::abort();
        }
    }
}

// The input with its central directory rewritten so that items share bytes, or empty when the
// input has no plain directory to rewrite.
std::vector<uint8_t> Overlapping(const uint8_t* Data, size_t Size) {
    if (Size < 22) return {};
    size_t End = Size - 22;
    while (End > 0 && Get32(Data + End) != 0x06054B50) --End;
    if (Get32(Data + End) != 0x06054B50) return {};
    const uint32_t Count = Get16(Data + End + 10);
    const uint32_t DirectoryAt = Get32(Data + End + 16);
    if (DirectoryAt > End) return {};
    // The records as they stand.
    std::vector<std::vector<uint8_t>> Records;
    size_t At = DirectoryAt;
    for (uint32_t I = 0; I < Count && At + 46 <= End && Get32(Data + At) == 0x02014B50; ++I) {
        const size_t Length = 46 + Get16(Data + At + 28) + Get16(Data + At + 30) + Get16(Data + At + 32);
        if (At + Length > End) break;
        Records.emplace_back(Data + At, Data + At + Length);
        At += Length;
    }
    if (Records.empty()) return {};
    std::vector<uint32_t> Signatures;  // every local header signature of the input
    for (size_t P = 0; P + 4 <= Size; ++P)
        if (Data[P] == 'P' && Get32(Data + P) == 0x04034B50) Signatures.push_back(uint32_t(P));

    std::vector<uint8_t> Out(Data, Data + DirectoryAt);
    uint32_t Written = 0;
    for (size_t I = 0; I < Records.size() && Written < 0xFFFF; ++I) {
        // The choices come from the bytes of the input after the end record's fixed part, or
        // from the record itself when there are none.
        const uint8_t Choice = End + 22 + I < Size ? Data[End + 22 + I] : Records[I][14 + I % 16];
        std::vector<uint8_t> Record = Records[I];
        switch (Choice % 4) {
            case 0: break;
            case 1:  // twice
                Out.insert(Out.end(), Record.begin(), Record.end());
                ++Written;
                break;
            case 2:  // at another record's local header
                Put32(Record.data() + 42, Get32(Records[(I + 1 + Choice / 4) % Records.size()].data() + 42));
                break;
            case 3:  // at any local header signature
                if (!Signatures.empty()) Put32(Record.data() + 42, Signatures[(Choice / 4) % Signatures.size()]);
                break;
        }
        Out.insert(Out.end(), Record.begin(), Record.end());
        ++Written;
    }
    const uint32_t DirectorySize = uint32_t(Out.size() - DirectoryAt);
    Append32(Out, 0x06054B50);
    Append16(Out, 0);
    Append16(Out, 0);
    Append16(Out, Written);
    Append16(Out, Written);
    Append32(Out, DirectorySize);
    Append32(Out, DirectoryAt);
    Append16(Out, 0);
    return Out;
}

void SalvageAndCheck(const uint8_t* Data, size_t Size) {
    auto In = abfuzz::StreamOf(Data, Size);
    auto Out = std::make_unique<TMemoryStream>();
    std::vector<TAbSalvageLoss> Losses;
    int32_t Recovered = 0;
    abfuzz::Expecting([&] { Recovered = AbSalvageArchive(*In, *Out, Losses); });
    if (Recovered <= 0) return;
    Out->SetPosition(0);
    abfuzz::Expecting([&] {
        TAbZipArchive Archive(Out.release(), true, "salvaged.zip");
        AbWireExtraction(Archive, TAbDecodeAheadUse::Off);
        Archive.SetPassword("fuzz");
        Archive.OpenDirectory();
        if (Archive.Count() != Recovered) {
            std::fprintf(stderr, "fuzz_load: salvage recovered %d items, its archive lists %d\n", Recovered,
                         Archive.Count());
            std::abort();
        }
        for (int32_t I = 0; I < Archive.Count(); ++I) abfuzz::Expecting([&] { Archive.VerifyItem(I); });
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > (1u << 24)) return 0;
    TestAndCheck(Data, Size);
    const std::vector<uint8_t> Variant = Overlapping(Data, Size);
    if (!Variant.empty()) TestAndCheck(Variant.data(), Variant.size());
    SalvageAndCheck(Data, Size);
    return 0;
}
