// The launcher end to end, under Wine: real processes, the real mutex, registry, resources,
// files in C:\windows and the real window and message boxes, read and answered by the probe.
//
// The launcher ends ten seconds after it started Setup.exe, and its mutex lets only one copy
// run at a time, so the full runs are few and each checks much: the success path (files,
// reseller file, Setup started, layout, a second copy refused, the end ten seconds later) and
// the path without Setup.exe (failing items skipped, the message, the end). The cases that stop
// early (registry, reseller codes, a payload that is no zip) use launchers that stop before the
// ten-second wait, so they cost a second or two each.
//
// The tests run in a Wine prefix of their own; they still put back the registry value and the
// files in C:\windows that they change.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/WinProbe.h"

#if !defined(AB_E2E_PAYLOAD_DIR)
#error "the build passes the folder of the test payloads"
#endif

namespace {

using Clock = std::chrono::steady_clock;

const char* const NtCurrentVersion = "Software\\Microsoft\\Windows NT\\CurrentVersion";
const DWORD WindowTimeoutMs = 60000;  // a cold Wine may take a while to start a program

std::string HostPath(const std::string& PosixPath) {
    std::string Result = "Z:" + PosixPath;
    for (char& C : Result)
        if (C == '/') C = '\\';
    return Result;
}

std::string PayloadDir() { return HostPath(AB_E2E_PAYLOAD_DIR) + "\\"; }
std::string BinDir() { return probe::ModuleFolder(); }
const std::string WorkDir = "C:\\launcher-e2e\\";
const std::string WinDir = "C:\\windows\\";
const std::string TempDir = WinDir + "temp\\";
const std::string ResellerFile = WinDir + "m_reseller.bin";

std::string Read(const std::string& Path) {
    auto Data = probe::ReadFile(Path);
    return Data ? *Data : std::string("<missing " + Path + ">");
}

double SecondsSince(Clock::time_point T) { return std::chrono::duration<double>(Clock::now() - T).count(); }

// Puts back the "SystemRoot" value the launcher reads, whatever a test did to it.
class TSystemRootGuard {
public:
    TSystemRootGuard() {
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, NtCurrentVersion, 0, KEY_ALL_ACCESS, &FKey), ERROR_SUCCESS);
        DWORD Size = 0;
        FHad = RegQueryValueExA(FKey, "SystemRoot", nullptr, &FType, nullptr, &Size) == ERROR_SUCCESS;
        if (FHad) {
            FData.resize(Size);
            RegQueryValueExA(FKey, "SystemRoot", nullptr, &FType, reinterpret_cast<BYTE*>(FData.data()), &Size);
        }
        // A run that died half-way must not leave later runs with a broken prefix.
        if (!FHad || FType != REG_SZ || FData.size() < 2) {
            FHad = true;
            FType = REG_SZ;
            FData = std::string("C:\\windows") + '\0';
        }
    }
    ~TSystemRootGuard() {
        RegSetValueExA(FKey, "SystemRoot", 0, FType, reinterpret_cast<const BYTE*>(FData.data()),
                       static_cast<DWORD>(FData.size()));
        RegCloseKey(FKey);
    }
    void Set(DWORD Type, const std::string& Data) {
        ASSERT_EQ(RegSetValueExA(FKey, "SystemRoot", 0, Type, reinterpret_cast<const BYTE*>(Data.data()),
                                 static_cast<DWORD>(Data.size())),
                  ERROR_SUCCESS);
    }
    void Remove() { RegDeleteValueA(FKey, "SystemRoot"); }

private:
    HKEY FKey = nullptr;
    bool FHad = false;
    DWORD FType = REG_NONE;
    std::string FData;
};

// A launcher process that is ended if a test fails before it ends by itself.
struct TRun {
    probe::TProcess Process;
    explicit TRun(const std::string& Exe) : Process(probe::Start(Exe, WorkDir)) {}
    ~TRun() { probe::Kill(Process); }
    DWORD Id() const { return Process.Id; }
};

