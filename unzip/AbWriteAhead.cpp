#include "unzip/AbWriteAhead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "unzip/AbDecodeAhead.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbMethods.h"
#include "unzip/AbUnZPrc.h"
#include "zip/AbZipOverlaps.h"

namespace {

// Whether two folders opened at the same path below the target folder, each held since, are
// one folder: their identities say so, or (where held folders cannot move) holding them does.
bool SameFolder(const plat::TFolderId& A, const plat::TFolderId& B) {
    if (plat::HeldFoldersStay) return true;
    return A.Index != 0 && A.Volume == B.Volume && A.Index == B.Index;
}

// A folder a writer made files in, held open on its own so that a file made ahead can be
// removed from where it was made, whatever was moved meanwhile.
struct TFolderRef {
    plat::FolderHandle H = plat::InvalidFolderHandle;
    plat::TFolderId Id;
    std::string Path;  // below the target folder
    TFolderRef() = default;
    TFolderRef(const TFolderRef&) = delete;
    TFolderRef& operator=(const TFolderRef&) = delete;
    ~TFolderRef() {
        if (H != plat::InvalidFolderHandle) plat::FolderClose(H);
    }
};

// Whether two paths below the target folder could meet: the same name, or one is a folder of
// the other. Compared without case, as some file systems compare names: a name taken for the
// same only costs a file made again.
bool MayMeet(const std::string& A, const std::string& B) {
    const size_t N = std::min(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        char X = A[I], Y = B[I];
        // Bytes of names beyond ASCII are taken to match, as their case is the system's to fold.
        if (uint8_t(X) >= 0x80 && uint8_t(Y) >= 0x80) continue;
        if (X >= 'A' && X <= 'Z') X = char(X - 'A' + 'a');
        if (Y >= 'A' && Y <= 'Z') Y = char(Y - 'A' + 'a');
        if (X != Y) return false;
    }
    if (A.size() == B.size()) return true;
    return (A.size() > N ? A[N] : B[N]) == '\\';
}

// The folders of a path below the target folder.
std::string FolderPart(const std::string& Below) {
    const size_t Pos = Below.rfind('\\');
    return Pos == std::string::npos ? std::string() : Below.substr(0, Pos);
}

// What a writer needs of an item, copied from its records by the extraction's thread, so that
// the writers never read the item list.
struct TWriteJob {
    int32_t Index = 0;
    TAbZipItem* Item = nullptr;
    std::string Below;  // the path below the target folder, as DecompressToFile makes it
    std::string Path;   // the whole path, for messages
    uint64_t Offset = 0;
    TAbUnzipRequest Request;
    uint32_t Crc = 0;
    int32_t LocalHeaderRoom = 0;
    int64_t HeaderGuess = 0;  // the local header's length, from the central record's fields
    std::optional<TAbZipUtcTime> UtcTime;
    uint32_t DosDateTime = 0;
    std::optional<uint32_t> Mode;

