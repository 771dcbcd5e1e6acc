// One large deflated item inflated on several threads (AbInflateParallel.h).
//
// The data is cut into chunks of ChunkBytes compressed bytes. Chunk K's work starts at its
// nominal place, bit K * ChunkBytes * 8: the first bit from there where a dynamic or stored
// block plausibly starts (AbPlausibleBlockStart), decoded from there without the window
// (AbInflateChunk) up to the first block boundary at the next chunk's nominal place or beyond,
// where the next chunk's guess should then be. A guess whose decoding fails is dropped and the
// search goes on at the next bit.
//
// In order, on this thread: the stream's place Pos is known exactly, as is the 32 KB of output
// before it. The chunk whose region holds Pos counts only when its guess is Pos itself; then
// its markers become bytes from the window, and its bytes go to the output (PutKnownBytes,
// the flushes and progress of one thread, its CRC-32 combined). Otherwise, also for a chunk no
// thread has started yet, this thread inflates from Pos through the driver (AbInflateStretch)
// up to the next chunk's nominal place, the driver's bit reader moved to Pos first. The
// stream's end, a damaged block and a chunk that ran out of room are all met there, so they
// fail as they would on one thread. While the next chunk is still being decoded, this thread
// takes a later one itself.
//
// Memory: no more than Threads + 1 chunks at a time, each with its compressed bytes (read by
// place, unless the data is in memory) and at most Limit bytes of output.

#include "unzip/AbInflateParallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/AbCrc32.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbInflateCore.h"

TAbInflateParallelSettings& AbInflateParallelSettings() {
    static TAbInflateParallelSettings Settings;
    return Settings;
}

TAbInflateParallelCounts& AbInflateParallelCounts() {
    static TAbInflateParallelCounts Counts;
    return Counts;
}

namespace {

// The buffers of a chunk, taken again by later chunks.
struct TAbChunkBuffers {
    TAbChunkOutput Out;
    std::unique_ptr<uint8_t[]> Input;
    size_t InputCapacity = 0;
    std::unique_ptr<uint8_t[]> Window{new uint8_t[AbWindowBytes]};  // the 32 KB before the chunk
};

struct TAbChunk {
    enum TState {
        Waiting,    // not started
        Running,    // being decoded from a guess
        Decoded,    // decoded, the guess not checked yet
        Checked,    // the guess was right; the window is known
        Resolving,  // its markers being replaced, its CRC-32 computed
        Resolved,   // ready to go out
        Wrong,      // the guess was wrong (or nothing decoded): in order, at its turn
        Passed,     // its region lies before the place the chunk before ended: nothing to do
        InOrder,    // being inflated in order through the driver
    };
    int64_t Index = 0;
    TState State = Waiting;
    TAbChunkEnd End = TAbChunkEnd::Bad;
    uint64_t StartBit = 0;  // the guess, in bits from the data's start
    uint64_t EndBit = 0;
    uint32_t WideCrc = 0;   // of the 16-bit part, resolved
    uint32_t BytesCrc = 0;  // of the part in bytes
    std::unique_ptr<TAbChunkBuffers> Buffers;
    // A thread works on it (its buffers are that thread's meanwhile); Stop asks it to end, as
    // for a chunk this thread took over in order.
    bool Busy = false;
    std::atomic<bool> Stop{false};
};

class TAbParallelInflate {
public:
    TAbParallelInflate(TAbDecodeIO& IO, const TAbInflateSource& Source, int64_t DataSize, int32_t Threads,
                       const std::function<void(int64_t)>& RestartAt)
        : FIO(IO),
          FSource(Source),
          FDataSize(DataSize),
          FChunkBytes(std::max<int64_t>(AbInflateParallelSettings().ChunkBytes, 4096)),
          FChunkCount((DataSize + FChunkBytes - 1) / FChunkBytes),
          FAhead(size_t(Threads) + 3),
          FLimit(size_t(std::max<int64_t>(16 * FChunkBytes, int64_t(1) << 20))),
          FRestartAt(RestartAt),
          FWorkers(Threads - 1),
          FGuessEveryChunk(AbInflateParallelSettings().GuessEveryChunk) {}
    ~TAbParallelInflate() {
        {
            const std::lock_guard<std::mutex> Guard(FLock);
            FCancel = true;
            FCancelFlag = true;
            for (auto& C : FWindow) C->Stop = true;
        }
        FWork.notify_all();
        for (auto& T : FThreads) T.join();
    }
    TAbParallelInflate(const TAbParallelInflate&) = delete;
    TAbParallelInflate& operator=(const TAbParallelInflate&) = delete;

