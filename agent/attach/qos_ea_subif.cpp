// Caps add of a sub-interface or a subscriber: where it sits, the binding rules against the main
// interface's policy, the rates, the record, its port record and subscriber table, the shared
// instance, the programming, the service-fragment rules, ANCP and the micro-IDB features. The
// records' requests are copies of the attach request handed in.
#include "agent/attach/qos_ea_subif.h"

#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_attach_req.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_dual_policy.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/overhead.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_SUBIF_FAILED = 0x903411;     // (rc, ifh)
constexpr uint32_t TR_SUBIF_UIDB_INDEX = 0x903412; // (rc, ifh, dir)
constexpr uint32_t TR_SUBIF_RESOLVE = 0x903413;    // (rc, ifh, dir)
constexpr uint32_t TR_SUBIF_PARENT = 0x903414;     // (rc, parent_ifh, ifh, dir)
constexpr uint32_t TR_SUBIF_SUB_HASH = 0x903415;   // (rc, ifh, parent_ifh, dir)

constexpr uint16_t IM_IFTYPE_SAT_ACCESS_A = 89;
constexpr uint16_t IM_IFTYPE_SAT_ACCESS_B = 90;
constexpr uint16_t IM_IFTYPE_SUBINTERFACE = 25;
constexpr uint32_t RESOLVER_BASE_SUBIF = 0x781c60;
constexpr uint32_t RESOLVER_BASE_SUBSCRIBER = 0x3460;
constexpr uint32_t POLICY_TYPE_LOOKUP_FAILED = 3;
constexpr uint32_t POLICY_TYPE_FOUND = 1;
constexpr uint32_t POLICY_TYPE_MULTI = 1;
constexpr uint8_t SFRAG_REFERS = 1;
constexpr uint8_t SFRAG_DEFINES = 2;
constexpr uint8_t BNG_CHANGE_MASK = 0x3b;
constexpr uint16_t FLAGS_REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;

// The caller's arguments, so that the steps below stay small.
struct sub_args {
    qos_ea_attach_req req;
    if_qos *adopted = nullptr; // a placeholder parent this attach takes over
};

// Where the interface sits and what it is resolved against.
struct sub_port {
    uint32_t chip = 0;
    uint32_t subslot = 0;
    uint32_t ifsubsys = 0;
    uint32_t port_num = 0;
    uint32_t np_ifnum = 0;
    uint16_t uidb = 0;
    uint32_t icl_ifh = 0;
    uint32_t vport = 0;
    uint32_t ancp_kbps = 0; // aligned, for the resolver
    uint32_t ref_kbps = 0;
    uint32_t shaper_kbps = 0;
    bool satellite = false;
    bool is_icl = false; // an ICL of an L2 fabric: only its L1 shaper is programmed
    uint32_t flags = 0;  // resolver flags
};

// What the add made so far, for the undo.
struct sub_state {
    if_qos *rec = nullptr;
    if_qos *parent = nullptr; // main interface's record, or a subscriber's parent
    uint32_t parent_created = 0;
    bsdb *db = nullptr;
    if_qos *inst = nullptr;
    uint32_t inst_created = 0;
    bool allocated = false;
    bng_params bng{};
    qos_ea_resolution res;               // the policy's resolution, read until the add ends
    qos_class_list classes;              // the record's classes, laid out by its programming
    qos_ea_attach_resolution resolved{}; // what the policy was resolved with
    qos_ea_stage_saves_hold *hold = nullptr;
};

using attach_common::kbps;

qos_ea_defer_params defer_params_of(const bng_params &bng)
{
    static_assert(sizeof(qos_ea_defer_params) == sizeof(bng_params));
    qos_ea_defer_params params;
    memcpy(params.bytes, &bng, sizeof params.bytes);
    return params;
}

bool satellite_parent(const qos_ea_init_data_hdr *hdr)
{
    return hdr->parent_intf_type == IM_IFTYPE_SAT_ACCESS_A ||
           hdr->parent_intf_type == IM_IFTYPE_SAT_ACCESS_B;
}

// The name the downloaded policy is held under: a pair's half is its own policy, not the one
// the header names (the pair's other half, or the pair's first name), so that a reference given
// back by the header's name would drop another policy's, or none.
const char *downloaded_name(const sub_args &a)
{
    return a.req.mpi && a.req.mpi->policy_name[0] ? a.req.mpi->policy_name
                                                  : a.req.init_data->policy_name;
}

// Releases the downloaded policy on an exit that made no record: the reference is this call's
// to give back on failure, whichever path fails.
qos_rc release_policy(const sub_args &a, qos_rc rc)
{
    if (rc != QOS_EA_OK && !a.req.replay) {
        char err[256] = {};
        (void)qos_client_free_policy_hd(downloaded_name(a), a.req.policy_handle, a.req.target, err);
    }
    return rc;
}

// Channel, NP interface number and ports of `port_ifh` (the sub-interface, or its ICL).
qos_rc locate(uint32_t port_ifh, sub_port *p)
{
    qos_rc rc = ifh_2_channel_id(port_ifh, &p->chip);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - channel id %d, rc = %d", p->chip, rc);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, port_ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
        return rc;
    }
    rc = ifh_2_local_ifsubinst_subslot_ifsubinst_port(port_ifh, &p->subslot, &p->ifsubsys,
                                                      &p->port_num);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, port_ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, p->satellite
                                           ? "%s - ifh_2_local_subslot_interface_number() failed"
                                           : "%s - ifh_2_local_interface_number() failed");
        return rc;
    }
    if (p->chip >= tsr_np_how_many()) {
        // A network-processor index the card does not have is never used to program.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - channel %u of ifh 0x%x beyond the %u NPs", p->chip,
                     port_ifh, tsr_np_how_many());
        return QOS_EA_ERR_INVALID;
    }
    p->np_ifnum =
        tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(p->subslot, p->ifsubsys, p->port_num);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Interface Number subslot %d ifsubsys %d port %d",
                 p->subslot, p->ifsubsys, p->port_num);
    return QOS_EA_OK;
}

