// Inflate: the decoder of deflated zip items (method 8, the format of RFC 1951), and of
// Deflate64 (method 9), the same format with a 64 KB window: distance codes 30 and 31 reach
// 32769 to 65536 bytes back, and length code 285 stands for 3 + 16 extra bits (3 to 65538)
// instead of 258. Both share the tables, the fast loop and the careful path; what differs is
// picked by the symbol kinds the tables are built for and by a wide variant of the fast loop.
//
// How it works
// ------------
// A deflate stream is a chain of blocks. Each starts with a final-block bit and a two-bit type:
// stored (byte-aligned LEN, its complement NLEN, then LEN raw bytes), fixed Huffman (the code
// tables of the RFC) or dynamic Huffman (the block carries its own code lengths, themselves
// Huffman coded with a small "precode"). A Huffman block is a sequence of literals, an end
// code, and (length, distance) pairs that copy earlier output, up to 32768 bytes back.
//
// Codes are decoded by table lookup on the next bits of the stream, least significant first.
// Each table has a main part indexed by a fixed number of bits (11 for literal/length codes,
// 8 for distances, 7 for the precode); a code longer than that finds, in its main entry, a
// pointer to a subtable indexed by the following bits. One 32-bit entry says all there is to
// know about a code: how many bits to remove (code and extra bits together), how long the
// code alone is, what kind of symbol it is, and its value (a literal byte, or the base of a
// length or distance, to which the extra bits are added). Codes are canonical, so a table is
// filled from the code lengths alone; a code set whose lengths do not fit (over-subscribed) or
// leave codes unused (incomplete) is refused, except the fixed distance code (codes 30 and 31
// are unused) and a set made of one single one-bit code. Unused codes of an accepted set, the
// fixed literal/length codes 286 and 287 and the fixed distance codes 30 and 31 decode as
// invalid: meeting one fails the block.
//
// Why it is fast
// --------------
// Bits come from a 64-bit buffer. While at least eight bytes of the current input chunk are
// left, one unaligned 8-byte load tops the buffer up to 56 or more bits, which is enough for a
// whole literal/length code, its extra bits, a distance code and its extra bits, so the main
// loop decodes a full symbol (or up to three literals) per refill without further checks. The
// loop is built twice, plain and for processors with BMI2 (one-instruction variable shifts and
// masks), and picked at run time; it keeps the bit count in the low byte of a word from which
// each symbol subtracts its whole table entry, and looks the next code up before a match is
// copied. Output goes straight into the driver's output buffer, where the last 32 KB of output
// stay in front of the pending bytes and serve as the history window: no second copy of every
// byte. Copies with distances of eight or more move eight bytes at a time, five words before
// the first test of the length (overlapping writes are fine because each load reads bytes that
// are already final), distance one is a byte fill. The fixed tables are built once per
// process; a dynamic block's table is filled by writing each short code once and doubling the
// table up to its width, as libdeflate does, each entry being a per-symbol base plus the code
// length; the code lengths themselves are read several per refill. Nothing of the history is
// cleared for a new item: a copy reaching before its first byte clears it then.
//
// The careful path
// ----------------
// The driver reads the input in chunks of 4096 bytes, and reading a chunk can fail (a source
// that ends inside the item) or move to the next disk of a spanned set. So the moment a chunk
// is read must follow from the stream alone: then the output produced before a failed read,
// the errors and their order, and the place where the end of the input is noticed are always
// the same. Near a chunk's end, where the fast loop stops, the careful path takes over: it
// decodes one code at a time, and reads the next chunk exactly when the bits it wants for the
// next step are not all held (the bit reader reads a chunk at no other moment, AbBitReader.h).
// What it wants is this:
//   - a header field, the extra bits of a length or distance, a stored block's LEN and NLEN:
//     their width;
//   - a Huffman code: bits by levels of a fixed layout, before the code's length is known. A
//     code set is seen as a first level R bits wide (R = 9 for a dynamic block's literal/
//     length codes, 6 for its distances, 7 and 5 for the fixed ones, 7 for the precode; but
//     no more than the longest code and no less than the shortest) and, for longer codes,
//     sublevels of at most R bits each. A sublevel is opened for the first code (in canonical
//     order) that fits none of the levels open; it is as wide as that code needs and wider
//     while the codes of the next lengths cannot fill it, and it is closed once the codes have
//     moved past its prefix. A code of R bits or fewer wants R bits; a longer one wants the
//     bits of the levels above its sublevel plus that sublevel's whole width.
// That count comes with every table entry ("Wanted"), worked out when the table is built
// (CarefulWants), since the fast path's tables are laid out otherwise (11 and 8 bits wide).
// The fast loop only reads ahead in the current chunk, so which path decoded the bits before
// makes no difference. Flushes happen at fixed byte counts too, and bytes decoded past a flush
// point at which the progress handler aborts are dropped. Past the expected size the flush
// point is the next byte, and that flush fails the item (AbDecodeIO.h), so the loops need no
// test of their own for output beyond the item's size.
//
// End of input
// ------------
// Past the item's last byte the bit reader hands out copies of that byte (zeros for an item
// without bytes). Huffman decoding stops at a symbol boundary once no real input bit is left
// (a symbol that straddles the end is still completed with those copies); the block then
// counts as finished
// and inflating ends there, also when the block was not the final one, so a truncated stream
// can never keep the decoder running. The CRC-32 check afterwards reports the damage.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbInflateCore.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace {

// ---- Table entries ---------------------------------------------------------------------------
//   bits  0..7   bits to remove: the code (at its table level) plus its extra bits; for a
//                subtable pointer, the main table's width
//   bits  8..11  the code's length at its level; for a subtable pointer, the subtable's width
//   bit  12      end of block
//   bit  13      subtable pointer
//   bit  14      exceptional: end of block, subtable pointer or invalid code
//   bit  15      literal
//   bits 16..31  literal byte, length or distance base, precode symbol, or subtable start
constexpr uint32_t EntryEndOfBlock = 0x1000;
constexpr uint32_t EntrySubtable = 0x2000;
constexpr uint32_t EntryExceptional = 0x4000;
constexpr uint32_t EntryLiteral = 0x8000;
constexpr uint32_t EntryInvalid = EntryExceptional;

constexpr uint32_t MakeEntry(uint32_t Value, uint32_t Flags, uint32_t CodeLength, uint32_t Remove) {
    return (Value << 16) | Flags | (CodeLength << 8) | Remove;
}
// Never above 31 (Deflate64's 16 extra length bits after a 15-bit code), so six bits carry it; a
// shift by it then needs no further masking.
inline uint32_t EntryRemove(uint32_t Entry) { return Entry & 63; }
inline uint32_t EntryCodeLength(uint32_t Entry) { return (Entry >> 8) & 0xF; }
inline uint32_t EntryValue(uint32_t Entry) { return Entry >> 16; }

constexpr uint32_t LitTableBits = 11;
constexpr uint32_t DistTableBits = 8;
constexpr uint32_t PrecodeTableBits = 7;
// The largest tables complete codes can need with these main widths (288 symbols, 11 bits;
// 32 symbols, 8 bits; maximum code length 15), as counted for libdeflate's decoder.
constexpr uint32_t LitEnough = 2342;
constexpr uint32_t DistEnough = 402;

// The careful rule's first-level widths (R in the essay).
constexpr uint32_t FixedLitCarefulBits = 7;
constexpr uint32_t FixedDistCarefulBits = 5;
constexpr uint32_t PrecodeCarefulBits = 7;
constexpr uint32_t DynamicLitCarefulBits = 9;
constexpr uint32_t DynamicDistCarefulBits = 6;

constexpr uint32_t MaxCodeLength = 15;
constexpr uint32_t LitSymbols = 288;
constexpr uint32_t DistSymbols = 30;
constexpr uint32_t MaxHLit = 286;
constexpr uint32_t MaxHDist = 30;
constexpr uint32_t MaxHDist64 = 32;

constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                   33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Deflate64: length code 285 is 3 plus 16 extra bits; distance codes 30 and 31 exist.
constexpr uint16_t Length64Base285 = 3;
constexpr uint8_t Length64Extra285 = 16;
constexpr uint16_t Dist64Base[2] = {32769, 49153};
constexpr uint8_t Dist64Extra = 14;
const uint8_t CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class TAbSymbolKind { Precode, LitLen, Dist, LitLen64, Dist64 };

// Code-length symbols 16 to 18 stand for runs: 16 repeats the previous length 3 to 6 times (2
// extra bits), 17 writes 3 to 10 zeros (3 extra bits), 18 writes 11 to 138 zeros (7 extra
// bits). Before the first length, "the previous length" is 0.
constexpr uint32_t RunExtraBits[3] = {2, 3, 7};
constexpr uint32_t RunBase[3] = {3, 3, 11};

// Puts what code-length Symbol stands for at Lengths[I] and moves I past it: the length itself
// (0 to 15), or the run of a symbol 16 to 18 whose extra bits hold Extra. Prev is the last
// length put. False when a run would pass Total.
inline bool PutCodeLengths(uint32_t Symbol, uint32_t Extra, uint8_t* Lengths, uint32_t& I, uint32_t Total,
                           uint8_t& Prev) {
    if (Symbol < 16) {
        Lengths[I++] = uint8_t(Symbol);
        Prev = uint8_t(Symbol);
        return true;
    }
    const uint32_t Repeat = RunBase[Symbol - 16] + Extra;
    if (I + Repeat > Total) return false;
    if (Symbol != 16) Prev = 0;
    std::fill_n(Lengths + I, Repeat, Prev);
    I += Repeat;
    return true;
}

// Past the item's last byte inflate is handed copies of that byte (see the end of the essay).
constexpr TAbPastEnd PastEnd = TAbPastEnd::ItemLastByte;

}  // namespace

// A decoding table: entries and, for each, the bits the careful path wants held before it
// takes the code (see the essay).
struct TAbInflateTable {
    uint32_t TableBits = 0;
    uint32_t Entries[LitEnough];
    uint8_t Wanted[LitEnough];
};

