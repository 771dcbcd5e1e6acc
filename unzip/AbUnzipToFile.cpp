// Extracting one item to a file, and testing one item.
//
// DecompressToFile decides where the file lands: the stored name with its folders (only with
// eoRestorePath) or its last component, below the archive's BaseDirectory, or below the
// current folder when that is empty. A stored name never reaches above the base folder: its
// drive or \\server\share part, its leading backslashes and every ".." step are dropped.
// A new file is created under its name; an existing one (unless the confirm-overwrite hook
// says no) is replaced only once the item has decoded and checked, by a scratch file renamed
// over it, or written over in place (roWriteInPlace). With roClearFirst nothing is replaced:
// whatever stands at the name is removed before the item is written, and its file made new. The file is filled by
// DecompressItem and stamped with the item's date, time and attributes; after any failure what was written is deleted,
// so a half-written or unverified file never stays behind, and a file it was to replace stays as it was.
//
// CheckItem compares the local header with the central record, then decompresses the item
// into a bit bucket, which checks the CRC-32 and drops the bytes (or takes what a thread
// decoded ahead, which checked them).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "unzip/AbBitBkt.h"
#include "unzip/AbDecodeAhead.h"
#include "unzip/AbMethods.h"
#include "unzip/AbOutputPlace.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbWriteAhead.h"
#include "zip/AbZipExtra.h"
#include "zip/AbZipOverlaps.h"

namespace {

bool IsDriveLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// The stored name with its folders, made relative: without a drive ("C:") or a server and
// share ("\\server\share"), without leading backslashes and without any ".." step.
std::string RelativeStoredPath(const std::string& Name) {
    std::string Rest = Name;
    if (Rest.size() >= 2 && IsDriveLetter(Rest[0]) && Rest[1] == ':') {
        Rest.erase(0, 2);
    } else if (Rest.compare(0, 2, "\\\\") == 0) {
        const size_t ServerEnd = Rest.find('\\', 2);
        const size_t ShareEnd = (ServerEnd == std::string::npos) ? std::string::npos : Rest.find('\\', ServerEnd + 1);
        Rest = (ShareEnd == std::string::npos) ? std::string() : Rest.substr(ShareEnd);
    }
    std::string Result;
    size_t Start = 0;
    while (Start <= Rest.size()) {
        size_t End = Rest.find('\\', Start);
        if (End == std::string::npos) End = Rest.size();
        const std::string Step = Rest.substr(Start, End - Start);
        // Empty steps come from leading (or doubled) backslashes; ".." would climb, and so may
        // any step made only of dots and spaces (".. ", "..."), which Windows path functions
        // trim at the end of a step, so all of those are dropped too.
        if (Step.find_first_not_of(". ") != std::string::npos) {
            if (!Result.empty()) Result += '\\';
            Result += Step;
        }
        if (End == Rest.size()) {
            // A trailing backslash (a folder entry) stays, so the name still ends in one.
            if (!Rest.empty() && Rest.back() == '\\' && !Result.empty()) Result += '\\';
            break;
        }
        Start = End + 1;
    }
    return Result;
}

// The characters that end a folder (or drive) part of a name on this system.
constexpr const char* NameSeparators = plat::ColonSeparatesNames ? "\\:" : "\\";

// What follows the last backslash or colon. Where a colon is part of a name, only a drive that
// opens the name ("C:x") is dropped, as the stored path keeps none either.
std::string LastComponent(const std::string& Name) {
    const size_t Pos = Name.find_last_of(NameSeparators);
    if (Pos != std::string::npos) return Name.substr(Pos + 1);
    const bool Drive = !plat::ColonSeparatesNames && Name.size() >= 2 && IsDriveLetter(Name[0]) && Name[1] == ':';
    return Drive ? Name.substr(2) : Name;
}

// Path up to its last backslash (or colon, where that separates), without a trailing backslash.
std::string FolderOf(const std::string& Path) {
    const size_t Pos = Path.find_last_of(NameSeparators);
    if (Pos == std::string::npos) return std::string();
    std::string Folder = Path.substr(0, Pos + 1);
    if (!Folder.empty() && Folder.back() == '\\') Folder.pop_back();
    return Folder;
}

}  // namespace

std::string AbStoredPathPart(TAbZipArchive& Archive, const std::string& UseName) {
    std::string Name = UseName;
    FixSlashes(Name);
    if (Archive.ExtractOptions().Contains(eoRestorePath)) return RelativeStoredPath(Name);
    return LastComponent(Name);
}

