// The sliding window stream: what the target receives (every chunk once, in position order,
// the right bytes), which positions stay readable, and its five errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestStreams.h"
#include "unzip/AbBitBkt.h"
#include "unzip/AbSWStm.h"

namespace {

using abtest::Bytes;
using abtest::RandomBytes;
using abtest::TRecordingStream;

std::string MessageOf(const std::function<void()>& Run) {
    try {
        Run();
    } catch (const EAbException& E) {
        return "archive exception: " + E.Message();
    } catch (const Exception& E) {
        return E.Message();
    }
    return "no exception";
}

}  // namespace

// Whatever the sizes of the writes, the target ends up with the same bytes, written chunk by
// chunk: 8192 bytes at positions 0, 8192, 16384, ... in this order, then the tail, each once.
TEST(SlidingWindowStream, TargetGetsEveryChunkOnceInOrder) {
    const std::vector<std::vector<int32_t>> WriteSizes = {
        {1},           {8191},
        {8192},        {8193},
        {32768},       {32768, 1},
        {5000, 40000}, {1, 8191, 8192, 3, 32768, 7000},
        {100000},      {8192, 8192, 8192, 8192, 8192, 8192},
    };
    for (const auto& Sizes : WriteSizes) {
        TRecordingStream Target;
        Bytes Expected;
        {
            TabSlidingWindowStream Window(&Target);
            uint32_t Seed = 1;
            for (int32_t Size : Sizes) {
                // A write takes at most 32768 bytes; the rest is written by the next call.
                int32_t Left = Size;
                while (Left > 0) {
                    const Bytes Piece = RandomBytes(size_t(std::min(Left, 32768)), Seed++);
                    ASSERT_EQ(Window.Write(Piece.data(), int32_t(Piece.size())), int32_t(Piece.size()));
                    Expected.insert(Expected.end(), Piece.begin(), Piece.end());
                    Left -= int32_t(Piece.size());
                }
            }
            Window.bsWriteAll();
        }
        SCOPED_TRACE("first write " + std::to_string(Sizes[0]) + ", " + std::to_string(Sizes.size()) + " writes");
        ASSERT_EQ(Target.GetSize(), int32_t(Expected.size()));
        EXPECT_EQ(std::memcmp(Target.Memory(), Expected.data(), Expected.size()), 0);
        int32_t Next = 0;
        for (size_t I = 0; I < Target.Writes.size(); ++I) {
            EXPECT_EQ(Target.Writes[I].Position, Next) << "write " << I;
            const bool Last = I + 1 == Target.Writes.size();
            if (!Last) {
                EXPECT_EQ(Target.Writes[I].Asked, 8192) << "write " << I;
            }
            Next += Target.Writes[I].Asked;
        }
        EXPECT_EQ(Next, int32_t(Expected.size()));
    }
}

TEST(SlidingWindowStream, CreatingItMovesTheTargetToPositionZero) {
    TMemoryStream Target;
    const Bytes Old = RandomBytes(500);
    Target.Write(Old.data(), 500);
    ASSERT_EQ(Target.GetPosition(), 500);
    {
        TabSlidingWindowStream Window(&Target);
        EXPECT_EQ(Target.GetPosition(), 0);
        const uint8_t B = 0xAB;
        Window.Write(&B, 1);
    }
    EXPECT_EQ(static_cast<const uint8_t*>(Target.Memory())[0], 0xAB);
    EXPECT_EQ(static_cast<const uint8_t*>(Target.Memory())[1], Old[1]);
}

TEST(SlidingWindowStream, AWriteTakesAtMost32768Bytes) {
    TMemoryStream Target;
    TabSlidingWindowStream Window(&Target);
    const Bytes Data = RandomBytes(40000);
    EXPECT_EQ(Window.Write(Data.data(), 40000), 32768);
    EXPECT_EQ(Window.GetSize(), 32768);
    EXPECT_EQ(Window.GetPosition(), 32768);
}

