// Items that share bytes: a second central record of one local header, a record that points into
// another item's data or into the central directory, data that quotes the next item's local
// header (Fifield's overlap bomb), a local extra field that pushes an item's data into the next
// item. The earlier item decodes; the one that overlaps it fails as such before any of its
// bytes are decoded; the archive's other items go on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/BitWriter.h"
#include "tests/support/Crc32.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"
#include "unzip/AbUnZPrc.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;
using namespace abtest;

namespace {

const std::string Overlap = EAbZipOverlap().Message();

std::string Outcome(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const std::exception& E) {
        return E.what();
    }
    return "";
}

// A raw deflate stream of one fixed-Huffman block: Count zero bytes (a zero, then copies of
// 258 at distance 1; Count - 1 a multiple of 258).
ZipBytes Zeros(int32_t Count) {
    TBitWriter W;
    W.Put(1, 1);  // last block
    W.Put(1, 2);  // fixed codes
    W.PutCode(0x30, 8);
    for (int32_t I = 0; I < (Count - 1) / 258; ++I) {
        W.PutCode(0xC5, 8);  // length 258
        W.PutCode(0, 5);     // distance 1
    }
    W.PutCode(0, 7);  // end of block
    return W.Data();
}

uint32_t CrcOfZeros(int32_t Count) {
    const std::vector<uint8_t> Bytes(size_t(Count), 0);
    return Crc32(Bytes);
}

// A deflate block that holds Bytes as they are, not the last one: what quotes the bytes that
// follow it in the archive.
ZipBytes StoredBlockHeader(size_t Length) {
    ZipBytes B{0x00};  // not the last, stored; the rest of the byte pads to the boundary
    ZipPut(B, uint32_t(Length), 2);
    ZipPut(B, uint32_t(~Length & 0xFFFF), 2);
    return B;
}

ZipRecord StoredRecord(const std::string& Name, const ZipBytes& Data) {
    return {Name, 0, Crc32(Data), uint32_t(Data.size()), uint32_t(Data.size()), {}};
}

void Append(ZipBytes& Out, const ZipBytes& More) { Out.insert(Out.end(), More.begin(), More.end()); }

struct TCase {
    const char* Label;
    std::function<ZipBytes()> Build;
    std::vector<std::string> Outcomes;  // of each item in directory order: "" or the failure
};

// The archive's items, each tested, extracted to a file and to memory, in directory order.
void ExpectOutcomes(const std::string& Name, const fs::path& Out, const std::vector<std::string>& Want) {
    auto A = OpenZip(Name);
    ASSERT_EQ(A->Count(), int32_t(Want.size()));
    A->SetBaseDirectory(Out.string());
    for (int32_t I = 0; I < A->Count(); ++I) {
        SCOPED_TRACE(A->ItemAt(I)->GetFileName());
        EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), Want[size_t(I)]);
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, A->ItemAt(I)->GetFileName()); }), Want[size_t(I)]);
        EXPECT_EQ(fs::exists(Out / A->ItemAt(I)->GetFileName()), Want[size_t(I)].empty());
        EXPECT_EQ(Outcome([&] { ExtractToMemory(*A, I); }), Want[size_t(I)]);
    }
}

// An item of deflated zeros whose compressed size claims Further bytes more than its data:
// inflate stops at the last block, so the claim alone does no harm until it reaches another
// item.
ZipRecord ZerosRecord(const std::string& Name, const ZipBytes& Data, uint32_t Further) {
    return {Name, 8, CrcOfZeros(259), uint32_t(Data.size()) + Further, 259, {}};
}

