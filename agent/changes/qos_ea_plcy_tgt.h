// The policy-target transaction of the agent's own modifications: the modification queue
// `if_info_db` (one entry per target the verify stage accepted, read by the apply stage), the
// staged replay of a policy-target table (`mark_n_sweep_db` after the interface manager's
// replay) and the dispatcher `pl_mod_func` that counts a batch and moves the readiness state
// machine through it.
//
// The re-application itself takes an interface's policy off and puts it on again through the
// operations of its interface kind, which the attach subsystem above this one defines: the agent
// process installs their lookup in `qos_ea_pl_mod_ops` at start-up; until then removals and
// additions answer 0x4fe10400 and change nothing. A target that cannot take its new policy is
// cleaned: its configuration removed, a placeholder record showing it inconsistent with the
// configuration, never half programmed.
//
// Memory: the queue owns its entries; an entry owns its satellite base arrays and its target-info
// record (with the member array). Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_kind_ops.h"
#include "agent/stores/caps_tgt_info.h"
#include "agent/stores/policy_links.h"
#include "common/containers/queue.h"
#include "common/errors.h"
#include "common/if_qos.h"

struct qos_ea_init_data_hdr;
struct qos_target;

constexpr uint32_t IF_INFO_DB_LIMIT = 4000; // queued targets of one modification batch
// The word of a target none of whose records carries the policy: its verify skips it.
constexpr plcy_mp_word PLCY_MP_WORD_UNKNOWN{UINT32_MAX, UINT32_MAX};
constexpr uint32_t IF_INFO_UL_SLOTS = 64;
constexpr uint32_t IF_INFO_SAT_BASES = 10;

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
    plcy_mp_word mp_word;     // the word of the target's record: the removal finds it by it
    plcy_mp_word attach_word; // the word the apply attaches it with
    uint32_t both_seq_applied;
};

// The queue of the current batch. A transaction whose verify accepts more targets than one batch
// holds keeps the others waiting, in verify order, for the batches that follow (applied one
// after the other by the apply stage, the agent In sync between two).
extern queue_type_t if_info_db;

// ---- Modification queue ---------------------------------------------------------------------
// Makes `if_info_db` empty with its limit of 4000 entries, and the targets waiting for later
// batches none (entries still queued are forgotten: release them first).
void init_if_info_db();
// Queues one verified target: ifh, mapped kind, the ANCP rate (only logged), 64 member handles by
// slot (or null), the reference kbps, direction, policy handle, the 176-byte header, the PWHE
// target info (taken over, also on failure) and the flags. `mp` is the word of the target's
// record; `attach_mp` the word the apply attaches it with, when its policy became another kind
// (null: `mp`). A dual-policy target whose other sequence was queued in this transaction is not
// queued again (0). Once the queue holds its 4000 entries, the target waits for a later batch of
// the transaction. Returns 0, 0x4fe10400 without `mp`, 12 when out of memory, or the platform's
// code when a member's port information cannot be read; nothing is queued on failure.
qos_rc insert_if_info_into_db(uint32_t ifh, uint32_t mapped_ift, uint32_t ancp_kbps,
                              const uint32_t *ul_ifh, uint32_t intf_kbps, uint32_t dir,
                              void *pmap_hd, const uint8_t *init_data,
                              qos_ea_caps_tgt_info *target_info, uint8_t subscriber_parent,
                              uint8_t rate_only, const plcy_mp_word *mp,
                              const plcy_mp_word *attach_mp = nullptr);
// The entry after `entry` in the current batch, or its first when `entry` is null; null at the
// end.
if_info *pl_mod_if_info_db_get_next(const if_info *entry);
// Unlinks and releases `entry` and every entry after it, the targets waiting for later batches
// included; null does nothing.
void free_all_next_if_info_in_db(if_info *entry);
// Releases every queued entry and every target waiting for a later batch.
void free_all_if_info_in_db();
// The number of verified targets waiting for a later batch.
uint32_t pl_mod_if_info_waiting();
// While a modification's apply stage runs: true, with the targets of its batches applied so far
// and all its targets (a control request asking how far it is, answered between two batches).
bool pl_mod_apply_progress(uint32_t *applied, uint32_t *targets);
// Records the entry's interface as a placeholder (create_dummy_if_qos) with its header.
void create_dummy_if_qos_for_if_info(const if_info *entry);

// ---- Transaction ----------------------------------------------------------------------------
// The attach subsystem's operations per interface kind, which the apply stage and the cleanup
// run to take a target's policy off and attach it again (agent/changes/qos_ea_kind_ops.h). The
// agent process installs the lookup at start-up; without it, or for a kind it has no entry for,
// removals and additions answer 0x4fe10400 and change nothing.
struct qos_ea_pl_mod_ops {
    // The operations of an interface of the platform's mapped kind `mapped_ift`, or null.
    const qos_ea_kind_ops *(*kind_ops)(uint32_t mapped_ift);
};
// Installs `ops` (copied); null installs the empty table.
void qos_ea_pl_mod_set_ops(const qos_ea_pl_mod_ops *ops);
// The installed table.
const qos_ea_pl_mod_ops &qos_ea_pl_mod_get_ops();

// Calls an entry of a kind's operations, or answers 0x4fe10400 for an entry left null.
template <typename C> qos_rc qos_ea_pl_mod_call(qos_rc (*fn)(const C &), const C &call)
{
    return fn ? fn(call) : QOS_EA_ERR_INVALID;
}

// What a failed apply stage reached, for the dispatcher.
struct pl_mod_apply_outcome {
    uint32_t kind = 0;        // 0 none, 1 an add failed, 2 a remove failed or the servers are down
    if_info *entry = nullptr; // the queued target concerned, or null
};

