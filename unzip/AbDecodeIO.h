// What a decoder sees of the unzip driver: the item's settings, its compressed bytes as bits,
// and the pending output. A decoder is a function over this object (AbMethods.h); it knows
// nothing of the archive stream, decryption, disks or the sliding window stream, which stay
// the driver's (AbUnzipDriver.h), nor of any other decoder.
//
// Input. The bit reader In() (AbBitReader.h) over the item's compressed bytes, read by the
// driver in chunks of at most 4096 bytes, decrypted in place, never past the item.
//
// Output. Decoded bytes collect in a pending buffer of PendingSize bytes, written to the
// sink and run through the CRC-32 in one go when it is full and when the item's expected size
// has just been reached; each flush reports progress when the percentage changed, and the
// handler can abort there. The expected size is also a limit: once it is reached the next
// flush comes after one more byte, and a byte past it fails the item as damaged
// (EAbZipBadCRC), unwritten. A decoder either appends through PutByte and PutBytes, or writes
// into the pending buffer itself, from PendingEnd() up to FlushPoint(), and hands the bytes
// over with FlushAt or SetPendingEnd: the sink then receives the same bytes in the same
// blocks, and progress comes at the same moments.
//
// The pending buffer lives inside a larger output buffer with 32768 bytes of room in front of
// it (65536 for a decoder that reads further back, Deflate64): inflate keeps its history window
// there, right in front of the pending bytes, so that every decoded byte is written once
// instead of twice (window and pending). For the other methods the extra room is simply
// unused. Nothing of the buffer is cleared up front (for a small item that would cost more
// than decoding it): a copy that reaches before the item's first byte, which must read zeros,
// clears the room in front at that moment (ClearHistoryFront).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/Classes.h"
#include "unzip/AbBitReader.h"
#include "unzip/AbDecompress.h"

class TAbDecodeIO {
public:
    static constexpr int32_t PendingSize = 32768;
    // Inflate's history: distances reach at most this far back; Deflate64's reach twice as far.
    static constexpr int32_t WindowSize = 32768;
    static constexpr int32_t Deflate64WindowSize = 65536;

    TAbDecodeIO(const TAbDecodeIO&) = delete;
    TAbDecodeIO& operator=(const TAbDecodeIO&) = delete;

    // ---- The item.
    uint8_t Method() const { return FMethod; }
    int64_t ExpectedSize() const { return FExpectedSize; }
    uint8_t DictionaryKind() const { return FDictionaryKind; }  // implode: 0 none, 1 = 4 KB, 2 = 8 KB
    uint8_t TreeCount() const { return FTreeCount; }            // implode: 0 none, 2 or 3
    bool EndMarker() const { return FEndMarker; }               // LZMA: the data ends with a marker
    // The threads this item's decoder may use, its own included: 1 or more (the request's
    // ItemThreads up to the processors, the processors for -1, and 1 for an item of a spanned
    // set).
    // Counted on the first call.
    int32_t ItemThreads() const;

    // ---- Input: the item's compressed bytes, as bits (started by the driver).
    TAbBitReader& In() { return FIn; }

    // ---- Output, a byte or a run of bytes at a time.

    // Appends one decoded byte; the pending buffer is flushed when full, when the expected size
    // has just been reached, and at every byte past it (which fails the item).
    void PutByte(uint8_t Value) {
        FPending[FPendingCount++] = Value;
        if (FPendingCount == PendingSize || FFlushedCount + FPendingCount >= FExpectedSize) FlushPending();
    }
    // Appends Count decoded bytes, flushing exactly where PutByte would.
    void PutBytes(const uint8_t* Data, int32_t Count);
    // Writes the pending bytes to the sink, feeds them to the CRC-32 and reports progress;
    // raises EAbUserAbort when the progress handler asks to abort, and EAbZipBadCRC for bytes
    // past the expected size (see FlushPendingPart).
    void FlushPending();

    // ---- Output written into the pending buffer directly.

