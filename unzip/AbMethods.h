// The compression methods of zip items: one row per method, the one place its facts are
// written. The driver dispatches on it (the decoder, and how its output is written),
// decoding ahead asks which items its threads take, qunzip names the methods from it, and the
// fuzz target takes a variant per decoder and setting. A method the engine decodes is a file
// with its decoder (a function over the I/O object, AbDecodeIO.h) and one row here; a method
// known only by its name has a row without a decoder.
#pragma once

#include <cstddef>
#include <cstdint>

class TAbDecodeIO;

// Decodes one item's data, from the I/O object's bit reader into its pending output; raises
// on damage.
using TAbDecoder = void (*)(TAbDecodeIO& IO);

// The settings of the request (beyond its sizes) that a decoder reads, each making variants
// of its input. Implode's and LZMA's come from flag bits 1 and 2, which a test of the item
// therefore compares between its two headers.
enum TAbMethodSettings : uint8_t {
    msNone = 0,
    // implode: the dictionary (DictionaryKind 1 or 2) and the trees (TreeCount 2 or 3)
    msImplode = 1,
    // LZMA: the data ends with an end marker, or at the expected size (EndMarker)
    msEndMarker = 2,
    // stored: the copy decrypts the data itself, apart from the chunks the decoders read
    msOwnDecryption = 4,
};

struct TAbMethod {
    uint16_t Number;  // the compression method field
    // The name: an id of the archive message table (the methods 0 to 10, named when the table
    // was written), or 0 and the name itself (the later ones).
    int32_t NameId;
    const char* Name;
    TAbDecoder Decode;  // null: known by its name only; its items fail as an unsupported method
    // How far back in its output the decoder reads (inflate 32 KB, Deflate64 64 KB): the room
    // the driver keeps in front of the pending bytes; 0 for decoders that keep no history
    // there (they get the default room, unused).
    int32_t History;
    // The output goes through the sliding window stream from the target's position 0, and may
    // be written again (reduce, implode): it cannot go to a stream that only goes forward.
    bool WritesThroughWindow;
    // Decoding costs many times what writing the bytes does: the last decoding thread takes
    // only such items, and the extraction's thread decodes them too when no thread has.
    bool Costly;
    // The decoding threads take its items when no count of threads is given: deflate and
    // later, not stored (copying costs less than handing the bytes over), the old methods nor
    // Zstandard (they measured slower on a thread than on the extraction's: Zstandard decodes
    // at more than a gigabyte a second, and handing its items over cost more than it won).
    bool TakenByDefault;
    uint8_t Settings;  // TAbMethodSettings
};

// The rows: every method the engine decodes, in the order they came (the fuzz target picks its
// variants by their place, so a new one goes at the end), then those known by name only.
extern const TAbMethod AbMethods[];
extern const size_t AbMethodCount;

// The row of the method numbered Number, or null for a number no row has.
const TAbMethod* AbFindMethod(uint16_t Number);
