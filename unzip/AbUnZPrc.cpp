// The unzip driver: input chunks, pending output, CRC-32 and progress, stored items; the
// decoding entry AbDecompress, and the extract-to-stream entry DecompressItem over it.
//
// Input. The item's compressed bytes are read in chunks of at most 4096 bytes (stored items
// in blocks of 32 KB), never more than the item has left, and decrypted in place as they
// arrive. A decoder takes bytes one by one through NextByte (inflate reads the chunk directly,
// see AbInflate.cpp); once every byte of the item has been taken, a further request sets
// FInputEnd and hands out the last byte again, which is how the older decoders learn that the
// item is over. A spanned set changes disk in the middle of an item when the current disk's
// stream has been read to its end: the driver asks its caller for the next one, and the
// archive side opens it (DecompressItem).
//
// Output. Decoded bytes collect in a pending buffer of 32768 bytes, which is written to the
// sink and run through the CRC-32 in one go when it is full and when the item's expected size
// has just been reached. Each flush reports progress, but only when the percentage differs
// from the last one reported; the handler can abort there.
//
// The size and position of the archive stream are asked once per stream and then followed,
// since only this driver reads the stream while an item is decoded; a chunk then costs one
// read and no seeks.

#include "unzip/AbUnZPrc.h"
#include "unzip/AbUnzipDriver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/AbZipCry.h"
#include "unzip/AbSWStm.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define AB_CRC32_CLMUL 1
#include <immintrin.h>
#endif

// ---- CRC-32 of output blocks -------------------------------------------------------------------
//
// Every decoded byte passes through the CRC-32, so on fast data the checksum can cost as much as
// the decoding. The table-driven UpdateCRC32 handles one to eight bytes per step; on x86
// processors with a carry-less multiply instruction, blocks of 64 bytes and more are instead
// folded 64 bytes at a time (four 128-bit lanes multiplied by x^512 mod P and added to the next
// block), then folded down to 128 and 64 bits and reduced to 32 by Barrett's method, as in
// Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ". The constants are the
// bit-reflected ones for the zip polynomial. The tail under 16 bytes goes through the table.
// Where the processor multiplies four such lanes in one 512-bit instruction (AVX-512 with
// VPCLMULQDQ), blocks of 256 bytes and more are folded 256 bytes at a time the same way.

namespace {

#ifdef AB_CRC32_CLMUL
// The end of a fold: X1 holds the data up to Buf, folded to 128 bits; the Len bytes left (a
// multiple of 16) are folded in, then 128 bits are reduced to the CRC.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t Crc32FoldTail(__m128i X1, const uint8_t* Buf, size_t Len) {
    alignas(16) static const uint64_t K3K4[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t K5K0[2] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t Poly[2] = {0x01db710641, 0x01f7011641};
    __m128i K = _mm_load_si128(reinterpret_cast<const __m128i*>(K3K4));
    __m128i X5;
    while (Len >= 16) {
        X5 = _mm_clmulepi64_si128(X1, K, 0x00);
        X1 = _mm_clmulepi64_si128(X1, K, 0x11);
        X1 = _mm_xor_si128(_mm_xor_si128(X1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf))), X5);
        Buf += 16;
        Len -= 16;
    }

    // 128 bits to 64.
    __m128i X0 = _mm_clmulepi64_si128(X1, K, 0x10);
    const __m128i Mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    X1 = _mm_xor_si128(_mm_srli_si128(X1, 8), X0);
    K = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(K5K0));
    X0 = _mm_srli_si128(X1, 4);
    X1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(X1, Mask32), K, 0x00), X0);

    // Barrett reduction to 32 bits.
    K = _mm_load_si128(reinterpret_cast<const __m128i*>(Poly));
    X0 = _mm_clmulepi64_si128(_mm_and_si128(X1, Mask32), K, 0x10);
    X0 = _mm_clmulepi64_si128(_mm_and_si128(X0, Mask32), K, 0x00);
    X1 = _mm_xor_si128(X1, X0);
    return uint32_t(_mm_extract_epi32(X1, 1));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Fold(const uint8_t* Buf, size_t Len, uint32_t Crc) {
    alignas(16) static const uint64_t K1K2[2] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t K3K4[2] = {0x01751997d0, 0x00ccaa009e};

    __m128i X1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x00));
    __m128i X2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x10));
    __m128i X3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x20));
    __m128i X4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x30));
    X1 = _mm_xor_si128(X1, _mm_cvtsi32_si128(int(Crc)));
    __m128i K = _mm_load_si128(reinterpret_cast<const __m128i*>(K1K2));
    Buf += 64;
    Len -= 64;

    while (Len >= 64) {
        const __m128i X5 = _mm_clmulepi64_si128(X1, K, 0x00);
        const __m128i X6 = _mm_clmulepi64_si128(X2, K, 0x00);
        const __m128i X7 = _mm_clmulepi64_si128(X3, K, 0x00);
        const __m128i X8 = _mm_clmulepi64_si128(X4, K, 0x00);
        X1 = _mm_clmulepi64_si128(X1, K, 0x11);
        X2 = _mm_clmulepi64_si128(X2, K, 0x11);
        X3 = _mm_clmulepi64_si128(X3, K, 0x11);
        X4 = _mm_clmulepi64_si128(X4, K, 0x11);
        X1 = _mm_xor_si128(_mm_xor_si128(X1, X5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x00)));
        X2 = _mm_xor_si128(_mm_xor_si128(X2, X6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x10)));
        X3 = _mm_xor_si128(_mm_xor_si128(X3, X7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x20)));
        X4 = _mm_xor_si128(_mm_xor_si128(X4, X8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x30)));
        Buf += 64;
        Len -= 64;
    }

    // Four lanes into one.
    K = _mm_load_si128(reinterpret_cast<const __m128i*>(K3K4));
    __m128i X5 = _mm_clmulepi64_si128(X1, K, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x11), X2), X5);
    X5 = _mm_clmulepi64_si128(X1, K, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x11), X3), X5);
    X5 = _mm_clmulepi64_si128(X1, K, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x11), X4), X5);

    return Crc32FoldTail(X1, Buf, Len);
}

