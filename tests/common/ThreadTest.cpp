// Thread<T>: entry_point runs setup once and then execute with the stored
// parameter, on the thread that startThread made.
#include "common/Thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

using VESK::Common::Thread;

namespace {

// Notes the calls in trace in the order they happen. The fields need no lock: the tests read them
// after joinThread, or after entry_point returned on the test's own thread.
class RecordingWorker : public Thread<void> {
public:
    void setup() override { trace += "setup;"; }
    void execute(void* param) override {
        trace += "execute;";
        received = param;
        ranOn = pthread_self();
    }
    std::string trace;
    void* received = nullptr;
    pthread_t ranOn{};
};

class IntWorker : public Thread<int> {
public:
    void execute(int* param) override { seen = *param; }
    int seen = 0;
};

}  // namespace

TEST(ThreadTest, EntryPointRunsSetupOnceBeforeExecuteAndReturnsOne) {
    RecordingWorker worker;
    // Called directly, entry_point runs the worker on this thread. startThread never stored a
    // parameter, so execute receives null.
    EXPECT_EQ(1u, Thread<void>::entry_point(&worker));
    EXPECT_EQ("setup;execute;", worker.trace);
    EXPECT_EQ(nullptr, worker.received);
}

TEST(ThreadTest, StartedWorkerRunsOnItsOwnThreadWithItsParameter) {
    RecordingWorker worker;
    int token = 0;
    ASSERT_EQ(0, worker.startThread(&token));
    // The handle has to be read before the join, because joinThread sets it back to 0.
    EXPECT_NE(0, worker.getThreadHandle());
    ASSERT_EQ(0, worker.joinThread());
    EXPECT_EQ(0, worker.getThreadHandle());
    EXPECT_EQ("setup;execute;", worker.trace);
    EXPECT_EQ(&token, worker.received);
    EXPECT_FALSE(pthread_equal(worker.ranOn, pthread_self()));
    EXPECT_EQ(0, worker.joinThread());  // nothing left to join
}

// IntWorker does not override setup, so the base version must let execute run. execute reads value
// through the pointer, so value must outlive the join.
TEST(ThreadTest, DefaultSetupDoesNothingAndTypedParameterArrives) {
    IntWorker worker;
    int value = 42;
    ASSERT_EQ(0, worker.startThread(&value));
    ASSERT_EQ(0, worker.joinThread());
    EXPECT_EQ(42, worker.seen);
}
