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
        AbWireExtraction(A, TAbDecodeAhead::Off);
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
