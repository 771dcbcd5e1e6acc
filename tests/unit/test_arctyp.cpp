// The archive model on a small stand-in format: the name index, the base folder and the log,
// the extraction loop (masks, progress, abort, one item's failure), the lock and status, loading
// and the rule for writing an archive back.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/AbArcTyp.h"
#include "common/AbExcept.h"
#include "platform/Platform.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

using abtest::ReadFileText;

// Named at construction, so a test can build an item without the fields a real format would have
// to fill in.
class TTestItem : public TAbArchiveItem {
public:
    explicit TTestItem(const std::string& Name) { SetFileName(Name); }
};

// A format that keeps its "directory" in a list of names and records what the model asks of it.
class TTestArchive : public TAbArchive {
public:
    // The initialiser's inner Names is the parameter, which hides the member of the same name. The
    // base part is built first, on an empty memory stream, so no file is touched and "test.arc" is
    // only a label.
    explicit TTestArchive(std::vector<std::string> Names = {})
        : TAbArchive(new TMemoryStream, true, "test.arc"), Names(std::move(Names)) {}

    TAbArchiveItem* NewItem(const std::string& FileName) override { return new TTestItem(FileName); }
    // Records the call instead of writing a file. The order matters: the status is noted on entry,
    // then the planted failure runs, and if it throws, Index and UseName are not recorded.
    // Extracted therefore lists completed items only, while StatusDuringExtract also counts failed
    // attempts.
    void ExtractItemToFile(int32_t Index, const std::string& UseName) override {
        StatusDuringExtract.push_back(Status());
        auto Fail = Failures.find(Index);
        // A planted function may also return normally. The item then counts as extracted, which
        // lets a test run code in the middle of an extraction.
        if (Fail != Failures.end()) Fail->second(*this);
        Extracted.push_back(Index);
        UseNames.push_back(UseName);
    }
    void ExtractItemToStream(int32_t, TStream*) override {}
    // Plays the part of a format's parser. A planted failure marks the archive invalid and throws
    // before anything is appended, so a failed load leaves the list as it was.
    void ReadDirectory() override {
        ++Reads;
        if (ReadFailure) {
            SetStatus(stInvalid);
            throw EAbZipInvalid();
        }
        for (const auto& N : Names) ItemList().Append(new TTestItem(N));
        // A freshly read directory counts as unchanged. If the dirty flag stayed set, a later
        // Commit would write an archive that had only been extracted from.
        SetIsDirty(false);
    }
    // Counts the call and leaves the dirty flag alone, so a test that finds the flag cleared after
    // a write has seen the model clear it, not this class.
    void WriteArchive() override { ++Writes; }
    void VerifyItem(int32_t Index) override { Verified.push_back(Index); }

    std::vector<std::string> Names;
    bool ReadFailure = false;
    int Reads = 0;
    int Writes = 0;
    // Keyed by item index. The function receives the archive itself, so it can change the status
    // or report progress before it throws or returns.
    std::map<int32_t, std::function<void(TTestArchive&)>> Failures;
    std::vector<int32_t> Extracted;
    std::vector<std::string> UseNames;
    std::vector<TAbArchiveState> StatusDuringExtract;
    std::vector<int32_t> Verified;
};

// Returns an archive whose directory has been read once, which leaves it idle, clean and holding
// one item per name.
std::unique_ptr<TTestArchive> Opened(std::vector<std::string> Names) {
    auto A = std::make_unique<TTestArchive>(std::move(Names));
    A->OpenDirectory();
    return A;
}

// Splits at CR LF. The terminator of the last line yields no empty entry, and an unterminated tail
// is kept: "a\r\nb" gives "a" and "b", and "a\r\n" gives just "a".
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> Out;
    size_t P = 0;
    while (P < Text.size()) {
        const size_t E = Text.find("\r\n", P);
        if (E == std::string::npos) {
            Out.push_back(Text.substr(P));
            break;
        }
        Out.push_back(Text.substr(P, E - P));
        P = E + 2;
    }
    return Out;
}

// ---- The name index --------------------------------------------------------------------------

TEST(ArchiveList, BucketsOfKnownNames) {
    // Worked by hand: "AB" = (65 << 4) + 66 = 1106, 1106 mod 1021 = 85. The longer names reach
    // the fold of the top nibble.
    EXPECT_EQ(TAbArchiveList::BucketOf("A"), 65u);
    EXPECT_EQ(TAbArchiveList::BucketOf("AB"), 85u);
    // Letters are folded to upper case before hashing. Unfolded, "ab" would be (97 << 4) + 98 =
    // 1650, which is 629 modulo 1021, and a lookup in the other case would search the wrong chain.
    EXPECT_EQ(TAbArchiveList::BucketOf("ab"), 85u);
    EXPECT_EQ(TAbArchiveList::BucketOf("SETUP.EXE"), 370u);
    EXPECT_EQ(TAbArchiveList::BucketOf("dir/sub/readme.txt"), 604u);
    EXPECT_EQ(TAbArchiveList::BucketOf(""), 0u);
    // Long names push the running value through the fold many times, and bytes of 0xFF would turn
    // negative if taken as signed char. Either way the result must stay a valid index into the
    // 1021 buckets.
    for (const std::string& N : {std::string(1000, 'x'), std::string(77, '\xFF')})
        EXPECT_LT(TAbArchiveList::BucketOf(N), 1021u);
}

