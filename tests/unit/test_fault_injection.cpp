// Streams that fail under the engine. Under the archive: reads that return nothing, or come up
// short and then return nothing, from a chosen byte on (local header, first, middle or last
// byte of the data, and while loading the end record and the directory). Under the output:
// a target that takes the bytes before a chosen byte and then nothing more (a full disk),
// the write that reaches that byte either taking nothing (it starts there) or part.
//
// Every case must end in the error the system names for it: "Error reading archive" where
// the driver reads the data, the platform's "Stream read error" where a record is read
// through the buffered reader, "Stream write error" where the driver writes, the window
// stream's own texts for the methods that write through it. An item that failed leaves no
// output file, nothing else in the folder changes, the archive file stays as it was.
//
// The table is one test; it prints the matrix with what happened in each case.
//
// Output faults reach the real extract-to-file road natively: the process's file size limit
// (RLIMIT_FSIZE, SIGXFSZ ignored) makes the output file refuse bytes from the limit on. Windows
// has no such limit, so there the same faults are put under ExtractItemToStream by a stream
// that refuses bytes from the same point, and the deletion of the file is not part of the case.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <csignal>
#endif

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;
using namespace abtest;

namespace {

enum class TWhere { ArchiveRead, OutputWrite };
enum class THow { Fails, Short };
enum class TAt { EndRecord, Directory, LocalHeader, FirstByte, Middle, LastByte };

const char* Name(TWhere W) { return W == TWhere::ArchiveRead ? "archive read" : "output write"; }
const char* Name(THow H) { return H == THow::Fails ? "fails" : "short"; }
const char* Name(TAt A) {
    switch (A) {
        case TAt::EndRecord: return "end record";
        case TAt::Directory: return "directory";
        case TAt::LocalHeader: return "local header";
        case TAt::FirstByte: return "first byte";
        case TAt::Middle: return "middle";
        case TAt::LastByte: return "last byte";
    }
    return "?";
}

// Passes everything to Inner, except that reads (ReadFaults) or writes (not ReadFaults) that
// reach into the bytes [At, Until) while the fault is armed move nothing there; a short one
// still moves the bytes before At.
class TFaultyStream : public TStream {
public:
    TFaultyStream(std::unique_ptr<TStream> Inner, bool ReadFaults, THow How, int32_t At, int32_t Until = INT32_MAX)
        : FInner(std::move(Inner)), FReads(ReadFaults), FShort(How == THow::Short), FAt(At), FUntil(Until) {}
    void Arm(bool Value) { FArmed = Value; }

    int32_t Read(void* Buffer, int32_t Count) override {
        if (FReads) Count = Allowed(Count);
        return Count > 0 ? FInner->Read(Buffer, Count) : 0;
    }
    int32_t Write(const void* Buffer, int32_t Count) override {
        if (!FReads) Count = Allowed(Count);
        return Count > 0 ? FInner->Write(Buffer, Count) : 0;
    }
    int32_t Seek(int32_t Offset, uint16_t Origin) override { return FInner->Seek(Offset, Origin); }
    void SetSize(int32_t NewSize) override { FInner->SetSize(NewSize); }

private:
    int32_t Allowed(int32_t Count) const {
        const int32_t Pos = FInner->GetPosition();
        if (!FArmed || Pos + Count <= FAt || Pos >= FUntil) return Count;
        if (FShort && Pos < FAt) return FAt - Pos;
        return 0;
    }
    std::unique_ptr<TStream> FInner;
    bool FReads;
    bool FShort;
    int32_t FAt;
    int32_t FUntil;
    bool FArmed = true;
};

// The error's family and text; "" when nothing was raised.
std::string Outcome(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const EAbException& E) {
        return "EAbException " + std::to_string(E.ErrorCode) + ": " + E.Message();
    } catch (const EReadError& E) {
        return "EReadError: " + E.Message();
    } catch (const EWriteError& E) {
        return "EWriteError: " + E.Message();
    } catch (const Exception& E) {
        return "Exception: " + E.Message();
    } catch (const std::exception& E) {
        return std::string("other: ") + E.what();
    }
    return "";
}

std::vector<std::string> FolderListing(const fs::path& Dir) {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Dir)) Names.push_back(E.path().filename().string());
    return Names;
}

// Where the item and the directory lie in the archive, from a clean load.
struct TItemPlace {
    int32_t Header = 0, DataStart = 0, DataEnd = 0, Central = 0, End = 0, Size = 0;
};

