// Where the tests find their data, and how native tests call peer tools.
//
// The build passes the folders as POSIX paths (AB_FIXTURES_DIR, AB_TESTDATA_DIR,
// AB_SCRATCH_ROOT, see ab_add_test_program). The engine works with the paths of
// the system it runs on, so the Windows build, which runs under Wine, gets them
// as DOS paths: Wine maps the whole Unix file system to drive Z:.
//
//   FixturesDir()      the shared archives of old DOS zip programs (read only)
//   TestDataDir()      the archives tests/integration/make_testdata.sh made
//   ScratchDir(name)   a fresh, empty folder of the calling test
//   ScratchFolder      the same, named the engine's way (backslashes), with "/" to name a file in it
//   RunTool(command)   runs a shell command (native build only)
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#if !defined(AB_FIXTURES_DIR) || !defined(AB_TESTDATA_DIR) || !defined(AB_SCRATCH_ROOT)
#error "TestPaths.h needs the definitions ab_add_test_program sets"
#endif

namespace abtest {

// A POSIX path as the program sees it: unchanged on POSIX, Z:\... under Wine.
inline std::string HostPath(const std::string& PosixPath) {
#if defined(_WIN32)
    std::string Result = "Z:" + PosixPath;
    for (char& C : Result)
        if (C == '/') C = '\\';
    return Result;
#else
    return PosixPath;
#endif
}

inline std::string FixturesDir() { return HostPath(AB_FIXTURES_DIR); }

inline std::string TestDataDir() { return HostPath(AB_TESTDATA_DIR); }

// Removes whatever an earlier run left in the folder. Every test program has
// its own scratch root, and CTest runs each test case in a process of its own,
// so a name used by one test case only is never shared by two running tests.
inline std::string ScratchDir(const std::string& Name) {
    if (Name.empty() || Name.find("..") != std::string::npos)
        throw std::invalid_argument("ScratchDir: bad name \"" + Name + "\"");
    const std::string Dir = HostPath(std::string(AB_SCRATCH_ROOT) + "/" + Name);
    std::error_code Ec;
    std::filesystem::remove_all(Dir, Ec);
    if (Ec) throw std::filesystem::filesystem_error("ScratchDir: cannot empty", Dir, Ec);
    std::filesystem::create_directories(Dir);
    return Dir;
}

// A fresh folder for one test. Its path is handed to the platform layer in the engine's form,
// with backslashes, so that the POSIX layer's conversion at the edge is exercised by every call
// (tests/support/TestFiles.h takes such paths too).
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& Name) : FPath(ScratchDir(Name)) {
        for (char& C : FPath)
            if (C == '/') C = '\\';
    }
    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return FPath + "\\" + Name; }

private:
    std::string FPath;
};

#if !defined(_WIN32)
// Runs a command through the shell and returns its exit status, or -1 when it
// did not end normally. Peer tools (zip, 7z, python3) exist only on the build
// machine, so the Windows build has no RunTool: archives its tests need are
// made beforehand by tests/integration/make_testdata.sh.
inline int RunTool(const std::string& Command) {
    const int Status = std::system(Command.c_str());
    if (Status == -1 || !WIFEXITED(Status)) return -1;
    return WEXITSTATUS(Status);
}
#endif

}  // namespace abtest

using abtest::FixturesDir;
using abtest::ScratchDir;
using abtest::TestDataDir;
#if !defined(_WIN32)
using abtest::RunTool;
#endif