struct TAbInflateTables {
    TAbInflateTable Precode;
    TAbInflateTable Lit;
    TAbInflateTable Dist;
};

namespace {

// Results of BuildDecodeTable.
constexpr int BuildComplete = 0;
constexpr int BuildIncomplete = 1;
constexpr int BuildOverSubscribed = 2;

// Each symbol's table entry without its code: the entry of a code of length K (at its table
// level) is the base plus K in the code-length field and K more bits to remove. So filling a
// table takes one addition per code, without asking what kind of symbol it is. The last slot of
// each kind is the filler's, an unused code of an accepted set.
struct TAbEntryBases {
    uint32_t LitLen[LitSymbols + 1];
    uint32_t Dist[32 + 1];
    uint32_t Precode[19 + 1];
    uint32_t LitLen64[LitSymbols + 1];
    uint32_t Dist64[32 + 1];
};
constexpr uint32_t LitLenFiller = LitSymbols;
constexpr uint32_t DistFiller = 32;
constexpr uint32_t PrecodeFiller = 19;

constexpr TAbEntryBases MakeEntryBases() {
    TAbEntryBases B{};
    for (uint32_t S = 0; S <= LitLenFiller; ++S) {
        if (S < 256)
            B.LitLen[S] = MakeEntry(S, EntryLiteral, 0, 0);
        else if (S == 256)
            B.LitLen[S] = MakeEntry(0, EntryExceptional | EntryEndOfBlock, 0, 0);
        else if (S <= 285)
            B.LitLen[S] = MakeEntry(LengthBase[S - 257], 0, 0, LengthExtra[S - 257]);
        else
            B.LitLen[S] = MakeEntry(0, EntryInvalid, 0, 0);  // 286, 287, filler
    }
    for (uint32_t S = 0; S <= DistFiller; ++S)
        B.Dist[S] = S < DistSymbols ? MakeEntry(DistBase[S], 0, 0, DistExtra[S]) : MakeEntry(0, EntryInvalid, 0, 0);
    for (uint32_t S = 0; S <= PrecodeFiller; ++S)
        B.Precode[S] = S < PrecodeFiller ? MakeEntry(S, 0, 0, 0) : MakeEntry(0, EntryInvalid, 0, 0);
    for (uint32_t S = 0; S <= LitLenFiller; ++S) B.LitLen64[S] = B.LitLen[S];
    B.LitLen64[285] = MakeEntry(Length64Base285, 0, 0, Length64Extra285);
    for (uint32_t S = 0; S <= DistFiller; ++S) B.Dist64[S] = B.Dist[S];
    B.Dist64[30] = MakeEntry(Dist64Base[0], 0, 0, Dist64Extra);
    B.Dist64[31] = MakeEntry(Dist64Base[1], 0, 0, Dist64Extra);
    return B;
}
constexpr TAbEntryBases EntryBases = MakeEntryBases();

inline uint32_t EntryForCode(uint32_t Base, uint32_t CodeLength) { return Base + CodeLength * 0x101; }

// For a set without codes: every lookup meets an invalid code.
void FillEmpty(TAbInflateTable& Table, uint32_t TableBits) {
    Table.TableBits = TableBits;
    std::fill_n(Table.Entries, size_t(1) << TableBits, MakeEntry(0, EntryInvalid, 0, 0));
    std::fill_n(Table.Wanted, size_t(1) << TableBits, uint8_t(0));
}

// Lays a code set out in the careful rule's levels (a first level of Lookup bits, sublevels
// below it) and gives each code longer than Lookup (in canonical order, fillers last) the bits
// the careful path wants for it: the bits of the levels above its sublevel plus the
// sublevel's width. (The codes of Lookup bits or fewer all sit in the first level and want
// Lookup bits.) A sublevel is opened for the first code that does not fit the levels open so
// far; its width starts at what that code needs and grows while the codes of the next
// lengths cannot fill it; a level is closed when the codes have moved on past its prefix.
// Start is the canonical code, most significant bit first, of the first code longer than
// Lookup, as a code of Lookup + 1 bits.
void CarefulWants(const uint32_t Counts[], uint32_t MaxLength, uint32_t Lookup, uint32_t Start, uint8_t Wanted[]) {
    // The first level is open, with nothing consumed before it.
    int32_t Level = 0;
    int32_t Consumed = 0;
    uint32_t Canonical = Start;
    uint32_t Prefix[MaxCodeLength + 1] = {};
    uint32_t Width[MaxCodeLength + 1] = {};
    uint32_t Index = 0;
    const int32_t L = int32_t(Lookup);
    for (uint32_t K = Lookup + 1; K <= MaxLength; ++K) {
        for (int32_t Left = int32_t(Counts[K]); Left-- > 0;) {
            // The code as its bits arrive, first bit lowest.
            const uint32_t Code = AbReverseCode(Canonical, K);
            while (int32_t(K) > Consumed + L) {
                ++Level;
                Consumed += L;
                const int32_t Limit = std::min(int32_t(MaxLength) - Consumed, L);
                int32_t J = int32_t(K) - Consumed;
                if ((int32_t(1) << J) > Left + 1) {
                    int32_t Free = (int32_t(1) << J) - (Left + 1);
                    uint32_t M = K;
                    if (J < Limit) {
                        while (++J < Limit) {
                            Free <<= 1;
                            ++M;
                            if (Free <= int32_t(Counts[M])) break;
                            Free -= int32_t(Counts[M]);
                        }
                    }
                }
                Width[Level] = uint32_t(J);
                Prefix[Level] = Code;
            }
            Wanted[Index++] = uint8_t(uint32_t(Consumed) + Width[Level]);
            // After the last code the canonical code is 2^K, which reverses to 0.
            const uint32_t Next = AbReverseCode(++Canonical, K);
            while (Level > 0 && (Next & ((uint32_t(1) << Consumed) - 1)) != Prefix[Level]) {
                --Level;
                Consumed -= L;
            }
        }
        Canonical <<= 1;
    }
}

// Builds Table from Count code lengths. Returns BuildComplete (also for a set without codes,
// and for a single one-bit code), BuildIncomplete or BuildOverSubscribed. An incomplete set is
// only laid out when AcceptIncomplete is set; its unused codes become invalid entries.
// Lookup is the careful rule's first-level width for the set (see CarefulWants).
int BuildDecodeTable(const uint8_t* Lengths, uint32_t Count, TAbSymbolKind Kind, uint32_t TableBits, uint32_t Lookup,
                     bool AcceptIncomplete, TAbInflateTable& Table) {
    uint32_t Counts[MaxCodeLength + 1] = {};
    for (uint32_t S = 0; S < Count; ++S) ++Counts[Lengths[S]];
    const uint32_t Unused = Counts[0];
    Counts[0] = 0;
    uint32_t MinLength = 0;
    uint32_t MaxLength = 0;
    for (uint32_t K = 1; K <= MaxCodeLength; ++K) {
        if (Counts[K] == 0) continue;
        if (MinLength == 0) MinLength = K;
        MaxLength = K;
    }
    if (MaxLength == 0) {
        FillEmpty(Table, TableBits);
        return BuildComplete;
    }

    // Code space left after each length, in codes of that length.
    int32_t Left = int32_t(1) << MinLength;
    for (uint32_t K = MinLength; K < MaxLength; ++K) {
        Left -= int32_t(Counts[K]);
        if (Left < 0) return BuildOverSubscribed;
        Left <<= 1;
    }
    Left -= int32_t(Counts[MaxLength]);
    if (Left < 0) return BuildOverSubscribed;
    const int Result = (Left != 0 && MaxLength != 1) ? BuildIncomplete : BuildComplete;
    if (Result == BuildIncomplete && !AcceptIncomplete) return Result;

    // Unused codes of the longest length complete the set as fillers (invalid codes).
    Counts[MaxLength] += uint32_t(Left);

    // Symbols sorted by code length, then by value; fillers after all of them. Symbols without
    // a code go in front, which spares a test per symbol, and are skipped.
    const bool IsLit = Kind == TAbSymbolKind::LitLen || Kind == TAbSymbolKind::LitLen64;
    const bool IsDist = Kind == TAbSymbolKind::Dist || Kind == TAbSymbolKind::Dist64;
    const uint32_t* Bases = Kind == TAbSymbolKind::LitLen     ? EntryBases.LitLen
                            : Kind == TAbSymbolKind::LitLen64 ? EntryBases.LitLen64
                            : Kind == TAbSymbolKind::Dist     ? EntryBases.Dist
                            : Kind == TAbSymbolKind::Dist64   ? EntryBases.Dist64
                                                              : EntryBases.Precode;
    const uint32_t Filler = IsLit ? LitLenFiller : IsDist ? DistFiller : PrecodeFiller;
    uint32_t SortedAll[LitSymbols + 32];
    uint32_t Offset[MaxCodeLength + 2];
    Offset[0] = 0;
    Offset[1] = Unused;
    for (uint32_t K = 1; K <= MaxCodeLength; ++K) Offset[K + 1] = Offset[K] + Counts[K];
    for (uint32_t S = 0; S < Count; ++S) SortedAll[Offset[Lengths[S]]++] = S;
    for (uint32_t F = 0; F < uint32_t(Left); ++F) SortedAll[Offset[MaxLength]++] = Filler;
    const uint32_t* const Sorted = SortedAll + Unused;

    // What the careful path needs to know: the bits it wants for each code.
    const uint32_t ClampedLookup = std::min(std::max(Lookup, MinLength), MaxLength);
    uint8_t Wanted[LitSymbols + 32 + 1];
    uint32_t ShortCodes = 0;
    uint32_t LongStart = 0;  // canonical code of the first code longer than ClampedLookup
    for (uint32_t K = MinLength; K <= ClampedLookup; ++K) {
        ShortCodes += Counts[K];
        LongStart = (LongStart + Counts[K]) << 1;
    }
    std::memset(Wanted, int(ClampedLookup), ShortCodes);
    CarefulWants(Counts, MaxLength, ClampedLookup, LongStart, Wanted + ShortCodes);

    Table.TableBits = TableBits;
    const uint32_t MainSize = uint32_t(1) << TableBits;
    const uint32_t Capacity = IsLit ? LitEnough : (IsDist ? DistEnough : MainSize);
    uint32_t TableEnd = MainSize;
    uint32_t SubPrefix = ~uint32_t(0);
    uint32_t SubStart = 0;
    uint32_t SubBits = 0;
    uint32_t Code = 0;  // canonical code, most significant bit first
    uint32_t Index = 0;

    // Codes that fit the main table. The table is built up from the width of the shortest
    // code: each code is written once, at its reversed code in a table as wide as the code;
    // before the codes of the next length come, the table is doubled by copying it behind
    // itself, which repeats every entry at each index with the same low bits, as a lookup
    // with more bits than the code has must find it. Slots that belong to longer codes are
    // written by those codes, or hold a subtable pointer, before the table is complete.
    uint32_t Width = std::min(MinLength, TableBits);
    auto DoubleTo = [&Table, &Width](uint32_t NewWidth) {
        for (; Width < NewWidth; ++Width) {
            const uint32_t Size = uint32_t(1) << Width;
            std::memcpy(Table.Entries + Size, Table.Entries, Size * sizeof(Table.Entries[0]));
            std::memcpy(Table.Wanted + Size, Table.Wanted, Size);
        }
    };
    uint32_t K = MinLength;
    for (; K <= MaxLength && K <= TableBits; ++K) {
        DoubleTo(K);
        for (uint32_t C = 0; C < Counts[K]; ++C, ++Index, ++Code) {
            const uint32_t Rev = AbReverseCode(Code, K);
            Table.Entries[Rev] = EntryForCode(Bases[Sorted[Index]], K);
            Table.Wanted[Rev] = Wanted[Index];
        }
        Code <<= 1;
    }
    DoubleTo(TableBits);

    // Longer codes go to subtables hooked into the main table.
    for (; K <= MaxLength; ++K) {
        for (uint32_t C = 0; C < Counts[K]; ++C, ++Index, ++Code) {
            const uint32_t Rev = AbReverseCode(Code, K);
            const uint32_t Prefix = Rev & (MainSize - 1);
            if (Prefix != SubPrefix) {
                // A new subtable: wide enough for this code, and wider while the codes of this
                // and the next lengths cannot fill it.
                SubPrefix = Prefix;
                SubStart = TableEnd;
                SubBits = K - TableBits;
                uint32_t Used = Counts[K] - C;
                while (Used < (uint32_t(1) << SubBits)) {
                    ++SubBits;
                    if (TableBits + SubBits > MaxCodeLength)
                        return BuildOverSubscribed;  // cannot happen for a complete set
                    Used = (Used << 1) + Counts[TableBits + SubBits];
                }
                TableEnd = SubStart + (uint32_t(1) << SubBits);
                if (TableEnd > Capacity) return BuildOverSubscribed;  // likewise
                Table.Entries[Prefix] = MakeEntry(SubStart, EntryExceptional | EntrySubtable, SubBits, TableBits);
                Table.Wanted[Prefix] = 0;
            }
            const uint32_t SubLength = K - TableBits;
            const uint32_t Entry = EntryForCode(Bases[Sorted[Index]], SubLength);
            for (uint32_t I = Rev >> TableBits; I < (uint32_t(1) << SubBits); I += uint32_t(1) << SubLength) {
                Table.Entries[SubStart + I] = Entry;
                Table.Wanted[SubStart + I] = Wanted[Index];
            }
        }
        Code <<= 1;
    }
    return Result;
}

struct TAbFixedTables {
    TAbInflateTable Lit;
    TAbInflateTable Dist;
};

TAbFixedTables* MakeFixedTables(bool Deflate64) {
    auto* T = new TAbFixedTables;
    uint8_t Lengths[LitSymbols];
    std::fill(Lengths, Lengths + 144, uint8_t(8));
    std::fill(Lengths + 144, Lengths + 256, uint8_t(9));
    std::fill(Lengths + 256, Lengths + 280, uint8_t(7));
    std::fill(Lengths + 280, Lengths + 288, uint8_t(8));
    BuildDecodeTable(Lengths, LitSymbols, Deflate64 ? TAbSymbolKind::LitLen64 : TAbSymbolKind::LitLen, LitTableBits,
                     FixedLitCarefulBits, false, T->Lit);
    // Deflate's fixed distance code is incomplete (codes 30 and 31 unused) and accepted as
    // such; Deflate64 uses all 32 codes.
    const uint32_t Count = Deflate64 ? 32 : DistSymbols;
    std::fill(Lengths, Lengths + Count, uint8_t(5));
    BuildDecodeTable(Lengths, Count, Deflate64 ? TAbSymbolKind::Dist64 : TAbSymbolKind::Dist, DistTableBits,
                     FixedDistCarefulBits, !Deflate64, T->Dist);
    return T;
}

// The fixed codes never change: built once, on first use.
const TAbFixedTables& FixedTables(bool Deflate64) {
    if (Deflate64) {
        static const TAbFixedTables* Tables64 = MakeFixedTables(true);
        return *Tables64;
    }
    static const TAbFixedTables* Tables = MakeFixedTables(false);
    return *Tables;
}

inline uint64_t Load64(const uint8_t* P) { return AbLoad64(P); }
inline void Store64(uint8_t* P, uint64_t V) { std::memcpy(P, &V, 8); }

// Copies Length bytes from Distance back to Out; returns the new end. Overlapping copies
// repeat the bytes just written. May write up to 39 bytes beyond the end (the buffer has room).
AB_ALWAYS_INLINE uint8_t* CopyMatch(uint8_t* Out, uint32_t Distance, uint32_t Length) {
    const uint8_t* Src = Out - Distance;
    uint8_t* const End = Out + Length;
    if (Distance >= 8) {
        // Most matches are 40 bytes long or shorter (94 in 100 over the benchmark corpus): five
        // words cover them, and the test for a longer one is then easy to predict, where a
        // loop of shorter steps would end after a varying count. Each word is read only after
        // the words before it are written, which is all an overlapping copy needs.
        Store64(Out, Load64(Src));
        Store64(Out + 8, Load64(Src + 8));
        Store64(Out + 16, Load64(Src + 16));
        Store64(Out + 24, Load64(Src + 24));
        Store64(Out + 32, Load64(Src + 32));
        Src += 40;
        Out += 40;
        while (Out < End) {
            Store64(Out, Load64(Src));
            Store64(Out + 8, Load64(Src + 8));
            Src += 16;
            Out += 16;
        }
    } else if (Distance == 1) {
        const uint64_t Fill = uint64_t(*Src) * 0x0101010101010101ULL;
        do {
            Store64(Out, Fill);
            Store64(Out + 8, Fill);
            Out += 16;
        } while (Out < End);
    } else {
        // Periods of 2 to 7 bytes: a word at a time, each one period after the last. Of the
        // bytes a word reads, the first Distance are final (written before it, or by the word
        // before); the rest are not yet, and the next word writes over them.
        do {
            Store64(Out, Load64(Src));
            Out += Distance;
            Src += Distance;
        } while (Out < End);
    }
    return End;
}

// The same for 16-bit output (a chunk decoded without its window): 16 bytes (8 values) a step
// where the distance allows, the first 40 values without a test, as above. May write up to
// 47 values beyond the end.
AB_ALWAYS_INLINE uint16_t* CopyMatch(uint16_t* Out, uint32_t Distance, uint32_t Length) {
    const uint16_t* Src = Out - Distance;
    uint16_t* const End = Out + Length;
    auto Copy16 = [](uint16_t* To, const uint16_t* From) {
        Store64(reinterpret_cast<uint8_t*>(To), Load64(reinterpret_cast<const uint8_t*>(From)));
        Store64(reinterpret_cast<uint8_t*>(To + 4), Load64(reinterpret_cast<const uint8_t*>(From + 4)));
    };
    if (Distance >= 8) {
        Copy16(Out, Src);
        Copy16(Out + 8, Src + 8);
        Copy16(Out + 16, Src + 16);
        Copy16(Out + 24, Src + 24);
        Copy16(Out + 32, Src + 32);
        Src += 40;
        Out += 40;
        while (Out < End) {
            Copy16(Out, Src);
            Src += 8;
            Out += 8;
        }
    } else if (Distance >= 4) {
        do {
            Store64(reinterpret_cast<uint8_t*>(Out), Load64(reinterpret_cast<const uint8_t*>(Src)));
            Src += 4;
            Out += 4;
        } while (Out < End);
    } else {
        do *Out++ = *Src++;
        while (Out < End);
    }
    return End;
}

// ---- Fast loop -------------------------------------------------------------------------------

// What the fast loop works on, in registers while it runs. Count is the number of valid bits
// in Bits, kept in its low byte only: each symbol subtracts its whole table entry, whose low
// byte is the bits to remove, which saves masking that byte out; what lands in the upper bytes
// is never looked at.
// The output is bytes, or for a chunk decoded without its window one 16-bit value per byte
// (AbInflateCore.h), TOut.
template <class TOut>
struct TAbFastStateOf {
    const uint8_t* In;
    const uint8_t* InLimit;  // the last place an 8-byte load may start
    uint64_t Bits;
    uint32_t Count;
    TOut* Out;
    TOut* Point;          // where the pending output must be flushed
    const TOut* History;  // the first byte a copy may read
    // FastHistory: the match that reaches before History, not yet copied.
    uint32_t Length;
    uint32_t Distance;
};

using TAbFastState = TAbFastStateOf<uint8_t>;

enum TAbFastResult { FastStopped, FastEndOfBlock, FastInvalid, FastHistory };

// The fast loop is built twice: for any x86-64 (or other) processor, and for those with BMI2,
// picked at run time. With BMI2 a shift by a count in a register, and keeping the low N bits
// of a word, take one instruction each, where plain x86-64 needs three or four, and the loop is
// made of little else. Defining AB_INFLATE_NO_BMI2 leaves the second one out, which is how the
// plain loop is tested on a processor that has BMI2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(AB_INFLATE_NO_BMI2)
#define AB_INFLATE_BMI2 1
// Not forced inline: it is inlined where the caller is built for BMI2 too, which is the only
// place it is called from.
__attribute__((target("bmi2"))) inline uint64_t KeepLowBitsBmi2(uint64_t V, uint32_t N) { return _bzhi_u64(V, N); }
#endif

// V's low N bits (N below 64).
template <bool Bmi2>
AB_ALWAYS_INLINE uint64_t KeepLowBits(uint64_t V, uint32_t N) {
#ifdef AB_INFLATE_BMI2
    if constexpr (Bmi2) return KeepLowBitsBmi2(V, N);
#endif
    return V & AbLowBits(N);
}

// The extra bits of a length or distance, which follow its code in Saved (the bits as they
// were before the code was removed). Such entries carry no flags, so the bits above the code
// length in the entry's second byte are zero.
template <bool Bmi2>
AB_ALWAYS_INLINE uint32_t ExtraValue(uint64_t Saved, uint32_t Entry) {
    return uint32_t(KeepLowBits<Bmi2>(Saved, Entry & 63) >> ((Entry >> 8) & 63));
}

// Removes the bits of Entry's code (and of the extra bits it counts) from the buffer: the low
// six bits of an entry are the bits it takes, and subtracting the whole entry from Count takes
// the same number off, the higher bits landing beyond the six that count.
AB_ALWAYS_INLINE void Consume(uint64_t& Bits, uint32_t& Count, uint32_t Entry) {
    Bits >>= (Entry & 63);
    Count -= Entry;
}

// Writes the literal of Entry, removes its bits and looks up the entry after it.
template <class TOut>
AB_ALWAYS_INLINE uint32_t TakeLiteral(TOut*& Out, uint64_t& Bits, uint32_t& Count, uint32_t Entry,
                                      const uint32_t* Lit) {
    Consume(Bits, Count, Entry);
    *Out++ = TOut(EntryValue(Entry));
    return Lit[Bits & AbLowBits(LitTableBits)];
}

// Wide is Deflate64's variant: a length with its code and 16 extra bits and a distance with its
// code and 14 extra bits can take 60 bits, more than one refill guarantees, so the buffer is
// topped up again between them when it runs low. That second refill needs eight more bytes of
// the chunk, which the caller's InLimit leaves (WideChunkMargin).
template <bool Bmi2, bool Wide, class TOut = uint8_t>
AB_ALWAYS_INLINE TAbFastResult RunFastLoop(TAbFastStateOf<TOut>& S, const uint32_t* Lit, const uint32_t* Dist) {
    const uint8_t* In = S.In;
    const uint8_t* const InLimit = S.InLimit;
    uint64_t Bits = S.Bits;
    uint32_t Count = S.Count;
    TOut* Out = S.Out;
    TOut* const Point = S.Point;
    const TOut* const History = S.History;
    TAbFastResult Result = FastStopped;

    // The first refill comes before the first lookup; after that, each iteration looks up the
    // next entry as it ends, before its copy, so that the lookup does not wait for the copy.
    // That lookup only reads bits a refill has already loaded: a refill fills all 64 bits of
    // the buffer with input, at most 48 are used per iteration, and the next refill leaves the
    // others as they are.
    AbRefillWord(In, Bits, Count);
    uint32_t Entry = Lit[Bits & AbLowBits(LitTableBits)];
    // Each pass ends in the refill of the loop condition (a continue goes there too).
    do {
        if (Entry & EntryLiteral) {
            // Up to three literals per refill: 3 x 11 bits of code, and the lookup after
            // them, fit in the 56 bits.
            Entry = TakeLiteral(Out, Bits, Count, Entry, Lit);
            if (Entry & EntryLiteral) {
                Entry = TakeLiteral(Out, Bits, Count, Entry, Lit);
                if (Entry & EntryLiteral) Entry = TakeLiteral(Out, Bits, Count, Entry, Lit);
            }
            continue;
        }
        if (Entry & EntryExceptional) {
            // The rare cases, so that a length in the main table is told by two tests: a code
            // longer than the main table, the end of the block, an invalid code.
            if (Entry & EntrySubtable) {
                Bits >>= LitTableBits;
                Count -= LitTableBits;
                Entry = Lit[EntryValue(Entry) + KeepLowBits<Bmi2>(Bits, EntryCodeLength(Entry))];
                if (Entry & EntryLiteral) {
                    Entry = TakeLiteral(Out, Bits, Count, Entry, Lit);
                    continue;
                }
            }
            if (Entry & EntryExceptional) {
                Consume(Bits, Count, Entry);
                Result = (Entry & EntryEndOfBlock) ? FastEndOfBlock : FastInvalid;
                break;
            }
        }

        // A length: its extra bits follow the code and are removed with it.
        const uint64_t Saved = Bits;
        Consume(Bits, Count, Entry);
        const uint32_t Length = EntryValue(Entry) + ExtraValue<Bmi2>(Saved, Entry);
        // A distance takes at most 29 bits, and the lookup after it 11 more of the 64 loaded.
        if constexpr (Wide) {
            if ((Count & 63) < 29) AbRefillWord(In, Bits, Count);
        }

        uint32_t DEntry = Dist[Bits & AbLowBits(DistTableBits)];
        if (DEntry & EntryExceptional) {
            if (DEntry & EntrySubtable) {
                Bits >>= DistTableBits;
                Count -= DistTableBits;
                DEntry = Dist[EntryValue(DEntry) + KeepLowBits<Bmi2>(Bits, EntryCodeLength(DEntry))];
            }
            if (DEntry & EntryExceptional) {
                Consume(Bits, Count, DEntry);
                Result = FastInvalid;
                break;
            }
        }
        const uint64_t DSaved = Bits;
        Consume(Bits, Count, DEntry);
        const uint32_t Distance = EntryValue(DEntry) + ExtraValue<Bmi2>(DSaved, DEntry);
        Entry = Lit[Bits & AbLowBits(LitTableBits)];
        if (Distance > size_t(Out - History)) {
            S.Length = Length;
            S.Distance = Distance;
            Result = FastHistory;
            break;
        }
        Out = CopyMatch(Out, Distance, Length);
    } while (In <= InLimit && Out < Point && AbRefillWord(In, Bits, Count));

    // Hand back what the loop read ahead: the bits beyond Count are the next input bytes,
    // still in the chunk.
    Count &= 63;
    S.Bits = KeepLowBits<Bmi2>(Bits, Count);
    S.Count = Count;
    S.In = In;
    S.Out = Out;
    return Result;
}

TAbFastResult FastLoopGeneric(TAbFastState& S, const uint32_t* Lit, const uint32_t* Dist) {
    return RunFastLoop<false, false>(S, Lit, Dist);
}
TAbFastResult FastLoopGenericWide(TAbFastState& S, const uint32_t* Lit, const uint32_t* Dist) {
    return RunFastLoop<false, true>(S, Lit, Dist);
}

#ifdef AB_INFLATE_BMI2
__attribute__((target("bmi2"))) TAbFastResult FastLoopBmi2(TAbFastState& S, const uint32_t* Lit, const uint32_t* Dist) {
    return RunFastLoop<true, false>(S, Lit, Dist);
}
__attribute__((target("bmi2"))) TAbFastResult FastLoopBmi2Wide(TAbFastState& S, const uint32_t* Lit,
                                                               const uint32_t* Dist) {
    return RunFastLoop<true, true>(S, Lit, Dist);
}
#endif

using TAbFastLoop = TAbFastResult (*)(TAbFastState&, const uint32_t*, const uint32_t*);

bool UseBmi2() {
#ifdef AB_INFLATE_BMI2
    return AbCpuLevel() >= 2 && AbCpuHas(TAbCpuFeature::Bmi2);
#else
    return false;
#endif
}

TAbFastLoop PickFastLoop(bool Wide) {
#ifdef AB_INFLATE_BMI2
    if (UseBmi2()) return Wide ? FastLoopBmi2Wide : FastLoopBmi2;
#endif
    return Wide ? FastLoopGenericWide : FastLoopGeneric;
}

#ifndef AB_INFLATE_ONE_THREAD
// The loop over 16-bit output, for chunks decoded without their window.
using TAbFastState16 = TAbFastStateOf<uint16_t>;
using TAbFastLoop16 = TAbFastResult (*)(TAbFastState16&, const uint32_t*, const uint32_t*);
TAbFastResult FastLoop16Generic(TAbFastState16& S, const uint32_t* Lit, const uint32_t* Dist) {
    return RunFastLoop<false, false, uint16_t>(S, Lit, Dist);
}
#ifdef AB_INFLATE_BMI2
__attribute__((target("bmi2"))) TAbFastResult FastLoop16Bmi2(TAbFastState16& S, const uint32_t* Lit,
                                                             const uint32_t* Dist) {
    return RunFastLoop<true, false, uint16_t>(S, Lit, Dist);
}
#endif
TAbFastLoop16 PickFastLoop16() {
#ifdef AB_INFLATE_BMI2
    if (UseBmi2()) return FastLoop16Bmi2;
#endif
    return FastLoop16Generic;
}
#endif

// Bytes of the chunk the fast loop leaves unread: the last place an 8-byte load may start,
// and for the wide loop eight more for its second refill.
constexpr int32_t ChunkMargin = 8;
constexpr int32_t WideChunkMargin = 16;

}  // namespace

