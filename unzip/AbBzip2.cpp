// The bzip2 decoder (method 12).
//
// The format
// ----------
// A bzip2 stream is "BZh" and a level '1' to '9' (blocks of at most level x 100000 bytes),
// then blocks, then an end record. Bits are read most significant first. Each block starts
// with the 48-bit magic 0x314159265359, the CRC of its output (MSB-first CRC-32), a bit that
// marks an old randomised block, and the 24-bit place of the original row among the sorted
// rotations. Then: which byte values occur (a 16-bit map of 16-value groups, and a 16-bit map
// for each group present), the number of code tables (2 to 6) and of selectors, the selectors
// (each a unary number, move-to-front coded over the tables), and the tables' code lengths
// (a 5-bit start, then for each symbol steps of +1 or -1 until a 0 bit). The symbols that
// follow, 50 per selector, are move-to-front indexes of the byte values in use, where the
// two lowest symbols (RUNA, RUNB) spell the length of a run of the front value in bijective
// base two, and the highest symbol ends the block. The bytes so obtained are the last column
// of the sorted rotations: undoing the sort gives the block's text, in which every run of four
// equal bytes is followed by a count (0 to 255) of further copies. The end record is the
// magic 0x177245385090 and the combined CRC of the blocks (rotated left by one and XORed with
// each block's CRC), then padding to a byte. Streams may follow each other.
//
// Randomised blocks come from encoders of the last century and need a table of numbers that
// only their implementations carry; such a block is refused as damaged.
//
// Speed
// -----
// Bits come from a 64-bit buffer topped up a word at a time (one byte-swapped load) while the
// chunk has eight bytes left. A code is found through a table indexed by its next 10 bits;
// only longer codes, which are rare, walk the canonical limits length by length. The move-to-
// front bytes go straight into a vector of 32-bit entries, byte in the low eight bits; undoing
// the sort then only adds each entry's successor above its byte, and the output walk reads one
// entry per byte (the byte and the place of the next one together). In a large block those
// reads miss the caches, and one walk would wait for each of them in turn; so the block is cut
// into pieces that several walkers go through at once, one step each in turn, into pages of a
// stage buffer, and the pieces are then put in order (see Walk). The final run-length stage
// reads the stage buffer, eight bytes at a time where they hold no count, and writes into the
// driver's output buffer directly; the block's CRC is computed over what was written, eight
// bytes a step.
//
// Damage
// ------
// Every field is checked before it is used: a count never sizes an allocation (the block vector
// and the stage buffer grow with the entries decoded, up to the level's block size of at most
// 900000, and serve every block of the item), runs
// and bytes never pass the level's block size, a selector or a code length out of range, a
// code table that is over-subscribed, a code no table has, a place of the original row outside
// the block, all fail the item with EAbZipInflateBlock; a block or stream CRC that does not
// match fails it with EAbZipBadCRC, as does input that ends before the end record (the output
// produced so far stays written, as for a truncated deflate stream). Bytes after the last
// stream that do not start another one are damage too.

#include "unzip/AbBzip2.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/AbExcept.h"
#include "unzip/AbDecodeIO.h"

namespace {

constexpr uint32_t MaxGroups = 6;
constexpr uint32_t MaxAlpha = 258;
constexpr uint32_t MaxCodeLength = 20;
constexpr uint32_t GroupSize = 50;
// Encoders write at most one selector per 50 symbols of a 900000-byte block (18001), but
// some write a few more, which are never used: those are read and dropped.
constexpr uint32_t MaxSelectors = 18002;
constexpr uint32_t FastBits = 10;

// ---- CRC: the CRC-32 polynomial, most significant bit first ---------------------------------

struct TAbBzCrcTables {
    uint32_t T[8][256];
};

const TAbBzCrcTables& BzCrcTables() {
    static const TAbBzCrcTables* Tables = [] {
        auto* C = new TAbBzCrcTables;
        for (uint32_t I = 0; I < 256; ++I) {
            uint32_t V = I << 24;
            for (int K = 0; K < 8; ++K) V = (V & 0x80000000u) ? (V << 1) ^ 0x04C11DB7u : V << 1;
            C->T[0][I] = V;
        }
        for (int K = 1; K < 8; ++K)
            for (uint32_t I = 0; I < 256; ++I) C->T[K][I] = (C->T[K - 1][I] << 8) ^ C->T[0][C->T[K - 1][I] >> 24];
        return C;
    }();
    return *Tables;
}

inline uint32_t LoadBe32(const uint8_t* P) {
    return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
}

uint32_t BzCrcUpdate(uint32_t Crc, const uint8_t* P, size_t N) {
    const TAbBzCrcTables& C = BzCrcTables();
    while (N >= 8) {
        const uint32_t A = Crc ^ LoadBe32(P);
        const uint32_t B = LoadBe32(P + 4);
        Crc = C.T[7][A >> 24] ^ C.T[6][(A >> 16) & 0xFF] ^ C.T[5][(A >> 8) & 0xFF] ^ C.T[4][A & 0xFF] ^
              C.T[3][B >> 24] ^ C.T[2][(B >> 16) & 0xFF] ^ C.T[1][(B >> 8) & 0xFF] ^ C.T[0][B & 0xFF];
        P += 8;
        N -= 8;
    }
    while (N-- > 0) Crc = (Crc << 8) ^ C.T[0][(Crc >> 24) ^ *P++];
    return Crc;
}

inline uint64_t LoadBe64(const uint8_t* P) {
    uint64_t V = AbLoad64(P);
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(V);
#else
    uint64_t R = 0;
    for (int I = 0; I < 8; ++I) R = (R << 8) | ((V >> (8 * I)) & 0xFF);
    return R;
#endif
}

// ---- Bits, most significant first ------------------------------------------------------------

// Where a reader over memory gets more bytes once it has used up those it was given: Begin is
// where its bytes start, Next the first not yet taken, End where they end; More moves the three
// to memory that holds the same bytes and more after them, or raises.
class TAbBzMore {
public:
    virtual void More(const uint8_t*& Begin, const uint8_t*& Next, const uint8_t*& End) = 0;
    // Whether bytes are left beyond End.
    virtual bool Beyond() const = 0;

protected:
    ~TAbBzMore() = default;
};

// The bit reader of the driver serves as the chunk holder only: this reader takes whole bytes
// from its chunk and asks it for the next chunk when the current one is used up and more bits
// are needed, so chunks are read at the moments the stream decides, as for every decoder.
// Held bits sit at the top of a 64-bit word; bits below the count are either zero or the bits
// of the next chunk bytes (a word load reads ahead), which a later top-up ORs in again.
// The blocks decoded side by side read bytes in memory instead (TAbBzMore), from any bit.
class TAbBzBits {
public:
    explicit TAbBzBits(TAbBitReader& In) : FIn(&In), FNext(In.ChunkNext()), FEnd(In.ChunkEnd()) {}
    // Over [Begin, End), from bit Bit of it (most significant first); More serves beyond.
    TAbBzBits(TAbBzMore& More, const uint8_t* Begin, const uint8_t* End, uint64_t Bit) : FMore(&More) {
        Seat(Begin, End, Bit);
    }
    TAbBzBits(const TAbBzBits&) = delete;
    TAbBzBits& operator=(const TAbBzBits&) = delete;

