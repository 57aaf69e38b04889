// Datagram engine, send side: broadcast, multicast and directed sends, the
// per-destination send tasks and their threads, the attempts of one datagram
// with their random back-off, and the wait for its acknowledgement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "common/ByteCodec.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/base/SharedRandom.h"
#include "transport/base/TickClock.h"

namespace zU {
namespace Common {

using VESK::Common::Inet_ntoa;
using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

namespace {

// What ended a send thread's wait for work.
constexpr int ZU_WOKEN = 0;            // the wake pipe (a push or a stop)
constexpr int ZU_LINGER_OVER = 1;      // the linger's time ran out (or its poll failed)
constexpr int ZU_SOCKET_READABLE = 2;  // a datagram came during the linger

// The destination of a directed or broadcast datagram: "" is the limited
// broadcast address; anything else must be dotted IPv4 text.
bool parseDestination(const std::string& text, sockaddr_in* dest) {
    memset(dest, 0, sizeof *dest);
    dest->sin_family = AF_INET;
    dest->sin_port = htons(ZU_BROADCAST_PORT);
    if (text.empty()) {
        dest->sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return true;
    }
    return inet_pton(AF_INET, text.c_str(), &dest->sin_addr) == 1;
}

in_addr anyAddress() {
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return any;
}

bool fitsOneDatagram(int total) {
    if (total <= ZU_BCAST_MAX_SOCKET_BUFFER_SIZE) return true;
    ZULOGE("Datagram of %d bytes exceeds the %d-byte limit: not sent", total, ZU_BCAST_MAX_SOCKET_BUFFER_SIZE);
    return false;
}

}  // namespace

// ---- sends -----------------------------------------------------------------------

bool NetworkBroadcast::readyToSendTo(const NetworkInfo* info) const {
    if (!m_fRunning) {
        ZULOGD("Network is closing");
        return false;
    }
    if (info == nullptr || info->networkType != 1) {
        ZULOGE("Wrong pNetInfo->networkType!");
        return false;
    }
    return true;
}

int NetworkBroadcast::broadcast(char* data, int len, NetworkInfo* info, ZUInteractionType type, int /*port*/,
                                SocketOption opt, bool search, DataTransferEventCallBackFn cb, void* userData) {
    ZULOGD("IN broadcast");
    if (!readyToSendTo(info)) return 0;
    if (len < 0 || (data == nullptr && len > 0)) {
        ZULOGE("No data to send: %d bytes", len);
        return 0;
    }
    sockaddr_in dest;
    if (opt == ZU_SOCKET_MULTICAST) {
        parseDestination(ZU_MULTICAST_GROUP, &dest);
    } else if (!parseDestination(info->broadcastAddr, &dest)) {
        ZULOGE("Invalid destination address: %s", info->broadcastAddr.c_str());
        return 0;
    }
    const char* tag = search ? ZU_TAG_SEARCH : ZU_TAG_BROADCAST;
    const int packType = search ? ZU_UDP_PACK_SEARCH : ZU_UDP_PACK_DATA;
    const APPInfo* app = info->appInfo;
    // Peers below version 3 know no order field and send no acknowledgement.
    const bool withOrder = app == nullptr || app->version >= 3;
    const int orderLen = withOrder ? 4 : 0;
    if (!fitsOneDatagram(ZU_PACKET_HEADER_LEN + orderLen + len)) return 0;

    char* payload = new (std::nothrow) char[orderLen + len + 1];
    if (payload == nullptr) {
        ZULOGE("Out of memory!");
        return 0;
    }
    VESK::ByteWriter out(payload, static_cast<size_t>(orderLen + len));
    if (withOrder) out.putU32Be(static_cast<uint32_t>(ZU_LASTPACKET));
    if (len > 0) out.putBytes(data, static_cast<size_t>(len));
    char* message = nullptr;
    int messageLen = 0;
    const int built = allocPacket(type, app, tag, ZU_PACKET_TAG_LEN, payload, orderLen + len, &message, &messageLen);
    delete[] payload;
    if (built == 0) {
        ZULOGW("allocPacket fail!");
        return 0;
    }
    if (!withOrder && opt != ZU_SOCKET_BROADCAST && opt != ZU_SOCKET_MULTICAST) opt = ZU_SOCKET_BROADCAST;

    UDPPack pack;
    pack.packType = packType;
    pack.requestID = 0;
    pack.packetOrder = ZU_LASTPACKET;
    pack.buf = message;
    pack.bufLen = messageLen;

    if (opt == ZU_SOCKET_BROADCAST || opt == ZU_SOCKET_MULTICAST) {
        const bool ownSocket = opt == ZU_SOCKET_BROADCAST;
        // The receive socket is counted in before the running check, so that
        // Stop either sees this user or this send sees the stop.
        if (!ownSocket) {
            ++m_nReceiveSocketUsers;
            if (!m_fRunning) {
                --m_nReceiveSocketUsers;
                ZULOGD("Network is closing");
                delete[] message;
                return 0;
            }
        }
        const long sock = ownSocket ? socket(AF_INET, SOCK_DGRAM, 0) : static_cast<long>(m_nSocket);
        int result = -1;
        if (sock < 0) {
            ZULOGE("broadcastSock == OSAL_INVALID_SOCKET!");
        } else {
            int on = 1;
            if (setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
                ZULOGE("Can not set SO_BROADCAST option!");
            } else {
                result = sendUDPPacket(sock, pack, dest, false);
            }
            if (ownSocket) closeBroadcastSock(sock);
        }
        if (!ownSocket) --m_nReceiveSocketUsers;
        delete[] message;
        return result == 0 ? 1 : 0;
    }

    ZULOGD("findUDPTask %s", Inet_ntoa(dest.sin_addr).c_str());
    SendUDPDataCallBack* record = nullptr;
    if (cb != nullptr) {
        record = new (std::nothrow) SendUDPDataCallBack();
        if (record == nullptr) {
            ZULOGE("Out of memory!");
            delete[] message;
            return 0;
        }
        record->fn = cb;
        // The address text comes from the task (queueOnTask): made once per
        // destination, not per datagram.
        if (app != nullptr) record->appInfo = *app;
        record->userData = userData;
    }
    return queueOnTask(createMapKey(dest.sin_addr.s_addr, 0), dest, pack, record, true,
                       "broadcastSock == OSAL_INVALID_SOCKET!");
}

int NetworkBroadcast::searchVESKApp(char* data, int len, NetworkInfo* info, ZUInteractionType type) {
    return broadcast(data, len, info, type, m_nPort, ZU_SOCKET_BROADCAST, true, nullptr, nullptr);
}

int NetworkBroadcast::multicast(char* data, int len, NetworkInfo* info, ZUInteractionType type) {
    return broadcast(data, len, info, type, m_nPort, ZU_SOCKET_MULTICAST, false, nullptr, nullptr);
}

int NetworkBroadcast::unicastUDP(char* data, int len, NetworkInfo* info, ZUInteractionType type,
                                 DataTransferEventCallBackFn cb, void* userData) {
    return broadcast(data, len, info, type, m_nPort, ZU_SOCKET_UNICAST, false, cb, userData);
}

int NetworkBroadcast::broadcast(char* data, int len, NetworkInfo* info, ZUInteractionType type) {
    return broadcast(data, len, info, type, m_nPort, ZU_SOCKET_BROADCAST, false, nullptr, nullptr);
}

int NetworkBroadcast::unicastHugeUDP(char* data, int len, NetworkInfo* info, ZUInteractionType type) {
    return unicastHugeUDP(ZU_TAG_HUGE, data, len, info, type);
}

int NetworkBroadcast::unicastHugeUDP(const char* tag, char* data, int len, NetworkInfo* info,
                                     ZUInteractionType type) {
    ZULOGD("IN unicastHugeUDP");
    if (!readyToSendTo(info)) return 0;
    if (tag == nullptr || data == nullptr || len < 8) {
        ZULOGW("Large datagram of %d bytes lacks its request id and order: not sent", data == nullptr ? 0 : len);
        return 0;
    }
    if (!fitsOneDatagram(ZU_PACKET_HEADER_LEN + len)) return 0;
    sockaddr_in dest;
    if (!parseDestination(info->broadcastAddr, &dest)) {
        ZULOGE("Invalid destination address: %s", info->broadcastAddr.c_str());
        return 0;
    }
    UDPPack pack;
    pack.packType = ZU_UDP_PACK_HUGE;
    VESK::ByteReader head(data, 8);
    head.getU32Le(pack.requestID);
    head.getI32Le(pack.packetOrder);
    char* message = nullptr;
    int messageLen = 0;
    if (allocPacket(type, info->appInfo, tag, ZU_PACKET_TAG_LEN, data, len, &message, &messageLen) == 0) {
        ZULOGW("allocPacket fail!");
        return 0;
    }
    pack.buf = message;
    pack.bufLen = messageLen;
    // Large datagrams have no outcome callback.
    return queueOnTask(createMapKey(dest.sin_addr.s_addr, pack.requestID), dest, pack, nullptr, false,
                       "udpSocket == OSAL_INVALID_SOCKET!");
}

// ---- tasks -------------------------------------------------------------------------

int NetworkBroadcast::queueOnTask(unsigned long long key, const sockaddr_in& dest, UDPPack pack,
                                  SendUDPDataCallBack* record, bool takeOrder, const char* socketError) {
    UDPSendItem item;
    item.pack = pack;
    item.callBack = record;
    MutexLock lock(&m_mutexUDPTask);
    if (!m_fRunning) {
        ZULOGD("Network is closing");
        item.release();
        return 0;
    }
    auto it = m_mapUDPTask.find(key);
    // A stopped task is still ending: the datagram goes to a new task.
    UDPTask* task = (it != m_mapUDPTask.end() && it->second->running) ? it->second : nullptr;
    if (task == nullptr) {
        task = createUDPTask(key, dest, pack.requestID, socketError);
        if (task == nullptr) {
            item.release();
            return 0;
        }
        ZULOGD("broadcasting data to %s, bufLen=%d..", Inet_ntoa(dest.sin_addr).c_str(), pack.bufLen);
    }
    if (task->queue.size() >= ZU_UDP_TASK_MAX_QUEUED ||
        task->queuedBytes + pack.bufLen > ZU_UDP_TASK_MAX_QUEUED_BYTES) {
        ZULOGW("Send queue to %s full (%d datagrams, %ld bytes): datagram refused",
               Inet_ntoa(dest.sin_addr).c_str(), task->queue.size(), task->queuedBytes);
        item.release();
        return 0;
    }
    if (item.callBack != nullptr) item.callBack->ip = task->peerText;
    if (takeOrder) {
        const int32_t order = task->takePacketOrder();
        VESK::ByteWriter at(item.pack.buf + ZU_PACKET_HEADER_LEN, 4);
        at.putU32Be(static_cast<uint32_t>(order));
        item.pack.packetOrder = order;
        if (item.callBack != nullptr) item.callBack->packetOrder = order;
    }
    if (takeOrder && task->queue.size() == 0 && !task->busy) {
        // Nothing ahead of it: the first attempt goes out from this thread
        // at once, and the send thread only waits for the acknowledgement.
        // The task socket never blocks, and the lock held keeps Stop from
        // closing it meanwhile.
        const long sentAt = getCurrentMilliSeconds();
        const long long sentMs = getMonotonicMilliSeconds();
        if (sendDatagram(task->udpSock, item.pack.buf, item.pack.bufLen, dest, anyAddress()) > 0) {
            item.firstSentAt = sentAt;
            item.firstSentMs = sentMs;
        }
    }
    if (task->queue.push(item) == 0) {
        ZULOGE("Out of memory!");
        item.release();
        return 0;
    }
    task->queuedBytes += item.pack.bufLen;
    // A lingering thread wakes by itself for a datagram whose first attempt
    // went out (its acknowledgement, or the linger's end); a busy one looks
    // at the queue before it waits again.
    const bool sent = item.firstSentAt >= 0;
    if (task->waiting == UDPTask::ZU_TASK_SLEEPING || (task->waiting == UDPTask::ZU_TASK_LINGERING && !sent)) {
        task->wake();
    }
    return 1;
}

UDPTask* NetworkBroadcast::createUDPTask(unsigned long long key, const sockaddr_in& dest, uint32_t requestID,
                                         const char* socketError) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        ZULOGE("%s", socketError);
        return nullptr;
    }
    UDPTask* task = new (std::nothrow) UDPTask();
    SendThreadStart* start = new (std::nothrow) SendThreadStart{this, task};
    if (task == nullptr || start == nullptr || !task->openWake()) {
        ZULOGE(task == nullptr || start == nullptr ? "Out of memory!" : "Can not create the wake pipe!");
        close(sock);
        delete task;
        delete start;
        return nullptr;
    }
    // Never blocking: a send waits for room in poll, where a stop is seen.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    task->udpSock = sock;
    task->dest = dest;
    task->peerText = Inet_ntoa(dest.sin_addr);
    task->requestID = requestID;
    task->running = true;
    long thread = 0;
    if (OSAbstractLayer::osal_create_thread(&thread, &NetworkBroadcast::thread_handleUDPSendTask, start) != 0) {
        ZULOGE("Can not create thread!");
        close(sock);
        delete task;
        delete start;
        return nullptr;
    }
    task->thread = thread;
    m_mapUDPTask[key] = task;
    ++m_nSendThreads;
    return task;
}

