// Loading real archives: what Info-ZIP zip, 7-Zip and Python's zipfile wrote, and the DOS-era
// fixtures, field by field against Python's reading of the same files; executable stubs, spanned
// image sets, archive comments, decryption of real encrypted items; and every way loading can
// fail, including damaged and random input, which must end in the errors the loader names.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/AbCrc32.h"
#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/Zip64Writer.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;

namespace {

using abtest::ReadFileText;
using abtest::WriteFile;

std::string Data(const std::string& Rel) { return TestDataDir() + "/zipload/" + Rel; }

std::string Unhex(const std::string& H) {
    std::string Out;
    for (size_t I = 0; I + 1 < H.size(); I += 2) Out += static_cast<char>(std::stoi(H.substr(I, 2), nullptr, 16));
    return Out;
}

uint16_t Get16(const std::string& B, size_t At) {
    return static_cast<uint16_t>(static_cast<uint8_t>(B[At]) | (static_cast<uint8_t>(B[At + 1]) << 8));
}
uint32_t Get32(const std::string& B, size_t At) {
    return Get16(B, At) | (static_cast<uint32_t>(Get16(B, At + 2)) << 16);
}
void Put16(std::string& B, size_t At, uint16_t V) {
    B[At] = static_cast<char>(V & 0xFF);
    B[At + 1] = static_cast<char>(V >> 8);
}
void Put32(std::string& B, size_t At, uint32_t V) {
    Put16(B, At, static_cast<uint16_t>(V));
    Put16(B, At + 2, static_cast<uint16_t>(V >> 16));
}

// ---- The oracle files made with the archives ------------------------------------------------------

struct Expected {
    std::string Comment;
    std::vector<std::map<std::string, std::string>> Items;
};

Expected ReadOracle(const std::string& Name) {
    Expected E;
    std::istringstream In(ReadFileText(Name));
    std::string Line;
    size_t Count = 0;
    while (std::getline(In, Line)) {
        std::istringstream L(Line);
        std::string Key;
        L >> Key;
        if (Key == "comment") {
            std::string H;
            L >> H;
            E.Comment = Unhex(H);
        } else if (Key == "count") {
            L >> Count;
        } else if (Key == "item") {
            std::string Index, Field;
            L >> Index;
            std::map<std::string, std::string> Fields;
            while (L >> Field) {
                const size_t Eq = Field.find('=');
                Fields[Field.substr(0, Eq)] = Field.substr(Eq + 1);
            }
            E.Items.push_back(Fields);
        }
    }
    EXPECT_EQ(E.Items.size(), Count) << Name;
    return E;
}

uint32_t Num(const std::map<std::string, std::string>& F, const char* Key) {
    return static_cast<uint32_t>(std::stoul(F.at(Key)));
}

std::unique_ptr<TAbZipArchive> Open(const std::string& Name) {
    auto A = std::make_unique<TAbZipArchive>(Name, fmOpenRead | fmShareDenyWrite);
    A->OpenDirectory();
    return A;
}

void CompareWithOracle(TAbZipArchive& A, const Expected& E, const std::string& What) {
    EXPECT_EQ(A.Status(), stIdle) << What;
    EXPECT_FALSE(A.IsDirty()) << What;
    EXPECT_EQ(A.ZipfileComment(), E.Comment) << What;
    ASSERT_EQ(A.Count(), static_cast<int32_t>(E.Items.size())) << What;
    for (int32_t I = 0; I < A.Count(); ++I) {
        const auto& F = E.Items[static_cast<size_t>(I)];
        TAbZipItem& Item = *A.ItemAt(I);
        const std::string At = What + " item " + std::to_string(I);
        EXPECT_EQ(Item.RawFileName(), Unhex(F.at("raw"))) << At;
        EXPECT_EQ(Item.GetFileName(), std::string(Unhex(F.at("name8")))) << At;
        std::string Disk = Item.GetFileName();
        FixSlashes(Disk);
        EXPECT_EQ(Item.DiskFileName(), Disk) << At;
        EXPECT_EQ(Item.GeneralPurposeBitFlag(), Num(F, "flag")) << At;
        EXPECT_EQ(Item.CompressionMethod(), Num(F, "method")) << At;
        EXPECT_EQ(Item.GetLastModFileTime(), Num(F, "time")) << At;
        EXPECT_EQ(Item.GetLastModFileDate(), Num(F, "date")) << At;
        EXPECT_EQ(Item.GetCRC32(), Num(F, "crc")) << At;
        EXPECT_EQ(Item.GetCompressedSize(), Num(F, "csize")) << At;
        EXPECT_EQ(Item.GetUncompressedSize(), Num(F, "usize")) << At;
        EXPECT_EQ(Item.GetExternalFileAttributes(), Num(F, "ext")) << At;
        EXPECT_EQ(Item.VersionMadeBy(), Num(F, "madeby")) << At;
        EXPECT_EQ(Item.VersionNeededToExtract() & 0xFF, Num(F, "needed")) << At;
        EXPECT_EQ(Item.RelativeOffset(), Num(F, "offset")) << At;
        EXPECT_EQ(Item.DiskNumberStart(), Num(F, "disk")) << At;
        EXPECT_EQ(Item.FileComment(), Unhex(F.at("comment"))) << At;
        EXPECT_EQ(Item.GetIsEncrypted(), (Num(F, "flag") & 1) != 0) << At;
        EXPECT_EQ(Item.Action(), iaNone) << At;
    }
}

// ---- Archives of other writers --------------------------------------------------------------------

TEST(ZipLoad, PeerArchivesMatchTheOracle) {
    for (const char* Name : {"izip-plain.zip", "izip-pw.zip", "izip-pw-stored.zip", "izip-comment.zip",
                             "izip-names.zip", "7z.zip", "7z-pw.zip", "py.zip", "py-stream.zip", "sfx.exe"}) {
        auto A = Open(Data(Name));
        CompareWithOracle(*A, ReadOracle(Data(std::string(Name) + ".expect")), Name);
        EXPECT_FALSE(A->Spanned()) << Name;
    }
}

TEST(ZipLoad, FixtureArchivesMatchTheOracle) {
    for (const char* Name : {"pkzip/PKZ110EI.ZIP", "pkzip/PKZ204E0.ZIP", "pkzip/PKZ204EX.ZIP", "pkzip/PKZ80B4.ZIP",
                             "legacy/HWIMPODE.ZIP", "legacy/HWREDUCE.ZIP", "legacy/HWSHRINK.ZIP",
                             "legacy/example-i.zip", "legacy/example-r.zip", "legacy/example-s.zip"}) {
        std::string Oracle = Name;
        Oracle[Oracle.find('/')] = '_';
        auto A = Open(FixturesDir() + "/" + Name);
        CompareWithOracle(*A, ReadOracle(Data("fixtures/" + Oracle + ".expect")), Name);
    }
}

TEST(ZipLoad, ImplodeSettingsOfTheFixtures) {
    auto Two = Open(FixturesDir() + "/legacy/example-i.zip");
    EXPECT_EQ(Two->ItemAt(0)->CompressionMethod(), 6);
    EXPECT_EQ(Two->ItemAt(0)->ImplodeDictionarySize(), 1);
    EXPECT_EQ(Two->ItemAt(0)->ImplodeTreeCount(), 2);
    auto Three = Open(FixturesDir() + "/legacy/HWIMPODE.ZIP");
    EXPECT_EQ(Three->ItemAt(0)->ImplodeDictionarySize(), 2);
    EXPECT_EQ(Three->ItemAt(0)->ImplodeTreeCount(), 3);
}

// Info-ZIP zip on Unix stores UTF-8 names without setting bit 11.
TEST(ZipLoad, NamesOutsideAscii) {
    auto Z = Open(Data("izip-names.zip"));
    ASSERT_EQ(Z->Count(), 3);
    EXPECT_EQ(Z->ItemAt(0)->GeneralPurposeBitFlag() & 0x800, 0);
    EXPECT_EQ(Z->ItemAt(0)->VersionMadeBy() >> 8, 3);
    EXPECT_EQ(Z->ItemAt(0)->GetFileName(), std::string("gr\xC3\xBC\xC3\x9F"
                                                       "e.txt"));
    EXPECT_EQ(Z->ItemAt(1)->GetFileName(), std::string("\xE6\x97\xA5\xE6\x9C\xAC.txt"));
    // 7-Zip and Python mark such names with bit 11.
    auto P = Open(Data("py.zip"));
    EXPECT_NE(P->ItemAt(4)->GeneralPurposeBitFlag() & 0x800, 0);
    EXPECT_EQ(P->ItemAt(4)->GetFileName(), std::string("gr\xC3\xBC\xC3\x9F"
                                                       "e.txt"));
    // The name index finds items by their converted names.
    EXPECT_EQ(Z->ItemList().IndexOfName(std::string("GR\xC3\xBC\xC3\x9F"
                                                    "E.TXT")),
              0);
    EXPECT_EQ(Z->ItemList().IndexOfName("A.TXT"), 2);
    // Letters outside ASCII are compared byte for byte: an upper-case U-umlaut is another name.
    EXPECT_EQ(Z->ItemList().IndexOfName("GR\xC3\x9C\xC3\x9F"
                                        "E.TXT"),
              -1);
}

TEST(ZipLoad, ProgressWhileReadingTheDirectory) {
    auto A = std::make_unique<TAbZipArchive>(Data("izip-plain.zip"), fmOpenRead | fmShareDenyWrite);
    std::vector<int> Reports;
    A->OnArchiveProgress = [&](TAbArchive& Sender, uint8_t Progress, bool&) {
        EXPECT_EQ(Sender.Status(), stBusy);
        Reports.push_back(Progress);
    };
    A->OpenDirectory();
    const int N = A->Count();
    ASSERT_GE(N, 3);
    std::vector<int> Wanted;
    for (int I = 1; I <= N; ++I) Wanted.push_back(I * 100 / N);
    Wanted.push_back(100);
    EXPECT_EQ(Reports, Wanted);
}

// Data descriptors (bit 3) and zero sizes in the local headers: the directory is what counts.
TEST(ZipLoad, DataDescriptorArchiveFromAPipe) {
    auto A = Open(Data("py-stream.zip"));
    ASSERT_EQ(A->Count(), 3);
    for (int32_t I = 0; I < 3; ++I) {
        TAbZipItem& Item = *A->ItemAt(I);
        EXPECT_NE(Item.GeneralPurposeBitFlag() & 8, 0);
        TAbZipLocalFileHeader Local;
        A->Stream()->Seek(static_cast<int32_t>(Item.RelativeOffset()), soFromBeginning);
        Local.ReadFrom(*A->Stream());
        EXPECT_EQ(Local.CRC32(), 0u);
        EXPECT_EQ(Local.CompressedSize(), 0u);
    }
    EXPECT_EQ(A->ItemAt(0)->GetUncompressedSize(), 300u);
}

TEST(ZipLoad, ExecutableStubBeforeTheArchive) {
    auto A = Open(Data("sfx.exe"));
    EXPECT_TRUE(A->IsExecutable());
    const int32_t Stub = static_cast<int32_t>(ReadFileText(Data("stub.bin")).size());
    EXPECT_EQ(A->StubSize(), Stub);
    uint32_t Lowest = 0xFFFFFFFF;
    for (int32_t I = 0; I < A->Count(); ++I) Lowest = std::min(Lowest, A->ItemAt(I)->RelativeOffset());
    EXPECT_EQ(static_cast<int32_t>(Lowest), Stub);
    auto Plain = Open(Data("izip-plain.zip"));
    EXPECT_FALSE(Plain->IsExecutable());
    EXPECT_EQ(Plain->StubSize(), 0);
}

TEST(ZipLoad, ArchiveComment) {
    auto A = Open(Data("izip-comment.zip"));
    // zip stores the comment's line ends as CR LF.
    EXPECT_EQ(A->ZipfileComment(), "An archive comment\r\nover two lines");
    EXPECT_EQ(A->Info().ZipfileCommentLength(), 34);
}

// Names stored without the UTF-8 flag in the code page the archive is told (a Russian DOS
// archive, code page 866), and otherwise in the OEM code page.
TEST(ZipLoad, NamesInTheCodePageTheArchiveIsTold) {
    const std::string Dir = ScratchDir("zipload_name_code_page");
    auto Plain = [](const std::string& Name) {
        abtest::Z64Item I;
        I.Name = Name;
        I.Data = "x";
        I.Marked = 0;
        I.CentralBlock = false;
        I.Local = abtest::Z64Local::Plain;
        I.LocalVersion = 20;
        return I;
    };
    abtest::Z64Layout L;
    L.Zip64End = false;
    L.MarkEnd = false;
    const std::string Russian = "\x8f\xe0\xa8\xa2\xa5\xe2/\x8e\xe2\xe7\xa5\xe2.txt";  // Привет/Отчет.txt
    const std::string Path = Dir + "/cp866.zip";
    WriteFile(Path, abtest::MakeZip64({Plain(Russian)}, L));
    for (const auto& [Given, Want] : std::vector<std::pair<std::string, std::string>>{
             {"866", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82/\xD0\x9E\xD1\x82\xD1\x87\xD0\xB5\xD1\x82.txt"},
             {"", plat::OemToUtf8(Russian)}}) {
        SCOPED_TRACE(Given);
        auto A = std::make_unique<TAbZipArchive>(Path, fmOpenRead | fmShareDenyWrite);
        A->SetNameCodePage(plat::CodePageName(Given));
        A->OpenDirectory();
        ASSERT_EQ(A->Count(), 1);
        EXPECT_EQ(A->ItemAt(0)->GetFileName(), Want);
        std::string Disk = Want;
        FixSlashes(Disk);
        EXPECT_EQ(A->ItemAt(0)->DiskFileName(), Disk);
        EXPECT_EQ(A->ItemAt(0)->RawFileName(), Russian);
    }
}

// ---- Spanned sets -----------------------------------------------------------------------------------

TEST(ZipSpanned, LoadsFromTheFirstImageWithoutHandlers) {
    // Read before the archive opens them: images are opened without sharing.
    std::vector<std::string> Images;
    for (const char* N : {"span/x.zip", "span/x.z01", "span/x.z02", "span/x.z03"})
        Images.push_back(ReadFileText(Data(N)));
    auto A = Open(Data("span/x.zip"));
    EXPECT_TRUE(A->Spanned());
    EXPECT_EQ(A->CurrentDisk(), 3);
    CompareWithOracle(*A, ReadOracle(Data("span/x.zip.expect")), "span");
    EXPECT_EQ(A->ItemAt(0)->DiskNumberStart(), 0);
    EXPECT_EQ(A->ItemAt(1)->DiskNumberStart(), 3);
    EXPECT_EQ(A->ArchiveName(), Data("span/x.zip"));  // the name stays that of the first
    EXPECT_EQ(A->Stream()->GetSize(), static_cast<int32_t>(Images[3].size()));

    // Later disks are opened by number: 0 is the archive's own name, n the image x.z0n.
    for (int32_t Disk : {0, 1, 2, 3}) {
        A->OpenSpanDisk(Disk);
        A->SetCurrentDisk(static_cast<uint16_t>(Disk));
        const std::string Want = Images[static_cast<size_t>(Disk)].substr(0, 16);
        std::string Got(16, '\0');
        A->Stream()->Seek(0, soFromBeginning);
        A->Stream()->ReadBuffer(&Got[0], 16);
        EXPECT_EQ(Got, Want) << Disk;
        EXPECT_TRUE(A->OwnsStream());
    }
    EXPECT_THROW(A->OpenSpanDisk(4), EAbFileNotFound);
    EXPECT_EQ(A->Stream(), nullptr);
}

// The same set as zip -s, WinZip and PKZip name split parts: x.z01, x.z02, x.z03 for disks 0 to
// 2, and x.zip, the last disk, which is the file opened.
TEST(ZipSpanned, LoadsFromTheLastPartAsSplitSetsAreNamed) {
    const std::string Dir = ScratchDir("zipload_split_names");
    const char* Own[] = {"x.zip", "x.z01", "x.z02", "x.z03"};
    const char* Split[] = {"x.z01", "x.z02", "x.z03", "x.zip"};
    std::vector<std::string> Images;
    for (int I = 0; I < 4; ++I) {
        fs::copy_file(Data(std::string("span/") + Own[I]), Dir + "/" + Split[I]);
        Images.push_back(ReadFileText(Dir + "/" + Split[I]));
    }
    auto A = Open(Dir + "/x.zip");
    EXPECT_TRUE(A->Spanned());
    EXPECT_TRUE(A->OpenedLastDisk());
    EXPECT_EQ(A->CurrentDisk(), 3);
    CompareWithOracle(*A, ReadOracle(Data("span/x.zip.expect")), "split names");
    for (int32_t Disk : {3, 0, 1, 2}) {
        A->OpenSpanDisk(Disk);
        A->SetCurrentDisk(static_cast<uint16_t>(Disk));
        std::string Got(16, '\0');
        A->Stream()->Seek(0, soFromBeginning);
        A->Stream()->ReadBuffer(&Got[0], 16);
        EXPECT_EQ(Got, Images[static_cast<size_t>(Disk)].substr(0, 16)) << Disk;
    }
    EXPECT_THROW(A->OpenSpanDisk(4), EAbFileNotFound);
    // The last part's own name is disk 3, whatever the stream is named by -1.
    A->OpenSpanDisk(-1);
    ASSERT_NE(A->Stream(), nullptr);
    EXPECT_EQ(A->Stream()->GetSize(), static_cast<int32_t>(Images[3].size()));
    // A part gone: the disk's items fail, the set still opens since the directory is in x.zip.
    fs::remove(Dir + "/x.z02");
    auto B = Open(Dir + "/x.zip");
    EXPECT_EQ(B->Count(), 2);
    EXPECT_THROW(B->OpenSpanDisk(1), EAbFileNotFound);
}

// An end record that says it stands on a later disk than the first makes the file opened the
// last disk of a split set as zip -s names its parts (x.z01 for disk 0, ...): the directory is
// read from the file alone when it lies there, and other disks only when an item needs them.
TEST(ZipSpanned, AFileWhoseEndRecordIsOnALaterDiskIsTheLastOfASplitSet) {
    auto A = Open(Data("span/x.z03"));
    EXPECT_TRUE(A->Spanned());
    EXPECT_TRUE(A->OpenedLastDisk());
    EXPECT_EQ(A->Count(), 2);
    EXPECT_EQ(A->CurrentDisk(), 3);
    // Disk 3 is the file opened itself; a disk after it is in no file.
    A->OpenSpanDisk(3);
    ASSERT_NE(A->Stream(), nullptr);
    EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(*A->Stream()) != -1, true);
    EXPECT_THROW(A->OpenSpanDisk(4), EAbFileNotFound);
}

TEST(ZipSpanned, ImageHandlerNamesTheImages) {
    auto A = std::make_unique<TAbZipArchive>(Data("span/x.zip"), fmOpenRead | fmShareDenyWrite);
    std::vector<std::pair<int32_t, std::string>> Asked;
    A->OnRequestImage = [&](TAbArchive& Sender, int32_t ImageNumber, std::string& ImageName, bool& Abort) {
        EXPECT_EQ(&Sender, A.get());
        EXPECT_FALSE(Abort);
        Asked.emplace_back(ImageNumber, ImageName);
        ImageName = Data("span/x.z03");
    };
    A->OpenDirectory();
    EXPECT_TRUE(A->Spanned());
    EXPECT_EQ(A->Count(), 2);
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].first, -1);
    EXPECT_EQ(Asked[0].second, Data("span/x.zip"));
}

