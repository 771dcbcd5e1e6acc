// PPMd: the decoder of zip method 98, PPMd variant I, revision 1.
//
// The item's data opens with two bytes, little-endian: bits 0 to 3 are the model's order less
// one (2 to 16), bits 4 to 11 the size of the model's memory in megabytes less one (1 to 256),
// bits 12 to 15 what to do when that memory is full: 0 starts the model afresh, 1 cuts it down
// to the contexts still in use and goes on (2, freezing it, is not what zip writers use and is
// refused as an unsupported method; the others mean nothing: damage). What follows is one range-coded stream of
// symbols, each a byte, ending with an escape from the order-0 context (the end mark) and the coder's last bytes.
//
// The model predicts the next byte from the bytes before it. A context is a string of up to
// "order" previous bytes, stored as a node with the symbols seen after it, each with a count
// (its frequency), and a link to its suffix, the context one byte shorter; the root, the empty
// context, holds all 256 symbols. A symbol is decoded in the longest context that the text has:
// either one of its symbols, or an escape to the suffix, where the symbols already ruled out are
// masked. The escape's frequency in contexts other than the first comes from an adaptive table
// (secondary escape estimation, SEE), chosen by the context's size, how it was entered and a few
// flags; a context with a single symbol (binary) codes "that symbol or not" against a
// probability from a table indexed by the symbol's count, the suffix's size, whether the last
// symbol was predicted well, and how long that has gone on. After each symbol the contexts on
// the way get the symbol added, new longer contexts are made (their child pointers point into
// the copy of the text until a context is needed there), and counts are halved when they grow
// too large.
//
// All of this lives in one block of memory, as 12-byte units, refered to by 32-bit offsets:
// the text from the bottom, the symbols' arrays from above the text upwards, the contexts from
// the top down, and the freed units in lists by size. When the block runs out (no unit left, or
// the text reaching the units), the model is restored as the header says. Since the encoder
// runs the same model in the same block, the decoder must allocate exactly as it does: every
// step of the allocator below is part of the format.
//
// The range coder is the carry-less one of this variant: a 32-bit low end and range, the code
// kept relative to the low end; after each symbol bytes are shifted in while the top byte of
// the low end and of its end differ, or, when the range has fallen below 2^15, the range is cut
// to what is left below the next 2^15 boundary.
//
// Memory. The block's size is a field, at most 256 MB. A model never uses more of it than the
// bytes it has decoded let it: each symbol adds one byte of text, at most order + 1 contexts
// (one unit each) and at most order + 1 symbols to contexts, each of which may take a new array
// of at most 128 units. While the block is larger than what the item's declared size can reach
// that way, the model never runs out of it, and nothing it does depends on the block's size
// (offsets are compared only between text and units, which stay apart): decoding in a block of
// that bounded size gives the same bytes. So the block is the smaller of the two, and it is not
// cleared up front (its pages are touched only as the model grows into them).
//
// Damage. A symbol beyond the context's total, an escape past the root before the expected
// size, input ending before the coder needs it, a stream that goes on after the end mark, or a
// coder not finished at zero are refused with EAbZipInvalid after the bytes decoded before are
// written; output that differs from the declared size fails with EAbZipBadCRC. Each symbol costs
// at most one escape per order, and output stops at the declared size, so nothing spins; a
// search for a symbol in a suffix stops at the context's last symbol, and a cut of the model
// that frees nothing is damage rather than a loop.
//
// Speed. Decoding is bound by the memory: each symbol visits a few contexts scattered over the
// block. So the fields are read straight from the block through 32-bit offsets (no pointers to
// rebase, half the size of a 64-bit pointer), the context after the likeliest symbol is
// prefetched while the symbol is decoded, the masked symbols of an escape are marked with a
// generation number instead of clearing a table for each symbol, and skipped without a branch;
// and the model with its block is kept for the thread's next item (see TModelLease).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/AbExcept.h"
#include "unzip/AbDecodeIO.h"

// The symbol's decoding and the step to the next context are inlined into the loop of the
// item for speed; where the code is built for size (the launcher) the compiler decides.
#if defined(__OPTIMIZE_SIZE__)
#define AB_PPMD_HOT inline
#else
#define AB_PPMD_HOT AB_ALWAYS_INLINE
#endif

namespace {

constexpr uint32_t kUnit = 12;
constexpr unsigned kIndexes = 38;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinBits = 14;
constexpr unsigned kBinScale = 1u << kBinBits;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBot = 1u << 15;
constexpr unsigned kMaxOrder = 64;
constexpr uint32_t kEmptyNode = 0xFFFFFFFFu;
// Binary contexts deeper than this lose their symbol when the model is cut down and nothing
// follows it.
constexpr unsigned kCutBound = 9;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct TSee {
    uint16_t Summ;
    uint8_t Shift;
    uint8_t Count;
    // The escape's frequency it predicts, taken out of its sum.
    unsigned Mean() {
        const unsigned R = Summ >> Shift;
        Summ = uint16_t(Summ - R);
        return R + (R == 0);
    }
    void Update() {
        if (Shift < kPeriodBits && --Count == 0) {
            Summ = uint16_t(Summ << 1);
            Count = uint8_t(3 << Shift++);
        }
    }
};

// What a symbol decoded to.
constexpr int kEndMark = -1;
constexpr int kDamaged = -2;

class TPpmd {
public:
    // ---- The memory, and the fields of its units. A context: NumStats (symbols less one),
    // Flags, SummFreq (16 bits), Stats (the offset of its symbols), Suffix; a binary context
    // keeps its one symbol in place of SummFreq and Stats. A symbol (state): Symbol, Freq,
    // Successor (32 bits at offset 2). A free unit: Stamp, Next, NU.
    uint8_t* M = nullptr;

    uint16_t Ld16(uint32_t At) const {
        uint16_t V;
        std::memcpy(&V, M + At, 2);
        return V;
    }
    uint32_t Ld32(uint32_t At) const {
        uint32_t V;
        std::memcpy(&V, M + At, 4);
        return V;
    }
    void St16(uint32_t At, unsigned V) {
        const uint16_t W = uint16_t(V);
        std::memcpy(M + At, &W, 2);
    }
    void St32(uint32_t At, uint32_t V) { std::memcpy(M + At, &V, 4); }