// Indices follow the order of appending: 0 and 2 differ only in case, 1 has a folder part, and 3
// starts with a two-byte UTF-8 letter.
TEST(ArchiveList, LookupByNameFoldsAsciiOnlyAndTheNewestWins) {
    TAbArchiveList L;
    std::vector<std::unique_ptr<TTestItem>> Items;
    for (const char* N : {"Readme.TXT", "dir/a.txt", "readme.txt", "\xC3\xA4.txt"}) {
        Items.push_back(std::make_unique<TTestItem>(N));
        L.Append(Items.back().get());
    }
    EXPECT_EQ(L.Count(), 4);
    EXPECT_EQ(L.IndexOfName("README.TXT"), 2);  // appended later
    EXPECT_EQ(L.IndexOfName("DIR/A.TXT"), 1);
    EXPECT_EQ(L.IndexOfName("dir\\a.txt"), -1);  // separators are bytes like any other
    EXPECT_EQ(L.IndexOfName("\xC3\xA4.TXT"), 3);
    EXPECT_EQ(L.IndexOfName("\xC3\x84.txt"), -1);  // letters outside ASCII keep their case
    EXPECT_EQ(L.IndexOfName("missing"), -1);
    EXPECT_EQ(L.ItemAt(3), Items[3].get());
    // The unique_ptrs own the items and, being declared after the list, are destroyed before it.
    // Emptying the list here keeps it from holding pointers to freed items.
    L.Reset();
}

// Both spellings fold to one chain, with the later one at its head. Removing index 0 unlinks from
// deeper in the chain and removing index 2 unlinks the head, so the two rounds cover both cases.
TEST(ArchiveList, RemoveOfEitherTwinLeavesTheOtherFindable) {
    for (int Which : {0, 1}) {
        TAbArchiveList L;
        L.Append(new TTestItem("x.txt"));
        L.Append(new TTestItem("other"));
        L.Append(new TTestItem("X.TXT"));
        // Fetched before the removal, because indices shift afterwards: when item 0 goes, the twin
        // at 2 moves to 1. Comparing pointers avoids depending on the new index.
        TAbArchiveItem* Kept = L.ItemAt(Which == 0 ? 2 : 0);
        L.Remove(Which == 0 ? 0 : 2);  // frees the item
        EXPECT_EQ(L.Count(), 2);
        EXPECT_EQ(L.ItemAt(L.IndexOfName("x.txt")), Kept) << Which;
        EXPECT_EQ(L.IndexOfName("other"), Which == 0 ? 0 : 1);  // later items move down
        // Remove freed one item. The other two still belong to the test, since Reset empties the
        // list without freeing.
        delete L.ItemAt(1);
        delete L.ItemAt(0);
        L.Reset();
    }
}

// An item renamed after it was appended still sits in its old chain; removing it must unlink it
// there, or the chain would lead to freed memory.
TEST(ArchiveList, RemoveOfARenamedItem) {
    TAbArchiveList L;
    L.Append(new TTestItem("old.txt"));
    L.Append(new TTestItem("old.txt"));
    // The rename goes through the item alone, so the list is not told and its index still files
    // the item under the old name.
    L.ItemAt(1)->SetFileName("new.txt");  // heads the chain of "old.txt"
    L.Remove(1);
    EXPECT_EQ(L.IndexOfName("old.txt"), 0);
    EXPECT_EQ(L.IndexOfName("new.txt"), -1);
    delete L.ItemAt(0);
    L.Reset();
}

// Two different questions are asked here: IndexOfName reports whether an entry is in the list,
// HasLiveName whether one exists that is not marked for deletion.
TEST(ArchiveList, HasLiveNameSkipsDeletedItems) {
    TAbArchiveList L;
    // These live on the stack, so the list must never free them. That is why the test ends with
    // Reset and does not use Remove.
    TTestItem A("a"), B("A");
    L.Append(&A);
    EXPECT_TRUE(L.HasLiveName("A"));
    A.SetAction(iaDelete);
    EXPECT_FALSE(L.HasLiveName("a"));
    EXPECT_EQ(L.IndexOfName("a"), 0);  // the index still finds it
    // The deleted "a" and the live "A" now share a name. One live holder is enough for the name to
    // count as taken.
    L.Append(&B);
    EXPECT_TRUE(L.HasLiveName("a"));
    L.Reset();
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(L.IndexOfName("a"), -1);
    EXPECT_EQ(A.GetFileName(), "a");  // Reset did not free
}

TEST(ArchiveList, IndexOutsideTheListIsAListError) {
    TAbArchiveList L;
    TTestItem A("a");
    L.Append(&A);
    // With one item the only valid index is 0. The value 1 is the first one past the end, and -1
    // is what IndexOfName returns for a missing name, so passing that result on unchecked ends in
    // this error.
    for (int32_t Bad : {1, 5, -1}) {
        try {
            L.ItemAt(Bad);
            ADD_FAILURE() << Bad;
        } catch (const EListError& E) {
            EXPECT_EQ(std::string(E.what()), "List index out of bounds (" + std::to_string(Bad) + ")");
        }
    }
    L.Reset();
}

