// ThreadPool and Task: refusal before start, workers made on demand up to the
// maximum and ending after a second without work, an idle worker taking the
// next task, arrival order, stop with running and queued tasks, shutdown and
// stop waking idle workers at once, no stranded task at the idle boundary,
// a worker that cannot be started (the task kept or refused), and destroying
// the pool right after stop.
#include "common/ThreadPool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/CapturedLog.h"

using VESK::Common::Task;
using VESK::Common::ThreadPool;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the tasks of one test saw: how often each task ran and was deleted,
// the order in which they started, and the threads they ran on.
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> runs;
    std::vector<int> deletions;
    std::vector<int> started;
    std::set<pthread_t> threads;
    bool gateOpen = true;

    explicit Record(int tasks) : runs(tasks, 0), deletions(tasks, 0) {}

    void closeGate() {
        std::lock_guard<std::mutex> guard(lock);
        gateOpen = false;
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(lock);
        gateOpen = true;
        changed.notify_all();
    }
    // Waits (bounded) until pred holds; returns whether it does.
    template <typename Pred>
    bool waitFor(Pred pred, milliseconds limit = milliseconds(5000)) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(); });
    }
    int totalRuns() {
        int sum = 0;
        for (int r : runs) sum += r;
        return sum;
    }
    int totalDeletions() {
        int sum = 0;
        for (int d : deletions) sum += d;
        return sum;
    }
};

class RecordingTask : public Task {
public:
    RecordingTask(Record* record, int id) : m_record(record), m_id(id) {}
    ~RecordingTask() override {
        std::lock_guard<std::mutex> guard(m_record->lock);
        ++m_record->deletions[m_id];
        m_record->changed.notify_all();
    }
    void run() override {
        std::unique_lock<std::mutex> guard(m_record->lock);
        m_record->started.push_back(m_id);
        m_record->threads.insert(pthread_self());
        m_record->changed.notify_all();
        m_record->changed.wait(guard, [&] { return m_record->gateOpen; });
        ++m_record->runs[m_id];
        m_record->changed.notify_all();
    }

private:
    Record* m_record;
    int m_id;
};

bool waitUntil(const std::function<bool()>& pred, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(ThreadPoolTest, TaskAddedBeforeStartIsDeletedAndRefused) {
    Record record(1);
    ThreadPool pool(3);
    EXPECT_TRUE(pool.isShutdown());
    EXPECT_EQ(-1, pool.addTask(new RecordingTask(&record, 0)));
    EXPECT_EQ(1, record.deletions[0]);
    EXPECT_EQ(0, record.runs[0]);
    EXPECT_EQ(0, pool.currentWorkers());
    EXPECT_EQ(-1, pool.addTask(nullptr));
}

// A worker that cannot be started: addTask keeps the task queued (it runs
// when a later task gets a worker), addTaskOrRefuse hands it back deleted,
// so that an owner that promised a thread to every task can refuse it.
TEST(ThreadPoolTest, ATaskNoWorkerCanBeStartedForIsKeptByAddTaskAndRefusedByAddTaskOrRefuse) {
    Record record(3);
    ThreadPool pool(4);
    ASSERT_EQ(0, pool.start());
    ThreadPool::failWorkerStartsForTest(1);
    EXPECT_EQ(-1, pool.addTaskOrRefuse(new RecordingTask(&record, 0)));
    EXPECT_EQ(1, record.deletions[0]);
    EXPECT_EQ(0, record.runs[0]);
    EXPECT_EQ(0, pool.currentWorkers());

    ThreadPool::failWorkerStartsForTest(1);
    EXPECT_EQ(0, pool.addTask(new RecordingTask(&record, 1)));
    EXPECT_EQ(0, record.deletions[1]);  // queued, with no worker for it
    EXPECT_EQ(0, pool.addTaskOrRefuse(new RecordingTask(&record, 2)));
    EXPECT_TRUE(record.waitFor([&] { return record.runs[1] == 1 && record.runs[2] == 1; }));
    EXPECT_EQ(0, pool.stop());
    EXPECT_EQ(3, record.totalDeletions());
}

TEST(ThreadPoolTest, StartTwiceAndStopTwiceReturnMinusOne) {
    ThreadPool pool(2);
    EXPECT_EQ(0, pool.start());
    EXPECT_FALSE(pool.isShutdown());
    EXPECT_EQ(-1, pool.start());
    EXPECT_EQ(0, pool.stop());
    EXPECT_TRUE(pool.isShutdown());
    EXPECT_EQ(-1, pool.stop());
}

TEST(ThreadPoolTest, OneTaskMakesOneWorkerThatEndsAfterASecondWithoutWork) {
    Record record(1);
    ThreadPool pool(5);
    ASSERT_EQ(0, pool.start());
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 0)));
    ASSERT_TRUE(record.waitFor([&] { return record.deletions[0] == 1; }));
    EXPECT_EQ(1, record.runs[0]);
    EXPECT_EQ(1, pool.currentWorkers());
    // The worker waits a full second for more work before it ends.
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(1, pool.currentWorkers());
    EXPECT_TRUE(waitUntil([&] { return pool.currentWorkers() == 0; }, milliseconds(5000)));
    EXPECT_EQ(0, pool.stop());
}

