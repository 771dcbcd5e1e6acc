// Waiting for a file: the same on every system, built on FileExists.
#include <chrono>
#include <thread>

#include "platform/Platform.h"

namespace plat {

bool WaitForFile(const std::string& Name, uint32_t TimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    // A file that is there is found at the first look, without any rest.
    while (!FileExists(Name)) {
        if (Clock::now() >= Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace plat