TEST(ZipSpanned, MissingImage) {
    const std::string Dir = ScratchDir("zipload_span_missing");
    for (const char* N : {"x.zip", "x.z01", "x.z03"}) fs::copy_file(Data(std::string("span/") + N), Dir + "/" + N);
    auto A = std::make_unique<TAbZipArchive>(Dir + "/x.zip", fmOpenRead);
    try {
        A->OpenDirectory();
        FAIL() << "no error";
    } catch (const EAbFileNotFound& E) {
        EXPECT_STREQ(E.what(), "File not found");
    }
    EXPECT_EQ(A->Status(), stInvalid);
    EXPECT_EQ(A->Stream(), nullptr);
}

TEST(ZipSpanned, DiskRequests) {
    auto A = Open(Data("izip-plain.zip"));
    std::vector<int> Asked;
    A->OnRequestNthDisk = [&](TAbArchive& Sender, uint8_t DiskNumber, bool& Abort) {
        EXPECT_EQ(&Sender, A.get());
        EXPECT_FALSE(Abort);
        Asked.push_back(DiskNumber);
        Abort = DiskNumber == 2;
    };
    A->OnRequestLastDisk = [&](TAbArchive&, bool& Abort) {
        Asked.push_back(-1);
        Abort = true;
    };
    A->OnRequestBlankDisk = [&](TAbArchive&, bool& Abort) {
        Asked.push_back(-2);
        Abort = false;
    };
    bool Abort = true;
    A->RequestNthDisk(1, Abort);
    EXPECT_FALSE(Abort);
    A->RequestNthDisk(2, Abort);
    EXPECT_TRUE(Abort);
    A->RequestLastDisk(Abort);
    EXPECT_TRUE(Abort);
    EXPECT_FALSE(A->Spanned());
    A->RequestBlankDisk(Abort);
    EXPECT_FALSE(Abort);
    EXPECT_TRUE(A->Spanned());  // asking for a blank disk means writing a spanned set
    EXPECT_EQ(Asked, (std::vector<int>{1, 2, -1, -2}));
}

