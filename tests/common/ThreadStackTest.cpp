// Every thread that the library starts has a bounded stack of
// OSAL_THREAD_STACK_SIZE bytes, read back from the running thread itself.
#include "common/OSAbstractLayer.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>

#include "common/Thread.h"

using VESK::Common::OSAbstractLayer;
using VESK::Common::OSAL_THREAD_STACK_SIZE;

#if defined(__SANITIZE_THREAD__)
#define VESK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_TSAN 1
#endif
#endif

namespace {

// ThreadSanitizer enlarges every stack that is asked for by its own large
// per-thread state (kept at the stack's top); there the size read back is
// that sum, still far below the platform default of 8 MiB.
void expectBoundedStack(size_t size) {
#ifdef VESK_TSAN
    EXPECT_GE(size, OSAL_THREAD_STACK_SIZE);
    EXPECT_LT(size, 2u * 1024 * 1024);
#else
    EXPECT_EQ(OSAL_THREAD_STACK_SIZE, size);
#endif
}

// The stack size of the calling thread, 0 when it cannot be read.
size_t ownStackSize() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
    return size;
}

unsigned int recordStackSize(void* out) {
    static_cast<std::atomic<size_t>*>(out)->store(ownStackSize());
    return 0;
}

class StackRecorder : public VESK::Common::Thread<void> {
public:
    void execute(void*) override { m_size.store(ownStackSize()); }
    std::atomic<size_t> m_size{0};
};

}  // namespace

TEST(ThreadStackTest, ThreadsOfTheLayerHaveTheBoundedStack) {
    std::atomic<size_t> size{0};
    long thread = 0;
    ASSERT_EQ(0, OSAbstractLayer::osal_create_thread(&thread, recordStackSize, &size));
    ASSERT_EQ(0, OSAbstractLayer::osal_join_thread(&thread));
    expectBoundedStack(size.load());

    // Worker objects start theirs through the same layer.
    StackRecorder worker;
    ASSERT_EQ(0, worker.startThread(nullptr));
    ASSERT_EQ(0, worker.joinThread());
    expectBoundedStack(worker.m_size.load());
}
