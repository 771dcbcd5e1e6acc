// The unzip driver on raw data: an archive ending inside the item, the pending
// output (when it is written, how the CRC-32 and progress follow it, what an abort leaves), stored
// copies, the method dispatch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestPaths.h"
#include "tests/unit/test_unzip_access.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbUnzipDriver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The shared seeded bytes, by default from the seed these tests have always used.
Bytes Pattern(size_t Size, uint32_t Seed = 3) { return abtest::RandomBytes(Size, Seed); }

uint32_t Crc(const uint8_t* P, size_t N) {
    uint32_t C = 0xFFFFFFFF;
    UpdateCRC32(C, P, uint32_t(N));
    return ~C;
}
uint32_t Crc(const Bytes& B) { return Crc(B.data(), B.size()); }

Bytes ReadFile(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A target that records the size of every write.
class TRecordingTarget : public TMemoryStream {
public:
    int32_t Write(const void* Buffer, int32_t Count) override {
        Writes.push_back(Count);
        return TMemoryStream::Write(Buffer, Count);
    }
    std::vector<int32_t> Writes;
};

// A source stream over bytes, and a request for an item made of all of them.
struct TRig {
    TMemoryStream Source;
    TStream* SourceVar = &Source;
    TRecordingTarget Target;
    TAbUnzipRequest Request;
    explicit TRig(const Bytes& Input) {
        if (!Input.empty()) Source.Write(Input.data(), int32_t(Input.size()));
        Source.SetPosition(0);
        Request.PackedSize = int32_t(Input.size());
    }
    uint32_t Run() { return AbDecompress(Request, SourceVar, &Target); }
    // The driver on the request as it stands, for the tests that take it a step at a time.
    std::unique_ptr<TAbUnzipTestAccess> Stepper() {
        return std::make_unique<TAbUnzipTestAccess>(Request, SourceVar, &Target);
    }
    Bytes Output() {
        const auto* M = static_cast<const uint8_t*>(Target.Memory());
        return Bytes(M, M + Target.GetSize());
    }
};

}  // namespace

// ---- Input ------------------------------------------------------------------------------------------

// A source shorter than the item: "Error reading archive", for stored and deflated items, after
// the bytes that could be read went to the target.
TEST(UnzipDriver, ArchiveEndingInsideTheItem) {
    const Bytes Data = Pattern(10000);
    for (uint8_t Method : {uint8_t(0), uint8_t(8)}) {
        Bytes Input = Data;
        if (Method == 8) {
            // A stored deflate block holding the data.
            Input = {0x01, uint8_t(10000 & 0xFF), uint8_t(10000 >> 8), uint8_t(~10000 & 0xFF),
                     uint8_t((~10000 >> 8) & 0xFF)};
            Input.insert(Input.end(), Data.begin(), Data.end());
        }
        const size_t Have = Input.size() - 3000;
        TRig Rig(Bytes(Input.begin(), Input.begin() + Have));
        Rig.Request.Method = Method;
        Rig.Request.PackedSize = int32_t(Input.size());
        Rig.Request.ExpectedSize = int32_t(Data.size());
        try {
            Rig.Run();
            ADD_FAILURE() << "no error, method " << int(Method);
        } catch (const EAbReadError& E) {
            EXPECT_EQ(E.Message(), "Error reading archive");
        }
        const Bytes Out = Rig.Output();
        const size_t Decoded = Method == 0 ? Have : Have - 5;
        ASSERT_EQ(Out.size(), Decoded) << int(Method);
        EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Data.begin())) << int(Method);
    }
}

