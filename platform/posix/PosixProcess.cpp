// Resources, the program's own path, the thread flag and message boxes on POSIX.
//
// Resources: a Windows program finds its RCDATA blocks in its own image. The POSIX build
// embeds the same blocks at build time in a table, and lookup goes by name through it,
// ignoring ASCII case as FindResource does, so the engine asks for "AB_STRINGS_ENGLISH" the
// same way on both.
//
// Message boxes: a console program has no owner window and may run with nobody watching.
// The text goes to standard error; an OK box answers OK at once; an OK/Cancel box asks on
// the terminal when standard input is one (an empty line is OK) and otherwise answers
// Cancel, the safe choice that never leaves a test or a pipeline waiting forever.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/Platform.h"
#include "platform/posix/PosixPaths.h"

#if __has_include("platform/posix/EmbeddedResources.h")
#include "platform/posix/EmbeddedResources.h"
#else
struct AbEmbeddedResource {
    const char* Name;
    const unsigned char* Data;
    uint32_t Size;
};
extern "C" const AbEmbeddedResource* ab_embedded_resources(size_t* Count);
#endif

namespace plat {
namespace {

bool SameNameIgnoringCase(const char* A, const std::string& B) {
    size_t I = 0;
    for (; A[I] != '\0'; ++I) {
        if (I >= B.size()) return false;
        char X = A[I], Y = B[I];
        if (X >= 'a' && X <= 'z') X = static_cast<char>(X - 'a' + 'A');
        if (Y >= 'a' && Y <= 'z') Y = static_cast<char>(Y - 'a' + 'A');
        if (X != Y) return false;
    }
    return I == B.size();
}

std::atomic<bool> MultiThread{false};

}  // namespace

bool FindResourceData(const std::string& Name, const void** Data, uint32_t* Size) {
    size_t Count = 0;
    const AbEmbeddedResource* Table = ab_embedded_resources(&Count);
    for (size_t I = 0; I < Count; ++I) {
        if (Table[I].Name != nullptr && SameNameIgnoringCase(Table[I].Name, Name)) {
            if (Data != nullptr) *Data = Table[I].Data;
            if (Size != nullptr) *Size = Table[I].Size;
            return true;
        }
    }
    return false;
}

std::string ModuleFileName() {
    std::vector<char> Buf(256);
    for (;;) {
        const ssize_t N = readlink("/proc/self/exe", Buf.data(), Buf.size());
        if (N < 0) return std::string();
        if (static_cast<size_t>(N) < Buf.size()) return posix::FromNativePath(std::string(Buf.data(), N));
        Buf.resize(Buf.size() * 2);  // may have been cut off; try again with more room
    }
}

bool IsMultiThread() { return MultiThread.load(); }

void SetMultiThread() { MultiThread.store(true); }

namespace {

// The process's control group for the cpu controller, as /proc/self/cgroup names it: the v2
// group ("0::/path") and the v1 group of the "cpu" controller ("N:cpu,cpuacct:/path").
struct TCgroupPaths {
    std::string V2, V1;
    bool HaveV2 = false, HaveV1 = false;
};

TCgroupPaths OwnCgroups() {
    TCgroupPaths Paths;
    std::ifstream Lines("/proc/self/cgroup");
    std::string Line;
    while (std::getline(Lines, Line)) {
        const size_t First = Line.find(':');
        const size_t Second = First == std::string::npos ? First : Line.find(':', First + 1);
        if (Second == std::string::npos) continue;
        const std::string Controllers = "," + Line.substr(First + 1, Second - First - 1) + ",";
        const std::string Path = Line.substr(Second + 1);
        if (Line.compare(0, First, "0") == 0 && Controllers == ",,") {
            Paths.V2 = Path;
            Paths.HaveV2 = true;
        } else if (Controllers.find(",cpu,") != std::string::npos) {
            Paths.V1 = Path;
            Paths.HaveV1 = true;
        }
    }
    return Paths;
}

// The processors one group's quota allows, rounded up; 0 when it sets none or cannot be read.
// cgroup v2 gives "quota period" (or "max ...") in cpu.max, v1 the two numbers in files of
// their own.
int32_t QuotaAt(const std::string& Folder, bool V2) {
    long long Quota = -1, Period = 0;
    if (V2) {
        std::ifstream Max(Folder + "/cpu.max");
        std::string Word;
        if (Max >> Word >> Period && Word != "max") Quota = std::atoll(Word.c_str());
    } else {
        std::ifstream QuotaFile(Folder + "/cpu.cfs_quota_us");
        std::ifstream PeriodFile(Folder + "/cpu.cfs_period_us");
        if (!(QuotaFile >> Quota) || !(PeriodFile >> Period)) Quota = -1;
    }
    if (Quota <= 0 || Period <= 0) return 0;
    return static_cast<int32_t>((Quota + Period - 1) / Period);
}

// The smallest quota of the group and the groups above it (a parent's quota binds its
// children too) below the controller's mount point Root; 0 when none sets one. Inside a
// container the group's path may name folders the container does not see: those are skipped.
int32_t QuotaOfGroup(const std::string& Root, std::string Path, bool V2) {
    int32_t Least = 0;
    for (;;) {
        const int32_t Quota = QuotaAt(Root + (Path == "/" ? std::string() : Path), V2);
        if (Quota > 0 && (Least == 0 || Quota < Least)) Least = Quota;
        if (Path.empty() || Path == "/") break;
        const size_t Slash = Path.rfind('/');
        Path = Slash == 0 || Slash == std::string::npos ? std::string("/") : Path.substr(0, Slash);
    }
    return Least;
}

// The processors the control groups' quotas allow; 0 when they set none.
int32_t CgroupProcessors() {
    const TCgroupPaths Paths = OwnCgroups();
    int32_t Least = 0;
    auto Take = [&Least](int32_t Quota) {
        if (Quota > 0 && (Least == 0 || Quota < Least)) Least = Quota;
    };
    if (Paths.HaveV2) Take(QuotaOfGroup("/sys/fs/cgroup", Paths.V2, true));
    if (Paths.HaveV1)
        for (const char* Root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
            Take(QuotaOfGroup(Root, Paths.V1, false));
    return Least;
}

}  // namespace

int32_t ProcessorCount() {
    int32_t Count = 0;
#if defined(__linux__)
    cpu_set_t Set;
    CPU_ZERO(&Set);
    if (sched_getaffinity(0, sizeof Set, &Set) == 0) Count = CPU_COUNT(&Set);
#endif
    if (Count <= 0) Count = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    const int32_t Quota = CgroupProcessors();
    if (Quota > 0 && Quota < Count) Count = Quota;
    return Count > 0 ? Count : 1;
}

namespace {

std::atomic<int> TerminationSignal{0};

extern "C" void NoteTermination(int Signal) {
    // The second request is not asked twice: it ends the program as it would have.
    if (TerminationSignal.exchange(Signal) != 0) {
        signal(Signal, SIG_DFL);
        raise(Signal);
    }
}

}  // namespace

void CatchTerminationRequests() {
    struct sigaction Action {};
    Action.sa_handler = NoteTermination;
    sigemptyset(&Action.sa_mask);
    // Without SA_RESTART: a read that waits on a pipe returns, so that the program sees the
    // request instead of waiting on for bytes that may never come.
    Action.sa_flags = 0;
    for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(Signal, &Action, nullptr);
}

int TerminationRequested() { return TerminationSignal.load(std::memory_order_relaxed); }

void EndAsRequested(int Request) {
    std::fflush(nullptr);
    signal(Request, SIG_DFL);
    raise(Request);
    _exit(128 + Request);
}

int32_t OutOfMemoryCode() { return ENOMEM; }

void SetThreadStackSize(size_t Bytes) {
#if defined(__GLIBC__)
    pthread_attr_t Attributes;
    if (pthread_getattr_default_np(&Attributes) != 0) return;
    if (pthread_attr_setstacksize(&Attributes, Bytes) == 0) pthread_setattr_default_np(&Attributes);
    pthread_attr_destroy(&Attributes);
#else
    (void)Bytes;
#endif
}

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
    // glibc by default gives back the top of a heap once 128 KB of it are free and maps every
    // block of 128 KB and more on its own, raising both bounds only as such blocks are freed.
    // A decoding thread's item buffers (up to 132 KB) then came from fresh pages item after
    // item: extracting the 8,500 items of a source tree took 2,700 to 6,000 page faults, and
    // about 930 with these settings. They are about the bounds the defaults reach once a bzip2 block
    // (3.6 MB) has been freed, set from the start: lower ones made every bzip2 block come from
    // fresh pages instead. The peak memory measured stayed where it was.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
}

TMsgBoxResult MessageBox(const std::string& Text, const std::string& Caption, uint32_t Buttons, uint32_t Icon) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s: %s\n", Icon == mbIconError ? "Error - " : "", Caption.c_str(), Text.c_str());
    if (Buttons != mbOKCancel) return mrOK;
    if (!isatty(STDIN_FILENO)) return mrCancel;
    std::fprintf(stderr, "Press Enter for OK, or type anything else and Enter to cancel: ");
    std::fflush(stderr);
    std::string Line;
    if (!std::getline(std::cin, Line)) return mrCancel;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line.empty() ? mrOK : mrCancel;
}

}  // namespace plat
