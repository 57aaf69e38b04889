// The transport's clocks: the tick clock that every time-out, age and request
// id of the system counts in, a whole-seconds clock and the plain monotonic
// milliseconds that deadlines use.
//
// A tick value holds (seconds since the epoch mod 2^20) in bits 10..29 and
// the milliseconds of that second (0..999) in bits 0..9, so 1024 ticks make a
// second and the value wraps to 0 every 2^20 seconds (about 12 days). Ticks
// are only ever compared with ticks of this process: subtract them with
// getTickAge, which is right across the wrap.
//
// Both clocks read the wall clock once, at the first reading in the process,
// and advance it from then on by the monotonic clock, so a wall-clock step
// (a time sync, a user setting the date) never makes a time-out fire early or
// never.
#pragma once

namespace zU {
namespace Common {

// Ticks in one second and the length of the tick cycle (2^20 seconds).
constexpr long ZU_TICKS_PER_SECOND = 1024;
constexpr long ZU_TICK_CYCLE = 1L << 30;

// The current tick value (0 <= value < 2^30). Any thread.
long getCurrentMilliSeconds();

// The current time in whole seconds since the epoch. Any thread.
long getCurrentSeconds();

// The tick value of a moment given as seconds since the epoch and the
// milliseconds within that second (0..999).
long makeTickValue(long long seconds, int milliseconds);

// Ticks elapsed from tick value `from` to tick value `to`, right across the
// 2^20-second wrap. A `from` that lies after `to` (a time stamp written by
// another thread after `to` was read) gives 0. Ages of more than half a cycle
// (about 6 days) cannot be told from that case and also give 0.
long getTickAge(long from, long to);

// Ticks elapsed since tick value `from`.
long getTickAgeNow(long from);

// Milliseconds of the monotonic clock (an arbitrary start, never stepped),
// for deadlines within the process. Any thread.
long long getMonotonicMilliSeconds();

}  // namespace Common
}  // namespace zU
