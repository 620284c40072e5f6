// The agent's own modification transaction: the queue of verified targets, the staged replay of
// a policy-target table and the batch dispatcher.
#include "agent/changes/qos_ea_plcy_tgt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh_port.h"
#include "platform/qos_client/pclnt_policy_map.h"

queue_type_t if_info_db;

namespace
{

constexpr uint32_t TR_PMOD_STAGE = 0x906305; // (action, batch_size, batch_num, rc)
constexpr uint32_t TR_PMOD_BATCH = 0x906307; // (applied, waiting) targets applied so far, waiting

int32_t batch_size = 0; // verify calls counted in the open batch (0: none open)
int32_t batch_num = 0;  // apply, apply-again and end calls since the batch opened
// The state machine holds a modification open (raised Modify start, not yet Modify done).
bool modify_open = false;
// Every verify of the open batch is the agent's own re-application (`internal`).
bool own_batch = false;
// Verified targets past the room of `if_info_db`, in verify order: each later batch of the
// transaction takes up to IF_INFO_DB_LIMIT of them once the one before it is applied.
queue_type_t if_info_later;

// A queued target of a dual-policy interface holds the sequence marks of its interface: they
// last as long as the entry, so that the next modification there is queued again.
void release_entry(if_info *e)
{
    if (e->mp_word.policy_type == 1)
        qos_ea_clear_sequences_applied(e->ifh, e->dir);
    if (e->target_info) {
        std::free(e->target_info->member_info);
        std::free(e->target_info);
    }
    if (e->base_ifh_array) {
        for (uint32_t i = 0; i < IF_INFO_UL_SLOTS; i++)
            std::free(e->base_ifh_array[i]);
        std::free(e->base_ifh_array);
    }
    std::free(e);
}

// Copies the member handles, with the satellite base handles of satellite members. 0 or the
// first failure.
qos_rc fill_members(if_info *e, const uint32_t *ul_ifh)
{
    for (uint32_t i = 0; i < IF_INFO_UL_SLOTS; i++) {
        e->ul_ifh[i] = ul_ifh[i];
        if (ul_ifh[i] == 0)
            continue;
        ifh_sat_port_info port{};
        qos_rc rc = ifh_2_port_info(ul_ifh[i], &port);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n",
                         ul_ifh[i]);
            return rc;
        }
        if (!port.is_sat)
            continue;
        sat_base_info *info = nullptr;
        if (qos_util_search_sat_base_info(ul_ifh[i], e->dir, &info) != QOS_EA_OK || !info) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Sat Base Info search failed for ul_ifh %x dir %d",
                         ul_ifh[i], int(e->dir));
            continue;
        }
        if (!e->base_ifh_array) {
            e->base_ifh_array =
                static_cast<uint32_t **>(std::calloc(IF_INFO_UL_SLOTS, sizeof(uint32_t *)));
            if (!e->base_ifh_array) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Memory Alloc failed for base_ifh_array Ifh %x",
                             e->ifh);
                return QOS_RC_NO_MEMORY;
            }
        }
        e->base_ifh_array[i] = static_cast<uint32_t *>(std::calloc(IF_INFO_SAT_BASES, 4));
        if (!e->base_ifh_array[i]) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Memory Alloc failed for base_ifharray Ifh %x ul_ifh %x", e->ifh,
                         ul_ifh[i]);
            return QOS_RC_NO_MEMORY;
        }
        std::memcpy(e->base_ifh_array[i], info->base_ifh, IF_INFO_SAT_BASES * sizeof(uint32_t));
    }
    return QOS_EA_OK;
}

void release_queue(queue_type_t *q)
{
    while (auto *e = static_cast<if_info *>(queue_dequeue(q)))
        release_entry(e);
}

void modify_start()
{
    qos_ea_sm_action(QOS_EA_EV_MODIFY_START, qos_ea_get_state());
    modify_open = true;
}

// Back to In sync (the defer list runs), or, with a server down, to Initializing.
void modify_done()
{
    if (!modify_open)
        return;
    modify_open = false;
    qos_ea_sm_action(QOS_EA_EV_MODIFY_DONE, qos_ea_get_state());
}

void close_batch()
{
    free_all_if_info_in_db();
    dummy_if_qos_unmark_left();
    batch_size = 0;
    qos_ea_state_set_own_reapply(false);
    modify_done();
}

