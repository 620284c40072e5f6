// Programming of one bundle member: where its port sits, the rates of the owner's policy against
// that port, the member record, the shared instance, the hardware, ANCP and the micro-IDB.
#include "agent/attach/qos_ea_bundle_mbr.h"

#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove_int.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/overhead.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr uint32_t TR_BMBR_EVENT = 0x903201; // (rc, ifh, ul_ifh, slot, dir, policy, elapsed_ms)
constexpr uint32_t TR_BMBR_RESOLVE_FAILED = 0x903202; // (rc, ifh, ul_ifh, dir)
constexpr uint32_t TR_BMBR_SAVE_FAILED = 0x903203;    // (qos_ifh, ifh, ul_ifh, dir, policy)
constexpr uint32_t TR_BMBR_FAILED = 0x903204; // (rc, ifh, ul_ifh, slot, dir, policy, elapsed_ms)

constexpr uint32_t IM_IFTYPE_SAT_ACCESS_A = 89;
constexpr uint32_t IM_IFTYPE_SAT_ACCESS_B = 90;

constexpr uint32_t RESOLVER_BASE_PORT = 0x781c60;
constexpr uint32_t RESOLVER_BASE_SUBSCRIBER = 0x3460;
constexpr uint16_t FLAGS_REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
constexpr uint8_t BNG_CHANGE_MASK = 0x3b;

// Where the member's policy is programmed.
struct mbr_port {
    uint32_t port_ifh = 0; // the member, or the ICL or base link of a satellite member
    uint32_t chip = 0;
    uint32_t subslot = 0;
    uint32_t ifsubsys = 0;
    uint32_t port_num = 0;
    uint32_t np_ifnum = 0;
    uint32_t icl_ifh = 0;
    uint32_t vport = 0;
    bool satellite = false;
    uint32_t speed_kbps = 0;
    uint32_t shaper_kbps = 0; // the port's stored port-shaper rate
    uint32_t ref_kbps = 0;    // reference bandwidth of the resolution
};

// The member's request (owner `req.ifh`, member `req.ul_ifh` in slot `req.ul_id`) and what the
// steps below keep of their own.
struct mbr_args {
    const qos_ea_attach_req &req;
    if_qos *rec;
    uint32_t caller_reports;
    bool *released;                // set when the undo of a failed step freed the record
    qos_ea_stage_saves_hold *hold; // the record's stage saves, held from its programming on
    qos_ea_resolution *res;        // the member's resolution, read until the add ends
    qos_class_list *classes;       // the record's classes, laid out by its programming
};

using attach_common::is_server_down;

using attach_common::kbps;

qos_ea_defer_params defer_params_of(const bng_params &bng)
{
    static_assert(sizeof(qos_ea_defer_params) == sizeof(bng_params));
    qos_ea_defer_params params;
    memcpy(params.bytes, &bng, sizeof params.bytes);
    return params;
}

// Finds the member's NP, NP interface number and (for a satellite member) ICL and virtual port.
qos_rc locate_port(const mbr_args &a, uint32_t iftype, mbr_port *p)
{
    p->port_ifh = a.req.ul_ifh;
    if (iftype == IM_IFTYPE_SAT_ACCESS_A || iftype == IM_IFTYPE_SAT_ACCESS_B) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Add Bundle Member called for Satellite Interface = %x",
                     a.req.ul_ifh);
        ifh_sat_port_info info{};
        qos_rc rc = ifh_2_port_info(a.req.ul_ifh, &info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            return rc;
        }
        p->satellite = true;
        p->vport = info.sat_vport;
        if (!info.icl_redundant) {
            p->port_ifh = info.icl_ifh;
        } else {
            qos_ea_debug(QOS_EA_DBG_CAPS,
                         "%s - \n LOL: Add member called for Sat Int %xIcl Int %x Dir %d",
                         a.req.ul_ifh, info.icl_ifh, a.req.dir);
            p->port_ifh = a.req.base_ifh;
        }
        p->icl_ifh = p->port_ifh;
    }
    qos_rc rc = ifh_2_channel_id(p->port_ifh, &p->chip);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - channel id %d, rc = %d", p->chip, rc);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
        return rc;
    }
    rc = ifh_2_local_ifsubinst_subslot_ifsubinst_port(p->port_ifh, &p->subslot, &p->ifsubsys,
                                                      &p->port_num);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     p->satellite ? "%s - ifh_2_local_subslot_interface_number() failed"
                                  : "%s - ifh_2_local_ifsubinst_subslot_ifsubinst_port() failed");
        return rc;
    }
    p->np_ifnum =
        tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(p->subslot, p->ifsubsys, p->port_num);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Interface Number %d, rc = %d", p->np_ifnum, rc);
    return QOS_EA_OK;
}

