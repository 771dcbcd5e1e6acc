// Loading a zip archive: the end record, the Zip64 end record and the central directory.
//
// In short: find the end of central directory record by scanning windows backwards from the end
// of the file (28 bytes, then 32-byte windows that overlap by four so a signature on a border is
// not missed), read it, seek to the central directory and read one record per item until the
// stream stands at the end record again. A file that begins with "PK" but has no end record is
// the first disk of a spanned set; the other disks (or image files x.z01, x.z02, ...) are asked
// for or opened as the reading crosses them (AbZipSpan.cpp). A file whose end record says it is
// a later disk than the first is the last part of a split set whose earlier parts are x.z01,
// x.z02, ... (the layout of Info-ZIP's zip -s, WinZip and PKZip).
//
// Every failure of loading leaves the archive invalid, with the items read so far, so that a
// later close writes nothing over a file we could not understand.
#include "zip/AbZipOverlaps.h"
#include "zip/AbZipSalvage.h"
#include "zip/Abziptyp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbUtils.h"

namespace {

bool IsFileStream(TStream* Stream) { return dynamic_cast<TFileStream*>(Stream) != nullptr; }

// The stream's size with 64-bit positions (GetSize is 32-bit).
int64_t StreamSize64(TStream& Stream) {
    const int64_t Pos = Stream.Seek64(0, soFromCurrent);
    const int64_t Size = Stream.Seek64(0, soFromEnd);
    Stream.Seek64(Pos, soFromBeginning);
    return Size;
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
        uint8_t Tag[2] = {0, 0};
        FStream->Read(Tag, 2);
        FIsExecutable = Tag[0] == 'M' && Tag[1] == 'Z';
        const bool StartsWithPK = Tag[0] == 'P' && Tag[1] == 'K';
        if (IsFileStream(FStream)) FDriveIsRemovable = IsRemovableDrive(FArchiveName);

        int64_t TailPosition = FindEndOfCentralDirectory(*FStream);
        if (TailPosition == -1) {
            if (!IsFileStream(FStream)) throw EAbZipBadSpanStream();
            if (!StartsWithPK) throw EAbZipInvalid();
            // The first disk of a spanned set: the end record is on the last one.
            while (TailPosition == -1) {
                OpenSpanDisk(-1, FStream, Abort);
                TailPosition = FindEndOfCentralDirectory(*FStream);
            }
            FSpanned = true;
        }

        FInfo->ReadFrom(*FStream);
        FCurrentDisk = FInfo->DiskNumber();
        // An end record found in the file opened that says it stands on a disk after the first:
        // the file is the last disk of a set as Info-ZIP's zip -s, WinZip and PKZip write one
        // (x.z01, x.z02, ... for disks 0, 1, ..., the file opened for the last), not an archive
        // of one file. Our own images put the first disk in the file opened instead, which then
        // holds no end record.
        if (!FSpanned && IsFileStream(FStream)) {
            const uint32_t LastDisk = EndRecordDisk(TailPosition);
            if (LastDisk > 0 && LastDisk <= 0xFFFF) {
                FSpanned = true;
                FOpenedLastDisk = true;
                FLastDisk = static_cast<uint16_t>(LastDisk);
            }
        }
        // Where the central records end: at the end record, or in a Zip64 archive at the Zip64
        // end record in front of it, which may stand on another disk.
        int64_t DirectoryEnd = TailPosition;
        uint32_t EndDisk = FInfo->DiskNumber();
        ReadZip64End(TailPosition, DirectoryEnd, EndDisk);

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

    // What the record says must fit the archive: its own size, its disks, a directory that
    // ends before the record when both are on one disk, and a count of items that records of
    // at least 46 bytes each can make in the directory's size.
    const uint64_t Room = uint64_t(Limit) - Locator.EndOffset;
    if (Record.RecordSize < TAbZip64EndRecord::FixedSize - 12 || Record.RecordSize > Room - 12) throw EAbZipInvalid();
    if (Record.DiskNumber != Locator.Disk || Record.StartDiskNumber > Record.DiskNumber) throw EAbZipInvalid();
    if (Record.EntriesOnDisk > Record.TotalEntries || Record.TotalEntries > Record.DirectorySize / 46)
        throw EAbZipInvalid();
    if (Record.StartDiskNumber == Record.DiskNumber &&
        (Record.DirectoryOffset > Locator.EndOffset ||
         Record.DirectorySize > Locator.EndOffset - Record.DirectoryOffset))
        throw EAbZipInvalid();
    FInfo->ApplyZip64(Record);
    DirectoryEnd = static_cast<int64_t>(Locator.EndOffset);
    EndDisk = Locator.Disk;
}
