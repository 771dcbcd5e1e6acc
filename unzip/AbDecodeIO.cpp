// The decoders' side of the unzip driver: the pending output, its flushes with the CRC-32 and
// progress, and the history in front of it (AbDecodeIO.h).

#include "unzip/AbDecodeIO.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "platform/Platform.h"

TAbDecodeIO::TAbDecodeIO(const TAbUnzipRequest& Request, TAbChunkSource& Source, TStream* Target, int32_t HistoryRoom)
    : FSink(Target),
      FTarget(Target),
      FExpectedSize(ClaimedSize(Request.ExpectedSize)),
      FMethod(Request.Method),
      FDictionaryKind(Request.DictionaryKind),
      FTreeCount(Request.TreeCount),
      FEndMarker(Request.EndMarker),
      FProgressHandler(Request.OnProgress),
      FIn(Source) {
    // The processors are counted when a decoder asks (see ItemThreads): counting them reads
    // the control groups' files, which for an archive of small items cost more than decoding.
    FRequestedThreads = Request.OnNextDisk ? 1 : Request.ItemThreads;
    FItemThreads = Request.OnNextDisk ? 1 : 0;
    if (HistoryRoom > WindowSize) {
        FWindowRoom = HistoryRoom;
        FOutputSlack = Deflate64OutputSlack;
        FOutBufferSize = FWindowRoom + OutputRoom + FOutputSlack;
    }
    // Every byte of the buffer is written before it is read (see ClearHistoryFront). A thread
    // that decodes item after item takes the buffer of the last one: for a small item the
    // allocation cost a good part of decoding it. Only buffers of the default size are kept.
    if (FOutBufferSize == DefaultOutBufferSize && SpareOutBuffer()) FOutBuffer = std::move(SpareOutBuffer());
    if (!FOutBuffer) FOutBuffer.reset(new uint8_t[size_t(FOutBufferSize)]);
    FPending = FOutBuffer.get() + FWindowRoom;
    FHistoryStart = FPending;
}

int32_t TAbDecodeIO::ItemThreads() const {
    // No more threads for one item than the processors: more would only hold more memory.
    if (FItemThreads == 0)
        FItemThreads = FRequestedThreads < 0 ? plat::ProcessorCount()
                                             : std::min(std::max(FRequestedThreads, 1), plat::ProcessorCount());
    return FItemThreads;
}

TAbDecodeIO::~TAbDecodeIO() {
    if (FOutBufferSize == DefaultOutBufferSize) SpareOutBuffer() = std::move(FOutBuffer);
}

std::unique_ptr<uint8_t[]>& TAbDecodeIO::SpareOutBuffer() {
    thread_local std::unique_ptr<uint8_t[]> Spare;
    return Spare;
}

void TAbDecodeIO::ReportProgress(uint8_t Progress, bool& Abort) {
    if (FProgressHandler && Progress != FLastPercent) {
        FLastPercent = Progress;
        FProgressHandler(Progress, Abort);
    }
}

void TAbDecodeIO::UseDirectOutput() {
    // Deflate makes at most 1032 bytes of one: a size beyond that of the data present is a
    // damaged record, and must not become memory. (Divided, as a claimed size times 1032
    // would not fit.)
    if (FExpectedSize == 0 || FDataSize < 0 || (FExpectedSize - 258) / 1032 > FDataSize) return;
    // Room for every byte up to the expected size, the one past it that fails the item, and
    // what the copies write beyond their end; but at first no more than the data present
    // plausibly makes, since the size may lie up to the ratio of a run of zeros and the
    // compressed size may claim data that is not there, and never more than the first room.
    // Most items fit that at once; the others grow it in MakeOutputRoom.
    const int64_t Whole = FExpectedSize + 1 + FOutputSlack;
    const int64_t Data = FDataHere >= 0 ? std::min(FDataSize, FDataHere) : FDataSize;
    const int64_t Room = std::min(Whole, std::min(AbPlausibleOutput(Data), AbFirstOutputRoom) + FOutputSlack);
    uint8_t* const Window = FTarget->DirectWindow(Room);
    if (Window == nullptr) return;
    FDirect = true;
    FPending = Window;
    FHistoryStart = Window;
    FDirectEnd = Window + Room;
}

