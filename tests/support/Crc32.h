// The zip CRC-32 written for the tests, apart from the engine's: a test that checks the engine's
// CRC (or a decoder's output through it) must not compute the expected value with the same code.
// One table of 256 entries, built bit by bit on first use; no slicing, no processor-specific
// paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace abtest {

inline const std::array<uint32_t, 256>& Crc32Table() {
    static const std::array<uint32_t, 256> Table = [] {
        std::array<uint32_t, 256> T{};
        for (uint32_t N = 0; N < 256; ++N) {
            uint32_t C = N;
            for (int K = 0; K < 8; ++K) C = (C >> 1) ^ (0xEDB88320u & (0u - (C & 1)));
            T[N] = C;
        }
        return T;
    }();
    return Table;
}

// Feeds Size bytes to the running register Crc, without the inversions at the start and the
// end: the form the engine's UpdateCRC32 takes, for comparing the two piece by piece.
inline uint32_t Crc32Update(uint32_t Crc, const void* Data, size_t Size) {
    const auto& Table = Crc32Table();
    const auto* P = static_cast<const uint8_t*>(Data);
    for (size_t I = 0; I < Size; ++I) Crc = Table[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
    return Crc;
}

// The CRC-32 of a whole buffer, as a zip record stores it.
inline uint32_t Crc32(const void* Data, size_t Size) { return ~Crc32Update(0xFFFFFFFFu, Data, Size); }
inline uint32_t Crc32(const std::vector<uint8_t>& Data) { return Crc32(Data.data(), Data.size()); }
inline uint32_t Crc32(const std::string& Data) { return Crc32(Data.data(), Data.size()); }

}  // namespace abtest
