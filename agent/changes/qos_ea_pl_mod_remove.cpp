// The removal side of a policy modification: the removal of one target by its mapped kind, both
// sequences of a dual-policy interface, the service-accounting bookkeeping of subscribers, and
// the cleanup that gives up on a target without leaving it half programmed.
#include <algorithm>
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
#include "agent/core/qos_ea_store_error.h"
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

constexpr uint32_t TR_PMOD_CLEANUP = 0x906310;      // (ifh, dir, mapped_kind, rc)
constexpr uint32_t TR_PMOD_APPLY_REMOVE = 0x906311; // (ifh, dir, mapped_kind, rc)
constexpr uint32_t TR_PMOD_ACCT = 0x906312;         // (ifh, dir, rc)
constexpr uint32_t POLICY_TYPE_FOUND = 1;
constexpr uint64_t SEQ1_CONFIGURED = 0x2;
constexpr uint64_t SEQ2_CONFIGURED = 0x4;
constexpr uint32_t ACCT_MODE_ADDED = 2;
constexpr uint32_t ACCT_MODE_REMOVED = 4;
constexpr int SEV_ERROR = 3;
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

// The policy one half of a classification-plus-queuing pair runs.
struct pair_half {
    char name[QOS_POLICY_NAME_SIZE];
    void *handle;
};

void read_pair_halves(uint32_t ifh, uint32_t dir, pair_half halves[2])
{
    for (uint32_t seq = 1; seq <= 2; seq++) {
        pair_half &h = halves[seq - 1];
        h = {};
        if_qos *q = nullptr;
        qos_policy_key key{1, seq};
        if (qos_util_search_if_qos(ifh, 0, 0, dir, &q, &key) != QOS_EA_OK || !q)
            continue;
        std::snprintf(h.name, sizeof h.name, "%s", q->policy_name);
        h.handle = q->policy_handle;
    }
}

// A removal within a modification keeps the policy reference of what it takes off, for the add
// that follows. The placeholder of a pair takes over the reference of the policy its header
// names; the other half's goes here.
void release_other_half(uint32_t ifh, uint32_t dir, const pair_half halves[2],
                        const uint8_t *init_data)
{
    if (!qos_ea_state_is_modify_in_progress())
        return; // the removals gave back both
    char kept[QOS_POLICY_NAME_SIZE] = {};
    im_policy_name_copy(kept, sizeof kept,
                        reinterpret_cast<const qos_ea_init_data_hdr *>(init_data));
    bool taken_over = false;
    for (uint32_t i = 0; i < 2; i++) {
        const pair_half &h = halves[i];
        if (!h.name[0])
            continue;
        if (!taken_over && std::strcmp(h.name, kept) == 0) {
            taken_over = true;
            continue;
        }
        qos_target t = target_of(ifh, dir);
        int rc = h.handle ? qos_client_free_policy_hd(h.name, h.handle, &t, nullptr)
                          : int(QOS_RC_NOT_FOUND);
        if (rc == int(QOS_RC_NOT_FOUND))
            (void)qos_client_free_policy(h.name, &t, nullptr);
    }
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

const qos_ea_kind_ops *pl_mod_kind_ops(uint32_t kind)
{
    return pl_mod_ops.kind_ops ? pl_mod_ops.kind_ops(kind) : nullptr;
}

qos_rc pl_mod_remove_by_kind(uint32_t kind, uint32_t ifh, uint32_t parent, uint32_t dir,
                             const uint32_t *key)
{
    const qos_ea_kind_ops *ops = pl_mod_kind_ops(kind);
    if (!ops)
        return QOS_EA_ERR_INVALID;
    qos_ea_kind_remove_call c;
    c.ifh = ifh;
    c.parent = parent;
    c.dir = dir;
    // A subscriber is removed by its interface alone, whatever word it was queued under.
    c.key = is_subscriber_kind(kind) ? nullptr : key;
    return qos_ea_pl_mod_call(ops->remove, c);
}

void pl_mod_internal_error(uint32_t ifh, uint32_t dir, qos_rc rc)
{
    // Said where an operator looks first: an exit that only the debug trace explains looks like
    // a crash, and one that repeats at every start like a loop.
    char text[256];
    std::snprintf(text, sizeof text,
                  "Policy modification: ifh 0x%x direction %u could not be taken off the card "
                  "(%s); the agent exits so that its restart rebuilds the card from its checkpoint",
                  ifh, dir, cerr_strerror(rc));
    tarn_errmsg(&tarn_msg_rec_qos_ea_modify_failed, SEV_ERROR, text);
    std::fprintf(stderr, "korvane: %s\n", text);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Internal error. Restarting to recover....");
    std::exit(1);
}

void pl_mod_pwhe_member_list(const qos_ea_caps_tgt_info *t, uint32_t *slots)
{
    for (uint32_t k = 0, n = 0; k < t->mbr_count && t->member_info; k++)
        if (t->member_info[k].mbr_ifh && n < DUMMY_IF_QOS_MEMBER_SLOTS)
            slots[n++] = t->member_info[k].mbr_ifh;
}

bool pl_mod_placeholder_members(const if_qos *rec, uint32_t mapped_kind, uint32_t *slots)
{
    if (mapped_kind == TSR_PM_MAPPED_IFT_PWHE || mapped_kind == TSR_PM_MAPPED_IFT_PWHE_SUB ||
        mapped_kind == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
        // The members in the entry's order, as the modification attaches them.
        const bool main = mapped_kind == TSR_PM_MAPPED_IFT_PWHE;
        const uint32_t pwhe_ifh = main ? rec->ifh : header_of(rec)->parent_ifhandle;
        const uint32_t dir = rec->dir ? 1 : 0;
        pwhe_db_t *db = nullptr;
        qos_ea_caps_tgt_info *t = nullptr;
        if (qos_ea_pwhe_db_search(pwhe_ifh, dir, &db) != QOS_EA_OK || !db ||
            qos_ea_create_target_info(pwhe_ifh, main ? 0 : rec->ifh, dir, db, &t, 0, nullptr) !=
                QOS_EA_OK ||
            !t)
            return false;
        pl_mod_pwhe_member_list(t, slots);
        qos_ea_free_target_info(t);
        return true;
    }
    if (mapped_kind != TSR_PM_MAPPED_IFT_BUNDLE && mapped_kind != TSR_PM_MAPPED_IFT_BUNDLE_SUB &&
        mapped_kind != TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER)
        return false;
    pl_mod_member_slots(rec, slots);
    return std::any_of(slots, slots + DUMMY_IF_QOS_MEMBER_SLOTS, [](uint32_t m) { return m != 0; });
}

void pl_mod_leave_placeholder(uint32_t ifh, uint32_t dir, const uint8_t *init_data,
                              uint32_t mapped_kind, const uint32_t *members)
{
    create_dummy_if_qos(ifh, dir, reinterpret_cast<const qos_ea_init_data_hdr *>(init_data),
                        mapped_kind);
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(ifh, 0, 0, dir, &rec, nullptr) != QOS_EA_OK || !rec ||
        rec->instance_type != IF_QOS_INSTANCE_DUMMY)
        return; // a record of the interface stayed: nothing new to tell
    if (members)
        dummy_if_qos_keep_members(ifh, dir, members);
    dummy_if_qos_left_by_modification(ifh, dir);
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
    qos_rc failed = QOS_EA_OK; // the first removal that failed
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
        qos_rc rc = pl_mod_func_apply_remove(ifh, dir, plcy_mp_word{1, seq});
        if (rc == QOS_EA_OK)
            continue;
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     seq == 1 ? "%s - Failed to remove sequence_id 1 policy from ifh %x"
                              : "%s - Failed to remove sequence_id 2 policy from ifh %x",
                     ifh);
        if (failed == QOS_EA_OK)
            failed = rc;
    }
    qos_rc rc = QOS_EA_OK;
    if (names[0][0] && names[1][0]) {
        rc = qos_ea_remove_update_seq1_seq2_mapping_entry(names[0], names[1]);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Failed to remove seq1: %s seq2: %s mapping hash entry ", names[0],
                         names[1]);
    }
    // A half that stayed is what the caller must hear of: the add would put both halves over it.
    return failed != QOS_EA_OK ? failed : rc;
}

