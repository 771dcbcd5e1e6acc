// The whole extraction road on arbitrary bytes: the archive file is loaded and every item is
// extracted twice, once with eoRestorePath and eoCreateDirs into a base folder, once with the
// launcher's settings (no options, no base folder, the current folder set to the output).
//
// Besides the sanitizers' findings, a file written outside the scratch tree is a finding: the
// output folders sit two levels below the scratch root, and anything new in the root or the
// level between means a name climbed out. The target aborts then.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "platform/Platform.h"
#include "tests/fuzz/FuzzSupport.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;

namespace {

// Every input writes the archive and its items and deletes them again; a memory file system
// takes those writes when the machine has one, instead of the disk (TMPDIR, when set, still
// decides).

struct TScratch {
    fs::path Root, Middle, Base, Flat, Archive;

    TScratch() : Root(abfuzz::FuzzScratchParent() / ("abfuzz-extract-" + std::to_string(std::random_device()()))) {
        Middle = Root / "m";
        Base = Middle / "restore";
        Flat = Middle / "flat";
        Archive = Root / "in.zip";
        fs::create_directories(Base);
        fs::create_directories(Flat);
    }
    ~TScratch() {
        std::error_code Ec;
        fs::remove_all(Root, Ec);
    }

    // Empties the output folders between runs.
    void Clear() {
        for (const fs::path& P : {Base, Flat}) {
            std::error_code Ec;
            for (const auto& E : fs::directory_iterator(P, Ec)) {
                fs::permissions(E.path(), fs::perms::owner_all, fs::perm_options::add, Ec);
                fs::remove_all(E.path(), Ec);
            }
        }
    }

    void CheckNothingEscaped() const {
        auto Names = [](const fs::path& Dir) {
            std::set<std::string> N;
            for (const auto& E : fs::directory_iterator(Dir)) N.insert(E.path().filename().string());
            return N;
        };
        if (Names(Root) != std::set<std::string>{"in.zip", "m"} ||
            Names(Middle) != std::set<std::string>{"restore", "flat"}) {
            std::fprintf(stderr, "fuzz_extract: a file was written outside the output folders\n");
            std::abort();
        }
    }
};

TScratch& Scratch() {
    static TScratch S;
    return S;
}

void ExtractAll(const std::string& ArchiveName, TAbExtractOptions Options, const std::string& BaseDirectory) {
    abfuzz::Expecting([&] {
        TAbZipArchive Archive(ArchiveName, fmOpenRead | fmShareDenyWrite);
        AbWireExtraction(Archive, TAbDecodeAhead::Off);
        Archive.SetPassword("fuzz");
        Archive.OpenDirectory();
        Archive.SetBaseDirectory(BaseDirectory);
        Archive.SetExtractOptions(Options);
        Archive.ExtractMatching("*.*");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > (1u << 20)) return 0;
    TScratch& S = Scratch();
    S.Clear();
    {
        std::ofstream Out(S.Archive, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
    }

    ExtractAll(S.Archive.string(), {eoRestorePath, eoCreateDirs}, S.Base.string());
    S.CheckNothingEscaped();

    const std::string Saved = plat::GetCurrentDir();
    plat::SetCurrentDir(S.Flat.string());
    ExtractAll(S.Archive.string(), {}, "");
    plat::SetCurrentDir(Saved);
    S.CheckNothingEscaped();
    return 0;
}
