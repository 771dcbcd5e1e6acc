// What the decoder tests (tests/codecs) share: one call that runs a decoder on an item's bytes
// through AbDecompress and says what came of it, the same run both ways (in place, and through
// Read and Write), a comparison that names the first byte out of place, and data made from a
// seed.
//
//   DecodeItem(Packed, Run)      one run: the output, its CRC-32, the failure, where the source
//                                was left, the progress reports
//   DecodeBothWays(Packed, Run)  the run with plain memory streams and with watched ones
//                                (TestStreams.h), which must agree in everything
//   SameBytes(Got, Want)         an assertion that names the first difference, not two dumps
//   WordText, SeededBytes        repeatable data for the peers to compress
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/Crc32.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestStreams.h"
#include "unzip/AbUnZPrc.h"

namespace abtest {

// How a decoder is asked for an item.
struct TCodecRun {
    uint8_t Method = 8;
    int64_t PackedSize = -1;  // the item's compressed size; -1: as many bytes as Packed holds
    uint64_t ExpectedSize = 0;
    bool EndMarker = false;   // LZMA: the data ends with an end marker
    Bytes Trailer;            // bytes after the item that are not its own, as in an archive
    int32_t TargetStart = 0;  // bytes (0xEE) the target holds before the output
    bool Watched = false;     // source and target are seen only through Read and Write
    int32_t ItemThreads = 1;  // the request's threads for the item (-1: the processors)
    int AbortAt = -1;         // when not negative, the first report of this percentage or more aborts
};

// What came of it.
struct TDecoded {
    Bytes Out;  // everything the target holds after the run, TargetStart's bytes included
    uint32_t Crc = 0;
    bool Failed = false;
    // The failure: its class, its message, and a short name the tests compare with: "block"
    // (EAbZipInflateBlock), "crc" (EAbZipBadCRC), "read" (EAbReadError), "invalid"
    // (EAbZipInvalid), "method" (EAbZipInvalidMethod), "archive: MESSAGE" (another of the
    // engine's exceptions) or "other: WHAT".
    std::string ErrorClass;
    std::string Message;
    std::string Error;
    bool ArchiveError = false;                      // one of the engine's exceptions (EAbException)
    int64_t SourceAt = 0;                           // where the source stood afterwards
    std::vector<std::pair<int, int64_t>> Progress;  // each report, with the target's size then
};

inline TDecoded DecodeItem(const Bytes& Packed, const TCodecRun& Run) {
    std::unique_ptr<TMemoryStream> Source(Run.Watched ? new TWatchedSource : new TMemoryStream);
    if (!Packed.empty()) Source->WriteBuffer(Packed.data(), static_cast<int32_t>(Packed.size()));
    if (!Run.Trailer.empty()) Source->WriteBuffer(Run.Trailer.data(), static_cast<int32_t>(Run.Trailer.size()));
    Source->SetPosition(0);
    TStream* SourceVar = Source.get();
    std::unique_ptr<TMemoryStream> Target(Run.Watched ? new TWatchedTarget : new TMemoryStream);
    if (Run.TargetStart > 0) {
        const Bytes Lead(static_cast<size_t>(Run.TargetStart), 0xEE);
        Target->WriteBuffer(Lead.data(), Run.TargetStart);
    }
    TDecoded D;
    TAbUnzipRequest Request;
    Request.Method = Run.Method;
    Request.PackedSize = Run.PackedSize >= 0 ? uint64_t(Run.PackedSize) : Packed.size();
    Request.ExpectedSize = Run.ExpectedSize;
    Request.EndMarker = Run.EndMarker;
    TMemoryStream* Out = Target.get();
    Request.ItemThreads = Run.ItemThreads;
    const int AbortAt = Run.AbortAt;
    Request.OnProgress = [&D, Out, AbortAt](uint8_t Percent, bool& Abort) {
        D.Progress.push_back({Percent, Out->GetSize()});
        if (AbortAt >= 0 && Percent >= AbortAt) Abort = true;
    };
    auto Fail = [&D](const char* Class, const std::string& Message, const std::string& Short, bool Archive) {
        D.Failed = true;
        D.ErrorClass = Class;
        D.Message = Message;
        D.Error = Short;
        D.ArchiveError = Archive;
    };
    try {
        D.Crc = AbDecompress(Request, SourceVar, Target.get());
    } catch (const EAbZipInflateBlock& E) {
        Fail("EAbZipInflateBlock", E.Message(), "block", true);
    } catch (const EAbZipBadCRC& E) {
        Fail("EAbZipBadCRC", E.Message(), "crc", true);
    } catch (const EAbReadError& E) {
        Fail("EAbReadError", E.Message(), "read", true);
    } catch (const EAbZipInvalidMethod& E) {
        Fail("EAbZipInvalidMethod", E.Message(), "method", true);
    } catch (const EAbZipInvalid& E) {
        Fail("EAbZipInvalid", E.Message(), "invalid", true);
    } catch (const EAbException& E) {
        Fail("EAbException", E.Message(), "archive: " + E.Message(), true);
    } catch (const std::exception& E) {
        Fail("other", E.what(), std::string("other: ") + E.what(), false);
    }
    D.SourceAt = Source->GetPosition();
    D.Out.resize(static_cast<size_t>(Target->GetSize()));
    if (!D.Out.empty()) std::memcpy(D.Out.data(), Target->Memory(), D.Out.size());
    return D;
}

// Both ways, which must agree in everything, the progress reports included; the plain run's
// result.
inline TDecoded DecodeBothWays(const Bytes& Packed, TCodecRun Run) {
    Run.Watched = false;
    const TDecoded Plain = DecodeItem(Packed, Run);
    Run.Watched = true;
    const TDecoded Watched = DecodeItem(Packed, Run);
    EXPECT_TRUE(Plain.Out == Watched.Out)
        << "in place and through Read and Write: " << Plain.Out.size() << " and " << Watched.Out.size() << " bytes";
    EXPECT_EQ(Plain.Crc, Watched.Crc);
    EXPECT_EQ(Plain.Failed, Watched.Failed);
    EXPECT_EQ(Plain.Error, Watched.Error);
    // Where a failed run left the source may differ: in place, the decoder sees all of it at once.
    if (!Plain.Failed && !Watched.Failed) {
        EXPECT_EQ(Plain.SourceAt, Watched.SourceAt);
    }
    EXPECT_EQ(Plain.Progress, Watched.Progress);
    return Plain;
}

// Got and Want are the same bytes; else where they first differ, and their sizes.
inline ::testing::AssertionResult SameBytes(const Bytes& Got, const Bytes& Want) {
    if (Got == Want) return ::testing::AssertionSuccess();
    size_t At = 0;
    while (At < Got.size() && At < Want.size() && Got[At] == Want[At]) ++At;
    auto Byte = [](const Bytes& B, size_t I) { return I < B.size() ? std::to_string(B[I]) : std::string("none"); };
    return ::testing::AssertionFailure() << Got.size() << " bytes against " << Want.size() << " expected; first "
                                         << "difference at byte " << At << ": " << Byte(Got, At) << " for "
                                         << Byte(Want, At);
}

// Size bytes of words drawn from Words by a generator seeded with Seed (separators are the
// words' own), cut to Size.
inline Bytes WordText(size_t Size, uint32_t Seed, const std::vector<std::string>& Words) {
    std::mt19937 R(Seed);
    Bytes Out;
    while (Out.size() < Size) {
        const std::string& W = Words[R() % Words.size()];
        Out.insert(Out.end(), W.begin(), W.end());
    }
    Out.resize(Size);
    return Out;
}

// Size bytes of std::mt19937 seeded with Seed: the same on every machine, and nothing
// compresses them.
inline Bytes SeededBytes(size_t Size, uint32_t Seed) {
    std::mt19937 R(Seed);
    Bytes Out(Size);
    for (auto& B : Out) B = uint8_t(R());
    return Out;
}

}  // namespace abtest
