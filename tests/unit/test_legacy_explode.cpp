// Explode (method 6): hand-built streams for both dictionary sizes and both tree counts, the
// length extension, copies before the first byte, the stop at the expected size, a check of the
// symbol decoder against a plain forward scan on trees no real encoder writes (incomplete,
// oversubscribed, partly described), and the corrupt descriptions it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "test_legacy_util.h"
#include "tests/unit/test_unzip_access.h"

namespace {

// One step of an imploded stream: a literal or a copy of Length bytes from Back bytes back.
struct TOp {
    bool Literal;
    uint8_t Byte;
    int Back;
    int Length;
};
TOp Lit(uint8_t C) { return {true, C, 0, 0}; }
TOp Copy(int Back, int Length) { return {false, 0, Back, Length}; }

// What the ops produce; a copy from before the first byte gives zeros.
Bytes Expand(const std::vector<TOp>& Ops) {
    Bytes Out;
    for (const TOp& Op : Ops) {
        if (Op.Literal) {
            Out.push_back(Op.Byte);
            continue;
        }
        long From = static_cast<long>(Out.size()) - Op.Back;
        for (int K = 0; K < Op.Length; ++K, ++From) Out.push_back(From < 0 ? 0 : Out[From]);
    }
    return Out;
}

struct TTrees {
    std::vector<int> Literal;  // empty: two trees, raw literals
    std::vector<int> Length = Flat64();
    std::vector<int> Distance = Flat64();
};

// 64 entries of 7 bits, 64 of 8 and 128 of 9: complete, and codes of three lengths.
std::vector<int> MixedLiteralLengths() {
    std::vector<int> L(256, 9);
    for (int V = 0; V < 64; ++V) L[V] = 8;
    for (int V = 64; V < 128; ++V) L[V] = 7;
    return L;
}

Bytes Implode(const std::vector<TOp>& Ops, int DictionaryKind, const TTrees& Trees) {
    const int LowBits = DictionaryKind == 2 ? 7 : 6;
    const int MinLength = Trees.Literal.empty() ? 2 : 3;
    TLsbBitWriter W;
    if (!Trees.Literal.empty()) PutTreeDescription(W, Trees.Literal);
    PutTreeDescription(W, Trees.Length);
    PutTreeDescription(W, Trees.Distance);
    const auto LitCodes = ShannonFanoCodes(Trees.Literal);
    const auto LenCodes = ShannonFanoCodes(Trees.Length);
    const auto DistCodes = ShannonFanoCodes(Trees.Distance);
    for (const TOp& Op : Ops) {
        if (Op.Literal) {
            W.PutBit(1);
            if (Trees.Literal.empty())
                W.Put(Op.Byte, 8);
            else
                PutSymbol(W, LitCodes, Op.Byte);
            continue;
        }
        W.PutBit(0);
        const int D = Op.Back - 1;
        W.Put(D & ((1 << LowBits) - 1), LowBits);
        PutSymbol(W, DistCodes, D >> LowBits);
        const int L = Op.Length - MinLength;
        if (L >= 63) {
            PutSymbol(W, LenCodes, 63);
            W.Put(L - 63, 8);
        } else {
            PutSymbol(W, LenCodes, L);
        }
    }
    return W.Data();
}

std::vector<TOp> Literals(const std::string& Text) {
    std::vector<TOp> Ops;
    for (char C : Text) Ops.push_back(Lit(static_cast<uint8_t>(C)));
    return Ops;
}

std::vector<TOp> Join(std::vector<TOp> A, const std::vector<TOp>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// 300 literals without repeats inside any 64-byte stretch, so that a copy's source is unique.
std::vector<TOp> Distinct(int Count) {
    std::vector<TOp> Ops;
    for (int I = 0; I < Count; ++I) Ops.push_back(Lit(static_cast<uint8_t>((I * 37 + I / 251) & 0xFF)));
    return Ops;
}

struct TExplodeCase {
    const char* Name;
    int DictionaryKind;
    bool LiteralTree;
    std::vector<TOp> Ops;
};

TEST(Explode, DecodesHandBuiltStreams) {
    const std::vector<TExplodeCase> Cases = {
        {"two trees: raw literals, copies of at least 2", 1, false, Join(Literals("ab"), {Copy(2, 2)})},
        {"three trees: coded literals, copies of at least 3", 1, true, Join(Literals("hi"), {Copy(2, 3)})},
        {"length code 63 reads 8 more bits (two trees)", 1, false, Join(Literals("a"), {Copy(1, 63 + 2 + 200)})},
        {"length code 63 reads 8 more bits (three trees)", 2, true, Join(Literals("a"), {Copy(1, 63 + 3 + 255)})},
        {"longest length code without extension", 1, true, Join(Literals("xy"), {Copy(2, 62 + 3)})},
        // 150 back: low part 150 & 63 = 22 with high part 2 (4 KB), 150 & 127 = 22 with 1 (8 KB).
        {"4 KB dictionary: 6 low distance bits", 1, false, Join(Distinct(300), {Copy(150, 5)})},
        {"8 KB dictionary: 7 low distance bits", 2, false, Join(Distinct(300), {Copy(150, 5)})},
        {"4 KB dictionary, three trees", 1, true, Join(Distinct(300), {Copy(257, 9), Copy(4096, 4)})},
        {"copy before the first byte gives zeros", 2, false, Join(Literals("a"), {Copy(8000, 4)})},
        {"copy straddling the first byte", 1, true, Join(Literals("abc"), {Copy(5, 7)})},
        {"8 KB longest distance", 2, true, Join(Distinct(8192), {Copy(8192, 10), Copy(8192, 300)})},
        {"4 KB longest distance", 1, false, Join(Distinct(4096), {Copy(4096, 20)})},
    };
    for (const TExplodeCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TTrees Trees;
        if (C.LiteralTree) Trees.Literal = MixedLiteralLengths();
        const Bytes Expected = Expand(C.Ops);
        const Bytes Stream = Implode(C.Ops, C.DictionaryKind, Trees);
        TLegacyRun Run = RunLegacy(6, Stream, static_cast<int32_t>(Expected.size()),
                                   static_cast<uint8_t>(C.DictionaryKind), C.LiteralTree ? 3 : 2);
        EXPECT_EQ(Run.Output, Expected);
        EXPECT_EQ(Run.Crc, RefCrc32(Expected));
    }
}

TEST(Explode, DictionarySizeChangesHowDistancesRead) {
    // The same bits read with the other dictionary size give other bytes, so the cases above
    // do tell the two apart.
    const std::vector<TOp> Ops = Join(Distinct(300), {Copy(150, 5), Copy(3, 40)});
    const Bytes Expected = Expand(Ops);
    const Bytes FourK = Implode(Ops, 1, TTrees{});
    EXPECT_EQ(RunLegacy(6, FourK, static_cast<int32_t>(Expected.size()), 1, 2).Output, Expected);
    // Read as 8 KB the bits give other bytes, or more of them than the size (the item fails).
    const TLegacyRun Other = RunLegacy(6, FourK, static_cast<int32_t>(Expected.size()), 2, 2, true);
    EXPECT_TRUE(Other.Output != Expected || !Other.Error.empty());
}

// Decoding stops between two items once the expected size is reached; a copy that would run
// past it fails the item (its data makes more than it declares), the output ending at the size.
TEST(Explode, StopsAtTheExpectedSizeAndACopyPastItFails) {
    const Bytes Stream = Implode(Join(Literals("abcd"), {Copy(1, 10)}), 1, TTrees{});
    EXPECT_EQ(RunLegacy(6, Stream, 2, 1, 2).Output, ToBytes("ab"));
    const Bytes Copying = Implode(Join(Literals("ab"), {Copy(2, 10), Copy(1, 5)}), 1, TTrees{});
    EXPECT_EQ(RunLegacy(6, Copying, 12, 1, 2).Output, ToBytes("abababababab"));
    const TLegacyRun Past = RunLegacy(6, Copying, 5, 1, 2, true);
    EXPECT_EQ(Past.Error, "EAbZipBadCRC: Failed CRC Check");
    EXPECT_EQ(Past.Output, ToBytes("ababa"));
}

TEST(Explode, StopsWhenTheInputEnds) {
    TTrees Trees;
    Trees.Literal = MixedLiteralLengths();
    Bytes Stream = Implode(Literals("abc"), 1, Trees);
    // Cut inside the literal tree's description: nothing is decoded, and the item fails as
    // damaged, since it makes none of its 3 bytes.
    Bytes Cut(Stream.begin(), Stream.begin() + 5);
    for (const Bytes& Data : {Cut, Bytes{}}) {
        const TLegacyRun Run = RunLegacy(6, Data, 3, 1, 3, true);
        EXPECT_TRUE(Run.Output.empty());
        EXPECT_EQ(Run.Error, "EAbZipBadCRC: Failed CRC Check");
    }
}

// The symbol decoder as the format describes it: after every bit, scan the entries sorted by
// bit length and value for one of exactly that length whose code is the bits so far; past
// the longest length the symbol is 0. Driven one bit at a time.
class TScanDecoder {
public:
    explicit TScanDecoder(const std::vector<int>& Lengths) {
        const auto Codes = ShannonFanoCodes(Lengths);
        for (size_t V = 0; V < Lengths.size(); ++V) {
            uint16_t Reversed = 0;
            for (int B = 0; B < 16; ++B)
                if (Codes[V].Code >> B & 1) Reversed |= static_cast<uint16_t>(1u << (15 - B));
            FEntries.push_back({Lengths[V], static_cast<int>(V), Reversed});
        }
        std::stable_sort(FEntries.begin(), FEntries.end(),
                         [](const TEntry& A, const TEntry& B) { return A.Length < B.Length; });
    }
    // Feeds one bit; true when the symbol is complete (Value holds it).
    bool Feed(int Bit, int& Value) {
        FAcc |= static_cast<uint32_t>(Bit) << FBits;
        ++FBits;
        while (FIndex < FEntries.size() && FEntries[FIndex].Length < FBits) ++FIndex;
        while (FIndex < FEntries.size() && FEntries[FIndex].Length == FBits) {
            if (FEntries[FIndex].Code == FAcc) return Done(FEntries[FIndex].Value, Value);
            ++FIndex;
        }
        if (FIndex >= FEntries.size()) return Done(0, Value);
        return false;
    }

private:
    struct TEntry {
        int Length;
        int Value;
        uint16_t Code;
    };
    bool Done(int Result, int& Value) {
        Value = Result;
        FAcc = 0;
        FBits = 0;
        FIndex = 0;
        return true;
    }
    std::vector<TEntry> FEntries;
    uint32_t FAcc = 0;
    int FBits = 0;
    size_t FIndex = 0;
};

TEST(Explode, SymbolDecoderMatchesAForwardScanOnOddTrees) {
    std::mt19937 Rng(20240607);
    struct TShape {
        const char* Name;
        int MinLength, MaxLength;
        int Described;  // entries the description covers; the rest keep length 0
    };
    const std::vector<TShape> Shapes = {
        {"oversubscribed (short codes)", 1, 6, 256},
        {"incomplete (long codes)", 10, 16, 256},
        {"mixed lengths", 1, 16, 256},
        {"description covers part of the tree", 2, 9, 100},
    };
    for (const TShape& Shape : Shapes) {
        for (int Round = 0; Round < 5; ++Round) {
            SCOPED_TRACE(std::string(Shape.Name) + " round " + std::to_string(Round));
            std::uniform_int_distribution<int> LengthOf(Shape.MinLength, Shape.MaxLength);
            std::vector<int> Described(Shape.Described);
            for (int& L : Described) L = LengthOf(Rng);

            // Three trees, 4 KB. Every item is a literal; its bits are random and the scan
            // decides where the symbol ends.
            TLsbBitWriter W;
            PutTreeDescription(W, Described);
            PutTreeDescription(W, Flat64());
            PutTreeDescription(W, Flat64());
            std::vector<int> Lengths = Described;
            Lengths.resize(256, 0);
            TScanDecoder Scan(Lengths);
            Bytes Expected;
            for (int Item = 0; Item < 400; ++Item) {
                W.PutBit(1);
                int Value = 0;
                do {
                    int Bit = static_cast<int>(Rng() & 1);
                    W.PutBit(static_cast<uint32_t>(Bit));
                    if (Scan.Feed(Bit, Value)) break;
                } while (true);
                Expected.push_back(static_cast<uint8_t>(Value));
            }
            EXPECT_EQ(RunLegacy(6, W.Data(), static_cast<int32_t>(Expected.size()), 1, 3).Output, Expected);
        }
    }
}

// Symbols are looked up several bits at a time while the input chunk holds enough bytes, and
// read bit by bit near its end and past the item's end. A stream of several chunks, whole and
// cut around the chunk size: every symbol whose bits lie within the bytes given decodes as the
// scan says, across the chunk boundaries too.
TEST(Explode, SymbolDecoderMatchesAForwardScanAcrossChunksAndCuts) {
    std::mt19937 Rng(20261215);
    std::uniform_int_distribution<int> LengthOf(1, 16);
    std::vector<int> Lengths(256);
    for (int& L : Lengths) L = LengthOf(Rng);

    TLsbBitWriter W;
    PutTreeDescription(W, Lengths);
    PutTreeDescription(W, Flat64());
    PutTreeDescription(W, Flat64());
    TScanDecoder Scan(Lengths);
    Bytes Expected;
    std::vector<size_t> EndByte;  // bytes of the stream up to the end of each symbol
    while (W.Data().size() < 3 * 4096 + 100) {
        W.PutBit(1);
        int Value = 0;
        do {
            int Bit = static_cast<int>(Rng() & 1);
            W.PutBit(static_cast<uint32_t>(Bit));
            if (Scan.Feed(Bit, Value)) break;
        } while (true);
        Expected.push_back(static_cast<uint8_t>(Value));
        EndByte.push_back(W.Data().size());
    }
    const Bytes Stream = W.Data();
    EXPECT_EQ(RunLegacy(6, Stream, static_cast<int32_t>(Expected.size()), 1, 3).Output, Expected);

    for (size_t Cut : {size_t(4094), size_t(4095), size_t(4096), size_t(4097), size_t(8193), Stream.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(Cut));
        const size_t Whole =
            static_cast<size_t>(std::upper_bound(EndByte.begin(), EndByte.end(), Cut) - EndByte.begin());
        const TLegacyRun Run = RunLegacy(6, Bytes(Stream.begin(), Stream.begin() + static_cast<long>(Cut)),
                                         static_cast<int32_t>(Expected.size()), 1, 3, true);
        const Bytes& Output = Run.Output;
        // Short of its size the item fails; the last cut may lose only bits that make nothing.
        EXPECT_EQ(Run.Error, Output.size() < Expected.size() ? "EAbZipBadCRC: Failed CRC Check" : "");
        ASSERT_GE(Output.size(), Whole);
        EXPECT_TRUE(std::equal(Expected.begin(), Expected.begin() + static_cast<long>(Whole), Output.begin()));
    }
}

// What a progress handler sees, and what the target holds, when an item's bytes go out.
struct TProgressRun {
    std::vector<int> Reported;
    Bytes Output;
    bool Aborted = false;
    bool PastTheSize = false;  // failed with the CRC error: more bytes than the expected size
};

// The driver's own byte-at-a-time output as the yardstick: Bytes through PutByte, then the
// final flush, with the handler aborting at call AbortAt (0: never).
TProgressRun PutByteRun(const Bytes& Produced, int32_t ExpectedSize, int AbortAt) {
    TMemoryStream Source;
    TStream* SourceVar = &Source;
    TMemoryStream Target;
    TProgressRun Run;
    {
        TAbUnzipRequest Request;
        Request.ExpectedSize = ExpectedSize;
        Request.OnProgress = [&](uint8_t P, bool& Abort) {
            Run.Reported.push_back(P);
            Abort = static_cast<int>(Run.Reported.size()) == AbortAt;
        };
        TAbUnzipTestAccess H(Request, SourceVar, &Target);
        try {
            for (uint8_t B : Produced) H.PutByte(B);
            H.FlushPending();
        } catch (const EAbUserAbort&) {
            Run.Aborted = true;
        } catch (const EAbZipBadCRC&) {
            Run.PastTheSize = true;
        }
    }
    Run.Output = StreamBytes(Target);
    return Run;
}

TProgressRun ExplodeRun(const Bytes& Stream, int32_t ExpectedSize, int AbortAt) {
    TMemoryStream Source;
    Source.WriteBuffer(Stream.data(), static_cast<int32_t>(Stream.size()));
    Source.SetPosition(0);
    TStream* SourceVar = &Source;
    TMemoryStream Target;
    TProgressRun Run;
    {
        TAbUnzipRequest Request;
        Request.Method = 6;
        Request.PackedSize = static_cast<int32_t>(Stream.size());
        Request.ExpectedSize = ExpectedSize;
        Request.DictionaryKind = 2;
        Request.TreeCount = 3;
        Request.OnProgress = [&](uint8_t P, bool& Abort) {
            Run.Reported.push_back(P);
            Abort = static_cast<int>(Run.Reported.size()) == AbortAt;
        };
        try {
            AbDecompress(Request, SourceVar, &Target);
        } catch (const EAbUserAbort&) {
            Run.Aborted = true;
        } catch (const EAbZipBadCRC&) {
            Run.PastTheSize = true;
        }
    }
    Run.Output = StreamBytes(Target);
    return Run;
}

// The decoder writes into the pending buffer itself; the flushes (and so progress, and what is
// kept after an abort) must fall where PutByte puts them: every 32768 bytes, at the expected
// size, and at the first byte past it, where a last copy that runs on fails the item.
TEST(Explode, FlushesAndReportsProgressWherePutByteDoes) {
    std::vector<TOp> Ops = Distinct(8192);
    while (Expand(Ops).size() < 100000) Ops.push_back(Copy(8192, 300));
    const Bytes Produced = Expand(Ops);
    TTrees Trees;
    Trees.Literal = MixedLiteralLengths();
    const Bytes Stream = Implode(Ops, 2, Trees);
    struct TCase {
        const char* Name;
        int32_t ExpectedSize;
        int AbortAt;
    };
    const TCase Cases[] = {
        {"expected size at the end", static_cast<int32_t>(Produced.size()), 0},
        {"last copy runs past the expected size", static_cast<int32_t>(Produced.size()) - 100, 0},
        {"expected size a multiple of the buffer, copy beyond", 65536, 0},
        {"abort at the second report", static_cast<int32_t>(Produced.size()), 2},
        {"abort at the last report", static_cast<int32_t>(Produced.size()) - 100, 4},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The bytes the decoder produces: it stops between items once the expected size is
        // reached; a copy under way runs on, and fails at its first byte past the size.
        size_t Made = 0;
        for (const TOp& Op : Ops) {
            if (Made >= static_cast<size_t>(C.ExpectedSize)) break;
            Made += Expand({Op}).size();
        }
        const Bytes Part(Produced.begin(), Produced.begin() + static_cast<long>(Made));
        const TProgressRun Want = PutByteRun(Part, C.ExpectedSize, C.AbortAt);
        const TProgressRun Got = ExplodeRun(Stream, C.ExpectedSize, C.AbortAt);
        EXPECT_FALSE(Want.Reported.empty());
        EXPECT_EQ(Got.Reported, Want.Reported);
        EXPECT_EQ(Got.Aborted, Want.Aborted);
        EXPECT_EQ(Got.PastTheSize, Want.PastTheSize);
        EXPECT_EQ(Got.PastTheSize, !Got.Aborted && Made > size_t(C.ExpectedSize));
        EXPECT_EQ(Got.Output, Want.Output);
        EXPECT_LE(Got.Output.size(), size_t(C.ExpectedSize));
    }
}

TEST(Explode, RefusesDescriptionsThatOverrunTheTree) {
    struct TBad {
        const char* Name;
        int TreeCount;
        std::vector<uint8_t> FirstDescription;  // the first tree's description bytes
    };
    const std::vector<TBad> Cases = {
        // Five runs of 16 entries for the 64-entry length tree.
        {"length tree given 80 entries", 2, std::vector<uint8_t>(5, 0xF5)},
        // 17 runs of 16 for the 256-entry literal tree.
        {"literal tree given 272 entries", 3, std::vector<uint8_t>(17, 0xF7)},
        // 63 entries, then a run of 2: one past the end.
        {"one entry too many", 2, {0xF5, 0xF5, 0xF5, 0xE5, 0x15}},
    };
    for (const TBad& C : Cases) {
        SCOPED_TRACE(C.Name);
        TLsbBitWriter W;
        W.Put(static_cast<uint32_t>(C.FirstDescription.size() - 1), 8);
        for (uint8_t B : C.FirstDescription) W.Put(B, 8);
        PutTreeDescription(W, Flat64());
        PutTreeDescription(W, Flat64());
        for (int I = 0; I < 64; ++I) W.Put(0xA5, 8);
        EXPECT_THROW(RunLegacy(6, W.Data(), 100, 1, static_cast<uint8_t>(C.TreeCount)), EAbZipInvalid);
    }
    // Exactly 64 entries is a whole tree.
    TLsbBitWriter Full;
    Full.Put(3, 8);
    for (int I = 0; I < 4; ++I) Full.Put(0xF5, 8);
    PutTreeDescription(Full, Flat64());
    Full.PutBit(1);
    Full.Put('k', 8);
    EXPECT_EQ(RunLegacy(6, Full.Data(), 1, 1, 2).Output, ToBytes("k"));
}

}  // namespace
