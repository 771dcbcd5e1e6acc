// The unzip driver: turns one zip item's compressed bytes, read from the archive stream, into
// its uncompressed bytes in a target stream and checks them against the item's CRC-32.
//
// One TAbUnzipHelper decodes one item. It owns the input side (a bit reader, AbBitReader.h,
// over 4096-byte chunks of the item's compressed data that the driver reads, decrypted in
// place, never past the item) and the output side (a
// 32768-byte pending buffer that feeds the sink and the running CRC-32 and reports progress
// whenever the percentage changes). The decoders are member functions spread over several
// files: CopyStored and the services here (AbUnZPrc.cpp), Inflate for deflate and Deflate64
// (AbInflate.cpp), Bzip2 (AbBzip2.cpp), Lzma (AbLzma.cpp), Unshrink, Unreduce and Explode
// (AbUnshrink.cpp, AbUnreduce.cpp, AbExplode.cpp). Outside the driver,
// items are decoded through AbDecompress and its request (AbUnZPrc.h).
//
// The pending buffer lives inside a larger output buffer with 32768 bytes of room in front of
// it (65536 for Deflate64): inflate keeps its history window there, right in front of the
// pending bytes, so that every decoded byte is written once instead of twice (window and
// pending). For the other methods the extra room is simply unused. Nothing of the buffer is
// cleared up front (for a small item that would cost more than decoding it): a copy that
// reaches before the item's first byte, which must read zeros, clears the room in front at
// that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Classes.h"
#include "unzip/AbBitReader.h"
#include "unzip/AbUnZPrc.h"

class TAbDecryptor;
class TabSlidingWindowStream;
struct TAbInflateTable;
struct TAbInflateTables;
struct TAbSfTree;
struct TAbOutputRun;
struct TAbBzip2Block;

// ---- The decompressor -----------------------------------------------------------------------

class TAbUnzipHelper : private TAbChunkSource {
public:
    // Stored items are copied in blocks of this size (at most OutBufferSize).
    static constexpr int32_t StoredChunkSize = 32768;
    static constexpr int32_t PendingSize = 32768;
    // 6.3: what today's zip tools write for the newest methods (LZMA 6.3, AES 5.1, bzip2 4.6,
    // Zip64 4.5). A method the driver lacks still fails on its own, by its method number.
    static constexpr uint8_t HighestVersionNeeded = 63;
    // Inflate's history: distances reach at most this far back; Deflate64's reach twice as far.
    static constexpr int32_t WindowSize = 32768;
    static constexpr int32_t Deflate64WindowSize = 65536;

    // Source is the caller's stream variable (the archive's, or any stream pointer for raw
    // data): it is read through the reference, so that a stream replaced on a disk change is
    // followed. The request's values and callbacks are copied.
    TAbUnzipHelper(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target);
    ~TAbUnzipHelper();
    TAbUnzipHelper(const TAbUnzipHelper&) = delete;
    TAbUnzipHelper& operator=(const TAbUnzipHelper&) = delete;

    // Decodes the item; returns the CRC-32 of the bytes produced.
    uint32_t Execute();

private:
    // The older decoders' output runs work on the pending buffer directly (AbLegacyOut.h); so
    // do the tests of the pending output, through TAbUnzipTestAccess.
    friend class TAbLegacyWriter;
    friend TAbOutputRun AbOpenRun(const TAbUnzipHelper& H);
    friend TAbOutputRun AbFlushRun(TAbUnzipHelper& H, uint8_t* At);
    friend void AbCloseRun(TAbUnzipHelper& H, uint8_t* At);
    friend struct TAbUnzipTestAccess;

    // Calls FProgressHandler when the percentage differs from the last one reported.
    void ReportProgress(uint8_t Progress, bool& Abort);

    // ---- Services the decoders share.

    // Appends one decoded byte; the pending buffer is flushed when full, when the expected size
    // has just been reached, and at every byte past it (which fails the item).
    void PutByte(uint8_t Value) {
        FPending[FPendingCount++] = Value;
        if (FPendingCount == PendingSize || FFlushedCount + FPendingCount >= FExpectedSize) FlushPending();
    }
    // Writes the pending bytes to FSink, feeds them to the CRC-32 and reports progress; raises
    // EAbUserAbort when the progress handler asks to abort, and EAbZipBadCRC for bytes past the
    // expected size (see FlushPendingPart).
    void FlushPending();
    // Appends Count decoded bytes, flushing exactly where PutByte would.
    void PutBytes(const uint8_t* Data, int32_t Count);

    // ---- The decoders (Execute dispatches on FMethod).
    void CopyStored();  // method 0
    void Inflate();     // method 8 (AbInflate.cpp)
    void Unshrink();    // method 1 (AbUnshrink.cpp)
    void Unreduce();    // methods 2 to 5 (AbUnreduce.cpp)
    void Explode();     // method 6 (AbExplode.cpp)
    void Bzip2();       // method 12 (AbBzip2.cpp)
    void Lzma();        // method 14 (AbLzma.cpp)

    // Helpers of the legacy decoders (defined with them; TAbSfTree is theirs).
    void ReadShannonFanoTree(TAbSfTree& Tree, int32_t N);
    uint8_t DecodeShannonFano(const TAbSfTree& Tree);
    static int32_t FollowerBits(int32_t N);

    // ---- State.

