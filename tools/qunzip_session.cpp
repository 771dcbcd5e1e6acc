// The session: the command run, the masks that matched nothing, and the items' outcomes as the
// component's events report them (each item's line, its failure worded, the exit status).
#include "tools/qunzip_session.h"

#include <algorithm>
#include <exception>
#include <new>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tools/qunzip_text.h"
#include "unzip/AbFolderEntries.h"
#include "unzip/AbInflateParallel.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbWriteAhead.h"
#include "zip/Abziptyp.h"

TQunzipSession::TQunzipSession(const TQunzipOptions& Options, TQunzipConsole& Console)
    : FOptions(Options), FConsole(Console), FPasswordTried(Options.HavePassword) {}

int TQunzipSession::Run() {
    Open();
    int Status = QunzipExit::Usage;
    switch (FOptions.Command) {
        case TQunzipCommand::List: Status = List(); break;
        case TQunzipCommand::Test: Status = Test(); break;
        case TQunzipCommand::Extract: Status = Extract(); break;
        case TQunzipCommand::Print: Status = Print(); break;
        default: return Status;
    }
    // A mask that picked nothing is most likely a typing error; saying nothing would let
    // "nothing to do" pass for success.
    bool Unmatched = false;
    for (const std::string& Mask : FOptions.Masks) {
        bool Matched = false;
        for (int32_t I = 0; I < ItemCount() && !Matched; ++I)
            Matched = FKit.ZipArchive()->MatchesItem(*FKit.ItemAt(I), Mask);
        if (Matched) continue;
        Unmatched = true;
        FConsole.Err("qunzip: no item matches '" + Printable(Mask) + "'");
    }
    return Unmatched ? std::max(Status, QunzipExit::ItemFailed) : Status;
}

int32_t TQunzipSession::ItemCount() { return FEmptyArchive ? 0 : FKit.ZipArchive()->Count(); }

std::string TQunzipSession::MappedAs(const std::string& Name) {
    const std::string Stored = AbStoredPathPart(*FKit.ZipArchive(), Name);
    std::string Local = plat::LocalRelativePath(Stored);
    if (Local == Stored) return std::string();
    std::replace(Local.begin(), Local.end(), '\\', '/');
    return " as " + Local;
}

// ---- Items and events ------------------------------------------------------------------------

bool TQunzipSession::IsExcluded(TAbArchiveItem& Item) {
    TAbZipArchive& Archive = *FKit.ZipArchive();
    return std::any_of(FOptions.Excludes.begin(), FOptions.Excludes.end(),
                       [&](const std::string& Mask) { return Archive.MatchesItem(Item, Mask); });
}

void TQunzipSession::UseThreadsAsked() {
    // Threads decoding ahead: as many as the machine has processors (up to four) unless
    // QUNZIP_THREADS says how many; 0 decodes every item on this thread. Without a count, an
    // extraction into an empty folder has its files made by writer threads, one per processor.
    TAbZipArchive* const Archive = FKit.ZipArchive();
    if (const auto Value = QunzipEnvironmentCount("QUNZIP_THREADS"); Archive && Value && *Value <= 64)
        Archive->SetDecodeThreads(static_cast<int32_t>(*Value));
    else if (Archive) {
        Archive->SetWriteThreads(-1);
        AbWireWriteAhead(*Archive);
    }
    // One large deflated item's chunks inflated on several threads, from QUNZIP_INFLATE_CHUNKS
    // processors on (2 or more); off without it (unzip/AbInflateParallel.h).
    if (const auto Value = QunzipEnvironmentCount("QUNZIP_INFLATE_CHUNKS"); Value && *Value >= 2 && *Value <= 64)
        AbInflateParallelSettings().MinimumThreads = static_cast<int32_t>(*Value);
}

bool TQunzipSession::IsSelected(TAbArchiveItem& Item) {
    TAbZipArchive& Archive = *FKit.ZipArchive();
    const bool Picked =
        FOptions.Masks.empty() || std::any_of(FOptions.Masks.begin(), FOptions.Masks.end(),
                                              [&](const std::string& Mask) { return Archive.MatchesItem(Item, Mask); });
    return Picked && !IsExcluded(Item);
}

void TQunzipSession::BeginItem(TAbArchiveItem& Item) {
    FCurrent = TItemState{};
    FCurrent.Item = &Item;
    FConsole.SetItemLabel(Printable(Item.GetFileName()));
    FConsole.BeginItemBytes(Item.GetUncompressedSize());
}

uint64_t TQunzipSession::SelectedBytes(bool FilesOnly) {
    uint64_t Total = 0;
    for (int32_t I = 0; I < ItemCount(); ++I) {
        TAbZipItem& Item = *FKit.ItemAt(I);
        if (FilesOnly && AbIsFolderEntry(Item.GetFileName())) continue;
        if (IsSelected(Item)) Total += Item.GetUncompressedSize();
    }
    return Total;
}

