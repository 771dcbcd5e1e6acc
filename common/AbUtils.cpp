// Small shared helpers of the archive code.
//
// Masks. MatchWildcard works on the two texts in place, recursing for a '*'. The two whole
// masks "*.*" and "*" are taken to match any non-empty name before the general rule, which
// is why they pick README as well as A.TXT. Tried naively, every '*' tries every place in the
// rest of the name, so a mask with k stars can cost name-length^k tries ("*A*A*A*A*A*B"
// against a long run of A's never ends). Whether the rest of the mask after a star matches
// from a name position depends on nothing but the two positions; and when a star has tried
// every place from some position on and failed, it fails from any later position too. So
// each star remembers the earliest position from which it failed and tries no place at or
// after it again: the answers are the plain recursion's, and each star tries each place of
// the name at most once, so the work is at most about (name length x mask length).

#include "common/AbUtils.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "platform/SysUtils.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

int AbCpuLevel() {
    static const int Level = [] {
        const char* Value = std::getenv("AB_CPU_LEVEL");
        if (Value != nullptr && std::strcmp(Value, "0") == 0) return 0;
        if (Value != nullptr && std::strcmp(Value, "1") == 0) return 1;
        return 2;
    }();
    return Level;
}

namespace {

// The feature bits AbCpuHas answers from, one bit per TAbCpuFeature.
uint32_t CpuFeatures() {
    uint32_t Found = 0;
#if defined(__x86_64__) || defined(__i386__)
    auto Set = [&Found](TAbCpuFeature F) { Found |= 1u << static_cast<int>(F); };
    unsigned A = 0, B = 0, C = 0, D = 0;
    if (!__get_cpuid(1, &A, &B, &C, &D)) return 0;
    if (C & bit_PCLMUL) Set(TAbCpuFeature::Pclmul);
    if (C & bit_SSE4_1) Set(TAbCpuFeature::Sse41);
    // Wide registers only count where the system saves them with the thread (XCR0): the SSE
    // and AVX states for the 256-bit carry-less multiply, those and the mask and both upper
    // ZMM states for AVX-512.
    bool AvxState = false, Avx512State = false;
    if (C & bit_OSXSAVE) {
        unsigned Lo = 0, Hi = 0;
        __asm__ volatile("xgetbv" : "=a"(Lo), "=d"(Hi) : "c"(0));
        AvxState = (Lo & 0x06) == 0x06;
        Avx512State = (Lo & 0xE6) == 0xE6;
    }
    if (__get_cpuid_count(7, 0, &A, &B, &C, &D)) {
        if (B & bit_BMI2) Set(TAbCpuFeature::Bmi2);
        if ((B & bit_AVX512F) && Avx512State) Set(TAbCpuFeature::Avx512f);
        if ((C & bit_VPCLMULQDQ) && AvxState) Set(TAbCpuFeature::Vpclmulqdq);
    }
#endif
    return Found;
}

}  // namespace

bool AbCpuHas(TAbCpuFeature Feature) {
    static const uint32_t Features = CpuFeatures();
    return (Features >> static_cast<int>(Feature)) & 1u;
}

// ---- Bits ------------------------------------------------------------------------------------

