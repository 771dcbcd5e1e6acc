// l: the items as a table, with the archive comment and the items' comments under -v.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/qunzip_session.h"
#include "tools/qunzip_text.h"
#include "zip/Abziptyp.h"

namespace {

// Column captions of the archive message table.
constexpr int32_t CaptionName = 250;
constexpr int32_t CaptionSize = 251;
constexpr int32_t CaptionPacked = 252;
constexpr int32_t CaptionMethod = 254;
constexpr int32_t CaptionDate = 256;
constexpr int32_t CaptionTime = 257;
constexpr int32_t CaptionCRC = 258;
constexpr int32_t CaptionEncrypted = 259;

std::string PadLeft(const std::string& Text, size_t Width) {
    return Text.size() >= Width ? Text : std::string(Width - Text.size(), ' ') + Text;
}

std::string PadRight(const std::string& Text, size_t Width) {
    return Text.size() >= Width ? Text : Text + std::string(Width - Text.size(), ' ');
}

std::string Hex8(uint32_t Value) {
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%08x", static_cast<unsigned>(Value));
    return Buf;
}

// The share of the size that compression saved, as unzip shows it: "62%", "0%" for an empty
// item, negative when the packed data is larger.
std::string RatioText(uint64_t Size, uint64_t Packed) {
    if (Size == 0) return "0%";
    const double Saved = 100.0 * (static_cast<double>(Size) - static_cast<double>(Packed)) / static_cast<double>(Size);
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%.0f%%", Saved);
    return Buf;
}

}  // namespace

int TQunzipSession::List() {
    struct TRow {
        std::string Size, Packed, Ratio, Method, Date, Time, CRC, Encrypted, Name;
    };
    const bool Verbose = FOptions.Verbose;
    std::vector<TRow> Rows;
    std::vector<std::string> Comments;  // each row's item comment (-v)
    uint64_t TotalSize = 0;
    uint64_t TotalPacked = 0;
    const std::string Yes = "yes";
    const std::string No = "no";
    for (int32_t I = 0; I < ItemCount(); ++I) {
        TAbZipItem& Item = *FKit.ItemAt(I);
        if (!IsSelected(Item)) continue;
        Rows.push_back({std::to_string(Item.GetUncompressedSize()), std::to_string(Item.GetCompressedSize()),
                        RatioText(Item.GetUncompressedSize(), Item.GetCompressedSize()), ItemMethodName(Item),
                        DosDateText(Item.GetLastModFileDate()), DosTimeText(Item.GetLastModFileTime()),
                        Hex8(Item.GetCRC32()), Item.GetIsEncrypted() ? Yes : No, Printable(Item.GetFileName())});
        const TAbZipBytes Comment = Item.ItemInfo().FileComment();
        Comments.push_back(Comment ? Printable(*Comment) : std::string());
        TotalSize += Item.GetUncompressedSize();
        TotalPacked += Item.GetCompressedSize();
    }
    const TRow Head{Caption(CaptionSize),   Caption(CaptionPacked),    "Ratio",
                    Caption(CaptionMethod), Caption(CaptionDate),      Caption(CaptionTime),
                    Caption(CaptionCRC),    Caption(CaptionEncrypted), Caption(CaptionName)};
    const TRow Total{std::to_string(TotalSize),
                     std::to_string(TotalPacked),
                     RatioText(TotalSize, TotalPacked),
                     "",
                     "",
                     "",
                     "",
                     "",
                     std::to_string(Rows.size()) + (Rows.size() == 1 ? " item" : " items")};

    TRow W{};  // widths, as the lengths of dash runs
    auto Widen = [](std::string& Dashes, const std::string& Text) {
        if (Text.size() > Dashes.size()) Dashes.assign(Text.size(), '-');
    };
    auto WidenRow = [&](const TRow& R, bool WithName) {
        Widen(W.Size, R.Size), Widen(W.Packed, R.Packed), Widen(W.Ratio, R.Ratio), Widen(W.Method, R.Method);
        Widen(W.Date, R.Date), Widen(W.Time, R.Time), Widen(W.CRC, R.CRC), Widen(W.Encrypted, R.Encrypted);
        if (WithName) Widen(W.Name, R.Name);
    };
    WidenRow(Head, true);
    WidenRow(Total, true);
    for (const TRow& R : Rows) WidenRow(R, false);
    // The name comes last and unpadded, so that names with blanks stay whole. The ratio column
    // only with -v, as unzip -v has it and unzip -l does not.
    auto Line = [&W, Verbose](const TRow& R) {
        return PadLeft(R.Size, W.Size.size()) + "  " + PadLeft(R.Packed, W.Packed.size()) + "  " +
               (Verbose ? PadLeft(R.Ratio, W.Ratio.size()) + "  " : std::string()) +
               PadRight(R.Method, W.Method.size()) + "  " + PadRight(R.Date, W.Date.size()) + "  " +
               PadRight(R.Time, W.Time.size()) + "  " + PadRight(R.CRC, W.CRC.size()) + "  " +
               PadRight(R.Encrypted, W.Encrypted.size()) + "  " + R.Name;
    };
    const TRow Rule{W.Size, W.Packed, W.Ratio, W.Method, W.Date, W.Time, W.CRC, W.Encrypted, W.Name};
    const TRow TotalRule{W.Size, W.Packed, W.Ratio, "", "", "", "", "", W.Name};
    if (Verbose && !FEmptyArchive) {
        const std::string Comment = FKit.ZipArchive()->ZipfileComment();
        if (!Comment.empty()) {
            // Each line of the comment as it is, its control characters shown (a comment may
            // hold anything, terminal codes included).
            size_t Start = 0;
            while (Start <= Comment.size()) {
                size_t End = Comment.find('\n', Start);
                if (End == std::string::npos) End = Comment.size();
                std::string Text = Comment.substr(Start, End - Start);
                if (!Text.empty() && Text.back() == '\r') Text.pop_back();
                if (End < Comment.size() || !Text.empty()) FConsole.Out(Printable(Text));
                Start = End + 1;
            }
            FConsole.Out("");
        }
    }
    FConsole.Out(Line(Head));
    FConsole.Out(Line(Rule));
    for (size_t I = 0; I < Rows.size(); ++I) {
        FConsole.Out(Line(Rows[I]));
        if (Verbose && !Comments[I].empty()) FConsole.Out("    " + Comments[I]);
    }
    FConsole.Out(Line(TotalRule));
    FConsole.Out(Line(Total));
    return QunzipExit::Ok;
}
