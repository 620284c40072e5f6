// PWHE pin-down members: the member walk of one attach target and the programming of one member
// record (port, bsdb, reference bandwidth, resolution, shared instance, aggregate shaper, policy,
// checkpoint, micro-IDB).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_member_remove_int.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/attach/qos_ea_restore.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/changes/qos_ea_pwhe_bw.h"
#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh_port.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/np/np.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_PMBR_FAILED = 0x903671;         // (ifh, rc)
constexpr uint32_t TR_PMBR_RESOLVE_FAILED = 0x903672; // (rc, ifh, member, dir)
constexpr uint32_t TR_PMBR_SAVE_FAILED = 0x903673;    // (qos_ifh, ifh, ul_ifh)
constexpr uint32_t TR_PMBR_NOMEM = 0x903674;          // (ifh, member)

constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;
constexpr uint32_t SHOW_ERR_REPLAY_RESOLVE = 0x1020900;
constexpr uint16_t FLAGS_REMOVE_AND_ADD = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
// Node handles inside an aggregate shaper's handle block: the one a sub-interface hangs from in
// coexistence value 1 and in value 2.
constexpr size_t AGG_ROOT_OFFSET_NON_QUEUING = 108;
constexpr size_t AGG_ROOT_OFFSET_QUEUING = 56;

using attach_common::is_server_down;

using attach_common::kbps;

const qos_ea_init_data_hdr *header_of(const qos_ea_caps_tgt_info *tgt)
{
    return reinterpret_cast<const qos_ea_init_data_hdr *>(tgt->init_data);
}

// What one member's programming made, so that a failure takes exactly that back.
struct mbr_work {
    pwhe_db_t *db = nullptr;
    qos_ea_caps_tgt_info *tgt = nullptr;
    qos_ea_member_info *m = nullptr;
    if_qos *rec = nullptr;
    uint32_t bsdb_ifh = 0;
    uint32_t replay = 0;
    spi_info *spi = nullptr;
    // where the member sits
    uint32_t subslot = 0, ifsubsys = 0, port = 0, lag_id = 0, chip = 0, np_port = 0;
    uint16_t uidb = 0;
    uint32_t port_kbps = 0, shaper_kbps = 0, ref_kbps = 0;
    uint32_t flags = 0;
    uint16_t slot = 0;
    // what was made
    bsdb *port_db = nullptr;
    bool port_db_created = false;
    bool inserted = false;
    bool tmp_added = false;
    if_qos *inst = nullptr;
    uint32_t inst_created = 0;
    bool slot_was_empty = false;
    bool had_agg_shaper = false;
    qos_ea_resolution res;  // the member's resolution, read until the add ends
    qos_class_list classes; // the record's classes, laid out by its programming
};

bool is_subif_target(const qos_ea_caps_tgt_info *t)
{
    return t->is_subif != 0;
}

bool is_main_target(const qos_ea_caps_tgt_info *t)
{
    return !t->is_subif && !t->subscriber_info;
}

// Steps 2 to 7: the member's port, its bsdb, channel, micro-IDB index, speed and default queues.
qos_rc place_member(mbr_work &w)
{
    const qos_ea_member_info &m = *w.m;
    qos_rc rc =
        ifh_2_local_ifsubinst_subslot_ifsubinst_port(m.mbr_ifh, &w.subslot, &w.ifsubsys, &w.port);
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - EP/Ifsubsys/Port :%d/%d/%d, rc = %d", w.subslot, w.ifsubsys,
                 w.port, rc);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ifh_2_local_ifsubinst_subslot_ifsubinst_port() failed");
        return rc;
    }
    if (m.mbr_type == QOS_EA_MBR_TYPE_BUNDLE_MEMBER) {
        rc = ifh_2_lag_id(w.bsdb_ifh, &w.lag_id);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_lag_id(ifh: 0x%x) failed", w.bsdb_ifh);
            return rc;
        }
    } else {
        w.lag_id = qos_ea_engine_get_num_lag_ids();
    }
    return QOS_EA_OK;
}

qos_rc find_port_db(mbr_work &w)
{
    const qos_ea_member_info &m = *w.m;
    uint32_t dir = w.tgt->dir;
    bool bundle = m.mbr_type == QOS_EA_MBR_TYPE_BUNDLE_MEMBER;
    qos_rc rc = bsdb_search(m.mbr_type, w.bsdb_ifh, dir, &w.port_db, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search ifh: 0x%x dir: %d failed: 0x%x (%s)",
                     w.bsdb_ifh, dir, rc, cerr_strerror(rc));
        return rc;
    }
    if (w.port_db)
        return QOS_EA_OK;
    rc = bsdb_new(m.mbr_type, w.bsdb_ifh, 0, dir, bundle ? 0 : w.subslot, bundle ? 0 : w.ifsubsys,
                  bundle ? 0 : w.port, w.lag_id, 0, 0, &w.port_db);
    if (rc != QOS_EA_OK || !w.port_db) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - bsdb_new iftype: %d bsdb_ifh 0x%x dir %d lag_id %d failed rc 0x%x (%s)",
                     m.mbr_type, w.bsdb_ifh, dir, w.lag_id, rc, cerr_strerror(rc));
        w.port_db = nullptr;
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    w.port_db_created = true;
    return QOS_EA_OK;
}

