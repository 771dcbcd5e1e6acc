// Opening the archive: a path, standard input or a pipe (spooled to a scratch file), an archive
// without items (which the engine does not load), the load through the component and, with
// --salvage, the archive rebuilt from its local headers when the directory cannot be read.
#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tools/qunzip_session.h"
#include "tools/qunzip_text.h"
#include "zip/AbZipSalvage.h"
#include "zip/Abziptyp.h"

namespace {

// On a terminal the user gets this many tries of a password for one item: the first with the
// password already known (-P, or the one typed for an earlier item), the others typed.
constexpr uint8_t InteractivePasswordRetries = 4;

// The first bytes of a file that the engine's search for the end record never looks at.
constexpr int32_t EndRecordBlindSpot = 28;

// The size of a file as the engine's streams see it, or -1 when it cannot be read. In full: a
// Zip64 archive may be 4 GB long, which the 32-bit size would take for no bytes at all.
int64_t FileSize(const std::string& Name) {
    try {
        TFileStream Stream(Name, fmOpenRead | fmShareDenyNone);
        return Stream.Seek64(0, soFromEnd);
    } catch (const Exception&) {
        return -1;
    }
}

// Whether the file is an archive without items: nothing but the end record of a single-disk
// archive that counts no items and no directory, with its comment if any. The engine never
// finds such a record, since it lies in the first 28 bytes that its search never looks at (so
// that a spanned set's image that small is not taken for the last one); the file then looks to
// it like the first part of a spanned set whose other parts are missing. The engine is left
// as it is for the component and the launcher; qunzip recognises the empty archive itself.
bool IsEmptyArchive(const std::string& Name) {
    try {
        TFileStream Stream(Name, fmOpenRead | fmShareDenyNone);
        // The size in full: the 32-bit one of the streams would take a file 4 GB longer for
        // one this small.
        const int64_t Size = Stream.Seek64(0, soFromEnd);
        if (Size < TAbZipDirectoryFileFooter::FixedSize || Size > EndRecordBlindSpot) return false;
        Stream.Seek64(0, soFromBeginning);
        TAbZipDirectoryFileFooter Footer;
        Footer.ReadFrom(Stream);
        return Footer.DiskNumber() == 0 && Footer.StartDiskNumber() == 0 && Footer.EntriesOnDisk() == 0 &&
               Footer.TotalEntries() == 0 && Footer.DirectorySize() == 0 && Footer.DirectoryOffset() == 0 &&
               TAbZipDirectoryFileFooter::FixedSize + Footer.ZipfileCommentLength() == Size;
    } catch (const std::exception&) {
        return false;  // no end record at its start, or cut short: the engine's load will tell
    }
}

}  // namespace

TQunzipScratchFile::~TQunzipScratchFile() {
    if (!Path.empty()) plat::DeleteFile(Path);
}

std::unique_ptr<TFileStream> TQunzipSession::CreateScratchFile(TQunzipScratchFile& File) {
    // A new file of the temporary folder under a name nothing carries (mkstemp's way: a name
    // that is taken is refused by the creation, and another is tried).
    const std::string Folder = plat::TempFolder();
    static const char Hex[] = "0123456789abcdef";
    for (int Attempt = 0;; ++Attempt) {
        auto Mix =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
        std::string Name = Folder + "\\qunzip-";
        for (int I = 0; I < 12; ++I, Mix >>= 5) Name += Hex[Mix & 0xF];
        Name += ".zip";
        try {
            auto Stream = std::make_unique<TFileStream>(Name, fmCreateNew);
            File.Path = Name;
            return Stream;
        } catch (const EFCreateError& E) {
            if (Attempt >= 16 || !plat::NameInUse(Name))
                throw TQunzipFatal(FOptions.Archive +
                                   ": cannot make a scratch file: " + plat::ConsolePath(E.Message()) +
                                   (E.OsError != 0 ? ": " + plat::OsErrorText(E.OsError) : std::string()));
        }
    }
}

