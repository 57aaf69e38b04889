// The shared lrand48 generator: a seed gives its sequence again, and draws
// from many threads at once take each value of that sequence exactly once,
// as one thread drawing them in turn would.
#include "transport/base/SharedRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using zU::Common::drawSharedRandom;
using zU::Common::seedSharedRandom;

TEST(SharedRandom, SeedGivesTheSameSequence) {
    seedSharedRandom(1084006);
    const long a = drawSharedRandom();
    const long b = drawSharedRandom();
    seedSharedRandom(1084006);
    EXPECT_EQ(a, drawSharedRandom());
    EXPECT_EQ(b, drawSharedRandom());
}

TEST(SharedRandom, DrawsFromManyThreadsTakeEachValueOfTheSequenceOnce) {
    // Two draws racing on the generator's state both read the same state:
    // they return the same value and the sequence loses a step, so the
    // values drawn are no longer the sequence's first values.
    constexpr int kThreads = 8;
    constexpr int kDraws = 20000;
    constexpr long kSeed = 20012;
    seedSharedRandom(kSeed);
    std::vector<long> expected(kThreads * kDraws);
    for (long& v : expected) v = drawSharedRandom();

    seedSharedRandom(kSeed);
    std::vector<std::vector<long>> drawn(kThreads, std::vector<long>(kDraws));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Start together, so that the draws overlap.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (long& v : drawn[t]) v = drawSharedRandom();
        });
    }
    for (auto& th : threads) th.join();
    std::vector<long> all;
    for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
    for (long v : all) ASSERT_TRUE(v >= 0 && v <= 0x7FFFFFFFL) << v;
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(all == expected) << "some draws repeated a value or skipped one";
}