// The binding rule against the main interface's policy in the same direction, and the port
// shaper's rate that replaces the reference bandwidth under a port-shaper policy.
qos_rc main_binding(const sub_args &a, const if_qos *parent, sub_port *p)
{
    p->ref_kbps = a.req.intf_kbps;
    if (parent == nullptr)
        return QOS_EA_OK;
    if (parent->port_shaper) {
        // A shaper above the port's speed (the speed dropped under the running agent, which
        // keeps the port's policy marked) is no reference: the speed is, as on a fresh start,
        // which refuses the port's policy.
        p->shaper_kbps = qos_util_port_shaper_within_speed(
            qos_util_get_port_shaper(p->subslot, p->ifsubsys, p->port_num, p->vport, a.req.dir),
            qos_util_get_port_kbps(p->subslot, p->ifsubsys, p->port_num, p->vport, a.req.dir));
        if (p->shaper_kbps != 0)
            p->ref_kbps = p->shaper_kbps;
        return QOS_EA_OK;
    }
    if (attach_common::parent_refuses_subif_policy(parent, true)) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, QOS_EA_ERR_BINDING_REFUSED, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't bind policy-map to both interface and "
                                       "subinterface in the same direction");
        return QOS_EA_ERR_BINDING_REFUSED;
    }
    return QOS_EA_OK;
}

// Placement of a sub-interface: its own port, or a satellite parent's ICL. *handed_over is set
// when the add went whole to the redundant-ICL routine or the bundle replay (its code returned).
qos_rc place_subif(const sub_args &a, const if_qos *parent, sub_port *p, bool *handed_over)
{
    ifh_sat_port_info own{};
    qos_rc rc = ifh_2_port_info(a.req.ifh, &own);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
        return rc;
    }
    p->is_icl = own.is_icl != 0;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - is_icl:%d", p->is_icl ? 1 : 0);
    uint32_t port_ifh = a.req.ifh;
    if (satellite_parent(a.req.init_data)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - caps add called for Satellite sub-Interface = %x",
                     a.req.ifh);
        ifh_sat_port_info par{};
        rc = ifh_2_port_info(a.req.init_data->parent_ifhandle, &par);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
            return rc;
        }
        if (par.icl_redundant) {
            *handed_over = true;
            ifh_sat_port_info info = own;
            info.sat_vport = par.sat_vport;
            info.icl_ifh = par.icl_ifh;
            info.icl_lag_id = par.icl_lag_id;
            if (!a.req.replay) {
                spi_info spi{};
                qos_ea_attach_req q = a.req;
                q.port_info = &info;
                q.spi_rec = &spi;
                rc = caps_add_sat_sub_int_for_red_icl(q);
                if (rc != QOS_EA_OK)
                    qos_ea_debug(QOS_EA_DBG_ERROR,
                                 "%s - Caps-add failed(redundant) case for  sub-interface "
                                 "Quillet = %x",
                                 a.req.ifh);
                return rc;
            }
            qos_ea_attach_req q = attach_common::red_icl_replay_request(a.req, &info);
            q.is_subif = 1;
            rc = caps_add_bundle_replay(q, BSDB_KIND_BUNDLE_SUB);
            if (rc == QOS_EA_OK)
                rc = caps_add_bundle_replay_sync_members(a.req.ifh, a.req.ifh, a.req.dir, 1,
                                                         a.req.im, 0);
            if (rc != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Caps-add bundle replay failed(redundant) case for  interface "
                             "Quillet = %x",
                             a.req.ifh);
            return rc;
        }
        p->satellite = true;
        p->icl_ifh = par.icl_ifh;
        p->vport = par.sat_vport;
        port_ifh = par.icl_ifh;
    }
    rc = locate(port_ifh, p);
    if (rc != QOS_EA_OK)
        return rc;
    p->ancp_kbps = align_ancp_value(a.req.init_data->qos_bw_kbps);
    rc = qos_ea_get_uidb_index(a.req.ifh, a.req.dir, &p->uidb);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_UIDB_INDEX, rc, a.req.ifh, a.req.dir);
        return rc;
    }
    rc = main_binding(a, parent, p);
    if (rc != QOS_EA_OK)
        return rc;
    p->flags = RESOLVER_BASE_SUBIF;
    if (a.req.subscriber_parent)
        p->flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    return QOS_EA_OK;
}