    AB_ALWAYS_INLINE void Need(uint32_t N) {
        if (FCount < N) Fill(N);
    }
    // The next N bits (1 to 32), which must be held.
    AB_ALWAYS_INLINE uint32_t Peek(uint32_t N) const { return uint32_t(FBits >> (64 - N)); }
    AB_ALWAYS_INLINE void Skip(uint32_t N) {
        FBits <<= N;
        FCount -= N;
    }
    uint32_t Get(uint32_t N) {
        Need(N);
        const uint32_t V = Peek(N);
        Skip(N);
        return V;
    }
    // Drops the bits up to the next byte boundary of the input.
    void AlignToByte() { Skip(FCount & 7); }
    // Whether any input is left (at a byte boundary).
    bool MoreInput() const {
        return FCount >= 8 || FNext < FEnd || (FMore != nullptr ? FMore->Beyond() : FIn->ItemLeft() > 0);
    }

    // ---- Over memory.
    // The next bit's place, counted from Begin.
    uint64_t Place() const { return uint64_t(FNext - FBegin) * 8 - FCount; }
    // Goes on at bit Bit of [Begin, End), nothing held.
    void Seat(const uint8_t* Begin, const uint8_t* End, uint64_t Bit) {
        FBegin = Begin;
        FNext = Begin + Bit / 8;
        FEnd = End;
        FBits = 0;
        FCount = 0;
        if ((Bit & 7) != 0) {
            Need(uint32_t(Bit & 7));
            Skip(uint32_t(Bit & 7));
        }
    }

private:
    AB_ALWAYS_INLINE void TopUp() {
        if (FEnd - FNext >= 8) {
            FBits |= LoadBe64(FNext) >> FCount;
            FNext += (63 - FCount) >> 3;
            FCount |= 56;
            return;
        }
        while (FCount <= 56 && FNext < FEnd) {
            FBits |= uint64_t(*FNext++) << (56 - FCount);
            FCount += 8;
        }
    }
    void Fill(uint32_t N) {
        TopUp();
        while (FCount < N) {
            if (FMore != nullptr) {
                FMore->More(FBegin, FNext, FEnd);
                TopUp();
                continue;
            }
            // The chunk is used up. Past the item's last byte the stream is cut short.
            if (FIn->ItemLeft() == 0) throw EAbZipBadCRC();
            FIn->SetState(FNext, 0, 0);
            FIn->FetchMore(TAbPastEnd::ItemLastByte);
            FNext = FIn->ChunkNext();
            FEnd = FIn->ChunkEnd();
            TopUp();
        }
    }

    TAbBitReader* FIn = nullptr;
    TAbBzMore* FMore = nullptr;
    const uint8_t* FBegin = nullptr;
    const uint8_t* FNext;
    const uint8_t* FEnd;
    uint64_t FBits = 0;
    uint32_t FCount = 0;
};

// ---- Code tables -----------------------------------------------------------------------------

// One table's codes: Fast, indexed by the next FastBits bits, holds symbol << 5 | length for
// codes of up to FastBits bits, and 0 where the code is longer (or unused). Longer codes are
// found by their canonical limits: a code of length L is the first whose L-bit prefix is below
// Limit[L]; its symbol is Perm[Offset[L] + prefix].
struct TAbBzTable {
    uint16_t Fast[1u << FastBits];
    uint32_t Limit[MaxCodeLength + 2];
    int32_t Offset[MaxCodeLength + 2];
    uint16_t Perm[MaxAlpha];
    uint32_t MaxLength;
};

// False for a set of lengths that over-subscribes the code space. Lengths are 1 to 20.
bool BuildTable(const uint8_t* Lengths, uint32_t Alpha, TAbBzTable& T) {
    uint32_t Counts[MaxCodeLength + 1] = {};
    for (uint32_t S = 0; S < Alpha; ++S) ++Counts[Lengths[S]];
    uint32_t MaxLength = 0;
    int64_t Left = 1;
    for (uint32_t L = 1; L <= MaxCodeLength; ++L) {
        Left = Left * 2 - Counts[L];
        if (Left < 0) return false;
        if (Counts[L] != 0) MaxLength = L;
    }
    T.MaxLength = MaxLength;
    // Symbols in canonical order: by length, then by value.
    uint32_t Start[MaxCodeLength + 2] = {};
    for (uint32_t L = 1; L <= MaxCodeLength; ++L) Start[L + 1] = Start[L] + Counts[L];
    uint32_t Place[MaxCodeLength + 2];
    std::memcpy(Place, Start, sizeof Place);
    for (uint32_t S = 0; S < Alpha; ++S) T.Perm[Place[Lengths[S]]++] = uint16_t(S);

    std::fill_n(T.Fast, 1u << FastBits, uint16_t(0));
    uint32_t Code = 0;
    for (uint32_t L = 1; L <= MaxCodeLength; ++L) {
        // Codes of length L are Code .. Code + Counts[L] - 1.
        T.Limit[L] = Code + Counts[L];
        T.Offset[L] = int32_t(Start[L]) - int32_t(Code);
        if (L <= FastBits) {
            for (uint32_t I = 0; I < Counts[L]; ++I) {
                const uint32_t Symbol = T.Perm[Start[L] + I];
                const uint32_t From = (Code + I) << (FastBits - L);
                std::fill_n(T.Fast + From, size_t(1) << (FastBits - L), uint16_t((Symbol << 5) | L));
            }
        }
        Code = (Code + Counts[L]) << 1;
    }
    T.Limit[MaxCodeLength + 1] = 0;
    return true;
}

// Decodes one symbol; at least MaxCodeLength bits must be held.
AB_ALWAYS_INLINE uint32_t DecodeSymbol(TAbBzBits& Bits, const TAbBzTable& T) {
    const uint32_t E = T.Fast[Bits.Peek(FastBits)];
    if (E != 0) {
        Bits.Skip(E & 31);
        return E >> 5;
    }
    for (uint32_t L = FastBits + 1; L <= T.MaxLength; ++L) {
        const uint32_t Prefix = Bits.Peek(L);
        if (Prefix < T.Limit[L]) {
            Bits.Skip(L);
            return T.Perm[T.Offset[L] + int32_t(Prefix)];
        }
    }
    throw EAbZipInflateBlock();  // a code of no symbol (an incomplete table)
}

// The per-block tables, kept for the whole item.
struct TAbBzWork {
    uint8_t Selectors[MaxSelectors];
    TAbBzTable Tables[MaxGroups];
};

}  // namespace

// What the output stage needs of a decoded block: its bytes before the run-length stage, in
// order, as pieces of the stage buffer.
struct TAbBzSpan {
    const uint8_t* Data;
    uint32_t Length;
};

struct TAbBzip2Block {
    const TAbBzSpan* Spans;
    uint32_t Count;
};

// ---- Blocks ----------------------------------------------------------------------------------

namespace {

// The block vector: it grows by doubling as the entries come, up to the level's block size, so
// that a small item never takes the memory of a whole block.
struct TAbBzVector {
    std::unique_ptr<uint32_t[]> Entries;
    uint32_t Capacity = 0;