TItemPlace Locate(const std::string& ArchiveName, const std::string& ItemName) {
    TAbZipArchive A(ArchiveName, fmOpenRead | fmShareDenyWrite);
    A.OpenDirectory();
    TItemPlace P;
    bool Found = false;
    for (int32_t I = 0; I < A.Count(); ++I) {
        TAbZipItem& Item = *A.ItemAt(I);
        if (Item.GetFileName() != ItemName) continue;
        Found = true;
        P.Header = int32_t(Item.RelativeOffset());
        TStream& S = *A.Stream();
        S.Seek(P.Header + 26, soFromBeginning);
        uint8_t L[4];
        S.ReadBuffer(L, 4);
        P.DataStart = P.Header + 30 + (L[0] | L[1] << 8) + (L[2] | L[3] << 8);
        P.DataEnd = P.DataStart + int32_t(Item.GetCompressedSize());
        P.Size = int32_t(Item.GetUncompressedSize());
    }
    EXPECT_TRUE(Found) << ItemName << " in " << ArchiveName;
    P.Central = int32_t(A.Info().DirectoryOffset());
    P.End = TAbZipArchive::FindEndOfCentralDirectory(*A.Stream());
    return P;
}

struct TFaultCase {
    const char* Method;
    std::string Archive;
    const char* Item;
    TWhere Where;
    THow How;
    TAt At;
    const char* Expected;
};

// The byte at which the fault strikes. Output faults in the middle that fail outright sit on
// a multiple of 32768, where a write of every method starts (stored data is written 4096
// bytes at a time, deflated 32768, the older methods 8192); the short ones 1000 bytes on.
int32_t FaultByte(const TFaultCase& C, const TItemPlace& P) {
    if (C.Where == TWhere::OutputWrite) {
        switch (C.At) {
            case TAt::FirstByte: return 0;
            case TAt::Middle: return (P.Size / 2) / 32768 * 32768 + (C.How == THow::Short ? 1000 : 0);
            case TAt::LastByte: return P.Size - 1;
            default: return 0;
        }
    }
    switch (C.At) {
        case TAt::EndRecord: return P.End + 10;
        case TAt::Directory: return P.Central + 40;
        case TAt::LocalHeader: return P.Header + 20;
        case TAt::FirstByte: return P.DataStart;
        case TAt::Middle: return (P.DataStart + P.DataEnd) / 2;
        case TAt::LastByte: return P.DataEnd - 1;
    }
    return 0;
}

std::string Data(const std::string& Rel) { return TestDataDir() + "/extract/" + Rel; }
std::string Fixture(const std::string& Rel) { return FixturesDir() + "/" + Rel; }

const char* const ReadError = "EAbException 29: Error reading archive";
const char* const StreamReadError = "EReadError: Stream read error";
const char* const StreamWriteError = "EWriteError: Stream write error";
// With the end record unreadable the stream looks like no zip at all; as it is not a file
// stream, no spanned set can be searched.
const char* const NoEndRecord = "EAbException 13: Spanned archives must be opened as file streams";
// The older methods but shrink write through the window stream, whose chunk write checks the
// count written.
const char* const WindowWriteFailed = "Exception: TabSlidingWindowStream.bsWriteChunk: write failed";
// The encryption header is read without looking at the count read: a header cut short keeps
// stale bytes, which fail the password check.
const char* const BadPassword = "EAbException 4: Cannot extract file - invalid password";

