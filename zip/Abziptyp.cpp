// The zip item and what the zip archive is beyond loading, spanning and writing: its
// construction, the extraction hooks, the batch of an extraction of many items and the
// decryptor of an encrypted item.
#include "zip/Abziptyp.h"

#include <memory>

#include "common/AbExcept.h"
#include "platform/Platform.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& S) {
    size_t I = 0;
    const size_t N = S.size();
    while (I < N) {
        const uint8_t C = static_cast<uint8_t>(S[I]);
        if (C < 0x80) {
            ++I;
            continue;
        }
        int Len;
        uint32_t Cp;
        if (C >= 0xC2 && C <= 0xDF) {
            Len = 2;
            Cp = C & 0x1F;
        } else if (C >= 0xE0 && C <= 0xEF) {
            Len = 3;
            Cp = C & 0x0F;
        } else if (C >= 0xF0 && C <= 0xF4) {
            Len = 4;
            Cp = C & 0x07;
        } else {
            return false;
        }
        if (I + Len > N) return false;
        for (int K = 1; K < Len; ++K) {
            const uint8_t T = static_cast<uint8_t>(S[I + K]);
            if ((T & 0xC0) != 0x80) return false;
            Cp = (Cp << 6) | (T & 0x3F);
        }
        if ((Len == 3 && Cp < 0x800) || (Len == 4 && (Cp < 0x10000 || Cp > 0x10FFFF)) || (Cp >= 0xD800 && Cp <= 0xDFFF))
            return false;
        I += Len;
    }
    return true;
}

}  // namespace

// ---- TAbZipItem --------------------------------------------------------------------------------

TAbZipItem::TAbZipItem() = default;

TAbZipItem::~TAbZipItem() = default;

void TAbZipItem::ReadFrom(TStream& Stream, TAbZipFieldArena* Arena) {
    FItemInfo.ReadFrom(Stream, Arena);
    // The name is read through GetFileName from the record's bytes; the base class's copy of it
    // stays empty, and the disk name is made when it is first asked for.
    ResetDiskFileName();
    FAction = iaNone;
    FTagged = false;
}

std::string TAbZipItem::RawFileName() const { return std::string(FItemInfo.FileNameView()); }

bool TAbZipItem::NameIsUtf8() const {
    if (FItemInfo.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitUtf8) return true;
    // Unix zip tools store names in the encoding of the file system, which today is UTF-8, and
    // minizip and npm's uzip store UTF-8 in records marked as made on MS-DOS; none sets bit 11
    // for it. A name that is well-formed UTF-8 with at least one sequence of several bytes is
    // therefore taken as UTF-8, from any host, as 7-Zip and bsdtar take it (for a name of ASCII
    // alone both readings agree). In code page 437 such a sequence would be a box-drawing or
    // accented letter followed by one of the accented letters, Greek letters or symbols 0x80 to
    // 0xBF, which real names practically never hold.
    const std::string Stored = AbZipBytesText(FItemInfo.FileNameView());
    bool Beyond = false;
    for (const char C : Stored) Beyond = Beyond || static_cast<uint8_t>(C) >= 0x80;
    return Beyond && IsValidUtf8(Stored);
}

void TAbZipItem::TakeNameFromCodePage(const std::string& CodePage) {
    if (CodePage.empty() || !FItemInfo.HasFileName()) return;
    if (FItemInfo.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitUtf8) return;
    TAbArchiveItem::SetFileName(plat::ToUtf8FromCodePage(CodePage, AbZipBytesText(FItemInfo.FileNameView())));
    FNameFromCodePage = true;
    // The disk name follows the name as now read, made when first asked for.
    ResetDiskFileName();
}

std::string TAbZipItem::GetFileName() const {
    if (FNameFromCodePage) return TAbArchiveItem::GetFileName();
    if (!FItemInfo.HasFileName()) return std::string();
    // Like a C buffer, the name ends at its first zero byte. Names longer than the classic 255
    // bytes are converted whole rather than cut: every byte of the name is the item's, and a
    // std::string cannot be overrun.
    const std::string Stored = AbZipBytesText(FItemInfo.FileNameView());
    // The engine's names are UTF-8; anything else was stored in the OEM code page.
    if (NameIsUtf8()) return Stored;
    return plat::OemToUtf8(Stored);
}

uint64_t TAbZipItem::GetCompressedSize() const { return FItemInfo.CompressedSize64(); }
uint32_t TAbZipItem::GetCRC32() const { return FItemInfo.CRC32(); }
uint32_t TAbZipItem::GetExternalFileAttributes() const { return FItemInfo.ExternalFileAttributes(); }
bool TAbZipItem::GetIsEncrypted() const { return FItemInfo.IsEncrypted(); }
uint16_t TAbZipItem::GetLastModFileDate() const { return FItemInfo.LastModFileDate(); }
uint16_t TAbZipItem::GetLastModFileTime() const { return FItemInfo.LastModFileTime(); }
uint64_t TAbZipItem::GetUncompressedSize() const { return FItemInfo.UncompressedSize64(); }

