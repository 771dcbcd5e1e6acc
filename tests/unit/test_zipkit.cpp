// The zip component: what assigning FileName opens, creates, commits and frees; how settings
// reach the open archive and the next one; the handlers between the archive's events and the
// application's; meters and their removal; and the launcher's road (ExtractOptions [], no
// BaseDirectory, no handlers) on archives made by Python's zipfile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "component/AbZipKit.h"
#include "platform/Platform.h"
#include "tests/support/TestErrors.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"

namespace {

namespace fs = std::filesystem;

using abtest::JoinPath;
using abtest::MessageOf;
using abtest::ReadFileText;
using abtest::WriteFile;

// Tests copy an archive out of this folder before opening it, because a kit holds an existing file
// open for writing too, and several tests change, replace or delete the file they work on.
std::string ExtractData() { return JoinPath(TestDataDir(), "extract"); }

// Extraction without a base folder lands in the current folder; every test puts it back.
class TCurrentDir {
public:
    // The old folder is read in the initializer list, before the body leaves it. A failed change
    // is reported but does not end the test, which then goes on in the old folder.
    explicit TCurrentDir(const std::string& Dir) : FOld(plat::GetCurrentDir()) {
        EXPECT_TRUE(plat::SetCurrentDir(Dir));
    }
    // Runs on an early return from a failed ASSERT as well. Where a test declares this object
    // before its kit, the kit is destroyed first, while the changed folder is still current.
    ~TCurrentDir() { plat::SetCurrentDir(FOld); }

private:
    std::string FOld;
};

// A progress meter that is also a component, so that its removal can be watched.
class TRecordingMeter : public TComponent, public TAbMeter {
public:
    // Without an owner the meter belongs to the test, which can hold it in a unique_ptr and
    // destroy it while a kit still points to it.
    explicit TRecordingMeter(TComponent* Owner = nullptr) : TComponent(Owner) {}
    void DoProgress(uint8_t Progress) override { Shown.push_back(Progress); }
    void Reset() override { ++Resets; }
    // Widened from uint8_t to int so that the whole sequence can be compared with the values an
    // OnArchiveProgress handler collected.
    std::vector<int> Shown;
    // Goes up once when an archive is wired to the kit; an item meter gets further resets during
    // extraction.
    int Resets = 0;
};

// Counts OnChange and remembers the sender.
struct TChangeLog {
    int Count = 0;
    TComponent* Sender = nullptr;
    // The handler keeps a pointer to this log and replaces any OnChange set before. The log must
    // therefore stay where it is for as long as the kit can raise the event.
    void Attach(TAbBaseBrowser& Kit) {
        Kit.OnChange = [this](TComponent& S) {
            ++Count;
            Sender = &S;
        };
    }
};

TEST(ZipKit, StartsWithItsDefaults) {
    TAbZipKit Kit;
    EXPECT_EQ(Kit.FileName(), "");
    EXPECT_EQ(Kit.ZipArchive(), nullptr);
    EXPECT_FALSE(Kit.AutoSave());
    EXPECT_EQ(Kit.BaseDirectory(), "");
    EXPECT_EQ(Kit.CompressionMethodToUse(), smBestMethod);
    EXPECT_EQ(Kit.DeflationOption(), doNormal);
    EXPECT_FALSE(Kit.DOSMode());
    // Folders are created by default. Tests that want the launcher's behaviour have to pass an
    // empty set explicitly.
    EXPECT_EQ(Kit.ExtractOptions(), TAbExtractOptions{eoCreateDirs});
    EXPECT_EQ(Kit.ItemProgressMeter(), nullptr);
    EXPECT_EQ(Kit.ArchiveProgressMeter(), nullptr);
    EXPECT_EQ(Kit.LogFile(), "");
    EXPECT_FALSE(Kit.Logging());
    EXPECT_EQ(Kit.Password(), "");
    EXPECT_EQ(Kit.PasswordRetries(), 3);
    EXPECT_EQ(Kit.SpanningThreshold(), 0);
    // The extra parentheses keep the comma between the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(Kit.StoreOptions(), (TAbStoreOptions{soStripDrive, soRemoveDots}));
    EXPECT_EQ(Kit.TempDirectory(), "");
    EXPECT_FALSE(Kit.Version().empty());
    // Compared with itself after SetVersion, so the test holds for whatever release string the
    // component reports.
    const std::string Version = Kit.Version();
    Kit.SetVersion("0.0");
    EXPECT_EQ(Kit.Version(), Version) << "the release is not a setting";
}

// ---- FileName --------------------------------------------------------------------------------

TEST(ZipKit, AMissingFileIsCreatedAtOnceAndClosingWritesAnEmptyArchive) {
    const std::string Dir = ScratchDir("zipkit-create");
    const std::string Name = JoinPath(Dir, "new.zip");
    TAbZipKit Kit;
    TChangeLog Changes;
    Changes.Attach(Kit);

    Kit.SetFileName(Name);
    // ASSERT and not EXPECT, because the next lines go through the pointer; a null one has to end
    // the test here. The same holds for the other ASSERT_NE checks on ZipArchive.
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    // The mode tells the two ways of opening apart: 0xFFFF for a file the kit had to create, 0x22
    // for one that was already there.
    EXPECT_EQ(Kit.ZipArchive()->Mode(), 0xFFFF);
    EXPECT_EQ(Kit.ZipArchive()->Count(), 0);
    EXPECT_TRUE(plat::FileExists(Name)) << "created when FileName is assigned";
    // Held open without sharing on Windows, so only its size is looked at.
    EXPECT_EQ(fs::file_size(Name), 0u);
    EXPECT_EQ(Changes.Count, 1);
    EXPECT_EQ(Changes.Sender, &Kit);

    // Closing commits the archive, frees it, clears FileName and raises OnChange again, which
    // brings the count from 1 on opening to 2.
    Kit.ReleaseArchive();
    EXPECT_EQ(Kit.FileName(), "");
    EXPECT_EQ(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Changes.Count, 2);
    const std::string Written = ReadFileText(Name);
    ASSERT_EQ(Written.size(), 22u) << "an end record and nothing else";
    // The signature of the end of central directory record. That record takes 22 bytes when it
    // carries no comment, so the size and these four bytes together show that no item or directory
    // data was written.
    EXPECT_EQ(Written.substr(0, 4), "PK\x05\x06");
}

// Giving the name that is already set is not a no-op: the kit closes the current archive, with its
// commit, and opens the file anew.
TEST(ZipKit, AssigningTheSameNameAgainCommitsAndReopens) {
    const std::string Dir = ScratchDir("zipkit-reassign");
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    TAbZipKit Kit;
    int Loads = 0;
    // OnLoad is raised once for each archive that is read, so two loads prove that the second
    // assignment did not simply return.
    Kit.OnLoad = [&](TComponent&) { ++Loads; };
    Kit.SetFileName(Name);
    Kit.SetFileName(Name);
    EXPECT_EQ(Loads, 2) << "closed and read again";
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Kit.ZipArchive()->Status(), stIdle);
    EXPECT_EQ(Kit.ZipArchive()->Count(), 5);

