// The peer side of a fuzzed TCP connection: writes the input while reading
// the answers, so that neither side can stall the other, then half-closes
// and reads until the receiver closes. Shared by the TCP fuzz targets.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk_fuzz {

struct Feed {
    int fd;
    const uint8_t* data;
    size_t size;
    std::vector<uint8_t> answers;
};

// A thread function: raw is a Feed*.
inline void* feed(void* raw) {
    Feed* f = static_cast<Feed*>(raw);
    size_t written = 0;
    bool writing = true;
    if (f->size == 0) {
        shutdown(f->fd, SHUT_WR);
        writing = false;
    }
    uint8_t chunk[4096];
    while (true) {
        pollfd pfd{f->fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&pfd, 1, 10000) <= 0) break;
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(f->fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) f->answers.insert(f->answers.end(), chunk, chunk + n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (writing && (pfd.revents & POLLOUT)) {
            ssize_t n = send(f->fd, f->data + written, f->size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == f->size) {
                shutdown(f->fd, SHUT_WR);
                writing = false;
            }
        }
    }
    return nullptr;
}

}  // namespace vesk_fuzz