qos_rc member_port_data(mbr_work &w)
{
    uint32_t mbr_ifh = w.m->mbr_ifh, dir = w.tgt->dir;
    qos_rc rc = ifh_2_channel_id(mbr_ifh, &w.chip);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, mbr_ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
        return rc;
    }
    w.np_port = tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(w.subslot, w.ifsubsys, w.port);
    rc = qos_ea_get_uidb_index(mbr_ifh, dir, &w.uidb);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_get_uidb_index mbr_ifh: 0x%x dir: %d failed: %s", mbr_ifh, dir,
                     cerr_strerror(rc));
        return rc;
    }
    rc = qos_ea_get_port_bw(mbr_ifh, &w.port_kbps, dir, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_port_bw ifh: %x port: %u failed: %s",
                     mbr_ifh, w.np_port, cerr_strerror(rc));
        return rc;
    }
    rc = qos_ea_get_port_default_queues(mbr_ifh, 0, dir);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_get_port_default_queues ifh: 0x%x dir: %d failed 0x%x (%s)",
                     mbr_ifh, dir, rc, cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

// Steps 8 to 11: the reference bandwidth the member's resolution runs against.
qos_rc reference_bw(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    uint32_t mbr_ifh = w.m->mbr_ifh, dir = t->dir;
    w.shaper_kbps = qos_util_get_port_shaper(w.subslot, w.ifsubsys, w.port, 0, dir);
    // A subscriber line attached in the replay ahead of its port's restored shaper (lone or not):
    // a fresh start attaches the line before the port's policy, at the port's speed, and that
    // policy's attach then moves it onto the shaper without saving it: the port's replay does.
    const if_qos *pending_port =
        !w.replay && t->subscriber_info && w.shaper_kbps != 0
            ? qos_ea_restore_unreplayed_port_shaper(w.subslot, w.ifsubsys, w.port, dir, true)
            : nullptr;
    const bool shaper_pending = pending_port != nullptr;
    if (shaper_pending) {
        w.shaper_kbps = 0;
        qos_ea_restore_note_port_follow(pending_port);
    }
    w.ref_kbps = (is_subif_target(t) && w.shaper_kbps) ? w.shaper_kbps : w.port_kbps;
    if_qos *parent = nullptr;
    if (is_subif_target(t) && w.db->pwhe_if_qos) {
        qos_rc rc = qos_util_search_if_qos(w.db->pwhe_ifh, mbr_ifh, 0, dir, &parent, nullptr);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_util_search_ifqos pwhe_ifh: 0x%x mbr_ifh: 0x%x dir: %d failed: "
                         "0x%x (%s)",
                         w.db->pwhe_ifh, mbr_ifh, dir, rc, cerr_strerror(rc));
            return rc;
        }
    }
    subscriber_info *si = t->subscriber_info;
    if (si) {
        if_qos *sp = si->parent_if_qos;
        if (sp && (sp->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
            sp->depth0_shaper_value = w.shaper_kbps ? w.shaper_kbps : w.port_kbps;
            w.ref_kbps = sp->depth0_shaper_value;
        } else {
            w.ref_kbps = si->ref_bw;
        }
    }
    qos_rc rc = qos_ea_pwhe_get_pindown_ref_bw(parent, mbr_ifh, &w.ref_kbps, uint16_t(w.subslot),
                                               uint16_t(w.ifsubsys), uint16_t(w.port), dir, si,
                                               shaper_pending);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, mbr_ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_get_pindown_ref_bw failed parent_ifqos: %p member_ifh 0x%x "
                     "dir %d rc 0x%x (%s)",
                     static_cast<void *>(parent), mbr_ifh, dir, rc, cerr_strerror(rc));
    }
    return rc;
}

// Step 12.
void compose_flags(mbr_work &w)
{
    uint32_t f = PWHE_RESOLVER_FLAGS_BASE;
    if (!hal_mode_l4_shaping_enabled)
        f |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (!hal_mode_l4_3param_scheduler)
        f |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (!is_low_queue_card && w.tgt->dir == 1)
        f |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (w.tgt->subscriber_info)
        f |= QOS_RESOLVER_FLAGS_SUBSCRIBER_TARGET;
    if (w.rec->valid_subscriber_parent)
        f |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (w.m->mbr_type == QOS_EA_MBR_TYPE_BUNDLE_MEMBER && w.shaper_kbps && agg_bundle_mode)
        f |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    qos_ea_pwhe_adjust_resolver_flags(w.rec, &f);
    w.flags = f;
}