    // A new, empty archive is committed before the name is opened again. The written archive
    // is only its 22-byte end record, shorter than the end-record search ever looks at, so
    // reading it back fails as for a first disk of a spanned set without its other disks.
    const std::string Empty = JoinPath(Dir, "empty.zip");
    Kit.SetFileName(Empty);
    EXPECT_THROW(Kit.SetFileName(Empty), EAbFileNotFound);
    EXPECT_EQ(ReadFileText(Empty).size(), 22u) << "committed first";
    // A failed open does not leave the kit without an archive: an object remains in place, and its
    // status is what marks it as unusable.
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Kit.ZipArchive()->Status(), stInvalid);
}

TEST(ZipKit, DestructionFreesTheArchiveWithoutWritingIt) {
    const std::string Dir = ScratchDir("zipkit-destroy");
    const std::string Name = JoinPath(Dir, "left.zip");
    {
        // The inner scope ends the kit's life before the file is looked at. Closed with
        // ReleaseArchive, the same new archive would hold 22 bytes; destroyed without that call,
        // the file keeps the zero bytes it was created with.
        TAbZipKit Kit;
        Kit.SetFileName(Name);
    }
    EXPECT_EQ(ReadFileText(Name), "") << "an empty archive would have been written by a commit";
}

TEST(ZipKit, AnExistingArchiveOpensForReadingAndWritingAndIsNeverWrittenAfterExtraction) {
    const std::string Dir = ScratchDir("zipkit-launcher-road");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    // The whole content is kept, so the comparison at the end would notice even a rewrite that
    // left the size unchanged.
    const std::string Before = ReadFileText(Name);
    // Put in place before extraction, under the name of an item, to show what happens to an
    // existing file when no OnConfirmOverwrite is set.
    WriteFile(JoinPath(Out, "top.txt"), "an older file\n");

    // With BaseDirectory empty, items land in the current folder, so this line decides where the
    // output goes.
    TCurrentDir InOut(Out);
    TAbZipKit Kit;
    Kit.SetAutoSave(false);
    Kit.SetDOSMode(false);
    // With neither eoCreateDirs nor eoRestorePath, stored folders are dropped from the target
    // name: one/same.txt becomes same.txt directly in Out. That is how two items can meet in one
    // file, the later overwriting the earlier.
    Kit.SetExtractOptions({});
    Kit.SetFileName(Name);
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Kit.ZipArchive()->Mode(), 0x22);
    EXPECT_EQ(Kit.ZipArchive()->Count(), 5);
    EXPECT_EQ(Kit.ZipArchive()->BaseDirectory(), "") << "the component's empty folder, not the program's";
    EXPECT_EQ(Kit.ItemAt(1)->GetFileName(), "one/same.txt");

    Kit.ExtractMatching("*.*");
    EXPECT_EQ(ReadFileText(JoinPath(Out, "same.txt")), "second\n") << "the later of two equal last names wins";
    EXPECT_EQ(ReadFileText(JoinPath(Out, "top.txt")), "top\n") << "an existing file is replaced without asking";
    EXPECT_FALSE(fs::exists(JoinPath(Out, "one")));
    EXPECT_FALSE(fs::exists(JoinPath(Out, "two")));
    std::vector<std::string> Names;
    // directory_iterator gives its entries in no particular order, hence the sort before the
    // comparison. Five items in the archive leave only two files here.
    for (const auto& E : fs::directory_iterator(Out)) Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, (std::vector<std::string>{"same.txt", "top.txt"})) << "folder entries give nothing";

    Kit.ReleaseArchive();
    EXPECT_EQ(ReadFileText(Name), Before) << "opened, extracted and closed: not written";
    // On Windows the deletion would fail if the kit still held the file. POSIX lets an open file
    // be deleted, so there the check says less.
    EXPECT_TRUE(plat::DeleteFile(Name)) << "the file is released";
}

