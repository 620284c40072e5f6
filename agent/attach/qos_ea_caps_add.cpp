// One caps add: the interface's kind, its reference bandwidth, the policy's verification and the
// add routine of the kind. Every failure outside replay releases the downloaded policy, the exits
// that end before any add routine ran included: nothing else holds it then. The attach request
// the kind's entry takes is built here once.
#include "agent/attach/qos_ea_caps_add.h"
#include "common/errors.h"

#include <cstdio>
#include <cstring>

#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_CAPS_ADD_FAILED = 0x903501;    // (kind, rc, ifh, dir)
constexpr uint32_t TR_CAPS_VERIFY_FAILED = 0x903502; // (rc, ifh, dir)

constexpr uint32_t ACCT_TYPE_USER = 3;
constexpr int32_t MAX_USER_OVERHEAD_BYTES = 48;
constexpr uint32_t HDR_SUBSCRIBER_PARENT = 0x20;

bool is_satellite_type(uint16_t t)
{
    return t == 89 || t == 90;
}

bool is_main_mapped(uint32_t m)
{
    return m == TSR_PM_MAPPED_IFT_BUNDLE || m == TSR_PM_MAPPED_IFT_MAIN ||
           m == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL || m == TSR_PM_MAPPED_IFT_SAT_MAIN ||
           m == TSR_PM_MAPPED_IFT_PWHE;
}

// Kinds whose interface sits on one network processor named by the platform.
bool is_single_np_kind(qos_ea_intf_type k)
{
    return k == QOS_EA_INTF_MAIN || k == QOS_EA_INTF_SUB || k == QOS_EA_INTF_SUBSCRIBER;
}

struct add_call {
    uint32_t ifh;
    uint8_t *init;
    const qos_ea_init_data_hdr *hdr;
    uint32_t dir;
    uint64_t phd;
    if_qos *existing;
    caps_target_info *tgt_info;
    qos_target target;
    const im_caps_record *im;
    multi_policy_info *mp;
    bool replay;
    const uint32_t *members = nullptr; // a bundle's members by slot, when `im` lists none
    bool check_only = false;           // the steps before programming, nothing released
    bool check_resolution = true;      // with check_only: the policy's resolution too
    multi_policy_info learned{};       // the pair type verification learned, when `mp` is null
};

// The failure exit: trace, release of the downloaded policy outside replay (unless the add
// routine already released it), message.
qos_rc fail(const add_call &c, qos_ea_intf_type kind, qos_rc rc, bool released = false)
{
    if (c.check_only)
        return rc; // the attach that follows reports it
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_ADD_FAILED, uint32_t(kind), rc, c.ifh, c.dir);
    if (!c.replay && !released)
        (void)qos_client_free_policy_hd(c.hdr->policy_name, reinterpret_cast<void *>(c.phd),
                                        &c.target, nullptr);
    qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add", "%s - caps add %d failed: %s\n",
                       int(kind), cerr_strerror(rc));
    return rc;
}

// Reference bandwidth of the interface (kbps) by kind; *im_bw is set when it came from the
// interface manager's bundle attribute, *bundle_kbps to that value (0 when the default was used).
qos_rc reference_bw(const add_call &c, qos_ea_intf_type kind, const subscriber_info &si,
                    uint32_t *bw_kbps, uint32_t *im_bw, uint32_t *bundle_kbps)
{
    bool bundle = kind == QOS_EA_INTF_BUNDLE || kind == QOS_EA_INTF_BUNDLE_SUB;
    if (bundle && agg_bundle_mode) {
        uint32_t asked = kind == QOS_EA_INTF_BUNDLE ? c.ifh : c.hdr->parent_ifhandle;
        uint32_t kbps = 0, status = 0;
        qos_rc rc = qos_get_im_attr_bw_info(1, &asked, &kbps, &status);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                               "%s - Error: qos_get_im_attr_bw_info for bundle ifh: %x failed at "
                               "line %d :%s ",
                               asked, __LINE__, cerr_strerror(rc));
            return rc;
        }
        *im_bw = 1;
        *bundle_kbps = kbps;
        *bw_kbps = kbps ? kbps : qos_ea_default_port_kbps_by_card();
        qos_ea_debug_named(QOS_EA_DBG_CAPS, "qos_ea_caps_add",
                           kind == QOS_EA_INTF_BUNDLE ? "%s - bundle ifh %x bw is %d"
                                                      : "%s - bundle sub ifh %x bw is %d",
                           asked, *bw_kbps);
        return QOS_EA_OK;
    }
    switch (kind) {
    case QOS_EA_INTF_SUBSCRIBER:
    case QOS_EA_INTF_BUNDLE_SUBSCRIBER:
    case QOS_EA_INTF_PWHE_SUBSCRIBER:
        *bw_kbps = si.ref_bw;
        return QOS_EA_OK;
    case QOS_EA_INTF_NP_VIRTUAL:
        *bw_kbps = QOS_EA_NP_VIRTUAL_KBPS;
        return QOS_EA_OK;
    default:
        break;
    }
    qos_rc rc = qos_ea_get_port_bw(c.ifh, bw_kbps, c.dir, 0);
    if (rc != QOS_EA_OK)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                           "%s - Error: qos_ea_get_port_bw(ifh: %x port: %u) failed :%s ", c.ifh,
                           0u, cerr_strerror(rc));
    return rc;
}

