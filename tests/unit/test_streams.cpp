// The stream classes: what callers rely on is exact counts, exact positions, and the exact
// error classes and texts, which reach the user and the error classifier unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "platform/Platform.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestStreams.h"

namespace {

using abtest::RandomBytes;
using abtest::ScratchFolder;
using abtest::StreamBytes;
using abtest::TRecordingStream;

template <class E>
void ExpectRaises(const std::function<void()>& Action, const std::string& Text) {
    try {
        Action();
        ADD_FAILURE() << "nothing raised, expected \"" << Text << "\"";
    } catch (const E& Err) {
        EXPECT_EQ(Err.Message(), Text);
    }
}

// ---- File streams --------------------------------------------------------------------

TEST(FileStream, CreateWriteReopenRead) {
    ScratchFolder Dir("streams-roundtrip");
    const std::string Name = Dir / "data.bin";
    const std::vector<uint8_t> Bytes = RandomBytes(100000);
    {
        TFileStream S(Name, fmCreate);
        EXPECT_EQ(S.FileName(), Name);
        S.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        EXPECT_EQ(S.GetPosition(), 100000);
        EXPECT_EQ(S.GetSize(), 100000);
        // A created file is open for reading as well.
        S.SetPosition(10);
        uint8_t B = 0;
        EXPECT_EQ(S.Read(&B, 1), 1);
        EXPECT_EQ(B, Bytes[10]);
    }
    TFileStream S(Name, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(StreamBytes(S), Bytes);
    // Reading at the end gives what is left, then nothing.
    S.SetPosition(99990);
    uint8_t Tail[64];
    EXPECT_EQ(S.Read(Tail, 64), 10);
    EXPECT_EQ(S.Read(Tail, 64), 0);
    EXPECT_EQ(S.GetPosition(), 100000);
}

TEST(FileStream, CreateReplacesAnExistingFile) {
    ScratchFolder Dir("streams-replace");
    const std::string Name = Dir / "f.bin";
    {
        TFileStream S(Name, fmCreate);
        S.WriteBuffer("a longer first content", 22);
    }
    {
        TFileStream S(Name, fmCreate);
        EXPECT_EQ(S.GetSize(), 0);
        S.WriteBuffer("new", 3);
    }
    TFileStream S(Name, fmOpenRead);
    EXPECT_EQ(S.GetSize(), 3);
}

TEST(FileStream, SeekFromEachOrigin) {
    ScratchFolder Dir("streams-seek");
    TFileStream S(Dir / "f.bin", fmCreate);
    const std::vector<uint8_t> Bytes = RandomBytes(1000);
    S.WriteBuffer(Bytes.data(), 1000);
    struct Case {
        int32_t Offset;
        uint16_t Origin;
        int32_t Expected;
    };
    const Case Cases[] = {
        {0, soFromBeginning, 0},   {123, soFromBeginning, 123}, {10, soFromCurrent, 133},
        {-33, soFromCurrent, 100}, {0, soFromEnd, 1000},        {-1, soFromEnd, 999},
        {0, soFromCurrent, 999},   {500, soFromEnd, 1500},  // past the end is a position too
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Offset << " from " << C.Origin);
        EXPECT_EQ(S.Seek(C.Offset, C.Origin), C.Expected);
        EXPECT_EQ(S.GetPosition(), C.Expected);
    }
    // Size leaves the position where it was.
    S.SetPosition(400);
    EXPECT_EQ(S.GetSize(), 1000);
    EXPECT_EQ(S.GetPosition(), 400);
}

TEST(FileStream, SeekBeforeTheStartFailsAndKeepsThePosition) {
    ScratchFolder Dir("streams-seekfail");
    TFileStream S(Dir / "f.bin", fmCreate);
    const std::vector<uint8_t> Bytes = RandomBytes(100);
    S.WriteBuffer(Bytes.data(), 100);
    S.SetPosition(40);
    EXPECT_EQ(S.Seek(-41, soFromCurrent), -1);
    EXPECT_EQ(S.Seek(-101, soFromEnd), -1);
    EXPECT_EQ(S.GetPosition(), 40);
    uint8_t B = 0;
    ASSERT_EQ(S.Read(&B, 1), 1);
    EXPECT_EQ(B, Bytes[40]);
}

// Reads and writes go where the last seek put the stream, however the seeks and transfers
// interleave, and a write past the end leaves zeros in the gap.
TEST(FileStream, TransfersFollowSeeksAndGapsReadAsZeros) {
    ScratchFolder Dir("streams-interleave");
    const std::string Name = Dir / "f.bin";
    {
        TFileStream S(Name, fmCreate);
        S.WriteBuffer("abcdef", 6);
        S.Seek(-4, soFromCurrent);
        S.WriteBuffer("XY", 2);  // abXYef
        EXPECT_EQ(S.GetPosition(), 4);
        char C[2] = {};
        ASSERT_EQ(S.Read(C, 2), 2);
        EXPECT_EQ(std::string(C, 2), "ef");
        EXPECT_EQ(S.Read(C, 2), 0);  // at the end
        S.Seek(3, soFromEnd);
        S.WriteBuffer("Z", 1);  // abXYef\0\0\0Z
        EXPECT_EQ(S.GetSize(), 10);
        S.SetSize(8);
        S.WriteBuffer("!", 1);
    }
    TFileStream S(Name, fmOpenRead);
    const std::vector<uint8_t> Got = StreamBytes(S);
    EXPECT_EQ(std::string(Got.begin(), Got.end()), std::string("abXYef\0\0!", 9));
}

// An item's output may reach 4 GB - 1 bytes: a file stream seeks, writes and reads at positions
// past 2^31 through Seek64 (the file stays sparse). Streams that never grow that large take
// Seek64 through their 32-bit Seek and refuse a position beyond it.
TEST(FileStream, PositionsPast2GB) {
    ScratchFolder Dir("streams-past-2gb");
    const std::string Name = Dir / "sparse.bin";
    const int64_t Places[] = {int64_t(1) << 31, 0xC0000000, 0xFFFFFFF0};
    {
        TFileStream S(Name, fmCreate);
        for (const int64_t At : Places) {
            EXPECT_EQ(S.Seek64(At, soFromBeginning), At);
            S.WriteBuffer(&At, 8);
            EXPECT_EQ(S.Seek64(0, soFromCurrent), At + 8);
        }
        EXPECT_EQ(S.Seek64(0, soFromEnd), 0xFFFFFFF8);
        EXPECT_EQ(S.Seek64(-8, soFromCurrent), 0xFFFFFFF0);
    }
    {
        TFileStream S(Name, fmOpenRead);
        for (const int64_t At : Places) {
            int64_t Got = 0;
            ASSERT_EQ(S.Seek64(At, soFromBeginning), At);
            S.ReadBuffer(&Got, 8);
            EXPECT_EQ(Got, At);
        }
    }
    // Sparse, but 4 GB long: not left lying in the scratch folder.
    EXPECT_TRUE(plat::DeleteFile(Name));

    TMemoryStream M;
    M.WriteBuffer("abc", 3);
    EXPECT_EQ(M.Seek64(1, soFromBeginning), 1);
    EXPECT_EQ(M.Seek64(1, soFromCurrent), 2);
    EXPECT_EQ(M.Seek64(int64_t(1) << 31, soFromBeginning), -1);
    EXPECT_EQ(M.GetPosition(), 2);
}

// Reading through the block read ahead gives every read the bytes and counts a plain read
// gives: runs of small reads, reads across the block's end, back into it, large reads that
// bypass it from inside and outside it, and reads at and past the end of the file.
TEST(FileStream, ReadAheadGivesWhatPlainReadsGive) {
    ScratchFolder Dir("streams-ahead");
    const std::string Name = Dir / "f.bin";
    const std::vector<uint8_t> Bytes = RandomBytes(300000);
    {
        TFileStream S(Name, fmCreate);
        S.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    }
    struct Step {
        int64_t At;  // -1 reads on from where the last read ended
        int32_t Count;
    };
    const Step Steps[] = {
        {0, 30},   {-1, 4096},  {-1, 4096},   {65530, 100}, {-1, 16},        {100, 50000},    {70000, 16384},
        {-1, 3},   {80000, 20}, {80010, 40},  {79990, 30},  {131072, 1},     {200000, 90000}, {299990, 5},
        {-1, 100}, {-1, 10},    {300000, 10}, {400000, 10}, {299000, 20000},
    };
    TFileStream Plain(Name, fmOpenRead | fmShareDenyNone);
    TFileStream Ahead(Name, fmOpenRead | fmShareDenyNone);
    Ahead.ReadAhead();
    // The same steps taken in place: a run of ReadInPlace calls, each giving what the block
    // holds from the position on, until the count is reached or nothing more comes.
    TFileStream InPlace(Name, fmOpenRead | fmShareDenyNone);
    InPlace.ReadAhead();
    for (const Step& St : Steps) {
        SCOPED_TRACE(testing::Message() << St.At << " +" << St.Count);
        if (St.At >= 0) {
            Plain.Seek64(St.At, soFromBeginning);
            Ahead.Seek64(St.At, soFromBeginning);
            InPlace.Seek64(St.At, soFromBeginning);
        }
        std::vector<uint8_t> A(St.Count, 0xAA), B(St.Count, 0xAA);
        const int32_t Got = Plain.Read(A.data(), St.Count);
        EXPECT_EQ(Ahead.Read(B.data(), St.Count), Got);
        EXPECT_EQ(A, B);
        EXPECT_EQ(Ahead.GetPosition(), Plain.GetPosition());
        EXPECT_EQ(Ahead.Seek64(0, soFromEnd), 300000);
        Ahead.Seek64(Plain.GetPosition(), soFromBeginning);

        std::vector<uint8_t> C;
        while (int32_t(C.size()) < St.Count) {
            int32_t N = 0;
            const uint8_t* At = InPlace.ReadInPlace(St.Count - int32_t(C.size()), N);
            if (At == nullptr) break;
            ASSERT_GT(N, 0);
            ASSERT_LE(N, 65536);  // never more than a block
            C.insert(C.end(), At, At + N);
        }
        EXPECT_EQ(C, std::vector<uint8_t>(A.begin(), A.begin() + std::max(Got, 0)));
        EXPECT_EQ(InPlace.GetPosition(), Plain.GetPosition());
    }
}

// Bytes in place come only from the stream classes themselves, with a block read ahead: a
// class derived from them may watch its reads, and a plain file stream has no memory to hand
// out.
TEST(FileStream, ReadInPlaceOnlyFromTheBlockOfTheClassItself) {
    struct TWatched : TFileStream {
        using TFileStream::TFileStream;
        int32_t Read(void* Buffer, int32_t Count) override { return TFileStream::Read(Buffer, Count); }
    };
    ScratchFolder Dir("streams-in-place");
    const std::string Name = Dir / "f.bin";
    {
        TFileStream S(Name, fmCreate);
        S.WriteBuffer("0123456789", 10);
    }
    int32_t N = -1;
    TFileStream NoBlock(Name, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(NoBlock.ReadInPlace(4, N), nullptr);
    TWatched Watched(Name, fmOpenRead | fmShareDenyNone);
    Watched.ReadAhead();
    EXPECT_EQ(Watched.ReadInPlace(4, N), nullptr);
    EXPECT_EQ(Watched.GetPosition(), 0);
    TFileStream S(Name, fmOpenRead | fmShareDenyNone);
    S.ReadAhead();
    S.SetPosition(6);
    const uint8_t* At = S.ReadInPlace(100, N);
    ASSERT_NE(At, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(At), size_t(N)), "6789");
    EXPECT_EQ(S.GetPosition(), 10);
    EXPECT_EQ(S.ReadInPlace(100, N), nullptr);  // at the end
    EXPECT_EQ(S.GetPosition(), 10);
}

// The stream's own writes are read back, and move its end, with a block read ahead.
TEST(FileStream, ReadAheadSeesTheStreamsOwnWrites) {
    ScratchFolder Dir("streams-ahead-write");
    TFileStream S(Dir / "f.bin", fmCreate);
    S.WriteBuffer("0123456789", 10);
    S.ReadAhead();
    char Got[11] = {};
    S.SetPosition(0);
    ASSERT_EQ(S.Read(Got, 10), 10);
    EXPECT_EQ(S.GetSize(), 10);
    S.SetPosition(4);
    S.WriteBuffer("abcdefgh", 8);
    EXPECT_EQ(S.GetSize(), 12);
    S.SetPosition(0);
    ASSERT_EQ(S.Read(Got, 10), 10);
    EXPECT_EQ(std::string(Got, 10), "0123abcdef");
    S.SetSize(6);
    EXPECT_EQ(S.Seek64(0, soFromEnd), 6);
    S.SetPosition(0);
    EXPECT_EQ(S.Read(Got, 10), 6);
}

TEST(FileStream, SetSizeEndsTheFileThere) {
    ScratchFolder Dir("streams-setsize");
    const std::string Name = Dir / "f.bin";
    const std::vector<uint8_t> Bytes = RandomBytes(5000);
    {
        TFileStream S(Name, fmCreate);
        S.WriteBuffer(Bytes.data(), 5000);
        S.SetSize(1234);
        EXPECT_EQ(S.GetSize(), 1234);
        EXPECT_EQ(S.GetPosition(), 1234);
        S.SetSize(2000);  // growing works too (what the new bytes hold is not promised)
        EXPECT_EQ(S.GetSize(), 2000);
        S.SetSize(1500);
    }
    TFileStream S(Name, fmOpenRead);
    const std::vector<uint8_t> Got = StreamBytes(S);
    ASSERT_EQ(Got.size(), 1500u);
    EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + 1234, Bytes.begin()));
}

