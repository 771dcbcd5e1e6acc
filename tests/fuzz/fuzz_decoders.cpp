// Every decoder on arbitrary compressed data, run through AbDecompress over a memory stream.
//
// Input layout: byte 0 picks the variant (see Variants; with AB_FUZZ_METHOD=N in the
// environment, only among the variants of method N, so that a run can dwell on one decoder),
// bytes 1-2 give the expected size
// (little-endian, in units of 16 bytes, so up to about 1 MB of output), the rest is the item's
// compressed data. The data sits in front of a few bytes that do not belong to the item, as
// in an archive, so that reading past the item would show.

#include <array>
#include <cstdlib>
#include <vector>

#include "common/AbZipCry.h"
#include "tests/fuzz/FuzzSupport.h"
#include "unzip/AbBitBkt.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbUnzipDriver.h"

namespace {

struct TVariant {
    uint8_t Method;
    uint8_t DictionaryKind;
    uint8_t TreeCount;
    bool Encrypted;
    bool EndMarker = false;
};

constexpr std::array<TVariant, 16> Variants{{
    {0, 0, 0, false},  // stored
    {0, 0, 0, true},   // stored behind traditional encryption
    {8, 0, 0, false},  // inflate
    {1, 0, 0, false},  // unshrink
    {2, 0, 0, false},  // unreduce, factors 1 to 4
    {3, 0, 0, false},
    {4, 0, 0, false},
    {5, 0, 0, false},
    {6, 1, 2, false},  // explode: 4 KB or 8 KB dictionary, 2 or 3 trees
    {6, 1, 3, false},
    {6, 2, 2, false},
    {6, 2, 3, false},
    {14, 0, 0, false, false},  // LZMA, ending at the expected size
    {14, 0, 0, false, true},   // LZMA with the end marker
    {9, 0, 0, false, false},   // Deflate64
    {12, 0, 0, false, false},  // bzip2
}};

// The variants byte 0 picks from: all, or those of the method AB_FUZZ_METHOD names.
const std::vector<const TVariant*>& Pickable() {
    static const std::vector<const TVariant*> List = [] {
        std::vector<const TVariant*> L;
        const char* Only = std::getenv("AB_FUZZ_METHOD");
        for (const TVariant& V : Variants)
            if (Only == nullptr || *Only == 0 || V.Method == std::atoi(Only)) L.push_back(&V);
        if (L.empty()) std::abort();  // a method no variant has
        return L;
    }();
    return List;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 3 || Size > (1u << 20)) return 0;
    const TVariant& V = *Pickable()[Data[0] % Pickable().size()];
    const int32_t ExpectedSize = int32_t(Data[1] | (Data[2] << 8)) * 16;
    const uint8_t* Packed = Data + 3;
    const int32_t PackedSize = static_cast<int32_t>(Size - 3);

    // For the encrypted variant the input is the plain text: it is encrypted here behind a
    // header made for the password, so that the fuzzer's bytes reach the copy loop instead of
    // dying in the password check.
    constexpr uint32_t CheckValue = 0x5A000000u;
    auto Source = std::make_unique<TMemoryStream>();
    int32_t ItemSize = PackedSize;
    if (V.Encrypted) {
        TStream* SourceVar = Source.get();
        TAbZDecoder Encoder("fuzz", SourceVar, CheckValue, true);
        Encoder.WriteEncryptionHeader();
        std::vector<uint8_t> Plain(Packed, Packed + PackedSize);
        if (!Plain.empty()) Encoder.EncodeBuffer(Plain.data(), PackedSize);
        Source->Seek(0, soFromEnd);
        if (!Plain.empty()) Source->Write(Plain.data(), PackedSize);
        ItemSize += TAbZDecoder::EncryptionHeaderSize;
    } else if (PackedSize) {
        Source->Write(Packed, PackedSize);
    }
    static const uint8_t Trailer[8] = {'P', 'K', 1, 2, 0x5A, 0x5A, 0x5A, 0x5A};
    Source->Seek(0, soFromEnd);
    Source->Write(Trailer, sizeof Trailer);
    Source->SetPosition(0);
    TStream* SourceVar = Source.get();

    abfuzz::Expecting([&] {
        std::unique_ptr<TAbZDecoder> Decryptor;
        if (V.Encrypted) Decryptor = std::make_unique<TAbZDecoder>("fuzz", SourceVar, CheckValue, true);
        TAbBitBucketStream Target(0);
        TAbUnzipRequest Request;
        Request.Method = V.Method;
        Request.PackedSize = ItemSize;
        Request.ExpectedSize = ExpectedSize;
        Request.DictionaryKind = V.DictionaryKind;
        Request.TreeCount = V.TreeCount;
        Request.EndMarker = V.EndMarker;
        Request.Decryptor = Decryptor.get();
        (void)AbDecompress(Request, SourceVar, &Target);
    });
    return 0;
}