bool TQunzipSession::Spool(const std::string& Source) {
    // The engine reads an archive by seeking to its end and back; a pipe cannot, so its bytes
    // go to a scratch file of the temporary folder, deleted at the end.
    std::unique_ptr<TFileStream> In;
    if (!Source.empty()) In = std::make_unique<TFileStream>(Source, fmOpenRead | fmShareDenyNone);
    std::vector<char> Buffer(1 << 16);
    auto ReadSome = [&]() -> int32_t {
        if (In) return In->Read(Buffer.data(), static_cast<int32_t>(Buffer.size()));
        // Waits for bytes until a request to end comes, which then ends the wait at once.
        return plat::ReadStandardInput(Buffer.data(), static_cast<int32_t>(Buffer.size()));
    };
    if (!In) plat::SetBinaryMode(plat::TConsoleStream::Input);
    int32_t Got = ReadSome();
    if (Got < 0 && plat::TerminationRequested() != 0) throw TQunzipFatal(FOptions.Archive + ": interrupted");
    if (Got <= 0) return false;
    std::unique_ptr<TFileStream> Out = CreateScratchFile(FSpool);
    try {
        int64_t Taken = 0;
        for (; Got > 0; Got = ReadSome()) {
            if (plat::TerminationRequested() != 0) throw TQunzipFatal(FOptions.Archive + ": interrupted");
            Taken += Got;
            if (FOptions.SpoolLimit > 0 && Taken > FOptions.SpoolLimit)
                throw TQunzipFatal(FOptions.Archive + ": more than " + std::to_string(FOptions.SpoolLimit) +
                                   " bytes to copy to a scratch file; --spool-limit raises the limit");
            Out->WriteBuffer(Buffer.data(), Got);
        }
        // The input may end, or its read fail, because the request came while it waited (a
        // Ctrl-C ends the program feeding the pipe too): what was read is not the archive.
        if (plat::TerminationRequested() != 0) throw TQunzipFatal(FOptions.Archive + ": interrupted");
        if (Got < 0) throw TQunzipFatal(FOptions.Archive + ": cannot read standard input");
    } catch (const EStreamError& E) {
        throw TQunzipFatal(FOptions.Archive + ": cannot copy the archive to a scratch file: " + E.Message() +
                           (E.OsError != 0 ? ": " + plat::OsErrorText(E.OsError) : std::string()));
    }
    FArchivePath = FSpool.Path;
    return true;
}

void TQunzipSession::Open() {
    const std::string& Shown = FOptions.Archive;
    int64_t Size = -1;
    if (Shown == "-") {
        if (!Spool(std::string())) throw TQunzipFatal(Shown + ": " + EAbZipInvalid().Message());
        Size = FileSize(FArchivePath);
    } else {
        FArchivePath = plat::EnginePathOf(FOptions.Archive);
        // The component would open nothing for a missing name and fail obscurely on a folder;
        // both deserve their own words.
        if (plat::DirectoryExists(FArchivePath)) throw TQunzipFatal(Shown + ": is a folder, not an archive");
        if (!plat::FileExists(FArchivePath)) throw TQunzipFatal(Shown + ": no such file");
        // A file that shows no bytes may be a pipe (/dev/stdin, a FIFO): what it gives is the
        // archive. The engine takes a file of no bytes for a new archive that it is to write;
        // qunzip only reads archives, and such a file holds none.
        Size = FileSize(FArchivePath);
        if (Size == 0 && Spool(FArchivePath)) Size = FileSize(FArchivePath);
        if (Size == 0) throw TQunzipFatal(Shown + ": " + EAbZipInvalid().Message());
    }
    if (IsEmptyArchive(FArchivePath)) {
        FEmptyArchive = true;  // nothing to load: the component stays without an archive
        return;
    }

    // qunzip never writes an archive. The component saves on closing only an archive without
    // items (its rule for new archives); refusing every save keeps even such a file untouched.
    FKit.OnConfirmSave = [](TComponent&, bool& Confirm) { Confirm = false; };
    // A request to end the program stops the item under way at its next progress step, so
    // that what it wrote is removed as for any failed item.
    FKit.OnArchiveItemProgress = [](TComponent&, TAbArchiveItem&, uint8_t, bool& Abort) {
        Abort = plat::TerminationRequested() != 0;
    };
    FKit.SetNameCodePage(FOptions.NameCodePage);
    if (FOptions.HavePassword) FKit.SetPassword(FOptions.Password);
    if (plat::IsConsole(plat::TConsoleStream::Input)) FKit.SetPasswordRetries(InteractivePasswordRetries);
    if (FConsole.ShowsProgress()) {
        // The archive bar is qunzip's own, by bytes (the component's goes by items).
        FKit.SetItemProgressMeter(&FConsole.ItemMeter());
    }

    try {
        Load(FArchivePath, Size);
    } catch (const TQunzipFatal& E) {
        if (!FOptions.Salvage) throw;
        Salvage(E.what());
    }
    if (FEmptyArchive) return;
    if (const int32_t Shift = FKit.ZipArchive()->OffsetShift(); Shift != 0)
        FConsole.Err("qunzip: " + Shown + ": warning: " + std::to_string(Shift) +
                     " bytes in front of the archive that its offsets do not count (glued on without "
                     "zip -A); read with its offsets mended");
}

