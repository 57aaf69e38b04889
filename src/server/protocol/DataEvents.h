// Events about data messages: data received from a peer app (20), and the
// outcome of an acknowledged datagram (52) or of a TCP data message sent with
// notification (54).
#pragma once

#include <cstdint>

#include "common/APPInfo.h"
#include "server/protocol/ActionID.h"
#include "server/protocol/InteractionApp.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// ReceiveDataRes (event 20), nDataLen + 320 bytes:
//   offset size      field
//        0    4      nActionID  20
//        4    4      nResult    0
//        8    4      nKind      i32: 0x1000 TCP data message, 0x8000 datagram, 0x8101 large datagram
//       12  304      interApp   the sending app
//      316    4      nDataLen   i32 data length
//      320 nDataLen  pData      data (owned)
class ReceiveDataRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "ReceiveDataRes";
    static constexpr unsigned int kFixedSize = 320;

    ReceiveDataRes();  // nResult 0, nKind 0, interApp default, no data
    ~ReceiveDataRes() override;
    ReceiveDataRes(const ReceiveDataRes&) = delete;
    ReceiveDataRes& operator=(const ReceiveDataRes&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    // Replaces the data with a copy of len bytes (len <= 0: none); false,
    // with no data kept, when memory ran out.
    bool setData(const void* data, int32_t len);

    int32_t nResult;
    int32_t nKind;
    InteractionApp interApp;
    int32_t nDataLen;
    char* pData;
};

// SendUDPDataStatusRes (event 52) and SendTCPDataStatusRes (event 54), 40 bytes:
//   offset size field
//        0    4 nActionID   52 or 54
//        4    4 nResult     0
//        8    4 nOrder      i32: the datagram's packet order (52), or the TCP
//                           connection's socket, -1 when there was none (54)
//       12   16 szPeerIP    peer address, at most 15 characters
//       28    4 nEventType  u32 data event code
//       32    8 appInfo     the sending app's APPInfo as the transport reports it
// The two differ only in their action id and class name; each derives from
// ReqResBase first and from DataStatusFields second, so its fields stay in
// body order.
struct DataStatusFields {
    DataStatusFields();  // numbers 0, empty address, appInfo default

    int32_t nResult;
    int32_t nOrder;
    char szPeerIP[16];
    uint32_t nEventType;
    Common::APPInfo appInfo;
};

class SendUDPDataStatusRes : public ReqResBase, public DataStatusFields {
public:
    static constexpr const char* kClassName = "SendUDPDataStatusRes";
    static constexpr unsigned int kFixedSize = 40;

    SendUDPDataStatusRes();  // the DataStatusFields defaults

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;
};

class SendTCPDataStatusRes : public ReqResBase, public DataStatusFields {
public:
    static constexpr const char* kClassName = "SendTCPDataStatusRes";
    static constexpr unsigned int kFixedSize = 40;

    SendTCPDataStatusRes();  // the DataStatusFields defaults

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;
};

}  // namespace VESK
