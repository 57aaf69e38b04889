// List<T>: the sorted set kept by push, pop_front from the front, and the
// first-in first-out use through push_back.
#include "common/List.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>
#include <vector>

using VESK::Common::List;

// Fills lists with push or push_back, empties them again through drain and compares the result
// with an expected vector. The two ways of filling keep different rules: push places each value in
// ascending order and ignores one already present, while push_back does neither. The last test has
// several threads push into one list at the same time.
static_assert(!std::is_copy_constructible<List<long>>::value, "lists are not copyable");

namespace {

// Takes values until pop_front stops returning 1, which leaves the list empty, so a size has to be
// read before this call.
std::vector<long> drain(List<long>& list) {
    std::vector<long> out;
    long value = 0;
    while (list.pop_front(&value) == 1) out.push_back(value);
    return out;
}

}  // namespace

TEST(ListTest, PushKeepsAscendingSetOfUniqueValues) {
    struct Case {
        const char* name;
        std::vector<long> pushed;
        std::vector<long> expected;
    };
    const Case cases[] = {
        {"duplicate and smaller values", {5, 3, 5, 1}, {1, 3, 5}},
        {"already ascending", {1, 2, 3}, {1, 2, 3}},
        {"descending", {9, 7, -2}, {-2, 7, 9}},
        {"one value many times", {4, 4, 4}, {4}},
        {"large loss orders", {0x3fffffffL, 17, 0x3ffffffeL}, {17, 0x3ffffffeL, 0x3fffffffL}},
    };
    for (const Case& c : cases) {
        List<long> list;
        for (long v : c.pushed) list.push(v);
        EXPECT_EQ(c.expected.size(), list.size()) << c.name;
        EXPECT_EQ(c.expected, drain(list)) << c.name;
    }
}

TEST(ListTest, PopFrontOfEmptyListReturnsZeroAndLeavesOutputUntouched) {
    List<long> list;
    list.push(2);
    long value = 0;
    EXPECT_EQ(1, list.pop_front(&value));
    EXPECT_EQ(2, value);
    value = 77;
    EXPECT_EQ(0, list.pop_front(&value));
    EXPECT_EQ(77, value);
    EXPECT_EQ(0, list.pop_front(nullptr));
}

TEST(ListTest, PushBackKeepsArrivalOrderAndDuplicates) {
    List<long> list;
    for (long v : {3L, 1L, 3L, 2L}) list.push_back(v);
    EXPECT_EQ((std::vector<long>{3, 1, 3, 2}), drain(list));
}

TEST(ListTest, ConcurrentPushesOfOverlappingValuesLeaveEachValueOnce) {
    List<long> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, t] {
            // 7 and 300 share no factor, so v * 7 % 300 reaches each of 0 to 299 once, and t * 13
            // only moves the start: thread 1 pushes 13, 20, 27. The 1200 pushes therefore leave
            // 300 values.
            for (long v = 0; v < 300; ++v) list.push((v * 7 + t * 13) % 300);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<long> expected;
    for (long v = 0; v < 300; ++v) expected.push_back(v);
    EXPECT_EQ(expected, drain(list));
}
