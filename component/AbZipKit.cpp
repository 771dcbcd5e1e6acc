#include "component/AbZipKit.h"

#include <new>

#include "unzip/AbFolderEntries.h"
#include "unzip/AbUnzipHooks.h"

TAbCustomZipKit::TAbCustomZipKit(TComponent* AOwner)
    : TAbCustomZipper(AOwner), FExtractOptions(TAbExtractOptions{eoCreateDirs}) {
    FPasswordRetries = 3;
}

void TAbCustomZipKit::SetExtractOptions(TAbExtractOptions Value) {
    FExtractOptions = Value;
    if (FArchive) FArchive->SetExtractOptions(Value);
}

void TAbCustomZipKit::SetReplaceOptions(TAbReplaceOptions Value) {
    FReplaceOptions = Value;
    if (FArchive) FArchive->SetReplaceOptions(Value);
}

void TAbCustomZipKit::SetPasswordRetries(uint8_t Value) {
    FPasswordRetries = Value;
    if (FArchive) FArchive->SetPasswordRetries(Value);
}

void TAbCustomZipKit::ExtractMatching(const std::string& Mask) {
    if (!FArchive) throw EAbNoArchive();
    FArchive->ExtractMatching(Mask);
    if (FFolderEntries) AbMakeFolderEntries(*FArchive);
}

void TAbCustomZipKit::TestItemAt(int32_t Index) {
    if (!FArchive) throw EAbNoArchive();
    TAbZipArchive& Archive = *FArchive;
    Archive.RequireOpen();
    TAbArchiveItem& Item = *Archive.ItemAt(Index);
    TAbBusyScope Busy(Archive);
    // A test is an extraction into nothing: the model has no process type of its own for it.
    bool Confirm = true;
    Archive.ConfirmItem(Item, ptExtractItem, Confirm);
    if (Confirm) {
        auto Failed = [&](const std::exception& E) {
            TAbErrorClass ErrorClass;
            int32_t ErrorCode;
            ClassifyException(E, ErrorClass, ErrorCode);
            Archive.ReportItemFailure(Item, ptExtractItem, ErrorClass, ErrorCode);
        };
        try {
            Archive.TestItemAt(Index);
        } catch (const Exception& E) {
            Failed(E);
        } catch (const std::bad_alloc& E) {
            Failed(E);
        }
    }
}

void TAbCustomZipKit::TestItems(const std::vector<int32_t>& Indices, const std::function<void(int32_t)>& AfterItem) {
    // Comes before the archive check, so an empty list raises nothing even when no archive is
    // open.
    if (Indices.empty()) return;
    if (!FArchive) throw EAbNoArchive();
    FArchive->ForEachInBatch(Indices, [&](int32_t Index) {
        TestItemAt(Index);
        // Refused and failed items get this call too, because TestItemAt returns normally for
        // both.
        if (AfterItem) AfterItem(Index);
    });
}

void TAbCustomZipKit::HandleConfirmOverwrite(std::string& Name, bool& Confirm) {
    // Without an application handler existing files are replaced.
    Confirm = true;
    if (OnConfirmOverwrite) OnConfirmOverwrite(Name, Confirm);
}

void TAbCustomZipKit::HandleNeedPassword(std::string& NewPassword) {
    // With no handler, both NewPassword and the stored password stay as they were.
    if (!OnNeedPassword) return;
    OnNeedPassword(*this, NewPassword);
    // Only the component keeps it; the archive's decryptor takes the answer itself.
    FPassword = NewPassword;
}

void TAbCustomZipKit::WireArchive() {
    TAbCustomZipper::WireArchive();
    if (!FArchive) return;
    FArchive->SetExtractOptions(FExtractOptions);
    FArchive->SetReplaceOptions(FReplaceOptions);
    FArchive->SetPasswordRetries(FPasswordRetries);
    FArchive->OnConfirmOverwrite = [this](std::string& Name, bool& Confirm) { HandleConfirmOverwrite(Name, Confirm); };
    FArchive->OnNeedPassword = [this](TAbDecryptor& /*Sender*/, std::string& NewPassword) {
        HandleNeedPassword(NewPassword);
    };
    AbWireExtraction(*FArchive, TAbDecodeAheadUse::On);
}
