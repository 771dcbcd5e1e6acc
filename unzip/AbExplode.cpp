// Explode: the decoder of zip method 6 ("imploded").
//
// Imploding is LZ77 over a 4 KB or 8 KB sliding dictionary with Shannon-Fano coded symbols.
// The stream opens with two or three code tables: the literal tree (256 entries, present only
// when the item says three trees), the length tree and the distance tree (64 entries each).
// After them comes a sequence of items, each led by one bit:
//
//   1  a literal: one byte, coded with the literal tree, or 8 raw bits without one;
//   0  a match: the low 6 bits (4 KB) or 7 bits (8 KB) of the distance raw, its high 6 bits
//      coded with the distance tree, then the length coded with the length tree; a length code
//      of 63 is followed by 8 raw bits that add to it, and the minimum match length (3 with a
//      literal tree, 2 without) is added last. The match copies length bytes from distance + 1
//      bytes back.
//
// A tree is sent as bit lengths only, run-length packed (a byte per run: length - 1 in the low
// nibble, run - 1 in the high one). The codes follow from the lengths: sort the entries by
// length, then value, and count codes down from the longest; the stream sends a code's first
// bit as its least significant bit, so each code is kept bit-reversed and compared against the
// bits as they arrive.
//
// Decoding a symbol takes one bit at a time and after each bit looks for an entry of exactly
// that many bits with exactly that code; the first one in sorted order wins, and once the bit
// count passes the longest entry the symbol decodes as 0. Instead of scanning the sorted table
// for each bit, the tree is turned once into a binary trie whose nodes hold that first
// matching value, so every bit costs one step. The trie answers exactly what the scan would,
// also for incomplete and oversubscribed trees (codes that match no entry, or two entries).
// On top of the trie sits a table indexed by the next 8 bits: it gives the value and the bits
// it takes for every code of up to 8 bits (and for patterns that fall off the trie, which take
// the longest length and give 0), or the trie node to go on from after 8 bits. While the input
// chunk holds 8 more bytes, whole items are decoded from the bit reader's state held in locals
// (AbBitReader.h), which holds the 48 bits an item may need; near the chunk's end the table is
// used while 16 bits are at hand, and past them and past the input's end the walk runs bit by
// bit. Every way takes the same bits and gives the same values.
//
// Copies read back from an 8 KB ring of the most recent output kept right here (the longest
// reach is 8192 bytes back; a position before the first byte reads as 0) instead of flushing
// and reading the driver's window stream byte by byte; the window stream stays the sink, so the
// target receives the same bytes in the same chunks. Bytes are written into the driver's
// pending buffer directly (AbLegacyOut.h).
//
// The loop stops when the input runs out or, between items, when the expected size has been
// produced; a match under way that would run past it fails the item at its first byte past it
// (the driver's limit, AbDecodeIO.h). A tree description covering more entries
// than the tree holds is refused with EAbZipInvalid (the data is not what the format allows)
// unless it is junk read past the end of the input, where the decoder stops anyway. Every item
// reads at least one bit and a symbol at most 16 more, and emits at most 321 bytes, so nothing
// can spin.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbLegacyOut.h"

