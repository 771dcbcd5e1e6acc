#include "launcher/NurEinmalStarten_Unit.h"

#include <cstdlib>
#include <string>

#include "platform/win32/Forms.h"

namespace NurEinmalStarten_Unit {

HANDLE GuardHandle = nullptr;

namespace {

// German first, then English; two bare carriage returns between them (no line feeds), and
// "\xC3\xA4" is the a-umlaut in UTF-8, the program's text (the box shows it whatever the
// system's code page).
const char AlreadyRunning[] =
    "Installation l\xC3\xA4uft bereits! Bitte warten... "
    "\r\r"
    "Application already running! Please wait...";
static_assert(sizeof(AlreadyRunning) - 1 == 89 + 1, "the message is 89 characters, one of them two bytes");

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
