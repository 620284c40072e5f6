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
// The policy-modification callback handed to the policy client library; answers 0.
int pl_mod_func_wrapper(void *ctx);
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
// Rate-only update of a subscriber's policy; returns 0 or the failure.
qos_rc qos_ea_notify_update_subscriber(if_qos *rec, const qos_ea_defer_params *policy_change);
// One-target policy modification of a subscriber; returns 0 or the failure.
qos_rc pl_mod_func_subscriber(if_qos *rec, uint64_t policy_handle);

// ---- Interface-manager requests -----------------------------------------------------------
// Applies an ANCP / broadband change and replies itself (command 31, type 3).
void qos_ea_handle_config_data(const im_caps_record *rec, uint32_t cb_handle);
// Applies a subscriber's policy change and replies itself (command 31, type 4).
void qos_ea_handle_policy_change(const im_caps_record *rec, uint32_t cb_handle);

// ---- Policy-target table ------------------------------------------------------------------
// Re-applies every collected target through the policy-modification path.
void plcy_tgt_hash_mark_n_sweep(plcy_tgt_hash *table);
