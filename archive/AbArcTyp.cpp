// The format-independent archive: the item list with its hashed name index, and the generic
// operations (open, extract by mask, extract one item, commit) with their events, lock and log.
//
// Two rules shape the extraction loop. A failure of one item is that item's business: it is
// classified and reported, and the loop goes on. And an archive is written back only when it
// must be: when it is valid and either has unsaved changes or holds no items at all (an empty
// archive is written so that a new archive file becomes a valid zip file).
#include "archive/AbArcTyp.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <locale>
#include <new>
#include <sstream>

#include "common/AbSrMgr.h"
#include "platform/Platform.h"

// ---- TAbArchiveItem --------------------------------------------------------------------------

TAbArchiveItem::TAbArchiveItem() = default;
TAbArchiveItem::~TAbArchiveItem() = default;

const std::string& TAbArchiveItem::DiskFileName() const {
    if (FDiskFileNameFromName) MakeDiskFileNameFromName();
    static const std::string None;
    return FFields ? FFields->DiskFileName : None;
}

void TAbArchiveItem::MakeDiskFileNameFromName() const {
    std::string Name = GetFileName();
    FixSlashes(Name);
    Fields().DiskFileName = std::move(Name);
    FDiskFileNameFromName = false;
}

// A read of a field never written gives its default without making the block.
uint64_t TAbArchiveItem::GetCompressedSize() const { return FFields ? FFields->CompressedSize : 0; }
uint32_t TAbArchiveItem::GetCRC32() const { return FFields ? FFields->CRC32 : 0; }
uint32_t TAbArchiveItem::GetExternalFileAttributes() const { return FFields ? FFields->ExternalFileAttributes : 0; }
std::string TAbArchiveItem::GetFileName() const { return FFields ? FFields->FileName : std::string(); }
bool TAbArchiveItem::GetIsEncrypted() const { return FFields && FFields->IsEncrypted; }
uint16_t TAbArchiveItem::GetLastModFileDate() const { return FFields ? FFields->LastModFileDate : 0; }
uint16_t TAbArchiveItem::GetLastModFileTime() const { return FFields ? FFields->LastModFileTime : 0; }
uint64_t TAbArchiveItem::GetUncompressedSize() const { return FFields ? FFields->UncompressedSize : 0; }
void TAbArchiveItem::SetCompressedSize(uint64_t Value) { Fields().CompressedSize = Value; }
void TAbArchiveItem::SetCRC32(uint32_t Value) { Fields().CRC32 = Value; }
void TAbArchiveItem::SetExternalFileAttributes(uint32_t Value) { Fields().ExternalFileAttributes = Value; }
void TAbArchiveItem::SetFileName(const std::string& Value) {
    FixDiskFileName();
    Fields().FileName = Value;
}
void TAbArchiveItem::SetIsEncrypted(bool Value) { Fields().IsEncrypted = Value; }
void TAbArchiveItem::SetLastModFileDate(uint16_t Value) { Fields().LastModFileDate = Value; }
void TAbArchiveItem::SetLastModFileTime(uint16_t Value) { Fields().LastModFileTime = Value; }
void TAbArchiveItem::SetUncompressedSize(uint64_t Value) { Fields().UncompressedSize = Value; }

// ---- TAbArchiveList --------------------------------------------------------------------------

TAbArchiveList::TAbArchiveList() { FHashTable.fill(NoItem); }

uint32_t TAbArchiveList::BucketOf(const std::string& Name) {
    // The classic ELF-style hash: four bits per byte, the top nibble folded back in, so h stays
    // below 2^28 whatever the length. Letters are folded as SameName folds them (ASCII only),
    // so that names it takes for the same land in one bucket.
    uint32_t H = 0;
    for (unsigned char C : Name) {
        if (C >= 'a' && C <= 'z') C = static_cast<unsigned char>(C - 32);
        H = (H << 4) + C;
        const uint32_t G = H & 0xF0000000u;
        if (G != 0) H ^= G >> 24;
        H &= ~G;
    }
    return H % HashSize;
}

