// Every decoder on arbitrary compressed data, run through AbDecompress over a memory stream.
//
// Input layout: byte 0 picks the variant (see MakeVariants; with AB_FUZZ_METHOD=N in the
// environment, only among the variants of method N, so that a run can dwell on one decoder),
// bytes 1-2 give the expected size
// (little-endian, in units of 16 bytes, so up to about 1 MB of output), the rest is the item's
// compressed data. The data sits in front of a few bytes that do not belong to the item, as
// in an archive, so that reading past the item would show.

#include <cstdlib>
#include <vector>

#include "common/AbZipCry.h"
#include "tests/fuzz/FuzzSupport.h"
#include "unzip/AbBitBkt.h"
#include "unzip/AbDecompress.h"
#include "unzip/AbMethods.h"

namespace {

struct TVariant {
    uint8_t Method;
    uint8_t DictionaryKind;
    uint8_t TreeCount;
    bool Encrypted;
    bool EndMarker = false;
};

// Every decoder of the method table (AbMethods.h), in the table's order, with each setting it
// reads: for implode the four dictionary and tree combinations, for LZMA without and with the
// end marker, and for stored, whose copy decrypts by itself, behind traditional encryption too.
// New methods go at the table's end, so the variants before keep their place, which the
// inputs kept in regressions/ name (byte 0).
std::vector<TVariant> MakeVariants() {
    std::vector<TVariant> Variants;
    for (size_t I = 0; I < AbMethodCount; ++I) {
        const TAbMethod& M = AbMethods[I];
        if (M.Decode == nullptr) continue;
        const auto Number = static_cast<uint8_t>(M.Number);
        if (M.Settings & msImplode) {
            for (uint8_t Dictionary : {1, 2})
                for (uint8_t Trees : {2, 3}) Variants.push_back({Number, Dictionary, Trees, false});
        } else if (M.Settings & msEndMarker) {
            Variants.push_back({Number, 0, 0, false, false});
            Variants.push_back({Number, 0, 0, false, true});
        } else {
            Variants.push_back({Number, 0, 0, false});
        }
        if (M.Settings & msOwnDecryption) Variants.push_back({Number, 0, 0, true});
    }
    return Variants;
}

// The variants byte 0 picks from: all, or those of the method AB_FUZZ_METHOD names.
const std::vector<const TVariant*>& Pickable() {
    static const std::vector<const TVariant*> List = [] {
        static const std::vector<TVariant> Variants = MakeVariants();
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
