// The engine's bzip2 decoder (method 12) against libbz2, decode + CRC-32 both, in one process.
//
// Each data set (built-in: text, records, random; and any files named) is compressed once by
// libbz2 at level 9 (and 1 for text). Then, round after round, the two decoders turn the same
// stream back, taking turns, each checking its output's CRC-32 against the original's: the
// engine as an item extraction does (AbDecompress from a memory stream in 4096-byte chunks into
// a memory stream of the item's size, the zip CRC-32 included), libbz2 with the whole input and
// one output buffer in a single BZ2_bzBuffToBuffDecompress call followed by zlib's crc32() (the
// engine computes both bzip2's block CRCs and the zip CRC-32; libbz2 computes the first only).
// The figures are medians over the rounds, in processor time of this process (std::clock), not
// wall time: on a machine shared with other work the wall time mostly measures the others.
//
// Usage: bzip2_bench [--rounds N] [--only engine|libbz2] [--files-only] [--dump DIR] [file...]
//   --only   decodes with one of the two only (for callgrind: one round, one decoder)
//   --files-only  the files named only, without the built-in sets (for callgrind)
//   --dump   also writes each compressed stream to DIR/<name>-<level>.bz2, for 7z's row
// The last line is "RATIO libbz2=X": libbz2's total time over the engine's; above 1 the engine
// is faster.

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "common/Classes.h"
#include "unzip/AbDecompress.h"

namespace {

using abbench::Bytes;
using abbench::MakeRandom;
using abbench::MakeRecords;
using abbench::MakeText;

double CpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

Bytes Compress(const Bytes& In, int Level) {
    unsigned int Size = unsigned(In.size() + In.size() / 100 + 700);
    Bytes Out(Size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(Out.data()), &Size,
                                 const_cast<char*>(reinterpret_cast<const char*>(In.data())), unsigned(In.size()),
                                 Level, 0, 30) != BZ_OK) {
        std::fprintf(stderr, "libbz2 compress failed\n");
        std::exit(1);
    }
    Out.resize(Size);
    return Out;
}

uint32_t Libbz2DecodeCrc(const Bytes& Packed, Bytes& Out) {
    unsigned int Size = unsigned(Out.size());
    const int Rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(Out.data()), &Size,
                                              const_cast<char*>(reinterpret_cast<const char*>(Packed.data())),
                                              unsigned(Packed.size()), 0, 0);
    if (Rc != BZ_OK) {
        std::fprintf(stderr, "libbz2 decompress failed (%d)\n", Rc);
        std::exit(1);
    }
    return uint32_t(crc32(0, Out.data(), Size));
}

uint32_t EngineDecodeCrc(const Bytes& Packed, TMemoryStream& Target, size_t Size) {
    TMemoryStream Source;
    Source.Write(Packed.data(), int32_t(Packed.size()));
    Source.SetPosition(0);
    TStream* SourceVar = &Source;
    Target.SetSize(int32_t(Size));  // as DecompressItem does for a memory stream
    Target.SetPosition(0);
    TAbUnzipRequest Request;
    Request.Method = 12;
    Request.PackedSize = uint32_t(Packed.size());
    Request.ExpectedSize = uint32_t(Size);
    return AbDecompress(Request, SourceVar, &Target);
}

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V.empty() ? 0 : V[V.size() / 2];
}

struct TSet {
    std::string Name;
    int Level;
    Bytes Data;
    Bytes Packed;
    uint32_t Crc;
};

}  // namespace

int main(int argc, char** argv) {
    int Rounds = 7;
    std::string Only;
    std::string Dump;
    bool FilesOnly = false;
    std::vector<std::pair<std::string, Bytes>> Inputs;
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        if (A == "--rounds" && I + 1 < argc) {
            Rounds = std::max(1, std::atoi(argv[++I]));
        } else if (A == "--only" && I + 1 < argc) {
            Only = argv[++I];
        } else if (A == "--files-only") {
            FilesOnly = true;
        } else if (A == "--dump" && I + 1 < argc) {
            Dump = argv[++I];
        } else {
            std::ifstream In(A, std::ios::binary);
            Bytes Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
            if (!Data.empty()) Inputs.push_back({A.substr(A.find_last_of('/') + 1), std::move(Data)});
        }
    }
    std::vector<TSet> Sets;
    if (!FilesOnly) {
        const Bytes Text = MakeText(16 << 20, 1);
        Sets.push_back({"text", 9, Text, {}, 0});
        Sets.push_back({"text", 1, Text, {}, 0});
        Sets.push_back({"records", 9, MakeRecords(16 << 20, 2), {}, 0});
        Sets.push_back({"random", 9, MakeRandom(4 << 20, 3), {}, 0});
    }
    for (auto& [Name, Data] : Inputs) Sets.push_back({Name, 9, std::move(Data), {}, 0});
    for (auto& S : Sets) {
        S.Packed = Compress(S.Data, S.Level);
        S.Crc = uint32_t(crc32(0, S.Data.data(), uInt(S.Data.size())));
        if (!Dump.empty()) {
            std::ofstream(Dump + "/" + S.Name + "-" + std::to_string(S.Level) + ".bz2", std::ios::binary)
                .write(reinterpret_cast<const char*>(S.Packed.data()), std::streamsize(S.Packed.size()));
            std::ofstream(Dump + "/" + S.Name + "-" + std::to_string(S.Level) + ".out", std::ios::binary)
                .write(reinterpret_cast<const char*>(S.Data.data()), std::streamsize(S.Data.size()));
        }
    }

    std::printf("%-14s %5s %9s %9s %10s %10s %7s\n", "set", "level", "MB", "packed", "engine ms", "libbz2 ms", "ratio");
    double EngineTotal = 0;
    double LibTotal = 0;
    for (const auto& S : Sets) {
        TMemoryStream Target;
        Bytes Out(S.Data.size() + 1);
        std::vector<double> E;
        std::vector<double> L;
        for (int R = 0; R < Rounds; ++R) {
            if (Only.empty() || Only == "engine") {
                const double T0 = CpuSeconds();
                const uint32_t C = EngineDecodeCrc(S.Packed, Target, S.Data.size());
                E.push_back(CpuSeconds() - T0);
                if (C != S.Crc) {
                    std::fprintf(stderr, "%s: engine CRC mismatch\n", S.Name.c_str());
                    return 1;
                }
            }
            if (Only.empty() || Only == "libbz2") {
                const double T0 = CpuSeconds();
                const uint32_t C = Libbz2DecodeCrc(S.Packed, Out);
                L.push_back(CpuSeconds() - T0);
                if (C != S.Crc) {
                    std::fprintf(stderr, "%s: libbz2 CRC mismatch\n", S.Name.c_str());
                    return 1;
                }
            }
        }
        const double Em = Median(E) * 1e3;
        const double Lm = Median(L) * 1e3;
        EngineTotal += Em;
        LibTotal += Lm;
        std::printf("%-14s %5d %9.1f %9.1f %10.1f %10.1f %7.2f\n", S.Name.c_str(), S.Level, S.Data.size() / 1e6,
                    S.Packed.size() / 1e6, Em, Lm, Em > 0 ? Lm / Em : 0.0);
    }
    std::printf("%-14s %5s %9s %9s %10.1f %10.1f %7.2f\n", "all", "", "", "", EngineTotal, LibTotal,
                EngineTotal > 0 ? LibTotal / EngineTotal : 0.0);
    std::printf("RATIO libbz2=%.3f\n", EngineTotal > 0 ? LibTotal / EngineTotal : 0.0);
    return 0;
}
