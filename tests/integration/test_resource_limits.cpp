// Archives that claim more than they hold, or hold far more than their size suggests: sizes
// near 2^31 over a few bytes of data, a directory that claims 65,535 items in a tiny file, a
// several-megabyte file with no end record to find, and a deflate bomb. Each must end (in an
// error or in the right output) without taking memory in proportion to what is claimed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/BitWriter.h"
#include "tests/support/Crc32.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestStreams.h"
#include "tests/support/ZipWriter.h"
#include "unzip/AbUnZPrc.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;
using namespace abtest;

namespace {

// Writes the bytes to the file and gives its name.
std::string WrittenFile(const fs::path& P, const ZipBytes& B) {
    WriteFile(P.string(), B);
    return P.string();
}

std::string Outcome(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const EAbException& E) {
        return "EAbException: " + E.Message();
    } catch (const Exception& E) {
        return "Exception: " + E.Message();
    } catch (const std::exception& E) {
        return std::string("other: ") + E.what();
    }
    return "";
}

// How far the process's resident memory rose above where it stood while Action ran, where
// the system tells it (Linux: the peak is reset through clear_refs, then read back as VmHWM);
// -1 elsewhere. Only growth in the tens of megabytes means anything.
int64_t StatusKilobytes(const char* Key) {
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind(Key, 0) == 0) return std::stoll(Line.substr(std::string(Key).size()));
    return -1;
}

// Said where PeakGrowth gives -1 (always so in the Windows build): the files and results were
// checked, the memory was not.
const char* const NoPeakMemory =
    "the peak memory is not measured here (no /proc/self/status and clear_refs); only the results were checked";

int64_t PeakGrowth(const std::function<void()>& Action) {
    const int64_t Before = StatusKilobytes("VmRSS:");
    const bool Reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    Action();
    const int64_t Peak = StatusKilobytes("VmHWM:");
    if (Before < 0 || Peak < 0 || !Reset) return -1;
    return (Peak - Before) * 1024;
}

// A memory stream that refuses to grow beyond a cap, and remembers the largest size asked of
// it: a target on which a claimed size cannot turn into memory unnoticed. It lends its memory
// to a decoder as a plain memory stream does (a window), and refuses a window that reaches
// beyond the cap and the slack a decoder writes past its bytes.
class TCappedMemoryStream : public TMemoryStream {
public:
    static constexpr int64_t Slack = 65536 + 512;
    explicit TCappedMemoryStream(int32_t Cap) : FCap(Cap) {}
    void SetSize(int32_t NewSize) override {
        FLargest = std::max(FLargest, NewSize);
        if (NewSize > FCap) throw Exception("memory stream: " + std::to_string(NewSize) + " bytes asked");
        TMemoryStream::SetSize(NewSize);
    }
    uint8_t* DirectWindow(int64_t Room) override {
        const int64_t End = GetPosition() + Room;
        FLargestWindow = std::max(FLargestWindow, End);
        if (End > FCap + Slack) throw Exception("memory stream: a window to " + std::to_string(End) + " asked");
        return WindowAt(Room);
    }
    int32_t Largest() const { return FLargest; }
    int64_t LargestWindow() const { return FLargestWindow; }

private:
    int32_t FCap;
    int32_t FLargest = 0;
    int64_t FLargestWindow = 0;
};

// A raw deflate stream of one fixed-Huffman block: a zero byte, then Copies copies of
// (length 258, distance 1). 13 bits per 258 output bytes.
ZipBytes ZeroBomb(int32_t Copies) {
    TBitWriter W;
    W.Put(1, 1);         // last block
    W.Put(1, 2);         // fixed Huffman codes
    W.PutCode(0x30, 8);  // literal 0
    for (int32_t I = 0; I < Copies; ++I) {
        W.PutCode(0xC5, 8);  // length symbol 285: 258
        W.PutCode(0, 5);     // distance symbol 0: 1
    }
    W.PutCode(0, 7);  // end of block
    return W.Data();
}

uint32_t CrcOfZeros(int64_t Count) {
    static const ZipBytes Zeros(1 << 16, 0);
    uint32_t Crc = 0xFFFFFFFF;
    for (int64_t Left = Count; Left > 0; Left -= int64_t(Zeros.size()))
        Crc = Crc32Update(Crc, Zeros.data(), size_t(std::min<int64_t>(Left, int64_t(Zeros.size()))));
    return ~Crc;
}

}  // namespace

