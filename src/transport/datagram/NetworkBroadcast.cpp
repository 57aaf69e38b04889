// Datagram engine: life, the receive socket and thread, the timer thread,
// the order and directory maps and stopping tasks.
#include "transport/datagram/NetworkBroadcast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/FileUtils.h"
#include "transport/base/NetworkDevice.h"

namespace zU {
namespace Common {

using VESK::Common::Inet_ntoa;
using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

NetworkBroadcast::NetworkBroadcast()
    : m_nSendThreads(0), m_timerThread(0), m_fRunning(false), m_nReceiveSocketUsers(0) {
    // The locks live as long as the object, so a sender or a send thread
    // that is still ending never meets a destroyed lock.
    OSAbstractLayer::osal_init_mutex(&m_mutexUDPTask);
    OSAbstractLayer::osal_init_mutex(&m_mutexLastPacketOrder);
    OSAbstractLayer::osal_init_mutex(&m_mutexContentDirectory);
    OSAbstractLayer::osal_init_cond(&m_semCheckTimer);
    memset(m_recvBuf, 0, sizeof m_recvBuf);
    m_replySource.s_addr = htonl(INADDR_ANY);
}

NetworkBroadcast::~NetworkBroadcast() {
    Stop();
    // Receptions of a service that never started (fed by handleDatagram).
    stopContentTasks(true, 0);
    OSAbstractLayer::osal_destroy_cond(&m_semCheckTimer);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexContentDirectory);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexLastPacketOrder);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexUDPTask);
}

int NetworkBroadcast::Start(int port) {
    if (isStarted()) {
        ZULOGW("Worker already started!");
        return 0;
    }
    const int listening = NetworkClass::Start(port);
    if (!isStarted()) return 0;  // no receive thread: nothing to run or stop
    m_fRunning = true;
    startContentCheckTimer();
    return listening;
}

void NetworkBroadcast::Stop() {
    if (!isStarted()) return;
    ZULOGD("Destroying NetworkBroadcast");
    m_fRunning = false;
    // A multicast send that saw the service running finishes with the
    // receive socket before it is closed; later ones see the stop.
    while (m_nReceiveSocketUsers.load() > 0) usleep(1000);
    // Shutting the receive side down ends the receive thread's wait at once
    // (it would otherwise see the stop only at the end of its 1 s wait); the
    // thread is joined and only then the socket closed, so the thread never
    // reads from a closed or reused descriptor.
    m_fStop = 1;
    const int receiving = m_nSocket.load();
    if (receiving != -1) shutdown(receiving, SHUT_RD);
    NetworkClass::Stop();
    OSAbstractLayer::osal_unlock_cond(&m_semCheckTimer);
    if (m_timerThread != 0) {
        OSAbstractLayer::osal_join_thread(&m_timerThread);
        m_timerThread = 0;
    }
    stopAllUDPTask();
    // Each send thread removes its task and frees its datagrams itself.
    while (getSendThreadCount() > 0) usleep(1000);
    {
        MutexLock lock(&m_mutexLastPacketOrder);
        m_mapLastPacketOrder.clear();
        m_mapLastPacketOrderKeys.clear();
    }
    // A signal that the timer thread did not consume must not shorten the
    // first wait after a restart.
    while (sem_trywait(&m_semCheckTimer) == 0) {
    }
    ZULOGD("NetworkBroadcast destroyed.");
}

// ---- receive thread ----------------------------------------------------------

