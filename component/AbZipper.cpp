#include "component/AbZipper.h"

#include "common/Classes.h"
#include "platform/Platform.h"

TAbCustomZipper::TAbCustomZipper(TComponent* AOwner)
    : TAbCustomZipBrowser(AOwner), FStoreOptions(TAbStoreOptions{soStripDrive, soRemoveDots}) {
    FCompressionMethodToUse = smBestMethod;
    FDeflationOption = doNormal;
}

void TAbCustomZipper::SetAutoSave(bool Value) {
    FAutoSave = Value;
    if (FArchive) FArchive->SetAutoSave(Value);
}

void TAbCustomZipper::SetCompressionMethodToUse(TAbZipSupportedMethod Value) {
    FCompressionMethodToUse = Value;
    if (FArchive) FArchive->SetCompressionMethodToUse(Value);
}

void TAbCustomZipper::SetDeflationOption(TAbZipDeflationOption Value) {
    FDeflationOption = Value;
    if (FArchive) FArchive->SetDeflationOption(Value);
}

void TAbCustomZipper::SetDOSMode(bool Value) {
    FDOSMode = Value;
    if (FArchive) FArchive->SetDOSMode(Value);
}

void TAbCustomZipper::SetStoreOptions(TAbStoreOptions Value) {
    FStoreOptions = Value;
    if (FArchive) FArchive->SetStoreOptions(Value);
}

void TAbCustomZipper::SetOnRequestBlankDisk(TAbRequestDiskEvent Value) {
    FOnRequestBlankDisk = std::move(Value);
    if (FArchive) FArchive->OnRequestBlankDisk = FOnRequestBlankDisk;
}

void TAbCustomZipper::SetFileName(const std::string& Value) {
    FFileName = Value;
    if (IsDesigning()) return;
    // Closing before the existence check means that assigning the current name again commits the
    // archive first and then looks at the resulting file.
    CloseArchive();
    if (!Value.empty()) {
        if (plat::FileExists(Value)) {
            FArchive =
                std::make_unique<TAbZipArchive>(Value, static_cast<uint16_t>(fmOpenReadWrite | fmShareDenyWrite));
            WireNewArchive();
            FArchive->OpenDirectory();  // a directory that cannot be read leaves it invalid
        } else {
            // Created (or emptied) at once; closing it later writes an empty archive.
            FArchive = std::make_unique<TAbZipArchive>(Value, fmCreate);
            // No OpenDirectory follows here, as a file just created has no directory to read.
            WireNewArchive();
        }
    }
    NotifyChange();
}

void TAbCustomZipper::OpenArchiveStream(std::unique_ptr<TStream> Stream, const std::string& Name) {
    FFileName = Name;
    CloseArchive();
    FArchive = std::make_unique<TAbZipArchive>(Stream.release(), true, Name);
    WireNewArchive();
    FArchive->OpenDirectory();  // a directory that cannot be read leaves it invalid
    NotifyChange();
}

void TAbCustomZipper::SetArchiveComment(const std::string& Text) {
    if (!FArchive) throw EAbNoArchive();
    FArchive->SetZipfileComment(Text);
}

void TAbCustomZipper::HandleConfirmSave(TAbArchive& /*Sender*/, bool& Confirm) {
    // Preset to true, so without a handler the save goes ahead.
    Confirm = true;
    if (OnConfirmSave) OnConfirmSave(*this, Confirm);
}

void TAbCustomZipper::HandleSave(TAbArchive& /*Sender*/) {
    if (OnSave) OnSave(*this);
}

void TAbCustomZipper::WireArchive() {
    TAbCustomZipBrowser::WireArchive();
    if (!FArchive) return;
    FArchive->SetAutoSave(FAutoSave);
    FArchive->SetCompressionMethodToUse(FCompressionMethodToUse);
    FArchive->SetDeflationOption(FDeflationOption);
    FArchive->SetDOSMode(FDOSMode);
    FArchive->SetStoreOptions(FStoreOptions);
    FArchive->OnConfirmSave = [this](TAbArchive& S, bool& C) { HandleConfirmSave(S, C); };
    FArchive->OnRequestBlankDisk = FOnRequestBlankDisk;
    FArchive->OnSave = [this](TAbArchive& S) { HandleSave(S); };
}
