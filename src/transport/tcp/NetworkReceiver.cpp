// TCP receiver: listen thread, one reader per connection, framing by the
// message header, confirmation before delivery, and the receive directories.
#include "transport/tcp/NetworkReceiver.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/ZULogger.h"
#include "transport/tcp/DataConfirmation.h"
#include "transport/base/FileUtils.h"
#include "transport/base/ReceivedDataRecord.h"
#include "transport/tcp/TcpStreamIO.h"
#include "transport/base/TickClock.h"

using VESK::Common::Aggregate;
using VESK::Common::APPInfo;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

std::atomic<NetworkReceiver::ReaderThreadCreator> g_readerThreadCreator{nullptr};

std::string decimal(long value) {
    char text[24];
    snprintf(text, sizeof text, "%ld", value);
    return text;
}

bool isDataTag(const char* buf) {
    return hasPacketTag(buf, ZU_TAG_CHECK) || hasPacketTag(buf, ZU_TAG_UNICAST) || hasPacketTag(buf, ZU_TAG_SEARCH);
}

// Accept failures after which the listener goes on: the connection went
// away before it was taken, or the process is short of a resource for a
// moment. Anything else ends the listener.
bool isPassingAcceptFailure(int error, bool* pause) {
    *pause = false;
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EAGAIN:
            return true;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            *pause = true;
            return true;
        default:
            return false;
    }
}

}  // namespace

NetworkReceiver::NetworkReceiver()
    : m_plstReceiverContentInfo(nullptr),
      m_plstCIDItem(nullptr),
      m_nReaders(0),
      m_fRunning(false),
      m_fListsPending(false),
      m_nStopWaitRounds(50),
      m_nReadPauseMs(ZU_READ_TIMEOUT_SECONDS * 1000),
      m_nMessageLimitMs(ZU_MESSAGE_SECONDS * 1000) {
    for (int i = 0; i < ZU_INTERACTION_TYPE_COUNT; ++i) m_renamedReceiveOption[i] = 1;
    OSAbstractLayer::osal_init_mutex(&m_mutexCallBack);
    OSAbstractLayer::osal_init_mutex(&m_mutexDirectories);
    OSAbstractLayer::osal_init_mutex(&m_mutexReaders);
    pthread_cond_init(&m_condReaders, nullptr);
}

NetworkReceiver::~NetworkReceiver() {
    if (m_fRunning) Stop();
    // A reader that outlived Stop (held up in a callback) still uses the
    // lists and the locks: wait for the last one.
    OSAbstractLayer::osal_lock_mutex(&m_mutexReaders);
    while (m_nReaders > 0) pthread_cond_wait(&m_condReaders, &m_mutexReaders);
    OSAbstractLayer::osal_unlock_mutex(&m_mutexReaders);
    releaseLists();
    pthread_cond_destroy(&m_condReaders);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexReaders);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexDirectories);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexCallBack);
}

void NetworkReceiver::setReaderThreadCreator(ReaderThreadCreator creator) { g_readerThreadCreator.store(creator); }

int NetworkReceiver::readerCount() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexReaders);
    const int count = m_nReaders;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexReaders);
    return count;
}

void NetworkReceiver::enterReader() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexReaders);
    ++m_nReaders;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexReaders);
}

void NetworkReceiver::leaveReader() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexReaders);
    --m_nReaders;
    // Signalled under the lock: once it is released the receiver may go.
    pthread_cond_broadcast(&m_condReaders);
    OSAbstractLayer::osal_unlock_mutex(&m_mutexReaders);
}

void NetworkReceiver::releaseLists() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexGlobal);
    Aggregate* contents = m_plstReceiverContentInfo;
    Aggregate* requests = m_plstCIDItem;
    m_plstReceiverContentInfo = nullptr;
    m_plstCIDItem = nullptr;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexGlobal);
    delete contents;
    delete requests;
    m_fListsPending = false;
}

int NetworkReceiver::Start(int port, SocketManager* table) {
    if (m_fRunning) {
        ZULOGW("NetworkReceiver already started!");
        return 0;
    }
    if (m_fListsPending) {
        OSAbstractLayer::osal_lock_mutex(&m_mutexReaders);
        while (m_nReaders > 0) pthread_cond_wait(&m_condReaders, &m_mutexReaders);
        OSAbstractLayer::osal_unlock_mutex(&m_mutexReaders);
        releaseLists();
    }
    pSocketManager = table;
    startContentReception();
    m_nSocket = -1;
    const int rc = launchWorker(port);
    if (rc == -1) {
        ZULOGE("Cannot create worker thread!");
        releaseLists();
        return 0;
    }
    m_fRunning = true;
    return m_nSocket.load() != -1 ? 1 : 0;
}

