// The policy-target transaction of the agent's own modifications: the modification queue
// `if_info_db` (one entry per target the verify stage accepted, read by the apply stage), the
// staged replay of a policy-target table (`mark_n_sweep_db` after the interface manager's
// replay) and the dispatcher `pl_mod_func` that counts a batch and moves the readiness state
// machine through it.
//
// The re-application itself takes an interface's policy off and puts it on again through the
// attach subsystem, which sits above this one: the agent process fills `qos_ea_pl_mod_ops` at
// start-up; until then removals and additions answer 0x4fe10400 and change nothing.
//
// Memory: the queue owns its entries; an entry owns its satellite base arrays and its target-info
// record (with the member array). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/caps_tgt_info.h"
#include "agent/stores/policy_links.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/containers/queue.h"

struct qos_ea_init_data_hdr;

constexpr uint32_t IF_INFO_DB_LIMIT = 4000; // queued targets of one modification batch
constexpr uint32_t IF_INFO_UL_SLOTS = 64;
constexpr uint32_t IF_INFO_SAT_BASES = 10;

// Action codes of the modification transaction.
enum pl_mod_action : uint32_t {
    PL_MOD_ACTION_VERIFY = 0,
    PL_MOD_ACTION_ABORT = 1,
    PL_MOD_ACTION_APPLY = 2,
    PL_MOD_ACTION_APPLY_AGAIN = 3,
    PL_MOD_ACTION_END = 4,
};

// One queued target of a modification.
struct if_info {
    queue_link_t link; // first member: the queue is intrusive
    uint32_t ifh;
    uint32_t mapped_ift; // selects the remove and add routines
    void *pmap_hd;
    uint32_t dir;       // 0 ingress, 1 egress
    uint32_t intf_kbps; // reference bandwidth
    uint32_t ul_ifh[IF_INFO_UL_SLOTS];
    uint32_t **base_ifh_array; // null, or 64 slots each null or 10 satellite base handles
    uint8_t init_data[QOS_INIT_DATA_SIZE];
    qos_ea_caps_tgt_info *target_info; // PWHE target info with its member array, or null
    uint8_t is_subscriber_parent;
    uint8_t is_rate_only_chages;
    uint8_t im_bw_valid;
    void *other_pmap_hd;
    plcy_mp_word mp_word;
    uint32_t both_seq_applied;
};

// The queue of the current batch.
extern queue_type_t if_info_db;

// ---- Modification queue ---------------------------------------------------------------------
// Makes `if_info_db` empty with its limit of 4000 entries (entries still queued are forgotten:
// release them first).
void init_if_info_db();
// Queues one verified target: ifh, mapped kind, the ANCP rate (only logged), 64 member handles by
// slot (or null), the reference kbps, direction, policy handle, the 176-byte header, the PWHE
// target info (taken over, also on failure) and the flags. A dual-policy target whose other
// sequence was queued in this batch is not queued again (0). Returns 0, 0x4fe10400 without `mp`,
// 12 when out of memory or when the queue already holds its 4000 entries, or the platform's code
// when a member's port information cannot be read; nothing is queued on failure.
qos_rc insert_if_info_into_db(uint32_t ifh, uint32_t mapped_ift, uint32_t ancp_kbps,
                              const uint32_t *ul_ifh, uint32_t intf_kbps, uint32_t dir,
                              void *pmap_hd, const uint8_t *init_data,
                              qos_ea_caps_tgt_info *target_info, uint8_t subscriber_parent,
                              uint8_t rate_only, const plcy_mp_word *mp);
// The entry after `entry`, or the first when `entry` is null; null at the end.
if_info *pl_mod_if_info_db_get_next(const if_info *entry);
// Unlinks and releases `entry` and every entry after it; null does nothing.
void free_all_next_if_info_in_db(if_info *entry);
// Releases every queued entry.
void free_all_if_info_in_db();
// Records the entry's interface as a placeholder (create_dummy_if_qos) with its header.
void create_dummy_if_qos_for_if_info(const if_info *entry);

// ---- Transaction ----------------------------------------------------------------------------
// The attach operations the apply stage runs.
struct qos_ea_pl_mod_ops {
    // Takes the policy of (ifh, dir) selected by `key` ({policy type, sequence id}) off the
    // line card and out of the stores.
    qos_rc (*remove_target)(uint32_t ifh, uint32_t dir, const uint32_t *key);
    // Applies the entry's policy (named by its header) afresh, with its member slots.
    qos_rc (*add_target)(const if_info *entry);
};
void qos_ea_pl_mod_set_ops(const qos_ea_pl_mod_ops *ops);

// What a failed apply stage reached, for the dispatcher.
struct pl_mod_apply_outcome {
    uint32_t kind = 0;        // 0 none, 1 an add failed, 2 a remove failed or the servers are down
    if_info *entry = nullptr; // the queued target concerned, or null
};

// Checks the changed policy of `record` on every target and queues in `if_info_db` each target
// that is to be reprogrammed. Returns 0 or the failure (best effort: the last step's result).
qos_rc pl_mod_func_verify(uint32_t tid, plcy_tgt *record, char *err_text,
                          uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                          uint32_t internal, uint32_t reserved, plcy_mp_word mp_word);
// Reprograms every queued target: all removals, then all additions. Fills `outcome` on failure.
qos_rc pl_mod_func_apply(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t best_effort,
                         uint32_t flags, pl_mod_apply_outcome *outcome);

// Runs one stage of the agent's own modification transaction for one policy-target record.
// Verify opens a batch on the first record (11 while the agent is not in sync) and queues the
// record's targets; the apply of the last record removes every queued interface and then adds
// each again, leaving a placeholder where the add fails (best effort); the end of the last record
// releases the queue and closes the batch. Returns 0 or the stage's failure.
qos_rc pl_mod_func(uint32_t tid, plcy_tgt *record, uint32_t action, char *err_text,
                   uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                   uint32_t internal, uint32_t reserved, plcy_mp_word mp_word);
// The replay table's visitor: `stage` points to a u32 action code (0 verify, 2 apply, 4 end).
void mark_n_sweep_hash_iterate(void *record, uint16_t key_len, const void *key, void *stage);
