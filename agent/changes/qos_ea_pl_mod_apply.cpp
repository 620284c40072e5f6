// The apply stage of a policy modification: every queued target first loses its configuration
// (a target whose policy changed only in its rates keeps it and has its rates reprogrammed in
// place), then every removed target is attached again with the new policy. A target that cannot
// take the new policy is left as a placeholder shown inconsistent with the configuration. The
// attach again builds the attach request of the queued target once and hands it to its kind.
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/changes/qos_ea_pl_mod_int.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/core/qos_ea_store_error.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/policy_records.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh_port.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_client/qos_client_modify.h"

namespace
{

constexpr uint32_t TR_PMOD_REMOVE = 0x906315; // (ifh, dir, mapped_kind, rc)
constexpr uint32_t TR_PMOD_ADD = 0x906316;    // (ifh, dir, mapped_kind, rc)
constexpr uint32_t TR_PMOD_RATE = 0x906317;   // (ifh, ul_ifh, dir, rc)
constexpr uint32_t BW_CAUSE_INTF = 1;
constexpr uint32_t CHKSUM_BYTES = 16;
constexpr uint16_t IFT_SATELLITE_A = 89;
constexpr uint16_t IFT_SATELLITE_B = 90;
constexpr uint16_t REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;

const qos_ea_init_data_hdr *header_of(const void *init_data)
{
    return static_cast<const qos_ea_init_data_hdr *>(init_data);
}

qos_target target_of(uint32_t ifh, uint32_t dir)
{
    qos_target t{};
    t.ifh = ifh;
    t.caps = dir;
    return t;
}

bool servers_up()
{
    return qos_ea_is_prm_uidb_np_up() != 0;
}

bool is_satellite_type(uint16_t t)
{
    return t == IFT_SATELLITE_A || t == IFT_SATELLITE_B;
}

bool is_subscriber_kind(uint32_t kind)
{
    return kind == TSR_PM_MAPPED_IFT_SUBSCRIBER || kind == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER ||
           kind == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// Kinds whose interface may carry a classification-plus-queuing pair.
bool takes_policy_pairs(uint32_t kind)
{
    switch (kind) {
    case TSR_PM_MAPPED_IFT_BUNDLE:
    case TSR_PM_MAPPED_IFT_MAIN:
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_MAIN:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_SUB:
        return true;
    default:
        return false;
    }
}

bool is_subif_kind(uint32_t kind)
{
    return kind == TSR_PM_MAPPED_IFT_SUB || kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
           kind == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL || kind == TSR_PM_MAPPED_IFT_SAT_SUB;
}

void report_progress(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t index)
{
    if (!provide_plmgr_updates)
        return;
    qos_client_modify_status_t status{};
    status.index = index;
    (void)qos_client_modify_status(tid, 0, 1, 0, &status);
}

if_qos *target_record(const if_info *e)
{
    if_qos *q = nullptr;
    qos_policy_key key{e->mp_word.policy_type, e->mp_word.seq_id};
    if (qos_util_search_if_qos(e->ifh, 0, 0, e->dir, &q, &key) != QOS_EA_OK)
        return nullptr;
    return q;
}

bool is_pwhe_kind(uint32_t kind)
{
    return kind >= TSR_PM_MAPPED_IFT_PWHE && kind <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

void leave_placeholder(const if_info *e)
{
    // The members the entry named: its records, and maybe its bundle or PWHE entry, went with
    // the removal.
    uint32_t slots[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    static_assert(DUMMY_IF_QOS_MEMBER_SLOTS == IF_INFO_UL_SLOTS);
    const uint32_t *members = nullptr;
    if (is_pwhe_kind(e->mapped_ift) && e->target_info) {
        pl_mod_pwhe_member_list(e->target_info, slots);
        members = slots;
    } else if (e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE ||
               e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
               e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER) {
        members = e->ul_ifh;
    }
    pl_mod_leave_placeholder(e->ifh, e->dir ? 1 : 0, e->init_data, e->mapped_ift, members);
}

// A replayed attachment refused at its re-application (dummy_if_qos_reapply_refused()) is left
// without a placeholder, so nothing holds the reference its placeholder handed to the
// re-application any longer (a failed attach gives none back while a modification is in
// progress): it goes back here, by its version or else by name, and the interface holds nothing,
// as after a refused first attach. An interface that kept a record keeps the reference with it.
void give_back_refused_reference(const if_info *e)
{
    if_qos *left = nullptr;
    if (!e->pmap_hd ||
        (qos_util_search_if_qos(e->ifh, 0, 0, e->dir, &left, nullptr) == QOS_EA_OK && left))
        return;
    char name[QOS_POLICY_NAME_SIZE] = {};
    im_policy_name_copy(name, sizeof name, header_of(e->init_data));
    qos_target t = target_of(e->ifh, e->dir);
    int rc = qos_client_free_policy_hd(name, e->pmap_hd, &t, nullptr);
    if (rc == int(QOS_RC_NOT_FOUND))
        rc = qos_client_free_policy(name, &t, nullptr);
    if (rc != 0)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policy %s of ifh 0x%x dir %u not given back: %s", name,
                     e->ifh, e->dir, cerr_strerror(qos_rc(rc)));
}

// Leaves a placeholder for every entry from `first` up to `end` (excluded; null: the end of the
// queue). Rate-only entries keep their configuration and need none.
void leave_placeholders(if_info *first, const if_info *end)
{
    for (if_info *e = first; e && e != end; e = pl_mod_if_info_db_get_next(e))
        if (!e->is_rate_only_chages)
            leave_placeholder(e);
}

// ---- Rate-only update ---------------------------------------------------------------------------

struct rate_update {
    const if_info *e;
    if_qos *q; // the target's record
    bng_params params;
    uint8_t chksum[CHKSUM_BYTES];
    qos_rc store_rc = QOS_EA_OK; // the first store that could not be written
};

// Re-resolves `r` (the target's record, or one of its member records) at the bandwidths it is
// programmed with and reprograms it in place; a subscriber parent passes the new rates on.
void update_record(rate_update &u, if_qos *r, uint32_t intf_kbps, bool member)
{
    std::memcpy(r->policy_chksum, u.chksum, CHKSUM_BYTES);
    r->policy_handle = u.q->policy_handle;
    // This update is the re-application a replay's remove-and-add mark waits for.
    r->flags &= uint16_t(~REMOVE_AND_ADD);
    qos_rc rc =
        qos_ea_update_bw_change(r, nullptr, intf_kbps, r->ancp_bw_configured,
                                r->bundle_bw_programed, BW_CAUSE_INTF, 1, 1, u.params, &u.store_rc);
    if (rc != QOS_EA_OK) {
        if (u.store_rc == QOS_EA_OK && qos_ea_is_store_error(rc))
            u.store_rc = rc;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMOD_RATE, r->ifh, r->ul_ifh, r->dir, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_update_bw_change failed: ifh: %x ul_ifh: %x dir: %u new_bw: %u "
                     "error: %s",
                     r->ifh, r->ul_ifh, r->dir, intf_kbps, cerr_strerror(rc));
        return;
    }
    if (!u.q->valid_subscriber_parent)
        return;
    if (member)
        u.q->depth0_shaper_value = r->depth0_shaper_value;
    (void)qos_ea_update_subscribers(r, r->ul_ifh);
}

void update_member(rate_update &u, uint32_t member, uint32_t base)
{
    if_qos *r = nullptr;
    if (qos_util_search_if_qos(u.q->ifh, member, base, u.q->dir, &r, nullptr) != QOS_EA_OK || !r) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Remove caps for ifh 0x%x direction%d: no error",
                     u.q->ifh, int(u.q->dir));
        return;
    }
    update_record(u, r, r->intf_kbps_programed, true);
}

