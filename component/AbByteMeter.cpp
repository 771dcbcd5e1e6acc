#include "component/AbByteMeter.h"

#include <algorithm>

TAbByteMeter::TAbByteMeter(TAbBaseBrowser& Browser, TAbMeter& Meter, uint64_t TotalBytes)
    : FBrowser(Browser),
      FMeter(Meter),
      FTotal(TotalBytes),
      FOldConfirm(Browser.OnConfirmProcessItem),
      FOldItemProgress(Browser.OnArchiveItemProgress),
      FOldArchiveProgress(Browser.OnArchiveProgress) {
    Browser.OnConfirmProcessItem = [this](TComponent& Sender, TAbArchiveItem& Item, TAbProcessType Type,
                                          bool& Confirm) {
        if (FOldConfirm) FOldConfirm(Sender, Item, Type, Confirm);
        if (Confirm) ItemStarts(Item.GetUncompressedSize());
    };
    Browser.OnArchiveItemProgress = [this](TComponent& Sender, TAbArchiveItem& Item, uint8_t Progress, bool& Abort) {
        ItemProgress(Progress);
        if (FOldItemProgress) FOldItemProgress(Sender, Item, Progress, Abort);
    };
    Browser.OnArchiveProgress = [this](TComponent& Sender, uint8_t Progress, bool& Abort) {
        if (Progress >= 100) Finish();
        if (FOldArchiveProgress) FOldArchiveProgress(Sender, Progress, Abort);
    };
}

TAbByteMeter::~TAbByteMeter() {
    FBrowser.OnConfirmProcessItem = FOldConfirm;
    FBrowser.OnArchiveItemProgress = FOldItemProgress;
    FBrowser.OnArchiveProgress = FOldArchiveProgress;
}

void TAbByteMeter::ItemStarts(uint64_t Size) {
    FDone += FCurrent;
    FCurrent = Size;
    ItemProgress(0);
}

void TAbByteMeter::ItemProgress(uint8_t Percent) {
    if (FTotal == 0) return;
    // In floating point: a size times a percentage may not fit 64 bits. Below 100 until the
    // end, which alone empties the bar.
    const double Done =
        static_cast<double>(FDone) + static_cast<double>(FCurrent) * std::min<uint8_t>(Percent, 100) / 100.0;
    const auto Value = static_cast<uint8_t>(std::min(99.0, 100.0 * Done / static_cast<double>(FTotal)));
    if (Value == FShown) return;
    FShown = Value;
    FMeter.DoProgress(Value);
}

void TAbByteMeter::Finish() {
    FShown = 0;
    FMeter.DoProgress(100);
}
