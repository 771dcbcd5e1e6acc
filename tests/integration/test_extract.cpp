// Extracting and testing items of real archives: every common writer, encrypted items, the DOS
// fixtures; where files land (options, base folder, names that try to climb out, the launcher's
// settings), overwrite confirmation, dates and attributes; and every failure the extraction and
// the driver name, with what each leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/AbExcept.h"
#include "common/AbUtils.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "tests/support/TestArchives.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestStreams.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;

namespace {

using namespace abtest;

std::string Data(const std::string& Rel) { return TestDataDir() + "/extract/" + Rel; }

// Separators as the engine writes them, so paths of both conventions compare.
std::string Backslashed(std::string P) {
    std::replace(P.begin(), P.end(), '/', '\\');
    return P;
}

int32_t IndexOf(TAbZipArchive& A, const std::string& Name) {
    for (int32_t I = 0; I < A.Count(); ++I)
        if (A.ItemAt(I)->GetFileName() == Name) return I;
    ADD_FAILURE() << "no item " << Name;
    return -1;
}

// Runs Action and gives "Class: message" of what it raised, or "" when it raised nothing.
std::string Outcome(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const EAbZipVersion& E) {
        return "EAbZipVersion: " + E.Message();
    } catch (const EAbZipInvalidMethod& E) {
        return "EAbZipInvalidMethod: " + E.Message();
    } catch (const EAbZipNoExtraction& E) {
        return "EAbZipNoExtraction: " + E.Message();
    } catch (const EAbZipInvalidPassword& E) {
        return "EAbZipInvalidPassword: " + E.Message();
    } catch (const EAbZipBadSpanStream& E) {
        return "EAbZipBadSpanStream: " + E.Message();
    } catch (const EAbZipInflateBlock& E) {
        return "EAbZipInflateBlock: " + E.Message();
    } catch (const EAbZipBadCRC& E) {
        return "EAbZipBadCRC: " + E.Message();
    } catch (const EAbZipInvalidLFH& E) {
        return "EAbZipInvalidLFH: " + E.Message();
    } catch (const EAbZipInvalid& E) {
        return "EAbZipInvalid: " + E.Message();
    } catch (const EAbReadError& E) {
        return "EAbReadError: " + E.Message();
    } catch (const EAbBadStream& E) {
        return "EAbBadStream: " + E.Message();
    } catch (const EAbUserAbort& E) {
        return "EAbUserAbort: " + E.Message();
    } catch (const EAbNoSuchDirectory& E) {
        return "EAbNoSuchDirectory: " + E.Message();
    } catch (const EAbFileNotFound& E) {
        return "EAbFileNotFound: " + E.Message();
    } catch (const EAbException& E) {
        return "EAbException: " + E.Message();
    } catch (const EFCreateError& E) {
        return "EFCreateError: " + E.Message();
    } catch (const EReadError& E) {
        return "EReadError: " + E.Message();
    } catch (const EInOutError& E) {
        return "EInOutError: " + E.Message();
    } catch (const std::exception& E) {
        return std::string("other: ") + E.what();
    }
    return "";
}

const char* const SourceFiles[] = {"text.txt",  "binary.bin", "random.bin",         "zeros.bin",
                                   "empty.txt", "small.txt",  "dir/sub/nested.txt", "dir/runs.bin"};

// Testing compares the local header with the central record but not the extra fields, which
// 7-Zip and Info-ZIP write differently into the two: every item of these sound archives passes.
std::string VerifyOutcome(const std::string&) { return ""; }

}  // namespace

// ---- Real archives ----------------------------------------------------------------------------------

// Every item of every writer's archive: to a stream, tested, and to a file with its folders.
TEST(Extract, EveryWriterByteForByte) {
    const char* const Archives[] = {
        "izip-0.zip",        "izip-1.zip",   "izip-2.zip",      "izip-3.zip",    "izip-4.zip",     "izip-5.zip",
        "izip-6.zip",        "izip-7.zip",   "izip-8.zip",      "izip-9.zip",    "izip-bzip2.zip", "7z-mx9.zip",
        "7z-deflate64.zip",  "7z-bzip2.zip", "py-deflated.zip", "py-stored.zip", "bsdtar.zip",     "7z-lzma.zip",
        "7z-lzma-noeos.zip", "7z-xz.zip",    "7z-ppmd.zip",     "zstd.zip"};
    for (const char* Name : Archives) {
        SCOPED_TRACE(Name);
        auto A = OpenZip(Data(Name));
        ASSERT_EQ(A->Count(), 8);
        const std::string Out = ScratchDir(std::string("writers-") + Name);
        A->SetBaseDirectory(Out);
        A->SetExtractOptions({eoCreateDirs, eoRestorePath});
        for (const char* File : SourceFiles) {
            const Bytes Original = ReadFileBytes(Data(std::string("src/") + File));
            const int32_t I = IndexOf(*A, File);
            ASSERT_GE(I, 0);
            EXPECT_TRUE(ExtractToMemory(*A, I) == Original) << File;
            EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), VerifyOutcome(Name)) << File;
            EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, A->ItemAt(I)->GetFileName()); }), "") << File;
            EXPECT_TRUE(ReadFileBytes(JoinPath(Out, File)) == Original) << File;
        }
        EXPECT_EQ(FilesBelow(Out).size(), 8u);
    }
}

// Items written with data descriptors: zero CRC-32 and sizes in the local headers.
TEST(Extract, ItemsWithDataDescriptors) {
    auto A = OpenZip(Data("stream.zip"));
    for (const char* File : {"text.txt", "small.txt", "empty.txt"}) {
        const int32_t I = IndexOf(*A, File);
        EXPECT_TRUE(ExtractToMemory(*A, I) == ReadFileBytes(Data(std::string("src/") + File))) << File;
        // The local header's zeros are not taken for a disagreement.
        EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "") << File;
    }
}

// With the right password every encrypted item extracts; with a wrong one the item fails, and
// its file is gone.
TEST(Extract, EncryptedItems) {
    for (const char* Name : {"pw-izip-deflated.zip", "pw-izip-stored.zip", "pw-7z-deflated.zip", "pw-7z-stored.zip",
                             "pw-7z-lzma.zip", "aes128-deflated.zip", "aes128-stored.zip", "aes192-deflated.zip",
                             "aes192-stored.zip", "aes256-deflated.zip", "aes256-stored.zip"}) {
        SCOPED_TRACE(Name);
        const std::string Out = ScratchDir(std::string("encrypted-") + Name);
        {
            auto A = OpenZip(Data(Name));
            A->SetPassword("secret");
            A->SetBaseDirectory(Out);
            for (const char* File : SourceFiles) {
                const int32_t I = IndexOf(*A, File);
                ASSERT_TRUE(A->ItemAt(I)->GetIsEncrypted()) << File;
                EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, File); }), "") << File;
                const std::string Last = fs::path(File).filename().string();
                EXPECT_TRUE(ReadFileBytes(JoinPath(Out, Last)) == ReadFileBytes(Data(std::string("src/") + File)))
                    << File;
                EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), VerifyOutcome(Name)) << File;
            }
        }
        const std::string Wrong = ScratchDir(std::string("wrong-") + Name);
        auto A = OpenZip(Data(Name));
        A->SetPassword("not the password");
        A->SetBaseDirectory(Wrong);
        int Refused = 0;
        std::vector<std::string> EmptyPassed;
        for (const char* File : SourceFiles) {
            const int32_t I = IndexOf(*A, File);
            const std::string Result = Outcome([&] { A->ExtractItemToFile(I, File); });
            // The header check tests 8 bits: a wrong password passes it once in 256 and then
            // fails later, in decoding or in the CRC check; an empty item has nothing to fail
            // on (the archives' salts change whenever the test data is made anew).
            if (Result.empty() && A->ItemAt(I)->GetUncompressedSize() == 0) {
                EmptyPassed.push_back(fs::path(File).filename().string());
                continue;
            }
            EXPECT_EQ(Result.rfind("EAb", 0), 0u) << File << ": " << Result;
            if (Result == "EAbZipInvalidPassword: Cannot extract file - invalid password") ++Refused;
        }
        EXPECT_GE(Refused, 6);
        EXPECT_EQ(FilesBelow(Wrong), EmptyPassed);
    }
}