unsigned int NetworkBroadcast::thread_handleUDPSendTask(void* arg) {
    pthread_detach(pthread_self());
    SendThreadStart* start = static_cast<SendThreadStart*>(arg);
    NetworkBroadcast* self = start->service;
    UDPTask* task = start->task;
    delete start;
    const std::string& ip = task->peerText;
    const unsigned long long key = createMapKey(task->dest.sin_addr.s_addr, task->requestID);
    const int sock = static_cast<int>(task->udpSock);

    // The linger is over (its time ran out, or a datagram came that no queued
    // one waits for): an empty queue now sends the thread to sleep.
    bool lingerOver = false;
    // The socket was seen readable: the acknowledgement wait reads at once.
    bool readable = false;
    while (self->m_fStop == 0 && task->running) {
        UDPSendItem item;
        if (!self->takeQueued(task, &item, lingerOver)) {
            const int woke = self->waitForWork(task, lingerOver);
            lingerOver = woke != ZU_WOKEN;
            readable = woke == ZU_SOCKET_READABLE;
            continue;
        }
        // A readable socket counts only for the acknowledgement of a caller's
        // attempt; anything else starts its wait afresh.
        if (item.firstSentAt < 0) readable = false;
        lingerOver = false;
        const AckWaitStart from{item.firstSentMs, readable};
        readable = false;
        const int result = task->running ? self->sendAttempts(task->udpSock, item.pack, task->dest, true, task,
                                                              item.firstSentAt, from)
                                         : -1;
        const int32_t order = item.pack.packetOrder;
        uint32_t code = ZU_DATATRANSFER_TIMEOUT;
        if (result == -2) {
            ZULOGE("udpSendData fail to %s, sock=%d.", ip.c_str(), sock);
            code = ZU_DATATRANSFER_ERROR;
        } else if (result == 0) {
            ZULOGD("udpSendData successful to %s, sock=%d..", ip.c_str(), sock);
            code = ZU_DATATRANSFER_SUCCESS;
        } else {
            ZULOGE("Lost packet order: %ld, ip: %s, sock= %d..", static_cast<long>(order), ip.c_str(), sock);
        }
        item.finish(code);
        MutexLock lock(&self->m_mutexUDPTask);
        task->busy = false;
        if (order == ZU_FINALPACKET && item.pack.packType == ZU_UDP_PACK_HUGE) {
            // The large request is over, acknowledged or given up after its
            // last attempt. The task ends only when nothing was queued behind
            // its final datagram; under the task lock, so no datagram can be
            // queued on it once it has stopped.
            if (task->queue.size() == 0) task->running = false;
        }
    }
    ZULOGD("UDPSend task exit: [ip: %s] [request ID: %ld]!", ip.c_str(), static_cast<long>(task->requestID));
    self->removeUDPTask(key, task);
    return 0;
}

