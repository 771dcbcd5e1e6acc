// Spanned sets whose directory lies: a valid set of small image files (x.zip, x.z01, ...) is made
// here, and the input changes the disk numbers, offsets and sizes of its central records and the
// fields of its end record, and deletes image files before the set is opened or after. The set
// is then opened from x.zip, every item is tested and extracted to a stream, and the whole set is
// extracted twice: with its folders below a base folder, and with the launcher's settings (no
// options, no base folder, the current folder set to the output).
//
// Input: byte 0 picks the image size (128 to 1088 bytes), bit 0 of byte 1 lets an image handler
// name the images instead of the engine's own naming, bit 1 (without a handler) writes the end
// record as data, where an image's end may cut it, with a comment of 3 bytes for each of the
// six bits above; then
// operations of 6 bytes each: a code,
// an item or field index, and a 32-bit value (little-endian):
//   0 disk number start  1 local header offset  2 compressed size  3 uncompressed size
//     (of the central record Index), set to Value
//   4 end record field Index % 6 (disk, directory's disk, entries on the disk, entries, directory
//     size, directory offset), set to Value
//   5 deletes image Value before the set is opened; 6 deletes it once the set is open
//   7 adds the low 16 bits of Value, signed, to field (Value >> 16) % 4 of central record Index
//
// Besides the sanitizers' findings, two more are the target's own and abort it: a file written
// outside the output folders (the image folder and the output folders sit below one scratch
// root, and nothing else may appear there), and an input without operations, whose set is whole,
// in which any item fails to test or extract.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/BitWriter.h"
#include "tests/support/Crc32.h"
#include "unzip/AbUnzipHooks.h"
#include "zip/Abziptyp.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& Out, uint32_t Value, int Width) {
    for (int I = 0; I < Width; ++I) Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

// ---- The items -------------------------------------------------------------------------------

// Deflate in a fixed Huffman block: literals, and runs of one byte as matches at distance 1.
Bytes FixedHuffman(const Bytes& Data, bool Final) {
    static const uint16_t LengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t LengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    abtest::TBitWriter W;
    W.Put(Final ? 1 : 0, 1);
    W.Put(1, 2);
    auto Symbol = [&W](uint32_t S) {
        if (S < 144)
            W.PutCode(0x30 + S, 8);
        else if (S < 256)
            W.PutCode(0x190 + S - 144, 9);
        else if (S < 280)
            W.PutCode(S - 256, 7);
        else
            W.PutCode(0xC0 + S - 280, 8);
    };
    size_t I = 0;
    while (I < Data.size()) {
        size_t Run = 0;
        while (I > 0 && I + Run < Data.size() && Run < 258 && Data[I + Run] == Data[I - 1]) ++Run;
        if (Run < 3) {
            Symbol(Data[I++]);
            continue;
        }
        int Code = 28;
        while (LengthBase[Code] > Run) --Code;
        Symbol(257 + Code);
        W.Put(static_cast<uint32_t>(Run - LengthBase[Code]), LengthExtra[Code]);
        W.PutCode(0, 5);  // distance 1
        I += Run;
    }
    Symbol(256);
    return W.Data();
}

// Deflate in two blocks, a stored one and a fixed Huffman one, so that both kinds can be cut by
// the end of an image.
Bytes Deflated(const Bytes& Data) {
    const size_t Half = Data.size() / 2;
    Bytes Out = {0x00};  // not final, stored; the header ends the byte
    Put(Out, static_cast<uint32_t>(Half), 2);
    Put(Out, static_cast<uint32_t>(~Half & 0xFFFF), 2);
    Out.insert(Out.end(), Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(Half));
    const Bytes Rest = FixedHuffman(Bytes(Data.begin() + static_cast<std::ptrdiff_t>(Half), Data.end()), true);
    Out.insert(Out.end(), Rest.begin(), Rest.end());
    return Out;
}

struct TItem {
    std::string Name;
    std::string Lands;  // where the file lands below the base folder with its folders restored
    uint16_t Method;
    Bytes Original;
    Bytes Data;  // as stored in the archive
    uint32_t Crc;
    bool IsFolder() const { return Name.back() == '/'; }
};

