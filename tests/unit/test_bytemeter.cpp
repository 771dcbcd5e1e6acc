// The meter by bytes: a bar that follows the uncompressed bytes done, weighted by each item's
// size, so that one large item moves it in many steps; the component's events still reach the
// handlers the application had.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "component/AbByteMeter.h"
#include "component/AbZipKit.h"
#include "platform/Platform.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"

namespace {

struct TRecordingMeter : TAbMeter {
    void DoProgress(uint8_t Progress) override { Shown.push_back(Progress); }
    void Reset() override { ++Resets; }
    std::vector<int> Shown;
    int Resets = 0;
};

}  // namespace

// Items weigh what they hold: a small item done moves the bar little, half of a large one much.
TEST(ByteMeter, WeighsEachItemBySize) {
    TAbZipKit Kit;
    TRecordingMeter Meter;
    TAbByteMeter Bytes(Kit, Meter, 1000);
    const struct {
        int64_t Starts;  // an item of this size begins, or -1
        int Percent;     // then the current item is this far
        int Shown;
    } Steps[] = {
        {100, 0, 0},   {-1, 50, 5},   {-1, 100, 10}, {0, 100, 10},   // an empty item moves nothing
        {800, 25, 30}, {-1, 100, 90}, {100, 99, 99}, {-1, 100, 99},  // below 100 until the end
    };
    for (const auto& S : Steps) {
        if (S.Starts >= 0) Bytes.ItemStarts(static_cast<uint64_t>(S.Starts));
        Bytes.ItemProgress(static_cast<uint8_t>(S.Percent));
        EXPECT_EQ(Bytes.Shown(), S.Shown) << S.Starts << " " << S.Percent;
    }
    // Each value reached the meter once.
    EXPECT_EQ(Meter.Shown, (std::vector<int>{5, 10, 30, 90, 99}));
    Bytes.Finish();
    EXPECT_EQ(Meter.Shown.back(), 100);
}

// Sizes whose product with a percentage would not fit 64 bits, and an empty total.
TEST(ByteMeter, HugeSizesAndAnEmptyTotal) {
    TAbZipKit Kit;
    TRecordingMeter Meter;
    {
        TAbByteMeter Bytes(Kit, Meter, UINT64_MAX);
        Bytes.ItemStarts(UINT64_MAX / 2);
        Bytes.ItemProgress(100);
        EXPECT_EQ(Bytes.Shown(), 50);
    }
    TRecordingMeter Idle;
    TAbByteMeter Empty(Kit, Idle, 0);
    Empty.ItemStarts(0);
    Empty.ItemProgress(100);
    EXPECT_TRUE(Idle.Shown.empty());
}

// Through the component: an archive of one large item and a small one moves the meter in more
// than ten steps, in order, ending at 100; the application's handlers still see every event,
// and have them back alone once the byte meter goes.
TEST(ByteMeter, OneLargeItemMovesTheBarInManySteps) {
    const std::string Dir = abtest::ScratchDir("bytemeter");
    const std::string Out = abtest::JoinPath(Dir, "out");
    std::filesystem::create_directories(Out);
    abtest::ZipBytes Large(3u << 20);
    for (size_t I = 0; I < Large.size(); ++I) Large[I] = static_cast<uint8_t>(I * 2654435761u >> 13);
    const abtest::ZipBytes Zip = abtest::MakeZip({{"large.bin", Large}, {"small.txt", {'h', 'i'}}});
    const std::string Name = abtest::JoinPath(Dir, "one-large.zip");
    abtest::WriteFile(Name, std::string(Zip.begin(), Zip.end()));

    const std::string Old = plat::GetCurrentDir();
    ASSERT_TRUE(plat::SetCurrentDir(Out));
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    int Confirms = 0, ItemEvents = 0, ArchiveEvents = 0;
    Kit.OnConfirmProcessItem = [&](TComponent&, TAbArchiveItem&, TAbProcessType, bool&) { ++Confirms; };
    Kit.OnArchiveItemProgress = [&](TComponent&, TAbArchiveItem&, uint8_t, bool&) { ++ItemEvents; };
    Kit.OnArchiveProgress = [&](TComponent&, uint8_t, bool&) { ++ArchiveEvents; };
    Kit.SetFileName(Name);
    TRecordingMeter Meter;
    {
        TAbByteMeter Bytes(Kit, Meter, Large.size() + 2);
        Kit.ExtractMatching("*.*");
    }
    EXPECT_EQ(Confirms, 2);
    EXPECT_GT(ItemEvents, 10);
    EXPECT_GE(ArchiveEvents, 2);
    ASSERT_GE(Meter.Shown.size(), 11u) << "one large item must move the bar in many steps";
    EXPECT_EQ(Meter.Shown.back(), 100);
    for (size_t I = 1; I + 1 < Meter.Shown.size(); ++I) EXPECT_LT(Meter.Shown[I - 1], Meter.Shown[I]) << I;
    EXPECT_EQ(Meter.Resets, 0);

    // The byte meter is gone: the component's events reach only the application again.
    const size_t Seen = Meter.Shown.size();
    const int Before = ArchiveEvents;
    Kit.ExtractMatching("*.*");
    EXPECT_EQ(Meter.Shown.size(), Seen);
    EXPECT_GT(ArchiveEvents, Before);
    EXPECT_EQ(Confirms, 4);
    Kit.ReleaseArchive();
    plat::SetCurrentDir(Old);
}
