// ANCP rate alignment: the traffic manager programs ANCP rates in steps of 128 kbps.
//
// Keeps nothing; thread-safe.
#pragma once

#include <cstdint>

// Returns `rate_kbps` with its low 7 bits cleared (a multiple of 128 kbps).
constexpr uint32_t align_ancp_value(uint32_t rate_kbps)
{
    return rate_kbps & ~uint32_t(0x7f);
}