// Ends the batch just applied and opens the next with the targets waiting for it, as the agent's
// own changes run theirs: the agent is In sync between the two. False, with the waiting targets
// released (they keep what they run; the next replay re-applies them), when the agent is not in
// sync then.
bool next_batch(uint32_t applied)
{
    release_queue(&if_info_db);
    modify_done();
    qos_ea_trace(pmod_ltrace, TR_PMOD_BATCH, applied, queue_size(&if_info_later));
    if (!qos_ea_state_is_in_sync()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - not in sync after %u targets: %u left unapplied",
                     applied, queue_size(&if_info_later));
        release_queue(&if_info_later);
        return false;
    }
    modify_start();
    while (!queue_full(&if_info_db) && !queue_empty(&if_info_later))
        (void)queue_enqueue(&if_info_db, queue_dequeue(&if_info_later));
    return true;
}

// The apply stage over the transaction's batches in turn. Without best effort a failure ends it
// (the dispatcher's apply-again goes on from the failed batch); a server down ends it in any
// case. Returns the failure of the last batch that failed, or 11 with the outcome {2, none} when
// a batch cannot open.
// How far the apply stage is: targets of the transaction's batches applied, of all of them
// (0 of 0 outside the apply stage).
uint32_t progress_done = 0;
uint32_t progress_total = 0;
uint64_t progress_logged = 0; // the figure the last progress line gave

// The end of a batch: its line in the system log (a long modification's) and the operator's
// control requests asking how far it is, answered before the next batch.
void batch_applied(uint32_t applied)
{
    progress_done = applied;
    qos_ea_log_progress(own_batch ? "re-application of policies" : "policy modification", applied,
                        progress_total, "targets applied", &progress_logged);
    if (applied < progress_total)
        event_serve_control();
}

qos_rc apply_batches(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t best_effort,
                     uint32_t flags, pl_mod_apply_outcome *outcome)
{
    qos_rc result = QOS_EA_OK;
    uint32_t applied = 0;
    progress_done = 0;
    progress_logged = 0;
    progress_total = queue_size(&if_info_db) + queue_size(&if_info_later);
    struct done_mark {
        ~done_mark() { progress_done = progress_total = 0; }
    } done;
    for (;;) {
        qos_rc rc =
            pl_mod_func_apply(tid, provide_plmgr_updates, best_effort, flags, outcome, applied);
        if (rc != QOS_EA_OK)
            result = rc;
        bool stop = outcome->kind == 2 || (rc != QOS_EA_OK && !best_effort);
        applied += queue_size(&if_info_db);
        batch_applied(applied);
        if (stop || queue_empty(&if_info_later))
            return result;
        if (!next_batch(applied)) {
            *outcome = {2, nullptr};
            return QOS_RC_AGAIN;
        }
    }
}

} // namespace

// ---- Modification queue -----------------------------------------------------------------------

void init_if_info_db()
{
    queue_init(&if_info_db, IF_INFO_DB_LIMIT);
    queue_init(&if_info_later, 0);
}

