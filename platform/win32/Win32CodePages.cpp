// Code pages on Windows: the system's own OEM and ANSI code pages, through the conversions
// the system provides. Both are single-byte code pages for the languages this program is
// made for, so a conversion keeps the length of its text.
#include <windows.h>

#include <string>

#include "platform/Platform.h"

namespace plat {

std::string OemToAnsi(const std::string& Text) {
    if (Text.empty()) return Text;
    std::string Out(Text.size(), '\0');
    OemToCharBuffA(Text.data(), &Out[0], static_cast<DWORD>(Text.size()));
    return Out;
}

std::string AnsiToOem(const std::string& Text) {
    if (Text.empty()) return Text;
    std::string Out(Text.size(), '\0');
    CharToOemBuffA(Text.data(), &Out[0], static_cast<DWORD>(Text.size()));
    return Out;
}

std::string Utf8ToAnsi(const std::string& Text) {
    if (Text.empty()) return Text;
    const int WideLen = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    if (WideLen <= 0) return std::string();
    std::wstring Wide(static_cast<size_t>(WideLen), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), &Wide[0], WideLen);
    const int Len = WideCharToMultiByte(CP_ACP, 0, Wide.data(), WideLen, nullptr, 0, nullptr, nullptr);
    if (Len <= 0) return std::string();
    std::string Out(static_cast<size_t>(Len), '\0');
    WideCharToMultiByte(CP_ACP, 0, Wide.data(), WideLen, &Out[0], Len, nullptr, nullptr);
    return Out;
}

std::string AnsiUpperCase(const std::string& Text) {
    std::string Out = Text;
    if (!Out.empty()) CharUpperBuffA(&Out[0], static_cast<DWORD>(Out.size()));
    return Out;
}

}  // namespace plat
