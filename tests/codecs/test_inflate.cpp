// Inflate on hand-built deflate streams: the block types and their edges, every refusal
// ("Cannot inflate block"), copies reaching before the first byte, the end of the input, and
// the exact point at which a read error arises when the archive ends inside an item.
//
// The streams are written with a small deflate writer below (fixed and dynamic codes from
// code lengths); streams zlib makes are in test_inflate_streams.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "tests/support/BitWriter.h"
#include "tests/support/CodecHarness.h"
#include "unzip/AbUnZPrc.h"

namespace {

using abtest::Bytes;
using abtest::TBitWriter;

// ---- Writing deflate streams --------------------------------------------------------------------

// Canonical codes (RFC 1951, 3.2.2) for a set of code lengths.
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& Lengths) {
    int Count[16] = {};
    for (int L : Lengths) ++Count[L];
    Count[0] = 0;
    uint32_t Next[16] = {};
    uint32_t Code = 0;
    for (int Bits = 1; Bits < 16; ++Bits) {
        Code = (Code + uint32_t(Count[Bits - 1])) << 1;
        Next[Bits] = Code;
    }
    std::vector<uint32_t> Codes(Lengths.size());
    for (size_t S = 0; S < Lengths.size(); ++S)
        if (Lengths[S] != 0) Codes[S] = Next[Lengths[S]]++;
    return Codes;
}

struct TCodeSet {
    std::vector<int> Lengths;
    std::vector<uint32_t> Codes;
    explicit TCodeSet(std::vector<int> L) : Lengths(std::move(L)), Codes(CanonicalCodes(Lengths)) {}
    void Put(TBitWriter& W, int Symbol) const { W.PutCode(Codes[size_t(Symbol)], Lengths[size_t(Symbol)]); }
};

TCodeSet FixedLit() {
    std::vector<int> L(288);
    for (int S = 0; S < 288; ++S) L[size_t(S)] = S < 144 ? 8 : S < 256 ? 9 : S < 280 ? 7 : 8;
    return TCodeSet(L);
}
TCodeSet FixedDist() { return TCodeSet(std::vector<int>(32, 5)); }

// Writes length Length (3..258) as its code and extra bits.
void PutLength(TBitWriter& W, const TCodeSet& Lit, int Length) {
    static const int Base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int Extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    int I = 28;
    while (Base[I] > Length) --I;
    Lit.Put(W, 257 + I);
    W.Put(uint32_t(Length - Base[I]), Extra[I]);
}
void PutDistance(TBitWriter& W, const TCodeSet& Dist, int Distance) {
    static const int Base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int Extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    int I = 29;
    while (Base[I] > Distance) --I;
    Dist.Put(W, I);
    W.Put(uint32_t(Distance - Base[I]), Extra[I]);
}

// The precode every dynamic header below uses unless a test gives its own: a complete code,
// 4 bits for 0..12 and 5 bits for 13..18.
std::vector<int> DefaultPrecode() {
    std::vector<int> L(19, 4);
    for (int S = 13; S < 19; ++S) L[size_t(S)] = 5;
    return L;
}

const int CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header. Each code length is sent as a precode symbol of its own unless
// Symbols gives the precode symbols (with their extra bits) to send instead.
struct TPrecodeSymbol {
    int Symbol;
    uint32_t Extra;
};
void PutDynamicHeader(TBitWriter& W, bool Final, const std::vector<int>& LitLengths,
                      const std::vector<int>& DistLengths, std::vector<int> Precode = DefaultPrecode(),
                      std::vector<TPrecodeSymbol> Symbols = {}) {
    W.Put(Final ? 1 : 0, 1);
    W.Put(2, 2);
    W.Put(uint32_t(LitLengths.size() - 257), 5);
    W.Put(uint32_t(DistLengths.size() - 1), 5);
    W.Put(19 - 4, 4);
    for (int I = 0; I < 19; ++I) W.Put(uint32_t(Precode[size_t(CodeLengthOrder[I])]), 3);
    const TCodeSet Pre(Precode);
    if (Symbols.empty()) {
        for (int L : LitLengths) Symbols.push_back({L, 0});
        for (int L : DistLengths) Symbols.push_back({L, 0});
    }
    for (const auto& S : Symbols) {
        Pre.Put(W, S.Symbol);
        if (S.Symbol == 16) W.Put(S.Extra, 2);
        if (S.Symbol == 17) W.Put(S.Extra, 3);
        if (S.Symbol == 18) W.Put(S.Extra, 7);
    }
}

