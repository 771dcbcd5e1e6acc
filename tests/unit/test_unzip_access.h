// The unzip driver below the level of a whole item, for the tests of its input rule, its legacy
// bit reader and its pending output: those work on the driver's state between single steps,
// which AbDecompress does not show. Everything else goes through AbDecompress.
#pragma once

#include "unzip/AbUnzipDriver.h"

struct TAbUnzipTestAccess : TAbUnzipHelper {
    TAbUnzipTestAccess(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target)
        : TAbUnzipHelper(Request, Source, Target) {}

    // Input.
    using TAbUnzipHelper::FCurrentByte;
    using TAbUnzipHelper::FInputCount;
    using TAbUnzipHelper::FInputEnd;
    using TAbUnzipHelper::FInputLeft;
    using TAbUnzipHelper::FPackedSize;
    using TAbUnzipHelper::NextByte;
    using TAbUnzipHelper::ReadBits;

    // Pending output.
    using TAbUnzipHelper::FlushPending;
    using TAbUnzipHelper::FRunningCRC;
    using TAbUnzipHelper::PutByte;
};