    // Starts the threads; false when none could be.
    bool Start();
    void Run();

private:
    uint64_t Nominal(int64_t Index) const { return uint64_t(Index) * uint64_t(FChunkBytes) * 8; }
    // Under the lock.
    void Fill();
    void Advance();
    std::shared_ptr<TAbChunk> TakeTask(bool Decoding);
    bool CheckNext();
    void Finish(TAbChunk& C);
    // Without it.
    void Worker();
    void Decode(TAbChunk& C);
    void Resolve(TAbChunk& C);
    void NextWindow(const TAbChunk& C);
    bool InOrder(int64_t Index);
    void Emit(TAbChunk& C);

    TAbDecodeIO& FIO;
    const TAbInflateSource& FSource;
    const int64_t FDataSize;
    const int64_t FChunkBytes;
    const int64_t FChunkCount;
    const size_t FAhead;
    const size_t FLimit;
    const std::function<void(int64_t)>& FRestartAt;
    const int32_t FWorkers;
    const bool FGuessEveryChunk;

    std::mutex FLock;
    std::condition_variable FWork;                  // the threads: a task, or cancelling
    std::condition_variable FDone;                  // this thread: a task done
    std::deque<std::shared_ptr<TAbChunk>> FWindow;  // chunks FFirst on, in order
    int64_t FFirst = 0;
    int64_t FNextMade = 0;
    std::vector<std::unique_ptr<TAbChunkBuffers>> FSpare;
    bool FCancel = false;
    std::atomic<bool> FCancelFlag{false};
    std::vector<std::thread> FThreads;

    // The checking, in order: the chunk to check next, where it must start, and the 32 KB of
    // output before that place.
    int64_t FCheck = 0;
    uint64_t FPos = 0;
    bool FLastChecked = false;  // a chunk with the stream's last block is checked
    bool FFirstStretch = true;
    std::unique_ptr<uint8_t[]> FHistory{new uint8_t[AbWindowBytes]};
    std::unique_ptr<uint8_t[]> FScratch{new uint8_t[AbWindowBytes]};
};

bool TAbParallelInflate::Start() {
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        Fill();
    }
    for (int32_t I = 0; I < FWorkers; ++I) {
        // A thread that cannot be started means fewer threads.
        try {
            FThreads.emplace_back([this] { Worker(); });
        } catch (...) {
            break;
        }
    }
    return !FThreads.empty();
}

void TAbParallelInflate::Fill() {
    while (FWindow.size() < FAhead && FNextMade < FChunkCount) {
        auto C = std::make_shared<TAbChunk>();
        C->Index = FNextMade++;
        if (!FSpare.empty()) {
            C->Buffers = std::move(FSpare.back());
            FSpare.pop_back();
        }
        FWindow.push_back(std::move(C));
    }
}

void TAbParallelInflate::Advance() {
    auto C = std::move(FWindow.front());
    FWindow.pop_front();
    ++FFirst;
    if (!C->Busy && C->Buffers) FSpare.push_back(std::move(C->Buffers));
    Fill();
    FWork.notify_all();
}

std::shared_ptr<TAbChunk> TAbParallelInflate::TakeTask(bool Decoding) {
    // Resolving first: the output waits for it. Then decoding, of the chunk farthest ahead:
    // this thread inflates in order whatever it reaches before the threads are done with it,
    // and the place is known for none but the next (which is inflated in order when its turn
    // comes).
    for (auto& C : FWindow)
        if (C->State == TAbChunk::Checked) {
            C->State = TAbChunk::Resolving;
            C->Busy = true;
            return C;
        }
    if (!Decoding) return nullptr;
    for (auto I = FWindow.rbegin(); I != FWindow.rend(); ++I) {
        auto& C = *I;
        if (C->State == TAbChunk::Waiting && C->Index != FCheck) {
            C->State = TAbChunk::Running;
            C->Busy = true;
            return C;
        }
    }
    return nullptr;
}

