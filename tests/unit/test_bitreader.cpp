// The bit reader every decoder takes its input from: the chunks it asks for and when, the bits
// it hands out (also across chunk ends and through the hot loops' cursor), and what comes past
// the item's end for inflate and for the older decoders.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/TestBytes.h"
#include "tests/unit/test_unzip_access.h"
#include "unzip/AbBitReader.h"
#include "unzip/AbUnzipDriver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The shared seeded bytes, by default from the seed these tests have always used.
Bytes Pattern(size_t Size, uint32_t Seed = 3) { return abtest::RandomBytes(Size, Seed); }

// The driver over a memory stream, as the decoders see it.
struct TRig {
    TMemoryStream Source;
    TStream* SourceVar = &Source;
    TMemoryStream Target;
    std::unique_ptr<TAbUnzipTestAccess> Helper;
    explicit TRig(const Bytes& Input) {
        if (!Input.empty()) Source.Write(Input.data(), int32_t(Input.size()));
        Source.SetPosition(0);
        TAbUnzipRequest Request;
        Request.PackedSize = int32_t(Input.size());
        Helper = std::make_unique<TAbUnzipTestAccess>(Request, SourceVar, &Target);
    }
};

// A source that gives chunks no longer than a script says (a short read, or a disk that ends
// inside the item), and records what it was asked for.
class TScriptedSource : public TAbChunkSource {
public:
    TScriptedSource(Bytes Data, std::vector<int32_t> Script) : FData(std::move(Data)), FScript(std::move(Script)) {}
    const uint8_t* ReadChunk(uint8_t* Buffer, int32_t Wanted, int32_t /*Most*/, int32_t& Got,
                             bool& SourceEnded) override {
        Asked.push_back(Wanted);
        int32_t N = std::min<int32_t>(Wanted, int32_t(FData.size() - FPos));
        if (Asked.size() <= FScript.size()) N = std::min(N, FScript[Asked.size() - 1]);
        if (N <= 0) throw EAbReadError();
        std::copy_n(FData.begin() + FPos, N, Buffer);
        FPos += size_t(N);
        SourceEnded = false;
        Got = N;
        return Buffer;
    }
    std::vector<int32_t> Asked;

private:
    Bytes FData;
    std::vector<int32_t> FScript;
    size_t FPos = 0;
};

// The older decoders' reader as it once was: one byte at a time, its unread bits kept in that
// byte; a new byte (and, when the chunk is used up, a new chunk) only when a request needs
// more bits than the byte holds. Past the item's end it hands out that byte's value again.
// Chunks gives the sizes of the chunks it reads, in order.
class TByteReader {
public:
    TByteReader(const Bytes& Data, const std::vector<int32_t>& Script) : FData(Data), FScript(Script) {}
    uint32_t ReadBits(int32_t N) {
        uint32_t Result = 0;
        int32_t Shift = 0;
        for (;;) {
            if (FBitsInByte == 0) {
                NextByte();
                FBitsInByte = 8;
            }
            if (N <= FBitsInByte) {
                Result |= uint32_t(FByte & ((1 << N) - 1)) << Shift;
                FByte = N == FBitsInByte ? 0 : uint8_t(FByte >> N);
                FBitsInByte -= N;
                return Result;
            }
            Result |= uint32_t(FByte) << Shift;
            Shift += FBitsInByte;
            N -= FBitsInByte;
            FBitsInByte = 0;
            NextByte();
            FBitsInByte = 8;
        }
    }
    bool End = false;
    std::vector<int32_t> Chunks;

private:
    void NextByte() {
        if (FInChunk == 0) {
            const size_t Left = FData.size() - FPos;
            if (Left == 0) {
                End = true;  // FByte stays
                return;
            }
            int32_t N = int32_t(std::min<size_t>(Left, TAbBitReader::ChunkSize));
            if (Chunks.size() < FScript.size()) N = std::min(N, FScript[Chunks.size()]);
            Chunks.push_back(N);
            FInChunk = N;
        }
        FByte = FData[FPos++];
        --FInChunk;
    }
    const Bytes& FData;
    const std::vector<int32_t>& FScript;
    size_t FPos = 0;
    int32_t FInChunk = 0;
    uint8_t FByte = 0;
    int32_t FBitsInByte = 0;
};

}  // namespace

// ---- Chunks and bits --------------------------------------------------------------------------------

// Bytes come one by one; only a request after the last one sets the end flag, and it hands out
// the last byte again.
TEST(BitReader, InputRuleAndItsEnd) {
    const Bytes Input = Pattern(5000);
    TRig Rig(Input);
    TAbUnzipTestAccess& H = *Rig.Helper;
    TAbBitReader& In = H.FIn;
    In.Start(H.FPackedSize);
    auto NextByte = [&In] {
        In.NeedBits(8, TAbPastEnd::ItemLastByte);
        const uint8_t B = uint8_t(In.PeekBits());
        In.DropBits(8);
        return B;
    };
    for (size_t I = 0; I < Input.size(); ++I) {
        ASSERT_EQ(NextByte(), Input[I]) << I;
        ASSERT_FALSE(In.AtEnd()) << I;
    }
    EXPECT_EQ(In.ChunkCount(), 5000 - 4096);
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(NextByte(), Input.back());
        EXPECT_TRUE(In.AtEnd());
    }
}

