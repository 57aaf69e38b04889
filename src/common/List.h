// A mutex-guarded std::list. push keeps it a strictly ascending set of unique
// values (the loss lists of the UDP content sender); push_back and the raw
// list under lock() serve first-in first-out users such as the thread pool.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <list>

#include "common/OSAbstractLayer.h"
#include "common/ZULogger.h"

namespace VESK {
namespace Common {

template <typename T>
class List {
public:
    List() { OSAbstractLayer::osal_init_mutex(&m_lock); }
    // Frees the nodes, not what pointer elements point to.
    virtual ~List() { OSAbstractLayer::osal_destroy_mutex(&m_lock); }

    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // Adds value unless it is already held, then sorts ascending. Any thread.
    void push(const T& value) {
        lock();
        if (std::find(m_list.begin(), m_list.end(), value) == m_list.end()) {
            m_list.push_back(value);
            m_list.sort();
        }
        unlock();
    }

    // Appends value at the end without sorting or looking for duplicates.
    // Any thread.
    void push_back(const T& value) {
        lock();
        m_list.push_back(value);
        unlock();
    }

    // Moves the first element to *out and removes it. Any thread.
    // 1 taken; 0 when the list is empty or out is NULL.
    int pop_front(T* out) {
        if (out == nullptr) return 0;
        lock();
        int taken = 0;
        if (!m_list.empty()) {
            *out = m_list.front();
            m_list.pop_front();
            taken = 1;
        }
        unlock();
        return taken;
    }

    // Number of elements. Any thread.
    size_t size() {
        lock();
        size_t count = m_list.size();
        unlock();
        return count;
    }
    bool empty() { return size() == 0; }

    // The list's lock; failures are logged and the caller goes on.
    void lock() {
        if (OSAbstractLayer::osal_lock_mutex(&m_lock) != 0) ZULOGW("Cannot lock list!");
    }
    void unlock() {
        if (OSAbstractLayer::osal_unlock_mutex(&m_lock) != 0) ZULOGW("Cannot lock list!");
    }

    // The underlying list, for a caller that holds lock().
    std::list<T>& items_unlock() { return m_list; }

private:
    std::list<T> m_list;
    pthread_mutex_t m_lock;  // guards m_list
};

}  // namespace Common
}  // namespace VESK
