// Socket steps of the TCP messages that cost as few system calls as the
// stream allows: a send that tries first and waits for room only after
// EAGAIN, a read that takes whatever is at hand and waits only when nothing
// is, each wait bounded both by a pause limit and by a whole deadline, and a
// look at bytes nobody asked for yet.
//
// Times are milliseconds of the monotonic clock (steadyMs). None of these
// raises SIGPIPE.
#pragma once

#include <cstdint>

namespace zU {
namespace Common {

// Milliseconds of a monotonic clock.
int64_t steadyMs();

// Outcomes of the steps below.
enum StreamResult {
    STREAM_OK = 1,        // done
    STREAM_TIMEOUT = 0,   // a pause or the deadline ran out
    STREAM_CLOSED = -1,   // the peer ended the stream
    STREAM_ERROR = -2,    // the socket failed
};

// Sends exactly len bytes; waits for room (at most timeoutMs in all) only
// when the socket has none. STREAM_OK, STREAM_TIMEOUT or STREAM_ERROR.
int streamSend(int fd, const char* buf, int len, int timeoutMs);

// Reads at least need and at most room bytes into buf. Each wait for more
// bytes lasts at most pauseMs and ends at deadlineMs (steadyMs) whatever the
// pause; the first recv does not wait. *got (never NULL) is the number of
// bytes read, also on failure.
int streamReadAtLeast(int fd, char* buf, int need, int room, int pauseMs, int64_t deadlineMs, int* got);

// What lies unread on a connection that owes nothing: 0 nothing (the
// connection is open and in step), 1 bytes nobody asked for, -1 closed or
// failed. One non-blocking peek.
int streamUnread(int fd);

}  // namespace Common
}  // namespace zU
