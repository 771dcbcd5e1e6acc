#include "tools/qunzip_text.h"

#include <algorithm>
#include <cstdio>

#include "common/AbSrMgr.h"
#include "component/AbBase.h"
#include "platform/Crypto.h"
#include "platform/Platform.h"
#include "platform/SysUtils.h"
#include "unzip/AbMethods.h"

namespace {

// The archive message table's text for a method no row names.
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
    const TAbMethod* const M = AbFindMethod(Method);
    if (M != nullptr && M->NameId != 0) return ArchiveStrings().GetAsString(M->NameId);
    if (M != nullptr) return M->Name;
    return ArchiveStrings().GetAsString(UnknownMethodId) + " (" + std::to_string(Method) + ")";
}

const std::vector<uint16_t>& MethodsRead() {
    // The rows of the method table with a decoder, in the order of their numbers.
    static const std::vector<uint16_t> Methods = [] {
        std::vector<uint16_t> Numbers;
        for (size_t I = 0; I < AbMethodCount; ++I)
            if (AbMethods[I].Decode != nullptr) Numbers.push_back(AbMethods[I].Number);
        std::sort(Numbers.begin(), Numbers.end());
        return Numbers;
    }();
    return Methods;
}

std::string VersionText() {
    std::string Methods;
    for (const uint16_t M : MethodsRead()) Methods += (Methods.empty() ? "" : ", ") + MethodName(M);
    return "qunzip " + std::string(AbVersionS) + "\n" + "Methods:    " + Methods + "\n" +
           "Encryption: ZipCrypto (traditional PKWARE), WinZip AES-128, AES-192 and AES-256\n" +
           "Library:    " + plat::CryptoLibraryName() + "\n";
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
