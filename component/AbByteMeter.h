// An archive meter driven by the uncompressed bytes done rather than by the items done, so
// that a payload of one large item moves as smoothly as one of many small ones.
#pragma once

#include <cstdint>

#include "component/AbBrowse.h"

class TAbByteMeter {
public:
    // Drives Meter during the extractions of Browser, for TotalBytes uncompressed in all. The
    // browser's item, confirmation and archive events still reach the handlers it had; they are
    // put back when the byte meter goes. The browser's own archive meter is left unset, or the
    // two would fight over the bar.
    TAbByteMeter(TAbBaseBrowser& Browser, TAbMeter& Meter, uint64_t TotalBytes);
    ~TAbByteMeter();
    TAbByteMeter(const TAbByteMeter&) = delete;
    TAbByteMeter& operator=(const TAbByteMeter&) = delete;

    // An item of Size bytes begins; the one before counts as done, however it ended.
    void ItemStarts(uint64_t Size);
    // The current item is Percent (0..100) done.
    void ItemProgress(uint8_t Percent);
    // The whole extraction ended: the meter shows 100 (an empty bar again).
    void Finish();

    // What the meter was last given, 0..99 while the work goes on.
    uint8_t Shown() const { return FShown; }

private:
    TAbBaseBrowser& FBrowser;
    TAbMeter& FMeter;
    uint64_t FTotal;
    uint64_t FDone = 0;
    uint64_t FCurrent = 0;
    uint8_t FShown = 0;
    TAbComponentItemConfirmEvent FOldConfirm;
    TAbComponentItemProgressEvent FOldItemProgress;
    TAbComponentArchiveProgressEvent FOldArchiveProgress;
};
