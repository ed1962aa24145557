// The median of a set of timings or rates, the figure the benchmarks report against their
// floors. Benchmarks only.
#pragma once

#include <algorithm>
#include <vector>

namespace tavrel::bench {

// The middle sample (the upper of the two middle ones for an even count); `values` not empty.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace tavrel::bench
