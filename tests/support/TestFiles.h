// Reading and writing whole files from tests, and listing what a folder holds.
//
// Paths may be given the way the engine names them, with backslashes: on POSIX they are turned
// into slashes here as the platform layer does, so one path serves the engine and the test.
// Every helper fails loudly (std::runtime_error with the path) instead of answering with an empty
// file: a test reading a file that is not there must not compare an empty text and pass.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace abtest {

// The path as the standard library of this system takes it.
inline std::string NativePath(std::string Path) {
#if !defined(_WIN32)
    std::replace(Path.begin(), Path.end(), '\\', '/');
#endif
    return Path;
}

inline std::string ReadFileText(const std::string& Path) {
    std::ifstream In(NativePath(Path), std::ios::binary);
    if (!In) throw std::runtime_error("cannot open " + Path);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
    const std::string Text = ReadFileText(Path);
    return std::vector<uint8_t>(Text.begin(), Text.end());
}

// Creates or replaces the file.
inline void WriteFile(const std::string& Path, const void* Data, size_t Size) {
    std::ofstream Out(NativePath(Path), std::ios::binary | std::ios::trunc);
    Out.write(static_cast<const char*>(Data), static_cast<std::streamsize>(Size));
    Out.close();
    if (!Out) throw std::runtime_error("cannot write " + Path);
}
inline void WriteFile(const std::string& Path, const std::string& Data) { WriteFile(Path, Data.data(), Data.size()); }
inline void WriteFile(const std::string& Path, const std::vector<uint8_t>& Data) {
    WriteFile(Path, Data.data(), Data.size());
}

// Name inside the folder Dir, with the separator of this system.
inline std::string JoinPath(const std::string& Dir, const std::string& Name) {
    return (std::filesystem::path(Dir) / Name).string();
}

// Every file below Dir, relative to it, with forward slashes, sorted.
inline std::vector<std::string> FilesBelow(const std::string& Dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> Found;
    for (const auto& E : fs::recursive_directory_iterator(NativePath(Dir)))
        if (E.is_regular_file()) Found.push_back(fs::relative(E.path(), NativePath(Dir)).generic_string());
    std::sort(Found.begin(), Found.end());
    return Found;
}

}  // namespace abtest
