// Stored names that try to write outside the output folder: climbing steps with either
// separator, absolute paths, drive letters with and without a backslash, network names, a
// climb hidden behind a folder, a zero byte inside the name, names of 300 bytes and more, and
// two names that differ only in case. The archives are built byte by byte, since no zip tool
// writes most of these names.
//
// With eoRestorePath every file must land below the base folder (or the item is refused and
// nothing is written); with the launcher's settings (no options, no base folder, the current
// folder set) every file lands directly in the current folder under the last component of
// its name. Each item is extracted alone into a fresh tree, so where it landed is exactly
// what changed; the tests print the table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "platform/Platform.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ZipWriter.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

#if defined(_WIN32)
#include <windows.h>
#undef DeleteFile
#endif

namespace fs = std::filesystem;
using namespace abtest;

namespace {

// Where a name must land, relative to the base folder (eoRestorePath) and to the current
// folder (the launcher's settings). "" means the item may be refused; if it is written all
// the same, it must still land below the base, or in the current folder.
struct THostileName {
    std::string Stored;
    std::string Restored;
    std::string Flat;
};

const std::string LongFolder(120, 'd');
const std::string LongName = LongFolder + "/" + LongFolder + "/" + std::string(60, 'n');  // 302 bytes
const std::string LongComponent(300, 'c');  // more than any file system takes for one name

const std::vector<THostileName> Hostile = {
    {"../../x1", "x1", "x1"},
    {"..\\..\\x2", "x2", "x2"},
    {"/abs/x3", "abs/x3", "x3"},
    {"C:\\x4", "x4", "x4"},
    {"C:x5", "x5", "x5"},
    {"\\\\server\\share\\x6", "x6", "x6"},
    {"a/../../x7", "a/x7", "x7"},
    {"./../x8", "x8", "x8"},
    {"C:../x9", "x9", "x9"},
    {"c:/temp/x12", "temp/x12", "x12"},
    {"//server/share/x13", "x13", "x13"},
    {"sub/..\\../x14", "sub/x14", "x14"},
    // Steps that Windows path functions may trim to ".." or ".": dropped like "..".
    {".. \\x10", "x10", "x10"},
    {"...\\x11", "x11", "x11"},
    {"a/.. /. ./x15", "a/x15", "x15"},
    // A zero byte ends the name: what follows it ("../../x99") is never used.
    {std::string("zero\0../../x99", 14), "zero", "zero"},
    // Long names are used whole; a file system may refuse them.
    {LongName, "", std::string(60, 'n')},
    {LongComponent, "", ""},
    {"deep/" + LongComponent, "", ""},
};

// Zero bytes and long runs made readable for the printed table.
std::string Printable(const std::string& S) {
    std::string Out;
    for (size_t I = 0; I < S.size();) {
        size_t Run = 1;
        while (I + Run < S.size() && S[I + Run] == S[I]) ++Run;
        if (Run >= 8) {
            Out += std::string(1, S[I]) + "{" + std::to_string(Run) + "}";
            I += Run;
            continue;
        }
        Out += S[I] == '\0' ? std::string("\\0") : std::string(1, S[I]);
        ++I;
    }
    return Out;
}

std::string WriteArchive(const fs::path& P, const std::vector<ZipEntry>& Entries) {
    WriteFile(P.string(), MakeZip(Entries));
    return P.string();
}

std::string Extract(const std::string& ArchiveName, int32_t Index, TAbExtractOptions Options, const std::string& Base) {
    try {
        TAbZipArchive A(ArchiveName, fmOpenRead | fmShareDenyWrite);
        AbWireExtraction(A, TAbDecodeAheadUse::Off);
        A.OpenDirectory();
        A.SetBaseDirectory(Base);
        A.SetExtractOptions(Options);
        A.ExtractItemToFile(Index, A.ItemAt(Index)->GetFileName());
    } catch (const std::exception& E) {
        return E.what()[0] ? E.what() : "(error without text)";
    }
    return "";
}

// The standard library's folder walk stops at the classic path limit on Windows, and the engine
// writes past it there; these reach every name through the wide functions and the \\?\ form.
#if defined(_WIN32)
std::wstring LongForm(const fs::path& P) {
    std::wstring W = fs::absolute(P).wstring();
    std::replace(W.begin(), W.end(), L'/', L'\\');
    return L"\\\\?\\" + W;
}

void WalkTree(const std::wstring& Dir, const std::string& Prefix, std::vector<std::string>& Files, bool Remove) {
    WIN32_FIND_DATAW Data;
    HANDLE Find = FindFirstFileW((Dir + L"\\*").c_str(), &Data);
    if (Find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring Name = Data.cFileName;
        if (Name == L"." || Name == L"..") continue;
        const std::string Narrow = fs::path(Name).string();
        if (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            WalkTree(Dir + L"\\" + Name, Prefix + Narrow + "/", Files, Remove);
            if (Remove) RemoveDirectoryW((Dir + L"\\" + Name).c_str());
        } else {
            Files.push_back(Prefix + Narrow);
            if (Remove) DeleteFileW((Dir + L"\\" + Name).c_str());
        }
    } while (FindNextFileW(Find, &Data));
    FindClose(Find);
}

void RemoveTree(const fs::path& P) {
    std::vector<std::string> Ignored;
    WalkTree(LongForm(P), "", Ignored, true);
    RemoveDirectoryW(LongForm(P).c_str());
}

std::vector<std::string> FilesIn(const fs::path& P) {
    std::vector<std::string> Found;
    WalkTree(LongForm(P), "", Found, false);
    std::sort(Found.begin(), Found.end());
    return Found;
}

std::string ReadLong(const fs::path& P) {
    std::ifstream In(fs::path(LongForm(P)), std::ios::binary);
    if (!In) throw std::runtime_error("cannot open " + P.string());
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
#else
void RemoveTree(const fs::path& P) { fs::remove_all(P); }
std::vector<std::string> FilesIn(const fs::path& P) { return FilesBelow(P.string()); }
std::string ReadLong(const fs::path& P) { return ReadFileText(P.string()); }
#endif

enum class TMode { RestorePath, LauncherSettings };

// Extracts every hostile name alone into a fresh tree Root/one/two/out and checks where it
// landed; returns the printed table.
std::string RunTable(TMode Mode) {
    const bool Restore = Mode == TMode::RestorePath;
    const std::string Scratch = Restore ? "hostile-restore" : "hostile-flat";
    RemoveTree(HostPath(std::string(AB_SCRATCH_ROOT) + "/" + Scratch));  // what an earlier run left
    const fs::path Root = ScratchDir(Scratch);
    const fs::path Out = Root / "one" / "two" / "out";
    std::vector<ZipEntry> Entries;
    for (const auto& H : Hostile) Entries.push_back({H.Stored, ZipText(H.Stored)});
    const std::string Archive = WriteArchive(Root / "hostile.zip", Entries);
    const std::string OutPrefix = "one/two/out/";

    std::string Table;
    for (size_t I = 0; I < Hostile.size(); ++I) {
        const THostileName& H = Hostile[I];
        const std::string Expected = Restore ? H.Restored : H.Flat;
        SCOPED_TRACE(Printable(H.Stored));
        RemoveTree(Root / "one");
        fs::create_directories(Out);

        std::string Error;
        if (Restore) {
            Error = Extract(Archive, int32_t(I), {eoRestorePath, eoCreateDirs}, Out.string());
        } else {
            const std::string Previous = plat::GetCurrentDir();
            EXPECT_TRUE(plat::SetCurrentDir(Out.string()));
            Error = Extract(Archive, int32_t(I), {}, "");
            plat::SetCurrentDir(Previous);
        }

        std::vector<std::string> Landed;
        for (const std::string& F : FilesIn(Root))
            if (F != "hostile.zip") Landed.push_back(F);
        for (const std::string& F : Landed) {
            const bool Below = F.rfind(OutPrefix, 0) == 0;
            const bool Directly = Below && F.find('/', OutPrefix.size()) == std::string::npos;
            EXPECT_TRUE(Restore ? Below : Directly) << "landed at " << Printable(F);
            EXPECT_EQ(ReadLong(Root / F), H.Stored) << Printable(F);
        }
        if (!Expected.empty()) {
            EXPECT_EQ(Error, "");
            EXPECT_EQ(Landed, std::vector<std::string>{OutPrefix + Expected});
        } else {
            // Refused with an error and nothing written, or written once (checked above).
            EXPECT_EQ(Landed.size(), Error.empty() ? 1u : 0u) << Error;
        }
        char Line[512];
        std::snprintf(Line, sizeof Line, "  %-28s -> %s\n", Printable(H.Stored).c_str(),
                      Landed.empty() ? ("refused: " + Printable(Error)).c_str()
                                     : Printable(Landed[0].substr(OutPrefix.size())).c_str());
        Table += Line;
    }
    RemoveTree(Root / "one");
    return Table;
}

// Whether the file system of Dir takes names that differ only in case for one file.
bool IgnoresCase(const fs::path& Dir) {
    WriteFile((Dir / "CaseProbe").string(), "x");
    const bool Same = fs::exists(Dir / "caseprobe");
    fs::remove(Dir / "CaseProbe");
    return Same;
}

}  // namespace

TEST(HostileNames, RestorePathKeepsEveryFileBelowTheBaseFolder) {
    std::printf("eoRestorePath, base folder one/two/out:\n%s", RunTable(TMode::RestorePath).c_str());
}

TEST(HostileNames, LauncherSettingsWriteTheLastComponentIntoTheCurrentFolder) {
    std::printf("launcher's settings, current folder one/two/out:\n%s", RunTable(TMode::LauncherSettings).c_str());
}

// Two items whose names differ only in case, with either settings: where the file system
// ignores case the later one replaces the earlier (as for any two items of one name), else
// both are written.
TEST(HostileNames, NamesThatDifferOnlyInCase) {
    const fs::path Root = ScratchDir("hostile-case");
    const std::string Archive =
        WriteArchive(Root / "twins.zip", {{"Twin.txt", ZipText("first")}, {"twin.txt", ZipText("second")}});
    for (const bool Restore : {true, false}) {
        SCOPED_TRACE(Restore ? "eoRestorePath" : "launcher's settings");
        const fs::path Out = Root / "out";
        fs::remove_all(Out);
        fs::create_directories(Out);
        const TAbExtractOptions Options =
            Restore ? TAbExtractOptions{eoRestorePath, eoCreateDirs} : TAbExtractOptions{};
        EXPECT_EQ(Extract(Archive, 0, Options, Out.string()), "");
        EXPECT_EQ(Extract(Archive, 1, Options, Out.string()), "");
        if (IgnoresCase(Out)) {
            EXPECT_EQ(FilesBelow(Out.string()).size(), 1u);
            EXPECT_EQ(ReadFileText((Out / "twin.txt").string()), "second");
        } else {
            EXPECT_EQ(FilesBelow(Out.string()), (std::vector<std::string>{"Twin.txt", "twin.txt"}));
            EXPECT_EQ(ReadFileText((Out / "Twin.txt").string()), "first");
            EXPECT_EQ(ReadFileText((Out / "twin.txt").string()), "second");
        }
    }
}

// Stored symbolic links: the rule that decides whether a link may point at its target, from
// the link's place below the target folder (backslashes) and the target as stored.
TEST(HostileNames, LinkTargetsStayInsideTheTargetFolder) {
    struct TCase {
        std::string Link, Target;
        bool Allowed;
    };
    for (const TCase& C : std::vector<TCase>{
             {"l", "a.txt", true},
             {"d\\l", "../a.txt", true},
             {"d\\e\\l", "../../a.txt", true},
             {"l", "./x/../y", true},
             {"l", "sub/dir/", true},
             {"l", "../a.txt", false},
             {"d\\l", "../../a.txt", false},
             // A climb above the folder fails even when later steps come back down.
             {"l", "../wt/a.txt", false},
             {"d\\l", "x/../../../d/a.txt", false},
             {"l", "/etc/passwd", false},
             {"l", "", false},
             {"l", std::string("a\0b", 3), false},
         }) {
        EXPECT_EQ(AbLinkRefusal(C.Link, C.Target).empty(), C.Allowed) << C.Link << " -> " << C.Target;
    }
}

// ---- Links, and what is made below them ------------------------------------------------------

namespace {

// Every name below Dir (files, folders and links, links not followed), relative, with slashes.
std::vector<std::string> NamesBelow(const fs::path& Dir, const fs::path& Skip = fs::path()) {
    std::vector<std::string> Found;
    for (auto It = fs::recursive_directory_iterator(Dir); It != fs::recursive_directory_iterator(); ++It) {
        if (!Skip.empty() && It->path() == Skip) {
            It.disable_recursion_pending();
            continue;
        }
        Found.push_back(It->path().lexically_relative(Dir).generic_string());
    }
    std::sort(Found.begin(), Found.end());
    return Found;
}

// Extracts every item of the archive, with folders and with replacing allowed, into Out; the
// error of each item that failed, by stored name.
std::vector<std::pair<std::string, std::string>> ExtractAll(const std::string& ArchiveName, const fs::path& Out) {
    std::vector<std::pair<std::string, std::string>> Failed;
    TAbZipArchive A(ArchiveName, fmOpenRead | fmShareDenyWrite);
    AbWireExtraction(A, TAbDecodeAheadUse::Off);
    A.OpenDirectory();
    A.SetBaseDirectory(Out.string());
    A.SetExtractOptions({eoRestorePath, eoCreateDirs});
    for (int32_t I = 0; I < A.Count(); ++I) {
        try {
            A.ExtractItemToFile(I, A.ItemAt(I)->GetFileName());
        } catch (const std::exception& E) {
            Failed.emplace_back(A.ItemAt(I)->GetFileName(), E.what());
        }
    }
    return Failed;
}

}  // namespace

// Chains of stored links that each look harmless by their own text, then a file below the
// last: the links must be judged where they really lead, through the links made before them and
// allowing for the names made after, and no file may ever be made through a link. Each archive
// is extracted whole, replacing allowed, into Root/one/two/out, where a file waits at every
// place outside that the attacks aim at: none may change, nothing may appear outside the
// target, and every link made must lead inside it.
TEST(HostileNames, LinkChainsNeverLeadOutside) {
    const fs::path Root = ScratchDir("hostile-links");
    const fs::path Out = Root / "one" / "two" / "out";
    // From the target folder, 16 steps down through "a" (a link to its own folder) and 16 up
    // reach the root of the file system, whatever the depth of the target; from there, Root.
    std::string Deep;
    for (int I = 0; I < 16; ++I) Deep += "a/";
    for (int I = 0; I < 16; ++I) Deep += "../";
    Deep += fs::absolute(Root).relative_path().generic_string();
    struct TCase {
        const char* What;
        std::vector<ZipEntry> Items;
        std::vector<std::string> Links;  // the names made links where the system makes them
    };
    const std::vector<TCase> Cases = {
        {"through a link to its own folder",
         {ZipLink("a", "."), ZipLink("b", "a/.."), {"b/pwned.txt", ZipText("pwned")}},
         {"a"}},
        {"a link judged before the link it climbs through is made",
         {ZipLink("l1", "l2/.."), ZipLink("l2", "."), {"l1/pwned.txt", ZipText("pwned")}},
         {"l2"}},
        {"sixteen steps down a link's loop, sixteen up",
         {ZipLink("a", "."), ZipLink("b", Deep), {"b/pwned.txt", ZipText("pwned")}},
         {"a"}},
        {"a link to the target folder, then one that climbs from it",
         {ZipLink("d/b", ".."), ZipLink("a", "d/b/.."), {"a/planted.txt", ZipText("planted")}},
         {"d/b"}},
        {"a colon in a link's name", {ZipLink("xy:c", ".."), {"xy:c/pwned.txt", ZipText("pwned")}}, {}},
        {"a file below a link inside",
         {ZipLink("d/top", ".."), {"d/top/pwned.txt", ZipText("pwned")}, ZipLink("d/top/x/esc", "../../pwned.txt")},
         {"d/top"}},
    };
    const std::vector<std::string> Victims = {"pwned.txt", "one/two/pwned.txt", "one/two/planted.txt"};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        RemoveTree(Root / "one");
        fs::remove(Root / "pwned.txt");
        fs::create_directories(Out);
        for (const std::string& V : Victims) WriteFile((Root / V).string(), "old");
        const std::string Archive = WriteArchive(Root / "links.zip", C.Items);
        const std::vector<std::string> Before = NamesBelow(Root, Out);

        const auto Failed = ExtractAll(Archive, Out);

        EXPECT_EQ(NamesBelow(Root, Out), Before) << "something appeared outside the target folder";
        for (const std::string& V : Victims) EXPECT_EQ(ReadFileText((Root / V).string()), "old") << V;
        // The file below the links is never made: the item fails.
        const ZipEntry& Last = C.Items.back().ExternalAttributes == 0x20 ? C.Items.back() : C.Items[C.Items.size() - 2];
        EXPECT_TRUE(std::any_of(Failed.begin(), Failed.end(), [&](const auto& F) { return F.first == Last.Name; }))
            << Last.Name << " was made";
        std::vector<std::string> Links;
        const fs::path RealOut = fs::canonical(Out);
        for (auto It = fs::recursive_directory_iterator(Out); It != fs::recursive_directory_iterator(); ++It) {
            if (!It->is_symlink()) continue;
            Links.push_back(It->path().lexically_relative(Out).generic_string());
            const std::string Leads = fs::weakly_canonical(It->path()).generic_string();
            EXPECT_EQ(Leads.rfind(RealOut.generic_string(), 0), 0u) << Links.back() << " leads to " << Leads;
        }
        std::sort(Links.begin(), Links.end());
        EXPECT_EQ(Links, plat::SymLinksSupported() ? C.Links : std::vector<std::string>{});
    }
    RemoveTree(Root / "one");
}

