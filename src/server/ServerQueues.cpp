// Request and response queues: pushes wake the waiting consumer.
#include "server/ServerQueues.h"

#include "common/ZULogger.h"

namespace VESK {
namespace Server {

// Couples each queue with a waker: a push stores its record first and signals afterwards, so the
// woken consumer finds the record at its next poll.
std::atomic<bool> QueueWaker::s_wakeOnPush{true};

RequestQueue::~RequestQueue() = default;

int RequestQueue::sendRequest(const stRequest& req) {
    int stored = push(req);
    // Signalled even when nothing was stored; that costs the consumer one early poll.
    m_waker.notify();
    return stored;
}

int RequestQueue::getRequest(stRequest& req) {
    int taken = pop(&req);
    if (taken == 1) ZULOGD("req.nSocketID=%d", req.nSocketID);
    return taken;
}

ResponseQueue::~ResponseQueue() = default;

int ResponseQueue::sendResponse(const stResponse& res) {
    int stored = push(res);
    m_waker.notify();
    return stored;
}

int ResponseQueue::getResponse(stResponse& res) { return pop(&res); }

}  // namespace Server
}  // namespace VESK