void NetworkReceiver::execute(void* param) {
    sem_t* started = nullptr;
    ThreadStartInfo::take(param, nullptr, &started);
    usleep(1000);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ZULOGE("Cannot create socket!");
        if (started != nullptr) OSAbstractLayer::osal_unlock_cond(started);
        return;
    }
    const int on = 1;
    bool ready = true;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        ZULOGE("[ZUCOMMON] Network unicast setsockopt SO_REUSEADDR error\n");
        ready = false;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_nPort));
    if (ready && bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        ZULOGE("[ZUCOMMON] Network unicast bind error:%d", errno);
        ready = false;
    }
    if (ready && listen(fd, 20) != 0) {
        ZULOGE("[ZUCOMMON] Network unicast listen error:%d", errno);
        ready = false;
    }
    if (!ready) {
        close(fd);
        // Start learns of the failure at once instead of after its wait.
        if (started != nullptr) OSAbstractLayer::osal_unlock_cond(started);
        return;
    }
    m_nSocket = fd;
    ZULOGD("Unicast Listening...\n");
    if (started != nullptr) OSAbstractLayer::osal_unlock_cond(started);

    while (m_fStop.load() == 0) {
        const int readable = OSAbstractLayer::osal_socketReadable(fd, 1, 0);
        if (readable == 0) continue;
        if (readable < 0) {
            if (m_fStop.load() == 0) ZULOGW("Cannot read socket! error=%d", errno);
            break;
        }
        struct sockaddr_in peer;
        socklen_t peerLen = sizeof peer;
        memset(&peer, 0, sizeof peer);
        const int client = accept(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLen);
        ZULOGD("socket accepted:%d", client);
        if (client < 0) {
            const int error = errno;
            if (m_fStop.load() != 0) break;  // shut down by Stop: quietly
            ZULOGW("osal_accept error:%d", error);
            bool pause = false;
            if (isPassingAcceptFailure(error, &pause)) {
                if (pause) usleep(100 * 1000);
                continue;
            }
            ZULOGD("OSAL_INVALID_SOCKET == clientSock!error=%d", error);
            break;
        }
        // The confirmation and the acknowledgements are small answers that
        // must leave at once.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SocketInfo* entry = makeReceiverEntry(client, peer);
        if (entry == nullptr) continue;
        ClientSockArgs* args = new (std::nothrow) ClientSockArgs{this, client, peer, entry};
        enterReader();
        ReaderThreadCreator create = g_readerThreadCreator.load();
        if (create == nullptr) create = &OSAbstractLayer::osal_create_thread;
        long thread = 0;
        if (args == nullptr || create(&thread, &NetworkReceiver::thread_clientSock, args) != 0) {
            ZULOGE("[ZUCOMMON] Receiver Thread cannot created\n");
            delete args;
            pSocketManager->closeNormalSocket(entry);
            pSocketManager->dropSocket(entry);
            leaveReader();
        }
    }
    ZULOGD("Unicast listen thread finished...\n");
}

SocketInfo* NetworkReceiver::makeReceiverEntry(int fd, const sockaddr_in& peer) {
    SocketInfo* entry = new (std::nothrow) SocketInfo();
    if (entry == nullptr) {
        ZULOGE("Out of memory!");
        close(fd);
        return nullptr;
    }
    entry->setId(decimal(fd));
    entry->ip = VESK::Common::Inet_ntoa(peer.sin_addr);
    entry->clientSocket = fd;
    entry->fListen = 1;
    ZULOGD("Receiver socket created:%d, remoteInfo:%s:%d, ", fd, entry->ip.c_str(), ntohs(peer.sin_port));
    // The reader's count for its whole life: the entry cannot go before it.
    entry->prepareUsing();
    if (pSocketManager == nullptr || pSocketManager->addSocket(entry) == 0) {
        ZULOGW("Cannot list receiver socket:%d", fd);
        entry->finishUsing();
        delete entry;  // closes fd
        return nullptr;
    }
    return entry;
}

