// A rate, burst or size with its unit code (`rate_param`), as the policy walker, the resolver and
// the BNG parameters carry it, and the unit codes with the names the agent prints. Unit codes are
// the platform's numbering; a unit is valid in 1..22.
// Memory: plain values and a constant table. Thread-safety: none needed.
#pragma once

#include <cstdint>

// ---- Unit codes ---------------------------------------------------------------------------
constexpr uint32_t QOS_RATE_UNIT_DEFAULT = 0; // not given
constexpr uint32_t QOS_RATE_UNIT_BYTES = 1;
constexpr uint32_t QOS_RATE_UNIT_KBYTES = 2;
constexpr uint32_t QOS_RATE_UNIT_MBYTES = 3;
constexpr uint32_t QOS_RATE_UNIT_GBYTES = 4;
constexpr uint32_t QOS_RATE_UNIT_BPS = 5;
constexpr uint32_t QOS_RATE_UNIT_KBPS = 6;
constexpr uint32_t QOS_RATE_UNIT_MBPS = 7;
constexpr uint32_t QOS_RATE_UNIT_GBPS = 8;
constexpr uint32_t QOS_RATE_UNIT_CELLSPS = 9;
constexpr uint32_t QOS_RATE_UNIT_PPS = 10;
constexpr uint32_t QOS_RATE_UNIT_US = 11;
constexpr uint32_t QOS_RATE_UNIT_MS = 12;
constexpr uint32_t QOS_RATE_UNIT_SEC = 13; // seconds; printed without a name
constexpr uint32_t QOS_RATE_UNIT_PACKETS = 14;
constexpr uint32_t QOS_RATE_UNIT_CELLS = 15;
constexpr uint32_t QOS_RATE_UNIT_PERCENT = 16;
constexpr uint32_t QOS_RATE_UNIT_PERMILLE = 17;   // parts per thousand; printed without a name
constexpr uint32_t QOS_RATE_UNIT_PERMILLION = 18; // parts per million; printed without a name
constexpr uint32_t QOS_RATE_UNIT_RATIO = 22;
constexpr uint32_t QOS_RATE_UNIT_MAX = 22;

// The resolver's packet size wherever packets become bytes, and the ATM cell size.
constexpr uint32_t QOS_BYTES_PER_PACKET = 256;
constexpr uint32_t QOS_BYTES_PER_CELL = 53;

struct rate_param {
    uint32_t value;
    uint32_t unit; // 0 = not given
};
static_assert(sizeof(rate_param) == 8);

// The name the stores and the BNG parameters were written with.
using qos_rate = rate_param;

// Returns true for a unit code in 1..22.
constexpr bool qos_rate_unit_valid(uint32_t unit)
{
    return unit >= 1 && unit <= QOS_RATE_UNIT_MAX;
}

// Returns the printed name of a unit code: "" for the codes without a name, "?" outside 0..22.
constexpr const char *qos_rate_unit_name(uint32_t unit)
{
    constexpr const char *names[QOS_RATE_UNIT_MAX + 1] = {
        "Default", "bytes",   "kbytes", "mbytes", "gbytes", "bps", "kbps",    "mbps",
        "gbps",    "cellsps", "pps",    "us",     "ms",     "",    "packets", "cells",
        "percent", "",        "",       "",       "",       "",    "ratio"};
    return unit <= QOS_RATE_UNIT_MAX ? names[unit] : "?";
}
