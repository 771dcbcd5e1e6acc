// The console of a command-line program: whether its standard streams are a terminal, reading
// an answer or a password from it, its width, and the path form its user reads and types.
//
// Kept apart from Platform.h because the engine never talks to a console; only the
// command-line tool does. platform/posix and platform/win32 each implement all of it.
#pragma once

#include <string>

namespace plat {

enum class TConsoleStream { Input, Output, Error };

// True when the stream is an interactive terminal (not a file, a pipe or the null device).
bool IsConsole(TConsoleStream Stream);

// Reads one line from standard input, without its line end. False at the end of the input.
bool ConsoleReadLine(std::string& Line);
// Shows Prompt on standard error and reads a line with echo switched off (a password). Echo
// goes off before the prompt appears, so that nothing typed after the prompt is shown, and
// whatever was typed ahead before it is dropped; the line end is echoed afterwards so that the
// next output starts on a line of its own. The terminal is left as it was, also when the
// program is interrupted while it waits. False at the end of the input.
bool ConsoleReadSecret(const std::string& Prompt, std::string& Line);

// While it lives, the console shows and takes text in the ANSI code page, the one the engine
// gives names in; a Windows console otherwise works in the OEM code page and would show every
// letter outside ASCII as another. The console's own setting comes back at the end. POSIX:
// nothing to do (the terminal takes UTF-8, the ANSI code page there).
class TConsoleSession {
public:
    TConsoleSession();
    ~TConsoleSession();
    TConsoleSession(const TConsoleSession&) = delete;
    TConsoleSession& operator=(const TConsoleSession&) = delete;

private:
#ifdef _WIN32
    unsigned FOldOutputCodePage = 0;
    unsigned FOldInputCodePage = 0;
#endif
};

// Makes the standard stream pass bytes unchanged (Windows would turn line ends in text mode;
// POSIX: nothing to do), for archive bytes read from standard input or item bytes written to
// standard output.
void SetBinaryMode(TConsoleStream Stream);

// Columns of the terminal behind standard error; 80 when it cannot be told.
int ConsoleWidth();

// A path in the engine's form (backslashes) as the user of this system writes it, and back.
// POSIX: slashes; Windows: backslashes (unchanged).
std::string ConsolePath(const std::string& EnginePath);
std::string EnginePathOf(const std::string& ConsolePath);

}  // namespace plat
