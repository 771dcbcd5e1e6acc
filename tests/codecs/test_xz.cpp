// The xz decoder (zip method 95) through AbDecompress, against liblzma: streams liblzma's
// encoder makes here at several presets, each check type, the x86 and delta filters and the
// two chained, several blocks (a dictionary reset each), flushed chunks (the state going on
// across them), properties changed inside a block, incompressible stretches (stored chunks),
// and a small dictionary whose ring goes round. Then containers written by the small writer
// below around liblzma's raw LZMA2 data, for what the encoder never writes: several streams,
// stream padding, declared sizes, and one fault at a time in every field (liblzma decodes each
// sound one too, so the writer is checked as well). Then every cut of a stream, every bit
// flipped, sizes that lie, and the memory a huge dictionary may take.

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/AllocationWatch.h"
#include "tests/support/CodecHarness.h"

namespace {

using abtest::Bytes;
using TResult = abtest::TDecoded;

// ---- Data ----------------------------------------------------------------------------------------

Bytes Text(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed,
                            {"block ", "stream ", "index ", "check ", "filter ", "chunk\n", "dictionary ", "the ",
                             "of ", "a ", "padding "});
}

// Something like machine code: calls and jumps (E8, E9) to near targets among other bytes, so
// that the x86 filter has operands to convert and E8/E9 bytes inside others' operands.
Bytes Code(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out;
    while (Out.size() < Size) {
        switch (R() % 6) {
            case 0:
            case 1: {
                Out.push_back(R() % 2 ? 0xE8 : 0xE9);
                const int32_t Target = int32_t(R() % 200000) - 100000 - int32_t(Out.size());
                for (int K = 0; K < 4; ++K) Out.push_back(uint8_t(uint32_t(Target) >> (8 * K)));
                break;
            }
            case 2: Out.push_back(uint8_t(0xE8 + R() % 2)); break;
            case 3: Out.push_back(R() % 2 ? 0x00 : 0xFF); break;
            default:
                for (int K = 0, N = 1 + int(R() % 6); K < N; ++K)
                    Out.push_back(uint8_t("\x48\x89\xe5\x8b\x45\xfc"[R() % 6]));
        }
    }
    Out.resize(Size);
    return Out;
}