// A port's shaper that only the restart's restore gave the port tables (its record's replay comes
// later in the interface manager's order): a fresh start attaches this member before the port's
// policy, at the port's speed, and that policy's attach then moves it onto the shaper, marking a
// failure on it when the policy does not fit there. So a policy the shaper refuses is attached
// at the port's speed here too, and the port's replay moves it; one that fits stays under the
// shaper, where that move would put it.
void attach_below_unreplayed_shaper(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if (w.replay || !is_main_target(t) || w.shaper_kbps == 0 || w.ref_kbps != w.shaper_kbps ||
        w.port_kbps == 0)
        return;
    const if_qos *port_rec =
        qos_ea_restore_unreplayed_port_shaper(w.subslot, w.ifsubsys, w.port, t->dir);
    if (!port_rec)
        return;
    qos_ea_resolution res;
    qos_port_shaper_pair l1{};
    if (qos_resolve_policy(t->policy_handle, t->ifh, kbps(w.ref_kbps), rate_param{0, 0},
                           t->walk_flags, t->dir, &res, w.flags, &l1, rate_param{0, 0},
                           rate_param{0, 0}, kbps(0), kbps(0)) == QOS_EA_OK)
        return;
    qos_ea_debug(QOS_EA_DBG_PWHE,
                 "%s - member 0x%x of 0x%x refused at the restored shaper %u kbps: attached at the "
                 "port's %u kbps",
                 w.m->mbr_ifh, t->ifh, w.shaper_kbps, w.port_kbps);
    w.shaper_kbps = 0;
    w.ref_kbps = w.port_kbps;
    compose_flags(w);
    qos_ea_restore_note_port_follow(port_rec);
}

// What the member record and the member's instance record are initialised with alike: where the
// member sits, the target's policy and the member's rates. Each adds its own handle, header or
// instance mark.
qos_ea_attach_req member_request(const mbr_work &w, const char *policy_name)
{
    const qos_ea_caps_tgt_info *t = w.tgt;
    return {.ul_ifh = w.m->mbr_ifh,
            .dir = t->dir,
            .intf_type = t->intf_type,
            .is_subif = t->is_subif,
            .chip = w.chip,
            .port = w.np_port,
            .vport = w.db->virtual_port,
            .uidb_index = w.uidb,
            .ul_id = w.slot,
            .lag_id = uint16_t(w.lag_id),
            .policy_name = policy_name,
            .policy_handle = t->policy_handle,
            .replay = w.replay,
            .walk_flags = t->walk_flags,
            .intf_kbps = w.ref_kbps,
            .port_shaper_kbps = w.shaper_kbps};
}

// Steps 13 to 16: pin-down slot, record initialisation and its side record.
qos_rc init_record(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if_qos *r = w.rec;
    uint32_t mbr_ifh = w.m->mbr_ifh, dir = t->dir;
    qos_rc rc = qos_ea_pwhe_alloc_pindown_id(w.db, mbr_ifh, &w.slot);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_pwhe_alloc_pindown_id pwhe_db: %p member_ifh: 0x%x dir: %d "
                     "failed 0x%x (%s)",
                     static_cast<void *>(w.db), mbr_ifh, dir, rc, cerr_strerror(rc));
        return rc;
    }
    if (w.spi)
        w.spi->ul_id = uint8_t(w.slot);
    if (is_main_target(t) && w.db->pwhe_if_qos)
        r->pwhe_flags = uint8_t((r->pwhe_flags & ~IF_QOS_PWHE_AGG_SHAPER_MBR) |
                                (w.db->pwhe_if_qos->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR));
    const qos_ea_init_data_hdr *hdr = header_of(t);
    qos_ea_attach_req q = member_request(w, hdr->policy_name);
    q.ifh = t->ifh;
    q.init_data = hdr;
    // A restored member keeps its queuing mark through the initialisation: its pin-down slot
    // was counted with it, and a replay left to mark-and-sweep does not reach the step that sets
    // it again, so the removal would not take off the dummy shaper the slot holds.
    uint8_t queuing = w.replay ? (r->intf_flags & IF_QOS_INTF_OUTPUT_STATS) : 0;
    rc = qos_ea_if_qos_init(q, r);
    if (rc != QOS_EA_OK)
        return rc;
    r->intf_flags |= queuing;
    r->parent_ifh = hdr->parent_ifhandle;
    rc = qos_util_add_if_qos_tmp(r);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, mbr_ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_util_add_if_qos_tmp failed for ifh: 0x%x ul_ifh: 0x%x dir: %d rc: "
                     "0x%x (%s)",
                     t->ifh, mbr_ifh, dir, rc, cerr_strerror(rc));
        return rc;
    }
    w.tmp_added = true;
    (void)qos_ea_set_pwhe_db_in_if_qos_tmp(r);
    r->valid_subscriber_parent = t->is_subscriber_parent;
    return QOS_EA_OK;
}