// The member records of a bundle's record: per satellite base interface for a satellite member.
void update_bundle_members(rate_update &u)
{
    uint32_t kind = u.e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUB ? BSDB_KIND_BUNDLE_SUB
                                                                    : BSDB_KIND_BUNDLE_MAIN;
    bsdb *db = nullptr;
    qos_rc rc = bsdb_search_by_ifqos(kind, u.q, 0, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %d. bsdb_search failed with rc %s", __LINE__,
                     cerr_strerror(rc));
        return;
    }
    if (!db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - No bsdb for ifh:0x%x, skip and move to next",
                     u.q->ifh);
        return;
    }
    for (uint32_t slot = 0; slot < IF_INFO_UL_SLOTS; slot++) {
        uint32_t member = db->mbr_ifh[slot];
        if (!member)
            continue;
        sat_base_info *sat = nullptr;
        if (qos_util_search_sat_base_info(member, u.q->dir, &sat) != QOS_EA_OK || !sat) {
            update_member(u, member, 0);
            continue;
        }
        for (uint32_t b = 0; b < IF_INFO_SAT_BASES; b++)
            if (sat->base_ifh[b])
                update_member(u, member, sat->base_ifh[b]);
    }
}

void rate_only_update_records(rate_update &u)
{
    const if_info *e = u.e;
    if_qos *q = u.q;
    // A record the replay marked for remove and add (a port under sub-interfaces that refer to
    // its fragments) is re-applied here, at the bandwidth the verify found: the one it was
    // programmed at may have changed while the agent was down.
    bool reapplied = (q->flags & REMOVE_AND_ADD) == REMOVE_AND_ADD;
    q->flags &= uint16_t(~REMOVE_AND_ADD);
    get_bng_params(q, q->init_data, &u.params);
    u.params.chgd |= BNG_RATE_ONLY_CHGD; // the values did not change: still walk
    // The record is to run the new version of the policy from now on.
    if (e->pmap_hd)
        q->policy_handle = e->pmap_hd;
    (void)plwkr_pmap_get_chk_sum_dep_obj2(q->policy_handle, u.chksum, nullptr, 1);
    std::memcpy(q->policy_chksum, u.chksum, CHKSUM_BYTES);

    const qos_ea_init_data_hdr *hdr = header_of(q->init_data);
    bool pwhe_sub = qos_ea_is_pwhe_subif_type(hdr->parent_intf_type, q->intf_type);
    if ((pwhe_sub || q->bndl) && q->ul_ifh == 0) {
        if (qos_rc rc = qos_ea_chkpt_save_if_qos(q); rc != QOS_EA_OK) {
            if (qos_ea_is_store_error(rc))
                u.store_rc = rc;
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos chkpt failed ifh 0x%x\n", q->ifh);
            return;
        }
    }
    if (q->sfrag_info == 2 && (q->port_shaper || q->has_l1_shaper)) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Copy Shaper Sfrag policy");
        uint32_t port_kbps = 0;
        if (qos_ea_get_port_bw(q->ifh, &port_kbps, q->dir, 0) != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_get_port_bw for 2 level sfrag failed ifh 0x%x\n", q->ifh);
            return;
        }
        qos_rc rc = qos_ea_update_bw_change(q, nullptr, port_kbps, 0, q->bundle_bw_programed,
                                            BW_CAUSE_INTF, 1, 1, u.params, &u.store_rc);
        if (rc != QOS_EA_OK && qos_ea_is_store_error(rc))
            u.store_rc = rc;
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_update_bw_change failed: ifh: %x ul_ifh: %x dir: %u new_bw: "
                         "%u error: %s",
                         q->ifh, q->ul_ifh, q->dir, port_kbps, cerr_strerror(rc));
        return;
    }
    if ((pwhe_sub || e->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) && q->ul_ifh == 0) {
        if (!e->target_info) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - target_info failed");
            return;
        }
        for (uint32_t i = 0; i < e->target_info->mbr_count; i++) {
            if_qos *m = e->target_info->member_info[i].mbr_if_qos;
            if (m)
                update_record(u, m, m->intf_kbps_programed, true);
            else
                qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                             "%s - rate only change for ifh 0x%x direction %d:no error", e->ifh,
                             int(e->dir));
        }
        return;
    }
    if (!q->bndl) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - ifh: 0x%x rate only change 2", q->ifh);
        update_record(u, q, reapplied ? e->intf_kbps : q->intf_kbps_programed, false);
        return;
    }
    update_bundle_members(u);
}

