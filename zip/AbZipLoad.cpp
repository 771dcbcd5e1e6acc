// Loading a zip archive: the end record, the Zip64 end record and the central directory.
//
// In short: find the end of central directory record by scanning windows backwards from the end
// of the file (28 bytes, then 32-byte windows that overlap by four so a signature on a border is
// not missed), read it, seek to the central directory and read one record per item until the
// stream stands at the end record again. A file that begins with "PK" but has no end record is
// the first disk of a spanned set; the other disks (or image files x.z01, x.z02, ...) are asked
// for or opened as the reading crosses them (AbZipSpan.cpp). A file whose end record says it is
// a later disk than the first is the last part of a split set whose earlier parts are x.z01,
// x.z02, ... (the layout of Info-ZIP's zip -s, WinZip and PKZip). In a set whose other disks
// are found by their names, the end records are read from the ends of the last disks joined
// (ReadEndAcrossDisks), so that records a disk's end cuts, records that begin the last disk,
// and those zip -s moved to a part of their own and numbered for the part before, are read as
// well.
//
// Every failure of loading leaves the archive invalid, with the items read so far, so that a
// later close writes nothing over a file we could not understand.
#include "zip/AbZipOverlaps.h"
#include "zip/AbZipSalvage.h"
#include "zip/Abziptyp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbSrMgr.h"
#include "common/AbUtils.h"
#include "platform/Platform.h"

namespace {

bool IsFileStream(TStream* Stream) { return dynamic_cast<TFileStream*>(Stream) != nullptr; }

// The stream's size with 64-bit positions (GetSize is 32-bit).
int64_t StreamSize64(TStream& Stream) {
    const int64_t Pos = Stream.Seek64(0, soFromCurrent);
    const int64_t Size = Stream.Seek64(0, soFromEnd);
    Stream.Seek64(Pos, soFromBeginning);
    return Size;
}

// How many bytes of each of the last two disks of a spanned set the end records may take: the
// end record with the longest comment, its Zip64 locator and a Zip64 end record, with room.
constexpr int64_t EndAreaReach = 0x10000 + 128;

// The first bytes of a first disk: a local header, or the marker of a spanned or split set.
bool LooksLikeFirstDisk(const uint8_t* Head, int32_t Got) {
    if (Got < 4 || Head[0] != 'P' || Head[1] != 'K') return false;
    return (Head[2] == 3 && Head[3] == 4) || (Head[2] == 7 && Head[3] == 8) || (Head[2] == '0' && Head[3] == '0');
}

bool FileOfSetExists(const std::string& ArchiveName, uint16_t Image) {
    std::string Name = ArchiveName;
    SpannedImageName(Name, Image);
    return plat::FileExists(Name);
}

// Whether the end record at Position lies whole in the stream, its comment too.
bool EndRecordFits(TStream& Stream, int64_t Position) {
    const int64_t Size = StreamSize64(Stream);
    if (Position < 0 || Size - Position < TAbZipDirectoryFileFooter::FixedSize) return false;
    uint8_t Length[2] = {0, 0};
    const int64_t Was = Stream.Seek64(0, soFromCurrent);
    Stream.Seek64(Position + 20, soFromBeginning);
    const bool Got = Stream.Read(Length, 2) == 2;
    Stream.Seek64(Was, soFromBeginning);
    return Got && Size - Position - TAbZipDirectoryFileFooter::FixedSize >= (Length[0] | (Length[1] << 8));
}

// The checks of a Zip64 end record against its locator: what the record says must fit the
// archive, its own size (Room bytes lie between its start and the locator), its disks, a
// directory that ends before the record when both are on one disk, and a count of items that
// records of at least 46 bytes each can make in the directory's size. A record that runs on
// into the next disk, EndsOn, may take that disk's number for its own (Apache Commons Compress
// numbers it so).
void CheckZip64EndRecord(const TAbZip64EndRecord& Record, const TAbZip64Locator& Locator, uint64_t Room,
                         uint32_t EndsOn) {
    if (Room < TAbZip64EndRecord::FixedSize) throw EAbZipInvalid();
    if (Record.RecordSize < TAbZip64EndRecord::FixedSize - 12 || Record.RecordSize > Room - 12) throw EAbZipInvalid();
    if ((Record.DiskNumber != Locator.Disk && Record.DiskNumber != EndsOn) ||
        Record.StartDiskNumber > Record.DiskNumber)
        throw EAbZipInvalid();
    if (Record.EntriesOnDisk > Record.TotalEntries || Record.TotalEntries > Record.DirectorySize / 46)
        throw EAbZipInvalid();
    if (Record.StartDiskNumber == Record.DiskNumber &&
        (Record.DirectoryOffset > Locator.EndOffset ||
         Record.DirectorySize > Locator.EndOffset - Record.DirectoryOffset))
        throw EAbZipInvalid();
}

}  // namespace

