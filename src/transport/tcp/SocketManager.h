// The one table of the transport's TCP connections on port 20013: the
// connections the receiver accepted (receiver sockets) and those this device
// opened to send (sender sockets).
//
// Every entry the table hands out (the lookups and socketConnect) is counted
// in (SocketInfo::prepareUsing) while the table lock is still held, so it
// cannot be destroyed between the lookup and its use. The caller gives that
// count back with SocketInfo::finishUsing when it is done, or with
// dropSocket when the connection failed and must go.
//
// Sender sockets are also indexed by their key (peer address, local and
// remote app id), so that a send finds its connection in constant time
// whatever the number of connections, and receiver sockets by the
// descriptor they were listed with, so that a reader finds its own entry
// for every message as fast; look-ups share the table lock, changes take it
// alone.
//
// Lock order: the table lock (m_mutexRemoveSocket) before an entry's I/O
// lock. The table lock covers look-ups and list changes only; no network
// I/O and no wait for an entry's users happens under it. A thread that holds
// an entry's I/O lock never waits for the table lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Aggregate.h"
#include "transport/base/NetworkInfo.h"
#include "transport/base/PacketHeader.h"
#include "transport/tcp/SocketInfo.h"

namespace zU {
namespace Common {

class SocketManager {
public:
    // Seconds socketConnect waits for a connect, and the send time-out it sets.
    static constexpr int ZU_CONNECT_WAIT_SECONDS = 5;
    static constexpr int ZU_SEND_TIMEOUT_SECONDS = 2;
    // Milliseconds a confirmation may take.
    static constexpr int ZU_RECEIVE_TIMEOUT_MS = 5000;
    // Milliseconds one read on a sender socket waits (SO_RCVTIMEO): the wait
    // for a confirmation or an acknowledgement is a blocking read, and a
    // long one is made of such steps, between which a stop or a close by
    // another thread is seen.
    static constexpr int ZU_READ_STEP_MS = 1000;

    // Disabled, no table.
    SocketManager();
    // Stops an enabled table.
    virtual ~SocketManager();
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    // Creates the empty table and enables it: 0 (ok); -1 when already started.
    // Owner's thread.
    int Start();
    // Disables the table, closes every connection (shut down both ways, so
    // that blocked users return), and destroys every entry once its users
    // have counted out. Owner's thread; the TCP workers are stopped first.
    void Stop();
    bool isEnabled() const { return m_fEnabled.load() != 0; }

    // The table lock, taken alone, for getSendSocket: 1 / 0 (W "m_fEnabled is false").
    int lock();
    int unlock();

    // Appends an entry with a valid descriptor; the table then owns it.
    // 1; 0 when disabled or the entry is NULL or closed (not taken over).
    int addSocket(SocketInfo* entry);

    // The sender socket for target's ip and app pair, counted in; NULL when
    // none. The caller holds the table lock (lock ... unlock) around it.
    SocketInfo* getSendSocket(NetworkInfo* target);
    SocketInfo* getSendSocket_internal(NetworkInfo* target);
    // The same look-up under the shared table lock, for a send: among the
    // matching connections the first whose I/O lock is free is returned
    // counted in and locked as by SocketInfo::lock (*locked true; unlock
    // and finishUsing give both back); when all are busy, the first is
    // returned counted in only. *matching is the number of matching
    // connections seen. NULL when none. Any thread holding no lock.
    SocketInfo* acquireSendSocket(NetworkInfo* target, bool* locked, int* matching);

    // Receiver-socket look-ups, each under the table lock, each result
    // counted in. The first receiver socket at all (to wait for receivers to
    // go); the first open receiver socket with that id; the first open
    // receiver socket listed with that descriptor (in constant time: the
    // look-up of a reader for every message it reads).
    SocketInfo* getRecvSocket();
    SocketInfo* getRecvSocket(const std::string& id);
    SocketInfo* getRecvSocket(long fd);

