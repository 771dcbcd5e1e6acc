// The file remover: outside an extraction it removes at once; between Start and Finish it
// leaves the removals to its thread, and Finish (or its end) returns only once every handed
// file is gone, also when it is started and finished again.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/AbRemover.h"
#include "platform/Platform.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"

using abtest::ScratchFolder;
using abtest::WriteFile;

namespace {

std::vector<std::string> MakeFiles(const ScratchFolder& Dir, const std::string& Prefix, int Count) {
    std::vector<std::string> Names;
    for (int I = 0; I < Count; ++I) {
        Names.push_back(Dir / (Prefix + std::to_string(I)));
        WriteFile(Names.back(), std::string(1000 + I, 'x'));
    }
    return Names;
}

int Remaining(const std::vector<std::string>& Names) {
    int N = 0;
    for (const std::string& Name : Names) N += plat::FileExists(Name) ? 1 : 0;
    return N;
}

}  // namespace

TEST(FileRemover, AtOnceOutsideAnExtraction) {
    ScratchFolder Dir("remover-at-once");
    TAbFileRemover Remover;
    EXPECT_FALSE(Remover.Deferring());
    const auto Names = MakeFiles(Dir, "a", 3);
    for (const std::string& Name : Names) {
        Remover.RemoveLater(Name);
        EXPECT_FALSE(plat::FileExists(Name)) << Name;
    }
}

TEST(FileRemover, FinishWaitsForEveryHandedFile) {
    ScratchFolder Dir("remover-finish");
    TAbFileRemover Remover;
    for (int Round = 0; Round < 3; ++Round) {
        SCOPED_TRACE(Round);
        const auto Names = MakeFiles(Dir, "r" + std::to_string(Round) + "-", 200);
        Remover.Start();
        EXPECT_EQ(Remover.Deferring(), plat::ProcessorCount() > 1);
        for (const std::string& Name : Names) Remover.RemoveLater(Name);
        Remover.Finish();
        EXPECT_FALSE(Remover.Deferring());
        EXPECT_EQ(Remaining(Names), 0);
    }
    // A name that cannot be removed (already gone) costs nothing and stops nothing.
    const auto Names = MakeFiles(Dir, "b", 2);
    Remover.Start();
    Remover.RemoveLater(Dir / "never-there");
    for (const std::string& Name : Names) Remover.RemoveLater(Name);
    Remover.Finish();
    EXPECT_EQ(Remaining(Names), 0);
}

TEST(FileRemover, ItsEndFinishes) {
    ScratchFolder Dir("remover-end");
    const auto Names = MakeFiles(Dir, "c", 100);
    {
        TAbFileRemover Remover;
        Remover.Start();
        for (const std::string& Name : Names) Remover.RemoveLater(Name);
    }
    EXPECT_EQ(Remaining(Names), 0);
}