// 5000 items over 1021 buckets put at least five into some chain, so lookups have to walk past
// entries with other names.
TEST(ArchiveList, ManyItems) {
    TAbArchiveList L;
    std::vector<std::unique_ptr<TTestItem>> Items;
    for (int I = 0; I < 5000; ++I) {
        Items.push_back(std::make_unique<TTestItem>("dir" + std::to_string(I % 7) + "/f" + std::to_string(I)));
        ASSERT_EQ(L.Append(Items.back().get()), I);
    }
    // Samples every 37th item, 136 lookups from 0 to 4995, each in the opposite letter case.
    for (int I = 0; I < 5000; I += 37)
        EXPECT_EQ(L.IndexOfName("DIR" + std::to_string(I % 7) + "/F" + std::to_string(I)), I);
    L.Reset();
}

// ---- Construction and settings -------------------------------------------------------------------

TEST(Archive, ConstructionDefaults) {
    TTestArchive A;
    EXPECT_EQ(A.Status(), stIdle);
    EXPECT_EQ(A.Count(), 0);
    EXPECT_FALSE(A.IsDirty());
    EXPECT_FALSE(A.AutoSave());
    EXPECT_FALSE(A.Spanned());
    EXPECT_TRUE(A.StoreOptions().Empty());
    EXPECT_TRUE(A.ExtractOptions().Empty());
    EXPECT_EQ(A.ArchiveName(), "test.arc");
    // The program's own folder, without its trailing backslash.
    std::string Module = plat::ModuleFileName();
    EXPECT_EQ(A.BaseDirectory(), Module.substr(0, Module.find_last_of('\\')));
    // The constructor wires this callback itself. It is the route by which a format's progress
    // reports reach the archive's item progress hook.
    EXPECT_TRUE(static_cast<bool>(A.OnProgress));
}

TEST(Archive, FileThatCannotBeOpenedMeansNoArchive) {
    class TFileArchive : public TTestArchive {};
    // Inherits the base constructors to reach the one that opens a file by name, which
    // TTestArchive bypasses with its memory stream. The overrides can be empty because the test
    // neither loads nor extracts.
    struct TOnFile : public TAbArchive {
        using TAbArchive::TAbArchive;
        TAbArchiveItem* NewItem(const std::string&) override { return nullptr; }
        void ExtractItemToFile(int32_t, const std::string&) override {}
        void ExtractItemToStream(int32_t, TStream*) override {}
        void ReadDirectory() override {}
        void WriteArchive() override {}
        void VerifyItem(int32_t) override {}
    };
    const std::string Dir = ScratchDir("arctyp_open");
    // The exception leaves the constructor, so no half-built archive remains to be used or
    // destroyed.
    EXPECT_THROW(TOnFile(Dir + "/missing.zip", fmOpenRead), EFOpenError);
    TOnFile Created(Dir + "/new.zip", fmCreate);
    EXPECT_EQ(Created.Mode(), fmCreate);
    EXPECT_TRUE(Created.OwnsStream());
    EXPECT_NE(dynamic_cast<TFileStream*>(Created.Stream()), nullptr);
}

TEST(Archive, BaseDirectorySetter) {
    const std::string Dir = ScratchDir("arctyp_base");
    TTestArchive A;
    A.SetBaseDirectory(Dir + "\\");
    EXPECT_EQ(A.BaseDirectory(), Dir);
    // A lone backslash is the root and is kept. Stripping it as a trailing separator would leave
    // the empty string, which is accepted as a setting of its own.
    A.SetBaseDirectory("\\");
    EXPECT_EQ(A.BaseDirectory(), "\\");
    A.SetBaseDirectory(Dir);
    // The wildcard forms must be refused even though a pattern search would find a match for them.
    // Each refusal leaves the earlier folder in force, which the second check confirms.
    for (const std::string& Bad : {Dir + "\\missing", Dir + "\\*", Dir + "?"}) {
        EXPECT_THROW(A.SetBaseDirectory(Bad), EAbNoSuchDirectory) << Bad;
        EXPECT_EQ(A.BaseDirectory(), Dir);
    }
    // A path that exists is not enough; it has to be a folder.
    abtest::WriteFile(Dir + "/file.txt", "x");
    EXPECT_THROW(A.SetBaseDirectory(Dir + "\\file.txt"), EAbNoSuchDirectory);
    A.SetBaseDirectory("");
    EXPECT_EQ(A.BaseDirectory(), "");
#ifdef _WIN32
    // The root keeps its backslash because on Windows a bare "C:" means the current folder of that
    // drive, not its root.
    A.SetBaseDirectory("C:\\");
    EXPECT_EQ(A.BaseDirectory(), "C:\\");
#endif
}

// ---- The log ----------------------------------------------------------------------------------------

