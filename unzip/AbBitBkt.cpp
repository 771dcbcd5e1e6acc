#include "unzip/AbBitBkt.h"

#include <algorithm>
#include <cstring>

#include "common/AbExcept.h"

namespace {
// The ring holds a little more than asked for, so that a reader a few bytes behind the end
// still finds its bytes after a full-size write.
constexpr int32_t RingExtra = 1024;

int32_t RingSizeFor(int32_t BufSize) {
    switch (BufSize) {
        case 4096:
        case 8192:
        case 32768: return BufSize + RingExtra;
        default: return 32768 + RingExtra;
    }
}
}  // namespace

TAbBitBucketStream::TAbBitBucketStream(int32_t BufSize)
    : FRing(std::make_unique<uint8_t[]>(static_cast<size_t>(RingSizeFor(BufSize)))), FRingSize(RingSizeFor(BufSize)) {}

int32_t TAbBitBucketStream::Write(const void* Buffer, int32_t Count) {
    if (Count > FRingSize) throw EAbBBSWriteTooManyBytes(Count);
    if (Count <= 0) return 0;
    const auto* Src = static_cast<const uint8_t*>(Buffer);
    // The first piece runs to the ring's end; the index may then stand at the end until the
    // next write wraps it.
    const int32_t First = std::min(Count, FRingSize - FWriteIndex);
    std::memcpy(FRing.get() + FWriteIndex, Src, static_cast<size_t>(First));
    FWriteIndex += First;
    if (First < Count) {
        std::memcpy(FRing.get(), Src + First, static_cast<size_t>(Count - First));
        FWriteIndex = Count - First;
    }
    FTotal += Count;
    FPosition = FTotal;
    FReadIndex = FWriteIndex;
    return Count;
}

int32_t TAbBitBucketStream::Read(void* Buffer, int32_t Count) {
    if (Count > FRingSize) throw EAbBBSReadTooManyBytes(Count);
    if (Count <= 0) return 0;
    // What is left is what was written past the position. (The indexes alone cannot tell: with
    // the write index at the ring's end and the read index wrapped to its start, they look like
    // a full ring when nothing is left.)
    const int64_t Available = FTotal - FPosition;
    if (Available < Count) throw EAbBBSReadTooManyBytes(Count);
    auto* Dst = static_cast<uint8_t*>(Buffer);
    int32_t Index = (FReadIndex == FRingSize) ? 0 : FReadIndex;
    const int32_t First = std::min(Count, FRingSize - Index);
    std::memcpy(Dst, FRing.get() + Index, static_cast<size_t>(First));
    if (First < Count) std::memcpy(Dst + First, FRing.get(), static_cast<size_t>(Count - First));
    Index += Count;
    if (Index >= FRingSize) Index -= FRingSize;
    FReadIndex = Index;
    FPosition += Count;
    return Count;
}

int32_t TAbBitBucketStream::Seek(int32_t Offset, uint16_t Origin) {
    return static_cast<int32_t>(Seek64(Offset, Origin));
}

int64_t TAbBitBucketStream::Seek64(int64_t Offset, uint16_t Origin) {
    int64_t NewPos;
    switch (Origin) {
        case soFromBeginning: NewPos = Offset; break;
        case soFromCurrent: NewPos = FPosition + Offset; break;
        case soFromEnd:
            if (Offset == 0) {
                FReadIndex = FWriteIndex;
                FPosition = FTotal;
                return FTotal;
            }
            NewPos = FTotal + Offset;
            break;
        default: throw EAbBBSInvalidOrigin();
    }
    if (NewPos <= FTotal - FRingSize || NewPos > FTotal) throw EAbBBSSeekOutsideBuffer();
    FPosition = NewPos;
    const int32_t Back = static_cast<int32_t>(FTotal - NewPos);  // at most the ring's size
    FReadIndex = (Back <= FWriteIndex) ? FWriteIndex - Back : FWriteIndex + FRingSize - Back;
    return NewPos;
}
