// Worker lifecycle of the thread pool. Counters, the creating mark and the
// shutdown flag change only under the pool lock, and every change is
// broadcast, so createWorker and stop wait for exactly the state they need
// instead of counting semaphore posts.
#include "common/ThreadPool.h"

#include <atomic>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Common {
namespace {

constexpr int kWaitTimedOut = 2;         // osal_lock_cond_ms: no post within the time

std::atomic<ThreadPool::IdleTimeoutHook> g_idleTimeoutHook{nullptr};
std::atomic<int> g_failWorkerStarts{0};

// Whether this worker start is one that a test asked to fail.
bool takeStartFailure() {
    int left = g_failWorkerStarts.load();
    while (left > 0 && !g_failWorkerStarts.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

}  // namespace

ThreadPool::ThreadPool(int maxWorkers, int idleMilliseconds)
    : m_maxWorkers(maxWorkers),
      m_idleMilliseconds(idleMilliseconds),
      m_curWorkers(0),
      m_idleWorkers(0),
      m_creating(0),
      m_shutdown(1) {
    OSAbstractLayer::osal_init_mutex(&m_lock);
    pthread_cond_init(&m_stateChanged, nullptr);
    OSAbstractLayer::osal_init_cond(&m_semTask);
}

ThreadPool::~ThreadPool() {
    stop();  // also after shutdown: workers may still be running
    OSAbstractLayer::osal_destroy_cond(&m_semTask);
    pthread_cond_destroy(&m_stateChanged);
    OSAbstractLayer::osal_destroy_mutex(&m_lock);
}

void ThreadPool::setIdleTimeoutHook(IdleTimeoutHook hook) { g_idleTimeoutHook.store(hook); }

void ThreadPool::failWorkerStartsForTest(int count) { g_failWorkerStarts.store(count); }

int ThreadPool::start() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    const int result = m_shutdown ? 0 : -1;
    m_shutdown = 0;
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    return result;
}

bool ThreadPool::isShutdown() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    const bool shutdown = m_shutdown != 0;
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    return shutdown;
}

int ThreadPool::currentWorkers() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    const int workers = m_curWorkers;
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    return workers;
}

int ThreadPool::idleWorkers() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    const int idle = m_idleWorkers;
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    return idle;
}

int ThreadPool::addTask(Task* task) {
    if (queueTask(task) != 0) return -1;
    addWorker();
    return 0;
}

int ThreadPool::addTaskOrRefuse(Task* task) {
    if (queueTask(task) != 0) return -1;
    if (createWorker() == 0) return 0;
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    const bool takenBack = m_tasks.remove(task);
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    if (!takenBack) return 0;  // a worker has it
    delete task;
    return -1;
}

int ThreadPool::queueTask(Task* task) {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    if (m_shutdown || task == nullptr) {
        OSAbstractLayer::osal_unlock_mutex(&m_lock);
        delete task;
        return -1;
    }
    // Appended under the pool lock: a worker deciding to end looks at the
    // list under the same lock.
    m_tasks.push_back(task);
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    OSAbstractLayer::osal_unlock_cond(&m_semTask);
    return 0;
}

int ThreadPool::addWorker() {
    createWorker();
    return 0;
}

int ThreadPool::createWorker() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    // One creation at a time, so a worker is only made after the previous one
    // has counted itself in and the maximum is never passed.
    while (m_creating) pthread_cond_wait(&m_stateChanged, &m_lock);
    // An idle worker for every queued task: they take them, and a start
    // (which can take milliseconds on a busy machine) is saved.
    if (m_shutdown || m_curWorkers >= m_maxWorkers ||
        static_cast<size_t>(m_idleWorkers) >= m_tasks.size()) {
        OSAbstractLayer::osal_unlock_mutex(&m_lock);
        return 0;
    }
    m_creating = 1;
    OSAbstractLayer::osal_unlock_mutex(&m_lock);

    long thread = 0;
    if (takeStartFailure() || OSAbstractLayer::osal_create_thread(&thread, &ThreadPool::worker_execute, this) != 0) {
        OSAbstractLayer::osal_lock_mutex(&m_lock);
        m_creating = 0;
        pthread_cond_broadcast(&m_stateChanged);
        OSAbstractLayer::osal_unlock_mutex(&m_lock);
        ZULOGE("ThreadPool createWorker failure!");
        return -1;
    }
    OSAbstractLayer::osal_destroy_thread(&thread);  // the worker detaches itself
    return 0;
}