qos_rc insert_if_info_into_db(uint32_t ifh, uint32_t mapped_ift, uint32_t ancp_kbps,
                              const uint32_t *ul_ifh, uint32_t intf_kbps, uint32_t dir,
                              void *pmap_hd, const uint8_t *init_data,
                              qos_ea_caps_tgt_info *target_info, uint8_t subscriber_parent,
                              uint8_t rate_only, const plcy_mp_word *mp,
                              const plcy_mp_word *attach_mp)
{
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - ifh 0x%x ancp %u", ifh, ancp_kbps);
    auto drop_target_info = [&] {
        if (target_info) {
            std::free(target_info->member_info);
            std::free(target_info);
        }
    };
    if (!mp || !init_data) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  invalid multi pol info passed to %s",
                     "insert_if_info_into_db");
        drop_target_info();
        return QOS_EA_ERR_INVALID;
    }
    if (mp->policy_type == 1) {
        qos_policy_key key{mp->policy_type, mp->seq_id};
        uint32_t first = 1;
        qos_ea_mark_sequence_applied(ifh, dir, &key, &first);
        if (!first) {
            qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                         "%s - Both seq_1 and seq_2 policy modified in the same commit, skipping "
                         "remove/add again for second policy seq :%d modification",
                         int(mp->seq_id));
            drop_target_info();
            return QOS_EA_OK;
        }
    }
    auto *e = static_cast<if_info *>(std::calloc(1, sizeof(if_info)));
    if (!e) {
        if (mp->policy_type == 1)
            qos_ea_clear_sequences_applied(ifh, dir);
        drop_target_info();
        return QOS_RC_NO_MEMORY;
    }
    e->ifh = ifh;
    e->intf_kbps = intf_kbps;
    e->pmap_hd = pmap_hd;
    e->dir = dir;
    e->mapped_ift = mapped_ift;
    e->is_subscriber_parent = subscriber_parent;
    e->is_rate_only_chages = rate_only;
    e->target_info = target_info;
    e->mp_word = *mp;
    e->attach_word = attach_mp ? *attach_mp : *mp;
    qos_rc rc = ul_ifh ? fill_members(e, ul_ifh) : QOS_EA_OK;
    if (rc == QOS_EA_OK) {
        std::memcpy(e->init_data, init_data, sizeof(e->init_data));
        // The queue's limit bounds one batch: a target past it waits for a later batch of the
        // same transaction, verified with all the others before any is applied.
        if (queue_enqueue(&if_info_db, e) || queue_enqueue(&if_info_later, e))
            return QOS_EA_OK;
        rc = QOS_EA_ERR_INVALID;
    }
    release_entry(e);
    return rc;
}

if_info *pl_mod_if_info_db_get_next(const if_info *entry)
{
    return static_cast<if_info *>(queue_get_next(&if_info_db, entry));
}

void free_all_next_if_info_in_db(if_info *entry)
{
    if (!entry)
        return;
    while (entry) {
        if_info *next = pl_mod_if_info_db_get_next(entry);
        (void)queue_unqueue(&if_info_db, entry);
        release_entry(entry);
        entry = next;
    }
    release_queue(&if_info_later);
}

void free_all_if_info_in_db()
{
    release_queue(&if_info_db);
    release_queue(&if_info_later);
}

bool pl_mod_apply_progress(uint32_t *applied, uint32_t *targets)
{
    *applied = progress_done;
    *targets = progress_total;
    return progress_total != 0;
}

uint32_t pl_mod_if_info_waiting()
{
    return queue_size(&if_info_later);
}

void create_dummy_if_qos_for_if_info(const if_info *entry)
{
    create_dummy_if_qos(entry->ifh, entry->dir ? 1 : 0,
                        reinterpret_cast<const qos_ea_init_data_hdr *>(entry->init_data),
                        entry->mapped_ift);
}

// ---- Transaction ------------------------------------------------------------------------------

namespace
{

// Not in sync (a server down, a replay running), an operator's edit is still verified before it
// is answered, as in sync: a policy its targets refuse is refused now, and one that verifies
// answers 11, its targets deferred until the agent is back (the library runs the transaction again
// then). The verify reads only the stores and the key manager's compiler, which need no server.
// Nothing is queued for an apply and the state is left alone: no batch opens.
qos_rc verify_out_of_sync(uint32_t tid, plcy_tgt *record, char *err_text,
                          uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                          uint32_t internal, uint32_t reserved, plcy_mp_word mp_word,
                          const plcy_mp_word *target_words)
{
    if (!record)
        return QOS_EA_ERR_INVALID;
    init_if_info_db();
    // Without best effort a refusal cleans nothing up: the records stay as they are.
    qos_rc rc = pl_mod_func_verify(tid, record, err_text, provide_plmgr_updates, best_effort, flags,
                                   internal, reserved, mp_word, target_words);
    free_all_if_info_in_db();
    dummy_if_qos_unmark_left();
    qos_ea_trace(rc ? qos_ea_ltrace_w_ctx : pmod_ltrace, TR_PMOD_STAGE,
                 uint32_t(PL_MOD_ACTION_VERIFY), 0u, 0u, rc);
    return rc == QOS_EA_OK ? QOS_RC_AGAIN : rc;
}

} // namespace