// Sizes near 2^31 over a few bytes of data: stored data that runs out, stored and deflated
// data whose uncompressed size alone lies (the CRC-32 is that of the bytes they really
// hold). The claim is never used for the copy nor turned into memory; an item that makes fewer
// bytes than it claims fails as damaged; a failed item leaves no file, a good one the bytes it
// holds.
TEST(ResourceLimits, ClaimedSizesNear2To31) {
    const fs::path Dir = ScratchDir("limits-claims");
    fs::create_directories(Dir / "out");
    const ZipBytes Sixteen(16, 'a');
    const ZipBytes Tiny = ZeroBomb(1);  // 259 zero bytes
    const int64_t TinyCrc = CrcOfZeros(259);
    struct TClaim {
        const char* Name;
        ZipEntry Entry;
        const char* Expected;
        int64_t Produced;  // the file's size when the item extracts
    } Claims[] = {
        {"stored, both sizes",
         {"s1.bin", Sixteen, 0, -1, 0x7FFFFFF0, 0x7FFFFFF0},
         "EAbException: Error reading archive",
         0},
        // Stored data is copied by its compressed size; the claim is never used for the copy,
        // and the item fails as it makes fewer bytes than it claims.
        {"stored, uncompressed only", {"s2.bin", Sixteen, 0, -1, -1, 0x7FFFFFFF}, "EAbException: Failed CRC Check", 0},
        // 2^32 - 1 is negative as a signed size: the driver refuses to read on.
        {"stored, all ones",
         {"s3.bin", Sixteen, 0, -1, 0xFFFFFFFF, 0xFFFFFFFF},
         "EAbException: Error reading archive",
         0},
        {"deflated, both sizes",
         {"d1.bin", Tiny, 8, TinyCrc, 0x7FFFFFF0, 0x7FFFFFF0},
         "EAbException: Failed CRC Check",
         0},
        {"deflated, uncompressed only",
         {"d2.bin", Tiny, 8, TinyCrc, -1, 0x7FFFFFFF},
         "EAbException: Failed CRC Check",
         0},
        {"deflated, all ones", {"d3.bin", Tiny, 8, TinyCrc, -1, 0xFFFFFFFF}, "EAbException: Failed CRC Check", 0},
        {"deflated, the claim fits", {"d5.bin", Tiny, 8, TinyCrc, 0x7FFFFFF0, 259}, "", 259},
        {"deflated, wrong CRC-32", {"d4.bin", Tiny, 8, -1, -1, 0x7FFFFFFF}, "EAbException: Failed CRC Check", 0},
    };
    bool Measured = true;
    for (const auto& C : Claims) {
        SCOPED_TRACE(C.Name);
        const std::string Name = WrittenFile(Dir / "claims.zip", MakeZip({C.Entry}));
        const int64_t Growth = PeakGrowth([&] {
            auto A = OpenZip(Name);
            A->SetBaseDirectory((Dir / "out").string());
            EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(0, A->ItemAt(0)->GetFileName()); }), C.Expected);
            EXPECT_EQ(Outcome([&] { A->VerifyItem(0); }), C.Expected);
        });
        const fs::path Out = Dir / "out" / C.Entry.Name;
        EXPECT_EQ(fs::exists(Out), *C.Expected == 0);
        if (fs::exists(Out)) {
            EXPECT_EQ(int64_t(fs::file_size(Out)), C.Produced);
        }
        if (Growth >= 0) {
            EXPECT_LT(Growth, 64 << 20);
        } else {
            Measured = false;
        }
    }
    if (!Measured) GTEST_SKIP() << NoPeakMemory;
}