bool TAbArchiveList::SameName(const std::string& A, const std::string& B) {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I) {
        unsigned char X = static_cast<unsigned char>(A[I]);
        unsigned char Y = static_cast<unsigned char>(B[I]);
        if (X >= 'a' && X <= 'z') X = static_cast<unsigned char>(X - 32);
        if (Y >= 'a' && Y <= 'z') Y = static_cast<unsigned char>(Y - 32);
        if (X != Y) return false;
    }
    return true;
}

int32_t TAbArchiveList::Append(TAbArchiveItem* Item) {
    const int32_t Index = static_cast<int32_t>(FList.size());
    int32_t& Head = FHashTable[BucketOf(Item->GetFileName())];
    FList.push_back(Item);
    FNext.push_back(Head);
    Head = Index;
    return Index;
}

int32_t TAbArchiveList::IndexOfName(const std::string& Name) const {
    for (int32_t I = FHashTable[BucketOf(Name)]; I != NoItem; I = FNext[static_cast<size_t>(I)])
        if (SameName(FList[static_cast<size_t>(I)]->GetFileName(), Name)) return I;
    return -1;
}

bool TAbArchiveList::HasLiveName(const std::string& Name) const {
    for (int32_t I = FHashTable[BucketOf(Name)]; I != NoItem; I = FNext[static_cast<size_t>(I)]) {
        const TAbArchiveItem* P = FList[static_cast<size_t>(I)];
        if (P->Action() != iaDelete && SameName(P->GetFileName(), Name)) return true;
    }
    return false;
}

bool TAbArchiveList::Unlink(int32_t& Head, int32_t Index) {
    if (Head == Index) {
        Head = FNext[static_cast<size_t>(Index)];
        return true;
    }
    for (int32_t I = Head; I != NoItem; I = FNext[static_cast<size_t>(I)]) {
        if (FNext[static_cast<size_t>(I)] == Index) {
            FNext[static_cast<size_t>(I)] = FNext[static_cast<size_t>(Index)];
            return true;
        }
    }
    return false;
}

void TAbArchiveList::Remove(int32_t Index) {
    TAbArchiveItem* Item = ItemAt(Index);
    // The item sits in the chain of the name it had when it was appended. That is normally its
    // present name's bucket; after a rename it is elsewhere, so fall back to every chain.
    if (!Unlink(FHashTable[BucketOf(Item->GetFileName())], Index)) {
        for (auto& Head : FHashTable)
            if (Unlink(Head, Index)) break;
    }
    FList.erase(FList.begin() + Index);
    FNext.erase(FNext.begin() + Index);
    // The items after it move down one place, and so do the links to them.
    auto Renumber = [Index](int32_t& Link) {
        if (Link > Index) --Link;
    };
    for (auto& Link : FNext) Renumber(Link);
    for (auto& Head : FHashTable) Renumber(Head);
    delete Item;
}

void TAbArchiveList::Reserve(int32_t Capacity) {
    if (Capacity <= 0) return;
    FList.reserve(static_cast<size_t>(Capacity));
    FNext.reserve(static_cast<size_t>(Capacity));
}

void TAbArchiveList::Reset() {
    FList.clear();
    FNext.clear();
    FHashTable.fill(NoItem);
}

TAbArchiveItem* TAbArchiveList::ItemAt(int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw EListError(Format(SysConst::SListIndexError, {Index}));
    return FList[static_cast<size_t>(Index)];
}

// ---- TAbArchive: construction ------------------------------------------------------------------

namespace {

// The folder of the running program, with its trailing backslash.
std::string ProgramFolder() {
    const std::string Module = plat::ModuleFileName();
    const size_t P = Module.find_last_of('\\');
    return P == std::string::npos ? std::string() : Module.substr(0, P + 1);
}

}  // namespace

TAbArchive::TAbArchive(const std::string& FileName, uint16_t Mode) {
    FStatus = stInvalid;
    auto* File = new TFileStream(FileName, Mode);  // a failure leaves: no archive exists
    // An archive opened for reading is read in small pieces (records, headers, chunks of
    // items' data).
    if ((Mode & 0x03) == fmOpenRead) File->ReadAhead();
    FStream = File;
    FOwnsStream = true;
    FArchiveName = FileName;
    FMode = Mode;
    Init();
}

