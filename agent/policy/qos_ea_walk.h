// The policy walk: turns a downloaded policy map into the class tree of one `if_qos` (one
// `class_info` with its `tmp` per class, in the walker's depth-first pre-order, hung from
// `class_list` and from each parent's `child` queue), and re-visits an existing tree for the
// replay, shared-instance and refresh walks; a verify walk builds a throw-away tree that only
// feeds class maps to the key manager. Also the classification of a policy of a dual-policy pair
// (`qos_ea_walk_get_policy_type`).
//
// The walk index of a class is its pre-order position from 0: its `walk_idx`, its index in the
// record's `qos_class_list`, and (plus one) its record's index in the resolution the walk is
// handed. The effective class-default (`class_default`, node flag 0x8) is the deepest class-default
// on the chain of class-defaults that starts at the top level; restart replay depends on that
// reading.
//
// Memory: the apply and verify walks take classes from the class pool; a class belongs to the
// tree of the `if_qos` once appended. A failed apply, shared-instance or refresh walk frees the
// whole tree, clears `class_default` and leaves `num_classes` 0; a failed replay walk leaves the
// restored tree as it was; a verify walk always frees its tree. The walk keeps no state between
// calls (the traffic-class accumulators of the class-map processing aside).
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/policy/qos_ea_action.h"
#include "agent/stores/multi_policy.h"
#include "common/class_info.h"
#include "common/containers/queue.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/qos_client/plwkr.h"

// Walk actions. 1, 2 and values above 4 are refused.
constexpr uint32_t QOS_EA_WALK_APPLY = 0; // apply, replay and shared-instance walks
constexpr uint32_t QOS_EA_WALK_REFRESH = 3;
constexpr uint32_t QOS_EA_WALK_VERIFY = 4;

// Limit of every class queue of the tree.
constexpr uint32_t QOS_EA_WALK_QUEUE_LIMIT = 1024;

// One depth of the walk: the class created or visited last there, and the queue of its classes.
struct policy_walk_level {
    class_info *cur_class;
    queue_type_t *list;
};

// Context of one walk, on the caller's stack, handed to every callback.
struct policy_walk_ctx {
    uint32_t action;
    if_qos *ifq;
    policy_walk_level level[QOS_MAX_CLASS_DEPTH];
    uint32_t walk_idx; // classes processed so far: the walk index of the next class
    uint32_t walk_flags;
    qos_ea_resolution *res; // the rates the classes read; null for a verify walk
    // The record's classes as its caller laid them out (replay, shared-instance and refresh
    // walks re-visit them by walk index; borrowed for the walk); null for the others.
    const qos_class_list *classes;
};

// Result of qos_ea_walk_get_policy_type (zeroed by the call).
struct qos_ea_policy_type_info {
    uint32_t sets_traffic_class;    // 1: some class sets the traffic class (set variable 18)
    uint32_t matches_traffic_class; // 1: some non-default class matches traffic class (kind 40)
    uint32_t class_count;           // every class, class-default included
};

// The per-class action processing the walk calls, (actions, stack, depth, if_qos, class,
// resolution, copy mode) -> code. The walk calls it through this pointer, which is
// qos_ea_process_policy_actions; tests may point it at their own function and must restore it.
typedef qos_rc (*qos_ea_walk_actions_fn)(const plwkr_pclass *actions, const walk_stack_entry *stack,
                                         uint32_t depth, if_qos *ifq, class_info *ci,
                                         qos_ea_resolution *res, uint32_t copy_mode);
extern qos_ea_walk_actions_fn qos_ea_walk_process_actions;

// ---- The walk -----------------------------------------------------------------------------------

// Walks `pmap_hd` for `ifq` by `action` (apply, replay with `replay` set, shared instance for a
// later user of an instance, refresh, verify) with the walker flags `walk_flags` (bit 0x2 is
// added for the walker). The classes read their rates from `res` (null: no rates, as a verify
// walk has), whose CAC records the walk may exchange. Returns 0 or the first failure's code;
// QOS_EA_ERR_INVALID for a null record, a refused action, or a class count other than `num_classes`
// (verify aside).
// A walk that re-visits an existing tree (replay, shared instance, refresh) reads its classes from
// `classes`, the caller's list of the record; without it each class is missing
// (QOS_EA_ERR_INVALID).
qos_rc qos_ea_walk_policy(uint32_t action, const void *pmap_hd, if_qos *ifq, qos_ea_resolution *res,
                          uint32_t replay, uint32_t walk_flags,
                          const qos_class_list *classes = nullptr);

// ---- Walk callbacks -----------------------------------------------------------------------------

// Handed to the walker, not called otherwise. Each takes (walker level stack, depth,
// policy_walk_ctx) and returns a code.
using qos_ea_walk_callback = uint32_t(const walk_stack_entry *stack, uint32_t depth, void *ctx);

// Apply walk.
qos_ea_walk_callback qos_ea_policy_walk_start_level, qos_ea_policy_walk_process_class,
    qos_ea_policy_walk_end_level;
// Replay walk.
qos_ea_walk_callback qos_ea_policy_walk_replay_start_level, qos_ea_policy_walk_replay_process_class,
    qos_ea_policy_walk_replay_end_level;
// Shared-instance walk.
qos_ea_walk_callback qos_ea_instance_policy_walk_start_level,
    qos_ea_instance_policy_walk_process_class, qos_ea_instance_policy_walk_end_level;
// Refresh walk.
qos_ea_walk_callback qos_ea_edm_policy_walk_start_level, qos_ea_edm_policy_walk_process_class,
    qos_ea_edm_policy_walk_end_level;
// Verify walk.
qos_ea_walk_callback qos_ea_policy_vrfy_start_level, qos_ea_policy_vrfy_process_class,
    qos_ea_policy_vrfy_end_level;
// The common part of the shared-instance and refresh walks.
qos_ea_walk_callback edm_or_instance_policy_walk_start_level,
    edm_or_instance_policy_walk_process_class, edm_or_instance_policy_walk_end_level;

// ---- Policy type --------------------------------------------------------------------------------

// Zeroes *out and walks `pmap_hd` (walker flags 2) counting classes and noting traffic-class sets
// and matches. Returns the walker's code; QOS_EA_ERR_INVALID for a null `out`.
qos_rc qos_ea_walk_get_policy_type(const void *pmap_hd, uint32_t unused, const qos_target *target,
                                   qos_ea_policy_type_info *out);
// Its per-class callback; `ctx` is the qos_ea_policy_type_info.
qos_ea_walk_callback qos_ea_walk_get_policy_type_internal;

// ---- Access lists of a classification-only policy -----------------------------------------------

// The records `acg_node` and `dual_policy_classification_only_entry` belong to the table that
// keeps them (agent/stores/multi_policy.h).

// Walks the record's `policy_handle` and appends to `entry` one node per access list that a
// class other than the class-default matches before its first match of another kind. Returns
// the walker's code (the lookup's code, 2 for a list not found, 12 without memory);
// QOS_EA_ERR_INVALID for a null record or entry. Nodes appended before a failure stay.
qos_rc qos_ea_dual_policy_classification_only_walk_register_acl(
    if_qos *ifq, dual_policy_classification_only_entry *entry, uint32_t walk_flags);
// Its per-class callback; `ctx` is the entry.
qos_ea_walk_callback qos_ea_dual_policy_classification_only_walk_register_acl_internal;