void TAbParallelInflate::Finish(TAbChunk& C) {
    // A chunk taken over in order meanwhile stays as it is.
    C.Busy = false;
    if (C.State == TAbChunk::Resolving)
        C.State = TAbChunk::Resolved;
    else if (C.State == TAbChunk::Running)
        C.State = TAbChunk::Decoded;
    FDone.notify_all();
}

void TAbParallelInflate::Worker() {
    // Nothing may leave a thread's body: Decode and Resolve catch their own failures.
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
        std::shared_ptr<TAbChunk> C;
        FWork.wait(Guard, [&] { return FCancel || (C = TakeTask(true)) != nullptr; });
        if (FCancel) return;
        const bool Resolving = C->State == TAbChunk::Resolving;
        Guard.unlock();
        if (Resolving)
            Resolve(*C);
        else
            Decode(*C);
        Guard.lock();
        Finish(*C);
    }
}

void TAbParallelInflate::Decode(TAbChunk& C) {
    C.End = TAbChunkEnd::Bad;
    try {
        if (!C.Buffers) C.Buffers.reset(new TAbChunkBuffers);
        TAbChunkBuffers& B = *C.Buffers;
        const uint64_t Begin = Nominal(C.Index);
        const int64_t From = int64_t(Begin / 8);
        // The chunk, and half as much again: its last block runs on past the next chunk's place.
        const int64_t To = std::min(FDataSize, From + FChunkBytes + FChunkBytes / 2);
        const size_t Size = size_t(To - From);
        const uint8_t* Data = FSource.Memory();
        if (Data != nullptr) {
            Data += From;
        } else {
            if (B.InputCapacity < Size) {
                B.Input.reset(new uint8_t[Size]);
                B.InputCapacity = Size;
            }
            if (!FSource.ReadAt(From, B.Input.get(), int32_t(Size))) return;
            Data = B.Input.get();
        }
        const uint64_t Stop = Nominal(C.Index + 1) - Begin;
        const uint64_t Bits = std::min<uint64_t>(uint64_t(FChunkBytes) * 8, uint64_t(Size) * 8);
        for (uint64_t Bit = 0; Bit < Bits; ++Bit) {
            if (C.Stop.load(std::memory_order_relaxed)) return;
            Bit = AbFindBlockStart(Data, Size, Bit, Bits);
            if (Bit >= Bits) break;
            const TAbChunkEnd End = AbInflateChunk(Data, Size, Bit, Stop, FLimit, C.Stop, B.Out);
            if (End == TAbChunkEnd::Bad) continue;
            C.End = End;
            C.StartBit = Begin + Bit;
            C.EndBit = Begin + B.Out.EndBit;
            if ((End == TAbChunkEnd::Boundary || End == TAbChunkEnd::Last) && B.Out.NarrowCount > 0) {
                uint32_t Crc = 0xFFFFFFFF;
                AbUpdateCRC32Fast(Crc, B.Out.Narrow.get() + AbWindowBytes, uint32_t(B.Out.NarrowCount));
                C.BytesCrc = ~Crc;
            }
            return;
        }
    } catch (...) {
        // Out of memory: the chunk is left to the in-order pass.
        C.End = TAbChunkEnd::Bad;
    }
}