    unsigned NumStats(uint32_t C) const { return M[C]; }
    unsigned Flags(uint32_t C) const { return M[C + 1]; }
    unsigned SummFreq(uint32_t C) const { return Ld16(C + 2); }
    void SetSummFreq(uint32_t C, unsigned V) { St16(C + 2, V); }
    uint32_t Stats(uint32_t C) const { return Ld32(C + 4); }
    uint32_t Suffix(uint32_t C) const { return Ld32(C + 8); }
    static uint32_t OneState(uint32_t C) { return C + 2; }

    unsigned Sym(uint32_t S) const { return M[S]; }
    void Prefetch(uint32_t At) const {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(M + At);
#else
        (void)At;
#endif
    }
    unsigned Freq(uint32_t S) const { return M[S + 1]; }
    void SetFreq(uint32_t S, unsigned V) { M[S + 1] = uint8_t(V); }
    uint32_t Succ(uint32_t S) const { return Ld32(S + 2); }
    void SetSucc(uint32_t S, uint32_t V) { St32(S + 2, V); }
    // Through a copy on the stack: memmove of six bytes is a library call, memcpy a load and a
    // store each of four and two bytes.
    void CopyState(uint32_t To, uint32_t From) {
        uint8_t T[6];
        std::memcpy(T, M + From, 6);
        std::memcpy(M + To, T, 6);
    }
    // The state of symbol Symbol in context C (not binary), which a suffix holds for every
    // symbol of its longer contexts; for a model gone wrong (damage) the search ends at the
    // context's last symbol all the same.
    uint32_t FindState(uint32_t C, unsigned Symbol) const {
        uint32_t S = Stats(C);
        const uint32_t Last = S + NumStats(C) * 6;
        while (Sym(S) != Symbol) {
            if (S == Last) throw EAbZipInvalid();
            S += 6;
        }
        return S;
    }
    void SwapStates(uint32_t A, uint32_t B) {
        uint8_t T[6], U[6];
        std::memcpy(T, M + A, 6);
        std::memcpy(U, M + B, 6);
        std::memcpy(M + A, U, 6);
        std::memcpy(M + B, T, 6);
    }

    // ---- The allocator's state.
    uint32_t Size = 0;  // the block, from TextBase
    uint32_t TextBase = 4;
    uint32_t Text = 0, UnitsStart = 0, LoUnit = 0, HiUnit = 0;
    uint32_t GlueCount = 0;
    uint32_t FreeList[kIndexes] = {};
    uint32_t Stamps[kIndexes] = {};
    uint8_t Indx2Units[kIndexes];
    uint8_t Units2Indx[128];
    uint8_t NS2BSIndx[256];
    uint8_t NS2Indx[260];

    // ---- The model's state.
    uint32_t MinContext = 0, MaxContext = 0, FoundState = 0;
    unsigned OrderFall = 0, InitEsc = 0, PrevSuccess = 0, MaxOrder = 0, RestoreMethod = 0;
    int32_t RunLength = 0, InitRL = 0;
    TSee DummySee = {};
    TSee See[24][32] = {};
    uint16_t BinSumm[25][64] = {};

    // ---- The range decoder.
    uint32_t Range = 0, Code = 0, Low = 0;
    const uint8_t* In = nullptr;
    const uint8_t* InEnd = nullptr;
    TAbBitReader* Input = nullptr;

    TPpmd() {
        unsigned K = 0;
        for (unsigned I = 0; I < kIndexes; ++I) {
            unsigned Step = I >= 12 ? 4 : (I >> 2) + 1;
            do Units2Indx[K++] = uint8_t(I);
            while (--Step);
            Indx2Units[I] = uint8_t(K);
        }
        NS2BSIndx[0] = 0;
        NS2BSIndx[1] = 2;
        std::memset(NS2BSIndx + 2, 4, 9);
        std::memset(NS2BSIndx + 11, 6, 256 - 11);
        unsigned I = 0;
        for (; I < 5; ++I) NS2Indx[I] = uint8_t(I);
        for (unsigned Mv = I, Left = 1; I < 260; ++I) {
            NS2Indx[I] = uint8_t(Mv);
            if (--Left == 0) Left = ++Mv - 4;
        }
    }

    unsigned I2U(unsigned Index) const { return Indx2Units[Index]; }
    unsigned U2I(unsigned Units) const { return Units2Indx[Units - 1]; }

    // ---- Input.

    AB_NOINLINE uint8_t NextChunkByte() {
        Input->SetState(InEnd, 0, 0);
        Input->FetchMore(TAbPastEnd::ItemLastByte);
        if (Input->ChunkLeft() == 0) throw EAbZipInvalid();  // the data ends before the coder does
        In = Input->ChunkNext();
        InEnd = Input->ChunkEnd();
        return *In++;
    }
    AB_ALWAYS_INLINE uint8_t NextByte() {
        if (In == InEnd) return NextChunkByte();
        return *In++;
    }

    // ---- The range decoder.

    // The count that the code stands at, in a total of Total; the range is divided by it.
    AB_ALWAYS_INLINE uint32_t Threshold(uint32_t Total) {
        DivideRange(Total);
        return Code / Range;
    }
    // The first half of that: the count's unit. Whether the count is below N is then whether
    // the code is below N units, a multiply instead of a second division.
    AB_ALWAYS_INLINE void DivideRange(uint32_t Total) {
        Range /= Total;
        if (Range == 0) throw EAbZipInvalid();  // no stream of an encoder gets here
    }
    AB_ALWAYS_INLINE void Decode(uint32_t Start, uint32_t Count) {
        Start *= Range;
        Low += Start;
        Code -= Start;
        Range *= Count;
        for (;;) {
            if ((Low ^ (Low + Range)) >= kTop) {
                if (Range >= kBot) break;
                Range = (0u - Low) & (kBot - 1);
            }
            Code = (Code << 8) | NextByte();
            Range <<= 8;
            Low <<= 8;
        }
    }

    // ---- The allocator.

