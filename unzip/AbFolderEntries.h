// The folders of an archive's folder entries. An extraction by mask never picks a folder entry
// (its last name component is empty, which only an empty mask matches), so an empty folder of
// the archive would not appear, and a folder that its files made carries the time they were
// written. A caller that extracts a whole archive with its folders may ask for the folder
// entries as well (the zip kit's FolderEntries); the launcher does not.
#pragma once

#include <string>

#include "zip/Abziptyp.h"

// Whether the stored name is a folder entry's: it ends in a slash (or a backslash).
bool AbIsFolderEntry(const std::string& Name);

// Makes the folder of every folder entry of Archive that is missing, where the extraction's
// rule puts the entry's name (AbExtractionPath: below the base folder; without eoRestorePath a
// folder entry has no place of its own and is passed over), and tells each through the
// archive's OnExtractNote: FolderMade, or FolderFailed with the reason as Text. Then it dates
// every folder entry's folder as its entry says (AbSetItemDate), best effort as for files.
void AbMakeFolderEntries(TAbZipArchive& Archive);