// ---- Failures of loading: each leaves the archive invalid ------------------------------------------

struct NoOtherError {};

// Loading must fail with E (or Or, where two outcomes are right) and leave the archive invalid.
template <typename E, typename Or = NoOtherError>
void ExpectLoadFailure(TAbZipArchive& A, const char* Text, const std::string& What) {
    try {
        A.OpenDirectory();
        ADD_FAILURE() << What << ": loaded";
    } catch (const E& Err) {
        if (Text != nullptr) {
            EXPECT_STREQ(Err.what(), Text) << What;
        }
    } catch (const Or&) {
    } catch (const std::exception& Err) {
        ADD_FAILURE() << What << ": " << Err.what();
    }
    EXPECT_EQ(A.Status(), stInvalid) << What;
    EXPECT_THROW(A.ExtractMatching("*.*"), EAbNoArchive) << What;
}

TEST(ZipLoadFailure, NoEndRecordInAStreamThatIsNoFile) {
    auto* Mem = new TMemoryStream;
    const std::string Bytes = "PK\x03\x04 not really an archive, and no end record anywhere in it at all";
    Mem->Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    TAbZipArchive A(Mem, true, "memory.zip");
    ExpectLoadFailure<EAbZipBadSpanStream>(A, "Spanned archives must be opened as file streams", "memory");
}

