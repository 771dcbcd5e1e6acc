// xz: the decoder of zip method 95.
//
// The container
// -------------
// The item's data is one or more xz streams, each optionally followed by stream padding (null
// bytes in groups of four). A stream is a 12-byte header (the magic FD '7' 'z' 'X' 'Z' 00, two
// flag bytes whose low nibble names the check, and the CRC-32 of the flags), blocks, an index
// and a 12-byte footer (the CRC-32 of what follows it, the index's size in units of four less
// one, the flags again, and "YZ"). A block is a header (its size in units of four less one in
// its first byte; flags giving the number of filters and whether the compressed and the
// uncompressed sizes follow, as variable-length integers of 7 bits a byte; each filter's id,
// the size of its properties and the properties; null padding; the CRC-32 of the header), the
// compressed data, null padding to a multiple of four, and the check of the block's output:
// none, CRC-32, CRC-64 (ECMA-182, as xz computes it) or SHA-256 (the platform's library). The
// index opens with a null byte where a block header's size would be, then the number of blocks
// and, for each, the size of its header, data and check together and its uncompressed size;
// null padding and its CRC-32 end it. Every one of these is checked: the CRCs, the padding,
// the sizes a block header declares against what the block made, the index against the blocks
// read, the footer against the header and the index. A check that does not match fails the
// item as a CRC-32 mismatch does; other damage as damaged data.
//
// The filters
// -----------
// A block lists up to four filters in the order they were applied when compressing, LZMA2
// always last; decoding runs them the other way round. Delta (each byte plus the byte
// distance 1 to 256 before it) and the x86 filter (the targets of calls and jumps, E8 and E9,
// made relative again; see X86Decode) are decoded here. The other branch filters (PowerPC,
// IA64, ARM, ARM-Thumb, SPARC, ARM64, RISC-V) are refused by name, as is a check type other
// than the four.
//
// LZMA2
// -----
// LZMA2 cuts an LZMA stream into chunks, each opening with a control byte: 0 ends the data, 1
// and 2 are up to 64 KB stored as they are (1 resetting the dictionary first), and 0x80 and up
// are LZMA chunks: the control byte's low five bits and two more bytes give the uncompressed
// size (up to 2 MB), two bytes the compressed size (up to 64 KB), and bits 5 and 6 what is
// reset first: nothing, the state (probabilities, distances), the state with new lc, lp and pb
// (a property byte follows), or all that and the dictionary. Each LZMA chunk starts a range
// coder of its own and ends with it finished (its code at zero, its bytes used to the last)
// and no match under way. The symbols are the LZMA decoder's own (AbLzmaCore.h): its run goes
// up to the chunk's end as it goes up to the item's size for method 14, into the same ring,
// which is sized as for LZMA by min(dictionary size, the item's size) and grows as output
// fills it. The dictionary outlives the blocks; each block starts by resetting it.
//
// Speed
// -----
// The LZMA run is the method 14 decoder's, unchanged. Each run's bytes go once through the
// check (CRC-64 by carry-less multiplication where the processor has it, else eight bytes a
// step through tables built on first use; CRC-32 by the engine's carry-less multiply) and to the pending buffer, from
// the ring directly when the block has no filter; a block with filters copies the run once and decodes the filters in
// place.
//
// Bounds
// ------
// Output stops at the item's size (the driver refuses a byte more); memory is the ring, the
// state (about 30 KB), one run's copy for filters, and the index's records, a few bytes per
// block of at least twelve bytes read. A chunk's sizes are checked against the bytes it used
// and made, so nothing spins: every chunk uses at least one byte of input.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "platform/Crypto.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbLzmaCore.h"

using namespace ablzma;