TEST(ArchiveLog, StartLineAndOneLinePerConfirmedItem) {
    const std::string Dir = ScratchDir("arctyp_log");
    const std::string Log = Dir + "/archive.log";
    auto A = Opened({"SETUP.EXE", "skip.me", "b.txt"});
    // The name has to be set first, since switching logging on is what creates the file and writes
    // the start line.
    A->SetLogFile(Log);
    A->SetLogging(true);
    // A refused item is neither extracted nor logged, so three items give the start line and two
    // item lines.
    A->OnConfirmProcessItem = [](TAbArchive&, TAbArchiveItem& Item, TAbProcessType, bool& Confirm) {
        Confirm = Item.GetFileName() != "skip.me";
    };
    A->ExtractMatching("*.*");
    A->SetLogging(false);  // the log is open without sharing; read it once it is closed
    const std::string Text = ReadFileText(Log);
    ASSERT_GE(Text.size(), 2u);
    EXPECT_EQ(Text.substr(Text.size() - 2), "\r\n");
    const auto L = Lines(Text);
    ASSERT_EQ(L.size(), 3u) << Text;
    EXPECT_EQ(L[0].rfind("test.arc logging ", 0), 0u) << L[0];
    EXPECT_EQ(L[1].rfind("SETUP.EXE extracted ", 0), 0u) << L[1];
    EXPECT_EQ(L[2].rfind("b.txt extracted ", 0), 0u) << L[2];
    // The date and time follow the kind's text.
    for (const auto& Line : L) EXPECT_NE(Line.find_first_of("0123456789"), std::string::npos) << Line;
    EXPECT_EQ(A->Extracted, (std::vector<int32_t>{0, 2}));
}

// The limit includes the CR LF, leaving at most 253 bytes of text. A name of 300 bytes cannot fit,
// so its line is cut.
TEST(ArchiveLog, LinesNeverExceed255Bytes) {
    const std::string Dir = ScratchDir("arctyp_loglong");
    const std::string Log = Dir + "/a.log";
    auto A = Opened({std::string(300, 'n'), "short"});
    A->SetLogFile(Log);
    A->SetLogging(true);
    A->ExtractMatching("*");
    A->SetLogging(false);
    const std::string Text = ReadFileText(Log);
    size_t Start = 0, Count = 0;
    // Walks the raw text instead of using Lines, since the terminators must be counted in each
    // length and a missing one is an error here.
    while (Start < Text.size()) {
        const size_t End = Text.find("\r\n", Start);
        ASSERT_NE(End, std::string::npos);
        EXPECT_LE(End + 2 - Start, 255u);
        Start = End + 2;
        ++Count;
    }
    // Start line, long name and short name: the long entry is shortened, not dropped and not
    // spread over two lines.
    EXPECT_EQ(Count, 3u);
}

TEST(ArchiveLog, SwitchingOnTwiceEmptiesTheFileEachTime) {
    const std::string Dir = ScratchDir("arctyp_logtwice");
    const std::string Log = Dir + "/a.log";
    auto A = Opened({"x"});
    A->SetLogFile(Log);
    A->SetLogging(true);
    A->ExtractMatching("*");
    A->SetLogging(false);  // closes the log, which is open without sharing
    EXPECT_FALSE(A->Logging());
    EXPECT_EQ(Lines(ReadFileText(Log)).size(), 2u);
    A->ExtractMatching("*");  // closed: nothing more written
    EXPECT_EQ(Lines(ReadFileText(Log)).size(), 2u);
    A->SetLogging(true);
    A->ExtractMatching("*");
    // By now the file holds a start line and one item line. Switching on while already on starts
    // it afresh, so one line is left instead of three.
    A->SetLogging(true);  // again: emptied, one start line
    A->SetLogging(false);
    EXPECT_EQ(Lines(ReadFileText(Log)).size(), 1u);
}

// The flag and the open file are separate states: Logging() reports true although there is nothing
// to write to, and extraction has to cope with that.
TEST(ArchiveLog, LoggingWithoutFileNameOpensNothing) {
    auto A = Opened({"x"});
    A->SetLogging(true);
    EXPECT_TRUE(A->Logging());
    A->ExtractMatching("*");  // no file, no failure
    EXPECT_EQ(A->Extracted.size(), 1u);
}

// The failure to create the file surfaces as the archive library's own error with its code, at the
// moment logging is switched on and not at the first logged item.
TEST(ArchiveLog, LogFileThatCannotBeCreatedIsABadStream) {
    const std::string Dir = ScratchDir("arctyp_logbad");
    auto A = Opened({"x"});
    A->SetLogFile(Dir + "/no/such/folder/a.log");
    try {
        A->SetLogging(true);
        FAIL() << "no error";
    } catch (const EAbBadStream& E) {
        EXPECT_EQ(E.ErrorCode, 21);
    }
}

// ---- The extraction loop ---------------------------------------------------------------------------

const std::vector<std::string> LoopNames = {"README", "a.txt", "dir/", "dir/b.TXT", "sub/dir/c.dat"};

