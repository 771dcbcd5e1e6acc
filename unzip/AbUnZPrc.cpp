// The unzip driver (AbUnzipDriver.h): the source side of one item's decoding, stored items, the
// run, and the decoding entry AbDecompress. The decoders' side, the pending output with the
// CRC-32 and progress, is the I/O object's (AbDecodeIO.cpp); the zip side (the item's disk, its
// local header, the request from its records) is in AbUnzipItem.cpp.
//
// Input. The decoders take the item's compressed bytes as bits from the bit reader FIn
// (AbBitReader.h), which asks the driver for chunks of at most 4096 bytes, never more than the
// item has left; the driver reads them from the archive stream and decrypts them in place
// (stored items it copies itself, in blocks of 32 KB). A spanned set changes disk in the
// middle of an item when the current disk's stream has been read to its end: the driver asks
// its caller for the next one, and the archive side opens it (DecompressItem, AbUnzipItem.cpp).
//
// The expected size is also a promise: data that ends before it fails the item as damaged at
// the end of the run. And a limit (AbDecodeIO.h): a byte past it fails the item as damaged,
// with the CRC error, unwritten, so data that makes more than its records say (a lowered size
// field) is never decoded to its end, and a tiny declared size cannot fill a disk. Sound items
// never reach the extra flush; the decoders' loops are unchanged, the check is made once per
// flush. Stored items, copied here, keep the same limit.
//
// The size and position of the archive stream are asked once per stream and then followed,
// since only this driver reads the stream while an item is decoded; a chunk then costs one
// read and no seeks.

#include "unzip/AbUnzipDriver.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/AbZipCry.h"
#include "unzip/AbInflateParallel.h"
#include "unzip/AbMethods.h"
#include "unzip/AbSWStm.h"

TAbUnzipHelper::TAbUnzipHelper(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target)
    : TAbDecodeIO(Request, *this, Target, HistoryRoom(AbFindMethod(Request.Method))),
      FPackedSize(ClaimedSize(Request.PackedSize)),
      FSizeKnown(Request.ExpectedSize != TAbUnzipRequest::UnknownSize),
      FDecryptor(Request.Decryptor),
      FNextDisk(Request.OnNextDisk),
      FSourceRef(Source) {}

TAbUnzipHelper::~TAbUnzipHelper() = default;

int32_t TAbUnzipHelper::HistoryRoom(const TAbMethod* Method) {
    return Method != nullptr && Method->History > WindowSize ? Method->History : WindowSize;
}

// ---- Input -----------------------------------------------------------------------------------

void TAbUnzipHelper::RefreshSourceInfo() {
    TStream* Source = FSourceRef;
    if (Source == FSourceSeen) return;
    FSourceSeen = Source;
    // Position, end, back: one seek fewer than GetPosition and GetSize.
    FSourcePos = Source->Seek64(0, soFromCurrent);
    FSourceSize = Source->Seek64(0, soFromEnd);
    Source->Seek64(FSourcePos, soFromBeginning);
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
    const int64_t Left = FSourceSize - FSourcePos;
    Short = Wanted >= Left;
    return Short ? static_cast<int32_t>(std::max<int64_t>(Left, 0)) : Wanted;
}

int32_t TAbUnzipHelper::ReadSource(void* Buffer, int32_t Count) {
    const int32_t Got = FSourceRef->Read(Buffer, Count);
    if (Got > 0) FSourcePos += Got;
    return Got;
}

const uint8_t* TAbUnzipHelper::ReadChunk(uint8_t* Buffer, int32_t Wanted, int32_t Most, int32_t& Got,
                                         bool& SourceEnded) {
    SwitchDiskIfNeeded();
    bool Short = false;
    const uint8_t* At = nullptr;
    Got = 0;
    // Encrypted bytes are decrypted where they lie, which must be our buffer.
    if (FDecryptor == nullptr) {
        const int32_t N = AvailableFromSource(Most, Short);
        if (N > 0) At = FSourceRef->ReadInPlace(N, Got);
        if (At != nullptr) FSourcePos += Got;
    }
    if (At == nullptr) {
        const int32_t N = AvailableFromSource(Wanted, Short);
        Got = (N > 0) ? ReadSource(Buffer, N) : 0;
        At = Buffer;
    }
    if (Got <= 0) throw EAbReadError();
    FDataRead += Got;
    if (FDecryptor != nullptr) FDecryptor->DecodeBuffer(Buffer, Got);
    SourceEnded = !Short && FSourcePos == FSourceSize;
    return At;
}