// a.txt, whose local header has an extra field of ExtraLength bytes and whose compressed size
// claims Further bytes more than its data, then b.txt.
ZipBytes ExtraPushesIntoNext(size_t ExtraLength, uint32_t Further) {
    const ZipBytes Data = Zeros(259);
    ZipRecord A = ZerosRecord("a.txt", Data, Further);
    A.LocalExtra.assign(ExtraLength, 0);
    if (ExtraLength >= 4) {
        A.LocalExtra[0] = 0xFE;  // a block of an unknown kind holding zeros
        A.LocalExtra[1] = 0xCA;
        A.LocalExtra[2] = uint8_t(ExtraLength - 4);
    }
    const ZipRecord B = StoredRecord("b.txt", ZipText("bee"));
    ZipBytes Out, Directory;
    ZipPutLocalHeader(Out, A);
    Append(Out, Data);
    const uint32_t BAt = uint32_t(Out.size());
    ZipPutLocalHeader(Out, B);
    Append(Out, ZipText("bee"));
    ZipPutCentralRecord(Directory, A, 0);
    ZipPutCentralRecord(Directory, B, BAt);
    ZipPutDirectory(Out, Directory, 2);
    return Out;
}

}  // namespace

TEST(Overlaps, TheItemThatOverlapsAnEarlierOneFails) {
    const TCase Cases[] = {
        {"a second record of one local header",
         [] {
             const ZipRecord A = StoredRecord("a.txt", ZipText("alpha"));
             ZipRecord B = A;
             B.Name = "b.txt";
             ZipBytes Out, Directory;
             ZipPutLocalHeader(Out, A);
             Append(Out, ZipText("alpha"));
             ZipPutCentralRecord(Directory, A, 0);
             ZipPutCentralRecord(Directory, B, 0);
             ZipPutDirectory(Out, Directory, 2);
             return Out;
         },
         {"", Overlap}},
        {"a record of an item stored inside another item's data",
         [] {
             // outer.bin holds a whole local header and data of its own.
             ZipBytes Inner;
             const ZipRecord In = StoredRecord("inner.txt", ZipText("hidden"));
             ZipPutLocalHeader(Inner, In);
             Append(Inner, ZipText("hidden"));
             const ZipRecord Outer = StoredRecord("outer.bin", Inner);
             ZipBytes Out, Directory;
             ZipPutLocalHeader(Out, Outer);
             const uint32_t InnerAt = uint32_t(Out.size());
             Append(Out, Inner);
             ZipPutCentralRecord(Directory, Outer, 0);
             ZipPutCentralRecord(Directory, In, InnerAt);
             ZipPutDirectory(Out, Directory, 2);
             return Out;
         },
         {"", Overlap}},
        {"data that quote the next item's local header, twice",
         [] {
             // c.txt holds zeros; b.txt's data quote c.txt's local header and go on with its
             // data, a.txt's quote b.txt's: each item is sound on its own.
             const ZipBytes Kernel = Zeros(259);
             const ZipRecord C = {"c.txt", 8, CrcOfZeros(259), uint32_t(Kernel.size()), 259, {}};
             ZipBytes CHeader;
             ZipPutLocalHeader(CHeader, C);
             ZipBytes BOut = CHeader;
             BOut.resize(BOut.size() + 259, 0);
             const ZipRecord B = {
                 "b.txt", 8, Crc32(BOut), uint32_t(5 + CHeader.size() + Kernel.size()), uint32_t(BOut.size()), {}};
             ZipBytes BHeader;
             ZipPutLocalHeader(BHeader, B);
             ZipBytes AOut = BHeader;
             Append(AOut, BOut);
             const ZipRecord A = {
                 "a.txt", 8, Crc32(AOut), uint32_t(5 + BHeader.size() + B.CompressedSize), uint32_t(AOut.size()), {}};
             ZipBytes Out, Directory;
             ZipPutLocalHeader(Out, A);
             Append(Out, StoredBlockHeader(BHeader.size()));
             const uint32_t BAt = uint32_t(Out.size());
             Append(Out, BHeader);
             Append(Out, StoredBlockHeader(CHeader.size()));
             const uint32_t CAt = uint32_t(Out.size());
             Append(Out, CHeader);
             Append(Out, Kernel);
             ZipPutCentralRecord(Directory, A, 0);
             ZipPutCentralRecord(Directory, B, BAt);
             ZipPutCentralRecord(Directory, C, CAt);
             ZipPutDirectory(Out, Directory, 3);
             return Out;
         },
         {"", Overlap, Overlap}},
        // The central records alone cannot show these: the least an item can take is its
        // offset + 30 + its compressed size; its local header's name and extra field come on
        // top, and are looked at before the item is decoded.
        {"a local extra field that pushes the data 10 bytes into the next item",
         [] { return ExtraPushesIntoNext(40, 10); },
         {Overlap, ""}},
        {"two bytes shared with the next item, as some jar files have",
         [] { return ExtraPushesIntoNext(0, 2); },
         {"", ""}},
        {"three bytes shared with the next item", [] { return ExtraPushesIntoNext(0, 3); }, {Overlap, ""}},
        {"an item's data that runs into the central directory",
         [] {
             const ZipBytes Data = Zeros(259);
             const ZipRecord A = ZerosRecord("a.txt", Data, 20);
             ZipBytes Out, Directory;
             ZipPutLocalHeader(Out, A);
             Append(Out, Data);
             ZipPutCentralRecord(Directory, A, 0);
             ZipPutDirectory(Out, Directory, 1);
             return Out;
         },
         {Overlap}},
        {"a record of an item inside the central directory (another record's comment)",
         [] {
             const ZipRecord A = StoredRecord("a.txt", ZipText("alpha"));
             const ZipRecord In = StoredRecord("in.txt", ZipText("hidden"));
             ZipBytes Hidden;
             ZipPutLocalHeader(Hidden, In);
             Append(Hidden, ZipText("hidden"));
             ZipBytes Out, Directory;
             ZipPutLocalHeader(Out, A);
             Append(Out, ZipText("alpha"));
             const uint32_t DirectoryAt = uint32_t(Out.size());
             ZipPutCentralRecord(Directory, A, 0);
             // a.txt's record with a comment that holds in.txt's local header and data
             Directory[32] = uint8_t(Hidden.size());
             const uint32_t HiddenAt = DirectoryAt + uint32_t(Directory.size());
             Append(Directory, Hidden);
             ZipPutCentralRecord(Directory, In, HiddenAt);
             ZipPutDirectory(Out, Directory, 2);
             return Out;
         },
         {"", Overlap}},
    };
    const fs::path Dir = ScratchDir("overlaps");
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        const fs::path Out = Dir / "out";
        fs::remove_all(Out);
        fs::create_directories(Out);
        WriteFile((Dir / "case.zip").string(), C.Build());
        ExpectOutcomes((Dir / "case.zip").string(), Out, C.Outcomes);
    }
}

