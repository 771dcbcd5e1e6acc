// A folder swapped for a link while the extraction writes below it. A second thread renames
// out/sub away and puts a link to a folder outside the target in its place, again and again,
// while the items sub/f0000.txt ... are extracted. Whatever the timing, nothing may land
// outside: each item either lands in the real folder or fails, never through the link.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/AbArcTyp.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

#if defined(_WIN32)
#include <windows.h>
#undef DeleteFile
#else
#include <unistd.h>
#include <cstdio>
#endif

namespace fs = std::filesystem;
using namespace abtest;

namespace {

// A while for the link to stand, long enough for an item or two to meet it.
void Stand() {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (std::chrono::steady_clock::now() < Until) {}
}

// One swap: the folder moved aside, a link to Outside put at its name, then all put back. true
// when the folder was moved (the system may refuse while the extraction holds it).
bool SwapOnce(const fs::path& Folder, const fs::path& Aside, const fs::path& Outside) {
#if defined(_WIN32)
    if (!MoveFileExW(Folder.wstring().c_str(), Aside.wstring().c_str(), 0)) return false;
    if (CreateSymbolicLinkW(Folder.wstring().c_str(), Outside.wstring().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        Stand();
        RemoveDirectoryW(Folder.wstring().c_str());
    }
    MoveFileExW(Aside.wstring().c_str(), Folder.wstring().c_str(), 0);
#else
    if (std::rename(Folder.c_str(), Aside.c_str()) != 0) return false;
    if (symlink(Outside.c_str(), Folder.c_str()) == 0) {
        Stand();
        unlink(Folder.c_str());
    }
    std::rename(Aside.c_str(), Folder.c_str());
#endif
    return true;
}

}  // namespace

TEST(LinkRace, AFolderSwappedForALinkMidExtractionLeadsNowhereOutside) {
    const fs::path Root = ScratchDir("link-race");
    const fs::path Out = Root / "out";
    const fs::path Outside = Root / "outside";
    fs::create_directories(Out / "sub");
    fs::create_directories(Outside);
    std::vector<ZipEntry> Items;
    for (int I = 0; I < 3000; ++I) {
        char Name[32];
        std::snprintf(Name, sizeof Name, "sub/f%04d.txt", I);
        Items.push_back({Name, ZipText(std::string("item ") + Name)});
    }
    const std::string Archive = (Root / "race.zip").string();
    WriteFile(Archive, MakeZip(Items));

    std::atomic<bool> Stop{false};
    std::atomic<int> Swaps{0};
    std::thread Swapper([&] {
        while (!Stop.load()) {
            // A new name each time: where the extraction made a new sub meanwhile (the name
            // was free for a moment), the one moved aside cannot go back and stays aside.
            if (SwapOnce(Out / "sub", Out / ("held" + std::to_string(Swaps.load())), Outside)) ++Swaps;
            Stand();
        }
    });
    while (Swaps.load() == 0) std::this_thread::yield();
    auto A = OpenZip(Archive, TAbDecodeAheadUse::On);
    A->SetBaseDirectory(Out.string());
    A->SetExtractOptions({eoCreateDirs, eoRestorePath});
    int Failed = 0;
    A->OnProcessItemFailure = [&](TAbArchive&, TAbArchiveItem&, TAbProcessType, TAbErrorClass, int32_t) { ++Failed; };
    A->ExtractMatching("*.*");
    Stop = true;
    Swapper.join();

    // What landed outside, through a link or in a folder made there.
    std::vector<std::string> Outsiders;
    for (const auto& E : fs::recursive_directory_iterator(Outside)) Outsiders.push_back(E.path().string());
    EXPECT_TRUE(Outsiders.empty()) << Outsiders.size() << " names outside, the first " << Outsiders[0];
    EXPECT_GT(Swaps.load(), 0) << "the folder was never swapped: the test showed nothing";
    std::printf("%d swaps, %d of %zu items failed, %zu names outside\n", Swaps.load(), Failed, Items.size(),
                Outsiders.size());
}
