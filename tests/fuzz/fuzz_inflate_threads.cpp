// A deflate stream inflated on one thread and on several (unzip/AbInflateParallel.h), which
// must agree in everything: the bytes written, the CRC-32, the failure and the progress
// reports. Any difference aborts.
//
// Input layout: byte 0 holds the settings (bit 0: this thread guesses every chunk too; bit 1:
// four threads, else two; bit 2: bytes after the item that are not its own, as in an archive),
// bytes 1-3 the expected size (little-endian), the rest is the item's raw deflate data. The
// chunks are 4 KB, so that inputs of a few kilobytes take the threads.

#include <cstdlib>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/AbExcept.h"
#include "tests/fuzz/FuzzSupport.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbInflateParallel.h"

namespace {

struct TOutcome {
    std::vector<uint8_t> Out;
    uint32_t Crc = 0;
    std::string Error;
    std::vector<std::pair<int, int64_t>> Progress;
    bool operator==(const TOutcome& O) const {
        return Out == O.Out && Crc == O.Crc && Error == O.Error && Progress == O.Progress;
    }
};

TOutcome Inflate(const uint8_t* Packed, size_t PackedSize, bool Trailer, uint64_t Expected, int32_t Threads) {
    TMemoryStream Source;
    if (PackedSize) Source.Write(Packed, static_cast<int32_t>(PackedSize));
    if (Trailer) Source.Write("PK\x01\x02", 4);
    Source.SetPosition(0);
    TStream* SourceVar = &Source;
    TMemoryStream Target;
    TOutcome O;
    TAbUnzipRequest Request;
    Request.Method = 8;
    Request.PackedSize = PackedSize;
    Request.ExpectedSize = Expected;
    Request.ItemThreads = Threads;
    Request.OnProgress = [&O, &Target](uint8_t Percent, bool&) { O.Progress.push_back({Percent, Target.GetSize()}); };
    try {
        O.Crc = AbDecompress(Request, SourceVar, &Target);
    } catch (const EAbException& E) {
        O.Error = std::string(typeid(E).name()) + ": " + E.Message();
    } catch (const std::exception& E) {
        O.Error = std::string(typeid(E).name()) + ": " + E.what();
    }
    O.Out.assign(static_cast<const uint8_t*>(Target.Memory()),
                 static_cast<const uint8_t*>(Target.Memory()) + Target.GetSize());
    return O;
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
    const TOutcome One = Inflate(Data + 4, Size - 4, Trailer, Expected, 0);
    const TOutcome Several = Inflate(Data + 4, Size - 4, Trailer, Expected, Threads);
    if (!(One == Several)) std::abort();
    return 0;
}
