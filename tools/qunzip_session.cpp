#include "tools/qunzip_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Console.h"
#include "platform/Platform.h"
#include "tools/qunzip_text.h"
#include "unzip/AbUnZPrc.h"
#include "zip/AbZipSalvage.h"
#include "zip/Abziptyp.h"

namespace {

// Column captions of the archive message table.
constexpr int32_t CaptionName = 250;
constexpr int32_t CaptionSize = 251;
constexpr int32_t CaptionPacked = 252;
constexpr int32_t CaptionMethod = 254;
constexpr int32_t CaptionDate = 256;
constexpr int32_t CaptionTime = 257;
constexpr int32_t CaptionCRC = 258;
constexpr int32_t CaptionEncrypted = 259;

// On a terminal the user gets this many tries of a password for one item: the first with the
// password already known (-P, or the one typed for an earlier item), the others typed.
constexpr uint8_t InteractivePasswordRetries = 4;

// The first bytes of a file that the engine's search for the end record never looks at.
constexpr int32_t EndRecordBlindSpot = 28;

// The mask the extraction loop is given: every file (qunzip's own masks are applied as each
// item is confirmed).
const char* const EveryFile = "*.*";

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

bool IsFolderEntry(const std::string& Name) { return !Name.empty() && (Name.back() == '/' || Name.back() == '\\'); }

// " as NAME" when the file system could not hold the stored name and the item landed under
// another (Windows: a device name, a refused character, a trailing dot or space); nothing
// otherwise. The new name is shown as stored names are, with slashes.
std::string MappedAs(TAbZipArchive& Archive, const std::string& Name) {
    const std::string Stored = AbStoredPathPart(Archive, Name);
    std::string Local = plat::LocalRelativePath(Stored);
    if (Local == Stored) return std::string();
    std::replace(Local.begin(), Local.end(), '\\', '/');
    return " as " + Local;
}

std::string PadLeft(const std::string& Text, size_t Width) {
    return Text.size() >= Width ? Text : std::string(Width - Text.size(), ' ') + Text;
}

std::string PadRight(const std::string& Text, size_t Width) {
    return Text.size() >= Width ? Text : Text + std::string(Width - Text.size(), ' ');
}

std::string Hex8(uint32_t Value) {
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%08x", static_cast<unsigned>(Value));
    return Buf;
}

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
bool WritesThroughWindow(uint8_t Method) { return Method >= 2 && Method <= 6; }

std::string Lower(std::string Text) {
    for (char& C : Text)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Text;
}

}  // namespace