// An archive handed over as a stream is read through that stream, never opened again by its
// name: what another program puts at the name meanwhile is not what is extracted.
TEST(ZipKit, AnArchiveHandedOverAsAStreamIsReadThroughIt) {
    const std::string Dir = ScratchDir("zipkit-stream");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = JoinPath(Dir, "held.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    // Opened before the name is given to another file below, so the stream is bound to dups.zip
    // whatever the name refers to later.
    auto Held = std::make_unique<TFileStream>(Name, static_cast<uint16_t>(fmOpenRead | fmShareDenyNone));
#if !defined(_WIN32)
    // Another archive put at the name (Windows refuses that while the file is open).
    const std::string Other = JoinPath(Dir, "other.zip");
    fs::copy_file(JoinPath(ExtractData(), "izip-6.zip"), Other);
    // On POSIX a rename replaces only the directory entry. The open stream goes on reading the old
    // file, while opening the name again would now reach izip-6.zip.
    fs::rename(Other, Name);
#endif

    TCurrentDir InOut(Out);
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    TChangeLog Changes;
    Changes.Attach(Kit);
    // Ownership of the stream moves into the kit and Held is empty afterwards. The name is passed
    // along for FileName, and OnChange is raised once, as after a successful SetFileName.
    Kit.OpenArchiveStream(std::move(Held), Name);
    EXPECT_EQ(Kit.FileName(), Name);
    EXPECT_EQ(Changes.Count, 1);
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Kit.ZipArchive()->Count(), 5) << "the items of the archive the stream holds";
    // Extraction needs the item data as well as the directory, so the content of same.txt shows
    // that this too comes from the held stream.
    Kit.ExtractMatching("*.*");
    EXPECT_EQ(ReadFileText(JoinPath(Out, "same.txt")), "second\n");
    Kit.ReleaseArchive();
    EXPECT_EQ(Kit.ZipArchive(), nullptr);
    EXPECT_TRUE(plat::DeleteFile(Name)) << "the stream went with the archive";
}

TEST(ZipKit, AFileThatIsNoZipArchiveRaisesAndStaysOpenInvalid) {
    const std::string Dir = ScratchDir("zipkit-nozip");
    const std::string Name = JoinPath(Dir, "text.zip");
    // 400 bytes without any PK signature, well above the 22 of an end record. The file is thus
    // refused as no zip at all, and not with the EAbFileNotFound that a 22-byte archive gives on
    // reopening.
    const std::string Text(400, 'x');
    WriteFile(Name, Text);
    TAbZipKit Kit;
    TChangeLog Changes;
    Changes.Attach(Kit);

    // The exception leaves SetFileName after the name and the archive object have been set; the
    // checks that follow pin down this half-open state.
    EXPECT_EQ(MessageOf<EAbException>([&] { Kit.SetFileName(Name); }), "Invalid file - not a PKZip file");
    EXPECT_EQ(Kit.FileName(), Name);
    EXPECT_EQ(Changes.Count, 0) << "no OnChange after a failed open";
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Kit.ZipArchive()->Status(), stInvalid);
    // An invalid archive counts as no archive for the operations: the same exception type is
    // raised as with an empty FileName.
    EXPECT_THROW(Kit.ExtractMatching("*.*"), EAbNoArchive);

    // FileName is still set after the failed open, so ReleaseArchive has work to do: it frees the
    // invalid archive and lets go of the file.
    Kit.ReleaseArchive();
    EXPECT_EQ(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(ReadFileText(Name), Text) << "an invalid archive is never written";
}

// The operations on items and on the comment need an archive and raise EAbNoArchive without one;
// ReleaseArchive alone may be called at any time.
TEST(ZipKit, WithoutAnArchiveTheOperationsSaySo) {
    TAbZipKit Kit;
    TChangeLog Changes;
    Changes.Attach(Kit);
    EXPECT_EQ(MessageOf<EAbNoArchive>([&] { Kit.ExtractMatching("*.*"); }),
              "Archive does not exist - FileName is blank");
    EXPECT_THROW(Kit.ItemAt(0), EAbNoArchive);
    EXPECT_THROW(Kit.SetArchiveComment("x"), EAbNoArchive);
    Kit.ReleaseArchive();
    EXPECT_EQ(Changes.Count, 0) << "ReleaseArchive with an empty FileName does nothing";
}

TEST(ZipKit, ClosingDropsAnErrorOfTheCommit) {
    // A changed archive that holds items must be written back, which this program cannot do
    // (it writes no item data): the error of that write is dropped by the close.
    const std::string Dir = ScratchDir("zipkit-commit-error");
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    const std::string Before = ReadFileText(Name);
    TAbZipKit Kit;
    Kit.SetFileName(Name);
    // Changing the comment is enough to mark the archive as dirty, though no item is touched.
    Kit.SetArchiveComment("changed");
    // A precondition of the test: closing a clean archive would write nothing, and the checks
    // below would pass without any commit having failed.
    ASSERT_TRUE(Kit.ZipArchive()->IsDirty());
    EXPECT_NO_THROW(Kit.ReleaseArchive());
    EXPECT_EQ(Kit.ZipArchive(), nullptr);
    // The failed write must not have touched the file either: dropping the error would otherwise
    // hide a damaged archive.
    EXPECT_EQ(ReadFileText(Name), Before);
}

TEST(ZipKit, WhileDesignedFileNameOpensNothingAndLoadingEndsInOnChange) {
    const std::string Dir = ScratchDir("zipkit-design");
    TAbZipKit Kit;
    TChangeLog Changes;
    Changes.Attach(Kit);
    // Has to come before SetFileName, which looks at the designing state at the moment of the
    // assignment.
    Kit.SetDesigning(true);
    Kit.SetFileName(JoinPath(Dir, "designed.zip"));
    // The name is stored even though nothing is opened, so it can be shown and saved as a
    // property.
    EXPECT_EQ(Kit.FileName(), JoinPath(Dir, "designed.zip"));
    EXPECT_EQ(Kit.ZipArchive(), nullptr);
    EXPECT_FALSE(plat::FileExists(JoinPath(Dir, "designed.zip")));
    EXPECT_EQ(Changes.Count, 0);

    Kit.BeginLoading();
    // EndLoading raises OnChange by itself here; the assignment above left the count at 0.
    Kit.EndLoading();
    EXPECT_EQ(Changes.Count, 1) << "after the stored properties are loaded";
}