TEST(FileStream, OpenAndCreateFailuresNameTheFile) {
    ScratchFolder Dir("streams-failures");
    const std::string Missing = Dir / "missing.zip";
    const std::string InMissingFolder = Dir / "no\\such\\folder\\out.txt";
    for (const uint16_t Mode : {uint16_t(fmOpenRead), uint16_t(fmOpenWrite | fmShareExclusive),
                                uint16_t(fmOpenReadWrite | fmShareDenyNone)}) {
        SCOPED_TRACE(Mode);
        ExpectRaises<EFOpenError>([&] { TFileStream S(Missing, Mode); }, "Cannot open file " + Missing);
    }
    ExpectRaises<EFCreateError>([&] { TFileStream S(InMissingFolder, fmCreate); },
                                "Cannot create file " + InMissingFolder);
    EXPECT_FALSE(plat::FileExists(Missing));  // opening never creates
    // The classes sit where the error classifier looks for them.
    EXPECT_THROW(TFileStream(Missing, fmOpenRead), EFileStreamError);
    EXPECT_THROW(TFileStream(InMissingFolder, fmCreate), EStreamError);
}

TEST(FileStream, AccessModeLimitsReadAndWrite) {
    ScratchFolder Dir("streams-access");
    const std::string Name = Dir / "f.bin";
    {
        TFileStream S(Name, fmCreate);
        S.WriteBuffer("0123456789", 10);
    }
    char Buf[10];
    {
        TFileStream S(Name, fmOpenRead);
        EXPECT_EQ(S.Write("x", 1), 0);  // a failed write counts nothing
        ExpectRaises<EWriteError>([&] { S.WriteBuffer("x", 1); }, "Stream write error");
        EXPECT_EQ(S.Read(Buf, 10), 10);
    }
    {
        TFileStream S(Name, fmOpenWrite);
        EXPECT_EQ(S.Read(Buf, 10), 0);  // a failed read counts nothing
        ExpectRaises<EReadError>([&] { S.ReadBuffer(Buf, 1); }, "Stream read error");
        S.SetPosition(5);
        S.WriteBuffer("ab", 2);
    }
    {
        TFileStream S(Name, fmOpenReadWrite);
        EXPECT_EQ(S.Read(Buf, 10), 10);
        EXPECT_EQ(std::string(Buf, 10), "01234ab789");
    }
}

