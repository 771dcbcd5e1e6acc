// Decompression of zip items: the entries the zip component calls to extract an item to a
// stream or a file and to test it, and the zip glue below them (the item's disk, its local
// header, the request built from its records), which ends in AbDecompress (AbDecompress.h),
// the codec that knows nothing of archives. DecompressItem and the glue are in
// AbUnzipItem.cpp, the file entries and CheckItem in AbUnzipToFile.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archive/AbArcTyp.h"
#include "common/Classes.h"
#include "unzip/AbDecompress.h"
#include "zip/Abziptyp.h"

// ---- The extraction entries -----------------------------------------------------------------

// Decodes Item into Target at Target's current position (methods 2 to 6 always from position
// 0) and checks the CRC-32 (not for AES items of version 2, which carry none; their
// authentication code stands in for it). Raises on any failure; the target keeps what was produced.
void DecompressItem(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target);
// Works out the output file's name from UseName and the archive's BaseDirectory and
// ExtractOptions, creates it, decompresses into it and stamps date, time and attributes.
// An existing file is replaced only after the item succeeded; after any failure what was
// written is deleted and an existing file is left as it was.
void DecompressToFile(TAbZipArchive& Archive, TAbZipItem& Item, const std::string& UseName);
// Makes the folder that UseName (a folder entry's name) has below the base folder, with every
// missing level, each step opened as DecompressToFile opens them: never through a link.
void AbMakeFolder(TAbZipArchive& Archive, const std::string& UseName);
// Compares the item's local header with its central record, then decompresses it into a
// discarding stream so that the CRC-32 is checked.
void CheckItem(TAbZipArchive& Archive, TAbZipItem& Item);
// Whether a local header agrees with its central record as CheckItem needs: name, CRC-32,
// sizes (those of an item with a data descriptor, Deferred, may be zero), date and time, flags
// and version needed, except for the differences sound writers make (the compression hints of
// flag bits 1 and 2 beside methods that do not read them, version 4.5 on the side with a
// Zip64 block). Extra fields and the method are not compared.
bool AbLocalHeaderAgrees(const TAbZipLocalFileHeader& Local, const TAbZipDirectoryFileHeader& Central, bool Deferred);
// The output file's path for UseName under the archive's BaseDirectory and ExtractOptions. On
// Windows a name the file system cannot hold is changed (plat::LocalRelativePath).
std::string AbExtractionPath(TAbZipArchive& Archive, const std::string& UseName);
// The part of that path that comes from UseName, below the base folder, before any change for
// the file system: with its folders (eoRestorePath) or its last component, without a drive, a
// server and share, leading backslashes or ".." steps.
std::string AbStoredPathPart(TAbZipArchive& Archive, const std::string& UseName);
// The attributes to give an extracted file from the item's external attributes: for items made
// on Unix-like hosts only the DOS bits of the low byte, since the high word holds a mode.
uint32_t AbAttributesToSet(uint16_t VersionMadeBy, uint32_t ExternalAttributes);
// The permission bits (0777 only) to give an extracted file of an item made on a Unix-like host
// (3, or 19 for macOS) from the mode in the high word of its external attributes; none for
// other hosts, or when the high word is zero (no mode stored).
std::optional<uint32_t> AbUnixModeToSet(uint16_t VersionMadeBy, uint32_t ExternalAttributes);
// Whether the item is a symbolic link as Unix hosts store one (3, or 19 for macOS): its mode
// says so, and its data is the link's target.
bool AbIsStoredLink(uint16_t VersionMadeBy, uint32_t ExternalAttributes);
// Why a link at RelativeLink (its path below the target folder, backslashes) must not point
// at Target (as stored, slashes), or empty when it may: the target is resolved lexically
// against the link's folder, and an absolute target or one whose ".." steps climb above the
// target folder is refused.
std::string AbLinkRefusal(const std::string& RelativeLink, const std::string& Target);
// Dates the open file or folder H as the item: the UTC time of its extra field when it has one
// the system takes, its MS-DOS date and time (local) otherwise. 0 or the system's error code.
int32_t AbSetItemDate(plat::FileHandle H, const TAbZipItem& Item);
// Places Stream at the item's local header, by its 64-bit offset. Where no position of the
// stream can be that offset, the stream is placed at its end, so that the header read fails.
void AbSeekToLocalHeader(TStream& Stream, const TAbZipItem& Item);
void AbSeekToLocalHeader(TStream& Stream, uint64_t Offset);
// The request for decoding Item, from its central record: the method (for an AES item the
// actual method of its extra field; EAbZipInvalidMethod when it has none), the sizes, the
// implode settings and the end-marker bit. No decryptor, no callbacks.
TAbUnzipRequest AbItemRequest(const TAbZipItem& Item);
// Makes the item's disk the current disk of a spanned set (nothing for other archives),
// opening it unless it is the current one and open. When it cannot be opened the error of
// OpenSpanDisk stands, and the archive keeps its current disk, with no stream.
void AbGoToItemDisk(TAbZipArchive& Archive, TAbZipItem& Item);
