// What the fuzz targets share: a memory stream over the input, and the rule that every failure
// the engine reports is an exception of the std::exception family. Anything else (a crash, a
// sanitizer report, a foreign exception, a hang) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/Classes.h"

namespace abfuzz {

// The input as a stream the engine reads like an archive file.
// Where a target's scratch folders go: memory (/dev/shm) unless TMPDIR names a place, since
// the targets write and delete files on every input.
inline std::filesystem::path FuzzScratchParent() {
    if (std::getenv("TMPDIR") == nullptr) {
        std::error_code Ec;
        if (std::filesystem::is_directory("/dev/shm", Ec)) return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

inline std::unique_ptr<TMemoryStream> StreamOf(const uint8_t* Data, size_t Size) {
    auto S = std::make_unique<TMemoryStream>();
    if (Size) S->Write(Data, static_cast<int32_t>(Size));
    S->SetPosition(0);
    return S;
}

// Runs Action; the engine's own failures are expected outcomes on hostile input.
template <typename F>
void Expecting(F&& Action) {
    try {
        Action();
    } catch (const std::exception&) {}
}

}  // namespace abfuzz
