// One deflated item inflated on several threads (unzip/AbInflateParallel.h) against the same
// item on one thread: the same bytes, CRC-32, failure and progress reports, on streams zlib
// makes at test time (levels, fixed and stored blocks, runs, noise, long copies across the
// chunks, stored data that holds block headers), on damaged copies of them, with aborts, and
// with one thread only. The chunks are made 4 KB and the size threshold zero, so that items of
// a few hundred kilobytes take the threads.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/CodecHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestThreads.h"
#include "unzip/AbInflateParallel.h"

namespace {

using abtest::Bytes;
using abtest::DecodeItem;
using abtest::SameBytes;
using abtest::SeededBytes;
using abtest::TCodecRun;
using abtest::TDecoded;
using abtest::WordText;

constexpr int32_t ChunkBytes = 4096;

// Small chunks and no threshold for the test's time; as they were after it.
class InflateParallel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!abtest::ThreadsCanStart()) GTEST_SKIP() << "no thread can be started here";
        Saved = AbInflateParallelSettings();
        AbInflateParallelSettings().MinimumSize = 0;
        AbInflateParallelSettings().ChunkBytes = ChunkBytes;
        AbInflateParallelSettings().MinimumThreads = 2;
    }
    void TearDown() override { AbInflateParallelSettings() = Saved; }
    TAbInflateParallelSettings Saved;
};

// A piece of a stream: Data compressed at Level with Strategy (zlib's), ended by a full flush
// so the next piece may change the parameters. zlib's memory level sets how many symbols a
// block holds: at 4 a block is a kilobyte or two, so 4 KB chunks hold block boundaries; at 9
// (zlib's most) blocks run across several chunks.
struct TPiece {
    Bytes Data;
    int Level = 6;
    int Strategy = Z_DEFAULT_STRATEGY;
    int MemLevel = 4;
};

// A raw deflate stream of the pieces one after the other.
Bytes Deflate(const std::vector<TPiece>& Pieces) {
    z_stream Z{};
    EXPECT_EQ(deflateInit2(&Z, Pieces.front().Level, Z_DEFLATED, -15, Pieces.front().MemLevel, Pieces.front().Strategy),
              Z_OK);
    Bytes Out;
    for (size_t P = 0; P < Pieces.size(); ++P) {
        if (P > 0) {
            EXPECT_EQ(deflateParams(&Z, Pieces[P].Level, Pieces[P].Strategy), Z_OK);
        }
        const Bytes& In = Pieces[P].Data;
        Z.next_in = const_cast<Bytef*>(In.data());
        Z.avail_in = uInt(In.size());
        const int Flush = P + 1 == Pieces.size() ? Z_FINISH : Z_FULL_FLUSH;
        int Result;
        do {
            uint8_t Buffer[65536];
            Z.next_out = Buffer;
            Z.avail_out = sizeof Buffer;
            Result = deflate(&Z, Flush);
            Out.insert(Out.end(), Buffer, Buffer + (sizeof Buffer - Z.avail_out));
        } while (Z.avail_out == 0 || (Flush == Z_FINISH && Result != Z_STREAM_END));
    }
    deflateEnd(&Z);
    return Out;
}

Bytes Joined(const std::vector<TPiece>& Pieces) {
    Bytes All;
    for (const auto& P : Pieces) All.insert(All.end(), P.Data.begin(), P.Data.end());
    return All;
}

uint32_t ZlibCrc(const Bytes& B) { return uint32_t(crc32(0, B.data(), uInt(B.size()))); }

Bytes Text(size_t Size, uint32_t Seed) {
    static const std::vector<std::string> Words = {
        "the ",    "of ",    "inflate ", "block ",      "window ",          "#include <stdio.h>\n",
        "struct ", "{\n",    "};\n",     "return 0;\n", "static ",          "const ",
        "int ",    "char* ", "    ",     "\n",          "/* a comment */ ", "0x7fff, ",
        "marker ", "chunk ", "thread ",  "zip "};
    return WordText(Size, Seed, Words);
}

// Text whose copies reach far: a 20 KB stretch repeated with a few changes, so that copies of
// 258 bytes from 20 KB back run across every chunk boundary.
Bytes LongCopies(size_t Size) {
    const Bytes Unit = SeededBytes(20000, 7);
    Bytes Out;
    std::mt19937 R(11);
    while (Out.size() < Size) {
        Out.insert(Out.end(), Unit.begin(), Unit.end());
        Out[Out.size() - 1 - R() % Unit.size()] ^= 0x5A;
    }
    Out.resize(Size);
    return Out;
}