// The 16-bit part becomes bytes, in place (byte I goes where value I / 2 lay, which has been
// read by then).
void TAbParallelInflate::Resolve(TAbChunk& C) {
    TAbChunkOutput& Out = C.Buffers->Out;
    const uint8_t* const Window = C.Buffers->Window.get();
    const uint16_t* const Wide = Out.Wide.get() + AbWindowBytes;
    uint8_t* const To = reinterpret_cast<uint8_t*>(Out.Wide.get() + AbWindowBytes);
    // Every value's byte by one lookup: the values below 256 stand for themselves.
    uint8_t Lookup[AbWindowMarker + AbWindowBytes];
    for (uint32_t V = 0; V < AbWindowMarker; ++V) Lookup[V] = uint8_t(V);
    std::memcpy(Lookup + AbWindowMarker, Window, AbWindowBytes);
    // A block at a time through locals, so that the loops need not fear the overlap (and
    // vectorize), and blocks without markers skip the lookups.
    constexpr size_t Step = 64;
    const size_t Count = Out.WideCount;
    size_t I = 0;
    for (; I + Step <= Count; I += Step) {
        uint16_t Block[Step];
        uint8_t Part[Step];
        std::memcpy(Block, Wide + I, sizeof Block);
        uint32_t High = 0;
        for (size_t J = 0; J < Step; ++J) High |= Block[J];
        if (High < AbWindowMarker) {
            for (size_t J = 0; J < Step; ++J) Part[J] = uint8_t(Block[J]);
        } else {
            for (size_t J = 0; J < Step; ++J) Part[J] = Lookup[Block[J]];
        }
        std::memcpy(To + I, Part, Step);
    }
    for (; I < Count; ++I) To[I] = Lookup[Wide[I]];
    uint32_t Crc = 0xFFFFFFFF;
    AbUpdateCRC32Fast(Crc, To, uint32_t(Out.WideCount));
    C.WideCrc = ~Crc;
}

// The 32 KB before the next chunk: the last of this one's output, FHistory before it.
void TAbParallelInflate::NextWindow(const TAbChunk& C) {
    const TAbChunkOutput& Out = C.Buffers->Out;
    uint8_t* const Next = FScratch.get();
    if (Out.InBytes) {
        std::memcpy(Next, Out.Narrow.get() + Out.NarrowCount, AbWindowBytes);
    } else {
        const size_t N = std::min<size_t>(Out.WideCount, AbWindowBytes);
        std::memcpy(Next, FHistory.get() + N, AbWindowBytes - N);
        const uint16_t* const From = Out.Wide.get() + AbWindowBytes + Out.WideCount - N;
        uint8_t* const To = Next + AbWindowBytes - N;
        for (size_t I = 0; I < N; ++I)
            To[I] = From[I] < AbWindowMarker ? uint8_t(From[I]) : FHistory[From[I] - AbWindowMarker];
    }
    std::swap(FHistory, FScratch);
}

bool TAbParallelInflate::CheckNext() {
    if (FLastChecked || FCheck - FFirst >= int64_t(FWindow.size())) return false;
    TAbChunk& C = *FWindow[size_t(FCheck - FFirst)];
    if (C.State == TAbChunk::Waiting || C.State == TAbChunk::Decoded) {
        // A chunk whose region ends at or before the place it should start at has nothing to
        // do (the block before it ran on through it); the last one always has.
        if (Nominal(C.Index + 1) <= FPos && C.Index + 1 < FChunkCount) {
            C.State = TAbChunk::Passed;
            ++FCheck;
            return true;
        }
    }
    if (C.State != TAbChunk::Decoded) return false;
    if (C.StartBit != FPos || (C.End != TAbChunkEnd::Boundary && C.End != TAbChunkEnd::Last)) {
        C.State = TAbChunk::Wrong;  // for the in-order pass, once its turn comes
        return true;
    }
    std::memcpy(C.Buffers->Window.get(), FHistory.get(), AbWindowBytes);
    NextWindow(C);
    FPos = C.EndBit;
    FLastChecked = C.End == TAbChunkEnd::Last;
    C.State = TAbChunk::Checked;
    ++FCheck;
    FWork.notify_all();
    return true;
}

bool TAbParallelInflate::InOrder(int64_t Index) {
    uint64_t Base = 0;
    if (!FFirstStretch) {
        // From the byte that holds Pos; at the data's very end from its last byte, which the
        // bit reader then hands out again past the end, as it would have on one thread.
        int64_t Byte = int64_t(FPos / 8);
        if (Byte == FDataSize && Byte > 0) --Byte;
        Base = uint64_t(Byte) * 8;
        FRestartAt(Byte);
        const uint32_t Skip = uint32_t(FPos - Base);
        if (Skip != 0) {
            FIO.In().NeedBits(Skip, TAbPastEnd::ItemLastByte);
            FIO.In().DropBits(Skip);
        }
        FIO.SetHistory(FHistory.get());
    }
    uint64_t End = 0;
    const TAbStretchEnd Result = AbInflateStretch(FIO, FFirstStretch, Base, Nominal(Index + 1), End);
    FFirstStretch = false;
    if (Result == TAbStretchEnd::Finished) return true;
    FIO.CopyHistory(FHistory.get());
    FPos = End;
    return false;
}

