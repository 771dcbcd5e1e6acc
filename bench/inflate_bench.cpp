// Raw inflate + CRC-32 of the engine against zlib's inflate + crc32, side by side in one run.
//
// Each data set is deflated once with zlib (raw deflate, as zip stores it) at a few levels and
// strategies; then both decoders turn the same bytes back, best of several rounds, each
// checking its output. The engine runs as an item extraction does: TAbUnzipHelper reading the
// compressed bytes from a memory stream in 4096-byte chunks and writing a memory stream that
// already has the item's size, CRC-32 included. zlib gets its easiest case: the whole input and
// one output buffer in a single inflate() call, then crc32() over the result.
//
// Usage: inflate_bench [rounds] [file...]   (files are added to the built-in data sets)

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "unzip/AbUnZPrc.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Words with a skewed frequency, lines of varying length: compresses like prose or source.
Bytes MakeText(size_t Size, uint32_t Seed) {
    static const char* const Words[] = {"the", "of", "and", "to", "in", "is", "that", "for", "it", "as",
                                        "with", "was", "on", "be", "by", "archive", "item", "stream",
                                        "decoder", "window", "length", "distance", "block", "table",
                                        "return", "const", "uint32_t", "static", "if", "else", "while",
                                        "{", "}", "(", ")", ";", "=", "+", "->", "0x", "42", "1999"};
    const size_t N = sizeof(Words) / sizeof(Words[0]);
    std::mt19937 R(Seed);
    std::geometric_distribution<int> Pick(0.12);
    Bytes Out;
    Out.reserve(Size + 64);
    int Column = 0;
    while (Out.size() < Size) {
        const char* W = Words[std::min<size_t>(size_t(Pick(R)), N - 1)];
        Out.insert(Out.end(), W, W + std::strlen(W));
        Column += int(std::strlen(W)) + 1;
        if (Column > 60 + int(R() % 20)) {
            Out.push_back('\n');
            Column = 0;
        } else {
            Out.push_back(' ');
        }
    }
    Out.resize(Size);
    return Out;
}

// Fixed-size records with counters, small integers and repeated fields: like tables or binaries.
Bytes MakeRecords(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out;
    Out.reserve(Size + 64);
    uint32_t Counter = 0;
    while (Out.size() < Size) {
        uint8_t Rec[32] = {};
        Counter += 1 + R() % 3;
        std::memcpy(Rec, &Counter, 4);
        Rec[4] = uint8_t(R() % 7);
        Rec[8] = uint8_t(R() & 0xFF);
        Rec[9] = uint8_t(R() & 0x0F);
        std::memcpy(Rec + 16, "FIELD", 5);
        Rec[22] = uint8_t('A' + R() % 4);
        Out.insert(Out.end(), Rec, Rec + 32);
    }
    Out.resize(Size);
    return Out;
}

Bytes MakeRandom(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out(Size);
    for (auto& B : Out) B = uint8_t(R());
    return Out;
}

Bytes Deflate(const Bytes& In, int Level, int Strategy) {
    z_stream Z{};
    deflateInit2(&Z, Level, Z_DEFLATED, -15, 9, Strategy);
    Bytes Out(deflateBound(&Z, uLong(In.size())) + 64);
    Z.next_in = const_cast<Bytes::value_type*>(In.data());
    Z.avail_in = uInt(In.size());
    Z.next_out = Out.data();
    Z.avail_out = uInt(Out.size());
    deflate(&Z, Z_FINISH);
    Out.resize(Z.total_out);
    deflateEnd(&Z);
    return Out;
}

uint32_t ZlibInflateCrc(const Bytes& Packed, Bytes& Out) {
    z_stream Z{};
    inflateInit2(&Z, -15);
    Z.next_in = const_cast<Bytes::value_type*>(Packed.data());
    Z.avail_in = uInt(Packed.size());
    Z.next_out = Out.data();
    Z.avail_out = uInt(Out.size());
    const int Rc = inflate(&Z, Z_FINISH);
    inflateEnd(&Z);
    if (Rc != Z_STREAM_END) {
        std::fprintf(stderr, "zlib inflate failed (%d)\n", Rc);
        std::exit(1);
    }
    return uint32_t(crc32(0, Out.data(), uInt(Z.total_out)));
}

