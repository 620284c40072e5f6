// The verify stage of a policy modification: the changed policy is walked and compiled once, then
// checked on every target against the bandwidths the target is programmed with, and each target
// that is to be reprogrammed is queued in `if_info_db` for the apply stage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/changes/qos_ea_pl_mod_int.h"
#include "agent/changes/qos_ea_pl_mod_verify.h"
#include "agent/changes/qos_ea_plcy_tgt.h"
#include "agent/changes/qos_ea_subscriber_verify.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_refusal.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/overhead.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_client/qos_client_modify.h"

qos_ea_pl_mod_verify_ops qos_ea_pl_mod_verify_ops_in_use = {};

namespace
{

// The scratch policy name of the compile check: no real interface's key-manager objects carry it.
constexpr char SCRATCH_POLICY_NAME[] = "@@##$$^^&&**tmp@$%";
constexpr uint32_t TR_PMOD_STEP = 0x906306; // (step, ifh, rc)
constexpr int SEV_WARNING = 4;
constexpr uint32_t KBPS_IFLX = 10000000;
constexpr uint32_t KBPS_NP_VIRTUAL = 100000000;
constexpr uint32_t RESOLVER_FLAGS_SVLAN = 0x3460;
constexpr uint32_t IFLX_MAX_LEVELS = 2;
constexpr uint32_t QUEUE_TYPE_IFLX_INGRESS = 23;
constexpr uint32_t SHOW_ERR_INCONSISTENT = 0x8000;

void step_failed(const char *step, uint32_t ifh, qos_rc rc)
{
    qos_ea_trace(pmod_ltrace, TR_PMOD_STEP, step, ifh, rc);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s failed for ifh 0x%x: %s", step, ifh, cerr_strerror(rc));
}

void modify_message(const char *reason)
{
    tarn_errmsg(&tarn_msg_rec_qos_ea_modify_failed, SEV_WARNING, reason);
}

rate_param kbps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_KBPS};
}

const qos_ea_init_data_hdr *hdr_of(const uint8_t *init_data)
{
    return reinterpret_cast<const qos_ea_init_data_hdr *>(init_data);
}

bool main_like(uint32_t kind)
{
    return kind == TSR_PM_MAPPED_IFT_BUNDLE || kind == TSR_PM_MAPPED_IFT_MAIN ||
           kind == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL || kind == TSR_PM_MAPPED_IFT_SAT_MAIN;
}

bool is_svlan(const qos_ea_init_data_hdr *h)
{
    return h->intf_type == 65 || h->intf_type == 66;
}

constexpr uint16_t REPLAY_REAPPLY = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;

