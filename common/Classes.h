// Streams and files: the byte streams every other unit reads and writes through.
//
// Positions and sizes are signed 32-bit for what stays below 2 GB. A Zip64 archive and the
// output of one item may go far beyond: the archive's file stream, and the streams an item is
// written to (files, and the decoders' own streams over them), take 64-bit positions through
// Seek64. The file
// stream's mode word is the platform's (plat::FileOpen); 0xFFFF creates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SysUtils.h"

// Seek origins.
inline constexpr uint16_t soFromBeginning = 0;
inline constexpr uint16_t soFromCurrent = 1;
inline constexpr uint16_t soFromEnd = 2;

// File stream modes.
inline constexpr uint16_t fmCreate = 0xFFFF;
// Creates a file that must not exist yet (a link of that name is not followed either).
inline constexpr uint16_t fmCreateNew = 0xFFFE;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

class TStream {
public:
    virtual ~TStream() = default;

    // The bytes actually moved; fewer at the end of the data; 0 when a file read/write fails.
    virtual int32_t Read(void* Buffer, int32_t Count) = 0;
    virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
    // Origin soFromBeginning, soFromCurrent or soFromEnd; returns the new position.
    virtual int32_t Seek(int32_t Offset, uint16_t Origin) = 0;
    // The same with 64-bit positions, for streams that an item's output may take past 2 GB;
    // -1 on failure. A stream that stays below 2 GB takes it through Seek, and refuses an
    // offset beyond 32 bits.
    virtual int64_t Seek64(int64_t Offset, uint16_t Origin);

    int32_t GetPosition() { return Seek(0, soFromCurrent); }
    void SetPosition(int32_t Pos) { Seek(Pos, soFromBeginning); }
    // Seek to the end and back again.
    virtual int32_t GetSize();
    // Streams that cannot change size ignore it.
    virtual void SetSize(int32_t NewSize);

    // Read or Write that raise EReadError "Stream read error" / EWriteError "Stream write
    // error" when Count is not 0 and fewer bytes moved; the write error carries
    // LastWriteError.
    void ReadBuffer(void* Buffer, int32_t Count);
    void WriteBuffer(const void* Buffer, int32_t Count);
    // The operating system's error code of the last write that fell short (a full disk), or
    // 0 for streams that have none to tell.
    virtual int32_t LastWriteError() const { return 0; }

    // Count 0 copies the whole Source from position 0. Copies in blocks of at most 61440
    // bytes; returns Count (the bytes copied).
    int32_t CopyFrom(TStream& Source, int32_t Count);

    // A stream that keeps its bytes in memory may let a writer make them in place, sparing
    // the copy that Write makes: returns where the byte at the current position goes, with
    // Room bytes writable from there, or null when it cannot (the default). The window stays
    // where it is until the writer is done with it. Only the bytes handed over with
    // CommitDirect become the stream's; the rest of the room is the writer's scratch.
    //
    // Both skip Read and Write, which a derived stream may override to watch or limit what
    // moves: the stream classes here offer them only as themselves, not to a class derived
    // from them, unless it overrides these functions too.
    virtual uint8_t* DirectWindow(int64_t /*Room*/) { return nullptr; }
    // Takes the next Count bytes of the window as written, as a Write of them would: the
    // position moves past them, and the size with it when they reach beyond.
    virtual void CommitDirect(int32_t /*Count*/) {}
    // The reading side of the same: a stream that holds its next bytes in memory may hand them
    // out where they are. Returns them, Count of them (1 to Most), with the position moved
    // past them as a Read would; null, with nothing moved, when it cannot (the default), and
    // the reader reads as usual. They stay there until the stream is next called.
    virtual const uint8_t* ReadInPlace(int32_t /*Most*/, int32_t& /*Count*/) { return nullptr; }
};