// An item of a spanned set runs over four image files (x.zip, x.z01, x.z02, x.z03): reading it
// moves from disk to disk through the archive, and the archive's current disk follows.
TEST(Extract, ItemAcrossSpannedDisks) {
    const std::string Dir = TestDataDir() + "/zipload/";
    const Bytes Big = ReadFileBytes(Dir + "src/big.bin");
    const Bytes Small = ReadFileBytes(Dir + "src/a.txt");
    ASSERT_EQ(Big.size(), 200000u);
    for (bool BigFirst : {true, false}) {
        auto A = OpenZip(Dir + "span/x.zip");
        ASSERT_TRUE(A->Spanned());
        const int32_t IBig = IndexOf(*A, "big.bin");
        const int32_t ISmall = IndexOf(*A, "a.txt");
        ASSERT_EQ(A->ItemAt(IBig)->DiskNumberStart(), 0);
        ASSERT_EQ(A->ItemAt(ISmall)->DiskNumberStart(), 3);
        if (BigFirst) {
            EXPECT_TRUE(ExtractToMemory(*A, IBig) == Big);
            EXPECT_EQ(A->CurrentDisk(), 3);  // the item's data ends on the last disk
            EXPECT_TRUE(ExtractToMemory(*A, ISmall) == Small);
        } else {
            EXPECT_TRUE(ExtractToMemory(*A, ISmall) == Small);
            EXPECT_TRUE(ExtractToMemory(*A, IBig) == Big);
        }
        // Testing finds each local header on its own disk; Info-ZIP's local time field holds
        // more than the central one, which is not compared, so both items pass.
        EXPECT_EQ(Outcome([&] { A->VerifyItem(IBig); }), "");
        EXPECT_EQ(Outcome([&] { A->VerifyItem(ISmall); }), "");
    }
}

// An image file of a spanned set that is gone when an item needs it (the set was whole when it
// loaded): where big.bin starts (x.zip, disk 0), or in the middle of its data (x.z02, disk 2).
// Each item that needs the disk fails with "File not found" every time it is asked for, whether
// it is extracted to a stream or to a file or tested, and a.txt, on a disk that is there, stays
// sound before and after. A failed disk change once left the archive on the missing disk with
// no stream: the next item there read through the missing stream, and items on other disks were
// refused as if the set were not read from files.
TEST(Extract, SpannedSetWithAnImageGone) {
    const std::string Dir = TestDataDir() + "/zipload/";
    const Bytes Small = ReadFileBytes(Dir + "src/a.txt");
    const std::string Missing = "EAbFileNotFound: File not found";
    struct TGone {
        const char* Image;
        const char* Where;
    };
    const TGone Images[] = {{"x.zip", "at-start"}, {"x.z02", "in-middle"}};
    enum TOperation { ToStream, ToFile, Test };
    const std::pair<TOperation, const char*> Operations[] = {{ToStream, "stream"}, {ToFile, "file"}, {Test, "test"}};
    for (const TGone& Gone : Images) {
        for (const auto& [Operation, OperationName] : Operations) {
            const std::string Label = std::string(Gone.Where) + "-" + OperationName;
            SCOPED_TRACE(Label);
            const std::string Set = ScratchDir("span-gone-" + Label);
            for (const char* N : {"x.zip", "x.z01", "x.z02", "x.z03"})
                fs::copy_file(NativePath(Dir + "span/" + N), NativePath(JoinPath(Set, N)));
            auto A = OpenZip(JoinPath(Set, "x.zip"));
            ASSERT_TRUE(A->Spanned());
            const int32_t IBig = IndexOf(*A, "big.bin");
            const int32_t ISmall = IndexOf(*A, "a.txt");
            ASSERT_TRUE(fs::remove(NativePath(JoinPath(Set, Gone.Image))));
            const std::string Out = ScratchDir("span-gone-out-" + Label);
            A->SetBaseDirectory(Out);
            auto Run = [&](int32_t I) {
                return Outcome([&] {
                    TMemoryStream Target;
                    switch (Operation) {
                        case ToStream: A->ExtractItemToStream(I, &Target); break;
                        case ToFile: A->ExtractItemToFile(I, A->ItemAt(I)->GetFileName()); break;
                        case Test: A->VerifyItem(I); break;
                    }
                });
            };
            // Twice in a row: the second finds the archive as the first failure left it.
            EXPECT_EQ(Run(IBig), Missing);
            EXPECT_EQ(Run(IBig), Missing);
            EXPECT_EQ(Run(ISmall), "");
            EXPECT_EQ(Run(IBig), Missing);
            EXPECT_EQ(Run(ISmall), "");
            EXPECT_TRUE(ExtractToMemory(*A, ISmall) == Small);
            EXPECT_EQ(Outcome([&] { A->VerifyItem(ISmall); }), "");
            if (Operation == ToFile) {
                EXPECT_EQ(FilesBelow(Out), std::vector<std::string>{"a.txt"});
                EXPECT_TRUE(ReadFileBytes(JoinPath(Out, "a.txt")) == Small);
            } else {
                EXPECT_TRUE(FilesBelow(Out).empty());
            }
        }
    }
}

// Copies of AES archives changed in one place (made by make_testdata.sh): what each changed
// item gives, by extraction to a file (which must leave no file when it fails) and by testing.
TEST(Extract, AesVariants) {
    struct Case {
        const char* Archive;
        const char* Raised;
    };
    const Case Cases[] = {
        // Version 1 items keep the CRC-32, and it is checked.
        {"aes-ae1-deflated.zip", ""},
        {"aes-ae1-stored.zip", ""},
        {"aes-ae1-badcrc-deflated.zip", "EAbZipBadCRC: Failed CRC Check"},
        {"aes-ae1-badcrc-stored.zip", "EAbZipBadCRC: Failed CRC Check"},
        // Version 2 items carry no CRC-32: whatever stands in the field is not compared.
        {"aes-ae2-crc-deflated.zip", ""},
        {"aes-ae2-crc-stored.zip", ""},
        // One bit of the data or of the authentication code: the code does not fit.
        {"aes-data-deflated.zip", "EAbZipBadCRC: Failed CRC Check"},
        {"aes-data-stored.zip", "EAbZipBadCRC: Failed CRC Check"},
        {"aes-lastdata-stored.zip", "EAbZipBadCRC: Failed CRC Check"},
        {"aes-code-deflated.zip", "EAbZipBadCRC: Failed CRC Check"},
        {"aes-code-stored.zip", "EAbZipBadCRC: Failed CRC Check"},
        // An AES block of another vendor or of an unknown strength.
        {"aes-vendor-deflated.zip", "EAbZipInvalidMethod: Cannot extract file - unsupported compression method"},
        {"aes-strength-stored.zip", "EAbZipInvalidMethod: Cannot extract file - unsupported compression method"},
    };
    const Bytes Original = ReadFileBytes(Data("src/text.txt"));
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Archive);
        const std::string Out = ScratchDir(std::string("aes-") + C.Archive);
        auto A = OpenZip(Data(C.Archive));
        A->SetPassword("secret");
        A->SetBaseDirectory(Out);
        const int32_t I = IndexOf(*A, "text.txt");
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "text.txt"); }), C.Raised);
        EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), C.Raised);
        if (std::string(C.Raised).empty()) {
            EXPECT_TRUE(ReadFileBytes(JoinPath(Out, "text.txt")) == Original);
        } else {
            EXPECT_TRUE(FilesBelow(Out).empty());
        }
        // The other items of the archive are untouched and extract.
        EXPECT_TRUE(ExtractToMemory(*A, IndexOf(*A, "small.txt")) == ReadFileBytes(Data("src/small.txt")));
    }
}

// The password of an AES item is asked for until one fits its verification value, up to the
// archive's retries; none that fits fails the item as a wrong password, leaving no file.
TEST(Extract, AesPasswordAskedFor) {
    struct Case {
        std::vector<std::string> Answers;  // what the handler gives, call by call
        const char* Raised;
        int Calls;
    };
    const Case Cases[] = {
        {{"secret"}, "", 1},
        {{"wrong again", "secret"}, "", 2},
        {{"wrong again", "still wrong", "secret"}, "EAbZipInvalidPassword: Cannot extract file - invalid password", 3},
    };
    for (const char* Name : {"aes256-deflated.zip", "aes192-stored.zip"}) {
        for (const Case& C : Cases) {
            SCOPED_TRACE(std::string(Name) + " " + std::to_string(C.Answers.size()));
            const std::string Out = ScratchDir("aes-asked");
            auto A = OpenZip(Data(Name));
            A->SetPassword("wrong");
            A->SetBaseDirectory(Out);
            int Calls = 0;
            A->OnNeedPassword = [&](TAbDecryptor&, std::string& NewPassword) {
                NewPassword = C.Answers[std::min<size_t>(size_t(Calls), C.Answers.size() - 1)];
                ++Calls;
            };
            const int32_t I = IndexOf(*A, "binary.bin");
            EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "binary.bin"); }), C.Raised);
            EXPECT_EQ(Calls, C.Calls);
            if (std::string(C.Raised).empty())
                EXPECT_TRUE(ReadFileBytes(JoinPath(Out, "binary.bin")) == ReadFileBytes(Data("src/binary.bin")));
            else
                EXPECT_TRUE(FilesBelow(Out).empty());
        }
    }
}

