// The single-instance guard. It runs before the main block, so before the application object
// is initialised and before any window exists: a second copy of the launcher shows one message
// and ends right there.
#pragma once

#include <windows.h>

namespace NurEinmalStarten_Unit {

// The mutex whose existence says "a launcher is running". No namespace prefix: the name is
// the one every release of the launcher has used.
inline constexpr const char* MutexName = "QUIRDENInstall";

// The handle obtained at start-up, or 0.
extern HANDLE GuardHandle;

// Creates (or opens) the mutex. When it existed already: the two-language message, then an
// orderly halt with exit code 0 (the finalisation still closes the handle).
void Initialization();
// Closes the handle; runs first at the end of the program.
void Finalization();

}  // namespace NurEinmalStarten_Unit