unsigned int NetworkReceiver::thread_clientSock(void* raw) {
    pthread_detach(pthread_self());
    ClientSockArgs* args = static_cast<ClientSockArgs*>(raw);
    NetworkReceiver* owner = args->owner;
    SocketInfo* entry = args->entry;
    const sockaddr_in peer = args->peer;
    delete args;
    owner->readConnection(entry, peer);
    owner->leaveReader();
    return 0;
}

int NetworkReceiver::serveConnection(long fd, const sockaddr_in& peer) {
    if (fd < 0) return 0;
    SocketInfo* entry = makeReceiverEntry(static_cast<int>(fd), peer);
    if (entry == nullptr) return 0;
    enterReader();
    readConnection(entry, peer);
    leaveReader();
    return 1;
}

// What one reader keeps between the steps of its loop.
struct NetworkReceiver::Connection {
    SocketInfo* entry;
    std::string id;
    // Counted in for the reader's whole life, the descriptor number stays
    // this connection's even after another thread has closed the entry.
    int fd;
    sockaddr_in peer;
    char* buffer;       // message bytes, 16 more behind them for the peer's address
    int capacity;       // message bytes the buffer holds
    int fill;           // bytes read: the current message, perhaps the start of the next
    std::vector<char> carry;  // the next message's first bytes while one is processed
    int step;                 // the socket's receive time-out (ms), 0 when it has none
    int peeked;               // bytes of the current message still on the stream, only looked at
};

namespace {

// A message's whole length, from the length field of its first bytes.
int messageLength(const char* buf) {
    const uint8_t* header = reinterpret_cast<const uint8_t*>(buf);
    return ((header[5] << 8) | header[6]) + ZU_PACKET_HEADER_LEN;
}

}  // namespace

void NetworkReceiver::readConnection(SocketInfo* entry, const sockaddr_in& peer) {
    Connection c{entry, entry->getId(), entry->clientSocket.load(), peer,
                 new (std::nothrow) char[ZU_MAX_PACKET + 16], ZU_MAX_PACKET, 0, {}, 0, 0};
    if (c.buffer == nullptr) ZULOGE("Out of memory!");
    // One blocking look is then both the wait for the next message and its
    // copy; a message that is not there whole is read on from there. The
    // time-out is a step of at most a second, so that a stop or a close by
    // another thread is seen while the connection is quiet.
    const int pause = m_nReadPauseMs.load();
    const int step = pause < ZU_WAIT_STEP_MS ? pause : ZU_WAIT_STEP_MS;
    if (step > 0 && streamSetTimeout(c.fd, true, step) == 0) c.step = step;
    ReaderEnd end = END_NONE;
    while (end == END_NONE) {
        end = waitForMessage(c);
        int len = 0;
        if (end == END_NONE) end = readMessage(c, &len);
        if (end == END_NONE) end = dispatchMessage(c, len);
        if (end == END_NONE) end = consumeMessage(c, len);
    }
    endConnection(c, end);
}

