// The PPMd decoder (zip method 98) against 7-Zip, which writes PPMd items (7z a -tzip
// -mm=PPMd:o=ORDER:mem=SIZE:a=RESTORE) here at test time: text, binary-like data, long runs,
// a few bytes, at orders 2 to 16, and in a memory small enough that the model
// fills it and starts afresh or is cut down. The raw item data is taken out of 7z's archive and
// decoded through AbDecompress both ways (in place and through Read and Write). Then damage:
// bad headers, every cut of an item, declared sizes that lie, flipped bits and random data
// behind a sound header; and the memory a large memory field may take, allocated and resident.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/AllocationWatch.h"
#include "tests/support/CodecHarness.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestPaths.h"
#include "zip/Abziptyp.h"

namespace {

using abtest::Bytes;

// The item's data as 7z writes it for Data with the method options Options ("o=6:mem=16m").
Bytes SevenZipPpmd(const Bytes& Data, const std::string& Options) {
    // A folder per test: CTest runs the tests of this file side by side.
    const std::string Dir =
        abtest::ScratchDir(std::string("ppmd-7z-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(Dir + "/item.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(Data.data()), std::streamsize(Data.size()));
    const std::string Zip = Dir + "/item.zip";
    std::remove(Zip.c_str());
    if (RunTool("cd '" + Dir + "' && 7z a -bd -tzip -mm=PPMd:" + Options + " item.zip item.bin >/dev/null") != 0)
        throw std::runtime_error("7z failed");
    auto A = abtest::OpenZip(Zip);
    const TAbZipItem& Item = *A->ItemAt(0);
    if (Item.CompressionMethod() != 98) throw std::runtime_error("7z did not write PPMd");
    std::ifstream F(Zip, std::ios::binary);
    const Bytes Whole{std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
    const size_t Local = Item.RelativeOffset();
    const size_t Start =
        Local + 30 + (Whole[Local + 26] | (Whole[Local + 27] << 8)) + (Whole[Local + 28] | (Whole[Local + 29] << 8));
    return Bytes(Whole.begin() + ptrdiff_t(Start), Whole.begin() + ptrdiff_t(Start + Item.GetCompressedSize()));
}

abtest::TDecoded Decode(const Bytes& Packed, uint64_t Expected, bool BothWays = false) {
    abtest::TCodecRun Run;
    Run.Method = 98;
    Run.ExpectedSize = Expected;
    return BothWays ? abtest::DecodeBothWays(Packed, Run) : abtest::DecodeItem(Packed, Run);
}

// The item with its header's memory field set to Megabytes.
Bytes WithMemory(Bytes Packed, unsigned Megabytes) {
    const unsigned Header = (Packed[0] | (Packed[1] << 8)) & ~0x0FF0u;
    const unsigned New = Header | ((Megabytes - 1) << 4);
    Packed[0] = uint8_t(New);
    Packed[1] = uint8_t(New >> 8);
    return Packed;
}

Bytes Text(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed,
                            {"the ", "model ", "predicts ", "each ", "byte ", "from ", "those ", "before ", "it, ",
                             "escapes ", "to ", "shorter ", "contexts.\n", "PPMd ", "zip ", "(order ", "16) "});
}

// Bytes with structure but no words: records of a counter, a few random fields and padding.
Bytes Records(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out;
    for (uint32_t N = 0; Out.size() < Size; ++N) {
        const uint8_t Rec[12] = {uint8_t(N),
                                 uint8_t(N >> 8),
                                 uint8_t(N >> 16),
                                 0,
                                 uint8_t(R() % 7),
                                 uint8_t(R()),
                                 0x40,
                                 0x41,
                                 uint8_t(R() % 3),
                                 0xFF,
                                 0xFF,
                                 uint8_t(R())};
        Out.insert(Out.end(), Rec, Rec + 12);
    }
    Out.resize(Size);
    return Out;
}

// Text, records and random bytes by turns: every kind of context at once, and a model that
// fills a small memory.
Bytes Mixed(size_t Size, uint32_t Seed) {
    Bytes Out;
    for (uint32_t Part = 0; Out.size() < Size; ++Part) {
        const Bytes P = Part % 3 == 0   ? Text(20000, Seed + Part)
                        : Part % 3 == 1 ? Records(15000, Seed + Part)
                                        : abtest::SeededBytes(3000, Seed + Part);
        Out.insert(Out.end(), P.begin(), P.end());
    }
    Out.resize(Size);
    return Out;
}

struct TCase {
    const char* Name;
    Bytes Data;
    std::string Options;
    unsigned Order, Megabytes, Restore;  // what the header must say
    // The model fills its memory: decoded in a larger one, the bytes differ.
    bool FillsMemory;
};

// 7z's items decode to their data, both ways; the header says what was asked for. An item whose
// model never fills its memory decodes the same with the largest memory field (nothing the model
// does depends on the size while it fits), and one whose model does, differently.
TEST(Ppmd, DecodesWhatSevenZipWrites) {
    Bytes Runs(200000, 'a');
    for (int I = 0; I < 40000; ++I) Runs.push_back(uint8_t(I % 2 ? 'b' : 'a'));
    for (int I = 0; I < 25600; ++I) Runs.push_back(uint8_t(I));
    Runs.insert(Runs.end(), 100000, 0);
    const std::string Abc = "abcdefabcdefabcdefabcdefabcdefabcdefabcdef";
    const Bytes Small(Abc.begin(), Abc.end());
    const std::vector<TCase> Cases = {
        {"text, order 6", Text(300000, 1), "o=6:mem=16m", 6, 16, 0, false},
        {"text, order 2", Text(100000, 2), "o=2:mem=1m", 2, 1, 0, false},
        {"text, order 16", Text(200000, 3), "o=16:mem=64m", 16, 64, 0, false},
        {"records, order 4", Records(200000, 4), "o=4:mem=8m", 4, 8, 0, false},
        {"records, order 8", Records(150000, 5), "o=8:mem=16m:a=1", 8, 16, 1, false},
        {"runs, order 16", Runs, "o=16:mem=32m", 16, 32, 0, false},
        // 7z stores what would not shrink: an empty or one-byte item is never PPMd.
        {"a few bytes", Small, "o=6:mem=1m", 6, 1, 0, false},
        {"mixed, restarts", Mixed(700000, 6), "o=16:mem=1m:a=0", 16, 1, 0, true},
        {"mixed, cut off", Mixed(700000, 7), "o=16:mem=1m:a=1", 16, 1, 1, true},
        {"mixed, cut off at order 3", Mixed(1500000, 8), "o=3:mem=1m:a=1", 3, 1, 1, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const Bytes Packed = SevenZipPpmd(C.Data, C.Options);
        ASSERT_GE(Packed.size(), 2u);
        const unsigned Header = Packed[0] | (Packed[1] << 8);
        // 7z takes less memory for small items than asked for; never more.
        EXPECT_EQ((Header & 0x0F) + 1, C.Order);
        EXPECT_LE(((Header >> 4) & 0xFF) + 1, C.Megabytes);
        EXPECT_EQ(Header >> 12, C.Restore);
        const abtest::TDecoded D = Decode(Packed, C.Data.size(), true);
        EXPECT_EQ(D.Error, "");
        EXPECT_TRUE(abtest::SameBytes(D.Out, C.Data));
        EXPECT_EQ(D.Crc, abtest::Crc32(C.Data));

        const abtest::TDecoded Large = Decode(WithMemory(Packed, 256), C.Data.size());
        if (C.FillsMemory) {
            // The model no longer runs as the encoder's did: its bytes go wrong, somewhere.
            EXPECT_TRUE(Large.Error == "crc" || Large.Error == "invalid") << Large.Error;
        } else {
            EXPECT_EQ(Large.Error, "");
            EXPECT_TRUE(abtest::SameBytes(Large.Out, C.Data));
        }
    }
}

// Headers the decoder refuses: order 1 (the field's 0), or a restoration other than starting
// afresh or cutting off (2 freezes the model, which is not supported; the rest mean nothing: damage).
// Data too short for the header or for the coder's first bytes is damaged.
TEST(Ppmd, RefusesBadHeaders) {
    const Bytes Data = Text(5000, 9);
    const Bytes Good = SevenZipPpmd(Data, "o=6:mem=1m");
    struct THeader {
        unsigned Value;
        const char* Error;
    } Headers[] = {
        {0x0000, "invalid"}, {0x0FF0, "invalid"}, {0x2005, "method"}, {0x3005, "invalid"}, {0xF00F, "invalid"}};
    for (const THeader& H : Headers) {
        Bytes Bad = Good;
        Bad[0] = uint8_t(H.Value);
        Bad[1] = uint8_t(H.Value >> 8);
        EXPECT_EQ(Decode(Bad, Data.size()).Error, H.Error) << std::hex << H.Value;
    }
    for (size_t Keep : {0, 1, 2, 5}) {
        const abtest::TDecoded D = Decode(Bytes(Good.begin(), Good.begin() + ptrdiff_t(Keep)), Data.size());
        EXPECT_EQ(D.Error, "invalid") << Keep;
        EXPECT_TRUE(D.Out.empty()) << Keep;
    }
    // A code that starts at the top of the range comes from no encoder.
    Bytes Top = Good;
    std::fill(Top.begin() + 2, Top.begin() + 6, 0xFF);
    EXPECT_EQ(Decode(Top, Data.size()).Error, "invalid");
}

// Every cut of an item fails as damaged, with what was decoded before the cut written and right.
TEST(Ppmd, RefusesEveryCut) {
    const Bytes Data = Text(3000, 10);
    const Bytes Full = SevenZipPpmd(Data, "o=6:mem=1m");
    ASSERT_EQ(Decode(Full, Data.size()).Error, "");
    for (size_t N = 0; N < Full.size(); ++N) {
        const abtest::TDecoded D = Decode(Bytes(Full.begin(), Full.begin() + ptrdiff_t(N)), Data.size());
        EXPECT_EQ(D.Error, "invalid") << "cut at " << N;
        ASSERT_LE(D.Out.size(), Data.size());
        EXPECT_TRUE(std::equal(D.Out.begin(), D.Out.end(), Data.begin())) << "cut at " << N;
    }
}

// Declared sizes that differ from what the data makes: short, the byte past the size is refused;
// long, the end mark comes before the size is reached.
TEST(Ppmd, RefusesWrongSizes) {
    const Bytes Data = Text(50000, 11);
    const Bytes Full = SevenZipPpmd(Data, "o=8:mem=4m");
    for (int64_t Delta : {-50000, -25000, -1, 1, 1000}) {
        const uint64_t Size = uint64_t(int64_t(Data.size()) + Delta);
        const abtest::TDecoded D = Decode(Full, Size);
        EXPECT_EQ(D.Error, "crc") << Delta;
        EXPECT_EQ(D.Out.size(), std::min<size_t>(Size, Data.size())) << Delta;
        EXPECT_TRUE(std::equal(D.Out.begin(), D.Out.end(), Data.begin())) << Delta;
    }
    // The coder's last byte changed: the code no longer ends at zero after the end mark.
    Bytes Unfinished = Full;
    Unfinished.back() ^= 0x01;
    EXPECT_EQ(Decode(Unfinished, Data.size()).Error, "invalid");
}

// Flipped bits in a sound item, and random bytes behind a sound header: an error or the right
// bytes, never a crash or a hang, and never more output than declared.
TEST(Ppmd, SurvivesGarbage) {
    std::mt19937 R(12);
    const Bytes Data = Mixed(30000, 13);
    const Bytes Sound = SevenZipPpmd(Data, "o=8:mem=2m:a=1");
    for (int Round = 0; Round < 300; ++Round) {
        Bytes Bad;
        if (Round % 3 == 0) {
            Bad = abtest::SeededBytes(1 + R() % 4000, R());
            const unsigned Header = (R() % 16) | ((R() % 4) << 4) | ((R() % 2) << 12);
            Bad[0] = uint8_t(Header);
            if (Bad.size() > 1) Bad[1] = uint8_t(Header >> 8);
        } else {
            Bad = Sound;
            for (int F = 0; F < 1 + Round % 3; ++F) Bad[2 + R() % (Bad.size() - 2)] ^= uint8_t(1u << (R() % 8));
        }
        const abtest::TDecoded D = Decode(Bad, Data.size());
        EXPECT_TRUE(D.Error == "invalid" || D.Error == "crc" || (D.Error.empty() && D.Out == Data))
            << "round " << Round << ": " << D.Error;
        EXPECT_LE(D.Out.size(), Data.size()) << "round " << Round;
    }
}

// A small item that declares the largest memory takes no more than its bytes can use; the
// model's memory is not even all of what 7z gave a small item.
TEST(Ppmd, MemoryFollowsTheItem) {
    const Bytes Data = Text(2000, 14);
    const Bytes Packed = WithMemory(SevenZipPpmd(Data, "o=6:mem=1m"), 256);
    abtest::LargestAllocation = 0;
    abtest::WatchAllocations = true;
    const abtest::TDecoded D = Decode(Packed, Data.size());
    abtest::WatchAllocations = false;
    EXPECT_EQ(D.Error, "");
    EXPECT_TRUE(abtest::SameBytes(D.Out, Data));
    // 2,000 symbols of order 6: at most 7 contexts and 7 arrays of 128 units each, and the text.
    EXPECT_LE(abtest::LargestAllocation.load(), size_t(2001) * 7 * 129 * 12 * 8 / 7 + (size_t(1) << 17));
    EXPECT_LT(abtest::LargestAllocation.load(), size_t(256) << 20);
}

}  // namespace

// The sanitizers keep shadow memory of a large block resident whether the block is touched or
// not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AB_PPMD_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define AB_PPMD_SHADOW_MEMORY 1
#endif
#endif

namespace {

// How far the process's resident memory rose while Action ran (Linux: the peak is reset
// through clear_refs and read back as VmHWM), or -1 where that cannot be measured (under the
// sanitizers).
int64_t ResidentGrowth(const std::function<void()>& Action) {
#if defined(AB_PPMD_SHADOW_MEMORY)
    Action();
    return -1;
#else
    auto Kilobytes = [](const char* Key) -> int64_t {
        std::ifstream Status("/proc/self/status");
        std::string Line;
        while (std::getline(Status, Line))
            if (Line.rfind(Key, 0) == 0) return std::stoll(Line.substr(std::string(Key).size()));
        return -1;
    };
    const int64_t Before = Kilobytes("VmRSS:");
    const bool Reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    Action();
    const int64_t Peak = Kilobytes("VmHWM:");
    return Before < 0 || Peak < 0 || !Reset ? -1 : (Peak - Before) * 1024;
#endif
}

// A few kilobytes of data that claim 2 GB of output and the largest memory: the block is sized
// by the memory field then (the claim allows it), but only what the model touches of it becomes
// memory, and the item fails as short once its end mark comes.
TEST(Ppmd, ClaimsOfHugeSizesStayVirtual) {
    const Bytes Data = Text(20000, 15);
    const Bytes Packed = WithMemory(SevenZipPpmd(Data, "o=16:mem=1m"), 256);
    abtest::TDecoded D;
    const int64_t Growth = ResidentGrowth([&] { D = Decode(Packed, uint64_t(2) << 30); });
    EXPECT_EQ(D.Error, "crc");
    EXPECT_TRUE(abtest::SameBytes(D.Out, Data));
    if (Growth < 0) GTEST_SKIP() << "resident memory not measured here";
    EXPECT_LT(Growth, int64_t(32) << 20);
}

}  // namespace
