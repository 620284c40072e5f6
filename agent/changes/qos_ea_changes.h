// Change handling: the services that start-up, the request dispatcher, the state machine and
// the defer list call (policy modification, access-list changes, interface attributes, ANCP and
// broadband updates, and the policy-target table of mark-and-sweep).
//
// Keeps `acl_2_policy` and `mark_n_sweep_db`. Memory: a policy-target table is owned by whoever
// holds it and released with plcy_tgt_hash_delete. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/core/qos_ea_defer.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "platform/evm/evm.h"

struct if_qos;
struct plcy_tgt_hash;
struct name_link_db;

extern plcy_tgt_hash *mark_n_sweep_db;
extern name_link_db *acl_2_policy;

// ---- Start-up -----------------------------------------------------------------------------
// The policy-modification callback handed to the policy client library; answers 0.
int pl_mod_func_wrapper(void *ctx);
// Attaches pulse code 1 of `evm` to the access-list change handler; returns 0 or an errno.
qos_rc init_acl_mod_plcy_tgt_handler(event_mgr_t *evm);
// Creates `acl_2_policy`; returns 0 or 0x4fe10200.
qos_rc init_acl_modify();
// Access-list update and resource-check callbacks handed to the key manager and the
// Ethernet-services access-list library; they answer 0.
int ipv4_acl_update_callback(void *ctx);
int ipv6_acl_update_callback(void *ctx);
int es_acl_update(void *ctx);
int ipv4_acl_res_check(void *ctx);
int ipv6_acl_res_check(void *ctx);
int es_acl_res_check(void *ctx);
// Initialises the interface-attribute client; returns 0 or its code.
qos_rc qos_im_attr_client_init(event_mgr_t *evm);
// Registers the bandwidth interest on the current interface-manager binding; returns 0 or its
// code.
qos_rc qos_im_attr_register(event_mgr_t *evm);

// ---- Deferred work ------------------------------------------------------------------------
// Runs a deferred access-list modification of the policies that use the list.
void do_acl_modification_deferred(void *acl_record);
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

// ---- Name-link table ----------------------------------------------------------------------
// Links policy name `child` under access-list name `parent` of `table`, creating the parent on
// first use; a child already linked is not added twice. Returns 0, or 22 for a missing argument
// (nothing changes then).
qos_rc link_names_in_name_link_db(name_link_db *table, const char *parent, const char *child);
// Unlinks policy name `child` from access-list name `parent`, dropping the parent when it has no
// child left; 0 also when the link is absent, 22 for a missing argument.
qos_rc delete_child_name_from_name_link_db(name_link_db *table, const char *parent,
                                           const char *child);
// Releases a table with every link; null is ignored.
void name_link_db_delete(name_link_db *table);
// True when `name` is a parent of `table`.
bool name_link_db_contains(const name_link_db *table, const char *name);
// True when `child` is linked under `parent`.
bool name_link_db_has_child(const name_link_db *table, const char *parent, const char *child);

// ---- Policy-target table ------------------------------------------------------------------
// Finds the entry of `policy_name` in `table`, or creates it with `policy_handle` and zero
// counters, and adds `increment` to its expected target count. Returns 0, or 22 for a missing
// table or name.
qos_rc create_policy_name_in_plcy_tgt_hash(plcy_tgt_hash *table, const char *policy_name,
                                           void *policy_handle, uint32_t increment);
// The expected target count of `policy_name` in `table`; 0 when it has no entry.
uint32_t plcy_tgt_hash_expected(const plcy_tgt_hash *table, const char *policy_name);
// Creates an empty table in *out; returns 0 or 0x4fe10200.
qos_rc plcy_tgt_hash_create(plcy_tgt_hash **out);
// Releases a table with its data; null is ignored.
void plcy_tgt_hash_delete(plcy_tgt_hash *table);
// Returns the number of policy names in the table (0 for null).
uint32_t plcy_tgt_hash_count(const plcy_tgt_hash *table);
// Re-applies every collected target through the policy-modification path.
void plcy_tgt_hash_mark_n_sweep(plcy_tgt_hash *table);
