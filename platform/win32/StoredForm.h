// The stored-form reader. A stored form is a readable text of nested objects and their
// properties:
//
//   object InstallForm: TInstallForm
//     Caption = 'Install'
//     OnShow = FormShow
//     object Label1: TLabel
//       Left = 16
//     end
//   end
//
// Values are integers, quoted texts ('it''s', with #228 style character codes joined on),
// identifiers (True, bsSingle, clBtnFace, a method name) and sets ([eoCreateDirs]). The texts
// are read from the ANSI code page, in which the designer wrote them, into UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TStoredValue {
    enum TKind { vaInteger, vaString, vaIdent, vaSet };
    TKind Kind = vaInteger;
    int32_t Integer = 0;
    std::string Text;                // vaString: the text; vaIdent: the identifier
    std::vector<std::string> Items;  // vaSet

    // Raise EReadError when the value is of another kind.
    int32_t AsInteger(const std::string& Property) const;
    const std::string& AsString(const std::string& Property) const;
    const std::string& AsIdent(const std::string& Property) const;
    bool AsBoolean(const std::string& Property) const;
    const std::vector<std::string>& AsSet(const std::string& Property) const;
};

struct TStoredObject {
    std::string Name;
    std::string ClassName;
    std::vector<std::pair<std::string, TStoredValue>> Properties;
    std::vector<TStoredObject> Children;
};

// Parses the text of a stored form; a syntax error raises EReadError naming the line.
TStoredObject ParseStoredForm(const std::string& Text);

// Raises EReadError for a stored value that the property cannot take.
[[noreturn]] void WrongStoredValue(const std::string& Property);