int NetworkBroadcast::openReceiveSocket() {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        ZULOGE("Cannot create datagram socket: %s", strerror(errno));
        return -1;
    }
    m_nSocket = sock;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ZULOGW("Socket option SO_REUSEADDR not supported!");
    }
    // The address each datagram was sent to, so that its acknowledgement
    // leaves from that address and not from the interface's first one.
    if (setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        ZULOGW("Socket option IP_PKTINFO not supported!");
    }
    int rcvbuf = ZU_BCAST_SOCKET_RCVBUF;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
        ZULOGW("Socket option SO_RCVBUF not supported!");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(m_nPort));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int s = m_nSocket.exchange(-1);
        if (s != -1) close(s);
        ZULOGE("[ZUCOMMON] Network broadcast bind error\n");
        return -1;
    }

    NetworkDevice* device = new (std::nothrow) NetworkDevice();
    if (device == nullptr) {
        ZULOGE("Out of memory!");
        return -1;
    }
    VESK::Common::Aggregate* interfaces = device->getNetworkInfo();
    const int count = interfaces != nullptr ? interfaces->size() : 0;
    ZULOGD("networkInfo->size=%d", count);
    for (int i = 0; i < count; ++i) {
        NetworkInfo* info = static_cast<NetworkInfo*>(interfaces->item(i));
        if (info == nullptr) continue;
        ip_mreq membership{};
        inet_pton(AF_INET, ZU_MULTICAST_GROUP, &membership.imr_multiaddr);
        if (inet_pton(AF_INET, info->ip.c_str(), &membership.imr_interface) != 1 ||
            setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            ZULOGW("[ZUCOMMON] cannot listen multicast packets for %s, error:%d. please use broadcast only",
                   info->ip.c_str(), errno);
        } else {
            ZULOGD("[ZUCOMMON] multicast ok for %s", info->ip.c_str());
        }
    }
    delete device;

    const unsigned char ttl = 5;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        ZULOGW("Socket option IP_MULTICAST_TTL not supported!");
    }
    const unsigned char loop = 1;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        ZULOGW("Socket option IP_MULTICAST_LOOP not supported!");
    }
    const int unicastTtl = 32;
    if (setsockopt(sock, IPPROTO_IP, IP_TTL, &unicastTtl, sizeof unicastTtl) != 0) {
        ZULOGW("Socket option IP_TTL not supported, error no: %d!", errno);
    }
    return sock;
}

void NetworkBroadcast::execute(void* param) {
    sem_t* started = nullptr;
    ThreadStartInfo::take(param, nullptr, &started);
    usleep(1000);
    const int sock = openReceiveSocket();
    // Without a socket the thread ends without the start signal: Start's
    // wait runs out and the service only sends.
    if (sock < 0) return;
    tryFixResetBug(sock);
    ZULOGD("Broadcast Listening...\n");
    if (started != nullptr) OSAbstractLayer::osal_unlock_cond(started);
    receiveLoop(sock);
    // After a receive error the loop ends on its own: a multicast send that
    // took the socket before it was cleared finishes with it first.
    const int s = m_nSocket.exchange(-1);
    while (m_nReceiveSocketUsers.load() > 0) usleep(1000);
    if (s != -1) close(s);
    ZULOGD("Broadcast Finish...\n");
}

void NetworkBroadcast::receiveLoop(int sock) {
    // The receive itself is the wait for the next datagram: one system call
    // per datagram, whether they stream in (each queued one is taken at
    // once) or come one at a time (no poll before each). Stop shuts the
    // socket's receive side down, which ends the wait at once; the one-second
    // time-out is the fallback. Without the
    // time-out the receive does not wait, and the loop polls when none is
    // queued.
    timeval second{1, 0};
    m_fReceiveTimed = setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0;
    while (m_nSocket != -1 && m_fStop == 0) {
        sockaddr_in from{};
        in_addr local{};
        const long n = receiveDatagram(sock, m_recvBuf, ZU_BCAST_MAX_SOCKET_BUFFER_SIZE, &from, &local);
        if (m_fStop != 0) break;  // a stop shut the socket down
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A second without a datagram, or none queued.
                if (!m_fReceiveTimed && OSAbstractLayer::osal_socketReadable(sock, 1, 0) < 0) {
                    ZULOGW("Socket fail! error=%d", errno);
                    break;
                }
                continue;
            }
            if (errno == EINTR) continue;
            ZULOGE("recvfrom error: %d\n", errno);
            break;
        }
        m_replySource = local;
        processDatagram(m_recvBuf, sizeof m_recvBuf, static_cast<int>(n), from);
        m_replySource.s_addr = htonl(INADDR_ANY);
    }
}

long NetworkBroadcast::receiveDatagram(int sock, char* buf, int size, sockaddr_in* from, in_addr* local) {
    iovec io{buf, static_cast<size_t>(size)};
    // Room for one IP_PKTINFO message, aligned as the system wants it.
    union {
        char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
        cmsghdr align;
    } control;
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    // MSG_TRUNC: the result is the datagram's real length, so one larger
    // than the buffer is seen as such instead of being taken cut short.
    // Without a receive time-out on the socket, none queued is EAGAIN at
    // once, and the caller waits.
    const ssize_t n = recvmsg(sock, &msg, MSG_TRUNC | (m_fReceiveTimed ? 0 : MSG_DONTWAIT));
    local->s_addr = htonl(INADDR_ANY);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            // The local address that answers this destination (the address
            // itself for a unicast datagram, the interface's for a broadcast).
            *local = info.ipi_spec_dst;
        }
    }
    return static_cast<long>(n);
}

