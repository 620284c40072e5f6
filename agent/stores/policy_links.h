// The name-link table and the policy-target table: which policies use an access list, and which
// policies mark-and-sweep and policy modification must re-apply.
//
// Keeps `acl_2_policy` (created at start-up for change handling) and `mark_n_sweep_db` (created
// anew for each interface manager's replay, released after the state machine's sweep); others
// change which tables they are only through the functions below. Memory: each other table is
// owned by whoever holds it and released with its delete function. Thread-safety: main thread
// only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "platform/qos_client/plcy_tgt.h"

struct plcy_tgt_hash;
struct name_link_db;
struct name_link_child;

extern plcy_tgt_hash *mark_n_sweep_db;
extern name_link_db *acl_2_policy;

// Creates `acl_2_policy` (kept when it exists); 0 or 0x4fe10200.
qos_rc acl_2_policy_init();
// Drops `mark_n_sweep_db` and creates it empty; 0, or the error of the creation (it is null
// then).
qos_rc mark_n_sweep_db_renew();
// Drops `mark_n_sweep_db` with its records; null afterwards.
void mark_n_sweep_db_release();

// ---- Name-link table ----------------------------------------------------------------------
// Links policy name `child` under access-list name `parent` of `table`, creating the parent on
// first use; a child already linked is not added twice, a new one goes last. Returns 0, 22 for a
// missing argument, or 12 when out of memory (nothing changes then).
qos_rc link_names_in_name_link_db(name_link_db *table, const char *parent, const char *child);
// Walks the policy names linked under access-list name `parent`, in the order they were linked.
// Start with *cursor null: the cursor moves to the first child (a missing parent answers 22);
// with a cursor it moves to the next. *child then names the cursor's policy (valid until that
// link is removed), or is null at the end (the cursor is then null too). Returns 0, or 22 for
// a missing argument or parent.
qos_rc get_next_child_in_name_link_db(name_link_db *table, const char *parent,
                                      name_link_child **cursor, const char **child);
// Unlinks policy name `child` from access-list name `parent`, dropping the parent when it has no
// child left; 0 also when the link is absent, 22 for a missing argument.
qos_rc delete_child_name_from_name_link_db(name_link_db *table, const char *parent,
                                           const char *child);
// Drops access-list name `parent` with every policy linked under it; 0 also when it is absent,
// 22 for a missing argument.
qos_rc delete_parent_name_from_name_link_db(name_link_db *table, const char *parent);
// Creates an empty table in *out; returns 0 or 0x4fe10200.
qos_rc name_link_db_create(name_link_db **out);
// Releases a table with every link; null is ignored.
void name_link_db_delete(name_link_db *table);
// True when `name` is a parent of `table`.
bool name_link_db_contains(const name_link_db *table, const char *name);
// True when `child` is linked under `parent`.
bool name_link_db_has_child(const name_link_db *table, const char *parent, const char *child);

// ---- Policy-target table ------------------------------------------------------------------
// `plcy_tgt` (a policy map with the interfaces it must be applied to again) is the policy client
// library's record layout (platform/qos_client/plcy_tgt.h).

// Visitor of plcy_tgt_hash_iterate(): record, key length, key (the name with its NUL), user.
using plcy_tgt_visit_fn = void (*)(void *record, uint16_t key_len, const void *key, void *user);

// Creates an empty table (2048 buckets keyed by policy name with its NUL) in *out; returns 0,
// 0x4fe10400 without `out`, or 0x4fe10200 when out of memory.
qos_rc plcy_tgt_hash_create(plcy_tgt_hash **out);
// Releases a table with every record and every record's target array; null is ignored.
void plcy_tgt_hash_delete(plcy_tgt_hash *table);
// Finds the record of `policy_name` in `table`, or creates it (zero-filled, `policy_handle`
// stored), and adds `increment` to its `num_targets`; an existing record keeps its handle. Once
// the record holds its target array, `num_targets` is that array's capacity, so the array grows
// with it.
// Returns 0, 22 for a missing table or name, 12 when the record cannot be allocated, or the
// insertion's code (the new record is then released).
qos_rc create_policy_name_in_plcy_tgt_hash(plcy_tgt_hash *table, const char *policy_name,
                                           void *policy_handle, uint32_t increment);
// Appends a copy of `target` to the record of `policy_name` with its multi-policy word `mp`
// (null: {0, 0}): the first insertion allocates `num_targets` targets and its word becomes the
// record's `mp_word`; an (ifh, dir) already listed under the same word is not added again; a full
// array doubles. A name without a record adds nothing. Returns 0, 22 for a missing argument, or
// 12 when the array cannot be allocated or grown (the record then keeps its array and targets).
qos_rc insert_if_info_in_plcy_tgt_hash(plcy_tgt_hash *table, const char *policy_name,
                                       const plcy_target *target, const plcy_mp_word *mp);
// The multi-policy word of each target of `record`, a record of a policy-target table (never one
// of the library's), parallel to its targets; null while it has none.
const plcy_mp_word *plcy_tgt_hash_target_words(plcy_tgt *record);
// Releases the targets of `record`, a record of a policy-target table, with their words; the
// record stays in its table without targets (`num_targets` and `curr_tgts` 0).
void plcy_tgt_hash_clear_targets(plcy_tgt *record);
// The record of `policy_name`, or null.
plcy_tgt *plcy_tgt_hash_find(plcy_tgt_hash *table, const char *policy_name);
// The `num_targets` of `policy_name` in `table`; 0 when it has no record.
uint32_t plcy_tgt_hash_expected(plcy_tgt_hash *table, const char *policy_name);
// Returns the number of policy names in the table (0 for null).
uint32_t plcy_tgt_hash_count(const plcy_tgt_hash *table);
// Visits every record with `visit`: buckets 0 to 2047 in order, records of one bucket in
// insertion order; the next entry is fetched before each visit. 0, or 0x4fe10400 for a null
// table or visitor.
qos_rc plcy_tgt_hash_iterate(plcy_tgt_hash *table, plcy_tgt_visit_fn visit, void *user);