// An encrypted stored item of compressed size 12 is nothing but its encryption header.
TEST(Extract, EncryptedEmptyItem) {
    auto A = OpenZip(Data("pw-7z-stored.zip"));
    A->SetPassword("secret");
    const int32_t I = IndexOf(*A, "empty.txt");
    ASSERT_EQ(A->ItemAt(I)->GetCompressedSize(), 12u);
    EXPECT_TRUE(ExtractToMemory(*A, I).empty());
}

// The deflated items of the DOS fixture equal their stored copies.
TEST(Extract, PkzipFixtureDeflatedEqualsStored) {
    auto Deflated = OpenZip(FixturesDir() + "/pkzip/PKZ204EX.ZIP");
    auto Stored = OpenZip(FixturesDir() + "/pkzip/PKZ204E0.ZIP");
    ASSERT_EQ(Deflated->Count(), 15);
    int DeflatedItems = 0;
    for (int32_t I = 0; I < Deflated->Count(); ++I) {
        const std::string Name = Deflated->ItemAt(I)->GetFileName();
        if (Deflated->ItemAt(I)->CompressionMethod() == 8) ++DeflatedItems;
        EXPECT_TRUE(ExtractToMemory(*Deflated, I) == ExtractToMemory(*Stored, IndexOf(*Stored, Name))) << Name;
        EXPECT_EQ(Outcome([&] { Deflated->VerifyItem(I); }), "") << Name;
    }
    EXPECT_EQ(DeflatedItems, 8);  // the other seven did not shrink and are stored
}

// ---- Where files land ------------------------------------------------------------------------------

TEST(Extract, WhereFilesLand) {
    const std::string Base = ScratchDir("paths");
    auto A = OpenZip(Data("izip-6.zip"));
    A->SetBaseDirectory(Base);
    const TAbExtractOptions Restore{eoRestorePath};
    const TAbExtractOptions Flat{};
    const struct {
        TAbExtractOptions Options;
        const char* Stored;
        const char* Expected;  // below the base folder
    } Cases[] = {
        {Restore, "dir/sub/a.txt", "dir\\sub\\a.txt"},
        {Restore, "../../x.txt", "x.txt"},
        {Restore, "..\\..\\x.txt", "x.txt"},
        {Restore, "c:/temp/x.txt", "temp\\x.txt"},
        {Restore, "C:x.txt", "x.txt"},
        {Restore, "/abs/x.txt", "abs\\x.txt"},
        {Restore, "\\\\server\\share\\dir\\x.txt", "dir\\x.txt"},
        {Restore, "//server/share/x.txt", "x.txt"},
        {Restore, "a/../../b/x.txt", "a\\b\\x.txt"},
        {Restore, "a/..", "a"},
        {Flat, "dir/sub/a.txt", "a.txt"},
        {Flat, "c:x.txt", "x.txt"},
        {Flat, "../../x.txt", "x.txt"},
        {Flat, "a.txt", "a.txt"},
        {Flat, "dir/", ""},
    };
    for (const auto& C : Cases) {
        A->SetExtractOptions(C.Options);
        EXPECT_EQ(Backslashed(AbExtractionPath(*A, C.Stored)), Backslashed(Base) + "\\" + C.Expected) << C.Stored;
    }
    // Without a base folder the path is relative: the current folder.
    auto B = OpenZip(Data("izip-6.zip"));
    B->SetBaseDirectory("");
    B->SetExtractOptions(Flat);
    EXPECT_EQ(AbExtractionPath(*B, "dir/sub/a.txt"), "a.txt");
    B->SetExtractOptions(Restore);
    EXPECT_EQ(AbExtractionPath(*B, "../dir/a.txt"), "dir\\a.txt");
}

// Real items whose names try to climb out of the base folder all land inside it.
TEST(Extract, StoredNamesNeverLeaveTheBaseFolder) {
    const std::string Root = ScratchDir("escape");
    const std::string Base = JoinPath(Root, "deep/base");
    fs::create_directories(Base);
    auto A = OpenZip(Data("escape.zip"));
    A->SetBaseDirectory(Base);
    A->SetExtractOptions({eoCreateDirs, eoRestorePath});
    for (int32_t I = 0; I < A->Count(); ++I)
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, A->ItemAt(I)->GetFileName()); }), "")
            << A->ItemAt(I)->GetFileName();
    std::vector<std::string> Inside = FilesBelow(Root);
    for (const auto& F : Inside) EXPECT_EQ(F.rfind("deep/base/", 0), 0u) << F;
    EXPECT_EQ(Inside, (std::vector<std::string>{"deep/base/a/up4.txt", "deep/base/abs/up2.txt",
                                                "deep/base/temp/up3.txt", "deep/base/up1.txt", "deep/base/up5.txt",
                                                "deep/base/up6.txt", "deep/base/up7.txt"}));
}

// The launcher's settings: no options, no base folder. Items land in the current folder under
// their last name component, a later item of the same name replaces an earlier one, and folder
// entries give nothing.
TEST(Extract, LauncherSettings) {
    const std::string Dir = ScratchDir("launcher");
    const std::string Previous = plat::GetCurrentDir();
    ASSERT_TRUE(plat::SetCurrentDir(Dir));
    {
        // As the launcher's component hands them to the archive.
        auto A = OpenZip(Data("dups.zip"));
        A->SetBaseDirectory("");
        A->SetExtractOptions({});
        A->ExtractMatching("*.*");
    }
    plat::SetCurrentDir(Previous);
    EXPECT_EQ(FilesBelow(Dir), (std::vector<std::string>{"same.txt", "top.txt"}));
    EXPECT_EQ(ReadFileBytes(JoinPath(Dir, "same.txt")), BytesOf("second\n"));
    EXPECT_EQ(ReadFileBytes(JoinPath(Dir, "top.txt")), BytesOf("top\n"));
    for (const auto& E : fs::directory_iterator(Dir)) EXPECT_FALSE(E.is_directory()) << E.path();
}

// A missing output folder: created with eoCreateDirs, refused without it (nothing written).
TEST(Extract, OutputFolders) {
    const std::string Base = ScratchDir("folders");
    auto A = OpenZip(Data("izip-6.zip"));
    A->SetBaseDirectory(Base);
    const int32_t I = IndexOf(*A, "dir/sub/nested.txt");
    A->SetExtractOptions({eoRestorePath});
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "dir/sub/nested.txt"); }),
              "EAbNoSuchDirectory: Directory does not exist");
    EXPECT_TRUE(FilesBelow(Base).empty());
    EXPECT_FALSE(fs::exists(JoinPath(Base, "dir")));
    A->SetExtractOptions({eoRestorePath, eoCreateDirs});
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "dir/sub/nested.txt"); }), "");
    EXPECT_EQ(FilesBelow(Base), (std::vector<std::string>{"dir/sub/nested.txt"}));

    // A level that cannot be made (a file stands in its place): the platform's I/O error.
    const std::string Blocked = ScratchDir("folders-blocked");
    WriteFile(JoinPath(Blocked, "dir"), BytesOf("in the way"));
    A->SetBaseDirectory(Blocked);
    const std::string R = Outcome([&] { A->ExtractItemToFile(I, "dir/sub/nested.txt"); });
    EXPECT_EQ(R.rfind("EInOutError: ", 0), 0u) << R;
    EXPECT_EQ(FilesBelow(Blocked), (std::vector<std::string>{"dir"}));
}

// The confirm-overwrite hook is asked only for an existing file; "no" leaves it untouched and
// raises nothing; the hook may also change the name.
TEST(Extract, ConfirmOverwrite) {
    const std::string Base = ScratchDir("overwrite");
    auto A = OpenZip(Data("izip-6.zip"));
    A->SetBaseDirectory(Base);
    const int32_t I = IndexOf(*A, "small.txt");
    int Asked = 0;
    A->OnConfirmOverwrite = [&](std::string&, bool& Confirm) {
        ++Asked;
        Confirm = false;
    };
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "small.txt"); }), "");
    EXPECT_EQ(Asked, 0);
    WriteFile(JoinPath(Base, "small.txt"), BytesOf("keep me"));
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "small.txt"); }), "");
    EXPECT_EQ(Asked, 1);
    EXPECT_EQ(ReadFileBytes(JoinPath(Base, "small.txt")), BytesOf("keep me"));

    A->OnConfirmOverwrite = [&](std::string& Name, bool&) { Name = JoinPath(Base, "renamed.txt"); };
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "small.txt"); }), "");
    EXPECT_EQ(ReadFileBytes(JoinPath(Base, "small.txt")), BytesOf("keep me"));
    EXPECT_EQ(ReadFileBytes(JoinPath(Base, "renamed.txt")), BytesOf("hello\n"));

    // Without a hook an existing file is replaced.
    A->OnConfirmOverwrite = nullptr;
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "small.txt"); }), "");
    EXPECT_EQ(ReadFileBytes(JoinPath(Base, "small.txt")), BytesOf("hello\n"));
}

