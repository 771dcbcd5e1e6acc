// Zstandard: the decoder of zip method 93.
//
// The format
// ----------
// An item's data is one or more frames. A frame opens with its magic number (0xFD2FB528), a
// descriptor byte (whether the content size is given and in how many bytes, whether the frame
// is a single segment whose window is its content, whether a content checksum ends it, and
// the size of a dictionary id), the window size (unless single segment), the dictionary id and
// the content size. Blocks follow, each with a 3-byte header (last-block bit, type, size):
// raw bytes, one byte repeated, or a compressed block; then, if asked for, the low 32 bits of
// the XXH64 of the frame's content. Skippable frames (magic 0x184D2A5?, a 32-bit size) carry
// other data and are stepped over.
//
// A compressed block holds literals, then sequences. The literals are stored, one byte
// repeated, or Huffman coded with codes of at most 11 bits (one stream, or four streams of a
// quarter each), whose table is described in the block or taken from the previous block of the
// frame. The table comes as weights, stored as nibbles or FSE-coded; the last symbol's weight
// is what completes the sum to a power of two. Each sequence is a literal length, a match
// length and an offset, each coded as a symbol of an FSE (tabled asymmetric numeral system)
// state machine plus extra bits; the three machines' tables are the predefined ones, one
// symbol repeated, described in the block, or those of the previous block. An offset code
// of 1 to 3 names one of three recent offsets, kept over the frame's blocks. Every Huffman
// and FSE stream is read backwards, from its last byte, whose highest set bit marks the start.
//
// Speed
// -----
// A compressed block's bytes are copied out of the input chunks into one buffer (with room in
// front and behind, so that every stream can be read with 8-byte loads), and decoded there.
// The backward streams are read through a 64-bit container loaded 8 bytes at a time, topped up
// by stepping back whole bytes. Huffman codes are looked up in one table indexed by the next
// Max_Number_of_Bits bits (at most 2048 entries); the four streams are decoded in one loop,
// four symbols of each per load, so that their lookups overlap. The FSE tables of the sequences
// carry the baseline and the extra bits of each symbol, so that a sequence is three lookups
// and six bit reads. Sequences are carried out as they are decoded, into a flat output buffer:
// literals and matches are copied 16 bytes at a time where they cannot overlap (a match of a
// short period 8 at a time from a whole number of periods back), running on into slack at the
// buffers' ends that is written again before it is read. Each block's
// output is then handed to the driver (PutBytes), which writes it, into the target's memory
// where the target offers it, and runs the CRC-32. The block's decoder is built twice, the
// second for processors with BMI2 (picked once; AB_CPU_LEVEL below 2 keeps the first).
//
// Memory
// ------
// The output buffer keeps the history that offsets reach back into: the smaller of the frame's
// window and the item's declared size (more than the item's bytes can never be reached), plus
// one block. It starts small and doubles as the output comes, up to twice the history and a
// block; there the last history's worth of bytes moves to the front, so that every byte is
// moved at most once more. No field alone sizes an allocation.
//
// Damage
// ------
// Every field is checked before it is used: a reserved bit or type, a dictionary id (zip has
// none to give), table descriptions that do not add up, codes of no symbol, streams not used
// up exactly or overrun, sizes beyond a block, offsets before the frame's first byte or beyond
// its window, a content size that the frame does not make, bytes after the last frame that
// start none, input ending inside a frame: all fail the item with EAbZipInvalid after the
// blocks before are written. A checksum that does not match fails it with EAbZipBadCRC, as
// does output beyond or short of the declared size (the driver's flush and end check).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "unzip/AbDecodeIO.h"

namespace {

constexpr uint32_t kFrameMagic = 0xFD2FB528;
constexpr uint32_t kSkippableMagic = 0x184D2A50;  // and the 15 after it
constexpr size_t kBlockMax = size_t(1) << 17;
// Bytes in front of a block's content (a short stream loads 8 bytes ending at its last one)
// and behind every buffer (the 16-byte copies run on past their end).
constexpr size_t kFront = 16;
constexpr size_t kSlack = 64;

// ---- XXH64, the content checksum ------------------------------------------------------------

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

inline uint64_t Rotl(uint64_t X, int R) { return (X << R) | (X >> (64 - R)); }
inline uint64_t Load64(const uint8_t* P) {
    uint64_t V;
    std::memcpy(&V, P, 8);
    return V;
}
inline uint32_t Load32(const uint8_t* P) {
    uint32_t V;
    std::memcpy(&V, P, 4);
    return V;
}
inline uint64_t XxRound(uint64_t Acc, uint64_t Lane) { return Rotl(Acc + Lane * kP2, 31) * kP1; }

class TXxh64 {
public:
    void Reset() {
        FV[0] = kP1 + kP2;
        FV[1] = kP2;
        FV[2] = 0;
        FV[3] = 0 - kP1;
        FTotal = 0;
        FHeld = 0;
    }
    void Update(const uint8_t* P, size_t N) {
        FTotal += N;
        if (FHeld > 0) {
            const size_t Take = std::min(N, 32 - FHeld);
            std::memcpy(FBuf + FHeld, P, Take);
            FHeld += Take;
            P += Take;
            N -= Take;
            if (FHeld < 32) return;
            Stripe(FBuf);
            FHeld = 0;
        }
        for (; N >= 32; P += 32, N -= 32) Stripe(P);
        std::memcpy(FBuf, P, N);
        FHeld = N;
    }
    uint64_t Digest() const {
        uint64_t H;
        if (FTotal >= 32) {
            H = Rotl(FV[0], 1) + Rotl(FV[1], 7) + Rotl(FV[2], 12) + Rotl(FV[3], 18);
            for (uint64_t V : FV) H = (H ^ XxRound(0, V)) * kP1 + kP4;
        } else {
            H = kP5;
        }
        H += FTotal;
        const uint8_t* P = FBuf;
        size_t N = FHeld;
        for (; N >= 8; P += 8, N -= 8) H = Rotl(H ^ XxRound(0, Load64(P)), 27) * kP1 + kP4;
        if (N >= 4) {
            H = Rotl(H ^ (uint64_t(Load32(P)) * kP1), 23) * kP2 + kP3;
            P += 4;
            N -= 4;
        }
        for (; N > 0; ++P, --N) H = Rotl(H ^ (*P * kP5), 11) * kP1;
        H ^= H >> 33;
        H *= kP2;
        H ^= H >> 29;
        H *= kP3;
        H ^= H >> 32;
        return H;
    }

private:
    void Stripe(const uint8_t* P) {
        FV[0] = XxRound(FV[0], Load64(P));
        FV[1] = XxRound(FV[1], Load64(P + 8));
        FV[2] = XxRound(FV[2], Load64(P + 16));
        FV[3] = XxRound(FV[3], Load64(P + 24));
    }
    uint64_t FV[4] = {};
    uint64_t FTotal = 0;
    size_t FHeld = 0;
    uint8_t FBuf[32] = {};
};

inline uint32_t HighBit(uint32_t V) { return 31 - uint32_t(__builtin_clz(V)); }

[[noreturn]] AB_NOINLINE void Damaged() { throw EAbZipInvalid(); }

// ---- Backward bit streams -------------------------------------------------------------------

// A stream read from its last byte towards its first, the next bits the highest. The container
// holds the 8 bytes at Ptr; Consumed bits of it, from the top, are used. Ptr steps back whole
// bytes down to the stream's start (Floor), or stays below it for a stream shorter than 8
// bytes, whose load takes bytes in front of it (there is room in front of every buffer):
// Avail() counts only the stream's own bits, and goes negative once more have been read.
struct TBackBits {
    const uint8_t* Start;
    const uint8_t* Ptr;
    uint64_t Container;
    uint32_t Consumed;

