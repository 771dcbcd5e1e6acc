// Salvage: an archive rebuilt from its local headers when its directory is gone. Items with a
// data descriptor end at the first descriptor whose compressed size is the distance from their
// data's start; headers inside a recovered item's data are its bytes, not items. The archive is
// read in blocks of a megabyte, so records that straddle a block's end are among the cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "tests/support/Crc32.h"
#include "tests/support/ZipWriter.h"
#include "zip/AbZipRecords.h"
#include "zip/AbZipSalvage.h"
#include "zip/Abziptyp.h"

using namespace abtest;

namespace {

struct TSalvaged {
    int32_t Recovered = 0;
    std::vector<std::string> Lost;   // "name: why"
    std::vector<std::string> Names;  // of the rebuilt archive's items, with their sizes
    std::vector<std::string> Data;   // their stored bytes, as the rebuilt archive holds them
};

TSalvaged Salvage(const ZipBytes& Bytes) {
    TMemoryStream In;
    if (!Bytes.empty()) In.WriteBuffer(Bytes.data(), int32_t(Bytes.size()));
    TMemoryStream Out;
    std::vector<TAbSalvageLoss> Losses;
    TSalvaged S;
    S.Recovered = AbSalvageArchive(In, Out, Losses);
    for (const TAbSalvageLoss& L : Losses) S.Lost.push_back(L.Name + ": " + L.Why);
    if (S.Recovered == 0) return S;
    auto* Stream = new TMemoryStream;
    Out.SetPosition(0);
    Stream->CopyFrom(Out, 0);
    TAbZipArchive Archive(Stream, true, "salvaged.zip");
    Archive.OpenDirectory();
    for (int32_t I = 0; I < Archive.Count(); ++I) {
        TAbZipItem& Item = *Archive.ItemAt(I);
        S.Names.push_back(Item.GetFileName() + " " + std::to_string(Item.GetCompressedSize()));
        // The item's bytes where its record puts them (a header without extra field).
        const uint64_t At = Item.RelativeOffset64() + 30 + Item.RawFileName().size();
        std::string Data(size_t(Item.GetCompressedSize()), '\0');
        Stream->SetPosition(int32_t(At));
        Stream->ReadBuffer(Data.data(), int32_t(Data.size()));
        S.Data.push_back(Data);
    }
    return S;
}

// A local header with flag bit 3 and zero sizes, Data, and a descriptor of them when asked.
void PutStreamed(ZipBytes& Out, const std::string& Name, const std::string& Data, bool Descriptor = true) {
    ZipPut(Out, 0x04034B50, 4);
    ZipPut(Out, 20, 2);
    ZipPut(Out, 0x0008, 2);  // flags: a data descriptor
    ZipPut(Out, 0, 2);       // stored
    ZipPut(Out, 0x6000, 2);
    ZipPut(Out, 0x5A21, 2);
    ZipPut(Out, 0, 4);
    ZipPut(Out, 0, 4);
    ZipPut(Out, 0, 4);
    ZipPut(Out, uint32_t(Name.size()), 2);
    ZipPut(Out, 0, 2);
    Out.insert(Out.end(), Name.begin(), Name.end());
    Out.insert(Out.end(), Data.begin(), Data.end());
    if (!Descriptor) return;
    ZipPut(Out, 0x08074B50, 4);
    ZipPut(Out, Crc32(Data), 4);
    ZipPut(Out, uint32_t(Data.size()), 4);
    ZipPut(Out, uint32_t(Data.size()), 4);
}

void PutPlain(ZipBytes& Out, const std::string& Name, const std::string& Data) {
    ZipRecord R{Name, 0, Crc32(Data), uint32_t(Data.size()), uint32_t(Data.size()), {}};
    ZipPutLocalHeader(Out, R);
    Out.insert(Out.end(), Data.begin(), Data.end());
}

}  // namespace

TEST(Salvage, ItemsFromTheirLocalHeaders) {
    // A descriptor inside the data whose size does not fit is data; the first that fits ends it.
    {
        std::string Data = "abcd";
        ZipBytes Decoy;
        ZipPut(Decoy, 0x08074B50, 4);
        ZipPut(Decoy, 0, 4);
        ZipPut(Decoy, 999, 4);  // not the distance from the data's start
        ZipPut(Decoy, 999, 4);
        Data += std::string(Decoy.begin(), Decoy.end()) + "efgh";
        ZipBytes Z;
        PutStreamed(Z, "a.txt", Data);
        PutPlain(Z, "b.txt", "bee");
        const TSalvaged S = Salvage(Z);
        EXPECT_EQ(S.Recovered, 2);
        EXPECT_EQ(S.Names, (std::vector<std::string>{"a.txt 24", "b.txt 3"}));
        EXPECT_EQ(S.Data, (std::vector<std::string>{Data, "bee"}));
        EXPECT_TRUE(S.Lost.empty());
    }
    // A stored zip inside an item is the item's bytes: its headers are not items of their own.
    {
        ZipBytes Inner;
        PutPlain(Inner, "inner.txt", "hidden");
        ZipBytes Z;
        PutPlain(Z, "outer.zip", std::string(Inner.begin(), Inner.end()));
        PutStreamed(Z, "after.txt", "after");
        const TSalvaged S = Salvage(Z);
        EXPECT_EQ(S.Names, (std::vector<std::string>{"outer.zip " + std::to_string(Inner.size()), "after.txt 5"}));
    }
    // Headers whose descriptor never comes are each lost, and the items between them found.
    {
        ZipBytes Z;
        for (int I = 0; I < 300; ++I) PutStreamed(Z, "lost" + std::to_string(I), "", false);
        PutPlain(Z, "found.txt", "found");
        PutStreamed(Z, "last", "x", false);
        const TSalvaged S = Salvage(Z);
        EXPECT_EQ(S.Names, (std::vector<std::string>{"found.txt 5"}));
        ASSERT_EQ(S.Lost.size(), 301u);
        EXPECT_EQ(S.Lost[0], "lost0: the end of its data (a data descriptor) was not found");
        EXPECT_EQ(S.Lost[300], "last: the end of its data (a data descriptor) was not found");
    }
}

// Records that straddle the end of a block of the reading: a local header, and a descriptor,
// cut by each megabyte boundary at every place of their first bytes.
TEST(Salvage, RecordsAcrossTheBlocksOfTheReading) {
    constexpr size_t Block = 1 << 20;
    for (size_t Before : {size_t(1), size_t(3), size_t(4), size_t(15), size_t(16), size_t(29), size_t(30)}) {
        SCOPED_TRACE(Before);
        // First an item that fills the archive up to Before bytes ahead of the boundary, then a
        // streamed item whose header starts there, with data so long that its descriptor also
        // starts Before bytes ahead of the next boundary.
        ZipBytes Z;
        const std::string Name = "fill";
        PutPlain(Z, Name, std::string(Block - Before - 30 - Name.size(), 'f'));
        ASSERT_EQ(Z.size(), Block - Before);
        const std::string Data(Block - 35, 'd');  // after a header of 35 bytes
        PutStreamed(Z, "s.txt", Data);
        ASSERT_EQ(Z.size() - 16, 2 * Block - Before);
        PutPlain(Z, "tail", "t");
        const TSalvaged S = Salvage(Z);
        EXPECT_EQ(S.Names, (std::vector<std::string>{"fill " + std::to_string(Block - Before - 34),
                                                     "s.txt " + std::to_string(Data.size()), "tail 1"}));
        EXPECT_TRUE(S.Lost.empty());
    }
}
