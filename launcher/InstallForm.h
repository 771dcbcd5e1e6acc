// The launcher's one window. Its show handler does the whole installation in one synchronous
// pass: reseller code, Windows folder, payload out to the temp folder, extraction, start of
// Setup.exe, and a timer that ends the program ten seconds later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Classes.h"
#include "component/AbMeterBar.h"
#include "component/AbZipKit.h"
#include "platform/win32/Forms.h"

class TInstallForm : public TForm {
public:
    explicit TInstallForm(TComponent* AOwner);

    // Components of the stored form.
    TLabel* Label1 = nullptr;
    TAbMeterBar* ProgressBar1 = nullptr;
    TTimer* Timer1 = nullptr;
    TAbZipKit* AbZipKit1 = nullptr;

    void FormShow(TComponent& Sender);
    // Extracts every file of the archive into the current folder. A payload that takes a
    // moment to unpack shows the window at once, with the progress bar under the label moving
    // as the items are done; the bar goes again when the extraction ends, however it ends.
    void ExtractPayload();
    // Writes the payload to ZipPath as a file made new and keeps it held (PayloadFile).
    void WritePayload(TCustomMemoryStream& Payload);
    // Once the window shows (during a long extraction), a new label is painted at once: the
    // message loop does not run before the show event ends.
    void PaintIfShown();
    void Timer1Timer(TComponent& Sender);

    // The program's file name without folder; the code cut from it; the Windows folder's
    // "temp" with one trailing backslash; the payload's path in it.
    std::string ProgramFileName;
    std::string ResellerCode;
    std::string TempFolder;
    std::string ZipPath;

    // The launcher works in a folder where every local user may create files, so it writes and
    // starts only files it made itself. The payload file is held from its creation to the end
    // of the extraction by a handle that lets others read it but not write, replace or delete
    // it; the extraction reads through that handle, which the zip component takes over and
    // closes when it lets go of the archive.
    std::unique_ptr<TFileStream> PayloadFile;
    // Setup.exe as the payload holds it, learnt during the extraction: whether it came out in
    // this run, and the CRC-32 and size that the file started must have.
    struct TSetupItem {
        bool Extracted = false;
        uint32_t CRC32 = 0;
        uint64_t Size = 0;
    } SetupItem;
};

extern TInstallForm* InstallForm;

// From this many bytes unpacked on, the window shows the extraction's progress; a smaller
// payload is out in a blink, and its window appears once the work is done, as it always has.
const uint64_t ProgressShownFromBytes = 4u << 20;

// The reseller code in a program's file name: the text between the first "-" and the first
// ".", empty when either is missing or the "." does not come at least two places later.
std::string ResellerCodeOf(const std::string& ProgramFileName);
