// The LZMA decoder (zip method 14) through AbDecompress, on streams liblzma makes here: with and
// without the end marker, over several lc/lp/pb and dictionary sizes, empty, one byte, long
// repeats, incompressible data, a dictionary smaller than the data (the ring goes round) and
// larger than the first allocation (it grows). Then damage: bad properties, a distance before
// the first byte, a repeat with nothing to repeat, markers in the wrong place, every cut of a
// stream, garbage; and the memory a huge size field may take.
//
// A few streams are written symbol by symbol with a small encoder below, for the cases no
// encoder makes; liblzma decodes the sound ones too, so the small encoder is checked as well.

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/CodecHarness.h"
#include "unzip/AbUnZPrc.h"

// The largest single allocation made while Watch is on: a size field must not become memory.
// The xz tests watch through the same (tests/support/AllocationWatch.h).
namespace abtest {
std::atomic<bool> WatchAllocations{false};
std::atomic<size_t> LargestAllocation{0};
}  // namespace abtest
namespace {
std::atomic<bool>& Watch = abtest::WatchAllocations;
std::atomic<size_t>& Largest = abtest::LargestAllocation;
void* Allocate(size_t N) {
    if (Watch) {
        size_t Seen = Largest;
        while (N > Seen && !Largest.compare_exchange_weak(Seen, N)) {}
    }
    return std::malloc(N ? N : 1);
}
}  // namespace

void* operator new(size_t N) {
    if (void* P = Allocate(N)) return P;
    throw std::bad_alloc();
}
void* operator new[](size_t N) {
    if (void* P = Allocate(N)) return P;
    throw std::bad_alloc();
}
void* operator new(size_t N, const std::nothrow_t&) noexcept { return Allocate(N); }
void* operator new[](size_t N, const std::nothrow_t&) noexcept { return Allocate(N); }
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, size_t) noexcept { std::free(P); }
void operator delete[](void* P, size_t) noexcept { std::free(P); }

namespace {

using abtest::Bytes;

// ---- Streams by liblzma ------------------------------------------------------------------------

struct TSettings {
    uint32_t Lc = 3, Lp = 0, Pb = 2;
    uint32_t Dict = 1 << 20;
    uint32_t Preset = 6;
    bool Marker = true;
};

// The five property bytes.
Bytes Properties(uint32_t Lc, uint32_t Lp, uint32_t Pb, uint32_t Dict) {
    return {uint8_t((Pb * 5 + Lp) * 9 + Lc), uint8_t(Dict), uint8_t(Dict >> 8), uint8_t(Dict >> 16),
            uint8_t(Dict >> 24)};
}

// The raw range-coded stream, without the properties.
Bytes Compress(const Bytes& Data, const TSettings& S) {
    lzma_options_lzma Options;
    if (lzma_lzma_preset(&Options, S.Preset)) throw std::runtime_error("preset");
    Options.lc = S.Lc;
    Options.lp = S.Lp;
    Options.pb = S.Pb;
    Options.dict_size = S.Dict;
    Options.ext_flags = 0;  // no marker, for LZMA1EXT
    Options.ext_size_low = uint32_t(Data.size());
    Options.ext_size_high = 0;
    lzma_filter Filters[2] = {{S.Marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &Options},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream Z = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&Z, Filters) != LZMA_OK) throw std::runtime_error("encoder");
    Bytes Out(Data.size() + Data.size() / 2 + 1024);
    Z.next_in = Data.data();
    Z.avail_in = Data.size();
    Z.next_out = Out.data();
    Z.avail_out = Out.size();
    const lzma_ret Rc = lzma_code(&Z, LZMA_FINISH);
    Out.resize(Z.total_out);
    lzma_end(&Z);
    if (Rc != LZMA_STREAM_END) throw std::runtime_error("encoding");
    return Out;
}