std::string AbExtractionPath(TAbZipArchive& Archive, const std::string& UseName) {
    std::string Path = Archive.BaseDirectory();
    if (!Path.empty() && Path.back() != '\\') Path += '\\';
    // Only the part from the stored name is made fit for the file system: the base folder is the
    // user's own and exists as it is written.
    return Path + plat::LocalRelativePath(AbStoredPathPart(Archive, UseName));
}

uint32_t AbAttributesToSet(uint16_t VersionMadeBy, uint32_t ExternalAttributes) {
    // Unix hosts (3) and macOS (19) keep the file's mode in the high word; the system would
    // refuse the whole value, the read-only bit with it. The low byte holds the DOS bits.
    const uint8_t Host = static_cast<uint8_t>(VersionMadeBy >> 8);
    if (Host == 3 || Host == 19) return ExternalAttributes & 0xFF;
    return ExternalAttributes;
}

std::optional<uint32_t> AbUnixModeToSet(uint16_t VersionMadeBy, uint32_t ExternalAttributes) {
    const uint8_t Host = static_cast<uint8_t>(VersionMadeBy >> 8);
    if (Host != 3 && Host != 19) return std::nullopt;
    // Some tools of Unix hosts leave the high word zero: no mode was stored, only DOS bits.
    const uint32_t Mode = ExternalAttributes >> 16;
    if (Mode == 0) return std::nullopt;
    // Only the permission bits: an archive must not hand out set-user-id, set-group-id or
    // sticky files to whoever extracts it.
    return Mode & 0777;
}

int32_t AbSetItemDate(plat::FileHandle H, const TAbZipItem& Item) {
    const auto UtcTime = Item.ExtraModTime();
    if (UtcTime && plat::FileSetDateUtc(H, UtcTime->UnixSeconds, UtcTime->Nanoseconds) == 0) return 0;
    const uint32_t DosDateTime = (uint32_t(Item.GetLastModFileDate()) << 16) | Item.GetLastModFileTime();
    return plat::FileSetDate(H, DosDateTime);
}

void TOutputPlace::Open(const std::string& Top, const std::string& Below, bool CreateDirs, const std::string& Path,
                        bool FolderEntry, std::vector<std::string>* Ahead) {
#ifdef AB_NO_WRITE_AHEAD
    Ahead = nullptr;  // no writers ahead in this build: their branches go
#endif
    FPath = Path;
    FFolderPath = FolderOf(Path);
    std::vector<std::string> Steps;
    size_t Start = 0;
    for (;;) {
        const size_t End = Below.find('\\', Start);
        const std::string Step = Below.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
        if (End == std::string::npos) {
            FLeaf = Step;
            break;
        }
        if (!Step.empty()) Steps.push_back(Step);
        Start = End + 1;
    }

    size_t Kept = 0;
    if (!FChain.empty() && FTop == Top) {
        Kept = 1;
        while (Kept - 1 < FSteps.size() && Kept - 1 < Steps.size() && FSteps[Kept - 1] == Steps[Kept - 1] &&
               (Ahead != nullptr || plat::FolderStillIn(FChain[Kept - 1], FSteps[Kept - 1], FIds[Kept - 1])))
            ++Kept;
    }
    Keep(Kept);
    if (FChain.empty()) {
        const std::string TopPath = Top.empty() ? std::string(".") : Top;
        plat::FolderHandle H = plat::FolderOpen(TopPath);
        if (H == plat::InvalidFolderHandle && plat::OsErrorIsNameMissing(plat::LastOsError())) {
            if (!CreateDirs) throw EAbNoSuchDirectory();
            CreateDirectoryPath(TopPath);
            H = plat::FolderOpen(TopPath);
        }
        if (H == plat::InvalidFolderHandle) {
            const int32_t Error = plat::LastOsError();
            throw EInOutError(plat::OsErrorText(Error), Error);
        }
        FChain.push_back(H);
        FTop = Top;
#ifndef AB_NO_WRITE_AHEAD
        FTopId = plat::FolderIdOf(H);
#endif
    }
    for (size_t I = FSteps.size(); I < Steps.size(); ++I) {
        int32_t Error = 0;
        plat::FolderHandle H = plat::FolderOpenIn(Folder(), Steps[I], CreateDirs && Ahead == nullptr, &Error);
        if (H == plat::InvalidFolderHandle && Ahead != nullptr && plat::OsErrorIsNameMissing(Error)) {
            H = plat::FolderOpenIn(Folder(), Steps[I], true, &Error);
            std::string Made;
            for (size_t J = 0; J <= I; ++J) Made += (J == 0 ? "" : "\\") + Steps[J];
            Ahead->push_back(Made);
        }
        if (H == plat::InvalidFolderHandle) {
            if (plat::OsErrorIsNameMissing(Error) && !CreateDirs) throw EAbNoSuchDirectory();
            if (plat::OsErrorIsLink(Error)) {
                std::string Walked = Top;
                for (size_t J = 0; J <= I; ++J)
                    Walked += (Walked.empty() || Walked.back() == '\\' ? "" : "\\") + Steps[J];
                throw EFCreateError(Format(SysConst::SFCreateError, {Path}) + ": " + Walked +
                                    " is a link, and no file is made through a link");
            }
            throw EInOutError(plat::OsErrorText(Error), Error);
        }
        FChain.push_back(H);
        FSteps.push_back(Steps[I]);
        FIds.push_back(plat::FolderIdOf(H));
    }
    // A name ending in a backslash names a folder, which is no file to create.
    if (FLeaf.empty() && !FolderEntry) throw EFCreateError(Format(SysConst::SFCreateError, {Path}));
}

