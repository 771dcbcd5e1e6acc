// The system's cryptography behind platform/Crypto.h against published vectors (PBKDF2-HMAC-SHA1
// of RFC 6070, HMAC-SHA1 of RFC 2202, AES of FIPS-197), and the AES decryptor of zip items over
// data encrypted here block by block: chunked decryption across the keystream batches, the
// password check and the authentication code.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbZipAes.h"
#include "common/Classes.h"
#include "platform/Crypto.h"
#include "tests/support/TestStreams.h"
#include "tests/support/TestThreads.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the digits two at a time, so "0c60" gives the bytes 0x0c and 0x60. An odd last digit is
// dropped by the loop bound, and std::stoi throws on a pair that does not start with a hex digit.
Bytes Hex(const std::string& Text) {
    Bytes Out;
    for (size_t I = 0; I + 1 < Text.size(); I += 2)
        Out.push_back(static_cast<uint8_t>(std::stoi(Text.substr(I, 2), nullptr, 16)));
    return Out;
}

// Copies by the string's length, so zero bytes inside the text survive; the salt with an embedded
// zero below depends on that.
Bytes Of(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

}  // namespace

TEST(Crypto, Pbkdf2HmacSha1PublishedVectors) {
    struct Case {
        std::string Password, Salt;
        uint32_t Iterations;
        const char* Expected;
    };
    // The last case passes explicit lengths (9 and 5) because a std::string built from the bare
    // literal would end at the zero byte.
    const Case Cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Expected);
        const Bytes Expected = Hex(C.Expected);
        // The expected value's length decides how many bytes are derived. The 25-byte case needs a
        // second PBKDF2 block, since one SHA-1 digest gives only 20 bytes, and the 16-byte case
        // cuts the first block short.
        Bytes Out(Expected.size());
        const Bytes Salt = Of(C.Salt);
        plat::Pbkdf2HmacSha1(C.Password, Salt.data(), Salt.size(), C.Iterations, Out.data(), Out.size());
        EXPECT_EQ(Out, Expected);
    }
}

TEST(Crypto, HmacSha1PublishedVectorsWholeAndInPieces) {
    struct Case {
        Bytes Key, Data;
        const char* Expected;
    };
    const Case Cases[] = {
        {Bytes(20, 0x0b), Of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Of("Jefe"), Of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        // A key longer than SHA-1's block is hashed first.
        {Bytes(80, 0xaa), Of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Expected);
        // The same message must give the same code however it is split: 50 bytes in pieces of 7
        // make seven full updates and one of a single byte. No case may have empty data, as the
        // first piece size would then be 0 and the loop below would not advance.
        for (size_t Piece : {C.Data.size(), size_t(1), size_t(7)}) {
            plat::THmacSha1 Mac(C.Key.data(), C.Key.size());
            for (size_t At = 0; At < C.Data.size(); At += Piece)
                Mac.Update(C.Data.data() + At, std::min(Piece, C.Data.size() - At));
            uint8_t Digest[plat::THmacSha1::DigestSize];
            Mac.Final(Digest);
            EXPECT_EQ(Bytes(Digest, Digest + sizeof Digest), Hex(C.Expected)) << "pieces of " << Piece;
        }
    }
}

TEST(Crypto, AesPublishedVectorsOneBlockAndMany) {
    struct Case {
        const char* Key;
        const char* Expected;
    };
    const Case Cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes Plain = Hex("00112233445566778899aabbccddeeff");
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Key);
        const Bytes Key = Hex(C.Key);
        // The key length alone selects the AES variant: 16, 24 or 32 bytes.
        plat::TAesBlockCipher Cipher(Key.data(), Key.size());
        Bytes Out(16);
        Cipher.EncryptBlocks(Plain.data(), Out.data(), 1);
        EXPECT_EQ(Out, Hex(C.Expected));
        // Blocks are encrypted each on its own: three equal blocks in one call, in place, give
        // three equal results.
        Bytes Three;
        for (int I = 0; I < 3; ++I) Three.insert(Three.end(), Plain.begin(), Plain.end());
        Cipher.EncryptBlocks(Three.data(), Three.data(), 3);
        for (int I = 0; I < 3; ++I) EXPECT_EQ(Bytes(Three.begin() + 16 * I, Three.begin() + 16 * (I + 1)), Out);
    }
}