void TAbZipItem::SetCompressedSize(uint64_t Value) { FItemInfo.SetCompressedSize64(Value); }
void TAbZipItem::SetCRC32(uint32_t Value) { FItemInfo.SetCRC32(Value); }
void TAbZipItem::SetExternalFileAttributes(uint32_t Value) { FItemInfo.SetExternalFileAttributes(Value); }

void TAbZipItem::SetFileName(const std::string& Value) {
    FixDiskFileName();
    FNameFromCodePage = false;
    if (Value.empty())
        FItemInfo.SetFileNameBuffer(std::nullopt);
    else
        FItemInfo.SetFileNameBuffer(Value.substr(0, 0xFFFF));  // the length field holds no more
}

void TAbZipItem::SetLastModFileDate(uint16_t Value) { FItemInfo.SetLastModFileDate(Value); }
void TAbZipItem::SetLastModFileTime(uint16_t Value) { FItemInfo.SetLastModFileTime(Value); }

void TAbZipItem::SetUncompressedSize(uint64_t Value) { FItemInfo.SetUncompressedSize64(Value); }

void TAbZipItem::SetExtraField(const std::string& Value) { FItemInfo.SetExtraField(Value); }

// ---- TAbZipArchive -----------------------------------------------------------------------------

TAbZipArchive::TAbZipArchive(const std::string& FileName, uint16_t Mode) : TAbArchive(FileName, Mode) { InitZip(); }

TAbZipArchive::TAbZipArchive(TStream* Stream, bool OwnsStream, const std::string& ArchiveName)
    : TAbArchive(Stream, OwnsStream, ArchiveName) {
    InitZip();
}

TAbZipArchive::~TAbZipArchive() {
    FBatch.reset();  // its threads read the items
    // Items hold decoders that refer to our stream variable: free them while it still exists
    // (the model's destructor would do it too, but only after this part of the object is gone).
    for (int32_t I = FItemList->Count() - 1; I >= 0; --I) delete FItemList->ItemAt(I);
    FItemList->Reset();
}

void TAbZipArchive::InitZip() {
    FCompressionMethodToUse = smBestMethod;
    FInfo = std::make_unique<TAbZipDirectoryFileFooter>();
    FStoreOptions.Include(soStripDrive);
    FDeflationOption = doNormal;
    FPasswordRetries = 3;
    FTempDirectory.clear();
    SetSpanningThreshold(0);
}

void TAbZipArchive::ExtractItemToFile(int32_t Index, const std::string& UseName) {
    TAbZipItem* Item = ItemAt(Index);
    if (!ExtractHelper) throw EAbZipNoExtraction();
    ExtractHelper(*this, *Item, UseName);
}

void TAbZipArchive::ExtractItemToStream(int32_t Index, TStream* OutStream) {
    TAbZipItem* Item = ItemAt(Index);
    if (!ExtractToStreamHelper) throw EAbZipNoExtraction();
    ExtractToStreamHelper(*this, *Item, OutStream);
}

void TAbZipArchive::VerifyItem(int32_t Index) {
    TAbZipItem* Item = ItemAt(Index);
    if (!TestHelper) throw EAbZipNoExtraction();
    TestHelper(*this, *Item);
}

void TAbZipArchive::BeginBatch(const std::vector<int32_t>& Indices) {
    FBatch.reset();
    FDecodedAhead = 0;
    FDecodedAheadByExtraction = 0;
    // A spanned set changes disks in the middle of items, which only the extraction's own
    // thread may ask for.
    if (BatchHelper && !FSpanned) FBatch = BatchHelper(*this, Indices);
}

void TAbZipArchive::EndBatch() {
    if (FBatch) {
        FDecodedAhead = FBatch->Delivered();
        FDecodedAheadByExtraction = FBatch->DeliveredByExtraction();
    }
    FBatch.reset();
}

TAbDecryptor& TAbZipArchive::AttachDecoder(TAbZipItem& Item) {
    Item.SetDecoder(MakeDecoder(Item, FStream));
    return *Item.Decoder();
}

std::unique_ptr<TAbDecryptor> TAbZipArchive::MakeDecoder(const TAbZipItem& Item, TStream*& Stream) const {
    std::unique_ptr<TAbDecryptor> Decoder;
    if (Item.CompressionMethod() == Ab_ZipAesMethod) {
        const auto Aes = Item.AesInfo();
        if (!Aes) throw EAbZipInvalidMethod();
        Decoder = std::make_unique<TAbAesDecoder>(FPassword, Stream, Aes->Strength, Aes->Version);
    } else {
        auto Traditional = std::make_unique<TAbZDecoder>(FPassword, Stream, Item.GetCRC32(), true);
        if (Item.GeneralPurposeBitFlag() & Ab_GeneratePurposeBitDataDescriptor)
            Traditional->SetDataDescriptorCheck(Item.GetLastModFileTime());
        Decoder = std::move(Traditional);
    }
    Decoder->OnNeedPassword = OnNeedPassword;
    Decoder->SetRetries(FPasswordRetries);
    return Decoder;
}