// Port speed, port shaper and the reference bandwidth of the resolution; an attach also reads
// the port's default queues (`queues`), a check only asks.
qos_rc port_rates(const mbr_args &a, mbr_port *p, bool queues = true)
{
    qos_rc rc = a.req.base_ifh
                    ? qos_ea_get_port_bw(a.req.base_ifh, &p->speed_kbps, a.req.dir, a.req.ul_ifh)
                    : qos_ea_get_port_bw(a.req.ul_ifh, &p->speed_kbps, a.req.dir, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_port_bw ifh: %x port: %u failed: %s",
                     a.req.ul_ifh, p->np_ifnum, cerr_strerror(rc));
        return rc;
    }
    if (queues) {
        qos_rc dq = qos_ea_get_port_default_queues(a.req.ul_ifh, p->icl_ifh, a.req.dir);
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - port default queues rc %d", dq);
    }
    p->shaper_kbps =
        qos_util_get_port_shaper(p->subslot, p->ifsubsys, p->port_num, p->vport, a.req.dir);
    if (!a.req.sub) {
        p->ref_kbps = (a.req.is_subif && p->shaper_kbps) ? p->shaper_kbps : p->speed_kbps;
        return QOS_EA_OK;
    }
    if_qos *parent = a.req.sub->parent_if_qos;
    if (parent && (parent->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
        p->ref_kbps = p->shaper_kbps ? p->shaper_kbps : p->speed_kbps;
        parent->depth0_shaper_value = p->ref_kbps;
    } else {
        p->ref_kbps = a.req.sub->ref_bw;
    }
    return QOS_EA_OK;
}

// The resolver flags that do not depend on the member record's interface information.
uint32_t base_resolver_flags(const mbr_args &a, const bng_params &bng)
{
    uint32_t flags;
    if (!a.req.sub) {
        flags = RESOLVER_BASE_PORT;
        if (a.rec->valid_subscriber_parent)
            flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    } else {
        flags = RESOLVER_BASE_SUBSCRIBER;
        if (bng.valid && bng.atm_cell_tax && qos_ea_is_legacy_np_engine()) {
            qos_ea_debug(QOS_EA_DBG_L2_OVHD,
                         "%s - PELMAR/GORSEL engine, add resolver flag "
                         "QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX to this bundle mbr.");
            flags |= QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
        }
    }
    if (!hal_mode_l4_shaping_enabled)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (!hal_mode_l4_3param_scheduler)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (a.req.dir != 0 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    return flags;
}

// In a replay a policy that cannot be resolved marks the member and its owner for
// remove-and-add; mark-and-sweep re-applies it when the replay ends. The owner is the record
// of the member's own half of a pair: searched without the key, a pair's owner is not found and
// its members would keep what they were programmed with before.
void mark_replay_for_readd(const mbr_args &a)
{
    a.rec->flags |= FLAGS_REMOVE_AND_ADD;
    if_qos *owner = nullptr;
    const uint32_t key[2] = {a.rec->policy_type, a.rec->seq_id};
    (void)qos_util_search_if_qos(a.req.ifh, 0, 0, a.req.dir, &owner, key);
    bool counted = false;
    if (owner) {
        owner->flags |= FLAGS_REMOVE_AND_ADD;
        counted = create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, a.rec->policy_name,
                                                      a.rec->policy_handle, 1) == QOS_EA_OK;
    }
    if (!counted)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Can not show if qos with ifh 0x%xand dir %d as inconsistent", a.req.ifh,
                     a.req.dir);
}

