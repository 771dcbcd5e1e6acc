// Traditional zip decryption: the cipher against an independent bit-by-bit reference, the
// header check (one byte, the CRC's high byte, or for data-descriptor items also the file time's
// high byte), retries and the password prompt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/AbZipCry.h"
#include "common/Classes.h"
#include "tests/support/Crc32.h"
#include "tests/support/TestStreams.h"

namespace {

using abtest::TRecordingStream;

// ---- An independent reference of the published cipher (the tests' own CRC, not the engine's) --

uint32_t RefCrcByte(uint32_t C, uint8_t B) { return abtest::Crc32Update(C, &B, 1); }

struct RefCipher {
    uint32_t K0 = 305419896u, K1 = 591751049u, K2 = 878082192u;
    explicit RefCipher(const std::string& Password) {
        for (unsigned char C : Password) Update(C);
    }
    void Update(uint8_t C) {
        K0 = RefCrcByte(K0, C);
        K1 = (K1 + (K0 & 0xFF)) * 134775813u + 1u;
        K2 = RefCrcByte(K2, static_cast<uint8_t>(K1 >> 24));
    }
    uint8_t Stream() const {
        const uint32_t T = static_cast<uint16_t>(K2 | 2);
        return static_cast<uint8_t>((T * (T ^ 1u)) >> 8);
    }
    std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& Plain) {
        std::vector<uint8_t> Out;
        for (uint8_t P : Plain) {
            Out.push_back(static_cast<uint8_t>(P ^ Stream()));
            Update(P);
        }
        return Out;
    }
};

// A fixed encryption header: ten known bytes, then Byte10 and Byte11, encrypted with Password.
std::vector<uint8_t> MakeHeader(const std::string& Password, uint8_t Byte10, uint8_t Byte11) {
    std::vector<uint8_t> Plain = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, Byte10, Byte11};
    return RefCipher(Password).Encrypt(Plain);
}

// Bytes in a recording stream behind Lead other bytes, positioned at their start.
std::unique_ptr<TRecordingStream> StreamOf(const std::vector<uint8_t>& Bytes, int32_t Lead = 0) {
    auto S = std::make_unique<TRecordingStream>();
    std::vector<uint8_t> Pad(static_cast<size_t>(Lead), 0xEE);
    S->Write(Pad.data(), Lead);
    S->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    S->SetPosition(Lead);
    return S;
}

// How often a 12-byte encryption header was read from the stream.
int HeaderReads(const TRecordingStream& S) {
    return int(
        std::count_if(S.Reads.begin(), S.Reads.end(), [](const TRecordingStream::TCall& C) { return C.Asked == 12; }));
}

constexpr uint32_t Crc = 0xA1B2C3D4u;   // high byte A1, next B2
constexpr uint16_t FileTime = 0x7C5Du;  // high byte 7C

// ---- The cipher ------------------------------------------------------------------------------

TEST(ZipCipher, KeysFollowTheReference) {
    TStream* None = nullptr;
    // Passwords are UTF-8 inside; the keys take them in the ANSI code page on Windows (1252
    // here), as UTF-8 elsewhere.
#ifdef _WIN32
    const std::string Umlaut = "p\xE4sswort";
#else
    const std::string Umlaut = "p\xC3\xA4sswort";
#endif
    for (const auto& [Password, Keyed] :
         std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                          {"a", "a"},
                                                          {"secret", "secret"},
                                                          {"p\xC3\xA4sswort", Umlaut},
                                                          {std::string("\0x", 2), std::string("\0x", 2)}}) {
        TAbZDecoder D(Password, None, 0, true);
        D.InitKeys();
        RefCipher R(Keyed);
        EXPECT_EQ(D.Key(0), R.K0) << Password;
        EXPECT_EQ(D.Key(1), R.K1) << Password;
        EXPECT_EQ(D.Key(2), R.K2) << Password;
    }
    TAbZDecoder Empty("", None, 0, true);
    Empty.InitKeys();
    EXPECT_EQ(Empty.Key(0), 0x12345678u);
    EXPECT_EQ(Empty.Key(1), 0x23456789u);
    EXPECT_EQ(Empty.Key(2), 0x34567890u);
}