void TAbParallelInflate::Emit(TAbChunk& C) {
    TAbChunkOutput& Out = C.Buffers->Out;
    if (Out.WideCount > 0)
        FIO.PutKnownBytes(reinterpret_cast<const uint8_t*>(Out.Wide.get() + AbWindowBytes), int64_t(Out.WideCount),
                          C.WideCrc);
    if (Out.NarrowCount > 0) FIO.PutKnownBytes(Out.Narrow.get() + AbWindowBytes, int64_t(Out.NarrowCount), C.BytesCrc);
}

void TAbParallelInflate::Run() {
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
        if (FWindow.empty()) {
            // Past the last chunk's place (cannot happen: the last chunk ends the stream).
            Guard.unlock();
            InOrder(FChunkCount);
            return;
        }
        const std::shared_ptr<TAbChunk> C = FWindow.front();
        if (C->State == TAbChunk::Resolved || C->State == TAbChunk::Passed) {
            Guard.unlock();
            if (C->State == TAbChunk::Resolved) {
                AbInflateParallelCounts().Guessed.fetch_add(1, std::memory_order_relaxed);
                Emit(*C);
                if (C->End == TAbChunkEnd::Last) return;
            }
            Guard.lock();
            Advance();
            continue;
        }
        if (C->Index == FCheck && C->State == TAbChunk::Waiting && FGuessEveryChunk && C->Index > 0) {
            C->State = TAbChunk::Running;
            C->Busy = true;
            Guard.unlock();
            Decode(*C);
            Guard.lock();
            Finish(*C);
            continue;
        }
        // The next chunk still being decoded from its guess is inflated in order instead: this
        // thread never waits for a decoding (so one item never takes longer than on one
        // thread), and the guess is dropped.
        const bool TakeOver = C->State == TAbChunk::Running && !FGuessEveryChunk;
        if (C->Index == FCheck && (C->State == TAbChunk::Wrong || C->State == TAbChunk::Waiting || TakeOver)) {
            C->Stop = true;
            // Every byte before it is out: in order from its place, through the driver.
            C->State = TAbChunk::InOrder;
            Guard.unlock();
            AbInflateParallelCounts().InOrder.fetch_add(1, std::memory_order_relaxed);
            if (InOrder(C->Index)) return;
            Guard.lock();
            ++FCheck;
            Advance();
            continue;
        }
        if (CheckNext()) continue;
        // Resolving while the next chunk's markers wait for it; decoding ahead only where every
        // chunk is guessed.
        if (auto Task = TakeTask(FGuessEveryChunk)) {
            const bool Resolving = Task->State == TAbChunk::Resolving;
            Guard.unlock();
            if (Resolving)
                Resolve(*Task);
            else
                Decode(*Task);
            Guard.lock();
            Finish(*Task);
            continue;
        }
        FDone.wait(Guard);
    }
}

}  // namespace

bool AbInflateParallel(TAbDecodeIO& IO, const TAbInflateSource& Source, int64_t DataSize, int32_t Threads,
                       const std::function<void(int64_t)>& RestartAt) {
    const TAbInflateParallelSettings& Settings = AbInflateParallelSettings();
    if (Threads < Settings.MinimumThreads || Threads < 2 || IO.ExpectedSize() < Settings.MinimumSize ||
        DataSize < 2 * int64_t(Settings.ChunkBytes))
        return false;
    TAbParallelInflate Inflate(IO, Source, DataSize, Threads, RestartAt);
    if (!Inflate.Start()) return false;
    AbInflateParallelCounts().Items.fetch_add(1, std::memory_order_relaxed);
    Inflate.Run();
    return true;
}