// Checks the changed policy of `record` on every target and queues in `if_info_db` each target
// that is to be reprogrammed. Each target is taken under its own multi-policy word from
// `target_words` (parallel to the targets), or under `mp_word` when that is null; a target
// without a record under its word is skipped. Returns 0 or the failure (best effort: the last
// step's result).
qos_rc pl_mod_func_verify(uint32_t tid, plcy_tgt *record, char *err_text,
                          uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                          uint32_t internal, uint32_t reserved, plcy_mp_word mp_word,
                          const plcy_mp_word *target_words = nullptr);
// Reprograms every target of the current batch: all removals, then all additions. Fills
// `outcome` on failure. The attach pass reports progress from index `first_index` (the targets
// of the transaction's earlier batches).
qos_rc pl_mod_func_apply(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t best_effort,
                         uint32_t flags, pl_mod_apply_outcome *outcome, uint32_t first_index = 0);

// ---- Removal and cleanup of one target ------------------------------------------------------
// The mapped kind of a target's record as the verify works it out: from the record's ifh, its
// header's parent and interface types, its satellite and base flags, whether it is a PWHE
// subscriber record and its base ifh.
uint32_t pl_mod_target_mapped_kind(const if_qos *rec);
// Removes the configuration of (ifh, dir), both sequences of a dual-policy interface included
// (their handles move into `entry`, which may be null). Returns 0 or the first removal's failure
// (the other sequence is still removed).
qos_rc pl_mod_func_remove(uint32_t ifh, uint32_t dir, if_info *entry);
// Removes the one record of (ifh, dir) selected by `mp` through the routine of its stored mapped
// kind; 0 when there is none. A subscriber record first gets its service-accounting list.
qos_rc pl_mod_func_apply_remove(uint32_t ifh, uint32_t dir, plcy_mp_word mp);
// Attaches the sequence-2 and then the sequence-1 policy of the dual-policy entry and records the
// pair; a failed sequence-1 attach takes the sequence-2 attach back. 0 for kinds without pairs.
qos_rc pl_mod_multi_policy_add(uint32_t ifh, uint32_t dir, const if_info *entry, uint32_t flags);
// Hangs on the subscriber record `rec` the service-accounting list of the change to `new_pmap_hd`
// (services added when the replay left the record for remove and add, else services removed);
// an empty list is released. 0, 12 when out of memory, or the library's code.
qos_rc pl_mod_process_service_deactivate(if_qos *rec, const qos_target *target,
                                         const void *new_pmap_hd);
// Gives up on one target: removes its configuration by `mapped_kind` (both halves of a
// classification-plus-queuing pair) and, with every server up, leaves a placeholder
// (create_dummy_if_qos) showing it inconsistent with the configuration. A removal that fails
// with every server up ends the process (exit code 1): the restart and the replays rebuild what
// is consistent. `rec` is not used after the removal (it may be freed).
void verify_best_effort_cleanup(if_qos *rec, uint32_t mapped_kind);
// Runs verify_best_effort_cleanup on every target of `record` that has a record under `mp`.
void remove_all_if_qos_in_tgt_info(const plcy_tgt *record, plcy_mp_word mp);

// Runs one stage of a modification transaction for one policy-target record. Verify opens a batch
// on the first record (11 while the agent is not in sync) and queues the record's targets (under
// `target_words`, as pl_mod_func_verify); every target is verified before any is applied. The
// apply of the last record removes every queued interface and then adds each again, leaving a
// placeholder where the add fails (best effort); targets past the first batch's 4000 follow in
// batches of their own, each closed (the agent In sync, its defer list run) before the next
// opens, so that the readiness state says "MDF - ..." while a batch is applied. Without best
// effort a failed batch ends the apply and the apply-again goes on from it; a batch that cannot
// open (a server down) ends it with 11, its targets left as they are. The end of the last record
// releases the queue and closes the batch. Returns 0 or the stage's failure.
qos_rc pl_mod_func(uint32_t tid, plcy_tgt *record, uint32_t action, char *err_text,
                   uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                   uint32_t internal, uint32_t reserved, plcy_mp_word mp_word,
                   const plcy_mp_word *target_words = nullptr);

// One stage of one slice of a table's record, as plcy_tgt_hash_run_batches() hands it over.
struct plcy_tgt_stage {
    uint32_t action;           // first member: visitors may read `stage` as a u32 action code
    const plcy_mp_word *words; // the multi-policy word of each target of the slice, or null
};
// The tables' visitor of one stage: runs pl_mod_func on `record` (a slice) in best effort as an
// internal transaction, with the slice's words. `stage` points to a plcy_tgt_stage.
void mark_n_sweep_hash_iterate(void *record, uint16_t key_len, const void *key, void *stage);
// Runs every record of `table` through the agent's own modification transaction, verify, apply
// and end, in batches of at most IF_INFO_DB_LIMIT targets: the records in the table's order, one
// with more targets than a batch has room for split over the batches that follow. `visit` runs
// one stage of one slice (mark_n_sweep_hash_iterate, or a visitor that calls it). With `replay`
// (the interface manager's replay is over) each verify stage runs with `iir_eor` set and leaves
// an opened batch in MDF - IIR down. The batches stop once one cannot open (the agent not in
// sync). The records' targets are released at the end; the records stay.
void plcy_tgt_hash_run_batches(plcy_tgt_hash *table, plcy_tgt_visit_fn visit, bool replay);
// Applies again, through the agent's own modification transaction, every placeholder a policy
// modification left (dummy_if_qos_left_by_modification()): a change of bandwidth may let its
// policy fit now, as a fresh start would attach it. A refused one is left a placeholder again.
// Runs only in sync; 0, or the code of the table that could not be made.
qos_rc qos_ea_reapply_placeholders();
