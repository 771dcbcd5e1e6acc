// Reading archives whose records do not say where things are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/Classes.h"

// How far the central directory really lies behind where the end record puts it, for an
// archive that had bytes glued in front of it without its offsets being changed (a stub
// joined with cat): the directory then ends where the end record begins, not at its stated
// offset and size. 0 when the directory is where the record says, or when it is not found
// at the shifted place either (the loader then fails as before). The stream's position is
// left where it was.
int32_t AbDirectoryShift(TStream& Stream, uint32_t DirectoryOffset, uint32_t DirectorySize, int32_t EndRecordPosition);

// ---- Salvage --------------------------------------------------------------------------------

// An item salvage found a local header for but could not recover, and why.
struct TAbSalvageLoss {
    std::string Name;  // the stored name, as stored
    std::string Why;
};

// Rebuilds an archive whose central directory is missing or damaged from its local headers:
// writes to Out the bytes of In up to the end of the last item recovered, then a central
// directory and an end record that list every item whose local header and data were found
// whole. An item with a data descriptor ends where a descriptor whose compressed size matches
// the distance from the item's data follows. Items found but not whole are listed in Losses.
// Returns the number of items recovered. In (up to 2 GB) is read front to back in blocks, once
// for the local headers and once for the descriptors, and then at each header found: the work
// grows with the archive's size, not with the headers times the bytes after them, and the
// memory with the count of local headers, not with the archive.
int32_t AbSalvageArchive(TStream& In, TStream& Out, std::vector<TAbSalvageLoss>& Losses);