int64_t TAbZipArchive::FindEndOfCentralDirectory(TStream& Stream) {
    static const uint8_t Sig[4] = {0x50, 0x4B, 0x05, 0x06};
    // Zip64 archives reach past 4 GB: positions are 64-bit throughout.
    const int64_t Size = StreamSize64(Stream);
    // Windows are taken at 28, 56, 84, ... bytes from the end; from the second on they are 32
    // bytes long so that each overlaps the one after it by the length of a signature. The
    // first match in the first window that has one wins.
    //
    // A file without an end record is searched to its start, and a seek and a read for every
    // 28 bytes made that search cost more than a million calls for a 20 MB file. So a run of
    // windows is read with one call and searched in memory, window by window as before; a
    // run whose read does not deliver every byte is taken again window by window, so that
    // what a failing stream gives is searched exactly as it always was.
    constexpr int64_t WindowsPerRun = 2048;
    std::vector<uint8_t> Run;
    auto SearchWindow = [](const uint8_t* Window, int32_t Got) -> int32_t {
        for (int32_t I = 0; I + 4 <= Got; ++I)
            if (std::memcmp(Window + I, Sig, 4) == 0) return I;
        return -1;
    };
    for (int64_t First = 1; 28 * First < Size; First += WindowsPerRun) {
        const int64_t Last = std::min(First + WindowsPerRun - 1, (Size - 1) / 28);
        const int64_t RunStart = Size - 28 * Last;
        const int64_t RunEnd = First == 1 ? Size : Size - 28 * First + 32;
        Run.resize(static_cast<size_t>(RunEnd - RunStart));
        Stream.Seek64(RunStart, soFromBeginning);
        const bool Whole =
            Stream.Read(Run.data(), static_cast<int32_t>(Run.size())) == static_cast<int32_t>(Run.size());
        for (int64_t K = First; K <= Last; ++K) {
            const int64_t Start = Size - 28 * K;
            const int32_t Want = K == 1 ? 28 : 32;
            int32_t Found;
            if (Whole) {
                Found = SearchWindow(Run.data() + (Start - RunStart), Want);
            } else {
                uint8_t Window[32];
                Stream.Seek64(Start, soFromBeginning);
                Found = SearchWindow(Window, Stream.Read(Window, Want));
            }
            if (Found >= 0) {
                Stream.Seek64(Start + Found, soFromBeginning);
                return Start + Found;
            }
        }
    }
    return -1;
}

