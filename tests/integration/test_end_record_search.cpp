// The end record search reads runs of its windows with one call and searches them in memory.
// Its answer must stay that of the window-by-window search (windows at 28, 56, 84, ... bytes
// from the end, 28 bytes long at first and 32 after, the first match in the first window that
// has one), wherever the signatures lie: inside a window, across the border of two windows,
// across the border of two runs, in the first 28 bytes that are never searched; and it must
// stay so over a stream whose reads come up short. A file without an end record takes a few
// calls per run instead of two per window.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Classes.h"
#include "tests/support/TestStreams.h"
#include "zip/Abziptyp.h"

namespace {

using abtest::TRecordingStream;

// The search as it reads: a seek and one read of a window at a time. With ShortFrom not
// negative, a read that reaches beyond that byte gives at most 7 bytes (see ShortStream).
int32_t WindowByWindow(const std::vector<uint8_t>& Bytes, int64_t ShortFrom = -1) {
    const int64_t Size = int64_t(Bytes.size());
    for (int64_t K = 1; 28 * K < Size; ++K) {
        const int64_t Start = Size - 28 * K;
        int64_t Want = K == 1 ? 28 : 32;
        if (ShortFrom >= 0 && Start + Want > ShortFrom) Want = 7;
        for (int64_t I = 0; I + 4 <= Want; ++I)
            if (std::memcmp(&Bytes[size_t(Start + I)], "PK\x05\x06", 4) == 0) return int32_t(Start + I);
    }
    return -1;
}

std::vector<uint8_t> Filler(size_t Size) {
    std::vector<uint8_t> Bytes(Size);
    uint32_t X = 7;
    for (auto& B : Bytes) {
        X = X * 1103515245u + 12345u;
        B = uint8_t(X >> 16);
        if (B == 'P') B = 'Q';  // no stray signature
    }
    return Bytes;
}

// The bytes in a stream that records its reads; from byte ShortFrom on every read that reaches
// beyond it gives at most 7 bytes, as a pipe or a failing disk may.
std::unique_ptr<TRecordingStream> ShortStream(const std::vector<uint8_t>& Bytes, int32_t ShortFrom) {
    auto S = std::make_unique<TRecordingStream>(Bytes);
    S->ReadLimit = 7;
    S->ReadLimitFrom = ShortFrom;
    return S;
}

void Put(std::vector<uint8_t>& Bytes, int64_t At) {
    if (At >= 0 && At + 4 <= int64_t(Bytes.size())) std::memcpy(&Bytes[size_t(At)], "PK\x05\x06", 4);
}

}  // namespace

TEST(EndRecordSearch, SameAnswerAsWindowByWindow) {
    // One run holds 2048 windows: 57,344 bytes and the 4 of the overlap.
    const int64_t RunBytes = 28 * 2048;
    struct TCase {
        const char* Label;
        int64_t Size;
        std::vector<int64_t> FromEnd;  // signatures, as distances of their first byte from the end
    };
    const TCase Cases[] = {
        {"none, tiny", 20, {}},
        {"none, one window", 29, {}},
        {"none, several runs", 3 * RunBytes + 17, {}},
        {"in the first window", 1000, {22}},
        {"in the first 28 bytes only: never searched", 1000, {1000}},
        {"at the first searched byte", 1000, {1000 - 28 * (999 / 28)}},
        {"across a window border", 5000, {28 * 7 + 2}},
        {"the first window's match wins over a later one in it", 5000, {28 * 9, 28 * 9 - 20}},
        {"two windows: the one nearer the end wins", 5000, {28 * 3, 28 * 2}},
        {"in the overlap of two windows", 5000, {28 * 5 + 1}},
        {"last window of a run", RunBytes * 2 + 100, {RunBytes - 2}},
        {"across the border of two runs", RunBytes * 2 + 100, {RunBytes + 2}},
        {"first window of the second run", RunBytes * 2 + 100, {RunBytes + 28}},
        {"deep in the third run", RunBytes * 3 + 5, {RunBytes * 2 + 1234}},
        {"near the start of a long file", RunBytes * 3 + 5, {RunBytes * 3}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        std::vector<uint8_t> Bytes = Filler(size_t(C.Size));
        for (int64_t D : C.FromEnd) Put(Bytes, C.Size - D);
        const int32_t Expected = WindowByWindow(Bytes);
        TRecordingStream Stream(Bytes);
        EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(Stream), Expected);
        if (Expected >= 0) {
            EXPECT_EQ(Stream.GetPosition(), Expected);
        }
        // Reads that come up short from the middle on: the bytes they give are searched as
        // the window-by-window search would.
        EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(*ShortStream(Bytes, int32_t(C.Size / 2))),
                  WindowByWindow(Bytes, C.Size / 2));
    }
    // One signature at every place near the two ends of a file a little longer than two runs
    // and near the borders between its runs.
    const int64_t Size = RunBytes * 2 + 61;
    const std::vector<uint8_t> Plain = Filler(size_t(Size));
    for (const int64_t Around : {int64_t(0), Size - 2 * RunBytes, Size - RunBytes, Size}) {
        for (int64_t At = Around - 70; At < Around + 70; ++At) {
            std::vector<uint8_t> Bytes = Plain;
            Put(Bytes, At);
            TRecordingStream Stream(Bytes);
            ASSERT_EQ(TAbZipArchive::FindEndOfCentralDirectory(Stream), WindowByWindow(Bytes)) << "signature at " << At;
        }
    }
}

TEST(EndRecordSearch, AFileWithoutEndRecordTakesAFewReadsPerRun) {
    const std::vector<uint8_t> Bytes = Filler(3 << 20);
    TRecordingStream Stream(Bytes);
    EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(Stream), -1);
    // 3 MB in runs of 57,344 bytes: 55 runs; window by window it took 112,347 reads.
    EXPECT_LE(int64_t(Stream.Reads.size()), int64_t(Bytes.size()) / (28 * 2048) + 2);
}
