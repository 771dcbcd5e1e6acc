// The cryptographic primitives through CNG (bcrypt): PBKDF2 and HMAC with the SHA-1 provider
// opened for HMAC, AES with the chaining mode set to ECB. The providers are opened once and
// kept for the life of the process; CNG allows one provider to serve every thread.
#include <windows.h>

#include <bcrypt.h>

#include <limits>
#include <string>

#include "platform/Crypto.h"
#include "platform/SysUtils.h"

namespace plat {

namespace {

// Throws for good. The status is printed as an unsigned decimal, so 0xC000000D reads 3221225485.
// Checks made here, before or after a CNG call, pass 0 because there is no system status to
// report.
[[noreturn]] void CryptoFailed(const char* What, NTSTATUS Status) {
    throw Exception(std::string("Cryptography failed: ") + What + " (status " +
                    std::to_string(static_cast<unsigned long>(Status)) + ")");
}

void Check(NTSTATUS Status, const char* What) {
    // BCRYPT_SUCCESS accepts every status that is not negative, so an informational code other
    // than 0 also passes.
    if (!BCRYPT_SUCCESS(Status)) CryptoFailed(What, Status);
}

BCRYPT_ALG_HANDLE OpenProvider(const wchar_t* Algorithm, ULONG Flags, const char* What) {
    BCRYPT_ALG_HANDLE H = nullptr;
    Check(BCryptOpenAlgorithmProvider(&H, Algorithm, nullptr, Flags), What);
    return H;
}

BCRYPT_ALG_HANDLE HmacSha1Provider() {
    // The static is set on the first call, and C++ lets one thread do it while others wait. If
    // opening throws, it stays unset and the next call tries again.
    static const BCRYPT_ALG_HANDLE H =
        OpenProvider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, "opening HMAC-SHA1");
    return H;
}

BCRYPT_ALG_HANDLE AesEcbProvider() {
    static const BCRYPT_ALG_HANDLE H = [] {
        BCRYPT_ALG_HANDLE A = OpenProvider(BCRYPT_AES_ALGORITHM, 0, "opening AES");
        // A writable array, since the property call takes a pointer to non-const bytes. sizeof
        // then counts the bytes of the whole text with its terminating zero. The mode is set
        // before the handle is given out, so every key made from it is an ECB key.
        wchar_t Mode[] = BCRYPT_CHAIN_MODE_ECB;
        Check(BCryptSetProperty(A, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(Mode), sizeof(Mode), 0),
              "AES chaining mode");
        return A;
    }();
    return H;
}

// CNG takes its byte counts as ULONG and never changes the bytes it reads; the casts below
// only drop a const its declarations lack.
PUCHAR Bytes(const void* P) { return static_cast<PUCHAR>(const_cast<void*>(P)); }

// On 64-bit Windows a size_t can exceed a ULONG: without a check against this limit, 4294967301
// bytes would be cast down to 5.
constexpr size_t MaxUlong = std::numeric_limits<ULONG>::max();

}  // namespace

std::string CryptoLibraryName() { return "Windows CNG (bcrypt.dll)"; }

void Pbkdf2HmacSha1(std::string_view Password, const uint8_t* Salt, size_t SaltSize, uint32_t Iterations, uint8_t* Out,
                    size_t OutSize) {
    if (Password.size() > MaxUlong || SaltSize > MaxUlong || OutSize > MaxUlong)
        CryptoFailed("PBKDF2 arguments out of range", 0);
    // An empty password or salt may come with a null pointer; CNG is given the address of this
    // byte with a count of 0 instead.
    static const uint8_t NoByte = 0;
    const void* Pass = Password.empty() ? static_cast<const void*>(&NoByte) : Password.data();
    Check(BCryptDeriveKeyPBKDF2(HmacSha1Provider(), Bytes(Pass), static_cast<ULONG>(Password.size()),
                                Bytes(SaltSize > 0 ? Salt : &NoByte), static_cast<ULONG>(SaltSize), Iterations, Out,
                                static_cast<ULONG>(OutSize), 0),
          "PBKDF2");
}

// ---- AES ---------------------------------------------------------------------------------------

struct TAesBlockCipher::TImpl {
    BCRYPT_KEY_HANDLE Key = nullptr;
    // Also runs when the cipher's constructor throws, as F is already built by then; Key is still
    // null if no key was made.
    ~TImpl() {
        if (Key != nullptr) BCryptDestroyKey(Key);
    }
};

TAesBlockCipher::TAesBlockCipher(const uint8_t* Key, size_t KeySize) : F(std::make_unique<TImpl>()) {
    if (KeySize != 16 && KeySize != 24 && KeySize != 32) CryptoFailed("AES key size", 0);
    Check(BCryptGenerateSymmetricKey(AesEcbProvider(), &F->Key, nullptr, 0, Bytes(Key), static_cast<ULONG>(KeySize), 0),
          "AES key");
}