// The same fold 256 bytes at a time, on processors with 512-bit carry-less multiplies: four
// 512-bit lanes, each four 128-bit lanes of the fold above, moved on by 2048 bits per step,
// then folded into one 512-bit lane (by 512 bits) and its four quarters into one (by 384, 256
// and 128 bits). The constants are x^(D+32) and x^(D-32) mod P for a fold by D bits, bit-
// reflected and shifted left by one, as those of the 128-bit fold.
#define AB_CRC32_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// X moved on by the fold K stands for, added to Next.
AB_CRC32_WIDE_TARGET inline __m512i Fold512(__m512i X, __m512i K, __m512i Next) {
    // 0x96: the exclusive or of all three operands.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(X, K, 0x00), _mm512_clmulepi64_epi128(X, K, 0x11), Next,
                                     0x96);
}

AB_CRC32_WIDE_TARGET inline __m128i Fold128(__m128i X, __m128i K) {
    return _mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x00), _mm_clmulepi64_si128(X, K, 0x11));
}

// Len is at least 256, a multiple of 16.
AB_CRC32_WIDE_TARGET uint32_t Crc32FoldWide(const uint8_t* Buf, size_t Len, uint32_t Crc) {
    // The same pair in each 128-bit quarter (low multiplier first, in memory order).
    const __m512i K2048 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a, 0x01322d1430,
                                           0x011542778a, 0x01322d1430, 0x011542778a);
    const __m512i K512 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4, 0x01c6e41596,
                                          0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
    __m512i X1 = _mm512_loadu_si512(Buf + 0x00);
    __m512i X2 = _mm512_loadu_si512(Buf + 0x40);
    __m512i X3 = _mm512_loadu_si512(Buf + 0x80);
    __m512i X4 = _mm512_loadu_si512(Buf + 0xC0);
    X1 = _mm512_xor_si512(X1, _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(Crc))));
    Buf += 256;
    Len -= 256;
    while (Len >= 256) {
        X1 = Fold512(X1, K2048, _mm512_loadu_si512(Buf + 0x00));
        X2 = Fold512(X2, K2048, _mm512_loadu_si512(Buf + 0x40));
        X3 = Fold512(X3, K2048, _mm512_loadu_si512(Buf + 0x80));
        X4 = Fold512(X4, K2048, _mm512_loadu_si512(Buf + 0xC0));
        Buf += 256;
        Len -= 256;
    }
    X1 = Fold512(Fold512(Fold512(X1, K512, X2), K512, X3), K512, X4);

    // Four 128-bit quarters into one: the first three are moved on to the last.
    const __m128i K384 = _mm_set_epi64x(0x0174359406, 0x003db1ecdc);
    const __m128i K256 = _mm_set_epi64x(0x015a546366, 0x00f1da05aa);
    const __m128i K128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    alignas(64) uint64_t Quarters[8];
    _mm512_store_si512(Quarters, X1);
    auto Quarter = [&Quarters](int I) { return _mm_load_si128(reinterpret_cast<const __m128i*>(Quarters + 2 * I)); };
    __m128i X = Quarter(3);
    X = _mm_xor_si128(X, Fold128(Quarter(0), K384));
    X = _mm_xor_si128(X, Fold128(Quarter(1), K256));
    X = _mm_xor_si128(X, Fold128(Quarter(2), K128));
    return Crc32FoldTail(X, Buf, Len);
}

