// x and p: the selected items written below the target folder, with the archive's folder
// entries; or their bytes one after the other to standard output.
#include <iostream>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tools/qunzip_session.h"
#include "tools/qunzip_text.h"
#include "unzip/AbFolderEntries.h"
#include "unzip/AbMethods.h"
#include "zip/Abziptyp.h"

namespace {

// The mask the extraction loop is given: every file (qunzip's own masks are applied as each
// item is confirmed).
const char* const EveryFile = "*.*";

// Standard output as a stream of the engine, for the bytes of items (p). It only goes forward:
// a seek to where it stands is allowed, any other fails.
class TStandardOutputStream : public TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* Buffer, int32_t Count) override {
        if (Count <= 0) return 0;
        if (!std::cout.write(static_cast<const char*>(Buffer), Count)) return 0;
        FWritten += Count;
        return Count;
    }
    int32_t Seek(int32_t Offset, uint16_t Origin) override {
        const int64_t To = Origin == soFromBeginning ? Offset : Origin == soFromCurrent ? FWritten + Offset : -1;
        return To == FWritten ? static_cast<int32_t>(FWritten) : -1;
    }
    int64_t Seek64(int64_t Offset, uint16_t Origin) override {
        const int64_t To = Origin == soFromBeginning ? Offset : Origin == soFromCurrent ? FWritten + Offset : -1;
        return To == FWritten ? FWritten : -1;
    }
    void Restart() { FWritten = 0; }

private:
    int64_t FWritten = 0;
};

// The methods whose decoders write through a window that they may write again (reduce and
// implode, from position 0): their output cannot go to a stream that only goes forward.
bool WritesThroughWindow(uint16_t Method) {
    const TAbMethod* const M = AbFindMethod(Method);
    return M != nullptr && M->WritesThroughWindow;
}

}  // namespace

// ---- x -------------------------------------------------------------------------------------

int TQunzipSession::Extract() {
    // The loop never offers an item without a name (no mask matches it): it is failed here.
    FailNamelessItems();
    // The target folder is made only for something to put into it; an empty selection
    // (masks that match nothing, an empty archive) leaves no trace.
    if (!WritesAnything()) {
        FConsole.Finish();
        return ExitStatus();
    }
    const std::string Base = PrepareTargetFolder();
    TAbExtractOptions Options{eoCreateDirs};
    if (!FOptions.JunkPaths) Options.Include(eoRestorePath);
    FKit.SetExtractOptions(Options);

    FKit.OnConfirmProcessItem = [this](TComponent&, TAbArchiveItem& Item, TAbProcessType, bool& Confirm) {
        if (!IsSelected(Item) || plat::TerminationRequested() != 0) {
            Confirm = false;
            return;
        }
        BeginItem(Item);
    };
    FKit.OnProcessItemFailure = [this](TComponent&, TAbArchiveItem& Item, TAbProcessType, TAbErrorClass ErrorClass,
                                       int32_t ErrorCode) { OnFailure(Item, ErrorClass, ErrorCode, true); };
    FKit.OnConfirmOverwrite = [this](std::string& Name, bool& Confirm) { OnOverwrite(Name, Confirm); };
    FKit.OnNeedPassword = [this](TComponent&, std::string& NewPassword) { OnNeedPassword(NewPassword); };
    // The loop reports progress after every item, extracted or not: the item's outcome is
    // complete by then. A full disk ends the run there: every later item would fail alike.
    FKit.OnArchiveProgress = [this](TComponent&, uint8_t, bool& Abort) {
        EndItem("extracted");
        if (FDiskFullError != 0) Abort = true;
    };
    // The model's masks never pick a folder entry, so an empty folder of the archive would not
    // appear: when the whole archive is extracted with its folders, the kit makes and dates
    // them after the files, and tells of each here.
    FKit.SetFolderEntries(MakesFolderEntries());
    FKit.ZipArchive()->OnExtractNote = [this](TAbArchive&, TAbArchiveItem& Item, TAbExtractNote Note,
                                              const std::string& Text) {
        if (Note == TAbExtractNote::FolderMade) {
            if (!FOptions.Quiet)
                FConsole.Out("created: " + Printable(Item.GetFileName()) + MappedAs(Item.GetFileName()));
            return;
        }
        if (Note == TAbExtractNote::FolderFailed) {
            ++FFailed;
            FConsole.Err(Printable(Item.GetFileName()) + ": " + plat::ConsolePath(Text));
            return;
        }
        if (FCurrent.Item != &Item) return;
        FCurrent.LinkMade = Note == TAbExtractNote::LinkMade;
        FCurrent.LinkRefused = Note == TAbExtractNote::LinkRefused;
        FCurrent.LinkText = Text;
    };

    UseThreadsAsked();
    FConsole.SetArchiveBytes(SelectedBytes(true));
    try {
        FKit.SetBaseDirectory(Base);
        // "*.*" offers every file to the confirmation above, which applies qunzip's masks: a
        // list of masks and of exclusions is more than the loop's one mask and one exclusion.
        FKit.ExtractMatching(EveryFile);
    } catch (const EAbUserAbort&) {
        if (FDiskFullError == 0) throw TQunzipFatal(FOptions.Archive + ": " + EAbUserAbort().Message());
    } catch (const Exception& E) {
        throw TQunzipFatal(FOptions.Archive + ": " + E.Message());
    }
    if (FDiskFullError != 0)
        throw TQunzipFatal((FOptions.Dir.empty() ? std::string(".") : FOptions.Dir) + ": " +
                           plat::OsErrorText(FDiskFullError) + " - the extraction stopped at " +
                           Printable(FDiskFullItem) + "; the items after it were not extracted");
    FConsole.Finish();
    return ExitStatus();
}