namespace {

// The place of a name the confirm-overwrite hook chose instead: below the target folder its
// folders are opened as the stored name's are, elsewhere its folder is the user's own choice.
void OpenChosenPlace(TOutputPlace& Place, const std::string& Base, const std::string& Chosen, bool CreateDirs) {
    const std::string Top = Base.empty() || Base.back() == '\\' ? Base : Base + '\\';
    if (!Base.empty() && Chosen.size() > Top.size() && Chosen.compare(0, Top.size(), Top) == 0) {
        Place.Open(Base, Chosen.substr(Top.size()), CreateDirs, Chosen);
    } else {
        const size_t Pos = Chosen.find_last_of(NameSeparators);
        Place.Open(Pos == std::string::npos ? std::string() : Chosen.substr(0, Pos + 1),
                   Pos == std::string::npos ? Chosen : Chosen.substr(Pos + 1), CreateDirs, Chosen);
    }
}

// A name that nothing carries yet, for the file an item is written to before it replaces an
// existing one. Made from the clock and a counter; the creation that follows refuses a name
// taken in between, and the caller tries again.
std::string ScratchName(const char* Suffix) {
    static uint32_t Counter = 0;
    const auto Ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint32_t Mix = static_cast<uint32_t>(Ticks ^ (Ticks >> 32)) * 2654435761u + ++Counter * 40503u;
    static const char Hex[] = "0123456789abcdef";
    std::string Name = "~ab";
    for (int I = 0; I < 8; ++I, Mix >>= 4) Name += Hex[Mix & 0xF];
    Name += Suffix;
    return Name;
}

// Creates the scratch file beside the one it will replace; Scratch gets its name.
std::unique_ptr<TFileStream> CreateScratch(const TOutputPlace& Place, std::string& Scratch) {
    for (int Attempt = 0;; ++Attempt) {
        Scratch = ScratchName(".tmp");
        const plat::FileHandle H = plat::FileCreateNewIn(Place.Folder(), Scratch);
        if (H != plat::InvalidFileHandle) return std::make_unique<TFileStream>(H, Place.PathOf(Scratch));
        const int32_t Error = plat::LastOsError();
        // A taken name is tried again under another; anything else (a full or read-only
        // folder) would fail every time.
        if (Attempt >= 16 || !plat::OsErrorIsNameTaken(Error))
            throw EFCreateError(Format(SysConst::SFCreateError, {Place.PathOf(Scratch)}), Error);
    }
}

// The longest link target made as a link; a longer one is no path any system takes.
constexpr uint32_t LongestLinkTarget = 4095;
// The most links one target may lead through, as the systems bound their own walks.
constexpr int MostLinksFollowed = 40;

// Follows a link's target step by step as the file system would, from the folder the link is
// to stand in, asking the file system at each step what stands there: a folder is entered (held
// open, never through a link), a link's own text is followed from its folder, and ".." goes
// back to the folder entered before. The text is never folded by itself: "a/.." leaves from
// wherever the link a leads, not from where a stands.
//
// A target must stay inside also once the later items have been made. Those may make a missing
// name into a link, or (when replacing) give a link another target, inside the folder both
// times, but of any depth: so a ".." after a link, or after a name that does not exist yet, could
// climb out of the folder later, and is refused. Until then only folders were entered, which
// the extraction never replaces.
class TLinkWalk {
public:
    explicit TLinkWalk(const std::vector<plat::FolderHandle>& Chain) : FStack(Chain), FBorrowed(Chain.size()) {}
    TLinkWalk(const TLinkWalk&) = delete;
    TLinkWalk& operator=(const TLinkWalk&) = delete;
    ~TLinkWalk() {
        while (FStack.size() > FBorrowed) Pop();
    }
    // Why the link may not point at Text, or empty when it may. Whole is the link's own target,
    // for the message.
    std::string Follow(const std::string& Text, const std::string& Whole);

private:
    void Pop() {
        if (FStack.size() > FBorrowed) plat::FolderClose(FStack.back());
        FStack.pop_back();
        if (FStack.size() < FBorrowed) FBorrowed = FStack.size();
    }
    std::vector<plat::FolderHandle> FStack;  // the folders entered, the target folder first
    size_t FBorrowed;                        // how many of them the output place holds
    bool FSettled = true;                    // only folders entered so far
    bool FBeyond = false;                    // a name met that is no folder: the steps after it lead nowhere yet
    int FLinks = 0;
};

std::string TLinkWalk::Follow(const std::string& Text, const std::string& Whole) {
    if (!Text.empty() && Text[0] == '/') return "the link's target " + Whole + " leads to an absolute path";
    size_t Start = 0;
    while (Start <= Text.size()) {
        size_t End = Text.find('/', Start);
        if (End == std::string::npos) End = Text.size();
        const std::string Step = Text.substr(Start, End - Start);
        Start = End + 1;
        if (Step.empty() || Step == ".") continue;
        if (Step == "..") {
            if (!FSettled) return "the link's target " + Whole + " climbs back out of a link or of a name not made yet";
            if (FStack.size() <= 1) return "the link's target " + Whole + " lies outside the target folder";
            Pop();
            continue;
        }
        if (FBeyond) continue;
        switch (plat::NameKindIn(FStack.back(), Step)) {
            case plat::TNameKind::Folder: {
                int32_t Error = 0;
                const plat::FolderHandle H = plat::FolderOpenIn(FStack.back(), Step, false, &Error);
                if (H != plat::InvalidFolderHandle) {
                    FStack.push_back(H);
                    break;
                }
                FBeyond = true;  // gone or swapped meanwhile: nothing to go on from
                FSettled = false;
                break;
            }
            case plat::TNameKind::Link: {
                if (++FLinks > MostLinksFollowed) return "the link's target " + Whole + " leads through too many links";
                std::string Inner;
                if (!plat::ReadLinkIn(FStack.back(), Step, Inner)) {
                    FBeyond = true;
                    FSettled = false;
                    break;
                }
                if (Inner.empty()) {
                    FBeyond = true;
                } else if (std::string Why = Follow(Inner, Whole); !Why.empty()) {
                    return Why;
                }
                FSettled = false;
                break;
            }
            default:
                FBeyond = true;
                FSettled = false;
                break;
        }
    }
    return std::string();
}

// Decodes a stored link's target and makes the link in its place (through a scratch name and
// a rename when Replacing, so that nothing is written through what stands there). false when
// the link must not be made: the caller then writes the item as a file holding the target,
// and the archive's note hook has been told why.
bool MakeStoredLink(TAbZipArchive& Archive, TAbZipItem& Item, const TOutputPlace& Place, bool Replacing) {
    auto Refuse = [&](const std::string& Why) {
        if (Archive.OnExtractNote) Archive.OnExtractNote(Archive, Item, TAbExtractNote::LinkRefused, Why);
        return false;
    };
    if (Item.GetUncompressedSize() > LongestLinkTarget) return Refuse("the link's target is too long for a link");
    TMemoryStream Data;
    DecompressItem(Archive, Item, &Data);
    const std::string Target(static_cast<const char*>(Data.Memory()), static_cast<size_t>(Data.GetSize()));
    // The link's place below the target folder: the folders the output place entered, which are
    // real folders, never links.
    std::string Relative;
    for (const std::string& Step : Place.Steps()) Relative += Step + '\\';
    std::string Why = AbLinkRefusal(Relative + Place.Leaf(), Target);
    if (Why.empty()) Why = TLinkWalk(Place.Chain()).Follow(Target, Target);
    if (!Why.empty()) return Refuse(Why);

    const plat::FolderHandle Folder = Place.Folder();
    int32_t Error = 0;
    if (Replacing) {
        if (!plat::FileReplaceableIn(Folder, Place.Leaf()))
            throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), plat::LastOsError());
        std::string Scratch;
        for (int Attempt = 0;; ++Attempt) {
            Scratch = ScratchName(".tmp");
            if (plat::CreateSymLinkIn(Target, Folder, Scratch, &Error)) break;
            if (Attempt >= 16 || !plat::OsErrorIsNameTaken(Error))
                throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), Error);
        }
        if (!plat::RenameReplacingIn(Folder, Scratch, Place.Leaf(), &Error)) {
            plat::DeleteFileIn(Folder, Scratch);
            throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), Error);
        }
    } else if (!plat::CreateSymLinkIn(Target, Folder, Place.Leaf(), &Error)) {
        throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), Error);
    }
    if (Archive.OnExtractNote) Archive.OnExtractNote(Archive, Item, TAbExtractNote::LinkMade, Target);
    return true;
}

