// Connection entry: use counting, the I/O lock and the deferred close.
#include "transport/tcp/SocketInfo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

using VESK::Common::APPInfo;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

namespace {

// A failed close is logged and not retried: on Linux the number may already be free, and a second
// close could hit a descriptor that another thread has just opened.
void closeNow(int fd) {
    if (close(fd) != 0) {
        ZULOGW("Cannot close socket: %d, error:%d", fd, errno);
    }
}

}  // namespace

// Zero in m_nInStepAt means never noted. It cannot clash with a real step, because lock and
// tryLock raise m_nIoSteps to at least 1 before a step can be noted.
SocketInfo::SocketInfo()
    : clientSocket(-1),
      fListen(0),
      listedSocket(-1),
      nInUse(0),
      m_nPendingClose(-1),
      m_nIoSteps(0),
      m_nInStepAt(0),
      m_nInStepMs(0),
      m_fOutOfStep(false) {
    OSAbstractLayer::osal_init_mutex(&m_mutexSocket);
    OSAbstractLayer::osal_init_mutex(&m_mutexManagement);
}

SocketInfo::~SocketInfo() {
    ZULOGD("In ~SocketInfo: before lock mutex:%p, this=%p, clientSocket=%d",
           static_cast<void*>(&m_mutexSocket), static_cast<void*>(this), clientSocket.load());
    // The lock is released again before the wait for users below. A thread blocked in lock() has
    // already counted itself in and needs this mutex before it can count itself out, so holding it
    // would deadlock.
    OSAbstractLayer::osal_lock_mutex(&m_mutexSocket);
    ZULOGD("In ~SocketInfo: after lock mutex:%p, this=%p, clientSocket=%d",
           static_cast<void*>(&m_mutexSocket), static_cast<void*>(this), clientSocket.load());
    OSAbstractLayer::osal_unlock_mutex(&m_mutexSocket);
    ZULOGD("In ~SocketInfo: after unlock mutex:%p, this=%p", static_cast<void*>(&m_mutexSocket),
           static_cast<void*>(this));

    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    // The count is polled every 50 ms, with the mutex released during the sleep so that
    // finishUsing can take it and lower the count.
    while (nInUse > 0) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
        usleep(50 * 1000);
        OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    }
    // This is set under the same hold of the mutex that saw the count reach 0, so no user can slip
    // in between; from here on prepareUsing refuses.
    nInUse = -1;
    // Nobody uses the entry any more: whatever descriptor it still holds is
    // closed here rather than leaked.
    const int open = clientSocket.exchange(-1);
    const int pending = m_nPendingClose;
    m_nPendingClose = -1;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    if (open != -1) closeNow(open);
    if (pending != -1) closeNow(pending);

    OSAbstractLayer::osal_destroy_mutex(&m_mutexSocket);
    OSAbstractLayer::osal_destroy_mutex(&m_mutexManagement);
    ZULOGD("In ~SocketInfo: after destroy all mutex, id=%s", getId().c_str());
}

void SocketInfo::toString() { ZULOGD("[Socket][id:%s]\n", getId().c_str()); }

int SocketInfo::prepareUsing() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    if (nInUse < 0) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
        ZULOGD("Socket destroyed, should not use it!");
        return 0;
    }
    ++nInUse;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    return 1;
}

int SocketInfo::finishUsing() {
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    if (nInUse < 1) {
        const int count = nInUse;
        OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
        ZULOGE(" nInUse=%d, id:%s, this=%p", count, getId().c_str(), static_cast<void*>(this));
        return 0;
    }
    --nInUse;
    int toClose = -1;
    // With two users and a deferred descriptor 7, the first one out lowers the count to 1 and
    // closes nothing; the second lowers it to 0, takes 7 out of the field and closes it after the
    // unlock.
    if (nInUse == 0 && m_nPendingClose != -1) {
        toClose = m_nPendingClose;
        m_nPendingClose = -1;
    }
    // After this unlock the entry may be destroyed: touch nothing of it.
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    if (toClose != -1) closeNow(toClose);
    return 1;
}

int SocketInfo::lock() {
    // Counting in comes before the wait for m_mutexSocket, so the destructor cannot destroy the
    // mutex while this thread is blocked on it.
    if (prepareUsing() == 0) {
        ZULOGW("prepareUsing fail!");
        return 0;
    }
    OSAbstractLayer::osal_lock_mutex(&m_mutexSocket);
    // The connection may have been closed during the wait above, so the descriptor is checked only
    // once the mutex is held. The early return must count out again, which may carry out the
    // deferred close.
    if (clientSocket.load() == -1) {
        ZULOGD("clientSocket == OSAL_INVALID_SOCKET!");
        OSAbstractLayer::osal_unlock_mutex(&m_mutexSocket);
        finishUsing();
        return 0;
    }
    ++m_nIoSteps;
    return 1;
}