bool NetworkBroadcast::takeQueued(UDPTask* task, UDPSendItem* item, bool lingerOver) {
    MutexLock lock(&m_mutexUDPTask);
    if (task->queue.pop(item) == 0) {
        task->waiting = lingerOver ? UDPTask::ZU_TASK_SLEEPING : UDPTask::ZU_TASK_LINGERING;
        return false;
    }
    task->queuedBytes -= item->pack.bufLen;
    task->busy = true;
    task->waiting = UDPTask::ZU_TASK_BUSY;
    return true;
}

int NetworkBroadcast::waitForWork(UDPTask* task, bool sleeping) {
    pollfd p[2] = {};
    p[0].fd = task->wakeFds[0];
    p[0].events = POLLIN;
    p[1].fd = static_cast<int>(task->udpSock);
    p[1].events = POLLIN;
    // Asleep the socket is not watched: a datagram left in it (a late
    // acknowledgement) waits there for the next acknowledgement wait, as it
    // would without the linger.
    const int rc = poll(p, sleeping ? 1 : 2, sleeping ? -1 : ZU_UDP_TASK_LINGER_MS);
    if (rc > 0 && (p[0].revents & POLLIN) != 0) {
        task->drainWake();
        return ZU_WOKEN;  // a push or a stop: linger afresh when the queue is empty
    }
    if (sleeping || (rc < 0 && errno == EINTR)) return ZU_WOKEN;
    // The linger's end, or the socket readable: the queue decides.
    if (rc > 0 && (p[1].revents & POLLIN) != 0) return ZU_SOCKET_READABLE;
    return ZU_LINGER_OVER;
}

