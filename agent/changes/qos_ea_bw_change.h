// Bandwidth change of one `if_qos`: re-resolves the record's policy at a new interface, ANCP or
// bundle bandwidth and re-programs its traffic-manager nodes in place.
//
// Keeps nothing. Overwrites the resolver's scratch results (`per_class_rates`, the summary
// `qos_ea_resolver_info`, `resolved_rates`). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/bng.h"
#include "common/errors.h"

struct if_qos;

// Resolves the record's policy at `intf_bw_kbps` (with the ANCP and bundle bandwidths, 0 when
// none, and the `params` rate pairs) and hands back through `*rate_kbps` (may be null) the rate
// the resolution gave the first class; 0 when the record has no policy. When a bandwidth differs
// from the programmed one, `params` carry a change, or the change kind requires it for a PWHE
// member record, re-runs the record's classes against the new rates, re-programs them in place
// (traffic-manager modify; only when the record is programmed there), stores the programmed
// bandwidths and checkpoints the record. Returns 0, QOS_EA_ERR_INVALID for no record, or the
// code of the resolution, the walk, the traffic manager or the checkpoint save; the record's
// bandwidths are unchanged on failure.
qos_rc qos_ea_update_bw_change(if_qos *ifq, uint32_t *rate_kbps, uint32_t intf_bw_kbps,
                               uint32_t ancp_bw_kbps, uint32_t bundle_bw_kbps, uint32_t change_kind,
                               uint32_t word1, uint32_t word2, bng_params params);

// Applies a bundle's new bandwidth to every record attached on it; returns 0 or the failure.
qos_rc qos_ea_handle_bundle_bw_change(uint32_t ifh, uint32_t bw_kbps);