// In a replay a policy that no longer resolves cannot be programmed: the member is shown
// inconsistent and marked for remove-and-add, which mark-and-sweep runs when the replay ends.
void mark_replay_unresolved(mbr_work &w, qos_rc rc)
{
    if_qos *r = w.rec;
    r->show_err_flag |= SHOW_ERR_REPLAY_RESOLVE;
    r->flags |= FLAGS_REMOVE_AND_ADD;
    tarn_errmsg(&tarn_msg_rec_qos_ea_modify_failed, 3, "Policy resolution failure");
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - Resolver Failed PWHE member ifqos with ifh 0x%x ul_ifh: 0x%x and dir %d rc: "
                 "%x (%s)",
                 r->ifh, r->ul_ifh, r->dir, rc, cerr_strerror(rc));
    (void)create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, r->policy_name, r->policy_handle, 1);
}

// Step 17: insert (outside replay) and resolve. *resolved tells whether rates are usable.
qos_rc insert_and_resolve(mbr_work &w, bool *resolved)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if_qos *r = w.rec;
    *resolved = false;
    if (!w.replay) {
        qos_rc rc = qos_util_insert_if_qos(r);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos() failed");
            return rc;
        }
        w.inserted = true;
    }
    qos_port_shaper_pair l1{};
    qos_rc rc = qos_resolve_policy(t->policy_handle, t->ifh, kbps(w.ref_kbps), rate_param{0, 0},
                                   t->walk_flags, t->dir, &w.res, w.flags, &l1, rate_param{0, 0},
                                   rate_param{0, 0}, kbps(0), kbps(0));
    if (rc == QOS_EA_OK) {
        *resolved = true;
        if (!w.replay) {
            r->num_classes = uint16_t(w.res.info.num_cl);
            r->policy_depth = uint8_t(w.res.info.max_hierarchy);
            r->depth0_shaper_value = w.res.top_rate_value();
        }
        return QOS_EA_OK;
    }
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_RESOLVE_FAILED, rc, t->ifh, w.m->mbr_ifh, t->dir);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str %s "
                 "policy %snum_cl %d Status: %s",
                 rc, w.ref_kbps, t->dir, w.flags, w.res.info.err_str, r->policy_name,
                 w.res.info.num_cl, cerr_strerror(rc));
    if (!w.replay)
        return rc;
    mark_replay_unresolved(w, rc);
    return QOS_EA_OK;
}

// Step 19: the shared instance of a shared sub-interface.
qos_rc bind_instance(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if_qos *r = w.rec;
    if_qos *inst = nullptr, *other = nullptr;
    qos_rc rc = instance_manager_add_subint(w.spi, t->dir, 1, t->intf_type, w.replay, &inst, &other,
                                            &w.inst_created);
    if (rc != QOS_EA_OK || !inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, t->ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint() failed");
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    w.inst = inst;
    bool fresh = w.inst_created || w.replay;
    if (fresh) {
        inst->pwhe_flags = uint8_t((inst->pwhe_flags & ~IF_QOS_PWHE_MEMBER) |
                                   (r->pwhe_flags & IF_QOS_PWHE_MEMBER));
        inst->show_err_flag = r->show_err_flag;
        inst->pwhe_uidb_index = r->pwhe_uidb_index;
        inst->pwhe_vport = r->pwhe_vport;
        inst->pwhe_ifh = r->pwhe_ifh;
        inst->parent_ifh = r->parent_ifh;
        std::memcpy(inst->init_data, r->init_data, sizeof inst->init_data);
        inst->mapped_ift = 15;
    }
    r->instance_id = inst->instance_id;
    r->instance_type = IF_QOS_INSTANCE_USER;
    r->instance_count = 0;
    r->first_instance = uint8_t(w.inst_created);
    if (fresh) {
        qos_ea_attach_req q = member_request(w, r->policy_name);
        q.spi = 1;
        q.policy_depth = uint8_t(w.res.info.max_hierarchy);
        q.num_classes = uint16_t(w.res.info.num_cl);
        rc = qos_ea_if_qos_init(q, inst);
        if (rc != QOS_EA_OK)
            return rc;
        inst->pwhe_ifh = r->pwhe_ifh;
    }
    if (w.inst_created && !w.replay) {
        rc = qos_util_insert_if_qos(inst);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, t->ifh, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_if_qos insert failed %d\n", rc);
            return rc;
        }
    }
    if (!w.inst_created) {
        r->class_list = inst->class_list;
        r->num_classes = inst->num_classes;
        r->policy_depth = inst->policy_depth;
        r->class_default = inst->class_default;
    } else if (!w.replay) {
        rc = qos_ea_chkpt_save_if_qos(inst);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ckkpt create instance_if_qos failed %d", rc);
            return rc;
        }
    }
    return QOS_EA_OK;
}

