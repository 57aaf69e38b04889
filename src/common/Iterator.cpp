// Cursor over an Aggregate.
#include "common/Iterator.h"

namespace VESK {
namespace Common {

// Walks an Aggregate by index: next always moves the cursor on, even past the end, hasNext
// compares it with the current size, and a null collection reads as empty.
Iterator::Iterator(Aggregate* aggregate) : m_index(0), m_aggregate(aggregate) {}

void Iterator::first() { m_index = 0; }

Object* Iterator::next() {
    Object* object = m_aggregate != nullptr ? m_aggregate->item(m_index) : nullptr;
    ++m_index;
    return object;
}

bool Iterator::hasNext() { return m_aggregate != nullptr && m_index < m_aggregate->size(); }

void Iterator::last() { m_index = m_aggregate != nullptr ? m_aggregate->size() - 1 : -1; }

}  // namespace Common
}  // namespace VESK
