// The message-table reader.
//
// A table is one constant block that the program carries as a raw-data resource:
//
//     "STR0" | count N | N x (id, offset, length) | UTF-16LE texts
//
// all numbers unsigned 32-bit little-endian, the index sorted by id (compared as signed
// numbers), offsets counted from the magic, lengths in UTF-16 units. The reader never copies
// or parses the table: a lookup halves the index in place (8 steps at most for the archive
// table) and converts only the one text it found. Both tables are built with the program, so
// beyond the magic the reader trusts what it reads.
//
// The reader words its own failures with the texts of "ABSRMGR_STRINGS" (ManagerStrings). While
// that reader does not exist yet -- it is itself being opened at start-up -- or no longer
// exists, the same texts are taken from a fixed copy below, so a failure to open the manager's
// own table still reads "String resource not found: ABSRMGR_STRINGS".

#include "common/AbSrMgr.h"

#include <cstring>

#include "common/AbConst.h"
#include "common/AbExcept.h"
#include "platform/Platform.h"
#include "platform/SysUtils.h"

namespace {

// The reader that words the reader's failures; null outside ManagerStrings' life.
TAbStringResource* GWordingReader = nullptr;

// The texts of "ABSRMGR_STRINGS", for the moments when ManagerStrings cannot word them.
std::string FixedReaderText(int32_t Id) {
    switch (Id) {
        case SrmStringNotFound: return "String not found: %d";
        case SrmCannotLock: return "Cannot lock resource";
        case SrmResourceNotFound: return "String resource not found: %s";
        case SrmCannotOpen: return "Unable to open string resource: %s";
        case SrmInvalidResource: return "Invalid string resource";
        default: return std::string();
    }
}

std::string ReaderText(int32_t Id) {
    if (GWordingReader != nullptr && GWordingReader->IsOpen()) return GWordingReader->GetAsString(Id);
    return FixedReaderText(Id);
}

[[noreturn]] void RaiseReaderError(int32_t Id) { throw EKelStringResourceError(ReaderText(Id)); }

[[noreturn]] void RaiseReaderError(int32_t Id, const std::string& Name) {
    throw EKelStringResourceError(Format(ReaderText(Id), {Name}));
}

inline uint32_t ReadLE32(const uint8_t* P) {
    return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

constexpr uint32_t HeaderSize = 8;
constexpr uint32_t IndexEntrySize = 12;
constexpr size_t MaxResourceName = 255;

// Appends code point Cp to Out as UTF-8.
void AppendUtf8(std::string& Out, uint32_t Cp) {
    if (Cp < 0x80) {
        Out += char(Cp);
    } else if (Cp < 0x800) {
        Out += char(0xC0 | (Cp >> 6));
        Out += char(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
        Out += char(0xE0 | (Cp >> 12));
        Out += char(0x80 | ((Cp >> 6) & 0x3F));
        Out += char(0x80 | (Cp & 0x3F));
    } else {
        Out += char(0xF0 | (Cp >> 18));
        Out += char(0x80 | ((Cp >> 12) & 0x3F));
        Out += char(0x80 | ((Cp >> 6) & 0x3F));
        Out += char(0x80 | (Cp & 0x3F));
    }
}

// The first Units UTF-16LE units at Text as UTF-8, the engine's text. Every text of our tables
// is ASCII and takes the direct path.
std::string NarrowText(const uint8_t* Text, uint32_t Units) {
    std::string Out;
    Out.reserve(Units);
    uint32_t I = 0;
    for (; I < Units; ++I) {
        const uint32_t U = uint32_t(Text[2 * I]) | (uint32_t(Text[2 * I + 1]) << 8);
        if (U >= 0x80) break;
        Out += char(U);
    }
    if (I == Units) return Out;

    std::string& Utf8 = Out;
    while (I < Units) {
        uint32_t U = uint32_t(Text[2 * I]) | (uint32_t(Text[2 * I + 1]) << 8);
        ++I;
        if (U >= 0xD800 && U <= 0xDBFF && I < Units) {
            const uint32_t Low = uint32_t(Text[2 * I]) | (uint32_t(Text[2 * I + 1]) << 8);
            if (Low >= 0xDC00 && Low <= 0xDFFF) {
                U = 0x10000 + ((U - 0xD800) << 10) + (Low - 0xDC00);
                ++I;
            }
        }
        if (U >= 0xD800 && U <= 0xDFFF) U = 0xFFFD;  // a lone half of a pair
        AppendUtf8(Utf8, U);
    }
    return Out;
}

}  // namespace

TAbStringResource::TAbStringResource(const void* Instance, const std::string& ResourceName) {
    Open(Instance, ResourceName);
}

TAbStringResource::~TAbStringResource() { Close(); }

// The platform keeps every raw-data resource in the program itself, so whatever module
// Instance names, the search ends in the program's own resources -- which is also where the
// lookup falls back to when a module lacks the name.
void TAbStringResource::Open(const void* /*Instance*/, const std::string& ResourceName) {
    Close();
    if (ResourceName.empty()) return;

    const std::string LookupName = ResourceName.substr(0, MaxResourceName);
    const void* Data = nullptr;
    uint32_t Size = 0;
    if (!plat::FindResourceData(LookupName, &Data, &Size)) RaiseReaderError(SrmResourceNotFound, ResourceName);
    if (Data == nullptr) RaiseReaderError(SrmCannotOpen, ResourceName);
    OpenFromMemory(Data, Size);
}

void TAbStringResource::OpenFromMemory(const void* Data, uint32_t Size) {
    Close();
    if (Data == nullptr) RaiseReaderError(SrmCannotLock);
    // Case matters: "str0" is not a table.
    if (Size < HeaderSize || std::memcmp(Data, "STR0", 4) != 0) RaiseReaderError(SrmInvalidResource);
    FTable = static_cast<const uint8_t*>(Data);
    FTableSize = Size;
}

void TAbStringResource::Close() {
    FTable = nullptr;
    FTableSize = 0;
}

namespace {

// Halves the index for Id. Returns false when the table has no such id.
bool FindText(const uint8_t* Table, int32_t Id, const uint8_t*& Text, uint32_t& Units) {
    const int32_t Count = int32_t(ReadLE32(Table + 4));
    int32_t Low = 0;
    int32_t High = Count - 1;
    while (Low <= High) {
        const int32_t Middle = Low + (High - Low) / 2;
        const uint8_t* Entry = Table + HeaderSize + IndexEntrySize * uint32_t(Middle);
        const int32_t EntryId = int32_t(ReadLE32(Entry));
        if (EntryId == Id) {
            Text = Table + ReadLE32(Entry + 4);
            Units = ReadLE32(Entry + 8);
            return true;
        }
        if (EntryId < Id)
            Low = Middle + 1;
        else
            High = Middle - 1;
    }
    return false;
}

}  // namespace

std::string TAbStringResource::GetAsString(int32_t Id) {
    if (FTable == nullptr) RaiseReaderError(SrmCannotLock);
    const uint8_t* Text = nullptr;
    uint32_t Units = 0;
    if (!FindText(FTable, Id, Text, Units)) return std::string();
    return NarrowText(Text, Units);
}

char* TAbStringResource::GetAsBuffer(int32_t Id, char* Buffer, int32_t Capacity) {
    if (FTable == nullptr) RaiseReaderError(SrmCannotLock);
    if (Capacity < 1) return Buffer;  // not even room for the NUL
    const uint8_t* Text = nullptr;
    uint32_t Units = 0;
    std::string Narrow;
    if (FindText(FTable, Id, Text, Units)) {
        Narrow = NarrowText(Text, Units);
        // Cut whole UTF-16 units until the narrow form leaves room for the NUL; a unit may
        // take more than one byte in the narrow form, so measure again after each cut.
        while (Narrow.size() >= size_t(Capacity) && Units > 0) Narrow = NarrowText(Text, --Units);
    }
    std::memcpy(Buffer, Narrow.data(), Narrow.size());
    Buffer[Narrow.size()] = '\0';
    return Buffer;
}

// ---- The two process-wide readers -----------------------------------------------------------
//
// ManagerStrings must exist before ArchiveStrings opens (it words that table's failures) and
// must outlive it. Two separate function-local statics would be destroyed in the reverse order
// of their construction, which a first call from some other unit's start-up code could make
// the wrong one; so both live in one holder that opens them in order.
//
// The holder is made on first use and never destroyed: code that runs during shutdown (another
// unit's destructor building an exception) then finds a reader without a table and gets
// "Cannot lock resource" instead of touching a destroyed object. "Freeing" the readers at
// shutdown therefore means closing them, ArchiveStrings first, ManagerStrings last.
//
// TStartUp below opens both while the program starts, before main, as the archive code expects:
// a table that is missing or damaged stops the program at start-up with that exception.

namespace {

class TStringReaders {
public:
    static TStringReaders& Get() {
        static TStringReaders& Readers = *new TStringReaders;
        return Readers;
    }

    void ShutDown() {
        Archive.Close();
        GWordingReader = nullptr;
        Manager.Close();
    }

    TAbStringResource Manager{nullptr, std::string()};
    TAbStringResource Archive{nullptr, std::string()};

private:
    TStringReaders() {
        Manager.Open(nullptr, "ABSRMGR_STRINGS");
        GWordingReader = &Manager;
        try {
            Archive.Open(nullptr, "AB_STRINGS_ENGLISH");
        } catch (...) {
            GWordingReader = nullptr;  // Manager is about to be destroyed with this object
            throw;
        }
    }
};

struct TStartUp {
    TStartUp() { TStringReaders::Get(); }
    ~TStartUp() { TStringReaders::Get().ShutDown(); }
};
const TStartUp GStartUp;

}  // namespace

TAbStringResource& ManagerStrings() { return TStringReaders::Get().Manager; }
TAbStringResource& ArchiveStrings() { return TStringReaders::Get().Archive; }