// Code lengths of a literal/length set: Given maps symbols to lengths, all others 0.
std::vector<int> Lengths(size_t Count, std::initializer_list<std::pair<int, int>> Given) {
    std::vector<int> L(Count, 0);
    for (const auto& [Symbol, Length] : Given) L[size_t(Symbol)] = Length;
    return L;
}

// ---- Running the decoder -------------------------------------------------------------------------

using TResult = abtest::TDecoded;

// Decodes Packed as a deflated item whose compressed bytes are the whole source stream, or, with
// PackedSize, an item that claims PackedSize bytes (more than the stream may hold). Both ways,
// which must agree in everything.
TResult Decode(const Bytes& Packed, int32_t ExpectedSize = -1, int32_t PackedSize = -1) {
    abtest::TCodecRun Run;
    Run.Method = 8;
    Run.PackedSize = PackedSize;
    Run.ExpectedSize = uint64_t(int64_t(ExpectedSize));  // -1: the size is not known
    return abtest::DecodeBothWays(Packed, Run);
}

uint32_t Crc(const Bytes& B) { return abtest::Crc32(B); }

Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

// A literal/length set that decodes: Extra symbols with their lengths, plus end of block, made
// complete by the test itself.
void PutLiterals(TBitWriter& W, const TCodeSet& Lit, const std::string& S) {
    for (unsigned char C : S) Lit.Put(W, C);
}

}  // namespace

// ---- Edges that decode --------------------------------------------------------------------------

TEST(Inflate, EmptyFinalBlocks) {
    for (const Bytes& Stream : {Bytes{0x03, 0x00}, Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}}) {
        const TResult R = Decode(Stream, 0);
        EXPECT_FALSE(R.Failed) << R.Message;
        EXPECT_TRUE(R.Out.empty());
        EXPECT_EQ(R.Crc, 0u);
    }
}

// Blocks follow each other at bit positions inside bytes; a stored block realigns to the next
// byte boundary; empty stored blocks in between change nothing.
TEST(Inflate, BlocksInARowAndStoredRealignment) {
    const TCodeSet Lit = FixedLit();
    TBitWriter W;
    W.Put(0, 1);  // fixed, not final
    W.Put(1, 2);
    PutLiterals(W, Lit, "ab");
    Lit.Put(W, 256);
    W.Put(0, 1);  // stored, not final, empty
    W.Put(0, 2);
    W.AlignToByte();
    W.Put(0, 16);
    W.Put(0xFFFF, 16);
    W.Put(0, 1);  // fixed again: the header starts on a byte boundary this time
    W.Put(1, 2);
    PutLiterals(W, Lit, "c");
    Lit.Put(W, 256);
    W.Put(1, 1);  // stored, final, "de"
    W.Put(0, 2);
    W.AlignToByte();
    W.Put(2, 16);
    W.Put(0xFFFD, 16);
    W.PutByte('d');
    W.PutByte('e');
    const TResult R = Decode(W.Data(), 5);
    EXPECT_FALSE(R.Failed) << R.Message;
    EXPECT_EQ(R.Out, Text("abcde"));
    EXPECT_EQ(R.Crc, Crc(Text("abcde")));
}

TEST(Inflate, DistanceOneLength258RepeatsThePreviousByte) {
    const TCodeSet Lit = FixedLit();
    const TCodeSet Dist = FixedDist();
    TBitWriter W;
    W.Put(1, 1);
    W.Put(1, 2);
    Lit.Put(W, 'z');
    PutLength(W, Lit, 258);
    PutDistance(W, Dist, 1);
    Lit.Put(W, 256);
    const TResult R = Decode(W.Data(), 259);
    EXPECT_FALSE(R.Failed) << R.Message;
    EXPECT_EQ(R.Out, Bytes(259, 'z'));
}