bool is_pwhe_kind(uint32_t kind)
{
    return kind == TSR_PM_MAPPED_IFT_PWHE || kind == TSR_PM_MAPPED_IFT_PWHE_SUB ||
           kind == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// The target record of a PWHE placeholder: the pin-down members its replay kept, in the
// message's order, described as the attach describes them. Its PWHE entry does not list them
// (the interface has no record there), so the apply stage could not find them otherwise. An
// empty list kept (the message carried none) gives a target without members, attached as such.
// Null when nothing was kept or the members cannot be described: the apply then leaves the
// placeholder.
qos_ea_caps_tgt_info *placeholder_pwhe_target(const if_qos *rec)
{
    uint32_t slots[DUMMY_IF_QOS_MEMBER_SLOTS] = {};
    if (!dummy_if_qos_members(rec->ifh, rec->dir, slots))
        return nullptr;
    uint32_t handles[DUMMY_IF_QOS_MEMBER_SLOTS];
    uint32_t n = 0;
    for (uint32_t h : slots)
        if (h)
            handles[n++] = h;
    auto *tgt = static_cast<qos_ea_caps_tgt_info *>(std::calloc(1, sizeof(qos_ea_caps_tgt_info)));
    if (!tgt)
        return nullptr;
    tgt->ifh = rec->ifh;
    tgt->dir = rec->dir;
    tgt->mbr_count = n;
    if (n == 0)
        return tgt;
    tgt->member_info =
        static_cast<qos_ea_member_info *>(std::calloc(n, sizeof(qos_ea_member_info)));
    im_ul_list list{};
    list.count = n;
    list.ifh_array = handles;
    auto fill = qos_ea_pl_mod_verify_ops_in_use.fill_member_info;
    if (!tgt->member_info || !fill || fill(tgt, &list, hdr_of(rec->init_data)) != QOS_EA_OK) {
        step_failed("PWHE placeholder members", rec->ifh, QOS_EA_ERR_INVALID);
        qos_ea_free_target_info(tgt);
        return nullptr;
    }
    return tgt;
}

// What the verify of one target works out before the policy is checked.
struct target_state {
    if_qos *rec = nullptr; // the target's record (a satellite bundle member's may replace it)
    uint32_t kind = 0;
    uint8_t hdr[QOS_INIT_DATA_SIZE] = {};
    uint32_t ref_kbps = 0;
    uint32_t bundle_kbps = 0;
    uint32_t port_kbps = 0; // a bundle member port's speed: an aggregate bundle's scale
    uint32_t ul_ifh[IF_INFO_UL_SLOTS] = {};
    bool has_ul = false;
    bool no_member = false;
    bool skip = false;
    bsdb *db = nullptr;
    uint32_t member_ifh = 0;
    qos_ea_caps_tgt_info *tinfo = nullptr; // PWHE target info, handed to the queued entry
    uint8_t subscriber_parent = 0;
    uint8_t rate_only = 0;
    plcy_mp_word word{};   // the multi-policy word the apply attaches the target with
    qos_ea_resolution res; // the new policy resolved for this target

    ~target_state() { qos_ea_free_target_info(tinfo); }
};

// The port shaper of a record's port, when it counts for the record.
uint32_t counted_port_shaper(const if_qos *rec)
{
    uint32_t shaper = qos_ea_record_port_shaper(rec);
    return shaper && !rec->port_shaper && !rec->has_l1_shaper ? shaper : 0;
}

qos_rc bundle_bandwidth(target_state *t, uint32_t dir, const plcy_mp_word &mp)
{
    uint32_t def = qos_ea_default_port_kbps_by_card();
    const qos_ea_init_data_hdr *h = hdr_of(t->hdr);
    if (agg_bundle_mode &&
        (t->kind == TSR_PM_MAPPED_IFT_BUNDLE || t->kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB)) {
        uint32_t bundle =
            t->kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB ? h->parent_ifhandle : t->rec->ifh;
        uint32_t kbps_val = 0;
        uint32_t rc = qos_get_im_attr_bw_info(1, &bundle, &kbps_val, nullptr);
        if (rc != QOS_EA_OK && rc != IM_ATTR_NO_VALUE) {
            qos_ea_debug(
                QOS_EA_DBG_ERROR,
                "%s - %d. qos_get_im_attr_bw_info failed with rc %s is_using_agg_bundle %d",
                __LINE__, cerr_strerror(rc), int(agg_bundle_mode));
            return rc;
        }
        t->ref_kbps = t->bundle_kbps = kbps_val ? kbps_val : def;
    }
    uint32_t bkind =
        t->kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB || t->kind == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL
            ? BSDB_KIND_BUNDLE_SUB
            : BSDB_KIND_BUNDLE_MAIN;
    if (bsdb_search_by_ifqos(bkind, t->rec, 0, &t->db) != QOS_EA_OK || !t->db) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - No bsdb for ifh:0x%0x, skip and move to next",
                     t->rec->ifh);
        t->skip = true;
        return QOS_EA_OK;
    }
    std::memcpy(t->ul_ifh, t->db->mbr_ifh, sizeof t->ul_ifh);
    t->has_ul = true;
    if_qos *member = nullptr;
    for (uint32_t i = 0; i < IF_INFO_UL_SLOTS && !member; i++) {
        if (!t->db->mbr_ifh[i])
            continue;
        t->member_ifh = t->db->mbr_ifh[i];
        (void)qos_util_search_if_qos(t->rec->ifh, t->member_ifh, 0, dir, &member, nullptr);
        if (member)
            break;
        // A satellite member is programmed per base interface: the first one recorded stands
        // for the member.
        sat_base_info *sat = nullptr;
        if (qos_util_search_sat_base_info(t->member_ifh, dir, &sat) == QOS_EA_OK && sat)
            for (uint32_t b = 0; b < IF_INFO_SAT_BASES && !member; b++)
                if (sat->base_ifh[b])
                    (void)qos_util_search_if_qos(t->rec->ifh, t->member_ifh, sat->base_ifh[b], dir,
                                                 &member, nullptr);
    }
    if (!member) {
        if (!t->ref_kbps)
            t->ref_kbps = def;
        t->no_member = true;
        return QOS_EA_OK;
    }
    // An aggregate bundle's absolute rates are scaled by its bandwidth over the member port's
    // speed, as the member's attach scales them: a port shaper is a reference, never the scale
    // (scaled by a shaper's share, a policer's peak and conform rates could fall under 1 Mbit/s
    // apart and be refused where a fresh attach programs them).
    t->port_kbps = qos_ea_record_port_kbps(member);
    uint32_t shaper = counted_port_shaper(member);
    uint32_t ref = t->port_kbps;
    if (shaper && !(t->kind == TSR_PM_MAPPED_IFT_BUNDLE && mp.policy_type == 1 && mp.seq_id == 1))
        ref = shaper;
    if (!t->ref_kbps)
        t->ref_kbps = ref ? ref : def;
    t->rec = member->base_ifh ? member : t->rec;
    return QOS_EA_OK;
}

