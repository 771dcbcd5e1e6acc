/*
 * Keeps the password and disk-request handlers in the component and copies them to the archive, at
 * once when one is open and otherwise through WireArchive. SetFileName closes the old archive,
 * opens an existing file read-only, wires it and then reads its directory.
 */
#include "component/AbZBrows.h"

#include "common/Classes.h"
#include "platform/Platform.h"

void TAbCustomZipBrowser::SetPassword(const std::string& Value) {
    FPassword = Value;
    if (FArchive) FArchive->SetPassword(Value);
}

void TAbCustomZipBrowser::SetOnRequestLastDisk(TAbRequestDiskEvent Value) {
    FOnRequestLastDisk = std::move(Value);
    if (FArchive) FArchive->OnRequestLastDisk = FOnRequestLastDisk;
}

void TAbCustomZipBrowser::SetOnRequestNthDisk(TAbRequestNthDiskEvent Value) {
    FOnRequestNthDisk = std::move(Value);
    if (FArchive) FArchive->OnRequestNthDisk = FOnRequestNthDisk;
}

void TAbCustomZipBrowser::SetFileName(const std::string& Value) {
    FFileName = Value;
    if (IsDesigning()) return;
    CloseArchive();
    if (!Value.empty() && plat::FileExists(Value)) {
        FArchive = std::make_unique<TAbZipArchive>(Value, static_cast<uint16_t>(fmOpenRead | fmShareDenyNone));
        WireNewArchive();
        // Comes after the wiring, so the password and disk handlers are in place before any
        // directory is read.
        FArchive->OpenDirectory();
    }
    // Also reached for an empty or missing name, with no archive open.
    NotifyChange();
}

TAbZipItem* TAbCustomZipBrowser::ItemAt(int32_t Index) {
    if (!FArchive) throw EAbNoArchive();
    return FArchive->ItemAt(Index);
}

void TAbCustomZipBrowser::SetArchiveComment(const std::string& /*Text*/) {}

void TAbCustomZipBrowser::WireArchive() {
    TAbBaseBrowser::WireArchive();
    if (!FArchive) return;
    FArchive->SetPassword(FPassword);
    FArchive->OnRequestLastDisk = FOnRequestLastDisk;
    FArchive->OnRequestNthDisk = FOnRequestNthDisk;
}
