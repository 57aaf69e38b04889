// Scoped holds, the one lock style of the common library: a lock is held for
// the life of the hold object and released on every way out of the scope.
// MutexLock holds a pthread mutex through the OS layer; ScopedHold holds an
// object that locks itself (a queue or a list, whose lock and unlock log
// their own failures).
#pragma once

#include <pthread.h>

#include "common/OSAbstractLayer.h"

namespace VESK {
namespace Common {

class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* mutex) : m_mutex(mutex) { OSAbstractLayer::osal_lock_mutex(m_mutex); }
    ~MutexLock() { OSAbstractLayer::osal_unlock_mutex(m_mutex); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

template <typename Lockable>
class ScopedHold {
public:
    explicit ScopedHold(Lockable& lockable) : m_lockable(lockable) { m_lockable.lock(); }
    ~ScopedHold() { m_lockable.unlock(); }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

private:
    Lockable& m_lockable;
};

}  // namespace Common
}  // namespace VESK
