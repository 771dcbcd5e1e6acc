// Extracting with items decoded ahead on other threads, or with files made ahead by writer
// threads, must be extracting: the same files, the same events in the same order, the same
// outcome as with the extraction's thread alone. Each
// case extracts one archive with no decoding thread and then with one, two and three (which
// take every item), and compares everything the application can see: the event log (item
// confirmations, overwrite questions, password questions, each item's progress, failures with
// their class and code, the archive's progress), the files left, and what the extraction
// raised. The cases cover every method and writer of the test archives, encrypted items with
// right, wrong and asked-for passwords, damaged items, aborts in the middle of an item,
// declined items and replaced trees. Run under ThreadSanitizer by the test command.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <csignal>
#endif

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "component/AbZipKit.h"
#include "platform/Platform.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"
#include "unzip/AbUnzipHooks.h"
#include "unzip/AbWriteAhead.h"
#include "zip/Abziptyp.h"

namespace {

// Whether this process can start a thread at all: the suite also runs these tests with thread
// creation failing, where the extraction must come out the same with no thread decoding.
bool ThreadsStart() {
    static const bool Can = [] {
        try {
            std::thread([] {}).join();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }();
    return Can;
}

using namespace abtest;

std::string Data(const std::string& Rel) { return TestDataDir() + "/extract/" + Rel; }

struct TRun {
    std::string Password;              // set on the archive before extracting
    std::vector<std::string> Answers;  // given, in turn, when a password is asked for
    int AbortAtProgress = -1;          // the item progress event (counted from 0) that aborts
    bool DeclineEveryThird = false;    // OnConfirmProcessItem says no to items 2, 5, 8, ...
    std::string DeclineBelow;          // and to every item whose name starts so
    bool Replace = false;              // the tree is extracted once before, some files changed
    int SwitchAt = -1;                 // the item whose confirmation sets the password to SwitchTo
    std::string SwitchTo;
    int32_t Writers = 0;         // the archive's WriteThreads
    std::string Plant;           // a folder made at this name below the target first
    int64_t FileSizeLimit = -1;  // the process's file size limit during the extraction
};

TRun With(const std::string& Password, std::vector<std::string> Answers = {}, int AbortAtProgress = -1,
          bool DeclineEveryThird = false, bool Replace = false, int SwitchAt = -1,
          const std::string& SwitchTo = std::string()) {
    TRun R;
    R.Password = Password;
    R.Answers = std::move(Answers);
    R.AbortAtProgress = AbortAtProgress;
    R.DeclineEveryThird = DeclineEveryThird;
    R.Replace = Replace;
    R.SwitchAt = SwitchAt;
    R.SwitchTo = SwitchTo;
    return R;
}

struct Result {
    std::vector<std::string> Events;
    std::map<std::string, Bytes> Files;
    std::map<std::string, std::string> Stamps;  // each file's modification time and permissions
    std::vector<std::string> Folders;           // every folder below the target, empty ones too
    std::string Raised;
    int32_t DecodedAhead = 0;
    int32_t ByExtraction = 0;  // of them, decoded by the extraction's thread before their turn
};

// The process may write files up to Bytes long while it stands (none: -1), as a full disk
// would refuse the bytes beyond; POSIX only.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(int64_t Bytes) : FSet(Bytes >= 0) {
#if !defined(_WIN32)
        if (!FSet) return;
        getrlimit(RLIMIT_FSIZE, &FSaved);
        struct rlimit Limit = FSaved;
        Limit.rlim_cur = rlim_t(Bytes);
        FHandler = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &Limit);
#endif
    }
    ~TFileSizeLimit() {
#if !defined(_WIN32)
        if (!FSet) return;
        setrlimit(RLIMIT_FSIZE, &FSaved);
        std::signal(SIGXFSZ, FHandler);
#endif
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    bool FSet;
#if !defined(_WIN32)
    struct rlimit FSaved {};
    void (*FHandler)(int) = nullptr;
#endif
};