// Expected holds indices into LoopNames: 0 has no extension, 2 is a folder entry, 3 and 4 lie in
// folders. Masks may use backslashes although the stored names use forward slashes. A mask without
// a folder part is compared with the file name alone, so "?.txt" also picks "dir/b.TXT".
TEST(ExtractionLoop, MasksPickItems) {
    struct Case {
        const char* Mask;
        const char* Exclusion;
        std::vector<int32_t> Expected;
    };
    const Case Cases[] = {
        {"*.*", "", {0, 1, 3, 4}},  // folder entries never
        {"*", "", {0, 1, 3, 4}},
        {"*.txt", "", {1, 3}},    // any folder, ASCII case folded
        {"C:*.txt", "", {1, 3}},  // a drive in the mask is ignored
        {"c:\\*.TXT", "", {1, 3}},
        {"dir\\*", "", {3}},  // a folder part must match
        {"dir/*", "", {3}},
        {"*\\dir\\*", "", {4}},
        {"*.*", "*.dat", {0, 1, 3}},
        {"*.*", "*", {}},
        // An empty mask picks folder entries only, and an empty exclusion mask excludes them
        // again: that is all an empty exclusion mask ever excludes.
        {"", "", {}},
        {"", "*", {2}},
        {"README", "", {0}},
        {"?.txt", "", {1, 3}},
        {"*.t?t", "dir\\*", {1}},
    };
    for (const Case& C : Cases) {
        // A new archive for each case, because Extracted would otherwise pile up across cases.
        auto A = Opened(LoopNames);
        A->ExtractMatchingExcept(C.Mask, C.Exclusion);
        EXPECT_EQ(A->Extracted, C.Expected) << C.Mask << " except " << C.Exclusion;
    }
}

// The loop passes on the stored names as they are, with forward slashes and without the base
// folder in front.
TEST(ExtractionLoop, ItemsGoOutUnderTheirOwnNames) {
    auto A = Opened(LoopNames);
    A->ExtractMatching("*.*");
    EXPECT_EQ(A->UseNames, (std::vector<std::string>{"README", "a.txt", "dir/b.TXT", "sub/dir/c.dat"}));
    EXPECT_EQ(A->CurrentItem(), A->ItemAt(4));  // stays set
}

// The share is counted over all items, not just matching ones: with five items each step is 20.
// The folder entry at index 2 is not extracted but still reports, so the extracted count stays at
// 2 between 40 and 60. A closing 100 follows the last item's own 100.
TEST(ExtractionLoop, ProgressAfterEveryItemThenHundred) {
    auto A = Opened(LoopNames);
    std::vector<int> Reports;
    std::vector<size_t> ExtractedWhenReported;
    A->OnArchiveProgress = [&](TAbArchive& Sender, uint8_t Progress, bool& Abort) {
        EXPECT_EQ(&Sender, A.get());
        EXPECT_FALSE(Abort);
        Reports.push_back(Progress);
        ExtractedWhenReported.push_back(A->Extracted.size());
    };
    A->ExtractMatching("*.*");
    EXPECT_EQ(Reports, (std::vector<int>{20, 40, 60, 80, 100, 100}));
    EXPECT_EQ(ExtractedWhenReported, (std::vector<size_t>{1, 2, 2, 3, 4, 4}));
}

// With no items there is no share to work out, and even the closing 100 is left out.
TEST(ExtractionLoop, EmptyArchiveReportsNothing) {
    auto A = Opened({});
    int Reports = 0;
    A->OnArchiveProgress = [&](TAbArchive&, uint8_t, bool&) { ++Reports; };
    EXPECT_NO_THROW(A->ExtractMatching("*.*"));
    EXPECT_EQ(Reports, 0);
}

TEST(ExtractionLoop, AbortAfterAnItemStopsAtOnce) {
    auto A = Opened(LoopNames);
    std::vector<int> Reports;
    A->OnArchiveProgress = [&](TAbArchive&, uint8_t Progress, bool& Abort) {
        Reports.push_back(Progress);
        // 40 is the report after the second item. That item is already complete, so 0 and 1 are
        // extracted, no closing 100 is sent, and the lock is given back on the way out.
        Abort = Progress == 40;
    };
    try {
        A->ExtractMatching("*.*");
        FAIL() << "no error";
    } catch (const EAbUserAbort& E) {
        EXPECT_EQ(E.ErrorCode, 9);
    }
    EXPECT_EQ(A->Extracted, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Reports, (std::vector<int>{20, 40}));
    EXPECT_EQ(A->Status(), stIdle);
}

// Each kind of exception maps to an error class and a code. Archive errors hand over their
// ErrorCode and an I/O error its own number, here 5; the other kinds report 0.
TEST(ExtractionLoop, FailingItemsAreReportedOnceAndSkipped) {
    struct Case {
        const char* What;
        std::function<void(TTestArchive&)> Raise;
        TAbErrorClass Class;
        int32_t Code;
    };
    const Case Cases[] = {
        {"CRC", [](TTestArchive&) { throw EAbZipBadCRC(); }, ecArchiveError, 23},
        {"password", [](TTestArchive&) { throw EAbZipInvalidPassword(); }, ecArchiveError, 4},
        {"no folder", [](TTestArchive&) { throw EAbNoSuchDirectory(); }, ecArchiveError, 19},
        {"create", [](TTestArchive&) { throw EFCreateError("Cannot create file x"); }, ecFileCreateError, 0},
        {"read", [](TTestArchive&) { throw EReadError("Stream read error"); }, ecFilerError, 0},
        {"io", [](TTestArchive&) { throw EInOutError("denied", 5); }, ecInOutError, 5},
        {"plain", [](TTestArchive&) { throw Exception("other"); }, ecOther, 0},
    };
    for (const Case& C : Cases) {
        auto A = Opened(LoopNames);
        // Fails the second item, so the expected result shows both that the earlier item is kept
        // and that the later ones still run.
        A->Failures[1] = C.Raise;
        int Failures = 0;
        A->OnProcessItemFailure = [&](TAbArchive& Sender, TAbArchiveItem& Item, TAbProcessType Type,
                                      TAbErrorClass Class, int32_t Code) {
            ++Failures;
            EXPECT_EQ(&Sender, A.get());
            EXPECT_EQ(&Item, A->ItemAt(1)) << C.What;
            EXPECT_EQ(Type, ptExtractItem);
            EXPECT_EQ(Class, C.Class) << C.What;
            EXPECT_EQ(Code, C.Code) << C.What;
            EXPECT_EQ(Sender.Status(), stBusy);  // reported while the lock is held
        };
        A->ExtractMatching("*.*");
        EXPECT_EQ(Failures, 1) << C.What;
        EXPECT_EQ(A->Extracted, (std::vector<int32_t>{0, 3, 4})) << C.What;
        EXPECT_EQ(A->Status(), stIdle);
    }
}

