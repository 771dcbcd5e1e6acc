// The input side of every decoder: an item's compressed bytes, read in chunks, handed out as
// bits, least significant first.
//
// Chunks. The bytes come from a chunk source (the driver: the archive stream, decrypted in
// place, moving to the next disk of a spanned set when the current one is read to its end) in
// chunks of at most ChunkSize bytes, never more than the item has left. A chunk is read at
// one moment only: when the decoder needs more bits than it holds and the current chunk has
// none left. That moment decides what the decoder has produced when a read fails (a source
// shorter than the item), when a disk changes, and where the end of the input falls, so every
// decoder reaches it the same way, through NeedBits (or FetchMore, which is its one step).
//
// Bits. They collect in a 64-bit buffer, the next bit in bit 0, with at most 63 held. A refill
// tops the buffer up from the chunk: while eight or more bytes are left, one unaligned 8-byte
// load brings it to 56 bits or more (RefillWord), otherwise whole bytes are added while they
// fit (RefillBytes). Taking bits from the chunk ahead of need changes nothing of the moment a
// chunk is read, since the next chunk is only read once the current one is used up. In the
// reader's own state the bits above the count are zero; a hot loop copies the state into its
// locals (TAbBitCursor), where the bits above the count are those of the next chunk bytes, and
// stores it back masked.
//
// Past the end. Once the item's last byte is in the buffer, a request for more bits than are
// held sets the end flag and adds copies of a byte, eight bits at a time, as many as the
// request needs. Which byte depends on the decoder family, and each keeps the rule it has
// always had: inflate gets the item's last byte (zeros for an item without bytes); the older
// decoders get what is left of the last byte held, read as a number (its top eight bits when
// eight or more are held, none when nothing is held), which is what a reader that held one
// byte at a time and kept its leftover bits in that byte handed out. The count of such bits
// still held (PadBits) tells inflate when every real bit has been used.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the bit reader loads input words in little-endian order"
#endif

// The decoders' hot loops say where inlining goes: into them, and not of their colder parts.
// AB_NOINLINE_EXACT also keeps g++ from making a clone of the function with its parameters
// split up, which changes how the caller's registers are laid out.
#if defined(__clang__)
#define AB_ALWAYS_INLINE inline __attribute__((always_inline))
#define AB_NOINLINE __attribute__((noinline))
#define AB_NOINLINE_EXACT __attribute__((noinline))
#elif defined(__GNUC__)
#define AB_ALWAYS_INLINE inline __attribute__((always_inline))
#define AB_NOINLINE __attribute__((noinline))
#define AB_NOINLINE_EXACT __attribute__((noinline, noclone))
#else
#define AB_ALWAYS_INLINE inline
#define AB_NOINLINE
#define AB_NOINLINE_EXACT
#endif

// Where the chunks come from.
class TAbChunkSource {
public:
    // The next bytes of the item, decrypted: up to Wanted of them (at most ChunkSize, never
    // past the item) read into Buffer, or, where the source holds them in memory already, up
    // to Most (Wanted or more, never past the item) where they are. Returns where they are,
    // with Got their count, at least one, or raises (EAbReadError when nothing can be read,
    // also for a Wanted below one: an item size no stream can hold). Bytes left in place stay
    // there until the next call. SourceEnded tells whether the source is now at its end.
    virtual const uint8_t* ReadChunk(uint8_t* Buffer, int32_t Wanted, int32_t Most, int32_t& Got,
                                     bool& SourceEnded) = 0;

protected:
    ~TAbChunkSource() = default;
};

// ---- The refill --------------------------------------------------------------------------------

inline uint64_t AbLoad64(const uint8_t* P) {
    uint64_t V;
    std::memcpy(&V, P, 8);
    return V;
}

// Tops Bits up to 56 or more bits with one 8-byte load; at least eight bytes must be left at
// In. Only the low six bits of Count are the count (the inflate loop keeps other things in
// the bits above), and the bits above the count must be zero or the bytes at In, which this
// loads again: ORing them in twice changes nothing. Returns true, for loop conditions.
AB_ALWAYS_INLINE bool AbRefillWord(const uint8_t*& In, uint64_t& Bits, uint32_t& Count) {
    Bits |= AbLoad64(In) << (Count & 63);
    In += 7 - ((Count >> 3) & 7);
    Count |= 56;
    return true;
}

// Adds whole bytes from In up to End while they fit below 64 bits.
AB_ALWAYS_INLINE void AbRefillBytes(const uint8_t*& In, const uint8_t* End, uint64_t& Bits, uint32_t& Count) {
    while (Count <= 55 && In < End) {
        Bits |= uint64_t(*In++) << Count;
        Count += 8;
    }
}