TItem MakeItem(const std::string& Name, const std::string& Lands, const Bytes& Original, bool Deflate) {
    return {Name,
            Lands,
            static_cast<uint16_t>(Deflate ? 8 : 0),
            Original,
            Deflate ? Deflated(Original) : Original,
            abtest::Crc32(Original)};
}

const std::vector<TItem>& Items() {
    static const std::vector<TItem> List = [] {
        std::mt19937 Random(7);
        Bytes Text, Runs, Noise;
        for (int I = 0; I < 40; ++I) {
            const std::string Line = "line " + std::to_string(I) + " of the first item\n";
            Text.insert(Text.end(), Line.begin(), Line.end());
        }
        for (int I = 0; I < 30; ++I) Runs.insert(Runs.end(), static_cast<size_t>(10 + I * 3), uint8_t('a' + I % 26));
        for (int I = 0; I < 700; ++I) Noise.push_back(static_cast<uint8_t>('0' + Random() % 64));
        return std::vector<TItem>{
            MakeItem("a.txt", "a.txt", Text, false),
            MakeItem("dir/", "dir", {}, false),
            MakeItem("dir/runs.bin", "dir/runs.bin", Runs, true),
            MakeItem("empty.txt", "empty.txt", {}, false),
            MakeItem("dir/sub/noise.txt", "dir/sub/noise.txt", Noise, true),
            MakeItem("../climb.txt", "climb.txt", Text, true),
            MakeItem("stored.txt", "stored.txt", Noise, false),
        };
    }();
    return List;
}

// ---- The set ---------------------------------------------------------------------------------

// The images of a set, filled as Info-ZIP fills them: data runs on into the next image, a header
// that does not fit in what is left of an image starts the next one.
class TSetWriter {
public:
    explicit TSetWriter(size_t ImageSize) : FImageSize(ImageSize) { FImages.emplace_back(); }

    // Where a record of Length bytes will start, once the image it fits in is begun.
    std::pair<uint16_t, uint32_t> Record(size_t Length) {
        if (!Last().empty() && Last().size() + Length > FImageSize) FImages.emplace_back();
        return {static_cast<uint16_t>(FImages.size() - 1), static_cast<uint32_t>(Last().size())};
    }
    void Data(const Bytes& Data) {
        size_t Done = 0;
        while (Done < Data.size()) {
            if (Last().size() >= FImageSize) FImages.emplace_back();
            const size_t Take = std::min(Data.size() - Done, FImageSize - Last().size());
            Last().insert(Last().end(), Data.begin() + static_cast<std::ptrdiff_t>(Done),
                          Data.begin() + static_cast<std::ptrdiff_t>(Done + Take));
            Done += Take;
        }
    }
    // The image that Length bytes of data written now end on.
    uint16_t DataEndsOn(size_t Length) const {
        const size_t Room = FImageSize - std::min(FImageSize, FImages.back().size());
        const size_t More = Length <= Room ? 0 : (Length - Room + FImageSize - 1) / FImageSize;
        return static_cast<uint16_t>(FImages.size() - 1 + More);
    }
    // A record goes where Record placed it: never over the end of an image.
    void Header(const Bytes& Bytes) { Last().insert(Last().end(), Bytes.begin(), Bytes.end()); }
    std::vector<Bytes>& Images() { return FImages; }

private:
    Bytes& Last() { return FImages.back(); }
    size_t FImageSize;
    std::vector<Bytes> FImages;
};

// The central record fields and the end record fields the input changes.
struct TCentralFields {
    uint32_t Value[4];  // disk number start, local header offset, compressed size, uncompressed size
};
struct TEndFields {
    uint32_t Value[6];  // disk, directory's disk, entries on the disk, entries, directory size, offset
};

