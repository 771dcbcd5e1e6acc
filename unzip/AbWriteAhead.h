// New files of an extraction made on threads of their own, ahead of their items' turn.
//
// Extracting into an empty folder is mostly the file system's work: creating each file,
// writing it, dating it and closing it, calls that one thread makes one after the other while
// the other processors wait. Here writer threads take the extraction's next items in order and
// each makes one item's file whole: it opens the item's folders (never through a link, making
// those missing), creates the file there as new, decodes the item into it from a reader of its
// own, checks its CRC-32, dates it, gives it its mode and closes it. The progress the decoder
// reported is kept with it.
//
// The extraction's thread still goes through the items one by one and asks and reports every
// event in its place. At an item's turn, once it has been confirmed and its folders opened as
// ever (checked to stand where they stood), a file a writer made is taken when it stands in
// that same folder under that same name: its progress events are sent then, and the item is
// done. Everything else the extraction's thread does itself, exactly as it would have without
// writers: an item a writer could not make (its name taken, which is a replacement and may
// ask; damage; a full disk; a link; a read-only mode), so its failure, its events and its
// place in their order are those one thread gives. Before such an item, the files (and the
// folders) made ahead for later items that it could meet (the same name, or one the folder of
// the other) are removed again, so that it finds the folder as one thread would have. What was
// made ahead for an item that then has no turn (declined, or the extraction aborted or failed)
// is removed: a file made ahead never outlives the extraction, and a folder made ahead that no
// turn opened goes too when nothing is in it, so none stays where one thread would have left
// none.
//
// Used for an extraction into files only (not for tests of items), of an archive read by
// position, with no encrypted item (those ask for passwords, and their decoding is worth the
// decoding threads, AbDecodeAhead.h); and not where the first items' files exist already
// (replacing a tree stays the extraction's thread's work: a replaced file goes through a
// scratch name, an overwrite question or a file written in place, all in their order). The
// writers take at most a window of items ahead, and hold no decoded bytes: memory does not
// grow with them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "unzip/AbOutputPlace.h"
#include "zip/Abziptyp.h"

// The batch of an extraction whose files writers make ahead, or null when that does not apply
// (see above; the archive's WriteThreads is 0, or -1 on a machine of one processor).
std::unique_ptr<TAbZipBatch> AbStartWriteAhead(TAbZipArchive& Archive, const std::vector<int32_t>& Indices);

// The extraction's side, at the turn of Item (the archive's BatchIndex), whose path below the
// target folder is Below. Settle, before the item's folders are opened: true when a writer made
// its file (Take follows); false when the extraction's thread makes the item itself, with the
// files made ahead that it could meet removed. Take, once Place is open: true when the writer's
// file stands in Place's folder under its leaf, with the item's progress events sent (an abort
// there removes the file and raises EAbUserAbort); ModeSet says whether the item's mode was
// given. false: the file was removed, and the caller makes the item itself.
class TAbWriteAheadTurn {
public:
    virtual ~TAbWriteAheadTurn() = default;
    virtual bool Settle(TAbZipItem& Item, const std::string& Below, bool Link) = 0;
    // Once the folders of Below are open (made where missing): later items waiting for them go
    // to the writers again.
    virtual void FoldersOpened(const std::string& Below) = 0;
    virtual bool Take(const TOutputPlace& Place, bool& ModeSet) = 0;
};
// The writers of the extraction under way, or null. (Through the turn's face alone, so that a
// program that never wires the writers carries none of them: the launcher.)
inline TAbWriteAheadTurn* AbWriteAheadOf([[maybe_unused]] TAbZipArchive& Archive) {
#ifdef AB_NO_WRITE_AHEAD
    return nullptr;  // the launcher's engine, built for size, which never wires them
#else
    return dynamic_cast<TAbWriteAheadTurn*>(Archive.Batch());
#endif
}

// Sets the archive's BatchHelper to AbStartWriteAhead for the extractions it serves, and to
// AbStartDecodeAhead for everything else; the archive's WriteThreads says how many writers.
void AbWireWriteAhead(TAbZipArchive& Archive);
