// winprobe: runs a launcher and tells what it shows, for the demo and for looking by hand.
//
//   winprobe.exe run PROGRAM.exe [--screenshot FILE.png] [--progress-screenshot FILE.png]
//                [--answer-boxes] [--timeout SECONDS]
//
// Starts PROGRAM, reports its message boxes (pressing OK on them with --answer-boxes) and its
// window (caption, client size, labels, a progress bar while it shows), saves a screenshot once
// the window is up (and with --progress-screenshot one while its progress bar is a third
// full), waits for the end and reports the exit code and how long after the window appeared it
// came.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/WinProbe.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point From) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - From).count();
}

// The console is ANSI; print control characters of a text visibly.
std::string Visible(const std::string& Text) {
    std::string Out;
    for (unsigned char C : Text) {
        if (C == '\r')
            Out += "\\r";
        else if (C == '\n')
            Out += "\\n";
        else
            Out += static_cast<char>(C);
    }
    return Out;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: winprobe.exe run PROGRAM.exe [--screenshot FILE.png] [--progress-screenshot FILE.png] "
                 "[--answer-boxes] [--timeout SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "run") return Usage();
    const std::string Program = argv[2];
    std::string Screenshot;
    std::string ProgressShot;
    bool AnswerBoxes = false;
    int TimeoutSeconds = 60;
    for (int I = 3; I < argc; ++I) {
        const std::string A = argv[I];
        if (A == "--screenshot" && I + 1 < argc)
            Screenshot = argv[++I];
        else if (A == "--progress-screenshot" && I + 1 < argc)
            ProgressShot = argv[++I];
        else if (A == "--answer-boxes")
            AnswerBoxes = true;
        else if (A == "--timeout" && I + 1 < argc)
            TimeoutSeconds = std::atoi(argv[++I]);
        else
            return Usage();
    }

    const auto Started = std::chrono::steady_clock::now();
    probe::TProcess Process;
    try {
        Process = probe::Start(Program);
    } catch (const std::exception& E) {
        std::printf("winprobe: %s\n", E.what());
        return 1;
    }
    std::printf("started %s (process %lu)\n", Program.c_str(), static_cast<unsigned long>(Process.Id));

    std::optional<std::chrono::steady_clock::time_point> WindowSeen;
    bool BarSeen = false, BarGone = false, ProgressShotTaken = false;
    std::string LastLabel;
    HWND LastBox = nullptr;
    std::optional<DWORD> Exit;
    while (!(Exit = probe::WaitExit(Process, 50))) {
        if (Seconds(Started) > TimeoutSeconds) {
            std::printf("still running after %d s: ended by winprobe\n", TimeoutSeconds);
            probe::Kill(Process);
            return 1;
        }
        if (auto Box = probe::FindMessageBox(Process.Id); Box && !Box->Buttons.empty() && Box->Box.Wnd != LastBox) {
            LastBox = Box->Box.Wnd;
            std::printf("%6.2f s  message box \"%s\"%s: %s\n", Seconds(Started), Box->Box.Text.c_str(),
                        Box->HasIcon ? " (with icon)" : "", Visible(Box->Text).c_str());
            if (AnswerBoxes) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                probe::PressButton(*Box, "OK");
                std::printf("%6.2f s  pressed OK\n", Seconds(Started));
            }
        }
        for (const probe::TWindowInfo& W : probe::TopLevelWindows(Process.Id, true)) {
            if (W.ClassName == "#32770") continue;
            const auto Labels = probe::Labels(W.Wnd);
            const std::string Label = Labels.empty() ? std::string() : Labels.front().Text;
            const auto Bar = probe::ProgressBar(W.Wnd);
            const int Position = Bar && Bar->Visible ? probe::ProgressPosition(Bar->Wnd) : -1;
            if (Position >= 0 && !BarSeen) {
                BarSeen = true;
                std::printf("%6.2f s  progress bar at %ld,%ld in the client area, %ld x %ld\n", Seconds(Started),
                            Bar->WindowRect.left - W.ClientOrigin.x, Bar->WindowRect.top - W.ClientOrigin.y,
                            Bar->WindowRect.right - Bar->WindowRect.left, Bar->WindowRect.bottom - Bar->WindowRect.top);
            }
            if (Position >= 0 && !ProgressShot.empty() && !ProgressShotTaken &&
                Position * 3 >= probe::ProgressMax(Bar->Wnd)) {
                ProgressShotTaken = true;
                std::printf("%6.2f s  progress %d of %d, screenshot %s: %s\n", Seconds(Started), Position,
                            probe::ProgressMax(Bar->Wnd), ProgressShot.c_str(),
                            probe::SaveScreenshot(ProgressShot) ? "saved" : "FAILED");
            }
            if (BarSeen && Position < 0 && !BarGone) {
                BarGone = true;
                std::printf("%6.2f s  progress bar gone\n", Seconds(Started));
            }
            if (!WindowSeen && Position < 0) {
                WindowSeen = std::chrono::steady_clock::now();
                std::printf("%6.2f s  window \"%s\" (class %s), client %ld x %ld\n", Seconds(Started), W.Text.c_str(),
                            W.ClassName.c_str(), W.ClientRect.right, W.ClientRect.bottom);
                if (!Screenshot.empty()) {
                    // Late enough for Setup.exe's window too, and for everything to be painted.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    std::printf("%6.2f s  screenshot %s: %s\n", Seconds(Started), Screenshot.c_str(),
                                probe::SaveScreenshot(Screenshot) ? "saved" : "FAILED");
                }
            }
            if (Label != LastLabel) {
                LastLabel = Label;
                std::printf("%6.2f s  label \"%s\"\n", Seconds(Started), Label.c_str());
            }
        }
    }
    std::printf("%6.2f s  ended with exit code %lu", Seconds(Started), static_cast<unsigned long>(*Exit));
    if (WindowSeen) std::printf(", %.1f s after its window appeared with its last label", Seconds(*WindowSeen));
    std::printf("\n");
    probe::Close(Process);
    return 0;
}