// ---- Cleanup ----------------------------------------------------------------------------------

namespace
{

// Both halves of the pair of (ifh, dir) that `halves` names, by `kind`, and the pair's mapping;
// 0 or the first failure.
qos_rc remove_pair(uint32_t kind, uint32_t ifh, uint32_t parent, uint32_t dir,
                   const pair_half halves[2])
{
    qos_rc failed = QOS_EA_OK;
    for (uint32_t seq = 1; seq <= 2; seq++) {
        if (!halves[seq - 1].name[0])
            continue;
        const uint32_t word[2] = {1, seq};
        qos_rc rc = pl_mod_remove_by_kind(kind, ifh, parent, dir, word);
        if (rc != QOS_EA_OK && failed == QOS_EA_OK)
            failed = rc;
    }
    if (halves[0].name[0] && halves[1].name[0])
        (void)qos_ea_remove_update_seq1_seq2_mapping_entry(halves[0].name, halves[1].name);
    return failed;
}

} // namespace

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
    uint32_t members[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    const bool has_members = pl_mod_placeholder_members(rec, mapped_kind, members);
    // One half of a classification-plus-queuing pair is no configuration of its own (marking
    // with no queuing behind it, or the reverse): both go, and one placeholder stands for the
    // pair.
    bool pair = rec->policy_type == 1;
    pair_half halves[2] = {};
    if (pair)
        read_pair_halves(ifh, dir, halves);
    qos_rc rc = QOS_EA_OK;
    // Kind 0 and kinds above 16 have no routine: nothing is programmed to take off.
    if (mapped_kind == TSR_PM_MAPPED_IFT_NONE || mapped_kind > TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        rc = QOS_EA_OK;
    else if (pair)
        rc = remove_pair(mapped_kind, ifh, parent, dir, halves);
    else
        rc = pl_mod_remove_by_kind(mapped_kind, ifh, parent, dir, word);
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMOD_CLEANUP, ifh, dir, mapped_kind, rc);
    if (!qos_ea_is_prm_uidb_np_up())
        return; // the crash handling finishes the removal once the servers are back
    if (qos_ea_is_store_error(rc)) {
        // A full or read-only disk is no internal error: the target keeps what its removal
        // left, and the edit's answer names the failure.
        qos_ea_log_store_failure("policy modification", rc);
        return;
    }
    if (rc != QOS_EA_OK)
        pl_mod_internal_error(ifh, dir, rc);
    pl_mod_leave_placeholder(ifh, dir, hdr, mapped_kind, has_members ? members : nullptr);
    if (pair)
        release_other_half(ifh, dir, halves, hdr);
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
