// The blocks of a zip record's extra field that the reader understands, one parser each.
//
// An extra field is a run of blocks, each a 16-bit id, a 16-bit length and that many bytes.
// Every parser here walks it the same way (AbZipExtraBlocks): a block whose length runs past the
// field ends the walk, since nothing after it can be trusted. Callers that hold an item ask the
// item (TAbZipItem::AesInfo, TAbZipItem::ExtraModTime) rather than the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// A little-endian number of Count bytes (up to four) at At of Bytes.
inline uint32_t AbZipLittleEndian(std::string_view Bytes, size_t At, size_t Count) {
    uint32_t Value = 0;
    for (size_t I = Count; I-- > 0;) Value = (Value << 8) | static_cast<uint8_t>(Bytes[At + I]);
    return Value;
}

// Calls Each(Id, Body) for every whole block of Extra, front to back, until Each returns false
// or a block runs past the field. NTFS blocks hold tags of the same shape, walked the same way.
template <class TEach>
void AbZipExtraBlocks(std::string_view Extra, TEach&& Each) {
    for (size_t At = 0; At + 4 <= Extra.size();) {
        const uint16_t Id = static_cast<uint16_t>(AbZipLittleEndian(Extra, At, 2));
        const size_t Size = AbZipLittleEndian(Extra, At + 2, 2);
        At += 4;
        if (Size > Extra.size() - At) return;
        if (!Each(Id, Extra.substr(At, Size))) return;
        At += Size;
    }
}

// ---- Times (0x000A NTFS, 0x5455 extended timestamp) ----------------------------------------------

// A modification time in UTC that an extra field carries: seconds since 1970-01-01 00:00 UTC
// and the nanoseconds within that second.
struct TAbZipUtcTime {
    int64_t UnixSeconds = 0;
    uint32_t Nanoseconds = 0;
    bool operator==(const TAbZipUtcTime& O) const {
        return UnixSeconds == O.UnixSeconds && Nanoseconds == O.Nanoseconds;
    }
};

// The modification time in UTC of an item's extra field, when it holds one: from an NTFS
// block (0x000A, tag 1, a FILETIME, kept to 100 ns) or else from an extended timestamp block
// (0x5455 with its mtime flag, a signed 32-bit Unix time). The MS-DOS date and time of a record
// are local time of wherever the archive was made; these are not.
std::optional<TAbZipUtcTime> AbZipExtraModTime(std::string_view Extra);

// ---- Zip64 (0x0001) ------------------------------------------------------------------------------

// The values a Zip64 block of an extra field may hold, in the order it holds them.
struct TAbZip64Fields {
    uint64_t UncompressedSize = 0;
    uint64_t CompressedSize = 0;
    uint64_t RelativeOffset = 0;
    uint32_t DiskNumberStart = 0;
};

// What a record's extra field says of its Zip64 block.
enum class TAbZip64Block : uint8_t {
    Absent,  // no block: the 32-bit fields are the values, all ones included
    Read,    // the wanted values were taken from the block
    Short,   // the block lacks a value the record's fields call for: the record is damaged
};

// Which values a record wants from its Zip64 block: those whose field holds all ones.
struct TAbZip64Want {
    bool UncompressedSize = false;
    bool CompressedSize = false;
    bool RelativeOffset = false;
    bool DiskNumberStart = false;
};

// Reads the Zip64 block of Extra into Fields. The block holds only the values whose field in
// the record is all ones (0xFFFFFFFF, or 0xFFFF for the disk), one after the other in the
// order of TAbZip64Fields; Want names those fields, and only they are set.
TAbZip64Block AbZipReadZip64Block(std::string_view Extra, const TAbZip64Want& Want, TAbZip64Fields& Fields);

// ---- AES (0x9901) --------------------------------------------------------------------------------

// Items encrypted with AES have this method; their actual method is in the extra field.
inline constexpr uint16_t Ab_ZipAesMethod = 99;

// The AES block of an extra field: vendor version (1 = AE-1, 2 = AE-2), key strength (1, 2,
// 3 = 128, 192, 256 bits) and the compression method of the data.
struct TAbZipAesInfo {
    uint16_t Version = 0;
    uint8_t Strength = 0;
    uint16_t Method = 0;
};

// The AES block of an extra field, when it has one that is whole, made by vendor "AE", of
// version 1 or 2 and of a known strength.
std::optional<TAbZipAesInfo> AbZipExtraAes(std::string_view Extra);
