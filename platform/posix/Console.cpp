// The console on POSIX systems: terminals are told by isatty, echo is switched off through the
// terminal's attributes, and paths use slashes.
#include "platform/Console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include "platform/Platform.h"
#include "platform/posix/PosixPaths.h"

namespace plat {

namespace {

int DescriptorOf(TConsoleStream Stream) {
    switch (Stream) {
        case TConsoleStream::Input: return STDIN_FILENO;
        case TConsoleStream::Output: return STDOUT_FILENO;
        case TConsoleStream::Error: return STDERR_FILENO;
    }
    return -1;
}

// While a password is typed the terminal does not echo. A signal that ends the program in that
// moment would leave the user's shell without echo, so the handlers below put the saved
// attributes back and then let the signal do what it would have done.
struct termios SavedAttributes;
volatile sig_atomic_t EchoIsOff = 0;
const int WatchedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction PreviousActions[sizeof(WatchedSignals) / sizeof(WatchedSignals[0])];

void RestoreEcho() {
    if (EchoIsOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &SavedAttributes);
        EchoIsOff = 0;
    }
}

void OnSignalWhileSecret(int Signal) {
    RestoreEcho();
    ::signal(Signal, SIG_DFL);
    ::raise(Signal);
}

}  // namespace

TConsoleSession::TConsoleSession() = default;
TConsoleSession::~TConsoleSession() = default;

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool IsConsole(TConsoleStream Stream) { return isatty(DescriptorOf(Stream)) == 1; }

bool ConsoleReadLine(std::string& Line) {
    if (!std::getline(std::cin, Line)) return false;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return true;
}

bool ConsoleReadSecret(const std::string& Prompt, std::string& Line) {
    if (tcgetattr(STDIN_FILENO, &SavedAttributes) != 0) {
        std::cerr << Prompt << std::flush;
        return ConsoleReadLine(Line);
    }

    struct sigaction Action {};
    Action.sa_handler = OnSignalWhileSecret;
    sigemptyset(&Action.sa_mask);
    for (size_t I = 0; I < sizeof(WatchedSignals) / sizeof(WatchedSignals[0]); ++I)
        sigaction(WatchedSignals[I], &Action, &PreviousActions[I]);

    struct termios Quiet = SavedAttributes;
    Quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    EchoIsOff = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    std::cerr << Prompt << std::flush;
    const bool Ok = ConsoleReadLine(Line);
    RestoreEcho();

    for (size_t I = 0; I < sizeof(WatchedSignals) / sizeof(WatchedSignals[0]); ++I)
        sigaction(WatchedSignals[I], &PreviousActions[I], nullptr);
    std::cerr << '\n' << std::flush;
    return Ok;
}

void SetBinaryMode(TConsoleStream) {}

int32_t ReadStandardInput(void* Buffer, int32_t Count) {
    sigset_t Termination, Before;
    sigemptyset(&Termination);
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&Termination, Signal);
    pthread_sigmask(SIG_BLOCK, &Termination, &Before);
    int32_t Result = -1;
    for (;;) {
        // Blocked here, a request can only come inside ppoll, which unblocks the signals for
        // its wait alone and returns at once with EINTR when one is delivered.
        if (TerminationRequested() != 0) break;
        pollfd Input{0, POLLIN, 0};
        if (ppoll(&Input, 1, nullptr, &Before) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t Got = read(0, Buffer, static_cast<size_t>(Count));
        if (Got < 0 && errno == EINTR) continue;
        Result = Got < 0 ? -1 : static_cast<int32_t>(Got);
        break;
    }
    pthread_sigmask(SIG_SETMASK, &Before, nullptr);
    return Result;
}

int ConsoleWidth() {
    struct winsize Size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0) return Size.ws_col;
    return 80;
}

std::string ConsolePath(const std::string& EnginePath) { return posix::ToNativePath(EnginePath); }

std::string EnginePathOf(const std::string& ConsolePath) { return posix::FromNativePath(ConsolePath); }

}  // namespace plat
