// Application object, forms made from stored forms (StoredForm.cpp reads them), labels, timers
// and message boxes on Win32.
//
// Texts are UTF-8 inside the program and reach windows, labels and message boxes through the
// wide functions, so they show whatever the system's ANSI code page.
//
// Windows receive their owning object through GWLP_USERDATA. No exception may cross a window
// procedure (the system's frames sit in between), so every handler that runs user code catches
// and hands the error to the application's error box, as the framework does around events.
#include "platform/win32/Forms.h"

#include <commctrl.h>

#include <memory>

#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"

#ifndef WM_DPICHANGED
// SDK headers older than the message lack its name, so this fallback lets WndProc test for it
// whichever headers the build uses.
#define WM_DPICHANGED 0x02E0
#endif

// Created while statics initialise, ahead of ApplicationKeeper below it, so the pointer is set
// before main starts and the keeper's destructor finds something to free.
TApplication* Application = new TApplication();

namespace {

// Frees the application, and with it every form, when the program ends.
struct TApplicationKeeper {
    ~TApplicationKeeper() {
        delete Application;
        // WM_CLOSE handling and ShowMessage test this pointer for null, so one that still runs
        // later in the shutdown does not reach the freed object.
        Application = nullptr;
    }
} ApplicationKeeper;

// The map is a local static so that it exists at the first call. Classes are registered from
// static constructors, and a plain global map might not be constructed yet when one of them runs.
std::map<std::string, TComponentClass>& ClassRegistry() {
    static std::map<std::string, TComponentClass> Registry;
    return Registry;
}

// Colours a form may store: the system colours it uses, as system colour indexes.
int32_t SystemColorIndex(const std::string& Name, const std::string& Property) {
    // The result is a bare index; CreateWindowHandle adds the 1 that a class brush needs.
    // WrongStoredValue must not return, because no value follows it here or in CharsetOf.
    if (Name == "clBtnFace") return COLOR_BTNFACE;
    if (Name == "clWindow") return COLOR_WINDOW;
    if (Name == "clWindowText") return COLOR_WINDOWTEXT;
    WrongStoredValue(Property);
}

int32_t CharsetOf(const std::string& Name, const std::string& Property) {
    if (Name == "DEFAULT_CHARSET") return DEFAULT_CHARSET;
    if (Name == "ANSI_CHARSET") return ANSI_CHARSET;
    if (Name == "OEM_CHARSET") return OEM_CHARSET;
    WrongStoredValue(Property);
}

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// The resolution the screen has for this program (96 unless the system scales for it).
int32_t ScreenPixelsPerInch() {
    // A null window gives the DC of the whole screen, which has to be released again. The 96 for a
    // failed query keeps the result usable as a divisor in MessageFont.
    HDC DC = GetDC(nullptr);
    const int32_t Value = GetDeviceCaps(DC, LOGPIXELSY);
    ReleaseDC(nullptr, DC);
    return Value > 0 ? Value : 96;
}

// The per-monitor functions of Windows 10 (version 1607 on), looked up by name: the launcher
// also runs on older Windows, where the system's resolution stands for every monitor.
struct TDpiFunctions {
    // Each pointer stays null where the running system lacks the function, so callers test it
    // before the call and have an older way to fall back on.
    UINT(WINAPI* GetDpiForWindow)(HWND) = nullptr;
    BOOL(WINAPI* SystemParametersInfoForDpi)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
    BOOL(WINAPI* AdjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
};

template <class F>
void Lookup(HMODULE Module, const char* Name, F& Function) {
    // Through a plain function pointer: GetProcAddress's own type fits none of these.
    Function = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(Module, Name)));
}

// The lookup runs once, at the first call, and later calls share the result. GetModuleHandleW
// takes no reference on user32.dll, so there is nothing to free.
const TDpiFunctions& DpiFunctions() {
    static const TDpiFunctions Functions = [] {
        TDpiFunctions F;
        if (HMODULE User = GetModuleHandleW(L"user32.dll")) {
            Lookup(User, "GetDpiForWindow", F.GetDpiForWindow);
            Lookup(User, "SystemParametersInfoForDpi", F.SystemParametersInfoForDpi);
            Lookup(User, "AdjustWindowRectExForDpi", F.AdjustWindowRectExForDpi);
        }
        return F;
    }();
    return Functions;
}

// The resolution of the monitor the window is on, or the system's where Windows cannot tell.
int32_t WindowPixelsPerInch(HWND Wnd) {
    // GetDpiForWindow answers 0 for a window it cannot use, and that case also ends at the
    // screen's resolution, so the caller does not get a zero.
    if (DpiFunctions().GetDpiForWindow != nullptr)
        if (const UINT Dpi = DpiFunctions().GetDpiForWindow(Wnd)) return static_cast<int32_t>(Dpi);
    return ScreenPixelsPerInch();
}

