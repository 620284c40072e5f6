// Statistics items of the interface manager's request batches: the parameter block `stats_req`
// and the record sets that a get or clear reports (one record, a shared instance, the members
// of a bundle, the pin-down members of a PWHE interface, the per-NP records of an NP-virtual
// interface, the base links of a satellite), each put into the reply slots of
// qos_ea_stats_fill.h.
//
// Keeps nothing between items: a payload stored in a batch reply belongs to the reply (the
// dispatcher releases it). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/im_msg.h"

struct if_qos;
struct ea_stats_ctx;

// The parameter block of a statistics item is `stats_req` (common/im_msg.h); the reader keeps
// bounded, terminated copies of its names.

// A statistics item's parameters in host order.
struct stats_req_host {
    stats_req wire;       // the six words converted
    char spi_name[37];    // terminated copy
    char policy_name[65]; // terminated copy
};

// Reads the item's parameter block into *out without reading past it (the item is not
// changed). False for a missing or short block.
bool qos_ea_stats_req_read(const im_caps_record *item, stats_req_host *out);

// What a `cmd_code` selects; `valid` false for codes 6, 9 and above 12.
struct stats_cmd_sel {
    bool valid;
    bool spi;      // look the record up by `spi_name`
    bool member;   // `member_ifh` is used
    int np_select; // NP-virtual interfaces: 0 every NP, 1 index 10 only, -1 refused
};
stats_cmd_sel qos_ea_stats_cmd_select(uint32_t cmd_code);

// Replaces a user of a shared policy instance by the instance record; 0 or the lookup's code.
qos_rc qos_ea_stats_use_instance(if_qos **rec);

// A record set being put into the reply slots, from slot 0 on.
struct stats_set {
    uint32_t clear_mode;
    uint32_t since_clear;
    uint32_t dir;
    bool bulk;         // per-member replies: remember each member's handle
    uint32_t used = 0; // slots filled
    if_qos *last = nullptr;
};
// Reads the record's counters into the next slot and fills its context; QOS_EA_ERR_STATS when
// the 640 slots are full, or the read's code.
qos_rc qos_ea_stats_set_add(stats_set *set, if_qos *rec, uint32_t member_ifh);

// The members of a bundle's own record (sequence key or null), each base link of a satellite
// member separately. In clear mode a subscriber record is cleared in hardware in place of a
// slot. 0 (with nothing found when `set->used` is 0) or the failure that ends the item.
qos_rc qos_ea_stats_bundle_members(stats_set *set, const if_qos *bundle, uint32_t ifh, bool by_spi,
                                   const void *key);
// The per-NP records of an NP-virtual interface: every NP (np_select 0) or index 10 alone.
qos_rc qos_ea_stats_np_records(stats_set *set, uint32_t ifh, int np_select);

// The parent handle that qos_ea_pwhe_fill_stats_walk_ctx takes for the interface `ifh` of mapped
// kind `pm_type`, whose parent the interface query answers as `parent_ifh`: for a PWHE subscriber
// line, the PWHE main interface its record names (its records are kept under that interface, which
// carries the line's parent; the query names no such parent), else `parent_ifh`.
uint32_t qos_ea_pwhe_stats_parent(uint32_t ifh, uint32_t dir, uint32_t pm_type,
                                  uint32_t parent_ifh);
// Fills slots 0, 1, ... with the pin-down members of a PWHE interface (mode 0 get, 1 clear);
// with *rec set it handles that record alone, else it stores the last record handled there.
qos_rc qos_ea_pwhe_fill_stats_walk_ctx(uint32_t parent_ifh, uint32_t ifh, uint32_t mbr_ifh,
                                       uint32_t dir, ea_stats_ctx *ctx, uint32_t mode,
                                       uint32_t since_clear, if_qos **rec);

// Answers get item `index` of a batch (kinds 0 and 6) in `reply`: status, handle and payload.
void qos_ea_stats_answer(const im_caps_record *item, uint32_t index, im_notif_reply *reply);
// Answers one get item on its own: its status, and its payload (malloc'd, the caller frees it;
// null without one) of *len bytes.
uint32_t qos_ea_stats_answer_one(const im_caps_record *item, void **payload, uint64_t *len);