// The kind of port record that lists the members of `rec`, an interface of `kind` programmed on
// member ports: a bundle or a satellite over a redundant ICL (programmed on the ICL's members).
// 0 for every other interface.
uint32_t member_list_kind(qos_ea_intf_type kind, const if_qos *rec)
{
    switch (kind) {
    case QOS_EA_INTF_BUNDLE:
        return BSDB_KIND_BUNDLE_MAIN;
    case QOS_EA_INTF_BUNDLE_SUB:
        return BSDB_KIND_BUNDLE_SUB;
    case QOS_EA_INTF_MAIN:
        if (rec->mapped_ift == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL)
            return BSDB_KIND_BUNDLE_MAIN;
        return 0;
    case QOS_EA_INTF_SUB:
        if (rec->mapped_ift == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL)
            return BSDB_KIND_BUNDLE_SUB;
        return 0;
    default:
        return 0;
    }
}

// A record programmed on member ports that the replay marked for remove-and-add may have died
// before its members were programmed: its port record takes the member list of the interface
// manager's message, so that mark-and-sweep applies the policy to every member.
void note_members_for_readd(const add_call &c, qos_ea_intf_type kind)
{
    if (!c.replay || !c.im || !c.existing)
        return;
    const uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    if ((c.existing->flags & remove_add) != remove_add)
        return;
    uint32_t db_kind = member_list_kind(kind, c.existing);
    bsdb *db = nullptr;
    if (!db_kind || bsdb_search_by_ifqos(db_kind, c.existing, 0, &db) != QOS_EA_OK || !db)
        return;
    uint32_t kept[BSDB_NUM_MBR_SLOTS];
    std::memcpy(kept, db->mbr_ifh, sizeof kept);
    if (qos_ea_bundle_fill_member_slots(db, c.im, nullptr) != QOS_EA_OK)
        std::memcpy(db->mbr_ifh, kept, sizeof kept); // an unreadable list changes nothing
}

// The add routine of the kind: the replay's when the restart's replay runs. The request is built
// here once; the kind sets what it decides on its own copy.
qos_rc call_kind(const add_call &c, const qos_ea_kind_ops &ops, uint32_t mapped, uint32_t bw,
                 subscriber_info *si, uint32_t im_bw, uint32_t bundle_kbps)
{
    const qos_ea_attach_req r{.ifh = c.ifh,
                              .dir = c.dir,
                              .mapped_ift = mapped,
                              .policy_handle = reinterpret_cast<void *>(c.phd),
                              .replay = c.replay ? 1U : 0U,
                              .init_data = c.hdr,
                              .mpi = c.mp,
                              .intf_kbps = bw,
                              .sub = si,
                              .bundle_kbps = bundle_kbps,
                              .target = &c.target,
                              .existing = c.existing,
                              .subscriber_parent =
                                  uint8_t((c.hdr->attach_flags & HDR_SUBSCRIBER_PARENT) ? 1 : 0),
                              .im = c.im,
                              .members = c.members,
                              .tgt = c.tgt_info,
                              .im_bw_flag = im_bw};
    return c.replay ? ops.replay(r) : ops.add(r);
}

// The reference a record found by a replay holds on a download of this process (an earlier
// replay's, or its attach's before the interface manager connected again): the replay's download
// supersedes it once the record is reconciled with it, so that the record holds one reference as
// after a first attach. A record restored from the checkpoint holds none yet.
struct held_reference {
    char name[QOS_POLICY_NAME_SIZE] = {};
    void *handle = nullptr;
    uint32_t key[2] = {}; // the record's policy type and sequence
};

