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
#include "tests/support/CodecHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestStreams.h"
#include "unzip/AbUnZPrc.h"

namespace fs = std::filesystem;

namespace {

using abtest::Bytes;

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

uint32_t Crc(const Bytes& B) { return abtest::Crc32(B); }

using TOutcome = abtest::TDecoded;

// Both ways (in place, and through Read and Write), which must agree in everything, the progress
// reports included. The output goes after TargetStart bytes the target already holds.
TOutcome Inflate(const Bytes& Packed, int32_t Expected, int32_t TargetStart = 0) {
    abtest::TCodecRun Run;
    Run.Method = 8;
    Run.ExpectedSize = uint64_t(int64_t(Expected));
    Run.TargetStart = TargetStart;
    return abtest::DecodeBothWays(Packed, Run);
}

// The failure as these tests name it: "archive: MESSAGE" for the engine's exceptions, "" for none.
std::string Said(const TOutcome& O) {
    if (!O.Failed) return "";
    return (O.ArchiveError ? "archive: " : "other: ") + O.Message;
}

}  // namespace

TEST(InflateStreams, EveryZlibStreamDecodesByteForByte) {
    const auto Names = StreamNames();
    ASSERT_GE(Names.size(), 100u) << "test data missing in " << InflateDir();
    for (const auto& Name : Names) {
        const Bytes Packed = ReadFile(InflateDir() + "/" + Name + ".raw");
        const Bytes Original = ReadFile(InflateDir() + "/" + Name + ".out");
        const TOutcome O = Inflate(Packed, int32_t(Original.size()));
        EXPECT_EQ(Said(O), "") << Name;
        EXPECT_TRUE(O.Out == Original) << Name << ": " << O.Out.size() << " bytes instead of " << Original.size();
        EXPECT_EQ(O.Crc, Crc(Original)) << Name;
    }
}

// The output goes to the target from its current position on.
TEST(InflateStreams, OutputStartsAtTheTargetsPosition) {
    const Bytes Packed = ReadFile(InflateDir() + "/text-default-9.raw");
    const Bytes Original = ReadFile(InflateDir() + "/text-default-9.out");
    const TOutcome O = Inflate(Packed, int32_t(Original.size()), 100);
    EXPECT_EQ(Said(O), "");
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
        Bytes Stream = Packed;
        Stream.insert(Stream.end(), 5000, 0x5A);
        abtest::TRecordingStream Source(Stream);
        TStream* SourceVar = &Source;
        TMemoryStream Target;
        TAbUnzipRequest Request;
        Request.Method = 8;
        Request.PackedSize = int32_t(Packed.size());
        Request.ExpectedSize = int32_t(Original.size());
        EXPECT_EQ(AbDecompress(Request, SourceVar, &Target), Crc(Original)) << Name;
        int32_t Next = 0;
        for (const auto& Read : Source.Reads) {
            EXPECT_EQ(Read.Position, Next) << Name;
            EXPECT_LE(Read.Moved, 4096) << Name;
            EXPECT_GT(Read.Moved, 0) << Name;
            Next = Read.Position + Read.Moved;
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
            if (Said(O).empty()) {
                // Only a cut that takes nothing but the end code gives the whole item.
                if (O.Crc == Crc(Original)) {
                    EXPECT_GE(Cut + 2, Packed.size()) << Name << " cut at " << Cut;
                }
            } else {
                EXPECT_EQ(Said(O).rfind("archive: ", 0), 0u) << Name << " cut at " << Cut << ": " << Said(O);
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
            if (Said(O).empty()) {
                // Output short of the size fails: what passes here is whole.
                EXPECT_EQ(O.Out.size(), Original.size()) << Name << " #" << I;
                if (O.Crc == Crc(Original)) {
                    EXPECT_TRUE(O.Out == Original) << Name << " #" << I;
                }
            } else if (Said(O) == "archive: Failed CRC Check") {
                // More than the size (the output then ends at it) or less: both lies.
            } else {
                EXPECT_EQ(Said(O), "archive: Cannot inflate block") << Name << " #" << I;
            }
            EXPECT_LE(O.Out.size(), Original.size()) << Name << " #" << I;
        }
    }
}
