// Output for the older decoders (unreduce, explode): bytes go straight into the driver's
// pending buffer through a pointer the decoder keeps in a local, instead of one PutByte call
// per byte, which stores and reloads the driver's count around every byte (a byte store may
// alias any member, so the compiler cannot keep the count in a register).
//
// A run covers the pending buffer up to the next point where PutByte would flush: the buffer
// full, or the item's expected size just reached. At that point the driver's count is brought
// up to date and FlushPending runs exactly as it would have from PutByte, so the sink receives
// the same bytes in the same blocks, and progress comes at the same moments. When the decoder
// leaves, normally or by an exception, it stores the count back with CloseRun; a flush that
// raised has already settled the count itself and must not be overwritten.
#pragma once

#include <cstdint>

#include "unzip/AbUnZPrc.h"

struct TAbOutputRun {
    uint8_t* At;    // where the next byte goes
    uint8_t* Stop;  // the byte written just before this point triggers the flush
};

// The run from the driver's current pending count.
inline TAbOutputRun AbOpenRun(const TAbUnzipHelper& H) {
    uint8_t* const At = H.FPending + H.FPendingCount;
    int64_t Room = TAbUnzipHelper::PendingSize - H.FPendingCount;
    const int64_t ToExpected = int64_t(H.FExpectedSize) - H.FFlushedCount - H.FPendingCount;
    if (ToExpected > 0 && ToExpected < Room) Room = ToExpected;
    return {At, At + Room};
}

// Flushes the pending bytes up to At and opens the next run.
inline TAbOutputRun AbFlushRun(TAbUnzipHelper& H, uint8_t* At) {
    H.FPendingCount = static_cast<int32_t>(At - H.FPending);
    H.FlushPending();
    return AbOpenRun(H);
}

inline void AbCloseRun(TAbUnzipHelper& H, uint8_t* At) { H.FPendingCount = static_cast<int32_t>(At - H.FPending); }
