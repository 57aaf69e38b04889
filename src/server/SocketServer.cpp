// Request-port sockets: loopback listener, poll-based waits, whole-frame
// reads in short slices and one-piece frame writes.
#include "server/SocketServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/ByteCodec.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Server {

using VESK::Common::OSAbstractLayer;

namespace {

// Opens the loopback listener, accepts connections and moves length-prefixed frames over them. An
// object works with a listening descriptor or a connection descriptor, and closeSocket releases
// whichever it has. TransferServer::start creates, binds and listens in that order, and a failure
// there ends the process, while a failure on a connection is only returned to the caller.
// acceptConnect hands each new descriptor to onAccept, whose object then reads a length with
// getBufferLen and the body with receiveAll.
[[noreturn]] void endProcess() {
    // _exit skips the flushing of stdio buffers, so pending output would be lost without this.
    fflush(nullptr);
    _exit(1);
}

}  // namespace

SocketServer::SocketServer(int socket) : m_nListenSocketID(-1), m_nConnSocketID(socket), m_fListening(false) {}

// Does not close the descriptors. ConnectionTable::sendFrame relies on this when it wraps a
// borrowed socket in a temporary object; an owner must call closeSocket.
SocketServer::~SocketServer() = default;

void SocketServer::createSocket() {
    m_nListenSocketID = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListenSocketID < 0) {
        ZULOGE("Server Failed to retrive socket.");
        endProcess();
    }
}

void SocketServer::bindPort(int port) {
    int on = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. A
    // failure is only logged, since bind decides whether the port can be had.
    if (setsockopt(m_nListenSocketID, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        ZULOGW("ActionServer: Setsockopt SO_REUSEADDR fail!");
    }
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_nListenSocketID, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ZULOGE("Server Failed to bind socket.");
        endProcess();
    }
    m_nPort = port;
}

void SocketServer::listenPort() {
    if (listen(m_nListenSocketID, 10) != 0) {
        ZULOGE("Server Failed to listen socket.");
        endProcess();
    }
    ZULOGD("Server listenning in port %d, socket %d...", m_nPort, m_nListenSocketID);
    m_fListening = true;
}

