// AES encryption of zip items (WinZip's): the decoder of one item.
//
// The item's data is a salt (8, 12 or 16 bytes for 128-, 192- and 256-bit keys), a two-byte
// password verification value, the encrypted data and a ten-byte authentication code. PBKDF2
// with HMAC-SHA1 (1000 rounds) over the password and the salt gives the AES key, the HMAC key
// and the verification value, in that order. The data is AES in counter mode with a 128-bit
// little-endian counter that starts at 1; the authentication code is the first ten bytes of
// HMAC-SHA1 over the encrypted data. Version 1 items (AE-1) keep the CRC-32 of the plain data
// in their records; version 2 items (AE-2) set it to zero and rely on the code alone.
//
// The cipher, hash and key derivation are the system's (platform/Crypto.h); only the counter
// mode is built here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/AbZipCry.h"
#include "platform/Crypto.h"

class TAbAesDecoder : public TAbDecryptor {
public:
    static constexpr int32_t VerifierSize = 2;
    static constexpr int32_t AuthCodeSize = 10;
    static constexpr uint32_t Iterations = 1000;

    // The key length in bytes of a strength (1, 2, 3); 0 for another value.
    static int32_t KeySizeOf(uint8_t Strength);

    // Strength: 1, 2 or 3 (128, 192, 256 bits; another raises EAbZipInvalidMethod). Version: 1
    // or 2 (AE-1, AE-2).
    TAbAesDecoder(const std::string& Password, TStream*& Stream, uint8_t Strength, uint16_t Version);
    ~TAbAesDecoder() override;

    int32_t HeaderSize() const override { return FKeySize / 2 + VerifierSize; }
    int32_t TrailerSize() const override { return AuthCodeSize; }
    bool ChecksCrc() const override { return FVersion != 2; }
    void DecodeBuffer(void* Buffer, int32_t Count) override;
    // Compares the code of the data decrypted so far with Trailer; the decoder is used up then
    // and drops its keys.
    bool CheckTrailer(const uint8_t* Trailer) override;

    int32_t KeySize() const { return FKeySize; }
    uint16_t Version() const { return FVersion; }

protected:
    bool AcceptHeader(const uint8_t* Header) override;

private:
    // Counter blocks are encrypted this many at a time, which the data then uses up.
    static constexpr int32_t KeystreamBlocks = 256;
    static constexpr int32_t KeystreamSize = KeystreamBlocks * int32_t(plat::TAesBlockCipher::BlockSize);

    void NextKeystream();

    int32_t FKeySize;
    uint16_t FVersion;
    std::unique_ptr<plat::TAesBlockCipher> FCipher;
    std::unique_ptr<plat::THmacSha1> FMac;
    uint64_t FCounterLow = 0;  // the counter of the next block, low and high halves
    uint64_t FCounterHigh = 0;
    // The working state (cipher, MAC, keystream) lives from the password check to the trailer
    // check only: an item keeps its decoder after its extraction, and an archive of thousands
    // of items would otherwise hold some kilobytes for each.
    std::unique_ptr<uint8_t[]> FKeystream;
    int32_t FKeystreamUsed = KeystreamSize;  // none left
};
