// Unshrink: the decoder of zip method 1 ("shrunk").
//
// Shrinking is LZW with two twists. Codes start 9 bits wide and only grow when the encoder
// says so: the code 256 is an escape, and the sub-code that follows it either widens the codes
// by one bit (1) or runs a partial clear (2). A partial clear does not empty the dictionary; it
// frees every code that is no other code's prefix (the leaves of the string tree) and lets the
// encoder reuse them, lowest first. Codes 0 to 255 are the single bytes, 256 is the escape,
// 257 to 8191 are strings.
//
// The dictionary is kept as the usual LZW pair of tables: for every code its prefix (the code
// of the string without its last byte) and its suffix (that last byte). A code's string is read
// back to front by following prefixes, so it is pushed on a stack and popped in order. A prefix
// of -1 marks a free code. During a partial clear bit 15 of a prefix entry serves as a mark:
// all codes in use are marked, every code that is some other code's prefix is unmarked again,
// and whatever is still marked is freed.
//
// The classic LZW corner case, a code that the very step reading it is about to define (the
// previous string followed by its own first byte), is recognised by its free prefix entry: the
// previous string is decoded and the previous first byte is appended.
//
// The decoder ends only when the input runs out (the driver's end-of-input flag); it never
// looks at the expected size itself, but its first byte past it fails the item (the driver's
// limit, AbDecodeIO.h). Its codes come from the bit reader's state held in locals while
// the input chunk holds 8 more bytes, and from the bit reader itself near the chunk's end
// (AbBitReader.h); its bytes go
// straight into the driver's pending buffer (AbLegacyOut.h).
//
// Corrupt input is refused with EAbZipInvalid (the archive holds data that is not what the
// format allows) where it would otherwise leave the tables: codes wider than 13 bits, which
// would index past the 8193-entry tables, and a chain of prefixes longer than the stack, which
// is what a chain that loops back on itself becomes. Every other corruption merely decodes to
// wrong bytes, which the CRC check reports. Each pass of the main loop reads a code, so the loop
// ends with the input; a chain is bounded by the stack, so no step can spin.

#include <cstdint>
#include <memory>

#include "common/AbExcept.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbLegacyOut.h"

namespace {

constexpr int32_t kTableSize = 8193;  // codes 0..8192; 8192 itself serves as "table full"
constexpr int32_t kStackSize = 8193;
constexpr int32_t kFirstString = 257;  // the first code that stands for a string
constexpr int32_t kTableFull = 8192;
constexpr int32_t kMaxCodeSize = 13;
constexpr int16_t kFreeCode = -1;
constexpr uint16_t kMark = 0x8000;

struct TShrinkTables {
    int16_t Prefix[kTableSize];
    uint8_t Suffix[kTableSize];
    uint8_t Stack[kStackSize];
};

// Frees the codes from 257 up to NextFree - 1 that are no other code's prefix and returns the
// new lowest free code. Codes at or above NextFree are neither examined nor cleared.
int32_t PartialClear(TShrinkTables& T, int32_t NextFree) {
    for (int32_t Code = kFirstString; Code < NextFree; ++Code)
        T.Prefix[Code] = static_cast<int16_t>(static_cast<uint16_t>(T.Prefix[Code]) | kMark);
    for (int32_t Code = kFirstString; Code < NextFree; ++Code) {
        // A free entry (-1) would name prefix 0x7FFF; it has no string and so no prefix to keep.
        if (T.Prefix[Code] == kFreeCode) continue;
        int32_t Parent = static_cast<uint16_t>(T.Prefix[Code]) & ~kMark;
        // A code may have been defined on a free code (an undefined code read as the previous
        // one); that parent stays free: unmarking its -1 would turn it into prefix 0x7FFF.
        if (Parent >= kFirstString && Parent < kTableSize && T.Prefix[Parent] != kFreeCode)
            T.Prefix[Parent] = static_cast<int16_t>(static_cast<uint16_t>(T.Prefix[Parent]) & ~kMark);
    }
    for (int32_t Code = kFirstString; Code < NextFree; ++Code)
        if (static_cast<uint16_t>(T.Prefix[Code]) & kMark) T.Prefix[Code] = kFreeCode;
    int32_t Lowest = kFirstString;
    while (Lowest < kTableFull && T.Prefix[Lowest] != kFreeCode) ++Lowest;
    return Lowest;
}

}  // namespace