void NetworkBroadcast::removeUDPTask(unsigned long long key, UDPTask* task) {
    {
        MutexLock lock(&m_mutexUDPTask);
        // Stopped under the lock: nothing can be queued on the task from now on.
        task->running = false;
        auto it = m_mapUDPTask.find(key);
        if (it != m_mapUDPTask.end() && it->second == task) {
            m_mapUDPTask.erase(it);
        } else if (it == m_mapUDPTask.end()) {
            ZULOGW("removeUDPTask not find task!");
        }
    }
    closeBroadcastSock(task->udpSock);
    // Each datagram still queued hears that it was never sent; outside the
    // lock, as every callback.
    const int ended = task->finishQueued(ZU_DATATRANSFER_ERROR);
    if (ended > 0) {
        ZULOGD("%d queued datagrams to %s ended unsent", ended, Inet_ntoa(task->dest.sin_addr).c_str());
    }
    delete task;
    MutexLock lock(&m_mutexUDPTask);
    --m_nSendThreads;
}

// ---- one datagram: attempts and acknowledgement ---------------------------------------

bool NetworkBroadcast::keepSending(const BaseUDPTask* task) const {
    return m_fRunning && (task == nullptr || task->running);
}

void NetworkBroadcast::pause(long ticks, const BaseUDPTask* task) const {
    const long from = getCurrentMilliSeconds();
    while (keepSending(task) && getTickAgeNow(from) < ticks) usleep(10000);
}

