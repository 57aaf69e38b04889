// TCP data messages: build once, send under the connection's I/O lock, read
// the confirmation whole, drop the connection on any failure after it was
// obtained.
#include "transport/tcp/NetworkUnicast.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "common/ByteCodec.h"
#include "transport/tcp/DataConfirmation.h"
#include "transport/tcp/TcpStreamIO.h"
#include "transport/base/TickClock.h"

using VESK::Common::APPInfo;
using VESK::Common::OSAbstractLayer;
using VESK::Common::ThreadPool;

namespace zU {
namespace Common {

namespace {

// Failure kinds of one exchange on an obtained connection.
enum FailureKind {
    FAILURE_NONE = 0,
    FAILURE_TIMEOUT,           // not sent in time, or no whole confirmation in time
    FAILURE_ERROR,             // waiting for the confirmation failed
    FAILURE_BAD_CONFIRMATION,  // the connection ended, or the answer is not a positive "zUEco"
};

const char* targetIp(const NetworkInfo* pNetInfo) { return pNetInfo != nullptr ? pNetInfo->ip.c_str() : ""; }

std::atomic<NetworkUnicast::SendPathHook> g_sendPathHook{nullptr};

}  // namespace

NetworkUnicast::NetworkUnicast() : pSocketManager(nullptr), m_pThreadPool(nullptr) {
    OSAbstractLayer::osal_init_mutex(&m_mutexGlobal);
    OSAbstractLayer::osal_init_mutex(&m_mutexDataTransfer);
    OSAbstractLayer::osal_init_mutex(&m_mutexPool);
}

NetworkUnicast::~NetworkUnicast() {
    destroyThreadPool();
    OSAbstractLayer::osal_destroy_mutex(&m_mutexGlobal);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexDataTransfer);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexPool);
}

int NetworkUnicast::createThreadPool(int maxWorkers) {
    OSAbstractLayer::osal_lock_mutex(&m_mutexPool);
    if (m_pThreadPool != nullptr) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexPool);
        return 0;
    }
    ThreadPool* pool = new (std::nothrow) ThreadPool(maxWorkers);
    if (pool != nullptr) pool->start();
    m_pThreadPool = pool;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexPool);
    return pool != nullptr ? 1 : 0;
}

void NetworkUnicast::destroyThreadPool() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexPool);
    ThreadPool* pool = m_pThreadPool;
    m_pThreadPool = nullptr;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexPool);
    // Outside the lock: a running task may itself queue a message.
    if (pool != nullptr) {
        pool->stop();
        delete pool;
    }
}

int NetworkUnicast::senddata(char* data, int len, NetworkInfo* pNetInfo, ZUInteractionType type,
                             _UnicastDataType dataType, bool confirm, int async) {
    return senddata(data, len, pNetInfo, type, m_nPort, dataType, confirm, async);
}

