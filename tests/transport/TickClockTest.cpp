// The tick clock: its value from a given time, ages across the 2^20-second
// wrap, and the clocks' agreement with the wall clock.
#include "transport/base/TickClock.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace zU::Common;

// A tick value holds the seconds modulo 2^20 above ten bits of milliseconds, so it isn't a plain
// millisecond count: 1048582 s and 250 ms keep 6 s and give 6 * 1024 + 250 = 6394.
TEST(TickClockTest, TickValueCountsSecondsModuloTwoToTheTwentyAndMilliseconds) {
    // 2^20 + 5 s and 250 ms after the epoch.
    EXPECT_EQ(5 * 1024 + 250, makeTickValue(1048581LL, 250));
    EXPECT_EQ(6394, makeTickValue(1048582LL, 250));
    EXPECT_EQ(0, makeTickValue(1048576LL, 0));
    // The highest value a reading can take; one millisecond later the seconds wrap and counting
    // restarts at 0.
    EXPECT_EQ(ZU_TICK_CYCLE - 1024 + 999, makeTickValue(1048575LL, 999));
}

// Ages are differences in ticks, carried over the cycle's end: from 900 ms in the last second to
// 100 ms in the first is 124 + 100 = 224. A start slightly later than the end must give 0, not
// almost a whole cycle.
TEST(TickClockTest, AgeIsRightWithinASecondAcrossSecondsAndAcrossTheWrap) {
    struct Case {
        const char* what;
        long from;
        long to;
        long age;
    } cases[] = {
        {"same tick", makeTickValue(100, 5), makeTickValue(100, 5), 0},
        {"within one second", makeTickValue(100, 5), makeTickValue(100, 900), 895},
        {"one second boundary adds 24", makeTickValue(100, 999), makeTickValue(101, 0), 25},
        {"whole seconds", makeTickValue(100, 250), makeTickValue(160, 250), 60 * 1024},
        {"across the wrap", makeTickValue(1048575, 900), makeTickValue(1048576, 100), 224},
        {"minutes across the wrap", makeTickValue(1048575 - 299, 0), makeTickValue(1048576 + 1, 0),
         301 * 1024},
        {"from written after to was read", makeTickValue(100, 10), makeTickValue(100, 5), 0},
        {"from just after to across the wrap", makeTickValue(1048576, 3), makeTickValue(1048575, 999),
         0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.age, getTickAge(c.from, c.to)) << c.what;
    }
}

TEST(TickClockTest, ClocksFollowTheWallClockAndNeverGoBack) {
    const long before = static_cast<long>(time(nullptr));
    const long seconds = getCurrentSeconds();
    const long ticks = getCurrentMilliSeconds();
    const long after = static_cast<long>(time(nullptr));
    EXPECT_GE(seconds, before - 1);
    EXPECT_LE(seconds, after + 1);
    EXPECT_GE(ticks, 0);
    EXPECT_LT(ticks, ZU_TICK_CYCLE);
    EXPECT_LE((ticks & 0x3FF), 999);
    const long tickSeconds = ticks >> 10;
    // The two clocks are read one after the other, so a second may begin in between and put the
    // ticks one second ahead.
    EXPECT_TRUE(tickSeconds == (seconds & 0xFFFFF) || tickSeconds == ((seconds + 1) & 0xFFFFF));

    long previous = getCurrentMilliSeconds();
    for (int i = 0; i < 100000; ++i) {
        const long now = getCurrentMilliSeconds();
        ASSERT_LT(getTickAge(previous, now), 1024) << "a reading went back or jumped";
        // A small step back counts as age 0 and would pass the check above, so the age is also
        // taken in reverse: if the reading moved forward, that must be 0.
        ASSERT_FALSE(now != previous && getTickAge(now, previous) != 0);
        previous = now;
    }
}

TEST(TickClock, MonotonicMillisecondsFollowTheTickClock) {
    // Deadlines (monotonic) and time-outs (ticks) measure the same time.
    const long long start = getMonotonicMilliSeconds();
    const long startTicks = getCurrentMilliSeconds();
    struct timespec pause = {0, 120 * 1000000L};
    nanosleep(&pause, nullptr);
    const long long elapsed = getMonotonicMilliSeconds() - start;
    const long ticks = getTickAgeNow(startTicks);
    // The sleep sets the lower bound; the upper one leaves room for a busy machine.
    EXPECT_GE(elapsed, 120);
    EXPECT_LT(elapsed, 5000);
    // Ticks count milliseconds within a second and skip 24 at each second
    // boundary (1024 ticks a second); both were read a moment apart.
    const long crossed = static_cast<long>(elapsed / 1000) + 1;
    EXPECT_GE(ticks, elapsed - 2);
    EXPECT_LE(ticks, elapsed + 24 * crossed + 2);
}