// Distances are not checked against the output so far: what lies before the first byte reads
// as zeros, and an overlapping copy repeats what it has just written.
TEST(Inflate, CopiesReachingBeforeTheFirstByteGiveZeros) {
    const TCodeSet Lit = FixedLit();
    const TCodeSet Dist = FixedDist();
    const struct {
        int Length;
        int Distance;
    } Cases[] = {{5, 3}, {3, 2}, {10, 32768}, {258, 100}, {4, 1}};
    // An item of 200 KB of 'q' first, so that the memory the next decoder gets is likely to
    // hold old output rather than fresh zeros: the zeros must come from the decoder.
    TBitWriter Dirty;
    Dirty.Put(1, 1);
    Dirty.Put(1, 2);
    Lit.Put(Dirty, 'q');
    for (int I = 0; I < 800; ++I) {
        PutLength(Dirty, Lit, 258);
        PutDistance(Dirty, Dist, 1);
    }
    Lit.Put(Dirty, 256);
    // Without a tail the copy is decoded near the end of the input, one code at a time; with
    // literals after it, while plenty of input is left, by the decoder's fast loop.
    const std::string Tails[] = {"", std::string(24, 'b')};
    for (const auto& C : Cases) {
        for (const std::string& Tail : Tails) {
            ASSERT_EQ(Decode(Dirty.Data()).Out, Bytes(1 + 800 * 258, 'q'));
            TBitWriter W;
            W.Put(1, 1);
            W.Put(1, 2);
            Lit.Put(W, 'a');
            PutLength(W, Lit, C.Length);
            PutDistance(W, Dist, C.Distance);
            PutLiterals(W, Lit, Tail);
            Lit.Put(W, 256);
            // The reference: the output with a history of zeros in front of it.
            Bytes Model(size_t(C.Distance) + 1, 0);
            Model.back() = 'a';
            for (int I = 0; I < C.Length; ++I) Model.push_back(Model[Model.size() - size_t(C.Distance)]);
            Model.insert(Model.end(), Tail.begin(), Tail.end());
            const Bytes Expected(Model.end() - (C.Length + 1 + long(Tail.size())), Model.end());
            // Without a size the output goes through the decoder's own buffer; with it, a memory
            // target is written in place until the copy comes.
            for (const int32_t Size : {-1, int32_t(Expected.size())}) {
                const TResult R = Decode(W.Data(), Size);
                EXPECT_FALSE(R.Failed) << R.Message;
                EXPECT_EQ(R.Out, Expected) << "length " << C.Length << " distance " << C.Distance << " tail "
                                           << Tail.size() << " size " << Size;
            }
        }
    }
}

// A dynamic block whose distance code is a single code of length 1 decodes; so does one with no
// distance codes at all as long as it holds only literals.
TEST(Inflate, SingleDistanceCodeAndNoDistanceCodes) {
    {
        // Literal 'a' 1 bit, end of block and length 3 (symbol 257) 2 bits each.
        const TCodeSet Lit(Lengths(258, {{'a', 1}, {256, 2}, {257, 2}}));
        const TCodeSet Dist(std::vector<int>{1});
        TBitWriter W;
        PutDynamicHeader(W, true, Lit.Lengths, Dist.Lengths);
        Lit.Put(W, 'a');
        Lit.Put(W, 257);  // length 3
        Dist.Put(W, 0);   // distance 1
        Lit.Put(W, 256);
        const TResult R = Decode(W.Data());
        EXPECT_FALSE(R.Failed) << R.Message;
        EXPECT_EQ(R.Out, Text("aaaa"));
    }
    {
        const TCodeSet Lit(Lengths(257, {{'a', 1}, {256, 1}}));
        TBitWriter W;
        PutDynamicHeader(W, true, Lit.Lengths, {0});
        PutLiterals(W, Lit, "aaa");
        Lit.Put(W, 256);
        const TResult R = Decode(W.Data());
        EXPECT_FALSE(R.Failed) << R.Message;
        EXPECT_EQ(R.Out, Text("aaa"));
    }
}

