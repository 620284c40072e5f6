// Removal of one member record of a policy programmed per member: an ICL member of a satellite
// interface over a redundant ICL bundle, a PWHE pin-down member (and, in qos_ea_bundle_mbr.h, a
// bundle member or a satellite member's base link); the release of a bundle's member port
// records once the bundle carries no policy; and the collection of a subscriber's
// service-accounting list before its policy is removed.
//
// The `parent` flag of a member removal is 1 when the interface's own removal takes its members
// (the caller then handles a hardware server that is down), 0 when the member goes on its own:
// the removal is then deferred while a server is down, and a server-down failure runs the crash
// handler on the member.
//
// Memory: member records leave the if_qos store and are freed here (unless `fail_rc` keeps them);
// the member arrays belong to the caller; a service-accounting list is owned by its record.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/attach/qos_ea_bundle_mbr.h" // qos_ea_remove_bundle_mbr()
#include "agent/stores/bsdb.h"
#include "common/errors.h"

struct pwhe_db_t;
struct bitlist;
struct if_qos;

// ---- Member records -------------------------------------------------------------------------
// Removes the member record of satellite `ifh` for ICL member `icl_mbr` in `dir`. With
// `del_port_rec` 1 the member's sub-interface port record (bsdb kind 2) is deleted when it is
// left empty. `fail_rc` as for qos_ea_remove_bundle_mbr(). Returns 0 (also when there is no such
// record or the removal is deferred) or the failing step's code.
qos_rc qos_ea_remove_icl_bundle_mbr(uint32_t ifh, uint32_t icl_mbr, uint32_t dir, uint32_t parent,
                                    uint32_t del_port_rec, qos_rc fail_rc);

// Removes the member record of PWHE interface `pwhe_ifh` for pin-down member `mbr_ifh` and drops
// the use of the pin-down member by the interface whose `pindown_bitlist` is given (null: the
// record was never entered in the interface's pin-down list, which is gone). `bsdb_ifh`
// and `bsdb_type` (1 port, 3 bundle) name the member's port record. Returns 0 (also when there is
// no record), 0x4fe10400 when the deletion is deferred (parent 0) or the pin-down member is
// missing, else the failing step's code.
qos_rc qos_ea_remove_pwhe_mbr(pwhe_db_t *db, bitlist *pindown_bitlist, uint32_t pwhe_ifh,
                              uint32_t mbr_ifh, uint32_t bsdb_ifh, uint32_t bsdb_type,
                              uint32_t parent, uint32_t dir);

// ---- Member port records of a bundle --------------------------------------------------------
// One base link of a satellite member (LAG over LAG).
struct bundle_mbr_base_entry {
    uint32_t port;      // the base's NP interface number (subslot, sub-instance, port)
    uint16_t sat_vport; // satellite virtual port
    uint32_t base_ifh;  // 0 = empty
};

// The members of a bundle being removed, by member slot.
struct bundle_mbr_arrays {
    uint32_t port[BSDB_NUM_MBR_SLOTS];    // NP interface number of the member record
    uint32_t mbr_ifh[BSDB_NUM_MBR_SLOTS]; // 0 = empty slot
    bundle_mbr_base_entry base[BSDB_NUM_MBR_SLOTS][SAT_BASE_MAX];
};

// Drops the port records (bsdb kind 1 / 2 by port key) of the bundle's members in `dir` once the
// bundle `ifh` carries no policy: each is taken out of the port table; an emptied one loses its
// interface hash and is freed unless it holds a port shaper. `lag_over_lag` 1 walks the base
// links instead. Returns the last search's or hash deletion's code, 0x4fe10400 when no slot held
// a member.
qos_rc caps_remove_bundle_member_port_bsdb(uint32_t ifh, const bundle_mbr_arrays *mbrs,
                                           uint32_t dir, uint32_t lag_over_lag);

// ---- Service accounting ---------------------------------------------------------------------
// Fetches from the policy client library, for the record (ifh, ul_ifh, base_ifh, dir), the list
// of services its new policy removes and keeps it on the record when that number is not 0.
// Returns 0 (also when the record has a list already; the lookup's code, 0 when there is no
// record), 0x4fe10200 without memory, or the library's code.
qos_rc qos_ea_get_subscriber_svc_acct_stats_list(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                                                 uint32_t dir);
// The fetch itself, for a record already found: the list of services the new policy of `rec`
// removes, kept on the record when that number is not 0 (the record owns it). `*client_failed`
// (when given) tells whether the code returned is the library's. Returns 0, 0x4fe10200 without
// memory, or the library's code.
qos_rc qos_ea_fetch_svc_acct_list(if_qos *rec, bool *client_failed = nullptr);
