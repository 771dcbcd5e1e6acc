// The demo payload's setup program. It proves that the launcher started it: it writes a
// marker file beside itself (its own path, the folder it was started in, the time) and shows a
// small window saying so, which closes itself after a few seconds or on OK.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Takes its own path, writes the marker before any window exists, then builds the window and pumps
// messages until it is gone. The OK button, the close box and the timer all lead to DestroyWindow,
// and the WM_DESTROY that follows ends the loop in WinMain.
const UINT_PTR CloseTimer = 1;
const UINT CloseAfterMs = 8000;
const int OkButtonId = 1;

std::string ModulePath() {
    char Path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, Path, MAX_PATH);
    return Path;
}

void WriteMarker(const std::string& Self) {
    // The cut keeps the backslash, so C:\Temp\Setup.exe gives C:\Temp\. With no backslash, npos +
    // 1 wraps to 0 and the folder is empty, which puts the marker in the current folder.
    const std::string Folder = Self.substr(0, Self.find_last_of('\\') + 1);
    char Current[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, Current);
    SYSTEMTIME Now;
    GetLocalTime(&Now);
    char Stamp[64];
    std::snprintf(Stamp, sizeof(Stamp), "%04u-%02u-%02u %02u:%02u:%02u", Now.wYear, Now.wMonth, Now.wDay, Now.wHour,
                  Now.wMinute, Now.wSecond);
    const std::string Text = std::string("Setup.exe ran\r\nprogram: ") + Self + "\r\ncurrent folder: " + Current +
                             "\r\ntime: " + Stamp + "\r\n";
    // CREATE_ALWAYS replaces the marker of an earlier run. A failure here is silent, and the
    // window still appears.
    HANDLE File = CreateFileA((Folder + "Setup.ran").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return;
    DWORD Written = 0;
    WriteFile(File, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr);
    CloseHandle(File);
}

LRESULT CALLBACK WndProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
        case WM_COMMAND:
            if (LOWORD(WParam) == OkButtonId) DestroyWindow(Wnd);
            return 0;
        case WM_TIMER: DestroyWindow(Wnd); return 0;
        case WM_CLOSE: DestroyWindow(Wnd); return 0;
        // Without this quit message the loop would go on waiting after the window is gone, and the
        // process would not end.
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcA(Wnd, Msg, WParam, LParam);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE Instance, HINSTANCE, LPSTR, int Show) {
    const std::string Self = ModulePath();
    WriteMarker(Self);

    WNDCLASSA WC{};
    WC.lpfnWndProc = WndProc;
    WC.hInstance = Instance;
    WC.hCursor = LoadCursor(nullptr, IDC_ARROW);
    WC.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    WC.lpszClassName = "DemoSetupWindow";
    RegisterClassA(&WC);

    // The client area wanted; AdjustWindowRect grows it by caption and borders and makes left and
    // top negative, hence the subtractions below. Label (12 + 336) and button (270 + 78) both end
    // at 348, leaving 12 of the 360.
    RECT R{0, 0, 360, 90};
    const DWORD Style = WS_CAPTION | WS_SYSMENU;
    AdjustWindowRect(&R, Style, FALSE);
    HWND Wnd = CreateWindowA("DemoSetupWindow", "Demo Setup", Style, CW_USEDEFAULT, CW_USEDEFAULT, R.right - R.left,
                             R.bottom - R.top, nullptr, nullptr, Instance, nullptr);
    HFONT Font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    const std::string Text = "The demo setup program ran:\n" + Self;
    HWND Label = CreateWindowA("STATIC", Text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, 12, 10, 336, 36, Wnd, nullptr,
                               Instance, nullptr);
    HWND Ok = CreateWindowA("BUTTON", "OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 270, 56, 78, 24, Wnd,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(OkButtonId)), Instance, nullptr);
    // The window is still hidden, so neither control needs a redraw; a stock font needs no
    // deleting.
    SendMessageA(Label, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
    SendMessageA(Ok, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
    ShowWindow(Wnd, Show);
    SetTimer(Wnd, CloseTimer, CloseAfterMs, nullptr);

    MSG Msg;
    // Stops on WM_QUIT (0) and on an error (-1) alike.
    while (GetMessageA(&Msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&Msg);
        DispatchMessageA(&Msg);
    }
    return 0;
}