TQunzipScratchFile::~TQunzipScratchFile() {
    if (!Path.empty()) plat::DeleteFile(Path);
}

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
        std::cin.read(Buffer.data(), static_cast<std::streamsize>(Buffer.size()));
        return static_cast<int32_t>(std::cin.gcount());
    };
    if (!In) plat::SetBinaryMode(plat::TConsoleStream::Input);
    int32_t Got = ReadSome();
    if (Got <= 0) return false;
    std::unique_ptr<TFileStream> Out = CreateScratchFile(FSpool);
    try {
        for (; Got > 0; Got = ReadSome()) Out->WriteBuffer(Buffer.data(), Got);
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

// ---- l -------------------------------------------------------------------------------------

// The share of the size that compression saved, as unzip shows it: "62%", "0%" for an empty
// item, negative when the packed data is larger.
static std::string RatioText(uint64_t Size, uint64_t Packed) {
    if (Size == 0) return "0%";
    const double Saved = 100.0 * (static_cast<double>(Size) - static_cast<double>(Packed)) / static_cast<double>(Size);
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%.0f%%", Saved);
    return Buf;
}

int TQunzipSession::List() {
    struct TRow {
        std::string Size, Packed, Ratio, Method, Date, Time, CRC, Encrypted, Name;
    };
    const bool Verbose = FOptions.Verbose;
    std::vector<TRow> Rows;
    std::vector<std::string> Comments;  // each row's item comment (-v)
    uint64_t TotalSize = 0;
    uint64_t TotalPacked = 0;
    const std::string Yes = "yes";
    const std::string No = "no";
    for (int32_t I = 0; I < ItemCount(); ++I) {
        TAbZipItem& Item = *FKit.ItemAt(I);
        if (!IsSelected(Item)) continue;
        Rows.push_back({std::to_string(Item.GetUncompressedSize()), std::to_string(Item.GetCompressedSize()),
                        RatioText(Item.GetUncompressedSize(), Item.GetCompressedSize()), ItemMethodName(Item),
                        DosDateText(Item.GetLastModFileDate()), DosTimeText(Item.GetLastModFileTime()),
                        Hex8(Item.GetCRC32()), Item.GetIsEncrypted() ? Yes : No, Printable(Item.GetFileName())});
        const TAbZipBytes Comment = Item.ItemInfo().FileComment();
        Comments.push_back(Comment ? Printable(*Comment) : std::string());
        TotalSize += Item.GetUncompressedSize();
        TotalPacked += Item.GetCompressedSize();
    }
    const TRow Head{Caption(CaptionSize),   Caption(CaptionPacked),    "Ratio",
                    Caption(CaptionMethod), Caption(CaptionDate),      Caption(CaptionTime),
                    Caption(CaptionCRC),    Caption(CaptionEncrypted), Caption(CaptionName)};
    const TRow Total{std::to_string(TotalSize),
                     std::to_string(TotalPacked),
                     RatioText(TotalSize, TotalPacked),
                     "",
                     "",
                     "",
                     "",
                     "",
                     std::to_string(Rows.size()) + (Rows.size() == 1 ? " item" : " items")};

    TRow W{};  // widths, as the lengths of dash runs
    auto Widen = [](std::string& Dashes, const std::string& Text) {
        if (Text.size() > Dashes.size()) Dashes.assign(Text.size(), '-');
    };
    auto WidenRow = [&](const TRow& R, bool WithName) {
        Widen(W.Size, R.Size), Widen(W.Packed, R.Packed), Widen(W.Ratio, R.Ratio), Widen(W.Method, R.Method);
        Widen(W.Date, R.Date), Widen(W.Time, R.Time), Widen(W.CRC, R.CRC), Widen(W.Encrypted, R.Encrypted);
        if (WithName) Widen(W.Name, R.Name);
    };
    WidenRow(Head, true);
    WidenRow(Total, true);
    for (const TRow& R : Rows) WidenRow(R, false);
    // The name comes last and unpadded, so that names with blanks stay whole. The ratio column
    // only with -v, as unzip -v has it and unzip -l does not.
    auto Line = [&W, Verbose](const TRow& R) {
        return PadLeft(R.Size, W.Size.size()) + "  " + PadLeft(R.Packed, W.Packed.size()) + "  " +
               (Verbose ? PadLeft(R.Ratio, W.Ratio.size()) + "  " : std::string()) +
               PadRight(R.Method, W.Method.size()) + "  " + PadRight(R.Date, W.Date.size()) + "  " +
               PadRight(R.Time, W.Time.size()) + "  " + PadRight(R.CRC, W.CRC.size()) + "  " +
               PadRight(R.Encrypted, W.Encrypted.size()) + "  " + R.Name;
    };
    const TRow Rule{W.Size, W.Packed, W.Ratio, W.Method, W.Date, W.Time, W.CRC, W.Encrypted, W.Name};
    const TRow TotalRule{W.Size, W.Packed, W.Ratio, "", "", "", "", "", W.Name};
    if (Verbose && !FEmptyArchive) {
        const std::string Comment = FKit.ZipArchive()->ZipfileComment();
        if (!Comment.empty()) {
            // Each line of the comment as it is, its control characters shown (a comment may
            // hold anything, terminal codes included).
            size_t Start = 0;
            while (Start <= Comment.size()) {
                size_t End = Comment.find('\n', Start);
                if (End == std::string::npos) End = Comment.size();
                std::string Text = Comment.substr(Start, End - Start);
                if (!Text.empty() && Text.back() == '\r') Text.pop_back();
                if (End < Comment.size() || !Text.empty()) FConsole.Out(Printable(Text));
                Start = End + 1;
            }
            FConsole.Out("");
        }
    }
    FConsole.Out(Line(Head));
    FConsole.Out(Line(Rule));
    for (size_t I = 0; I < Rows.size(); ++I) {
        FConsole.Out(Line(Rows[I]));
        if (Verbose && !Comments[I].empty()) FConsole.Out("    " + Comments[I]);
    }
    FConsole.Out(Line(TotalRule));
    FConsole.Out(Line(Total));
    return QunzipExit::Ok;
}

// ---- t -------------------------------------------------------------------------------------

int TQunzipSession::Test() {
    // Only the selected items are handed to the test (below), so each one offered is begun.
    FKit.OnConfirmProcessItem = [this](TComponent&, TAbArchiveItem& Item, TAbProcessType, bool&) { BeginItem(Item); };
    FKit.OnProcessItemFailure = [this](TComponent&, TAbArchiveItem& Item, TAbProcessType, TAbErrorClass ErrorClass,
                                       int32_t ErrorCode) { OnFailure(Item, ErrorClass, ErrorCode, false); };
    FKit.OnNeedPassword = [this](TComponent&, std::string& NewPassword) { OnNeedPassword(NewPassword); };

    UseThreadsAsked();
    // Only the selected items are named, so that no thread decodes one that is not tested.
    std::vector<int32_t> Selected;
    for (int32_t I = 0; I < ItemCount(); ++I)
        if (IsSelected(*FKit.ItemAt(I))) Selected.push_back(I);
    FConsole.SetArchiveBytes(SelectedBytes(false));
    try {
        FKit.TestItems(Selected, [this](int32_t) { EndItem("tested"); });
    } catch (const Exception& E) {
        throw TQunzipFatal(FOptions.Archive + ": " + E.Message());
    }
    FConsole.Finish();
    if (!FOptions.Quiet) {
        if (FFailed == 0)
            FConsole.Out("No errors detected in " + FOptions.Archive + " (" + std::to_string(FProcessed) +
                         (FProcessed == 1 ? " item tested)" : " items tested)"));
        else
            FConsole.Out(FOptions.Archive + ": " + std::to_string(FFailed) + " of " + std::to_string(FProcessed) +
                         (FProcessed == 1 ? " item" : " items") + " failed the test");
    }
    return ExitStatus();
}

// ---- x -------------------------------------------------------------------------------------

int TQunzipSession::Extract() {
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
        if (!IsSelected(Item)) {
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
    FKit.ZipArchive()->OnExtractNote = [this](TAbArchive&, TAbArchiveItem& Item, TAbExtractNote Note,
                                              const std::string& Text) {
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
    CreateFolderEntries();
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
        if (IsFolderEntry(Item.GetFileName()) || !IsSelected(Item)) continue;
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
        if (MakesFolderEntries() && IsFolderEntry(Item.GetFileName())) return true;
        // As the extraction loop picks, then qunzip's confirmation.
        if (Archive->MatchesItem(Item, EveryFile) && IsSelected(Item)) return true;
    }
    return false;
}

void TQunzipSession::CreateFolderEntries() {
    // The model's masks never pick a folder entry (its last name component is empty), so an
    // empty folder of the archive would not appear. When the whole archive is extracted with
    // its folders, qunzip makes them itself, at the place the engine's own rule gives the name
    // (AbExtractionPath: below the base folder, drive, leading backslashes and ".." removed).
    if (!MakesFolderEntries()) return;
    TAbZipArchive& Archive = *FKit.ZipArchive();
    const std::string Base = Archive.BaseDirectory();
    for (int32_t I = 0; I < Archive.Count(); ++I) {
        TAbZipItem& Item = *Archive.ItemAt(I);
        const std::string Name = Item.GetFileName();
        if (!IsFolderEntry(Name)) continue;
        std::string Path = AbExtractionPath(Archive, Name);
        while (!Path.empty() && Path.back() == '\\') Path.pop_back();
        if (Path.size() <= Base.size() || IsExistingDirectory(Path)) continue;
        try {
            CreateDirectoryPath(Path);
            if (!FOptions.Quiet) FConsole.Out("created: " + Printable(Name) + MappedAs(Archive, Name));
        } catch (const Exception& E) {
            ++FFailed;
            FConsole.Err(Printable(Name) + ": " + plat::ConsolePath(E.Message()));
        }
    }
    // Folders are dated last: every file written into one, every folder made in it, changed
    // its time. Setting a folder's time leaves its parent's alone, so the order among them
    // does not matter. Best effort, as for files.
    for (int32_t I = 0; I < Archive.Count(); ++I) {
        TAbZipItem& Item = *Archive.ItemAt(I);
        if (!IsFolderEntry(Item.GetFileName())) continue;
        std::string Path = AbExtractionPath(Archive, Item.GetFileName());
        while (!Path.empty() && Path.back() == '\\') Path.pop_back();
        if (Path.size() <= Base.size()) continue;
        const plat::FileHandle Folder = plat::FolderOpenForDates(Path);
        if (Folder == plat::InvalidFileHandle) continue;
        AbSetItemDate(Folder, Item);
        plat::FileClose(Folder);
    }
}

// ---- Items and events ------------------------------------------------------------------------

bool TQunzipSession::IsExcluded(TAbArchiveItem& Item) {
    TAbZipArchive& Archive = *FKit.ZipArchive();
    return std::any_of(FOptions.Excludes.begin(), FOptions.Excludes.end(),
                       [&](const std::string& Mask) { return Archive.MatchesItem(Item, Mask); });
}

void TQunzipSession::UseThreadsAsked() {
    // Threads decoding ahead: as many as the machine has processors (up to four) unless
    // QUNZIP_THREADS says how many; 0 decodes every item on this thread.
    TAbZipArchive* const Archive = FKit.ZipArchive();
    if (const auto Value = QunzipEnvironmentCount("QUNZIP_THREADS"); Archive && Value && *Value <= 64)
        Archive->SetDecodeThreads(static_cast<int32_t>(*Value));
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
        if (FilesOnly && IsFolderEntry(Item.GetFileName())) continue;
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
            FConsole.Out("skipped: " + Name + MappedAs(*FKit.ZipArchive(), FCurrent.Item->GetFileName()) +
                         " (the file exists)");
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
            Line += MappedAs(*FKit.ZipArchive(), FCurrent.Item->GetFileName());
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

void TQunzipSession::OnOverwrite(std::string& Name, bool& Confirm) {
    switch (FOptions.Overwrite) {
        case TOverwritePolicy::Always: Confirm = true; return;
        case TOverwritePolicy::Never:
            Confirm = false;
            FCurrent.Kept = true;
            return;
        case TOverwritePolicy::Ask: break;
    }
    if (FReplaceAll) {
        Confirm = true;
        return;
    }
    if (FReplaceNone) {
        Confirm = false;
        FCurrent.Kept = true;
        return;
    }
    if (FStopAsking || !plat::IsConsole(plat::TConsoleStream::Input)) {
        Confirm = false;
        FCurrent.NotReplaced = true;
        return;
    }
    for (;;) {
        std::string Answer;
        if (!FConsole.Ask("replace " + plat::ConsolePath(Name) + "? [y]es, [n]o, [A]ll, [N]one: ", Answer)) {
            // The input ended: nothing more can be asked, and nothing is replaced unasked.
            FStopAsking = true;
            FReplaceNone = true;
            Confirm = false;
            FCurrent.Kept = true;
            return;
        }
        const std::string A = Lower(Answer);
        if (Answer == "N" || A == "none") {
            FReplaceNone = true;
            Confirm = false;
            FCurrent.Kept = true;
            return;
        }
        if (A == "a" || A == "all") {
            FReplaceAll = true;
            Confirm = true;
            return;
        }
        if (A == "y" || A == "yes") {
            Confirm = true;
            return;
        }
        if (A == "n" || A == "no") {
            Confirm = false;
            FCurrent.Kept = true;
            return;
        }
    }
}

void TQunzipSession::OnNeedPassword(std::string& NewPassword) {
    if (FStopAsking || !plat::IsConsole(plat::TConsoleStream::Input)) return;
    // The decryptor makes PasswordRetries tries and asks after each failed one, the last one
    // included; an answer given then would never be tried, so that question is not put.
    if (FCurrent.PasswordAsks + 1 >= FKit.PasswordRetries()) return;
    ++FCurrent.PasswordAsks;
    const std::string Name = FCurrent.Item != nullptr ? Printable(FCurrent.Item->GetFileName()) : std::string();
    // The decryptor asks after a password failed; the very first question of a run without
    // -P is only the lack of one.
    if (FPasswordTried) FConsole.Err("[" + FOptions.Archive + "] " + Name + ": the password is wrong; type it again");
    std::string Answer;
    if (!FConsole.AskSecret("[" + FOptions.Archive + "] " + Name + " password: ", Answer)) {
        FStopAsking = true;
        return;
    }
    FPasswordTried = true;
    NewPassword = Answer;
    // Through the component's property the archive gets it too, so the next encrypted item
    // starts with the password that worked here.
    FKit.SetPassword(Answer);
}

int TQunzipSession::ExitStatus() const {
    return (FFailed > 0 || FNotReplaced > 0 || FLost > 0) ? QunzipExit::ItemFailed : QunzipExit::Ok;
}