qos_rc pwhe_bandwidth(target_state *t, uint32_t dir, uint32_t flags, subscriber_info *sub)
{
    t->ref_kbps = qos_ea_default_port_kbps_by_card();
    const qos_ea_init_data_hdr *h = hdr_of(t->hdr);
    uint32_t pwhe_ifh = t->kind == TSR_PM_MAPPED_IFT_PWHE ? t->rec->ifh : h->parent_ifhandle;
    uint32_t ifh = t->kind == TSR_PM_MAPPED_IFT_PWHE ? 0 : t->rec->ifh;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, dir, &db);
    if (rc == QOS_EA_OK)
        rc = qos_ea_create_target_info(pwhe_ifh, ifh, dir, db, &t->tinfo, flags, sub);
    if (rc != QOS_EA_OK)
        return rc;
    if (!t->tinfo || t->tinfo->mbr_count == 0 || !t->tinfo->member_info) {
        t->no_member = true;
        return QOS_EA_OK;
    }
    const qos_ea_member_info &m = t->tinfo->member_info[0];
    if (m.mbr_if_qos && counted_port_shaper(m.mbr_if_qos)) {
        t->ref_kbps = counted_port_shaper(m.mbr_if_qos);
        return QOS_EA_OK;
    }
    uint32_t kbps_val = 0;
    rc = qos_ea_get_port_bw(m.mbr_ifh, &kbps_val, dir, 0);
    if (rc == QOS_EA_OK && kbps_val)
        t->ref_kbps = kbps_val;
    return rc;
}

// The bandwidths by mapped kind; a target without what it needs is skipped (t->skip).
qos_rc target_bandwidth(target_state *t, uint32_t dir, uint32_t flags, const plcy_mp_word &mp)
{
    switch (t->kind) {
    case TSR_PM_MAPPED_IFT_IFLX:
        t->ref_kbps = KBPS_IFLX;
        return QOS_EA_OK;
    case TSR_PM_MAPPED_IFT_TUNNEL:
    case TSR_PM_MAPPED_IFT_BVI_MAIN:
        t->ref_kbps = KBPS_NP_VIRTUAL;
        return QOS_EA_OK;
    case TSR_PM_MAPPED_IFT_PWHE:
    case TSR_PM_MAPPED_IFT_PWHE_SUB:
        return pwhe_bandwidth(t, dir, flags, nullptr);
    case TSR_PM_MAPPED_IFT_BUNDLE:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
        return bundle_bandwidth(t, dir, mp);
    case TSR_PM_MAPPED_IFT_SUBSCRIBER:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER:
    case TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER: {
        subscriber_info sub{};
        qos_rc rc = qos_ea_get_subscriber_info(t->rec->ifh, t->hdr, dir, &sub);
        if (rc != QOS_EA_OK)
            return rc;
        t->ref_kbps = sub.ref_bw;
        if (t->kind == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER) {
            uint32_t ref = t->ref_kbps;
            rc = pwhe_bandwidth(t, dir, flags, &sub);
            t->ref_kbps = ref;
            t->no_member = false;
            return rc;
        }
        if (t->kind == TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER) {
            if (bsdb_search(BSDB_KIND_BUNDLE_SUB, hdr_of(t->hdr)->parent_ifhandle, dir, &t->db,
                            0) != QOS_EA_OK ||
                !t->db) {
                t->skip = true;
                return QOS_EA_OK;
            }
            std::memcpy(t->ul_ifh, t->db->mbr_ifh, sizeof t->ul_ifh);
            t->has_ul = true;
        }
        return QOS_EA_OK;
    }
    default:
        break;
    }
    // Main and sub-interfaces: the port's bandwidth, or for a sub-interface its port shaper.
    if (t->kind == TSR_PM_MAPPED_IFT_MAIN &&
        (bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, t->rec, 0, &t->db) != QOS_EA_OK || !t->db)) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - No bsdb for ifh:0x%0x, skip and move to next",
                     t->rec->ifh);
        t->skip = true;
        return QOS_EA_OK;
    }
    uint32_t kbps_val = 0;
    uint32_t rc = qos_ea_get_port_bw(t->rec->ifh, &kbps_val, dir, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %d. qos_ea_get_port_bw failed with port 0x%x rc %s",
                     __LINE__, t->rec->ifh, cerr_strerror(rc));
        return rc;
    }
    t->ref_kbps = kbps_val;
    if (t->kind == TSR_PM_MAPPED_IFT_SUB || t->kind == TSR_PM_MAPPED_IFT_SAT_SUB)
        if (uint32_t shaper = counted_port_shaper(t->rec))
            t->ref_kbps = shaper;
    return QOS_EA_OK;
}