class LauncherE2E : public ::testing::Test {
protected:
    // Progress lines with the time since the case started: where a slow case spends it.
    void Note(const std::string& What) const { std::printf("[%6.2f s] %s\n", SecondsSince(FStarted), What.c_str()); }

    void SetUp() override {
        FStarted = Clock::now();
        probe::DeleteTree(WorkDir.substr(0, WorkDir.size() - 1));
        ASSERT_TRUE(CreateDirectoryA(WorkDir.c_str(), nullptr)) << GetLastError();
        ASSERT_TRUE(probe::DirExists(TempDir)) << "the Wine prefix has no " << TempDir;
    }

    // InstallPack's result for Payload, named Name in the work folder.
    std::string Pack(const std::string& Payload, const std::string& Name) {
        const std::string Out = WorkDir + Name;
        const probe::TRunResult R = probe::RunCapture(BinDir() + "InstallPack.exe",
                                                      {BinDir() + "Install.exe", PayloadDir() + Payload, Out}, 120000);
        EXPECT_EQ(R.ExitCode, 0u) << R.Output;
        EXPECT_TRUE(probe::FileExists(Out)) << R.Output;
        return Out;
    }

    // A launcher whose payload the packer would refuse: the resource is set directly.
    // Remove drops the payload resource altogether.
    std::string Raw(const std::string& Payload, const std::string& Name, bool Remove = false) {
        const std::string Out = WorkDir + Name;
        EXPECT_TRUE(CopyFileA((BinDir() + "Install.exe").c_str(), Out.c_str(), FALSE)) << GetLastError();
        probe::ReplaceRcData(Out, "RESNAME", Remove ? std::string() : Read(PayloadDir() + Payload), 1031, Remove);
        return Out;
    }

    Clock::time_point FStarted;

    static std::optional<probe::TWindowInfo> Form(DWORD Pid) { return probe::FindWindowOfClass(Pid, "TInstallForm"); }

    static std::string LabelOf(const probe::TWindowInfo& Form) {
        const auto Labels = probe::Labels(Form.Wnd);
        return Labels.empty() ? std::string("<no label>") : Labels.front().Text;
    }

    // After a stop or an error box the window shows with Label and stays until closed; then
    // the launcher ends with 0.
    static void ExpectWindowStaysUntilClosed(TRun& Run, const std::string& Label) {
        auto Window = probe::WaitFor([&] { return Form(Run.Id()); }, WindowTimeoutMs);
        ASSERT_TRUE(Window) << "no window after the message";
        EXPECT_EQ(LabelOf(*Window), Label);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(probe::WaitExit(Run.Process, 0)) << "the window must stay until it is closed";
        probe::CloseWindow(Window->Wnd);
        EXPECT_EQ(probe::WaitExit(Run.Process, 20000), std::optional<DWORD>(0));
    }
};

// ---- The success path --------------------------------------------------------------------