TEST(ThreadPoolTest, TenTasksOnFiveWorkersAreTakenInOrderAndRunOnce) {
    Record record(10);
    ThreadPool pool(5);
    ASSERT_EQ(0, pool.start());
    record.closeGate();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, i)));
    // Five workers hold the first five tasks; the other five wait their turn.
    ASSERT_TRUE(record.waitFor([&] { return record.started.size() == 5; }));
    EXPECT_EQ(5, pool.currentWorkers());
    {
        std::lock_guard<std::mutex> guard(record.lock);
        EXPECT_EQ((std::set<int>{0, 1, 2, 3, 4}),
                  std::set<int>(record.started.begin(), record.started.end()));
    }
    record.openGate();
    ASSERT_TRUE(record.waitFor([&] { return record.totalDeletions() == 10; }));
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(1, record.runs[i]) << i;
        EXPECT_EQ(1, record.deletions[i]) << i;
    }
    EXPECT_LE(record.threads.size(), 5u);
    EXPECT_LE(pool.currentWorkers(), 5);
    EXPECT_EQ(0, pool.stop());
}

TEST(ThreadPoolTest, IdleWorkerTakesTheNextTaskAndStopWakesItAtOnce) {
    Record record(2);
    ThreadPool pool(5, 60000);
    ASSERT_EQ(0, pool.start());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, i)));
        ASSERT_TRUE(record.waitFor([&] { return record.deletions[i] == 1; }));
        // The task is gone before its worker waits for the next one.
        ASSERT_TRUE(waitUntil([&] { return pool.idleWorkers() == 1; }, milliseconds(5000)));
    }
    EXPECT_EQ(1u, record.threads.size());  // the idle worker took the second task
    EXPECT_EQ(1, pool.currentWorkers());
    // Its idle time is a minute: stop wakes it instead of waiting that out.
    const auto before = Clock::now();
    EXPECT_EQ(0, pool.stop());
    EXPECT_LT(Clock::now() - before, milliseconds(10000));
    EXPECT_EQ(0, pool.currentWorkers());
}

TEST(ThreadPoolTest, ShutdownEndsIdleWorkersAtOnceAndLeavesARunningTaskAlone) {
    Record record(3);
    ThreadPool pool(5, 60000);
    ASSERT_EQ(0, pool.start());
    record.closeGate();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, i)));
    ASSERT_TRUE(record.waitFor([&] { return record.started.size() == 2; }));
    record.openGate();
    ASSERT_TRUE(record.waitFor([&] { return record.totalDeletions() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return pool.idleWorkers() == 2; }, milliseconds(5000)));
    record.closeGate();
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 2)));
    ASSERT_TRUE(record.waitFor([&] { return record.started.size() == 3; }));
    EXPECT_EQ(2, pool.currentWorkers());  // one runs task 2, one is idle

    EXPECT_EQ(0, pool.shutdown());  // returns while task 2 runs
    EXPECT_EQ(-1, pool.shutdown());
    EXPECT_TRUE(waitUntil([&] { return pool.currentWorkers() == 1; }, milliseconds(10000)));
    EXPECT_EQ(0, record.runs[2]);
    EXPECT_EQ(-1, pool.addTask(new RecordingTask(&record, 0)));
    record.openGate();
    EXPECT_TRUE(waitUntil([&] { return pool.currentWorkers() == 0; }, milliseconds(10000)));
    EXPECT_EQ(1, record.runs[2]);
    EXPECT_EQ(-1, pool.stop());  // shut down already; it found no worker left
}

