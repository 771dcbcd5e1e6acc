// LZMA: the decoder of zip method 14.
//
// The item's data opens with four bytes, the version of the encoder (two bytes, not looked at)
// and the size of the properties that follow (two bytes, always 5), then the five property
// bytes: lc, lp and pb packed into one byte as (pb * 5 + lp) * 9 + lc, and the dictionary size
// (four bytes, little-endian). What follows is one range-coded stream. With general purpose
// bit 1 set it ends with an end marker (a match whose distance is 0xFFFFFFFF) right after the
// item's last byte; without it, it ends where the item's uncompressed size is reached, with the
// range decoder's code at zero, or (as some encoders write anyway) with a marker there too.
//
// The range decoder takes the stream's bytes one at a time, big-endian, into a 32-bit code
// against a 32-bit range; each bit is decoded against an adaptive 11-bit probability, and the
// range is topped up with the next byte whenever it falls below 2^24 (here just before the
// next bit needs it, so no byte is read that no bit needs: running out of input inside a
// symbol is damage). The bytes are taken straight from the bit reader's current chunk through
// a pointer kept in a local; only the step to the next chunk leaves the loop (NextChunk), so
// the chunks are read at the same moments as for the other decoders.
//
// The symbols: a literal (8 bits through one of 0x300-entry trees chosen by lc high bits of the
// previous byte and lp low bits of the position; right after a match the bits of the byte at
// the last distance steer it for as long as they agree), a match (a length, then a 6-bit
// distance slot and the slot's extra bits, some through reverse trees, some direct, the low
// four through the align tree) or one of four repeats of recent distances (one of them a
// single byte). A state of 12 values remembers the kinds of the last symbols.
//
// The dictionary is kept here, a ring of min(dictionary size, uncompressed size) bytes (at
// least 4 KB, a multiple of it), since distances reach up to 4 GB back where the driver keeps
// 32 KB. It is not allocated whole up front: it starts at 64 KB and doubles as output fills
// it, so that memory follows the bytes actually produced and never a size field alone. Each
// run decodes up to kRunSize bytes into it and hands them to the pending buffer (PutBytes),
// which writes, checks and reports progress as for every method; a match cut by the end of a
// run goes on in the next one. Runs end at the item's expected size; past it, only the end
// marker may come: a byte more fails the item in the driver's flush.
//
// Damage (bad properties, a distance before the first byte or beyond the dictionary, input
// ending inside a symbol, a marker that leaves the range decoder unfinished) is refused with
// EAbZipInvalid after the bytes decoded before it are written; output that differs from the
// declared size fails with EAbZipBadCRC. Every symbol but the marker emits at least one byte
// (and at most 273), and output stops at the expected size, so nothing spins.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/AbExcept.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbLzmaCore.h"

using namespace ablzma;

namespace {

struct TChunkView {
    const uint8_t* Next;
    const uint8_t* End;
};

// The range decoder's step to the next chunk, out of the hot loop. Pos, the start of the
// symbol under way, is what has been decoded should the input fail here.
AB_NOINLINE TChunkView NextChunk(TAbBitReader& Input, TLzmaDecoder& D, size_t Pos) {
    D.FailPos = Pos;
    Input.SetState(Input.ChunkEnd(), 0, 0);
    Input.FetchMore(TAbPastEnd::ItemLastByte);
    if (Input.ChunkLeft() == 0) throw EAbZipInvalid();  // the data ends inside a symbol
    return {Input.ChunkNext(), Input.ChunkEnd()};
}

}  // namespace