// What liblzma makes of a raw stream that has the marker: the check of the small encoder.
Bytes LiblzmaDecode(const Bytes& Stream, const Bytes& Props, size_t Size) {
    lzma_options_lzma Options{};
    Options.dict_size = Props[1] | (Props[2] << 8) | (Props[3] << 16) | (uint32_t(Props[4]) << 24);
    Options.lc = Props[0] % 9;
    Options.lp = (Props[0] / 9) % 5;
    Options.pb = Props[0] / 45;
    lzma_filter Filters[2] = {{LZMA_FILTER_LZMA1, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream Z = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&Z, Filters) != LZMA_OK) throw std::runtime_error("decoder");
    Bytes Out(Size + 16);
    Z.next_in = Stream.data();
    Z.avail_in = Stream.size();
    Z.next_out = Out.data();
    Z.avail_out = Out.size();
    const lzma_ret Rc = lzma_code(&Z, LZMA_FINISH);
    Out.resize(Z.total_out);
    lzma_end(&Z);
    if (Rc != LZMA_STREAM_END) throw std::runtime_error("liblzma refused the stream");
    return Out;
}

// The item's data as a zip archive holds it: version, properties size, properties, stream.
Bytes Item(const Bytes& Props, const Bytes& Stream, uint16_t PropsSize = 5) {
    Bytes Out = {0x10, 0x02, uint8_t(PropsSize), uint8_t(PropsSize >> 8)};
    Out.insert(Out.end(), Props.begin(), Props.end());
    Out.insert(Out.end(), Stream.begin(), Stream.end());
    return Out;
}

using TResult = abtest::TDecoded;

// Decodes Data (with a few bytes after it that are not the item's, as in an archive) into a
// memory stream.
TResult Decode(const Bytes& Data, uint32_t ExpectedSize, bool Marker) {
    abtest::TCodecRun Run;
    Run.Method = 14;
    Run.ExpectedSize = ExpectedSize;
    Run.EndMarker = Marker;
    Run.Trailer = {0x50, 0x4B, 0x01, 0x02};
    return abtest::DecodeItem(Data, Run);
}

// ---- Data ----------------------------------------------------------------------------------------

Bytes Text(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed,
                            {"zip ", "item ", "stream ", "window ", "match ", "length\n", "range ", "coder ", "the ",
                             "of ", "a ", "literal "});
}

Bytes Random(size_t Size, uint32_t Seed) { return abtest::SeededBytes(Size, Seed); }

// Blocks of random bytes repeated at a few distances, some far apart: repeats of recent
// distances and long matches, reaching further back than a small dictionary holds.
Bytes Repeats(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out = Random(3000, Seed);
    while (Out.size() < Size) {
        const size_t Back = std::min(Out.size(), size_t(1) + R() % (R() % 2 ? 300000 : 64));
        const size_t Len = 2 + R() % (R() % 4 ? 12 : 600);
        for (size_t I = 0; I < Len; ++I) Out.push_back(Out[Out.size() - Back]);
        if (R() % 3 == 0) Out.push_back(uint8_t(R()));
    }
    Out.resize(Size);
    return Out;
}

// ---- Sound streams -----------------------------------------------------------------------------