// Placement of a subscriber: from its record; its parent record, made as a placeholder when
// the parent interface has none.
qos_rc place_subscriber(const sub_args &a, sub_state *s, sub_port *p)
{
    subscriber_info *sub = a.req.sub;
    if (sub->np_index >= tsr_np_how_many()) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - subscriber 0x%x on NP %u beyond the %u NPs", a.req.ifh,
                     sub->np_index, tsr_np_how_many());
        return QOS_EA_ERR_INVALID;
    }
    p->chip = sub->np_index;
    p->subslot = sub->subslot;
    p->ifsubsys = sub->sub_instance;
    p->port_num = sub->port;
    // The record's port word is made again from subslot and port: the line's 16-bit NP interface
    // number has no room for a subslot above 0, and a truncated one names another port.
    p->np_ifnum =
        tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(sub->subslot, sub->sub_instance, sub->port);
    p->uidb = sub->uidb_index;
    p->ref_kbps = sub->ref_bw;
    // The line is resolved with its header's ANCP rate, as a sub-interface is: the update at
    // the end of the attach programs nothing, so a rate left out here never reached the tree.
    p->ancp_kbps = align_ancp_value(a.req.init_data->qos_bw_kbps);
    p->shaper_kbps =
        a.req.dir != 0 ? qos_util_get_port_shaper(p->subslot, p->ifsubsys, p->port_num, 0, 1) : 0;
    if (sub->parent_if_qos != nullptr) {
        s->parent = sub->parent_if_qos;
    } else {
        qos_rc rc = alloc_subscriber_parent_if_qos(sub, &s->parent, &s->parent_created);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_PARENT, rc, a.req.init_data->parent_ifhandle,
                         a.req.ifh, a.req.dir);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - alloc_subscriber_parent_if_qos() failed for parent-ifh:0x%x "
                         "subscriber-ifh:0x%x dir:%d rc:%s\n",
                         a.req.init_data->parent_ifhandle, a.req.ifh, a.req.dir, cerr_strerror(rc));
            return rc;
        }
        sub->parent_if_qos = s->parent;
    }
    get_bng_params(a.req.existing, a.req.init_data, &s->bng);
    p->flags = RESOLVER_BASE_SUBSCRIBER;
    if (s->bng.valid && s->bng.atm_cell_tax && qos_ea_is_legacy_np_engine()) {
        qos_ea_debug(QOS_EA_DBG_L2_OVHD, "%s - PELMAR/GORSEL engine, add resolver flag "
                                         "QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX to this subint.");
        p->flags |= QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
    }
    return QOS_EA_OK;
}

// A placeholder parent this call made goes again when the add fails before the subscriber is
// in the stores: it would otherwise stay with no subscriber to free it.
void drop_placeholder(const sub_args &a, sub_state *s)
{
    if (s->parent_created && s->parent != nullptr) {
        remove_subscriber_parent_if_qos(a.req.sub, s->parent);
        s->parent = nullptr;
        s->parent_created = 0;
    }
}

qos_rc resolve(const sub_args &a, const sub_port &p, sub_state *s, qos_port_shaper_pair *l1)
{
    uint32_t flags = p.flags;
    if (!hal_mode_l4_shaping_enabled)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (!hal_mode_l4_3param_scheduler)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (a.req.dir != 0 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (qos_ea_intf_supports_policer_bucket_sharing(a.req.init_data->intf_type,
                                                    a.req.init_data->parent_intf_type))
        flags |= QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING;
    if (p.satellite) {
        ifh_info_t info{};
        if (ifh_info(a.req.init_data->parent_ifhandle, &info) == QOS_EA_OK && (info.is_mim & 1))
            flags |= QOS_RESOLVER_FLAGS_SAT_L2FAB;
    }
    *l1 = qos_port_shaper_pair{};
    qos_rc rc =
        qos_resolve_policy(a.req.policy_handle, a.req.ifh, kbps(p.ref_kbps), kbps(p.ancp_kbps),
                           a.req.walk_flags, a.req.dir != 0, &s->res, flags, l1,
                           s->bng.igmp_bw_usage, s->bng.min_shape_bw, kbps(0), kbps(0));
    s->resolved = {p.ref_kbps,          p.ancp_kbps, flags, a.req.walk_flags, s->bng.igmp_bw_usage,
                   s->bng.min_shape_bw, 0,           0,     &s->res};
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_RESOLVE, rc, a.req.ifh, a.req.dir);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str %s "
                 "policy %snum_cl %d Status: %s",
                 rc, p.ref_kbps, a.req.dir, 0, s->res.info.err_str, a.req.init_data->policy_name,
                 s->res.info.num_cl, cerr_strerror(rc));
    if (!a.req.replay || a.req.existing == nullptr)
        return rc;
    // A replayed record whose policy cannot be resolved is marked and kept; the replay goes on.
    a.req.existing->pgm |= IF_QOS_PGM_TEARDOWN;
    (void)qos_ea_chkpt_save_if_qos(a.req.existing);
    return QOS_EA_OK;
}

// The placeholder this add took over is one again when the add fails, with its subscribers.
qos_rc give_back(const sub_args &a, sub_state *s, bool in_stores, qos_rc rc)
{
    if_qos *rec = s->rec;
    if (rec->policy_handle != nullptr)
        (void)qos_client_free_policy_hd(downloaded_name(a), rec->policy_handle, a.req.target,
                                        nullptr);
    else
        (void)qos_client_free_policy(downloaded_name(a), a.req.target, nullptr);
    if (in_stores)
        (void)qos_util_remove_if_qos(rec);
    attach_common::give_back_placeholder(rec, s->inst);
    s->rec = nullptr;
    return rc;
}

// Undo of a failure between the insert and the programming.
qos_rc cleanup(const sub_args &a, sub_state *s, bsdb *db, qos_rc rc)
{
    if (a.adopted)
        return give_back(a, s, true, rc);
    add_subint_cleanup(s->rec, 1, s->inst, db, downloaded_name(a), a.req.target, a.req.sub,
                       s->parent_created);
    s->rec = nullptr;
    return rc;
}

