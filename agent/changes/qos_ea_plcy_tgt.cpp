// The agent's own modification transaction: the queue of verified targets, the staged replay of
// a policy-target table and the batch dispatcher.
#include "agent/changes/qos_ea_plcy_tgt.h"

#include <cstdlib>
#include <cstring>

#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh_port.h"

queue_type_t if_info_db;

namespace
{

constexpr uint32_t TR_PMOD_STAGE = 0x906305; // (action, batch_size, batch_num, result)

int32_t batch_size = 0; // verify calls counted in the open batch (0: none open)
int32_t batch_num = 0;  // apply, apply-again and end calls since the batch opened

qos_rc no_remove(uint32_t, uint32_t, const uint32_t *)
{
    return QOS_EA_ERR_INVALID;
}
qos_rc no_add(const if_info *)
{
    return QOS_EA_ERR_INVALID;
}
qos_ea_pl_mod_ops pl_mod_ops = {no_remove, no_add};

void release_entry(if_info *e)
{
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

// The member handles of a bundle target by slot: the bundle's database entry names them as the
// interface manager last listed them; without one, the member records do. The per-NP records
// of an NP-virtual interface are not members: their ul_ifh is an NP number, no interface.
void member_slots(const if_qos *owner, uint32_t *ul_ifh)
{
    uint32_t kind = 0;
    if (owner->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE)
        kind = BSDB_KIND_BUNDLE_MAIN;
    else if (owner->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        kind = BSDB_KIND_BUNDLE_SUB;
    bsdb *db = nullptr;
    if (kind && bsdb_search_by_ifqos(kind, owner, 0, &db) == QOS_EA_OK && db) {
        static_assert(sizeof db->mbr_ifh == IF_INFO_UL_SLOTS * sizeof(uint32_t));
        std::memcpy(ul_ifh, db->mbr_ifh, sizeof db->mbr_ifh);
        return;
    }
    for (const if_qos *m = qos_util_get_if_qos_list_head(); m != nullptr; m = m->next)
        if (m->ifh == owner->ifh && m->dir == owner->dir && m->ul_ifh != 0 &&
            m->ul_id < IF_INFO_UL_SLOTS && m->base_ifh == 0 && !m->is_all_np_virtual_interface)
            ul_ifh[m->ul_id] = m->ul_ifh;
}

// Queues every target of `record` whose interface holds a record; returns the last failure.
qos_rc verify(plcy_tgt *record, uint32_t best_effort, const plcy_mp_word &mp)
{
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - num_targets %d modify_flags 0x%x",
                 int(record->num_targets), unsigned(record->modify_flags));
    qos_rc result = QOS_EA_OK;
    for (uint32_t i = 0; i < record->num_targets && record->targets; i++) {
        const plcy_target &t = record->targets[i];
        uint32_t dir = t.dir ? 1 : 0;
        if_qos *rec = nullptr;
        qos_policy_key key{mp.policy_type, mp.seq_id};
        if (qos_util_search_if_qos(t.ifh, 0, 0, dir, &rec, &key) != QOS_EA_OK || !rec) {
            // Nothing to re-apply: the interface lost its record since it was collected.
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no if_qos for ifh 0x%x dir %d, target skipped",
                         t.ifh, int(dir));
            continue;
        }
        uint32_t members[IF_INFO_UL_SLOTS] = {};
        member_slots(rec, members);
        result = insert_if_info_into_db(t.ifh, rec->mapped_ift, rec->ancp_bw_configured, members,
                                        rec->intf_kbps_configured, dir, record->phd, rec->init_data,
                                        nullptr, rec->valid_subscriber_parent, 0, &mp);
        if (result != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - INSERT_IF_INFO_INTO_DB failed for ifh 0x%x: %s",
                         t.ifh, cerr_strerror(result));
            if (!best_effort)
                return result;
        }
    }
    return result;
}

// Removes every queued interface, then adds each again; an add that fails leaves the interface
// as a placeholder shown inconsistent with its configuration.
qos_rc apply(uint32_t best_effort)
{
    if (!qos_ea_is_prm_uidb_np_up()) {
        for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
            if (best_effort)
                create_dummy_if_qos_for_if_info(e);
        return best_effort ? QOS_EA_OK : QOS_RC_AGAIN;
    }
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e)) {
        const uint32_t key[2] = {e->mp_word.policy_type, e->mp_word.seq_id};
        qos_rc rc = pl_mod_ops.remove_target(e->ifh, e->dir, key);
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Remove caps for ifh 0x%x direction %d: %s",
                     e->ifh, int(e->dir), cerr_strerror(rc));
    }
    qos_rc result = QOS_EA_OK;
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e)) {
        qos_rc rc = pl_mod_ops.add_target(e);
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Add caps for ifh 0x%x direction %d: %s", e->ifh,
                     int(e->dir), cerr_strerror(rc));
        if (rc == QOS_EA_OK)
            continue;
        result = rc;
        if (!best_effort)
            return rc;
        create_dummy_if_qos_for_if_info(e);
    }
    return result;
}

void close_batch()
{
    free_all_if_info_in_db();
    batch_size = 0;
    qos_ea_sm_action(QOS_EA_EV_MODIFY_DONE, qos_ea_get_state());
}

} // namespace

