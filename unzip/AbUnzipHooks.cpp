/*
 * Assigns the engine's decoding functions to one archive's hooks, replacing any set before.
 */
#include "unzip/AbUnzipHooks.h"

#include "unzip/AbDecodeAhead.h"
#include "unzip/AbUnZPrc.h"

void AbWireExtraction(TAbZipArchive& Archive, TAbDecodeAheadUse DecodeAhead) {
    Archive.ExtractHelper = DecompressToFile;
    Archive.ExtractToStreamHelper = DecompressItem;
    Archive.TestHelper = CheckItem;
    // Off assigns too, so wiring an archive again clears an earlier batch hook.
    if (DecodeAhead == TAbDecodeAheadUse::On)
        Archive.BatchHelper = AbStartDecodeAhead;
    else
        Archive.BatchHelper = nullptr;
}