TEST(FileStream, ShortReadBufferRaisesAndCountZeroDoesNot) {
    ScratchFolder Dir("streams-short");
    TFileStream S(Dir / "f.bin", fmCreate);
    S.WriteBuffer("abc", 3);
    S.SetPosition(0);
    char Buf[8];
    S.ReadBuffer(Buf, 0);
    S.WriteBuffer(Buf, 0);
    ExpectRaises<EReadError>([&] { S.ReadBuffer(Buf, 4); }, "Stream read error");
    EXPECT_THROW(S.ReadBuffer(Buf, 1), EFilerError);  // at the end now
}

#ifdef _WIN32
// Windows enforces the share modes: an archive held exclusively cannot be opened again.
TEST(FileStream, SharingViolationRaisesOpenError) {
    ScratchFolder Dir("streams-share");
    const std::string Name = Dir / "held.zip";
    TFileStream Holder(Name, fmCreate);
    ExpectRaises<EFOpenError>([&] { TFileStream S(Name, fmOpenRead | fmShareDenyNone); }, "Cannot open file " + Name);
    ExpectRaises<EFCreateError>([&] { TFileStream S(Name, fmCreate); }, "Cannot create file " + Name);
}
#endif

// ---- Memory streams ------------------------------------------------------------------

TEST(MemoryStream, GrowsByWritesAndKeepsTheBytes) {
    TMemoryStream S;
    EXPECT_EQ(S.GetSize(), 0);
    const std::vector<uint8_t> Bytes = RandomBytes(200003);
    // Small pieces of odd sizes: every write may move the block.
    size_t Done = 0;
    for (size_t Piece = 1; Done < Bytes.size(); Piece = Piece % 97 + 1) {
        const size_t N = std::min(Piece, Bytes.size() - Done);
        EXPECT_EQ(S.Write(Bytes.data() + Done, static_cast<int32_t>(N)), static_cast<int32_t>(N));
        Done += N;
    }
    EXPECT_EQ(S.GetSize(), 200003);
    EXPECT_EQ(S.GetPosition(), 200003);
    ASSERT_NE(S.Memory(), nullptr);
    EXPECT_EQ(std::memcmp(S.Memory(), Bytes.data(), Bytes.size()), 0);
    EXPECT_EQ(StreamBytes(S), Bytes);
}

