// The unzip driver below the level of a whole item, for the tests of its pending output: those
// work on the driver's state between single steps, which AbDecompress does not show. The bit
// reader's tests reach its reader over the driver's chunks here too. Everything else goes through AbDecompress.
#pragma once

#include "unzip/AbUnzipDriver.h"

struct TAbUnzipTestAccess : TAbUnzipHelper {
    TAbUnzipTestAccess(const TAbUnzipRequest& Request, TStream*& Source, TStream* Target)
        : TAbUnzipHelper(Request, Source, Target) {}

    // Input: the bit reader over the driver's chunks, and the size it is started with.
    using TAbUnzipHelper::FIn;
    using TAbUnzipHelper::FPackedSize;

    // Pending output, and the bytes already written (set before Execute, it makes the driver go
    // on as if that much of the item had been written before).
    using TAbUnzipHelper::FFlushedCount;
    using TAbUnzipHelper::FlushPending;
    using TAbUnzipHelper::FRunningCRC;
    using TAbUnzipHelper::PutByte;
};