qos_rc pl_mod_func(uint32_t tid, plcy_tgt *record, uint32_t action, char *err_text,
                   uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                   uint32_t internal, uint32_t reserved, plcy_mp_word mp_word,
                   const plcy_mp_word *target_words)
{
    uint32_t state = qos_ea_get_state();
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                 "%s - tid %u action %u flags 0x%x internal %u state %s batch %d/%d", tid, action,
                 flags, internal, state < QOS_EA_ST_COUNT ? qos_ea_state_str[state] : "?",
                 int(batch_num), int(batch_size));
    qos_rc rc = QOS_EA_OK;
    switch (action) {
    case PL_MOD_ACTION_VERIFY:
        if (batch_size == 0) {
            if (!qos_ea_state_is_in_sync() && (internal || best_effort))
                return QOS_RC_AGAIN; // the agent's own runs go on once it is back
            if (!qos_ea_state_is_in_sync())
                return verify_out_of_sync(tid, record, err_text, provide_plmgr_updates, best_effort,
                                          flags, internal, reserved, mp_word, target_words);
            modify_start();
            batch_num = 0;
            init_if_info_db();
            own_batch = true;
        }
        // The agent's own re-application resolves as a first attach does (an aggregate bundle's
        // rates above their reference are lowered to it, not refused): a restart or an
        // access-list change then ends where a fresh start ends.
        own_batch = own_batch && internal != 0;
        qos_ea_state_set_own_reapply(own_batch);
        batch_size++;
        rc = record ? pl_mod_func_verify(tid, record, err_text, provide_plmgr_updates, best_effort,
                                         flags, internal, reserved, mp_word, target_words)
                    : QOS_EA_ERR_INVALID;
        break;
    case PL_MOD_ACTION_ABORT:
        if (batch_size > 0 && --batch_size == 0)
            close_batch();
        break;
    case PL_MOD_ACTION_APPLY:
        if (++batch_num == batch_size) {
            pl_mod_apply_outcome outcome;
            rc = apply_batches(tid, provide_plmgr_updates, best_effort, flags, &outcome);
            // An apply-again then only touches the targets this apply reached.
            if (rc != QOS_EA_OK && !best_effort && outcome.kind == 2) {
                free_all_next_if_info_in_db(pl_mod_if_info_db_get_next(outcome.entry));
                release_queue(&if_info_later);
            }
        }
        break;
    case PL_MOD_ACTION_APPLY_AGAIN:
        if (++batch_num == 2 * batch_size) {
            pl_mod_apply_outcome outcome;
            rc = apply_batches(tid, provide_plmgr_updates, best_effort, flags, &outcome);
            close_batch();
        }
        break;
    case PL_MOD_ACTION_END:
        if (batch_size > 0 && ++batch_num == 2 * batch_size)
            close_batch();
        break;
    default:
        break;
    }
    qos_ea_trace(rc ? qos_ea_ltrace_w_ctx : pmod_ltrace, TR_PMOD_STAGE, action,
                 uint32_t(batch_size), uint32_t(batch_num), rc);
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - returns %s", cerr_strerror(rc));
    return rc;
}

void mark_n_sweep_hash_iterate(void *data, uint16_t, const void *, void *stage_ptr)
{
    auto *record = static_cast<plcy_tgt *>(data);
    const auto *stage = static_cast<const plcy_tgt_stage *>(stage_ptr);
    char err[256] = {};
    (void)pl_mod_func(0, record, stage->action, err, 0, 1, 0, 1, 0, record->mp_word, stage->words);
}

namespace
{

// A part of a table record's targets, [first, first + count), that one batch takes.
struct plcy_tgt_slice {
    plcy_tgt *record;
    uint16_t key_len;
    const void *key;
    uint32_t first;
    uint32_t count;
};

struct slicer {
    std::vector<std::vector<plcy_tgt_slice>> batches{1};
    uint32_t room = IF_INFO_DB_LIMIT; // targets the last batch still takes
};

// Cuts a record's targets over the batches; a record without targets takes part all the same.
void slice_record(void *data, uint16_t key_len, const void *key, void *user)
{
    auto *rec = static_cast<plcy_tgt *>(data);
    auto *s = static_cast<slicer *>(user);
    uint32_t first = 0;
    do {
        if (s->room == 0) {
            s->batches.emplace_back();
            s->room = IF_INFO_DB_LIMIT;
        }
        uint32_t count = std::min(rec->curr_tgts - first, s->room);
        s->batches.back().push_back({rec, key_len, key, first, count});
        s->room -= count;
        first += count;
    } while (first < rec->curr_tgts);
}

// One stage over every slice of a batch, each presented as a record of exactly its targets.
void run_stage(const std::vector<plcy_tgt_slice> &batch, uint32_t action, plcy_tgt_visit_fn visit)
{
    for (const plcy_tgt_slice &sl : batch) {
        plcy_tgt part = *sl.record;
        part.targets = sl.count ? sl.record->targets + sl.first : nullptr;
        part.num_targets = part.curr_tgts = sl.count;
        const plcy_mp_word *words = plcy_tgt_hash_target_words(sl.record);
        plcy_tgt_stage stage{action, sl.count && words ? words + sl.first : nullptr};
        visit(&part, sl.key_len, sl.key, &stage);
    }
}

} // namespace