// A target whose policy changed only in its rates keeps its configuration: its rates are
// re-resolved with the new policy and reprogrammed in place. Failures are logged and the apply
// goes on, but for a store that could not be written (a full or read-only disk): that is
// returned, as a removal's would be, so that the modification fails there.
qos_rc rate_only_update(const if_info *e, if_qos *q)
{
    rate_update u{e, q, {}, {}};
    rate_only_update_records(u);
    return u.store_rc;
}

// ---- Order of the targets -----------------------------------------------------------------------

// Moves the subscriber lines among the queued targets to the tail (`to_tail`) or to the head,
// keeping their order and the others'. A line is removed before its parent and added after it:
// a line added first makes a placeholder parent, in whose way the parent's add then finds itself.
void move_subscriber_lines(bool to_tail)
{
    std::vector<if_info *> lines;
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
        if (is_subscriber_kind(e->mapped_ift))
            lines.push_back(e);
    for (if_info *e : lines)
        (void)queue_unqueue(&if_info_db, e);
    if (to_tail)
        for (if_info *e : lines)
            (void)queue_enqueue(&if_info_db, e);
    else
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            (void)queue_requeue(&if_info_db, *it);
}

// ---- Remove pass --------------------------------------------------------------------------------

// A PWHE target queued without its target record (its pin-down members) gets one while its
// configuration still names the members: the attach needs them.
void ensure_pwhe_target_info(if_info *e)
{
    if (!is_pwhe_kind(e->mapped_ift) || e->target_info)
        return;
    bool main = e->mapped_ift == TSR_PM_MAPPED_IFT_PWHE;
    uint32_t pwhe_ifh = main ? e->ifh : header_of(e->init_data)->parent_ifhandle;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, e->dir, &db);
    if (rc == QOS_EA_OK && db)
        rc = qos_ea_create_target_info(pwhe_ifh, main ? 0 : e->ifh, e->dir, db, &e->target_info, 0,
                                       nullptr);
    if (rc != QOS_EA_OK || !db)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - target_info failed");
}

