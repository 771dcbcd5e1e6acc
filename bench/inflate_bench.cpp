// Raw inflate + CRC-32 of the engine against zlib's inflate + crc32 and libdeflate's
// decompress + crc32, side by side in one run.
//
// Synthetic mode (the default). Each data set is deflated once with zlib (raw deflate, as zip stores it) at a few
// levels and strategies; then both decoders turn the same bytes back, best of several rounds, each checking its output.
// The engine runs as an item extraction does: AbDecompress reading the compressed bytes from a memory stream in
// 4096-byte chunks and writing a memory stream that already has the item's size, CRC-32 included. zlib gets its easiest
// case: the whole input and one output buffer in a single inflate() call, then crc32() over the result.
//
// libdeflate gets the same: whole input, one output buffer, one call.
//
// Archive mode (--zip ARCHIVE). Every deflated item of a real zip archive is read into memory
// once (through the engine's zip records, bench/BenchZip.h). Then, in each
// round, every item is decoded by the three decoders one after the other, each checking its
// result against the item's CRC-32; the times are summed per decoder over the whole archive
// and per size bucket. The figures printed are medians over the rounds. Here the engine reads
// the item from memory without copying it first and writes into a buffer of the item's size,
// as the other two do (with room beyond it, see ZipMode).
//
// Memory mode (--memory ARCHIVE). Every deflated item of a real archive is extracted through
// the archive (ExtractItemToStream) into a memory stream of its own, new for each item, as a
// caller that wants an item's bytes in memory does: the engine sizes and grows the stream. The
// median time over the rounds and the process's peak resident memory are printed.
//
// Usage: inflate_bench [rounds] [file...]   (files are added to the built-in data sets)
//        inflate_bench --zip ARCHIVE [--rounds N]
//        inflate_bench --memory ARCHIVE [--rounds N]
// The archive mode ends with the line "RATIO zlib=X libdeflate=Y": the time of zlib (or
// libdeflate) over the engine's time for the whole archive; above 1 the engine is faster.

#include <libdeflate.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "bench/BenchZip.h"
#include "common/Classes.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace {

using namespace abbench;  // the data sets, the streams over memory and the archive items
using Clock = std::chrono::steady_clock;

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

libdeflate_decompressor* Libdeflate() {
    static libdeflate_decompressor* const D = libdeflate_alloc_decompressor();
    return D;
}

uint32_t LibdeflateInflateCrc(const uint8_t* Packed, size_t PackedSize, uint8_t* Out, size_t Size) {
    size_t Actual = 0;
    const libdeflate_result Rc = libdeflate_deflate_decompress(Libdeflate(), Packed, PackedSize, Out, Size, &Actual);
    if (Rc != LIBDEFLATE_SUCCESS) {
        std::fprintf(stderr, "libdeflate failed (%d)\n", int(Rc));
        std::exit(1);
    }
    return libdeflate_crc32(0, Out, Actual);
}

uint32_t EngineInflateCrc(const Bytes& Packed, TMemoryStream& Target, size_t Size) {
    TMemoryStream Source;
    Source.Write(Packed.data(), int32_t(Packed.size()));
    Source.SetPosition(0);
    TStream* SourceVar = &Source;
    Target.SetSize(int32_t(Size));  // as DecompressItem does for a memory stream
    Target.SetPosition(0);
    TAbUnzipRequest Request;
    Request.Method = 8;
    Request.PackedSize = int32_t(Packed.size());
    Request.ExpectedSize = int32_t(Size);
    return AbDecompress(Request, SourceVar, &Target);
}

struct TDataSet {
    std::string Name;
    Bytes Data;
};

int SyntheticMode(int argc, char** argv) {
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
    const TMode Modes[] = {{"-1", 1, Z_DEFAULT_STRATEGY}, {"-6", 6, Z_DEFAULT_STRATEGY},  {"-9", 9, Z_DEFAULT_STRATEGY},
                           {"fixed", 6, Z_FIXED},         {"huffman", 6, Z_HUFFMAN_ONLY}, {"rle", 6, Z_RLE}};

    std::printf("%-12s %-8s %10s %12s %12s %12s %8s %8s\n", "data", "mode", "packed", "engine MB/s", "zlib MB/s",
                "ldeflate MB/s", "/zlib", "/ldefl");
    double SumLogZ = 0, SumLogL = 0;
    int Count = 0;
    for (const auto& Set : Sets) {
        const uLong Expected = crc32(0, Set.Data.data(), uInt(Set.Data.size()));
        for (const auto& Mode : Modes) {
            if (Set.Name == "random" && Mode.Strategy != Z_DEFAULT_STRATEGY) continue;
            const Bytes Packed = Deflate(Set.Data, Mode.Level, Mode.Strategy);
            Bytes ZOut(Set.Data.size()), LOut(Set.Data.size());
            TMemoryStream EOut;
            uint32_t ZCrc = 0, LCrc = 0, ECrc = 0;
            const double TZ = BestSeconds(Rounds, [&] { ZCrc = ZlibInflateCrc(Packed, ZOut); });
            const double TL = BestSeconds(
                Rounds, [&] { LCrc = LibdeflateInflateCrc(Packed.data(), Packed.size(), LOut.data(), LOut.size()); });
            const double TE = BestSeconds(Rounds, [&] { ECrc = EngineInflateCrc(Packed, EOut, Set.Data.size()); });
            if (ZCrc != Expected || LCrc != Expected || ECrc != Expected ||
                std::memcmp(EOut.Memory(), Set.Data.data(), Set.Data.size()) != 0) {
                std::fprintf(stderr, "%s %s: wrong output\n", Set.Name.c_str(), Mode.Name);
                return 1;
            }
            const double MB = double(Set.Data.size()) / 1e6;
            std::printf("%-12s %-8s %10zu %12.1f %12.1f %12.1f %8.2f %8.2f\n", Set.Name.c_str(), Mode.Name,
                        Packed.size(), MB / TE, MB / TZ, MB / TL, TZ / TE, TL / TE);
            SumLogZ += std::log(TZ / TE);
            SumLogL += std::log(TL / TE);
            ++Count;
        }
    }
    std::printf(
        "geometric mean of zlib time / engine time: %.2f, of libdeflate time / engine time: %.2f "
        "(above 1: the engine is faster)\n",
        std::exp(SumLogZ / Count), std::exp(SumLogL / Count));
    return 0;
}

