// Replays saved inputs through a fuzz target without libFuzzer, so that the fixed findings in
// tests/fuzz/regressions/<target>/ run with every native and sanitizer build of the test suite.
//
//   replay_<target> [--seconds N] [--rss-limit-mb N] PATH...
//
// Each PATH is a file, or a folder whose files are replayed in name order. The run fails when
// no input is found (an empty folder would otherwise pass unseen). A crash or a sanitizer report
// ends the process as it would under libFuzzer; an input that runs longer than N seconds
// (default 30) is named and the process aborts, since a hang is a finding too; so does an input
// after which the process's peak resident memory is above the limit (where the system tells
// it, Linux). The limit is 1024 MB by default, half the campaigns': the inputs here are small
// and run one at a time, mostly without a sanitizer's shadow memory, and an item that took
// about 1.8 GB for a claimed size went past the campaigns' limit only under one. The name of
// each input is printed before it runs, so that the last line names the culprit.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace fs = std::filesystem;

namespace {

// Aborts the process when one input takes longer than the limit.
class TWatchdog {
public:
    explicit TWatchdog(std::chrono::seconds Limit) : FLimit(Limit), FThread([this] { Watch(); }) {}
    ~TWatchdog() {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FStop = true;
        }
        FChanged.notify_all();
        FThread.join();
    }
    void Start(const std::string& Name) {
        std::lock_guard<std::mutex> Lock(FMutex);
        FName = Name;
        FRunning = true;
        ++FGeneration;
        FChanged.notify_all();
    }
    void Finish() {
        std::lock_guard<std::mutex> Lock(FMutex);
        FRunning = false;
        FChanged.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> Lock(FMutex);
        while (!FStop) {
            if (!FRunning) {
                FChanged.wait(Lock);
                continue;
            }
            const uint64_t Generation = FGeneration;
            const bool Ended =
                FChanged.wait_for(Lock, FLimit, [&] { return FStop || FGeneration != Generation || !FRunning; });
            if (!Ended) {
                std::fprintf(stderr, "replay: %s still runs after %lld s: a hang\n", FName.c_str(),
                             static_cast<long long>(FLimit.count()));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::chrono::seconds FLimit;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::string FName;
    bool FRunning = false;
    bool FStop = false;
    uint64_t FGeneration = 0;
    std::thread FThread;  // last: starts once the members above exist
};

std::vector<uint8_t> ReadInput(const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    if (!In) {
        std::fprintf(stderr, "replay: cannot read %s\n", Path.string().c_str());
        std::exit(2);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The process's peak resident memory in MB (VmHWM), or -1 where the system does not tell it.
long PeakResidentMb() {
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmHWM:", 0) == 0) return std::strtol(Line.c_str() + 6, nullptr, 10) / 1024;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    long Seconds = 30;
    long RssLimitMb = 1024;
    std::vector<fs::path> Inputs;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        if (Arg == "--seconds" && I + 1 < argc) {
            Seconds = std::strtol(argv[++I], nullptr, 10);
            continue;
        }
        if (Arg == "--rss-limit-mb" && I + 1 < argc) {
            RssLimitMb = std::strtol(argv[++I], nullptr, 10);
            continue;
        }
        std::error_code Ec;
        if (fs::is_directory(Arg, Ec)) {
            std::vector<fs::path> Files;
            for (const auto& E : fs::directory_iterator(Arg))
                if (E.is_regular_file() && E.path().filename().string()[0] != '.') Files.push_back(E.path());
            std::sort(Files.begin(), Files.end());
            Inputs.insert(Inputs.end(), Files.begin(), Files.end());
        } else {
            Inputs.emplace_back(Arg);
        }
    }
    if (Inputs.empty() || Seconds <= 0) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--rss-limit-mb N] FILE-OR-FOLDER...  (no input found)\n",
                     argv[0]);
        return 2;
    }

    TWatchdog Watchdog{std::chrono::seconds(Seconds)};
    for (const fs::path& Path : Inputs) {
        const std::vector<uint8_t> Data = ReadInput(Path);
        std::printf("replay: %s (%zu bytes)\n", Path.filename().string().c_str(), Data.size());
        std::fflush(stdout);
        Watchdog.Start(Path.string());
        LLVMFuzzerTestOneInput(Data.data(), Data.size());
        Watchdog.Finish();
        const long Peak = PeakResidentMb();
        if (Peak > RssLimitMb) {
            std::fprintf(stderr, "replay: %s: out of memory, %ld MB resident at the peak (the limit is %ld MB)\n",
                         Path.string().c_str(), Peak, RssLimitMb);
            std::fflush(stderr);
            std::abort();
        }
    }
    std::printf("replay: %zu inputs, no finding\n", Inputs.size());
    return 0;
}
