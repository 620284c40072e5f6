// Multi-policy and dual-policy bookkeeping: what makes a classification policy (sequence 1) and a
// queuing policy (sequence 2) work as a pair on one interface and direction.
//
// - Per-interface policy kinds: the `bsd_if_info` entries of a port or bundle `bsdb`'s interface
//   hash (bsdb.h), keyed by interface handle.
// - `seq1_seq2_mapping_db`: classification-policy name -> the queuing-policy name it is paired
//   with, counted by the interfaces that carry the pair.
// - `dual_policy_classification_only_db`: classification-policy name -> its reference count and
//   the access lists its classes match (`acg_node` queue); multi_policy_acl.h adds and removes.
// - The matching set: the flattened classes of the queuing policy of the interface being
//   programmed, for matching classification classes to queuing classes by traffic class.
// - Predicates on `if_qos` records and the saved init-data buffers of one caps-add batch.
//
// Memory: the two name tables own their entries (and an entry its `acg_node` queue); a
// `bsd_if_info` belongs to the `bsdb` hash it is filed in and is freed by its removal here. The
// matching set only points at classes of the queuing record, but frees the `tmp` of each in
// qos_ea_match_traffic_class_free. Saved init-data copies belong to this module.
// Thread-safety: none; main thread only (the matching set and the saved buffers are scratch
// state of the one operation in progress).
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/hash_table.h"
#include "agent/stores/bsdb.h"
#include "common/containers/queue.h"
#include "common/errors.h"

struct if_qos;
struct class_info;

constexpr uint32_t MULTI_POLICY_NAME_MAX = 64;         // characters of a policy name kept
constexpr uint32_t MULTI_POLICY_KEY_BYTES = 65;        // zero-filled name key of both tables
constexpr uint32_t SEQ1_SEQ2_MAPPING_DB_BUCKETS = 512; // both name tables
constexpr uint32_t MATCHING_SET_MAX = 1024;

constexpr uint8_t BSD_SEQ1_BIT = 0x2;
constexpr uint8_t BSD_SEQ2_BIT = 0x4;
constexpr uint32_t BSD_BOTH_SEQ_APPLIED = 0x6;

// {policy type, sequence id}: the key that selects one record of a classification-plus-queuing
// pair (multi_policy_info starts with it).
struct qos_policy_key {
    uint32_t policy_type;
    uint32_t seq_id;
};

// The new policy's multi-policy information handed to the compatibility check.
struct qos_multi_policy_check {
    uint32_t is_multi;
    uint32_t seq_id;
};

// Value of `seq1_seq2_mapping_db`.
struct seq1_seq2_mapping_entry {
    char seq2_name[68]; // queuing-policy name, at most 64 characters, zero-terminated
    uint32_t ref_count;
};
static_assert(sizeof(seq1_seq2_mapping_entry) == 72);
static_assert(offsetof(seq1_seq2_mapping_entry, ref_count) == 68);

// One element of the pairing show record (a u32 count precedes the elements).
struct seq1_seq2_mapping_show_elem {
    char seq1_name[68]; // 65 bytes used
    char seq2_name[68]; // 65 bytes used
    uint32_t ref_count;
};
static_assert(sizeof(seq1_seq2_mapping_show_elem) == 140);
static_assert(offsetof(seq1_seq2_mapping_show_elem, seq2_name) == 68);
static_assert(offsetof(seq1_seq2_mapping_show_elem, ref_count) == 136);

struct seq1_seq2_mapping_show {
    uint32_t count; // must be 0 before seq1_seq2_mapping_iterate
    seq1_seq2_mapping_show_elem elem[];
};

// Kinds of access list an `acg_node` names.
constexpr uint32_t ACG_KIND_IPV4 = 47;
constexpr uint32_t ACG_KIND_IPV6 = 48;
constexpr uint32_t ACG_KIND_ES = 99;

// One access list matched by a classification-only policy.
struct acg_node {
    queue_link_t link;
    uint32_t kind; // ACG_KIND_*
    uint32_t pad;  //
    void *handle;  // the list's handle from the access-list library
    char name[72]; // zero-terminated
};
static_assert(sizeof(acg_node) == 96);

// Value of `dual_policy_classification_only_db`.
struct dual_policy_classification_only_entry {
    uint32_t ref_count;
    queue_type_t acl_q; // acg_node records
};
static_assert(sizeof(dual_policy_classification_only_entry) == 32);

extern hash_table *seq1_seq2_mapping_db;
extern hash_table *dual_policy_classification_only_db;
// The matching set of qos_ea_match_traffic_class_init.
extern class_info *qos_ea_matching_classes[MATCHING_SET_MAX];
extern uint32_t qos_ea_matching_class_count;

// ---- Tables ---------------------------------------------------------------------------------
// Each creates its table when missing; 0 or hash_new's code.
qos_rc seq1_seq2_mapping_db_create();
qos_rc dual_policy_classification_only_db_create();
// Frees both tables with their entries (and the entries' nodes, without releasing their access
// lists). For process end and tests.
void multi_policy_tables_destroy();
// Fills `key` (65 bytes) with at most 64 characters of `name`, zero-padded.
void multi_policy_name_key(const char *name, uint8_t key[MULTI_POLICY_KEY_BYTES]);

