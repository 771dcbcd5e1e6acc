// The unzip driver's counts for items of 2 GB and more (the 32-bit size fields read unsigned,
// up to 4 GB - 1). No item of gigabytes is decoded here: the driver is started as if most of
// the item had been written already (its count of bytes written set before Execute), and then
// decodes a real item of each method from the fixtures, whose bytes so land across 2^31, at the
// end of a 3 GB item or at 4 GB - 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/unit/test_legacy_util.h"
#include "tests/unit/test_unzip_access.h"
#include "unzip/AbUnZPrc.h"

namespace {

constexpr int64_t TwoGB = int64_t(1) << 31;
constexpr uint32_t ThreeGB = 0xC0000000u;
constexpr uint32_t LargestSize = 0xFFFFFFFFu;

// One item of a fixture archive, with its original bytes.
struct TFixtureItem {
    std::string Label;
    Bytes Archive;
    TRawItem Raw;
    Bytes Original;
};

TFixtureItem LoadItem(const std::string& Archive, const std::string& Name, const Bytes& Original) {
    TFixtureItem It;
    It.Label = Archive + " " + Name;
    It.Archive = ReadWholeFile(FixturePath(Archive));
    for (const TRawItem& Raw : WalkLocalHeaders(It.Archive))
        if (Raw.Name == Name) It.Raw = Raw;
    It.Original = Original;
    return It;
}

// An item of every method: stored, shrunk, reduced (factor 4), imploded with either dictionary
// and either tree count, deflated.
const std::vector<TFixtureItem>& Items() {
    static const std::vector<TFixtureItem> All = [] {
        const auto Pkz = StoredOriginals(FixturePath("pkzip/PKZ204E0.ZIP"));
        const Bytes TestDat3 = ReadWholeFile(FixturePath("legacy/TESTDAT3.TXT"));
        return std::vector<TFixtureItem>{
            LoadItem("pkzip/PKZ204E0.ZIP", "TEST.BMP", Pkz.at("TEST.BMP")),
            LoadItem("legacy/HWSHRINK.ZIP", "TESTDAT3.TXT", TestDat3),
            LoadItem("pkzip/PKZ80B4.ZIP", "TEST.BMP", Pkz.at("TEST.BMP")),
            LoadItem("legacy/HWREDUCE.ZIP", "TESTDAT3.TXT", TestDat3),
            LoadItem("pkzip/PKZ110EI.ZIP", "TEST.BMP", Pkz.at("TEST.BMP")),
            LoadItem("legacy/HWIMPODE.ZIP", "TESTDAT3.TXT", TestDat3),
            LoadItem("pkzip/PKZ204EX.ZIP", "TEST.BMP", Pkz.at("TEST.BMP")),
        };
    }();
    return All;
}

struct TRun {
    std::string Error;  // "" or the text of what the driver raised, its class named
    Bytes Output;
    uint32_t Crc = 0;
    int64_t Written = 0;  // the driver's count at the end
    std::vector<int> Progress;
};

// Decodes the item with the declared size Expected, the driver's count starting at Already.
TRun Decode(const TFixtureItem& It, uint32_t Expected, int64_t Already) {
    TMemoryStream Source;
    Source.WriteBuffer(It.Archive.data(), int32_t(It.Archive.size()));
    Source.SetPosition(int32_t(It.Raw.DataOffset));
    TStream* SourceVar = &Source;
    TMemoryStream Target;
    TRun R;
    TAbUnzipRequest Request;
    Request.Method = uint8_t(It.Raw.Method);
    Request.PackedSize = It.Raw.PackedSize;
    Request.ExpectedSize = Expected;
    if (It.Raw.Method == 6) {
        Request.DictionaryKind = (It.Raw.Flags & 2) ? 2 : 1;
        Request.TreeCount = (It.Raw.Flags & 4) ? 3 : 2;
    }
    Request.OnProgress = [&R](uint8_t P, bool&) { R.Progress.push_back(P); };
    {
        TAbUnzipTestAccess H(Request, SourceVar, &Target);
        H.FFlushedCount = Already;
        try {
            R.Crc = H.Execute();
        } catch (const EAbZipBadCRC& E) {
            R.Error = "EAbZipBadCRC: " + E.Message();
        } catch (const Exception& E) {
            R.Error = "other: " + E.Message();
        }
        R.Written = H.FFlushedCount;
    }
    R.Output = StreamBytes(Target);
    return R;
}

// The percentage the driver reports for Done of Total bytes, apart from the engine's code:
// counts above 16,384,000 go in units of 256, rounded, as the meters have always been fed.
int ModelPercent(int64_t Done, int64_t Total) {
    if (Total > 16384000) {
        Done = (Done + 128) >> 8;
        Total = (Total + 128) >> 8;
    }
    if (Total <= 0) return 0;
    return Done >= Total ? 100 : int(Done * 100 / Total);
}

bool StrictlyRising(const std::vector<int>& V) {
    return std::adjacent_find(V.begin(), V.end(), [](int A, int B) { return A >= B; }) == V.end();
}

}  // namespace