TEST(Crypto, AesRefusesAKeyOfAnotherLength) {
    // 20 bytes lies between the valid lengths 16 and 24, so rounding to a neighbour instead of
    // refusing would show up here.
    const Bytes Key(20, 1);
    EXPECT_THROW(plat::TAesBlockCipher(Key.data(), Key.size()), Exception);
}

// Extractions run on several threads, each deriving its items' keys and decrypting with them:
// the library's set-up on first use and every primitive must give the published results when
// threads call them together. Each thread keeps its results; they are checked afterwards.
TEST(Crypto, SeveralThreadsAtOnce) {
    if (!abtest::ThreadsCanStart()) GTEST_SKIP() << "no thread can be started here";
    constexpr int Threads = 4, Rounds = 8;
    const Bytes Salt = Of("salt");
    const Bytes MacKey = Of("Jefe"), MacData = Of("what do ya want for nothing?");
    const Bytes AesKey = Hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
    const Bytes Plain = Hex("00112233445566778899aabbccddeeff");
    struct Result {
        std::vector<Bytes> Derived, Codes, Blocks;
    };
    // Sized before any thread starts and not resized while they run. Each worker writes only to
    // its own element, so the references stay valid and no lock is needed.
    std::vector<Result> Results(Threads);
    std::vector<std::thread> Workers;
    // T is captured by value because the loop changes it while workers run; everything else is
    // captured by reference and outlives them thanks to the joins below.
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&, T] {
            Result& R = Results[size_t(T)];
            for (int I = 0; I < Rounds; ++I) {
                Bytes Out(20);
                plat::Pbkdf2HmacSha1("password", Salt.data(), Salt.size(), 4096, Out.data(), Out.size());
                R.Derived.push_back(Out);
                // The MAC and cipher objects are local to the round, so threads share only the
                // constant inputs and whatever state the library itself keeps.
                plat::THmacSha1 Mac(MacKey.data(), MacKey.size());
                Mac.Update(MacData.data(), MacData.size());
                uint8_t Digest[plat::THmacSha1::DigestSize];
                Mac.Final(Digest);
                R.Codes.emplace_back(Digest, Digest + sizeof Digest);
                plat::TAesBlockCipher Cipher(AesKey.data(), AesKey.size());
                Bytes Block(16);
                Cipher.EncryptBlocks(Plain.data(), Block.data(), 1);
                R.Blocks.push_back(Block);
            }
        });
    // The results may be read only after the join, which makes each worker's writes visible here.
    // A std::thread destroyed while still joinable would end the program.
    for (std::thread& W : Workers) W.join();
    for (int T = 0; T < Threads; ++T) {
        SCOPED_TRACE("thread " + std::to_string(T));
        const Result& R = Results[size_t(T)];
        // Must stop the test on a mismatch, since the loop below indexes up to Rounds.
        ASSERT_EQ(R.Derived.size(), size_t(Rounds));
        for (int I = 0; I < Rounds; ++I) {
            EXPECT_EQ(R.Derived[size_t(I)], Hex("4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"));
            EXPECT_EQ(R.Codes[size_t(I)], Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
            EXPECT_EQ(R.Blocks[size_t(I)], Hex("8ea2b7ca516745bfeafc49904b496089"));
        }
    }
}

// ---- The AES decryptor of zip items ---------------------------------------------------------

