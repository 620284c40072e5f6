// Port shaper: a policy on a port (or bundle member) whose one shape action sets the reference
// bandwidth of every other policy on the same port or bundle. Programs the shaper, checks
// beforehand that the other policies fit its rate (a dry run that programs nothing), applies the
// rate to them, and gives them the port speed back on removal.
//
// Keeps nothing of its own. Memory: the records belong to the stores; the interface listings of
// the bsdb are allocated and released within each call. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;
struct bsdb;
class qos_ea_resolution;
struct qos_class_list;

// Walks and programs the port-shaper policy of `rec` from its resolution `res` (the caller's,
// alive for the call) after the dry run, checkpoints it and applies its rate to the port's other
// policies. The dry run and the propagation resolve into resolutions of their own and leave `res`
// as it is. Returns 0 or the first failure's code; a failed dry run programs nothing. In replay,
// or with remove-needed set, only walks. The record's classes are laid out in `classes`, the
// caller's list, and stay there for it (empty when the add stopped before the extraction).
qos_rc qos_ea_add_port_shaper(if_qos *rec, qos_ea_resolution *res, uint32_t replay,
                              uint32_t walk_flags, uint32_t bundle_bw_kbps, uint32_t port_bw_kbps,
                              qos_class_list *classes);
// Dry run: returns 0 when every other policy of the bsdb (and every PWHE interface it carries)
// verifies and resolves at `rate_kbps`, else the first refusal's code. Programs nothing and
// leaves every record as it found it.
qos_rc qos_ea_verify_port_shaper(uint32_t ifh, uint32_t ul_ifh, uint32_t rate_kbps, bsdb *db,
                                 uint32_t dir, uint32_t bundle_bw_kbps, uint32_t port_bw_kbps);
// Re-resolves and reprograms every other policy of the bsdb at `rate_kbps` (`ifh` is skipped).
// Returns 0 or the first failure's code; records updated before it keep the new rate.
qos_rc qos_ea_handle_port_shaper_change(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                                        uint32_t rate_kbps, uint32_t bundle_bw_kbps, bsdb *db,
                                        uint32_t dir);
// Clears the port table's shaper of the record's port and gives the other policies the port
// speed back. The shaper's nodes are removed by the policy removal, not here. 0 for a null rec.
qos_rc qos_ea_remove_port_shaper(if_qos *rec);