    void InsertNode(uint32_t Node, unsigned Index) {
        St32(Node, kEmptyNode);
        St32(Node + 4, FreeList[Index]);
        St32(Node + 8, I2U(Index));
        FreeList[Index] = Node;
        ++Stamps[Index];
    }
    uint32_t RemoveNode(unsigned Index) {
        const uint32_t Node = FreeList[Index];
        FreeList[Index] = Ld32(Node + 4);
        --Stamps[Index];
        return Node;
    }
    // Gives back the part of a block of OldIndex beyond the first NewIndex's units.
    void SplitBlock(uint32_t Ptr, unsigned OldIndex, unsigned NewIndex) {
        const unsigned Nu = I2U(OldIndex) - I2U(NewIndex);
        Ptr += I2U(NewIndex) * kUnit;
        unsigned I = U2I(Nu);
        if (I2U(I) != Nu) {
            const unsigned K = I2U(--I);
            InsertNode(Ptr + K * kUnit, Nu - K - 1);
        }
        InsertNode(Ptr, I);
    }
    // Joins free blocks that lie side by side, and sorts them into the lists again.
    void GlueFreeBlocks() {
        uint32_t Head = 0;
        uint32_t PrevAt = 0;  // where the link to the next block goes: 0 for Head
        auto Link = [&](uint32_t Node) {
            if (PrevAt == 0)
                Head = Node;
            else
                St32(PrevAt, Node);
        };
        GlueCount = 1u << 13;
        std::memset(Stamps, 0, sizeof Stamps);
        // The units' area ends with the root context, always in use; the gap at LoUnit gets a
        // mark that no free block may run into.
        if (LoUnit != HiUnit) St32(LoUnit, 0);
        for (unsigned I = 0; I < kIndexes; ++I) {
            uint32_t Next = FreeList[I];
            FreeList[I] = 0;
            while (Next != 0) {
                const uint32_t Node = Next;
                uint32_t Nu = Ld32(Node + 8);
                if (Nu != 0) {
                    Link(Node);
                    PrevAt = Node + 4;
                    for (;;) {
                        const uint32_t Node2 = Node + Nu * kUnit;
                        if (Ld32(Node2) != kEmptyNode) break;
                        Nu += Ld32(Node2 + 8);
                        St32(Node2 + 8, 0);
                    }
                    St32(Node + 8, Nu);
                }
                Next = Ld32(Node + 4);
            }
        }
        Link(0);
        while (Head != 0) {
            uint32_t Node = Head;
            Head = Ld32(Node + 4);
            unsigned Nu = Ld32(Node + 8);
            if (Nu == 0) continue;
            for (; Nu > 128; Nu -= 128, Node += 128 * kUnit) InsertNode(Node, kIndexes - 1);
            unsigned I = U2I(Nu);
            if (I2U(I) != Nu) {
                const unsigned K = I2U(--I);
                InsertNode(Node + K * kUnit, Nu - K - 1);
            }
            InsertNode(Node, I);
        }
    }
    uint32_t AllocUnitsRare(unsigned Index) {
        if (GlueCount == 0) {
            GlueFreeBlocks();
            if (FreeList[Index] != 0) return RemoveNode(Index);
        }
        unsigned I = Index;
        do {
            if (++I == kIndexes) {
                const uint32_t Bytes = I2U(Index) * kUnit;
                --GlueCount;
                if (UnitsStart - Text > Bytes) return UnitsStart -= Bytes;
                return 0;
            }
        } while (FreeList[I] == 0);
        const uint32_t Block = RemoveNode(I);
        SplitBlock(Block, I, Index);
        return Block;
    }
    uint32_t AllocUnits(unsigned Index) {
        if (FreeList[Index] != 0) return RemoveNode(Index);
        const uint32_t Bytes = I2U(Index) * kUnit;
        if (Bytes <= HiUnit - LoUnit) {
            const uint32_t Block = LoUnit;
            LoUnit += Bytes;
            return Block;
        }
        return AllocUnitsRare(Index);
    }
    uint32_t AllocContext() {
        if (HiUnit != LoUnit) return HiUnit -= kUnit;
        if (FreeList[0] != 0) return RemoveNode(0);
        return AllocUnitsRare(0);
    }
    void CopyUnits(uint32_t To, uint32_t From, unsigned Nu) { std::memmove(M + To, M + From, Nu * kUnit); }
    uint32_t ShrinkUnits(uint32_t Old, unsigned OldNu, unsigned NewNu) {
        const unsigned I0 = U2I(OldNu);
        const unsigned I1 = U2I(NewNu);
        if (I0 == I1) return Old;
        if (FreeList[I1] != 0) {
            const uint32_t Block = RemoveNode(I1);
            CopyUnits(Block, Old, NewNu);
            InsertNode(Old, I0);
            return Block;
        }
        SplitBlock(Old, I0, I1);
        return Old;
    }
    void FreeUnits(uint32_t Ptr, unsigned Nu) { InsertNode(Ptr, U2I(Nu)); }
    void SpecialFreeUnit(uint32_t Ptr) {
        if (Ptr != UnitsStart)
            InsertNode(Ptr, 0);
        else
            UnitsStart += kUnit;
    }
    // Moves a block near the units' start to a free one higher up, so that the text can grow.
    uint32_t MoveUnitsUp(uint32_t Old, unsigned Nu) {
        const unsigned Index = U2I(Nu);
        if (Old > UnitsStart + 16 * 1024 || Old > FreeList[Index]) return Old;
        const uint32_t Block = RemoveNode(Index);
        CopyUnits(Block, Old, Nu);
        if (Old != UnitsStart)
            InsertNode(Old, Index);
        else
            UnitsStart += I2U(Index) * kUnit;
        return Block;
    }
    // Gives the free blocks at the units' start to the text.
    void ExpandTextArea() {
        uint32_t Count[kIndexes] = {};
        if (LoUnit != HiUnit) St32(LoUnit, 0);
        uint32_t Node = UnitsStart;
        while (Ld32(Node) == kEmptyNode) {
            const uint32_t Nu = Ld32(Node + 8);
            St32(Node, 0);
            ++Count[U2I(Nu)];
            Node += Nu * kUnit;
        }
        UnitsStart = Node;
        for (unsigned I = 0; I < kIndexes; ++I) {
            uint32_t LinkAt = 0;  // 0: FreeList[I]
            auto LinkGet = [&]() { return LinkAt == 0 ? FreeList[I] : Ld32(LinkAt); };
            auto LinkSet = [&](uint32_t V) {
                if (LinkAt == 0)
                    FreeList[I] = V;
                else
                    St32(LinkAt, V);
            };
            while (Count[I] != 0) {
                uint32_t N = LinkGet();
                while (Ld32(N) == 0) {
                    LinkSet(Ld32(N + 4));
                    N = LinkGet();
                    --Stamps[I];
                    if (--Count[I] == 0) break;
                }
                LinkAt = N + 4;
            }
        }
    }
    uint32_t UsedMemory() const {
        uint32_t Free = 0;
        for (unsigned I = 0; I < kIndexes; ++I) Free += Stamps[I] * I2U(I);
        return Size - (HiUnit - LoUnit) - (UnitsStart - Text) - Free * kUnit;
    }

