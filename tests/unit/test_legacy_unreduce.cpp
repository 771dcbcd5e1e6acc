// Unreduce (methods 2 to 5): hand-built streams for the escape and copy rules of each factor,
// the follower sets, the stop at the expected size, round trips through the test reducer for
// factors 1 to 4 (no tool here writes factors 1 to 3), and the corrupt streams it refuses.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "test_legacy_util.h"

namespace {

uint8_t MethodOf(int Factor) { return static_cast<uint8_t>(Factor + 1); }

// The follower sets (255 down to 0, a 6-bit count and the bytes), then symbols.
class TReduceWriter {
public:
    explicit TReduceWriter(const std::map<int, Bytes>& Sets = {}) : FSets(Sets) {
        for (int X = 255; X >= 0; --X) {
            auto It = FSets.find(X);
            const Bytes Set = It == FSets.end() ? Bytes{} : It->second;
            FBits.Put(static_cast<uint32_t>(Set.size()), 6);
            for (uint8_t C : Set) FBits.Put(C, 8);
        }
    }
    // Symbols as 8 raw bits (a 1 flag first when the previous symbol has a follower set).
    TReduceWriter& Raw(std::initializer_list<uint32_t> Symbols) {
        for (uint32_t C : Symbols) {
            if (FSets.count(FLast) && !FSets.at(FLast).empty()) FBits.Put(1, 1);
            FBits.Put(C, 8);
            FLast = static_cast<int>(C);
        }
        return *this;
    }
    // A symbol as an index into the previous symbol's follower set (which must exist).
    TReduceWriter& Follower(uint32_t Index, int Bits) {
        FBits.Put(0, 1);
        FBits.Put(Index, Bits);
        FLast = Index < FSets.at(FLast).size() ? FSets.at(FLast)[Index] : -1;
        return *this;
    }
    Bytes Data() const { return FBits.Data(); }

private:
    std::map<int, Bytes> FSets;
    TLsbBitWriter FBits;
    int FLast = 0;
};

Bytes Repeat(const Bytes& Pattern, size_t Count) {
    Bytes Out;
    while (Out.size() < Count) Out.push_back(Pattern[Out.size() % Pattern.size()]);
    return Out;
}

struct TReduceCase {
    const char* Name;
    int Factor;
    Bytes Stream;
    int32_t ExpectedSize;
    Bytes Expected;
};

TEST(Unreduce, DecodesHandBuiltStreams) {
    const std::vector<TReduceCase> Cases = {
        {"144 0 is a literal 144", 4, TReduceWriter().Raw({'a', 144, 0, 'b'}).Data(), 3, {'a', 144, 'b'}},
        // Factor 4: V = 0x21 is length 1 (+3) and distance high part 2: 2 * 256 + 0 + 1 = 513
        // back from position 3, all before the first byte.
        {"copy before the first byte gives zeros",
         4,
         TReduceWriter().Raw({'x', 'y', 'z', 144, 0x21, 0}).Data(),
         7,
         {'x', 'y', 'z', 0, 0, 0, 0}},
        // Distance 5 from position 3: two zeros, then the copy reaches the first bytes.
        {"copy straddling the first byte",
         4,
         TReduceWriter().Raw({'x', 'y', 'z', 144, 0x02, 4}).Data(),
         8,
         {'x', 'y', 'z', 0, 0, 'x', 'y', 'z'}},
        // Factor 1: the 7 low bits of V are all ones, so a further byte (2) adds to the length:
        // 0x7F + 2 + 3 = 132 bytes from distance 2.
        {"factor 1 length 0x7F reads another length byte", 1, TReduceWriter().Raw({'a', 'b', 144, 0x7F, 2, 1}).Data(),
         134, Repeat(ToBytes("ab"), 134)},
        {"factor 2 length mask 0x3F", 2, TReduceWriter().Raw({'a', 'b', 'c', 144, 0x3F, 0, 2}).Data(), 69,
         Repeat(ToBytes("abc"), 69)},
        {"factor 3 length mask 0x1F", 3, TReduceWriter().Raw({'a', 'b', 'c', 'd', 144, 0x1F, 1, 3}).Data(), 39,
         Repeat(ToBytes("abcd"), 39)},
        // Factor 4 high part 15: 15 * 256 + 255 + 1 = 4096, the longest distance.
        {"factor 4 longest distance", 4, TReduceWriter().Raw({'k', 144, 0xF0, 255}).Data(), 4, {'k', 0, 0, 0}},
        {"empty item", 4, TReduceWriter().Data(), 0, {}},
    };
    for (const TReduceCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TLegacyRun Run = RunLegacy(MethodOf(C.Factor), C.Stream, C.ExpectedSize);
        EXPECT_EQ(Run.Output, C.Expected);
        EXPECT_EQ(Run.Crc, RefCrc32(C.Expected));
    }
}

TEST(Unreduce, LongestDistanceReadsTheRightByte) {
    // 4096 distinct-ish bytes, then a copy of length 3 from 4096 back: the first three bytes.
    for (int Factor = 1; Factor <= 4; ++Factor) {
        SCOPED_TRACE(Factor);
        const int Reach = 256 << Factor;
        Bytes Data;
        for (int I = 0; I < Reach; ++I) Data.push_back(static_cast<uint8_t>((I * 7 + I / 256) & 0x7F));
        TReduceWriter W;
        for (uint8_t B : Data) W.Raw({B});
        const uint32_t High = static_cast<uint32_t>((1 << Factor) - 1) << (8 - Factor);
        W.Raw({144, High | 1, 255});  // length 1 + 3, distance (2^F - 1) * 256 + 255 + 1
        Bytes Expected = Data;
        Expected.insert(Expected.end(), Data.begin(), Data.begin() + 4);
        EXPECT_EQ(RunLegacy(MethodOf(Factor), W.Data(), static_cast<int32_t>(Expected.size())).Output, Expected);
    }
}

TEST(Unreduce, FollowerSetsPickBytesByIndex) {
    // The set of byte 0 (the "last byte" at the start) holds x y z, so the first symbol is an
    // index; 'y' has no set, so the next is 8 raw bits with no flag; the set of 'q' holds one
    // byte, indexed with a single bit; a 1 flag sends a byte outside the set.
    std::map<int, Bytes> Sets = {{0, ToBytes("xyz")}, {'q', ToBytes("u")}};
    Bytes Stream = TReduceWriter(Sets).Follower(1, 2).Raw({'q'}).Follower(0, 1).Raw({'q', 'w'}).Data();
    EXPECT_EQ(RunLegacy(5, Stream, 5).Output, ToBytes("yquqw"));
    // The escape and copy bytes pick the next set too: after 144 the set of 144 is used.
    std::map<int, Bytes> EscapeSets = {{144, Bytes{0}}};
    Bytes Escaped = TReduceWriter(EscapeSets).Raw({'m', 144}).Follower(0, 1).Raw({'n'}).Data();
    EXPECT_EQ(RunLegacy(5, Escaped, 3).Output, (Bytes{'m', 144, 'n'}));
}

// Decoding stops between two bytes of the inner stream once the expected size is reached; a
// copy that would run past it fails the item (its data makes more than it declares), the
// output ending at the size.
TEST(Unreduce, StopsAtTheExpectedSizeAndACopyPastItFails) {
    Bytes Stream = TReduceWriter().Raw({'a', 'b', 'c', 'd'}).Data();
    EXPECT_EQ(RunLegacy(5, Stream, 2).Output, ToBytes("ab"));
    // A copy of 8 after one byte: it ends at the size of 9, and the 'z' after it is not read.
    Bytes Copying = TReduceWriter().Raw({'a', 144, 5, 0, 'z'}).Data();
    EXPECT_EQ(RunLegacy(5, Copying, 9).Output, ToBytes("aaaaaaaaa"));
    const TLegacyRun Past = RunLegacy(5, Copying, 3, 0, 0, true);
    EXPECT_EQ(Past.Error, "EAbZipBadCRC: Failed CRC Check");
    EXPECT_EQ(Past.Output, ToBytes("aaa"));
}

TEST(Unreduce, StopsWhenTheInputEnds) {
    // A stream cut inside the follower sets decodes nothing; one cut after an escape drops it.
    // Both fail as damaged: they make fewer than their 10 bytes.
    Bytes Sets = TReduceWriter().Data();
    Sets.resize(100);
    const TLegacyRun InSets = RunLegacy(5, Sets, 10, 0, 0, true);
    EXPECT_TRUE(InSets.Output.empty());
    EXPECT_EQ(InSets.Error, "EAbZipBadCRC: Failed CRC Check");
    Bytes CutAfterEscape = TReduceWriter().Raw({'a', 144}).Data();
    const TLegacyRun AfterEscape = RunLegacy(5, CutAfterEscape, 10, 0, 0, true);
    EXPECT_EQ(AfterEscape.Output, ToBytes("a"));
    EXPECT_EQ(AfterEscape.Error, "EAbZipBadCRC: Failed CRC Check");
}

TEST(Unreduce, RoundTripsEveryFactorThroughTheTestReducer) {
    // Text with repeats near and far, escape bytes, a run long enough to need extended
    // lengths, and a stretch of incompressible bytes.
    Bytes Data;
    const char* Words[] = {"reduce ", "follower ", "escape ", "factor ", "distance ", "length "};
    uint32_t Seed = 12345;
    auto Next = [&] { return Seed = Seed * 1103515245u + 12345u, (Seed >> 16) & 0x7FFF; };
    for (int I = 0; I < 900; ++I) {
        const char* W = Words[Next() % 6];
        Data.insert(Data.end(), W, W + std::char_traits<char>::length(W));
        if (I % 50 == 0) Data.push_back(144);
        if (I == 300) Data.insert(Data.end(), 600, 'z');
        if (I == 600)
            for (int K = 0; K < 700; ++K) Data.push_back(static_cast<uint8_t>(Next()));
    }
    for (int Factor = 1; Factor <= 4; ++Factor) {
        for (int Followers : {0, 32}) {
            SCOPED_TRACE("factor " + std::to_string(Factor) + ", follower sets up to " + std::to_string(Followers));
            TReduceStats Stats;
            Bytes Packed = Reduce(Data, Factor, Followers, &Stats);
            // The encoder must really have used what the decoder is being checked on.
            EXPECT_GT(Stats.Copies, 100);
            EXPECT_GT(Stats.ExtendedLengths, 0);
            EXPECT_GT(Stats.EscapedLiterals, 0);
            if (Followers > 0) {
                EXPECT_GT(Stats.FollowerHits, 1000);
            }
            EXPECT_LT(Packed.size(), Data.size());
            TLegacyRun Run = RunLegacy(MethodOf(Factor), Packed, static_cast<int32_t>(Data.size()));
            EXPECT_EQ(Run.Output, Data);
            EXPECT_EQ(Run.Crc, RefCrc32(Data));
        }
    }
}

TEST(Unreduce, RefusesCorruptStreams) {
    // A count of 33 in the first set (byte 255): a set holds 32 followers.
    TLsbBitWriter TooMany;
    TooMany.Put(33, 6);
    for (int I = 0; I < 40 * 8 + 255 * 6; ++I) TooMany.PutBit(0);
    EXPECT_THROW(RunLegacy(5, TooMany.Data(), 10), EAbZipInvalid);

    // Index 3 with 2 index bits into a set of three.
    std::map<int, Bytes> Sets = {{0, ToBytes("xyz")}};
    Bytes BadIndex = TReduceWriter(Sets).Follower(3, 2).Raw({'a', 'b'}).Data();
    EXPECT_THROW(RunLegacy(5, BadIndex, 10), EAbZipInvalid);
    // The same set with valid indices is fine.
    Bytes GoodIndex = TReduceWriter(Sets).Follower(2, 2).Raw({'a'}).Data();
    EXPECT_EQ(RunLegacy(5, GoodIndex, 2).Output, ToBytes("za"));
}

}  // namespace