TEST(Lzma, DecodesWhatLiblzmaWrites) {
    const Bytes Zeros(3 << 20, 0);
    Bytes Runs;
    for (int I = 0; I < 2000; ++I) Runs.insert(Runs.end(), size_t(1 + I % 700), uint8_t('a' + I % 3));
    const struct {
        const char* Name;
        Bytes Data;
        TSettings S;
    } Cases[] = {
        {"empty", {}, {}},
        {"one byte", {'x'}, {}},
        {"text", Text(300000, 1), {}},
        {"text lc0 lp2 pb0", Text(200000, 2), {0, 2, 0, 1 << 16, 6, true}},
        {"text lc4 lp0 pb4", Text(200000, 3), {4, 0, 4, 1 << 16, 6, true}},
        {"text lc1 lp3 pb1", Text(200000, 4), {1, 3, 1, 1 << 16, 6, true}},
        {"text lc0 lp4 pb3", Text(100000, 5), {0, 4, 3, 1 << 16, 1, true}},
        {"text lc2 lp1 pb1 fast", Text(200000, 6), {2, 1, 1, 1 << 16, 0, true}},
        {"zeros: the longest matches", Zeros, {}},
        {"runs", Runs, {}},
        {"repeats, dictionary 4 KB: the ring goes round", Repeats(1 << 20, 7), {3, 0, 2, 4096, 6, true}},
        {"repeats, dictionary 1 MB: grows, then goes round", Repeats(3 << 20, 8), {3, 0, 2, 1 << 20, 9, true}},
        {"repeats, dictionary 100000 bytes", Repeats(600000, 9), {3, 0, 2, 100000, 6, true}},
        {"random", Random(200000, 10), {}},
        {"random, dictionary 4 KB", Random(50000, 11), {0, 0, 0, 4096, 6, true}},
    };
    for (const auto& C : Cases) {
        for (bool Marker : {true, false}) {
            TSettings S = C.S;
            S.Marker = Marker;
            const Bytes Data = Item(Properties(S.Lc, S.Lp, S.Pb, S.Dict), Compress(C.Data, S));
            const uint32_t Crc = lzma_crc32(C.Data.data(), C.Data.size(), 0);
            const TResult R = Decode(Data, uint32_t(C.Data.size()), Marker);
            EXPECT_EQ(R.Error, "") << C.Name << (Marker ? ", marker" : "");
            EXPECT_TRUE(R.Out == C.Data) << C.Name << (Marker ? ", marker" : "");
            EXPECT_EQ(R.Crc, Crc) << C.Name << (Marker ? ", marker" : "");
            // A stream with the marker is also sound for an item without the bit: the marker
            // stands right at the item's size.
            if (Marker) {
                const TResult Plain = Decode(Data, uint32_t(C.Data.size()), false);
                EXPECT_EQ(Plain.Error, "") << C.Name << ", marker, bit not set";
                EXPECT_EQ(Plain.Crc, Crc) << C.Name << ", marker, bit not set";
            }
        }
    }
}

// ---- Streams written symbol by symbol ------------------------------------------------------------

// A range encoder with the decoder's model, for lc = lp = pb = 0: literals after literals only,
// matches of lengths 2 to 9 at distances 0 to 3, repeats of the last distance, the marker.
class TSymbolWriter {
public:
    TSymbolWriter() {
        std::fill(std::begin(IsMatch), std::end(IsMatch), uint16_t(1024));
        std::fill(std::begin(IsRep), std::end(IsRep), uint16_t(1024));
        std::fill(std::begin(IsRepG0), std::end(IsRepG0), uint16_t(1024));
        std::fill(std::begin(IsRep0Long), std::end(IsRep0Long), uint16_t(1024));
        std::fill(std::begin(Lit), std::end(Lit), uint16_t(1024));
        for (auto& Row : Len) std::fill(std::begin(Row), std::end(Row), uint16_t(1024));
        for (auto& Row : Slot) std::fill(std::begin(Row), std::end(Row), uint16_t(1024));
        std::fill(std::begin(Align), std::end(Align), uint16_t(1024));
    }
    void Literal(uint8_t B) {
        if (State >= 7) throw std::logic_error("a literal after a match takes the matched byte");
        Bit(IsMatch[State], 0);
        uint32_t M = 1;
        for (int I = 7; I >= 0; --I) {
            const uint32_t V = (B >> I) & 1;
            Bit(Lit[M], V);
            M = (M << 1) | V;
        }
        State = State < 4 ? 0 : State - 3;
    }
    // Distance 0xFFFFFFFF is the marker.
    void Match(uint32_t Length, uint32_t Distance) {
        Bit(IsMatch[State], 1);
        Bit(IsRep[State], 0);
        PutLength(0, Length);
        const uint32_t LenState = std::min<uint32_t>(Length - 2, 3);
        if (Distance < 4) {
            Tree(Slot[LenState], Distance, 6);
        } else if (Distance == 0xFFFFFFFF) {
            Tree(Slot[LenState], 63, 6);
            for (int I = 0; I < 26; ++I) Direct(1);
            uint32_t M = 1;
            for (int I = 0; I < 4; ++I) {
                Bit(Align[M], 1);
                M = (M << 1) | 1;
            }
        } else {
            throw std::logic_error("distance");
        }
        State = State < 7 ? 7 : 10;
    }
    void RepeatLast(uint32_t Length) {
        Bit(IsMatch[State], 1);
        Bit(IsRep[State], 1);
        Bit(IsRepG0[State], 0);
        Bit(IsRep0Long[State], 1);
        PutLength(1, Length);
        State = State < 7 ? 8 : 11;
    }
    Bytes Finish() {
        for (int I = 0; I < 5; ++I) ShiftLow();
        return Out;
    }

private:
    void Bit(uint16_t& P, uint32_t V) {
        const uint32_t Bound = (Range >> 11) * P;
        if (V == 0) {
            Range = Bound;
            P = uint16_t(P + ((2048 - P) >> 5));
        } else {
            Low += Bound;
            Range -= Bound;
            P = uint16_t(P - (P >> 5));
        }
        Normalize();
    }
    void Direct(uint32_t V) {
        Range >>= 1;
        if (V) Low += Range;
        Normalize();
    }
    void Normalize() {
        while (Range < (1u << 24)) {
            Range <<= 8;
            ShiftLow();
        }
    }
    void ShiftLow() {
        if (uint32_t(Low) < 0xFF000000u || (Low >> 32) != 0) {
            const uint8_t Carry = uint8_t(Low >> 32);
            uint8_t Held = Cache;
            do {
                Out.push_back(uint8_t(Held + Carry));
                Held = 0xFF;
            } while (--Pending != 0);
            Cache = uint8_t(Low >> 24);
        }
        ++Pending;
        Low = (Low & 0x00FFFFFF) << 8;
    }
    void Tree(uint16_t* P, uint32_t V, int Bits) {
        uint32_t M = 1;
        for (int I = Bits - 1; I >= 0; --I) {
            const uint32_t B = (V >> I) & 1;
            Bit(P[M], B);
            M = (M << 1) | B;
        }
    }
    void PutLength(int Coder, uint32_t Length) {
        if (Length < 2 || Length > 9) throw std::logic_error("length");
        Bit(Len[Coder][0], 0);
        Tree(&Len[Coder][2], Length - 2, 3);
    }