// Undo of a failure from the programming on: the crash handling first (a server found down
// defers the cleanup to its return, and only the reference goes now), then, in reverse, the
// micro-IDB features, the hardware, and what add_subint_cleanup() takes back.
qos_rc delete_after(const sub_args &a, sub_state *s, qos_rc rc, uint32_t stage)
{
    if_qos *rec = s->rec;
    qos_ea_state_crash_handler(0, rc, stage, rec, int32_t(a.req.replay));
    if (a.req.replay && (rec->flags & FLAGS_REMOVE_AND_ADD) == FLAGS_REMOVE_AND_ADD)
        return rc; // left for mark-and-sweep
    if (a.adopted) {
        // Its subscribers hold the record: undone now and given back as a placeholder, which
        // the queued deletion then passes over.
        rec->flags &= uint16_t(~IF_QOS_FLAG_DELETE_DEFERRED);
    } else if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
        (void)qos_ea_free_client_policy(rec); // the record waits for the deferred cleanup
        s->rec = nullptr;
        return rc;
    }
    if (a.req.replay) {
        (void)qos_ea_delete_if_qos(rec);
        s->rec = nullptr;
        return rc;
    }
    // A micro-IDB server found down may keep what its step wrote before it failed.
    bool features_left = stage == 8 && rc == QOS_EA_ERR_UIDB_DOWN;
    if ((rec->pgm & IF_QOS_PGM_UIDB) && qos_ea_program_uidb_remove_internal(rec) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - micro-IDB removal failed for ifh 0x%x", a.req.ifh);
        features_left = true;
    }
    (void)qos_ea_remove_hw_config(rec, s->inst, nullptr);
    if (rec->port_shaper)
        (void)qos_ea_remove_port_shaper(rec);
    rc = cleanup(a, s, s->db, rc);
    if (a.adopted && features_left)
        attach_common::leave_features_to_return(rec);
    return rc;
}

// The request of the interface's own record: the handed one where it sits, with the resolved
// policy's depth, class count and port shaper, against the reference bandwidth worked out.
qos_ea_attach_req record_request(const sub_args &a, const sub_port &p,
                                 const qos_port_shaper_pair &l1,
                                 const resolver_policy_info &summary)
{
    qos_ea_attach_req q = a.req;
    q.intf_type = a.req.init_data->intf_type;
    q.chip = p.chip;
    q.port = p.np_ifnum;
    q.vport = uint16_t(p.vport);
    q.uidb_index = p.uidb;
    q.ul_id = QOS_UL_ID_PARENT;
    q.icl_ifh = p.icl_ifh;
    q.lag_id = uint16_t(qos_ea_engine_get_num_lag_ids());
    q.policy_name = a.req.init_data->policy_name;
    q.policy_depth = uint8_t(summary.max_hierarchy);
    q.num_classes = uint16_t(summary.num_cl);
    q.intf_kbps = p.ref_kbps;
    q.port_shaper_flags = {l1.one_level, l1.multi_level};
    q.port_shaper_kbps = p.shaper_kbps;
    return q;
}

// Initialises the record (new, or the replayed one) and puts a new one into the store.
qos_rc make_record(const sub_args &a, const sub_port &p, sub_state *s,
                   const qos_port_shaper_pair &l1)
{
    if_qos *rec = a.req.replay ? a.req.existing : a.adopted;
    if (a.adopted) {
        // Out of the stores while its keys change; in again below as an attachment.
        (void)qos_util_remove_if_qos(rec);
        rec->flags &= uint16_t(~(IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_REPLAYED));
    }
    if (rec == nullptr) {
        rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        if (rec == nullptr) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, QOS_EA_ERR_NOMEM, a.req.ifh);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
            return release_policy(a, QOS_EA_ERR_NOMEM);
        }
        s->allocated = true;
    }
    s->rec = rec;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - ifh: 0x%x p_ifh: 0x%x ifqos: %p", a.req.ifh,
                 a.req.init_data->parent_ifhandle, (void *)rec);
    qos_rc rc = qos_ea_if_qos_init(record_request(a, p, l1, s->res.info), rec);
    // A line names its sub-interface's parent; a sub-interface's own record names none (a
    // placeholder parent taken over named its line's).
    if (rc == QOS_EA_OK)
        rec->parent_ifh = a.req.sub ? a.req.sub->grandparent_ifh : 0;
    if (rc == QOS_EA_OK && p.satellite) {
        ifh_info_t info{};
        rc = ifh_info(a.req.init_data->parent_ifhandle, &info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
        } else {
            rec->intf_flags = uint8_t((rec->intf_flags & ~IF_QOS_INTF_MIM) |
                                      ((info.is_mim & 1) ? IF_QOS_INTF_MIM : 0));
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Setting is_mim to %d in if_qos", info.is_mim & 1);
        }
    }
    if (rc != QOS_EA_OK) {
        if (a.adopted)
            return give_back(a, s, false, rc);
        if (s->allocated) {
            (void)qos_ea_free_policy_mem(rec, nullptr, 1);
            s->rec = nullptr;
        }
        return release_policy(a, rc);
    }
    if (a.req.replay)
        return QOS_EA_OK;
    rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos failed");
        if (a.adopted)
            return give_back(a, s, false, rc);
        add_subint_cleanup(rec, 0, nullptr, nullptr, downloaded_name(a), a.req.target, nullptr, 0);
        s->rec = nullptr;
        return rc;
    }
    rec->valid_subscriber_parent = a.req.subscriber_parent;
    rec->depth0_shaper_value = s->res.top_rate_value();
    return QOS_EA_OK;
}