// ---- The decoder -----------------------------------------------------------------------------

namespace {

// One item's inflating, over the driver's bit reader and pending output (AbDecodeIO.h).
class TAbInflater {
public:
    TAbInflater(TAbDecodeIO& IO, bool Deflate64) : FIO(IO), FIn(IO.In()), FDeflate64(Deflate64) {}
    void Run();
    // Inflates from the bit reader's place (BitBase bits into the data) with the history in
    // front of the pending output: block after block until the stream ends, or up to the
    // first block boundary at StopBit or beyond (its place in EndBit).
    TAbStretchEnd RunStretch(bool First, uint64_t BitBase, uint64_t StopBit, uint64_t& EndBit);

private:
    // The block routines return false for a bad block.
    bool InflateBlock(bool& Last);
    bool InflateStored();
    bool InflateFixed();
    bool InflateDynamic();
    bool DecodeSymbols(const TAbInflateTable& LitTable, const TAbInflateTable& DistTable);
    // Decodes one code of Table on the careful path: fetches input only when the bits the
    // table's careful rule wants for the code are not all held (see the essay). Returns the
    // entry.
    uint32_t DecodeSlow(const TAbInflateTable& Table);

    TAbDecodeIO& FIO;
    TAbBitReader& FIn;
    // The decoding tables for dynamic blocks; the thread's last item's, taken again.
    std::unique_ptr<TAbInflateTables> FTables;
    bool FStopInflate = false;  // a block was ended by the end of the input
    const bool FDeflate64;      // method 9: the 64 KB window, its distance and length codes
};

// ---- Careful path ----------------------------------------------------------------------------

uint32_t TAbInflater::DecodeSlow(const TAbInflateTable& Table) {
    for (;;) {
        FIn.Refill();
        // The bits above the count are zero here. A code is taken only when its own bits and
        // the bits the careful rule wants for it are all held; otherwise the next chunk (or,
        // past the end, a copy of the last byte) comes in. Refill has taken the chunk up to 56
        // bits or to its end, so a fetch comes only once the chunk is used up.
        uint32_t Index = uint32_t(FIn.PeekBits() & AbLowBits(Table.TableBits));
        uint32_t Entry = Table.Entries[Index];
        uint32_t Length = EntryCodeLength(Entry);
        uint32_t Before = 0;
        if (Entry & EntrySubtable) {
            Before = Table.TableBits;
            Index = EntryValue(Entry) + uint32_t((FIn.PeekBits() >> Before) & AbLowBits(EntryCodeLength(Entry)));
            Entry = Table.Entries[Index];
            Length = Before + EntryCodeLength(Entry);
        }
        if (Length <= FIn.BitCount() && Table.Wanted[Index] <= FIn.BitCount()) {
            FIn.DropBits(Before + EntryCodeLength(Entry));
            return Entry;
        }
        FIn.FetchMore(PastEnd);
    }
}

// ---- Blocks ----------------------------------------------------------------------------------

// The tables of the thread's last item are taken again, as the output buffer is.
thread_local std::unique_ptr<TAbInflateTables> SpareTables;

struct TAbTablesLease {
    std::unique_ptr<TAbInflateTables>& Tables;
    explicit TAbTablesLease(std::unique_ptr<TAbInflateTables>& T) : Tables(T) {
        Tables = SpareTables ? std::move(SpareTables) : std::unique_ptr<TAbInflateTables>(new TAbInflateTables);
    }
    ~TAbTablesLease() { SpareTables = std::move(Tables); }
    TAbTablesLease(const TAbTablesLease&) = delete;
    TAbTablesLease& operator=(const TAbTablesLease&) = delete;
};

void TAbInflater::Run() {
    // The bit reader starts empty (FIn.Start, in the driver). Copies reaching before the first
    // byte read zeros: the room in front of it is cleared when the first such copy comes
    // (CopyMatch's callers check).
    FIO.StartHistory();
    FIO.UseDirectOutput();
    FIn.AllowLargeChunks();
    const TAbTablesLease Lease(FTables);

    bool Last = false;
    do {
        if (!InflateBlock(Last)) throw EAbZipInflateBlock();
    } while (!Last && !FStopInflate);
}

#ifndef AB_INFLATE_ONE_THREAD
TAbStretchEnd TAbInflater::RunStretch(bool First, uint64_t BitBase, uint64_t StopBit, uint64_t& EndBit) {
    // No direct output: the chunks decoded elsewhere go to the target between stretches.
    if (First) FIO.StartHistory();
    FIn.AllowLargeChunks();
    const TAbTablesLease Lease(FTables);
    bool Last = false;
    for (;;) {
        if (!InflateBlock(Last)) throw EAbZipInflateBlock();
        if (Last || FStopInflate) return TAbStretchEnd::Finished;
        const uint64_t Pos = BitBase + FIn.BitsTaken();
        if (Pos >= StopBit) {
            EndBit = Pos;
            return TAbStretchEnd::Boundary;
        }
    }
}
#endif

bool TAbInflater::InflateBlock(bool& Last) {
    FIn.NeedBits(1, PastEnd);
    Last = (FIn.PeekBits() & 1) != 0;
    FIn.DropBits(1);
    FIn.NeedBits(2, PastEnd);
    const uint32_t Type = uint32_t(FIn.PeekBits() & 3);
    FIn.DropBits(2);
    switch (Type) {
        case 0: return InflateStored();
        case 1: return InflateFixed();
        case 2: return InflateDynamic();
        default: return false;
    }
}

bool TAbInflater::InflateStored() {
    FIn.DropBits(FIn.BitCount() % 8);
    FIn.NeedBits(16, PastEnd);
    uint32_t Length = uint32_t(FIn.PeekBits() & 0xFFFF);
    FIn.DropBits(16);
    FIn.NeedBits(16, PastEnd);
    if (Length != (~uint32_t(FIn.PeekBits()) & 0xFFFF)) return false;
    FIn.DropBits(16);

    uint8_t* Out = FIO.PendingEnd();
    uint8_t* Point = FIO.FlushPoint();
    while (Length > 0) {
        if (Out >= Point) {
            FIO.FlushAt(Out, Point);
            Out = FIO.PendingEnd();
            Point = FIO.FlushPoint();
        }
        if (FIn.BitCount() >= 8) {
            // Whole bytes already in the bit buffer come first.
            *Out++ = uint8_t(FIn.PeekBits());
            FIn.DropBits(8);
            --Length;
        } else if (FIn.ChunkLeft() > 0) {
            const uint32_t N = std::min({Length, uint32_t(FIn.ChunkLeft()), uint32_t(Point - Out)});
            FIn.CopyChunkBytes(Out, int32_t(N));
            Out += N;
            Length -= N;
        } else {
            FIO.SetPendingEnd(Out);
            FIn.FetchMore(PastEnd);
        }
        FIO.SetPendingEnd(Out);
    }
    if (Out >= Point) FIO.FlushAt(Out, Point);
    return true;
}

bool TAbInflater::InflateFixed() {
    const TAbFixedTables& Fixed = FixedTables(FDeflate64);
    return DecodeSymbols(Fixed.Lit, Fixed.Dist);
}

bool TAbInflater::InflateDynamic() {
    FIn.NeedBits(5, PastEnd);
    const uint32_t HLit = 257 + uint32_t(FIn.PeekBits() & 0x1F);
    FIn.DropBits(5);
    FIn.NeedBits(5, PastEnd);
    const uint32_t HDist = 1 + uint32_t(FIn.PeekBits() & 0x1F);
    FIn.DropBits(5);
    FIn.NeedBits(4, PastEnd);
    const uint32_t HCLen = 4 + uint32_t(FIn.PeekBits() & 0xF);
    FIn.DropBits(4);
    if (HLit > MaxHLit || HDist > (FDeflate64 ? MaxHDist64 : MaxHDist)) return false;

    uint8_t Lengths[MaxHLit + MaxHDist64] = {};
    for (uint32_t I = 0; I < HCLen; ++I) {
        FIn.NeedBits(3, PastEnd);
        Lengths[CodeLengthOrder[I]] = uint8_t(FIn.PeekBits() & 7);
        FIn.DropBits(3);
    }
    TAbInflateTables& T = *FTables;
    if (BuildDecodeTable(Lengths, 19, TAbSymbolKind::Precode, PrecodeTableBits, PrecodeCarefulBits, false, T.Precode) !=
        BuildComplete)
        return false;

    const uint32_t Total = HLit + HDist;
    uint32_t I = 0;
    uint8_t Prev = 0;
    const uint32_t* const Precode = T.Precode.Entries;
    while (I < Total) {
        if (FIn.ChunkLeft() >= 8) {
            // While eight bytes of the chunk are left, one 8-byte load tops the bit buffer up to
            // 56 bits or more, enough for four code lengths with their extra bits (7 + 7 bits
            // at most each): the careful path, with that many bits at hand, would not fetch.
            const uint8_t* In = FIn.ChunkNext();
            const uint8_t* const InLimit = FIn.ChunkEnd() - 8;
            uint64_t Bits = FIn.PeekBits();
            uint32_t Count = FIn.BitCount();
            bool Bad = false;
            do {
                AbRefillWord(In, Bits, Count);
                for (uint32_t N = 0; N < 4 && I < Total; ++N) {
                    const uint32_t Entry = Precode[Bits & AbLowBits(PrecodeTableBits)];
                    if (Entry & EntryExceptional) {  // no precode at all, or its unused code
                        Bad = true;
                        break;
                    }
                    Bits >>= EntryCodeLength(Entry);
                    Count -= EntryCodeLength(Entry);
                    const uint32_t Symbol = EntryValue(Entry);
                    uint32_t Extra = 0;
                    if (Symbol >= 16) {
                        const uint32_t N = RunExtraBits[Symbol - 16];
                        Extra = uint32_t(Bits & AbLowBits(N));
                        Bits >>= N;
                        Count -= N;
                    }
                    if (!PutCodeLengths(Symbol, Extra, Lengths, I, Total, Prev)) {
                        Bad = true;
                        break;
                    }
                }
            } while (!Bad && I < Total && In <= InLimit);
            // Bits above the count are kept zero outside this loop.
            FIn.SetState(In, Bits, Count);
            if (Bad) return false;
            continue;
        }

        // Near the chunk's end, one code length at a time. Precode codes are at most 7 bits long
        // and sit in the main table, and the careful rule wants at most 7 bits for one (its
        // first level is at most 7 bits wide): with that many bits at hand it would not fetch,
        // and a plain lookup gives what it would.
        FIn.Refill();
        uint32_t Entry;
        if (FIn.BitCount() >= PrecodeTableBits) {
            Entry = Precode[FIn.PeekBits() & AbLowBits(PrecodeTableBits)];
            FIn.DropBits(EntryCodeLength(Entry));
        } else {
            Entry = DecodeSlow(T.Precode);
        }
        if (Entry & EntryExceptional) return false;  // no precode at all, or its unused code
        const uint32_t Symbol = EntryValue(Entry);
        uint32_t Extra = 0;
        if (Symbol >= 16) {
            const uint32_t N = RunExtraBits[Symbol - 16];
            FIn.NeedBits(N, PastEnd);
            Extra = uint32_t(FIn.PeekBits() & AbLowBits(N));
            FIn.DropBits(N);
        }
        if (!PutCodeLengths(Symbol, Extra, Lengths, I, Total, Prev)) return false;
    }

    const TAbSymbolKind LitKind = FDeflate64 ? TAbSymbolKind::LitLen64 : TAbSymbolKind::LitLen;
    const TAbSymbolKind DistKind = FDeflate64 ? TAbSymbolKind::Dist64 : TAbSymbolKind::Dist;
    if (BuildDecodeTable(Lengths, HLit, LitKind, LitTableBits, DynamicLitCarefulBits, false, T.Lit) != BuildComplete)
        return false;
    if (BuildDecodeTable(Lengths + HLit, HDist, DistKind, DistTableBits, DynamicDistCarefulBits, false, T.Dist) !=
        BuildComplete)
        return false;
    return DecodeSymbols(T.Lit, T.Dist);
}

// ---- Symbols ---------------------------------------------------------------------------------

bool TAbInflater::DecodeSymbols(const TAbInflateTable& LitTable, const TAbInflateTable& DistTable) {
    static const TAbFastLoop NarrowLoop = PickFastLoop(false);
    static const TAbFastLoop WideLoop = PickFastLoop(true);
    const TAbFastLoop FastLoop = FDeflate64 ? WideLoop : NarrowLoop;
    const int32_t Margin = FDeflate64 ? WideChunkMargin : ChunkMargin;
    const uint32_t* const Lit = LitTable.Entries;
    const uint32_t* const Dist = DistTable.Entries;
    uint8_t* Out = FIO.PendingEnd();
    uint8_t* Point = FIO.FlushPoint();

    for (;;) {
        // ---- Fast path: at least eight bytes of the chunk left, so no refill can reach the
        // next chunk, and one refill covers a whole symbol.
        if (FIn.ChunkLeft() >= Margin && Out < Point) {
            TAbFastState S{FIn.ChunkNext(),
                           FIn.ChunkEnd() - Margin,
                           FIn.PeekBits(),
                           FIn.BitCount(),
                           Out,
                           Point,
                           FIO.HistoryStart(),
                           0,
                           0};
            const TAbFastResult Result = FastLoop(S, Lit, Dist);
            FIn.SetState(S.In, S.Bits, S.Count);
            Out = S.Out;
            FIO.SetPendingEnd(Out);
            if (Result == FastInvalid) return false;
            if (Result == FastEndOfBlock) {
                if (Out >= Point) FIO.FlushAt(Out, Point);
                return true;
            }
            if (Result == FastHistory) {
                FIO.ClearHistoryFront();  // may move the output
                Out = FIO.PendingEnd();
                Point = FIO.FlushPoint();
                Out = CopyMatch(Out, S.Distance, S.Length);
                FIO.SetPendingEnd(Out);
                continue;
            }
        }

        if (Out >= Point) {
            FIO.FlushAt(Out, Point);
            Out = FIO.PendingEnd();
            Point = FIO.FlushPoint();
            continue;
        }

        // ---- Careful path: one symbol, fetching input exactly when it is needed.
        if (FIn.RealBitsUsedUp()) {
            // Every real input bit is used: the block ends here, and so does inflating.
            FStopInflate = true;
            return true;
        }
        const uint32_t Entry = DecodeSlow(LitTable);
        if (Entry & EntryLiteral) {
            *Out++ = uint8_t(EntryValue(Entry));
        } else if (Entry & EntryExceptional) {
            if (!(Entry & EntryEndOfBlock)) return false;
            return true;
        } else {
            const uint32_t LengthExtraBits = EntryRemove(Entry) - EntryCodeLength(Entry);
            FIn.NeedBits(LengthExtraBits, PastEnd);
            const uint32_t Length = EntryValue(Entry) + uint32_t(FIn.PeekBits() & AbLowBits(LengthExtraBits));
            FIn.DropBits(LengthExtraBits);
            const uint32_t DEntry = DecodeSlow(DistTable);
            if (DEntry & EntryExceptional) return false;
            const uint32_t DistExtraBits = EntryRemove(DEntry) - EntryCodeLength(DEntry);
            FIn.NeedBits(DistExtraBits, PastEnd);
            const uint32_t Distance = EntryValue(DEntry) + uint32_t(FIn.PeekBits() & AbLowBits(DistExtraBits));
            FIn.DropBits(DistExtraBits);
            if (Distance > size_t(Out - FIO.HistoryStart())) {
                FIO.SetPendingEnd(Out);
                FIO.ClearHistoryFront();  // may move the output
                Out = FIO.PendingEnd();
                Point = FIO.FlushPoint();
            }
            Out = CopyMatch(Out, Distance, Length);
        }
        FIO.SetPendingEnd(Out);
    }
}

}  // namespace