// The member slots of a bundle target that the queued entry does not name are taken from the
// bundle's database while its configuration is still there: an entry made from the member
// records alone misses a member whose record an interrupted removal took before a restart.
void complete_bundle_members(if_info *e, const if_qos *q)
{
    uint32_t kind = 0;
    if (e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE)
        kind = BSDB_KIND_BUNDLE_MAIN;
    else if (e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUB ||
             e->mapped_ift == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER)
        kind = BSDB_KIND_BUNDLE_SUB;
    bsdb *db = nullptr;
    if (!kind || bsdb_search_by_ifqos(kind, q, 0, &db) != QOS_EA_OK || !db)
        return;
    for (uint32_t slot = 0; slot < IF_INFO_UL_SLOTS; slot++)
        if (!e->ul_ifh[slot])
            e->ul_ifh[slot] = db->mbr_ifh[slot];
}

qos_rc remove_entry(if_info *e, if_qos *q)
{
    uint32_t kind = e->mapped_ift;
    uint32_t parent = header_of(e->init_data)->parent_ifhandle;
    if (takes_policy_pairs(kind) || kind == TSR_PM_MAPPED_IFT_IFLX)
        return pl_mod_func_remove(e->ifh, e->dir, e);
    if (is_subscriber_kind(kind)) {
        qos_target t = target_of(e->ifh, e->dir);
        qos_rc rc = pl_mod_process_service_deactivate(q, &t, e->pmap_hd);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - pl_mod_process_service_deactivate() failed rc:%s\n",
                         cerr_strerror(rc));
    }
    if (kind == TSR_PM_MAPPED_IFT_NONE || kind > TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return 22;
    return pl_mod_remove_by_kind(kind, e->ifh, parent, e->dir, nullptr);
}

