// Zip64: the Zip64 block of an extra field (0x0001) and which fields of a record it stands for,
// the Zip64 end record and its locator, local headers with Zip64 blocks or data descriptors, and
// every way such records can contradict the archive they are in, which must fail loading with
// the loader's errors. The archives are built byte by byte (tests/support/Zip64Writer.h).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/Zip64Writer.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace {

using abtest::MakeZip64;
using abtest::Z64Item;
using abtest::Z64Layout;
using abtest::Z64Local;

std::string Block(const std::string& Body) {
    std::string B;
    abtest::Z64Put(B, 1, 2);
    abtest::Z64Put(B, Body.size(), 2);
    return B + Body;
}

std::string Le(uint64_t V, int Width) {
    std::string B;
    abtest::Z64Put(B, V, Width);
    return B;
}

std::unique_ptr<TAbZipArchive> Archive(const std::string& Bytes) {
    auto* Memory = new TMemoryStream;
    Memory->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    auto A = std::make_unique<TAbZipArchive>(Memory, true, "zip64.zip");
    AbWireExtraction(*A, TAbDecodeAheadUse::Off);
    return A;
}

std::string Extract(TAbZipArchive& A, int32_t Index) {
    TMemoryStream Out;
    A.ExtractItemToStream(Index, &Out);
    return std::string(static_cast<const char*>(Out.Memory()), static_cast<size_t>(Out.GetSize()));
}

std::vector<Z64Item> ThreeItems(uint8_t Marked) {
    std::vector<Z64Item> Items(3);
    for (size_t I = 0; I < Items.size(); ++I) {
        Items[I].Name = "item" + std::to_string(I) + ".txt";
        Items[I].Data = std::string(20 + 7 * I, static_cast<char>('a' + I));
        Items[I].Marked = Marked;
    }
    return Items;
}

// ---- The block alone ------------------------------------------------------------------------------

TEST(Zip64Block, ValuesInTheOrderOfTheFieldsThatCallForThem) {
    const uint64_t U = 0x1122334455667788, C = 0x0102030405060708, O = 0x00000001F0000000;
    const uint32_t D = 7;
    const std::string Time = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x60", 9);
    struct Case {
        const char* What;
        std::string Extra;
        TAbZip64Want Want;
        TAbZip64Block Result;
        TAbZip64Fields Expect;
    };
    const Case Cases[] = {
        {"uncompressed only", Block(Le(U, 8)), {true, false, false, false}, TAbZip64Block::Read, {U, 0, 0, 0}},
        {"compressed only: first in the block",
         Block(Le(C, 8)),
         {false, true, false, false},
         TAbZip64Block::Read,
         {0, C, 0, 0}},
        {"offset only: first in the block",
         Block(Le(O, 8)),
         {false, false, true, false},
         TAbZip64Block::Read,
         {0, 0, O, 0}},
        {"disk only", Block(Le(D, 4)), {false, false, false, true}, TAbZip64Block::Read, {0, 0, 0, D}},
        {"compressed and disk",
         Block(Le(C, 8) + Le(D, 4)),
         {false, true, false, true},
         TAbZip64Block::Read,
         {0, C, 0, D}},
        {"all four",
         Block(Le(U, 8) + Le(C, 8) + Le(O, 8) + Le(D, 4)),
         {true, true, true, true},
         TAbZip64Block::Read,
         {U, C, O, D}},
        {"after another block",
         Time + Block(Le(U, 8) + Le(O, 8)),
         {true, false, true, false},
         TAbZip64Block::Read,
         {U, 0, O, 0}},
        {"longer than needed",
         Block(Le(C, 8) + Le(U, 8)),
         {false, true, false, false},
         TAbZip64Block::Read,
         {0, C, 0, 0}},
        {"no block", Time, {true, true, false, false}, TAbZip64Block::Absent, {}},
        {"no extra field", "", {false, false, true, false}, TAbZip64Block::Absent, {}},
        {"behind a block running past the field",
         std::string("\x55\x54\x40\x00", 4) + Block(Le(U, 8)),
         {true, false, false, false},
         TAbZip64Block::Absent,
         {}},
        {"block running past the field",
         std::string("\x01\x00\x10\x00", 4) + Le(U, 8),
         {true, false, false, false},
         TAbZip64Block::Absent,
         {}},
        {"second of two values missing", Block(Le(C, 8)), {false, true, true, false}, TAbZip64Block::Short, {}},
        {"disk cut short", Block(Le(O, 8) + Le(D, 2)), {false, false, true, true}, TAbZip64Block::Short, {}},
        {"empty block", Block(""), {true, false, false, false}, TAbZip64Block::Short, {}},
    };
    for (const Case& K : Cases) {
        TAbZip64Fields Got;
        EXPECT_EQ(AbZipReadZip64Block(K.Extra, K.Want, Got), K.Result) << K.What;
        if (K.Result != TAbZip64Block::Read) continue;
        EXPECT_EQ(Got.UncompressedSize, K.Expect.UncompressedSize) << K.What;
        EXPECT_EQ(Got.CompressedSize, K.Expect.CompressedSize) << K.What;
        EXPECT_EQ(Got.RelativeOffset, K.Expect.RelativeOffset) << K.What;
        EXPECT_EQ(Got.DiskNumberStart, K.Expect.DiskNumberStart) << K.What;
    }
}