// ---- Stored items ----------------------------------------------------------------------------

void AbCopyStored(TAbDecodeIO& IO) { static_cast<TAbUnzipHelper&>(IO).CopyStored(); }

void TAbUnzipHelper::CopyStored() {
    // Stored data goes from the archive to the sink in blocks of StoredChunkSize bytes, read
    // into the output buffer, which stored items do not use otherwise: with 4096-byte blocks
    // the copy of a large item costs mostly calls into the system. The body runs at least
    // once, like the loop it mirrors; for an empty item it reads and writes nothing.
    //
    // A stored item's data is its output, so data longer than the expected size is damage, as
    // for the other methods: no more than one byte past that size is read, and that byte, when
    // the archive has it, fails the item with the CRC error; the bytes within the size are
    // written first. (A sound item's data ends at its size, so its reads stay the same.)
    uint8_t* const Block = FOutBuffer.get();
    int64_t Left = FIn.ItemLeft();
    int32_t Count = 0;
    do {
        SwitchDiskIfNeeded();
        bool Short = false;
        const int64_t Wanted = std::min<int64_t>({Left, StoredChunkSize, FExpectedSize - FFlushedCount + 1});
        const int32_t N = AvailableFromSource(static_cast<int32_t>(Wanted), Short);
        Count = 0;
        if (N > 0) {
            Count = ReadSource(Block, N);
            if (Count <= 0) throw EAbReadError();
            FDataRead += Count;
            if (FDecryptor != nullptr) FDecryptor->DecodeBuffer(Block, Count);
            if (FFlushedCount + Count > FExpectedSize) {
                const int32_t Within = static_cast<int32_t>(FExpectedSize - FFlushedCount);
                FSink->WriteBuffer(Block, Within);
                FFlushedCount += Within;
                throw EAbZipBadCRC();
            }
            AbUpdateCRC32Fast(FRunningCRC, Block, static_cast<uint32_t>(Count));
        } else if (Left != 0) {
            // The archive stream ends inside the item (an item may claim up to 4 GB - 1 bytes,
            // more than any archive stream of ours holds): nothing more can be read, and
            // looping on an empty read would never end.
            throw EAbReadError();
        }
        FSink->WriteBuffer(Block, Count);  // a short write fails, as above
        FFlushedCount += Count;
        Left -= Count;
        bool Abort = false;
        ReportProgress(Percentage(FFlushedCount, FExpectedSize), Abort);
        if (Abort) throw EAbUserAbort();
    } while (Left != 0);
    FPendingCount = 0;
}

// ---- One item on several threads ---------------------------------------------------------------

// Left out where every item is inflated on one thread (the launcher's engine, built for size):
// built, it would be linked whether called or not.
#ifndef AB_INFLATE_ONE_THREAD

namespace {

// The item's data in a memory stream, or in a file read by place.
class TAbItemBytes : public TAbInflateSource {
public:
    TAbItemBytes(const uint8_t* Memory, THandleStream* File, int64_t Start)
        : FMemory(Memory), FFile(File), FStart(Start) {}
    const uint8_t* Memory() const override { return FMemory; }
    bool ReadAt(int64_t Offset, uint8_t* Buffer, int32_t Count) const override {
        // A reader of its own, by place: the archive's stream does not move.
        THandleStream Reader(FFile->Handle(), FStart + Offset);
        while (Count > 0) {
            const int32_t Got = Reader.Read(Buffer, Count);
            if (Got <= 0) return false;
            Buffer += Got;
            Count -= Got;
        }
        return true;
    }

private:
    const uint8_t* FMemory;
    THandleStream* FFile;
    int64_t FStart;
};

}  // namespace