// ---- p -------------------------------------------------------------------------------------

int TQunzipSession::Print() {
    // Standard output carries the items' bytes and nothing else: no item lines, no progress;
    // failures go to standard error as always.
    FConsole.Finish();
    plat::SetBinaryMode(plat::TConsoleStream::Output);
    FKit.OnNeedPassword = [this](TComponent&, std::string& NewPassword) { OnNeedPassword(NewPassword); };
    TAbZipArchive* Archive = FKit.ZipArchive();
    TStandardOutputStream Out;
    for (int32_t I = 0; I < ItemCount(); ++I) {
        TAbZipItem& Item = *FKit.ItemAt(I);
        if (plat::TerminationRequested() != 0) break;
        if (AbIsFolderEntry(Item.GetFileName()) || !IsSelected(Item)) continue;
        BeginItem(Item);
        try {
            if (WritesThroughWindow(Item.CompressionMethod())) {
                // These decoders may write a part of their output again; it is gathered first.
                TMemoryStream Whole;
                Archive->ExtractItemToStream(I, &Whole);
                Out.WriteBuffer(Whole.Memory(), Whole.GetSize());
            } else {
                Out.Restart();
                Archive->ExtractItemToStream(I, &Out);
            }
        } catch (const Exception& E) {
            TAbErrorClass ErrorClass;
            int32_t ErrorCode;
            ClassifyException(E, ErrorClass, ErrorCode);
            OnFailure(Item, ErrorClass, ErrorCode, false);
        }
        std::cout.flush();
        ++FProcessed;
        if (FCurrent.Failed) ++FFailed;
        FCurrent = TItemState{};
    }
    return ExitStatus();
}

std::string TQunzipSession::PrepareTargetFolder() {
    const std::string Shown = FOptions.Dir.empty() ? std::string(".") : FOptions.Dir;
    // A full path: the folder helpers create the first level of a relative path only as part
    // of a deeper one, and the engine works below a base folder best when it is absolute.
    std::string Full = plat::ExpandFileName(plat::EnginePathOf(Shown));
    const bool IsRoot = Full == "\\" || (Full.size() == 3 && Full[1] == ':' && Full[2] == '\\');
    while (!IsRoot && Full.size() > 1 && Full.back() == '\\') Full.pop_back();
    if (plat::FileExists(Full)) throw TQunzipFatal(Shown + ": is a file, not a folder");
    if (!IsExistingDirectory(Full)) {
        try {
            CreateDirectoryPath(Full);
        } catch (const Exception& E) {
            throw TQunzipFatal(Shown + ": cannot create the folder: " + E.Message());
        }
        if (!IsExistingDirectory(Full)) throw TQunzipFatal(Shown + ": cannot create the folder");
    }
    // A folder that takes no files would fail every item alike; one line says it once. The
    // probe is a file of its own name, made and removed at once, never one that exists.
    const std::string Probe = Full + (Full.back() == '\\' ? "" : "\\") + ".qunzip-write-probe";
    if (!plat::FileExists(Probe)) {
        const plat::FileHandle Handle = plat::FileCreate(Probe);
        if (Handle == plat::InvalidFileHandle)
            throw TQunzipFatal(Shown + ": cannot write into the folder: " + plat::OsErrorText(plat::LastOsError()));
        plat::FileClose(Handle);
        plat::DeleteFile(Probe);
    }
    return Full;
}

bool TQunzipSession::MakesFolderEntries() const {
    return !FOptions.JunkPaths && FOptions.Masks.empty() && FOptions.Excludes.empty();
}

bool TQunzipSession::WritesAnything() {
    TAbZipArchive* Archive = FKit.ZipArchive();
    for (int32_t I = 0; I < ItemCount(); ++I) {
        TAbZipItem& Item = *FKit.ItemAt(I);
        if (MakesFolderEntries() && AbIsFolderEntry(Item.GetFileName())) return true;
        // As the extraction loop picks, then qunzip's confirmation.
        if (Archive->MatchesItem(Item, EveryFile) && IsSelected(Item)) return true;
    }
    return false;
}