Result Extract(const std::string& Archive, int32_t Threads, const TRun& S, const std::string& Label) {
    Result R;
    const std::string Base = ScratchDir("ahead-" + Label + "-" + std::to_string(Threads) +
                                        (S.Writers != 0 ? "-w" + std::to_string(S.Writers) : std::string()));
    if (S.Replace) {
        auto First = OpenZip(Archive);
        First->SetPassword(S.Password);
        First->SetBaseDirectory(Base);
        First->SetExtractOptions({eoCreateDirs, eoRestorePath});
        First->SetDecodeThreads(0);
        First->ExtractMatching("*.*");
        // Some files keep their size (written over in place), others do not (replaced).
        int N = 0;
        for (const std::string& F : FilesBelow(Base)) {
            const std::string Path = JoinPath(Base, F);
            Bytes B = ReadFileBytes(Path);
            if (N++ % 2 == 0 && !B.empty())
                B[0] ^= 0x55;
            else
                B.push_back('x');
            WriteFile(Path, B);
        }
    }
    if (!S.Plant.empty()) std::filesystem::create_directories(JoinPath(Base, S.Plant));
    auto A = OpenZip(Archive, TAbDecodeAheadUse::On);
    A->SetDecodeThreads(Threads);
    A->SetWriteThreads(S.Writers);
    if (S.Writers != 0) AbWireWriteAhead(*A);
    A->SetPassword(S.Password);
    A->SetBaseDirectory(Base);
    A->SetExtractOptions({eoCreateDirs, eoRestorePath});
    int Item = 0;
    int Confirmed = 0;
    int Progress = 0;
    size_t Answer = 0;
    A->OnConfirmProcessItem = [&](TAbArchive&, TAbArchiveItem& It, TAbProcessType, bool& Confirm) {
        Confirm = !(S.DeclineEveryThird && Item++ % 3 == 2);
        if (!S.DeclineBelow.empty() && It.GetFileName().rfind(S.DeclineBelow, 0) == 0) Confirm = false;
        // An application may change the password between items, after the threads went ahead.
        if (Confirmed++ == S.SwitchAt) A->SetPassword(S.SwitchTo);
        R.Events.push_back("confirm " + It.GetFileName() + (Confirm ? "" : " declined"));
    };
    A->OnConfirmOverwrite = [&](std::string& Name, bool& Confirm) {
        Confirm = true;
        R.Events.push_back("overwrite " + Name.substr(Base.size()));
    };
    A->OnNeedPassword = [&](TAbDecryptor&, std::string& NewPassword) {
        R.Events.push_back("password");
        NewPassword = Answer < S.Answers.size() ? S.Answers[Answer++] : std::string("no more");
    };
    A->OnArchiveItemProgress = [&](TAbArchive&, TAbArchiveItem& It, uint8_t Percent, bool& Abort) {
        R.Events.push_back("progress " + It.GetFileName() + " " + std::to_string(Percent));
        Abort = Progress++ == S.AbortAtProgress;
    };
    A->OnProcessItemFailure = [&](TAbArchive&, TAbArchiveItem& It, TAbProcessType, TAbErrorClass Class, int32_t Code) {
        R.Events.push_back("failed " + It.GetFileName() + " " + std::to_string(int(Class)) + " " +
                           std::to_string(Code));
    };
    A->OnArchiveProgress = [&](TAbArchive&, uint8_t Percent, bool&) {
        R.Events.push_back("archive " + std::to_string(Percent));
    };
    try {
        TFileSizeLimit Limit(S.FileSizeLimit);
        A->ExtractMatching("*.*");
    } catch (const Exception& E) {
        R.Raised = E.Message();
    }
    R.DecodedAhead = A->DecodedAhead();
    R.ByExtraction = A->DecodedAheadByExtraction();
    for (const std::string& F : FilesBelow(Base)) {
        const std::string Path = JoinPath(Base, F);
        R.Files[F] = ReadFileBytes(Path);
        std::error_code Ec;
        const auto Time = std::filesystem::last_write_time(Path, Ec).time_since_epoch().count();
        const auto Perms = std::filesystem::symlink_status(Path, Ec).permissions();
        R.Stamps[F] = std::to_string(Time) + " " + std::to_string(int(Perms));
        // Read-only files would stay behind the next emptying of the folder on Windows.
        std::filesystem::permissions(Path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, Ec);
    }
    std::error_code Ec;
    for (auto It = std::filesystem::recursive_directory_iterator(Base, Ec);
         !Ec && It != std::filesystem::recursive_directory_iterator(); It.increment(Ec))
        if (It->is_directory() && !It->is_symlink())
            R.Folders.push_back(std::filesystem::relative(It->path(), Base).generic_string());
    std::sort(R.Folders.begin(), R.Folders.end());
    return R;
}