// The window's outer size for a client area of Width x Height at Dpi.
SIZE OuterSize(int32_t Width, int32_t Height, DWORD Style, DWORD ExStyle, int32_t Dpi) {
    // The adjustment moves the left and top edges below zero, so the size is a difference of
    // edges. With frames of 8 and a top of 31, a client of 400 x 300 becomes {-8, -31, 408, 308},
    // which is 416 x 339. FALSE means the window has no menu bar.
    RECT R{0, 0, Width, Height};
    if (DpiFunctions().AdjustWindowRectExForDpi == nullptr ||
        !DpiFunctions().AdjustWindowRectExForDpi(&R, Style, FALSE, ExStyle, static_cast<UINT>(Dpi)))
        AdjustWindowRectEx(&R, Style, FALSE, ExStyle);
    return SIZE{R.right - R.left, R.bottom - R.top};
}

// The system's message font (what dialogs and message boxes write in) at Dpi; the stored font
// scaled from the design resolution when the system does not tell it.
HFONT MessageFont(int32_t Dpi, const TFontSpec& Stored, int32_t DesignPpi) {
    // The caller owns the returned font and must delete it; TForm does so in ChangeDpi and in its
    // destructor. The first source already answers for Dpi, while the other two need their heights
    // scaled here.
    NONCLIENTMETRICSW Metrics{};
    Metrics.cbSize = sizeof(Metrics);
    const auto& F = DpiFunctions();
    if (F.SystemParametersInfoForDpi != nullptr &&
        F.SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(Metrics), &Metrics, 0, static_cast<UINT>(Dpi)))
        return CreateFontIndirectW(&Metrics.lfMessageFont);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(Metrics), &Metrics, 0)) {
        // Given for the system's resolution.
        Metrics.lfMessageFont.lfHeight = MulDiv(Metrics.lfMessageFont.lfHeight, Dpi, ScreenPixelsPerInch());
        // The height keeps its sign through the scaling, and a negative one means character height
        // without internal leading: -12 on a 96 system becomes MulDiv(-12, 144, 96) = -18 for a
        // monitor at 144.
        return CreateFontIndirectW(&Metrics.lfMessageFont);
    }
    return CreateFontW(MulDiv(Stored.Height, Dpi, DesignPpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                       static_cast<BYTE>(Stored.Charset), OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, plat::win32::Wide(Stored.Name).c_str());
}

// Describes how a stored TLabel is made and filled. Each bound is set together with the other
// three as they stand, so the stored order of Left, Top, Width and Height does not matter. An
// unknown name returns false, which ReadChild turns into an error.
TComponentClass LabelClass() {
    TComponentClass Class;
    Class.Create = [](TComponent* Owner) -> TComponent* { return new TLabel(Owner); };
    Class.SetProperty = [](TComponent& C, const std::string& P, const TStoredValue& V, TForm&) {
        auto& L = static_cast<TLabel&>(C);
        if (P == "Left")
            L.SetBounds(V.AsInteger(P), L.Top(), L.Width(), L.Height());
        else if (P == "Top")
            L.SetBounds(L.Left(), V.AsInteger(P), L.Width(), L.Height());
        else if (P == "Width")
            L.SetBounds(L.Left(), L.Top(), V.AsInteger(P), L.Height());
        else if (P == "Height")
            L.SetBounds(L.Left(), L.Top(), L.Width(), V.AsInteger(P));
        else if (P == "Caption")
            L.SetCaption(V.AsString(P));
        else if (P == "AutoSize")
            L.SetAutoSize(V.AsBoolean(P));
        else
            return false;
        return true;
    };
    return Class;
}

// Enabled, Interval and OnTimer may come in any order, because UpdateTimer does nothing while the
// component is loading. OnTimer is resolved through the form's method table, so the form must have
// filled that table before it is loaded.
TComponentClass TimerClass() {
    TComponentClass Class;
    Class.Create = [](TComponent* Owner) -> TComponent* { return new TTimer(Owner); };
    Class.SetProperty = [](TComponent& C, const std::string& P, const TStoredValue& V, TForm& Root) {
        auto& T = static_cast<TTimer&>(C);
        if (P == "Enabled")
            T.SetEnabled(V.AsBoolean(P));
        else if (P == "Interval")
            T.SetInterval(static_cast<uint32_t>(V.AsInteger(P)));
        else if (P == "OnTimer")
            T.OnTimer = Root.FindMethod(V.AsIdent(P));
        // Where the designer placed the icon of a non-visual component; nothing to do.
        else if (P == "Left" || P == "Top")
            (void)V.AsInteger(P);
        else
            return false;
        return true;
    };
    return Class;
}