TEST(ZipCipher, DecodeBufferUndoesTheReferenceEncryption) {
    std::mt19937 Gen(7);
    std::vector<uint8_t> Plain(5000);
    for (auto& B : Plain) B = static_cast<uint8_t>(Gen());
    std::vector<uint8_t> Enc = RefCipher("zip-pw").Encrypt(Plain);

    TStream* None = nullptr;
    TAbZDecoder D("zip-pw", None, 0, true);
    D.InitKeys();
    // In uneven pieces: the keys must carry over between calls.
    D.DecodeBuffer(Enc.data(), 1);
    D.DecodeBuffer(Enc.data() + 1, 4095);
    D.DecodeBuffer(Enc.data() + 4096, static_cast<int32_t>(Enc.size()) - 4096);
    EXPECT_EQ(Enc, Plain);
}

TEST(ZipCipher, EncodeBufferMatchesTheReference) {
    std::vector<uint8_t> Plain(300);
    for (size_t I = 0; I < Plain.size(); ++I) Plain[I] = static_cast<uint8_t>(I * 7);
    std::vector<uint8_t> Ours = Plain;
    TStream* None = nullptr;
    TAbZDecoder D("k", None, 0, true);
    D.InitKeys();
    D.EncodeBuffer(Ours.data(), static_cast<int32_t>(Ours.size()));
    EXPECT_EQ(Ours, RefCipher("k").Encrypt(Plain));
}

TEST(ZipCipher, WrittenHeaderPassesTheCheckAndKeysAreReadyForData) {
    TMemoryStream Mem;
    TStream* S = &Mem;
    TAbZDecoder Writer("pw", S, Crc, true);
    Writer.WriteEncryptionHeader();
    std::vector<uint8_t> Data = {'d', 'a', 't', 'a'};
    Writer.EncodeBuffer(Data.data(), 4);
    Mem.Write(Data.data(), 4);
    ASSERT_EQ(Mem.GetSize(), 16);

    Mem.SetPosition(0);
    TAbZDecoder Reader("pw", S, Crc, false);  // both check bytes are written
    EXPECT_TRUE(Reader.ReadEncryptionHeader());
    EXPECT_EQ(Mem.GetPosition(), 12);
    EXPECT_EQ(Reader.Header()[10], 0xB2);
    EXPECT_EQ(Reader.Header()[11], 0xA1);
    uint8_t Buf[4];
    Mem.ReadBuffer(Buf, 4);
    Reader.DecodeBuffer(Buf, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Buf), 4), "data");
}

// ---- The header check ---------------------------------------------------------------------------

struct CheckCase {
    const char* What;
    std::string Password;    // tried by the reader
    uint8_t Byte10, Byte11;  // written under "right"
    bool CheckByte;
    bool DataDescriptor;  // the reader also accepts the file time
    bool Passes;
};

TEST(ZipHeaderCheck, Table) {
    const CheckCase Cases[] = {
        {"crc high byte", "right", 0x00, 0xA1, true, false, true},
        {"one-byte mode ignores byte 10", "right", 0x55, 0xA1, true, false, true},
        {"two-byte mode needs byte 10", "right", 0x55, 0xA1, false, false, false},
        {"two-byte mode, both right", "right", 0xB2, 0xA1, false, false, true},
        {"time byte without data descriptor", "right", 0x00, 0x7C, true, false, false},
        {"time byte with data descriptor", "right", 0x00, 0x7C, true, true, true},
        {"crc byte still good with data descriptor", "right", 0x00, 0xA1, true, true, true},
        {"neither byte", "right", 0x00, 0x42, true, true, false},
        {"wrong password, crc header", "wrong", 0x00, 0xA1, true, false, false},
        {"wrong password, time header", "wrong", 0x00, 0x7C, true, true, false},
        {"empty password against a real one", "", 0x00, 0x7C, true, true, false},
    };
    for (const CheckCase& C : Cases) {
        auto Mem = StreamOf(MakeHeader("right", C.Byte10, C.Byte11));
        TStream* S = Mem.get();
        TAbZDecoder D(C.Password, S, Crc, C.CheckByte);
        if (C.DataDescriptor) D.SetDataDescriptorCheck(FileTime);
        if (C.Passes) {
            EXPECT_TRUE(D.ReadEncryptionHeader()) << C.What;
            EXPECT_EQ(Mem->GetPosition(), 12) << C.What;
        } else {
            EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword) << C.What;
        }
    }
}

