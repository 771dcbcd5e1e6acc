#include "unzip/AbUnzipHooks.h"

#include "unzip/AbDecodeAhead.h"
#include "unzip/AbUnZPrc.h"
#include "unzip/AbWriteAhead.h"

void AbWireExtraction(TAbZipArchive& Archive, TAbDecodeAheadUse DecodeAhead) {
    Archive.ExtractHelper = DecompressToFile;
    Archive.ExtractToStreamHelper = DecompressItem;
    Archive.TestHelper = CheckItem;
    if (DecodeAhead == TAbDecodeAheadUse::On)
        // An extraction into an empty folder has its files made ahead by writers where the
        // archive asks for them (AbWriteAhead.h); anything else decodes ahead.
        Archive.BatchHelper = [](TAbZipArchive& A, const std::vector<int32_t>& Indices) {
            if (auto Writers = AbStartWriteAhead(A, Indices)) return Writers;
            return AbStartDecodeAhead(A, Indices);
        };
    else
        Archive.BatchHelper = nullptr;
}