// ---- Archives ---------------------------------------------------------------------------------------

// Each combination of marked fields: the item's values come from the block where the field is
// all ones, from the field elsewhere; the items extract and their local headers check.
TEST(Zip64Load, ItemValuesFromTheFieldsTheirMarkersSelect) {
    using namespace abtest;
    const uint8_t Combinations[] = {0,
                                    Z64Uncompressed,
                                    Z64Compressed,
                                    Z64Offset,
                                    Z64Disk,
                                    Z64Uncompressed | Z64Compressed,
                                    Z64Compressed | Z64Offset,
                                    Z64Uncompressed | Z64Offset | Z64Disk,
                                    Z64All};
    for (uint8_t Marked : Combinations) {
        const std::string What = "marked " + std::to_string(Marked);
        const auto Items = ThreeItems(Marked);
        auto A = Archive(MakeZip64(Items));
        A->OpenDirectory();
        ASSERT_EQ(A->Count(), 3) << What;
        uint64_t Offset = 0;
        for (int32_t I = 0; I < 3; ++I) {
            TAbZipItem& Item = *A->ItemAt(I);
            const std::string& Data = Items[size_t(I)].Data;
            EXPECT_EQ(Item.GetUncompressedSize(), Data.size()) << What;
            EXPECT_EQ(Item.GetCompressedSize(), Data.size()) << What;
            EXPECT_EQ(Item.RelativeOffset64(), Offset) << What;
            // The 32-bit field keeps what the record holds.
            EXPECT_EQ(Item.RelativeOffset(), (Marked & Z64Offset) ? 0xFFFFFFFFu : uint32_t(Offset)) << What;
            EXPECT_EQ(Item.DiskNumberStart(), 0) << What;
            EXPECT_EQ(Extract(*A, I), Data) << What;
            EXPECT_NO_THROW(A->VerifyItem(I)) << What;
            Offset += 30 + Item.RawFileName().size() + 20 + Data.size();
        }
    }
}

// Local headers: a Zip64 block with both sizes, zeros and a data descriptor with 8-byte sizes
// (zip writing to a pipe), or plain sizes; a local size that differs from the central one
// fails the check of the local header. A local header without a block may need a lower version
// than a central record that takes values from its block, and only then.
TEST(Zip64Load, LocalHeadersAgainstTheCentralRecords) {
    struct Case {
        const char* What;
        Z64Local Local;
        std::optional<uint64_t> LocalSize;
        uint8_t Marked;
        uint16_t LocalVersion;
        bool Checks;
    };
    const Case Cases[] = {
        {"block", Z64Local::Block, std::nullopt, abtest::Z64All, 45, true},
        {"descriptor", Z64Local::Descriptor, std::nullopt, abtest::Z64All, 45, true},
        {"plain", Z64Local::Plain, std::nullopt, abtest::Z64All, 45, true},
        {"block, size off", Z64Local::Block, 21, abtest::Z64All, 45, false},
        {"block, size 4 GB more", Z64Local::Block, 20 + (uint64_t(1) << 32), abtest::Z64All, 45, false},
        {"plain, size off", Z64Local::Plain, 19, abtest::Z64All, 45, false},
        {"plain, version 2.0, central offset from the block", Z64Local::Plain, std::nullopt, abtest::Z64Offset, 20,
         true},
        {"plain, version 2.0, nothing from a block", Z64Local::Plain, std::nullopt, 0, 20, false},
        {"plain, version 4.6", Z64Local::Plain, std::nullopt, abtest::Z64Offset, 46, false},
    };
    for (const Case& K : Cases) {
        auto Items = ThreeItems(K.Marked);
        Items[0].Local = K.Local;
        Items[0].LocalSize = K.LocalSize;
        Items[0].LocalVersion = K.LocalVersion;
        auto A = Archive(MakeZip64(Items));
        A->OpenDirectory();
        if (K.Checks) {
            EXPECT_NO_THROW(A->VerifyItem(0)) << K.What;
        } else {
            EXPECT_THROW(A->VerifyItem(0), EAbZipInvalidLFH) << K.What;
        }
        // Extraction asks only the central record.
        EXPECT_EQ(Extract(*A, 0), Items[0].Data) << K.What;
        EXPECT_EQ(Extract(*A, 2), Items[2].Data) << K.What;
    }
}