uint32_t resolver_flags(const target_state &t, uint32_t dir, const bng_params &bng)
{
    const qos_ea_init_data_hdr *h = hdr_of(t.hdr);
    uint32_t flags = 0;
    if (bng.valid && bng.atm_cell_tax && qos_ea_is_legacy_np_engine())
        flags |= QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
    if (t.subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    flags |= is_svlan(h) ? RESOLVER_FLAGS_SVLAN : PWHE_RESOLVER_FLAGS_BASE;
    if (dir == 1 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (qos_ea_intf_supports_policer_bucket_sharing(h->intf_type, h->parent_intf_type))
        flags |= QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING;
    // As a bundle member's attach resolves it: the flag lets the agent's own re-application lower
    // a rate above its reference, as the attach does (qos_ea_state_may_clamp_rates()).
    if (agg_bundle_mode && !t.subscriber_parent &&
        (t.kind == TSR_PM_MAPPED_IFT_BUNDLE || t.kind == TSR_PM_MAPPED_IFT_BUNDLE_SUB))
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    qos_ea_pwhe_adjust_resolver_flags(t.rec, &flags);
    return flags;
}

// Service fragments of a port (kinds 1 and 3): a policy on the port beside sub-interface policies
// must define the fragments, and fragments that sub-interfaces refer to may change only in rates.
// The agent's own re-applications (`internal`: an access-list change, the replay's remove and
// add) change what the rateless checksum does not show, the list entries, so they never take
// the rate-only update; as for subscriber parents.
qos_rc check_service_fragments(target_state *t, void *phd, const qos_target &target, bool internal,
                               bool *final_failure)
{
    if (!t->db || (t->kind != TSR_PM_MAPPED_IFT_BUNDLE && t->kind != TSR_PM_MAPPED_IFT_MAIN))
        return QOS_EA_OK;
    uint32_t users = t->db->hash ? hash_num_entries(t->db->hash) : 0;
    bool referred = false;
    if (t->rec->sfrag_info == 2) {
        for (uint32_t i = 0; t->db->sfrag_array && i < t->rec->num_classes; i++)
            referred = referred || t->db->sfrag_array[i].user_count != 0;
        qos_rc rc =
            internal ? QOS_EA_OK : compare_policy_rateless_checksum(&t->rate_only, phd, &target);
        if (rc != QOS_EA_OK)
            return rc;
    } else if (t->rec->sfrag_info == 1) {
        return internal ? QOS_EA_OK : compare_policy_rateless_checksum(&t->rate_only, phd, &target);
    }
    if (users <= 1)
        return QOS_EA_OK;
    if (t->rec->sfrag_info != 2) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - can't bind policy-map to both interface and subinterface in the same "
                     "direction %s",
                     t->rec->policy_name);
        step_failed("can't config policy-map to both main and sub interfaces", t->rec->ifh,
                    QOS_EA_ERR_BINDING_REFUSED);
        *final_failure = true;
        return QOS_EA_ERR_BINDING_REFUSED;
    }
    if (referred && internal) {
        // Taking the port off would pull the fragments from under the sub-interfaces that refer
        // to them: the agent's own re-application reprograms it in place instead. Refused, it
        // would be left for good with its replay's remove-and-add mark, which every bandwidth
        // update waits on.
        t->rate_only = 1;
        return QOS_EA_OK;
    }
    if (referred && !t->rate_only) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - can't modify non-rate params of sfrag port policy while sub interface "
                     "policies refer to it %s",
                     t->rec->policy_name);
        *final_failure = true;
        return QOS_EA_ERR_NOT_RATE_ONLY;
    }
    return QOS_EA_OK;
}

qos_rc check_iflx(const target_state &t, uint32_t dir)
{
    if (t.kind != TSR_PM_MAPPED_IFT_IFLX)
        return QOS_EA_OK;
    const resolver_policy_info &info = t.res.info;
    if (info.max_hierarchy > IFLX_MAX_LEVELS) {
        step_failed("IFLX intf > 2 level policy-map", t.rec->ifh, QOS_EA_ERR_IFLX_DEPTH);
        return QOS_EA_ERR_IFLX_DEPTH;
    }
    if (dir == 0)
        for (uint32_t c = 1; c <= info.num_cl && c < QOS_PER_CLASS_RATES; c++)
            if (t.res.record(c)->queue == QUEUE_TYPE_IFLX_INGRESS) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - %d. iflx interfaces can't havequeues on ingress", __LINE__);
                step_failed("IFLX intf queue on ingress", t.rec->ifh,
                            QOS_EA_ERR_IFLX_INGRESS_QUEUE);
                return QOS_EA_ERR_IFLX_INGRESS_QUEUE;
            }
    return QOS_EA_OK;
}

// Subscriber parents, SVLAN targets and placeholder parents take only rate changes: a subscriber
// parent's subscribers must still fit under the new top rate.
qos_rc check_rate_only(target_state *t, void *phd, const qos_target &target)
{
    const qos_ea_init_data_hdr *h = hdr_of(t->hdr);
    bool svlan = is_svlan(h);
    bool dummy_parent = (t->rec->flags & IF_QOS_FLAG_DUMMY_PARENT) != 0;
    uint8_t chk0[16] = {}, chk1[16] = {};
    int rc = qos_client_get_pmap_rateless_chksum(phd, chk0, &target, 0);
    if (rc == 0)
        rc = qos_client_get_pmap_rateless_chksum(phd, chk1, &target, 1);
    if (rc != 0)
        return qos_rc(rc);
    if (plwkr_compare_chk_sum(chk0, chk1) != 0) {
        t->rate_only = 0;
        if (svlan && !t->subscriber_parent && !dummy_parent)
            return QOS_EA_OK;
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Only rate changes on SVLAN policy is allowed %s",
                     t->rec->policy_name);
        return QOS_EA_ERR_SVLAN_RATE_ONLY;
    }
    t->rate_only = 1;
    if (!t->subscriber_parent)
        return QOS_EA_OK;
    uint32_t top = t->res.top_rate_value();
    if (top == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - invalid svlan rate at %s\n", t->rec->policy_name);
        step_failed("invalid svlan rate", t->rec->ifh, QOS_EA_ERR_SVLAN_RATE_ONLY);
        return QOS_EA_ERR_SVLAN_RATE_ONLY;
    }
    uint32_t old = t->rec->depth0_shaper_value;
    t->rec->depth0_shaper_value = top;
    qos_rc vrc = qos_ea_verify_subscribers(t->rec);
    t->rec->depth0_shaper_value = old;
    return vrc;
}

