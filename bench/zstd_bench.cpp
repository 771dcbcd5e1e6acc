// Zstandard decoding + CRC-32 of the engine against libzstd's ZSTD_decompress + zlib's crc32, side
// by side in one run.
//
// Synthetic mode (the default). Each data set is compressed once by libzstd at a few levels
// (with the content checksum, as the zstd tool writes it, and once without); then both
// decoders turn the same bytes back, best of several rounds, each checking its output. The
// engine runs as an item extraction does: AbDecompress reading the compressed bytes from a
// memory stream and writing a memory stream that already has the item's size, CRC-32
// included. libzstd gets its easiest case: the whole frame and one output buffer in a single
// ZSTD_decompressDCtx() call on a context made once, then zlib's crc32() over the result.
//
// Archive mode (--zip ARCHIVE). Every Zstandard item of a zip archive (method 93) is read into
// memory once (through the engine's zip records, bench/BenchZip.h). Then, in each round, every
// item is decoded by both decoders one after the other, each checking its result against the
// item's CRC-32; the times are summed per decoder over the whole archive. The figures printed
// are medians over the rounds.
//
// Usage: zstd_bench [rounds]
//        zstd_bench --zip ARCHIVE [--rounds N] [--only engine|libzstd]
// The archive mode ends with the line "RATIO libzstd=X": libzstd's time over the engine's for
// the whole archive; above 1 the engine is faster.

#include <zlib.h>
#include <zstd.h>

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

using namespace abbench;  // the data sets, the streams over memory and the archive items

Bytes Compress(const Bytes& In, int Level, bool Checksum) {
    ZSTD_CCtx* C = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(C, ZSTD_c_compressionLevel, Level);
    ZSTD_CCtx_setParameter(C, ZSTD_c_checksumFlag, Checksum ? 1 : 0);
    Bytes Out(ZSTD_compressBound(In.size()));
    const size_t N = ZSTD_compress2(C, Out.data(), Out.size(), In.data(), In.size());
    ZSTD_freeCCtx(C);
    if (ZSTD_isError(N)) throw std::runtime_error("ZSTD_compress2");
    Out.resize(N);
    return Out;
}

ZSTD_DCtx* DContext() {
    static ZSTD_DCtx* D = ZSTD_createDCtx();
    return D;
}

uint32_t LibzstdDecodeCrc(const uint8_t* Item, size_t ItemSize, uint8_t* Out, size_t Size) {
    const size_t N = ZSTD_decompressDCtx(DContext(), Out, Size, Item, ItemSize);
    if (ZSTD_isError(N) || N != Size) {
        std::fprintf(stderr, "libzstd failed: %s\n", ZSTD_isError(N) ? ZSTD_getErrorName(N) : "short");
        std::exit(1);
    }
    return uint32_t(crc32(0, Out, uInt(Size)));
}

// The output buffer reaches Scratch bytes beyond the item, and the engine's stream over it says
// so, as any stream over memory does: the engine makes its bytes in place and uses what lies
// beyond the item's end as scratch (as in inflate_bench).
constexpr size_t Scratch = 4096;

uint32_t EngineDecodeCrc(const uint8_t* Item, size_t ItemSize, uint8_t* Out, size_t Size) {
    TSpanReadStream Source(Item, ItemSize);
    TStream* SourceVar = &Source;
    TSpanWriteStream Target(Out, Size, Size + Scratch);
    TAbUnzipRequest Request;
    Request.Method = 93;
    Request.PackedSize = ItemSize;
    Request.ExpectedSize = Size;
    return AbDecompress(Request, SourceVar, &Target);
}

int SyntheticMode(int Rounds) {
    struct TSet {
        const char* Name;
        Bytes Data;
    };
    const TSet Sets[] = {
        {"text", MakeText(16 << 20, 1)}, {"records", MakeRecords(16 << 20, 2)}, {"random", MakeRandom(4 << 20, 3)}};
    struct TLevel {
        int Level;
        bool Checksum;
    };
    const TLevel Levels[] = {{1, true}, {3, true}, {3, false}, {9, true}, {19, true}};
    std::printf("%-10s %-6s %-5s %10s %12s %13s %9s\n", "data", "level", "check", "packed", "engine MB/s",
                "libzstd MB/s", "/libzstd");
    TPeerRows Rows;
    for (const auto& Set : Sets) {
        const uint32_t Expected = uint32_t(crc32(0, Set.Data.data(), uInt(Set.Data.size())));
        for (const TLevel& L : Levels) {
            const Bytes Item = Compress(Set.Data, L.Level, L.Checksum);
            const size_t Size = Set.Data.size();
            double TL = 0, TE = 0;
            if (!Rows.Time(
                    Rounds, Set.Data, Expected, Scratch,
                    [&](uint8_t* Out) { return LibzstdDecodeCrc(Item.data(), Item.size(), Out, Size); },
                    [&](uint8_t* Out) { return EngineDecodeCrc(Item.data(), Item.size(), Out, Size); }, TL, TE)) {
                std::fprintf(stderr, "%s -%d: wrong output\n", Set.Name, L.Level);
                return 1;
            }
            const double MB = double(Set.Data.size()) / 1e6;
            std::printf("%-10s -%-5d %-5s %10zu %12.1f %13.1f %9.2f\n", Set.Name, L.Level, L.Checksum ? "yes" : "no",
                        Item.size(), MB / TE, MB / TL, TL / TE);
            std::fflush(stdout);
        }
    }
    Rows.PrintMean("libzstd");
    return 0;
}

// ---- Archive mode ----------------------------------------------------------------------------

int ZipMode(const std::string& Path, int Rounds, const std::string& Only) {
    return PeerZipMode(
        Path, 93, "Zstandard", "libzstd", Scratch, Rounds, Only,
        [](const TZipItem& It, uint8_t* Out) {
            return EngineDecodeCrc(It.Packed.data(), It.Packed.size(), Out, It.Size);
        },
        [](const TZipItem& It, uint8_t* Out) {
            return LibzstdDecodeCrc(It.Packed.data(), It.Packed.size(), Out, It.Size);
        });
}

}  // namespace

int main(int argc, char** argv) { return PeerBenchMain(argc, argv, "zstd_bench", "libzstd", ZipMode, SyntheticMode); }