// The file gets the item's date and time; a read-only item gives a write-protected file, which a
// second extraction cannot replace.
TEST(Extract, DateTimeAndAttributes) {
    const std::string Base = ScratchDir("stamps");
    {
        auto A = OpenZip(Data("izip-6.zip"));
        A->SetBaseDirectory(Base);
        const int32_t I = IndexOf(*A, "text.txt");
        A->ExtractItemToFile(I, "text.txt");
        const TAbZipItem& Item = *A->ItemAt(I);
        const int64_t Expected = (int64_t(Item.GetLastModFileDate()) << 16) | Item.GetLastModFileTime();
        EXPECT_EQ(plat::FileGetDate(JoinPath(Base, "text.txt")), Expected);
        EXPECT_EQ(plat::GetFileAttributes(JoinPath(Base, "text.txt")) & plat::faReadOnly, 0);
    }
    auto A = OpenZip(Data("readonly.zip"));
    A->SetBaseDirectory(Base);
    A->ExtractItemToFile(0, "locked.txt");
    const std::string Locked = JoinPath(Base, "locked.txt");
    EXPECT_EQ(ReadFileBytes(Locked), BytesOf("do not touch\n"));
    EXPECT_NE(plat::GetFileAttributes(Locked) & plat::faReadOnly, 0);
    // An administrator on POSIX may write to a write-protected file anyway; the second
    // extraction must fail wherever the protection holds.
    bool Protected = true;
    try {
        TFileStream Probe(Locked, fmOpenWrite);
        Protected = false;
    } catch (const EFOpenError&) {}
    if (Protected) {
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(0, "locked.txt"); }),
                  "EFCreateError: Cannot create file " + AbExtractionPath(*A, "locked.txt"));
    }
    plat::SetFileAttributes(Locked, plat::faArchive);
    if (!Protected)
        GTEST_SKIP() << "this user may write to a write-protected file (an administrator): the refusal to "
                        "replace it was not checked";
}

// ---- Failures of the driver ---------------------------------------------------------------------------

TEST(Extract, DriverFailures) {
    auto A = OpenZip(Data("izip-6.zip"));
    const int32_t Text = IndexOf(*A, "text.txt");
    const int32_t Small = IndexOf(*A, "small.txt");
    TAbZipItem& Item = *A->ItemAt(Text);

    EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(Text, nullptr); }),
              "EAbBadStream: Cannot truncate this type of stream");

    // Version needed: the low byte counts, up to 63.
    for (const auto& [Version, Result] : std::vector<std::pair<uint16_t, std::string>>{
             {64, "EAbZipVersion: Cannot extract file - newer version required"},
             {63, ""},
             {0x00FF, "EAbZipVersion: Cannot extract file - newer version required"},
             {20, ""},
             {0x0314, ""},
             {10, ""}}) {
        const uint16_t Saved = Item.VersionNeededToExtract();
        Item.SetVersionNeededToExtract(Version);
        TMemoryStream Out;
        EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(Text, &Out); }), Result) << Version;
        if (!Result.empty()) {
            EXPECT_EQ(Out.GetSize(), 0) << Version;
        }
        Item.SetVersionNeededToExtract(Saved);
    }

    // Methods: only the low byte counts; 7 and those the driver lacks (97 is WavPack) are refused.
    // The deflated item read as Deflate64 decodes the same (zip -6 wrote no length 258, the one
    // code the two read differently); read as bzip2 it has no "BZh" in front: damaged data.
    for (const auto& [Method, Result] : std::vector<std::pair<uint16_t, std::string>>{
             {7, "EAbZipInvalidMethod: Cannot extract file - unsupported compression method"},
             {9, ""},
             {12, "EAbZipInflateBlock: Cannot inflate block"},
             {97, "EAbZipInvalidMethod: Cannot extract file - unsupported compression method"},
             {0x0108, ""}}) {
        Item.SetCompressionMethod(Method);
        TMemoryStream Out;
        EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(Text, &Out); }), Result) << Method;
        Item.SetCompressionMethod(8);
    }

    // The local header: not one where the item says, or cut short by the end of the file.
    const uint32_t Offset = Item.RelativeOffset();
    Item.SetRelativeOffset(Offset + 1);
    EXPECT_EQ(Outcome([&] { ExtractToMemory(*A, Text); }), "EAbZipInvalid: Invalid file - not a PKZip file");
    Item.SetRelativeOffset(uint32_t(A->Stream()->GetSize() - 10));
    EXPECT_EQ(Outcome([&] { ExtractToMemory(*A, Text); }), "EReadError: Stream read error");
    Item.SetRelativeOffset(Offset);

    // A stored item whose data would run past the end of the file. With its declared size left
    // as it was, its data is longer than that size: the byte past it fails the item first.
    TAbZipItem& SmallItem = *A->ItemAt(Small);
    const uint32_t Size = SmallItem.GetCompressedSize();
    const uint32_t Declared = SmallItem.GetUncompressedSize();
    SmallItem.SetCompressionMethod(0);
    SmallItem.SetCompressedSize(100000000);
    SmallItem.SetUncompressedSize(100000000);
    EXPECT_EQ(Outcome([&] { ExtractToMemory(*A, Small); }), "EAbReadError: Error reading archive");
    SmallItem.SetUncompressedSize(Declared);
    EXPECT_EQ(Outcome([&] { ExtractToMemory(*A, Small); }), "EAbZipBadCRC: Failed CRC Check");
    SmallItem.SetCompressedSize(Size);

    // A CRC mismatch: the output is complete in the target, and the check fails.
    const uint32_t Crc = Item.GetCRC32();
    Item.SetCRC32(Crc ^ 1);
    TMemoryStream Out;
    EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(Text, &Out); }), "EAbZipBadCRC: Failed CRC Check");
    EXPECT_TRUE(
        Bytes(static_cast<const uint8_t*>(Out.Memory()), static_cast<const uint8_t*>(Out.Memory()) + Out.GetSize()) ==
        ReadFileBytes(Data("src/text.txt")));
    Item.SetCRC32(Crc);
}

// A memory stream target has the item's size before the first byte is decoded.
TEST(Extract, MemoryTargetIsSizedFirst) {
    auto A = OpenZip(Data("izip-9.zip"));
    const int32_t I = IndexOf(*A, "text.txt");
    TMemoryStream Out;
    int32_t SizeAtFirstReport = -1;
    A->OnProgress = [&](uint8_t, bool&) {
        if (SizeAtFirstReport < 0) SizeAtFirstReport = Out.GetSize();
    };
    A->ExtractItemToStream(I, &Out);
    EXPECT_EQ(SizeAtFirstReport, int32_t(A->ItemAt(I)->GetUncompressedSize()));
}

// A failed extraction to a file deletes the file; a user abort also makes the archive invalid.
TEST(Extract, FailedFilesAreDeleted) {
    const std::string Base = ScratchDir("deleted");
    {
        auto A = OpenZip(Data("izip-6.zip"));
        A->SetBaseDirectory(Base);
        const int32_t I = IndexOf(*A, "binary.bin");
        A->ItemAt(I)->SetCRC32(A->ItemAt(I)->GetCRC32() + 1);
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "binary.bin"); }), "EAbZipBadCRC: Failed CRC Check");
        EXPECT_FALSE(fs::exists(JoinPath(Base, "binary.bin")));
        EXPECT_NE(A->Status(), stInvalid);
    }
    {
        auto A = OpenZip(Data("izip-6.zip"));
        A->SetBaseDirectory(Base);
        A->OnProgress = [](uint8_t Percent, bool& Abort) { Abort = Percent >= 10; };
        const int32_t I = IndexOf(*A, "text.txt");
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "text.txt"); }), "EAbUserAbort: Process aborted by user");
        EXPECT_FALSE(fs::exists(JoinPath(Base, "text.txt")));
        EXPECT_EQ(A->Status(), stInvalid);
    }
    EXPECT_TRUE(FilesBelow(Base).empty());
}

