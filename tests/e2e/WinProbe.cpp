/*
 * Lets a test drive and inspect other Windows programs from outside. Processes are started through
 * one shared CreateProcess wrapper. Windows are then found by process id and copied into plain
 * snapshots, on which the searches for message boxes, labels and progress bars work. Waiting is
 * done by polling such a search until it succeeds or a deadline passes, while clicks and close
 * requests are posted as messages without waiting for their effect. The rest writes a screenshot
 * as PNG with its own small encoder, reads and rewrites the resources of an executable, and
 * handles files and folders.
 */
#include "tests/e2e/WinProbe.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace probe {

namespace {

// Reads GetLastError itself, so it must be called straight after the failing call, before another
// API call can overwrite the code.
std::string LastErrorText(const std::string& What) { return What + " failed, error " + std::to_string(GetLastError()); }

// CreateProcess, tried once more when it fails with ERROR_INTERNAL_ERROR: Wine gave that once,
// starting the packer, which started on every other try before and since. A program that
// cannot start fails the second try too.
BOOL Create(const std::string& Program, std::string& CommandLine, BOOL Inherit, const char* Folder,
            STARTUPINFOA& Startup, PROCESS_INFORMATION& Info) {
    // Try 0 may lead to a second attempt, Try 1 returns whatever happens, so there are at most two
    // calls, 200 ms apart. When it returns FALSE the last error is still that of CreateProcess,
    // which the callers put into their messages.
    for (int Try = 0;; ++Try) {
        if (CreateProcessA(Program.c_str(), CommandLine.data(), nullptr, nullptr, Inherit, 0, nullptr, Folder, &Startup,
                           &Info))
            return TRUE;
        if (Try > 0 || GetLastError() != ERROR_INTERNAL_ERROR) return FALSE;
        Sleep(200);
    }
}

std::string GetText(HWND Wnd) {
    // WM_GETTEXT crosses processes (the system copies the text), GetWindowText does not for
    // controls of other programs.
    char Buffer[4096] = {};
    // Stays 0 when the window hangs or does not answer within 2 seconds, so the caller then gets
    // an empty string instead of blocking.
    DWORD_PTR Got = 0;
    SendMessageTimeoutA(Wnd, WM_GETTEXT, sizeof(Buffer), reinterpret_cast<LPARAM>(Buffer), SMTO_ABORTIFHUNG, 2000,
                        &Got);
    return std::string(Buffer, std::min<size_t>(Got, sizeof(Buffer) - 1));
}

std::wstring GetTextW(HWND Wnd) {
    wchar_t Buffer[4096] = {};
    // For the wide message the size is counted in characters, not bytes: 4096 here, where
    // sizeof(Buffer) would claim twice the room. One place is kept for the terminator, hence the
    // cap of 4095 below.
    DWORD_PTR Got = 0;
    SendMessageTimeoutW(Wnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(Buffer), SMTO_ABORTIFHUNG, 2000, &Got);
    return std::wstring(Buffer, std::min<size_t>(Got, 4095));
}

// Carries the filter into CollectTopLevel and the matches out of it. EnumWindows returns only
// after the last callback, so the state can live on the caller's stack.
struct TEnumState {
    DWORD ProcessId;
    bool VisibleOnly;
    std::vector<HWND> Found;
};

BOOL CALLBACK CollectTopLevel(HWND Wnd, LPARAM Param) {
    auto* State = reinterpret_cast<TEnumState*>(Param);
    DWORD Pid = 0;
    GetWindowThreadProcessId(Wnd, &Pid);
    if (Pid == State->ProcessId && (!State->VisibleOnly || IsWindowVisible(Wnd))) State->Found.push_back(Wnd);
    // TRUE keeps the enumeration going; FALSE would end it at this window.
    return TRUE;
}

BOOL CALLBACK CollectChild(HWND Wnd, LPARAM Param) {
    reinterpret_cast<std::vector<HWND>*>(Param)->push_back(Wnd);
    return TRUE;
}

// ---- PNG writing: stored deflate blocks are enough for a screenshot. ----

uint32_t Crc32(const uint8_t* Data, size_t Size, uint32_t Crc = 0) {
    // Filled on the first call: entry N is the CRC of the single byte N, worked out bit by bit
    // with the reflected polynomial, so the loop below can take a byte per step.
    static uint32_t Table[256];
    static bool Ready = false;
    if (!Ready) {
        for (uint32_t N = 0; N < 256; ++N) {
            uint32_t C = N;
            for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
            Table[N] = C;
        }
        Ready = true;
    }
    // Inverting on the way in and out lets an earlier result be passed as Crc to continue over
    // more data; the default 0 becomes the usual start value 0xFFFFFFFF.
    Crc = ~Crc;
    for (size_t I = 0; I < Size; ++I) Crc = Table[(Crc ^ Data[I]) & 0xFF] ^ (Crc >> 8);
    return ~Crc;
}

// PNG and the zlib trailer store numbers with the highest byte first: 0x00000102 is written as 00
// 00 01 02.
void PutU32BE(std::string& Out, uint32_t V) {
    Out += static_cast<char>(V >> 24);
    Out += static_cast<char>(V >> 16);
    Out += static_cast<char>(V >> 8);
    Out += static_cast<char>(V);
}

// The length counts Data alone, but the CRC covers the type and Data, which is why both are joined
// in Body first. Type must have at least four characters.
void PutChunk(std::string& Out, const char* Type, const std::string& Data) {
    PutU32BE(Out, static_cast<uint32_t>(Data.size()));
    std::string Body = std::string(Type, 4) + Data;
    Out += Body;
    PutU32BE(Out, Crc32(reinterpret_cast<const uint8_t*>(Body.data()), Body.size()));
}

// Wraps Raw in a zlib stream without compressing it. A stored block holds at most 65535 bytes, so
// 70000 bytes become a block of 65535 with flag 0 and one of 4465 (0x1171) with flag 1, whose
// length bytes are 71 11 followed by the complement 8E EE.
std::string ZlibStored(const std::string& Raw) {
    std::string Out = "\x78\x01";
    size_t Pos = 0;
    // The test comes at the end so that empty input still gets one final block of length 0; a
    // stream without a final block would be invalid.
    do {
        const size_t N = std::min<size_t>(65535, Raw.size() - Pos);
        const bool Last = Pos + N == Raw.size();
        Out += static_cast<char>(Last ? 1 : 0);
        Out += static_cast<char>(N & 0xFF);
        Out += static_cast<char>(N >> 8);
        Out += static_cast<char>(~N & 0xFF);
        Out += static_cast<char>((~N >> 8) & 0xFF);
        Out.append(Raw, Pos, N);
        Pos += N;
    } while (Pos < Raw.size());
    // Adler-32 over the uncompressed bytes. For the single byte 'a' (97) both sums are 98, giving
    // 0x00620062. Unlike the block lengths it is stored highest byte first.
    uint32_t A = 1, B = 0;
    for (unsigned char C : Raw) {
        A = (A + C) % 65521;
        B = (B + A) % 65521;
    }
    PutU32BE(Out, (B << 16) | A);
    return Out;
}

}  // namespace

