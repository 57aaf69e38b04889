// The request and response queues between the request server and the action
// handler. Neither blocks: a consumer polls with the PollRhythm and waits on
// the queue's waker between polls, which every push wakes.
#pragma once

#include "common/Queue.h"
#include "server/PollRhythm.h"
#include "server/ServerRecords.h"

namespace VESK {
namespace Server {

class RequestQueue : public VESK::Common::Queue<stRequest> {
public:
    ~RequestQueue() override;
    // Pushes a copy of req. Any thread. 1 stored, 0 not.
    int sendRequest(const stRequest& req);
    // Pops the oldest record into req without waiting. 1 taken, 0 empty.
    int getRequest(stRequest& req);
    // Waits up to milliseconds or until the next push. The one consumer only.
    void waitForRequest(int milliseconds) { m_waker.waitFor(milliseconds); }

private:
    QueueWaker m_waker;
};

class ResponseQueue : public VESK::Common::Queue<stResponse> {
public:
    ~ResponseQueue() override;
    int sendResponse(const stResponse& res);
    int getResponse(stResponse& res);
    void waitForResponse(int milliseconds) { m_waker.waitFor(milliseconds); }

private:
    QueueWaker m_waker;
};

}  // namespace Server
}  // namespace VESK
