// A progress bar a window can place and hand to the zip component as its item or archive
// meter: the common-controls progress bar, drawn in ten steps.
#pragma once

#include <cstdint>

#include "archive/AbBrowse.h"
#include "platform/win32/Forms.h"

class TAbMeterBar : public TControl, public TAbMeter {
public:
    explicit TAbMeterBar(TComponent* AOwner) : TControl(AOwner) {}

    // Shows Progress (0..100) when it differs from the value shown; 100 or more shows the bar
    // empty again. Then the bar repaints and the application handles its pending messages, so
    // the window stays alive during long work on its own thread.
    void DoProgress(uint8_t Progress) override;
    void Reset() override;

    // The steps now filled, 0 to 10.
    int32_t Steps() const { return FSteps; }
    uint8_t LastProgress() const { return FLastProgress; }

    void CreateHandle(HWND Parent, HFONT Font, int32_t ScaleNum, int32_t ScaleDen) override;

private:
    void Show(int32_t Steps);

    int32_t FSteps = 0;
    uint8_t FLastProgress = 0;
};