TAbArchive::TAbArchive(TStream* Stream, bool OwnsStream, const std::string& ArchiveName) : FArchiveName(ArchiveName) {
    FStatus = stInvalid;
    FStream = Stream;
    FOwnsStream = OwnsStream;
    Init();
}

void TAbArchive::Init() {
    OnProgress = [this](uint8_t Progress, bool& Abort) { ReportCurrentItemProgress(Progress, Abort); };
    FSpanned = false;
    FItemList = std::make_unique<TAbArchiveList>();
    FPadLock = std::make_unique<TAbPadLock>();
    try {
        SetBaseDirectory(ProgramFolder());
    } catch (...) {
        if (FOwnsStream) delete FStream;
        FStream = nullptr;
        throw;
    }
    FIsDirty = false;
    FAutoSave = false;
    FStoreOptions = {};
    FExtractOptions = {};
    FStatus = stIdle;
}

TAbArchive::~TAbArchive() {
    for (int32_t I = FItemList->Count() - 1; I >= 0; --I) delete FItemList->ItemAt(I);
    FItemList->Reset();
    FItemList.reset();
    FPadLock.reset();
    FreeStream();
    FLogStream.reset();
}

void TAbArchive::FreeStream() {
    if (FOwnsStream) delete FStream;
    FStream = nullptr;
}

// ---- Settings ----------------------------------------------------------------------------------

void TAbArchive::SetBaseDirectory(const std::string& Value) {
    std::string V = Value;
    // "C:\" and "\" name roots and keep their backslash.
    if (V.size() > 1 && V.back() == '\\' && V[V.size() - 2] != ':') V.pop_back();
    if (!V.empty() && !IsExistingDirectory(V)) throw EAbNoSuchDirectory();
    FBaseDirectory = V;
}

void TAbArchive::SetLogging(bool Value) {
    FLogging = Value;
    FLogStream.reset();
    if (Value && !FLogFile.empty()) {
        try {
            FLogStream = std::make_unique<TFileStream>(FLogFile, fmCreate);
            MakeLogEntry(FArchiveName, 6);
        } catch (const std::exception&) {
            throw EAbBadStream();
        }
    }
}

int32_t TAbArchive::GetSpanningThreshold() const { return FSpanningThreshold; }
void TAbArchive::SetSpanningThreshold(int32_t Value) { FSpanningThreshold = Value; }

// ---- Log ----------------------------------------------------------------------------------------

namespace {

// The local date and time as the user's locale writes its short date and long time. The
// platform layer offers no locale formatting, so the C++ locale of the environment stands in;
// where it cannot be had, the classic form is used. On Windows the C++ library knows no locale
// but the classic one, whose form the C library's writes as well, without the stream and locale
// machinery (the better part of the launcher's size).
std::string LocalDateTimeText() {
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
#if defined(_WIN32)
    localtime_s(&Local, &Now);
    char Text[64];
    const size_t Length = std::strftime(Text, sizeof Text, "%m/%d/%y %H:%M:%S", &Local);
    return std::string(Text, Length);
#else
    localtime_r(&Now, &Local);
    std::ostringstream Out;
    try {
        Out.imbue(std::locale(""));
    } catch (const std::exception&) {
        Out.imbue(std::locale::classic());
    }
    Out << std::put_time(&Local, "%x %X");
    return Out.str();
#endif
}

}  // namespace

void TAbArchive::MakeLogEntry(const std::string& Name, int32_t Kind) {
    if (!FLogStream) return;
    std::string Line = Name + ArchiveStrings().GetAsString(AbLogKindBase + Kind) + LocalDateTimeText();
    // The line, CR LF included, never exceeds 255 bytes: a long name is cut, the line end kept.
    if (Line.size() > 253) Line.resize(253);
    Line += "\r\n";
    FLogStream->Write(Line.data(), static_cast<int32_t>(Line.size()));
}

