// Bandwidth change of one `if_qos`: re-resolves the record's policy at a new interface, ANCP or
// bundle bandwidth and re-programs its traffic-manager nodes in place; the subscribers under a
// parent follow the parent's new reference the same way.
//
// Keeps nothing: an update resolves into a resolution of its own and lays the record's classes out
// in a list of its own (on its stack, 8 KB), both released on return. Thread-safety: main thread
// only.
#pragma once

#include <cstdint>

#include "agent/stores/bng.h"
#include "common/errors.h"
#include "common/qos_rate.h"

struct if_qos;
class qos_ea_resolution;
// Re-resolves the record's policy against `intf_bw_kbps`, the ANCP rate (aligned to 128 kbps
// here; 0 for none) and the bundle bandwidth (0 for none) for update `cause` (qos_ea_im_attr.h),
// checks that they fit (ANCP against speed, port shaper against speed, the top shaper against
// ANCP), re-walks and, with `program_hw`, modifies the traffic-manager nodes and hash results in
// place, records the values used and checkpoints the record (and its shared instance's record).
// Nothing is done when the programmed values already are these and no inconsistency is shown.
// A failed resolution, walk or programming is not undone and not returned: it is recorded in
// `show_err_flag` / `show_err_rc` with a QOS_EA_MODIFY message, and the programmed values stay
// as they were so that the next update retries. `*rate_kbps` (may be null) receives the top
// class's resolved rate, 0 when resolution failed; untouched on the early exits. Returns 0, the
// code of a failed checkpoint save, or of an early failure (instance lookup, class extraction,
// interface lookup); QOS_EA_ERR_INVALID for a null record. A programming step that failed because
// its store could not be written (a full or read-only disk) also leaves its code in `*store_rc`
// (may be null; untouched otherwise), for a caller that must not answer done.
qos_rc qos_ea_update_bw_change(if_qos *ifq, uint32_t *rate_kbps, uint32_t intf_bw_kbps,
                               uint32_t ancp_bw_kbps, uint32_t bundle_bw_kbps, uint32_t cause,
                               uint32_t program_hw, uint32_t walk_flags, bng_params params,
                               qos_rc *store_rc = nullptr);

// The inputs of the resolution an attach made for its new record, and that resolution (`res`,
// the attach's, alive for the call), which the apply walk walked into the record's classes.
struct qos_ea_attach_resolution {
    uint32_t intf_kbps;
    uint32_t ancp_kbps; // aligned, as resolved
    uint32_t resolver_flags;
    uint32_t walk_flags;
    rate_param igmp_bw;
    rate_param min_shape_bw;
    uint32_t bundle_kbps;         // 0: rates not scaled
    uint32_t port_kbps;           // the scaling's reference; read only with a bundle bandwidth
    const qos_ea_resolution *res; // null: nothing to reuse
};

// As qos_ea_update_bw_change without programming (program-hardware 0), for an attach that hands
// its new record the ANCP rate it resolved with (`fresh`). When the update would resolve with
// the same inputs, it takes the attach's results instead of resolving and walking again: the
// same resolution walked into the same classes gives the same records. Otherwise, or for a
// record with flow admission or a shared instance, it is qos_ea_update_bw_change itself.
qos_rc qos_ea_update_bw_change_at_attach(if_qos *ifq, uint32_t intf_bw_kbps, uint32_t ancp_bw_kbps,
                                         uint32_t bundle_bw_kbps, uint32_t cause,
                                         uint32_t walk_flags, const bng_params &params,
                                         const qos_ea_attach_resolution &fresh);

// The resolver flags an update of the record resolves with (the broadband parameters `params`
// decide the ATM cell tax).
uint32_t qos_ea_bw_change_resolver_flags(const if_qos *ifq, const bng_params &params);

// Re-resolves and reprograms in place every subscriber record under `parent` on member `mbr_ifh`
// (0 for none) against the reference `parent` now gives, each with its own ANCP rate and bundle
// bandwidth, as an interface bandwidth update. The reference is a placeholder's or a subscriber
// parent's `depth0_shaper_value`, else (a port's record, from which the subscribers of
// sub-interfaces without a policy hang) its port's shaper, or the port's speed once the shaper is
// off. The subscriber table is the main record's for a member or PWHE sub-interface record.
// Does nothing without subscribers or without a reference. A subscriber whose update fails is
// recorded inconsistent and the walk goes on; returns 0, or the first failure of a lookup or an
// update.
qos_rc qos_ea_follow_parent(if_qos *parent, uint32_t mbr_ifh);
// As qos_ea_follow_parent, for a placeholder parent on one base link `base_ifh` of a satellite
// member over an ICL (0: every base link of the member).
qos_rc qos_ea_follow_parent_on_base(if_qos *parent, uint32_t mbr_ifh, uint32_t base_ifh);

// Applies a bundle's new bandwidth to every record attached on it; returns 0 or the failure.
qos_rc qos_ea_handle_bundle_bw_change(uint32_t ifh, uint32_t bw_kbps);
