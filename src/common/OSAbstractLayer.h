// The operating-system layer: every thread, lock, semaphore wait and socket
// transfer of the system goes through these static osal_ functions.
//
// Return conventions by family:
//  - threads, mutex unlock, port probes, file type, conversions: 0 success, 1 failure;
//  - osal_init_mutex / osal_destroy_mutex / osal_destroy_cond: the POSIX result;
//    osal_lock_mutex always 0;
//  - semaphore waits: 0 taken, 2 timed out, 1 error;
//  - osal_socketReadable / osal_socketWritable: >0 ready, 0 time-out, <0 error;
//    osal_socketConnected / osal_socketAvailable: 1 yes, 0 no;
//  - osal_sendn: 1 all sent, 0 time-out, -1 error or closed;
//    osal_recvn: 1 all received, 0 time-out, -1 closed by the peer, -2 error.
// Every socket function tests for OSAL_INVALID_SOCKET first. Readiness is
// checked with poll, so descriptors of any number work.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <string>

#define OSAL_INVALID_SOCKET (-1)

namespace VESK {
namespace Common {

// Thread entry: the result is ignored.
typedef unsigned int (*OSALThreadFunc)(void*);

// Stack of every thread that the library starts. The deepest thread body
// (a receive loop with its few-KiB buffers, the logger, a callback) needs a
// small part of it; the platform default (8 MiB) would let 64 datagram
// destinations with a send task each fill a 32-bit address space.
constexpr size_t OSAL_THREAD_STACK_SIZE = 256 * 1024;

static_assert(sizeof(pthread_t) <= sizeof(long), "thread ids are kept in a long");

class OSAbstractLayer {
public:
    OSAbstractLayer() = delete;

    // Threads. Any thread. A new thread is joinable and has a stack of
    // OSAL_THREAD_STACK_SIZE bytes.
    static int osal_create_thread(long* thread, OSALThreadFunc fn, void* arg);
    static int osal_join_thread(long* thread);
    static int osal_destroy_thread(long* thread);  // nothing: unjoined threads detach themselves

    // Mutexes (default attributes, not recursive).
    static int osal_init_mutex(pthread_mutex_t* mutex);
    static int osal_destroy_mutex(pthread_mutex_t* mutex);
    static int osal_lock_mutex(pthread_mutex_t* mutex);
    static int osal_unlock_mutex(pthread_mutex_t* mutex);

    // "Conds": unnamed counting semaphores, private to the process, value 0.
    static int osal_init_cond(sem_t* cond);
    static int osal_destroy_cond(sem_t* cond);
    static int osal_unlock_cond(sem_t* cond);
    static int osal_lock_cond(sem_t* cond, int seconds);          // -1: no limit
    static int osal_lock_cond_ms(sem_t* cond, int milliseconds);  // -1: no limit

    // Sockets. A negative number of seconds waits without limit.
    static int osal_socketReadable(long sock, int sec, int usec);
    static int osal_socketWritable(long sock, int sec);
    static int osal_socketConnected(long sock, int sec);
    static int osal_socketAvailable(long sock);
    // Sends exactly len bytes; never raises SIGPIPE. On a time-out *sent (when
    // not NULL) tells how much went out.
    static int osal_sendn(long sock, const char* buf, int len, int flags, int timeoutSec, int* sent);
    static int osal_simple_sendn(long sock, const char* buf, int len, int flags, int timeoutSec,
                                 int* sent);
    // Receives exactly len bytes; the time-out bounds each pause between two
    // parts of the data. *received (when not NULL) is the total so far.
    static int osal_recvn(long sock, char* buf, int len, int flags, int timeoutSec, int* received);

    // TCP port probes: 0 when the probe ran (*open tells the outcome), 1 on bad input.
    static int osal_checkPortOpen(const char* ip, int port, bool* open);
    static int osal_checkLocalPortOpen(int port, bool* open);

    // Files and paths.
    static int osal_file_type(const char* path, int* type);  // *type 4 directory, 3 other
    static char* osal_getProgramPath();
    static int osal_setCurrentPath(const char* path);
    static std::string osal_getAbsolutePath(const char* path);

    // Byte-wise conversions (no character set is applied).
    static int osal_unicode_to_local(const wchar_t* src, char* dst, int nMaxCharNum);
    static int osal_unicode_to_utf8(const wchar_t* src, char* dst, int nMaxCharNum);
    static int osal_local_to_unicode(const char* src, wchar_t* dst, int nMaxCharNum);
    static int osal_utf8_to_unicode(const char* src, wchar_t* dst, int nMaxCharNum);
    static int osal_local_to_utf8(const char* src, char*& dst, int& dstLen);
    static int osal_utf8_to_local(const char* src, char*& dst, int& dstLen);
    static int64_t osal_atoi64(const char* text);
};

// Dotted-quad text of an address; serialised by a process-wide mutex.
std::string Inet_ntoa(const in_addr& address);

}  // namespace Common
}  // namespace VESK
