// The polling rhythm of the server's queue consumers: after an empty poll a
// consumer waits 1, 2, 3, 5, 8, 13, 21 and 34 ms, then 50 ms per poll, and
// starts the sequence again after each record it takes. The wait ends early
// when a record is queued (QueueWaker), which changes no answer and no order:
// the consumer only looks at the queue sooner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace VESK {
namespace Server {

class PollRhythm {
public:
    // Milliseconds of the next empty poll's wait; advances the sequence.
    int nextWait() {
        static constexpr int kTable[] = {1, 2, 3, 5, 8, 13, 21, 34, 50};
        int wait = kTable[m_index];
        if (m_index < 8) ++m_index;
        return wait;
    }
    // A record was taken: the next empty poll waits 1 ms again.
    void reset() { m_index = 0; }

private:
    int m_index = 0;
};

// Wakes a consumer that waits between polls. Any thread may notify; one
// consumer waits.
class QueueWaker {
public:
    void notify() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = true;
        m_cond.notify_one();
    }
    // Waits up to milliseconds, less when notified since the last wait.
    void waitFor(int milliseconds) {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (s_wakeOnPush.load(std::memory_order_relaxed)) {
            m_cond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_signalled; });
        } else {
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            guard.lock();
        }
        m_signalled = false;
    }

    // Whether a queued record ends the wait (on by default). The benchmark
    // turns it off to measure the plain rhythm.
    static void setWakeOnPush(bool on) { s_wakeOnPush.store(on); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;  // guarded by m_mutex
    static std::atomic<bool> s_wakeOnPush;
};

}  // namespace Server
}  // namespace VESK