int NetworkUnicast::senddata(char* data, int len, NetworkInfo* pNetInfo, ZUInteractionType type, int /*port*/,
                             _UnicastDataType dataType, bool confirm, int async) {
    const char* tag = ZU_TAG_UNICAST;
    if (dataType == ZU_CONNECTION_CHECK_DATA) {
        tag = ZU_TAG_CHECK;
    } else if (dataType == ZU_SEARCH_VESK_DATA) {
        tag = ZU_TAG_SEARCH;
        ZULOGD("sending ZU_SEARCH_VESK_DATA");
    }
    if (pNetInfo == nullptr || pNetInfo->appInfo == nullptr) {
        ZULOGW("Send target without APPInfo refused!");
        return 0;
    }
    if (len < 0 || (len > 0 && data == nullptr)) {
        ZULOGW("Cannot alloc packet!");
        return 0;
    }
    if (!confirm) {
        ZULOGD("Do not need confirmation!");
        pNetInfo->appInfo->version = ZU_VERSION_NO_CONFIRMATION;
    }
    // The peer confirms every message whose version asks for it: one that
    // will not be waited for (the peer app's id unknown) must not ask, or
    // its answer would be left on the connection.
    APPInfo wire = *pNetInfo->appInfo;
    if (wire.remoteAppID == 0) wire.version = ZU_VERSION_NO_CONFIRMATION;
    // A message sent on this thread is built as its header only: the
    // payload goes out from the caller's buffer in the same call, uncopied.
    // One that does not fit fails in allocPacket as any other.
    const bool inPlace = async < 0 && len <= ZU_MAX_PACKET_PAYLOAD;
    char* packet = nullptr;
    int packetLen = 0;
    if (allocPacket(type, &wire, tag, ZU_PACKET_TAG_LEN, inPlace ? nullptr : data, inPlace ? 0 : len, &packet,
                    &packetLen) == 0) {
        ZULOGW("Cannot alloc packet!");
        return 0;
    }
    if (inPlace) {
        VESK::ByteWriter length(packet + ZU_PACKET_TAG_LEN, 2);
        length.putU16Be(static_cast<uint16_t>(len));
    }

    if (async < 0) {
        if (pNetInfo->networkType != 1) {
            ZULOGW("Error pNetInfo->networkType: %d!", pNetInfo->networkType);
            delete[] packet;
            return 0;
        }
        const MessageParts message{packet, packetLen, data, len};
        int rc = sendMessage(message, pNetInfo, confirm, false);
        if (rc == ZU_SEND_DONE) {
            delete[] packet;
            return 1;
        }
        ZULOGI("send_packet not success!");
        if (rc != ZU_SEND_FAILED) {
            delete[] packet;
            return 0;
        }
        // Once more on a new connection, with the caller's own choice: a
        // message sent without confirmation gets none the second time either.
        ZULOGD("resending...");
        rc = sendMessage(message, pNetInfo, confirm, false);
        delete[] packet;
        if (rc == ZU_SEND_DONE) return 1;
        ZULOGW("send_packet second not success!");
        return 0;
    }

    OSAbstractLayer::osal_lock_mutex(&m_mutexPool);
    if (m_pThreadPool == nullptr) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexPool);
        delete[] packet;
        return 0;
    }
    const long start = getCurrentMilliSeconds();
    // The task takes the message over: it is built once and never copied.
    AsynSendDataTask* task = AsynSendDataTask::adopt(this, packet, packetLen, pNetInfo, confirm, async);
    int queued = -1;
    if (task != nullptr && task->isValid()) {
        queued = m_pThreadPool->addTask(task);
    } else {
        delete task;
        ZULOGE("Out of memory!");
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexPool);
    ZULOGI("+++++cost time %ld++++++", getTickAgeNow(start));
    // A pool that is shutting down deleted the task unsent.
    return queued == 0 ? 1 : 0;
}

