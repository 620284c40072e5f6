// The order in which a lookup benchmark visits a set of n entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

// Returns positions 0..n-1 in a shuffled order, to be read straight through so that fetching
// the next key costs nothing: every entry when `hot` is false, else 256 entries spread through
// the set, few enough that everything they touch stays in the caches and the TLB at every size,
// so that the figure shows the work per lookup without the misses of a working set larger than
// the cache.
inline std::vector<uint32_t> visit_order(int64_t n, bool hot)
{
    const uint32_t count = hot ? 256 : uint32_t(n);
    const uint32_t stride = uint32_t(n) / count;
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; i++)
        order[i] = i * stride;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    return order;
}