uint32_t EngineInflateCrc(const Bytes& Packed, TMemoryStream& Target, size_t Size) {
    TMemoryStream Source;
    Source.Write(Packed.data(), int32_t(Packed.size()));
    Source.SetPosition(0);
    TStream* SourceVar = &Source;
    Target.SetSize(int32_t(Size));  // as DecompressItem does for a memory stream
    Target.SetPosition(0);
    TAbUnzipHelper Helper(SourceVar, nullptr, &Target);
    Helper.FMethod = 8;
    Helper.FPackedSize = int32_t(Packed.size());
    Helper.FExpectedSize = int32_t(Size);
    return Helper.Execute();
}

template <typename F>
double BestSeconds(int Rounds, F&& Run) {
    double Best = 1e30;
    for (int I = 0; I < Rounds; ++I) {
        const auto T0 = Clock::now();
        Run();
        const double S = std::chrono::duration<double>(Clock::now() - T0).count();
        Best = std::min(Best, S);
    }
    return Best;
}

struct TDataSet {
    std::string Name;
    Bytes Data;
};

}  // namespace

int main(int argc, char** argv) {
    int Rounds = 7;
    std::vector<TDataSet> Sets;
    if (argc > 1) Rounds = std::max(1, std::atoi(argv[1]));
    Sets.push_back({"text", MakeText(16 << 20, 1)});
    Sets.push_back({"records", MakeRecords(16 << 20, 2)});
    Sets.push_back({"random", MakeRandom(4 << 20, 3)});
    for (int I = 2; I < argc; ++I) {
        std::ifstream In(argv[I], std::ios::binary);
        Bytes Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        if (!Data.empty()) Sets.push_back({argv[I], std::move(Data)});
    }

    struct TMode {
        const char* Name;
        int Level;
        int Strategy;
    };
    const TMode Modes[] = {{"-1", 1, Z_DEFAULT_STRATEGY}, {"-6", 6, Z_DEFAULT_STRATEGY}, {"-9", 9, Z_DEFAULT_STRATEGY},
                           {"fixed", 6, Z_FIXED}, {"huffman", 6, Z_HUFFMAN_ONLY}, {"rle", 6, Z_RLE}};

    std::printf("%-12s %-8s %10s %12s %12s %8s\n", "data", "mode", "packed", "engine MB/s", "zlib MB/s", "ratio");
    double SumLogRatio = 0;
    int Count = 0;
    for (const auto& Set : Sets) {
        const uLong Expected = crc32(0, Set.Data.data(), uInt(Set.Data.size()));
        for (const auto& Mode : Modes) {
            if (Set.Name == "random" && Mode.Strategy != Z_DEFAULT_STRATEGY) continue;
            const Bytes Packed = Deflate(Set.Data, Mode.Level, Mode.Strategy);
            Bytes ZOut(Set.Data.size());
            TMemoryStream EOut;
            uint32_t ZCrc = 0, ECrc = 0;
            const double TZ = BestSeconds(Rounds, [&] { ZCrc = ZlibInflateCrc(Packed, ZOut); });
            const double TE = BestSeconds(Rounds, [&] { ECrc = EngineInflateCrc(Packed, EOut, Set.Data.size()); });
            if (ZCrc != Expected || ECrc != Expected ||
                std::memcmp(EOut.Memory(), Set.Data.data(), Set.Data.size()) != 0) {
                std::fprintf(stderr, "%s %s: wrong output\n", Set.Name.c_str(), Mode.Name);
                return 1;
            }
            const double MB = double(Set.Data.size()) / 1e6;
            std::printf("%-12s %-8s %10zu %12.1f %12.1f %8.2f\n", Set.Name.c_str(), Mode.Name, Packed.size(), MB / TE,
                        MB / TZ, TZ / TE);
            SumLogRatio += std::log(TZ / TE);
            ++Count;
        }
    }
    std::printf("geometric mean of zlib time / engine time: %.2f (above 1: the engine is faster)\n",
                std::exp(SumLogRatio / Count));
    return 0;
}
