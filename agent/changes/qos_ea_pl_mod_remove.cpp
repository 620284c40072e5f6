// The removal side of a policy modification: the removal of one target by its mapped kind, both
// sequences of a dual-policy interface, the service-accounting bookkeeping of subscribers, and
// the cleanup that gives up on a target without leaving it half programmed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/changes/qos_ea_pl_mod_int.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/intf_query.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_db.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_PMOD_CLEANUP = 0x906310;      // (ifh, dir, mapped kind, result)
constexpr uint32_t TR_PMOD_APPLY_REMOVE = 0x906311; // (ifh, dir, mapped kind, result)
constexpr uint32_t TR_PMOD_ACCT = 0x906312;         // (ifh, dir, result)
constexpr uint32_t POLICY_TYPE_FOUND = 1;
constexpr uint64_t SEQ1_CONFIGURED = 0x2;
constexpr uint64_t SEQ2_CONFIGURED = 0x4;
constexpr uint32_t ACCT_MODE_ADDED = 2;
constexpr uint32_t ACCT_MODE_REMOVED = 4;
constexpr int SEV_WARNING = 4;

qos_ea_pl_mod_ops pl_mod_ops{};

const qos_ea_init_data_hdr *header_of(const if_qos *rec)
{
    return reinterpret_cast<const qos_ea_init_data_hdr *>(rec->init_data);
}

bool is_subscriber_kind(uint32_t kind)
{
    return kind == TSR_PM_MAPPED_IFT_SUBSCRIBER || kind == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           kind == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

qos_target target_of(uint32_t ifh, uint32_t dir)
{
    qos_target t{};
    t.ifh = ifh;
    t.caps = dir;
    return t;
}

serv_acct_stats_id_list *new_acct_list()
{
    auto *list =
        static_cast<serv_acct_stats_id_list *>(std::calloc(1, sizeof(serv_acct_stats_id_list)));
    if (!list)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - calloc failed for statsList\n");
    return list;
}

void free_acct_list(serv_acct_stats_id_list *list)
{
    std::free(list->added_ids);
    std::free(list->removed_ids);
    std::free(list);
}

// Hangs `list` on the record when it names a service, else releases it.
void keep_acct_list(if_qos *rec, serv_acct_stats_id_list *list, uint8_t count)
{
    if (count)
        rec->service_acct_list = list;
    else
        free_acct_list(list);
}

} // namespace

void qos_ea_pl_mod_set_ops(const qos_ea_pl_mod_ops *ops)
{
    pl_mod_ops = ops ? *ops : qos_ea_pl_mod_ops{};
}

const qos_ea_pl_mod_ops &qos_ea_pl_mod_get_ops()
{
    return pl_mod_ops;
}

uint32_t pl_mod_known_kind(uint32_t ifh, uint32_t kind)
{
    if (kind != TSR_PM_MAPPED_IFT_NONE && kind <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return kind;
    ifh_info_t info{};
    if (ifh_info(ifh, &info) != QOS_EA_OK)
        return kind;
    return info.pm_type;
}

qos_rc pl_mod_remove_by_kind(uint32_t kind, uint32_t ifh, uint32_t parent, uint32_t dir,
                             const uint32_t *key)
{
    const qos_ea_pl_mod_ops &o = pl_mod_ops;
    switch (kind) {
    case TSR_PM_MAPPED_IFT_BUNDLE:
        return qos_ea_pl_mod_call(o.caps_remove_bundle_int, ifh, 0u, dir, key);
    case TSR_PM_MAPPED_IFT_TUNNEL:
    case TSR_PM_MAPPED_IFT_BVI_MAIN:
        return qos_ea_pl_mod_call(o.caps_remove_all_np_virtual_int, ifh, 0u, dir);
    case TSR_PM_MAPPED_IFT_MAIN:
    case TSR_PM_MAPPED_IFT_IFLX:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_MAIN:
        return qos_ea_pl_mod_call(o.caps_remove_int, ifh, 0u, dir, key);
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_SUB:
        return qos_ea_pl_mod_call(o.caps_remove_subint, ifh, parent, dir, 0u, key);
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
        return qos_ea_pl_mod_call(o.caps_remove_bundle_subint, ifh, parent, dir, 0u, key);
    case TSR_PM_MAPPED_IFT_SUBSCRIBER:
        return qos_ea_pl_mod_call(o.caps_remove_subint, ifh, parent, dir, 1u, nullptr);
    case TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER:
        return qos_ea_pl_mod_call(o.caps_remove_bundle_subint, ifh, parent, dir, 1u, nullptr);
    case TSR_PM_MAPPED_IFT_PWHE:
        return qos_ea_pl_mod_call(o.caps_remove_pwhe_main_int, ifh, dir);
    case TSR_PM_MAPPED_IFT_PWHE_SUB:
        return qos_ea_pl_mod_call(o.caps_remove_pwhe_sub_int, ifh, parent, dir, 0u);
    case TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER:
        return qos_ea_pl_mod_call(o.caps_remove_pwhe_sub_int, ifh, parent, dir, 1u);
    default:
        return QOS_EA_ERR_INVALID;
    }
}

void pl_mod_internal_error()
{
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Internal error. Restarting to recover....");
    std::exit(1);
}

void pl_mod_leave_placeholder(uint32_t ifh, uint32_t dir, const uint8_t *init_data,
                              uint32_t mapped_kind)
{
    create_dummy_if_qos(ifh, dir, reinterpret_cast<const qos_ea_init_data_hdr *>(init_data),
                        mapped_kind);
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, nullptr) != QOS_EA_OK || !rec ||
        rec->instance_type != IF_QOS_INSTANCE_DUMMY)
        return; // a record of the interface stayed: nothing new to tell
    char text[96];
    std::snprintf(text, sizeof text, "Policy modification failed on ifh 0x%x direction %u.", ifh,
                  dir);
    tarn_errmsg(&tarn_msg_rec_qos_ea_modify_failed, SEV_WARNING, text);
}

