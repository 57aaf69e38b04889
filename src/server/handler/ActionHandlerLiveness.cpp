// Action handler, the check-alive thread: its 100 ms rounds (sleep and
// wake-up acknowledgement, the periodic search) and the liveness scan of
// the peer list, which probes peers that have gone quiet with "VESK:alive"
// and removes the ones silent for too long.
//
// Every age is taken with getTickAge, so the wrap of the tick clock (every
// 2^20 seconds) neither postpones a search or scan nor spares a silent peer.
// The scan holds the peer list's lock only while it looks at an entry; each
// probe and each removal runs without it, so the list can change under the
// walk and every index is checked again once the lock is back.
#include <atomic>
#include <ctime>
#include <string>

#include "common/ZULogger.h"
#include "server/discovery/DiscoveryText.h"
#include "server/handler/ActionHandler.h"
#include "server/protocol/Messages.h"
#include "transport/base/SharedRandom.h"
#include "transport/base/TickClock.h"
#include "transport/facade/ZUCommonInterface.h"

namespace VESK {
namespace Server {

namespace {

// Ticks (1024 a second) between two searches: 5000 + 0..10000.
constexpr long kSearchEvery = 5000;
constexpr long kSearchJitter = 10000;

// The liveness limits in ticks: a peer quiet for probeIdle is probed, one of
// another device quiet for removeIdle is removed; scans come scanEvery +
// 0..scanJitter apart. Process-wide, so that a test can shorten them before
// the handler starts; read afresh at every round.
constexpr long kProbeIdle = 180000;
constexpr long kRemoveIdle = 300000;
constexpr long kScanEvery = 30000;
constexpr long kScanJitter = 60000;
std::atomic<long> g_probeIdle{kProbeIdle};
std::atomic<long> g_removeIdle{kRemoveIdle};
std::atomic<long> g_scanEvery{kScanEvery};
std::atomic<long> g_scanJitter{kScanJitter};

zU::Common::ZUInteractionType interactionOf(int type) { return static_cast<zU::Common::ZUInteractionType>(type); }

// A random part of an interval, 0..jitter.
long drawDelay(long jitter) { return jitter <= 0 ? 0 : zU::Common::drawSharedRandom() % (jitter + 1); }

}  // namespace

void ActionHandler::setLivenessTimingForTest(long probeIdle, long removeIdle, long scanEvery, long scanJitter) {
    g_probeIdle.store(probeIdle);
    g_removeIdle.store(removeIdle);
    g_scanEvery.store(scanEvery);
    g_scanJitter.store(scanJitter);
}

void ActionHandler::resetLivenessTimingForTest() {
    setLivenessTimingForTest(kProbeIdle, kRemoveIdle, kScanEvery, kScanJitter);
}

unsigned int ActionHandler::checkAppAlive(void* self) {
    static_cast<ActionHandler*>(self)->checkAliveLoop();
    return 0;
}

void ActionHandler::checkAliveLoop() {
    // The discovery protocol's random delays all draw from this generator.
    zU::Common::seedSharedRandom(static_cast<long>(time(nullptr)));
    long lastSearch = zU::Common::getCurrentMilliSeconds();
    long lastScan = lastSearch;
    long scanDelay = drawDelay(g_scanJitter.load());
    long searchDelay = drawDelay(kSearchJitter);
    while (m_bStarted.load()) {
        acknowledgeSleepState();
        // Asleep, nothing is searched or scanned; the timers go on, so an
        // overdue search and scan run at the first round after the wake-up.
        if (!m_bSleep.load()) {
            const long now = zU::Common::getCurrentMilliSeconds();
            if (zU::Common::getTickAge(lastSearch, now) >= kSearchEvery + searchDelay) {
                searchDelay = drawDelay(kSearchJitter);
                startupSearching();
                lastSearch = now;
            }
            if (zU::Common::getTickAge(lastScan, now) >= g_scanEvery.load() + scanDelay) {
                scanDelay = drawDelay(g_scanJitter.load());
                checkInterAppsAlive(now);
                lastScan = now;
            }
        }
        pause(100);
    }
    ZULOGD("checkAppAlive thread stopped.");
}

ActionHandler::LivenessScan ActionHandler::checkInterAppsAlive(long now) {
    const long probeIdle = g_probeIdle.load();
    const long removeIdle = g_removeIdle.load();
    LivenessScan scan;
    // Caller holds the peer list's lock; given back after the removal.
    auto remove = [&](const InteractionApp& entry) {
        unlockInterAppList();
        ZULOGD("before removeInterApp, ip=%s, type=%d, appID=%d ", entry.szIP, entry.nInteractionType, entry.nAppID);
        const int removed = removeInterApp(entry);
        ZULOGD("after removeInterApp, ip=%s, type=%d, appID=%d ", entry.szIP, entry.nInteractionType, entry.nAppID);
        // A thread that removed it meanwhile (a byebye) has reported it.
        if (removed == 1) {
            ZULOGD("before appChangeCallBack");
            appChangeCallBack(entry, APP_CHANGE_REMOVED);
            ZULOGD("after appChangeCallBack");
            ZULOGD("checkAppAlive: delete interaction app from list : %s:%s", entry.szIP, entry.szName);
            scan.removed.push_back(entry);
            m_nLivenessRemovals.fetch_add(1);
        }
        lockInterAppList();
    };

    ZULOGD("checking app alive status...");
    lockInterAppList();
    for (int i = m_interApps.size() - 1; i >= 0; --i) {
        // A stop ends the walk: each probe may block for seconds.
        if (!m_bStarted.load()) break;
        // The list may have shrunk while the lock was released.
        if (i >= m_interApps.size()) continue;
        const InteractionApp entry = m_interApps.at(i);
        const long lastAccess = m_interApps.lastAccessTime(i);
        // An entry renewed after now was read has age 0.
        const long idle = zU::Common::getTickAge(lastAccess, now);
        if (idle < probeIdle) continue;

        if (entry.fLocalDevice == 1) {
            // Nobody probes an app of this device: it is there while registered.
            m_pApplicationList->lock();
            const bool registered = m_pApplicationList->getAppByID(entry.nInteractionType, entry.nAppID) != nullptr;
            m_pApplicationList->unlock();
            if (!registered) remove(entry);
            continue;
        }

        ZULOGI("App %d(%s) (ip:%s) (mac:%s) (type:%d) (flocal:%d) checkAlive", entry.nAppID, entry.szName, entry.szIP,
               entry.szMac, entry.nInteractionType, entry.fLocalDevice);
        ZULOGD("currentTime=%ld, lastAccessTime=%ld, intervalTime=%ld", now, lastAccess, idle);
        std::string text;
        VESK::Common::APPInfo probe;
        // This device's MAC is not known yet: nothing can be asked.
        if (makeAliveProbe(entry, text, probe) == 0) continue;
        if (idle >= removeIdle) {
            ZULOGE("NO PATH HERE!");
            remove(entry);
            continue;
        }
        unlockInterAppList();
        // Kept either way: the peer's accept, not the transport's
        // confirmation, is what renews its tick.
        const int sent = m_pCommonInterface->sendSearchVESKAppData(text.c_str(), discoveryPayloadLength(text), entry.szIP,
                                                                   interactionOf(entry.nInteractionType), &probe, true);
        lockInterAppList();
        if (sent == 0) ZULOGW("sendSearchVESKAppData failure!");
        scan.probed.push_back(entry);
        scan.confirmed.push_back(sent != 0);
        m_nLivenessProbes.fetch_add(1);
        if (sent != 0) m_nLivenessProbesConfirmed.fetch_add(1);
    }
    unlockInterAppList();
    return scan;
}

ActionHandler::LivenessCounts ActionHandler::livenessCounts() const {
    LivenessCounts counts;
    counts.probes = m_nLivenessProbes.load();
    counts.confirmed = m_nLivenessProbesConfirmed.load();
    counts.removed = m_nLivenessRemovals.load();
    return counts;
}

}  // namespace Server
}  // namespace VESK
