// Cryptographic primitives, taken from a well-kept library: CNG (bcrypt) on Windows, libgcrypt
// elsewhere. The engine writes no cipher or hash of its own; it only builds on these (the
// counter mode of zip's AES encryption, common/AbZipAes.h).
//
// A failure of the library itself (an algorithm it does not offer, memory) raises Exception;
// none of these fails on the values of its arguments otherwise, except for a key length AES
// does not have and, for PBKDF2, an empty salt or no rounds, which libgcrypt refuses (zip's AES
// has 8 to 16 bytes of salt and 1000 rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

// The library behind these functions, with its version where it has one ("libgcrypt 1.10.1").
std::string CryptoLibraryName();

// PBKDF2 with HMAC-SHA1: OutSize bytes derived from Password and Salt in Iterations rounds.
// Safe to call from several threads at once, as are the classes below (each object on one
// thread at a time).
void Pbkdf2HmacSha1(std::string_view Password, const uint8_t* Salt, size_t SaltSize, uint32_t Iterations, uint8_t* Out,
                    size_t OutSize);

// AES encryption of whole 16-byte blocks, each on its own (electronic code book): the block
// cipher under a mode the caller builds.
class TAesBlockCipher {
public:
    static constexpr size_t BlockSize = 16;

    // KeySize: 16, 24 or 32 bytes; another raises Exception.
    TAesBlockCipher(const uint8_t* Key, size_t KeySize);
    ~TAesBlockCipher();
    TAesBlockCipher(const TAesBlockCipher&) = delete;
    TAesBlockCipher& operator=(const TAesBlockCipher&) = delete;

    // Encrypts Blocks blocks from In to Out (the same place or apart, never overlapping
    // otherwise).
    void EncryptBlocks(const uint8_t* In, uint8_t* Out, size_t Blocks);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// HMAC-SHA1 over data fed in pieces.
class THmacSha1 {
public:
    static constexpr size_t DigestSize = 20;

    THmacSha1(const uint8_t* Key, size_t KeySize);
    ~THmacSha1();
    THmacSha1(const THmacSha1&) = delete;
    THmacSha1& operator=(const THmacSha1&) = delete;

    void Update(const uint8_t* Data, size_t Size);
    // The code of everything fed so far; the object is used up after it.
    void Final(uint8_t (&Digest)[DigestSize]);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

// SHA-256 over data fed in pieces (the check of xz blocks that ask for it).
class TSha256 {
public:
    static constexpr size_t DigestSize = 32;

    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Update(const uint8_t* Data, size_t Size);
    // The digest of everything fed since the start or the last Final, which starts over.
    void Final(uint8_t (&Digest)[DigestSize]);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

}  // namespace plat