// ---- Subscriber service accounting ------------------------------------------------------------

qos_rc pl_mod_process_service_deactivate(if_qos *rec, const qos_target *target,
                                         const void *new_pmap_hd)
{
    serv_acct_stats_id_list *list = new_acct_list();
    if (!list)
        return QOS_RC_NO_MEMORY;
    const uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    bool readd = (rec->flags & remove_add) == remove_add;
    int rc = readd ? plclnt_get_statsid_status(nullptr, new_pmap_hd, target, list, ACCT_MODE_ADDED)
                   : plclnt_get_statsid_status(rec->policy_handle, new_pmap_hd, target, list,
                                               ACCT_MODE_REMOVED);
    if (rc != 0) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMOD_ACCT, rec->ifh, rec->dir, uint32_t(rc));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - plclnt_get_statsid_status() call failed rc:%s\n",
                     cerr_strerror(uint32_t(rc)));
        free_acct_list(list);
        return uint32_t(rc);
    }
    // A list hung before (an earlier failed round) is replaced, not leaked.
    if (rec->service_acct_list)
        free_acct_list(static_cast<serv_acct_stats_id_list *>(rec->service_acct_list));
    rec->service_acct_list = nullptr;
    keep_acct_list(rec, list, readd ? list->num_added : list->num_removed);
    return QOS_EA_OK;
}

// ---- Removal of one target --------------------------------------------------------------------

qos_rc pl_mod_func_apply_remove(uint32_t ifh, uint32_t dir, plcy_mp_word mp)
{
    if_qos *rec = nullptr;
    qos_policy_key key{mp.policy_type, mp.seq_id};
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, &key) != QOS_EA_OK || !rec)
        return QOS_EA_OK;
    if (is_subscriber_kind(rec->mapped_ift) && !rec->service_acct_list) {
        serv_acct_stats_id_list *list = new_acct_list();
        if (!list)
            return QOS_RC_NO_MEMORY;
        qos_target t = target_of(ifh, dir);
        int rc =
            plclnt_get_statsid_status(rec->policy_handle, nullptr, &t, list, ACCT_MODE_REMOVED);
        if (rc != 0) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - plclnt_get_statsid_status() call failed rc:%s\n",
                         cerr_strerror(uint32_t(rc)));
            free_acct_list(list);
            return QOS_EA_OK;
        }
        keep_acct_list(rec, list, list->num_removed);
    }
    uint32_t kind = pl_mod_known_kind(ifh, rec->mapped_ift);
    const uint32_t word[2] = {mp.policy_type, mp.seq_id};
    qos_rc rc = pl_mod_remove_by_kind(kind, ifh, header_of(rec)->parent_ifhandle, dir, word);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMOD_APPLY_REMOVE, ifh, dir, kind, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - caps remove %d failed: %s", int(kind),
                     cerr_strerror(rc));
    }
    return rc;
}