void plcy_tgt_hash_run_batches(plcy_tgt_hash *table, plcy_tgt_visit_fn visit, bool replay)
{
    slicer s;
    if (plcy_tgt_hash_iterate(table, slice_record, &s) != QOS_EA_OK || !visit)
        return;
    for (const std::vector<plcy_tgt_slice> &batch : s.batches) {
        // A batch that cannot open (the agent not in sync) would verify nothing: the next
        // replay re-applies what is left.
        if (!qos_ea_state_is_in_sync())
            break;
        qos_ea_sm_set_iir_eor(replay);
        run_stage(batch, PL_MOD_ACTION_VERIFY, visit);
        // Only a batch that opened holds the agent in a modification state: otherwise the end
        // stage would never bring it back to In sync.
        if (replay && qos_ea_get_state() == QOS_EA_ST_MDF_ALL_UP)
            qos_ea_set_state(QOS_EA_ST_MDF_IIR_DOWN);
        qos_ea_sm_set_iir_eor(false);
        run_stage(batch, PL_MOD_ACTION_APPLY, visit);
        run_stage(batch, PL_MOD_ACTION_END, visit);
    }
    for (const std::vector<plcy_tgt_slice> &batch : s.batches)
        for (const plcy_tgt_slice &sl : batch)
            plcy_tgt_hash_clear_targets(sl.record);
}

void plcy_tgt_hash_mark_n_sweep(plcy_tgt_hash *table)
{
    plcy_tgt_hash_run_batches(table, mark_n_sweep_hash_iterate, true);
}

qos_rc qos_ea_reapply_placeholders()
{
    if (!qos_ea_state_is_in_sync())
        return QOS_EA_OK;
    plcy_tgt_hash *table = nullptr;
    qos_rc rc = QOS_EA_OK;
    for (if_qos *q = qos_util_get_if_qos_list_head(); q && rc == QOS_EA_OK; q = q->next) {
        if (q->instance_type != IF_QOS_INSTANCE_DUMMY || q->ul_ifh != 0 || !q->policy_name[0] ||
            !dummy_if_qos_is_modification_left(q->ifh, q->dir))
            continue;
        // The policy as it is now: the placeholder may hold no reference to it.
        char scratch[256] = {};
        const void *handle = nullptr;
        if (pclnt_get_policy_map_hd(q->policy_name, 0, scratch, &handle) != 0 || !handle)
            continue;
        if (!table && (rc = plcy_tgt_hash_create(&table)) != QOS_EA_OK)
            break;
        plcy_target t{};
        t.ifh = q->ifh;
        t.dir = q->dir ? 1 : 0;
        const plcy_mp_word mp{q->policy_type, q->seq_id};
        rc = create_policy_name_in_plcy_tgt_hash(table, q->policy_name, const_cast<void *>(handle),
                                                 1);
        if (rc == QOS_EA_OK)
            rc = insert_if_info_in_plcy_tgt_hash(table, q->policy_name, &t, &mp);
    }
    // The verify marks each for remove and add (dummy_if_qos_mark_left_for_reapply()), the apply
    // takes it off and attaches it anew; one refused again, or never reached, waits unmarked.
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - placeholders not applied again: %s",
                     cerr_strerror(rc));
    else if (table)
        plcy_tgt_hash_run_batches(table, mark_n_sweep_hash_iterate, false);
    plcy_tgt_hash_delete(table);
    return rc;
}
