#include "common/AbRemover.h"

#include <system_error>

#include "platform/Platform.h"

TAbFileRemover::~TAbFileRemover() { Finish(); }

void TAbFileRemover::Start() { FDeferring = plat::ProcessorCount() > 1; }

void TAbFileRemover::RemoveLater(const std::string& Name) {
    if (!FDeferring) {
        plat::DeleteFile(Name);
        return;
    }
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FQueue.push_back(Name);
    }
    if (!FWorker.joinable()) {
        try {
            FWorker = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had (a process limit, no memory for its stack): the removals
            // are done here, this one and every later one.
            FDeferring = false;
            std::string Queued;
            {
                std::lock_guard<std::mutex> Guard(FLock);
                Queued = std::move(FQueue.back());
                FQueue.pop_back();
            }
            plat::DeleteFile(Queued);
        }
    } else {
        FWake.notify_one();
    }
}

void TAbFileRemover::Finish() {
    FDeferring = false;
    if (!FWorker.joinable()) return;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FClosing = true;
    }
    FWake.notify_one();
    FWorker.join();
    // Cleared only after the join; left set, it would make a later worker quit at its first empty
    // queue.
    FClosing = false;
}

void TAbFileRemover::Run() {
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
        FWake.wait(Guard, [this] { return !FQueue.empty() || FClosing; });
        if (FQueue.empty()) return;  // closing, and nothing is left
        const std::string Name = std::move(FQueue.front());
        FQueue.pop_front();
        // Unlocked during the deletion so that RemoveLater can queue more names meanwhile.
        Guard.unlock();
        plat::DeleteFile(Name);
        Guard.lock();
    }
}