// Samples of a slowly changing 16-bit stereo signal: what the delta filter is for.
Bytes Samples(size_t Size) {
    Bytes Out(Size);
    for (size_t I = 0; I < Size; ++I) Out[I] = uint8_t((I / 4) * (I % 4 + 1) / 7);
    return Out;
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

// ---- liblzma's encoder -----------------------------------------------------------------------------

struct TFilterSpec {
    lzma_vli Id;         // LZMA_FILTER_X86 or LZMA_FILTER_DELTA
    uint32_t Value = 0;  // x86: the start offset; delta: the distance
};

struct TEncoding {
    uint32_t Preset = 6;
    lzma_check Check = LZMA_CHECK_CRC64;
    std::vector<TFilterSpec> Filters;  // before LZMA2, in the order they are applied
    uint32_t Dict = 0;                 // 0: the preset's
    size_t BlockEvery = 0;             // a new block every so many bytes (full flush)
    size_t FlushEvery = 0;             // a chunk ended every so many bytes (sync flush)
    bool ChangeProperties = false;     // lc, lp and pb changed at each sync flush
};

TEncoding Enc(uint32_t Preset = 6, lzma_check Check = LZMA_CHECK_CRC64, std::vector<TFilterSpec> Filters = {},
              uint32_t Dict = 0, size_t BlockEvery = 0, size_t FlushEvery = 0, bool ChangeProperties = false) {
    TEncoding E;
    E.Preset = Preset;
    E.Check = Check;
    E.Filters = std::move(Filters);
    E.Dict = Dict;
    E.BlockEvery = BlockEvery;
    E.FlushEvery = FlushEvery;
    E.ChangeProperties = ChangeProperties;
    return E;
}

// The filter chain: the filters, LZMA2, the end; the options live in Keep.
struct TChain {
    lzma_options_lzma Lzma;
    lzma_options_delta Delta[4];
    lzma_options_bcj Bcj[4];
    lzma_filter Filters[5];
};

void BuildChain(const TEncoding& E, TChain& C, int Variant) {
    if (lzma_lzma_preset(&C.Lzma, E.Preset)) throw std::runtime_error("preset");
    if (E.Dict != 0) C.Lzma.dict_size = E.Dict;
    if (Variant % 3 == 1) {
        C.Lzma.lc = 0;
        C.Lzma.lp = 2;
        C.Lzma.pb = 0;
    } else if (Variant % 3 == 2) {
        C.Lzma.lc = 4;
        C.Lzma.lp = 0;
        C.Lzma.pb = 4;
    }
    size_t N = 0;
    for (const TFilterSpec& F : E.Filters) {
        if (F.Id == LZMA_FILTER_DELTA) {
            C.Delta[N] = {};
            C.Delta[N].type = LZMA_DELTA_TYPE_BYTE;
            C.Delta[N].dist = F.Value;
            C.Filters[N] = {F.Id, &C.Delta[N]};
        } else {
            C.Bcj[N] = {};
            C.Bcj[N].start_offset = F.Value;
            C.Filters[N] = {F.Id, &C.Bcj[N]};
        }
        ++N;
    }
    C.Filters[N++] = {LZMA_FILTER_LZMA2, &C.Lzma};
    C.Filters[N] = {LZMA_VLI_UNKNOWN, nullptr};
}

// A coder of liblzma, ended however the scope is left (a refused stream throws).
struct TCoder {
    lzma_stream Z = LZMA_STREAM_INIT;
    ~TCoder() { lzma_end(&Z); }
};

// Runs the encoder over In with Action, all output appended to Out.
void Code(lzma_stream& Z, const uint8_t* In, size_t Size, lzma_action Action, Bytes& Out) {
    Z.next_in = In;
    Z.avail_in = Size;
    uint8_t Buffer[65536];
    for (;;) {
        Z.next_out = Buffer;
        Z.avail_out = sizeof Buffer;
        const lzma_ret Rc = lzma_code(&Z, Action);
        Out.insert(Out.end(), Buffer, Buffer + (sizeof Buffer - Z.avail_out));
        if (Rc == LZMA_STREAM_END) return;
        if (Rc != LZMA_OK) throw std::runtime_error("lzma_code " + std::to_string(Rc));
        if (Action == LZMA_RUN && Z.avail_in == 0) return;
    }
}

Bytes XzEncode(const Bytes& Data, const TEncoding& E) {
    TChain C;
    BuildChain(E, C, 0);
    TCoder Coder;
    lzma_stream& Z = Coder.Z;
    if (lzma_stream_encoder(&Z, C.Filters, E.Check) != LZMA_OK) throw std::runtime_error("encoder");
    Bytes Out;
    size_t At = 0;
    int Variant = 0;
    const size_t Step = std::max(E.BlockEvery, E.FlushEvery);
    while (Step != 0 && Data.size() - At > Step) {
        Code(Z, Data.data() + At, Step, LZMA_RUN, Out);
        At += Step;
        Code(Z, nullptr, 0, E.BlockEvery ? LZMA_FULL_FLUSH : LZMA_SYNC_FLUSH, Out);
        if (E.ChangeProperties) {
            TChain Next;
            BuildChain(E, Next, ++Variant);
            if (lzma_filters_update(&Z, Next.Filters) != LZMA_OK) throw std::runtime_error("filters update");
        }
    }
    Code(Z, Data.data() + At, Data.size() - At, LZMA_FINISH, Out);
    return Out;
}

// What liblzma makes of an xz item (streams one after the other, with padding), or a throw.
Bytes XzDecodeByLiblzma(const Bytes& Xz) {
    TCoder Coder;
    lzma_stream& Z = Coder.Z;
    if (lzma_stream_decoder(&Z, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) throw std::runtime_error("decoder");
    Bytes Out;
    Code(Z, Xz.data(), Xz.size(), LZMA_FINISH, Out);
    return Out;
}

// Raw LZMA2 data (behind the filters) of Data, the way a block holds it.
Bytes RawLzma2(const Bytes& Data, const TEncoding& E) {
    TChain C;
    BuildChain(E, C, 0);
    TCoder Coder;
    lzma_stream& Z = Coder.Z;
    if (lzma_raw_encoder(&Z, C.Filters) != LZMA_OK) throw std::runtime_error("raw encoder");
    Bytes Out;
    Code(Z, Data.data(), Data.size(), LZMA_FINISH, Out);
    return Out;
}

// ---- A writer of the container, for the cases no encoder makes -----------------------------------

void PutVli(Bytes& Out, uint64_t V) {
    while (V >= 0x80) {
        Out.push_back(uint8_t(V | 0x80));
        V >>= 7;
    }
    Out.push_back(uint8_t(V));
}

void PutLe32(Bytes& Out, uint32_t V) {
    for (int I = 0; I < 4; ++I) Out.push_back(uint8_t(V >> (8 * I)));
}

uint32_t Crc32(const Bytes& B, size_t From = 0, size_t To = SIZE_MAX) {
    To = std::min(To, B.size());
    return lzma_crc32(B.data() + From, To - From, 0);
}

// The LZMA2 property byte for a dictionary of at least Dict bytes.
uint8_t DictProperty(uint32_t Dict) {
    for (uint8_t P = 0; P < 40; ++P)
        if ((uint64_t(2 | (P & 1)) << (P / 2 + 11)) >= Dict) return P;
    return 40;
}

struct TBlock {
    Bytes Data;    // what the block makes (its check is of these)
    Bytes Packed;  // the LZMA2 data
    // The filter flags, LZMA2's last, and their count.
    Bytes FilterFlags;
    uint8_t FilterCount = 1;
    bool DeclarePacked = false, DeclareSize = false;
    int64_t PackedLie = 0, SizeLie = 0;  // added to the declared sizes
    uint8_t HeaderPadByte = 0;
    uint8_t BlockPadByte = 0;
    uint8_t ExtraFlags = 0;  // ORed into the block flags
    bool CheckLie = false;   // the check's first byte flipped
};

// A block of Data compressed by liblzma's raw LZMA2 encoder, with its filters.
TBlock BlockOf(const Bytes& Data, const TEncoding& E = Enc()) {
    TBlock B;
    B.Data = Data;
    B.Packed = RawLzma2(Data, E);
    for (const TFilterSpec& F : E.Filters) {
        PutVli(B.FilterFlags, F.Id);
        if (F.Id == LZMA_FILTER_DELTA) {
            B.FilterFlags.push_back(1);
            B.FilterFlags.push_back(uint8_t(F.Value - 1));
        } else if (F.Value != 0) {
            B.FilterFlags.push_back(4);
            PutLe32(B.FilterFlags, F.Value);
        } else {
            B.FilterFlags.push_back(0);
        }
    }
    lzma_options_lzma O;
    lzma_lzma_preset(&O, E.Preset);
    B.FilterFlags.insert(B.FilterFlags.end(), {0x21, 0x01, DictProperty(E.Dict ? E.Dict : O.dict_size)});
    B.FilterCount = uint8_t(E.Filters.size() + 1);
    return B;
}

struct TStreamLies {
    uint8_t FlagsByte0 = 0;
    int64_t CountLie = 0;     // added to the index's number of records
    int64_t UnpaddedLie = 0;  // added to the first record's unpadded size
    int64_t SizeLie = 0;      // added to the first record's uncompressed size
    uint8_t IndexPadByte = 0;
    bool IndexCrcLie = false;
    int64_t BackwardLie = 0;     // added to the footer's backward size
    uint8_t FooterCheck = 0xFF;  // the footer's check type, when not 0xFF
    bool FooterMagicLie = false;
};

Bytes XzStream(const std::vector<TBlock>& Blocks, uint8_t Check, const TStreamLies& L = {}) {
    Bytes Out = {0xFD, '7', 'z', 'X', 'Z', 0, L.FlagsByte0, Check};
    PutLe32(Out, Crc32(Out, 6, 8));
    const uint32_t CheckBytes = Check == 0 ? 0 : Check == 1 ? 4 : Check == 4 ? 8 : 32;
    std::vector<std::pair<uint64_t, uint64_t>> Records;
    for (const TBlock& B : Blocks) {
        Bytes H = {
            0, uint8_t((B.FilterCount - 1) | (B.DeclarePacked ? 0x40 : 0) | (B.DeclareSize ? 0x80 : 0) | B.ExtraFlags)};
        if (B.DeclarePacked) PutVli(H, uint64_t(int64_t(B.Packed.size()) + B.PackedLie));
        if (B.DeclareSize) PutVli(H, uint64_t(int64_t(B.Data.size()) + B.SizeLie));
        H.insert(H.end(), B.FilterFlags.begin(), B.FilterFlags.end());
        while ((H.size() + 4) % 4 != 0) H.push_back(B.HeaderPadByte);
        if (B.HeaderPadByte != 0 && H.back() != B.HeaderPadByte) {
            for (int I = 0; I < 4; ++I) H.push_back(B.HeaderPadByte);  // at least one bad byte
        }
        H[0] = uint8_t((H.size() + 4) / 4 - 1);
        PutLe32(H, Crc32(H));
        Out.insert(Out.end(), H.begin(), H.end());
        Out.insert(Out.end(), B.Packed.begin(), B.Packed.end());
        for (size_t P = B.Packed.size(); P % 4 != 0; ++P) Out.push_back(B.BlockPadByte);
        Bytes C;
        if (Check == 1) PutLe32(C, lzma_crc32(B.Data.data(), B.Data.size(), 0));
        if (Check == 4) {
            const uint64_t V = lzma_crc64(B.Data.data(), B.Data.size(), 0);
            for (int I = 0; I < 8; ++I) C.push_back(uint8_t(V >> (8 * I)));
        }
        if (B.CheckLie && !C.empty()) C[0] ^= 1;
        Out.insert(Out.end(), C.begin(), C.end());
        Records.push_back({H.size() + B.Packed.size() + CheckBytes, B.Data.size()});
    }
    Bytes Index = {0};
    PutVli(Index, uint64_t(int64_t(Records.size()) + L.CountLie));
    for (size_t I = 0; I < Records.size(); ++I) {
        PutVli(Index, uint64_t(int64_t(Records[I].first) + (I == 0 ? L.UnpaddedLie : 0)));
        PutVli(Index, uint64_t(int64_t(Records[I].second) + (I == 0 ? L.SizeLie : 0)));
    }
    while (Index.size() % 4 != 0) Index.push_back(L.IndexPadByte);
    PutLe32(Index, Crc32(Index) ^ (L.IndexCrcLie ? 1 : 0));
    Out.insert(Out.end(), Index.begin(), Index.end());
    Bytes Footer;
    PutLe32(Footer, uint32_t(int64_t(Index.size() / 4 - 1) + L.BackwardLie));
    Footer.push_back(L.FlagsByte0);
    Footer.push_back(L.FooterCheck == 0xFF ? Check : L.FooterCheck);
    Bytes Sealed;
    PutLe32(Sealed, Crc32(Footer));
    Sealed.insert(Sealed.end(), Footer.begin(), Footer.end());
    Sealed.push_back('Y');
    Sealed.push_back(L.FooterMagicLie ? 'Y' : 'Z');
    Out.insert(Out.end(), Sealed.begin(), Sealed.end());
    return Out;
}

// ---- Decoding ---------------------------------------------------------------------------------------

// The item with a few bytes after it that are not its own, as in an archive.
abtest::TCodecRun RunOf(uint64_t ExpectedSize) {
    abtest::TCodecRun Run;
    Run.Method = 95;
    Run.ExpectedSize = ExpectedSize;
    Run.Trailer = {0x50, 0x4B, 0x01, 0x02};
    return Run;
}

TResult Decode(const Bytes& Xz, uint64_t ExpectedSize) { return abtest::DecodeItem(Xz, RunOf(ExpectedSize)); }

// Sound: the data, its CRC-32, nothing failed, also through Read and Write.
void ExpectDecodes(const Bytes& Xz, const Bytes& Data, const std::string& Name) {
    const TResult R = abtest::DecodeBothWays(Xz, RunOf(Data.size()));
    EXPECT_EQ(R.Error, "") << Name;
    EXPECT_TRUE(abtest::SameBytes(R.Out, Data)) << Name;
    EXPECT_EQ(R.Crc, lzma_crc32(Data.data(), Data.size(), 0)) << Name;
}

// ---- Sound streams ------------------------------------------------------------------------------

TEST(Xz, DecodesWhatLiblzmaWrites) {
    const Bytes Mixed = Concat({Text(150000, 1), abtest::SeededBytes(100000, 2), Text(80000, 3),
                                abtest::SeededBytes(70000, 4), Bytes(200000, 'z')});
    const TFilterSpec X86{LZMA_FILTER_X86};
    const struct {
        const char* Name;
        Bytes Data;
        TEncoding E;
    } Cases[] = {
        {"empty", {}, Enc()},
        {"one byte", {'x'}, Enc()},
        {"text, preset 0", Text(300000, 5), Enc(0)},
        {"text, preset 6", Text(300000, 6), Enc()},
        {"text, preset 9", Text(600000, 7), Enc(9)},
        {"zeros: the longest matches", Bytes(3 << 20, 0), Enc()},
        {"no check", Text(100000, 8), Enc(6, LZMA_CHECK_NONE)},
        {"CRC-32", Text(100000, 9), Enc(6, LZMA_CHECK_CRC32)},
        {"CRC-64", Text(100000, 10), Enc(6, LZMA_CHECK_CRC64)},
        {"SHA-256", Text(100000, 11), Enc(6, LZMA_CHECK_SHA256)},
        {"SHA-256, several blocks", Text(300000, 12), Enc(6, LZMA_CHECK_SHA256, {}, 0, 70000)},
        {"random: stored chunks", abtest::SeededBytes(300000, 13), Enc()},
        {"text and random: stored and LZMA chunks in turn", Mixed, Enc()},
        {"several blocks, dictionary reset in each", Mixed, Enc(6, LZMA_CHECK_CRC32, {}, 0, 100000)},
        {"flushed chunks: the state goes on", Text(400000, 14), Enc(6, LZMA_CHECK_CRC64, {}, 0, 0, 30000)},
        {"flushed chunks, stored ones between", Mixed, Enc(6, LZMA_CHECK_CRC64, {}, 0, 0, 45000)},
        {"properties changed inside the block", Text(300000, 15), Enc(6, LZMA_CHECK_CRC64, {}, 0, 0, 50000, true)},
        {"dictionary 4 KB: the ring goes round", Text(500000, 16), Enc(6, LZMA_CHECK_CRC64, {}, 4096)},
        {"dictionary 100000 bytes, several blocks", Mixed, Enc(6, LZMA_CHECK_CRC64, {}, 100000, 150000)},
        {"x86", Code(400000, 17), Enc(6, LZMA_CHECK_CRC64, {X86})},
        {"x86 from offset 0x1000", Code(100000, 18), Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_X86, 0x1000}})},
        {"x86, several blocks", Code(300000, 19), Enc(6, LZMA_CHECK_CRC32, {X86}, 0, 40000)},
        {"x86 over text and random", Mixed, Enc(6, LZMA_CHECK_CRC32, {X86})},
        {"x86, under five bytes", {0xE8, 0, 0, 0}, Enc(6, LZMA_CHECK_CRC32, {X86})},
        {"delta 1", Samples(200000), Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_DELTA, 1}})},
        {"delta 4", Samples(200000), Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_DELTA, 4}})},
        {"delta 256", Mixed, Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_DELTA, 256}})},
        {"delta then x86", Code(200000, 20), Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_DELTA, 2}, X86})},
        {"x86 then delta, several blocks", Code(200000, 21),
         Enc(6, LZMA_CHECK_CRC64, {X86, {LZMA_FILTER_DELTA, 3}}, 0, 33333)},
        {"delta, flushed chunks", Samples(200000), Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_DELTA, 5}}, 0, 0, 30001)},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        const Bytes Xz = XzEncode(C.Data, C.E);
        ASSERT_TRUE(XzDecodeByLiblzma(Xz) == C.Data) << C.Name;
        ExpectDecodes(Xz, C.Data, C.Name);
    }
}

