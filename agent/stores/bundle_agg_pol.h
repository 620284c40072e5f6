// Bundle aggregate policers and the UBRL table.
//
// Keeps `bundle_agg_pol_hash_tbl`: one `bundle_agg_pol` per {bundle, network processor,
// direction, class} with the list of bundle members that share its token bucket (1 to 128,
// in order of addition), each entry checkpointed as one table-14 record whose member slots it
// hands out from a free-slot map of its own. Also keeps `ubrl_hash_table`, created at start-up
// and never filled by the agent, and the UBRL flow-mask conversion.
//
// Memory: entries and member nodes are calloc'ed here and owned by the table; an entry is
// freed with its last member. Main thread only, no locks.
#pragma once

#include <cstdint>

#include "common/errors.h"

// Error trace points: the number each refusal writes to the agent's error trace buffer.
constexpr uint32_t TR_BAP_TABLE_MISSING = 0x9001a0;        // (function, step, rc)
constexpr uint32_t TR_BAP_INSERT_HASH = 0x9001a1;          // (function, step, rc)
constexpr uint32_t TR_BAP_CREATE_CALLOC = 0x9001a2;        // (function, step, rc)
constexpr uint32_t TR_BAP_CREATE_MEMBER_CALLOC = 0x9001a3; // (function, step, rc)
constexpr uint32_t TR_BAP_CREATE_INSERT = 0x9001a4;        // (function, step, rc)
constexpr uint32_t TR_BAP_CREATE_SAVE = 0x9001a5;          // (function, step, rc)
constexpr uint32_t TR_BAP_CREATE_SAVE_MEMBER = 0x9001a6;   // (function, step, rc)
constexpr uint32_t TR_BAP_ADD_FULL = 0x9001a7;             // (function, step, ref_count)
constexpr uint32_t TR_BAP_ADD_MEMBER_CALLOC = 0x9001a8;    // (function, step, rc)
constexpr uint32_t TR_BAP_ADD_SAVE_MEMBER = 0x9001a9;      // (function, step, rc)
constexpr uint32_t TR_BAP_DELETE_SEARCH = 0x9001aa;        // (function, step, rc)
constexpr uint32_t TR_BAP_DELETE_NO_ENTRY = 0x9001ab;      // (function, step, ul_ifh)
constexpr uint32_t TR_BAP_DELETE_NO_MEMBER = 0x9001ac;     // (function, step, ul_ifh)
constexpr uint32_t TR_BAP_DELETE_HASH = 0x9001ad;          // (function, step, rc)
constexpr uint32_t TR_BAP_UBRL_TABLE_MISSING = 0x9001ae;   // (function, step, rc)
constexpr uint32_t TR_BAP_UBRL_CALLOC = 0x9001af;          // (function, step, rc)
constexpr uint32_t TR_BAP_UBRL_INSERT = 0x9001b0;          // (function, step, rc)
constexpr uint32_t TR_BAP_UBRL_DELETE_NONE = 0x9001b1;     // (function, step, ul_ifh)
constexpr uint32_t TR_BAP_UBRL_MASK_MODE = 0x9001b2;       // (function, step, mode)
constexpr uint32_t TR_BAP_INSERT_NULL = 0x9001b3;          // (function, step, rc)
constexpr uint32_t TR_BAP_UBRL_INSERT_NULL = 0x9001b4;     // (function, step, rc)

struct qos_ea_chkpt_bundle_agg_pol_rec;

struct hash_table;

constexpr uint32_t BUNDLE_AGG_POL_HASH_BUCKETS = 8192;
constexpr uint32_t BUNDLE_AGG_POL_HASH_MASK = 0x1fff;
constexpr uint32_t BUNDLE_AGG_POL_KEY_BYTES = 14;
constexpr uint32_t BUNDLE_AGG_POL_MAX_MEMBERS = 128;
constexpr uint32_t BUNDLE_AGG_POL_SLOT_WORDS = BUNDLE_AGG_POL_MAX_MEMBERS / 32;
constexpr uint32_t UBRL_HASH_BUCKETS = 4096;
constexpr uint32_t UBRL_HASH_MASK = 0xfff;
constexpr uint32_t UBRL_KEY_BYTES = 18;

// One member of a shared policer.
struct bundle_agg_pol_ul_ifh_node {
    bundle_agg_pol_ul_ifh_node *next;
    uint32_t ul_ifh;
    uint32_t stats_id;
    uint16_t chkpt_slot; // 0..127 in the entry's table-14 record
};

struct bundle_agg_pol {
    uint32_t ifh;
    bundle_agg_pol_ul_ifh_node *ul_ifh_list_head;
    bundle_agg_pol_ul_ifh_node *ul_ifh_list_tail;
    uint32_t parent_ifh;
    uint32_t dir;
    uint16_t np_id;
    uint32_t class_id;
    uint32_t ref_count;
    uint32_t token_bucket;
    uint64_t chkpt_recid;
    uint32_t bucket_idx;
    // Member slots of this entry's record: bit b of word w is slot w * 32 + b, 1 = free. Kept
    // per entry, not per bucket, so that entries sharing a bucket never hand out one slot twice.
    uint32_t chkpt_slot_free[BUNDLE_AGG_POL_SLOT_WORDS];
};

struct ubrl_entry {
    uint32_t ifh;
    uint32_t ul_ifh;
    uint32_t dir;
    uint16_t np_id;
    uint32_t class_id;
    uint32_t index;
    uint32_t bucket_idx;
};

extern hash_table *bundle_agg_pol_hash_tbl;
extern hash_table *ubrl_hash_table;