// Either of the two, as far as the chunk goes.
AB_ALWAYS_INLINE void AbRefill(const uint8_t*& In, const uint8_t* End, uint64_t& Bits, uint32_t& Count) {
    if (End - In >= 8)
        AbRefillWord(In, Bits, Count);
    else
        AbRefillBytes(In, End, Bits, Count);
}

inline uint64_t AbLowBits(uint32_t N) { return (uint64_t(1) << N) - 1; }

// ---- The reader --------------------------------------------------------------------------------

// What a request past the item's end gets (see the essay above).
enum class TAbPastEnd { ItemLastByte, LastByteHeld };

class TAbBitReader {
public:
    static constexpr int32_t ChunkSize = 4096;

    // FChunkBuffer is left unset: 4 KB that only the bytes read into it are ever looked at.
    // cppcheck-suppress uninitMemberVar
    explicit TAbBitReader(TAbChunkSource& Source) : FSource(Source) {}
    TAbBitReader(const TAbBitReader&) = delete;
    TAbBitReader& operator=(const TAbBitReader&) = delete;

    // Ready for an item of ItemBytes compressed bytes: nothing read, nothing held.
    void Start(int64_t ItemBytes) {
        FLargeChunks = false;
        FPos = 0;
        FCount = 0;
        FLeft = ItemBytes;
        FStartBytes = ItemBytes;
        FEnd = false;
        FLastByte = 0;
        FBits = 0;
        FBitCount = 0;
        FPadBits = 0;
    }

    // ---- Bits.
    uint32_t BitCount() const { return FBitCount; }
    // The bits held, the next one lowest; zeros above BitCount.
    uint64_t PeekBits() const { return FBits; }
    void DropBits(uint32_t N) {
        FBits >>= N;
        FBitCount -= N;
        if (FBitCount < FPadBits) FPadBits = FBitCount;
    }
    // Makes at least N bits (N <= 32) held: when fewer are, tops the buffer up from the chunk
    // and, while that is not enough, takes the next step (FetchMore).
    void NeedBits(uint32_t N, TAbPastEnd Rule) {
        if (FBitCount < N) Fill(N, Rule);
    }
    // The next N bits (1 to 16), as the older decoders read them.
    uint32_t ReadBits(uint32_t N) {
        if (FBitCount < N) return FillAndReadBits(N);
        return TakeBits(N);
    }
    // The next N bits (at most 32), which must be held.
    uint32_t TakeBits(uint32_t N) {
        const uint32_t Value = uint32_t(FBits & AbLowBits(N));
        DropBits(N);
        return Value;
    }
    // Tops the buffer up from the current chunk, as far as it goes.
    void Refill() {
        const uint8_t* In = FChunk + FPos;
        if (FCount - FPos >= 8) {
            AbRefillWord(In, FBits, FBitCount);
            FBits &= AbLowBits(FBitCount);
        } else {
            AbRefillBytes(In, FChunk + FCount, FBits, FBitCount);
        }
        FPos = int32_t(In - FChunk);
    }
    // The step once the current chunk is used up: reads the next chunk, or past the item's
    // end sets the end flag and adds a byte by Rule.
    void FetchMore(TAbPastEnd Rule);
    // From now on a chunk the source holds in memory is taken as long as it is (up to the rest
    // of the item), not ChunkSize bytes of it. Only for a decoder whose output does not depend
    // on where chunks end, which inflate's careful path makes so; the others look at the end
    // flag, which the source sets with the chunk that reaches its end.
    void AllowLargeChunks() { FLargeChunks = true; }

    // The bits taken from the buffer since Start: real bits only, none added past the end.
    uint64_t BitsTaken() const { return uint64_t(FStartBytes - FLeft - (FCount - FPos)) * 8 - (FBitCount - FPadBits); }

    // ---- The end.
    // A request went past the item's last byte.
    bool AtEnd() const { return FEnd; }
    // Every bit of the item has been used; only bits added past its end are held, if any.
    bool RealBitsUsedUp() const { return FEnd && FPos == FCount && FBitCount <= FPadBits; }