// One target: 0 when it was queued or skipped, else the failure; `*final_failure` marks the
// failures that end the verify whatever the mode.
qos_rc verify_target(plcy_tgt *record, uint32_t i, uint32_t flags, uint32_t internal,
                     uint32_t reserved, const plcy_mp_word &mp, target_state *t,
                     bool *final_failure)
{
    const plcy_target &tg = record->targets[i];
    uint32_t dir = tg.dir ? 1 : 0;
    t->word = mp;
    qos_policy_key key{mp.policy_type, mp.seq_id};
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(tg.ifh, 0, 0, dir, &rec, &key) != QOS_EA_OK || !rec) {
        // Nothing of the target is held under its word: its record went (an earlier batch, a
        // removal between batches) or the interface no longer carries the policy. There is
        // nothing to reprogram; the next replay brings the stores in line with the configuration.
        qos_ea_trace(pmod_ltrace, TR_PMOD_STEP, "No if_qos for target", tg.ifh, QOS_EA_ERR_INVALID);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - No if_qos for ifh 0x%x dir %d policy type %d seq %d, skip and move to "
                     "next",
                     tg.ifh, int(dir), int(mp.policy_type), int(mp.seq_id));
        t->skip = true;
        return QOS_EA_OK;
    }
    t->rec = rec;
    if (rec->instance_type == IF_QOS_INSTANCE_DUMMY) {
        // A placeholder the restart's replay marked for remove and add, or one a failed
        // modification left, is attached afresh by the apply stage (which verifies it as any
        // attach): skipped, it would be answered applied while it runs nothing. Any other
        // placeholder stays as it is.
        if (dummy_if_qos_mark_left_for_reapply(rec, record->phd)) {
            std::memcpy(t->hdr, rec->init_data, sizeof t->hdr);
            t->kind = rec->mapped_ift;
            t->ref_kbps = rec->intf_kbps_configured;
            t->subscriber_parent = rec->valid_subscriber_parent; // as the replay named it
            if (is_pwhe_kind(t->kind)) {
                t->tinfo = placeholder_pwhe_target(rec);
                return QOS_EA_OK;
            }
            pl_mod_member_slots(rec, t->ul_ifh);
            t->has_ul = true;
            return QOS_EA_OK;
        }
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD,
                     "%s - ifh 0x%x has dummy if_qos, skip policy mod verify", tg.ifh);
        t->skip = true;
        return QOS_EA_OK;
    }
    uint16_t rec_flags = rec->flags;
    std::memcpy(t->hdr, rec->init_data, sizeof t->hdr);
    const qos_ea_init_data_hdr *h = hdr_of(t->hdr);
    t->kind = pl_mod_known_kind(rec->ifh, pl_mod_target_mapped_kind(rec));
    t->subscriber_parent = rec->valid_subscriber_parent;
    bng_params bng{};
    if (is_svlan(h))
        get_bng_params(rec, t->hdr, &bng);
    qos_target target{};
    target.type = tg.target_type;
    target.ifh = tg.ifh;
    target.caps = dir;
    qos_ea_verify_ctx ctx{};
    ctx.init_data = t->hdr;
    ctx.main_intf = main_like(t->kind);
    ctx.subscriber_parent = t->subscriber_parent;
    if (rec->intf_flags & 0x40) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - Interface 0x%x is L2Fab ICL, setting icl flag",
                     rec->ifh);
        ctx.is_icl = 1;
    }
    // A record whose header names an interface type that maps to no kind (a single policy on a
    // main interface) is checked under its interface's kind, as its caps add was.
    ctx.mapped_ift = rec->mapped_ift ? rec->mapped_ift : t->kind;

    qos_rc rc = target_bandwidth(t, dir, flags, mp);
    if (rc != QOS_EA_OK) {
        step_failed("BW lookup", tg.ifh, rc);
        return rc;
    }
    if (t->skip)
        return QOS_EA_OK;
    rec = t->rec;

    // A half waiting for its partner took its kind from the policy itself, as its first attach
    // did: the new version is verified the same way, so that a change of kind shows.
    const bool waiting = (rec_flags & IF_QOS_FLAG_SECOND_PENDING) != 0;
    multi_policy_info mpi{};
    if (!waiting) {
        mpi.policy_type = mp.policy_type;
        mpi.seq_id = mp.seq_id;
    }
    rc = qos_ea_verify_policy(record->phd, &ctx, dir, &target, t->ref_kbps, h->qos_bw_kbps, flags,
                              &mpi);
    if (rc != QOS_EA_OK) {
        step_failed("QOS_EA_VERIFY_POLICY", tg.ifh, rc);
        return rc;
    }
    bool type_changed = mpi.policy_type != mp.policy_type;
    bool seq_changed = mp.policy_type == 1 && mpi.seq_id != mp.seq_id;
    if ((type_changed || seq_changed) && internal) {
        // The agent's own re-application of a record whose policy became another kind while the
        // agent was down (a single policy that now only sets traffic classes, or the reverse):
        // the configuration holds it already, so the apply takes the record off and attaches the
        // policy as a first attach of its new kind does.
        t->word = {mpi.policy_type, mpi.policy_type == 1 ? mpi.seq_id : 0u};
    } else if (type_changed) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error: policy type change from %d to %d",
                     int(mp.policy_type), int(mpi.policy_type));
        return QOS_EA_ERR_POLICY_TYPE_CHANGE;
    } else if (seq_changed) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error: Sequence id change from %d to %d",
                     int(mp.seq_id), int(mpi.seq_id));
        return QOS_EA_ERR_POLICY_TYPE_CHANGE;
    }
    // A half of a pair attached alone waits for its partner and programs nothing: it is queued
    // as it is, so that the apply takes it to the new version, whichever half it is.
    if (t->word.policy_type == 1 && (waiting || type_changed || seq_changed))
        return QOS_EA_OK;
    if (t->no_member)
        return QOS_EA_OK;

    uint32_t rflags = resolver_flags(*t, dir, bng);
    qos_port_shaper_pair l1 = {0, 0};
    rc = qos_resolve_policy(record->phd, tg.ifh, kbps(t->ref_kbps), kbps(h->qos_bw_kbps), flags,
                            dir, &t->res, rflags, &l1, bng.igmp_bw_usage, bng.min_shape_bw,
                            kbps(t->bundle_kbps), kbps(t->port_kbps));
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                     "%s",
                     rc, t->ref_kbps, dir, rflags, t->res.info.err_str);
        step_failed("QOS_RESOLVE_POLICY", tg.ifh, rc);
        return rc;
    }
    if (rec->port_shaper && (l1.one_level || l1.multi_level)) {
        bsdb *port_db = t->db;
        if (t->kind == TSR_PM_MAPPED_IFT_MAIN || t->kind == TSR_PM_MAPPED_IFT_SAT_MAIN) {
            port_db = nullptr;
            if (bsdb_search_by_ifqos(BSDB_KIND_PORT_MAIN, rec, 0, &port_db) != QOS_EA_OK)
                step_failed("PORT-SHAPER BSDB search", tg.ifh, QOS_EA_ERR_INVALID);
        }
        if (port_db && qos_ea_pl_mod_verify_ops_in_use.verify_port_shaper) {
            rc = qos_ea_pl_mod_verify_ops_in_use.verify_port_shaper(
                rec->ifh, t->member_ifh, t->res.record(1)->shape_pir.value, port_db, dir,
                t->bundle_kbps, t->port_kbps);
            if (rc != QOS_EA_OK) {
                step_failed("PORT-SHAPER verify", tg.ifh, rc);
                return rc;
            }
        }
    } else {
        rc = check_service_fragments(t, record->phd, target, internal != 0, final_failure);
        if (rc != QOS_EA_OK)
            return rc;
    }
    rc = check_iflx(*t, dir);
    if (rc != QOS_EA_OK)
        return rc;
    if ((t->subscriber_parent || is_svlan(h) || (rec_flags & IF_QOS_FLAG_DUMMY_PARENT)) &&
        !internal && !reserved) {
        rc = check_rate_only(t, record->phd, target);
        if (rc != QOS_EA_OK) {
            step_failed("RATE ONLY check", tg.ifh, rc);
            return rc;
        }
    }
    return QOS_EA_OK;
}