    // Room for Need entries (at most BlockMax), the first Used kept.
    void Grow(uint32_t Need, uint32_t Used, uint32_t BlockMax) {
        uint32_t Size = std::max<uint32_t>(Capacity * 2, 65536);
        while (Size < Need) Size *= 2;
        Size = std::min(Size, BlockMax);
        std::unique_ptr<uint32_t[]> Bigger(new uint32_t[Size]);
        if (Used != 0) std::memcpy(Bigger.get(), Entries.get(), size_t(Used) * sizeof(uint32_t));
        Entries = std::move(Bigger);
        Capacity = Size;
    }
};

// Reads one block after its magic: its tables and symbols, and undoes the move-to-front and
// run coding into the vector (byte in the low eight bits). Returns the entries and the stored
// CRC.
uint32_t ReadBlock(TAbBzBits& Bits, TAbBzWork& Work, uint32_t BlockMax, TAbBzVector& Vec, uint32_t& StoredCrc,
                   uint32_t& OrigPtr, uint32_t ByteCounts[256]) {
    StoredCrc = Bits.Get(32);
    if (Bits.Get(1) != 0) throw EAbZipInflateBlock();  // randomised: see the essay
    OrigPtr = Bits.Get(24);

    // The byte values in use, in order.
    uint8_t InUse[256];
    uint32_t NumInUse = 0;
    const uint32_t Groups16 = Bits.Get(16);
    for (uint32_t G = 0; G < 16; ++G) {
        if (!(Groups16 & (0x8000u >> G))) continue;
        const uint32_t Map = Bits.Get(16);
        for (uint32_t I = 0; I < 16; ++I)
            if (Map & (0x8000u >> I)) InUse[NumInUse++] = uint8_t(G * 16 + I);
    }
    if (NumInUse == 0) throw EAbZipInflateBlock();
    const uint32_t Alpha = NumInUse + 2;

    const uint32_t NumGroups = Bits.Get(3);
    if (NumGroups < 2 || NumGroups > MaxGroups) throw EAbZipInflateBlock();
    const uint32_t NumSelectors = Bits.Get(15);
    if (NumSelectors == 0) throw EAbZipInflateBlock();

    // Selectors: unary numbers, move-to-front coded over the tables.
    uint8_t* const Selectors = Work.Selectors;
    uint8_t GroupMtf[MaxGroups] = {0, 1, 2, 3, 4, 5};
    for (uint32_t I = 0; I < NumSelectors; ++I) {
        uint32_t J = 0;
        for (;;) {
            Bits.Need(1);
            const uint32_t B = Bits.Peek(1);
            Bits.Skip(1);
            if (B == 0) break;
            if (++J >= NumGroups) throw EAbZipInflateBlock();
        }
        const uint8_t G = GroupMtf[J];
        for (; J > 0; --J) GroupMtf[J] = GroupMtf[J - 1];
        GroupMtf[0] = G;
        if (I < MaxSelectors) Selectors[I] = G;
    }
    const uint32_t UsedSelectors = std::min(NumSelectors, MaxSelectors);

    // Code lengths, delta coded, each kept within 1 to 20.
    TAbBzTable* const Tables = Work.Tables;
    for (uint32_t T = 0; T < NumGroups; ++T) {
        uint8_t Lengths[MaxAlpha];
        int32_t Current = int32_t(Bits.Get(5));
        for (uint32_t S = 0; S < Alpha; ++S) {
            for (;;) {
                if (Current < 1 || Current > int32_t(MaxCodeLength)) throw EAbZipInflateBlock();
                Bits.Need(2);
                if (Bits.Peek(1) == 0) {
                    Bits.Skip(1);
                    break;
                }
                Current += Bits.Peek(2) == 2 ? 1 : -1;
                Bits.Skip(2);
            }
            Lengths[S] = uint8_t(Current);
        }
        if (!BuildTable(Lengths, Alpha, Tables[T])) throw EAbZipInflateBlock();
    }

    // The symbols.
    uint8_t Mtf[256];
    std::memcpy(Mtf, InUse, NumInUse);
    std::fill_n(ByteCounts, 256, 0u);
    const uint32_t EndOfBlock = Alpha - 1;
    uint32_t N = 0;
    uint32_t Selector = 0;
    uint32_t GroupLeft = GroupSize;
    const TAbBzTable* Table = &Tables[Selectors[0]];
    uint32_t Run = 0;
    uint32_t RunWeight = 1;
    uint32_t* Vector = Vec.Entries.get();
    // Entries that fit before the vector grows or the block is too large: the level's bound is
    // checked whatever the vector holds from an earlier block (of a stream at a higher level,
    // or of a decoding ahead, which runs under the highest).
    uint32_t Room = std::min(Vec.Capacity, BlockMax);
    for (;;) {
        if (GroupLeft == 0) {
            if (++Selector >= UsedSelectors) throw EAbZipInflateBlock();
            Table = &Tables[Selectors[Selector]];
            GroupLeft = GroupSize;
        }
        --GroupLeft;
        Bits.Need(MaxCodeLength);
        const uint32_t Symbol = DecodeSymbol(Bits, *Table);
        if (Symbol <= 1) {
            // RUNA adds the weight, RUNB twice the weight; the weight doubles each time.
            Run += RunWeight << Symbol;
            RunWeight <<= 1;
            if (Run > BlockMax) throw EAbZipInflateBlock();
            continue;
        }
        if (Run != 0) {
            if (Run > BlockMax - N) throw EAbZipInflateBlock();
            if (Run > Vec.Capacity - N) {
                Vec.Grow(N + Run, N, BlockMax);
                Vector = Vec.Entries.get();
                Room = std::min(Vec.Capacity, BlockMax);
            }
            const uint8_t B = Mtf[0];
            ByteCounts[B] += Run;
            std::fill_n(Vector + N, Run, uint32_t(B));
            N += Run;
            Run = 0;
            RunWeight = 1;
        }
        if (Symbol == EndOfBlock) break;
        if (N >= Room) {
            if (N >= BlockMax) throw EAbZipInflateBlock();
            Vec.Grow(N + 1, N, BlockMax);
            Vector = Vec.Entries.get();
            Room = std::min(Vec.Capacity, BlockMax);
        }
        // Move-to-front index Symbol - 1 (1 to NumInUse - 1).
        const uint32_t Index = Symbol - 1;
        const uint8_t B = Mtf[Index];
        if (Index < 16) {
            for (uint32_t K = Index; K > 0; --K) Mtf[K] = Mtf[K - 1];
        } else {
            std::memmove(Mtf + 1, Mtf, Index);
        }
        Mtf[0] = B;
        ++ByteCounts[B];
        Vector[N++] = B;
    }
    if (OrigPtr >= N) throw EAbZipInflateBlock();
    return N;
}

// Undoes the sort: each entry gets, above its byte, the place of the entry that follows it in
// the text. Returns where the walk starts.
uint32_t LinkVector(uint32_t* Vector, uint32_t N, uint32_t OrigPtr, const uint32_t ByteCounts[256]) {
    uint32_t Next[256];
    uint32_t Sum = 0;
    for (uint32_t B = 0; B < 256; ++B) {
        Next[B] = Sum;
        Sum += ByteCounts[B];
    }
    // Two entries a step: the last column has long runs of one byte, and one entry a step
    // would wait, at every entry of a run, for the place just stored for the one before. Both
    // places are read before either is stored; the second is the first's successor when the
    // two bytes are equal.
    uint32_t I = 0;
    for (; I + 1 < N; I += 2) {
        const uint32_t B0 = Vector[I] & 0xFF;
        const uint32_t B1 = Vector[I + 1] & 0xFF;
        const uint32_t J0 = Next[B0];
        const uint32_t Other = Next[B1];
        const uint32_t J1 = B1 == B0 ? J0 + 1 : Other;
        Next[B0] = J0 + 1;
        Next[B1] = J1 + 1;
        Vector[J0] |= I << 8;
        Vector[J1] |= (I + 1) << 8;
    }
    if (I < N) Vector[Next[Vector[I] & 0xFF]++] |= I << 8;
    return Vector[OrigPtr] >> 8;
}

// The walk through the vector is one dependent load per byte, and in a large block most of
// them miss the caches: a single walk waits on memory for nearly every byte. So the block is
// cut into pieces, each from its own entry, and several walkers go through them at once, one
// step each in turn: their loads do not depend on each other and the processor overlaps their
// misses. Where a piece of the text begins is not known, so the walkers write into pages of
// the stage buffer, and a piece ends at the first entry where another one starts (those
// entries carry a mark bit); which piece it ran into gives the order of the pieces. The
// entries of a block hold 20 bits of place (900000 < 2^20) and 8 of byte, which leaves the top
// bit for the mark.
//
// The pieces' lengths vary a lot (they start at arbitrary entries of the text), and towards
// the end of a block only the walkers of the longest pieces are left, too few to overlap their
// misses. So there are several pieces per walker, handed out in turn as walkers finish theirs:
// then only the last pieces make that tail, and they are short. A block gets one walker per
// EntriesPerWalker entries, up to MaxWalkers, and PiecesPerWalker pieces for each.
constexpr uint32_t MaxWalkers = 96;
constexpr uint32_t EntriesPerWalker = 2048;
constexpr uint32_t PiecesPerWalker = 8;
constexpr uint32_t MaxPieces = MaxWalkers * PiecesPerWalker;
// The walkers step in turn and so write at the same place of their pages: with pages of a
// multiple of 4096 bytes all their lines would fall in one set of the first-level cache and
// push each other out at nearly every byte. Pages of 63 lines put consecutive pages in
// different sets.
constexpr uint32_t PageSize = 63 * 64;
// The walkers take Round steps between looks at the room left in their pages; a page with less
// than that left is closed, so every page but a walker's last holds more than PageSize - Round
// bytes.
constexpr uint32_t Round = 64;
constexpr uint32_t MaxPages = 900000 / (PageSize - Round) + MaxWalkers + 1;
// A piece's bytes lie in one span per page it went through.
constexpr uint32_t MaxSpans = MaxPages + MaxPieces;
constexpr uint32_t PlaceMask = 0xFFFFF;
constexpr uint32_t Mark = 0x80000000u;
constexpr uint32_t NoSpan = 0xFFFFFFFFu;
// Below this many entries a block is walked by one walker.
constexpr uint32_t WalkersFrom = 16384;

// The stage buffer: the block's bytes before the run-length stage. It grows with the blocks
// up to what the level's block size needs, as the vector does.
struct TAbBzStage {
    std::unique_ptr<uint8_t[]> Bytes;
    uint32_t Pages = 0;
    TAbBzSpan Written[MaxSpans];  // the spans as the walkers wrote them
    uint32_t Next[MaxSpans];      // the span its piece goes on with, or NoSpan
    TAbBzSpan Spans[MaxSpans];    // the spans in the order of the text