// Positions below 0, down to the window's start, read as zeros: the driver's copies reaching
// before the first byte get them.
TEST(SlidingWindowStream, PositionsBeforeTheFirstByteReadAsZeros) {
    TMemoryStream Target;
    TabSlidingWindowStream Window(&Target);
    const Bytes Data = RandomBytes(100);
    Window.Write(Data.data(), 100);
    for (int32_t Pos : {-32768, -1000, -1}) {
        EXPECT_EQ(Window.Seek(Pos, soFromBeginning), Pos);
        uint8_t B = 0xFF;
        EXPECT_EQ(Window.Read(&B, 1), 1);
        EXPECT_EQ(B, 0) << Pos;
    }
    // A read from -3 runs into the data.
    Window.Seek(-3, soFromBeginning);
    uint8_t Buf[5];
    ASSERT_EQ(Window.Read(Buf, 5), 5);
    EXPECT_EQ(Buf[2], 0);
    EXPECT_EQ(Buf[3], Data[0]);
    EXPECT_EQ(Buf[4], Data[1]);
    EXPECT_EQ(MessageOf([&] { Window.Seek(-32769, soFromBeginning); }),
              "TabSlidingWindowStream.Seek: invalid new position");
}

// After 100000 bytes the window starts at 65536: every position from there to the end can be
// sought and read back, one before it cannot.
TEST(SlidingWindowStream, WindowAfter100000Bytes) {
    TMemoryStream Target;
    TabSlidingWindowStream Window(&Target);
    const Bytes Data = RandomBytes(100000);
    size_t Done = 0;
    while (Done < Data.size()) {
        Done += size_t(Window.Write(Data.data() + Done, int32_t(std::min<size_t>(Data.size() - Done, 30000))));
    }
    EXPECT_EQ(Window.WindowStart(), 65536);
    for (int32_t Pos : {65536, 65537, 73727, 73728, 81920, 99999, 100000}) {
        ASSERT_EQ(Window.Seek(Pos, soFromBeginning), Pos);
        uint8_t B = 0;
        EXPECT_EQ(Window.Read(&B, 1), Pos < 100000 ? 1 : 0) << Pos;
        if (Pos < 100000) {
            EXPECT_EQ(B, Data[size_t(Pos)]) << Pos;
        }
    }
    // A long read across chunks, cut at the end.
    Window.Seek(65536, soFromBeginning);
    Bytes Back(40000);
    ASSERT_EQ(Window.Read(Back.data(), 40000), 32768);
    EXPECT_EQ(std::memcmp(Back.data(), Data.data() + 65536, 32768), 0);
    EXPECT_EQ(Window.Read(Back.data(), 40000), 100000 - 65536 - 32768);
    EXPECT_EQ(Window.Seek(-10, soFromEnd), 99990);
    EXPECT_EQ(Window.Seek(5, soFromCurrent), 99995);
    EXPECT_EQ(MessageOf([&] { Window.Seek(65535, soFromBeginning); }),
              "TabSlidingWindowStream.Seek: invalid new position");
    EXPECT_EQ(MessageOf([&] { Window.Seek(1, soFromEnd); }), "TabSlidingWindowStream.Seek: invalid new position");
}

// The five errors are the framework's plain exception with these texts, not archive errors.
TEST(SlidingWindowStream, Errors) {
    {
        TMemoryStream Target;
        TabSlidingWindowStream Window(&Target);
        const Bytes Data = RandomBytes(10);
        Window.Write(Data.data(), 10);
        Window.Seek(5, soFromBeginning);
        EXPECT_EQ(MessageOf([&] { Window.Write(Data.data(), 1); }),
                  "TabSlidingWindowStream.Write: Not at end of stream");
        EXPECT_EQ(MessageOf([&] { Window.Seek(0, 3); }), "TabSlidingWindowStream.Seek: invalid origin");
    }
    {
        TRecordingStream Target;
        TabSlidingWindowStream Window(&Target);
        Target.FailSeeks = true;
        const Bytes Data = RandomBytes(8192);
        // Filling the newest chunk moves the window; the chunk that leaves it is at a negative
        // position and not written, so only the final write reaches the target.
        Window.Write(Data.data(), 8192);
        EXPECT_EQ(MessageOf([&] { Window.bsWriteAll(); }), "TabSlidingWindowStream.bsWriteChunk: seek failed");
        Window.Abandon();
    }
    {
        TRecordingStream Target;
        TabSlidingWindowStream Window(&Target);
        Target.WriteLimit = 99;  // one byte short
        const Bytes Data = RandomBytes(100);
        Window.Write(Data.data(), 100);
        EXPECT_EQ(MessageOf([&] { Window.bsWriteAll(); }), "TabSlidingWindowStream.bsWriteChunk: write failed");
        Window.Abandon();
    }
}