SocketServer* SocketServer::acceptConnect() {
    if (!m_fListening) {
        ZULOGE("Server not listening!");
        return nullptr;
    }
    if (m_nListenSocketID == OSAL_INVALID_SOCKET) {
        ZULOGW("m_nListenSocketID == OSAL_INVALID_SOCKET");
        return nullptr;
    }
    sockaddr_in peer;
    socklen_t length = sizeof(peer);
    int conn = ::accept4(m_nListenSocketID, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (conn < 0) {
        // closeSocket clears m_fListening, so an accept that fails because of a stop is not logged
        // as an error.
        if (m_fListening) ZULOGE("Server Failed to accept socket, error=%d", errno);
        return nullptr;
    }
    // A response frame must not wait for the peer's delayed acknowledgement.
    int on = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ZULOGD("Accept new connection from %s, nConnSockID=%d", VESK::Common::Inet_ntoa(peer.sin_addr).c_str(), conn);
    SocketServer* accepted = onAccept(conn);
    // Without an object nobody else would close the descriptor.
    if (accepted == nullptr) ::close(conn);
    return accepted;
}

int SocketServer::receive(char* buf, int length, int flags) {
    ZULOGD("before osal_recv");
    int got = static_cast<int>(::recv(m_nConnSocketID, buf, static_cast<size_t>(length), flags));
    ZULOGD("after osal_recv");
    return got;
}

int SocketServer::send(const char* buf, int length, int flags) {
    if (m_nConnSocketID == OSAL_INVALID_SOCKET) return -1;
    // There is no partial count: the caller gets the full length or -1.
    if (OSAbstractLayer::osal_sendn(m_nConnSocketID, buf, length, flags, 5, nullptr) == 1) return length;
    ZULOGW("send error: no.%d\n", errno);
    return -1;
}

int SocketServer::closeSocket() {
    m_fListening = false;
    if (m_nConnSocketID != OSAL_INVALID_SOCKET) {
        ::close(m_nConnSocketID);
        ZULOGD("connection socket %d closed.", m_nConnSocketID);
        // Reset so that a second call cannot close a descriptor number the system has since given
        // to another connection.
        m_nConnSocketID = OSAL_INVALID_SOCKET;
    }
    if (m_nListenSocketID != OSAL_INVALID_SOCKET) {
        // Wakes nothing by itself: the accept loop polls in 200 ms slices.
        ::close(m_nListenSocketID);
        ZULOGD("listen socket %d closed.", m_nListenSocketID);
        m_nListenSocketID = OSAL_INVALID_SOCKET;
    }
    return 1;
}

TransferServer::TransferServer(int socket) : SocketServer(socket) { m_nPort = kPort; }

TransferServer::~TransferServer() = default;

int TransferServer::start() {
    createSocket();
    bindPort(kPort);
    listenPort();
    return 1;
}

SocketServer* TransferServer::onAccept(int socket) {
    // When memory is short this gives null and costs one connection, instead of throwing through
    // the accept loop.
    TransferServer* conn = new (std::nothrow) TransferServer(-1);
    if (conn != nullptr) conn->attach(socket);
    return conn;
}

int TransferServer::select(int milliseconds) {
    m_fReadable = false;
    pollfd entry{m_nConnSocketID, POLLIN, 0};
    int rc = ::poll(&entry, 1, milliseconds);
    // A wait cut short by a signal counts as a time-out, so callers simply poll again.
    if (rc < 0 && errno == EINTR) return 0;
    // Hang-up and error count as readable because the next recv is what reports them.
    if (rc > 0) m_fReadable = (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return rc;
}

int TransferServer::receiveAll(char* buf, int length, const std::atomic<bool>& running, int limitMs) {
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole read, so a peer that trickles single bytes cannot extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    int have = 0;
    while (have < length) {
        if (!running.load()) return READ_STOPPED;
        if (Clock::now() >= deadline) return READ_TOO_SLOW;
        // Short slices let a stop be noticed within about 200 ms. The deadline can be overrun by
        // one slice: with a limit of 10000 ms, a wait begun at 9900 may last until 10100.
        int ready = select(200);
        if (ready < 0) return READ_ERROR;
        if (ready == 0) continue;
        // Asks only for what is missing: with 4 of 10 bytes read, the next 6 go to buf + 4.
        // MSG_DONTWAIT keeps a false readiness report from blocking past the stop and deadline
        // checks; it ends in EAGAIN and another round.
        ssize_t got = ::recv(m_nConnSocketID, buf + have, static_cast<size_t>(length - have), MSG_DONTWAIT);
        if (got == 0) return READ_CLOSED;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return READ_ERROR;
        }
        have += static_cast<int>(got);
    }
    return READ_OK;
}

int TransferServer::getBufferLen(uint32_t* length, const std::atomic<bool>& running, int limitMs) {
    unsigned char word[4] = {0, 0, 0, 0};
    int rc = receiveAll(reinterpret_cast<char*>(word), 4, running, limitMs);
    VESK::ByteReader reader(word, sizeof(word));
    *length = 0;
    // The length stays 0 unless all four bytes arrived. Bytes 16, 1, 0, 0 give 16 + 256 = 272.
    if (rc == READ_OK) reader.getU32Le(*length);
    return rc;
}

int TransferServer::send(const char* body, int length, int flags) {
    if (length < 1) {
        ZULOGW("Invalid len=%d!", length);
        return -1;
    }
    // Prefix and body share one buffer and go out in one send, so they are not split into two
    // small packets with TCP_NODELAY set. The prefix counts the body alone: a body of 16 bytes
    // makes a frame of 20 and a result of 16.
    const size_t frameSize = static_cast<size_t>(length) + 4;
    char* frame = static_cast<char*>(malloc(frameSize));
    if (frame == nullptr) {
        ZULOGE("Out of memory!");
        return -2;
    }
    VESK::ByteWriter writer(frame, frameSize);
    writer.putU32Le(static_cast<uint32_t>(length));
    writer.putBytes(body, static_cast<size_t>(length));
    int sent = SocketServer::send(frame, static_cast<int>(frameSize), flags);
    free(frame);
    return sent < 0 ? sent : length;
}

}  // namespace Server
}  // namespace VESK
