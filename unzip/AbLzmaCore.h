// The LZMA decoder's state and its run of symbols, shared by LZMA (method 14, AbLzma.cpp) and
// LZMA2 inside xz (method 95, AbXz.cpp). LZMA2 cuts one LZMA stream into chunks, each with its
// own range coder, and between chunks may reset the state, change lc, lp and pb, reset the
// dictionary or put bytes into it uncompressed: the pieces below are what it needs for that,
// the run itself unchanged (it decodes up to a stop, which for LZMA2 is the chunk's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "unzip/AbBitReader.h"

namespace ablzma {

constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr uint32_t kMoveBits = 5;
constexpr uint32_t kStates = 12;
// States below this one follow a literal: their literal is decoded without the matched byte.
constexpr uint32_t kAfterLiteral = 7;

// The length coder: two choice bits, then 3 bits per position state for lengths 2 to 9 and 10
// to 17, or 8 bits for 18 to 273.
constexpr uint32_t kLenChoice = 0;
constexpr uint32_t kLenChoice2 = 1;
constexpr uint32_t kLenLow = 2;
constexpr uint32_t kLenMid = kLenLow + 16 * 8;
constexpr uint32_t kLenHigh = kLenMid + 16 * 8;
constexpr uint32_t kLenProbs = kLenHigh + 256;

// Every probability in one array; the literal trees come last, as many as lc + lp ask for.
constexpr uint32_t kIsMatch = 0;  // [state][position state]
constexpr uint32_t kIsRep = kIsMatch + kStates * 16;
constexpr uint32_t kIsRepG0 = kIsRep + kStates;
constexpr uint32_t kIsRepG1 = kIsRepG0 + kStates;
constexpr uint32_t kIsRepG2 = kIsRepG1 + kStates;
constexpr uint32_t kIsRep0Long = kIsRepG2 + kStates;    // [state][position state]
constexpr uint32_t kSlot = kIsRep0Long + kStates * 16;  // [min(length - 2, 3)][64]
// Reverse trees of the distances 4 to 127, each reached at distance base - slot, from 1.
constexpr uint32_t kSpecial = kSlot + 4 * 64;
constexpr uint32_t kAlign = kSpecial + 128;
constexpr uint32_t kMatchLen = kAlign + 16;
constexpr uint32_t kRepLen = kMatchLen + kLenProbs;
constexpr uint32_t kLiteral = kRepLen + kLenProbs;
constexpr uint32_t kLiteralSize = 0x300;
constexpr uint32_t kMaxLcLp = 4;
constexpr uint32_t kProbCount = kLiteral + (kLiteralSize << kMaxLcLp);

constexpr size_t kMinWindow = 4096;
// Copies move this many bytes at a time and may write up to a step past their end: the
// dictionary has kSlack bytes more than it uses, and a ring that can go round holds kSlack
// bytes more than the dictionary size, so that what a copy writes past its end is never
// history a distance can reach.
constexpr size_t kCopyStep = 16;
constexpr size_t kSlack = 2 * kCopyStep;
constexpr size_t kFirstWindow = size_t(1) << 16;
// Bytes decoded between two hand-overs to the pending buffer: small enough for the bytes to be
// in cache still when they are written and checked, and for progress to come often.
constexpr size_t kRunSize = size_t(1) << 16;

enum class TRunEnd { Stopped, Marker, Damaged };

struct TLzmaDecoder {
    uint16_t Probs[kProbCount];
    uint32_t Range = 0xFFFFFFFF;
    uint32_t Code = 0;
    uint32_t Rep[4] = {0, 0, 0, 0};
    uint32_t State = 0;
    uint32_t PrevByte = 0;
    uint32_t RemainLen = 0;  // bytes of a match cut off by the end of the last run
    uint32_t Lc = 0;
    uint32_t Lp = 0;
    uint32_t Pb = 0;
    uint32_t DictSize = 0;  // from the properties, at least 4 KB
    std::unique_ptr<uint8_t[]> Dict;
    size_t Cap = 0;        // bytes allocated at Dict
    size_t Window = 0;     // what Cap may grow to
    size_t Pos = 0;        // where the next byte goes
    bool Wrapped = false;  // Pos has gone round: the whole ring is history
    size_t FailPos = 0;    // Pos when the input failed, inside a run
};

// Decodes symbols into the dictionary from D.Pos up to Stop (at most D.Cap), or to the end
// marker or damage, where D.Pos is left at the start of the symbol. The range coder's state
// (Range, Code) must have been started from the stream's first five bytes.
TRunEnd DecodeRun(TLzmaDecoder& D, TAbBitReader& Input, size_t Stop);

// The dictionary's next size: doubled, up to its window; the bytes so far are kept.
void GrowDictionary(TLzmaDecoder& D);

// The state of a new stream: every probability lc and lp use at one half, the state and the
// distances at zero, no match under way. The dictionary and the previous byte stay.
void ResetState(TLzmaDecoder& D);

// Sets the dictionary size (at least kMinWindow) and the window for it: the ring holds no more
// than the item can make (ExpectedSize), and a window only grows, so that a ring already
// allocated stays usable. The first call allocates the first part of the ring.
void SetDictionary(TLzmaDecoder& D, uint32_t DictSize, int64_t ExpectedSize);

}  // namespace ablzma
