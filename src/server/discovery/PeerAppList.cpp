// The peer app list: look-ups by the matching rule, renewals and removals.
#include "server/discovery/PeerAppList.h"

#include <cerrno>
#include <cstring>

#include "common/ByteCodec.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/TickClock.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

namespace {

// Tracks apps on peer devices in three parallel vectors: the app, its last access time and its
// version, tied together by index. Look-ups by index and the helpers renewAt and erase take no
// lock and expect the caller to hold it; the operations that add, renew, check or remove an app
// lock for themselves. An app is identified by type, id and IP, with the MAC as a further test
// whose rule differs between finding and removing. An index or entry pointer is good only while
// the lock is held.
bool sameIP(const InteractionApp& a, const InteractionApp& b) {
    return strncmp(a.szIP, b.szIP, sizeof a.szIP) == 0;
}

bool sameMac(const InteractionApp& a, const InteractionApp& b) {
    return strncmp(a.szMac, b.szMac, sizeof a.szMac) == 0;
}

}  // namespace

// The two arguments are not interchangeable. A probe without a MAC matches an entry with any MAC,
// but a probe with MAC "AA" does not match an entry whose MAC is empty.
bool interAppMatches(const InteractionApp& entry, const InteractionApp& probe) {
    if (entry.nInteractionType != probe.nInteractionType || entry.nAppID != probe.nAppID) return false;
    if (!sameIP(entry, probe)) return false;
    return probe.szMac[0] == '\0' || sameMac(entry, probe);
}

PeerAppList::PeerAppList() { OSAbstractLayer::osal_init_mutex(&m_mutexInterAppList); }

PeerAppList::~PeerAppList() { OSAbstractLayer::osal_destroy_mutex(&m_mutexInterAppList); }

// Returns the pthread result, so 0 means success, the opposite of CApplicationList::lock, which
// returns 1.
int PeerAppList::lock() {
    ZULOGD("before lockInterAppList");
    const int result = pthread_mutex_lock(&m_mutexInterAppList);
    if (result != 0) ZULOGW("Cannot lock InterAppList! error=%d", errno);
    ZULOGD("after lockInterAppList");
    return result;
}

int PeerAppList::unlock() {
    const int result = pthread_mutex_unlock(&m_mutexInterAppList);
    ZULOGD("after unlockInterAppList");
    return result;
}

int PeerAppList::findInterAppIndex(const InteractionApp& app) const {
    const size_t n = m_vInterApp.size();
    // The first match wins. A probe without a MAC can fit several entries that differ only in MAC,
    // and then gets the oldest of them.
    for (size_t i = 0; i < n; ++i) {
        if (interAppMatches(m_vInterApp[i], app)) return static_cast<int>(i);
    }
    return -1;
}

int PeerAppList::findInterAppIndex(int type, int id, const char* ip) const {
    InteractionApp probe;
    probe.nInteractionType = type;
    probe.nAppID = id;
    // A null ip is searched for as an empty string, so it matches only entries whose IP is empty.
    VESK::copyText(probe.szIP, sizeof probe.szIP, ip == nullptr ? "" : ip);
    return findInterAppIndex(probe);
}

bool PeerAppList::checkInterAppInList(const InteractionApp& app) {
    lock();
    // Hands over just type, id and IP, so the app's own MAC plays no part in the answer, unlike in
    // the other look-ups that take an InteractionApp.
    const bool found = findInterAppIndex(app.nInteractionType, app.nAppID, app.szIP) >= 0;
    unlock();
    if (!found) {
        ZULOGI("Can not find InterApp %d(%s) (ip:%s) (mac:%s) (type:%d) (flocal:%d)", app.nAppID, app.szName, app.szIP,
               app.szMac, app.nInteractionType, app.fLocalDevice);
    }
    return found;
}

// The result points into the vector, where a later push_back or erase can invalidate it, so the
// caller must hold the lock for as long as it uses the pointer.
InteractionApp* PeerAppList::findInterApp(const InteractionApp& app) {
    const int index = findInterAppIndex(app);
    return index < 0 ? nullptr : &m_vInterApp[static_cast<size_t>(index)];
}

