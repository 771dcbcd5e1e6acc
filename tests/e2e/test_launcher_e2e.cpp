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
// after windows.h
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/WinProbe.h"

#if !defined(AB_E2E_PAYLOAD_DIR) || !defined(AB_E2E_OUTPUT_DIR)
#error "the build passes the folders of the test payloads and of the tests' output"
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

// Seconds from From (the system's time) to the exit of Process, by the exit time the system
// kept for it.
double ExitSecondsAfter(const probe::TProcess& Process, const FILETIME& From) {
    FILETIME Created, Exited, Kernel, User;
    if (!GetProcessTimes(Process.Handle, &Created, &Exited, &Kernel, &User)) return -1;
    auto Ticks = [](const FILETIME& T) { return (uint64_t(T.dwHighDateTime) << 32) | T.dwLowDateTime; };
    return (double(Ticks(Exited)) - double(Ticks(From))) / 1e7;
}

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
    // The launcher's window once its progress bar shows (during the extraction), or none within
    // the window timeout.
    static std::optional<probe::TWindowInfo> FormWithBar(DWORD Pid) {
        return probe::WaitFor(
            [&]() -> std::optional<probe::TWindowInfo> {
                auto W = Form(Pid);
                if (!W) return std::nullopt;
                auto Bar = probe::ProgressBar(W->Wnd);
                return Bar && Bar->Visible ? W : std::nullopt;
            },
            WindowTimeoutMs);
    }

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
        EXPECT_FALSE(probe::WaitExit(Run.Process, 1500)) << "the window must stay until it is closed";
        probe::CloseWindow(Window->Wnd);
        EXPECT_EQ(probe::WaitExit(Run.Process, 20000), std::optional<DWORD>(0));
    }
};

// ---- The success path --------------------------------------------------------------------