// A replayed record that waits for its partner policy only refreshes its classification entry.
qos_rc replay_pending_second(const sub_args &a, if_qos *rec)
{
    if (qos_ea_dual_policy_classification_only_update_hash_entry(rec, 1, a.req.walk_flags) ==
        QOS_EA_OK)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed for seq1:%s",
                 rec->policy_name);
    rec->flags |= 0x604;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - policy:%s modified when EA was down", rec->policy_name);
    if (create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, rec->policy_name, rec->policy_handle,
                                            1) == QOS_EA_OK)
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Internal error. Restarting to recover...");
    exit(1);
}

// The port record the interface (or a subscriber's sub-interface parent) is entered in. Sets
// *done when the add ends here (a pending second policy).
qos_rc enter_port_record(const sub_args &a, const sub_port &p, sub_state *s, bool *done)
{
    uint32_t key = a.req.ifh;
    if_qos *entry = s->rec;
    if (a.req.sub) {
        if (a.req.init_data->parent_intf_type != IM_IFTYPE_SUBINTERFACE)
            return QOS_EA_OK;
        key = a.req.init_data->parent_ifhandle;
        entry = s->parent;
    }
    qos_rc rc = bsdb_search(BSDB_KIND_PORT_SUB, key, a.req.dir, &s->db, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return cleanup(a, s, nullptr, rc);
    }
    if (s->db == nullptr || (hash_num_entries(s->db->hash) == 0 && s->db->sfrag_array == nullptr)) {
        rc = bsdb_new(BSDB_KIND_PORT_SUB, key, p.icl_ifh, a.req.dir, p.subslot, p.ifsubsys,
                      p.port_num, 0, p.vport, (s->rec->intf_flags & IF_QOS_INTF_SATELLITE) ? 1 : 0,
                      &s->db);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_new failed");
            return cleanup(a, s, nullptr, rc);
        }
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Created new BSDB: %p", (void *)s->db);
    }
    // A placeholder taken over holds its entry already: a second would outlive its removal.
    if (a.req.replay || a.adopted || (a.req.sub && !s->parent_created))
        return QOS_EA_OK;
    rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(s->db, entry);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb hash intert failed");
        return cleanup(a, s, s->db, rc);
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", hash_num_entries(s->db->hash));
    if (!(entry->flags & IF_QOS_FLAG_SECOND_PENDING))
        return QOS_EA_OK;
    // One sequence of a multi-policy attached alone: recorded, nothing reaches the hardware.
    *done = true;
    (void)qos_ea_chkpt_save_if_qos(s->rec);
    if (entry->policy_type == POLICY_TYPE_MULTI && entry->seq_id == 1) {
        if (qos_ea_dual_policy_classification_only_update_hash_entry(entry, 1, a.req.walk_flags) !=
            QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed "
                         "for seq1: %s",
                         entry->policy_name);
    } else {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Only one policy is applied in Multipolicy Case");
    }
    return QOS_EA_OK;
}

qos_rc enter_subscriber_table(const sub_args &a, sub_state *s)
{
    qos_rc rc = QOS_EA_OK;
    if (s->rec->valid_subscriber_parent)
        rc = init_and_or_insert_subscriber_hash(nullptr, s->rec);
    else if (a.req.sub && !a.req.replay)
        rc = init_and_or_insert_subscriber_hash(s->rec, s->parent);
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_SUB_HASH, rc, a.req.ifh,
                 a.req.init_data->parent_ifhandle, a.req.dir);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - init/insert of/into subscriber-hash failed subscriber_ifh:0x%x "
                 "parent-ifh:0x%x dir:%d rc:%s\n",
                 a.req.ifh, a.req.init_data->parent_ifhandle, a.req.dir, cerr_strerror(rc));
    return cleanup(a, s, s->db, rc);
}

// The checks of a shared instance's name on this road; the policy name is compared once the
// instance is bound.
constexpr attach_common::spi_name_road SPI_NAME_ROAD = {
    0,
    QOS_EA_DBG_CAPS,
    "%s - instance_manager_get_instance_if_qos_by_name() failed rc: 0x%x (%s)",
    "%s - same spi name already used by ifh: 0x%x",
    nullptr,
    false};