held_reference reference_of(const add_call &c)
{
    held_reference held;
    if (!c.replay || !c.existing || !c.existing->policy_handle)
        return held;
    const if_qos *rec = c.existing;
    std::snprintf(held.name, sizeof held.name, "%s",
                  rec->radius_policy_name ? rec->radius_policy_name : rec->policy_name);
    held.handle = rec->policy_handle;
    held.key[0] = rec->policy_type;
    held.key[1] = rec->seq_id;
    return held;
}

// Once the record runs the replay's download, the reference it held before goes. A record left
// on the version it ran keeps its reference (the download's stays too, as before).
void release_superseded(const add_call &c, const held_reference &held)
{
    if (!held.handle)
        return;
    if_qos *rec = nullptr;
    if (qos_util_search_if_qos(c.ifh, 0, 0, c.dir, &rec, held.key) != QOS_EA_OK || !rec ||
        rec->policy_handle != reinterpret_cast<void *>(c.phd))
        return;
    int rc = qos_client_free_policy_hd(held.name, held.handle, &c.target, nullptr);
    if (rc == int(QOS_RC_NOT_FOUND))
        rc = qos_client_free_policy(held.name, &c.target, nullptr);
    if (rc != 0)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                           "%s - release of the superseded policy %s failed: %s", held.name,
                           cerr_strerror(qos_rc(rc)));
}

// The policy's resolution against the reference bandwidth `bw_kbps`, which every add routine
// starts with (under flags of its own): a policy it refuses (more levels or classes than the
// engine takes, rates that do not fit) is refused by a first attach before anything is
// programmed. Its resolution is its own and dropped on return.
qos_rc check_resolution(const add_call &c, uint32_t bw_kbps)
{
    qos_ea_resolution res;
    qos_port_shaper_pair l1{};
    return qos_resolve_policy(reinterpret_cast<void *>(c.phd), c.ifh, attach_common::kbps(bw_kbps),
                              attach_common::kbps(c.hdr->qos_bw_kbps), 0, c.dir != 0 ? 1 : 0, &res,
                              0, &l1, attach_common::kbps(0), attach_common::kbps(0),
                              attach_common::kbps(0), attach_common::kbps(0));
}

// Steps from the verification on; `kind` is valid.
qos_rc verify_and_add(add_call &c, qos_ea_intf_type kind, const qos_ea_kind_ops &ops,
                      uint32_t mapped, uint32_t is_subif, subscriber_info *si, uint32_t bw,
                      const ifh_sat_port_info &port, uint32_t im_bw, uint32_t bundle_kbps)
{
    // A placeholder parent the sub-interface's attach takes over in the replay is named by the
    // replay as an attachment made new there is: mark-and-sweep keeps it. (A restored one comes
    // to the replay as a record found; one made in the replay's batch, as new.) Taken over live,
    // it is an attachment like any other. Its attach is a first one, so it is verified as a fresh
    // start verifies it (which also learns whether the policy is one of a pair).
    if_qos *adopted =
        is_subif ? attach_common::adoptable_placeholder(c.ifh, c.dir, c.existing) : nullptr;
    if (!c.replay || adopted) {
        qos_ea_debug_named(QOS_EA_DBG_CAPS, "qos_ea_caps_add", "%s - BW: %d, ANCP: %d", bw,
                           c.hdr->qos_bw_kbps);
        qos_ea_verify_ctx ctx{};
        ctx.init_data = c.init;
        ctx.main_intf = is_main_mapped(mapped) ? 1 : 0;
        ctx.subscriber_parent = (c.hdr->attach_flags & HDR_SUBSCRIBER_PARENT) ? 1 : 0;
        ctx.is_icl = is_subif ? port.is_icl : 0; // the interface is itself an ICL
        ctx.mapped_ift = mapped;
        ctx.agg_bundle =
            agg_bundle_mode && (kind == QOS_EA_INTF_BUNDLE || kind == QOS_EA_INTF_BUNDLE_SUB);
        multi_policy_info *mp = c.mp ? c.mp : &c.learned;
        qos_rc rc = qos_ea_verify_policy(reinterpret_cast<void *>(c.phd), &ctx, c.dir, &c.target,
                                         bw, c.hdr->qos_bw_kbps, 0, mp);
        if (rc != QOS_EA_OK && c.check_only)
            return rc;
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_CAPS_VERIFY_FAILED, rc, c.ifh, c.dir);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                               "%s - qos_ea_verify_policy() failed: rc 0x%x policy %s  ifh 0x%x "
                               "caps_type %d Status: %s\n",
                               rc, c.hdr->policy_name, c.ifh, c.dir, cerr_strerror(rc));
            (void)qos_client_free_policy_hd(c.hdr->policy_name, reinterpret_cast<void *>(c.phd),
                                            &c.target, nullptr);
            return rc;
        }
        if (!c.mp && c.learned.policy_type == 1) {
            if (c.dir == 0) {
                qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                                   "%s - Marking/Matching on traffic-class not supported in "
                                   "ingress direction");
                return fail(c, kind, ERR_MULTI_INGRESS);
            }
            c.mp = &c.learned;
        }
    }
    if (c.check_only)
        return c.check_resolution ? check_resolution(c, bw) : QOS_EA_OK;
    const held_reference held = reference_of(c);
    qos_rc rc = call_kind(c, ops, mapped, bw, si, im_bw, bundle_kbps);
    if (rc == QOS_EA_OK) {
        if (adopted) {
            if (c.replay)
                adopted->flags |= IF_QOS_FLAG_REPLAYED;
            attach_common::mark_parent_of_lines(adopted);
        }
        note_members_for_readd(c, kind);
        release_superseded(c, held);
        return QOS_EA_OK;
    }
    // A routine that releases the policy on its own failure paths is not followed by a second
    // release: that would drop another attachment's reference of the same target.
    return fail(c, kind, rc, ops.releases_policy_on_failure);
}

