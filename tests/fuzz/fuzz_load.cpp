// Loading an archive from arbitrary bytes: end record search, central directory, item names,
// then testing every item (local header comparison and full decompression into a discarding
// stream, so no claimed size turns into memory).

#include "tests/fuzz/FuzzSupport.h"
#include "unzip/AbUnZPrc.h"
#include "zip/Abziptyp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > (1u << 24)) return 0;
    abfuzz::Expecting([&] {
        TAbZipArchive Archive(abfuzz::StreamOf(Data, Size).release(), true, "fuzz.zip");
        Archive.TestHelper = CheckItem;
        Archive.SetPassword("fuzz");
        Archive.OpenDirectory();
        for (int32_t I = 0; I < Archive.Count(); ++I) {
            TAbZipItem& Item = *Archive.ItemAt(I);
            (void)Item.GetFileName();
            (void)Item.ExtraField();
            abfuzz::Expecting([&] { Archive.VerifyItem(I); });
        }
    });
    return 0;
}