void qos_ea_pl_mod_set_ops(const qos_ea_pl_mod_ops *ops)
{
    pl_mod_ops = ops ? *ops : qos_ea_pl_mod_ops{no_remove, no_add};
}

// ---- Modification queue -----------------------------------------------------------------------

void init_if_info_db()
{
    queue_init(&if_info_db, IF_INFO_DB_LIMIT);
}

qos_rc insert_if_info_into_db(uint32_t ifh, uint32_t mapped_ift, uint32_t ancp_kbps,
                              const uint32_t *ul_ifh, uint32_t intf_kbps, uint32_t dir,
                              void *pmap_hd, const uint8_t *init_data,
                              qos_ea_caps_tgt_info *target_info, uint8_t subscriber_parent,
                              uint8_t rate_only, const plcy_mp_word *mp)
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
    qos_rc rc = ul_ifh ? fill_members(e, ul_ifh) : QOS_EA_OK;
    if (rc == QOS_EA_OK) {
        std::memcpy(e->init_data, init_data, sizeof(e->init_data));
        // The queue's limit bounds one batch: a target past it is refused, never dropped unseen.
        if (queue_enqueue(&if_info_db, e))
            return QOS_EA_OK;
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_info_db full (%u), ifh 0x%x dir %d not queued",
                     IF_INFO_DB_LIMIT, ifh, int(dir));
        rc = QOS_RC_NO_MEMORY;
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
    while (entry) {
        if_info *next = pl_mod_if_info_db_get_next(entry);
        (void)queue_unqueue(&if_info_db, entry);
        release_entry(entry);
        entry = next;
    }
}

void free_all_if_info_in_db()
{
    while (auto *e = static_cast<if_info *>(queue_dequeue(&if_info_db)))
        release_entry(e);
}

void create_dummy_if_qos_for_if_info(const if_info *entry)
{
    create_dummy_if_qos(entry->ifh, entry->dir ? 1 : 0,
                        reinterpret_cast<const qos_ea_init_data_hdr *>(entry->init_data),
                        entry->mapped_ift);
}

// ---- Transaction ------------------------------------------------------------------------------

qos_rc pl_mod_func(uint32_t tid, plcy_tgt *record, uint32_t action, char *, uint32_t,
                   uint32_t best_effort, uint32_t flags, uint32_t internal, uint32_t,
                   plcy_mp_word mp_word)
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
            if (!qos_ea_state_is_in_sync())
                return QOS_RC_AGAIN;
            qos_ea_sm_action(QOS_EA_EV_MODIFY_START, state);
            batch_num = 0;
            init_if_info_db();
        }
        batch_size++;
        rc = record ? verify(record, best_effort, mp_word) : QOS_EA_ERR_INVALID;
        break;
    case PL_MOD_ACTION_ABORT:
        if (batch_size > 0 && --batch_size == 0) {
            free_all_if_info_in_db();
            qos_ea_sm_action(QOS_EA_EV_MODIFY_DONE, qos_ea_get_state());
        }
        break;
    case PL_MOD_ACTION_APPLY:
        if (++batch_num == batch_size)
            rc = apply(best_effort);
        break;
    case PL_MOD_ACTION_APPLY_AGAIN:
        if (++batch_num == 2 * batch_size) {
            rc = apply(best_effort);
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
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMOD_STAGE, action, uint32_t(batch_size),
                 uint32_t(batch_num), rc);
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - returns %s", cerr_strerror(rc));
    return rc;
}

void mark_n_sweep_hash_iterate(void *data, uint16_t, const void *, void *stage_ptr)
{
    auto *record = static_cast<plcy_tgt *>(data);
    uint32_t stage = *static_cast<const uint32_t *>(stage_ptr);
    if (stage == PL_MOD_ACTION_VERIFY)
        record->num_targets = record->curr_tgts; // present exactly the filled targets
    char err[256] = {};
    (void)pl_mod_func(0, record, stage, err, 0, 1, 0, 1, 0, record->mp_word);
    if (stage == PL_MOD_ACTION_END) {
        std::free(record->targets);
        record->targets = nullptr;
        record->num_targets = 0;
        record->curr_tgts = 0;
    }
}

void plcy_tgt_hash_mark_n_sweep(plcy_tgt_hash *table)
{
    iir_eor = 1;
    uint32_t stage = PL_MOD_ACTION_VERIFY;
    (void)plcy_tgt_hash_iterate(table, mark_n_sweep_hash_iterate, &stage);
    // Only a batch that opened holds the agent in a modification state: otherwise the end stage
    // would never bring it back to In sync.
    if (qos_ea_get_state() == QOS_EA_ST_MDF_ALL_UP)
        qos_ea_set_state(QOS_EA_ST_MDF_IIR_DOWN);
    iir_eor = 0;
    stage = PL_MOD_ACTION_APPLY;
    (void)plcy_tgt_hash_iterate(table, mark_n_sweep_hash_iterate, &stage);
    stage = PL_MOD_ACTION_END;
    (void)plcy_tgt_hash_iterate(table, mark_n_sweep_hash_iterate, &stage);
}
