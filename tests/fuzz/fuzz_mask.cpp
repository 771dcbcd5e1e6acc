// The mask matcher on arbitrary names and masks. Input: the mask, a zero byte, the name (no
// zero byte: the whole input is the mask and the name is "name.txt"). Besides crashes this
// catches masks whose matching time explodes (libFuzzer's -timeout).

#include <cstring>
#include <string>

#include "common/AbUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > 4096) return 0;
    const char* Text = reinterpret_cast<const char*>(Data);
    const void* Zero = std::memchr(Data, 0, Size);
    const size_t MaskLength = Zero ? static_cast<size_t>(static_cast<const uint8_t*>(Zero) - Data) : Size;
    const std::string Mask(Text, MaskLength);
    const std::string Name = Zero ? std::string(Text + MaskLength + 1, Size - MaskLength - 1) : "name.txt";

    const bool Matches = MatchesMask(Name, Mask);
    // A name always matches itself as a mask when it holds no wildcard or bracket.
    if (Name.find_first_of("*?[]") == std::string::npos && !Name.empty() && !MatchesMask(Name, Name)) __builtin_trap();
    (void)Matches;
    return 0;
}
