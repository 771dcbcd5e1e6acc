// Reading archives whose records do not say where things are.
#pragma once

#include <cstdint>

#include "common/Classes.h"

// How far the central directory really lies behind where the end record puts it, for an
// archive that had bytes glued in front of it without its offsets being changed (a stub
// joined with cat): the directory then ends where the end record begins, not at its stated
// offset and size. 0 when the directory is where the record says, or when it is not found
// at the shifted place either (the loader then fails as before). The stream's position is
// left where it was.
int32_t AbDirectoryShift(TStream& Stream, uint32_t DirectoryOffset, uint32_t DirectorySize, int32_t EndRecordPosition);