// Takes every queued target off (rate-only targets are updated in place instead). Returns 0, or
// 11 with the outcome {2, entry} when the servers went down, or a store's code with the outcome
// {1, entry} when a removal or an update in place could not be written.
qos_rc remove_pass(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t best_effort,
                   pl_mod_apply_outcome *outcome)
{
    if_info *first = pl_mod_if_info_db_get_next(nullptr);
    for (if_info *e = first; e; e = pl_mod_if_info_db_get_next(e)) {
        event_serve_control(); // "ping" and "ready" asked meanwhile are answered
        report_progress(tid, provide_plmgr_updates, 0);
        if_qos *q = target_record(e);
        if (!q || !q->policy_handle) {
            qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                         "%s - Remove caps for ifh 0x%x direction %d:no error", e->ifh,
                         int(e->dir));
            continue;
        }
        ensure_pwhe_target_info(e);
        complete_bundle_members(e, q);
        qos_rc rc = QOS_EA_OK;
        if (e->is_rate_only_chages) {
            rc = rate_only_update(e, q);
        } else {
            rc = remove_entry(e, q);
            qos_ea_trace(rc ? qos_ea_ltrace_w_ctx : pmod_ltrace, TR_PMOD_REMOVE, e->ifh, e->dir,
                         e->mapped_ift, rc);
        }
        bool up = servers_up();
        if (e->is_rate_only_chages && (rc == QOS_EA_OK || !up))
            continue;
        if (rc == QOS_EA_OK && up)
            continue;
        if (up && qos_ea_is_store_error(rc)) {
            // A store that cannot be written (a full or read-only disk) is no internal error: a
            // restart would meet the same disk. The modification fails at this target; those
            // taken off before it hold placeholders, as after a failed add.
            qos_ea_log_store_failure("policy modification", rc);
            if (best_effort)
                leave_placeholders(first, e);
            *outcome = {1, e};
            return rc;
        }
        if (up)
            pl_mod_internal_error(e->ifh, e->dir, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - EA is not ready");
        if (best_effort)
            leave_placeholders(first, e);
        *outcome = {2, e};
        return QOS_RC_AGAIN;
    }
    return QOS_EA_OK;
}

// ---- Add pass -----------------------------------------------------------------------------------

// What one attach hands to the routine of its kind.
struct attach_args {
    const if_info *e;
    void *policy;
    multi_policy_info *mpi;
    uint32_t flags;
    uint32_t bw_kbps;
    subscriber_info *sub;
};

// The records a queued PWHE target record names are gone with the removal: the attach makes new
// ones.
void forget_removed_records(qos_ea_caps_tgt_info *t)
{
    if (!t)
        return;
    t->if_qos = nullptr;
    for (uint32_t i = 0; i < t->mbr_count; i++) {
        t->member_info[i].mbr_if_qos = nullptr;
        t->member_info[i].mbr_status = 0;
    }
}

// The modify operation of the entry's mapped kind; 0 (nothing added) for kind 0 and above 16.
qos_rc attach_kind(const attach_args &a)
{
    const if_info *e = a.e;
    if (e->mapped_ift == TSR_PM_MAPPED_IFT_NONE ||
        e->mapped_ift > TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER)
        return QOS_EA_OK;
    const qos_ea_kind_ops *ops = pl_mod_kind_ops(e->mapped_ift);
    if (!ops)
        return QOS_EA_ERR_INVALID;
    forget_removed_records(e->target_info);
    qos_target t = target_of(e->ifh, e->dir);
    const qos_ea_attach_req r{.ifh = e->ifh,
                              .dir = e->dir,
                              .mapped_ift = e->mapped_ift,
                              .policy_handle = a.policy,
                              .walk_flags = a.flags,
                              .init_data = header_of(e->init_data),
                              .mpi = a.mpi,
                              .intf_kbps = a.bw_kbps,
                              .sub = a.sub,
                              .bundle_kbps = e->im_bw_valid ? a.bw_kbps : 0,
                              .target = &t,
                              .subscriber_parent = e->is_subscriber_parent,
                              .members = e->ul_ifh,
                              .sat_bases = e->base_ifh_array,
                              .tgt = e->target_info,
                              .im_bw_flag = e->im_bw_valid};
    return qos_ea_pl_mod_call(ops->modify, r);
}