TEST(ExtractionLoop, WithoutFailureHookFailuresAreDropped) {
    auto A = Opened(LoopNames);
    A->Failures[0] = [](TTestArchive&) { throw EAbZipBadCRC(); };
    EXPECT_NO_THROW(A->ExtractMatching("*.*"));
    EXPECT_EQ(A->Extracted, (std::vector<int32_t>{1, 3, 4}));
}

// Only errors of the general exception family are one item's business.
TEST(ExtractionLoop, ForeignErrorsLeaveTheLoopAndTheLock) {
    auto A = Opened(LoopNames);
    // This type does not derive from the library's Exception, so the loop does not treat it as an
    // item failure. The lock must still be released while the error passes through.
    A->Failures[1] = [](TTestArchive&) { throw std::logic_error("bug"); };
    EXPECT_THROW(A->ExtractMatching("*.*"), std::logic_error);
    EXPECT_EQ(A->Status(), stIdle);
    EXPECT_EQ(A->PadLock().Count(), 0);
}

// A user abort inside an item invalidates the archive: the item is reported, and the next
// matching item's validity check ends the loop.
TEST(ExtractionLoop, UserAbortInsideAnItem) {
    auto A = Opened(LoopNames);
    A->Failures[1] = [](TTestArchive& Self) {
        Self.SetStatus(stInvalid);
        throw EAbUserAbort();
    };
    // One code only: 9 from the abort inside item 1. The folder entry at 2 does not match, and the
    // validity error raised at item 3 leaves the loop without being reported as a failure of that
    // item.
    std::vector<int32_t> Codes;
    A->OnProcessItemFailure = [&](TAbArchive&, TAbArchiveItem&, TAbProcessType, TAbErrorClass, int32_t Code) {
        Codes.push_back(Code);
    };
    EXPECT_THROW(A->ExtractMatching("*.*"), EAbNoArchive);
    EXPECT_EQ(Codes, (std::vector<int32_t>{9}));
    EXPECT_EQ(A->Extracted, (std::vector<int32_t>{0}));
    EXPECT_EQ(A->Status(), stInvalid);  // LeaveBusy keeps it
}

TEST(ExtractionLoop, BusyWhileExtractingIdleAfter) {
    auto A = Opened({"a", "b"});
    A->ExtractMatching("*");
    EXPECT_EQ(A->StatusDuringExtract, (std::vector<TAbArchiveState>{stBusy, stBusy}));
    EXPECT_EQ(A->Status(), stIdle);
}

// Matching, single extraction and testing each check validity before they reach the format's own
// methods.
TEST(ExtractionLoop, InvalidArchiveRefusesWork) {
    auto A = Opened({"a"});
    A->SetStatus(stInvalid);
    try {
        A->ExtractMatching("*");
        FAIL() << "no error";
    } catch (const EAbNoArchive& E) {
        EXPECT_STREQ(E.what(), "Archive does not exist - FileName is blank");
    }
    EXPECT_THROW(A->ExtractItem(0, ""), EAbNoArchive);
    EXPECT_THROW(A->TestItemAt(0), EAbNoArchive);
    EXPECT_TRUE(A->Extracted.empty());
}

// The loop checks the base folder before anything else, even before the validity check.
TEST(ExtractionLoop, VanishedBaseFolderIsRefusedFirst) {
    const std::string Dir = ScratchDir("arctyp_vanish");
    fs::create_directories(Dir + "/gone");
    auto A = Opened({"a"});
    // The setter accepts only an existing folder, so it has to be created, set and then removed.
    // With the archive also invalid, two checks could fail, and the type of the error tells which
    // ran first.
    A->SetBaseDirectory(Dir + "\\gone");
    fs::remove(Dir + "/gone");
    A->SetStatus(stInvalid);
    EXPECT_THROW(A->ExtractMatching("*"), EAbNoSuchDirectory);
    EXPECT_EQ(A->BaseDirectory(), Dir + "\\gone");
}