// Decodes the item into Target: from what a thread decoded ahead when there is that, here
// otherwise. An abort leaves the archive invalid, as it ends the whole extraction.
void DecodeItem(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target) {
    try {
        if (!AbDeliverDecodedAhead(Archive, Item, Target)) DecompressItem(Archive, Item, Target);
    } catch (const EAbUserAbort&) {
        Archive.SetStatus(stInvalid);
        throw;
    }
}

// Gives the open file a Unix item's mode; true when it did, else the item's DOS attributes
// apply (SetItemAttributes). A file made new that has the mode already is left as it is.
bool SetItemMode(TAbZipArchive& Archive, const TAbZipItem& Item, plat::FileHandle H, bool MadeNew) {
    const auto UnixMode = AbUnixModeToSet(Item.VersionMadeBy(), Item.GetExternalFileAttributes());
    if (!UnixMode) return false;
    const uint32_t Mask = Archive.NewFileMask();
    return (MadeNew && plat::NewFileHasMode(*UnixMode, Mask)) || plat::FileSetMode(H, *UnixMode, Mask) == 0;
}

// The DOS attributes of a file whose item's mode was not set, by its name in its folder.
void SetItemAttributes(const TAbZipItem& Item, const TOutputPlace& Place) {
    plat::SetFileAttributesIn(Place.Folder(), Place.Leaf(),
                              AbAttributesToSet(Item.VersionMadeBy(), Item.GetExternalFileAttributes()));
}