// The reference bandwidth of the entry into its `intf_kbps` (and `im_bw_valid`).
qos_rc reference_bw(if_info *e, const subscriber_info &sub)
{
    uint32_t kind = e->mapped_ift;
    const qos_ea_init_data_hdr *hdr = header_of(e->init_data);
    e->im_bw_valid = 0;
    if (is_subscriber_kind(kind)) {
        e->intf_kbps = sub.ref_bw;
        return QOS_EA_OK;
    }
    if (agg_bundle_mode &&
        (kind == TSR_PM_MAPPED_IFT_BUNDLE || kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB)) {
        uint32_t asked = kind == TSR_PM_MAPPED_IFT_BUNDLE ? e->ifh : hdr->parent_ifhandle;
        uint32_t kbps = 0;
        qos_rc rc = qos_get_im_attr_bw_info(1, &asked, &kbps, nullptr);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         kind == TSR_PM_MAPPED_IFT_BUNDLE
                             ? "%s - Error: qos_get_im_attr_bw_info for bundle ifh: %x failed at "
                               "line %d :%s "
                             : "%s - Error: qos_get_im_attr_bw_info for  bundle ifh: %x failed at "
                               "line %d :%s ",
                         asked, __LINE__, cerr_strerror(rc));
            return rc;
        }
        e->intf_kbps = kbps ? kbps : qos_ea_default_port_kbps_by_card();
        e->im_bw_valid = kbps ? 1 : 0;
    } else {
        qos_rc rc = qos_ea_get_port_bw(e->ifh, &e->intf_kbps, e->dir, 0);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error: qos_ea_get_port_bw() failed for ifh 0x%x",
                         e->ifh);
            return rc;
        }
    }
    // A sub-interface under a port shaper takes the reference its attach takes.
    if (is_subif_kind(kind)) {
        if_qos *parent = nullptr;
        if (qos_util_search_if_qos(hdr->parent_ifhandle, 0, 0, e->dir, &parent, nullptr) ==
            QOS_EA_OK)
            e->intf_kbps = qos_ea_subif_reference_kbps(parent, e->ifh, e->dir, kind, e->intf_kbps);
    }
    return QOS_EA_OK;
}

// Steps of one entry's add: port, reference bandwidth, default queues, attach.
qos_rc add_entry(if_info *e, uint32_t flags)
{
    uint32_t kind = e->mapped_ift;
    const qos_ea_init_data_hdr *hdr = header_of(e->init_data);
    ifh_sat_port_info port{};
    bool satellite =
        (kind >= TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL && kind <= TSR_PM_MAPPED_IFT_SAT_SUB) ||
        is_satellite_type(hdr->parent_intf_type);
    if (satellite) {
        uint32_t asked = kind == TSR_PM_MAPPED_IFT_SUB ? hdr->parent_ifhandle : e->ifh;
        qos_rc rc = ifh_2_port_info(asked, &port);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            return rc;
        }
    }
    subscriber_info sub{};
    if (is_subscriber_kind(kind)) {
        qos_rc rc = qos_ea_get_subscriber_info(e->ifh, e->init_data, e->dir, &sub);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d rc:%s\n",
                         e->ifh, int(e->dir), cerr_strerror(rc));
    }
    qos_rc rc = reference_bw(e, sub);
    if (rc != QOS_EA_OK)
        return rc;
    rc = qos_ea_get_port_default_queues(e->ifh, port.is_sat ? port.icl_ifh : 0, e->dir);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Error: qos_ea_get_port_default_queues() failed for ifh 0x%x, dir %d",
                     e->ifh, int(e->dir));
        return rc;
    }
    attach_args a{e, e->pmap_hd, nullptr, flags, e->intf_kbps, &sub};
    multi_policy_info one{};
    if (takes_policy_pairs(kind) && e->attach_word.policy_type != 0) {
        if (e->attach_word.policy_type != 1)
            return QOS_EA_OK; // no other policy type is re-attached
        if (!e->pmap_hd || e->other_pmap_hd)
            return pl_mod_multi_policy_add(e->ifh, e->dir, e, flags);
        // Only this sequence of the interface is configured: attach it alone.
        one.policy_type = 1;
        one.seq_id = e->attach_word.seq_id;
        std::snprintf(one.policy_name, sizeof one.policy_name, "%s", hdr->policy_name);
        one.learned = 1;
        a.mpi = &one;
    }
    return attach_kind(a);
}

// Attaches every removed target again. Without best effort the first failure ends the pass with
// the outcome {1, entry}; with it the failing target is left as a placeholder and the pass goes
// on while the servers are up.
qos_rc add_pass(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t best_effort, uint32_t flags,
                pl_mod_apply_outcome *outcome, uint32_t first_index)
{
    qos_rc result = QOS_EA_OK;
    uint32_t index = first_index;
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e;
         e = pl_mod_if_info_db_get_next(e), index++) {
        report_progress(tid, provide_plmgr_updates, index);
        event_serve_control();
        if (e->is_rate_only_chages) {
            qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                         "%s - svlan policy or rate only modificastion has been updated no more "
                         "cap add required ifh 0x%x direction %d",
                         e->ifh, int(e->dir));
            continue;
        }
        qos_rc rc = add_entry(e, flags);
        qos_ea_trace(rc ? qos_ea_ltrace_w_ctx : pmod_ltrace, TR_PMOD_ADD, e->ifh, e->dir,
                     e->mapped_ift, rc);
        if (rc == QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Add caps for ifh 0x%x direction %d: No error",
                         e->ifh, int(e->dir));
            continue;
        }
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Add caps for ifh 0x%x direction %d: %s", e->ifh,
                     int(e->dir), cerr_strerror(rc));
        result = rc;
        if (!best_effort) {
            *outcome = {1, e};
            return rc;
        }
        // A replayed attachment refused here is answered by the next replay, holding nothing.
        if (!dummy_if_qos_reapply_refused(e->ifh, e->dir ? 1 : 0, rc))
            leave_placeholder(e);
        else
            give_back_refused_reference(e);
        if (!servers_up()) {
            leave_placeholders(pl_mod_if_info_db_get_next(e), nullptr);
            return rc;
        }
    }
    return result;
}

} // namespace