// In a replay, whether the member record was programmed against another bundle bandwidth or
// another reference than the replay resolves it against now: the bundle's bandwidth or the
// member's share changed while the agent was down, or a change the agent died in the middle of
// had not reached the record. The replay programs nothing; the record is removed and added
// again, as an interface's own record is (qos_ea_if_qos_init). Called after the resolution
// took the port shaper, before the record takes the new values.
bool programmed_against_other_rates(const mbr_args &a, const mbr_port &p)
{
    const if_qos *rec = a.rec;
    // A policy that shapes the port (alone or over its classes) is programmed at its share.
    bool shapes_port = rec->port_shaper || rec->has_l1_shaper;
    uint32_t ref_kbps = shapes_port ? rec->port_shaper_rate : p.ref_kbps;
    return rec->bundle_bw_programed != a.req.bundle_kbps ||
           (rec->intf_kbps_programed != 0 && rec->intf_kbps_programed != ref_kbps);
}

// Resolves the policy against the member's port into the member's resolution.
// *resolved tells whether the rates are usable (a replay goes on without them).
qos_rc resolve(const mbr_args &a, const mbr_port &p, uint32_t flags, const bng_params &bng,
               qos_port_shaper_pair *l1, bool *resolved)
{
    *resolved = false;
    qos_rc rc = qos_resolve_policy(a.req.policy_handle, a.req.ifh, kbps(p.ref_kbps),
                                   kbps(align_ancp_value(a.req.ancp_kbps)), a.req.walk_flags,
                                   a.req.dir != 0, a.res, flags, l1, bng.igmp_bw_usage,
                                   bng.min_shape_bw, kbps(a.req.bundle_kbps), kbps(p.speed_kbps));
    if (rc == QOS_EA_OK) {
        *resolved = true;
        return QOS_EA_OK;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BMBR_RESOLVE_FAILED, rc, a.req.ifh, a.req.ul_ifh,
                 a.req.dir);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str %s "
                 "policy %snum_cl %d Status: %s",
                 rc, 0, a.req.dir, 0, a.res->info.err_str, a.rec->policy_name, a.res->info.num_cl,
                 cerr_strerror(rc));
    if (!a.req.replay)
        return rc;
    mark_replay_for_readd(a);
    return QOS_EA_OK;
}

// A policy whose only action is the port's L1 shaper becomes the port shaper of the member port.
void take_port_shaper(const mbr_args &a, const mbr_port &p, const qos_port_shaper_pair &l1)
{
    if (a.req.is_subif || a.req.sub || (!l1.one_level && !l1.multi_level))
        return;
    a.rec->port_shaper = l1.one_level;
    a.rec->has_l1_shaper = l1.multi_level;
    uint32_t rate_kbps = a.res->record(1)->shape_pir.value; // called with the rates readable
    qos_util_set_port_shaper(p.subslot, p.ifsubsys, p.port_num, p.vport, rate_kbps, a.req.dir);
    a.rec->port_shaper_rate = rate_kbps;
    a.rec->intf_kbps_configured = rate_kbps;
}

// What the member record and its shared instance record are initialised with alike: where the
// member sits, the policy and the member's rates. Each adds its own handle, LAG id, header or
// instance mark.
qos_ea_attach_req member_request(const mbr_args &a, const mbr_port &p)
{
    return {.ul_ifh = a.req.ul_ifh,
            .dir = a.req.dir,
            .intf_type = a.req.intf_type,
            .bndl = 1,
            .is_subif = a.req.is_subif,
            .base_ifh = a.req.base_ifh,
            .chip = p.chip,
            .port = p.np_ifnum,
            .vport = uint16_t(p.vport),
            .uidb_index = a.req.uidb_index,
            .ul_id = a.req.ul_id,
            .icl_ifh = p.icl_ifh,
            .policy_name = a.req.policy_name,
            .policy_handle = a.req.policy_handle,
            .replay = a.req.replay,
            .walk_flags = a.req.walk_flags,
            .intf_kbps = p.ref_kbps,
            .port_shaper_kbps = p.shaper_kbps};
}