// A stream over an open operating-system file.
class THandleStream : public TStream {
public:
    explicit THandleStream(plat::FileHandle Handle) : FHandle(Handle) {}
    // A stream of its own over a handle another stream also reads, at Position: every read
    // names its place (positioned reads), so the two never move each other.
    THandleStream(plat::FileHandle Handle, int64_t Position) : FHandle(Handle), FPosition(Position) {}
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int32_t Seek(int32_t Offset, uint16_t Origin) override;
    int64_t Seek64(int64_t Offset, uint16_t Origin) override;
    int32_t GetSize() override;
    void SetSize(int32_t NewSize) override;  // ends the file there
    plat::FileHandle Handle() const { return FHandle; }
    // Whether reads and writes name their place (see FPosition), which makes the handle
    // shareable with a stream of its own (the constructor with a position).
    bool Positioned() const { return FPosition >= 0; }
    int32_t LastWriteError() const override { return FLastWriteError; }
    // From the block read ahead (see ReadAhead), which is read at the position first when it
    // does not hold it; null without one.
    const uint8_t* ReadInPlace(int32_t Most, int32_t& Count) override;
    // Reads smaller than a block from here on go through a block of the file read ahead, so
    // that a run of small reads costs one call, and the file's size is asked once. Only for a
    // file nobody else writes while the stream reads it (the stream's own writes drop both):
    // an archive being extracted is read in pieces of a few kilobytes (each item's header,
    // then its data a chunk at a time), and each item asks where the file ends, one system
    // call each.
    void ReadAhead();
    // The next blocks are read no longer than Bytes (at least 4 KB, at most a whole block): for
    // a reader that takes one item here and the next elsewhere, whose block would otherwise be
    // mostly bytes it never reads, copied for nothing.
    void ReadAheadUpTo(int64_t Bytes) {
        FAheadLimit = static_cast<int32_t>(std::max<int64_t>(4096, std::min<int64_t>(Bytes, AheadSize)));
    }

protected:
    // Archives are read as runs of seek, read, seek back, ask the position, ask the size: one
    // system call each, and an extraction of many small items spent more time in them than in
    // its data. So the stream keeps its position itself once it knows it (FPosition >= 0;
    // a TFileStream knows it from the open), a seek only sets it, and reads and writes go to
    // it in one call each. A handle that turns out to have no positions (a pipe) goes back to
    // plain reads and writes for good.
    plat::FileHandle FHandle;
    int64_t FPosition = -1;
    int32_t FLastWriteError = 0;

private:
    // The block read ahead: FAheadCount bytes of the file from FAheadStart.
    static constexpr int32_t AheadSize = 65536;
    // A read of this much or more past the block goes straight into the caller's buffer: the
    // copy through the block would cost more than the call it saves.
    static constexpr int32_t DirectReadSize = 16384;
    std::unique_ptr<uint8_t[]> FAhead;
    int64_t FAheadStart = 0;
    int32_t FAheadCount = 0;
    int32_t FAheadLimit = AheadSize;
    int64_t FKnownSize = -1;  // with a block only; -1 until asked
    int64_t FileSize();
    int32_t ReadThroughBlock(uint8_t* Buffer, int32_t Count);
};

