// Small shared helpers of the archive code.
//
// CRC-32. The zip CRC is the reflected CRC with polynomial 0xEDB88320: per byte,
// crc = T[(crc ^ b) & 0xFF] ^ (crc >> 8), with T the 256-entry table below. That loop does one
// dependent table lookup per byte, so its speed is bound by load latency. UpdateCRC32 runs
// "slicing by eight" instead: it XORs the register into the next 8 input bytes and looks each
// of those 8 bytes up in its own table, T_k[n] being the effect of byte n followed by k zero
// bytes. The 8 lookups are independent of each other and the register only passes through
// once every 8 bytes. The result is bit for bit the byte-wise loop's, which still handles the
// tail (and UpdateCRC32Byte). T_0 is the standard zip table, written out as constant data;
// T_1..T_7 follow from it and are computed by the compiler, so they are constant data too.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"
#include "platform/SysUtils.h"

// ---- CRC-32 ----------------------------------------------------------------------------------

// The standard zip CRC table: entry n is byte n shifted eight times through 0xEDB88320.
constexpr uint32_t AbCrc32Table[256] = {
    0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F, 0xE963A535, 0x9E6495A3, 0x0EDB8832,
    0x79DCB8A4, 0xE0D5E91E, 0x97D2D988, 0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91, 0x1DB71064, 0x6AB020F2,
    0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7, 0x136C9856, 0x646BA8C0, 0xFD62F97A,
    0x8A65C9EC, 0x14015C4F, 0x63066CD9, 0xFA0F3D63, 0x8D080DF5, 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172,
    0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B, 0x35B5A8FA, 0x42B2986C, 0xDBBBC9D6, 0xACBCF940, 0x32D86CE3,
    0x45DF5C75, 0xDCD60DCF, 0xABD13D59, 0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423,
    0xCFBA9599, 0xB8BDA50F, 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924, 0x2F6F7C87, 0x58684C11, 0xC1611DAB,
    0xB6662D3D, 0x76DC4190, 0x01DB7106, 0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D, 0x91646C97, 0xE6635C01, 0x6B6B51F4,
    0x1C6C6162, 0x856530D8, 0xF262004E, 0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457, 0x65B0D9C6, 0x12B7E950,
    0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65, 0x4DB26158, 0x3AB551CE, 0xA3BC0074,
    0xD4BB30E2, 0x4ADFA541, 0x3DD895D7, 0xA4D1C46D, 0xD3D6F4FB, 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0,
    0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9, 0x5005713C, 0x270241AA, 0xBE0B1010, 0xC90C2086, 0x5768B525,
    0x206F85B3, 0xB966D409, 0xCE61E49F, 0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81,
    0xB7BD5C3B, 0xC0BA6CAD, 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A, 0xEAD54739, 0x9DD277AF, 0x04DB2615,
    0x73DC1683, 0xE3630B12, 0x94643B84, 0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB, 0x196C3671, 0x6E6B06E7, 0xFED41B76,
    0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC, 0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5, 0xD6D6A3E8, 0xA1D1937E,
    0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B, 0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6,
    0x41047A60, 0xDF60EFC3, 0xA867DF55, 0x316E8EEF, 0x4669BE79, 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236,
    0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F, 0xC5BA3BBE, 0xB2BD0B28, 0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7,
    0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D, 0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F,
    0x72076785, 0x05005713, 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38, 0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7,
    0x0BDBDF21, 0x86D3D2D4, 0xF1D4E242, 0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69, 0x616BFFD3, 0x166CCF45, 0xA00AE278,
    0xD70DD2EE, 0x4E048354, 0x3903B3C2, 0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB, 0xAED16A4A, 0xD9D65ADC,
    0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9, 0xBDBDF21C, 0xCABAC28A, 0x53B39330,
    0x24B4A3A6, 0xBAD03605, 0xCDD70693, 0x54DE5729, 0x23D967BF, 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94,
    0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};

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

using TCrcSlices = std::array<std::array<uint32_t, 256>, 8>;

constexpr TCrcSlices MakeCrcSlices() {
    TCrcSlices T{};
    for (int N = 0; N < 256; ++N) T[0][N] = AbCrc32Table[N];
    for (int K = 1; K < 8; ++K)
        for (int N = 0; N < 256; ++N) T[K][N] = (T[K - 1][N] >> 8) ^ T[0][T[K - 1][N] & 0xFF];
    return T;
}

}  // namespace

// Each slice lives in read-only data; nothing is computed when the program runs.
constexpr TCrcSlices CrcSlices = MakeCrcSlices();
static_assert(CrcSlices[0][1] == 0x77073096 && CrcSlices[0][128] == 0xEDB88320 && CrcSlices[0][255] == 0x2D02EF8D,
              "not the zip CRC table");

void UpdateCRC32(uint32_t& CRC, const void* Buffer, uint32_t Count) {
    const uint8_t* P = static_cast<const uint8_t*>(Buffer);
    const auto& T = CrcSlices;
    uint32_t C = CRC;
    while (Count >= 8) {
        // Assembled byte by byte so the code is independent of the machine's byte order; the
        // compiler turns each into a single load on a little-endian machine.
        const uint32_t Lo =
            C ^ (uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24));
        const uint32_t Hi = uint32_t(P[4]) | (uint32_t(P[5]) << 8) | (uint32_t(P[6]) << 16) | (uint32_t(P[7]) << 24);
        C = T[7][Lo & 0xFF] ^ T[6][(Lo >> 8) & 0xFF] ^ T[5][(Lo >> 16) & 0xFF] ^ T[4][Lo >> 24] ^ T[3][Hi & 0xFF] ^
            T[2][(Hi >> 8) & 0xFF] ^ T[1][(Hi >> 16) & 0xFF] ^ T[0][Hi >> 24];
        P += 8;
        Count -= 8;
    }
    while (Count-- > 0) C = AbCrc32Table[(C ^ *P++) & 0xFF] ^ (C >> 8);
    CRC = C;
}

uint32_t UpdateCRC32Byte(uint8_t Value, uint32_t CRC) { return AbCrc32Table[(CRC ^ Value) & 0xFF] ^ (CRC >> 8); }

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

void Reverse16(uint32_t& Value) {
    Value = (Value & 0xFFFF0000u) | (uint32_t(AbReverseBits[Value & 0xFF]) << 8) | AbReverseBits[(Value >> 8) & 0xFF];
}

// ---- Progress --------------------------------------------------------------------------------

uint8_t Percentage(int32_t Done, int32_t Total) {
    // Large totals are counted in units of 256 (rounded) first. The shift works on the
    // unsigned form of the counts; a Total of 2^31 or more is negative and not scaled.
    constexpr int32_t ScaleAbove = 16384000;
    if (Total > ScaleAbove) {
        Done = int32_t((uint32_t(Done) + 128) >> 8);
        Total = int32_t((uint32_t(Total) + 128) >> 8);
    }
    if (Total <= 0) return 0;
    if (Done < Total) return uint8_t(int64_t(Done) * 100 / Total);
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

    char Digits[3];
    std::snprintf(Digits, sizeof Digits, "%02u", unsigned(ImageNumber % 100));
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