    // Room for Need pages (at most MaxPages).
    void Reserve(uint32_t Need) {
        if (Pages >= Need) return;
        const uint32_t Size = std::min(std::max(Pages * 2, Need), MaxPages);
        Bytes.reset();
        Bytes.reset(new uint8_t[size_t(Size) * PageSize]);
        Pages = Size;
    }
};

// One walker from Start over all N entries, into the stage buffer as one span.
uint32_t WalkOne(const uint32_t* Vector, uint32_t N, uint32_t Start, TAbBzStage& Stage) {
    uint8_t* const Out = Stage.Bytes.get();
    uint32_t Pos = Start;
    for (uint32_t I = 0; I < N; ++I) {
        const uint32_t E = Vector[Pos];
        Out[I] = uint8_t(E);
        Pos = (E >> 8) & PlaceMask;
    }
    Stage.Spans[0] = {Out, N};
    return 1;
}

// Undoes the sort into the stage buffer; returns the number of spans. In a damaged block the
// entries can form more than one cycle; the pieces then do not add up to the block, and the
// block is walked again by one walker, which makes what the stored CRC is checked against.
uint32_t Walk(uint32_t* Vector, uint32_t N, uint32_t Start, TAbBzStage& Stage) {
    if (N < WalkersFrom) {
        Stage.Reserve(N / PageSize + 1);
        return WalkOne(Vector, N, Start, Stage);
    }
    const uint32_t Walkers = std::min(MaxWalkers, N / EntriesPerWalker);
    const uint32_t Pieces = Walkers * PiecesPerWalker;
    Stage.Reserve(N / (PageSize - Round) + Walkers + 1);

    // Piece J (0 to Pieces - 1) starts at entry J * N / Pieces (distinct, as N >= Pieces);
    // the text's first byte starts piece Pieces unless it is one of those.
    auto From = [N, Pieces](uint32_t J) { return uint32_t(uint64_t(J) * N / Pieces); };
    uint32_t First = Pieces;
    for (uint32_t J = 0; J < Pieces; ++J) {
        if (From(J) == Start) First = J;
        Vector[From(J)] |= Mark;
    }
    Vector[Start] |= Mark;
    const uint32_t AllPieces = First == Pieces ? Pieces + 1 : Pieces;
    auto PieceAt = [&](uint32_t Place) {
        if (Place == Start) return First;
        return uint32_t((uint64_t(Place) * Pieces + N - 1) / N);
    };
    auto StartOf = [&](uint32_t Piece) { return Piece == Pieces ? Start : From(Piece); };

    // Per piece: its first span, and the piece that follows it.
    uint32_t FirstSpan[MaxPieces + 1];
    uint32_t Follow[MaxPieces + 1];
    // The live walkers, by slot: place, output (where the round began), page, piece, and the
    // piece's open span.
    uint32_t Pos[MaxWalkers];
    uint8_t* Out[MaxWalkers];
    uint32_t Page[MaxWalkers];
    uint32_t Piece[MaxWalkers];
    uint32_t Span[MaxWalkers];
    uint8_t* const Base = Stage.Bytes.get();
    uint32_t Spans = 0;
    uint32_t Handed = 0;  // pieces handed out so far, in the order 0, 1, ...
    // Opens a span at Where for the piece of slot W, after the span Before (or as its first).
    auto OpenSpan = [&](uint32_t W, uint8_t* Where, uint32_t Before) {
        Stage.Written[Spans] = {Where, 0};
        Stage.Next[Spans] = NoSpan;
        if (Before == NoSpan)
            FirstSpan[Piece[W]] = Spans;
        else
            Stage.Next[Before] = Spans;
        Span[W] = Spans++;
    };
    // Gives slot W the next piece and takes its first step, which writes at Where.
    auto Hand = [&](uint32_t W, uint8_t* Where) {
        Piece[W] = Handed++;
        OpenSpan(W, Where, NoSpan);
        const uint32_t E = Vector[StartOf(Piece[W])];
        *Where = uint8_t(E);
        Pos[W] = (E >> 8) & PlaceMask;
    };
    uint32_t Live = Walkers;
    for (uint32_t W = 0; W < Walkers; ++W) {
        Page[W] = W;
        Out[W] = Base + size_t(W) * PageSize;
        Hand(W, Out[W]);
        ++Out[W];
    }
    uint32_t FreePage = Walkers;
    while (Live != 0) {
        // Room for a round: a page with less left is closed. A closed page holds more than
        // PageSize - Round bytes, and N bytes at most fill N / (PageSize - Round) such pages,
        // so the pages never run out.
        for (uint32_t W = 0; W < Live; ++W) {
            const uint32_t Used = uint32_t(Out[W] - (Base + size_t(Page[W]) * PageSize));
            if (PageSize - Used < Round) {
                TAbBzSpan& S = Stage.Written[Span[W]];
                S.Length = uint32_t(Out[W] - S.Data);
                Page[W] = FreePage++;
                Out[W] = Base + size_t(Page[W]) * PageSize;
                OpenSpan(W, Out[W], Span[W]);
            }
        }
        // All live walkers are at the same step of the round, so a walker that stops can
        // take the last one's slot.
        uint32_t Step = 0;
        for (; Step < Round && Live != 0; ++Step) {
            for (uint32_t W = 0; W < Live;) {
                const uint32_t E = Vector[Pos[W]];
                if (E & Mark) {
                    // Another piece's start: this piece ends here.
                    TAbBzSpan& S = Stage.Written[Span[W]];
                    S.Length = uint32_t(Out[W] + Step - S.Data);
                    Follow[Piece[W]] = PieceAt(Pos[W]);
                    if (Handed < AllPieces) {
                        Hand(W, Out[W] + Step);
                        ++W;
                        continue;
                    }
                    --Live;
                    Pos[W] = Pos[Live];
                    Out[W] = Out[Live];
                    Page[W] = Page[Live];
                    Piece[W] = Piece[Live];
                    Span[W] = Span[Live];
                    continue;
                }
                Out[W][Step] = uint8_t(E);
                Pos[W] = (E >> 8) & PlaceMask;
                ++W;
            }
        }
        for (uint32_t W = 0; W < Live; ++W) Out[W] += Step;
    }

    // The pieces in order, from the first round to it again.
    uint32_t Count = 0;
    uint32_t Total = 0;
    uint32_t P = First;
    do {
        for (uint32_t S = FirstSpan[P]; S != NoSpan; S = Stage.Next[S]) {
            Stage.Spans[Count++] = Stage.Written[S];
            Total += Stage.Written[S].Length;
        }
        // Set for every piece: each walker stops at the start of another piece and notes it.
        // cppcheck-suppress uninitvar
        P = Follow[P];
    } while (P != First);
    if (Total != N) return WalkOne(Vector, N, Start, Stage);
    return Count;
}

}  // namespace

