// Change handling: the services that start-up, the request dispatcher, the state machine and
// the defer list call (policy modification, interface attributes, ANCP and broadband updates,
// and the policy-target table of mark-and-sweep; access-list changes: qos_ea_acl_mod.h).
//
// Keeps nothing of its own: the tables it fills (`acl_2_policy`, `mark_n_sweep_db`) are the
// stores' (agent/stores/policy_links.h). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_acl_mod.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/stores/policy_links.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "platform/evm/evm.h"

struct if_qos;

// ---- Start-up -----------------------------------------------------------------------------
// The policy-modification callback handed to the policy client library (qos_ea_pl_mod_verify.cpp):
// runs `action` (pl_mod_action) of transaction `tid` for the changed policy `record` (the
// library's), with the multi-policy word its targets carry; after a failed verify or apply it
// aborts or applies again in best effort at once. Writes "Policy <name>: <result text>" into
// `err_text` (256 bytes) and returns the result of the asked action; 22 for an action above 4
// or a missing record, or the code of a failed policy-type lookup (text untouched then).
int pl_mod_func_wrapper(uint32_t tid, plcy_tgt *record, uint32_t action, char *err_text);
// Initialises the interface-attribute client; returns 0 or its code.
qos_rc qos_im_attr_client_init(event_mgr_t *evm);
// Registers the bandwidth interest on the current interface-manager binding; returns 0 or its
// code.
qos_rc qos_im_attr_register(event_mgr_t *evm);

// ---- Deferred work ------------------------------------------------------------------------
// Applies an ANCP rate or broadband change to one record; returns 0 or the failure.
qos_rc qos_ea_notify_update_ancp(if_qos *rec, uint32_t ancp_bw_kbps, uint32_t replay,
                                 uint32_t walk_flags, uint32_t unused1, uint32_t unused2,
                                 qos_ea_defer_params bng_params);
// Re-resolves and reprograms the subscriber's rates (and its members') at the reference bandwidth
// of `policy_change` (a bng_params record); returns 0 or the failure.
qos_rc qos_ea_notify_update_subscriber(if_qos *rec, const qos_ea_defer_params *policy_change);
// Replaces the subscriber's policy by the one its `policy_handle` names through a one-target
// modification transaction; `policy_change` (a bng_params record) holds the old policy. On
// failure the interface is back on the old policy: restored in the record after a refused
// verify, applied again from the old handle and header after a failed apply. The record may be
// replaced: `rec` is not to be used after the call. References are the caller's. Returns 0 or
// the failing stage's code.
qos_rc pl_mod_func_subscriber(if_qos *rec, const qos_ea_defer_params *policy_change);
// Carries out a subscriber's deferred policy change (rates in place or the transaction, as
// `policy_change` says), putting the old policy back on failure and releasing the policy that
// is given up. `rec` is not to be used after the call.
void qos_ea_apply_subscriber_policy_change(if_qos *rec, const qos_ea_defer_params *policy_change);

// ---- Interface-manager requests -----------------------------------------------------------
// Applies an ANCP / broadband change and replies itself (command 31, type 3).
void qos_ea_handle_config_data(const im_caps_record *rec, uint32_t cb_handle);
// Applies a subscriber's policy change and replies itself (command 31, type 4).
void qos_ea_handle_policy_change(const im_caps_record *rec, uint32_t cb_handle);

// ---- Policy-target table ------------------------------------------------------------------
// Re-applies every collected target through the policy-modification path.
void plcy_tgt_hash_mark_n_sweep(plcy_tgt_hash *table);
