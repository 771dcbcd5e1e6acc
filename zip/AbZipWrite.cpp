// What the zip archive keeps for writing archives.
//
// This program reads archives; it carries no compressor. What is here serves the writing side
// of the archive model as far as it goes without one: an empty archive is written (its end
// record and comment, so that a new archive file becomes a valid zip file when it is closed),
// new items are made and named for the model's editing operations (archive/AbArcEdit.cpp), the
// comment can be set, and a blank disk can be asked for. Writing an archive that holds items is
// refused with EAbZipNoInsertion; no item data, local header, central directory or spanned set
// is ever written. The settings CompressionMethodToUse and DeflationOption are kept for the
// component to copy in, and nothing reads them.
#include "zip/Abziptyp.h"

#include <algorithm>
#include <memory>

#include "common/AbExcept.h"
#include "common/AbSrMgr.h"
#include "common/AbUtils.h"
#include "platform/Platform.h"

namespace {

// Message table id of the blank-disk prompt.
constexpr int32_t AbBlankDisk = 17;

}  // namespace

void TAbZipArchive::WriteArchive() {
    // This program only ever writes the one archive that needs no compressor: the empty one,
    // which is its end record (with the comment) alone.
    if (Count() > 0) throw EAbZipNoInsertion();
    if (FStream == nullptr) throw EAbBadStream();
    FInfo->SetDiskNumber(0);
    FInfo->SetStartDiskNumber(0);
    FInfo->SetEntriesOnDisk(0);
    FInfo->SetTotalEntries(0);
    FInfo->SetDirectorySize(0);
    FInfo->SetDirectoryOffset(0);
    FStream->Seek(0, soFromBeginning);
    FInfo->WriteTo(*FStream);
    FStream->SetSize(FStream->GetPosition());
}

TAbArchiveItem* TAbZipArchive::NewItem(const std::string& FileName) {
    auto Item = std::make_unique<TAbZipItem>();
    Item->SetCompressionMethod(8);
    Item->SetGeneralPurposeBitFlag(0);
    Item->SetCompressedSize(0);
    Item->SetCRC32(0);
    Item->SetExtraField(std::string());
    Item->SetRelativeOffset(0);
    std::string Full = plat::ExpandFileName(FileName);
    Item->SetDiskFileName(plat::Utf8ToOem(Full.substr(0, 259)));
    Item->SetFileName(plat::Utf8ToOem(StoredNameFor(FileName).substr(0, 259)));
    return Item.release();
}

std::string TAbZipArchive::StoredNameFor(const std::string& Value) {
    FStoreOptions.Include(soStripDrive);
    std::string Name = Value;
    if (FDOSMode) {
        const bool Absolute = (Name.size() >= 2 && Name[1] == ':') || (!Name.empty() && Name[0] == '\\');
        if (!Absolute && !FBaseDirectory.empty()) Name = FBaseDirectory + "\\" + Name;
        // The short (8.3) form needs a file-system query the platform layer does not offer;
        // names stay in their long form.
    }
    StripDrive(Name);
    if (!Name.empty() && Name[0] == '\\') Name.erase(0, 1);
    if (FStoreOptions.Contains(soStripPath)) {
        const size_t P = Name.find_last_of("\\:");
        if (P != std::string::npos) Name = Name.substr(P + 1);
    }
    if (FStoreOptions.Contains(soRemoveDots)) StripDots(Name);
    std::replace(Name.begin(), Name.end(), '\\', '/');
    return Name;
}

void TAbZipArchive::SetZipfileComment(const std::string& Value) {
    FInfo->SetZipfileComment(Value);
    if (!Value.empty()) FIsDirty = true;
}

void TAbZipArchive::RequestBlankDisk(bool& Abort) {
    Abort = false;
    FSpanned = true;
    if (OnRequestBlankDisk) {
        OnRequestBlankDisk(*this, Abort);
        return;
    }
    AskForDisk(ArchiveStrings().GetAsString(AbBlankDisk), Abort);
}
