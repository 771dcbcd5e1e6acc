// Output for the older decoders (unshrink, unreduce, explode). Their input is the driver's
// bit reader, taken into locals in their hot loops (TAbBitCursor, AbBitReader.h).
//
// Output: bytes go straight into the driver's
// pending buffer (AbDecodeIO.h) through a pointer the decoder keeps in a local, instead of one
// PutByte call per byte, which stores and reloads the driver's count around every byte (a byte
// store may alias any member, so the compiler cannot keep the count in a register).
//
// A run covers the pending buffer up to the next point where PutByte would flush: the buffer
// full, the item's expected size just reached, or, past it, the next byte (whose flush fails
// the item, AbDecodeIO.h). At that point the driver's count is brought
// up to date and FlushPending runs exactly as it would have from PutByte, so the sink receives
// the same bytes in the same blocks, and progress comes at the same moments. When the decoder
// leaves, normally or by an exception, it stores the count back with CloseRun; a flush that
// raised has already settled the count itself and must not be overwritten.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "unzip/AbDecodeIO.h"

struct TAbOutputRun {
    uint8_t* At;    // where the next byte goes
    uint8_t* Stop;  // the byte written just before this point triggers the flush
};

// The run from the driver's current pending count.
inline TAbOutputRun AbOpenRun(const TAbDecodeIO& IO) {
    uint8_t* const At = IO.PendingEnd();
    int64_t Room = TAbDecodeIO::PendingSize - IO.PendingCount();
    const int64_t ToExpected = IO.ExpectedSize() - IO.FlushedCount() - IO.PendingCount();
    // Written as two branches: with std::max here, g++ -O2 laid out explode's loop, into which
    // this is inlined, with 0.3% more instructions (callgrind, PKZ110EI.ZIP).
    if (ToExpected <= 0)
        Room = 1;
    else if (ToExpected < Room)
        Room = ToExpected;
    return {At, At + Room};
}

// Flushes the pending bytes up to At and opens the next run.
inline TAbOutputRun AbFlushRun(TAbDecodeIO& IO, uint8_t* At) {
    IO.SetPendingEnd(At);
    IO.FlushPending();
    return AbOpenRun(IO);
}

inline void AbCloseRun(TAbDecodeIO& IO, uint8_t* At) { IO.SetPendingEnd(At); }

// The output of one item of the older methods: bytes go out through a run, and the last 8 KB
// stay in a history that copies read from (places before the item's first byte read as
// zeros). Both decoders reach back at most 8192 bytes.
class TAbLegacyWriter {
public:
    static constexpr int32_t HistorySize = 8192;

    explicit TAbLegacyWriter(TAbDecodeIO& IO)
        : FIO(IO),
          FHistory(std::make_unique<uint8_t[]>(HistorySize)),
          FOut(IO.FlushedCount() + IO.PendingCount()),
          FRun(AbOpenRun(IO)) {}

    // Bytes of the item produced so far, flushed or not.
    int64_t Count() const { return FOut; }

    void Emit(uint8_t Value) {
        FHistory[FOut & kMask] = Value;
        ++FOut;
        *FRun.At++ = Value;
        if (FRun.At == FRun.Stop) Flush();
    }

    // A copy runs in stretches up to the next flush point, with no check per byte.
    void Copy(int64_t From, int32_t Length) {
        while (Length > 0) {
            const int32_t Stretch = static_cast<int32_t>(std::min<int64_t>(Length, FRun.Stop - FRun.At));
            for (int32_t N = 0; N < Stretch; ++N, ++From, ++FOut) {
                const uint8_t Value = From < 0 ? 0 : FHistory[From & kMask];
                FHistory[FOut & kMask] = Value;
                *FRun.At++ = Value;
            }
            Length -= Stretch;
            if (FRun.At == FRun.Stop) Flush();
        }
    }

    // Stores the pending count back, on the normal way out and after an exception; a flush
    // that raised has settled the count itself.
    void Close() {
        if (!FFlushing) AbCloseRun(FIO, FRun.At);
    }

private:
    static constexpr int64_t kMask = HistorySize - 1;

    void Flush() {
        FFlushing = true;
        FRun = AbFlushRun(FIO, FRun.At);
        FFlushing = false;
    }

    TAbDecodeIO& FIO;
    std::unique_ptr<uint8_t[]> FHistory;
    int64_t FOut;
    TAbOutputRun FRun;
    bool FFlushing = false;
};
