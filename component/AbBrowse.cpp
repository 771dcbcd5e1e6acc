#include "component/AbBrowse.h"

TAbBaseBrowser::TAbBaseBrowser(TComponent* AOwner) : TAbBaseComponent(AOwner) {
    FLogFile.clear();
    FLogging = false;
    FSpanningThreshold = 0;
}

// Resetting in the body, before the members are destroyed, leaves events and meters intact should
// the archive call back as it goes.
TAbBaseBrowser::~TAbBaseBrowser() {
    // Without commit: a component going away never writes its archive.
    FArchive.reset();
}

// A meter need not be a component. One that isn't gives null here and no notice of its end, so it
// must be unset before it is destroyed.
TComponent* TAbBaseBrowser::WatchMeter(TAbMeter* Meter, TAbBaseBrowser* Watcher) {
    auto* C = dynamic_cast<TComponent*>(Meter);
    if (C != nullptr) C->FreeNotification(Watcher);
    return C;
}

void TAbBaseBrowser::SetArchiveProgressMeter(TAbMeter* Value) {
    FArchiveProgressMeter = Value;
    FArchiveMeterComponent = WatchMeter(Value, this);
}

void TAbBaseBrowser::SetItemProgressMeter(TAbMeter* Value) {
    FItemProgressMeter = Value;
    FItemMeterComponent = WatchMeter(Value, this);
}

void TAbBaseBrowser::SetBaseDirectory(const std::string& Value) {
    if (FArchive) {
        // The archive goes first: if it throws, FBaseDirectory keeps its old value.
        FArchive->SetBaseDirectory(Value);  // may refuse with EAbNoSuchDirectory
        FBaseDirectory = FArchive->BaseDirectory();
    } else {
        FBaseDirectory = Value;
    }
}

void TAbBaseBrowser::SetLogFile(const std::string& Value) {
    FLogFile = Value;
    if (IsDesigning()) return;
    if (FArchive) FArchive->SetLogFile(Value);
    // A name turns logging on and an empty one turns it off, so a differing SetLogging must come
    // after this call.
    SetLogging(!Value.empty());
}

void TAbBaseBrowser::SetLogging(bool Value) {
    FLogging = Value;
    if (IsDesigning()) return;
    if (FArchive) FArchive->SetLogging(Value);
}

void TAbBaseBrowser::SetSpanningThreshold(int32_t Value) {
    FSpanningThreshold = Value;
    if (FArchive) FArchive->SetSpanningThreshold(Value);
}

void TAbBaseBrowser::SetTempDirectory(const std::string& Value) {
    FTempDirectory = Value;
    if (FArchive) FArchive->SetTempDirectory(Value);
}

void TAbBaseBrowser::SetOnRequestImage(TAbRequestImageEvent Value) {
    FOnRequestImage = std::move(Value);
    // Value has been moved from, so the archive gets its copy from the field.
    if (FArchive) FArchive->OnRequestImage = FOnRequestImage;
}

void TAbBaseBrowser::ReleaseArchive() {
    if (!FFileName.empty()) SetFileName(std::string());
}

void TAbBaseBrowser::CloseArchive() {
    if (!FArchive) return;
    try {
        FArchive->Commit();
    } catch (...) {
        // Closing must always succeed: an archive that cannot be written back is let go as
        // it is, and the caller learns nothing of it.
    }
    FArchive.reset();
}

// On failure, such as a refused base directory, the archive stays in FArchive but marked
// stInvalid, and the caller still gets the exception.
void TAbBaseBrowser::WireNewArchive() {
    try {
        WireArchive();
    } catch (...) {
        if (FArchive) FArchive->SetStatus(stInvalid);
        throw;
    }
}

void TAbBaseBrowser::Notification(TComponent* AComponent, TOperation Operation) {
    TAbBaseComponent::Notification(AComponent, Operation);
    if (Operation != opRemove || AComponent == nullptr) return;
    // One meter may serve as both: each reference to it goes.
    if (FItemProgressMeter != nullptr && FItemMeterComponent == AComponent) {
        FItemProgressMeter = nullptr;
        FItemMeterComponent = nullptr;
    }
    if (FArchiveProgressMeter != nullptr && FArchiveMeterComponent == AComponent) {
        FArchiveProgressMeter = nullptr;
        FArchiveMeterComponent = nullptr;
    }
}