namespace {

// The 8 KB dictionary reaches distance + 1 <= 8192 bytes back: the writer's history holds that.
static_assert(TAbLegacyWriter::HistorySize >= 8192);
constexpr int32_t kMaxBitLength = 16;
constexpr int32_t kMaxEntries = 256;

struct TAbSfEntry {
    uint16_t Code;  // bit-reversed: the code's first bit is bit 0
    uint8_t Value;
    uint8_t BitLength;  // 0 for an entry the description left out; it never matches
};

constexpr int32_t kFastBits = 8;

// One pattern of the next kFastBits bits: Bits != 0 gives the answer and the bits it takes;
// Bits == 0 means the code is longer, go on in the trie from Node with bit kFastBits + 1.
struct TAbSfFast {
    uint8_t Value;
    uint8_t Bits;
    uint16_t Node;
};

struct TAbSfNode {
    uint16_t Child[2] = {0, 0};  // 0: no such node (the root is never anyone's child)
    bool HasValue = false;
    uint8_t Value = 0;
};

struct TAbSfTree {
    int32_t Count = 0;      // 256 for the literal tree, 64 for the length and distance trees
    int32_t MaxLength = 0;  // the longest bit length the description gave
    TAbSfEntry Entry[kMaxEntries];
    int32_t NodeCount = 0;
    TAbSfNode Node[kMaxEntries * kMaxBitLength + 1];
    TAbSfFast Fast[1 << kFastBits];
};

// Node 0 is the root; a node's children are the nodes reached by a 0 or a 1 bit. A node at
// depth d holds the value of the first entry, in sorted order, whose code is exactly the d bits
// that lead there. An entry whose reversed code has bits set beyond its length matches nothing
// and does not enter the trie.
void BuildShannonFanoTrie(TAbSfTree& Tree) {
    Tree.NodeCount = 1;
    Tree.Node[0] = TAbSfNode{};
    for (int32_t I = 0; I < Tree.Count; ++I) {
        const TAbSfEntry& E = Tree.Entry[I];
        if (E.BitLength == 0) continue;
        if (E.BitLength < kMaxBitLength && (E.Code >> E.BitLength) != 0) continue;
        int32_t At = 0;
        for (int32_t Bit = 0; Bit < E.BitLength; ++Bit) {
            const int32_t Way = (E.Code >> Bit) & 1;
            if (Tree.Node[At].Child[Way] == 0) {
                Tree.Node[Tree.NodeCount] = TAbSfNode{};
                Tree.Node[At].Child[Way] = static_cast<uint16_t>(Tree.NodeCount++);
            }
            At = Tree.Node[At].Child[Way];
        }
        if (!Tree.Node[At].HasValue) {
            Tree.Node[At].HasValue = true;
            Tree.Node[At].Value = E.Value;
        }
    }
}

// Walks the trie for every pattern of kFastBits bits, with the rules of the bit-by-bit walk:
// a pattern that leaves the trie, or passes the longest length without a value, takes the
// longest length and gives 0.
void BuildShannonFanoFast(TAbSfTree& Tree) {
    const int32_t Longest = std::max<int32_t>(Tree.MaxLength, 1);
    for (int32_t P = 0; P < (1 << kFastBits); ++P) {
        TAbSfFast F{0, static_cast<uint8_t>(Longest), 0};
        int32_t At = 0;
        for (int32_t Bits = 1; Bits <= kFastBits; ++Bits) {
            if (Bits > Longest) break;
            const int32_t Next = Tree.Node[At].Child[(P >> (Bits - 1)) & 1];
            if (Next == 0) break;
            At = Next;
            if (Tree.Node[At].HasValue) {
                F = {Tree.Node[At].Value, static_cast<uint8_t>(Bits), 0};
                break;
            }
            if (Bits == kFastBits && Longest > kFastBits) F = {0, 0, static_cast<uint16_t>(At)};
        }
        Tree.Fast[P] = F;
    }
}

// The value of the code that starts Held (the next bit lowest; at least 16 bits there) and, in
// Used, the bits it takes: the table answers codes of up to kFastBits bits, the trie the rest,
// with the rules of the bit-by-bit walk.
inline uint8_t LookUpSymbol(const TAbSfTree& Tree, uint64_t Held, uint32_t& Used) {
    const TAbSfFast& F = Tree.Fast[Held & ((1u << kFastBits) - 1)];
    Used = F.Bits;
    if (Used != 0) return F.Value;
    const int32_t Longest = std::max<int32_t>(Tree.MaxLength, 1);
    Used = static_cast<uint32_t>(Longest);
    int32_t At = F.Node;
    for (int32_t Bits = kFastBits + 1; Bits <= Longest; ++Bits) {
        const int32_t Next = Tree.Node[At].Child[(Held >> (Bits - 1)) & 1];
        if (Next == 0) break;
        At = Next;
        if (Tree.Node[At].HasValue) {
            Used = static_cast<uint32_t>(Bits);
            return Tree.Node[At].Value;
        }
    }
    return 0;
}

// Reads a tree description of N entries and builds the codes and the decoding trie.
void ReadShannonFanoTree(TAbBitReader& In, TAbSfTree& Tree, int32_t N) {
    Tree.Count = N;
    Tree.MaxLength = 0;
    for (int32_t I = 0; I < N; ++I) Tree.Entry[I] = {0, static_cast<uint8_t>(I), 0};

    const int32_t DescBytes = In.ReadBits(8) + 1;
    int32_t Filled = 0;
    for (int32_t D = 0; D < DescBytes; ++D) {
        const int32_t B = In.ReadBits(8);
        // Past the end the description is junk; the item decodes nothing more after it.
        if (In.AtEnd()) break;
        const int32_t BitLength = (B & 15) + 1;
        const int32_t Repeat = (B >> 4) + 1;
        if (Filled + Repeat > N) throw EAbZipInvalid();
        for (int32_t R = 0; R < Repeat; ++R) Tree.Entry[Filled++].BitLength = static_cast<uint8_t>(BitLength);
        Tree.MaxLength = std::max<int32_t>(Tree.MaxLength, BitLength);
    }

    std::sort(Tree.Entry, Tree.Entry + N, [](const TAbSfEntry& A, const TAbSfEntry& B) {
        return A.BitLength != B.BitLength ? A.BitLength < B.BitLength : A.Value < B.Value;
    });

    uint16_t Code = 0;
    uint32_t Increment = 0;
    int32_t LastLength = 0;
    for (int32_t I = N - 1; I >= 0; --I) {
        Code = static_cast<uint16_t>(Code + Increment);
        if (Tree.Entry[I].BitLength != LastLength) {
            LastLength = Tree.Entry[I].BitLength;
            Increment = 1u << (16 - LastLength);
        }
        uint32_t Reversed = Code;
        Reverse16(Reversed);
        Tree.Entry[I].Code = static_cast<uint16_t>(Reversed);
    }

    BuildShannonFanoTrie(Tree);
    BuildShannonFanoFast(Tree);
}

// One bit at a time, as the entries' bit lengths demand. A bit pattern no entry owns still
// takes bits up to the longest length in the tree (at least one bit) before it gives 0.
uint8_t DecodeShannonFano(TAbBitReader& In, const TAbSfTree& Tree) {
    const int32_t Longest = std::max<int32_t>(Tree.MaxLength, 1);
    In.Refill();
    if (In.BitCount() >= 16) {
        // The 16 bits a code can take are at hand, from this chunk: look the code up.
        uint32_t Used;
        const uint8_t Value = LookUpSymbol(Tree, In.PeekBits(), Used);
        In.DropBits(Used);
        return Value;
    }
    int32_t At = 0;
    for (int32_t Bits = 1; Bits <= Longest; ++Bits) {
        const int32_t Way = In.ReadBits(1);
        if (At >= 0) {
            const int32_t Next = Tree.Node[At].Child[Way];
            At = Next == 0 ? -1 : Next;
            if (At >= 0 && Tree.Node[At].HasValue) return Tree.Node[At].Value;
        }
    }
    return 0;
}

}  // namespace

