// The platform layer: the same cases run on both targets, so that the POSIX build behaves the
// way the Windows program the engine was written for does (read-only files, sharing, local
// DOS times, backslash paths). Where the two systems differ on purpose the table says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/Classes.h"
#include "platform/Platform.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"

namespace {

using abtest::ReadFileText;
using abtest::ScratchFolder;
using abtest::WriteFile;

// Whether Name opens in Mode; the handle is closed again at once.
bool Opens(const std::string& Name, uint16_t Mode) {
    const plat::FileHandle H = Mode == fmCreate ? plat::FileCreate(Name) : plat::FileOpen(Name, Mode);
    if (H == plat::InvalidFileHandle) return false;
    plat::FileClose(H);
    return true;
}

uint32_t DosDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
    const uint32_t Date = static_cast<uint32_t>(((Year - 1980) << 9) | (Month << 5) | Day);
    const uint32_t Time = static_cast<uint32_t>((Hour << 11) | (Minute << 5) | (Second / 2));
    return (Date << 16) | Time;
}

// ---- Code pages ------------------------------------------------------------------------

TEST(CodePages, AsciiPassesBothWays) {
    std::string All;
    for (int B = 0; B < 0x80; ++B) All += static_cast<char>(B);
    All += "README.TXT sub/dir\\name";
    EXPECT_EQ(plat::OemToUtf8(All), All);
    EXPECT_EQ(plat::Utf8ToOem(All), All);
    EXPECT_EQ(plat::AnsiToUtf8(All), All);
    EXPECT_EQ(plat::Utf8ToAnsi(All), All);
    EXPECT_EQ(plat::OemToUtf8(""), "");
}

// OEM is code page 437: on POSIX always, on Windows as Wine and a Western system set it up.
TEST(CodePages, Cp437ToUtf8) {
    struct Case {
        const char* Oem;
        const char* Utf8;
    };
    const Case Cases[] = {
        {"\x81", "\xC3\xBC"},                    // u with diaeresis
        {"\x80", "\xC3\x87"},                    // C cedilla, first of the upper half
        {"\x84", "\xC3\xA4"},                    // a with diaeresis
        {"\x8E", "\xC3\x84"},                    // A with diaeresis
        {"\x94", "\xC3\xB6"},                    // o with diaeresis
        {"\x99", "\xC3\x96"},                    // O with diaeresis
        {"\x9A", "\xC3\x9C"},                    // U with diaeresis
        {"\xE1", "\xC3\x9F"},                    // sharp s
        {"\x9E", "\xE2\x82\xA7"},                // peseta sign, three bytes
        {"\x9F", "\xC6\x92"},                    // f with hook
        {"\xC9", "\xE2\x95\x94"},                // box drawing
        {"\xE6", "\xC2\xB5"},                    // micro sign
        {"\xFF", "\xC2\xA0"},                    // no-break space, last byte
        {"M\x81LLER.TXT", "M\xC3\xBCLLER.TXT"},  // mixed with ASCII
        {"\x01\x1F\x7F", "\x01\x1F\x7F"},        // control bytes stay as they are
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Oem);
        EXPECT_EQ(plat::OemToUtf8(C.Oem), C.Utf8);
        EXPECT_EQ(plat::Utf8ToOem(C.Utf8), C.Oem);
    }
}

TEST(CodePages, EveryOemByteRoundTrips) {
    for (int B = 1; B < 256; ++B) {
        const std::string Oem(1, static_cast<char>(B));
        const std::string Utf8 = plat::OemToUtf8(Oem);
        if (B >= 0x80) {
            EXPECT_GE(Utf8.size(), 2u) << "byte " << B;
        }
        EXPECT_EQ(plat::Utf8ToOem(Utf8), Oem) << "byte " << B;
    }
}