int NetworkUnicast::readConfirmation(int fd, const NetworkInfo* pNetInfo, bool* inStep) {
    // Room for more than the confirmation: one read takes whatever is at
    // hand, so that bytes behind it (which no message asked for) show at
    // once, without a look of their own before the next message.
    char answer[2 * ZU_CONFIRMATION_LEN];
    int got = 0;
    *inStep = false;
    ZULOGD("checking response begin [sock:%d], [ip:%s]", fd, targetIp(pNetInfo));
    // Sender sockets carry a receive time-out of one step
    // (SocketManager::socketConnect): the wait is a blocking read, repeated
    // only while a step passes without the confirmation.
    const int64_t deadline = getMonotonicMilliSeconds() + ZU_CONFIRMATION_WAIT_MS;
    int failure = FAILURE_NONE;
    while (got < ZU_CONFIRMATION_LEN && failure == FAILURE_NONE) {
        const ssize_t n = recv(fd, answer + got, sizeof answer - static_cast<size_t>(got), 0);
        if (n > 0) {
            got += static_cast<int>(n);
            if (got < ZU_CONFIRMATION_LEN && getMonotonicMilliSeconds() >= deadline) failure = FAILURE_TIMEOUT;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (getMonotonicMilliSeconds() >= deadline) failure = FAILURE_TIMEOUT;
        } else {
            ZULOGW("Error while receving response for clientSocket %d, error=%d!", fd, n == 0 ? 0 : errno);
            failure = FAILURE_BAD_CONFIRMATION;
        }
    }
    if (failure == FAILURE_TIMEOUT) {
        if (got > 0) ZULOGW("Actual read:%d, recvBufLen:%d", got, ZU_CONFIRMATION_LEN);
        ZULOGW("Time out while receving response [sock:%d], [ip:%s]", fd, targetIp(pNetInfo));
    }
    ZULOGD("checking response end [sock:%d], [ip:%s]!", fd, targetIp(pNetInfo));
    if (failure != FAILURE_NONE) {
        ZULOGD("error or no response! [sock:%d], [ip:%s]!", fd, targetIp(pNetInfo));
        return failure;
    }
    if (!hasPacketTag(answer, ZU_TAG_ECHO)) {
        ZULOGE("Network error while receving response for recvBuf=%.5s, socket=%d!", answer, fd);
        return FAILURE_BAD_CONFIRMATION;
    }
    if (!isPositiveConfirmation(answer)) {
        ZULOGE("error message!");
        return FAILURE_BAD_CONFIRMATION;
    }
    ZULOGD("Receive confirmation success.");
    *inStep = got == ZU_CONFIRMATION_LEN;
    return FAILURE_NONE;
}

bool NetworkUnicast::awaitsConfirmation(const char* packet, const NetworkInfo* pNetInfo, bool confirm) {
    const APPInfo* app = pNetInfo->appInfo;
    if (app == nullptr || app->remoteAppID == 0) {
        ZULOGD("Old versioned VESK server, confirmation feature not supported.");
        return false;
    }
    if (!confirm) {
        ZULOGD("send data successful without confirmation!");
        return false;
    }
    return versionAsksConfirmation(static_cast<uint8_t>(packet[8]));
}

SocketInfo* NetworkUnicast::findConnection(NetworkInfo* pNetInfo) {
    bool locked = false;
    int matching = 0;
    SocketInfo* entry = pSocketManager->acquireSendSocket(pNetInfo, &locked, &matching);
    SendPathHook hook = g_sendPathHook.load();
    if (hook != nullptr && entry != nullptr) hook(entry);
    if (entry == nullptr) return nullptr;
    if (!locked) {
        // Every connection to the peer app is inside an exchange: open one
        // more rather than queue behind them, up to a few per app pair.
        if (matching < ZU_CONNECTIONS_PER_PAIR) {
            entry->finishUsing();
            return nullptr;
        }
        ZULOGD("before pSocketInfo->lock():%d", entry->clientSocket.load());
        if (entry->lock() == 0) {
            ZULOGW("Cannot lock socket:%s", entry->getId().c_str());
            pSocketManager->dropSocket(entry);
            return nullptr;
        }
    }
    const int fd = entry->clientSocket.load();
    // A connection whose last exchange was confirmed a moment ago with
    // nothing behind its confirmation is in step; should the peer have
    // closed it since, this message's send or confirmation fails and the
    // connection is dropped as after any failure.
    const SocketInfo::StepState state = entry->stepState(getMonotonicMilliSeconds(), ZU_IN_STEP_TRUST_MS);
    if (state == SocketInfo::ZU_IN_STEP) return entry;
    const int unread = state == SocketInfo::ZU_OUT_OF_STEP ? 1 : streamUnread(fd);
    if (unread == 0) return entry;
    // Bytes that no message of ours asked for (a confirmation sent twice,
    // say) would be taken for the next message's answer: the connection is
    // out of step and goes, like one the peer has closed.
    if (unread > 0) {
        ZULOGW("Unread bytes on socket:%d before a send, connection out of step, dropped", fd);
    } else {
        ZULOGD("checkSocketAvailable..., socket=%s, clientSocket=%d: closed", entry->getId().c_str(), fd);
    }
    entry->unlock();
    pSocketManager->dropSocket(entry);
    return nullptr;
}

