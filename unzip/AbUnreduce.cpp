// Unreduce: the decoder of zip methods 2 to 5 ("reduced" with compression factor 1 to 4).
//
// Reducing is two layers. The inner layer is a byte stream in which the escape byte 144 opens
// a back-reference: 144 0 stands for a literal 144, and 144 V [L] C copies earlier output. The
// low bits of V are the length (minus 3); when they are all ones, a further byte L adds to it.
// The high F bits of V and the byte C give the distance: (high bits) * 256 + C + 1, so factor F
// reaches back 256 << F bytes (4096 at factor 4) and the length field shrinks as F grows
// (mask 0x7F, 0x3F, 0x1F, 0x0F).
//
// The outer layer codes each byte of that stream by the byte before it. The stream opens with
// 256 follower sets, one per preceding byte, from 255 down to 0: a 6-bit count and that many
// bytes. When the set of the previous byte is empty the next byte is sent as 8 raw bits;
// otherwise one bit tells whether it is a raw byte (1, then 8 bits) or a member of the set (0,
// then its index in just enough bits to number the set). The previous byte is the previous
// byte of the inner stream: escape, length and distance bytes all count.
//
// The decoder is a small state machine over the inner stream (0 plain, 1 after an escape,
// 2 expecting the extra length byte, 3 expecting the distance byte) and stops when the input
// runs out or, between bytes, when the expected size has been produced (the last bits of the
// input may decode as more bytes). A copy under way that would run past the expected size
// fails the item at its first byte past it (the driver's limit, AbDecodeIO.h): the data
// makes more than the item declares.
//
// Copies read back from an 8 KB ring of the most recent output kept right here, instead of
// flushing and reading the driver's window stream byte by byte: the bytes are the same (the
// ring covers the whole distance range and a position before the first byte reads as 0), at a
// fraction of the cost. The window stream stays the sink, so the target is written exactly as
// before. Bytes are written into the driver's pending buffer directly (AbLegacyOut.h), and each
// set's index width is worked out once, when the sets are read. While the input chunk holds 8
// more bytes, a byte of the inner stream is decoded from the bit reader's state held in locals
// (AbBitReader.h); near the chunk's end and past the input's end the bits are read one
// request at a time.
//
// Corrupt input is refused with EAbZipInvalid where it would otherwise leave a table: a follower
// count above 32 (a set holds 32 bytes) and a follower index at or beyond its set's count.
// Neither is judged on bits read past the end of the input, which are not data: there the
// decoder simply stops, as it would anyway. Every pass of the main loop reads at least one bit
// and emits at most 385 bytes, so nothing can spin.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/AbExcept.h"
#include "unzip/AbDecodeIO.h"
#include "unzip/AbLegacyOut.h"

namespace {

constexpr uint8_t kEscape = 144;
constexpr int32_t kMaxFollowers = 32;
// The longest distance, 4096, is within the writer's history.
static_assert(TAbLegacyWriter::HistorySize > 4096);

struct TFollowerSets {
    uint8_t Count[256];
    uint8_t IndexBits[256];  // FollowerBits(Count), for the sets that are not empty
    uint8_t Follower[256][kMaxFollowers];
};

// Bits needed to write Count - 1, at least one.
int32_t FollowerBits(int32_t Count) {
    int32_t Bits = 1;
    while (Bits < 8 && (1 << Bits) < Count) ++Bits;
    return Bits;
}

}  // namespace

void AbUnreduce(TAbDecodeIO& IO) {
    TAbBitReader& In = IO.In();
    const int32_t Factor = IO.Method() - 1;
    const bool FactorValid = Factor >= 1 && Factor <= 4;
    const int32_t LengthMask = FactorValid ? 0xFF >> Factor : 0;

    auto Sets = std::make_unique<TFollowerSets>();
    for (int32_t X = 255; X >= 0; --X) {
        int32_t Count = In.ReadBits(6);
        // Past the end the counts are junk; the main loop below would not decode a byte anyway.
        if (In.AtEnd()) return;
        if (Count > kMaxFollowers) throw EAbZipInvalid();
        Sets->Count[X] = static_cast<uint8_t>(Count);
        Sets->IndexBits[X] = static_cast<uint8_t>(FollowerBits(Count));
        for (int32_t I = 0; I < Count; ++I) Sets->Follower[X][I] = static_cast<uint8_t>(In.ReadBits(8));
    }

    TAbLegacyWriter Writer(IO);
    TAbBitCursor Bits(In);

    uint8_t Last = 0;
    int32_t State = 0;
    int32_t V = 0;
    int32_t Length = 0;
    try {
        while (!In.AtEnd() && Writer.Count() < IO.ExpectedSize()) {
            const int32_t Count = Sets->Count[Last];
            int32_t C;
            if (Bits.Ensure(9)) {
                // A byte takes at most 9 bits: a flag and 8 literal bits, or a flag and an index.
                const uint64_t Held = Bits.Peek();
                int32_t Index = -1;
                if (Count == 0) {
                    C = static_cast<int32_t>(Held & 0xFF);
                    Bits.Skip(8);
                } else if ((Held & 1) != 0) {
                    C = static_cast<int32_t>((Held >> 1) & 0xFF);
                    Bits.Skip(9);
                } else {
                    const uint32_t IndexBits = Sets->IndexBits[Last];
                    Index = static_cast<int32_t>((Held >> 1) & ((1u << IndexBits) - 1));
                    C = Index < Count ? Sets->Follower[Last][Index] : 0;
                    Bits.Skip(1 + IndexBits);
                }
                if (Index >= Count) throw EAbZipInvalid();
            } else if (Count == 0 || In.ReadBits(1) != 0) {
                C = In.ReadBits(8);
            } else {
                int32_t Index = In.ReadBits(Sets->IndexBits[Last]);
                if (In.AtEnd()) break;
                if (Index >= Count) throw EAbZipInvalid();
                C = Sets->Follower[Last][Index];
            }
            if (In.AtEnd()) break;
            Last = static_cast<uint8_t>(C);

            switch (State) {
                case 0:
                    if (C != kEscape)
                        Writer.Emit(static_cast<uint8_t>(C));
                    else
                        State = 1;
                    break;
                case 1:
                    if (C == 0) {
                        Writer.Emit(kEscape);
                        State = 0;
                    } else {
                        V = C;
                        Length = V & LengthMask;
                        State = Length == LengthMask ? 2 : 3;
                    }
                    break;
                case 2:
                    Length += C;
                    State = 3;
                    break;
                default: {
                    if (!FactorValid) throw EAbZipInvalidFactor();
                    const int32_t Distance = ((V >> (8 - Factor)) & ((1 << Factor) - 1)) * 256 + C + 1;
                    Writer.Copy(Writer.Count() - Distance, Length + 3);
                    State = 0;
                    break;
                }
            }
        }
    } catch (...) {
        Writer.Close();
        throw;
    }
    Bits.Leave();
    Writer.Close();
}
