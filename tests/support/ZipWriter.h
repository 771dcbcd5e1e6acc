// A byte-level writer of small zip archives for tests that need what no tool writes: names
// with zero bytes, drive letters or backslashes, sizes that lie, directories that claim more
// records than the file holds. Items are written as given (stored or already compressed); the
// caller chooses every field that matters to the case and the rest is plain and valid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/Crc32.h"

namespace abtest {

using ZipBytes = std::vector<uint8_t>;

struct ZipEntry {
    std::string Name;  // the stored name bytes, zero bytes allowed
    ZipBytes Data;     // the item's data as stored in the archive
    uint16_t Method = 0;
    // Left at their defaults, the values of Data (stored) are written.
    int64_t Crc = -1;
    int64_t CompressedSize = -1;
    int64_t UncompressedSize = -1;
    uint32_t ExternalAttributes = 0x20;  // archive bit
    uint16_t VersionMadeBy = 20;         // MS-DOS; (3 << 8) | 20 for a Unix host
    uint16_t Flags = 0;                  // 0x800: the name is UTF-8
    uint16_t DosTime = 0x6000;           // 12:00
    uint16_t DosDate = 0x5A21;           // 2025-01-01
};

// A symbolic link as Unix zip tools store one: a Unix host, the link's mode in the high word of
// the external attributes, and the target as the data.
inline ZipEntry ZipLink(const std::string& Name, const std::string& Target) {
    ZipEntry E{Name, ZipBytes(Target.begin(), Target.end())};
    E.ExternalAttributes = 0120777u << 16;
    E.VersionMadeBy = (3 << 8) | 20;
    return E;
}

inline void ZipPut(ZipBytes& Out, uint32_t Value, int Width) {
    for (int I = 0; I < Width; ++I) Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

// The whole archive: local headers and data, central directory, end record. TotalRecords, when
// not negative, is written into the end record instead of the real count.
inline ZipBytes MakeZip(const std::vector<ZipEntry>& Entries, int32_t TotalRecords = -1) {
    ZipBytes Out, Central;
    for (const ZipEntry& E : Entries) {
        const uint32_t Crc = E.Crc >= 0 ? uint32_t(E.Crc) : Crc32(E.Data);
        const uint32_t Packed = E.CompressedSize >= 0 ? uint32_t(E.CompressedSize) : uint32_t(E.Data.size());
        const uint32_t Size = E.UncompressedSize >= 0 ? uint32_t(E.UncompressedSize) : uint32_t(E.Data.size());
        const uint32_t Offset = uint32_t(Out.size());
        auto Common = [&](ZipBytes& B) {
            ZipPut(B, 20, 2);  // version needed
            ZipPut(B, E.Flags, 2);
            ZipPut(B, E.Method, 2);
            ZipPut(B, E.DosTime, 2);
            ZipPut(B, E.DosDate, 2);
            ZipPut(B, Crc, 4);
            ZipPut(B, Packed, 4);
            ZipPut(B, Size, 4);
            ZipPut(B, uint32_t(E.Name.size()), 2);
            ZipPut(B, 0, 2);  // extra field length
        };
        ZipPut(Out, 0x04034B50, 4);
        Common(Out);
        Out.insert(Out.end(), E.Name.begin(), E.Name.end());
        Out.insert(Out.end(), E.Data.begin(), E.Data.end());

        ZipPut(Central, 0x02014B50, 4);
        ZipPut(Central, E.VersionMadeBy, 2);
        Common(Central);
        ZipPut(Central, 0, 2);  // comment length
        ZipPut(Central, 0, 2);  // disk number start
        ZipPut(Central, 0, 2);  // internal attributes
        ZipPut(Central, E.ExternalAttributes, 4);
        ZipPut(Central, Offset, 4);
        Central.insert(Central.end(), E.Name.begin(), E.Name.end());
    }
    const uint32_t CentralOffset = uint32_t(Out.size());
    Out.insert(Out.end(), Central.begin(), Central.end());
    const uint32_t Count = TotalRecords >= 0 ? uint32_t(TotalRecords) : uint32_t(Entries.size());
    ZipPut(Out, 0x06054B50, 4);
    ZipPut(Out, 0, 2);
    ZipPut(Out, 0, 2);
    ZipPut(Out, Count, 2);
    ZipPut(Out, Count, 2);
    ZipPut(Out, uint32_t(Central.size()), 4);
    ZipPut(Out, CentralOffset, 4);
    ZipPut(Out, 0, 2);
    return Out;
}

inline ZipBytes ZipText(const std::string& S) { return ZipBytes(S.begin(), S.end()); }

// ---- Archives laid out by hand -----------------------------------------------------------------
// Local headers and data where the caller puts them, central records that point anywhere
// (several at one local header, into another item's data): what the overlap tests need.

struct ZipRecord {
    std::string Name;
    uint16_t Method = 0;
    uint32_t Crc = 0;
    uint32_t CompressedSize = 0;
    uint32_t UncompressedSize = 0;
    ZipBytes LocalExtra;  // the local header's extra field; the central record has none
};

inline void ZipPutCommon(ZipBytes& B, const ZipRecord& R, uint16_t ExtraLength) {
    ZipPut(B, 20, 2);  // version needed
    ZipPut(B, 0, 2);   // flags
    ZipPut(B, R.Method, 2);
    ZipPut(B, 0x6000, 2);  // 12:00
    ZipPut(B, 0x5A21, 2);  // 2025-01-01
    ZipPut(B, R.Crc, 4);
    ZipPut(B, R.CompressedSize, 4);
    ZipPut(B, R.UncompressedSize, 4);
    ZipPut(B, uint32_t(R.Name.size()), 2);
    ZipPut(B, ExtraLength, 2);
}

// The local header with its name and extra field, appended to Out.
inline void ZipPutLocalHeader(ZipBytes& Out, const ZipRecord& R) {
    ZipPut(Out, 0x04034B50, 4);
    ZipPutCommon(Out, R, uint16_t(R.LocalExtra.size()));
    Out.insert(Out.end(), R.Name.begin(), R.Name.end());
    Out.insert(Out.end(), R.LocalExtra.begin(), R.LocalExtra.end());
}

inline void ZipPutCentralRecord(ZipBytes& Directory, const ZipRecord& R, uint32_t LocalHeaderOffset) {
    ZipPut(Directory, 0x02014B50, 4);
    ZipPut(Directory, 20, 2);  // version made by: MS-DOS
    ZipPutCommon(Directory, R, 0);
    ZipPut(Directory, 0, 2);     // comment length
    ZipPut(Directory, 0, 2);     // disk number start
    ZipPut(Directory, 0, 2);     // internal attributes
    ZipPut(Directory, 0x20, 4);  // external attributes: the archive bit
    ZipPut(Directory, LocalHeaderOffset, 4);
    Directory.insert(Directory.end(), R.Name.begin(), R.Name.end());
}

// Appends the directory of Count records and the end record to Out.
inline void ZipPutDirectory(ZipBytes& Out, const ZipBytes& Directory, uint32_t Count) {
    const uint32_t Offset = uint32_t(Out.size());
    Out.insert(Out.end(), Directory.begin(), Directory.end());
    ZipPut(Out, 0x06054B50, 4);
    ZipPut(Out, 0, 2);
    ZipPut(Out, 0, 2);
    ZipPut(Out, Count, 2);
    ZipPut(Out, Count, 2);
    ZipPut(Out, uint32_t(Directory.size()), 4);
    ZipPut(Out, Offset, 4);
    ZipPut(Out, 0, 2);
}

}  // namespace abtest
