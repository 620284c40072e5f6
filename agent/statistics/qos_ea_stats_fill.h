// Per-class statistics fill: the reply slots of one statistics operation, the counter read of
// one record into a slot, the class call-back that turns the slots into `qos_stats` class
// entries (member sums, byte corrections, clear-counter backups), the class walk that encodes a
// policy's entries into one bag, and the service-fragment history of a sub-interface leaving a
// port.
//
// Keeps: the 640 reply slots (`qos_ea_reply_slot`, `glob_stats_idx`, `ea_stats_ctx_arr`,
// `glob_mbr_ifh_arr`); slot k serves the k-th record of the set one operation reports, and
// nothing in them is carried from one operation to the next. Memory: a class entry's
// allocations belong to the entry (released with the encoded policy record); backups belong to
// their class. Thread-safety: main thread only; the statistics library copies counters into a
// slot under its own mutex.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "statistics/tallyra_wire.h"

struct if_qos;
struct class_info;
struct bsdb;
struct bsdb_sfrag_elem;
struct class_stats;
struct walk_stack_entry;

// ---- Reply slots --------------------------------------------------------------------------
constexpr uint32_t QOS_EA_STATS_SLOTS = 640;

// The walk context of one reply slot.
struct ea_stats_ctx {
    class_info *class_cursor; // the class the next call-back handles; null ends the set
    void *unused;
    uint32_t classes_done;
    uint32_t num_classes;
    uint32_t chip;
    uint64_t rate_stats; // debug output only
    uint32_t zero;
    class_stats *depth_rec[3]; // the entries being filled at depth 0, 1 and 2
    uint32_t clear_mode;       // 1: save backups instead of reporting
    uint32_t since_clear;      // report counts relative to the backups
    uint32_t multi_policy;     // first context only: matched = transmitted + dropped
    uint64_t qos_ifh;          // bit 39: egress
    uint32_t clear_aborted;
    uint32_t is_satellite;
    uint32_t pwhe_agg_member;
    bsdb *sfrag_bsdb; // port bsdb of an interface that defines service fragments
    uint32_t is_mim;
    uint32_t pinned_slot; // 0 aggregate; k + 1 reports slot k alone
};

// Reply slot `slot` (< QOS_EA_STATS_SLOTS), or null when it could not be allocated. Each slot
// (217 kB) is allocated zeroed at its first use and kept: a program holds the slots of the
// largest set it reported (one for a single interface), and one that never reads counters none.
reply_msg *qos_ea_reply_slot(uint32_t slot);
// The reply slots allocated so far.
uint32_t qos_ea_reply_slots_made();
extern uint32_t glob_stats_idx[QOS_EA_STATS_SLOTS];
extern ea_stats_ctx ea_stats_ctx_arr[QOS_EA_STATS_SLOTS];
extern uint32_t glob_mbr_ifh_arr[QOS_EA_STATS_SLOTS];

// Zeroes every context (and, with members, the member handles).
void qos_ea_stats_slots_reset(bool members);
// Fills context `slot` for a record put into that slot (cursor at the first top-level class).
void qos_ea_stats_ctx_init(uint32_t slot, const if_qos *rec, uint32_t clear_mode,
                           uint32_t since_clear);

// ---- Counter read -------------------------------------------------------------------------
// Reads the record's counters into reply slot `slot` and resets the slot's cursor. 0; 22
// without a record; 0x4fe10400 for a slot out of range; 2 when the library answers a status
// other than 1; the handler's code when it could not run.
qos_rc qos_ea_get_stats(const if_qos *rec, uint32_t slot, uint32_t read_hw);
// Counter slots the library's reply holds for the record's classes.
uint32_t qos_ea_stats_get_num_rate_stats(const if_qos *rec);
// The next class in depth-first pre-order, or null.
class_info *qos_ea_class_tree_next(const class_info *ci);

// ---- Class fill ---------------------------------------------------------------------------
// The record handed to the class walk and back to each call-back.
struct stats_walk_ctx {
    uint32_t zero0;
    uint32_t zero1;
    uint32_t ifh;
    uint32_t dir;
    uint8_t zero[16];
};
static_assert(sizeof(stats_walk_ctx) == 32);

// Fills `entry` for the class at `depth` (stack[depth] names it; a null stack gives an empty
// name) from every context from `ctx` on, advancing their cursors. In clear mode saves the
// class's backups (checkpointed) and releases the entry's allocations. 0 or the failure that
// stops the walk (the entry's allocations released).
qos_rc qos_ea_fill_class_stats(const stats_walk_ctx *wctx, const walk_stack_entry *stack,
                               uint32_t depth, ea_stats_ctx *ctx, class_stats *entry);

// Walks the policy's classes depth-first, calls the fill once per class with a fresh entry and
// encodes the policy record (entries in walk order) with the `qos_stats` bag into *bag
// (malloc'd, the caller frees it) of *len bytes. 0 or the first failure (nothing returned).
qos_rc qos_ea_stats_walk_classes(void *policy_handle, const stats_walk_ctx *wctx, ea_stats_ctx *ctx,
                                 uint8_t **bag, uint32_t *len);

// ---- Service fragments --------------------------------------------------------------------
// Adds the counters of the record's queued classes to the fragment element's history: transmit
// to conform, the drops to drop; exceed is left as it is. Nothing when the read fails.
void qos_ea_stats_collection_sfrag_referred(const if_qos *rec, bsdb_sfrag_elem *elem);

// ---- Arithmetic ---------------------------------------------------------------------------
// a - b, or 0 when b is larger (a counter cleared in hardware or restarted since the backup).
inline uint64_t qos_ea_stats_since(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}
// a + b, stopping at the largest count instead of wrapping.
inline uint64_t qos_ea_stats_plus(uint64_t a, uint64_t b)
{
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