// ---- Output ----------------------------------------------------------------------------------

namespace {

// Writes a decoded block's bytes to the pending output; returns their bzip2 CRC. Kept out of
// the stream's loop, and whole: inlined there, or as g++'s clone with its parameters split,
// the stream's loop measured 1.2 to 1.7% more instructions (callgrind, bzip2_bench).
AB_NOINLINE_EXACT uint32_t Bzip2Output(TAbDecodeIO& IO, const TAbBzip2Block& Block) {
    const TAbBzSpan* Span = Block.Spans;
    const TAbBzSpan* const SpansEnd = Block.Spans + Block.Count;
    const uint8_t* In = nullptr;  // the bytes of the current span not yet through the stage
    const uint8_t* InEnd = nullptr;
    uint32_t Crc = 0xFFFFFFFF;
    // Run-length state: the last byte, how many times in a row it came (a fourth is followed
    // by a count), and copies still to write.
    uint32_t Last = 256;
    uint32_t Same = 0;
    uint32_t Repeat = 0;

    uint8_t* Out = IO.PendingEnd();
    uint8_t* CrcFrom = Out;
    uint8_t* Point = IO.FlushPoint();
    for (;;) {
        if (Repeat != 0) {
            const uint32_t N = std::min(Repeat, uint32_t(Point - Out));
            std::memset(Out, int(Last), N);
            Out += N;
            Repeat -= N;
        }
        if (In == InEnd && Repeat == 0) {
            if (Span == SpansEnd) break;
            In = Span->Data;
            InEnd = In + Span->Length;
            ++Span;
            continue;
        }
        // While the runs of eight bytes fit before the flush point (at most two counts and
        // six bytes), no byte needs a test of its own. Eight bytes without a count among them
        // are copied as they are: that is when no byte but the last ends a fourth equal one
        // in a row (and the one before them did not either).
        uint8_t* const Safe = Point - 2 * 256 - 8;
        while (InEnd - In >= 8 && Out < Safe) {
            const uint64_t W = AbLoad64(In);
            // Bit 7 of each byte of E: that byte equals the one before it (for the first, the
            // last byte written; after a count that may be set wrongly, which only sends the
            // bytes the slow way).
            const uint64_t D = W ^ ((W << 8) | (Last & 0xFF));
            constexpr uint64_t Low7 = 0x7F7F7F7F7F7F7F7Fu;
            const uint64_t E = ~(((D & Low7) + Low7) | D | Low7);
            if (Same != 4) {
                if (E == 0) {
                    // No two equal bytes in a row, the commonest case by far in text.
                    std::memcpy(Out, In, 8);
                    Out += 8;
                    In += 8;
                    Last = uint32_t(W >> 56);
                    Same = 1;
                    continue;
                }
                // Bit 7 of Runs' bytes: that byte ends four equal ones in a row. The bytes
                // before these count too: whether the last byte written was the second
                // (Prev1) or the third (Prev2) of its run.
                const uint64_t Prev1 = Same >= 2 ? 0x80u : 0u;
                const uint64_t Prev2 = Same >= 3 ? 0x80u : 0u;
                const uint64_t Runs = E & ((E << 8) | Prev1) & ((E << 16) | (Prev1 << 8) | Prev2);
                if ((Runs & 0x0080808080808080u) == 0) {
                    std::memcpy(Out, In, 8);
                    Out += 8;
                    In += 8;
                    Last = uint32_t(W >> 56);
                    // The run the last byte ends: up to four (then the next byte is a count).
                    const uint32_t E7 = uint32_t(E >> 63);
                    const uint32_t E6 = uint32_t(E >> 55) & 1;
                    const uint32_t E5 = uint32_t(E >> 47) & 1;
                    Same = 1 + E7 * (1 + E6 * (1 + E5));
                    continue;
                }
            }
            for (const uint8_t* const Eight = In + 8; In < Eight;) {
                const uint32_t B = *In++;
                if (Same == 4) {
                    std::memset(Out, int(Last), B);
                    Out += B;
                    Same = 0;
                    continue;
                }
                Same = (B == Last) ? Same + 1 : 1;
                Last = B;
                *Out++ = uint8_t(B);
            }
        }
        // Near the flush point, one byte at a time; a count may leave copies to write.
        while (In < InEnd && Repeat == 0 && Out < Point) {
            const uint32_t B = *In++;
            if (Same == 4) {
                Repeat = B;
                Same = 0;
                break;
            }
            Same = (B == Last) ? Same + 1 : 1;
            Last = B;
            *Out++ = uint8_t(B);
        }
        if (Out >= Point) {
            Crc = BzCrcUpdate(Crc, CrcFrom, size_t(Out - CrcFrom));
            IO.FlushAt(Out, Point);
            // What stays pending past the point has had its CRC already.
            Out = IO.PendingEnd();
            CrcFrom = Out;
            Point = IO.FlushPoint();
        }
    }
    Crc = BzCrcUpdate(Crc, CrcFrom, size_t(Out - CrcFrom));
    IO.SetPendingEnd(Out);
    return ~Crc;
}

}  // namespace

