// A UDP content reception task: its packet queue and its end.
#include "transport/datagram/RecvContentTask.h"

#include <time.h>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"
#include "transport/base/FileUtils.h"

using VESK::Common::MutexLock;
using VESK::Common::OSAbstractLayer;

namespace zU {
namespace Common {

RecvContentTask::RecvContentTask() {
    OSAbstractLayer::osal_init_mutex(&m_queueMutex);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The deadline in pop is read from the same clock; with the default realtime clock the two
    // would not be comparable.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_queued, &attr);
    pthread_condattr_destroy(&attr);
}

RecvContentTask::~RecvContentTask() {
    if (pFile != nullptr) closeFile(pFile);
    // A whole file stays even when cancelled; an empty name means there is nothing to delete.
    if (fCancel && !fWhole && !pathName.empty()) deleteFile(pathName);
    for (UDPPack& p : m_packetQueue) delete[] p.buf;
    pthread_cond_destroy(&m_queued);
    OSAbstractLayer::osal_destroy_mutex(&m_queueMutex);
}

bool RecvContentTask::push(const UDPPack& pack) {
    MutexLock lock(&m_queueMutex);
    if (m_packetQueue.size() >= ZU_MAX_QUEUED_PACKETS) return false;
    m_packetQueue.push_back(pack);
    pthread_cond_signal(&m_queued);
    return true;
}

bool RecvContentTask::pop(UDPPack& out, int waitMs) {
    MutexLock lock(&m_queueMutex);
    if (m_packetQueue.empty() && waitMs > 0) {
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += waitMs / 1000;
        until.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
        // Carries into seconds, since a tv_nsec of 1000000000 or more makes the wait fail at once:
        // 10.7 s plus 1500 ms gives 11 s and 1200000000 ns, hence 12.2 s.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        // Spurious wake-ups wait again until the same absolute deadline, so they never lengthen
        // the wait.
        while (m_packetQueue.empty()) {
            if (pthread_cond_timedwait(&m_queued, &m_queueMutex, &until) != 0) break;
        }
    }
    // Checked again after a time-out, because a packet may have been queued just then.
    if (m_packetQueue.empty()) return false;
    out = m_packetQueue.front();
    // Drops only the struct; the data array now belongs to the caller through out.
    m_packetQueue.pop_front();
    return true;
}

}  // namespace Common
}  // namespace zU