// Step 20: a sub-interface member hangs from its member's aggregate shaper.
qos_rc hang_from_agg_shaper(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if_qos *r = w.rec;
    if (t->if_qos)
        r->intf_flags = uint8_t((r->intf_flags & ~IF_QOS_INTF_OUTPUT_STATS) |
                                (t->if_qos->intf_flags & IF_QOS_INTF_OUTPUT_STATS));
    pin_down_mbr *before = r->ul_id < PWHE_MAX_PINDOWN ? w.db->pin_down_mbrs[r->ul_id] : nullptr;
    w.slot_was_empty = before == nullptr;
    w.had_agg_shaper = qos_ea_pwhe_pindown_has_agg_shaper(before);
    qos_rc rc = qos_ea_check_n_create_dummy_pwhe_agg_shaper(w.db, r);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, t->ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_check_n_create_dummy_pwhe_agg_shaper() failed pwhe_ifh:0x%x "
                     "subintf_ifh:0x%x ul_ifh:0x%x dir:%d rc:0x%x (%s)",
                     w.db->pwhe_ifh, t->ifh, r->ul_ifh, t->dir, rc, cerr_strerror(rc));
        return rc;
    }
    pin_down_mbr *pm = r->ul_id < PWHE_MAX_PINDOWN ? w.db->pin_down_mbrs[r->ul_id] : nullptr;
    if (!qos_ea_pwhe_pindown_has_agg_shaper(pm))
        return QOS_EA_OK;
    uint32_t mode = pwhe_coexist_cfg[t->dir & 1];
    size_t off = mode == PWHE_COEXIST_NON_QUEUING ? AGG_ROOT_OFFSET_NON_QUEUING
                 : mode == PWHE_COEXIST_QUEUING   ? AGG_ROOT_OFFSET_QUEUING
                                                  : 0;
    if (off && off + sizeof(r->root_handle) <= sizeof(pm->agg_shaper_info->hal_handle))
        std::memcpy(&r->root_handle, pm->agg_shaper_info->hal_handle + off, sizeof(r->root_handle));
    return QOS_EA_OK;
}

// Steps 21 and 22: the policy, the record's checkpoint and the sub-interfaces under a new
// aggregate shaper.
qos_rc program(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if_qos *r = w.rec;
    qos_rc rc = qos_ea_add_policy(r, &w.res, w.replay, t->walk_flags, &w.classes);
    // A member under an aggregate shaper is saved whole before the shaper moves the other
    // sub-interfaces: a kill after their move must find the record of the shaper they hang from,
    // or its interface would go through mark-and-sweep with the others already moved.
    bool moves_others = (r->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) != 0;
    if (rc == QOS_EA_OK && !w.replay) {
        rc = moves_others ? qos_ea_chkpt_save_if_qos(r) : qos_ea_chkpt_save_if_qos_stage(r);
        if (rc != QOS_EA_OK)
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_SAVE_FAILED, r->qos_ifh, t->ifh, r->ul_ifh);
    }
    if (rc != QOS_EA_OK) {
        qos_ea_state_crash_handler(0, rc, STAGE_HW, r, int32_t(w.replay));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add pwhe mbr failed");
        return rc;
    }
    if (w.replay || !moves_others)
        return QOS_EA_OK;
    uint32_t rate = r->depth0_shaper_value ? r->depth0_shaper_value : w.ref_kbps;
    uint32_t agg_bundle = (w.flags & QOS_RESOLVER_FLAGS_AGG_BUNDLE) ? 1 : 0;
    bng_params bng{};
    uint32_t count = 0;
    rc = qos_ea_process_pwhe_subint_bw_change(w.db, t->dir, w.m->mbr_ifh, rate,
                                              PWHE_BW_CHANGE_AGG_SHAPER, 1, 1, &bng, 0, agg_bundle,
                                              &count);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_process_pwhe_subint_bw_change for pwhe_ifh 0x%x ul_ifh %x due "
                     "to agg shaper add shaper rate %d rc 0x%x (%s)",
                     w.db->pwhe_ifh, w.m->mbr_ifh, rate, rc, cerr_strerror(rc));
    return rc;
}

void free_class_scratch(const mbr_work &w)
{
    for (uint32_t i = 0; i < w.rec->num_classes && i < QOS_MAX_CLASSES; i++)
        if (w.classes[i])
            qos_util_free_tmp(w.classes[i]);
}

