// The unzip driver: input chunks, pending output, CRC-32 and progress, stored items; the
// decoding entry AbDecompress, and the extract-to-stream entry DecompressItem over it.
//
// Input. The decoders take the item's compressed bytes as bits from the bit reader FIn
// (AbBitReader.h), which asks the driver for chunks of at most 4096 bytes, never more than the
// item has left; the driver reads them from the archive stream and decrypts them in place
// (stored items it copies itself, in blocks of 32 KB). A spanned set changes disk in the
// middle of an item when the current disk's stream has been read to its end: the driver asks
// its caller for the next one, and the archive side opens it (DecompressItem).
//
// Output. Decoded bytes collect in a pending buffer of 32768 bytes, which is written to the
// sink and run through the CRC-32 in one go when it is full and when the item's expected size
// has just been reached. Each flush reports progress, but only when the percentage differs
// from the last one reported; the handler can abort there.
//
// The expected size is also a limit, and a promise: data that ends before it fails the item
// as damaged too. Once it is reached the next flush comes after one more
// byte, and a byte past it fails the item as damaged, with the CRC error, unwritten: data that
// makes more than its records say (a lowered size field) is never decoded to its end, so a
// tiny declared size cannot fill a disk. Sound items never reach the extra flush; the decoders'
// loops are unchanged, the check is made once per flush.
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
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/AbZipCry.h"
#include "unzip/AbSWStm.h"
#include "zip/AbZipOverlaps.h"

namespace {

// A size field of 64 bits may claim more than any count can reach; such a claim is taken as
// 2^62, which no archive stream or output reaches either, and which leaves the counts room.
int64_t ClaimedSize(uint64_t Size) { return static_cast<int64_t>(std::min<uint64_t>(Size, uint64_t(1) << 62)); }

}  // namespace

TAbUnzipHelper::TAbUnzipHelper(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target)
    : FSink(Target),
      FTarget(Target),
      FExpectedSize(ClaimedSize(Request.ExpectedSize)),
      FSizeKnown(Request.ExpectedSize != TAbUnzipRequest::UnknownSize),
      FPackedSize(ClaimedSize(Request.PackedSize)),
      FMethod(Request.Method),
      FDecryptor(Request.Decryptor),
      FDictionaryKind(Request.DictionaryKind),
      FTreeCount(Request.TreeCount),
      FEndMarker(Request.EndMarker),
      FProgressHandler(Request.OnProgress),
      FNextDisk(Request.OnNextDisk),
      FSourceRef(Source) {
    FDeflate64 = FMethod == 9;
    if (FDeflate64) {
        FWindowRoom = Deflate64WindowSize;
        FOutputSlack = Deflate64OutputSlack;
        FOutBufferSize = FWindowRoom + OutputRoom + FOutputSlack;
    }
    // Every byte of the buffer is written before it is read (see ClearHistoryFront). A thread
    // that decodes item after item takes the buffer of the last one: for a small item the
    // allocation cost a good part of decoding it.
    if (!FDeflate64 && SpareOutBuffer()) FOutBuffer = std::move(SpareOutBuffer());
    if (!FOutBuffer) FOutBuffer.reset(new uint8_t[size_t(FOutBufferSize)]);
    FPending = FOutBuffer.get() + FWindowRoom;
    FHistoryStart = FPending;
}

TAbUnzipHelper::~TAbUnzipHelper() {
    if (!FDeflate64) SpareOutBuffer() = std::move(FOutBuffer);
}

std::unique_ptr<uint8_t[]>& TAbUnzipHelper::SpareOutBuffer() {
    thread_local std::unique_ptr<uint8_t[]> Spare;
    return Spare;
}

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

// ---- Output ----------------------------------------------------------------------------------