// ---- timer thread ----------------------------------------------------------

unsigned int NetworkBroadcast::thread_checkTimer(void* broadcast) {
    NetworkBroadcast* self = static_cast<NetworkBroadcast*>(broadcast);
    while (self->m_fRunning) {
        self->checkSendContentTaskTimer();
        OSAbstractLayer::osal_lock_cond_ms(&self->m_semCheckTimer, 500);
    }
    ZULOGD("thread_checkTimer exit!");
    return 0;
}

void NetworkBroadcast::startContentCheckTimer() {
    if (m_timerThread != 0) return;
    // Joinable, so that Stop knows the thread is gone before the object is.
    if (OSAbstractLayer::osal_create_thread(&m_timerThread, &NetworkBroadcast::thread_checkTimer, this) != 0) {
        m_timerThread = 0;
        ZULOGE("can not start content check timer!");
    }
}

// ---- last orders ---------------------------------------------------------------

int32_t NetworkBroadcast::findLastPacketOrder(unsigned long long key) {
    MutexLock lock(&m_mutexLastPacketOrder);
    auto it = m_mapLastPacketOrder.find(key);
    return it == m_mapLastPacketOrder.end() ? -1 : it->second.order;
}

void NetworkBroadcast::addLastPacketOrder(unsigned long long key, int32_t order) {
    MutexLock lock(&m_mutexLastPacketOrder);
    auto it = m_mapLastPacketOrder.find(key);
    LastPacketOrder& entry = it != m_mapLastPacketOrder.end() ? it->second : insertLastPacketOrder(key);
    const unsigned long long use = entry.lastUse;
    entry = LastPacketOrder();
    entry.order = order;
    entry.stepFrom = order;
    entry.lastUse = use;
}

size_t NetworkBroadcast::getLastPacketOrderCount() {
    MutexLock lock(&m_mutexLastPacketOrder);
    return m_mapLastPacketOrder.size();
}

NetworkBroadcast::LastPacketOrder& NetworkBroadcast::insertLastPacketOrder(unsigned long long key) {
    const uint32_t address = static_cast<uint32_t>(key & 0xFFFFFFFFULL);
    if (m_mapLastPacketOrderKeys[address] >= ZU_MAX_LAST_PACKET_ORDERS_PER_ADDRESS) {
        dropLeastRecentQuarter(true, address);
    }
    if (m_mapLastPacketOrder.size() >= ZU_MAX_LAST_PACKET_ORDERS) dropLeastRecentQuarter(false, 0);
    ++m_mapLastPacketOrderKeys[address];
    LastPacketOrder& entry = m_mapLastPacketOrder[key];
    entry.lastUse = ++m_nLastPacketOrderUses;
    return entry;
}

void NetworkBroadcast::dropLeastRecentQuarter(bool oneAddress, uint32_t address) {
    auto counted = [&](unsigned long long key) {
        return !oneAddress || static_cast<uint32_t>(key & 0xFFFFFFFFULL) == address;
    };
    std::vector<unsigned long long> uses;
    for (const auto& kv : m_mapLastPacketOrder) {
        if (counted(kv.first)) uses.push_back(kv.second.lastUse);
    }
    if (uses.empty()) return;
    const size_t quarter = uses.size() / 4 > 0 ? uses.size() / 4 : 1;
    unsigned long long oldestKept = ~0ULL;
    if (quarter < uses.size()) {
        std::nth_element(uses.begin(), uses.begin() + static_cast<long>(quarter), uses.end());
        oldestKept = uses[quarter];
    }
    size_t dropped = 0;
    for (auto it = m_mapLastPacketOrder.begin(); it != m_mapLastPacketOrder.end();) {
        auto next = std::next(it);
        if (counted(it->first) && it->second.lastUse < oldestKept) {
            eraseLastPacketOrder(it);
            ++dropped;
        }
        it = next;
    }
    ZULOGW("Packet order table full%s: %d least recently used entries dropped",
           oneAddress ? " for one sender" : "", static_cast<int>(dropped));
}

void NetworkBroadcast::eraseLastPacketOrder(std::map<unsigned long long, LastPacketOrder>::iterator it) {
    auto count = m_mapLastPacketOrderKeys.find(static_cast<uint32_t>(it->first & 0xFFFFFFFFULL));
    if (count != m_mapLastPacketOrderKeys.end() && --count->second == 0) m_mapLastPacketOrderKeys.erase(count);
    m_mapLastPacketOrder.erase(it);
}