// The archive with a few bits of some items' data flipped: each such item fails on its own.
std::string Damaged(const std::string& Where, const std::string& Archive, unsigned Seed) {
    Bytes Zip = ReadFileBytes(Archive);
    auto A = OpenZip(Archive);
    std::mt19937 Random(Seed);
    for (int32_t I = 0; I < A->Count(); ++I) {
        const TAbZipItem& It = *A->ItemAt(I);
        if (I % 2 == 0 || It.GetCompressedSize() < 16) continue;
        const size_t Local = It.RelativeOffset();
        const size_t Start =
            Local + 30 + (Zip[Local + 26] | (Zip[Local + 27] << 8)) + (Zip[Local + 28] | (Zip[Local + 29] << 8));
        for (int F = 0; F < 3; ++F) Zip[Start + Random() % It.GetCompressedSize()] ^= uint8_t(1u << (Random() % 8));
    }
    const std::string Name = JoinPath(ScratchDir(Where + "-damaged-" + std::to_string(Seed)), "bad.zip");
    WriteFile(Name, Zip);
    return Name;
}

// Many stored items of sizes around the bounds of what the threads may hold, so that they wait
// for room and for the extraction.
std::string ManyItems(const std::string& Where) {
    std::vector<ZipEntry> Entries;
    std::mt19937 Random(5);
    for (int I = 0; I < 40; ++I) {
        ZipEntry E;
        E.Name = "many/f" + std::to_string(I) + ".bin";
        const size_t Sizes[] = {0, 1, 4095, 32768, 32769, 200000, 700000};
        E.Data.resize(Sizes[size_t(I) % 7] + size_t(I));
        for (auto& B : E.Data) B = uint8_t(Random());
        if (I % 9 == 4) E.Crc = 12345;  // fails its check
        Entries.push_back(std::move(E));
    }
    const std::string Name = JoinPath(ScratchDir(Where + "-many"), "many.zip");
    WriteFile(Name, MakeZip(Entries));
    return Name;
}

