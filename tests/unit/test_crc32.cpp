// CRC-32: the zip table, the eight-bytes-a-step loop against the definition, and the
// carry-less-multiply folds (run again by the test command at AB_CPU_LEVEL 0 and 1, so that
// every version this machine has is compared with the table).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/AbCrc32.h"
#include "tests/support/Crc32.h"

namespace {

// ---- The table ----------------------------------------------------------------------------------

TEST(Crc32, TableIsTheZipTable) {
    EXPECT_EQ(AbCrc32Table[0], 0u);
    EXPECT_EQ(AbCrc32Table[1], 0x77073096u);
    EXPECT_EQ(AbCrc32Table[128], 0xEDB88320u);
    EXPECT_EQ(AbCrc32Table[255], 0x2D02EF8Du);
    for (int N = 0; N < 256; ++N) {
        const uint8_t B = uint8_t(N);
        ASSERT_EQ(AbCrc32Table[N], abtest::Crc32Update(0, &B, 1)) << "entry " << N;
    }
}

TEST(Crc32, KnownValues) {
    struct TCase {
        const char* Text;
        uint32_t Crc;
    };
    const TCase Cases[] = {
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"a", 0xE8B7BE43u},
    };
    for (const TCase& C : Cases) {
        uint32_t Reg = 0xFFFFFFFFu;
        UpdateCRC32(Reg, C.Text, uint32_t(std::strlen(C.Text)));
        EXPECT_EQ(~Reg, C.Crc) << C.Text;

        uint32_t ByByte = 0xFFFFFFFFu;
        for (const char* P = C.Text; *P; ++P) ByByte = UpdateCRC32Byte(uint8_t(*P), ByByte);
        EXPECT_EQ(~ByByte, C.Crc) << C.Text;
    }
}

TEST(Crc32, EmptyBufferLeavesRegisterUnchanged) {
    for (uint32_t Start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
        uint32_t Reg = Start;
        UpdateCRC32(Reg, "unused", 0);
        EXPECT_EQ(Reg, Start);
    }
}

// The loop works eight bytes at a time with a byte-wise tail: every length around the block
// size and every start alignment must give the plain loop's result, and so must a buffer fed
// in uneven pieces.
TEST(Crc32, SlicedLoopAgreesWithDefinition) {
    std::vector<uint8_t> Data(32768 + 64);
    uint32_t Seed = 0x9E3779B9u;
    for (uint8_t& B : Data) {
        Seed = Seed * 1664525u + 1013904223u;
        B = uint8_t(Seed >> 24);
    }
    for (size_t Start = 0; Start < 8; ++Start) {
        for (size_t Len = 0; Len <= 70; ++Len) {
            uint32_t Reg = 0xFFFFFFFFu ^ uint32_t(Len * 7919);
            const uint32_t Want = abtest::Crc32Update(Reg, Data.data() + Start, Len);
            UpdateCRC32(Reg, Data.data() + Start, uint32_t(Len));
            ASSERT_EQ(Reg, Want) << "start " << Start << " length " << Len;
        }
    }
    uint32_t Whole = 0xFFFFFFFFu;
    UpdateCRC32(Whole, Data.data() + 3, 32768);
    EXPECT_EQ(Whole, abtest::Crc32Update(0xFFFFFFFFu, Data.data() + 3, 32768));

    uint32_t Pieces = 0xFFFFFFFFu;
    size_t Pos = 3;
    for (uint32_t Piece : {1u, 13u, 8u, 4096u, 7u, 28643u}) {
        UpdateCRC32(Pieces, Data.data() + Pos, Piece);
        Pos += Piece;
    }
    ASSERT_EQ(Pos, 3u + 32768u);
    EXPECT_EQ(Pieces, Whole);
}

std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
    std::vector<uint8_t> B(Size);
    uint32_t X = Seed;
    for (auto& V : B) {
        X = X * 1103515245u + 12345u;
        V = uint8_t(X >> 16);
    }
    return B;
}

// ---- The fold ----------------------------------------------------------------------------------

// The fold the driver runs its output blocks through agrees with the table-driven CRC-32 for every length and
// alignment around its block sizes (16, 64 and, where the processor has 512-bit carry-less
// multiplies, 256 bytes, with every kind of rest after them).
TEST(Crc32, FastCrcAgreesWithTheTable) {
    const std::vector<uint8_t> Data = Pattern(70000, 11);
    for (size_t Offset = 0; Offset < 17; ++Offset) {
        for (size_t N : {0,   1,   15,  16,  17,  63,  64,  65,  79,  80,   127,  128,   129,
                         255, 256, 257, 271, 319, 320, 511, 512, 767, 1000, 4096, 32768, 65537}) {
            uint32_t A = 0xFFFFFFFF ^ uint32_t(Offset);
            uint32_t B = A;
            UpdateCRC32(A, Data.data() + Offset, uint32_t(N));
            AbUpdateCRC32Fast(B, Data.data() + Offset, uint32_t(N));
            EXPECT_EQ(A, B) << "offset " << Offset << " length " << N;
        }
    }
}

}  // namespace

namespace {

// ---- Combining -----------------------------------------------------------------------------------

// The CRC of A then B, from the two CRCs and B's length, at every split of a buffer (including
// the empty halves) and for a long second block, against the CRC of the whole.
TEST(Crc32, CombinedCrcsAreTheWholeCrc) {
    std::vector<uint8_t> Data(3000);
    uint32_t Seed = 12345;
    for (auto& B : Data) B = uint8_t((Seed = Seed * 1103515245u + 12345u) >> 16);
    auto Crc = [](const uint8_t* P, size_t N) {
        uint32_t C = 0xFFFFFFFF;
        UpdateCRC32(C, P, uint32_t(N));
        return ~C;
    };
    const uint32_t Whole = Crc(Data.data(), Data.size());
    for (size_t Split = 0; Split <= Data.size(); Split += (Split < 70 ? 1 : 97)) {
        const uint32_t A = Crc(Data.data(), Split);
        const uint32_t B = Crc(Data.data() + Split, Data.size() - Split);
        ASSERT_EQ(AbCrc32Combine(A, B, Data.size() - Split), Whole) << "split at " << Split;
    }
    // Three blocks, combined left to right.
    const uint32_t Left = AbCrc32Combine(Crc(Data.data(), 1000), Crc(Data.data() + 1000, 1000), 1000);
    EXPECT_EQ(AbCrc32Combine(Left, Crc(Data.data() + 2000, 1000), 1000), Whole);
}

}  // namespace
