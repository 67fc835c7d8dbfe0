#pragma once
// The least, middle and largest of a benchmark's measurements: on a shared,
// noisy machine the median is the figure to quote, and a wide range says
// how noisy it was.

#include <algorithm>
#include <vector>

namespace quillora::bench {

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace quillora::bench