// The same claims extracted into a memory stream: the stream must not be sized to the claim
// before a byte is decoded (a claim of 2 GB took 2 GB of memory first), only to what the
// item's data can produce or to what it does produce. The stream refuses any size above its
// cap (1 MB), and a window of its memory beyond it. A compressed size may lie as well: 200 MB
// claimed over a few bytes of data (or over 2.5 MB of zeros deflated to 2.5 KB) once gave a
// window of 1.6 GB at once, what 200 MB of data could plausibly make; the zeros must still
// come out whole, in memory that grows with them.
TEST(ResourceLimits, MemoryTargetIsNotSizedToTheClaim) {
    const fs::path Dir = ScratchDir("limits-memory");
    const ZipBytes Sixteen(16, 'a');
    const ZipBytes Tiny = ZeroBomb(1);
    const int64_t TinyCrc = CrcOfZeros(259);
    constexpr int32_t Copies = 10000;
    constexpr int64_t ZerosSize = 1 + int64_t(Copies) * 258;
    const ZipBytes Zeros = ZeroBomb(Copies);
    constexpr int64_t Claimed = 200 << 20;
    struct TClaim {
        const char* Name;
        ZipEntry Entry;
        const char* Expected;
        std::string Produced;
        int32_t Cap = 1 << 20;
    } Claims[] = {
        {"stored", {"s.bin", Sixteen, 0, -1, -1, 0x7FFFFFF0}, "EAbException: Failed CRC Check", std::string(16, 'a')},
        {"deflated",
         {"d.bin", Tiny, 8, TinyCrc, -1, 0x7FFFFFF0},
         "EAbException: Failed CRC Check",
         std::string(259, '\0')},
        {"deflated, wrong CRC-32",
         {"e.bin", Tiny, 8, -1, -1, 0x7FFFFFF0},
         "EAbException: Failed CRC Check",
         std::string(259, '\0')},
        {"stored, the compressed size lies too",
         {"t.bin", Sixteen, 0, -1, 0x7FFFFFF0, 0x7FFFFFF0},
         "EAbException: Error reading archive",
         std::string(16, 'a')},
        {"deflated, the compressed size lies too",
         {"c.bin", Tiny, 8, TinyCrc, Claimed, 0x7FFFFFF0},
         "EAbException: Failed CRC Check",
         std::string(259, '\0')},
        // Geometric growth holds up to about twice the output.
        {"2.5 MB of zeros, the compressed size lies",
         {"z.bin", Zeros, 8, CrcOfZeros(ZerosSize), Claimed, ZerosSize},
         "",
         std::string(size_t(ZerosSize), '\0'),
         int32_t(2 * ZerosSize)},
    };
    for (const auto& C : Claims) {
        SCOPED_TRACE(C.Name);
        auto A = OpenZip(WrittenFile(Dir / "claims.zip", MakeZip({C.Entry})));
        TCappedMemoryStream Out(C.Cap);
        EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(0, &Out); }), C.Expected);
        EXPECT_LE(Out.Largest(), C.Cap);
        EXPECT_LE(Out.LargestWindow(), C.Cap + TCappedMemoryStream::Slack);
        ASSERT_GE(Out.GetSize(), int32_t(C.Produced.size()));
        EXPECT_TRUE(std::string(static_cast<const char*>(Out.Memory()), C.Produced.size()) == C.Produced);
    }
}

// Room asked of a memory stream for bytes that never come is address space, not memory: a
// window of 256 MB of which 1 MB is written raises the resident memory by about that MB. (The
// room was once filled with zeros as it was reserved, so that all of it was the process's.)
TEST(ResourceLimits, RoomOfAMemoryStreamIsNotMemoryUntilWritten) {
    TMemoryStream Out;
    Out.WriteBuffer("ab", 2);
    bool Given = false;
    const int64_t Growth = PeakGrowth([&] {
        uint8_t* const Window = Out.DirectWindow(int64_t(256) << 20);
        Given = Window != nullptr;
        if (!Given) return;
        std::memset(Window, 'c', 1 << 20);
        Out.CommitDirect(1 << 20);
    });
    // Without the address space (a run in a small one) the stream has no window to give.
    if (!Given) GTEST_SKIP() << "no room for a window of 256 MB here";
    ASSERT_EQ(Out.GetSize(), 2 + (1 << 20));
    const auto* const Bytes = static_cast<const uint8_t*>(Out.Memory());
    EXPECT_EQ(Bytes[1], 'b');
    EXPECT_EQ(std::count(Bytes + 2, Bytes + Out.GetSize(), 'c'), 1 << 20);
    Out.SetSize(Out.GetSize() + 4);  // grows over the unwritten room: zeros
    const auto* const Grown = static_cast<const uint8_t*>(Out.Memory());
    EXPECT_EQ(std::count(Grown + 2 + (1 << 20), Grown + Out.GetSize(), 0), 4);
    if (Growth < 0) GTEST_SKIP() << NoPeakMemory;
    // Under AddressSanitizer the window's shadow (an eighth of it, 32 MB) is resident too.
    EXPECT_LT(Growth, 64 << 20);
}

// An end record that claims 65,535 items in a file that holds one: the directory is read up
// to the end record and no further, and the one item extracts.
TEST(ResourceLimits, DirectoryClaimingEveryItem) {
    const fs::path Dir = ScratchDir("limits-count");
    const std::string Name = WrittenFile(Dir / "count.zip", MakeZip({{"one.txt", ZipText("one")}}, 65535));
    ASSERT_LT(fs::file_size(Name), 200u);
    auto A = OpenZip(Name);
    EXPECT_EQ(A->Count(), 1);
    EXPECT_EQ(Outcome([&] { A->VerifyItem(0); }), "");
}

