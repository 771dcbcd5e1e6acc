// The cryptographic primitives through OpenSSL's libcrypto (EVP): the key derivation, the AES
// block cipher in ECB mode without padding, and HMAC through the MAC interface of OpenSSL 3.
#include "platform/Crypto.h"

#include <limits>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/SysUtils.h"

namespace plat {

namespace {

[[noreturn]] void CryptoFailed(const char* What) { throw Exception(std::string("Cryptography failed: ") + What); }

}  // namespace

void Pbkdf2HmacSha1(std::string_view Password, const uint8_t* Salt, size_t SaltSize, uint32_t Iterations, uint8_t* Out,
                    size_t OutSize) {
    if (Password.size() > size_t(std::numeric_limits<int>::max()) ||
        SaltSize > size_t(std::numeric_limits<int>::max()) || OutSize > size_t(std::numeric_limits<int>::max()) ||
        Iterations > uint32_t(std::numeric_limits<int>::max()))
        CryptoFailed("PBKDF2 arguments out of range");
    // OpenSSL reads no byte of an empty password, but wants a pointer all the same.
    const char* Pass = Password.empty() ? "" : Password.data();
    if (PKCS5_PBKDF2_HMAC_SHA1(Pass, static_cast<int>(Password.size()), Salt, static_cast<int>(SaltSize),
                               static_cast<int>(Iterations), static_cast<int>(OutSize), Out) != 1)
        CryptoFailed("PBKDF2");
}

// ---- AES ---------------------------------------------------------------------------------------

struct TAesBlockCipher::TImpl {
    EVP_CIPHER_CTX* Ctx = nullptr;
    ~TImpl() { EVP_CIPHER_CTX_free(Ctx); }
};

TAesBlockCipher::TAesBlockCipher(const uint8_t* Key, size_t KeySize) : F(std::make_unique<TImpl>()) {
    const EVP_CIPHER* Cipher = nullptr;
    switch (KeySize) {
        case 16: Cipher = EVP_aes_128_ecb(); break;
        case 24: Cipher = EVP_aes_192_ecb(); break;
        case 32: Cipher = EVP_aes_256_ecb(); break;
        default: CryptoFailed("AES key size");
    }
    F->Ctx = EVP_CIPHER_CTX_new();
    if (F->Ctx == nullptr || EVP_EncryptInit_ex(F->Ctx, Cipher, nullptr, Key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(F->Ctx, 0) != 1)
        CryptoFailed("AES set-up");
}

TAesBlockCipher::~TAesBlockCipher() = default;

void TAesBlockCipher::EncryptBlocks(const uint8_t* In, uint8_t* Out, size_t Blocks) {
    // EVP counts in int; the callers' batches are far below that, but a large one is split.
    constexpr size_t MaxBlocks = size_t(1) << 20;
    while (Blocks > 0) {
        const size_t N = Blocks < MaxBlocks ? Blocks : MaxBlocks;
        int Written = 0;
        if (EVP_EncryptUpdate(F->Ctx, Out, &Written, In, static_cast<int>(N * BlockSize)) != 1 ||
            Written != static_cast<int>(N * BlockSize))
            CryptoFailed("AES");
        In += N * BlockSize;
        Out += N * BlockSize;
        Blocks -= N;
    }
}

// ---- HMAC-SHA1 ---------------------------------------------------------------------------------

struct THmacSha1::TImpl {
    EVP_MAC* Mac = nullptr;
    EVP_MAC_CTX* Ctx = nullptr;
    ~TImpl() {
        EVP_MAC_CTX_free(Ctx);
        EVP_MAC_free(Mac);
    }
};

THmacSha1::THmacSha1(const uint8_t* Key, size_t KeySize) : F(std::make_unique<TImpl>()) {
    F->Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (F->Mac != nullptr) F->Ctx = EVP_MAC_CTX_new(F->Mac);
    char Digest[] = "SHA1";
    const OSSL_PARAM Params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, Digest, 0),
                                 OSSL_PARAM_construct_end()};
    static const uint8_t NoKey = 0;
    if (F->Ctx == nullptr || EVP_MAC_init(F->Ctx, KeySize > 0 ? Key : &NoKey, KeySize, Params) != 1)
        CryptoFailed("HMAC set-up");
}

THmacSha1::~THmacSha1() = default;

void THmacSha1::Update(const uint8_t* Data, size_t Size) {
    if (Size > 0 && EVP_MAC_update(F->Ctx, Data, Size) != 1) CryptoFailed("HMAC");
}

void THmacSha1::Final(uint8_t (&Digest)[DigestSize]) {
    size_t Got = 0;
    if (EVP_MAC_final(F->Ctx, Digest, &Got, DigestSize) != 1 || Got != DigestSize) CryptoFailed("HMAC");
}

}  // namespace plat