// An item that fails over an existing file leaves that file as it was, byte for byte and with
// its date, and nothing else behind: for every way an item can fail after decoding started,
// whether the old file is of another size (replaced through a scratch file) or of the item's
// (written over in place once the item checked). A sound item leaves its own bytes either way.
TEST(Extract, AFailedReplacementKeepsTheOldFile) {
    struct Case {
        const char* Label;
        const char* Archive;
        const char* Item;
        std::function<void(TAbZipArchive&, int32_t)> Spoil;
        const char* Raised;
    };
    const Case Cases[] = {
        {"sound", "izip-6.zip", "random.bin", [](TAbZipArchive&, int32_t) {}, ""},
        {"sound aes", "aes256-deflated.zip", "text.txt", [](TAbZipArchive& A, int32_t) { A.SetPassword("secret"); },
         ""},
        {"bad CRC", "izip-6.zip", "binary.bin",
         [](TAbZipArchive& A, int32_t I) { A.ItemAt(I)->SetCRC32(A.ItemAt(I)->GetCRC32() + 1); },
         "EAbZipBadCRC: Failed CRC Check"},
        {"abort at the end", "izip-6.zip", "text.txt",
         [](TAbZipArchive& A, int32_t) { A.OnProgress = [](uint8_t Percent, bool& Abort) { Abort = Percent == 100; }; },
         "EAbUserAbort: Process aborted by user"},
        {"wrong aes password", "aes256-deflated.zip", "small.txt",
         [](TAbZipArchive& A, int32_t) { A.SetPassword("not the password"); },
         "EAbZipInvalidPassword: Cannot extract file - invalid password"},
        {"abort", "izip-6.zip", "text.txt",
         [](TAbZipArchive& A, int32_t) { A.OnProgress = [](uint8_t Percent, bool& Abort) { Abort = Percent >= 10; }; },
         "EAbUserAbort: Process aborted by user"},
        {"wrong password", "pw-izip-deflated.zip", "small.txt",
         // Among the passwords tried, the first the header check refuses.
         [](TAbZipArchive& A, int32_t I) {
             for (int N = 0; N < 1000; ++N) {
                 A.SetPassword("wrong " + std::to_string(N));
                 TMemoryStream Probe;
                 try {
                     A.ExtractItemToStream(I, &Probe);
                 } catch (const EAbZipInvalidPassword&) {
                     return;
                 } catch (...) {}
             }
         },
         "EAbZipInvalidPassword: Cannot extract file - invalid password"},
    };
    for (const Case& C : Cases) {
        for (const bool ItemsSize : {false, true}) {
            SCOPED_TRACE(std::string(C.Label) +
                         (ItemsSize ? ", old file of the item's size" : ", old file of another size"));
            const std::string Base = ScratchDir(std::string("keep-") + C.Label + (ItemsSize ? "-same" : ""));
            const std::string Old = JoinPath(Base, C.Item);
            const Bytes Item = ReadFileBytes(Data(std::string("src/") + C.Item));
            Bytes Before = BytesOf("the old file");
            if (ItemsSize) {
                Before.resize(Item.size());
                for (size_t I = 0; I < Before.size(); ++I) Before[I] = uint8_t(I * 7 + 1);
            }
            ASSERT_NE(Before, Item);
            WriteFile(Old, Before);
            const int64_t OldDate = plat::FileGetDate(Old);
            auto A = OpenZip(Data(C.Archive));
            A->SetBaseDirectory(Base);
            const int32_t I = IndexOf(*A, C.Item);
            C.Spoil(*A, I);
            EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, C.Item); }), C.Raised);
            if (*C.Raised == 0) {
                EXPECT_TRUE(ReadFileBytes(Old) == Item);
                EXPECT_NE(plat::FileGetDate(Old), OldDate);
            } else {
                EXPECT_TRUE(ReadFileBytes(Old) == Before);
                EXPECT_EQ(plat::FileGetDate(Old), OldDate);
            }
            EXPECT_EQ(FilesBelow(Base).size(), 1u);
        }
    }
}

#if !defined(_WIN32)
// Which existing files are written over in place (the same file afterwards) and which are
// replaced by a new one: only a regular file of the item's size with no other name. A file
// with a second name is replaced, so that the other name keeps the old bytes; a written-over
// file gets the mode a new file would, not the old one's.
TEST(Extract, WhichFilesAreWrittenOverInPlace) {
    struct Case {
        const char* Label;
        int SizeChange;  // the old file's size against the item's
        bool SecondName;
        bool InPlace;
    };
    const mode_t Umask = umask(022);
    umask(Umask);
    for (const Case& C : {Case{"same size", 0, false, true}, Case{"longer", 1, false, false},
                          Case{"shorter", -1, false, false}, Case{"second name", 0, true, false}}) {
        SCOPED_TRACE(C.Label);
        const std::string Base = ScratchDir(std::string("in-place-") + C.Label);
        const std::string Old = JoinPath(Base, "binary.bin");
        const Bytes Item = ReadFileBytes(Data("src/binary.bin"));
        const Bytes Before(Item.size() + size_t(C.SizeChange), 0x5A);
        WriteFile(Old, Before);
        fs::permissions(NativePath(Old), fs::perms(0750));
        const std::string Other = JoinPath(ScratchDir(std::string("in-place-other-") + C.Label), "other");
        if (C.SecondName) fs::create_hard_link(NativePath(Old), NativePath(Other));
        struct stat OldStat;
        ASSERT_EQ(stat(NativePath(Old).c_str(), &OldStat), 0);
        auto A = OpenZip(Data("izip-6.zip"));
        A->SetBaseDirectory(Base);
        const int32_t I = IndexOf(*A, "binary.bin");
        A->ItemAt(I)->SetVersionMadeBy(0x0014);  // a DOS item: no mode of its own
        A->ExtractItemToFile(I, "binary.bin");
        struct stat NewStat;
        ASSERT_EQ(stat(NativePath(Old).c_str(), &NewStat), 0);
        EXPECT_EQ(NewStat.st_ino == OldStat.st_ino, C.InPlace);
        EXPECT_TRUE(ReadFileBytes(Old) == Item);
        EXPECT_EQ(NewStat.st_mode & 0777, 0666u & ~unsigned(Umask));
        EXPECT_EQ(NewStat.st_nlink, 1u);
        if (C.SecondName) {
            EXPECT_TRUE(ReadFileBytes(Other) == Before);
        }
        EXPECT_EQ(FilesBelow(Base).size(), 1u);
    }
}
#endif

// Extracting a tree over itself replaces every file, and once the extraction returns the old
// files are gone: nothing but the items' files is left, and a second name of an old file (a
// hard link made here) is its only name again.
TEST(Extract, ReplacingATreeLeavesNothingBehind) {
    const std::string Base = ScratchDir("retree");
    const std::string Other = ScratchDir("retree-links");
    auto A = OpenZip(Data("izip-6.zip"));
    A->SetBaseDirectory(Base);
    A->SetExtractOptions({eoCreateDirs, eoRestorePath});
    A->ExtractMatching("*.*");
    const std::vector<std::string> Tree = FilesBelow(Base);
    std::vector<std::string> Expected(std::begin(SourceFiles), std::end(SourceFiles));
    std::sort(Expected.begin(), Expected.end());
    ASSERT_EQ(Tree, Expected);
    const std::string Held = JoinPath(Other, "held");
    fs::create_hard_link(NativePath(JoinPath(Base, "text.txt")), NativePath(Held));
    for (const std::string& F : Tree) WriteFile(JoinPath(Base, Backslashed(F)), BytesOf("old " + F));
    A->ExtractMatching("*.*");
    EXPECT_EQ(FilesBelow(Base), Expected);
    for (const char* F : SourceFiles)
        EXPECT_TRUE(ReadFileBytes(JoinPath(Base, Backslashed(F))) == ReadFileBytes(Data(std::string("src/") + F))) << F;
    EXPECT_EQ(fs::hard_link_count(NativePath(Held)), 1u);
    EXPECT_EQ(ReadFileBytes(Held), BytesOf("old text.txt"));
}