TEST_F(LauncherE2E, InstallsStartsSetupRefusesASecondCopyAndEndsTenSecondsLater) {
    const std::string Launcher = Pack("full.zip", "Install-DEMO42.exe");
    ASSERT_TRUE(CopyFileA(Launcher.c_str(), (WorkDir + "Install-SECOND.exe").c_str(), FALSE));

    // What an earlier installation may have left: all of it is replaced without asking.
    for (const char* Name :
         {"Setup.exe", "Setup.ran", "readme.txt", "NODOT", "manual.txt", "deep.bin", "same.txt", "bzip2.txt",
          "lzma.txt", "zstd.txt", "xz.txt", "ppmd.txt", "docs", "data", "sub", "a", "b"})
        probe::DeleteTree(TempDir + Name);
    probe::WriteFile(TempDir + "replace.txt", "old content\r\n");
    probe::WriteFile(TempDir + "_Install.zip", "a stale archive");
    probe::WriteFile(ResellerFile, "OLD\r\n");

    TSystemRootGuard Registry;
    TRun First(Launcher);
    auto Window = probe::WaitFor([&] { return Form(First.Id()); }, WindowTimeoutMs);
    ASSERT_TRUE(Window) << "the launcher's window did not appear";
    const Clock::time_point Shown = Clock::now();
    FILETIME ShownAt;
    GetSystemTimeAsFileTime(&ShownAt);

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
    for (const char* Name : {"Setup.exe", "readme.txt", "NODOT", "manual.txt", "deep.bin", "same.txt", "replace.txt",
                             "bzip2.txt", "lzma.txt", "zstd.txt", "xz.txt", "ppmd.txt"})
        EXPECT_EQ(Read(TempDir + Name), Read(PayloadDir() + "full\\" + Name)) << Name;
    EXPECT_EQ(Read(TempDir + "same.txt"), "second copy\r\n");
    for (const char* Name : {"docs", "data", "sub", "a", "b"}) EXPECT_FALSE(probe::DirExists(TempDir + Name)) << Name;
    EXPECT_FALSE(probe::FileExists(TempDir + "_Install.zip"));
    EXPECT_EQ(Read(ResellerFile), "DEMO42\r\n");

    // Setup.exe was started from the temp folder, in the temp folder. Its marker is read until
    // its last line is whole: Setup.exe may still be writing it when it first appears.
    std::string Marker;
    probe::WaitFor(
        [&]() -> std::optional<probe::TWindowInfo> {
            Marker = Read(TempDir + "Setup.ran");
            const size_t Last = Marker.find("\r\ntime: ");
            if (Last != std::string::npos && Marker.find("\r\n", Last + 2) != std::string::npos)
                return probe::TWindowInfo{};
            return std::nullopt;
        },
        15000);
    ASSERT_TRUE(probe::FileExists(TempDir + "Setup.ran")) << "Setup.exe did not run";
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

    // The end: about ten seconds after the last label, with exit code 0. Not before 8 s (the
    // wait fails as soon as it ends sooner), and by the launcher's own exit time within 16 s:
    // when this process wakes up to see the exit does not count.
    const double Left = 8.0 - SecondsSince(Shown);
    EXPECT_FALSE(probe::WaitExit(First.Process, Left > 0 ? static_cast<DWORD>(Left * 1000) : 0))
        << "the launcher ended sooner than 8 s after its window appeared";
    const auto Exit = probe::WaitExit(First.Process, 30000);
    EXPECT_EQ(Exit, std::optional<DWORD>(0));
    const double After = ExitSecondsAfter(First.Process, ShownAt);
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

// ---- A payload that takes a moment: the progress bar --------------------------------------------

// A colour far enough from the form's background to be drawn ink, not the face.
bool Inked(COLORREF C, COLORREF Face) {
    const int D = std::abs(GetRValue(C) - GetRValue(Face)) + std::abs(GetGValue(C) - GetGValue(Face)) +
                  std::abs(GetBValue(C) - GetBValue(Face));
    return C != CLR_INVALID && D > 60;
}

bool AnyInked(int Left, int Top, int Right, int Bottom, COLORREF Face) {
    for (int Y = Top; Y < Bottom; Y += 2)
        for (int X = Left; X < Right; X += 2)
            if (Inked(probe::ScreenPixel(X, Y), Face)) return true;
    return false;
}

TEST_F(LauncherE2E, ShowsTheExtractionsProgressUnderTheLabelAndDropsItBeforeTheEnd) {
    const std::string Launcher = Pack("large.zip", "Install-BIG.exe");
    probe::DeleteTree(TempDir + "Setup.exe");
    for (int I = 0; I < 40; ++I) probe::DeleteTree(TempDir + "part" + (I < 10 ? "0" : "") + std::to_string(I) + ".bin");

    TSystemRootGuard Registry;
    TRun Run(Launcher);
    // The window is there during the extraction, with the label of that step and the bar.
    auto Window = FormWithBar(Run.Id());
    ASSERT_TRUE(Window) << "no progress bar while the payload was extracted";
    Note("window with the progress bar");
    EXPECT_EQ(LabelOf(*Window), "Unzip files...");
    EXPECT_EQ(Window->ClientRect.right, 287);
    EXPECT_EQ(Window->ClientRect.bottom, 70);

    // The bar: inside the client area, under the label, as wide as the label's column allows.
    const auto Bar = probe::ProgressBar(Window->Wnd);
    ASSERT_TRUE(Bar);
    const auto Label = probe::Labels(Window->Wnd).front();
    const RECT B{Bar->WindowRect.left - Window->ClientOrigin.x, Bar->WindowRect.top - Window->ClientOrigin.y,
                 Bar->WindowRect.right - Window->ClientOrigin.x, Bar->WindowRect.bottom - Window->ClientOrigin.y};
    EXPECT_GE(B.left, 0);
    EXPECT_GE(B.top, 0);
    EXPECT_LE(B.right, 287);
    EXPECT_LE(B.bottom, 70);
    EXPECT_GE(Bar->WindowRect.top, Label.WindowRect.bottom) << "under the label";
    EXPECT_EQ(Bar->WindowRect.left, Label.WindowRect.left) << "in the label's column";
    EXPECT_GT(B.right - B.left, 200);
    EXPECT_EQ(probe::ProgressMax(Bar->Wnd), 10);

    // It moves, and what it shows is painted on the screen: the filled part of the bar and the
    // label's text are drawn, not the bare face of a window that never got its paint.
    const COLORREF Face = GetSysColor(COLOR_BTNFACE);
    int Highest = -1;
    bool FilledPainted = false, LabelPainted = false;
    const Clock::time_point Watch = Clock::now();
    while (SecondsSince(Watch) < 60 && IsWindowVisible(Bar->Wnd)) {
        const int Position = probe::ProgressPosition(Bar->Wnd);
        if (Position > Highest) Highest = Position;
        const int Mid = (Bar->WindowRect.top + Bar->WindowRect.bottom) / 2;
        if (Position >= 3 && !FilledPainted)
            FilledPainted = AnyInked(Bar->WindowRect.left + 3, Mid - 1, Bar->WindowRect.left + 25, Mid + 1, Face);
        if (!LabelPainted)
            LabelPainted = AnyInked(Label.WindowRect.left, Label.WindowRect.top, Label.WindowRect.right,
                                    Label.WindowRect.bottom, Face);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Note("bar gone, highest position " + std::to_string(Highest));
    EXPECT_GE(Highest, 3) << "the bar did not move";
    EXPECT_TRUE(FilledPainted) << "the filled part of the bar was never drawn";
    EXPECT_TRUE(LabelPainted) << "the label was never drawn";

    // The last label comes without the bar; every file is out.
    auto Last = probe::WaitFor(
        [&]() -> std::optional<probe::TWindowInfo> {
            auto W = Form(Run.Id());
            return W && LabelOf(*W) == "Installation running..." ? W : std::nullopt;
        },
        WindowTimeoutMs);
    ASSERT_TRUE(Last);
    const auto BarAtEnd = probe::ProgressBar(Last->Wnd);
    ASSERT_TRUE(BarAtEnd);
    EXPECT_FALSE(BarAtEnd->Visible) << "the bar must be gone when the installation runs";
    // The label grew with its last text while the window showed: its whole text is drawn, the
    // end of it too, not only what fitted the earlier, shorter one.
    const RECT L = probe::Labels(Last->Wnd).front().WindowRect;
    EXPECT_GT(L.right - L.left, Label.WindowRect.right - Label.WindowRect.left) << "the label took its new size";
    const int Half = (L.left + L.right) / 2;
    EXPECT_TRUE(probe::WaitFor(
        [&]() -> std::optional<probe::TWindowInfo> {
            if (AnyInked(Half, L.top, L.right, L.bottom, Face)) return probe::TWindowInfo{};
            return std::nullopt;
        },
        3000))
        << "the end of \"Installation running...\" was never drawn";
    for (const char* Name : {"part00.bin", "part17.bin", "part39.bin"})
        EXPECT_EQ(Read(TempDir + Name), Read(PayloadDir() + "large\\" + Name)) << Name;
    EXPECT_FALSE(probe::FileExists(TempDir + "_Install.zip"));

    probe::CloseWindow(Last->Wnd);
    EXPECT_EQ(probe::WaitExit(Run.Process, 20000), std::optional<DWORD>(0));
    for (int I = 0; I < 40; ++I) probe::DeleteTree(TempDir + "part" + (I < 10 ? "0" : "") + std::to_string(I) + ".bin");
}

// ---- High resolution ------------------------------------------------------------------------

// Sets the resolution Wine gives the programs started from now on (the user's LogPixels), and
// puts back what was there.
class TLogPixelsGuard {
public:
    TLogPixelsGuard() {
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Control Panel\\Desktop", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &FKey, nullptr),
                  ERROR_SUCCESS);
        DWORD Size = sizeof(FOld);
        FHad = RegQueryValueExA(FKey, "LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&FOld), &Size) ==
               ERROR_SUCCESS;
    }
    ~TLogPixelsGuard() {
        if (FHad)
            Set(FOld);
        else
            RegDeleteValueA(FKey, "LogPixels");
        RegCloseKey(FKey);
    }
    void Set(DWORD Dpi) {
        EXPECT_EQ(RegSetValueExA(FKey, "LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&Dpi), sizeof(Dpi)),
                  ERROR_SUCCESS);
    }

private:
    HKEY FKey = nullptr;
    bool FHad = false;
    DWORD FOld = 96;
};

// This thread reads the launcher's windows in the pixels of the screen, not as a program
// unaware of resolutions would be shown them (scaled to 96). Where the system has no such
// setting, it has no scaling either.
struct TPhysicalPixels {
    using TSetContext = HANDLE(WINAPI*)(HANDLE);
    TSetContext SetContext = reinterpret_cast<TSetContext>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("user32.dll"), "SetThreadDpiAwarenessContext")));
    HANDLE Old = SetContext != nullptr ? SetContext(reinterpret_cast<HANDLE>(-4)) : nullptr;  // per monitor v2
    ~TPhysicalPixels() {
        if (SetContext != nullptr && Old != nullptr) SetContext(Old);
    }
};

