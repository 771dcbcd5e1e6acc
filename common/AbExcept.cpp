// The archive exceptions take their message from the archive message table when they are
// built, so the texts live in one place (resources/ab_strings_english.txt) and a failure's
// class, code and text always agree.

#include "common/AbExcept.h"

#include <new>

#include "common/AbSrMgr.h"
#include "platform/Platform.h"

namespace {

std::string ArchiveMessage(int32_t Code, const std::vector<TFormatArg>& Args) {
    std::string Text = ArchiveStrings().GetAsString(Code);
    // A code missing from the table gives an empty message; there is nothing to fill in then.
    if (Args.empty() || Text.empty()) return Text;
    return Format(Text, Args);
}

}  // namespace

EAbException::EAbException(int32_t Code, const std::vector<TFormatArg>& Args)
    : Exception(ArchiveMessage(Code, Args)), ErrorCode(Code) {}

// The tests run in this order, each one including the descendants of its class, and the
// first that holds decides.
void ClassifyException(const std::exception& E, TAbErrorClass& ErrorClass, int32_t& ErrorCode) {
    ErrorClass = ecOther;
    ErrorCode = 0;
    if (const auto* Ab = dynamic_cast<const EAbException*>(&E)) {
        ErrorClass = ecArchiveError;
        ErrorCode = Ab->ErrorCode;
    } else if (const auto* Io = dynamic_cast<const EInOutError*>(&E)) {
        ErrorClass = ecInOutError;
        ErrorCode = Io->ErrorCode;
    } else if (dynamic_cast<const EFilerError*>(&E) != nullptr) {
        ErrorClass = ecFilerError;
    } else if (dynamic_cast<const EFOpenError*>(&E) != nullptr) {
        ErrorClass = ecFileOpenError;
    } else if (dynamic_cast<const EFCreateError*>(&E) != nullptr) {
        ErrorClass = ecFileCreateError;
    } else if (dynamic_cast<const std::bad_alloc*>(&E) != nullptr) {
        // Told as the system tells it ("Cannot allocate memory"), which is what it is.
        ErrorClass = ecInOutError;
        ErrorCode = plat::OutOfMemoryCode();
    }
}

void ClassifyException(const std::exception_ptr& E, TAbErrorClass& ErrorClass, int32_t& ErrorCode) {
    ErrorClass = ecOther;
    ErrorCode = 0;
    if (!E) return;
    try {
        std::rethrow_exception(E);
    } catch (const std::exception& Caught) {
        ClassifyException(Caught, ErrorClass, ErrorCode);
    } catch (...) {
        // Not of our family nor the platform's: ecOther, code 0, as set above.
    }
}