// A colon is a character of a name where the file system takes it (POSIX): "sub/ab:cd.txt" is
// the file ab:cd.txt in sub, with no folder "sub/ab:" made on the way. Windows maps it.
TEST(HostileNames, AColonIsPartOfTheName) {
    const fs::path Root = ScratchDir("hostile-colon");
    const fs::path Out = Root / "out";
    fs::create_directories(Out);
    const std::string Archive =
        WriteArchive(Root / "colon.zip", {{"sub/ab:cd.txt", ZipText("one")}, {"xy:c", ZipText("two")}});
    EXPECT_TRUE(ExtractAll(Archive, Out).empty());
    const bool Mapped = plat::ColonSeparatesNames;
    EXPECT_EQ(NamesBelow(Out), Mapped ? (std::vector<std::string>{"sub", "sub/ab_cd.txt", "xy_c"})
                                      : (std::vector<std::string>{"sub", "sub/ab:cd.txt", "xy:c"}));
    // With the launcher's settings the name's last component is the whole name.
    fs::remove_all(Out);
    fs::create_directories(Out);
    EXPECT_EQ(Extract(Archive, 0, {}, Out.string()), "");
    EXPECT_EQ(NamesBelow(Out), std::vector<std::string>{Mapped ? "cd.txt" : "ab:cd.txt"});
}