// Bytes that hold what looks like block starts: a real dynamic block's first bytes, and the
// stored block headers (00, then LEN, NLEN) of lengths that do not follow.
Bytes FalseHeaders(size_t Size) {
    const Bytes Real = Deflate({{Text(3000, 5), 9, Z_DEFAULT_STRATEGY}});
    Bytes Out = Text(Size, 21);
    std::mt19937 R(3);
    for (size_t At = 0; At + 64 < Out.size(); At += 500 + R() % 700) {
        if (R() % 2 == 0) {
            std::copy(Real.begin(), Real.begin() + 48, Out.begin() + long(At));
        } else {
            const uint16_t Len = uint16_t(R());
            const uint8_t Fake[5] = {0, uint8_t(Len), uint8_t(Len >> 8), uint8_t(~Len), uint8_t(~Len >> 8)};
            std::copy(Fake, Fake + 5, Out.begin() + long(At));
        }
    }
    return Out;
}

struct TStreamCase {
    const char* Name;
    std::vector<TPiece> Pieces;
};

std::vector<TStreamCase> StreamCases() {
    const Bytes T = Text(600000, 1);
    return {
        {"text level 1", {{T, 1}}},
        {"text level 6", {{T, 6}}},
        {"text level 9", {{T, 9}}},
        {"text in large blocks", {{T, 6, Z_DEFAULT_STRATEGY, 9}}},
        {"fixed blocks", {{T, 6, Z_FIXED}}},
        {"stored blocks", {{T, 0}}},
        {"noise", {{SeededBytes(300000, 2), 6}}},
        {"runs", {{Bytes(900000, 'a'), 9}, {Text(100000, 4), 6}, {Bytes(500000, 0), 9}}},
        {"long copies", {{LongCopies(500000), 6}}},
        {"false headers in stored data",
         {{Text(100000, 8), 6}, {FalseHeaders(200000), 0}, {Text(100000, 9), 9}, {FalseHeaders(100000), 0}}},
        {"levels mixed", {{T, 1}, {Text(200000, 12), 0}, {Text(200000, 13), 9, Z_FIXED}, {Text(200000, 14), 6}}},
    };
}

// The run on one thread and on four, which must agree in everything.
TDecoded BothAgree(const Bytes& Packed, TCodecRun Run, const std::string& What) {
    Run.ItemThreads = 0;
    const TDecoded One = DecodeItem(Packed, Run);
    Run.ItemThreads = 4;
    const TDecoded Four = DecodeItem(Packed, Run);
    EXPECT_TRUE(SameBytes(Four.Out, One.Out)) << What;
    EXPECT_EQ(Four.Crc, One.Crc) << What;
    EXPECT_EQ(Four.Failed, One.Failed) << What;
    EXPECT_EQ(Four.Error, One.Error) << What;
    EXPECT_EQ(Four.Progress, One.Progress) << What;
    return Four;
}

TEST_F(InflateParallel, SameBytesAsOneThread) {
    for (const bool GuessAll : {false, true})
        for (const auto& Case : StreamCases()) {
            SCOPED_TRACE(std::string(Case.Name) + (GuessAll ? ", every chunk guessed" : ""));
            AbInflateParallelSettings().GuessEveryChunk = GuessAll;
            const Bytes Data = Joined(Case.Pieces);
            const Bytes Packed = Deflate(Case.Pieces);
            ASSERT_GE(Packed.size(), size_t(2 * ChunkBytes));
            const int64_t Items = AbInflateParallelCounts().Items;
            TCodecRun Run;
            Run.ExpectedSize = Data.size();
            const TDecoded Four = BothAgree(Packed, Run, Case.Name);
            EXPECT_FALSE(Four.Failed) << Four.Error;
            EXPECT_TRUE(SameBytes(Four.Out, Data));
            EXPECT_EQ(Four.Crc, ZlibCrc(Data));
            EXPECT_EQ(AbInflateParallelCounts().Items, Items + 1) << "the item went to the threads";
        }
}

