// Queue<T>: growth that keeps first-in first-out order across a wrapped ring,
// the never-blocking pop, a ring that could not be allocated, and producers
// and consumers on several threads.
#include "common/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/CapturedLog.h"

using VESK::Common::Queue;

namespace {

// Drives a ring of 64 slots through filling, wrapping and doubling to 128 and 256, and checks that
// elements come out once and in the order pushed. FlakySlot has its own array allocation, so a
// test can make the ring's memory request fail, and FlakyGuard limits that failure to a scope. The
// calls ending in _unlock are made with the lock held or while one thread alone uses the queue.
static_assert(!std::is_copy_constructible<Queue<int>>::value, "queues are not copyable");
static_assert(!std::is_copy_assignable<Queue<int>>::value, "queues are not copyable");

// Element whose ring allocations fail while failAllocation is set.
struct FlakySlot {
    int value = 0;
    static std::atomic<bool> failAllocation;
    // Chosen by new (std::nothrow) FlakySlot[n]. Because it is noexcept, a null result makes the
    // new expression yield null without running constructors, just as a real shortage would.
    static void* operator new[](size_t size, const std::nothrow_t&) noexcept {
        if (failAllocation) return nullptr;
        return ::operator new[](size, std::nothrow);
    }
    static void operator delete[](void* p) noexcept { ::operator delete[](p); }
};
std::atomic<bool> FlakySlot::failAllocation{false};

// The flag is static and shared by the tests, so it is cleared in a destructor: a failing ASSERT
// returns from the test early and would otherwise leave it set.
struct FlakyGuard {
    explicit FlakyGuard(bool fail) { FlakySlot::failAllocation = fail; }
    ~FlakyGuard() { FlakySlot::failAllocation = false; }
};

// A failing ASSERT leaves only this helper; the calling test goes on.
void expectPopsInOrder(Queue<int>& q, int first, int last) {
    for (int expected = first; expected <= last; ++expected) {
        int value = -1;
        ASSERT_EQ(1, q.pop(&value)) << "expected " << expected;
        ASSERT_EQ(expected, value);
    }
}

}  // namespace

TEST(QueueTest, SixtyFifthPushGrowsToOneHundredTwentyEightOnce) {
    vesk_test::CapturedLog log;
    Queue<int> q;
    for (int i = 1; i <= 64; ++i) ASSERT_EQ(1, q.push(i));
    EXPECT_EQ(0, log.count("Queue::Assign("));
    ASSERT_EQ(1, q.push(65));
    EXPECT_EQ(1, log.count("Queue::Assign(128)"));
    // Together with the line above this shows that the single growth went straight to 128, with no
    // step to another size.
    EXPECT_EQ(1, log.count("Queue::Assign("));
    EXPECT_EQ(128u, q.capacity_unlock());
    EXPECT_EQ(65u, q.size());
    expectPopsInOrder(q, 1, 65);
    int value = -1;
    EXPECT_EQ(0, q.pop(&value));
}

// The ring is full with its oldest element at `head` when it has to grow.
class QueueGrowthAfterWrap : public ::testing::TestWithParam<int> {};

TEST_P(QueueGrowthAfterWrap, KeepsOrderOfAWrappedRing) {
    const int head = GetParam();
    Queue<int> q;
    int value = 0;
    for (int i = 0; i < head; ++i) ASSERT_EQ(1, q.push(-1));
    // Pushing and popping head elements moves the start of the ring without leaving anything in
    // it. With head 30, the values 1 to 34 then fill slots 30 to 63 and 35 to 64 wrap into slots 0
    // to 29.
    for (int i = 0; i < head; ++i) ASSERT_EQ(1, q.pop(&value));
    for (int i = 1; i <= 64; ++i) ASSERT_EQ(1, q.push(i));
    ASSERT_EQ(64u, q.capacity_unlock());
    // Value 65 forces the growth to 128 and value 129 the one to 256, which holds all 200.
    for (int i = 65; i <= 200; ++i) ASSERT_EQ(1, q.push(i));
    EXPECT_EQ(256u, q.capacity_unlock());
    expectPopsInOrder(q, 1, 200);
    EXPECT_EQ(0, q.pop(&value));
}

// 0 is the ring that does not wrap, 1 and 63 leave a single element on one side of the wrap, and
// 30 splits it near the middle.
INSTANTIATE_TEST_SUITE_P(Heads, QueueGrowthAfterWrap, ::testing::Values(0, 1, 30, 63));

TEST(QueueTest, PopOfEmptyQueueReturnsZeroAndLeavesElementUntouched) {
    Queue<int> q;
    int value = 4711;
    EXPECT_EQ(0, q.pop(&value));
    EXPECT_EQ(4711, value);
    ASSERT_EQ(1, q.push(1));
    ASSERT_EQ(1, q.pop(&value));
    EXPECT_EQ(0, q.pop(&value));
    EXPECT_EQ(1, value);
}

TEST(QueueTest, PopIntoNullLogsAndRemovesNothing) {
    vesk_test::CapturedLog log;
    Queue<int> q;
    ASSERT_EQ(1, q.push(7));
    // The element must stay queued, since there is nowhere to put it; the pop below still finds
    // the 7.
    EXPECT_EQ(0, q.pop(nullptr));
    EXPECT_TRUE(log.contains("elem == NULL!"));
    EXPECT_EQ(1u, q.size());
    int value = 0;
    EXPECT_EQ(1, q.pop(&value));
    EXPECT_EQ(7, value);
}

