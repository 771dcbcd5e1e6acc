// Format fills message texts; a wrong placeholder must fail loudly rather than print garbage
// or read an argument of the wrong kind.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

namespace {

struct FormatCase {
    const char* Fmt;
    std::vector<TFormatArg> Args;
    const char* Expected;
};

TEST(Format, FillsPlaceholdersLeftToRight) {
    const std::vector<FormatCase> Cases = {
        {"", {}, ""},
        {"no placeholders", {}, "no placeholders"},
        {"%d", {int32_t{0}}, "0"},
        {"%d", {int32_t{7}}, "7"},
        {"%d", {int32_t{-1}}, "-1"},
        {"%d", {int32_t{1000000}}, "1000000"},
        {"%d", {int32_t{INT32_MAX}}, "2147483647"},
        {"%d", {int32_t{INT32_MIN}}, "-2147483648"},
        {"%s", {std::string("")}, ""},
        {"Cannot open file %s", {std::string("C:\\temp\\_Install.zip")}, "Cannot open file C:\\temp\\_Install.zip"},
        {"List index out of bounds (%d)", {int32_t{-5}}, "List index out of bounds (-5)"},
        {"%s has %d items", {std::string("A.ZIP"), int32_t{3}}, "A.ZIP has 3 items"},
        {"100%%", {}, "100%"},
        {"%%d stays", {}, "%d stays"},
        {"%d%%", {int32_t{50}}, "50%"},
        // A text argument is taken as it is: per-cent signs inside it are not placeholders.
        {"[%s]", {std::string("%d %s %")}, "[%d %s %]"},
        // Bytes outside ASCII (ANSI texts) pass unchanged.
        {"%s", {std::string("\xFC\xDF")}, "\xFC\xDF"},
        // Upper-case placeholders are accepted too.
        {"%S=%D", {std::string("x"), int32_t{1}}, "x=1"},
        // Arguments beyond the placeholders are ignored.
        {"only %d", {int32_t{1}, int32_t{2}, std::string("three")}, "only 1"},
        {"nothing", {std::string("unused")}, "nothing"},
    };
    for (const FormatCase& C : Cases) {
        SCOPED_TRACE(C.Fmt);
        EXPECT_EQ(Format(C.Fmt, C.Args), C.Expected);
    }
}

TEST(Format, MismatchRaisesConvertError) {
    const std::vector<FormatCase> Cases = {
        {"%d", {}, nullptr},                           // argument missing
        {"%s and %s", {std::string("one")}, nullptr},  // second argument missing
        {"%d", {std::string("12")}, nullptr},          // text for an integer
        {"%s", {int32_t{12}}, nullptr},                // integer for a text
        {"%x", {int32_t{12}}, nullptr},                // unknown placeholder
        {"%5d", {int32_t{12}}, nullptr},               // widths are not part of the language
        {"ends in %", {}, nullptr},                    // lone per-cent sign at the end
        {"%", {}, nullptr},
    };
    for (const FormatCase& C : Cases) {
        SCOPED_TRACE(C.Fmt);
        try {
            Format(C.Fmt, C.Args);
            ADD_FAILURE() << "no EConvertError";
        } catch (const EConvertError& E) {
            // The message names the broken format so that the faulty text can be found.
            EXPECT_NE(E.Message().find(C.Fmt), std::string::npos) << E.Message();
        }
    }
}

TEST(Format, ConvertErrorIsAnException) {
    // Callers that catch the framework's base class must see format errors too.
    EXPECT_THROW(Format("%d", {}), Exception);
}

}  // namespace
