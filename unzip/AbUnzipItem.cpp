// The zip side of decoding one item: the item's disk of a spanned set, its local header, the
// request built from its central record, and DecompressItem, which runs the codec
// (AbDecompress) over the archive's stream and checks the CRC-32. The codec itself knows
// nothing of archives (AbDecompress.h).

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/AbExcept.h"
#include "common/AbZipCry.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbUnZPrc.h"
#include "zip/AbZipOverlaps.h"

namespace {

// The disks of a spanned set that an item's data crosses: opens the next one when the driver
// asks, and leaves the archive's current disk on the last one opened however the item ends,
// so that the next item knows whether its disk must be opened.
class TAbItemDisks {
public:
    explicit TAbItemDisks(TAbZipArchive& Archive) : FArchive(Archive), FDisk(Archive.CurrentDisk()) {}
    ~TAbItemDisks() { FArchive.SetCurrentDisk(FDisk); }
    TAbItemDisks(const TAbItemDisks&) = delete;
    TAbItemDisks& operator=(const TAbItemDisks&) = delete;

    // Source is the archive's stream variable. A disk that fails to open is not reached: the
    // archive is left without a stream and on the disk before, so that the next item opens its
    // own disk again rather than read through a stream that is not there.
    void OpenNext(TStream*& Source, bool& Abort) {
        if (dynamic_cast<TFileStream*>(Source) == nullptr) throw EAbZipBadSpanStream();
        const uint16_t Next = static_cast<uint16_t>(FDisk + 1);
        FArchive.OpenSpanDisk(Next, Source, Abort);
        FDisk = Next;
    }

private:
    TAbZipArchive& FArchive;
    uint16_t FDisk;
};

}  // namespace

void AbSeekToLocalHeader(TStream& Stream, const TAbZipItem& Item) {
    AbSeekToLocalHeader(Stream, Item.RelativeOffset64());
}

void AbSeekToLocalHeader(TStream& Stream, uint64_t Offset) {
    if (Offset > uint64_t(INT64_MAX) || Stream.Seek64(static_cast<int64_t>(Offset), soFromBeginning) < 0)
        Stream.Seek64(0, soFromEnd);
}

void AbGoToItemDisk(TAbZipArchive& Archive, TAbZipItem& Item) {
    if (!Archive.Spanned()) return;
    TStream*& Stream = Archive.Stream();
    // A disk change that failed (here or in the middle of an item) leaves no stream: then even
    // the current disk must be opened again.
    if (Stream != nullptr && Item.DiskNumberStart() == Archive.CurrentDisk()) return;
    if (Stream != nullptr && dynamic_cast<TFileStream*>(Stream) == nullptr) throw EAbZipBadSpanStream();
    bool Abort = false;
    Archive.OpenSpanDisk(Item.DiskNumberStart(), Stream, Abort);
    if (Abort) throw EAbUserAbort();
    // Only now: a disk that could not be opened must not pass for the current one, or the next
    // item on it would read through the missing stream.
    Archive.SetCurrentDisk(Item.DiskNumberStart());
}

TAbUnzipRequest AbItemRequest(const TAbZipItem& Item) {
    // An AES item names its actual method in its extra field.
    uint16_t Method = Item.CompressionMethod();
    if (Method == Ab_ZipAesMethod && Item.GetIsEncrypted()) {
        const auto Aes = Item.AesInfo();
        if (!Aes || Aes->Method > 0xFF) throw EAbZipInvalidMethod();
        Method = Aes->Method;
    }
    TAbUnzipRequest Request;
    Request.Method = static_cast<uint8_t>(Method);
    Request.PackedSize = Item.GetCompressedSize();
    // A record's size is always a promise, all ones included.
    Request.ExpectedSize = std::min<uint64_t>(Item.GetUncompressedSize(), TAbUnzipRequest::UnknownSize - 1);
    Request.DictionaryKind = Item.ImplodeDictionarySize();
    Request.TreeCount = Item.ImplodeTreeCount();
    Request.EndMarker = (Item.GeneralPurposeBitFlag() & 0x0002) != 0;
    return Request;
}

void DecompressItem(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target) {
    if (Target == nullptr) throw EAbBadStream();
    if ((Item.VersionNeededToExtract() & 0xFF) > AbHighestVersionNeeded) throw EAbZipVersion();
    AbGoToItemDisk(Archive, Item);

    // The local header only has to be there and be one, and leave the item's data clear of the
    // others'; the central record has the values.
    AbSeekToLocalHeader(*Archive.Stream(), Item);
    {
        TAbZipLocalFileHeader LocalHeader;
        // In a spanned set the header may run on into the next disk, where the data follows.
        Archive.ReadLocalHeader(LocalHeader);
        AbCheckItemBytes(Item.LocalHeaderRoom(), LocalHeader);
    }

    // A memory target is sized to the item before the first byte is decoded, but never beyond
    // what the item's data present in the archive plausibly makes: a size field alone must not
    // become memory, nor beyond the first room. A larger item grows the stream as it is written.
    if (auto* Memory = dynamic_cast<TMemoryStream*>(Target)) {
        TStream& Source = *Archive.Stream();
        const int64_t Position = Source.Seek64(0, soFromCurrent);
        const int64_t Present = std::max<int64_t>(0, Source.Seek64(0, soFromEnd) - Position);
        Source.Seek64(Position, soFromBeginning);
        const int64_t Data = static_cast<int64_t>(std::min<uint64_t>(Item.GetCompressedSize(), uint64_t(Present)));
        const int64_t Claim = static_cast<int64_t>(std::min<uint64_t>(Item.GetUncompressedSize(), INT32_MAX));
        Memory->SetSize(static_cast<int32_t>(std::min<int64_t>({Claim, AbPlausibleOutput(Data), AbFirstOutputRoom})));
    }

    // A folder entry has nothing to decode, and nothing to decrypt: an encrypted one needs no
    // password (its encryption header, where a writer left one, would not even match one).
    if (Item.IsEmptyFolderEntry()) {
        if (Item.GetCRC32() != 0) throw EAbZipBadCRC();
        return;
    }

    TAbUnzipRequest Request = AbItemRequest(Item);
    TAbDecryptor* Decryptor = nullptr;
    if (Item.GetIsEncrypted()) Decryptor = &Archive.AttachDecoder(Item);
    Request.Decryptor = Decryptor;
    Request.OnProgress = Archive.OnProgress;
    // One item may be decoded on several threads (bzip2), as many as the archive's threads
    // decoding ahead, or the processors by default; while threads decode later items ahead
    // the processors are theirs already.
    Request.ItemThreads = Archive.Batch() != nullptr ? 1 : Archive.DecodeThreads();
    std::optional<TAbItemDisks> Disks;
    if (Archive.Spanned()) {
        Disks.emplace(Archive);
        Request.OnNextDisk = [&Disks](TStream*& Source, bool& Abort) { Disks->OpenNext(Source, Abort); };
    }
    const uint32_t Crc = AbDecompress(Request, Archive.Stream(), Target);
    if ((Decryptor == nullptr || Decryptor->ChecksCrc()) && Crc != Item.GetCRC32()) throw EAbZipBadCRC();
}
