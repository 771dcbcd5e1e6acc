// One bzip2 item decoded on several threads against the same item on one: the same bytes
// written, the same CRC-32, the same failure and the same progress reports, or abort().
//
// Input layout: byte 0 picks the false block starts reported beside the real ones (bits 0-1:
// none, before each real one, every so many bits, both) and an abort (bits 2-7: at the first
// report of that percentage or more, 0 none); byte 1 their distance; bytes 2-3 the expected
// size (little-endian, in units of 64 bytes); the rest is the item's data, followed by bytes
// that are not the item's.

#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/FuzzThreads.h"
#include "unzip/AbBzip2.h"
#include "unzip/AbDecompress.h"

using abfuzz::TDecodeOutcome;

namespace {

TDecodeOutcome Decode(const uint8_t* Packed, size_t Size, int64_t Expected, int32_t Threads, int AbortAt) {
    static const uint8_t Trailer[8] = {'P', 'K', 1, 2, 0x5A, 0x5A, 0x5A, 0x5A};
    TAbUnzipRequest Request;
    Request.Method = 12;
    Request.PackedSize = Size;
    Request.ExpectedSize = uint64_t(Expected);
    Request.ItemThreads = Threads;
    return abfuzz::DecodeOutcome(Request, Packed, Size, Trailer, sizeof Trailer, AbortAt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 4 || Size > (1u << 20)) return 0;
    const uint32_t Distance = Data[1];
    TAbBzip2Threads::From = 0;
    TAbBzip2Threads::FalseStartsBefore = (Data[0] & 1) ? Distance % 64 + 1 : 0;
    TAbBzip2Threads::FalseStartsEvery = (Data[0] & 2) ? Distance * 64 + 97 : 0;
    const int AbortAt = Data[0] >> 2;
    const int64_t Expected = int64_t(Data[2] | (Data[3] << 8)) * 64;
    const TDecodeOutcome One = Decode(Data + 4, Size - 4, Expected, 1, AbortAt);
    const TDecodeOutcome Three = Decode(Data + 4, Size - 4, Expected, 3, AbortAt);
    if (!(One == Three)) {
        std::fprintf(
            stderr,
            "one thread: %zu bytes, CRC %08x, %zu reports, '%s'\nthree: %zu bytes, CRC %08x, %zu reports, '%s'\n",
            One.Out.size(), One.Crc, One.Progress.size(), One.Error.c_str(), Three.Out.size(), Three.Crc,
            Three.Progress.size(), Three.Error.c_str());
        std::abort();
    }
    return 0;
}
