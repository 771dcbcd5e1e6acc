// The bzip2 decoder (method 12) on streams libbz2 makes here, at several levels and sizes,
// concatenated, and damaged in the ways that matter: each field the decoder checks, and cuts.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/CodecHarness.h"
#include "unzip/AbUnZPrc.h"

namespace {

using abtest::Bytes;

Bytes Compress(const Bytes& In, int Level) {
    unsigned int Size = unsigned(In.size() + In.size() / 100 + 700);
    Bytes Out(Size);
    char None = 0;  // libbz2 takes no null source, also for no bytes
    char* Source = In.empty() ? &None : const_cast<char*>(reinterpret_cast<const char*>(In.data()));
    const int Rc =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(Out.data()), &Size, Source, unsigned(In.size()), Level, 0, 30);
    if (Rc != BZ_OK) throw std::runtime_error("libbz2 failed");
    Out.resize(Size);
    return Out;
}

uint32_t Crc(const Bytes& B) { return abtest::Crc32(B); }

using TOutcome = abtest::TDecoded;

// Decodes Packed as a method 12 item of Expected bytes; the item is followed by bytes that are
// not its own, as in an archive, and reading into them fails the run.
TOutcome Decode(const Bytes& Packed, size_t Expected) {
    abtest::TCodecRun Run;
    Run.Method = 12;
    Run.ExpectedSize = Expected;
    Run.Trailer = abtest::BytesOf(std::string("PK\1\2 not the item", sizeof "PK\1\2 not the item"));
    TOutcome O = abtest::DecodeItem(Packed, Run);
    if (!O.Failed && O.SourceAt != int64_t(Packed.size())) O.Error = "read past the item";
    return O;
}

Bytes Text(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed,
                            {"bzip2 ", "block ", "sort ", "the ", "of ", "a ", "stream ", "run ", "\n ", "table "});
}

Bytes Random(size_t Size, uint32_t Seed) { return abtest::SeededBytes(Size, Seed); }

Bytes Runs(size_t Size, uint32_t Seed, uint32_t Longest = 600) {
    // Runs of every length from 1 to 600, so the final stage sees counts 0 to 255 and runs
    // longer than one count can carry; or of 1 to a few, so that runs of four and counts
    // fall at every place of the eight bytes the final stage takes at a time.
    std::mt19937 R(Seed);
    Bytes Out;
    while (Out.size() < Size) Out.insert(Out.end(), size_t(1 + R() % Longest), uint8_t(R() % 4));
    Out.resize(Size);
    return Out;
}

Bytes AllBytes() {
    Bytes Out;
    for (int Round = 0; Round < 3; ++Round)
        for (int B = 0; B < 256; ++B) Out.push_back(uint8_t(Round == 1 ? 255 - B : B));
    return Out;
}

// Writes Value into the N bits starting at bit Pos, most significant first, as bzip2 packs them.
void PutBits(Bytes& B, size_t Pos, int N, uint32_t Value) {
    for (int I = 0; I < N; ++I, ++Pos) {
        const uint8_t Mask = uint8_t(0x80 >> (Pos % 8));
        if ((Value >> (N - 1 - I)) & 1)
            B[Pos / 8] |= Mask;
        else
            B[Pos / 8] &= uint8_t(~Mask);
    }
}

uint32_t GetBits(const Bytes& B, size_t Pos, int N) {
    uint32_t V = 0;
    for (int I = 0; I < N; ++I, ++Pos) V = (V << 1) | ((B[Pos / 8] >> (7 - Pos % 8)) & 1);
    return V;
}

// The first block's fields, in bits from the stream's start: after "BZh" and the level (32),
// the magic (48), then the CRC, the randomised bit, the original row.
constexpr size_t BlockCrcBit = 32 + 48;
constexpr size_t RandomisedBit = BlockCrcBit + 32;
constexpr size_t OrigPtrBit = RandomisedBit + 1;

// The combined CRC of a single stream: the last 32 bits before the padding, after the end magic.
// Found by looking for the magic from the end (it is not byte aligned).
size_t CombinedCrcBit(const Bytes& B) {
    for (size_t Pos = B.size() * 8 - 80; Pos > 32; --Pos)
        if (GetBits(B, Pos, 24) == 0x177245 && GetBits(B, Pos + 24, 24) == 0x385090) return Pos + 48;
    return 0;
}

}  // namespace

TEST(Bzip2, DecodesLibbz2StreamsByteForByte) {
    const struct {
        const char* Name;
        Bytes Data;
        int Level;
    } Cases[] = {
        {"empty", {}, 9},
        {"one byte", {'x'}, 1},
        {"four equal bytes (a count of 0 follows)", Bytes(4, 'a'), 9},
        {"259 equal bytes (4 + a count of 255)", Bytes(259, 'a'), 9},
        {"260 equal bytes", Bytes(260, 'a'), 9},
        {"all 256 byte values", AllBytes(), 5},
        {"text, one block", Text(50000, 1), 9},
        // The text has no runs of four, so a block holds one entry per byte: the smallest
        // block several walkers share, and the largest one walked alone.
        {"text, a block of 16384 entries", Text(16384, 14), 9},
        {"text, a block of 16383 entries", Text(16383, 15), 9},
        {"text, several blocks at level 1", Text(350000, 2), 1},
        {"text, two blocks at level 9", Text(1200000, 3), 9},
        {"random bytes, level 2", Random(300000, 4), 2},
        {"runs of every length", Runs(400000, 5), 3},
        {"runs of 1 to 9 bytes", Runs(300000, 16, 9), 3},
        {"one million zeros", Bytes(1000000, 0), 1},
    };
    for (const auto& C : Cases) {
        const Bytes Packed = Compress(C.Data, C.Level);
        const TOutcome O = Decode(Packed, C.Data.size());
        EXPECT_EQ(O.Error, "") << C.Name;
        EXPECT_TRUE(O.Out == C.Data) << C.Name << ": " << O.Out.size() << " bytes instead of " << C.Data.size();
        EXPECT_EQ(O.Crc, Crc(C.Data)) << C.Name;
    }
}

