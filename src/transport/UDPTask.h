// Send tasks of the datagram engine: one per destination for acknowledged
// "zUBrd" datagrams, one per destination and request id for large "zUHpt"
// datagrams. Each task has its own unbound datagram socket (acknowledgements
// come back to it) and one send thread that sends its queued datagrams one at
// a time.
//
// A queued datagram carries its own outcome callback record, so an outcome
// always reaches the callback that came with that datagram, whatever other
// datagrams to the same address share its order.
#pragma once

#include <netinet/in.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/APPInfo.h"
#include "common/Queue.h"
#include "transport/CallBacks.h"
#include "transport/UDPPack.h"

namespace zU {
namespace Common {

// The common head of a datagram send task and of a UDP content send task.
struct BaseUDPTask {
    BaseUDPTask() = default;
    BaseUDPTask(const BaseUDPTask&) = delete;
    BaseUDPTask& operator=(const BaseUDPTask&) = delete;

    long udpSock = -1;   // the task's own socket, not bound; -1 when none
    long thread = 0;     // handle of the task's send thread
    sockaddr_in dest{};  // the peer's address, port 20012
    uint32_t requestID = 0;  // 0 for acknowledged datagrams, else the request or task id
    // True while the task is to run; cleared (from any thread) to end it.
    std::atomic<bool> running{false};
};

// The outcome callback of one acknowledged datagram.
struct SendUDPDataCallBack {
    DataTransferEventCallBackFn fn = nullptr;
    int32_t packetOrder = 0;
    std::string ip;                // dotted destination address
    VESK::Common::APPInfo appInfo;  // copy of the sending app's APPInfo
    void* userData = nullptr;
};

// One queued datagram and, for an acknowledged "zUBrd" datagram sent with a
// callback, its outcome record. Both are owned by the item.
struct UDPSendItem {
    UDPPack pack;
    SendUDPDataCallBack* callBack = nullptr;

    // Frees the datagram and the record without calling the callback.
    void release();
};

struct UDPTask : public BaseUDPTask {
    UDPTask();
    ~UDPTask();

    // Datagrams waiting to be sent, oldest first.
    VESK::Common::Queue<UDPSendItem> queue;
    // Posted after each push, so an idle send thread (which looks at its
    // queue at least every 10 ms) starts on a new datagram at once.
    sem_t queued;
    // Order of the next acknowledged "zUBrd" datagram of this destination;
    // guarded by the engine's task-map lock.
    int32_t nextPacketOrder = 0;

    // Takes the next order (0, 1, 2, ... and back to 0 after 2^31 - 1, so an
    // order never turns into one of the negative special orders).
    int32_t takePacketOrder();
    // Frees every queued datagram without outcome; the number freed.
    int releaseQueued();
};

}  // namespace Common
}  // namespace zU