// A target that cannot take the new policy and must not be taken off either (a port under
// sub-interfaces): it keeps running what it runs, shown inconsistent with the configuration. A
// remove-and-add mark left by the replay goes, so that bandwidth updates still reach it.
void keep_shown_inconsistent(if_qos *rec)
{
    rec->flags &= uint16_t(~REPLAY_REAPPLY);
    rec->show_err_flag |= SHOW_ERR_INCONSISTENT;
    char text[96];
    std::snprintf(text, sizeof text, "Policy modification failed on ifh 0x%x direction %u.",
                  rec->ifh, unsigned(rec->dir));
    modify_message(text);
}

// The walk and the compile check of the new policy on a scratch record that no store holds.
qos_rc check_policy(plcy_tgt *record, uint32_t flags, const plcy_mp_word &mp, bool *compile_failed)
{
    auto *scratch = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (!scratch)
        return QOS_EA_ERR_NOMEM;
    scratch->policy_handle = record->phd;
    scratch->policy_type = mp.policy_type;
    scratch->seq_id = mp.seq_id;
    std::snprintf(scratch->policy_name, sizeof scratch->policy_name, "%s", SCRATCH_POLICY_NAME);
    qos_rc rc = qos_ea_walk_policy(QOS_EA_WALK_VERIFY, record->phd, scratch, nullptr, 0, flags);
    if (rc != QOS_EA_OK) {
        step_failed("Walk policy", 0, rc);
    } else if (!qos_ea_if_qos_is_second_policy_or_linked(scratch)) {
        // Checked, not compiled: a compiled scratch policy would take a checkpoint record,
        // which a restart before its deletion would bring back as a context nobody owns.
        int km_rc = km_check_policy_map(SCRATCH_POLICY_NAME, 0);
        if (km_rc != 0) {
            step_failed("Compile policy", 0, qos_rc(km_rc));
            *compile_failed = true;
            rc = QOS_EA_ERR_KM_COMPILE;
        }
    }
    (void)km_policy_delete(SCRATCH_POLICY_NAME);
    std::free(scratch);
    return rc;
}