// ---- Status and lock --------------------------------------------------------------------------

void TAbArchive::RequireOpen() const {
    if (FStatus == stInvalid) throw EAbNoArchive();
}

void TAbArchive::EnterBusy() {
    FPadLock->SetLocked(true);
    FStatus = stBusy;
}

void TAbArchive::LeaveBusy() {
    if (FStatus == stBusy) FStatus = stIdle;
    FPadLock->SetLocked(false);
}

void TAbArchive::CommitIfPending(TAbArchiveItem& Item) {
    if (Item.Action() != iaNone) Commit();
}

// ---- Notifications ------------------------------------------------------------------------------

void TAbArchive::ReportItemFailure(TAbArchiveItem& Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass,
                                   int32_t ErrorCode) {
    if (OnProcessItemFailure) OnProcessItemFailure(*this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TAbArchive::ReportArchiveProgress(uint8_t Progress, bool& Abort) {
    Abort = false;
    if (OnArchiveProgress) OnArchiveProgress(*this, Progress, Abort);
}

void TAbArchive::ReportItemProgress(TAbArchiveItem& Item, uint8_t Progress, bool& Abort) {
    Abort = false;
    if (OnArchiveItemProgress) OnArchiveItemProgress(*this, Item, Progress, Abort);
}

void TAbArchive::ConfirmItem(TAbArchiveItem& Item, TAbProcessType ProcessType, bool& Confirm) {
    Confirm = true;
    if (OnConfirmProcessItem) OnConfirmProcessItem(*this, Item, ProcessType, Confirm);
    if (Confirm && FLogging) MakeLogEntry(Item.GetFileName(), ProcessType);
}

void TAbArchive::ConfirmSave(bool& Confirm) {
    Confirm = true;
    if (OnConfirmSave) OnConfirmSave(*this, Confirm);
}

void TAbArchive::ReportLoaded() {
    if (OnLoad) OnLoad(*this);
}

void TAbArchive::ReportCurrentItemProgress(uint8_t Progress, bool& Abort) {
    Abort = false;
    // Without a current item (an operation that does not go through ExtractItem) there is no
    // item to report on.
    if (FCurrentItem != nullptr) ReportItemProgress(*FCurrentItem, Progress, Abort);
}

void TAbArchive::ReportSaved() {
    if (OnSave) OnSave(*this);
}

// ---- Open and commit ----------------------------------------------------------------------------

void TAbArchive::OpenDirectory() {
    TAbBusyScope Busy(*this);
    try {
        ReadDirectory();
        FStatus = stIdle;
    } catch (...) {
        // ReadDirectory has made the archive invalid; the load is still reported.
        ReportLoaded();
        throw;
    }
    ReportLoaded();
}

void TAbArchive::Commit() {
    if (FStatus == stInvalid) return;
    if (!FIsDirty && Count() > 0) return;
    TAbBusyScope Busy(*this);
    bool Confirm = true;
    ConfirmSave(Confirm);
    if (Confirm) {
        WriteArchive();
        FIsDirty = false;
        ReportSaved();
    }
}

// ---- Extraction ---------------------------------------------------------------------------------

bool TAbArchive::MatchesItem(TAbArchiveItem& Item, const std::string& Mask) const {
    std::string M = Mask;
    FixSlashes(M);
    std::string Drive, Path, Name;
    ParseFileName(M, Drive, Path, Name);
    M = Path + Name;
    std::string S = Item.GetFileName();
    FixSlashes(S);
    return MatchesMask(S, M);
}

class TAbArchive::TBatchScope {
public:
    TBatchScope(TAbArchive& Archive, const std::vector<int32_t>& Indices, bool Extracts) : FArchive(Archive) {
        FArchive.FBatchMask = plat::NewFileMask();
        FArchive.FBatchExtracts = Extracts;
        FArchive.BeginBatch(Indices);
    }
    ~TBatchScope() {
        FArchive.FBatchIndex = -1;
        FArchive.FBatchExtracts = false;
        FArchive.FBatchCache.reset();
        FArchive.EndBatch();
    }
    TBatchScope(const TBatchScope&) = delete;
    TBatchScope& operator=(const TBatchScope&) = delete;

private:
    TAbArchive& FArchive;
};

void TAbArchive::ExtractMatching(const std::string& Mask) { ExtractMatchingExcept(Mask, std::string()); }

void TAbArchive::ExtractMatchingExcept(const std::string& Mask, const std::string& ExclusionMask) {
    // Checked again (it may have gone since it was set); it is a name of this system already,
    // not a stored name, so it is taken as it is.
    SetBaseDirectory(FBaseDirectory);
    RequireOpen();
    const int32_t N = Count();
    if (N == 0) return;
    // Replaced files are freed beside the next items, and all gone when this returns,
    // whatever ends the loop.
    struct TDeferredRemovals {
        TAbFileRemover& Remover;
        explicit TDeferredRemovals(TAbFileRemover& R) : Remover(R) { Remover.Start(); }
        ~TDeferredRemovals() { Remover.Finish(); }
    } Removals(FRemover);
    // Sized for every item, as most extractions take them all or nearly, rather than grown to up
    // to twice that. A mask that picked fewer than half gives the rest back: giving it back means
    // a copy, which beside a list that is nearly full would cost more than it saves.
    std::vector<int32_t> Matching;
    Matching.reserve(static_cast<size_t>(N));
    for (int32_t I = 0; I < N; ++I) {
        TAbArchiveItem* Item = ItemAt(I);
        if (MatchesItem(*Item, Mask) && !MatchesItem(*Item, ExclusionMask)) Matching.push_back(I);
    }
    if (Matching.size() < Matching.capacity() / 2) Matching.shrink_to_fit();
    // Ends before the removals above finish, whatever ends the loop.
    TBatchScope Batch(*this, Matching, true);
    bool Abort = false;
    size_t Next = 0;
    for (int32_t I = 0; I < N; ++I) {
        if (Next < Matching.size() && Matching[Next] == I) {
            ++Next;
            FBatchIndex = I;
            ExtractItem(I, std::string());
            FBatchIndex = -1;
        }
        ReportArchiveProgress(Percentage(I + 1, Count()), Abort);
        if (Abort) throw EAbUserAbort();
    }
    ReportArchiveProgress(100, Abort);
}

void TAbArchive::ExtractItem(int32_t Index, const std::string& NewName) {
    RequireOpen();
    TAbArchiveItem* Item = ItemAt(Index);
    CommitIfPending(*Item);
    TAbBusyScope Busy(*this);
    bool Confirm = true;
    ConfirmItem(*Item, ptExtractItem, Confirm);
    if (Confirm) {
        const std::string UseName = NewName.empty() ? Item->GetFileName() : NewName;
        FCurrentItem = Item;
        // One item's failure is reported and skipped; the caller goes on. Memory that could
        // not be had is one item's failure too: the next item may need less.
        auto Failed = [&](const std::exception& E) {
            TAbErrorClass ErrorClass;
            int32_t ErrorCode;
            ClassifyException(E, ErrorClass, ErrorCode);
            ReportItemFailure(*Item, ptExtractItem, ErrorClass, ErrorCode);
        };
        try {
            ExtractItemToFile(Index, UseName);
        } catch (const Exception& E) {
            Failed(E);
        } catch (const std::bad_alloc& E) {
            Failed(E);
        }
    }
}

void TAbArchive::ForEachInBatch(const std::vector<int32_t>& Indices, const std::function<void(int32_t)>& Each) {
    // Nothing to do asks nothing of the archive, as a loop over no items would not.
    if (Indices.empty()) return;
    RequireOpen();
    TBatchScope Batch(*this, Indices, false);
    for (const int32_t Index : Indices) {
        FBatchIndex = Index;
        Each(Index);
        FBatchIndex = -1;
    }
}

void TAbArchive::TestItemAt(int32_t Index) {
    RequireOpen();
    TAbArchiveItem* Item = ItemAt(Index);
    CommitIfPending(*Item);
    TAbBusyScope Busy(*this);
    FCurrentItem = Item;
    VerifyItem(Index);
}