TEST(ThreadPoolTest, SingleWorkerRunsTasksInArrivalOrder) {
    constexpr int kTasks = 50;
    Record record(kTasks);
    ThreadPool pool(1);
    ASSERT_EQ(0, pool.start());
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, i)));
    ASSERT_TRUE(record.waitFor([&] { return record.totalDeletions() == kTasks; }));
    std::vector<int> expected;
    for (int i = 0; i < kTasks; ++i) expected.push_back(i);
    EXPECT_EQ(expected, record.started);
    EXPECT_EQ(1u, record.threads.size());
    EXPECT_EQ(0, pool.stop());
}

TEST(ThreadPoolTest, StopWaitsForRunningTaskAndDeletesQueuedOnesWithoutRunning) {
    Record record(3);
    ThreadPool pool(1);
    ASSERT_EQ(0, pool.start());
    record.closeGate();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, i)));
    ASSERT_TRUE(record.waitFor([&] { return record.started.size() == 1; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(0, pool.stop());
        stopped = true;
    });
    ASSERT_TRUE(waitUntil([&] { return pool.isShutdown(); }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(stopped.load());  // task 0 still runs
    EXPECT_EQ(-1, pool.addTask(new RecordingTask(&record, 2)));  // already refused
    record.openGate();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(1, record.runs[0]);
    EXPECT_EQ(0, record.runs[1]);
    EXPECT_EQ(0, record.runs[2]);
    EXPECT_EQ(1, record.deletions[0]);
    EXPECT_EQ(1, record.deletions[1]);
    EXPECT_EQ(2, record.deletions[2]);  // queued one, and the refused one
    EXPECT_EQ(0, pool.currentWorkers());
    EXPECT_EQ(-1, pool.stop());
}

TEST(ThreadPoolTest, StoppedPoolCanBeStartedAgain) {
    Record record(4);
    ThreadPool pool(2);
    ASSERT_EQ(0, pool.start());
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 0)));
    ASSERT_TRUE(record.waitFor([&] { return record.deletions[0] == 1; }));
    ASSERT_EQ(0, pool.stop());
    EXPECT_EQ(-1, pool.addTask(new RecordingTask(&record, 1)));
    ASSERT_EQ(0, pool.start());
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 2)));
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 3)));
    ASSERT_TRUE(record.waitFor([&] { return record.deletions[2] == 1 && record.deletions[3] == 1; }));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 1}), record.runs);
    EXPECT_EQ(0, pool.stop());
}

namespace {

// Adds one task from inside the worker whose wait just timed out, while that
// worker still counts as running: the pool then makes no new worker for it.
Record* g_lateRecord = nullptr;
std::atomic<bool> g_lateAdded{false};
void addTaskAtIdleTimeout(ThreadPool* pool) {
    bool expected = false;
    if (g_lateAdded.compare_exchange_strong(expected, true)) {
        EXPECT_EQ(0, pool->addTask(new RecordingTask(g_lateRecord, 1)));
    }
}

}  // namespace

TEST(ThreadPoolTest, TaskAddedWhileLastWorkerTimesOutStillRuns) {
    Record record(2);
    g_lateRecord = &record;
    g_lateAdded = false;
    ThreadPool pool(1);
    ASSERT_EQ(0, pool.start());
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 0)));
    ASSERT_TRUE(record.waitFor([&] { return record.deletions[0] == 1; }));
    ThreadPool::setIdleTimeoutHook(&addTaskAtIdleTimeout);
    const bool ran = record.waitFor([&] { return record.deletions[1] == 1; }, milliseconds(6000));
    ThreadPool::setIdleTimeoutHook(nullptr);
    EXPECT_TRUE(g_lateAdded.load());
    EXPECT_TRUE(ran);
    EXPECT_EQ(1, record.runs[1]);
    EXPECT_EQ(0, pool.stop());
    g_lateRecord = nullptr;
}

namespace {

// Counts the idle time-outs and holds the worker a moment between its
// time-out and its decision to end, so that tasks can be added right there.
constexpr int kLingerUs = 3000;
std::atomic<int> g_idleTimeouts{0};
void lingerAtIdleTimeout(ThreadPool*) {
    g_idleTimeouts.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(kLingerUs));
}

}  // namespace

