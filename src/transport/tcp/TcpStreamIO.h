// Socket steps of the TCP messages that cost as few system calls as the
// stream allows: a send that tries first and waits for room only after
// EAGAIN, a read that takes whatever is at hand and waits only when nothing
// is, each wait bounded both by a pause limit and by a whole deadline, and a
// look at bytes nobody asked for yet.
//
// Times are milliseconds of the monotonic clock (getMonotonicMilliSeconds). None of these
// raises SIGPIPE.
#pragma once

#include <cstdint>

namespace zU {
namespace Common {

// Outcomes of the steps below.
enum StreamResult {
    STREAM_OK = 1,        // done
    STREAM_TIMEOUT = 0,   // a pause or the deadline ran out
    STREAM_CLOSED = -1,   // the peer ended the stream
    STREAM_ERROR = -2,    // the socket failed
};

// Sends exactly len bytes within timeoutMs in all. On a timed socket (its
// SO_SNDTIMEO bounds one blocking send) each part is one blocking send;
// otherwise the send tries first and waits for room only after EAGAIN.
// STREAM_OK, STREAM_TIMEOUT or STREAM_ERROR.
int streamSend(int fd, const char* buf, int len, int timeoutMs, bool timedSocket = false);
// The same for a message in two parts (head, then body), sent together as
// if they were one buffer; body may be NULL when bodyLen is 0.
int streamSendParts(int fd, const char* head, int headLen, const char* body, int bodyLen, int timeoutMs,
                    bool timedSocket);

// Reads at least need bytes into buf; with grab, the first recv takes what
// is at hand (at most room bytes) without waiting, else nothing beyond need
// is read. No more than pauseMs may pass without a byte, and the reading
// ends at deadlineMs (getMonotonicMilliSeconds) whatever the pause. With
// stepMs > 0 the socket's SO_RCVTIMEO is stepMs: while that is no longer
// than the pause and the deadline is further off, the rest of the need is
// one blocking read, repeated after each quiet step. *got (never NULL) is
// the number of bytes read, also on failure.
int streamReadAtLeast(int fd, char* buf, int need, int room, int pauseMs, int64_t deadlineMs, int* got,
                      int stepMs = 0, bool grab = true);

// Sets the socket's receive (or send) time-out of one blocking call: 0 done.
int streamSetTimeout(int fd, bool receive, int ms);

// What lies unread on a connection that owes nothing: 0 nothing (the
// connection is open and in step), 1 bytes nobody asked for, -1 closed or
// failed. One non-blocking peek.
int streamUnread(int fd);

}  // namespace Common
}  // namespace zU