// Several megabytes with no end record anywhere: the search walks back to the first window
// and gives up, for a file that starts like a zip (taken for the first disk of a spanned set,
// whose next image is missing) and for one that does not.
TEST(ResourceLimits, EndRecordSearchOverSeveralMegabytes) {
    const fs::path Dir = ScratchDir("limits-search");
    ZipBytes Noise(6 << 20);
    uint32_t X = 12345;
    for (auto& B : Noise) {
        X = X * 1103515245u + 12345u;
        B = uint8_t(X >> 16);
        if (B == 'P') B = 'Q';  // no signature can start anywhere
    }
    const std::string Plain = WrittenFile(Dir / "noise.zip", Noise);
    EXPECT_EQ(Outcome([&] { OpenZip(Plain); }), "EAbException: Invalid file - not a PKZip file");
    Noise[0] = 'P';
    Noise[1] = 'K';
    const std::string LooksLikeZip = WrittenFile(Dir / "pk.zip", Noise);
    EXPECT_EQ(Outcome([&] { OpenZip(LooksLikeZip); }), "EAbException: File not found");

    // The search reads each byte about once: windows of 32 bytes every 28.
    TRecordingStream Counting;
    Counting.LoadFromFile(Plain);
    const int64_t Size = Counting.GetSize();
    EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(Counting), -1);
    int64_t BytesRead = 0;
    for (const TRecordingStream::TCall& Read : Counting.Reads) BytesRead += Read.Moved;
    EXPECT_LE(BytesRead, Size / 28 * 32 + 32);
    EXPECT_GE(BytesRead, Size - 28);
}

// A deflate bomb: 800 KB that inflate to 123 MB of zeros. The file is right and the
// process's peak memory grows by far less than the output.
TEST(ResourceLimits, DeflateBombExtractsWithBoundedMemory) {
    const fs::path Dir = ScratchDir("limits-bomb");
    constexpr int32_t Copies = 500000;
    constexpr int64_t Size = 1 + int64_t(Copies) * 258;
    ZipEntry Bomb{"zeros.bin", ZeroBomb(Copies), 8};
    Bomb.Crc = CrcOfZeros(Size);
    Bomb.UncompressedSize = Size;
    const std::string Name = WrittenFile(Dir / "bomb.zip", MakeZip({Bomb}));
    ASSERT_LT(fs::file_size(Name), 1u << 20);

    const int64_t Growth = PeakGrowth([&] {
        auto A = OpenZip(Name);
        A->SetBaseDirectory(Dir.string());
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(0, "zeros.bin"); }), "");
    });
    EXPECT_EQ(int64_t(fs::file_size(Dir / "zeros.bin")), Size);
    if (Growth < 0) GTEST_SKIP() << NoPeakMemory;
    EXPECT_LT(Growth, 32 << 20);
}

// Data that makes fewer bytes than the item declares, its CRC-32 that of the bytes it makes: the
// item fails as damaged, with the error of data that makes more, and leaves no file. 5,000
// declared over 1,033 made (stored and deflated), and through the driver 10 GB declared over the
// same 1,033 bytes.
TEST(ResourceLimits, DataShortOfItsSizeFailsAsDamaged) {
    const fs::path Dir = ScratchDir("limits-short");
    fs::create_directories(Dir / "out");
    const ZipBytes Deflated = ZeroBomb(4);  // 1,033 zeros
    const ZipBytes Stored(1033, 0);
    const int64_t Crc = CrcOfZeros(1033);
    const ZipEntry Entries[] = {
        {"stored.bin", Stored, 0, Crc, -1, 5000},
        {"deflated.bin", Deflated, 8, Crc, -1, 5000},
    };
    for (const ZipEntry& E : Entries) {
        SCOPED_TRACE(E.Name);
        auto A = OpenZip(WrittenFile(Dir / "short.zip", MakeZip({E})));
        A->SetBaseDirectory((Dir / "out").string());
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(0, E.Name); }), "EAbException: Failed CRC Check");
        EXPECT_FALSE(fs::exists(Dir / "out" / E.Name));
        EXPECT_EQ(Outcome([&] { A->VerifyItem(0); }), "EAbException: Failed CRC Check");
        EXPECT_EQ(Outcome([&] { ExtractToMemory(*A, 0); }), "EAbException: Failed CRC Check");
    }
    for (const uint64_t Declared : {uint64_t(1033), uint64_t(10) << 30}) {
        SCOPED_TRACE(Declared);
        TMemoryStream Source;
        Source.WriteBuffer(Deflated.data(), int32_t(Deflated.size()));
        Source.SetPosition(0);
        TStream* SourceVar = &Source;
        TMemoryStream Target;
        TAbUnzipRequest Request;
        Request.Method = 8;
        Request.PackedSize = Deflated.size();
        Request.ExpectedSize = Declared;
        EXPECT_EQ(Outcome([&] { AbDecompress(Request, SourceVar, &Target); }),
                  Declared == 1033 ? "" : "EAbException: Failed CRC Check");
        EXPECT_EQ(Target.GetSize(), 1033);
    }
}
