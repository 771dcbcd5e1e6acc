// What qunzip writes: result lines on standard output, failures on standard error, questions
// to the user, and the progress line on a terminal.
//
// The progress line is one line of standard error, redrawn in place with a carriage return:
// a ten-step bar for the whole archive, one for the current item and the item's name. It
// appears only when standard output and standard error are both terminals (so a pipe or a
// file never receives it) and only once the work has lasted a moment, so that small archives
// do not flicker; it is wiped before any other line is written and redrawn after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "component/AbBrowse.h"

class TQunzipConsole;

// One bar of the progress line. The component drives the item bar as its item meter; the
// archive bar follows the bytes of the items done and of the current item's share done.
class TTextMeter : public TAbMeter {
public:
    TTextMeter(TQunzipConsole& Console, bool IsItem) : FConsole(Console), FIsItem(IsItem) {}
    // 100 or more shows the bar empty again, as the component expects of a meter.
    void DoProgress(uint8_t Progress) override;
    void Reset() override;
    uint8_t Value() const { return FValue; }

private:
    friend class TQunzipConsole;
    TQunzipConsole& FConsole;
    const bool FIsItem;
    uint8_t FValue = 0;
};

class TQunzipConsole {
public:
    // Progress is drawn only when Enabled and both output streams are terminals.
    explicit TQunzipConsole(bool ProgressEnabled);
    ~TQunzipConsole();
    TQunzipConsole(const TQunzipConsole&) = delete;
    TQunzipConsole& operator=(const TQunzipConsole&) = delete;

    bool ShowsProgress() const { return FShowProgress; }
    TTextMeter& ItemMeter() { return FItemMeter; }
    TTextMeter& ArchiveMeter() { return FArchiveMeter; }
    // The name shown behind the item bar.
    void SetItemLabel(const std::string& Label);
    // The archive bar by bytes: the uncompressed bytes of all the items to work on, then of
    // each item as it begins and ends (done or skipped).
    void SetArchiveBytes(uint64_t Total);
    void BeginItemBytes(uint64_t Size);
    void EndItemBytes();
    // The item bar moved to Percent (called by it): the archive bar follows.
    void ItemProgressed(uint8_t Percent);

    // A line of standard output / standard error.
    void Out(const std::string& Line);
    void Err(const std::string& Line);

    // Asks on standard error and reads the answer from standard input (a terminal); false at
    // the end of the input.
    bool Ask(const std::string& Question, std::string& Answer);
    bool AskSecret(const std::string& Question, std::string& Answer);

    // Redraws the progress line when it is due (called by the meters).
    void Changed();
    // Wipes the progress line for good (the work is over).
    void Finish();

private:
    void Wipe();
    void Draw();

    bool FShowProgress;
    uint64_t FTotalBytes = 0;
    uint64_t FDoneBytes = 0;
    uint64_t FItemBytes = 0;
    TTextMeter FItemMeter;
    TTextMeter FArchiveMeter;
    std::string FLabel;
    std::chrono::milliseconds FDelay;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLastDraw;
    size_t FDrawnWidth = 0;  // columns of the line on screen; 0 when none is
};
