// The Zstandard decoder (zip method 93) through AbDecompress, on frames libzstd makes here: at
// fast, default and high levels, with and without the content checksum and the content size,
// with large windows and long-distance matching, as one frame or a stream of many blocks;
// empty, one byte, runs (repeated blocks and literals), incompressible data (stored blocks),
// short texts (one Huffman stream). Several frames in one item, and skippable frames. Then
// damage: frames written by hand for what no encoder makes (a dictionary, reserved bits and
// types, sizes that do not add up, bytes after the last frame), every cut of a frame, every
// flipped bit of one, declared sizes that lie, and window fields far beyond the item.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/CodecHarness.h"

namespace {

using abtest::Bytes;
using abtest::DecodeBothWays;
using abtest::SameBytes;
using abtest::TCodecRun;
using abtest::TDecoded;

Bytes Text(size_t Size, uint32_t Seed) {
    return abtest::WordText(Size, Seed,
                            {"the ", "zstd ", "frame ", "block ", "of ", "literals ", "and ", "sequences ", "window\n",
                             "offset ", "Huffman ", "42 "});
}
Bytes Random(size_t Size, uint32_t Seed) { return abtest::SeededBytes(Size, Seed); }
// Records of a few fields, alike but not equal: many short matches, many repeat offsets.
Bytes Records(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out;
    while (Out.size() < Size) {
        const std::string Line = "id=" + std::to_string(R() % 100000) + ";name=item" + std::to_string(R() % 50) +
                                 ";value=" + std::to_string(R() % 1000) + "\n";
        Out.insert(Out.end(), Line.begin(), Line.end());
    }
    Out.resize(Size);
    return Out;
}
// A random block repeated far apart: only a large window reaches back to it.
Bytes FarRepeats(size_t Block, int Times, uint32_t Seed) {
    const Bytes B = Random(Block, Seed);
    Bytes Out;
    for (int I = 0; I < Times; ++I) Out.insert(Out.end(), B.begin(), B.end());
    return Out;
}

struct TParams {
    int Level = 3;
    bool Checksum = true;
    bool ContentSize = true;
    int WindowLog = 0;  // 0: the level's
    bool Long = false;  // long-distance matching
    size_t Chunk = 0;   // given to the streaming compressor this many bytes at a time; 0: at once
};

Bytes Compress(const Bytes& Data, const TParams& P) {
    ZSTD_CCtx* C = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(C, ZSTD_c_compressionLevel, P.Level);
    ZSTD_CCtx_setParameter(C, ZSTD_c_checksumFlag, P.Checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(C, ZSTD_c_contentSizeFlag, P.ContentSize ? 1 : 0);
    if (P.WindowLog) ZSTD_CCtx_setParameter(C, ZSTD_c_windowLog, P.WindowLog);
    if (P.Long) ZSTD_CCtx_setParameter(C, ZSTD_c_enableLongDistanceMatching, 1);
    Bytes Out(ZSTD_compressBound(Data.size()) + 1024);
    size_t Made = 0;
    if (P.Chunk == 0) {
        Made = ZSTD_compress2(C, Out.data(), Out.size(), Data.data(), Data.size());
        EXPECT_FALSE(ZSTD_isError(Made));
    } else {
        // The size is not known up front: no content size, and the blocks come as the data does.
        ZSTD_outBuffer O{Out.data(), Out.size(), 0};
        for (size_t At = 0;; At += P.Chunk) {
            const size_t N = std::min(P.Chunk, Data.size() - std::min(At, Data.size()));
            ZSTD_inBuffer I{Data.data() + std::min(At, Data.size()), N, 0};
            const bool End = At + N >= Data.size();
            size_t Left;
            do Left = ZSTD_compressStream2(C, &O, &I, End ? ZSTD_e_end : ZSTD_e_continue);
            while (!ZSTD_isError(Left) && (End ? Left != 0 : I.pos < I.size));
            EXPECT_FALSE(ZSTD_isError(Left));
            if (End || ZSTD_isError(Left)) break;
        }
        Made = O.pos;
    }
    ZSTD_freeCCtx(C);
    Out.resize(ZSTD_isError(Made) ? 0 : Made);
    return Out;
}

TDecoded Decode(const Bytes& Packed, uint64_t Expected) {
    TCodecRun Run;
    Run.Method = 93;
    Run.ExpectedSize = Expected;
    return DecodeBothWays(Packed, Run);
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (const Bytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

// ---- Frames by libzstd ---------------------------------------------------------------------------

TEST(Zstd, DecodesWhatLibzstdWrites) {
    Bytes Runs;
    for (int I = 0; I < 3000; ++I) Runs.insert(Runs.end(), size_t(1 + I % 900), uint8_t('a' + I % 5));
    const Bytes Zeros(1 << 20, 0);
    const struct {
        const char* Name;
        Bytes Data;
        TParams P;
    } Cases[] = {
        {"empty", {}, {}},
        {"one byte", {'x'}, {}},
        {"short text: one Huffman stream", Text(700, 1), {}},
        {"text", Text(400000, 2), {}},
        {"text, level 1", Text(400000, 3), {1}},
        {"text, fast level -5", Text(300000, 4), {-5}},
        {"text, level 19", Text(300000, 5), {19}},
        {"text, level 22, window 2^23", Text(300000, 6), {22, true, true, 23}},
        {"text without checksum", Text(200000, 7), {3, false}},
        {"text without content size, streamed in pieces", Text(500000, 8), {6, true, false, 0, false, 10000}},
        {"records, level 9", Records(600000, 9), {9}},
        {"records, level 3, streamed", Records(300000, 10), {3, false, false, 0, false, 4096}},
        {"zeros: repeated blocks", Zeros, {}},
        {"runs", Runs, {7}},
        {"random: stored blocks", Random(300000, 11), {}},
        {"random and text", Cat({Random(100000, 12), Text(100000, 13), Random(5000, 14)}), {12}},
        {"far repeats, window 2^23 with long-distance matching", FarRepeats(1 << 21, 3, 15), {3, true, true, 23, true}},
        {"far repeats, window 2^22", FarRepeats(1 << 20, 3, 16), {19, false, true, 22}},
    };
    for (const auto& C : Cases) {
        const Bytes Packed = Compress(C.Data, C.P);
        const TDecoded D = Decode(Packed, C.Data.size());
        EXPECT_EQ(D.Error, "") << C.Name;
        EXPECT_TRUE(SameBytes(D.Out, C.Data)) << C.Name;
        EXPECT_EQ(D.Crc, abtest::Crc32(C.Data)) << C.Name;
        EXPECT_EQ(D.SourceAt, int64_t(Packed.size())) << C.Name;
    }
}

// ---- Frames by hand ------------------------------------------------------------------------------

// A frame header: the descriptor's fields, the window byte (unless single segment), the
// dictionary id and the content size in the bytes the flags give them.
struct THeader {
    uint32_t SizeFlag = 0;  // 0 to 3
    bool Single = false;
    bool Checksum = false;
    uint32_t DictFlag = 0;
    uint8_t WindowByte = 0x50;  // 2^20
    uint32_t DictId = 0;
    uint64_t ContentSize = 0;
    bool Reserved = false;
};

Bytes LE(uint64_t V, int N) {
    Bytes Out;
    for (int I = 0; I < N; ++I) Out.push_back(uint8_t(V >> (8 * I)));
    return Out;
}

Bytes Header(const THeader& H) {
    Bytes Out = LE(0xFD2FB528, 4);
    Out.push_back(
        uint8_t(H.SizeFlag << 6 | (H.Single ? 0x20 : 0) | (H.Reserved ? 8 : 0) | (H.Checksum ? 4 : 0) | H.DictFlag));
    if (!H.Single) Out.push_back(H.WindowByte);
    const int DictBytes[4] = {0, 1, 2, 4};
    const Bytes Id = LE(H.DictId, DictBytes[H.DictFlag]);
    Out.insert(Out.end(), Id.begin(), Id.end());
    const int SizeBytes[4] = {H.Single ? 1 : 0, 2, 4, 8};
    const Bytes Size = LE(H.SizeFlag == 1 ? H.ContentSize - 256 : H.ContentSize, SizeBytes[H.SizeFlag]);
    Out.insert(Out.end(), Size.begin(), Size.end());
    return Out;
}

// A block header and content: type 0 stored, 1 a byte repeated Size times, 2 compressed, 3 reserved.
Bytes Block(uint32_t Type, const Bytes& Content, bool Last, uint32_t Size = UINT32_MAX) {
    if (Size == UINT32_MAX) Size = uint32_t(Content.size());
    Bytes Out = LE(uint32_t(Last) | Type << 1 | Size << 3, 3);
    Out.insert(Out.end(), Content.begin(), Content.end());
    return Out;
}
Bytes Skippable(const Bytes& Content, uint32_t Magic = 0x184D2A50) {
    return Cat({LE(Magic, 4), LE(Content.size(), 4), Content});
}

TEST(Zstd, FramesByHand) {
    const Bytes Abc = {'a', 'b', 'c'};
    const Bytes One = Header({});
    const Bytes Sound = Cat({One, Block(0, Abc, false), Block(1, {'z'}, true, 5)});
    const Bytes SoundOut = {'a', 'b', 'c', 'z', 'z', 'z', 'z', 'z'};
    THeader WithSize;
    WithSize.SizeFlag = 2;
    WithSize.ContentSize = 8;
    THeader Single;
    Single.Single = true;
    Single.ContentSize = 3;
    THeader Dict;
    Dict.DictFlag = 1;
    Dict.DictId = 7;
    THeader ZeroDict;
    ZeroDict.DictFlag = 3;
    THeader Reserved;
    Reserved.Reserved = true;
    THeader WrongSize = WithSize;
    WrongSize.ContentSize = 9;
    THeader TwoBytes;
    TwoBytes.SizeFlag = 1;
    TwoBytes.ContentSize = 300;
    THeader Small;  // a window of 1 KB: blocks of at most that
    Small.WindowByte = 0;
    const Bytes Kilo(1024, 'k');
    const Bytes Run300(300, 'r');
    const struct {
        const char* Name;
        Bytes Packed;
        Bytes Want;  // the output when Error is empty
        const char* Error;
    } Cases[] = {
        {"stored and repeated blocks", Sound, SoundOut, ""},
        {"with its content size", Cat({Header(WithSize), Block(0, Abc, false), Block(1, {'z'}, true, 5)}), SoundOut,
         ""},
        {"single segment", Cat({Header(Single), Block(0, Abc, true)}), Abc, ""},
        {"a dictionary id of zero", Cat({Header(ZeroDict), Block(0, Abc, true)}), Abc, ""},
        {"a two-byte content size", Cat({Header(TwoBytes), Block(1, {'r'}, true, 300)}), Run300, ""},
        {"a block as large as a 1 KB window", Cat({Header(Small), Block(0, Kilo, true)}), Kilo, ""},
        {"an empty last block", Cat({One, Block(0, Abc, false), Block(0, {}, true)}), Abc, ""},
        {"two frames", Cat({Sound, Sound}), Cat({SoundOut, SoundOut}), ""},
        {"skippable frames around", Cat({Skippable({1, 2, 3}), Sound, Skippable({}, 0x184D2A5F)}), SoundOut, ""},
        {"a skippable frame alone", Skippable(Bytes(5000, 9)), {}, ""},
        {"a dictionary id", Cat({Header(Dict), Block(0, Abc, true)}), {}, "invalid"},
        {"the reserved bit", Cat({Header(Reserved), Block(0, Abc, true)}), {}, "invalid"},
        {"the reserved block type", Cat({One, Block(3, Abc, true)}), {}, "invalid"},
        {"a content size the frame does not make", Cat({Header(WrongSize), Block(0, SoundOut, true)}), {}, "invalid"},
        {"a block beyond the window", Cat({Header(Small), Block(0, Cat({Kilo, Abc}), true)}), {}, "invalid"},
        {"a compressed block of nothing", Cat({One, Block(2, {}, true)}), {}, "invalid"},
        {"bytes after the last frame", Cat({Sound, {0, 0, 0, 0}}), {}, "invalid"},
        {"another magic", Cat({LE(0xFD2FB527, 4), Bytes(Sound.begin() + 4, Sound.end())}), {}, "invalid"},
        {"a skippable frame cut short", Cat({Sound, LE(0x184D2A50, 4), LE(100, 4), {1, 2}}), {}, "invalid"},
        {"no last block", Cat({One, Block(0, Abc, false)}), {}, "invalid"},
    };
    for (const auto& C : Cases) {
        const uint64_t Size = C.Error[0] ? 0 : C.Want.size();
        const TDecoded D = Decode(C.Packed, C.Error[0] ? uint64_t(SoundOut.size()) * 2 : Size);
        EXPECT_EQ(D.Error, C.Error) << C.Name;
        if (!C.Error[0]) {
            EXPECT_TRUE(SameBytes(D.Out, C.Want)) << C.Name;
        }
        // libzstd agrees on the sound ones and on the refusals (dictionary frames aside, which
        // it would decode with a dictionary).
        Bytes Peer(C.Want.size() + 64);
        const size_t N = ZSTD_decompress(Peer.data(), Peer.size(), C.Packed.data(), C.Packed.size());
        if (C.Error[0] == 0) {
            EXPECT_FALSE(ZSTD_isError(N)) << C.Name;
        } else if (std::strcmp(C.Name, "a dictionary id") != 0) {
            EXPECT_TRUE(ZSTD_isError(N)) << C.Name;
        }
    }
}

// A checksum that does not match the content fails the item as its CRC would.
TEST(Zstd, ChecksumMismatchIsACrcError) {
    const Bytes Data = Text(50000, 20);
    Bytes Packed = Compress(Data, {});
    Packed[Packed.size() - 2] ^= 0x10;
    EXPECT_EQ(Decode(Packed, Data.size()).Error, "crc");
    // The frame without its checksum flag and bytes still decodes.
    Bytes Plain = Compress(Data, {3, false});
    EXPECT_EQ(Decode(Plain, Data.size()).Error, "");
}

// ---- Damage --------------------------------------------------------------------------------------

// Every cut of a frame fails, the bytes decoded before the cut written and right.
TEST(Zstd, RefusesEveryCut) {
    const Bytes Data = Cat({Text(3000, 21), Random(300, 22), Text(140000, 23)});
    for (const TParams& P : {TParams{}, TParams{19, false}}) {
        const Bytes Full = Compress(Data, P);
        for (size_t N = 0; N < Full.size(); N += (N < 600 || Full.size() - N < 600) ? 1 : 97) {
            const TDecoded D = Decode(Bytes(Full.begin(), Full.begin() + long(N)), Data.size());
            // No data at all is an item that makes nothing: short of its size.
            EXPECT_EQ(D.Error, N == 0 ? "crc" : "invalid") << "cut at " << N;
            ASSERT_LE(D.Out.size(), Data.size());
            EXPECT_TRUE(std::equal(D.Out.begin(), D.Out.end(), Data.begin())) << "cut at " << N;
        }
    }
}

// Each bit of a small frame flipped in turn: the item fails, or (a bit no decoder reads) makes
// the same bytes; without the checksum, bytes of the item's size that only its CRC-32 can tell.
TEST(Zstd, FlippedBits) {
    const Bytes Data = Cat({Text(1500, 24), Records(1500, 25)});
    for (const TParams& P : {TParams{}, TParams{19}, TParams{1, false}}) {
        const Bytes Sound = Compress(Data, P);
        for (size_t Bit = 0; Bit < Sound.size() * 8; ++Bit) {
            Bytes Bad = Sound;
            Bad[Bit / 8] ^= uint8_t(1u << (Bit % 8));
            const TDecoded D = Decode(Bad, Data.size());
            const bool Fine = D.Error.empty() && (P.Checksum ? D.Out == Data : D.Out.size() == Data.size());
            EXPECT_TRUE(D.Error == "invalid" || D.Error == "crc" || Fine) << "bit " << Bit << ": " << D.Error;
        }
    }
}

// Random bytes behind a sound frame header, and frames of random blocks.
TEST(Zstd, SurvivesGarbage) {
    std::mt19937 R(26);
    for (int Round = 0; Round < 300; ++Round) {
        Bytes Content = Random(1 + R() % 2000, R());
        Bytes Bad = Cat({Header({}), Block(2, Content, true)});
        if (Round % 3 == 0) Bad[Header({}).size() + 3] = uint8_t(R() % 4 | (R() % 4) << 2 | R() % 32 << 3);
        const TDecoded D = Decode(Bad, 100000);
        EXPECT_TRUE(D.Error == "invalid" || D.Error == "crc") << "round " << Round << ": " << D.Error;
    }
}

// Declared sizes that differ from what the frame makes.
TEST(Zstd, RefusesWrongSizes) {
    const Bytes Data = Text(300000, 27);
    for (const TParams& P : {TParams{}, TParams{3, false, false}}) {
        const Bytes Packed = Compress(Data, P);
        for (int64_t Delta : {-300000, -200000, -1, 1, 1000}) {
            const uint64_t Size = uint64_t(int64_t(Data.size()) + Delta);
            const TDecoded D = Decode(Packed, Size);
            EXPECT_EQ(D.Error, "crc") << Delta;
            EXPECT_EQ(D.Out.size(), std::min<size_t>(Size, Data.size())) << Delta;
            EXPECT_TRUE(std::equal(D.Out.begin(), D.Out.end(), Data.begin())) << Delta;
        }
    }
}

// Window and content size fields far beyond the item take no memory of their own: the largest
// window a frame can name (2^41 + 7/8 of it) over a few bytes decodes, for a sound size and
// for one claimed to be huge (which the output then falls short of). A window sized from the
// field would fail to be allocated ("method").
TEST(Zstd, HugeWindowFieldsTakeNoMemory) {
    THeader Huge;
    Huge.WindowByte = 0xFF;
    THeader HugeSingle;
    HugeSingle.Single = true;
    HugeSingle.SizeFlag = 3;
    HugeSingle.ContentSize = uint64_t(1) << 62;
    const Bytes Data = Text(200000, 28);
    const Bytes Blocks = Cat({Block(0, Bytes(Data.begin(), Data.begin() + 100000), false),
                              Block(0, Bytes(Data.begin() + 100000, Data.end()), true)});
    const Bytes Frame = Cat({Header(Huge), Blocks});
    EXPECT_EQ(Decode(Frame, Data.size()).Error, "");
    const TDecoded Claimed = Decode(Frame, TAbUnzipRequest::UnknownSize - 1);
    EXPECT_EQ(Claimed.Error, "crc");
    EXPECT_TRUE(SameBytes(Claimed.Out, Data));
    // A single segment whose content size (its window) is 2^62: the frame makes less.
    EXPECT_EQ(Decode(Cat({Header(HugeSingle), Blocks}), Data.size()).Error, "invalid");
    // libzstd's own frame with a window of 2^27, for an item of 10 bytes.
    const Bytes Ten = Text(10, 29);
    EXPECT_EQ(Decode(Compress(Ten, {3, true, false, 27}), Ten.size()).Error, "");
}

}  // namespace
