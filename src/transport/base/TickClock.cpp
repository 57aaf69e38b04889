// Tick and seconds clocks: the wall clock read once, advanced monotonically.
#include "transport/base/TickClock.h"

#include <time.h>

namespace zU {
namespace Common {
namespace {

struct Anchor {
    long long wallNs;
    long long monoNs;
};

long long readNs(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Nanoseconds since the epoch: the wall clock at the first reading plus the
// monotonic time since then. The anchor is made once, thread-safely.
long long nowNs() {
    static const Anchor anchor = {readNs(CLOCK_REALTIME), readNs(CLOCK_MONOTONIC)};
    return anchor.wallNs + (readNs(CLOCK_MONOTONIC) - anchor.monoNs);
}

}  // namespace

long makeTickValue(long long seconds, int milliseconds) {
    return static_cast<long>(((seconds & 0xFFFFF) << 10) | (milliseconds & 0x3FF));
}

long getCurrentMilliSeconds() {
    const long long ns = nowNs();
    return makeTickValue(ns / 1000000000LL, static_cast<int>((ns / 1000000LL) % 1000));
}

long getCurrentSeconds() { return static_cast<long>(nowNs() / 1000000000LL); }

long getTickAge(long from, long to) {
    // Both values lie in one 2^30 cycle, so the difference modulo the cycle
    // is the elapsed time; seconds and milliseconds borrow from each other
    // exactly as in a plain subtraction.
    const unsigned long mask = static_cast<unsigned long>(ZU_TICK_CYCLE - 1);
    const unsigned long age =
        (static_cast<unsigned long>(to) - static_cast<unsigned long>(from)) & mask;
    if (age >= static_cast<unsigned long>(ZU_TICK_CYCLE / 2)) return 0;
    return static_cast<long>(age);
}

long getTickAgeNow(long from) { return getTickAge(from, getCurrentMilliSeconds()); }

long long getMonotonicMilliSeconds() { return readNs(CLOCK_MONOTONIC) / 1000000LL; }

}  // namespace Common
}  // namespace zU
