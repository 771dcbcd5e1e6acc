/*
 * Turns percentages into bar steps by integer division: 47 fills four, 99 nine, and 100 none.
 */
#include "component/AbMeterBar.h"

void TAbMeterBar::DoProgress(uint8_t Progress) {
    if (Progress == FLastProgress) return;  // only a new value is shown
    FLastProgress = Progress;
    SetPosition(Progress >= 100 ? 0 : Progress / 10);
    if (Application != nullptr) Application->ProcessPaintMessages();
}

void TAbMeterBar::Reset() {
    FLastProgress = 0;
    SetPosition(0);
}