void TAbBaseBrowser::Loaded() {
    TAbBaseComponent::Loaded();
    NotifyChange();
}

void TAbBaseBrowser::HandleArchiveItemProgress(TAbArchive& /*Sender*/, TAbArchiveItem& Item, uint8_t Progress,
                                               bool& Abort) {
    // Preset so that work goes on when no handler is assigned.
    Abort = false;
    if (FItemProgressMeter != nullptr) FItemProgressMeter->DoProgress(Progress);
    if (OnArchiveItemProgress) OnArchiveItemProgress(*this, Item, Progress, Abort);
}

void TAbBaseBrowser::HandleArchiveProgress(TAbArchive& /*Sender*/, uint8_t Progress, bool& Abort) {
    Abort = false;
    if (FArchiveProgressMeter != nullptr) FArchiveProgressMeter->DoProgress(Progress);
    if (OnArchiveProgress) OnArchiveProgress(*this, Progress, Abort);
}

void TAbBaseBrowser::NotifyChange() {
    if (OnChange) OnChange(*this);
}

void TAbBaseBrowser::HandleConfirmProcessItem(TAbArchive& /*Sender*/, TAbArchiveItem& Item, TAbProcessType ProcessType,
                                              bool& Confirm) {
    Confirm = true;
    // Runs before the handler is asked, so the item meter restarts even for an item then refused.
    if (FItemProgressMeter != nullptr) FItemProgressMeter->Reset();
    if (OnConfirmProcessItem) OnConfirmProcessItem(*this, Item, ProcessType, Confirm);
}

void TAbBaseBrowser::HandleLoad(TAbArchive& /*Sender*/) {
    if (OnLoad) OnLoad(*this);
}

void TAbBaseBrowser::HandleProcessItemFailure(TAbArchive& /*Sender*/, TAbArchiveItem& Item, TAbProcessType ProcessType,
                                              TAbErrorClass ErrorClass, int32_t ErrorCode) {
    // Without a handler a failed item is skipped in silence: the loop goes on with the next.
    if (OnProcessItemFailure) OnProcessItemFailure(*this, Item, ProcessType, ErrorClass, ErrorCode);
}

void TAbBaseBrowser::WireArchive() {
    if (FItemProgressMeter != nullptr) FItemProgressMeter->Reset();
    if (FArchiveProgressMeter != nullptr) FArchiveProgressMeter->Reset();
    if (!FArchive) return;
    FArchive->SetSpanningThreshold(FSpanningThreshold);
    FArchive->SetLogFile(FLogFile);
    FArchive->SetLogging(FLogging);
    FArchive->SetTempDirectory(FTempDirectory);
    // Through the setter: the archive's folder becomes the component's (also an empty one),
    // replacing the program folder the archive starts with.
    SetBaseDirectory(FBaseDirectory);
    FArchive->OnArchiveProgress = [this](TAbArchive& S, uint8_t P, bool& A) { HandleArchiveProgress(S, P, A); };
    FArchive->OnArchiveItemProgress = [this](TAbArchive& S, TAbArchiveItem& I, uint8_t P, bool& A) {
        HandleArchiveItemProgress(S, I, P, A);
    };
    FArchive->OnConfirmProcessItem = [this](TAbArchive& S, TAbArchiveItem& I, TAbProcessType T, bool& C) {
        HandleConfirmProcessItem(S, I, T, C);
    };
    FArchive->OnLoad = [this](TAbArchive& S) { HandleLoad(S); };
    FArchive->OnProcessItemFailure = [this](TAbArchive& S, TAbArchiveItem& I, TAbProcessType T, TAbErrorClass C,
                                            int32_t Code) { HandleProcessItemFailure(S, I, T, C, Code); };
    FArchive->OnRequestImage = FOnRequestImage;
    FArchive->SetNameCodePage(FNameCodePage);
}
