// One bzip2 item's blocks decoded on several threads: the output, the failure, where the
// output stops and the progress reports are those of one thread, on streams libbz2 makes here
// (sound, and damaged in each block), with false block starts reported beside the real ones,
// with aborts, and with the threads limited to one. The threshold is lowered so that items of
// a few level-1 blocks (100 KB each) take the threads.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/Platform.h"
#include "tests/support/CodecHarness.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestThreads.h"
#include "tests/support/ZipWriter.h"
#include "unzip/AbBzip2.h"

namespace {

using abtest::Bytes;

Bytes Compress(const Bytes& In, int Level) {
    unsigned int Size = unsigned(In.size() + In.size() / 100 + 700);
    Bytes Out(Size);
    char None = 0;
    char* Source = In.empty() ? &None : const_cast<char*>(reinterpret_cast<const char*>(In.data()));
    const int Rc =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(Out.data()), &Size, Source, unsigned(In.size()), Level, 0, 30);
    if (Rc != BZ_OK) throw std::runtime_error("libbz2 failed");
    Out.resize(Size);
    return Out;
}

Bytes Text(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed, {"bzip2 ", "block ", "sort ", "the ", "of ", "a ", "stream ", "\n", "table "});
}

// Text with the two magics as plain bytes among the words.
Bytes TextWithMagics(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed,
                            {"word ", "\x31\x41\x59\x26\x53\x59", "\x17\x72\x45\x38\x50\x90", "other ", "\n"});
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

void FlipBits(Bytes& B, size_t Pos, int N, uint32_t Mask) {
    for (int I = 0; I < N; ++I, ++Pos)
        if ((Mask >> (N - 1 - I)) & 1) B[Pos / 8] ^= uint8_t(0x80 >> (Pos % 8));
}

// The bits where a magic (block or end) starts, in order.
std::vector<size_t> MagicsAt(const Bytes& B, uint64_t Magic) {
    std::vector<size_t> At;
    uint64_t W = 0;
    for (size_t Bit = 0; Bit < B.size() * 8; ++Bit) {
        W = ((W << 1) | ((B[Bit / 8] >> (7 - Bit % 8)) & 1)) & 0xFFFFFFFFFFFFu;
        if (Bit >= 47 && W == Magic) At.push_back(Bit - 47);
    }
    return At;
}
constexpr uint64_t BlockMagic = 0x314159265359u;
constexpr uint64_t EndMagic = 0x177245385090u;

// Lowers the threshold and sets the false starts for one test, and puts them back.
struct TSettings {
    TSettings(uint32_t Before = 0, uint32_t Every = 0) {
        TAbBzip2Threads::From = 0;
        TAbBzip2Threads::FalseStartsBefore = Before;
        TAbBzip2Threads::FalseStartsEvery = Every;
    }
    ~TSettings() {
        TAbBzip2Threads::From = FFrom;
        TAbBzip2Threads::FalseStartsBefore = 0;
        TAbBzip2Threads::FalseStartsEvery = 0;
    }
    int64_t FFrom = TAbBzip2Threads::From;
};

// Whether a second thread can decode here: one can start, and the process has a second
// processor (an item takes no more threads than that).
bool Parallel() { return abtest::ThreadsCanStart() && plat::ProcessorCount() > 1; }

abtest::TDecoded Decode(const Bytes& Packed, size_t Expected, int32_t Threads, int AbortAt = -1,
                        int64_t PackedSize = -1) {
    abtest::TCodecRun R;
    R.Method = 12;
    R.ExpectedSize = Expected;
    R.ItemThreads = Threads;
    R.AbortAt = AbortAt;
    R.PackedSize = PackedSize;
    // Bytes after the item, as in an archive: reading into them is a fault of either way.
    if (PackedSize < 0) R.Trailer = abtest::BytesOf(std::string("PK\1\2 not the item"));
    return abtest::DecodeItem(Packed, R);
}