// The browser differs from the kit in two ways: it asks for read access only, and it treats a
// missing file as nothing to open instead of creating it.
TEST(ZipBrowser, OpensOnlyExistingFilesForReadingSharedWithEveryone) {
    const std::string Dir = ScratchDir("zipbrowser");
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    TAbCustomZipBrowser Browser;
    TChangeLog Changes;
    Changes.Attach(Browser);

    Browser.SetFileName(Name);
    ASSERT_NE(Browser.ZipArchive(), nullptr);
    // Compare 0x22, the mode in which the kit opens the same existing file.
    EXPECT_EQ(Browser.ZipArchive()->Mode(), 0x40);
    EXPECT_EQ(Browser.ZipArchive()->Count(), 5);
    // The call returns quietly and has no effect, which the dirty flag confirms. On a kit the same
    // call marks the archive as changed.
    EXPECT_NO_THROW(Browser.SetArchiveComment("ignored")) << "a browser does not change archives";
    EXPECT_FALSE(Browser.ZipArchive()->IsDirty());

    // Assigning another name first closes the open archive, so ZipArchive becomes null and does
    // not keep showing the old file.
    Browser.SetFileName(JoinPath(Dir, "missing.zip"));
    EXPECT_EQ(Browser.ZipArchive(), nullptr);
    EXPECT_FALSE(plat::FileExists(JoinPath(Dir, "missing.zip"))) << "never created";
    // One change for the archive opened and one for the missing name: OnChange follows the
    // assignment even when no archive results, provided nothing was raised.
    EXPECT_EQ(Changes.Count, 2);
}

// ---- Settings ------------------------------------------------------------------------------

// Each setting: how to assign it on the component, and how to see it in the archive.
struct TSetting {
    // Used only to name the setting in failure messages.
    const char* Name;
    std::function<void(TAbZipKit&)> Assign;
    // Must be false for a new archive with default settings and true after Assign; otherwise the
    // case proves nothing.
    std::function<bool(TAbZipArchive&)> Reached;
};

// Folder must exist, because the base directory is checked by the archive that receives it. The
// two lambdas that use it capture a copy, so the list stays valid after the parameter is gone.
std::vector<TSetting> Settings(const std::string& Folder) {
    // The values are chosen to differ from the defaults, such as 7 password retries against 3 and
    // a spanning threshold of 1000 against 0. The handlers do nothing: what is tested is whether
    // the archive's event is set, not what it does.
    return {
        {"AutoSave", [](TAbZipKit& K) { K.SetAutoSave(true); }, [](TAbZipArchive& A) { return A.AutoSave(); }},
        {"CompressionMethodToUse", [](TAbZipKit& K) { K.SetCompressionMethodToUse(smStored); },
         [](TAbZipArchive& A) { return A.CompressionMethodToUse() == smStored; }},
        {"DeflationOption", [](TAbZipKit& K) { K.SetDeflationOption(doMaximum); },
         [](TAbZipArchive& A) { return A.DeflationOption() == doMaximum; }},
        {"DOSMode", [](TAbZipKit& K) { K.SetDOSMode(true); }, [](TAbZipArchive& A) { return A.DOSMode(); }},
        {"StoreOptions", [](TAbZipKit& K) { K.SetStoreOptions({soStripPath}); },
         [](TAbZipArchive& A) { return A.StoreOptions() == TAbStoreOptions{soStripPath}; }},
        {"ExtractOptions", [](TAbZipKit& K) { K.SetExtractOptions({eoRestorePath}); },
         [](TAbZipArchive& A) { return A.ExtractOptions() == TAbExtractOptions{eoRestorePath}; }},
        {"PasswordRetries", [](TAbZipKit& K) { K.SetPasswordRetries(7); },
         [](TAbZipArchive& A) { return A.PasswordRetries() == 7; }},
        {"Password", [](TAbZipKit& K) { K.SetPassword("pw"); }, [](TAbZipArchive& A) { return A.Password() == "pw"; }},
        {"SpanningThreshold", [](TAbZipKit& K) { K.SetSpanningThreshold(1000); },
         [](TAbZipArchive& A) { return A.GetSpanningThreshold() == 1000; }},
        {"TempDirectory", [](TAbZipKit& K) { K.SetTempDirectory("T"); },
         [](TAbZipArchive& A) { return A.TempDirectory() == "T"; }},
        {"BaseDirectory", [Folder](TAbZipKit& K) { K.SetBaseDirectory(Folder); },
         [Folder](TAbZipArchive& A) { return A.BaseDirectory() == Folder; }},
        {"OnRequestImage", [](TAbZipKit& K) { K.SetOnRequestImage([](TAbArchive&, int32_t, std::string&, bool&) {}); },
         [](TAbZipArchive& A) { return static_cast<bool>(A.OnRequestImage); }},
        {"OnRequestLastDisk", [](TAbZipKit& K) { K.SetOnRequestLastDisk([](TAbArchive&, bool&) {}); },
         [](TAbZipArchive& A) { return static_cast<bool>(A.OnRequestLastDisk); }},
        {"OnRequestNthDisk", [](TAbZipKit& K) { K.SetOnRequestNthDisk([](TAbArchive&, uint8_t, bool&) {}); },
         [](TAbZipArchive& A) { return static_cast<bool>(A.OnRequestNthDisk); }},
        {"OnRequestBlankDisk", [](TAbZipKit& K) { K.SetOnRequestBlankDisk([](TAbArchive&, bool&) {}); },
         [](TAbZipArchive& A) { return static_cast<bool>(A.OnRequestBlankDisk); }},
    };
}

