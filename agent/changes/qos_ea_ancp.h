// ANCP rates and broadband parameters: the alignment of a rate to what the traffic manager
// programs, and the update of the member records of an interface on a bundle. The configuration
// data item handler and the one-record update are declared with the other entry points in
// qos_ea_changes.h.
//
// Keeps nothing; main thread only (align_ancp_value is thread-safe).
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/stores/bng.h"
#include "common/errors.h"

struct if_qos;

// Returns `rate_kbps` with its low 7 bits cleared (a multiple of 128 kbps).
constexpr uint32_t align_ancp_value(uint32_t rate_kbps)
{
    return rate_kbps & ~uint32_t(0x7f);
}

// The ANCP rate and broadband parameters of an attach's new record (qos_ea_notify_update_ancp
// without programming), with the inputs the attach resolved its policy with: an update that
// would resolve with the same inputs takes the attach's results
// (qos_ea_update_bw_change_at_attach). Returns as qos_ea_notify_update_ancp.
qos_rc qos_ea_notify_update_ancp_at_attach(if_qos *rec, uint32_t ancp_bw_kbps, uint32_t walk_flags,
                                           qos_ea_defer_params bng,
                                           const qos_ea_attach_resolution &fresh);

// Applies the ANCP rate `kbps` and broadband parameters to a programmed record, as an item in
// sync and the defer list's run of one do: into its saved header, then through
// qos_ea_notify_update_ancp; for the parent record of an interface on a bundle, on each member
// (qos_ea_ancp_update_bundle_members), then the parent takes the rate and the changed broadband
// values and is checkpointed. Returns 0 or the first failure (a failed member walk leaves the
// parent as it was).
qos_rc qos_ea_ancp_apply_to_record(if_qos *q, uint32_t kbps, const bng_params &params);

// Applies the ANCP rate and broadband parameters to every member record of `parent`, the parent
// record of an interface on a bundle (egress), in member-slot order: the member records filed
// under the parent's own policy key (one half of a classification-plus-queuing pair reaches its
// own member records). Stops at the first member
// without a record (QOS_EA_ERR_INVALID) or whose update fails (its code), leaving the earlier
// members updated. 0 also when the bundle has no database. Does not touch `parent`.
qos_rc qos_ea_ancp_update_bundle_members(if_qos *parent, uint32_t ancp_bw_kbps,
                                         const bng_params &params);
