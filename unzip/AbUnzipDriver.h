// The unzip driver: turns one item's compressed bytes, read from a source stream, into its
// uncompressed bytes in a target stream, and returns their CRC-32 (AbDecompress, AbDecompress.h).
//
// One TAbUnzipHelper decodes one item. What the decoders see of it is its base, the I/O object
// (AbDecodeIO.h): the bit reader over the item's compressed bytes and the pending output with
// the CRC-32 and progress. The driver adds what no decoder sees: reading the source in chunks
// of at most 4096 bytes (decrypted in place, never past the item; the next disk of a spanned
// set when the current one ends), the decryptor's header and trailer, the sliding window
// stream that reduce and implode write through, stored items (copied in blocks of 32 KB), and the
// dispatch to the method's decoder, by the method table (AbMethods.h). The decoders are
// functions over the I/O object, one file each: inflate and Deflate64 (AbInflate.cpp), bzip2
// (AbBzip2.cpp), LZMA (AbLzma.cpp), unshrink, unreduce and explode (AbUnshrink.cpp,
// AbUnreduce.cpp, AbExplode.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "common/Classes.h"
#include "unzip/AbBitReader.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbMethods.h"

// ---- The decompressor -----------------------------------------------------------------------

class TAbUnzipHelper : private TAbChunkSource, public TAbDecodeIO {
public:
    // Stored items are copied in blocks of this size (at most the output buffer's).
    static constexpr int32_t StoredChunkSize = 32768;

    // Source is the caller's stream variable (the archive's, or any stream pointer for raw
    // data): it is read through the reference, so that a stream replaced on a disk change is
    // followed. The request's values and callbacks are copied.
    TAbUnzipHelper(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target);
    ~TAbUnzipHelper();

    // Decodes the item; returns the CRC-32 of the bytes produced.
    uint32_t Execute();

protected:
    // The tests of the pending output work on the driver's state (TAbUnzipTestAccess).
    int64_t FPackedSize;  // compressed size, the decryptor's header and trailer included

private:
    // The room the method's decoder wants in front of its output: its history, and no less
    // than the default (WindowSize) for a method without history or without a row.
    static int32_t HistoryRoom(const TAbMethod* Method);

    // Stored data, copied from the source in blocks of StoredChunkSize: the stored method's
    // decoder (AbCopyStored, its entry in the method table).
    friend void AbCopyStored(TAbDecodeIO& IO);
    void CopyStored();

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
    // Inflates the item on several threads when it is worth it (AbInflateParallel.h); false,
    // with nothing done, when not.
    bool InflateOnThreads();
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

    bool FSizeKnown;                  // the data must make FExpectedSize bytes, no fewer
    TAbDecryptor* FDecryptor;         // not owned
    TAbUnzipNextDiskEvent FNextDisk;  // empty: the source's end is the data's end
    TStream*& FSourceRef;
    std::unique_ptr<TStream> FWindowStream;  // owned sink of a method that writes through it
    TStream* FSourceSeen = nullptr;
    int64_t FSourcePos = 0;
    int64_t FSourceSize = 0;
    int64_t FDataRead = 0;  // how much of the item's data has been read (and decrypted)
};