// Binds the member to its shared instance, initialising (and on a first add inserting and
// saving) an instance record that is new.
qos_rc bind_instance(const mbr_args &a, const mbr_port &p, const qos_ea_port_shaper_flags &l1,
                     if_qos **inst_out, uint32_t *created_out)
{
    if_qos *inst = nullptr, *other = nullptr;
    uint32_t created = 0;
    qos_rc rc = instance_manager_add_subint(a.req.spi_rec, a.req.dir, 1, a.req.intf_type,
                                            a.req.replay, &inst, &other, &created);
    if (rc != QOS_EA_OK || !inst) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint() failed");
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    if_qos *rec = a.rec;
    rec->instance_id = inst->instance_id;
    rec->instance_type = IF_QOS_INSTANCE_USER;
    rec->instance_count = 0;
    rec->first_instance = uint8_t(created);
    *inst_out = inst;
    *created_out = created;
    if (created || a.req.replay) {
        qos_ea_attach_req q = member_request(a, p);
        q.lag_id = rec->lag_id;
        q.spi = 1;
        q.policy_depth = uint8_t(a.res->info.max_hierarchy);
        q.num_classes = uint16_t(a.res->info.num_cl);
        q.port_shaper_flags = l1;
        rc = qos_ea_if_qos_init(q, inst);
        if (rc != QOS_EA_OK)
            return rc;
        inst->intf_flags =
            uint8_t((inst->intf_flags & ~IF_QOS_INTF_MIM) | (rec->intf_flags & IF_QOS_INTF_MIM));
        inst->base_ul_id = rec->base_ul_id;
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Setting is_mim to %d in instance_if_qos",
                     (rec->intf_flags & IF_QOS_INTF_MIM) ? 1 : 0);
        inst->bundle_bw_programed = a.req.bundle_kbps;
        inst->show_err_flag = rec->show_err_flag;
    }
    if (created && !a.req.replay) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - inserting instance ifqos: 0x%p", (void *)inst);
        rc = qos_util_insert_if_qos(inst);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_if_qos insert failed %d\n", rc);
            return rc;
        }
    }
    if (!created) {
        rec->class_list = inst->class_list;
        rec->num_classes = inst->num_classes;
        rec->policy_depth = inst->policy_depth;
        rec->class_default = inst->class_default;
        rec->show_err_flag = inst->show_err_flag;
    } else if (!a.req.replay) {
        rc = qos_ea_chkpt_save_if_qos(inst);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ckkpt create instance_if_qos failed %d", rc);
            return rc;
        }
    }
    return QOS_EA_OK;
}

// Takes the member's partial state away after a failed programming step; a server that is down
// leaves it for the crash handling.
void undo_member(const mbr_args &a, qos_rc rc)
{
    if (a.hold)
        a.hold->drop(); // the removal may free the record
    if (is_server_down(rc))
        return;
    auto stored = [&a] {
        if_qos *found = nullptr;
        (void)qos_util_search_if_qos(a.req.ifh, a.req.ul_ifh, a.req.base_ifh, a.req.dir, &found,
                                     a.req.mpi);
        return found;
    };
    bool in_store = stored() == a.rec;
    // A caller that reports the failure itself takes the member away whole; the others keep it
    // marked failed with the code (and the operator is told).
    (void)qos_ea_remove_bundle_mbr(a.req.ifh, a.req.ul_ifh, a.req.base_ifh, a.req.dir, 1,
                                   a.caller_reports ? 0 : rc, a.req.mpi);
    if (a.released && in_store && stored() == nullptr)
        *a.released = true;
}

// Programs the policy, or the port shaper, into the hardware and saves the record (with the
// last stage, unless the traffic manager's save is the only one).
qos_rc program(const mbr_args &a, const mbr_port &p)
{
    if_qos *rec = a.rec;
    qos_rc rc;
    if (rec->port_shaper) {
        rec->km_unique = 0;
        rec->inheritance_level = 0;
        rc = qos_ea_add_port_shaper(rec, a.res, a.req.replay, a.req.walk_flags, a.req.bundle_kbps,
                                    p.speed_kbps, a.classes);
    } else {
        rc = qos_ea_add_policy(rec, a.res, a.req.replay, a.req.walk_flags, a.classes);
    }
    if (rc == QOS_EA_OK && !a.req.replay) {
        rc = qos_ea_chkpt_save_if_qos_stage(rec);
        if (rc != QOS_EA_OK)
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BMBR_SAVE_FAILED, rec->qos_ifh, a.req.ifh,
                         a.req.ul_ifh, a.req.dir, rec->policy_name);
    }
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_add_policy() failed");
        undo_member(a, rc);
    }
    return rc;
}