void TQunzipSession::Salvage(const std::string& Failure) {
    // The directory cannot be read: the items are looked for by their local headers, and an
    // archive rebuilt from those (the found items' bytes and a new directory) is read instead.
    std::vector<TAbSalvageLoss> Losses;
    int32_t Recovered = 0;
    {
        TFileStream In(FArchivePath, fmOpenRead | fmShareDenyNone);
        std::unique_ptr<TFileStream> Out = CreateScratchFile(FSalvaged);
        try {
            Recovered = AbSalvageArchive(In, *Out, Losses);
        } catch (const EStreamError& E) {
            throw TQunzipFatal(Failure + "; salvage failed: " + E.Message() +
                               (E.OsError != 0 ? ": " + plat::OsErrorText(E.OsError) : std::string()));
        }
    }
    if (Recovered == 0 && Losses.empty()) throw TQunzipFatal(Failure + "; salvage found no local header");
    FConsole.Err("qunzip: " + Failure);
    FConsole.Err("qunzip: " + FOptions.Archive + ": salvage: " + std::to_string(Recovered) +
                 (Recovered == 1 ? " item" : " items") + " recovered from their local headers, " +
                 std::to_string(Losses.size()) + " could not be");
    for (const TAbSalvageLoss& Loss : Losses)
        FConsole.Err((Loss.Name.empty() ? std::string("(no name)") : Printable(Loss.Name)) +
                     ": not recovered: " + Loss.Why);
    FLost = static_cast<int>(Losses.size());
    if (Recovered == 0) {
        FEmptyArchive = true;
        return;
    }
    Load(FSalvaged.Path, FileSize(FSalvaged.Path));
}

void TQunzipSession::Load(const std::string& Path, int32_t Size) {
    const std::string& Shown = FOptions.Archive;
    try {
        // The browser level of the chain opens an existing file for reading only and never
        // creates one; the zip kit's own FileName would open it for writing as well, which a
        // read-only archive refuses, and would create a missing one.
        FKit.TAbCustomZipBrowser::SetFileName(Path);
    } catch (const EAbFileNotFound& E) {
        // The end record was not found and the file begins like the first part of a spanned
        // set, so the engine looked for its further parts and found none. The search for the
        // end record never looks into the first 28 bytes; an empty archive there was
        // recognised above, so a file this small is neither an empty archive nor one with items.
        if (Size >= 0 && Size <= EndRecordBlindSpot)
            throw TQunzipFatal(Shown + ": " + E.Message() +
                               " - the file is too small to hold items, and it is not an empty archive");
        std::string Next = FArchivePath;
        SpannedImageName(Next, 1);
        throw TQunzipFatal(Shown + ": " + E.Message() +
                           " - no end of central directory record: the archive is cut short, or the other parts "
                           "of its spanned set (" +
                           plat::ConsolePath(Next) + ", ...) are missing");
    } catch (const EReadError& E) {
        throw TQunzipFatal(Shown + ": " + E.Message() + " - the archive is damaged or cut short");
    } catch (const EFileStreamError& E) {
        // "Cannot open file %s" names a file (a part of a spanned set, say) in the engine's form.
        throw TQunzipFatal(Shown + ": " + plat::ConsolePath(E.Message()));
    } catch (const Exception& E) {
        throw TQunzipFatal(Shown + ": " + E.Message());
    }
    if (FKit.ZipArchive() == nullptr || FKit.ZipArchive()->Status() == stInvalid)
        throw TQunzipFatal(Shown + ": the archive cannot be read");
}