namespace {

// Fifield's quoted-overlap bomb: Count items whose data each quote the next item's local
// header in a stored deflate block and go on with the next item's data; the last holds
// KernelZeros zeros. Decoded one by one, item I makes the Count - 1 - I local headers after it
// and the zeros: in all about Count times the kernel. Gives the archive.
ZipBytes QuotedOverlapBomb(int32_t Count, int32_t KernelZeros) {
    const ZipBytes Kernel = Zeros(KernelZeros);
    // From the last item to the first: each one's sizes and CRC-32 follow from the next one's.
    std::vector<ZipRecord> Records(static_cast<size_t>(Count));
    std::vector<ZipBytes> Headers(static_cast<size_t>(Count));
    ZipBytes Tail(static_cast<size_t>(KernelZeros), 0);  // what the item being made decodes to, after its quotes
    uint32_t Packed = uint32_t(Kernel.size());
    // The CRC-32 of each item runs over the headers after it and then the zeros: each header is
    // taken on from the front, so the register is run forward once per item.
    std::vector<ZipBytes> Quoted;  // the headers after the item being made, last first
    for (int32_t I = Count - 1; I >= 0; --I) {
        ZipRecord& R = Records[size_t(I)];
        R.Name = "bomb" + std::to_string(I) + ".bin";
        R.Method = 8;
        uint32_t Crc = 0xFFFFFFFF;
        uint64_t Size = uint64_t(KernelZeros);
        for (auto H = Quoted.rbegin(); H != Quoted.rend(); ++H) {
            AbUpdateCRC32Fast(Crc, H->data(), uint32_t(H->size()));
            Size += H->size();
        }
        AbUpdateCRC32Fast(Crc, Tail.data(), uint32_t(Tail.size()));
        R.Crc = ~Crc;
        R.UncompressedSize = uint32_t(Size);
        if (I < Count - 1) Packed += uint32_t(5 + Headers[size_t(I) + 1].size());
        R.CompressedSize = Packed;
        ZipPutLocalHeader(Headers[size_t(I)], R);
        Quoted.push_back(Headers[size_t(I)]);
    }
    ZipBytes Out, Directory;
    for (int32_t I = 0; I < Count; ++I) {
        ZipPutCentralRecord(Directory, Records[size_t(I)], uint32_t(Out.size()));
        Append(Out, Headers[size_t(I)]);
        if (I < Count - 1) Append(Out, StoredBlockHeader(Headers[size_t(I) + 1].size()));
    }
    Append(Out, Kernel);
    ZipPutDirectory(Out, Directory, uint32_t(Count));
    return Out;
}

}  // namespace

