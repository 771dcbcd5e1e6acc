// The bzip2 decoder's settings for one item decoded on several threads (AbBzip2.cpp), and what
// it counts of that, for the tests and the benchmark.
#pragma once

#include <atomic>
#include <cstdint>

struct TAbBzip2Threads {
    // Items of fewer compressed bytes are decoded on the caller's thread alone: starting
    // threads and copying their input pays only from a few blocks on.
    static int64_t From;
    // Tests only: places the search for block starts reports beside those it finds, as a
    // false magic in a block's data would be: this many bits before each start it finds, and
    // one every this many bits (0: none).
    static uint32_t FalseStartsBefore;
    static uint32_t FalseStartsEvery;
    // Counts since the program started: threads started for items, blocks whose output came
    // from a decoding made ahead of the stream, and blocks of such items that the stream
    // decoded itself (no start taken there, or a decoding ahead that failed or ran out).
    static std::atomic<uint64_t> ThreadsStarted;
    static std::atomic<uint64_t> BlocksAhead;
    static std::atomic<uint64_t> BlocksInOrder;
};