// The caller owns the returned process handle and gives it back with Close or Kill. An empty
// WorkDir passes null, so the program starts in this process's current folder.
TProcess Start(const std::string& Program, const std::string& WorkDir) {
    STARTUPINFOA Startup{};
    Startup.cb = sizeof(Startup);
    PROCESS_INFORMATION Info{};
    std::string CommandLine = "\"" + Program + "\"";
    if (!Create(Program, CommandLine, FALSE, WorkDir.empty() ? nullptr : WorkDir.c_str(), Startup, Info))
        throw std::runtime_error(LastErrorText("Starting " + Program));
    CloseHandle(Info.hThread);
    return TProcess{Info.hProcess, Info.dwProcessId};
}

// Runs the program to its end and returns its exit code with everything it wrote. Standard output
// and error share one pipe, so Output holds both in the order they were written.
TRunResult RunCapture(const std::string& Program, const std::vector<std::string>& Args, DWORD TimeoutMs) {
    SECURITY_ATTRIBUTES Inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ReadEnd = nullptr, WriteEnd = nullptr;
    if (!CreatePipe(&ReadEnd, &WriteEnd, &Inherit, 0)) throw std::runtime_error(LastErrorText("CreatePipe"));
    // The pipe was created with both ends inheritable; only the write end is meant for the child.
    SetHandleInformation(ReadEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA Startup{};
    Startup.cb = sizeof(Startup);
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    Startup.hStdOutput = WriteEnd;
    Startup.hStdError = WriteEnd;
    std::string CommandLine = "\"" + Program + "\"";
    for (const std::string& A : Args) CommandLine += " \"" + A + "\"";
    PROCESS_INFORMATION Info{};
    const BOOL Started = Create(Program, CommandLine, TRUE, nullptr, Startup, Info);
    // The text is built before the handles are closed, because CloseHandle could change the last
    // error.
    const std::string StartError = Started ? std::string() : LastErrorText("Starting " + Program);
    // This copy of the write end has to go before reading starts: as long as it is open, the pipe
    // never ends and the read loop would wait forever.
    CloseHandle(WriteEnd);
    if (!Started) {
        CloseHandle(ReadEnd);
        throw std::runtime_error(StartError);
    }
    CloseHandle(Info.hThread);
    TRunResult Result;
    // The pipe ends when the program (and whatever inherited the handle) has ended.
    char Buffer[4096];
    // The read below is written with :: to reach the Win32 function, since probe::ReadFile, which
    // loads a whole file, would hide it.
    DWORD Got = 0;
    while (::ReadFile(ReadEnd, Buffer, sizeof(Buffer), &Got, nullptr) && Got > 0) Result.Output.append(Buffer, Got);
    CloseHandle(ReadEnd);
    if (WaitForSingleObject(Info.hProcess, TimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(Info.hProcess, 99);
        CloseHandle(Info.hProcess);
        throw std::runtime_error(Program + " did not end in time");
    }
    GetExitCodeProcess(Info.hProcess, &Result.ExitCode);
    CloseHandle(Info.hProcess);
    return Result;
}

// An empty result means the program is still running, which keeps it apart from an exit code of 0.
// The handle stays open either way.
std::optional<DWORD> WaitExit(const TProcess& Process, DWORD TimeoutMs) {
    if (WaitForSingleObject(Process.Handle, TimeoutMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD Code = 0;
    GetExitCodeProcess(Process.Handle, &Code);
    return Code;
}

// Leaves a program that has already ended alone and only closes its handle. Otherwise it ends it
// with exit code 99 and waits up to 5 seconds, because TerminateProcess returns before the process
// is really gone.
void Kill(TProcess& Process) {
    if (Process.Handle == nullptr) return;
    if (WaitForSingleObject(Process.Handle, 0) != WAIT_OBJECT_0) {
        TerminateProcess(Process.Handle, 99);
        WaitForSingleObject(Process.Handle, 5000);
    }
    Close(Process);
}

void Close(TProcess& Process) {
    if (Process.Handle != nullptr) CloseHandle(Process.Handle);
    // Cleared so that a second Close, or a Kill after it, does nothing instead of using a stale
    // handle.
    Process.Handle = nullptr;
}

// Takes a snapshot: later changes of the window do not show in it, so callers that wait must
// describe the window again.
TWindowInfo Describe(HWND Wnd) {
    TWindowInfo Info;
    Info.Wnd = Wnd;
    char ClassName[256] = {};
    GetClassNameA(Wnd, ClassName, sizeof(ClassName));
    Info.ClassName = ClassName;
    Info.Text = GetText(Wnd);
    Info.TextW = GetTextW(Wnd);
    GetWindowRect(Wnd, &Info.WindowRect);
    GetClientRect(Wnd, &Info.ClientRect);
    // ClientToScreen converts the point in place, so ClientOrigin must hold (0, 0) before the call
    // to end up as the screen position of the client area's top left corner.
    ClientToScreen(Wnd, &Info.ClientOrigin);
    Info.Style = GetWindowLongPtrA(Wnd, GWL_STYLE);
    Info.ExStyle = GetWindowLongPtrA(Wnd, GWL_EXSTYLE);
    Info.Visible = IsWindowVisible(Wnd) != FALSE;
    Info.ControlId = GetDlgCtrlID(Wnd);
    return Info;
}

std::vector<TWindowInfo> TopLevelWindows(DWORD ProcessId, bool VisibleOnly) {
    TEnumState State{ProcessId, VisibleOnly, {}};
    EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&State));
    std::vector<TWindowInfo> Result;
    for (HWND Wnd : State.Found) Result.push_back(Describe(Wnd));
    return Result;
}

// EnumChildWindows also visits the children of children, so controls nested in panels are in the
// list too.
std::vector<TWindowInfo> Children(HWND Parent) {
    std::vector<HWND> Found;
    EnumChildWindows(Parent, CollectChild, reinterpret_cast<LPARAM>(&Found));
    std::vector<TWindowInfo> Result;
    for (HWND Wnd : Found) Result.push_back(Describe(Wnd));
    return Result;
}

// Found is called before the clock is checked, so it runs at least once, even with a timeout of 0.
// The steady clock keeps the deadline right when the system time is changed.
std::optional<TWindowInfo> WaitFor(const std::function<std::optional<TWindowInfo>()>& Found, DWORD TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        if (auto W = Found()) return W;
        if (std::chrono::steady_clock::now() >= End) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Looks at visible windows only and compares the class name with its case.
std::optional<TWindowInfo> FindWindowOfClass(DWORD ProcessId, const std::string& ClassName) {
    for (const TWindowInfo& W : TopLevelWindows(ProcessId, true))
        if (W.ClassName == ClassName) return W;
    return std::nullopt;
}

// "#32770" is the system's class for dialogs, so another visible dialog of the process matches as
// well; the first one found is taken.
std::optional<TMessageBox> FindMessageBox(DWORD ProcessId) {
    auto Box = FindWindowOfClass(ProcessId, "#32770");
    if (!Box) return std::nullopt;
    TMessageBox Result;
    Result.Box = *Box;
    for (const TWindowInfo& C : Children(Box->Wnd)) {
        if (_stricmp(C.ClassName.c_str(), "Button") == 0) {
            Result.Buttons.push_back(C.Text);
        } else if (_stricmp(C.ClassName.c_str(), "Static") == 0) {
            // The static control's type sits in the low style bits, so it is masked out before
            // comparing. Icon controls fill Icon, others with text fill Text; with several of
            // those, the last one wins.
            if ((C.Style & SS_TYPEMASK) == SS_ICON) {
                Result.Icon = reinterpret_cast<HICON>(SendMessageA(C.Wnd, STM_GETICON, 0, 0));
                Result.HasIcon = Result.Icon != nullptr && C.Visible;
            } else if (!C.Text.empty()) {
                Result.Text = C.Text;
                Result.TextW = C.TextW;
            }
        }
    }
    return Result;
}

std::optional<TMessageBox> WaitForMessageBox(DWORD ProcessId, DWORD TimeoutMs) {
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        // A box is only complete once its text is in place.
        auto Box = FindMessageBox(ProcessId);
        // The buttons are the sign that the box is filled in; one caught while still without them
        // is looked up again on the next round.
        if (Box && !Box->Buttons.empty()) return Box;
        if (std::chrono::steady_clock::now() >= End) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ButtonText must equal the control's text exactly, including an "&" that marks its access key,
// such as "&Yes".
bool PressButton(const TMessageBox& Box, const std::string& ButtonText) {
    for (const TWindowInfo& C : Children(Box.Box.Wnd)) {
        if (_stricmp(C.ClassName.c_str(), "Button") == 0 && C.Text == ButtonText) {
            // Sends the dialog the notification a real click would cause. It is posted, so true
            // means that a matching button was found, not that the box has closed.
            PostMessageA(Box.Box.Wnd, WM_COMMAND, MAKEWPARAM(C.ControlId, BN_CLICKED), reinterpret_cast<LPARAM>(C.Wnd));
            return true;
        }
    }
    return false;
}

// Icons are static controls too, so they appear among the labels.
std::vector<TWindowInfo> Labels(HWND Form) {
    std::vector<TWindowInfo> Result;
    for (const TWindowInfo& C : Children(Form))
        if (_stricmp(C.ClassName.c_str(), "Static") == 0) Result.push_back(C);
    return Result;
}

std::optional<TWindowInfo> ProgressBar(HWND Form) {
    for (const TWindowInfo& W : Children(Form))
        if (_stricmp(W.ClassName.c_str(), "msctls_progress32") == 0) return W;
    return std::nullopt;
}

namespace {
int AskBar(HWND Bar, UINT Msg, WPARAM WParam) {
    DWORD_PTR Result = 0;
    // -1 stands for a bar that is gone, hung or silent for 2 seconds.
    if (!SendMessageTimeoutA(Bar, Msg, WParam, 0, SMTO_ABORTIFHUNG, 2000, &Result)) return -1;
    return static_cast<int>(Result);
}
}  // namespace

// PBM_GETPOS and PBM_GETRANGE (WM_USER + 8 and + 7) carry no pointers, so they cross processes.
int ProgressPosition(HWND Bar) { return AskBar(Bar, WM_USER + 8, 0); }
// FALSE asks PBM_GETRANGE for the upper limit; TRUE would give the lower one.
int ProgressMax(HWND Bar) { return AskBar(Bar, WM_USER + 7, FALSE); }

// The result has red in the lowest byte: pure red is 0x000000FF, pure blue 0x00FF0000.
COLORREF ScreenPixel(int X, int Y) {
    HDC Screen = GetDC(nullptr);
    const COLORREF Color = GetPixel(Screen, X, Y);
    ReleaseDC(nullptr, Screen);
    return Color;
}

// Only posts the request and returns at once; the program may still ask a question or refuse, so
// wait for the window or process to go.
void CloseWindow(HWND Wnd) { PostMessageA(Wnd, WM_CLOSE, 0, 0); }

bool SaveScreenshot(const std::string& PngPath) {
    const int W = GetSystemMetrics(SM_CXSCREEN);
    const int H = GetSystemMetrics(SM_CYSCREEN);
    if (W <= 0 || H <= 0) return false;
    HDC Screen = GetDC(nullptr);
    HDC Mem = CreateCompatibleDC(Screen);
    BITMAPINFO BI{};
    BI.bmiHeader.biSize = sizeof(BI.bmiHeader);
    BI.bmiHeader.biWidth = W;
    BI.bmiHeader.biHeight = -H;  // top-down rows
    BI.bmiHeader.biPlanes = 1;
    // With 4 bytes per pixel the rows need no padding, so pixel (X, Y) lies at (Y * W + X) * 4:
    // for W = 1920, X = 2, Y = 1 that is byte 7688.
    BI.bmiHeader.biBitCount = 32;
    BI.bmiHeader.biCompression = BI_RGB;
    void* Bits = nullptr;
    HBITMAP Bitmap = CreateDIBSection(Screen, &BI, DIB_RGB_COLORS, &Bits, nullptr, 0);
    bool Ok = false;
    if (Bitmap != nullptr) {
        HGDIOBJ Old = SelectObject(Mem, Bitmap);
        Ok = BitBlt(Mem, 0, 0, W, H, Screen, 0, 0, SRCCOPY) != FALSE;
        // GDI may batch its drawing, so the copy has to be finished before Bits is read directly.
        GdiFlush();
        SelectObject(Mem, Old);
    }
    std::string Raw;
    if (Ok) {
        // Each row takes three bytes per pixel and one filter byte in front.
        Raw.reserve(static_cast<size_t>(H) * (W * 3 + 1));
        const auto* Px = static_cast<const uint8_t*>(Bits);
        for (int Y = 0; Y < H; ++Y) {
            Raw += '\0';  // filter: none
            for (int X = 0; X < W; ++X) {
                const uint8_t* P = Px + (static_cast<size_t>(Y) * W + X) * 4;
                // The bitmap stores blue, green, red and an unused byte; PNG wants red first.
                Raw += static_cast<char>(P[2]);
                Raw += static_cast<char>(P[1]);
                Raw += static_cast<char>(P[0]);
            }
        }
    }
    // Deleting the bitmap also frees the memory behind Bits, so the pixels must be in Raw by now.
    if (Bitmap != nullptr) DeleteObject(Bitmap);
    DeleteDC(Mem);
    ReleaseDC(nullptr, Screen);
    if (!Ok) return false;

    std::string Png = "\x89PNG\r\n\x1a\n";
    std::string Header;
    PutU32BE(Header, static_cast<uint32_t>(W));
    PutU32BE(Header, static_cast<uint32_t>(H));
    // The length 5 is given because the literal contains zero bytes, at which the string would
    // otherwise end.
    Header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace
    PutChunk(Png, "IHDR", Header);
    PutChunk(Png, "IDAT", ZlibStored(Raw));
    PutChunk(Png, "IEND", std::string());
    WriteFile(PngPath, Png);
    return true;
}

namespace {

// A resource id as Windows hands it out: a number or a name.
struct TResId {
    // Names are copied, because the pointers Windows passes to the callbacks are not to be relied
    // on once the module is released.
    bool IsNumber = false;
    WORD Number = 0;
    std::string Name;
    explicit TResId(LPCSTR Id) {
        if (IS_INTRESOURCE(Id)) {
            IsNumber = true;
            Number = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(Id));
        } else {
            Name = Id;
        }
    }
    // For a named id the pointer leads into this object, so it is valid only while the object
    // lives unchanged.
    LPCSTR Get() const { return IsNumber ? MAKEINTRESOURCEA(Number) : Name.c_str(); }
};

struct TResource {
    TResId Type, Name;
    WORD Language;
    std::string Data;
};

struct TResourceCollector {
    HMODULE Module;
    std::vector<TResource> Found;
};

// Innermost of three nested enumerations: CollectType goes through the names of a type,
// CollectName through the languages of a name, and this adds one entry for each language. All
// three hand on the same collector in Param.
BOOL CALLBACK CollectLanguage(HMODULE Module, LPCSTR Type, LPCSTR Name, WORD Lang, LONG_PTR Param) {
    auto* C = reinterpret_cast<TResourceCollector*>(Param);
    HRSRC Info = FindResourceExA(Module, Type, Name, Lang);
    HGLOBAL Loaded = Info != nullptr ? LoadResource(Module, Info) : nullptr;
    // A resource that cannot be loaded is left out, and the enumeration goes on.
    if (Loaded == nullptr) return TRUE;
    // The bytes are copied with their explicit size, since LockResource points into the module,
    // which is freed before they are written back.
    C->Found.push_back(
        TResource{TResId(Type), TResId(Name), Lang,
                  std::string(static_cast<const char*>(LockResource(Loaded)), SizeofResource(Module, Info))});
    return TRUE;
}

BOOL CALLBACK CollectName(HMODULE Module, LPCSTR Type, LPSTR Name, LONG_PTR Param) {
    EnumResourceLanguagesA(Module, Type, Name, CollectLanguage, Param);
    return TRUE;
}

BOOL CALLBACK CollectType(HMODULE Module, LPSTR Type, LONG_PTR Param) {
    EnumResourceNamesA(Module, Type, CollectName, Param);
    return TRUE;
}

}  // namespace

void ReplaceRcData(const std::string& Exe, const std::string& Name, const std::string& Data, WORD Language,
                   bool Remove) {
    // All resources are written anew: deleting a single resource through UpdateResource with
    // no data is not honoured everywhere (Wine keeps it), starting from an empty table is.
    TResourceCollector All{LoadLibraryExA(Exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), {}};
    if (All.Module == nullptr) throw std::runtime_error(LastErrorText("Loading " + Exe));
    EnumResourceTypesA(All.Module, CollectType, reinterpret_cast<LONG_PTR>(&All));
    // The file must be released before it is updated, as a loaded executable cannot be rewritten.
    // From here on only the copies in Found may be used.
    FreeLibrary(All.Module);

    // TRUE drops all existing resources, so whatever is not added again below is lost.
    HANDLE Update = BeginUpdateResourceA(Exe.c_str(), TRUE);
    if (Update == nullptr) throw std::runtime_error(LastErrorText("BeginUpdateResource " + Exe));
    bool Ok = true;
    for (TResource& R : All.Found) {
        // Type 10 is RCDATA. The language is not compared, so every language version of Name is
        // left out, and names differing only in case count as the same.
        if (R.Type.IsNumber && R.Type.Number == 10 && !R.Name.IsNumber &&
            _stricmp(R.Name.Name.c_str(), Name.c_str()) == 0)
            continue;
        // After the first failure Ok stays false and no further resource is added.
        Ok = Ok && UpdateResourceA(Update, R.Type.Get(), R.Name.Get(), R.Language, R.Data.data(),
                                   static_cast<DWORD>(R.Data.size()));
    }
    if (!Remove)
        Ok = Ok && UpdateResourceA(Update, MAKEINTRESOURCEA(10), Name.c_str(), Language, const_cast<char*>(Data.data()),
                                   static_cast<DWORD>(Data.size()));
    // Passing TRUE discards the whole update, so after a failed step the executable keeps its old
    // resources.
    if (!EndUpdateResourceA(Update, Ok ? FALSE : TRUE) || !Ok)
        throw std::runtime_error(LastErrorText("Updating the resources of " + Exe));
}

std::optional<std::string> ReadRcData(const std::string& Exe, const std::string& Name) {
    return ReadResource(Exe, MAKEINTRESOURCEA(10), Name.c_str());
}

std::optional<std::string> ReadResource(const std::string& Exe, LPCSTR Type, LPCSTR Name) {
    HMODULE Module = LoadLibraryExA(Exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (Module == nullptr) return std::nullopt;
    std::optional<std::string> Result;
    // FindResourceA takes the name before the type, the reverse of this function's own order.
    if (HRSRC Info = FindResourceA(Module, Name, Type)) {
        if (HGLOBAL Loaded = LoadResource(Module, Info)) {
            const char* Bytes = static_cast<const char*>(LockResource(Loaded));
            Result = std::string(Bytes, SizeofResource(Module, Info));
        }
    }
    FreeLibrary(Module);
    return Result;
}

std::optional<std::string> ReadFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    // A file that cannot be opened gives no value, while an empty file gives an empty string.
    if (!In) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& Path, const std::string& Data) {
    // Binary mode keeps each "\n" from being turned into "\r\n", which would corrupt a PNG.
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
    if (!Out) throw std::runtime_error("Cannot write " + Path);
}

bool FileExists(const std::string& Path) {
    const DWORD Attr = GetFileAttributesA(Path.c_str());
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirExists(const std::string& Path) {
    const DWORD Attr = GetFileAttributesA(Path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so without the first
    // test a missing path would pass for a folder.
    return Attr != INVALID_FILE_ATTRIBUTES && (Attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void DeleteTree(const std::string& Path) {
    const DWORD Attr = GetFileAttributesA(Path.c_str());
    if (Attr == INVALID_FILE_ATTRIBUTES) return;
    if ((Attr & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // DeleteFile refuses read-only files, so the attribute is cleared first.
        SetFileAttributesA(Path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(Path.c_str());
        return;
    }
    WIN32_FIND_DATAA Data;
    HANDLE Find = FindFirstFileA((Path + "\\*").c_str(), &Data);
    if (Find != INVALID_HANDLE_VALUE) {
        do {
            const std::string Name = Data.cFileName;
            // "." and ".." are the folder itself and its parent; following them would recurse
            // without end and reach outside the tree.
            if (Name != "." && Name != "..") DeleteTree(Path + "\\" + Name);
        } while (FindNextFileA(Find, &Data));
        // The search handle has to be closed before RemoveDirectory, since an open one keeps the
        // folder from going away.
        FindClose(Find);
    }
    RemoveDirectoryA(Path.c_str());
}

std::string ModuleFolder() {
    char Path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, Path, MAX_PATH);
    std::string S = Path;
    // Keeps the trailing backslash, so a file name can be appended directly: "C:\t\run.exe" gives
    // "C:\t\". Without a backslash, npos + 1 wraps to 0 and the result is empty.
    return S.substr(0, S.find_last_of('\\') + 1);
}

}  // namespace probe