TEST(MemoryStream, WritingPastTheEndFillsWithZeros) {
    TMemoryStream S;
    S.WriteBuffer("ab", 2);
    EXPECT_EQ(S.Seek(3, soFromEnd), 5);
    EXPECT_EQ(S.GetSize(), 2);  // seeking alone does not grow
    S.WriteBuffer("cd", 2);
    EXPECT_EQ(S.GetSize(), 7);
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 'c', 'd'}));
    // Overwriting in the middle does not change the size.
    S.SetPosition(1);
    S.WriteBuffer("XY", 2);
    EXPECT_EQ(S.GetSize(), 7);
    EXPECT_EQ(S.GetPosition(), 3);
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'a', 'X', 'Y', 0, 0, 'c', 'd'}));
}

// A writer that makes the bytes in the stream's own memory: only what it hands over becomes
// the stream's, the scratch it left beyond never shows, and a gap before the window reads as
// zeros, as after a Write there.
TEST(MemoryStream, BytesMadeInPlaceCountOnlyOnceHandedOver) {
    TMemoryStream S;
    S.WriteBuffer("abc", 3);
    uint8_t* W = S.DirectWindow(100);
    ASSERT_NE(W, nullptr);
    std::memcpy(W, "defg", 4);
    std::memset(W + 4, 'X', 96);  // scratch
    EXPECT_EQ(S.GetSize(), 3);
    S.CommitDirect(4);
    EXPECT_EQ(S.GetSize(), 7);
    EXPECT_EQ(S.GetPosition(), 7);
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
    S.SetSize(12);  // grows over the scratch: zeros
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, 0, 0, 0, 0}));
    S.SetSize(7);
    S.Seek(3, soFromEnd);  // a gap of three bytes over the scratch
    W = S.DirectWindow(10);
    ASSERT_NE(W, nullptr);
    W[0] = 'h';
    S.CommitDirect(1);
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, 0, 0, 'h'}));
    // Writing over the middle with a window leaves the size.
    S.SetPosition(1);
    W = S.DirectWindow(2);
    ASSERT_NE(W, nullptr);
    std::memcpy(W, "BC", 2);
    S.CommitDirect(2);
    EXPECT_EQ(S.GetSize(), 11);
    EXPECT_EQ(S.GetPosition(), 3);
    // Reads in place: what is there from the position on, no more than asked.
    S.SetPosition(0);
    int32_t N = 0;
    const uint8_t* At = S.ReadInPlace(4, N);
    ASSERT_NE(At, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(At), size_t(N)), "aBCd");
    EXPECT_EQ(S.GetPosition(), 4);
    S.SetPosition(9);
    At = S.ReadInPlace(100, N);
    ASSERT_NE(At, nullptr);
    EXPECT_EQ(N, 2);
    EXPECT_EQ(S.ReadInPlace(100, N), nullptr);  // at the end
    EXPECT_EQ(S.GetPosition(), 11);
    // No window a 32-bit position could not reach.
    EXPECT_EQ(S.DirectWindow(int64_t(INT32_MAX)), nullptr);
}