// ---- Archive mode ----------------------------------------------------------------------------

int ZipMode(const std::string& Path, int Rounds) {
    const std::vector<TZipItem> Items = abbench::ReadZipItems(Path, 8);
    if (Items.empty()) {
        std::fprintf(stderr, "%s: no deflated items\n", Path.c_str());
        return 1;
    }
    size_t Largest = 0;
    for (const auto& It : Items) Largest = std::max(Largest, It.Size);
    // Every decoder is told the item's size. The buffer reaches further, and the engine's
    // stream over it says so, as any stream over memory does: the engine makes its bytes in
    // place and uses what lies beyond the item's end as scratch.
    const size_t Scratch = 4096;
    Bytes Out(Largest + Scratch);

    struct TBucket {
        const char* Name;
        size_t Below;
        size_t Items = 0;
        double Bytes = 0;
        std::vector<double> T[3];  // per round: engine, zlib, libdeflate
    };
    TBucket Buckets[] = {{"<4K", 4096, 0, 0, {}},
                         {"4K-64K", 65536, 0, 0, {}},
                         {"64K-1M", 1 << 20, 0, 0, {}},
                         {">=1M", ~size_t(0), 0, 0, {}}};
    const size_t BucketCount = sizeof(Buckets) / sizeof(Buckets[0]);
    std::vector<size_t> BucketOf(Items.size());
    for (size_t I = 0; I < Items.size(); ++I) {
        size_t B = 0;
        while (Items[I].Size >= Buckets[B].Below) ++B;
        BucketOf[I] = B;
        ++Buckets[B].Items;
        Buckets[B].Bytes += double(Items[I].Size);
    }

    auto Fail = [&](const char* Who, const TZipItem& It) {
        std::fprintf(stderr, "%s: wrong CRC-32 for %s\n", Who, It.Name.c_str());
        std::exit(1);
    };
    std::vector<double> Totals[3];
    for (int R = 0; R < Rounds; ++R) {
        double Sum[BucketCount][3] = {};
        for (size_t I = 0; I < Items.size(); ++I) {
            const TZipItem& It = Items[I];
            // The engine, as an item extraction runs it, minus the archive around it.
            auto T0 = Clock::now();
            {
                TSpanReadStream Source(It.Packed.data(), It.Packed.size());
                TStream* SourceVar = &Source;
                TSpanWriteStream Target(Out.data(), It.Size, It.Size + Scratch);
                TAbUnzipRequest Request;
                Request.Method = 8;
                Request.PackedSize = int32_t(It.Packed.size());
                Request.ExpectedSize = int32_t(It.Size);
                if (AbDecompress(Request, SourceVar, &Target) != It.Crc) Fail("engine", It);
            }
            auto T1 = Clock::now();
            Sum[BucketOf[I]][0] += std::chrono::duration<double>(T1 - T0).count();

            T0 = Clock::now();
            {
                z_stream Z{};
                inflateInit2(&Z, -15);
                Z.next_in = const_cast<uint8_t*>(It.Packed.data());
                Z.avail_in = uInt(It.Packed.size());
                Z.next_out = Out.data();
                Z.avail_out = uInt(It.Size);
                const int Rc = inflate(&Z, Z_FINISH);
                inflateEnd(&Z);
                if (Rc != Z_STREAM_END || crc32(0, Out.data(), uInt(It.Size)) != It.Crc) Fail("zlib", It);
            }
            T1 = Clock::now();
            Sum[BucketOf[I]][1] += std::chrono::duration<double>(T1 - T0).count();

            T0 = Clock::now();
            if (LibdeflateInflateCrc(It.Packed.data(), It.Packed.size(), Out.data(), It.Size) != It.Crc)
                Fail("libdeflate", It);
            T1 = Clock::now();
            Sum[BucketOf[I]][2] += std::chrono::duration<double>(T1 - T0).count();
        }
        for (int D = 0; D < 3; ++D) {
            double Total = 0;
            for (size_t B = 0; B < BucketCount; ++B) {
                Buckets[B].T[D].push_back(Sum[B][D]);
                Total += Sum[B][D];
            }
            Totals[D].push_back(Total);
        }
    }

    double AllBytes = 0;
    for (const auto& It : Items) AllBytes += double(It.Size);
    std::printf("%s: %zu deflated items, %.1f MB, median of %d rounds\n", Path.c_str(), Items.size(), AllBytes / 1e6,
                Rounds);
    std::printf("%-8s %7s %9s %11s %11s %11s %7s %7s\n", "bucket", "items", "MB", "engine ms", "zlib ms", "ldefl ms",
                "/zlib", "/ldefl");
    for (const auto& B : Buckets) {
        if (B.Items == 0) continue;
        const double E = Median(B.T[0]), Z = Median(B.T[1]), L = Median(B.T[2]);
        std::printf("%-8s %7zu %9.1f %11.1f %11.1f %11.1f %7.2f %7.2f\n", B.Name, B.Items, B.Bytes / 1e6, E * 1e3,
                    Z * 1e3, L * 1e3, Z / E, L / E);
    }
    const double E = Median(Totals[0]), Z = Median(Totals[1]), L = Median(Totals[2]);
    std::printf("%-8s %7zu %9.1f %11.1f %11.1f %11.1f %7.2f %7.2f\n", "all", Items.size(), AllBytes / 1e6, E * 1e3,
                Z * 1e3, L * 1e3, Z / E, L / E);
    std::printf("RATIO zlib=%.3f libdeflate=%.3f\n", Z / E, L / E);
    return 0;
}