SocketInfo* NetworkUnicast::takeConnection(NetworkInfo* pNetInfo) {
    SocketInfo* entry = findConnection(pNetInfo);
    if (entry != nullptr) return entry;
    entry = pSocketManager->socketConnect(pNetInfo, m_nPort);
    if (entry == nullptr) {
        ZULOGW("Cannot connnected to %s", pNetInfo->ip.c_str());
        return nullptr;
    }
    ZULOGD("before pSocketInfo->lock():%d", entry->clientSocket.load());
    if (entry->lock() == 0) {
        ZULOGW("Cannot lock mutex!");
        pSocketManager->dropSocket(entry);
        return nullptr;
    }
    return entry;
}

int NetworkUnicast::exchange(int fd, const MessageParts& message, bool await, const NetworkInfo* pNetInfo,
                             bool* inStep) {
    *inStep = false;
    ZULOGD("Before nonblocking_send...");
    // Sender sockets carry a send time-out: each part is one blocking send.
    if (streamSendParts(fd, message.head, message.headLen, message.body, message.bodyLen,
                        ZU_SEND_TIMEOUT_SECONDS * 1000, true) != STREAM_OK) {
        ZULOGE("Error while sending response!");
        return FAILURE_TIMEOUT;
    }
    ZULOGD("After nonblocking_send");
    ZULOGD("send data successful [sock:%d], [ip:%s]!", fd, pNetInfo->ip.c_str());
    return await ? readConfirmation(fd, pNetInfo, inStep) : FAILURE_NONE;
}

int NetworkUnicast::send_packet(char* packet, int len, NetworkInfo* pNetInfo, bool confirm, bool notify) {
    return sendMessage(MessageParts{packet, len, nullptr, 0}, pNetInfo, confirm, notify);
}

int NetworkUnicast::sendMessage(const MessageParts& message, NetworkInfo* pNetInfo, bool confirm, bool notify) {
    if (message.head == nullptr || message.headLen < ZU_PACKET_HEADER_LEN || pNetInfo == nullptr ||
        pSocketManager == nullptr) {
        ZULOGW("Nothing to send, or no connection table!");
        if (notify) notifyDataTransferEvent(ZU_NOTIFY_ERROR, -1, pNetInfo);
        return ZU_SEND_NO_CONNECTION;
    }
    SocketInfo* entry = takeConnection(pNetInfo);
    if (entry == nullptr) {
        if (notify) notifyDataTransferEvent(ZU_NOTIFY_ERROR, -1, pNetInfo);
        return ZU_SEND_NO_CONNECTION;
    }
    const int fd = entry->clientSocket.load();
    ZULOGD("after pSocketInfo->lock():%d", fd);
    const bool await = awaitsConfirmation(message.head, pNetInfo, confirm);
    bool inStep = false;
    const int failure = exchange(fd, message, await, pNetInfo, &inStep);
    // Only a confirmed exchange tells that the peer still reads and that
    // nothing is left behind; after one without an answer the next message
    // looks at the connection first. Bytes read behind a confirmation put
    // the connection out of step: the next message drops it.
    if (failure == FAILURE_NONE && await) {
        if (inStep) {
            entry->noteInStep(getMonotonicMilliSeconds());
        } else {
            entry->noteOutOfStep();
        }
    }
    entry->unlock();
    ZULOGD("after pSocketInfo->unlock():%d", fd);
    if (failure == FAILURE_NONE) {
        entry->finishUsing();
        if (notify) notifyDataTransferEvent(ZU_NOTIFY_SUCCESS, fd, pNetInfo);
        return ZU_SEND_DONE;
    }
    ZULOGD("Handling exception:");
    // The connection is closed and dropped; the next message opens a new one.
    pSocketManager->dropSocket(entry);
    // A confirmation that did not come whole or was not positive counts as
    // not confirmed, so that the sending app always hears an outcome.
    if (notify) notifyDataTransferEvent(failure == FAILURE_ERROR ? ZU_NOTIFY_ERROR : ZU_NOTIFY_TIMEOUT, fd, pNetInfo);
    return ZU_SEND_FAILED;
}

