// POSIX threads, mutexes, semaphores, poll-based readiness checks and
// exact-length socket transfers behind the osal_ functions.
#include "common/OSAbstractLayer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/PathSeparator.h"
#include "common/WideChar.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Common {
namespace {

// Start block of a thread: the pthread entry calls fn(arg) and frees it.
struct ThreadStart {
    OSALThreadFunc fn;
    void* arg;
};

// Copies the start block and frees it before calling fn, so the block does not stay allocated
// while the thread runs, however long fn takes or however it ends. C linkage matches the entry
// type that pthread_create expects.
extern "C" void* osalThreadTrampoline(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.fn(start.arg);
    return nullptr;
}

// Poll time-out in milliseconds for {sec, usec}; negative seconds: no limit.
int pollTimeout(int sec, int usec) {
    if (sec < 0) return -1;
    // Microseconds are rounded up, so a short wait never becomes 0, which would make poll return
    // at once: usec 1 gives 1 ms, and {1, 1500} gives 1000 + 2 = 1002 ms.
    long long ms = static_cast<long long>(sec) * 1000 + (usec > 0 ? (usec + 999) / 1000 : 0);
    // From 2147484 seconds on, the product no longer fits an int; it is capped instead of wrapping
    // to a negative number, which poll takes as no limit.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// poll on one descriptor, with select's meaning of the result: errors and
// hang-ups count as readable and writable, a descriptor that is not open is
// an error (EBADF).
int pollOne(long sock, short events, int timeoutMs, bool* readable, bool* writable) {
    struct pollfd pfd;
    pfd.fd = static_cast<int>(sock);
    pfd.events = events;
    pfd.revents = 0;
    int rc = poll(&pfd, 1, timeoutMs);
    // Both results are cleared before the early returns, so after a time-out or an error the
    // caller finds false in them and not an old value.
    if (readable) *readable = false;
    if (writable) *writable = false;
    if (rc <= 0) return rc;
    // poll reports a descriptor that is not open as a ready event with a positive count; this
    // turns it into the -1 and errno that select would give.
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    const short failure = POLLERR | POLLHUP;
    // A flag can become true only for a direction the caller asked for. Failures set it too, so
    // that the caller's next recv or send meets the error at once instead of waiting out the
    // time-out.
    if (readable && (events & POLLIN)) *readable = (pfd.revents & (POLLIN | failure)) != 0;
    if (writable && (events & POLLOUT)) *writable = (pfd.revents & (POLLOUT | failure)) != 0;
    return rc;
}

// Guards the static buffer that inet_ntoa writes its text into; taken only by Inet_ntoa below.
pthread_mutex_t g_inetNtoaLock = PTHREAD_MUTEX_INITIALIZER;
// Cache of the working directory, filled by osal_getProgramPath and cleared by
// osal_setCurrentPath. A first byte of 0 means not read yet.
char g_programPath[260] = {0};

// Shared body of osal_sendn and osal_simple_sendn: waits until the socket is writable, sends what
// fits, and repeats until len bytes are out. The time-out restarts for each part, so a slow peer
// that keeps taking data can hold the call much longer than timeoutSec in all.
int sendLoop(long sock, const char* buf, int len, int flags, int timeoutSec, int* sent,
             bool checkAlive, const char* timeoutText) {
    if (sock == OSAL_INVALID_SOCKET) {
        ZULOGE("OSAL_INVALID_SOCKET == sock!");
        return -1;
    }
    // Nothing to send counts as success; *sent is left untouched here, as it is on full success
    // and on errors.
    if (len < 1) return 1;
    int done = 0;
    while (true) {
        // The liveness probe runs before each part, since a socket whose peer has closed can still
        // be writable and would accept data that nobody reads.
        if (checkAlive && OSAbstractLayer::osal_socketAvailable(sock) == 0) return -1;
        int ready = OSAbstractLayer::osal_socketWritable(sock, timeoutSec);
        if (ready < 0) {
            ZULOGE("select error:%d, socket=%d", errno, static_cast<int>(sock));
            return -1;
        }
        if (ready == 0) {
            // timeoutText is used as the format string, so a text passed in must take exactly two
            // ints: the socket, then the error number.
            ZULOGW(timeoutText, static_cast<int>(sock), errno);
            if (sent != nullptr) *sent = done;
            return 0;
        }
        // MSG_NOSIGNAL: a reset peer must not end the host process.
        // MSG_DONTWAIT: the wait above is the only one, so the time-out holds
        // on blocking sockets too.
        ssize_t n = send(static_cast<int>(sock), buf + done, static_cast<size_t>(len - done),
                         flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A partial send moves the start forward: with len 1000 and 600 bytes taken, done is
            // 600 and the next round offers the 400 bytes from buf + 600.
            done += static_cast<int>(n);
            if (done >= len) return 1;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            ZULOGI("errno == EINTR");
            continue;
        }
        // The socket buffer can fill up again between the wait and the send; going round returns
        // to the bounded wait instead of failing.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ZULOGW("socket error:%d! socket=%d", errno, static_cast<int>(sock));
        return -1;
    }
}

}  // namespace

// ---- threads ---------------------------------------------------------------

int OSAbstractLayer::osal_create_thread(long* thread, OSALThreadFunc fn, void* arg) {
    if (thread == nullptr || fn == nullptr) {
        ZULOGW("pthread_create fail! errno=%d!", EINVAL);
        return 1;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        // The pthread functions return their error code and do not set errno, so it is stored
        // there for callers that look at errno.
        errno = rc;
        ZULOGW("pthread_create fail! errno=%d!", rc);
        return 1;
    }
    // A bounded stack keeps many threads within a 32-bit address space; a
    // platform that refuses the size keeps its default.
    const int sized = pthread_attr_setstacksize(&attr, OSAL_THREAD_STACK_SIZE);
    if (sized != 0) ZULOGW("pthread_attr_setstacksize(%u) fail! errno=%d!",
                           static_cast<unsigned int>(OSAL_THREAD_STACK_SIZE), sized);
    // Ownership of the block goes to the new thread once pthread_create succeeds; only when it
    // fails is the block deleted here.
    ThreadStart* start = new ThreadStart{fn, arg};
    pthread_t id;
    rc = pthread_create(&id, &attr, osalThreadTrampoline, start);
    // The attributes are needed only during pthread_create, so they are released on success and
    // failure alike, before rc is looked at.
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        errno = rc;
        ZULOGW("pthread_create fail! errno=%d!", rc);
        return 1;
    }
    *thread = static_cast<long>(id);
    // The new thread may already be running, or even finished, before *thread is written, so its
    // body must not rely on reading its own id from there.
    return 0;
}