bool HaveClmul() {
    static const bool Have = AbCpuLevel() >= 1 && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return Have;
}

bool HaveWideClmul() {
    static const bool Have =
        AbCpuLevel() >= 2 && HaveClmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
    return Have;
}
#endif

}  // namespace

void AbUpdateCRC32Fast(uint32_t& CRC, const void* Buffer, uint32_t Count) {
#ifdef AB_CRC32_CLMUL
    if (Count >= 64 && HaveClmul()) {
        const uint32_t Folded = Count & ~uint32_t(15);
        CRC = (Folded >= 256 && HaveWideClmul()) ? Crc32FoldWide(static_cast<const uint8_t*>(Buffer), Folded, CRC)
                                                 : Crc32Fold(static_cast<const uint8_t*>(Buffer), Folded, CRC);
        Buffer = static_cast<const uint8_t*>(Buffer) + Folded;
        Count -= Folded;
    }
#endif
    UpdateCRC32(CRC, Buffer, Count);
}

TAbUnzipHelper::TAbUnzipHelper(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target)
    : FSink(Target),
      FTarget(Target),
      FExpectedSize(Request.ExpectedSize),
      FPackedSize(Request.PackedSize),
      FMethod(Request.Method),
      FDecryptor(Request.Decryptor),
      FDictionaryKind(Request.DictionaryKind),
      FTreeCount(Request.TreeCount),
      FProgressHandler(Request.OnProgress),
      FNextDisk(Request.OnNextDisk),
      FSourceRef(Source) {
    // Every byte of the buffer is written before it is read (see ClearHistoryFront).
    FOutBuffer.reset(new uint8_t[OutBufferSize]);
    FPending = FOutBuffer.get() + WindowSize;
    FHistoryStart = FPending;
}

TAbUnzipHelper::~TAbUnzipHelper() = default;

void TAbUnzipHelper::ReportProgress(uint8_t Progress, bool& Abort) {
    if (FProgressHandler && Progress != FLastPercent) {
        FLastPercent = Progress;
        FProgressHandler(Progress, Abort);
    }
}

// ---- Input -----------------------------------------------------------------------------------

void TAbUnzipHelper::RefreshSourceInfo() {
    TStream* Source = FSourceRef;
    if (Source == FSourceSeen) return;
    FSourceSeen = Source;
    // Position, end, back: one seek fewer than GetPosition and GetSize.
    FSourcePos = Source->Seek(0, soFromCurrent);
    FSourceSize = Source->Seek(0, soFromEnd);
    Source->Seek(FSourcePos, soFromBeginning);
}

void TAbUnzipHelper::SwitchDiskIfNeeded() {
    if (!FNextDisk) return;
    RefreshSourceInfo();
    if (FSourcePos != FSourceSize) return;
    bool Abort = false;
    FSourceSeen = nullptr;  // the caller replaces the stream (and may free the old one)
    FNextDisk(FSourceRef, Abort);
    if (Abort) throw EAbUserAbort();
}

// How many of the next wanted bytes the archive stream still has; Short tells whether it has
// no more than that (the read then ends at the stream's end or before it).
int32_t TAbUnzipHelper::AvailableFromSource(int32_t Wanted, bool& Short) {
    RefreshSourceInfo();
    const int32_t Left = FSourceSize - FSourcePos;
    Short = Wanted >= Left;
    return Short ? std::max(Left, int32_t(0)) : Wanted;
}

