// Code pages on POSIX.
//
// Names in zip archives made on DOS and Windows are in the OEM code page; on POSIX we take
// that to be IBM code page 437, the one DOS zip programs used and the one the zip format
// names as its default. The engine's text is UTF-8, the encoding of file names on any modern
// POSIX system, and so is the "ANSI" code page of this layer.
//
// Bytes 0x00-0x7F are ASCII in both and pass unchanged; code page 437 also has graphic
// symbols for the control bytes 0x00-0x1F and 0x7F, but those bytes never stand for them in
// a file name, so they are left as they are. The upper half maps through the table below;
// the way back searches it, and anything without a place in code page 437 becomes '?'.
#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Platform.h"

namespace plat {
namespace {

// Unicode code points of code page 437's bytes 0x80-0xFF.
const uint16_t Cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

void AppendUtf8(std::string& Out, uint32_t Cp) {
    if (Cp < 0x80) {
        Out += static_cast<char>(Cp);
    } else if (Cp < 0x800) {
        Out += static_cast<char>(0xC0 | (Cp >> 6));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else {
        // Every code point of the table is below 0x10000.
        Out += static_cast<char>(0xE0 | (Cp >> 12));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at Text[I]; advances I past it. A malformed or overlong
// sequence gives -1 and advances by one byte, so each bad byte becomes one '?'.
int32_t DecodeUtf8(const std::string& Text, size_t& I) {
    const uint8_t B0 = static_cast<uint8_t>(Text[I]);
    int Extra;
    uint32_t Cp;
    uint32_t Min;
    if (B0 < 0x80) {
        ++I;
        return B0;
    } else if ((B0 & 0xE0) == 0xC0) {
        Extra = 1, Cp = B0 & 0x1F, Min = 0x80;
    } else if ((B0 & 0xF0) == 0xE0) {
        Extra = 2, Cp = B0 & 0x0F, Min = 0x800;
    } else if ((B0 & 0xF8) == 0xF0) {
        Extra = 3, Cp = B0 & 0x07, Min = 0x10000;
    } else {
        ++I;
        return -1;
    }
    if (I + static_cast<size_t>(Extra) >= Text.size()) {  // cut off at the end
        ++I;
        return -1;
    }
    for (int K = 1; K <= Extra; ++K) {
        const uint8_t B = static_cast<uint8_t>(Text[I + K]);
        if ((B & 0xC0) != 0x80) {
            ++I;
            return -1;
        }
        Cp = (Cp << 6) | (B & 0x3F);
    }
    if (Cp < Min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) {
        ++I;
        return -1;
    }
    I += 1 + Extra;
    return static_cast<int32_t>(Cp);
}

char UnicodeToCp437(int32_t Cp) {
    if (Cp >= 0 && Cp < 0x80) return static_cast<char>(Cp);
    for (int K = 0; K < 128; ++K)
        if (Cp437High[K] == Cp) return static_cast<char>(0x80 + K);
    return '?';
}

}  // namespace

std::string OemToUtf8(const std::string& Text) {
    std::string Out;
    Out.reserve(Text.size() * 2);
    for (const char C : Text) {
        const uint8_t B = static_cast<uint8_t>(C);
        if (B < 0x80)
            Out += C;
        else
            AppendUtf8(Out, Cp437High[B - 0x80]);
    }
    return Out;
}

std::string Utf8ToOem(const std::string& Text) {
    std::string Out;
    Out.reserve(Text.size());
    size_t I = 0;
    while (I < Text.size()) Out += UnicodeToCp437(DecodeUtf8(Text, I));
    return Out;
}

namespace {

// "932", "cp932", "CP932", "ibm932", "windows-932" name code page 932; "utf-8", "utf8" and
// "65001" UTF-8. Anything else is given to iconv as it is.
std::string IconvName(const std::string& Name) {
    std::string Lower;
    for (const char C : Name) Lower += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    for (const char* Prefix : {"windows-", "cp", "ibm"})
        if (Lower.compare(0, std::strlen(Prefix), Prefix) == 0 && Lower.size() > std::strlen(Prefix) &&
            std::isdigit(static_cast<unsigned char>(Lower[std::strlen(Prefix)]))) {
            Lower.erase(0, std::strlen(Prefix));
            break;
        }
    if (Lower == "utf-8" || Lower == "utf8" || Lower == "65001") return "UTF-8";
    if (!Lower.empty() && Lower.find_first_not_of("0123456789") == std::string::npos) return "CP" + Lower;
    return Name;
}

}  // namespace

std::string CodePageName(const std::string& Name) {
    if (Name.empty()) return std::string();
    const std::string Canonical = IconvName(Name);
    iconv_t Cd = iconv_open("UTF-8", Canonical.c_str());
    if (Cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    iconv_close(Cd);
    return Canonical;
}

std::string ToUtf8FromCodePage(const std::string& CodePage, const std::string& Text) {
    iconv_t Cd = iconv_open("UTF-8", CodePage.c_str());
    if (Cd == reinterpret_cast<iconv_t>(-1)) return OemToUtf8(Text);
    std::string Out;
    std::string In = Text;
    char* From = In.data();
    size_t Left = In.size();
    char Buffer[256];
    while (Left > 0) {
        char* To = Buffer;
        size_t Room = sizeof Buffer;
        const size_t R = iconv(Cd, &From, &Left, &To, &Room);
        Out.append(Buffer, static_cast<size_t>(To - Buffer));
        if (R == static_cast<size_t>(-1) && errno != E2BIG) {
            // A byte the code page does not hold (or a sequence cut short) stands for itself
            // no more: it becomes the replacement character, and the rest goes on.
            Out += "\xEF\xBF\xBD";
            ++From;
            --Left;
            iconv(Cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* To = Buffer;
    size_t Room = sizeof Buffer;
    iconv(Cd, nullptr, nullptr, &To, &Room);
    Out.append(Buffer, static_cast<size_t>(To - Buffer));
    iconv_close(Cd);
    return Out;
}

std::string AnsiToUtf8(const std::string& Text) { return Text; }

std::string Utf8ToAnsi(const std::string& Text) { return Text; }

// File names on POSIX hold every byte but '/' and NUL, and the stored name's folders are
// already separate steps: names are kept as they are.
std::string LocalRelativePath(const std::string& Path) { return Path; }

}  // namespace plat
