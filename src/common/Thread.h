// Base of every long-lived worker thread object. The thread function
// entry_point is handed to osal_create_thread with the object itself; it runs
// setup and then execute with the stored parameter. The object neither starts
// nor stops its thread on its own: the owner starts it (startThread) and joins
// it (joinThread) before destroying it.
#pragma once

#include "common/OSAbstractLayer.h"

namespace VESK {
namespace Common {

template <typename T>
class Thread {
public:
    Thread() : m_thread(0), m_param(nullptr) {}
    // Neither stops nor joins the thread: the owner has done that first.
    virtual ~Thread() {}

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs once on the new thread before execute. Does nothing by default.
    virtual void setup() {}
    // The thread's body.
    virtual void execute(T* param) = 0;

    // Thread function: self is the Thread<T> the thread was started with.
    // Calls setup, then execute with the stored parameter; returns 1.
    static unsigned int entry_point(void* self) {
        Thread<T>* thread = static_cast<Thread<T>*>(self);
        thread->setup();
        thread->execute(thread->m_param);
        return 1;
    }

    // Stores param and starts entry_point on a new joinable thread. Owner's
    // thread. 0 started, 1 failed (logged by the OS layer).
    int startThread(T* param) {
        m_param = param;
        return OSAbstractLayer::osal_create_thread(&m_thread, &Thread<T>::entry_point, this);
    }

    // Waits for a thread started by startThread and forgets its handle; 0 also
    // when none was started. Owner's thread, never the thread itself.
    int joinThread() {
        if (m_thread == 0) return 0;
        int rc = OSAbstractLayer::osal_join_thread(&m_thread);
        m_thread = 0;
        return rc;
    }

    long getThreadHandle() const { return m_thread; }

protected:
    long m_thread;  // thread handle, 0 when none was started
    T* m_param;     // handed to execute
};

}  // namespace Common
}  // namespace VESK