// The Zip64 end record gives the directory whether or not the end record's fields are markers;
// without it, an archive of Zip64 items whose end record holds plain values loads as ever.
TEST(Zip64Load, EndRecordsWithAndWithoutZip64) {
    struct Case {
        const char* What;
        bool Zip64End;
        bool MarkEnd;
        uint32_t TotalDisks;
    };
    for (const Case& K :
         {Case{"zip64 end, marked fields", true, true, 1}, Case{"zip64 end, plain fields", true, false, 1},
          Case{"zip64 end, marked fields, a locator counting no disks", true, true, 0},
          Case{"no zip64 end", false, false, 1}}) {
        Z64Layout L;
        L.Zip64End = K.Zip64End;
        L.MarkEnd = K.MarkEnd;
        L.TotalDisks = K.TotalDisks;
        auto A = Archive(MakeZip64(ThreeItems(abtest::Z64Offset), L));
        A->OpenDirectory();
        EXPECT_EQ(A->Count(), 3) << K.What;
        EXPECT_EQ(A->Info().IsZip64(), K.Zip64End) << K.What;
        EXPECT_EQ(A->Info().TotalEntries64(), 3u) << K.What;
        EXPECT_EQ(Extract(*A, 1), ThreeItems(0)[1].Data) << K.What;
    }
}

// An executable in front, the offsets counting from the file's start (as zip -A leaves them).
TEST(Zip64Load, BehindAnExecutableStub) {
    Z64Layout L;
    L.Stub = "MZ" + std::string(700, '\x90');
    auto A = Archive(MakeZip64(ThreeItems(abtest::Z64All), L));
    A->OpenDirectory();
    ASSERT_EQ(A->Count(), 3);
    EXPECT_TRUE(A->IsExecutable());
    EXPECT_EQ(A->StubSize(), 702);
    EXPECT_EQ(Extract(*A, 2), ThreeItems(0)[2].Data);
}

// A spanned set of three image files whose records are Zip64 ones: the items' disks come from
// their blocks (or their fields), the Zip64 end record names the disks of the directory.
TEST(Zip64Load, SpannedSetWithDisksInTheBlocks) {
    using namespace abtest;
    std::vector<Z64Item> Items = ThreeItems(Z64Disk | Z64Offset);
    Items.emplace_back();
    Items[3].Name = "last.bin";
    Items[3].Data = std::string(300, 'z');
    Items[3].Marked = Z64Disk;
    Items[1].StartsDisk = true;
    Items[1].Marked = Z64All;
    Items[2].Marked = 0;  // on disk 1, by its 16-bit field
    Items[3].StartsDisk = true;
    const std::vector<std::string> Disks = MakeZip64Disks(Items);
    ASSERT_EQ(Disks.size(), 3u);
    const std::string Dir = ScratchDir("zip64_spanned");
    const char* Names[] = {"/x.zip", "/x.z01", "/x.z02"};
    for (size_t I = 0; I < Disks.size(); ++I) WriteFile(Dir + Names[I], Disks[I]);

    TAbZipArchive A(Dir + "/x.zip", fmOpenRead);
    AbWireExtraction(A, TAbDecodeAheadUse::Off);
    A.OpenDirectory();
    EXPECT_TRUE(A.Spanned());
    ASSERT_EQ(A.Count(), 4);
    const uint16_t Disk[] = {0, 1, 1, 2};
    for (int32_t I = 0; I < 4; ++I) {
        EXPECT_EQ(A.ItemAt(I)->DiskNumberStart(), Disk[I]) << I;
        EXPECT_EQ(Extract(A, I), Items[size_t(I)].Data) << I;
        EXPECT_NO_THROW(A.VerifyItem(I)) << I;
    }
}