// ---- Tables --------------------------------------------------------------------------------
// Creates both tables when they do not exist yet; returns the first hash_new failure.
qos_rc qos_util_bundle_agg_pol_tables_init();
// Each creates its one table when missing; returns hash_new's failure (qos_util_api_init
// creates them one by one, in its own order).
qos_rc bundle_agg_pol_hash_tbl_create();
qos_rc ubrl_hash_table_create();
// Frees every entry, member and both tables (tests and shutdown); writes no checkpoint.
void qos_util_bundle_agg_pol_tables_free();
// Returns the bucket index of a 14-byte bundle aggregate policer key.
uint32_t bundle_agg_pol_hash_calculate(const void *key, uint16_t key_len);
int bundle_agg_pol_compare_key(const void *a, const void *b, uint16_t key_len);

// ---- Bundle aggregate policers -------------------------------------------------------------
// Finds or creates the entry of {bundle, NP, direction, class} and adds `ul_ifh` to it,
// checkpointing the new record and the member's slot; a member already listed leaves the entry
// as it is. Returns 0 with the entry; QOS_EA_ERR_INVALID with 128 other members present.
qos_rc qos_util_insert_bundle_agg_pol_hash_tbl(uint32_t ifh, uint32_t ul_ifh, uint32_t parent_ifh,
                                               uint32_t dir, uint16_t np_id, uint32_t class_id,
                                               uint32_t token_bucket, uint32_t stats_id,
                                               bundle_agg_pol **out);
// True when `ul_ifh` is one of the entry's members (a null entry has none).
bool qos_util_bundle_agg_pol_has_member(const bundle_agg_pol *entry, uint32_t ul_ifh);
// Returns 0 with the entry or null; QOS_EA_ERR_INVALID when the table does not exist.
qos_rc qos_util_search_bundle_agg_pol_hash_tbl(uint32_t ifh, uint32_t dir, uint16_t np_id,
                                               uint32_t class_id, bundle_agg_pol **out);
// Removes `ul_ifh` from its entry (and the entry with its last member); with `chkpt` also the
// member's slot or the entry's record. Sets the two flags when the member and the entry were
// freed. QOS_EA_ERR_INVALID when there is no such entry or member.
qos_rc qos_util_delete_bundle_agg_pol_hash_tbl(uint32_t ifh, uint32_t ul_ifh, uint32_t dir,
                                               uint16_t np_id, uint32_t class_id, int chkpt,
                                               int *member_freed, int *entry_freed);
// Inserts `entry` under its key and stores the key's bucket index in it; does not search.
qos_rc qos_util_insert_bundle_agg_pol(uint32_t ifh, uint32_t dir, uint16_t np_id, uint32_t class_id,
                                      bundle_agg_pol *entry);
// Prints every entry and its members to the debug category "caps".
void qos_util_dump_bundle_agg_pol_hash_tbl();

// ---- UBRL ----------------------------------------------------------------------------------
qos_rc qos_util_insert_ubrl_hash_table(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                       uint32_t class_id, uint32_t index, ubrl_entry **out);
qos_rc qos_util_search_ubrl_hash_table(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                       uint32_t class_id, ubrl_entry **out);
qos_rc qos_util_insert_ubrl_hash(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                 uint32_t class_id, ubrl_entry *entry);
qos_rc qos_util_delete_ubrl_hash_table(uint32_t ifh, uint32_t ul_ifh, uint32_t dir, uint16_t np_id,
                                       uint32_t class_id);
// Modes 1, 2 and 3 map to themselves; any other mode gives QOS_EA_ERR_UBRL_MASK_MODE and leaves
// `hw_mode` alone.
qos_rc qos_ea_convert_ubrl_flow_mask_mode(uint32_t mode, uint8_t *hw_mode);

// ---- Checkpoint records (table 14) ---------------------------------------------------------
// Creates a new record for a new entry (header, all 128 slots empty) and stores its id in the
// entry; on a failed save the new record is deleted again and the entry's id stays 0.
qos_rc qos_ea_chkpt_save_bun_agg_policer(bundle_agg_pol *entry);
// Takes the entry's first free member slot for `node`, writes it into record `recid` and saves
// it; the slot stays free when the save fails. QOS_EA_ERR_INVALID when all 128 are taken.
qos_rc qos_ea_chkpt_save_bun_agg_policer_ul_ifh(bundle_agg_pol *entry,
                                                bundle_agg_pol_ul_ifh_node *node, uint64_t recid);
// Marks member slot `slot` of record `recid` unused, saves the entry's count (its member already
// left the list) and frees the slot in the entry's slot map.
// QOS_EA_ERR_INVALID for a slot outside 0..127.
qos_rc qos_ea_chkpt_delete_bundle_agg_pol_ul_ifh(bundle_agg_pol *entry, uint32_t ul_ifh,
                                                 uint32_t slot, uint64_t recid);
// Deletes the entry's record (when it has one) and frees all of the entry's slots.
qos_rc qos_ea_chkpt_delete_bundle_agg_pol_ifh(bundle_agg_pol *entry);
// Returns the entry's first free member slot (0..127) in `*slot`; does not take it.
// QOS_EA_ERR_INVALID when all are taken.
qos_rc qos_ea_get_ul_ifh_chkpt_array_first_free_entry(const bundle_agg_pol *entry, uint32_t *slot);
// Marks every member slot of the entry free.
void qos_ea_chkpt_bundle_agg_pol_free_all_slots(bundle_agg_pol *entry);

// Checkpoint replay: rebuilds one policer entry from its table-14 record (the agent process hands
// it to the checkpoint's replay table).
qos_rc qos_ea_replay_bundle_agg_policer(const qos_ea_chkpt_bundle_agg_pol_rec *rec, uint64_t recid);
