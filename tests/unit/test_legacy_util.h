// Test-side tools for the shrink, reduce and implode decoders: a bit writer that packs fields
// least significant bit first (the order these formats use), a walker over the local headers of
// the small fixture archives, the encoders the tests need to build streams no tool here writes
// (reduce with every factor, Shannon-Fano coded implode streams), and a runner that feeds raw
// compressed bytes to the unzip driver.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/TestPaths.h"
#include "unzip/AbUnZPrc.h"

using Bytes = std::vector<uint8_t>;

// A fixture archive by its path under the fixtures folder ("pkzip/PKZ80B4.ZIP").
inline std::string FixturePath(const std::string& Relative) {
    std::string Path = FixturesDir() + "/" + Relative;
#if defined(_WIN32)
    for (char& C : Path)
        if (C == '/') C = '\\';
#endif
    return Path;
}

inline Bytes ReadWholeFile(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    if (!In) throw std::runtime_error("cannot open " + Path);
    return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline Bytes ToBytes(const std::string& Text) { return Bytes(Text.begin(), Text.end()); }

// Packs fields least significant bit first into bytes; the last byte is padded with zeros.
class TLsbBitWriter {
public:
    void Put(uint32_t Value, int Bits) {
        for (int I = 0; I < Bits; ++I) PutBit((Value >> I) & 1);
    }
    void PutBit(uint32_t Bit) {
        if (FUsed == 0) FOut.push_back(0);
        if (Bit) FOut.back() |= static_cast<uint8_t>(1u << FUsed);
        FUsed = (FUsed + 1) & 7;
    }
    size_t BitCount() const { return FOut.size() * 8 - (FUsed ? 8 - FUsed : 0); }
    const Bytes& Data() const { return FOut; }

private:
    Bytes FOut;
    int FUsed = 0;
};

// ---- Local headers of a plain archive --------------------------------------------------------

struct TRawItem {
    std::string Name;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint32_t Crc = 0;
    uint32_t PackedSize = 0;
    uint32_t Size = 0;
    uint32_t DataOffset = 0;  // first byte of the compressed data in the archive
};

inline uint32_t Le(const Bytes& B, size_t At, int Width) {
    if (At + Width > B.size()) throw std::runtime_error("archive cut short");
    uint32_t V = 0;
    for (int I = Width - 1; I >= 0; --I) V = (V << 8) | B[At + I];
    return V;
}

// Walks the local headers from the archive's first byte. Enough for archives written in one
// pass without data descriptors, which all the old DOS fixtures are.
inline std::vector<TRawItem> WalkLocalHeaders(const Bytes& Zip) {
    std::vector<TRawItem> Items;
    size_t At = 0;
    while (At + 4 <= Zip.size() && Le(Zip, At, 4) == 0x04034B50) {
        TRawItem It;
        It.Flags = static_cast<uint16_t>(Le(Zip, At + 6, 2));
        It.Method = static_cast<uint16_t>(Le(Zip, At + 8, 2));
        It.Crc = Le(Zip, At + 14, 4);
        It.PackedSize = Le(Zip, At + 18, 4);
        It.Size = Le(Zip, At + 22, 4);
        uint32_t NameLen = Le(Zip, At + 26, 2), ExtraLen = Le(Zip, At + 28, 2);
        It.Name.assign(Zip.begin() + At + 30, Zip.begin() + At + 30 + NameLen);
        It.DataOffset = static_cast<uint32_t>(At + 30 + NameLen + ExtraLen);
        if (It.Flags & 8) throw std::runtime_error("data descriptors are not walked");
        At = It.DataOffset + It.PackedSize;
        Items.push_back(It);
    }
    return Items;
}

inline std::map<std::string, Bytes> StoredOriginals(const std::string& Archive) {
    Bytes Zip = ReadWholeFile(Archive);
    std::map<std::string, Bytes> Out;
    for (const TRawItem& It : WalkLocalHeaders(Zip)) {
        if (It.Method != 0) continue;
        Out[It.Name] = Bytes(Zip.begin() + It.DataOffset, Zip.begin() + It.DataOffset + It.PackedSize);
    }
    return Out;
}

// The zip CRC-32, written here independently of the engine's so a test does not check the
// engine with itself.
inline uint32_t RefCrc32(const Bytes& Data) {
    uint32_t Crc = 0xFFFFFFFFu;
    for (uint8_t B : Data) {
        Crc ^= B;
        for (int K = 0; K < 8; ++K) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
    return ~Crc;
}

// ---- A reducer (methods 2 to 5) ---------------------------------------------------------------
//
// Greedy matching over the factor's distance range, follower sets built from the most frequent
// successors of each byte (at most MaxFollowers of them, 0 leaves every set empty). The symbol
// stream is the one the decoder sees: literal bytes, 144 0 for a literal 144, and 144 V [L] C
// for a copy, where every symbol, escape and copy fields included, becomes the "last byte" that
// picks the next follower set.
struct TReduceStats {
    int Copies = 0;
    int ExtendedLengths = 0;
    int EscapedLiterals = 0;
    int FollowerHits = 0;
};

inline int RefFollowerBits(int Count) {
    int Bits = 1;
    while ((1 << Bits) < Count) ++Bits;
    return Bits;
}

inline Bytes Reduce(const Bytes& In, int Factor, int MaxFollowers, TReduceStats* Stats = nullptr) {
    const int Mask = 0xFF >> Factor;        // 0x7F, 0x3F, 0x1F, 0x0F
    const int MaxDistance = 256 << Factor;  // (2^F - 1) * 256 + 255 + 1
    const int MaxLength = Mask + 255 + 3;
    TReduceStats Local;
    TReduceStats& S = Stats ? *Stats : Local;

    // The symbol stream first, without follower coding.
    std::vector<uint8_t> Symbols;
    size_t I = 0;
    while (I < In.size()) {
        int BestLen = 0, BestDist = 0;
        int Lo = static_cast<int>(I) > MaxDistance ? static_cast<int>(I) - MaxDistance : 0;
        for (int J = static_cast<int>(I) - 1; J >= Lo; --J) {
            int L = 0;
            while (L < MaxLength && I + L < In.size() && In[J + L] == In[I + L]) ++L;
            if (L > BestLen) {
                BestLen = L;
                BestDist = static_cast<int>(I) - J;
            }
        }
        // V = 0 would read back as a literal 144, so the shortest copy over the first 256
        // distances cannot be written.
        if (BestLen == 3 && BestDist <= 256) BestLen = 0;
        if (BestLen >= 3) {
            int Len = BestLen - 3;
            int High = (BestDist - 1) >> 8;
            int V = (High << (8 - Factor)) | std::min(Len, Mask);
            Symbols.push_back(144);
            Symbols.push_back(static_cast<uint8_t>(V));
            if (Len >= Mask) {
                Symbols.push_back(static_cast<uint8_t>(Len - Mask));
                ++S.ExtendedLengths;
            }
            Symbols.push_back(static_cast<uint8_t>((BestDist - 1) & 0xFF));
            ++S.Copies;
            I += BestLen;
        } else {
            Symbols.push_back(In[I]);
            if (In[I] == 144) {
                Symbols.push_back(0);
                ++S.EscapedLiterals;
            }
            ++I;
        }
    }

    // Follower sets: the most frequent successors in the symbol stream.
    std::vector<std::vector<uint8_t>> Sets(256);
    if (MaxFollowers > 0) {
        std::vector<std::vector<int>> Freq(256, std::vector<int>(256, 0));
        uint8_t Last = 0;
        for (uint8_t C : Symbols) {
            ++Freq[Last][C];
            Last = C;
        }
        for (int X = 0; X < 256; ++X) {
            std::vector<int> Order;
            for (int C = 0; C < 256; ++C)
                if (Freq[X][C] > 0) Order.push_back(C);
            std::stable_sort(Order.begin(), Order.end(), [&](int A, int B) { return Freq[X][A] > Freq[X][B]; });
            if (static_cast<int>(Order.size()) > MaxFollowers) Order.resize(MaxFollowers);
            for (int C : Order) Sets[X].push_back(static_cast<uint8_t>(C));
        }
    }

    TLsbBitWriter W;
    for (int X = 255; X >= 0; --X) {
        W.Put(static_cast<uint32_t>(Sets[X].size()), 6);
        for (uint8_t C : Sets[X]) W.Put(C, 8);
    }
    uint8_t Last = 0;
    for (uint8_t C : Symbols) {
        const std::vector<uint8_t>& Set = Sets[Last];
        if (Set.empty()) {
            W.Put(C, 8);
        } else {
            auto Pos = std::find(Set.begin(), Set.end(), C);
            if (Pos == Set.end()) {
                W.Put(1, 1);
                W.Put(C, 8);
            } else {
                W.Put(0, 1);
                W.Put(static_cast<uint32_t>(Pos - Set.begin()), RefFollowerBits(static_cast<int>(Set.size())));
                ++S.FollowerHits;
            }
        }
        Last = C;
    }
    return W.Data();
}

// ---- Shannon-Fano trees of the implode format ----------------------------------------------
//
// A tree is given by the bit length of each of its entries. The description packs runs of
// equal lengths into bytes (length - 1 in the low nibble, run - 1 in the high one), preceded by
// the byte count - 1; codes follow PKWARE's rule: entries sorted by length, then value, get
// codes counted down from the longest ones, and the stream sends a code's top bit first.
struct TSFCode {
    uint16_t Code = 0;  // left-aligned in 16 bits
    int Length = 0;
};

inline void PutTreeDescription(TLsbBitWriter& W, const std::vector<int>& Lengths) {
    std::vector<uint8_t> Desc;
    size_t I = 0;
    while (I < Lengths.size()) {
        size_t Run = 1;
        while (Run < 16 && I + Run < Lengths.size() && Lengths[I + Run] == Lengths[I]) ++Run;
        Desc.push_back(static_cast<uint8_t>(((Run - 1) << 4) | (Lengths[I] - 1)));
        I += Run;
    }
    W.Put(static_cast<uint32_t>(Desc.size() - 1), 8);
    for (uint8_t B : Desc) W.Put(B, 8);
}

inline std::vector<TSFCode> ShannonFanoCodes(const std::vector<int>& Lengths) {
    std::vector<int> Order(Lengths.size());
    for (size_t I = 0; I < Order.size(); ++I) Order[I] = static_cast<int>(I);
    std::stable_sort(Order.begin(), Order.end(), [&](int A, int B) { return Lengths[A] < Lengths[B]; });
    std::vector<TSFCode> Codes(Lengths.size());
    uint32_t Code = 0, Increment = 0;
    int Last = 0;
    for (size_t K = Order.size(); K-- > 0;) {
        int V = Order[K];
        Code = (Code + Increment) & 0xFFFF;
        if (Lengths[V] != Last) {
            Last = Lengths[V];
            Increment = 1u << (16 - Last);
        }
        Codes[V].Code = static_cast<uint16_t>(Code);
        Codes[V].Length = Lengths[V];
    }
    return Codes;
}

inline void PutSymbol(TLsbBitWriter& W, const std::vector<TSFCode>& Codes, int Value) {
    const TSFCode& C = Codes.at(Value);
    for (int B = 0; B < C.Length; ++B) W.PutBit((C.Code >> (15 - B)) & 1);
}

// A complete code over 64 entries: every entry 6 bits long.
inline std::vector<int> Flat64() { return std::vector<int>(64, 6); }
// A complete code over 256 entries: every entry 8 bits long.
inline std::vector<int> Flat256() { return std::vector<int>(256, 8); }

// ---- Running the decoders on raw compressed bytes --------------------------------------------

struct TLegacyRun {
    Bytes Output;       // the target's contents after decoding
    uint32_t Crc;       // what AbDecompress returned
    std::string Error;  // with CatchErrors: what it raised ("EAbZipBadCRC: " for the CRC error)
};

inline Bytes StreamBytes(TStream& S) {
    Bytes Out(static_cast<size_t>(S.GetSize()));
    S.SetPosition(0);
    if (!Out.empty()) S.ReadBuffer(Out.data(), static_cast<int32_t>(Out.size()));
    return Out;
}

// A memory stream whose reads deliver at most Limit bytes each, as a slow source may: the
// decoders then see input chunks of that size.
class TTrickleStream : public TMemoryStream {
public:
    explicit TTrickleStream(int32_t Limit) : FLimit(Limit) {}
    int32_t Read(void* Buffer, int32_t Count) override {
        return TMemoryStream::Read(Buffer, FLimit > 0 ? std::min(Count, FLimit) : Count);
    }

private:
    int32_t FLimit;
};

// Decodes Packed as the compressed data of an item of the given method. The bytes lie in a
// memory stream at Offset with other bytes behind them, as in an archive (where the central
// directory follows the data), and the request is made the way the extraction entry makes it.
// ReadLimit > 0 makes every read of the source deliver at most that many bytes. With
// CatchErrors what the driver raises is caught into Error, and Output holds what the target got.
inline TLegacyRun RunLegacyAt(const Bytes& Archive, uint32_t Offset, uint32_t PackedSize, uint8_t Method,
                              int32_t ExpectedSize, uint8_t DictionaryKind = 0, uint8_t TreeCount = 0,
                              int32_t ReadLimit = 0, bool CatchErrors = false) {
    TTrickleStream Source(ReadLimit);
    Source.WriteBuffer(Archive.data(), static_cast<int32_t>(Archive.size()));
    Source.SetPosition(static_cast<int32_t>(Offset));
    TMemoryStream Target;
    TLegacyRun Run{};
    {
        TStream* SourceVar = &Source;
        TAbUnzipRequest Request;
        Request.Method = Method;
        Request.PackedSize = static_cast<int32_t>(PackedSize);
        Request.ExpectedSize = ExpectedSize;
        Request.DictionaryKind = DictionaryKind;
        Request.TreeCount = TreeCount;
        try {
            Run.Crc = AbDecompress(Request, SourceVar, &Target);
        } catch (const EAbZipBadCRC& E) {
            if (!CatchErrors) throw;
            Run.Error = "EAbZipBadCRC: " + E.Message();
        } catch (const Exception& E) {
            if (!CatchErrors) throw;
            Run.Error = E.Message();
        }
    }
    Run.Output = StreamBytes(Target);
    return Run;
}

inline TLegacyRun RunLegacy(uint8_t Method, const Bytes& Packed, int32_t ExpectedSize, uint8_t DictionaryKind = 0,
                            uint8_t TreeCount = 0, bool CatchErrors = false) {
    Bytes Archive = Packed;
    Archive.insert(Archive.end(), 32, 0x5A);
    return RunLegacyAt(Archive, 0, static_cast<uint32_t>(Packed.size()), Method, ExpectedSize, DictionaryKind,
                       TreeCount, 0, CatchErrors);
}
