// The console on Windows: a standard handle is a terminal when the console API accepts it,
// echo is a console input mode, and paths keep their backslashes.
//
// The program's text is UTF-8. A console takes it as UTF-16 (WriteConsoleW, ReadConsoleW), which
// shows every letter whatever the console's code page; a pipe or a file gets the UTF-8 bytes.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"

namespace plat {

namespace {

HANDLE HandleOf(TConsoleStream Stream) {
    switch (Stream) {
        case TConsoleStream::Input: return GetStdHandle(STD_INPUT_HANDLE);
        case TConsoleStream::Output: return GetStdHandle(STD_OUTPUT_HANDLE);
        case TConsoleStream::Error: return GetStdHandle(STD_ERROR_HANDLE);
    }
    return INVALID_HANDLE_VALUE;
}

// While a password is typed the console does not echo. Ctrl+C in that moment would end the
// program with the mode still changed, so the handler puts it back first and then lets the
// default handling end the program.
HANDLE QuietInput = INVALID_HANDLE_VALUE;
DWORD SavedMode = 0;
volatile LONG EchoIsOff = 0;

BOOL WINAPI OnCtrlWhileSecret(DWORD /*CtrlType*/) {
    if (InterlockedExchange(&EchoIsOff, 0) != 0) SetConsoleMode(QuietInput, SavedMode);
    return FALSE;
}

bool IsConsoleHandle(HANDLE H) {
    DWORD Mode = 0;
    return H != nullptr && H != INVALID_HANDLE_VALUE && GetFileType(H) == FILE_TYPE_CHAR &&
           GetConsoleMode(H, &Mode) != 0;
}

// The length of the longest start of Bytes that ends on a whole UTF-8 sequence: a sequence cut
// by the buffer waits for the rest of its bytes. A byte that can never be completed is let through.
size_t WholeSequences(const char* Bytes, size_t Size) {
    size_t Lead = Size;
    for (size_t Back = 0; Back < 3 && Lead > 0; ++Back) {
        const unsigned char B = static_cast<unsigned char>(Bytes[Lead - 1]);
        if ((B & 0xC0) != 0x80) {
            const size_t Need = B >= 0xF0 ? 4 : B >= 0xE0 ? 3 : B >= 0xC0 ? 2 : 1;
            return Size - (Lead - 1) < Need ? Lead - 1 : Size;
        }
        --Lead;
    }
    return Size;
}

// A stream buffer that hands the UTF-8 written to it to a console as UTF-16.
class TConsoleBuffer : public std::streambuf {
public:
    explicit TConsoleBuffer(HANDLE Console) : FConsole(Console) { setp(FBuffer, FBuffer + sizeof(FBuffer)); }

protected:
    int_type overflow(int_type C) override {
        if (Flush(false) < 0) return traits_type::eof();
        if (!traits_type::eq_int_type(C, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(C);
            pbump(1);
        }
        return traits_type::not_eof(C);
    }
    int sync() override { return Flush(true); }

private:
    // Writes what the buffer holds, up to a sequence cut at its end unless All is set; the cut
    // bytes move to the buffer's start.
    int Flush(bool All) {
        const size_t Held = static_cast<size_t>(pptr() - pbase());
        const size_t Whole = All ? Held : WholeSequences(pbase(), Held);
        const std::wstring Text = win32::Wide(std::string(pbase(), Whole));
        size_t Done = 0;
        while (Done < Text.size()) {
            DWORD Written = 0;
            if (!WriteConsoleW(FConsole, Text.data() + Done, static_cast<DWORD>(Text.size() - Done), &Written,
                               nullptr) ||
                Written == 0)
                return -1;
            Done += Written;
        }
        const size_t Rest = Held - Whole;
        for (size_t I = 0; I < Rest; ++I) FBuffer[I] = pbase()[Whole + I];
        setp(FBuffer, FBuffer + sizeof(FBuffer));
        pbump(static_cast<int>(Rest));
        return 0;
    }

    HANDLE FConsole;
    char FBuffer[1024];
};

std::unique_ptr<TConsoleBuffer> OutputBuffer;
std::unique_ptr<TConsoleBuffer> ErrorBuffer;

}  // namespace

TConsoleSession::TConsoleSession() {
    // Standard output and error that are consoles get the buffers that write UTF-16; the
    // streams' own buffers come back at the end.
    const HANDLE Out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE Err = GetStdHandle(STD_ERROR_HANDLE);
    if (IsConsoleHandle(Out)) {
        OutputBuffer = std::make_unique<TConsoleBuffer>(Out);
        FOldOutput = std::cout.rdbuf(OutputBuffer.get());
    }
    if (IsConsoleHandle(Err)) {
        ErrorBuffer = std::make_unique<TConsoleBuffer>(Err);
        FOldError = std::cerr.rdbuf(ErrorBuffer.get());
    }
}

TConsoleSession::~TConsoleSession() {
    if (FOldOutput != nullptr) {
        std::cout.flush();
        std::cout.rdbuf(FOldOutput);
        OutputBuffer.reset();
    }
    if (FOldError != nullptr) {
        std::cerr.flush();
        std::cerr.rdbuf(FOldError);
        ErrorBuffer.reset();
    }
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    // The narrow arguments are in the ANSI code page and have lost what it cannot hold; the
    // wide command line has every letter.
    int Count = 0;
    LPWSTR* Wide = CommandLineToArgvW(GetCommandLineW(), &Count);
    if (Wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> Args;
    for (int I = 1; I < Count; ++I) Args.push_back(win32::Utf8(std::wstring(Wide[I])));
    LocalFree(Wide);
    return Args;
}

bool IsConsole(TConsoleStream Stream) { return IsConsoleHandle(HandleOf(Stream)); }

bool ConsoleReadLine(std::string& Line) {
    const HANDLE In = GetStdHandle(STD_INPUT_HANDLE);
    if (!IsConsoleHandle(In)) {
        // A pipe or a file brings UTF-8, as the program's output to one is.
        if (!std::getline(std::cin, Line)) return false;
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        return true;
    }
    std::wstring Wide;
    for (;;) {
        wchar_t C = 0;
        DWORD Got = 0;
        if (!ReadConsoleW(In, &C, 1, &Got, nullptr) || Got == 0) {
            if (Wide.empty()) return false;
            break;
        }
        if (C == L'\n') break;
        if (C == 0x1A && Wide.empty()) return false;  // Ctrl+Z at the start of a line ends the input
        Wide += C;
    }
    if (!Wide.empty() && Wide.back() == L'\r') Wide.pop_back();
    Line = win32::Utf8(Wide);
    return true;
}

bool ConsoleReadSecret(const std::string& Prompt, std::string& Line) {
    QuietInput = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(QuietInput, &SavedMode)) {
        std::cerr << Prompt << std::flush;
        return ConsoleReadLine(Line);
    }
    SetConsoleCtrlHandler(OnCtrlWhileSecret, TRUE);
    InterlockedExchange(&EchoIsOff, 1);
    SetConsoleMode(QuietInput, SavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    FlushConsoleInputBuffer(QuietInput);
    std::cerr << Prompt << std::flush;
    const bool Ok = ConsoleReadLine(Line);
    if (InterlockedExchange(&EchoIsOff, 0) != 0) SetConsoleMode(QuietInput, SavedMode);
    SetConsoleCtrlHandler(OnCtrlWhileSecret, FALSE);
    std::cerr << '\n' << std::flush;
    return Ok;
}

void SetBinaryMode(TConsoleStream Stream) {
    const int Fd = Stream == TConsoleStream::Input ? 0 : Stream == TConsoleStream::Output ? 1 : 2;
    if (Stream == TConsoleStream::Output) std::cout.flush();
    _setmode(Fd, _O_BINARY);
}

int32_t ReadStandardInput(void* Buffer, int32_t Count) {
    // A console program's Ctrl-C comes on a thread of its own; the read is left to end as it
    // does, and the request is seen at the caller's next step.
    if (TerminationRequested() != 0) return -1;
    std::cin.read(static_cast<char*>(Buffer), static_cast<std::streamsize>(Count));
    if (std::cin.bad()) return -1;
    return static_cast<int32_t>(std::cin.gcount());
}

int ConsoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO Info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &Info)) {
        const int Width = Info.srWindow.Right - Info.srWindow.Left + 1;
        if (Width > 0) return Width;
    }
    return 80;
}

std::string ConsolePath(const std::string& EnginePath) { return EnginePath; }

std::string EnginePathOf(const std::string& ConsolePath) {
    // Windows takes either separator; the engine's rules look for backslashes only.
    std::string Path = ConsolePath;
    for (char& C : Path)
        if (C == '/') C = '\\';
    return Path;
}

}  // namespace plat