// Applies the ANCP rate: at once on a first add; in a replay, when it changed and the servers
// are up, else through the defer list.
qos_rc apply_ancp(const mbr_args &a, const bng_params &bng, const qos_ea_attach_resolution &fresh)
{
    if_qos *rec = a.rec;
    if (!a.req.replay) {
        qos_rc rc = qos_ea_notify_update_ancp_at_attach(rec, a.req.ancp_kbps, a.req.walk_flags,
                                                        defer_params_of(bng), fresh);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_notify_update_ancp failed: ifh: %x  dir: %u ancp_bw: %u "
                         "kbps  error: %s",
                         a.req.ifh, a.req.dir, a.req.ancp_kbps, cerr_strerror(rc));
        return rc;
    }
    bool changed =
        rec->ancp_bw_configured != a.req.ancp_kbps || (bng.valid && (bng.chgd & BNG_CHANGE_MASK));
    bool up = qos_ea_is_prm_uidb_np_up() != 0;
    qos_rc rc = QOS_EA_OK;
    if (changed && up) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - updating ANCP in bundle replay %d", a.req.ancp_kbps);
        rc = qos_ea_notify_update_ancp(rec, a.req.ancp_kbps, 1, a.req.walk_flags, 0, 0,
                                       defer_params_of(bng));
    }
    if (rc != QOS_EA_OK || !up) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_notify_update_ancp() failed %d or EA was not found to be ready",
                     rc);
        qos_ea_defer_enqueue_data(rec, a.req.ancp_kbps, QOS_EA_DEFER_ANCP, defer_params_of(bng));
    }
    return QOS_EA_OK;
}

// Switches the member's micro-IDB features on when it is the first user of the owner's
// micro-IDB on its NP; later users only note the stage. The key manager counts the users of the
// member port's micro-IDB; the owner's words of the NP are shared by all its members there, so a
// member that finds another member of its owner writing them leaves them (and the NP's qos-id
// word) to that one: rewriting the word with its own qos id would leave the word pointing at a
// freed qos id once it leaves again.
qos_rc program_uidb(const mbr_args &a, const mbr_port &p)
{
    if_qos *rec = a.rec;
    if (a.req.replay || rec->port_shaper)
        return QOS_EA_OK;
    bool noted = qos_ea_if_qos_is_second_policy(rec);
    // The queuing policy of a pair is not compiled in the key manager and writes no word of its
    // own: the classification policy's member writes the member's words, the stage is noted.
    // The key manager holds a policy by the record's name (the classification policy of a pair is
    // not the one its header names).
    uint32_t users = noted ? 0
                           : km_get_ul_ifh_refcount(p.chip, a.req.ifh, a.req.ul_ifh, a.req.dir,
                                                    rec->policy_name);
    if (users == 0 && !noted) {
        // The key manager does not hold the policy just programmed: the member is not usable.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - policy %s not attached in the key manager",
                     rec->policy_name);
        undo_member(a, QOS_EA_ERR_INVALID);
        return QOS_EA_ERR_INVALID;
    }
    if (noted || users > 1 || qos_ea_bundle_mbr_sibling(rec, true, true)) {
        rec->pgm |= IF_QOS_PGM_UIDB | IF_QOS_PGM_UIDB_NOTED;
        // The attach's one save of the record carries the stage (chkpt_stage_saves.h).
        (void)qos_ea_chkpt_save_if_qos_stage(rec);
        return QOS_EA_OK;
    }
    if (qos_ea_if_qos_is_second_policy_or_override(rec))
        return QOS_EA_OK;
    qos_rc rc = qos_ea_program_uidb_add_internal(rec);
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    // What it wrote before the server went down cannot be cleared now: its deferred removal
    // clears it.
    if (rc == QOS_EA_ERR_UIDB_DOWN)
        rec->pgm |= IF_QOS_PGM_UIDB;
    qos_ea_state_crash_handler(0, rc, 8, rec, 0);
    // A failed add clears every word it sets, also those the owner's members on other NPs use:
    // one of them writes them again.
    if (!is_server_down(rc) && !(rec->pgm & IF_QOS_PGM_UIDB))
        (void)member_remove::uidb_take_over(rec);
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
        if (a.hold)
            a.hold->drop();
        (void)qos_ea_delete_if_qos(rec); // releases the client policy; cleanup runs later
    } else {
        undo_member(a, rc);
    }
    return rc;
}