TEST_F(InflateParallel, GuessedChunksAreUsed) {
    // On plain compressed text the guesses are right: most chunks go out as decoded ahead.
    AbInflateParallelSettings().GuessEveryChunk = true;
    const Bytes Data = Text(2000000, 31);
    const Bytes Packed = Deflate({{Data, 6}});
    const int64_t Guessed = AbInflateParallelCounts().Guessed;
    const int64_t InOrder = AbInflateParallelCounts().InOrder;
    TCodecRun Run;
    Run.ExpectedSize = Data.size();
    Run.ItemThreads = 4;
    const TDecoded D = DecodeItem(Packed, Run);
    ASSERT_FALSE(D.Failed) << D.Error;
    EXPECT_TRUE(SameBytes(D.Out, Data));
    const int64_t FromGuesses = AbInflateParallelCounts().Guessed - Guessed;
    const int64_t Ordered = AbInflateParallelCounts().InOrder - InOrder;
    EXPECT_GT(FromGuesses, Ordered) << FromGuesses << " chunks from guesses, " << Ordered << " in order";
}

TEST_F(InflateParallel, DamagedStreamsFailTheSameWay) {
    AbInflateParallelSettings().GuessEveryChunk = true;
    const std::vector<TPiece> Pieces = {{Text(300000, 41), 6}, {Text(60000, 42), 0}, {Text(100000, 43), 1}};
    const Bytes Data = Joined(Pieces);
    const Bytes Packed = Deflate(Pieces);
    TCodecRun Run;
    Run.ExpectedSize = Data.size();
    // A flipped bit near each chunk's start, in its middle and near its end.
    int Failures = 0;
    for (size_t Chunk = 0; Chunk * ChunkBytes < Packed.size(); ++Chunk) {
        for (const size_t Offset : {size_t(0), size_t(1), size_t(ChunkBytes / 2 + 3), size_t(ChunkBytes - 2)}) {
            const size_t Byte = Chunk * ChunkBytes + Offset;
            if (Byte >= Packed.size()) continue;
            Bytes Damaged = Packed;
            Damaged[Byte] ^= uint8_t(1u << ((Chunk + Offset) % 8));
            const TDecoded D = BothAgree(Damaged, Run, "bit flipped in byte " + std::to_string(Byte));
            Failures += D.Failed;
        }
    }
    EXPECT_GT(Failures, 0) << "some flips must break the stream";
    // Cut short, at several places.
    for (const size_t Keep : {Packed.size() - 1, Packed.size() / 2 + 7, size_t(ChunkBytes) * 3 + 1}) {
        const Bytes Cut(Packed.begin(), Packed.begin() + long(Keep));
        const TDecoded D = BothAgree(Cut, Run, "cut to " + std::to_string(Keep) + " bytes");
        // (Without its last byte the stream may still make every byte: what it lacked can be
        // padding the end's copies of that byte make up.)
        if (Keep < Packed.size() - 1) {
            EXPECT_TRUE(D.Failed);
        }
    }
    // Sizes that do not fit the data: a byte past the size, or data that ends before it.
    for (const int64_t Delta : {int64_t(-1), int64_t(1), -int64_t(Data.size()) / 2}) {
        TCodecRun Sized = Run;
        Sized.ExpectedSize = uint64_t(int64_t(Data.size()) + Delta);
        const TDecoded D = BothAgree(Packed, Sized, "size off by " + std::to_string(Delta));
        EXPECT_EQ(D.Error, "crc");
    }
}

TEST_F(InflateParallel, AbortsWhereOneThreadDoes) {
    AbInflateParallelSettings().GuessEveryChunk = true;
    const Bytes Data = Text(900000, 51);
    const Bytes Packed = Deflate({{Data, 6}});
    for (const int At : {1, 37, 99, 100}) {
        TCodecRun Run;
        Run.ExpectedSize = Data.size();
        Run.AbortAt = At;
        const TDecoded D = BothAgree(Packed, Run, "abort at " + std::to_string(At) + "%");
        EXPECT_TRUE(D.Failed);
        ASSERT_FALSE(D.Progress.empty());
        EXPECT_GE(D.Progress.back().first, At);
        EXPECT_LT(D.Out.size(), Data.size() + 1);
    }
}