TEST_F(LauncherE2E, InstallsStartsSetupRefusesASecondCopyAndEndsTenSecondsLater) {
    const std::string Launcher = Pack("full.zip", "Install-DEMO42.exe");
    ASSERT_TRUE(CopyFileA(Launcher.c_str(), (WorkDir + "Install-SECOND.exe").c_str(), FALSE));

    // What an earlier installation may have left: all of it is replaced without asking.
    for (const char* Name : {"Setup.exe", "Setup.ran", "readme.txt", "NODOT", "manual.txt", "deep.bin", "same.txt",
                             "docs", "data", "sub", "a", "b"})
        probe::DeleteTree(TempDir + Name);
    probe::WriteFile(TempDir + "replace.txt", "old content\r\n");
    probe::WriteFile(TempDir + "_Install.zip", "a stale archive");
    probe::WriteFile(ResellerFile, "OLD\r\n");

    TSystemRootGuard Registry;
    TRun First(Launcher);
    auto Window = probe::WaitFor([&] { return Form(First.Id()); }, WindowTimeoutMs);
    ASSERT_TRUE(Window) << "the launcher's window did not appear";
    const Clock::time_point Shown = Clock::now();

    // The window: it appears only once the handler has run, with the last label.
    EXPECT_EQ(LabelOf(*Window), "Installation running...");
    EXPECT_EQ(Window->Text, "Install");
    EXPECT_EQ(Window->ClientRect.right, 287);
    EXPECT_EQ(Window->ClientRect.bottom, 70);
    const auto Labels = probe::Labels(Window->Wnd);
    ASSERT_EQ(Labels.size(), 1u);
    EXPECT_EQ(Labels[0].WindowRect.left - Window->ClientOrigin.x, 16);
    EXPECT_EQ(Labels[0].WindowRect.top - Window->ClientOrigin.y, 8);
    EXPECT_NE(Window->Style & WS_CAPTION, 0) << "a title bar";
    EXPECT_EQ(Window->Style & (WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0)
        << "no system menu, no boxes, fixed size";
    const int CenterX = (Window->WindowRect.left + Window->WindowRect.right) / 2;
    const int CenterY = (Window->WindowRect.top + Window->WindowRect.bottom) / 2;
    EXPECT_NEAR(CenterX, GetSystemMetrics(SM_CXSCREEN) / 2, 2);
    EXPECT_NEAR(CenterY, GetSystemMetrics(SM_CYSCREEN) / 2, 2);

    // The files: every file item under its last name, the later of two equal names, nothing
    // for folder entries, the archive gone.
    for (const char* Name : {"Setup.exe", "readme.txt", "NODOT", "manual.txt", "deep.bin", "same.txt", "replace.txt"})
        EXPECT_EQ(Read(TempDir + Name), Read(PayloadDir() + "full\\" + Name)) << Name;
    EXPECT_EQ(Read(TempDir + "same.txt"), "second copy\r\n");
    for (const char* Name : {"docs", "data", "sub", "a", "b"}) EXPECT_FALSE(probe::DirExists(TempDir + Name)) << Name;
    EXPECT_FALSE(probe::FileExists(TempDir + "_Install.zip"));
    EXPECT_EQ(Read(ResellerFile), "DEMO42\r\n");

    // Setup.exe was started from the temp folder, in the temp folder.
    ASSERT_TRUE(probe::WaitFor(
        [&]() -> std::optional<probe::TWindowInfo> {
            if (probe::FileExists(TempDir + "Setup.ran")) return probe::TWindowInfo{};
            return std::nullopt;
        },
        15000))
        << "Setup.exe did not run";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string Marker = Read(TempDir + "Setup.ran");
    EXPECT_NE(Marker.find("program: C:\\windows\\temp\\Setup.exe"), std::string::npos) << Marker;
    EXPECT_NE(Marker.find("current folder: C:\\windows\\temp"), std::string::npos) << Marker;

    // A second copy while the first waits: the message, no window, exit 0, nothing touched.
    {
        TRun Second(WorkDir + "Install-SECOND.exe");
        auto Box = probe::WaitForMessageBox(Second.Id(), WindowTimeoutMs);
        ASSERT_TRUE(Box) << "the second copy showed no message";
        const std::string Expected =
            "Installation l\xE4uft bereits! Bitte warten... \r\rApplication already running! Please wait...";
        EXPECT_EQ(Box->Text.size(), 89u);
        EXPECT_EQ(Box->Text, Expected);
        EXPECT_NE(Box->TextW.find(L"l\u00e4uft"), std::wstring::npos);
        EXPECT_EQ(Box->Box.Text, "Install-SECOND");
        EXPECT_FALSE(Box->HasIcon);
        EXPECT_FALSE(Form(Second.Id())) << "no window for the second copy";
        EXPECT_TRUE(probe::PressButton(*Box, "OK"));
        EXPECT_EQ(probe::WaitExit(Second.Process, 20000), std::optional<DWORD>(0));
        EXPECT_FALSE(Form(Second.Id()));
        EXPECT_EQ(Read(ResellerFile), "DEMO42\r\n");
    }
    EXPECT_FALSE(probe::WaitExit(First.Process, 0)) << "the first copy must go on";
    ASSERT_TRUE(Form(First.Id()));
    EXPECT_EQ(LabelOf(*Form(First.Id())), "Installation running...");

    // The end: about ten seconds after the last label, with exit code 0.
    const auto Exit = probe::WaitExit(First.Process, 30000);
    const double After = SecondsSince(Shown);
    EXPECT_EQ(Exit, std::optional<DWORD>(0));
    EXPECT_GT(After, 8.0);
    EXPECT_LT(After, 16.0);
    std::printf("launcher ended %.1f s after its window appeared\n", After);

    // Started again once the first copy has ended, it runs (Setup.exe may still run).
    TRun Again(Launcher);
    auto Again1 = probe::WaitFor([&] { return Form(Again.Id()); }, WindowTimeoutMs);
    ASSERT_TRUE(Again1);
    EXPECT_EQ(LabelOf(*Again1), "Installation running...");
    EXPECT_FALSE(probe::FindMessageBox(Again.Id()));
    probe::CloseWindow(Again1->Wnd);
    EXPECT_EQ(probe::WaitExit(Again.Process, 20000), std::optional<DWORD>(0));
}

// ---- Names outside the ANSI code page -------------------------------------------------------

namespace {

// The engine's text is UTF-8; these reach names the ANSI functions of the probe cannot.
std::wstring WideOf(const std::string& Utf8) {
    const int N = MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
    std::wstring W(static_cast<size_t>(N), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), W.data(), N);
    return W;
}

std::string ReadWide(const std::wstring& Path) {
    HANDLE File = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) return "<missing>";
    std::string Data(4096, '\0');
    DWORD Got = 0;
    ReadFile(File, Data.data(), static_cast<DWORD>(Data.size()), &Got, nullptr);
    CloseHandle(File);
    Data.resize(Got);
    return Data;
}

