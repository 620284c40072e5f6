// A rate or bandwidth with its unit code, as the resolver and the BNG parameters carry it.
// Memory: a plain value. Thread-safety: none needed.
#pragma once

#include <cstdint>

constexpr uint32_t QOS_RATE_UNIT_KBPS = 6;

struct qos_rate {
    uint32_t value;
    uint32_t unit; // QOS_RATE_UNIT_*; 0 = not given
};
static_assert(sizeof(qos_rate) == 8);
