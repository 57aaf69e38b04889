// Scoped hold of a pthread mutex through the OS layer: locked for the life of
// the object, on every way out of the scope.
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

}  // namespace Common
}  // namespace VESK
