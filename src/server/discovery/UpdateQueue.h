// The inter-app update queue: joins and re-confirmations that the update
// thread sends for local apps. Each item owns a copy of the local app; who
// drops or consumes an item deletes the copy.
//
// Two rules keep the queue from flooding the network: a check (code -2)
// less than MIN_REFRESH_INTERVAL ticks after the last accepted join or check
// is dropped, and an item equal to the oldest queued one (same code, same
// app type and id) is dropped. Only the oldest item is compared: a
// duplicate further back is queued.
//
// The tick of the last accepted item is process-wide (one per process, kept
// across server restarts) and counts with the wrap-safe tick age.
#pragma once

#include <atomic>
#include <map>
#include <tuple>

#include "common/Queue.h"
#include "server/PollRhythm.h"
#include "server/app/Application.h"

namespace VESK {
namespace Server {

enum UpdateInterAppCode {
    UPDATE_INTERAPP_JOIN = -1,   // broadcast "VESK:join" for the app
    UPDATE_INTERAPP_CHECK = -2,  // re-confirm the app to its peers, then join
};

// Ticks (1024 a second) within which a second check is redundant.
constexpr long MIN_REFRESH_INTERVAL = 3000;

// Items the queue holds before it takes only items that no queued one
// repeats. The update thread takes about ten a second; peers that come and
// go faster than that (a peer's accepts and byebyes, again and again) would
// otherwise grow it without end. Beyond it the queue grows by at most one
// item per code and local app, so no app's join is lost.
constexpr unsigned int MAX_QUEUED_UPDATES = 1024;

struct UpdateInterAppItem {
    int code = 0;                 // UPDATE_INTERAPP_JOIN or UPDATE_INTERAPP_CHECK
    CApplication* app = nullptr;  // heap copy, owned by the item
};

class InterAppUpdateQueue {
public:
    InterAppUpdateQueue() = default;
    // Deletes the copies of the items still queued.
    ~InterAppUpdateQueue();
    InterAppUpdateQueue(const InterAppUpdateQueue&) = delete;
    InterAppUpdateQueue& operator=(const InterAppUpdateQueue&) = delete;

    // Queues item by the two rules above; from MAX_QUEUED_UPDATES items on,
    // only when no queued item has its code, type and id. Takes ownership
    // of its copy in every case.
    // 1 queued; 0 dropped (copy deleted). Any thread; takes the queue's lock
    // (the last lock of the handler's order).
    int addUpdateInterAppRequest(const UpdateInterAppItem& item);
    // The same with the current tick given (for tests of the interval).
    int addUpdateInterAppRequest(const UpdateInterAppItem& item, long now);

    // Takes the oldest item without waiting: 1 taken, 0 empty. The update
    // thread only.
    int pop(UpdateInterAppItem& item);
    // Waits up to milliseconds, less when an item was queued since the last
    // wait. The update thread only.
    void waitForItem(int milliseconds) { m_waker.waitFor(milliseconds); }
    // Pops every item and deletes its copy.
    void drain();
    unsigned int size() { return m_queue.size(); }

    // Lets the next check through whatever the last accepted item's tick
    // (after a "VESK:newmember" broadcast). Any thread.
    static void resetRefreshTime();

private:
    VESK::Common::Queue<UpdateInterAppItem> m_queue;
    QueueWaker m_waker;
    // Under the queue's lock: the queued items by code, type and id, and
    // whether the last item came to a full queue.
    std::map<std::tuple<int, int, int>, int> m_queued;
    bool m_full = false;
    static std::tuple<int, int, int> keyOf(const UpdateInterAppItem& item);
    void forget(const UpdateInterAppItem& item);
    // Tick of the last accepted join or check; kNoRefresh when none since
    // the start or the last reset.
    static constexpr long kNoRefresh = -1;
    static std::atomic<long> s_lastRefreshTime;
};

}  // namespace Server
}  // namespace VESK
