// Connection table: look-ups that count their result in, removals that
// close outside the table lock, and the non-blocking connect.
#include "transport/tcp/SocketManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/tcp/TcpStreamIO.h"

using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

// The table holds untyped pointers, and the cast holds because addSocket alone attaches to it,
// with a SocketInfo each time. Call it with the table lock held, so that i stays below size().
SocketInfo* entryAt(Aggregate* table, int i) { return static_cast<SocketInfo*>(table->item(i)); }

// The longest 64-bit value takes a sign, 19 digits and the closing zero, 21 characters, so 24 are
// enough and nothing is cut.
std::string decimal(long value) {
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    return text;
}

}  // namespace

SocketManager::SocketManager() : m_fEnabled(0), m_plstSocketInfo(nullptr) {
    // Look-ups come with every message: a change of the table must not wait
    // behind a stream of them, so a waiting writer goes first where the
    // platform offers it.
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
#if defined(__GLIBC__) || (defined(__ANDROID_API__) && __ANDROID_API__ >= 23)
    // The price of this kind is that shared locking must not nest: a thread that already shares
    // the lock and asks again while a writer waits would block behind that writer, which in turn
    // waits for the thread.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#endif
    pthread_rwlock_init(&m_mutexRemoveSocket, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

SocketManager::~SocketManager() {
    if (m_fEnabled.load() == 1) Stop();
    pthread_rwlock_destroy(&m_mutexRemoveSocket);
}

// The table pointer decides, not the flag. While Stop is still emptying the table the flag is
// already 0 but the pointer is set, so a Start in that time gets -1 instead of a second table.
int SocketManager::Start() {
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    if (m_plstSocketInfo != nullptr) {
        pthread_rwlock_unlock(&m_mutexRemoveSocket);
        ZULOGW("SocketManager already started!");
        return -1;
    }
    m_plstSocketInfo = new Aggregate();
    m_fEnabled = 1;
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return 0;
}

// Entries go one at a time from the front, and the lock is released for each delete. The delete
// waits for users, and a user may have to pass through dropSocket, which needs this lock to give
// its count back. Holding the lock across the delete would leave both waiting.
void SocketManager::Stop() {
    if (m_fEnabled.load() != 1) return;
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    // Cleared before the loop because the lock is let go between entries: addSocket tests the flag
    // again under the lock, so nothing can be appended while the table drains.
    m_fEnabled = 0;
    if (m_plstSocketInfo != nullptr) {
        while (m_plstSocketInfo->size() > 0) {
            SocketInfo* entry = entryAt(m_plstSocketInfo, 0);
            // The last argument skips the entry's I/O lock. A wait for it here would keep the
            // table locked for as long as another thread's network step lasts.
            if (entry->clientSocket.load() != -1) closeSocketOptions(entry, false, false, true);
            detachEntry(entry);
            pthread_rwlock_unlock(&m_mutexRemoveSocket);
            ZULOGD("socket:%s destroying", entry->getId().c_str());
            delete entry;  // waits for its users
            pthread_rwlock_wrlock(&m_mutexRemoveSocket);
        }
        delete m_plstSocketInfo;
        m_plstSocketInfo = nullptr;
        m_senders.clear();
        m_receivers.clear();
        ZULOGD("m_plstSocketInfo moved.");
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
}

// On 0 nothing is locked and unlock must not follow. On 1 the thread holds the lock exclusively,
// so until unlock it may call getSendSocket, which takes no lock, but not methods such as size or
// acquireSendSocket that take the table lock themselves.
int SocketManager::lock() {
    if (m_fEnabled.load() != 1) {
        ZULOGW("m_fEnabled is false");
        return 0;
    }
    ZULOGD("before SocketManager::lock");
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    ZULOGD("after SocketManager::lock");
    return 1;
}

int SocketManager::unlock() {
    ZULOGD("before SocketManager::unlock");
    if (pthread_rwlock_unlock(&m_mutexRemoveSocket) != 0) {
        ZULOGW("Cannot unlock m_mutexRemoveSocket!");
        return 0;
    }
    ZULOGD("after SocketManager::unlock");
    return 1;
}

// Ownership passes only with the result 1. On 0 the caller still has to destroy the entry, as
// socketConnect does.
int SocketManager::addSocket(SocketInfo* entry) {
    if (m_fEnabled.load() != 1) return 0;
    if (entry == nullptr || entry->clientSocket.load() == -1) {
        ZULOGW("pSocketInfo == NULL || pSocketInfo->clientSocket == OSAL_INVALID_SOCKET");
        return 0;
    }
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    // Tested a second time because Stop can run between the first test and the moment the lock is
    // granted.
    if (m_plstSocketInfo == nullptr || m_fEnabled.load() != 1) {
        pthread_rwlock_unlock(&m_mutexRemoveSocket);
        return 0;
    }
    m_plstSocketInfo->attach(entry);
    if (entry->fListen == 0) {
        const APPInfo pair = entry->getAppInfo();
        // The key is built from the ip and app pair of this moment, and detachEntry builds it
        // again to find the bucket. Neither may change while a sender is listed, or its pointer
        // would stay in the index after the entry is destroyed.
        m_senders[senderKey(entry->ip, pair.localAppID, pair.remoteAppID)].push_back(entry);
    } else {
        // The descriptor is remembered apart from clientSocket, which may be -1 by the time the
        // entry is removed. Without the copy its bucket could not be found again.
        entry->listedSocket = entry->clientSocket.load();
        m_receivers[entry->listedSocket].push_back(entry);
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    const APPInfo app = entry->getAppInfo();
    ZULOGD("Socket:%d added, fListen=%d, ip=%s, localID:remoteID=%d:%d", entry->clientSocket.load(),
           entry->fListen, entry->ip.c_str(), app.localAppID, app.remoteAppID);
    return 1;
}

SocketInfo* SocketManager::getSendSocket(NetworkInfo* target) { return getSendSocket_internal(target); }

SocketInfo* SocketManager::getSendSocket_internal(NetworkInfo* target) {
    SocketInfo* entry = findSender(target, nullptr);
    // Counted in before the table lock goes, so that no removal can destroy
    // it before the caller has used it.
    return entry != nullptr && entry->prepareUsing() == 1 ? entry : nullptr;
}

// Expects an entry from the bucket of the wanted key and adds what the key does not cover: an open
// descriptor and the type. With the pair 3:5, a connection of type 1 does not serve a request of
// type 2; with the pair 0:5 it does.
bool SocketManager::senderServes(const SocketInfo& entry, const APPInfo& want) {
    const APPInfo have = entry.getAppInfo();
    if (have.localAppID != want.localAppID || have.remoteAppID != want.remoteAppID) return false;
    if (entry.clientSocket.load() == -1) {
        ZULOGD("pSocketInfo->clientSocket == OSAL_INVALID_SOCKET, sockID:%s", entry.getId().c_str());
        return false;
    }
    // A connection of an older peer carries no app ids and serves any type.
    return have.localAppID == 0 || have.remoteAppID == 0 || have.interactionType == want.interactionType;
}

// Takes no lock and adds no count; both are the caller's part. take may have side effects, so it
// runs last, only on entries that passed the other tests, in order of addition, and the search
// ends at the first one it accepts. An empty take accepts the first match.
SocketInfo* SocketManager::findSender(NetworkInfo* target, const std::function<bool(SocketInfo*)>& take) {
    if (target == nullptr) return nullptr;
    const APPInfo* want = target->appInfo;
    const int wantLocal = want != nullptr ? want->localAppID : 0;
    const int wantRemote = want != nullptr ? want->remoteAppID : 0;
    ZULOGD("Get sender socket for %s, local:remote=%d:%d", target->ip.c_str(), wantLocal, wantRemote);
    if (m_fEnabled.load() == 1 && m_plstSocketInfo != nullptr) {
        if (want == nullptr) {
            // No caller sends without an app pair: a plain scan will do.
            const int count = m_plstSocketInfo->size();
            for (int i = 0; i < count; ++i) {
                SocketInfo* entry = entryAt(m_plstSocketInfo, i);
                if (entry != nullptr && entry->fListen == 0 && entry->ip == target->ip && (!take || take(entry))) {
                    return entry;
                }
            }
        } else {
            const auto bucket = m_senders.find(senderKey(target->ip, want->localAppID, want->remoteAppID));
            if (bucket != m_senders.end()) {
                for (SocketInfo* entry : bucket->second) {
                    // senderServes has to come first: the take of acquireSendSocket counts and
                    // locks the entry, which must not happen to one that cannot serve the request.
                    if (!senderServes(*entry, *want) || (take && !take(entry))) continue;
                    ZULOGD("return socket=%d", entry->clientSocket.load());
                    return entry;
                }
            }
        }
    }
    ZULOGD("No socket found for %s, local:remote=%d:%d", target->ip.c_str(), wantLocal, wantRemote);
    return nullptr;
}

// With three matching connections of which the first is busy and the second free, the second comes
// back locked and *matching is 2, as the third is never looked at. With all three busy the first
// comes back unlocked and *matching is 3. A NULL with *matching above 0 means that connections
// exist but the first could not be counted in.
SocketInfo* SocketManager::acquireSendSocket(NetworkInfo* target, bool* locked, int* matching) {
    *locked = false;
    *matching = 0;
    if (m_fEnabled.load() != 1) return nullptr;
    SocketInfo* first = nullptr;
    pthread_rwlock_rdlock(&m_mutexRemoveSocket);
    // The first matching connection that is free now; else the first one.
    SocketInfo* free = findSender(target, [&](SocketInfo* entry) {
        ++*matching;
        if (first == nullptr) first = entry;
        // tryLock does not wait, so a busy connection costs the holders of the table lock nothing.
        // An entry it locks stays locked when the search ends and is handed to the caller that
        // way.
        return entry->tryLock() == 1;
    });
    SocketInfo* found = nullptr;
    if (free != nullptr) {
        // Counted in for the caller, besides the count of its I/O lock; a
        // locked entry cannot be destroyed, so this cannot fail.
        free->prepareUsing();
        found = free;
        *locked = true;
    } else if (first != nullptr && first->prepareUsing() == 1) {
        found = first;
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return found;
}

std::string SocketManager::senderKey(const std::string& ip, int localAppID, int remoteAppID) {
    std::string key = ip;
    key += '/';
    key += static_cast<char>(localAppID);
    key += static_cast<char>(remoteAppID);
    return key;
}

namespace {

// Takes entry out of its bucket of index, and the bucket out when it is left empty.
template <typename Index, typename Key>
void unindex(Index& index, const Key& key, SocketInfo* entry) {
    const auto bucket = index.find(key);
    if (bucket == index.end()) return;
    std::vector<SocketInfo*>& list = bucket->second;
    // Found by pointer, so other connections that share the key stay. Erasing keeps the order of
    // the rest, on which the look-ups rely to try the oldest first.
    const auto at = std::find(list.begin(), list.end(), entry);
    if (at != list.end()) list.erase(at);
    // Without this the index would keep an empty list for each peer or descriptor ever seen. It
    // must be the last step, since list refers into the bucket.
    if (list.empty()) index.erase(bucket);
}

}  // namespace

// Needs the table lock held exclusively. It only makes the entry unreachable for new look-ups;
// closing and deleting are left to the caller, who is from then on the one thread that may destroy
// it.
void SocketManager::detachEntry(SocketInfo* entry) {
    m_plstSocketInfo->detach(entry);
    if (entry->fListen != 0) {
        unindex(m_receivers, entry->listedSocket, entry);
        entry->listedSocket = -1;
        return;
    }
    // Read from the entry as it was at listing, so this yields the same key that addSocket used.
    const APPInfo pair = entry->getAppInfo();
    unindex(m_senders, senderKey(entry->ip, pair.localAppID, pair.remoteAppID), entry);
}

// The descriptor is not tested, so a closed receiver that is still listed is found too: a caller
// waiting for the receivers to go must see it until it has left the table. An entry that refuses
// the count is passed over.
SocketInfo* SocketManager::getRecvSocket() {
    if (m_fEnabled.load() != 1) return nullptr;
    SocketInfo* found = nullptr;
    pthread_rwlock_rdlock(&m_mutexRemoveSocket);
    if (m_plstSocketInfo != nullptr) {
        const int count = m_plstSocketInfo->size();
        for (int i = 0; i < count && found == nullptr; ++i) {
            SocketInfo* entry = entryAt(m_plstSocketInfo, i);
            if (entry != nullptr && entry->fListen == 1 && entry->prepareUsing() == 1) found = entry;
        }
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return found;
}

// Ids can repeat, because a closed entry may still be listed beside a new connection with the same
// descriptor number. The scan therefore goes on past closed entries, and past a sender with that
// id, until an open receiver accepts the count.
SocketInfo* SocketManager::getRecvSocket(const std::string& id) {
    if (m_fEnabled.load() != 1) return nullptr;
    ZULOGD("before pSocketManager->lock()");
    pthread_rwlock_rdlock(&m_mutexRemoveSocket);
    ZULOGD("after pSocketManager->lock()");
    SocketInfo* found = nullptr;
    if (m_plstSocketInfo != nullptr) {
        const int count = m_plstSocketInfo->size();
        for (int i = 0; i < count && found == nullptr; ++i) {
            SocketInfo* entry = entryAt(m_plstSocketInfo, i);
            if (entry == nullptr || entry->getId() != id) continue;
            if (entry->fListen == 1) {
                if (entry->clientSocket.load() == -1) {
                    ZULOGD("pSocketInfo->clientSocket == OSAL_INVALID_SOCKET, strSock:%s", id.c_str());
                } else if (entry->prepareUsing() == 1) {
                    found = entry;
                }
            } else {
                ZULOGE("Error, socket:%s is not a receiver socket!nCount=%d, clientSocket=%d", id.c_str(), i,
                       entry->clientSocket.load());
            }
        }
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return found;
}

SocketInfo* SocketManager::getRecvSocket(long fd) {
    if (m_fEnabled.load() != 1) return nullptr;
    SocketInfo* found = nullptr;
    pthread_rwlock_rdlock(&m_mutexRemoveSocket);
    // If entry A was listed with descriptor 12 and closed, and the system gave 12 to entry B, the
    // bucket holds A, then B. A is skipped for its clientSocket of -1 and B is returned. The table
    // pointer needs no test here: the index is empty whenever there is no table.
    const auto bucket = m_receivers.find(static_cast<int>(fd));
    if (bucket != m_receivers.end()) {
        for (SocketInfo* entry : bucket->second) {
            if (entry->clientSocket.load() == -1) {
                ZULOGD("pSocketInfo->clientSocket == OSAL_INVALID_SOCKET, strSock:%ld", fd);
            } else if (entry->prepareUsing() == 1) {
                found = entry;
                break;
            }
        }
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return found;
}

// Compares pointers and does not touch the entry before it is found in the list. The result tells
// the caller whether it won the removal: of several threads dropping one entry, just one gets true
// and may delete it.
bool SocketManager::detachLocked(SocketInfo* entry) {
    if (m_plstSocketInfo == nullptr) return false;
    const int count = m_plstSocketInfo->size();
    for (int i = 0; i < count; ++i) {
        if (m_plstSocketInfo->item(i) == entry) {
            detachEntry(entry);
            return true;
        }
    }
    return false;
}

// With a closed and an open entry both under "12", the open one is removed whatever their order;
// the closed one goes only when no open one is left.
int SocketManager::removeSocket(const std::string& id) {
    if (m_fEnabled.load() != 1) {
        ZULOGE("SocketManager not started.");
        return 0;
    }
    ZULOGD("before pSocketManager->lock()");
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    const int count = m_plstSocketInfo != nullptr ? m_plstSocketInfo->size() : 0;
    ZULOGD("removing socket %s, m_plstSocketInfo->size()=%d...", id.c_str(), count);
    SocketInfo* found = nullptr;
    SocketInfo* firstClosed = nullptr;
    for (int i = 0; i < count && found == nullptr; ++i) {
        SocketInfo* entry = entryAt(m_plstSocketInfo, i);
        if (entry == nullptr || entry->getId() != id) continue;
        if (entry->clientSocket.load() != -1) {
            found = entry;
        } else if (firstClosed == nullptr) {
            firstClosed = entry;
        }
    }
    if (found == nullptr) found = firstClosed;
    if (found == nullptr) {
        ZULOGW("cannot remove socket:%s, pSocketInfo=%p", id.c_str(), static_cast<void*>(found));
        pthread_rwlock_unlock(&m_mutexRemoveSocket);
        return 0;
    }
    ZULOGD("Found socket %s, pSocketInfo=%p", id.c_str(), static_cast<void*>(found));
    const APPInfo app = found->getAppInfo();
    ZULOGD("removing socketInfo:%s, ip=%s, listen=%d, localID:remoteID=%d:%d", id.c_str(), found->ip.c_str(),
           found->fListen, app.localAppID, app.remoteAppID);
    detachEntry(found);
    ZULOGD("socket:%s removed", id.c_str());
    // Released before the close, which waits for the entry's I/O lock, and before the delete,
    // which waits for its users. From here only threads that were counted in earlier can still
    // reach the entry.
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    if (found->clientSocket.load() != -1) closeNormalSocket(found);
    delete found;  // waits for its users
    ZULOGD("socket:%s destroyed", id.c_str());
    return 1;
}

int SocketManager::removeSocket(SocketInfo* entry) {
    if (entry == nullptr) return 0;
    const std::string id = entry->getId();
    return removeSocket(id);
}

// The caller's count keeps entry alive up to finishUsing, and entry must not be used by the caller
// after this returns. The enabled flag is not tested on purpose of the count: during Stop a user
// still has to give it back here, or the delete in Stop would not end.
int SocketManager::dropSocket(SocketInfo* entry) {
    if (entry == nullptr) return 0;
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    const bool detached = detachLocked(entry);
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    if (!detached) {
        // Another thread removed it and waits for our count to go.
        entry->finishUsing();
        return 0;
    }
    // Copied because the last log line needs it after the entry is gone.
    const std::string id = entry->getId();
    ZULOGD("socket:%s removed", id.c_str());
    entry->closeDescriptor(false, true);
    // Must come before the delete, which waits until no user is left and would otherwise wait for
    // this thread's own count.
    entry->finishUsing();
    delete entry;  // waits for any other user
    ZULOGD("socket:%s destroyed", id.c_str());
    return 1;
}

// Hands out one entry per call, so that callers can close and delete it without the table lock and
// then ask again until NULL. Each call scans afresh from the end, as the list may have changed in
// between. match runs under the lock and must not call back into a method that takes it.
SocketInfo* SocketManager::detachSender(
    const std::function<bool(const SocketInfo&, const APPInfo&)>& match) {
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    SocketInfo* found = nullptr;
    if (m_plstSocketInfo != nullptr) {
        for (int i = m_plstSocketInfo->size() - 1; i >= 0 && found == nullptr; --i) {
            SocketInfo* entry = entryAt(m_plstSocketInfo, i);
            if (entry == nullptr || entry->fListen != 0) continue;
            if (match(*entry, entry->getAppInfo())) found = entry;
        }
    }
    if (found != nullptr) {
        detachEntry(found);
        const APPInfo app = found->getAppInfo();
        ZULOGD("Sender socket:%d removed, ip=%s, localID:remoteID=%d:%d", found->clientSocket.load(),
               found->ip.c_str(), app.localAppID, app.remoteAppID);
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return found;
}

// Senders are matched by their local app id, receivers by their remote one. Senders are destroyed,
// while receivers stay listed with their descriptor open and only stop sending. The result is 1
// even when nothing matched; the number removed goes to the log only.
int SocketManager::removeAppSockets(ZUInteractionType type, unsigned char localAppID) {
    if (m_fEnabled.load() != 1) {
        ZULOGE("SocketManager not started.");
        return 0;
    }
    int removed = 0;
    while (SocketInfo* found = detachSender([&](const SocketInfo&, const APPInfo& app) {
               return app.interactionType == type && app.localAppID == localAppID;
           })) {
        // The entry is already out of the table, but its I/O lock is still not waited for: the
        // shutdown brings a blocked sender back, so the delete below does not sit out a whole
        // send.
        closeSocketOptions(found, false, false, true);
        ZULOGD("socket:%s destroying", found->getId().c_str());
        delete found;  // waits for a sender inside its send
        ++removed;
    }
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    if (m_plstSocketInfo != nullptr) {
        for (int i = m_plstSocketInfo->size() - 1; i >= 0; --i) {
            SocketInfo* entry = entryAt(m_plstSocketInfo, i);
            if (entry == nullptr || entry->fListen != 1) continue;
            const APPInfo app = entry->getAppInfo();
            if (app.interactionType != type || app.remoteAppID != localAppID) continue;
            ZULOGD("Receiver socket:%d shutting down, ip=%s, localID:remoteID=%d:%d", entry->clientSocket.load(),
                   entry->ip.c_str(), app.localAppID, app.remoteAppID);
            // Runs under the table lock, hence without the I/O lock. Nothing is detached, so the
            // indexes of this loop stay valid.
            closeSocketOptions(entry, false, true, true);
        }
    }
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    ZULOGD("Socket closed number:%d, ZUInteractionType=%d, localAppID=%d", removed, type, localAppID);
    return 1;
}

// Unlike removeAppSockets this closes under the entry's I/O lock, so a step running on the
// connection ends first instead of being cut off. The wait happens after detachSender has released
// the table lock.
int SocketManager::removeRemoteAppSockets(ZUInteractionType type, const std::string& ip, int remoteAppID) {
    if (m_fEnabled.load() != 1) {
        ZULOGE("SocketManager not started.");
        return 0;
    }
    int removed = 0;
    while (SocketInfo* found = detachSender([&](const SocketInfo& entry, const APPInfo& app) {
               return entry.ip == ip && app.interactionType == type && app.remoteAppID == remoteAppID;
           })) {
        closeNormalSocket(found);
        ZULOGD("socket:%s destroying", found->getId().c_str());
        delete found;
        ++removed;
    }
    ZULOGD("Socket closed number:%d, ip=%s, ZUInteractionType=%d, localAppID=%d", removed, ip.c_str(), type,
           remoteAppID);
    return 1;
}

// Returns 0 when there is nothing to do, for a NULL or closed entry, or when the I/O lock is
// refused. shutdown takes precedence: when it is set, linger has no effect. Callers that hold the
// table lock pass noLock as true.
int SocketManager::closeSocketOptions(SocketInfo* entry, bool linger, bool shutdown, bool noLock) {
    if (entry == nullptr) {
        ZULOGW("Cannot close socket, pSocketInfo == NULL!");
        return 0;
    }
    if (entry->clientSocket.load() == -1) {
        ZULOGD("Cannot close socket, clientSocket == OSAL_INVALID_SOCKET, pSocketInfo=%s!", entry->getId().c_str());
        return 0;
    }
    if (!noLock && entry->lock() == 0) return 0;
    if (shutdown) {
        entry->shutdownSending();
    } else {
        // Without the I/O lock another thread may be inside a step on the
        // socket: shut it down so that it returns, and leave the close to
        // the last user.
        entry->closeDescriptor(linger, noLock);
    }
    if (!noLock) entry->unlock();
    return 1;
}

int SocketManager::closeTimeoutReceiverSocket(SocketInfo* entry) {
    return closeSocketOptions(entry, true, false, false);
}

int SocketManager::stopListenningReceiverSocket(SocketInfo* entry) {
    return closeSocketOptions(entry, false, true, false);
}

int SocketManager::closeNormalSocket(SocketInfo* entry) { return closeSocketOptions(entry, false, false, false); }

// The caller needs a count on entry, since this may wait for a running I/O step. The answer
// describes the moment of the test; the peer can close right after it.
int SocketManager::checkSocketAvailable(SocketInfo* entry) {
    if (entry == nullptr) return 0;
    if (entry->lock() == 0) {
        ZULOGW("Cannot lock socket:%s", entry->getId().c_str());
        return 0;
    }
    const int fd = entry->clientSocket.load();
    ZULOGD("checkSocketAvailable..., socket=%s, clientSocket=%d", entry->getId().c_str(), fd);
    const int available = (fd != -1 && OSAbstractLayer::osal_socketAvailable(fd) == 1) ? 1 : 0;
    entry->unlock();
    return available;
}

int SocketManager::closeAllSockets() {
    pthread_rwlock_wrlock(&m_mutexRemoveSocket);
    if (m_plstSocketInfo != nullptr) {
        const int count = m_plstSocketInfo->size();
        for (int i = 0; i < count; ++i) {
            SocketInfo* entry = entryAt(m_plstSocketInfo, i);
            // The count taken before the loop stays right because entries are closed but not
            // detached. They remain the table's until a removal or Stop destroys them.
            if (entry != nullptr && entry->clientSocket.load() != -1) closeSocketOptions(entry, false, false, true);
        }
    }
    ZULOGD("All sockets have been closed.");
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return 1;
}

// No table lock is held while connecting, so a slow peer delays nobody else. Two threads may
// therefore connect to the same peer at once; both connections are then listed under one key. Up
// to the creation of the entry, each failure path has to close fd itself.
SocketInfo* SocketManager::socketConnect(NetworkInfo* target, int port) {
    if (m_fEnabled.load() != 1) {
        ZULOGE("SocketManager is not started!");
        return nullptr;
    }
    if (target == nullptr || target->networkType != 1) {
        ZULOGW("Error NetworkInfo!");
        return nullptr;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ZULOGE("Cannot create socket!");
        return nullptr;
    }
    struct timeval sendTimeout;
    sendTimeout.tv_sec = ZU_SEND_TIMEOUT_SECONDS;
    sendTimeout.tv_usec = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout) != 0) {
        ZULOGE("[ZUCOMMON] Network socket setsockopt error\n");
        close(fd);
        return nullptr;
    }
    // Kept so that the blocking mode can be put back after the connect.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ZULOGE("ioctlsocket failed.errno=%d", errno);
        close(fd);
        return nullptr;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = false;
    // Accepts only a dotted IPv4 address. A host name or an IPv6 address leaves connected false
    // and ends in the common failure path, without a connect being tried.
    if (inet_pton(AF_INET, target->ip.c_str(), &address.sin_addr) == 1) {
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            // EINPROGRESS is the normal answer of a non-blocking connect, and the outcome is then
            // awaited for at most 5 seconds. Any other error is final at once.
            connected = OSAbstractLayer::osal_socketConnected(fd, ZU_CONNECT_WAIT_SECONDS) == 1;
        }
    }
    if (!connected) {
        ZULOGW("Cannot connect to %s:%d", target->ip.c_str(), port);
        close(fd);
        return nullptr;
    }
    ZULOGD("Socket connected %d, to %s:%d", fd, target->ip.c_str(), port);
    // Back to blocking mode, which the send and receive time-outs need: on a non-blocking socket a
    // call that cannot proceed returns at once instead of waiting up to its limit.
    fcntl(fd, F_SETFL, flags);
    // Every read on a sender socket is a bounded wait: without the time-out
    // the socket is of no use.
    if (streamSetTimeout(fd, true, ZU_READ_STEP_MS) != 0) {
        ZULOGE("[ZUCOMMON] Network socket setsockopt error\n");
        close(fd);
        return nullptr;
    }
    // A message and its confirmation are one exchange each way: never hold
    // the tail of a message back waiting for an acknowledgement.
    const int on = 1;
    // The result is not checked, because a connection without this option still works, only with
    // more delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    SocketInfo* entry = new (std::nothrow) SocketInfo();
    if (entry == nullptr) {
        ZULOGE("Out of memory!");
        close(fd);
        return nullptr;
    }
    // Descriptor 12 gives the id "12". The system reuses numbers after a close, so an id is unique
    // among open connections only.
    entry->setId(decimal(fd));
    entry->clientSocket = fd;
    entry->fListen = 0;
    entry->ip = target->ip;
    if (target->appInfo != nullptr) entry->setAppInfo(*target->appInfo);
    // Ip, app pair and descriptor must be set before addSocket, which tests the descriptor and
    // builds the key from the rest. The count is taken before listing too: once listed, another
    // thread can remove the entry, and without the count it could be destroyed before the caller
    // receives it.
    entry->prepareUsing();
    if (addSocket(entry) == 0) {
        // Stopped meanwhile: an unlisted entry would be lost.
        entry->finishUsing();
        delete entry;  // closes the descriptor
        return nullptr;
    }
    return entry;
}

// Gives 0 when there is no table. The number can be out of date as soon as the lock is released,
// so it must not be used as a bound for later access.
int SocketManager::size() {
    pthread_rwlock_rdlock(&m_mutexRemoveSocket);
    const int count = m_plstSocketInfo != nullptr ? m_plstSocketInfo->size() : 0;
    pthread_rwlock_unlock(&m_mutexRemoveSocket);
    return count;
}

}  // namespace Common
}  // namespace zU
