// The Win32 progress bar that serves the zip component as a meter.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h, which it needs
#include <commctrl.h>

#include <memory>
#include <string>

#include "component/AbMeterBar.h"
#include "component/AbZipKit.h"
#include "platform/Platform.h"
#include "tests/support/TestPaths.h"

namespace {

// A hidden top-level window to put the bar on.
struct TParent {
    HWND Handle =
        CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 200, 50, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ~TParent() { DestroyWindow(Handle); }
};

int32_t Position(const TAbMeterBar& Bar) { return static_cast<int32_t>(SendMessageA(Bar.Handle(), PBM_GETPOS, 0, 0)); }

}  // namespace

// Ten steps; 100 or more shows the bar empty again; the control shows what the meter holds.
TEST(MeterBar, ShowsProgressInTenSteps) {
    TParent Parent;
    ASSERT_NE(Parent.Handle, nullptr);
    TAbMeterBar Bar(nullptr);
    Bar.SetBounds(4, 4, 150, 12);
    Bar.CreateHandle(Parent.Handle, nullptr, 1, 1);
    ASSERT_NE(Bar.Handle(), nullptr);
    EXPECT_EQ(SendMessageA(Bar.Handle(), PBM_GETRANGE, FALSE, 0), 10);
    const struct {
        uint8_t Progress;
        int32_t Steps;
    } Cases[] = {{5, 0}, {10, 1}, {37, 3}, {99, 9}, {100, 0}, {42, 4}, {250, 0}};
    for (const auto& C : Cases) {
        Bar.DoProgress(C.Progress);
        EXPECT_EQ(Bar.Steps(), C.Steps) << int(C.Progress);
        EXPECT_EQ(Position(Bar), C.Steps) << int(C.Progress);
    }
    Bar.DoProgress(70);
    Bar.Reset();
    EXPECT_EQ(Position(Bar), 0);
    // After a reset the same value shows again.
    Bar.DoProgress(70);
    EXPECT_EQ(Position(Bar), 7);
}

// As the component's archive meter: it ends full-then-empty at 100 and the component forgets it
// when it goes away.
TEST(MeterBar, ServesTheZipComponent) {
    const std::string Out = abtest::ScratchDir("meterbar-out");
    const std::string Old = plat::GetCurrentDir();
    ASSERT_TRUE(plat::SetCurrentDir(Out));
    TParent Parent;
    TComponent Form;
    auto* Bar = new TAbMeterBar(&Form);
    Bar->SetBounds(0, 0, 100, 10);
    Bar->CreateHandle(Parent.Handle, nullptr, 1, 1);
    {
        TAbZipKit Kit(&Form);
        Kit.SetExtractOptions({});
        Kit.SetArchiveProgressMeter(Bar);
        // A copy of its own: the component opens its archive denying others the right to write.
        const std::string Name = Out + "\\py.zip";
        ASSERT_TRUE(CopyFileA((abtest::TestDataDir() + "\\extract\\py-deflated.zip").c_str(), Name.c_str(), FALSE));
        Kit.SetFileName(Name);
        std::vector<int> Seen;
        Kit.OnArchiveProgress = [&](TComponent&, uint8_t Progress, bool&) { Seen.push_back(Progress); };
        Kit.ExtractMatching("*.*");
        ASSERT_FALSE(Seen.empty());
        EXPECT_EQ(Bar->LastProgress(), 100);
        EXPECT_EQ(Position(*Bar), 0);
        Kit.ReleaseArchive();
        delete Bar;
        EXPECT_EQ(Kit.ArchiveProgressMeter(), nullptr);
    }
    plat::SetCurrentDir(Old);
}
#endif
