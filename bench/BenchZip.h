// The archive modes of the decoder benchmarks: the items of one method of a real zip archive,
// read into memory once, through the engine's zip records (the end record, the central
// directory, and each item's local header, behind which its data begins). Decoding is what is
// measured; reading the items is not.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "common/Classes.h"
#include "zip/Abziptyp.h"

namespace abbench {

struct TZipItem {
    std::string Name;
    Bytes Packed;
    size_t Size = 0;
    uint32_t Crc = 0;
    uint16_t Flags = 0;  // the general purpose bit flag
};

// The items of the archive at Path whose method is Method, encrypted ones left out.
inline std::vector<TZipItem> ReadZipItems(const std::string& Path, uint16_t Method) {
    TMemoryStream Z;
    Z.LoadFromFile(Path);
    if (TAbZipArchive::FindEndOfCentralDirectory(Z) < 0) throw std::runtime_error("no end record: " + Path);
    TAbZipDirectoryFileFooter End;
    End.ReadFrom(Z);
    Z.Seek64(int64_t(End.DirectoryOffset()), soFromBeginning);
    std::vector<TZipItem> Items;
    for (uint32_t I = 0; I < End.TotalEntries(); ++I) {
        TAbZipDirectoryFileHeader Central;
        Central.ReadFrom(Z);  // EAbZipInvalid where no central record stands
        const int64_t Next = Z.Seek64(0, soFromCurrent);
        if (Central.CompressionMethodField() == Method && !Central.IsEncrypted()) {
            TAbZipLocalFileHeader Local;
            Z.Seek64(int64_t(Central.RelativeOffset64()), soFromBeginning);
            Local.ReadFrom(Z);
            const uint64_t Data = uint64_t(Z.Seek64(0, soFromCurrent)), Packed = Central.CompressedSize64();
            const std::string Name(Central.FileNameView());
            if (Data + Packed > uint64_t(Z.GetSize())) throw std::runtime_error("item beyond the archive: " + Name);
            const uint8_t* Bytes0 = static_cast<const uint8_t*>(Z.Memory()) + Data;
            Items.push_back({Name, Bytes(Bytes0, Bytes0 + Packed), size_t(Central.UncompressedSize64()),
                             Central.CRC32(), Central.GeneralPurposeBitFlag()});
        }
        Z.Seek64(Next, soFromBeginning);
    }
    return Items;
}

}  // namespace abbench
