// The dry run of a parent's subscribers: every subscriber's policy verified and resolved at the
// parent's reference bandwidth before a change of the parent is programmed.
//
// Reads the subscriber table of the parent record (agent/stores/bng.h); programs and keeps
// nothing: each subscriber resolves into a resolution of its own, dropped at once.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

struct if_qos;

// Returns 0 when every subscriber of the parent's table verifies and resolves at the parent's
// `depth0_shaper_value` (handles without a record are skipped); otherwise stops at the first
// refusal and returns its code: 2 when the parent has no reference bandwidth, 12 when the work
// list cannot be allocated, 0x4fe10400 without a parent. Programs and changes nothing.
uint32_t qos_ea_verify_subscribers(if_qos *parent);
