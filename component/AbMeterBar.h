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
    // empty again. Then the bar repaints and the application paints whatever else waits (a
    // window just shown, a label just changed), so the window stays drawn during long work on
    // its own thread. Nothing but painting is handled: the work runs inside an event, and
    // input or a timer handled there would re-enter the program half-way.
    void DoProgress(uint8_t Progress) override;
    void Reset() override;

    // The steps now filled, 0 to 10.
    int32_t Steps() const { return Position(); }
    uint8_t LastProgress() const { return FLastProgress; }

private:
    uint8_t FLastProgress = 0;
};