// The older decoders' reads: least significant bits first, across byte borders, 1 to 16 at a
// time.
TEST(BitReader, ReadBits) {
    // Fields of these widths, packed LSB first.
    const int Widths[] = {1, 3, 8, 16, 5, 7, 2, 13, 9, 4, 11, 1, 16, 6};
    std::vector<uint32_t> Values;
    Bytes Packed;
    uint32_t Acc = 0;
    int Held = 0;
    uint32_t X = 77;
    for (int W : Widths) {
        X = X * 69069u + 1;
        const uint32_t V = (X >> 8) & ((1u << W) - 1);
        Values.push_back(V);
        for (int B = 0; B < W; ++B) {
            Acc |= ((V >> B) & 1u) << Held;
            if (++Held == 8) {
                Packed.push_back(uint8_t(Acc));
                Acc = 0;
                Held = 0;
            }
        }
    }
    if (Held) Packed.push_back(uint8_t(Acc));
    TRig Rig(Packed);
    TAbUnzipTestAccess& H = *Rig.Helper;
    H.FIn.Start(H.FPackedSize);
    for (size_t I = 0; I < Values.size(); ++I)
        EXPECT_EQ(H.FIn.ReadBits(uint32_t(Widths[I])), Values[I]) << "field " << I;
    EXPECT_FALSE(H.FIn.AtEnd());
}

// Reads of every width, through the reader and through a cursor as the older decoders' hot
// loops use it, against the byte-at-a-time reader: the same bits, the same chunks read at the
// same requests (which is what decides where a failed read or a disk change falls), also where
// chunks come short and a read straddles a chunk's end, and the same bits and end flag past the
// item's end.
TEST(BitReader, AgreesWithTheByteAtATimeReader) {
    const struct {
        size_t Size;
        std::vector<int32_t> Script;  // chunk lengths the source gives, in order; then full ones
    } Cases[] = {
        {0, {}},
        {1, {}},
        {7, {}},
        {9000, {}},
        {9000, {1, 2, 3, 7, 8, 9, 15, 16, 17}},
        {5000, {4095, 1, 2}},
        {300, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
    };
    for (const auto& C : Cases) {
        for (bool UseCursor : {false, true}) {
            const Bytes Data = Pattern(C.Size, uint32_t(C.Size));
            TScriptedSource Source(Data, C.Script);
            TAbBitReader Reader(Source);
            Reader.Start(int32_t(Data.size()));
            TAbBitCursor Cursor(Reader);
            TByteReader Model(Data, C.Script);
            uint32_t X = 12345;
            // Until well past the end: 1 to 16 bits a request.
            for (size_t Read = 0; Read < C.Size * 8 / 5 + 40; ++Read) {
                X = X * 69069u + 1;
                const uint32_t N = 1 + (X >> 16) % 16;
                const uint32_t Want = Model.ReadBits(int32_t(N));
                uint32_t Got;
                if (UseCursor && Cursor.Ensure(N))
                    Got = Cursor.Take(N);
                else
                    Got = Reader.ReadBits(N);
                ASSERT_EQ(Got, Want) << "size " << C.Size << " read " << Read << " cursor " << UseCursor;
                ASSERT_EQ(Reader.AtEnd(), Model.End) << "size " << C.Size << " read " << Read;
                ASSERT_EQ(Source.Asked.size(), Model.Chunks.size()) << "size " << C.Size << " read " << Read;
            }
            Cursor.Leave();
            // Each chunk asked for as much as the item had left, at most 4096 bytes.
            int32_t Left = int32_t(C.Size);
            for (size_t I = 0; I < Source.Asked.size(); ++I) {
                EXPECT_EQ(Source.Asked[I], std::min(Left, TAbBitReader::ChunkSize)) << "chunk " << I;
                Left -= Model.Chunks[I];
            }
            EXPECT_EQ(Left, 0);
        }
    }
}

// Inflate is handed copies of the item's last byte once every byte is used, zeros for an item
// without bytes; it learns that only added bits are left from RealBitsUsedUp.
TEST(BitReader, InflateGetsTheItemsLastByte) {
    for (const Bytes& Data : {Bytes{}, Bytes{0xA5}, Bytes{0x01, 0x02, 0xC3}}) {
        TScriptedSource Source(Data, {});
        TAbBitReader Reader(Source);
        Reader.Start(int32_t(Data.size()));
        // A few bits first, so that the copies are added behind a part of a byte.
        Reader.NeedBits(3, TAbPastEnd::ItemLastByte);
        const uint32_t First = uint32_t(Reader.PeekBits() & 7);
        Reader.DropBits(3);
        Reader.NeedBits(uint32_t(8 * Data.size()), TAbPastEnd::ItemLastByte);
        EXPECT_EQ(Reader.RealBitsUsedUp(), Data.empty()) << Data.size();
        // Read past the end: 8 * size - 3 real bits, then the copies.
        Reader.NeedBits(uint32_t(8 * Data.size()) + 13, TAbPastEnd::ItemLastByte);
        EXPECT_TRUE(Reader.AtEnd());
        const uint8_t Last = Data.empty() ? 0 : Data.back();
        uint64_t Want = 0;
        for (size_t I = 0; I < Data.size(); ++I) Want |= uint64_t(Data[I]) << (8 * I);
        Want >>= 3;
        const uint32_t Real = uint32_t(8 * Data.size()) - (Data.empty() ? 0 : 3);
        if (Data.empty()) {
            EXPECT_EQ(First, 0u);
        }
        for (uint32_t Copy = 0; Copy < 3; ++Copy) Want |= uint64_t(Last) << (Real + 8 * Copy);
        const uint32_t Check = Real + 13;
        EXPECT_EQ(Reader.PeekBits() & AbLowBits(Check), Want & AbLowBits(Check)) << Data.size();
        EXPECT_EQ(Reader.RealBitsUsedUp(), Data.empty()) << Data.size();
        Reader.DropBits(Real);
        EXPECT_TRUE(Reader.RealBitsUsedUp()) << Data.size();
    }
}