// Chunks and stretches serve one item inflated on several threads, which the launcher's engine,
// built for size, leaves out (AB_INFLATE_ONE_THREAD): built, they would be linked unused.
#ifndef AB_INFLATE_ONE_THREAD

// ---- Chunks decoded on their own (AbInflateCore.h) --------------------------------------------
//
// A chunk of the stream in memory, decoded from a guessed block boundary with nothing known
// of the output in front of it. The same tables and fast loop as above (the loop built once
// more for 16-bit output); near the end of the data one code at a time, taking only real
// bits: a code that needs more ends the chunk as Short, and the caller decodes that part
// through the driver, whose rules for the end of the input then apply.

namespace {

struct TAbMemBits {
    const uint8_t* Data;
    const uint8_t* P;
    const uint8_t* End;
    uint64_t Bits = 0;
    uint32_t Count = 0;

    // Bits above Count are kept zero.
    void Refill() {
        if (End - P >= 8) {
            AbRefillWord(P, Bits, Count);
            Bits &= AbLowBits(Count);
        } else {
            AbRefillBytes(P, End, Bits, Count);
        }
    }
    bool Need(uint32_t N) {
        if (Count < N) Refill();
        return Count >= N;
    }
    uint32_t Take(uint32_t N) {
        const uint32_t V = uint32_t(Bits & AbLowBits(N));
        Bits >>= N;
        Count -= N;
        return V;
    }
    uint64_t Pos() const { return uint64_t(P - Data) * 8 - Count; }
    bool StartAt(uint64_t Bit) {
        P = Data + Bit / 8;
        Bits = 0;
        Count = 0;
        if (Bit % 8 == 0) return true;
        if (!Need(uint32_t(Bit % 8))) return false;
        Take(uint32_t(Bit % 8));
        return true;
    }
};

// One code of Table from the bits held; false when its bits are not all there.
bool MemCode(TAbMemBits& B, const TAbInflateTable& Table, uint32_t& Entry) {
    B.Refill();
    uint32_t Index = uint32_t(B.Bits & AbLowBits(Table.TableBits));
    uint32_t E = Table.Entries[Index];
    uint32_t Length = EntryCodeLength(E);
    if (E & EntrySubtable) {
        Index = EntryValue(E) + uint32_t((B.Bits >> Table.TableBits) & AbLowBits(EntryCodeLength(E)));
        E = Table.Entries[Index];
        Length = Table.TableBits + EntryCodeLength(E);
    }
    if (Length > B.Count) return false;
    B.Bits >>= Length;
    B.Count -= Length;
    Entry = E;
    return true;
}

// Whether Count code lengths make a set BuildDecodeTable accepts as complete.
bool LengthsComplete(const uint8_t* Lengths, uint32_t Count) {
    uint32_t Counts[MaxCodeLength + 1] = {};
    for (uint32_t S = 0; S < Count; ++S) ++Counts[Lengths[S]];
    uint32_t MaxLength = 0;
    int32_t Left = 1;
    for (uint32_t K = 1; K <= MaxCodeLength; ++K) {
        Left = (Left << 1) - int32_t(Counts[K]);
        if (Left < 0) return false;
        if (Counts[K] != 0) MaxLength = K;
    }
    if (MaxLength == 0) return true;
    return Left == 0 || MaxLength == 1;
}

enum class TAbSymbolsEnd { EndOfBlock, Stopped, Bad, Short };

class TAbChunkInflater {
public:
    TAbChunkInflater(const uint8_t* Data, size_t Size, size_t Limit, const std::atomic<bool>& Cancel,
                     TAbChunkOutput& Out)
        : FB{Data, Data, Data + Size}, FLimit(Limit), FCancel(Cancel), FOut(Out) {}
    TAbChunkEnd Run(uint64_t StartBit, uint64_t StopBit);

private:
    static constexpr size_t Slack = 512;  // beyond a point: one symbol's bytes and a copy's overshoot
    TAbChunkEnd Stored();
    TAbChunkEnd Dynamic();
    TAbChunkEnd Huffman(const TAbInflateTable& Lit, const TAbInflateTable& Dist);
    template <class TOut>
    TAbSymbolsEnd Symbols(const TAbInflateTable& Lit, const TAbInflateTable& Dist, TOut*& Out, TOut* Point,
                          const TOut* History);
    size_t Produced() const {
        return FNarrowMode ? FOut.WideCount + size_t(FN - NarrowBase()) : size_t(FW - WideBase());
    }
    uint16_t* WideBase() const { return FOut.Wide.get() + AbWindowBytes; }
    uint8_t* NarrowBase() const { return FOut.Narrow.get() + AbWindowBytes; }
    uint16_t* WidePoint() const {
        uint16_t* const End = FOut.Wide.get() + FOut.WideCapacity - Slack;
        uint16_t* const Check = WideBase() + FCheckAt;
        return Check < End ? Check : End;
    }
    uint8_t* NarrowEnd() const { return FOut.Narrow.get() + FOut.NarrowCapacity - Slack; }
    // A megabyte at a time at most, so that a cancel is seen soon.
    uint8_t* NarrowPoint() const { return std::min(NarrowEnd(), FN + (size_t(1) << 20)); }
    // At a point: looks for markers, or makes room. False when the limit is reached.
    bool AtPoint();
    bool Grow();

