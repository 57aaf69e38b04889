// Helpers for tests of the TCP connection table, data messages and receiver:
// a sender with its own pool (what the TCP sender worker will be), a
// receiver whose stop wait can be shortened, raw sockets to play a peer, and
// a builder of data messages as a peer writes them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transport/tcp/NetworkReceiver.h"
#include "transport/tcp/NetworkUnicast.h"
#include "transport/tcp/SocketManager.h"

namespace vesk_test {

// Sends data messages to port through table, with a pool of poolWorkers
// (none when 0) for asynchronous ones.
class TestSender : public zU::Common::NetworkUnicast {
public:
    TestSender(int port, zU::Common::SocketManager* table, int poolWorkers = 5) {
        m_nPort = port;
        pSocketManager = table;
        if (poolWorkers > 0) createThreadPool(poolWorkers);
    }
    ~TestSender() override { destroyThreadPool(); }
};

class TestReceiver : public zU::Common::NetworkReceiver {
public:
    ~TestReceiver() override { Stop(); }
    void shortenStopWait(int rounds) { setStopWaitRounds(rounds); }
    void shortenReadLimits(int pauseMs, int messageMs) { setReadLimits(pauseMs, messageMs); }
};

inline sockaddr_in ipv4(const char* ip, int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A blocking TCP connection with TCP_NODELAY, or -1. Retries for up to
// retryMs while the peer is not listening yet.
inline int connectTo(const char* ip, int port, int retryMs = 0) {
    for (int waited = 0;; waited += 20) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in a = ipv4(ip, port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        if (waited >= retryMs) return -1;
        usleep(20 * 1000);
    }
}

// A listening socket on ip:port (port 0: any; see boundPort), or -1.
inline int listenOn(const char* ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = ipv4(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int boundPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A connected TCP pair over 127.0.0.1: *a the connecting end, *b the accepted one.
inline bool tcpPair(int* a, int* b) {
    int l = listenOn("127.0.0.1", 0);
    if (l < 0) return false;
    *a = connectTo("127.0.0.1", boundPort(l));
    *b = *a < 0 ? -1 : accept(l, nullptr, nullptr);
    close(l);
    return *a >= 0 && *b >= 0;
}

inline bool sendAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

inline bool sendAll(int fd, const std::vector<uint8_t>& bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

// Exactly len bytes with blocking reads and no time-out, as a bare
// ping-pong reads; false when the peer closed or the socket failed first.
inline bool recvWhole(int fd, void* out, size_t len) {
    char* p = static_cast<char*>(out);
    while (len > 0) {
        ssize_t n = recv(fd, p, len, MSG_WAITALL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads up to len bytes, waiting at most timeoutMs for each part. The number
// read; fewer than len when the peer closed or the time ran out. *error
// (when given) gets 0 for a close, ETIMEDOUT or the recv errno.
inline int recvExact(int fd, void* out, size_t len, int timeoutMs, int* error = nullptr) {
    char* p = static_cast<char*>(out);
    size_t got = 0;
    if (error != nullptr) *error = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeoutMs);
        if (r == 0) {
            if (error != nullptr) *error = ETIMEDOUT;
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (error != nullptr) *error = errno;
            break;
        }
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error != nullptr) *error = errno;
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

// How the peer's side of fd ends within timeoutMs: 0 orderly close,
// ECONNRESET reset, ETIMEDOUT still open; bytes that arrive are skipped.
inline int waitForEnd(int fd, int timeoutMs) {
    char sink[256];
    int error = 0;
    while (true) {
        int n = recvExact(fd, sink, sizeof sink, timeoutMs, &error);
        if (n < static_cast<int>(sizeof sink)) return error;
    }
}

// A data message as a peer writes it.
inline std::vector<uint8_t> dataMessage(const char* tag, uint8_t local, uint8_t remote, uint8_t version, int type,
                                        const std::string& payload, int lengthField = -1) {
    std::vector<uint8_t> m(11 + payload.size());
    memcpy(m.data(), tag, 5);
    const int len = lengthField >= 0 ? lengthField : static_cast<int>(payload.size());
    m[5] = static_cast<uint8_t>(len >> 8);
    m[6] = static_cast<uint8_t>(len);
    m[7] = static_cast<uint8_t>((local & 0x0F) | (remote << 4));
    m[8] = version;
    m[9] = static_cast<uint8_t>(type >> 8);
    m[10] = static_cast<uint8_t>(type);
    memcpy(m.data() + 11, payload.data(), payload.size());
    return m;
}

// The confirmation the receiver writes for a message with these header bytes.
inline std::vector<uint8_t> confirmationFor(uint8_t appByte, uint8_t version, int type) {
    std::vector<uint8_t> c = {'z', 'U', 'E', 'c', 'o', 0x00, 0x05, appByte, version,
                              static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 'd', 'u', 'm', 'm', 'y'};
    return c;
}

}  // namespace vesk_test