// A code page named by the user for names stored without the UTF-8 flag: its spellings, and
// text of it in UTF-8 (the system's tables on Windows, iconv on POSIX).
TEST(CodePages, ANamedCodePageConverts) {
    struct Case {
        const char* Name;
        const char* Text;
        const char* Utf8;
    };
    const Case Cases[] = {
        {"932", "\x93\xfa\x96\x7b\x8c\xea.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},  // Shift-JIS
        {"CP932", "\x95\x5c", "\xE8\xA1\xA8"},  // a second byte that is a backslash in ASCII
        {"cp866", "\x8f\xe0\xa8\xa2\xa5\xe2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"936", "\xd6\xd0\xce\xc4", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"949", "\xc7\xd1", "\xED\x95\x9C"},
        {"852", "\xa5", "\xC4\x85"},  // a with ogonek
        {"437", "\x81", "\xC3\xBC"},
        {"utf-8", "\xC3\xA4", "\xC3\xA4"},
        {"UTF8", "plain", "plain"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string CodePage = plat::CodePageName(C.Name);
        ASSERT_FALSE(CodePage.empty());
        EXPECT_EQ(plat::ToUtf8FromCodePage(CodePage, C.Text), C.Utf8);
    }
    for (const char* Unknown : {"", "no-such-code-page", "cp", "99999"})
        EXPECT_EQ(plat::CodePageName(Unknown), "") << Unknown;
}

TEST(CodePages, UnmappableBecomesQuestionMark) {
    EXPECT_EQ(plat::Utf8ToOem("\xE2\x82\xAC"), "?");  // euro sign: not in code page 437
    EXPECT_EQ(plat::Utf8ToOem("a\xE4\xB8\xAD"
                              "b"),
              "a?b");  // CJK ideograph
}

#ifndef _WIN32
TEST(CodePages, UnmappableAndMalformedUtf8BecomeQuestionMarks) {
    struct Case {
        const char* Utf8;
        const char* Oem;
    };
    const Case Cases[] = {
        {"\xE2\x82\xAC", "?"},  // euro sign: not in code page 437
        {"a\xE4\xB8\xAD"
         "b",
         "a?b"},                    // CJK ideograph
        {"\xF0\x9F\x98\x80", "?"},  // four-byte sequence
        {"\xFC", "?"},              // a Latin-1 byte, not UTF-8
        {"\xC3", "?"},              // sequence cut off at the end
        {"\xC3(", "?("},            // lead byte without continuation
        {"\x80x", "?x"},            // stray continuation byte
        {"\xC0\xAF", "??"},         // overlong form of '/': never a separator
        {"\xED\xA0\x80", "???"},    // UTF-16 surrogate
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Utf8);
        EXPECT_EQ(plat::Utf8ToOem(C.Utf8), C.Oem);
    }
}

TEST(CodePages, Utf8IsTheAnsiCodePage) {
    const std::string Text = "M\xC3\xBCller \xE2\x82\xAC";
    EXPECT_EQ(plat::Utf8ToAnsi(Text), Text);
    EXPECT_EQ(plat::AnsiToUtf8(Text), Text);
}
#else
// Wine and a Western Windows run with ANSI code page 1252 (the bytes m_reseller.bin keeps).
TEST(CodePages, Utf8AndWindowsAnsi) {
    struct Case {
        const char* Utf8;
        const char* Ansi;
    };
    const Case Cases[] = {
        {"M\xC3\xBCller", "M\xFCller"},
        {"\xE2\x82\xAC", "\x80"},  // the euro sign has a place in 1252, not in Latin-1
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Utf8);
        EXPECT_EQ(plat::Utf8ToAnsi(C.Utf8), C.Ansi);
        EXPECT_EQ(plat::AnsiToUtf8(C.Ansi), C.Utf8);
    }
    EXPECT_EQ(plat::Utf8ToAnsi("\xE6\x97\xA5"), "?");  // no place in 1252
}
#endif

// Names Windows cannot hold, as an extracted item is called there instead.
TEST(LocalNames, WindowsSafeRelativePath) {
    struct Case {
        const char* Stored;
        const char* Safe;
    };
    const Case Cases[] = {
        {"plain.txt", "plain.txt"},
        {"dir\\sub\\a.txt", "dir\\sub\\a.txt"},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},  // not touched
        {"CON", "_CON"},
        {"CON.txt", "_CON.txt"},
        {"con.tar.gz", "_con.tar.gz"},
        {"aux", "_aux"},
        {"Nul.log", "_Nul.log"},
        {"prn", "_prn"},
        {"COM1", "_COM1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"com1 .txt", "_com1 .txt"},              // Windows drops the blanks before the dot
        {"dir\\aux\\x.txt", "dir\\_aux\\x.txt"},  // a folder too
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"COM10", "COM10"},
        {"COM0", "_COM0"},
        {"lpt0.txt", "_lpt0.txt"},
        {"CONIN$", "_CONIN$"},
        {"conout$", "_conout$"},
        {"CONOUT$.log", "_CONOUT$.log"},
        {"CONOUT", "CONOUT"},
        {"COM\xC2\xB9", "_COM\xC2\xB9"},  // superscript one
        {"com\xC2\xB2.txt", "_com\xC2\xB2.txt"},
        {"LPT\xC2\xB3", "_LPT\xC2\xB3"},
        {"LPT\xE2\x81\xB4", "LPT\xE2\x81\xB4"},  // a superscript four is no digit to Windows
        {"COM\xC2\xB9\xC2\xB9", "COM\xC2\xB9\xC2\xB9"},
        {"LPT", "LPT"},
        {"xcon.txt", "xcon.txt"},
        {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
        {"tab\there\x01\x1F.txt", "tab_here__.txt"},
        {"name.", "name_"},
        {"name. .", "name___"},
        {"dir. \\x.txt", "dir__\\x.txt"},
        {"CON.", "CON_"},  // the dot is gone, and "CON_" is no device
        {"folder\\", "folder\\"},
        {"..", ".."},  // names no file: left to be refused, never made "__"
        {". .", ". ."},
        {"", ""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Stored);
        EXPECT_EQ(plat::WindowsSafeRelativePath(C.Stored), C.Safe);
#ifdef _WIN32
        EXPECT_EQ(plat::LocalRelativePath(C.Stored), C.Safe);
#else
        EXPECT_EQ(plat::LocalRelativePath(C.Stored), C.Stored);  // POSIX names stay as they are
#endif
    }
}

// ---- Files and folders -------------------------------------------------------------------

TEST(Files, ExistenceOfFilesAndFolders) {
    ScratchFolder Dir("plat-exists");
    WriteFile(Dir / "file.txt", "x");
    ASSERT_TRUE(plat::CreateDir(Dir / "sub"));
    struct Case {
        std::string Name;
        bool IsFile, IsFolder;
    };
    const Case Cases[] = {
        {Dir / "file.txt", true, false}, {Dir / "sub", false, true},      {Dir / "sub\\", false, true},
        {Dir.Path(), false, true},       {Dir / "missing", false, false}, {Dir / "missing\\file.txt", false, false},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(plat::FileExists(C.Name), C.IsFile);
        EXPECT_EQ(plat::DirectoryExists(C.Name), C.IsFolder);
    }
}

// Names in any script, and paths longer than Windows' classic limit of 260 characters, reach
// the file system whole through every call: Windows takes them through the wide functions
// (and the \\?\ form), POSIX as the UTF-8 bytes they are.
TEST(Files, NamesOfEveryScriptAndLongPaths) {
    ScratchFolder Dir("plat-names");
    std::string Long = Dir.Path();
    for (int I = 0; I < 6; ++I) Long += "\\" + std::string(48, static_cast<char>('a' + I));
    const std::string Names[] = {
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",                                      // Japanese
        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",          // Greek
        "\xD0\x9A\xD0\xB8\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBB\xD0\xB8\xD1\x86\xD0\xB0",  // Cyrillic
        "\xC3\x84rger",                                                              // in the ANSI code page too
    };
    ASSERT_GT(Long.size() + 12, 300u);
    // The long folder, one level at a time.
    for (size_t At = Dir.Path().size() + 1; At <= Long.size();) {
        const size_t End = std::min(Long.find('\\', At), Long.size());
        ASSERT_TRUE(plat::CreateDir(Long.substr(0, End))) << End;
        At = End + 1;
    }
    for (const std::string& Base : {Dir.Path(), Long}) {
        for (const std::string& Name : Names) {
            SCOPED_TRACE(Name + " in a folder of " + std::to_string(Base.size()) + " bytes");
            const std::string Sub = Base + "\\" + Name;
            const std::string File = Sub + "\\" + Name + ".txt";
            const std::string Other = Sub + "\\" + Name + "-2.txt";
            ASSERT_TRUE(plat::CreateDir(Sub));
            EXPECT_TRUE(plat::DirectoryExists(Sub));
            const plat::FileHandle H = plat::FileCreateNew(File);
            ASSERT_NE(H, plat::InvalidFileHandle);
            EXPECT_EQ(plat::FileWrite(H, Name.data(), static_cast<int32_t>(Name.size())),
                      static_cast<int32_t>(Name.size()));
            plat::FileClose(H);
            EXPECT_TRUE(plat::FileExists(File));
            if (Base == Dir.Path()) {
                // Seen from outside the platform layer, under its own name (not under the
                // letters its UTF-8 bytes would be in some code page).
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(abtest::NativePath(File))));
            }
            EXPECT_TRUE(plat::NameInUse(File));
            EXPECT_NE(plat::GetFileAttributes(File), -1);
            EXPECT_NE(plat::FileGetDate(File), -1);
            EXPECT_TRUE(plat::FileReplaceable(File));
            EXPECT_EQ(plat::FileCreateNew(File), plat::InvalidFileHandle) << "the name is taken";
            ASSERT_TRUE(plat::RenameReplacing(File, Other));
            EXPECT_FALSE(plat::FileExists(File));
            const plat::FileHandle R = plat::FileOpen(Other, 0);
            ASSERT_NE(R, plat::InvalidFileHandle);
            std::string Back(Name.size(), '\0');
            EXPECT_EQ(plat::FileRead(R, &Back[0], static_cast<int32_t>(Back.size())),
                      static_cast<int32_t>(Back.size()));
            plat::FileClose(R);
            EXPECT_EQ(Back, Name);
            EXPECT_TRUE(plat::DeleteFile(Other));
            EXPECT_TRUE(plat::RemoveDir(Sub));
            EXPECT_FALSE(plat::DirectoryExists(Sub));
        }
    }
    // The current folder and full paths give names back as they were given.
    const std::string Previous = plat::GetCurrentDir();
    const std::string Here = Dir / Names[1];
    ASSERT_TRUE(plat::CreateDir(Here));
    ASSERT_TRUE(plat::SetCurrentDir(Here));
    EXPECT_EQ(plat::GetCurrentDir(), plat::ExpandFileName(Here));
    EXPECT_EQ(plat::ExpandFileName(Names[2]), plat::ExpandFileName(Here) + "\\" + Names[2]);
    ASSERT_TRUE(plat::SetCurrentDir(Previous));
    EXPECT_TRUE(plat::RemoveDir(Here));
    // Taken down again here: the test helpers' own folder walk stops at Windows' classic limit.
    for (std::string Path = Long; Path.size() > Dir.Path().size(); Path.erase(Path.rfind('\\')))
        EXPECT_TRUE(plat::RemoveDir(Path)) << Path.size();
}