// The largest item written over an existing file in place: the whole item is decoded and
// checked in memory first.
constexpr uint64_t InPlaceLimit = 1024 * 1024;

// Replaces an existing file of the item's size, held by this name alone, by writing the item
// over it in place once the item has decoded and checked in memory: then nothing is freed or
// allocated, which is most of what replacing a file costs (a new file renamed over the old one
// frees the old one's blocks, and makes ext4 write the new one's data out at once). As with a
// scratch file, a failed item leaves the old file as it was. false when the file or the item
// does not qualify (the caller replaces it the usual way), with nothing done.
bool OverwriteInPlace(TAbZipArchive& Archive, TAbZipItem& Item, const TOutputPlace& Place) {
    const uint64_t Size = Item.GetUncompressedSize();
    if (Size > InPlaceLimit) return false;
    const plat::FileHandle H = plat::FileOpenForOverwriteIn(Place.Folder(), Place.Leaf(), Size);
    if (H == plat::InvalidFileHandle) return false;
    struct TClose {
        plat::FileHandle H;
        ~TClose() { plat::FileClose(H); }
    } Close{H};
    TMemoryStream Data;
    DecodeItem(Archive, Item, &Data);
    // Every byte is written over; an item that checked with fewer bytes than its records say
    // ends the file where its bytes end, as a new file would.
    const int32_t Produced = Data.GetPosition();
    THandleStream Out(H, 0);
    Out.WriteBuffer(Data.Memory(), Produced);
    if (uint64_t(Produced) != Size && (plat::FileSeek(H, Produced, 0) != Produced || !plat::FileTruncate(H)))
        throw EWriteError(SysConst::SWriteError, plat::LastOsError());
    AbSetItemDate(H, Item);
    const bool ModeSet = SetItemMode(Archive, Item, H, false);
    // A non-Unix item's new file would have the mode every new file gets; the old one's must
    // not stay.
    if (!AbUnixModeToSet(Item.VersionMadeBy(), Item.GetExternalFileAttributes()))
        plat::FileSetMode(H, 0666, Archive.NewFileMask());
    Close.H = plat::InvalidFileHandle;
    plat::FileClose(H);
    if (!ModeSet) SetItemAttributes(Item, Place);
    return true;
}

}  // namespace

bool AbIsStoredLink(uint16_t VersionMadeBy, uint32_t ExternalAttributes) {
    const uint8_t Host = static_cast<uint8_t>(VersionMadeBy >> 8);
    constexpr uint32_t FileTypeBits = 0170000;
    constexpr uint32_t LinkType = 0120000;
    return (Host == 3 || Host == 19) && ((ExternalAttributes >> 16) & FileTypeBits) == LinkType;
}