// Opens or creates a named file. fmCreate (0xFFFF) creates it, replacing an existing one, and
// fmCreateNew creates one that does not exist yet; failure raises EFCreateError "Cannot create
// file %s". Any other mode opens an existing file;
// failure raises EFOpenError "Cannot open file %s". Freeing the stream closes the file.
class TFileStream : public THandleStream {
public:
    TFileStream(const std::string& FileName, uint16_t Mode);
    // Takes over a file just made under FileName (plat::FileCreateNew), at its start, to close
    // it when freed.
    TFileStream(plat::FileHandle Created, const std::string& FileName);
    ~TFileStream() override;
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// A stream over a block of memory that it does not own (the base of the memory and resource
// streams). Writing is left to the derived classes.
class TCustomMemoryStream : public TStream {
public:
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Seek(int32_t Offset, uint16_t Origin) override;
    const uint8_t* ReadInPlace(int32_t Most, int32_t& Count) override;
    const void* Memory() const { return FMemory; }
    void SaveToStream(TStream& Stream);
    void SaveToFile(const std::string& FileName);  // creates the file (fmCreate), one write

protected:
    // ReadInPlace without asking which class the stream is.
    const uint8_t* BytesInPlace(int32_t Most, int32_t& Count);
    void SetPointer(const void* Ptr, int32_t Size) {
        FMemory = Ptr;
        FSize = Size;
    }
    const void* FMemory = nullptr;
    int32_t FSize = 0;
    int32_t FPosition = 0;
};

// A growable in-memory stream.
class TMemoryStream : public TCustomMemoryStream {
public:
    int32_t Write(const void* Buffer, int32_t Count) override;
    void SetSize(int32_t NewSize) override;
    void Clear();
    // Reads Stream whole, from position 0.
    void LoadFromStream(TStream& Stream);
    void LoadFromFile(const std::string& FileName);
    void* Memory() { return FData.get(); }
    // The bytes the stream holds room for, its size and what it reserved beyond.
    size_t Capacity() const { return FRoom; }
    uint8_t* DirectWindow(int64_t Room) override;
    void CommitDirect(int32_t Count) override;

protected:
    // DirectWindow without asking which class the stream is.
    uint8_t* WindowAt(int64_t Room);

private:
    // Makes room for at least Need bytes, twice the room held when that is more; false when
    // the system has not the memory (the stream is left as it was).
    bool Reserve(size_t Need);
    struct TFree {
        void operator()(uint8_t* P) const;
    };
    // Holds the stream's bytes, and beyond its size whatever a direct writer left there. Room
    // beyond the bytes written is never filled: a window asked for a large item takes memory
    // only as the item's bytes come (growth moves the block with realloc, which can remap it).
    std::unique_ptr<uint8_t, TFree> FData;
    size_t FRoom = 0;
};

// A read-only stream over a raw-data resource of the running program. A missing resource
// raises EResNotFound "Resource %s not found"; writing raises EStreamError
// "Can't write to a read-only resource stream". The bytes are used in place, not copied.
class TResourceStream : public TCustomMemoryStream {
public:
    explicit TResourceStream(const std::string& ResName);
    int32_t Write(const void* Buffer, int32_t Count) override;
};

// Reads a stream through a buffer (4096 bytes as the zip records use it). A refill that gets
// 0 bytes raises EReadError "Stream read error". Destroying the reader moves the stream back
// by the bytes it buffered but did not hand out, so the stream stands right behind the last
// byte the caller took.
class TBufferedReader {
public:
    explicit TBufferedReader(TStream& Stream, int32_t BufSize = 4096);
    ~TBufferedReader();
    TBufferedReader(const TBufferedReader&) = delete;
    TBufferedReader& operator=(const TBufferedReader&) = delete;

    void Read(void* Buffer, int32_t Count);
    uint8_t ReadU8();
    uint16_t ReadU16();  // little-endian
    uint32_t ReadU32();  // little-endian

private:
    TStream& FStream;
    std::vector<uint8_t> FBuffer;
    int32_t FBufPos = 0;
    int32_t FBufEnd = 0;
};

// Writes a stream through a buffer. FlushBuffer writes out what it holds (WriteBuffer rules:
// a short write raises EWriteError); the destructor flushes too, dropping any error, so callers
// that must see a failure call FlushBuffer themselves.
class TBufferedWriter {
public:
    explicit TBufferedWriter(TStream& Stream, int32_t BufSize = 4096);
    ~TBufferedWriter();
    TBufferedWriter(const TBufferedWriter&) = delete;
    TBufferedWriter& operator=(const TBufferedWriter&) = delete;

    void Write(const void* Buffer, int32_t Count);
    void WriteU8(uint8_t Value);
    void WriteU16(uint16_t Value);
    void WriteU32(uint32_t Value);
    void FlushBuffer();

private:
    TStream& FStream;
    std::vector<uint8_t> FBuffer;
    int32_t FBufPos = 0;
};
