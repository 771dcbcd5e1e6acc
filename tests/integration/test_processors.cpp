// How many processors the engine plans threads for: those the process may run on (its
// affinity mask, a control group's processor quota), not the machine's. On one it starts no
// decoding thread and removes replaced files itself. The suite runs these tests again under
// `taskset -c 0` and in a control group with one processor's quota, and says so through
// AB_EXPECT_PROCESSORS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <bzlib.h>
#include <sched.h>
#include <unistd.h>
#endif

#include "common/AbRemover.h"
#include "platform/Platform.h"
#include "tests/support/CodecHarness.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestPaths.h"
#include "unzip/AbBzip2.h"
#include "unzip/AbUnzipHooks.h"

using namespace abtest;

namespace {

// What an extraction of a deflated archive with the default threads decodes ahead, and
// whether the remover defers, where the process has the processors it has.
void ExpectOneProcessorsWork(const std::string& Scratch) {
    // The suite runs these tests in more than one process at a time: each its own folder.
    const std::string Folder = Scratch + "-" + std::to_string(getpid());
    auto A = OpenZip(TestDataDir() + "/extract/izip-6.zip", TAbDecodeAheadUse::On);
    A->SetDecodeThreads(-1);
    A->SetBaseDirectory(ScratchDir(Folder));
    A->SetExtractOptions({eoCreateDirs, eoRestorePath});
    A->ExtractMatching("*.*");
    EXPECT_EQ(A->DecodedAhead(), 0);
    TAbFileRemover Remover;
    Remover.Start();
    EXPECT_FALSE(Remover.Deferring());
#if !defined(_WIN32)
    // Nor does one bzip2 item of several blocks, given as many threads as the processors.
    const abtest::Bytes Data = abtest::WordText(450000, 1, {"one ", "processor ", "block ", "\n"});
    unsigned int Size = unsigned(Data.size());
    abtest::Bytes Packed(Size);
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(Packed.data()), &Size,
                                       const_cast<char*>(reinterpret_cast<const char*>(Data.data())),
                                       unsigned(Data.size()), 1, 0, 30),
              BZ_OK);
    Packed.resize(Size);
    const int64_t From = TAbBzip2Threads::From;
    TAbBzip2Threads::From = 0;
    const uint64_t Before = TAbBzip2Threads::ThreadsStarted;
    abtest::TCodecRun Run;
    Run.Method = 12;
    Run.ExpectedSize = Data.size();
    Run.ItemThreads = -1;
    const abtest::TDecoded O = abtest::DecodeItem(Packed, Run);
    TAbBzip2Threads::From = From;
    EXPECT_EQ(O.Error, "");
    EXPECT_TRUE(O.Out == Data);
    EXPECT_EQ(TAbBzip2Threads::ThreadsStarted, Before);
#endif
}

}  // namespace

// The process limited to its first processor by its own affinity mask.
TEST(Processors, TheAffinityMaskCounts) {
#if defined(_WIN32)
    DWORD_PTR Process = 0, System = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &Process, &System));
    if ((Process & (Process - 1)) == 0) GTEST_SKIP() << "one processor only: nothing to limit";
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), Process & ~(Process - 1)));
    EXPECT_EQ(plat::ProcessorCount(), 1);
    ExpectOneProcessorsWork("processors-mask");
    SetProcessAffinityMask(GetCurrentProcess(), Process);
#else
    cpu_set_t Before;
    ASSERT_EQ(sched_getaffinity(0, sizeof Before, &Before), 0);
    if (CPU_COUNT(&Before) < 2) GTEST_SKIP() << "one processor only: nothing to limit";
    int First = 0;
    while (!CPU_ISSET(First, &Before)) ++First;
    cpu_set_t One;
    CPU_ZERO(&One);
    CPU_SET(First, &One);
    ASSERT_EQ(sched_setaffinity(0, sizeof One, &One), 0);
    EXPECT_EQ(plat::ProcessorCount(), 1);
    ExpectOneProcessorsWork("processors-mask");
    sched_setaffinity(0, sizeof Before, &Before);
#endif
}

// Run by the suite under `taskset -c 0` and in a control group of one processor's quota.
TEST(Processors, WhatTheSystemGivesCounts) {
    const char* Expected = std::getenv("AB_EXPECT_PROCESSORS");
    if (Expected == nullptr) GTEST_SKIP() << "run by the suite with the processors limited";
    ASSERT_EQ(plat::ProcessorCount(), std::atoi(Expected));
    if (std::atoi(Expected) == 1) ExpectOneProcessorsWork("processors-given");
}