// More items than the end record's 16-bit count can hold: the Zip64 record's count drives the
// progress, which rises to 100 and never beyond.
TEST(Zip64Load, MoreItemsThanSixteenBitsCount) {
    std::vector<Z64Item> Items(70000);
    for (size_t I = 0; I < Items.size(); ++I) {
        Items[I].Name = std::to_string(I);
        Items[I].Marked = 0;
        Items[I].Local = Z64Local::Plain;
    }
    auto A = Archive(MakeZip64(Items));
    int Last = 0, Reports = 0;
    bool Rising = true;
    A->OnArchiveProgress = [&](TAbArchive&, uint8_t Progress, bool&) {
        Rising = Rising && Progress >= Last && Progress <= 100;
        Last = Progress;
        ++Reports;
    };
    A->OpenDirectory();
    EXPECT_EQ(A->Count(), 70000);
    EXPECT_EQ(A->ItemAt(69999)->GetFileName(), "69999");
    EXPECT_TRUE(Rising);
    EXPECT_EQ(Last, 100);
    EXPECT_GT(Reports, 0);
}

// Records that contradict the archive fail the load as other damage does, with the items read
// up to the damage.
TEST(Zip64LoadFailure, RecordsThatDoNotFitTheArchive) {
    const std::string Good = MakeZip64(ThreeItems(abtest::Z64All));
    const uint64_t Size = Good.size();
    struct Case {
        const char* What;
        std::function<void(Z64Layout&, std::vector<Z64Item>&)> Damage;
        int32_t ItemsBefore;
    };
    const std::vector<Case> Cases = {
        {"locator past the end", [&](Z64Layout& L, auto&) { L.EndOffset = Size + 100; }, 0},
        {"locator beyond 2^63", [](Z64Layout& L, auto&) { L.EndOffset = 0xFFFFFFFFFFFFFF00; }, 0},
        {"locator onto the directory", [](Z64Layout& L, auto&) { L.EndOffset = 0; }, 0},
        {"locator into itself", [&](Z64Layout& L, auto&) { L.EndOffset = Size - 22 - 20 - 30; }, 0},
        {"record signature", [](Z64Layout& L, auto&) { L.RecordSignature = 0x06054B50; }, 0},
        {"locator on another disk", [](Z64Layout& L, auto&) { L.LocatorDisk = 2; }, 0},
        {"record on another disk", [](Z64Layout& L, auto&) { L.RecordDisk = 1; }, 0},
        {"start disk after the last", [](Z64Layout& L, auto&) { L.StartDisk = 3; }, 0},
        {"record size past the locator", [](Z64Layout& L, auto&) { L.RecordSize = 100; }, 0},
        {"record size all ones", [](Z64Layout& L, auto&) { L.RecordSize = ~uint64_t(0); }, 0},
        {"record size too small", [](Z64Layout& L, auto&) { L.RecordSize = 20; }, 0},
        {"directory past the end", [&](Z64Layout& L, auto&) { L.DirectoryOffset = Size + 1; }, 0},
        {"directory beyond 2^63", [](Z64Layout& L, auto&) { L.DirectoryOffset = 0x8000000000000000; }, 0},
        {"directory into the zip64 record", [](Z64Layout& L, auto&) { L.DirectorySize = 1000; }, 0},
        {"directory size all ones", [](Z64Layout& L, auto&) { L.DirectorySize = ~uint64_t(0); }, 0},
        {"more items than the directory holds", [](Z64Layout& L, auto&) { L.Entries = L.EntriesOnDisk = 100; }, 0},
        {"a count of 2^40", [](Z64Layout& L, auto&) { L.Entries = L.EntriesOnDisk = uint64_t(1) << 40; }, 0},
        {"more on the disk than in all", [](Z64Layout& L, auto&) { L.EntriesOnDisk = 4; }, 0},
        {"offset missing from a block", [](auto&, std::vector<Z64Item>& I) { I[1].BlockCut = 12; }, 1},
        {"disk cut short", [](auto&, std::vector<Z64Item>& I) { I[2].BlockCut = 2; }, 2},
        {"a disk of 17 bits", [](auto&, std::vector<Z64Item>& I) { I[1].Disk = 0x10000u; }, 1},
    };
    for (const Case& K : Cases) {
        Z64Layout L;
        auto Items = ThreeItems(abtest::Z64All);
        K.Damage(L, Items);
        auto A = Archive(MakeZip64(Items, L));
        try {
            A->OpenDirectory();
            ADD_FAILURE() << K.What << ": loaded";
        } catch (const EAbZipInvalid& E) {
            EXPECT_STREQ(E.what(), "Invalid file - not a PKZip file") << K.What;
        } catch (const std::exception& E) {
            ADD_FAILURE() << K.What << ": " << E.what();
        }
        EXPECT_EQ(A->Status(), stInvalid) << K.What;
        EXPECT_EQ(A->Count(), K.ItemsBefore) << K.What;
    }
}

}  // namespace
