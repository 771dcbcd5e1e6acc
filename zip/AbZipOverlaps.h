// Where each item's bytes lie, so that no two items share them.
//
// An item is its local header, the header's name and extra field, and its compressed data. A
// zip bomb of the overlapping kind has every item's data quote the local headers and data of
// the items after it, so that a few hundred kilobytes decode to gigabytes while each item on
// its own is sound; another lists one local header under a thousand central records. Both
// need items that share bytes, which no writer makes: an item whose bytes reach into an
// earlier one's, or into the central directory, is refused before anything of it is decoded.
#pragma once

#include <cstdint>

class TAbZipArchive;
class TAbZipLocalFileHeader;

// What two neighbours may share without being refused. ClamAV met sound jar files whose items
// overlapped by two bytes and allows that much; two bytes decoded twice make no bomb.
inline constexpr int32_t AbZipOverlapAllowance = 2;

// Once the directory is read: sorts the items by where they start (the directory, which starts
// at DirectoryStart of disk DirectoryDisk, among them) and gives each its local header room
// (TAbZipItem::LocalHeaderRoom). The central records tell each item's start and size but not
// the lengths of its local header's name and extra field, so an item is taken to end at its
// offset + 30 + its compressed size, the least it can. An item that starts before an earlier
// one ends (by that measure) overlaps it and gets a negative room, as does one that reaches into
// the directory; the items around it keep theirs. Of items that start at one place, the first
// in the directory is the earlier. An item before the directory that claims to end past the end
// of its disk (DirectoryDiskSize bytes) is not bounded: its size lies, and reading it fails at
// that end. On a disk of a spanned set other than the directory's, the last item may run on to
// the next disk and has no bound either.
void AbMarkOverlaps(TAbZipArchive& Archive, uint32_t DirectoryDisk, uint64_t DirectoryStart,
                    uint64_t DirectoryDiskSize);

// Raises EAbZipOverlap when the item's bytes reach into another item's or the directory: its
// room is negative, or the name and extra field of Local, its local header, take more than it.
void AbCheckItemBytes(int32_t LocalHeaderRoom, const TAbZipLocalFileHeader& Local);
