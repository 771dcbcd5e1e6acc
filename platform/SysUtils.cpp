// Format: the message texts of the system carry "%d" and "%s" placeholders and nothing
// fancier, so this is a small scanner rather than a printf wrapper. Going through printf
// would let a stray "%n" or a text/integer mix-up in a message table turn into undefined
// behaviour; here every mismatch becomes an EConvertError instead.
#include "platform/SysUtils.h"

#include <cstdint>
#include <string>

namespace {

const char* const SInvalidFormat = "Format '%s' invalid or incompatible with argument";
const char* const SArgumentMissing = "No argument for format '%s'";

// The placeholder errors name the format text itself; built by hand so that reporting a
// broken format cannot recurse into Format.
[[noreturn]] void RaiseFormatError(const char* Text, const std::string& Fmt) {
    std::string Message(Text);
    const std::string::size_type At = Message.find("%s");
    Message.replace(At, 2, Fmt);
    throw EConvertError(Message);
}

void AppendInt(std::string& Out, int32_t Value) {
    // Widened first: the magnitude of INT32_MIN does not fit an int32_t.
    int64_t Wide = Value;
    if (Wide < 0) {
        Out += '-';
        Wide = -Wide;
    }
    char Digits[16];
    int N = 0;
    do {
        Digits[N++] = static_cast<char>('0' + Wide % 10);
        Wide /= 10;
    } while (Wide != 0);
    while (N > 0) Out += Digits[--N];
}

}  // namespace

std::string Format(const std::string& Fmt, const std::vector<TFormatArg>& Args) {
    std::string Out;
    Out.reserve(Fmt.size() + 16);
    size_t NextArg = 0;
    for (size_t I = 0; I < Fmt.size(); ++I) {
        const char C = Fmt[I];
        if (C != '%') {
            Out += C;
            continue;
        }
        if (I + 1 >= Fmt.size()) RaiseFormatError(SInvalidFormat, Fmt);
        const char Kind = Fmt[++I];
        if (Kind == '%') {
            Out += '%';
            continue;
        }
        if (Kind != 'd' && Kind != 'D' && Kind != 's' && Kind != 'S') RaiseFormatError(SInvalidFormat, Fmt);
        if (NextArg >= Args.size()) RaiseFormatError(SArgumentMissing, Fmt);
        const TFormatArg& Arg = Args[NextArg++];
        if (Kind == 'd' || Kind == 'D') {
            const int32_t* Value = std::get_if<int32_t>(&Arg);
            if (Value == nullptr) RaiseFormatError(SInvalidFormat, Fmt);
            AppendInt(Out, *Value);
        } else {
            const std::string* Value = std::get_if<std::string>(&Arg);
            if (Value == nullptr) RaiseFormatError(SInvalidFormat, Fmt);
            Out += *Value;
        }
    }
    // Arguments left over are ignored, as callers pass a fixed list to texts that may not
    // use all of it (a message table entry without its "%s", for instance).
    return Out;
}
