// The message tables the build makes from resources/*.txt and places in every program. The
// build regenerates them from their sources, so this checks what actually ships: the layout
// the reader trusts without checking (sorted signed ids, offsets, lengths), the exact set of
// ids, the sizes, and every text whose wording other code or users depend on.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/AbSrMgr.h"
#include "platform/Platform.h"

namespace {

struct TRawTable {
    const uint8_t* Data = nullptr;
    uint32_t Size = 0;
};

TRawTable Embedded(const char* Name) {
    TRawTable T;
    const void* Data = nullptr;
    EXPECT_TRUE(plat::FindResourceData(Name, &Data, &T.Size)) << Name;
    T.Data = static_cast<const uint8_t*>(Data);
    return T;
}

uint32_t Le32(const uint8_t* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// Checks the layout of a built table and returns its ids in index order.
std::vector<int32_t> CheckLayout(const TRawTable& T) {
    std::vector<int32_t> Ids;
    if (T.Data == nullptr || T.Size < 8) {
        ADD_FAILURE() << "no table";
        return Ids;
    }
    EXPECT_EQ(std::memcmp(T.Data, "STR0", 4), 0);
    const uint32_t N = Le32(T.Data + 4);
    const uint32_t IndexEnd = 8 + 12 * N;
    if (IndexEnd > T.Size) {
        ADD_FAILURE() << "index runs past the table";
        return Ids;
    }
    uint32_t Expected = IndexEnd;  // texts back to back, the first right behind the index
    for (uint32_t I = 0; I < N; ++I) {
        const uint8_t* E = T.Data + 8 + 12 * I;
        const int32_t Id = int32_t(Le32(E));
        const uint32_t Offset = Le32(E + 4);
        const uint32_t Units = Le32(E + 8);
        if (!Ids.empty()) {
            EXPECT_LT(Ids.back(), Id) << "index not sorted at entry " << I;
        }
        Ids.push_back(Id);
        EXPECT_EQ(Offset, Expected) << "id " << Id;
        if (Offset > T.Size || Units > (T.Size - Offset) / 2) {
            ADD_FAILURE() << "text of id " << Id << " runs past the table";
            return Ids;
        }
        for (uint32_t U = 0; U < Units; ++U) {
            const uint8_t* P = T.Data + Offset + 2 * U;
            const uint32_t Unit = uint32_t(P[0]) | (uint32_t(P[1]) << 8);
            EXPECT_TRUE(Unit >= 0x20 && Unit <= 0x7E) << "id " << Id << " holds unit " << Unit;
        }
        Expected = Offset + 2 * Units;
    }
    EXPECT_EQ(Expected, T.Size) << "bytes behind the last text";
    return Ids;
}

TEST(StringTables, ArchiveTableLayoutAndIds) {
    const TRawTable T = Embedded("AB_STRINGS_ENGLISH");
    // 139 entries: 8 + 12 x 139 bytes of header and index, 6278 bytes of text.
    EXPECT_EQ(T.Size, 7954u);

    std::vector<int32_t> Want;
    auto Range = [&Want](int32_t From, int32_t To) {
        for (int32_t I = From; I <= To; ++I) Want.push_back(I);
    };
    Range(1, 35);
    Range(40, 43);
    Range(50, 64);
    Range(80, 84);
    Range(100, 142);
    Range(150, 155);
    Range(200, 206);
    Range(250, 264);
    Range(290, 291);
    Range(310, 316);
    ASSERT_EQ(Want.size(), 139u);
    EXPECT_EQ(CheckLayout(T), Want);
}

TEST(StringTables, ManagerTableLayoutAndIds) {
    const TRawTable T = Embedded("ABSRMGR_STRINGS");
    EXPECT_EQ(T.Size, 320u);
    EXPECT_EQ(CheckLayout(T), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

// Every text that an exception, a prompt, the log or the window stream shows.
TEST(StringTables, ArchiveTableTexts) {
    struct TText {
        int32_t Id;
        const char* Text;
    };
    const TText Texts[] = {
        {1, "Cannot extract file - newer version required"},
        {2, "Cannot extract file - unsupported compression method"},
        {3, "Cannot extract file - no extraction support provided"},
        {4, "Cannot extract file - invalid password"},
        {5, "Cannot insert file - no insertion support provided"},
        {6, "Invalid Reduce Factor"},
        {8, "Cannot insert file - unsupported compression method"},
        {9, "Process aborted by user"},
        {11, "Insert floppy"},
        {12, "Insert the last disk in the spanned disk set"},
        {13, "Spanned archives must be opened as file streams"},
        {14, "Insert disk number %d of the spanned disk set"},
        {15, "Cannot update an existing spanned disk set"},
        {17, "Insert a blank floppy disk"},
        {18, "Stream write error"},
        {19, "Directory does not exist"},
        {20, "Cannot inflate block"},
        {21, "Cannot truncate this type of stream"},
        {23, "Failed CRC Check"},
        {25, "File not found"},
        {26, "Invalid Local File Header entry"},
        {27, "Archive does not exist - FileName is blank"},
        {28, "Invalid file - not a PKZip file"},
        {29, "Error reading archive"},
        {35, "Cannot extract file - its bytes overlap another item or the central directory (possible zip bomb)"},
        {40, "BBS: request to read too many bytes [%d]"},
        {41, "BBS: New position is outside the buffer"},
        {42, "BBS: Invalid Origin value"},
        {43, "BBS: request to write too many bytes [%d]"},
        {80, "TabSlidingWindowStream.Write: Not at end of stream"},
        {81, "TabSlidingWindowStream.bsWriteChunk: seek failed"},
        {82, "TabSlidingWindowStream.bsWriteChunk: write failed"},
        {83, "TabSlidingWindowStream.Seek: invalid origin"},
        {84, "TabSlidingWindowStream.Seek: invalid new position"},
        {201, "VMS: invalid origin %d, should be 0, 1, 2"},
        {202, "VMS: Cannot open swap file %s"},
        {203, "VMS: Failed to seek in swap file %s"},
        {204, "VMS: Failed to read %d bytes from swap file %s"},
        {205, "VMS: Failed to write %d bytes to swap file %s"},
        {310, " added "},
        {311, " deleted "},
        {312, " extracted "},
        {313, " freshened "},
        {314, " moved "},
        {315, " replaced "},
        {316, " logging "},
    };
    for (const TText& T : Texts) EXPECT_EQ(ArchiveStrings().GetAsString(T.Id), T.Text) << "id " << T.Id;
}

// The texts nobody reads are free, but none may be empty: an empty text is what a missing id
// gives, so it would hide a lost entry.
TEST(StringTables, NoArchiveTextIsEmpty) {
    const TRawTable T = Embedded("AB_STRINGS_ENGLISH");
    ASSERT_GE(T.Size, 8u);
    const uint32_t N = Le32(T.Data + 4);
    for (uint32_t I = 0; I < N && 8 + 12 * (I + 1) <= T.Size; ++I) {
        const int32_t Id = int32_t(Le32(T.Data + 8 + 12 * I));
        EXPECT_FALSE(ArchiveStrings().GetAsString(Id).empty()) << "id " << Id;
    }
}

}  // namespace