std::vector<TFaultCase> Cases() {
    const std::string Deflated = Data("izip-6.zip"), Stored = Data("izip-0.zip"),
                      Encrypted = Data("pw-izip-deflated.zip");
    const std::string Imploded = Fixture("legacy/HWIMPODE.ZIP"), Reduced = Fixture("legacy/HWREDUCE.ZIP"),
                      Shrunk = Fixture("legacy/HWSHRINK.ZIP");
    constexpr auto R = TWhere::ArchiveRead;
    constexpr auto W = TWhere::OutputWrite;
    constexpr auto F = THow::Fails;
    constexpr auto S = THow::Short;
    using A = TAt;
    return {
        // Loading. The end record search reads back from the end, so with the directory
        // unreadable its windows fail too and no end record is found. A short read leaves the
        // signature readable, and then the record itself is cut short.
        {"deflate", Deflated, "binary.bin", R, F, A::EndRecord, NoEndRecord},
        {"deflate", Deflated, "binary.bin", R, S, A::EndRecord, StreamReadError},
        {"deflate", Deflated, "binary.bin", R, F, A::Directory, NoEndRecord},
        {"deflate", Deflated, "binary.bin", R, S, A::Directory, NoEndRecord},
        // The local header is read through the buffered reader.
        {"deflate", Deflated, "binary.bin", R, F, A::LocalHeader, StreamReadError},
        {"deflate", Deflated, "binary.bin", R, S, A::LocalHeader, StreamReadError},
        {"stored", Stored, "binary.bin", R, F, A::LocalHeader, StreamReadError},
        {"shrink", Shrunk, "TESTDAT3.TXT", R, F, A::LocalHeader, StreamReadError},
        // The data. The reader's 4096-byte buffer reaches over the first data bytes, so a read
        // that fails there fails the header; a short one leaves the header whole.
        {"deflate", Deflated, "binary.bin", R, F, A::FirstByte, StreamReadError},
        {"deflate", Deflated, "binary.bin", R, S, A::FirstByte, ReadError},
        {"deflate", Deflated, "binary.bin", R, F, A::Middle, ReadError},
        {"deflate", Deflated, "binary.bin", R, S, A::Middle, ReadError},
        {"deflate", Deflated, "binary.bin", R, F, A::LastByte, ReadError},
        {"deflate", Deflated, "binary.bin", R, S, A::LastByte, ReadError},
        {"stored", Stored, "binary.bin", R, F, A::FirstByte, StreamReadError},
        {"stored", Stored, "binary.bin", R, S, A::FirstByte, ReadError},
        {"stored", Stored, "binary.bin", R, F, A::Middle, ReadError},
        {"stored", Stored, "binary.bin", R, S, A::Middle, ReadError},
        {"stored", Stored, "binary.bin", R, F, A::LastByte, ReadError},
        {"stored", Stored, "binary.bin", R, S, A::LastByte, ReadError},
        {"deflate, encrypted", Encrypted, "binary.bin", R, F, A::FirstByte, StreamReadError},
        {"deflate, encrypted", Encrypted, "binary.bin", R, S, A::FirstByte, BadPassword},
        {"deflate, encrypted", Encrypted, "binary.bin", R, F, A::Middle, ReadError},
        {"deflate, encrypted", Encrypted, "binary.bin", R, S, A::LastByte, ReadError},
        {"stored, encrypted", Data("pw-izip-stored.zip"), "binary.bin", R, S, A::Middle, ReadError},
        {"implode", Imploded, "TESTDAT3.TXT", R, F, A::Middle, ReadError},
        {"implode", Imploded, "TESTDAT3.TXT", R, S, A::LastByte, ReadError},
        {"reduce", Reduced, "TESTDAT3.TXT", R, S, A::Middle, ReadError},
        {"reduce", Reduced, "TESTDAT3.TXT", R, F, A::LastByte, ReadError},
        {"shrink", Shrunk, "TESTDAT3.TXT", R, F, A::Middle, ReadError},
        {"shrink", Shrunk, "TESTDAT3.TXT", R, F, A::LastByte, ReadError},
        // The output.
        {"stored", Stored, "binary.bin", W, F, A::FirstByte, StreamWriteError},
        {"stored", Stored, "binary.bin", W, F, A::Middle, StreamWriteError},
        {"stored", Stored, "binary.bin", W, S, A::Middle, StreamWriteError},
        {"stored", Stored, "binary.bin", W, S, A::LastByte, StreamWriteError},
        {"deflate", Deflated, "binary.bin", W, F, A::FirstByte, StreamWriteError},
        {"deflate", Deflated, "binary.bin", W, F, A::Middle, StreamWriteError},
        {"deflate", Deflated, "binary.bin", W, S, A::Middle, StreamWriteError},
        {"deflate", Deflated, "binary.bin", W, S, A::LastByte, StreamWriteError},
        {"implode", Imploded, "TESTDAT3.TXT", W, F, A::FirstByte, WindowWriteFailed},
        {"implode", Imploded, "TESTDAT3.TXT", W, S, A::Middle, WindowWriteFailed},
        {"implode", Imploded, "TESTDAT3.TXT", W, S, A::LastByte, WindowWriteFailed},
        {"reduce", Reduced, "TESTDAT3.TXT", W, F, A::Middle, WindowWriteFailed},
        {"reduce", Reduced, "TESTDAT3.TXT", W, S, A::LastByte, WindowWriteFailed},
        {"shrink", Shrunk, "TESTDAT3.TXT", W, F, A::FirstByte, StreamWriteError},
        {"shrink", Shrunk, "TESTDAT3.TXT", W, S, A::LastByte, StreamWriteError},
    };
}