std::string TQunzipSession::LandedAs(TAbArchiveItem& Item) {
    // Without folders every item lands under its last name, as asked; nothing to tell.
    if (FOptions.JunkPaths) return std::string();
    std::string Stored = Item.GetFileName();
    FixSlashes(Stored);
    // The engine's own rule for the part of the path that comes from the stored name, the one
    // the extraction used (before the file system's own mapping, which MappedAs tells).
    const std::string Part = AbStoredPathPart(*FKit.ZipArchive(), Item.GetFileName());
    return Part == Stored ? std::string() : plat::ConsolePath(Part);
}

bool TQunzipSession::FailNamelessItems() {
    bool Any = false;
    for (int32_t I = 0; I < ItemCount(); ++I) {
        TAbZipItem& Item = *FKit.ItemAt(I);
        if (!Item.GetFileName().empty() || !IsSelected(Item)) continue;
        Any = true;
        ++FProcessed;
        ++FFailed;
        FConsole.Err("(no name): item " + std::to_string(I + 1) + " of the archive has an empty name");
    }
    return Any;
}

void TQunzipSession::EndItem(const char* Verb) {
    if (FCurrent.Item == nullptr) return;
    FConsole.EndItemBytes();
    const std::string Name = Printable(FCurrent.Item->GetFileName());
    ++FProcessed;
    if (FCurrent.Failed) {
        ++FFailed;  // its line went to standard error when it failed
    } else if (FCurrent.NotReplaced) {
        ++FNotReplaced;
        FConsole.Err(Name + ": skipped: the file exists and there is no terminal to ask (-o replaces, -n keeps)");
    } else if (FCurrent.Kept) {
        if (!FOptions.Quiet)
            FConsole.Out("skipped: " + Name + MappedAs(FCurrent.Item->GetFileName()) + " (the file exists)");
    } else if (FCurrent.LinkRefused) {
        // A warning, not a failure: the item is there, as a file holding the link's target. It
        // is shown even with -q, since the user gets something other than what was stored.
        const std::string Line = std::string(Verb) + ": " + Name +
                                 " (not made a link: " + Printable(FCurrent.LinkText) +
                                 "; the file holds the link's target)";
        if (FOptions.Quiet)
            FConsole.Err(Name + ": warning: not made a link: " + Printable(FCurrent.LinkText));
        else
            FConsole.Out(Line);
    } else if (!FOptions.Quiet) {
        std::string Line = FCurrent.LinkMade ? "linked: " + Name + " -> " + Printable(FCurrent.LinkText)
                                             : std::string(Verb) + ": " + Name;
        if (FOptions.Command == TQunzipCommand::Extract) {
            Line += MappedAs(FCurrent.Item->GetFileName());
            const std::string Landed = LandedAs(*FCurrent.Item);
            if (!Landed.empty()) Line += " (landed as " + Printable(Landed) + ", inside the target folder)";
        }
        FConsole.Out(Line);
    }
    FCurrent = TItemState{};
}

void TQunzipSession::OnFailure(TAbArchiveItem& Item, TAbErrorClass ErrorClass, int32_t ErrorCode, bool Writing) {
    if (FCurrent.Item == &Item) FCurrent.Failed = true;
    // The component reports a failed item from inside the handler that consumed the item's
    // exception, so the exception in flight is the item's own and carries the message the
    // user should read (with the file name for the platform's file errors). Class and code,
    // worded by FailureText, stand in when there is none.
    std::string Text;
    int32_t OsError = 0;  // the system's reason behind a failed file operation, when known
    if (const std::exception_ptr InFlight = std::current_exception()) {
        try {
            std::rethrow_exception(InFlight);
        } catch (const EStreamError& E) {
            Text = E.what();
            OsError = E.OsError;
        } catch (const std::bad_alloc&) {
            // Its own text is the library's name for it; the class and code say it in words.
        } catch (const std::exception& E) {
            Text = E.what();
        } catch (...) {}
    }
    if (ErrorClass == ecFileCreateError || ErrorClass == ecFileOpenError) Text = plat::ConsolePath(Text);
    if (Text.empty()) {
        std::string Target;
        if (Writing) Target = plat::ConsolePath(AbExtractionPath(*FKit.ZipArchive(), Item.GetFileName()));
        Text = FailureText(ErrorClass, ErrorCode, Target, Writing);
    }
    // A method qunzip knows by name but the engine cannot decode.
    if (ErrorClass == ecArchiveError && ErrorCode == EAbZipInvalidMethod().ErrorCode) {
        const auto* Zip = dynamic_cast<TAbZipItem*>(&Item);
        if (Zip != nullptr)
            Text = "method " + std::to_string(Zip->CompressionMethod()) + " (" + MethodName(Zip->CompressionMethod()) +
                   ") is not supported";
    }
    if (OsError != 0) Text += ": " + plat::OsErrorText(OsError);
    if (Writing && OsError != 0 && plat::OsErrorIsDiskFull(OsError) && FDiskFullError == 0) {
        FDiskFullError = OsError;
        FDiskFullItem = Item.GetFileName();
    }
    // The text may name the file, whose name is the item's, control characters and all.
    FConsole.Err(Printable(Item.GetFileName()) + ": " + Printable(Text));
}

int TQunzipSession::ExitStatus() const {
    return (FFailed > 0 || FNotReplaced > 0 || FLost > 0) ? QunzipExit::ItemFailed : QunzipExit::Ok;
}
