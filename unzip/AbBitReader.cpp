// The bit reader's steps that leave the current chunk (see AbBitReader.h).

#include "unzip/AbBitReader.h"

void TAbBitReader::Fill(uint32_t N, TAbPastEnd Rule) {
    Refill();
    while (FBitCount < N) {
        FetchMore(Rule);
        Refill();
    }
}

uint32_t TAbBitReader::FillAndReadBits(uint32_t N) {
    Fill(N, TAbPastEnd::LastByteHeld);
    return TakeBits(N);
}

void TAbBitReader::FetchMore(TAbPastEnd Rule) {
    if (FLeft == 0) {
        // Every byte of the item is in the buffer or used: what comes now is not input.
        FEnd = true;
        uint8_t Pad;
        if (Rule == TAbPastEnd::ItemLastByte)
            Pad = FLastByte;
        else  // the bits above the count are zero
            Pad = FBitCount >= 8 ? uint8_t(FBits >> (FBitCount - 8)) : uint8_t(FBits);
        FBits |= uint64_t(Pad) << FBitCount;
        FBitCount += 8;
        FPadBits += 8;
        return;
    }
    ReadNextChunk();
}

void TAbBitReader::ReadNextChunk() {
    // Should the source raise, the chunk stays empty.
    FPos = 0;
    FCount = 0;
    bool SourceEnded = false;
    const int32_t Wanted = FLeft < ChunkSize ? int32_t(FLeft) : ChunkSize;
    const int32_t Most = FLargeChunks ? int32_t(FLeft < LargestChunk ? FLeft : LargestChunk) : Wanted;
    int32_t Got = 0;
    FChunk = FSource.ReadChunk(FChunkBuffer, Wanted, Most, Got, SourceEnded);
    FCount = Got;
    FLeft -= FCount;
    FEnd = SourceEnded;
    FLastByte = FChunk[FCount - 1];
}