// ---- Memory mode -----------------------------------------------------------------------------

int MemoryMode(const std::string& Path, int Rounds) {
    std::vector<double> Times;
    double AllBytes = 0;
    int32_t Items = 0;
    for (int R = 0; R < Rounds; ++R) {
        TAbZipArchive Archive(Path, fmOpenRead | fmShareDenyWrite);
        AbWireExtraction(Archive, TAbDecodeAheadUse::Off);
        Archive.OpenDirectory();
        double Seconds = 0;
        AllBytes = 0;
        Items = 0;
        for (int32_t I = 0; I < Archive.Count(); ++I) {
            TAbZipItem& Item = *Archive.ItemAt(I);
            if (Item.CompressionMethod() != 8) continue;
            const auto T0 = Clock::now();
            {
                TMemoryStream Out;
                Archive.ExtractItemToStream(I, &Out);
                if (uint64_t(Out.GetSize()) != Item.GetUncompressedSize()) {
                    std::fprintf(stderr, "%s: wrong size\n", Item.GetFileName().c_str());
                    return 1;
                }
            }
            Seconds += std::chrono::duration<double>(Clock::now() - T0).count();
            AllBytes += double(Item.GetUncompressedSize());
            ++Items;
        }
        Times.push_back(Seconds);
    }
    long PeakKb = -1;
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
        if (Line.rfind("VmHWM:", 0) == 0) PeakKb = std::atol(Line.c_str() + 6);
    const double T = Median(Times);
    std::printf(
        "%s: %d deflated items, %.1f MB, to memory streams: median %.1f ms (%.1f MB/s) of %d rounds, peak %.1f MB\n",
        Path.c_str(), Items, AllBytes / 1e6, T * 1e3, AllBytes / 1e6 / T, Rounds, double(PeakKb) / 1024);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const Usage =
        "usage: inflate_bench [rounds] [file...]\n       inflate_bench --zip ARCHIVE [--rounds N]\n"
        "       inflate_bench --memory ARCHIVE [--rounds N]\n";
    // An option it does not know (--help among them) would otherwise be read as a count of
    // rounds, and a single cold round measured.
    const bool Archive = argc > 1 && (std::strcmp(argv[1], "--zip") == 0 || std::strcmp(argv[1], "--memory") == 0);
    if (argc > 1 && !Archive && (argv[1][0] == '-' || std::atoi(argv[1]) <= 0)) {
        std::fprintf(stderr, "%s", Usage);
        return 2;
    }
    if (Archive) {
        if (argc < 3) {
            std::fprintf(stderr, "%s", Usage);
            return 2;
        }
        int Rounds = 5;
        if (argc > 4 && std::strcmp(argv[3], "--rounds") == 0) Rounds = std::max(1, std::atoi(argv[4]));
        try {
            return std::strcmp(argv[1], "--zip") == 0 ? ZipMode(argv[2], Rounds) : MemoryMode(argv[2], Rounds);
        } catch (const std::exception& E) {
            std::fprintf(stderr, "%s\n", E.what());
            return 1;
        }
    }
    return SyntheticMode(argc, argv);
}