void AbUnshrink(TAbDecodeIO& IO) {
    TAbBitReader& In = IO.In();
    auto Tables = std::make_unique<TShrinkTables>();
    TShrinkTables& T = *Tables;
    for (int32_t Code = 0; Code < kTableSize; ++Code) {
        T.Prefix[Code] = kFreeCode;
        T.Suffix[Code] = 0;
    }
    for (int32_t Code = 0; Code < 256; ++Code) {
        T.Prefix[Code] = 0;
        T.Suffix[Code] = static_cast<uint8_t>(Code);
    }
    int32_t CodeSize = 9;
    int32_t NextFree = kFirstString;

    int32_t PrevCode = In.ReadBits(CodeSize);
    if (In.AtEnd()) return;
    uint8_t PrevFirst = static_cast<uint8_t>(PrevCode);
    IO.PutByte(PrevFirst);

    TAbBitCursor Bits(In);
    auto ReadCode = [&](int32_t N) -> int32_t {
        if (Bits.Ensure(static_cast<uint32_t>(N))) return static_cast<int32_t>(Bits.Take(static_cast<uint32_t>(N)));
        return In.ReadBits(N);
    };

    TAbOutputRun Run = AbOpenRun(IO);
    bool Flushing = false;
    auto Emit = [&](uint8_t Value) {
        *Run.At++ = Value;
        if (Run.At == Run.Stop) {
            Flushing = true;
            Run = AbFlushRun(IO, Run.At);
            Flushing = false;
        }
    };
    try {
        while (!In.AtEnd()) {
            int32_t Code = ReadCode(CodeSize);
            while (Code == 256 && !In.AtEnd()) {
                int32_t SubCode = ReadCode(CodeSize);
                if (SubCode == 1) {
                    // Junk read past the end may ask for anything; the loop stops right after.
                    if (!In.AtEnd() && CodeSize >= kMaxCodeSize) throw EAbZipInvalid();
                    if (CodeSize < kMaxCodeSize) ++CodeSize;
                } else if (SubCode == 2) {
                    NextFree = PartialClear(T, NextFree);
                }
                Code = ReadCode(CodeSize);
            }
            if (In.AtEnd()) break;

            const int32_t CurCode = Code;
            int32_t Depth = 0;
            auto Push = [&](uint8_t Value) {
                if (Depth == kStackSize) throw EAbZipInvalid();
                T.Stack[Depth++] = Value;
            };
            while (Code >= kFirstString) {
                if (T.Prefix[Code] == kFreeCode) {
                    // Being defined by this very step: the previous string plus its own first byte.
                    Push(PrevFirst);
                    Code = PrevCode;
                } else {
                    Push(T.Suffix[Code]);
                    Code = T.Prefix[Code];
                }
            }
            const uint8_t First = T.Suffix[Code];
            if (Run.Stop - Run.At > Depth + 1) {
                // The whole string fits before the flush point: no check per byte.
                *Run.At++ = First;
                while (Depth > 0) *Run.At++ = T.Stack[--Depth];
            } else {
                Emit(First);
                while (Depth > 0) Emit(T.Stack[--Depth]);
            }

            if (NextFree < kTableFull) {
                T.Prefix[NextFree] = static_cast<int16_t>(PrevCode);
                T.Suffix[NextFree] = First;
                do {
                    ++NextFree;
                } while (NextFree < kTableFull && T.Prefix[NextFree] != kFreeCode);
            }
            PrevCode = CurCode;
            PrevFirst = First;
        }
    } catch (...) {
        if (!Flushing) AbCloseRun(IO, Run.At);
        throw;
    }
    Bits.Leave();
    AbCloseRun(IO, Run.At);
}