// A block of LZMA2 chunks put together by hand (stored ones, and liblzma's at preset 6), with
// the dictionary of preset 6 (8 MB).
TBlock HandBlock(const Bytes& Packed, const Bytes& Data) {
    TBlock B;
    B.Packed = Packed;
    B.Data = Data;
    B.FilterFlags = {0x21, 0x01, DictProperty(8 << 20)};
    return B;
}

// What the encoder never writes but the format allows, each also decoded by liblzma.
TEST(Xz, DecodesEveryContainerLayout) {
    const Bytes A = Text(50000, 30), B = Code(30000, 31), C = abtest::SeededBytes(5000, 32);
    TBlock Declared = BlockOf(A);
    Declared.DeclarePacked = Declared.DeclareSize = true;
    const TEncoding Chain = Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_X86}, {LZMA_FILTER_DELTA, 7}});
    const Bytes Padding(8, 0);
    const Bytes Abc = abtest::BytesOf("abc"), Stored = {0x01, 0x00, 0x02, 'a', 'b', 'c'};
    const Bytes PackedA = RawLzma2(A, Enc()), PackedB = RawLzma2(B, Enc());
    const Bytes LzmaA(PackedA.begin(), PackedA.end() - 1);  // without its end
    const struct {
        const char* Name;
        Bytes Xz;
        Bytes Data;
    } Cases[] = {
        {"both sizes declared", XzStream({Declared}, 1), A},
        {"three blocks", XzStream({BlockOf(A), BlockOf(B), BlockOf(C)}, 4), Concat({A, B, C})},
        {"no blocks", XzStream({}, 1), {}},
        {"two streams", Concat({XzStream({BlockOf(A)}, 0), XzStream({BlockOf(B)}, 4)}), Concat({A, B})},
        {"two streams with padding between and after",
         Concat({XzStream({BlockOf(A)}, 1), Padding, XzStream({BlockOf(C)}, 1), Padding}), Concat({A, C})},
        {"an empty stream between two", Concat({XzStream({BlockOf(A)}, 1), XzStream({}, 4), XzStream({BlockOf(B)}, 1)}),
         Concat({A, B})},
        {"x86 and delta chained", XzStream({BlockOf(B, Chain)}, 1), B},
        // LZMA2 chunks put together: a stored chunk with the dictionary reset before LZMA
        // chunks that reset it again; a stored chunk after LZMA ones, the state going on; the
        // dictionary reset in the middle of a block.
        {"liblzma's chunks", XzStream({HandBlock(PackedA, A)}, 1), A},
        {"stored, then LZMA resetting the dictionary",
         XzStream({HandBlock(Concat({Stored, PackedA}), Concat({Abc, A}))}, 4), Concat({Abc, A})},
        {"LZMA, then stored",
         XzStream({HandBlock(Concat({LzmaA, {0x02, 0x00, 0x02, 'a', 'b', 'c', 0x00}}), Concat({A, Abc}))}, 4),
         Concat({A, Abc})},
        {"the dictionary reset inside a block", XzStream({HandBlock(Concat({LzmaA, PackedB}), Concat({A, B}))}, 4),
         Concat({A, B})},
    };
    for (const auto& Case : Cases) {
        ASSERT_TRUE(XzDecodeByLiblzma(Case.Xz) == Case.Data) << Case.Name;
        ExpectDecodes(Case.Xz, Case.Data, Case.Name);
    }
}