TEST(Files, CreateDirReportsTheSystemsErrorCode) {
    ScratchFolder Dir("plat-mkdir");
    int32_t Code = 0;
    ASSERT_TRUE(plat::CreateDir(Dir / "a", &Code));
    EXPECT_TRUE(plat::DirectoryExists(Dir / "a"));

    Code = 0;
    EXPECT_FALSE(plat::CreateDir(Dir / "a", &Code));  // exists already
    EXPECT_NE(Code, 0);
    const std::string Text = plat::OsErrorText(Code);
    EXPECT_FALSE(Text.empty());
    // The text is meant to be embedded in a sentence: no line break or full stop at its end.
    EXPECT_NE(Text.back(), '\n');
    EXPECT_NE(Text.back(), '.');

    Code = 0;
    EXPECT_FALSE(plat::CreateDir(Dir / "missing\\b", &Code));  // one level at a time
    EXPECT_NE(Code, 0);
    EXPECT_FALSE(plat::DirectoryExists(Dir / "missing"));
}

TEST(Files, DeleteFileAndRemoveDir) {
    ScratchFolder Dir("plat-delete");
    WriteFile(Dir / "f", "data");
    ASSERT_TRUE(plat::CreateDir(Dir / "d"));

    EXPECT_FALSE(plat::DeleteFile(Dir / "d"));  // a folder is not a file
    EXPECT_TRUE(plat::DirectoryExists(Dir / "d"));
    EXPECT_TRUE(plat::DeleteFile(Dir / "f"));
    EXPECT_FALSE(plat::FileExists(Dir / "f"));
    EXPECT_FALSE(plat::DeleteFile(Dir / "f"));  // already gone

    WriteFile(Dir / "d\\inner", "");
    EXPECT_FALSE(plat::RemoveDir(Dir / "d"));  // not empty
    ASSERT_TRUE(plat::DeleteFile(Dir / "d\\inner"));
    EXPECT_TRUE(plat::RemoveDir(Dir / "d"));
    EXPECT_FALSE(plat::DirectoryExists(Dir / "d"));
}