    uint8_t* Pending() const { return FPending; }
    int32_t PendingCount() const { return FPendingCount; }
    // Where the next byte goes.
    uint8_t* PendingEnd() const { return FPending + FPendingCount; }
    // Bytes already written to the sink.
    int64_t FlushedCount() const { return FFlushedCount; }
    // The pending bytes now end at Out (FPending + 0 to PendingSize, and, past a flush point,
    // the few bytes of slack beyond it).
    void SetPendingEnd(uint8_t* Out) { FPendingCount = static_cast<int32_t>(Out - FPending); }
    // Where the pending output must next be flushed: after PendingSize bytes, or earlier
    // where the expected size is reached; once it is reached, after the next byte.
    uint8_t* FlushPoint() const {
        int64_t Limit = PendingSize;
        const int64_t ToExpected = FExpectedSize - FFlushedCount;
        if (ToExpected < Limit) Limit = std::max<int64_t>(ToExpected, 1);
        return FPending + Limit;
    }
    // With the pending bytes ending at Out, flushes those up to Point (a flush point); the rest
    // stays pending.
    void FlushAt(uint8_t* Out, uint8_t* Point) {
        SetPendingEnd(Out);
        FlushPendingPart(static_cast<int32_t>(Point - FPending));
    }

    // ---- Output decoded elsewhere (one item inflated on several threads, AbInflateParallel.h).

    // Appends Count bytes whose CRC-32 (finished, complemented) is known, exactly as PutBytes
    // would: the same flushes, progress and limit; whole blocks go to the sink straight from
    // Data. Only without direct output.
    void PutKnownBytes(const uint8_t* Data, int64_t Count, uint32_t Crc);
    // The last WindowSize bytes of output (flushed or pending), zeros in front of the item's
    // first byte; and the other way, the history taken from Window, whose last bytes must be
    // the pending ones, for a decoder that goes on after bytes given with PutKnownBytes.
    void CopyHistory(uint8_t* Window) const;
    void SetHistory(const uint8_t* Window);

    // ---- The history in front of the pending bytes (inflate).

    // Copies may read back to here: the item's first byte, or the buffer's start once the room
    // in front holds output or zeros.
    const uint8_t* HistoryStart() const { return FHistoryStart; }
    // The history starts at the pending bytes: nothing before them is the item's.
    void StartHistory() { FHistoryStart = FPending; }
    // Clears the room in front of the item's first byte, for a copy that reaches there; in
    // the target's window that room is not ours, so the output moves to the buffer first
    // (FPending changes: callers take PendingEnd() again).
    void ClearHistoryFront();
    // Takes the target's window as the output when it offers one (see FDirect). Only for a
    // decoder whose copies check HistoryStart, since the window holds no room in front.
    void UseDirectOutput();

protected:
    // The request's values and callbacks are copied. HistoryRoom is how far back the decoder
    // reads its output (WindowSize, or Deflate64WindowSize).
    TAbDecodeIO(const TAbUnzipRequest& Request, TAbChunkSource& Source, TStream* Target, int32_t HistoryRoom);
    ~TAbDecodeIO();

    // A size field of 64 bits may claim more than any count can reach; such a claim is taken as
    // 2^62, which no archive stream or output reaches either, and which leaves the counts room.
    static int64_t ClaimedSize(uint64_t Size) {
        return static_cast<int64_t>(std::min<uint64_t>(Size, uint64_t(1) << 62));
    }

    // Calls FProgressHandler when the percentage differs from the last one reported.
    void ReportProgress(uint8_t Progress, bool& Abort);
    // Writes the first Count pending bytes (the rest stays pending), feeds them to the CRC-32
    // and reports progress. Progress that raises drops whatever was still pending: those
    // bytes lie beyond the point where the abort happened. Bytes past the expected size are
    // not written: the item is damaged (its data makes more than its records say), and fails
    // with EAbZipBadCRC, the pending bytes dropped, before anything more is decoded.
    void FlushPendingPart(int32_t Count);
    // Moves the last FWindowRoom bytes before FPending and the pending bytes to the front of
    // FOutBuffer when the pending area is about to run out of room.
    void MakeOutputRoom();
    // Asks the target for a larger window when the pending area is about to run out of it,
    // or moves the output to the buffer when the target has no more to give.
    void GrowDirect();
    // Moves the pending bytes, with the history a copy can reach, from the target's window
    // into the buffer, and goes on there.
    void LeaveDirect();