// Entry n is the byte n with its bit order reversed.
constexpr uint8_t AbReverseBits[256] = {
    0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0, 0x08, 0x88, 0x48,
    0xC8, 0x28, 0xA8, 0x68, 0xE8, 0x18, 0x98, 0x58, 0xD8, 0x38, 0xB8, 0x78, 0xF8, 0x04, 0x84, 0x44, 0xC4, 0x24, 0xA4,
    0x64, 0xE4, 0x14, 0x94, 0x54, 0xD4, 0x34, 0xB4, 0x74, 0xF4, 0x0C, 0x8C, 0x4C, 0xCC, 0x2C, 0xAC, 0x6C, 0xEC, 0x1C,
    0x9C, 0x5C, 0xDC, 0x3C, 0xBC, 0x7C, 0xFC, 0x02, 0x82, 0x42, 0xC2, 0x22, 0xA2, 0x62, 0xE2, 0x12, 0x92, 0x52, 0xD2,
    0x32, 0xB2, 0x72, 0xF2, 0x0A, 0x8A, 0x4A, 0xCA, 0x2A, 0xAA, 0x6A, 0xEA, 0x1A, 0x9A, 0x5A, 0xDA, 0x3A, 0xBA, 0x7A,
    0xFA, 0x06, 0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16, 0x96, 0x56, 0xD6, 0x36, 0xB6, 0x76, 0xF6, 0x0E, 0x8E,
    0x4E, 0xCE, 0x2E, 0xAE, 0x6E, 0xEE, 0x1E, 0x9E, 0x5E, 0xDE, 0x3E, 0xBE, 0x7E, 0xFE, 0x01, 0x81, 0x41, 0xC1, 0x21,
    0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1, 0x31, 0xB1, 0x71, 0xF1, 0x09, 0x89, 0x49, 0xC9, 0x29, 0xA9, 0x69, 0xE9,
    0x19, 0x99, 0x59, 0xD9, 0x39, 0xB9, 0x79, 0xF9, 0x05, 0x85, 0x45, 0xC5, 0x25, 0xA5, 0x65, 0xE5, 0x15, 0x95, 0x55,
    0xD5, 0x35, 0xB5, 0x75, 0xF5, 0x0D, 0x8D, 0x4D, 0xCD, 0x2D, 0xAD, 0x6D, 0xED, 0x1D, 0x9D, 0x5D, 0xDD, 0x3D, 0xBD,
    0x7D, 0xFD, 0x03, 0x83, 0x43, 0xC3, 0x23, 0xA3, 0x63, 0xE3, 0x13, 0x93, 0x53, 0xD3, 0x33, 0xB3, 0x73, 0xF3, 0x0B,
    0x8B, 0x4B, 0xCB, 0x2B, 0xAB, 0x6B, 0xEB, 0x1B, 0x9B, 0x5B, 0xDB, 0x3B, 0xBB, 0x7B, 0xFB, 0x07, 0x87, 0x47, 0xC7,
    0x27, 0xA7, 0x67, 0xE7, 0x17, 0x97, 0x57, 0xD7, 0x37, 0xB7, 0x77, 0xF7, 0x0F, 0x8F, 0x4F, 0xCF, 0x2F, 0xAF, 0x6F,
    0xEF, 0x1F, 0x9F, 0x5F, 0xDF, 0x3F, 0xBF, 0x7F, 0xFF,
};

// ---- Progress --------------------------------------------------------------------------------

uint8_t Percentage(int64_t Done, int64_t Total) {
    // Large totals are counted in units of 256 (rounded) first, as the meters have always been
    // fed, so that every percentage stays what it was for totals below 2 GB.
    constexpr int64_t ScaleAbove = 16384000;
    if (Total > ScaleAbove) {
        Done = (Done + 128) >> 8;
        Total = (Total + 128) >> 8;
    }
    if (Total <= 0 || Done <= 0) return 0;
    if (Done < Total) return uint8_t(Done * 100 / Total);
    return 100;
}

// ---- Masks and path names --------------------------------------------------------------------

namespace {

// Only ASCII letters change; bytes of other letters stay as they are, so their case matters.
std::string AsciiUpper(const std::string& S) {
    std::string U = S;
    for (char& Ch : U)
        if (Ch >= 'a' && Ch <= 'z') Ch = char(Ch - 'a' + 'A');
    return U;
}

// Position just past the last backslash or colon: the folder part is S[0, Split), the last
// component S[Split, end).
size_t FolderPartLength(const std::string& S) {
    const size_t P = S.find_last_of("\\:");
    return P == std::string::npos ? 0 : P + 1;
}

// Index of the N-th (1-based) backslash of S, or npos when S has fewer.
size_t NthBackslash(const std::string& S, int N) {
    size_t P = std::string::npos;
    for (size_t I = 0; I < S.size(); ++I) {
        if (S[I] == '\\' && --N == 0) {
            P = I;
            break;
        }
    }
    return P;
}

}  // namespace

