// An output stream that keeps the most recent output readable.
//
// The unreduce and explode decoders copy back bytes they wrote up to 8192 positions earlier.
// They do it through the stream they write to: flush, seek back, read one byte, seek forward
// again. This stream makes that possible without holding the whole output in memory and
// without ever reading the target: the last 32768 to 40959 bytes written stay in five chunks
// of 8192 bytes, and each chunk goes to the target exactly once, in position order, as it
// drops out of the window (or when the stream is finished).
//
// Positions below 0 down to the window start (-32768 at first) can be read and give zero
// bytes, so a copy that reaches before the first byte produces zeros. Positions are 64-bit,
// and so are the target's seeks (Seek64): an item's output may reach 4 GB - 1 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/Classes.h"

class TabSlidingWindowStream : public TStream {
public:
    static constexpr int32_t ChunkSize = 8192;
    static constexpr int32_t ChunkCount = 5;
    static constexpr int32_t MaxTransfer = 32768;

    // Sets Stream's position to 0; output position 0 is Stream's position 0.
    explicit TabSlidingWindowStream(TStream* Stream);
    // Writes what is still unsaved. A failure cannot leave a destructor, so an owner that
    // must see write errors calls bsWriteAll itself first (the unzip driver does).
    ~TabSlidingWindowStream() override;

    // Appends at most 32768 bytes; only at the end of the stream.
    int32_t Write(const void* Buffer, int32_t Count) override;
    // At most 32768 bytes, never past the end.
    int32_t Read(void* Buffer, int32_t Count) override;
    // Anywhere from the window's start to the end.
    int32_t Seek(int32_t Offset, uint16_t Origin) override;
    int64_t Seek64(int64_t Offset, uint16_t Origin) override;

    // Writes chunk Index to the target at its own position (nothing for a position below 0).
    void bsWriteChunk(int32_t Index);
    // Writes the oldest chunk and moves the window on by one chunk.
    void bsAdvanceWindow();
    // Writes every chunk that holds unsaved bytes, oldest first.
    void bsWriteAll();

    // Forgets the unsaved bytes: nothing more reaches the target, also not on destruction.
    void Abandon() { FUnsaved = false; }

    // For tests: the stream position of the window's first byte.
    int64_t WindowStart() const { return FWindowStart; }

private:
    std::array<std::unique_ptr<uint8_t[]>, ChunkCount> FChunk;
    int64_t FWindowStart = -(ChunkCount - 1) * ChunkSize;
    int32_t FTailFill = 0;
    int32_t FChunkIndex = ChunkCount - 1;
    int32_t FChunkOffset = 0;
    int32_t FWindowOffset = (ChunkCount - 1) * ChunkSize;
    int64_t FTotalSize = 0;
    bool FUnsaved = false;
    TStream* FStream;
};