// Data split over two parts, as on a spanned set: the next part is asked for exactly when the
// first has been read to its end and more of the item is wanted, never for an item that ends
// with its part. The callback may hand over another stream, or refill the same one (then only
// the request tells the driver that its position and size must be asked again). Abort ends
// the item with "Process aborted by user".
TEST(UnzipDriver, NextDiskWhenTheSourceEnds) {
    const Bytes Data = Pattern(20000);
    Bytes Deflated = {0x01, uint8_t(20000 & 0xFF), uint8_t(20000 >> 8), uint8_t(~20000 & 0xFF),
                      uint8_t((~20000 >> 8) & 0xFF)};
    Deflated.insert(Deflated.end(), Data.begin(), Data.end());
    enum TNext { NewStream, SameStream, Abort };
    for (uint8_t Method : {uint8_t(0), uint8_t(8)}) {
        const Bytes& Input = Method == 0 ? Data : Deflated;
        for (size_t Split : {size_t(1), size_t(4096), size_t(5000), Input.size() - 1, Input.size()}) {
            for (TNext Next : {NewStream, SameStream, Abort}) {
                const std::string Case = "method " + std::to_string(Method) + " split " + std::to_string(Split) +
                                         " next " + std::to_string(int(Next));
                TRig Rig(Bytes(Input.begin(), Input.begin() + Split));
                TMemoryStream Second;
                const Bytes Rest(Input.begin() + Split, Input.end());
                if (!Rest.empty()) Second.Write(Rest.data(), int32_t(Rest.size()));
                Second.SetPosition(0);
                int Calls = 0;
                Rig.Request.Method = Method;
                Rig.Request.PackedSize = int32_t(Input.size());
                Rig.Request.ExpectedSize = int32_t(Data.size());
                Rig.Request.OnNextDisk = [&](TStream*& Source, bool& AbortFlag) {
                    ++Calls;
                    EXPECT_EQ(Source, &Rig.Source) << Case;
                    EXPECT_EQ(Rig.Source.GetPosition(), int32_t(Split)) << Case;
                    if (Next == NewStream) {
                        Source = &Second;
                    } else if (Next == SameStream) {
                        Rig.Source.Clear();
                        if (!Rest.empty()) Rig.Source.Write(Rest.data(), int32_t(Rest.size()));
                        Rig.Source.SetPosition(0);
                    } else {
                        AbortFlag = true;
                    }
                };
                const bool WholeInFirst = Split == Input.size();
                if (Next == Abort && !WholeInFirst) {
                    EXPECT_THROW(Rig.Run(), EAbUserAbort) << Case;
                    EXPECT_EQ(Calls, 1) << Case;
                    continue;
                }
                EXPECT_EQ(Rig.Run(), Crc(Data)) << Case;
                EXPECT_EQ(Rig.Output(), Data) << Case;
                EXPECT_EQ(Calls, WholeInFirst ? 0 : 1) << Case;
            }
        }
    }
}

// ---- Output -----------------------------------------------------------------------------------------

// The pending buffer is written when it holds 32768 bytes and when the expected size has just
// been reached. The byte after that fails the item with the CRC error, unwritten: the data makes
// more than the item declares. Progress is reported only when the percentage changes, rising,
// and it ends at 100.
TEST(UnzipDriver, PendingOutputAndProgress) {
    TRig Rig({});
    std::vector<int> Reported;
    Rig.Request.OnProgress = [&](uint8_t P, bool&) { Reported.push_back(P); };
    Rig.Request.ExpectedSize = 40000;
    const auto Driver = Rig.Stepper();
    TAbUnzipTestAccess& H = *Driver;
    const Bytes Data = Pattern(100000);
    size_t Put = 0;
    try {
        for (uint8_t B : Data) {
            H.PutByte(B);
            ++Put;
        }
        H.FlushPending();
        ADD_FAILURE() << "no error past the expected size";
    } catch (const EAbZipBadCRC& E) {
        EXPECT_EQ(E.Message(), "Failed CRC Check");
    }
    EXPECT_EQ(Put, 40000u);  // the 40001st byte raised
    const Bytes Within(Data.begin(), Data.begin() + 40000);
    EXPECT_EQ(Rig.Target.Writes, (std::vector<int32_t>{32768, 7232}));
    EXPECT_EQ(Rig.Output(), Within);
    EXPECT_EQ(~H.FRunningCRC, Crc(Within));
    EXPECT_EQ(Reported, (std::vector<int>{81, 100}));
}