    uint64_t Low = 0;
    uint32_t Range = 0xFFFFFFFF;
    uint8_t Cache = 0;
    uint64_t Pending = 1;
    Bytes Out;
    uint32_t State = 0;
    uint16_t IsMatch[12], IsRep[12], IsRepG0[12], IsRep0Long[12];
    uint16_t Lit[0x300];
    uint16_t Len[2][10] = {};  // choice, choice 2, then the low tree of position state 0
    uint16_t Slot[4][64] = {};
    uint16_t Align[16];
};

const Bytes SmallProps = Properties(0, 0, 0, 4096);

struct TWritten {
    const char* Name;
    std::function<void(TSymbolWriter&)> Write;
    uint32_t ExpectedSize;
    bool Marker;
    std::string Error;  // "" for sound
    std::string Output;
};

TEST(Lzma, StreamsWrittenBySymbol) {
    auto Abc = [](TSymbolWriter& W) {
        W.Literal('a');
        W.Literal('b');
        W.Literal('c');
    };
    const TWritten Cases[] = {
        {"a match at distance 2",
         [](TSymbolWriter& W) {
             W.Literal('a');
             W.Literal('b');
             W.Match(5, 1);
         },
         7, false, "", "abababa"},
        {"a repeat of the last distance",
         [](TSymbolWriter& W) {
             W.Literal('a');
             W.Literal('b');
             W.Match(2, 1);
             W.RepeatLast(3);
         },
         7, false, "", "abababa"},
        {"a distance one byte before the first",
         [](TSymbolWriter& W) {
             W.Literal('a');
             W.Literal('b');
             W.Match(2, 2);
         },
         4, true, "invalid", "ab"},
        {"a repeat before any byte", [](TSymbolWriter& W) { W.RepeatLast(2); }, 2, true, "invalid", ""},
        {"no marker, bit not set", Abc, 3, false, "", "abc"},
        {"no marker, bit set", Abc, 3, true, "invalid", "abc"},
        {"the marker, bit not set",
         [&](TSymbolWriter& W) {
             Abc(W);
             W.Match(2, 0xFFFFFFFF);
         },
         3, false, "", "abc"},
        {"the marker before the size",
         [&](TSymbolWriter& W) {
             Abc(W);
             W.Match(2, 0xFFFFFFFF);
         },
         4, true, "crc", "abc"},
        {"the marker before the size, bit not set",
         [&](TSymbolWriter& W) {
             Abc(W);
             W.Match(2, 0xFFFFFFFF);
         },
         4, false, "crc", "abc"},
        {"a literal past the size, bit not set",
         [&](TSymbolWriter& W) {
             Abc(W);
             W.Literal('d');
         },
         3, false, "crc", "abc"},
        {"a literal before the marker, past the size",
         [&](TSymbolWriter& W) {
             Abc(W);
             W.Literal('d');
             W.Match(2, 0xFFFFFFFF);
         },
         3, true, "crc", "abc"},
        {"a match running past the size",
         [&](TSymbolWriter& W) {
             Abc(W);
             W.Match(4, 2);
         },
         5, false, "crc", "abcab"},
    };
    for (const auto& C : Cases) {
        TSymbolWriter W;
        C.Write(W);
        const Bytes Stream = W.Finish();
        const TResult R = Decode(Item(SmallProps, Stream), C.ExpectedSize, C.Marker);
        EXPECT_EQ(R.Error, C.Error) << C.Name;
        EXPECT_EQ(std::string(R.Out.begin(), R.Out.end()), C.Output) << C.Name;
    }
    // The writer's sound streams with the marker are liblzma's too.
    TSymbolWriter W;
    W.Literal('a');
    W.Literal('b');
    W.Match(5, 1);
    W.RepeatLast(3);
    W.Match(2, 0xFFFFFFFF);
    const Bytes Out = LiblzmaDecode(W.Finish(), SmallProps, 10);
    EXPECT_EQ(std::string(Out.begin(), Out.end()), "ababababab");
}