// ---- Blocks on several threads --------------------------------------------------------------
//
// The blocks of a stream are independent: each holds its tables and its text, and only the
// stream's combined CRC ties them together. Where they start is not written anywhere, but
// each starts with the 48-bit magic, at any bit; so the input is read ahead, searched for the
// magic, and a decoding (tables, symbols, the sort undone into a stage buffer) is started at
// each place found, on a team of threads, each with its own tables and block vector, reading
// in place the bytes from that place to the next one found. The stream itself still reads
// the headers, the magics and the end records, in order, on the caller's thread: at each
// block's magic it takes the decoding that started there, writes its output through the same
// final stage as one thread does (the run-length stage, the block's CRC, the pending output,
// its flushes and progress), and goes on where that decoding ended. A magic can also occur
// inside a block's data: a decoding started there is dropped, unused, once the stream is past
// it, and the block it cut short (a decoding that ran out of the bytes it was given), like
// any block whose decoding failed, is decoded again by the stream itself from where it is
// known to start, which raises what one thread would have raised. A decoding ahead only ever serves the
// block that starts where it started, so its output is the one the stream would make.
//
// The reads. Chunks come from the driver's reader in the same order and size as for one
// thread, only earlier. A read that fails is not raised when it happens but where the stream
// would have read that chunk, that is when its reader needs a byte past the last one read;
// until then the blocks before it are written as with one thread, and the end of the item is
// met likewise. What the stream and the decodings hold is bounded: decodings ahead up to twice
// the threads and four more, each with its stage buffer, and the input from the block under way
// to the last start found, in buffers of 4 MB. (Twice the threads measured 0.61 of one thread's
// time on two busy processors, eight decodings 0.56: a thread the system holds back then holds
// back the stream less often.) Disk changes of a spanned set are events, which must
// come when the stream reaches them: such items take one thread (AbDecodeIO.h).

int64_t TAbBzip2Threads::From = int64_t(1) << 20;
uint32_t TAbBzip2Threads::FalseStartsBefore = 0;
uint32_t TAbBzip2Threads::FalseStartsEvery = 0;
std::atomic<uint64_t> TAbBzip2Threads::ThreadsStarted{0};
std::atomic<uint64_t> TAbBzip2Threads::BlocksAhead{0};
std::atomic<uint64_t> TAbBzip2Threads::BlocksInOrder{0};

// The launcher's stub decodes an item on one thread (AB_BZIP2_ONE_THREAD in its build): the
// team would add about 11 KB to it.
#ifndef AB_BZIP2_ONE_THREAD

namespace {

constexpr uint64_t BlockMagic = 0x314159265359u;
constexpr uint32_t MagicBits = 48;
constexpr uint32_t LargestBlock = 900000;
// What a decoding's bytes reach beyond the next start: a block's last code is read with 20
// bits held, and more bits than that are never asked for.
constexpr size_t CopyMargin = 16;
// The longest a sound block can be (900000 codes of at most 20 bits, and its tables): with no
// further start found within this many bytes, a decoding gets the bytes up to what was read.
constexpr size_t LongestBlock = 2300000;
// The threads of one item at most: the stream's own share (the final stage of every block, on
// its thread) bounds what more would gain, while each holds a block vector of up to 3.6 MB and
// two decodings ahead (on 15 processors 160 MB at the peak, on 8 about 100 MB).
constexpr int32_t MostThreads = 8;
// The room of a buffer of input read ahead.
constexpr size_t BufferRoom = size_t(4) << 20;

// Raised at the end of a decoding's bytes; a decoding that meets it is redone by the stream.
struct TAbBzRanOut {};

class TAbBzCopyEnd final : public TAbBzMore {
public:
    void More(const uint8_t*&, const uint8_t*&, const uint8_t*&) override { throw TAbBzRanOut(); }
    bool Beyond() const override { return false; }
};

// Input read ahead. Bytes are only ever added at its end, within its room, so that the
// decodings read the bytes before while the stream adds more; a full buffer is followed by a
// new one, which takes over the bytes still needed, while the decodings keep the old one.
struct TAbBzBuffer {
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Size = 0;
    size_t Room = 0;
};

// A decoding started where the magic was found.
struct TAbBzJob {
    uint64_t Start = 0;  // the item bit of its magic
    // The item's bytes from Start / 8 on, in a buffer of the input the decoding holds.
    std::shared_ptr<const struct TAbBzBuffer> Held;
    const uint8_t* Input = nullptr;
    size_t InputSize = 0;
    // Made by the decoding, read once Done (under the team's lock).
    bool Ok = false;
    uint32_t Entries = 0;
    uint32_t StoredCrc = 0;
    uint32_t Spans = 0;
    uint64_t End = 0;  // the item bit after the block
    std::unique_ptr<TAbBzStage> Stage;
    bool Done = false;
};

// What one thread decodes blocks with.
struct TAbBzDecoder {
    std::unique_ptr<TAbBzWork> Work = std::make_unique<TAbBzWork>();
    TAbBzVector Vector;

    // Any failure only marks the decoding as failed: the stream decodes such a block itself.
    void Run(TAbBzJob& J) {
        try {
            TAbBzCopyEnd CopyEnd;
            TAbBzBits Bits(CopyEnd, J.Input, J.Input + J.InputSize, (J.Start & 7) + MagicBits);
            uint32_t ByteCounts[256];
            uint32_t OrigPtr = 0;
            // Under the largest level's bound: the stream checks the block against its own.
            const uint32_t N = ReadBlock(Bits, *Work, LargestBlock, Vector, J.StoredCrc, OrigPtr, ByteCounts);
            J.End = J.Start / 8 * 8 + Bits.Place();
            uint32_t* const V = Vector.Entries.get();
            const uint32_t First = LinkVector(V, N, OrigPtr, ByteCounts);
            J.Stage.reset(new TAbBzStage);
            J.Spans = Walk(V, N, First, *J.Stage);
            J.Entries = N;
            J.Ok = true;
        } catch (...) {
            J.Ok = false;
            J.Stage.reset();
        }
    }
};

// The item's bytes as read ahead, from the driver's reader, kept from the block under way on.
class TAbBzSource final : public TAbBzMore {
public:
    explicit TAbBzSource(TAbBitReader& In) : FIn(In) {}

    // Reads the next chunk onto the end; false at the item's end, or when the read failed:
    // its error is raised where the stream reads past what was read (More).
    bool ReadAhead() {
        if (FFailed || FIn.ItemLeft() <= 0) return false;
        try {
            FIn.SetState(FIn.ChunkEnd(), 0, 0);
            FIn.FetchMore(TAbPastEnd::ItemLastByte);
        } catch (...) {
            FFailed = std::current_exception();
            return false;
        }
        const size_t N = size_t(FIn.ChunkEnd() - FIn.ChunkNext());
        if (!FBuffer || FBuffer->Size + N > FBuffer->Room) Renew(N);
        std::memcpy(FBuffer->Bytes.get() + FBuffer->Size, FIn.ChunkNext(), N);
        FBuffer->Size += N;
        return true;
    }
    // The stream's reader past what was read: what one thread meets there.
    void More(const uint8_t*& Begin, const uint8_t*& Next, const uint8_t*& End) override {
        if (FIn.ItemLeft() <= 0) throw EAbZipBadCRC();  // cut short
        if (FFailed) std::rethrow_exception(FFailed);
        // The item byte of Next: a new buffer starts elsewhere (at a kept byte, before Next).
        const uint64_t At = FBase + uint64_t(Next - Begin);
        if (!ReadAhead()) std::rethrow_exception(FFailed);
        Begin = Data();
        Next = Begin + (At - FBase);
        End = Begin + Size();
    }
    bool Beyond() const override { return FIn.ItemLeft() > 0; }