AB_NOINLINE TRunEnd ablzma::DecodeRun(TLzmaDecoder& D, TAbBitReader& Input, size_t Stop) {
    uint16_t* const P = D.Probs;
    uint8_t* const Dict = D.Dict.get();
    const size_t Cap = D.Cap;
    const uint8_t* In = Input.ChunkNext();
    const uint8_t* InEnd = Input.ChunkEnd();
    uint32_t Range = D.Range;
    uint32_t Code = D.Code;
    size_t Pos = D.Pos;
    uint32_t State = D.State;
    uint32_t Rep0 = D.Rep[0], Rep1 = D.Rep[1], Rep2 = D.Rep[2], Rep3 = D.Rep[3];
    uint32_t Prev = D.PrevByte;
    uint32_t Remain = D.RemainLen;
    const uint32_t PbMask = (1u << D.Pb) - 1;
    const uint32_t LpMask = (1u << D.Lp) - 1;
    const uint32_t LcShift = 8 - D.Lc;
    const bool Wrapped = D.Wrapped;
    // How far back a distance may reach once the ring has gone round; before that, Pos.
    const size_t WrappedReach = std::min<size_t>(D.DictSize, Cap);
    const size_t DictSize = D.DictSize;

    TRunEnd End = TRunEnd::Stopped;
    uint32_t Bit;  // the last bit decoded

    // The steps of the range decoder are macros rather than lambdas: a lambda's captures take
    // the addresses of the range, the code and the input pointer, and the compilers then keep
    // them in memory, which costs a third more time.
#define AB_LZMA_NORMALIZE()                                    \
    if (Range < kTop) {                                        \
        if (In == InEnd) {                                     \
            const TChunkView Chunk = NextChunk(Input, D, Pos); \
            In = Chunk.Next;                                   \
            InEnd = Chunk.End;                                 \
        }                                                      \
        Range <<= 8;                                           \
        Code = (Code << 8) | *In++;                            \
    }
    // One bit into Bit against the probability at ProbRef.
#define AB_LZMA_BIT(ProbRef)                                          \
    {                                                                 \
        uint16_t& Prob = (ProbRef);                                   \
        AB_LZMA_NORMALIZE()                                           \
        const uint32_t Bound = (Range >> kProbBits) * Prob;           \
        if (Code < Bound) {                                           \
            Range = Bound;                                            \
            Prob = uint16_t(Prob + ((kProbOne - Prob) >> kMoveBits)); \
            Bit = 0;                                                  \
        } else {                                                      \
            Range -= Bound;                                           \
            Code -= Bound;                                            \
            Prob = uint16_t(Prob - (Prob >> kMoveBits));              \
            Bit = 1;                                                  \
        }                                                             \
    }
    // A bit of a tree: appended to Sym, which also picks its probability.
#define AB_LZMA_TREE_BIT(Probs, Sym) \
    AB_LZMA_BIT((Probs)[Sym])        \
    Sym = (Sym << 1) + Bit;
    // Bits of a tree, the high bit first, into Out.
#define AB_LZMA_TREE(Probs, Bits, Out)          \
    {                                           \
        uint32_t Sym = 1;                       \
        for (uint32_t I = 0; I < (Bits); ++I) { \
            AB_LZMA_TREE_BIT(Probs, Sym)        \
        }                                       \
        Out = Sym - (1u << (Bits));             \
    }
    // Bits of a tree, the low bit first, added to Out.
#define AB_LZMA_REVERSE_TREE(Probs, Bits, Out)  \
    {                                           \
        uint32_t M = 1;                         \
        for (uint32_t I = 0; I < (Bits); ++I) { \
            AB_LZMA_TREE_BIT(Probs, M)          \
            Out += (M & 1) << I;                \
        }                                       \
    }
    // A length less 2 into Out, from the coder at L.
#define AB_LZMA_LENGTH(L, Out)                                     \
    {                                                              \
        AB_LZMA_BIT((L)[kLenChoice])                               \
        if (Bit == 0) {                                            \
            AB_LZMA_TREE((L) + kLenLow + PosState * 8, 3, Out)     \
        } else {                                                   \
            AB_LZMA_BIT((L)[kLenChoice2])                          \
            if (Bit == 0) {                                        \
                AB_LZMA_TREE((L) + kLenMid + PosState * 8, 3, Out) \
                Out += 8;                                          \
            } else {                                               \
                AB_LZMA_TREE((L) + kLenHigh, 8, Out)               \
                Out += 16;                                         \
            }                                                      \
        }                                                          \
    }
    // Where the byte at distance Rep0 + 1 back lies.
#define AB_LZMA_BACK() (Pos > Rep0 ? Pos - Rep0 - 1 : Pos + Cap - Rep0 - 1)

    for (;;) {
        if (Remain != 0) {
            // The match under way (Remain bytes at Rep0), as far as the run goes.
            size_t Src = AB_LZMA_BACK();
            const size_t N = std::min<size_t>(Remain, Stop - Pos);
            Remain -= uint32_t(N);
            uint8_t* Dst = Dict + Pos;
            Pos += N;
            if (Src + N <= Cap) {
                const uint8_t* S = Dict + Src;
                if (Rep0 >= kCopyStep - 1) {
                    // Source and destination at least a step apart (either way round: a source
                    // ahead lies a whole dictionary ahead, see kSlack): whole steps, the last
                    // one running on into bytes that are written again before they are read.
                    for (size_t I = 0; I < N; I += kCopyStep) {
                        uint8_t Step[kCopyStep];
                        std::memcpy(Step, S + I, kCopyStep);
                        std::memcpy(Dst + I, Step, kCopyStep);
                    }
                } else if (Rep0 == 0) {
                    std::memset(Dst, *S, N);
                } else {
                    for (size_t I = 0; I < N; ++I) Dst[I] = S[I];
                }
            } else {
                for (size_t I = 0; I < N; ++I) {
                    Dst[I] = Dict[Src];
                    if (++Src == Cap) Src = 0;
                }
            }
            Prev = Dict[Pos - 1];
        }
        if (Pos >= Stop) break;

        const uint32_t PosState = uint32_t(Pos) & PbMask;
        AB_LZMA_BIT(P[kIsMatch + (State << 4) + PosState])
        if (Bit == 0) {
            uint16_t* const Lit = P + kLiteral + kLiteralSize * ((((uint32_t(Pos) & LpMask) << 8) + Prev) >> LcShift);
            uint32_t Sym = 1;
            if (State < kAfterLiteral) {
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                AB_LZMA_TREE_BIT(Lit, Sym)
                State = State < 4 ? 0 : State - 3;
            } else {
                // The matched byte's bits pick the trees at 0x100 and 0x200 while the decoded
                // bits agree with them; from the first difference on, Offs is 0 and the plain
                // tree goes on.
                uint32_t Match = Dict[AB_LZMA_BACK()];
                uint32_t Offs = 0x100;
                for (int I = 0; I < 8; ++I) {
                    Match <<= 1;
                    const uint32_t MatchBit = Match & Offs;
                    uint16_t* const Probs = Lit + Offs + MatchBit;
                    AB_LZMA_TREE_BIT(Probs, Sym)
                    Offs &= Bit ? MatchBit : ~MatchBit;
                }
                State = State < 10 ? State - 3 : State - 6;
            }
            Prev = Sym & 0xFF;
            Dict[Pos++] = uint8_t(Prev);
            continue;
        }
        uint32_t Len = 0;
        AB_LZMA_BIT(P[kIsRep + State])
        if (Bit == 0) {
            AB_LZMA_LENGTH(P + kMatchLen, Len)
            uint32_t Slot;
            AB_LZMA_TREE(P + kSlot + (Len < 3 ? Len : 3) * 64, 6, Slot)
            uint32_t Dist = Slot;
            if (Slot >= 4) {
                const uint32_t Extra = (Slot >> 1) - 1;
                Dist = (2 | (Slot & 1)) << Extra;
                if (Slot < 14) {
                    uint16_t* const Probs = P + kSpecial + Dist - Slot;
                    AB_LZMA_REVERSE_TREE(Probs, Extra, Dist)
                } else {
                    // Bits of probability one half, the high bit first, then the low four
                    // through the align tree.
                    uint32_t Direct = 0;
                    for (uint32_t I = Extra - 4; I != 0; --I) {
                        AB_LZMA_NORMALIZE()
                        Range >>= 1;
                        const uint32_t One = Code >= Range ? 1 : 0;
                        Code -= Range & (0u - One);
                        Direct = (Direct << 1) | One;
                    }
                    Dist += Direct << 4;
                    uint16_t* const Probs = P + kAlign;
                    AB_LZMA_REVERSE_TREE(Probs, 4, Dist)
                }
            }
            const size_t Reach = Wrapped ? WrappedReach : std::min(Pos, DictSize);
            if (Dist >= Reach) {
                End = Dist == 0xFFFFFFFF ? TRunEnd::Marker : TRunEnd::Damaged;
                break;
            }
            Rep3 = Rep2;
            Rep2 = Rep1;
            Rep1 = Rep0;
            Rep0 = Dist;
            State = State < kAfterLiteral ? 7 : 10;
        } else {
            if (Pos == 0 && !Wrapped) {  // nothing to repeat yet
                End = TRunEnd::Damaged;
                break;
            }
            AB_LZMA_BIT(P[kIsRepG0 + State])
            if (Bit == 0) {
                AB_LZMA_BIT(P[kIsRep0Long + (State << 4) + PosState])
                if (Bit == 0) {
                    State = State < kAfterLiteral ? 9 : 11;
                    Prev = Dict[AB_LZMA_BACK()];
                    Dict[Pos++] = uint8_t(Prev);
                    continue;
                }
            } else {
                uint32_t Dist;
                AB_LZMA_BIT(P[kIsRepG1 + State])
                if (Bit == 0) {
                    Dist = Rep1;
                } else {
                    AB_LZMA_BIT(P[kIsRepG2 + State])
                    if (Bit == 0) {
                        Dist = Rep2;
                    } else {
                        Dist = Rep3;
                        Rep3 = Rep2;
                    }
                    Rep2 = Rep1;
                }
                Rep1 = Rep0;
                Rep0 = Dist;
            }
            AB_LZMA_LENGTH(P + kRepLen, Len)
            State = State < kAfterLiteral ? 8 : 11;
        }
        Remain = Len + 2;
    }
#undef AB_LZMA_NORMALIZE
#undef AB_LZMA_BIT
#undef AB_LZMA_TREE_BIT
#undef AB_LZMA_TREE
#undef AB_LZMA_REVERSE_TREE
#undef AB_LZMA_LENGTH
#undef AB_LZMA_BACK

    Input.SetState(In, 0, 0);
    D.Range = Range;
    D.Code = Code;
    D.Pos = Pos;
    D.State = State;
    D.Rep[0] = Rep0;
    D.Rep[1] = Rep1;
    D.Rep[2] = Rep2;
    D.Rep[3] = Rep3;
    D.PrevByte = Prev;
    D.RemainLen = Remain;
    return End;
}