void TAbZipArchive::ReadDirectory() {
    try {
        bool Abort = false;
        uint64_t LowestOffset = 0x7FFFFFFF;
        // A failed disk change of an earlier load leaves no stream to read.
        if (FStream == nullptr) throw EAbNoArchive();
        if (StreamSize64(*FStream) == 0) return;

        FStream->Seek(0, soFromBeginning);
        uint8_t Head[4] = {0, 0, 0, 0};
        const int32_t HeadGot = FStream->Read(Head, 4);
        FIsExecutable = Head[0] == 'M' && Head[1] == 'Z';
        const bool StartsWithPK = Head[0] == 'P' && Head[1] == 'K';
        if (IsFileStream(FStream)) FDriveIsRemovable = IsRemovableDrive(FArchiveName);
        // Other disks are found by their names alone: no handler names them, no drive asks for them.
        const bool ByName = IsFileStream(FStream) && !FDriveIsRemovable && !OnRequestImage;
        const int64_t OpenedSize = StreamSize64(*FStream);

        int64_t TailPosition = FindEndOfCentralDirectory(*FStream);
        // Where the central records end: at the end record, or in a Zip64 archive at the Zip64
        // end record in front of it, which may stand on another disk.
        int64_t DirectoryEnd = TailPosition;
        uint32_t EndDisk = 0;
        bool EndRead = false;
        // The file opened may be the last part of a split set named as Info-ZIP's zip -s, WinZip
        // and PKZip name them (x.z01, x.z02, ... for disks 0, 1, ..., the file opened for the
        // last) whose end records the search above cannot read from it alone: cut by the end of
        // the part before (the file then begins inside them), standing at its very start (where
        // the search does not look), or moved whole to a new part by zip -s, which numbers them
        // as if they had stayed on the part before. The file then begins with no local header,
        // and the part x.z01 exists.
        if (ByName && !LooksLikeFirstDisk(Head, HeadGot) && OpenedSize < EndAreaReach &&
            FileOfSetExists(FArchiveName, 1)) {
            // A file that begins with a Zip64 end record or locator holds nothing but end records.
            const bool EndsAlone =
                HeadGot == 4 && Head[0] == 'P' && Head[1] == 'K' && Head[2] == 6 && (Head[3] == 6 || Head[3] == 7);
            bool Candidate = TailPosition == -1 || TailPosition < TAbZip64Locator::FixedSize || EndsAlone;
            if (!Candidate) {
                TAbZipDirectoryFileFooter Footer;
                try {
                    FStream->Seek64(TailPosition, soFromBeginning);
                    Footer.ReadFrom(*FStream);
                    Candidate = Footer.DiskNumber() == 0;
                } catch (const EStreamError&) {
                    Candidate = true;
                }
            }
            if (Candidate) {
                uint16_t Parts = 1;
                while (Parts < 99 && FileOfSetExists(FArchiveName, static_cast<uint16_t>(Parts + 1))) ++Parts;
                FSpanned = true;
                FOpenedLastDisk = true;
                FLastDisk = Parts;
                EndRead = ReadEndAcrossDisks(Parts, DirectoryEnd, EndDisk);
                if (!EndRead) {
                    FSpanned = false;
                    FOpenedLastDisk = false;
                    FLastDisk = 0;
                }
            }
        }
        // Our own images: the first disk's end record, when the file holds only the start of
        // one, goes on in the next image.
        if (!EndRead && TailPosition != -1 && ByName && LooksLikeFirstDisk(Head, HeadGot) &&
            !EndRecordFits(*FStream, TailPosition) && FileOfSetExists(FArchiveName, 1))
            TailPosition = -1;
        if (!EndRead && TailPosition == -1) {
            if (!IsFileStream(FStream)) throw EAbZipBadSpanStream();
            if (!StartsWithPK) throw EAbZipInvalid();
            // The first disk of a spanned set: the end record is on the last one.
            if (ByName) {
                EndRead = FindEndOnImages(TailPosition, DirectoryEnd, EndDisk);
            } else {
                while (TailPosition == -1) {
                    OpenSpanDisk(-1, FStream, Abort);
                    TailPosition = FindEndOfCentralDirectory(*FStream);
                }
            }
            FSpanned = true;
        }

        if (!EndRead) {
            FStream->Seek64(TailPosition, soFromBeginning);
            FInfo->ReadFrom(*FStream);
            FCurrentDisk = FInfo->DiskNumber();
            // An end record found in the file opened that says it stands on a disk after the
            // first: the file is the last disk of a split set, not an archive of one file. Our
            // own images put the first disk in the file opened instead, which then holds no end
            // record.
            if (!FSpanned && IsFileStream(FStream)) {
                const uint32_t LastDisk = EndRecordDisk(TailPosition);
                if (LastDisk > 0 && LastDisk <= 0xFFFF) {
                    FSpanned = true;
                    FOpenedLastDisk = true;
                    FLastDisk = static_cast<uint16_t>(LastDisk);
                    // Read from the end of the part before as well: the records in front of
                    // the end record may begin there.
                    if (ByName) EndRead = ReadEndAcrossDisks(FLastDisk, DirectoryEnd, EndDisk);
                }
            }
        }
        if (!EndRead) {
            DirectoryEnd = TailPosition;
            EndDisk = FInfo->DiskNumber();
            ReadZip64End(TailPosition, DirectoryEnd, EndDisk);
        }

        // The current disk changes only once its disk is open, since it names the disk the
        // stream reads; after a failed change there is no stream, and the number stays.
        const uint32_t StartDisk = FInfo->StartDiskNumber32();
        if (FSpanned && FCurrentDisk != StartDisk) {
            OpenSpanDisk(static_cast<int32_t>(StartDisk), FStream, Abort);
            FCurrentDisk = static_cast<uint16_t>(StartDisk);
        }

        // Bytes glued in front without the offsets changed: every offset is off by as many.
        // Only for a plain archive of one file: a Zip64 end record stands between the directory
        // and the end record, and its own offsets would have to move too.
        const bool HasZip64End = DirectoryEnd != TailPosition;
        FOffsetShift = FSpanned || HasZip64End || TailPosition > INT32_MAX
                           ? 0
                           : AbDirectoryShift(*FStream, FInfo->DirectoryOffset(), FInfo->DirectorySize(),
                                              static_cast<int32_t>(TailPosition));
        // An offset beyond what a position can name is past any end: reading there fails as
        // reading past the end does.
        const uint64_t Offset = FInfo->DirectoryOffset64() + static_cast<uint64_t>(FOffsetShift);
        if (Offset > uint64_t(INT64_MAX) || FStream->Seek64(static_cast<int64_t>(Offset), soFromBeginning) < 0)
            FStream->Seek64(0, soFromEnd);
        const int64_t DirectoryStart = FStream->Seek64(0, soFromCurrent);
        const uint32_t DirectoryDisk = FCurrentDisk;
        const int64_t DirectoryDiskSize = StreamSize64(*FStream);

        // The end record's count sizes the list once. A central record takes at least 46 bytes,
        // so a count the directory cannot hold (a damaged or hostile record) reserves no more
        // than the directory's size allows, nor than the disk that ends it could hold.
        FItemList->Reserve(static_cast<int32_t>(std::min<uint64_t>(
            {FInfo->TotalEntries64(), FInfo->DirectorySize64() / 46 + 1, uint64_t(DirectoryEnd) / 46 + 1})));

        int64_t RecordsRead = 0;
        while (!(FStream->Seek64(0, soFromCurrent) == DirectoryEnd && EndDisk == FCurrentDisk)) {
            // A directory continues on the next disk where this disk's stream ends. The count of
            // entries in the end record is that of the last disk only, so comparing the records
            // read so far with it switched disks too early (dropping items) once the directory
            // ran over more than two disks.
            if (FSpanned && FStream->Seek64(0, soFromCurrent) == StreamSize64(*FStream)) {
                OpenSpanDisk(static_cast<uint16_t>(FCurrentDisk + 1), FStream, Abort);
                ++FCurrentDisk;
            }
            auto Item = std::make_unique<TAbZipItem>();
            if (FSpanned) {
                // A record may run on into the next disk: 46 fixed bytes, then the name, the
                // extra field and the comment, whose lengths end the fixed part.
                std::unique_ptr<TMemoryStream> Record = RecordAcrossDisks(46, 28, 3);
                Item->ReadFrom(*Record, &FArena);
            } else {
                Item->ReadFrom(*FStream, &FArena);
            }
            if (!FNameCodePage.empty()) Item->TakeNameFromCodePage(FNameCodePage);
            if (FOffsetShift != 0)
                Item->SetRelativeOffset(Item->RelativeOffset() + static_cast<uint32_t>(FOffsetShift));
            if (FIsExecutable) LowestOffset = std::min(LowestOffset, Item->RelativeOffset64());
            TAbZipItem* Appended = Item.get();
            FItemList->Append(Item.release());
            Appended->SetAction(iaNone);

            ++RecordsRead;
            // An end record that counts no items while the directory holds some reports 0; the
            // value is a byte, as the progress events take it.
            const uint64_t Total = FInfo->TotalEntries64();
            const uint8_t Progress = Total == 0 ? 0 : static_cast<uint8_t>(uint64_t(RecordsRead) * 100u / Total);
            ReportArchiveProgress(Progress, Abort);
            if (Abort) {
                FStatus = stInvalid;
                throw EAbUserAbort();
            }
        }

        AbMarkOverlaps(*this, DirectoryDisk, static_cast<uint64_t>(std::max<int64_t>(DirectoryStart, 0)),
                       static_cast<uint64_t>(std::max<int64_t>(DirectoryDiskSize, 0)));
        bool Ignored = false;
        ReportArchiveProgress(100, Ignored);
        if (FIsExecutable) FStubSize = static_cast<int32_t>(LowestOffset);
        FIsDirty = false;
    } catch (...) {
        FStatus = stInvalid;
        throw;
    }
}

