// xz decoding + CRC-32 of the engine (zip method 95) against liblzma's .xz decoder +
// lzma_crc32, side by side in one run. Both verify the block checks the streams carry.
//
// Synthetic mode (the default). Each data set is made into one .xz stream by liblzma's encoder
// at a few presets and checks (and once behind the x86 filter); then both decoders turn the
// same bytes back, best of several rounds, each checking its output. The engine runs as an item
// extraction does: AbDecompress reading the stream from a memory stream in 4096-byte chunks
// and writing a memory stream that already has the item's size, CRC-32 included. liblzma gets
// its easiest case: the whole input and one output buffer in a single lzma_code() call (its
// stream decoder, which checks the blocks' checks), then lzma_crc32() over the result.
//
// Archive mode (--zip ARCHIVE). Every xz item of a real zip archive (7z a -tzip -mm=XZ) is read
// into memory once (bench/BenchZip.h); in each round every item is decoded by both decoders
// one after the other, each checking its result against the item's CRC-32; the times are
// summed per decoder over the archive, and the figures printed are medians over the rounds.
//
// Usage: xz_bench [rounds]
//        xz_bench --zip ARCHIVE [--rounds N] [--only engine|liblzma]
// The archive mode ends with the line "RATIO liblzma=X": liblzma's time over the engine's for
// the whole archive; above 1 the engine is faster.

#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "bench/BenchZip.h"
#include "common/Classes.h"
#include "unzip/AbDecompress.h"

namespace {

using namespace abbench;

Bytes Compress(const Bytes& In, uint32_t Preset, lzma_check Check, bool X86) {
    lzma_options_lzma Options;
    lzma_lzma_preset(&Options, Preset);
    lzma_filter Filters[3] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream Z = LZMA_STREAM_INIT;
    if (lzma_stream_encoder(&Z, X86 ? Filters : Filters + 1, Check) != LZMA_OK)
        throw std::runtime_error("lzma_stream_encoder");
    Bytes Out(In.size() + In.size() / 2 + 4096);
    Z.next_in = In.data();
    Z.avail_in = In.size();
    Z.next_out = Out.data();
    Z.avail_out = Out.size();
    if (lzma_code(&Z, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    Out.resize(Z.total_out);
    lzma_end(&Z);
    return Out;
}

// liblzma on an item's data: whole input, one output buffer, one call.
uint32_t LiblzmaDecodeCrc(const uint8_t* Item, size_t ItemSize, uint8_t* Out, size_t Size) {
    lzma_stream Z = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&Z, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK)
        throw std::runtime_error("lzma_stream_decoder");
    Z.next_in = Item;
    Z.avail_in = ItemSize;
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

uint32_t EngineDecodeCrc(const uint8_t* Item, size_t ItemSize, uint8_t* Out, size_t Size) {
    TSpanReadStream Source(Item, ItemSize);
    TStream* SourceVar = &Source;
    TSpanWriteStream Target(Out, Size, Size);
    TAbUnzipRequest Request;
    Request.Method = 95;
    Request.PackedSize = ItemSize;
    Request.ExpectedSize = Size;
    return AbDecompress(Request, SourceVar, &Target);
}

int SyntheticMode(int Rounds) {
    struct TCase {
        const char* Name;
        const Bytes* Data;
        uint32_t Preset;
        lzma_check Check;
        const char* CheckName;
        bool X86;
    };
    const Bytes Text = MakeText(8 << 20, 1), Records = MakeRecords(8 << 20, 2), Random = MakeRandom(2 << 20, 3);
    const TCase Cases[] = {
        {"text", &Text, 0, LZMA_CHECK_CRC64, "crc64", false},
        {"text", &Text, 6, LZMA_CHECK_CRC64, "crc64", false},
        {"text", &Text, 6, LZMA_CHECK_CRC32, "crc32", false},
        {"text", &Text, 6, LZMA_CHECK_SHA256, "sha256", false},
        {"records", &Records, 0, LZMA_CHECK_CRC64, "crc64", false},
        {"records", &Records, 6, LZMA_CHECK_CRC64, "crc64", false},
        {"records", &Records, 6, LZMA_CHECK_CRC64, "crc64+x86", true},
        {"random", &Random, 6, LZMA_CHECK_CRC64, "crc64", false},
    };
    std::printf("%-10s %-6s %-10s %10s %12s %13s %9s\n", "data", "preset", "check", "packed", "engine MB/s",
                "liblzma MB/s", "/liblzma");
    TPeerRows Rows;
    for (const TCase& C : Cases) {
        const Bytes& Data = *C.Data;
        const uint32_t Expected = lzma_crc32(Data.data(), Data.size(), 0);
        const Bytes Item = Compress(Data, C.Preset, C.Check, C.X86);
        double TL = 0, TE = 0;
        if (!Rows.Time(
                Rounds, Data, Expected, 0,
                [&](uint8_t* Out) { return LiblzmaDecodeCrc(Item.data(), Item.size(), Out, Data.size()); },
                [&](uint8_t* Out) { return EngineDecodeCrc(Item.data(), Item.size(), Out, Data.size()); }, TL, TE)) {
            std::fprintf(stderr, "%s -%u %s: wrong output\n", C.Name, C.Preset, C.CheckName);
            return 1;
        }
        const double MB = double(Data.size()) / 1e6;
        std::printf("%-10s -%-5u %-10s %10zu %12.1f %13.1f %9.2f\n", C.Name, C.Preset, C.CheckName, Item.size(),
                    MB / TE, MB / TL, TL / TE);
        std::fflush(stdout);
    }
    Rows.PrintMean("liblzma");
    return 0;
}

int ZipMode(const std::string& Path, int Rounds, const std::string& Only) {
    return PeerZipMode(
        Path, 95, "xz", "liblzma", 64, Rounds, Only,
        [](const TZipItem& It, uint8_t* Out) {
            return EngineDecodeCrc(It.Packed.data(), It.Packed.size(), Out, It.Size);
        },
        [](const TZipItem& It, uint8_t* Out) {
            return LiblzmaDecodeCrc(It.Packed.data(), It.Packed.size(), Out, It.Size);
        });
}

}  // namespace

int main(int argc, char** argv) { return PeerBenchMain(argc, argv, "xz_bench", "liblzma", ZipMode, SyntheticMode); }
