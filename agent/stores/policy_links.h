// The name-link table and the policy-target table: which policies use an access list, and which
// policies mark-and-sweep and policy modification must re-apply.
//
// Keeps `acl_2_policy` (created at start-up by change handling) and `mark_n_sweep_db` (created by
// the interface manager's replay, released by the state machine's sweep). Memory: each table is
// owned by whoever holds it and released with its delete function. Thread-safety: main thread
// only.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct plcy_tgt_hash;
struct name_link_db;

extern plcy_tgt_hash *mark_n_sweep_db;
extern name_link_db *acl_2_policy;

// ---- Name-link table ----------------------------------------------------------------------
// Links policy name `child` under access-list name `parent` of `table`, creating the parent on
// first use; a child already linked is not added twice. Returns 0, or 22 for a missing argument
// (nothing changes then).
qos_rc link_names_in_name_link_db(name_link_db *table, const char *parent, const char *child);
// Unlinks policy name `child` from access-list name `parent`, dropping the parent when it has no
// child left; 0 also when the link is absent, 22 for a missing argument.
qos_rc delete_child_name_from_name_link_db(name_link_db *table, const char *parent,
                                           const char *child);
// Creates an empty table in *out; returns 0 or 0x4fe10200.
qos_rc name_link_db_create(name_link_db **out);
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