TEST(ZipLoadFailure, NoEndRecordAndNoPK) {
    const std::string Dir = ScratchDir("zipload_nopk");
    std::string Bytes(1000, 'x');
    Bytes[0] = 'M';
    Bytes[1] = 'Z';
    WriteFile(Dir + "/mz.zip", Bytes);
    TAbZipArchive A(Dir + "/mz.zip", fmOpenRead);
    ExpectLoadFailure<EAbZipInvalid>(A, "Invalid file - not a PKZip file", "MZ without end record");
    WriteFile(Dir + "/one.zip", "P");
    TAbZipArchive B(Dir + "/one.zip", fmOpenRead);
    ExpectLoadFailure<EAbZipInvalid>(B, "Invalid file - not a PKZip file", "one byte");
}

// 22 bytes of end record alone are not searched (no window starts at 0), so the file is taken
// for the first disk of a spanned set whose images do not exist.
TEST(ZipLoadFailure, EndRecordAloneIsTakenForASpannedSet) {
    const std::string Dir = ScratchDir("zipload_eocd_only");
    std::string Eocd(22, '\0');
    Put32(Eocd, 0, 0x06054B50);
    WriteFile(Dir + "/x.zip", Eocd);
    TAbZipArchive A(Dir + "/x.zip", fmOpenRead);
    ExpectLoadFailure<EAbFileNotFound>(A, "File not found", "end record only");
    EXPECT_FALSE(A.Spanned());
    EXPECT_EQ(A.Stream(), nullptr);
}