TEST(ExtractionLoop, RefusedConfirmationSkipsTheItem) {
    auto A = Opened(LoopNames);
    std::vector<std::string> Asked;
    // The question is put after the masks have been applied, so the folder entry is not asked
    // about. Refusing one item does not end the loop.
    A->OnConfirmProcessItem = [&](TAbArchive&, TAbArchiveItem& Item, TAbProcessType Type, bool& Confirm) {
        EXPECT_TRUE(Confirm);  // the default is yes
        EXPECT_EQ(Type, ptExtractItem);
        Asked.push_back(Item.GetFileName());
        Confirm = Item.GetFileName() != "a.txt";
    };
    A->ExtractMatching("*.*");
    EXPECT_EQ(Asked, (std::vector<std::string>{"README", "a.txt", "dir/b.TXT", "sub/dir/c.dat"}));
    EXPECT_EQ(A->Extracted, (std::vector<int32_t>{0, 3, 4}));
}

TEST(ExtractOne, UnderAnotherNameAndPendingChangesFirst) {
    auto A = Opened({"a", "b"});
    // A second argument replaces the stored name; an empty one means the item's own name, as the
    // later call shows.
    A->ExtractItem(1, "renamed.bin");
    EXPECT_EQ(A->UseNames, (std::vector<std::string>{"renamed.bin"}));
    EXPECT_EQ(A->Writes, 0);
    A->ItemAt(0)->SetAction(iaFreshen);  // as a freshen leaves it: pending and dirty
    A->SetIsDirty(true);
    A->ExtractItem(0, "");
    EXPECT_EQ(A->Writes, 1);  // committed before the item is touched
    EXPECT_EQ(A->UseNames.back(), "a");
    // Two items make 1 the last valid index.
    EXPECT_THROW(A->ExtractItem(2, ""), EListError);
}

TEST(ExtractOne, ItemProgressGoesToTheCurrentItem) {
    auto A = Opened({"a", "b"});
    std::vector<std::pair<TAbArchiveItem*, int>> Seen;
    A->OnArchiveItemProgress = [&](TAbArchive&, TAbArchiveItem& Item, uint8_t Progress, bool& Abort) {
        EXPECT_FALSE(Abort);
        Seen.emplace_back(&Item, Progress);
        Abort = Progress == 99;
    };
    // Uses the planted function to act as the format's code while item 1 is being extracted. It
    // does not throw, so the extraction completes normally.
    A->Failures[1] = [](TTestArchive& Self) {
        // Starts as true to show that the flag is reset before the hook sees it. OnProgress
        // carries no item, so the archive supplies the current one, set by ExtractItem.
        bool Abort = true;
        Self.OnProgress(50, Abort);  // what the unzip driver calls
        EXPECT_FALSE(Abort);
        Self.OnProgress(99, Abort);
        EXPECT_TRUE(Abort);
    };
    A->ExtractItem(1, "");
    // Must hold before the elements are read, so the test stops here if a report is missing.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].first, A->ItemAt(1));
    EXPECT_EQ(Seen[0].second, 50);
}

TEST(ExtractOne, TestItemRunsTheFormatsVerification) {
    auto A = Opened({"a", "b"});
    A->TestItemAt(1);
    EXPECT_EQ(A->Verified, (std::vector<int32_t>{1}));
    EXPECT_EQ(A->CurrentItem(), A->ItemAt(1));
    EXPECT_EQ(A->Status(), stIdle);
}

// ---- Notifications without hooks ----------------------------------------------------------------

TEST(ArchiveNotifications, DefaultsWithoutHooks) {
    TTestArchive A;
    TTestItem Item("x");
    bool Flag = true;
    A.ReportArchiveProgress(10, Flag);
    EXPECT_FALSE(Flag);
    Flag = true;
    A.ReportItemProgress(Item, 10, Flag);
    EXPECT_FALSE(Flag);
    Flag = true;
    A.ReportCurrentItemProgress(10, Flag);  // no current item yet
    EXPECT_FALSE(Flag);
    Flag = false;
    A.ConfirmItem(Item, ptExtractItem, Flag);
    EXPECT_TRUE(Flag);
    Flag = false;
    A.ConfirmSave(Flag);
    EXPECT_TRUE(Flag);
    EXPECT_NO_THROW(A.ReportItemFailure(Item, ptExtractItem, ecArchiveError, 1));
    EXPECT_NO_THROW(A.ReportLoaded());
    EXPECT_NO_THROW(A.ReportSaved());
}

// ---- Loading and writing back ---------------------------------------------------------------------

TEST(ArchiveOpen, LoadsAndReports) {
    TTestArchive A({"a", "b"});
    int Loads = 0;
    A.OnLoad = [&](TAbArchive& Sender) {
        ++Loads;
        EXPECT_EQ(Sender.Status(), stIdle);  // reported before the lock is given back, after status
    };
    A.OpenDirectory();
    EXPECT_EQ(Loads, 1);
    EXPECT_EQ(A.Count(), 2);
    EXPECT_EQ(A.Status(), stIdle);
    EXPECT_EQ(A.PadLock().Count(), 0);
}

