// Texts qunzip shows: dates, method names, table captions, and the wording of a failed item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "zip/Abziptyp.h"

// "YYYY-MM-DD" and "HH:MM:SS" of an MS-DOS date and time, field by field as stored (a date
// the calendar does not know, such as month 0, is shown as it is).
std::string DosDateText(uint16_t Date);
std::string DosTimeText(uint16_t Time);

// The method's name, from the engine's method table (AbMethods.h): for 0 to 10 the archive
// message table's text, for the later methods of the zip format (BZip2, LZMA, Zstd, XZ, PPMd,
// AES, ...) the row's own name; a number no row has as the message table's "unknown method"
// text with the number.
std::string MethodName(uint16_t Method);
// The compression methods this build decodes (the method table's rows with a decoder), by their
// number in the zip format, in that order.
const std::vector<uint16_t>& MethodsRead();
// What --version prints: the release, the methods read, the encryption and its library.
std::string VersionText();

// Text with its control characters made visible, as unzip shows names: a byte below 32 as '^'
// and the letter 64 above it (ESC "^[", newline "^J"), DEL as "^?". A name may hold any byte,
// and one that moved the cursor or spoke to the terminal would hide what it really is.
std::string Printable(const std::string& Text);
// The method an item is listed with: its own, or for an AES item the actual method of its
// extra field and the key length ("Deflated AES-256").
std::string ItemMethodName(const TAbZipItem& Item);

// A caption of the archive message table (ids 250 and up).
std::string Caption(int32_t Id);

// The message of a failure that reached qunzip as an error class and a code (the item-failure
// event carries no text). Archive errors take their text from the message table by the code,
// as the exception did; the platform's errors, which carry no table code, get the platform's
// own wording: Target names the file an extraction would have created (for "Cannot create
// file %s"), Writing tells whether the failed work was writing a file (a stream error may then
// also be a failed write).
std::string FailureText(TAbErrorClass ErrorClass, int32_t ErrorCode, const std::string& Target, bool Writing);