NetworkReceiver::ReaderEnd NetworkReceiver::waitForMessage(Connection& c) {
    // A stop, or a close by another thread, that comes between two messages
    // ends the connection as cancelled, as it does when it wakes the wait
    // below: the contents it carried are cancelled, with their records.
    if (m_fStop.load() != 0) return END_CANCEL;
    if (c.buffer == nullptr || c.fd == -1) {
        ZULOGW("socketInfo->clientSocket close!");
        return END_PLAIN;
    }
    if (c.entry->clientSocket.load() == -1) {
        ZULOGW("socketInfo->clientSocket close!");
        return END_CANCEL;
    }
    if (c.fill > 0) return END_NONE;  // the next message has begun already
    ZULOGD("Before waiting for socket:%d", c.fd);
    const long start = getCurrentSeconds();
    // One-second steps, so that a stop or a close by another thread is seen.
    while (true) {
        if (c.step > 0) {
            // The wait is the first read, and it only looks: a message that
            // is there whole (as it mostly is) is handled from this copy and
            // taken off the stream after it has been answered.
            ssize_t n = recv(c.fd, c.buffer, static_cast<size_t>(c.capacity), MSG_PEEK);
            if (n > 0) {
                const int whole = n >= ZU_LENGTH_END ? messageLength(c.buffer) : 0;
                if (whole > 0 && whole <= n) {
                    c.fill = whole;
                    c.peeked = whole;
                    break;
                }
                // Part of a message: taken as it is; the rest is read below.
                n = recv(c.fd, c.buffer, static_cast<size_t>(n), MSG_DONTWAIT);
            }
            if (n > 0) {
                c.fill = static_cast<int>(n);
                break;
            }
            const int error = n < 0 ? errno : 0;
            const bool quiet = n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR);
            if (!quiet) {
                // Closed by another thread, which woke this read: cancelled below.
                if (c.entry->clientSocket.load() == -1) break;
                ZULOGD("after waiting for socket:%d", c.fd);
                if (n == 0) {
                    ZULOGD("Socket closed, clientSock:%d, ip=%s", c.fd, c.entry->ip.c_str());
                } else {
                    ZULOGW("Error receiving data, clientSock:%d, errno:%d, ip=%s", c.fd, error,
                           c.entry->ip.c_str());
                }
                return END_PLAIN;
            }
        } else {
            const int ready = OSAbstractLayer::osal_socketReadable(c.fd, 1, 0);
            if (ready > 0) break;
            if (ready < 0) {
                ZULOGD("after waiting for socket:%d", c.fd);
                ZULOGE("select error!ip=%s, clientSock=%d, errorNo:%d", c.entry->ip.c_str(), c.fd, errno);
                return END_PLAIN;
            }
        }
        if (m_fStop.load() != 0 || getCurrentSeconds() - start > ZU_IDLE_SECONDS ||
            c.entry->clientSocket.load() == -1) {
            ZULOGD("after waiting for socket:%d", c.fd);
            ZULOGD("Receiver timeout, socket from %s is disconnected, strSock=%s, startTime=%d, current=%d",
                   c.entry->ip.c_str(), c.id.c_str(), static_cast<int>(start), static_cast<int>(getCurrentSeconds()));
            return END_TIMEOUT;
        }
    }
    ZULOGD("after waiting for socket:%d", c.fd);
    if (c.entry->clientSocket.load() == -1) {
        ZULOGD("socketInfo->clientSocket == OSAL_INVALID_SOCKET, terminating receiver thread %d...", c.fd);
        return END_CANCEL;
    }
    return END_NONE;
}

NetworkReceiver::ReaderEnd NetworkReceiver::readMessage(Connection& c, int* len) {
    ZULOGD("Before lock mutex of socket %s", c.id.c_str());
    if (c.entry->lock() == 0) {
        ZULOGE("Cannot lock mutex of socket %s, error=%d", c.id.c_str(), errno);
        return END_PLAIN;
    }
    // The whole message has one deadline, and every pause inside it a limit
    // of its own: a peer that stops or trickles cannot hold the reader.
    const int64_t deadline = getMonotonicMilliSeconds() + m_nMessageLimitMs.load();
    const int pause = m_nReadPauseMs.load();
    int got = 0;
    int rc = STREAM_OK;
    // The first read takes what the stream holds (often the whole message);
    // a later one waits for the rest of this message only.
    const bool grabbed = c.fill < ZU_LENGTH_END;
    if (grabbed) {
        rc = streamReadAtLeast(c.fd, c.buffer + c.fill, ZU_LENGTH_END - c.fill, c.capacity - c.fill, pause, deadline,
                               &got, c.step);
        c.fill += got;
        if (rc != STREAM_OK) {
            if (rc == STREAM_TIMEOUT) {
                ZULOGW("Timeout while reading, clientSock:%d, actualRead=%d, ip=%s", c.fd, c.fill,
                       c.entry->ip.c_str());
            } else if (rc == STREAM_CLOSED) {
                ZULOGD("Socket closed, clientSock:%d, ip=%s", c.fd, c.entry->ip.c_str());
            } else {
                ZULOGW("Error receiving data, clientSock:%d, errno:%d, ip=%s", c.fd, errno, c.entry->ip.c_str());
            }
            c.entry->unlock();
            return END_PLAIN;
        }
        ZULOGD("nReadable=%d, actualRead=%d, recvBufLen=%d", ZU_LENGTH_END, c.fill, c.capacity);
    }
    *len = messageLength(c.buffer);
    const int payload = *len - ZU_PACKET_HEADER_LEN;
    if (*len > c.capacity && !growBuffer(c, *len)) {
        c.entry->unlock();
        return END_PLAIN;
    }
    if (c.fill < *len) {
        rc = streamReadAtLeast(c.fd, c.buffer + c.fill, *len - c.fill, c.capacity - c.fill, pause, deadline, &got,
                               c.step, !grabbed);
        c.fill += got;
        if (rc != STREAM_OK) {
            ZULOGW("Error while receiving data!errorNo=%d, nMsgSize=%d, actualRead=%d", errno, payload,
                   c.fill - ZU_LENGTH_END);
            c.entry->unlock();
            return END_PLAIN;
        }
    }
    ZULOGD("actualRead=%d, recvBufLen=%d", c.fill, c.capacity);
    c.entry->unlock();
    // What follows the message belongs to the next one: kept aside, as the
    // processing may write behind the message.
    if (c.fill > *len) c.carry.assign(c.buffer + *len, c.buffer + c.fill);
    return END_NONE;
}