#if !defined(_WIN32)
// A symbolic link where an item lands is replaced by the item's file; what it names is never
// written, whether it exists or not, and the link is left alone when the item fails.
TEST(Extract, ALinkInTheWayIsReplacedNotWrittenThrough) {
    const std::string Base = ScratchDir("links");
    const std::string Out = JoinPath(Base, "out");
    const std::string Elsewhere = JoinPath(Base, "elsewhere.txt");
    fs::create_directories(Out);
    WriteFile(Elsewhere, BytesOf("not yours"));
    for (const bool Dangling : {false, true}) {
        SCOPED_TRACE(Dangling ? "dangling" : "to a file");
        const std::string Link = JoinPath(Out, "small.txt");
        const std::string Pointee = Dangling ? JoinPath(Base, "missing.txt") : Elsewhere;
        fs::remove(Link);
        fs::create_symlink(Pointee, Link);
        auto A = OpenZip(Data("izip-6.zip"));
        A->SetBaseDirectory(Out);
        const int32_t I = IndexOf(*A, "small.txt");
        int Asked = 0;
        A->OnConfirmOverwrite = [&](std::string&, bool&) { ++Asked; };

        A->ItemAt(I)->SetCRC32(A->ItemAt(I)->GetCRC32() + 1);
        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "small.txt"); }), "EAbZipBadCRC: Failed CRC Check");
        EXPECT_TRUE(fs::is_symlink(Link));
        A->ItemAt(I)->SetCRC32(A->ItemAt(I)->GetCRC32() - 1);

        EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, "small.txt"); }), "");
        EXPECT_EQ(Asked, 2);  // a link counts as a file in the way, even one naming nothing
        EXPECT_FALSE(fs::is_symlink(Link));
        EXPECT_EQ(ReadFileBytes(Link), BytesOf("hello\n"));
        EXPECT_EQ(ReadFileBytes(Elsewhere), BytesOf("not yours"));
        EXPECT_FALSE(fs::exists(JoinPath(Base, "missing.txt")));
        EXPECT_EQ(FilesBelow(Out).size(), 1u);
    }
}
#endif

// What the system is asked to set: for items made on Unix-like hosts the high word holds the
// file's mode, which the system refuses along with everything else; only the DOS bits go.
TEST(Extract, AttributesOfUnixMadeItems) {
    struct Case {
        uint16_t MadeBy;
        uint32_t External;
        uint32_t Expected;
    };
    for (const Case& C : {Case{0x031E, 0x81A40001, 0x01},     // Unix, rw-r--r-- and read-only
                          Case{0x031E, 0x81ED0020, 0x20},     // Unix, rwxr-xr-x, archive
                          Case{0x1314, 0x81A40000, 0x00},     // macOS
                          Case{0x0014, 0x00000021, 0x21},     // DOS: as stored
                          Case{0x0A3F, 0x00000022, 0x22}}) {  // NTFS: as stored
        EXPECT_EQ(AbAttributesToSet(C.MadeBy, C.External), C.Expected) << std::hex << C.MadeBy << " " << C.External;
    }
    // And through extraction: a read-only item from a Unix host gives a read-only file.
    const std::string Base = ScratchDir("unix-attributes");
    auto A = OpenZip(Data("izip-6.zip"));
    A->SetBaseDirectory(Base);
    const int32_t I = IndexOf(*A, "small.txt");
    A->ItemAt(I)->SetVersionMadeBy(0x031E);
    A->ItemAt(I)->SetExternalFileAttributes(0x81240001);  // r--r--r--, read-only
    A->ExtractItemToFile(I, "small.txt");
    const std::string Made = JoinPath(Base, "small.txt");
    EXPECT_NE(plat::GetFileAttributes(Made) & plat::faReadOnly, 0);
    plat::SetFileAttributes(Made, plat::faArchive);
}

// The mode given to a file of an item made on a Unix-like host: the permission bits of the
// high word only; nothing for other hosts or when no mode was stored.
TEST(Extract, ModesOfUnixMadeItems) {
    struct Case {
        uint16_t MadeBy;
        uint32_t External;
        std::optional<uint32_t> Expected;
    };
    for (const Case& C : {Case{0x031E, 0x81ED0020, 0755},             // Unix, rwxr-xr-x
                          Case{0x031E, 0x81800000, 0600},             // Unix, rw-------
                          Case{0x031E, 0x89ED0000, 0755},             // Unix, set-user-id dropped
                          Case{0x031E, 0x8FFF0000, 0777},             // set-user-id, set-group-id and sticky dropped
                          Case{0x031E, 0x81000001, 0400},             // r-------- and read-only
                          Case{0x1314, 0x81A40000, 0644},             // macOS
                          Case{0x031E, 0x00000001, std::nullopt},     // Unix host, no mode stored
                          Case{0x0014, 0x81ED0020, std::nullopt},     // DOS: a high word is no mode
                          Case{0x0A3F, 0x00000022, std::nullopt}}) {  // NTFS
        EXPECT_EQ(AbUnixModeToSet(C.MadeBy, C.External), C.Expected) << std::hex << C.MadeBy << " " << C.External;
    }
}

// With roClearFirst, whatever another user may have put at an item's name goes before the
// item is written, and the item's file is a new one: a file of the item's size (never written
// over in place), a write-protected file, and on POSIX a hard link and a symbolic link to a file
// elsewhere (which keeps its bytes and its other name) and a link naming nothing (which is not
// made). A folder in the way fails the item and stays. A damaged item leaves the name empty: it
// was cleared before the item failed.
TEST(Extract, OnlyNewFilesWhereTheCallerAsksForThem) {
    enum TPlant { SameSize, WriteProtected, HardLinkOut, SymLinkOut, DanglingLink, Folder };
    struct Case {
        const char* Label;
        TPlant Plant;
    };
    const Case Cases[] = {
        {"same size", SameSize},
        {"write-protected", WriteProtected},
#if !defined(_WIN32)
        {"hard link to a file elsewhere", HardLinkOut},
        {"symbolic link to a file elsewhere", SymLinkOut},
        {"symbolic link naming nothing", DanglingLink},
#endif
        {"folder", Folder},
    };
    const Bytes Item = ReadFileBytes(Data("src/binary.bin"));
    const Bytes Theirs(Item.size(), 0x5A);
    for (const Case& C : Cases) {
        for (const bool Damaged : {false, true}) {
            SCOPED_TRACE(std::string(C.Label) + (Damaged ? ", damaged item" : ""));
            const std::string Tag = std::string(C.Label) + (Damaged ? "-damaged" : "");
            const std::string Base = ScratchDir("clear-" + Tag);
            const std::string Outside = JoinPath(ScratchDir("clear-outside-" + Tag), "theirs.bin");
            const std::string Missing = JoinPath(ScratchDir("clear-outside-" + Tag), "missing.bin");
            const std::string Name = JoinPath(Base, "binary.bin");
            WriteFile(Outside, Theirs);
            switch (C.Plant) {
                case SameSize: WriteFile(Name, Theirs); break;
                case WriteProtected:
                    WriteFile(Name, BytesOf("theirs, write-protected"));
                    ASSERT_TRUE(plat::SetFileAttributes(Name, plat::faReadOnly));
                    break;
                case HardLinkOut: fs::create_hard_link(NativePath(Outside), NativePath(Name)); break;
                case SymLinkOut: fs::create_symlink(NativePath(Outside), NativePath(Name)); break;
                case DanglingLink: fs::create_symlink(NativePath(Missing), NativePath(Name)); break;
                case Folder: fs::create_directories(NativePath(Name)); break;
            }
#if !defined(_WIN32)
            struct stat Planted;
            ASSERT_EQ(lstat(NativePath(Name).c_str(), &Planted), 0);
            // Held so that its inode cannot be handed to the new file once the name is free.
            const int Held = open(NativePath(Name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(Held, 0);
            struct TClose {
                int Fd;
                ~TClose() { close(Fd); }
            } CloseHeld{Held};
#endif
            auto A = OpenZip(Data("izip-6.zip"));
            A->SetBaseDirectory(Base);
            A->SetReplaceOptions({roClearFirst});
            const int32_t I = IndexOf(*A, "binary.bin");
            A->ItemAt(I)->SetVersionMadeBy(0x0014);  // a DOS item: no mode of its own
            if (Damaged) A->ItemAt(I)->SetCRC32(A->ItemAt(I)->GetCRC32() + 1);
            const std::string Raised = Outcome([&] { A->ExtractItemToFile(I, "binary.bin"); });

            if (C.Plant == Folder) {
                EXPECT_EQ(Raised, "EFCreateError: Cannot create file " + AbExtractionPath(*A, "binary.bin"));
                EXPECT_TRUE(fs::is_directory(NativePath(Name)));
            } else if (Damaged) {
                EXPECT_EQ(Raised, "EAbZipBadCRC: Failed CRC Check");
                EXPECT_FALSE(plat::NameInUse(Name)) << "what stood there was cleared before the item failed";
            } else {
                EXPECT_EQ(Raised, "");
                EXPECT_FALSE(fs::is_symlink(NativePath(Name)));
                EXPECT_TRUE(ReadFileBytes(Name) == Item);
#if !defined(_WIN32)
                struct stat Made;
                ASSERT_EQ(lstat(NativePath(Name).c_str(), &Made), 0);
                EXPECT_NE(Made.st_ino, Planted.st_ino) << "a new file, not the one that stood there";
                EXPECT_EQ(Made.st_nlink, 1u);
#endif
            }
            EXPECT_TRUE(ReadFileBytes(Outside) == Theirs) << "the file elsewhere keeps its bytes";
            EXPECT_EQ(fs::hard_link_count(NativePath(Outside)), 1u);
            EXPECT_FALSE(fs::exists(NativePath(Missing)));
            if (plat::NameInUse(Name) && C.Plant != Folder) plat::SetFileAttributes(Name, plat::faArchive);
        }
    }
}

#if !defined(_WIN32)
// With in-place writing turned off, a file of the item's size is replaced by a new file too, as
// one of any other size is; the fast way of replacing is the caller's choice.
TEST(Extract, WithoutInPlaceWritingAFileOfTheItemsSizeIsReplaced) {
    const Bytes Item = ReadFileBytes(Data("src/binary.bin"));
    for (const bool InPlace : {true, false}) {
        SCOPED_TRACE(InPlace ? "in place allowed" : "in place turned off");
        const std::string Base = ScratchDir(InPlace ? "in-place-on" : "in-place-off");
        const std::string Old = JoinPath(Base, "binary.bin");
        WriteFile(Old, Bytes(Item.size(), 0x5A));
        struct stat OldStat;
        ASSERT_EQ(stat(NativePath(Old).c_str(), &OldStat), 0);
        auto A = OpenZip(Data("izip-6.zip"));
        A->SetBaseDirectory(Base);
        A->SetReplaceOptions(InPlace ? TAbReplaceOptions{roWriteInPlace, roLinkAside} : TAbReplaceOptions{roLinkAside});
        A->ExtractItemToFile(IndexOf(*A, "binary.bin"), "binary.bin");
        struct stat NewStat;
        ASSERT_EQ(stat(NativePath(Old).c_str(), &NewStat), 0);
        EXPECT_EQ(NewStat.st_ino == OldStat.st_ino, InPlace);
        EXPECT_TRUE(ReadFileBytes(Old) == Item);
    }
}
#endif

// The output file cannot be created (a folder of that name is in the way).
TEST(Extract, OutputFileCannotBeCreated) {
    const std::string Base = ScratchDir("nocreate");
    fs::create_directories(JoinPath(Base, "small.txt"));
    auto A = OpenZip(Data("izip-6.zip"));
    A->SetBaseDirectory(Base);
    const std::string Path = AbExtractionPath(*A, "small.txt");
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(IndexOf(*A, "small.txt"), "small.txt"); }),
              "EFCreateError: Cannot create file " + Path);
}