uint32_t TAbZipArchive::EndRecordDisk(int64_t TailPosition) {
    // The end record's own field, unless it is the Zip64 marker: then the disk its locator
    // counts up to, when there is a locator.
    if (FInfo->DiskNumber() != 0xFFFF) return FInfo->DiskNumber();
    uint32_t Disk = 0;
    const int64_t Position = FStream->Seek64(0, soFromCurrent);
    TAbZip64Locator Locator;
    if (TailPosition >= TAbZip64Locator::FixedSize) {
        FStream->Seek64(TailPosition - TAbZip64Locator::FixedSize, soFromBeginning);
        if (AbZipReadZip64Locator(*FStream, Locator) && Locator.TotalDisks > 1) Disk = Locator.TotalDisks - 1;
    }
    FStream->Seek64(Position, soFromBeginning);
    return Disk;
}

void TAbZipArchive::ReadZip64End(int64_t TailPosition, int64_t& DirectoryEnd, uint32_t& EndDisk) {
    // The locator stands right before the end record; without one the archive has no Zip64
    // records, and the end record's fields hold the values, all-ones fields included.
    if (TailPosition < TAbZip64Locator::FixedSize) return;
    TAbZip64Locator Locator;
    FStream->Seek64(TailPosition - TAbZip64Locator::FixedSize, soFromBeginning);
    if (!AbZipReadZip64Locator(*FStream, Locator)) return;

    // The end record's disk number may be the marker 0xFFFF: an archive of one file is disk 0
    // (whatever count of disks its locator gives), the last disk of a set the one its locator
    // counts up to.
    if (FInfo->DiskNumber() == 0xFFFF) {
        if (!FSpanned)
            FCurrentDisk = 0;
        else if (Locator.TotalDisks > 0 && Locator.TotalDisks - 1 <= 0xFFFF)
            FCurrentDisk = static_cast<uint16_t>(Locator.TotalDisks - 1);
    }
    // The Zip64 end record must lie wholly before the locator on its disk, or on an earlier
    // disk of a spanned set; anything else points nowhere.
    if (Locator.Disk > FCurrentDisk) throw EAbZipInvalid();
    int64_t Limit = TailPosition - TAbZip64Locator::FixedSize;
    if (Locator.Disk != FCurrentDisk) {
        if (!FSpanned) throw EAbZipInvalid();
        bool Abort = false;
        OpenSpanDisk(static_cast<int32_t>(Locator.Disk), FStream, Abort);
        FCurrentDisk = static_cast<uint16_t>(Locator.Disk);
        Limit = StreamSize64(*FStream);
    }
    if (Locator.EndOffset > uint64_t(Limit) || uint64_t(Limit) - Locator.EndOffset < TAbZip64EndRecord::FixedSize)
        throw EAbZipInvalid();
    TAbZip64EndRecord Record;
    FStream->Seek64(static_cast<int64_t>(Locator.EndOffset), soFromBeginning);
    if (!AbZipReadZip64EndRecord(*FStream, Record)) throw EAbZipInvalid();
    CheckZip64EndRecord(Record, Locator, uint64_t(Limit) - Locator.EndOffset, Locator.Disk);
    FInfo->ApplyZip64(Record);
    DirectoryEnd = static_cast<int64_t>(Locator.EndOffset);
    EndDisk = Locator.Disk;
}