bool TAbUnzipHelper::InflateOnThreads() {
    // Not for encrypted data (decrypted as it is read, in order), nor across disks.
    // The size first: ItemThreads counts the processors, a cost small items need not pay.
    if (FExpectedSize < AbInflateParallelSettings().MinimumSize || FDecryptor != nullptr || FNextDisk ||
        ItemThreads() < 2)
        return false;
    TStream* const Source = FSourceRef;
    const uint8_t* Memory = nullptr;
    auto* File = dynamic_cast<THandleStream*>(Source);
    if (auto* InMemory = dynamic_cast<TCustomMemoryStream*>(Source))
        Memory = static_cast<const uint8_t*>(InMemory->Memory());
    else if (File == nullptr || !File->Positioned())
        return false;
    // All of the item's data must be there: a source that ends inside it fails as it would on
    // one thread, read in order.
    const int64_t Start = Source->Seek64(0, soFromCurrent);
    const int64_t End = Source->Seek64(0, soFromEnd);
    Source->Seek64(Start, soFromBeginning);
    FSourceSeen = nullptr;
    if (Start < 0 || End - Start < FDataSize) return false;
    if (Memory != nullptr) Memory += Start;
    const TAbItemBytes Bytes(Memory, File, Start);
    const std::function<void(int64_t)> RestartAt = [this, Start](int64_t Byte) {
        FSourceRef->Seek64(Start + Byte, soFromBeginning);
        FSourceSeen = nullptr;
        FDataRead = Byte;
        FIn.Start(FDataSize - Byte);
    };
    return AbInflateParallel(*this, Bytes, FDataSize, ItemThreads(), RestartAt);
}
#endif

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
    // The counts start at zero with the helper, which decodes one item: a test can start them
    // elsewhere (TAbUnzipTestAccess), to reach the counts of an item of gigabytes quickly.
    const TAbMethod* const Method = AbFindMethod(FMethod);
    if (Method != nullptr && Method->WritesThroughWindow) {
        FWindowStream = std::make_unique<TabSlidingWindowStream>(FTarget);
        FSink = FWindowStream.get();
    } else {
        FSink = FTarget;
    }
    // The encryption header is read before the data, straight from the stream; the trailer
    // after it (CheckTrailer).
    FDataSize = FPackedSize;
    if (FDecryptor != nullptr) FDataSize -= FDecryptor->HeaderSize() + FDecryptor->TrailerSize();
    FIn.Start(FDataSize);
    // Only where the room it would give a memory target is more than the least.
    if (FDataSize > (int64_t(1) << 17)) {
        TStream* const Source = FSourceRef;
        const int64_t Start = Source->Seek64(0, soFromCurrent);
        const int64_t End = Start >= 0 ? Source->Seek64(0, soFromEnd) : -1;
        if (Start >= 0) Source->Seek64(Start, soFromBeginning);
        if (End >= Start && Start >= 0) FDataHere = End - Start;
    }

    try {
        if (FDecryptor != nullptr) {
            FDecryptor->ReadEncryptionHeader();
            // An item too short for its header and trailer has lost bytes: its data cannot be
            // checked, so it fails as damaged.
            if (FDecryptor->TrailerSize() > 0 && FDataSize < 0) throw EAbZipBadCRC();
        }
        // A method known by its name only fails here, after the password was checked, as one
        // that has no row at all.
        if (Method == nullptr || Method->Decode == nullptr) throw EAbZipInvalidMethod();
#ifdef AB_INFLATE_ONE_THREAD
        Method->Decode(*this);
#else
        if (!(FMethod == 8 && InflateOnThreads())) Method->Decode(*this);
#endif
        if (FDecryptor != nullptr && FDecryptor->TrailerSize() > 0) CheckTrailer();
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
    // Data that makes fewer bytes than the records say is damaged as surely as data that makes
    // more, even where the CRC-32 fits the bytes made: the file would be cut short.
    if (FSizeKnown && FFlushedCount < FExpectedSize) throw EAbZipBadCRC();
    return ~FRunningCRC;
}

void TAbUnzipHelper::ReadRaw(uint8_t* Buffer, int32_t Count) {
    while (Count > 0) {
        SwitchDiskIfNeeded();
        bool Short = false;
        const int32_t N = AvailableFromSource(Count, Short);
        const int32_t Got = (N > 0) ? ReadSource(Buffer, N) : 0;
        if (Got <= 0) throw EAbReadError();
        Buffer += Got;
        Count -= Got;
    }
}

void TAbUnzipHelper::CheckTrailer() {
    // The code covers all of the data, also bytes a decoder did not need (a deflate stream
    // that ended early): they are read and go through the decryptor, unused.
    uint8_t Scratch[TAbBitReader::ChunkSize];
    while (FDataRead < FDataSize) {
        const int32_t N = static_cast<int32_t>(std::min<int64_t>(FDataSize - FDataRead, TAbBitReader::ChunkSize));
        ReadRaw(Scratch, N);
        FDataRead += N;
        FDecryptor->DecodeBuffer(Scratch, N);
    }
    std::vector<uint8_t> Trailer(static_cast<size_t>(FDecryptor->TrailerSize()));
    ReadRaw(Trailer.data(), FDecryptor->TrailerSize());
    if (!FDecryptor->CheckTrailer(Trailer.data())) throw EAbZipBadCRC();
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