TEST(ZipKit, SettingsReachAnOpenArchiveAtOnce) {
    const std::string Dir = ScratchDir("zipkit-settings-open");
    int N = 0;
    for (const TSetting& S : Settings(Dir)) {
        SCOPED_TRACE(S.Name);
        // A new kit for each setting, so that one assigned in an earlier round cannot make a later
        // one look as if it had arrived.
        TAbZipKit Kit;
        // The counter gives each round its own file, open0.zip, open1.zip and so on, so every kit
        // starts with a newly created archive.
        Kit.SetFileName(JoinPath(Dir, "open" + std::to_string(N++) + ".zip"));
        ASSERT_NE(Kit.ZipArchive(), nullptr);
        // Guards the test itself: a value equal to the archive's default would pass the check
        // below even if Assign did nothing.
        ASSERT_FALSE(S.Reached(*Kit.ZipArchive())) << "the case must show a change";
        S.Assign(Kit);
        EXPECT_TRUE(S.Reached(*Kit.ZipArchive()));
    }
}

TEST(ZipKit, SettingsReachTheNextArchiveThroughWireArchive) {
    const std::string Dir = ScratchDir("zipkit-settings-next");
    TAbZipKit Kit;
    // Built once and used for both loops, so the values checked are the very ones assigned.
    const auto All = Settings(Dir);
    // No archive exists yet, so the component can only store the values. They must all be passed
    // on when SetFileName creates the archive.
    for (const TSetting& S : All) S.Assign(Kit);
    Kit.SetFileName(JoinPath(Dir, "next.zip"));
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    for (const TSetting& S : All) EXPECT_TRUE(S.Reached(*Kit.ZipArchive())) << S.Name;
}

TEST(ZipKit, BaseDirectoryIsJudgedByTheOpenArchive) {
    const std::string Dir = ScratchDir("zipkit-basedir");
    TAbZipKit Kit;
    Kit.SetFileName(JoinPath(Dir, "base.zip"));
    const std::string WithSlash = Dir + "\\";  // the engine's separator, on POSIX too
    Kit.SetBaseDirectory(WithSlash);
    // With an archive open, the component takes back what the archive made of the value instead of
    // keeping the string it was given.
    EXPECT_EQ(Kit.BaseDirectory(), Dir) << "the archive's resulting value: trailing backslash dropped";
    // The archive refuses the folder by raising, and this happens before the component stores the
    // new value.
    EXPECT_THROW(Kit.SetBaseDirectory(JoinPath(Dir, "no-such-folder")), EAbNoSuchDirectory);
    EXPECT_EQ(Kit.BaseDirectory(), Dir) << "the old value stays";
    EXPECT_EQ(Kit.ZipArchive()->BaseDirectory(), Dir);
}

TEST(ZipKit, AMissingBaseDirectoryLeavesTheNextArchiveInvalidAndUnread) {
    const std::string Dir = ScratchDir("zipkit-basedir-next");
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    const std::string Before = ReadFileText(Name);
    TAbZipKit Kit;
    TChangeLog Changes;
    Changes.Attach(Kit);
    Kit.SetBaseDirectory(JoinPath(Dir, "no-such-folder"));  // no archive: only stored
    EXPECT_EQ(Kit.BaseDirectory(), JoinPath(Dir, "no-such-folder"));

    // The stored folder is judged only now, when the new archive receives it. Settings are passed
    // on before the directory is read, so the failure leaves the archive with no items.
    EXPECT_THROW(Kit.SetFileName(Name), EAbNoSuchDirectory);
    EXPECT_EQ(Kit.FileName(), Name);
    EXPECT_EQ(Changes.Count, 0);
    ASSERT_NE(Kit.ZipArchive(), nullptr);
    EXPECT_EQ(Kit.ZipArchive()->Status(), stInvalid);
    EXPECT_EQ(Kit.ZipArchive()->Count(), 0) << "its directory is not read";
    // An archive that could not be set up must not be committed: with its count of 0, a write
    // would replace the five items by an empty archive.
    Kit.ReleaseArchive();
    EXPECT_EQ(ReadFileText(Name), Before);
}

TEST(ZipKit, LogFileSwitchesLoggingAndTheLogRecordsExtraction) {
    const std::string Dir = ScratchDir("zipkit-log");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    const std::string Log = JoinPath(Dir, "kit.log");

    TCurrentDir InOut(Out);
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    Kit.SetFileName(Name);
    // No separate call switches logging on: a name that is not empty does so, for the component
    // and for the archive already open, and an empty name switches it off for both.
    Kit.SetLogFile(Log);
    EXPECT_TRUE(Kit.Logging());
    EXPECT_TRUE(Kit.ZipArchive()->Logging());
    // The mask matches one item of the archive, so a mention of same.txt in the log would show
    // that items passed over are logged too.
    Kit.ExtractMatching("top.txt");
    Kit.SetLogFile("");
    EXPECT_FALSE(Kit.Logging());
    EXPECT_FALSE(Kit.ZipArchive()->Logging());
    Kit.ReleaseArchive();

    const std::string Text = ReadFileText(Log);
    EXPECT_NE(Text.find(" logging "), std::string::npos) << Text;
    EXPECT_NE(Text.find("top.txt extracted "), std::string::npos) << Text;
    EXPECT_EQ(Text.find("same.txt"), std::string::npos) << "only confirmed items are logged";

    TAbZipKit Other;
    // Can open the file for writing because the first kit released it above.
    Other.SetFileName(Name);
    // With an archive open, the log file is created at once, so a bad path raises from the
    // assignment and not from a later extraction.
    EXPECT_THROW(Other.SetLogFile(JoinPath(JoinPath(Dir, "no-such-folder"), "x.log")), EAbBadStream);
}

// ---- Handlers, meters, events ------------------------------------------------------------------