// Many small items in nested folders, as a source tree is: dates and modes that differ item
// by item (Unix items with their modes, DOS items, some read-only), a link among them, a name
// that comes twice (the second replaces the first, and asks), an item that fails its check and
// sizes from empty to a few blocks. Folders first appear in the middle of the items, so that
// writers meet folders not made yet.
std::string NestedItems(const std::string& Where) {
    std::vector<ZipEntry> Entries;
    std::mt19937 Random(11);
    const uint32_t Modes[] = {0100644, 0100755, 0100600, 0100444};
    for (int I = 0; I < 240; ++I) {
        ZipEntry E;
        E.Name = "src/d" + std::to_string(I / 20) + (I % 3 == 0 ? "/sub" + std::to_string(I % 2) : std::string()) +
                 "/f" + std::to_string(I) + ".c";
        E.Data.resize(Random() % 9000);
        for (auto& B : E.Data) B = uint8_t('a' + Random() % 26);
        E.DosTime = uint16_t(((I % 24) << 11) | ((I % 60) << 5) | (I % 30));
        E.DosDate = uint16_t(((45 + I % 5) << 9) | ((1 + I % 12) << 5) | (1 + I % 28));
        if (I % 4 != 3) {
            E.VersionMadeBy = (3 << 8) | 20;
            E.ExternalAttributes = Modes[I % 4] << 16;
        } else {
            E.ExternalAttributes = I % 8 == 7 ? 0x21 : 0x20;  // read-only, or the archive bit
        }
        if (I == 150) E.Crc = 12345;
        Entries.push_back(std::move(E));
        if (I == 100) Entries.push_back(ZipLink("src/d5/link", "f100.c"));
        // A file inside one that came before it (a folder one thread cannot make), and a file at
        // the name of a folder made before it.
        if (I == 61) Entries.push_back({"src/d3/f61.c/inner.c", ZipText("inner")});
        if (I == 85) Entries.push_back({"src/d4/sub1", ZipText("where a folder stands")});
        if (I == 200) {
            ZipEntry Again = Entries[size_t(190)];
            Again.Data = ZipText("the second one");
            Entries.push_back(std::move(Again));
        }
    }
    const std::string Name = JoinPath(ScratchDir(Where + "-nested"), "nested.zip");
    WriteFile(Name, MakeZip(Entries));
    return Name;
}

// The extractions compared, each with what the application does during it.
struct TCase {
    std::string Label;
    std::string Archive;
    TRun S;
};

std::vector<TCase> Cases(const std::string& Where) {
    const std::string Pkzip = FixturesDir() + "/pkzip/";
    const std::string Many = ManyItems(Where);
    const std::vector<TCase> Cases = {
        {"izip-0", Data("izip-0.zip"), With("")},
        {"izip-9", Data("izip-9.zip"), With("")},
        {"7z-mx9", Data("7z-mx9.zip"), With("")},
        {"bsdtar", Data("bsdtar.zip"), With("")},
        {"python", Data("py-deflated.zip"), With("")},
        {"lzma", Data("7z-lzma.zip"), With("")},
        {"lzma-noeos", Data("7z-lzma-noeos.zip"), With("")},
        {"deflate64", Data("7z-deflate64.zip"), With("")},
        {"bzip2", Data("7z-bzip2.zip"), With("")},
        {"izip-bzip2", Data("izip-bzip2.zip"), With("")},
        {"xz", Data("7z-xz.zip"), With("")},
        {"ppmd", Data("7z-ppmd.zip"), With("")},
        {"zstd", Data("zstd.zip"), With("")},
        {"shrink-reduce", Pkzip + "PKZ80B4.ZIP", With("")},
        {"implode", Pkzip + "PKZ110EI.ZIP", With("")},
        {"duplicate names", Data("dups.zip"), With("")},
        {"many", Many, With("")},
        {"aes256", Data("aes256-deflated.zip"), With("secret")},
        {"aes128 stored", Data("aes128-stored.zip"), With("secret")},
        {"aes damaged code", Data("aes-code-deflated.zip"), With("secret")},
        {"aes ae1 bad crc", Data("aes-ae1-badcrc-deflated.zip"), With("secret")},
        {"traditional", Data("pw-izip-deflated.zip"), With("secret")},
        {"traditional lzma", Data("pw-7z-lzma.zip"), With("secret")},
        // The password set does not fit: the first item asks, and the answer serves the rest.
        {"aes asked", Data("aes256-deflated.zip"), With("wrong", {"secret"})},
        {"traditional asked", Data("pw-7z-deflated.zip"), With("wrong", {"also wrong", "secret"})},
        {"aes never right", Data("aes256-stored.zip"), With("wrong", {})},
        {"aes changed to wrong", Data("aes256-deflated.zip"), With("secret", {"secret"}, -1, false, false, 4, "wrong")},
        {"aes changed to right", Data("aes256-stored.zip"), With("wrong", {}, -1, false, false, 3, "secret")},
        {"traditional changed", Data("pw-7z-lzma.zip"), With("secret", {}, -1, false, false, 2, "wrong")},
        {"damaged deflate", Damaged(Where, Data("izip-6.zip"), 1), With("")},
        {"damaged bzip2", Damaged(Where, Data("7z-bzip2.zip"), 2), With("")},
        {"damaged lzma", Damaged(Where, Data("7z-lzma.zip"), 3), With("")},
        {"damaged xz", Damaged(Where, Data("7z-xz.zip"), 7), With("")},
        {"damaged ppmd", Damaged(Where, Data("7z-ppmd.zip"), 8), With("")},
        {"damaged zstd", Damaged(Where, Data("zstd.zip"), 9), With("")},
        {"damaged aes", Damaged(Where, Data("aes256-deflated.zip"), 4), With("secret")},
        {"damaged many", Damaged(Where, Many, 5), With("")},
        {"abort early", Data("7z-bzip2.zip"), With("", {}, 3)},
        {"abort late", Many, With("", {}, 40)},
        {"abort aes", Data("aes256-deflated.zip"), With("secret", {}, 5)},
        {"declined", Many, With("", {}, -1, true)},
        {"declined lzma", Data("7z-lzma.zip"), With("", {}, -1, true)},
        {"replace", Data("izip-6.zip"), With("", {}, -1, false, true)},
        {"replace many", Many, With("", {}, -1, false, true)},
        {"replace aes", Data("aes256-deflated.zip"), With("secret", {}, -1, false, true)},
        {"replace declined", Data("7z-bzip2.zip"), With("", {}, -1, true, true)},
        // The extraction's thread decodes later items while it waits for the first.
        {"large first", Data("large-first.zip"), With("")},
        {"large first damaged", Damaged(Where, Data("large-first.zip"), 6), With("")},
        {"large first abort", Data("large-first.zip"), With("", {}, 120)},
        {"large first declined", Data("large-first.zip"), With("", {}, -1, true)},
    };
    return Cases;
}