// The run on 4 threads is the run on one in everything: output, CRC, failure, progress.
void ExpectSameAsOneThread(const Bytes& Packed, size_t Expected, const std::string& Name, int AbortAt = -1,
                           int64_t PackedSize = -1) {
    const abtest::TDecoded One = Decode(Packed, Expected, 1, AbortAt, PackedSize);
    const abtest::TDecoded Four = Decode(Packed, Expected, 4, AbortAt, PackedSize);
    EXPECT_TRUE(abtest::SameBytes(Four.Out, One.Out)) << Name;
    EXPECT_EQ(Four.Crc, One.Crc) << Name;
    EXPECT_EQ(Four.Error, One.Error) << Name;
    EXPECT_EQ(Four.ErrorClass, One.ErrorClass) << Name;
    EXPECT_EQ(Four.Progress, One.Progress) << Name;
}

}  // namespace

TEST(Bzip2Threads, SoundStreamsGiveTheBytesOfOneThread) {
    const Bytes Small = Text(100000 + 17, 3);  // a full level-1 block and a small last one
    const struct {
        const char* Name;
        Bytes Data;
        std::vector<int> Levels;  // a stream of Data at each, one after the other
    } Cases[] = {
        {"text at level 1", Text(700000, 1), {1}},
        {"text at level 9", Text(2000000, 2), {9}},
        {"a small last block", Small, {1}},
        {"the magics as plain bytes", TextWithMagics(500000, 4), {1}},
        {"random bytes", abtest::SeededBytes(400000, 5), {1}},
        {"runs", Bytes(1500000, 'r'), {1}},
        {"three streams", Text(250000, 6), {1, 3, 1}},
        {"a stream of no block between two", Text(300000, 7), {1, 0, 2}},
    };
    // Starts reported that are none: just before each real one (their decodings fail or make
    // something else, and are dropped), and every 20011 bits (which also cut the real ones'
    // copies short, so that the stream decodes those blocks itself).
    const struct { uint32_t Before, Every; } Falses[] = {{0, 0}, {13, 0}, {0, 20011}};
    for (const auto& F : Falses) {
        const TSettings Set(F.Before, F.Every);
        for (const auto& C : Cases) {
            Bytes Packed, Expected;
            for (const int Level : C.Levels) {
                const Bytes& D = Level == 0 ? Bytes() : C.Data;
                const Bytes P = Compress(D, Level == 0 ? 9 : Level);
                Packed.insert(Packed.end(), P.begin(), P.end());
                Expected.insert(Expected.end(), D.begin(), D.end());
            }
            const std::string Name =
                std::string(C.Name) + ", false starts " + std::to_string(F.Before) + "/" + std::to_string(F.Every);
            const uint64_t Ahead = TAbBzip2Threads::BlocksAhead;
            const uint64_t InOrder = TAbBzip2Threads::BlocksInOrder;
            const abtest::TDecoded Four = Decode(Packed, Expected.size(), 4);
            EXPECT_EQ(Four.Error, "") << Name;
            EXPECT_TRUE(abtest::SameBytes(Four.Out, Expected)) << Name;
            EXPECT_EQ(Four.Crc, abtest::Crc32(Expected)) << Name;
            EXPECT_EQ(Four.Progress, Decode(Packed, Expected.size(), 1).Progress) << Name;
            // Without starts that cut every copy short, every block came from the threads: the
            // search found each start.
            if (F.Every == 0 && Parallel()) {
                EXPECT_GT(TAbBzip2Threads::BlocksAhead, Ahead) << Name;
                EXPECT_EQ(TAbBzip2Threads::BlocksInOrder, InOrder) << Name;
            }
        }
    }
}

