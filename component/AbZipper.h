// The writing level of the zip component: save settings and events, and the FileName that
// opens an existing archive for reading and writing or creates a new one. This program carries
// no compressor: the settings reach the archive (CompressionMethodToUse and DeflationOption are
// read by nothing there), and a save writes only an archive without items (zip/AbZipWrite.cpp).
#pragma once

#include <memory>
#include <string>

#include "component/AbZBrows.h"

class TAbCustomZipper : public TAbCustomZipBrowser {
public:
    explicit TAbCustomZipper(TComponent* AOwner = nullptr);

    bool AutoSave() const { return FAutoSave; }
    void SetAutoSave(bool Value);
    TAbZipSupportedMethod CompressionMethodToUse() const { return FCompressionMethodToUse; }
    void SetCompressionMethodToUse(TAbZipSupportedMethod Value);
    TAbZipDeflationOption DeflationOption() const { return FDeflationOption; }
    void SetDeflationOption(TAbZipDeflationOption Value);
    bool DOSMode() const { return FDOSMode; }
    void SetDOSMode(bool Value);
    TAbStoreOptions StoreOptions() const { return FStoreOptions; }
    void SetStoreOptions(TAbStoreOptions Value);
    const TAbRequestDiskEvent& OnRequestBlankDisk() const { return FOnRequestBlankDisk; }
    void SetOnRequestBlankDisk(TAbRequestDiskEvent Value);

    TAbComponentConfirmEvent OnConfirmSave;
    TAbComponentEvent OnSave;

    // Assigning V: store it; at run time commit and free the open archive (dropping any error
    // of the commit); then, for a non-empty V, open the file V when it exists (read and write,
    // others may read) and read its directory, or else create it; finally NotifyChange. An
    // error while opening leaves FileName = V, the archive invalid or absent, and no OnChange.
    void SetFileName(const std::string& Value) override;
    // Opens the archive held in Stream, which the archive then owns, under the name Name, as
    // SetFileName opens an existing file: for a caller that holds the file itself, in a way
    // that keeps others from changing it, while its items are read.
    void OpenArchiveStream(std::unique_ptr<TStream> Stream, const std::string& Name);

    // Sets the open archive's comment; without an archive raises EAbNoArchive.
    void SetArchiveComment(const std::string& Text) override;

protected:
    virtual void HandleConfirmSave(TAbArchive& Sender, bool& Confirm);
    virtual void HandleSave(TAbArchive& Sender);
    void WireArchive() override;

    bool FAutoSave = false;
    TAbZipSupportedMethod FCompressionMethodToUse = smBestMethod;
    TAbZipDeflationOption FDeflationOption = doNormal;
    bool FDOSMode = false;
    TAbRequestDiskEvent FOnRequestBlankDisk;
    TAbStoreOptions FStoreOptions;
};