// py-stored.zip with one byte of small.txt's data changed: that item fails its CRC check.
std::string DamagedCopy(const std::string& Dir) {
    // The stored archive is needed here: its item data is not compressed, so the text of small.txt
    // can be found and changed in the raw bytes.
    std::string Data = ReadFileText(JoinPath(ExtractData(), "py-stored.zip"));
    const size_t At = Data.find("hello\n");
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a string.
    EXPECT_NE(At, std::string::npos);
    // hello becomes jello: the length stays the same, so all sizes and offsets in the archive
    // remain right and only the CRC of this item no longer matches.
    Data[At] = 'j';
    const std::string Name = JoinPath(Dir, "damaged.zip");
    WriteFile(Name, Data);
    return Name;
}

TEST(ZipKit, HandlersPassTheComponentOnAndAFailedItemIsSkipped) {
    const std::string Dir = ScratchDir("zipkit-handlers");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = DamagedCopy(Dir);
    TCurrentDir InOut(Out);

    // Owner of the kit and both meters. The test deletes the meters by hand to watch their removal
    // and leaves the kit to its owner.
    TComponent Form;
    auto* Kit = new TAbZipKit(&Form);
    auto* ItemMeter = new TRecordingMeter(&Form);
    auto* ArchiveMeter = new TRecordingMeter(&Form);
    Kit->SetExtractOptions({});
    Kit->SetItemProgressMeter(ItemMeter);
    Kit->SetArchiveProgressMeter(ArchiveMeter);

    std::vector<std::string> Failed, Confirmed;
    std::vector<int> ArchiveProgress;
    int Loads = 0;
    Kit->OnLoad = [&](TComponent& S) {
        EXPECT_EQ(&S, Kit);
        ++Loads;
    };
    Kit->OnProcessItemFailure = [&](TComponent& S, TAbArchiveItem& Item, TAbProcessType Type, TAbErrorClass Class,
                                    int32_t Code) {
        EXPECT_EQ(&S, Kit);
        EXPECT_EQ(Type, ptExtractItem);
        EXPECT_EQ(Class, ecArchiveError);
        EXPECT_EQ(Code, EAbZipBadCRC::Code_);
        Failed.push_back(Item.GetFileName());
    };
    Kit->OnConfirmProcessItem = [&](TComponent& S, TAbArchiveItem& Item, TAbProcessType, bool& Confirm) {
        EXPECT_EQ(&S, Kit);
        EXPECT_TRUE(Confirm) << "confirmed unless the handler says no";
        Confirmed.push_back(Item.GetFileName());
        // Refuses a single item, to tell a refusal from a failure: zeros.bin must be missing from
        // Out without showing up in Failed.
        if (Item.GetFileName() == "zeros.bin") Confirm = false;
    };
    Kit->OnArchiveProgress = [&](TComponent& S, uint8_t Progress, bool& Abort) {
        EXPECT_EQ(&S, Kit);
        EXPECT_FALSE(Abort);
        ArchiveProgress.push_back(Progress);
    };

    // Handlers and meters are in place before this line because OnLoad is raised and the meters
    // are reset while the archive is being opened.
    Kit->SetFileName(Name);
    EXPECT_EQ(Loads, 1);
    EXPECT_EQ(ItemMeter->Resets, 1) << "WireArchive resets both meters";
    EXPECT_EQ(ArchiveMeter->Resets, 1);
    const int32_t Count = Kit->ZipArchive()->Count();
    Kit->ExtractMatching("*.*");

    EXPECT_EQ(Failed, std::vector<std::string>{"small.txt"});
    EXPECT_FALSE(plat::FileExists(JoinPath(Out, "small.txt")));
    EXPECT_FALSE(plat::FileExists(JoinPath(Out, "zeros.bin"))) << "refused by OnConfirmProcessItem";
    // Stored below dir/sub, but written straight into Out because the extract options are empty.
    EXPECT_EQ(ReadFileText(JoinPath(Out, "nested.txt")),
              ReadFileText(JoinPath(JoinPath(JoinPath(JoinPath(ExtractData(), "src"), "dir"), "sub"), "nested.txt")))
        << "items after the failed one are extracted";
    // The handler is asked about every item in the archive, the one it refuses and the one that
    // fails later included.
    EXPECT_EQ(static_cast<int32_t>(Confirmed.size()), Count);
    ASSERT_FALSE(ArchiveProgress.empty());
    // Progress still ends at 100 although one item was refused and another failed.
    EXPECT_EQ(ArchiveProgress.back(), 100);
    EXPECT_EQ(ArchiveMeter->Shown, ArchiveProgress) << "the archive meter shows what the event gets";
    // One reset comes from opening and one from each item the handler was asked about, so ten
    // items would make eleven.
    EXPECT_EQ(ItemMeter->Resets, 1 + Count) << "the item meter is reset for every confirmed item";

    // Removal: a meter that goes away is no longer referred to.
    delete ItemMeter;
    EXPECT_EQ(Kit->ItemProgressMeter(), nullptr);
    // Only the reference to the deleted meter is cleared; the other must survive.
    EXPECT_EQ(Kit->ArchiveProgressMeter(), ArchiveMeter);
    delete ArchiveMeter;
    EXPECT_EQ(Kit->ArchiveProgressMeter(), nullptr);
}

TEST(ZipKit, AMeterOwnedElsewhereIsWatchedToo) {
    // Has no owner, so the kit can learn of its end only by watching the meter itself, not through
    // a common owner as in the test above.
    auto Meter = std::make_unique<TRecordingMeter>();
    TAbZipKit Kit;
    Kit.SetArchiveProgressMeter(Meter.get());
    Meter.reset();
    EXPECT_EQ(Kit.ArchiveProgressMeter(), nullptr);
}