void TAbUnzipHelper::UseDirectOutput() {
    // Deflate makes at most 1032 bytes of one: a size beyond that of the data present is a
    // damaged record, and must not become memory. (Divided, as a claimed size times 1032
    // would not fit.)
    if (FExpectedSize == 0 || FDataSize < 0 || (FExpectedSize - 258) / 1032 > FDataSize) return;
    // Room for every byte up to the expected size, the one past it that fails the item, and
    // what the copies write beyond their end; but at first no more than the data plausibly
    // makes, since the size may lie up to the ratio of a run of zeros. Most items fit that at
    // once; the others grow it in MakeOutputRoom.
    const int64_t Whole = FExpectedSize + 1 + FOutputSlack;
    const int64_t Room = std::min(Whole, AbPlausibleOutput(FDataSize) + FOutputSlack);
    uint8_t* const Window = FTarget->DirectWindow(Room);
    if (Window == nullptr) return;
    FDirect = true;
    FPending = Window;
    FHistoryStart = Window;
    FDirectEnd = Window + Room;
}

void TAbUnzipHelper::GrowDirect() {
    // Asked from the target's position, which is FPending's place: the bytes before it are
    // the target's already, those pending lie in the window it gave.
    const int64_t Whole = FExpectedSize - FFlushedCount + 1 + FOutputSlack;
    // Room from FPending on as large as the window was, which doubles it: geometric growth,
    // so that an item of any size moves its bytes about twice in all.
    const int64_t Held = FDirectEnd - FHistoryStart;
    const int64_t Room = std::min(Whole, std::max<int64_t>(Held, FPendingCount + PendingSize + FOutputSlack));
    uint8_t* const Window = Room > FDirectEnd - FPending ? FTarget->DirectWindow(Room) : nullptr;
    if (Window == nullptr) {
        LeaveDirect();
        return;
    }
    FHistoryStart = Window - (FPending - FHistoryStart);
    FPending = Window;
    FDirectEnd = Window + Room;
}

void TAbUnzipHelper::LeaveDirect() {
    // In the window the history is every byte flushed so far, from its start.
    const int32_t Keep = static_cast<int32_t>(std::min<int64_t>(FPending - FHistoryStart, FWindowRoom));
    uint8_t* const To = FOutBuffer.get() + FWindowRoom;
    std::memcpy(To - Keep, FPending - Keep, static_cast<size_t>(Keep + FPendingCount));
    FPending = To;
    FHistoryStart = To - Keep;
    FDirect = false;
}

void TAbUnzipHelper::MakeOutputRoom() {
    if (FDirect) {
        if (FPending + FPendingCount + PendingSize + FOutputSlack <= FDirectEnd) return;
        // Room for the whole item was there from the start: nothing more can come.
        if (FDirectEnd - FPending >= FExpectedSize - FFlushedCount + 1 + FOutputSlack) return;
        GrowDirect();
        if (FDirect) return;
    }
    uint8_t* const Base = FOutBuffer.get();
    if (FPending + FPendingCount + PendingSize + FOutputSlack <= Base + FOutBufferSize) return;
    // Deflate64 can get here before a whole window has been produced (a long copy leaves much
    // pending): what the move takes as history must then be zeros, not unwritten memory.
    if (FHistoryStart > FPending - FWindowRoom) ClearHistoryFront();
    std::memmove(Base, FPending - FWindowRoom, static_cast<size_t>(FWindowRoom + FPendingCount));
    FPending = Base + FWindowRoom;
    FHistoryStart = Base;
}

void TAbUnzipHelper::ClearHistoryFront() {
    if (FDirect) LeaveDirect();
    uint8_t* const Base = FOutBuffer.get();
    std::memset(Base, 0, static_cast<size_t>(FHistoryStart - Base));
    FHistoryStart = Base;
}

