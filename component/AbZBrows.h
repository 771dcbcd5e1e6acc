// The read-only zip level of the component: password and disk requests, item access, and a
// FileName that only ever opens an existing archive for reading.
#pragma once

#include <string>

#include "component/AbBrowse.h"

class TAbCustomZipBrowser : public TAbBaseBrowser {
public:
    explicit TAbCustomZipBrowser(TComponent* AOwner = nullptr) : TAbBaseBrowser(AOwner) {}

    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value);
    const TAbRequestDiskEvent& OnRequestLastDisk() const { return FOnRequestLastDisk; }
    void SetOnRequestLastDisk(TAbRequestDiskEvent Value);
    const TAbRequestNthDiskEvent& OnRequestNthDisk() const { return FOnRequestNthDisk; }
    void SetOnRequestNthDisk(TAbRequestNthDiskEvent Value);

    // Assigning: close the open archive (commit first); then open an existing file V for
    // reading, sharing it with readers and writers; a missing file opens nothing.
    void SetFileName(const std::string& Value) override;

    // Item Index of the open archive; without one raises EAbNoArchive.
    virtual TAbZipItem* ItemAt(int32_t Index);
    // A browser does not change archives: nothing happens.
    virtual void SetArchiveComment(const std::string& Text);

protected:
    void WireArchive() override;

    std::string FPassword;
    TAbRequestDiskEvent FOnRequestLastDisk;
    TAbRequestNthDiskEvent FOnRequestNthDisk;
};