TEST(Files, AttributesOfFilesAndFolders) {
    ScratchFolder Dir("plat-attrs");
    WriteFile(Dir / "f.txt", "x");
    const int64_t FileAttr = plat::GetFileAttributes(Dir / "f.txt");
    ASSERT_NE(FileAttr, -1);
    EXPECT_EQ(FileAttr & (plat::faDirectory | plat::faReadOnly), 0);
    const int64_t DirAttr = plat::GetFileAttributes(Dir.Path());
    ASSERT_NE(DirAttr, -1);
    EXPECT_NE(DirAttr & plat::faDirectory, 0);
    EXPECT_EQ(plat::GetFileAttributes(Dir / "missing"), -1);
    EXPECT_FALSE(plat::SetFileAttributes(Dir / "missing", plat::faReadOnly));
}

// A read-only file, as an extracted item with the read-only attribute leaves it, refuses
// every kind of writing until the attribute is taken off again.
TEST(Files, ReadOnlyAttributeProtectsTheFile) {
    ScratchFolder Dir("plat-readonly");
    const std::string Name = Dir / "ro.txt";
    WriteFile(Name, "original");
    // High bits as an archive made on Unix stores them (mode 0100644) are ignored.
    ASSERT_TRUE(plat::SetFileAttributes(Name, 0x81A40000u | plat::faReadOnly | plat::faArchive));
    EXPECT_NE(plat::GetFileAttributes(Name) & plat::faReadOnly, 0);

    EXPECT_FALSE(Opens(Name, fmOpenWrite | fmShareDenyNone));
    EXPECT_FALSE(Opens(Name, fmOpenReadWrite | fmShareDenyNone));
    EXPECT_FALSE(Opens(Name, fmCreate));
    EXPECT_TRUE(Opens(Name, fmOpenRead | fmShareDenyWrite));
    EXPECT_FALSE(plat::DeleteFile(Name));
    EXPECT_EQ(ReadFileText(Name), "original");  // nothing was emptied

    ASSERT_TRUE(plat::SetFileAttributes(Name, plat::faArchive));
    EXPECT_EQ(plat::GetFileAttributes(Name) & plat::faReadOnly, 0);
    EXPECT_TRUE(Opens(Name, fmOpenReadWrite | fmShareExclusive));
    EXPECT_TRUE(plat::DeleteFile(Name));
}

TEST(Files, OpenRefusesFoldersAndBadModes) {
    ScratchFolder Dir("plat-badopen");
    WriteFile(Dir / "f", "x");
    EXPECT_EQ(plat::FileOpen(Dir.Path(), fmOpenRead | fmShareDenyNone), plat::InvalidFileHandle);
    EXPECT_EQ(plat::FileCreate(Dir.Path()), plat::InvalidFileHandle);
    EXPECT_EQ(plat::FileOpen(Dir / "f", 0x0003), plat::InvalidFileHandle);  // no such access
    EXPECT_EQ(plat::FileOpen(Dir / "f", 0x0050), plat::InvalidFileHandle);  // no such sharing
}

