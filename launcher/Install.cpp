// The launcher's main block: the guard first, then the window, whose showing does the work,
// then the message loop until the timer (or the user closing the window) ends it.
#include <windows.h>

#include "common/AbSrMgr.h"
#include "launcher/InstallForm.h"
#include "launcher/NurEinmalStarten_Unit.h"
#include "platform/win32/Forms.h"

#include <cstdlib>

// An exception nothing catches ends the program. The C++ library's own handler would first
// write its type, demangled, to a standard error that a window program does not have; its
// demangler is 45 KB of every installer.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int WINAPI WinMain(HINSTANCE /*Instance*/, HINSTANCE /*Previous*/, LPSTR /*CommandLine*/, int /*Show*/) {
    // The units start in dependency order: the message tables, then the guard, which is last
    // and may end a second copy right here.
    ManagerStrings();
    ArchiveStrings();
    NurEinmalStarten_Unit::Initialization();

    Application->Initialize();
    try {
        Application->CreateForm(InstallForm);
    } catch (...) {
        // The window could not be built at all (its stored form is broken): say why and end.
        Application->HandleException();
        return 0;
    }
    Application->Run();
    return 0;
}