    // ---- The model.

    void RestartModel() {
        std::memset(FreeList, 0, sizeof FreeList);
        std::memset(Stamps, 0, sizeof Stamps);
        Text = TextBase;
        HiUnit = Text + Size;
        LoUnit = UnitsStart = HiUnit - Size / 8 / kUnit * 7 * kUnit;
        GlueCount = 0;
        OrderFall = MaxOrder;
        RunLength = InitRL = -int32_t(MaxOrder < 12 ? MaxOrder : 12) - 1;
        PrevSuccess = 0;

        HiUnit -= kUnit;
        MinContext = MaxContext = HiUnit;
        M[MinContext] = 255;
        M[MinContext + 1] = 0;
        SetSummFreq(MinContext, 256 + 1);
        St32(MinContext + 8, 0);
        FoundState = LoUnit;
        St32(MinContext + 4, LoUnit);
        for (unsigned I = 0; I < 256; ++I) {
            const uint32_t S = LoUnit + I * 6;
            M[S] = uint8_t(I);
            M[S + 1] = 1;
            SetSucc(S, 0);
        }
        LoUnit += 128 * kUnit;

        // Each row of the binary table starts from the escape estimates divided by one more than
        // the last count that the row takes; each row of the SEE table, from twice the number of
        // context sizes below it, plus five.
        unsigned I = 0;
        for (unsigned Row = 0; Row < 25; ++Row) {
            while (NS2Indx[I] == Row) ++I;
            for (unsigned K = 0; K < 8; ++K) {
                const uint16_t V = uint16_t(kBinScale - kInitBinEsc[K] / (I + 1));
                for (unsigned J = 0; J < 64; J += 8) BinSumm[Row][K + J] = V;
            }
        }
        I = 0;
        for (unsigned Row = 0; Row < 24; ++Row) {
            while (NS2Indx[I + 3] == Row + 3) ++I;
            for (TSee& S : See[Row]) {
                S.Shift = kPeriodBits - 4;
                S.Summ = uint16_t((2 * I + 5) << S.Shift);
                S.Count = 7;
            }
        }
    }

    void Start(unsigned Order, unsigned Restore) {
        MaxOrder = Order;
        RestoreMethod = Restore;
        InitEsc = 0;
        RestartModel();
        DummySee.Shift = kPeriodBits;
        DummySee.Summ = 0;
        DummySee.Count = 64;
    }

    // Rescales the counts of context C's symbols from OldNu units, by half when Scale.
    void Refresh(uint32_t C, unsigned OldNu, unsigned Scale) {
        unsigned I = NumStats(C);
        uint32_t S = ShrinkUnits(Stats(C), OldNu, (I + 2) >> 1);
        St32(C + 4, S);
        unsigned NewFlags = (Flags(C) & (0x10 + 0x04 * Scale)) + 0x08 * (Sym(S) >= 0x40);
        unsigned EscFreq = SummFreq(C) - Freq(S);
        SetFreq(S, (Freq(S) + Scale) >> Scale);
        unsigned Sum = Freq(S);
        do {
            S += 6;
            EscFreq -= Freq(S);
            SetFreq(S, (Freq(S) + Scale) >> Scale);
            Sum += Freq(S);
            NewFlags |= 0x08 * (Sym(S) >= 0x40);
        } while (--I);
        SetSummFreq(C, Sum + ((EscFreq + Scale) >> Scale));
        M[C + 1] = uint8_t(NewFlags);
    }

    // Cuts the tree below C (at Order) down to what still leads somewhere; returns C, or 0
    // when C itself went.
    uint32_t CutOff(uint32_t C, unsigned Order) {
        if (NumStats(C) == 0) {
            const uint32_t S = OneState(C);
            if (Succ(S) >= UnitsStart) {
                if (Order < MaxOrder)
                    SetSucc(S, CutOff(Succ(S), Order + 1));
                else
                    SetSucc(S, 0);
                if (Succ(S) != 0 || Order <= kCutBound) return C;
            }
            SpecialFreeUnit(C);
            return 0;
        }
        const unsigned Nu = (NumStats(C) + 2) >> 1;
        St32(C + 4, MoveUnitsUp(Stats(C), Nu));
        int I = int(NumStats(C));
        const uint32_t First = Stats(C);
        for (uint32_t S = First + uint32_t(I) * 6;; S -= 6) {
            if (Succ(S) < UnitsStart) {
                const uint32_t S2 = First + uint32_t(I--) * 6;
                SetSucc(S, 0);
                SwapStates(S, S2);
            } else if (Order < MaxOrder) {
                SetSucc(S, CutOff(Succ(S), Order + 1));
            } else {
                SetSucc(S, 0);
            }
            if (S == First) break;
        }
        if (I != int(NumStats(C)) && Order != 0) {
            M[C] = uint8_t(I);
            const uint32_t S = First;
            if (I < 0) {
                FreeUnits(S, Nu);
                SpecialFreeUnit(C);
                return 0;
            }
            if (I == 0) {
                M[C + 1] = uint8_t((Flags(C) & 0x10) + 0x08 * (Sym(S) >= 0x40));
                CopyState(OneState(C), S);
                FreeUnits(S, Nu);
                SetFreq(OneState(C), (Freq(OneState(C)) + 11) >> 3);
            } else {
                Refresh(C, Nu, SummFreq(C) > 16 * unsigned(I));
            }
        }
        return C;
    }

