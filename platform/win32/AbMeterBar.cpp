/*
 * Turns a progress percentage into ten steps on a common-controls progress bar. DoProgress drops a
 * repeated value and otherwise passes the step count to Show, which keeps it in FSteps and
 * repaints. A count set before the window exists is kept, and CreateHandle applies it.
 */
#include "platform/win32/AbMeterBar.h"

#include <commctrl.h>

void TAbMeterBar::DoProgress(uint8_t Progress) {
    if (Progress == FLastProgress) return;  // only a new value is shown
    FLastProgress = Progress;
    // Integer division rounds down, so 57 gives 5 steps and 99 gives 9.
    Show(Progress >= 100 ? 0 : Progress / 10);
    // Handlers of waiting messages run inside this call, so FLastProgress is set before it.
    if (Application != nullptr) Application->ProcessMessages();
}

void TAbMeterBar::Reset() {
    FLastProgress = 0;
    Show(0);
}

void TAbMeterBar::Show(int32_t Steps) {
    FSteps = Steps;
    if (FHandle == nullptr) return;
    SendMessageA(FHandle, PBM_SETPOS, static_cast<WPARAM>(Steps), 0);
    InvalidateRect(FHandle, nullptr, TRUE);
    UpdateWindow(FHandle);
}

void TAbMeterBar::CreateHandle(HWND Parent, HFONT, int32_t ScaleNum, int32_t ScaleDen) {
    INITCOMMONCONTROLSEX Init{sizeof(Init), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&Init);
    FLeft = MulDiv(FLeft, ScaleNum, ScaleDen);
    FTop = MulDiv(FTop, ScaleNum, ScaleDen);
    FWidth = MulDiv(FWidth, ScaleNum, ScaleDen);
    FHeight = MulDiv(FHeight, ScaleNum, ScaleDen);
    FHandle = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, FLeft, FTop, FWidth, FHeight,
                              Parent, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (FHandle == nullptr) throw Exception("Cannot create the window of " + Name());
    SendMessageA(FHandle, PBM_SETRANGE, 0, MAKELPARAM(0, 10));
    SendMessageA(FHandle, PBM_SETPOS, static_cast<WPARAM>(FSteps), 0);
}