    // ---- The chunk, for loops that work on it directly (they hand the state back with
    // SetState) and for stored data copied out of it.
    const uint8_t* ChunkNext() const { return FChunk + FPos; }
    const uint8_t* ChunkEnd() const { return FChunk + FCount; }
    int32_t ChunkLeft() const { return FCount - FPos; }
    // Bytes of the current chunk.
    int32_t ChunkCount() const { return FCount; }
    // Bytes of the item not yet read into a chunk.
    int64_t ItemLeft() const { return FLeft; }
    // Takes back the state of a loop that worked on the chunk: the next byte not in the
    // buffer, the buffer and its count (bits above it may be anything).
    void SetState(const uint8_t* Next, uint64_t Bits, uint32_t Count) {
        FPos = int32_t(Next - FChunk);
        FBits = Bits & AbLowBits(Count);
        FBitCount = Count;
    }
    // Copies N bytes (at most ChunkLeft) out of the chunk; the bit buffer must be empty.
    void CopyChunkBytes(uint8_t* Out, int32_t N) {
        std::memcpy(Out, FChunk + FPos, size_t(N));
        FPos += N;
    }

private:
    // NeedBits once the bits held are not enough; kept out of line, so that the reads of the
    // hot loops stay small.
    void Fill(uint32_t N, TAbPastEnd Rule);
    // ReadBits once the bits held are not enough (a call the compiler can make a jump).
    uint32_t FillAndReadBits(uint32_t N);
    void ReadNextChunk();

    // A large chunk in place goes no further than this, so that its counts stay 32-bit.
    static constexpr int32_t LargestChunk = int32_t(1) << 30;

    TAbChunkSource& FSource;
    const uint8_t* FChunk = FChunkBuffer;  // the chunk: FChunkBuffer, or in place at the source
    int32_t FPos = 0;                      // the next chunk byte not yet in the buffer, from 0
    int32_t FCount = 0;                    // bytes in the chunk
    bool FLargeChunks = false;
    int64_t FLeft = 0;        // bytes of the item not yet read into a chunk (up to 4 GB - 1)
    int64_t FStartBytes = 0;  // FLeft at Start
    bool FEnd = false;
    uint8_t FLastByte = 0;  // the last byte of the last chunk read
    uint64_t FBits = 0;
    uint32_t FBitCount = 0;
    uint32_t FPadBits = 0;            // bits held that were added past the item's end
    uint8_t FChunkBuffer[ChunkSize];  // only the bytes read into it are ever looked at
};

// The reader's bits and chunk place in a hot loop's locals: loads and stores of the reader's
// members would be repeated around every output byte, since a byte store may alias them. While
// the chunk holds eight more bytes the cursor takes the state up and tops it up a word at a
// time; when the chunk cannot give what is asked, it hands the state back, and the decoder
// goes on through the reader (ReadBits), which reads the next chunk when it must. The next
// request takes the state up again once a chunk with eight bytes is there. The bits taken are
// the same either way.
class TAbBitCursor {
public:
    explicit TAbBitCursor(TAbBitReader& Reader) : FReader(Reader) {}
    TAbBitCursor(const TAbBitCursor&) = delete;
    TAbBitCursor& operator=(const TAbBitCursor&) = delete;

    // True when at least N (at most 56) bits are held; false when the chunk cannot give them,
    // the state then handed back to the reader.
    AB_ALWAYS_INLINE bool Ensure(uint32_t N) {
        if (!FActive) {
            if (FReader.ChunkLeft() < 8) return false;
            FIn = FReader.ChunkNext();
            FEndOfChunk = FReader.ChunkEnd();
            FBits = FReader.PeekBits();
            FCount = FReader.BitCount();
            FActive = true;
        }
        if (FCount >= N) return true;
        if (FEndOfChunk - FIn >= 8) {
            AbRefillWord(FIn, FBits, FCount);
            return true;
        }
        AbRefillBytes(FIn, FEndOfChunk, FBits, FCount);
        if (FCount >= N) return true;
        Leave();
        return false;
    }
    // The bits held, the next one lowest; only as many as Ensure asked for are sure.
    uint64_t Peek() const { return FBits; }
    void Skip(uint32_t N) {
        FBits >>= N;
        FCount -= N;
    }
    uint32_t Take(uint32_t N) {
        const uint32_t V = uint32_t(FBits & AbLowBits(N));
        Skip(N);
        return V;
    }
    // Hands the state back to the reader; nothing when it is not taken up.
    void Leave() {
        if (!FActive) return;
        FReader.SetState(FIn, FBits, FCount);
        FActive = false;
    }

private:
    TAbBitReader& FReader;
    const uint8_t* FIn = nullptr;
    // The chunk's end; it cannot change while the state is taken up, and a copy here stays in
    // a register where the reader's member would be reloaded after every byte store.
    const uint8_t* FEndOfChunk = nullptr;
    uint64_t FBits = 0;
    uint32_t FCount = 0;
    bool FActive = false;
};