int64_t TAbZipArchive::DiskSize(uint32_t Disk) {
    TStream* Stream = nullptr;
    bool Abort = false;
    OpenSpanDisk(static_cast<int32_t>(Disk), Stream, Abort);
    std::unique_ptr<TStream> Owned(Stream);
    return StreamSize64(*Stream);
}

bool TAbZipArchive::ReadEndAcrossDisks(uint16_t LastDisk, int64_t& DirectoryEnd, uint32_t& EndDisk) {
    // The bytes: when the last disk is small enough for the records to begin before it, the
    // ends of the disks before it (of as many as hold that much, up to one that is not there),
    // then the last disk.
    struct TPiece {
        uint32_t Disk;
        int64_t Base;  // the offset on its disk of the piece's first byte
        std::vector<uint8_t> Bytes;
    };
    std::vector<TPiece> Pieces;  // from the last disk backwards
    const int64_t LastSize = StreamSize64(*FStream);
    const int64_t LastTaken = std::min(LastSize, EndAreaReach);
    Pieces.push_back({LastDisk, LastSize - LastTaken, std::vector<uint8_t>(static_cast<size_t>(LastTaken))});
    FStream->Seek64(LastSize - LastTaken, soFromBeginning);
    if (LastTaken > 0 &&
        FStream->Read(Pieces[0].Bytes.data(), static_cast<int32_t>(LastTaken)) != static_cast<int32_t>(LastTaken))
        throw EReadError(SysConst::SReadError);
    int64_t Wanted = LastSize < EndAreaReach ? EndAreaReach : 0;
    for (uint32_t Disk = LastDisk; Wanted > 0 && Disk > 0;) {
        --Disk;
        TStream* Prev = nullptr;
        bool Abort = false;
        try {
            OpenSpanDisk(static_cast<int32_t>(Disk), Prev, Abort);
        } catch (const EAbFileNotFound&) {
            break;  // a part gone: the disks after it may still hold the records
        }
        std::unique_ptr<TStream> Owned(Prev);
        const int64_t Size = StreamSize64(*Prev);
        const int64_t Taken = std::min(Size, Wanted);
        TPiece Piece{Disk, Size - Taken, std::vector<uint8_t>(static_cast<size_t>(Taken))};
        Prev->Seek64(Size - Taken, soFromBeginning);
        if (Taken > 0 && Prev->Read(Piece.Bytes.data(), static_cast<int32_t>(Taken)) != static_cast<int32_t>(Taken))
            throw EReadError(SysConst::SReadError);
        Pieces.push_back(std::move(Piece));
        Wanted -= Taken;
    }
    std::reverse(Pieces.begin(), Pieces.end());
    std::vector<uint8_t> Area;
    std::vector<size_t> Starts;  // where each piece begins in Area
    for (const TPiece& Piece : Pieces) {
        Starts.push_back(Area.size());
        Area.insert(Area.end(), Piece.Bytes.begin(), Piece.Bytes.end());
    }
    // Where a position of the joined bytes lies in the set.
    auto Place = [&](size_t At, uint32_t& Disk, int64_t& Offset) {
        size_t K = Pieces.size() - 1;
        while (K > 0 && Starts[K] > At) --K;
        Disk = Pieces[K].Disk;
        Offset = Pieces[K].Base + static_cast<int64_t>(At - Starts[K]);
    };

    // The last end record that lies whole in them, its comment too.
    static const uint8_t Sig[4] = {0x50, 0x4B, 0x05, 0x06};
    const size_t Fixed = TAbZipDirectoryFileFooter::FixedSize;
    size_t J = Area.size();
    for (size_t At = Area.size() >= Fixed ? Area.size() - Fixed + 1 : 0; At-- > 0;) {
        if (std::memcmp(Area.data() + At, Sig, 4) != 0) continue;
        const size_t Comment = Area[At + 20] | (Area[At + 21] << 8);
        if (Area.size() - At - Fixed >= Comment) {
            J = At;
            break;
        }
    }
    if (J == Area.size()) return false;
    TMemoryStream Bytes;
    Bytes.WriteBuffer(Area.data(), static_cast<int32_t>(Area.size()));
    TAbZipDirectoryFileFooter Footer;
    Bytes.Seek64(static_cast<int64_t>(J), soFromBeginning);
    Footer.ReadFrom(Bytes);
    TAbZip64Locator Locator;
    bool HasLocator = false;
    if (J >= size_t(TAbZip64Locator::FixedSize)) {
        Bytes.Seek64(static_cast<int64_t>(J) - TAbZip64Locator::FixedSize, soFromBeginning);
        HasLocator = AbZipReadZip64Locator(Bytes, Locator);
    }

    // Where the records begin: the end record, or the Zip64 end record its locator points to.
    // A record said to begin where its disk ends begins the next disk: zip -s moves end
    // records that do not fit in a part whole to a new one, and numbers them as if they had
    // stayed on the part before.
    uint32_t RecordDisk = 0;
    int64_t RecordOffset = 0;
    Place(J, RecordDisk, RecordOffset);
    uint32_t FirstDisk = RecordDisk;
    int64_t FirstOffset = RecordOffset;
    if (HasLocator) {
        if (Locator.Disk > LastDisk || Locator.EndOffset > uint64_t(INT64_MAX)) throw EAbZipInvalid();
        FirstDisk = Locator.Disk;
        FirstOffset = static_cast<int64_t>(Locator.EndOffset);
        if (FirstDisk < LastDisk && FirstOffset == DiskSize(FirstDisk)) {
            ++FirstDisk;
            FirstOffset = 0;
        }
    }
    // The disk the end record says it stands on must be the last, the one it begins on, or the
    // one before the last when the records were moved as above.
    const uint16_t Claimed = Footer.DiskNumber();
    // Records moved so begin the last disk, and without Zip64 ones (whose locator pointed at
    // the end of the part before) their directory ends where that part ends, or began earlier.
    bool Moved = FirstDisk == LastDisk && FirstOffset == 0 && Claimed + 1u == LastDisk;
    if (Moved && !HasLocator && Footer.StartDiskNumber() == Claimed)
        Moved = uint64_t(Footer.DirectoryOffset()) + Footer.DirectorySize() == uint64_t(DiskSize(Claimed));
    if (Claimed != 0xFFFF && Claimed != LastDisk && Claimed != RecordDisk && !Moved) return false;

    Bytes.Seek64(static_cast<int64_t>(J), soFromBeginning);
    FInfo->ReadFrom(Bytes);
    FCurrentDisk = LastDisk;
    DirectoryEnd = RecordOffset;
    EndDisk = RecordDisk;
    if (HasLocator) {
        // The Zip64 end record, read across disks where one ends inside it; it must end before
        // its locator.
        uint32_t LocatorDisk = 0;
        int64_t LocatorOffset = 0;
        Place(J - TAbZip64Locator::FixedSize, LocatorDisk, LocatorOffset);
        if (FirstDisk > LocatorDisk || (FirstDisk == LocatorDisk && FirstOffset > LocatorOffset) ||
            (FirstDisk != LocatorDisk && FirstOffset > DiskSize(FirstDisk)))
            throw EAbZipInvalid();
        // The bytes from the record's start to the locator's, over the disks between.
        uint64_t Room = uint64_t(LocatorOffset - FirstOffset);
        if (FirstDisk != LocatorDisk) {
            Room = uint64_t(DiskSize(FirstDisk) - FirstOffset) + uint64_t(LocatorOffset);
            for (uint32_t Disk = FirstDisk + 1; Disk < LocatorDisk; ++Disk) Room += uint64_t(DiskSize(Disk));
        }
        if (Room < TAbZip64EndRecord::FixedSize) throw EAbZipInvalid();
        bool Abort = false;
        OpenSpanDisk(static_cast<int32_t>(FirstDisk), FStream, Abort);
        FCurrentDisk = static_cast<uint16_t>(FirstDisk);
        if (FStream->Seek64(FirstOffset, soFromBeginning) != FirstOffset) throw EAbZipInvalid();
        uint8_t Fixed64[TAbZip64EndRecord::FixedSize];
        ReadAcrossDisks(Fixed64, TAbZip64EndRecord::FixedSize);
        TMemoryStream Record64;
        Record64.WriteBuffer(Fixed64, TAbZip64EndRecord::FixedSize);
        Record64.Seek(0, soFromBeginning);
        TAbZip64EndRecord Record;
        if (!AbZipReadZip64EndRecord(Record64, Record)) throw EAbZipInvalid();
        CheckZip64EndRecord(Record, Locator, Room, FCurrentDisk);
        FInfo->ApplyZip64(Record);
        DirectoryEnd = FirstOffset;
        EndDisk = FirstDisk;
    }
    // Records that begin a disk end the directory at the end of the disk before, where the
    // reading of central records stands when it has read the last.
    if (DirectoryEnd == 0 && EndDisk > FInfo->StartDiskNumber32()) {
        --EndDisk;
        DirectoryEnd = DiskSize(EndDisk);
    }
    return true;
}

