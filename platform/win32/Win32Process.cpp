// Resources, the program's own path, the thread flag and message boxes on Windows.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"

namespace plat {
namespace {

std::atomic<bool> MultiThread{false};

}  // namespace

bool FindResourceData(const std::string& Name, const void** Data, uint32_t* Size) {
    HRSRC Info = FindResourceW(nullptr, win32::Wide(Name).c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (Info == nullptr) return false;
    HGLOBAL Loaded = LoadResource(nullptr, Info);
    if (Loaded == nullptr) return false;
    const void* Bytes = LockResource(Loaded);
    if (Bytes == nullptr) return false;
    if (Data != nullptr) *Data = Bytes;
    if (Size != nullptr) *Size = SizeofResource(nullptr, Info);
    return true;
}

std::string ModuleFileName() {
    std::vector<wchar_t> Buf(MAX_PATH + 1);
    for (;;) {
        const DWORD N = GetModuleFileNameW(nullptr, Buf.data(), static_cast<DWORD>(Buf.size()));
        if (N == 0) return std::string();
        if (N < Buf.size()) return win32::Utf8(Buf.data(), N);
        Buf.resize(Buf.size() * 2);  // cut off: try again with more room
    }
}

bool IsMultiThread() { return MultiThread.load(); }

void SetMultiThread() { MultiThread.store(true); }

// Nothing is set on Windows: the faults this answers were measured with glibc only.
void KeepFreedMemoryForReuse() {}

int32_t ProcessorCount() {
    DWORD_PTR Process = 0, System = 0;
    int32_t Count = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &Process, &System))
        for (; Process != 0; Process &= Process - 1) ++Count;
    if (Count <= 0) {
        SYSTEM_INFO Info;
        GetSystemInfo(&Info);
        Count = static_cast<int32_t>(Info.dwNumberOfProcessors);
    }
    return Count > 0 ? Count : 1;
}

namespace {

std::atomic<int> TerminationCode{0};
std::atomic<bool> Ending{false};

BOOL WINAPI NoteTermination(DWORD Event) {
    int Code = 0;
    switch (Event) {
        case CTRL_C_EVENT: Code = 2; break;
        case CTRL_BREAK_EVENT: Code = 21; break;
        case CTRL_CLOSE_EVENT: Code = 1; break;
        default: return FALSE;
    }
    // The second request is not asked twice: the system's own handling ends the program.
    if (TerminationCode.exchange(Code) != 0) return FALSE;
    // Once the console closes, the system ends the program when this handler returns: give
    // the program a few seconds to remove its scratch files first.
    if (Event == CTRL_CLOSE_EVENT)
        for (int Waited = 0; Waited < 40 && !Ending.load(); ++Waited) Sleep(100);
    return TRUE;
}

}  // namespace

void CatchTerminationRequests() { SetConsoleCtrlHandler(NoteTermination, TRUE); }

int TerminationRequested() { return TerminationCode.load(std::memory_order_relaxed); }

void EndAsRequested(int /*Request*/) {
    Ending.store(true);
    ExitProcess(0xC000013A);  // STATUS_CONTROL_C_EXIT, as a program ended by Ctrl-C
}

int32_t OutOfMemoryCode() { return ERROR_NOT_ENOUGH_MEMORY; }

void SetThreadStackSize(size_t /*Bytes*/) {}

TMsgBoxResult MessageBox(const std::string& Text, const std::string& Caption, uint32_t Buttons, uint32_t Icon) {
    // The button and icon values are the system's own (MB_OK, MB_OKCANCEL, MB_ICONERROR).
    const int Answer =
        MessageBoxW(nullptr, win32::Wide(Text).c_str(), win32::Wide(Caption).c_str(), MB_TASKMODAL | Buttons | Icon);
    if (Answer == IDOK) return mrOK;
    if (Answer == IDCANCEL) return mrCancel;
    return Buttons == mbOKCancel ? mrCancel : mrOK;  // the box could not be shown
}

}  // namespace plat