// Binds the record to the shared instance its header names; every failure is undone.
qos_rc bind_instance(const sub_args &a, const sub_port &p, sub_state *s,
                     const qos_port_shaper_pair &l1)
{
    const char *name = a.req.init_data->instance_name;
    bool lookup_failed;
    qos_rc rc = attach_common::check_spi_name(SPI_NAME_ROAD, __func__, a.req.init_data, a.req.dir,
                                              &lookup_failed);
    if (rc != QOS_EA_OK) {
        if (lookup_failed)
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
        return cleanup(a, s, s->db, rc);
    }
    spi_info spi{};
    spi.iname = name;
    spi.ul_id = SPI_UL_ID_SELF;
    spi.base_ul_id = SPI_UL_ID_SELF;
    if_qos *inst = nullptr, *other = nullptr;
    uint32_t created = 0;
    rc = instance_manager_add_subint(&spi, a.req.dir, 0, a.req.init_data->intf_type, a.req.replay,
                                     &inst, &other, &created);
    if (rc != QOS_EA_OK || inst == nullptr) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint() failed");
        return cleanup(a, s, s->db, rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM);
    }
    if_qos *rec = s->rec;
    s->inst = inst;
    s->inst_created = created;
    rec->instance_id = inst->instance_id;
    rec->instance_type = IF_QOS_INSTANCE_USER;
    rec->instance_count = 0;
    rec->first_instance = uint8_t(created);
    if (created || a.req.replay) {
        // The instance is the parent's, shared by its sub-interfaces: no sequenced pair.
        qos_ea_attach_req q = record_request(a, p, l1, s->res.info);
        q.ifh = a.req.init_data->parent_ifhandle;
        q.spi = 1;
        q.mpi = nullptr;
        rc = qos_ea_if_qos_init(q, inst);
        if (rc != QOS_EA_OK)
            return cleanup(a, s, s->db, rc);
    }
    inst->intf_flags =
        uint8_t((inst->intf_flags & ~IF_QOS_INTF_MIM) | (rec->intf_flags & IF_QOS_INTF_MIM));
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Setting is_mim to %d in instance_if_qos",
                 (rec->intf_flags & IF_QOS_INTF_MIM) ? 1 : 0);
    if (created && !a.req.replay) {
        rc = qos_util_insert_if_qos(inst);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - insert if_qos failed");
            return cleanup(a, s, s->db, rc);
        }
    }
    if (other && other->port != p.np_ifnum) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance %s port %d expect %d (from other dir)", name,
                     other->port, p.np_ifnum);
        return cleanup(a, s, s->db, QOS_EA_ERR_SPI_PORT_MISMATCH);
    }
    if (created) {
        if (a.req.replay)
            return QOS_EA_OK;
        rc = qos_ea_chkpt_save_if_qos(inst);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ckkpt create instance_if_qos failed %d", rc);
            return cleanup(a, s, s->db, rc);
        }
        return QOS_EA_OK;
    }
    if (strncmp(inst->policy_name, a.req.init_data->policy_name, QOS_POLICY_NAME_SIZE) != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance %s policy name %s expect %s", name,
                     inst->policy_name, a.req.init_data->policy_name);
        return cleanup(a, s, s->db, QOS_EA_ERR_SPI_POLICY_MISMATCH);
    }
    if (inst->port != p.np_ifnum) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance %s port %d expect %d", name, inst->port,
                     p.np_ifnum);
        return cleanup(a, s, s->db, QOS_EA_ERR_SPI_PARENT_CONFLICT);
    }
    rec->class_list = inst->class_list;
    rec->num_classes = inst->num_classes;
    rec->policy_depth = inst->policy_depth;
    rec->class_default = inst->class_default;
    rec->sfrag_info = inst->sfrag_info;
    return QOS_EA_OK;
}

// The service-fragment rules of a sub-interface policy, checked once it is programmed.
qos_rc sfrag_rules(const sub_args &a, sub_state *s)
{
    if (s->rec->sfrag_info == SFRAG_DEFINES) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Can not define a service fragment in a Subif policy");
        return delete_after(a, s, QOS_EA_ERR_SFRAG_SUBIF_DEFINES, 7);
    }
    if (s->parent && s->parent->sfrag_info == SFRAG_DEFINES && s->rec->sfrag_info != SFRAG_REFERS) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - No fragments referred in Subif policy,                         must "
                     "refer to a fragment in a subif,                         when main-if has "
                     "service fragments defined");
        return delete_after(a, s, QOS_EA_ERR_SFRAG_NOT_REFERRED, 7);
    }
    return QOS_EA_OK;
}

// The record reaches its checkpoint, whole, with its last stage; a failed save takes the
// programming back, as a failed stage save did.
qos_rc save_stages(const sub_args &a, sub_state *s, uint32_t stage)
{
    qos_rc rc = s->hold ? s->hold->release() : QOS_EA_OK;
    return rc == QOS_EA_OK ? QOS_EA_OK : delete_after(a, s, rc, stage);
}

// ANCP rate and BNG parameters, then the micro-IDB features (not in a replay).
qos_rc ancp_and_uidb(const sub_args &a, sub_state *s)
{
    if_qos *rec = s->rec;
    uint32_t ancp = a.req.init_data->qos_bw_kbps;
    if (!a.req.replay) {
        qos_rc rc = qos_ea_notify_update_ancp_at_attach(rec, ancp, a.req.walk_flags,
                                                        defer_params_of(s->bng), s->resolved);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_notify_update_ancp failed: ifh: %x  dir: %u ancp_bw: %u "
                         "kbps  error: %s",
                         a.req.ifh, a.req.dir, ancp, cerr_strerror(rc));
            // The policy is programmed by now: the cleanup must take the hardware back too.
            return delete_after(a, s, rc, 7);
        }
        if (qos_ea_if_qos_is_second_policy_or_override(rec))
            return save_stages(a, s, 7);
        rc = qos_ea_program_uidb_add_internal(rec);
        if (rc != QOS_EA_OK)
            return delete_after(a, s, rc, 8);
        return save_stages(a, s, 8);
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - replay for caps add");
    bool changed =
        ancp != rec->ancp_bw_configured || (s->bng.valid && (s->bng.chgd & BNG_CHANGE_MASK));
    bool up = qos_ea_is_prm_uidb_np_up() != 0;
    qos_rc rc = QOS_EA_OK;
    if (changed && up)
        rc = qos_ea_notify_update_ancp(rec, ancp, 1, a.req.walk_flags, 0, 0,
                                       defer_params_of(s->bng));
    if (rc != QOS_EA_OK || (changed && !up)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_notify_update_ancp() failed %d or EA was not found to be ready",
                     rc);
        qos_ea_defer_enqueue_data(rec, ancp, QOS_EA_DEFER_ANCP, defer_params_of(s->bng));
    }
    return QOS_EA_OK;
}