qos_rc pl_mod_func_remove(uint32_t ifh, uint32_t dir, if_info *entry)
{
    uint32_t type = 0;
    uint64_t seq_bits = 0;
    if (qos_ea_get_policy_type_and_info(ifh, dir, &type, &seq_bits) != POLICY_TYPE_FOUND ||
        type != 1)
        return pl_mod_func_apply_remove(ifh, dir, plcy_mp_word{0, 0});

    if (entry && qos_ea_is_both_sequences_applied(ifh, dir))
        entry->both_seq_applied = 1;
    char names[2][QOS_POLICY_NAME_SIZE] = {};
    qos_rc rc = QOS_EA_OK;
    for (uint32_t seq = 1; seq <= 2; seq++) {
        if (!(seq_bits & (seq == 1 ? SEQ1_CONFIGURED : SEQ2_CONFIGURED)))
            continue;
        if_qos *rec = nullptr;
        qos_policy_key key{1, seq};
        if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, &key) == QOS_EA_OK && rec) {
            std::snprintf(names[seq - 1], sizeof names[seq - 1], "%s", rec->policy_name);
            if (entry) {
                void *&slot = entry->mp_word.seq_id == seq ? entry->pmap_hd : entry->other_pmap_hd;
                // The entry's own sequence keeps the new handle the verify queued.
                if (entry->mp_word.seq_id != seq || !slot)
                    slot = rec->policy_handle;
            }
        }
        rc = pl_mod_func_apply_remove(ifh, dir, plcy_mp_word{1, seq});
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         seq == 1 ? "%s - Failed to remove sequence_id 1 policy from ifh %x"
                                  : "%s - Failed to remove sequence_id 2 policy from ifh %x",
                         ifh);
    }
    if (!names[0][0] || !names[1][0])
        return rc;
    rc = qos_ea_remove_update_seq1_seq2_mapping_entry(names[0], names[1]);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Failed to remove seq1: %s seq2: %s mapping hash entry ", names[0],
                     names[1]);
    return rc;
}

// ---- Cleanup ----------------------------------------------------------------------------------

uint32_t pl_mod_target_mapped_kind(const if_qos *rec)
{
    const qos_ea_init_data_hdr *hdr = header_of(rec);
    return qos_ea_get_mapped_intf_type(
        rec->ifh, hdr->parent_intf_type, hdr->intf_type, rec->intf_flags & IF_QOS_INTF_SATELLITE,
        rec->intf_flags & IF_QOS_INTF_BASE_GIVEN, qos_ea_is_pwhe_subint_pm_type(rec->mapped_ift),
        rec->base_ifh);
}

void verify_best_effort_cleanup(if_qos *rec, uint32_t mapped_kind)
{
    uint32_t ifh = rec->ifh, dir = rec->dir ? 1 : 0;
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Creating dummy if_qos for ifh 0x%x", ifh);
    uint8_t hdr[QOS_INIT_DATA_SIZE];
    std::memcpy(hdr, rec->init_data, sizeof hdr);
    const uint32_t word[2] = {rec->policy_type, rec->seq_id};
    uint32_t parent = header_of(rec)->parent_ifhandle;
    // Kind 0 and kinds above 16 have no routine: nothing is programmed to take off.
    qos_rc rc =
        mapped_kind == TSR_PM_MAPPED_IFT_NONE || mapped_kind > TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER
            ? QOS_EA_OK
            : pl_mod_remove_by_kind(mapped_kind, ifh, parent, dir, word);
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMOD_CLEANUP, ifh, dir, mapped_kind, rc);
    if (!qos_ea_is_prm_uidb_np_up())
        return; // the crash handling finishes the removal once the servers are back
    if (rc != QOS_EA_OK)
        pl_mod_internal_error();
    pl_mod_leave_placeholder(ifh, dir, hdr, mapped_kind);
}

void remove_all_if_qos_in_tgt_info(const plcy_tgt *record, plcy_mp_word mp)
{
    for (uint32_t i = 0; record->targets && i < record->num_targets; i++) {
        const plcy_target &t = record->targets[i];
        uint32_t dir = t.dir ? 1 : 0;
        if_qos *rec = nullptr;
        qos_policy_key key{mp.policy_type, mp.seq_id};
        if (qos_util_search_if_qos(t.ifh, 0, 0, dir, &rec, &key) != QOS_EA_OK || !rec) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Internal error. Unable to show interface 0x%x as havingstate "
                         "inconsistent with config",
                         t.ifh);
            continue;
        }
        if (rec->instance_type == IF_QOS_INSTANCE_DUMMY)
            continue; // shown inconsistent already
        uint32_t kind = pl_mod_known_kind(rec->ifh, pl_mod_target_mapped_kind(rec));
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - intf_pm_type %d", int(kind));
        verify_best_effort_cleanup(rec, kind);
    }
}