TAbWildcardMatcher::TAbWildcardMatcher(const std::string& Str, const std::string& Mask)
    : FStr(Str), FMask(Mask), FLS(int32_t(Str.size())), FLM(int32_t(Mask.size())) {}

bool TAbWildcardMatcher::Match(int32_t StrIndex, int32_t MaskIndex) {
    int32_t S = StrIndex;
    int32_t M = MaskIndex;
    if (FLS == 0) return FLM == 0;
    if (M == 1 && (FMask == "*.*" || FMask == "*")) return true;
    if (FLM == 0) return S == FLS + 1;
    for (;;) {
        ++FSteps;
        if (S > FLS && M > FLM) return true;
        if (M > FLM) return false;
        const char MC = FMask[size_t(M - 1)];
        if (MC == '*') {
            if (M == FLM) return true;
            // The rest of the mask failed from every place at or after FailedFrom: tried once
            // from there, it would fail again.
            if (FFailedFrom.empty()) FFailedFrom.assign(size_t(FLM), FLS + 2);
            int32_t& FailedFrom = FFailedFrom[size_t(M - 1)];
            for (int32_t P = S; P <= FLS + 1 && P < FailedFrom; ++P) {
                ++FSteps;
                if (Match(P, M + 1)) return true;
            }
            FailedFrom = std::min(FailedFrom, S);
            return false;
        }
        if (S > FLS) return false;
        if (MC != '?' && MC != FStr[size_t(S - 1)]) return false;
        ++S;
        ++M;
    }
}

bool MatchWildcard(const std::string& Str, int32_t StrIndex, const std::string& Mask, int32_t MaskIndex) {
    return TAbWildcardMatcher(Str, Mask).Match(StrIndex, MaskIndex);
}

bool MatchesMask(const std::string& Name, const std::string& Mask) {
    const std::string N = AsciiUpper(Name);
    const std::string K = AsciiUpper(Mask);
    const size_t NSplit = FolderPartLength(N);
    const size_t KSplit = FolderPartLength(K);
    if (KSplit > 0 && !MatchWildcard(N.substr(0, NSplit), 1, K.substr(0, KSplit), 1)) return false;
    return MatchWildcard(N.substr(NSplit), 1, K.substr(KSplit), 1);
}

void FixSlashes(std::string& Name) {
    for (char& Ch : Name)
        if (Ch == '/') Ch = '\\';
}

void ParseFileName(const std::string& FileName, std::string& Drive, std::string& Path, std::string& Name) {
    std::string F = FileName;
    FixSlashes(F);
    const size_t Split = FolderPartLength(F);
    Name = F.substr(Split);
    Path = F.substr(0, Split);
    if (Path.find("\\\\") != std::string::npos) {
        // A network name: "\\server\share" is the drive, the folders follow its backslash.
        size_t K = NthBackslash(Path, 4);
        if (K == std::string::npos) K = Path.size();
        Drive = Path.substr(0, K);
        Path.erase(0, K + 1);
    } else if (const size_t Colon = Path.find(':'); Colon != std::string::npos) {
        Drive = Path.substr(0, Colon + 1);
        Path.erase(0, Colon + 1);
        if (!Path.empty() && Path[0] == '\\') Path.erase(0, 1);
    }
}

bool IsExistingDirectory(const std::string& Path) {
    if (Path.find_first_of("*?") != std::string::npos) return false;
    const int64_t Attributes = plat::GetFileAttributes(Path);
    if (Attributes == -1) return false;
    return (uint64_t(Attributes) & plat::faDirectory) != 0;
}