// Without hooks the three operations are refused.
TEST(Extract, NoExtractionSupport) {
    auto A = std::make_unique<TAbZipArchive>(Data("izip-6.zip"), fmOpenRead | fmShareDenyWrite);
    A->OpenDirectory();
    TMemoryStream Out;
    const std::string Refused = "EAbZipNoExtraction: Cannot extract file - no extraction support provided";
    EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(0, "x"); }), Refused);
    EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(0, &Out); }), Refused);
    EXPECT_EQ(Outcome([&] { A->VerifyItem(0); }), Refused);
}

// A spanned set must be read through file streams: another disk cannot be opened otherwise.
TEST(Extract, SpannedArchiveOverAMemoryStream) {
    auto* Memory = new TMemoryStream;
    Memory->LoadFromFile(Data("izip-6.zip"));
    TAbZipArchive A(Memory, true, Data("izip-6.zip"));
    A.OpenDirectory();
    AbWireExtraction(A, TAbDecodeAheadUse::Off);
    A.SetSpanned(true);
    A.ItemAt(0)->SetDiskNumberStart(1);
    TMemoryStream Out;
    const std::string Refused = "EAbZipBadSpanStream: Spanned archives must be opened as file streams";
    EXPECT_EQ(Outcome([&] { A.ExtractItemToStream(0, &Out); }), Refused);
    A.SetCurrentDisk(0);
    EXPECT_EQ(Outcome([&] { A.VerifyItem(0); }), Refused);
}

// ---- Verifying items ---------------------------------------------------------------------------------

// Each field the local header shares with the central record must agree; the compression method
// is not compared.
TEST(Extract, VerifyComparesTheLocalHeader) {
    auto A = OpenZip(Data("izip-6.zip"));
    const int32_t I = IndexOf(*A, "dir/sub/nested.txt");
    TAbZipItem& Item = *A->ItemAt(I);
    ASSERT_EQ(Item.CompressionMethod(), 8);
    EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "");
    const std::string Disagree = "EAbZipInvalidLFH: Invalid Local File Header entry";
    struct TChange {
        const char* Field;
        std::function<void()> Make, Undo;
    };
    const uint16_t Version = Item.VersionNeededToExtract(), Flag = Item.GeneralPurposeBitFlag();
    const uint16_t Time = Item.GetLastModFileTime(), Date = Item.GetLastModFileDate();
    const uint32_t Crc = Item.GetCRC32(), Packed = Item.GetCompressedSize(), Size = Item.GetUncompressedSize();
    const std::string Name = Item.GetFileName(), Extra = Item.ExtraField();
    const std::vector<TChange> Changes = {
        {"version needed", [&] { Item.SetVersionNeededToExtract(uint16_t(Version + 1)); },
         [&] { Item.SetVersionNeededToExtract(Version); }},
        {"flag", [&] { Item.SetGeneralPurposeBitFlag(uint16_t(Flag ^ 8)); },
         [&] { Item.SetGeneralPurposeBitFlag(Flag); }},
        {"time", [&] { Item.SetLastModFileTime(uint16_t(Time + 1)); }, [&] { Item.SetLastModFileTime(Time); }},
        {"date", [&] { Item.SetLastModFileDate(uint16_t(Date + 1)); }, [&] { Item.SetLastModFileDate(Date); }},
        {"crc", [&] { Item.SetCRC32(Crc + 1); }, [&] { Item.SetCRC32(Crc); }},
        {"compressed size", [&] { Item.SetCompressedSize(Packed + 1); }, [&] { Item.SetCompressedSize(Packed); }},
        {"uncompressed size", [&] { Item.SetUncompressedSize(Size + 1); }, [&] { Item.SetUncompressedSize(Size); }},
        {"name", [&] { Item.SetFileName("dir/sub/NESTED.txt"); }, [&] { Item.SetFileName(Name); }},
    };
    for (const auto& C : Changes) {
        C.Make();
        EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), Disagree) << C.Field;
        C.Undo();
        EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "") << C.Field;
    }
    // Flag bits 1 and 2 are only hints of the compression level for deflate: sound writers set
    // them in one header alone (Perl's Archive::Zip at level 9, in the central record).
    for (const uint16_t Hint : {uint16_t(2), uint16_t(4), uint16_t(6)}) {
        Item.SetGeneralPurposeBitFlag(uint16_t(Flag ^ Hint));
        EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "") << Hint;
    }
    Item.SetGeneralPurposeBitFlag(Flag);
    // Neither the compression method nor the extra field is compared.
    Item.SetCompressionMethod(0x0108);
    EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "");
    Item.SetCompressionMethod(8);
    Item.SetExtraField(Extra + "x");
    EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "");
    Item.SetExtraField(Extra);
    // Not a local header at the item's offset (two bytes into the first one).
    TAbZipItem& First = *A->ItemAt(0);
    ASSERT_EQ(First.RelativeOffset(), 0u);
    First.SetRelativeOffset(2);
    EXPECT_EQ(Outcome([&] { A->VerifyItem(0); }), "EAbZipInvalid: Invalid file - not a PKZip file");
}

// For items with a data descriptor (flag bit 3) a zero CRC-32 or size in the local header is
// not compared, a value that is written there is; the data's CRC-32 is still checked.
TEST(Extract, VerifyItemsWithDataDescriptors) {
    auto A = OpenZip(Data("stream.zip"));
    const int32_t I = IndexOf(*A, "text.txt");
    A->ItemAt(I)->SetCRC32(A->ItemAt(I)->GetCRC32() ^ 0x100);
    EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "EAbZipBadCRC: Failed CRC Check");

    // A copy whose first local header holds a CRC-32, then sizes, that differ from the central
    // record: each is now compared.
    const Bytes Original = ReadFileBytes(Data("stream.zip"));
    ASSERT_EQ(Original[0], 'P');
    for (const auto& [At, What] :
         std::vector<std::pair<size_t, const char*>>{{14, "crc"}, {18, "compressed size"}, {22, "size"}}) {
        Bytes Copy = Original;
        Copy[At] = 0x01;
        const std::string Dir = ScratchDir(std::string("descriptor-") + std::to_string(At));
        const std::string Name = JoinPath(Dir, "patched.zip");
        WriteFile(Name, Copy);
        auto B = OpenZip(Name);
        EXPECT_EQ(Outcome([&] { B->VerifyItem(0); }), "EAbZipInvalidLFH: Invalid Local File Header entry") << What;
    }
}

