// A rate, burst or size with its unit code (`rate_param`), as the policy walker, the resolver and
// the BNG parameters carry it. Unit codes are the platform's numbering; a unit is valid in 1..22.
// Memory: a plain value. Thread-safety: none needed.
#pragma once

#include <cstdint>

constexpr uint32_t QOS_RATE_UNIT_KBPS = 6;

struct rate_param {
    uint32_t value;
    uint32_t unit; // 0 = not given
};
static_assert(sizeof(rate_param) == 8);

// The name the stores and the BNG parameters were written with.
using qos_rate = rate_param;