TEST(UnzipDriver, ProgressOnlyOnChange) {
    // A stored item of 256 chunks: 100 different percentages.
    const Bytes Data = Pattern(256 * size_t(TAbUnzipHelper::StoredChunkSize));
    TRig Rig(Data);
    std::vector<int> Reported;
    Rig.Request.OnProgress = [&](uint8_t P, bool&) { Reported.push_back(P); };
    Rig.Request.Method = 0;
    Rig.Request.ExpectedSize = int32_t(Data.size());
    EXPECT_EQ(Rig.Run(), Crc(Data));
    ASSERT_FALSE(Reported.empty());
    EXPECT_EQ(Reported.back(), 100);
    EXPECT_TRUE(std::is_sorted(Reported.begin(), Reported.end()));
    EXPECT_EQ(std::adjacent_find(Reported.begin(), Reported.end()), Reported.end());
    EXPECT_EQ(Reported.size(), 100u);

    // An expected size of 0 keeps the percentage at 0: the handler is never called, neither for
    // an empty item nor for one whose data fails as longer than that size.
    for (const size_t Stored : {size_t(0), size_t(9000)}) {
        TRig Zero(Pattern(Stored));
        Reported.clear();
        Zero.Request.OnProgress = [&](uint8_t P, bool&) { Reported.push_back(P); };
        Zero.Request.Method = 0;
        Zero.Request.ExpectedSize = 0;
        if (Stored == 0)
            EXPECT_EQ(Zero.Run(), 0u);
        else
            EXPECT_THROW(Zero.Run(), EAbZipBadCRC);
        EXPECT_TRUE(Zero.Output().empty()) << Stored;
        EXPECT_TRUE(Reported.empty()) << Stored;
    }
}

// An abort at the first report stops the item with "Process aborted by user"; the target holds
// what was written up to that report and nothing decoded after it, also where a copy of the
// inflate decoder crossed the flush point.
TEST(UnzipDriver, AbortLeavesWhatWasWrittenBeforeIt) {
    const std::string Dir = TestDataDir() + "/inflate/";
    const struct {
        uint8_t Method;
        Bytes Input;
        Bytes Original;
        size_t Kept;
    } Cases[] = {
        {0, Pattern(100000), Pattern(100000), size_t(TAbUnzipHelper::StoredChunkSize)},
        {8, ReadFile(Dir + "text-default-9.raw"), ReadFile(Dir + "text-default-9.out"), 32768},
        {8, ReadFile(Dir + "zeros-default-9.raw"), ReadFile(Dir + "zeros-default-9.out"), 32768},
        {8, ReadFile(Dir + "random-default-0.raw"), ReadFile(Dir + "random-default-0.out"), 32768},
    };
    for (const auto& C : Cases) {
        ASSERT_GT(C.Original.size(), 70000u);
        TRig Rig(C.Input);
        int Calls = 0;
        Rig.Request.OnProgress = [&](uint8_t, bool& Abort) {
            ++Calls;
            Abort = true;
        };
        Rig.Request.Method = C.Method;
        Rig.Request.ExpectedSize = int32_t(C.Original.size());
        try {
            Rig.Run();
            ADD_FAILURE() << "no abort, method " << int(C.Method);
        } catch (const EAbUserAbort& E) {
            EXPECT_EQ(E.Message(), "Process aborted by user");
        }
        EXPECT_EQ(Calls, 1);
        const Bytes Out = Rig.Output();
        ASSERT_EQ(Out.size(), C.Kept) << int(C.Method);
        EXPECT_TRUE(std::equal(Out.begin(), Out.end(), C.Original.begin()));
    }
}

