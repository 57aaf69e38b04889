// Runs Tasks in arrival order on up to a maximum number of worker threads.
// A worker is created when a task arrives and no idle worker is left to take
// it, and ends by itself after the pool's idle time without work (a second
// unless the pool is given another); each task is deleted after it ran.
//
// No task is ever stranded: a worker whose wait timed out looks at the task
// list again under the pool lock before it counts itself out, so a task added
// meanwhile is either seen by that worker or finds a free worker slot. Idle
// workers are woken at once by shutdown and stop, whatever the idle time;
// stop returns only once every worker has finished touching the pool, so the
// pool may be destroyed right after it.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "common/List.h"
#include "common/Task.h"

namespace VESK {
namespace Common {

// Lock order: the pool lock before the task list's own lock.
class ThreadPool {
public:
    static constexpr int ZU_DEFAULT_IDLE_MS = 1000;

    // Shut down until start; no thread is started here. A worker without
    // work for idleMilliseconds ends.
    explicit ThreadPool(int maxWorkers, int idleMilliseconds = ZU_DEFAULT_IDLE_MS);
    // Stops the pool first when its owner has not done so.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Starts accepting tasks. Any thread. 0; -1 when already started.
    int start();
    // Whether tasks are refused. Any thread; takes the pool lock.
    bool isShutdown();

    // Takes ownership of task and queues it, creating a worker when fewer
    // than the maximum run. Any thread, also a running task. 0 queued; -1 when
    // the pool is shut down (the task is deleted at once) or task is NULL.
    int addTask(Task* task);

    // As addTask, for an owner that promised a thread to every task: when a
    // worker had to be made for the task and none could be started, the task
    // is taken back (unless a worker took it meanwhile) and deleted, and -1
    // returned, so that no task waits for a worker that may never come.
    int addTaskOrRefuse(Task* task);

    // Refuses further tasks and wakes the idle workers, which end at once;
    // running tasks go on, and their workers end after them. Waits for
    // nothing. Any thread. 0; -1 when already shut down.
    int shutdown();

    // Refuses further tasks, wakes the idle workers, waits for running tasks
    // to end and for every worker to finish, and deletes the tasks still
    // queued without running them. Any thread except a pool worker. 0; -1
    // when already shut down (it waits for the workers all the same).
    int stop();

    // Workers that have started and not yet ended. Any thread.
    int currentWorkers();

    // Workers waiting for a task (a queued task goes to one of them instead
    // of a new worker). Any thread.
    int idleWorkers();

    // Test seam: when set, a worker whose wait for work timed out calls it
    // (holding no lock) before it decides whether to end.
    using IdleTimeoutHook = void (*)(ThreadPool* pool);
    static void setIdleTimeoutHook(IdleTimeoutHook hook);
    // Test seam: the next count worker starts of any pool fail as if no
    // thread could be made.
    static void failWorkerStartsForTest(int count);

private:
    int queueTask(Task* task);
    int addWorker();
    int createWorker();
    Task* getTask();
    static unsigned int worker_execute(void* pool);
    void countWorkerOut();

    List<Task*> m_tasks;              // waiting tasks, first in first out; own lock
    int m_maxWorkers;
    int m_idleMilliseconds;
    int m_curWorkers;                 // guarded by m_lock
    int m_idleWorkers;                // workers waiting for a task; m_lock
    int m_creating;                   // 1 while a new worker has not counted itself in; m_lock
    pthread_mutex_t m_lock;           // the pool lock
    pthread_cond_t m_stateChanged;    // broadcast when m_curWorkers or m_creating changes
    sem_t m_semTask;                  // posted once per added task and by stop
    unsigned char m_shutdown;         // 1 = tasks are refused; m_lock
};

}  // namespace Common
}  // namespace VESK
