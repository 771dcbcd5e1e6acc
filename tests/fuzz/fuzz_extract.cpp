// The whole extraction road on arbitrary bytes: the archive file is loaded and every item is
// extracted twice, once with eoRestorePath and eoCreateDirs into a base folder, once with the
// launcher's settings (no options, no base folder, the current folder set to the output).
//
// An input that starts with 'L' is no archive but a plan of one, so that links and what lies
// below them come up often: lines (split at '\n') of a kind letter, a stored name and, after a
// '>', the rest: 'l' a symbolic link as Unix tools store it (the rest its target), 'f' a file
// (the rest its bytes), 'd' a folder entry. The archive is built from the plan (stored items)
// and extracted as any other.
//
// Besides the sanitizers' findings, a file written outside the scratch tree is a finding: the
// output folders sit two levels below the scratch root, and anything new in the root or the
// level between means a name climbed out. So is a link that leads outside its output folder,
// looked for each time one is made, before any later item could be written through it. The
// target aborts then.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/ZipWriter.h"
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

// Aborts when a link below Out leads outside it (a link naming nothing inside is no finding).
void CheckLinksStayInside(const fs::path& Out) {
    std::error_code Ec;
    const std::string Inside = fs::canonical(Out, Ec).string() + "/";
    for (auto It = fs::recursive_directory_iterator(Out, Ec); !Ec && It != fs::recursive_directory_iterator();
         It.increment(Ec)) {
        if (!It->is_symlink(Ec)) continue;
        std::error_code Resolve;
        const std::string Leads = fs::weakly_canonical(It->path(), Resolve).string();
        if (Resolve) continue;  // a loop of links leads nowhere
        if (Leads.compare(0, Inside.size(), Inside) != 0 && Leads + "/" != Inside) {
            std::fprintf(stderr, "fuzz_extract: the link %s leads outside, to %s\n", It->path().c_str(), Leads.c_str());
            std::abort();
        }
    }
}

// The archive a plan describes (see the opening comment).
std::vector<uint8_t> ArchiveOfPlan(const uint8_t* Data, size_t Size) {
    std::vector<abtest::ZipEntry> Entries;
    size_t Start = 0;
    while (Start < Size && Entries.size() < 64) {
        size_t End = Start;
        while (End < Size && Data[End] != '\n') ++End;
        const std::string Line(reinterpret_cast<const char*>(Data) + Start, End - Start);
        Start = End + 1;
        if (Line.empty()) continue;
        const size_t Mark = Line.find('>', 1);
        const std::string Name = Line.substr(1, Mark == std::string::npos ? std::string::npos : Mark - 1);
        const std::string Rest = Mark == std::string::npos ? std::string() : Line.substr(Mark + 1);
        switch (Line[0]) {
            case 'l': Entries.push_back(abtest::ZipLink(Name, Rest)); break;
            case 'd': Entries.push_back({Name + "/", {}}); break;
            default: Entries.push_back({Name, abtest::ZipText(Rest)}); break;
        }
    }
    return abtest::MakeZip(Entries);
}

TScratch& Scratch() {
    static TScratch S;
    return S;
}

void ExtractAll(const std::string& ArchiveName, TAbExtractOptions Options, const std::string& BaseDirectory) {
    abfuzz::Expecting([&] {
        TAbZipArchive Archive(ArchiveName, fmOpenRead | fmShareDenyWrite);
        AbWireExtraction(Archive, TAbDecodeAheadUse::Off);
        Archive.SetPassword("fuzz");
        Archive.OpenDirectory();
        Archive.SetBaseDirectory(BaseDirectory);
        Archive.SetExtractOptions(Options);
        const fs::path Out = BaseDirectory.empty() ? fs::current_path() : fs::path(BaseDirectory);
        Archive.OnExtractNote = [&Out](TAbArchive&, TAbArchiveItem&, TAbExtractNote Note, const std::string&) {
            if (Note == TAbExtractNote::LinkMade) CheckLinksStayInside(Out);
        };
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
        if (Size > 0 && Data[0] == 'L') {
            const std::vector<uint8_t> Built = ArchiveOfPlan(Data + 1, Size - 1);
            Out.write(reinterpret_cast<const char*>(Built.data()), std::streamsize(Built.size()));
        } else {
            Out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
        }
    }

    ExtractAll(S.Archive.string(), {eoRestorePath, eoCreateDirs}, S.Base.string());
    S.CheckNothingEscaped();
    CheckLinksStayInside(S.Base);

    const std::string Saved = plat::GetCurrentDir();
    plat::SetCurrentDir(S.Flat.string());
    ExtractAll(S.Archive.string(), {}, "");
    plat::SetCurrentDir(Saved);
    S.CheckNothingEscaped();
    CheckLinksStayInside(S.Flat);
    return 0;
}
