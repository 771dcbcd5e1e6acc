// Memory streams for tests: one made from bytes, the bytes a stream holds, and a stream that
// records every read and write and can be told to move fewer bytes than asked or to refuse
// seeks, as pipes, full disks and failing drives do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Classes.h"

namespace abtest {

// Memory streams derived from TMemoryStream see every byte through their Read and Write: a
// decoder then reads the source in chunks and writes the target by flushes. The plain ones hand
// their bytes out in place and let a decoder make its output in place.
class TWatchedSource : public TMemoryStream {
public:
    int32_t Read(void* Buffer, int32_t Count) override { return TMemoryStream::Read(Buffer, Count); }
};
class TWatchedTarget : public TMemoryStream {
public:
    int32_t Write(const void* Buffer, int32_t Count) override { return TMemoryStream::Write(Buffer, Count); }
};

// A memory stream holding Data, positioned at its start.
template <typename Container>
std::unique_ptr<TMemoryStream> MemoryStreamOf(const Container& Data) {
    auto S = std::make_unique<TMemoryStream>();
    if (!Data.empty()) S->WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    S->SetPosition(0);
    return S;
}

// Everything the stream holds, read from its start; its position is left where it was.
inline std::vector<uint8_t> StreamBytes(TStream& S) {
    const int32_t Saved = S.GetPosition();
    S.SetPosition(0);
    std::vector<uint8_t> Out(static_cast<size_t>(S.GetSize()));
    if (!Out.empty()) S.ReadBuffer(Out.data(), static_cast<int32_t>(Out.size()));
    S.SetPosition(Saved);
    return Out;
}

inline std::string StreamText(TStream& S) {
    const std::vector<uint8_t> B = StreamBytes(S);
    return std::string(B.begin(), B.end());
}

// Records each Read and Write: where it started, how many bytes were asked, how many moved.
//   ReadLimit    when not negative, a read moves at most this many bytes; with ReadLimitFrom,
//                only a read that reaches beyond that byte is cut (a stream that turns slow)
//   WriteLimit   when not negative, a write moves at most this many bytes (0: a full disk)
//   FailSeeks    every Seek fails (answers -1), as on a pipe
class TRecordingStream : public TMemoryStream {
public:
    struct TCall {
        int32_t Position;
        int32_t Asked;
        int32_t Moved;
    };

    TRecordingStream() = default;
    // Holding Bytes, positioned at the start; putting them in is not recorded.
    explicit TRecordingStream(const std::vector<uint8_t>& Bytes) {
        if (!Bytes.empty()) TMemoryStream::Write(Bytes.data(), static_cast<int32_t>(Bytes.size()));
        SetPosition(0);
    }

    int32_t Read(void* Buffer, int32_t Count) override {
        const int32_t Position = GetPosition();
        int32_t Allowed = Count;
        if (ReadLimit >= 0 && Position + Count > ReadLimitFrom) Allowed = std::min(Count, ReadLimit);
        const int32_t Moved = TMemoryStream::Read(Buffer, Allowed);
        Reads.push_back({Position, Count, Moved});
        return Moved;
    }
    int32_t Write(const void* Buffer, int32_t Count) override {
        const int32_t Position = GetPosition();
        const int32_t Moved = TMemoryStream::Write(Buffer, WriteLimit >= 0 ? std::min(Count, WriteLimit) : Count);
        Writes.push_back({Position, Count, Moved});
        return Moved;
    }
    int32_t Seek(int32_t Offset, uint16_t Origin) override {
        if (FailSeeks) return -1;
        return TMemoryStream::Seek(Offset, Origin);
    }

    // The largest number of bytes one read asked for.
    int32_t LargestRead() const {
        int32_t Largest = 0;
        for (const TCall& C : Reads) Largest = std::max(Largest, C.Asked);
        return Largest;
    }

    std::vector<TCall> Reads;
    std::vector<TCall> Writes;
    int32_t ReadLimit = -1;
    int32_t ReadLimitFrom = 0;
    int32_t WriteLimit = -1;
    bool FailSeeks = false;
};

}  // namespace abtest