// The cases where no item comes whole from the threads: the password set never fits (the
// extraction's thread asks for them all) or fits only once the threads took every item, or the
// abort comes within the first item.
const std::set<std::string>& MainOnly() {
    static const std::set<std::string> Labels = {
        "aes asked", "traditional asked", "aes never right", "aes changed to right", "abort early", "abort aes"};
    return Labels;
}

// The same application testing every item of the archive through the component, as qunzip t
// does: the events of the test, the outcome, and what was decoded ahead.
Result TestAll(const std::string& Archive, int32_t Threads, const TRun& S, const std::string& Label) {
    Result R;
    // A copy: the component opens its archive for writing too.
    const std::string Name = JoinPath(ScratchDir("ahead-test-" + Label + "-" + std::to_string(Threads)), "t.zip");
    WriteFile(Name, ReadFileBytes(Archive));
    TAbZipKit Kit;
    Kit.SetFileName(Name);
    TAbZipArchive& A = *Kit.ZipArchive();
    A.SetDecodeThreads(Threads);
    Kit.SetPassword(S.Password);
    int Item = 0;
    int Confirmed = 0;
    int Progress = 0;
    size_t Answer = 0;
    Kit.OnConfirmProcessItem = [&](TComponent&, TAbArchiveItem& It, TAbProcessType, bool& Confirm) {
        Confirm = !(S.DeclineEveryThird && Item++ % 3 == 2);
        if (Confirmed++ == S.SwitchAt) Kit.SetPassword(S.SwitchTo);
        R.Events.push_back("confirm " + It.GetFileName() + (Confirm ? "" : " declined"));
    };
    Kit.OnNeedPassword = [&](TComponent&, std::string& NewPassword) {
        R.Events.push_back("password");
        NewPassword = Answer < S.Answers.size() ? S.Answers[Answer++] : std::string("no more");
    };
    Kit.OnArchiveItemProgress = [&](TComponent&, TAbArchiveItem& It, uint8_t Percent, bool& Abort) {
        R.Events.push_back("progress " + It.GetFileName() + " " + std::to_string(Percent));
        Abort = Progress++ == S.AbortAtProgress;
    };
    Kit.OnProcessItemFailure = [&](TComponent&, TAbArchiveItem& It, TAbProcessType, TAbErrorClass Class, int32_t Code) {
        R.Events.push_back("failed " + It.GetFileName() + " " + std::to_string(int(Class)) + " " +
                           std::to_string(Code));
    };
    std::vector<int32_t> Indices(size_t(A.Count()));
    for (int32_t I = 0; I < A.Count(); ++I) Indices[size_t(I)] = I;
    try {
        Kit.TestItems(Indices, [&](int32_t Index) { R.Events.push_back("after " + std::to_string(Index)); });
    } catch (const Exception& E) {
        R.Raised = E.Message();
    }
    R.DecodedAhead = A.DecodedAhead();
    return R;
}

}  // namespace