// Sharing between two opens of one file. Windows enforces every rule; the POSIX layer's
// advisory locks enforce the exclusive ones and let the finer rules through.
TEST(Files, SharingBetweenTwoOpens) {
    struct Case {
        uint16_t First, Second;
        bool RefusedOnWindows, RefusedOnPosix;
    };
    const Case Cases[] = {
        {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, true, true},
        {fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareExclusive, true, true},
        {fmOpenRead | fmShareCompat, fmOpenRead | fmShareDenyNone, true, true},
        {fmCreate, fmOpenRead | fmShareDenyNone, true, true},
        {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, false, false},
        {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, false, false},
        {fmOpenReadWrite | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, false, false},
        {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyNone, true, false},
        {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, true, false},
        {fmOpenRead | fmShareDenyRead, fmOpenRead | fmShareDenyNone, true, false},
    };
    ScratchFolder Dir("plat-sharing");
    const std::string Name = Dir / "shared.bin";
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "first 0x" << C.First << " second 0x" << C.Second);
        WriteFile(Name, "0123456789");
        TFileStream First(Name, C.First);
#ifdef _WIN32
        const bool Refused = C.RefusedOnWindows;
#else
        const bool Refused = C.RefusedOnPosix;
#endif
        if (Refused) {
            EXPECT_THROW(TFileStream(Name, C.Second), EFOpenError);
        } else {
            TFileStream Second(Name, C.Second);
            EXPECT_EQ(Second.GetSize(), C.First == fmCreate ? 0 : 10);
        }
    }
    // Once the holder has gone, the file opens in any mode again.
    TFileStream Again(Name, fmOpenReadWrite | fmShareExclusive);
    EXPECT_EQ(Again.GetSize(), 10);
}

// An exclusive holder keeps a second fmCreate from emptying the file.
TEST(Files, RefusedCreateLeavesTheContents) {
    ScratchFolder Dir("plat-createlock");
    const std::string Name = Dir / "held.bin";
    WriteFile(Name, "keep me");
    {
        TFileStream Holder(Name, fmOpenRead | fmShareExclusive);
        EXPECT_THROW(TFileStream(Name, fmCreate), EFCreateError);
    }
    EXPECT_EQ(ReadFileText(Name), "keep me");
}

// ---- File dates ----------------------------------------------------------------------

TEST(FileDates, DosDateTimeRoundTrip) {
    const uint32_t Values[] = {
        DosDateTime(1980, 1, 1, 0, 0, 0),      // the first DOS date
        DosDateTime(1996, 2, 29, 23, 59, 58),  // leap day, last second a DOS time can hold
        DosDateTime(2001, 6, 15, 12, 34, 56),  // summer time where the zone has it
        DosDateTime(2012, 12, 31, 8, 0, 2),    // winter
        DosDateTime(2037, 11, 30, 17, 45, 30), DosDateTime(2099, 12, 31, 23, 0, 0),  // beyond 32-bit time_t
    };
    ScratchFolder Dir("plat-dates");
    const std::string Name = Dir / "stamped.bin";
    WriteFile(Name, "x");
    for (const uint32_t Value : Values) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << Value);
        {
            TFileStream S(Name, fmOpenReadWrite | fmShareExclusive);
            ASSERT_EQ(plat::FileSetDate(S.Handle(), Value), 0);
        }
        EXPECT_EQ(plat::FileGetDate(Name), static_cast<int64_t>(Value));
    }
}

// The DOS time of a file written just now is the local clock's time: together with the round
// trip above this pins both directions to local time rather than universal time.
TEST(FileDates, DatesAreLocalTime) {
    ScratchFolder Dir("plat-localtime");
    const std::string Name = Dir / "now.bin";
    const std::time_t Before = std::time(nullptr);
    WriteFile(Name, "x");
    const std::time_t After = std::time(nullptr);
    const int64_t Stamp = plat::FileGetDate(Name);
    ASSERT_NE(Stamp, -1);
    std::tm Local{};
    Local.tm_year = static_cast<int>((Stamp >> 25) & 0x7F) + 80;
    Local.tm_mon = static_cast<int>((Stamp >> 21) & 0x0F) - 1;
    Local.tm_mday = static_cast<int>((Stamp >> 16) & 0x1F);
    Local.tm_hour = static_cast<int>((Stamp >> 11) & 0x1F);
    Local.tm_min = static_cast<int>((Stamp >> 5) & 0x3F);
    Local.tm_sec = static_cast<int>(Stamp & 0x1F) * 2;
    Local.tm_isdst = -1;
    const std::time_t Stamped = std::mktime(&Local);
    // DOS times have two-second steps.
    EXPECT_GE(Stamped, Before - 2);
    EXPECT_LE(Stamped, After + 2);
}