    TAbMemBits FB;
    const size_t FLimit;
    const std::atomic<bool>& FCancel;
    TAbChunkOutput& FOut;
    bool FNarrowMode = false;
    uint16_t* FW = nullptr;
    uint8_t* FN = nullptr;
    size_t FCheckAt = AbWindowBytes;  // output count at which to look for markers next
    std::unique_ptr<TAbInflateTables> FTables;
};

TAbChunkEnd TAbChunkInflater::Run(uint64_t StartBit, uint64_t StopBit) {
    const size_t WideWanted = std::min<size_t>(FLimit, size_t(1) << 18) + AbWindowBytes + Slack;
    if (FOut.WideCapacity < WideWanted) {
        FOut.Wide.reset(new uint16_t[WideWanted]);
        FOut.WideCapacity = WideWanted;
    }
    for (uint32_t I = 0; I < AbWindowBytes; ++I) FOut.Wide[I] = uint16_t(AbWindowMarker + I);
    FW = WideBase();
    FOut.WideCount = 0;
    FOut.NarrowCount = 0;
    FOut.InBytes = false;
    const TAbTablesLease Lease(FTables);
    if (!FB.StartAt(StartBit)) return TAbChunkEnd::Short;
    bool First = true;
    for (;;) {
        if (!First && FB.Pos() >= StopBit) {
            FOut.EndBit = FB.Pos();
            if (FNarrowMode)
                FOut.NarrowCount = size_t(FN - NarrowBase());
            else
                FOut.WideCount = size_t(FW - WideBase());
            return TAbChunkEnd::Boundary;
        }
        First = false;
        if (FCancel.load(std::memory_order_relaxed)) return TAbChunkEnd::Cancelled;
        if (!FB.Need(3)) return TAbChunkEnd::Short;
        const bool Last = FB.Take(1) != 0;
        const uint32_t Type = FB.Take(2);
        TAbChunkEnd End;
        if (Type == 0)
            End = Stored();
        else if (Type == 1)
            End = Huffman(FixedTables(false).Lit, FixedTables(false).Dist);
        else if (Type == 2)
            End = Dynamic();
        else
            End = TAbChunkEnd::Bad;
        if (End != TAbChunkEnd::Boundary) return End;
        if (Last) {
            FOut.EndBit = FB.Pos();
            if (FNarrowMode)
                FOut.NarrowCount = size_t(FN - NarrowBase());
            else
                FOut.WideCount = size_t(FW - WideBase());
            return TAbChunkEnd::Last;
        }
    }
}

bool TAbChunkInflater::Grow() {
    if (Produced() >= FLimit) return false;
    if (FNarrowMode) {
        const size_t Used = size_t(FN - FOut.Narrow.get());
        const size_t Want = std::min(FOut.NarrowCapacity + FOut.NarrowCapacity / 2, FLimit + AbWindowBytes + Slack);
        if (Want <= FOut.NarrowCapacity) return false;
        std::unique_ptr<uint8_t[]> More(new uint8_t[Want]);
        std::memcpy(More.get(), FOut.Narrow.get(), Used);
        FOut.Narrow = std::move(More);
        FOut.NarrowCapacity = Want;
        FN = FOut.Narrow.get() + Used;
    } else {
        const size_t Used = size_t(FW - FOut.Wide.get());
        const size_t Want = std::min(FOut.WideCapacity + FOut.WideCapacity / 2, FLimit + AbWindowBytes + Slack);
        if (Want <= FOut.WideCapacity) return false;
        std::unique_ptr<uint16_t[]> More(new uint16_t[Want]);
        std::memcpy(More.get(), FOut.Wide.get(), Used * sizeof(uint16_t));
        FOut.Wide = std::move(More);
        FOut.WideCapacity = Want;
        FW = FOut.Wide.get() + Used;
    }
    return true;
}

bool TAbChunkInflater::AtPoint() {
    if (!FNarrowMode && size_t(FW - WideBase()) >= FCheckAt) {
        // The last 32 KB, from the end back, a block of values at a time.
        const uint16_t* const From = FW - AbWindowBytes;
        const uint16_t* At = FW;
        constexpr size_t Step = 64;
        while (At > From) {
            const uint16_t* const Block = At - Step;
            uint32_t High = 0;
            for (size_t I = 0; I < Step; ++I) High |= Block[I];
            if (High >= AbWindowMarker) {
                size_t I = Step;
                while (Block[I - 1] < AbWindowMarker) --I;
                FCheckAt = size_t(Block + I - WideBase()) + AbWindowBytes;
                break;
            }
            At = Block;
        }
        if (At == From) {
            // No marker in the last 32 KB: bytes from here on.
            const size_t Wanted =
                std::min<size_t>(FLimit, size_t(FB.End - FB.P) * 2 + (size_t(1) << 16)) + AbWindowBytes + Slack;
            if (FOut.NarrowCapacity < Wanted) {
                FOut.Narrow.reset(new uint8_t[Wanted]);
                FOut.NarrowCapacity = Wanted;
            }
            for (uint32_t I = 0; I < AbWindowBytes; ++I) FOut.Narrow[I] = uint8_t(From[I]);
            FOut.WideCount = size_t(FW - WideBase());
            FN = NarrowBase();
            FNarrowMode = true;
            FOut.InBytes = true;
            return true;
        }
    }
    if (FNarrowMode ? FN >= NarrowEnd() : FW >= FOut.Wide.get() + FOut.WideCapacity - Slack) return Grow();
    return true;
}

template <class TOut>
TAbSymbolsEnd TAbChunkInflater::Symbols(const TAbInflateTable& Lit, const TAbInflateTable& Dist, TOut*& Out,
                                        TOut* Point, const TOut* History) {
    static const auto FastLoop = [] {
        if constexpr (sizeof(TOut) == 1)
            return PickFastLoop(false);
        else
            return PickFastLoop16();
    }();
    for (;;) {
        if (Out >= Point) return TAbSymbolsEnd::Stopped;
        if (FB.End - FB.P >= ChunkMargin + 8) {
            TAbFastStateOf<TOut> S{FB.P, FB.End - ChunkMargin, FB.Bits, FB.Count, Out, Point, History, 0, 0};
            const TAbFastResult Result = FastLoop(S, Lit.Entries, Dist.Entries);
            FB.P = S.In;
            FB.Bits = S.Bits;
            FB.Count = S.Count;
            Out = S.Out;
            if (Result == FastInvalid || Result == FastHistory) return TAbSymbolsEnd::Bad;
            if (Result == FastEndOfBlock) return TAbSymbolsEnd::EndOfBlock;
            continue;
        }
        uint32_t Entry;
        if (!MemCode(FB, Lit, Entry)) return TAbSymbolsEnd::Short;
        if (Entry & EntryLiteral) {
            *Out++ = TOut(EntryValue(Entry));
            continue;
        }
        if (Entry & EntryExceptional) return (Entry & EntryEndOfBlock) ? TAbSymbolsEnd::EndOfBlock : TAbSymbolsEnd::Bad;
        const uint32_t LengthExtraBits = EntryRemove(Entry) - EntryCodeLength(Entry);
        if (!FB.Need(LengthExtraBits)) return TAbSymbolsEnd::Short;
        const uint32_t Length = EntryValue(Entry) + FB.Take(LengthExtraBits);
        uint32_t DEntry;
        if (!MemCode(FB, Dist, DEntry)) return TAbSymbolsEnd::Short;
        if (DEntry & EntryExceptional) return TAbSymbolsEnd::Bad;
        const uint32_t DistExtraBits = EntryRemove(DEntry) - EntryCodeLength(DEntry);
        if (!FB.Need(DistExtraBits)) return TAbSymbolsEnd::Short;
        const uint32_t Distance = EntryValue(DEntry) + FB.Take(DistExtraBits);
        if (Distance > size_t(Out - History)) return TAbSymbolsEnd::Bad;
        Out = CopyMatch(Out, Distance, Length);
    }
}

TAbChunkEnd TAbChunkInflater::Huffman(const TAbInflateTable& Lit, const TAbInflateTable& Dist) {
    for (;;) {
        if (FCancel.load(std::memory_order_relaxed)) return TAbChunkEnd::Cancelled;
        const TAbSymbolsEnd End = FNarrowMode ? Symbols(Lit, Dist, FN, NarrowPoint(), FOut.Narrow.get())
                                              : Symbols(Lit, Dist, FW, WidePoint(), FOut.Wide.get());
        if (End == TAbSymbolsEnd::EndOfBlock) return TAbChunkEnd::Boundary;
        if (End == TAbSymbolsEnd::Bad) return TAbChunkEnd::Bad;
        if (End == TAbSymbolsEnd::Short) return TAbChunkEnd::Short;
        if (!AtPoint()) return TAbChunkEnd::Full;
    }
}

TAbChunkEnd TAbChunkInflater::Stored() {
    FB.Take(FB.Count % 8);
    if (!FB.Need(32)) return TAbChunkEnd::Short;
    uint32_t Length = FB.Take(16);
    if (Length != (~FB.Take(16) & 0xFFFF)) return TAbChunkEnd::Bad;
    while (Length > 0) {
        if (!AtPoint()) return TAbChunkEnd::Full;
        const size_t Room =
            FNarrowMode ? size_t(NarrowEnd() - FN) : size_t(FOut.Wide.get() + FOut.WideCapacity - Slack - FW);
        uint32_t N = uint32_t(std::min<size_t>(Length, std::max<size_t>(Room, 1)));
        // Whole bytes held in the bit buffer first, then straight from the data.
        while (N > 0 && FB.Count >= 8) {
            const uint8_t V = uint8_t(FB.Take(8));
            if (FNarrowMode)
                *FN++ = V;
            else
                *FW++ = V;
            --N;
            --Length;
        }
        const size_t Direct = std::min<size_t>(N, size_t(FB.End - FB.P));
        if (FNarrowMode) {
            std::memcpy(FN, FB.P, Direct);
            FN += Direct;
        } else {
            for (size_t I = 0; I < Direct; ++I) FW[I] = FB.P[I];
            FW += Direct;
        }
        FB.P += Direct;
        Length -= uint32_t(Direct);
        if (Direct < N) return TAbChunkEnd::Short;
    }
    return TAbChunkEnd::Boundary;
}

TAbChunkEnd TAbChunkInflater::Dynamic() {
    if (!FB.Need(14)) return TAbChunkEnd::Short;
    const uint32_t HLit = 257 + FB.Take(5);
    const uint32_t HDist = 1 + FB.Take(5);
    const uint32_t HCLen = 4 + FB.Take(4);
    if (HLit > MaxHLit || HDist > MaxHDist) return TAbChunkEnd::Bad;
    uint8_t Lengths[MaxHLit + MaxHDist64] = {};
    for (uint32_t I = 0; I < HCLen; ++I) {
        if (!FB.Need(3)) return TAbChunkEnd::Short;
        Lengths[CodeLengthOrder[I]] = uint8_t(FB.Take(3));
    }
    TAbInflateTables& T = *FTables;
    if (BuildDecodeTable(Lengths, 19, TAbSymbolKind::Precode, PrecodeTableBits, PrecodeCarefulBits, false, T.Precode) !=
        BuildComplete)
        return TAbChunkEnd::Bad;
    const uint32_t Total = HLit + HDist;
    uint32_t I = 0;
    uint8_t Prev = 0;
    while (I < Total) {
        uint32_t Entry;
        if (!MemCode(FB, T.Precode, Entry)) return TAbChunkEnd::Short;
        if (Entry & EntryExceptional) return TAbChunkEnd::Bad;
        const uint32_t Symbol = EntryValue(Entry);
        uint32_t Extra = 0;
        if (Symbol >= 16) {
            const uint32_t N = RunExtraBits[Symbol - 16];
            if (!FB.Need(N)) return TAbChunkEnd::Short;
            Extra = FB.Take(N);
        }
        if (!PutCodeLengths(Symbol, Extra, Lengths, I, Total, Prev)) return TAbChunkEnd::Bad;
    }
    if (BuildDecodeTable(Lengths, HLit, TAbSymbolKind::LitLen, LitTableBits, DynamicLitCarefulBits, false, T.Lit) !=
            BuildComplete ||
        BuildDecodeTable(Lengths + HLit, HDist, TAbSymbolKind::Dist, DistTableBits, DynamicDistCarefulBits, false,
                         T.Dist) != BuildComplete)
        return TAbChunkEnd::Bad;
    return Huffman(T.Lit, T.Dist);
}

}  // namespace

