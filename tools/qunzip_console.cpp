#include "tools/qunzip_console.h"

#include <algorithm>
#include <iostream>

#include "platform/Console.h"
#include "tools/qunzip_options.h"

namespace {

// Work shorter than this shows no progress at all; a drawn line is refreshed at most this often.
// QUNZIP_PROGRESS_DELAY_MS sets another delay (the tests use 0 to see the line at once, and
// every change of it: a fast item would otherwise finish between two redraws).
constexpr auto DefaultProgressDelay = std::chrono::milliseconds(400);
constexpr auto RedrawInterval = std::chrono::milliseconds(100);

std::chrono::milliseconds ProgressDelay() {
    const auto Value = QunzipEnvironmentCount("QUNZIP_PROGRESS_DELAY_MS");
    return Value ? std::chrono::milliseconds(*Value) : DefaultProgressDelay;
}

// "[######....]  60%": the meter's ten steps.
std::string Bar(uint8_t Value) {
    const int Steps = Value / 10;
    std::string Text = "[";
    Text.append(static_cast<size_t>(Steps), '#');
    Text.append(static_cast<size_t>(10 - Steps), '.');
    Text += "] ";
    const std::string Percent = std::to_string(Value) + "%";
    Text.append(4 - Percent.size(), ' ');
    return Text + Percent;
}

}  // namespace

void TTextMeter::DoProgress(uint8_t Progress) {
    const uint8_t Shown = Progress >= 100 ? 0 : Progress;
    if (FIsItem) FConsole.ItemProgressed(Progress >= 100 ? 100 : Progress);
    if (Shown == FValue) return;
    FValue = Shown;
    FConsole.Changed();
}

void TTextMeter::Reset() {
    FValue = 0;
    FConsole.Changed();
}

TQunzipConsole::TQunzipConsole(bool ProgressEnabled)
    : FShowProgress(ProgressEnabled && plat::IsConsole(plat::TConsoleStream::Output) &&
                    plat::IsConsole(plat::TConsoleStream::Error)),
      FItemMeter(*this, true),
      FArchiveMeter(*this, false),
      FDelay(ProgressDelay()),
      FStart(std::chrono::steady_clock::now()),
      FLastDraw(FStart) {}

TQunzipConsole::~TQunzipConsole() { Finish(); }

void TQunzipConsole::SetItemLabel(const std::string& Label) {
    FLabel = Label;
    Changed();
}

void TQunzipConsole::SetArchiveBytes(uint64_t Total) {
    FTotalBytes = Total;
    FDoneBytes = 0;
    FItemBytes = 0;
}

void TQunzipConsole::BeginItemBytes(uint64_t Size) { FItemBytes = Size; }

void TQunzipConsole::EndItemBytes() {
    FDoneBytes += FItemBytes;
    FItemBytes = 0;
    ItemProgressed(0);
}

void TQunzipConsole::ItemProgressed(uint8_t Percent) {
    if (FTotalBytes == 0) return;
    // In floating point: the byte counts may reach past what 64 bits hold once multiplied.
    const double Done = static_cast<double>(FDoneBytes) + static_cast<double>(FItemBytes) * Percent / 100.0;
    const auto Value = static_cast<uint8_t>(std::min(99.0, 100.0 * Done / static_cast<double>(FTotalBytes)));
    if (Value == FArchiveMeter.FValue) return;
    FArchiveMeter.FValue = Value;
    Changed();
}

void TQunzipConsole::Out(const std::string& Line) {
    Wipe();
    std::cout << Line << '\n' << std::flush;
    Changed();
}

void TQunzipConsole::Err(const std::string& Line) {
    Wipe();
    std::cout << std::flush;
    std::cerr << Line << '\n' << std::flush;
    Changed();
}

bool TQunzipConsole::Ask(const std::string& Question, std::string& Answer) {
    Wipe();
    std::cout << std::flush;
    std::cerr << Question << std::flush;
    return plat::ConsoleReadLine(Answer);
}

bool TQunzipConsole::AskSecret(const std::string& Question, std::string& Answer) {
    Wipe();
    std::cout << std::flush;
    return plat::ConsoleReadSecret(Question, Answer);
}

void TQunzipConsole::Changed() {
    if (!FShowProgress) return;
    const auto Now = std::chrono::steady_clock::now();
    if (Now - FStart < FDelay) return;
    if (FDrawnWidth != 0 && Now - FLastDraw < std::min<std::chrono::milliseconds>(RedrawInterval, FDelay)) return;
    FLastDraw = Now;
    Draw();
}

void TQunzipConsole::Finish() {
    Wipe();
    FShowProgress = false;
}

void TQunzipConsole::Wipe() {
    if (FDrawnWidth == 0) return;
    std::cerr << '\r' << std::string(FDrawnWidth, ' ') << '\r' << std::flush;
    FDrawnWidth = 0;
}

void TQunzipConsole::Draw() {
    std::string Line = Bar(FArchiveMeter.Value()) + "  " + Bar(FItemMeter.Value()) + "  ";
    // The last column stays free: writing into it wraps the cursor on some terminals.
    const size_t Width = static_cast<size_t>(plat::ConsoleWidth()) - 1;
    if (Line.size() < Width) {
        std::string Label = FLabel;
        const size_t Room = Width - Line.size();
        // The end of a long name tells more than its start.
        if (Label.size() > Room) {
            size_t From = Label.size() - std::min(Label.size(), Room > 3 ? Room - 3 : 0);
            // Never start inside a UTF-8 sequence.
            while (From < Label.size() && (static_cast<unsigned char>(Label[From]) & 0xC0) == 0x80) ++From;
            Label = Room > 3 ? "..." + Label.substr(From) : std::string();
        }
        Line += Label;
    } else {
        Line.resize(Width);
    }
    const size_t Old = FDrawnWidth;
    std::cerr << '\r' << Line;
    if (Old > Line.size()) std::cerr << std::string(Old - Line.size(), ' ') << '\r' << Line;
    std::cerr << std::flush;
    FDrawnWidth = std::max(Line.size(), size_t{1});
}