Bytes LocalHeader(const TItem& Item) {
    Bytes H;
    Put(H, 0x04034B50, 4);
    Put(H, 20, 2);
    Put(H, 0, 2);
    Put(H, Item.Method, 2);
    Put(H, 0x6000, 2);
    Put(H, 0x5A21, 2);
    Put(H, Item.Crc, 4);
    Put(H, static_cast<uint32_t>(Item.Data.size()), 4);
    Put(H, static_cast<uint32_t>(Item.Original.size()), 4);
    Put(H, static_cast<uint32_t>(Item.Name.size()), 2);
    Put(H, 0, 2);
    H.insert(H.end(), Item.Name.begin(), Item.Name.end());
    return H;
}

Bytes CentralRecord(const TItem& Item, const TCentralFields& F) {
    Bytes H;
    Put(H, 0x02014B50, 4);
    Put(H, 20, 2);  // made by MS-DOS
    Put(H, 20, 2);
    Put(H, 0, 2);
    Put(H, Item.Method, 2);
    Put(H, 0x6000, 2);
    Put(H, 0x5A21, 2);
    Put(H, Item.Crc, 4);
    Put(H, F.Value[2], 4);
    Put(H, F.Value[3], 4);
    Put(H, static_cast<uint32_t>(Item.Name.size()), 2);
    Put(H, 0, 2);
    Put(H, 0, 2);
    Put(H, F.Value[0], 2);
    Put(H, 0, 2);
    Put(H, Item.IsFolder() ? 0x10 : 0x20, 4);
    Put(H, F.Value[1], 4);
    H.insert(H.end(), Item.Name.begin(), Item.Name.end());
    return H;
}

struct TPlan {
    size_t ImageSize = 128;
    bool ImageHandler = false;
    bool CutEnd = false;
    size_t CommentLength = 0;
    std::vector<std::pair<int, uint32_t>> CentralChanges[4];  // per field: (record, value or delta)
    std::vector<bool> CentralIsDelta[4];
    std::vector<std::pair<int, uint32_t>> EndChanges;
    std::vector<uint32_t> DeleteBefore, DeleteAfter;
    bool Whole = true;  // no operation at all
};

TPlan ReadPlan(const uint8_t* Data, size_t Size) {
    TPlan P;
    if (Size > 0) P.ImageSize = 128 + 64 * (Data[0] % 16);
    if (Size > 1) P.ImageHandler = Data[1] & 1;
    // Images named by a handler are asked for as the last one: their end record stays whole.
    if (Size > 1) P.CutEnd = (Data[1] & 2) && !P.ImageHandler;
    if (P.CutEnd) P.CommentLength = 3u * (Data[1] >> 2);
    for (size_t At = 2; At + 6 <= Size && At < 2 + 6 * 64; At += 6) {
        P.Whole = false;
        const int Code = Data[At] % 8;
        const int Index = Data[At + 1];
        const uint32_t Value = uint32_t(Data[At + 2]) | uint32_t(Data[At + 3]) << 8 | uint32_t(Data[At + 4]) << 16 |
                               uint32_t(Data[At + 5]) << 24;
        if (Code < 4) {
            P.CentralChanges[Code].emplace_back(Index, Value);
            P.CentralIsDelta[Code].push_back(false);
        } else if (Code == 4) {
            P.EndChanges.emplace_back(Index % 6, Value);
        } else if (Code == 5) {
            P.DeleteBefore.push_back(Value);
        } else if (Code == 6) {
            P.DeleteAfter.push_back(Value);
        } else {
            const int Field = static_cast<int>((Value >> 16) % 4);
            P.CentralChanges[Field].emplace_back(Index, Value & 0xFFFF);
            P.CentralIsDelta[Field].push_back(true);
        }
    }
    return P;
}