    const uint8_t* Data() const { return FBuffer ? FBuffer->Bytes.get() : nullptr; }
    size_t Size() const { return FBuffer ? FBuffer->Size : 0; }
    uint64_t Base() const { return FBase; }  // the item byte of Data()[0]
    uint64_t Frontier() const { return FBase + Size(); }
    bool AtItemEnd() const { return FIn.ItemLeft() <= 0; }
    const std::shared_ptr<const TAbBzBuffer> Buffer() const { return FBuffer; }
    // The bytes before item byte To are not needed any more: a new buffer leaves them out.
    void Keep(uint64_t To) { FKeep = std::max(FKeep, To); }

private:
    // A new buffer for the bytes from FKeep on and N more, with room to spare.
    void Renew(size_t N) {
        const size_t Tail = FBuffer ? size_t(Frontier() - FKeep) : 0;
        auto Next = std::make_shared<TAbBzBuffer>();
        Next->Room = std::max(BufferRoom, 2 * (Tail + N));
        Next->Bytes.reset(new uint8_t[Next->Room]);
        if (Tail != 0) std::memcpy(Next->Bytes.get(), FBuffer->Bytes.get() + (FKeep - FBase), Tail);
        Next->Size = Tail;
        FBase = FBuffer ? FKeep : 0;
        FBuffer = std::move(Next);
    }

