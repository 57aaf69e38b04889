// The file events: progress of a file send (14) and a file received from a
// peer (19). Bytes 8 to 47 of both are the 40-byte front of the transport's
// file-transfer event, copied field for field (transport/FileTransferEventHeader.h).
// The two share every field up to the file name and differ only in the order
// of the two records behind it.
#pragma once

#include <cstdint>

#include "common/APPInfo.h"
#include "server/protocol/ActionID.h"
#include "server/protocol/InteractionApp.h"
#include "server/protocol/ReqResBase.h"
#include "transport/base/FileTransferEventHeader.h"

namespace VESK {

// The fields that both file events carry in front of their records, in body
// order: bytes 4 to 307 (nResult, the 40-byte event front, the file name).
// Each event derives from ReqResBase first and from this second, so its
// fields stay in body order.
struct FileEventFields {
    FileEventFields();  // every number 0, empty name

    // Bytes 8 to 47 from and as the transport's event front.
    void setEventHeader(const zU::Common::FileTransferEventHeader& h);
    zU::Common::FileTransferEventHeader eventHeader() const;

    int32_t nResult;
    uint64_t currentSize;
    uint64_t totalSize;
    uint64_t totalContentSize;
    uint32_t nTransferID;
    uint32_t fileIndex;
    uint32_t fileCount;
    uint32_t nEventType;
    char szFileName[260];
};

// SendFileStatusRes (event 14), 628 bytes:
//   offset size field
//        0    4 nActionID         14
//        4    4 nResult           0
//        8    8 currentSize       u64 bytes sent so far
//       16    8 totalSize         u64 size of the current content
//       24    8 totalContentSize  u64 size of all contents of the send
//       32    4 nTransferID       u32 send id (as in SendFileRes)
//       36    4 fileIndex         u32 index of the current content, from 1
//       40    4 fileCount         u32 number of contents of the send
//       44    4 nEventType        u32 file event code, send bit set
//       48  260 szFileName        name of the current content
//      308  304 interApp          the peer: szIP its address, the rest default
//      612    8 appInfo           the send's APPInfo as the transport reports it
//      620    8 reserved          0
class SendFileStatusRes : public ReqResBase, public FileEventFields {
public:
    static constexpr const char* kClassName = "SendFileStatusRes";
    static constexpr unsigned int kFixedSize = 628;

    SendFileStatusRes();  // every number 0, empty name, interApp and appInfo default

    unsigned int GetBuffer(void* buf) const override;
    // Needs 628 bytes; the reserved ones are not read.
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    InteractionApp interApp;
    Common::APPInfo appInfo;
};

// ReceiveFileRes (event 19), 628 bytes:
//   offset size field
//        0    4 nActionID         19
//        4    4 nResult           0
//        8   40 currentSize ... nEventType, as in SendFileStatusRes (receive bit set;
//               nTransferID is the sender's request id)
//       48  260 szFileName        name of the received content
//      308    8 appInfo           the received APPInfo (the sender's view)
//      316  304 interApp          the sending app
//      620    8 reserved          0
class ReceiveFileRes : public ReqResBase, public FileEventFields {
public:
    static constexpr const char* kClassName = "ReceiveFileRes";
    static constexpr unsigned int kFixedSize = 628;

    ReceiveFileRes();  // every number 0, empty name, appInfo and interApp default

    unsigned int GetBuffer(void* buf) const override;
    // Needs 628 bytes; the reserved ones are not read.
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    Common::APPInfo appInfo;
    InteractionApp interApp;
};

}  // namespace VESK