// The data read by place from a file, as from an archive (behind a header, before other
// bytes, through the block read ahead): the same as one thread, sound and damaged.
TEST_F(InflateParallel, FromAFileAsOneThread) {
    AbInflateParallelSettings().GuessEveryChunk = true;
    const Bytes Data = Text(400000, 71);
    const Bytes Packed = Deflate({{Data, 6}});
    const std::string Dir = abtest::ScratchDir("inflate_parallel_file");
    const Bytes Lead(100, 'P');
    const Bytes Tail(50, 'K');
    for (const bool Damaged : {false, true}) {
        Bytes File = Lead;
        File.insert(File.end(), Packed.begin(), Packed.end());
        if (Damaged) File[Lead.size() + Packed.size() / 2] ^= 0x10;
        File.insert(File.end(), Tail.begin(), Tail.end());
        const std::string Path = abtest::JoinPath(Dir, Damaged ? "damaged.bin" : "sound.bin");
        abtest::WriteFile(Path, File);
        TDecoded Results[2];
        for (const int32_t Threads : {0, 4}) {
            TFileStream Stream(Path, fmOpenRead);
            Stream.ReadAhead();
            Stream.Seek64(int64_t(Lead.size()), soFromBeginning);
            TStream* Source = &Stream;
            TMemoryStream Target;
            TAbUnzipRequest Request;
            Request.Method = 8;
            Request.PackedSize = Packed.size();
            Request.ExpectedSize = Data.size();
            Request.ItemThreads = Threads;
            TDecoded& D = Results[Threads == 0 ? 0 : 1];
            Request.OnProgress = [&D, &Target](uint8_t Percent, bool&) {
                D.Progress.push_back({Percent, Target.GetSize()});
            };
            const int64_t Items = AbInflateParallelCounts().Items;
            try {
                D.Crc = AbDecompress(Request, Source, &Target);
            } catch (const EAbException& E) {
                D.Failed = true;
                D.Error = E.Message();
            }
            EXPECT_EQ(AbInflateParallelCounts().Items, Items + (Threads > 1 ? 1 : 0)) << "read by place";
            D.Out.assign(static_cast<const uint8_t*>(Target.Memory()),
                         static_cast<const uint8_t*>(Target.Memory()) + Target.GetSize());
        }
        SCOPED_TRACE(Damaged ? "damaged" : "sound");
        EXPECT_TRUE(SameBytes(Results[1].Out, Results[0].Out));
        EXPECT_EQ(Results[1].Crc, Results[0].Crc);
        EXPECT_EQ(Results[1].Failed, Results[0].Failed);
        EXPECT_EQ(Results[1].Error, Results[0].Error);
        EXPECT_EQ(Results[1].Progress, Results[0].Progress);
        if (!Damaged) {
            EXPECT_TRUE(SameBytes(Results[1].Out, Data));
        }
    }
}

TEST_F(InflateParallel, OneThreadStartsNone) {
    const Bytes Data = Text(300000, 61);
    const Bytes Packed = Deflate({{Data, 6}});
    for (const int32_t Threads : {0, 1}) {
        const int64_t Items = AbInflateParallelCounts().Items;
        TCodecRun Run;
        Run.ExpectedSize = Data.size();
        Run.ItemThreads = Threads;
        const TDecoded D = DecodeItem(Packed, Run);
        EXPECT_TRUE(SameBytes(D.Out, Data));
        EXPECT_EQ(AbInflateParallelCounts().Items, Items) << Threads << " thread(s) asked for";
    }
    // Nor with fewer processors than the minimum.
    {
        AbInflateParallelSettings().MinimumThreads = 4;
        const int64_t Items = AbInflateParallelCounts().Items;
        TCodecRun Run;
        Run.ExpectedSize = Data.size();
        Run.ItemThreads = 3;
        EXPECT_TRUE(SameBytes(DecodeItem(Packed, Run).Out, Data));
        EXPECT_EQ(AbInflateParallelCounts().Items, Items);
        Run.ItemThreads = 4;
        EXPECT_TRUE(SameBytes(DecodeItem(Packed, Run).Out, Data));
        EXPECT_EQ(AbInflateParallelCounts().Items, Items + 1);
    }
    // Nor below the threshold.
    AbInflateParallelSettings().MinimumSize = int64_t(Data.size()) + 1;
    const int64_t Items = AbInflateParallelCounts().Items;
    TCodecRun Run;
    Run.ExpectedSize = Data.size();
    Run.ItemThreads = 4;
    EXPECT_TRUE(SameBytes(DecodeItem(Packed, Run).Out, Data));
    EXPECT_EQ(AbInflateParallelCounts().Items, Items);
}

}  // namespace
