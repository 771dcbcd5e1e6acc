// The message-table reader: lookups in the program's own tables, the buffer form and its
// cutting, failures and their wording, and the halving search on hand-built tables where the
// build's tables cannot show a case (negative ids, damaged magic, texts outside ASCII).

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/AbConst.h"
#include "common/AbExcept.h"
#include "common/AbSrMgr.h"
#include "platform/Platform.h"
#include "tests/support/TestErrors.h"

namespace {

using abtest::MessageOf;

// A table in the reader's format: "STR0", count, sorted index, UTF-16LE texts.
std::vector<uint8_t> BuildTable(std::vector<std::pair<int32_t, std::u16string>> Entries, const char* Magic = "STR0") {
    std::vector<uint8_t> T;
    auto Put32 = [&T](uint32_t V) {
        for (int I = 0; I < 4; ++I) T.push_back(uint8_t(V >> (8 * I)));
    };
    for (int I = 0; I < 4; ++I) T.push_back(uint8_t(Magic[I]));
    Put32(uint32_t(Entries.size()));
    uint32_t Offset = 8 + 12 * uint32_t(Entries.size());
    for (const auto& [Id, Text] : Entries) {
        Put32(uint32_t(Id));
        Put32(Offset);
        Put32(uint32_t(Text.size()));
        Offset += 2 * uint32_t(Text.size());
    }
    for (const auto& E : Entries)
        for (char16_t U : E.second) {
            T.push_back(uint8_t(U & 0xFF));
            T.push_back(uint8_t(U >> 8));
        }
    return T;
}

TEST(ArchiveStrings, LooksTextsUpById) {
    TAbStringResource& R = ArchiveStrings();
    EXPECT_EQ(R.GetAsString(23), "Failed CRC Check");
    EXPECT_EQ(R.GetAsString(AbLogCreated), " logging ");
    EXPECT_EQ(R.GetAsString(1), "Cannot extract file - newer version required");    // first entry
    EXPECT_EQ(R.GetAsString(316), " logging ");                                     // last entry
    EXPECT_EQ(R.GetAsString(14), "Insert disk number %d of the spanned disk set");  // kept unformatted
}

TEST(ArchiveStrings, MissingIdGivesEmptyTextWithoutFailure) {
    for (int32_t Id : {0, 36, 999, -1, 7 * 1000 * 1000, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(Id);
        EXPECT_EQ(ArchiveStrings().GetAsString(Id), "");
        char Buffer[8];
        std::memset(Buffer, 'x', sizeof Buffer);
        ArchiveStrings().GetAsBuffer(Id, Buffer, sizeof Buffer);
        EXPECT_EQ(Buffer[0], '\0');
    }
}

TEST(ArchiveStrings, GetAsBufferCutsToCapacity) {
    const std::string Full = "Insert disk number %d of the spanned disk set";
    struct TCase {
        int32_t Capacity;
        std::string Expected;
    };
    const std::vector<TCase> Cases = {
        {20, "Insert disk number "},  // the first 19 characters and the NUL
        {255, Full},
        {int32_t(Full.size()) + 1, Full},  // just fits
        {int32_t(Full.size()), Full.substr(0, Full.size() - 1)},
        {2, "I"},
        {1, ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Capacity);
        std::vector<char> Buffer(300, 'x');
        char* Result = ArchiveStrings().GetAsBuffer(14, Buffer.data(), C.Capacity);
        EXPECT_EQ(Result, Buffer.data());
        EXPECT_EQ(std::string(Buffer.data()), C.Expected);
        // Nothing is written behind the capacity.
        for (size_t I = size_t(C.Capacity); I < Buffer.size(); ++I) ASSERT_EQ(Buffer[I], 'x') << "byte " << I;
    }
}

TEST(StringResource, UnknownNameIsReportedWithTheFullName) {
    EXPECT_EQ(MessageOf<EKelStringResourceError>([] { TAbStringResource R(nullptr, "NO_SUCH_TABLE"); }),
              "String resource not found: NO_SUCH_TABLE");
    // The lookup uses at most 255 characters of the name; the message keeps all of it.
    const std::string Long = "AB_STRINGS_ENGLISH" + std::string(300, 'X');
    EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { TAbStringResource R(nullptr, Long); }),
              "String resource not found: " + Long);
}

TEST(StringResource, ReaderWithoutTableCannotLookUp) {
    TAbStringResource R(nullptr, "");
    EXPECT_FALSE(R.IsOpen());
    EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { R.GetAsString(23); }), "Cannot lock resource");
    char Buffer[4];
    EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { R.GetAsBuffer(23, Buffer, sizeof Buffer); }),
              "Cannot lock resource");
}

TEST(StringResource, OpenCloseAndFailedOpenLeaveNoTable) {
    TAbStringResource R(nullptr, "AB_STRINGS_ENGLISH");
    ASSERT_TRUE(R.IsOpen());
    EXPECT_EQ(R.GetAsString(25), "File not found");

    R.Open(nullptr, "ABSRMGR_STRINGS");  // replaces the table
    EXPECT_EQ(R.GetAsString(5), "Invalid string resource");
    EXPECT_EQ(R.GetAsString(25), "");

    EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { R.Open(nullptr, "MISSING"); }),
              "String resource not found: MISSING");
    EXPECT_FALSE(R.IsOpen());

    R.Open(nullptr, "AB_STRINGS_ENGLISH");
    R.Close();
    EXPECT_FALSE(R.IsOpen());
    EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { R.GetAsString(25); }), "Cannot lock resource");

    R.Open(nullptr, "AB_STRINGS_ENGLISH");
    R.Open(nullptr, "");  // an empty name closes and stays without a table
    EXPECT_FALSE(R.IsOpen());
}