bool TAbZipArchive::FindEndOnImages(int64_t& TailPosition, int64_t& DirectoryEnd, uint32_t& EndDisk) {
    bool Abort = false;
    // The reading of the end records goes on across disks; a set not found is none.
    FSpanned = true;
    for (uint16_t Image = 1; Image <= 99; ++Image) {
        if (!FileOfSetExists(FArchiveName, Image)) {
            // The images end before one holds a whole end record: the last may begin with the
            // rest of one that the end of the image before cuts, or with one whole, where the
            // search does not look.
            if (Image > 1) {
                const uint16_t Last = static_cast<uint16_t>(Image - 1);
                OpenSpanDisk(Last, FStream, Abort);
                if (ReadEndAcrossDisks(Last, DirectoryEnd, EndDisk)) return true;
            }
            if (FOwnsStream) delete FStream;
            FStream = nullptr;
            FOwnsStream = true;
            FSpanned = false;
            throw EAbFileNotFound();
        }
        OpenSpanDisk(Image, FStream, Abort);
        const int64_t At = FindEndOfCentralDirectory(*FStream);
        if (At != -1 && EndRecordFits(*FStream, At)) {
            if (ReadEndAcrossDisks(Image, DirectoryEnd, EndDisk)) return true;
            TailPosition = At;
            return false;
        }
    }
    FSpanned = false;
    throw EAbFileNotFound();
}