// Inflate writes the target in the same blocks as PutByte would: 32768 bytes, and the rest up
// to the expected size. Output beyond the expected size fails the item with the CRC error at
// its first byte, which is not written.
TEST(UnzipDriver, InflateFlushesAtTheSamePoints) {
    const std::string Dir = TestDataDir() + "/inflate/";
    const Bytes Packed = ReadFile(Dir + "text-default-9.raw");
    const Bytes Original = ReadFile(Dir + "text-default-9.out");
    for (int32_t Expected : {int32_t(Original.size()), 50000, 0}) {
        TRig Rig(Packed);
        Rig.Request.Method = 8;
        Rig.Request.ExpectedSize = uint32_t(Expected);
        const bool Whole = Expected == int32_t(Original.size());
        if (Whole)
            EXPECT_EQ(Rig.Run(), Crc(Original));
        else
            EXPECT_THROW(Rig.Run(), EAbZipBadCRC) << "expected size " << Expected;
        std::vector<int32_t> Model;
        for (int32_t Done = 0; Done < Expected;) {
            const int32_t N = std::min(32768, Expected - Done);
            Model.push_back(N);
            Done += N;
        }
        EXPECT_EQ(Rig.Target.Writes, Model) << "expected size " << Expected;
        EXPECT_EQ(Rig.Output(), Bytes(Original.begin(), Original.begin() + Expected)) << "expected size " << Expected;
    }
}

// ---- Stored items and the dispatch --------------------------------------------------------------------

TEST(UnzipDriver, StoredItems) {
    for (size_t Size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(32767), size_t(32768),
                        size_t(32769), size_t(70000)}) {
        const Bytes Data = Pattern(Size, uint32_t(Size));
        TRig Rig(Data);
        Rig.Request.Method = 0;
        Rig.Request.ExpectedSize = int32_t(Size);
        EXPECT_EQ(Rig.Run(), Size ? Crc(Data) : 0u) << Size;
        EXPECT_EQ(Rig.Output(), Data) << Size;
        for (int32_t W : Rig.Target.Writes) EXPECT_LE(W, TAbUnzipHelper::StoredChunkSize);
    }
}

// Methods the driver lacks (7, 10, 11, 13, 15 upwards) are refused before anything is written.
TEST(UnzipDriver, UnsupportedMethods) {
    for (int Method : {7, 10, 11, 13, 19, 92, 96, 97, 255}) {
        TRig Rig(Pattern(100));
        Rig.Request.Method = uint8_t(Method);
        try {
            Rig.Run();
            ADD_FAILURE() << "method " << Method;
        } catch (const EAbZipInvalidMethod& E) {
            EXPECT_EQ(E.Message(), "Cannot extract file - unsupported compression method");
        }
        EXPECT_TRUE(Rig.Target.Writes.empty()) << Method;
        EXPECT_EQ(Rig.Source.GetPosition(), 0) << Method;
    }
}

// Methods 2 to 6 write through the window stream, which starts the output at position 0 of the
// target; inflate starts where the target stands.
TEST(UnzipDriver, WhereTheOutputStarts) {
    const Bytes Stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
    for (uint8_t Method : {uint8_t(8), uint8_t(2)}) {
        TRig Rig(Method == 8 ? Stored : Bytes(300, 0));
        const Bytes Lead(100, 0xEE);
        Rig.Target.Write(Lead.data(), 100);
        Rig.Request.Method = Method;
        Rig.Request.ExpectedSize = 3;
        Rig.Run();
        const Bytes Out = Rig.Output();
        if (Method == 8) {
            ASSERT_EQ(Out.size(), 103u);
            EXPECT_EQ(Bytes(Out.begin() + 100, Out.end()), (Bytes{'a', 'b', 'c'}));
        } else {
            // Unreduce of an all-zero stream decodes three zero bytes at position 0.
            ASSERT_EQ(Out.size(), 100u);
            EXPECT_EQ(Bytes(Out.begin(), Out.begin() + 3), Bytes(3, 0));
            EXPECT_EQ(Out[3], 0xEE);
        }
    }
}
