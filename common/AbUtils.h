// Small shared helpers of the archive code: processor level, progress percentage, mask matching, path
// splitting and folder creation, spanned image names, bit reversal and the archive lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- Processor-specific code ----------------------------------------------------------------
// The CRC-32 and inflate code have versions for newer processors, picked at run time. The
// environment variable AB_CPU_LEVEL caps what is used: 0 the portable code only, 1 up to
// carry-less multiplication on 128-bit registers (no AVX-512, no BMI2), unset or anything
// else all the processor has. It exists so that every version can be tested on one machine,
// and to rule a version out when hunting a fault.
int AbCpuLevel();

// What the processor (and, for AVX-512, the system, which must save the wide registers) offers,
// asked of the processor itself (cpuid, xgetbv) once per process; false off x86. Not capped by
// AbCpuLevel. Asked here rather than through the compiler's __builtin_cpu_supports, whose
// library part (every feature of every processor family) would be 5 KB of the launcher stub.
enum class TAbCpuFeature { Pclmul, Sse41, Bmi2, Avx512f, Vpclmulqdq };
bool AbCpuHas(TAbCpuFeature Feature);

// ---- Bits ----------------------------------------------------------------------------------
// Huffman and Shannon-Fano codes are defined most significant bit first but arrive in the
// stream first bit lowest, so decoders keep them reversed. Entry n is byte n reversed.
extern const uint8_t AbReverseBits[256];
// The low Length bits of Code (Length 1 to 16) in reverse order; the bits above them are not
// looked at.
inline uint32_t AbReverseCode(uint32_t Code, uint32_t Length) {
    const uint32_t Reversed16 = uint32_t(AbReverseBits[Code & 0xFF]) << 8 | AbReverseBits[(Code >> 8) & 0xFF];
    return Reversed16 >> (16 - Length);
}
// Reverses the order of the low 16 bits of Value in place; the high 16 bits stay.
inline void Reverse16(uint32_t& Value) { Value = (Value & 0xFFFF0000u) | AbReverseCode(Value, 16); }

// ---- Progress ------------------------------------------------------------------------------
// 0..100. Totals above 16,384,000 are first scaled down to units of 256 (rounded). 64-bit, for
// the byte counts of items of up to 4 GB; a Done below 0 gives 0, one at or past Total 100.
uint8_t Percentage(int64_t Done, int64_t Total);

// ---- Masks and path names (backslashes as separators) -------------------------------------
bool MatchesMask(const std::string& Name, const std::string& Mask);
// Positions count from 1.
bool MatchWildcard(const std::string& Str, int32_t StrIndex, const std::string& Mask, int32_t MaskIndex);
// The matcher behind MatchWildcard, for one name and one mask. Each star of the mask
// remembers the earliest name position from which the rest of the mask failed to match, so
// that no star tries a place twice and no mask, however many stars it has, takes time
// exponential in the name's length. Steps counts the positions stepped over and tried, a
// measure of the work done.
class TAbWildcardMatcher {
public:
    TAbWildcardMatcher(const std::string& Str, const std::string& Mask);
    bool Match(int32_t StrIndex, int32_t MaskIndex);
    int64_t Steps() const { return FSteps; }

private:
    const std::string& FStr;
    const std::string& FMask;
    int32_t FLS;
    int32_t FLM;
    std::vector<int32_t> FFailedFrom;  // by mask position (stars only), made on the first star
    int64_t FSteps = 0;
};

// Splits into drive ("C:" or "\\server\share"), folder part and last component. Drive is left
// untouched when the name has none.
void ParseFileName(const std::string& FileName, std::string& Drive, std::string& Path, std::string& Name);
void FixSlashes(std::string& Name);
bool IsExistingDirectory(const std::string& Path);
// Creates every missing level of a folder path, outermost first; raises EInOutError with the
// operating system's code for a level that cannot be created.
void CreateDirectoryPath(const std::string& Path);
bool IsRemovableDrive(const std::string& FileName);
// x.zip -> x.z01 for image 1 (in place).
void SpannedImageName(std::string& FileName, uint16_t ImageNumber);

// ---- Writing-side helpers the reading road needs -------------------------------------------
// Drops the drive (or server and share) of Name.
void StripDrive(std::string& Name);
// Removes leading "..\" groups.
void StripDots(std::string& Name);

// ---- The archive lock ------------------------------------------------------------------------
// Re-entrant; a real lock only once the process runs more than one thread.
class TAbPadLock {
public:
    TAbPadLock() = default;
    void SetLocked(bool Value);
    int32_t Count() const { return FCount; }

private:
    int32_t FCount = 0;
    std::recursive_mutex FLock;
};