TEST(ThreadPoolTest, TasksAddedAtTheIdleBoundaryRunExactlyOnce) {
    // One worker: while it is still counted in, no task makes another one, so
    // a task added between its time-out and its end is run only if that
    // worker looks at the list again. Each round lets the worker time out and
    // adds tasks at a different moment around its decision to end: during
    // the pause, at its end, and after the worker has gone.
    const int offsetsUs[] = {0, 500, 1000, 2000, 2800, 3000, 3200, 4000, 8000};
    constexpr int kPerRound = 3;
    const int rounds = static_cast<int>(sizeof offsetsUs / sizeof offsetsUs[0]);
    Record record(rounds * kPerRound + 1);
    ThreadPool pool(1);
    ASSERT_EQ(0, pool.start());
    struct HookGuard {
        HookGuard() { ThreadPool::setIdleTimeoutHook(&lingerAtIdleTimeout); }
        ~HookGuard() { ThreadPool::setIdleTimeoutHook(nullptr); }
    } hook;
    ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 0)));
    int next = 1;
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r) + " offset " + std::to_string(offsetsUs[r]) + " us");
        ASSERT_TRUE(record.waitFor([&] { return record.totalDeletions() == next; }));
        const int timeouts = g_idleTimeouts.load();
        // Polled without sleeping, so the offset counts from the time-out itself.
        const auto deadline = Clock::now() + milliseconds(5000);
        while (g_idleTimeouts.load() == timeouts && Clock::now() < deadline) std::this_thread::yield();
        ASSERT_GT(g_idleTimeouts.load(), timeouts) << "the worker never went idle";
        std::this_thread::sleep_for(std::chrono::microseconds(offsetsUs[r]));
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, next++)));
        }
        ASSERT_TRUE(record.waitFor([&] { return record.totalDeletions() == next; }, milliseconds(6000)));
    }
    for (int i = 0; i < next; ++i) {
        EXPECT_EQ(1, record.runs[i]) << i;
        EXPECT_EQ(1, record.deletions[i]) << i;
    }
    EXPECT_EQ(0, pool.stop());
}

TEST(ThreadPoolTest, PoolCanBeDestroyedRightAfterStop) {
    std::atomic<int> ran{0};
    class Counting : public Task {
    public:
        explicit Counting(std::atomic<int>* ran) : m_ran(ran) {}
        void run() override { m_ran->fetch_add(1); }

    private:
        std::atomic<int>* m_ran;
    };
    int added = 0;
    for (int round = 0; round < 150; ++round) {
        ThreadPool* pool = new ThreadPool(3);
        ASSERT_EQ(0, pool->start());
        for (int i = 0; i < round % 5; ++i) {
            ASSERT_EQ(0, pool->addTask(new Counting(&ran)));
            ++added;
        }
        if (round % 3 == 0) std::this_thread::yield();
        ASSERT_EQ(0, pool->stop());
        EXPECT_EQ(0, pool->currentWorkers());
        delete pool;
    }
    EXPECT_LE(ran.load(), added);
}

TEST(ThreadPoolTest, DestructorStopsAPoolItsOwnerDidNotStop) {
    Record record(2);
    {
        ThreadPool pool(2);
        ASSERT_EQ(0, pool.start());
        ASSERT_EQ(0, pool.addTask(new RecordingTask(&record, 0)));
        ASSERT_TRUE(record.waitFor([&] { return record.deletions[0] == 1; }));
    }
    EXPECT_EQ(1, record.runs[0]);
}

TEST(ThreadPoolTest, TaskMayAddTasksFromItsWorker) {
    std::atomic<int> ran{0};
    class Spawning : public Task {
    public:
        Spawning(ThreadPool* pool, std::atomic<int>* ran, int depth)
            : m_pool(pool), m_ran(ran), m_depth(depth) {}
        void run() override {
            m_ran->fetch_add(1);
            if (m_depth > 0) m_pool->addTask(new Spawning(m_pool, m_ran, m_depth - 1));
        }

    private:
        ThreadPool* m_pool;
        std::atomic<int>* m_ran;
        int m_depth;
    };
    ThreadPool pool(2);
    ASSERT_EQ(0, pool.start());
    ASSERT_EQ(0, pool.addTask(new Spawning(&pool, &ran, 9)));
    EXPECT_TRUE(waitUntil([&] { return ran.load() == 10; }, milliseconds(5000)));
    EXPECT_EQ(0, pool.stop());
}