// An item's bytes written across 2^31, and at the end of an item of exactly 2 GB, of 3 GB and
// of 4 GB - 1 (each case ends where the declared size does: unreduce and explode stop there,
// not at the end of their input, whose last bits may decode as more bytes). Every method
// decodes them all with the right CRC-32, the count goes on past 2^31, and progress rises to
// the share written, never above 100. (Counted in a signed 32-bit value with a signed expected
// size, the count overflowed, progress stayed at 0, and unreduce and explode decoded nothing.)
TEST(UnzipDriverSizes, ItemsOf2GBAndMore) {
    for (const TFixtureItem& It : Items()) {
        const int64_t Size = int64_t(It.Original.size());
        ASSERT_GT(Size, 2 * TAbUnzipHelper::PendingSize) << It.Label;
        const struct {
            const char* What;
            uint32_t Expected;
            int64_t Already;
        } Cases[] = {
            {"across 2^31", uint32_t(TwoGB - Size / 2 + Size), TwoGB - Size / 2},
            {"the end of a 2 GB item", uint32_t(TwoGB), TwoGB - Size},
            {"the end of a 3 GB item", ThreeGB, ThreeGB - Size},
            {"the end of the largest item", LargestSize, LargestSize - Size},
        };
        for (const auto& C : Cases) {
            SCOPED_TRACE(It.Label + ", " + C.What);
            const TRun R = Decode(It, C.Expected, C.Already);
            EXPECT_EQ(R.Error, "");
            EXPECT_EQ(R.Crc, It.Raw.Crc);
            EXPECT_TRUE(R.Output == It.Original);
            EXPECT_EQ(R.Written, C.Already + Size);
            EXPECT_TRUE(StrictlyRising(R.Progress));
            if (R.Progress.empty()) {
                ADD_FAILURE() << "no progress reported";
                continue;
            }
            EXPECT_GE(R.Progress.front(), ModelPercent(C.Already, C.Expected));
            EXPECT_EQ(R.Progress.back(), ModelPercent(C.Already + Size, C.Expected));
            EXPECT_LE(R.Progress.back(), 100);
        }
    }
}

// An item whose data produces more than its declared size is damaged. Decoding stops once the
// output passes the declared size and nothing past it is written, for every method, also where
// the declared size is the largest there is (4 GB - 1); the item then fails its check: the
// driver raises the CRC error, or (unreduce and explode stop at the declared size by
// themselves, between two codes) hands back a CRC-32 that is not the item's. Decoding used
// to go on to the data's end before the check, so a tiny declared size could fill a disk; and
// with the CRC-32 taken over all of those bytes, a stored, shrunk or deflated item even passed.
TEST(UnzipDriverSizes, OutputStopsAtTheDeclaredSize) {
    for (const TFixtureItem& It : Items()) {
        const int64_t Size = int64_t(It.Original.size());
        const struct {
            const char* What;
            uint32_t Expected;
            int64_t Already;
        } Cases[] = {
            {"declared 0", 0, 0},
            {"declared 1", 1, 0},
            {"declared half", uint32_t(Size / 2), 0},
            {"declared one byte short", uint32_t(Size - 1), 0},
            {"one byte short at 4 GB - 1", LargestSize, LargestSize - Size + 1},
        };
        for (const auto& C : Cases) {
            SCOPED_TRACE(It.Label + ", " + C.What);
            const TRun R = Decode(It, C.Expected, C.Already);
            const bool Failed = R.Error == "EAbZipBadCRC: Failed CRC Check" || (R.Error.empty() && R.Crc != It.Raw.Crc);
            EXPECT_TRUE(Failed) << R.Error;
            EXPECT_LE(int64_t(R.Output.size()), int64_t(C.Expected) - C.Already);
            EXPECT_TRUE(std::equal(R.Output.begin(), R.Output.end(), It.Original.begin()));
            EXPECT_LE(R.Written, int64_t(C.Expected));
            for (int P : R.Progress) EXPECT_LE(P, 100);
        }
    }
}
