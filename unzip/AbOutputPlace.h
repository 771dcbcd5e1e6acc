// Where an extraction makes an item's file: the folders from the target folder down to the
// file's own, each held open and opened without following links. The extraction's thread and the
// threads that make files ahead of their turn (AbWriteAhead.h) each hold one.
#pragma once

#include <string>
#include <vector>

#include "archive/AbArcTyp.h"
#include "platform/Platform.h"

// The folders from the target folder down to the one an item's file goes into, each held open:
// the first is the target folder (its own path followed as the user wrote it), the others the
// folders of the stored name, each opened as a folder and never through a link
// (plat::FolderOpenIn). Every name the extraction makes, a scratch name included, is made in
// the last one, so nothing is ever made through a link, nor through a folder swapped for one
// while the extraction runs: the swap is met as a link and the item fails.
class TOutputPlace : public TAbArchive::TBatchCache {
public:
    TOutputPlace() = default;
    TOutputPlace(const TOutputPlace&) = delete;
    TOutputPlace& operator=(const TOutputPlace&) = delete;
    ~TOutputPlace() override { Keep(0); }

    // Opens the folders for Path, which is Top and then Below (backslashes between its steps,
    // the last the file's own name). With CreateDirs a missing folder is made, Top included.
    // Folders held for the place before are kept where they are the same and still stand at
    // their names: in an extraction most items go where the one before went.
    // A Below that ends in a backslash names a folder, which only FolderEntry allows.
    // With Ahead (the writers ahead, which check later where their files were made) the
    // folders held are taken as still standing at their names without a look, and a missing
    // folder below the top is made, its path below the top added to Ahead.
    void Open(const std::string& Top, const std::string& Below, bool CreateDirs, const std::string& Path,
              bool FolderEntry = false, std::vector<std::string>* Ahead = nullptr);

    plat::FolderHandle Folder() const { return FChain.back(); }
    // The id of that folder as it was opened (the top's as it was when first opened).
    plat::TFolderId FolderId() const { return FIds.empty() ? FTopId : FIds.back(); }
    const std::vector<plat::FolderHandle>& Chain() const { return FChain; }
    // The folder steps below the top, and the file's name in the last folder.
    const std::vector<std::string>& Steps() const { return FSteps; }
    const std::string& Leaf() const { return FLeaf; }
    // The whole path, as messages and the hooks name it, and its folder's path.
    const std::string& Path() const { return FPath; }
    std::string PathOf(const std::string& Name) const { return FFolderPath.empty() ? Name : FFolderPath + '\\' + Name; }

    // Lets go of every folder held, so that the next Open opens them all anew.
    void Forget() { Keep(0); }

private:
    // Closes the folders past the first Count.
    void Keep(size_t Count) {
        while (FChain.size() > Count) {
            plat::FolderClose(FChain.back());
            FChain.pop_back();
        }
        FSteps.resize(FChain.empty() ? 0 : FChain.size() - 1);
        FIds.resize(FSteps.size());
    }

    std::vector<plat::FolderHandle> FChain;  // the top, then one folder for each step
    std::vector<std::string> FSteps;
    std::vector<plat::TFolderId> FIds;  // of each step's folder, as it was opened
    plat::TFolderId FTopId;
    std::string FTop, FLeaf, FPath, FFolderPath;
};