TEST(ZipKit, AnAbortAnsweredAfterAnItemStopsTheExtraction) {
    const std::string Dir = ScratchDir("zipkit-abort");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = JoinPath(Dir, "py.zip");
    fs::copy_file(JoinPath(ExtractData(), "py-deflated.zip"), Name);
    TCurrentDir InOut(Out);
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    Kit.SetFileName(Name);
    int Reports = 0;
    // Reads as Abort = (++Reports == 1): true on the first report, false on any later one. A kit
    // that ignored the answer would go on and raise the count above 1.
    Kit.OnArchiveProgress = [&](TComponent&, uint8_t, bool& Abort) { Abort = ++Reports == 1; };
    EXPECT_THROW(Kit.ExtractMatching("*.*"), EAbUserAbort);
    EXPECT_EQ(Reports, 1);
    // The report comes after the item has been written, and an abort does not undo finished work.
    EXPECT_TRUE(plat::FileExists(JoinPath(Out, "text.txt"))) << "the first item stays";
    EXPECT_FALSE(plat::FileExists(JoinPath(Out, "binary.bin")));
}

TEST(ZipKit, ConfirmOverwriteMayRenameOrRefuse) {
    const std::string Dir = ScratchDir("zipkit-overwrite");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = JoinPath(Dir, "dups.zip");
    fs::copy_file(JoinPath(ExtractData(), "dups.zip"), Name);
    TCurrentDir InOut(Out);
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    Kit.SetFileName(Name);

    WriteFile(JoinPath(Out, "top.txt"), "keep me\n");
    std::vector<std::string> Asked;
    // Target is the full name about to be written and may be changed. Confirm arrives as true, so
    // a handler that leaves it alone agrees to the overwrite.
    Kit.OnConfirmOverwrite = [&](std::string& Target, bool& Confirm) {
        EXPECT_TRUE(Confirm);
        Asked.push_back(Target);
        Confirm = false;
    };
    Kit.ExtractMatching("top.txt");
    EXPECT_EQ(Asked.size(), 1u);
    EXPECT_EQ(ReadFileText(JoinPath(Out, "top.txt")), "keep me\n");

    // Replaces the refusing handler. It changes only the target, so the item goes to renamed.txt
    // and the file that caused the question keeps its text.
    Kit.OnConfirmOverwrite = [&](std::string& Target, bool&) { Target = JoinPath(Out, "renamed.txt"); };
    Kit.ExtractMatching("top.txt");
    EXPECT_EQ(ReadFileText(JoinPath(Out, "top.txt")), "keep me\n");
    EXPECT_EQ(ReadFileText(JoinPath(Out, "renamed.txt")), "top\n");
}

TEST(ZipKit, NeedPasswordAsksTheApplicationAndKeepsTheAnswer) {
    const std::string Dir = ScratchDir("zipkit-password");
    const std::string Name = JoinPath(Dir, "pw.zip");
    fs::copy_file(JoinPath(ExtractData(), "pw-izip-deflated.zip"), Name);
    // The header check tests one byte, so a wrong password gets through it once in 256 (the
    // archive's header bytes are random, made anew with the test data); the item then fails on
    // its data without asking. Another wrong password is tried then.
    for (const char* Wrong : {"wrong", "wrong-2", "wrong-3", "wrong-4"}) {
        // Each attempt gets its own folder, so the check for a missing small.txt cannot be misled
        // by an earlier round.
        const std::string Out = JoinPath(Dir, std::string("out-") + Wrong);
        fs::create_directories(Out);
        TCurrentDir InOut(Out);
        TAbZipKit Kit;
        Kit.SetExtractOptions({});
        // Set before the archive is opened and handed to it on opening; the wrong password is
        // therefore tried first, before the application is asked.
        Kit.SetPassword(Wrong);
        int Asked = 0;
        Kit.OnNeedPassword = [&](TComponent& S, std::string& NewPassword) {
            EXPECT_EQ(&S, &Kit);
            ++Asked;
            NewPassword = "secret";
        };
        Kit.SetFileName(Name);
        Kit.ExtractMatching("small.txt");
        // No question means that the wrong password passed the one-byte check. The item then fails
        // on its data and must leave no file behind; the next password is tried.
        if (Asked == 0) {
            EXPECT_FALSE(fs::exists(fs::path(Out) / "small.txt")) << Wrong;
            continue;
        }
        EXPECT_EQ(Kit.Password(), "secret");
        EXPECT_EQ(ReadFileText(JoinPath(Out, "small.txt")), "hello\n");
        // One round in which the question was asked is enough.
        return;
    }
    // Reached only if all four passwords pass the check, a chance of one in 256 to the fourth
    // power, about one in 4.3 billion.
    ADD_FAILURE() << "the header check let every wrong password through";
}

TEST(ZipKit, WithoutHandlersAFailedItemIsSilent) {
    const std::string Dir = ScratchDir("zipkit-silent");
    const std::string Out = JoinPath(Dir, "out");
    fs::create_directories(Out);
    const std::string Name = DamagedCopy(Dir);
    TCurrentDir InOut(Out);
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    Kit.SetFileName(Name);
    // A failing item raises nothing out of ExtractMatching, with or without a handler. A caller
    // who sets no OnProcessItemFailure learns of the failure only from the missing file.
    EXPECT_NO_THROW(Kit.ExtractMatching("*.*"));
    EXPECT_FALSE(plat::FileExists(JoinPath(Out, "small.txt")));
    EXPECT_TRUE(plat::FileExists(JoinPath(Out, "text.txt")));
    EXPECT_TRUE(plat::FileExists(JoinPath(Out, "runs.bin")));
}

}  // namespace

TEST(ZipKit, AMeterServingAsBothIsForgottenAsBoth) {
    auto Meter = std::make_unique<TRecordingMeter>();
    TAbZipKit Kit;
    Kit.SetItemProgressMeter(Meter.get());
    Kit.SetArchiveProgressMeter(Meter.get());
    // A single removal has to clear both references. Stopping at the first match would leave the
    // other pointing to a destroyed meter.
    Meter.reset();
    EXPECT_EQ(Kit.ItemProgressMeter(), nullptr);
    EXPECT_EQ(Kit.ArchiveProgressMeter(), nullptr);
}