    // The block is full: undo the symbol's additions from MaxContext down to C1, then start
    // afresh or cut the model down.
    void RestoreModel(uint32_t C1) {
        Text = TextBase;
        uint32_t C = MaxContext;
        for (; C != C1; C = Suffix(C)) {
            if (--M[C] == 0) {
                const uint32_t S = Stats(C);
                M[C + 1] = uint8_t((Flags(C) & 0x10) + 0x08 * (Sym(S) >= 0x40));
                CopyState(OneState(C), S);
                SpecialFreeUnit(S);
                SetFreq(OneState(C), (Freq(OneState(C)) + 11) >> 3);
            } else {
                Refresh(C, (NumStats(C) + 3) >> 1, 0);
            }
        }
        for (; C != MinContext; C = Suffix(C)) {
            if (NumStats(C) == 0) {
                const uint32_t S = OneState(C);
                SetFreq(S, Freq(S) - (Freq(S) >> 1));
            } else {
                SetSummFreq(C, SummFreq(C) + 4);
                if (SummFreq(C) > 128 + 4 * NumStats(C)) Refresh(C, (NumStats(C) + 2) >> 1, 1);
            }
        }
        if (RestoreMethod == 0 || UsedMemory() < (Size >> 1)) {
            RestartModel();
            return;
        }
        while (Suffix(MaxContext) != 0) MaxContext = Suffix(MaxContext);
        uint32_t Used = UsedMemory();
        do {
            CutOff(MaxContext, 0);
            ExpandTextArea();
            const uint32_t Now = UsedMemory();
            // A cut that frees nothing would be repeated for ever: no encoder got past it.
            if (Now >= Used && Now > 3 * (Size >> 2)) throw EAbZipInvalid();
            Used = Now;
        } while (Used > 3 * (Size >> 2));
        GlueCount = 0;
        OrderFall = MaxOrder;
    }

    // Makes the contexts of the found symbol that do not exist yet, from C up; S1 is the
    // symbol's state in C's suffix when the caller has found it already. Returns the longest,
    // or 0 when the block is full.
    uint32_t CreateSuccessors(bool Skip, uint32_t S1, uint32_t C) {
        const uint32_t UpBranch = Succ(FoundState);
        const unsigned FSym = Sym(FoundState);
        uint32_t Ps[2 * kMaxOrder + 2];
        unsigned NumPs = 0;
        if (!Skip) Ps[NumPs++] = FoundState;
        while (Suffix(C) != 0) {
            uint32_t S;
            C = Suffix(C);
            if (S1 != 0) {
                S = S1;
                S1 = 0;
            } else if (NumStats(C) != 0) {
                S = FindState(C, FSym);
                if (Freq(S) < kMaxFreq - 9) {
                    SetFreq(S, Freq(S) + 1);
                    SetSummFreq(C, SummFreq(C) + 1);
                }
            } else {
                S = OneState(C);
                SetFreq(S, Freq(S) + (NumStats(Suffix(C)) == 0 && Freq(S) < 24));
            }
            if (Succ(S) != UpBranch) {
                C = Succ(S);
                break;
            }
            if (NumPs == sizeof Ps / sizeof Ps[0]) throw EAbZipInvalid();
            Ps[NumPs++] = S;
        }
        if (NumPs == 0) return C;

        const unsigned UpSym = M[UpBranch];
        const unsigned NewFlags = 0x10 * (FSym >= 0x40) + 0x08 * (UpSym >= 0x40);
        unsigned UpFreq;
        if (NumStats(C) == 0) {
            UpFreq = Freq(OneState(C));
        } else {
            const uint32_t S = FindState(C, UpSym);
            const unsigned Cf = Freq(S) - 1;
            const unsigned S0 = SummFreq(C) - NumStats(C) - Cf;
            UpFreq = 1 + ((2 * Cf <= S0) ? (5 * Cf > S0) : ((Cf + 2 * S0 - 3) / S0));
        }
        do {
            const uint32_t C1 = AllocContext();
            if (C1 == 0) return 0;
            M[C1] = 0;
            M[C1 + 1] = uint8_t(NewFlags);
            M[C1 + 2] = uint8_t(UpSym);
            M[C1 + 3] = uint8_t(UpFreq);
            SetSucc(C1 + 2, UpBranch + 1);
            St32(C1 + 8, C);
            SetSucc(Ps[--NumPs], C1);
            C = C1;
        } while (NumPs != 0);
        return C;
    }

    // The found symbol has no context after it yet, only text: goes down the suffixes to one
    // whose state leads somewhere, pointing the states on the way at the text.
    uint32_t ReduceOrder(uint32_t S1, uint32_t C) {
        const uint32_t C1 = C;
        const uint32_t UpBranch = Text;
        const unsigned FSym = Sym(FoundState);
        SetSucc(FoundState, UpBranch);
        ++OrderFall;
        uint32_t S;
        for (;;) {
            if (S1 != 0) {
                C = Suffix(C);
                S = S1;
                S1 = 0;
            } else {
                if (Suffix(C) == 0) return C;
                C = Suffix(C);
                if (NumStats(C) != 0) {
                    S = FindState(C, FSym);
                    if (Freq(S) < kMaxFreq - 9) {
                        SetFreq(S, Freq(S) + 2);
                        SetSummFreq(C, SummFreq(C) + 2);
                    }
                } else {
                    S = OneState(C);
                    SetFreq(S, Freq(S) + (Freq(S) < 32));
                }
            }
            if (Succ(S) != 0) break;
            SetSucc(S, UpBranch);
            ++OrderFall;
        }
        if (Succ(S) <= UpBranch) {
            const uint32_t Saved = FoundState;
            FoundState = S;
            SetSucc(S, CreateSuccessors(false, 0, C));
            FoundState = Saved;
        }
        if (OrderFall == 1 && C1 == MaxContext) {
            SetSucc(FoundState, Succ(S));
            --Text;
        }
        return Succ(S);
    }