// A class derived from the memory stream may watch its reads and writes: it gets neither.
TEST(MemoryStream, DerivedStreamsKeepTheirReadsAndWrites) {
    struct TWatched : TMemoryStream {
        int32_t Write(const void* Buffer, int32_t Count) override { return TMemoryStream::Write(Buffer, Count); }
    };
    TWatched S;
    S.WriteBuffer("abc", 3);
    S.SetPosition(0);
    int32_t N = 0;
    EXPECT_EQ(S.DirectWindow(10), nullptr);
    EXPECT_EQ(S.ReadInPlace(3, N), nullptr);
    EXPECT_EQ(S.GetPosition(), 0);
}

TEST(MemoryStream, ReadAndSeekAtTheEdges) {
    TMemoryStream S;
    S.WriteBuffer("0123456789", 10);
    struct Case {
        int32_t Offset;
        uint16_t Origin;
        int32_t Want;
        int32_t Position;  // after the seek
        const char* Got;   // what a read of Want bytes gives
    };
    const Case Cases[] = {
        {0, soFromBeginning, 4, 0, "0123"}, {2, soFromCurrent, 3, 6, "678"},
        {-3, soFromEnd, 10, 7, "789"},      {0, soFromEnd, 5, 10, ""},
        {20, soFromBeginning, 5, 20, ""},   {-5, soFromBeginning, 5, -5, ""},  // a negative position reads nothing
        {0, soFromBeginning, 0, 0, ""},     {0, soFromBeginning, -1, 0, ""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Offset << " from " << C.Origin << ", read " << C.Want);
        EXPECT_EQ(S.Seek(C.Offset, C.Origin), C.Position);
        char Buf[16] = {};
        const int32_t N = S.Read(Buf, C.Want);
        EXPECT_EQ(std::string(Buf, static_cast<size_t>(std::max(N, 0))), C.Got);
        EXPECT_EQ(S.GetPosition(), C.Position + std::max(N, 0));
    }
    S.SetPosition(-1);
    EXPECT_EQ(S.Write("x", 1), 0);
    EXPECT_EQ(S.GetSize(), 10);
}