// A repeat-previous code (16) as the first code-length symbol repeats the length 0.
TEST(Inflate, RepeatAsFirstCodeLengthSymbolRepeatsZero) {
    // Symbols 0..5 get length 0 from a leading "16, repeat 6"; then 'a'..: literal 'x' (120) and
    // end of block with length 1, everything else 0; one distance code of length 1.
    std::vector<TPrecodeSymbol> Symbols = {{16, 3}};  // 3 + 3 = 6 zeros
    for (int S = 6; S < 258; ++S) Symbols.push_back({(S == 'x' || S == 256) ? 1 : 0, 0});
    Symbols.push_back({1, 0});  // the one distance code
    const TCodeSet Lit(Lengths(258, {{'x', 1}, {256, 1}}));
    TBitWriter W;
    PutDynamicHeader(W, true, Lit.Lengths, {1}, DefaultPrecode(), Symbols);
    PutLiterals(W, Lit, "xx");
    Lit.Put(W, 256);
    const TResult R = Decode(W.Data());
    EXPECT_FALSE(R.Failed) << R.Message;
    EXPECT_EQ(R.Out, Text("xx"));
}

// ---- Refusals -------------------------------------------------------------------------------------

// Every bad block fails the item with "Cannot inflate block", after the output decoded before it.
TEST(Inflate, Refusals) {
    const TCodeSet Fixed = FixedLit();
    const TCodeSet FixedD = FixedDist();
    const TCodeSet GoodLit(Lengths(258, {{'a', 1}, {256, 2}, {257, 2}}));
    struct TCase {
        const char* Name;
        std::function<void(TBitWriter&)> Write;
        std::string Before;  // output decoded before the bad block
    };
    const std::vector<TCase> Cases = {
        {"block type 3",
         [](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(3, 2);
             W.Put(0, 16);
         },
         ""},
        {"block type 3 after a good block",
         [&](TBitWriter& W) {
             W.Put(0, 1);
             W.Put(1, 2);
             PutLiterals(W, Fixed, "ok");
             Fixed.Put(W, 256);
             W.Put(1, 1);
             W.Put(3, 2);
             W.Put(0, 16);
         },
         "ok"},
        {"stored NLEN not the complement of LEN",
         [](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(0, 2);
             W.AlignToByte();
             W.Put(5, 16);
             W.Put(0xFFFB, 16);
             W.Put(0, 40);
         },
         ""},
        {"HLIT field 30",
         [](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(2, 2);
             W.Put(30, 5);
             W.Put(0, 5);
             W.Put(15, 4);
             W.Put(0, 64);
         },
         ""},
        {"HLIT field 31",
         [](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(2, 2);
             W.Put(31, 5);
             W.Put(0, 5);
             W.Put(15, 4);
             W.Put(0, 64);
         },
         ""},
        {"HDIST field 30",
         [](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(2, 2);
             W.Put(0, 5);
             W.Put(30, 5);
             W.Put(15, 4);
             W.Put(0, 64);
         },
         ""},
        {"HDIST field 31",
         [](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(2, 2);
             W.Put(0, 5);
             W.Put(31, 5);
             W.Put(15, 4);
             W.Put(0, 64);
         },
         ""},
        {"over-subscribed literal/length code",
         [](TBitWriter& W) {
             PutDynamicHeader(W, true, Lengths(258, {{'a', 1}, {'b', 1}, {256, 1}}), {1});
             W.Put(0, 32);
         },
         ""},
        {"incomplete literal/length code",
         [](TBitWriter& W) {
             PutDynamicHeader(W, true, Lengths(258, {{'a', 2}, {'b', 2}, {256, 2}}), {1});
             W.Put(0, 32);
         },
         ""},
        {"literal/length code of one code of length 2",
         [](TBitWriter& W) {
             PutDynamicHeader(W, true, Lengths(257, {{256, 2}}), {1});
             W.Put(0, 32);
         },
         ""},
        {"over-subscribed distance code",
         [&](TBitWriter& W) {
             PutDynamicHeader(W, true, GoodLit.Lengths, {1, 1, 1});
             W.Put(0, 32);
         },
         ""},
        {"incomplete distance code",
         [&](TBitWriter& W) {
             PutDynamicHeader(W, true, GoodLit.Lengths, {2, 2, 2});
             W.Put(0, 32);
         },
         ""},
        {"over-subscribed code-length code",
         [&](TBitWriter& W) {
             std::vector<int> Pre(19, 0);
             Pre[0] = Pre[1] = Pre[2] = 1;
             PutDynamicHeader(W, true, GoodLit.Lengths, {1}, Pre, {{0, 0}});
             W.Put(0, 64);
         },
         ""},
        {"incomplete code-length code",
         [&](TBitWriter& W) {
             std::vector<int> Pre(19, 5);
             PutDynamicHeader(W, true, GoodLit.Lengths, {1}, Pre, {{0, 0}});
             W.Put(0, 64);
         },
         ""},
        {"code-length repeat (16) past the end",
         [&](TBitWriter& W) {
             std::vector<TPrecodeSymbol> S;
             for (int I = 0; I < 257; ++I) S.push_back({1, 0});
             S.push_back({16, 0});  // repeats 3 times, only 2 entries (258, the distance) are left
             PutDynamicHeader(W, true, Lengths(258, {}), {1}, DefaultPrecode(), S);
             W.Put(0, 64);
         },
         ""},
        {"code-length zeros (18) past the end",
         [&](TBitWriter& W) {
             std::vector<TPrecodeSymbol> S;
             for (int I = 0; I < 250; ++I) S.push_back({0, 0});
             S.push_back({18, 0});  // 11 zeros, 9 entries left
             PutDynamicHeader(W, true, Lengths(258, {}), {1}, DefaultPrecode(), S);
             W.Put(0, 64);
         },
         ""},
        {"code-length zeros (17) past the end",
         [&](TBitWriter& W) {
             std::vector<TPrecodeSymbol> S;
             for (int I = 0; I < 257; ++I) S.push_back({0, 0});
             S.push_back({17, 0});  // 3 zeros, 2 entries left
             PutDynamicHeader(W, true, Lengths(258, {}), {1}, DefaultPrecode(), S);
             W.Put(0, 64);
         },
         ""},
        {"fixed literal/length code 286",
         [&](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(1, 2);
             PutLiterals(W, Fixed, "ab");
             Fixed.Put(W, 286);
             W.Put(0, 32);
         },
         "ab"},
        {"fixed literal/length code 287",
         [&](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(1, 2);
             PutLiterals(W, Fixed, "a");
             Fixed.Put(W, 287);
             W.Put(0, 32);
         },
         "a"},
        {"fixed distance code 30",
         [&](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(1, 2);
             PutLiterals(W, Fixed, "a");
             Fixed.Put(W, 257);
             FixedD.Put(W, 30);
             W.Put(0, 32);
         },
         "a"},
        {"fixed distance code 31",
         [&](TBitWriter& W) {
             W.Put(1, 1);
             W.Put(1, 2);
             PutLiterals(W, Fixed, "a");
             Fixed.Put(W, 257);
             FixedD.Put(W, 31);
             W.Put(0, 32);
         },
         "a"},
        {"length without distance codes",
         [&](TBitWriter& W) {
             PutDynamicHeader(W, true, GoodLit.Lengths, {0});
             GoodLit.Put(W, 'a');
             GoodLit.Put(W, 257);
             W.Put(0, 32);
         },
         "a"},
        {"the unused code of a single one-bit distance code",
         [&](TBitWriter& W) {
             PutDynamicHeader(W, true, GoodLit.Lengths, {1});
             GoodLit.Put(W, 'a');
             GoodLit.Put(W, 257);
             W.PutCode(1, 1);  // the distance code's other half
             W.Put(0, 32);
         },
         "a"},
    };
    for (const auto& C : Cases) {
        TBitWriter W;
        C.Write(W);
        const TResult R = Decode(W.Data());
        EXPECT_TRUE(R.Failed) << C.Name;
        EXPECT_EQ(R.ErrorClass, "EAbZipInflateBlock") << C.Name << ": " << R.Message;
        EXPECT_EQ(R.Message, "Cannot inflate block") << C.Name;
        EXPECT_EQ(R.Out, Text(C.Before)) << C.Name;
    }
}