// One case on the extract-to-file road: the archive over a stream that fails to read, or
// (natively) the output file under a size limit. Returns the outcome.
std::string ExtractToFile(const TFaultCase& C, const TItemPlace& Place, const fs::path& Dir) {
    const int32_t At = FaultByte(C, Place);
    const bool Reads = C.Where == TWhere::ArchiveRead;
    // Faults of the directory lie in the directory alone; those of an item strike only once
    // the archive has loaded.
    const bool WhileLoading = C.At == TAt::EndRecord || C.At == TAt::Directory;
    const int32_t Until = C.At == TAt::Directory ? Place.End : INT32_MAX;
    return Outcome([&] {
        auto File = std::make_unique<TFileStream>(C.Archive, fmOpenRead | fmShareDenyWrite);
        auto Faulty = std::make_unique<TFaultyStream>(std::move(File), Reads, C.How, At, Until);
        TFaultyStream& Fault = *Faulty;
        Fault.Arm(!Reads || WhileLoading);
        TAbZipArchive A(Faulty.release(), true, C.Archive);
        AbWireExtraction(A, TAbDecodeAheadUse::Off);
        A.SetPassword("secret");
        A.OpenDirectory();
        Fault.Arm(Reads);
        A.SetBaseDirectory(Dir.string());
        for (int32_t I = 0; I < A.Count(); ++I) {
            if (A.ItemAt(I)->GetFileName() != C.Item) continue;
#if !defined(_WIN32)
            if (!Reads) {
                // The output file takes the bytes before At, then no more.
                struct rlimit Saved;
                getrlimit(RLIMIT_FSIZE, &Saved);
                struct rlimit Limit = Saved;
                Limit.rlim_cur = rlim_t(At);
                auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
                setrlimit(RLIMIT_FSIZE, &Limit);
                struct TRestore {
                    struct rlimit Limit;
                    void (*Handler)(int);
                    ~TRestore() {
                        setrlimit(RLIMIT_FSIZE, &Limit);
                        std::signal(SIGXFSZ, Handler);
                    }
                } Restore{Saved, OldHandler};
                A.ExtractItemToFile(I, C.Item);
                continue;
            }
#endif
            A.ExtractItemToFile(I, C.Item);
        }
    });
}

#if defined(_WIN32)
// The output faults on Windows: the same refusal from byte At on, under the stream road.
std::string ExtractToFaultyStream(const TFaultCase& C, const TItemPlace& Place, const fs::path& Dir) {
    const int32_t At = FaultByte(C, Place);
    return Outcome([&] {
        TAbZipArchive A(C.Archive, fmOpenRead | fmShareDenyWrite);
        AbWireExtraction(A, TAbDecodeAheadUse::Off);
        A.OpenDirectory();
        const std::string Out = (Dir / "out.bin").string();
        TFaultyStream Target(std::make_unique<TFileStream>(Out, fmCreate), false, C.How, At);
        for (int32_t I = 0; I < A.Count(); ++I)
            if (A.ItemAt(I)->GetFileName() == C.Item) A.ExtractItemToStream(I, &Target);
    });
}
#endif

}  // namespace

TEST(FaultInjection, Matrix) {
    std::string Matrix = "where          how    at            method              result\n";
    for (const TFaultCase& C : Cases()) {
        char Label[128];
        std::snprintf(Label, sizeof Label, "%-14s %-6s %-13s %-19s", Name(C.Where), Name(C.How), Name(C.At), C.Method);
        SCOPED_TRACE(Label);
        const TItemPlace Place = Locate(C.Archive, C.Item);
        const fs::path Dir = ScratchDir("fault");
        WriteFile((Dir / "bystander.txt").string(), "untouched");
        const std::string ArchiveBefore = ReadFileText(C.Archive);

        std::string Result;
        bool FileRoad = true;
#if defined(_WIN32)
        if (C.Where == TWhere::OutputWrite) {
            Result = ExtractToFaultyStream(C, Place, Dir);
            fs::remove(Dir / "out.bin");
            FileRoad = false;
        }
#endif
        if (FileRoad) Result = ExtractToFile(C, Place, Dir);

        EXPECT_EQ(Result, C.Expected);
        // No output file; the bystander and the archive as they were.
        EXPECT_EQ(FolderListing(Dir), std::vector<std::string>{"bystander.txt"});
        EXPECT_EQ(ReadFileText((Dir / "bystander.txt").string()), "untouched");
        EXPECT_TRUE(ReadFileText(C.Archive) == ArchiveBefore);
        Matrix += std::string(Label) + " " + (Result.empty() ? "(no error)" : Result) +
                  (FileRoad ? "" : "  [stream road]") + "\n";
    }
    std::printf("%s", Matrix.c_str());
}
