// The names Windows cannot hold, and what an extracted item is called instead. Zip tools on
// Windows change such names the same way, so an archive made elsewhere unpacks under names
// its user recognises: a '_' in place of each character that cannot stand, and before a name
// that would open a device.
//
// The rule lives here rather than in platform/win32 so that it can be tested on every system;
// only the Windows build applies it to the names it extracts.
#include <string>

#include "platform/Platform.h"

namespace plat {
namespace {

bool RefusedByWindows(unsigned char C) {
    if (C < 0x20) return true;
    switch (C) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '|':
        case '?':
        case '*':
        case '/': return true;
        default: return false;
    }
}

char AsciiUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }

// Windows takes a step for a device when what stands before its first dot, without trailing
// spaces, is a device name: "con", "CON.txt", "Aux.tar.gz", "com1 .log". The console's own two
// ("CONIN$", "CONOUT$") open the console whatever the current one is, so an item of that name
// would write its bytes, escape sequences and all, to the user's terminal. The ports take any
// digit 0-9 and the superscripts 1-3, which Windows reads as digits in these names.
bool IsDeviceName(const std::string& Step) {
    std::string Base = Step.substr(0, Step.find('.'));
    while (!Base.empty() && Base.back() == ' ') Base.pop_back();
    for (char& C : Base) C = AsciiUpper(C);
    if (Base == "CON" || Base == "PRN" || Base == "AUX" || Base == "NUL" || Base == "CONIN$" || Base == "CONOUT$")
        return true;
    if (Base.size() < 4 || (Base.compare(0, 3, "COM") != 0 && Base.compare(0, 3, "LPT") != 0)) return false;
    const std::string Number = Base.substr(3);
    // Superscripts one, two and three, as UTF-8.
    return (Number.size() == 1 && Number[0] >= '0' && Number[0] <= '9') || Number == "\xC2\xB9" ||
           Number == "\xC2\xB2" || Number == "\xC2\xB3";
}

std::string SafeStep(const std::string& Step) {
    std::string Out = Step;
    for (char& C : Out)
        if (RefusedByWindows(static_cast<unsigned char>(C))) C = '_';
    // A step made only of dots and spaces ("..", ". .") names no file; it is left for the
    // caller to refuse or drop, never turned into a name such as "__".
    if (Out.find_first_not_of(". ") == std::string::npos) return Out;
    // Trailing dots and spaces are replaced, not dropped: "notes." and "notes" stay two names.
    for (size_t I = Out.size(); I > 0 && (Out[I - 1] == '.' || Out[I - 1] == ' '); --I) Out[I - 1] = '_';
    if (IsDeviceName(Out)) Out.insert(0, 1, '_');
    return Out;
}

}  // namespace

std::string WindowsSafeRelativePath(const std::string& Path) {
    std::string Out;
    size_t Start = 0;
    for (;;) {
        const size_t End = Path.find('\\', Start);
        Out += SafeStep(Path.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
        if (End == std::string::npos) break;
        Out += '\\';
        Start = End + 1;
    }
    return Out;
}

}  // namespace plat
