// CRC-32, the check every zip item carries over its uncompressed bytes.
//
// The table. The zip CRC is the reflected CRC with polynomial 0xEDB88320: per byte,
// crc = T[(crc ^ b) & 0xFF] ^ (crc >> 8), with T the 256-entry table below. That loop does one
// dependent table lookup per byte, so its speed is bound by load latency. UpdateCRC32 runs
// "slicing by eight" instead: it XORs the register into the next 8 input bytes and looks each
// of those 8 bytes up in its own table, T_k[n] being the effect of byte n followed by k zero
// bytes. The 8 lookups are independent of each other and the register only passes through
// once every 8 bytes. The result is bit for bit the byte-wise loop's, which still handles the
// tail (and UpdateCRC32Byte). T_0 is the standard zip table, written out as constant data;
// T_1..T_7 follow from it and are computed once, at the first use: a few microseconds, where
// stored they would be 8 KB more in every program (the launcher stub that every installer
// carries among them).
//
// The fold. Every decoded byte passes through the CRC-32, so on fast data the checksum can
// cost as much as the decoding. On x86 processors with a carry-less multiply instruction,
// blocks of 64 bytes and more are folded 64 bytes at a time instead (four 128-bit lanes
// multiplied by x^512 mod P and added to the next block), then folded down to 128 and 64 bits
// and reduced to 32 by Barrett's method, as in Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ". The constants are the bit-reflected ones for the zip
// polynomial. The tail under 16 bytes goes through the table. Where the processor multiplies
// four such lanes in one 512-bit instruction (AVX-512 with VPCLMULQDQ), blocks of 256 bytes
// and more are folded 256 bytes at a time the same way. Which fold runs is decided once per
// process from the processor's features, capped by AbCpuLevel (AB_CPU_LEVEL=0 keeps the table
// only, 1 the 128-bit fold), so that each version can be tested on one machine.

#include "common/AbCrc32.h"

#include <array>
#include <cstddef>

#include "common/AbUtils.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define AB_CRC32_CLMUL 1
#include <immintrin.h>
#endif

// ---- The table ---------------------------------------------------------------------------------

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

namespace {

using TCrcSlices = std::array<std::array<uint32_t, 256>, 8>;

const TCrcSlices* MakeCrcSlices() {
    auto* T = new TCrcSlices;
    for (int N = 0; N < 256; ++N) (*T)[0][N] = AbCrc32Table[N];
    for (int K = 1; K < 8; ++K)
        for (int N = 0; N < 256; ++N) (*T)[K][N] = ((*T)[K - 1][N] >> 8) ^ (*T)[0][(*T)[K - 1][N] & 0xFF];
    return T;
}

// Made at the first call, once, whichever thread comes first (the guarded static of a
// function), and kept for the program's life. On the heap: a table returned by value the
// compiler computes itself and stores after all, and a static one filled in place is stored
// as zeros where each datum has a section of its own (the launcher's build).
const TCrcSlices& CrcSlices() {
    static const TCrcSlices* const Slices = MakeCrcSlices();
    return *Slices;
}

}  // namespace

