// The few pieces of a window framework that the launcher stands on: the application object
// with its message loop and error box, forms built from a stored form carried as a resource
// (read by StoredForm.h), labels, timers and the simple message box.
//
// The form class binds its fields (Label1 ...) and methods (FormShow ...) by name before
// loading; classes that a stored form may name are registered with a creator and a property
// setter. An unknown class, property or method is an error, so a stored form that drifts from
// the code fails loudly instead of being half applied.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Component.h"
#include "platform/SysUtils.h"
#include "platform/win32/StoredForm.h"

// ---- Stored forms -------------------------------------------------------------------------

class TForm;

// What the reader needs to know about a class a stored form may name. SetProperty returns
// false for a property the class does not have.
struct TComponentClass {
    std::function<TComponent*(TComponent* Owner)> Create;
    std::function<bool(TComponent& Instance, const std::string& Property, const TStoredValue& Value, TForm& Root)>
        SetProperty;
};
void RegisterComponentClass(const std::string& ClassName, TComponentClass Class);

// ---- Controls -----------------------------------------------------------------------------

// A font as forms store it: height in pixels at the form's design resolution (negative: the
// character height), face name, character set, colour.
struct TFontSpec {
    int32_t Height = -11;
    std::string Name = "MS Sans Serif";
    int32_t Charset = DEFAULT_CHARSET;
    COLORREF Color = 0;  // clWindowText resolves to the system colour at paint time
};

// A control placed on a form; the form creates its window.
class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner) : TComponent(AOwner) {}
    ~TControl() override;

    int32_t Left() const { return FLeft; }
    int32_t Top() const { return FTop; }
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    void SetBounds(int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight);
    HWND Handle() const { return FHandle; }

    // Called by the form once its own window exists. Scale is the ratio of the screen's
    // resolution to the form's design resolution (numerator, denominator).
    virtual void CreateHandle(HWND Parent, HFONT Font, int32_t ScaleNum, int32_t ScaleDen) = 0;
    // Once made: the form's resolution changed by ScaleNum / ScaleDen, its font is now Font.
    virtual void ScaleForDpi(HFONT Font, int32_t ScaleNum, int32_t ScaleDen);

protected:
    int32_t FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
    HWND FHandle = nullptr;
};

// A line of text. With AutoSize (the default) it takes the size its caption needs in its font,
// so a longer status text is never clipped.
class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner) : TControl(AOwner) {}

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& Value);
    bool AutoSize() const { return FAutoSize; }
    void SetAutoSize(bool Value);

    void CreateHandle(HWND Parent, HFONT Font, int32_t ScaleNum, int32_t ScaleDen) override;
    void ScaleForDpi(HFONT Font, int32_t ScaleNum, int32_t ScaleDen) override;

private:
    void AdjustSize();

    std::string FCaption;
    bool FAutoSize = true;
    HFONT FFont = nullptr;  // the form's
};

// The common-controls progress bar, filled in Steps steps (0 to Max). A new position is
// painted at once, so the bar moves also while the program's own thread is busy.
class TProgressBar : public TControl {
public:
    explicit TProgressBar(TComponent* AOwner, int32_t Max = 100) : TControl(AOwner), FMax(Max) {}

    int32_t Max() const { return FMax; }
    int32_t Position() const { return FPosition; }
    void SetPosition(int32_t Value);
    // A bar that is not visible keeps its position and shows it once made visible.
    bool Visible() const { return FVisible; }
    void SetVisible(bool Value);

    void CreateHandle(HWND Parent, HFONT Font, int32_t ScaleNum, int32_t ScaleDen) override;

private:
    int32_t FMax;
    int32_t FPosition = 0;
    bool FVisible = true;
};

// Calls OnTimer every Interval milliseconds while enabled. Works through a hidden
// message-only window, so it needs no form.
class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner) : TComponent(AOwner) {}
    ~TTimer() override;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    uint32_t Interval() const { return FInterval; }
    void SetInterval(uint32_t Value);
    TNotifyEvent OnTimer;

protected:
    void Loaded() override;

private:
    void UpdateTimer();
    static LRESULT CALLBACK WndProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

    bool FEnabled = true;
    uint32_t FInterval = 1000;
    HWND FWindow = nullptr;
};