TEST(MemoryStream, SetSizeKeepsOrClampsThePosition) {
    TMemoryStream S;
    S.WriteBuffer("0123456789", 10);
    S.SetPosition(4);
    S.SetSize(20);
    EXPECT_EQ(S.GetPosition(), 4);
    EXPECT_EQ(S.GetSize(), 20);
    EXPECT_EQ(StreamBytes(S)[15], 0);
    S.SetPosition(8);
    S.SetSize(6);
    EXPECT_EQ(S.GetPosition(), 6);  // the position never stays beyond a shrunk end
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5'}));
    S.Clear();
    EXPECT_EQ(S.GetSize(), 0);
    EXPECT_EQ(S.GetPosition(), 0);
    S.WriteBuffer("z", 1);
    EXPECT_EQ(StreamBytes(S), (std::vector<uint8_t>{'z'}));
}

TEST(MemoryStream, LoadReadsTheWholeSourceFromItsStart) {
    TMemoryStream Source;
    const std::vector<uint8_t> Bytes = RandomBytes(70000);
    Source.WriteBuffer(Bytes.data(), 70000);
    Source.SetPosition(12345);  // wherever the source stands, all of it is loaded
    TMemoryStream S;
    S.WriteBuffer("old content that is longer than nothing", 39);
    S.LoadFromStream(Source);
    EXPECT_EQ(S.GetSize(), 70000);
    EXPECT_EQ(StreamBytes(S), Bytes);
    EXPECT_EQ(Source.GetPosition(), 70000);
}

TEST(MemoryStream, SaveToFileAndLoadFromFile) {
    ScratchFolder Dir("streams-memfile");
    const std::string Name = Dir / "saved.bin";
    TMemoryStream S;
    const std::vector<uint8_t> Bytes = RandomBytes(150000);
    S.WriteBuffer(Bytes.data(), 150000);
    S.SetPosition(77);  // saving does not depend on the position
    {
        TFileStream Existing(Name, fmCreate);  // replaced, not appended to
        Existing.WriteBuffer(Bytes.data(), 1000);
    }
    S.SaveToFile(Name);
    TMemoryStream Loaded;
    Loaded.LoadFromFile(Name);
    EXPECT_EQ(StreamBytes(Loaded), Bytes);

    TMemoryStream Empty;
    Empty.SaveToFile(Dir / "empty.bin");
    EXPECT_TRUE(plat::FileExists(Dir / "empty.bin"));
    ExpectRaises<EFOpenError>([&] { Loaded.LoadFromFile(Dir / "missing.bin"); },
                              "Cannot open file " + (Dir / "missing.bin"));
}

// ---- Resource streams ----------------------------------------------------------------

TEST(ResourceStream, ReadsTheResourceInPlace) {
    const void* Data = nullptr;
    uint32_t Size = 0;
    ASSERT_TRUE(plat::FindResourceData("AB_STRINGS_ENGLISH", &Data, &Size));
    TResourceStream S("AB_STRINGS_ENGLISH");
    EXPECT_EQ(S.GetSize(), static_cast<int32_t>(Size));
    EXPECT_EQ(S.Memory(), Data);  // used in place, not copied
    const std::vector<uint8_t> Got = StreamBytes(S);
    EXPECT_EQ(std::memcmp(Got.data(), Data, Size), 0);
    EXPECT_EQ(std::string(Got.begin(), Got.begin() + 4), "STR0");

    // The launcher's way: copy a resource into a file stream.
    ScratchFolder Dir("streams-resource");
    {
        TFileStream Out(Dir / "copy.bin", fmCreate);
        EXPECT_EQ(Out.CopyFrom(S, 0), static_cast<int32_t>(Size));
    }
    TMemoryStream Back;
    Back.LoadFromFile(Dir / "copy.bin");
    EXPECT_EQ(StreamBytes(Back), Got);
}

TEST(ResourceStream, MissingResourceNamesIt) {
    ExpectRaises<EResNotFound>([] { TResourceStream S("NO_SUCH_RESOURCE"); }, "Resource NO_SUCH_RESOURCE not found");
}