TEST(StringResource, MagicMustMatchExactly) {
    const std::vector<std::pair<const char*, bool>> Magics = {
        {"STR0", true}, {"str0", false}, {"STr0", false}, {"Str0", false}, {"STR1", false}, {"RTS0", false},
    };
    for (const auto& [Magic, Valid] : Magics) {
        SCOPED_TRACE(Magic);
        const std::vector<uint8_t> T = BuildTable({{1, u"one"}}, Magic);
        TAbStringResource R(nullptr, "");
        if (Valid) {
            R.OpenFromMemory(T.data(), uint32_t(T.size()));
            EXPECT_EQ(R.GetAsString(1), "one");
        } else {
            EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { R.OpenFromMemory(T.data(), uint32_t(T.size())); }),
                      "Invalid string resource");
            EXPECT_FALSE(R.IsOpen());
        }
    }
    // Too short to hold the magic and the count.
    const uint8_t Short[] = {'S', 'T', 'R', '0'};
    TAbStringResource R(nullptr, "");
    EXPECT_EQ(MessageOf<EKelStringResourceError>([&] { R.OpenFromMemory(Short, sizeof Short); }),
              "Invalid string resource");
}

// Ids compare as signed numbers: a reader that compared them unsigned would look for -5 at the
// wrong end of the index.
TEST(StringResource, HalvingFindsEveryIdOfASignedIndex) {
    const std::vector<std::pair<int32_t, std::u16string>> Entries = {
        {INT32_MIN, u"min"}, {-70000, u"m70000"}, {-5, u"m5"},     {-1, u"m1"},
        {0, u"zero"},        {1, u"one"},         {2, u""},        {7, u"seven"},
        {8, u"x"},           {300, u"a b"},       {65536, u"big"}, {INT32_MAX, u"max"},
    };
    const std::vector<uint8_t> T = BuildTable(Entries);
    TAbStringResource R(nullptr, "");
    R.OpenFromMemory(T.data(), uint32_t(T.size()));
    for (const auto& [Id, Text] : Entries) {
        SCOPED_TRACE(Id);
        EXPECT_EQ(R.GetAsString(Id), std::string(Text.begin(), Text.end()));
    }
    for (int32_t Missing : {INT32_MIN + 1, -70001, -6, -4, 3, 6, 9, 299, 301, INT32_MAX - 1}) {
        SCOPED_TRACE(Missing);
        EXPECT_EQ(R.GetAsString(Missing), "");
    }

    // One entry, and none at all.
    const std::vector<uint8_t> One = BuildTable({{42, u"only"}});
    R.OpenFromMemory(One.data(), uint32_t(One.size()));
    EXPECT_EQ(R.GetAsString(42), "only");
    EXPECT_EQ(R.GetAsString(41), "");
    EXPECT_EQ(R.GetAsString(43), "");
    const std::vector<uint8_t> Empty = BuildTable({});
    R.OpenFromMemory(Empty.data(), uint32_t(Empty.size()));
    EXPECT_EQ(R.GetAsString(0), "");
}

// The buffer form measures the UTF-8 text, not the UTF-16 units: a character that takes more
// than one byte must be dropped as a whole when it does not fit.
TEST(StringResource, BufferCutMeasuresTheNarrowForm) {
    const std::vector<uint8_t> T = BuildTable({{1, u"ab\u00e9"}});
    TAbStringResource R(nullptr, "");
    R.OpenFromMemory(T.data(), uint32_t(T.size()));
    const std::string EAcute = std::string("\xC3\xA9");
    ASSERT_FALSE(EAcute.empty());
    EXPECT_EQ(R.GetAsString(1), "ab" + EAcute);

    char Buffer[16];
    std::memset(Buffer, 'x', sizeof Buffer);
    R.GetAsBuffer(1, Buffer, 4);
    // "ab" and the NUL fill 3 of the 4 bytes; the e-acute fits only where it is one byte.
    EXPECT_EQ(std::string(Buffer), EAcute.size() == 1 ? "ab" + EAcute : std::string("ab"));
    EXPECT_LE(std::strlen(Buffer), 3u);
}

TEST(ManagerStrings, HoldsTheReaderTexts) {
    TAbStringResource& M = ManagerStrings();
    EXPECT_EQ(M.GetAsString(SrmStringNotFound), "String not found: %d");
    EXPECT_EQ(M.GetAsString(SrmCannotLock), "Cannot lock resource");
    EXPECT_EQ(M.GetAsString(SrmResourceNotFound), "String resource not found: %s");
    EXPECT_EQ(M.GetAsString(SrmCannotOpen), "Unable to open string resource: %s");
    EXPECT_EQ(M.GetAsString(SrmInvalidResource), "Invalid string resource");
    EXPECT_EQ(M.GetAsString(6), "");
}

}  // namespace