// ---- The end of the input -------------------------------------------------------------------------

// A stream cut anywhere ends: with an error, never in an endless loop and never reading beyond
// the item. The last case is a block that is not the final one and loses its end: decoding
// stops there instead of reading block after block from copies of the last byte. A symbol made
// up from those copies that takes the output past the item's size fails the item there, with
// the CRC error and the output ending at the size; output that stops short of the size fails
// with the CRC error too.
TEST(Inflate, TruncatedInputTerminates) {
    const TCodeSet Fixed = FixedLit();
    const TCodeSet FixedD = FixedDist();
    TBitWriter W;
    W.Put(0, 1);
    W.Put(1, 2);
    std::string Expected;
    for (int I = 0; I < 300; ++I) {
        const char C = char('a' + I % 7);
        Fixed.Put(W, (unsigned char)C);
        Expected += C;
        if (I % 5 == 4) {
            PutLength(W, Fixed, 10);
            PutDistance(W, FixedD, 7);
            for (int K = 0; K < 10; ++K) Expected += Expected[Expected.size() - 7];
        }
    }
    Fixed.Put(W, 256);
    const TCodeSet Lit(Lengths(258, {{'q', 1}, {256, 2}, {257, 2}}));
    PutDynamicHeader(W, true, Lit.Lengths, {1});
    PutLiterals(W, Lit, "qqq");
    Lit.Put(W, 256);
    Expected += "qqq";
    const Bytes Full = W.Data();
    ASSERT_EQ(Decode(Full).Out, Text(Expected));

    for (size_t Cut = 0; Cut < Full.size(); ++Cut) {
        const Bytes Part(Full.begin(), Full.begin() + Cut);
        const TResult R = Decode(Part, int32_t(Expected.size()));
        if (R.Failed && R.ErrorClass == "EAbZipBadCRC") {
            EXPECT_LE(R.Out.size(), Expected.size()) << "cut at " << Cut;
        } else if (R.Failed) {
            EXPECT_EQ(R.ErrorClass, "EAbZipInflateBlock") << "cut at " << Cut << ": " << R.Message;
        } else {
            // Only the end code (or the padding after it) was cut off: nothing is missing.
            EXPECT_EQ(R.Out, Text(Expected)) << "cut at " << Cut;
        }
        // What was decoded from the real bytes is the start of the item; at most the one symbol
        // that runs past the end (258 bytes at the most) is made up.
        const size_t Good = std::min(R.Out.size(), Expected.size());
        size_t Same = 0;
        while (Same < Good && R.Out[Same] == uint8_t(Expected[Same])) ++Same;
        EXPECT_LE(R.Out.size(), Same + 258) << "cut at " << Cut;
    }

    // A fixed block that is not the final one and ends, without its end code, exactly at a byte
    // boundary (3 + 9 + 7 + 5 bits). The next code is read from copies of the last byte, and
    // then decoding stops: no endless chain of blocks made of those copies.
    TBitWriter Open;
    Open.Put(0, 1);
    Open.Put(1, 2);
    Fixed.Put(Open, 0xF0);
    PutLength(Open, Fixed, 3);
    PutDistance(Open, FixedD, 1);
    ASSERT_EQ(Open.Data().size(), 3u);
    const TResult R = Decode(Open.Data());
    if (R.Failed) {
        EXPECT_EQ(R.ErrorClass, "EAbZipInflateBlock") << R.Message;
    }
    ASSERT_GE(R.Out.size(), 4u);
    EXPECT_EQ(Bytes(R.Out.begin(), R.Out.begin() + 4), Bytes(4, 0xF0));
    EXPECT_LE(R.Out.size(), 4u + 258u);
}

