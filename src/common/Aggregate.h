// An owning, mutex-guarded list of Object pointers: contents to send, local
// network interfaces, tables of connections and transfers. What it still
// holds when destroyed it deletes; detach and clear hand elements back to
// the caller without deleting them.
#pragma once

#include <pthread.h>

#include <vector>

#include "common/Object.h"

namespace VESK {
namespace Common {

class Iterator;

// Every operation but showAll takes the collection's own mutex and may be
// called from any thread. A walk by size and item, or by an Iterator, is not
// atomic as a whole: callers that need a stable view hold a lock of their own.
class Aggregate {
public:
    Aggregate();
    // Deletes the elements still held (clearAllObject).
    ~Aggregate();

    Aggregate(const Aggregate&) = delete;
    Aggregate& operator=(const Aggregate&) = delete;

    // Appends; NULL is ignored.
    void attach(Object* object);
    // Removes the first occurrence without deleting it, keeping the order of
    // the others; NULL or an absent pointer is ignored.
    void detach(Object* object);
    int size();
    // Element i, NULL when i is negative or not below the size.
    Object* item(int i);
    // Forgets every element without deleting it.
    void clear();
    // Deletes every element through its virtual destructor, in order, and
    // empties the collection. The elements are taken out under the mutex and
    // deleted outside it, so no other thread can fetch one being deleted.
    void clearAllObject();
    // A new iterator on this collection; the caller deletes it.
    Iterator* createIterator();
    // toString of every element in order; only while no other thread changes
    // the collection.
    void showAll();

private:
    std::vector<Object*> m_objects;  // guarded by m_mutex
    pthread_mutex_t m_mutex;
};

}  // namespace Common
}  // namespace VESK