std::string AbLinkRefusal(const std::string& RelativeLink, const std::string& Target) {
    if (Target.empty()) return "the link has no target";
    if (Target.find('\0') != std::string::npos) return "the link's target is no name";
    if (Target[0] == '/') return "the link's target is an absolute path";
    // The link's own depth below the target folder: the folders of its name.
    int Depth = 0;
    for (char C : RelativeLink)
        if (C == '\\') ++Depth;
    // Resolved lexically, step by step: a ".." that climbs above the target folder at any point
    // escapes it, even when later steps come back down.
    size_t Start = 0;
    while (Start <= Target.size()) {
        size_t End = Target.find('/', Start);
        if (End == std::string::npos) End = Target.size();
        const std::string Step = Target.substr(Start, End - Start);
        if (Step == "..") {
            if (--Depth < 0) return "the link's target " + Target + " lies outside the target folder";
        } else if (!Step.empty() && Step != ".") {
            ++Depth;
        }
        Start = End + 1;
    }
    return std::string();
}

void DecompressToFile(TAbZipArchive& Archive, TAbZipItem& Item, const std::string& UseName) {
    const bool Link =
        AbIsStoredLink(Item.VersionMadeBy(), Item.GetExternalFileAttributes()) && plat::SymLinksSupported();
    const bool CreateDirs = Archive.ExtractOptions().Contains(eoCreateDirs);
    // In a batch the folders stay open for the next item.
    TOutputPlace Alone;
    TOutputPlace* Held = &Alone;
    if (Archive.BatchIndex() >= 0) {
        std::unique_ptr<TAbArchive::TBatchCache>& Cache = Archive.BatchCache();
        if (dynamic_cast<TOutputPlace*>(Cache.get()) == nullptr) Cache = std::make_unique<TOutputPlace>();
        Held = static_cast<TOutputPlace*>(Cache.get());
    }
    TOutputPlace& Place = *Held;
    const std::string Below = plat::LocalRelativePath(AbStoredPathPart(Archive, UseName));
    // Writers may have made the file ahead; otherwise they leave the way clear for this item.
    TAbWriteAheadTurn* const Writers = AbWriteAheadOf(Archive);
    const bool MadeAhead = Writers != nullptr && Writers->Settle(Item, Below, Link);
    Place.Open(Archive.BaseDirectory(), Below, CreateDirs, AbExtractionPath(Archive, UseName));
    if (Writers != nullptr) {
        Writers->FoldersOpened(Below);
        bool ModeSet = false;
        if (MadeAhead && Writers->Take(Place, ModeSet)) {
            if (!ModeSet) SetItemAttributes(Item, Place);
            return;
        }
    }
    std::unique_ptr<TFileStream> OutFile;
    std::string Written;  // the name the bytes go to in the place's folder: the file's, or a scratch
    bool Replacing = false;

    // Most names are new: the file is made at once, and only where the name is taken is it
    // looked at.
    if (!Link) {
        plat::FileHandle Made = plat::FileCreateNewIn(Place.Folder(), Place.Leaf());
        if (Made == plat::InvalidFileHandle && &Place != &Alone && plat::OsErrorIsNameMissing(plat::LastOsError())) {
            // A folder held from an earlier item was removed since (or replaced by another moved
            // to its name): the folders are opened anew, once.
            Place.Forget();
            Place.Open(Archive.BaseDirectory(), Below, CreateDirs, AbExtractionPath(Archive, UseName));
            Made = plat::FileCreateNewIn(Place.Folder(), Place.Leaf());
        }
        if (Made != plat::InvalidFileHandle) {
            OutFile = std::make_unique<TFileStream>(Made, Place.Path());
            Written = Place.Leaf();
        } else if (const int32_t Error = plat::LastOsError(); !plat::OsErrorIsNameTaken(Error)) {
            throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), Error);
        }
    }

    if (!OutFile) {
        // A name taken by anything but a folder is an existing file here, a link whose target
        // is missing included: creating through such a link would write wherever it points.
        auto Taken = [&Place] {
            const plat::TNameKind Kind = plat::NameKindIn(Place.Folder(), Place.Leaf());
            return Kind != plat::TNameKind::Missing && Kind != plat::TNameKind::Folder;
        };
        Replacing = Taken();
        if (Replacing && Archive.OnConfirmOverwrite) {
            bool Confirm = true;
            std::string Chosen = Place.Path();
            Archive.OnConfirmOverwrite(Chosen, Confirm);
            if (!Confirm) return;
            if (Chosen != Place.Path()) {  // the hook chose another name
                OpenChosenPlace(Place, Archive.BaseDirectory(), Chosen, CreateDirs);
                Replacing = Taken();
            }
        }

        // Where the caller wants only new files, whatever stands at the name goes first, and
        // the item's file is made new below; a name that cannot be cleared fails the item.
        if (Archive.ReplaceOptions().Contains(roClearFirst)) {
            int32_t Error = 0;
            if (!plat::ClearNameIn(Place.Folder(), Place.Leaf(), &Error))
                throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), Error);
            Replacing = false;
        }

        // A stored symbolic link becomes one where the system makes links and its target stays
        // inside the target folder; otherwise it is written as a file holding its target.
        if (Link && MakeStoredLink(Archive, Item, Place, Replacing)) return;

        if (Replacing && Archive.ReplaceOptions().Contains(roWriteInPlace) && OverwriteInPlace(Archive, Item, Place))
            return;

        // A new name is filled where it stands. An existing file is kept until the item has
        // decoded and checked: the item goes to a scratch file beside it, which takes its place
        // only then, so a failed item (damage, a wrong password, an abort, a full disk) leaves
        // the old file as it was, and a link in its place is replaced, never written through.
        if (Replacing) {
            // Refused as creating it over would have been (read-only, a folder, held by another).
            if (!plat::FileReplaceableIn(Place.Folder(), Place.Leaf()))
                throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}));
            OutFile = CreateScratch(Place, Written);
        } else {
            const plat::FileHandle Made = plat::FileCreateNewIn(Place.Folder(), Place.Leaf());
            if (Made == plat::InvalidFileHandle)
                throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}), plat::LastOsError());
            OutFile = std::make_unique<TFileStream>(Made, Place.Path());
            Written = Place.Leaf();
        }
    }
    auto Discard = [&] {
        OutFile.reset();
        plat::DeleteFileIn(Place.Folder(), Written);
    };
    try {
        DecodeItem(Archive, Item, OutFile.get());
    } catch (...) {
        Discard();
        throw;
    }
    // The stamps are best effort: a file system that keeps no dates or attributes still gets
    // the file. A UTC time in the extra field wins over the MS-DOS date and time, which are the
    // local time of wherever the archive was made. Both go through the open file, before any
    // rename, so nothing else can stand at the name meanwhile.
    AbSetItemDate(OutFile->Handle(), Item);
    // The file was made new, here or as the scratch file.
    const bool ModeSet = SetItemMode(Archive, Item, OutFile->Handle(), true);
    OutFile.reset();
    if (Replacing) {
        // In an extraction of many items the old file is given a second name first, so the
        // rename only drops a name and its blocks are freed by the remover's thread, beside the
        // next items, instead of in the rename. Otherwise (or without hard links) the rename
        // frees them itself.
        const std::string Aside = ScratchName(".old");
        const bool Kept = Archive.Remover().Deferring() && Archive.ReplaceOptions().Contains(roLinkAside) &&
                          plat::HardLinkIn(Place.Folder(), Place.Leaf(), Aside);
        if (!plat::RenameReplacingIn(Place.Folder(), Written, Place.Leaf())) {
            if (Kept) plat::DeleteFileIn(Place.Folder(), Aside);
            plat::DeleteFileIn(Place.Folder(), Written);
            throw EFCreateError(Format(SysConst::SFCreateError, {Place.Path()}));
        }
        if (Kept) Archive.Remover().RemoveLater(Place.PathOf(Aside));
    }
    // The mode of a Unix item says all the DOS bits would; elsewhere (and on Windows, which
    // keeps no modes) the DOS attributes apply, their read-only bit included.
    if (!ModeSet) SetItemAttributes(Item, Place);
}

