#include "platform/win32/Registry.h"

#include <vector>

void TRegistry::SetRootKey(HKEY Value) {
    if (Value == FRootKey) return;
    CloseKey();
    FRootKey = Value;
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) {
    std::string Path = Key;
    const bool Relative = Path.empty() || Path[0] != '\\';
    if (!Relative) Path.erase(0, 1);
    HKEY Base = (Relative && FCurrentKey != nullptr) ? FCurrentKey : FRootKey;
    HKEY Opened = nullptr;
    LONG Result;
    if (CanCreate && !Path.empty()) {
        DWORD Disposition = 0;
        Result = RegCreateKeyExA(Base, Path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, FAccess, nullptr, &Opened,
                                 &Disposition);
    } else {
        Result = RegOpenKeyExA(Base, Path.c_str(), 0, FAccess, &Opened);
    }
    if (Result != ERROR_SUCCESS) return false;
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

std::string TRegistry::ReadString(const std::string& Name) {
    DWORD Type = REG_NONE;
    DWORD Size = 0;
    if (RegQueryValueExA(FCurrentKey, Name.c_str(), nullptr, &Type, nullptr, &Size) != ERROR_SUCCESS || Size == 0)
        return std::string();
    std::vector<char> Data(Size + 1, '\0');
    DWORD Got = Size;
    if (RegQueryValueExA(FCurrentKey, Name.c_str(), nullptr, &Type, reinterpret_cast<BYTE*>(Data.data()), &Got) !=
        ERROR_SUCCESS)
        return std::string();
    if (Type != REG_SZ && Type != REG_EXPAND_SZ) throw ERegistryException(Format(SysConst::SInvalidRegType, {Name}));
    return std::string(Data.data());  // up to the first NUL
}