TEST(DecodeAhead, SameFilesEventsAndOutcomeAsOneThread) {
    // Its own copies of the made archives: the tests may run at the same time.
    const std::vector<TCase> Cases = ::Cases("ahead-x");
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        const Result One = Extract(C.Archive, 0, C.S, C.Label);
        EXPECT_EQ(One.DecodedAhead, 0);
        ASSERT_FALSE(One.Events.empty());
        // -1 is the default: the threads take the items from deflate on, and the extraction's
        // thread decodes costly ones beside them.
        for (const int32_t Threads : {-1, 1, 2, 3}) {
            SCOPED_TRACE(Threads);
            const Result Many = Extract(C.Archive, Threads, C.S, C.Label);
            EXPECT_EQ(Many.Events, One.Events);
            EXPECT_EQ(Many.Raised, One.Raised);
            EXPECT_EQ(Many.Files.size(), One.Files.size());
            EXPECT_TRUE(Many.Files == One.Files);
            // Given a count, the threads take every item whose password fits.
            if (Threads > 0 && MainOnly().count(C.Label) == 0 && ThreadsStart()) {
                EXPECT_GT(Many.DecodedAhead, 0);
            }
        }
    }
}

// Testing many items through the component, with threads decoding ahead, tells what testing
// them one by one tells: the same events in the same order and the same outcome.
TEST(DecodeAhead, TestingManyItemsAsOneThreadDoes) {
    for (const TCase& C : Cases("ahead-t")) {
        if (C.S.Replace) continue;  // nothing is written
        SCOPED_TRACE(C.Label);
        const Result One = TestAll(C.Archive, 0, C.S, C.Label);
        EXPECT_EQ(One.DecodedAhead, 0);
        ASSERT_FALSE(One.Events.empty());
        for (const int32_t Threads : {-1, 1, 2}) {
            SCOPED_TRACE(Threads);
            const Result Many = TestAll(C.Archive, Threads, C.S, C.Label);
            EXPECT_EQ(Many.Events, One.Events);
            EXPECT_EQ(Many.Raised, One.Raised);
            if (Threads > 0 && MainOnly().count(C.Label) == 0 && ThreadsStart()) {
                EXPECT_GT(Many.DecodedAhead, 0);
            }
        }
    }
}

