// The shared helpers: CRC-32 (table and the sliced loop against the plain one), bit reversal,
// progress percentage, mask matching, name splitting, spanned image names, folder tests and
// folder creation on the real file system, and the archive lock.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/AbUtils.h"
#include "platform/Platform.h"
#include "platform/SysUtils.h"
#include "tests/support/Crc32.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestThreads.h"

namespace fs = std::filesystem;

namespace {

// ---- Bits ------------------------------------------------------------------------------------

TEST(Reverse16, ReversesLowHalfOnly) {
    EXPECT_EQ(AbReverseBits[1], 0x80);
    EXPECT_EQ(AbReverseBits[2], 0x40);
    EXPECT_EQ(AbReverseBits[3], 0xC0);
    EXPECT_EQ(AbReverseBits[0xF0], 0x0F);
    struct TCase {
        uint32_t In, Out;
    };
    const TCase Cases[] = {
        {0x00010001u, 0x00018000u}, {0x00008000u, 0x00000001u}, {0x00001234u, 0x00002C48u}, {0xABCD0001u, 0xABCD8000u},
        {0xFFFF0000u, 0xFFFF0000u}, {0x0000FFFFu, 0x0000FFFFu}, {0x000000F0u, 0x00000F00u},
    };
    for (const TCase& C : Cases) {
        uint32_t V = C.In;
        Reverse16(V);
        EXPECT_EQ(V, C.Out) << std::hex << C.In;
        Reverse16(V);
        EXPECT_EQ(V, C.In) << "twice " << std::hex << C.In;
    }
}

// ---- Processor features ------------------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
// The engine asks the processor itself; the compiler's own detection (its runtime library's)
// is the oracle, feature by feature, on whatever machine the tests run.
TEST(CpuFeatures, AgreeWithTheCompilersDetection) {
    __builtin_cpu_init();
    struct TCase {
        TAbCpuFeature Feature;
        const char* Name;
        bool Compiler;
    };
    const TCase Cases[] = {
        {TAbCpuFeature::Pclmul, "pclmul", __builtin_cpu_supports("pclmul") != 0},
        {TAbCpuFeature::Sse41, "sse4.1", __builtin_cpu_supports("sse4.1") != 0},
        {TAbCpuFeature::Bmi2, "bmi2", __builtin_cpu_supports("bmi2") != 0},
        {TAbCpuFeature::Avx512f, "avx512f", __builtin_cpu_supports("avx512f") != 0},
        {TAbCpuFeature::Vpclmulqdq, "vpclmulqdq", __builtin_cpu_supports("vpclmulqdq") != 0},
    };
    for (const TCase& C : Cases) EXPECT_EQ(AbCpuHas(C.Feature), C.Compiler) << C.Name;
}
#endif

// ---- Progress --------------------------------------------------------------------------------

TEST(Percentage, Cases) {
    struct TCase {
        int64_t Done, Total;
        int Expected;
    };
    const TCase Cases[] = {
        {0, 0, 0},
        {1, 3, 33},
        {2, 3, 66},
        {10, 10, 100},
        {11, 10, 100},
        {0, 10, 0},
        {5, -5, 0},
        {8192000, 16384001, 50},   // scaled to units of 256 first
        {16383999, 16384000, 99},  // at the limit: not scaled, and 1.6e9 still fits
        {16384000, 16384000, 100},
        {0x3FFFFFFF, 0x7FFFFFFF, 50},  // the rounding add must not overflow
        {0x7FFFFFFF, 0x7FFFFFFF, 100},
        {1, INT32_MIN, 0},  // a negative total: 0
        {-5, 10, 0},        // a negative count: 0, never a byte of it
        // The byte counts of items of 2 GB to 4 GB - 1.
        {0x7FFFFF00, 0x80000000, 99},
        {0x80000000, 0xC0000000, 66},
        {0xBFFFF000, 0xC0000000, 99},
        {0xC0000000, 0xC0000000, 100},
        {0xFFFFFF00, 0xFFFFFFFF, 99},
        {0xFFFFFFFF, 0xFFFFFFFF, 100},
        {0x180000000, 0xC0000000, 100},  // past the total
    };
    for (const TCase& C : Cases) EXPECT_EQ(int(Percentage(C.Done, C.Total)), C.Expected) << C.Done << " of " << C.Total;
}

// ---- Masks -----------------------------------------------------------------------------------

TEST(MatchesMask, Cases) {
    struct TCase {
        const char* Name;
        const char* Mask;
        bool Match;
    };
    const TCase Cases[] = {
        // The two whole masks take every non-empty last component, dot or no dot...
        {"README", "*.*", true},
        {"A.TXT", "*.*", true},
        {"README", "*", true},
        {"SUB\\A.TXT", "*.*", true},
        // ...but never a folder entry, whose last component is empty.
        {"SUB\\", "*.*", false},
        {"SUB\\", "*", false},
        {"", "*.*", false},
        // Outside those two masks a dot is an ordinary character.
        {"README", "*.TXT", false},
        {"README", "?*.*", false},
        {"A.B.C", "*.C", true},
        // Folder parts.
        {"SUB\\A.TXT", "*.TXT", true},
        {"SUB\\DEEP\\A.TXT", "*.TXT", true},
        {"A.TXT", "SUB\\*.TXT", false},
        {"SUB\\A.TXT", "SUB\\*.TXT", true},
        {"OTHER\\A.TXT", "SUB\\*.TXT", false},
        {"SUB\\DEEP\\A.TXT", "SUB\\*\\A.TXT", true},
        {"SUB\\DEEP\\A.TXT", "*\\A.TXT", true},
        {"SUB\\A.TXT", "S?B\\A.TXT", true},
        {"C:A.TXT", "C:*.TXT", true},
        // Case: ASCII letters only.
        {"a.txt", "A.T?T", true},
        {"Sub\\Read.Me", "SUB\\READ.ME", true},
        {"\xE9.TXT", "\xC9.TXT", false},
        {"\xE9.TXT", "\xE9.txt", true},
        // '?' takes exactly one character.
        {"AB", "A?B", false},
        {"A", "A?", false},
        {"AXB", "A?B", true},
        {"AXXB", "A?B", false},
        // '*' takes any run, the empty one too.
        {"AB", "*A*B", true},
        {"XXB", "*B*B", false},
        {"XBXB", "*B*B", true},
        {"ABC", "A*", true},
        {"A", "A*", true},
        {"ABC", "*C", true},
        {"ABC", "*X", false},
        {"ABCABD", "*AB?", true},
        {"ABCABD", "A*C*D", true},
        {"ABCABD", "A*C*E", false},
        {"ABC", "ABC", true},
        {"ABC", "AB", false},
        {"AB", "ABC", false},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(MatchesMask(C.Name, C.Mask), C.Match) << "'" << C.Name << "' against '" << C.Mask << "'";
}

TEST(MatchWildcard, StartPositions) {
    EXPECT_TRUE(MatchWildcard("ABC", 2, "BC", 1));
    EXPECT_FALSE(MatchWildcard("ABC", 1, "BC", 1));
    EXPECT_TRUE(MatchWildcard("XABC", 2, "ZA*", 2));
    EXPECT_TRUE(MatchWildcard("ABC", 4, "", 1));  // an empty mask matches the end of the name
    EXPECT_FALSE(MatchWildcard("ABC", 3, "", 1));
    EXPECT_TRUE(MatchWildcard("", 1, "", 1));
    EXPECT_FALSE(MatchWildcard("", 1, "*", 1));
}

// ---- Path names ------------------------------------------------------------------------------

TEST(ParseFileName, Cases) {
    struct TCase {
        const char* FileName;
        const char* Drive;  // "<kept>" when the name has no drive
        const char* Path;
        const char* Name;
    };
    const TCase Cases[] = {
        {"C:\\DIR\\SUB\\FILE.TXT", "C:", "DIR\\SUB\\", "FILE.TXT"},
        {"C:\\FILE.TXT", "C:", "", "FILE.TXT"},
        {"C:FILE.TXT", "C:", "", "FILE.TXT"},
        {"C:\\DIR\\", "C:", "DIR\\", ""},
        {"C:/DIR/FILE.TXT", "C:", "DIR\\", "FILE.TXT"},
        {"\\\\SERVER\\SHARE\\DIR\\FILE.TXT", "\\\\SERVER\\SHARE", "DIR\\", "FILE.TXT"},
        {"\\\\SERVER\\SHARE\\FILE.TXT", "\\\\SERVER\\SHARE", "", "FILE.TXT"},
        {"//SERVER/SHARE/A/B/F", "\\\\SERVER\\SHARE", "A\\B\\", "F"},
        {"\\\\SERVER\\SHARE", "\\\\SERVER\\", "", "SHARE"},
        {"DIR\\SUB\\FILE.TXT", "<kept>", "DIR\\SUB\\", "FILE.TXT"},
        {"DIR/FILE.TXT", "<kept>", "DIR\\", "FILE.TXT"},
        {"FILE.TXT", "<kept>", "", "FILE.TXT"},
        {"\\ROOT\\FILE.TXT", "<kept>", "\\ROOT\\", "FILE.TXT"},
        {"", "<kept>", "", ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.FileName);
        std::string Drive = "<kept>", Path = "<old>", Name = "<old>";
        ParseFileName(C.FileName, Drive, Path, Name);
        EXPECT_EQ(Drive, C.Drive);
        EXPECT_EQ(Path, C.Path);
        EXPECT_EQ(Name, C.Name);
    }
}

TEST(PathHelpers, FixSlashesStripDriveStripDots) {
    std::string S = "a/b\\c/";
    FixSlashes(S);
    EXPECT_EQ(S, "a\\b\\c\\");

    const std::pair<const char*, const char*> Drives[] = {
        {"C:\\DIR\\F.TXT", "DIR\\F.TXT"},
        {"\\\\SRV\\SHARE\\DIR\\F.TXT", "DIR\\F.TXT"},
        {"DIR/F.TXT", "DIR\\F.TXT"},
        {"F.TXT", "F.TXT"},
    };
    for (const auto& [In, Out] : Drives) {
        std::string N = In;
        StripDrive(N);
        EXPECT_EQ(N, Out) << In;
    }

    const std::pair<const char*, const char*> Dots[] = {
        {"..\\..\\A\\B", "A\\B"}, {"..\\A\\..\\B", "A\\..\\B"}, {"...\\A", "...\\A"}, {"..", ".."}, {"A", "A"},
    };
    for (const auto& [In, Out] : Dots) {
        std::string N = In;
        StripDots(N);
        EXPECT_EQ(N, Out) << In;
    }
}

TEST(SpannedImageName, Cases) {
    struct TCase {
        const char* In;
        uint16_t Image;
        const char* Out;
    };
    const TCase Cases[] = {
        {"ARCHIVE.ZIP", 3, "ARCHIVE.Z03"},
        {"archive.zip", 100, "archive.z00"},
        {"archive.zip", 1, "archive.z01"},
        {"archive.zip", 99, "archive.z99"},
        {"archive.zip", 65535, "archive.z35"},
        {"ARCHIVE.Z03", 4, "ARCHIVE.Z04"},  // applied to its own result: ".Z" stays
        {"ARCHIVE", 7, "ARCHIVE.07"},       // no extension: a dot and two digits
        {"ARCHIVE.", 12, "ARCHIVE.12"},     // a lone dot is no letter to keep
        {"A.B", 5, "A.B05"},
        {"A.ZIPPED", 2, "A.Z02"},
        {"C:\\V1.2\\BACKUP", 1, "C:\\V1.2\\BACKUP.01"},  // a dot in a folder starts no extension
        {"C:\\V1.2\\BACKUP.ZIP", 2, "C:\\V1.2\\BACKUP.Z02"},
    };
    for (const TCase& C : Cases) {
        std::string N = C.In;
        SpannedImageName(N, C.Image);
        EXPECT_EQ(N, C.Out) << C.In << " image " << C.Image;
    }
}

// ---- The file system -------------------------------------------------------------------------

// The engine names paths with backslashes; the platform layer turns them into native ones.
std::string EnginePath(const fs::path& P) {
    std::string S = P.string();
    FixSlashes(S);
    return S;
}

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
        Root =
            fs::temp_directory_path() / (std::string("abutils_") + Info->name() + "_" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(Root);
        Base = EnginePath(Root);
    }
    void TearDown() override {
        std::error_code Ignored;
        fs::remove_all(Root, Ignored);
    }
    void MakeFile(const fs::path& P) { abtest::WriteFile(P.string(), "x"); }

    fs::path Root;
    std::string Base;  // Root in the engine's form
};

TEST_F(FileSystemTest, IsExistingDirectory) {
    fs::create_directory(Root / "dir");
    MakeFile(Root / "file.txt");
    EXPECT_TRUE(IsExistingDirectory(Base));
    EXPECT_TRUE(IsExistingDirectory(Base + "\\dir"));
    EXPECT_FALSE(IsExistingDirectory(Base + "\\file.txt"));  // a file is no folder
    EXPECT_FALSE(IsExistingDirectory(Base + "\\missing"));
    EXPECT_FALSE(IsExistingDirectory(Base + "\\d?r"));
    EXPECT_FALSE(IsExistingDirectory(Base + "\\*"));
    EXPECT_FALSE(IsExistingDirectory(""));
#ifndef _WIN32
    // Here a folder may really be called "d?r"; a name with a wildcard is still no folder.
    fs::create_directory(Root / "d?r");
    EXPECT_FALSE(IsExistingDirectory(Base + "\\d?r"));
#endif
}

TEST_F(FileSystemTest, CreateDirectoryPathMakesEveryLevel) {
    const std::string Target = Base + "\\one\\two\\three";
    CreateDirectoryPath(Target);
    EXPECT_TRUE(fs::is_directory(Root / "one"));
    EXPECT_TRUE(fs::is_directory(Root / "one" / "two"));
    EXPECT_TRUE(fs::is_directory(Root / "one" / "two" / "three"));

    // Existing: nothing to do. A deeper level below it.
    MakeFile(Root / "one" / "two" / "three" / "keep.txt");
    CreateDirectoryPath(Target);
    EXPECT_TRUE(fs::exists(Root / "one" / "two" / "three" / "keep.txt"));
    CreateDirectoryPath(Target + "\\four");
    EXPECT_TRUE(fs::is_directory(Root / "one" / "two" / "three" / "four"));
}

TEST_F(FileSystemTest, CreateDirectoryPathFailsWithOsCode) {
    MakeFile(Root / "blocker");
    try {
        CreateDirectoryPath(Base + "\\blocker\\sub");
        FAIL() << "nothing raised";
    } catch (const EInOutError& E) {
        // The level "blocker" exists as a file, so creating it as a folder fails.
#ifdef _WIN32
        EXPECT_EQ(E.ErrorCode, 183);  // ERROR_ALREADY_EXISTS
#else
        EXPECT_EQ(E.ErrorCode, EEXIST);
#endif
        EXPECT_FALSE(E.Message().empty());
    }
    EXPECT_FALSE(fs::exists(Root / "blocker" / "sub"));
}

// A relative path's first folder is never created on its own.
// A relative path (a stored path extracted with no base folder) is made from its outermost
// level down, below the current folder, whether or not its first level exists.
TEST_F(FileSystemTest, CreateDirectoryPathMakesRelativeLevels) {
    const fs::path Saved = fs::current_path();
    fs::current_path(Root);
    std::string Raised;
    try {
        CreateDirectoryPath("rel1\\rel2");
        fs::create_directory(Root / "rel3");
        CreateDirectoryPath("rel3\\rel4\\rel5");
        CreateDirectoryPath("single");
    } catch (const Exception& E) {
        Raised = E.Message();
    }
    fs::current_path(Saved);
    EXPECT_EQ(Raised, "");
    EXPECT_TRUE(fs::is_directory(Root / "rel1" / "rel2"));
    EXPECT_TRUE(fs::is_directory(Root / "rel3" / "rel4" / "rel5"));
    EXPECT_TRUE(fs::is_directory(Root / "single"));
}

TEST_F(FileSystemTest, FixedDriveIsNotRemovable) {
    MakeFile(Root / "a.zip");
    EXPECT_FALSE(IsRemovableDrive(Base + "\\a.zip"));
    EXPECT_FALSE(IsRemovableDrive("relative.zip"));
}

// ---- The archive lock ------------------------------------------------------------------------

// The checks run in a child process of their own: the multi-thread flag, once set, stays set
// for the rest of a program, and other cases of this program must not see it set (nor may
// this one see it set by them). The child reports each failed check on standard error and
// ends with code 1; the parent expects code 0.
[[noreturn]] void PadLockChecks() {
    bool Ok = true;
    auto Check = [&Ok](bool Cond, const char* What) {
        if (!Cond) {
            std::fprintf(stderr, "pad lock check failed: %s\n", What);
            Ok = false;
        }
    };
    // Runs Action on another thread and says whether it finished within the time; a thread that
    // hangs on the lock is left behind, the child ends anyway.
    auto FinishesOnOtherThread = [](std::function<void()> Action) {
        auto Done = std::make_shared<std::promise<void>>();
        std::future<void> Finished = Done->get_future();
        std::thread([Action, Done] {
            Action();
            Done->set_value();
        }).detach();
        return Finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };

    TAbPadLock Lock;
    Check(!plat::IsMultiThread(), "the thread flag is clear at the start");

    // One thread: nothing is taken and nothing counted.
    Lock.SetLocked(true);
    Lock.SetLocked(true);
    Lock.SetLocked(false);
    Check(Lock.Count() == 0, "count stays 0 with one thread");

    plat::SetMultiThread();
    // Had the single-thread calls taken the lock, this thread would still hold it.
    Check(FinishesOnOtherThread([&Lock] {
              Lock.SetLocked(true);
              Lock.SetLocked(false);
          }),
          "the single-thread calls left the lock free");
    Check(Lock.Count() == 0, "count 0 after the other thread");

    // Now re-entrant and real: taken twice here, another thread waits for both give-backs.
    Lock.SetLocked(true);
    Lock.SetLocked(true);
    Check(Lock.Count() == 2, "count 2 after two takes");
    auto Entered = std::make_shared<std::atomic<bool>>(false);
    auto Trying = std::make_shared<std::promise<void>>();
    std::future<void> IsTrying = Trying->get_future();
    auto Done = std::make_shared<std::promise<void>>();
    std::future<void> Finished = Done->get_future();
    std::thread([&Lock, Entered, Trying, Done] {
        Trying->set_value();
        Lock.SetLocked(true);
        *Entered = true;
        Lock.SetLocked(false);
        Done->set_value();
    }).detach();
    // Once the other thread is about to take the lock: it must not get in within the time given
    // (the look fails as soon as it does). A fixed sleep from the thread's creation would say
    // nothing had the thread not yet started.
    auto StaysOut = [&Entered](std::chrono::milliseconds For) {
        const auto End = std::chrono::steady_clock::now() + For;
        while (std::chrono::steady_clock::now() < End) {
            if (Entered->load()) return false;
            std::this_thread::yield();
        }
        return !Entered->load();
    };
    Check(IsTrying.wait_for(std::chrono::seconds(10)) == std::future_status::ready, "the other thread started");
    Check(StaysOut(std::chrono::milliseconds(50)), "the other thread waits while the lock is held twice");
    Lock.SetLocked(false);
    Check(StaysOut(std::chrono::milliseconds(20)), "the other thread waits while the lock is held once");
    Lock.SetLocked(false);
    const bool GotIt = Finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    Check(GotIt, "the other thread got the lock after both give-backs");
    if (!GotIt) {
        std::fprintf(stderr, "pad lock checks failed\n");
        std::_Exit(1);  // the other thread still waits on Lock, which lives on this stack
    }
    Check(Lock.Count() == 0, "count 0 at the end");

    // Giving back more than was taken does nothing.
    Lock.SetLocked(false);
    Check(Lock.Count() == 0, "an extra give-back leaves count 0");

    std::fprintf(stderr, Ok ? "pad lock checks passed\n" : "pad lock checks failed\n");
    std::fflush(stderr);
    std::_Exit(Ok ? 0 : 1);
}

TEST(PadLock, LocksOnlyOnceASecondThreadRuns) {
    if (!abtest::ThreadsCanStart())
        GTEST_SKIP() << "no thread can be started here: a second thread's wait cannot be shown";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
    EXPECT_EXIT(PadLockChecks(), ::testing::ExitedWithCode(0), "pad lock checks passed");
}

}  // namespace
