// The central directory of an archive that had bytes glued in front of it (AbZipSalvage.h). A
// file of its own, apart from salvage: the loader, and so the launcher, reaches this check
// and never the rebuilding of a damaged archive.
#include "zip/AbZipSalvage.h"

namespace {

constexpr uint32_t CentralRecordSignature = 0x02014B50;
constexpr uint32_t LocalHeaderSignature = 0x04034B50;
constexpr int32_t CentralRecordFixedSize = 46;
constexpr int32_t LocalOffsetField = 42;  // in a central record

uint32_t Get32(const uint8_t* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// Count bytes at Position, or false when the stream has not that many there.
bool ReadAt(TStream& Stream, int64_t Position, uint8_t* Buffer, int32_t Count) {
    if (Position < 0 || Position > 0x7FFFFFFF) return false;
    if (Stream.Seek(static_cast<int32_t>(Position), soFromBeginning) != Position) return false;
    return Stream.Read(Buffer, Count) == Count;
}

// Whether a central record stands at Position whose item's local header, moved by Shift,
// stands where it then says.
bool CentralRecordAt(TStream& Stream, int64_t Position, int64_t Shift) {
    uint8_t Record[CentralRecordFixedSize];
    if (!ReadAt(Stream, Position, Record, CentralRecordFixedSize) || Get32(Record) != CentralRecordSignature)
        return false;
    uint8_t Local[4];
    return ReadAt(Stream, int64_t(Get32(Record + LocalOffsetField)) + Shift, Local, 4) &&
           Get32(Local) == LocalHeaderSignature;
}

}  // namespace

int32_t AbDirectoryShift(TStream& Stream, uint32_t DirectoryOffset, uint32_t DirectorySize, int32_t EndRecordPosition) {
    if (DirectorySize == 0 || EndRecordPosition < 0) return 0;
    const int64_t StatedEnd = int64_t(DirectoryOffset) + DirectorySize;
    const int64_t Shift = int64_t(EndRecordPosition) - StatedEnd;
    if (Shift <= 0) return 0;
    const int32_t Saved = Stream.GetPosition();
    // The records are taken where they are stated whenever one stands there: other records
    // (a Zip64 end record and its locator) may rightly lie between the directory and the end
    // record. A damaged offset is no glued stub either: the first item's local header must
    // stand moved by as many bytes as the directory.
    const bool Moved =
        !CentralRecordAt(Stream, DirectoryOffset, 0) && CentralRecordAt(Stream, DirectoryOffset + Shift, Shift);
    Stream.SetPosition(Saved);
    return Moved ? static_cast<int32_t>(Shift) : 0;
}