std::vector<Bytes> MakeSet(const TPlan& P) {
    const std::vector<TItem>& List = Items();
    TSetWriter W(P.ImageSize);
    std::vector<TCentralFields> Central;
    for (const TItem& Item : List) {
        const Bytes H = LocalHeader(Item);
        const auto [Disk, Offset] = W.Record(H.size());
        W.Header(H);
        W.Data(Item.Data);
        Central.push_back(
            {{Disk, Offset, static_cast<uint32_t>(Item.Data.size()), static_cast<uint32_t>(Item.Original.size())}});
    }
    for (int Field = 0; Field < 4; ++Field) {
        for (size_t K = 0; K < P.CentralChanges[Field].size(); ++K) {
            const auto [Index, Value] = P.CentralChanges[Field][K];
            uint32_t& Target = Central[static_cast<size_t>(Index) % Central.size()].Value[Field];
            Target = P.CentralIsDelta[Field][K] ? Target + static_cast<uint32_t>(int32_t(int16_t(Value))) : Value;
        }
    }
    std::pair<uint16_t, uint32_t> DirectoryStart{};
    std::vector<uint16_t> RecordDisks;
    uint32_t DirectorySize = 0;
    for (size_t I = 0; I < List.size(); ++I) {
        const Bytes R = CentralRecord(List[I], Central[I]);
        // The last record keeps the end record company, unless the end record is to be cut:
        // then it begins wherever the directory ends.
        const auto Where = W.Record(R.size() + (I + 1 == List.size() && !P.CutEnd ? 22 : 0));
        if (I == 0) DirectoryStart = Where;
        RecordDisks.push_back(Where.first);
        W.Header(R);
        DirectorySize += static_cast<uint32_t>(R.size());
    }
    // A cut end record names the disk it ends on, the last.
    const uint16_t EndDisk = P.CutEnd ? W.DataEndsOn(22 + P.CommentLength) : W.Record(22).first;
    const auto OnLastDisk = std::count(RecordDisks.begin(), RecordDisks.end(), EndDisk);
    TEndFields End{{EndDisk, DirectoryStart.first, static_cast<uint32_t>(OnLastDisk),
                    static_cast<uint32_t>(List.size()), DirectorySize, DirectoryStart.second}};
    for (const auto& [Field, Value] : P.EndChanges) End.Value[Field] = Value;
    Bytes E;
    Put(E, 0x06054B50, 4);
    Put(E, End.Value[0], 2);
    Put(E, End.Value[1], 2);
    Put(E, End.Value[2], 2);
    Put(E, End.Value[3], 2);
    Put(E, End.Value[4], 4);
    Put(E, End.Value[5], 4);
    Put(E, static_cast<uint32_t>(P.CommentLength), 2);
    for (size_t K = 0; K < P.CommentLength; ++K) E.push_back(static_cast<uint8_t>('a' + K % 26));
    if (P.CutEnd)
        W.Data(E);
    else
        W.Header(E);
    return W.Images();
}

// ---- Scratch folders -------------------------------------------------------------------------

// As in fuzz_extract: a memory file system takes the many small writes when there is one.

struct TScratch {
    fs::path Root, Set, Middle, Base, Flat;

    TScratch() : Root(abfuzz::FuzzScratchParent() / ("abfuzz-span-" + std::to_string(std::random_device()()))) {
        Set = Root / "set";
        Middle = Root / "m";
        Base = Middle / "restore";
        Flat = Middle / "flat";
        fs::create_directories(Set);
        fs::create_directories(Base);
        fs::create_directories(Flat);
    }
    ~TScratch() {
        std::error_code Ec;
        fs::remove_all(Root, Ec);
    }

    void Clear() {
        for (const fs::path& P : {Set, Base, Flat}) {
            std::error_code Ec;
            for (const auto& E : fs::directory_iterator(P, Ec)) {
                fs::permissions(E.path(), fs::perms::owner_all, fs::perm_options::add, Ec);
                fs::remove_all(E.path(), Ec);
            }
        }
    }

    static std::set<std::string> Names(const fs::path& Dir) {
        std::set<std::string> N;
        for (const auto& E : fs::directory_iterator(Dir)) N.insert(E.path().filename().string());
        return N;
    }

    // The images that were written, less those deleted, and nothing else beside them.
    void CheckNothingEscaped(const std::set<std::string>& Images) const {
        if (Names(Root) != std::set<std::string>{"set", "m"} ||
            Names(Middle) != std::set<std::string>{"restore", "flat"} || Names(Set) != Images) {
            std::fprintf(stderr, "fuzz_span: a file was written outside the output folders\n");
            std::abort();
        }
    }
};