bool same_word(const plcy_mp_word &a, const plcy_mp_word &b)
{
    return a.policy_type == b.policy_type && a.seq_id == b.seq_id;
}

// The multi-policy word of target `i`: its own when the caller gave the targets' words, else the
// transaction's.
plcy_mp_word word_of(const plcy_mp_word *words, uint32_t i, const plcy_mp_word &mp)
{
    return words ? words[i] : mp;
}

// The walk and compile check, once per multi-policy word the targets carry (the word decides
// whether the classification is compiled); a record without targets is checked under `mp`.
// Without best effort the first failure is returned. In best effort the targets of a word that
// fails are cleaned up and marked in `*cleaned`, and the others go on: 0, or the failed walk's
// code.
qos_rc check_policy_by_word(plcy_tgt *record, uint32_t flags, const plcy_mp_word &mp,
                            const plcy_mp_word *words, bool best_effort,
                            std::vector<uint8_t> *cleaned)
{
    const uint32_t n = record->targets ? record->num_targets : 0;
    std::vector<plcy_mp_word> seen;
    if (n == 0)
        seen.push_back(mp);
    for (uint32_t i = 0; i < n; i++) {
        const plcy_mp_word w = word_of(words, i, mp);
        bool known = false;
        for (const plcy_mp_word &s : seen)
            known = known || same_word(s, w);
        if (!known)
            seen.push_back(w);
    }
    qos_rc result = QOS_EA_OK;
    for (const plcy_mp_word &w : seen) {
        if (same_word(w, PLCY_MP_WORD_UNKNOWN))
            continue; // targets the verify skips
        bool compile_failed = false;
        qos_rc rc = check_policy(record, flags, w, &compile_failed);
        if (rc == QOS_EA_OK)
            continue;
        if (!best_effort)
            return rc;
        std::vector<plcy_target> mine;
        for (uint32_t i = 0; i < n; i++)
            if (same_word(word_of(words, i, mp), w)) {
                mine.push_back(record->targets[i]);
                cleaned->resize(n);
                (*cleaned)[i] = 1;
            }
        plcy_tgt part = *record;
        part.targets = mine.data();
        part.num_targets = uint32_t(mine.size());
        remove_all_if_qos_in_tgt_info(&part, w);
        modify_message(compile_failed ? "Policy compile failed." : "Policy walk failed.");
        if (!compile_failed)
            result = rc;
    }
    return result;
}

// The multi-policy word of each target of a library record, found by the policy's name on the
// interface. A target none of whose records carries the policy gets PLCY_MP_WORD_UNKNOWN, and
// its verify skips it.
std::vector<plcy_mp_word> target_words_by_name(const plcy_tgt *record, const char *name)
{
    std::vector<plcy_mp_word> words(record->num_targets, PLCY_MP_WORD_UNKNOWN);
    for (uint32_t i = 0; i < record->num_targets; i++) {
        event_serve_control(); // "ping" and "ready" asked meanwhile are answered
        const plcy_target &t = record->targets[i];
        qos_policy_key key{0, 0};
        if (qos_ea_get_policy_type_by_policy_name(t.ifh, name, t.dir ? 1 : 0, &key) == QOS_EA_OK)
            words[i] = {key.policy_type, key.seq_id};
        else
            qos_ea_debug(
                QOS_EA_DBG_ERROR,
                "%s - Failed to determine policy type for policy : %s from target ifh : %x", name,
                t.ifh);
    }
    return words;
}

} // namespace