    AB_NOINLINE void UpdateModel() {
        uint32_t FSucc = Succ(FoundState);
        const unsigned FFreq = Freq(FoundState);
        const unsigned FSym = Sym(FoundState);
        uint32_t S = 0;
        if (FFreq < kMaxFreq / 4 && Suffix(MinContext) != 0) {
            const uint32_t C = Suffix(MinContext);
            if (NumStats(C) == 0) {
                S = OneState(C);
                if (Freq(S) < 32) SetFreq(S, Freq(S) + 1);
            } else {
                S = FindState(C, FSym);
                if (S != Stats(C)) {
                    if (Freq(S) >= Freq(S - 6)) {
                        SwapStates(S, S - 6);
                        S -= 6;
                    }
                }
                if (Freq(S) < kMaxFreq - 9) {
                    SetFreq(S, Freq(S) + 2);
                    SetSummFreq(C, SummFreq(C) + 2);
                }
            }
        }

        uint32_t C = MaxContext;
        if (OrderFall == 0 && FSucc != 0) {
            const uint32_t Cs = CreateSuccessors(true, S, MinContext);
            if (Cs == 0) {
                SetSucc(FoundState, 0);
                RestoreModel(C);
            } else {
                SetSucc(FoundState, Cs);
                MaxContext = Cs;
            }
            return;
        }

        M[Text++] = uint8_t(FSym);
        uint32_t Successor = Text;
        if (Text >= UnitsStart) {
            RestoreModel(C);
            return;
        }
        if (FSucc == 0) {
            FSucc = ReduceOrder(S, MinContext);
            if (FSucc == 0) {
                RestoreModel(C);
                return;
            }
        } else if (FSucc < UnitsStart) {
            FSucc = CreateSuccessors(false, S, MinContext);
            if (FSucc == 0) {
                RestoreModel(C);
                return;
            }
        }
        if (--OrderFall == 0) {
            Successor = FSucc;
            Text -= (MaxContext != MinContext);
        }

        const unsigned Ns = NumStats(MinContext);
        const unsigned S0 = SummFreq(MinContext) - Ns - FFreq;
        const unsigned Flag = 0x08 * (FSym >= 0x40);
        for (; C != MinContext; C = Suffix(C)) {
            const unsigned Ns1 = NumStats(C);
            if (Ns1 != 0) {
                if ((Ns1 & 1) != 0) {
                    const unsigned OldNu = (Ns1 + 1) >> 1;
                    const unsigned I = U2I(OldNu);
                    if (I != U2I(OldNu + 1)) {
                        const uint32_t Block = AllocUnits(I + 1);
                        if (Block == 0) {
                            RestoreModel(C);
                            return;
                        }
                        const uint32_t Old = Stats(C);
                        CopyUnits(Block, Old, OldNu);
                        InsertNode(Old, I);
                        St32(C + 4, Block);
                    }
                }
                SetSummFreq(C, SummFreq(C) + (3 * Ns1 + 1 < Ns));
            } else {
                const uint32_t S2 = AllocUnits(0);
                if (S2 == 0) {
                    RestoreModel(C);
                    return;
                }
                CopyState(S2, OneState(C));
                St32(C + 4, S2);
                if (Freq(S2) < kMaxFreq / 4 - 1)
                    SetFreq(S2, Freq(S2) << 1);
                else
                    SetFreq(S2, kMaxFreq - 4);
                SetSummFreq(C, Freq(S2) + InitEsc + (Ns > 2));
            }
            uint32_t Cf = 2 * FFreq * (SummFreq(C) + 6);
            const uint32_t Sf = S0 + SummFreq(C);
            if (Cf < 6 * Sf) {
                Cf = 1 + (Cf > Sf) + (Cf >= 4 * Sf);
                SetSummFreq(C, SummFreq(C) + 4);
            } else {
                Cf = 4 + (Cf > 9 * Sf) + (Cf > 12 * Sf) + (Cf > 15 * Sf);
                SetSummFreq(C, SummFreq(C) + Cf);
            }
            const uint32_t S2 = Stats(C) + (Ns1 + 1) * 6;
            SetSucc(S2, Successor);
            M[S2] = uint8_t(FSym);
            M[S2 + 1] = uint8_t(Cf);
            M[C + 1] = uint8_t(Flags(C) | Flag);
            M[C] = uint8_t(Ns1 + 1);
        }
        MaxContext = MinContext = FSucc;
    }

    AB_NOINLINE void Rescale() {
        const uint32_t First = Stats(MinContext);
        uint32_t S = FoundState;
        // The found symbol goes to the front.
        if (S != First) {
            uint8_t T[6];
            std::memcpy(T, M + S, 6);
            std::memmove(M + First + 6, M + First, S - First);
            std::memcpy(M + First, T, 6);
            S = First;
        }
        unsigned EscFreq = SummFreq(MinContext) - Freq(S);
        const unsigned Adder = OrderFall != 0;
        SetFreq(S, (Freq(S) + 4 + Adder) >> 1);
        unsigned Sum = Freq(S);
        unsigned I = NumStats(MinContext);
        do {
            S += 6;
            EscFreq -= Freq(S);
            SetFreq(S, (Freq(S) + Adder) >> 1);
            Sum += Freq(S);
            if (Freq(S) > Freq(S - 6)) {
                uint8_t T[6];
                std::memcpy(T, M + S, 6);
                uint32_t S1 = S;
                do {
                    CopyState(S1, S1 - 6);
                    S1 -= 6;
                } while (S1 != First && T[1] > Freq(S1 - 6));
                std::memcpy(M + S1, T, 6);
            }
        } while (--I);

        if (Freq(S) == 0) {
            const unsigned OldNs = NumStats(MinContext);
            unsigned Removed = 0;
            do {
                ++Removed;
                S -= 6;
            } while (Freq(S) == 0);
            EscFreq += Removed;
            M[MinContext] = uint8_t(OldNs - Removed);
            if (NumStats(MinContext) == 0) {
                uint8_t T[6];
                std::memcpy(T, M + First, 6);
                unsigned F = (2 * T[1] + EscFreq - 1) / EscFreq;
                if (F > kMaxFreq / 3) F = kMaxFreq / 3;
                T[1] = uint8_t(F);
                InsertNode(First, U2I((OldNs + 2) >> 1));
                M[MinContext + 1] = uint8_t((Flags(MinContext) & 0x10) + 0x08 * (T[0] >= 0x40));
                FoundState = OneState(MinContext);
                std::memcpy(M + FoundState, T, 6);
                return;
            }
            const unsigned N0 = (OldNs + 2) >> 1;
            const unsigned N1 = (NumStats(MinContext) + 2) >> 1;
            if (N0 != N1) St32(MinContext + 4, ShrinkUnits(First, N0, N1));
            uint32_t T = Stats(MinContext);
            unsigned NewFlags = Flags(MinContext) & ~0x08u;
            NewFlags |= 0x08 * (Sym(T) >= 0x40);
            for (unsigned K = NumStats(MinContext); K != 0; --K) {
                T += 6;
                NewFlags |= 0x08 * (Sym(T) >= 0x40);
            }
            M[MinContext + 1] = uint8_t(NewFlags);
        }
        SetSummFreq(MinContext, Sum + EscFreq - (EscFreq >> 1));
        M[MinContext + 1] = uint8_t(Flags(MinContext) | 0x04);
        FoundState = Stats(MinContext);
    }

