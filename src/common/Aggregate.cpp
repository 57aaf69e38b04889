// The owning collection of Objects.
#include "common/Aggregate.h"

#include <algorithm>

#include "common/Iterator.h"
#include "common/OSAbstractLayer.h"

namespace VESK {
namespace Common {

Aggregate::Aggregate() { OSAbstractLayer::osal_init_mutex(&m_mutex); }

Aggregate::~Aggregate() {
    clearAllObject();
    OSAbstractLayer::osal_destroy_mutex(&m_mutex);
}

void Aggregate::attach(Object* object) {
    if (object == nullptr) return;
    OSAbstractLayer::osal_lock_mutex(&m_mutex);
    m_objects.push_back(object);
    OSAbstractLayer::osal_unlock_mutex(&m_mutex);
}

void Aggregate::detach(Object* object) {
    if (object == nullptr) return;
    OSAbstractLayer::osal_lock_mutex(&m_mutex);
    auto found = std::find(m_objects.begin(), m_objects.end(), object);
    if (found != m_objects.end()) m_objects.erase(found);
    OSAbstractLayer::osal_unlock_mutex(&m_mutex);
}

int Aggregate::size() {
    OSAbstractLayer::osal_lock_mutex(&m_mutex);
    const int count = static_cast<int>(m_objects.size());
    OSAbstractLayer::osal_unlock_mutex(&m_mutex);
    return count;
}

Object* Aggregate::item(int i) {
    Object* object = nullptr;
    OSAbstractLayer::osal_lock_mutex(&m_mutex);
    if (i >= 0 && static_cast<size_t>(i) < m_objects.size()) object = m_objects[static_cast<size_t>(i)];
    OSAbstractLayer::osal_unlock_mutex(&m_mutex);
    return object;
}

void Aggregate::clear() {
    OSAbstractLayer::osal_lock_mutex(&m_mutex);
    m_objects.clear();
    OSAbstractLayer::osal_unlock_mutex(&m_mutex);
}

void Aggregate::clearAllObject() {
    std::vector<Object*> taken;
    OSAbstractLayer::osal_lock_mutex(&m_mutex);
    taken.swap(m_objects);
    OSAbstractLayer::osal_unlock_mutex(&m_mutex);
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