// The member's programming, saved once, whole, with its last stage (chkpt_stage_saves.h; a port
// shaper saves it before it moves what hangs from the port). Killed before that save, the owner
// holds no record of the member: the reconciliation takes off what the member programmed and the
// owner's replay adds it again. A failure ends the hold without the save.
qos_rc program_stages(mbr_args &a, const mbr_port &p, const bng_params &bng,
                      const qos_ea_attach_resolution &fresh, if_qos *inst, uint32_t created)
{
    if_qos *rec = a.rec;
    qos_ea_stage_saves_hold hold(&a.rec, !a.req.replay);
    a.hold = &hold;
    qos_rc rc = program(a, p);
    if (rc == QOS_EA_OK)
        rc = apply_ancp(a, bng, fresh);
    if (rc == QOS_EA_OK && inst && created) {
        inst->class_list = rec->class_list;
        inst->num_classes = rec->num_classes;
        inst->policy_depth = rec->policy_depth;
        inst->class_default = rec->class_default;
        inst->show_err_flag = rec->show_err_flag;
        if (!a.req.replay) {
            rc = qos_ea_chkpt_save_if_qos(inst);
            if (rc != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt save instance_if_qos failed %d", rc);
        }
    }
    if (rc == QOS_EA_OK)
        rc = program_uidb(a, p);
    if (rc == QOS_EA_OK) {
        rc = hold.release();
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BMBR_SAVE_FAILED, rec->qos_ifh, a.req.ifh,
                         a.req.ul_ifh, a.req.dir, rec->policy_name);
            undo_member(a, rc);
        }
    }
    hold.drop();
    a.hold = nullptr;
    return rc;
}

// A policy that shapes the member's port under its own classes (the bundle's shaper, shared out)
// moves what hangs from the bundle's members, the PWHE interfaces pinned to them, onto its share,
// as a lone port shaper does in its own add and a main interface's such policy does
// (qos_ea_caps_main_int.cpp): else they would keep the rate they were attached at, unlike a PWHE
// attached after the bundle. The member's programming stands whatever becomes of them.
void follow_member_shaper(const mbr_args &a)
{
    const if_qos *rec = a.rec;
    if (a.req.replay || a.req.is_subif || a.req.sub || rec->port_shaper || !rec->has_l1_shaper ||
        !rec->port_shaper_rate)
        return;
    bsdb *db = nullptr;
    if (bsdb_search(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, a.req.dir, &db, 0) != QOS_EA_OK || !db)
        return;
    qos_rc rc =
        qos_ea_handle_port_shaper_change(a.req.ifh, a.req.ul_ifh, a.req.base_ifh,
                                         rec->port_shaper_rate, a.req.bundle_kbps, db, a.req.dir);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - shaper of ifh 0x%x on 0x%x dir %u not followed: %s",
                     a.req.ifh, a.req.ul_ifh, a.req.dir, cerr_strerror(rc));
}

