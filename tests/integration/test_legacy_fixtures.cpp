// The shrunk, reduced and imploded items of the DOS fixture archives through the whole road:
// the archive loaded from its central directory, each item extracted to a stream by
// DecompressItem (local header, window stream, CRC check) and tested into the bit bucket; and
// a corrupt item in a real archive refused without harming its neighbours.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "unzip/AbUnZPrc.h"
#include "zip/Abziptyp.h"

namespace {

using namespace abtest;

std::string Fixture(const std::string& Rel) { return FixturesDir() + "/" + Rel; }

// The originals: every stored item of an archive by name.
std::map<std::string, Bytes> StoredItems(const std::string& Archive) {
    auto A = OpenZip(Archive);
    std::map<std::string, Bytes> Out;
    for (int32_t I = 0; I < A->Count(); ++I)
        if (A->ItemAt(I)->CompressionMethod() == 0) Out[A->ItemAt(I)->GetFileName()] = ExtractToMemory(*A, I);
    return Out;
}

TEST(LegacyArchives, EveryItemExtractsAndTests) {
    const std::map<std::string, Bytes> PkOriginals = StoredItems(Fixture("pkzip/PKZ204E0.ZIP"));
    ASSERT_EQ(PkOriginals.size(), 15u);
    std::map<std::string, Bytes> HwOriginals;
    for (const char* Name : {"TESTDAT1.TXT", "TESTDAT2.TXT", "TESTDAT3.TXT"})
        HwOriginals[Name] = ReadFileBytes(Fixture(std::string("legacy/") + Name));

    const struct {
        const char* Archive;
        const std::map<std::string, Bytes>* Originals;  // null: the CRC check is the oracle
        int LegacyItems;
    } Cases[] = {
        {"pkzip/PKZ80B4.ZIP", &PkOriginals, 8},   {"pkzip/PKZ110EI.ZIP", &PkOriginals, 7},
        {"legacy/HWSHRINK.ZIP", &HwOriginals, 3}, {"legacy/HWREDUCE.ZIP", &HwOriginals, 2},
        {"legacy/HWIMPODE.ZIP", &HwOriginals, 3}, {"legacy/example-s.zip", nullptr, 1},
        {"legacy/example-r.zip", nullptr, 1},     {"legacy/example-i.zip", nullptr, 1},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Archive);
        auto A = OpenZip(Fixture(C.Archive));
        int Legacy = 0;
        for (int32_t I = 0; I < A->Count(); ++I) {
            TAbZipItem& Item = *A->ItemAt(I);
            const int Method = Item.CompressionMethod();
            if (Method < 1 || Method > 6) continue;
            ++Legacy;
            SCOPED_TRACE(Item.GetFileName());
            Bytes Out;
            ASSERT_NO_THROW(Out = ExtractToMemory(*A, I));
            EXPECT_EQ(Out.size(), size_t(Item.GetUncompressedSize()));
            if (C.Originals) {
                auto Original = C.Originals->find(Item.GetFileName());
                ASSERT_NE(Original, C.Originals->end());
                EXPECT_TRUE(Out == Original->second) << "extracted bytes differ from the original";
            }
            EXPECT_NO_THROW(A->VerifyItem(I));
        }
        EXPECT_EQ(Legacy, C.LegacyItems);
    }
}

// Replaces the compressed data of one item of a real archive with a stream of the same length
// and extracts every item: the corrupt one is refused with EAbZipInvalid, the others are intact.
TEST(LegacyArchives, CorruptItemIsRefusedAndTheOthersExtract) {
    const Bytes Original = ReadFileBytes(Fixture("legacy/HWSHRINK.ZIP"));
    auto Reference = OpenZip(Fixture("legacy/HWSHRINK.ZIP"));
    ASSERT_EQ(Reference->Count(), 3);
    std::vector<Bytes> Good;
    for (int32_t I = 0; I < 3; ++I) Good.push_back(ExtractToMemory(*Reference, I));

    // Item 1's data becomes the shrink codes 300 'A' 257 257 (9 bits each, least significant
    // bit first), whose last code sends the decoder round a prefix chain that never ends,
    // followed by zero bits.
    const TAbZipItem& Victim = *Reference->ItemAt(1);
    const size_t Local = Victim.RelativeOffset();
    const size_t DataAt = Local + 30 + (Original[Local + 26] | (Original[Local + 27] << 8)) +
                          (Original[Local + 28] | (Original[Local + 29] << 8));
    Bytes Bad = Original;
    std::fill(Bad.begin() + DataAt, Bad.begin() + DataAt + Victim.GetCompressedSize(), 0);
    uint64_t Bits = 0;
    int Count = 0;
    for (uint32_t Code : {300u, uint32_t('A'), 257u, 257u}) {
        Bits |= uint64_t(Code) << Count;
        Count += 9;
    }
    for (int K = 0; K < 5; ++K) Bad[DataAt + K] = uint8_t(Bits >> (8 * K));

    const std::string Name = ScratchDir("legacy-corrupt") + "/bad.zip";
    WriteFile(Name, Bad);
    auto A = OpenZip(Name);
    EXPECT_EQ(ExtractToMemory(*A, 0), Good[0]);
    EXPECT_THROW(ExtractToMemory(*A, 1), EAbZipInvalid);
    EXPECT_THROW(A->VerifyItem(1), EAbZipInvalid);
    EXPECT_EQ(ExtractToMemory(*A, 2), Good[2]);
}

}  // namespace