// ---- Damage ----------------------------------------------------------------------------------------

TEST(Xz, RefusesEachFault) {
    const Bytes A = Text(20000, 40);
    const Bytes Packed = RawLzma2(A, Enc());
    auto With = [&](const std::function<void(TBlock&)>& Change, uint8_t Check = 1, const TStreamLies& L = {}) {
        TBlock B = BlockOf(A);
        Change(B);
        return XzStream({B}, Check, L);
    };
    auto Lies = [&](const std::function<void(TStreamLies&)>& Change) {
        TStreamLies L;
        Change(L);
        return XzStream({BlockOf(A)}, 4, L);
    };
    auto Filters = [&](const Bytes& Flags, uint8_t Count) {
        return With([&](TBlock& B) {
            B.FilterFlags = Flags;
            B.FilterCount = Count;
        });
    };
    const Bytes Sound = XzStream({BlockOf(A)}, 1);
    Bytes BadMagic = Sound;
    BadMagic[1] = '8';
    Bytes BadHeaderCrc = Sound;
    BadHeaderCrc[9] ^= 1;
    // Chunks by hand: "abc" stored after a dictionary reset, and LZMA chunks of liblzma's block.
    const Bytes Stored = {0x01, 0x00, 0x02, 'a', 'b', 'c'};
    Bytes NoReset = Packed;
    NoReset[0] &= 0x9F;  // liblzma's first chunk without its resets
    Bytes PropsLost = Concat({Stored, Packed});
    PropsLost[6] = uint8_t(0xA0 | (PropsLost[6] & 0x1F));  // state reset only, no properties
    PropsLost.erase(PropsLost.begin() + 11);               // and its property byte gone
    Bytes ShortChunk = Packed;
    ShortChunk[4]--;  // the compressed size one less
    Bytes LongChunk = Packed;
    LongChunk[4]++;
    Bytes BigChunk = Packed;
    BigChunk[2]++;  // the uncompressed size one more
    const Bytes Dist41 = {0x21, 0x01, 41};
    TBlock PaddedBadly = HandBlock({0x01, 0x00, 0x00, 'a', 0x00}, {'a'});  // five bytes, three of padding
    PaddedBadly.BlockPadByte = 1;
    const struct {
        const char* Name;
        Bytes Xz;
        const char* Error;
        uint64_t Size;
    } Cases[] = {
        {"magic", BadMagic, "invalid", A.size()},
        {"stream header CRC", BadHeaderCrc, "invalid", A.size()},
        {"stream flags reserved", Lies([](TStreamLies& L) { L.FlagsByte0 = 1; }), "invalid", A.size()},
        {"check type 2", XzStream({BlockOf(A)}, 2), "archive: xz: check type 2 is not supported", A.size()},
        {"block flags reserved", With([](TBlock& B) { B.ExtraFlags = 0x04; }), "invalid", A.size()},
        {"block header padding", With([](TBlock& B) { B.HeaderPadByte = 1; }), "invalid", A.size()},
        {"compressed size declared too small", With([](TBlock& B) {
             B.DeclarePacked = true;
             B.PackedLie = -1;
         }),
         "invalid", A.size()},
        {"compressed size declared zero", With([](TBlock& B) {
             B.DeclarePacked = true;
             B.PackedLie = -int64_t(B.Packed.size());
         }),
         "invalid", A.size()},
        {"uncompressed size declared too large", With([](TBlock& B) {
             B.DeclareSize = true;
             B.SizeLie = 1;
         }),
         "invalid", A.size()},
        {"block padding", XzStream({PaddedBadly}, 1), "invalid", 1},
        {"CRC-32 check", With([](TBlock& B) { B.CheckLie = true; }, 1), "crc", A.size()},
        {"CRC-64 check", With([](TBlock& B) { B.CheckLie = true; }, 4), "crc", A.size()},
        {"index: a record more", Lies([](TStreamLies& L) { L.CountLie = 1; }), "invalid", A.size()},
        {"index: unpadded size", Lies([](TStreamLies& L) { L.UnpaddedLie = 4; }), "invalid", A.size()},
        {"index: uncompressed size", Lies([](TStreamLies& L) { L.SizeLie = -1; }), "invalid", A.size()},
        {"index padding", Lies([](TStreamLies& L) { L.IndexPadByte = 7; }), "invalid", A.size()},
        {"index CRC", Lies([](TStreamLies& L) { L.IndexCrcLie = true; }), "invalid", A.size()},
        {"footer: backward size", Lies([](TStreamLies& L) { L.BackwardLie = 1; }), "invalid", A.size()},
        {"footer: flags", Lies([](TStreamLies& L) { L.FooterCheck = 1; }), "invalid", A.size()},
        {"footer: magic", Lies([](TStreamLies& L) { L.FooterMagicLie = true; }), "invalid", A.size()},
        {"stream padding of three bytes", Concat({Sound, Bytes(3, 0)}), "invalid", A.size()},
        {"a byte after the stream", Concat({Sound, Bytes{1, 0, 0, 0}}), "invalid", A.size()},
        {"LZMA2 not last", Filters({0x21, 0x01, 0x10, 0x03, 0x01, 0x00}, 2), "invalid", A.size()},
        {"delta last", Filters({0x03, 0x01, 0x00}, 1), "invalid", A.size()},
        {"delta with two property bytes", Filters({0x03, 0x02, 0x00, 0x00, 0x21, 0x01, 0x10}, 2), "invalid", A.size()},
        {"ARM64", Filters({0x0A, 0x00, 0x21, 0x01, 0x10}, 2), "archive: xz: the ARM64 filter is not supported",
         A.size()},
        {"SPARC", Filters({0x09, 0x00, 0x21, 0x01, 0x10}, 2), "archive: xz: the SPARC filter is not supported",
         A.size()},
        {"filter 0x4711", Filters({0x91, 0x8E, 0x01, 0x00, 0x21, 0x01, 0x10}, 2),
         "archive: xz: filter 18193 is not supported", A.size()},
        {"a needless null byte ending an integer", Filters({0xA1, 0x00, 0x01, 0x10}, 1), "invalid", A.size()},
        {"dictionary property 41", Filters(Dist41, 1), "invalid", A.size()},
        {"LZMA2 control byte 3", XzStream({HandBlock({0x03, 0x00, 0x00, 'a', 0x00}, {'a'})}, 1), "invalid", 1},
        {"stored chunk without the first reset", XzStream({HandBlock({0x02, 0x00, 0x00, 'a', 0x00}, {'a'})}, 1),
         "invalid", 1},
        {"LZMA chunk without the first reset", XzStream({HandBlock(NoReset, A)}, 1), "invalid", A.size()},
        {"LZMA chunk without properties after a reset",
         XzStream({HandBlock(PropsLost, Concat({abtest::BytesOf("abc"), A}))}, 1), "invalid", A.size() + 3},
        {"chunk shorter than its bytes", XzStream({HandBlock(ShortChunk, A)}, 1), "invalid", A.size()},
        {"chunk longer than its bytes", XzStream({HandBlock(LongChunk, A)}, 1), "invalid", A.size()},
        {"chunk making more than its symbols", XzStream({HandBlock(BigChunk, A)}, 1), "invalid", A.size() + 256},
    };
    for (const auto& C : Cases) {
        // liblzma reads the filters and checks that are refused here by name.
        if (std::string(C.Error).rfind("archive:", 0) != 0) {
            EXPECT_THROW(XzDecodeByLiblzma(C.Xz), std::runtime_error) << C.Name << ": liblzma takes it";
        }
        const TResult R = Decode(C.Xz, C.Size);
        EXPECT_EQ(R.Error, C.Error) << C.Name;
        // Never more than the item's size, and what came is the data's start.
        EXPECT_LE(R.Out.size(), C.Size) << C.Name;
    }
}