// A placeholder made during replay: mark-and-sweep applies the policy when the replay ends.
qos_rc hand_to_mark_and_sweep(const add_call &c)
{
    if_qos *rec = c.existing;
    qos_ea_debug_named(QOS_EA_DBG_POLICY_MOD, "qos_ea_caps_add",
                       "%s - Dummy if qos for ifh 0x%x ul_ifh 0x%x dir %dneeds remove add",
                       rec->ifh, rec->ul_ifh, c.dir);
    rec->flags |= IF_QOS_FLAG_REPLAYED | IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    // The replay's download supersedes the reference the placeholder held: the one an earlier
    // hand-over gave it, or the one a failed change made it with, which no handle names (one
    // made by this replay holds none). Its removal releases one reference, by the handle, so the
    // older one goes now, and the placeholder names what the replay named.
    if (rec->policy_handle) {
        (void)qos_client_free_policy_hd(rec->policy_name, rec->policy_handle, &c.target, nullptr);
    } else {
        bool same = std::strncmp(rec->policy_name, c.hdr->policy_name, QOS_POLICY_NAME_SIZE) == 0;
        if (qos_client_policy_ref_count(rec->policy_name, &c.target) > (same ? 1u : 0u))
            (void)qos_client_free_policy(rec->policy_name, &c.target, nullptr);
    }
    std::memcpy(rec->init_data, c.hdr, sizeof(rec->init_data));
    // The re-application attaches what the record says: a subscriber parent stays one, or the
    // line re-applied after it takes it for a parent without a policy of its own.
    rec->valid_subscriber_parent = (c.hdr->attach_flags & HDR_SUBSCRIBER_PARENT) ? 1 : 0;
    im_policy_name_copy(rec->policy_name, sizeof(rec->policy_name), c.hdr);
    rec->policy_handle = reinterpret_cast<void *>(c.phd);
    (void)create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, c.hdr->policy_name,
                                              rec->policy_handle, 1);
    dummy_if_qos_await_reapply(rec->ifh, c.dir);
    return QOS_EA_OK;
}