void AbExplode(TAbDecodeIO& IO) {
    TAbBitReader& In = IO.In();
    const int32_t DictionaryBits = IO.DictionaryKind() == 2 ? 7 : 6;
    const bool HasLiteralTree = IO.TreeCount() == 3;
    const int32_t MinMatch = IO.TreeCount();

    auto Literals = HasLiteralTree ? std::make_unique<TAbSfTree>() : nullptr;
    auto Lengths = std::make_unique<TAbSfTree>();
    auto Distances = std::make_unique<TAbSfTree>();
    if (Literals) ReadShannonFanoTree(In, *Literals, 256);
    ReadShannonFanoTree(In, *Lengths, 64);
    ReadShannonFanoTree(In, *Distances, 64);

    TAbLegacyWriter Writer(IO);

    // An item takes at most 48 bits (flag, 7 raw distance bits, two codes of up to 16 bits, 8
    // extra length bits): while the bit buffer can hold that many, items are decoded from it;
    // the careful loop below takes the rest of each chunk.
    TAbBitCursor Bits(In);
    auto Decode = [&Bits](const TAbSfTree& Tree) -> uint8_t {
        uint32_t Used;
        const uint8_t Value = LookUpSymbol(Tree, Bits.Peek(), Used);
        Bits.Skip(Used);
        return Value;
    };

    try {
        while (!In.AtEnd() && Writer.Count() < IO.ExpectedSize()) {
            if (Bits.Ensure(48)) {
                if (Bits.Take(1) != 0) {
                    Writer.Emit(Literals ? Decode(*Literals) : static_cast<uint8_t>(Bits.Take(8)));
                    continue;
                }
                int32_t Distance = static_cast<int32_t>(Bits.Take(static_cast<uint32_t>(DictionaryBits)));
                Distance |= static_cast<int32_t>(Decode(*Distances)) << DictionaryBits;
                int32_t Length = Decode(*Lengths);
                if (Length == 63) Length += static_cast<int32_t>(Bits.Take(8));
                Length += MinMatch;
                Writer.Copy(Writer.Count() - (Distance + 1), Length);
                continue;
            }
            if (In.ReadBits(1) != 0) {
                Writer.Emit(Literals ? DecodeShannonFano(In, *Literals) : static_cast<uint8_t>(In.ReadBits(8)));
                continue;
            }
            int32_t Distance = In.ReadBits(DictionaryBits);
            Distance |= static_cast<int32_t>(DecodeShannonFano(In, *Distances)) << DictionaryBits;
            int32_t Length = DecodeShannonFano(In, *Lengths);
            if (Length == 63) Length += In.ReadBits(8);
            Length += MinMatch;
            Writer.Copy(Writer.Count() - (Distance + 1), Length);
        }
    } catch (...) {
        Writer.Close();
        throw;
    }
    Bits.Leave();
    Writer.Close();
}
