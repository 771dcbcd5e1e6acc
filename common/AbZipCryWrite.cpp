// Traditional zip encryption, the writing side: encoding, and the encryption header of a new
// item (AbZipCry.cpp has the rest). A file of its own, as only a writer needs it: the launcher,
// which writes no archive, links the decryption without this and the C++ library's random
// device behind it.
#include "common/AbZipCry.h"

#include <random>

#include "common/Classes.h"

void TAbZDecoder::EncodeBuffer(void* Buffer, int32_t Count) {
    uint8_t* P = static_cast<uint8_t*>(Buffer);
    for (int32_t I = 0; I < Count; ++I) {
        const uint8_t KeyByte = DecryptByte();
        UpdateKeys(P[I]);
        P[I] = static_cast<uint8_t>(P[I] ^ KeyByte);
    }
}

void TAbZDecoder::WriteEncryptionHeader() {
    // The random bytes only have to differ between items; they carry no secret of their own.
    static std::minstd_rand Generator{std::random_device{}()};
    std::uniform_int_distribution<int> Byte(0, 255);
    uint8_t Header[EncryptionHeaderSize];
    InitKeys();
    for (int I = 0; I < 10; ++I) Header[I] = static_cast<uint8_t>(Byte(Generator));
    EncodeBuffer(Header, 10);
    InitKeys();
    EncodeBuffer(Header, 10);
    Header[10] = static_cast<uint8_t>(FCheckValue >> 16);
    Header[11] = static_cast<uint8_t>(FCheckValue >> 24);
    EncodeBuffer(Header + 10, 2);
    FStream->WriteBuffer(Header, EncryptionHeaderSize);
}
