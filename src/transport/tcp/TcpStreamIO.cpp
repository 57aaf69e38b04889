// Socket steps of the TCP messages: try first, wait only when the stream
// has nothing (or no room) now.
#include "transport/tcp/TcpStreamIO.h"

#include "transport/base/TickClock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>

namespace zU {
namespace Common {

namespace {

// Waits for events on fd for at most the smaller of pauseMs and the time left
// until deadlineMs: >0 ready, 0 time-out, <0 error.
int waitFor(int fd, short events, int pauseMs, int64_t deadlineMs) {
    while (true) {
        const int64_t left = deadlineMs - getMonotonicMilliSeconds();
        if (left <= 0) return 0;
        const int wait = left < pauseMs ? static_cast<int>(left) : pauseMs;
        pollfd pfd{fd, events, 0};
        const int rc = poll(&pfd, 1, wait);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

}  // namespace

int streamSend(int fd, const char* buf, int len, int timeoutMs, bool timedSocket) {
    return streamSendParts(fd, buf, len, nullptr, 0, timeoutMs, timedSocket);
}

int streamSendParts(int fd, const char* head, int headLen, const char* body, int bodyLen, int timeoutMs,
                    bool timedSocket) {
    if (fd < 0) return STREAM_ERROR;
    const int64_t deadline = getMonotonicMilliSeconds() + timeoutMs;
    const int flags = MSG_NOSIGNAL | (timedSocket ? 0 : MSG_DONTWAIT);
    const int len = headLen + bodyLen;
    int done = 0;
    while (done < len) {
        // What is left of both parts, in one call.
        iovec parts[2];
        int count = 0;
        if (done < headLen) {
            parts[count].iov_base = const_cast<char*>(head + done);
            parts[count++].iov_len = static_cast<size_t>(headLen - done);
        }
        if (bodyLen > 0) {
            const int from = done > headLen ? done - headLen : 0;
            parts[count].iov_base = const_cast<char*>(body + from);
            parts[count++].iov_len = static_cast<size_t>(bodyLen - from);
        }
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
        const ssize_t n = sendmsg(fd, &msg, flags);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (timedSocket) {
                // The blocking send waited its own time-out already.
                if (getMonotonicMilliSeconds() >= deadline) return STREAM_TIMEOUT;
                continue;
            }
            const int ready = waitFor(fd, POLLOUT, timeoutMs, deadline);
            if (ready == 0) return STREAM_TIMEOUT;
            if (ready < 0) return STREAM_ERROR;
            continue;
        }
        return STREAM_ERROR;
    }
    return STREAM_OK;
}

int streamReadAtLeast(int fd, char* buf, int need, int room, int pauseMs, int64_t deadlineMs, int* got, int stepMs,
                      bool grab) {
    *got = 0;
    if (fd < 0) return STREAM_ERROR;
    bool first = grab;
    // A pause is counted from the last byte that came.
    int64_t lastByte = getMonotonicMilliSeconds();
    while (*got < need) {
        const int64_t now = getMonotonicMilliSeconds();
        const int64_t left = deadlineMs - now;
        if (!first && left <= 0) return STREAM_TIMEOUT;
        // Without a grab, a read on a socket without time-out still starts
        // by taking what is at hand.
        // One blocking read for the rest when the socket's own time-out is
        // no longer than the pause and ends before the deadline.
        const bool block = !first && stepMs > 0 && stepMs <= pauseMs && left >= stepMs;
        const ssize_t n = block ? recv(fd, buf + *got, static_cast<size_t>(need - *got), MSG_WAITALL)
                                : recv(fd, buf + *got, static_cast<size_t>((first ? room : need) - *got),
                                       MSG_DONTWAIT);
        first = false;
        if (n > 0) {
            *got += static_cast<int>(n);
            lastByte = getMonotonicMilliSeconds();
            continue;
        }
        if (n == 0) return STREAM_CLOSED;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return STREAM_ERROR;
        const int64_t quiet = getMonotonicMilliSeconds() - lastByte;
        if (quiet >= pauseMs) return STREAM_TIMEOUT;  // a whole pause passed without a byte
        if (block) continue;                          // one step of the pause passed
        const int ready = waitFor(fd, POLLIN, pauseMs - static_cast<int>(quiet), deadlineMs);
        if (ready == 0) return STREAM_TIMEOUT;
        if (ready < 0) return STREAM_ERROR;
    }
    return STREAM_OK;
}

int streamSetTimeout(int fd, bool receive, int ms) {
    struct timeval limit;
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &limit, sizeof limit);
}

int streamUnread(int fd) {
    if (fd < 0) return -1;
    char byte;
    while (true) {
        const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return 1;
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

}  // namespace Common
}  // namespace zU
