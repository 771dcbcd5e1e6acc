// The small piece of the window framework's run-time library that the engine stands on:
// the exception base class, the stream/file/I-O errors that the archive code classifies,
// and the format function that fills "%d" and "%s" into message texts.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

// Base of every error the system raises. It carries nothing but its message text.
class Exception : public std::exception {
public:
    explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
    ~Exception() override = default;

    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

protected:
    std::string FMessage;
};

// An operating-system input/output failure; ErrorCode is the system's own error number.
class EInOutError : public Exception {
public:
    EInOutError(std::string Message, int32_t Code) : Exception(std::move(Message)), ErrorCode(Code) {}
    int32_t ErrorCode;
};

// Stream failures. The hierarchy mirrors the one callers test against: reading and writing
// errors are filer errors; failing to open or create a file stream is a separate branch.
class EStreamError : public Exception {
public:
    using Exception::Exception;
    // OsError: the operating system's error code behind the failure (a full disk, a denied
    // access), so that a user can be told the reason; 0 when there is none to tell.
    EStreamError(std::string Message, int32_t OsError) : Exception(std::move(Message)), OsError(OsError) {}
    int32_t OsError = 0;
};
class EFilerError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EReadError : public EFilerError {
public:
    using EFilerError::EFilerError;
};
class EWriteError : public EFilerError {
public:
    using EFilerError::EFilerError;
};
class EFileStreamError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};
class EFOpenError : public EFileStreamError {
public:
    using EFileStreamError::EFileStreamError;
};

// A named resource of the running program is missing.
class EResNotFound : public Exception {
public:
    using Exception::Exception;
};

// An index outside a list ("List index out of bounds (%d)").
class EListError : public Exception {
public:
    using Exception::Exception;
};

// A format text and its arguments do not fit together.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// One argument of Format: a signed 32-bit integer for "%d" or a text for "%s".
using TFormatArg = std::variant<int32_t, std::string>;

// Fills the arguments into Fmt from left to right: "%d" takes an integer (decimal, with a
// leading minus sign when negative), "%s" a text unchanged, "%%" gives one per-cent sign.
// A placeholder without a fitting argument, or an unknown placeholder, raises EConvertError.
std::string Format(const std::string& Fmt, const std::vector<TFormatArg>& Args);

// The texts of the framework's own errors, used verbatim.
namespace SysConst {
inline constexpr const char* SFCreateError = "Cannot create file %s";
inline constexpr const char* SFOpenError = "Cannot open file %s";
inline constexpr const char* SResNotFound = "Resource %s not found";
inline constexpr const char* SCantWriteResourceStream = "Can't write to a read-only resource stream";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SInvalidRegType = "Invalid data type for '%s'";
}  // namespace SysConst