    AB_PPMD_HOT void NextContext() {
        const uint32_t C = Succ(FoundState);
        if (OrderFall == 0 && C >= UnitsStart) {
            MinContext = MaxContext = C;
        } else {
            UpdateModel();
            MinContext = MaxContext;
        }
    }

    // The symbols ruled out by the escapes of the symbol under way: those whose entry holds
    // MaskGen, which each symbol's first escape moves on, so that the table is cleared only
    // once in 255 escapes.
    uint8_t Masked[256] = {};
    uint8_t MaskGen = 0;
    void NewMask() {
        if (++MaskGen == 0) {
            std::memset(Masked, 0, sizeof Masked);
            MaskGen = 1;
        }
    }

    // The escape's frequency in MinContext after NumMasked + 1 symbols were masked.
    TSee* MakeEscFreq(unsigned NumMasked, uint32_t& EscFreq) {
        const unsigned Ns = NumStats(MinContext);
        if (Ns == 0xFF) {
            EscFreq = 1;
            return &DummySee;
        }
        TSee* See_ =
            &See[NS2Indx[Ns + 2] - 3][(SummFreq(MinContext) > 11 * (Ns + 1)) +
                                      2 * (2 * Ns < NumStats(Suffix(MinContext)) + NumMasked) + Flags(MinContext)];
        EscFreq = See_->Mean();
        return See_;
    }

    // Decodes one symbol: the byte, kEndMark or kDamaged.
    AB_PPMD_HOT int DecodeSymbol() {
        // The context that follows the likeliest symbol is asked for while this one is decoded:
        // the model's nodes are scattered over its block, and most of the time goes into
        // waiting for them.
        if (NumStats(MinContext) != 0) {
            uint32_t S = Stats(MinContext);
            Prefetch(Succ(S));
            const uint32_t Total = SummFreq(MinContext);
            DivideRange(Total);
            uint32_t HiCnt = Freq(S);
            // HiCnt <= Total: the product stays within the range before the division.
            if (Code < HiCnt * Range) {
                Decode(0, HiCnt);
                FoundState = S;
                const unsigned Symbol = Sym(S);
                PrevSuccess = 2 * HiCnt >= Total;
                RunLength += int32_t(PrevSuccess);
                SetSummFreq(MinContext, Total + 4);
                SetFreq(S, HiCnt + 4);
                if (HiCnt + 4 > kMaxFreq) Rescale();
                NextContext();
                return int(Symbol);
            }
            PrevSuccess = 0;
            const uint32_t Count = Code / Range;
            unsigned I = NumStats(MinContext);
            do {
                S += 6;
                HiCnt += Freq(S);
                if (HiCnt > Count) {
                    Decode(HiCnt - Freq(S), Freq(S));
                    FoundState = S;
                    const unsigned Symbol = Sym(S);
                    SetFreq(S, Freq(S) + 4);
                    SetSummFreq(MinContext, Total + 4);
                    if (Freq(S) > Freq(S - 6)) {
                        SwapStates(S, S - 6);
                        FoundState = S -= 6;
                        if (Freq(S) > kMaxFreq) Rescale();
                    }
                    NextContext();
                    return int(Symbol);
                }
            } while (--I);
            if (Count >= Total) return kDamaged;
            Decode(HiCnt, Total - HiCnt);
            NewMask();
            for (uint32_t T = Stats(MinContext), E = S; T <= E; T += 6) Masked[Sym(T)] = MaskGen;
            return DecodeInSuffixes();
        } else {
            Prefetch(Succ(OneState(MinContext)));
            uint16_t& Prob =
                BinSumm[NS2Indx[Freq(OneState(MinContext)) - 1]][NS2BSIndx[NumStats(Suffix(MinContext))] + PrevSuccess +
                                                                 Flags(MinContext) + ((RunLength >> 26) & 0x20)];
            Range >>= kBinBits;
            if (Range == 0) throw EAbZipInvalid();
            // The count is below Prob when the code is below Prob units (no division); the
            // products stay below 2^32 as the range, shifted, is below 2^18.
            if (Code < Prob * Range) {
                Decode(0, Prob);
                Prob = uint16_t(Prob + (1u << 7) - ((Prob + 32) >> 7));
                FoundState = OneState(MinContext);
                const unsigned Symbol = Sym(FoundState);
                SetFreq(FoundState, Freq(FoundState) + (Freq(FoundState) < 196));
                PrevSuccess = 1;
                ++RunLength;
                NextContext();
                return int(Symbol);
            }
            if (Code >= kBinScale * Range) return kDamaged;
            Decode(Prob, kBinScale - Prob);
            Prob = uint16_t(Prob - ((Prob + 32) >> 7));
            InitEsc = kExpEscape[Prob >> 10];
            NewMask();
            Masked[Sym(OneState(MinContext))] = MaskGen;
            PrevSuccess = 0;
            return DecodeInSuffixes();
        }
    }

