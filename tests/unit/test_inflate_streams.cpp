// Inflate on raw deflate streams made by zlib (tests/integration/make_testdata.sh): every
// strategy (default, fixed codes only, Huffman only, run lengths, filtered) and level, stored
// blocks, empty stored blocks from sync flushes, full flushes, data larger than the window; then
// the same streams cut short and damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestStreams.h"
#include "unzip/AbUnZPrc.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::string InflateDir() { return TestDataDir() + "/inflate"; }

std::vector<std::string> StreamNames() {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(InflateDir()))
        if (E.path().extension() == ".raw") Names.push_back(E.path().stem().string());
    std::sort(Names.begin(), Names.end());
    return Names;
}

uint32_t Crc(const Bytes& B) {
    uint32_t C = 0xFFFFFFFF;
    UpdateCRC32(C, B.data(), uint32_t(B.size()));
    return ~C;
}

// A source stream that records its reads, to show that the decoder reads in chunks of at most
// 4096 bytes and never past the item's compressed bytes.
class TRecordingSource : public TMemoryStream {
public:
    int32_t Read(void* Buffer, int32_t Count) override {
        const int32_t Pos = GetPosition();
        const int32_t Got = TMemoryStream::Read(Buffer, Count);
        Reads.push_back({Pos, Got});
        return Got;
    }
    std::vector<std::pair<int32_t, int32_t>> Reads;
};

struct TOutcome {
    Bytes Out;
    uint32_t Crc = 0;
    std::string Error;  // empty: no exception
    // Each progress report, with the bytes the target held when it came.
    std::vector<std::pair<int, int32_t>> Progress;
};

TOutcome InflateOneWay(const Bytes& Packed, int32_t Expected, int32_t TargetStart, bool Watched) {
    std::unique_ptr<TMemoryStream> Source(Watched ? new abtest::TWatchedSource : new TMemoryStream);
    if (!Packed.empty()) Source->Write(Packed.data(), int32_t(Packed.size()));
    Source->SetPosition(0);
    TStream* SourceVar = Source.get();
    std::unique_ptr<TMemoryStream> Target(Watched ? new abtest::TWatchedTarget : new TMemoryStream);
    if (TargetStart > 0) {
        const Bytes Lead(size_t(TargetStart), 0xEE);
        Target->Write(Lead.data(), TargetStart);
    }
    TOutcome O;
    TAbUnzipRequest Request;
    Request.Method = 8;
    Request.PackedSize = Source->GetSize();
    Request.ExpectedSize = Expected;
    Request.OnProgress = [&O, &Target](uint8_t Percent, bool&) { O.Progress.push_back({Percent, Target->GetSize()}); };
    try {
        O.Crc = AbDecompress(Request, SourceVar, Target.get());
    } catch (const EAbException& E) {
        O.Error = "archive: " + E.Message();
    } catch (const std::exception& E) {
        O.Error = std::string("other: ") + E.what();
    }
    const auto* M = static_cast<const uint8_t*>(Target->Memory());
    O.Out.assign(M, M + Target->GetSize());
    return O;
}

// Both ways, which must agree in everything, the progress reports included.
TOutcome Inflate(const Bytes& Packed, int32_t Expected, int32_t TargetStart = 0) {
    TOutcome O = InflateOneWay(Packed, Expected, TargetStart, false);
    const TOutcome W = InflateOneWay(Packed, Expected, TargetStart, true);
    EXPECT_TRUE(O.Out == W.Out) << "in place and through Read and Write: " << O.Out.size() << " and " << W.Out.size()
                                << " bytes";
    EXPECT_EQ(O.Crc, W.Crc);
    EXPECT_EQ(O.Error, W.Error);
    EXPECT_EQ(O.Progress, W.Progress);
    return O;
}

}  // namespace

TEST(InflateStreams, EveryZlibStreamDecodesByteForByte) {
    const auto Names = StreamNames();
    ASSERT_GE(Names.size(), 100u) << "test data missing in " << InflateDir();
    for (const auto& Name : Names) {
        const Bytes Packed = ReadFile(InflateDir() + "/" + Name + ".raw");
        const Bytes Original = ReadFile(InflateDir() + "/" + Name + ".out");
        const TOutcome O = Inflate(Packed, int32_t(Original.size()));
        EXPECT_EQ(O.Error, "") << Name;
        EXPECT_TRUE(O.Out == Original) << Name << ": " << O.Out.size() << " bytes instead of " << Original.size();
        EXPECT_EQ(O.Crc, Crc(Original)) << Name;
    }
}

// The output goes to the target from its current position on.
TEST(InflateStreams, OutputStartsAtTheTargetsPosition) {
    const Bytes Packed = ReadFile(InflateDir() + "/text-default-9.raw");
    const Bytes Original = ReadFile(InflateDir() + "/text-default-9.out");
    const TOutcome O = Inflate(Packed, int32_t(Original.size()), 100);
    EXPECT_EQ(O.Error, "");
    ASSERT_EQ(O.Out.size(), Original.size() + 100);
    EXPECT_EQ(Bytes(O.Out.begin(), O.Out.begin() + 100), Bytes(100, 0xEE));
    EXPECT_TRUE(std::equal(Original.begin(), Original.end(), O.Out.begin() + 100));
}

