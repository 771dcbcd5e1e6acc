// A deflate stream inflated on one thread and on several (unzip/AbInflateParallel.h), which
// must agree in everything: the bytes written, the CRC-32, the failure and the progress
// reports. Any difference aborts.
//
// Input layout: byte 0 holds the settings (bit 0: this thread guesses every chunk too; bit 1:
// four threads, else two; bit 2: bytes after the item that are not its own, as in an archive),
// bytes 1-3 the expected size (little-endian), the rest is the item's raw deflate data. The
// chunks are 4 KB, so that inputs of a few kilobytes take the threads.

#include <cstdlib>

#include "tests/fuzz/FuzzThreads.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbInflateParallel.h"

using abfuzz::TDecodeOutcome;

namespace {

TDecodeOutcome Inflate(const uint8_t* Packed, size_t PackedSize, bool Trailer, uint64_t Expected, int32_t Threads) {
    TAbUnzipRequest Request;
    Request.Method = 8;
    Request.PackedSize = PackedSize;
    Request.ExpectedSize = Expected;
    Request.ItemThreads = Threads;
    return abfuzz::DecodeOutcome(Request, Packed, PackedSize, "PK\x01\x02", Trailer ? 4 : 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 4 || Size > (1u << 20)) return 0;
    TAbInflateParallelSettings& Settings = AbInflateParallelSettings();
    Settings.MinimumSize = 0;
    Settings.ChunkBytes = 4096;
    Settings.MinimumThreads = 2;
    Settings.GuessEveryChunk = (Data[0] & 1) != 0;
    const int32_t Threads = (Data[0] & 2) ? 4 : 2;
    const bool Trailer = (Data[0] & 4) != 0;
    const uint64_t Expected = uint64_t(Data[1]) | uint64_t(Data[2]) << 8 | uint64_t(Data[3]) << 16;
    const TDecodeOutcome One = Inflate(Data + 4, Size - 4, Trailer, Expected, 0);
    const TDecodeOutcome Several = Inflate(Data + 4, Size - 4, Trailer, Expected, Threads);
    if (!(One == Several)) std::abort();
    return 0;
}
