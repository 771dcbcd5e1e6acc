// Deflate64 (method 9): archives 7z makes here, checked against their files, and streams built
// by hand for what 7z never writes (length code 285 with its 16 extra bits) and for distance
// codes 30 and 31 in the fast loop and near the end of a chunk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/BitWriter.h"
#include "tests/support/CodecHarness.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestPaths.h"
#include "unzip/AbUnZPrc.h"

namespace {

using abtest::Bytes;
using abtest::TBitWriter;

uint32_t Crc(const Bytes& B) { return abtest::Crc32(B); }

using TOutcome = abtest::TDecoded;

TOutcome Decode(uint8_t Method, const Bytes& Packed, size_t Expected) {
    abtest::TCodecRun Run;
    Run.Method = Method;
    Run.ExpectedSize = Expected;
    return abtest::DecodeItem(Packed, Run);
}

// ---- Streams by hand, and what they must decode to ---------------------------------------------

// A symbol of a fixed-code block: a literal, or a copy given by its codes and extra bits.
struct TSym {
    int Literal;  // -1: a copy
    uint32_t LengthCode, LengthExtraBits, LengthExtra;
    uint32_t DistCode, DistExtraBits, DistExtra;
};

void PutFixedLitLen(TBitWriter& W, uint32_t S) {
    if (S < 144)
        W.PutCode(0x30 + S, 8);
    else if (S < 256)
        W.PutCode(0x190 + S - 144, 9);
    else if (S < 280)
        W.PutCode(S - 256, 7);
    else
        W.PutCode(0xC0 + S - 280, 8);
}

// The copy's length and distance as Deflate64 reads them (only the codes the tests use).
uint32_t Length64(const TSym& S) { return (S.LengthCode == 285 ? 3 : 3 + (S.LengthCode - 257)) + S.LengthExtra; }
uint32_t Distance64(const TSym& S) {
    const uint32_t Base[] = {1, 2, 3, 4};
    if (S.DistCode < 4) return Base[S.DistCode];
    if (S.DistCode == 29) return 24577 + S.DistExtra;
    if (S.DistCode == 30) return 32769 + S.DistExtra;
    return 49153 + S.DistExtra;  // 31
}

// A stored block of Lead, then one final fixed-code block of Syms; Expected gets the output,
// with zeros before the first byte where a copy reaches there.
Bytes Build(const Bytes& Lead, const std::vector<TSym>& Syms, Bytes& Expected) {
    TBitWriter W;
    Expected = Lead;
    if (!Lead.empty()) {
        W.Put(0, 1);
        W.Put(0, 2);
        W.AlignToByte();
        W.Put(uint32_t(Lead.size()), 16);
        W.Put(uint32_t(~Lead.size()) & 0xFFFF, 16);
        for (uint8_t B : Lead) W.PutByte(B);
    }
    W.Put(1, 1);
    W.Put(1, 2);
    for (const TSym& S : Syms) {
        if (S.Literal >= 0) {
            PutFixedLitLen(W, uint32_t(S.Literal));
            Expected.push_back(uint8_t(S.Literal));
            continue;
        }
        PutFixedLitLen(W, S.LengthCode);
        W.Put(S.LengthExtra, int(S.LengthExtraBits));
        W.PutCode(S.DistCode, 5);
        W.Put(S.DistExtra, int(S.DistExtraBits));
        const uint32_t Length = Length64(S);
        const uint32_t Distance = Distance64(S);
        for (uint32_t I = 0; I < Length; ++I) {
            const size_t At = Expected.size();
            Expected.push_back(At >= Distance ? Expected[At - Distance] : 0);
        }
    }
    PutFixedLitLen(W, 256);
    return W.Data();
}

Bytes RandomBytes(size_t N, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out(N);
    for (auto& B : Out) B = uint8_t(R());
    return Out;
}

TSym Lit(int C) { return {C, 0, 0, 0, 0, 0, 0}; }
TSym Long(uint32_t Extra, uint32_t DistCode, uint32_t DistExtra) {
    return {-1, 285, 16, Extra, DistCode, DistCode >= 29 ? 13u + (DistCode >= 30) : 0u, DistExtra};
}

// Many long copies over 64 KB of history: most are decoded by the fast loop, a few near the
// chunks' ends by the careful path.
std::vector<TSym> ManyFarCopies(uint32_t Seed) {
    std::mt19937 R(Seed);
    std::vector<TSym> Syms;
    for (int I = 0; I < 600; ++I) {
        const uint32_t Code = 30 + R() % 2;
        Syms.push_back(Long(R() % 1500, Code, R() % (Code == 30 ? 16384 : 16384)));
        if (I % 7 == 0) Syms.push_back(Lit(int(R() % 256)));
        if (I % 50 == 0) Syms.push_back(Long(65535, 31, 16383));  // the longest copy, the farthest
    }
    return Syms;
}

}  // namespace

TEST(Deflate64, HandBuiltStreamsOfTheWideCodes) {
    const struct {
        const char* Name;
        Bytes Lead;
        std::vector<TSym> Syms;
    } Cases[] = {
        {"length 285 with 16 extra bits, distance 1", {}, {Lit('a'), Long(65535, 0, 0), Lit('b'), Long(0, 0, 0)}},
        {"distance codes 30 and 31 over stored history",
         RandomBytes(60000, 1),
         {Long(100, 30, 7231), Long(0, 31, 0), Long(1, 31, 16383), Lit('z'), Long(65535, 30, 16383)}},
        {"copies before the first byte read zeros", {}, {Lit('q'), Long(10, 31, 16383), Lit('r'), Long(40, 30, 5)}},
        // The first 32 KB have gone to the target when the copy reaches before the first byte:
        // it still sees them, and zeros in front.
        {"a copy before the first byte after a flush",
         RandomBytes(40000, 5),
         {Long(100, 31, 16383), Lit('s'), Long(7, 30, 1), Long(65535, 31, 0)}},
        {"many far copies", RandomBytes(65535, 2), ManyFarCopies(3)},
    };
    for (const auto& C : Cases) {
        Bytes Expected;
        const Bytes Packed = Build(C.Lead, C.Syms, Expected);
        const TOutcome O = Decode(9, Packed, Expected.size());
        EXPECT_EQ(O.Error, "") << C.Name;
        EXPECT_TRUE(O.Out == Expected) << C.Name << ": " << O.Out.size() << " bytes instead of " << Expected.size();
        EXPECT_EQ(O.Crc, Crc(Expected)) << C.Name;
    }
}

