// The parts of inflate (AbInflate.cpp) that decoding one item on several threads builds on
// (AbInflateParallel.h): inflating a stretch of the stream through the driver, and a chunk of
// the stream decoded from memory on its own, before the bytes in front of it are known.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class TAbDecodeIO;

// ---- A stretch through the driver ------------------------------------------------------------

enum class TAbStretchEnd {
    Finished,  // the last block ended, or the input did (as AbInflate ends)
    Boundary,  // a block boundary at the stop bit or beyond was reached
};

// Inflates from the bit reader's place, BitBase bits into the item's data, with the output
// before it already in front of the pending bytes (First: nothing before it, the item's start),
// exactly as AbInflate would from there: the same bytes, flushes and errors. Stops at the end
// of the stream, or at the first block boundary at StopBit or beyond, whose place goes to
// EndBit.
TAbStretchEnd AbInflateStretch(TAbDecodeIO& IO, bool First, uint64_t BitBase, uint64_t StopBit, uint64_t& EndBit);

// ---- A chunk decoded on its own --------------------------------------------------------------

// A chunk that starts at a guessed block boundary cannot know the 32 KB of output in front of
// it (its window). So it is first decoded to 16-bit values: below 256 a byte, and
// AbWindowMarker + I for byte I of the window (0 is the window's first, 32 KB back), which
// copies carry along as they would carry the byte. Once the last 32 KB of output hold no
// marker, nothing later can refer to the window, and decoding goes on in bytes, that 32 KB as
// its history.
constexpr uint32_t AbWindowMarker = 256;
constexpr uint32_t AbWindowBytes = 32768;

struct TAbChunkOutput {
    // The 16-bit part: WideCount values from Wide[AbWindowBytes] on (in front of them the
    // window's markers).
    std::unique_ptr<uint16_t[]> Wide;
    size_t WideCapacity = 0;  // values, the markers included
    size_t WideCount = 0;
    // The part in bytes after it: NarrowCount bytes from Narrow[AbWindowBytes] on (in front of
    // them the history they started from, the last 32 KB of the 16-bit part, resolved).
    std::unique_ptr<uint8_t[]> Narrow;
    size_t NarrowCapacity = 0;
    size_t NarrowCount = 0;
    bool InBytes = false;  // the bytes part was reached (its history then holds the last 32 KB)
    uint64_t EndBit = 0;   // where decoding stopped, in bits from the data given
    size_t Total() const { return WideCount + NarrowCount; }
};

enum class TAbChunkEnd {
    Boundary,   // stopped at the first block boundary at the stop bit or beyond
    Last,       // the last block of the stream ended
    Bad,        // a block or code the stream cannot hold: not a block boundary after all
    Short,      // the data given ran out
    Full,       // the output reached its limit
    Cancelled,  // Cancel was set
};

// Decodes Data (Size bytes) from StartBit, taken as a block boundary, up to the first block
// boundary at StopBit or beyond, or the last block's end; the output goes to Out (whose
// buffers are reused, and grown up to Limit values in all). Only real bits of Data are used: a
// code that would need bits beyond it ends the chunk as Short.
TAbChunkEnd AbInflateChunk(const uint8_t* Data, size_t Size, uint64_t StartBit, uint64_t StopBit, size_t Limit,
                           const std::atomic<bool>& Cancel, TAbChunkOutput& Out);

// Whether the bits of Data at Bit could start a dynamic Huffman block (code lengths in range, a
// complete code-length code, complete literal/length and distance codes with an end code) or a
// stored one (zero padding, LEN and NLEN that fit each other): where a chunk guesses it starts.
// Fixed blocks are not looked for: almost any bits would pass for one.
bool AbPlausibleBlockStart(const uint8_t* Data, size_t Size, uint64_t Bit);

// The first bit from From up to To (not included) where AbPlausibleBlockStart holds, or To.
uint64_t AbFindBlockStart(const uint8_t* Data, size_t Size, uint64_t From, uint64_t To);