// ---- Damage ----------------------------------------------------------------------------------------

TEST(Lzma, RefusesBadHeaders) {
    const Bytes Data = Text(5000, 20);
    TSettings S;
    const Bytes Stream = Compress(Data, S);
    const Bytes Good = Properties(3, 0, 2, 1 << 20);
    const struct {
        const char* Name;
        Bytes Item;
    } Cases[] = {
        {"properties size 4", Item(Bytes(Good.begin(), Good.begin() + 4), Bytes(Good.begin() + 4, Good.end()), 4)},
        {"properties size 6", Item(Good, Stream, 6)},
        {"properties size 0x0105", Item(Good, Stream, 0x0105)},
        {"properties byte 225", Item({225, 0, 0, 16, 0}, Stream)},
        {"lc 4 and lp 1", Item(Properties(4, 1, 0, 1 << 20), Stream)},
        {"lc 5", Item(Properties(5, 0, 0, 1 << 20), Stream)},
        {"lc 8", Item(Properties(8, 0, 0, 1 << 20), Stream)},
        {"lp 4 and lc 1", Item(Properties(1, 4, 0, 1 << 20), Stream)},
        {"first byte of the stream not 0",
         [&] {
             Bytes B = Item(Good, Stream);
             B[9] = 1;
             return B;
         }()},
        {"header cut short", Bytes{0x10, 0x02, 5, 0, 0x5D, 0}},
        {"no data at all", Bytes{}},
    };
    for (const auto& C : Cases) {
        for (bool Marker : {true, false}) {
            const TResult R = Decode(C.Item, uint32_t(Data.size()), Marker);
            EXPECT_EQ(R.Error, "invalid") << C.Name;
            EXPECT_TRUE(R.Out.empty()) << C.Name;
        }
    }
    // The same stream with its own header is sound.
    EXPECT_EQ(Decode(Item(Good, Stream), uint32_t(Data.size()), true).Error, "");
    // An empty item may end after its properties, unless it must hold the marker.
    EXPECT_EQ(Decode(Item(Good, {}), 0, false).Error, "");
    EXPECT_EQ(Decode(Item(Good, {}), 0, true).Error, "invalid");
}

