// The zip component an application places: the zipper plus extraction — extract options,
// password retries, overwrite confirmation, password requests, and the extraction hooks that
// make an archive of this component able to write, stream and test its items, decoding ahead
// on threads of their own (AbWireExtraction).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "component/AbZipper.h"

class TAbCustomZipKit : public TAbCustomZipper {
public:
    explicit TAbCustomZipKit(TComponent* AOwner = nullptr);

    TAbExtractOptions ExtractOptions() const { return FExtractOptions; }
    void SetExtractOptions(TAbExtractOptions Value);
    // How extracted files treat what stands at their names (TAbReplaceOption); the archive's
    // default, both fast ways of replacing, until set.
    TAbReplaceOptions ReplaceOptions() const { return FReplaceOptions; }
    void SetReplaceOptions(TAbReplaceOptions Value);
    uint8_t PasswordRetries() const { return FPasswordRetries; }
    void SetPasswordRetries(uint8_t Value);
    // Whether ExtractMatching also makes the folders of the archive's folder entries, empty
    // ones included, and then dates each as its entry says (AbMakeFolderEntries: each folder
    // made or not is told through the archive's OnExtractNote). Off by default: an extraction
    // makes the folders its files need, dated by the system. For a caller that extracts the
    // whole archive with its folders; the entries are made whatever the mask.
    bool FolderEntries() const { return FFolderEntries; }
    void SetFolderEntries(bool Value) { FFolderEntries = Value; }

    // Asked before an existing file is replaced; may rename the target or refuse it.
    TAbConfirmOverwriteEvent OnConfirmOverwrite;
    // Asked for a new password when the current one does not fit an encrypted item.
    TAbComponentNeedPasswordEvent OnNeedPassword;

    // Extracts every item whose name matches Mask; without an open archive raises EAbNoArchive.
    void ExtractMatching(const std::string& Mask);
    // Tests item Index of the open archive: its local header against its central record, then
    // its data through the decompressor and the CRC-32 check, nothing written. It runs inside
    // the protocol of an extraction (busy, OnConfirmProcessItem with ptExtractItem, a failure
    // reported through OnProcessItemFailure and not raised), so that a caller testing a whole
    // archive sees every item's outcome through the same events. Without an open archive
    // raises EAbNoArchive.
    void TestItemAt(int32_t Index);
    // Tests the items of Indices (ascending) in turn, each as TestItemAt does, and calls
    // AfterItem (when set) after each one. The items are named to the archive first, so that
    // other threads may decode later ones while one is checked; the events, their order and
    // the outcomes are those of testing the items one by one.
    void TestItems(const std::vector<int32_t>& Indices, const std::function<void(int32_t)>& AfterItem);

protected:
    virtual void HandleConfirmOverwrite(std::string& Name, bool& Confirm);
    virtual void HandleNeedPassword(std::string& NewPassword);
    void WireArchive() override;

    TAbExtractOptions FExtractOptions;
    TAbReplaceOptions FReplaceOptions{roWriteInPlace, roLinkAside};
    uint8_t FPasswordRetries = 3;
    bool FFolderEntries = false;
};

// The component as a window places it. It adds nothing: every property of the chain is
// public already.
class TAbZipKit : public TAbCustomZipKit {
public:
    explicit TAbZipKit(TComponent* AOwner = nullptr) : TAbCustomZipKit(AOwner) {}
};
