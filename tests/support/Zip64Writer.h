// A byte-level writer of small Zip64 archives: central records whose all-ones fields stand for
// the values of their Zip64 block (extra field 0x0001), local headers with such a block or
// with zeros and a data descriptor, and the Zip64 end record with its locator. Every field that
// a damaged or hostile archive could get wrong can be set by the case; the rest is valid.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Crc32.h"

namespace abtest {

// Fields of a central record that hold all ones and come from its Zip64 block.
enum : uint8_t { Z64Uncompressed = 1, Z64Compressed = 2, Z64Offset = 4, Z64Disk = 8, Z64All = 15 };

enum class Z64Local : uint8_t {
    Plain,       // 32-bit sizes, no block
    Block,       // all-ones sizes, a block with both
    Descriptor,  // all-ones sizes, a block of zeros, flag bit 3, a descriptor with 8-byte sizes
};

struct Z64Item {
    std::string Name;
    std::string Data;  // stored
    uint8_t Marked = Z64All;
    // Bytes cut from the end of the central block (the block's length says so too).
    size_t BlockCut = 0;
    bool CentralBlock = true;  // false: the marked fields have no block to come from
    Z64Local Local = Z64Local::Block;
    // What the block says of the item's disk, when not the disk it is on.
    std::optional<uint32_t> Disk;
    // The item begins the next disk of a spanned set: its offset counts from that disk's start.
    bool StartsDisk = false;
    // The local block's uncompressed size, when it is to differ from the data's.
    std::optional<uint64_t> LocalSize;
    uint16_t LocalVersion = 45;  // version needed of the local header (the central one: 45)
};

struct Z64Layout {
    std::string Stub;      // bytes before the archive; offsets count from the file's start
    bool Zip64End = true;  // the Zip64 end record and its locator
    bool MarkEnd = true;   // the end record's fields hold all ones
    // What the Zip64 end record and its locator say, where it is not the truth.
    std::optional<uint64_t> Entries, EntriesOnDisk, DirectorySize, DirectoryOffset, RecordSize, EndOffset;
    std::optional<uint32_t> RecordDisk, StartDisk, LocatorDisk, TotalDisks;
    uint32_t RecordSignature = 0x06064B50;
};

inline void Z64Put(std::string& Out, uint64_t Value, int Width) {
    for (int I = 0; I < Width; ++I) Out.push_back(static_cast<char>(Value >> (8 * I)));
}

// The disks of the archive: one, unless items begin further disks; the central directory and
// the end records go on the last.
inline std::vector<std::string> MakeZip64Disks(const std::vector<Z64Item>& Items, const Z64Layout& L = {}) {
    std::vector<std::string> Disks;
    std::string Out = L.Stub, Central;
    for (const Z64Item& E : Items) {
        if (E.StartsDisk) {
            Disks.push_back(Out);
            Out.clear();
        }
        const uint32_t DiskHere = uint32_t(Disks.size());
        const uint32_t Crc = Crc32(E.Data);
        const uint64_t Size = E.Data.size(), Offset = Out.size();
        const bool Deferred = E.Local == Z64Local::Descriptor;
        auto Head = [&](std::string& B, uint16_t Flags, uint16_t Version) {
            Z64Put(B, Version, 2);  // version needed
            Z64Put(B, Flags, 2);
            Z64Put(B, 0, 2);       // stored
            Z64Put(B, 0x6000, 2);  // 12:00
            Z64Put(B, 0x5A21, 2);  // 2025-01-01
        };
        // Local header.
        std::string LocalExtra;
        if (E.Local != Z64Local::Plain) {
            Z64Put(LocalExtra, 1, 2);
            Z64Put(LocalExtra, 16, 2);
            Z64Put(LocalExtra, Deferred ? 0 : E.LocalSize.value_or(Size), 8);
            Z64Put(LocalExtra, Deferred ? 0 : Size, 8);
        }
        Z64Put(Out, 0x04034B50, 4);
        Head(Out, Deferred ? 8 : 0, E.LocalVersion);
        Z64Put(Out, Deferred ? 0 : Crc, 4);
        Z64Put(Out, E.Local == Z64Local::Plain ? Size : 0xFFFFFFFF, 4);
        Z64Put(Out, E.Local == Z64Local::Plain ? E.LocalSize.value_or(Size) : 0xFFFFFFFF, 4);
        Z64Put(Out, E.Name.size(), 2);
        Z64Put(Out, LocalExtra.size(), 2);
        Out += E.Name + LocalExtra + E.Data;
        if (Deferred) {
            Z64Put(Out, 0x08074B50, 4);
            Z64Put(Out, Crc, 4);
            Z64Put(Out, Size, 8);
            Z64Put(Out, Size, 8);
        }
        // Central record: a block of the marked values, in their order.
        std::string Block;
        if (E.Marked & Z64Uncompressed) Z64Put(Block, Size, 8);
        if (E.Marked & Z64Compressed) Z64Put(Block, Size, 8);
        if (E.Marked & Z64Offset) Z64Put(Block, Offset, 8);
        if (E.Marked & Z64Disk) Z64Put(Block, E.Disk.value_or(DiskHere), 4);
        Block.resize(Block.size() - std::min(E.BlockCut, Block.size()));
        std::string Extra;
        // Another block first, as the common writers put their time block in front.
        Z64Put(Extra, 0x5455, 2);
        Z64Put(Extra, 5, 2);
        Extra += std::string("\x01\x00\x00\x00\x60", 5);
        if (E.CentralBlock && E.Marked != 0) {
            Z64Put(Extra, 1, 2);
            Z64Put(Extra, Block.size(), 2);
            Extra += Block;
        }
        Z64Put(Central, 0x02014B50, 4);
        Z64Put(Central, 0x031E, 2);  // made by: Unix, 3.0
        Head(Central, Deferred ? 8 : 0, 45);
        Z64Put(Central, Crc, 4);
        Z64Put(Central, (E.Marked & Z64Compressed) ? 0xFFFFFFFF : Size, 4);
        Z64Put(Central, (E.Marked & Z64Uncompressed) ? 0xFFFFFFFF : Size, 4);
        Z64Put(Central, E.Name.size(), 2);
        Z64Put(Central, Extra.size(), 2);
        Z64Put(Central, 0, 2);                                         // comment length
        Z64Put(Central, (E.Marked & Z64Disk) ? 0xFFFF : DiskHere, 2);  // disk
        Z64Put(Central, 0, 2);                                         // internal attributes
        Z64Put(Central, 0x81A40000, 4);                                // -rw-r--r--
        Z64Put(Central, (E.Marked & Z64Offset) ? 0xFFFFFFFF : Offset, 4);
        Central += E.Name + Extra;
    }
    const uint64_t DirectoryOffset = Out.size();
    Out += Central;
    const uint64_t EndOffset = Out.size();
    const uint32_t Last = uint32_t(Disks.size());
    if (L.Zip64End) {
        Z64Put(Out, L.RecordSignature, 4);
        Z64Put(Out, L.RecordSize.value_or(44), 8);
        Z64Put(Out, 0x031E, 2);
        Z64Put(Out, 45, 2);
        Z64Put(Out, L.RecordDisk.value_or(Last), 4);
        Z64Put(Out, L.StartDisk.value_or(Last), 4);
        Z64Put(Out, L.EntriesOnDisk.value_or(Items.size()), 8);
        Z64Put(Out, L.Entries.value_or(Items.size()), 8);
        Z64Put(Out, L.DirectorySize.value_or(Central.size()), 8);
        Z64Put(Out, L.DirectoryOffset.value_or(DirectoryOffset), 8);
        Z64Put(Out, 0x07064B50, 4);
        Z64Put(Out, L.LocatorDisk.value_or(Last), 4);
        Z64Put(Out, L.EndOffset.value_or(EndOffset), 8);
        Z64Put(Out, L.TotalDisks.value_or(Last + 1), 4);
    }
    Z64Put(Out, 0x06054B50, 4);
    Z64Put(Out, L.MarkEnd ? 0xFFFF : Last, 2);
    Z64Put(Out, L.MarkEnd ? 0xFFFF : Last, 2);
    Z64Put(Out, L.MarkEnd ? 0xFFFF : Items.size(), 2);
    Z64Put(Out, L.MarkEnd ? 0xFFFF : Items.size(), 2);
    Z64Put(Out, L.MarkEnd ? 0xFFFFFFFF : Central.size(), 4);
    Z64Put(Out, L.MarkEnd ? 0xFFFFFFFF : DirectoryOffset, 4);
    Z64Put(Out, 0, 2);
    Disks.push_back(Out);
    return Disks;
}

// A single-disk archive.
inline std::string MakeZip64(const std::vector<Z64Item>& Items, const Z64Layout& L = {}) {
    return MakeZip64Disks(Items, L).front();
}

}  // namespace abtest