namespace {

// ---- CRC-64 ------------------------------------------------------------------------------------

// Eight tables of 256 entries: T[0] the byte's CRC, T[k] that of the byte followed by k nulls.
// Built on first use rather than stored: 16 KB that the launcher's stub need not carry.
struct TCrc64Tables {
    uint64_t T[8][256];
    TCrc64Tables() {
        constexpr uint64_t Poly = 0xC96C5795D7870F42u;
        for (uint32_t I = 0; I < 256; ++I) {
            uint64_t C = I;
            for (int J = 0; J < 8; ++J) C = (C >> 1) ^ (Poly & (0 - (C & 1)));
            T[0][I] = C;
        }
        for (int K = 1; K < 8; ++K)
            for (uint32_t I = 0; I < 256; ++I) T[K][I] = (T[K - 1][I] >> 8) ^ T[0][T[K - 1][I] & 0xFF];
    }
};

// On the heap: a static object would be computed by the compiler and stored whole.
const TCrc64Tables& Crc64Tables() {
    static const TCrc64Tables* const Tables = new TCrc64Tables;
    return *Tables;
}

// The register, uncomplemented (starts at ~0, complemented at the end).
uint64_t UpdateCrc64(uint64_t Crc, const uint8_t* P, size_t N) {
    const auto& T = Crc64Tables().T;
    while (N >= 8) {
        uint64_t W;
        std::memcpy(&W, P, 8);
        W ^= Crc;
        Crc = T[7][W & 0xFF] ^ T[6][(W >> 8) & 0xFF] ^ T[5][(W >> 16) & 0xFF] ^ T[4][(W >> 24) & 0xFF] ^
              T[3][(W >> 32) & 0xFF] ^ T[2][(W >> 40) & 0xFF] ^ T[1][(W >> 48) & 0xFF] ^ T[0][W >> 56];
        P += 8;
        N -= 8;
    }
    while (N-- > 0) Crc = T[0][(Crc ^ *P++) & 0xFF] ^ (Crc >> 8);
    return Crc;
}

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define AB_XZ_CLMUL 1

// The fold by carry-less multiplication, on processors that have it. Bit k of a 128-bit
// register (bytes in memory order) stands for x^(127-k): the register is the polynomial of 16
// message bytes, and a carry-less product of two such 64-bit halves is x times the product of
// their polynomials. A block of 128 bits that lies D bits before another is therefore folded
// into it as clmul(low half, x^(D+63) mod P) ^ clmul(high half, x^(D-1) mod P), which leaves the
// remainder of the whole unchanged. Four registers fold 64 bytes a step; at the end the last
// register's 16 bytes go through the table from a zero register, which is the remainder of
// all the bytes so far, and the tail after them too.
struct TCrc64Fold {
    alignas(16) uint64_t By512[2];  // x^575, x^511 mod P, reflected
    alignas(16) uint64_t By128[2];  // x^191, x^127 mod P
    TCrc64Fold() {
        // x^N mod P by shifting through the polynomial in its normal form, then reflected.
        auto Power = [](int N) {
            constexpr uint64_t Normal = 0x42F0E1EBA9EA3693u;
            uint64_t R = 1;
            for (int I = 0; I < N; ++I) R = (R << 1) ^ (Normal & (0 - (R >> 63)));
            uint64_t Reflected = 0;
            for (int I = 0; I < 64; ++I) Reflected |= ((R >> I) & 1) << (63 - I);
            return Reflected;
        };
        By512[0] = Power(575);
        By512[1] = Power(511);
        By128[0] = Power(191);
        By128[1] = Power(127);
    }
};

const TCrc64Fold& Crc64Fold() {
    static const TCrc64Fold* const Fold = new TCrc64Fold;
    return *Fold;
}

__attribute__((target("pclmul,sse2"))) inline __m128i FoldInto(__m128i X, __m128i K, __m128i Next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x00), _mm_clmulepi64_si128(X, K, 0x11)), Next);
}

// N at least 64.
__attribute__((target("pclmul,sse2"))) uint64_t Crc64Clmul(uint64_t Crc, const uint8_t* P, size_t N) {
    const TCrc64Fold& F = Crc64Fold();
    auto Load = [](const uint8_t* At) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At)); };
    __m128i X0 = _mm_xor_si128(Load(P), _mm_cvtsi64_si128(int64_t(Crc)));
    __m128i X1 = Load(P + 16), X2 = Load(P + 32), X3 = Load(P + 48);
    P += 64;
    N -= 64;
    const __m128i K512 = _mm_load_si128(reinterpret_cast<const __m128i*>(F.By512));
    for (; N >= 64; P += 64, N -= 64) {
        X0 = FoldInto(X0, K512, Load(P));
        X1 = FoldInto(X1, K512, Load(P + 16));
        X2 = FoldInto(X2, K512, Load(P + 32));
        X3 = FoldInto(X3, K512, Load(P + 48));
    }
    const __m128i K128 = _mm_load_si128(reinterpret_cast<const __m128i*>(F.By128));
    X0 = FoldInto(FoldInto(FoldInto(X0, K128, X1), K128, X2), K128, X3);
    for (; N >= 16; P += 16, N -= 16) X0 = FoldInto(X0, K128, Load(P));
    alignas(16) uint8_t Last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(Last), X0);
    const auto& T = Crc64Tables().T;
    uint64_t C = 0;
    for (const uint8_t B : Last) C = T[0][(C ^ B) & 0xFF] ^ (C >> 8);
    for (; N > 0; --N) C = T[0][(C ^ *P++) & 0xFF] ^ (C >> 8);
    return C;
}

