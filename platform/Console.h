// The console of a command-line program: whether its standard streams are a terminal, reading
// an answer or a password from it, its width, and the path form its user reads and types.
//
// Kept apart from Platform.h because the engine never talks to a console; only the
// command-line tool does. platform/posix and platform/win32 each implement all of it.
#pragma once

#include <cstdint>

#include <iosfwd>
#include <string>
#include <vector>

namespace plat {

enum class TConsoleStream { Input, Output, Error };

// True when the stream is an interactive terminal (not a file, a pipe or the null device).
bool IsConsole(TConsoleStream Stream);

// Reads one line from standard input in UTF-8, without its line end. False at the end of the
// input. Windows reads a console in UTF-16 (ReadConsoleW); a pipe or a file is taken as UTF-8.
bool ConsoleReadLine(std::string& Line);
// Shows Prompt on standard error and reads a line with echo switched off (a password). Echo
// goes off before the prompt appears, so that nothing typed after the prompt is shown, and
// whatever was typed ahead before it is dropped; the line end is echoed afterwards so that the
// next output starts on a line of its own. The terminal is left as it was, also when the
// program is interrupted while it waits. False at the end of the input.
bool ConsoleReadSecret(const std::string& Prompt, std::string& Line);

// While it lives, what the program writes to std::cout and std::cerr in UTF-8 reaches the user
// whole: on Windows a stream that is a console is written in UTF-16 (WriteConsoleW), so every
// letter shows whatever the console's code page; a pipe or a file gets the UTF-8 bytes.
// POSIX: nothing to do (the terminal takes UTF-8).
class TConsoleSession {
public:
    TConsoleSession();
    ~TConsoleSession();
    TConsoleSession(const TConsoleSession&) = delete;
    TConsoleSession& operator=(const TConsoleSession&) = delete;

private:
#ifdef _WIN32
    std::streambuf* FOldOutput = nullptr;
    std::streambuf* FOldError = nullptr;
#endif
};

// The program's arguments after its own name, in UTF-8. Windows takes them from the wide
// command line, which keeps the letters the ANSI code page lacks; POSIX takes argv as it is.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Makes the standard stream pass bytes unchanged (Windows would turn line ends in text mode;
// POSIX: nothing to do), for archive bytes read from standard input or item bytes written to
// standard output.
void SetBinaryMode(TConsoleStream Stream);

// Reads up to Count bytes of standard input (bytes unchanged, as after SetBinaryMode): the count
// read, 0 at its end, -1 on a read error or when a request to end the program has come
// (TerminationRequested). POSIX waits for input with the termination signals blocked except
// while it waits, so that a request that comes between two reads ends the wait too, rather
// than being noticed only after bytes that may never come.
int32_t ReadStandardInput(void* Buffer, int32_t Count);

// Columns of the terminal behind standard error; 80 when it cannot be told.
int ConsoleWidth();

// A path in the engine's form (backslashes) as the user of this system writes it, and back.
// POSIX: slashes; Windows: backslashes (unchanged).
std::string ConsolePath(const std::string& EnginePath);
std::string EnginePathOf(const std::string& ConsolePath);

}  // namespace plat
