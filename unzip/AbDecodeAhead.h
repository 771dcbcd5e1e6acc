// Decoding items ahead, on threads of their own, while an extraction of many items writes the
// ones before.
//
// Extracting an item is two kinds of work: decoding it (the decoder, the CRC-32, for AES the
// key derivation) and the file system's share (creating, writing, stamping, closing and
// renaming the file). One after the other they leave a second processor idle. Here the
// decoding threads take the extraction's next items in order, each decoding one item at a
// time from a read-only stream of its own over the archive's file, and hand the bytes over in
// the chunks the decoder flushed, with the progress the decoder reported between them. The
// extraction's own thread still does everything else, item by item, in order: it asks and
// reports every event, makes the file, and then writes the chunks (AbDeliverDecodedAhead)
// and sends each progress event right after the bytes that came before it, so the events, the
// files and each item's outcome are those of the extraction alone: a failure of the decoding
// is raised once its item's bytes are written, where the decoder would have raised it.
//
// By default one thread takes the items of the methods taken by default (AbMethods.h: deflate
// and later; not stored, as copying costs less than handing the bytes over, nor the old ones),
// and the others only the items whose decoding costs far more than writing them (AES items,
// whose keys take thousands of hash rounds, and the costly methods: bzip2, LZMA), which the
// extraction's thread also decodes itself when no thread has started them. Given a count of
// threads, every thread takes every item.
//
// Only what a decoding thread can do alone is taken ahead. An encrypted item is, with the
// password the archive has when its thread starts it; when that password does not fit, or has
// changed when the item's turn comes, the item is left to the extraction's thread, which asks
// for passwords. Links, folders and items whose records the decoders would refuse are left
// there too, and so is everything of a spanned set.
//
// The bytes waiting for the extraction are bounded (a thread whose item is not the next one
// waits when the bound is reached); the next item's bytes always flow, so the extraction never
// waits for an item that waits for it.
#pragma once

#include <memory>
#include <vector>

#include "common/Classes.h"
#include "zip/Abziptyp.h"

// The archive's BatchHelper: null when nothing would be decoded ahead (DecodeThreads() is 0,
// or -1 on a machine of one processor; an archive whose stream is no file read by position).
// Indices is read, not copied, until the batch is freed.
std::unique_ptr<TAbZipBatch> AbStartDecodeAhead(TAbZipArchive& Archive, const std::vector<int32_t>& Indices);

// Writes Item's bytes into Target, with the progress events and the outcome DecompressItem
// would give, from what a decoding thread made of it. false, with nothing written and no event
// sent, when no thread decoded it: the caller decodes it itself.
bool AbDeliverDecodedAhead(TAbZipArchive& Archive, TAbZipItem& Item, TStream* Target);