namespace {

// An item's data as a writer makes it: salt, verification value, the plain text encrypted
// block by block with the little-endian counter from 1, and the first ten bytes of HMAC-SHA1
// over the encrypted bytes. Made here one block at a time, apart from the decryptor's batches.
Bytes EncryptItem(const std::string& Password, int32_t KeySize, const Bytes& Plain, uint32_t Seed) {
    // A fixed seed gives the same salt, and so the same item, on every run.
    std::mt19937 Random(Seed);
    Bytes Salt(static_cast<size_t>(KeySize / 2));
    for (auto& B : Salt) B = static_cast<uint8_t>(Random());
    // One derivation yields three parts in order: cipher key, MAC key and the two-byte
    // verification value. For a 32-byte key that is 66 bytes, split at 0, 32 and 64.
    Bytes Keys(static_cast<size_t>(2 * KeySize + 2));
    plat::Pbkdf2HmacSha1(Password, Salt.data(), Salt.size(), 1000, Keys.data(), Keys.size());
    plat::TAesBlockCipher Cipher(Keys.data(), static_cast<size_t>(KeySize));
    Bytes Data = Plain;
    for (size_t At = 0; At < Data.size(); At += 16) {
        // The first block uses counter 1, and offset 16 gives 2, stored as 02 00 00 and so on.
        // Block is declared anew on each pass so that its upper eight bytes are zero again after
        // being overwritten with keystream.
        const uint64_t Counter = At / 16 + 1;
        uint8_t Block[16] = {};
        for (int J = 0; J < 8; ++J) Block[J] = static_cast<uint8_t>(Counter >> (8 * J));
        Cipher.EncryptBlocks(Block, Block, 1);
        // The second bound handles a last block that is not full: 9000 bytes leave 8 at offset
        // 8992, and the rest of that keystream is discarded.
        for (size_t J = 0; J < 16 && At + J < Data.size(); ++J) Data[At + J] ^= Block[J];
    }
    // The code is taken after encryption and covers the encrypted data alone, not the salt or the
    // verification value.
    plat::THmacSha1 Mac(Keys.data() + KeySize, static_cast<size_t>(KeySize));
    Mac.Update(Data.data(), Data.size());
    uint8_t Code[plat::THmacSha1::DigestSize];
    Mac.Final(Code);
    Bytes Item = Salt;
    Item.insert(Item.end(), Keys.end() - 2, Keys.end());
    Item.insert(Item.end(), Data.begin(), Data.end());
    Item.insert(Item.end(), Code, Code + 10);
    return Item;
}

Bytes PlainText(size_t Size) {
    Bytes Out(Size);
    // I * 7 by itself repeats every 256 bytes; the added I >> 9 changes the pattern every 512, so
    // byte 0 is 0 but byte 4096 is 8. Data put in the wrong batch would therefore not match.
    for (size_t I = 0; I < Size; ++I) Out[I] = static_cast<uint8_t>(I * 7 + (I >> 9));
    return Out;
}

}  // namespace

