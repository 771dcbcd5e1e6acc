// Streams and files.
//
// Every archive byte passes through these classes, so their contract is kept narrow and
// exact: Read and Write report what really moved and never throw for a short count (the
// callers decide whether short is an error, through ReadBuffer/WriteBuffer); positions are
// signed 32-bit as the zip records are; error texts are fixed, because callers and users
// see them verbatim.
#include "common/Classes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

// ---- TStream ---------------------------------------------------------------------------------

int32_t TStream::GetSize() {
    const int32_t Pos = Seek(0, soFromCurrent);
    const int32_t Size = Seek(0, soFromEnd);
    Seek(Pos, soFromBeginning);
    return Size;
}

void TStream::SetSize(int32_t /*NewSize*/) {}

int64_t TStream::Seek64(int64_t Offset, uint16_t Origin) {
    if (Offset < INT32_MIN || Offset > INT32_MAX) return -1;
    return Seek(static_cast<int32_t>(Offset), Origin);
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError(SysConst::SReadError);
}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError(SysConst::SWriteError, LastWriteError());
}

int32_t TStream::CopyFrom(TStream& Source, int32_t Count) {
    // The block limit keeps the buffer modest and, for sources that are themselves decoders,
    // bounds how much one Read asks of them.
    constexpr int32_t MaxBufSize = 0xF000;  // 61440
    if (Count == 0) {
        Source.SetPosition(0);
        Count = Source.GetSize();
    }
    if (Count <= 0) return 0;
    std::vector<uint8_t> Buffer(static_cast<size_t>(std::min(Count, MaxBufSize)));
    int32_t Left = Count;
    while (Left > 0) {
        const int32_t N = std::min(Left, MaxBufSize);
        Source.ReadBuffer(Buffer.data(), N);
        WriteBuffer(Buffer.data(), N);
        Left -= N;
    }
    return Count;
}

// ---- THandleStream / TFileStream -------------------------------------------------------------

void THandleStream::ReadAhead() {
    // Not cleared: only bytes read into it are looked at, and a block never read (a decoding
    // thread that never gets an item) then takes no memory.
    if (!FAhead) FAhead.reset(new uint8_t[AheadSize]);
    FAheadCount = 0;
    FKnownSize = -1;
}

int64_t THandleStream::FileSize() {
    if (!FAhead) return plat::FileSize(FHandle);
    if (FKnownSize < 0) FKnownSize = plat::FileSize(FHandle);
    return FKnownSize;
}

int32_t THandleStream::ReadThroughBlock(uint8_t* Buffer, int32_t Count) {
    int32_t Done = 0;
    if (FPosition >= FAheadStart && FPosition < FAheadStart + FAheadCount) {
        Done = static_cast<int32_t>(std::min<int64_t>(Count, FAheadStart + FAheadCount - FPosition));
        std::memcpy(Buffer, FAhead.get() + (FPosition - FAheadStart), static_cast<size_t>(Done));
        FPosition += Done;
        if (Done == Count) return Done;
    }
    const int32_t Rest = Count - Done;
    int32_t Got;
    if (Rest >= DirectReadSize) {
        Got = plat::FileReadAt(FHandle, Buffer + Done, Rest, FPosition);
    } else {
        FAheadCount = 0;
        const int32_t Filled = plat::FileReadAt(FHandle, FAhead.get(), FAheadLimit, FPosition);
        if (Filled > 0) {
            FAheadStart = FPosition;
            FAheadCount = Filled;
        }
        Got = Filled > 0 ? std::min(Filled, Rest) : Filled;
        if (Got > 0) std::memcpy(Buffer + Done, FAhead.get(), static_cast<size_t>(Got));
    }
    if (Got < 0) {
        // No positions after all (a pipe, which has no block to hold either): the handle's
        // own position is the stream's from here on.
        FAhead.reset();
        FPosition = -1;
        return Done > 0 ? Done : plat::FileRead(FHandle, Buffer, Count);
    }
    FPosition += Got;
    return Done + Got;
}