qos_rc pl_mod_multi_policy_add(uint32_t ifh, uint32_t dir, const if_info *e, uint32_t flags)
{
    if (!takes_policy_pairs(e->mapped_ift))
        return QOS_EA_OK;
    uint32_t own = e->attach_word.seq_id;
    multi_policy_info seq[2] = {}; // sequence 1, sequence 2
    void *handle[2] = {own == 2 ? e->other_pmap_hd : e->pmap_hd,
                       own == 2 ? e->pmap_hd : e->other_pmap_hd};
    uint32_t seq_flags[2];
    for (uint32_t s = 0; s < 2; s++) {
        uint32_t id = s + 1;
        seq_flags[s] = flags == 1 ? (id == own ? 1 : e->both_seq_applied) : flags;
        // Both halves are attached here, so neither is marked as waiting for its partner (the
        // sequence mark would leave each record pending, with nothing programmed).
        seq[s].policy_type = 1;
        seq[s].seq_id = id;
        const char *name = handle[s] ? plwkr_pmap_get_name2(handle[s], seq_flags[s]) : nullptr;
        std::snprintf(seq[s].policy_name, sizeof seq[s].policy_name, "%s", name ? name : "");
    }
    subscriber_info none{};
    attach_args a{e, handle[1], &seq[1], seq_flags[1], e->intf_kbps, &none};
    qos_rc rc = attach_kind(a);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Apply policy failed for seq2");
        return rc;
    }
    a = {e, handle[0], &seq[0], seq_flags[0], e->intf_kbps, &none};
    rc = attach_kind(a);
    if (rc != QOS_EA_OK) {
        // A queuing policy without its classification is half a pair: take it off again.
        qos_rc rb = pl_mod_func_apply_remove(ifh, dir, plcy_mp_word{1, 2});
        if (rb != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to remove sequence_id 2 policy from ifh %x",
                         ifh);
        return rc;
    }
    rc = qos_ea_insert_update_seq1_seq2_mapping_entry(seq[0].policy_name, seq[1].policy_name);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to seq1-seq2 mapping hashing entry");
    return rc;
}

qos_rc pl_mod_func_apply(uint32_t tid, uint32_t provide_plmgr_updates, uint32_t best_effort,
                         uint32_t flags, pl_mod_apply_outcome *outcome, uint32_t first_index)
{
    pl_mod_apply_outcome local;
    if (!outcome)
        outcome = &local;
    *outcome = {};
    for (if_info *e = pl_mod_if_info_db_get_next(nullptr); e; e = pl_mod_if_info_db_get_next(e))
        e->mapped_ift = pl_mod_known_kind(e->ifh, e->mapped_ift);
    qos_rc rc = QOS_EA_OK;
    if (!servers_up()) {
        outcome->kind = 2;
        if (best_effort)
            leave_placeholders(pl_mod_if_info_db_get_next(nullptr), nullptr);
        else
            rc = QOS_RC_AGAIN;
    } else {
        move_subscriber_lines(false);
        rc = remove_pass(tid, provide_plmgr_updates, best_effort, outcome);
        if (rc == QOS_EA_OK) {
            move_subscriber_lines(true);
            rc = add_pass(tid, provide_plmgr_updates, best_effort, flags, outcome, first_index);
        }
    }
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - **** EXIT: %s, error is %s ****",
                 rc == QOS_EA_OK ? "SUCCESS" : "FAILURE", cerr_strerror(rc));
    return rc;
}