// Levels are cut at backslashes: the n-th backslash ends the level to create, outermost first.
// A drive path "C:\a\b" starts at n = 2 ("C:\a"); a network path "\\server\share\a" at n = 5
// ("\\server\share\a"). An absolute POSIX path arrives as "\tmp\a": its first backslash is the
// root, so n = 2 gives "\tmp", the first level below the root, just as "C:\a" is the first
// level below a drive. A relative path "a\b" (or "C:a\b") starts at n = 1 ("a").
void CreateDirectoryPath(const std::string& Path) {
    // Mostly only the last level is missing (an extraction makes folders parent first), and one
    // call makes it where the walk below looks at every level first. Anything else (the folder
    // is there, a level above is missing, the call fails for another reason) takes the walk,
    // which also names the error of the level that cannot be made.
    if (Path.find_first_of("*?") == std::string::npos && plat::CreateDir(Path)) return;
    if (IsExistingDirectory(Path)) return;
    const bool Network = Path.find("\\\\") != std::string::npos;
    const size_t AfterDrive = (Path.size() >= 2 && Path[1] == ':') ? 2 : 0;
    const bool Rooted = Path.size() > AfterDrive && Path[AfterDrive] == '\\';
    int N = Network ? 5 : (Rooted ? 2 : 1);
    for (;;) {
        const size_t End = NthBackslash(Path, N);
        const std::string Level = End == std::string::npos ? Path : Path.substr(0, End);
        if (!IsExistingDirectory(Level)) {
            int32_t OsError = 0;
            if (!plat::CreateDir(Level, &OsError)) throw EInOutError(plat::OsErrorText(OsError), OsError);
        }
        if (End == std::string::npos) break;
        ++N;
    }
}

bool IsRemovableDrive(const std::string& FileName) {
    const std::string Full = plat::ExpandFileName(FileName);
    const size_t Colon = Full.find(':');
    if (Colon == std::string::npos) return false;
    return plat::GetDriveType(Full.substr(0, Colon + 1)) == plat::TDriveType::Removable;
}

// The extension is the last component's: a dot in a folder name ("D:\v1.2\backup") does not
// start one.
void SpannedImageName(std::string& FileName, uint16_t ImageNumber) {
    const size_t Dot = FileName.find_last_of('.');
    const size_t Folder = FileName.find_last_of("\\/:");
    const bool HasExt = Dot != std::string::npos && (Folder == std::string::npos || Dot > Folder);
    const std::string Ext = HasExt ? FileName.substr(Dot, 4) : std::string();

    // Two digits by hand: printf's machinery would be the launcher's largest library part.
    const unsigned Number = ImageNumber % 100u;
    const char Digits[3] = {char('0' + Number / 10), char('0' + Number % 10), '\0'};
    const std::string NewExt = (Ext.size() > 1 ? Ext.substr(0, 2) : std::string(".")) + Digits;

    if (HasExt)
        FileName.replace(Dot, std::string::npos, NewExt);
    else
        FileName += NewExt;
}

void StripDrive(std::string& Name) {
    std::string Drive, Path, Last;
    ParseFileName(Name, Drive, Path, Last);
    Name = Path + Last;
}

void StripDots(std::string& Name) {
    while (Name.compare(0, 3, "..\\") == 0) Name.erase(0, 3);
}

// ---- The archive lock ------------------------------------------------------------------------

// While the program runs one thread there is no one to lock against, so the lock is neither
// taken nor counted. The flag is never cleared, so a take and its give-back always see the
// same answer once a second thread has started -- except a take made before that moment, which
// was not counted and so is not given back either.
void TAbPadLock::SetLocked(bool Value) {
    if (Value) {
        if (plat::IsMultiThread()) {
            FLock.lock();
            ++FCount;
        }
    } else if (FCount > 0) {
        --FCount;
        FLock.unlock();
    }
}
