// The owning collection of Objects.
#include "common/Aggregate.h"

#include <algorithm>

#include "common/Iterator.h"
#include "common/MutexLock.h"
#include "common/OSAbstractLayer.h"

namespace VESK {
namespace Common {

Aggregate::Aggregate() { OSAbstractLayer::osal_init_mutex(&m_mutex); }

Aggregate::~Aggregate() {
    // This has to come before the mutex is destroyed, because clearAllObject locks it.
    clearAllObject();
    OSAbstractLayer::osal_destroy_mutex(&m_mutex);
}

void Aggregate::attach(Object* object) {
    if (object == nullptr) return;
    MutexLock hold(&m_mutex);
    m_objects.push_back(object);
}

void Aggregate::detach(Object* object) {
    if (object == nullptr) return;
    MutexLock hold(&m_mutex);
    // Nothing stops attach from storing a pointer twice, and this removes only the first of the
    // two, so the other would still be deleted by clearAllObject.
    auto found = std::find(m_objects.begin(), m_objects.end(), object);
    if (found != m_objects.end()) m_objects.erase(found);
}

int Aggregate::size() {
    MutexLock hold(&m_mutex);
    return static_cast<int>(m_objects.size());
}

Object* Aggregate::item(int i) {
    MutexLock hold(&m_mutex);
    if (i < 0 || static_cast<size_t>(i) >= m_objects.size()) return nullptr;
    // The mutex is released on return and the collection still owns the element, so the pointer is
    // good only until someone deletes the object.
    return m_objects[static_cast<size_t>(i)];
}

void Aggregate::clear() {
    MutexLock hold(&m_mutex);
    m_objects.clear();
}

void Aggregate::clearAllObject() {
    std::vector<Object*> taken;
    {
        MutexLock hold(&m_mutex);
        // After the swap the mutex is free, so an element's destructor may call detach on this
        // collection without deadlocking; it finds nothing to remove.
        taken.swap(m_objects);
    }
    for (Object* object : taken) delete object;
}

Iterator* Aggregate::createIterator() { return new Iterator(this); }

void Aggregate::showAll() {
    for (Object* object : m_objects) {
        if (object != nullptr) object->toString();
    }
}

}  // namespace Common
}  // namespace VESK