int NetworkBroadcast::waitSocket(long sock, bool forWrite, long long ms, const BaseUDPTask* task) const {
    const long long deadline = getMonotonicMilliSeconds() + ms;
    while (true) {
        if (!keepSending(task)) return -2;
        const long long left = deadline - getMonotonicMilliSeconds();
        if (left <= 0) return 0;
        // Slices of at most 100 ms, so a stop is noticed during long waits.
        pollfd p{};
        p.fd = static_cast<int>(sock);
        p.events = forWrite ? POLLOUT : POLLIN;
        const int rc = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (rc == 0) continue;
        if ((p.revents & p.events) != 0) return 1;
        return -1;  // POLLERR, POLLHUP or POLLNVAL without readiness
    }
}

int NetworkBroadcast::sendUDPPacket(const UDPPack& pack, BaseUDPTask* task, bool wait) {
    if (task == nullptr || !task->running) return -1;
    return sendAttempts(task->udpSock, pack, task->dest, wait, task, -1);
}

int NetworkBroadcast::sendUDPPacket(long sock, const UDPPack& pack, const sockaddr_in& dest, bool wait) {
    return sendAttempts(sock, pack, dest, wait, nullptr, -1);
}

int NetworkBroadcast::sendAttempts(long sock, const UDPPack& pack, const sockaddr_in& dest, bool wait,
                                   BaseUDPTask* task, long firstSentAt, AckWaitStart firstWait) {
    // The address text only where a line is written: Inet_ntoa takes a
    // process-wide lock and formats, per datagram otherwise.
    const auto destText = [&dest] { return Inet_ntoa(dest.sin_addr); };
    int failed = 0;
    while (failed < ZU_UDP_SEND_ATTEMPTS) {
        if (!keepSending(task)) return -1;
        if (sock == OSAL_INVALID_SOCKET) {
            ZULOGE("sendUDPData sendto [%s] error: %d", destText().c_str(), EBADF);
            return -2;
        }
        // The caller's thread may have made the first attempt already.
        long sentAt = firstSentAt;
        firstSentAt = -1;
        if (sentAt < 0) {
            // Sent at once; only a full socket buffer waits for room.
            sentAt = getCurrentMilliSeconds();
            const long n = sendDatagram(sock, pack.buf, pack.bufLen, dest, anyAddress());
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const int writable = waitSocket(sock, true, 10000, task);
                if (writable == -2) return -1;
                if (writable == 0) {
                    ZULOGW("waiting send data to [ip: %s] timeout!", destText().c_str());
                } else if (writable < 0) {
                    const int error = errno;
                    ZULOGD("Send data error! [ip: %s], [error no :%d]", destText().c_str(), error);
                    usleep(10000);
                }
                continue;  // not counted: the attempt starts again
            }
            if (n <= 0) {
                const int error = errno;
                ZULOGE("sendUDPData sendto [%s] error: %d", destText().c_str(), error);
                return -2;
            }
        }
        if (pack.packetOrder == ZU_LASTPACKET || !wait) return 0;
        // Only the first attempt can have been the caller's.
        const AckWaitStart start = firstWait;
        firstWait = AckWaitStart{};
        if (checkUDPAck(sock, pack, dest, 1, task, start) >= 0) {
            const long cost = getTickAgeNow(sentAt);
            ZULOGD("checkUDPAck [%s] ok and cost time %ld ms.", destText().c_str(), cost);
            if (cost > 1000) {
                // A slow peer: give it time before the next datagram.
                const long extra = static_cast<long>(static_cast<double>(cost) * 1.125);
                ZULOGD("[%s] cost time [%ld] ", destText().c_str(), extra);
                pause(extra, task);
            }
            return 0;
        }
        ++failed;
        ZULOGD("Cannot get UDP ack for sock:%d, ip: %s retry remains:%d", static_cast<int>(sock), destText().c_str(),
               ZU_UDP_SEND_ATTEMPTS - failed);
        // 1 .. 2^k - 1 steps of 50 ticks after the k-th failure.
        const double span = static_cast<double>((1L << failed) - 1);
        const long steps = static_cast<long>(span * static_cast<double>(drawSharedRandom()) / 2147483648.0 + 1.0);
        ZULOGD("[%s] retry need wait time: [%ld] ", destText().c_str(), steps * 50);
        pause(steps * 50, task);
    }
    return -1;
}