void AbMakeFolder(TAbZipArchive& Archive, const std::string& UseName) {
    std::string Below = plat::LocalRelativePath(AbStoredPathPart(Archive, UseName));
    while (!Below.empty() && Below.back() == '\\') Below.pop_back();
    TOutputPlace Place;
    Place.Open(Archive.BaseDirectory(), Below + '\\', true, AbExtractionPath(Archive, UseName), true);
}

namespace {

bool HasZip64Block(std::string_view Extra) {
    bool Found = false;
    AbZipExtraBlocks(Extra, [&Found](uint16_t Id, std::string_view) {
        Found = Id == 0x0001;
        return !Found;
    });
    return Found;
}

}  // namespace

bool AbLocalHeaderAgrees(const TAbZipLocalFileHeader& Local, const TAbZipDirectoryFileHeader& Central, bool Deferred) {
    // A writer that streams sets bit 3 in the local header, whose CRC-32 and sizes follow the
    // data, and may leave it out of the central record, which has them (fflate's Zip).
    const bool LocalDeferred = (Local.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitDataDescriptor) != 0;
    Deferred = Deferred || LocalDeferred;
    auto Differs = [Deferred](uint64_t LocalValue, uint64_t CentralValue) {
        if (Deferred && LocalValue == 0) return false;
        return LocalValue != CentralValue;
    };
    // Version 4.5 is what a Zip64 block needs; the header that carries one may say so while the
    // other, without it, says less: a central record whose offset or sizes live in its block
    // beside a local header without one (Python's zipfile, for every item past 4 GB), or a
    // local header with a block beside a central record that needs none (Info-ZIP's zip -fz,
    // for folders).
    const uint16_t LocalVersion = Local.VersionNeededToExtract();
    const uint16_t CentralVersion = Central.VersionNeededToExtract();
    auto ExplainedByZip64 = [](uint16_t High, bool HighHasBlock, uint16_t Low) {
        return HighHasBlock && (High & 0xFF) == 45 && (Low & 0xFF) < 45 && (Low >> 8) == (High >> 8);
    };
    const bool CentralHasBlock = Central.UsesZip64Block() || HasZip64Block(Central.ExtraFieldView());
    const bool VersionsAgree = LocalVersion == CentralVersion ||
                               ExplainedByZip64(CentralVersion, CentralHasBlock, LocalVersion) ||
                               ExplainedByZip64(LocalVersion, HasZip64Block(Local.ExtraFieldView()), CentralVersion);
    // Flag bits 1 and 2 are hints of how hard the compressor worked for deflate (and mean
    // nothing for stored data), and writers set them in one header only (Perl's Archive::Zip
    // in the central record at level 9); for the methods whose decoders read them as settings
    // (implode's dictionary and trees, LZMA's end marker) they tell how the data decodes, and
    // must agree.
    const TAbMethod* const Method = AbFindMethod(Central.CompressionMethod());
    const bool FlagsAreSettings = Method != nullptr && (Method->Settings & (msImplode | msEndMarker)) != 0;
    const uint16_t Hints = FlagsAreSettings ? 0 : 0x0006;
    const uint16_t Ignored = Hints | (LocalDeferred ? Ab_GeneratePurposeBitDataDescriptor : 0);
    const bool FlagsAgree = ((Local.GeneralPurposeBitFlag() ^ Central.GeneralPurposeBitFlag()) & ~Ignored) == 0;
    return VersionsAgree && FlagsAgree && Local.LastModFileTime() == Central.LastModFileTime() &&
           Local.LastModFileDate() == Central.LastModFileDate() && !Differs(Local.CRC32(), Central.CRC32()) &&
           !Differs(Local.CompressedSize64(), Central.CompressedSize64()) &&
           !Differs(Local.UncompressedSize64(), Central.UncompressedSize64()) &&
           AbZipBytesText(Local.FileName()) == AbZipBytesText(Central.FileName());
}

