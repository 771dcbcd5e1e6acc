// Whether this process can start a thread: not where a process limit, the memory for a stack or
// the test runs' preloaded tests/support/NoThreads.c refuse it. A test that needs a second thread
// to show anything skips, saying so, where none can start.
#pragma once

#include <system_error>
#include <thread>

namespace abtest {

inline bool ThreadsCanStart() {
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace abtest