bool HaveClmul() {
    static const bool Have = AbCpuLevel() >= 1 && AbCpuHas(TAbCpuFeature::Pclmul);
    return Have;
}
#endif

// Either way, by what the processor has.
uint64_t Crc64(uint64_t Crc, const uint8_t* P, size_t N) {
#ifdef AB_XZ_CLMUL
    if (N >= 64 && HaveClmul()) return Crc64Clmul(Crc, P, N);
#endif
    return UpdateCrc64(Crc, P, N);
}

uint32_t Crc32Of(const uint8_t* P, size_t N) {
    uint32_t Crc = 0xFFFFFFFF;
    UpdateCRC32(Crc, P, uint32_t(N));
    return ~Crc;
}

uint32_t Le32(const uint8_t* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// ---- The block's check -------------------------------------------------------------------------

enum TCheckType : uint8_t { ckNone = 0, ckCrc32 = 1, ckCrc64 = 4, ckSha256 = 10 };

// Its size by type: the types the format reserves have sizes too.
uint32_t CheckSize(uint32_t Type) {
    static const uint8_t Sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
    return Sizes[Type & 15];
}

class TCheck {
public:
    void Start(uint32_t Type) {
        FType = Type;
        FCrc32 = 0xFFFFFFFF;
        FCrc64 = ~uint64_t(0);
        if (Type == ckSha256 && !FSha) FSha = std::make_unique<plat::TSha256>();
    }
    void Update(const uint8_t* P, size_t N) {
        switch (FType) {
            case ckCrc32: AbUpdateCRC32Fast(FCrc32, P, uint32_t(N)); break;
            case ckCrc64: FCrc64 = Crc64(FCrc64, P, N); break;
            case ckSha256: FSha->Update(P, N); break;
            default: break;
        }
    }
    // The value of the bytes fed since Start, as the block stores it.
    void Final(uint8_t* Out) {
        switch (FType) {
            case ckCrc32: {
                const uint32_t C = ~FCrc32;
                for (int I = 0; I < 4; ++I) Out[I] = uint8_t(C >> (8 * I));
                break;
            }
            case ckCrc64: {
                const uint64_t C = ~FCrc64;
                for (int I = 0; I < 8; ++I) Out[I] = uint8_t(C >> (8 * I));
                break;
            }
            case ckSha256: {
                uint8_t Digest[plat::TSha256::DigestSize];
                FSha->Final(Digest);
                std::memcpy(Out, Digest, sizeof Digest);
                break;
            }
            default: break;
        }
    }

private:
    uint32_t FType = ckNone;
    uint32_t FCrc32 = 0;
    uint64_t FCrc64 = 0;
    std::unique_ptr<plat::TSha256> FSha;
};

// ---- The filters before LZMA2 ------------------------------------------------------------------

enum : uint64_t { fiDelta = 0x03, fiX86 = 0x04, fiLzma2 = 0x21 };

// The names of the filters refused.
const char* UnsupportedFilterName(uint64_t Id) {
    switch (Id) {
        case 0x05: return "PowerPC";
        case 0x06: return "IA64";
        case 0x07: return "ARM";
        case 0x08: return "ARM-Thumb";
        case 0x09: return "SPARC";
        case 0x0A: return "ARM64";
        case 0x0B: return "RISC-V";
        default: return nullptr;
    }
}

struct TFilter {
    uint64_t Id = 0;
    // Delta: the distance (1 to 256) and the last 256 bytes, Index the next one's place.
    uint32_t Distance = 1;
    uint8_t Index = 0;
    uint8_t History[256] = {};
    // x86: the position of the next byte not yet finished, the position just past the last
    // E8/E9 byte looked at, the mask of E8/E9 bytes seen in the few bytes before it, and the
    // bytes not yet finished (up to four, which an instruction may still reach into).
    uint32_t Pos = 0;
    uint32_t PrevPos = 0;
    uint32_t Mask = 0;
    std::vector<uint8_t> Held;
};

void DeltaDecode(TFilter& F, uint8_t* P, size_t N) {
    uint8_t Index = F.Index;
    const uint8_t Back = uint8_t(F.Distance);  // 256 wraps to 0: the byte a whole ring back
    for (size_t I = 0; I < N; ++I) {
        P[I] = uint8_t(P[I] + F.History[uint8_t(Index - Back)]);
        F.History[Index++] = P[I];
    }
    F.Index = Index;
}

bool IsX86Extension(uint8_t B) { return B == 0x00 || B == 0xFF; }

// The x86 filter's decoder over N bytes starting at stream position F.Pos; returns how many
// are finished (the last four may be the start of an instruction whose operand has not all
// come yet). The encoder made the 32-bit operand of a call or jump (E8, E9) absolute where
// its top byte was 00 or FF (a near target), unless the E8/E9 bytes of the few bytes before
// it suggest it lies inside another instruction's operand; the decoder follows the same
// choices, which depend only on bytes it leaves unchanged, and subtracts the position again.
// The mask keeps, for each of the three bytes before, whether it was an E8/E9 left as it was
// (bits 1 to 3 after a shift), and bits 5 to 7 whether the byte four after it was 00 or FF.
size_t X86Decode(TFilter& F, uint8_t* P, size_t N, bool Final) {
    // Indexed by the three bits of the bytes before: whether an operand here may be converted,
    // and how many of its top bytes a conversion near one of those bytes would involve.
    static const bool Allowed[8] = {true, true, true, false, true, false, false, false};
    static const uint8_t Depth[8] = {0, 1, 2, 2, 3, 3, 3, 3};
    if (N < 5) return Final ? N : 0;
    const uint32_t Start = F.Pos;
    // Positions more than five apart say nothing more than five do (the mask is empty by
    // then); keeping them close keeps the 32-bit distances exact across gigabytes.
    if (Start - F.PrevPos > 5) F.PrevPos = Start - 5;
    uint32_t Mask = F.Mask;
    size_t I = 0;
    const size_t Limit = N - 5;
    while (I <= Limit) {
        const uint8_t B = P[I];
        if ((B & 0xFE) != 0xE8) {
            ++I;
            continue;
        }
        const uint32_t Here = Start + uint32_t(I);
        const uint32_t Gap = Here - F.PrevPos;
        F.PrevPos = Here;
        if (Gap > 5) {
            Mask = 0;
        } else {
            for (uint32_t K = 0; K < Gap; ++K) Mask = (Mask & 0x77) << 1;
        }
        const uint8_t Top = P[I + 4];
        if (IsX86Extension(Top) && Allowed[(Mask >> 1) & 7] && (Mask >> 1) < 0x10) {
            uint32_t Src = Le32(P + I + 1);
            uint32_t Dest;
            for (;;) {
                Dest = Src - (Here + 5);
                if (Mask == 0) break;
                const uint32_t Shift = 24 - Depth[Mask >> 1] * 8;
                if (!IsX86Extension(uint8_t(Dest >> Shift))) break;
                Src = Dest ^ ((uint32_t(1) << (Shift + 8)) - 1);
            }
            // Bit 24 spreads over the top byte: the operand's top byte is 00 or FF again.
            Dest = (Dest & 0x01FFFFFF) | (0 - (Dest & 0x01000000));
            for (int K = 0; K < 4; ++K) P[I + 1 + K] = uint8_t(Dest >> (8 * K));
            I += 5;
            Mask = 0;
        } else {
            ++I;
            Mask |= 1;
            if (IsX86Extension(Top)) Mask |= 0x10;
        }
    }
    F.Mask = Mask;
    if (Final) I = N;
    F.Pos = Start + uint32_t(I);
    return I;
}

// ---- Input ---------------------------------------------------------------------------------------

// The container's bytes, one at a time, with the count of the item's bytes used so far and,
// while Hashing, the CRC-32 of those read.
class TXzInput {
public:
    explicit TXzInput(TAbBitReader& In) : FIn(In), FBase(In.ItemLeft() + In.ChunkLeft()) {}

    uint8_t Byte() {
        if (FIn.ChunkLeft() == 0) Fetch();
        const uint8_t* At = FIn.ChunkNext();
        FIn.SetState(At + 1, 0, 0);
        if (FHashing) FCrc = UpdateCRC32Byte(*At, FCrc);
        return *At;
    }
    void Read(uint8_t* Out, size_t N) {
        while (N > 0) {
            if (FIn.ChunkLeft() == 0) Fetch();
            const size_t K = std::min<size_t>(N, size_t(FIn.ChunkLeft()));
            std::memcpy(Out, FIn.ChunkNext(), K);
            if (FHashing) UpdateCRC32(FCrc, Out, uint32_t(K));
            FIn.SetState(FIn.ChunkNext() + K, 0, 0);
            Out += K;
            N -= K;
        }
    }
    // A variable-length integer: seven bits a byte, low first, at most nine bytes, no
    // needless null byte at its end.
    uint64_t Vli() {
        uint64_t V = 0;
        for (int I = 0; I < 9; ++I) {
            const uint8_t B = Byte();
            V |= uint64_t(B & 0x7F) << (7 * I);
            if ((B & 0x80) == 0) {
                if (B == 0 && I > 0) throw EAbZipInvalid();
                return V;
            }
        }
        throw EAbZipInvalid();
    }
    // Null bytes up to Count % 4 == 0 (Count the bytes of the part so far).
    void Padding(uint64_t Count) {
        for (; Count % 4 != 0; ++Count)
            if (Byte() != 0) throw EAbZipInvalid();
    }
    uint64_t Used() const { return uint64_t(FBase - FIn.ItemLeft() - FIn.ChunkLeft()); }
    bool AtEnd() const { return FIn.ChunkLeft() == 0 && FIn.ItemLeft() == 0; }

    void StartHash() {
        FHashing = true;
        FCrc = 0xFFFFFFFF;
    }
    uint32_t StopHash() {
        FHashing = false;
        return ~FCrc;
    }

    TAbBitReader& Bits() { return FIn; }

private:
    void Fetch() {
        FIn.FetchMore(TAbPastEnd::ItemLastByte);
        if (FIn.ChunkLeft() == 0) throw EAbZipInvalid();  // the data ends early
    }

    TAbBitReader& FIn;
    int64_t FBase;
    bool FHashing = false;
    uint32_t FCrc = 0;
};

// ---- The decoder ---------------------------------------------------------------------------------

// Refused by name: a filter or check this decoder lacks, which is not damage.
[[noreturn]] void Unsupported(const std::string& What) { throw EAbException("xz: " + What + " is not supported"); }

class TXzDecoder {
public:
    explicit TXzDecoder(TAbDecodeIO& IO) : FIO(IO), FIn(IO.In()), FLzma(new TLzmaDecoder) {}

    void Run() {
        bool MagicByteRead = false;
        do {
            Stream(MagicByteRead);
            // Stream padding, in groups of four null bytes, then the item's end or another
            // stream.
            MagicByteRead = false;
            while (!FIn.AtEnd()) {
                const uint8_t B = FIn.Byte();
                if (B == 0xFD) {
                    MagicByteRead = true;
                    break;
                }
                if (B != 0) throw EAbZipInvalid();
                for (int I = 0; I < 3; ++I)
                    if (FIn.Byte() != 0) throw EAbZipInvalid();
            }
        } while (MagicByteRead);
    }

private:
    struct TRecord {
        uint64_t Unpadded;
        uint64_t Uncompressed;
    };

    void Stream(bool MagicByteRead) {
        uint8_t Header[12];
        Header[0] = 0xFD;
        if (MagicByteRead)
            FIn.Read(Header + 1, 11);
        else
            FIn.Read(Header, 12);
        static const uint8_t Magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
        if (std::memcmp(Header, Magic, 6) != 0) throw EAbZipInvalid();
        if (Crc32Of(Header + 6, 2) != Le32(Header + 8)) throw EAbZipInvalid();
        if (Header[6] != 0 || (Header[7] & 0xF0) != 0) throw EAbZipInvalid();
        const uint32_t Type = Header[7];
        if (Type != ckNone && Type != ckCrc32 && Type != ckCrc64 && Type != ckSha256)
            Unsupported("check type " + std::to_string(Type));
        FCheckType = Type;

        std::vector<TRecord> Records;
        for (;;) {
            FIn.StartHash();
            const uint8_t First = FIn.Byte();
            if (First == 0) break;  // the index
            const uint64_t Unpadded = Block(First);
            Records.push_back({Unpadded, FBlockOut});
        }
        Index(Records, Header + 6);
    }

    // The block whose header's first byte was First (hashing on); returns its unpadded size,
    // its uncompressed size in FBlockOut.
    uint64_t Block(uint8_t First) {
        const uint32_t HeaderSize = (uint32_t(First) + 1) * 4;
        uint8_t H[1024];
        H[0] = First;
        FIn.Read(H + 1, HeaderSize - 5);
        const uint32_t HeaderCrc = FIn.StopHash();
        uint8_t Stored[4];
        FIn.Read(Stored, 4);
        if (HeaderCrc != Le32(Stored)) throw EAbZipInvalid();

        // The header's fields, from a view of its bytes.
        size_t At = 1;
        const size_t End = HeaderSize - 4;
        auto Next = [&]() -> uint8_t {
            if (At >= End) throw EAbZipInvalid();
            return H[At++];
        };
        auto Vli = [&]() -> uint64_t {
            uint64_t V = 0;
            for (int I = 0; I < 9; ++I) {
                const uint8_t B = Next();
                V |= uint64_t(B & 0x7F) << (7 * I);
                if ((B & 0x80) == 0) {
                    if (B == 0 && I > 0) throw EAbZipInvalid();
                    return V;
                }
            }
            throw EAbZipInvalid();
        };
        const uint8_t Flags = Next();
        if (Flags & 0x3C) throw EAbZipInvalid();
        constexpr uint64_t NoSize = ~uint64_t(0);
        uint64_t DeclaredPacked = NoSize, DeclaredSize = NoSize;
        if (Flags & 0x40) {
            DeclaredPacked = Vli();
            if (DeclaredPacked == 0) throw EAbZipInvalid();
        }
        if (Flags & 0x80) DeclaredSize = Vli();
        const uint32_t Count = (Flags & 3) + 1;
        FFilters.clear();
        uint32_t DictProp = 0;
        for (uint32_t I = 0; I < Count; ++I) {
            const uint64_t Id = Vli();
            const uint64_t PropSize = Vli();
            if (PropSize > End - At) throw EAbZipInvalid();
            const uint8_t* Props = H + At;
            At += size_t(PropSize);
            const bool Last = I + 1 == Count;
            if (Id == fiLzma2) {
                if (!Last || PropSize != 1) throw EAbZipInvalid();
                DictProp = Props[0];
            } else if (Last) {
                // Only LZMA2 ends a chain; the others make no data of their own.
                throw EAbZipInvalid();
            } else if (Id == fiDelta) {
                if (PropSize != 1) throw EAbZipInvalid();
                FFilters.emplace_back();
                FFilters.back().Id = Id;
                FFilters.back().Distance = uint32_t(Props[0]) + 1;
            } else if (Id == fiX86) {
                if (PropSize != 0 && PropSize != 4) throw EAbZipInvalid();
                FFilters.emplace_back();
                FFilters.back().Id = Id;
                const uint32_t Offset = PropSize == 4 ? Le32(Props) : 0;
                FFilters.back().Pos = Offset;
                FFilters.back().PrevPos = Offset - 5;
            } else if (const char* Name = UnsupportedFilterName(Id)) {
                Unsupported(std::string("the ") + Name + " filter");
            } else {
                Unsupported("filter " + std::to_string(Id));
            }
        }
        while (At < End)
            if (H[At++] != 0) throw EAbZipInvalid();
        // Decoded in the reverse of the order they were applied.
        std::reverse(FFilters.begin(), FFilters.end());

        if (DictProp > 40) throw EAbZipInvalid();
        const uint32_t DictSize = DictProp == 40 ? 0xFFFFFFFF : (2 | (DictProp & 1)) << (DictProp / 2 + 11);
        SetDictionary(*FLzma, DictSize, FIO.ExpectedSize());

        FCheck.Start(FCheckType);
        FBlockOut = 0;
        const uint64_t DataStart = FIn.Used();
        Lzma2();
        FinishFilters();
        const uint64_t Packed = FIn.Used() - DataStart;
        if (DeclaredPacked != NoSize && DeclaredPacked != Packed) throw EAbZipInvalid();
        if (DeclaredSize != NoSize && DeclaredSize != FBlockOut) throw EAbZipInvalid();
        FIn.Padding(Packed);
        const uint32_t Size = CheckSize(FCheckType);
        uint8_t Want[64], Got[64];
        FIn.Read(Got, Size);
        FCheck.Final(Want);
        if (std::memcmp(Want, Got, Size) != 0) throw EAbZipBadCRC();
        return HeaderSize + Packed + Size;
    }

    // The index (its indicator read, hashing on), then the footer.
    void Index(const std::vector<TRecord>& Records, const uint8_t* StreamFlags) {
        const uint64_t IndexStart = FIn.Used() - 1;
        if (FIn.Vli() != Records.size()) throw EAbZipInvalid();
        for (const TRecord& R : Records) {
            if (FIn.Vli() != R.Unpadded) throw EAbZipInvalid();
            if (FIn.Vli() != R.Uncompressed) throw EAbZipInvalid();
        }
        FIn.Padding(FIn.Used() - IndexStart);
        const uint32_t Crc = FIn.StopHash();
        uint8_t Footer[16];
        FIn.Read(Footer, 16);  // the index's CRC-32, then the footer
        if (Le32(Footer) != Crc) throw EAbZipInvalid();
        const uint64_t IndexSize = FIn.Used() - 12 - IndexStart;
        const uint8_t* F = Footer + 4;
        if (Crc32Of(F + 4, 6) != Le32(F)) throw EAbZipInvalid();
        if ((uint64_t(Le32(F + 4)) + 1) * 4 != IndexSize) throw EAbZipInvalid();
        if (F[8] != StreamFlags[0] || F[9] != StreamFlags[1] || F[10] != 'Y' || F[11] != 'Z') throw EAbZipInvalid();
    }

    // ---- LZMA2.

    void Lzma2() {
        TLzmaDecoder& D = *FLzma;
        bool NeedDictionaryReset = true;
        bool NeedProperties = true;
        for (;;) {
            const uint8_t Control = FIn.Byte();
            if (Control == 0) return;
            if (Control == 1 || Control >= 0xE0) {
                D.Pos = 0;
                D.Wrapped = false;
                D.PrevByte = 0;
                NeedDictionaryReset = false;
                // After the dictionary, the properties too: an LZMA chunk must set them.
                NeedProperties = true;
            } else if (NeedDictionaryReset) {
                throw EAbZipInvalid();
            }
            if (Control < 0x80) {
                if (Control > 2) throw EAbZipInvalid();
                const uint32_t Size = ((uint32_t(FIn.Byte()) << 8) | FIn.Byte()) + 1;
                StoredChunk(Size);
                continue;
            }
            uint32_t Size = uint32_t(Control & 0x1F) << 16;
            Size |= uint32_t(FIn.Byte()) << 8;
            Size |= FIn.Byte();
            ++Size;
            uint32_t Packed = uint32_t(FIn.Byte()) << 8;
            Packed |= FIn.Byte();
            ++Packed;
            const uint32_t Reset = (Control >> 5) & 3;
            if (Reset >= 2) {
                uint32_t Props = FIn.Byte();
                if (Props >= 9 * 5 * 5) throw EAbZipInvalid();
                const uint32_t Lc = Props % 9;
                Props /= 9;
                const uint32_t Lp = Props % 5;
                const uint32_t Pb = Props / 5;
                if (Lc + Lp > kMaxLcLp) throw EAbZipInvalid();
                D.Lc = Lc;
                D.Lp = Lp;
                D.Pb = Pb;
                NeedProperties = false;
            } else if (NeedProperties) {
                throw EAbZipInvalid();
            }
            if (Reset >= 1) ResetState(D);
            LzmaChunk(Size, Packed);
        }
    }

    // The next place in the ring for up to Most bytes: grown or gone round when full.
    size_t RingRoom(size_t Most) {
        TLzmaDecoder& D = *FLzma;
        if (D.Pos == D.Cap) {
            if (D.Cap < D.Window) {
                GrowDictionary(D);
            } else {
                D.Pos = 0;
                D.Wrapped = true;
            }
        }
        return std::min({Most, D.Cap - D.Pos, kRunSize});
    }

    void StoredChunk(uint32_t Size) {
        TLzmaDecoder& D = *FLzma;
        while (Size > 0) {
            const size_t N = RingRoom(Size);
            uint8_t* At = D.Dict.get() + D.Pos;
            FIn.Read(At, N);
            D.Pos += N;
            D.PrevByte = At[N - 1];
            Size -= uint32_t(N);
            Emit(At, N);
        }
    }

    void LzmaChunk(uint32_t Size, uint32_t Packed) {
        TLzmaDecoder& D = *FLzma;
        const uint64_t Start = FIn.Used();
        // The range coder's first byte is always 0; the code can never reach the range.
        if (FIn.Byte() != 0) throw EAbZipInvalid();
        D.Range = 0xFFFFFFFF;
        D.Code = 0;
        for (int I = 0; I < 4; ++I) D.Code = (D.Code << 8) | FIn.Byte();
        if (D.Code == D.Range) throw EAbZipInvalid();
        while (Size > 0) {
            const size_t N = RingRoom(Size);
            const size_t RunStart = D.Pos;
            TRunEnd End;
            try {
                End = DecodeRun(D, FIn.Bits(), RunStart + N);
            } catch (...) {
                // The symbols before the failing one are output.
                Emit(D.Dict.get() + RunStart, D.FailPos - RunStart);
                throw;
            }
            Emit(D.Dict.get() + RunStart, D.Pos - RunStart);
            // No end marker in LZMA2: the chunk's size says where it ends.
            if (End != TRunEnd::Stopped) throw EAbZipInvalid();
            Size -= uint32_t(D.Pos - RunStart);
        }
        // Done: no match running on into the next chunk, the range coder finished (its last
        // byte taken in, the code at zero) with the chunk's bytes used to the last.
        if (D.RemainLen != 0) throw EAbZipInvalid();
        if (D.Range < kTop) {
            D.Range <<= 8;
            D.Code = (D.Code << 8) | FIn.Byte();
        }
        if (D.Code != 0 || FIn.Used() - Start != Packed) throw EAbZipInvalid();
    }

    // ---- Output.

    // Bytes of the block from LZMA2, through the filters to the check and the pending buffer.
    void Emit(const uint8_t* P, size_t N) {
        if (N == 0) return;
        if (FFilters.empty()) {
            Deliver(P, N);
            return;
        }
        FScratch.assign(P, P + N);
        Filter(0, FScratch.data(), N, false);
    }

    // Decodes filter K (and those after it) over N bytes, which it may change.
    void Filter(size_t K, uint8_t* P, size_t N, bool Final) {
        if (K == FFilters.size()) {
            Deliver(P, N);
            return;
        }
        TFilter& F = FFilters[K];
        if (F.Id == fiDelta) {
            DeltaDecode(F, P, N);
            Filter(K + 1, P, N, Final);
            return;
        }
        // x86: the bytes held from before come first.
        std::vector<uint8_t>& Held = F.Held;
        Held.insert(Held.end(), P, P + N);
        const size_t Done = X86Decode(F, Held.data(), Held.size(), Final);
        // The next filter works on these bytes in place; what is not done yet stays.
        Filter(K + 1, Held.data(), Done, Final);
        Held.erase(Held.begin(), Held.begin() + ptrdiff_t(Done));
    }

    void FinishFilters() {
        if (!FFilters.empty()) Filter(0, nullptr, 0, true);
    }

    void Deliver(const uint8_t* P, size_t N) {
        if (N == 0) return;
        FCheck.Update(P, N);
        FBlockOut += N;
        FIO.PutBytes(P, int32_t(N));
    }

    TAbDecodeIO& FIO;
    TXzInput FIn;
    std::unique_ptr<TLzmaDecoder> FLzma;
    uint32_t FCheckType = ckNone;
    TCheck FCheck;
    std::vector<TFilter> FFilters;
    std::vector<uint8_t> FScratch;
    uint64_t FBlockOut = 0;  // bytes the block has made, after its filters
};

}  // namespace

void AbXz(TAbDecodeIO& IO) {
    TXzDecoder Decoder(IO);
    Decoder.Run();
}