// A stream of six level-1 blocks damaged in each block, in its CRCs, and cut short: the same
// failure, after the same output and progress, as on one thread.
TEST(Bzip2Threads, DamagedStreamsFailAsOnOneThread) {
    const TSettings Set;
    const Bytes Data = Text(560000, 8);
    const Bytes Good = Compress(Data, 1);
    const std::vector<size_t> Blocks = MagicsAt(Good, BlockMagic);
    const std::vector<size_t> Ends = MagicsAt(Good, EndMagic);
    ASSERT_EQ(Blocks.size(), 6u);
    ASSERT_EQ(Ends.size(), 1u);
    std::mt19937 R(9);
    for (size_t K = 0; K < Blocks.size(); ++K) {
        const size_t From = Blocks[K];
        const size_t To = K + 1 < Blocks.size() ? Blocks[K + 1] : Ends[0];
        const std::string Block = "block " + std::to_string(K);
        // The block's CRC, and its magic.
        Bytes Bad = Good;
        FlipBits(Bad, From + 48, 32, 0x00010000);
        ExpectSameAsOneThread(Bad, Data.size(), Block + ": CRC");
        Bad = Good;
        FlipBits(Bad, From + 20, 1, 1);
        ExpectSameAsOneThread(Bad, Data.size(), Block + ": magic");
        // Bits anywhere in it: the tables (near its start) and the codes.
        for (int Flip = 0; Flip < 8; ++Flip) {
            const size_t Bit = Flip < 4 ? From + 48 + R() % 600 : From + R() % (To - From);
            Bad = Good;
            FlipBits(Bad, Bit, 1, 1);
            ExpectSameAsOneThread(Bad, Data.size(), Block + ": bit " + std::to_string(Bit));
        }
        // Cut short inside it, and a source that ends there although the item goes on.
        const size_t Cut = (From + R() % (To - From)) / 8;
        ExpectSameAsOneThread(Bytes(Good.begin(), Good.begin() + ptrdiff_t(Cut)), Data.size(),
                              Block + ": cut at byte " + std::to_string(Cut));
        ExpectSameAsOneThread(Bytes(Good.begin(), Good.begin() + ptrdiff_t(Cut)), Data.size(),
                              Block + ": source ends at byte " + std::to_string(Cut), -1, int64_t(Good.size()));
    }
    Bytes Bad = Good;
    FlipBits(Bad, Ends[0] + 48, 32, 1);
    ExpectSameAsOneThread(Bad, Data.size(), "the stream's CRC");
    ExpectSameAsOneThread(Bytes(Good.begin(), Good.end() - 3), Data.size(), "cut in the end record");
    ExpectSameAsOneThread(Cat({Good, abtest::BytesOf("BZh9")}), Data.size(), "a second stream cut short");
    ExpectSameAsOneThread(Cat({Good, abtest::BytesOf("junk")}), Data.size(), "bytes after the stream");
    ExpectSameAsOneThread(Good, Data.size() - 1000, "more bytes than declared");
    ExpectSameAsOneThread(Good, Data.size() + 1000, "fewer bytes than declared");
    // The level lowered below the blocks' size: each block is too large for it.
    Bytes Nine = Compress(Text(500000, 10), 9);
    Nine[3] = '2';
    ExpectSameAsOneThread(Nine, 500000, "blocks larger than the level");
}

// An abort from the progress handler ends the item at the same report, with the same bytes
// written, as on one thread; the threads are stopped and joined on the way out.
TEST(Bzip2Threads, AbortsEndTheItemWhereOneThreadEndsIt) {
    const TSettings Set;
    const Bytes Data = Text(900000, 11);
    const Bytes Packed = Compress(Data, 1);
    for (const int At : {1, 30, 64, 99, 100}) {
        ExpectSameAsOneThread(Packed, Data.size(), "abort at " + std::to_string(At), At);
        EXPECT_EQ(Decode(Packed, Data.size(), 4, At).ErrorClass, "EAbException") << At;
    }
}

