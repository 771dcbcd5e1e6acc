#include "unzip/AbDecodeAhead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/AbExcept.h"
#include "common/AbZipCry.h"
#include "platform/Platform.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbMethods.h"
#include "unzip/AbUnZPrc.h"
#include "zip/AbZipOverlaps.h"

namespace {

// The methods the threads take by default, beside the costly items (AbMethods.h).
bool TakenByDefault(uint16_t Method) {
    const TAbMethod* const M = AbFindMethod(Method);
    return M != nullptr && M->TakenByDefault;
}

// The methods whose decoding costs many times the writing (AbMethods.h).
bool CostlyMethod(uint16_t Method) {
    const TAbMethod* const M = AbFindMethod(Method);
    return M != nullptr && M->Costly;
}

// What a decoding thread needs of an item, copied from its records by the extraction's thread,
// so that the threads never read the item list.
struct TAheadJob {
    int32_t Index = 0;
    TAbZipItem* Item = nullptr;
    uint64_t Offset = 0;
    uint8_t Version = 0;  // low byte of the version needed
    TAbUnzipRequest Request;
    uint32_t Crc = 0;
    int32_t LocalHeaderRoom = 0;
    // For an encrypted item, made as the archive makes it; it reads through Source, which the
    // decoding thread points at its own stream, and takes the thread's password.
    TStream* Source = nullptr;
    std::unique_ptr<TAbDecryptor> Decryptor;
    // Whether decoding costs many times what writing the item does (an AES key, bzip2, LZMA):
    // such an item is decoded by the extraction's thread too when no decoding thread has
    // started it, so that every processor decodes.
    bool Costly = false;
};

// A progress report of the decoder: Percent, made once At bytes had gone to the target.
struct TAheadMark {
    uint64_t At = 0;
    uint8_t Percent = 0;
};

// Bytes a decoder made: a piece of a buffer that the chunk shares (a buffer the decoder made
// a whole item in is handed over a piece at a time, as the decoder flushes).
struct TAheadChunk {
    std::shared_ptr<uint8_t[]> Owner;
    const uint8_t* Data = nullptr;
    int32_t Size = 0;
};

struct TAheadSlot {
    TAheadJob Job;
    enum TState { Waiting, Running, Done } State = Waiting;
    std::deque<TAheadChunk> Chunks;  // made, not yet taken by the extraction
    std::deque<TAheadMark> Marks;
    uint64_t Produced = 0;  // bytes made so far
    size_t Buffered = 0;    // bytes in Chunks
    std::string Password;   // the password its decoder had
    bool Cancelled = false;
    bool OnMain = false;  // left to the extraction's thread, with nothing made
    // Decoded by the extraction's thread while it waited for an earlier item: its writes never
    // wait for room, since only that thread makes room.
    bool ByExtraction = false;
    std::exception_ptr Error;
};

// Raised inside a decoding thread only, and caught there.
struct TAheadCancelled {};
struct TAheadNeedsPassword {};

class TAbDecodeAhead;

// The target of a decoding thread's decoder: hands each write to the slot. A small item may
// be made in a buffer of its own instead (DirectWindow), which spares the copy of each flush
// into a chunk; a larger one would make the memory held ahead a whole item's.
class TAheadPipe : public TStream {
public:
    TAheadPipe(TAbDecodeAhead& Owner, TAheadSlot& Slot) : FOwner(Owner), FSlot(Slot) {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* Buffer, int32_t Count) override;
    uint8_t* DirectWindow(int64_t Room) override;
    void CommitDirect(int32_t Count) override;
    int32_t Seek(int32_t Offset, uint16_t Origin) override { return static_cast<int32_t>(Seek64(Offset, Origin)); }
    // Only where the bytes end: the window stream of the older methods places its target there.
    int64_t Seek64(int64_t Offset, uint16_t Origin) override {
        const int64_t End = static_cast<int64_t>(FWritten);
        const int64_t To = Origin == soFromBeginning ? Offset : End + Offset;
        return To == End ? End : -1;
    }
    int32_t GetSize() override { return static_cast<int32_t>(std::min<uint64_t>(FWritten, INT32_MAX)); }
    void SetSize(int32_t) override {}

private:
    TAbDecodeAhead& FOwner;
    TAheadSlot& FSlot;
    uint64_t FWritten = 0;
    std::shared_ptr<uint8_t[]> FWindow;  // the item's own buffer, once asked for
    int64_t FWindowAt = 0;               // the place in it of the next bytes handed over
};

class TAbDecodeAhead : public TAbZipBatch {
public:
    TAbDecodeAhead(TAbZipArchive& Archive, const std::vector<int32_t>& Indices, plat::FileHandle Handle,
                   int32_t Threads, bool EveryItem)
        : FArchive(Archive), FIndices(Indices), FHandle(Handle), FEveryItem(EveryItem), FPassword(Archive.Password()) {
        FWindowLimit = static_cast<size_t>(Threads) * 8;
        Refill();
        // Without a count the last thread takes costly items only: inflating on two threads
        // beside the extraction's own was slower than on one, as the three share the
        // processors, while costly items gain from every processor. A thread that cannot be
        // started (a process limit, no memory for its stack) means fewer threads: those
        // started so far serve, and with none the caller does without (Started).
        FThreads.reserve(size_t(Threads));
        for (int32_t I = 0; I < Threads; ++I) {
            const bool AnyItem = EveryItem || I < Threads - 1;
            try {
                FThreads.emplace_back([this, AnyItem] { Run(AnyItem); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    // Whether any decoding thread runs: without one, nothing would take the items named.
    bool Started() const { return !FThreads.empty(); }

    ~TAbDecodeAhead() override {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FClosing = true;
            for (auto& Slot : FWindow) Slot->Cancelled = true;
        }
        FWork.notify_all();
        FCostlyWork.notify_all();
        for (auto& T : FThreads) T.join();
    }

    bool Deliver(TAbZipItem& Item, TStream* Target);
    int32_t Delivered() const override { return FDelivered; }
    int32_t DeliveredByExtraction() const override { return FDeliveredHelped; }

    // A decoding thread's write: waits while the bytes waiting are at their bound. The next
    // item the extraction takes has a bound of its own, and may always put bytes when the
    // extraction has taken all it had, so the extraction never waits for an item that waits.
    void Put(TAheadSlot& Slot, std::shared_ptr<uint8_t[]> Owner, const uint8_t* Bytes, int32_t Count) {
        std::unique_lock<std::mutex> Guard(FLock);
        auto Room = [&] {
            if (Slot.Cancelled || Slot.ByExtraction) return true;
            if (!FWindow.empty() && FWindow.front().get() == &Slot)
                return Slot.Buffered == 0 || Slot.Buffered + size_t(Count) <= NextItemLimit;
            return FBuffered + size_t(Count) <= BufferLimit;
        };
        if (!Room()) {
            ++FBlocked;
            FWork.wait(Guard, Room);
            --FBlocked;
        }
        if (Slot.Cancelled) throw TAheadCancelled();
        Slot.Chunks.push_back({std::move(Owner), Bytes, Count});
        Slot.Buffered += size_t(Count);
        Slot.Produced += uint64_t(Count);
        FBuffered += size_t(Count);
        WakeExtraction(Slot);
    }

    // The bytes the decoding threads may hold in all, and for the next item. Small: the
    // extraction takes them at the speed of the file system, and more would only raise the
    // program's peak memory.
    static constexpr size_t BufferLimit = 512 * 1024;
    static constexpr size_t NextItemLimit = 128 * 1024;

private:
    // Wakes whoever waits, and only then: a wake-up for nothing costs a system call, and one
    // for each item made the threads slower than none. Caller holds the lock.
    void WakeExtraction(const TAheadSlot& Slot) {
        FChanges.fetch_add(1, std::memory_order_release);
        if (FExtractionWaits && !FWindow.empty() && FWindow.front().get() == &Slot) FReady.notify_one();
    }

    // The extraction waits for the item it is at. Most waits are short (a small item being
    // decoded, while the file system took the last one), and going to sleep and being woken
    // costs each side a system call and the sleeper the time to be run again, which for small
    // files was more than the decoding they waited for; so it first watches for a change for a
    // while. Caller holds the lock by Guard.
    template <typename TReady>
    void AwaitExtraction(std::unique_lock<std::mutex>& Guard, TReady Ready) {
        if (Ready()) return;
        // The wait is mostly for a large item that a thread is decoding: meanwhile the
        // extraction's thread decodes later small items itself, as a decoding thread would.
        while (HelpWithLaterItem(Guard))
            if (Ready()) return;
        // Only on a processor of its own: beside as many decoding threads as processors,
        // watching would take the time of one of them.
        if (FRunning < FProcessors) {
            const uint64_t Seen = FChanges.load(std::memory_order_acquire);
            Guard.unlock();
            for (int32_t Spin = 0; Spin < SpinLimit && FChanges.load(std::memory_order_acquire) == Seen; ++Spin)
                CpuRelax();
            Guard.lock();
            if (Ready()) return;
        }
        FExtractionWaits = true;
        FReady.wait(Guard, Ready);
        FExtractionWaits = false;
    }

    static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    // About 200 microseconds of pauses on current processors.
    static constexpr int32_t SpinLimit = 8000;
    // Idle threads are woken once half the window waits for them (or the last items do), so
    // that each wake-up is worth several items; blocked ones whenever room was made.
    void WakeThreads() {
        if (FBlocked > 0) {
            FWork.notify_all();
            return;
        }
        if (FIdle == 0 && FCostlyIdle == 0) return;
        size_t Waiting = 0, CostlyWaiting = 0;
        for (auto& S : FWindow)
            if (S->State == TAheadSlot::Waiting) {
                ++Waiting;
                if (S->Job.Costly) ++CostlyWaiting;
            }
        const bool Last = FNext >= FIndices.size();
        if (FIdle > 0 && Waiting > 0 && (Waiting * 2 >= FWindowLimit || Last)) FWork.notify_all();
        // A costly item is worth a wake-up of its own.
        if (FCostlyIdle > 0 && CostlyWaiting > 0) FCostlyWork.notify_all();
    }

    // Decodes the first later item that no thread has started, is not costly (those have
    // threads of their own) and is small, when the bytes held ahead leave room for it; false
    // when there is none. Caller holds the lock by Guard; it is let go while decoding.
    bool HelpWithLaterItem(std::unique_lock<std::mutex>& Guard) {
        if (FBuffered >= BufferLimit || FWindow.size() < 2) return false;
        std::shared_ptr<TAheadSlot> Slot;
        for (size_t I = 1; I < FWindow.size() && !Slot; ++I) {
            const auto& S = FWindow[I];
            if (S->State == TAheadSlot::Waiting && !S->Job.Costly && S->Job.Request.ExpectedSize <= HelpLimit &&
                FBuffered + S->Job.Request.ExpectedSize <= BufferLimit)
                Slot = S;
        }
        if (!Slot) return false;
        Slot->State = TAheadSlot::Running;
        Slot->Password = FPassword;
        Slot->ByExtraction = true;
        if (!FHelperSource) {
            FHelperSource = std::make_unique<THandleStream>(FHandle, 0);
            FHelperSource->ReadAhead();
        }
        Guard.unlock();
        Decode(*Slot, *FHelperSource);
        Guard.lock();
        Slot->State = TAheadSlot::Done;
        return true;
    }
    // The largest item the extraction's thread decodes ahead of its turn. Its writes do not
    // wait for room, so it is started only when the bound leaves room for all of it.
    static constexpr uint64_t HelpLimit = 128 * 1024;

    // AnyItem: the thread takes every item the window holds, or costly ones only.
    void Run(bool AnyItem);
    void Decode(TAheadSlot& Slot, THandleStream& Source);
    // Appends jobs for the next items until the window is full. Caller holds the lock or no
    // thread runs yet.
    void Refill();
    bool MakeJob(int32_t Index, TAheadJob& Job);
    // Takes the slot out of the window; a thread still decoding it stops at its next write.
    // Caller holds the lock.
    void Drop(const std::shared_ptr<TAheadSlot>& Slot) {
        Slot->Cancelled = true;
        FBuffered -= Slot->Buffered;
        Slot->Buffered = 0;
        Slot->Chunks.clear();
        FWindow.erase(std::find(FWindow.begin(), FWindow.end(), Slot));
        Refill();
        WakeThreads();
    }

    TAbZipArchive& FArchive;
    // The extraction's own list, which outlives the batch (it ends the batch before the list
    // goes): a copy would be 4 bytes an item more at the peak.
    const std::vector<int32_t>& FIndices;
    const plat::FileHandle FHandle;
    const bool FEveryItem;  // a count was given: every thread takes every item, none is left here
    size_t FNext = 0;       // the next of FIndices to make a job of
    size_t FWindowLimit = 0;

    std::mutex FLock;
    std::condition_variable FWork;                    // decoding threads: a job, room, or cancelling
    std::condition_variable FCostlyWork;              // threads for costly items only: a job
    std::condition_variable FReady;                   // the extraction: bytes, progress, or an item done
    std::deque<std::shared_ptr<TAheadSlot>> FWindow;  // in the extraction's order
    size_t FBuffered = 0;
    bool FExtractionWaits = false;
    std::atomic<uint64_t> FChanges{0};  // counts what WakeExtraction was told of
    int32_t FIdle = 0;                  // threads waiting for a job
    int32_t FCostlyIdle = 0;            // threads for costly items only waiting for one
    int32_t FRunning = 0;               // threads decoding an item
    const int32_t FProcessors = plat::ProcessorCount();
    int32_t FBlocked = 0;   // threads waiting for room
    std::string FPassword;  // the archive's, as the extraction's thread last saw it
    bool FClosing = false;
    int32_t FDelivered = 0;        // the extraction's thread's own count
    int32_t FDeliveredHelped = 0;  // of them, decoded by the extraction's thread
    // The extraction's thread's own reader by position, for the items it decodes ahead.
    std::unique_ptr<THandleStream> FHelperSource;
    std::vector<std::thread> FThreads;
};

int32_t TAheadPipe::Write(const void* Buffer, int32_t Count) {
    if (Count <= 0) return 0;
    std::shared_ptr<uint8_t[]> Copy(new uint8_t[size_t(Count)]);
    std::memcpy(Copy.get(), Buffer, size_t(Count));
    const uint8_t* const Bytes = Copy.get();
    FOwner.Put(FSlot, std::move(Copy), Bytes, Count);
    FWritten += uint64_t(Count);
    return Count;
}

uint8_t* TAheadPipe::DirectWindow(int64_t Room) {
    // One buffer per item, from its start, and no larger than what the next item may hold
    // anyway (with the decoder's slack).
    if (FWindow || FWritten != 0 || Room <= 0 || Room > int64_t(TAbDecodeAhead::NextItemLimit) + 4096) return nullptr;
    FWindow.reset(new uint8_t[size_t(Room)]);
    FWindowAt = 0;
    return FWindow.get();
}

void TAheadPipe::CommitDirect(int32_t Count) {
    if (Count <= 0) return;
    FOwner.Put(FSlot, FWindow, FWindow.get() + FWindowAt, Count);
    FWindowAt += Count;
    FWritten += uint64_t(Count);
}

bool TAbDecodeAhead::MakeJob(int32_t Index, TAheadJob& Job) {
    TAbZipItem& Item = *FArchive.ItemAt(Index);
    const std::string Name = Item.GetFileName();
    if (!Name.empty() && (Name.back() == '\\' || Name.back() == '/')) return false;
    if (AbIsStoredLink(Item.VersionMadeBy(), Item.GetExternalFileAttributes())) return false;
    Job.Index = Index;
    Job.Item = &Item;
    Job.Offset = Item.RelativeOffset64();
    Job.Version = static_cast<uint8_t>(Item.VersionNeededToExtract() & 0xFF);
    Job.Crc = Item.GetCRC32();
    // An item known to overlap another is refused by the extraction's thread, at its turn.
    Job.LocalHeaderRoom = Item.LocalHeaderRoom();
    if (Job.LocalHeaderRoom < 0) return false;
    const bool Encrypted = Item.GetIsEncrypted();
    if (Encrypted && FArchive.PasswordRetries() == 0) return false;
    // Records the decoders refuse are left to the extraction's thread, which raises the error
    // in its place among the item's failures.
    try {
        Job.Request = AbItemRequest(Item);
        if (Encrypted) Job.Decryptor = FArchive.MakeDecoder(Item, Job.Source);
    } catch (const Exception&) {
        return false;
    }
    // Inflating costs about what the file system takes to make the file, so the two run side by
    // side; deriving an AES key, and the costly methods, cost many times more.
    const bool Aes = Encrypted && Item.CompressionMethod() == Ab_ZipAesMethod;
    Job.Costly = Aes || CostlyMethod(Job.Request.Method);
    return FEveryItem || Job.Costly || TakenByDefault(Job.Request.Method);
}

void TAbDecodeAhead::Refill() {
    while (FWindow.size() < FWindowLimit && FNext < FIndices.size()) {
        auto Slot = std::make_shared<TAheadSlot>();
        if (MakeJob(FIndices[FNext++], Slot->Job)) FWindow.push_back(std::move(Slot));
    }
}

void TAbDecodeAhead::Run(bool AnyItem) {
    // Reads by position through the archive's own handle, never moving its stream.
    THandleStream Source(FHandle, 0);
    // Its block only saves system calls: without the memory for it, the thread reads without.
    // (Nothing may leave a thread's body: that would end the program.)
    try {
        Source.ReadAhead();
    } catch (const std::bad_alloc&) {}
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
        std::shared_ptr<TAheadSlot> Slot;
        auto Found = [&] {
            if (FClosing) return true;
            for (auto& S : FWindow)
                if (S->State == TAheadSlot::Waiting && (AnyItem || S->Job.Costly)) {
                    Slot = S;
                    return true;
                }
            return false;
        };
        if (!Found()) {
            ++(AnyItem ? FIdle : FCostlyIdle);
            (AnyItem ? FWork : FCostlyWork).wait(Guard, Found);
            --(AnyItem ? FIdle : FCostlyIdle);
        }
        if (FClosing) return;
        Slot->State = TAheadSlot::Running;
        Slot->Password = FPassword;
        ++FRunning;
        Guard.unlock();
        Decode(*Slot, Source);
        Guard.lock();
        --FRunning;
        Slot->State = TAheadSlot::Done;
        WakeExtraction(*Slot);
    }
}

void TAbDecodeAhead::Decode(TAheadSlot& Slot, THandleStream& Source) {
    // What DecompressItem does for the item, in its order, so that the first failure is the
    // same; only the events go elsewhere: progress to the slot, and a password that does not
    // fit hands the item back.
    TAheadJob& Job = Slot.Job;
    try {
        if (Job.Version > AbHighestVersionNeeded) throw EAbZipVersion();
        Job.Source = &Source;
        AbSeekToLocalHeader(Source, Job.Offset);
        {
            TAbZipLocalFileHeader LocalHeader;
            LocalHeader.ReadFrom(Source);
            AbCheckItemBytes(Job.LocalHeaderRoom, LocalHeader);
        }
        TAbDecryptor* Decryptor = Job.Decryptor.get();
        if (Decryptor != nullptr) {
            Decryptor->SetPassword(Slot.Password);
            Decryptor->SetRetries(1);
            Decryptor->OnNeedPassword = [](TAbDecryptor&, std::string&) { throw TAheadNeedsPassword(); };
        }
        TAbUnzipRequest Request = Job.Request;
        Request.Decryptor = Decryptor;
        Request.OnProgress = [this, &Slot](uint8_t Percent, bool& Abort) {
            Abort = false;
            std::lock_guard<std::mutex> Guard(FLock);
            Slot.Marks.push_back({Slot.Produced, Percent});
            WakeExtraction(Slot);
        };
        TAheadPipe Pipe(*this, Slot);
        const uint32_t Crc = AbDecompress(Request, Job.Source, &Pipe);
        if ((!Decryptor || Decryptor->ChecksCrc()) && Crc != Job.Crc) throw EAbZipBadCRC();
    } catch (const TAheadCancelled&) {
    } catch (const TAheadNeedsPassword&) {
        Slot.OnMain = true;
    } catch (const std::bad_alloc&) {
        // Memory the threads together could not have may be there for one item alone: the
        // extraction's thread tries again, and fails the item only if it cannot either. Not
        // once bytes were handed over: the extraction may have written them already.
        if (Slot.Produced == 0)
            Slot.OnMain = true;
        else
            Slot.Error = std::current_exception();
    } catch (...) {
        Slot.Error = std::current_exception();
    }
}

bool TAbDecodeAhead::Deliver(TAbZipItem& Item, TStream* Target) {
    const int32_t Index = FArchive.BatchIndex();
    std::shared_ptr<TAheadSlot> Slot;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        // Items the extraction passed (not confirmed, failed before their data, links made)
        // are done with.
        while (!FWindow.empty() && FWindow.front()->Job.Index < Index) Drop(FWindow.front());
        if (FWindow.empty() || FWindow.front()->Job.Index != Index || FWindow.front()->Job.Item != &Item) return false;
        Slot = FWindow.front();
        // Threads that start an item from now on take the password the archive has now.
        FPassword = FArchive.Password();
        if (Slot->State == TAheadSlot::Waiting) {
            // A costly item no thread has started is decoded here, beside the threads, unless
            // they were asked to take every item; otherwise one is woken for it.
            if (!FEveryItem && Slot->Job.Costly) {
                Drop(Slot);
                return false;
            }
            FWork.notify_all();
        } else if (Slot->Job.Decryptor && Slot->Password != FPassword) {
            // Decoded with a password the archive no longer has, it would not see the
            // password asked now.
            Drop(Slot);
            return false;
        }
    }
    uint64_t Written = 0;
    std::deque<TAheadMark> Marks;
    auto SendReached = [&] {
        while (!Marks.empty() && Marks.front().At <= Written) {
            bool Abort = false;
            if (FArchive.OnProgress) FArchive.OnProgress(Marks.front().Percent, Abort);
            Marks.pop_front();
            if (Abort) throw EAbUserAbort();
        }
    };
    try {
        for (;;) {
            std::deque<TAheadChunk> Chunks;
            bool Done = false;
            {
                std::unique_lock<std::mutex> Guard(FLock);
                AwaitExtraction(Guard, [&] {
                    return !Slot->Chunks.empty() || !Slot->Marks.empty() || Slot->State == TAheadSlot::Done;
                });
                Chunks.swap(Slot->Chunks);
                FBuffered -= Slot->Buffered;
                Slot->Buffered = 0;
                for (auto& M : Slot->Marks) Marks.push_back(M);
                Slot->Marks.clear();
                Done = Slot->State == TAheadSlot::Done;
                if (Done && Slot->OnMain) {
                    Drop(Slot);
                    return false;
                }
                if (FBlocked > 0) FWork.notify_all();
            }
            SendReached();
            for (auto& Chunk : Chunks) {
                Target->WriteBuffer(Chunk.Data, Chunk.Size);
                Written += uint64_t(Chunk.Size);
                SendReached();
            }
            if (Done) break;
        }
    } catch (...) {
        std::lock_guard<std::mutex> Guard(FLock);
        Drop(Slot);
        throw;
    }
    std::exception_ptr Error;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        Error = Slot->Error;
        Drop(Slot);
    }
    ++FDelivered;
    if (Slot->ByExtraction) ++FDeliveredHelped;
    if (Error) std::rethrow_exception(Error);
    return true;
}

}  // namespace

std::unique_ptr<TAbZipBatch> AbStartDecodeAhead(TAbZipArchive& Archive, const std::vector<int32_t>& Indices) {
    int32_t Threads = Archive.DecodeThreads();
    const bool EveryItem = Threads > 0;
    if (Threads < 0) {
        const int32_t Processors = plat::ProcessorCount();
        Threads = Processors <= 1 ? 0 : std::min(Processors, 4);
    }
    if (Threads == 0 || Indices.size() < 2) return nullptr;
    // For an archive of no item the threads would take by default, starting them would cost
    // more than a small archive takes. (An AES item's method field is 99, taken either way.)
    if (!EveryItem && std::none_of(Indices.begin(), Indices.end(), [&Archive](int32_t I) {
            return TakenByDefault(Archive.ItemAt(I)->CompressionMethod());
        }))
        return nullptr;
    auto* Stream = dynamic_cast<THandleStream*>(Archive.Stream());
    if (Stream == nullptr || !Stream->Positioned()) return nullptr;
    auto Ahead = std::make_unique<TAbDecodeAhead>(Archive, Indices, Stream->Handle(), Threads, EveryItem);
    if (!Ahead->Started()) return nullptr;
    return Ahead;
}

bool AbDeliverDecodedAhead(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target) {
    auto* Ahead = dynamic_cast<TAbDecodeAhead*>(Archive.Batch());
    return Ahead != nullptr && Ahead->Deliver(Item, Target);
}