// The same codes mean something else, or nothing, to plain inflate.
TEST(Deflate64, PlainInflateKeepsItsOwnCodes) {
    Bytes Expected;
    // Length code 285 is 258 with no extra bits in deflate: the 16 zero bits after it are read
    // as distance code 0 (distance 1) and the end of the block.
    const Bytes Long285 = Build({}, {Lit('a'), Long(0, 0, 0)}, Expected);
    EXPECT_EQ(Expected, Bytes(4, 'a'));
    EXPECT_EQ(Decode(8, Long285, 259).Out, Bytes(259, 'a'));
    // Distance code 30 does not exist in deflate.
    const Bytes Far = Build(RandomBytes(40000, 4), {TSym{-1, 257, 0, 0, 30, 14, 0}}, Expected);
    EXPECT_EQ(Decode(8, Far, Expected.size()).Error, "block");
    EXPECT_EQ(Decode(9, Far, Expected.size()).Error, "");
}

// Archives made by 7z's Deflate64 encoder, with files whose matches reach beyond 32 KB.
TEST(Deflate64, SevenZipArchivesExtractToTheirFiles) {
    const std::string Dir = abtest::ScratchDir("deflate64-7z");
    std::vector<std::pair<std::string, Bytes>> Files;
    std::mt19937 R(5);
    Bytes Text;
    while (Text.size() < 400000) {
        const std::string W = std::to_string(R() % 5000) + (R() % 9 ? " " : "\n");
        Text.insert(Text.end(), W.begin(), W.end());
    }
    const Bytes Block = RandomBytes(50000, 6);
    Bytes Far = Block;
    for (int I = 0; I < 6; ++I) {
        Far.insert(Far.end(), Block.begin(), Block.end());
        Far[Far.size() - 1 - size_t(I) * 999] ^= 0x55;  // breaks the copies now and then
    }
    Files = {{"empty.bin", {}},
             {"one.bin", {'1'}},
             {"text.txt", Text},
             {"far.bin", Far},
             {"zeros.bin", Bytes(300000, 0)},
             {"random.bin", RandomBytes(70000, 7)}};
    for (const auto& [Name, Data] : Files) {
        std::ofstream(Dir + "/" + Name, std::ios::binary)
            .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    }
    const std::string Zip = Dir + "/d64.zip";
    ASSERT_EQ(RunTool("cd '" + Dir + "' && 7z a -bd -tzip -mm=Deflate64 -mx=9 d64.zip " +
                      "empty.bin one.bin text.txt far.bin zeros.bin random.bin >/dev/null"),
              0);
    auto A = abtest::OpenZip(Zip);
    ASSERT_EQ(A->Count(), int32_t(Files.size()));
    for (int32_t I = 0; I < A->Count(); ++I) {
        const TAbZipItem& Item = *A->ItemAt(I);
        const std::string Name = Item.GetFileName();
        const Bytes* Data = nullptr;
        for (const auto& F : Files)
            if (F.first == Name) Data = &F.second;
        ASSERT_NE(Data, nullptr) << Name;
        // 7z stores what does not shrink.
        if (Name == "text.txt" || Name == "far.bin" || Name == "zeros.bin") {
            EXPECT_EQ(Item.CompressionMethod(), 9) << Name;
        }
        EXPECT_TRUE(abtest::ExtractToMemory(*A, I) == *Data) << Name;
    }

    // The same data cut short, item by item (short of its last bytes, where the output may
    // already be whole): an archive error or output that fails its CRC, never a crash or a hang.
    for (int32_t I = 0; I < A->Count(); ++I) {
        const TAbZipItem& Item = *A->ItemAt(I);
        if (Item.CompressionMethod() != 9) continue;
        std::ifstream F(Zip, std::ios::binary);
        const Bytes Whole{std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
        const size_t Local = Item.RelativeOffset();
        const size_t Start = Local + 30 + (Whole[Local + 26] | (Whole[Local + 27] << 8)) +
                             (Whole[Local + 28] | (Whole[Local + 29] << 8));
        const Bytes Packed(Whole.begin() + ptrdiff_t(Start),
                           Whole.begin() + ptrdiff_t(Start + Item.GetCompressedSize()));
        const Bytes* Data = nullptr;
        for (const auto& Fl : Files)
            if (Fl.first == Item.GetFileName()) Data = &Fl.second;
        ASSERT_NE(Data, nullptr);
        const TOutcome Whole9 = Decode(9, Packed, Data->size());
        EXPECT_EQ(Whole9.Error, "") << Item.GetFileName();
        for (size_t Keep = 0; Keep + 4 < Packed.size(); Keep += 1 + Keep / 20) {
            const TOutcome O = Decode(9, Bytes(Packed.begin(), Packed.begin() + ptrdiff_t(Keep)), Data->size());
            EXPECT_FALSE(O.Error.empty() && O.Crc == Crc(*Data)) << Item.GetFileName() << " cut at " << Keep;
        }
    }
}