// A stream cut anywhere fails, after bytes that are the data's start.
TEST(Xz, EveryCutFails) {
    const Bytes Data = Concat({Code(3000, 50), Text(3000, 51)});
    for (const TEncoding& E : {Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_X86}}, 0, 2000),
                               Enc(6, LZMA_CHECK_SHA256, {{LZMA_FILTER_DELTA, 2}})}) {
        const Bytes Xz = XzEncode(Data, E);
        for (size_t Cut = 0; Cut < Xz.size(); ++Cut) {
            const TResult R = Decode(Bytes(Xz.begin(), Xz.begin() + ptrdiff_t(Cut)), Data.size());
            ASSERT_TRUE(R.Error == "invalid" || R.Error == "crc") << "cut at " << Cut << ": " << R.Error;
            ASSERT_LE(R.Out.size(), Data.size());
            ASSERT_TRUE(std::equal(R.Out.begin(), R.Out.end(), Data.begin())) << "cut at " << Cut;
        }
    }
}

// Every bit of a small stream flipped in turn: each fails, none makes more than the item's size.
TEST(Xz, EveryBitFlipFails) {
    const Bytes Data = Concat({Text(600, 60), Code(300, 61)});
    const Bytes Xz = XzEncode(Data, Enc(6, LZMA_CHECK_CRC64, {{LZMA_FILTER_X86}}));
    for (size_t Bit = 0; Bit < Xz.size() * 8; ++Bit) {
        Bytes Bad = Xz;
        Bad[Bit / 8] ^= uint8_t(1u << (Bit % 8));
        const TResult R = Decode(Bad, Data.size());
        ASSERT_TRUE(R.Error == "invalid" || R.Error == "crc") << "bit " << Bit << ": " << R.Error;
        ASSERT_LE(R.Out.size(), Data.size());
    }
}

