#include "launcher/NurEinmalStarten_Unit.h"

#include <cstdlib>
#include <string>

#include "platform/win32/Forms.h"

namespace NurEinmalStarten_Unit {

HANDLE GuardHandle = nullptr;

namespace {

// German first, then English; two bare carriage returns between them (no line feeds), and
// "\xE4" is the a-umlaut of the Windows ANSI code page.
const char AlreadyRunning[] =
    "Installation l\xE4uft bereits! Bitte warten... "
    "\r\r"
    "Application already running! Please wait...";
static_assert(sizeof(AlreadyRunning) - 1 == 89, "the message is 89 characters");

void Finalize() { Finalization(); }

}  // namespace

void Initialization() {
    // Registered first thing, so that it runs before everything set up later has gone: the
    // guard is the last unit to start and the first to end.
    std::atexit(Finalize);
    GuardHandle = CreateMutexA(nullptr, TRUE, MutexName);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        ShowMessage(AlreadyRunning);
        std::exit(0);
    }
}

void Finalization() {
    if (GuardHandle != nullptr) {
        CloseHandle(GuardHandle);
        GuardHandle = nullptr;
    }
}

}  // namespace NurEinmalStarten_Unit
