// One TCP connection on port 20013 in the connection table: its descriptor,
// the peer's address, the app pair that uses it, a use count and two locks.
//
// The entry owns its descriptor, and the descriptor number is never given
// back to the system while a thread has counted itself in: a close marks the
// entry closed at once (clientSocket -1) but the close(2) itself happens when
// the last user counts itself out. A thread that read the descriptor while
// counted in can therefore never write to a number that a new connection has
// reused; at worst it meets a shut-down socket and its call fails.
//
// Locks: m_mutexSocket keeps one I/O step on the connection whole (reading
// one message, or sending one message and reading its answer).
// m_mutexManagement guards the use count, the app pair and every change of
// the descriptor; it is a leaf lock, taken last and never held across I/O.
// Lock order: the table lock of SocketManager, then m_mutexSocket, then
// m_mutexManagement.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/APPInfo.h"
#include "common/Object.h"

namespace zU {
namespace Common {

class SocketInfo : public VESK::Common::Object {
public:
    // ip "", clientSocket -1, fListen 0, appInfo {0, 0, 3, 0}, use count 0;
    // the creator fills descriptor, id, address, fListen and appInfo.
    SocketInfo();
    // Waits for a running I/O step, then until every user has counted
    // itself out; closes the descriptor if the entry still holds one. The
    // entry must be out of the table (or never have been in it).
    ~SocketInfo() override;
    SocketInfo(const SocketInfo&) = delete;
    SocketInfo& operator=(const SocketInfo&) = delete;

    // D "[Socket][id:%s]\n".
    void toString() override;

    // Counts a user in: 1; 0 once the entry is being destroyed
    // (D "Socket destroyed, should not use it!"). Any thread.
    int prepareUsing();
    // Counts a user out: 1; 0 with E " nInUse=%d, id:%s, this=%p" when no
    // user is counted. The last user out closes a descriptor whose close was
    // deferred. The entry may be destroyed by another thread as soon as this
    // returns. Any thread.
    int finishUsing();

    // Counts in and takes m_mutexSocket: 1 with both held; 0 (nothing held)
    // when the entry is destroyed or closed (D "clientSocket == OSAL_INVALID_SOCKET!").
    int lock();
    // The same without waiting: 0 (nothing held) also when another thread
    // holds m_mutexSocket now.
    int tryLock();
    // Releases m_mutexSocket and counts out: 1 when the unlock succeeded.
    int unlock();

    // Whether the stream is in step (nothing lies on it that no exchange
    // asked for), as the I/O steps on it left it. Only the holder of
    // m_mutexSocket calls these. noteInStep: the step now ending read all it
    // asked for and nothing more (nowMs of the monotonic clock);
    // noteOutOfStep: it found bytes nobody asked for, and the connection
    // must go. stepState: ZU_IN_STEP when the step before the current one
    // was noted in step no more than maxAgeMs before nowMs, ZU_OUT_OF_STEP
    // once noted so, else ZU_STEP_UNKNOWN (never noted, another step came
    // between, or too long ago).
    enum StepState { ZU_STEP_UNKNOWN = 0, ZU_IN_STEP = 1, ZU_OUT_OF_STEP = -1 };
    void noteInStep(int64_t nowMs);
    void noteOutOfStep();
    StepState stepState(int64_t nowMs, int64_t maxAgeMs) const;

    // Marks the connection closed (clientSocket -1). With linger, SO_LINGER
    // {on, 0} is set first so that the close resets the connection. When
    // other users are counted in, the close is deferred to the last of them;
    // with wakeUsers the socket is also shut down both ways at once, so that
    // a user blocked on it returns. 1 done; 0 when already closed. Any thread.
    int closeDescriptor(bool linger, bool wakeUsers);
    // Shuts the sending direction down (SHUT_WR); the descriptor stays valid.
    // 1 done; 0 when closed or the call failed (W "Cannot shutdown socket: %d, error:%d").
    int shutdownSending();

    // The app pair; set by the entry's creator, and on a receiver socket by
    // its reader for every data message. Any thread.
    VESK::Common::APPInfo getAppInfo() const;
    void setAppInfo(const VESK::Common::APPInfo& app);

    // Users counted in now (-1 once destroyed); for tests and logs.
    int useCount() const;

    // Peer IPv4 address as dotted text; fixed once the entry is listed.
    std::string ip;
    // The descriptor; -1 once the connection is closed. Read it only while
    // counted in, so that the number stays the connection's.
    std::atomic<int> clientSocket;
    // 1 for a receiver socket (accepted), 0 for a sender socket (connected);
    // fixed once the entry is listed.
    uint8_t fListen;
    // The descriptor the entry was listed with (-1 while not listed): the
    // key of the table's receiver index; written under the table lock.
    int listedSocket;

private:
    pthread_mutex_t m_mutexSocket;      // one complete I/O step
    mutable pthread_mutex_t m_mutexManagement;  // nInUse, appInfo, m_nPendingClose
    VESK::Common::APPInfo appInfo;      // guarded by m_mutexManagement
    int nInUse;                         // guarded by m_mutexManagement; -1 when destroyed
    int m_nPendingClose;                // descriptor to close when nInUse reaches 0, or -1
    // Guarded by m_mutexSocket: I/O steps begun (each lock and tryLock that
    // succeeds), the step noted in step and when, and whether a step found
    // the stream out of step.
    uint32_t m_nIoSteps;
    uint32_t m_nInStepAt;
    int64_t m_nInStepMs;
    bool m_fOutOfStep;
};

}  // namespace Common
}  // namespace zU
