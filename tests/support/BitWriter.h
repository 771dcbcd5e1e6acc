// Writes the bit streams of the zip methods by hand: fields go in least significant bit first,
// the order deflate, shrink, reduce and implode all use; Huffman codes (deflate) go in their most
// significant bit first. The last byte is padded with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace abtest {

class TBitWriter {
public:
    // Value's Bits low bits, least significant first; zeros past the 32 that Value holds.
    void Put(uint32_t Value, int Bits) {
        for (int I = 0; I < Bits; ++I) PutBit(I < 32 ? (Value >> I) & 1 : 0);
    }
    // A Huffman code of Length bits, its most significant bit first.
    void PutCode(uint32_t Code, int Length) {
        for (int I = Length - 1; I >= 0; --I) PutBit((Code >> I) & 1);
    }
    void PutBit(uint32_t Bit) {
        if (FUsed == 0) FOut.push_back(0);
        if (Bit) FOut.back() = uint8_t(FOut.back() | (1u << FUsed));
        FUsed = (FUsed + 1) & 7;
    }
    void PutByte(uint8_t B) { Put(B, 8); }
    // Zero bits up to the next byte boundary (deflate's stored blocks start there).
    void AlignToByte() {
        while (FUsed != 0) PutBit(0);
    }
    size_t BitCount() const { return FOut.size() * 8 - (FUsed ? 8 - FUsed : 0); }
    std::vector<uint8_t> Data() const { return FOut; }

private:
    std::vector<uint8_t> FOut;
    int FUsed = 0;  // bits used in the last byte; 0: it is full (or there is none)
};

}  // namespace abtest