// The member handles of a bundle placeholder (or of a satellite over a redundant ICL) by slot:
// those its replay kept (the interface manager's latest list); else the bundle's database entry
// names them as the interface manager last listed them; without one, the member records do. The
// per-NP records of an NP-virtual interface are not members: their ul_ifh is an NP number, no
// interface.
void pl_mod_member_slots(const if_qos *owner, uint32_t *ul_ifh)
{
    static_assert(DUMMY_IF_QOS_MEMBER_SLOTS == IF_INFO_UL_SLOTS);
    if (dummy_if_qos_members(owner->ifh, owner->dir, ul_ifh))
        return;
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

void qos_ea_pl_mod_verify_set_ops(const qos_ea_pl_mod_verify_ops *ops)
{
    qos_ea_pl_mod_verify_ops_in_use = ops ? *ops : qos_ea_pl_mod_verify_ops{};
}

qos_rc compare_policy_rateless_checksum(uint8_t *rate_only, void *phd, const qos_target *target)
{
    uint8_t chk0[16] = {}, chk1[16] = {};
    int rc = qos_client_get_pmap_rateless_chksum(phd, chk0, target, 0);
    if (rc != 0) {
        step_failed("qos_client_get_pmap_rateless_chksum1", target ? target->ifh : 0, qos_rc(rc));
        return qos_rc(rc);
    }
    rc = qos_client_get_pmap_rateless_chksum(phd, chk1, target, 1);
    if (rc != 0) {
        step_failed("qos_client_get_pmap_rateless_chksum2", target ? target->ifh : 0, qos_rc(rc));
        return qos_rc(rc);
    }
    if (plwkr_compare_chk_sum(chk0, chk1) == 0) {
        qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - only rate changes in policy-modification");
        *rate_only = 1;
    } else {
        qos_ea_trace(pmod_ltrace, TR_PMOD_STEP, "Other than rate changes in policy-modification",
                     target ? target->ifh : 0, QOS_EA_ERR_NOT_RATE_ONLY);
        *rate_only = 0;
    }
    return QOS_EA_OK;
}

qos_rc pl_mod_func_verify(uint32_t tid, plcy_tgt *record, char *, uint32_t provide_plmgr_updates,
                          uint32_t best_effort, uint32_t flags, uint32_t internal,
                          uint32_t reserved, plcy_mp_word mp, const plcy_mp_word *target_words)
{
    qos_ea_debug(QOS_EA_DBG_POLICY_MOD, "%s - num_targets %d modify_flags 0x%x",
                 int(record->num_targets), unsigned(record->modify_flags));
    std::vector<uint8_t> cleaned; // targets whose word failed the policy check, cleaned already
    qos_rc checked =
        check_policy_by_word(record, flags, mp, target_words, best_effort != 0, &cleaned);
    if (checked != QOS_EA_OK && !best_effort)
        return checked;
    qos_rc result = QOS_EA_OK;
    for (uint32_t i = 0; i < record->num_targets && record->targets; i++) {
        if (i < cleaned.size() && cleaned[i])
            continue;
        if (provide_plmgr_updates) {
            qos_client_modify_status_t status{};
            status.index = i;
            (void)qos_client_modify_status(tid, 0, 1, 0, &status);
        }
        const plcy_mp_word word = word_of(target_words, i, mp);
        target_state t;
        bool final_failure = false;
        result = verify_target(record, i, flags, internal, reserved, word, &t, &final_failure);
        if (result == QOS_EA_OK && !t.skip) {
            result = insert_if_info_into_db(
                record->targets[i].ifh, t.kind, t.rec->ancp_bw_configured,
                t.has_ul ? t.ul_ifh : nullptr, t.ref_kbps, record->targets[i].dir ? 1 : 0,
                record->phd, t.hdr, t.tinfo, t.subscriber_parent, t.rate_only, &word, &t.word);
            t.tinfo = nullptr; // the entry (or the failed insert) took it
            if (result != QOS_EA_OK) {
                step_failed("INSERT_IF_INFO_INTO_DB", record->targets[i].ifh, result);
                if (best_effort)
                    verify_best_effort_cleanup(t.rec, t.kind);
                return result;
            }
        }
        if (result == QOS_EA_OK)
            continue;
        if (!best_effort)
            return result;
        if (final_failure)
            keep_shown_inconsistent(t.rec); // and on with the next target
        else
            verify_best_effort_cleanup(t.rec, t.kind);
    }
    return result != QOS_EA_OK ? result : checked;
}

int pl_mod_func_wrapper(uint32_t tid, plcy_tgt *record, uint32_t action, char *err_text)
{
    const char *name = record ? plwkr_pmap_get_name2(record->phd, 0) : nullptr;
    const plcy_mp_word mp{0, 0};
    // Only the verify reads the words. Each target gets its own: the policy may be a single
    // policy on one interface and one half of a pair on another.
    std::vector<plcy_mp_word> words;
    if (name && record->targets && action == PL_MOD_ACTION_VERIFY)
        words = target_words_by_name(record, name);
    const plcy_mp_word *target_words = words.empty() ? nullptr : words.data();
    qos_rc rc = QOS_RC_MISSING_ARG;
    // The words of a refusal (the policy and class it concerns, the rates compared) go into the
    // answer as well as the system log: the policy modified may be a child of the one attached.
    std::vector<qos_ea_refusal> refusals;
    if (record && action <= PL_MOD_ACTION_END) {
        // Abort and apply-again clean up what they cannot do; the others stop at a failure.
        bool repair = action == PL_MOD_ACTION_ABORT || action == PL_MOD_ACTION_APPLY_AGAIN;
        qos_ea_refusals_collect(false);
        rc = pl_mod_func(tid, record, action, err_text, 1, repair ? 1 : 0, repair ? 0 : 1, 0, 0, mp,
                         target_words);
        refusals = qos_ea_refusals_collected();
        if (rc != QOS_EA_OK && (action == PL_MOD_ACTION_VERIFY || action == PL_MOD_ACTION_APPLY))
            (void)pl_mod_func(tid, record,
                              action == PL_MOD_ACTION_VERIFY ? PL_MOD_ACTION_ABORT
                                                             : PL_MOD_ACTION_APPLY_AGAIN,
                              err_text, 1, 1, 0, 0, 0, mp);
    }
    if (err_text) {
        if (name && rc != QOS_EA_OK && !refusals.empty())
            std::snprintf(err_text, 256, "Policy %s: %s: %s", name, cerr_strerror(rc),
                          refusals.front().what.c_str());
        else if (name)
            std::snprintf(err_text, 256, "Policy %s: %s", name, cerr_strerror(rc));
        else
            std::snprintf(err_text, 256, "UNKNOWN POLICY error: %s", cerr_strerror(rc));
    }
    return int(rc);
}