// The item's size against what its data makes: one byte less or more, none, and far more.
TEST(Xz, SizesThatLie) {
    const Bytes Data = Text(100000, 70);
    const Bytes Xz = XzEncode(Data, Enc());
    for (const uint64_t Size :
         {uint64_t(Data.size() - 1), uint64_t(Data.size() + 1), uint64_t(0), uint64_t(0xFFFFFFFF), uint64_t(1000)}) {
        const TResult R = Decode(Xz, Size);
        EXPECT_EQ(R.Error, "crc") << Size;
        EXPECT_LE(R.Out.size(), std::min<uint64_t>(Size, Data.size())) << Size;
    }
    // A stream of unknown size is decoded to its end.
    abtest::TCodecRun Run = RunOf(TAbUnzipRequest::UnknownSize);
    const TResult R = abtest::DecodeItem(Xz, Run);
    EXPECT_EQ(R.Error, "");
    EXPECT_TRUE(abtest::SameBytes(R.Out, Data));
}

// A block asking for a 4 GB dictionary in an item of 4 GB - 1 bytes over a few bytes of data
// takes no more memory than the bytes it makes.
TEST(Xz, HugeDictionaryTakesNoMemory) {
    const Bytes Data = Text(1000, 80);
    TBlock B = BlockOf(Data);
    B.FilterFlags = {0x21, 0x01, 40};
    const Bytes Xz = XzStream({B}, 1);
    abtest::LargestAllocation = 0;
    abtest::WatchAllocations = true;
    const TResult R = Decode(Xz, 0xFFFFFFFF);
    abtest::WatchAllocations = false;
    EXPECT_EQ(R.Error, "crc");  // short of the size
    EXPECT_TRUE(abtest::SameBytes(R.Out, Data));
    EXPECT_LE(abtest::LargestAllocation.load(), size_t(1) << 20);
}

}  // namespace
