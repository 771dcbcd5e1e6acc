#include "unzip/AbMethods.h"

// The decoders, one file each; the stored copy is the driver's own (AbUnZPrc.cpp), since it
// reads the source in blocks of its own.
void AbCopyStored(TAbDecodeIO& IO);  // AbUnZPrc.cpp
void AbInflate(TAbDecodeIO& IO);     // AbInflate.cpp
void AbInflate64(TAbDecodeIO& IO);   // AbInflate.cpp
void AbUnshrink(TAbDecodeIO& IO);    // AbUnshrink.cpp
void AbUnreduce(TAbDecodeIO& IO);    // AbUnreduce.cpp: the factor is the method less 1
void AbExplode(TAbDecodeIO& IO);     // AbExplode.cpp
void AbBzip2(TAbDecodeIO& IO);       // AbBzip2.cpp
void AbLzma(TAbDecodeIO& IO);        // AbLzma.cpp
void AbZstd(TAbDecodeIO& IO);        // AbZstd.cpp
void AbXz(TAbDecodeIO& IO);          // AbXz.cpp
void AbPpmd(TAbDecodeIO& IO);        // AbPpmd.cpp

namespace {

// Ids of the archive message table: 114 "Stored" ... 124 "DCL Imploded", methods 0 to 10.
constexpr int32_t NameOf(uint16_t Method) { return 114 + Method; }

constexpr int32_t Inflate32K = 32768;
constexpr int32_t Inflate64K = 65536;

}  // namespace

// clang-format off
const TAbMethod AbMethods[] = {
    // number, name id, name, decoder, history, through the window, costly, taken by default, settings
    {0,  NameOf(0), nullptr, AbCopyStored, 0,          false, false, false, msOwnDecryption},
    {8,  NameOf(8), nullptr, AbInflate,    Inflate32K, false, false, true,  msNone},
    {1,  NameOf(1), nullptr, AbUnshrink,   0,          false, false, false, msNone},
    {2,  NameOf(2), nullptr, AbUnreduce,   0,          true,  false, false, msNone},
    {3,  NameOf(3), nullptr, AbUnreduce,   0,          true,  false, false, msNone},
    {4,  NameOf(4), nullptr, AbUnreduce,   0,          true,  false, false, msNone},
    {5,  NameOf(5), nullptr, AbUnreduce,   0,          true,  false, false, msNone},
    {6,  NameOf(6), nullptr, AbExplode,    0,          true,  false, false, msImplode},
    {14, 0,         "LZMA",  AbLzma,       0,          false, true,  true,  msEndMarker},
    {9,  NameOf(9), nullptr, AbInflate64,  Inflate64K, false, false, true,  msNone},
    {12, 0,         "BZip2", AbBzip2,      0,          false, true,  true,  msNone},
    {93, 0,         "Zstd",  AbZstd,       0,          false, false, false, msNone},
    {95, 0,         "XZ",    AbXz,         0,          false, true,  true,  msNone},
    {98, 0,         "PPMd",  AbPpmd,       0,          false, true,  true,  msNone},
    // Known by name only.
    {7,  NameOf(7),  nullptr,     nullptr, 0, false, false, false, msNone},  // tokenized
    {10, NameOf(10), nullptr,     nullptr, 0, false, false, false, msNone},  // PKWARE DCL implode
    {16, 0,          "IBM CMPSC", nullptr, 0, false, false, false, msNone},
    {18, 0,          "IBM TERSE", nullptr, 0, false, false, false, msNone},
    {19, 0,          "IBM LZ77",  nullptr, 0, false, false, false, msNone},
    {92, 0,          "Reference", nullptr, 0, false, false, false, msNone},  // WinZip: the data is another item's
    {20, 0,          "Zstd",      nullptr, 0, false, false, false, msNone},  // an early number, since moved to 93
    {94, 0,          "MP3",       nullptr, 0, false, false, false, msNone},
    {96, 0,          "JPEG",      nullptr, 0, false, false, false, msNone},
    {97, 0,          "WavPack",   nullptr, 0, false, false, false, msNone},
    // The method field of AES items, whose actual method is in their extra field (the request
    // names that one). Threads take them by default: their key alone costs many times the
    // decoding, which decoding ahead counts for every AES item.
    {99, 0,          "AES",       nullptr, 0, false, false, true,  msNone},
};
// clang-format on

const size_t AbMethodCount = sizeof AbMethods / sizeof AbMethods[0];

const TAbMethod* AbFindMethod(uint16_t Number) {
    for (const TAbMethod& M : AbMethods)
        if (M.Number == Number) return &M;
    return nullptr;
}
