// The browsing level of the zip component: it owns the one open archive, keeps the settings
// and event handlers that every archive of the component gets, and puts itself between the
// archive's events and the application's (progress meters, defaults for confirmations).
//
// Settings live in the component so that they survive the archive: assigning one while an
// archive is open passes it on at once, and WireArchive hands them all to each new archive
// before anything else is done with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/AbArcTyp.h"
#include "component/AbBase.h"
#include "zip/Abziptyp.h"

// A progress meter the component drives: a bar drawn in steps. DoProgress shows a new
// percentage (100 or more shows it empty again) and lets its window repaint; Reset empties
// it. A meter that is also a TComponent is watched, so that a meter going away clears the
// component's reference to it.
class TAbMeter {
public:
    virtual ~TAbMeter() = default;
    virtual void DoProgress(uint8_t Progress) = 0;
    virtual void Reset() = 0;
};

// The component's own events: the same parameters as the archive's, with the component as
// Sender (the archive stays an internal detail of the component).
using TAbComponentArchiveProgressEvent = std::function<void(TComponent& Sender, uint8_t Progress, bool& Abort)>;
using TAbComponentItemProgressEvent =
    std::function<void(TComponent& Sender, TAbArchiveItem& Item, uint8_t Progress, bool& Abort)>;
using TAbComponentItemConfirmEvent =
    std::function<void(TComponent& Sender, TAbArchiveItem& Item, TAbProcessType ProcessType, bool& Confirm)>;
using TAbComponentItemFailureEvent = std::function<void(
    TComponent& Sender, TAbArchiveItem& Item, TAbProcessType ProcessType, TAbErrorClass ErrorClass, int32_t ErrorCode)>;
using TAbComponentEvent = std::function<void(TComponent& Sender)>;
using TAbComponentConfirmEvent = std::function<void(TComponent& Sender, bool& Confirm)>;
using TAbComponentNeedPasswordEvent = std::function<void(TComponent& Sender, std::string& NewPassword)>;

class TAbBaseBrowser : public TAbBaseComponent {
public:
    explicit TAbBaseBrowser(TComponent* AOwner = nullptr);
    // Frees the open archive without committing it.
    ~TAbBaseBrowser() override;

    // ---- Properties (see the setters for what assigning does).
    TAbMeter* ArchiveProgressMeter() const { return FArchiveProgressMeter; }
    void SetArchiveProgressMeter(TAbMeter* Value);
    TAbMeter* ItemProgressMeter() const { return FItemProgressMeter; }
    void SetItemProgressMeter(TAbMeter* Value);
    const std::string& BaseDirectory() const { return FBaseDirectory; }
    // With an open archive the archive judges the folder first (EAbNoSuchDirectory) and the
    // component keeps the archive's resulting value.
    void SetBaseDirectory(const std::string& Value);
    const std::string& FileName() const { return FFileName; }
    // Opens, creates or closes an archive; each level of the chain has its own rule.
    virtual void SetFileName(const std::string& Value) = 0;
    const std::string& LogFile() const { return FLogFile; }
    // At run time also the open archive's log file, then Logging := (Value is not empty).
    void SetLogFile(const std::string& Value);
    bool Logging() const { return FLogging; }
    void SetLogging(bool Value);
    int32_t SpanningThreshold() const { return FSpanningThreshold; }
    void SetSpanningThreshold(int32_t Value);
    const std::string& TempDirectory() const { return FTempDirectory; }
    void SetTempDirectory(const std::string& Value);
    const TAbRequestImageEvent& OnRequestImage() const { return FOnRequestImage; }
    void SetOnRequestImage(TAbRequestImageEvent Value);
    // The code page of the stored names without the UTF-8 flag in the archives opened from now
    // on, as plat::CodePageName gives it; empty (the default, and the launcher's) for the
    // system's OEM code page. See TAbZipArchive::NameCodePage.
    const std::string& NameCodePage() const { return FNameCodePage; }
    void SetNameCodePage(const std::string& Value) { FNameCodePage = Value; }

    // Events that are only stored: the component's handlers call them.
    TAbComponentArchiveProgressEvent OnArchiveProgress;
    TAbComponentItemProgressEvent OnArchiveItemProgress;
    TAbComponentEvent OnChange;
    TAbComponentItemConfirmEvent OnConfirmProcessItem;
    TAbComponentEvent OnLoad;
    TAbComponentItemFailureEvent OnProcessItemFailure;

    // The open archive, or none.
    TAbZipArchive* ZipArchive() const { return FArchive.get(); }

    // Closes the open archive (committing it) by assigning an empty FileName.
    void ReleaseArchive();

    void Notification(TComponent* AComponent, TOperation Operation) override;

protected:
    void Loaded() override;

    // The handlers put between the archive's events and the application's.
    virtual void HandleArchiveItemProgress(TAbArchive& Sender, TAbArchiveItem& Item, uint8_t Progress, bool& Abort);
    virtual void HandleArchiveProgress(TAbArchive& Sender, uint8_t Progress, bool& Abort);
    virtual void NotifyChange();
    virtual void HandleConfirmProcessItem(TAbArchive& Sender, TAbArchiveItem& Item, TAbProcessType ProcessType,
                                          bool& Confirm);
    virtual void HandleLoad(TAbArchive& Sender);
    virtual void HandleProcessItemFailure(TAbArchive& Sender, TAbArchiveItem& Item, TAbProcessType ProcessType,
                                          TAbErrorClass ErrorClass, int32_t ErrorCode);
    // Hands the settings and handlers to a new archive; each level first runs its parent's.
    virtual void WireArchive();

    // Commits and frees the open archive; an error of the commit is dropped.
    void CloseArchive();
    // WireArchive for an archive just constructed: when it fails (a base folder that does not
    // exist, a log file that cannot be made) the archive stays, invalid, so that its directory
    // is not read and closing it writes nothing.
    void WireNewArchive();

    std::unique_ptr<TAbZipArchive> FArchive;
    int32_t FSpanningThreshold = 0;
    TAbMeter* FItemProgressMeter = nullptr;
    TAbMeter* FArchiveProgressMeter = nullptr;
    std::string FBaseDirectory;
    std::string FFileName;
    std::string FLogFile;
    bool FLogging = false;
    TAbRequestImageEvent FOnRequestImage;
    std::string FTempDirectory;
    std::string FNameCodePage;

private:
    // The component side of a meter, taken while the meter is whole: by the time a meter's
    // removal is announced its own parts are gone and it can no longer be asked.
    static TComponent* WatchMeter(TAbMeter* Meter, TAbBaseBrowser* Watcher);

    TComponent* FItemMeterComponent = nullptr;
    TComponent* FArchiveMeterComponent = nullptr;
};
