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
#include <vector>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "unzip/AbBitBkt.h"
#include "unzip/AbDecodeAhead.h"
#include "unzip/AbUnZPrc.h"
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

// What follows the last backslash or colon.
std::string LastComponent(const std::string& Name) {
    const size_t Pos = Name.find_last_of("\\:");
    return (Pos == std::string::npos) ? Name : Name.substr(Pos + 1);
}

// Path up to its last backslash or colon, without a trailing backslash.
std::string FolderOf(const std::string& Path) {
    const size_t Pos = Path.find_last_of("\\:");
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

namespace {

// A name in Folder that nothing carries yet, for the file an item is written to before it
// replaces an existing one. Made from the clock and a counter; the creation that follows
// refuses a name taken in between, and the caller tries again.
std::string ScratchName(const std::string& Folder, const char* Suffix) {
    static uint32_t Counter = 0;
    const auto Ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint32_t Mix = static_cast<uint32_t>(Ticks ^ (Ticks >> 32)) * 2654435761u + ++Counter * 40503u;
    static const char Hex[] = "0123456789abcdef";
    std::string Name = Folder.empty() ? std::string() : Folder + '\\';
    Name += "~ab";
    for (int I = 0; I < 8; ++I, Mix >>= 4) Name += Hex[Mix & 0xF];
    Name += Suffix;
    return Name;
}

// Creates the scratch file beside the one it will replace.
std::unique_ptr<TFileStream> CreateScratch(const std::string& Folder, std::string& ScratchPath) {
    for (int Attempt = 0;; ++Attempt) {
        ScratchPath = ScratchName(Folder, ".tmp");
        try {
            return std::make_unique<TFileStream>(ScratchPath, fmCreateNew);
        } catch (const EFCreateError&) {
            // A taken name is tried again under another; anything else (a full or read-only
            // folder) would fail every time.
            if (Attempt >= 16 || !plat::NameInUse(ScratchPath)) throw;
        }
    }
}

// The longest link target made as a link; a longer one is no path any system takes.
constexpr uint32_t LongestLinkTarget = 4095;

// Decodes a stored link's target and makes the link at Path (through a scratch name and a
// rename when Replacing, so that nothing is written through what stands there). false when
// the link must not be made: the caller then writes the item as a file holding the target,
// and the archive's note hook has been told why.
bool MakeStoredLink(TAbZipArchive& Archive, TAbZipItem& Item, const std::string& Path, bool Replacing) {
    auto Refuse = [&](const std::string& Why) {
        if (Archive.OnExtractNote) Archive.OnExtractNote(Archive, Item, TAbExtractNote::LinkRefused, Why);
        return false;
    };
    if (Item.GetUncompressedSize() > LongestLinkTarget) return Refuse("the link's target is too long for a link");
    TMemoryStream Data;
    DecompressItem(Archive, Item, &Data);
    const std::string Target(static_cast<const char*>(Data.Memory()), static_cast<size_t>(Data.GetSize()));
    // The link's depth is that of the folder it really stands in: an earlier link of the
    // archive may have made a stored folder another place inside the target folder, and the
    // target is resolved from there.
    const std::string Folder = FolderOf(Path);
    std::string Base = plat::RealPath(Archive.BaseDirectory().empty() ? std::string(".") : Archive.BaseDirectory());
    std::string Real = plat::RealPath(Folder.empty() ? std::string(".") : Folder);
    if (!Base.empty() && Base.back() != '\\') Base += '\\';
    if (!Real.empty() && Real.back() != '\\') Real += '\\';
    if (Base.size() < 2 || Real.compare(0, Base.size(), Base) != 0)
        return Refuse("the link's folder lies outside the target folder");
    const std::string Why = AbLinkRefusal(Real.substr(Base.size()) + LastComponent(Path), Target);
    if (!Why.empty()) return Refuse(Why);

    int32_t Error = 0;
    if (Replacing) {
        if (!plat::FileReplaceable(Path))
            throw EFCreateError(Format(SysConst::SFCreateError, {Path}), plat::LastOsError());
        std::string Scratch;
        for (int Attempt = 0;; ++Attempt) {
            Scratch = ScratchName(Folder, ".tmp");
            if (plat::CreateSymLink(Target, Scratch, &Error)) break;
            if (Attempt >= 16 || !plat::NameInUse(Scratch))
                throw EFCreateError(Format(SysConst::SFCreateError, {Path}), Error);
        }
        if (!plat::RenameReplacing(Scratch, Path, &Error)) {
            plat::DeleteFile(Scratch);
            throw EFCreateError(Format(SysConst::SFCreateError, {Path}), Error);
        }
    } else if (!plat::CreateSymLink(Target, Path, &Error)) {
        throw EFCreateError(Format(SysConst::SFCreateError, {Path}), Error);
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

// The DOS attributes, by name, of a file whose item's mode was not set.
void SetItemAttributes(const TAbZipItem& Item, const std::string& Path) {
    plat::SetFileAttributes(Path, AbAttributesToSet(Item.VersionMadeBy(), Item.GetExternalFileAttributes()));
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
bool OverwriteInPlace(TAbZipArchive& Archive, TAbZipItem& Item, const std::string& Path) {
    const uint64_t Size = Item.GetUncompressedSize();
    if (Size > InPlaceLimit) return false;
    const plat::FileHandle H = plat::FileOpenForOverwrite(Path, Size);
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
    if (!ModeSet) SetItemAttributes(Item, Path);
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
    std::string Path = AbExtractionPath(Archive, UseName);
    const bool Link =
        AbIsStoredLink(Item.VersionMadeBy(), Item.GetExternalFileAttributes()) && plat::SymLinksSupported();
    std::string Target = Path;
    std::unique_ptr<TFileStream> OutFile;
    bool Replacing = false;

    // Most names are new, and making the file at once is one call where looking at the folder
    // and then at the name is two, each walking the whole path. Where the name is taken, or
    // the folder missing, nothing was made and the steps below run as they would have.
    bool FolderThere = false;
    if (!Link) {
        const plat::FileHandle Made = plat::FileCreateNew(Path);
        if (Made != plat::InvalidFileHandle)
            OutFile = std::make_unique<TFileStream>(Made, Path);
        else
            FolderThere = plat::OsErrorIsNameTaken(plat::LastOsError());
    }

    if (!OutFile) {
        const std::string Folder = FolderOf(Path);
        if (!FolderThere && !Folder.empty() && !IsExistingDirectory(Folder)) {
            if (!Archive.ExtractOptions().Contains(eoCreateDirs)) throw EAbNoSuchDirectory();
            CreateDirectoryPath(Folder);
        }

        // A name taken by anything but a folder is an existing file here, a link whose target
        // is missing included: creating through such a link would write wherever it points.
        auto Taken = [](const std::string& Name) { return plat::NameInUse(Name) && !plat::DirectoryExists(Name); };
        Replacing = Taken(Path);
        if (Replacing && Archive.OnConfirmOverwrite) {
            bool Confirm = true;
            Archive.OnConfirmOverwrite(Path, Confirm);
            if (!Confirm) return;
            Replacing = Taken(Path);  // the hook may have chosen another name
        }

        // Where the caller wants only new files, whatever stands at the name goes first, and
        // the item's file is made new below; a name that cannot be cleared fails the item.
        if (Archive.ReplaceOptions().Contains(roClearFirst)) {
            int32_t Error = 0;
            if (!plat::ClearName(Path, &Error)) throw EFCreateError(Format(SysConst::SFCreateError, {Path}), Error);
            Replacing = false;
        }

        // A stored symbolic link becomes one where the system makes links and its target stays
        // inside the target folder; otherwise it is written as a file holding its target.
        if (Link && MakeStoredLink(Archive, Item, Path, Replacing)) return;

        if (Replacing && Archive.ReplaceOptions().Contains(roWriteInPlace) && OverwriteInPlace(Archive, Item, Path))
            return;

        // A new name is filled where it stands. An existing file is kept until the item has
        // decoded and checked: the item goes to a scratch file beside it, which takes its place
        // only then, so a failed item (damage, a wrong password, an abort, a full disk) leaves
        // the old file as it was, and a link in its place is replaced, never written through.
        if (Replacing) {
            // Refused as creating it over would have been (read-only, a folder, held by another).
            if (!plat::FileReplaceable(Path)) throw EFCreateError(Format(SysConst::SFCreateError, {Path}));
            OutFile = CreateScratch(FolderOf(Path), Target);
        } else {
            OutFile = std::make_unique<TFileStream>(Path, fmCreateNew);
        }
    }
    auto Discard = [&] {
        OutFile.reset();
        plat::DeleteFile(Target);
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
        const std::string Aside = ScratchName(FolderOf(Path), ".old");
        const bool Kept = Archive.Remover().Deferring() && Archive.ReplaceOptions().Contains(roLinkAside) &&
                          plat::HardLink(Path, Aside);
        if (!plat::RenameReplacing(Target, Path)) {
            if (Kept) plat::DeleteFile(Aside);
            plat::DeleteFile(Target);
            throw EFCreateError(Format(SysConst::SFCreateError, {Path}));
        }
        if (Kept) Archive.Remover().RemoveLater(Aside);
    }
    // The mode of a Unix item says all the DOS bits would; elsewhere (and on Windows, which
    // keeps no modes) the DOS attributes apply, their read-only bit included.
    if (!ModeSet) SetItemAttributes(Item, Path);
}

void CheckItem(TAbZipArchive& Archive, TAbZipItem& Item) {
    TAbBitBucketStream Bucket(0);
    TAbZipLocalFileHeader LocalHeader;

    AbGoToItemDisk(Archive, Item);
    TStream& Stream = *Archive.Stream();
    AbSeekToLocalHeader(Stream, Item);
    LocalHeader.ReadFrom(Stream);
    AbSeekToLocalHeader(Stream, Item);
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
    auto Differs = [Deferred](uint64_t Local, uint64_t CentralValue) {
        if (Deferred && Local == 0) return false;
        return Local != CentralValue;
    };
    // A central record whose offset or sizes live in its Zip64 block needs version 4.5 for
    // that alone; a local header without the block may say less (Python's zipfile writes the
    // two so for every item that starts past 4 GB).
    const uint16_t LocalVersion = LocalHeader.VersionNeededToExtract();
    const uint16_t CentralVersion = Central.VersionNeededToExtract();
    const bool VersionsAgree =
        LocalVersion == CentralVersion || (Central.UsesZip64Block() && (CentralVersion & 0xFF) == 45 &&
                                           (LocalVersion & 0xFF) < 45 && (LocalVersion >> 8) == (CentralVersion >> 8));
    if (!VersionsAgree || LocalHeader.GeneralPurposeBitFlag() != Central.GeneralPurposeBitFlag() ||
        LocalHeader.LastModFileTime() != Central.LastModFileTime() ||
        LocalHeader.LastModFileDate() != Central.LastModFileDate() || Differs(LocalHeader.CRC32(), Central.CRC32()) ||
        Differs(LocalHeader.CompressedSize64(), Central.CompressedSize64()) ||
        Differs(LocalHeader.UncompressedSize64(), Central.UncompressedSize64()) ||
        AbZipBytesText(LocalHeader.FileName()) != AbZipBytesText(Central.FileName()))
        throw EAbZipInvalidLFH();

    // In a test of many items a thread may have decoded this one already.
    if (!AbDeliverDecodedAhead(Archive, Item, &Bucket)) DecompressItem(Archive, Item, &Bucket);
}