// Steps after the interface-type query; each failure returns its code.
qos_rc add_member(mbr_args &a, uint32_t iftype)
{
    if_qos *rec = a.rec;
    bng_params bng{};
    mbr_port p;
    qos_rc rc = locate_port(a, iftype, &p);
    if (rc == QOS_EA_OK)
        rc = port_rates(a, &p);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - set ancp bw at line %d", __LINE__);
    if (a.req.sub)
        get_bng_params(rec, a.req.init_data, &bng);
    uint32_t flags = base_resolver_flags(a, bng);

    uint32_t lag_id = 0;
    rc = ifh_2_lag_id(a.req.ifh, &lag_id);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_lag_id() failed\n");
        return rc;
    }
    qos_ea_attach_req q = member_request(a, p);
    q.ifh = a.req.ifh;
    q.lag_id = uint16_t(lag_id);
    q.init_data = a.req.init_data;
    q.mpi = a.req.mpi;
    rc = qos_ea_if_qos_init(q, rec);
    if (rc != QOS_EA_OK)
        return rc;
    if (!a.req.replay) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - inserting ifqos: %p", (void *)rec);
        rc = qos_util_insert_if_qos(rec);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos() failed");
            return rc;
        }
    }
    if (p.satellite) {
        ifh_info_t info{};
        rc = ifh_info(a.req.ul_ifh, &info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
            return rc;
        }
        rec->intf_flags = uint8_t((rec->intf_flags & ~IF_QOS_INTF_MIM) |
                                  ((info.is_mim & 1) ? IF_QOS_INTF_MIM : 0));
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Setting is_mim to %d in if_qos", info.is_mim & 1);
        flags |= QOS_RESOLVER_FLAGS_SAT_BUNDLE_MEMBER;
        if (info.is_mim & 1)
            flags |= QOS_RESOLVER_FLAGS_SAT_L2FAB;
    }
    flags |= QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING;
    if (!a.req.sub && agg_bundle_mode && !rec->valid_subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;

    qos_port_shaper_pair l1{};
    bool resolved = false;
    rc = resolve(a, p, flags, bng, &l1, &resolved);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_attach_resolution fresh{p.ref_kbps,
                                   align_ancp_value(a.req.ancp_kbps),
                                   flags,
                                   a.req.walk_flags,
                                   bng.igmp_bw_usage,
                                   bng.min_shape_bw,
                                   a.req.bundle_kbps,
                                   p.speed_kbps,
                                   a.res};
    if (resolved)
        take_port_shaper(a, p, l1);
    if (a.req.replay && resolved && !(rec->flags & IF_QOS_FLAG_REMOVE_NEEDED) &&
        programmed_against_other_rates(a, p))
        mark_replay_for_readd(a);
    if (!a.req.replay) {
        rec->num_classes = uint16_t(a.res->info.num_cl);
        rec->policy_depth = uint8_t(a.res->info.max_hierarchy);
        rec->depth0_shaper_value = a.res->top_rate_value();
    }
    rec->show_err_flag |= a.res->info.clamp_flags;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Setting ifh %x ul_ifh %x with show_err_flag %x", a.req.ifh,
                 a.req.ul_ifh, rec->show_err_flag);

    if_qos *inst = nullptr;
    uint32_t created = 0;
    if (a.req.spi_rec) {
        rc = bind_instance(a, p, qos_ea_port_shaper_flags{l1.one_level, l1.multi_level}, &inst,
                           &created);
        if (rc != QOS_EA_OK)
            return rc;
    }
    rec->bundle_bw_programed = a.req.bundle_kbps;
    if (a.req.ancp_kbps && !a.res->info.ancp_below_shaper)
        rec->intf_flags |= IF_QOS_INTF_MEMBER_PGM;
    if (rec->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK; // changed while the agent was down: mark-and-sweep re-adds it

    rc = program_stages(a, p, bng, fresh, inst, created);
    if (rc != QOS_EA_OK)
        return rc;
    follow_member_shaper(a);
    if (!qos_ea_if_qos_is_second_policy(rec))
        for (uint32_t i = 0; i < rec->num_classes && i < QOS_MAX_CLASSES; i++)
            if ((*a.classes)[i])
                qos_util_free_tmp((*a.classes)[i]);
    return QOS_EA_OK;
}

} // namespace

if_qos *qos_ea_bundle_first_record(uint32_t ifh)
{
    // The tree orders records by their key bytes, the owner's handle first: the owner's records
    // follow the smallest key with its handle.
    static if_qos key;
    key.ifh = ifh;
    auto *q = static_cast<if_qos *>(avl2_search(&if_qos_tree, &key));
    if (!q)
        q = static_cast<if_qos *>(avl2_get_next(&if_qos_tree, &key));
    return q && q->ifh == ifh ? q : nullptr;
}

if_qos *qos_ea_bundle_next_record(const if_qos *rec)
{
    auto *q = static_cast<if_qos *>(avl2_get_next(&if_qos_tree, const_cast<if_qos *>(rec)));
    return q && q->ifh == rec->ifh ? q : nullptr;
}

