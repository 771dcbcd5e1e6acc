// A form moved to a monitor of another resolution (WM_DPICHANGED): its controls and their font
// are laid out anew for it and the window takes the place Windows suggests; moved back, it is
// as it was.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/win32/Forms.h"

namespace {

// The form as text, loaded by the constructor of TDpiForm. Its coordinates are for 96 pixels per
// inch, but the test compares measured layouts with each other and not with these numbers, so it
// does not depend on the resolution of the screen it runs on.
const char* const StoredForm = R"(object DpiForm: TDpiForm
  Left = 40
  Top = 30
  BorderStyle = bsSingle
  Caption = 'Resolution'
  ClientHeight = 70
  ClientWidth = 287
  PixelsPerInch = 96
  object Label1: TLabel
    Left = 16
    Top = 8
    Width = 63
    Height = 13
    Caption = 'Installation running...'
  end
end
)";

class TDpiForm : public TForm {
public:
    TLabel* Label1 = nullptr;
    TDpiForm() : TForm(nullptr) {
        // The name must match the object in the stored text, and is tied to the field before the
        // load that fills it.
        DefineField("Label1", Label1);
        LoadStoredFormText(StoredForm);
    }
};

// The label's place in the form's client area, and the height of its font.
struct TLabelLayout {
    RECT Bounds{};
    LONG FontHeight = 0;
};

TLabelLayout LayoutOf(const TDpiForm& Form) {
    TLabelLayout Result;
    GetWindowRect(Form.Label1->Handle(), &Result.Bounds);
    // Screen coordinates become client coordinates, the RECT being passed as two points. Without
    // this the form's own move would shift the label's numbers and they would not simply double.
    MapWindowPoints(nullptr, Form.Handle(), reinterpret_cast<POINT*>(&Result.Bounds), 2);
    LOGFONTW Font{};
    auto* Handle = reinterpret_cast<HFONT>(SendMessageW(Form.Label1->Handle(), WM_GETFONT, 0, 0));
    // A control without a font of its own answers WM_GETFONT with null; the height then stays 0,
    // which the test rejects.
    if (Handle != nullptr && GetObjectW(Handle, sizeof(Font), &Font) != 0) Result.FontHeight = Font.lfHeight;
    return Result;
}

// GetDpiForWindow is looked up at run time because older Windows lacks it; the screen's resolution
// serves instead.
int CurrentDpi(HWND Wnd) {
    using TGetDpi = UINT(WINAPI*)(HWND);
    auto GetDpi = reinterpret_cast<TGetDpi>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("user32.dll"), "GetDpiForWindow")));
    if (GetDpi != nullptr && GetDpi(Wnd) != 0) return static_cast<int>(GetDpi(Wnd));
    HDC DC = GetDC(nullptr);
    const int Dpi = GetDeviceCaps(DC, LOGPIXELSY);
    ReleaseDC(nullptr, DC);
    return Dpi;
}

}  // namespace

TEST(FormDpi, ARectangleOfAnotherResolutionLaysTheFormOutAnew) {
    TDpiForm Form;
    ASSERT_NE(Form.Handle(), nullptr);
    ASSERT_NE(Form.Label1->Handle(), nullptr);
    const int Dpi = CurrentDpi(Form.Handle());
    const TLabelLayout Before = LayoutOf(Form);
    ASSERT_NE(Before.FontHeight, 0) << "the label has the form's font";
    RECT Window{};
    GetWindowRect(Form.Handle(), &Window);

    // Twice the resolution, in the rectangle Windows would suggest somewhere else.
    const RECT Suggested{Window.left + 100, Window.top + 50, Window.left + 100 + 2 * (Window.right - Window.left),
                         Window.top + 50 + 2 * (Window.bottom - Window.top)};
    // A window of 300 by 100 at (40, 30) is sent to (140, 80) with its far corner at (740, 280).
    // SendMessageW returns only after the message is handled, so the local rectangle outlives its
    // use and the new layout can be measured at once.
    SendMessageW(Form.Handle(), WM_DPICHANGED, MAKEWPARAM(2 * Dpi, 2 * Dpi), reinterpret_cast<LPARAM>(&Suggested));
    RECT Now{};
    GetWindowRect(Form.Handle(), &Now);
    EXPECT_TRUE(EqualRect(&Now, &Suggested)) << "the window takes the suggested place and size";
    const TLabelLayout Twice = LayoutOf(Form);
    EXPECT_EQ(Twice.Bounds.left, 2 * Before.Bounds.left);
    EXPECT_EQ(Twice.Bounds.top, 2 * Before.Bounds.top);
    EXPECT_NEAR(Twice.FontHeight, 2 * Before.FontHeight, 1) << "the font at the new resolution";
    const double Wide = double(Twice.Bounds.right - Twice.Bounds.left) / (Before.Bounds.right - Before.Bounds.left);
    // Glyph widths do not scale exactly with font height, so 1.6 to 2.4 times is accepted.
    EXPECT_NEAR(Wide, 2.0, 0.4) << "the label measured again in its new font";
    EXPECT_EQ(Form.Label1->Caption(), "Installation running...");

    // And back.
    SendMessageW(Form.Handle(), WM_DPICHANGED, MAKEWPARAM(Dpi, Dpi), reinterpret_cast<LPARAM>(&Window));
    // Here the comparison is exact: rounding on the way up must leave no trace after the return.
    const TLabelLayout After = LayoutOf(Form);
    EXPECT_TRUE(EqualRect(&After.Bounds, &Before.Bounds));
    EXPECT_EQ(After.FontHeight, Before.FontHeight);
}
#endif