struct TRunWide {
    probe::TProcess Process;
    explicit TRunWide(const std::wstring& Exe) {
        STARTUPINFOW Startup{};
        Startup.cb = sizeof(Startup);
        PROCESS_INFORMATION Info{};
        std::wstring CommandLine = L"\"" + Exe + L"\"";
        if (!CreateProcessW(Exe.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            WideOf(WorkDir).c_str(), &Startup, &Info))
            throw std::runtime_error("cannot start the launcher: " + std::to_string(GetLastError()));
        CloseHandle(Info.hThread);
        Process = probe::TProcess{Info.hProcess, Info.dwProcessId};
    }
    ~TRunWide() { probe::Kill(Process); }
    DWORD Id() const { return Process.Id; }
};

}  // namespace

// A launcher renamed with letters outside the ANSI code page still finds its reseller code,
// and items named in Japanese, Greek, Cyrillic and accented Latin land under their own names.
TEST_F(LauncherE2E, NamesOutsideTheAnsiCodePage) {
    const std::string Packed = Pack("intl.zip", "intl.exe");
    // "日本Ω-ÄB12.exe": the code is ÄB12, which m_reseller.bin keeps in code page 1252.
    const std::wstring Launcher = WideOf(WorkDir) + L"\u65e5\u672c\u03a9-\u00c4B12.exe";
    ASSERT_TRUE(CopyFileW(WideOf(Packed).c_str(), Launcher.c_str(), FALSE)) << GetLastError();
    // The work folder is emptied with the ANSI functions, which cannot name this file: it goes
    // here, once the launcher has ended (the run below ends first).
    struct TRemove {
        std::wstring Path;
        ~TRemove() { DeleteFileW(Path.c_str()); }
    } RemoveLauncher{Launcher};
    const struct {
        const char* Name;  // UTF-8
        const char* Data;
    } Files[] = {
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n"},
        {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt", "ellinika\r\n"},
        {"\xC3\x84rger.txt", "aerger\r\n"},  // from a Cyrillic folder: the launcher keeps the last component
        {"ma\xC3\xB1"
         "ana d\xC3\xA9j\xC3\xA0.txt",
         "manana\r\n"},
    };
    for (const auto& F : Files) DeleteFileW(WideOf(TempDir + F.Name).c_str());
    probe::DeleteTree(TempDir + "Setup.ran");
    probe::WriteFile(ResellerFile, "OLD\r\n");

    TSystemRootGuard Registry;
    TRunWide Run(Launcher);
    auto Window = probe::WaitFor([&] { return Form(Run.Id()); }, WindowTimeoutMs);
    ASSERT_TRUE(Window) << "the launcher's window did not appear";
    EXPECT_EQ(LabelOf(*Window), "Installation running...");
    for (const auto& F : Files) EXPECT_EQ(ReadWide(WideOf(TempDir + F.Name)), F.Data) << F.Name;
    EXPECT_EQ(Read(ResellerFile),
              "\xC4"
              "B12\r\n");
    EXPECT_TRUE(probe::WaitFor(
        [&]() -> std::optional<probe::TWindowInfo> {
            if (probe::FileExists(TempDir + "Setup.ran")) return probe::TWindowInfo{};
            return std::nullopt;
        },
        15000))
        << "Setup.exe did not run";
    probe::CloseWindow(Window->Wnd);
    EXPECT_EQ(probe::WaitExit(Run.Process, 20000), std::optional<DWORD>(0));
}

// ---- Without Setup.exe, with items that fail ------------------------------------------------

TEST_F(LauncherE2E, SkipsFailingItemsSaysSetupCannotStartAndStillEnds) {
    const std::string Launcher = Raw("nosetup-bad.zip", "Install.exe");
    for (const char* Name : {"Setup.exe", "good.txt", "bad-crc.txt", "bzip2.txt", "after.txt", "folder"})
        probe::DeleteTree(TempDir + Name);
    probe::WriteFile(ResellerFile, "OLD\r\n");

    TSystemRootGuard Registry;
    TRun Run(Launcher);
    auto Box = probe::WaitForMessageBox(Run.Id(), WindowTimeoutMs);
    ASSERT_TRUE(Box) << "no message about Setup.exe";
    EXPECT_EQ(Box->Text, "Unable to start setup.exe!");
    EXPECT_EQ(Box->Box.Text, "Install");
    EXPECT_FALSE(Box->HasIcon);
    EXPECT_FALSE(Form(Run.Id())) << "the window shows only after the handler";

    EXPECT_EQ(Read(TempDir + "good.txt"), "extracted before the bad items\r\n");
    EXPECT_EQ(Read(TempDir + "after.txt"), "extracted after the bad items\r\n");
    EXPECT_FALSE(probe::FileExists(TempDir + "bad-crc.txt")) << "a failed item leaves no file";
    EXPECT_FALSE(probe::FileExists(TempDir + "bzip2.txt"));
    EXPECT_FALSE(probe::DirExists(TempDir + "folder"));
    EXPECT_FALSE(probe::FileExists(TempDir + "_Install.zip"));
    EXPECT_FALSE(probe::FileExists(ResellerFile)) << "a name without a code removes the reseller file";

    ASSERT_TRUE(probe::PressButton(*Box, "OK"));
    auto Window = probe::WaitFor([&] { return Form(Run.Id()); }, WindowTimeoutMs);
    ASSERT_TRUE(Window);
    const Clock::time_point Shown = Clock::now();
    EXPECT_EQ(LabelOf(*Window), "Installation running...");
    const auto Exit = probe::WaitExit(Run.Process, 30000);
    const double After = SecondsSince(Shown);
    EXPECT_EQ(Exit, std::optional<DWORD>(0));
    EXPECT_GT(After, 8.0);
    EXPECT_LT(After, 16.0);
}

// ---- Cases that stop early ------------------------------------------------------------------

TEST_F(LauncherE2E, ResellerCodeComesFromTheProgramFileName) {
    // Without a payload resource the launcher stops right after writing the reseller file.
    const std::string Stub = Raw("", "nopayload.exe", true);
    struct TCase {
        const char* FileName;
        const char* Code;  // empty: no reseller file
    };
    const TCase Cases[] = {
        {"Install-ABC123.exe", "ABC123"},
        {"Install.exe", ""},
        {"Setup-AB-12.exe", "AB-12"},
        {"Setup-1.2.exe", "1"},
        {"Pro2.1-AB.exe", ""},
        {"Setup-AB", ""},
        {"Setup-.exe", ""},
    };
    TSystemRootGuard Registry;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.FileName);
        const std::string Exe = WorkDir + C.FileName;
        ASSERT_TRUE(CopyFileA(Stub.c_str(), Exe.c_str(), FALSE));
        probe::WriteFile(ResellerFile, "OLD\r\n");
        TRun Run(Exe);
        auto Box = probe::WaitForMessageBox(Run.Id(), WindowTimeoutMs);
        ASSERT_TRUE(Box);
        EXPECT_EQ(Box->Text, "Resource RESNAME not found.");
        EXPECT_TRUE(Box->HasIcon) << "the error box";
        std::string Title = C.FileName;
        if (Title.rfind('.') != std::string::npos) Title.erase(Title.rfind('.'));
        EXPECT_EQ(Box->Box.Text, Title) << "the application's title";
        if (*C.Code != '\0')
            EXPECT_EQ(Read(ResellerFile), std::string(C.Code) + "\r\n");
        else
            EXPECT_FALSE(probe::FileExists(ResellerFile));
        ASSERT_TRUE(probe::PressButton(*Box, "OK"));
        ExpectWindowStaysUntilClosed(Run, "Please wait...");
    }
}

