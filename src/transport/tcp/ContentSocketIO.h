// Sends of the TCP content transfer's packets and acknowledgements: the
// bytes are offered to the socket at once, and only a full send buffer
// makes the sender wait for room. Each packet of a stop-and-wait transfer
// costs a round trip, so every system call saved per packet shows in the
// goodput; a send first gives up no check that a wait first would make (a
// dead peer makes the send itself fail).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace zU {
namespace Common {

// Sends len bytes within timeoutSec seconds: 1 sent; 0 timed out; -1 failed.
inline int sendContentBytes(int fd, const char* buf, int len, int timeoutSec) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    int done = 0;
    while (done < len) {
        const ssize_t n = send(fd, buf + done, static_cast<size_t>(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
    }
    return 1;
}

}  // namespace Common
}  // namespace zU