TEST(ZipLoadFailure, CentralDirectoryOffsetToALocalHeader) {
    const std::string Dir = ScratchDir("zipload_offset");
    std::string Bytes = ReadFileText(Data("izip-plain.zip"));
    const size_t Eocd = Bytes.rfind(std::string("PK\x05\x06", 4));
    Put32(Bytes, Eocd + 16, 0);
    WriteFile(Dir + "/a.zip", Bytes);
    TAbZipArchive A(Dir + "/a.zip", fmOpenRead);
    // The local header read as a directory record: a wrong signature, or lengths (taken from
    // the wrong places) that claim more than the file holds.
    ExpectLoadFailure<EAbZipInvalid, EReadError>(A, "Invalid file - not a PKZip file", "offset 0");
    EXPECT_EQ(A.Count(), 0);
}

// The items read before a bad record stay with the archive.
TEST(ZipLoadFailure, BadRecordInTheMiddleKeepsTheItemsBefore) {
    const std::string Dir = ScratchDir("zipload_badrecord");
    std::string Bytes = ReadFileText(Data("izip-plain.zip"));
    const size_t Eocd = Bytes.rfind(std::string("PK\x05\x06", 4));
    size_t Central = Get32(Bytes, Eocd + 16);
    for (int I = 0; I < 2; ++I)
        Central += 46 + Get16(Bytes, Central + 28) + Get16(Bytes, Central + 30) + Get16(Bytes, Central + 32);
    Bytes[Central + 2] = 'X';  // the third record's signature
    WriteFile(Dir + "/a.zip", Bytes);
    TAbZipArchive A(Dir + "/a.zip", fmOpenRead);
    int Loads = 0;
    A.OnLoad = [&](TAbArchive&) { ++Loads; };
    ExpectLoadFailure<EAbZipInvalid>(A, nullptr, "third record");
    EXPECT_EQ(A.Count(), 2);
    EXPECT_EQ(Loads, 1);
}

TEST(ZipLoadFailure, RecordRunningPastTheEnd) {
    const std::string Dir = ScratchDir("zipload_pastend");
    const std::string Good = ReadFileText(Data("izip-plain.zip"));
    const size_t Eocd = Good.rfind(std::string("PK\x05\x06", 4));
    {
        // The directory said to start 10 bytes before the end record: 32 bytes for a 46-byte record.
        std::string Bytes = Good;
        Put32(Bytes, Eocd + 16, static_cast<uint32_t>(Eocd - 10));
        WriteFile(Dir + "/a.zip", Bytes);
        TAbZipArchive A(Dir + "/a.zip", fmOpenRead);
        ExpectLoadFailure<EReadError>(A, "Stream read error", "short record");
    }
    {
        // A name length that claims far more than the file holds.
        std::string Bytes = Good;
        Put16(Bytes, Get32(Good, Eocd + 16) + 28, 0xFFFF);
        WriteFile(Dir + "/b.zip", Bytes);
        TAbZipArchive A(Dir + "/b.zip", fmOpenRead);
        ExpectLoadFailure<EReadError>(A, "Stream read error", "long name");
    }
    {
        // An end record whose comment runs past the end.
        std::string Bytes = Good;
        Put16(Bytes, Eocd + 20, 500);
        WriteFile(Dir + "/c.zip", Bytes);
        TAbZipArchive A(Dir + "/c.zip", fmOpenRead);
        ExpectLoadFailure<EReadError>(A, "Stream read error", "long comment");
    }
}

TEST(ZipLoadFailure, UserAborts) {
    {
        auto A = std::make_unique<TAbZipArchive>(Data("izip-plain.zip"), fmOpenRead | fmShareDenyWrite);
        A->OnArchiveProgress = [](TAbArchive&, uint8_t, bool& Abort) { Abort = true; };
        ExpectLoadFailure<EAbUserAbort>(*A, "Process aborted by user", "progress");
        EXPECT_EQ(A->Count(), 1);
    }
    {
        auto A = std::make_unique<TAbZipArchive>(Data("span/x.zip"), fmOpenRead | fmShareDenyWrite);
        A->OnRequestImage = [](TAbArchive&, int32_t, std::string&, bool& Abort) { Abort = true; };
        ExpectLoadFailure<EAbUserAbort>(*A, "Process aborted by user", "image handler");
        EXPECT_EQ(A->Stream(), nullptr);
    }
}

// The comment's copy of the signature lies nearer the end, so it is the one taken; its directory
// offset then leads to a local header.
TEST(ZipLoadFailure, CommentHoldingTheEndRecordSignature) {
    const std::string Bytes = ReadFileText(Data("comment-sig.zip"));  // before the archive holds it
    const std::string Sig("PK\x05\x06", 4);
    const size_t Real = Bytes.find(Sig), InComment = Bytes.rfind(Sig);
    ASSERT_LT(Real, InComment);
    TAbZipArchive A(Data("comment-sig.zip"), fmOpenRead | fmShareDenyWrite);
    ExpectLoadFailure<EAbZipInvalid, EReadError>(A, "Invalid file - not a PKZip file", "signature in comment");
    EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(*A.Stream()), static_cast<int32_t>(InComment));
}

