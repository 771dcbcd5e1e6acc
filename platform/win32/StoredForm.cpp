// The stored-form reader: the text of a stored form parsed into nested objects and their
// values. The stored form's texts are in the ANSI code page, as the designer wrote them, and
// become UTF-8 as they are read.
#include "platform/win32/StoredForm.h"

#include <cctype>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/SysUtils.h"

namespace {

class TFormParser {
public:
    explicit TFormParser(const std::string& Text) : FText(Text) {}

    TStoredObject ParseRoot() {
        TStoredObject Root = ParseObject();
        SkipBlanks();
        if (FPos < FText.size()) Fail("text after the last end");
        return Root;
    }

private:
    [[noreturn]] void Fail(const std::string& What) const {
        throw EReadError("Stored form, line " + std::to_string(FLine) + ": " + What);
    }

    void SkipBlanks() {
        while (FPos < FText.size()) {
            const char C = FText[FPos];
            if (C == '\n') {
                ++FLine;
                ++FPos;
            } else if (C == ' ' || C == '\t' || C == '\r') {
                ++FPos;
            } else {
                break;
            }
        }
    }

    static bool IsIdentChar(char C) { return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '_'; }

    std::string Ident() {
        SkipBlanks();
        const size_t Start = FPos;
        while (FPos < FText.size() && (IsIdentChar(FText[FPos]) || (FPos > Start && FText[FPos] == '.'))) ++FPos;
        if (FPos == Start) Fail("a name was expected");
        return FText.substr(Start, FPos - Start);
    }

    void Expect(char C) {
        SkipBlanks();
        if (FPos >= FText.size() || FText[FPos] != C) Fail(std::string("'") + C + "' was expected");
        ++FPos;
    }

    TStoredObject ParseObject() {
        if (Ident() != "object") Fail("'object' was expected");
        TStoredObject Object;
        Object.Name = Ident();
        Expect(':');
        Object.ClassName = Ident();
        for (;;) {
            const std::string Word = Ident();
            if (Word == "end") return Object;
            if (Word == "object") {
                FPos -= Word.size();
                Object.Children.push_back(ParseObject());
                continue;
            }
            Expect('=');
            Object.Properties.emplace_back(Word, Value());
        }
    }

    TStoredValue Value() {
        SkipBlanks();
        if (FPos >= FText.size()) Fail("a value was expected");
        TStoredValue V;
        const char C = FText[FPos];
        if (C == '\'' || C == '#') {
            V.Kind = TStoredValue::vaString;
            // Quoted pieces and #nnn character codes, joined without blanks between them.
            while (FPos < FText.size() && (FText[FPos] == '\'' || FText[FPos] == '#')) {
                if (FText[FPos] == '#') {
                    ++FPos;
                    const size_t Start = FPos;
                    while (FPos < FText.size() && std::isdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
                    if (FPos == Start) Fail("a character code was expected after #");
                    const long Code = std::strtol(FText.substr(Start, FPos - Start).c_str(), nullptr, 10);
                    if (Code < 0 || Code > 255) Fail("character code out of range");
                    V.Text += static_cast<char>(Code);
                } else {
                    ++FPos;
                    for (;;) {
                        if (FPos >= FText.size() || FText[FPos] == '\n') Fail("unterminated text");
                        if (FText[FPos] == '\'') {
                            if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
                                V.Text += '\'';
                                FPos += 2;
                                continue;
                            }
                            ++FPos;
                            break;
                        }
                        V.Text += FText[FPos++];
                    }
                }
            }
            V.Text = plat::AnsiToUtf8(V.Text);
        } else if (C == '-' || std::isdigit(static_cast<unsigned char>(C))) {
            V.Kind = TStoredValue::vaInteger;
            const size_t Start = FPos;
            if (C == '-') ++FPos;
            while (FPos < FText.size() && std::isdigit(static_cast<unsigned char>(FText[FPos]))) ++FPos;
            if (FPos == Start + (C == '-' ? 1 : 0)) Fail("a number was expected");
            V.Integer = static_cast<int32_t>(std::strtol(FText.substr(Start, FPos - Start).c_str(), nullptr, 10));
        } else if (C == '[') {
            V.Kind = TStoredValue::vaSet;
            ++FPos;
            SkipBlanks();
            if (FPos < FText.size() && FText[FPos] == ']') {
                ++FPos;
            } else {
                for (;;) {
                    V.Items.push_back(Ident());
                    SkipBlanks();
                    if (FPos < FText.size() && FText[FPos] == ',') {
                        ++FPos;
                        continue;
                    }
                    Expect(']');
                    break;
                }
            }
        } else {
            V.Kind = TStoredValue::vaIdent;
            V.Text = Ident();
        }
        return V;
    }

    const std::string& FText;
    size_t FPos = 0;
    int FLine = 1;
};

}  // namespace

[[noreturn]] void WrongStoredValue(const std::string& Property) {
    throw EReadError("Invalid property value of " + Property);
}

int32_t TStoredValue::AsInteger(const std::string& Property) const {
    if (Kind != vaInteger) WrongStoredValue(Property);
    return Integer;
}

const std::string& TStoredValue::AsString(const std::string& Property) const {
    if (Kind != vaString) WrongStoredValue(Property);
    return Text;
}

const std::string& TStoredValue::AsIdent(const std::string& Property) const {
    if (Kind != vaIdent) WrongStoredValue(Property);
    return Text;
}

bool TStoredValue::AsBoolean(const std::string& Property) const {
    if (Kind == vaIdent && Text == "True") return true;
    if (Kind == vaIdent && Text == "False") return false;
    WrongStoredValue(Property);
}

const std::vector<std::string>& TStoredValue::AsSet(const std::string& Property) const {
    if (Kind != vaSet) WrongStoredValue(Property);
    return Items;
}

TStoredObject ParseStoredForm(const std::string& Text) { return TFormParser(Text).ParseRoot(); }