// The first user hands its class tree to a new instance; referring classes count their
// fragment's users (but for a replayed record); the classes' scratch records go.
qos_rc finish(const sub_args &a, sub_state *s)
{
    if_qos *rec = s->rec;
    if (s->inst && s->inst_created) {
        rec->first_instance = 0;
        s->inst->class_list = rec->class_list;
        s->inst->num_classes = rec->num_classes;
        s->inst->policy_depth = rec->policy_depth;
        s->inst->class_default = rec->class_default;
        s->inst->sfrag_info = rec->sfrag_info;
        if (!a.req.replay) {
            qos_rc rc = qos_ea_chkpt_save_if_qos(s->inst);
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt save instance_if_qos failed %d", rc);
                return rc;
            }
        }
    }
    bool second = qos_ea_if_qos_is_second_policy(rec);
    uint32_t frags = s->parent ? s->parent->num_classes : 0;
    for (uint32_t i = 0; i < rec->num_classes && i < QOS_MAX_CLASSES; i++) {
        class_info *ci = s->classes[i];
        if (ci == nullptr)
            continue;
        // A replayed record is restored: the restart counted its uses from its saved tree.
        if (!a.req.replay && rec->sfrag_info == SFRAG_REFERS && ci->sfrag_info == SFRAG_REFERS) {
            uint16_t idx = ci->parent_walk_idx;
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Update Sfrag Count psfrag_walk_idx: %d", idx);
            // The fragment array has one element per class of the main interface's policy.
            if (s->db && s->db->sfrag_array && idx < frags) {
                s->db->sfrag_array[idx].user_count++;
                qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Sfrag UC: %d psfrag_walk_idx: %d",
                             s->db->sfrag_array[idx].user_count, idx);
            }
        }
        if (!second)
            qos_util_free_tmp(ci);
    }
    return QOS_EA_OK;
}

// Whether the pair a line's parent holds is one the restart's replay has not named yet: restored,
// and sent after the line or not at all. A fresh start attaches it after the line, or never, and
// takes the line beside no pair; the line is judged so too.
bool parent_pair_unnamed_in_replay(const sub_args &a)
{
    if (!a.req.replay || a.req.is_subif)
        return false;
    for (uint32_t seq : {1u, 2u}) {
        multi_policy_info key{};
        key.policy_type = POLICY_TYPE_MULTI;
        key.seq_id = seq;
        if_qos *half = nullptr;
        if (qos_util_search_if_qos(a.req.init_data->parent_ifhandle, 0, 0, a.req.dir, &half,
                                   &key) == QOS_EA_OK &&
            half != nullptr && (half->flags & IF_QOS_FLAG_REPLAYED))
            return false;
    }
    return true;
}

// Steps after the argument checks; each failure returns its code with its work undone.
qos_rc add(const sub_args &a, sub_state *s)
{
    uint32_t ptype = 0;
    uint64_t pinfo = 0;
    uint32_t lookup = qos_ea_get_policy_type_and_info(a.req.init_data->parent_ifhandle, a.req.dir,
                                                      &ptype, &pinfo);
    if (lookup == POLICY_TYPE_LOOKUP_FAILED) {
        // Answering 0 here would report an attach that never happened.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policy type lookup of parent 0x%x failed",
                     a.req.init_data->parent_ifhandle);
        return release_policy(a, QOS_EA_ERR_INVALID);
    }
    if (lookup == POLICY_TYPE_FOUND && ptype == POLICY_TYPE_MULTI &&
        !parent_pair_unnamed_in_replay(a)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - If multi policy applied to main intf, then policy not allowed on sub");
        return release_policy(a, QOS_EA_ERR_BINDING_REFUSED);
    }
    // One half of a pair alone on the placeholder parent of lines is refused before anything is
    // touched, as the pair is (process_multi_policy()): the lines keep their parent, live and in
    // the replay alike.
    if (a.adopted && a.req.mpi && a.req.mpi->policy_type == POLICY_TYPE_MULTI) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - one half of a pair on the lines' parent 0x%x",
                     a.req.ifh);
        return release_policy(a, QOS_EA_ERR_INVALID);
    }
    qos_rc rc = qos_util_search_if_qos(a.req.init_data->parent_ifhandle, 0, 0, a.req.dir,
                                       &s->parent, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SUBIF_FAILED, rc, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos failed");
        return release_policy(a, rc);
    }
    sub_port p;
    if (a.req.is_subif) {
        bool handed_over = false;
        rc = place_subif(a, s->parent, &p, &handed_over);
        if (handed_over)
            return rc; // that routine released what it had to
    } else {
        rc = place_subscriber(a, s, &p);
    }
    if (rc != QOS_EA_OK)
        return release_policy(a, rc);

    qos_port_shaper_pair l1{};
    rc = resolve(a, p, s, &l1);
    if (rc != QOS_EA_OK) {
        drop_placeholder(a, s);
        return release_policy(a, rc);
    }
    if (p.is_icl) {
        // An ICL sub-interface is shaped at the port: its rate is the policy's top shaper.
        const per_class_rate *top = s->res.record(1);
        p.ref_kbps = top ? top->shape_pir.value : 0;
        p.shaper_kbps = p.ref_kbps;
    } else {
        l1 = qos_port_shaper_pair{};
    }
    rc = make_record(a, p, s, l1); // releases the reference itself on failure
    if (rc != QOS_EA_OK) {
        drop_placeholder(a, s);
        return rc;
    }
    if_qos *rec = s->rec;
    if (p.is_icl)
        rec->intf_flags |= IF_QOS_INTF_ICL_L2;
    if (a.req.replay && (rec->flags & IF_QOS_FLAG_SECOND_PENDING))
        return replay_pending_second(a, rec);
    if (p.is_icl && rec->port_shaper) {
        rec->km_unique = 0;
        rec->inheritance_level = 0;
        rc =
            qos_ea_add_port_shaper(rec, &s->res, a.req.replay, a.req.walk_flags, 0, 0, &s->classes);
        return rc == QOS_EA_OK ? QOS_EA_OK : delete_after(a, s, rc, 7);
    }

    bool done = false;
    rc = enter_port_record(a, p, s, &done);
    if (rc != QOS_EA_OK || done)
        return rc;
    rc = enter_subscriber_table(a, s);
    if (rc != QOS_EA_OK)
        return rc;
    if (a.req.init_data->instance_name[0]) {
        rc = bind_instance(a, p, s, l1);
        if (rc != QOS_EA_OK)
            return rc;
    }
    if (a.req.init_data->qos_bw_kbps && !s->res.info.ancp_below_shaper)
        rec->intf_flags |= IF_QOS_INTF_MEMBER_PGM;
    if (rec->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK; // changed while the agent was down: mark-and-sweep re-adds it

    // One save, whole, after the last stage. A kill before it leaves a tree, class records and
    // line-card entries of no record: the restart's reconciliation takes them off and the replay
    // attaches the interface as new. Every way out ends the hold: a record still held then (a road
    // that ended without its last stage) is saved as it stands; one taken back is gone from `s`
    // by then.
    qos_ea_stage_saves_hold hold(&s->rec, !a.req.replay);
    s->hold = &hold;
    rc = qos_ea_add_policy(rec, &s->res, a.req.replay, a.req.walk_flags, &s->classes);
    if (rc != QOS_EA_OK)
        return delete_after(a, s, rc, 7);
    rc = sfrag_rules(a, s);
    if (rc == QOS_EA_OK)
        rc = ancp_and_uidb(a, s);
    if (rc == QOS_EA_OK)
        rc = finish(a, s);
    return rc;
}

} // namespace

