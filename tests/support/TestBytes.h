// Byte buffers for tests: the one type the tests pass data in, and repeatable data made from a
// seed, so that a failing case can be run again with the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace abtest {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

inline std::string TextOf(const Bytes& Data) { return std::string(Data.begin(), Data.end()); }

// Size bytes that look random (a linear congruential generator's high bits) and are the same
// for the same seed on every machine. Nothing compresses them much, and a byte out of place
// shows.
inline Bytes RandomBytes(size_t Size, uint32_t Seed = 1) {
    Bytes Out(Size);
    uint32_t X = Seed;
    for (uint8_t& B : Out) {
        X = X * 1103515245u + 12345u;
        B = uint8_t(X >> 16);
    }
    return Out;
}

}  // namespace abtest
