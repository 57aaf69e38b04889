// Datagram engine, UDP content transfer, receiving side: "zUCon" datagrams
// become reception tasks (first packet) or queued packets (the rest); each
// task's thread puts the packets in order through its reorder ring, writes
// them, and acknowledges what it wrote.
//
// Every datagram is checked before a field is read: the header's payload
// length must lie within what arrived, the fixed part and the name within
// the payload, and a first packet must carry the whole description. The
// name must be one that stays in the receive directory. A reception that
// cannot write (no receive directory, no room, the file cannot be made, a
// short write) answers the cancel order -3 at once, and nothing is
// acknowledged before it is written.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/ByteCodec.h"
#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/ContentPacketCodec.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/base/FileUtils.h"
#include "transport/datagram/NetworkBroadcast.h"
#include "transport/base/ReceivedName.h"
#include "transport/datagram/RecvContentTask.h"
#include "transport/base/TickClock.h"
#include "transport/base/TransferProgressStep.h"
#include "transport/datagram/UdpContentWire.h"

namespace zU {
namespace Common {

using VESK::Common::Content;
using VESK::Common::Inet_ntoa;
using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

namespace {

struct RecvThreadArg {
    NetworkBroadcast* service;
    std::shared_ptr<RecvContentTask> task;
};

// Acknowledgements a batch holds at most before it is flushed and sent: a
// steady stream still hears of its packets within a few tens of them.
constexpr size_t ZU_RECV_ACK_BATCH = 16;

std::atomic<void (*)()> g_finalAcksHook{nullptr};

// The acknowledgements of one batch, written into one array from a message
// made once for the task (only the order differs from one to the next) and
// handed to the system in one call.
class AckBatch {
public:
    AckBatch(uint32_t id, const APPInfo& app) {
        uint8_t payload[8];
        VESK::ByteWriter out(payload, sizeof payload);
        out.putU32Be(id);
        out.putU32Be(0);
        char* message = nullptr;
        int len = 0;
        if (allocPacket(app.interactionType, &app, ZU_TAG_CONTENT_ACK, ZU_PACKET_TAG_LEN,
                        reinterpret_cast<const char*>(payload), 8, &message, &len) == 1 &&
            len == kLen) {
            memcpy(m_template, message, kLen);
            m_ready = true;
        }
        delete[] message;
    }
    bool ready() const { return m_ready; }
    // Sends the orders, in their order, to to from sock: false when the
    // system refused them.
    bool send(int sock, const std::vector<int32_t>& orders, const sockaddr_in& to) {
        for (size_t at = 0; at < orders.size(); at += ZU_RECV_ACK_BATCH) {
            const size_t left = orders.size() - at;
            if (!sendSome(sock, orders.data() + at, left < ZU_RECV_ACK_BATCH ? left : ZU_RECV_ACK_BATCH, to)) {
                return false;
            }
        }
        return true;
    }

private:
    bool sendSome(int sock, const int32_t* orders, size_t n, const sockaddr_in& to) {
        for (size_t i = 0; i < n; ++i) {
            memcpy(m_messages[i], m_template, kLen);
            VESK::ByteWriter(reinterpret_cast<uint8_t*>(m_messages[i]) + kLen - 4, 4)
                .putU32Be(static_cast<uint32_t>(orders[i]));
            m_iov[i].iov_base = m_messages[i];
            m_iov[i].iov_len = kLen;
            m_headers[i] = mmsghdr{};
            m_headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            m_headers[i].msg_hdr.msg_namelen = sizeof to;
            m_headers[i].msg_hdr.msg_iov = &m_iov[i];
            m_headers[i].msg_hdr.msg_iovlen = 1;
        }
        for (size_t done = 0; done < n;) {
            const int sent = sendmmsg(sock, m_headers + done, static_cast<unsigned int>(n - done), MSG_NOSIGNAL);
            if (sent <= 0) {
                if (sent < 0 && errno == EINTR) continue;
                ZULOGE("broadcast sendto error: %d", errno);
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    static constexpr int kLen = ZU_PACKET_HEADER_LEN + 8;
    char m_template[kLen] = {};
    bool m_ready = false;
    char m_messages[ZU_RECV_ACK_BATCH][kLen];
    iovec m_iov[ZU_RECV_ACK_BATCH];
    mmsghdr m_headers[ZU_RECV_ACK_BATCH];
};

// Sends the acknowledgements that a reception's thread hands over, in the
// order handed over, from a thread of its own. Each acknowledgement takes
// the whole path to the sender within its system call, about as long as the
// data packet it answers took to arrive: on the reception's thread it would
// halve what that thread can write. Only orders already written are handed
// over, so nothing is acknowledged that was not written. Without a thread
// (it could not be started) they are sent at once by the caller.
class AckSender {
public:
    using Send = std::function<void(const std::vector<int32_t>&)>;
    explicit AckSender(Send send) : m_send(std::move(send)) {
        try {
            m_thread = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
            ZULOGW("No thread for the acknowledgements: the reception sends them itself");
        }
    }
    // Sends what is still handed over, then ends the thread.
    ~AckSender() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) m_thread.join();
    }
    AckSender(const AckSender&) = delete;
    AckSender& operator=(const AckSender&) = delete;

    // Takes the orders (orders is left empty).
    void post(std::vector<int32_t>& orders) {
        if (orders.empty()) return;
        if (!m_thread.joinable()) {
            m_send(orders);
            orders.clear();
            return;
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_pending.insert(m_pending.end(), orders.begin(), orders.end());
            wake = m_waiting;
        }
        orders.clear();
        if (wake) m_wake.notify_one();
    }
    // Returns once everything handed over has been sent, so that what the
    // caller sends next follows it.
    void drain() {
        std::unique_lock<std::mutex> hold(m_lock);
        m_idle.wait(hold, [this] { return m_pending.empty() && !m_sending; });
    }

private:
    void loop() {
        std::vector<int32_t> orders;
        std::unique_lock<std::mutex> hold(m_lock);
        while (true) {
            if (m_pending.empty()) {
                m_idle.notify_all();
                if (m_stop) return;
                m_waiting = true;
                m_wake.wait(hold);
                m_waiting = false;
                continue;
            }
            orders.swap(m_pending);
            m_sending = true;
            hold.unlock();
            m_send(orders);
            orders.clear();
            hold.lock();
            m_sending = false;
        }
    }

    Send m_send;
    std::mutex m_lock;
    std::condition_variable m_wake;  // orders handed over, or the end
    std::condition_variable m_idle;  // everything handed over was sent
    std::vector<int32_t> m_pending;
    bool m_waiting = false;
    bool m_sending = false;
    bool m_stop = false;
    std::thread m_thread;
};

sockaddr_in atServicePort(sockaddr_in a) {
    a.sin_port = htons(ZU_BROADCAST_PORT);
    return a;
}

}  // namespace

int NetworkBroadcast::replyContentAck(bool nak, uint32_t id, int32_t order, const APPInfo& app,
                                      const sockaddr_in& to) {
    if (app.version <= 2) {
        ZULOGD("Old versioned VESK server:%d, confirmation feature not supported.", app.version);
        return 1;
    }
    uint8_t payload[8];
    VESK::ByteWriter out(payload, sizeof payload);
    out.putU32Be(id);
    out.putU32Be(static_cast<uint32_t>(order));
    char* message = nullptr;
    int messageLen = 0;
    if (allocPacket(app.interactionType, &app, nak ? ZU_TAG_CONTENT_NAK : ZU_TAG_CONTENT_ACK, ZU_PACKET_TAG_LEN,
                    reinterpret_cast<const char*>(payload), 8, &message, &messageLen) == 0) {
        ZULOGW("allocPacket fail!");
        return 1;
    }
    in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    int result = 1;
    if (sendDatagram(m_nSocket, message, messageLen, to, any) <= 0) {
        ZULOGE("broadcast sendto error: %d", errno);
        result = 0;
    }
    delete[] message;
    return result;
}

void NetworkBroadcast::processContentPacket(char* buf, int bufSize, int len, const sockaddr_in& from) {
    // Made for log lines only: formatting the address for every data packet
    // would cost the receive thread more than reading it.
    auto ip = [&from] { return Inet_ntoa(from.sin_addr); };
    if (buf == nullptr || len > bufSize || len < ZU_PACKET_HEADER_LEN + ZU_UDP_CONTENT_FIXED) {
        ZULOGW("zUCon datagram of %d bytes from %s is too short: dropped", len, ip().c_str());
        return;
    }
    char tag[ZU_PACKET_TAG_LEN];
    unsigned short payloadLen = 0;
    unsigned short version = 0;
    ZUInteractionType type = 0;
    APPInfo app;
    parsezUPacketHeader(buf, len, tag, &payloadLen, &version, &type, &app);
    ZULOGD("For receiver processContentPacket: nMsgLen=%d, nDataLen=%d", payloadLen, len - ZU_PACKET_HEADER_LEN);
    const int end = ZU_PACKET_HEADER_LEN + payloadLen;
    if (end > len || payloadLen < ZU_UDP_CONTENT_FIXED) {
        ZULOGW("zUCon from %s: payload length %d does not fit the %d bytes that arrived: dropped", ip().c_str(),
               payloadLen, len);
        return;
    }
    if (app.remoteAppID == 0) app.remoteAppID = getHandleOldLocalID(type);
    uint32_t id = 0;
    int32_t order = 0;
    uint8_t n = 0;
    VESK::ByteReader fields(buf + ZU_PACKET_HEADER_LEN, ZU_UDP_CONTENT_FIXED);
    fields.getU32Le(id);
    fields.getI32Le(order);
    fields.getU8(n);
    const int nameAt = ZU_PACKET_HEADER_LEN + ZU_UDP_CONTENT_FIXED;
    if (nameAt + n > end) {
        ZULOGW("zUCon from %s: a name of %d bytes does not fit the payload: dropped", ip().c_str(), n);
        return;
    }
    auto name = [&] { return std::string(buf + nameAt, n); };
    ZULOGD("Processing content packet: contentName: %s, TaskID: %ld, recvPacketOrder: %ld", name().c_str(),
           static_cast<long>(id), static_cast<long>(order));
    const int dataAt = nameAt + n;
    const unsigned long long key = createMapKey(from.sin_addr.s_addr, id);
    std::shared_ptr<RecvContentTask> task;
    int32_t finalOrder = 0;
    {
        MutexLock lock(&m_content.recvMutex);
        auto it = m_content.recvTasks.find(key);
        if (it != m_content.recvTasks.end()) task = it->second;
        auto done = m_content.finished.find(key);
        if (done != m_content.finished.end()) finalOrder = done->second;
    }
    if (order == 0) {
        if (dataAt + ZU_CONTENT_DESCRIPTION_LEN > end) {
            ZULOGW("zUCon first packet from %s without its description: dropped", ip().c_str());
            return;
        }
        // The next content of the task may come while the reception of the
        // one before, complete, is still leaving the table: it starts at once
        // instead of waiting for the sender's repetition.
        if (task && task->fFinalAcksSent && decodeContentPacket(buf + dataAt).index != task->contentPacket.index) {
            task.reset();
        }
        if (task) {
            // The sender repeats its first packet when our answer was lost.
            if (task->nRcvLastAckOrder == 0) {
                replyContentAck(false, id, 0, task->appInfo, atServicePort(from));
                ZULOGD("Have added receive content Task: nTaskID=%ld, pathName=%s, ip=%s", static_cast<long>(id),
                       task->pathName.c_str(), ip().c_str());
            }
            return;
        }
        createRecvContentTask(key, buf + nameAt, n, buf + dataAt, from, app, type, id);
        return;
    }
    if (!task && finalOrder != 0 && order > 0) {
        ZULOGD("Packet %ld of the completed task %ld: final acknowledgement again", static_cast<long>(order),
               static_cast<long>(id));
        replyContentAck(false, id, finalOrder, app, atServicePort(from));
        return;
    }
    if (!task) {
        ZULOGE("Do not find receive task: nTaskID=%ld, pathName=%s, ip=%s, recvPacketOrder=%ld",
               static_cast<long>(id), name().c_str(), ip().c_str(), static_cast<long>(order));
        replyContentAck(false, id, ZU_CANCELPACKET, app, atServicePort(from));
        return;
    }
    UDPPack pack;
    pack.packType = ZU_UDP_PACK_CONTENT;
    pack.requestID = id;
    pack.packetOrder = order;
    pack.bufLen = end - dataAt;
    pack.buf = new (std::nothrow) char[pack.bufLen > 0 ? pack.bufLen : 1];
    if (pack.buf == nullptr) {
        ZULOGE("Out of memory!");
        return;
    }
    if (pack.bufLen > 0) memcpy(pack.buf, buf + dataAt, static_cast<size_t>(pack.bufLen));
    if (!task->push(pack)) {
        ZULOGW("Receive queue of task %ld full: packet %ld dropped", static_cast<long>(id), static_cast<long>(order));
        delete[] pack.buf;
    }
}

void NetworkBroadcast::createRecvContentTask(unsigned long long key, const char* name, int nameLen,
                                             const char* description,
                                             const sockaddr_in& from, const APPInfo& app, ZUInteractionType type,
                                             uint32_t id) {
    const std::string ip = Inet_ntoa(from.sin_addr);
    const std::string wireName(name, static_cast<size_t>(nameLen));
    const content_packet_s info = decodeContentPacket(description);
    // Refused at once, so the sender stops instead of sending into nothing.
    auto refuse = [&](const char* why) {
        ZULOGE("Refusing content %s from %s: %s", wireName.c_str(), ip.c_str(), why);
        replyContentAck(false, id, ZU_CANCELPACKET, app, atServicePort(from));
    };
    if (!isSafeReceivedName(wireName)) return refuse("unsafe name");
    APPInfo addressed;
    addressed.localAppID = app.remoteAppID;
    std::string dir;
    if (getContentDirectory(type, &addressed, dir) == 0) return refuse("no receive directory");
    // A file of a directory tree: its directories below the receive
    // directory are made first (the name stays inside, checked above).
    if (wireName.find_first_of("/\\") != std::string::npos && createDirectory(dir + wireName) == 0) {
        return refuse("cannot create its directory");
    }
    std::shared_ptr<RecvContentTask> task(new (std::nothrow) RecvContentTask());
    if (!task) return refuse("out of memory");
    std::string chosen;
    task->pFile = openNewContentFile(dir, wireName, info.size, &chosen);
    if (task->pFile == nullptr) return refuse("cannot open the file");
    task->nTaskID = id;
    task->interactionType = type;
    task->appInfo = app;
    task->contentPacket = info;
    task->peer = from;
    task->pathName = dir + chosen;
    const long now = getCurrentMilliSeconds();
    task->lastRecvTime = task->lastAckTime = task->lastActiveTime = now;
    {
        MutexLock lock(&m_content.recvMutex);
        m_content.recvTasks[key] = task;
        m_content.finished.erase(key);
    }
    RecvThreadArg* arg = new (std::nothrow) RecvThreadArg{this, task};
    ++m_content.threads;
    long thread = 0;
    if (arg == nullptr ||
        OSAbstractLayer::osal_create_thread(&thread, &NetworkBroadcast::thread_recvContent, arg) != 0) {
        --m_content.threads;
        delete arg;
        task->fCancel = true;  // the empty file goes with the task
        MutexLock lock(&m_content.recvMutex);
        m_content.recvTasks.erase(key);
        return;
    }
    recvTaskCallbackFunc(0, task.get(), 0);
    ZULOGD("After add receive content Task: nTaskID=%ld, pathName=%s, ip=%s", static_cast<long>(id),
           task->pathName.c_str(), ip.c_str());
    replyContentAck(false, id, 0, app, atServicePort(from));
}

int NetworkBroadcast::cancelRecvContent(unsigned long id) {
    MutexLock lock(&m_content.recvMutex);
    for (auto& entry : m_content.recvTasks) {
        // A whole reception is over: its file stays, and there is nothing to cancel.
        if (static_cast<uint32_t>(entry.first >> 32) == static_cast<uint32_t>(id) && !entry.second->fWhole) {
            entry.second->fCancel = true;
            return 1;
        }
    }
    return 0;
}

unsigned int NetworkBroadcast::thread_recvContent(void* arg) {
    pthread_detach(pthread_self());
    RecvThreadArg* start = static_cast<RecvThreadArg*>(arg);
    NetworkBroadcast* self = start->service;
    std::shared_ptr<RecvContentTask> task = start->task;
    delete start;
    self->excuteRecvContentTask(task.get());
    ZULOGD("Content Receive Task Exit [Request ID: %lu] [ip: %s]!", static_cast<unsigned long>(task->nTaskID),
           Inet_ntoa(task->peer.sin_addr).c_str());
    {
        MutexLock lock(&self->m_content.recvMutex);
        auto it = self->m_content.recvTasks.find(createMapKey(task->peer.sin_addr.s_addr, task->nTaskID));
        if (it != self->m_content.recvTasks.end() && it->second == task) {
            self->m_content.recvTasks.erase(it);
            if (task->fWhole) {
                auto& finished = self->m_content.finished;
                if (finished.size() >= ContentTaskTables::ZU_MAX_FINISHED) finished.erase(finished.begin());
                finished[createMapKey(task->peer.sin_addr.s_addr, task->nTaskID)] = task->nRcvLastAckOrder;
            }
        }
    }
    task.reset();  // closes the file (and deletes it when cancelled)
    --self->m_content.threads;
    return 0;
}

int NetworkBroadcast::excuteRecvContentTask(RecvContentTask* task) {
    const std::string ip = Inet_ntoa(task->peer.sin_addr);
    const sockaddr_in sender = atServicePort(task->peer);
    const uint32_t id = task->nTaskID;
    // The receive socket is borrowed as the multicast sends borrow it:
    // counted in before the running check, so Stop never closes it under
    // this thread's send.
    auto replyNow = [this](bool nak, uint32_t taskId, int32_t order, const APPInfo& app, const sockaddr_in& to) {
        ++m_nReceiveSocketUsers;
        const int sent = m_fRunning ? this->replyContentAck(nak, taskId, order, app, to) : 0;
        --m_nReceiveSocketUsers;
        return sent;
    };
    // Peers of version 2 or lower get no acknowledgements (replyContentAck
    // says so); for the others a batch goes in one call.
    AckBatch batch(id, task->appInfo);
    const bool batched = batch.ready() && task->appInfo.version > 2;
    AckSender acker([&](const std::vector<int32_t>& orders) {
        if (!batched) {
            for (int32_t order : orders) replyNow(false, id, order, task->appInfo, sender);
            return;
        }
        ++m_nReceiveSocketUsers;
        const int sock = m_nSocket.load();
        if (m_fRunning && sock != -1) batch.send(sock, orders, sender);
        --m_nReceiveSocketUsers;
    });
    // Every other answer leaves after the acknowledgements handed over
    // before it.
    auto replyContentAck = [&](bool nak, uint32_t taskId, int32_t order, const APPInfo& app,
                               const sockaddr_in& to) {
        acker.drain();
        return replyNow(nak, taskId, order, app, to);
    };
    auto stop = [&](unsigned long long block) {
        recvTaskCallbackFunc(ZU_CANCELPACKET, task, block);
        task->fRunning = false;
        return 1;
    };
    // Packets waiting in the queue are taken as one batch: their data go
    // into the stream one after the other, and one flush hands them to the
    // system before their acknowledgements are handed to the acknowledgement
    // thread, in the order of the packets. So nothing is acknowledged that
    // was not written, with one write per batch instead of one per packet.
    std::vector<int32_t> acks;
    bool unflushed = false;
    auto cannotWrite = [&](unsigned long long block) {
        ZULOGE("Cannot write %s: reception cancelled", task->pathName.c_str());
        acks.clear();
        replyContentAck(false, id, ZU_CANCELPACKET, task->appInfo, sender);
        task->fCancel = true;
        return stop(block);
    };
    // False when the flush failed (the caller cancels).
    auto sendAcks = [&]() {
        if (unflushed && fflush(task->pFile) != 0) return false;
        unflushed = false;
        acker.post(acks);
        return true;
    };
    while (task->fRunning) {
        UDPPack p;
        // Without waiting while a batch is open; its end (nothing queued, or
        // ZU_RECV_ACK_BATCH acknowledgements held) sends its acknowledgements.
        if (acks.empty() || acks.size() >= ZU_RECV_ACK_BATCH || !task->pop(p, 0)) {
            if (!sendAcks()) return cannotWrite(0);
            if (!task->pop(p, 10)) {
                const long now = getCurrentMilliSeconds();
                if (task->fCancel) {
                    replyContentAck(false, id, ZU_CANCELPACKET, task->appInfo, sender);
                    ZULOGW("Cancel receive content Task: nTaskID=%ld, pathName=%s, ip=%s", static_cast<long>(id),
                           task->pathName.c_str(), ip.c_str());
                    return stop(0);
                }
                if (getTickAge(task->lastActiveTime, now) > m_content.nakIdle.load()) {
                    task->lastActiveTime = now;
                    replyContentAck(true, id, task->nRcvLastAckOrder, task->appInfo, sender);
                }
                if (getTickAge(task->lastRecvTime, now) > m_content.receiveTimeOut.load()) {
                    ZULOGW("[Time out] receive content Task: nTaskID=%ld, pathName=%s, ip=%s, cost time=%ld",
                           static_cast<long>(id), task->pathName.c_str(), ip.c_str(),
                           getTickAge(task->lastRecvTime, now));
                    replyContentAck(false, id, ZU_CANCELPACKET, task->appInfo, sender);
                    return stop(0);  // the partial file stays
                }
                continue;
            }
        }
        const long now = getCurrentMilliSeconds();
        task->lastRecvTime = task->lastActiveTime = now;
        const int32_t o = p.packetOrder;
        const unsigned long long block = static_cast<unsigned long long>(p.bufLen);
        if (task->fCancel) {
            delete[] p.buf;
            acks.clear();
            replyContentAck(false, id, ZU_CANCELPACKET, task->appInfo, sender);
            ZULOGW("Cancel receive content Task: nTaskID=%ld, pathName=%s, ip=%s", static_cast<long>(id),
                   task->pathName.c_str(), ip.c_str());
            return stop(block);
        }
        if (o <= 0) {
            delete[] p.buf;
            if (!sendAcks()) return cannotWrite(block);
            // Pause and cancel are answered on the sender task's own socket.
            replyContentAck(false, id, o, task->appInfo, task->peer);
            if (o == ZU_CANCELPACKET) {
                task->fCancel = true;
                ZULOGD("Cancel Receive content Task: nTaskID=%ld, pathName=%s, ip=%s", static_cast<long>(id),
                       task->pathName.c_str(), ip.c_str());
                return stop(0);
            }
            continue;
        }
        const int32_t last = task->nRcvLastAckOrder;
        const long d = static_cast<long>(o & ~ZU_LASTPACKET_FLAG) - static_cast<long>(last & ~ZU_LASTPACKET_FLAG);
        if (d >= 2) {
            if (d >= task->recvBuffer.size() || task->recvBuffer.addRecvData(p, static_cast<int>(d)) != 0) {
                delete[] p.buf;  // the sender's retransmission brings it again
                continue;
            }
            task->lastAckTime = now;
            ZULOGW("lost packet, reply UDP to %s!, last=%ld, cur=%ld", ip.c_str(), static_cast<long>(last),
                   static_cast<long>(o));
            acks.push_back(last);
            continue;
        }
        if (d <= 0) {
            ZULOGW("discard reply UDP, last=%ld, cur=%ld", static_cast<long>(last), static_cast<long>(o));
            task->lastAckTime = now;
            delete[] p.buf;
            acks.push_back(last);
            continue;
        }
        if (task->recvBuffer.addRecvData(p, 1) != 0) {
            ZULOGD("cannot add data to buffer!");
            delete[] p.buf;
            continue;
        }
        int run = 0;
        const bool complete = task->recvBuffer.scanData(run) == 1;
        const UDPPack* end = nullptr;
        int32_t newLast = last + run;
        if (task->recvBuffer.getRecvData(run, end) == 1) {
            newLast = end->packetOrder;
        } else {
            ZULOGE("cannot get recv data, check source code!");
        }
        if (task->recvBuffer.writeToFile(task->pFile, false) != 0) return cannotWrite(block);
        unflushed = true;
        task->nRcvLastAckOrder = newLast;
        ZULOGD("Right receive and reply UDP to %s!, last=%ld, cur=%ld", ip.c_str(), static_cast<long>(newLast),
               static_cast<long>(o));
        acks.push_back(newLast);
        if (complete) {
            acks.push_back(newLast);
            if (fflush(task->pFile) != 0) return cannotWrite(block);
            unflushed = false;
            task->fWhole = true;
            // Reported before the final acknowledgements let the sender go
            // on: the next content's events come after this one's end.
            recvTaskCallbackFunc(newLast, task, block);
            {
                // Under the table's lock: the sender's next first packet,
                // sent once a final acknowledgement reached it, is looked
                // up only after this content is marked over (else it was
                // taken for a repetition of this one's and dropped).
                MutexLock lock(&m_content.recvMutex);
                sendAcks();
                acker.drain();
                if (void (*hook)() = g_finalAcksHook.load()) hook();
                task->fFinalAcksSent = true;
            }
            task->fRunning = false;
            return 1;
        }
        task->lastAckTime = now;
        for (int32_t k = last + 1; k <= newLast; ++k) recvTaskCallbackFunc(k, task, block);
    }
    if (!sendAcks()) ZULOGE("Cannot write %s", task->pathName.c_str());
    // Stopped from outside: the part received stays, and the local app hears.
    recvTaskCallbackFunc(ZU_CANCELPACKET, task, 0);
    return 1;
}

void NetworkBroadcast::setFinalAcksHookForTest(void (*hook)()) { g_finalAcksHook = hook; }

void NetworkBroadcast::recvTaskCallbackFunc(long order, const RecvContentTask* task, unsigned long long block) {
    const content_packet_s& info = task->contentPacket;
    const long per = block == 0 ? ZU_UDP_CONTENT_MAX_DATAGRAM : static_cast<long>(block);
    const FileTransferTrailer trailer = FileTransferTrailer::fromContentPacket(info);
    char record[FileTransferMessage::kMaxRecordSize];
    size_t len = 0;
    const bool last = order > 0 && (order & ZU_LASTPACKET_FLAG) != 0;
    APPInfo app = task->appInfo;
    if (order == 0 || last) {
        if (order == 0 && (info.type & VESK::Common::ZU_FILETYPE) == 0) return;
        const auto type = static_cast<VESK::Common::zUContentType>(info.type);
        Content* c = order == 0 ? new (std::nothrow) Content(task->pathName, type, info.size)
                                : new (std::nothrow) Content(task->pathName, type);
        if (c == nullptr) return;
        c->setX(info.x);
        c->setY(info.y);
        c->setWidth(info.width);
        c->setHeight(info.height);
        c->setRotation(info.rotation);
        c->setUserData(info.userData);
        c->setCustomString("");
        len = FileTransferMessage::writeContentRecord(
            record, sizeof record,
            order == 0 ? FileTransferMessage::ZU_FTMSG_START : FileTransferMessage::ZU_FTMSG_COMPLETE, c, nullptr,
            task->peer, &trailer);
        if (len == 0 || invokeCallBack(ZU_INTERACTION_FILETRANSFER, record, static_cast<int>(len), &app) == 0) {
            delete c;
        }
        return;
    }
    uint64_t current = 0;
    uint64_t total = info.size;
    if (order == ZU_CANCELPACKET) {
        current = ~0ULL;
        total = 0;
    } else if (order > 0 &&
               TransferProgressStep::make(info.size, per, getFileInfoFreq(task->interactionType)).reportsOrder(order)) {
        current = static_cast<uint64_t>(per) * static_cast<uint64_t>(order);
    } else {
        return;
    }
    len = FileTransferMessage::writeProgressRecord(record, sizeof record, FileTransferMessage::ZU_FTMSG_PROGRESS,
                                                   task->pathName, current, total, nullptr, task->peer, &trailer);
    if (len != 0) invokeCallBack(ZU_INTERACTION_FILETRANSFER, record, static_cast<int>(len), &app);
}

}  // namespace Common
}  // namespace zU