void CheckItem(TAbZipArchive& Archive, TAbZipItem& Item) {
    TAbBitBucketStream Bucket(0);
    TAbZipLocalFileHeader LocalHeader;

    AbGoToItemDisk(Archive, Item);
    AbSeekToLocalHeader(*Archive.Stream(), Item);
    // In a spanned set the header may run on into the next disk: back to the item's own then.
    Archive.ReadLocalHeader(LocalHeader);
    AbGoToItemDisk(Archive, Item);
    AbSeekToLocalHeader(*Archive.Stream(), Item);
    // An item that shares bytes with another is refused as such before its headers are
    // compared: a thousand records of one local header differ from it only in their names.
    AbCheckItemBytes(Item.LocalHeaderRoom(), LocalHeader);

    const TAbZipDirectoryFileHeader& Central = Item.ItemInfo();
    // The extra fields are not compared: the format lets the two headers carry different ones,
    // and the common tools do (Info-ZIP's time field holds more in the local header, 7-Zip's NTFS
    // times stand in the central record only), so comparing them refused every item of sound
    // archives.
    // An item written with a data descriptor (flag bit 3) may leave CRC-32 and sizes zero in
    // its local header (in a Zip64 block too, as zip writing to a pipe does); only values
    // actually written there are compared. Sizes are compared as the records' Zip64 blocks
    // give them, so a local all-ones field stands for its block's value, not for itself.
    const bool Deferred = (Central.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitDataDescriptor) != 0;
    if (!AbLocalHeaderAgrees(LocalHeader, Central, Deferred)) throw EAbZipInvalidLFH();

    // In a test of many items a thread may have decoded this one already.
    if (!AbDeliverDecodedAhead(Archive, Item, &Bucket)) DecompressItem(Archive, Item, &Bucket);
}