int OSAbstractLayer::osal_join_thread(long* thread) {
    if (thread == nullptr) {
        ZULOGW("pthread_join fail! errno=%d!", EINVAL);
        return 1;
    }
    // Blocks until the thread ends and drops its result. A successful join releases the thread, so
    // the same id must not be joined a second time.
    int rc = pthread_join(static_cast<pthread_t>(*thread), nullptr);
    if (rc != 0) {
        errno = rc;
        ZULOGW("pthread_join fail! errno=%d!", rc);
        return 1;
    }
    return 0;
}

int OSAbstractLayer::osal_destroy_thread(long* /*thread*/) { return 0; }

// ---- mutexes ---------------------------------------------------------------

int OSAbstractLayer::osal_init_mutex(pthread_mutex_t* mutex) {
    return pthread_mutex_init(mutex, nullptr);
}

int OSAbstractLayer::osal_destroy_mutex(pthread_mutex_t* mutex) {
    return pthread_mutex_destroy(mutex);
}

int OSAbstractLayer::osal_lock_mutex(pthread_mutex_t* mutex) {
    pthread_mutex_lock(mutex);
    return 0;
}

int OSAbstractLayer::osal_unlock_mutex(pthread_mutex_t* mutex) {
    if (pthread_mutex_unlock(mutex) != 0) {
        ZULOGW("osal_unlock_mutex fail for mutex:%p!", static_cast<void*>(mutex));
        return 1;
    }
    return 0;
}

// ---- semaphores --------------------------------------------------------------

int OSAbstractLayer::osal_init_cond(sem_t* cond) {
    // The semaphore starts at 0, so the first wait blocks until someone posts.
    int rc = sem_init(cond, 0, 0);
    if (rc != 0) ZULOGE("[OSAL]Sem_init Error\n");
    return rc;
}