void TAbDecodeIO::GrowDirect() {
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

void TAbDecodeIO::LeaveDirect() {
    // In the window the history is every byte flushed so far, from its start.
    const int32_t Keep = static_cast<int32_t>(std::min<int64_t>(FPending - FHistoryStart, FWindowRoom));
    uint8_t* const To = FOutBuffer.get() + FWindowRoom;
    std::memcpy(To - Keep, FPending - Keep, static_cast<size_t>(Keep + FPendingCount));
    FPending = To;
    FHistoryStart = To - Keep;
    FDirect = false;
}

void TAbDecodeIO::MakeOutputRoom() {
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

void TAbDecodeIO::ClearHistoryFront() {
    if (FDirect) LeaveDirect();
    uint8_t* const Base = FOutBuffer.get();
    std::memset(Base, 0, static_cast<size_t>(FHistoryStart - Base));
    FHistoryStart = Base;
}

void TAbDecodeIO::FlushPendingPart(int32_t Count) {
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
        const int32_t Counted = std::min(FCrcDone, Count);
        AbUpdateCRC32Fast(FRunningCRC, FPending + Counted, static_cast<uint32_t>(Count - Counted));
        FCrcDone -= Counted;
        FFlushedCount += Count;
        FPending += Count;
        FPendingCount -= Count;
        MakeOutputRoom();
    }
    if (PastExpected) {
        FPendingCount = 0;
        FCrcDone = 0;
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
        FCrcDone = 0;
        throw;
    }
}

void TAbDecodeIO::FlushPending() { FlushPendingPart(FPendingCount); }

void TAbDecodeIO::PutBytes(const uint8_t* Data, int32_t Count) {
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

void TAbDecodeIO::PutKnownBytes(const uint8_t* Data, int64_t Count, uint32_t Crc) {
    // The running CRC takes the pending bytes it lacks, then these as a whole.
    if (FPendingCount > FCrcDone) {
        AbUpdateCRC32Fast(FRunningCRC, FPending + FCrcDone, static_cast<uint32_t>(FPendingCount - FCrcDone));
        FCrcDone = FPendingCount;
    }
    FRunningCRC = ~AbCrc32Combine(~FRunningCRC, Crc, static_cast<uint64_t>(Count));
    while (Count > 0) {
        const int64_t ToExpected = FExpectedSize - FFlushedCount;
        if (FPendingCount == 0 && Count >= PendingSize && ToExpected >= PendingSize) {
            // Whole blocks, each the flush PutBytes would make: written together up to the
            // block after which the percentage changes, and reported there.
            int64_t Whole = std::min(Count, ToExpected);
            Whole -= Whole % PendingSize;
            while (Whole > 0) {
                int64_t Run = 0;
                uint8_t Percent = FLastPercent;
                while (Run < Whole && Percent == FLastPercent) {
                    Run += PendingSize;
                    Percent = Percentage(FFlushedCount + Run, FExpectedSize);
                }
                // In the flushes' blocks: a sink may take no more at once (the bit bucket).
                for (int64_t Done = 0; Done < Run; Done += PendingSize) FSink->WriteBuffer(Data + Done, PendingSize);
                FFlushedCount += Run;
                Data += Run;
                Count -= Run;
                Whole -= Run;
                bool Abort = false;
                ReportProgress(Percent, Abort);
                if (Abort) throw EAbUserAbort();
            }
            continue;
        }
        // As PutBytes, the bytes already counted.
        int64_t Room = PendingSize - FPendingCount;
        Room = std::min(Room, std::max<int64_t>(ToExpected - FPendingCount, 1));
        const int32_t N = static_cast<int32_t>(std::min<int64_t>(Room, Count));
        std::memcpy(FPending + FPendingCount, Data, static_cast<size_t>(N));
        FPendingCount += N;
        FCrcDone += N;
        Data += N;
        Count -= N;
        if (FPendingCount == PendingSize || FFlushedCount + FPendingCount >= FExpectedSize) FlushPending();
    }
}

void TAbDecodeIO::CopyHistory(uint8_t* Window) const {
    const uint8_t* const End = FPending + FPendingCount;
    const int64_t Held = std::min<int64_t>(End - FHistoryStart, WindowSize);
    std::memset(Window, 0, static_cast<size_t>(WindowSize - Held));
    std::memcpy(Window + (WindowSize - Held), End - Held, static_cast<size_t>(Held));
}

void TAbDecodeIO::SetHistory(const uint8_t* Window) {
    const int32_t Before = WindowSize - FPendingCount;
    std::memcpy(FPending - Before, Window, static_cast<size_t>(Before));
    FHistoryStart = FPending - Before;
}