void ablzma::GrowDictionary(TLzmaDecoder& D) {
    const size_t NewCap = std::min(D.Cap * 2, D.Window);
    uint8_t* Grown = new (std::nothrow) uint8_t[NewCap + kSlack];
    // A dictionary this machine cannot hold: the item is beyond what can be extracted here.
    if (Grown == nullptr) throw EAbZipInvalidMethod();
    std::memcpy(Grown, D.Dict.get(), D.Pos);
    D.Dict.reset(Grown);
    D.Cap = NewCap;
}

void ablzma::ResetState(TLzmaDecoder& D) {
    // Four probabilities per store: for the small items of an archive this is a good part of
    // the work.
    const uint64_t Half = uint64_t(kProbOne / 2) * 0x0001000100010001u;
    const size_t InUse = kLiteral + (kLiteralSize << (D.Lc + D.Lp));
    static_assert(kLiteral % 4 == 0 && kLiteralSize % 4 == 0, "whole groups of four");
    for (size_t I = 0; I < InUse; I += 4) std::memcpy(D.Probs + I, &Half, 8);
    D.State = 0;
    D.Rep[0] = D.Rep[1] = D.Rep[2] = D.Rep[3] = 0;
    D.RemainLen = 0;
}

void ablzma::SetDictionary(TLzmaDecoder& D, uint32_t DictSize, int64_t ExpectedSize) {
    D.DictSize = std::max<uint32_t>(DictSize, uint32_t(kMinWindow));
    const uint64_t Needed = std::min<uint64_t>(uint64_t(D.DictSize) + kSlack, std::max<int64_t>(ExpectedSize, 1));
    const uint64_t Window = std::max<uint64_t>((Needed + kMinWindow - 1) & ~uint64_t(kMinWindow - 1), kMinWindow);
    if (Window > SIZE_MAX / 2) throw EAbZipInvalidMethod();
    D.Window = std::max(D.Window, size_t(Window));
    if (!D.Dict) {
        D.Cap = std::min(D.Window, kFirstWindow);
        D.Dict.reset(new uint8_t[D.Cap + kSlack]);
    }
}

