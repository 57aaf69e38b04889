// Send tasks of the datagram engine: one per destination for acknowledged
// "zUBrd" datagrams, one per destination and request id for large "zUHpt"
// datagrams. Each task has its own unbound datagram socket (acknowledgements
// come back to it) and one send thread that sends its queued datagrams one at
// a time.
//
// After a datagram the send thread watches its socket and its wake pipe
// together for a short while (it lingers): a caller's first attempt then
// needs no wake-up, since its acknowledgement wakes the thread directly, and
// a linger that ends without one finds the datagram queued and waits for the
// rest of its acknowledgement time. Only then does the thread sleep on the
// wake pipe alone, without a time-out.
//
// A queued datagram carries its own outcome callback record, so an outcome
// always reaches the callback that came with that datagram, whatever other
// datagrams to the same address share its order.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/APPInfo.h"
#include "common/Queue.h"
#include "transport/base/CallBacks.h"
#include "transport/datagram/UDPPack.h"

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
    // Tick and monotonic milliseconds of the first attempt when the caller's
    // thread made it already (the send thread then only waits for the rest
    // of its acknowledgement time); -1 when not.
    long firstSentAt = -1;
    long long firstSentMs = -1;

    // Frees the datagram and the record without calling the callback.
    void release();
    // Calls the record's callback (when there is one) with code for this
    // datagram's order, then frees both. On the calling thread, under no lock.
    void finish(uint32_t code);
};

// Bounds of one task's queue: a send beyond them is refused at once, so a
// silent peer cannot make the process hold datagrams without limit.
constexpr int ZU_UDP_TASK_MAX_QUEUED = 256;
constexpr long ZU_UDP_TASK_MAX_QUEUED_BYTES = 1L << 20;

struct UDPTask : public BaseUDPTask {
    UDPTask();
    ~UDPTask();

    // The destination as dotted text, for the outcome records and log
    // lines; set before the send thread starts, fixed after.
    std::string peerText;

    // Datagrams waiting to be sent, oldest first.
    VESK::Common::Queue<UDPSendItem> queue;
    // What the send thread does when it is not sending; guarded by the
    // engine's task-map lock. A push wakes it only when it sleeps, or when it
    // lingers and the caller's thread made no first attempt (nothing would
    // wake it then); a stop always wakes it.
    enum Waiting { ZU_TASK_BUSY, ZU_TASK_LINGERING, ZU_TASK_SLEEPING };
    Waiting waiting = ZU_TASK_BUSY;
    // The wake pipe (read end, write end); -1 when it could not be made.
    int wakeFds[2] = {-1, -1};
    // Bytes of the datagrams in the queue; changed under the engine's
    // task-map lock.
    long queuedBytes = 0;
    // A datagram taken from the queue is being sent or waits for its
    // acknowledgement; guarded by the engine's task-map lock.
    bool busy = false;
    // Order of the next acknowledged "zUBrd" datagram of this destination;
    // guarded by the engine's task-map lock.
    int32_t nextPacketOrder = 0;

    // Makes the wake pipe (both ends non-blocking): false when it cannot.
    bool openWake();
    // Makes the wake pipe readable (any thread); a full pipe is awake already.
    void wake();
    // Empties the wake pipe (send thread).
    void drainWake();

    // Takes the next order (0, 1, 2, ... and back to 0 after 2^31 - 1, so an
    // order never turns into one of the negative special orders).
    int32_t takePacketOrder();
    // Ends every queued datagram with the outcome code (each callback once),
    // or ZU_DATATRANSFER_TIMEOUT when its first attempt went out already; the
    // number ended. Only once nothing can be queued any more.
    int finishQueued(uint32_t code);
};

}  // namespace Common
}  // namespace zU
