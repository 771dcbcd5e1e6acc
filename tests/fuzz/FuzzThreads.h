// What the targets that set one item's decoding on several threads against the same item on
// one thread share: everything a decoding can be seen to do (the bytes written, the CRC-32, the
// failure and the progress reports), gathered so that two runs can be compared whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "unzip/AbDecompress.h"

namespace abfuzz {

struct TDecodeOutcome {
    std::vector<uint8_t> Out;
    uint32_t Crc = 0;
    std::string Error;                              // the exception's type and message, empty when the item decoded
    std::vector<std::pair<int, int64_t>> Progress;  // each report's percentage and the bytes written by then
    bool operator==(const TDecodeOutcome& O) const {
        return Out == O.Out && Crc == O.Crc && Error == O.Error && Progress == O.Progress;
    }
};

// Decodes Request's item from Packed, followed in the source by Trailer (bytes that are not the
// item's, as in an archive). The decoding is stopped at the first progress report of AbortAt
// percent or more (0: never).
inline TDecodeOutcome DecodeOutcome(TAbUnzipRequest Request, const uint8_t* Packed, size_t PackedSize,
                                    const void* Trailer, size_t TrailerSize, int AbortAt) {
    TMemoryStream Source;
    if (PackedSize) Source.Write(Packed, static_cast<int32_t>(PackedSize));
    if (TrailerSize) Source.Write(Trailer, static_cast<int32_t>(TrailerSize));
    Source.SetPosition(0);
    TStream* SourceVar = &Source;
    TMemoryStream Target;
    TDecodeOutcome O;
    Request.OnProgress = [&O, &Target, AbortAt](uint8_t Percent, bool& Abort) {
        O.Progress.push_back({Percent, Target.GetSize()});
        if (AbortAt > 0 && Percent >= AbortAt) Abort = true;
    };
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

}  // namespace abfuzz