#ifndef _WIN32
// Sets the process's time zone for one scope. The zones are given as POSIX TZ rules, so no
// zone database is needed.
class TimeZone {
public:
    explicit TimeZone(const char* Rule) {
        const char* Old = std::getenv("TZ");
        FHadOld = Old != nullptr;
        if (FHadOld) FOld = Old;
        setenv("TZ", Rule, 1);
        tzset();
    }
    ~TimeZone() {
        if (FHadOld)
            setenv("TZ", FOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool FHadOld;
    std::string FOld;
};

// The machine running the tests may well keep universal time, where local and universal
// cannot be told apart; a zone 5:30 ahead of it shows which one a DOS time is taken as.
TEST(FileDates, SetDateTakesTheValueAsLocalTime) {
    ScratchFolder Dir("plat-zone");
    const std::string Name = Dir / "f.bin";
    WriteFile(Name, "x");
    {
        TimeZone Ahead("IST-05:30");
        TFileStream S(Name, fmOpenReadWrite | fmShareExclusive);
        ASSERT_EQ(plat::FileSetDate(S.Handle(), DosDateTime(2001, 6, 15, 12, 0, 0)), 0);
        EXPECT_EQ(plat::FileGetDate(Name), static_cast<int64_t>(DosDateTime(2001, 6, 15, 12, 0, 0)));
    }
    {
        TimeZone Universal("UTC0");
        EXPECT_EQ(plat::FileGetDate(Name), static_cast<int64_t>(DosDateTime(2001, 6, 15, 6, 30, 0)));
    }
}

// A UTC time is taken as it is, whatever zone the process is in: set 5:30 ahead of universal
// time, it still reads back as the same universal time; the nanoseconds are kept, and a value
// of a second or more is refused without touching the date.
TEST(FileDates, SetDateUtcIgnoresTheTimeZone) {
    ScratchFolder Dir("plat-utc");
    const std::string Name = Dir / "f.bin";
    WriteFile(Name, "x");
    const int64_t Noon = 992606400;  // 2001-06-15 12:00:00 UTC
    {
        TimeZone Ahead("IST-05:30");
        TFileStream S(Name, fmOpenReadWrite | fmShareExclusive);
        ASSERT_EQ(plat::FileSetDateUtc(S.Handle(), Noon, 123456700), 0);
        EXPECT_NE(plat::FileSetDateUtc(S.Handle(), Noon + 3600, 1000000000), 0);
    }
    TimeZone Universal("UTC0");
    EXPECT_EQ(plat::FileGetDate(Name), static_cast<int64_t>(DosDateTime(2001, 6, 15, 12, 0, 0)));
    const auto Written = std::filesystem::last_write_time(abtest::NativePath(Name)).time_since_epoch();
    // The file clock's epoch need not be 1970 (libstdc++ counts back from 2174): only the
    // fraction of the second is compared, taken as a positive remainder.
    const int64_t Billion = 1000000000;
    const int64_t Nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Written).count();
    EXPECT_EQ((Nanos % Billion + Billion) % Billion, 123456700);
}

// Only the 0777 bits of a mode are given, and never what the umask takes from a new file.
TEST(Files, SetModeKeepsThePermissionBitsUnderTheUmask) {
    struct Case {
        mode_t Umask;
        uint32_t Mode;
        unsigned Expected;
    };
    ScratchFolder Dir("plat-mode");
    const std::string Name = Dir / "f.bin";
    WriteFile(Name, "x");
    for (const Case& C : {Case{022, 0755, 0755}, Case{022, 0600, 0600}, Case{022, 0666, 0644}, Case{077, 0755, 0700},
                          Case{077, 0644, 0600}, Case{022, 04755, 0755}, Case{0, 07777, 0777}, Case{0, 0444, 0444},
                          Case{0, 0100640, 0640}}) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << C.Umask << " mode " << C.Mode);
        const mode_t Old = umask(C.Umask);
        int32_t Result;
        {
            TFileStream S(Name, fmOpenRead | fmShareDenyNone);
            Result = plat::FileSetMode(S.Handle(), C.Mode);
        }
        umask(Old);
        EXPECT_EQ(Result, 0);
        EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(abtest::NativePath(Name)).permissions()), C.Expected);
    }
    std::filesystem::permissions(abtest::NativePath(Name), std::filesystem::perms::owner_all);
}
#else
// Windows keeps no Unix modes: the call does nothing and says so, so that the DOS attributes
// are applied instead.
TEST(Files, SetModeIsRefusedOnWindows) {
    ScratchFolder Dir("plat-mode");
    const std::string Name = Dir / "f.bin";
    WriteFile(Name, "x");
    {
        TFileStream S(Name, fmOpenReadWrite | fmShareExclusive);
        EXPECT_NE(plat::FileSetMode(S.Handle(), 0444), 0);
    }
    EXPECT_EQ(plat::GetFileAttributes(Name) & plat::faReadOnly, 0);
}
#endif

