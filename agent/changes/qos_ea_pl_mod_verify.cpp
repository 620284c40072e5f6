// The verify stage of a policy modification: every target of a changed policy is checked and
// queued in `if_info_db` for the apply stage.
#include <cstring>

#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/intf_kind.h"

namespace
{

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
} // namespace

qos_rc pl_mod_func_verify(uint32_t, plcy_tgt *record, char *, uint32_t, uint32_t best_effort,
                          uint32_t, uint32_t, uint32_t, plcy_mp_word mp)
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