const uint8_t* THandleStream::ReadInPlace(int32_t Most, int32_t& Count) {
    if (typeid(*this) != typeid(THandleStream) && typeid(*this) != typeid(TFileStream)) return nullptr;
    if (!FAhead || FPosition < 0 || Most <= 0) return nullptr;
    if (FPosition < FAheadStart || FPosition >= FAheadStart + FAheadCount) {
        FAheadCount = 0;
        const int32_t Filled = plat::FileReadAt(FHandle, FAhead.get(), FAheadLimit, FPosition);
        // Nothing there, or no positions after all: Read tells which.
        if (Filled <= 0) return nullptr;
        FAheadStart = FPosition;
        FAheadCount = Filled;
    }
    const int64_t Offset = FPosition - FAheadStart;
    Count = static_cast<int32_t>(std::min<int64_t>(Most, FAheadCount - Offset));
    FPosition += Count;
    return FAhead.get() + Offset;
}

int32_t THandleStream::Read(void* Buffer, int32_t Count) {
    if (FAhead && FPosition >= 0 && Count > 0) return ReadThroughBlock(static_cast<uint8_t*>(Buffer), Count);
    if (FPosition >= 0) {
        const int32_t N = plat::FileReadAt(FHandle, Buffer, Count, FPosition);
        if (N >= 0) {
            FPosition += N;
            return N;
        }
        // No positions after all: the handle's own position is the stream's from here on.
        FPosition = -1;
    }
    return plat::FileRead(FHandle, Buffer, Count);
}

int32_t THandleStream::Write(const void* Buffer, int32_t Count) {
    FAheadCount = 0;
    FKnownSize = -1;
    int32_t N = -1;
    if (FPosition >= 0) {
        N = plat::FileWriteAt(FHandle, Buffer, Count, FPosition);
        if (N >= 0)
            FPosition += N;
        else
            FPosition = -1;
    }
    if (N < 0) N = plat::FileWrite(FHandle, Buffer, Count);
    // The handles keep writing until the system refuses, so after a short count the system's
    // last error says why (a full disk, say).
    if (N < Count) FLastWriteError = plat::LastOsError();
    return N;
}

int32_t THandleStream::Seek(int32_t Offset, uint16_t Origin) { return static_cast<int32_t>(Seek64(Offset, Origin)); }

int64_t THandleStream::Seek64(int64_t Offset, uint16_t Origin) {
    if (FPosition < 0 || Origin > soFromEnd) return plat::FileSeek(FHandle, Offset, Origin);
    int64_t Base = FPosition;
    if (Origin == soFromBeginning) {
        Base = 0;
    } else if (Origin == soFromEnd) {
        Base = FileSize();
        if (Base < 0) return -1;
    }
    // A position before the start fails and leaves the position, as the system's seek does.
    if (Base + Offset < 0) return -1;
    FPosition = Base + Offset;
    return FPosition;
}

int32_t THandleStream::GetSize() {
    if (FPosition < 0) return TStream::GetSize();
    return static_cast<int32_t>(FileSize());
}

void THandleStream::SetSize(int32_t NewSize) {
    FAheadCount = 0;
    FKnownSize = -1;
    Seek(NewSize, soFromBeginning);
    // Truncation ends the file at the handle's own position, which positioned reads and
    // writes do not keep: put it where the stream stands first.
    if (FPosition >= 0) plat::FileSeek(FHandle, FPosition, soFromBeginning);
    if (!plat::FileTruncate(FHandle)) {
        const int32_t Code = plat::LastOsError();
        throw EInOutError(plat::OsErrorText(Code), Code);
    }
}

TFileStream::TFileStream(const std::string& FileName, uint16_t Mode)
    : THandleStream(plat::InvalidFileHandle), FFileName(FileName) {
    if (Mode == fmCreate || Mode == fmCreateNew) {
        FHandle = Mode == fmCreate ? plat::FileCreate(FileName) : plat::FileCreateNew(FileName);
        if (FHandle == plat::InvalidFileHandle)
            throw EFCreateError(Format(SysConst::SFCreateError, {FileName}), plat::LastOsError());
    } else {
        FHandle = plat::FileOpen(FileName, Mode);
        if (FHandle == plat::InvalidFileHandle)
            throw EFOpenError(Format(SysConst::SFOpenError, {FileName}), plat::LastOsError());
    }
    FPosition = 0;  // a file is opened, and created, at its start
}

TFileStream::TFileStream(plat::FileHandle Created, const std::string& FileName)
    : THandleStream(Created), FFileName(FileName) {
    FPosition = 0;
}

TFileStream::~TFileStream() { plat::FileClose(FHandle); }

// ---- TCustomMemoryStream ---------------------------------------------------------------------

