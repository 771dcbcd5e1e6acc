// The archive model's editing operations: adding, freshening, replacing and renaming items, and
// the name under which a disk file would be stored.
//
// They change the item list and mark items (iaAdd, iaFreshen, iaReplace, iaMove) and the dirty
// flag, so that the next Commit hands the changes to the format's WriteArchive, and they report
// refused items as the extraction does. They compress nothing and write nothing themselves: what
// a save does with the marks is the format's (zip/AbZipWrite.cpp, which writes only an archive
// without items). Nothing on the road of an extraction calls them.
#include "archive/AbArcTyp.h"

#include <memory>

std::string TAbArchive::StoredNameFor(const std::string& Value) {
    std::string Name = Value;
    if (FDOSMode) {
        const bool Relative = !(Name.size() >= 2 && Name[1] == ':') && !(!Name.empty() && Name[0] == '\\');
        if (Relative) Name = FBaseDirectory + "\\" + Name;
        // The short (8.3) form needs a file-system query the platform layer does not offer.
    }
    if (FStoreOptions.Contains(soStripDrive)) StripDrive(Name);
    if (!Name.empty() && Name[0] == '\\') Name.erase(0, 1);
    if (FStoreOptions.Contains(soStripPath)) {
        const size_t P = Name.find_last_of("\\:");
        if (P != std::string::npos) Name = Name.substr(P + 1);
    }
    if (FStoreOptions.Contains(soRemoveDots)) StripDots(Name);
    return Name;
}

int32_t TAbArchive::FindItem(TAbArchiveItem& Item) const { return FItemList->IndexOfName(Item.GetFileName()); }

void TAbArchive::AddItem(TAbArchiveItem* Item) {
    std::unique_ptr<TAbArchiveItem> Owned(Item);
    RequireOpen();
    const std::string Name = Owned->GetFileName();
    if (FItemList->HasLiveName(Name)) {
        const int32_t Present = FItemList->IndexOfName(Name);
        if (FStoreOptions.Contains(soFreshen))
            FreshenItemAt(Present);
        else if (FStoreOptions.Contains(soReplace))
            ReplaceItemAt(Present);
        else
            ReportItemFailure(*Owned, ptAddItem, ecArchiveError, 7);  // duplicate name
        return;                                                       // the new item is freed
    }
    bool Confirm = true;
    ConfirmItem(*Owned, ptAddItem, Confirm);
    if (!Confirm) return;
    TAbBusyScope Busy(*this);
    Owned->SetAction(iaAdd);
    FItemList->Append(Owned.release());
    FIsDirty = true;
    if (FAutoSave) Commit();
}

namespace {

// The disk file of a stored name: below the base folder unless the name is absolute.
std::string DiskFileFor(const std::string& BaseDirectory, const std::string& StoredName) {
    std::string Name = StoredName;
    FixSlashes(Name);
    if (BaseDirectory.empty()) return Name;
    return BaseDirectory + "\\" + Name;
}

}  // namespace

void TAbArchive::FreshenItem(TAbArchiveItem& Item) { FreshenItemAt(FindItem(Item)); }

void TAbArchive::FreshenItemAt(int32_t Index) {
    RequireOpen();
    TAbArchiveItem* Item = ItemAt(Index);
    CommitIfPending(*Item);
    TAbBusyScope Busy(*this);
    // A recursive search for a name without folder (soRecurse) needs a directory listing
    // the platform layer does not offer; the name is looked for below the base folder.
    const std::string DiskName = DiskFileFor(FBaseDirectory, Item->GetFileName());
    bool Differs = false;
    try {
        { TFileStream Probe(DiskName, fmOpenRead | fmShareDenyWrite); }
        const int64_t Stamp = plat::FileGetDate(DiskName);
        const uint32_t Ours = (static_cast<uint32_t>(Item->GetLastModFileDate()) << 16) | Item->GetLastModFileTime();
        Differs = Stamp != static_cast<int64_t>(Ours);
    } catch (const Exception& E) {
        TAbErrorClass ErrorClass;
        int32_t ErrorCode;
        ClassifyException(E, ErrorClass, ErrorCode);
        ReportItemFailure(*Item, ptFreshenItem, ErrorClass, ErrorCode);
    }
    if (Differs) {
        bool Confirm = true;
        ConfirmItem(*Item, ptFreshenItem, Confirm);
        if (Confirm) {
            Item->SetAction(iaFreshen);
            FIsDirty = true;
            if (FAutoSave) Commit();
        }
    }
}

void TAbArchive::ReplaceItem(TAbArchiveItem& Item) { ReplaceItemAt(FindItem(Item)); }

void TAbArchive::ReplaceItemAt(int32_t Index) {
    RequireOpen();
    TAbArchiveItem* Item = ItemAt(Index);
    CommitIfPending(*Item);
    TAbBusyScope Busy(*this);
    Item->SetDiskFileName(DiskFileFor(FBaseDirectory, Item->GetFileName()));
    bool Confirm = true;
    ConfirmItem(*Item, ptReplaceItem, Confirm);
    if (Confirm) {
        Item->SetAction(iaReplace);
        FIsDirty = true;
        if (FAutoSave) Commit();
    }
}

void TAbArchive::RenameItem(TAbArchiveItem& Item, const std::string& NewName) {
    RequireOpen();
    const std::string Stored = StoredNameFor(NewName);
    if (FItemList->HasLiveName(Stored)) {
        ReportItemFailure(Item, ptMoveItem, ecArchiveError, 7);
        return;
    }
    CommitIfPending(Item);
    TAbBusyScope Busy(*this);
    bool Confirm = true;
    ConfirmItem(Item, ptMoveItem, Confirm);
    if (Confirm) {
        Item.SetFileName(Stored);
        Item.SetAction(iaMove);
        FIsDirty = true;
        if (FAutoSave) Commit();
    }
}