int SocketInfo::tryLock() {
    if (prepareUsing() == 0) return 0;
    if (pthread_mutex_trylock(&m_mutexSocket) != 0) {
        finishUsing();
        return 0;
    }
    if (clientSocket.load() == -1) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexSocket);
        finishUsing();
        return 0;
    }
    ++m_nIoSteps;
    return 1;
}

int SocketInfo::unlock() {
    const int rc = OSAbstractLayer::osal_unlock_mutex(&m_mutexSocket);
    // Counting out comes last: once the count drops, a waiting destructor may go on to destroy
    // m_mutexSocket, so it must be released by then.
    finishUsing();
    return rc == 0 ? 1 : 0;
}

void SocketInfo::noteInStep(int64_t nowMs) {
    m_nInStepAt = m_nIoSteps;
    m_nInStepMs = nowMs;
}

void SocketInfo::noteOutOfStep() { m_fOutOfStep = true; }

// A step noted as number 4 counts while step 5 runs, since 4 + 1 equals 5. If another user took
// step 5, the caller runs as step 6 and gets ZU_STEP_UNKNOWN. The out-of-step mark is never
// cleared, so it overrides any later note.
SocketInfo::StepState SocketInfo::stepState(int64_t nowMs, int64_t maxAgeMs) const {
    if (m_fOutOfStep) return ZU_OUT_OF_STEP;
    // Only the step just before this one counts: any other user of the
    // connection between them (a content transfer, say) may have left
    // something on it.
    if (m_nInStepAt == 0 || m_nInStepAt + 1 != m_nIoSteps) return ZU_STEP_UNKNOWN;
    const int64_t age = nowMs - m_nInStepMs;
    // With maxAgeMs 1000 and a note at 5000, a call at 6000 is still in step and one at 6001 is
    // not. A negative age also counts as unknown.
    return age >= 0 && age <= maxAgeMs ? ZU_IN_STEP : ZU_STEP_UNKNOWN;
}

int SocketInfo::closeDescriptor(bool linger, bool wakeUsers) {
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    // The exchange lets just one of several closers get the number; the others see -1 and return
    // 0, so the descriptor is not closed twice.
    const int fd = clientSocket.exchange(-1);
    if (fd == -1) {
        OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
        return 0;
    }
    if (linger) {
        struct linger option;
        option.l_onoff = 1;
        option.l_linger = 0;
        if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0) {
            ZULOGW("Socket option SO_LINGER not supported!");
        }
    }
    bool closeHere = true;
    // The caller's own count is included: a thread that closes between lock() and unlock() defers
    // the close to its own unlock() or to a later user.
    if (nInUse > 0) {
        // Someone still holds the descriptor number: it stays allocated to
        // this connection until the last of them counts out.
        if (wakeUsers) shutdown(fd, SHUT_RDWR);
        // One slot is enough, because clientSocket is already -1 and a second call returns before
        // it could overwrite the pending number.
        m_nPendingClose = fd;
        closeHere = false;
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    // No user was counted in, and later ones find clientSocket at -1, so the close can run outside
    // the leaf lock.
    if (closeHere) closeNow(fd);
    ZULOGD("socket closed: %d", fd);
    return 1;
}

int SocketInfo::shutdownSending() {
    // Holding this mutex across the shutdown keeps closeDescriptor from releasing the number in
    // between, so the caller need not be counted in.
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    const int fd = clientSocket.load();
    int rc = 0;
    if (fd != -1) {
        if (shutdown(fd, SHUT_WR) != 0) {
            ZULOGW("Cannot shutdown socket: %d, error:%d", fd, errno);
        } else {
            ZULOGD("socket has been shutdown: %d", fd);
            rc = 1;
        }
    }
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    return rc;
}

APPInfo SocketInfo::getAppInfo() const {
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    const APPInfo copy = appInfo;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    return copy;
}

void SocketInfo::setAppInfo(const APPInfo& app) {
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    appInfo = app;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
}

int SocketInfo::useCount() const {
    OSAbstractLayer::osal_lock_mutex(&m_mutexManagement);
    // The count may change as soon as the mutex is released, so no decision to use or destroy the
    // entry can rest on it.
    const int count = nInUse;
    OSAbstractLayer::osal_unlock_mutex(&m_mutexManagement);
    return count;
}

}  // namespace Common
}  // namespace zU
