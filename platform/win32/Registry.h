// A small registry object: a root key, the access wanted, one open key at a time, and reading
// a text value the way the launcher needs it. Only the operations in use are here.
#pragma once

#include <windows.h>

#include <string>

#include "platform/SysUtils.h"

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

class TRegistry {
public:
    TRegistry() = default;
    ~TRegistry() { CloseKey(); }
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return FRootKey; }
    void SetRootKey(HKEY Value);
    REGSAM Access() const { return FAccess; }
    void SetAccess(REGSAM Value) { FAccess = Value; }
    HKEY CurrentKey() const { return FCurrentKey; }

    // Key starting with a backslash is taken from the root; otherwise from the open key.
    // With CanCreate a non-empty path is opened by creating it when missing; an empty path
    // opens the base key itself. Returns whether a key is open now.
    bool OpenKey(const std::string& Key, bool CanCreate);
    void CloseKey();

    // The value Name as text: empty when it is missing or has no data; cut at its first NUL;
    // not expanded. A value of another type than REG_SZ or REG_EXPAND_SZ raises
    // ERegistryException "Invalid data type for '<Name>'".
    std::string ReadString(const std::string& Name);

private:
    HKEY FRootKey = HKEY_CURRENT_USER;
    REGSAM FAccess = KEY_ALL_ACCESS;
    HKEY FCurrentKey = nullptr;
};