// A folder is opened for its dates alone, and takes them as a file does; a missing one does not
// open.
TEST(FileDates, FolderDates) {
    ScratchFolder Dir("plat-folderdates");
    const std::string Folder = Dir / "sub";
    ASSERT_TRUE(plat::CreateDir(Folder));
    WriteFile(Folder + "\\f.bin", "x");
    const uint32_t When = DosDateTime(2003, 4, 5, 6, 7, 8);
    const plat::FileHandle H = plat::FolderOpenForDates(Folder);
    ASSERT_NE(H, plat::InvalidFileHandle);
    EXPECT_EQ(plat::FileSetDate(H, When), 0);
    plat::FileClose(H);
    EXPECT_EQ(plat::FileGetDate(Folder), static_cast<int64_t>(When));
    EXPECT_EQ(plat::FolderOpenForDates(Dir / "missing"), plat::InvalidFileHandle);
}

TEST(FileDates, RefusedValuesLeaveTheDate) {
    const uint32_t Bad[] = {
        DosDateTime(2001, 0, 15, 12, 0, 0),                        // month 0
        DosDateTime(2001, 13, 15, 12, 0, 0),                       // month 13
        DosDateTime(2001, 6, 0, 12, 0, 0),                         // day 0
        DosDateTime(2001, 2, 30, 12, 0, 0),                        // February 30th
        DosDateTime(2001, 6, 15, 24, 0, 0),                        // hour 24
        DosDateTime(2001, 6, 15, 12, 60, 0),                       // minute 60
        (DosDateTime(2001, 6, 15, 12, 0, 0) & 0xFFFFFFE0u) | 30u,  // second 60
    };
    ScratchFolder Dir("plat-baddates");
    const std::string Name = Dir / "f.bin";
    WriteFile(Name, "x");
    const uint32_t Good = DosDateTime(1999, 3, 4, 5, 6, 8);
    {
        TFileStream S(Name, fmOpenReadWrite | fmShareExclusive);
        ASSERT_EQ(plat::FileSetDate(S.Handle(), Good), 0);
    }
    for (const uint32_t Value : Bad) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << Value);
        {
            TFileStream S(Name, fmOpenReadWrite | fmShareExclusive);
            EXPECT_NE(plat::FileSetDate(S.Handle(), Value), 0);
        }
        EXPECT_EQ(plat::FileGetDate(Name), static_cast<int64_t>(Good));
    }
    EXPECT_EQ(plat::FileGetDate(Dir / "missing"), -1);
}

// ---- Current folder and full paths ----------------------------------------------------

class CurrentDirTest : public testing::Test {
protected:
    void SetUp() override { FSaved = plat::GetCurrentDir(); }
    void TearDown() override { plat::SetCurrentDir(FSaved); }
    std::string FSaved;
};

TEST_F(CurrentDirTest, SetAndExpandAgainstIt) {
    ScratchFolder Dir("plat-cwd");
    ASSERT_TRUE(plat::CreateDir(Dir / "sub"));
    ASSERT_TRUE(plat::SetCurrentDir(Dir / "sub"));
    const std::string Here = plat::GetCurrentDir();
    EXPECT_EQ(Here.find('/'), std::string::npos) << Here;  // backslashes only
    EXPECT_TRUE(plat::DirectoryExists(Here));
    EXPECT_EQ(Here.substr(Here.size() - 4), "\\sub");

    struct Case {
        std::string Name, Expected;
    };
    const std::string Parent = Here.substr(0, Here.size() - 4);
    const Case Cases[] = {
        {"f.txt", Here + "\\f.txt"},       {".\\f.txt", Here + "\\f.txt"}, {"a\\b\\..\\f.txt", Here + "\\a\\f.txt"},
        {"..\\f.txt", Parent + "\\f.txt"}, {"a\\", Here + "\\a\\"},        {Parent + "\\x\\.\\y", Parent + "\\x\\y"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(plat::ExpandFileName(C.Name), C.Expected);
    }

    // A relative name reaches the file in the current folder.
    WriteFile("rel.txt", "relative");
    EXPECT_TRUE(plat::FileExists(Here + "\\rel.txt"));
    EXPECT_TRUE(plat::DeleteFile("rel.txt"));
    ASSERT_TRUE(plat::SetCurrentDir(FSaved));
}

TEST_F(CurrentDirTest, MissingFolderIsRefused) {
    ScratchFolder Dir("plat-nocwd");
    int32_t Code = 0;
    EXPECT_FALSE(plat::SetCurrentDir(Dir / "missing", &Code));
    EXPECT_NE(Code, 0);
    EXPECT_EQ(plat::GetCurrentDir(), FSaved);
}

TEST(Drives, FixedDrive) {
    // POSIX has no drives and answers Fixed for any root; under Windows C: is a fixed disk.
    EXPECT_EQ(plat::GetDriveType("C:"), plat::TDriveType::Fixed);
}

// ---- Resources and the process -------------------------------------------------------

TEST(Resources, FoundByNameIgnoringCase) {
    for (const char* Name : {"AB_STRINGS_ENGLISH", "ABSRMGR_STRINGS", "ab_strings_english"}) {
        SCOPED_TRACE(Name);
        const void* Data = nullptr;
        uint32_t Size = 0;
        ASSERT_TRUE(plat::FindResourceData(Name, &Data, &Size));
        ASSERT_NE(Data, nullptr);
        ASSERT_GE(Size, 8u);
        // Both are message tables, which begin with their magic.
        EXPECT_EQ(std::string(static_cast<const char*>(Data), 4), "STR0");
    }
    const void* Data = nullptr;
    uint32_t Size = 0;
    EXPECT_FALSE(plat::FindResourceData("NO_SUCH_RESOURCE", &Data, &Size));
    EXPECT_FALSE(plat::FindResourceData("AB_STRINGS", &Data, &Size));  // a prefix is not a name
    EXPECT_FALSE(plat::FindResourceData("", &Data, &Size));
}

TEST(Process, ModuleFileNameIsThisProgram) {
    const std::string Self = plat::ModuleFileName();
    EXPECT_TRUE(plat::FileExists(Self)) << Self;
    EXPECT_EQ(Self.find('/'), std::string::npos) << Self;
    EXPECT_EQ(plat::ExpandFileName(Self), Self);  // already a full path
}

TEST(Process, MultiThreadFlagIsSetOnceAndStays) {
    EXPECT_FALSE(plat::IsMultiThread());
    plat::SetMultiThread();
    EXPECT_TRUE(plat::IsMultiThread());
    plat::SetMultiThread();
    EXPECT_TRUE(plat::IsMultiThread());
}

#ifndef _WIN32
// A console program answers an OK box at once; it must never wait for input.
TEST(MessageBoxes, OkBoxAnswersOk) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(plat::MessageBox("Disk 2 is missing", "Install", plat::mbOK, plat::mbIconError), plat::mrOK);
    const std::string Shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(Shown.find("Disk 2 is missing"), std::string::npos);
    EXPECT_NE(Shown.find("Install"), std::string::npos);
}
#endif