TEST(ResourceStream, WritingIsRefused) {
    TResourceStream S("ABSRMGR_STRINGS");
    const std::vector<uint8_t> Before = StreamBytes(S);
    const std::string Text = "Can't write to a read-only resource stream";
    ExpectRaises<EStreamError>([&] { S.Write("x", 1); }, Text);
    ExpectRaises<EStreamError>([&] { S.WriteBuffer("x", 1); }, Text);
    TMemoryStream Source;
    Source.WriteBuffer("abc", 3);
    ExpectRaises<EStreamError>([&] { S.CopyFrom(Source, 0); }, Text);
    EXPECT_EQ(StreamBytes(S), Before);
    // Not a filer error: the classifier must not mistake it for a short read or write.
    try {
        S.Write("x", 1);
    } catch (const EFilerError&) {
        ADD_FAILURE() << "resource write error is a filer error";
    } catch (const EStreamError&) {}
}

// ---- CopyFrom ------------------------------------------------------------------------

TEST(CopyFrom, WholeSourceInBlocksOfAtMost61440) {
    struct Case {
        int32_t SourceSize, StartAt, Count, Expected;
        int32_t ExpectedReads;
    };
    const Case Cases[] = {
        {200000, 5000, 0, 200000, 4},    // 0: all of it, from position 0
        {61440, 0, 0, 61440, 1},         // exactly one block
        {61441, 0, 0, 61441, 2},         // one byte more: a second read
        {200000, 100, 70000, 70000, 2},  // a count: from the current position
        {0, 0, 0, 0, 0},                 // an empty source copies nothing
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.SourceSize << "/" << C.StartAt << "/" << C.Count);
        TRecordingStream Source;
        const std::vector<uint8_t> Bytes = RandomBytes(static_cast<size_t>(C.SourceSize));
        Source.WriteBuffer(Bytes.data(), C.SourceSize);
        Source.SetPosition(C.StartAt);
        TMemoryStream Dest;
        EXPECT_EQ(Dest.CopyFrom(Source, C.Count), C.Expected);
        EXPECT_LE(Source.LargestRead(), 61440);
        EXPECT_EQ(int32_t(Source.Reads.size()), C.ExpectedReads);
        const size_t From = C.Count == 0 ? 0 : static_cast<size_t>(C.StartAt);
        EXPECT_EQ(StreamBytes(Dest), std::vector<uint8_t>(Bytes.begin() + From, Bytes.begin() + From + C.Expected));
    }
}

TEST(CopyFrom, ShortSourceOrTargetRaises) {
    {
        TRecordingStream Source;
        Source.WriteBuffer(RandomBytes(1000).data(), 1000);
        Source.SetPosition(0);
        TMemoryStream Dest;
        ExpectRaises<EReadError>([&] { Dest.CopyFrom(Source, 1001); }, "Stream read error");
    }
    {
        // A source that hands out fewer bytes than asked is a read error too: blocks are
        // read whole.
        TRecordingStream Source;
        Source.WriteBuffer(RandomBytes(1000).data(), 1000);
        Source.ReadLimit = 100;
        TMemoryStream Dest;
        ExpectRaises<EReadError>([&] { Dest.CopyFrom(Source, 0); }, "Stream read error");
    }
    {
        TMemoryStream Source;
        Source.WriteBuffer(RandomBytes(1000).data(), 1000);
        TRecordingStream Dest;
        Dest.WriteLimit = 10;
        ExpectRaises<EWriteError>([&] { Dest.CopyFrom(Source, 0); }, "Stream write error");
    }
}

// ---- Buffered reader and writer ------------------------------------------------------