int32_t TAbUnzipHelper::ReadSource(void* Buffer, int32_t Count) {
    const int32_t Got = FSourceRef->Read(Buffer, Count);
    if (Got > 0) FSourcePos += Got;
    return Got;
}

void TAbUnzipHelper::ReadChunk() {
    if (FInputLeft == 0) {
        // Every byte of the item has been taken: FCurrentByte keeps the last one.
        FInputEnd = true;
        FInputPos = FInputCount + 1;
        return;
    }
    SwitchDiskIfNeeded();
    bool Short = false;
    const int32_t N = AvailableFromSource(std::min(FInputLeft, InputChunkSize), Short);
    FInputCount = (N > 0) ? ReadSource(FInput, N) : 0;
    if (FInputCount <= 0) {
        FInputCount = 0;
        throw EAbReadError();
    }
    if (FDecryptor != nullptr) FDecryptor->DecodeBuffer(FInput, FInputCount);
    FInputLeft -= FInputCount;
    FInputEnd = !Short && FSourcePos == FSourceSize;
    FCurrentByte = FInput[0];
    FInputPos = 2;
}

int32_t TAbUnzipHelper::ReadBitsFromInput(int32_t N) {
    if (FInputCount - FInputPos >= 1) {
        // At least two bytes are left in the chunk, all a request of up to 16 bits can need
        // beyond the bits still held: take them at once. The state afterwards is the one the
        // byte-by-byte way below leaves: the last byte taken, shifted past the bits used.
        int32_t Have = FBitsInByte;
        uint32_t Held = Have != 0 ? FCurrentByte : 0;  // with no bits held, the byte is spent
        while (Have < N) {
            Held |= uint32_t(FInput[FInputPos++ - 1]) << Have;
            Have += 8;
        }
        FCurrentByte = static_cast<uint8_t>(Held >> N);
        FBitsInByte = static_cast<uint8_t>(Have - N);
        return static_cast<int32_t>(Held & ((uint32_t(1) << N) - 1));
    }
    if (FBitsInByte == 0) {
        NextByte();
        FBitsInByte = 8;
    }
    int32_t Result = 0;
    int32_t Shift = 0;
    for (;;) {
        if (N < FBitsInByte) {
            Result |= (FCurrentByte & ((1 << N) - 1)) << Shift;
            FCurrentByte = static_cast<uint8_t>(FCurrentByte >> N);
            FBitsInByte = static_cast<uint8_t>(FBitsInByte - N);
            return Result;
        }
        if (N == FBitsInByte) {
            Result |= FCurrentByte << Shift;
            FCurrentByte = 0;
            FBitsInByte = 0;
            return Result;
        }
        // The bits of this byte are not enough: keep them and go on with the next byte.
        const int32_t Kept = FBitsInByte;
        Result |= FCurrentByte << Shift;
        Shift += Kept;
        N -= Kept;
        NextByte();
        FBitsInByte = 8;
    }
}

// ---- Output ----------------------------------------------------------------------------------

void TAbUnzipHelper::MakeOutputRoom() {
    uint8_t* const Base = FOutBuffer.get();
    if (FPending + FPendingCount + PendingSize + OutputSlack <= Base + OutBufferSize) return;
    std::memmove(Base, FPending - WindowSize, static_cast<size_t>(WindowSize + FPendingCount));
    FPending = Base + WindowSize;
    // More than WindowSize bytes have been produced by now: all of the front is history.
    FHistoryStart = Base;
}

void TAbUnzipHelper::ClearHistoryFront() {
    uint8_t* const Base = FOutBuffer.get();
    std::memset(Base, 0, static_cast<size_t>(FHistoryStart - Base));
    FHistoryStart = Base;
}

void TAbUnzipHelper::FlushPendingPart(int32_t Count) {
    if (Count > 0) {
        // A target that takes fewer bytes than it was given (a full disk) must fail the item:
        // the CRC is computed over what was decoded, so an unchecked short write would leave a
        // truncated file that passes its check.
        FSink->WriteBuffer(FPending, Count);
        AbUpdateCRC32Fast(FRunningCRC, FPending, static_cast<uint32_t>(Count));
        FFlushedCount += Count;
        FPending += Count;
        FPendingCount -= Count;
        MakeOutputRoom();
    }
    const uint8_t Percent = Percentage(FFlushedCount, FExpectedSize);
    if (Percent == FLastPercent) return;
    try {
        bool Abort = false;
        ReportProgress(Percent, Abort);
        if (Abort) throw EAbUserAbort();
    } catch (...) {
        // Whatever is still pending was decoded past the point where decoding stopped.
        FPendingCount = 0;
        throw;
    }
}

