// A unit of work for the ThreadPool. Subclasses carry their own data and free
// it in their destructors; the pool deletes every task it was given, after
// running it or, when it is stopped first, without running it.
#pragma once

namespace VESK {
namespace Common {

class Task {
public:
    virtual ~Task() {}
    // The work; runs once, on a pool worker.
    virtual void run() = 0;
};

}  // namespace Common
}  // namespace VESK