void UpdateCRC32(uint32_t& CRC, const void* Buffer, uint32_t Count) {
    const uint8_t* P = static_cast<const uint8_t*>(Buffer);
    const auto& T = CrcSlices();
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

// ---- The fold ------------------------------------------------------------------------------

namespace {

#ifdef AB_CRC32_CLMUL
// The end of a fold: X1 holds the data up to Buf, folded to 128 bits; the Len bytes left (a
// multiple of 16) are folded in, then 128 bits are reduced to the CRC.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t Crc32FoldTail(__m128i X1, const uint8_t* Buf, size_t Len) {
    alignas(16) static const uint64_t K3K4[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t K5K0[2] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t Poly[2] = {0x01db710641, 0x01f7011641};
    __m128i K = _mm_load_si128(reinterpret_cast<const __m128i*>(K3K4));
    __m128i X5;
    while (Len >= 16) {
        X5 = _mm_clmulepi64_si128(X1, K, 0x00);
        X1 = _mm_clmulepi64_si128(X1, K, 0x11);
        X1 = _mm_xor_si128(_mm_xor_si128(X1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf))), X5);
        Buf += 16;
        Len -= 16;
    }

    // 128 bits to 64.
    __m128i X0 = _mm_clmulepi64_si128(X1, K, 0x10);
    const __m128i Mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    X1 = _mm_xor_si128(_mm_srli_si128(X1, 8), X0);
    K = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(K5K0));
    X0 = _mm_srli_si128(X1, 4);
    X1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(X1, Mask32), K, 0x00), X0);

    // Barrett reduction to 32 bits.
    K = _mm_load_si128(reinterpret_cast<const __m128i*>(Poly));
    X0 = _mm_clmulepi64_si128(_mm_and_si128(X1, Mask32), K, 0x10);
    X0 = _mm_clmulepi64_si128(_mm_and_si128(X0, Mask32), K, 0x00);
    X1 = _mm_xor_si128(X1, X0);
    return uint32_t(_mm_extract_epi32(X1, 1));
}

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Fold(const uint8_t* Buf, size_t Len, uint32_t Crc) {
    alignas(16) static const uint64_t K1K2[2] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t K3K4[2] = {0x01751997d0, 0x00ccaa009e};

    __m128i X1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x00));
    __m128i X2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x10));
    __m128i X3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x20));
    __m128i X4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x30));
    X1 = _mm_xor_si128(X1, _mm_cvtsi32_si128(int(Crc)));
    __m128i K = _mm_load_si128(reinterpret_cast<const __m128i*>(K1K2));
    Buf += 64;
    Len -= 64;

    while (Len >= 64) {
        const __m128i X5 = _mm_clmulepi64_si128(X1, K, 0x00);
        const __m128i X6 = _mm_clmulepi64_si128(X2, K, 0x00);
        const __m128i X7 = _mm_clmulepi64_si128(X3, K, 0x00);
        const __m128i X8 = _mm_clmulepi64_si128(X4, K, 0x00);
        X1 = _mm_clmulepi64_si128(X1, K, 0x11);
        X2 = _mm_clmulepi64_si128(X2, K, 0x11);
        X3 = _mm_clmulepi64_si128(X3, K, 0x11);
        X4 = _mm_clmulepi64_si128(X4, K, 0x11);
        X1 = _mm_xor_si128(_mm_xor_si128(X1, X5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x00)));
        X2 = _mm_xor_si128(_mm_xor_si128(X2, X6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x10)));
        X3 = _mm_xor_si128(_mm_xor_si128(X3, X7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x20)));
        X4 = _mm_xor_si128(_mm_xor_si128(X4, X8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(Buf + 0x30)));
        Buf += 64;
        Len -= 64;
    }

    // Four lanes into one.
    K = _mm_load_si128(reinterpret_cast<const __m128i*>(K3K4));
    __m128i X5 = _mm_clmulepi64_si128(X1, K, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x11), X2), X5);
    X5 = _mm_clmulepi64_si128(X1, K, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x11), X3), X5);
    X5 = _mm_clmulepi64_si128(X1, K, 0x00);
    X1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X1, K, 0x11), X4), X5);

    return Crc32FoldTail(X1, Buf, Len);
}

// The same fold 256 bytes at a time, on processors with 512-bit carry-less multiplies: four
// 512-bit lanes, each four 128-bit lanes of the fold above, moved on by 2048 bits per step,
// then folded into one 512-bit lane (by 512 bits) and its four quarters into one (by 384, 256
// and 128 bits). The constants are x^(D+32) and x^(D-32) mod P for a fold by D bits, bit-
// reflected and shifted left by one, as those of the 128-bit fold.
#define AB_CRC32_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// X moved on by the fold K stands for, added to Next.
AB_CRC32_WIDE_TARGET inline __m512i Fold512(__m512i X, __m512i K, __m512i Next) {
    // 0x96: the exclusive or of all three operands.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(X, K, 0x00), _mm512_clmulepi64_epi128(X, K, 0x11), Next,
                                     0x96);
}

AB_CRC32_WIDE_TARGET inline __m128i Fold128(__m128i X, __m128i K) {
    return _mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x00), _mm_clmulepi64_si128(X, K, 0x11));
}