TScratch& Scratch() {
    static TScratch S;
    return S;
}

std::string ImageName(const fs::path& Set, int32_t Disk) {
    std::string Name = (Set / "x.zip").string();
    if (Disk > 0) SpannedImageName(Name, static_cast<uint16_t>(Disk));
    return Name;
}

void Fail(const char* What) {
    std::fprintf(stderr, "fuzz_span: the whole set: %s\n", What);
    std::abort();
}

// Each file item of the whole set lies below Dir with its original bytes, where Path puts it.
template <typename F>
void CheckFiles(const fs::path& Dir, F&& Path) {
    for (const TItem& Item : Items()) {
        if (Item.IsFolder()) continue;
        std::ifstream In(Dir / Path(Item), std::ios::binary);
        if (!In.is_open()) Fail("a file is missing");
        const Bytes Got((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
        if (Got != Item.Original) Fail("a file differs from its original");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    const TPlan Plan = ReadPlan(Data, Size);
    TScratch& S = Scratch();
    S.Clear();
    const std::vector<Bytes> Images = MakeSet(Plan);
    std::set<std::string> Present;
    for (size_t I = 0; I < Images.size(); ++I) {
        const std::string Name = ImageName(S.Set, static_cast<int32_t>(I));
        std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(Images[I].data()), std::streamsize(Images[I].size()));
        Present.insert(fs::path(Name).filename().string());
    }
    auto Delete = [&](uint32_t Value) {
        const std::string Name = ImageName(S.Set, static_cast<int32_t>(Value % Images.size()));
        std::error_code Ec;
        fs::remove(Name, Ec);
        Present.erase(fs::path(Name).filename().string());
    };
    for (uint32_t V : Plan.DeleteBefore) Delete(V);

    const std::string Saved = plat::GetCurrentDir();
    bool Opened = false;
    abfuzz::Expecting([&] {
        TAbZipArchive Archive(ImageName(S.Set, 0), fmOpenRead | fmShareDenyWrite);
        AbWireExtraction(Archive, TAbDecodeAheadUse::Off);
        if (Plan.ImageHandler) {
            const int32_t Last = static_cast<int32_t>(Images.size() - 1);
            Archive.OnRequestImage = [&S, Last](TAbArchive&, int32_t Disk, std::string& Name, bool&) {
                Name = ImageName(S.Set, Disk < 0 ? Last : Disk);
            };
        }
        Archive.OpenDirectory();
        Opened = true;
        for (uint32_t V : Plan.DeleteAfter) Delete(V);
        if (Plan.Whole && Archive.Count() != static_cast<int32_t>(Items().size())) Fail("items are missing");

        for (int32_t I = 0; I < Archive.Count(); ++I) {
            bool Tested = false, Extracted = false;
            abfuzz::Expecting([&] {
                Archive.VerifyItem(I);
                Tested = true;
            });
            abfuzz::Expecting([&] {
                TMemoryStream Out;
                Archive.ExtractItemToStream(I, &Out);
                Extracted = true;
            });
            if (Plan.Whole && !(Tested && Extracted)) Fail("an item fails");
        }

        Archive.SetBaseDirectory(S.Base.string());
        Archive.SetExtractOptions({eoRestorePath, eoCreateDirs});
        Archive.ExtractMatching("*.*");
        S.CheckNothingEscaped(Present);

        plat::SetCurrentDir(S.Flat.string());
        Archive.SetBaseDirectory("");
        Archive.SetExtractOptions({});
        Archive.ExtractMatching("*.*");
        plat::SetCurrentDir(Saved);
    });
    plat::SetCurrentDir(Saved);
    S.CheckNothingEscaped(Present);
    if (Plan.Whole) {
        if (!Opened) Fail("it cannot be opened");
        CheckFiles(S.Base, [](const TItem& Item) { return Item.Lands; });
        CheckFiles(S.Flat, [](const TItem& Item) { return fs::path(Item.Lands).filename(); });
    }
    return 0;
}