// Defaulted here, where TImpl is complete, as unique_ptr needs for deleting it.
TAesBlockCipher::~TAesBlockCipher() = default;

void TAesBlockCipher::EncryptBlocks(const uint8_t* In, uint8_t* Out, size_t Blocks) {
    // Keeps each call's byte count well within a ULONG: 2^20 blocks of 16 bytes are 16 MiB.
    // 2500000 blocks go as 1048576, 1048576 and 402848. ECB treats each block on its own, so the
    // cuts do not change the output.
    constexpr size_t MaxBlocks = size_t(1) << 20;
    while (Blocks > 0) {
        const size_t N = Blocks < MaxBlocks ? Blocks : MaxBlocks;
        const ULONG Size = static_cast<ULONG>(N * BlockSize);
        ULONG Written = 0;
        // No IV, as ECB has none, and no padding flag, so the output must be exactly as long as
        // the input.
        Check(BCryptEncrypt(F->Key, Bytes(In), Size, nullptr, nullptr, 0, Out, Size, &Written, 0), "AES");
        if (Written != Size) CryptoFailed("AES output size", 0);
        In += N * BlockSize;
        Out += N * BlockSize;
        Blocks -= N;
    }
}

// ---- HMAC-SHA1 ---------------------------------------------------------------------------------

struct THmacSha1::TImpl {
    BCRYPT_HASH_HANDLE Hash = nullptr;
    ~TImpl() {
        if (Hash != nullptr) BCryptDestroyHash(Hash);
    }
};

THmacSha1::THmacSha1(const uint8_t* Key, size_t KeySize) : F(std::make_unique<TImpl>()) {
    if (KeySize > MaxUlong) CryptoFailed("HMAC key size", 0);
    static const uint8_t NoByte = 0;
    Check(BCryptCreateHash(HmacSha1Provider(), &F->Hash, nullptr, 0, Bytes(KeySize > 0 ? Key : &NoByte),
                           static_cast<ULONG>(KeySize), 0),
          "HMAC set-up");
}

THmacSha1::~THmacSha1() = default;

void THmacSha1::Update(const uint8_t* Data, size_t Size) {
    // Feeding the data in pieces gives the same digest as one call. With Size 0 Data is not
    // touched.
    while (Size > 0) {
        const ULONG N = static_cast<ULONG>(Size < MaxUlong ? Size : MaxUlong);
        Check(BCryptHashData(F->Hash, Bytes(Data), N, 0), "HMAC");
        Data += N;
        Size -= N;
    }
}

// Finishing uses up the hash object and no new one is made, so one THmacSha1 serves one message,
// unlike TSha256.
void THmacSha1::Final(uint8_t (&Digest)[DigestSize]) {
    Check(BCryptFinishHash(F->Hash, Digest, static_cast<ULONG>(DigestSize), 0), "HMAC");
}

// ---- SHA-256 -----------------------------------------------------------------------------------

namespace {

BCRYPT_ALG_HANDLE Sha256Provider() {
    static const BCRYPT_ALG_HANDLE H = OpenProvider(BCRYPT_SHA256_ALGORITHM, 0, "opening SHA-256");
    return H;
}

}  // namespace

struct TSha256::TImpl {
    BCRYPT_HASH_HANDLE Hash = nullptr;
    ~TImpl() {
        if (Hash != nullptr) BCryptDestroyHash(Hash);
    }
};

// A reusable hash object (Windows 8 and later) would save the set-up between blocks; a new one
// per digest works everywhere and costs little beside a block's decoding.
TSha256::TSha256() : F(std::make_unique<TImpl>()) {
    Check(BCryptCreateHash(Sha256Provider(), &F->Hash, nullptr, 0, nullptr, 0, 0), "SHA-256 set-up");
}

TSha256::~TSha256() = default;

void TSha256::Update(const uint8_t* Data, size_t Size) {
    while (Size > 0) {
        const ULONG N = static_cast<ULONG>(Size < MaxUlong ? Size : MaxUlong);
        Check(BCryptHashData(F->Hash, Bytes(Data), N, 0), "SHA-256");
        Data += N;
        Size -= N;
    }
}

void TSha256::Final(uint8_t (&Digest)[DigestSize]) {
    Check(BCryptFinishHash(F->Hash, Digest, static_cast<ULONG>(DigestSize), 0), "SHA-256");
    BCryptDestroyHash(F->Hash);
    // Cleared before the new hash is made: should that throw, the destructor would otherwise
    // destroy the old handle a second time. On success the object is ready for another message.
    F->Hash = nullptr;
    Check(BCryptCreateHash(Sha256Provider(), &F->Hash, nullptr, 0, nullptr, 0, 0), "SHA-256 set-up");
}

}  // namespace plat