// Step 23: a new instance takes the class tree; the micro-IDB of the first user of the member.
qos_rc finish(mbr_work &w)
{
    qos_ea_caps_tgt_info *t = w.tgt;
    if_qos *r = w.rec;
    if (w.inst && w.inst_created) {
        w.inst->class_list = r->class_list;
        w.inst->num_classes = r->num_classes;
        w.inst->policy_depth = r->policy_depth;
        w.inst->class_default = r->class_default;
        if (!w.replay) {
            qos_rc rc = qos_ea_chkpt_save_if_qos(w.inst);
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt save instance_if_qos failed %d", rc);
                return rc;
            }
        }
    }
    if (w.replay || r->port_shaper)
        return QOS_EA_OK;
    uint32_t users =
        km_get_ul_ifh_refcount(w.chip, t->ifh, w.m->mbr_ifh, t->dir, header_of(t)->policy_name);
    if (users != 1) {
        r->pgm |= IF_QOS_PGM_UIDB | IF_QOS_PGM_UIDB_NOTED;
        // The record was saved before this step: its checkpoint must carry the stage too (the
        // next save does when this one fails).
        if (r->recid)
            (void)qos_ea_chkpt_save_if_qos(r);
        return QOS_EA_OK;
    }
    qos_rc rc = qos_ea_program_uidb_add_internal(r);
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    // What it wrote before the server went down cannot be cleared now: its deferred removal
    // clears it.
    if (rc == QOS_EA_ERR_UIDB_DOWN)
        r->pgm |= IF_QOS_PGM_UIDB;
    qos_ea_state_crash_handler(0, rc, STAGE_UIDB, r, 0);
    // A failed add clears every word it sets, also those the interface's other members use:
    // one of them writes them again.
    if (!is_server_down(rc) && !(r->pgm & IF_QOS_PGM_UIDB))
        (void)member_remove::uidb_take_over(r);
    return rc;
}

// A shaper (and a member made for it) that this call's dummy creation left.
void drop_new_dummy_shaper(mbr_work &w)
{
    if (w.had_agg_shaper || !w.rec || w.rec->ul_id >= PWHE_MAX_PINDOWN)
        return;
    pin_down_mbr *pm = w.db->pin_down_mbrs[w.rec->ul_id];
    if (!pm)
        return;
    if (qos_ea_remove_dummy_pwhe_agg_shaper(pm, w.db) != QOS_EA_OK)
        return;
    if (w.slot_was_empty && pm->ref_count == 0 && !pm->agg_shaper_info) {
        std::free(pm);
        w.db->pin_down_mbrs[w.rec->ul_id] = nullptr;
    }
}

// Step 24: takes back what the member reached. A server that is down leaves the record to the
// deferred cleanup the crash handler queued.
void undo_member(mbr_work &w, qos_rc rc)
{
    if_qos *r = w.rec;
    if (w.tmp_added)
        qos_util_free_if_qos_tmp(r);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - rc %s IS_SERVER_CRASH(rc) %d", cerr_strerror(rc),
                 is_server_down(rc) ? 1 : 0);
    if (is_server_down(rc) || (r->flags & IF_QOS_FLAG_DELETE_DEFERRED)) {
        w.m->mbr_if_qos = nullptr;
        return;
    }
    if (w.replay) {
        // A restored member keeps what it programmed and checkpointed before the restart (and
        // its pin-down slot): a replay that fails takes nothing away. A shaper this call made
        // goes; the attachment's removal takes the rest.
        drop_new_dummy_shaper(w);
        w.m->mbr_if_qos = nullptr;
        return;
    }
    // The interface's words serve its other members too: only what this member wrote goes.
    (void)member_remove::uidb_off(r);
    (void)qos_ea_remove_hw_config(r, w.inst, nullptr);
    drop_new_dummy_shaper(w);
    if (w.inserted)
        (void)qos_util_remove_if_qos(r);
    if (w.inst && w.inst_created && !w.replay)
        (void)qos_util_remove_if_qos(w.inst);
    // The release leaves the shared instance too, which frees an instance this member made
    // (its only user): nothing may touch that record afterwards.
    if (!w.replay)
        (void)qos_ea_free_policy_mem(r, w.inst, 1);
    w.inst = nullptr;
    if (w.port_db_created && w.port_db && hash_num_entries(w.port_db->hash) == 0 &&
        avl2_count(&w.port_db->pwhe_ctx_tree) == 0)
        bsdb_delete(w.m->mbr_type, w.bsdb_ifh, w.tgt->dir, 0);
    w.m->mbr_if_qos = nullptr;
}

qos_rc member_steps(mbr_work &w, bsdb **db_out)
{
    qos_rc rc = find_port_db(w);
    if (rc != QOS_EA_OK)
        return rc;
    *db_out = w.port_db;
    rc = member_port_data(w);
    if (rc == QOS_EA_OK)
        rc = reference_bw(w);
    if (rc != QOS_EA_OK)
        return rc;
    compose_flags(w);
    attach_below_unreplayed_shaper(w);
    rc = init_record(w);
    if (rc != QOS_EA_OK)
        return rc;
    bool resolved = false;
    rc = insert_and_resolve(w, &resolved);
    if (rc != QOS_EA_OK)
        return rc;
    if_qos *r = w.rec;
    if (r->flags & IF_QOS_FLAG_REMOVE_NEEDED) {
        // Left for mark-and-sweep: nothing is programmed now.
        qos_util_free_if_qos_tmp(r);
        w.tmp_added = false;
        return QOS_EA_OK;
    }
    r->show_err_flag |= w.res.info.clamp_flags;
    if (w.spi) {
        rc = bind_instance(w);
        if (rc != QOS_EA_OK)
            return rc;
    }
    if (is_subif_target(w.tgt)) {
        rc = hang_from_agg_shaper(w);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // Saved once, whole, with the last stage (chkpt_stage_saves.h); a member under an aggregate
    // shaper also before the shaper moves the others. Killed before its save, the PWHE holds no
    // record of the member: the reconciliation takes off what it programmed and the replay
    // programs it again. A failure ends the hold without the save: the undo comes after.
    qos_ea_stage_saves_hold hold(&w.rec, !w.replay);
    rc = program(w);
    if (rc == QOS_EA_OK)
        rc = finish(w);
    if (rc == QOS_EA_OK)
        rc = hold.release();
    hold.drop();
    return rc;
}

} // namespace