TAbChunkEnd AbInflateChunk(const uint8_t* Data, size_t Size, uint64_t StartBit, uint64_t StopBit, size_t Limit,
                           const std::atomic<bool>& Cancel, TAbChunkOutput& Out) {
    return TAbChunkInflater(Data, Size, Limit, Cancel, Out).Run(StartBit, StopBit);
}

namespace {

// For four 3-bit code lengths of the code-length code at once (12 bits, the first lowest): the
// sum of 2^(7 - length) over those not zero, which is 128 for the whole code when it is
// complete. Built on first use.
const uint16_t* PrecodeSpace() {
    static const std::unique_ptr<uint16_t[]> Table = [] {
        std::unique_ptr<uint16_t[]> T(new uint16_t[4096]);
        for (uint32_t V = 0; V < 4096; ++V) {
            uint32_t Sum = 0;
            for (uint32_t F = 0; F < 4; ++F) {
                const uint32_t L = (V >> (3 * F)) & 7;
                if (L != 0) Sum += uint32_t(128) >> L;
            }
            T[V] = uint16_t(Sum);
        }
        return T;
    }();
    return Table.get();
}

}  // namespace

AB_ALWAYS_INLINE bool PlausibleBlockStart(const uint8_t* Data, size_t Size, uint64_t Bit) {
    const size_t Byte = size_t(Bit / 8);
    if (Size < 24 || Byte > Size - 24) return false;
    const uint64_t V = AbLoad64(Data + Byte) >> (Bit % 8);
    const uint32_t Type = uint32_t(V >> 1) & 3;
    if (Type == 0) {
        // Zero bits up to the byte boundary, then LEN and its complement NLEN.
        const uint32_t Pad = uint32_t(8 - (Bit + 3) % 8) % 8;
        if ((V >> 3) & AbLowBits(Pad)) return false;
        const uint64_t Fields = V >> (3 + Pad);
        return (Fields & 0xFFFF) == (~(Fields >> 16) & 0xFFFF);
    }
    if (Type != 2) return false;
    if (((V >> 3) & 31) > MaxHLit - 257 || ((V >> 8) & 31) > MaxHDist - 1) return false;
    const uint32_t HLit = 257 + uint32_t((V >> 3) & 31);
    const uint32_t HDist = 1 + uint32_t((V >> 8) & 31);
    const uint32_t HCLen = 4 + uint32_t((V >> 13) & 15);
    // Most guesses end here: the code-length code must be complete (a code of one length-1
    // code alone, which the decoder takes too, is not looked for).
    {
        const uint64_t At = Bit + 17;
        const uint8_t* const P = Data + At / 8;
        const uint32_t Shift = uint32_t(At % 8);
        uint64_t Low = AbLoad64(P) >> Shift;
        uint64_t High = AbLoad64(P + 8);
        Low |= Shift == 0 ? 0 : High << (64 - Shift);
        High >>= Shift;
        // 3 * HCLen (12 to 57) bits from Low, then High.
        const uint32_t Width = 3 * HCLen;
        if (Width < 64) {
            Low &= AbLowBits(Width);
            High = 0;
        } else {
            High &= AbLowBits(Width - 64);
        }
        const uint16_t* const Space = PrecodeSpace();
        const uint32_t Sum = Space[Low & 4095] + Space[(Low >> 12) & 4095] + Space[(Low >> 24) & 4095] +
                             Space[(Low >> 36) & 4095] + Space[((Low >> 48) | (High << 16)) & 4095];
        if (Sum != 128) return false;
    }
    TAbMemBits B{Data, Data, Data + Size};
    if (!B.StartAt(Bit + 17)) return false;
    uint8_t Lengths[MaxHLit + MaxHDist64] = {};
    for (uint32_t I = 0; I < HCLen; ++I) {
        if (!B.Need(3)) return false;
        Lengths[CodeLengthOrder[I]] = uint8_t(B.Take(3));
    }
    // The code-length code's table, 7 bits wide: symbol and length.
    uint8_t Symbols[128];
    uint8_t Widths[128];
    {
        uint32_t Counts[8] = {};
        for (uint32_t S = 0; S < 19; ++S) ++Counts[Lengths[S]];
        // Canonical codes, first by length, then by symbol (lengths of 0 have none).
        uint32_t Next[8] = {};
        uint32_t Code = 0;
        Counts[0] = 0;
        for (uint32_t K = 1; K <= 7; ++K) {
            Code = (Code + Counts[K - 1]) << 1;
            Next[K] = Code;
        }
        for (uint32_t S = 0; S < 19; ++S) {
            const uint32_t L = Lengths[S];
            if (L == 0) continue;
            const uint32_t Rev = AbReverseCode(Next[L]++, L);
            for (uint32_t I = Rev; I < 128; I += uint32_t(1) << L) {
                Symbols[I] = uint8_t(S);
                Widths[I] = uint8_t(L);
            }
        }
    }
    const uint32_t Total = HLit + HDist;
    uint32_t I = 0;
    uint8_t Prev = 0;
    std::memset(Lengths, 0, sizeof Lengths);
    while (I < Total) {
        B.Refill();
        const uint32_t Index = uint32_t(B.Bits & 127);
        if (Widths[Index] > B.Count) return false;
        const uint32_t Symbol = Symbols[Index];
        B.Take(Widths[Index]);
        uint32_t Extra = 0;
        if (Symbol >= 16) {
            const uint32_t N = RunExtraBits[Symbol - 16];
            if (!B.Need(N)) return false;
            Extra = B.Take(N);
        }
        if (!PutCodeLengths(Symbol, Extra, Lengths, I, Total, Prev)) return false;
    }
    return Lengths[256] != 0 && LengthsComplete(Lengths, HLit) && LengthsComplete(Lengths + HLit, HDist);
}

bool AbPlausibleBlockStart(const uint8_t* Data, size_t Size, uint64_t Bit) {
    return PlausibleBlockStart(Data, Size, Bit);
}

uint64_t AbFindBlockStart(const uint8_t* Data, size_t Size, uint64_t From, uint64_t To) {
    for (uint64_t Bit = From; Bit < To; ++Bit) {
        // Stored and dynamic blocks only: a quick look at the type bits first.
        const uint32_t Type = (Data[Bit / 8] >> (Bit % 8)) >> 1;
        if (Bit % 8 < 6 && (Type & 1) != 0) continue;
        if (PlausibleBlockStart(Data, Size, Bit)) return Bit;
    }
    return To;
}

#endif

void AbInflate(TAbDecodeIO& IO) { TAbInflater(IO, false).Run(); }

#ifndef AB_INFLATE_ONE_THREAD
TAbStretchEnd AbInflateStretch(TAbDecodeIO& IO, bool First, uint64_t BitBase, uint64_t StopBit, uint64_t& EndBit) {
    return TAbInflater(IO, false).RunStretch(First, BitBase, StopBit, EndBit);
}
#endif

void AbInflate64(TAbDecodeIO& IO) { TAbInflater(IO, true).Run(); }