// While the extraction waits for a large item a thread decodes, it decodes later small items
// itself, and they come out as they would have.
TEST(DecodeAhead, TheExtractionDecodesLaterItemsWhileItWaits) {
    if (!ThreadsStart()) GTEST_SKIP() << "no thread can be started here: nothing decodes ahead";
    const Result One = Extract(Data("large-first.zip"), 0, With(""), "helps");
    // On a loaded machine the thread may be done with the large item before the extraction
    // reaches it, and then nothing waits: a few tries, each of which must come out right, and
    // one of which must show the help.
    int32_t Helped = 0;
    for (int Try = 0; Try < 5 && Helped == 0; ++Try) {
        const Result Ahead = Extract(Data("large-first.zip"), 1, With(""), "helps");
        EXPECT_EQ(Ahead.Events, One.Events);
        EXPECT_TRUE(Ahead.Files == One.Files);
        EXPECT_EQ(Ahead.DecodedAhead, 31);
        EXPECT_LT(Ahead.ByExtraction, 31);  // never the large one
        Helped = Ahead.ByExtraction;
    }
    EXPECT_GT(Helped, 0);
}

// The threads really decode: given a count they take every item, waiting being the only
// thing they do not decide; by default (as many as there are processors) they leave deflated
// items to the extraction's thread, where handing them over would cost more than it saves.
TEST(DecodeAhead, WhichItemsTheThreadsTake) {
    if (!ThreadsStart()) GTEST_SKIP() << "no thread can be started here: nothing decodes ahead";
    struct Case {
        std::string Archive;
        int32_t Threads;
        int32_t Expected;  // items delivered by the threads
    };
    // By default the threads take the six deflated items, not the two stored ones, where the
    // process has a processor to spare.
    const int32_t Default = plat::ProcessorCount() > 1 ? 6 : 0;
    const std::string Many = ManyItems("ahead-which");
    const Case Cases[] = {
        {Many, 2, 40},
        {Many, 1, 40},
        {Data("izip-6.zip"), 3, 8},
        {Data("izip-6.zip"), -1, Default},
        {Data("izip-6.zip"), 0, 0},
        // The old methods (here reduce) stay on the extraction's thread unless a count is given.
        {FixturesDir() + "/pkzip/PKZ80B4.ZIP", -1, 0},
        {FixturesDir() + "/pkzip/PKZ80B4.ZIP", 2, 15},
    };
    int N = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Archive + " " + std::to_string(C.Threads));
        auto A = OpenZip(C.Archive, TAbDecodeAheadUse::On);
        A->SetDecodeThreads(C.Threads);
        A->SetBaseDirectory(ScratchDir("ahead-which-" + std::to_string(N++)));
        A->SetExtractOptions({eoCreateDirs, eoRestorePath});
        A->ExtractMatching("*.*");
        EXPECT_EQ(A->DecodedAhead(), C.Expected);
    }
}

// Files made by writer threads ahead of their turn come out as the extraction's thread alone
// makes them: the same files with the same dates and permissions, the same events in the same
// order (a failure reported for its item, where one thread reports it), the same outcome; an
// abort, a declined item and a failure leave no file one thread would not have left. Every case
// of the decoding threads, and the nested tree with what can go wrong while writing: a folder
// standing at an item's name (its file cannot be made), and natively a file size limit that
// refuses the larger items' bytes as a full disk would.
TEST(WriteAhead, SameTreeEventsAndOutcomeAsOneThread) {
    std::vector<TCase> Cases = ::Cases("write-x");
    const std::string Nested = NestedItems("write-x");
    auto Run = [](int32_t Writers) {
        TRun R;
        R.Writers = Writers;
        return R;
    };
    TRun Planted = Run(0);
    Planted.Plant = "src/d3/f70.c";
    TRun Declined = With("", {}, -1, true);
    TRun FolderDeclined = Run(0);
    FolderDeclined.DeclineBelow = "src/d7/";
    Cases.push_back({"nested", Nested, Run(0)});
    Cases.push_back({"nested declined", Nested, Declined});
    Cases.push_back({"nested folder declined", Nested, FolderDeclined});
    Cases.push_back({"nested abort", Nested, With("", {}, 90)});
    Cases.push_back({"nested planted folder", Nested, Planted});
#if !defined(_WIN32)
    TRun Full = Run(0);
    Full.FileSizeLimit = 6000;
    Cases.push_back({"nested full disk", Nested, Full});
#endif
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        // Folders of their own: the decoding threads' test may run at the same time.
        const std::string Label = "write " + C.Label;
        const Result One = Extract(C.Archive, 0, C.S, Label);
        ASSERT_FALSE(One.Events.empty());
        for (const int32_t Writers : {1, 2, 3}) {
            SCOPED_TRACE(Writers);
            TRun S = C.S;
            S.Writers = Writers;
            const Result Many = Extract(C.Archive, -1, S, Label);
            EXPECT_EQ(Many.Events, One.Events);
            EXPECT_EQ(Many.Raised, One.Raised);
            EXPECT_EQ(Many.Files.size(), One.Files.size());
            EXPECT_TRUE(Many.Files == One.Files);
            // A replaced tree keeps the dates of the files the case changed before it ran.
            if (!S.Replace) {
                EXPECT_EQ(Many.Stamps, One.Stamps);
            }
            EXPECT_EQ(Many.Folders, One.Folders);
        }
    }
}