void AbLzma(TAbDecodeIO& IO) {
    TAbBitReader& In = IO.In();
    const int64_t ExpectedSize = IO.ExpectedSize();
    const bool EndMarker = IO.EndMarker();
    auto NextByte = [&In]() -> uint8_t {
        if (In.ChunkLeft() == 0) {
            In.FetchMore(TAbPastEnd::ItemLastByte);
            if (In.ChunkLeft() == 0) throw EAbZipInvalid();
        }
        const uint8_t* At = In.ChunkNext();
        In.SetState(At + 1, 0, 0);
        return *At;
    };

    uint8_t Header[9];
    for (uint8_t& B : Header) B = NextByte();
    if ((Header[2] | (Header[3] << 8)) != 5) throw EAbZipInvalid();
    uint32_t Props = Header[4];
    if (Props >= 9 * 5 * 5) throw EAbZipInvalid();
    // Not value-initialised: the probabilities in use are set below, the rest never read.
    std::unique_ptr<TLzmaDecoder> D(new TLzmaDecoder);
    D->Lc = Props % 9;
    Props /= 9;
    D->Lp = Props % 5;
    D->Pb = Props / 5;
    if (D->Lc + D->Lp > kMaxLcLp) throw EAbZipInvalid();
    const uint32_t DictSize =
        uint32_t(Header[5]) | (uint32_t(Header[6]) << 8) | (uint32_t(Header[7]) << 16) | (uint32_t(Header[8]) << 24);

    // An empty item without the marker bit may end right after the properties.
    if (!EndMarker && ExpectedSize == 0 && In.ChunkLeft() == 0 && In.ItemLeft() == 0) return;

    // The range decoder's first byte is always 0; the code can never reach the range.
    if (NextByte() != 0) throw EAbZipInvalid();
    for (int I = 0; I < 4; ++I) D->Code = (D->Code << 8) | NextByte();
    if (D->Code == D->Range) throw EAbZipInvalid();
    ResetState(*D);
    SetDictionary(*D, DictSize, ExpectedSize);

    // The range decoder's last step: the encoder's final bytes, which a symbol has not needed
    // yet, complete the code, and a stream that is done leaves it at zero.
    auto Finished = [&]() -> bool {
        if (D->Range < kTop) {
            D->Range <<= 8;
            D->Code = (D->Code << 8) | NextByte();
        }
        return D->Code == 0;
    };
    int64_t Total = 0;
    // Decodes up to Limit bytes in all; false when the end marker came first.
    auto DecodeUpTo = [&](int64_t Limit) -> bool {
        while (Total < Limit) {
            if (D->Pos == D->Cap) {
                if (D->Cap < D->Window) {
                    GrowDictionary(*D);
                } else {
                    D->Pos = 0;
                    D->Wrapped = true;
                }
            }
            const size_t RunStart = D->Pos;
            const size_t Stop =
                RunStart + size_t(std::min<int64_t>({int64_t(D->Cap - RunStart), int64_t(kRunSize), Limit - Total}));
            TRunEnd End;
            try {
                End = DecodeRun(*D, In, Stop);
            } catch (...) {
                // The symbols before the failing one are output.
                IO.PutBytes(D->Dict.get() + RunStart, int32_t(D->FailPos - RunStart));
                throw;
            }
            IO.PutBytes(D->Dict.get() + RunStart, int32_t(D->Pos - RunStart));
            Total += int64_t(D->Pos - RunStart);
            if (End == TRunEnd::Damaged) throw EAbZipInvalid();
            if (End == TRunEnd::Marker) {
                if (!Finished()) throw EAbZipInvalid();
                return false;
            }
        }
        return true;
    };

    // A marker before the expected size leaves the output short.
    if (!DecodeUpTo(ExpectedSize)) throw EAbZipBadCRC();
    // Without the end-marker bit the data may end here, its code finished; otherwise (or with a
    // marker all the same) the next symbol must be the marker: any byte more is past the size,
    // which the flush refuses, as it does the rest of a match running on past it.
    if (!EndMarker && D->RemainLen == 0 && Finished()) return;
    if (DecodeUpTo(ExpectedSize + 1)) throw EAbZipBadCRC();
}
