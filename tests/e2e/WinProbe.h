// The test suite's hands and eyes on a running launcher: start a program, find its windows
// and message boxes, read their texts and layout, press their buttons, wait for the end, and
// take a picture of the screen. Also the resource surgery the tests need to make launchers
// whose payload the packer would (rightly) refuse.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace probe {

struct TProcess {
    HANDLE Handle = nullptr;
    DWORD Id = 0;
};

// Starts Program (a full path) with no arguments in folder WorkDir (empty: the caller's).
// Raises std::runtime_error when it cannot be started.
TProcess Start(const std::string& Program, const std::string& WorkDir = std::string());
// Runs a console program with arguments to its end (at most TimeoutMs) and returns its exit
// code and everything it wrote to standard output and error. Raises std::runtime_error when
// it cannot be started or does not end in time.
struct TRunResult {
    DWORD ExitCode = 0;
    std::string Output;
};
TRunResult RunCapture(const std::string& Program, const std::vector<std::string>& Args, DWORD TimeoutMs);
// Waits up to TimeoutMs; the exit code, or nothing when the process still runs.
std::optional<DWORD> WaitExit(const TProcess& Process, DWORD TimeoutMs);
// Ends a process that is still running (a test that failed half-way) and closes the handle.
void Kill(TProcess& Process);
void Close(TProcess& Process);

struct TWindowInfo {
    HWND Wnd = nullptr;
    std::string ClassName;
    std::string Text;      // ANSI, as the window holds it
    std::wstring TextW;    // the same in UTF-16
    RECT WindowRect{};     // screen coordinates
    RECT ClientRect{};     // client coordinates (left and top 0)
    POINT ClientOrigin{};  // the client area's top left on the screen
    LONG_PTR Style = 0;
    LONG_PTR ExStyle = 0;
    bool Visible = false;
    int ControlId = 0;
};

TWindowInfo Describe(HWND Wnd);
// Top-level windows of a process (visible ones only when VisibleOnly).
std::vector<TWindowInfo> TopLevelWindows(DWORD ProcessId, bool VisibleOnly);
std::vector<TWindowInfo> Children(HWND Parent);

// Polls every 20 ms until Found returns a window or TimeoutMs has passed.
std::optional<TWindowInfo> WaitFor(const std::function<std::optional<TWindowInfo>()>& Found, DWORD TimeoutMs);

// A visible top-level window of the process with that class name.
std::optional<TWindowInfo> FindWindowOfClass(DWORD ProcessId, const std::string& ClassName);

// A message box: its caption, text, whether it shows an icon, its buttons' texts.
struct TMessageBox {
    TWindowInfo Box;
    std::string Text;
    std::wstring TextW;
    bool HasIcon = false;
    HICON Icon = nullptr;
    std::vector<std::string> Buttons;
};
// A visible message box (dialog class #32770) of the process.
std::optional<TMessageBox> FindMessageBox(DWORD ProcessId);
std::optional<TMessageBox> WaitForMessageBox(DWORD ProcessId, DWORD TimeoutMs);
// Presses the box's button with that text ("OK").
bool PressButton(const TMessageBox& Box, const std::string& ButtonText);

// The texts of a window's child controls of class Static, in creation order.
std::vector<TWindowInfo> Labels(HWND Form);

// The form's progress bar (a child of class msctls_progress32, shown or not), if it has one.
std::optional<TWindowInfo> ProgressBar(HWND Form);
// The position a progress bar of another process shows, and its range's upper end.
int ProgressPosition(HWND Bar);
int ProgressMax(HWND Bar);

// The colour of one pixel of the screen, as it is drawn there now.
COLORREF ScreenPixel(int X, int Y);

// Asks a window to close (WM_CLOSE).
void CloseWindow(HWND Wnd);

// Saves the whole screen as a PNG file. Returns false when the screen cannot be read.
bool SaveScreenshot(const std::string& PngPath);

// ---- Resources of an executable on disk ----
// Replaces (or, with Data empty and Remove set, deletes) the RCDATA resource Name in every
// language it has, then adds Data under Language. Raises std::runtime_error on failure.
void ReplaceRcData(const std::string& Exe, const std::string& Name, const std::string& Data, WORD Language,
                   bool Remove = false);
// The RCDATA resource Name of an executable on disk, or nothing.
std::optional<std::string> ReadRcData(const std::string& Exe, const std::string& Name);
// Any resource of an executable on disk, in the language FindResource picks first, or nothing.
std::optional<std::string> ReadResource(const std::string& Exe, LPCSTR Type, LPCSTR Name);

// ---- Files ----
std::optional<std::string> ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const std::string& Data);
bool FileExists(const std::string& Path);
bool DirExists(const std::string& Path);
void DeleteTree(const std::string& Path);
std::string ModuleFolder();  // the running program's folder, with a trailing backslash

}  // namespace probe
