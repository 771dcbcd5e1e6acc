// A progress bar a window can place and hand to the zip component as its item or archive
// meter: the platform's progress bar, drawn in ten steps.
#pragma once

#include <cstdint>

#include "component/AbBrowse.h"
#include "platform/win32/Forms.h"

class TAbMeterBar : public TProgressBar, public TAbMeter {
public:
    explicit TAbMeterBar(TComponent* AOwner) : TProgressBar(AOwner, 10) {}

    // Shows Progress (0..100) when it differs from the value shown; 100 or more shows the bar
    // empty again. Then the bar repaints and the application handles its pending messages, so
    // the window stays alive during long work on its own thread.
    void DoProgress(uint8_t Progress) override;
    void Reset() override;

    // The steps now filled, 0 to 10.
    int32_t Steps() const { return Position(); }
    uint8_t LastProgress() const { return FLastProgress; }

private:
    uint8_t FLastProgress = 0;
};
