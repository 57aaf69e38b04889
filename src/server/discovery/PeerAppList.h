// The peer app list: the apps of other devices (and the other registered
// apps of this device) that discovery has told the server of, each with the
// tick of its last traffic and the protocol version it speaks.
//
// Three parallel vectors under one non-recursive mutex; entry i of each
// describes the same peer, and entries keep the order they were added in.
// Operations whose comment says "caller holds the lock" run between lock()
// and unlock(); every other operation takes the lock itself and must be
// called without it. The list makes no network call and sends no event: the
// action handler wraps the removals with the release of the peer's sockets
// and the app-change events.
//
// Lock order: this list's lock before the registered-app list's lock before
// the update queue's lock.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/protocol/InteractionApp.h"

namespace VESK {
namespace Server {

class PeerAppList {
public:
    // The version of a peer the list does not hold.
    static constexpr unsigned char kDefaultVersion = 3;

    PeerAppList();
    ~PeerAppList();
    PeerAppList(const PeerAppList&) = delete;
    PeerAppList& operator=(const PeerAppList&) = delete;

    // The list's lock (debug lines around it; a failure is logged with errno
    // and the caller goes on). Returns the mutex call's result. Any thread.
    int lock();
    int unlock();

    // Caller holds the lock. The index of the first entry with the probe's
    // type and app id, its IP (16 bytes) and, only when the probe carries a
    // MAC, its MAC (18 bytes); -1 when none.
    int findInterAppIndex(const InteractionApp& app) const;
    // The same with a probe of that type, id and IP and no MAC.
    int findInterAppIndex(int type, int id, const char* ip) const;
    // Takes the lock. Whether an entry has the app's type, id and IP (its
    // MAC is not compared); when none does, an info line names the app.
    bool checkInterAppInList(const InteractionApp& app);
    // The matching entry itself, NULL when none; valid while the lock is held.
    InteractionApp* findInterApp(const InteractionApp& app);

    // The matching entry's version, 3 when none. Takes the lock.
    unsigned char getInterAppVersion(const InteractionApp& app);
    // Caller holds the lock: sets entry index's last-traffic tick to now;
    // an index outside the list is logged and changes nothing.
    void updateInterAppTime(int index);
    // Takes the lock: the same for the matching entry, when there is one.
    void updateInterAppTime(const InteractionApp& app);
    // Takes the lock: the matching entry takes the app's name and version
    // and its tick becomes now. 1 renewed, 0 not found.
    int renewInterApp(const InteractionApp& app, unsigned char version);
    // Takes the lock: appends the app with its version and the tick now,
    // unless a matching entry is already there (another thread learnt of the
    // same peer between its look-up and this call), which is renewed
    // instead. 1 appended, 0 already known.
    int addInterApp(const InteractionApp& app, unsigned char version);
    // Takes the lock: the matching entry's name and MAC go into app, and
    // fLocalDevice is whether that MAC is localMac; no entry gives "UNKNOWN",
    // "00-00-00-00-00-00" and 0. Type, id and IP of app stay.
    void setRemoteAppName(InteractionApp& app, const std::string& localMac);

    // Takes the lock: erases the first entry of the app's type and id whose
    // IP (and MAC, when the entry has one) equals the app's. 1 erased, 0 none.
    int removeInterApp(const InteractionApp& app);
    // Takes the lock: erases the first entry with the app's IP, type and id
    // but another MAC, copied to *replaced. 1 erased, 0 none.
    int removeInterAppWithSameIP(const InteractionApp& app, InteractionApp* replaced);
    // Takes the lock: erases every entry of type; release runs for each with
    // the lock still held (it must not take this lock). The number erased.
    int removeInterAppWithSameType(int type, const std::function<void(const InteractionApp&)>& release);

    // Caller holds the lock: the number of entries, and entry i's record,
    // last-traffic tick and version (i below size()).
    int size() const { return static_cast<int>(m_vInterApp.size()); }
    const InteractionApp& at(int i) const { return m_vInterApp[static_cast<size_t>(i)]; }
    long lastAccessTime(int i) const { return m_appLastAccessTime[static_cast<size_t>(i)]; }
    unsigned char version(int i) const { return m_interAppVersion[static_cast<size_t>(i)]; }
    // Caller holds the lock. Test hook: entry i's last-traffic tick (i below size()).
    void setLastAccessTimeForTest(int i, long tick) { m_appLastAccessTime[static_cast<size_t>(i)] = tick; }

private:
    // Caller holds the lock; index is in the list.
    void erase(size_t index);
    void renewAt(int index, const InteractionApp& app, unsigned char version);

    std::vector<InteractionApp> m_vInterApp;    // guarded by m_mutexInterAppList
    std::vector<long> m_appLastAccessTime;      // ticks, 1024 a second; guarded likewise
    std::vector<unsigned char> m_interAppVersion;  // guarded likewise
    pthread_mutex_t m_mutexInterAppList;
};

// The matching rule of the look-ups: type, app id, IP over 16 bytes and,
// when the probe carries a MAC, the MAC over 18 bytes.
bool interAppMatches(const InteractionApp& entry, const InteractionApp& probe);

}  // namespace Server
}  // namespace VESK