    TAbBitReader& FIn;
    std::shared_ptr<TAbBzBuffer> FBuffer;
    uint64_t FBase = 0;
    uint64_t FKeep = 0;
    std::exception_ptr FFailed;
};

// The place of the lowest set bit of M (not 0).
inline uint32_t LowestBit(uint64_t M) {
#if defined(__GNUC__) || defined(__clang__)
    return uint32_t(__builtin_ctzll(M));
#else
    uint32_t P = 0;
    while ((M & 1) == 0) {
        M >>= 1;
        ++P;
    }
    return P;
#endif
}

// A magic that starts at bit S (0 to 7) of byte I covers bytes I + 1 to I + 5 whole, so the
// search looks at every fifth byte only: for each byte value, bit 8 * (K - 1) + S is set when
// a magic at bit S of byte I has that value as byte I + K.
// Made at run time, on the heap: as a static array the compiler stores it whole (2 KB of the
// launcher stub).
const uint64_t* MagicPlaces() {
    static const uint64_t* const Table = [] {
        auto* T = new uint64_t[256]();
        for (uint32_t K = 1; K <= 5; ++K)
            for (uint32_t S = 0; S < 8; ++S)
                T[(BlockMagic >> (40 - 8 * K + S)) & 0xFF] |= uint64_t(1) << (8 * (K - 1) + S);
        return T;
    }();
    return Table;
}

// The threads, the decodings ahead, and the search for starts.
class TAbBzTeam {
public:
    TAbBzTeam(TAbBitReader& In, int32_t Threads) : FSource(In), FMostAhead(size_t(2) * size_t(Threads) + 4) {
        // A thread that cannot be started means fewer threads; with none the item is decoded
        // as by one thread.
        FThreads.reserve(size_t(Threads - 1));
        for (int32_t I = 1; I < Threads; ++I) {
            try {
                FThreads.emplace_back([this] { Serve(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        TAbBzip2Threads::ThreadsStarted += FThreads.size();
    }
    ~TAbBzTeam() {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FClosing = true;
            FTodo.clear();
        }
        FWork.notify_all();
        for (auto& T : FThreads) T.join();
    }
    TAbBzTeam(const TAbBzTeam&) = delete;
    TAbBzTeam& operator=(const TAbBzTeam&) = delete;

    bool Started() const { return !FThreads.empty(); }
    TAbBzSource& Source() { return FSource; }
    TAbBzDecoder& Own() { return FOwn; }

    // The decoding of the block whose magic is at item bit Start, done; null when none
    // started there. While the one asked for is not done, this thread decodes those no thread
    // has taken yet.
    std::shared_ptr<TAbBzJob> Take(uint64_t Start) {
        Pump(Start);
        if (FAhead.empty() || FAhead.front()->Start != Start) return nullptr;
        std::shared_ptr<TAbBzJob> J = std::move(FAhead.front());
        FAhead.erase(FAhead.begin());
        Pump(Start);
        std::unique_lock<std::mutex> Guard(FLock);
        while (!J->Done) {
            if (FTodo.empty()) {
                FDone.wait(Guard);
                continue;
            }
            std::shared_ptr<TAbBzJob> K = Unqueue(J.get()) ? J : FTodo.front();
            if (K != J) FTodo.erase(FTodo.begin());
            Guard.unlock();
            FOwn.Run(*K);
            Guard.lock();
            K->Done = true;
        }
        return J;
    }

private:
    // Takes J out of the queue; false when a thread has it (or had it).
    bool Unqueue(const TAbBzJob* J) {
        for (auto I = FTodo.begin(); I != FTodo.end(); ++I)
            if (I->get() == J) {
                FTodo.erase(I);
                return true;
            }
        return false;
    }

    void Serve() {
        std::unique_ptr<TAbBzDecoder> Decoder;
        try {
            Decoder = std::make_unique<TAbBzDecoder>();
        } catch (const std::bad_alloc&) {
            return;  // the others do its share
        }
        std::unique_lock<std::mutex> Guard(FLock);
        for (;;) {
            FWork.wait(Guard, [this] { return FClosing || !FTodo.empty(); });
            if (FClosing) return;
            std::shared_ptr<TAbBzJob> J = std::move(FTodo.front());
            FTodo.erase(FTodo.begin());
            Guard.unlock();
            Decoder->Run(*J);
            Guard.lock();
            J->Done = true;
            FDone.notify_one();
        }
    }

    // Searches what was read since the last search for magics.
    void Search() {
        const uint8_t* const D = FSource.Data();
        const size_t Size = FSource.Size();
        const uint64_t* const Places = MagicPlaces();
        // Magics starting at bytes A to B - 1, whose eight bytes are all read.
        const size_t A = size_t(FSearched - FSource.Base());
        if (Size < A + 8) return;
        const size_t B = Size - 7;
        std::vector<uint64_t> Found;
        for (size_t J = A + 1; J < B + 5; J += 5) {
            uint64_t M = Places[D[J]];
            while (M != 0) {
                const uint32_t P = LowestBit(M);
                M &= M - 1;
                const size_t K = P / 8 + 1;
                const uint32_t S = P % 8;
                if (J < A + K || J - K >= B) continue;
                const size_t I = J - K;
                if (((LoadBe64(D + I) >> (16 - S)) & 0xFFFFFFFFFFFFu) != BlockMagic) continue;
                const uint64_t Bit = (FSource.Base() + I) * 8 + S;
                if (TAbBzip2Threads::FalseStartsBefore != 0 && Bit >= TAbBzip2Threads::FalseStartsBefore)
                    Found.push_back(Bit - TAbBzip2Threads::FalseStartsBefore);
                Found.push_back(Bit);
            }
        }
        const size_t I = B;
        const uint64_t From = FSearched * 8;
        FSearched = FSource.Base() + I;
        if (const uint64_t Every = TAbBzip2Threads::FalseStartsEvery; Every != 0)
            for (uint64_t Bit = (From + Every - 1) / Every * Every; Bit < FSearched * 8; Bit += Every)
                Found.push_back(Bit);
        // Few, and the real ones in order: a false start before each can follow the one before.
        for (size_t K = 1; K < Found.size(); ++K)
            for (size_t L = K; L > 0 && Found[L] < Found[L - 1]; --L) std::swap(Found[L], Found[L - 1]);
        for (const uint64_t Bit : Found)
            if (FStarts.empty() || Bit > FStarts.back()) FStarts.push_back(Bit);
    }

    // Starts decodings up to the bound, reading ahead as far as they need; From is where
    // the stream is.
    void Pump(uint64_t From) {
        FSource.Keep(std::min(From / 8, FSearched));
        for (;;) {
            // Decodings before the stream's place started at false starts.
            while (!FAhead.empty() && FAhead.front()->Start < From) {
                {
                    std::lock_guard<std::mutex> Guard(FLock);
                    Unqueue(FAhead.front().get());
                }
                FAhead.erase(FAhead.begin());
            }
            size_t Passed = 0;
            while (Passed < FStarts.size() && FStarts[Passed] < From) ++Passed;
            FStarts.erase(FStarts.begin(), FStarts.begin() + ptrdiff_t(Passed));
            if (FAhead.size() >= FMostAhead) break;
            if (!FStarts.empty()) {
                const uint64_t Start = FStarts.front();
                const bool Next = FStarts.size() > 1;
                const bool NoMore = FSource.AtItemEnd() || !FReadable;
                if (Next || NoMore || FSource.Frontier() - Start / 8 >= LongestBlock) {
                    const uint64_t To =
                        Next ? std::min(FSource.Frontier(), FStarts[1] / 8 + CopyMargin) : FSource.Frontier();
                    auto J = std::make_shared<TAbBzJob>();
                    J->Start = Start;
                    J->Held = FSource.Buffer();
                    J->Input = FSource.Data() + (Start / 8 - FSource.Base());
                    J->InputSize = size_t(To - Start / 8);
                    FStarts.erase(FStarts.begin());
                    FAhead.push_back(J);
                    {
                        std::lock_guard<std::mutex> Guard(FLock);
                        FTodo.push_back(std::move(J));
                    }
                    FWork.notify_one();
                    continue;
                }
            }
            if (!FReadable) break;
            if (!FSource.ReadAhead()) FReadable = false;
            Search();
        }
    }

    TAbBzSource FSource;
    const size_t FMostAhead;
    TAbBzDecoder FOwn;
    std::vector<uint64_t> FStarts;  // found, no decoding started yet, in order
    uint64_t FSearched = 0;         // the item byte the next search starts at
    bool FReadable = true;          // reading ahead may go on
    // The decodings started, in order of their starts: the stream's, on its thread only.
    std::vector<std::shared_ptr<TAbBzJob>> FAhead;

    std::mutex FLock;
    std::condition_variable FWork;  // the threads: a decoding to do, or closing
    std::condition_variable FDone;  // the stream: a decoding done
    std::vector<std::shared_ptr<TAbBzJob>> FTodo;
    bool FClosing = false;
    std::vector<std::thread> FThreads;
};

// The stream with its blocks decoded ahead by the team; what it reads, raises and writes is
// what the stream of one thread does (AbBzip2).
void Bzip2Team(TAbDecodeIO& IO, TAbBzTeam& Team) {
    TAbBzSource& Source = Team.Source();
    TAbBzBits Bits(Source, Source.Data(), Source.Data() + Source.Size(), 0);
    // The item bit the reader is at, and the reader at an item bit, over what is read now.
    auto Place = [&] { return Source.Base() * 8 + Bits.Place(); };
    auto Seat = [&](uint64_t Bit) { Bits.Seat(Source.Data(), Source.Data() + Source.Size(), Bit - Source.Base() * 8); };
    TAbBzDecoder& Own = Team.Own();
    const std::unique_ptr<TAbBzStage> Stage(new TAbBzStage);
    uint32_t ByteCounts[256];
    do {
        if (Bits.Get(24) != 0x425A68) throw EAbZipInflateBlock();  // "BZh"
        const uint32_t Level = Bits.Get(8);
        if (Level < '1' || Level > '9') throw EAbZipInflateBlock();
        const uint32_t BlockMax = (Level - '0') * 100000;
        uint32_t Combined = 0;
        for (;;) {
            const uint64_t At = Place();
            const uint32_t High = Bits.Get(24);
            const uint32_t Low = Bits.Get(24);
            if (High == 0x177245 && Low == 0x385090) break;
            if (High != 0x314159 || Low != 0x265359) throw EAbZipInflateBlock();
            const std::shared_ptr<TAbBzJob> Job = Team.Take(At);
            uint32_t StoredCrc = 0;
            if (Job && Job->Ok && Job->Entries <= BlockMax) {
                ++TAbBzip2Threads::BlocksAhead;
                StoredCrc = Job->StoredCrc;
                const TAbBzip2Block Block{Job->Stage->Spans, Job->Spans};
                if (Bzip2Output(IO, Block) != StoredCrc) throw EAbZipBadCRC();
                Seat(Job->End);
            } else {
                ++TAbBzip2Threads::BlocksInOrder;
                Seat(At + MagicBits);
                uint32_t OrigPtr = 0;
                const uint32_t N = ReadBlock(Bits, *Own.Work, BlockMax, Own.Vector, StoredCrc, OrigPtr, ByteCounts);
                uint32_t* const V = Own.Vector.Entries.get();
                const uint32_t Start = LinkVector(V, N, OrigPtr, ByteCounts);
                const uint32_t Spans = Walk(V, N, Start, *Stage);
                const TAbBzip2Block Block{Stage->Spans, Spans};
                if (Bzip2Output(IO, Block) != StoredCrc) throw EAbZipBadCRC();
            }
            Combined = ((Combined << 1) | (Combined >> 31)) ^ StoredCrc;
        }
        if (Bits.Get(32) != Combined) throw EAbZipBadCRC();
        Bits.AlignToByte();
    } while (Bits.MoreInput());
}

}  // namespace

#endif  // AB_BZIP2_ONE_THREAD

// ---- The stream ------------------------------------------------------------------------------

void AbBzip2(TAbDecodeIO& IO) {
#ifndef AB_BZIP2_ONE_THREAD
    if (IO.In().ItemLeft() >= TAbBzip2Threads::From && IO.ItemThreads() > 1) {
        TAbBzTeam Team(IO.In(), std::min(IO.ItemThreads(), MostThreads));
        if (Team.Started()) {
            Bzip2Team(IO, Team);
            return;
        }
    }
#endif
    TAbBzBits Bits(IO.In());
    const auto Work = std::make_unique<TAbBzWork>();
    // Not value-initialised: its tables are written before they are read, and clearing them
    // for every item would cost a small one more than its decoding.
    const std::unique_ptr<TAbBzStage> Stage(new TAbBzStage);
    TAbBzVector Vector;
    uint32_t ByteCounts[256];
    do {
        // The stream header.
        if (Bits.Get(24) != 0x425A68) throw EAbZipInflateBlock();  // "BZh"
        const uint32_t Level = Bits.Get(8);
        if (Level < '1' || Level > '9') throw EAbZipInflateBlock();
        const uint32_t BlockMax = (Level - '0') * 100000;
        uint32_t Combined = 0;
        for (;;) {
            const uint32_t High = Bits.Get(24);
            const uint32_t Low = Bits.Get(24);
            if (High == 0x177245 && Low == 0x385090) break;
            if (High != 0x314159 || Low != 0x265359) throw EAbZipInflateBlock();
            uint32_t StoredCrc = 0;
            uint32_t OrigPtr = 0;
            const uint32_t N = ReadBlock(Bits, *Work, BlockMax, Vector, StoredCrc, OrigPtr, ByteCounts);
            uint32_t* const V = Vector.Entries.get();
            const uint32_t Start = LinkVector(V, N, OrigPtr, ByteCounts);
            const uint32_t Spans = Walk(V, N, Start, *Stage);
            const TAbBzip2Block Block{Stage->Spans, Spans};
            if (Bzip2Output(IO, Block) != StoredCrc) throw EAbZipBadCRC();
            Combined = ((Combined << 1) | (Combined >> 31)) ^ StoredCrc;
        }
        if (Bits.Get(32) != Combined) throw EAbZipBadCRC();
        Bits.AlignToByte();
    } while (Bits.MoreInput());
}
