// The bit bucket: ring sizes, what stays readable after many writes, and its four errors.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestErrors.h"
#include "unzip/AbBitBkt.h"

namespace {

using abtest::Bytes;
using abtest::MessageOf;
using abtest::RandomBytes;

void WriteAll(TAbBitBucketStream& S, const Bytes& Data, size_t Piece) {
    for (size_t Done = 0; Done < Data.size(); Done += Piece) {
        const size_t N = std::min(Piece, Data.size() - Done);
        ASSERT_EQ(S.Write(Data.data() + Done, int32_t(N)), int32_t(N));
    }
}

}  // namespace

TEST(BitBucketStream, RingSizes) {
    const struct {
        int32_t Asked;
        int32_t Ring;
    } Cases[] = {{4096, 5120}, {8192, 9216}, {32768, 33792}, {5000, 33792}, {0, 33792}, {-1, 33792}, {65536, 33792}};
    for (const auto& C : Cases) EXPECT_EQ(TAbBitBucketStream(C.Asked).RingSize(), C.Ring) << C.Asked;
}

TEST(BitBucketStream, WriteOfMoreThanTheRingHolds) {
    TAbBitBucketStream S(0);
    const Bytes Data = RandomBytes(33793);
    EXPECT_EQ(MessageOf<EAbBBSWriteTooManyBytes>([&] { S.Write(Data.data(), 33793); }),
              "BBS: request to write too many bytes [33793]");
    EXPECT_EQ(S.Write(Data.data(), 33792), 33792);
    EXPECT_EQ(S.GetSize(), 33792);
}

// After 40000 bytes the ring holds the last 33792: positions above 6208 can be sought and read
// back with the bytes written there.
TEST(BitBucketStream, WhatStaysReadable) {
    for (size_t Piece : {size_t(1000), size_t(4096), size_t(32768), size_t(7)}) {
        TAbBitBucketStream S(0);
        const Bytes Data = RandomBytes(40000);
        WriteAll(S, Data, Piece);
        SCOPED_TRACE("pieces of " + std::to_string(Piece));
        EXPECT_EQ(MessageOf<EAbBBSSeekOutsideBuffer>([&] { S.Seek(6208, soFromBeginning); }),
                  "BBS: New position is outside the buffer");
        EXPECT_EQ(MessageOf<EAbBBSSeekOutsideBuffer>([&] { S.Seek(40001, soFromBeginning); }),
                  "BBS: New position is outside the buffer");
        ASSERT_EQ(S.Seek(6209, soFromBeginning), 6209);
        Bytes Back(33791);
        ASSERT_EQ(S.Read(Back.data(), 33791), 33791);
        EXPECT_EQ(std::memcmp(Back.data(), Data.data() + 6209, 33791), 0);
        EXPECT_EQ(S.GetPosition(), 40000);
        // From the current position and from the end.
        EXPECT_EQ(S.Seek(-100, soFromCurrent), 39900);
        uint8_t B = 0;
        ASSERT_EQ(S.Read(&B, 1), 1);
        EXPECT_EQ(B, Data[39900]);
        EXPECT_EQ(S.Seek(-2, soFromEnd), 39998);
        ASSERT_EQ(S.Read(&B, 1), 1);
        EXPECT_EQ(B, Data[39998]);
    }
}

TEST(BitBucketStream, SeekToTheEndAlwaysSucceeds) {
    TAbBitBucketStream S(4096);
    EXPECT_EQ(S.Seek(0, soFromEnd), 0);
    const Bytes Data = RandomBytes(20000);
    WriteAll(S, Data, 3000);
    S.Seek(19000, soFromBeginning);
    EXPECT_EQ(S.Seek(0, soFromEnd), 20000);
    EXPECT_EQ(S.GetPosition(), 20000);
}

TEST(BitBucketStream, ReadErrorsAndOrigin) {
    TAbBitBucketStream S(4096);
    const Bytes Data = RandomBytes(3000);
    WriteAll(S, Data, 3000);
    Bytes Back(6000);
    EXPECT_EQ(MessageOf<EAbBBSReadTooManyBytes>([&] { S.Read(Back.data(), 5121); }),
              "BBS: request to read too many bytes [5121]");
    S.Seek(2990, soFromBeginning);
    EXPECT_EQ(MessageOf<EAbBBSReadTooManyBytes>([&] { S.Read(Back.data(), 11); }),
              "BBS: request to read too many bytes [11]");
    EXPECT_EQ(S.Read(Back.data(), 10), 10);
    EXPECT_EQ(MessageOf<EAbBBSInvalidOrigin>([&] { S.Seek(0, 3); }), "BBS: Invalid Origin value");
}

// A write always appends at the end, wherever the position stands.
TEST(BitBucketStream, WritesAppendAtTheEnd) {
    TAbBitBucketStream S(8192);
    const Bytes A = RandomBytes(5000, 1);
    const Bytes B = RandomBytes(5000, 2);
    WriteAll(S, A, 5000);
    S.Seek(100, soFromBeginning);
    WriteAll(S, B, 5000);
    EXPECT_EQ(S.GetPosition(), 10000);
    S.Seek(5000, soFromBeginning);
    Bytes Back(5000);
    ASSERT_EQ(S.Read(Back.data(), 5000), 5000);
    EXPECT_EQ(Back, B);
    S.Seek(999, soFromBeginning);
    ASSERT_EQ(S.Read(Back.data(), 4001), 4001);
    EXPECT_EQ(std::memcmp(Back.data(), A.data() + 999, 4001), 0);
}

// A write that ends exactly at the ring's end leaves the write index there; reading the last
// bytes again then wraps the read index to the ring's start. Nothing is left to read after that:
// a further read must fail, not hand back the ring's old bytes and move past the end.
TEST(BitBucketStream, NothingToReadAfterRereadingUpToARingEndingAtItsSize) {
    TAbBitBucketStream S(4096);
    const int32_t Ring = S.RingSize();
    const Bytes Data = RandomBytes(size_t(Ring));
    WriteAll(S, Data, 4096);  // 4096 + 1024: the last piece ends exactly at the ring's end
    ASSERT_EQ(S.GetPosition(), Ring);
    ASSERT_EQ(S.Seek(-16, soFromCurrent), Ring - 16);
    Bytes Back(16);
    ASSERT_EQ(S.Read(Back.data(), 16), 16);
    EXPECT_EQ(Back, Bytes(Data.end() - 16, Data.end()));
    // (Asking for the position here would seek, which puts the read index right again.)
    Bytes More(100);
    EXPECT_EQ(MessageOf<EAbBBSReadTooManyBytes>([&] { S.Read(More.data(), 100); }),
              "BBS: request to read too many bytes [100]");
    EXPECT_EQ(S.GetPosition(), Ring);
}