// Every cut of a stream fails as damaged, with the bytes decoded before the cut written and
// right; none crashes or hangs.
TEST(Lzma, RefusesEveryCut) {
    const Bytes Data = Repeats(40000, 21);
    for (bool Marker : {true, false}) {
        TSettings S;
        S.Marker = Marker;
        const Bytes Full = Item(Properties(S.Lc, S.Lp, S.Pb, S.Dict), Compress(Data, S));
        std::vector<size_t> Cuts;
        for (size_t N = 0; N < Full.size(); N += 7) Cuts.push_back(N);
        for (size_t N = 1; N <= 6; ++N) Cuts.push_back(Full.size() - N);
        for (size_t N : Cuts) {
            const TResult R = Decode(Bytes(Full.begin(), Full.begin() + long(N)), uint32_t(Data.size()), Marker);
            EXPECT_EQ(R.Error, "invalid") << "cut at " << N << (Marker ? ", marker" : "");
            ASSERT_LE(R.Out.size(), Data.size());
            EXPECT_TRUE(std::equal(R.Out.begin(), R.Out.end(), Data.begin())) << "cut at " << N;
        }
    }
}

// Declared sizes that differ from what the data makes.
TEST(Lzma, RefusesWrongSizes) {
    const Bytes Data = Text(100000, 22);
    for (bool Marker : {true, false}) {
        TSettings S;
        S.Marker = Marker;
        const Bytes Full = Item(Properties(S.Lc, S.Lp, S.Pb, S.Dict), Compress(Data, S));
        for (int64_t Delta : {-100000, -50000, -1, 1, 1000}) {
            const uint32_t Size = uint32_t(int64_t(Data.size()) + Delta);
            const TResult R = Decode(Full, Size, Marker);
            // Short: the byte past the size is refused. Long: the data runs out (or its marker
            // comes early).
            const char* Expected = Delta < 0 ? "crc" : (Marker ? "crc" : "invalid");
            EXPECT_EQ(R.Error, Expected) << Delta << (Marker ? ", marker" : "");
            EXPECT_EQ(R.Out.size(), std::min<size_t>(Size, Data.size())) << Delta;
        }
    }
}

// Random bytes and flipped bits behind sound headers.
TEST(Lzma, SurvivesGarbage) {
    std::mt19937 R(23);
    const Bytes Data = Repeats(20000, 24);
    const Bytes Sound = Item(Properties(3, 0, 2, 1 << 16), Compress(Data, {3, 0, 2, 1 << 16, 6, true}));
    for (int Round = 0; Round < 200; ++Round) {
        Bytes Bad;
        if (Round % 2) {
            Bad = Item(Properties(R() % 5, 0, R() % 5, 1u << (12 + R() % 20)), Random(1 + R() % 3000, R()));
            Bad[9] = 0;
        } else {
            Bad = Sound;
            for (int F = 0; F < 3; ++F) Bad[9 + R() % (Bad.size() - 9)] ^= uint8_t(1u << (R() % 8));
        }
        const TResult Res = Decode(Bad, uint32_t(Data.size()), Round % 4 < 2);
        EXPECT_TRUE(Res.Error == "invalid" || Res.Error == "crc" || (Res.Error.empty() && Res.Out == Data))
            << "round " << Round << ": " << Res.Error;
    }
}

// An item that claims 4 GB - 1 bytes with a 4 GB dictionary, over a few bytes of data, takes no
// more memory than the bytes it makes need.
TEST(Lzma, HugeSizeFieldsTakeNoMemory) {
    const Bytes Data = Text(1000, 25);
    TSettings S;
    S.Marker = false;
    const Bytes Stream = Compress(Data, S);
    Largest = 0;
    Watch = true;
    const TResult R = Decode(Item(Properties(3, 0, 2, 0xFFFFFFFF), Stream), 0xFFFFFFFF, false);
    Watch = false;
    EXPECT_EQ(R.Error, "invalid");
    ASSERT_GE(R.Out.size(), Data.size());
    EXPECT_TRUE(std::equal(Data.begin(), Data.end(), R.Out.begin()));
    // The driver's own buffers and the first 64 KB of the dictionary; 4 GB were asked for.
    EXPECT_LE(Largest.load(), size_t(1) << 20);
}

}  // namespace
