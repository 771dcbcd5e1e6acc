// Decryption of zip items: what every decryptor offers the unzip driver (TAbDecryptor), and
// the decoder of traditional zip encryption, the PKWARE stream cipher (TAbZDecoder). The AES
// decoder is in AbZipAes.h.
//
// The cipher keeps three 32-bit keys, set up from the password, and produces one key byte per
// data byte; the keys advance with each plain byte. An encrypted item's data begins with a
// 12-byte header whose last byte, once decrypted, must equal a byte the reader already knows
// (the high byte of the item's CRC-32, or for items written with a data descriptor, possibly
// the high byte of its last mod file time). That byte is the only password check there is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/Classes.h"

class TAbDecryptor;

// Asked for another password after a failed check; NewPassword is the decoder's password.
using TAbNeedPasswordEvent = std::function<void(TAbDecryptor& Sender, std::string& NewPassword)>;

// The decryptor of one item, as the unzip driver sees it, whatever the encryption: the item's
// packed data is a header (HeaderSize bytes, read and checked by ReadEncryptionHeader), the
// encrypted data (decrypted in place, chunk by chunk, by DecodeBuffer) and a trailer
// (TrailerSize bytes, checked by CheckTrailer once all of the data went through DecodeBuffer).
class TAbDecryptor {
public:
    // Stream is the caller's stream variable: the decoder reads through it, so a stream the
    // caller replaces is followed.
    TAbDecryptor(const std::string& Password, TStream*& Stream);
    virtual ~TAbDecryptor();
    TAbDecryptor(const TAbDecryptor&) = delete;
    TAbDecryptor& operator=(const TAbDecryptor&) = delete;

    virtual int32_t HeaderSize() const = 0;
    virtual int32_t TrailerSize() const { return 0; }
    // Whether the item's CRC-32 is to be compared: false for an encryption whose items leave it
    // out (their trailer checks the data instead).
    virtual bool ChecksCrc() const { return true; }

    // Reads the header at the stream's position and checks the password against it, asking for
    // a new password after each failure, up to Retries times. Returns true, or raises
    // EAbZipInvalidPassword. On return the stream stands right behind the header.
    bool ReadEncryptionHeader();
    // Decrypts Count bytes of Buffer in place.
    virtual void DecodeBuffer(void* Buffer, int32_t Count) = 0;
    // Whether the trailer (TrailerSize bytes) fits the data decrypted so far.
    virtual bool CheckTrailer(const uint8_t* /*Trailer*/) { return true; }

    // Calls OnNeedPassword, or raises EAbZipInvalidPassword when it is not set.
    virtual void DoNeedPassword(std::string& NewPassword);

    TAbNeedPasswordEvent OnNeedPassword;

    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value) { FPassword = Value; }
    uint8_t Retries() const { return FRetries; }
    void SetRetries(uint8_t Value) { FRetries = Value; }

protected:
    // Whether the current password fits Header, the HeaderSize bytes read (zeros past a short
    // read); a decoder whose password fits is then ready for the data.
    virtual bool AcceptHeader(const uint8_t* Header) = 0;

    std::string FPassword;
    uint8_t FRetries = 3;
    TStream*& FStream;
};

class TAbZDecoder : public TAbDecryptor {
public:
    static constexpr int32_t EncryptionHeaderSize = 12;
    static constexpr uint32_t InitialKey0 = 0x12345678;
    static constexpr uint32_t InitialKey1 = 0x23456789;
    static constexpr uint32_t InitialKey2 = 0x34567890;

    // Stream is the caller's stream variable: the decoder reads through it, so a stream the
    // caller replaces is followed. CheckValue: the item's CRC-32. CheckByte true compares header
    // byte 11 only; false also byte 10.
    TAbZDecoder(const std::string& Password, TStream*& Stream, uint32_t CheckValue, bool CheckByte);
    ~TAbZDecoder() override;

    // The header: 12 bytes, decrypted, byte 11 (and byte 10 unless CheckByte) checked.
    int32_t HeaderSize() const override { return EncryptionHeaderSize; }
    void DecodeBuffer(void* Buffer, int32_t Count) override;
    // Writing side: encrypts Count bytes of Buffer in place.
    void EncodeBuffer(void* Buffer, int32_t Count);
    // Writing side: makes a header for CheckValue and writes it at the stream's position.
    void WriteEncryptionHeader();

    // Items written with a data descriptor (general purpose bit 3) are checked by some writers
    // (Info-ZIP among them) against the high byte of the last mod file time instead of the
    // CRC-32, which they do not know yet when the header is written. After this call header
    // byte 11 may equal either value.
    void SetDataDescriptorCheck(uint16_t LastModFileTime);

    uint32_t CheckValue() const { return FCheckValue; }
    bool CheckByte() const { return FCheckByte; }

    // The cipher itself, exposed for tests and the writing side.
    void InitKeys();                 // the initial keys, then each password byte
    void UpdateKeys(uint8_t Plain);  // advance with one plain byte
    uint8_t DecryptByte() const;     // the current key byte
    uint32_t Key(int Index) const { return FKeys[Index]; }
    const uint8_t* Header() const { return FHeader; }

protected:
    bool AcceptHeader(const uint8_t* Header) override;

private:
    uint32_t FKeys[3] = {InitialKey0, InitialKey1, InitialKey2};
    uint8_t FHeader[EncryptionHeaderSize] = {};
    uint32_t FCheckValue;
    bool FCheckByte;
    bool FHasTimeCheck = false;
    uint8_t FTimeCheckByte = 0;
};
