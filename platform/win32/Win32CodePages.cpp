// Code pages on Windows: the engine's UTF-8 against the UTF-16 of the wide functions and the
// system's own OEM and ANSI code pages, through the conversions the system provides.
#include <windows.h>

#include <string>

#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"

namespace plat {
namespace win32 {

std::wstring Wide(const std::string& Utf8Text) {
    if (Utf8Text.empty()) return std::wstring();
    const int Len = MultiByteToWideChar(CP_UTF8, 0, Utf8Text.data(), static_cast<int>(Utf8Text.size()), nullptr, 0);
    if (Len <= 0) return std::wstring();
    std::wstring Out(static_cast<size_t>(Len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Utf8Text.data(), static_cast<int>(Utf8Text.size()), &Out[0], Len);
    return Out;
}

std::string Utf8(const wchar_t* Text, size_t Length) {
    if (Length == 0) return std::string();
    const int Len = WideCharToMultiByte(CP_UTF8, 0, Text, static_cast<int>(Length), nullptr, 0, nullptr, nullptr);
    if (Len <= 0) return std::string();
    std::string Out(static_cast<size_t>(Len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text, static_cast<int>(Length), &Out[0], Len, nullptr, nullptr);
    return Out;
}

namespace {

// Most names are ASCII, which every OEM and ANSI code page of Windows shares with UTF-8.
bool IsAscii(const std::string& Text) {
    for (const char C : Text)
        if (static_cast<unsigned char>(C) >= 0x80) return false;
    return true;
}

}  // namespace

std::string FromCodePage(UINT CodePage, const std::string& Text) {
    if (IsAscii(Text)) return Text;
    const int Len = MultiByteToWideChar(CodePage, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    if (Len <= 0) return std::string();
    std::wstring W(static_cast<size_t>(Len), L'\0');
    MultiByteToWideChar(CodePage, 0, Text.data(), static_cast<int>(Text.size()), &W[0], Len);
    return Utf8(W);
}

std::string ToCodePage(UINT CodePage, const std::string& Utf8Text) {
    if (IsAscii(Utf8Text)) return Utf8Text;
    const std::wstring W = Wide(Utf8Text);
    if (W.empty()) return std::string();
    const int Len = WideCharToMultiByte(CodePage, WC_NO_BEST_FIT_CHARS, W.data(), static_cast<int>(W.size()), nullptr,
                                        0, nullptr, nullptr);
    if (Len <= 0) return std::string();
    std::string Out(static_cast<size_t>(Len), '\0');
    WideCharToMultiByte(CodePage, WC_NO_BEST_FIT_CHARS, W.data(), static_cast<int>(W.size()), &Out[0], Len, nullptr,
                        nullptr);
    return Out;
}

}  // namespace win32

// The real OEM code page of the system, as before: a DOS archive made in Moscow or Tokyo reads
// right on a Russian or Japanese Windows.
std::string OemToUtf8(const std::string& Text) { return win32::FromCodePage(CP_OEMCP, Text); }
std::string Utf8ToOem(const std::string& Text) { return win32::ToCodePage(CP_OEMCP, Text); }
std::string AnsiToUtf8(const std::string& Text) { return win32::FromCodePage(CP_ACP, Text); }
std::string Utf8ToAnsi(const std::string& Text) { return win32::ToCodePage(CP_ACP, Text); }

namespace {

// "932", "cp932", "CP932", "ibm932", "windows-932" name code page 932; "utf-8" and "utf8" 65001.
UINT CodePageNumber(const std::string& Name) {
    std::string Lower;
    for (const char C : Name) Lower += static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    if (Lower == "utf-8" || Lower == "utf8") return CP_UTF8;
    for (const char* Prefix : {"windows-", "cp", "ibm"}) {
        const std::string P(Prefix);
        if (Lower.compare(0, P.size(), P) == 0) {
            Lower.erase(0, P.size());
            break;
        }
    }
    if (Lower.empty() || Lower.size() > 5 || Lower.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<UINT>(std::stoul(Lower));
}

}  // namespace

std::string CodePageName(const std::string& Name) {
    const UINT Number = CodePageNumber(Name);
    if (Number == 0 || !IsValidCodePage(Number)) return std::string();
    return std::to_string(Number);
}

std::string ToUtf8FromCodePage(const std::string& CodePage, const std::string& Text) {
    const UINT Number = CodePageNumber(CodePage);
    if (Number == 0) return OemToUtf8(Text);
    return win32::FromCodePage(Number, Text);
}

std::string LocalRelativePath(const std::string& Path) { return WindowsSafeRelativePath(Path); }

}  // namespace plat