TEST(ZipAes, DecryptsInAnyChunksAcrossTheKeystreamBatches) {
    // 9000 bytes cross two keystream batches of 4096 bytes and end inside a block.
    const Bytes Plain = PlainText(9000);
    for (uint8_t Strength : {1, 2, 3}) {
        const int32_t KeySize = TAbAesDecoder::KeySizeOf(Strength);
        const Bytes Item = EncryptItem("pw", KeySize, Plain, Strength);
        // Sizes 1 and 15 stop inside a keystream block, 16 keeps step with it, and 4095 and 4097
        // fall either side of a batch. With 4097 the calls start at 0, 4097 and 8194, the last
        // taking 806 bytes.
        for (size_t Chunk : {size_t(1), size_t(15), size_t(16), size_t(4095), size_t(4097), Plain.size()}) {
            SCOPED_TRACE("strength " + std::to_string(Strength) + ", chunks of " + std::to_string(Chunk));
            auto Mem = abtest::MemoryStreamOf(Item);
            TStream* S = Mem.get();
            TAbAesDecoder D("pw", S, Strength, 2);
            ASSERT_EQ(D.HeaderSize(), KeySize / 2 + 2);
            ASSERT_TRUE(D.ReadEncryptionHeader());
            // The stream must be left at the first encrypted byte. The data itself is then handed
            // over in buffers, not read by the decoder from the stream.
            EXPECT_EQ(Mem->GetPosition(), D.HeaderSize());
            Bytes Data(Item.begin() + D.HeaderSize(), Item.end() - D.TrailerSize());
            // Decrypts in place and strictly in order, because the decoder carries its keystream
            // position and running code from one call to the next.
            for (size_t At = 0; At < Data.size(); At += Chunk)
                D.DecodeBuffer(Data.data() + At, static_cast<int32_t>(std::min(Chunk, Data.size() - At)));
            EXPECT_EQ(Data, Plain);
            // Comes last, as the code is complete only once every data byte has passed through
            // DecodeBuffer.
            EXPECT_TRUE(D.CheckTrailer(Item.data() + Item.size() - D.TrailerSize()));
        }
    }
}

TEST(ZipAes, VersionDecidesWhetherTheCrcCounts) {
    // These checks concern only the constructor's arguments and no header is read, so a null
    // stream will do.
    TStream* None = nullptr;
    EXPECT_TRUE(TAbAesDecoder("pw", None, 3, 1).ChecksCrc());
    EXPECT_FALSE(TAbAesDecoder("pw", None, 3, 2).ChecksCrc());
    // 4 and 0 are the values just outside the accepted strengths 1 to 3.
    EXPECT_THROW(TAbAesDecoder("pw", None, 4, 2), EAbZipInvalidMethod);
    EXPECT_THROW(TAbAesDecoder("pw", None, 0, 2), EAbZipInvalidMethod);
}

// Each change makes the item fail in its own way: the password check, or the code.
TEST(ZipAes, WrongPasswordAndChangedBytes) {
    const Bytes Plain = PlainText(1000);
    const Bytes Item = EncryptItem("right", 32, Plain, 7);
    struct Case {
        const char* What;
        std::string Password;
        size_t Flip;  // the byte flipped, or SIZE_MAX for none
        bool HeaderFits, CodeFits;
    };
    // Offset of the first encrypted byte for a 32-byte key: 16 bytes of salt, then 2 of
    // verification value. In the 1028-byte item the data runs from 18 to 1017 and the code from
    // 1018 to 1027.
    const size_t Data = 16 + 2;
    const Case Cases[] = {
        {"as made", "right", SIZE_MAX, true, true},
        {"wrong password", "wrong", SIZE_MAX, false, false},
        {"verification value", "right", 16, false, false},
        {"first data byte", "right", Data, true, false},
        {"last data byte", "right", Data + Plain.size() - 1, true, false},
        {"code", "right", Item.size() - 1, true, false},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        Bytes Changed = Item;
        // Flipping one bit always changes the byte, so no case can pass by leaving the item as it
        // was.
        if (C.Flip != SIZE_MAX) Changed[C.Flip] ^= 0x80;
        auto Mem = abtest::MemoryStreamOf(Changed);
        TStream* S = Mem.get();
        TAbAesDecoder D(C.Password, S, 3, 2);
        // After a refused header there is nothing to decode, so CodeFits is not looked at for
        // these cases.
        if (!C.HeaderFits) {
            EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
            continue;
        }
        ASSERT_TRUE(D.ReadEncryptionHeader());
        // A copy, since decoding overwrites it. Changed data still decodes without an error; only
        // the code check below tells it apart.
        Bytes Body(Changed.begin() + Data, Changed.end() - 10);
        D.DecodeBuffer(Body.data(), static_cast<int32_t>(Body.size()));
        EXPECT_EQ(D.CheckTrailer(Changed.data() + Changed.size() - 10), C.CodeFits);
    }
}