// ---- Forms --------------------------------------------------------------------------------

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TBorderIcon : uint32_t { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
enum TPosition { poDesigned, poDefault, poScreenCenter, poDesktopCenter, poMainFormCenter };

// A top-level window made from a stored form. A derived class binds its fields and methods in
// its constructor and then calls LoadStoredForm; when the stored form says Visible, the form
// is shown right there: OnShow runs first (an error leaving it goes to the application's error
// box), then the window appears.
class TForm : public TComponent {
public:
    explicit TForm(TComponent* AOwner) : TComponent(AOwner) {}
    ~TForm() override;

    HWND Handle() const { return FHandle; }
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& Value);
    bool Visible() const { return FVisible; }
    void Show();
    void Close();

    TNotifyEvent OnShow;

    // For property setters: the method the stored form names.
    TNotifyEvent FindMethod(const std::string& MethodName) const;

protected:
    // Binds a component of the stored form to a field of the derived class.
    template <class T>
    void DefineField(const std::string& ComponentName, T*& Field) {
        FFields[ComponentName] = [&Field, ComponentName](TComponent* C) {
            T* Typed = dynamic_cast<T*>(C);
            if (Typed == nullptr) throw EReadError("Field " + ComponentName + " does not fit the stored class");
            Field = Typed;
        };
    }
    void DefineMethod(const std::string& MethodName, TNotifyEvent Method) { FMethods[MethodName] = std::move(Method); }
    // Reads the stored form from the program's raw-data resource ResourceName (or from Text),
    // creates its components, creates the window and shows it when the form is visible.
    void LoadStoredForm(const std::string& ResourceName);
    void LoadStoredFormText(const std::string& Text);

    virtual void DoShow();

private:
    bool SetFormProperty(const std::string& Property, const TStoredValue& Value);
    void ReadChild(const TStoredObject& Object);
    void CreateWindowHandle(const std::string& ClassName);
    // WM_DPICHANGED: the font and the controls for NewDpi, the window where Windows suggests.
    void ChangeDpi(int32_t NewDpi, const RECT& Suggested);
    void SetVisible(bool Value);
    static LRESULT CALLBACK WndProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

    std::map<std::string, std::function<void(TComponent*)>> FFields;
    std::map<std::string, TNotifyEvent> FMethods;

    HWND FHandle = nullptr;
    HFONT FFont = nullptr;
    std::string FCaption;
    bool FVisible = false;
    bool FShowing = false;
    // Stored properties.
    int32_t FLeft = 0, FTop = 0, FClientWidth = 0, FClientHeight = 0;
    TFormBorderStyle FBorderStyle = bsSizeable;
    uint32_t FBorderIcons = biSystemMenu | biMinimize | biMaximize;
    TPosition FPosition = poDesigned;
    int32_t FColor = COLOR_BTNFACE;  // a system colour index
    TFontSpec FFontSpec;
    int32_t FPixelsPerInch = 96;
    // The resolution the window is laid out for: its monitor's.
    int32_t FDpi = 96;
};

// ---- Application --------------------------------------------------------------------------

class TApplication : public TComponent {
public:
    TApplication() : TComponent(nullptr) {}

    void Initialize();
    // Creates a form owned by the application; the first one becomes the main form. The
    // reference is set once the form's construction (and so its first showing) has returned.
    template <class T>
    void CreateForm(T*& Reference) {
        T* Form = new T(this);
        Reference = Form;
        if (FMainForm == nullptr) FMainForm = Form;
    }
    // The message loop, until a quit request arrives.
    void Run();
    // Asks the message loop to end.
    void Terminate();
    void ProcessMessages();
    // Paints what waits to be painted and handles nothing else: for work that runs inside an
    // event, where input, a timer or a close request would re-enter the program half-way.
    void ProcessPaintMessages();
    bool Terminated() const { return FTerminated; }
    TForm* MainForm() const { return FMainForm; }

    // The program's file name without folder and extension, unless set.
    std::string Title() const;
    void SetTitle(const std::string& Value) { FTitle = Value; }

    // The error box: the message (with "." added when its last character sorts after "."),
    // the application's title as caption, error icon, OK.
    void ShowException(const std::exception& E);
    // Shows the exception being handled; call it from a catch block.
    void HandleException();

private:
    TForm* FMainForm = nullptr;
    std::string FTitle;
    bool FTerminated = false;
};

extern TApplication* Application;

// The simple message box: the text, the application's title, an OK button; modal. Works
// before the application object is initialised.
void ShowMessage(const std::string& Text);

// The text the error box shows for Message: "." appended when the last character sorts after
// "." (letters and digits do).
std::string ErrorBoxText(const std::string& Message);