// Its constructor runs during static initialisation, so labels and timers are known before any
// form is loaded from main.
struct TBuiltInClasses {
    TBuiltInClasses() {
        RegisterComponentClass("TLabel", LabelClass());
        RegisterComponentClass("TTimer", TimerClass());
    }
} BuiltInClasses;

}  // namespace

// A second registration under the same name replaces the first. A class has to be registered
// before a form that names it is loaded, or ReadChild raises an error.
void RegisterComponentClass(const std::string& ClassName, TComponentClass Class) {
    ClassRegistry()[ClassName] = std::move(Class);
}

// ---- Controls ------------------------------------------------------------------------------

TControl::~TControl() {
    // Windows destroys child windows along with their parent, so a control has to go before the
    // form's window does. TForm's destructor keeps that order by deleting its components first.
    if (FHandle != nullptr) DestroyWindow(FHandle);
}

// The bounds are in design units until CreateHandle scales them and in pixels from then on.
// Without a window the values are only stored, which is how the form reader sets them.
void TControl::SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight) {
    FLeft = ALeft;
    FTop = ATop;
    FWidth = AWidth;
    FHeight = AHeight;
    if (FHandle != nullptr) SetWindowPos(FHandle, nullptr, FLeft, FTop, FWidth, FHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Scales the present pixel values, so ScaleDen is the resolution they were last laid out for, not
// the design resolution. Going from 96 to 144, a width of 100 becomes 150. SetBounds both stores
// the result and moves the window.
void TControl::ScaleForDpi(HFONT /*Font*/, int32_t ScaleNum, int32_t ScaleDen) {
    SetBounds(MulDiv(FLeft, ScaleNum, ScaleDen), MulDiv(FTop, ScaleNum, ScaleDen), MulDiv(FWidth, ScaleNum, ScaleDen),
              MulDiv(FHeight, ScaleNum, ScaleDen));
}

void TLabel::ScaleForDpi(HFONT Font, int32_t ScaleNum, int32_t ScaleDen) {
    // The new font is stored before AdjustSize measures with it. For an auto-sized label that
    // measure then replaces the width and height just scaled, since text does not grow exactly in
    // proportion to the resolution.
    FFont = Font;
    if (FHandle != nullptr) SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
    TControl::ScaleForDpi(Font, ScaleNum, ScaleDen);
    AdjustSize();
}

// An auto-sized label is measured again after each change of text. Before the window exists the
// text is only kept, and CreateHandle passes it on.
void TLabel::SetCaption(const std::string& Value) {
    FCaption = Value;
    if (FHandle != nullptr) SetWindowTextW(FHandle, plat::win32::Wide(FCaption).c_str());
    AdjustSize();
}

void TLabel::SetAutoSize(bool Value) {
    FAutoSize = Value;
    AdjustSize();
}

void TLabel::AdjustSize() {
    // Before the window exists the stored size stands; the form measures once it has a font.
    if (!FAutoSize || FHandle == nullptr || IsLoading()) return;
    HDC DC = GetDC(FHandle);
    // A fresh DC carries the system's default font, so the label's own has to be selected or the
    // measure would be for other glyphs.
    HGDIOBJ Old = SelectObject(DC, FFont != nullptr ? static_cast<HGDIOBJ>(FFont) : GetStockObject(DEFAULT_GUI_FONT));
    RECT R{0, 0, 0, 0};
    // The same text the static control draws, so the measure fits what is painted.
    const std::wstring Text = plat::win32::Wide(FCaption.empty() ? " " : FCaption);
    // DT_CALCRECT draws nothing and only widens R to fit the text. An empty caption is measured as
    // one space, so the label keeps the height of a line instead of shrinking to nothing.
    DrawTextW(DC, Text.c_str(), static_cast<int>(Text.size()), &R, DT_CALCRECT | DT_LEFT | DT_SINGLELINE);
    // The old font goes back before the DC is released, so the form's font is not left selected in
    // it when ChangeDpi or the destructor deletes that font.
    SelectObject(DC, Old);
    ReleaseDC(FHandle, DC);
    SetBounds(FLeft, FTop, R.right - R.left, R.bottom - R.top);
}

void TLabel::CreateHandle(HWND Parent, HFONT Font, int32_t ScaleNum, int32_t ScaleDen) {
    // To be called once for each label: it overwrites the stored design bounds with pixels, and a
    // second call would scale them again. The label only borrows the font, which belongs to the
    // form.
    FFont = Font;
    FLeft = MulDiv(FLeft, ScaleNum, ScaleDen);
    FTop = MulDiv(FTop, ScaleNum, ScaleDen);
    FWidth = MulDiv(FWidth, ScaleNum, ScaleDen);
    FHeight = MulDiv(FHeight, ScaleNum, ScaleDen);
    FHandle = CreateWindowExW(0, L"STATIC", plat::win32::Wide(FCaption).c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, FLeft,
                              FTop, FWidth, FHeight, Parent, nullptr, Instance(), nullptr);
    if (FHandle == nullptr) throw Exception("Cannot create the window of " + Name());
    SendMessageA(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
    // Measuring needs both the window and its font, so this comes last. A label without AutoSize
    // keeps its scaled stored size.
    AdjustSize();
}

// ---- Progress bar ---------------------------------------------------------------------------

void TProgressBar::SetPosition(int32_t Value) {
    // Kept even when there is no window yet; CreateHandle sends it to the bar once it is made.
    FPosition = Value;
    if (FHandle == nullptr) return;
    SendMessageA(FHandle, PBM_SETPOS, static_cast<WPARAM>(Value), 0);
    // Painting at once, instead of when the queue is next empty, lets the bar move while its own
    // thread is busy with long work and handles no messages.
    InvalidateRect(FHandle, nullptr, TRUE);
    UpdateWindow(FHandle);
}

void TProgressBar::SetVisible(bool Value) {
    FVisible = Value;
    // SW_SHOWNA shows the bar without activating it, so the focus stays where the user has it.
    if (FHandle != nullptr) ShowWindow(FHandle, Value ? SW_SHOWNA : SW_HIDE);
}

void TProgressBar::CreateHandle(HWND Parent, HFONT, int32_t ScaleNum, int32_t ScaleDen) {
    // The progress bar's window class has to be registered by the common controls before a window
    // of that class can be created.
    INITCOMMONCONTROLSEX Init{sizeof(Init), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&Init);
    FLeft = MulDiv(FLeft, ScaleNum, ScaleDen);
    FTop = MulDiv(FTop, ScaleNum, ScaleDen);
    FWidth = MulDiv(FWidth, ScaleNum, ScaleDen);
    FHeight = MulDiv(FHeight, ScaleNum, ScaleDen);
    FHandle = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | (FVisible ? WS_VISIBLE : 0), FLeft, FTop, FWidth,
                              FHeight, Parent, nullptr, Instance(), nullptr);
    if (FHandle == nullptr) throw Exception("Cannot create the window of " + Name());
    // The range goes first because the bar clips a position to the range it has, 0 to 100 by
    // default: with a maximum of 200, a position of 150 sent earlier would end as 100. MAKELPARAM
    // keeps 16 bits of each bound.
    SendMessageA(FHandle, PBM_SETRANGE, 0, MAKELPARAM(0, FMax));
    SendMessageA(FHandle, PBM_SETPOS, static_cast<WPARAM>(FPosition), 0);
}

// ---- Timer ---------------------------------------------------------------------------------

TTimer::~TTimer() {
    if (FWindow != nullptr) {
        KillTimer(FWindow, 1);
        DestroyWindow(FWindow);
    }
}

// Every change goes through UpdateTimer, which stops the timer and starts it anew, so a running
// interval begins again from zero even if the value is the same.
void TTimer::SetEnabled(bool Value) {
    FEnabled = Value;
    UpdateTimer();
}

void TTimer::SetInterval(uint32_t Value) {
    FInterval = Value;
    UpdateTimer();
}

void TTimer::Loaded() {
    TComponent::Loaded();
    // The setters called while the form was read only stored their values; this call acts on them
    // together, once reading is over.
    UpdateTimer();
}

void TTimer::UpdateTimer() {
    // While a form is being read its properties are incomplete, and in a designer the timer must
    // not fire, so neither case creates a window.
    if (IsLoading() || IsDesigning()) return;
    if (FWindow == nullptr) {
        // All timers share one window class, registered by the first that needs it. Every timer
        // has a window of its own, which is why the timer id can be 1 throughout.
        static const char* const ClassName = "TPUtilWindow";
        WNDCLASSA WC{};
        if (!GetClassInfoA(Instance(), ClassName, &WC)) {
            WC.lpfnWndProc = &TTimer::WndProc;
            WC.hInstance = Instance();
            WC.lpszClassName = ClassName;
            RegisterClassA(&WC);
        }
        // A child of HWND_MESSAGE is a message-only window: it is never shown and exists just to
        // receive WM_TIMER.
        FWindow = CreateWindowExA(0, ClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance(), nullptr);
        if (FWindow == nullptr) throw Exception("Not enough timers available");
        SetWindowLongPtrA(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    KillTimer(FWindow, 1);
    // Assigning OnTimer does not come here by itself, so a timer set up in code needs SetEnabled
    // or SetInterval after the handler is in place. An interval of 0 counts as switched off.
    if (FEnabled && FInterval != 0 && OnTimer) {
        if (SetTimer(FWindow, 1, FInterval, nullptr) == 0) throw Exception("Not enough timers available");
    }
}

// WM_TIMER arrives only when the thread dispatches messages, so OnTimer runs on that thread and
// waits while it is busy. The timer goes on during the handler, so one that handles pending
// messages can be entered again.
LRESULT CALLBACK TTimer::WndProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if (Msg == WM_TIMER) {
        auto* Self = reinterpret_cast<TTimer*>(GetWindowLongPtrA(Wnd, GWLP_USERDATA));
        if (Self != nullptr && Self->OnTimer) {
            try {
                Self->OnTimer(*Self);
            } catch (...) {
                Application->HandleException();
            }
        }
        return 0;
    }
    return DefWindowProcA(Wnd, Msg, WParam, LParam);
}

// ---- Form ----------------------------------------------------------------------------------

TForm::~TForm() {
    // Children's windows first (their destructors run in TComponent's), then ours.
    while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
    if (FHandle != nullptr) {
        // DestroyWindow sends messages to the window procedure before it returns. With the pointer
        // cleared they get the default handling and do not reach a form that is half destroyed.
        SetWindowLongPtrA(FHandle, GWLP_USERDATA, 0);
        DestroyWindow(FHandle);
    }
    // Last, because the labels' windows used this font until they were destroyed.
    if (FFont != nullptr) DeleteObject(FFont);
}

void TForm::SetCaption(const std::string& Value) {
    FCaption = Value;
    if (FHandle != nullptr) SetWindowTextW(FHandle, plat::win32::Wide(FCaption).c_str());
}

// A name missing from the table is an error in the stored form and stops the load, so the event is
// not silently left without a handler.
TNotifyEvent TForm::FindMethod(const std::string& MethodName) const {
    auto It = FMethods.find(MethodName);
    if (It == FMethods.end()) throw EReadError("Invalid property value: no method " + MethodName);
    return It->second;
}

void TForm::LoadStoredForm(const std::string& ResourceName) {
    const void* Data = nullptr;
    uint32_t Size = 0;
    if (!plat::FindResourceData(ResourceName, &Data, &Size))
        throw EResNotFound(Format(SysConst::SResNotFound, {ResourceName}));
    // The resource is a block of Size bytes with no terminating zero promised, so the length is
    // passed explicitly.
    LoadStoredFormText(std::string(static_cast<const char*>(Data), Size));
}

void TForm::LoadStoredFormText(const std::string& Text) {
    // The text is parsed completely before the form is touched, so a syntax error leaves the form
    // as it was. An error after this point, such as an unknown property, leaves it partly filled.
    const TStoredObject Root = ParseStoredForm(Text);
    SetName(Root.Name);
    BeginLoading();
    bool Visible = false;
    for (const auto& [Property, Value] : Root.Properties) {
        if (Property == "Visible") {
            // Applied last, once everything else is in place.
            Visible = Value.AsBoolean(Property);
        } else if (!SetFormProperty(Property, Value)) {
            throw EReadError("Property " + Property + " does not exist");
        }
    }
    for (const TStoredObject& Child : Root.Children) ReadChild(Child);
    // Loading ends before the windows are made, because AdjustSize returns while a label is
    // loading and auto-sized labels would otherwise keep their stored size.
    EndLoading();
    CreateWindowHandle(Root.ClassName);
    // OnShow runs in here, so by then every control has its window and the handler can use them.
    if (Visible) SetVisible(true);
}

void TForm::ReadChild(const TStoredObject& Object) {
    auto It = ClassRegistry().find(Object.ClassName);
    if (It == ClassRegistry().end()) throw EReadError("Class " + Object.ClassName + " not found");
    const TComponentClass& Class = It->second;
    // The form is passed as owner and its destructor deletes its components, so an error raised
    // further down does not leave this one without an owner.
    TComponent* Instance = Class.Create(this);
    Instance->SetName(Object.Name);
    Instance->BeginLoading();
    for (const auto& [Property, Value] : Object.Properties)
        if (!Class.SetProperty(*Instance, Property, Value, *this))
            throw EReadError("Property " + Object.Name + "." + Property + " does not exist");
    if (!Object.Children.empty()) throw EReadError(Object.Name + " cannot hold other components");
    // Hands the finished component to the form's own member, if one was registered under that
    // name. The properties are set by then, and a component without such a member is still created
    // and shown.
    auto Field = FFields.find(Object.Name);
    if (Field != FFields.end()) Field->second(Instance);
}

// Only stores values; the window is built from them later. False means the name is unknown, while
// a known name with an unsuitable value raises an error. Font.Color and TextHeight are checked for
// their type and then dropped.
bool TForm::SetFormProperty(const std::string& P, const TStoredValue& V) {
    if (P == "Left")
        FLeft = V.AsInteger(P);
    else if (P == "Top")
        FTop = V.AsInteger(P);
    else if (P == "ClientWidth")
        FClientWidth = V.AsInteger(P);
    else if (P == "ClientHeight")
        FClientHeight = V.AsInteger(P);
    else if (P == "Caption")
        FCaption = V.AsString(P);
    else if (P == "Color")
        FColor = SystemColorIndex(V.AsIdent(P), P);
    else if (P == "Font.Charset")
        FFontSpec.Charset = CharsetOf(V.AsIdent(P), P);
    else if (P == "Font.Color")
        (void)SystemColorIndex(V.AsIdent(P), P);  // drawn in the system's text colour
    else if (P == "Font.Height")
        FFontSpec.Height = V.AsInteger(P);
    else if (P == "Font.Name")
        FFontSpec.Name = V.AsString(P);
    else if (P == "Font.Style") {
        if (!V.AsSet(P).empty()) WrongStoredValue(P);  // plain text only
    } else if (P == "PixelsPerInch")
        FPixelsPerInch = V.AsInteger(P);
    else if (P == "TextHeight")
        (void)V.AsInteger(P);
    else if (P == "OnShow")
        OnShow = FindMethod(V.AsIdent(P));
    else if (P == "BorderStyle") {
        const std::string& S = V.AsIdent(P);
        if (S == "bsNone")
            FBorderStyle = bsNone;
        else if (S == "bsSingle")
            FBorderStyle = bsSingle;
        else if (S == "bsSizeable")
            FBorderStyle = bsSizeable;
        else if (S == "bsDialog")
            FBorderStyle = bsDialog;
        else
            WrongStoredValue(P);
    } else if (P == "BorderIcons") {
        // The stored set replaces the default icons instead of adding to them, so an empty set
        // leaves the form with none.
        FBorderIcons = 0;
        for (const std::string& S : V.AsSet(P)) {
            if (S == "biSystemMenu")
                FBorderIcons |= biSystemMenu;
            else if (S == "biMinimize")
                FBorderIcons |= biMinimize;
            else if (S == "biMaximize")
                FBorderIcons |= biMaximize;
            else if (S == "biHelp")
                FBorderIcons |= biHelp;
            else
                WrongStoredValue(P);
        }
    } else if (P == "Position") {
        const std::string& S = V.AsIdent(P);
        if (S == "poDesigned")
            FPosition = poDesigned;
        else if (S == "poDefault")
            FPosition = poDefault;
        else if (S == "poScreenCenter")
            FPosition = poScreenCenter;
        else if (S == "poDesktopCenter")
            FPosition = poDesktopCenter;
        else
            WrongStoredValue(P);
    } else
        return false;
    return true;
}

void TForm::CreateWindowHandle(const std::string& ClassName) {
    // A class registered with the wide function makes windows that keep their texts in UTF-16.
    const std::wstring WideClassName = plat::win32::Wide(ClassName);
    WNDCLASSW WC{};
    // A window class is registered once per name, so a later form of the same class shares its
    // icon and background, and the colour of the first one counts.
    if (!GetClassInfoW(Instance(), WideClassName.c_str(), &WC)) {
        WC.style = CS_DBLCLKS;
        WC.lpfnWndProc = &TForm::WndProc;
        WC.hInstance = Instance();
        WC.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        WC.hIcon = LoadIconW(Instance(), L"MAINICON");
        if (WC.hIcon == nullptr) WC.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        // Windows takes a system colour in place of a brush when it is given as index plus one,
        // since index 0 would look like no brush: COLOR_WINDOW, 5, is passed as 6. Such a value
        // needs no freeing.
        WC.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(FColor + 1));
        WC.lpszClassName = WideClassName.c_str();
        if (RegisterClassW(&WC) == 0) throw Exception("Cannot register the window class " + ClassName);
    }

    // The stored sizes are for the design resolution; a screen of another one scales them. The
    // window is made for the system's resolution, then laid out for its monitor's.
    int32_t Dpi = ScreenPixelsPerInch();

    // The form's background is not painted over its controls, which avoids flicker. WS_VISIBLE is
    // left out because SetVisible shows the window after OnShow has run.
    DWORD Style = WS_CLIPCHILDREN;
    DWORD ExStyle = 0;
    switch (FBorderStyle) {
        case bsNone: Style |= WS_POPUP; break;
        case bsSingle: Style |= WS_CAPTION | WS_BORDER; break;
        case bsDialog:
            Style |= WS_CAPTION | WS_BORDER;
            ExStyle |= WS_EX_DLGMODALFRAME;
            break;
        default: Style |= WS_CAPTION | WS_THICKFRAME; break;
    }
    // The minimise and maximise boxes appear only beside a system menu, so they are considered
    // inside this test, and a dialog does not get them at all.
    if (FBorderStyle != bsNone && (FBorderIcons & biSystemMenu) != 0) {
        Style |= WS_SYSMENU;
        if (FBorderStyle != bsDialog) {
            if (FBorderIcons & biMinimize) Style |= WS_MINIMIZEBOX;
            if (FBorderIcons & biMaximize) Style |= WS_MAXIMIZEBOX;
        }
    }
    // Works out the outer size and place for one resolution. A client width of 400 designed at 96
    // is 600 at 144; with an outer width of 616 on a 1920 screen, centring gives X = 652.
    const auto Place = [&](int32_t AtDpi, int32_t& X, int32_t& Y, SIZE& Size) {
        Size = OuterSize(MulDiv(FClientWidth, AtDpi, FPixelsPerInch), MulDiv(FClientHeight, AtDpi, FPixelsPerInch),
                         Style, ExStyle, AtDpi);
        X = FLeft;
        Y = FTop;
        if (FPosition == poScreenCenter || FPosition == poDesktopCenter) {
            X = (GetSystemMetrics(SM_CXSCREEN) - Size.cx) / 2;
            Y = (GetSystemMetrics(SM_CYSCREEN) - Size.cy) / 2;
        } else if (FPosition == poDefault) {
            X = Y = static_cast<int32_t>(CW_USEDEFAULT);
        }
    };
    int32_t X = 0, Y = 0;
    SIZE Size{};
    Place(Dpi, X, Y, Size);
    FHandle = CreateWindowExW(ExStyle, WideClassName.c_str(), plat::win32::Wide(FCaption).c_str(), Style, X, Y, Size.cx,
                              Size.cy, nullptr, nullptr, Instance(), nullptr);
    if (FHandle == nullptr) throw Exception("Cannot create the window " + Name());
    // Messages sent while the window was being created found no form here and got the default
    // handling, so the procedure has to cope with a null pointer.
    SetWindowLongPtrA(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // Only a window that exists is on a monitor, so the real resolution can be asked for no
    // earlier than this.
    const int32_t MonitorDpi = WindowPixelsPerInch(FHandle);
    if (MonitorDpi != Dpi) {
        Dpi = MonitorDpi;
        Place(Dpi, X, Y, Size);
        SetWindowPos(FHandle, nullptr, X, Y, Size.cx, Size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // ChangeDpi scales from this value, so it has to be the resolution the controls below are
    // created with.
    FDpi = Dpi;

    FFont = MessageFont(Dpi, FFontSpec, FPixelsPerInch);
    for (int32_t I = 0; I < ComponentCount(); ++I)
        if (auto* Control = dynamic_cast<TControl*>(Components(I)))
            Control->CreateHandle(FHandle, FFont, Dpi, FPixelsPerInch);
}

void TForm::ChangeDpi(int32_t NewDpi, const RECT& Suggested) {
    if (NewDpi <= 0) return;
    // The old font stays alive until every control has been given the new one, because the labels
    // go on using it until then.
    HFONT Old = FFont;
    FFont = MessageFont(NewDpi, FFontSpec, FPixelsPerInch);
    for (int32_t I = 0; I < ComponentCount(); ++I)
        if (auto* Control = dynamic_cast<TControl*>(Components(I))) Control->ScaleForDpi(FFont, NewDpi, FDpi);
    // Set only after the loop, which needs the former value as its divisor. A control 100 wide at
    // 96 becomes 150 at 144 and then 200 at 192, each step starting from the last.
    FDpi = NewDpi;
    // Where and how large Windows suggests: the window then stays under the pointer that moved it.
    SetWindowPos(FHandle, nullptr, Suggested.left, Suggested.top, Suggested.right - Suggested.left,
                 Suggested.bottom - Suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    if (Old != nullptr) DeleteObject(Old);
    // WM_SETFONT was sent without asking for a repaint, so the form and all its controls are
    // redrawn together here.
    RedrawWindow(FHandle, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void TForm::SetVisible(bool Value) {
    if (Value == FVisible) return;
    // Set before OnShow runs, so a handler that shows the form again returns at the test above and
    // does not start a second round. OnShow thus runs once for each change from hidden to visible.
    FVisible = Value;
    if (!Value) {
        ShowWindow(FHandle, SW_HIDE);
        return;
    }
    // OnShow runs before the window appears; whatever it raises is reported and the window
    // is shown all the same.
    try {
        DoShow();
    } catch (...) {
        Application->HandleException();
    }
    ShowWindow(FHandle, SW_SHOWNORMAL);
    UpdateWindow(FHandle);
}

void TForm::Show() {
    SetVisible(true);
    // Done even when the form was already visible, so calling Show again brings it to the front.
    SetForegroundWindow(FHandle);
}

void TForm::Close() {
    // The message is posted, so Close returns before anything happens and a form may close itself
    // from its own handler. It then takes the same path as the close button.
    if (FHandle != nullptr) PostMessageA(FHandle, WM_CLOSE, 0, 0);
}

void TForm::DoShow() {
    if (OnShow) OnShow(*this);
}

LRESULT CALLBACK TForm::WndProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    auto* Self = reinterpret_cast<TForm*>(GetWindowLongPtrA(Wnd, GWLP_USERDATA));
    // WM_CLOSE does not reach the default handling, which would destroy the window. The form and
    // its handle live on and can be shown again.
    if (Self != nullptr && Msg == WM_CLOSE) {
        // Closing the main window ends the program; another form is only hidden.
        Self->SetVisible(false);
        if (Application != nullptr && Application->MainForm() == Self) Application->Terminate();
        return 0;
    }
    if (Self != nullptr && Msg == WM_DPICHANGED) {
        // Moved to a monitor of another resolution (or the user changed it): laid out anew.
        try {
            // The high word holds the new vertical resolution, which equals the horizontal one,
            // and LParam points to the rectangle Windows proposes.
            Self->ChangeDpi(HIWORD(WParam), *reinterpret_cast<const RECT*>(LParam));
        } catch (...) {
            Application->HandleException();
        }
        return 0;
    }
    return DefWindowProcW(Wnd, Msg, WParam, LParam);
}

// ---- Application ------------------------------------------------------------------------------

void TApplication::Initialize() { FTerminated = false; }

void TApplication::Run() {
    MSG Msg;
    for (;;) {
        // The result is 0 for WM_QUIT and -1 for an error, so testing it as a plain boolean would
        // go on with an invalid message.
        const BOOL Got = GetMessageW(&Msg, nullptr, 0, 0);
        if (Got == 0 || Got == -1) break;
        TranslateMessage(&Msg);
        DispatchMessageW(&Msg);
    }
    FTerminated = true;
}

// Only requests the end: the loop in Run stops when it reaches the quit message, while the flag is
// set at once.
void TApplication::Terminate() {
    FTerminated = true;
    PostQuitMessage(0);
}

// Empties the queue and returns without waiting. Handlers run inside this call, so the caller has
// to expect clicks, timers and even a close in the middle of its own work.
void TApplication::ProcessMessages() {
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
        if (Msg.message == WM_QUIT) {
            // Keep the request for the main loop.
            PostQuitMessage(static_cast<int>(Msg.wParam));
            FTerminated = true;
            // Without leaving the loop here, the quit message just posted would be fetched and
            // posted again without end.
            break;
        }
        TranslateMessage(&Msg);
        DispatchMessageW(&Msg);
    }
}

void TApplication::ProcessPaintMessages() {
    // A window paints itself on WM_PAINT and so leaves the queue; the bound keeps a window that
    // never does from holding the caller here.
    MSG Msg;
    // Takes only WM_PAINT, so windows are refreshed while queued clicks, keys and timers wait for
    // the main loop.
    for (int I = 0; I < 256 && PeekMessageA(&Msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++I) DispatchMessageA(&Msg);
}

std::string TApplication::Title() const {
    if (!FTitle.empty()) return FTitle;
    std::string Name = plat::ModuleFileName();
    const size_t Slash = Name.find_last_of("\\:/");
    // The folder is cut off before the dot is looked for, since a folder name may contain one.
    // "C:\Tools\pack.v2.exe" becomes "pack.v2.exe" and then "pack.v2", as only the last extension
    // goes.
    if (Slash != std::string::npos) Name.erase(0, Slash + 1);
    const size_t Dot = Name.rfind('.');
    if (Dot != std::string::npos) Name.erase(Dot);
    return Name;
}

void TApplication::ShowException(const std::exception& E) {
    MessageBoxW(nullptr, plat::win32::Wide(ErrorBoxText(E.what())).c_str(), plat::win32::Wide(Title()).c_str(),
                MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

void TApplication::HandleException() {
    try {
        // Throws the current exception again to learn its type, so this may be called only from
        // inside a catch block; with no exception being handled the program would be terminated.
        throw;
    } catch (const std::exception& E) {
        ShowException(E);
    } catch (...) {
        ShowException(Exception("Unknown error"));
    }
}

std::string ErrorBoxText(const std::string& Message) {
    std::string Text = Message;
    // Adds a full stop after a last byte above '.', such as a letter or digit: "Disk full" becomes
    // "Disk full.", while "Disk full!" stays. The casts matter for UTF-8, whose bytes from 0x80 up
    // would be negative in a signed char.
    if (!Text.empty() && static_cast<unsigned char>(Text.back()) > static_cast<unsigned char>('.')) Text += '.';
    return Text;
}

void ShowMessage(const std::string& Text) {
    // Works without an application object too, in which case the title is passed as empty text.
    const std::string Title = Application != nullptr ? Application->Title() : std::string();
    MessageBoxW(nullptr, plat::win32::Wide(Text).c_str(), plat::win32::Wide(Title).c_str(), MB_OK | MB_TASKMODAL);
}