    // Sizes and counts of an item are 64-bit: its sizes reach 4 GB - 1, and in a Zip64 archive
    // beyond, which neither a signed 32-bit count nor a comparison with one can take.
    TStream* FSink = nullptr;   // FTarget, or the window stream over it (methods 2 to 6)
    TStream* FTarget;           // the caller's output stream
    int64_t FExpectedSize = 0;  // the item's uncompressed size
    bool FSizeKnown = true;     // the data must make FExpectedSize bytes, no fewer
    uint32_t FRunningCRC = 0xFFFFFFFF;
    int64_t FPackedSize;  // compressed size, the decryptor's header and trailer included
    uint8_t FMethod = 8;
    TAbDecryptor* FDecryptor;     // not owned
    uint8_t FDictionaryKind = 0;  // implode: 0 none, 1 = 4 KB, 2 = 8 KB
    uint8_t FTreeCount = 0;       // implode: 0 none, 2 or 3
    bool FEndMarker = false;      // LZMA: the data ends with an end marker
    TAbProgressEvent FProgressHandler;
    TAbUnzipNextDiskEvent FNextDisk;  // empty: the source's end is the data's end
    uint8_t FLastPercent = 0;

    // Output: FPending points into FOutBuffer, always at least FWindowRoom bytes from its start.
    // FHistoryStart is where the bytes that may be read back begin: the item's first byte, or
    // the buffer's start once the room in front holds output or zeros.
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

    // Input: the item's compressed bytes, as bits (FIn.Start sets the item's size).
    TAbBitReader FIn{*this};

    TStream*& FSourceRef;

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
    int32_t FOutBufferSize = WindowSize + OutputRoom + OutputSlack;

    // ---- bzip2 (AbBzip2.cpp): writes a decoded block's bytes to the pending output; returns
    // their bzip2 CRC.
    uint32_t Bzip2Output(const TAbBzip2Block& Block);

    // ---- Inflate (AbInflate.cpp). The block routines return false for a bad block.
    bool InflateBlock(bool& Last);
    bool InflateStored();
    bool InflateFixed();
    bool InflateDynamic();
    bool DecodeSymbols(const TAbInflateTable& LitTable, const TAbInflateTable& DistTable);
    // Decodes one code of Table on the careful path: fetches input only when the bits the
    // table's careful rule wants for the code are not all held (see AbInflate.cpp). Returns
    // the entry.
    uint32_t DecodeSlow(const TAbInflateTable& Table);
    // Where the pending output must next be flushed: after PendingSize bytes, or earlier
    // where the expected size is reached; once it is reached, after the next byte.
    uint8_t* FlushPoint() const;
    // Flushes the pending bytes up to Out's flush point; the rest stays pending.
    void FlushAt(uint8_t* Out, uint8_t* Point);

    struct TAbInflateTablesDeleter {
        void operator()(TAbInflateTables* Tables) const;
    };
    // Inflate's decoding tables for dynamic blocks; allocated while an item is inflated.
    std::unique_ptr<TAbInflateTables, TAbInflateTablesDeleter> FTables;
    bool FStopInflate = false;  // inflate: a block was ended by the end of the input
    bool FDeflate64 = false;    // method 9: the 64 KB window, its distance and length codes

    // Writes the first Count pending bytes (the rest stays pending), feeds them to the CRC-32
    // and reports progress. Progress that raises drops whatever was still pending: those
    // bytes lie beyond the point where the abort happened. Bytes past the expected size are
    // not written: the item is damaged (its data makes more than its records say), and fails
    // with EAbZipBadCRC, the pending bytes dropped, before anything more is decoded.
    void FlushPendingPart(int32_t Count);
    // Moves the last FWindowRoom bytes before FPending and the pending bytes to the front of
    // FOutBuffer when the pending area is about to run out of room.
    void MakeOutputRoom();
    // Clears the room in front of the item's first byte, for a copy that reaches there; in
    // the target's window that room is not ours, so the output moves to the buffer first
    // (FPending changes).
    void ClearHistoryFront();
    // Inflate: takes the target's window as the output when it offers one (see FDirect).
    void UseDirectOutput();
    // Asks the target for a larger window when the pending area is about to run out of it,
    // or moves the output to the buffer when the target has no more to give.
    void GrowDirect();
    // Moves the pending bytes, with the history a copy can reach, from the target's window
    // into the buffer, and goes on there.
    void LeaveDirect();
    // The driver as the bit reader's chunk source: the next chunk of the item from the archive
    // stream (the next disk first, when needed), decrypted.
    const uint8_t* ReadChunk(uint8_t* Buffer, int32_t Wanted, int32_t Most, int32_t& Got, bool& SourceEnded) override;
    // The first step of ReadChunk, shared with CopyStored: asks for the next disk of a spanned
    // set when the current one has been read to its end.
    void SwitchDiskIfNeeded();
    // The archive stream's size and position, asked once per stream and then followed.
    void RefreshSourceInfo();
    int32_t AvailableFromSource(int32_t Wanted, bool& Short);
    int32_t ReadSource(void* Buffer, int32_t Count);
    // The clean-up of Execute: the pending bytes, then the window's chunks, go to the target.
    void FinishOutput();
    // Drops the window stream without writing what it still holds.
    void AbandonWindow();
    // Reads exactly Count bytes of the archive stream (across disks) as they are, or raises
    // EAbReadError.
    void ReadRaw(uint8_t* Buffer, int32_t Count);
    // After the decoder: runs the data it left through the decryptor, then reads the trailer
    // and has the decryptor check it; EAbZipBadCRC when it does not fit.
    void CheckTrailer();

    std::unique_ptr<TStream> FWindowStream;  // owned sink for methods 2 to 6
    TStream* FSourceSeen = nullptr;
    int64_t FSourcePos = 0;
    int64_t FSourceSize = 0;
    int64_t FDataSize = 0;  // the item's data: the packed size less the decryptor's header and trailer
    int64_t FDataRead = 0;  // how much of it has been read (and decrypted)
};