// 1,000 items in about 120 KB that would decode to 1,000 times 64 KB and more (the kernel of a
// real one makes megabytes): testing them decodes the first one only, and every other fails as
// overlapping it. Its items' sizes and CRC-32s are all right, so without the check every item
// tests good.
TEST(Overlaps, QuotedOverlapBombDecodesOnce) {
    const fs::path Dir = ScratchDir("overlap-bomb");
    constexpr int32_t Count = 1000;
    const std::string Name = (Dir / "bomb.zip").string();
    WriteFile(Name, QuotedOverlapBomb(Count, 1 + 258 * 254));
    ASSERT_LT(fs::file_size(Name), 200u * 1024);
    auto A = OpenZip(Name);
    ASSERT_EQ(A->Count(), Count);
    uint64_t Claimed = 0;
    for (int32_t I = 0; I < Count; ++I) Claimed += A->ItemAt(I)->GetUncompressedSize();
    EXPECT_GT(Claimed, uint64_t(64) << 20);
    uint64_t Decoded = 0;
    int32_t Refused = 0;
    for (int32_t I = 0; I < Count; ++I) {
        const std::string Result = Outcome([&] { A->VerifyItem(I); });
        if (Result.empty()) Decoded += A->ItemAt(I)->GetUncompressedSize();
        if (Result == Overlap) ++Refused;
        if (I == 0) {
            EXPECT_EQ(Result, "");
        }
    }
    EXPECT_EQ(Refused, Count - 1);
    EXPECT_LT(Decoded, uint64_t(1) << 20);
}

// 1,000 central records of one local header: extracting the archive makes one file, and each
// other record fails as overlapping the first.
TEST(Overlaps, ThousandRecordsOfOneHeaderExtractOnce) {
    const fs::path Dir = ScratchDir("overlap-records");
    const ZipBytes Data = ZipText("one local header, many records");
    ZipRecord R = StoredRecord("file0000.txt", Data);
    ZipBytes Out, Directory;
    ZipPutLocalHeader(Out, R);
    Append(Out, Data);
    for (int32_t I = 0; I < 1000; ++I) {
        char Name[16];
        std::snprintf(Name, sizeof Name, "file%04d.txt", I);
        R.Name = Name;
        ZipPutCentralRecord(Directory, R, 0);
    }
    ZipPutDirectory(Out, Directory, 1000);
    const std::string Name = (Dir / "records.zip").string();
    WriteFile(Name, Out);

    auto A = OpenZip(Name);
    ASSERT_EQ(A->Count(), 1000);
    fs::create_directories(Dir / "out");
    A->SetBaseDirectory((Dir / "out").string());
    A->SetExtractOptions({eoCreateDirs});
    int32_t Failed = 0;
    A->OnProcessItemFailure = [&](TAbArchive&, TAbArchiveItem&, TAbProcessType, TAbErrorClass Class, int32_t Code) {
        EXPECT_EQ(Class, ecArchiveError);
        EXPECT_EQ(Code, EAbZipOverlap::Code_);
        ++Failed;
    };
    A->ExtractMatching("*.*");
    EXPECT_EQ(Failed, 999);
    int32_t Files = 0;
    for (const auto& E : fs::directory_iterator(Dir / "out")) {
        EXPECT_EQ(E.path().filename(), "file0000.txt");
        ++Files;
    }
    EXPECT_EQ(Files, 1);
}