// OnLoad fires even though the load throws, so a handler cannot take the call as proof of success
// and has to look at the status.
TEST(ArchiveOpen, FailedLoadLeavesTheArchiveInvalidButReportsTheLoad) {
    TTestArchive A({"a"});
    A.ReadFailure = true;
    int Loads = 0;
    A.OnLoad = [&](TAbArchive&) { ++Loads; };
    EXPECT_THROW(A.OpenDirectory(), EAbZipInvalid);
    EXPECT_EQ(Loads, 1);
    EXPECT_EQ(A.Status(), stInvalid);
    // The failed read left no items, and an empty archive would normally be written. Only the
    // invalid state prevents Commit from overwriting the file with nothing.
    A.Commit();
    EXPECT_EQ(A.Writes, 0);
    // Only a new load leaves the invalid state.
    A.ReadFailure = false;
    A.OpenDirectory();
    EXPECT_EQ(A.Status(), stIdle);
}

// Commit needs a valid archive that is dirty or has no items, and then the confirmation. "Clean
// and empty" is the surprising case: it is written although nothing changed.
TEST(ArchiveCommit, WritesOnlyWhenValidAndDirtyOrEmpty) {
    struct Case {
        const char* What;
        std::vector<std::string> Names;
        bool Dirty;
        TAbArchiveState Status;
        bool Confirm;
        int Writes;
    };
    const Case Cases[] = {
        {"clean with items", {"a"}, false, stIdle, true, 0},  {"dirty with items", {"a"}, true, stIdle, true, 1},
        {"clean and empty", {}, false, stIdle, true, 1},      {"invalid and dirty", {"a"}, true, stInvalid, true, 0},
        {"invalid and empty", {}, false, stInvalid, true, 0}, {"save refused", {"a"}, true, stIdle, false, 0},
    };
    for (const Case& C : Cases) {
        auto A = Opened(C.Names);
        // Set after Opened, because loading itself clears the dirty flag and returns the status to
        // idle.
        A->SetIsDirty(C.Dirty);
        A->SetStatus(C.Status);
        int Saves = 0, Asked = 0;
        A->OnConfirmSave = [&](TAbArchive&, bool& Confirm) {
            ++Asked;
            Confirm = C.Confirm;
        };
        A->OnSave = [&](TAbArchive&) { ++Saves; };
        A->Commit();
        EXPECT_EQ(A->Writes, C.Writes) << C.What;
        EXPECT_EQ(Saves, C.Writes) << C.What;
        if (C.Writes > 0) {
            EXPECT_FALSE(A->IsDirty()) << C.What;
        }
        // A refused save keeps the changes pending, so a later Commit can ask again.
        if (!C.Confirm) {
            EXPECT_TRUE(A->IsDirty()) << C.What;
        }
        EXPECT_EQ(A->Status(), C.Status) << C.What;
        // The conditional applies to the whole "or" expression. The question is expected 0 times
        // when the archive is invalid or is clean with items, otherwise once; "clean and empty" is
        // therefore asked, and so is the refused save.
        EXPECT_EQ(Asked, C.Status == stInvalid || (!C.Dirty && !C.Names.empty()) ? 0 : 1) << C.What;
    }
}

// Extracting from an archive with items and closing it never writes.
TEST(ArchiveCommit, ExtractionLeavesTheArchiveClean) {
    auto A = Opened(LoopNames);
    A->ExtractMatching("*.*");
    A->Commit();
    EXPECT_EQ(A->Writes, 0);
    // The directory was read once, by Opened; neither extracting nor committing loads it again.
    EXPECT_EQ(A->Reads, 1);
}

// ---- Writing side as far as it goes ---------------------------------------------------------------

TEST(ArchiveWriting, AddRenameAndDuplicates) {
    auto A = Opened({"a.txt"});
    std::vector<std::pair<TAbProcessType, int32_t>> Failures;
    A->OnProcessItemFailure = [&](TAbArchive&, TAbArchiveItem&, TAbProcessType Type, TAbErrorClass Class,
                                  int32_t Code) {
        EXPECT_EQ(Class, ecArchiveError);
        Failures.emplace_back(Type, Code);
    };
    // Names are compared without regard to ASCII case, so this clashes with "a.txt". AddItem takes
    // ownership even when it refuses, and the caller must not use or free the item afterwards.
    A->AddItem(new TTestItem("A.TXT"));  // duplicate: reported and freed
    EXPECT_EQ(A->Count(), 1);
    A->AddItem(new TTestItem("b.txt"));
    EXPECT_EQ(A->Count(), 2);
    EXPECT_EQ(A->ItemAt(1)->Action(), iaAdd);
    EXPECT_TRUE(A->IsDirty());
    // Has to come before the next rename: once item 0 becomes "c.txt", the name "a.txt" is free
    // and this call would no longer fail.
    A->RenameItem(*A->ItemAt(1), "a.txt");  // taken
    A->RenameItem(*A->ItemAt(0), "c.txt");
    EXPECT_EQ(A->ItemAt(0)->GetFileName(), "c.txt");
    EXPECT_EQ(A->ItemAt(0)->Action(), iaMove);
    EXPECT_EQ(Failures, (std::vector<std::pair<TAbProcessType, int32_t>>{{ptAddItem, 7}, {ptMoveItem, 7}}));
    // Without AutoSave the added and renamed items only stay pending.
    EXPECT_EQ(A->Writes, 0);
    A->SetAutoSave(true);
    A->AddItem(new TTestItem("d.txt"));
    // One write in total, made once AutoSave was on, although three changes had been collected by
    // then.
    EXPECT_EQ(A->Writes, 1);
}

}  // namespace