void TAbUnzipHelper::FlushPending() { FlushPendingPart(FPendingCount); }

// ---- Stored items ----------------------------------------------------------------------------

void TAbUnzipHelper::CopyStored() {
    // Stored data goes from the archive to the sink in blocks of StoredChunkSize bytes, read
    // into the output buffer, which stored items do not use otherwise: with 4096-byte blocks
    // the copy of a large item costs mostly calls into the system. The body runs at least
    // once, like the loop it mirrors; for an empty item it reads and writes nothing.
    uint8_t* const Block = FOutBuffer.get();
    int32_t Count = 0;
    do {
        SwitchDiskIfNeeded();
        bool Short = false;
        const int32_t N = AvailableFromSource(std::min(FInputLeft, StoredChunkSize), Short);
        Count = 0;
        if (N > 0) {
            Count = ReadSource(Block, N);
            if (Count <= 0) throw EAbReadError();
            if (FDecryptor != nullptr) FDecryptor->DecodeBuffer(Block, Count);
            AbUpdateCRC32Fast(FRunningCRC, Block, static_cast<uint32_t>(Count));
        } else if (FInputLeft != 0) {
            // The archive stream ends inside the item, or the item claims a size no stream of
            // ours can hold (2 GB or more reads as negative): either way nothing more can be
            // read, and looping on an empty read would never end.
            throw EAbReadError();
        }
        FSink->WriteBuffer(Block, Count);  // a short write fails, as above
        FFlushedCount += Count;
        FInputLeft -= Count;
        bool Abort = false;
        ReportProgress(Percentage(FFlushedCount, FExpectedSize), Abort);
        if (Abort) throw EAbUserAbort();
    } while (FInputLeft != 0);
    FPendingCount = 0;
}

// ---- The run ---------------------------------------------------------------------------------

void TAbUnzipHelper::FinishOutput() {
    FlushPending();
    if (FWindowStream) {
        auto* Window = static_cast<TabSlidingWindowStream*>(FWindowStream.get());
        Window->bsWriteAll();
        FSink = FTarget;
        FWindowStream.reset();
    }
}

uint32_t TAbUnzipHelper::Execute() {
    FBitsInByte = 0;
    FCurrentByte = 0;
    FInputCount = 0;
    FFlushedCount = 0;
    FPendingCount = 0;
    FInputEnd = false;

    if (FMethod >= 2 && FMethod <= 6) {
        FWindowStream = std::make_unique<TabSlidingWindowStream>(FTarget);
        FSink = FWindowStream.get();
    } else {
        FSink = FTarget;
    }
    FInputLeft = FPackedSize;
    FInputPos = InputChunkSize + 1;

    try {
        if (FDecryptor != nullptr) {
            FDecryptor->ReadEncryptionHeader();
            FInputLeft -= EncryptionHeaderSize;
        }
        switch (FMethod) {
            case 0: CopyStored(); break;
            case 1: Unshrink(); break;
            case 2:
            case 3:
            case 4:
            case 5: Unreduce(); break;
            case 6: Explode(); break;
            case 8: Inflate(); break;
            default: throw EAbZipInvalidMethod();
        }
    } catch (...) {
        // The output produced so far still goes to the target. Should that fail in turn, its
        // error replaces the one under way. A flush that fails leaves the window's last chunks
        // unwritten, as the stream is then abandoned.
        try {
            FinishOutput();
        } catch (...) {
            if (FWindowStream) AbandonWindow();
            throw;
        }
        throw;
    }
    try {
        FinishOutput();
    } catch (...) {
        if (FWindowStream) AbandonWindow();
        throw;
    }
    return ~FRunningCRC;
}

void TAbUnzipHelper::AbandonWindow() {
    static_cast<TabSlidingWindowStream*>(FWindowStream.get())->Abandon();
    FSink = FTarget;
    FWindowStream.reset();
}