int32_t TCustomMemoryStream::Read(void* Buffer, int32_t Count) {
    if (FPosition < 0 || Count <= 0 || FPosition >= FSize) return 0;
    const int32_t N = std::min(Count, FSize - FPosition);
    std::memcpy(Buffer, static_cast<const uint8_t*>(FMemory) + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return N;
}

int32_t TCustomMemoryStream::Seek(int32_t Offset, uint16_t Origin) {
    // A position past the end is allowed, as with files: a later write fills the gap.
    switch (Origin) {
        case soFromBeginning: FPosition = Offset; break;
        case soFromCurrent: FPosition += Offset; break;
        case soFromEnd: FPosition = FSize + Offset; break;
        default: break;
    }
    return FPosition;
}

const uint8_t* TCustomMemoryStream::ReadInPlace(int32_t Most, int32_t& Count) {
    if (typeid(*this) != typeid(TMemoryStream) && typeid(*this) != typeid(TResourceStream)) return nullptr;
    return BytesInPlace(Most, Count);
}

const uint8_t* TCustomMemoryStream::BytesInPlace(int32_t Most, int32_t& Count) {
    if (FPosition < 0 || Most <= 0 || FPosition >= FSize) return nullptr;
    Count = std::min(Most, FSize - FPosition);
    const uint8_t* const At = static_cast<const uint8_t*>(FMemory) + FPosition;
    FPosition += Count;
    return At;
}

void TCustomMemoryStream::SaveToStream(TStream& Stream) {
    if (FSize != 0) Stream.WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const std::string& FileName) {
    TFileStream Stream(FileName, fmCreate);
    SaveToStream(Stream);
}

// ---- TMemoryStream ---------------------------------------------------------------------------

void TMemoryStream::TFree::operator()(uint8_t* P) const { std::free(P); }

bool TMemoryStream::Reserve(size_t Need) {
    if (Need <= FRoom) return true;
    // Grow the room geometrically (callers write records a few bytes at a time), or to what
    // is needed when the system has no more.
    for (const size_t Room : {std::max(Need, FRoom * 2), Need}) {
        auto* const Moved = static_cast<uint8_t*>(std::realloc(FData.get(), Room));
        if (Moved == nullptr) continue;
        (void)FData.release();
        FData.reset(Moved);
        FRoom = Room;
        return true;
    }
    return false;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
    if (FPosition < 0 || Count <= 0) return 0;
    const int64_t End = static_cast<int64_t>(FPosition) + Count;
    if (End > INT32_MAX) return 0;  // beyond what a 32-bit position can address
    if (End > FSize) SetSize(static_cast<int32_t>(End));
    std::memcpy(FData.get() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = static_cast<int32_t>(End);
    return Count;
}

void TMemoryStream::SetSize(int32_t NewSize) {
    if (NewSize < 0) NewSize = 0;
    const int32_t OldPosition = FPosition;
    const size_t Old = static_cast<size_t>(FSize);
    const size_t New = static_cast<size_t>(NewSize);
    if (!Reserve(New)) throw std::bad_alloc();
    // New bytes are zero, also where a direct writer's scratch lies beyond the old size.
    if (New > Old) std::memset(FData.get() + Old, 0, New - Old);
    SetPointer(FData.get(), NewSize);
    if (OldPosition > NewSize) Seek(0, soFromEnd);
}

uint8_t* TMemoryStream::DirectWindow(int64_t Room) {
    if (typeid(*this) != typeid(TMemoryStream)) return nullptr;
    return WindowAt(Room);
}

uint8_t* TMemoryStream::WindowAt(int64_t Room) {
    if (FPosition < 0 || Room < 0 || FPosition + Room > INT32_MAX) return nullptr;
    // Only room: what the writer does not write is never touched, so a window larger than
    // the bytes that come costs address space, not memory. Without the room there is no
    // window, and the writer writes as usual.
    if (!Reserve(static_cast<size_t>(FPosition + Room))) return nullptr;
    SetPointer(FData.get(), FSize);
    return FData.get() + FPosition;
}

void TMemoryStream::CommitDirect(int32_t Count) {
    if (Count <= 0) return;
    // A gap between the old end and the window reads as zeros, as after a Write there.
    if (FPosition > FSize) std::memset(FData.get() + FSize, 0, static_cast<size_t>(FPosition - FSize));
    FPosition += Count;
    SetPointer(FData.get(), std::max(FSize, FPosition));
}

void TMemoryStream::Clear() {
    SetPointer(FData.get(), 0);
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& Stream) {
    Stream.SetPosition(0);
    const int32_t Count = Stream.GetSize();
    SetSize(Count);
    if (Count != 0) Stream.ReadBuffer(FData.get(), Count);
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
    TFileStream Stream(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(Stream);
}

// ---- TResourceStream -------------------------------------------------------------------------

TResourceStream::TResourceStream(const std::string& ResName) {
    const void* Data = nullptr;
    uint32_t Size = 0;
    if (!plat::FindResourceData(ResName, &Data, &Size)) throw EResNotFound(Format(SysConst::SResNotFound, {ResName}));
    SetPointer(Data, static_cast<int32_t>(Size));
}

int32_t TResourceStream::Write(const void* /*Buffer*/, int32_t /*Count*/) {
    throw EStreamError(SysConst::SCantWriteResourceStream);
}

// ---- TBufferedReader -------------------------------------------------------------------------

TBufferedReader::TBufferedReader(TStream& Stream, int32_t BufSize)
    : FStream(Stream), FBuffer(static_cast<size_t>(std::max<int32_t>(BufSize, 1))) {}

TBufferedReader::~TBufferedReader() {
    const int32_t Unread = FBufEnd - FBufPos;
    if (Unread <= 0) return;
    // A destructor cannot pass an error on; a stream that fails to seek here has already
    // failed its reader, and whoever uses it next will meet the same failure.
    try {
        FStream.Seek(-Unread, soFromCurrent);
    } catch (...) {}
}

void TBufferedReader::Read(void* Buffer, int32_t Count) {
    uint8_t* Out = static_cast<uint8_t*>(Buffer);
    while (Count > 0) {
        if (FBufPos == FBufEnd) {
            const int32_t N = FStream.Read(FBuffer.data(), static_cast<int32_t>(FBuffer.size()));
            if (N <= 0) throw EReadError(SysConst::SReadError);
            FBufPos = 0;
            FBufEnd = N;
        }
        const int32_t N = std::min(Count, FBufEnd - FBufPos);
        std::memcpy(Out, FBuffer.data() + FBufPos, static_cast<size_t>(N));
        FBufPos += N;
        Out += N;
        Count -= N;
    }
}

uint8_t TBufferedReader::ReadU8() {
    uint8_t B;
    Read(&B, 1);
    return B;
}

uint16_t TBufferedReader::ReadU16() {
    uint8_t B[2];
    Read(B, 2);
    return static_cast<uint16_t>(B[0] | (B[1] << 8));
}

uint32_t TBufferedReader::ReadU32() {
    uint8_t B[4];
    Read(B, 4);
    return static_cast<uint32_t>(B[0]) | (static_cast<uint32_t>(B[1]) << 8) | (static_cast<uint32_t>(B[2]) << 16) |
           (static_cast<uint32_t>(B[3]) << 24);
}

// ---- TBufferedWriter -------------------------------------------------------------------------

TBufferedWriter::TBufferedWriter(TStream& Stream, int32_t BufSize)
    : FStream(Stream), FBuffer(static_cast<size_t>(std::max<int32_t>(BufSize, 1))) {}

TBufferedWriter::~TBufferedWriter() {
    // Documented: errors here are dropped; callers that must see them flush first.
    try {
        FlushBuffer();
    } catch (...) {}
}

void TBufferedWriter::Write(const void* Buffer, int32_t Count) {
    const uint8_t* In = static_cast<const uint8_t*>(Buffer);
    while (Count > 0) {
        if (FBufPos == static_cast<int32_t>(FBuffer.size())) FlushBuffer();
        const int32_t N = std::min(Count, static_cast<int32_t>(FBuffer.size()) - FBufPos);
        std::memcpy(FBuffer.data() + FBufPos, In, static_cast<size_t>(N));
        FBufPos += N;
        In += N;
        Count -= N;
    }
}

void TBufferedWriter::WriteU8(uint8_t Value) { Write(&Value, 1); }

void TBufferedWriter::WriteU16(uint16_t Value) {
    const uint8_t B[2] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8)};
    Write(B, 2);
}

void TBufferedWriter::WriteU32(uint32_t Value) {
    const uint8_t B[4] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
                          static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
    Write(B, 4);
}

void TBufferedWriter::FlushBuffer() {
    // Emptied before writing, so that a failed flush is not written a second time by the
    // destructor.
    const int32_t N = FBufPos;
    FBufPos = 0;
    if (N > 0) FStream.WriteBuffer(FBuffer.data(), N);
}