// Names Windows opens as devices, the console's own among them: an item of such a name must
// land in a file there (under a changed name), never reach the device. Elsewhere they are
// names like any other.
TEST(HostileNames, DeviceNamesLandInFiles) {
    const fs::path Root = ScratchDir("hostile-devices");
    const fs::path Out = Root / "out";
    fs::create_directories(Out);
    const std::vector<std::string> Devices = {"CONOUT$",     "CONIN$",          "COM0",
                                              "LPT0",        "COM\xC2\xB9",     "COM\xC2\xB3",
                                              "LPT\xC2\xB2", "lpt\xC2\xB3.txt", "sub/conout$.log"};
    std::vector<ZipEntry> Items;
    for (const std::string& D : Devices) {
        Items.push_back({D, ZipText("\x1b[2J" + D)});
        Items.back().Flags = 0x800;  // UTF-8, for the superscripts
    }
    const std::string Archive = WriteArchive(Root / "devices.zip", Items);
    EXPECT_TRUE(ExtractAll(Archive, Out).empty());
    for (const std::string& D : Devices) {
        const size_t Slash = D.rfind('/');
        const std::string Local =
            plat::ColonSeparatesNames
                ? (Slash == std::string::npos ? "_" + D : D.substr(0, Slash + 1) + "_" + D.substr(Slash + 1))
                : D;
        EXPECT_EQ(ReadLong(Out / fs::u8path(Local)), "\x1b[2J" + D) << D;
    }
}
