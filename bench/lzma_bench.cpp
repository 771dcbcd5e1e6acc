// LZMA decoding + CRC-32 of the engine against liblzma's raw decoder + lzma_crc32, side by side
// in one run.
//
// Synthetic mode (the default). Each data set is compressed once by liblzma (raw LZMA1, as zip
// stores it behind its four-byte header and the properties) at a few presets; then both
// decoders turn the same bytes back, best of several rounds, each checking its output. The
// engine runs as an item extraction does: AbDecompress reading the compressed bytes from a
// memory stream in 4096-byte chunks and writing a memory stream that already has the item's
// size, CRC-32 included. liblzma gets its easiest case: the whole input and one output buffer
// in a single lzma_code() call, then lzma_crc32() over the result.
//
// Archive mode (--zip ARCHIVE). Every LZMA item of a real zip archive (7z a -tzip -mm=LZMA) is
// read into memory once (through the engine's zip records, bench/BenchZip.h).
// Then, in each round, every item is decoded by both decoders one after the other, each
// checking its result against the item's CRC-32; the times are summed per decoder over the
// whole archive. The figures printed are medians over the rounds. The engine reads the item
// from memory without copying it first and writes into a buffer of the item's size, as
// liblzma does.
//
// Usage: lzma_bench [rounds]
//        lzma_bench --zip ARCHIVE [--rounds N] [--only engine|liblzma]
// --only runs one decoder, for instruction counts under callgrind. The archive mode ends with
// the line "RATIO liblzma=X": liblzma's time over the engine's for the whole archive; above 1
// the engine is faster.

#include <lzma.h>

#include <algorithm>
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

namespace {

using namespace abbench;  // the data sets, the streams over memory and the archive items

// The item's data as zip holds it: version, properties size, the five property bytes, stream.
Bytes Compress(const Bytes& In, uint32_t Preset) {
    lzma_options_lzma Options;
    lzma_lzma_preset(&Options, Preset);
    lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream Z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&Z, Filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
    Bytes Out(In.size() + In.size() / 2 + 1024);
    const uint32_t D = Options.dict_size;
    const uint8_t Header[9] = {0x10,
                               0x02,
                               5,
                               0,
                               uint8_t((Options.pb * 5 + Options.lp) * 9 + Options.lc),
                               uint8_t(D),
                               uint8_t(D >> 8),
                               uint8_t(D >> 16),
                               uint8_t(D >> 24)};
    std::memcpy(Out.data(), Header, 9);
    Z.next_in = In.data();
    Z.avail_in = In.size();
    Z.next_out = Out.data() + 9;
    Z.avail_out = Out.size() - 9;
    if (lzma_code(&Z, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    Out.resize(9 + Z.total_out);
    lzma_end(&Z);
    return Out;
}

// liblzma on an item's data (header included): whole input, one output buffer, one call.
uint32_t LiblzmaDecodeCrc(const uint8_t* Item, size_t ItemSize, bool Marker, uint8_t* Out, size_t Size) {
    if (ItemSize < 9) throw std::runtime_error("item too short");
    lzma_options_lzma Options{};
    const uint8_t* P = Item + 4;
    Options.lc = P[0] % 9;
    Options.lp = (P[0] / 9) % 5;
    Options.pb = P[0] / 45;
    Options.dict_size = uint32_t(P[1]) | uint32_t(P[2]) << 8 | uint32_t(P[3]) << 16 | uint32_t(P[4]) << 24;
    Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    Options.ext_size_low = uint32_t(Size);
    Options.ext_size_high = uint32_t(uint64_t(Size) >> 32);
    lzma_filter Filters[2] = {{Marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &Options},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream Z = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&Z, Filters) != LZMA_OK) throw std::runtime_error("lzma_raw_decoder");
    Z.next_in = Item + 9;
    Z.avail_in = ItemSize - 9;
    Z.next_out = Out;
    Z.avail_out = Size;
    const lzma_ret Rc = lzma_code(&Z, LZMA_FINISH);
    const size_t Made = Z.total_out;
    lzma_end(&Z);
    if (Rc != LZMA_STREAM_END || Made != Size) {
        std::fprintf(stderr, "liblzma failed (%d)\n", int(Rc));
        std::exit(1);
    }
    return lzma_crc32(Out, Size, 0);
}

uint32_t EngineDecodeCrc(const uint8_t* Item, size_t ItemSize, bool Marker, uint8_t* Out, size_t Size) {
    TSpanReadStream Source(Item, ItemSize);
    TStream* SourceVar = &Source;
    TSpanWriteStream Target(Out, Size, Size);
    TAbUnzipRequest Request;
    Request.Method = 14;
    Request.PackedSize = uint32_t(ItemSize);
    Request.ExpectedSize = uint32_t(Size);
    Request.EndMarker = Marker;
    return AbDecompress(Request, SourceVar, &Target);
}

int SyntheticMode(int Rounds) {
    struct TSet {
        const char* Name;
        Bytes Data;
    };
    const TSet Sets[] = {
        {"text", MakeText(8 << 20, 1)}, {"records", MakeRecords(8 << 20, 2)}, {"random", MakeRandom(2 << 20, 3)}};
    std::printf("%-10s %-6s %10s %12s %13s %9s\n", "data", "preset", "packed", "engine MB/s", "liblzma MB/s",
                "/liblzma");
    TPeerRows Rows;
    for (const auto& Set : Sets) {
        const uint32_t Expected = lzma_crc32(Set.Data.data(), Set.Data.size(), 0);
        for (uint32_t Preset : {0u, 6u}) {
            const Bytes Item = Compress(Set.Data, Preset);
            const size_t Size = Set.Data.size();
            double TL = 0, TE = 0;
            if (!Rows.Time(
                    Rounds, Set.Data, Expected, 0,
                    [&](uint8_t* Out) { return LiblzmaDecodeCrc(Item.data(), Item.size(), true, Out, Size); },
                    [&](uint8_t* Out) { return EngineDecodeCrc(Item.data(), Item.size(), true, Out, Size); }, TL, TE)) {
                std::fprintf(stderr, "%s -%u: wrong output\n", Set.Name, Preset);
                return 1;
            }
            const double MB = double(Set.Data.size()) / 1e6;
            std::printf("%-10s -%-5u %10zu %12.1f %13.1f %9.2f\n", Set.Name, Preset, Item.size(), MB / TE, MB / TL,
                        TL / TE);
            std::fflush(stdout);
        }
    }
    Rows.PrintMean("liblzma");
    return 0;
}

// ---- Archive mode ----------------------------------------------------------------------------

int ZipMode(const std::string& Path, int Rounds, const std::string& Only) {
    return PeerZipMode(
        Path, 14, "LZMA", "liblzma", 64, Rounds, Only,
        [](const TZipItem& It, uint8_t* Out) {
            return EngineDecodeCrc(It.Packed.data(), It.Packed.size(), (It.Flags & 0x0002) != 0, Out, It.Size);
        },
        [](const TZipItem& It, uint8_t* Out) {
            return LiblzmaDecodeCrc(It.Packed.data(), It.Packed.size(), (It.Flags & 0x0002) != 0, Out, It.Size);
        });
}

}  // namespace

int main(int argc, char** argv) { return PeerBenchMain(argc, argv, "lzma_bench", "liblzma", ZipMode, SyntheticMode); }