TEST_F(LauncherE2E, PayloadThatIsNoZipEndsInTheErrorBox) {
    const std::string Launcher = Raw("notazip.bin", "Install-NOZIP.exe");
    TSystemRootGuard Registry;
    Note("launcher made");
    TRun Run(Launcher);
    auto Box = probe::WaitForMessageBox(Run.Id(), WindowTimeoutMs);
    ASSERT_TRUE(Box);
    Note("error box shown");
    EXPECT_EQ(Box->Text, "Invalid file - not a PKZip file.");
    EXPECT_TRUE(Box->HasIcon);
    EXPECT_EQ(Box->Box.Text, "Install-NOZIP");
    EXPECT_EQ(Box->Buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(Read(TempDir + "_Install.zip"), Read(PayloadDir() + "notazip.bin")) << "the archive stays";
    EXPECT_EQ(Read(ResellerFile), "NOZIP\r\n");
    ASSERT_TRUE(probe::PressButton(*Box, "OK"));
    ExpectWindowStaysUntilClosed(Run, "Unzip files...");
    Note("window closed, launcher ended");
    // Closed now, so the file is no longer held.
    EXPECT_TRUE(DeleteFileA((TempDir + "_Install.zip").c_str()));
}

TEST_F(LauncherE2E, WindowsFolderComesFromSystemRoot) {
    const std::string Launcher = Raw("", "Install-REG.exe", true);
    struct TCase {
        const char* What;
        bool Remove;
        DWORD Type;
        std::string Data;
        std::string Message;
        bool ErrorBox;
    };
    const std::vector<TCase> Cases = {
        {"missing", true, REG_NONE, "", "Unable to find Windows-Path!", false},
        {"empty", false, REG_SZ, std::string(1, '\0'), "Unable to find Windows-Path!", false},
        {"no data at all", false, REG_SZ, "", "Unable to find Windows-Path!", false},
        // The error box adds no "." here: the text ends in a quote, which sorts before ".".
        {"a number", false, REG_DWORD, std::string("\x01\0\0\0", 4), "Invalid data type for 'SystemRoot'", true},
        {"a list", false, REG_MULTI_SZ, std::string("C:\\windows\0\0", 12), "Invalid data type for 'SystemRoot'", true},
        {"temp not creatable, one backslash", false, REG_SZ, std::string("C:\\no-such-folder\\\0", 19),
         "Unable to create directory C:\\no-such-folder\\temp", false},
        {"not expanded", false, REG_EXPAND_SZ, std::string("%SystemDrive%\\windows\0", 22),
         "Unable to create directory %SystemDrive%\\windows\\temp", false},
    };
    TSystemRootGuard Registry;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        if (C.Remove)
            Registry.Remove();
        else
            Registry.Set(C.Type, C.Data);
        probe::WriteFile(ResellerFile, "KEEP\r\n");
        TRun Run(Launcher);
        auto Box = probe::WaitForMessageBox(Run.Id(), WindowTimeoutMs);
        ASSERT_TRUE(Box);
        EXPECT_EQ(Box->Text, C.Message);
        EXPECT_EQ(Box->HasIcon, C.ErrorBox);
        EXPECT_EQ(Box->Box.Text, "Install-REG");
        EXPECT_FALSE(Form(Run.Id()));
        ASSERT_TRUE(probe::PressButton(*Box, "OK"));
        ExpectWindowStaysUntilClosed(Run, "Please wait...");
        EXPECT_EQ(Read(ResellerFile), "KEEP\r\n") << "nothing is written before the Windows folder is known";
    }
    EXPECT_FALSE(probe::DirExists("C:\\no-such-folder"));
}