bool NetworkReceiver::growBuffer(Connection& c, int len) {
    ZULOGI("nMsgSize + ZU_PACKET_HEADER_LEN > nMaxPacket, size:%d", len - ZU_PACKET_HEADER_LEN);
    char* bigger = new (std::nothrow) char[len + 16];
    if (bigger == nullptr) {
        ZULOGE("Out of memory!");
        return false;
    }
    memcpy(bigger, c.buffer, static_cast<size_t>(c.fill));
    delete[] c.buffer;
    c.buffer = bigger;
    c.capacity = len;
    return true;
}

NetworkReceiver::ReaderEnd NetworkReceiver::dispatchMessage(Connection& c, int len) {
    if (isDataTag(c.buffer)) {
        ZULOGD("Receiving data..., socket:%d", c.fd);
        if (processDataPacket(c.entry, c.buffer, len, c.peer) == -1) {
            ZULOGW("Process data packet error!");
            return END_PLAIN;
        }
        return END_NONE;
    }
    if (hasPacketTag(c.buffer, ZU_TAG_CONTENT)) {
        ZULOGD("Receiving content...socket:%d", c.fd);
        const int result = processSendContentPacket(c.buffer, len, c.peer, c.fd, 0, ZU_MAX_PACKET);
        if (result == ZU_CONTENT_ERROR) {
            ZULOGW("Process content packet error!");
            return END_CANCEL;
        }
        if (result == ZU_CONTENT_CANCELLED) ZULOGI("Transferring content packet cancelled.");
        if (result == ZU_CONTENT_FINISHED) ZULOGI("Receive file finished.");
        return END_NONE;
    }
    c.buffer[5] = 0;
    ZULOGW("Unknown packet type:%s", c.buffer);
    return END_PLAIN;
}