qos_rc caps_add_pwhe_pindown_member_int(pwhe_db_t *db, uint32_t bsdb_ifh, qos_ea_caps_tgt_info *tgt,
                                        uint32_t idx, spi_info *spi, uint32_t replay, bsdb **db_out)
{
    if (!tgt || idx >= tgt->mbr_count || !tgt->member_info[idx].mbr_if_qos || !db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - member_if_qos is NULL");
        return 22;
    }
    if (!db_out) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb is NULL");
        return 22;
    }
    if (!bsdb_ifh) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_ifh is NULLIFHNDL");
        return 22;
    }
    *db_out = nullptr;
    mbr_work w;
    w.db = db;
    w.tgt = tgt;
    w.m = &tgt->member_info[idx];
    w.rec = w.m->mbr_if_qos;
    w.bsdb_ifh = bsdb_ifh;
    w.replay = replay;
    w.spi = spi;
    qos_rc rc = place_member(w);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, w.m->mbr_ifh, rc);
        return rc;
    }
    rc = member_steps(w, db_out);
    if (rc == QOS_EA_OK) {
        if (!(w.rec->flags & IF_QOS_FLAG_REMOVE_NEEDED)) {
            free_class_scratch(w);
            if (w.tmp_added)
                qos_util_free_if_qos_tmp(w.rec);
        }
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - Completed pwhe member addition rc %d", rc);
        w.m->mbr_status = QOS_EA_OK;
        return QOS_EA_OK;
    }
    undo_member(w, rc);
    w.m->mbr_status = rc;
    return rc;
}

namespace
{

// Member fields the PWHE interface's own record shows.
void copy_member_into_target(if_qos *tq, const if_qos *r)
{
    tq->format = r->format;
    tq->port_shaper_rate = r->port_shaper_rate;
    tq->port_shaper = r->port_shaper;
    tq->has_l1_shaper = r->has_l1_shaper;
    tq->qos_present_grp = r->qos_present_grp;
    tq->pwhe_flags =
        uint8_t((tq->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) | (r->pwhe_flags & IF_QOS_PWHE_CLASS_ID));
    tq->depth0_shaper_value = r->depth0_shaper_value;
}

if_qos *new_member_record(const qos_ea_caps_tgt_info *tgt)
{
    if_qos *r = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (!r)
        return nullptr;
    const if_qos *tq = tgt->if_qos;
    r->pwhe_flags = IF_QOS_PWHE_MEMBER;
    r->pwhe_uidb_index = tq->uidb_index;
    r->pwhe_vport = tq->pwhe_vport;
    r->parent_ifh = tq->parent_ifh;
    r->valid_subscriber_parent = tq->valid_subscriber_parent;
    r->pwhe_ifh = tgt->ifh;
    return r;
}

// A placeholder member that keeps a failed member's slot.
if_qos *placeholder_member(pwhe_db_t *db, qos_ea_caps_tgt_info *tgt, uint32_t mbr_ifh)
{
    if_qos *r = create_dummy_pwhe_member_ifqos(tgt->if_qos, mbr_ifh);
    if (!r) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - create_dummy_pwhe_member_ifqos failed pwhe_ifh: 0x%x dir: %d ul_ifh: "
                     "0x%x ",
                     tgt->ifh, tgt->dir, mbr_ifh);
        return nullptr;
    }
    uint16_t slot = 0;
    if (qos_ea_pwhe_alloc_pindown_id(db, mbr_ifh, &slot) == QOS_EA_OK)
        r->ul_id = slot;
    r->pwhe_flags |= IF_QOS_PWHE_MEMBER;
    return r;
}

// A server is down: what a member programmed whole wrote (its micro-IDB words above all)
// cannot be cleared now. It goes at the server's return, as the member that met the server down
// does: its stage bits kept, its deletion deferred. Only its use of the pin-down member goes now,
// since the interface's entry may go with the failed attach before the return.
void leave_member_to_return(pwhe_db_t *db, bitlist *pindown_bitlist,
                            const qos_ea_caps_tgt_info *tgt, qos_ea_member_info &m, qos_rc rc)
{
    if_qos *r = m.mbr_if_qos;
    (void)member_remove::drop_pwhe_pindown(db, pindown_bitlist, tgt->ifh, m.mbr_ifh,
                                           qos_ea_member_bsdb_ifh(&m), m.mbr_type, tgt->dir,
                                           r->parent_ifh, r->intf_flags);
    qos_ea_state_crash_handler(0, rc, STAGE_UIDB, r, 0);
    m.mbr_if_qos = nullptr;
}

} // namespace

