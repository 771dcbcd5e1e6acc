// One large deflated item inflated on several threads. A deflate stream is one chain of blocks,
// each able to copy from the 32 KB of output before it, so it cannot simply be cut up. But a
// thread can start at a place ahead, guess where a block begins there, and decode from it with
// the unknown 32 KB kept as markers (AbInflateCore.h); once the chunk before it is done, in
// order, the guess is checked (that chunk must have ended exactly where this one started), the
// markers become bytes, and the chunk's bytes go to the output with its CRC-32 combined into
// the item's. A wrong guess, a chunk that fails or runs out of room, and the stream's end are
// decoded in order through the driver, by the same inflater as ever: a wrong guess costs only
// time, and the bytes, errors, progress and the place where the input ends are those of one
// thread.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>

class TAbDecodeIO;

struct TAbInflateParallelSettings {
    // Items of fewer uncompressed bytes are inflated on one thread: starting the threads and
    // the guesses would cost more than they save.
    int64_t MinimumSize = int64_t(16) << 20;
    // Compressed bytes per chunk.
    int32_t ChunkBytes = 512 << 10;
    // With fewer threads than this the item is inflated on one thread. Off by default (the
    // largest count): decoding from a guess costs about twice what inflating in order does
    // (16-bit output, markers resolved afterwards, the search for a block start), which 2, 4
    // and 8 processors of a busy machine won back only in part, and each thread holds a few
    // megabytes of chunks (bench/README.md, deflate-one). qunzip turns it on with
    // QUNZIP_INFLATE_CHUNKS; the tests with 2.
    int32_t MinimumThreads = INT32_MAX;
    // This thread decodes a chunk no thread has started from its guess too, instead of in
    // order (for tests: which chunks go out from guesses then depends on the stream alone,
    // not on which thread comes first).
    bool GuessEveryChunk = false;
};

// Process-wide; tests lower them, so that small items take the threads.
TAbInflateParallelSettings& AbInflateParallelSettings();

// What was done on threads, process-wide, for the tests and benchmarks to see: items, and
// their chunks that went out as decoded from a guess or were inflated in order.
struct TAbInflateParallelCounts {
    std::atomic<int64_t> Items{0};
    std::atomic<int64_t> Guessed{0};
    std::atomic<int64_t> InOrder{0};
};
TAbInflateParallelCounts& AbInflateParallelCounts();

// The item's compressed bytes by place, from any thread.
class TAbInflateSource {
public:
    // The item's data where it lies in memory, or null (then ReadAt).
    virtual const uint8_t* Memory() const = 0;
    // Reads Count bytes from Offset into the data; false when they cannot all be read.
    virtual bool ReadAt(int64_t Offset, uint8_t* Buffer, int32_t Count) const = 0;

protected:
    ~TAbInflateSource() = default;
};

// Inflates the item (method 8) whose DataSize compressed bytes Source gives, into IO's output,
// on up to Threads threads (this one included); RestartAt puts the driver's bit reader at a
// byte of the data. False, with nothing done, when the item is too small or no thread starts:
// the caller then inflates it as usual.
bool AbInflateParallel(TAbDecodeIO& IO, const TAbInflateSource& Source, int64_t DataSize, int32_t Threads,
                       const std::function<void(int64_t)>& RestartAt);