TEST(ZipHeaderCheck, EmptyPasswordWorksWhenTheItemUsesIt) {
    auto Mem = StreamOf(MakeHeader("", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("", S, Crc, true);
    EXPECT_TRUE(D.ReadEncryptionHeader());
}

// A password is UTF-8 inside; the keys take it as the system's tools typed it: in the ANSI code
// page on Windows (1252 here: "\xC4rger"), as UTF-8 elsewhere. The other spelling is another
// password.
TEST(ZipHeaderCheck, NonAsciiPasswordKeysAsTheSystemsToolsTypeIt) {
    const std::string Utf8 = "\xC3\x84rger";
#ifdef _WIN32
    const std::string Keyed = "\xC4rger", Other = Utf8;
#else
    const std::string Keyed = Utf8, Other = "\xC4rger";
#endif
    for (const auto& [Made, Passes] : {std::pair<std::string, bool>{Keyed, true}, {Other, false}}) {
        auto Mem = StreamOf(MakeHeader(Made, 0, 0xA1));
        TStream* S = Mem.get();
        TAbZDecoder D(Utf8, S, Crc, true);
        if (Passes)
            EXPECT_TRUE(D.ReadEncryptionHeader());
        else
            EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
    }
}

TEST(ZipHeaderCheck, HeaderIsReadWhereTheStreamStands) {
    auto Mem = StreamOf(MakeHeader("pw", 0, 0xA1), 100);
    TStream* S = Mem.get();
    TAbZDecoder D("pw", S, Crc, true);
    EXPECT_TRUE(D.ReadEncryptionHeader());
    EXPECT_EQ(Mem->GetPosition(), 112);
}

TEST(ZipHeaderCheck, HeaderCutShortFailsAsAWrongPassword) {
    std::vector<uint8_t> H = MakeHeader("pw", 0, 0xA1);
    H.resize(7);
    auto Mem = StreamOf(H);
    TStream* S = Mem.get();
    TAbZDecoder D("pw", S, Crc, true);
    EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
}

// The decoder reads through the caller's variable: a stream put in its place is followed.
TEST(ZipHeaderCheck, FollowsAReplacedStream) {
    auto First = StreamOf(MakeHeader("other", 0, 0));
    auto Second = StreamOf(MakeHeader("pw", 0, 0xA1));
    TStream* S = First.get();
    TAbZDecoder D("pw", S, Crc, true);
    S = Second.get();
    EXPECT_TRUE(D.ReadEncryptionHeader());
}

// Bytes that stand Base bytes into a large archive: a file of zeros up to them, read and sought
// as a file stream is, whose 32-bit Seek gives the 64-bit position cut to 32 bits.
class TFarStream : public TStream {
public:
    TFarStream(std::vector<uint8_t> Bytes, int64_t Base) : FBytes(std::move(Bytes)), FBase(Base), FPosition(Base) {}
    int32_t Read(void* Buffer, int32_t Count) override {
        auto* Out = static_cast<uint8_t*>(Buffer);
        const int64_t End = FBase + int64_t(FBytes.size());
        int32_t Done = 0;
        for (; Done < Count && FPosition < End; ++Done, ++FPosition)
            Out[Done] = FPosition < FBase ? 0 : FBytes[size_t(FPosition - FBase)];
        return Done;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int32_t Seek(int32_t Offset, uint16_t Origin) override { return static_cast<int32_t>(Seek64(Offset, Origin)); }
    int64_t Seek64(int64_t Offset, uint16_t Origin) override {
        const int64_t Base = Origin == soFromBeginning ? 0
                             : Origin == soFromCurrent ? FPosition
                                                       : FBase + int64_t(FBytes.size());
        if (Base + Offset < 0) return -1;
        FPosition = Base + Offset;
        return FPosition;
    }

private:
    std::vector<uint8_t> FBytes;
    int64_t FBase;
    int64_t FPosition;
};

// An item past 2 GB of the archive: every attempt reads the header where the item starts.
// Past 4 GB even the first one went astray with a 32-bit position; between 2 and 4 GB the
// attempts after a wrong password did.
TEST(ZipHeaderCheck, ItemsFarIntoALargeArchive) {
    const int64_t GB = int64_t(1) << 30;
    for (const int64_t Base : {3 * GB, 4 * GB + 100, 6 * GB + GB / 2}) {
        for (const bool RightFirst : {true, false}) {
            TFarStream Far(MakeHeader("right", 0, 0xA1), Base);
            TStream* S = &Far;
            TAbZDecoder D(RightFirst ? "right" : "wrong", S, Crc, true);
            D.OnNeedPassword = [](TAbDecryptor&, std::string& NewPassword) { NewPassword = "right"; };
            EXPECT_TRUE(D.ReadEncryptionHeader()) << Base << " " << RightFirst;
            EXPECT_EQ(Far.Seek64(0, soFromCurrent), Base + 12) << Base << " " << RightFirst;
        }
    }
}

// ---- Retries and the password prompt --------------------------------------------------------------

TEST(ZipPasswordRetries, WithoutHandlerTheFirstFailureEnds) {
    auto Mem = StreamOf(MakeHeader("right", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("wrong", S, Crc, true);
    EXPECT_EQ(D.Retries(), 3);
    EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
    EXPECT_EQ(HeaderReads(*Mem), 1);
}

TEST(ZipPasswordRetries, HandlerKeepingThePasswordIsAskedAfterEveryAttempt) {
    for (uint8_t Retries : {1, 3, 5}) {
        auto Mem = StreamOf(MakeHeader("right", 0, 0xA1));
        TStream* S = Mem.get();
        TAbZDecoder D("wrong", S, Crc, true);
        D.SetRetries(Retries);
        int Calls = 0;
        D.OnNeedPassword = [&](TAbDecryptor& Sender, std::string& NewPassword) {
            EXPECT_EQ(&Sender, &D);
            EXPECT_EQ(NewPassword, "wrong");
            ++Calls;
        };
        EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
        EXPECT_EQ(HeaderReads(*Mem), Retries);
        EXPECT_EQ(Calls, Retries);  // also after the last attempt
    }
}

TEST(ZipPasswordRetries, HandlerSupplyingTheRightPasswordSucceedsNext) {
    auto Mem = StreamOf(MakeHeader("right", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("wrong", S, Crc, true);
    int Calls = 0;
    D.OnNeedPassword = [&](TAbDecryptor&, std::string& NewPassword) {
        ++Calls;
        NewPassword = "right";
    };
    EXPECT_TRUE(D.ReadEncryptionHeader());
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(HeaderReads(*Mem), 2);
    EXPECT_EQ(D.Password(), "right");
    EXPECT_EQ(Mem->GetPosition(), 12);
}

TEST(ZipPasswordRetries, PasswordGivenAfterTheLastAttemptIsNotTried) {
    auto Mem = StreamOf(MakeHeader("right", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("wrong", S, Crc, true);
    D.SetRetries(2);
    int Calls = 0;
    D.OnNeedPassword = [&](TAbDecryptor&, std::string& NewPassword) {
        if (++Calls == 2) NewPassword = "right";
    };
    EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
    EXPECT_EQ(Calls, 2);
    EXPECT_EQ(HeaderReads(*Mem), 2);
}

TEST(ZipPasswordRetries, ZeroRetriesReadsNothing) {
    auto Mem = StreamOf(MakeHeader("right", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("right", S, Crc, true);
    D.SetRetries(0);
    EXPECT_THROW(D.ReadEncryptionHeader(), EAbZipInvalidPassword);
    EXPECT_EQ(HeaderReads(*Mem), 0);
    EXPECT_EQ(Mem->GetPosition(), 0);
}

TEST(ZipPasswordRetries, HandlerErrorPassesThrough) {
    auto Mem = StreamOf(MakeHeader("right", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("wrong", S, Crc, true);
    D.OnNeedPassword = [](TAbDecryptor&, std::string&) { throw EAbUserAbort(); };
    EXPECT_THROW(D.ReadEncryptionHeader(), EAbUserAbort);
}

// A second check on the same decoder starts again from the password.
TEST(ZipPasswordRetries, SecondCheckStartsFromTheSetUp) {
    auto Mem = StreamOf(MakeHeader("pw", 0, 0xA1));
    TStream* S = Mem.get();
    TAbZDecoder D("pw", S, Crc, true);
    EXPECT_TRUE(D.ReadEncryptionHeader());
    Mem->SetPosition(0);
    EXPECT_TRUE(D.ReadEncryptionHeader());
}

}  // namespace