uint32_t AbDecompress(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target) {
    TAbUnzipHelper Helper(Request, Source, Target);
    return Helper.Execute();
}

// ---- DecompressItem --------------------------------------------------------------------------

namespace {

// The disks of a spanned set that an item's data crosses: opens the next one when the driver
// asks, and leaves the archive's current disk on the last one reached however the item ends,
// so that the next item knows whether its disk must be opened.
class TAbItemDisks {
public:
    explicit TAbItemDisks(TAbZipArchive& Archive) : FArchive(Archive), FDisk(Archive.CurrentDisk()) {}
    ~TAbItemDisks() { FArchive.SetCurrentDisk(FDisk); }
    TAbItemDisks(const TAbItemDisks&) = delete;
    TAbItemDisks& operator=(const TAbItemDisks&) = delete;

    // Source is the archive's stream variable. The disk counts as reached even when opening
    // it fails.
    void OpenNext(TStream*& Source, bool& Abort) {
        ++FDisk;
        if (dynamic_cast<TFileStream*>(Source) == nullptr) throw EAbZipBadSpanStream();
        FArchive.OpenSpanDisk(FDisk, Source, Abort);
    }

private:
    TAbZipArchive& FArchive;
    uint16_t FDisk;
};

}  // namespace

void AbGoToItemDisk(TAbZipArchive& Archive, TAbZipItem& Item) {
    if (!Archive.Spanned() || Item.DiskNumberStart() == Archive.CurrentDisk()) return;
    Archive.SetCurrentDisk(Item.DiskNumberStart());
    if (dynamic_cast<TFileStream*>(Archive.Stream()) == nullptr) throw EAbZipBadSpanStream();
    bool Abort = false;
    Archive.OpenSpanDisk(Archive.CurrentDisk(), Archive.Stream(), Abort);
    if (Abort) throw EAbUserAbort();
}

void DecompressItem(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target) {
    if (Target == nullptr) throw EAbBadStream();
    if ((Item.VersionNeededToExtract() & 0xFF) > TAbUnzipHelper::HighestVersionNeeded) throw EAbZipVersion();
    AbGoToItemDisk(Archive, Item);

    // The local header only has to be there and be one; the central record has the values.
    Archive.Stream()->Seek(static_cast<int32_t>(Item.RelativeOffset()), soFromBeginning);
    {
        TAbZipLocalFileHeader LocalHeader;
        LocalHeader.ReadFrom(*Archive.Stream());
    }

    // A memory target is sized to the item before the first byte is decoded, but never beyond
    // what the item's data present in the archive could produce (deflate gives at most 1032
    // bytes per byte): a size field alone must not become memory. A larger item grows the
    // stream as it is written.
    if (auto* Memory = dynamic_cast<TMemoryStream*>(Target)) {
        TStream& Source = *Archive.Stream();
        const int64_t Present = std::max<int64_t>(0, int64_t(Source.GetSize()) - Source.GetPosition());
        const int64_t Data = std::min<int64_t>(Item.GetCompressedSize(), Present);
        const int64_t Claim = Item.GetUncompressedSize();
        Memory->SetSize(static_cast<int32_t>(std::min<int64_t>({Claim, Data * 1032 + 258, INT32_MAX})));
    }

    TAbZDecoder* Decryptor = nullptr;
    if (Item.GetIsEncrypted()) Decryptor = &Archive.AttachDecoder(Item);

    TAbUnzipRequest Request;
    Request.Method = Item.CompressionMethod();
    Request.PackedSize = static_cast<int32_t>(Item.GetCompressedSize());
    Request.ExpectedSize = static_cast<int32_t>(Item.GetUncompressedSize());
    Request.DictionaryKind = Item.ImplodeDictionarySize();
    Request.TreeCount = Item.ImplodeTreeCount();
    Request.Decryptor = Decryptor;
    Request.OnProgress = Archive.OnProgress;
    std::optional<TAbItemDisks> Disks;
    if (Archive.Spanned()) {
        Disks.emplace(Archive);
        Request.OnNextDisk = [&Disks](TStream*& Source, bool& Abort) { Disks->OpenNext(Source, Abort); };
    }
    if (AbDecompress(Request, Archive.Stream(), Target) != Item.GetCRC32()) throw EAbZipBadCRC();
}