int NetworkBroadcast::updateLastPacketOrder(unsigned long long key, int32_t order) {
    MutexLock lock(&m_mutexLastPacketOrder);
    auto it = m_mapLastPacketOrder.find(key);
    if (it == m_mapLastPacketOrder.end()) return 0;
    it->second.order = order;
    it->second.stepFrom = order;
    it->second.beyondGap.clear();
    it->second.anchored = false;
    return 1;
}

void NetworkBroadcast::removeLastPacketOrder(unsigned long long key) {
    MutexLock lock(&m_mutexLastPacketOrder);
    auto it = m_mapLastPacketOrder.find(key);
    if (it != m_mapLastPacketOrder.end()) eraseLastPacketOrder(it);
}

// ---- send tasks ----------------------------------------------------------------

bool NetworkBroadcast::hasUDPTask(unsigned long long key) {
    MutexLock lock(&m_mutexUDPTask);
    return m_mapUDPTask.find(key) != m_mapUDPTask.end();
}

int NetworkBroadcast::getUDPTaskCount() {
    MutexLock lock(&m_mutexUDPTask);
    return static_cast<int>(m_mapUDPTask.size());
}

int NetworkBroadcast::getSendThreadCount() {
    MutexLock lock(&m_mutexUDPTask);
    return m_nSendThreads;
}

void NetworkBroadcast::markTasksStopped(bool all, uint32_t address) {
    MutexLock lock(&m_mutexUDPTask);
    for (auto& entry : m_mapUDPTask) {
        if (all || static_cast<uint32_t>(entry.first & 0xFFFFFFFFULL) == address) {
            entry.second->running = false;
            // An idle send thread notices at once, whatever the wall clock does.
            entry.second->wake();
        }
    }
}

void NetworkBroadcast::stopUDPTask(const std::string& ip) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
        ZULOGW("stopUDPTask: %s is not an IPv4 address", ip.c_str());
        return;
    }
    markTasksStopped(false, address.s_addr);
    stopContentTasks(false, address.s_addr);
}

void NetworkBroadcast::stopAllUDPTask() {
    markTasksStopped(true, 0);
    stopContentTasks(true, 0);
}

// ---- receive directories ---------------------------------------------------------

int NetworkBroadcast::setContentDirectory(const std::string& dir, ZUInteractionType type,
                                          const APPInfo* app) {
    ZULOGD("Receive directory:%s, type=%d, localAppID=%d", dir.c_str(), type,
           app != nullptr ? app->localAppID : -1);
    if (app == nullptr) return 0;
    std::string path = dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += "/";
    if (createDirectory(path) == 0) {
        ZULOGW("Cannot create directory:%s", path.c_str());
        return 0;
    }
    MutexLock lock(&m_mutexContentDirectory);
    m_mapContentDirectory[(type << 8) | app->localAppID] = path;
    return 1;
}

int NetworkBroadcast::getContentDirectory(ZUInteractionType type, const APPInfo* app, std::string& out) {
    if (app == nullptr) return 0;
    MutexLock lock(&m_mutexContentDirectory);
    auto it = m_mapContentDirectory.find((type << 8) | app->localAppID);
    if (it == m_mapContentDirectory.end()) return 0;
    out = it->second;
    return 1;
}

// ---- sockets ---------------------------------------------------------------------

void NetworkBroadcast::closeBroadcastSock(long sock) { thread_closeSock(reinterpret_cast<void*>(sock)); }

unsigned int NetworkBroadcast::thread_closeSock(void* sock) {
    const int s = static_cast<int>(reinterpret_cast<long>(sock));
    if (close(s) != 0) ZULOGW("Error while closing socket:%d, error=%d", s, errno);
    return 0;
}

void NetworkBroadcast::tryFixResetBug(long /*sock*/) {}

long NetworkBroadcast::sendDatagram(long sock, const char* buf, int len, const sockaddr_in& to, in_addr source) {
    if (sock == -1) return len;
    if (source.s_addr == htonl(INADDR_ANY)) {
        return sendto(static_cast<int>(sock), buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    iovec io{const_cast<char*>(buf), static_cast<size_t>(len)};
    union {
        char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
        cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = source;
    memcpy(CMSG_DATA(c), &info, sizeof info);
    return sendmsg(static_cast<int>(sock), &msg, MSG_NOSIGNAL);
}

}  // namespace Common
}  // namespace zU