// ---- The packer ------------------------------------------------------------------------------

TEST_F(LauncherE2E, InstallPackPutsThePayloadIntoACopyOfTheLauncher) {
    const std::string Out = Pack("full.zip", "packed.exe");
    EXPECT_EQ(probe::ReadRcData(Out, "RESNAME"), probe::ReadFile(PayloadDir() + "full.zip"));
    EXPECT_TRUE(probe::ReadRcData(Out, "TINSTALLFORM"));
    EXPECT_TRUE(probe::ReadRcData(Out, "AB_STRINGS_ENGLISH"));
    EXPECT_NE(probe::ReadRcData(BinDir() + "Install.exe", "RESNAME"), probe::ReadRcData(Out, "RESNAME"))
        << "the stub itself is left alone";
    // Packing onto an existing launcher replaces it.
    const std::string Again = Pack("full.zip", "packed.exe");
    EXPECT_EQ(probe::ReadRcData(Again, "RESNAME"), probe::ReadFile(PayloadDir() + "full.zip"));
}

TEST_F(LauncherE2E, InstallPackRefusesDoubtfulInputAndWritesNothing) {
    struct TCase {
        std::string Stub, Payload, Output, Says;
    };
    const std::string Stub = BinDir() + "Install.exe";
    const std::vector<TCase> Cases = {
        {Stub, PayloadDir() + "notazip.bin", WorkDir + "out.exe", "Invalid file - not a PKZip file"},
        {Stub, PayloadDir() + "nosetup.zip", WorkDir + "out.exe", "no Setup.exe"},
        {Stub, PayloadDir() + "badsetup.zip", WorkDir + "out.exe", "item bad-crc.txt fails its test"},
        {Stub, PayloadDir() + "missing.zip", WorkDir + "out.exe", "does not exist"},
        {BinDir() + "Setup.exe", PayloadDir() + "full.zip", WorkDir + "out.exe", "no installer launcher"},
        {Stub, PayloadDir() + "full.zip", Stub, "must not be the stub"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Payload + " -> " + C.Output);
        const auto StubBefore = probe::ReadFile(C.Stub);
        const auto R = probe::RunCapture(BinDir() + "InstallPack.exe", {C.Stub, C.Payload, C.Output}, 120000);
        EXPECT_EQ(R.ExitCode, 1u);
        EXPECT_NE(R.Output.find("refused, nothing written"), std::string::npos) << R.Output;
        EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
        if (C.Output != C.Stub) {
            EXPECT_FALSE(probe::FileExists(C.Output));
        }
        EXPECT_FALSE(probe::FileExists(C.Output + ".packing"));
        EXPECT_EQ(probe::ReadFile(C.Stub), StubBefore);
    }
    const auto Usage = probe::RunCapture(BinDir() + "InstallPack.exe", {Stub}, 120000);
    EXPECT_EQ(Usage.ExitCode, 2u);
    EXPECT_NE(Usage.Output.find("usage: InstallPack.exe STUB PAYLOAD OUTPUT"), std::string::npos);
}

}  // namespace
