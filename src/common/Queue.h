// A mutex-guarded ring buffer that hands plain records between threads. It
// never blocks: pop on an empty queue returns at once, and a full ring doubles
// its capacity instead of refusing, keeping first-in first-out order across
// the wrap point.
//
// A queue whose ring could not be allocated holds nothing and has capacity 0;
// its next push tries to allocate the initial ring and reports 0 when that
// fails too, so a failed allocation never leads to a write through a null ring.
#pragma once

#include <pthread.h>

#include <climits>
#include <new>

#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Common {

template <typename T>
class Queue {
public:
    static constexpr unsigned int kInitialCapacity = 64;

    // Allocates the initial ring of 64 slots; "Out of memory!" is logged when
    // that fails (the queue then starts with capacity 0).
    Queue();
    // Frees the ring. Elements still queued are not released: what they point
    // to is their owner's business.
    virtual ~Queue();

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends a copy of elem under the queue's lock. Any thread.
    // 1 stored, 0 not stored (the ring could not grow).
    int push(const T& elem);
    // The same for a caller that already holds the lock (for instance to look
    // at the queue before pushing).
    int push_unlock(const T& elem);

    // Moves the oldest element to *elem under the queue's lock; never waits.
    // Any thread. 1 taken; 0 when the queue is empty (*elem untouched) or elem
    // is NULL (nothing removed).
    int pop(T* elem);
    // The same for a caller that holds the lock.
    int top_unlock(T* elem);

    // Copies the oldest element to *elem without removing it; caller holds
    // the lock. 1 copied, 0 empty or elem NULL.
    int peek_unlock(T* elem) const;

    // Number of elements held: under the lock, and for a caller holding it.
    unsigned int size();
    unsigned int size_unlock() const { return m_count; }
    // Number of slots of the ring; caller holds the lock.
    unsigned int capacity_unlock() const { return m_capacity; }

    // Grows the ring to n slots, keeping the elements in order from slot 0.
    // Caller holds the lock. 1 done; 0 when the allocation fails or n cannot
    // hold the elements (the queue is then unchanged).
    int assign(unsigned int n);

    // Takes and releases the queue's lock; failures are logged and the caller
    // goes on.
    void lock();
    void unlock();

private:
    unsigned int m_capacity;  // slots of the ring
    T* m_ring;                // m_capacity slots (array new), NULL when none
    unsigned int m_head;      // slot of the oldest element
    unsigned int m_tail;      // slot the next element takes
    unsigned int m_count;     // elements held; tail == (head + count) mod capacity
    pthread_mutex_t m_lock;   // guards all of the above
};

template <typename T>
Queue<T>::Queue()
    : m_capacity(kInitialCapacity), m_ring(nullptr), m_head(0), m_tail(0), m_count(0) {
    OSAbstractLayer::osal_init_mutex(&m_lock);
    m_ring = new (std::nothrow) T[kInitialCapacity];
    if (m_ring == nullptr) {
        ZULOGE("Out of memory!");
        m_capacity = 0;
    }
}

template <typename T>
Queue<T>::~Queue() {
    OSAbstractLayer::osal_destroy_mutex(&m_lock);
    delete[] m_ring;
}

template <typename T>
void Queue<T>::lock() {
    if (OSAbstractLayer::osal_lock_mutex(&m_lock) != 0) ZULOGW("cannot lock mutex!");
}

template <typename T>
void Queue<T>::unlock() {
    if (OSAbstractLayer::osal_unlock_mutex(&m_lock) != 0) ZULOGW("cannot unlock mutex!");
}

template <typename T>
int Queue<T>::push(const T& elem) {
    ScopedHold<Queue> hold(*this);
    return push_unlock(elem);
}

template <typename T>
int Queue<T>::push_unlock(const T& elem) {
    if (m_count > m_capacity) {
        ZULOGE("len > size! len=%u, size=%u", m_count, m_capacity);
        return 0;
    }
    if (m_count == m_capacity) {
        if (m_capacity > UINT_MAX / 2) {
            ZULOGE("Out of memory!");
            return 0;
        }
        const unsigned int grown = m_capacity == 0 ? kInitialCapacity : 2 * m_capacity;
        if (assign(grown) == 0) return 0;
    }
    m_ring[m_tail] = elem;
    m_tail = (m_tail + 1) % m_capacity;
    ++m_count;
    return 1;
}

template <typename T>
int Queue<T>::pop(T* elem) {
    ScopedHold<Queue> hold(*this);
    return top_unlock(elem);
}

template <typename T>
int Queue<T>::top_unlock(T* elem) {
    if (elem == nullptr) {
        ZULOGE("elem == NULL!");
        return 0;
    }
    if (m_count == 0) return 0;
    *elem = m_ring[m_head];
    m_head = (m_head + 1) % m_capacity;
    --m_count;
    return 1;
}

template <typename T>
int Queue<T>::peek_unlock(T* elem) const {
    if (elem == nullptr || m_count == 0) return 0;
    *elem = m_ring[m_head];
    return 1;
}

template <typename T>
unsigned int Queue<T>::size() {
    ScopedHold<Queue> hold(*this);
    return m_count;
}

template <typename T>
int Queue<T>::assign(unsigned int n) {
    ZULOGI("Queue::Assign(%d)", static_cast<int>(n));
    if (n == 0 || n < m_count) {
        ZULOGE("Queue::Assign(%u) cannot hold %u elements", n, m_count);
        return 0;
    }
    T* ring = new (std::nothrow) T[n];
    if (ring == nullptr) {
        ZULOGE("Out of memory!");
        return 0;
    }
    for (unsigned int i = 0; i < m_count; ++i) ring[i] = m_ring[(m_head + i) % m_capacity];
    delete[] m_ring;
    m_ring = ring;
    m_capacity = n;
    m_head = 0;
    m_tail = m_count % n;
    return 1;
}

}  // namespace Common
}  // namespace VESK