    // False for a stream that is empty or whose last byte holds no start mark.
    bool Init(const uint8_t* Begin, size_t Size) {
        if (Size == 0 || Begin[Size - 1] == 0) return false;
        Start = Begin;
        Ptr = Begin + Size - 8;
        Container = Load64(Ptr);
        // The bytes in front of a short stream are not its own: zeros, as past a stream's start.
        if (Size < 8) Container &= ~((uint64_t(1) << (8 * (8 - Size))) - 1);
        Consumed = 8 - HighBit(Begin[Size - 1]);
        return true;
    }
    int64_t Avail() const { return (Ptr - Start) * 8 + 64 - int64_t(Consumed); }
    // The next N bits (1 to 56), not taken; past the stream's first bit they are zeros (a
    // Huffman code at the very start is looked up with bits the stream lacks).
    AB_ALWAYS_INLINE uint64_t Peek(uint32_t N) const { return (Container << (Consumed & 63)) >> (64 - N); }
    AB_ALWAYS_INLINE void Skip(uint32_t N) { Consumed += N; }
    // The next N bits (0 to 56), taken.
    AB_ALWAYS_INLINE uint64_t Read(uint32_t N) {
        const uint64_t V = ((Container << (Consumed & 63)) >> 1) >> (63 - N);
        Consumed += N;
        return V;
    }
    // At least 57 bits held afterwards while the stream has them.
    AB_ALWAYS_INLINE void Reload() {
        if (Ptr - Start >= 8) {  // the usual case: a whole step back
            Ptr -= Consumed >> 3;
            Consumed &= 7;
            Container = Load64(Ptr);
            return;
        }
        if (Consumed > 64) return;  // overrun: what follows is refused at the end
        size_t Back = Consumed >> 3;
        const ptrdiff_t Room = Ptr - Start;
        if (Room < ptrdiff_t(Back)) {
            if (Room <= 0) return;  // at the start already: the container holds the rest
            Back = size_t(Room);
        }
        Ptr -= Back;
        Consumed -= uint32_t(Back * 8);
        Container = Load64(Ptr);
    }
    // Whether Reload can step back its whole way.
    AB_ALWAYS_INLINE bool Roomy() const { return Ptr - Start >= 8; }
};

// ---- FSE tables -----------------------------------------------------------------------------

// A state of a sequence table: the next state is Next plus NbBits bits; the symbol's value is
// Base plus Extra bits.
struct TSeqEntry {
    uint32_t Base;
    uint8_t Extra;
    uint8_t NbBits;
    uint16_t Next;
};
// A state of the Huffman weights' table.
struct TFseEntry {
    uint8_t Symbol;
    uint8_t NbBits;
    uint16_t Next;
};

constexpr uint32_t kMaxFseSymbols = 256;

// Reads a table description: normalized counts of symbols 0 to MaxSymbol (returned, at most
// Limit) that add up to 1 << Log (-1 counts as one, a state of its own), Log at most MaxLog.
// Returns the bytes it took.
size_t ReadCounts(const uint8_t* Src, size_t Size, int16_t* Counts, uint32_t Limit, uint32_t MaxLog,
                  uint32_t& MaxSymbol, uint32_t& Log) {
    if (Size == 0) Damaged();
    // Read bit by bit from a forward stream; past its end the bits are zeros, and a
    // description that needs them is refused below.
    size_t BitPos = 0;
    const size_t TotalBits = Size * 8;
    auto Bits = [&](uint32_t N) -> uint32_t {
        uint32_t V = 0;
        for (uint32_t I = 0; I < N; ++I, ++BitPos)
            if (BitPos < TotalBits) V |= uint32_t((Src[BitPos >> 3] >> (BitPos & 7)) & 1) << I;
        return V;
    };
    auto PeekBits = [&](uint32_t N) -> uint32_t {
        const size_t Saved = BitPos;
        const uint32_t V = Bits(N);
        BitPos = Saved;
        return V;
    };
    Log = Bits(4) + 5;
    if (Log > MaxLog) Damaged();
    int32_t Remaining = (1 << Log) + 1;
    int32_t Threshold = 1 << Log;
    uint32_t NbBits = Log + 1;
    uint32_t Symbol = 0;
    while (Remaining > 1) {
        if (Symbol > Limit) Damaged();
        const int32_t Max = (2 * Threshold - 1) - Remaining;
        int32_t Value;
        const uint32_t Low = PeekBits(NbBits - 1);
        if (int32_t(Low) < Max) {
            Value = int32_t(Low);
            BitPos += NbBits - 1;
        } else {
            Value = int32_t(Bits(NbBits));
            if (Value >= Threshold) Value -= Max;
        }
        const int32_t Count = Value - 1;
        Remaining -= Count < 0 ? -Count : Count;
        Counts[Symbol++] = int16_t(Count);
        if (Count == 0) {
            // Runs of further zeros: 2-bit repeat counts, 3 meaning another follows.
            for (;;) {
                const uint32_t Repeat = Bits(2);
                for (uint32_t I = 0; I < Repeat; ++I) {
                    if (Symbol > Limit) Damaged();
                    Counts[Symbol++] = 0;
                }
                if (Repeat != 3) break;
                if (BitPos > TotalBits) Damaged();
            }
        }
        while (Remaining < Threshold) {
            --NbBits;
            Threshold >>= 1;
        }
    }
    if (Remaining != 1 || BitPos > TotalBits) Damaged();
    MaxSymbol = Symbol - 1;
    return (BitPos + 7) >> 3;
}

// Spreads the symbols over the 1 << Log states and gives each state its next-state base and
// bit count. Calls Put(state, symbol, nbBits, next) for each state.
template <class TPut>
void BuildFse(const int16_t* Counts, uint32_t MaxSymbol, uint32_t Log, TPut Put) {
    const uint32_t Size = 1u << Log;
    uint8_t Symbols[512];
    uint16_t NextOf[kMaxFseSymbols];
    uint32_t High = Size - 1;
    // Counts of -1 take the last states, one each.
    for (uint32_t S = 0; S <= MaxSymbol; ++S) {
        if (Counts[S] == -1) {
            Symbols[High--] = uint8_t(S);
            NextOf[S] = 1;
        } else {
            NextOf[S] = uint16_t(Counts[S]);
        }
    }
    const uint32_t Step = (Size >> 1) + (Size >> 3) + 3;
    const uint32_t Mask = Size - 1;
    uint32_t Pos = 0;
    for (uint32_t S = 0; S <= MaxSymbol; ++S) {
        for (int32_t I = 0; I < Counts[S]; ++I) {
            Symbols[Pos] = uint8_t(S);
            do Pos = (Pos + Step) & Mask;
            while (Pos > High);
        }
    }
    if (Pos != 0) Damaged();
    for (uint32_t U = 0; U < Size; ++U) {
        const uint8_t S = Symbols[U];
        const uint32_t Next = NextOf[S]++;
        const uint32_t NbBits = Log - HighBit(Next);
        Put(U, S, NbBits, uint16_t((Next << NbBits) - Size));
    }
}

// ---- The decoder's state --------------------------------------------------------------------

struct TSeqTable {
    TSeqEntry Entries[512];
    uint32_t Log = 0;
    bool Ready = false;
};

// What a sequence symbol stands for: baselines and extra bits of literal lengths (36 codes),
// match lengths (53) and offsets (32).
constexpr uint32_t kLLBase[36] = {0,  1,  2,   3,   4,   5,    6,    7,    8,    9,     10,    11,
                                  12, 13, 14,  15,  16,  18,   20,   22,   24,   28,    32,    40,
                                  48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t kLLBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  1,  1,
                                 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kMLBase[53] = {3,  4,   5,   6,   7,    8,    9,    10,   11,    12,    13,   14, 15, 16,
                                  17, 18,  19,  20,  21,   22,   23,   24,   25,    26,    27,   28, 29, 30,
                                  31, 32,  33,  34,  35,   37,   39,   41,   43,    47,    51,   59, 67, 83,
                                  99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t kMLBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
                                 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The predefined distributions.
constexpr int16_t kLLDefault[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1,  1,  2,  2,
                                    2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr int16_t kMLDefault[53] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1,  1,  1,  1,  1,  1,  1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr int16_t kOFDefault[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1,  1,  1,  1,  1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

enum TSeqKind { kLL = 0, kOF = 1, kML = 2 };
constexpr uint32_t kMaxSymbolOf[3] = {35, 31, 52};
constexpr uint32_t kMaxLogOf[3] = {9, 8, 9};

struct TZstd {
    // Huffman: entry = symbol | bits << 8, indexed by the next HufBits bits.
    uint16_t Huf[1 << 11];
    uint32_t HufBits = 0;
    bool HufReady = false;
    TSeqTable Seq[3];
    uint32_t Rep[3] = {1, 4, 8};

    // A block's content, kFront bytes in, with kSlack behind.
    std::unique_ptr<uint8_t[]> In;
    size_t InCap = 0;
    // Literals of the block under way (Huffman or repeated ones), with kSlack behind.
    std::unique_ptr<uint8_t[]> Lit;
    size_t LitCap = 0;
    // The frame's output: history, then the block under way, then kSlack.
    std::unique_ptr<uint8_t[]> Out;
    size_t OutCap = 0;  // bytes usable at Out, the slack not counted
    size_t Pos = 0;     // where the next block's output goes
    size_t MaxCap = 0;  // what OutCap may grow to in this frame
    size_t History = 0;
    uint64_t Window = 0;
    size_t BlockMax = 0;
};

void BuildSeq(TSeqTable& T, TSeqKind Kind, const int16_t* Counts, uint32_t MaxSymbol, uint32_t Log) {
    TSeqEntry* const E = T.Entries;
    BuildFse(Counts, MaxSymbol, Log, [&](uint32_t U, uint8_t S, uint32_t NbBits, uint16_t Next) {
        TSeqEntry& X = E[U];
        X.NbBits = uint8_t(NbBits);
        X.Next = Next;
        if (Kind == kLL) {
            X.Base = kLLBase[S];
            X.Extra = kLLBits[S];
        } else if (Kind == kML) {
            X.Base = kMLBase[S];
            X.Extra = kMLBits[S];
        } else {
            X.Base = uint32_t(1) << S;
            X.Extra = S;
        }
    });
    T.Log = Log;
    T.Ready = true;
}

// ---- Huffman --------------------------------------------------------------------------------

// Reads the table description at Src; returns the bytes it took.
size_t ReadHuffman(TZstd& Z, const uint8_t* Src, size_t Size) {
    if (Size == 0) Damaged();
    uint8_t Weights[256];
    uint32_t Count = 0;
    const uint32_t Header = Src[0];
    size_t Used;
    if (Header >= 128) {
        Count = Header - 127;
        Used = 1 + (Count + 1) / 2;
        if (Used > Size) Damaged();
        for (uint32_t I = 0; I < Count; ++I) Weights[I] = uint8_t(I & 1 ? Src[1 + I / 2] & 15 : Src[1 + I / 2] >> 4);
    } else {
        Used = 1 + Header;
        if (Used > Size || Header == 0) Damaged();
        int16_t Counts[kMaxFseSymbols];
        uint32_t MaxSymbol, Log;
        const size_t Desc = ReadCounts(Src + 1, Header, Counts, 255, 6, MaxSymbol, Log);
        TFseEntry Table[64];
        BuildFse(Counts, MaxSymbol, Log, [&](uint32_t U, uint8_t S, uint32_t NbBits, uint16_t Next) {
            Table[U] = {S, uint8_t(NbBits), Next};
        });
        // The weights' stream, copied behind zeros: the last state update may read past its
        // start, and those bits count as zeros.
        uint8_t Stream[16 + 128];
        std::memset(Stream, 0, 16);
        const size_t StreamSize = Header - Desc;
        std::memcpy(Stream + 16, Src + 1 + Desc, StreamSize);
        TBackBits B;
        if (!B.Init(Stream + 16, StreamSize)) Damaged();
        B.Start = Stream + 8;      // may step back into the zeros
        const int64_t Extra = 64;  // the bits of the zeros, not the stream's
        auto Over = [&]() { return B.Avail() - Extra < 0; };
        B.Reload();
        uint32_t S1 = uint32_t(B.Read(Log));
        uint32_t S2 = uint32_t(B.Read(Log));
        // Two states in turn; once an update reads past the stream's start, the other state's
        // symbol is the last.
        for (;;) {
            if (Count >= 255) Damaged();
            Weights[Count++] = Table[S1].Symbol;
            B.Reload();
            S1 = Table[S1].Next + uint32_t(B.Read(Table[S1].NbBits));
            if (Over()) {
                if (Count >= 255) Damaged();
                Weights[Count++] = Table[S2].Symbol;
                break;
            }
            if (Count >= 255) Damaged();
            Weights[Count++] = Table[S2].Symbol;
            B.Reload();
            S2 = Table[S2].Next + uint32_t(B.Read(Table[S2].NbBits));
            if (Over()) {
                if (Count >= 255) Damaged();
                Weights[Count++] = Table[S1].Symbol;
                break;
            }
        }
    }
    // The weights' sum, completed by the last symbol's to a power of two.
    uint32_t Sum = 0;
    uint32_t Ranks[13] = {};
    for (uint32_t I = 0; I < Count; ++I) {
        if (Weights[I] > 11) Damaged();
        if (Weights[I] > 0) Sum += 1u << (Weights[I] - 1);
        ++Ranks[Weights[I]];
    }
    if (Sum == 0) Damaged();
    const uint32_t MaxBits = HighBit(Sum) + 1;
    if (MaxBits > 11) Damaged();
    const uint32_t Rest = (1u << MaxBits) - Sum;
    if ((Rest & (Rest - 1)) != 0) Damaged();
    const uint32_t LastWeight = HighBit(Rest) + 1;
    Weights[Count] = uint8_t(LastWeight);
    ++Ranks[LastWeight];
    const uint32_t Symbols = Count + 1;
    if (Ranks[1] < 2 || (Ranks[1] & 1) != 0) Damaged();
    // Symbols by weight, lightest first, each over 2^(weight - 1) entries.
    uint32_t Start[13];
    uint32_t At = 0;
    for (uint32_t W = 1; W <= MaxBits; ++W) {
        Start[W] = At;
        At += Ranks[W] << (W - 1);
    }
    for (uint32_t S = 0; S < Symbols; ++S) {
        const uint32_t W = Weights[S];
        if (W == 0) continue;
        const uint32_t Len = 1u << (W - 1);
        const uint16_t Entry = uint16_t(S | ((MaxBits + 1 - W) << 8));
        uint16_t* const To = Z.Huf + Start[W];
        for (uint32_t I = 0; I < Len; ++I) To[I] = Entry;
        Start[W] += Len;
    }
    Z.HufBits = MaxBits;
    Z.HufReady = true;
    return Used;
}

// One Huffman stream into Out .. OutEnd; refused unless it is used up exactly.
AB_NOINLINE void DecodeHuffmanStream(const TZstd& Z, const uint8_t* Src, size_t Size, uint8_t* Out, uint8_t* OutEnd) {
    TBackBits B;
    if (!B.Init(Src, Size)) Damaged();
    const uint16_t* const T = Z.Huf;
    const uint32_t N = Z.HufBits;
#define AB_HUF_ONE(Bs, Op)                  \
    {                                       \
        const uint16_t E = T[(Bs).Peek(N)]; \
        *(Op)++ = uint8_t(E);               \
        (Bs).Skip(E >> 8);                  \
    }
    while (OutEnd - Out >= 4 && B.Roomy()) {
        B.Reload();
        AB_HUF_ONE(B, Out)
        AB_HUF_ONE(B, Out)
        AB_HUF_ONE(B, Out)
        AB_HUF_ONE(B, Out)
    }
    while (Out < OutEnd) {
        B.Reload();
        AB_HUF_ONE(B, Out)
    }
    if (B.Avail() != 0) Damaged();
}

// Four streams, a quarter of the literals each (the last one the rest), after a jump table of
// three 16-bit sizes.
AB_NOINLINE void DecodeHuffman4(const TZstd& Z, const uint8_t* Src, size_t Size, uint8_t* Out, size_t Count) {
    if (Size < 10) Damaged();
    const size_t S1 = Src[0] | (Src[1] << 8);
    const size_t S2 = Src[2] | (Src[3] << 8);
    const size_t S3 = Src[4] | (Src[5] << 8);
    if (S1 + S2 + S3 + 6 >= Size) Damaged();
    const size_t S4 = Size - 6 - S1 - S2 - S3;
    const size_t Quarter = (Count + 3) / 4;
    if (3 * Quarter > Count) Damaged();  // no fourth stream's worth left
    const uint8_t* const P1 = Src + 6;
    const uint8_t* const P2 = P1 + S1;
    const uint8_t* const P3 = P2 + S2;
    const uint8_t* const P4 = P3 + S3;
    uint8_t* O1 = Out;
    uint8_t* O2 = O1 + Quarter;
    uint8_t* O3 = O2 + Quarter;
    uint8_t* O4 = O3 + Quarter;
    uint8_t* const End4 = Out + Count;
    TBackBits B1, B2, B3, B4;
    if (!B1.Init(P1, S1) || !B2.Init(P2, S2) || !B3.Init(P3, S3) || !B4.Init(P4, S4)) Damaged();
    const uint16_t* const T = Z.Huf;
    const uint32_t N = Z.HufBits;
    // The fourth quarter is the shortest: while it has four to go, so have the others.
    while (End4 - O4 >= 4 && B1.Roomy() && B2.Roomy() && B3.Roomy() && B4.Roomy()) {
        B1.Reload();
        B2.Reload();
        B3.Reload();
        B4.Reload();
        for (int I = 0; I < 4; ++I) {
            AB_HUF_ONE(B1, O1)
            AB_HUF_ONE(B2, O2)
            AB_HUF_ONE(B3, O3)
            AB_HUF_ONE(B4, O4)
        }
    }
#undef AB_HUF_ONE
    // Each stream's rest, from where the loop left it.
    auto Finish = [&](TBackBits& B, uint8_t* O, uint8_t* End) {
        while (O < End) {
            B.Reload();
            const uint16_t E = T[B.Peek(N)];
            *O++ = uint8_t(E);
            B.Skip(E >> 8);
        }
        if (B.Avail() != 0) Damaged();
    };
    Finish(B1, O1, Out + Quarter);
    Finish(B2, O2, Out + 2 * Quarter);
    Finish(B3, O3, Out + 3 * Quarter);
    Finish(B4, O4, End4);
}

// ---- Blocks ---------------------------------------------------------------------------------

// Copies Len bytes, 16 at a time: both ends may be overrun by up to 15 bytes of slack.
AB_ALWAYS_INLINE void WildCopy(uint8_t* Dst, const uint8_t* Src, size_t Len) {
    uint8_t* const End = Dst + Len;
    do {
        std::memcpy(Dst, Src, 16);
        Dst += 16;
        Src += 16;
    } while (Dst < End);
}

// A match of Len bytes from Offset back (at least 1, no further than the output's start).
AB_ALWAYS_INLINE void CopyMatch(uint8_t* Op, size_t Offset, size_t Len) {
    const uint8_t* Src = Op - Offset;
    if (Offset >= 16) {
        WildCopy(Op, Src, Len);
    } else if (Offset == 1) {
        std::memset(Op, *Src, Len);
    } else if (Offset >= 8) {
        uint8_t* const End = Op + Len;
        do {
            std::memcpy(Op, Src, 8);
            Op += 8;
            Src += 8;
        } while (Op < End);
    } else {
        // A short period: its first eight bytes one at a time, then eight at a time from a
        // whole number of periods back, at least eight.
        const size_t Head = Len < 8 ? Len : 8;
        for (size_t I = 0; I < Head; ++I) Op[I] = Src[I];
        if (Len <= 8) return;
        const size_t Back = Offset * ((8 + Offset - 1) / Offset);
        uint8_t* const End = Op + Len;
        for (Op += 8; Op < End; Op += 8) std::memcpy(Op, Op - Back, 8);
    }
}

// Decodes a compressed block's Size bytes at Src into Out (at Z.Out + Z.Pos, with Z.BlockMax
// bytes and the slack after it); returns the bytes made.
AB_ALWAYS_INLINE size_t DecodeBlockBody(TZstd& Z, const uint8_t* Src, size_t Size) {
    const uint8_t* const SrcEnd = Src + Size;
    const uint8_t* Ip = Src;
    if (Size < 1) Damaged();

    // Literals.
    const uint32_t LitType = Ip[0] & 3;
    const uint32_t SizeFormat = (Ip[0] >> 2) & 3;
    size_t LitSize;
    const uint8_t* Lit;
    if (LitType <= 1) {
        size_t HeaderSize;
        if ((SizeFormat & 1) == 0) {
            HeaderSize = 1;
            LitSize = Ip[0] >> 3;
        } else if (SizeFormat == 1) {
            HeaderSize = 2;
            if (Size < 2) Damaged();
            LitSize = (Ip[0] >> 4) | (size_t(Ip[1]) << 4);
        } else {
            HeaderSize = 3;
            if (Size < 3) Damaged();
            LitSize = (Ip[0] >> 4) | (size_t(Ip[1]) << 4) | (size_t(Ip[2]) << 12);
        }
        if (LitSize > Z.BlockMax) Damaged();
        Ip += HeaderSize;
        if (LitType == 0) {
            if (size_t(SrcEnd - Ip) < LitSize) Damaged();
            Lit = Ip;  // the block buffer's slack lies behind
            Ip += LitSize;
        } else {
            if (Ip >= SrcEnd) Damaged();
            std::memset(Z.Lit.get(), *Ip, LitSize);
            Lit = Z.Lit.get();
            ++Ip;
        }
    } else {
        size_t HeaderSize, Bits;
        const bool Single = SizeFormat == 0;
        if (SizeFormat <= 1) {
            HeaderSize = 3;
            Bits = 10;
        } else if (SizeFormat == 2) {
            HeaderSize = 4;
            Bits = 14;
        } else {
            HeaderSize = 5;
            Bits = 18;
        }
        if (Size < HeaderSize) Damaged();
        uint64_t H = 0;
        for (size_t I = 0; I < HeaderSize; ++I) H |= uint64_t(Ip[I]) << (8 * I);
        LitSize = size_t((H >> 4) & ((1u << Bits) - 1));
        const size_t Packed = size_t((H >> (4 + Bits)) & ((1u << Bits) - 1));
        Ip += HeaderSize;
        if (LitSize > Z.BlockMax || Packed > size_t(SrcEnd - Ip)) Damaged();
        const uint8_t* P = Ip;
        size_t Left = Packed;
        if (LitType == 2) {
            const size_t Took = ReadHuffman(Z, P, Left);
            P += Took;
            Left -= Took;
        } else if (!Z.HufReady) {
            Damaged();  // a repeat of no table
        }
        if (Single)
            DecodeHuffmanStream(Z, P, Left, Z.Lit.get(), Z.Lit.get() + LitSize);
        else
            DecodeHuffman4(Z, P, Left, Z.Lit.get(), LitSize);
        Lit = Z.Lit.get();
        Ip += Packed;
    }

    // Sequences: their count, then the tables' modes.
    if (Ip >= SrcEnd) Damaged();
    size_t NbSeq = *Ip++;
    if (NbSeq >= 128) {
        if (NbSeq == 255) {
            if (SrcEnd - Ip < 2) Damaged();
            NbSeq = Ip[0] + (size_t(Ip[1]) << 8) + 0x7F00;
            Ip += 2;
        } else {
            if (Ip >= SrcEnd) Damaged();
            NbSeq = ((NbSeq - 128) << 8) + *Ip++;
        }
    }
    uint8_t* const OutStart = Z.Out.get() + Z.Pos;
    uint8_t* const OutLimit = OutStart + Z.BlockMax;
    uint8_t* Op = OutStart;
    const uint8_t* const LitEnd = Lit + LitSize;
    if (NbSeq == 0) {
        if (Ip != SrcEnd) Damaged();
        std::memcpy(Op, Lit, LitSize);
        return LitSize;
    }
    if (Ip >= SrcEnd) Damaged();
    const uint32_t Modes = *Ip++;
    if ((Modes & 3) != 0) Damaged();
    const TSeqKind Order[3] = {kLL, kOF, kML};
    for (int K = 0; K < 3; ++K) {
        const TSeqKind Kind = Order[K];
        const uint32_t Mode = (Modes >> (6 - 2 * K)) & 3;
        TSeqTable& T = Z.Seq[Kind];
        if (Mode == 0) {
            if (Kind == kLL) BuildSeq(T, Kind, kLLDefault, 35, 6);
            if (Kind == kOF) BuildSeq(T, Kind, kOFDefault, 28, 5);
            if (Kind == kML) BuildSeq(T, Kind, kMLDefault, 52, 6);
        } else if (Mode == 1) {
            if (Ip >= SrcEnd) Damaged();
            const uint32_t S = *Ip++;
            if (S > kMaxSymbolOf[Kind]) Damaged();
            int16_t Counts[kMaxFseSymbols] = {};
            Counts[S] = 1;
            BuildSeq(T, Kind, Counts, S, 0);
        } else if (Mode == 2) {
            int16_t Counts[kMaxFseSymbols];
            uint32_t MaxSymbol, Log;
            Ip += ReadCounts(Ip, size_t(SrcEnd - Ip), Counts, kMaxSymbolOf[Kind], kMaxLogOf[Kind], MaxSymbol, Log);
            BuildSeq(T, Kind, Counts, MaxSymbol, Log);
        } else if (!T.Ready) {
            Damaged();  // a repeat of no table
        }
    }

    TBackBits B;
    if (!B.Init(Ip, size_t(SrcEnd - Ip))) Damaged();
    // One base for the three tables (they lie at fixed distances), a register fewer.
    const TSeqTable* const Tables = Z.Seq;
    B.Reload();
    uint32_t LLState = uint32_t(B.Read(Z.Seq[kLL].Log));
    uint32_t OFState = uint32_t(B.Read(Z.Seq[kOF].Log));
    uint32_t MLState = uint32_t(B.Read(Z.Seq[kML].Log));
    size_t Rep0 = Z.Rep[0], Rep1 = Z.Rep[1], Rep2 = Z.Rep[2];
    const uint8_t* const OutBase = Z.Out.get();
    const size_t Window = size_t(std::min<uint64_t>(Z.Window, SIZE_MAX));
    for (size_t I = 0;; ++I) {
        const TSeqEntry LLE = Tables[kLL].Entries[LLState];
        const TSeqEntry OFE = Tables[kOF].Entries[OFState];
        const TSeqEntry MLE = Tables[kML].Entries[MLState];
        B.Reload();
        size_t Offset = OFE.Base + size_t(B.Read(OFE.Extra));
        if (OFE.Extra + MLE.Extra + LLE.Extra > 56) B.Reload();
        const size_t MatchLen = MLE.Base + size_t(B.Read(MLE.Extra));
        const size_t LitLen = LLE.Base + size_t(B.Read(LLE.Extra));
        if (Offset > 3) {
            Offset -= 3;
            Rep2 = Rep1;
            Rep1 = Rep0;
            Rep0 = Offset;
        } else {
            const size_t Index = Offset - 1 + (LitLen == 0 ? 1 : 0);
            if (Index == 0) {
                Offset = Rep0;
            } else {
                Offset = Index == 1 ? Rep1 : Index == 2 ? Rep2 : Rep0 - 1;
                if (Index != 1) Rep2 = Rep1;
                Rep1 = Rep0;
                Rep0 = Offset;
            }
        }
        // Carried out at once: the literals, then the match.
        if (LitLen > size_t(LitEnd - Lit) || LitLen + MatchLen > size_t(OutLimit - Op)) Damaged();
        WildCopy(Op, Lit, LitLen);
        Op += LitLen;
        Lit += LitLen;
        if (Offset - 1 >= std::min(size_t(Op - OutBase), Window)) Damaged();  // 0, or too far back
        CopyMatch(Op, Offset, MatchLen);
        Op += MatchLen;
        if (I + 1 == NbSeq) break;
        B.Reload();
        LLState = LLE.Next + uint32_t(B.Read(LLE.NbBits));
        MLState = MLE.Next + uint32_t(B.Read(MLE.NbBits));
        OFState = OFE.Next + uint32_t(B.Read(OFE.NbBits));
    }
    if (B.Avail() != 0) Damaged();
    Z.Rep[0] = uint32_t(Rep0);
    Z.Rep[1] = uint32_t(Rep1);
    Z.Rep[2] = uint32_t(Rep2);
    // The literals left over.
    const size_t Rest = size_t(LitEnd - Lit);
    if (Rest > size_t(OutLimit - Op)) Damaged();
    std::memcpy(Op, Lit, Rest);
    Op += Rest;
    return size_t(Op - OutStart);
}

// The block's decoder twice: as built, and for processors with BMI2, whose shifts by a
// register (shlx, shrx) leave the flags and the count register alone; the bit reads of the
// sequence loop are made of little else. (The Huffman loops measured no faster so.)
AB_NOINLINE size_t DecodeBlockPlain(TZstd& Z, const uint8_t* Src, size_t Size) { return DecodeBlockBody(Z, Src, Size); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AB_ZSTD_BMI2 1
__attribute__((target("bmi2"))) AB_NOINLINE size_t DecodeBlockBmi2(TZstd& Z, const uint8_t* Src, size_t Size) {
    return DecodeBlockBody(Z, Src, Size);
}
#endif

size_t DecodeCompressedBlock(TZstd& Z, const uint8_t* Src, size_t Size) {
#ifdef AB_ZSTD_BMI2
    static const bool Bmi2 = AbCpuLevel() >= 2 && AbCpuHas(TAbCpuFeature::Bmi2);
    if (Bmi2) return DecodeBlockBmi2(Z, Src, Size);
#endif
    return DecodeBlockPlain(Z, Src, Size);
}

// ---- Input ----------------------------------------------------------------------------------

bool InputLeft(TAbBitReader& In) { return In.ChunkLeft() > 0 || In.ItemLeft() > 0; }

// The next N bytes of the item (into To, or dropped for a null To); the item ending first is
// damage.
void ReadInput(TAbBitReader& In, uint8_t* To, uint64_t N) {
    while (N > 0) {
        if (In.ChunkLeft() == 0) {
            if (In.ItemLeft() == 0) Damaged();
            In.FetchMore(TAbPastEnd::ItemLastByte);
        }
        const int32_t Take = int32_t(std::min<uint64_t>(N, uint64_t(In.ChunkLeft())));
        if (To != nullptr) {
            In.CopyChunkBytes(To, Take);
            To += Take;
        } else {
            In.SetState(In.ChunkNext() + Take, 0, 0);
        }
        N -= uint64_t(Take);
    }
}

uint64_t ReadLE(TAbBitReader& In, uint32_t Bytes) {
    uint8_t B[8];
    ReadInput(In, B, Bytes);
    uint64_t V = 0;
    for (uint32_t I = 0; I < Bytes; ++I) V |= uint64_t(B[I]) << (8 * I);
    return V;
}

// A buffer of at least Need bytes (and the slack) in P; its bytes are kept up to Keep.
void Reserve(std::unique_ptr<uint8_t[]>& P, size_t& Cap, size_t Need, size_t Keep, size_t Front) {
    if (P && Cap >= Need) return;
    uint8_t* const Grown = new (std::nothrow) uint8_t[Front + Need + kSlack];
    // A window this machine cannot hold: the item is beyond what can be extracted here.
    if (Grown == nullptr) throw EAbZipInvalidMethod();
    // The slack behind is read by the copies that run on; it is never output.
    std::memset(Grown + Front + Need, 0, kSlack);
    if (Front > 0) std::memset(Grown, 0, Front);
    if (Keep > 0) std::memcpy(Grown + Front, P.get() + Front, Keep);
    P.reset(Grown);
    Cap = Need;
}

// Room for one more block at Z.Pos: the buffer grows, up to its bound; there the last
// history's worth of bytes moves to the front.
void MakeRoom(TZstd& Z) {
    if (Z.OutCap - Z.Pos >= Z.BlockMax) return;
    if (Z.Pos + Z.BlockMax <= Z.MaxCap) {
        const size_t Need = std::min(Z.MaxCap, std::max(Z.OutCap * 2, Z.Pos + Z.BlockMax));
        Reserve(Z.Out, Z.OutCap, Need, Z.Pos, 0);
        return;
    }
    uint8_t* const Base = Z.Out.get();
    std::memmove(Base, Base + Z.Pos - Z.History, Z.History);
    Z.Pos = Z.History;
}

// One frame, its magic read; its output goes to IO.
void DecodeFrame(TZstd& Z, TAbDecodeIO& IO) {
    TAbBitReader& In = IO.In();
    const uint32_t Descriptor = uint32_t(ReadLE(In, 1));
    const uint32_t SizeFlag = Descriptor >> 6;
    const bool SingleSegment = (Descriptor >> 5) & 1;
    const bool Checksum = (Descriptor >> 2) & 1;
    const uint32_t DictFlag = Descriptor & 3;
    if ((Descriptor >> 3) & 1) Damaged();  // reserved
    uint64_t Window = 0;
    if (!SingleSegment) {
        const uint32_t W = uint32_t(ReadLE(In, 1));
        const uint64_t Base = uint64_t(1) << (10 + (W >> 3));
        Window = Base + (Base >> 3) * (W & 7);
    }
    if (DictFlag != 0) {
        const uint32_t Sizes[4] = {0, 1, 2, 4};
        // Zip items have no dictionary to give: a frame that needs one cannot be decoded.
        if (ReadLE(In, Sizes[DictFlag]) != 0) Damaged();
    }
    bool HasSize = SizeFlag != 0 || SingleSegment;
    uint64_t ContentSize = 0;
    if (HasSize) {
        const uint32_t Sizes[4] = {1, 2, 4, 8};
        ContentSize = ReadLE(In, Sizes[SizeFlag]);
        if (SizeFlag == 1) ContentSize += 256;
    }
    if (SingleSegment) Window = ContentSize;

    // The history that offsets can reach, bounded by what the item can be.
    const uint64_t Expected = uint64_t(std::max<int64_t>(IO.ExpectedSize(), 0));
    const uint64_t History = std::min(Window, Expected);
    if (History > (SIZE_MAX >> 2) - kBlockMax) throw EAbZipInvalidMethod();
    Z.Window = Window;
    Z.History = size_t(History);
    Z.BlockMax = size_t(std::min<uint64_t>(Window, kBlockMax));
    Z.MaxCap = 2 * Z.History + Z.BlockMax;
    Z.Pos = 0;
    Z.Rep[0] = 1;
    Z.Rep[1] = 4;
    Z.Rep[2] = 8;
    Z.HufReady = false;
    for (TSeqTable& T : Z.Seq) T.Ready = false;
    Reserve(Z.Out, Z.OutCap, std::min(Z.MaxCap, std::max<size_t>(Z.BlockMax, size_t(1) << 16)), 0, 0);
    Reserve(Z.In, Z.InCap, Z.BlockMax, 0, kFront);
    Reserve(Z.Lit, Z.LitCap, Z.BlockMax, 0, 0);

    TXxh64 Hash;
    Hash.Reset();
    uint64_t Made = 0;
    for (;;) {
        const uint32_t Header = uint32_t(ReadLE(In, 3));
        const bool Last = Header & 1;
        const uint32_t Type = (Header >> 1) & 3;
        const size_t Size = Header >> 3;
        if (Type == 3 || Size > Z.BlockMax) Damaged();
        MakeRoom(Z);
        uint8_t* const Out = Z.Out.get() + Z.Pos;
        size_t N;
        if (Type == 0) {
            ReadInput(In, Out, Size);
            N = Size;
        } else if (Type == 1) {
            std::memset(Out, int(ReadLE(In, 1)), Size);
            N = Size;
        } else {
            uint8_t* const Content = Z.In.get() + kFront;
            ReadInput(In, Content, Size);
            // The bytes behind a block's content are read by copies that run on: zeros.
            std::memset(Content + Size, 0, kSlack);
            N = DecodeCompressedBlock(Z, Content, Size);
        }
        if (Checksum) Hash.Update(Out, N);
        IO.PutBytes(Out, int32_t(N));
        Z.Pos += N;
        Made += N;
        if (Last) break;
    }
    if (HasSize && Made != ContentSize) Damaged();
    if (Checksum && ReadLE(In, 4) != (Hash.Digest() & 0xFFFFFFFFu)) throw EAbZipBadCRC();
}

// The calling thread's state from its last item, kept for the next when its buffers are not
// large: fresh memory costs a page fault a page, which for items of a few megabytes is a good
// part of decoding them.
constexpr size_t kKeepBytes = size_t(16) << 20;
std::unique_ptr<TZstd>& Spare() {
    thread_local std::unique_ptr<TZstd> Kept;
    return Kept;
}

struct TKeepAfter {
    std::unique_ptr<TZstd>& Z;
    ~TKeepAfter() {
        if (Z && Z->OutCap <= kKeepBytes) Spare() = std::move(Z);
    }
};

}  // namespace

void AbZstd(TAbDecodeIO& IO) {
    TAbBitReader& In = IO.In();
    // The blocks are decoded in the frame's own buffer, which holds the history: output to a
    // target in memory is written there straight from it, without the pending buffer between.
    IO.UseDirectOutput();
    std::unique_ptr<TZstd> Z;
    const TKeepAfter Keep{Z};
    while (InputLeft(In)) {
        const uint32_t Magic = uint32_t(ReadLE(In, 4));
        if ((Magic & 0xFFFFFFF0u) == kSkippableMagic) {
            ReadInput(In, nullptr, ReadLE(In, 4));
            continue;
        }
        if (Magic != kFrameMagic) Damaged();
        if (!Z) Z = Spare() ? std::move(Spare()) : std::unique_ptr<TZstd>(new TZstd);
        DecodeFrame(*Z, IO);
    }
}
