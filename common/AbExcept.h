// The archive exception family. Every failure of the archive code is one of these classes; the
// message is looked up by the class's code in the archive message table when the exception is
// constructed, so no text lives in the code.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

class EAbException : public Exception {
public:
    // A plain-text archive exception; its ErrorCode stays 0.
    explicit EAbException(std::string Message) : Exception(std::move(Message)), ErrorCode(0) {}
    int32_t ErrorCode;

protected:
    // The message of Code from the archive table, formatted with Args when there are any.
    EAbException(int32_t Code, const std::vector<TFormatArg>& Args);
};

// Each class has one fixed code; DECLARE_AB_EXCEPTION(Name, Base, Code) declares a class whose
// default constructor takes its text from the table.
#define AB_DECLARE_EXCEPTION(Name, Base, Code)                                  \
    class Name : public Base {                                                  \
    public:                                                                     \
        static constexpr int32_t Code_ = Code;                                  \
        Name() : Base(Code, {}) {}                                              \
                                                                                \
    protected:                                                                  \
        Name(int32_t C, const std::vector<TFormatArg>& Args) : Base(C, Args) {} \
    };

class EAbZipException : public EAbException {
protected:
    using EAbException::EAbException;
    EAbZipException(int32_t Code, const std::vector<TFormatArg>& Args) : EAbException(Code, Args) {}
};

AB_DECLARE_EXCEPTION(EAbBadStream, EAbException, 21)
AB_DECLARE_EXCEPTION(EAbFileNotFound, EAbException, 25)
AB_DECLARE_EXCEPTION(EAbNoArchive, EAbException, 27)
AB_DECLARE_EXCEPTION(EAbUserAbort, EAbException, 9)
AB_DECLARE_EXCEPTION(EAbNoSuchDirectory, EAbException, 19)

AB_DECLARE_EXCEPTION(EAbZipVersion, EAbZipException, 1)
AB_DECLARE_EXCEPTION(EAbZipInvalidMethod, EAbZipException, 2)
AB_DECLARE_EXCEPTION(EAbZipNoExtraction, EAbZipException, 3)
AB_DECLARE_EXCEPTION(EAbZipInvalidPassword, EAbZipException, 4)
AB_DECLARE_EXCEPTION(EAbZipNoInsertion, EAbZipException, 5)
AB_DECLARE_EXCEPTION(EAbZipInvalidFactor, EAbZipException, 6)
AB_DECLARE_EXCEPTION(EAbZipUnsupported, EAbZipException, 8)
AB_DECLARE_EXCEPTION(EAbZipBadSpanStream, EAbZipException, 13)
AB_DECLARE_EXCEPTION(EAbZipSpanOverwrite, EAbZipException, 15)
AB_DECLARE_EXCEPTION(EAbZipStreamFull, EAbZipException, 18)
AB_DECLARE_EXCEPTION(EAbZipInflateBlock, EAbZipException, 20)
AB_DECLARE_EXCEPTION(EAbZipBadCRC, EAbZipException, 23)
AB_DECLARE_EXCEPTION(EAbZipInvalidLFH, EAbZipException, 26)
AB_DECLARE_EXCEPTION(EAbZipInvalid, EAbZipException, 28)
AB_DECLARE_EXCEPTION(EAbReadError, EAbZipException, 29)
// An item whose bytes reach into another item's or the central directory: each byte of an
// archive is decoded for one item at most, so no archive of overlapping items is a bomb.
AB_DECLARE_EXCEPTION(EAbZipOverlap, EAbZipException, 35)
AB_DECLARE_EXCEPTION(EAbBBSSeekOutsideBuffer, EAbZipException, 41)
AB_DECLARE_EXCEPTION(EAbBBSInvalidOrigin, EAbZipException, 42)

// The classes whose text takes arguments.
class EAbBBSReadTooManyBytes : public EAbZipException {
public:
    explicit EAbBBSReadTooManyBytes(int32_t Count) : EAbZipException(40, {Count}) {}
};
class EAbBBSWriteTooManyBytes : public EAbZipException {
public:
    explicit EAbBBSWriteTooManyBytes(int32_t Count) : EAbZipException(43, {Count}) {}
};
class EAbVMSInvalidOrigin : public EAbZipException {
public:
    explicit EAbVMSInvalidOrigin(int32_t Origin) : EAbZipException(201, {Origin}) {}
};
class EAbVMSErrorOpenSwap : public EAbZipException {
public:
    explicit EAbVMSErrorOpenSwap(const std::string& Name) : EAbZipException(202, {Name}) {}
};
class EAbVMSSeekFail : public EAbZipException {
public:
    explicit EAbVMSSeekFail(const std::string& Name) : EAbZipException(203, {Name}) {}
};
class EAbVMSReadFail : public EAbZipException {
public:
    EAbVMSReadFail(int32_t Count, const std::string& Name) : EAbZipException(204, {Count, Name}) {}
};
class EAbVMSWriteFail : public EAbZipException {
public:
    EAbVMSWriteFail(int32_t Count, const std::string& Name) : EAbZipException(205, {Count, Name}) {}
};

// Raised only by the message-table reader; not an archive exception and without a code.
class EKelStringResourceError : public Exception {
public:
    using Exception::Exception;
};

// How a failed item is reported to the item-failure event.
enum TAbErrorClass : uint8_t {
    ecArchiveError = 0,
    ecInOutError = 1,
    ecFilerError = 2,
    ecFileCreateError = 3,
    ecFileOpenError = 4,
    ecUnused5 = 5,  // never produced
    ecOther = 6,
};

// Sorts any caught exception into an error class and code. Call it with the caught object,
// or, from a catch (...) block, with std::current_exception() (anything that is not a
// std::exception is ecOther with code 0).
void ClassifyException(const std::exception& E, TAbErrorClass& ErrorClass, int32_t& ErrorCode);
void ClassifyException(const std::exception_ptr& E, TAbErrorClass& ErrorClass, int32_t& ErrorCode);
