// A cursor over an Aggregate. It holds no lock: each step fetches one element
// under the collection's mutex, so a walk is not atomic as a whole.
#pragma once

#include "common/Aggregate.h"

namespace VESK {
namespace Common {

class Iterator {
public:
    // Starts at index 0; the collection is not owned and must outlive it.
    explicit Iterator(Aggregate* aggregate);

    void first();
    // The element at the cursor, then moves on; NULL past the end.
    Object* next();
    bool hasNext();
    // Moves the cursor to the last element.
    void last();

private:
    int m_index;
    Aggregate* m_aggregate;  // not owned
};

}  // namespace Common
}  // namespace VESK