int NetworkBroadcast::checkUDPAck(long sock, const UDPPack& pack, const sockaddr_in& dest, int waitSeconds,
                                  BaseUDPTask* task, AckWaitStart start) {
    const bool echo = pack.packType == ZU_UDP_PACK_DATA || pack.packType == ZU_UDP_PACK_SEARCH;
    const char* tag = echo ? ZU_TAG_ECHO : (pack.packType == ZU_UDP_PACK_HUGE ? ZU_TAG_HUGE_ACK : ZU_TAG_CONTENT_ACK);
    // The bytes an acknowledgement needs for the fields read from it.
    const int needed = ZU_PACKET_HEADER_LEN + (echo ? 4 : 8);
    char buf[ZU_BCAST_MAX_SOCKET_BUFFER_SIZE];
    int window = waitSeconds;
    // The wait counts from the attempt, also when the caller's thread made it.
    long long deadline = (start.sentMs >= 0 ? start.sentMs : getMonotonicMilliSeconds()) +
                         static_cast<long long>(window) * 1000;
    bool readable = start.readable;
    while (true) {
        const int ready = readable ? 1 : waitSocket(sock, false, deadline - getMonotonicMilliSeconds(), task);
        readable = false;
        if (ready == -2) return -1;
        if (ready == 0) {
            ZULOGW("broadcast time out, socket=%d!", static_cast<int>(sock));
            return -1;
        }
        if (ready < 0) {
            ZULOGW("Socket fail! error=%d", errno);
            return -1;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(static_cast<int>(sock), buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            ZULOGW("osal_recvfrom fail! error=%d", errno);
            return -1;
        }
        if (from.sin_addr.s_addr != dest.sin_addr.s_addr || from.sin_port != dest.sin_port) {
            ZULOGW("Acknowledgement from %s:%d ignored: the datagram went to %s:%d",
                   Inet_ntoa(from.sin_addr).c_str(), ntohs(from.sin_port), Inet_ntoa(dest.sin_addr).c_str(),
                   ntohs(dest.sin_port));
            continue;
        }
        if (n < needed) {
            ZULOGW("Acknowledgement of %d bytes from %s is too short: ignored", static_cast<int>(n),
                   Inet_ntoa(from.sin_addr).c_str());
            continue;
        }
        if (!hasPacketTag(buf, tag)) {
            const int shown = loggableLength(static_cast<long>(n), static_cast<int>(sizeof buf));
            ZULOGE("Network error while receving response for recvBuf=%.*s, socket=%d!", shown, buf,
                   static_cast<int>(sock));
            return -1;
        }
        VESK::ByteReader fields(buf + ZU_PACKET_HEADER_LEN, static_cast<size_t>(needed - ZU_PACKET_HEADER_LEN));
        if (!echo) {
            uint32_t requestID = 0;
            fields.getU32Be(requestID);
            if (requestID != pack.requestID) {
                ZULOGD("nRecvRequestID != nRequestID, socket=%d, nRecvRequestID: %ld, nRequestID: %ld",
                       static_cast<int>(sock), static_cast<long>(requestID), static_cast<long>(pack.requestID));
                return -1;
            }
        }
        uint32_t raw = 0;
        fields.getU32Be(raw);
        const int32_t order = static_cast<int32_t>(raw);
        if (order == ZU_CANCELPACKET) {
            ZULOGD("received cancel request from socket=%d,  packetOrder: %ld", static_cast<int>(sock),
                   static_cast<long>(order));
            return 0;
        }
        if (order == pack.packetOrder) {
            ZULOGD("received confirm from socket=%d,  packetOrder: %ld", static_cast<int>(sock),
                   static_cast<long>(order));
            return 1;
        }
        ZULOGD("nRecvPacketOrder != packetOrder, socket=%d, recvPacketOrder: %ld, packetOrder: %ld",
               static_cast<int>(sock), static_cast<long>(order), static_cast<long>(pack.packetOrder));
        // A late acknowledgement of an earlier datagram: wait longer for this one.
        if (window > 20) {
            ZULOGD("timeout exceed normal time, socket=%d, packetOrder: %ld!", static_cast<int>(sock),
                   static_cast<long>(pack.packetOrder));
            return -1;
        }
        window += 5;
        deadline = getMonotonicMilliSeconds() + static_cast<long long>(window) * 1000;
    }
}

}  // namespace Common
}  // namespace zU