TEST(QueueTest, InterleavedPushAndPopWrapTheTailAndKeepOrder) {
    Queue<int> q;
    int next = 0;
    int expected = 0;
    // Hold between 1 and 50 elements so that tail and head pass the last slot
    // many times without the ring ever filling.
    for (int round = 0; round < 40; ++round) {
        for (int i = 0; i < 37; ++i) ASSERT_EQ(1, q.push(next++));
        // Each round leaves 13 elements, so the next one peaks at 13 + 37 = 50, below the 64
        // slots. The 1480 pushes go round the ring 23 times.
        while (q.size() > 13) {
            int value = -1;
            ASSERT_EQ(1, q.pop(&value));
            ASSERT_EQ(expected++, value);
        }
    }
    EXPECT_EQ(64u, q.capacity_unlock());
    int value = -1;
    while (q.pop(&value) == 1) ASSERT_EQ(expected++, value);
    EXPECT_EQ(next, expected);
}

TEST(QueueTest, PeekShowsOldestWithoutRemovingIt) {
    Queue<int> q;
    int value = -1;
    // The lock is held over the whole group, so the size and the oldest element belong to the same
    // state of the queue.
    q.lock();
    EXPECT_EQ(0, q.peek_unlock(&value));
    EXPECT_EQ(1, q.push_unlock(3));
    EXPECT_EQ(1, q.push_unlock(4));
    EXPECT_EQ(1, q.peek_unlock(&value));
    EXPECT_EQ(3, value);
    EXPECT_EQ(2u, q.size_unlock());
    // Unlike peek_unlock, this removes the element it returns, so the size falls from 2 to 1.
    EXPECT_EQ(1, q.top_unlock(&value));
    EXPECT_EQ(3, value);
    q.unlock();
    EXPECT_EQ(1u, q.size());
}

TEST(QueueTest, QueueWithoutInitialRingIsEmptyAndGrowsOnPush) {
    vesk_test::CapturedLog log;
    // A pointer, because the queue must be constructed while allocations fail and live on after
    // the guard has ended.
    Queue<FlakySlot>* q = nullptr;
    {
        FlakyGuard fail(true);
        q = new Queue<FlakySlot>();
        EXPECT_TRUE(log.contains("Out of memory!"));
        EXPECT_EQ(0u, q->capacity_unlock());
        FlakySlot out;
        out.value = 99;
        EXPECT_EQ(0, q->pop(&out));
        EXPECT_EQ(99, out.value);
        // The allocation still fails: nothing is stored, nothing is written.
        FlakySlot in;
        in.value = 1;
        EXPECT_EQ(0, q->push(in));
        EXPECT_EQ(0u, q->size());
    }
    for (int i = 1; i <= 70; ++i) {
        FlakySlot in;
        in.value = i;
        // The first of these pushes starts from a capacity of 0 and has to obtain a ring; the
        // capacity of 128 below shows that it goes on growing normally.
        ASSERT_EQ(1, q->push(in));
    }
    EXPECT_EQ(128u, q->capacity_unlock());
    for (int i = 1; i <= 70; ++i) {
        FlakySlot out;
        ASSERT_EQ(1, q->pop(&out));
        ASSERT_EQ(i, out.value);
    }
    delete q;
}

TEST(QueueTest, FailedGrowthRefusesElementAndKeepsQueueIntact) {
    vesk_test::CapturedLog log;
    Queue<FlakySlot> q;
    FlakySlot slot;
    for (int i = 1; i <= 64; ++i) {
        slot.value = i;
        ASSERT_EQ(1, q.push(slot));
    }
    {
        FlakyGuard fail(true);
        slot.value = 65;
        // A refused push must leave the old ring in use: the 64 elements are all popped below, and
        // 65 is not among them.
        EXPECT_EQ(0, q.push(slot));
        EXPECT_TRUE(log.contains("Queue::Assign(128)"));
        EXPECT_TRUE(log.contains("Out of memory!"));
    }
    EXPECT_EQ(64u, q.size());
    EXPECT_EQ(64u, q.capacity_unlock());
    for (int i = 1; i <= 64; ++i) {
        ASSERT_EQ(1, q.pop(&slot));
        ASSERT_EQ(i, slot.value);
    }
}

TEST(QueueTest, ProducersAndConsumersOnSeveralThreadsDeliverEachElementOnceInOrder) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    Queue<int> q;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&q, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The value carries its origin: 12345 / 5000 gives producer 2 and the remainder
                // 2345 is its position.
                while (q.push(p * kPerProducer + i) != 1) {
                }
            }
        });
    }
    // Two consumers; each checks that every producer's elements reach it in
    // the order pushed.
    std::atomic<int> taken{0};
    std::vector<std::vector<int>> seen(2);
    std::vector<std::thread> consumers;
    for (int c = 0; c < 2; ++c) {
        consumers.emplace_back([&, c] {
            std::vector<int> last(kProducers, -1);
            // An empty queue does not mean the end, since producers may still be running.
            // Consumers stop when 20000 pops have been counted between them.
            while (taken.load() < kProducers * kPerProducer) {
                int value = 0;
                if (q.pop(&value) == 0) {
                    std::this_thread::yield();
                    continue;
                }
                taken.fetch_add(1);
                const int producer = value / kPerProducer;
                // A consumer sees only part of each producer's values, so gaps are expected, but
                // the positions must rise. Starting at -1 lets position 0 pass.
                EXPECT_LT(last[producer], value % kPerProducer);
                last[producer] = value % kPerProducer;
                // Each consumer writes to its own vector, so no lock is needed; both are read
                // after the joins.
                seen[c].push_back(value);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& t : consumers) t.join();
    std::vector<int> counts(kProducers * kPerProducer, 0);
    for (const auto& list : seen)
        for (int v : list) ++counts[v];
    for (int v = 0; v < kProducers * kPerProducer; ++v) ASSERT_EQ(1, counts[v]) << v;
    EXPECT_EQ(0u, q.size());
}
