// What the decoder benchmarks share: the data they compress and decode (text, records and
// random bytes, made from a seed so that every run and every benchmark measures the same
// bytes), and streams over memory they own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "common/Classes.h"

namespace abbench {

using Bytes = std::vector<uint8_t>;

// Words with a skewed frequency, lines of varying length: compresses like prose or source.
inline Bytes MakeText(size_t Size, uint32_t Seed) {
    static const char* const Words[] = {
        "the",   "of",    "and",    "to",    "in",       "is",     "that",   "for",     "it",     "as",     "with",
        "was",   "on",    "be",     "by",    "archive",  "item",   "stream", "decoder", "window", "length", "distance",
        "block", "table", "return", "const", "uint32_t", "static", "if",     "else",    "while",  "{",      "}",
        "(",     ")",     ";",      "=",     "+",        "->",     "0x",     "42",      "1999"};
    const size_t N = sizeof(Words) / sizeof(Words[0]);
    std::mt19937 R(Seed);
    std::geometric_distribution<int> Pick(0.12);
    Bytes Out;
    Out.reserve(Size + 64);
    int Column = 0;
    while (Out.size() < Size) {
        const char* W = Words[std::min<size_t>(size_t(Pick(R)), N - 1)];
        Out.insert(Out.end(), W, W + std::strlen(W));
        Column += int(std::strlen(W)) + 1;
        if (Column > 60 + int(R() % 20)) {
            Out.push_back('\n');
            Column = 0;
        } else {
            Out.push_back(' ');
        }
    }
    Out.resize(Size);
    return Out;
}

// Fixed-size records with counters, small integers and repeated fields: like tables or binaries.
inline Bytes MakeRecords(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out;
    Out.reserve(Size + 64);
    uint32_t Counter = 0;
    while (Out.size() < Size) {
        uint8_t Rec[32] = {};
        Counter += 1 + R() % 3;
        std::memcpy(Rec, &Counter, 4);
        Rec[4] = uint8_t(R() % 7);
        Rec[8] = uint8_t(R() & 0xFF);
        Rec[9] = uint8_t(R() & 0x0F);
        std::memcpy(Rec + 16, "FIELD", 5);
        Rec[22] = uint8_t('A' + R() % 4);
        Out.insert(Out.end(), Rec, Rec + 32);
    }
    Out.resize(Size);
    return Out;
}

inline Bytes MakeRandom(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out(Size);
    for (auto& B : Out) B = uint8_t(R());
    return Out;
}

// The shortest time of Rounds runs of Run, in seconds.
template <typename F>
double BestSeconds(int Rounds, F&& Run) {
    double Best = 1e30;
    for (int I = 0; I < Rounds; ++I) {
        const auto T0 = std::chrono::steady_clock::now();
        Run();
        Best = std::min(Best, std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count());
    }
    return Best;
}

// The median of the times of several rounds.
inline double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    const size_t N = V.size();
    return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

// The synthetic rows of a benchmark that sets the engine against one peer library. Time decodes
// one row's data with both (Peer, then Engine: uint32_t(uint8_t* Out), the CRC-32 of what they
// made into Out, which reaches Room bytes beyond the data for the engine), best of Rounds each,
// checks both against Data and Expected (its CRC-32), and keeps the peer's time over the
// engine's for the geometric mean printed at the end.
struct TPeerRows {
    double SumLog = 0;
    int Count = 0;

    // False where a decoder's output is wrong.
    template <typename P, typename E>
    bool Time(int Rounds, const Bytes& Data, uint32_t Expected, size_t Room, P&& Peer, E&& Engine, double& TPeer,
              double& TEngine) {
        Bytes POut(Data.size()), EOut(Data.size() + Room);
        uint32_t PCrc = 0, ECrc = 0;
        TPeer = BestSeconds(Rounds, [&] { PCrc = Peer(POut.data()); });
        TEngine = BestSeconds(Rounds, [&] { ECrc = Engine(EOut.data()); });
        if (PCrc != Expected || ECrc != Expected || !std::equal(Data.begin(), Data.end(), EOut.begin())) return false;
        SumLog += std::log(TPeer / TEngine);
        ++Count;
        return true;
    }

    void PrintMean(const char* PeerName) const {
        std::printf("geometric mean of %s time / engine time: %.2f (above 1: the engine is faster)\n", PeerName,
                    std::exp(SumLog / Count));
    }
};

// Streams over caller-owned memory: the benchmarks decode from and into buffers they hold.
class TSpanReadStream : public TCustomMemoryStream {
public:
    TSpanReadStream(const uint8_t* Data, size_t Size) { SetPointer(Data, int32_t(Size)); }
    int32_t Write(const void*, int32_t) override { return 0; }
    // Hands its bytes out in place, as the engine's own memory streams do.
    const uint8_t* ReadInPlace(int32_t Most, int32_t& Count) override { return BytesInPlace(Most, Count); }
};

// Writes into a buffer of the item's size (a stream that grows, or takes more, would be a
// different test). Like any stream over memory it lets the decoder make the bytes in place;
// Room is how far the caller's buffer really reaches, which the decoder may use as scratch.
class TSpanWriteStream : public TStream {
public:
    TSpanWriteStream(uint8_t* Data, size_t Size, size_t Room)
        : FData(Data), FSize(int32_t(Size)), FRoom(int64_t(Room)) {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* Buffer, int32_t Count) override {
        const int32_t N = std::max(0, std::min(Count, FSize - FPos));
        std::memcpy(FData + FPos, Buffer, size_t(N));
        FPos += N;
        return N;
    }
    int32_t Seek(int32_t Offset, uint16_t Origin) override {
        const int32_t Base = Origin == soFromBeginning ? 0 : (Origin == soFromCurrent ? FPos : FSize);
        FPos = Base + Offset;
        return FPos;
    }
    uint8_t* DirectWindow(int64_t Room) override { return FPos >= 0 && FPos + Room <= FRoom ? FData + FPos : nullptr; }
    void CommitDirect(int32_t Count) override { FPos += Count; }

private:
    uint8_t* FData;
    int32_t FSize;
    int64_t FRoom;
    int32_t FPos = 0;
};

}  // namespace abbench
