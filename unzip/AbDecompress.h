// The codec's public face: one item's compressed bytes, read from any stream, decoded into
// another. It knows nothing of archives, records or items; the zip side (AbUnZPrc.h) builds a
// request from an item's records and calls AbDecompress. How the bytes are decoded is the
// driver's business (AbUnzipDriver.h), shared by the decoders only.
#pragma once

#include <cstdint>
#include <functional>

#include "common/Classes.h"

class TAbDecryptor;

// Called with the percentage of the item written, whenever it changes; setting Abort ends the
// item with EAbUserAbort. (The archive's progress event has this very type.)
using TAbUnzipProgressEvent = std::function<void(uint8_t Progress, bool& Abort)>;

// Asked for when the source stream has been read to its end in the middle of an item's data
// (the next part of a spanned set): replaces Source by the next part's stream, or raises.
// Setting Abort ends the item with EAbUserAbort.
using TAbUnzipNextDiskEvent = std::function<void(TStream*& Source, bool& Abort)>;

// The highest "version needed to extract" the decoders take: 6.3, what today's zip tools write
// for the newest methods (LZMA 6.3, AES 5.1, bzip2 4.6, Zip64 4.5). A method the driver lacks
// still fails on its own, by its method number.
inline constexpr uint8_t AbHighestVersionNeeded = 63;

// What AbDecompress needs to know of one item. The sizes are those of the item's central
// record, 64-bit: an item of a Zip64 archive may hold 4 GB or more.
struct TAbUnzipRequest {
    // zip compression method (the rows of AbMethods.h); for an AES item its actual method
    uint8_t Method = 8;
    uint64_t PackedSize = 0;  // compressed size, the decryptor's header and trailer included
    // Uncompressed size: where output is flushed, and progress; data that makes fewer or more
    // bytes fails as damaged. UnknownSize for a stream whose size is not known, decoded to its
    // end (an item's record always gives one).
    uint64_t ExpectedSize = 0;
    static constexpr uint64_t UnknownSize = UINT64_MAX;
    uint8_t DictionaryKind = 0;  // implode: 0 none, 1 = 4 KB, 2 = 8 KB
    uint8_t TreeCount = 0;       // implode: 0 none, 2 or 3
    // LZMA: the data ends with an end marker (general purpose bit 1); without it the data ends
    // where the uncompressed size is reached.
    bool EndMarker = false;
    // Decrypts the data as it is read and checks its trailer; not owned; null for an item that
    // is not encrypted.
    TAbDecryptor* Decryptor = nullptr;
    // Called with the percentage of ExpectedSize written, whenever it changes; Abort ends the
    // item with EAbUserAbort.
    TAbUnzipProgressEvent OnProgress;
    // Only for spanned sets; without it the source's end is the end of the data.
    TAbUnzipNextDiskEvent OnNextDisk;
    // The threads the decoding of this one item may use, the caller's own included (a bzip2
    // item's blocks decoded side by side, a large deflated item's chunks: AbInflateParallel.h):
    // -1 as many as the process's processors, 0 or 1 the caller's alone, more than the
    // processors as many as the processors. A spanned set's item always takes one: its disk
    // changes must come when the decoder reaches them, not when reading ahead does.
    int32_t ItemThreads = 1;
};

// Decodes the item's compressed bytes, read from Source's current position, into Target and
// returns the CRC-32 of the bytes produced. With a decryptor the data's trailer is checked too
// (all of the data is read for that, also what the decoder left): a mismatch raises
// EAbZipBadCRC. The methods that write through the window (AbMethods.h: reduce and
// implode) are written from Target's position 0, the others from its current position. Source is the
// caller's stream variable and is followed through the reference, since a disk change
// replaces it. Raises on any failure; the target keeps what was produced up to it.
uint32_t AbDecompress(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target);

// What DataSize bytes of an item's data plausibly make: what a memory target is given room for
// before the output comes. A declared size may lie up to deflate's ratio for a run of one byte
// (1032 to 1); room beyond this bound is taken only as the output grows into it.
inline int64_t AbPlausibleOutput(int64_t DataSize) {
    return DataSize > (int64_t(1) << 17) ? 8 * DataSize : int64_t(1) << 20;
}

// The most room a memory target is given before the output comes, whatever the data: a
// compressed size may lie too, and what an item's data plausibly makes can reach gigabytes.
// Beyond this the room grows with the output actually made, geometrically (the stream's
// realloc), so a large item still moves its bytes about twice at most.
constexpr int64_t AbFirstOutputRoom = int64_t(32) << 20;
