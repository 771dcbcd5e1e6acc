// Opening a zip archive the way the zip component wires it, and extracting one item to memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace abtest {

// The archive file loaded from its central directory, with the extraction hooks wired as the
// component wires them (to a file, to a stream, testing), by default without threads decoding
// ahead.
inline std::unique_ptr<TAbZipArchive> OpenZip(const std::string& Name,
                                              TAbDecodeAheadUse DecodeAhead = TAbDecodeAheadUse::Off) {
    auto A = std::make_unique<TAbZipArchive>(Name, fmOpenRead | fmShareDenyWrite);
    AbWireExtraction(*A, DecodeAhead);
    A->OpenDirectory();
    return A;
}

// The item's bytes, extracted through ExtractItemToStream.
inline std::vector<uint8_t> ExtractToMemory(TAbZipArchive& A, int32_t Index) {
    TMemoryStream S;
    A.ExtractItemToStream(Index, &S);
    const auto* M = static_cast<const uint8_t*>(S.Memory());
    return std::vector<uint8_t>(M, M + S.GetSize());
}

}  // namespace abtest
