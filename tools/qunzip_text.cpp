#include "tools/qunzip_text.h"

#include <cstdio>

#include "common/AbSrMgr.h"
#include "platform/Platform.h"
#include "platform/SysUtils.h"

namespace {

// Ids of the archive message table.
constexpr int32_t MethodNameBase = 114;  // 114 "Stored" ... 124 "DCL Imploded", methods 0 to 10
constexpr uint8_t LastNamedMethod = 10;
constexpr int32_t UnknownMethodId = 126;

std::string TwoDigits(unsigned Value) {
    char Buf[8];
    std::snprintf(Buf, sizeof Buf, "%02u", Value);
    return Buf;
}

}  // namespace

std::string DosDateText(uint16_t Date) {
    char Buf[16];
    std::snprintf(Buf, sizeof Buf, "%04u-", 1980u + (Date >> 9));
    return Buf + TwoDigits((Date >> 5) & 0x0F) + "-" + TwoDigits(Date & 0x1F);
}

std::string DosTimeText(uint16_t Time) {
    return TwoDigits(Time >> 11) + ":" + TwoDigits((Time >> 5) & 0x3F) + ":" + TwoDigits((Time & 0x1F) * 2);
}

std::string MethodName(uint16_t Method) {
    if (Method <= LastNamedMethod) return ArchiveStrings().GetAsString(MethodNameBase + Method);
    // The methods that came after the message table was written, by their number in the zip
    // format; 20 is an early number for Zstandard, since moved to 93.
    static const struct {
        uint16_t Number;
        const char* Name;
    } Later[] = {{12, "BZip2"},   {14, "LZMA"}, {16, "IBM CMPSC"}, {18, "IBM TERSE"}, {19, "IBM LZ77"},
                 {20, "Zstd"},    {93, "Zstd"}, {94, "MP3"},       {95, "XZ"},        {96, "JPEG"},
                 {97, "WavPack"}, {98, "PPMd"}, {99, "AES"}};
    for (const auto& M : Later)
        if (M.Number == Method) return M.Name;
    return ArchiveStrings().GetAsString(UnknownMethodId) + " (" + std::to_string(Method) + ")";
}

std::string Printable(const std::string& Text) {
    std::string Shown;
    Shown.reserve(Text.size());
    for (const char C : Text) {
        const auto B = static_cast<unsigned char>(C);
        if (B < 0x20) {
            Shown += '^';
            Shown += static_cast<char>(B + 0x40);
        } else if (B == 0x7F) {
            Shown += "^?";
        } else {
            Shown += C;
        }
    }
    return Shown;
}

std::string ItemMethodName(const TAbZipItem& Item) {
    if (Item.CompressionMethod() == Ab_ZipAesMethod) {
        if (const auto Aes = Item.AesInfo(); Aes && Aes->Method <= 0xFF)
            return MethodName(Aes->Method) + " AES-" + std::to_string(8 * TAbAesDecoder::KeySizeOf(Aes->Strength));
    }
    return MethodName(Item.CompressionMethod());
}

std::string Caption(int32_t Id) { return ArchiveStrings().GetAsString(Id); }

std::string FailureText(TAbErrorClass ErrorClass, int32_t ErrorCode, const std::string& Target, bool Writing) {
    switch (ErrorClass) {
        case ecArchiveError: {
            std::string Text = ArchiveStrings().GetAsString(ErrorCode);
            // A code the table does not hold leaves the exception without a message; its
            // number is then all there is to tell.
            if (Text.empty()) Text = "archive error " + std::to_string(ErrorCode);
            return Text;
        }
        case ecInOutError: return plat::OsErrorText(ErrorCode) + " (system error " + std::to_string(ErrorCode) + ")";
        case ecFilerError:
            // Reading past the end of damaged or cut-off data is by far the usual cause; while a
            // file is written, a full disk gives the same class.
            return Writing ? std::string(SysConst::SReadError) + " or " + SysConst::SWriteError
                           : std::string(SysConst::SReadError);
        case ecFileCreateError: return Format(SysConst::SFCreateError, {Target});
        case ecFileOpenError: return Format(SysConst::SFOpenError, {Target});
        case ecUnused5:
        case ecOther: break;
    }
    return "unexpected error";
}
