// The largest single allocation made while WatchAllocations is on, for the decoder tests that
// check a size field does not become memory. The program's operator new that keeps them is in
// tests/codecs/test_lzma.cpp (one per program).
#pragma once

#include <atomic>
#include <cstddef>

namespace abtest {
extern std::atomic<bool> WatchAllocations;
extern std::atomic<size_t> LargestAllocation;
}  // namespace abtest
