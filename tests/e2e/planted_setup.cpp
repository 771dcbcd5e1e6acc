// A program another user of the machine might plant in the shared temp folder under a name the
// launcher uses. If it ever runs, it leaves Planted.ran beside itself, naming its own path; the
// tests look for that file.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char Path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, Path, MAX_PATH);
    const std::string Self = Path;
    const std::string Marker = Self.substr(0, Self.find_last_of('\\') + 1) + "Planted.ran";
    const std::string Text = "the planted program ran: " + Self + "\r\n";
    HANDLE File = CreateFileA(Marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return 1;
    DWORD Written = 0;
    WriteFile(File, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr);
    CloseHandle(File);
    return 0;
}