// Folder entries: the extraction by mask never picks them, so only a kit asked for them makes
// the empty ones and dates them all as their entries say (the same DOS time as the archive's
// file, which the file gets); by default the folders are those the files need, dated by the
// system, and no note is sent. A folder entry whose place a file took is told as not made.
TEST(ZipKit, FolderEntriesAreMadeAndDatedOnlyWhenAsked) {
    using abtest::ZipEntry;
    using abtest::ZipText;
    // The order matters. dir/ stands before dir/f.txt, so its date has to survive the writing of
    // that file, which changes the folder's time. The file clash stands before clash/, so the name
    // is already taken when the folder entry's turn comes.
    const std::vector<ZipEntry> Entries = {
        {"empty/", {}, 0, -1, -1, -1, 0x10}, {"dir/", {}, 0, -1, -1, -1, 0x10},
        {"dir/f.txt", ZipText("in dir\n")},  {"clash", ZipText("a file where a folder entry follows\n")},
        {"clash/", {}, 0, -1, -1, -1, 0x10},
    };
    for (const bool Asked : {false, true}) {
        SCOPED_TRACE(Asked ? "asked" : "by default");
        const std::string Dir = ScratchDir(Asked ? "zipkit-folders-asked" : "zipkit-folders-default");
        const std::string Out = JoinPath(Dir, "out");
        fs::create_directories(Out);
        const std::string Name = JoinPath(Dir, "folders.zip");
        WriteFile(Name, abtest::MakeZip(Entries));
        TAbZipKit Kit;
        EXPECT_FALSE(Kit.FolderEntries());
        // Both options are needed for this layout: the stored path has to be kept and the folders
        // on it created, or f.txt would land directly in Out.
        Kit.SetExtractOptions({eoCreateDirs, eoRestorePath});
        Kit.SetFolderEntries(Asked);
        Kit.SetFileName(Name);
        // Sets the target on the open archive, so this test has no need to change the current
        // folder.
        Kit.SetBaseDirectory(Out);
        std::vector<std::pair<std::string, TAbExtractNote>> Notes;
        // Set on the archive and not on the kit, so it can only be attached once SetFileName has
        // created the archive, and it goes away with it.
        Kit.ZipArchive()->OnExtractNote = [&](TAbArchive&, TAbArchiveItem& Item, TAbExtractNote Note,
                                              const std::string&) { Notes.emplace_back(Item.GetFileName(), Note); };
        Kit.ExtractMatching("*.*");

        const fs::path Root(Out);
        // ASSERT, because last_write_time below throws when the file is missing.
        ASSERT_TRUE(fs::is_regular_file(Root / "dir" / "f.txt"));
        EXPECT_TRUE(fs::is_regular_file(Root / "clash"));
        const auto FileTime = fs::last_write_time(Root / "dir" / "f.txt");
        if (Asked) {
            // Exactly two notes are expected: dir/ gets its date checked below but sends no note
            // of its own.
            const std::vector<std::pair<std::string, TAbExtractNote>> Told = {{"empty/", TAbExtractNote::FolderMade},
                                                                              {"clash/", TAbExtractNote::FolderFailed}};
            EXPECT_EQ(Notes, Told);
            ASSERT_TRUE(fs::is_directory(Root / "empty"));
            EXPECT_TRUE(fs::last_write_time(Root / "empty") == FileTime);
            EXPECT_TRUE(fs::last_write_time(Root / "dir") == FileTime);
        } else {
            EXPECT_TRUE(Notes.empty());
            EXPECT_FALSE(fs::exists(Root / "empty"));
            // The file carries the time stored in the archive, the folder that of the extraction,
            // so the two must differ.
            EXPECT_FALSE(fs::last_write_time(Root / "dir") == FileTime) << "dated when its file was written";
        }
    }
}

// The base folder is a name of this system, not a stored name: it is used as it is, whatever
// letters it holds.
TEST(ZipKit, ExtractsIntoAFolderWhoseNameIsNotAscii) {
    const std::string Dir = ScratchDir("zipkit-non-ascii-base");
    // Joined by hand: std::filesystem would take the name through a code page of its own.
#ifdef _WIN32
    const std::string Folder = Dir + "\\j\xFCrgen";  // the ANSI code page's u-umlaut
    // The separator is kept apart so that the expected file names can be built from raw bytes in
    // the same way as the folder.
    const std::string Sep = "\\";
#else
    // The two bytes C3 BC are one letter in UTF-8. The escape ends before the r, which is no hex
    // digit, so the literal needs no split.
    const std::string Folder = Dir + "/j\xC3\xBCrgen";  // UTF-8
    const std::string Sep = "/";
#endif
    ASSERT_TRUE(plat::CreateDir(Folder, nullptr));
    const std::string Name = JoinPath(Dir, "py.zip");
    fs::copy_file(JoinPath(ExtractData(), "py-deflated.zip"), Name);
    TAbZipKit Kit;
    Kit.SetExtractOptions({});
    Kit.SetFileName(Name);
    // The open archive checks that the folder exists, so a name altered on the way would already
    // raise here.
    Kit.SetBaseDirectory(Folder);
    std::vector<int32_t> Failures;
    // Without this handler a failed item would pass in silence; collecting the codes makes an
    // unexpected failure visible together with its cause.
    Kit.OnProcessItemFailure = [&](TComponent&, TAbArchiveItem&, TAbProcessType, TAbErrorClass, int32_t Code) {
        Failures.push_back(Code);
    };
    Kit.ExtractMatching("*.*");
    EXPECT_TRUE(Failures.empty());
    EXPECT_TRUE(plat::FileExists(Folder + Sep + "text.txt"));
    EXPECT_TRUE(plat::FileExists(Folder + Sep + "binary.bin"));
}
