// Decompression of zip items: the entries the zip component calls to extract an item to a
// stream or a file and to test it. How one item is decoded is the driver's business
// (AbUnzipDriver.h), shared by the decoders only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/AbArcTyp.h"
#include "common/Classes.h"
#include "zip/Abziptyp.h"

// ---- The extraction entries -----------------------------------------------------------------

// Decodes Item into Target at Target's current position (methods 2 to 6 always from position
// 0) and checks the CRC-32. Raises on any failure; the target keeps what was produced.
void DecompressItem(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target);
// Works out the output file's name from UseName and the archive's BaseDirectory and
// ExtractOptions, creates it, decompresses into it and stamps date, time and attributes.
// After any failure the file is deleted.
void DecompressToFile(TAbZipArchive& Archive, TAbZipItem& Item, const std::string& UseName);
// Compares the item's local header with its central record, then decompresses it into a
// discarding stream so that the CRC-32 is checked.
void CheckItem(TAbZipArchive& Archive, TAbZipItem& Item);
// The output file's path for UseName under the archive's BaseDirectory and ExtractOptions.
std::string AbExtractionPath(TAbZipArchive& Archive, const std::string& UseName);
// Makes the item's disk the current disk of a spanned set (nothing for other archives).
void AbGoToItemDisk(TAbZipArchive& Archive, TAbZipItem& Item);