// zip writing to a pipe leaves Zip64 records between the directory and the end record, and in
// the local header a Zip64 block of zero sizes, with a data descriptor after the data.
TEST(ZipLoad, Zip64RecordsOfAPipe) {
    auto A = abtest::OpenZip(Data("izip-pipe.zip"));
    ASSERT_EQ(A->Count(), 1);
    EXPECT_TRUE(A->Info().IsZip64());
    EXPECT_EQ(A->ItemAt(0)->GetUncompressedSize(), 2u);
    EXPECT_EQ(abtest::ExtractToMemory(*A, 0), (std::vector<uint8_t>{'x', '\n'}));
    EXPECT_NO_THROW(A->VerifyItem(0));
}

// ---- Damaged and random input: the named errors, never a crash or a hang -----------------------------

// Loads, or fails with one of the loader's errors and an invalid archive.
void LoadAnything(const std::string& File, const std::string& What) {
    TAbZipArchive A(File, fmOpenRead);
    try {
        A.OpenDirectory();
        EXPECT_EQ(A.Status(), stIdle) << What;
    } catch (const EAbZipInvalid&) {
    } catch (const EReadError&) {
    } catch (const EAbFileNotFound&) {
    } catch (const std::exception& E) {
        ADD_FAILURE() << What << ": unexpected " << E.what();
    }
    if (A.Status() != stIdle) {
        EXPECT_EQ(A.Status(), stInvalid) << What;
    }
}

TEST(ZipLoadRobustness, EveryTruncation) {
    const std::string Dir = ScratchDir("zipload_trunc");
    const std::string Good = ReadFileText(Data("py.zip"));
    for (size_t Len = 0; Len <= Good.size(); ++Len) {
        const std::string File = Dir + "/t.zip";
        WriteFile(File, Good.substr(0, Len));
        LoadAnything(File, "length " + std::to_string(Len));
    }
}

TEST(ZipLoadRobustness, DirectoryOffsetAnywhere) {
    const std::string Dir = ScratchDir("zipload_anyoffset");
    const std::string Good = ReadFileText(Data("izip-comment.zip"));
    const size_t Eocd = Good.rfind(std::string("PK\x05\x06", 4));
    const uint32_t Real = Get32(Good, Eocd + 16);
    std::vector<uint32_t> Offsets;
    for (uint32_t O = 0; O < Good.size() + 40; ++O) Offsets.push_back(O);
    for (uint32_t O : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) Offsets.push_back(O);
    int Loaded = 0;
    for (uint32_t O : Offsets) {
        std::string Bytes = Good;
        Put32(Bytes, Eocd + 16, O);
        WriteFile(Dir + "/o.zip", Bytes);
        TAbZipArchive A(Dir + "/o.zip", fmOpenRead);
        try {
            A.OpenDirectory();
            ++Loaded;
            // Pointing at the end record itself is a directory without records.
            EXPECT_TRUE(O == Real || (O == Eocd && A.Count() == 0)) << O;
            if (O == Real) {
                EXPECT_EQ(A.Count(), 1);
            }
        } catch (const EAbZipInvalid&) {
        } catch (const EReadError&) {
        } catch (const std::exception& E) {
            ADD_FAILURE() << O << ": " << E.what();
        }
    }
    EXPECT_EQ(Loaded, 2);
}

TEST(ZipLoadRobustness, RandomBytes) {
    const std::string Dir = ScratchDir("zipload_random");
    std::mt19937 Gen(12345);
    for (int Round = 0; Round < 300; ++Round) {
        std::string Bytes(static_cast<size_t>(Gen() % 3000), '\0');
        for (auto& C : Bytes) C = static_cast<char>(Gen());
        // Many rounds plant the signatures the loader looks for, with random fields around them.
        if (Round % 3 != 0 && Bytes.size() > 60) {
            Bytes.replace(0, 2, "PK");
            const size_t At = Bytes.size() - 22 - Gen() % 30;
            Bytes.replace(At, 4, std::string("PK\x05\x06", 4));
            if (Round % 2 == 0) Put32(Bytes, At + 16, static_cast<uint32_t>(Gen() % Bytes.size()));
            if (Round % 5 == 0) Put16(Bytes, At + 20, static_cast<uint16_t>(Bytes.size() - At - 22));
            for (int K = 0; K < 3; ++K) {
                const size_t C = Gen() % (Bytes.size() - 4);
                Bytes.replace(C, 4, std::string("PK\x01\x02", 4));
            }
        }
        WriteFile(Dir + "/r.zip", Bytes);
        LoadAnything(Dir + "/r.zip", "round " + std::to_string(Round));
    }
}

// ---- Decryption of real encrypted items ----------------------------------------------------------------

// Decrypts a stored, encrypted item with its archive's settings, as the unzip driver does.
std::string DecryptStored(TAbZipArchive& A, int32_t Index) {
    TAbZipItem& Item = *A.ItemAt(Index);
    A.Stream()->Seek(static_cast<int32_t>(Item.RelativeOffset()), soFromBeginning);
    TAbZipLocalFileHeader Local;
    Local.ReadFrom(*A.Stream());
    TAbDecryptor& D = A.AttachDecoder(Item);
    D.ReadEncryptionHeader();
    std::string Plain(Item.GetCompressedSize() - 12, '\0');
    if (!Plain.empty()) {
        A.Stream()->ReadBuffer(&Plain[0], static_cast<int32_t>(Plain.size()));
        D.DecodeBuffer(&Plain[0], static_cast<int32_t>(Plain.size()));
    }
    return Plain;
}

TEST(ZipDecryption, InfoZipItemsCheckedByTheFileTime) {
    auto A = Open(Data("izip-pw-stored.zip"));
    A->SetPassword("secret");
    for (int32_t I = 0; I < A->Count(); ++I) {
        TAbZipItem& Item = *A->ItemAt(I);
        ASSERT_EQ(Item.GeneralPurposeBitFlag() & 9, 9) << I;  // encrypted, data descriptor
        ASSERT_NE(Item.GetCRC32() >> 24, Item.GetLastModFileTime() >> 8u) << I;
        const std::string Plain = DecryptStored(*A, I);
        EXPECT_EQ(Plain, ReadFileText(Data("src/" + Item.GetFileName()))) << I;
        uint32_t Crc = 0xFFFFFFFF;
        UpdateCRC32(Crc, Plain.data(), static_cast<uint32_t>(Plain.size()));
        EXPECT_EQ(~Crc, Item.GetCRC32()) << I;

        // Without the time check the right password fails: the mend is what makes these load.
        A->Stream()->Seek(static_cast<int32_t>(Item.RelativeOffset()), soFromBeginning);
        TAbZipLocalFileHeader Local;
        Local.ReadFrom(*A->Stream());
        TAbZDecoder CrcOnly("secret", A->Stream(), Item.GetCRC32(), true);
        EXPECT_THROW(CrcOnly.ReadEncryptionHeader(), EAbZipInvalidPassword) << I;
    }
}

