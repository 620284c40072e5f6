// Access-list changes: the change and resource-check callbacks that the access-list libraries
// call, the pulse that carries a changed list's name to the event loop, and the modification
// transaction that compiles and programs again, on every interface where it is attached, each
// policy that matches the list (verify, apply, end; best effort).
//
// Keeps `acl_mod_db`, the modification table of a deferred change (null between runs); the
// pulse path builds a table of its own per pulse. Which policies use which list is the stores'
// `acl_2_policy` (agent/stores/policy_links.h), created at start-up through init_acl_modify().
//
// Memory: a pulse's name is a heap copy that belongs to the pulse and is released by its
// handler; a deferred change's record belongs to the defer list. Thread-safety: the callbacks
// only copy the name and post it (or read `acl_2_policy` and the agent state); everything else
// runs on the main thread.
#pragma once

#include <cstdint>

#include "agent/stores/policy_links.h"
#include "common/errors.h"
#include "platform/acl/acl.h"
#include "platform/evm/evm.h"

// Pulse code of an access-list change on the agent's event manager.
constexpr int QOS_EA_ACL_MOD_PULSE = 1;
// Longest access-list name, with its NUL.
constexpr uint32_t QOS_EA_ACL_NAME_SIZE = 65;

// The record of a deferred change (defer-list kind 4): the list's name, terminated.
struct qos_ea_acl_defer_rec {
    char name[QOS_EA_ACL_NAME_SIZE];
};

extern plcy_tgt_hash *acl_mod_db;

// ---- Start-up -----------------------------------------------------------------------------
// Attaches pulse code 1 of `evm` to async_acl_mod_plcy_tgt_handler; returns 0 or the errno.
qos_rc init_acl_mod_plcy_tgt_handler(event_mgr_t *evm);
// Has the stores create `acl_2_policy` (kept when it exists); returns 0 or 0x4fe10200.
qos_rc init_acl_modify();

// ---- Callbacks of the access-list libraries -------------------------------------------------
// Change callbacks: `list` is the changed acl_list. Post its name (send_acl_mod_plcy_tgt_pulse);
// 22 for a missing list.
int ipv4_acl_update_callback(void *list);
int ipv6_acl_update_callback(void *list);
int es_acl_update(void *list);
// Resource checks of a changed list: 0 when no policy uses it, 11 while the agent is not In
// sync, QOS_EA_ERR_ACL_RESOURCE when an entry's definition is marked unusable, else 0.
int ipv4_acl_res_check(const char *name, uint32_t count, const acl_res_entry *entries);
int ipv6_acl_res_check(const char *name, uint32_t count, const acl_res_entry *entries);
int es_acl_res_check(const acl_list *list, uint32_t count, const acl_res_entry *entries);

// ---- The change ---------------------------------------------------------------------------
// Posts a heap copy of `name` as pulse 1 on `qos_ea_evm`. Returns 0, 22 for a null name, 12 for
// an empty name or when out of memory, or the send's errno (the copy is then released).
qos_rc send_acl_mod_plcy_tgt_pulse(const char *name);
// The pulse handler: builds the modification table of the list named by the pulse and runs it;
// releases the name.
void async_acl_mod_plcy_tgt_handler(event_pulse_t *pulse);
// Builds in *out the modification table of list `name`: one record per policy linked to it in
// `acl_2_policy`, with a target per interface and direction where the key manager has it
// attached and the interface's record carries it. During the interface manager's replay the
// change is dropped (its mark-and-sweep covers it); while not In sync it is deferred; both
// answer 0 with *out null. A policy whose handle or record cannot be had is skipped. Returns 0,
// 22 when no policy uses the list, or the failure that abandons the change (*out may then hold
// a table, which the caller deletes).
qos_rc acl_mod_create_mod_db(const char *name, plcy_tgt_hash **out);
// Runs the table through the modification transaction: verify, apply, end, each stage over
// every record, in batches of at most 4000 targets (plcy_tgt_hash_run_batches).
void process_a_acl_mod_plcy_tgt_hash(plcy_tgt_hash *table);
// The table's visitor of one stage of one slice: `stage` points to a plcy_tgt_stage, whose
// first member is the u32 action (0 verify, 2 apply, 4 end).
void acl_mod_hash_iterate(void *record, uint16_t key_len, const void *key, void *stage);
// The deferred change of `list`: as the pulse path, in `acl_mod_db`; a walk error over the
// linked policies still runs what was collected. Returns 0.
qos_rc do_acl_modification(const acl_list *list);
// The defer list's kind-4 entry (a qos_ea_acl_defer_rec): looks the list up by name, whatever
// its family, and runs do_acl_modification.
void do_acl_modification_deferred(void *acl_record);
