// Zip header records and zip items: field order and widths, where the stream stands after a
// record, signatures judged only after the whole record, lengths that run past the end, the
// buffers (present, absent, with zero bytes), writing back, and how a zip item turns its stored
// name into a local one.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "platform/Platform.h"
#include "tests/support/TestStreams.h"
#include "zip/Abziptyp.h"

namespace {

using abtest::MemoryStreamOf;
using abtest::StreamText;

// Little-endian byte builder for hand-made records.
struct Bytes {
    std::string S;
    // The low byte goes first, so 0x0809 becomes the bytes 09 08. The builder itself is returned,
    // so calls can be chained in field order, and that order is the layout of the record.
    Bytes& U16(uint16_t V) {
        S += static_cast<char>(V & 0xFF);
        S += static_cast<char>(V >> 8);
        return *this;
    }
    // Low half first, then the high half, each with its low byte first: 0xA1B2C3D4 becomes D4 C3
    // B2 A1.
    Bytes& U32(uint32_t V) {
        U16(static_cast<uint16_t>(V));
        return U16(static_cast<uint16_t>(V >> 16));
    }
    // The argument is appended by its size, so zero bytes in a std::string survive. A plain
    // literal converts only up to its first zero byte; text that holds one has to come in as a
    // std::string built with a length.
    Bytes& Raw(const std::string& T) {
        S += T;
        return *this;
    }
};

// The part before the name is 30 bytes: the signature, five 16-bit fields, three 32-bit fields and
// two 16-bit lengths. Both lengths are computed from the arguments, so the record agrees with
// itself, and tests that need a length running past the data cut the result with substr. A name or
// extra field over 65535 bytes would have its length cut to 16 bits.
std::string LocalRecord(uint32_t Sig, const std::string& Name, const std::string& Extra) {
    return Bytes()
        .U32(Sig)
        .U16(0x0014)
        .U16(0x0809)
        .U16(0x0108)
        .U16(0x7C5D)
        .U16(0x5A21)
        .U32(0xA1B2C3D4)
        .U32(1234)
        .U32(56789)
        .U16(static_cast<uint16_t>(Name.size()))
        .U16(static_cast<uint16_t>(Extra.size()))
        .Raw(Name)
        .Raw(Extra)
        .S;
}

// The part before the name is 46 bytes. The compressed size lies at offset 20, the uncompressed
// size at 24, the disk number at 34 and the relative offset at 42. The time, date, CRC, sizes,
// disk and attributes are constants that the tests repeat as expected values, so a change here has
// to be carried over to them.
std::string CentralRecord(uint32_t Sig, uint16_t MadeBy, uint16_t Flag, const std::string& Name,
                          const std::string& Extra, const std::string& Comment) {
    return Bytes()
        .U32(Sig)
        .U16(MadeBy)
        .U16(0x0014)
        .U16(Flag)
        .U16(0x0006)
        .U16(0x7C5D)
        .U16(0x5A21)
        .U32(0xA1B2C3D4)
        .U32(1234)
        .U32(56789)
        .U16(static_cast<uint16_t>(Name.size()))
        .U16(static_cast<uint16_t>(Extra.size()))
        .U16(static_cast<uint16_t>(Comment.size()))
        .U16(3)
        .U16(0x0001)
        .U32(0x81A40020)
        .U32(0x00012345)
        .Raw(Name)
        .Raw(Extra)
        .Raw(Comment)
        .S;
}

// 22 fixed bytes and then the comment. The four counters are 1, 2, 3 and 4 and the two 32-bit
// values differ, so two swapped fields cannot pass unnoticed.
std::string EndRecord(uint32_t Sig, const std::string& Comment) {
    return Bytes()
        .U32(Sig)
        .U16(1)
        .U16(2)
        .U16(3)
        .U16(4)
        .U32(0x55667788)
        .U32(0x11223344)
        .U16(static_cast<uint16_t>(Comment.size()))
        .Raw(Comment)
        .S;
}

// Put behind a record so that more bytes can be read than the record has. With it a reader that
// takes too much ends at a wrong position; without it such a reader would hit the end of the
// stream and fail in another way.
const std::string Tail = "TAIL-BYTES-AFTER-THE-RECORD";

// ---- Reading -----------------------------------------------------------------------------------

TEST(ZipRecords, LocalHeaderFieldsAndPositionAfterIt) {
    // The record is 30 + 9 + 2 = 41 bytes, and 41 is where the stream has to stand after the read.
    const std::string Rec = LocalRecord(0x04034B50, "dir/a.txt", "XY");
    auto M = MemoryStreamOf(Rec + Tail);
    TAbZipLocalFileHeader H;
    EXPECT_TRUE(H.ReadFrom(*M));
    EXPECT_EQ(M->GetPosition(), static_cast<int32_t>(Rec.size()));
    EXPECT_TRUE(H.IsValid());
    EXPECT_EQ(H.VersionNeededToExtract(), 0x0014);
    EXPECT_EQ(H.GeneralPurposeBitFlag(), 0x0809);
    // The field accessor gives all 16 bits while CompressionMethod masks them: 0x0108 gives 8.
    // Code that compares methods needs the masked one, code that copies the field the full one.
    EXPECT_EQ(H.CompressionMethodField(), 0x0108);
    EXPECT_EQ(H.CompressionMethod(), 8);  // the low byte
    EXPECT_EQ(H.LastModFileTime(), 0x7C5D);
    EXPECT_EQ(H.LastModFileDate(), 0x5A21);
    EXPECT_EQ(H.CRC32(), 0xA1B2C3D4u);
    EXPECT_EQ(H.CompressedSize(), 1234u);
    EXPECT_EQ(H.UncompressedSize(), 56789u);
    EXPECT_EQ(H.FileNameLength(), 9);
    EXPECT_EQ(*H.FileName(), "dir/a.txt");
    EXPECT_EQ(H.ExtraFieldLength(), 2);
    EXPECT_EQ(*H.ExtraField(), "XY");
    // Bit 0 of the flag word decides this. 0x0809 has it set; the 0x0006 of the central record in
    // the next test does not.
    EXPECT_TRUE(H.IsEncrypted());
}

TEST(ZipRecords, CentralHeaderFieldsAndPositionAfterIt) {
    // 46 + 4 + 5 + 9 = 64 bytes. Name, extra field and comment have different texts, so handing
    // them out in the wrong order would show, as their lengths stand in the record before any of
    // the three texts.
    const std::string Rec = CentralRecord(0x02014B50, 0x031E, 0x0006, "name", "EXTRA", "a comment");
    auto M = MemoryStreamOf(Rec + Tail);
    TAbZipDirectoryFileHeader H;
    EXPECT_TRUE(H.ReadFrom(*M));
    EXPECT_EQ(M->GetPosition(), static_cast<int32_t>(Rec.size()));
    EXPECT_EQ(H.VersionMadeBy(), 0x031E);
    EXPECT_EQ(H.VersionNeededToExtract(), 0x0014);
    EXPECT_EQ(H.GeneralPurposeBitFlag(), 0x0006);
    EXPECT_EQ(H.CompressionMethod(), 6);
    EXPECT_EQ(H.LastModFileTime(), 0x7C5D);
    EXPECT_EQ(H.LastModFileDate(), 0x5A21);
    EXPECT_EQ(H.CRC32(), 0xA1B2C3D4u);
    EXPECT_EQ(H.CompressedSize(), 1234u);
    EXPECT_EQ(H.UncompressedSize(), 56789u);
    EXPECT_EQ(H.FileCommentLength(), 9);
    EXPECT_EQ(H.DiskNumberStart(), 3);
    EXPECT_EQ(H.InternalFileAttributes(), 1);
    EXPECT_EQ(H.ExternalFileAttributes(), 0x81A40020u);
    EXPECT_EQ(H.RelativeOffset(), 0x00012345u);
    EXPECT_EQ(*H.FileName(), "name");
    EXPECT_EQ(*H.ExtraField(), "EXTRA");
    EXPECT_EQ(*H.FileComment(), "a comment");
    EXPECT_FALSE(H.IsEncrypted());
}

TEST(ZipRecords, EndRecordFieldsAndComment) {
    // 22 fixed bytes plus a 15-byte comment put the expected position at 37.
    const std::string Rec = EndRecord(0x06054B50, "archive comment");
    auto M = MemoryStreamOf(Rec + Tail);
    TAbZipDirectoryFileFooter F;
    EXPECT_TRUE(F.ReadFrom(*M));
    EXPECT_EQ(M->GetPosition(), static_cast<int32_t>(Rec.size()));
    EXPECT_EQ(F.DiskNumber(), 1);
    EXPECT_EQ(F.StartDiskNumber(), 2);
    EXPECT_EQ(F.EntriesOnDisk(), 3);
    EXPECT_EQ(F.TotalEntries(), 4);
    EXPECT_EQ(F.DirectorySize(), 0x55667788u);
    EXPECT_EQ(F.DirectoryOffset(), 0x11223344u);
    EXPECT_EQ(F.ZipfileCommentLength(), 15);
    EXPECT_EQ(*F.ZipfileComment(), "archive comment");

    // Without a comment the buffer is there all the same, empty.
    auto M2 = MemoryStreamOf(EndRecord(0x06054B50, ""));
    TAbZipDirectoryFileFooter F2;
    F2.ReadFrom(*M2);
    // ASSERT rather than EXPECT, because the next line dereferences the optional: the test has to
    // stop here if it holds nothing. The end record differs in this from the central record, where
    // an empty comment is absent.
    ASSERT_TRUE(F2.ZipfileComment().has_value());
    EXPECT_EQ(*F2.ZipfileComment(), "");
}

TEST(ZipRecords, EmptyNameIsPresentEmptyExtraAndCommentAreAbsent) {
    // Three zero lengths give two different answers: the name is a present, empty buffer, the
    // extra field and the comment are no buffer at all. A caller may dereference the name of a
    // record it has read, but has to ask has_value first for the other two.
    auto M = MemoryStreamOf(CentralRecord(0x02014B50, 0, 0, "", "", ""));
    TAbZipDirectoryFileHeader H;
    H.ReadFrom(*M);
    ASSERT_TRUE(H.FileName().has_value());
    EXPECT_EQ(*H.FileName(), "");
    EXPECT_FALSE(H.ExtraField().has_value());
    EXPECT_FALSE(H.FileComment().has_value());

    // A second read into the same record replaces what the first one left.
    auto M2 = MemoryStreamOf(CentralRecord(0x02014B50, 0, 0, "x", "EE", "C"));
    // This read leaves an extra field and a comment in H, and the next record has neither. A
    // reader that skipped fields of length zero without clearing them would still show "EE" and
    // "C" after the second read.
    H.ReadFrom(*M2);
    auto M3 = MemoryStreamOf(CentralRecord(0x02014B50, 0, 0, "y", "", ""));
    H.ReadFrom(*M3);
    EXPECT_EQ(*H.FileName(), "y");
    EXPECT_FALSE(H.ExtraField().has_value());
    EXPECT_FALSE(H.FileComment().has_value());
}

TEST(ZipRecords, ZeroBytesInsideFieldsAreKeptAndCounted) {
    // The explicit length is needed: without it the string would end at the zero byte as "ab", and
    // the test would prove nothing.
    const std::string Name("ab\0cd", 5);
    const std::string Extra("\0\1\0", 3);
    auto M = MemoryStreamOf(LocalRecord(0x04034B50, Name, Extra));
    TAbZipLocalFileHeader H;
    H.ReadFrom(*M);
    EXPECT_EQ(*H.FileName(), Name);
    EXPECT_EQ(H.FileNameLength(), 5);
    EXPECT_EQ(*H.ExtraField(), Extra);
    // AbZipBytesText is the view as text and stops at the first zero byte, so "ab\0cd" becomes
    // "ab" and an extra field starting with a zero becomes empty. An absent buffer gives empty
    // text too, so the result cannot tell absent from empty; the optional can.
    EXPECT_EQ(AbZipBytesText(H.FileName()), "ab");
    EXPECT_EQ(AbZipBytesText(H.ExtraField()), "");
    EXPECT_EQ(AbZipBytesText(std::nullopt), "");
}

// Fields longer than the reader's 4096-byte buffer.
TEST(ZipRecords, FieldsLongerThanTheReadBuffer) {
    // The name fits into one buffer. The extra field takes two full buffers and 808 bytes more,
    // the comment one full buffer and 904 bytes more, so both the repeated and the last, partly
    // filled read are exercised. All three stay below 65536, the limit of their length fields.
    std::string Name(300, 'n');
    std::string Extra(9000, '\0');
    // The values run through I * 31 modulo 256. As 31 is odd, all 256 byte values occur, zero
    // among them, and a lost or doubled byte shifts the rest of the pattern, which a field of
    // equal bytes would hide.
    for (size_t I = 0; I < Extra.size(); ++I) Extra[I] = static_cast<char>(I * 31);
    std::string Comment(5000, 'c');
    const std::string Rec = CentralRecord(0x02014B50, 0, 0, Name, Extra, Comment);
    auto M = MemoryStreamOf(Rec + Tail);
    TAbZipDirectoryFileHeader H;
    H.ReadFrom(*M);
    EXPECT_EQ(*H.FileName(), Name);
    EXPECT_EQ(*H.ExtraField(), Extra);
    EXPECT_EQ(*H.FileComment(), Comment);
    EXPECT_EQ(M->GetPosition(), static_cast<int32_t>(Rec.size()));
}

// A wrong signature is judged after the whole record is read: the stream stands behind it.
TEST(ZipRecords, WrongSignatureConsumesTheWholeRecordThenFails) {
    struct Case {
        const char* What;
        std::string Rec;
        int Kind;  // 0 local, 1 central, 2 end
    };
    // The first case carries the signature of a central record in a local one and the third the
    // reverse: a signature that is valid for another kind of record is refused like a zero one.
    const Case Cases[] = {
        {"local", LocalRecord(0x02014B50, "name.txt", "EXTRA"), 0},
        {"local, zero signature", LocalRecord(0, "n", ""), 0},
        {"central", CentralRecord(0x04034B50, 0, 0, "name", "EX", "COMMENT"), 1},
        {"end", EndRecord(0x06064B50, "comment"), 2},
    };
    for (const Case& C : Cases) {
        // The record is made afresh in the stream for each case, with the tail behind it, so the
        // position checked below depends on this case alone.
        auto M = MemoryStreamOf(C.Rec + Tail);
        try {
            if (C.Kind == 0) {
                TAbZipLocalFileHeader H;
                H.ReadFrom(*M);
            } else if (C.Kind == 1) {
                TAbZipDirectoryFileHeader H;
                H.ReadFrom(*M);
            } else {
                TAbZipDirectoryFileFooter F;
                F.ReadFrom(*M);
            }
            // Reached only if ReadFrom returns normally. ADD_FAILURE records the failure and goes
            // on, so the remaining cases still run.
            ADD_FAILURE() << C.What << ": no error";
        } catch (const EAbZipInvalid& E) {
            EXPECT_EQ(E.ErrorCode, 28) << C.What;
            EXPECT_STREQ(E.what(), "Invalid file - not a PKZip file") << C.What;
        }
        // Checked after the handler, since the throw does not put the stream back: the caller
        // finds it behind the bad record and has to seek itself if it wants to try another kind
        // there.
        EXPECT_EQ(M->GetPosition(), static_cast<int32_t>(C.Rec.size())) << C.What;
    }
}

// Lengths that claim more than the stream holds: the read error comes first, signature or not.
TEST(ZipRecords, RecordsCutShortRaiseTheStreamReadError) {
    struct Case {
        const char* What;
        std::string Bytes;
        int Kind;
    };
    // 36 bytes long, 30 fixed and 6 of name. The cut at 20 ends inside the fixed part; the one at
    // 34 leaves four of the six name bytes that the length field promises.
    std::string LongName = LocalRecord(0x04034B50, "abcdef", "");
    // Neither this signature nor the zero one of the last case is valid, and yet the read error is
    // expected: the variable fields are fetched before the signature is looked at. A reader that
    // checked the signature first would raise another exception and fail the case.
    std::string BadSigLongName = CentralRecord(0x12345678, 0, 0, "abcdef", "", "");
    // The end records are 22 + 7 = 29 bytes in full; cut to 25 they keep three of the seven
    // comment bytes. The fixed part is whole there, so it is the comment that runs out.
    const Case Cases[] = {
        {"empty stream", "", 0},
        {"inside the fixed part", LongName.substr(0, 20), 0},
        {"inside the name", LongName.substr(0, LongName.size() - 2), 0},
        {"central, bad signature, name runs past the end", BadSigLongName.substr(0, BadSigLongName.size() - 1), 1},
        {"end record comment runs past the end", EndRecord(0x06054B50, "comment").substr(0, 25), 2},
        {"end record, bad signature, comment past the end", EndRecord(0, "comment").substr(0, 25), 2},
    };
    for (const Case& C : Cases) {
        auto M = MemoryStreamOf(C.Bytes);
        try {
            if (C.Kind == 0) {
                TAbZipLocalFileHeader H;
                H.ReadFrom(*M);
            } else if (C.Kind == 1) {
                TAbZipDirectoryFileHeader H;
                H.ReadFrom(*M);
            } else {
                TAbZipDirectoryFileFooter F;
                F.ReadFrom(*M);
            }
            // A short read must not pass as a record with fewer bytes: returning normally counts
            // as a failure here, whatever the return value says.
            ADD_FAILURE() << C.What << ": no error";
        } catch (const EReadError& E) {
            EXPECT_STREQ(E.what(), "Stream read error") << C.What;
        } catch (const std::exception& E) {
            // Handlers are tried in order, so the specific one stands first. Any other standard
            // exception, such as one about the signature, ends up here and is reported with its
            // text, and the loop goes on.
            ADD_FAILURE() << C.What << ": " << E.what();
        }
    }
}

// ---- Writing ------------------------------------------------------------------------------------

TEST(ZipRecords, WritingGivesBackTheBytesRead) {
    const std::string Local = LocalRecord(0x04034B50, "dir/file.bin", "EXTRA");
    // The empty extra field is deliberate: it is absent after the read, and writing has to turn
    // that back into a length of zero with no bytes.
    const std::string Central = CentralRecord(0x02014B50, 0x0B14, 0x0002, "x", "", "comment");
    const std::string End = EndRecord(0x06054B50, "hello");
    {
        auto In = MemoryStreamOf(Local);
        TAbZipLocalFileHeader H;
        H.ReadFrom(*In);
        TMemoryStream Out;
        // The writer starts with an empty stream, so comparing its whole content also catches
        // bytes added at either end, not just a changed field.
        H.WriteTo(Out);
        EXPECT_EQ(StreamText(Out), Local);
    }
    {
        auto In = MemoryStreamOf(Central);
        TAbZipDirectoryFileHeader H;
        H.ReadFrom(*In);
        TMemoryStream Out;
        H.WriteTo(Out);
        EXPECT_EQ(StreamText(Out), Central);
    }
    {
        auto In = MemoryStreamOf(End);
        TAbZipDirectoryFileFooter F;
        F.ReadFrom(*In);
        TMemoryStream Out;
        F.WriteTo(Out);
        EXPECT_EQ(StreamText(Out), End);
    }
}

TEST(ZipRecords, WritingARecordReadWithAWrongSignatureWritesTheRightOne) {
    auto In = MemoryStreamOf(CentralRecord(0x04034B50, 0, 0, "n", "", ""));
    TAbZipDirectoryFileHeader H;
    // The exception comes after the fields have been filled, so H is usable afterwards: it holds
    // what was read, and IsValid tells that the signature did not match.
    EXPECT_THROW(H.ReadFrom(*In), EAbZipInvalid);
    EXPECT_FALSE(H.IsValid());
    TMemoryStream Out;
    H.WriteTo(Out);
    // WriteTo puts the signature of the record's own type in front, not the one that was read.
    // Everything behind the first four bytes is unchanged.
    EXPECT_EQ(StreamText(Out), CentralRecord(0x02014B50, 0, 0, "n", "", ""));
}

// A record whose fields call for values of its Zip64 block: the fields as the record holds them
// (all ones for a marked one, whatever value the block gives), the values that count, and the
// record written back byte for byte; a value set later takes the marker off its field.
std::string Zip64Extra(const std::vector<uint64_t>& Values, bool WithDisk, uint32_t Disk) {
    // Starts with a Zip64 block: id 1, then its length, then the values in the order given. The
    // order matters to the reader, which takes them as uncompressed size, compressed size, offset
    // and disk number.
    Bytes B;
    // Eight bytes for each value and four for the disk number: three values with a disk make 3 * 8
    // + 4 = 28. The block's own four header bytes are not counted.
    B.U16(0x0001).U16(static_cast<uint16_t>(Values.size() * 8 + (WithDisk ? 4 : 0)));
    for (uint64_t V : Values) B.U32(static_cast<uint32_t>(V)).U32(static_cast<uint32_t>(V >> 32));
    if (WithDisk) B.U32(Disk);
    // An extended timestamp block after it, as Info-ZIP writes one.
    return B.S + std::string("\x55\x54\x05\x00\x01\x10\x20\x30\x40", 9);
}

TEST(ZipRecords, CentralFieldsMarkedForTheZip64Block) {
    // 5 * 4294967296 + 7 = 21474836487. Its low half is just 7, so code that drops the upper 32
    // bits anywhere gives a plainly different number.
    const uint64_t Big = (uint64_t(5) << 32) + 7;
    struct Case {
        const char* What;
        // This first group is what the record itself stores, with all ones as the marker. The
        // group whose names end in 64 is what the record has to mean once the block is applied,
        // and Block says whether any value was taken from it.
        uint32_t Compressed, Uncompressed, Offset;
        uint16_t Disk;
        std::string Extra;
        uint64_t Compressed64, Uncompressed64, Offset64;
        uint16_t Disk64;
        bool Block;
    };
    // The block holds values only for marked fields. With both sizes marked, {Big + 1, Big} gives
    // the uncompressed size first; with only the offset marked, the first value is the offset. In
    // the first case substr(4) drops the four bytes of an empty Zip64 block and leaves the
    // timestamp block, so the markers stand for themselves: 0xFFFFFFFF and 0xFFFF. In the last
    // case nothing is marked, so 1, 2 and 3 are ignored.
    const Case Cases[] = {
        {"all ones without a block", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, Zip64Extra({}, false, 0).substr(4),
         0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, false},
        {"every field marked, small values", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF,
         Zip64Extra({20, 10, 300}, true, 2), 10, 20, 300, 2, true},
        {"sizes marked, past 32 bits", 0xFFFFFFFF, 0xFFFFFFFF, 0x1234, 1, Zip64Extra({Big + 1, Big}, false, 0), Big,
         Big + 1, 0x1234, 1, true},
        {"offset marked", 99, 0, 0xFFFFFFFF, 0, Zip64Extra({Big}, false, 0), 99, 0, Big, 0, true},
        {"no field marked, a block all the same", 5, 6, 7, 0, Zip64Extra({1, 2, 3}, false, 0), 5, 6, 7, 0, false},
    };
    for (const Case& C : Cases) {
        // Built by hand because CentralRecord has fixed sizes, disk number and offset, and these
        // are the fields that vary here. The layout is the same, so the same offsets hold.
        const std::string Rec = Bytes()
                                    .U32(0x02014B50)
                                    .U16(0x032D)
                                    .U16(0x002D)
                                    .U16(0)
                                    .U16(8)
                                    .U16(0x7C5D)
                                    .U16(0x5A21)
                                    .U32(0xA1B2C3D4)
                                    .U32(C.Compressed)
                                    .U32(C.Uncompressed)
                                    .U16(4)
                                    .U16(static_cast<uint16_t>(C.Extra.size()))
                                    .U16(2)
                                    .U16(C.Disk)
                                    .U16(0)
                                    .U32(0x81A40000)
                                    .U32(C.Offset)
                                    .Raw("name")
                                    .Raw(C.Extra)
                                    .Raw("co")
                                    .S;
        auto M = MemoryStreamOf(Rec);
        TAbZipItem Item;
        Item.ReadFrom(*M);
        // A reference into the item, not a copy: the setters called on Item further down have to
        // show through H.
        const TAbZipDirectoryFileHeader& H = Item.ItemInfo();
        EXPECT_EQ(H.CompressedSize(), C.Compressed) << C.What;
        EXPECT_EQ(H.UncompressedSize(), C.Uncompressed) << C.What;
        EXPECT_EQ(H.RelativeOffset(), C.Offset) << C.What;
        EXPECT_EQ(H.CompressedSize64(), C.Compressed64) << C.What;
        EXPECT_EQ(H.UncompressedSize64(), C.Uncompressed64) << C.What;
        EXPECT_EQ(H.RelativeOffset64(), C.Offset64) << C.What;
        // The odd one out: the sizes and the offset have one accessor for the stored field and one
        // for the value that counts, but DiskNumberStart gives the resolved value. For a stored
        // 0xFFFF with disk 2 in the block it answers 2, though the record below is still written
        // with 0xFFFF.
        EXPECT_EQ(H.DiskNumberStart(), C.Disk64) << C.What;
        EXPECT_EQ(H.UsesZip64Block(), C.Block) << C.What;
        EXPECT_EQ(H.FileNameLength(), 4) << C.What;
        EXPECT_EQ(H.ExtraFieldLength(), C.Extra.size()) << C.What;
        EXPECT_EQ(H.FileCommentLength(), 2) << C.What;
        EXPECT_EQ(*H.ExtraField(), C.Extra) << C.What;
        TMemoryStream Out;
        H.WriteTo(Out);
        // Reading resolves the markers without touching the stored fields or the extra field. If
        // writing used the resolved numbers instead, the second case would come out with 10, 20,
        // 300 and 2 in place of its markers.
        EXPECT_EQ(StreamText(Out), Rec) << C.What;

        // Values set later: the field holds them where they fit, all ones where they do not.
        Item.SetCompressedSize(C.Compressed64 & 0xFFFF);
        Item.SetUncompressedSize(Big);
        Item.SetRelativeOffset64(C.Offset64 & 0xFFFF);
        Item.SetDiskNumberStart(4);
        EXPECT_EQ(H.CompressedSize(), C.Compressed64 & 0xFFFF) << C.What;
        // Big does not fit into 32 bits, so the field shows the marker and the full number is to
        // be had from UncompressedSize64 alone.
        EXPECT_EQ(H.UncompressedSize(), 0xFFFFFFFFu) << C.What;
        EXPECT_EQ(H.UncompressedSize64(), Big) << C.What;
        EXPECT_EQ(H.RelativeOffset(), C.Offset64 & 0xFFFF) << C.What;
        EXPECT_EQ(H.DiskNumberStart(), 4) << C.What;
        TMemoryStream Again;
        H.WriteTo(Again);
        const std::string Written = StreamText(Again);
        // The setters leave the length of the extra field as it was. ASSERT, because the substr
        // calls below take fixed offsets and would throw on a record shorter than them.
        ASSERT_EQ(Written.size(), Rec.size()) << C.What;
        // The compressed size takes bytes 20 to 23 and the uncompressed size bytes 24 to 27, so
        // one comparison of eight bytes covers both: the new value in plain form, then the marker
        // for Big.
        EXPECT_EQ(Written.substr(20, 8), Bytes().U32(uint32_t(C.Compressed64 & 0xFFFF)).U32(0xFFFFFFFF).S) << C.What;
        // Offset 34 is the disk number and 42, used below, the relative offset. Both may have been
        // markers when read and have to be plain numbers now.
        EXPECT_EQ(Written.substr(34, 2), Bytes().U16(4).S) << C.What;
        EXPECT_EQ(Written.substr(42, 4), Bytes().U32(uint32_t(C.Offset64 & 0xFFFF)).S) << C.What;
    }
}

// A local Zip64 block holds both sizes once either field is all ones; the field that is not
// keeps what it held, even where the block's value differs.
TEST(ZipRecords, LocalFieldsBesideAZip64BlockOfBothSizes) {
    // Uncompressed size 999 first, then compressed size 77. Only the compressed field is marked
    // below, and yet 77 is the second value: in a local record the block is read as a pair, not
    // one value for each marked field as in a central record.
    const std::string Extra = Zip64Extra({999, 77}, false, 0);
    const std::string Rec = Bytes()
                                .U32(0x04034B50)
                                .U16(0x002D)
                                .U16(0)
                                .U16(8)
                                .U16(0x7C5D)
                                .U16(0x5A21)
                                .U32(0xA1B2C3D4)
                                .U32(0xFFFFFFFF)
                                .U32(1234)
                                .U16(1)
                                .U16(static_cast<uint16_t>(Extra.size()))
                                .Raw("n")
                                .Raw(Extra)
                                .S;
    auto M = MemoryStreamOf(Rec);
    TAbZipLocalFileHeader H;
    ASSERT_TRUE(H.ReadFrom(*M));
    EXPECT_EQ(H.CompressedSize(), 0xFFFFFFFFu);
    // The stored field still says 1234 while the 64-bit accessor two lines down says 999. Code
    // that needs the real size has to ask the 64-bit one; the plain one shows what the record
    // holds.
    EXPECT_EQ(H.UncompressedSize(), 1234u);
    EXPECT_EQ(H.CompressedSize64(), 77u);
    EXPECT_EQ(H.UncompressedSize64(), 999u);
    TMemoryStream Out;
    H.WriteTo(Out);
    EXPECT_EQ(StreamText(Out), Rec);
}

TEST(ZipRecords, NameAndExtraFieldReplacement) {
    TAbZipLocalFileHeader H;
    // The header keeps an empty buffer for an empty name. The item's SetFileName is different:
    // there an empty name leaves none, as SettersWriteTheCentralRecord checks.
    H.SetFileName("");
    ASSERT_TRUE(H.FileName().has_value());  // always a buffer, also for empty text
    EXPECT_EQ(H.FileNameLength(), 0);
    H.SetFileName("abc");
    EXPECT_EQ(*H.FileName(), "abc");
    EXPECT_EQ(H.FileNameLength(), 3);

    H.SetExtraField("xyz");
    EXPECT_EQ(*H.ExtraField(), "xyz");
    EXPECT_EQ(H.ExtraFieldLength(), 3);
    // Empty text removes the extra field instead of storing an empty one, the same state a read
    // with length zero leaves.
    H.SetExtraField("");
    EXPECT_FALSE(H.ExtraField().has_value());
    EXPECT_EQ(H.ExtraFieldLength(), 0);

    // An absent extra field writes nothing: the record is 30 bytes plus the name.
    TMemoryStream Out;
    H.WriteTo(Out);
    EXPECT_EQ(Out.GetSize(), 33);
}

// Name, extra field and comment share one run of bytes; replacing one must leave the other two
// as they were read, zero bytes included, whether the record was read into an arena or not.
TEST(ZipRecords, ReplacingOneFieldKeepsTheOthers) {
    // The explicit sizes keep the zero bytes: 8, 9 and 7 bytes. A replacement that copied the
    // neighbours as C strings would cut the name to "dir/n", the extra field to three bytes and
    // the comment to "c".
    const std::string Name("dir/n\0me", 8), Extra("UT\x05\0\x01xyzw", 9), Comment("c\0mment", 7);
    struct Case {
        const char* What;
        std::function<void(TAbZipDirectoryFileHeader&)> Edit;
        std::string Name, Extra, Comment;
    };
    // The new values are longer, shorter or empty. "other/name.txt" is 14 bytes for 8, so what
    // follows has to move back; "E1" is 2 for 9, so it has to move forward; the last field can
    // change without moving the others.
    const Case Cases[] = {
        {"name", [](TAbZipDirectoryFileHeader& H) { H.SetFileName("other/name.txt"); }, "other/name.txt", Extra,
         Comment},
        {"extra", [](TAbZipDirectoryFileHeader& H) { H.SetExtraField("E1"); }, Name, "E1", Comment},
        {"extra removed", [](TAbZipDirectoryFileHeader& H) { H.SetExtraField(""); }, Name, "", Comment},
        {"comment", [](TAbZipDirectoryFileHeader& H) { H.SetFileComment("longer comment text"); }, Name, Extra,
         "longer comment text"},
        {"comment removed", [](TAbZipDirectoryFileHeader& H) { H.SetFileComment(""); }, Name, Extra, ""},
    };
    for (bool UseArena : {false, true}) {
        // Declared outside the inner loop, so it outlives the headers read into it, and the five
        // records of one pass share it. In the pass without an arena it stays unused.
        TAbZipFieldArena Arena;
        for (const Case& C : Cases) {
            // Adds the case and the kind of storage to any failure up to the end of this
            // iteration, so the checks below need no text of their own.
            SCOPED_TRACE(std::string(C.What) + (UseArena ? " (arena)" : ""));
            auto In = MemoryStreamOf(CentralRecord(0x02014B50, 0, 0, Name, Extra, Comment));
            TAbZipDirectoryFileHeader H;
            H.ReadFrom(*In, UseArena ? &Arena : nullptr);
            C.Edit(H);
            EXPECT_EQ(H.FileName().value_or("<absent>"), C.Name);
            EXPECT_EQ(H.ExtraField().value_or(""), C.Extra);
            EXPECT_EQ(H.ExtraField().has_value(), !C.Extra.empty());
            EXPECT_EQ(H.FileComment().value_or(""), C.Comment);
            EXPECT_EQ(H.FileComment().has_value(), !C.Comment.empty());
            TMemoryStream Out;
            H.WriteTo(Out);
            // Compares the whole record, so the three length fields have to follow the edit as
            // well as the texts.
            EXPECT_EQ(StreamText(Out), CentralRecord(0x02014B50, 0, 0, C.Name, C.Extra, C.Comment));
        }
    }
}

TEST(ZipRecords, DataDescriptorIsTwelveBytesWithoutSignature) {
    TAbZipItem Item;
    // The twelve bytes run from 01 to 0C, each one different, so the expected string fixes both
    // the order of the three values and the order of the bytes within them.
    Item.SetCRC32(0x01020304);
    Item.SetCompressedSize(0x05060708);
    Item.SetUncompressedSize(0x090A0B0C);
    TAbZipDataDescriptor D;
    D.SaveFromItem(Item);
    TMemoryStream Out;
    D.WriteTo(Out);
    EXPECT_EQ(StreamText(Out), Bytes().U32(0x01020304).U32(0x05060708).U32(0x090A0B0C).S);
}

// Salvage reads descriptors back: the three values in order, and a descriptor cut short fails
// as a record that the stream ends inside does.
TEST(ZipRecords, DataDescriptorReadsWhatItWrites) {
    TMemoryStream In;
    // The last value is all ones, which in a central record would mark a value kept elsewhere. A
    // descriptor has no such rule: it has to come back as the number it is.
    const std::string Bytes12 = Bytes().U32(0x0A0B0C0D).U32(17).U32(0xFFFFFFFF).S;
    In.Write(Bytes12.data(), 12);
    // Writing leaves the stream at its end, so it has to go back to the start or the read would
    // find nothing.
    In.SetPosition(0);
    TAbZipDataDescriptor D;
    D.ReadFrom(In);
    EXPECT_EQ(D.CRC32, 0x0A0B0C0Du);
    EXPECT_EQ(D.CompressedSize, 17u);
    EXPECT_EQ(D.UncompressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(In.GetPosition(), 12);
    TMemoryStream Cut;
    // Eleven bytes leave the last value one byte short, so the first two values can be read and
    // the third cannot. D has been filled before, and only the exception is checked, not what D
    // holds after it.
    Cut.Write(Bytes12.data(), 11);
    Cut.SetPosition(0);
    EXPECT_THROW(D.ReadFrom(Cut), EReadError);
}

// ---- Accessors --------------------------------------------------------------------------------

TEST(ZipRecords, MethodAndImplodeSettings) {
    struct Case {
        uint16_t Method, Flag;
        uint8_t LowByte, Dictionary, Trees;
    };
    // Dictionary and tree count apply only when the low byte of the method is 6. Flag bit 1 then
    // picks a dictionary of 2 instead of 1, and bit 2 picks 3 trees instead of 2: flag 0x0004
    // gives 1 and 3. Method 0x0106 still counts as 6, while 0x0600 has a low byte of 0 and gives
    // zeros, as 8 does whatever its flags say.
    const Case Cases[] = {
        {0x0006, 0x0000, 6, 1, 2}, {0x0006, 0x0002, 6, 2, 2}, {0x0006, 0x0004, 6, 1, 3},
        {0x0006, 0x0006, 6, 2, 3}, {0x0106, 0x0006, 6, 2, 3}, {0x0008, 0x0006, 8, 0, 0},
        {0x0108, 0x0000, 8, 0, 0}, {0x0600, 0x0006, 0, 0, 0}, {0x0001, 0x0001, 1, 0, 0},
    };
    for (const Case& C : Cases) {
        TAbZipLocalFileHeader H;
        H.SetCompressionMethod(C.Method);
        H.SetGeneralPurposeBitFlag(C.Flag);
        EXPECT_EQ(H.CompressionMethod(), C.LowByte) << std::hex << C.Method;
        EXPECT_EQ(H.ImplodeDictionarySize(), C.Dictionary) << std::hex << C.Method << " " << C.Flag;
        EXPECT_EQ(H.ImplodeTreeCount(), C.Trees) << std::hex << C.Method << " " << C.Flag;
    }
}

// ---- Zip items ------------------------------------------------------------------------------------

TEST(ZipItem, ReadFromFillsTheModelFields) {
    const std::string Rec = CentralRecord(0x02014B50, 0x0014, 0x0001, "dir/sub/file.txt", "", "");
    auto M = MemoryStreamOf(Rec + Tail);
    TAbZipItem Item;
    // The tag and the action are set beforehand so that the read has something to reset: they
    // belong to the item in memory, not to the stored record, and must be back at false and iaNone
    // afterwards.
    Item.SetTagged(true);
    Item.SetAction(iaAdd);
    Item.ReadFrom(*M);
    EXPECT_EQ(M->GetPosition(), static_cast<int32_t>(Rec.size()));
    EXPECT_EQ(Item.GetFileName(), "dir/sub/file.txt");
    // Three forms of one name: the converted one and the raw one keep the slashes of the archive,
    // the disk name has backslashes.
    EXPECT_EQ(Item.DiskFileName(), "dir\\sub\\file.txt");
    EXPECT_EQ(Item.RawFileName(), "dir/sub/file.txt");
    EXPECT_EQ(Item.Action(), iaNone);
    EXPECT_FALSE(Item.Tagged());
    EXPECT_EQ(Item.GetLastModFileTime(), 0x7C5D);
    EXPECT_EQ(Item.GetLastModFileDate(), 0x5A21);
    EXPECT_EQ(Item.GetCRC32(), 0xA1B2C3D4u);
    EXPECT_EQ(Item.GetCompressedSize(), 1234u);
    EXPECT_EQ(Item.GetUncompressedSize(), 56789u);
    EXPECT_EQ(Item.GetExternalFileAttributes(), 0x81A40020u);
    EXPECT_TRUE(Item.GetIsEncrypted());
    EXPECT_EQ(Item.RelativeOffset(), 0x12345u);
    EXPECT_EQ(Item.DiskNumberStart(), 3);
    EXPECT_EQ(Item.CompressionMethod(), 6);
    // The flag is 0x0001, so the record is encrypted but neither implode bit is set. That leaves
    // the smaller values, 1 and 2.
    EXPECT_EQ(Item.ImplodeDictionarySize(), 1);
    EXPECT_EQ(Item.ImplodeTreeCount(), 2);
    EXPECT_EQ(Item.VersionMadeBy(), 0x0014);
}

TEST(ZipItem, BadSignatureRaisesInvalid) {
    auto M = MemoryStreamOf(CentralRecord(0x04034B50, 0, 0, "x", "", "") + Tail);
    TAbZipItem Item;
    // The item passes on the exception of its header record, so code that loads items has to be
    // ready for it.
    EXPECT_THROW(Item.ReadFrom(*M), EAbZipInvalid);
}

// Stored names become UTF-8 names: as they are when bit 11 says so or when a Unix tool stored
// valid UTF-8, otherwise from the OEM code page (437 on POSIX and under Wine's default setting).
TEST(ZipItem, NameConversion) {
    struct Case {
        const char* What;
        // The high byte of MadeBy names the host system: 0 is MS-DOS, 3 Unix and 0x0B NTFS. The
        // low byte is the version. Flag 0x0800 is bit 11, which declares the name to be UTF-8.
        uint16_t MadeBy, Flag;
        std::string Stored;
        std::string ExpectedUtf8;  // empty: see Different
        bool Different;            // the result must differ from the stored bytes
    };
    // In code page 437 the byte 0x81 is u-umlaut, 0x82 e-acute and 0xE1 sharp s. Some literals are
    // split because a hex escape takes in as many hex digits as follow: "\x81ber" would read b and
    // e as part of the number. The three malformed forms are an overlong slash (C0 AF), a
    // surrogate (ED A0 80) and a lead byte with nothing behind it.
    const Case Cases[] = {
        {"ascii, DOS", 0x0014, 0, "dir/file.txt", "dir/file.txt", false},
        {"OEM 0x81, DOS", 0x0014, 0,
         "\x81"
         "ber.txt",
         "\xC3\xBC"
         "ber.txt",
         false},
        {"OEM 0x81, NTFS host", 0x0B14, 0,
         "gr\x81\xE1"
         "e",
         "gr\xC3\xBC\xC3\x9F"
         "e",
         false},
        {"UTF-8 flagged, DOS host", 0x0014, 0x0800, "caf\xC3\xA9", "caf\xC3\xA9", false},
        {"UTF-8 flagged, CJK", 0x0014, 0x0800, "\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt", false},
        {"Unix host, valid UTF-8", 0x031E, 0, "caf\xC3\xA9", "caf\xC3\xA9", false},
        {"Unix host, invalid UTF-8 is OEM", 0x031E, 0, "\x81x", "\xC3\xBCx", false},
        {"Unix host, overlong form is OEM", 0x031E, 0, "\xC0\xAF", "", true},
        {"Unix host, surrogate is OEM", 0x031E, 0, "\xED\xA0\x80", "", true},
        {"Unix host, cut sequence is OEM", 0x031E, 0, "ab\xC3", "", true},
        // Well-formed UTF-8 beyond ASCII is UTF-8 from any host (minizip writes it so, as made
        // on MS-DOS); bytes that are not stay OEM.
        {"DOS host, UTF-8 bytes beyond ASCII are UTF-8", 0x0014, 0, "caf\xC3\xA9", "caf\xC3\xA9", false},
        {"DOS host, UTF-8 CJK", 0x0014, 0, "\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt", false},
        {"DOS host, OEM 0x82 is not UTF-8", 0x0014, 0, "caf\x82", "caf\xC3\xA9", false},
        {"DOS host, overlong form is OEM", 0x0014, 0, "\xC0\xAF", "", true},
        {"zero byte ends the name", 0x0014, 0, std::string("a\0b", 3), "a", false},
    };
    for (const Case& C : Cases) {
        auto M = MemoryStreamOf(CentralRecord(0x02014B50, C.MadeBy, C.Flag, C.Stored, "", ""));
        TAbZipItem Item;
        Item.ReadFrom(*M);
        if (C.Different) {
            // For malformed UTF-8 the exact OEM text is not pinned down; it is enough that the
            // bytes were not passed through and that the item does not call the name UTF-8.
            EXPECT_NE(Item.GetFileName(), std::string(C.Stored)) << C.What;
            EXPECT_FALSE(Item.NameIsUtf8()) << C.What;
        } else {
            EXPECT_EQ(Item.GetFileName(), std::string(C.ExpectedUtf8)) << C.What;
        }
        // The raw name is independent of the conversion. Even for "a\0b", where the converted name
        // ends at the zero byte, all three stored bytes are still there.
        EXPECT_EQ(Item.RawFileName(), C.Stored) << C.What;
    }
}

// Names of 256 bytes and more are converted whole, not cut.
TEST(ZipItem, LongNamesAreConvertedWhole) {
    std::string Long;
    // Each step is 3 bytes stored and 4 bytes in UTF-8, as the umlaut takes two, so the result is
    // 400 bytes long. A buffer sized by the stored length would be too short for it.
    for (int I = 0; I < 100; ++I) Long += "d\x81/";  // 300 bytes, OEM u-umlaut in each step
    std::string Expected;
    for (int I = 0; I < 100; ++I) Expected += "d\xC3\xBC/";
    auto M = MemoryStreamOf(CentralRecord(0x02014B50, 0x0014, 0, Long, "", ""));
    TAbZipItem Item;
    Item.ReadFrom(*M);
    EXPECT_EQ(Item.GetFileName(), std::string(Expected));
    EXPECT_EQ(Item.RawFileName().size(), 300u);
}

// The disk name of a loaded item is the name it was loaded with, whatever later changes the name
// or the way the name converts.
TEST(ZipItem, DiskFileNameKeepsTheLoadedName) {
    struct Case {
        const char* What;
        uint16_t MadeBy;
        uint16_t Flag;
        std::string Stored;
        // The change is a function because the cases touch the name in different ways: one
        // replaces it, the other two change the flag that decides how the same bytes are
        // converted.
        std::function<void(TAbZipItem&)> Change;
    };
    // "caf\x82/x" is read as OEM and gives e-acute. Setting bit 11 afterwards makes the same bytes
    // count as UTF-8, so GetFileName changes although no name was set. The last case goes the
    // other way, from bit 11 set to cleared.
    const Case Cases[] = {
        {"renamed", 0x0014, 0, "dir/a.txt", [](TAbZipItem& I) { I.SetFileName("other/b.txt"); }},
        {"UTF-8 flag set on an OEM name", 0x0014, 0, "caf\x82/x",
         [](TAbZipItem& I) { I.SetGeneralPurposeBitFlag(0x0800); }},
        {"UTF-8 flag cleared on a name that is not UTF-8", 0x0014, 0x0800, "caf\x82/x",
         [](TAbZipItem& I) { I.SetGeneralPurposeBitFlag(0); }},
    };
    for (const Case& C : Cases) {
        auto M = MemoryStreamOf(CentralRecord(0x02014B50, C.MadeBy, C.Flag, C.Stored, "", "") + Tail);
        TAbZipItem Item;
        Item.ReadFrom(*M);
        // Copied before the change, since GetFileName gives the new name afterwards. FixSlashes
        // then works in place on a second copy, and Loaded stays as it was for the comparison
        // below.
        const std::string Loaded = Item.GetFileName();
        std::string Expected = Loaded;
        FixSlashes(Expected);
        C.Change(Item);
        // Guards the case itself: if the change had no effect, the disk name would match for the
        // wrong reason.
        ASSERT_NE(Item.GetFileName(), Loaded) << C.What;  // the change did change the name
        // This item is asked for its disk name for the first time after the change, so an answer
        // worked out late from the current name would be caught here.
        EXPECT_EQ(Item.DiskFileName(), Expected) << C.What;
        // Asked before the change, the answer is the same.
        auto M2 = MemoryStreamOf(CentralRecord(0x02014B50, C.MadeBy, C.Flag, C.Stored, "", "") + Tail);
        // The second item is asked before and after the change. Together the two show that the
        // answer does not depend on when it is first asked for.
        TAbZipItem Early;
        Early.ReadFrom(*M2);
        EXPECT_EQ(Early.DiskFileName(), Expected) << C.What;
        C.Change(Early);
        EXPECT_EQ(Early.DiskFileName(), Expected) << C.What;
    }
}

TEST(ZipItem, SettersWriteTheCentralRecord) {
    TAbZipItem Item;
    EXPECT_EQ(Item.GetFileName(), "");  // no name yet
    Item.SetFileName("a/b.txt");
    EXPECT_EQ(Item.GetFileName(), "a/b.txt");
    EXPECT_EQ(Item.ItemInfo().FileNameLength(), 7);
    // An item drops the name altogether here, so ItemInfo().FileName() must not be dereferenced
    // without a check after an empty name was set.
    Item.SetFileName("");
    EXPECT_FALSE(Item.ItemInfo().FileName().has_value());
    EXPECT_EQ(Item.ItemInfo().FileNameLength(), 0);

    Item.SetUncompressedSize(77);
    EXPECT_EQ(Item.ItemInfo().UncompressedSize(), 77u);
    Item.SetLastModFileDate(0x1234);
    Item.SetLastModFileTime(0x5678);
    EXPECT_EQ(Item.ItemInfo().LastModFileDate(), 0x1234);
    EXPECT_EQ(Item.ItemInfo().LastModFileTime(), 0x5678);

    // The encryption flag of the record is not the model's field.
    Item.SetIsEncrypted(true);
    EXPECT_FALSE(Item.GetIsEncrypted());
    EXPECT_EQ(Item.GeneralPurposeBitFlag(), 0);

    Item.SetExtraField(std::string("ab\0c", 4));
    // The item gives the extra field as text up to the first zero byte, so four stored bytes come
    // out as two. The record's length tells the true size.
    EXPECT_EQ(Item.ExtraField(), "ab");
    EXPECT_EQ(Item.ItemInfo().ExtraFieldLength(), 4);
    Item.SetExtraField("");
    EXPECT_FALSE(Item.ItemInfo().ExtraField().has_value());
}

}  // namespace

// ---- Finding the end record ---------------------------------------------------------------------

namespace {

// Windows are taken at 28, 56, 84, ... bytes from the end: 28 bytes long the first time, 32 after,
// so neighbours overlap by four bytes; inside a window the earliest match wins; no window ever
// starts at position 0.
TEST(ZipEndRecordSearch, BackwardWindows) {
    struct Case {
        const char* What;
        int32_t Size;
        std::vector<int32_t> Signatures;
        int32_t Expected;
    };
    // For 200 bytes the windows start at 172, 144, 116 and so on. A signature at 170 crosses the
    // edge at 172 but lies whole in the window 144 to 175, thanks to the overlap. 150 and 160
    // share that window, so 150 wins; 180 is met before 100. For 100 bytes the starts are 72, 44
    // and 16, and the next would be negative. For 5000 bytes the last start is 5000 - 178 * 28 =
    // 16, so 20 is found and 7 is not.
    const Case Cases[] = {
        {"end record at the very end", 200, {178}, 178},
        {"in the first window's first bytes", 200, {172}, 172},
        {"across the first window's start", 200, {170}, 170},
        {"across the second window's start", 200, {142}, 142},
        {"two in one window: the earlier", 200, {150, 160}, 150},
        {"one per window: the one nearer the end", 200, {100, 180}, 180},
        {"at position 0: never searched", 100, {0}, -1},
        {"at position 16: in the last window", 100, {16}, 16},
        {"28 bytes are not searched", 28, {2}, -1},
        {"29 bytes: one window from position 1", 29, {1}, 1},
        {"none", 5000, {}, -1},
        {"far from the end", 5000, {20}, 20},
        {"in the first bytes of a long stream", 5000, {7}, -1},
    };
    for (const Case& C : Cases) {
        std::string S(static_cast<size_t>(C.Size), 'x');
        // Four bytes replace four, so the size stays as given. These are the bytes of 0x06054B50
        // in stream order, and the filler 'x' cannot form part of them.
        for (int32_t At : C.Signatures) S.replace(static_cast<size_t>(At), 4, std::string("PK\x05\x06", 4));
        auto M = MemoryStreamOf(S);
        EXPECT_EQ(TAbZipArchive::FindEndOfCentralDirectory(*M), C.Expected) << C.What;
        if (C.Expected >= 0) {
            // After a hit the stream stands on the signature, so the end record can be read from
            // there without a seek. Where it stands after -1 is not checked, and callers should
            // not rely on it.
            EXPECT_EQ(M->GetPosition(), C.Expected) << C.What;
        }
    }
}

// ---- Times in the extra field -------------------------------------------------------------

// An extra field block: its id, its length, its body.
std::string Block(uint16_t Id, const std::string& Body) {
    // The length always fits the body. Tests that need a length running past the data cut the
    // result or write the four header bytes themselves.
    return Bytes().U16(Id).U16(static_cast<uint16_t>(Body.size())).Raw(Body).S;
}

// An NTFS block body: four reserved bytes, then tag 1 with the mtime, atime and ctime.
std::string NtfsBody(uint64_t MTime, uint16_t Tag = 1) {
    // With the default tag the body is 4 + 2 + 2 + 24 = 32 bytes. Another tag number gives a block
    // of the same shape in which there is no modification time to find.
    Bytes B;
    B.U32(0).U16(Tag).U16(24);
    for (int I = 0; I < 3; ++I) B.U32(static_cast<uint32_t>(MTime)).U32(static_cast<uint32_t>(MTime >> 32));
    return B.S;
}

TEST(ZipRecords, ModificationTimeOfTheExtraField) {
    // 2020-05-11 07:08:09 UTC as a Unix time and as a FILETIME with 1234567 ticks of 100 ns more.
    const uint32_t Unix = 1589180889;
    // 11644473600 seconds lie between 1601, where FILETIME starts, and 1970. There are ten million
    // ticks in a second, so the extra 1234567 ticks are 123456700 nanoseconds, the fraction the
    // NTFS cases expect.
    const uint64_t FileTime = (uint64_t(Unix) + 11644473600u) * 10000000u + 1234567;
    // A body of five bytes: the flag byte with bit 0 for the modification time, then the time in
    // 32 bits.
    const std::string Ut = Block(0x5455, Bytes().Raw("\x01").U32(Unix).S);  // as in a central record
    // A block with another id that has to be stepped over by its length. It is well formed, so
    // what stands behind it must still be found.
    const std::string Other = Block(0x7875, Bytes().Raw("\x01\x04").U32(1000).Raw("\x04").U32(1000).S);
    struct Case {
        const char* What;
        std::string Extra;
        std::optional<TAbZipUtcTime> Expected;
    };
    // Extended timestamps are signed, so 0xFFFFFFFF is -1, one second before 1970. Flag 0x06 lacks
    // bit 0, so the time behind it is not the modification time. A block claiming 200 bytes ends
    // the search, since nothing tells where the next one starts. The second NTFS tag starts at
    // substr(4) because the four reserved bytes stand once per block. 116444735990000000 is ten
    // million ticks short of 1970, again -1. An NTFS time of zero counts as not set, so the other
    // block is used.
    const Case Cases[] = {
        {"absent", "", std::nullopt},
        {"shorter than a block header", "\x55\x54\x05", std::nullopt},
        {"extended timestamp, central form", Ut, TAbZipUtcTime{Unix, 0}},
        {"extended timestamp, local form with atime and ctime",
         Block(0x5455, Bytes().Raw("\x07").U32(Unix).U32(7).U32(8).S), TAbZipUtcTime{Unix, 0}},
        {"extended timestamp before 1970", Block(0x5455, Bytes().Raw("\x01").U32(0xFFFFFFFF).S), TAbZipUtcTime{-1, 0}},
        {"extended timestamp without the mtime flag", Block(0x5455, Bytes().Raw("\x06").U32(Unix).S), std::nullopt},
        {"extended timestamp with the flag but no time", Block(0x5455, "\x01"), std::nullopt},
        {"extended timestamp cut short", Ut.substr(0, Ut.size() - 1), std::nullopt},
        {"another block first", Other + Ut, TAbZipUtcTime{Unix, 0}},
        {"a block running past the end hides what follows", Bytes().U16(0x7875).U16(200).S + Ut, std::nullopt},
        {"NTFS tag 1", Block(0x000A, NtfsBody(FileTime)), TAbZipUtcTime{Unix, 123456700}},
        {"NTFS tag 1 behind another tag",
         Block(0x000A, Bytes().U32(0).U16(9).U16(2).Raw("zz").S + NtfsBody(FileTime).substr(4)),
         TAbZipUtcTime{Unix, 123456700}},
        {"NTFS without tag 1", Block(0x000A, NtfsBody(FileTime, 2)), std::nullopt},
        {"NTFS tag 1 cut short", Block(0x000A, NtfsBody(FileTime).substr(0, 20)), std::nullopt},
        {"NTFS before 1970", Block(0x000A, NtfsBody(116444735990000000u)), TAbZipUtcTime{-1, 0}},
        {"NTFS wins over the extended timestamp", Ut + Block(0x000A, NtfsBody(FileTime)),
         TAbZipUtcTime{Unix, 123456700}},
        {"a zero NTFS time leaves the extended timestamp", Block(0x000A, NtfsBody(0)) + Ut, TAbZipUtcTime{Unix, 0}},
    };
    for (const Case& C : Cases) {
        const auto Got = AbZipExtraModTime(C.Extra);
        EXPECT_EQ(Got.has_value(), C.Expected.has_value()) << C.What;
        // Dereferences only when both sides hold a value. If just one does, the check above has
        // already reported it.
        if (Got && C.Expected) {
            EXPECT_EQ(Got->UnixSeconds, C.Expected->UnixSeconds) << C.What;
            EXPECT_EQ(Got->Nanoseconds, C.Expected->Nanoseconds) << C.What;
        }
    }
}

// The AES block (0x9901): version, vendor "AE", strength and the actual method, or nothing.
TEST(ZipRecords, AesBlockOfTheExtraField) {
    // The body is seven bytes: version 2, vendor 2, strength 1, method 2. The strength is passed
    // as a string of length one because a strength of 0 given as a literal would be an empty
    // string, and the block would be a byte short.
    auto Aes = [](uint16_t Version, const char* Vendor, uint8_t Strength, uint16_t Method) {
        return Block(0x9901, Bytes().U16(Version).Raw(Vendor).Raw(std::string(1, char(Strength))).U16(Method).S);
    };
    const std::string Ut = Block(0x5455, Bytes().Raw("\x01").U32(1589180889).S);
    struct Case {
        const char* What;
        std::string Extra;
        std::optional<TAbZipAesInfo> Expected;
    };
    // Strengths 1, 2 and 3 stand for 128, 192 and 256 bits; versions 1 and 2 are accepted. The
    // method is a full 16-bit number, so 0x1234 is not cut to its low byte. The block of six bytes
    // has a correct length but is one byte too small; the one cut to 10 bytes claims seven and has
    // six left.
    const Case Cases[] = {
        {"absent", "", std::nullopt},
        {"AE-2, 256 bits, deflated", Aes(2, "AE", 3, 8), TAbZipAesInfo{2, 3, 8}},
        {"AE-1, 128 bits, stored, behind another block", Ut + Aes(1, "AE", 1, 0), TAbZipAesInfo{1, 1, 0}},
        {"192 bits, a method above 255", Aes(2, "AE", 2, 0x1234), TAbZipAesInfo{2, 2, 0x1234}},
        {"version 3", Aes(3, "AE", 3, 8), std::nullopt},
        {"version 0", Aes(0, "AE", 3, 8), std::nullopt},
        {"another vendor", Aes(2, "AX", 3, 8), std::nullopt},
        {"strength 0", Aes(2, "AE", 0, 8), std::nullopt},
        {"strength 4", Aes(2, "AE", 4, 8), std::nullopt},
        {"a block of six bytes", Block(0x9901, Bytes().U16(2).Raw("AE").Raw("\x03").Raw("\x08").S), std::nullopt},
        {"cut short at the field's end", Aes(2, "AE", 3, 8).substr(0, 10), std::nullopt},
        {"a block running past the end hides what follows", Bytes().U16(0x7875).U16(200).S + Aes(2, "AE", 3, 8),
         std::nullopt},
    };
    for (const Case& C : Cases) {
        const auto Got = AbZipExtraAes(C.Extra);
        EXPECT_EQ(Got.has_value(), C.Expected.has_value()) << C.What;
        // The fields are compared only where a block was both found and expected, so an empty
        // optional is not dereferenced.
        if (Got && C.Expected) {
            EXPECT_EQ(Got->Version, C.Expected->Version) << C.What;
            EXPECT_EQ(Got->Strength, C.Expected->Strength) << C.What;
            EXPECT_EQ(Got->Method, C.Expected->Method) << C.What;
        }
    }
}

// An item reads its extra field's blocks from every byte of the field, not from its text up to
// the first zero byte: a block's numbers hold zeros, and the blocks behind them count too.
TEST(ZipItem, ExtraFieldBlocksComeFromTheWholeField) {
    const std::string Ut = Block(0x5455, Bytes().Raw("\x01").U32(1589180889).S);
    const std::string Aes = Block(0x9901, Bytes().U16(2).Raw("AE").Raw("\x03").U16(8).S);
    TAbZipItem Item;
    // The length of the first block, 05 00, already puts a zero at the fourth byte. As text the
    // field ends after three bytes, long before the AES block.
    Item.SetExtraField(Ut + Aes);
    // Checks the premise: if the text were as long as the field, reading the blocks from the text
    // would work too and the test would show nothing.
    ASSERT_NE(Item.ExtraField().size(), Ut.size() + Aes.size()) << "the case must hold a zero byte";
    const auto Info = Item.AesInfo();
    ASSERT_TRUE(Info.has_value());
    EXPECT_EQ(Info->Version, 2);
    EXPECT_EQ(Info->Strength, 3);
    EXPECT_EQ(Info->Method, 8);
    const auto Time = Item.ExtraModTime();
    ASSERT_TRUE(Time.has_value());
    EXPECT_EQ(Time->UnixSeconds, 1589180889);
    // An item without an extra field gives no value for either question instead of failing, so
    // callers may ask without looking at the field first.
    TAbZipItem Plain;
    EXPECT_FALSE(Plain.AesInfo().has_value());
    EXPECT_FALSE(Plain.ExtraModTime().has_value());
}

}  // namespace