// Len is at least 256, a multiple of 16.
AB_CRC32_WIDE_TARGET uint32_t Crc32FoldWide(const uint8_t* Buf, size_t Len, uint32_t Crc) {
    // The same pair in each 128-bit quarter (low multiplier first, in memory order).
    const __m512i K2048 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a, 0x01322d1430,
                                           0x011542778a, 0x01322d1430, 0x011542778a);
    const __m512i K512 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4, 0x01c6e41596,
                                          0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
    __m512i X1 = _mm512_loadu_si512(Buf + 0x00);
    __m512i X2 = _mm512_loadu_si512(Buf + 0x40);
    __m512i X3 = _mm512_loadu_si512(Buf + 0x80);
    __m512i X4 = _mm512_loadu_si512(Buf + 0xC0);
    X1 = _mm512_xor_si512(X1, _mm512_zextsi128_si512(_mm_cvtsi32_si128(int(Crc))));
    Buf += 256;
    Len -= 256;
    while (Len >= 256) {
        X1 = Fold512(X1, K2048, _mm512_loadu_si512(Buf + 0x00));
        X2 = Fold512(X2, K2048, _mm512_loadu_si512(Buf + 0x40));
        X3 = Fold512(X3, K2048, _mm512_loadu_si512(Buf + 0x80));
        X4 = Fold512(X4, K2048, _mm512_loadu_si512(Buf + 0xC0));
        Buf += 256;
        Len -= 256;
    }
    X1 = Fold512(Fold512(Fold512(X1, K512, X2), K512, X3), K512, X4);

    // Four 128-bit quarters into one: the first three are moved on to the last.
    const __m128i K384 = _mm_set_epi64x(0x0174359406, 0x003db1ecdc);
    const __m128i K256 = _mm_set_epi64x(0x015a546366, 0x00f1da05aa);
    const __m128i K128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    alignas(64) uint64_t Quarters[8];
    _mm512_store_si512(Quarters, X1);
    auto Quarter = [&Quarters](int I) { return _mm_load_si128(reinterpret_cast<const __m128i*>(Quarters + 2 * I)); };
    __m128i X = Quarter(3);
    X = _mm_xor_si128(X, Fold128(Quarter(0), K384));
    X = _mm_xor_si128(X, Fold128(Quarter(1), K256));
    X = _mm_xor_si128(X, Fold128(Quarter(2), K128));
    return Crc32FoldTail(X, Buf, Len);
}

bool HaveClmul() {
    static const bool Have = AbCpuLevel() >= 1 && AbCpuHas(TAbCpuFeature::Pclmul) && AbCpuHas(TAbCpuFeature::Sse41);
    return Have;
}

bool HaveWideClmul() {
    static const bool Have =
        AbCpuLevel() >= 2 && HaveClmul() && AbCpuHas(TAbCpuFeature::Avx512f) && AbCpuHas(TAbCpuFeature::Vpclmulqdq);
    return Have;
}
#endif

}  // namespace

void AbUpdateCRC32Fast(uint32_t& CRC, const void* Buffer, uint32_t Count) {
#ifdef AB_CRC32_CLMUL
    if (Count >= 64 && HaveClmul()) {
        const uint32_t Folded = Count & ~uint32_t(15);
        CRC = (Folded >= 256 && HaveWideClmul()) ? Crc32FoldWide(static_cast<const uint8_t*>(Buffer), Folded, CRC)
                                                 : Crc32Fold(static_cast<const uint8_t*>(Buffer), Folded, CRC);
        Buffer = static_cast<const uint8_t*>(Buffer) + Folded;
        Count -= Folded;
    }
#endif
    UpdateCRC32(CRC, Buffer, Count);
}

// ---- Combining ---------------------------------------------------------------------------------
//
// A CRC-32 is the remainder of the message, times x^32, modulo the polynomial P (here with bit
// 31 the coefficient of x^0, as the reflected register holds it). Appending Len2 bytes to A
// multiplies A's part by x^(8 * Len2): crc(A B) = crc(A) * x^(8 * Len2) mod P + crc(B), the
// pre- and post-conditioning with all ones cancelling out. x^(8 * Len2) mod P comes from
// squaring x^8, once per bit of Len2.

namespace {

// A * B modulo P, both reflected (bit 31 is x^0).
uint32_t MultiplyModP(uint32_t A, uint32_t B) {
    uint32_t Product = 0;
    for (uint32_t Bit = uint32_t(1) << 31; Bit != 0; Bit >>= 1) {
        if (A & Bit) Product ^= B;
        B = (B & 1) ? (B >> 1) ^ 0xEDB88320u : B >> 1;  // B times x
    }
    return Product;
}

}  // namespace

uint32_t AbCrc32Combine(uint32_t Crc1, uint32_t Crc2, uint64_t Len2) {
    uint32_t Power = uint32_t(1) << 31;         // x^0
    uint32_t Square = uint32_t(1) << (31 - 8);  // x^8
    for (; Len2 != 0; Len2 >>= 1) {
        if (Len2 & 1) Power = MultiplyModP(Power, Square);
        Square = MultiplyModP(Square, Square);
    }
    return MultiplyModP(Power, Crc1) ^ Crc2;
}