    // ---- State.

    // Sizes and counts of an item are 64-bit: its sizes reach 4 GB - 1, and in a Zip64 archive
    // beyond, which neither a signed 32-bit count nor a comparison with one can take.
    TStream* FSink = nullptr;   // FTarget, or the window stream over it (AbMethods.h: WritesThroughWindow)
    TStream* FTarget;           // the caller's output stream
    int64_t FExpectedSize = 0;  // the item's uncompressed size
    uint32_t FRunningCRC = 0xFFFFFFFF;
    uint8_t FMethod = 8;
    uint8_t FDictionaryKind = 0;
    uint8_t FTreeCount = 0;
    bool FEndMarker = false;
    mutable int32_t FItemThreads = 1;  // 0 until ItemThreads counts the processors
    int32_t FRequestedThreads = 1;
    TAbUnzipProgressEvent FProgressHandler;
    uint8_t FLastPercent = 0;
    // The item's data: the packed size less the decryptor's header and trailer (set by the
    // driver before the decoder runs).
    int64_t FDataSize = 0;
    // Of the data, the bytes the source holds from where the data starts (its end may come
    // sooner: a damaged record, or the next disk), or -1 when the source cannot tell. Only a
    // hint for the first room of a memory target.
    int64_t FDataHere = -1;

    // Output: FPending points into FOutBuffer, always at least FWindowRoom bytes from its start.
    std::unique_ptr<uint8_t[]> FOutBuffer;
    // The calling thread's buffer of the default size from its last item, kept for the next.
    static std::unique_ptr<uint8_t[]>& SpareOutBuffer();
    uint8_t* FPending = nullptr;
    uint8_t* FHistoryStart = nullptr;
    // Inflate into a target that keeps its bytes in memory (a DirectWindow) works in that
    // memory instead of the buffer: the target holds the history and a flush hands the bytes
    // over without copying them. FPending and FHistoryStart then point into the window, which
    // starts at the item's first byte and ends at FDirectEnd. The window is asked for room
    // for what the data can plausibly make, never for a declared size alone, and grows as
    // the output comes (the target may move it: both pointers then follow); a target that
    // cannot grow it sends the rest through the buffer.
    bool FDirect = false;
    uint8_t* FDirectEnd = nullptr;
    int64_t FFlushedCount = 0;  // bytes already written to FSink
    int32_t FPendingCount = 0;  // bytes waiting at FPending (0 to PendingSize)
    // Of them, the first ones already in FRunningCRC (PutKnownBytes counts its bytes at once).
    int32_t FCrcDone = 0;

    // Input: the item's compressed bytes, as bits (FIn.Start sets the item's size).
    TAbBitReader FIn;

    // ---- Room in the output buffer: history, then up to this many bytes of pending output
    // before the history is moved back to the front, plus slack for the last copy of a block
    // that crosses a flush point and for copies done eight bytes at a time. Deflate64's
    // copies reach 65538 bytes, so its history and slack are larger; the other methods keep
    // the smaller buffer, which a small item fills faster.
    static constexpr int32_t OutputRoom = 4 * PendingSize;
    static constexpr int32_t OutputSlack = 512;
    static constexpr int32_t Deflate64OutputSlack = 65536 + 512;
    int32_t FWindowRoom = WindowSize;
    int32_t FOutputSlack = OutputSlack;
    static constexpr int32_t DefaultOutBufferSize = WindowSize + OutputRoom + OutputSlack;
    int32_t FOutBufferSize = DefaultOutBufferSize;
};