TEST(BufferedReader, LittleEndianFieldsAcrossRefills) {
    TRecordingStream S;
    // Three records of 7 bytes: a byte, a 16-bit and a 32-bit value.
    const uint8_t Rec[] = {0xA5, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    for (int I = 0; I < 3; ++I) S.WriteBuffer(Rec, 7);
    S.SetPosition(0);
    {
        TBufferedReader R(S, 4);  // a buffer smaller than one record: fields straddle refills
        for (int I = 0; I < 3; ++I) {
            SCOPED_TRACE(I);
            EXPECT_EQ(R.ReadU8(), 0xA5);
            EXPECT_EQ(R.ReadU16(), 0x1234);
            EXPECT_EQ(R.ReadU32(), 0x12345678u);
        }
    }
    // One Read per refill, each for a whole buffer.
    EXPECT_EQ(S.Reads.size(), 6u);
    EXPECT_EQ(S.LargestRead(), 4);
    EXPECT_EQ(S.GetPosition(), 21);
}

TEST(BufferedReader, FreeingSeeksBackToTheLastByteTaken) {
    struct Case {
        int32_t StartAt, BufSize, Take, ExpectedPos;
    };
    const Case Cases[] = {
        {0, 4096, 30, 30},        // a header read from a 10000-byte stream
        {1000, 4096, 46, 1046},   // starting in the middle
        {0, 4096, 4096, 4096},    // buffer used up exactly: no seek needed
        {0, 4096, 4097, 4097},    // one byte into the second fill
        {9990, 4096, 10, 10000},  // the last bytes
        {0, 16, 0, 0},            // nothing taken, nothing read
    };
    const std::vector<uint8_t> Bytes = RandomBytes(10000);
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.StartAt << "+" << C.Take << " buf " << C.BufSize);
        TMemoryStream S;
        S.WriteBuffer(Bytes.data(), 10000);
        S.SetPosition(C.StartAt);
        std::vector<uint8_t> Got(static_cast<size_t>(C.Take));
        {
            TBufferedReader R(S, C.BufSize);
            R.Read(Got.data(), C.Take);
        }
        EXPECT_EQ(S.GetPosition(), C.ExpectedPos);
        EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Bytes.begin() + C.StartAt));
    }
}

TEST(BufferedReader, EmptyRefillRaisesReadError) {
    TMemoryStream S;
    S.WriteBuffer("abc", 3);
    S.SetPosition(0);
    {
        TBufferedReader R(S);
        char Buf[4];
        ExpectRaises<EReadError>([&] { R.Read(Buf, 4); }, "Stream read error");
    }
    EXPECT_EQ(S.GetPosition(), 3);  // the three bytes were handed out before the failure

    S.SetPosition(3);
    TBufferedReader AtEnd(S);
    EXPECT_THROW(AtEnd.ReadU8(), EReadError);
}

TEST(BufferedReader, ShortReadsAreRefilledNotFailed) {
    // A stream that gives fewer bytes than asked (a decoder, a pipe) is fine as long as it
    // gives some.
    TRecordingStream S;
    const std::vector<uint8_t> Bytes = RandomBytes(100);
    S.WriteBuffer(Bytes.data(), 100);
    S.SetPosition(0);
    S.ReadLimit = 3;
    std::vector<uint8_t> Got(100);
    {
        TBufferedReader R(S, 64);
        R.Read(Got.data(), 100);
    }
    EXPECT_EQ(Got, Bytes);
    EXPECT_EQ(S.Reads.size(), 34u);
}

TEST(BufferedWriter, WritesThroughOnFlushAndWhenFreed) {
    TRecordingStream S;
    {
        TBufferedWriter W(S, 8);
        W.WriteU8(0x01);
        W.WriteU16(0x0302);
        W.WriteU32(0x07060504);
        EXPECT_EQ(S.GetSize(), 0);  // still held (7 bytes in an 8-byte buffer)
        W.Write("89ABCDEFGHIJ", 12);
        EXPECT_EQ(S.GetSize(), 16);  // two full buffers went out
        W.FlushBuffer();
        EXPECT_EQ(S.GetSize(), 19);
        W.Write("K", 1);
    }
    EXPECT_EQ(S.GetSize(), 20);
    const std::vector<uint8_t> Got = StreamBytes(S);
    EXPECT_EQ(std::string(Got.begin(), Got.end()), std::string("\x01\x02\x03\x04\x05\x06\x07") + "89ABCDEFGHIJK");
}

TEST(BufferedWriter, FailedFlushRaisesOnceAndIsNotRepeated) {
    TRecordingStream S;
    S.WriteLimit = 2;
    {
        TBufferedWriter W(S, 16);
        W.Write("abcdef", 6);
        ExpectRaises<EWriteError>([&] { W.FlushBuffer(); }, "Stream write error");
        EXPECT_EQ(S.Writes.size(), 1u);
        W.Write("g", 1);
        S.WriteLimit = -1;
    }  // the destructor writes only what came after the failure, and raises nothing
    EXPECT_EQ(S.Writes.size(), 2u);
    const std::vector<uint8_t> Got = StreamBytes(S);
    EXPECT_EQ(std::string(Got.begin(), Got.end()), "abg");
}

TEST(BufferedWriter, DestructorDropsItsError) {
    TRecordingStream S;
    S.WriteLimit = 0;
    EXPECT_NO_THROW({
        TBufferedWriter W(S);
        W.Write("data", 4);
    });
    EXPECT_EQ(S.Writes.size(), 1u);
}

}  // namespace