if_qos *qos_ea_bundle_mbr_sibling(const if_qos *rec, bool same_chip, bool writer)
{
    for (if_qos *q = qos_ea_bundle_first_record(rec->ifh); q; q = qos_ea_bundle_next_record(q)) {
        if (q == rec || !(q->bndl || (q->pwhe_flags & IF_QOS_PWHE_MEMBER)) || !q->ul_ifh ||
            q->dir != rec->dir || q->policy_type != rec->policy_type || q->seq_id != rec->seq_id ||
            (q->show_err_flag &
             (member_remove::SHOW_ERR_MBR_FAILED | member_remove::SHOW_ERR_PWHE_PLACEHOLDER)))
            continue;
        if (same_chip && q->chip != rec->chip)
            continue;
        if (writer && (!(q->pgm & IF_QOS_PGM_UIDB) || (q->pgm & IF_QOS_PGM_UIDB_NOTED)))
            continue;
        return q;
    }
    return nullptr;
}

bool qos_ea_bundle_mbr_check(const qos_ea_attach_req &req, bool subscriber_parent, qos_rc *refusal,
                             uint32_t *ref_kbps)
{
    *refusal = QOS_EA_OK;
    *ref_kbps = 0;
    uint32_t iftype = 0;
    if (!req.policy_handle || req.sub || req.replay ||
        ifh_2_iftype(req.ul_ifh, &iftype) != QOS_EA_OK)
        return false;
    if_qos scratch{}; // the resolver flags read the owner's subscriber-parent mark only
    scratch.valid_subscriber_parent = subscriber_parent ? 1 : 0;
    qos_ea_resolution res;
    mbr_args a{req, &scratch, 1, nullptr, nullptr, &res, nullptr};
    mbr_port p;
    if (locate_port(a, iftype, &p) != QOS_EA_OK || port_rates(a, &p, false) != QOS_EA_OK)
        return false;
    const bng_params bng{};
    uint32_t flags = base_resolver_flags(a, bng);
    if (p.satellite) {
        ifh_info_t info{};
        if (ifh_info(req.ul_ifh, &info) != QOS_EA_OK)
            return false;
        flags |= QOS_RESOLVER_FLAGS_SAT_BUNDLE_MEMBER;
        if (info.is_mim & 1)
            flags |= QOS_RESOLVER_FLAGS_SAT_L2FAB;
    }
    flags |= QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING;
    if (agg_bundle_mode && !subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    qos_port_shaper_pair l1{};
    *ref_kbps = p.ref_kbps;
    *refusal = qos_resolve_policy(req.policy_handle, req.ifh, kbps(p.ref_kbps),
                                  kbps(align_ancp_value(req.ancp_kbps)), req.walk_flags,
                                  req.dir != 0, &res, flags, &l1, bng.igmp_bw_usage,
                                  bng.min_shape_bw, kbps(req.bundle_kbps), kbps(p.speed_kbps));
    return true;
}

qos_rc qos_ea_add_bundle_mbr(const qos_ea_attach_req &req, if_qos *rec, uint32_t caller_reports,
                             bool *released)
{
    if (released)
        *released = false;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint64_t start_ms = plat::now_ms();
    if (!req.policy_handle || !rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - phd/if_qos was null exiting\n");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t iftype = 0;
    if (ifh_2_iftype(req.ul_ifh, &iftype) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get interface type for ifh 0x%x\n",
                     req.ul_ifh);
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_resolution res;
    qos_class_list classes;
    mbr_args a{req, rec, caller_reports, released, nullptr, &res, &classes};
    qos_rc rc = add_member(a, iftype);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    uint64_t elapsed_ms = plat::now_ms() - start_ms;
    const char *name = req.policy_name ? req.policy_name : "";
    const uint32_t slot = req.ul_id;
    qos_ea_trace(qos_ea_ltrace_u_ctx, TR_BMBR_EVENT, rc, req.ifh, req.ul_ifh, slot, req.dir, name,
                 elapsed_ms);
    if (rc != QOS_EA_OK)
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_BMBR_FAILED, rc, req.ifh, req.ul_ifh, slot, req.dir,
                     name, elapsed_ms);
    return rc;
}