Task* ThreadPool::getTask() {
    Task* task = nullptr;
    if (m_tasks.pop_front(&task) == 0) return nullptr;
    return task;
}

void ThreadPool::countWorkerOut() {
    --m_curWorkers;
    // The last touch of the pool: stop may destroy it once the lock is free.
    pthread_cond_broadcast(&m_stateChanged);
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
}

unsigned int ThreadPool::worker_execute(void* arg) {
    pthread_detach(pthread_self());
    ThreadPool* pool = static_cast<ThreadPool*>(arg);
    OSAbstractLayer::osal_lock_mutex(&pool->m_lock);
    ++pool->m_curWorkers;
    pool->m_creating = 0;
    pthread_cond_broadcast(&pool->m_stateChanged);
    OSAbstractLayer::osal_unlock_mutex(&pool->m_lock);

    while (true) {
        if (Task* task = pool->getTask()) {
            if (pool->isShutdown()) {
                delete task;
                break;
            }
            task->run();
            delete task;
            continue;
        }
        OSAbstractLayer::osal_lock_mutex(&pool->m_lock);
        if (pool->m_shutdown) {
            OSAbstractLayer::osal_unlock_mutex(&pool->m_lock);
            break;
        }
        ++pool->m_idleWorkers;
        OSAbstractLayer::osal_unlock_mutex(&pool->m_lock);
        const int waited = OSAbstractLayer::osal_lock_cond_ms(&pool->m_semTask, pool->m_idleMilliseconds);
        OSAbstractLayer::osal_lock_mutex(&pool->m_lock);
        --pool->m_idleWorkers;
        OSAbstractLayer::osal_unlock_mutex(&pool->m_lock);
        if (waited != kWaitTimedOut) continue;  // a post (or a failed wait): look for work again
        if (IdleTimeoutHook hook = g_idleTimeoutHook.load()) hook(pool);
        OSAbstractLayer::osal_lock_mutex(&pool->m_lock);
        // A task added while this wait was timing out found this worker still
        // counted in and made no new one: stay and run it.
        if (!pool->m_shutdown && !pool->m_tasks.empty()) {
            OSAbstractLayer::osal_unlock_mutex(&pool->m_lock);
            continue;
        }
        pool->countWorkerOut();
        return 0;
    }
    OSAbstractLayer::osal_lock_mutex(&pool->m_lock);
    pool->countWorkerOut();
    return 0;
}

int ThreadPool::shutdown() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    if (m_shutdown) {
        OSAbstractLayer::osal_unlock_mutex(&m_lock);
        return -1;
    }
    m_shutdown = 1;
    // One wake-up per worker: an idle one ends at once, a running one finds
    // its wake-up after its task and ends then.
    const int wake = m_curWorkers + m_creating;
    OSAbstractLayer::osal_unlock_mutex(&m_lock);
    for (int i = 0; i < wake; ++i) OSAbstractLayer::osal_unlock_cond(&m_semTask);
    return 0;
}

int ThreadPool::stop() {
    OSAbstractLayer::osal_lock_mutex(&m_lock);
    const int result = m_shutdown ? -1 : 0;
    m_shutdown = 1;
    while (m_curWorkers > 0 || m_creating) {
        // Wake the idle workers; a worker running a task ends after it.
        const int wake = m_curWorkers > 0 ? m_curWorkers : 1;
        OSAbstractLayer::osal_unlock_mutex(&m_lock);
        for (int i = 0; i < wake; ++i) OSAbstractLayer::osal_unlock_cond(&m_semTask);
        OSAbstractLayer::osal_lock_mutex(&m_lock);
        if (m_curWorkers > 0 || m_creating) pthread_cond_wait(&m_stateChanged, &m_lock);
    }
    OSAbstractLayer::osal_unlock_mutex(&m_lock);

    // Wake-ups nobody took would only make the workers of a restart look for
    // work once for nothing.
    while (OSAbstractLayer::osal_lock_cond_ms(&m_semTask, 0) == 0) {
    }
    while (Task* task = getTask()) delete task;
    return result;
}

}  // namespace Common
}  // namespace VESK