qos_rc caps_add_steps(add_call &c)
{
    if (!c.init) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add", "%s - init_data was NULL");
        return QOS_EA_ERR_INVALID; // no header: no policy name to release by
    }
    c.hdr = reinterpret_cast<const qos_ea_init_data_hdr *>(c.init);
    ifh_info_t info{};
    qos_rc rc = ifh_info(c.ifh, &info);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                           "%s - ifh_info ifh: 0x%x failed: %x (%s)", c.ifh, rc, cerr_strerror(rc));
        return fail(c, QOS_EA_INTF_INVALID, rc);
    }
    uint32_t mapped = info.pm_type;
    if (c.hdr->acct_type == ACCT_TYPE_USER &&
        (c.hdr->user_overhead_bytes < -MAX_USER_OVERHEAD_BYTES ||
         c.hdr->user_overhead_bytes > MAX_USER_OVERHEAD_BYTES))
        return fail(c, QOS_EA_INTF_INVALID, ERR_USER_OVERHEAD);
    if (c.existing && c.existing->instance_type == IF_QOS_INSTANCE_DUMMY)
        return hand_to_mark_and_sweep(c);
    uint32_t is_subif = qos_ea_mapped_ift_is_sub(mapped) ? 1 : 0;
    qos_ea_intf_type kind = qos_ea_mapped_ift_to_intf_type(mapped);
    const qos_ea_kind_ops *ops = qos_ea_kind_ops_of(mapped);
    if (kind == QOS_EA_INTF_INVALID || !ops)
        return fail(c, kind, QOS_EA_ERR_INVALID);
    if (is_single_np_kind(kind) && info.np >= tsr_np_how_many()) {
        // A network-processor index the card does not have is never used to program.
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                           "%s - ifh 0x%x on network processor %u of %u", c.ifh, info.np,
                           tsr_np_how_many());
        return fail(c, kind, QOS_EA_ERR_INVALID);
    }
    subscriber_info si{};
    if (kind == QOS_EA_INTF_SUBSCRIBER || kind == QOS_EA_INTF_BUNDLE_SUBSCRIBER ||
        kind == QOS_EA_INTF_PWHE_SUBSCRIBER) {
        rc = qos_ea_get_subscriber_info(c.ifh, c.init, c.dir, &si);
        // A line under a sub-interface or main interface without a policy of its own takes the
        // reference a new placeholder parent would: a replayed line's may have been made again by
        // the restore, at the card's default speed, and a live line's kept from its parent's
        // removed policy, at that policy's top rate (the parent removed and the line added again
        // in one batch). A reference that cannot be had leaves the placeholder's.
        if (rc == QOS_EA_OK && kind == QOS_EA_INTF_SUBSCRIBER)
            (void)qos_ea_renew_placeholder_reference(&si);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                               "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d "
                               "rc:%s\n",
                               c.ifh, c.dir, cerr_strerror(rc));
            return fail(c, kind, rc);
        }
    }
    uint32_t bw = 0, im_bw = 0, bundle_kbps = 0;
    rc = reference_bw(c, kind, si, &bw, &im_bw, &bundle_kbps);
    if (rc != QOS_EA_OK)
        return fail(c, kind, rc);
    if (is_subif) {
        if_qos *parent = nullptr;
        rc = qos_util_search_if_qos(c.hdr->parent_ifhandle, 0, 0, c.dir, &parent, nullptr);
        if (rc != QOS_EA_OK) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                               "%s -  qos_util_search_if_qos() failed for parent interface "
                               "ifh:0x%x dir: %d\n",
                               c.hdr->parent_ifhandle, c.dir);
            return fail(c, kind, rc);
        }
        uint32_t ref = qos_ea_subif_reference_kbps(parent, c.ifh, c.dir, mapped, bw);
        if (ref != bw)
            qos_ea_debug_named(QOS_EA_DBG_CAPS, "qos_ea_caps_add",
                               "%s - use port shaper rate %u as sub-intf reference rate at %d", ref,
                               __LINE__);
        bw = ref;
    }
    ifh_sat_port_info port{};
    rc = ifh_2_port_info(c.ifh, &port);
    if (rc != QOS_EA_OK) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add", "%s - ifh_2_port_info() failed");
        return fail(c, kind, rc);
    }
    bool satellite = is_satellite_type(c.hdr->intf_type) ||
                     (is_subif && is_satellite_type(c.hdr->parent_intf_type));
    if (satellite && !port.is_sat) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_caps_add",
                           "%s - Port-type wrongly set as Non-Satellite for Interface %x", c.ifh);
        return fail(c, kind, QOS_EA_ERR_INVALID);
    }
    if (!c.check_only)
        (void)qos_ea_get_port_default_queues(c.ifh, satellite ? port.icl_ifh : 0, c.dir);
    return verify_and_add(c, kind, *ops, mapped, is_subif, &si, bw, port, im_bw, bundle_kbps);
}

} // namespace

