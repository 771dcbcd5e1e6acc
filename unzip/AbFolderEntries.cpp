#include "unzip/AbFolderEntries.h"

#include <string>

#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "unzip/AbUnZPrc.h"

namespace {

// The folder of the entry without its trailing backslash; empty when the entry has no place
// below the base folder.
std::string FolderOfEntry(TAbZipArchive& Archive, const std::string& Name) {
    std::string Path = AbExtractionPath(Archive, Name);
    while (!Path.empty() && Path.back() == '\\') Path.pop_back();
    return Path.size() <= Archive.BaseDirectory().size() ? std::string() : Path;
}

void Note(TAbZipArchive& Archive, TAbZipItem& Item, TAbExtractNote What, const std::string& Text) {
    if (Archive.OnExtractNote) Archive.OnExtractNote(Archive, Item, What, Text);
}

}  // namespace

bool AbIsFolderEntry(const std::string& Name) { return !Name.empty() && (Name.back() == '/' || Name.back() == '\\'); }

void AbMakeFolderEntries(TAbZipArchive& Archive) {
    for (int32_t I = 0; I < Archive.Count(); ++I) {
        TAbZipItem& Item = *Archive.ItemAt(I);
        const std::string Name = Item.GetFileName();
        if (!AbIsFolderEntry(Name)) continue;
        const std::string Path = FolderOfEntry(Archive, Name);
        if (Path.empty() || IsExistingDirectory(Path)) continue;
        std::string Why;
        try {
            AbMakeFolder(Archive, Name);
        } catch (const Exception& E) {
            Why = E.Message();
        }
        if (Why.empty())
            Note(Archive, Item, TAbExtractNote::FolderMade, Path);
        else
            Note(Archive, Item, TAbExtractNote::FolderFailed, Why);
    }
    // Folders are dated last: every file written into one, every folder made in it, changed
    // its time. Setting a folder's time leaves its parent's alone, so the order among them
    // does not matter.
    for (int32_t I = 0; I < Archive.Count(); ++I) {
        TAbZipItem& Item = *Archive.ItemAt(I);
        if (!AbIsFolderEntry(Item.GetFileName())) continue;
        const std::string Path = FolderOfEntry(Archive, Item.GetFileName());
        if (Path.empty()) continue;
        const plat::FileHandle Folder = plat::FolderOpenForDates(Path);
        if (Folder == plat::InvalidFileHandle) continue;
        AbSetItemDate(Folder, Item);
        plat::FileClose(Folder);
    }
}
