/*
 * Output is collected in a ring of five buffers that slides along the target in steps of 8192
 * bytes. Write fills the last buffer; when it is full, bsAdvanceWindow saves the first one and
 * reuses it as the new last. Read and Seek64 work purely on the buffers, through an offset from
 * the window's start that is also kept split into chunk index and offset. A caller that has sought
 * back must seek to the end again before it writes.
 */
#include "unzip/AbSWStm.h"

#include <algorithm>
#include <cstring>

#include "platform/SysUtils.h"

// The stream reports its own misuse and target failures with plain texts of the framework's
// general exception class: they are programming or device errors, not archive errors.
namespace {
constexpr const char* SNotAtEnd = "TabSlidingWindowStream.Write: Not at end of stream";
constexpr const char* SSeekFailed = "TabSlidingWindowStream.bsWriteChunk: seek failed";
constexpr const char* SWriteFailed = "TabSlidingWindowStream.bsWriteChunk: write failed";
constexpr const char* SInvalidOrigin = "TabSlidingWindowStream.Seek: invalid origin";
constexpr const char* SInvalidNewPosition = "TabSlidingWindowStream.Seek: invalid new position";

constexpr int32_t NewestChunk = TabSlidingWindowStream::ChunkCount - 1;
constexpr int32_t NewestChunkOffset = NewestChunk * TabSlidingWindowStream::ChunkSize;
}  // namespace

TabSlidingWindowStream::TabSlidingWindowStream(TStream* Stream) : FStream(Stream) {
    // These zeros are what a read below position 0 returns.
    for (auto& Chunk : FChunk) Chunk = std::make_unique<uint8_t[]>(ChunkSize);  // zero-filled
    FStream->SetPosition(0);
}

TabSlidingWindowStream::~TabSlidingWindowStream() {
    try {
        bsWriteAll();
    } catch (...) {
        // Nothing can be reported from here; the driver has already run bsWriteAll and seen
        // any failure, so this only matters for a stream abandoned by its owner.
    }
}

int32_t TabSlidingWindowStream::Write(const void* Buffer, int32_t Count) {
    // The end always lies in the newest chunk, so past this check FChunkOffset is that chunk's
    // fill.
    if (FWindowStart + FWindowOffset != FTotalSize) throw Exception(SNotAtEnd);
    if (Count > MaxTransfer) Count = MaxTransfer;
    if (Count < 0) Count = 0;
    const auto* Src = static_cast<const uint8_t*>(Buffer);

    int32_t Piece = std::min(Count, ChunkSize - FChunkOffset);
    std::memcpy(FChunk[NewestChunk].get() + FChunkOffset, Src, static_cast<size_t>(Piece));
    FUnsaved = true;
    int32_t Done = Piece;
    int32_t Offset = FChunkOffset + Piece;
    // Writing 10000 bytes at the start: 8192 fill the chunk, the window start moves from -32768 to
    // -24576, and 1808 go into the next one. FWindowOffset becomes 34576, and -24576 + 34576 is
    // the new total of 10000.
    while (Done < Count) {
        bsAdvanceWindow();
        Piece = std::min(Count - Done, ChunkSize);
        std::memcpy(FChunk[NewestChunk].get(), Src + Done, static_cast<size_t>(Piece));
        Done += Piece;
        Offset = Piece;
    }
    FChunkOffset = Offset;
    FChunkIndex = NewestChunk;
    FWindowOffset = FChunkOffset + NewestChunkOffset;
    FTailFill = FChunkOffset;
    FTotalSize += Count;
    // The newest chunk is never left full, so the next write always has room in it.
    if (FChunkOffset == ChunkSize) bsAdvanceWindow();
    return Count;
}

int32_t TabSlidingWindowStream::Read(void* Buffer, int32_t Count) {
    if (Count > MaxTransfer) Count = MaxTransfer;
    // A negative or zero count, or a position at the end, comes out as 0 below.
    Count = static_cast<int32_t>(std::min<int64_t>(Count, FTotalSize - (FWindowStart + FWindowOffset)));
    if (Count <= 0) return 0;
    auto* Dst = static_cast<uint8_t*>(Buffer);
    int32_t Done = 0;
    int32_t Index = FChunkIndex;
    int32_t Offset = FChunkOffset;
    while (Done < Count) {
        const int32_t Piece = std::min(Count - Done, ChunkSize - Offset);
        std::memcpy(Dst + Done, FChunk[Index].get() + Offset, static_cast<size_t>(Piece));
        Done += Piece;
        Offset += Piece;
        if (Offset == ChunkSize) {
            ++Index;
            Offset = 0;
        }
    }
    FWindowOffset += Count;
    FChunkIndex = FWindowOffset / ChunkSize;
    FChunkOffset = FWindowOffset % ChunkSize;
    return Count;
}

int32_t TabSlidingWindowStream::Seek(int32_t Offset, uint16_t Origin) {
    return static_cast<int32_t>(Seek64(Offset, Origin));
}

int64_t TabSlidingWindowStream::Seek64(int64_t Offset, uint16_t Origin) {
    int64_t NewPos;
    switch (Origin) {
        case soFromBeginning: NewPos = Offset; break;
        case soFromCurrent: NewPos = FWindowStart + FWindowOffset + Offset; break;
        case soFromEnd: NewPos = FTotalSize + Offset; break;
        default: throw Exception(SInvalidOrigin);
    }
    // This check keeps the offset within 0 to 40959, so the cast and the chunk index are in range.
    // At first, seeking to -1 gives offset 32767: chunk 3, byte 8191.
    if (NewPos < FWindowStart || NewPos > FTotalSize) throw Exception(SInvalidNewPosition);
    FWindowOffset = static_cast<int32_t>(NewPos - FWindowStart);  // within the window
    FChunkIndex = FWindowOffset / ChunkSize;
    FChunkOffset = FWindowOffset % ChunkSize;
    return NewPos;
}

void TabSlidingWindowStream::bsWriteChunk(int32_t Index) {
    const int64_t Pos = FWindowStart + int64_t(Index) * ChunkSize;
    // Window starts are multiples of the chunk size, so no chunk straddles position 0.
    if (Pos < 0) return;  // the zero bytes in front of the output are never written
    if (FStream->Seek64(Pos, soFromBeginning) == -1) throw Exception(SSeekFailed);
    // Only the newest chunk can be partly filled; the others were full when the window moved on.
    const int32_t Count = (Index == NewestChunk) ? FTailFill : ChunkSize;
    if (FStream->Write(FChunk[Index].get(), Count) != Count) throw Exception(SWriteFailed);
}

void TabSlidingWindowStream::bsAdvanceWindow() {
    // Must come before the rotation and the new start, from which the chunk's target position is
    // computed. If it throws, the window has not moved.
    bsWriteChunk(0);
    // Only pointers move. The recycled buffer keeps its old bytes, which stay out of reach because
    // reads stop at FTotalSize and saving at FTailFill.
    std::rotate(FChunk.begin(), FChunk.begin() + 1, FChunk.end());
    FWindowStart += ChunkSize;
    FChunkIndex = NewestChunk;
    FChunkOffset = 0;
    FWindowOffset = NewestChunkOffset;
    FTailFill = 0;
}

void TabSlidingWindowStream::bsWriteAll() {
    if (!FUnsaved) return;
    for (int32_t Index = 0; Index < ChunkCount; ++Index) bsWriteChunk(Index);
    // Reached only when every chunk was written: after a failure the flag stays set, and the
    // destructor tries again unless Abandon is called.
    FUnsaved = false;
}