qos_ea_intf_type qos_ea_mapped_ift_to_intf_type(uint32_t mapped_ift)
{
    switch (mapped_ift) {
    case TSR_PM_MAPPED_IFT_MAIN:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_MAIN:
        return QOS_EA_INTF_MAIN;
    case TSR_PM_MAPPED_IFT_SUB:
    case TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL:
    case TSR_PM_MAPPED_IFT_SAT_SUB:
        return QOS_EA_INTF_SUB;
    case TSR_PM_MAPPED_IFT_BUNDLE:
        return QOS_EA_INTF_BUNDLE;
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
        return QOS_EA_INTF_BUNDLE_SUB;
    case TSR_PM_MAPPED_IFT_SUBSCRIBER:
        return QOS_EA_INTF_SUBSCRIBER;
    case TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER:
        return QOS_EA_INTF_BUNDLE_SUBSCRIBER;
    case TSR_PM_MAPPED_IFT_TUNNEL:
    case TSR_PM_MAPPED_IFT_BVI_MAIN:
        return QOS_EA_INTF_NP_VIRTUAL;
    case TSR_PM_MAPPED_IFT_PWHE:
        return QOS_EA_INTF_PWHE_MAIN;
    case TSR_PM_MAPPED_IFT_PWHE_SUB:
        return QOS_EA_INTF_PWHE_SUB;
    case TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER:
        return QOS_EA_INTF_PWHE_SUBSCRIBER;
    default:
        return QOS_EA_INTF_INVALID;
    }
}

namespace
{

qos_rc caps_add_in_mode(add_call c)
{
    qos_ea_debug_named(QOS_EA_DBG_TRACE, "qos_ea_caps_add", "%s - entry");
    if (c.init)
        qos_ea_debug_named(QOS_EA_DBG_CAPS, "qos_ea_caps_add", "%s - POLICY-ADD %s ",
                           reinterpret_cast<const qos_ea_init_data_hdr *>(c.init)->policy_name);
    qos_rc rc = caps_add_steps(c);
    qos_ea_debug_named(QOS_EA_DBG_TRACE, "qos_ea_caps_add", "%s - returns %d", int(rc));
    return rc;
}

} // namespace

qos_rc qos_ea_caps_add(uint32_t ifh, uint8_t *init, uint32_t dir, uint64_t phd, if_qos *existing,
                       caps_target_info *tgt_info, qos_target target, const im_caps_record *im,
                       multi_policy_info *mp, const uint32_t *members)
{
    return caps_add_in_mode(add_call{ifh, init, nullptr, dir, phd, existing, tgt_info, target, im,
                                     mp, qos_ea_get_state() == QOS_EA_ST_IM_REPLAY, members});
}

qos_rc qos_ea_caps_add_new(uint32_t ifh, uint8_t *init, uint32_t dir, uint64_t phd,
                           caps_target_info *tgt_info, qos_target target, const im_caps_record *im,
                           multi_policy_info *mp)
{
    return caps_add_in_mode(
        add_call{ifh, init, nullptr, dir, phd, nullptr, tgt_info, target, im, mp, false});
}

qos_rc qos_ea_caps_add_check(uint32_t ifh, uint8_t *init, uint32_t dir, uint64_t phd,
                             qos_target target, const im_caps_record *im, bool with_resolution)
{
    add_call c{ifh, init, nullptr, dir, phd, nullptr, nullptr, target, im, nullptr, false};
    c.check_only = true;
    c.check_resolution = with_resolution;
    return caps_add_steps(c);
}

qos_rc qos_ea_fill_member_info(caps_target_info *tgt, const im_ul_list *list,
                               const qos_ea_init_data_hdr *hdr)
{
    for (uint32_t k = 0; k < tgt->mbr_count && k < list->count; k++) {
        qos_ea_member_info &m = tgt->member_info[k];
        m.mbr_ifh = im_ul_list_ifh(list, k);
        qos_rc rc =
            qos_util_search_if_qos(tgt->ifh, m.mbr_ifh, 0, tgt->dir, &m.mbr_if_qos, nullptr);
        if (rc != QOS_EA_OK)
            return rc;
        memcpy(m.init_data, hdr, sizeof(m.init_data));
        ifh_info_t info{};
        rc = ifh_info(m.mbr_ifh, &info);
        if (rc != QOS_EA_OK)
            return rc;
        m.pm_iftype = info.pm_type;
        m.bundle_ifh = info.bundle_ifh;
        m.mbr_type = info.bundle_ifh ? QOS_EA_MBR_TYPE_BUNDLE_MEMBER : QOS_EA_MBR_TYPE_PORT;
    }
    return QOS_EA_OK;
}
