// The inter-app update queue and its two redundancy rules.
#include "server/discovery/UpdateQueue.h"

#include "common/MutexLock.h"
#include "common/ZULogger.h"
#include "transport/base/TickClock.h"

namespace VESK {
namespace Server {

// Starts at the marker for "no refresh yet", so the first check is not measured against an old
// tick.
std::atomic<long> InterAppUpdateQueue::s_lastRefreshTime{InterAppUpdateQueue::kNoRefresh};

InterAppUpdateQueue::~InterAppUpdateQueue() { drain(); }

void InterAppUpdateQueue::resetRefreshTime() { s_lastRefreshTime.store(kNoRefresh); }

int InterAppUpdateQueue::addUpdateInterAppRequest(const UpdateInterAppItem& item) {
    return addUpdateInterAppRequest(item, zU::Common::getCurrentMilliSeconds());
}

int InterAppUpdateQueue::addUpdateInterAppRequest(const UpdateInterAppItem& item, long now) {
    const long last = s_lastRefreshTime.load();
    ZULOGD("currentTime=%d,lastRefreshTime=%d", static_cast<int>(now), static_cast<int>(last));
    if (item.app == nullptr) {
        ZULOGE("update item without an app, code=%d", item.code);
        return 0;
    }
    const int type = item.app->getInteractionType();
    if (item.code == UPDATE_INTERAPP_CHECK && last != kNoRefresh &&
        zU::Common::getTickAge(last, now) < MIN_REFRESH_INTERVAL) {
        ZULOGD("currentTime - lastRefreshTime < MIN_REFRESH_INTERVAL");
        ZULOGD("redundant refresh, type=%d", type);
        delete item.app;
        return 0;
    }
    int stored = 0;
    {
        VESK::Common::ScopedHold<VESK::Common::Queue<UpdateInterAppItem>> hold(m_queue);
        UpdateInterAppItem oldest;
        if (m_queue.peek_unlock(&oldest) == 1 && oldest.code == item.code && oldest.app != nullptr &&
            oldest.app->getInteractionType() == type && oldest.app->getID() == item.app->getID()) {
            ZULOGD("redundant refresh, type=%d", type);
            delete item.app;
            return 0;
        }
        const std::tuple<int, int, int> key = keyOf(item);
        if (m_queue.size_unlock() >= MAX_QUEUED_UPDATES && m_queued.count(key) != 0) {
            // One line for each time the queue fills up.
            if (!m_full) ZULOGW("update queue full (%u items): repeated updates dropped", MAX_QUEUED_UPDATES);
            m_full = true;
            delete item.app;
            return 0;
        }
        m_full = false;
        s_lastRefreshTime.store(now);
        stored = m_queue.push_unlock(item);
        if (stored == 1) ++m_queued[key];
    }
    if (stored != 1) {
        delete item.app;
        return 0;
    }
    m_waker.notify();
    return 1;
}

int InterAppUpdateQueue::pop(UpdateInterAppItem& item) {
    VESK::Common::ScopedHold<VESK::Common::Queue<UpdateInterAppItem>> hold(m_queue);
    if (m_queue.top_unlock(&item) != 1) return 0;
    forget(item);
    return 1;
}

void InterAppUpdateQueue::drain() {
    UpdateInterAppItem item;
    while (pop(item) == 1) delete item.app;
}

std::tuple<int, int, int> InterAppUpdateQueue::keyOf(const UpdateInterAppItem& item) {
    return std::make_tuple(item.code, item.app->getInteractionType(), item.app->getID());
}

void InterAppUpdateQueue::forget(const UpdateInterAppItem& item) {
    if (item.app == nullptr) return;
    auto it = m_queued.find(keyOf(item));
    if (it != m_queued.end() && --it->second <= 0) m_queued.erase(it);
}

}  // namespace Server
}  // namespace VESK