// The item's compressed bytes are followed by other data in the archive: the decoder reads them
// in chunks of 4096 bytes at most, in order, and stops exactly at the item's end.
TEST(InflateStreams, ReadsChunksAndNeverPastTheItem) {
    for (const char* Name :
         {"text-default-9", "random-default-0", "binary-huffman-6", "one-default-6", "empty-default-6"}) {
        const Bytes Packed = ReadFile(InflateDir() + "/" + Name + ".raw");
        const Bytes Original = ReadFile(InflateDir() + "/" + Name + ".out");
        TRecordingSource Source;
        Source.Write(Packed.data(), int32_t(Packed.size()));
        const Bytes Junk(5000, 0x5A);
        Source.Write(Junk.data(), int32_t(Junk.size()));
        Source.SetPosition(0);
        TStream* SourceVar = &Source;
        TMemoryStream Target;
        TAbUnzipRequest Request;
        Request.Method = 8;
        Request.PackedSize = int32_t(Packed.size());
        Request.ExpectedSize = int32_t(Original.size());
        EXPECT_EQ(AbDecompress(Request, SourceVar, &Target), Crc(Original)) << Name;
        int32_t Next = 0;
        for (const auto& [Pos, Count] : Source.Reads) {
            EXPECT_EQ(Pos, Next) << Name;
            EXPECT_LE(Count, 4096) << Name;
            EXPECT_GT(Count, 0) << Name;
            Next = Pos + Count;
        }
        EXPECT_EQ(Next, int32_t(Packed.size())) << Name;
        EXPECT_EQ(Source.GetPosition(), int32_t(Packed.size())) << Name;
    }
}

// Cut short anywhere, a real stream ends (no endless loop) in an archive error or in output whose
// CRC-32 differs; the bytes before the cut still decode to the start of the item.
TEST(InflateStreams, CutShortStreamsEnd) {
    for (const char* Name : {"text-default-6", "runs-fixed-6", "text-sync-100", "binary-full-777"}) {
        const Bytes Packed = ReadFile(InflateDir() + "/" + Name + ".raw");
        const Bytes Original = ReadFile(InflateDir() + "/" + Name + ".out");
        std::mt19937 R(5);
        std::vector<size_t> Cuts = {0, 1, 2, 3, Packed.size() / 2, Packed.size() - 1};
        for (int I = 0; I < 60; ++I) Cuts.push_back(R() % Packed.size());
        for (size_t Cut : Cuts) {
            const Bytes Part(Packed.begin(), Packed.begin() + Cut);
            const TOutcome O = Inflate(Part, int32_t(Original.size()));
            if (O.Error.empty()) {
                // Only a cut that takes nothing but the end code gives the whole item.
                if (O.Crc == Crc(Original)) {
                    EXPECT_GE(Cut + 2, Packed.size()) << Name << " cut at " << Cut;
                }
            } else {
                EXPECT_EQ(O.Error.rfind("archive: ", 0), 0u) << Name << " cut at " << Cut << ": " << O.Error;
            }
            size_t Same = 0;
            while (Same < O.Out.size() && Same < Original.size() && O.Out[Same] == Original[Same]) ++Same;
            EXPECT_LE(O.Out.size(), Same + 258) << Name << " cut at " << Cut;
        }
    }
}

// Damaged streams end in "Cannot inflate block", in output of the item's size with another
// CRC-32, or, where the damage makes more output than the item's size or less, in "Failed CRC
// Check"; never is more than the size written, and never is memory touched that should not be
// (this is what the sanitizer build is for).
TEST(InflateStreams, DamagedStreamsFailCleanly) {
    std::mt19937 R(9);
    for (const char* Name : {"text-default-9", "binary-default-1", "runs-rle-6", "text-fixed-6", "zeros-default-9"}) {
        const Bytes Packed = ReadFile(InflateDir() + "/" + Name + ".raw");
        const Bytes Original = ReadFile(InflateDir() + "/" + Name + ".out");
        for (int I = 0; I < 150; ++I) {
            Bytes Bad = Packed;
            const int Flips = 1 + int(R() % 4);
            for (int F = 0; F < Flips; ++F) Bad[R() % Bad.size()] ^= uint8_t(1u << (R() % 8));
            const TOutcome O = Inflate(Bad, int32_t(Original.size()));
            if (O.Error.empty()) {
                // Output short of the size fails: what passes here is whole.
                EXPECT_EQ(O.Out.size(), Original.size()) << Name << " #" << I;
                if (O.Crc == Crc(Original)) {
                    EXPECT_TRUE(O.Out == Original) << Name << " #" << I;
                }
            } else if (O.Error == "archive: Failed CRC Check") {
                // More than the size (the output then ends at it) or less: both lies.
            } else {
                EXPECT_EQ(O.Error, "archive: Cannot inflate block") << Name << " #" << I;
            }
            EXPECT_LE(O.Out.size(), Original.size()) << Name << " #" << I;
        }
    }
}
