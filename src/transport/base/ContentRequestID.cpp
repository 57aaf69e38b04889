// One rising source of content request ids for both transports.
#include "transport/base/ContentRequestID.h"

#include <atomic>

#include "transport/base/TickClock.h"

namespace zU {
namespace Common {

namespace {
std::atomic<uint32_t> g_lastContentRequestID{0};
}  // namespace

uint32_t newContentRequestID() {
    uint32_t last = g_lastContentRequestID.load();
    while (true) {
        const uint32_t tick = static_cast<uint32_t>(getCurrentMilliSeconds());
        uint32_t next = tick > last ? tick : last + 1;
        if (next == 0) next = 1;  // 0 means failure to the callers
        if (g_lastContentRequestID.compare_exchange_weak(last, next)) return next;
    }
}

}  // namespace Common
}  // namespace zU
