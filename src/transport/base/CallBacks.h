// Callback types of the transport and the outcome record of a data message.
//
// A client type's message callback gets a ReceivedDataRecord (for the
// file-transfer type 4 a FileTransferMessage) and the APPInfo read from the
// message header; both belong to the caller and live only during the call.
// A data_transfer_event reports how an asynchronous TCP data message or an
// acknowledged datagram ended.
#pragma once

#include <cstdint>
#include <string>

#include "common/APPInfo.h"

// Outcome of one data message. Passed by value: a copy owns its own APPInfo.
struct data_transfer_event {
    // Packet order of an acknowledged datagram, or the socket of the TCP
    // connection of a data message (-1 when there was none).
    long id;
    // Dotted IPv4 address of the peer.
    std::string ip;
    // ZU_DATATRANSFER_SUCCESS, ZU_DATATRANSFER_ERROR or ZU_DATATRANSFER_TIMEOUT.
    uint32_t nEventType;
    // Owned copy of the sending app's APPInfo; NULL when none was given.
    VESK::Common::APPInfo* appInfo;

    data_transfer_event();
    // app is copied; NULL leaves appInfo NULL.
    data_transfer_event(long id, const std::string& ip, uint32_t eventType,
                        const VESK::Common::APPInfo* app);
    data_transfer_event(const data_transfer_event& other);
    data_transfer_event& operator=(const data_transfer_event& other);
    ~data_transfer_event();
};

namespace zU {
namespace Common {

// Event codes of data_transfer_event.
constexpr uint32_t ZU_DATATRANSFER_SUCCESS = 0x30001000;  // delivered (and acknowledged where that applies)
constexpr uint32_t ZU_DATATRANSFER_ERROR = 0x30002000;    // could not be sent
constexpr uint32_t ZU_DATATRANSFER_TIMEOUT = 0x30010000;  // sent, not acknowledged or confirmed

// Message callback of an interaction type: (data, len, classPointer, appInfo),
// appInfo pointing to the header's APPInfo (localAppID the sending app,
// remoteAppID the addressed app). Called on a transport thread.
typedef void (*InteractionCallBackFn)(char* data, int len, void* classPointer, void* appInfo);

// Outcome callback of a data message; the event comes by value.
typedef void (*DataTransferEventCallBackFn)(data_transfer_event event, void* userData);

struct ZUDataTransferCallBack {
    DataTransferEventCallBackFn fn;
    void* userData;
};

}  // namespace Common
}  // namespace zU
