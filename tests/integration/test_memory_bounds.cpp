// Memory the engine takes stays bounded by what the data makes, not by what a record claims
// nor by how far the decoding threads could run ahead:
//   - an item extracted into a memory stream grows the stream with its output; a declared size
//     up to a thousand times the data (which deflate could make) is never reserved up front;
//   - the bytes the decoding threads hold for items the extraction has not reached yet stay
//     within their bound however fast the threads decode (many items of 40 MB of one letter).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <fstream>
#endif

#include "common/Classes.h"
#include "component/AbZipKit.h"
#include "tests/support/BitWriter.h"
#include "tests/support/Crc32.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"

namespace fs = std::filesystem;
using namespace abtest;

namespace {

// A raw deflate stream of one fixed-Huffman block: the Period letters "abc...", then Copies
// copies of (length 258, distance Period). Its output repeats those letters, so a copy that
// read its history from the wrong place (a window that moved under the decoder) shows in the
// bytes and the CRC-32.
ZipBytes Periodic(int32_t Copies, uint32_t Period) {
    TBitWriter W;
    W.Put(1, 1);                                                         // last block
    W.Put(1, 2);                                                         // fixed Huffman codes
    for (uint32_t I = 0; I < Period; ++I) W.PutCode(0x30 + 'a' + I, 8);  // literals 0-143: 8 bits
    for (int32_t I = 0; I < Copies; ++I) {
        W.PutCode(0xC5, 8);  // length symbol 285: 258
        if (Period == 1) {
            W.PutCode(0, 5);  // distance symbol 0: 1
        } else {
            W.PutCode(9, 5);        // distance symbol 9: 25 to 32
            W.Put(Period - 25, 3);  // its extra bits
        }
    }
    W.PutCode(0, 7);  // end of block
    return W.Data();
}

std::string PeriodicText(int64_t Size, uint32_t Period) {
    std::string Text(size_t(Size), '\0');
    for (int64_t I = 0; I < Size; ++I) Text[size_t(I)] = char('a' + I % Period);
    return Text;
}

// The process's peak memory while Action ran, in bytes above where it stood before. Linux:
// the peak is reset through clear_refs and read back as VmHWM. Windows keeps no resettable
// peak: there it is the peak working set of the whole process, which each test runs in.
int64_t PeakGrowth(const std::function<void()>& Action) {
#if defined(_WIN32)
    Action();
    PROCESS_MEMORY_COUNTERS Counters{};
    Counters.cb = sizeof Counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &Counters, sizeof Counters)) return -1;
    return int64_t(Counters.PeakWorkingSetSize);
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
    if (Before < 0 || Peak < 0 || !Reset) return -1;
    return (Peak - Before) * 1024;
#endif
}

}  // namespace

// Into a memory stream the item is made in the stream's own memory, which grows as the output
// comes, several times for these items, and the bytes come out right however often it moved.
// A size claimed far beyond the output (as much as the data could make) reserves nothing.
TEST(MemoryBounds, AMemoryTargetGrowsWithTheOutput) {
    const fs::path Dir = ScratchDir("memory-target");
    struct TCase {
        const char* Label;
        uint32_t Period;
        int32_t Copies;
        int64_t Claimed;  // -1: the true size
        const char* Expected;
    } Cases[] = {
        {"letters, 10 MB", 26, 40000, -1, "no exception"},
        {"zeros, 10 MB", 1, 40000, -1, "no exception"},
        // Whether such an item fails is not this test's matter; only its memory is.
        {"letters, 10 MB made, 60 MB claimed", 26, 40000, 60 << 20, nullptr},
        {"a few letters", 26, 3, -1, "no exception"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        const int64_t Size = C.Period + int64_t(C.Copies) * 258;
        const std::string Text = PeriodicText(Size, C.Period);
        ZipEntry E{"p.bin", Periodic(C.Copies, C.Period), 8};
        E.Crc = Crc32(ZipBytes(Text.begin(), Text.end()));
        E.UncompressedSize = C.Claimed >= 0 ? C.Claimed : Size;
        WriteFile((Dir / "p.zip").string(), MakeZip({E}));
        auto A = OpenZip((Dir / "p.zip").string());
        TMemoryStream Out;
        const std::string Raised = MessageOf<Exception>([&] { A->ExtractItemToStream(0, &Out); });
        if (C.Expected != nullptr) {
            EXPECT_EQ(Raised, C.Expected);
            ASSERT_EQ(Out.GetSize(), Size);
            EXPECT_TRUE(std::string(static_cast<const char*>(Out.Memory()), size_t(Size)) == Text);
        }
        // Geometric growth holds at most about twice the output, and never the claim.
        EXPECT_LT(Out.Capacity(), size_t(2 * Size + (2 << 20)));
    }
}

// Testing many items of 40 MB of one letter each, with threads decoding ahead: they decode far
// faster than the bytes are taken, and without the bound on what they hold ahead every item
// in flight would be held whole (hundreds of MB).
TEST(MemoryBounds, DecodingThreadsHoldLittleAhead) {
    const fs::path Dir = ScratchDir("memory-ahead");
    constexpr int32_t Copies = 155000;  // 40 MB from 250 KB of data
    constexpr int64_t Size = 1 + int64_t(Copies) * 258;
    const ZipBytes Data = Periodic(Copies, 1);
    // In pieces: on Windows the whole process's peak is what is measured.
    uint32_t Crc = 0xFFFFFFFF;
    {
        const std::string Piece(1 << 20, 'a');
        for (int64_t Left = Size; Left > 0; Left -= int64_t(Piece.size()))
            Crc = Crc32Update(Crc, Piece.data(), size_t(std::min<int64_t>(Left, int64_t(Piece.size()))));
        Crc = ~Crc;
    }
    std::vector<ZipEntry> Entries;
    for (int I = 0; I < 24; ++I) {
        ZipEntry E{"zeros" + std::to_string(I) + ".bin", Data, 8};
        E.Crc = Crc;
        E.UncompressedSize = Size;
        Entries.push_back(std::move(E));
    }
    const std::string Name = (Dir / "zeros.zip").string();
    WriteFile(Name, MakeZip(Entries));

    int32_t Failed = 0, Tested = 0, Ahead = 0;
    const int64_t Growth = PeakGrowth([&] {
        TAbZipKit Kit;
        Kit.SetFileName(Name);
        Kit.ZipArchive()->SetDecodeThreads(4);
        Kit.OnProcessItemFailure = [&](TComponent&, TAbArchiveItem&, TAbProcessType, TAbErrorClass, int32_t) {
            ++Failed;
        };
        std::vector<int32_t> Indices;
        for (int32_t I = 0; I < 24; ++I) Indices.push_back(I);
        Kit.TestItems(Indices, [&](int32_t) { ++Tested; });
        Ahead = Kit.ZipArchive()->DecodedAhead();
    });
    EXPECT_EQ(Failed, 0);
    EXPECT_EQ(Tested, 24);
    EXPECT_GT(Ahead, 0);
    // Where other tests run in the same process (the program's runs at each processor level),
    // what they left says more than this test: the whole process's peak on Windows, the
    // sanitizer's quarantine of freed memory. The test's own run measures it.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
        GTEST_SKIP() << "other tests run in this process: its peak memory is not this test's alone";
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks aside (256 MB by default) to catch their later use:
    // every chunk handed over stays in memory a while, whatever the bound.
    GTEST_SKIP() << "AddressSanitizer's quarantine holds what is freed: the peak is not the program's";
#endif
    ASSERT_GE(Growth, 0) << "the system did not tell the peak memory";
    EXPECT_LT(Growth, int64_t(64) << 20);
}
