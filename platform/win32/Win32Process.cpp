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
