// Traditional zip encryption.
//
// How it works: three 32-bit keys start at fixed values and take in the password byte by byte.
// Key 0 is a CRC-32 register fed with the plain bytes, key 1 a linear congruential generator
// stirred by key 0's low byte, key 2 another CRC-32 register fed with key 1's high byte. The key
// byte comes from key 2 alone: t = (key2 | 2) & 0xFFFF, byte = (t * (t ^ 1)) >> 8. Each plain
// byte advances the keys after it is produced (decrypting) or consumed (encrypting), so both
// sides stay in step as long as they see the same plain text.
//
// An item's data starts with twelve encrypted header bytes: ten random ones and two check bytes.
// Only byte 11 is checked here, against the high byte of the item's CRC-32; writers that stream
// their output (general purpose bit 3) put the high byte of the file time there instead, as
// they do not know the CRC-32 when the header goes out, so for such items both are accepted.
// One byte means one wrong password in 256 passes the check; the CRC of the data catches it.
//
// Speed: one XOR, two table lookups and one multiplication per byte, in place, no copy.
#include "common/AbZipCry.h"

#include <algorithm>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "platform/Platform.h"

// ---- Any decryptor ---------------------------------------------------------------------------

TAbDecryptor::TAbDecryptor(const std::string& Password, TStream*& Stream) : FPassword(Password), FStream(Stream) {}

TAbDecryptor::~TAbDecryptor() = default;

bool TAbDecryptor::ReadEncryptionHeader() {
    // The item may lie past 2 GB of the archive: a 32-bit position would send the second
    // attempt, or for an item past 4 GB the first, to the wrong bytes.
    const int64_t Start = FStream->Seek64(0, soFromCurrent);
    std::vector<uint8_t> Header(static_cast<size_t>(HeaderSize()), 0);
    bool Ok = false;
    for (int Attempt = 0; !Ok && Attempt < FRetries; ++Attempt) {
        // Read again for each password, from the same place: a handler may have replaced the
        // stream. A short read leaves stale bytes in the header; the check then almost surely
        // fails, which is the answer a cut-off item deserves.
        FStream->Seek64(Start, soFromBeginning);
        FStream->Read(Header.data(), HeaderSize());
        Ok = AcceptHeader(Header.data());
        if (!Ok) DoNeedPassword(FPassword);
    }
    if (!Ok) throw EAbZipInvalidPassword();
    return true;
}

void TAbDecryptor::DoNeedPassword(std::string& NewPassword) {
    if (!OnNeedPassword) throw EAbZipInvalidPassword();
    OnNeedPassword(*this, NewPassword);
}

// ---- Traditional encryption --------------------------------------------------------------------

TAbZDecoder::TAbZDecoder(const std::string& Password, TStream*& Stream, uint32_t CheckValue, bool CheckByte)
    : TAbDecryptor(Password, Stream), FCheckValue(CheckValue), FCheckByte(CheckByte) {}

TAbZDecoder::~TAbZDecoder() = default;

void TAbZDecoder::SetDataDescriptorCheck(uint16_t LastModFileTime) {
    FHasTimeCheck = true;
    FTimeCheckByte = static_cast<uint8_t>(LastModFileTime >> 8);
}

void TAbZDecoder::InitKeys() {
    FKeys[0] = InitialKey0;
    FKeys[1] = InitialKey1;
    FKeys[2] = InitialKey2;
    // Traditional encryption keys on the password's bytes as the system's tools typed them: in
    // the ANSI code page on Windows (as before names and passwords became UTF-8 inside), UTF-8
    // on POSIX, where the two are one.
    for (unsigned char C : plat::Utf8ToAnsi(FPassword)) UpdateKeys(C);
}

void TAbZDecoder::UpdateKeys(uint8_t Plain) {
    FKeys[0] = UpdateCRC32Byte(Plain, FKeys[0]);
    FKeys[1] = (FKeys[1] + (FKeys[0] & 0xFF)) * 134775813u + 1u;
    FKeys[2] = UpdateCRC32Byte(static_cast<uint8_t>(FKeys[1] >> 24), FKeys[2]);
}

uint8_t TAbZDecoder::DecryptByte() const {
    const uint32_t T = (FKeys[2] & 0xFFFF) | 2u;
    return static_cast<uint8_t>((T * (T ^ 1u)) >> 8);
}

void TAbZDecoder::DecodeBuffer(void* Buffer, int32_t Count) {
    uint8_t* P = static_cast<uint8_t*>(Buffer);
    for (int32_t I = 0; I < Count; ++I) {
        const uint8_t Plain = static_cast<uint8_t>(P[I] ^ DecryptByte());
        UpdateKeys(Plain);
        P[I] = Plain;
    }
}

bool TAbZDecoder::AcceptHeader(const uint8_t* Header) {
    const uint8_t CrcHigh = static_cast<uint8_t>(FCheckValue >> 24);
    const uint8_t CrcNext = static_cast<uint8_t>(FCheckValue >> 16);
    InitKeys();
    std::copy(Header, Header + EncryptionHeaderSize, FHeader);
    DecodeBuffer(FHeader, EncryptionHeaderSize);
    const uint8_t Check = FHeader[11];
    bool Ok = Check == CrcHigh || (FHasTimeCheck && Check == FTimeCheckByte);
    if (Ok && !FCheckByte) {
        // The two-byte check only makes sense against the CRC-32.
        Ok = Check == CrcHigh && FHeader[10] == CrcNext;
    }
    return Ok;
}