void TAbUnzipHelper::FlushPendingPart(int32_t Count) {
    const bool PastExpected = FFlushedCount + Count > FExpectedSize;
    if (PastExpected) Count = static_cast<int32_t>(std::max<int64_t>(FExpectedSize - FFlushedCount, 0));
    if (Count > 0) {
        // A target that takes fewer bytes than it was given (a full disk) must fail the item:
        // the CRC is computed over what was decoded, so an unchecked short write would leave a
        // truncated file that passes its check.
        if (FDirect)
            FTarget->CommitDirect(Count);
        else
            FSink->WriteBuffer(FPending, Count);
        AbUpdateCRC32Fast(FRunningCRC, FPending, static_cast<uint32_t>(Count));
        FFlushedCount += Count;
        FPending += Count;
        FPendingCount -= Count;
        MakeOutputRoom();
    }
    if (PastExpected) {
        FPendingCount = 0;
        throw EAbZipBadCRC();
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

void TAbUnzipHelper::PutBytes(const uint8_t* Data, int32_t Count) {
    while (Count > 0) {
        // As many bytes as PutByte would take before its next flush.
        int64_t Room = PendingSize - FPendingCount;
        const int64_t ToExpected = FExpectedSize - FFlushedCount - FPendingCount;
        Room = std::min(Room, std::max<int64_t>(ToExpected, 1));
        const int32_t N = static_cast<int32_t>(std::min<int64_t>(Room, Count));
        std::memcpy(FPending + FPendingCount, Data, static_cast<size_t>(N));
        FPendingCount += N;
        Data += N;
        Count -= N;
        if (FPendingCount == PendingSize || FFlushedCount + FPendingCount >= FExpectedSize) FlushPending();
    }
}

// ---- Stored items ----------------------------------------------------------------------------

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
    if (FMethod >= 2 && FMethod <= 6) {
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

    try {
        if (FDecryptor != nullptr) {
            FDecryptor->ReadEncryptionHeader();
            // An item too short for its header and trailer has lost bytes: its data cannot be
            // checked, so it fails as damaged.
            if (FDecryptor->TrailerSize() > 0 && FDataSize < 0) throw EAbZipBadCRC();
        }
        switch (FMethod) {
            case 0: CopyStored(); break;
            case 1: Unshrink(); break;
            case 2:
            case 3:
            case 4:
            case 5: Unreduce(); break;
            case 6: Explode(); break;
            case 8:
            case 9: Inflate(); break;
            case 12: Bzip2(); break;
            case 14: Lzma(); break;
            default: throw EAbZipInvalidMethod();
        }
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

// ---- DecompressItem --------------------------------------------------------------------------

namespace {

// The disks of a spanned set that an item's data crosses: opens the next one when the driver
// asks, and leaves the archive's current disk on the last one opened however the item ends,
// so that the next item knows whether its disk must be opened.
class TAbItemDisks {
public:
    explicit TAbItemDisks(TAbZipArchive& Archive) : FArchive(Archive), FDisk(Archive.CurrentDisk()) {}
    ~TAbItemDisks() { FArchive.SetCurrentDisk(FDisk); }
    TAbItemDisks(const TAbItemDisks&) = delete;
    TAbItemDisks& operator=(const TAbItemDisks&) = delete;

    // Source is the archive's stream variable. A disk that fails to open is not reached: the
    // archive is left without a stream and on the disk before, so that the next item opens its
    // own disk again rather than read through a stream that is not there.
    void OpenNext(TStream*& Source, bool& Abort) {
        if (dynamic_cast<TFileStream*>(Source) == nullptr) throw EAbZipBadSpanStream();
        const uint16_t Next = static_cast<uint16_t>(FDisk + 1);
        FArchive.OpenSpanDisk(Next, Source, Abort);
        FDisk = Next;
    }

private:
    TAbZipArchive& FArchive;
    uint16_t FDisk;
};

}  // namespace

void AbSeekToLocalHeader(TStream& Stream, const TAbZipItem& Item) {
    AbSeekToLocalHeader(Stream, Item.RelativeOffset64());
}

void AbSeekToLocalHeader(TStream& Stream, uint64_t Offset) {
    if (Offset > uint64_t(INT64_MAX) || Stream.Seek64(static_cast<int64_t>(Offset), soFromBeginning) < 0)
        Stream.Seek64(0, soFromEnd);
}

void AbGoToItemDisk(TAbZipArchive& Archive, TAbZipItem& Item) {
    if (!Archive.Spanned()) return;
    TStream*& Stream = Archive.Stream();
    // A disk change that failed (here or in the middle of an item) leaves no stream: then even
    // the current disk must be opened again.
    if (Stream != nullptr && Item.DiskNumberStart() == Archive.CurrentDisk()) return;
    if (Stream != nullptr && dynamic_cast<TFileStream*>(Stream) == nullptr) throw EAbZipBadSpanStream();
    bool Abort = false;
    Archive.OpenSpanDisk(Item.DiskNumberStart(), Stream, Abort);
    if (Abort) throw EAbUserAbort();
    // Only now: a disk that could not be opened must not pass for the current one, or the next
    // item on it would read through the missing stream.
    Archive.SetCurrentDisk(Item.DiskNumberStart());
}

TAbUnzipRequest AbItemRequest(const TAbZipItem& Item) {
    // An AES item names its actual method in its extra field.
    uint16_t Method = Item.CompressionMethod();
    if (Method == Ab_ZipAesMethod && Item.GetIsEncrypted()) {
        const auto Aes = Item.AesInfo();
        if (!Aes || Aes->Method > 0xFF) throw EAbZipInvalidMethod();
        Method = Aes->Method;
    }
    TAbUnzipRequest Request;
    Request.Method = static_cast<uint8_t>(Method);
    Request.PackedSize = Item.GetCompressedSize();
    // A record's size is always a promise, all ones included.
    Request.ExpectedSize = std::min<uint64_t>(Item.GetUncompressedSize(), TAbUnzipRequest::UnknownSize - 1);
    Request.DictionaryKind = Item.ImplodeDictionarySize();
    Request.TreeCount = Item.ImplodeTreeCount();
    Request.EndMarker = (Item.GeneralPurposeBitFlag() & 0x0002) != 0;
    return Request;
}

void DecompressItem(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target) {
    if (Target == nullptr) throw EAbBadStream();
    if ((Item.VersionNeededToExtract() & 0xFF) > TAbUnzipHelper::HighestVersionNeeded) throw EAbZipVersion();
    AbGoToItemDisk(Archive, Item);

    // The local header only has to be there and be one, and leave the item's data clear of the
    // others'; the central record has the values.
    AbSeekToLocalHeader(*Archive.Stream(), Item);
    {
        TAbZipLocalFileHeader LocalHeader;
        LocalHeader.ReadFrom(*Archive.Stream());
        AbCheckItemBytes(Item.LocalHeaderRoom(), LocalHeader);
    }

    // A memory target is sized to the item before the first byte is decoded, but never beyond
    // what the item's data present in the archive plausibly makes: a size field alone must not
    // become memory. A larger item grows the stream as it is written.
    if (auto* Memory = dynamic_cast<TMemoryStream*>(Target)) {
        TStream& Source = *Archive.Stream();
        const int64_t Position = Source.Seek64(0, soFromCurrent);
        const int64_t Present = std::max<int64_t>(0, Source.Seek64(0, soFromEnd) - Position);
        Source.Seek64(Position, soFromBeginning);
        const int64_t Data = static_cast<int64_t>(std::min<uint64_t>(Item.GetCompressedSize(), uint64_t(Present)));
        const int64_t Claim = static_cast<int64_t>(std::min<uint64_t>(Item.GetUncompressedSize(), INT32_MAX));
        Memory->SetSize(static_cast<int32_t>(std::min<int64_t>({Claim, AbPlausibleOutput(Data), INT32_MAX})));
    }

    TAbUnzipRequest Request = AbItemRequest(Item);
    TAbDecryptor* Decryptor = nullptr;
    if (Item.GetIsEncrypted()) Decryptor = &Archive.AttachDecoder(Item);
    Request.Decryptor = Decryptor;
    Request.OnProgress = Archive.OnProgress;
    std::optional<TAbItemDisks> Disks;
    if (Archive.Spanned()) {
        Disks.emplace(Archive);
        Request.OnNextDisk = [&Disks](TStream*& Source, bool& Abort) { Disks->OpenNext(Source, Abort); };
    }
    const uint32_t Crc = AbDecompress(Request, Archive.Stream(), Target);
    if ((Decryptor == nullptr || Decryptor->ChecksCrc()) && Crc != Item.GetCRC32()) throw EAbZipBadCRC();
}