// Abandoning the stream (what the driver does when its final flush fails) keeps the window's
// bytes from the target; chunks that had already left the window stay written.
TEST(SlidingWindowStream, AbandonedStreamWritesNothingMore) {
    TRecordingStream Target;
    {
        TabSlidingWindowStream Window(&Target);
        const Bytes Data = RandomBytes(32768 + 8192 + 100);
        int32_t Done = 0;
        while (Done < int32_t(Data.size())) Done += Window.Write(Data.data() + Done, int32_t(Data.size()) - Done);
        Window.Abandon();
    }
    ASSERT_EQ(Target.Writes.size(), 1u);
    EXPECT_EQ(Target.Writes[0].Position, 0);
    EXPECT_EQ(Target.Writes[0].Asked, 8192);
}

// An item's output may reach 4 GB - 1 bytes: the window's positions, and those of the target
// its chunks go to, pass 2^31. Over a bit bucket, as when such an item of methods 2 to 6 is
// tested: every chunk lands at the bucket's end, and the last bytes read back from either
// stream are the ones written there.
TEST(SlidingWindowStream, OutputPast2GB) {
    constexpr int64_t Total = (int64_t(1) << 31) + 100000;
    // Each 32768-byte write carries its number in its first eight bytes, the rest is fixed.
    auto ByteAt = [](int64_t Pos) -> uint8_t {
        const int64_t Offset = Pos % 32768;
        return Offset < 8 ? uint8_t(uint64_t(Pos / 32768) >> (8 * Offset)) : uint8_t(Offset * 7);
    };
    Bytes Block(32768);
    for (size_t I = 8; I < Block.size(); ++I) Block[I] = ByteAt(int64_t(I));
    TAbBitBucketStream Bucket(0);
    {
        TabSlidingWindowStream Window(&Bucket);
        for (int64_t Done = 0; Done < Total; Done += 32768) {
            const uint64_t Number = uint64_t(Done / 32768);
            std::memcpy(Block.data(), &Number, 8);
            const int32_t N = int32_t(std::min<int64_t>(32768, Total - Done));
            ASSERT_EQ(Window.Write(Block.data(), N), N);
        }
        EXPECT_GT(Window.WindowStart(), int64_t(1) << 31);
        const int64_t From = Total - 30000;
        ASSERT_EQ(Window.Seek64(From, soFromBeginning), From);
        Bytes Back(30000);
        ASSERT_EQ(Window.Read(Back.data(), 30000), 30000);
        for (int64_t I = 0; I < 30000; ++I) ASSERT_EQ(Back[size_t(I)], ByteAt(From + I)) << From + I;
        EXPECT_EQ(Window.Seek64(0, soFromCurrent), Total);
    }
    EXPECT_EQ(Bucket.Seek64(0, soFromEnd), Total);
    ASSERT_EQ(Bucket.Seek64(-8192, soFromEnd), Total - 8192);
    Bytes Tail(8192);
    ASSERT_EQ(Bucket.Read(Tail.data(), 8192), 8192);
    for (int64_t I = 0; I < 8192; ++I) ASSERT_EQ(Tail[size_t(I)], ByteAt(Total - 8192 + I)) << Total - 8192 + I;
}