void NetworkUnicast::setSendPathHook(SendPathHook hook) { g_sendPathHook.store(hook); }

void NetworkUnicast::notifyDataTransferEvent(int code, long id, NetworkInfo* pNetInfo) {
    if (pNetInfo == nullptr) return;
    uint32_t eventType = 0;
    if (code == ZU_NOTIFY_SUCCESS) eventType = ZU_DATATRANSFER_SUCCESS;
    if (code == ZU_NOTIFY_TIMEOUT) eventType = ZU_DATATRANSFER_TIMEOUT;
    if (code == ZU_NOTIFY_ERROR) eventType = ZU_DATATRANSFER_ERROR;
    const data_transfer_event event(id, pNetInfo->ip, eventType, pNetInfo->appInfo);
    OSAbstractLayer::osal_lock_mutex(&m_mutexDataTransfer);
    ZUDataTransferCallBack callback;
    if (pNetInfo->appInfo != nullptr &&
        getDataTransferCallback(pNetInfo->appInfo->interactionType, callback) == 1 && callback.fn != nullptr) {
        callback.fn(event, callback.userData);
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexDataTransfer);
}

// ---- AsynSendDataTask ------------------------------------------------------

AsynSendDataTask::AsynSendDataTask(NetworkUnicast* unicast, int len, NetworkInfo* pNetInfo, bool confirm, int async)
    : m_pThreadPool(unicast != nullptr ? unicast->m_pThreadPool : nullptr),
      m_pNetworkUnicast(unicast),
      m_pPacket(nullptr),
      m_nPacketLen(len),
      m_nAsyn(async),
      m_pNetInfo(pNetInfo != nullptr ? new (std::nothrow) NetworkInfo("default", pNetInfo->ip, pNetInfo->appInfo)
                                     : nullptr),
      m_fConfirm(confirm) {
    if (m_pNetInfo != nullptr && m_pNetInfo->appInfo == nullptr) {
        delete m_pNetInfo;
        m_pNetInfo = nullptr;
    }
}

AsynSendDataTask::AsynSendDataTask(NetworkUnicast* unicast, char* packet, int len, NetworkInfo* pNetInfo,
                                   bool confirm, int async)
    : AsynSendDataTask(unicast, len, pNetInfo, confirm, async) {
    if (packet != nullptr && len > 0) {
        m_pPacket = new (std::nothrow) char[len];
        if (m_pPacket != nullptr) memcpy(m_pPacket, packet, static_cast<size_t>(len));
    }
}

AsynSendDataTask* AsynSendDataTask::adopt(NetworkUnicast* unicast, char* packet, int len, NetworkInfo* pNetInfo,
                                          bool confirm, int async) {
    AsynSendDataTask* task = new (std::nothrow) AsynSendDataTask(unicast, len, pNetInfo, confirm, async);
    if (task == nullptr) {
        delete[] packet;
        return nullptr;
    }
    task->m_pPacket = packet;
    return task;
}

AsynSendDataTask::~AsynSendDataTask() {
    delete[] m_pPacket;
    delete m_pNetInfo;
}

void AsynSendDataTask::run() {
    if (m_pNetworkUnicast == nullptr || !isValid()) return;
    const int rc = m_pNetworkUnicast->send_packet(m_pPacket, m_nPacketLen, m_pNetInfo, m_fConfirm, m_nAsyn != 0);
    if (rc != NetworkUnicast::ZU_SEND_DONE) ZULOGI("[AsynSendDataTask::run()] send_packet not success!");
    delete[] m_pPacket;
    m_pPacket = nullptr;
}

}  // namespace Common
}  // namespace zU