qos_rc qos_ea_alloc_and_add_pwhe_member_if_qos(pwhe_db_t *db, bitlist *pindown_bitlist,
                                               qos_ea_caps_tgt_info *tgt, spi_info *spi,
                                               uint32_t *mbr_added)
{
    if (!pindown_bitlist || !tgt || !tgt->if_qos || !tgt->ifh || !db || !mbr_added) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - add PWHE mbr invalid parameter pwhe_ifh 0x%x pwhe_if_qos 0x%p "
                     "pindown_bitlitst 0x%p",
                     tgt ? tgt->ifh : 0, tgt ? static_cast<void *>(tgt->if_qos) : nullptr,
                     static_cast<void *>(pindown_bitlist));
        return QOS_EA_ERR_INVALID;
    }
    *mbr_added = 0;
    if (tgt->mbr_count == 0)
        return QOS_EA_OK;
    // Members whose records this call made: only those are taken back on failure, never a
    // member another attachment or an earlier call programmed.
    std::vector<bool> made(tgt->mbr_count, false);
    qos_rc rc = QOS_EA_OK;
    bool undo = false;
    for (uint32_t i = 0; i < tgt->mbr_count && !undo; i++) {
        qos_ea_member_info &m = tgt->member_info[i];
        if (!m.mbr_ifh) {
            m.mbr_status = QOS_EA_ERR_INVALID;
            continue;
        }
        if (m.mbr_if_qos) {
            m.mbr_status = QOS_EA_OK;
            continue;
        }
        if_qos *r = new_member_record(tgt);
        if (!r) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_NOMEM, tgt->ifh, m.mbr_ifh);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
            m.mbr_status = rc = QOS_EA_ERR_NOMEM;
            undo = true;
            break;
        }
        m.mbr_if_qos = r;
        uint32_t bsdb_ifh = qos_ea_member_bsdb_ifh(&m);
        bsdb *port_db = nullptr;
        rc = caps_add_pwhe_pindown_member_int(db, bsdb_ifh, tgt, i, spi, 0, &port_db);
        if (rc == QOS_EA_OK) {
            *mbr_added = 1;
            copy_member_into_target(tgt->if_qos, r);
        } else {
            // A server found down left the member to the crash handling; the interface's record
            // is its caller's (a member joining an attachment must not hand it over).
            m.mbr_status = rc;
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add PWHE mbr failed, idx %d", i);
            if (m.mbr_if_qos) // refused before it was initialised or stored
                std::free(m.mbr_if_qos);
            m.mbr_if_qos = nullptr;
            if (!tgt->keep_failed_members) {
                undo = true;
                break;
            }
            *mbr_added = 0;
            r = placeholder_member(db, tgt, m.mbr_ifh);
            if (!r) {
                undo = true;
                break;
            }
            m.mbr_if_qos = r;
        }
        made[i] = true;
        qos_rc ins = qos_ea_insert_pwhe_pindown(r, m.mbr_type, m.pm_iftype, m.bundle_ifh, db,
                                                port_db, pindown_bitlist);
        if (ins != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PMBR_FAILED, tgt->ifh, ins);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Failed inserting pin_down_mbrpwhe_ifh: 0x%x dir: %d member_ifh: "
                         "0x%x rc: 0x%x (%s)",
                         tgt->ifh, tgt->dir, m.mbr_ifh, ins, cerr_strerror(ins));
            m.mbr_status = rc = ins;
            undo = true;
        } else {
            rc = QOS_EA_OK;
        }
    }
    if (undo) {
        *mbr_added = 0;
        bool down = is_server_down(rc);
        for (uint32_t i = tgt->mbr_count; i-- > 0;) {
            qos_ea_member_info &m = tgt->member_info[i];
            if (!made[i] || !m.mbr_if_qos)
                continue;
            if (down && !(m.mbr_if_qos->show_err_flag & member_remove::SHOW_ERR_PWHE_PLACEHOLDER)) {
                leave_member_to_return(db, pindown_bitlist, tgt, m, rc);
                continue;
            }
            // The member removal leaves the interface's micro-IDB features to the interface's
            // own removal. A member taken back here gives back what it wrote: a member left (one
            // that joined before this call) writes the words again, the last one clears them.
            (void)member_remove::uidb_off(m.mbr_if_qos);
            (void)qos_ea_remove_pwhe_mbr(db, pindown_bitlist, tgt->ifh, m.mbr_ifh,
                                         qos_ea_member_bsdb_ifh(&m), m.mbr_type, 1, tgt->dir);
            m.mbr_if_qos = nullptr;
        }
    }
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - Returning rc %d", rc);
    return rc;
}
