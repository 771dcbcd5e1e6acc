// The archive exception family: each class's code, its text from the archive table, the
// formatted texts, the class tree that handlers rely on, and the classification handed to the
// item-failure event.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AbConst.h"
#include "common/AbExcept.h"

namespace {

// Throws archive exceptions and checks what a handler then sees: the error code, the message text,
// which base classes catch them, and the class and code ClassifyException assigns. A shared table
// pairs a callable that throws with the expected results, and two tests walk it, one for code and
// text, one for the class tree. ClassifyException is driven from a second table through both its
// overloads, one taking a std::exception reference and one a std::exception_ptr. Throwing is
// deferred to a callable so that a test can raise the same case more than once, inside whichever
// try block it needs.
struct TClassCase {
    const char* Class;
    std::function<void()> Raise;
    int32_t Code;
    // The finished text, with placeholders already filled in: 33793 passed to
    // EAbBBSReadTooManyBytes must show up as "[33793]".
    const char* Text;
    bool IsZipException;  // derived from EAbZipException
};

// E is named by the caller and the argument types are deduced, so the type of the literal matters:
// the smallest int is written -2147483647 - 1 in the table because 2147483648 does not fit an int
// and its negation would have a wider type.
template <typename E, typename... A>
std::function<void()> Raiser(A... Args) {
    // Captures by value, since the callable outlives this call and is run later from the table; a
    // reference to Args would dangle by then. Every run constructs a new E from the stored copies.
    return [=] { throw E(Args...); };
}

// Built on the first call and then shared by reference, so the tests must treat it as read-only. A
// row added here is checked by both table tests, so its code, text and IsZipException must all be
// right.
const std::vector<TClassCase>& ClassCases() {
    static const std::vector<TClassCase> Cases = {
        {"EAbZipVersion", Raiser<EAbZipVersion>(), 1, "Cannot extract file - newer version required", true},
        {"EAbZipInvalidMethod", Raiser<EAbZipInvalidMethod>(), 2,
         "Cannot extract file - unsupported compression method", true},
        {"EAbZipNoExtraction", Raiser<EAbZipNoExtraction>(), 3, "Cannot extract file - no extraction support provided",
         true},
        {"EAbZipInvalidPassword", Raiser<EAbZipInvalidPassword>(), 4, "Cannot extract file - invalid password", true},
        {"EAbZipNoInsertion", Raiser<EAbZipNoInsertion>(), 5, "Cannot insert file - no insertion support provided",
         true},
        {"EAbZipInvalidFactor", Raiser<EAbZipInvalidFactor>(), 6, "Invalid Reduce Factor", true},
        {"EAbZipUnsupported", Raiser<EAbZipUnsupported>(), 8, "Cannot insert file - unsupported compression method",
         true},
        {"EAbUserAbort", Raiser<EAbUserAbort>(), 9, "Process aborted by user", false},
        {"EAbZipBadSpanStream", Raiser<EAbZipBadSpanStream>(), 13, "Spanned archives must be opened as file streams",
         true},
        {"EAbZipSpanOverwrite", Raiser<EAbZipSpanOverwrite>(), 15, "Cannot update an existing spanned disk set", true},
        {"EAbZipStreamFull", Raiser<EAbZipStreamFull>(), 18, "Stream write error", true},
        {"EAbNoSuchDirectory", Raiser<EAbNoSuchDirectory>(), 19, "Directory does not exist", false},
        {"EAbZipInflateBlock", Raiser<EAbZipInflateBlock>(), 20, "Cannot inflate block", true},
        {"EAbBadStream", Raiser<EAbBadStream>(), 21, "Cannot truncate this type of stream", false},
        {"EAbZipBadCRC", Raiser<EAbZipBadCRC>(), 23, "Failed CRC Check", true},
        {"EAbFileNotFound", Raiser<EAbFileNotFound>(), 25, "File not found", false},
        {"EAbZipInvalidLFH", Raiser<EAbZipInvalidLFH>(), 26, "Invalid Local File Header entry", true},
        {"EAbNoArchive", Raiser<EAbNoArchive>(), 27, "Archive does not exist - FileName is blank", false},
        {"EAbZipInvalid", Raiser<EAbZipInvalid>(), 28, "Invalid file - not a PKZip file", true},
        {"EAbReadError", Raiser<EAbReadError>(), 29, "Error reading archive", true},
        {"EAbZipOverlap", Raiser<EAbZipOverlap>(), 35,
         "Cannot extract file - its bytes overlap another item or the central directory (possible zip bomb)", true},
        {"EAbBBSReadTooManyBytes", Raiser<EAbBBSReadTooManyBytes>(33793), 40,
         "BBS: request to read too many bytes [33793]", true},
        {"EAbBBSSeekOutsideBuffer", Raiser<EAbBBSSeekOutsideBuffer>(), 41, "BBS: New position is outside the buffer",
         true},
        {"EAbBBSInvalidOrigin", Raiser<EAbBBSInvalidOrigin>(), 42, "BBS: Invalid Origin value", true},
        {"EAbBBSWriteTooManyBytes", Raiser<EAbBBSWriteTooManyBytes>(0), 43, "BBS: request to write too many bytes [0]",
         true},
        {"EAbVMSInvalidOrigin", Raiser<EAbVMSInvalidOrigin>(-1), 201, "VMS: invalid origin -1, should be 0, 1, 2",
         true},
        {"EAbVMSErrorOpenSwap", Raiser<EAbVMSErrorOpenSwap>(std::string("C:\\TEMP\\VMS1.TMP")), 202,
         "VMS: Cannot open swap file C:\\TEMP\\VMS1.TMP", true},
        // A "%d" inside a text argument is not a placeholder: the name goes in unchanged.
        {"EAbVMSSeekFail", Raiser<EAbVMSSeekFail>(std::string("100%d.tmp")), 203,
         "VMS: Failed to seek in swap file 100%d.tmp", true},
        {"EAbVMSReadFail", Raiser<EAbVMSReadFail>(512, std::string("swap.tmp")), 204,
         "VMS: Failed to read 512 bytes from swap file swap.tmp", true},
        {"EAbVMSWriteFail", Raiser<EAbVMSWriteFail>(-2147483647 - 1, std::string("s")), 205,
         "VMS: Failed to write -2147483648 bytes to swap file s", true},
    };
    return Cases;
}

TEST(AbException, EveryClassCarriesItsCodeAndTableText) {
    for (const TClassCase& C : ClassCases()) {
        // All rows go through the same assertions, so the trace is what tells which class a
        // failure belongs to.
        SCOPED_TRACE(C.Class);
        try {
            C.Raise();
            // Reached when Raise returns normally. The failure is non-fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << "nothing raised";
        } catch (const EAbException& E) {
            EXPECT_EQ(E.ErrorCode, C.Code);
            EXPECT_EQ(E.Message(), C.Text);
            // what() yields a C string: EXPECT_STREQ compares the characters, where EXPECT_EQ
            // would compare addresses.
            EXPECT_STREQ(E.what(), C.Text);
        }
    }
}

// Handlers take a whole branch by catching EAbZipException; the five direct descendants of
// EAbException must not fall into it.
TEST(AbException, ZipBranchOfTheClassTree) {
    for (const TClassCase& C : ClassCases()) {
        SCOPED_TRACE(C.Class);
        bool TakenAsZip = false;
        try {
            // The inner handler takes the zip branch and sets the flag. Any other EAbException
            // passes it by and ends in the outer handler, which leaves the flag false:
            // EAbZipBadCRC gives true, EAbUserAbort false.
            try {
                C.Raise();
            } catch (const EAbZipException&) {
                TakenAsZip = true;
            }
        } catch (const EAbException&) {}
        EXPECT_EQ(TakenAsZip, C.IsZipException);
    }
}

// One class is caught at three levels of its ancestry. Should a base be lost, its handler no
// longer matches, the exception leaves the test body and GoogleTest reports a failure.
TEST(AbException, BadCRCCaughtAsEitherBase) {
    try {
        throw EAbZipBadCRC();
    } catch (const EAbZipException& E) {
        // Compared with the named constant here and with the literal 23 below, which ties the
        // constant to its number.
        EXPECT_EQ(E.ErrorCode, AbZipBadCRC);
    }
    try {
        throw EAbZipBadCRC();
    } catch (const EAbException& E) {
        EXPECT_EQ(E.ErrorCode, 23);
        EXPECT_EQ(E.Message(), "Failed CRC Check");
    }
    try {
        throw EAbZipBadCRC();
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Failed CRC Check");
    }
}

// An exception built from a text has no table entry behind it, so its code stays 0. The
// classifier's "plain-text archive exception" case relies on the same rule.
TEST(AbException, PlainTextExceptionKeepsCodeZero) {
    const EAbException E("Path not found");
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(E.Message(), "Path not found");
}

struct TClassifyCase {
    const char* What;
    std::function<void()> Raise;
    TAbErrorClass Class;
    // The exception's own code for archive and input/output errors, such as 4 or 5; 0 for the
    // other kinds.
    int32_t Code;
};

TEST(ClassifyException, SortsEachKind) {
    const std::vector<TClassifyCase> Cases = {
        {"archive exception", [] { throw EAbZipInvalidPassword(); }, ecArchiveError, 4},
        {"archive exception outside the zip branch", [] { throw EAbUserAbort(); }, ecArchiveError, 9},
        {"plain-text archive exception", [] { throw EAbException("Path not found"); }, ecArchiveError, 0},
        {"input/output error", [] { throw EInOutError("Access denied", 5); }, ecInOutError, 5},
        {"stream read error", [] { throw EReadError(SysConst::SReadError); }, ecFilerError, 0},
        {"stream write error", [] { throw EWriteError(SysConst::SWriteError); }, ecFilerError, 0},
        {"filer error itself", [] { throw EFilerError("filer"); }, ecFilerError, 0},
        {"file open error", [] { throw EFOpenError("Cannot open file x"); }, ecFileOpenError, 0},
        {"file create error", [] { throw EFCreateError("Cannot create file x"); }, ecFileCreateError, 0},
        {"stream error outside the listed kinds", [] { throw EStreamError("other"); }, ecOther, 0},
        {"reader error", [] { throw EKelStringResourceError("Invalid string resource"); }, ecOther, 0},
        {"platform base exception", [] { throw Exception("x"); }, ecOther, 0},
        {"standard library error", [] { throw std::runtime_error("division by zero"); }, ecOther, 0},
    };
    for (const TClassifyCase& C : Cases) {
        SCOPED_TRACE(C.What);
        // Preset to values no case expects, so a classifier that forgets to set them fails.
        TAbErrorClass Class = ecUnused5;
        int32_t Code = -77;
        try {
            C.Raise();
        } catch (const std::exception& E) {
            // The handler sees just a std::exception reference, so the classifier has to find the
            // thrown type behind it by itself.
            ClassifyException(E, Class, Code);
        }
        EXPECT_EQ(Class, C.Class);
        EXPECT_EQ(Code, C.Code);

        // The first pass left the expected values in both variables; without this reset the second
        // overload could write nothing and still pass.
        Class = ecUnused5;
        Code = -77;
        try {
            C.Raise();
        } catch (...) {
            // current_exception() is non-null only while an exception is being handled, so the
            // call has to stay inside the handler.
            ClassifyException(std::current_exception(), Class, Code);
        }
        EXPECT_EQ(Class, C.Class);
        EXPECT_EQ(Code, C.Code);
    }
}

TEST(ClassifyException, AnythingThatIsNoStdExceptionIsOther) {
    // Both presets differ from the expected ecOther and 0, so the checks show that the classifier
    // wrote them.
    TAbErrorClass Class = ecArchiveError;
    int32_t Code = -1;
    try {
        // An int has no std::exception base, so it can reach the classifier only through the
        // exception_ptr overload.
        throw 42;
    } catch (...) {
        ClassifyException(std::current_exception(), Class, Code);
    }
    EXPECT_EQ(Class, ecOther);
    EXPECT_EQ(Code, 0);

    Class = ecArchiveError;
    Code = -1;
    // A null pointer holds no exception, and passing one to std::rethrow_exception is undefined,
    // so the classifier must answer ecOther and 0 without rethrowing it.
    ClassifyException(std::exception_ptr(), Class, Code);
    EXPECT_EQ(Class, ecOther);
    EXPECT_EQ(Code, 0);
}

}  // namespace
