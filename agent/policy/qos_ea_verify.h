// Policy verification, in two parts.
//
// Before a policy is attached, `qos_ea_verify_policy` asks the policy client library to verify
// it; the library walks the policy and asks the agent's four exported checks about every match,
// action, set entry and police result action. The checks read and write the verification context
// (`qos_ea_verify_ctx`) built by the caller for that one verification; they answer 1 (refused,
// code in the out-word), 2 (accepted) or 22 (no attachment header).
//
// While a policy is resolved, the rate resolver calls `qos_ea_verify_add_class` for every class
// it visits: the per-class admission rules, with a result code and, for most rules, a one-line
// reason in the caller's 256-character error text. What it remembers across the classes of one
// resolution lives in the resolver's `qos_ea_verify_info` (qos_ea_verify_info.h).
//
// Memory: every record lives in the caller; the verifier keeps nothing and allocates nothing.
// Thread-safety: main thread only.
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>

#include "agent/policy/qos_ea_verify_info.h"
#include "agent/stores/policy_records.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/qos_client.h"

// ---- Result codes -----------------------------------------------------------------------------
constexpr uint32_t QOS_VERIFY_NO_CONTEXT = 22; // a check's answer without an attachment header

// ---- Verification -----------------------------------------------------------------------------
// Returns 0 when the policy may be attached at `bw_kbps` in the direction of `caps_type` (0, 3,
// 4 ingress; 1, 2 egress), else the refusal's code. `mpi` (may be null) gives the policy type
// the caller knows and comes back with the one learned. Programs nothing; `unused` is not read.
uint32_t qos_ea_verify_policy(void *policy_handle, qos_ea_verify_ctx *ctx, uint32_t caps_type,
                              qos_target *target, uint32_t bw_kbps, uint32_t unused,
                              uint32_t verify_flags, multi_policy_info *mpi);
// Returns 0 when a policy of a dual-policy pair may be attached in direction `dir` on the
// interface of `ctx`, else the refusal's code.
uint32_t qos_ea_verify_multi_policy_apply_config(const qos_ea_verify_ctx *ctx, uint32_t dir);

// ---- Check callbacks handed to the policy client library --------------------------------------
// Each answers QOS_CLIENT_CHECK_REFUSE with the code in `*code`, QOS_CLIENT_CHECK_ACCEPT, or 22
// when `ctx` (a qos_ea_verify_ctx) has no header. `bw->dir` is the direction (0 in, 1 out).
uint32_t qos_ea_check_match_type(void *lib, const qos_client_bw_info *bw, uint32_t level,
                                 uint32_t kind, uint32_t flags, uint32_t unused, uint32_t *code,
                                 void *ctx);
uint32_t qos_ea_check_action_type(void *lib, const qos_client_bw_info *bw, uint32_t level,
                                  uint32_t kind, uint32_t flags, const void *data, uint32_t *code,
                                  void *ctx);
uint32_t qos_ea_check_mark_type(void *lib, const qos_client_bw_info *bw, uint32_t level,
                                const uint32_t *set_type, uint32_t *code, void *ctx);
// Asks qos_ea_check_mark_type about a set result action ({3, set type, ...}); accepts the rest.
uint32_t qos_ea_check_police_action_type(void *lib, const qos_client_bw_info *bw, uint32_t level,
                                         uint32_t list, const uint32_t *police_action,
                                         uint32_t *code, void *ctx);

// ---- Predicates the checks use ----------------------------------------------------------------
// True when the interface type of the header (for a sub-interface its parent's) carries flow QoS.
bool qos_ea_intf_supports_flow_qos(const void *init_data);
// True for WRED, priority, bandwidth remaining, bandwidth, queue limit and shape.
bool qos_ea_is_queuing_action(uint32_t action_type);
// True for the interface types that carry eight priority queues.
bool qos_ea_is_8pq_supported_on_if(uint32_t intf_type);

// ---- Per-class admission (called by the rate resolver) ----------------------------------------
// Admits the class at `depth` of `stack` given what `info` holds of the classes visited before it
// in this resolution; returns 0 or the refusal's code, with the reason in `err_str` (256 bytes,
// bounded and terminated) for the rules that have one. Sets `*flow_key_class` to 1 when the class
// matches a flow key and `*is_policer_bucket_shared` to 1 when its policer refers to a shared
// bucket (the caller clears both). A depth the verify information keeps no facts for is refused
// with QOS_VERIFY_ERR_DEPTH before anything is written. Changes nothing else.
uint32_t qos_ea_verify_add_class(const walk_stack_entry *stack, uint32_t depth, uint32_t walk_flags,
                                 qos_ea_verify_info *info, char *err_str, uint32_t *flow_key_class,
                                 uint32_t *is_policer_bucket_shared);
// The end-of-level hook of the resolver; checks nothing and returns 0.
uint32_t qos_ea_verify_eol(const walk_stack_entry *stack, uint32_t depth, uint32_t walk_flags,
                           qos_ea_verify_info *info, char *err_str);
// Checks the one match of a colour class of a colour-aware policer; returns 0 or the refusal's
// code with the reason in `err_str` (256 bytes).
uint32_t qos_ea_verify_color_aware_match(uint32_t kind, const void *data, const char *policy_name,
                                         const char *class_name, char *err_str);
// Notes set type `set_type` in `seen` (30 entries) and its DSCP/precedence family in
// `*mark_bits`; returns 1 when the type is new and counts (traffic class and types 30 and above
// do not), else 0.
uint32_t qos_ea_verify_count_mark_type(uint32_t set_type, uint8_t seen[30], uint32_t *mark_bits);