unsigned char PeerAppList::getInterAppVersion(const InteractionApp& app) {
    lock();
    const int index = findInterAppIndex(app);
    // An unknown app gets kDefaultVersion, so the caller cannot tell it from a known app that has
    // that same version.
    const unsigned char result = index < 0 ? kDefaultVersion : m_interAppVersion[static_cast<size_t>(index)];
    unlock();
    return result;
}

void PeerAppList::updateInterAppTime(int index) {
    // Tested before the cast to size_t, which would turn -1 into a huge index.
    if (index < 0) {
        ZULOGI("index < 0, return");
        return;
    }
    const size_t i = static_cast<size_t>(index);
    if (m_appLastAccessTime.size() <= i || m_interAppVersion.size() <= i) {
        ZULOGE("m_appLastAccessTime.size() <= index || m_interAppVersion.size() <= index");
        return;
    }
    m_appLastAccessTime[i] = zU::Common::getCurrentMilliSeconds();
    ZULOGI("m_appLastAccessTime[%d] = %ld;", index, m_appLastAccessTime[i]);
}

// The locking form for callers that have an app and no index; an unknown app is ignored without a
// log line.
void PeerAppList::updateInterAppTime(const InteractionApp& app) {
    lock();
    const int index = findInterAppIndex(app);
    if (index >= 0) updateInterAppTime(index);
    unlock();
}

// Expects a valid index and the lock held. Only the name, version and access time change: the
// entry keeps its stored MAC and local flag even if app carries others.
void PeerAppList::renewAt(int index, const InteractionApp& app, unsigned char version) {
    InteractionApp& entry = m_vInterApp[static_cast<size_t>(index)];
    if (strncmp(entry.szName, app.szName, sizeof entry.szName) != 0) {
        ZULOGI("appName need to be changed from %s to %s", entry.szName, app.szName);
        VESK::copyText(entry.szName, sizeof entry.szName, app.szName);
    }
    m_interAppVersion[static_cast<size_t>(index)] = version;
    updateInterAppTime(index);
}

int PeerAppList::renewInterApp(const InteractionApp& app, unsigned char version) {
    lock();
    const int index = findInterAppIndex(app);
    if (index < 0) {
        ZULOGI("Cannot find app!");
        unlock();
        return 0;
    }
    renewAt(index, app, version);
    unlock();
    return 1;
}

// Returns 1 only for a new entry and 0 when an existing one was renewed. An app with the same
// type, id and IP but another non-empty MAC counts as new, so both entries then stand side by side
// until removeInterAppWithSameIP drops the old one.
int PeerAppList::addInterApp(const InteractionApp& app, unsigned char version) {
    lock();
    // Callers look the app up first but release the lock before they add:
    // a second thread that learnt of the same peer meanwhile only renews it.
    const int known = findInterAppIndex(app);
    if (known >= 0) {
        ZULOGI("App %d(%s) (ip:%s) already known", app.nAppID, app.szName, app.szIP);
        renewAt(known, app, version);
        unlock();
        return 0;
    }
    // All three vectors grow under the same lock, so that one index keeps addressing the same app
    // in each.
    m_vInterApp.push_back(app);
    m_appLastAccessTime.push_back(zU::Common::getCurrentMilliSeconds());
    m_interAppVersion.push_back(version);
    unlock();
    return 1;
}

void PeerAppList::setRemoteAppName(InteractionApp& app, const std::string& localMac) {
    lock();
    const InteractionApp* entry = findInterApp(app);
    if (entry != nullptr) {
        // Copied while the lock is held, because entry points into the vector.
        VESK::copyText(app.szName, sizeof app.szName, entry->szName);
        VESK::copyText(app.szMac, sizeof app.szMac, entry->szMac);
        // Compares the MAC just copied from the entry, so it has to follow that copy.
        app.fLocalDevice = localMac == app.szMac ? 1 : 0;
    } else {
        VESK::copyText(app.szName, sizeof app.szName, "UNKNOWN");
        // This placeholder is not empty, so a later look-up with the same app compares it as a
        // real MAC and no longer matches on type, id and IP alone.
        VESK::copyText(app.szMac, sizeof app.szMac, "00-00-00-00-00-00");
        app.fLocalDevice = 0;
    }
    unlock();
}