// Huffman decoding stops at a symbol boundary once no real input bit is left, also when the
// last symbols sit in the bits already held: a block whose end code is the last thing in the
// stream decodes completely even with codes much shorter than the lookup width.
TEST(Inflate, SymbolsInTheLastBitsAreDecoded) {
    // Literal 'a' 1 bit, 'b' 2 bits, end 3 bits, padding symbol 3 bits: "ab" then end fit in
    // 6 bits after the header.
    const TCodeSet Lit(Lengths(258, {{'a', 1}, {'b', 2}, {256, 3}, {257, 3}}));
    for (const std::string& Data : {std::string("ab"), std::string("ba"), std::string("aaaaab"), std::string("")}) {
        TBitWriter W;
        PutDynamicHeader(W, true, Lit.Lengths, {1});
        PutLiterals(W, Lit, Data);
        Lit.Put(W, 256);
        const TResult R = Decode(W.Data());
        EXPECT_FALSE(R.Failed) << R.Message;
        EXPECT_EQ(R.Out, Text(Data));
    }
}

// When the archive ends inside an item, the read error comes exactly where the decoder needs a
// byte it cannot have, and the output decoded before that point is in the target. The decoder
// asks, for each code, for as many bits as its lookup table is wide (9 for a dynamic
// literal/length table, 6 for a distance table, narrowed to the longest code), whatever the
// length of the code itself; the reference below decodes bit by bit and counts those requests.
TEST(Inflate, ReadErrorArisesWhereTheMissingByteIsFirstNeeded) {
    // Short codes, so that every code fits the first table level: literals 'a'..'d' and end of
    // block, lengths 3..6 (symbols 257..260), distances 1..4.
    const TCodeSet Lit(
        Lengths(261, {{'a', 2}, {'b', 2}, {'c', 3}, {'d', 4}, {256, 4}, {257, 4}, {258, 4}, {259, 4}, {260, 4}}));
    const TCodeSet Dist(std::vector<int>{2, 2, 2, 2});
    const int LitWidth = 4;   // min(9, longest literal/length code)
    const int DistWidth = 2;  // min(6, longest distance code)
    TBitWriter W;
    PutDynamicHeader(W, true, Lit.Lengths, Dist.Lengths);
    // The bit position at which each symbol starts and the output length after it, while the
    // stream is written.
    struct TStep {
        size_t NeedBits;  // bits the decoder must hold to finish this symbol
        size_t OutAfter;
    };
    std::vector<TStep> Steps;
    std::string Out;
    // The stream: literals from a short cycle, with a copy after every third one.
    std::vector<std::pair<int, int>> Plan;  // (literal, 0) or (-length, distance)
    for (int I = 0; I < 400; ++I) {
        Plan.push_back({"abcdabcaab"[I % 10], 0});
        if (I % 3 == 2) Plan.push_back({-(3 + I % 4), 1 + I % 4});
    }
    // The header sends each code length as a precode symbol of its own.
    const TCodeSet Pre(DefaultPrecode());
    size_t HeaderBits = 3 + 5 + 5 + 4 + 19 * 3;
    for (int L : Lit.Lengths) HeaderBits += size_t(Pre.Lengths[size_t(L)]);
    for (int L : Dist.Lengths) HeaderBits += size_t(Pre.Lengths[size_t(L)]);
    size_t Pos = HeaderBits;

    for (const auto& [Sym, D] : Plan) {
        if (Sym > 0) {
            Lit.Put(W, Sym);
            Steps.push_back({Pos + size_t(LitWidth), 0});
            Pos += size_t(Lit.Lengths[size_t(Sym)]);
            Out += char(Sym);
        } else {
            const int Length = -Sym;
            PutLength(W, Lit, Length);
            PutDistance(W, Dist, D);
            const size_t LitNeed = Pos + size_t(LitWidth);
            Pos += 4;  // length codes 257..260 are 4 bits, without extra bits
            const size_t DistNeed = Pos + size_t(DistWidth);
            Pos += 2;
            Steps.push_back({std::max(LitNeed, DistNeed), 0});
            for (int K = 0; K < Length; ++K) Out += Out[Out.size() - size_t(D)];
        }
        Steps.back().OutAfter = Out.size();
    }
    Lit.Put(W, 256);
    const Bytes Full = W.Data();
    ASSERT_EQ(Decode(Full).Out, Text(Out));

    const size_t FirstCut = (HeaderBits + 7) / 8 + 1;
    for (size_t Cut = FirstCut; Cut + 2 < Full.size(); Cut += 3) {
        const Bytes Part(Full.begin(), Full.begin() + Cut);
        const TResult R = Decode(Part, -1, int32_t(Full.size()));
        size_t Expected = 0;
        for (const auto& S : Steps) {
            if (S.NeedBits > Cut * 8) break;
            Expected = S.OutAfter;
        }
        EXPECT_EQ(R.ErrorClass, "EAbReadError") << "cut at " << Cut;
        EXPECT_EQ(R.Message, "Error reading archive");
        EXPECT_EQ(R.Out.size(), Expected) << "cut at " << Cut;
        EXPECT_EQ(R.Out, Text(Out.substr(0, R.Out.size()))) << "cut at " << Cut;
    }
}