// At 96, 144 and 192 dots per inch the window, its label and its bar are laid out for the
// resolution (the stored layout scaled, the text in a font of that size), nothing is cut off
// and the texts are the same. A screenshot of each is kept in the tests' output.
TEST_F(LauncherE2E, LaysOutTheWindowForTheScreensResolution) {
    // Windows lays the window out itself only for a program that says it can: without the
    // declaration it is told 96 and stretched as a bitmap.
    const auto Manifest = probe::ReadResource(BinDir() + "Install.exe", RT_MANIFEST, MAKEINTRESOURCEA(1));
    ASSERT_TRUE(Manifest) << "the launcher has no manifest";
    EXPECT_NE(Manifest->find(">true/pm</dpiAware>"), std::string::npos) << *Manifest;
    EXPECT_NE(Manifest->find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos) << *Manifest;

    const std::string Launcher = Pack("large.zip", "Install-DPI.exe");
    const std::string Shots = HostPath(AB_E2E_OUTPUT_DIR);
    CreateDirectoryA(Shots.c_str(), nullptr);
    TLogPixelsGuard LogPixels;
    TPhysicalPixels Physical;
    std::map<int, RECT> LabelAt;
    for (const int Dpi : {96, 144, 192}) {
        SCOPED_TRACE(std::to_string(Dpi) + " dpi");
        auto Scaled = [Dpi](int Value) { return MulDiv(Value, Dpi, 96); };
        LogPixels.Set(static_cast<DWORD>(Dpi));
        // What the run before left: each run unpacks into an empty folder, as the first does.
        // The Setup.exe the run before started holds its file until its window closes itself.
        for (const Clock::time_point Since = Clock::now();
             probe::FileExists(TempDir + "Setup.exe") && SecondsSince(Since) < 30;)
            if (!DeleteFileA((TempDir + "Setup.exe").c_str()))
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_FALSE(probe::FileExists(TempDir + "Setup.exe")) << "the Setup.exe of the run before stays";
        for (int I = 0; I < 40; ++I)
            probe::DeleteTree(TempDir + "part" + (I < 10 ? "0" : "") + std::to_string(I) + ".bin");
        TSystemRootGuard Registry;
        TRun Run(Launcher);
        auto Window = FormWithBar(Run.Id());
        ASSERT_TRUE(Window) << "no progress bar while the payload was extracted";
        const std::string Shot = Shots + "\\launcher-" + std::to_string(Dpi) + "dpi.png";
        EXPECT_TRUE(probe::SaveScreenshot(Shot)) << Shot;
        Note(std::to_string(Dpi) + " dpi: screenshot " + Shot);

        EXPECT_EQ(Window->ClientRect.right, Scaled(287));
        EXPECT_EQ(Window->ClientRect.bottom, Scaled(70));
        const auto Bar = probe::ProgressBar(Window->Wnd);
        ASSERT_TRUE(Bar);
        auto InClient = [&](const RECT& R) {
            return RECT{R.left - Window->ClientOrigin.x, R.top - Window->ClientOrigin.y,
                        R.right - Window->ClientOrigin.x, R.bottom - Window->ClientOrigin.y};
        };
        const RECT B = InClient(Bar->WindowRect);
        EXPECT_EQ(B.left, Scaled(16));
        EXPECT_EQ(B.top, Scaled(34));
        EXPECT_EQ(B.right - B.left, Scaled(255));
        EXPECT_EQ(B.bottom - B.top, Scaled(17));
        const auto Labels = probe::Labels(Window->Wnd);
        ASSERT_EQ(Labels.size(), 1u);
        EXPECT_EQ(Labels.front().Text, "Unzip files...");
        const RECT L = InClient(Labels.front().WindowRect);
        LabelAt[Dpi] = L;
        EXPECT_EQ(L.left, Scaled(16));
        EXPECT_EQ(L.top, Scaled(8));
        EXPECT_LE(L.bottom, B.top) << "the label's text reaches into the bar";

        // The last label, the longest: whole inside the window.
        auto Last = probe::WaitFor(
            [&]() -> std::optional<probe::TWindowInfo> {
                auto W = Form(Run.Id());
                return W && LabelOf(*W) == "Installation running..." ? W : std::nullopt;
            },
            WindowTimeoutMs);
        ASSERT_TRUE(Last);
        const RECT E = InClient(probe::Labels(Last->Wnd).front().WindowRect);
        EXPECT_GT(E.right - E.left, L.right - L.left);
        EXPECT_LE(E.right, Last->ClientRect.right) << "\"Installation running...\" is cut off";
        EXPECT_LE(E.bottom, Last->ClientRect.bottom);
        probe::CloseWindow(Last->Wnd);
        EXPECT_EQ(probe::WaitExit(Run.Process, 20000), std::optional<DWORD>(0));
    }
    for (int I = 0; I < 40; ++I) probe::DeleteTree(TempDir + "part" + (I < 10 ? "0" : "") + std::to_string(I) + ".bin");
    // The text is drawn at the resolution's size: the label grows with it (fonts do not scale
    // to the pixel, hence the margin).
    for (const int Dpi : {144, 192}) {
        const double Want = Dpi / 96.0;
        const double Wide = double(LabelAt[Dpi].right - LabelAt[Dpi].left) / (LabelAt[96].right - LabelAt[96].left);
        const double High = double(LabelAt[Dpi].bottom - LabelAt[Dpi].top) / (LabelAt[96].bottom - LabelAt[96].top);
        EXPECT_NEAR(Wide, Want, 0.25 * Want) << Dpi << " dpi: the label's width";
        EXPECT_NEAR(High, Want, 0.25 * Want) << Dpi << " dpi: the label's height";
    }
}