    enum TState { Waiting, Running, Blocked, Made, Left } State = Waiting;
    int32_t Tries = 0;  // times a writer found its folder missing
    std::atomic<bool> Cancelled{false};
    // Once Made: where the file stands, and what the decoder reported.
    std::shared_ptr<TFolderRef> Folder;
    std::string Leaf;
    std::vector<uint8_t> Marks;
    bool ModeSet = false;
    bool WriteFailed = false;  // its file was created, and then could not be written
};

class TAbWriteAhead : public TAbZipBatch, public TAbWriteAheadTurn {
public:
    TAbWriteAhead(TAbZipArchive& Archive, const std::vector<int32_t>& Indices, plat::FileHandle Handle, int32_t Threads)
        : FArchive(Archive),
          FIndices(Indices),
          FHandle(Handle),
          FTop(Archive.BaseDirectory()),
          FMask(Archive.NewFileMask()) {
        // How far ahead of the extraction the files are made: far enough that a large item
        // leaves the writers work, while a declined item or an abort costs little.
        FWindowLimit = std::max<size_t>(64, size_t(Threads) * 16);
        Refill();
        // A thread that cannot be started means fewer writers; with none the caller does without.
        FThreads.reserve(size_t(Threads));
        for (int32_t I = 0; I < Threads; ++I) {
            try {
                FThreads.emplace_back([this] { Run(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    bool Started() const { return !FThreads.empty(); }

    ~TAbWriteAhead() override {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FClosing = true;
            for (auto& J : FJobs) J->Cancelled = true;
        }
        FWork.notify_all();
        for (auto& T : FThreads) T.join();
        for (auto& J : FJobs)
            if (J->State == TWriteJob::Made) Undo(*J);
        FHelper.reset();
        RemoveMadeAhead(std::vector<std::string>(FMadeAhead.begin(), FMadeAhead.end()));
    }

    int32_t Delivered() const override { return FDelivered; }
    int32_t DeliveredByExtraction() const override { return FHelped; }

    bool Settle(TAbZipItem& Item, const std::string& Below, bool Link) override;
    void FoldersOpened(const std::string& Below) override;
    bool Take(const TOutputPlace& Place, bool& ModeSet) override;

private:
    // A writer's own: its reader by position through the archive's handle (never moving the
    // archive's stream), its place and the folder it made its last file in.
    struct TWriter {
        explicit TWriter(plat::FileHandle Handle) : Source(Handle, 0) {
            // Its block only saves system calls: without the memory for it, it reads without.
            try {
                Source.ReadAhead();
            } catch (const std::bad_alloc&) {}
        }
        THandleStream Source;
        TOutputPlace Place;
        std::shared_ptr<TFolderRef> Folder;
        std::vector<std::string> FoldersMade;  // by the job at hand
    };
    static void Release(TWriter& W) {
        W.Place.Forget();
        W.Folder.reset();
    }
    // Makes the job's file, with the lock let go meanwhile. Caller holds the lock by Guard.
    void Work(std::unique_lock<std::mutex>& Guard, TWriteJob& Job, TWriter& W);
    // Wakes an idle writer for the jobs waiting; a wake-up for nothing costs a system call, and
    // one for every job cost more than the writers saved. Caller holds the lock.
    void WakeWriters() {
        if (FIdle > 0 &&
            std::any_of(FJobs.begin(), FJobs.end(), [](const auto& J) { return J->State == TWriteJob::Waiting; }))
            FWork.notify_one();
    }
    // The extraction waits until Ready: meanwhile it makes later files itself, as a writer
    // would, since going to sleep and being woken for each item cost more than the writers
    // saved. Caller holds the lock by Guard.
    template <typename TReady>
    void AwaitTurn(std::unique_lock<std::mutex>& Guard, TReady Ready) {
        while (!Ready()) {
            std::shared_ptr<TWriteJob> Job = FirstWaiting(HelpLimit);
            if (!Job) break;
            if (!FHelper) {
                FHelper = std::make_unique<TWriter>(FHandle);
            }
            ++FHelped;
            Work(Guard, *Job, *FHelper);
        }
        if (FHelper && plat::HeldFoldersStay) Release(*FHelper);
        if (Ready()) return;
        FTurnWaits = true;
        FDone.wait(Guard, Ready);
        FTurnWaits = false;
    }
    // Only small ones: a large file would keep the extraction from its turn long after the
    // turn's file is made.
    static constexpr uint64_t HelpLimit = 128 * 1024;
    std::shared_ptr<TWriteJob> FirstWaiting(uint64_t Largest = UINT64_MAX) const {
        for (auto& J : FJobs)
            if (J->State == TWriteJob::Waiting && J->Request.ExpectedSize <= Largest) return J;
        return nullptr;
    }
    void Run();
    TWriteJob::TState Make(TWriteJob& Job, TWriter& W);
    void Refill();
    bool MakeJob(int32_t Index, TWriteJob& Job);
    // Removes the file a writer made for the job, which no turn took.
    static void Undo(TWriteJob& Job) {
        plat::DeleteFileIn(Job.Folder->H, Job.Leaf);
        Job.Folder.reset();
        Job.State = TWriteJob::Left;
    }
    // Waits until no writer is at the job, then removes what it made. Caller holds the lock.
    void Settled(std::unique_lock<std::mutex>& Guard, TWriteJob& Job) {
        if (Job.State == TWriteJob::Blocked) --FBlocked;
        if (Job.State == TWriteJob::Running) {
            Job.Cancelled = true;
            AwaitTurn(Guard, [&] { return Job.State != TWriteJob::Running; });
        }
        if (Job.State == TWriteJob::Made) Undo(Job);
        Job.State = TWriteJob::Left;
    }
    // Every later job that an item the extraction's thread makes itself could meet is left to
    // the extraction's thread, with what it made removed. Caller holds the lock.
    void ClearWay(std::unique_lock<std::mutex>& Guard, const std::string& Below) {
        for (auto& J : FJobs)
            if (J->Index > FArchive.BatchIndex() && J->State != TWriteJob::Left && MayMeet(J->Below, Below))
                Settled(Guard, *J);
        // And the folders made ahead at the item's name or below it, which one thread would
        // not have made yet (those above it the item needs anyway).
        std::vector<std::string> InWay;
        for (const std::string& F : FMadeAhead)
            if (MayMeet(F, Below) && F.size() >= Below.size()) InWay.push_back(F);
        RemoveMadeAhead(InWay);
    }
    // Removes the folders made ahead of their turn that are empty, the deepest first. Caller
    // holds the lock, or no writer runs any more.
    void RemoveMadeAhead(std::vector<std::string> Folders) {
        std::sort(Folders.begin(), Folders.end(),
                  [](const std::string& A, const std::string& B) { return A.size() > B.size(); });
        TOutputPlace Parent;
        for (const std::string& F : Folders) {
            FMadeAhead.erase(F);
            try {
                Parent.Open(FTop, F, false, F);
                plat::RemoveEmptyFolderIn(Parent.Folder(), Parent.Leaf());
            } catch (const Exception&) {}
        }
    }

    TAbZipArchive& FArchive;
    const std::vector<int32_t>& FIndices;
    const plat::FileHandle FHandle;
    const std::string FTop;
    const uint32_t FMask;
    size_t FNext = 0;
    size_t FWindowLimit = 0;

    std::mutex FLock;
    std::condition_variable FWork;                 // writers: a job, or closing
    std::condition_variable FDone;                 // the extraction: a job settled
    std::deque<std::shared_ptr<TWriteJob>> FJobs;  // in the extraction's order
    std::shared_ptr<TWriteJob> FTurn;              // the item whose file Take takes
    // Folders the writers made that no turn has opened yet, by their paths below the top.
    std::set<std::string> FMadeAhead;
    bool FClosing = false;
    bool FWritersFailed = false;  // a job's file could not be written (a full disk?)
    int32_t FBlocked = 0;         // jobs waiting for their folder
    int32_t FIdle = 0;            // writers waiting for a job
    bool FTurnWaits = false;      // the extraction waits for a job to settle

    int32_t FDelivered = 0;
    int32_t FHelped = 0;
    std::unique_ptr<TWriter> FHelper;  // the extraction's thread's own, while it waits
    std::vector<std::thread> FThreads;
};

bool TAbWriteAhead::MakeJob(int32_t Index, TWriteJob& Job) {
    TAbZipItem& Item = *FArchive.ItemAt(Index);
    const std::string Name = Item.GetFileName();
    if (Name.empty() || Name.back() == '\\' || Name.back() == '/') return false;
    if (Item.GetIsEncrypted() || AbIsStoredLink(Item.VersionMadeBy(), Item.GetExternalFileAttributes())) return false;
    if ((Item.VersionNeededToExtract() & 0xFF) > AbHighestVersionNeeded) return false;
    Job.LocalHeaderRoom = Item.LocalHeaderRoom();
    if (Job.LocalHeaderRoom < 0) return false;
    const TAbMethod* const Method = AbFindMethod(Item.CompressionMethod());
    if (Method == nullptr || Method->Decode == nullptr) return false;
    try {
        Job.Request = AbItemRequest(Item);
        Job.Below = plat::LocalRelativePath(AbStoredPathPart(FArchive, Name));
        Job.Path = AbExtractionPath(FArchive, Name);
    } catch (const Exception&) {
        return false;
    }
    Job.Index = Index;
    Job.Item = &Item;
    Job.Offset = Item.RelativeOffset64();
    Job.Crc = Item.GetCRC32();
    Job.HeaderGuess = 30 + int64_t(Name.size()) + int64_t(Item.ItemInfo().ExtraFieldView().size()) + 64;
    Job.UtcTime = Item.ExtraModTime();
    Job.DosDateTime = (uint32_t(Item.GetLastModFileDate()) << 16) | Item.GetLastModFileTime();
    Job.Mode = AbUnixModeToSet(Item.VersionMadeBy(), Item.GetExternalFileAttributes());
    // A file its owner may not write could not be removed again where its turn does not take
    // it (the read-only rule of the platform): the extraction's thread makes those.
    if (Job.Mode && (*Job.Mode & 0200) == 0) return false;
    return true;
}

void TAbWriteAhead::Refill() {
    if (FWritersFailed) return;
    while (FJobs.size() < FWindowLimit && FNext < FIndices.size()) {
        auto Job = std::make_shared<TWriteJob>();
        if (MakeJob(FIndices[FNext++], *Job)) FJobs.push_back(std::move(Job));
    }
}

void TAbWriteAhead::Run() {
    TWriter W(FHandle);
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
        std::shared_ptr<TWriteJob> Job;
        auto Found = [&] {
            if (FClosing) return true;
            Job = FirstWaiting();
            return Job != nullptr;
        };
        if (!Found()) {
            // Where a folder held cannot be removed, an idle writer holds none, so that a
            // folder made ahead can go again when it is in an item's way.
            if (plat::HeldFoldersStay) Release(W);
            ++FIdle;
            FWork.wait(Guard, Found);
            --FIdle;
        }
        if (FClosing) return;
        Work(Guard, *Job, W);
    }
}

void TAbWriteAhead::Work(std::unique_lock<std::mutex>& Guard, TWriteJob& Job, TWriter& W) {
    Job.State = TWriteJob::Running;
    Guard.unlock();
    TWriteJob::TState Outcome = TWriteJob::Left;
    // Nothing may leave a thread's body: that would end the program.
    try {
        Outcome = Make(Job, W);
    } catch (...) {}
    Guard.lock();
    FMadeAhead.insert(W.FoldersMade.begin(), W.FoldersMade.end());
    W.FoldersMade.clear();
    // Taken out of the writers' hands meanwhile (its item passed, or one before it needs the
    // way clear): what was made goes.
    if (Outcome == TWriteJob::Made && Job.Cancelled) {
        Job.State = TWriteJob::Made;
        Undo(Job);
        Outcome = TWriteJob::Left;
    }
    if (Job.WriteFailed) FWritersFailed = true;
    if (Outcome == TWriteJob::Blocked) {
        if (++Job.Tries >= 4 || Job.Cancelled)
            Outcome = TWriteJob::Left;
        else
            ++FBlocked;
    }
    Job.State = Outcome;
    if (FTurnWaits) FDone.notify_one();
}

TWriteJob::TState TAbWriteAhead::Make(TWriteJob& Job, TWriter& W) {
    THandleStream& Source = W.Source;
    // Only folders that exist: making them is the extraction's thread's, in order.
    try {
        W.Place.Open(FTop, Job.Below, false, Job.Path, false, &W.FoldersMade);
    } catch (const EAbNoSuchDirectory&) {
        return TWriteJob::Blocked;
    } catch (const Exception&) {
        return TWriteJob::Left;
    }
    // The folder held for the file, beyond the place, which moves on with the next job.
    const std::string FolderPath = FolderPart(Job.Below);
    if (!W.Folder || W.Folder->Path != FolderPath || !SameFolder(W.Folder->Id, W.Place.FolderId())) {
        auto Ref = std::make_shared<TFolderRef>();
        Ref->Path = FolderPath;
        const auto& Chain = W.Place.Chain();
        int32_t Error = 0;
        Ref->H = Chain.size() == 1 ? plat::FolderOpen(FTop.empty() ? std::string(".") : FTop)
                                   : plat::FolderOpenIn(Chain[Chain.size() - 2], W.Place.Steps().back(), false, &Error);
        if (Ref->H == plat::InvalidFolderHandle) return TWriteJob::Left;
        Ref->Id = plat::FolderIdOf(Ref->H);
        if (!SameFolder(Ref->Id, W.Place.FolderId())) return TWriteJob::Left;
        W.Folder = std::move(Ref);
    }
    const plat::FileHandle H = plat::FileCreateNewIn(W.Folder->H, W.Place.Leaf());
    if (H == plat::InvalidFileHandle) return TWriteJob::Left;
    Job.Folder = W.Folder;
    Job.Leaf = W.Place.Leaf();
    try {
        TFileStream Out(H, Job.Path);
        // The item's header (its name and extra field, as the central record has them or
        // about) and data, and no more: the next item may be another writer's.
        Source.ReadAheadUpTo(int64_t(Job.Request.PackedSize) + Job.HeaderGuess);
        AbSeekToLocalHeader(Source, Job.Offset);
        {
            TAbZipLocalFileHeader LocalHeader;
            LocalHeader.ReadFrom(Source);
            AbCheckItemBytes(Job.LocalHeaderRoom, LocalHeader);
        }
        TAbUnzipRequest Request = Job.Request;
        Request.OnProgress = [&Job](uint8_t Percent, bool& Abort) {
            Abort = Job.Cancelled;
            Job.Marks.push_back(Percent);
        };
        TStream* From = &Source;
        if (AbDecompress(Request, From, &Out) != Job.Crc) throw EAbZipBadCRC();
        // As DecompressToFile stamps a file made new.
        if (!Job.UtcTime || plat::FileSetDateUtc(H, Job.UtcTime->UnixSeconds, Job.UtcTime->Nanoseconds) != 0)
            plat::FileSetDate(H, Job.DosDateTime);
        Job.ModeSet =
            Job.Mode && (plat::NewFileHasMode(*Job.Mode, FMask) || plat::FileSetMode(H, *Job.Mode, FMask) == 0);
    } catch (...) {
        // Whatever went wrong, the extraction's thread makes the item again at its turn, and
        // meets it where one thread would.
        plat::DeleteFileIn(Job.Folder->H, Job.Leaf);
        Job.Folder.reset();
        Job.Marks.clear();
        // A write that failed (not damage, which the item's turn meets alike) may be a full disk.
        try {
            throw;
        } catch (const EWriteError&) {
            Job.WriteFailed = !Job.Cancelled;
        } catch (const EAbZipStreamFull&) {
            Job.WriteFailed = !Job.Cancelled;
        } catch (...) {}
        return TWriteJob::Left;
    }
    return TWriteJob::Made;
}

bool TAbWriteAhead::Settle(TAbZipItem& Item, const std::string& Below, bool Link) {
    const int32_t Index = FArchive.BatchIndex();
    std::unique_lock<std::mutex> Guard(FLock);
    FTurn.reset();
    // Items passed without their turn (declined, or failed before their file): their files go.
    while (!FJobs.empty() && FJobs.front()->Index < Index) {
        Settled(Guard, *FJobs.front());
        FJobs.pop_front();
    }
    std::shared_ptr<TWriteJob> Job;
    if (!FJobs.empty() && FJobs.front()->Index == Index && FJobs.front()->Item == &Item) Job = FJobs.front();
    if (Job) {
        if (Job->State == TWriteJob::Blocked) --FBlocked;
        if (Job->State == TWriteJob::Waiting || Job->State == TWriteJob::Blocked) Job->State = TWriteJob::Left;
        AwaitTurn(Guard, [&] { return Job->State != TWriteJob::Running; });
        if (Job->State == TWriteJob::Made && Job->Below == Below && !Link) {
            FTurn = Job;
            return true;
        }
        Settled(Guard, *Job);
        FJobs.pop_front();
    }
    if (FWritersFailed) {
        // A file made ahead could not be written: perhaps the disk is full, and full of
        // files made ahead of their turn, which one thread would not have made yet. They go,
        // and from here on the extraction's thread makes every file itself, so that this item
        // and the later ones find the room one thread would have left them.
        for (auto& J : FJobs)
            if (J->Index > Index && (J->State == TWriteJob::Waiting || J->State == TWriteJob::Blocked)) {
                if (J->State == TWriteJob::Blocked) --FBlocked;
                J->State = TWriteJob::Left;
            }
        for (auto& J : FJobs)
            if (J->Index > Index) Settled(Guard, *J);
        return false;
    }
    Refill();
    ClearWay(Guard, Below);
    WakeWriters();
    return false;
}

void TAbWriteAhead::FoldersOpened(const std::string& Below) {
    // A folder made for this item may be the one that later items wait for.
    std::lock_guard<std::mutex> Guard(FLock);
    const std::string Folder = FolderPart(Below);
    // The folders of a turn are the extraction's own now, made ahead or not.
    if (!FMadeAhead.empty()) {
        std::string Prefix = Folder;
        for (;;) {
            FMadeAhead.erase(Prefix);
            const size_t Pos = Prefix.rfind('\\');
            if (Pos == std::string::npos) break;
            Prefix.resize(Pos);
        }
    }
    if (FBlocked == 0) return;
    for (auto& J : FJobs)
        if (J->State == TWriteJob::Blocked && FolderPart(J->Below) == Folder) {
            J->State = TWriteJob::Waiting;
            --FBlocked;
        }
    WakeWriters();
}

bool TAbWriteAhead::Take(const TOutputPlace& Place, bool& ModeSet) {
    std::shared_ptr<TWriteJob> Job;
    {
        std::unique_lock<std::mutex> Guard(FLock);
        Job = std::move(FTurn);
        FJobs.pop_front();
        // Made where this turn would make it, or not at all: a folder swapped meanwhile is met
        // by the extraction's thread as one thread meets it.
        if (!SameFolder(Job->Folder->Id, Place.FolderId()) || Job->Leaf != Place.Leaf()) {
            Undo(*Job);
            Refill();
            ClearWay(Guard, Job->Below);
            WakeWriters();
            return false;
        }
        Refill();
        WakeWriters();
    }
    for (const uint8_t Percent : Job->Marks) {
        bool Abort = false;
        if (FArchive.OnProgress) FArchive.OnProgress(Percent, Abort);
        if (Abort) {
            plat::DeleteFileIn(Place.Folder(), Place.Leaf());
            FArchive.SetStatus(stInvalid);
            throw EAbUserAbort();
        }
    }
    ModeSet = Job->ModeSet;
    ++FDelivered;
    return true;
}

}  // namespace

std::unique_ptr<TAbZipBatch> AbStartWriteAhead(TAbZipArchive& Archive, const std::vector<int32_t>& Indices) {
    if (!Archive.BatchExtracts() || Archive.DecodeThreads() != -1 || Indices.size() < 2) return nullptr;
    int32_t Threads = Archive.WriteThreads();
    if (Threads < 0) {
        const int32_t Processors = plat::ProcessorCount();
        // The extraction's thread makes files too while it waits for its turn's.
        Threads = Processors <= 1 ? 0 : std::min(Processors - 1, 8);
    }
    if (Threads == 0) return nullptr;
    auto* Stream = dynamic_cast<THandleStream*>(Archive.Stream());
    if (Stream == nullptr || !Stream->Positioned()) return nullptr;
    // Encrypted items ask for passwords, and are worth the decoding threads; files that exist
    // already are replaced, which is the extraction's thread's work: a tree extracted again is
    // seen at its first files.
    int32_t Looked = 0;
    for (const int32_t I : Indices) {
        const TAbZipItem& Item = *Archive.ItemAt(I);
        if (Item.GetIsEncrypted()) return nullptr;
        const std::string Name = Item.GetFileName();
        if (Looked < 4 && !Name.empty() && Name.back() != '\\' && Name.back() != '/') {
            ++Looked;
            if (plat::FileExists(AbExtractionPath(Archive, Name))) return nullptr;
        }
    }
    auto Ahead = std::make_unique<TAbWriteAhead>(Archive, Indices, Stream->Handle(), Threads);
    if (!Ahead->Started()) return nullptr;
    return Ahead;
}

void AbWireWriteAhead(TAbZipArchive& Archive) {
    Archive.BatchHelper = [](TAbZipArchive& A, const std::vector<int32_t>& Indices) {
        if (auto Writers = AbStartWriteAhead(A, Indices)) return Writers;
        return AbStartDecodeAhead(A, Indices);
    };
}
