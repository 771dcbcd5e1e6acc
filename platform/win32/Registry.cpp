/*
 * Holds at most one open registry key beneath a chosen root. OpenKey moves to another key, and
 * ReadString then reads text values from whichever key is current.
 */
#include "platform/win32/Registry.h"

#include <vector>

#include "platform/win32/Win32Text.h"

void TRegistry::SetRootKey(HKEY Value) {
    if (Value == FRootKey) return;
    CloseKey();
    FRootKey = Value;
}

// A leading backslash starts at the root: "\A\B" opens A\B under FRootKey, while "B" is looked up
// below the current key, if one is open.
bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
    std::string Path = Key;
    const bool Relative = Path.empty() || Path[0] != '\\';
    if (!Relative) Path.erase(0, 1);
    HKEY Base = (Relative && FCurrentKey != nullptr) ? FCurrentKey : FRootKey;
    HKEY Opened = nullptr;
    LONG Result;
    if (CanCreate && !Path.empty()) {
        DWORD Disposition = 0;
        Result = RegCreateKeyExW(Base, plat::win32::Wide(Path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, FAccess,
                                 nullptr, &Opened, &Disposition);
    } else {
        Result = RegOpenKeyExW(Base, plat::win32::Wide(Path).c_str(), 0, FAccess, &Opened);
    }
    if (Result != ERROR_SUCCESS) return false;
    // Closed only now because Base may be this very key; a failed open also leaves it current.
    CloseKey();
    FCurrentKey = Opened;
    return true;
}

void TRegistry::CloseKey() {
    if (FCurrentKey != nullptr) {
        RegCloseKey(FCurrentKey);
        FCurrentKey = nullptr;
    }
}

// Texts come in UTF-16 and leave in UTF-8, the program's own text.
std::string TRegistry::ReadString(const std::string& Name) {
    const std::wstring WideName = plat::win32::Wide(Name);
    DWORD Type = REG_NONE;
    DWORD Size = 0;
    if (RegQueryValueExW(FCurrentKey, WideName.c_str(), nullptr, &Type, nullptr, &Size) != ERROR_SUCCESS || Size == 0)
        return std::string();
    // Stored text may lack its terminator. Seven bytes give 3 + 2 zeroed characters, and Got stays
    // at 7, so a NUL always follows.
    std::vector<wchar_t> Data(Size / sizeof(wchar_t) + 2, L'\0');
    DWORD Got = Size;
    if (RegQueryValueExW(FCurrentKey, WideName.c_str(), nullptr, &Type, reinterpret_cast<BYTE*>(Data.data()), &Got) !=
        ERROR_SUCCESS)
        return std::string();
    // Missing or zero-length values have already returned empty, whatever their type.
    if (Type != REG_SZ && Type != REG_EXPAND_SZ) throw ERegistryException(Format(SysConst::SInvalidRegType, {Name}));
    return plat::win32::Utf8(std::wstring(Data.data()));  // up to the first NUL
}
