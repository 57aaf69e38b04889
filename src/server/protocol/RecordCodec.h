// Encodings of the shared records that messages embed: the 8-byte APPInfo and
// the 40-byte front of a file-transfer event.
//
// APPInfo:
//   offset size field
//        0    1 localAppID       u8
//        1    1 remoteAppID      u8
//        2    1 version          u8
//        3    1 pad              0
//        4    4 interactionType  i32
// The file-transfer event front: see transport/FileTransferEventHeader.h.
#pragma once

#include "common/APPInfo.h"
#include "common/ByteCodec.h"
#include "transport/base/FileTransferEventHeader.h"

namespace VESK {

constexpr unsigned int kAppInfoWireSize = 8;

// Each returns false, touching nothing, when the record does not fit.
bool putAppInfo(ByteWriter& w, const Common::APPInfo& app);
// The pad byte is read as 0; app is unchanged on failure.
bool getAppInfo(ByteReader& r, Common::APPInfo& app);

bool putFileEventHeader(ByteWriter& w, const zU::Common::FileTransferEventHeader& h);
// h is unchanged on failure.
bool getFileEventHeader(ByteReader& r, zU::Common::FileTransferEventHeader& h);

}  // namespace VESK