qos_rc caps_add_subint(const qos_ea_attach_req &r)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    const qos_ea_init_data_hdr *header = r.init_data;
    qos_rc rc;
    if (header == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL intput");
        rc = QOS_EA_ERR_INVALID;
    } else if ((r.is_subif != 0) == (r.sub != nullptr)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid parameters is_subif:%d subscriber_info:0x%p\n",
                     r.is_subif, (void *)r.sub);
        rc = QOS_EA_ERR_INVALID;
    } else {
        sub_args a{.req = r};
        if (r.is_subif)
            a.adopted = attach_common::adoptable_placeholder(r.ifh, r.dir, r.existing);
        if (a.adopted) {
            // Its attach is a first one: the placeholder holds no policy of its own.
            a.req.existing = nullptr;
            a.req.replay = 0;
        }
        if (header->instance_name[0]) {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - shared instance %s", header->instance_name);
        } else {
            qos_ea_debug(QOS_EA_DBG_CAPS, "%s - not shared instance");
        }
        if (header->instance_name[0] && r.is_subif && r.subscriber_parent) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - SPI not supported on subscriber parent interfaces\n");
            rc = release_policy(a, QOS_EA_ERR_SPI_ON_SUBSCRIBER_PARENT);
        } else {
            sub_state s;
            rc = add(a, &s);
        }
        if (rc == QOS_EA_OK && a.adopted) {
            attach_common::taken_over(a.adopted);
            attach_common::mark_parent_of_lines(a.adopted);
        }
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    return rc;
}

// ---- Kind operations ----------------------------------------------------------------------------

namespace
{

// The caps add and the replay pass no member list. A satellite sub-interface over a redundant ICL
// takes the queued ICL members in the modification (which has no interface-manager record to read
// them from).
qos_rc sub_add(const qos_ea_attach_req &r)
{
    return caps_add_subint(attach_common::sub_interface_request(r, nullptr));
}

qos_rc sub_modify(const qos_ea_attach_req &r)
{
    bool icl = r.mapped_ift == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
    return caps_add_subint(attach_common::sub_interface_request(r, icl ? r.members : nullptr));
}

qos_rc sub_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_subint(c.ifh, c.parent, c.dir, 0, c.key);
}

// A subscriber takes no member list; in the modification it holds no sequenced pair.
qos_rc subscriber_add(const qos_ea_attach_req &r)
{
    return caps_add_subint(attach_common::line_request(r, nullptr));
}

qos_rc subscriber_modify(const qos_ea_attach_req &r)
{
    qos_ea_attach_req q = attach_common::line_request(r, nullptr);
    q.mpi = nullptr;
    return caps_add_subint(q);
}

qos_rc subscriber_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_subint(c.ifh, c.parent, c.dir, 1, c.key);
}

// Both routines give the downloaded policy back on their own failure paths.
constexpr qos_ea_kind_ops k_sub_ops{sub_add, sub_add, sub_modify, sub_remove, true};
constexpr qos_ea_kind_ops k_subscriber_ops{subscriber_add, subscriber_add, subscriber_modify,
                                           subscriber_remove, true};

} // namespace

const qos_ea_kind_ops &qos_ea_kind_sub()
{
    return k_sub_ops;
}

const qos_ea_kind_ops &qos_ea_kind_subscriber()
{
    return k_subscriber_ops;
}