// The bar follows the bytes: a payload of one large item (and Setup.exe) moves it through many
// positions while that item is unpacked, in order; counted by items it would show one half-way
// step at most.
TEST_F(LauncherE2E, OneLargeItemMovesTheBarStepByStep) {
    const std::string Launcher = Pack("onebig.zip", "Install-ONE.exe");
    probe::DeleteTree(TempDir + "Setup.exe");
    probe::DeleteTree(TempDir + "big.bin");

    TSystemRootGuard Registry;
    TRun Run(Launcher);
    auto Window = FormWithBar(Run.Id());
    ASSERT_TRUE(Window) << "no progress bar while the payload was extracted";
    const auto Bar = probe::ProgressBar(Window->Wnd);
    ASSERT_TRUE(Bar);
    EXPECT_EQ(LabelOf(*Window), "Unzip files...");
    EXPECT_EQ(probe::ProgressMax(Bar->Wnd), 10);

    std::vector<int> Seen;  // each position once, in the order shown
    const Clock::time_point Watch = Clock::now();
    while (SecondsSince(Watch) < 60 && IsWindowVisible(Bar->Wnd)) {
        const int Position = probe::ProgressPosition(Bar->Wnd);
        if (IsWindowVisible(Bar->Wnd) && (Seen.empty() || Seen.back() != Position)) Seen.push_back(Position);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string Shown;
    for (int P : Seen) Shown += std::to_string(P) + " ";
    Note("positions shown: " + Shown);
    int Intermediate = 0;
    for (size_t I = 0; I < Seen.size(); ++I) {
        if (Seen[I] > 0 && Seen[I] < 10) ++Intermediate;
        // 0 again only at the very end, when the bar empties before it goes.
        if (I > 0 && !(I + 1 == Seen.size() && Seen[I] == 0)) {
            EXPECT_GT(Seen[I], Seen[I - 1]) << Shown;
        }
    }
    EXPECT_GE(Intermediate, 4) << "the bar must move while the one large item is unpacked: " << Shown;

    auto Last = probe::WaitFor(
        [&]() -> std::optional<probe::TWindowInfo> {
            auto W = Form(Run.Id());
            return W && LabelOf(*W) == "Installation running..." ? W : std::nullopt;
        },
        WindowTimeoutMs);
    ASSERT_TRUE(Last);
    EXPECT_EQ(Read(TempDir + "big.bin"), Read(PayloadDir() + "onebig\\big.bin"));
    probe::CloseWindow(Last->Wnd);
    EXPECT_EQ(probe::WaitExit(Run.Process, 20000), std::optional<DWORD>(0));
    probe::DeleteTree(TempDir + "big.bin");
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
    for (const char* Name :
         {"Setup.exe", "good.txt", "bad-crc.txt", "wavpack.txt", "after.txt", "folder", "overlap.txt"})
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
    EXPECT_FALSE(probe::FileExists(TempDir + "wavpack.txt"));
    EXPECT_FALSE(probe::FileExists(TempDir + "overlap.txt")) << "an item whose bytes are another's is refused";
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

// ---- Files another user planted in the temp folder --------------------------------------------
//
// Every local user may create files in the temp folder of the Windows folder, and the launcher
// runs there with administrator rights. These cases plant, before or during a run, what such a
// user could: files and links at the names the launcher writes, a program at Setup.exe, an
// archive written over the launcher's. Wine cannot make symbolic links itself; they are made on
// the host's side of the prefix, with the host's ln.

namespace {

// The payload's files as the launcher must leave them, and what a planted file would leave.
const std::string Outside = WorkDir + "outside.txt";  // outside the temp folder
const std::string OutsideBytes = "0123456789";
const std::string PlantedRan = TempDir + "Planted.ran";
const std::string SetupRan = TempDir + "Setup.ran";

// The host's path of a path of the prefix.
std::string UnixPathOf(const std::string& Path) {
    using TGetUnixName = char*(CDECL*)(LPCWSTR);
    const auto GetUnixName = reinterpret_cast<TGetUnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (GetUnixName == nullptr) throw std::runtime_error("not running under Wine");
    const std::wstring Wide(Path.begin(), Path.end());
    char* Unix = GetUnixName(Wide.c_str());
    if (Unix == nullptr) throw std::runtime_error("no host path for " + Path);
    std::string Result = Unix;
    HeapFree(GetProcessHeap(), 0, Unix);
    return Result;
}

// A symbolic link at Link naming Target, made by the host's ln (Wine makes none itself). The
// host program runs apart from Wine's process handles, so the link is waited for.
bool HostSymLink(const std::string& Target, const std::string& Link) {
    std::string CommandLine = "ln -s \"" + UnixPathOf(Target) + "\" \"" + UnixPathOf(Link) + "\"";
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Info{};
    if (!CreateProcessA("Z:\\bin\\ln", CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Startup,
                        &Info))
        return false;
    WaitForSingleObject(Info.hProcess, 10000);
    CloseHandle(Info.hThread);
    CloseHandle(Info.hProcess);
    return probe::WaitFor(
               [&]() -> std::optional<probe::TWindowInfo> {
                   if (GetFileAttributesA(Link.c_str()) != INVALID_FILE_ATTRIBUTES) return probe::TWindowInfo{};
                   return std::nullopt;
               },
               10000)
        .has_value();
}

// Keeps Path open for Seconds from a host process (a shell of the host), which Wine's sharing
// rules do not see: the file stays allocated, so no new file can take its inode meanwhile.
bool HostHoldOpen(const std::string& Path, int Seconds) {
    // The host process is not one of Wine's: once it holds the file it makes a mark, which is
    // waited for (a fixed pause before could end before the file was open).
    const std::string Mark = WorkDir + "held.mark";
    DeleteFileA(Mark.c_str());
    std::string CommandLine = "sh -c \"exec 3< '" + UnixPathOf(Path) + "' && : > '" + UnixPathOf(Mark) + "'; sleep " +
                              std::to_string(Seconds) + "\"";
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Info{};
    if (!CreateProcessA("Z:\\bin\\sh", CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Startup,
                        &Info))
        return false;
    CloseHandle(Info.hThread);
    CloseHandle(Info.hProcess);
    return probe::WaitFor(
               [&]() -> std::optional<probe::TWindowInfo> {
                   if (probe::FileExists(Mark)) return probe::TWindowInfo{};
                   return std::nullopt;
               },
               20000)
        .has_value();
}

// Which file stands at Path (volume and file index); nothing when none.
std::optional<std::pair<DWORD, uint64_t>> FileIdentity(const std::string& Path) {
    HANDLE File =
        CreateFileA(Path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION Info;
    const bool Got = GetFileInformationByHandle(File, &Info) != 0;
    CloseHandle(File);
    if (!Got) return std::nullopt;
    return std::make_pair(Info.dwVolumeSerialNumber, (uint64_t(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow);
}

// Ends every process of the prefix named Name: a demo Setup.exe still showing its window keeps
// its file in use.
void EndProcessesNamed(const char* Name) {
    HANDLE Snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (Snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32 Entry{};
    Entry.dwSize = sizeof Entry;
    for (BOOL More = Process32First(Snapshot, &Entry); More; More = Process32Next(Snapshot, &Entry)) {
        if (lstrcmpiA(Entry.szExeFile, Name) != 0) continue;
        if (HANDLE P = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, Entry.th32ProcessID)) {
            TerminateProcess(P, 0);
            WaitForSingleObject(P, 5000);
            CloseHandle(P);
        }
    }
    CloseHandle(Snapshot);
}

// The temp folder without what a case may have left there.
void ClearTemp() {
    EndProcessesNamed("Setup.exe");
    for (const char* Name :
         {"Setup.exe", "Setup.ran", "Planted.ran", "readme.txt", "NODOT", "manual.txt", "deep.bin", "same.txt",
          "replace.txt", "bzip2.txt", "lzma.txt", "zstd.txt", "swapped.txt", "after.bin", "_Install.zip"})
        probe::DeleteTree(TempDir + Name);
}

bool Appears(const std::string& Path, DWORD TimeoutMs) {
    return probe::WaitFor(
               [&]() -> std::optional<probe::TWindowInfo> {
                   if (probe::FileExists(Path)) return probe::TWindowInfo{};
                   return std::nullopt;
               },
               TimeoutMs)
        .has_value();
}

}  // namespace

// What stood at a payload name before the run is gone, never written through: the payload's
// own Setup.exe runs, the planted program never does, the file outside the temp folder keeps
// its bytes, and each file at a payload name is one the launcher made.
TEST_F(LauncherE2E, WhatOthersPlantedIsRemovedNeverWrittenThroughOrStarted) {
    const std::string Launcher = Pack("full.zip", "Install-PLANT.exe");
    const std::string Planted = BinDir() + "PlantedSetup.exe";
    enum TPlant { ReadOnlyProgram, SameSizeFile, HardLinkOut, SymLinkOut };
    struct TCase {
        const char* What;
        TPlant Plant;
        const char* At;
    };
    const TCase Cases[] = {
        {"a read-only program at Setup.exe", ReadOnlyProgram, "Setup.exe"},
        {"a file of the item's size at Setup.exe", SameSizeFile, "Setup.exe"},
        {"a file of the item's size at readme.txt", SameSizeFile, "readme.txt"},
        {"a hard link at _Install.zip to a file outside", HardLinkOut, "_Install.zip"},
        {"a symbolic link at _Install.zip to a file outside", SymLinkOut, "_Install.zip"},
        {"a hard link at readme.txt to a file outside", HardLinkOut, "readme.txt"},
        {"a symbolic link at readme.txt to a file outside", SymLinkOut, "readme.txt"},
    };
    TSystemRootGuard Registry;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ClearTemp();
        probe::WriteFile(Outside, OutsideBytes);
        const std::string At = TempDir + C.At;
        switch (C.Plant) {
            case ReadOnlyProgram:
                ASSERT_TRUE(CopyFileA(Planted.c_str(), At.c_str(), FALSE));
                ASSERT_TRUE(SetFileAttributesA(At.c_str(), FILE_ATTRIBUTE_READONLY));
                break;
            case SameSizeFile: {
                const std::string Payload = Read(PayloadDir() + "full\\" + C.At);
                probe::WriteFile(At, std::string(Payload.size(), 'P'));
                break;
            }
            case HardLinkOut:
                ASSERT_TRUE(CreateHardLinkA(At.c_str(), Outside.c_str(), nullptr)) << GetLastError();
                break;
            case SymLinkOut: ASSERT_TRUE(HostSymLink(Outside, At)); break;
        }
        // Held open from the host's side, where Wine's sharing rules do not reach, so that its
        // inode stays taken: a new file at the name must have another.
        const auto PlantedId = FileIdentity(At);
        ASSERT_TRUE(PlantedId);
        ASSERT_TRUE(HostHoldOpen(At, 60));

        TRun Run(Launcher);
        EXPECT_TRUE(Appears(SetupRan, 60000)) << "the payload's Setup.exe did not run";
        // A planted program started beside it would have made its mark by now; the wait ends
        // as soon as one does.
        EXPECT_FALSE(Appears(PlantedRan, 500)) << Read(PlantedRan);
        EXPECT_EQ(Read(Outside), OutsideBytes) << "the file outside the temp folder changed";
        for (const char* Name : {"Setup.exe", "readme.txt", "deep.bin"})
            EXPECT_TRUE(Read(TempDir + Name) == Read(PayloadDir() + "full\\" + Name)) << Name;
        if (std::string(C.At) != "_Install.zip") {
            const auto Now = FileIdentity(At);
            ASSERT_TRUE(Now);
            EXPECT_NE(*Now, *PlantedId) << "the file at " << C.At << " is the one that was planted";
        }
        EXPECT_FALSE(probe::FileExists(TempDir + "_Install.zip"));
    }
    ClearTemp();
}

// A name of the payload that cannot be cleared stops the installation with the error box
// naming the file, and Setup.exe is not started: a file left beside it may be one it loads.
TEST_F(LauncherE2E, ANameThatCannotBeClearedStopsTheInstallation) {
    const std::string Launcher = Pack("full.zip", "Install-HELD.exe");
    const std::string Planted = BinDir() + "PlantedSetup.exe";
    enum TPlant { HeldOpen, Folder };
    struct TCase {
        const char* What;
        TPlant Plant;
        const char* At;
    };
    const TCase Cases[] = {
        {"the planted program at Setup.exe, held open sharing nothing", HeldOpen, "Setup.exe"},
        {"a file at readme.txt, held open sharing nothing", HeldOpen, "readme.txt"},
        {"a folder named readme.txt", Folder, "readme.txt"},
    };
    TSystemRootGuard Registry;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        ClearTemp();
        const std::string At = TempDir + C.At;
        HANDLE Held = INVALID_HANDLE_VALUE;
        if (C.Plant == Folder) {
            ASSERT_TRUE(CreateDirectoryA(At.c_str(), nullptr));
            probe::WriteFile(At + "\\inside.txt", "theirs");
        } else {
            ASSERT_TRUE(CopyFileA(Planted.c_str(), At.c_str(), FALSE));
            Held = CreateFileA(At.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(Held, INVALID_HANDLE_VALUE);
        }
        struct TClose {
            HANDLE H;
            ~TClose() {
                if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
            }
        } CloseHeld{Held};

        TRun Run(Launcher);
        auto Box = probe::WaitForMessageBox(Run.Id(), WindowTimeoutMs);
        ASSERT_TRUE(Box);
        EXPECT_EQ(Box->Text, "Cannot create file " + At + ".");
        EXPECT_TRUE(Box->HasIcon);
        EXPECT_EQ(Box->Box.Text, "Install-HELD");
        ASSERT_TRUE(probe::PressButton(*Box, "OK"));
        ExpectWindowStaysUntilClosed(Run, "Unzip files...");
        EXPECT_FALSE(probe::FileExists(SetupRan)) << "Setup.exe must not be started";
        EXPECT_FALSE(probe::FileExists(PlantedRan)) << Read(PlantedRan);
        if (C.Plant == Folder) {
            EXPECT_EQ(Read(At + "\\inside.txt"), "theirs");
        }
    }
    ClearTemp();
    probe::DeleteTree(TempDir + "readme.txt");
}

// The archive the launcher wrote cannot be written over by another process once it has its
// full size: what is extracted and started is the resource's, never the other archive's.
TEST_F(LauncherE2E, TheArchiveCannotBeSwappedWhileItIsExtracted) {
    const std::string Launcher = Pack("full.zip", "Install-SWAP.exe");
    const std::string Ours = Read(PayloadDir() + "full.zip");
    const std::string Theirs = Read(PayloadDir() + "swapped.zip");
    ClearTemp();
    TSystemRootGuard Registry;
    std::atomic<bool> Stop{false};
    std::atomic<int> Swapped{0};
    std::thread Swapper([&] {
        // As soon as the file has the payload's size, write the other archive over it.
        const std::string Zip = TempDir + "_Install.zip";
        while (!Stop) {
            HANDLE File =
                CreateFileA(Zip.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
            if (File != INVALID_HANDLE_VALUE) {
                LARGE_INTEGER Size{};
                DWORD Written = 0;
                if (GetFileSizeEx(File, &Size) && Size.QuadPart == static_cast<LONGLONG>(Ours.size()) &&
                    WriteFile(File, Theirs.data(), static_cast<DWORD>(Theirs.size()), &Written, nullptr) &&
                    SetEndOfFile(File))
                    ++Swapped;
                CloseHandle(File);
            }
        }
    });
    struct TJoin {
        std::thread& T;
        std::atomic<bool>& Stop;
        ~TJoin() {
            Stop = true;
            T.join();
        }
    } Join{Swapper, Stop};

    TRun Run(Launcher);
    EXPECT_TRUE(Appears(SetupRan, 60000)) << "the payload's Setup.exe did not run";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Stop = true;
    // The writer may get in once the extraction is over, before the launcher deletes the file;
    // what counts is that nothing of its archive was extracted or started.
    Note("the other archive was written over the file " + std::to_string(Swapped) + " time(s)");
    EXPECT_FALSE(probe::FileExists(TempDir + "swapped.txt"));
    EXPECT_FALSE(probe::FileExists(PlantedRan)) << Read(PlantedRan);
    for (const char* Name : {"Setup.exe", "readme.txt", "deep.bin"})
        EXPECT_TRUE(Read(TempDir + Name) == Read(PayloadDir() + "full\\" + Name)) << Name;
    ClearTemp();
}

// Setup.exe is started only when it is the file this run extracted: a program put at its name
// once the payload's damaged Setup.exe item had failed (and its file was gone) never runs.
TEST_F(LauncherE2E, ASetupExePutThereAfterItsItemFailedIsNeverStarted) {
    const std::string Launcher = Raw("damagedsetup.zip", "Install-LATE.exe");
    const std::string Planted = BinDir() + "PlantedSetup.exe";
    ClearTemp();
    TSystemRootGuard Registry;
    std::atomic<bool> Stop{false};
    std::atomic<bool> Put{false};
    std::thread Planter([&] {
        const std::string At = TempDir + "Setup.exe";
        // The launcher's file for the item first, then the name free again once it failed.
        while (!Stop && !probe::FileExists(At)) std::this_thread::yield();
        while (!Stop && !Put)
            if (CopyFileA(Planted.c_str(), At.c_str(), TRUE)) Put = true;
    });
    struct TJoin {
        std::thread& T;
        std::atomic<bool>& Stop;
        ~TJoin() {
            Stop = true;
            T.join();
        }
    } Join{Planter, Stop};

    TRun Run(Launcher);
    auto Box = probe::WaitForMessageBox(Run.Id(), WindowTimeoutMs);
    EXPECT_TRUE(Put) << "the planted program was never put in place, so the case showed nothing";
    EXPECT_FALSE(probe::FileExists(PlantedRan)) << Read(PlantedRan);
    ASSERT_TRUE(Box) << "no message about Setup.exe";
    EXPECT_EQ(Box->Text, "Unable to start setup.exe!");
    EXPECT_EQ(Read(TempDir + "readme.txt"), "Read me first.\r\n");
    ASSERT_TRUE(probe::PressButton(*Box, "OK"));
    EXPECT_FALSE(Appears(PlantedRan, 1500)) << Read(PlantedRan);
    ClearTemp();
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

// ---- Branding: icon and version information ----------------------------------------------------

// A 32-bit image of an icon as .ico files hold it: the bitmap header (twice the height, for
// the mask), the pixels bottom-up, the AND mask.
std::string IconImage(int Size, uint8_t Shade) {
    std::string Out;
    auto Put = [&](uint32_t V, int Bytes) {
        for (int I = 0; I < Bytes; ++I) Out += static_cast<char>((V >> (8 * I)) & 0xFF);
    };
    Put(40, 4), Put(static_cast<uint32_t>(Size), 4), Put(static_cast<uint32_t>(2 * Size), 4), Put(1, 2), Put(32, 2);
    for (int I = 0; I < 6; ++I) Put(0, 4);
    for (int P = 0; P < Size * Size; ++P) Put(0xFF000000u | Shade << 16 | static_cast<uint32_t>(P % 256) << 8, 4);
    Out.append(static_cast<size_t>(Size * ((Size + 31) / 32) * 4), '\0');
    return Out;
}

std::string IconFile(const std::vector<std::pair<int, std::string>>& Images) {
    std::string Out;
    auto Put = [&](uint32_t V, int Bytes) {
        for (int I = 0; I < Bytes; ++I) Out += static_cast<char>((V >> (8 * I)) & 0xFF);
    };
    Put(0, 2), Put(1, 2), Put(static_cast<uint32_t>(Images.size()), 2);
    uint32_t Offset = static_cast<uint32_t>(6 + 16 * Images.size());
    for (const auto& [Size, Data] : Images) {
        Put(static_cast<uint32_t>(Size), 1), Put(static_cast<uint32_t>(Size), 1), Put(0, 1), Put(0, 1);
        Put(1, 2), Put(32, 2), Put(static_cast<uint32_t>(Data.size()), 4), Put(Offset, 4);
        Offset += static_cast<uint32_t>(Data.size());
    }
    for (const auto& Image : Images) Out += Image.second;
    return Out;
}

uint16_t Le16(const std::string& D, size_t At) {
    return static_cast<uint16_t>(static_cast<uint8_t>(D[At]) | static_cast<uint8_t>(D[At + 1]) << 8);
}
uint32_t Le32(const std::string& D, size_t At) { return Le16(D, At) | static_cast<uint32_t>(Le16(D, At + 2)) << 16; }

// The version information of an executable as Windows reads it: the texts and the fixed part.
struct TVersion {
    std::map<std::string, std::string> Texts;
    DWORD FileMS = 0, FileLS = 0, ProductMS = 0, ProductLS = 0;
};
std::optional<TVersion> ReadVersion(const std::string& Exe) {
    DWORD Ignored = 0;
    const DWORD Size = GetFileVersionInfoSizeA(Exe.c_str(), &Ignored);
    if (Size == 0) return std::nullopt;
    std::vector<char> Block(Size);
    if (!GetFileVersionInfoA(Exe.c_str(), 0, Size, Block.data())) return std::nullopt;
    TVersion V;
    void* Value = nullptr;
    UINT Length = 0;
    if (!VerQueryValueA(Block.data(), "\\", &Value, &Length) || Length < sizeof(VS_FIXEDFILEINFO)) return std::nullopt;
    const auto* Fixed = static_cast<const VS_FIXEDFILEINFO*>(Value);
    if (Fixed->dwSignature != VS_FFI_SIGNATURE) return std::nullopt;
    V.FileMS = Fixed->dwFileVersionMS, V.FileLS = Fixed->dwFileVersionLS;
    V.ProductMS = Fixed->dwProductVersionMS, V.ProductLS = Fixed->dwProductVersionLS;
    for (const char* Key : {"CompanyName", "FileDescription", "FileVersion", "InternalName", "OriginalFilename",
                            "ProductName", "ProductVersion"}) {
        const std::string Path = std::string("\\StringFileInfo\\040904B0\\") + Key;
        if (VerQueryValueA(Block.data(), Path.c_str(), &Value, &Length) && Value != nullptr)
            V.Texts[Key] = static_cast<const char*>(Value);
    }
    return V;
}

TEST_F(LauncherE2E, InstallPackSetsIconAndVersionInformationAndKeepsTheStubsOtherwise) {
    const std::vector<std::pair<int, std::string>> Images = {{16, IconImage(16, 0x20)}, {32, IconImage(32, 0xC0)}};
    const std::string Ico = WorkDir + "brand.ico";
    probe::WriteFile(Ico, IconFile(Images));
    const std::string Out = WorkDir + "Install-BRAND.exe";
    const auto R = probe::RunCapture(
        BinDir() + "InstallPack.exe",
        {BinDir() + "Install.exe", PayloadDir() + "full.zip", Out, "--icon", Ico, "--product-name", "Example Product",
         "--description", "Example Setup \xE4", "--version", "2.5.0.17", "--company", "Example Vendor GmbH"},
        120000);
    ASSERT_EQ(R.ExitCode, 0u) << R.Output;
    EXPECT_EQ(probe::ReadRcData(Out, "RESNAME"), probe::ReadFile(PayloadDir() + "full.zip"));

    // The icon group MAINICON names one RT_ICON per image, each the image's bytes, and the
    // system makes an icon of each.
    const auto Group = probe::ReadResource(Out, MAKEINTRESOURCEA(14), "MAINICON");
    ASSERT_TRUE(Group);
    ASSERT_EQ(Group->size(), 6 + 14 * Images.size());
    EXPECT_EQ(Le16(*Group, 2), 1);
    ASSERT_EQ(Le16(*Group, 4), Images.size());
    for (size_t I = 0; I < Images.size(); ++I) {
        SCOPED_TRACE(I);
        const size_t E = 6 + 14 * I;
        EXPECT_EQ(static_cast<uint8_t>((*Group)[E]), Images[I].first);
        EXPECT_EQ(Le16(*Group, E + 6), 32);
        EXPECT_EQ(Le32(*Group, E + 8), Images[I].second.size());
        const auto Image = probe::ReadResource(Out, MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(Le16(*Group, E + 12)));
        ASSERT_TRUE(Image);
        EXPECT_EQ(*Image, Images[I].second);
        std::string Copy = *Image;
        HICON Icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(Copy.data()), static_cast<DWORD>(Copy.size()),
                                              TRUE, 0x00030000, Images[I].first, Images[I].first, 0);
        EXPECT_NE(Icon, nullptr);
        if (Icon != nullptr) DestroyIcon(Icon);
    }

    // The version information: what was given, and the stub's for the rest.
    const auto V = ReadVersion(Out);
    ASSERT_TRUE(V);
    const std::map<std::string, std::string> Expected = {
        {"CompanyName", "Example Vendor GmbH"},
        {"FileDescription", "Example Setup \xE4"},
        {"FileVersion", "2.5.0.17"},
        {"InternalName", "Install"},
        {"OriginalFilename", "Install.exe"},
        {"ProductName", "Example Product"},
        {"ProductVersion", "2.5.0.17"},
    };
    EXPECT_EQ(V->Texts, Expected);
    EXPECT_EQ(V->FileMS, 0x00020005u);
    EXPECT_EQ(V->FileLS, 0x00000011u);
    EXPECT_EQ(V->ProductMS, 0x00020005u);
    EXPECT_EQ(V->ProductLS, 0x00000011u);

    // Packing the branded launcher again with one option changes that one only, and a new icon
    // set replaces the old one whole.
    const std::string Ico1 = WorkDir + "one.ico";
    probe::WriteFile(Ico1, IconFile({{48, IconImage(48, 0x80)}}));
    const std::string Again = WorkDir + "Install-AGAIN.exe";
    const auto R2 =
        probe::RunCapture(BinDir() + "InstallPack.exe",
                          {Out, PayloadDir() + "full.zip", Again, "--company", "Other Vendor", "--icon", Ico1}, 120000);
    ASSERT_EQ(R2.ExitCode, 0u) << R2.Output;
    const auto V2 = ReadVersion(Again);
    ASSERT_TRUE(V2);
    auto Expected2 = Expected;
    Expected2["CompanyName"] = "Other Vendor";
    EXPECT_EQ(V2->Texts, Expected2);
    const auto Group2 = probe::ReadResource(Again, MAKEINTRESOURCEA(14), "MAINICON");
    ASSERT_TRUE(Group2);
    EXPECT_EQ(Le16(*Group2, 4), 1);
    EXPECT_EQ(probe::ReadResource(Again, MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(Le16(*Group2, 6 + 12))),
              IconImage(48, 0x80));
    EXPECT_FALSE(probe::ReadResource(Again, MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(2))) << "an image of the old set";

    // Without options the stub's stay: no icon, its version information.
    const std::string Plain = Pack("full.zip", "plain.exe");
    EXPECT_FALSE(probe::ReadResource(Plain, MAKEINTRESOURCEA(14), "MAINICON"));
    const auto Stub = ReadVersion(BinDir() + "Install.exe");
    const auto PlainV = ReadVersion(Plain);
    ASSERT_TRUE(Stub && PlainV);
    EXPECT_EQ(PlainV->Texts, Stub->Texts);
    EXPECT_EQ(PlainV->Texts.at("ProductName"), "Install");
    EXPECT_EQ(PlainV->FileMS, Stub->FileMS);
}

TEST_F(LauncherE2E, InstallPackRefusesDoubtfulBrandingAndWritesNothing) {
    probe::WriteFile(WorkDir + "short.ico", IconFile({{16, IconImage(16, 1)}}).substr(0, 100));
    struct TCase {
        std::vector<std::string> Options;
        DWORD Exit;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        {{"--icon", PayloadDir() + "notazip.bin"}, 1, "is no .ico file"},
        {{"--icon", WorkDir + "short.ico"}, 1, "is cut short"},
        {{"--icon", WorkDir + "missing.ico"}, 1, "does not exist"},
        {{"--version", "1.2.x"}, 1, "is not of the form A.B.C.D"},
        {{"--version", "1.70000"}, 1, "is not of the form A.B.C.D"},
        {{"--version", "1.2.3.4.5"}, 1, "is not of the form A.B.C.D"},
        {{"--product-name"}, 2, "--product-name needs a value"},
        {{"--password", "secret"}, 2, "unknown option --password"},
    };
    const std::string Out = WorkDir + "out.exe";
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Options.front() + " " + C.Options.back());
        std::vector<std::string> Args = {BinDir() + "Install.exe", PayloadDir() + "full.zip", Out};
        Args.insert(Args.end(), C.Options.begin(), C.Options.end());
        const auto R = probe::RunCapture(BinDir() + "InstallPack.exe", Args, 120000);
        EXPECT_EQ(R.ExitCode, C.Exit) << R.Output;
        EXPECT_NE(R.Output.find(C.Says), std::string::npos) << R.Output;
        EXPECT_FALSE(probe::FileExists(Out));
        EXPECT_FALSE(probe::FileExists(Out + ".packing"));
    }
}

}  // namespace