TEST(Bzip2, ConcatenatedStreamsDecodeOneAfterTheOther) {
    const Bytes A = Text(150000, 7);
    const Bytes B = Runs(20000, 8);
    const Bytes E;
    for (const auto& Parts : std::vector<std::vector<std::pair<const Bytes*, int>>>{
             {{&A, 1}, {&B, 9}}, {{&E, 9}, {&A, 2}}, {{&B, 4}, {&E, 1}, {&B, 9}}}) {
        Bytes Packed;
        Bytes Expected;
        for (const auto& [Data, Level] : Parts) {
            const Bytes P = Compress(*Data, Level);
            Packed.insert(Packed.end(), P.begin(), P.end());
            Expected.insert(Expected.end(), Data->begin(), Data->end());
        }
        const TOutcome O = Decode(Packed, Expected.size());
        EXPECT_EQ(O.Error, "") << Parts.size();
        EXPECT_TRUE(O.Out == Expected) << Parts.size();
        EXPECT_EQ(O.Crc, Crc(Expected)) << Parts.size();
    }
}

TEST(Bzip2, DamagedStreamsFailAsDamagedData) {
    const Bytes Data = Text(120000, 9);
    const Bytes Good = Compress(Data, 1);
    ASSERT_EQ(Decode(Good, Data.size()).Error, "");
    const size_t Combined = CombinedCrcBit(Good);
    ASSERT_NE(Combined, 0u);
    const struct {
        const char* Name;
        std::function<void(Bytes&)> Damage;
        const char* Error;
    } Cases[] = {
        {"not BZh", [](Bytes& B) { B[2] = 'H'; }, "block"},
        {"level 0", [](Bytes& B) { B[3] = '0'; }, "block"},
        {"block magic", [](Bytes& B) { B[4] ^= 0x01; }, "block"},
        {"block CRC", [](Bytes& B) { PutBits(B, BlockCrcBit, 32, GetBits(B, BlockCrcBit, 32) ^ 0x10); }, "crc"},
        {"combined CRC", [Combined](Bytes& B) { PutBits(B, Combined, 32, GetBits(B, Combined, 32) ^ 1); }, "crc"},
        {"randomised block", [](Bytes& B) { PutBits(B, RandomisedBit, 1, 1); }, "block"},
        {"original row past the block", [](Bytes& B) { PutBits(B, OrigPtrBit, 24, 0xFFFFFF); }, "block"},
        {"original row at the block's length", [](Bytes& B) { PutBits(B, OrigPtrBit, 24, 100000); }, "block"},
        {"no byte values in use", [](Bytes& B) { PutBits(B, OrigPtrBit + 24, 16, 0); }, "block"},
        {"bytes after the stream",
         [](Bytes& B) {
             B.insert(B.end(), {'j', 'u', 'n', 'k'});
         },
         "block"},
        {"a second stream cut short",
         [](Bytes& B) {
             B.insert(B.end(), {'B', 'Z', 'h', '9'});
         },
         "crc"},
    };
    for (const auto& C : Cases) {
        Bytes Bad = Good;
        C.Damage(Bad);
        EXPECT_EQ(Decode(Bad, Data.size()).Error, C.Error) << C.Name;
    }
}

// A stream cut anywhere is damaged: the decoder never reads past the item, and fails.
TEST(Bzip2, TruncatedStreamsFailEverywhere) {
    const Bytes Data = Runs(30000, 10);
    const Bytes Good = Compress(Data, 1);
    for (size_t Keep = 0; Keep < Good.size(); Keep += 1 + Keep / 50) {
        const TOutcome O = Decode(Bytes(Good.begin(), Good.begin() + ptrdiff_t(Keep)), Data.size());
        EXPECT_TRUE(O.Error == "crc" || O.Error == "block") << Keep << ": " << O.Error;
        EXPECT_LE(O.Out.size(), Data.size()) << Keep;
    }
}

// Bit flips anywhere end in an archive error or in the exact output (a flip in the padding),
// never in a crash, a hang or wrong output that passes.
TEST(Bzip2, BitFlipsNeverPassWrongOutput) {
    const Bytes Data = Text(200000, 11);
    const Bytes Good = Compress(Data, 2);
    std::mt19937 R(12);
    for (int Round = 0; Round < 300; ++Round) {
        Bytes Bad = Good;
        Bad[R() % Bad.size()] ^= uint8_t(1u << (R() % 8));
        const TOutcome O = Decode(Bad, Data.size());
        if (O.Error.empty()) {
            EXPECT_TRUE(O.Out == Data) << Round;
        } else {
            EXPECT_TRUE(O.Error == "crc" || O.Error == "block") << Round << ": " << O.Error;
        }
    }
}

// Output beyond the declared size fails the item, with what was declared written.
TEST(Bzip2, OutputPastTheDeclaredSizeFails) {
    const Bytes Data = Text(100000, 13);
    const Bytes Packed = Compress(Data, 9);
    for (size_t Declared : {size_t(0), size_t(1), size_t(32768), size_t(99999)}) {
        const TOutcome O = Decode(Packed, Declared);
        EXPECT_EQ(O.Error, "crc") << Declared;
        EXPECT_TRUE(O.Out == Bytes(Data.begin(), Data.begin() + ptrdiff_t(Declared))) << Declared;
    }
}