    // Removes the entry with that id whose connection is open (the first
    // with that id when none is: a closed entry can share the number of a
    // reused descriptor), closes it and destroys it once its users are out. The caller must not hold a count on it. 1 / 0.
    int removeSocket(const std::string& id);
    int removeSocket(SocketInfo* entry);
    // Gives up the caller's count on entry and removes it: detached when
    // still listed, closed (shut down first when others use it) and
    // destroyed once the last user is out. An entry another thread already
    // removed is only counted out. 1 removed here, 0 otherwise. Any thread
    // that holds no entry lock.
    int dropSocket(SocketInfo* entry);

    // Drops the sender sockets of a local app, and shuts down the sending
    // side of receiver sockets addressed to it: 1 (0 when disabled).
    int removeAppSockets(ZUInteractionType type, unsigned char localAppID);
    // Drops the sender sockets to one peer app: 1 (0 when disabled).
    int removeRemoteAppSockets(ZUInteractionType type, const std::string& ip, int remoteAppID);

    // The one close primitive. linger: reset instead of an orderly end;
    // shutdown: only shut the sending side down (the descriptor stays valid);
    // noLock: do not wait for the entry's I/O lock (the socket is then shut
    // down both ways so that a thread inside an I/O step returns). 1 / 0.
    int closeSocketOptions(SocketInfo* entry, bool linger, bool shutdown, bool noLock);
    int closeTimeoutReceiverSocket(SocketInfo* entry);   // reset, under the I/O lock
    int stopListenningReceiverSocket(SocketInfo* entry); // SHUT_WR, under the I/O lock
    int closeNormalSocket(SocketInfo* entry);            // plain close, under the I/O lock

    // 1 when the entry's connection is open and not closed by the peer.
    int checkSocketAvailable(SocketInfo* entry);
    // Closes every listed connection without waiting for I/O steps (each is
    // shut down both ways; entries stay listed): 1 / 0.
    int closeAllSockets();

    // Opens a sender socket to target's ip at port (non-blocking connect of at
    // most 5 s, send time-out 2 s, receive time-out
    // ZU_RECEIVE_TIMEOUT_MS, no Nagle delay) and lists it. The new entry
    // is returned counted in; NULL on failure (nothing listed, nothing open).
    SocketInfo* socketConnect(NetworkInfo* target, int port);

    // Listed entries; for tests and logs.
    int size();

private:
    // Detaches entry when listed: true when it was. Holds the table lock.
    bool detachLocked(SocketInfo* entry);
    // Takes a listed entry out of the list and the index; table lock held.
    void detachEntry(SocketInfo* entry);
    // The first sender socket for target that take (when given) accepts, not
    // counted in; table lock held (shared is enough).
    SocketInfo* findSender(NetworkInfo* target, const std::function<bool(SocketInfo*)>& take);
    // Whether a sender socket with an open connection serves want's pair and type.
    static bool senderServes(const SocketInfo& entry, const VESK::Common::APPInfo& want);
    static std::string senderKey(const std::string& ip, int localAppID, int remoteAppID);
    // Takes the table lock, detaches the newest sending entry that match
    // accepts and returns it (NULL when none); the caller closes and deletes it.
    SocketInfo* detachSender(const std::function<bool(const SocketInfo&, const VESK::Common::APPInfo&)>& match);

    std::atomic<uint8_t> m_fEnabled;            // 1 between Start and Stop
    VESK::Common::Aggregate* m_plstSocketInfo;  // guarded by m_mutexRemoveSocket
    // Sender sockets by key, each list in the order of addition; guarded by
    // m_mutexRemoveSocket.
    std::unordered_map<std::string, std::vector<SocketInfo*>> m_senders;
    // Receiver sockets by the descriptor they were listed with (a closed
    // entry keeps its place until it goes, beside a new connection that got
    // the same number), each list in the order of addition; guarded by
    // m_mutexRemoveSocket.
    std::unordered_map<int, std::vector<SocketInfo*>> m_receivers;
    pthread_rwlock_t m_mutexRemoveSocket;       // the table lock; lives as long as the object
};

}  // namespace Common
}  // namespace zU
