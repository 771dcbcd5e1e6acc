// The console on Windows: a standard handle is a terminal when the console API accepts it,
// echo is a console input mode, and paths keep their backslashes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <iostream>
#include <string>

#include "platform/Console.h"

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

}  // namespace

TConsoleSession::TConsoleSession() {
    FOldOutputCodePage = GetConsoleOutputCP();
    FOldInputCodePage = GetConsoleCP();
    // Both are 0 when the process has no console at all; then there is nothing to set.
    if (FOldOutputCodePage != 0) SetConsoleOutputCP(GetACP());
    if (FOldInputCodePage != 0) SetConsoleCP(GetACP());
}

TConsoleSession::~TConsoleSession() {
    if (FOldOutputCodePage != 0) SetConsoleOutputCP(FOldOutputCodePage);
    if (FOldInputCodePage != 0) SetConsoleCP(FOldInputCodePage);
}

bool IsConsole(TConsoleStream Stream) {
    const HANDLE H = HandleOf(Stream);
    DWORD Mode = 0;
    return H != nullptr && H != INVALID_HANDLE_VALUE && GetFileType(H) == FILE_TYPE_CHAR &&
           GetConsoleMode(H, &Mode) != 0;
}

bool ConsoleReadLine(std::string& Line) {
    if (!std::getline(std::cin, Line)) return false;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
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