// Removes the same position from all three vectors; skipping one would pair later apps with
// another app's time or version. The index must be in range and the lock held.
void PeerAppList::erase(size_t index) {
    m_vInterApp.erase(m_vInterApp.begin() + static_cast<std::ptrdiff_t>(index));
    m_appLastAccessTime.erase(m_appLastAccessTime.begin() + static_cast<std::ptrdiff_t>(index));
    m_interAppVersion.erase(m_interAppVersion.begin() + static_cast<std::ptrdiff_t>(index));
}

int PeerAppList::removeInterApp(const InteractionApp& app) {
    lock();
    for (size_t i = 0; i < m_vInterApp.size(); ++i) {
        const InteractionApp& entry = m_vInterApp[i];
        if (entry.nInteractionType != app.nInteractionType || entry.nAppID != app.nAppID) continue;
        // The entry's MAC decides whether the MAC counts, not the app's.
        if (!sameIP(entry, app) || (entry.szMac[0] != '\0' && !sameMac(entry, app))) continue;
        erase(i);
        unlock();
        ZULOGI("App %d(%s) (ip:%s) (mac:%s) (type:%d) (flocal:%d) removed", app.nAppID, app.szName, app.szIP,
               app.szMac, app.nInteractionType, app.fLocalDevice);
        return 1;
    }
    unlock();
    ZULOGW("Cannot find App %s(%s:%d)", app.szName, app.szIP, app.nAppID);
    return 0;
}

// Drops the entry left behind when the same type, id and IP turn up with a different MAC: with
// "AA" stored and "BB" in app, "AA" goes. An entry with the app's own MAC is skipped, so the call
// works before or after adding the new one. One call removes at most one entry.
int PeerAppList::removeInterAppWithSameIP(const InteractionApp& app, InteractionApp* replaced) {
    lock();
    for (size_t i = 0; i < m_vInterApp.size(); ++i) {
        const InteractionApp& entry = m_vInterApp[i];
        if (!sameIP(entry, app) || entry.nInteractionType != app.nInteractionType || entry.nAppID != app.nAppID ||
            sameMac(entry, app)) {
            continue;
        }
        // A copy, because erase shifts later entries into this slot and the reference would no
        // longer show the removed app.
        const InteractionApp old = entry;
        erase(i);
        unlock();
        ZULOGI("App %d(%s:%s) with the same IP(%s) removed", old.nAppID, old.szName, old.szMac, old.szIP);
        if (replaced != nullptr) *replaced = old;
        return 1;
    }
    unlock();
    return 0;
}

int PeerAppList::removeInterAppWithSameType(int type, const std::function<void(const InteractionApp&)>& release) {
    int removed = 0;
    lock();
    size_t i = 0;
    while (i < m_vInterApp.size()) {
        if (m_vInterApp[i].nInteractionType != type) {
            ++i;
            continue;
        }
        const InteractionApp old = m_vInterApp[i];
        // The next entry slides into slot i, so i stays put. Removing type 2 from types 2, 5, 2, 2
        // erases at 0, steps over the 5, then erases twice at 1 and returns 3.
        erase(i);
        // Runs after the entry is gone but with the list still locked, so the callback should be
        // short and must not rely on finding the app in the list. An empty function is allowed and
        // skipped.
        if (release) release(old);
        ZULOGI("App %d(%s:%s) with the same type(ip: %s) removed", old.nAppID, old.szName, old.szMac, old.szIP);
        ++removed;
    }
    unlock();
    return removed;
}

}  // namespace Server
}  // namespace VESK