// Limited to one thread, below the threshold, or for a spanned set's item, no thread is
// started; with threads to use, some are.
TEST(Bzip2Threads, NoThreadWhereOneIsAsked) {
    const Bytes Data = Text(400000, 12);
    const Bytes Packed = Compress(Data, 1);
    auto Started = [&](int32_t Threads, bool Lowered) {
        const TSettings Set;
        if (!Lowered) TAbBzip2Threads::From = int64_t(Packed.size()) + 1;
        const uint64_t Before = TAbBzip2Threads::ThreadsStarted;
        const abtest::TDecoded O = Decode(Packed, Data.size(), Threads);
        EXPECT_EQ(O.Error, "");
        EXPECT_TRUE(O.Out == Data);
        return TAbBzip2Threads::ThreadsStarted - Before;
    };
    EXPECT_EQ(Started(1, true), 0u);
    EXPECT_EQ(Started(0, true), 0u);
    EXPECT_EQ(Started(4, false), 0u);
    // Where threads cannot start (a process limit, no memory for their stacks) there are fewer,
    // or none, and the item decodes all the same.
    const uint64_t Four = Started(4, true);
    EXPECT_LE(Four, 3u);
    if (Parallel()) {
        EXPECT_GE(Four, 1u);
    }
    // No more threads than the processors, nor than eight, however many are asked for.
    EXPECT_LE(Started(64, true), uint64_t(std::min(plat::ProcessorCount(), 8) - 1));

    // A spanned set's item: its disk changes come when the stream reaches them.
    const TSettings Set;
    const uint64_t Before = TAbBzip2Threads::ThreadsStarted;
    std::unique_ptr<TMemoryStream> Source(new TMemoryStream);
    Source->WriteBuffer(Packed.data(), int32_t(Packed.size()));
    Source->SetPosition(0);
    TStream* SourceVar = Source.get();
    TMemoryStream Target;
    TAbUnzipRequest Request;
    Request.Method = 12;
    Request.PackedSize = Packed.size();
    Request.ExpectedSize = Data.size();
    Request.ItemThreads = 4;
    Request.OnNextDisk = [](TStream*&, bool&) { throw EAbReadError(); };
    AbDecompress(Request, SourceVar, &Target);
    EXPECT_EQ(TAbBzip2Threads::ThreadsStarted, Before);
    EXPECT_EQ(size_t(Target.GetSize()), Data.size());
}

// Through the archive: a one-item archive's bzip2 item is decoded on the threads the archive
// is given (none for one), with the same bytes, and a wrong CRC-32 in its records fails that
// item with the same error either way.
TEST(Bzip2Threads, AnArchiveItemOnThreadsAsOnOne) {
    const TSettings Set;
    const Bytes Data = Text(450000, 13);
    const Bytes Packed = Compress(Data, 1);
    const std::string Folder = abtest::ScratchDir("bzip2-threads-archive");
    for (const bool WrongCrc : {false, true}) {
        abtest::ZipEntry E{"big.txt", abtest::ZipBytes(Packed.begin(), Packed.end()), 12};
        E.Crc = abtest::Crc32(Data) ^ (WrongCrc ? 1u : 0u);
        E.UncompressedSize = int64_t(Data.size());
        const std::string Name = abtest::JoinPath(Folder, WrongCrc ? "bad.zip" : "good.zip");
        abtest::WriteFile(Name, abtest::MakeZip({E}));
        std::string Errors[2];
        Bytes Outs[2];
        for (const int32_t Threads : {1, 4}) {
            auto A = abtest::OpenZip(Name);
            A->SetDecodeThreads(Threads);
            const uint64_t Before = TAbBzip2Threads::ThreadsStarted;
            TMemoryStream S;
            try {
                A->ExtractItemToStream(0, &S);
            } catch (const EAbException& Ex) {
                Errors[Threads > 1] = std::string(typeid(Ex).name()) + ": " + Ex.Message();
            }
            const auto* M = static_cast<const uint8_t*>(S.Memory());
            Outs[Threads > 1] = Bytes(M, M + S.GetSize());
            const uint64_t Started = TAbBzip2Threads::ThreadsStarted - Before;
            if (Threads == 1) {
                EXPECT_EQ(Started, 0u);
            } else if (Parallel()) {
                EXPECT_GE(Started, 1u);
            }
        }
        EXPECT_EQ(Errors[1], Errors[0]) << WrongCrc;
        EXPECT_TRUE(abtest::SameBytes(Outs[1], Outs[0])) << WrongCrc;
        if (WrongCrc) {
            EXPECT_NE(Errors[0].find("EAbZipBadCRC"), std::string::npos) << Errors[0];
        } else {
            EXPECT_EQ(Errors[0], "");
            EXPECT_TRUE(Outs[0] == Data);
        }
    }
}