int OSAbstractLayer::osal_destroy_cond(sem_t* cond) { return sem_destroy(cond); }

// Posts are counted: one made before anybody waits is kept and lets the next wait through at once,
// unlike a signal on a condition variable.
int OSAbstractLayer::osal_unlock_cond(sem_t* cond) {
    int rc = sem_post(cond);
    if (rc != 0) ZULOGE("[OSAL] Died Cond Semaphore\n");
    return rc;
}

int OSAbstractLayer::osal_lock_cond(sem_t* cond, int seconds) {
    // -1 has to be caught before the multiplication; as -1000 ms it would count as a deadline
    // already past instead of no limit.
    if (seconds == -1) return osal_lock_cond_ms(cond, -1);
    long long ms = static_cast<long long>(seconds) * 1000;
    if (ms > INT_MAX) ms = INT_MAX;
    return osal_lock_cond_ms(cond, static_cast<int>(ms));
}

int OSAbstractLayer::osal_lock_cond_ms(sem_t* cond, int milliseconds) {
    if (milliseconds == -1) {
        int rc;
        do {
            // A signal handler can interrupt the wait without the semaphore having been taken, so
            // EINTR starts the wait again.
            rc = sem_wait(cond);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ZULOGE("[OSAL]osal_lock_cond-error\n");
            return 1;
        }
        return 0;
    }
    struct timespec deadline;
    // sem_timedwait takes an absolute time on the realtime clock, so the deadline must be read
    // from that same clock. Changing the system time during a wait therefore shortens or lengthens
    // it.
    clock_gettime(CLOCK_REALTIME, &deadline);
    // 64-bit arithmetic: time_t may be 32 bits on the target.
    long long sec = static_cast<long long>(deadline.tv_sec) + milliseconds / 1000;
    long long nsec = static_cast<long long>(deadline.tv_nsec) +
                     static_cast<long long>(milliseconds % 1000) * 1000000LL;
    // tv_nsec must stay within 0..999999999 or sem_timedwait fails with EINVAL. For 2500 ms
    // started at nsec 700000000, the sum is 1200000000, which becomes one more second and
    // 200000000.
    if (nsec >= 1000000000LL) {
        sec += nsec / 1000000000LL;
        nsec %= 1000000000LL;
    } else if (nsec < 0) {  // a negative time-out other than -1 is already due
        // Borrows a second: -500 ms at nsec 200000000 gives -300000000, which becomes one second
        // less and 700000000.
        sec -= 1;
        nsec += 1000000000LL;
    }
    deadline.tv_sec = static_cast<time_t>(sec);
    deadline.tv_nsec = static_cast<long>(nsec);
    int rc;
    do {
        // The deadline is absolute, so retrying after a signal does not lengthen the total wait.
        rc = sem_timedwait(cond, &deadline);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (errno == ETIMEDOUT) return 2;
    ZULOGW("osal_lock_cond_ms fail when sem_timedwait..");
    return 1;
}

// ---- sockets ---------------------------------------------------------------

int OSAbstractLayer::osal_socketReadable(long sock, int sec, int usec) {
    if (sock == OSAL_INVALID_SOCKET) {
        ZULOGE("OSAL_INVALID_SOCKET == sock!");
        return -1;
    }
    bool readable = false;
    int rc = pollOne(sock, POLLIN, pollTimeout(sec, usec), &readable, nullptr);
    // A positive count without the readable flag is reported as 0, so a result above 0 means that
    // a recv will find data, a close or an error.
    return (rc > 0 && !readable) ? 0 : rc;
}

int OSAbstractLayer::osal_socketWritable(long sock, int sec) {
    if (sock == OSAL_INVALID_SOCKET) {
        ZULOGE("OSAL_INVALID_SOCKET == sock!");
        return -1;
    }
    bool writable = false;
    int rc = pollOne(sock, POLLOUT, pollTimeout(sec, 0), nullptr, &writable);
    return (rc > 0 && !writable) ? 0 : rc;
}

int OSAbstractLayer::osal_socketConnected(long sock, int sec) {
    if (sock == OSAL_INVALID_SOCKET) {
        ZULOGE("OSAL_INVALID_SOCKET == sock!");
        return 0;
    }
    bool readable = false;
    bool writable = false;
    // Both directions are watched because a finished connect makes the socket writable, while a
    // failed one shows up as an error, which pollOne reports as readable as well.
    int rc = pollOne(sock, POLLIN | POLLOUT, pollTimeout(sec, 0), &readable, &writable);
    if (rc < 0) {
        ZULOGE("select failed,sock=%d, error=%d", static_cast<int>(sock), errno);
        return 0;
    }
    if (rc == 0) {
        ZULOGW("Timeout, connection failed!");
        return 0;
    }
    if (readable) {
        char byte;
        // The peek tells waiting data from a close (0) or a failed connect (below 0), and leaves
        // the byte in the queue for the real reader.
        ssize_t n = recv(static_cast<int>(sock), &byte, 1, MSG_PEEK);
        if (n == 0) {
            ZULOGI("the socket is closed.");
            return 0;
        }
        if (n < 0) {
            ZULOGW("socket error: no.%d\n", errno);
            return 0;
        }
        return 1;
    }
    if (writable) return 1;
    ZULOGE("Exception path! Select > 0, and socket is neither readable nor writable!");
    return 0;
}

int OSAbstractLayer::osal_socketAvailable(long sock) {
    if (sock == OSAL_INVALID_SOCKET) {
        ZULOGE("OSAL_INVALID_SOCKET == sock!");
        return 0;
    }
    // A zero time-out makes this a snapshot that never waits. Nothing to read means no sign of a
    // close, so the socket then counts as available.
    int rc = osal_socketReadable(sock, 0, 0);
    if (rc < 0) {
        ZULOGW("select failed! error:%d, socket=%d", errno, static_cast<int>(sock));
        return 0;
    }
    if (rc > 0) {
        char byte;
        ssize_t n = recv(static_cast<int>(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            ZULOGD("the socket is closed.socket=%d", static_cast<int>(sock));
            return 0;
        }
        if (n < 0) {
            // The data reported by poll can be gone by now, for example taken by another thread;
            // that says nothing against the connection.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
            if (errno == ECONNRESET) {
                ZULOGD("the socket is resetted by other peer, error: no.%d, socket=%d", errno,
                       static_cast<int>(sock));
            } else {
                ZULOGW("socket error: no.%d, socket=%d", errno, static_cast<int>(sock));
            }
            return 0;
        }
    }
    return 1;
}

// Probes the connection before each part, at the cost of an extra poll and, when data is waiting,
// a peek; a close by the peer is thus reported as -1.
int OSAbstractLayer::osal_sendn(long sock, const char* buf, int len, int flags, int timeoutSec,
                                int* sent) {
    return sendLoop(sock, buf, len, flags, timeoutSec, sent, true,
                    "osal_sendn timeout! socket=%d, error:%d");
}

// Same transfer without the probe, so a peer that has closed its sending side but still reads can
// be served.
int OSAbstractLayer::osal_simple_sendn(long sock, const char* buf, int len, int flags,
                                       int timeoutSec, int* sent) {
    return sendLoop(sock, buf, len, flags, timeoutSec, sent, false,
                    "osal_simple_sendn timeout! socket=%d, error:%d");
}

int OSAbstractLayer::osal_recvn(long sock, char* buf, int len, int flags, int timeoutSec,
                                int* received) {
    if (sock == OSAL_INVALID_SOCKET) {
        ZULOGE("OSAL_INVALID_SOCKET == sock!");
        return -2;
    }
    if (flags == MSG_PEEK) ZULOGW("Recvn with MSG_PEEK mode should not be avoided!");
    if (len < 1) return 1;
    int done = 0;
    // The first recv does not wait for readability: a blocking socket blocks
    // here. Between later parts the wait is bounded by the time-out.
    ssize_t n = recv(static_cast<int>(sock), buf, static_cast<size_t>(len), flags);
    while (true) {
        if (n > 0) {
            done += static_cast<int>(n);
            // Updated after every part, so after a time-out, a close or an error it still tells
            // how many bytes of buf are filled. When nothing arrives it is never written, so the
            // caller should set it beforehand.
            if (received != nullptr) *received = done;
            if (done >= len) return 1;
        } else if (n == 0) {
            ZULOGD("socket closed.");
            return -1;
        } else if (errno == EINTR) {
            ZULOGI("errno == EINTR");
            // Retried without a wait for readability, because the interrupted call brought no
            // data; the loop then judges the new n from the top.
            n = recv(static_cast<int>(sock), buf + done, static_cast<size_t>(len - done), flags);
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ZULOGW("receive error:%d, socket=%d", errno, static_cast<int>(sock));
            return -2;
        }
        // Reached after a partial read or when a non-blocking socket has nothing yet. With len 100
        // and 40 bytes received, the next recv asks for 60 at buf + 40, and each such pause gets
        // the full timeoutSec.
        int ready = osal_socketReadable(sock, timeoutSec, 0);
        if (ready < 0) {
            ZULOGE("select error:%d, socket=%d", errno, static_cast<int>(sock));
            return -2;
        }
        if (ready == 0) {
            ZULOGD("recvn timeout!");
            return 0;
        }
        n = recv(static_cast<int>(sock), buf + done, static_cast<size_t>(len - done), flags);
    }
}

// ---- port probes -------------------------------------------------------------

int OSAbstractLayer::osal_checkPortOpen(const char* ip, int port, bool* open) {
    if (ip == nullptr || open == nullptr) {
        ZULOGW("NULL pointer of input!");
        return 1;
    }
    // The unsigned cast lets one test cover both ends: -1 becomes 4294967295 and is refused like
    // 65536.
    if (static_cast<unsigned int>(port) > 65535u) {
        ZULOGW("Invalid tcp port: %d!", port);
        return 1;
    }
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        ZULOGE("Cannot create socket!");
        return 1;
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // Takes numeric IPv4 text only; no host name is looked up.
    address.sin_addr.s_addr = inet_addr(ip);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The connect blocks for as long as the system's own connection time-out. A refusal is still a
    // completed probe, so the function returns 0 with *open false.
    if (connect(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
        *open = true;
        ZULOGD("Connected to %s:%d", ip, port);
    } else {
        *open = false;
        ZULOGD("Cannot connect to %s:%d", ip, port);
    }
    close(sock);
    return 0;
}

int OSAbstractLayer::osal_checkLocalPortOpen(int port, bool* open) {
    return osal_checkPortOpen("127.0.0.1", port, open);
}

// ---- files and paths -----------------------------------------------------------

int OSAbstractLayer::osal_file_type(const char* path, int* type) {
    if (path == nullptr || type == nullptr) return 1;
    struct stat info;
    // stat follows symbolic links, so a link is judged by its target. On failure *type keeps its
    // old value.
    if (stat(path, &info) != 0) return 1;
    *type = (info.st_mode & 0x4000) ? 4 : 3;
    return 0;
}

char* OSAbstractLayer::osal_getProgramPath() {
    if (g_programPath[0] == 0) {
        // getcwd fails when the path and its terminator do not fit in 260 bytes; the cache then
        // stays empty, and the next call tries again.
        if (getcwd(g_programPath, sizeof g_programPath) == nullptr) {
            g_programPath[0] = 0;
            ZULOGW("getcwd fail!");
            return nullptr;
        }
    }
    // Every caller gets the same static buffer, which must not be freed. A chdir made directly,
    // not through osal_setCurrentPath, goes unnoticed once the cache is filled.
    return g_programPath;
}

int OSAbstractLayer::osal_setCurrentPath(const char* path) {
    // Cleared even if chdir then fails, which costs only a fresh getcwd on the next use.
    g_programPath[0] = 0;
    return chdir(path);
}

std::string OSAbstractLayer::osal_getAbsolutePath(const char* path) {
    if (path == nullptr) return "";
    if (isPathSeparator(path[0])) return path;
    const char* cwd = osal_getProgramPath();
    std::string dir = cwd != nullptr ? cwd : "";
    // Drops a trailing separator so that the join at the end does not double it; the root
    // directory becomes an empty string and gives "/" + p.
    if (!dir.empty() && isPathSeparator(dir.back())) dir.pop_back();
    const char* p = path;
    // Resolves leading ./ and ../ steps only; dots further inside the path stay as they are. With
    // directory /a/b, "../c.txt" cuts it to /a, leaves p at "c.txt" and returns /a/c.txt.
    while (*p == '.') {
        if (isPathSeparator(p[1])) {
            p += 2;
        } else if (p[1] == '.' && isPathSeparator(p[2])) {
            size_t cut = dir.rfind('\\');
            if (cut == std::string::npos) cut = dir.rfind('/');
            // No separator is left to cut at, so the path climbs above the root; the empty string
            // is the error result.
            if (cut == std::string::npos) {
                ZULOGW("Invalid path:%s, currentPath=%s", path, dir.c_str());
                return "";
            }
            dir.erase(cut);
            p += 3;
        } else if (p[1] == '.') {
            ZULOGW("Invalid path:%s", path);
            return "";
        } else {
            ZULOGW("Invalid path:%s, currentPath=%s", path, dir.c_str());
            return "";
        }
    }
    return dir + "/" + p;
}

// ---- conversions ---------------------------------------------------------------

int OSAbstractLayer::osal_unicode_to_local(const wchar_t* src, char* dst, int nMaxCharNum) {
    // The terminator is counted, so a text of 10 characters needs nMaxCharNum of at least 11. The
    // check comes before any write, so dst is untouched when it is too small.
    int need = static_cast<int>(zu_wcslen(src)) + 1;
    if (need > nMaxCharNum) {
        ZULOGE("Cannot convert! nMaxCharNum=%d, need:%d", nMaxCharNum, need);
        return 1;
    }
    return zu_wcstombs(dst, src, static_cast<size_t>(need)) > 0 ? 0 : 1;
}

int OSAbstractLayer::osal_unicode_to_utf8(const wchar_t* src, char* dst, int nMaxCharNum) {
    return osal_unicode_to_local(src, dst, nMaxCharNum);
}

int OSAbstractLayer::osal_local_to_unicode(const char* src, wchar_t* dst, int nMaxCharNum) {
    // NULL is measured as an empty text, needing room for the terminator alone.
    int need = static_cast<int>(src != nullptr ? strlen(src) : 0) + 1;
    if (need > nMaxCharNum) {
        ZULOGE("Cannot convert! nMaxCharNum=%d, need:%d", nMaxCharNum, need);
        return 1;
    }
    return zu_mbstowcs(dst, src, static_cast<size_t>(need)) > 0 ? 0 : 1;
}

int OSAbstractLayer::osal_utf8_to_unicode(const char* src, wchar_t* dst, int nMaxCharNum) {
    return osal_local_to_unicode(src, dst, nMaxCharNum);
}

int OSAbstractLayer::osal_local_to_utf8(const char* src, char*& dst, int& dstLen) {
    if (src == nullptr || dst == nullptr) return 1;
    // The text passes through this buffer, so src can have at most 259 bytes; a longer one fails
    // with 1 whatever dstLen allows.
    wchar_t wide[260];
    if (osal_local_to_unicode(src, wide, 260) != 0) return 1;
    // dst and dstLen are only read, although they are references: dstLen is the capacity of dst
    // and does not return the length written.
    return osal_unicode_to_local(wide, dst, dstLen);
}

int OSAbstractLayer::osal_utf8_to_local(const char* src, char*& dst, int& dstLen) {
    return osal_local_to_utf8(src, dst, dstLen);
}

int64_t OSAbstractLayer::osal_atoi64(const char* text) {
    // atoll stops at the first character that is not part of the number: "12ab" gives 12, and text
    // without leading digits gives 0, the same as NULL.
    return text != nullptr ? static_cast<int64_t>(atoll(text)) : 0;
}

// ---- Inet_ntoa -----------------------------------------------------------------

std::string Inet_ntoa(const in_addr& address) {
    bool locked = pthread_mutex_lock(&g_inetNtoaLock) == 0;
    if (!locked) ZULOGW("Cannot lock mutex");
    // The text is copied into a string while the lock is held, because the next inet_ntoa call may
    // overwrite the static buffer. Direct calls to inet_ntoa elsewhere are not covered by this
    // lock.
    std::string text = inet_ntoa(address);
    // Unlocks only if the lock was really taken; after a failed lock the conversion still runs,
    // unguarded.
    if (locked && pthread_mutex_unlock(&g_inetNtoaLock) != 0) ZULOGW("Cannot unlock mutex");
    return text;
}

}  // namespace Common
}  // namespace VESK
