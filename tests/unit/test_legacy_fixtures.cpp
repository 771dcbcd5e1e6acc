// Every shrunk, reduced and imploded item of the DOS-era fixture archives, decoded straight from
// its compressed bytes (found by walking the local headers) and compared with the original
// file: the stored copy in PKZ204E0.ZIP, the TESTDAT files beside the HW archives, or, for the
// example archives, the CRC-32 the archive records.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "test_legacy_util.h"

namespace {

struct TFixtureCase {
    const char* Archive;
    const char* Originals;            // "stored:<archive>", "files:<folder>" or "" (CRC only)
    std::map<uint16_t, int> Methods;  // method -> how many items of it the archive holds
};

std::map<std::string, Bytes> LoadOriginals(const std::string& Spec, const std::vector<TRawItem>& Items) {
    std::map<std::string, Bytes> Out;
    if (Spec.rfind("stored:", 0) == 0) return StoredOriginals(FixturePath(Spec.substr(7)));
    if (Spec.rfind("files:", 0) == 0)
        for (const TRawItem& It : Items) Out[It.Name] = ReadWholeFile(FixturePath(Spec.substr(6) + "/" + It.Name));
    return Out;
}

TEST(LegacyFixtures, EveryItemMatchesItsOriginal) {
    const std::vector<TFixtureCase> Cases = {
        {"pkzip/PKZ80B4.ZIP", "stored:pkzip/PKZ204E0.ZIP", {{1, 1}, {5, 7}}},
        {"pkzip/PKZ110EI.ZIP", "stored:pkzip/PKZ204E0.ZIP", {{6, 7}}},
        {"legacy/HWSHRINK.ZIP", "files:legacy", {{1, 3}}},
        {"legacy/HWREDUCE.ZIP", "files:legacy", {{5, 2}}},
        {"legacy/HWIMPODE.ZIP", "files:legacy", {{6, 3}}},
        {"legacy/example-s.zip", "", {{1, 1}}},
        {"legacy/example-r.zip", "", {{5, 1}}},
        {"legacy/example-i.zip", "", {{6, 1}}},
    };
    for (const TFixtureCase& C : Cases) {
        SCOPED_TRACE(C.Archive);
        const Bytes Zip = ReadWholeFile(FixturePath(C.Archive));
        const std::vector<TRawItem> Items = WalkLocalHeaders(Zip);
        const std::map<std::string, Bytes> Originals = LoadOriginals(C.Originals, Items);
        std::map<uint16_t, int> Seen;
        for (const TRawItem& It : Items) {
            if (It.Method == 0) continue;
            SCOPED_TRACE(It.Name);
            ++Seen[It.Method];
            const uint8_t DictionaryKind = (It.Flags & 2) ? 2 : 1;
            const uint8_t TreeCount = (It.Flags & 4) ? 3 : 2;
            TLegacyRun Run = RunLegacyAt(Zip, It.DataOffset, It.PackedSize, static_cast<uint8_t>(It.Method),
                                         static_cast<int32_t>(It.Size), DictionaryKind, TreeCount);
            EXPECT_EQ(Run.Output.size(), It.Size);
            EXPECT_EQ(Run.Crc, It.Crc);
            EXPECT_EQ(RefCrc32(Run.Output), It.Crc);
            if (!Originals.empty()) {
                auto Original = Originals.find(It.Name);
                ASSERT_NE(Original, Originals.end());
                EXPECT_TRUE(Run.Output == Original->second) << "decoded bytes differ from the original";
            }
        }
        EXPECT_EQ(Seen, C.Methods);
    }
}

// The HW archives hold the same three files in all three methods (one of them stored in the
// reduce archive), so they must agree with each other as well.
TEST(LegacyFixtures, ShrunkReducedAndImplodedCopiesAgree) {
    std::map<std::string, std::vector<Bytes>> Decoded;
    for (const char* Name : {"legacy/HWSHRINK.ZIP", "legacy/HWREDUCE.ZIP", "legacy/HWIMPODE.ZIP"}) {
        const Bytes Zip = ReadWholeFile(FixturePath(Name));
        for (const TRawItem& It : WalkLocalHeaders(Zip)) {
            if (It.Method == 0) {
                Decoded[It.Name].emplace_back(Zip.begin() + It.DataOffset, Zip.begin() + It.DataOffset + It.PackedSize);
                continue;
            }
            Decoded[It.Name].push_back(RunLegacyAt(Zip, It.DataOffset, It.PackedSize, static_cast<uint8_t>(It.Method),
                                                   static_cast<int32_t>(It.Size), (It.Flags & 2) ? 2 : 1,
                                                   (It.Flags & 4) ? 3 : 2)
                                           .Output);
        }
    }
    ASSERT_EQ(Decoded.size(), 3u);
    for (const auto& [Name, Copies] : Decoded) {
        SCOPED_TRACE(Name);
        ASSERT_EQ(Copies.size(), 3u);
        EXPECT_TRUE(Copies[0] == Copies[1] && Copies[1] == Copies[2]);
    }
}

// Random bit flips and cuts in real compressed data: each run either decodes (to bytes the CRC
// check would judge), is refused with EAbZipInvalid, or, making more bytes than the item's
// size, fails with the CRC error; nothing else is raised, and under the sanitizer build nothing
// reads or writes outside a table.
TEST(LegacyFixtures, DamagedDataDecodesOrIsRefused) {
    std::mt19937 Rng(4711);
    int Refused = 0, Decoded = 0, PastTheSize = 0;
    for (const char* Name : {"legacy/example-s.zip", "legacy/example-r.zip", "legacy/example-i.zip",
                             "legacy/HWSHRINK.ZIP", "legacy/HWREDUCE.ZIP", "legacy/HWIMPODE.ZIP"}) {
        const Bytes Zip = ReadWholeFile(FixturePath(Name));
        for (const TRawItem& It : WalkLocalHeaders(Zip)) {
            if (It.Method == 0 || It.Size > 10000) continue;
            SCOPED_TRACE(std::string(Name) + " " + It.Name);
            for (int Round = 0; Round < 150; ++Round) {
                Bytes Bad = Zip;
                uint32_t Packed = It.PackedSize;
                if (Round % 3 == 2) {
                    Packed = Rng() % It.PackedSize;
                } else {
                    for (int F = 0; F < 1 + Round % 4; ++F)
                        Bad[It.DataOffset + Rng() % It.PackedSize] ^= static_cast<uint8_t>(1u << (Rng() % 8));
                }
                try {
                    RunLegacyAt(Bad, It.DataOffset, Packed, static_cast<uint8_t>(It.Method),
                                static_cast<int32_t>(It.Size), (It.Flags & 2) ? 2 : 1, (It.Flags & 4) ? 3 : 2);
                    ++Decoded;
                } catch (const EAbZipInvalid&) {
                    ++Refused;
                } catch (const EAbZipBadCRC&) {
                    ++PastTheSize;
                }
            }
        }
    }
    // Every outcome must actually occur, or the damage did not reach the checks.
    EXPECT_GT(Decoded, 0);
    EXPECT_GT(Refused, 0);
    EXPECT_GT(PastTheSize, 0);
}

// The older decoders take their bits from a wide buffer while the input chunk holds enough
// bytes and byte by byte near its end. Sources that deliver a byte, or seven, or nine per read keep every
// chunk too short for the buffer, or end it at odd places: on intact and on damaged data alike,
// each item must give the same bytes and the same outcome as with whole chunks.
TEST(LegacyFixtures, ShortReadsGiveTheSameBytesAndOutcome) {
    std::mt19937 Rng(1215);
    struct TOutcome {
        Bytes Output;
        uint32_t Crc = 0;
        std::string Error;
        bool operator==(const TOutcome& O) const { return Output == O.Output && Crc == O.Crc && Error == O.Error; }
    };
    auto Decode = [](const Bytes& Zip, const TRawItem& It, uint32_t Packed, int32_t ReadLimit) {
        TOutcome Out;
        try {
            TLegacyRun Run =
                RunLegacyAt(Zip, It.DataOffset, Packed, static_cast<uint8_t>(It.Method), static_cast<int32_t>(It.Size),
                            (It.Flags & 2) ? 2 : 1, (It.Flags & 4) ? 3 : 2, ReadLimit);
            Out.Output = Run.Output;
            Out.Crc = Run.Crc;
        } catch (const std::exception& E) {
            Out.Error = E.what();
        }
        return Out;
    };
    int Compared = 0;
    for (const char* Name :
         {"legacy/example-s.zip", "legacy/example-r.zip", "legacy/example-i.zip", "legacy/HWSHRINK.ZIP",
          "legacy/HWREDUCE.ZIP", "legacy/HWIMPODE.ZIP", "pkzip/PKZ110EI.ZIP", "pkzip/PKZ80B4.ZIP"}) {
        const Bytes Zip = ReadWholeFile(FixturePath(Name));
        for (const TRawItem& It : WalkLocalHeaders(Zip)) {
            if (It.Method < 1 || It.Method > 6) continue;
            for (int Round = 0; Round < 6; ++Round) {
                SCOPED_TRACE(std::string(Name) + " " + It.Name + " round " + std::to_string(Round));
                Bytes Data = Zip;
                uint32_t Packed = It.PackedSize;
                if (Round == 1) Packed = Rng() % It.PackedSize;
                if (Round >= 2)
                    for (int F = 0; F < Round; ++F)
                        Data[It.DataOffset + Rng() % It.PackedSize] ^= static_cast<uint8_t>(1u << (Rng() % 8));
                const TOutcome Whole = Decode(Data, It, Packed, 0);
                for (int32_t Limit : {1, 7, 9}) {
                    // Byte by byte through a large item takes long; one short-read size is enough there.
                    if (It.PackedSize > 20000 && Limit != 9) continue;
                    EXPECT_TRUE(Decode(Data, It, Packed, Limit) == Whole) << "reads of at most " << Limit;
                    ++Compared;
                }
            }
        }
    }
    EXPECT_GT(Compared, 100);
}

}  // namespace
