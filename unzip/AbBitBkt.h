// A stream that accepts every byte and remembers only the most recent ones.
//
// Testing an item decompresses it in full only for the CRC-32 check; the output goes here and
// is dropped. The ring keeps the last 4096, 8192 or 32768 bytes (plus 1024) readable, enough
// for a writer that seeks back into recent output. Positions are 64-bit: an item's output may
// reach 4 GB - 1 bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/Classes.h"

class TAbBitBucketStream : public TStream {
public:
    // BufSize 4096, 8192 or 32768 keeps that much; any other value keeps 32768.
    explicit TAbBitBucketStream(int32_t BufSize);

    // Always appends at the end, whatever the position; at most the ring's size at once.
    int32_t Write(const void* Buffer, int32_t Count) override;
    // From the position; only bytes still in the ring.
    int32_t Read(void* Buffer, int32_t Count) override;
    // Only to positions still held by the ring.
    int32_t Seek(int32_t Offset, uint16_t Origin) override;
    int64_t Seek64(int64_t Offset, uint16_t Origin) override;

    int32_t RingSize() const { return FRingSize; }

private:
    std::unique_ptr<uint8_t[]> FRing;
    int32_t FRingSize;
    int32_t FReadIndex = 0;
    int64_t FPosition = 0;
    int64_t FTotal = 0;
    int32_t FWriteIndex = 0;
};
