// The hooks through which a zip archive of the model extracts, streams and tests its items
// with this engine's decompression, set in one place: the zip kit, the packer's check of its
// payload, the tests and the fuzzers wire an archive alike, and a hook added later reaches
// them all.
#pragma once

#include "zip/Abziptyp.h"

// Whether an extraction or a test of many items lets threads of their own decode the items
// ahead (AbStartDecodeAhead), or decodes every item on its own thread.
enum class TAbDecodeAheadUse { Off, On };

// Sets Archive's ExtractHelper (DecompressToFile), ExtractToStreamHelper (DecompressItem) and
// TestHelper (CheckItem); and its BatchHelper to AbStartDecodeAhead with DecodeAhead On, to
// none with Off. (AbWireWriteAhead, AbWriteAhead.h, adds the writers ahead.)
void AbWireExtraction(TAbZipArchive& Archive, TAbDecodeAheadUse DecodeAhead);