bool NetworkReceiver::dropLookedAt(Connection& c) {
    while (c.peeked > 0) {
        const ssize_t n = recv(c.fd, c.buffer, static_cast<size_t>(c.peeked), MSG_TRUNC | MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        c.peeked -= static_cast<int>(n);
    }
    return true;
}

NetworkReceiver::ReaderEnd NetworkReceiver::consumeMessage(Connection& c, int len) {
    // A message handled from a look leaves the stream only now, after its
    // answer. An answer sent while the message still lies in the receive
    // queue advertises a window that has made room for it already, so the
    // kernel acknowledges the next message as it arrives. Taken off first,
    // the next message would shrink that window, and the kernel would send
    // its acknowledgement from inside our next read instead: on a fast link
    // that costs the read three or four times its copy, in every round trip
    // of a stop-and-wait transfer. MSG_TRUNC drops the bytes without a copy.
    if (!dropLookedAt(c)) {
        ZULOGW("Cannot take a handled message off the stream, clientSock:%d, errno:%d", c.fd, errno);
        return END_PLAIN;
    }
    c.fill -= len;
    if (c.fill > 0) memcpy(c.buffer, c.carry.data(), static_cast<size_t>(c.fill));
    return END_NONE;
}

void NetworkReceiver::endConnection(Connection& c, ReaderEnd end) {
    // A refused message is taken off the stream as a read one was, so that
    // the close that follows ends the connection in order, not with a reset.
    dropLookedAt(c);
    if ((end == END_TIMEOUT || end == END_CANCEL) && c.buffer != nullptr) {
        ZULOGD("Removing canceled content..socket:%d", c.fd);
        removeCanceledContent(c.buffer, c.peer, c.fd, ZU_MAX_PACKET);
    } else {
        // A plain end keeps the contents for their senders' next connection.
        parkConnectionContents(c.peer);
    }
    delete[] c.buffer;
    if (end == END_TIMEOUT) {
        pSocketManager->closeTimeoutReceiverSocket(c.entry);
    } else if (c.entry->clientSocket.load() != -1) {
        pSocketManager->closeNormalSocket(c.entry);
    }
    pSocketManager->dropSocket(c.entry);
    ZULOGD("ReceiverThread finished. sock=%s", c.id.c_str());
}

int NetworkReceiver::processSendDataPacket(char* buf, int len, sockaddr_in peer, long clientSocket,
                                           int /*bufSize*/) {
    SocketInfo* entry = pSocketManager != nullptr ? pSocketManager->getRecvSocket(clientSocket) : nullptr;
    if (entry == nullptr) ZULOGW("Cannot find socket info of %d", static_cast<int>(clientSocket));
    const int result = processDataPacket(entry, buf, len, peer);
    if (entry != nullptr) entry->finishUsing();
    return result;
}

int NetworkReceiver::processDataPacket(SocketInfo* entry, char* buf, int len, const sockaddr_in& peer) {
    APPInfo app;
    unsigned short msgLen = 0;
    unsigned short version = 0;
    ZUInteractionType type = 0;
    if (buf == nullptr || parsezUPacketHeader(buf, len, nullptr, &msgLen, &version, &type, &app) == 0 ||
        static_cast<int>(msgLen) != len - ZU_PACKET_HEADER_LEN) {
        ZULOGE("nMsgSize != nReturn -ZU_PACKET_HEADER_LEN, please check the code");
        return -1;
    }
    // The header carries 16 bits of type; the tables hold 255 types.
    if (!isValidInteractionType(type)) {
        ZULOGW("Data message of invalid interaction type:%d refused", type);
        return -1;
    }
    const bool check = hasPacketTag(buf, ZU_TAG_CHECK);
    // The file-transfer channel's callback reads in-process transfer
    // records, never bytes from a peer.
    if (!check && type == ZU_INTERACTION_FILETRANSFER) {
        ZULOGW("Data message for the file-transfer channel refused");
        return -1;
    }
    if (app.remoteAppID == 0) app.remoteAppID = getHandleOldLocalID(type);
    if (entry != nullptr) entry->setAppInfo(app);

    if (!versionAsksConfirmation(static_cast<uint8_t>(version))) {
        ZULOGD("Old versioned VESK server:%d, confirmation feature not supported.", version);
    } else if (entry != nullptr) {
        char reply[ZU_CONFIRMATION_LEN];
        buildConfirmation(reply, app, type);
        ZULOGD("before socket lock:%d", entry->clientSocket.load());
        if (entry->lock() == 0) {
            ZULOGW("Cannot lock mutex!");
        } else {
            const int fd = entry->clientSocket.load();
            ZULOGD("Sending unicast response!pReply_buf=%.5s, reply_buf_len=%d, clientSock=%d", reply,
                   ZU_CONFIRMATION_LEN, fd);
            // The message was just read from this connection; a peer that
            // has gone since makes the send itself fail.
            if (fd == -1 || streamSend(fd, reply, ZU_CONFIRMATION_LEN, ZU_SEND_TIMEOUT_SECONDS * 1000) != STREAM_OK) {
                ZULOGE("Error while sending response!");
            }
            entry->unlock();
            ZULOGD("After socket unlock:%d", fd);
        }
    }
    if (check) return len;

    uint32_t kind = ZU_PACKET_UNICAST;
    if (hasPacketTag(buf, ZU_TAG_SEARCH)) {
        kind = ZU_PACKET_SEARCH_VESK;
        ZULOGD("packetType = ZU_PACKET_SEARCH_VESK");
    }
    // The record is built in place: the kind over the header's last four
    // bytes, the sender's address behind the payload.
    memcpy(buf + ZU_PACKET_HEADER_LEN - PACKET_TYPE_SIZE, &kind, PACKET_TYPE_SIZE);
    memcpy(buf + len, &peer, sizeof peer);
    OSAbstractLayer::osal_lock_mutex(&m_mutexCallBack);
    invokeCallBack(type, buf + ZU_PACKET_HEADER_LEN - PACKET_TYPE_SIZE, len + 9, &app);
    OSAbstractLayer::osal_unlock_mutex(&m_mutexCallBack);
    return len;
}

void NetworkReceiver::Stop() {
    if (!m_fRunning) return;
    stopContentReception();
    ZULOGD("Waiting for NetworkReceiver stop...");
    m_fStop = 1;
    // Shutting the listening socket down wakes the listener's wait at once;
    // the descriptor is closed only after the listener has ended.
    const int listening = m_nSocket.load();
    if (listening != -1) shutdown(listening, SHUT_RDWR);
    joinThread();
    const int fd = m_nSocket.exchange(-1);
    if (fd != -1 && close(fd) != 0) ZULOGW("Cannot close socket %d", fd);
    ZULOGD("after Waiting for NetworkReceiver stop...");

    if (pSocketManager != nullptr) {
        pSocketManager->closeAllSockets();
        bool gone = false;
        for (int i = 0; i < m_nStopWaitRounds && !gone; ++i) {
            SocketInfo* entry = pSocketManager->getRecvSocket();
            if (entry == nullptr) {
                gone = true;
                break;
            }
            ZULOGD("Waiting for socket:%d, %s", entry->clientSocket.load(), entry->getId().c_str());
            entry->finishUsing();
            usleep(200 * 1000);
        }
        if (!gone) {
            SocketInfo* entry = pSocketManager->getRecvSocket();
            gone = entry == nullptr;
            if (entry != nullptr) entry->finishUsing();
        }
        if (!gone) ZULOGW("Break after 10s...");
    }
    ZULOGI("NetworkReceiver stopped.");
    m_fRunning = false;
    if (readerCount() == 0) {
        releaseLists();
    } else {
        m_fListsPending = true;  // the destructor frees them after the last reader
    }
}

int NetworkReceiver::setContentDirectory(const std::string& dir, ZUInteractionType type, const APPInfo* app) {
    ZULOGD("Receive directory:%s, type=%d, localAppID=%d", dir.c_str(), type, app != nullptr ? app->localAppID : 0);
    if (!isValidInteractionType(type) || (app != nullptr && app->localAppID >= ZU_APP_SLOTS)) {
        ZULOGW("Invalid receive directory slot: type=%d, localAppID=%d", type, app != nullptr ? app->localAppID : 0);
        return 0;
    }
    std::string copy = dir;
    if (!copy.empty() && copy.back() != '\\' && copy.back() != '/') copy += '/';
    if (createDirectory(copy) == 0) {
        ZULOGW("Cannot create directory:%s", copy.c_str());
        return 0;
    }
    InteractionCallBack record;
    getInteractionCallBack(type, &record);
    OSAbstractLayer::osal_lock_mutex(&m_mutexDirectories);
    if (app != nullptr) {
        m_contentDirectory[type][app->localAppID] = copy;
        if (record.fHandlerAppID == 1 && record.handlerAppID == app->localAppID) m_contentDirectory[type][0] = copy;
    } else {
        m_contentDirectory[type][0] = copy;
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexDirectories);
    return 1;
}

std::string NetworkReceiver::getContentDirectory(ZUInteractionType type, const APPInfo* app) {
    const int slot = app != nullptr ? app->localAppID : 0;
    if (!isValidInteractionType(type) || slot >= ZU_APP_SLOTS) return std::string();
    OSAbstractLayer::osal_lock_mutex(&m_mutexDirectories);
    std::string copy = m_contentDirectory[type][slot];
    OSAbstractLayer::osal_unlock_mutex(&m_mutexDirectories);
    return copy;
}

void NetworkReceiver::clearContentDirectories(ZUInteractionType type) {
    if (!isValidInteractionType(type)) return;
    OSAbstractLayer::osal_lock_mutex(&m_mutexDirectories);
    for (int i = 0; i < ZU_APP_SLOTS; ++i) m_contentDirectory[type][i].clear();
    OSAbstractLayer::osal_unlock_mutex(&m_mutexDirectories);
}

void NetworkReceiver::setRenamedReceiveOption(bool rename, ZUInteractionType type) {
    if (isValidInteractionType(type)) m_renamedReceiveOption[type] = rename ? 1 : 0;
}

bool NetworkReceiver::getRenamedReceiveOption(ZUInteractionType type) const {
    return isValidInteractionType(type) && m_renamedReceiveOption[type].load() == 1;
}

int NetworkReceiver::sendconnection(char* data, int len, NetworkInfo* target, ZUInteractionType type) {
    return senddata(data, len, target, type, m_nPort, ZU_CONNECTION_CHECK_DATA, true, -1);
}

}  // namespace Common
}  // namespace zU
