// The edge between the engine's UTF-8 and the UTF-16 of the Windows wide functions. Only the
// Windows half of the platform layer (and the launcher's window code) includes this.
#pragma once

#include <windows.h>

#include <string>

namespace plat {
namespace win32 {

// UTF-8 to UTF-16 and back. A byte that is not part of valid UTF-8 becomes U+FFFD.
std::wstring Wide(const std::string& Utf8);
std::string Utf8(const wchar_t* Text, size_t Length);
inline std::string Utf8(const std::wstring& Text) { return Utf8(Text.data(), Text.size()); }

// Narrow text of code page CodePage to UTF-8, and back ('?' for what it cannot hold).
std::string FromCodePage(UINT CodePage, const std::string& Text);
std::string ToCodePage(UINT CodePage, const std::string& Utf8Text);

// A path for the wide file functions. A path that fits the classic limit goes as it is; a
// longer one is made absolute and given the \\?\ (or \\?\UNC\) prefix, which lifts the limit
// to the system's own for wide paths. The prefix turns off the system's own clean-up of the
// path, which is why the full path is made first (it resolves "." and ".." and turns slashes).
std::wstring FilePath(const std::string& Utf8Path);
// The full path of Name against the current folder (GetFullPathNameW); empty on failure.
std::wstring FullPath(const std::wstring& Name);

}  // namespace win32
}  // namespace plat
