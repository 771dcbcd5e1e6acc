// Unshrink (method 1) on hand-built code streams: the LZW corner cases, the two escape
// sub-codes, the end of the item, and the corrupt streams the decoder must refuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "test_legacy_util.h"

namespace {

// Writes shrink codes at the width the decoder expects at that point.
class TShrinkWriter {
public:
    TShrinkWriter& Code(uint32_t Value) {
        FBits.Put(Value, FSize);
        return *this;
    }
    TShrinkWriter& Codes(std::initializer_list<uint32_t> Values) {
        for (uint32_t V : Values) Code(V);
        return *this;
    }
    // 256 1: the codes after it are one bit wider.
    TShrinkWriter& Widen() {
        Code(256).Code(1);
        ++FSize;
        return *this;
    }
    TShrinkWriter& PartialClear() { return Code(256).Code(2); }
    TShrinkWriter& Escape(uint32_t SubCode) { return Code(256).Code(SubCode); }
    Bytes Data() const { return FBits.Data(); }

private:
    TLsbBitWriter FBits;
    int FSize = 9;
};

std::string Text(const Bytes& B) { return std::string(B.begin(), B.end()); }

struct TShrinkCase {
    const char* Name;
    Bytes Stream;
    std::string Expected;
};

TEST(Unshrink, DecodesHandBuiltCodeStreams) {
    const std::vector<TShrinkCase> Cases = {
        {"literal codes only", TShrinkWriter().Codes({'A', 'B', 'C'}).Data(), "ABC"},
        // 259 is the code the step reading it defines: "AB" + 'A'.
        {"code defined by the step that reads it", TShrinkWriter().Codes({'A', 'B', 257, 259}).Data(), "ABABABA"},
        // After 256 1 the codes are 10 bits; reading 9 would split 'B' and 257 wrongly.
        {"256 1 widens the codes", TShrinkWriter().Code('A').Widen().Codes({'B', 257}).Data(), "ABAB"},
        {"widened to 13 bits", TShrinkWriter().Code('A').Widen().Widen().Widen().Widen().Codes({'B', 257}).Data(),
         "ABAB"},
        {"other sub-codes are ignored", TShrinkWriter().Code('A').Escape(3).Codes({'B', 257}).Data(), "ABAB"},
        // Before the clear: 257 AB, 258 BA, 259 AB+B, 260 BA+A. 257 and 258 are prefixes of 259
        // and 260 and stay; 259 and 260 are freed and 259 is the next code defined ("AA").
        {"256 2 frees the leaves and restarts at the lowest free code",
         TShrinkWriter().Codes({'A', 'B', 257, 258, 'A'}).PartialClear().Codes({257, 259, 258}).Data(),
         "ABABBAAABAABA"},
        // 257 = (300, 'A') is defined on 300, which was never defined. The clear frees 257 and
        // leaves 300 free; read again, 300 is taken as the code being defined: the previous
        // string 'A' plus its first byte. (The clear once turned 300's free mark into prefix
        // 0x7FFF, and the chain then read far outside the tables.)
        {"a clear leaves an undefined parent free",
         TShrinkWriter().Codes({300, 'A'}).PartialClear().Codes({300, 'B'}).Data(), ",AAAB"},
        // A first code above 255 gives its low byte.
        {"first code gives its low byte", TShrinkWriter().Code(0x100 + 'A').Data(), "A"},
        {"empty item", Bytes{}, ""},
    };
    for (const TShrinkCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TLegacyRun Run = RunLegacy(1, C.Stream, static_cast<int32_t>(C.Expected.size()));
        EXPECT_EQ(Text(Run.Output), C.Expected);
        EXPECT_EQ(Run.Crc, RefCrc32(ToBytes(C.Expected)));
    }
}

// Unshrink ends with its input, before the expected size too, and the item then fails as
// damaged; a byte past that size fails it as well (its data makes more than it declares), the
// output ending at the size.
TEST(Unshrink, EndsWithTheInputAndFailsPastTheExpectedSize) {
    Bytes Stream = TShrinkWriter().Codes({'A', 'B', 'C', 'D'}).Data();
    EXPECT_EQ(Text(RunLegacy(1, Stream, 4).Output), "ABCD");
    // Short of its size, the item fails as damaged with what it made.
    const TLegacyRun Short = RunLegacy(1, Stream, 100, 0, 0, true);
    EXPECT_EQ(Text(Short.Output), "ABCD");
    EXPECT_EQ(Short.Error, "EAbZipBadCRC: Failed CRC Check");
    const TLegacyRun Past = RunLegacy(1, Stream, 2, 0, 0, true);
    EXPECT_EQ(Past.Error, "EAbZipBadCRC: Failed CRC Check");
    EXPECT_EQ(Text(Past.Output), "AB");
    // The same bytes cut one byte short lose the last code (its bits are incomplete).
    Stream.pop_back();
    const TLegacyRun Cut = RunLegacy(1, Stream, 4, 0, 0, true);
    EXPECT_EQ(Text(Cut.Output), "ABC");
    EXPECT_EQ(Cut.Error, "EAbZipBadCRC: Failed CRC Check");
}

TEST(Unshrink, RefusesCorruptStreams) {
    struct TBad {
        const char* Name;
        Bytes Stream;
    };
    const std::vector<TBad> Cases = {
        // A fifth widening asks for 14-bit codes, beyond the 8193-entry tables.
        {"codes wider than 13 bits",
         TShrinkWriter().Code('A').Widen().Widen().Widen().Widen().Widen().Codes({'B', 'C'}).Data()},
        // 257 = (300, 'A') with 300 never defined; reading 257 again while it is the previous
        // code sends the chain 257 -> 300 -> previous code 257 -> ... round and round.
        {"prefix chain that loops", TShrinkWriter().Codes({300, 'A', 257, 257, 'B'}).Data()},
        // A code that is its own prefix: 258 is free and is the previous code when the next
        // free code, 258, is defined, so 258's prefix becomes 258.
        {"code that is its own prefix", TShrinkWriter().Codes({'A', 258, 'B', 258, 'C'}).Data()},
    };
    for (const TBad& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_THROW(RunLegacy(1, C.Stream, 100), EAbZipInvalid);
    }
}

}  // namespace
