// A mutex-guarded std::list. push keeps it a strictly ascending set of unique
// values (the loss lists of the UDP content sender); push_back and pop_front
// serve first-in first-out users. Every operation holds the list's lock for
// its own duration only.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <list>

#include "common/MutexLock.h"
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
        ScopedHold<List> hold(*this);
        if (std::find(m_list.begin(), m_list.end(), value) == m_list.end()) {
            m_list.push_back(value);
            m_list.sort();
        }
    }

    // Appends value at the end without sorting or looking for duplicates.
    // Any thread.
    void push_back(const T& value) {
        ScopedHold<List> hold(*this);
        m_list.push_back(value);
    }

    // Moves the first element to *out and removes it. Any thread.
    // 1 taken; 0 when the list is empty or out is NULL.
    int pop_front(T* out) {
        if (out == nullptr) return 0;
        ScopedHold<List> hold(*this);
        if (m_list.empty()) return 0;
        *out = m_list.front();
        m_list.pop_front();
        return 1;
    }

    // Removes the first element equal to value. Any thread. Whether one was
    // there.
    bool remove(const T& value) {
        ScopedHold<List> hold(*this);
        const auto at = std::find(m_list.begin(), m_list.end(), value);
        if (at == m_list.end()) return false;
        m_list.erase(at);
        return true;
    }

    // Number of elements. Any thread.
    size_t size() {
        ScopedHold<List> hold(*this);
        return m_list.size();
    }
    bool empty() { return size() == 0; }

private:
    friend class ScopedHold<List>;

    // The list's lock, taken through ScopedHold; failures are logged and the
    // operation goes on.
    void lock() {
        if (OSAbstractLayer::osal_lock_mutex(&m_lock) != 0) ZULOGW("Cannot lock list!");
    }
    void unlock() {
        if (OSAbstractLayer::osal_unlock_mutex(&m_lock) != 0) ZULOGW("Cannot lock list!");
    }

    std::list<T> m_list;
    pthread_mutex_t m_lock;  // guards m_list
};

}  // namespace Common
}  // namespace VESK