TEST(ZipDecryption, HeadersOfDeflatedAndEmptyItems) {
    for (const char* Name : {"izip-pw.zip", "7z-pw.zip"}) {
        auto A = Open(Data(Name));
        A->SetPassword("secret");
        for (int32_t I = 0; I < A->Count(); ++I) {
            TAbZipItem& Item = *A->ItemAt(I);
            A->Stream()->Seek(static_cast<int32_t>(Item.RelativeOffset()), soFromBeginning);
            TAbZipLocalFileHeader Local;
            Local.ReadFrom(*A->Stream());
            const int32_t DataStart = A->Stream()->GetPosition();
            EXPECT_TRUE(A->AttachDecoder(Item).ReadEncryptionHeader()) << Name << " " << I;
            EXPECT_EQ(A->Stream()->GetPosition(), DataStart + 12);
        }
    }
}

TEST(ZipDecryption, WrongPasswordsAndTheirAttempts) {
    // The header check tests one byte: a wrong password gets through it once in 256, and the
    // archive's header bytes are random, made anew with the test data. The wrong passwords
    // used are the first ones this archive's check refuses.
    std::vector<std::string> Refused;
    for (int N = 0; N < 1000 && Refused.size() < 2; ++N) {
        auto Probe = Open(Data("izip-pw-stored.zip"));
        Probe->SetPassword("wrong " + std::to_string(N));
        Probe->SetPasswordRetries(1);
        try {
            DecryptStored(*Probe, 0);
        } catch (const EAbZipInvalidPassword&) {
            Refused.push_back("wrong " + std::to_string(N));
        }
    }
    ASSERT_EQ(Refused.size(), 2u);
    struct Case {
        const char* What;
        bool Handler;
        uint8_t Retries;
        const char* HandlerGives;  // nullptr: leaves the password
        bool Passes;
        int Calls;
    };
    const Case Cases[] = {
        {"no handler", false, 3, nullptr, false, 0},
        {"handler keeps the password", true, 3, nullptr, false, 3},
        {"handler keeps it, 5 retries", true, 5, nullptr, false, 5},
        {"handler gives the right one", true, 3, "secret", true, 1},
        {"handler gives another wrong one", true, 2, Refused[1].c_str(), false, 2},
    };
    for (const Case& C : Cases) {
        auto A = Open(Data("izip-pw-stored.zip"));
        A->SetPassword(Refused[0]);
        A->SetPasswordRetries(C.Retries);
        int Calls = 0;
        if (C.Handler) {
            A->OnNeedPassword = [&](TAbDecryptor&, std::string& NewPassword) {
                ++Calls;
                if (C.HandlerGives != nullptr) NewPassword = C.HandlerGives;
            };
        }
        if (C.Passes) {
            EXPECT_EQ(DecryptStored(*A, 0), ReadFileText(Data("src/a.txt"))) << C.What;
        } else {
            try {
                DecryptStored(*A, 0);
                ADD_FAILURE() << C.What << ": passed";
            } catch (const EAbZipInvalidPassword& E) {
                EXPECT_EQ(E.ErrorCode, 4);
                EXPECT_STREQ(E.what(), "Cannot extract file - invalid password");
            }
        }
        EXPECT_EQ(Calls, C.Calls) << C.What;
        EXPECT_NE(A->ItemAt(0)->Decoder(), nullptr) << C.What;  // stays with the item
    }
}

// ---- Extraction hooks and the empty archive -----------------------------------------------------------

TEST(ZipExtractionHooks, CalledWithArchiveItemAndName) {
    auto A = Open(Data("py.zip"));
    EXPECT_THROW(A->ExtractItemToFile(0, "x"), EAbZipNoExtraction);
    EXPECT_THROW(A->ExtractItemToStream(0, nullptr), EAbZipNoExtraction);
    EXPECT_THROW(A->VerifyItem(0), EAbZipNoExtraction);
    try {
        A->ExtractItemToFile(9, "x");
        FAIL() << "no error";
    } catch (const EListError& E) {
        EXPECT_STREQ(E.what(), "List index out of bounds (9)");
    }
    std::vector<std::string> Names;
    A->ExtractHelper = [&](TAbZipArchive& Sender, TAbZipItem& Item, const std::string& UseName) {
        EXPECT_EQ(&Sender, A.get());
        EXPECT_EQ(UseName, Item.GetFileName());
        Names.push_back(UseName);
    };
    int Streams = 0, Tests = 0;
    A->ExtractToStreamHelper = [&](TAbZipArchive&, TAbZipItem& Item, TStream* Out) {
        EXPECT_EQ(&Item, A->ItemAt(1));
        EXPECT_EQ(Out, nullptr);
        ++Streams;
    };
    A->TestHelper = [&](TAbZipArchive&, TAbZipItem& Item) {
        EXPECT_EQ(&Item, A->ItemAt(3));
        ++Tests;
    };
    A->ExtractMatching("*.*");  // the folder entry is not handed over
    EXPECT_EQ(Names, (std::vector<std::string>{"a.txt", "README", "dir/b.txt",
                                               std::string("gr\xC3\xBC\xC3\x9F"
                                                           "e.txt")}));
    A->ExtractItemToStream(1, nullptr);
    A->TestItemAt(3);
    EXPECT_EQ(Streams, 1);
    EXPECT_EQ(Tests, 1);
    A->Commit();  // clean, with items: nothing written
    EXPECT_EQ(ReadFileText(Data("py.zip")).size(), static_cast<size_t>(A->Stream()->GetSize()));
}

