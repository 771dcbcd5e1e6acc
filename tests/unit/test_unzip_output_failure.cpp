// A target that stops taking bytes (a full disk) must fail the item with the stream write
// error; before, the driver ignored the count written and the CRC, computed over the decoded
// bytes, passed a truncated output as good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/AbExcept.h"
#include "common/Classes.h"
#include "unzip/AbUnZPrc.h"

namespace {

// Takes bytes until Limit have been written, then nothing more (a write is cut short at the limit).
class TFullDiskTarget : public TMemoryStream {
public:
    explicit TFullDiskTarget(int32_t Limit) : FLimit(Limit) {}
    int32_t Write(const void* Buffer, int32_t Count) override {
        const int32_t Room = FLimit - GetSize();
        if (Room <= 0) return 0;
        return TMemoryStream::Write(Buffer, Count < Room ? Count : Room);
    }

private:
    int32_t FLimit;
};

}  // namespace

TEST(UnzipDriver, ShortWriteToTheTargetFailsTheItem) {
    std::vector<uint8_t> Data(50000);
    for (size_t I = 0; I < Data.size(); ++I) Data[I] = uint8_t(I * 7 + (I >> 9));
    // Stored item, and the same bytes as a deflate stream of stored blocks (at most 65535 each).
    std::vector<uint8_t> Deflated;
    for (size_t At = 0; At < Data.size();) {
        const uint16_t Len = uint16_t(std::min<size_t>(20000, Data.size() - At));
        const bool Last = At + Len == Data.size();
        Deflated.insert(Deflated.end(), {uint8_t(Last ? 1 : 0), uint8_t(Len), uint8_t(Len >> 8), uint8_t(~Len),
                                         uint8_t(uint16_t(~Len) >> 8)});
        Deflated.insert(Deflated.end(), Data.begin() + At, Data.begin() + At + Len);
        At += Len;
    }
    struct Case {
        uint8_t Method;
        const std::vector<uint8_t>* Input;
        int32_t Limit;
    };
    const Case Cases[] = {{0, &Data, 0}, {0, &Data, 10000}, {8, &Deflated, 0}, {8, &Deflated, 40000}};
    for (const Case& C : Cases) {
        TMemoryStream Source;
        Source.Write(C.Input->data(), int32_t(C.Input->size()));
        Source.SetPosition(0);
        TStream* SourceVar = &Source;
        TFullDiskTarget Target(C.Limit);
        TAbUnzipRequest Request;
        Request.Method = C.Method;
        Request.PackedSize = int32_t(C.Input->size());
        Request.ExpectedSize = int32_t(Data.size());
        try {
            AbDecompress(Request, SourceVar, &Target);
            ADD_FAILURE() << "no error, method " << int(C.Method) << " limit " << C.Limit;
        } catch (const EWriteError& E) {
            EXPECT_EQ(E.Message(), "Stream write error");
        }
        EXPECT_LE(Target.GetSize(), C.Limit);
    }
}

// A stored item claiming 2 GB or more of data (negative as a signed size, found by fuzzing a
// 130-byte archive) used to spin forever on empty reads; like every other method it now ends
// with "Error reading archive".
TEST(UnzipDriver, StoredItemClaimingMoreThan2GBEndsWithAReadError) {
    std::vector<uint8_t> Data(13, 'x');
    for (const uint32_t Claimed : {4127196173u, 0x80000000u, 0xFFFFFFFFu}) {
        TMemoryStream Source;
        Source.Write(Data.data(), int32_t(Data.size()));
        Source.SetPosition(0);
        TStream* SourceVar = &Source;
        TMemoryStream Target;
        TAbUnzipRequest Request;
        Request.Method = 0;
        Request.PackedSize = static_cast<int32_t>(Claimed);
        Request.ExpectedSize = 13;
        try {
            AbDecompress(Request, SourceVar, &Target);
            ADD_FAILURE() << "no error for claimed size " << Claimed;
        } catch (const EAbReadError& E) {
            EXPECT_EQ(E.Message(), "Error reading archive");
        }
    }
}