// A file that never comes (the launcher's archive taken away by a scanner) ends the wait
// after the time given, without spinning; one that is there or arrives ends it at once.
TEST(Files, WaitingForAFileIsBounded) {
    ScratchFolder Dir("wait");
    const std::string Present = Dir / "present.zip";
    WriteFile(Present, "x");
    EXPECT_TRUE(plat::WaitForFile(Present, 0));
    EXPECT_TRUE(plat::WaitForFile(Present, 1000));

    const std::string Missing = Dir / "missing.zip";
    const auto Start = std::chrono::steady_clock::now();
    const std::clock_t CpuStart = std::clock();
    EXPECT_FALSE(plat::WaitForFile(Missing, 300));
    const auto Waited = std::chrono::steady_clock::now() - Start;
    EXPECT_GE(Waited, std::chrono::milliseconds(300));
    EXPECT_LT(Waited, std::chrono::seconds(20));
#ifndef _WIN32
    // Resting between looks: far less processor time than the wall time of the wait. (The
    // Windows C library's clock() counts wall time, so this is seen on POSIX only.)
    EXPECT_LT(double(std::clock() - CpuStart) / CLOCKS_PER_SEC, 0.25);
#else
    (void)CpuStart;
#endif

    std::thread Late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteFile(Missing, "y");
    });
    EXPECT_TRUE(plat::WaitForFile(Missing, 20000));
    Late.join();
}

// The pieces of replacing a file safely: a new file under a name nobody holds, a look at
// whether the old one could be written, and the new one put in its place in one step.
TEST(Files, CreateNewCheckReplaceableAndRenameOver) {
    ScratchFolder Dir("replace");
    const std::string Old = Dir / "old.txt";
    const std::string New = Dir / "old.txt.new";
    WriteFile(Old, "old bytes");

    EXPECT_THROW(TFileStream(Old, fmCreateNew), EFCreateError);  // taken: never emptied
    EXPECT_EQ(ReadFileText(Old), "old bytes");
    {
        TFileStream S(New, fmCreateNew);
        S.WriteBuffer("new", 3);
    }
    EXPECT_TRUE(plat::FileReplaceable(Old));
    EXPECT_EQ(ReadFileText(Old), "old bytes") << "the look changes nothing";
    EXPECT_FALSE(plat::FileReplaceable(Dir / "missing.txt"));
    ASSERT_TRUE(plat::CreateDir(Dir / "sub"));
    EXPECT_FALSE(plat::FileReplaceable(Dir / "sub"));

    {
        // Held exclusively by another stream: not replaceable now.
        TFileStream Holder(Old, fmOpenReadWrite | fmShareExclusive);
        EXPECT_FALSE(plat::FileReplaceable(Old));
    }
    ASSERT_TRUE(plat::SetFileAttributes(Old, plat::faReadOnly));
    EXPECT_FALSE(plat::FileReplaceable(Old));
    ASSERT_TRUE(plat::SetFileAttributes(Old, plat::faArchive));

    int32_t Code = 0;
    ASSERT_TRUE(plat::RenameReplacing(New, Old, &Code)) << Code;
    EXPECT_EQ(ReadFileText(Old), "new");
    EXPECT_FALSE(plat::FileExists(New));
    EXPECT_FALSE(plat::RenameReplacing(Dir / "missing.txt", Old, &Code));
    EXPECT_NE(Code, 0);
    EXPECT_EQ(ReadFileText(Old), "new");
}

}  // namespace