TEST(ZipEmptyArchive, ClosingWritesTheEndRecordAlone) {
    const std::string Dir = ScratchDir("zipload_empty");
    {
        auto A = std::make_unique<TAbZipArchive>(Dir + "/new.zip", fmCreate);
        A->OpenDirectory();
        EXPECT_EQ(A->Count(), 0);
        EXPECT_EQ(A->Status(), stIdle);
        A->ExtractMatching("*.*");
        A->Commit();
    }
    std::string Want(22, '\0');
    Put32(Want, 0, 0x06054B50);
    EXPECT_EQ(ReadFileText(Dir + "/new.zip"), Want);

    // With a comment; and an existing empty file loads as an archive without items.
    WriteFile(Dir + "/c.zip", "");
    {
        auto A = std::make_unique<TAbZipArchive>(Dir + "/c.zip", fmOpenReadWrite);
        A->OpenDirectory();
        A->SetZipfileComment("hello");
        EXPECT_TRUE(A->IsDirty());
        A->Commit();
        EXPECT_FALSE(A->IsDirty());
    }
    std::string WithComment = Want + "hello";
    Put16(WithComment, 20, 5);
    EXPECT_EQ(ReadFileText(Dir + "/c.zip"), WithComment);
}

// This program does not write item data: such a save is refused and the file stays as it was.
TEST(ZipEmptyArchive, SavingItemsIsRefused) {
    const std::string Dir = ScratchDir("zipload_refuse");
    fs::copy_file(Data("izip-plain.zip"), Dir + "/a.zip");
    const std::string Before = ReadFileText(Dir + "/a.zip");
    {
        auto A = std::make_unique<TAbZipArchive>(Dir + "/a.zip", fmOpenReadWrite);
        A->OpenDirectory();
        A->SetZipfileComment("changed");
        try {
            A->Commit();
            FAIL() << "no error";
        } catch (const EAbZipNoInsertion& E) {
            EXPECT_EQ(E.ErrorCode, 5);
        }
        EXPECT_EQ(A->Status(), stIdle);
        EXPECT_TRUE(A->IsDirty());
    }
    EXPECT_EQ(ReadFileText(Dir + "/a.zip"), Before);
}

// The names a new item would be stored under: never with a drive (whatever the options say,
// and from then on), nor a leading backslash; the path or leading "..\" steps only as asked;
// always with "/" between the parts. A new item is deflated with nothing of its data known.
TEST(ZipWritingSide, StoredNamesAndNewItems) {
    const std::string Dir = ScratchDir("zipload_names");
    TAbZipArchive A(Dir + "/n.zip", fmCreate);
    struct Case {
        const char* Name;
        TAbStoreOptions Options;
        const char* Stored;
    } const Cases[] = {
        {"C:\\Data\\Sub\\a.txt", {}, "Data/Sub/a.txt"},  {"\\Sub\\b.txt", {}, "Sub/b.txt"},
        {"Sub\\c.txt", {soStripPath}, "c.txt"},          {"C:\\Sub\\d.txt", {soStripPath}, "d.txt"},
        {"..\\..\\x\\e.txt", {soRemoveDots}, "x/e.txt"}, {"..\\f.txt", {}, "../f.txt"},
    };
    for (const Case& C : Cases) {
        A.SetStoreOptions(C.Options);
        EXPECT_EQ(A.StoredNameFor(C.Name), C.Stored) << C.Name;
        EXPECT_TRUE(A.StoreOptions().Contains(soStripDrive)) << C.Name;
    }

    A.SetStoreOptions({});
    std::unique_ptr<TAbArchiveItem> New(A.NewItem("Sub\\g.txt"));
    auto& Item = dynamic_cast<TAbZipItem&>(*New);
    EXPECT_EQ(Item.GetFileName(), "Sub/g.txt");
    EXPECT_EQ(Item.CompressionMethod(), 8);
    EXPECT_EQ(Item.GeneralPurposeBitFlag(), 0);
    EXPECT_EQ(Item.GetCompressedSize(), 0u);
    EXPECT_EQ(Item.GetCRC32(), 0u);
    EXPECT_EQ(Item.RelativeOffset(), 0u);
    EXPECT_FALSE(Item.ItemInfo().ExtraField().has_value());
}

}  // namespace

#ifndef _WIN32
// A central directory that runs over more than two disks: with 1500 items of long names in
// 64 KB parts the directory covers several images, and every item must be read. Switching disks
// on the last disk's entry count dropped about a sixth of them.
TEST(ZipSpanned, DirectoryOverSeveralDisksLosesNoItem) {
    const std::string Dir = ScratchDir("span-many");
    const std::string Cmd =
        "cd '" + Dir +
        "' && mkdir -p src && cd src && "
        "for i in $(seq 1 1500); do echo $i > item-with-a-rather-long-name-number-$i.txt; done && "
        "zip -q -s 64k ../set.zip *.txt && cd .. && "
        "k=$(ls set.z[0-9][0-9] | wc -l) && "
        // Info-ZIP names the parts x.z01 ... x.zip (last); this system expects x.zip first.
        "mv set.zip last.zip && mv set.z01 set.zip && "
        "for i in $(seq 2 $k); do mv $(printf 'set.z%02d' $i) $(printf 'set.z%02d' $((i - 1))); done && "
        "mv last.zip $(printf 'set.z%02d' $k)";
    ASSERT_EQ(RunTool(Cmd), 0);
    auto A = Open(Dir + "/set.zip");
    EXPECT_TRUE(A->Spanned());
    ASSERT_EQ(A->Count(), 1500);
    // The directory really did run over several disks, and every name is there once.
    EXPECT_LT(A->Info().StartDiskNumber() + 1, A->Info().DiskNumber());
    std::map<std::string, int> Names;
    for (int32_t I = 0; I < A->Count(); ++I) ++Names[A->ItemAt(I)->GetFileName()];
    EXPECT_EQ(Names.size(), 1500u);
    EXPECT_EQ(Names.count("item-with-a-rather-long-name-number-1500.txt"), 1u);
}
#endif
