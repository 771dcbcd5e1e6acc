// The cryptographic primitives through libgcrypt: the key derivation, the AES block cipher in
// ECB mode, and HMAC through its MAC interface. libgcrypt rather than OpenSSL's libcrypto for
// the key derivation: zip's AES derives keys once per item (PBKDF2, 1000 rounds), which for an
// archive of many small items is most of the work, and libgcrypt's PBKDF2-HMAC-SHA1 takes
// little more than half the time of OpenSSL 3.0's.
#include "platform/Crypto.h"

#include <cstring>
#include <string>

#include <gcrypt.h>

#include "platform/SysUtils.h"

namespace plat {

namespace {

[[noreturn]] void CryptoFailed(const char* What) { throw Exception(std::string("Cryptography failed: ") + What); }

[[noreturn]] void CryptoFailed(const char* What, gcry_error_t Error) {
    throw Exception(std::string("Cryptography failed: ") + What + " (" + gcry_strerror(Error) + ")");
}

// libgcrypt wants gcry_check_version called before any other of its functions, once, and then
// the end of its set-up announced. Every entry point below comes through here first; the
// static's initialisation runs once even when several threads arrive together, and the others
// wait for it. A program that set the library up itself keeps its settings; only the version
// is checked then.
//
// Secure memory (a locked pool for keys) is switched off before the set-up ends: the engine
// keeps the password and the keys in ordinary memory anyway, and a locked pool needs a limit
// on locked memory the process may not have (and warns on the standard error without it).
void UseLibrary() {
    static const bool Ready = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return gcry_check_version(GCRYPT_VERSION) != nullptr;
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    if (!Ready) CryptoFailed("libgcrypt is older than the one the program was built with");
}

}  // namespace

std::string CryptoLibraryName() {
    UseLibrary();
    // The library in use, which may be newer than the one the program was built with.
    return std::string("libgcrypt ") + gcry_check_version(nullptr);
}

void Pbkdf2HmacSha1(std::string_view Password, const uint8_t* Salt, size_t SaltSize, uint32_t Iterations, uint8_t* Out,
                    size_t OutSize) {
    UseLibrary();
    // libgcrypt refuses to derive no bytes at all; there is nothing to do then.
    if (OutSize == 0) return;
    // libgcrypt reads no byte of an empty password, but wants a pointer all the same.
    const char* Pass = Password.empty() ? "" : Password.data();
    const gcry_error_t Error =
        gcry_kdf_derive(Pass, Password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA1, Salt, SaltSize, Iterations, OutSize, Out);
    if (Error != 0) CryptoFailed("PBKDF2", Error);
}

// ---- AES ---------------------------------------------------------------------------------------

struct TAesBlockCipher::TImpl {
    gcry_cipher_hd_t Handle = nullptr;
    // Closing also wipes the key schedule.
    ~TImpl() { gcry_cipher_close(Handle); }
};

TAesBlockCipher::TAesBlockCipher(const uint8_t* Key, size_t KeySize) : F(std::make_unique<TImpl>()) {
    UseLibrary();
    int Algorithm = 0;
    switch (KeySize) {
        case 16: Algorithm = GCRY_CIPHER_AES128; break;
        case 24: Algorithm = GCRY_CIPHER_AES192; break;
        case 32: Algorithm = GCRY_CIPHER_AES256; break;
        default: CryptoFailed("AES key size");
    }
    gcry_error_t Error = gcry_cipher_open(&F->Handle, Algorithm, GCRY_CIPHER_MODE_ECB, 0);
    if (Error == 0) Error = gcry_cipher_setkey(F->Handle, Key, KeySize);
    if (Error != 0) CryptoFailed("AES set-up", Error);
}

TAesBlockCipher::~TAesBlockCipher() = default;

void TAesBlockCipher::EncryptBlocks(const uint8_t* In, uint8_t* Out, size_t Blocks) {
    if (Blocks == 0) return;
    const size_t Size = Blocks * BlockSize;
    // libgcrypt encrypts in place when it is given no input.
    const gcry_error_t Error = In == Out ? gcry_cipher_encrypt(F->Handle, Out, Size, nullptr, 0)
                                         : gcry_cipher_encrypt(F->Handle, Out, Size, In, Size);
    if (Error != 0) CryptoFailed("AES", Error);
}

// ---- HMAC-SHA1 ---------------------------------------------------------------------------------

struct THmacSha1::TImpl {
    gcry_mac_hd_t Handle = nullptr;
    ~TImpl() { gcry_mac_close(Handle); }
};

THmacSha1::THmacSha1(const uint8_t* Key, size_t KeySize) : F(std::make_unique<TImpl>()) {
    UseLibrary();
    gcry_error_t Error = gcry_mac_open(&F->Handle, GCRY_MAC_HMAC_SHA1, 0, nullptr);
    // libgcrypt wants a key pointer even for an empty key.
    static const uint8_t NoKey = 0;
    if (Error == 0) Error = gcry_mac_setkey(F->Handle, KeySize > 0 ? Key : &NoKey, KeySize);
    if (Error != 0) CryptoFailed("HMAC set-up", Error);
}

THmacSha1::~THmacSha1() = default;

void THmacSha1::Update(const uint8_t* Data, size_t Size) {
    if (Size == 0) return;
    const gcry_error_t Error = gcry_mac_write(F->Handle, Data, Size);
    if (Error != 0) CryptoFailed("HMAC", Error);
}

void THmacSha1::Final(uint8_t (&Digest)[DigestSize]) {
    size_t Got = DigestSize;
    const gcry_error_t Error = gcry_mac_read(F->Handle, Digest, &Got);
    if (Error != 0) CryptoFailed("HMAC", Error);
    if (Got != DigestSize) CryptoFailed("HMAC length");
}

// ---- SHA-256 -----------------------------------------------------------------------------------

struct TSha256::TImpl {
    gcry_md_hd_t Handle = nullptr;
    ~TImpl() { gcry_md_close(Handle); }
};

TSha256::TSha256() : F(std::make_unique<TImpl>()) {
    UseLibrary();
    const gcry_error_t Error = gcry_md_open(&F->Handle, GCRY_MD_SHA256, 0);
    if (Error != 0) CryptoFailed("SHA-256 set-up", Error);
}

TSha256::~TSha256() = default;

void TSha256::Update(const uint8_t* Data, size_t Size) {
    if (Size > 0) gcry_md_write(F->Handle, Data, Size);
}

void TSha256::Final(uint8_t (&Digest)[DigestSize]) {
    const unsigned char* Value = gcry_md_read(F->Handle, GCRY_MD_SHA256);
    if (Value == nullptr) CryptoFailed("SHA-256");
    std::memcpy(Digest, Value, DigestSize);
    gcry_md_reset(F->Handle);
}

}  // namespace plat