    // After an escape from MinContext: the symbol in its suffixes, past the masked symbols. Out
    // of line, so that the common paths above (a hit in the first context) need neither its
    // table nor the registers it takes.
    AB_NOINLINE int DecodeInSuffixes() {
        for (;;) {
            const unsigned NumMasked = NumStats(MinContext);
            do {
                ++OrderFall;
                if (Suffix(MinContext) == 0) return kEndMark;
                MinContext = Suffix(MinContext);
            } while (NumStats(MinContext) == NumMasked);
            uint32_t Ps[256];
            unsigned N = 0;
            uint32_t HiCnt = 0;
            const unsigned Unmasked = NumStats(MinContext) - NumMasked;
            // Without a branch: whether a symbol is masked is as good as random.
            for (uint32_t S = Stats(MinContext); N != Unmasked; S += 6) {
                const uint32_t Live = Masked[Sym(S)] != MaskGen;
                HiCnt += Freq(S) & (0u - Live);
                Ps[N] = S;
                N += Live;
            }
            uint32_t EscFreq;
            TSee* See_ = MakeEscFreq(NumMasked, EscFreq);
            const uint32_t Total = EscFreq + HiCnt;
            const uint32_t Count = Threshold(Total);
            if (Count < HiCnt) {
                unsigned K = 0;
                uint32_t Sum = Freq(Ps[0]);
                while (Sum <= Count) Sum += Freq(Ps[++K]);
                const uint32_t S = Ps[K];
                Decode(Sum - Freq(S), Freq(S));
                See_->Update();
                FoundState = S;
                const unsigned Symbol = Sym(S);
                SetSummFreq(MinContext, SummFreq(MinContext) + 4);
                SetFreq(S, Freq(S) + 4);
                if (Freq(S) > kMaxFreq) Rescale();
                RunLength = InitRL;
                UpdateModel();
                MinContext = MaxContext;
                return int(Symbol);
            }
            if (Count >= Total) return kDamaged;
            Decode(HiCnt, Total - HiCnt);
            See_->Summ = uint16_t(See_->Summ + Total);
            for (unsigned K = 0; K < N; ++K) Masked[Sym(Ps[K])] = MaskGen;
        }
    }
};

// The largest block a model of order Order can use while it decodes Symbols symbols (see the
// essay): the text must stay below the units, the units must never run out.
uint64_t BlockNeeded(int64_t Symbols, unsigned Order) {
    const uint64_t N = uint64_t(Symbols) + 1;
    const uint64_t Text = 8 * (N + 64);
    const uint64_t Units = (N * (Order + 1) * (1 + 128) + 2 * 129) * kUnit;
    const uint64_t ForUnits = Units / 7 * 8 + 64 * 1024;
    return (std::max(Text, ForUnits) + 4095) & ~uint64_t(4095);
}

// The model and block of the thread's last item, kept for its next item while the block is at
// most kKeptBlock: in an archive of many small items a fresh block for each would have the
// system clear every page the model touches, item after item (3,000 header files of 12 KB at
// order 12: 3.0 s with a fresh block each, against 1.7 s for 7z t).
constexpr uint64_t kKeptBlock = uint64_t(16) << 20;

struct TKeptModel {
    std::unique_ptr<TPpmd> Model;
    std::unique_ptr<uint8_t[]> Block;
    uint64_t Capacity = 0;
};

TKeptModel& Kept() {
    thread_local TKeptModel K;
    return K;
}

// Takes the thread's kept model for one item, and gives it back at the end when its block is
// small enough to keep.
class TModelLease {
public:
    explicit TModelLease(uint64_t Block) : F(std::move(Kept())) {
        Kept().Capacity = 0;  // what is left there holds no block
        if (!F.Model) F.Model.reset(new TPpmd);
        if (F.Capacity < Block) {
            F.Block.reset();
            F.Capacity = 0;
            // Not cleared: the model writes every byte before it reads it.
            F.Block.reset(new (std::nothrow) uint8_t[F.Model->TextBase + Block + kUnit]);
            if (!F.Block) throw EAbZipInvalidMethod();  // more than this machine can give
            F.Capacity = Block;
        }
        F.Model->M = F.Block.get();
        F.Model->Size = uint32_t(Block);
    }
    ~TModelLease() {
        if (F.Capacity <= kKeptBlock) Kept() = std::move(F);
    }
    TModelLease(const TModelLease&) = delete;
    TModelLease& operator=(const TModelLease&) = delete;
    TPpmd* operator->() { return F.Model.get(); }

private:
    TKeptModel F;
};

}  // namespace

void AbPpmd(TAbDecodeIO& IO) {
    TAbBitReader& Input = IO.In();
    auto HeaderByte = [&Input]() -> unsigned {
        if (Input.ChunkLeft() == 0) {
            Input.FetchMore(TAbPastEnd::ItemLastByte);
            if (Input.ChunkLeft() == 0) throw EAbZipInvalid();
        }
        const uint8_t* At = Input.ChunkNext();
        Input.SetState(At + 1, 0, 0);
        return *At;
    };
    const unsigned Header = HeaderByte() | (HeaderByte() << 8);
    const unsigned Order = (Header & 0x0F) + 1;
    const uint64_t Memory = uint64_t(((Header >> 4) & 0xFF) + 1) << 20;
    const unsigned Restore = Header >> 12;
    if (Order < 2) throw EAbZipInvalid();
    if (Restore == 2) throw EAbZipInvalidMethod();
    if (Restore > 2) throw EAbZipInvalid();

    const int64_t Expected = IO.ExpectedSize();
    const uint64_t Block = std::min(Memory, BlockNeeded(Expected, Order));
    TModelLease P(Block);
    P->Input = &Input;
    P->In = Input.ChunkNext();
    P->InEnd = Input.ChunkEnd();
    P->Range = 0xFFFFFFFF;
    P->Low = 0;
    P->Code = 0;
    for (int I = 0; I < 4; ++I) P->Code = (P->Code << 8) | P->NextByte();
    if (P->Code == 0xFFFFFFFF) throw EAbZipInvalid();
    P->Start(Order, Restore);

    uint8_t* Out = IO.PendingEnd();
    uint8_t* Point = IO.FlushPoint();
    int64_t Left = Expected;
    try {
        while (Left > 0) {
            const int64_t Run = std::min<int64_t>(Left, Point - Out);
            uint8_t* const RunEnd = Out + Run;
            while (Out < RunEnd) {
                const int Symbol = P->DecodeSymbol();
                if (Symbol < 0) {
                    IO.SetPendingEnd(Out);
                    if (Symbol == kEndMark) throw EAbZipBadCRC();  // fewer bytes than declared
                    throw EAbZipInvalid();
                }
                *Out++ = uint8_t(Symbol);
            }
            Left -= Run;
            if (Out == Point) {
                IO.FlushAt(Out, Point);
                Out = IO.PendingEnd();
                Point = IO.FlushPoint();
            }
        }
        IO.SetPendingEnd(Out);
        // The end mark, then the coder's last bytes, which leave the code at zero.
        const int Symbol = P->DecodeSymbol();
        if (Symbol >= 0) {
            IO.PutByte(uint8_t(Symbol));  // a byte past the declared size: the flush fails it
            throw EAbZipBadCRC();
        }
        if (Symbol != kEndMark || P->Code != 0) throw EAbZipInvalid();
        Input.SetState(P->In, 0, 0);
    } catch (...) {
        throw;
    }
}