// ---- Damaged data of every method --------------------------------------------------------------------

// Damaged compressed data ends in an archive error (most often "Failed CRC Check"), whatever the
// method, and never in a crash or a hang.
TEST(Extract, DamagedDataOfEveryMethod) {
    const struct {
        std::string Archive;
        int Method;
    } Cases[] = {{FixturesDir() + "/pkzip/PKZ204E0.ZIP", 0},
                 {FixturesDir() + "/pkzip/PKZ204EX.ZIP", 8},
                 {FixturesDir() + "/pkzip/PKZ80B4.ZIP", 1},
                 {FixturesDir() + "/pkzip/PKZ80B4.ZIP", 5},
                 {FixturesDir() + "/pkzip/PKZ110EI.ZIP", 6},
                 {Data("7z-mx9.zip"), 8},
                 {Data("7z-lzma.zip"), 14},
                 {Data("7z-lzma-noeos.zip"), 14},
                 {Data("7z-deflate64.zip"), 9},
                 {Data("7z-bzip2.zip"), 12},
                 {Data("izip-bzip2.zip"), 12},
                 {Data("7z-xz.zip"), 95},
                 {Data("7z-ppmd.zip"), 98},
                 {Data("zstd.zip"), 93}};
    std::mt19937 R(17);
    int Index = 0;
    for (const auto& C : Cases) {
        const Bytes Original = ReadFileBytes(C.Archive);
        auto Reference = OpenZip(C.Archive);
        // The items of this method and where their data lies.
        std::vector<std::pair<int32_t, std::pair<size_t, size_t>>> Items;
        for (int32_t I = 0; I < Reference->Count(); ++I) {
            const TAbZipItem& It = *Reference->ItemAt(I);
            if (It.CompressionMethod() != C.Method || It.GetCompressedSize() < 16) continue;
            const size_t Local = It.RelativeOffset();
            const size_t NameLen = Original[Local + 26] | (Original[Local + 27] << 8);
            const size_t ExtraLen = Original[Local + 28] | (Original[Local + 29] << 8);
            Items.push_back({I, {Local + 30 + NameLen + ExtraLen, It.GetCompressedSize()}});
        }
        ASSERT_FALSE(Items.empty()) << C.Archive << " method " << C.Method;
        for (int Round = 0; Round < 40; ++Round) {
            const auto& [I, Span] = Items[size_t(Round) % Items.size()];
            Bytes Bad = Original;
            for (int F = 0; F < 3; ++F) Bad[Span.first + R() % Span.second] ^= uint8_t(1u << (R() % 8));
            const std::string Dir = ScratchDir("damaged-" + std::to_string(Index++));
            WriteFile(JoinPath(Dir, "bad.zip"), Bad);
            auto A = OpenZip(JoinPath(Dir, "bad.zip"));
            const std::string Result = Outcome([&] { ExtractToMemory(*A, I); });
            EXPECT_EQ(Result.rfind("EAb", 0), 0u) << C.Archive << " item " << I << ": " << Result;
        }
    }
}

// ---- Output beyond the declared size -----------------------------------------------------------------

namespace {

uint32_t GetLe(const Bytes& B, size_t At, int Width) {
    uint32_t V = 0;
    for (int I = Width - 1; I >= 0; --I) V = (V << 8) | B.at(At + size_t(I));
    return V;
}

void PutLe32(Bytes& B, size_t At, uint32_t V) {
    for (int I = 0; I < 4; ++I) B.at(At + size_t(I)) = uint8_t(V >> (8 * I));
}

// Zip with the uncompressed size of the item whose local header stands at LocalOffset lowered to
// Size: in its central record and, where a value is written there, in its local header, so that
// testing the item, which compares the two, gets as far as its data.
Bytes WithDeclaredSize(Bytes Zip, uint32_t LocalOffset, uint32_t Size) {
    size_t End = Zip.size() - 22;
    while (GetLe(Zip, End, 4) != 0x06054B50) --End;
    size_t At = GetLe(Zip, End + 16, 4);
    for (uint32_t N = GetLe(Zip, End + 10, 2); N > 0; --N) {
        if (GetLe(Zip, At + 42, 4) == LocalOffset) PutLe32(Zip, At + 24, Size);
        At += 46 + GetLe(Zip, At + 28, 2) + GetLe(Zip, At + 30, 2) + GetLe(Zip, At + 32, 2);
    }
    if (GetLe(Zip, LocalOffset + 22, 4) != 0) PutLe32(Zip, LocalOffset + 22, Size);
    return Zip;
}

}  // namespace

// An item whose data produces more than its declared size fails as damaged, "Failed CRC Check",
// whatever its method, and nothing past the declared size reaches the target: extracted to a
// stream, tested, and extracted to a file (which is then deleted). Before, the data was decoded
// to its end, so a tiny declared size could fill a disk, and stored, shrunk and deflated items
// even extracted whole, their CRC-32 being that of all the bytes.
TEST(Extract, OutputBeyondTheDeclaredSize) {
    const struct {
        std::string Archive;
        const char* Item;
        const char* Password;
    } Cases[] = {
        {FixturesDir() + "/pkzip/PKZ204E0.ZIP", "TEST.BMP", ""},       // stored
        {FixturesDir() + "/legacy/HWSHRINK.ZIP", "TESTDAT3.TXT", ""},  // shrunk
        {FixturesDir() + "/pkzip/PKZ80B4.ZIP", "TEST.BMP", ""},        // reduced, factor 4
        {FixturesDir() + "/legacy/HWREDUCE.ZIP", "TESTDAT3.TXT", ""},
        {FixturesDir() + "/pkzip/PKZ110EI.ZIP", "TEST.BMP", ""},       // imploded, 4 KB, two trees
        {FixturesDir() + "/legacy/HWIMPODE.ZIP", "TESTDAT3.TXT", ""},  // 8 KB, three trees
        {FixturesDir() + "/pkzip/PKZ204EX.ZIP", "TEST.BMP", ""},       // deflated
        {Data("7z-mx9.zip"), "text.txt", ""},
        {Data("7z-lzma.zip"), "text.txt", ""},               // LZMA with the end marker
        {Data("7z-lzma-noeos.zip"), "text.txt", ""},         // and without
        {Data("pw-izip-stored.zip"), "text.txt", "secret"},  // encrypted
        {Data("pw-izip-deflated.zip"), "text.txt", "secret"},
    };
    int Index = 0;
    for (const auto& C : Cases) {
        const Bytes Original = ReadFileBytes(C.Archive);
        auto Reference = OpenZip(C.Archive);
        const int32_t I = IndexOf(*Reference, C.Item);
        ASSERT_GE(I, 0);
        const TAbZipItem& Item = *Reference->ItemAt(I);
        const uint32_t Size = Item.GetUncompressedSize();
        ASSERT_GT(Size, 40000u);
        for (const uint32_t Declared : {0u, 1u, Size / 2, Size - 1}) {
            const std::string Trace = C.Archive + " " + C.Item + " declared " + std::to_string(Declared);
            SCOPED_TRACE(Trace);
            const std::string Dir = ScratchDir("declared-" + std::to_string(Index++));
            WriteFile(JoinPath(Dir, "lowered.zip"), WithDeclaredSize(Original, Item.RelativeOffset(), Declared));
            auto A = OpenZip(JoinPath(Dir, "lowered.zip"));
            A->SetPassword(C.Password);
            fs::create_directories(JoinPath(Dir, "out"));
            A->SetBaseDirectory(JoinPath(Dir, "out"));
            ASSERT_EQ(A->ItemAt(I)->GetUncompressedSize(), Declared);

            TRecordingStream Target;
            EXPECT_EQ(Outcome([&] { A->ExtractItemToStream(I, &Target); }), "EAbZipBadCRC: Failed CRC Check");
            int64_t Reached = 0;
            for (const auto& W : Target.Writes) Reached = std::max<int64_t>(Reached, int64_t(W.Position) + W.Moved);
            EXPECT_LE(Reached, int64_t(Declared));

            EXPECT_EQ(Outcome([&] { A->VerifyItem(I); }), "EAbZipBadCRC: Failed CRC Check");
            EXPECT_EQ(Outcome([&] { A->ExtractItemToFile(I, C.Item); }), "EAbZipBadCRC: Failed CRC Check");
            EXPECT_TRUE(FilesBelow(JoinPath(Dir, "out")).empty());
        }
    }
}
