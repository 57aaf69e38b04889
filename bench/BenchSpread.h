// Median and spread (lowest, highest) of a benchmark's repeated runs.
#pragma once

#include <algorithm>
#include <vector>

namespace vesk_bench {

struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Spread s;
    if (v.empty()) return s;
    s.median = v[v.size() / 2];
    s.low = v.front();
    s.high = v.back();
    return s;
}

}  // namespace vesk_bench
