#include "zip/AbZipOverlaps.h"

#include <algorithm>
#include <vector>

#include "common/AbExcept.h"
#include "zip/Abziptyp.h"

namespace {

constexpr uint64_t LocalHeaderFixedSize = 30;
constexpr int32_t TheDirectory = -1;
constexpr uint64_t NoEnd = UINT64_MAX;

struct TSpan {
    uint32_t Disk;
    uint64_t Start;
    uint64_t End;   // the least the item can end at; NoEnd for the directory
    int32_t Index;  // in the item list; TheDirectory for the directory
};

int32_t RoomBetween(uint64_t End, uint64_t NextStart) {
    const int64_t Room = static_cast<int64_t>(std::min<uint64_t>(NextStart, uint64_t(INT64_MAX / 2))) -
                         static_cast<int64_t>(std::min<uint64_t>(End, uint64_t(INT64_MAX / 2))) + AbZipOverlapAllowance;
    return static_cast<int32_t>(std::clamp<int64_t>(Room, -1, INT32_MAX));
}

}  // namespace

void AbMarkOverlaps(TAbZipArchive& Archive, uint32_t DirectoryDisk, uint64_t DirectoryStart,
                    uint64_t DirectoryDiskSize) {
    const int32_t Count = Archive.Count();
    // Disk numbers mean nothing in an archive of one file, whatever its records hold.
    const bool Spanned = Archive.Spanned();
    std::vector<TSpan> Spans;
    Spans.reserve(size_t(Count) + 1);
    for (int32_t I = 0; I < Count; ++I) {
        TAbZipItem& Item = *Archive.ItemAt(I);
        const uint64_t Start = Item.RelativeOffset64();
        // Sizes of 64 bits may claim anything: the sums stop short of NoEnd.
        // A folder entry of no data is never read past its local header, so what its
        // compressed size claims takes no room (archiver-zip-encrypted counts an encryption
        // header of 12 bytes for each folder, and writes none).
        const uint64_t Packed = Item.IsEmptyFolderEntry() ? 0 : std::min<uint64_t>(Item.GetCompressedSize(), NoEnd / 2);
        const uint64_t End = std::min<uint64_t>(Start, NoEnd / 2) + LocalHeaderFixedSize + Packed;
        Spans.push_back({Spanned ? Item.DiskNumberStart() : 0u, Start, End, I});
    }
    Spans.push_back({Spanned ? DirectoryDisk : 0u, DirectoryStart, NoEnd, TheDirectory});
    // By place; at one place the directory first (nothing may start where it does), then the
    // items in directory order.
    std::sort(Spans.begin(), Spans.end(), [](const TSpan& A, const TSpan& B) {
        if (A.Disk != B.Disk) return A.Disk < B.Disk;
        if (A.Start != B.Start) return A.Start < B.Start;
        return A.Index < B.Index;
    });

    // Walk the spans of each disk in order: a span that starts before the last one kept ends
    // overlaps it; the kept ones lie one after another, and each item kept may take the room up
    // to the start of the next one kept.
    const TSpan* Kept = nullptr;
    for (const TSpan& S : Spans) {
        if (Kept != nullptr && Kept->Disk != S.Disk) {
            if (Kept->Index != TheDirectory) Archive.ItemAt(Kept->Index)->SetLocalHeaderRoom(INT32_MAX);
            Kept = nullptr;
        }
        const bool Overlaps = Kept != nullptr && (Kept->End == NoEnd || S.Start + AbZipOverlapAllowance < Kept->End);
        if (Overlaps && S.Index != TheDirectory) {
            Archive.ItemAt(S.Index)->SetLocalHeaderRoom(-1);
            continue;
        }
        // The directory is never the one refused: the item before it is, when it reaches in.
        // An item that claims to run past the end of the archive has a size that lies, and
        // reading it fails as reading past the end does.
        if (Kept != nullptr && Kept->Index != TheDirectory) {
            const bool PastTheEnd = S.Index == TheDirectory && Kept->End > DirectoryDiskSize;
            Archive.ItemAt(Kept->Index)->SetLocalHeaderRoom(PastTheEnd ? INT32_MAX : RoomBetween(Kept->End, S.Start));
        }
        Kept = &S;
    }
    if (Kept != nullptr && Kept->Index != TheDirectory) Archive.ItemAt(Kept->Index)->SetLocalHeaderRoom(INT32_MAX);
}

void AbCheckItemBytes(int32_t LocalHeaderRoom, const TAbZipLocalFileHeader& Local) {
    if (LocalHeaderRoom < 0 || int64_t(Local.FileNameLength()) + Local.ExtraFieldLength() > LocalHeaderRoom)
        throw EAbZipOverlap();
}
