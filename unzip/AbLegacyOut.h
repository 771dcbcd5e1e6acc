// Input and output for the older decoders (unshrink, unreduce, explode).
//
// Input: the driver's bit reader hands out bits a byte at a time and keeps its state in
// members; a call per code and the state written back per bit cost more than decoding. While
// the input chunk holds at least 8 more bytes, a TAbLegacyBitBuffer takes the reader's bits up
// into a 64-bit word topped up a word at a time, and the decoder peeks and skips bits there.
// When the chunk cannot give the bits asked for, the buffer goes back into the reader's state
// (the bytes it holds whole are unread again, the bits of a partly used one held) and the
// decoder carries on with ReadBits, which reads the next chunk when it must; the next request
// may take the buffer up again. The bits taken are those ReadBits would take.
//
// Output: bytes go straight into the driver's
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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "unzip/AbUnzipDriver.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the bit buffer loads input words in little-endian order"
#endif

class TAbLegacyBitBuffer {
public:
    explicit TAbLegacyBitBuffer(TAbUnzipHelper& H) : FH(H) {}
    TAbLegacyBitBuffer(const TAbLegacyBitBuffer&) = delete;
    TAbLegacyBitBuffer& operator=(const TAbLegacyBitBuffer&) = delete;

    // True when at least N (at most 56) bits are in the buffer; false when the chunk cannot
    // give them, the buffer then given back to the reader.
    bool Ensure(uint32_t N) {
        if (!FActive) {
            if (FH.FInputCount - (FH.FInputPos - 1) < 8) return false;
            FBuf = FH.FBitsInByte != 0 ? FH.FCurrentByte : 0;
            FCnt = FH.FBitsInByte;
            FNext = FH.FInputPos - 1;
            FLimit = FH.FInputCount;
            FActive = true;
        }
        if (FCnt >= N) return true;
        if (FLimit - FNext >= 8) {
            // A whole word at once: the bytes it brings beyond the ones counted are the next
            // ones, so loading them again later ORs in the same bits.
            uint64_t Word;
            std::memcpy(&Word, FH.FInput + FNext, 8);
            FBuf |= Word << FCnt;
            FNext += static_cast<int32_t>((63 - FCnt) >> 3);
            FCnt |= 56;
            return true;
        }
        while (FCnt <= 56 && FNext < FLimit) {
            FBuf |= uint64_t(FH.FInput[FNext++]) << FCnt;
            FCnt += 8;
        }
        if (FCnt >= N) return true;
        Leave();
        return false;
    }
    // The buffered bits, the next one lowest; only as many as Ensure asked for are sure.
    uint64_t Peek() const { return FBuf; }
    void Skip(uint32_t N) {
        FBuf >>= N;
        FCnt -= N;
    }
    uint32_t Take(uint32_t N) {
        const uint32_t V = static_cast<uint32_t>(FBuf & ((uint64_t(1) << N) - 1));
        Skip(N);
        return V;
    }
    // Gives the bits back to the reader; nothing when they are not taken up.
    void Leave() {
        if (!FActive) return;
        // Only the counted bits are the reader's: a word load may have brought more.
        const uint32_t Rest = FCnt % 8;
        FH.FInputPos = FNext - static_cast<int32_t>(FCnt / 8) + 1;
        FH.FCurrentByte = static_cast<uint8_t>(FBuf & ((1u << Rest) - 1));
        FH.FBitsInByte = static_cast<uint8_t>(Rest);
        FActive = false;
    }

private:
    TAbUnzipHelper& FH;
    uint64_t FBuf = 0;
    uint32_t FCnt = 0;
    int32_t FNext = 0;  // 0-based index of the next chunk byte to load
    // The chunk's byte count; it cannot change while the bits are taken up, and a copy here
    // stays in a register where the helper's member would be reloaded after every byte store.
    int32_t FLimit = 0;
    bool FActive = false;
};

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

// The output of one item of the older methods: bytes go out through a run, and the last 8 KB
// stay in a history that copies read from (places before the item's first byte read as
// zeros). Both decoders reach back at most 8192 bytes.
class TAbLegacyWriter {
public:
    static constexpr int32_t HistorySize = 8192;

    explicit TAbLegacyWriter(TAbUnzipHelper& H)
        : FHelper(H),
          FHistory(std::make_unique<uint8_t[]>(HistorySize)),
          FOut(static_cast<int64_t>(H.FFlushedCount) + H.FPendingCount),
          FRun(AbOpenRun(H)) {}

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
        if (!FFlushing) AbCloseRun(FHelper, FRun.At);
    }

private:
    static constexpr int64_t kMask = HistorySize - 1;

    void Flush() {
        FFlushing = true;
        FRun = AbFlushRun(FHelper, FRun.At);
        FFlushing = false;
    }

    TAbUnzipHelper& FHelper;
    std::unique_ptr<uint8_t[]> FHistory;
    int64_t FOut;
    TAbOutputRun FRun;
    bool FFlushing = false;
};