// The writers really make files, and only where they may: an extraction into an empty folder
// has them make most of its files; one of encrypted items, one whose first files exist already
// (a tree extracted again), one with a count of decoding threads and one without writers asked
// for have none, and decode ahead as before.
TEST(WriteAhead, WhereTheWritersMakeFiles) {
    if (!ThreadsStart()) GTEST_SKIP() << "no thread can be started here: nothing is made ahead";
    const std::string Nested = NestedItems("write-where");
    struct Case {
        std::string Label;
        std::string Archive;
        int32_t Writers;
        int32_t DecodeThreads;
        bool Again;  // extracted into the folder a second time
        bool Made;   // whether the writers made any file
        bool Ahead;  // whether any item came from a decoding thread
    };
    const Case Cases[] = {
        {"empty folder", Nested, 2, -1, false, true, false},
        {"empty folder, writers by processors", Nested, -1, -1, false, plat::ProcessorCount() > 1, false},
        {"again", Nested, 2, -1, true, false, false},
        {"encrypted", Data("aes256-deflated.zip"), 2, -1, false, false, true},
        {"a count of decoding threads", Data("izip-6.zip"), 2, 2, false, false, true},
        {"no writers", Data("izip-6.zip"), 0, 2, false, false, true},
    };
    int N = 0;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Label);
        const std::string Base = ScratchDir("write-where-" + std::to_string(N++));
        auto Once = [&] {
            auto A = OpenZip(C.Archive, TAbDecodeAheadUse::On);
            A->SetDecodeThreads(C.DecodeThreads);
            A->SetWriteThreads(C.Writers);
            AbWireWriteAhead(*A);
            A->SetPassword("secret");
            A->SetBaseDirectory(Base);
            A->SetExtractOptions({eoCreateDirs, eoRestorePath});
            A->OnConfirmOverwrite = [](std::string&, bool& Confirm) { Confirm = true; };
            A->ExtractMatching("*.*");
            return A->DecodedAhead();
        };
        if (C.Again) Once();
        const int32_t Delivered = Once();
        // Read-only files would stay behind the next emptying of the folder on Windows.
        for (const std::string& F : FilesBelow(Base)) {
            std::error_code Ec;
            std::filesystem::permissions(JoinPath(Base, F), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, Ec);
        }
        // The nested tree's writers make all but a few files (the first of each folder, the
        // link, the second of the name that comes twice, the damaged one); items decoded ahead
        // count alike, so only one of the two can be told from the count.
        if (C.Made) {
            EXPECT_GT(Delivered, 100);
        } else if (!C.Ahead) {
            EXPECT_EQ(Delivered, 0);
        } else {
            EXPECT_GT(Delivered, 0);
        }
    }
}