// ---- Per-interface policy kinds (`bsd_if_info`) ---------------------------------------------
// Records the record's policy kind in `db`'s interface hash; 0, 0x4fe10400 for missing
// arguments, an invalid type or sequence, 0x4fe10200 when out of memory, or the insert's code.
qos_rc qos_ea_insert_update_bsdb_hash_entry_by_if_qos(bsdb *db, const if_qos *rec);
// Undoes one qos_ea_insert_update_bsdb_hash_entry_by_if_qos; 0 also for an absent entry.
qos_rc qos_ea_remove_bsdb_hash_entry_by_if_qos(bsdb *db, const if_qos *rec);
// Stores in *out the interface's entry (NULL when none); 0, 0x4fe10400 without `out` or for an
// interface kind without one, or the failing query's code.
qos_rc qos_ea_search_bsdb_hash_entry(uint32_t ifh, uint32_t dir, uint32_t icl_ifh,
                                     bsd_if_info **out);
// 1 with the entry's type and info, 0 (type 0) without an entry, 2 (type 0) for kinds that
// carry no entry, 3 when a query fails.
uint32_t qos_ea_get_policy_type_and_info(uint32_t ifh, uint32_t dir, uint32_t *policy_type,
                                         uint64_t *info);
// Stores in *out the policy key of the interface's policy named `policy_name`; 0 or 0x4fe10400.
qos_rc qos_ea_get_policy_type_by_policy_name(uint32_t ifh, const char *policy_name, uint32_t dir,
                                             qos_policy_key *out);
// 0 when the new policy may be bound on the main interface, else 0x4fe17c00 (0x4fe10400 when
// the entry search fails).
qos_rc qos_ea_check_policy_compatible_on_main_int(bsdb *db, uint32_t ifh, uint32_t dir,
                                                  uint32_t unused, uint32_t port_shaper,
                                                  uint32_t exempt,
                                                  const qos_multi_policy_check *mp);
// True when both sequences were applied during the current modification.
bool qos_ea_is_both_sequences_applied(uint32_t ifh, uint32_t dir);
// Sets the sequence's bit in `applied_seq`; clears *first when a bit was set before.
void qos_ea_mark_sequence_applied(uint32_t ifh, uint32_t dir, const qos_policy_key *key,
                                  uint32_t *first);
// Forgets the sequences marked applied on the interface, once its modification has ended.
void qos_ea_clear_sequences_applied(uint32_t ifh, uint32_t dir);
// True when the interface carries a pair (type 1) or a group-id policy (type 2).
bool qos_ea_is_multi_policy_applied(uint32_t ifh, uint32_t dir);

// ---- Pairing of classification and queuing policies -----------------------------------------
// 1 when `seq1` may be paired with `seq2`, 0 when it is paired with another policy.
uint32_t qos_ea_check_seq1_seq2_mapping(const char *seq1, const char *seq2);
// Counts one more interface carrying the pair; 0, 0x4fe10400 when `seq1` is paired with another
// policy, 0x4fe10200 or the insert's code.
qos_rc qos_ea_insert_update_seq1_seq2_mapping_entry(const char *seq1, const char *seq2);
// Counts one interface fewer, freeing the pair at 0; 0 for an absent pair, 0x4fe10400 for a
// stale one.
qos_rc qos_ea_remove_update_seq1_seq2_mapping_entry(const char *seq1, const char *seq2);
uint32_t seq1_seq2_mapping_num_entries();
// Appends one element per pair to `show`; 0, or 0x4fe10400 without a table or record.
qos_rc seq1_seq2_mapping_iterate(seq1_seq2_mapping_show *show);

// ---- Classification-only policies -----------------------------------------------------------
// 1 when the record's policy name has an entry with references, else 0 (also for NULL).
uint32_t qos_ea_dual_policy_classification_only_check_mapping(const if_qos *rec);

// ---- Traffic-class matching ---------------------------------------------------------------
// Fills the matching set with the classes of the queuing record paired with `rec` (a
// sequence-1 record of type 1; others: 0 and nothing done).
qos_rc qos_ea_match_traffic_class_init(const if_qos *rec);
// Stores in *out the first leaf of the matching set that takes the traffic class of `ci`; 0 or
// 0x4fe10400.
qos_rc qos_ea_find_matching_traffic_class(const class_info *ci, class_info **out);
// Frees the `tmp` of every class in the matching set and empties it (sequence-1 records only).
void qos_ea_match_traffic_class_free(const if_qos *rec);

// ---- Predicates -----------------------------------------------------------------------------
bool qos_ea_if_qos_is_second_policy(const if_qos *rec);
bool qos_ea_if_qos_is_second_policy_or_override(const if_qos *rec);
bool qos_ea_if_qos_is_second_policy_or_linked(const if_qos *rec);
bool qos_ea_is_multi_policy_seq2(const if_qos *rec);
bool qos_ea_intf_supports_multi_policy(uint32_t mapped_ift);

// ---- Saved init-data buffers of a caps-add batch --------------------------------------------
// Keeps a private copy of each buffer; does not release an earlier set. When one copy cannot be
// made, everything saved by this call is released and no set is kept.
void qos_ea_save_init_data_bufs(const void *const *bufs, const uint64_t *sizes, uint16_t count);
void qos_ea_free_init_data_bufs();
void qos_ea_set_init_data_index(int32_t index);
// 1 with the current copy and its size, 0 when none is selected.
uint32_t qos_ea_get_init_data_buf(const void **buf, uint64_t *size);
