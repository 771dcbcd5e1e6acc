// AES encryption of zip items: key derivation, password check, counter mode and the
// authentication code.
//
// Counter mode here: the keystream is the AES encryption of the counter blocks 1, 2, 3, ...,
// each the counter as a 128-bit little-endian number. That order differs from the big-endian
// counters of the usual CTR mode, so the counter blocks are made here and encrypted by the
// block cipher KeystreamBlocks at a time, which keeps the calls into the library few. The
// code is taken over the encrypted bytes, so each chunk goes to the HMAC before it is
// decrypted in place.
#include "common/AbZipAes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/AbExcept.h"

int32_t TAbAesDecoder::KeySizeOf(uint8_t Strength) {
    switch (Strength) {
        case 1: return 16;
        case 2: return 24;
        case 3: return 32;
        default: return 0;
    }
}

TAbAesDecoder::TAbAesDecoder(const std::string& Password, TStream*& Stream, uint8_t Strength, uint16_t Version)
    : TAbDecryptor(Password, Stream), FKeySize(KeySizeOf(Strength)), FVersion(Version) {
    if (FKeySize == 0) throw EAbZipInvalidMethod();
}

TAbAesDecoder::~TAbAesDecoder() = default;

bool TAbAesDecoder::AcceptHeader(const uint8_t* Header) {
    const int32_t SaltSize = FKeySize / 2;
    std::vector<uint8_t> Keys(static_cast<size_t>(2 * FKeySize + VerifierSize));
    plat::Pbkdf2HmacSha1(FPassword, Header, static_cast<size_t>(SaltSize), Iterations, Keys.data(), Keys.size());
    const uint8_t* Verifier = Keys.data() + 2 * FKeySize;
    const bool Ok = std::memcmp(Verifier, Header + SaltSize, VerifierSize) == 0;
    if (Ok) {
        FCipher = std::make_unique<plat::TAesBlockCipher>(Keys.data(), static_cast<size_t>(FKeySize));
        FMac = std::make_unique<plat::THmacSha1>(Keys.data() + FKeySize, static_cast<size_t>(FKeySize));
        FKeystream = std::make_unique<uint8_t[]>(KeystreamSize);
        FCounterLow = 1;
        FCounterHigh = 0;
        FKeystreamUsed = KeystreamSize;
    }
    // The keys are no business of anything after this.
    std::fill(Keys.begin(), Keys.end(), uint8_t(0));
    return Ok;
}

void TAbAesDecoder::NextKeystream() {
    constexpr size_t Block = plat::TAesBlockCipher::BlockSize;
    for (int32_t I = 0; I < KeystreamBlocks; ++I) {
        uint8_t* B = FKeystream.get() + size_t(I) * Block;
        for (int J = 0; J < 8; ++J) {
            B[J] = static_cast<uint8_t>(FCounterLow >> (8 * J));
            B[8 + J] = static_cast<uint8_t>(FCounterHigh >> (8 * J));
        }
        if (++FCounterLow == 0) ++FCounterHigh;
    }
    FCipher->EncryptBlocks(FKeystream.get(), FKeystream.get(), KeystreamBlocks);
    FKeystreamUsed = 0;
}

void TAbAesDecoder::DecodeBuffer(void* Buffer, int32_t Count) {
    // Without a fitting password there are no keys: ReadEncryptionHeader comes first.
    if (!FCipher || !FMac) throw EAbZipInvalidPassword();
    if (Count <= 0) return;
    uint8_t* P = static_cast<uint8_t*>(Buffer);
    FMac->Update(P, static_cast<size_t>(Count));
    while (Count > 0) {
        if (FKeystreamUsed == KeystreamSize) NextKeystream();
        const int32_t N = std::min(Count, KeystreamSize - FKeystreamUsed);
        const uint8_t* K = FKeystream.get() + FKeystreamUsed;
        for (int32_t I = 0; I < N; ++I) P[I] ^= K[I];
        P += N;
        Count -= N;
        FKeystreamUsed += N;
    }
}

bool TAbAesDecoder::CheckTrailer(const uint8_t* Trailer) {
    if (!FMac) return false;
    uint8_t Digest[plat::THmacSha1::DigestSize];
    FMac->Final(Digest);
    FMac.reset();
    FCipher.reset();
    FKeystream.reset();
    return std::memcmp(Digest, Trailer, AuthCodeSize) == 0;
}
