// Caps add of a main interface of a physical port (a plain port, a satellite access port, or an
// IFLX interface re-added by the policy modification): where the port sits, the rates, the port
// record all policies of the port share, the record, its programming and micro-IDB features.
// A failure leaves nothing of this call: the record, and a port record this call made or a
// port-shaper rate it stored, are taken back. The record's request is a copy of the attach
// request handed in.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/attach/qos_ea_restore.h"
#include "agent/attach/qos_ea_sat_red_icl.h"
#include "agent/changes/qos_ea_changes.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_dual_policy.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/np/np.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_MAIN_QUERY_FAILED = 0x903311;   // (rc, ifh, step)
constexpr uint32_t TR_MAIN_RESOLVE_FAILED = 0x903312; // (rc, ifh, dir)
constexpr uint32_t TR_MAIN_BSDB_FAILED = 0x903313;    // (rc, ifh, dir)
constexpr uint32_t TR_MAIN_NOMEM = 0x903314;          // (ifh, dir, _)
constexpr uint32_t TR_MAIN_FOLLOW_FAILED = 0x903315;  // (rc, ifh, dir)

constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;
constexpr uint32_t BSDB_KIND_PORT = 1;
constexpr uint16_t IM_IFTYPE_SAT_ACCESS_A = 89;
constexpr uint16_t IM_IFTYPE_SAT_ACCESS_B = 90;
constexpr uint32_t BUNDLE_REPLAY_KIND_SAT = 3;
constexpr uint32_t RESOLVER_FLAGS_MAIN = QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING | 0x781c60;
constexpr uint8_t IFLX_MAX_DEPTH = 2;
constexpr uint8_t SFRAG_DEFINES = 2;

// Where the port sits, and what this call changed on it before the record exists.
struct main_port {
    uint32_t chip = 0;
    uint32_t np_ifnum = 0;
    uint32_t subslot = 0;
    uint32_t ifsubsys = 0;
    uint32_t ep_port = 0;
    uint32_t icl_ifh = 0;
    uint32_t vport = 0;
    bool satellite = false;
    bool mim = false;
    bsdb *db = nullptr;
    bool db_created = false;
    bool shaper_stored = false;
    uint32_t shaper_before_kbps = 0;
    uint32_t sfrags = 0; // service-fragment records this call made
    // The record's classes, laid out by its programming and read until the add ends.
    qos_class_list classes;
};

using attach_common::kbps;

bool is_satellite_type(uint16_t intf_type)
{
    return intf_type == IM_IFTYPE_SAT_ACCESS_A || intf_type == IM_IFTYPE_SAT_ACCESS_B;
}

// The channel and NP interface number of `port_ifh` (the interface, or a satellite port's ICL).
qos_rc locate_port(uint32_t port_ifh, main_port *p)
{
    qos_rc rc = ifh_2_channel_id(port_ifh, &p->chip);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - channel id %d, rc = %d", p->chip, rc);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_QUERY_FAILED, rc, port_ifh, 1);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
        return rc;
    }
    rc = ifh_2_local_ifsubinst_subslot_ifsubinst_port(port_ifh, &p->subslot, &p->ifsubsys,
                                                      &p->ep_port);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_QUERY_FAILED, rc, port_ifh, 2);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ifh_2_local_ifsubinst_subslot_ifsubinst_port() failed");
        return rc;
    }
    p->np_ifnum =
        tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(p->subslot, p->ifsubsys, p->ep_port);
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 p->satellite
                     ? "%s - ICL Interface Number %d, rc = %d "
                     : "%s - Interface Number %d ep_port %d ifsubsys %d subslot %d, rc = %d",
                 p->np_ifnum, p->ep_port, p->ifsubsys, p->subslot, rc);
    return QOS_EA_OK;
}

// Takes back the port record this call made and the port-shaper rate it stored.
void undo_port(uint32_t ifh, uint32_t dir, main_port *p)
{
    if (p->shaper_stored)
        qos_util_set_port_shaper(p->subslot, p->ifsubsys, p->ep_port, p->vport,
                                 p->shaper_before_kbps, dir);
    if (p->db_created)
        bsdb_delete(BSDB_KIND_PORT, ifh, dir, p->icl_ifh);
    p->shaper_stored = false;
    p->db_created = false;
}

// Drops the port's service-fragment records (checkpoint and array).
void drop_port_sfrags(bsdb *db, uint32_t count)
{
    if (!db || !db->sfrag_array)
        return;
    for (uint32_t i = 0; i < count; i++)
        if (db->sfrag_array[i].chkpt_recid)
            (void)qos_ea_chkpt_delete_port_bsdb_sfrag_rh(&db->sfrag_array[i].chkpt_recid);
    std::free(db->sfrag_array);
    db->sfrag_array = nullptr;
}

// Takes a record of this call back whole: micro-IDB features, hardware, port shaper, port-record
// entry, store, memory. The download stays: the dispatcher releases it.
void undo_record(if_qos *rec, main_port *p)
{
    if ((rec->pgm & IF_QOS_PGM_UIDB) && rec->inheritance_level)
        (void)qos_ea_program_uidb_remove_internal(rec);
    (void)qos_ea_remove_hw_config(rec, nullptr, nullptr);
    if (rec->port_shaper && (rec->pgm & IF_QOS_PGM_TM))
        (void)qos_ea_remove_port_shaper(rec);
    if (p->db) {
        (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(p->db, rec);
        if (p->sfrags)
            drop_port_sfrags(p->db, p->sfrags);
        p->sfrags = 0;
    }
    (void)qos_util_remove_if_qos(rec);
    uint32_t ifh = rec->ifh;
    uint32_t dir = rec->dir;
    (void)qos_ea_free_policy_mem(rec, nullptr, 1);
    undo_port(ifh, dir, p);
}

void free_class_scratch(const if_qos *rec, const main_port &p)
{
    for (uint32_t i = 0; i < rec->num_classes && i < QOS_MAX_CLASSES; i++)
        if (p.classes[i])
            qos_util_free_tmp(p.classes[i]);
}

// A restored pending record whose classification table cannot be brought back is re-applied by
// mark-and-sweep; without the table entry no consistent way on is left.
void replay_pending(if_qos *rec, uint32_t mod_flags, const multi_policy_info *mpi)
{
    if (!mpi || mpi->policy_type != 1 || mpi->seq_id != 1)
        return;
    if (qos_ea_dual_policy_classification_only_update_hash_entry(rec, 1, mod_flags) == QOS_EA_OK)
        return;
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed for seq1:%s",
                 rec->policy_name);
    rec->flags |= IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED | IF_QOS_FLAG_REPLAYED;
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - policy:%s modified when EA was down", rec->policy_name);
    if (create_policy_name_in_plcy_tgt_hash(mark_n_sweep_db, rec->policy_name, rec->policy_handle,
                                            1) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Internal error. Restarting to recover...");
        exit(1);
    }
}

qos_rc enter_in_port(if_qos *rec, main_port *p, bool pending)
{
    qos_rc rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(p->db, rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_BSDB_FAILED, rc, rec->ifh, rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     pending ? "%s - bsdb hash insert failed rc: %x (%s)"
                             : "%s - bsdb hash intsert failed rc: %x (%s)",
                     rc, cerr_strerror(rc));
        return rc;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d",
                 p->db->hash ? int(p->db->hash->num_entries) : 0);
    return QOS_EA_OK;
}

// The add of a record that waits for the second policy of its pair: nothing reaches the
// hardware; it is entered in the port record and checkpointed.
qos_rc add_pending(if_qos *rec, main_port *p, uint32_t mod_flags, const multi_policy_info *mpi)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Only one policy is applied in Multipolicy Case");
    qos_rc rc = QOS_EA_OK;
    if (mpi && mpi->policy_type == 1 && mpi->seq_id == 1) {
        rc = qos_ea_dual_policy_classification_only_update_hash_entry(rec, 1, mod_flags);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed "
                         "for seq1:%s",
                         rec->policy_name);
            undo_record(rec, p);
            return rc;
        }
    }
    rc = enter_in_port(rec, p, true);
    if (rc == QOS_EA_OK)
        rc = qos_ea_chkpt_save_if_qos(rec);
    if (rc != QOS_EA_OK) {
        if (mpi && mpi->policy_type == 1 && mpi->seq_id == 1)
            (void)qos_ea_dual_policy_classification_only_update_hash_entry(rec, 0, mod_flags);
        undo_record(rec, p);
    }
    return rc;
}

// The port's service-fragment records: one per class of the defining policy, in walk order,
// each saved to the checkpoint. Answers 0 or a code with nothing of them left.
qos_rc save_port_sfrags(const if_qos *rec, main_port *p)
{
    uint32_t count = rec->num_classes;
    auto *arr =
        static_cast<bsdb_sfrag_elem *>(std::calloc(count ? count : 1, sizeof(bsdb_sfrag_elem)));
    if (!arr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - No mem for Port BSDB sfrag info array");
        return QOS_EA_ERR_NOMEM;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Sfrag defined, Allocated mem for port_sfrag: %p",
                 (void *)arr);
    p->db->sfrag_array = arr;
    for (uint32_t i = 0; i < count && i < QOS_MAX_CLASSES; i++) {
        const class_info *ci = p->classes[i];
        if (!ci || !ci->tmp)
            continue;
        bsdb_sfrag_elem &e = arr[i];
        // At most 64 characters and a terminator (the element is zero-filled).
        std::memcpy(e.name, ci->tmp->sfrag_name, strnlen(ci->tmp->sfrag_name, sizeof(e.name) - 1));
        std::memcpy(e.node_handle, ci->tmp->sfrag_root_handle, sizeof(e.node_handle));
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Sf: %s Copying RH: L: %d I: %d O: %d", e.name, int(i),
                     int(ci->walk_idx), 0);
        qos_ea_sfrag_rh_fields f{e.name, e.node_handle, 0, 0, 0, 0, 0, 0};
        qos_rc rc =
            qos_ea_chkpt_save_port_bsdb_sfrag_rh(rec->qos_ifh, ci->walk_idx, &f, &e.chkpt_recid);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Port BSDB chkpting failed rc: %d", int(rc));
            drop_port_sfrags(p->db, count);
            return rc;
        }
    }
    p->sfrags = count;
    return QOS_EA_OK;
}

// Programs the record: the policy (or the port shaper alone), then the micro-IDB features. The
// record is saved once, whole, with its last stage (chkpt_stage_saves.h): killed before it, the
// interface has no record, the reconciliation takes off what the attach programmed and the
// replay attaches it as new. A port shaper saves the record before it moves what hangs from the
// port.
qos_rc program(if_qos *rec, main_port *p, qos_ea_resolution *res, uint32_t replay,
               uint32_t mod_flags)
{
    qos_ea_stage_saves_hold hold(&rec, !replay);
    qos_rc rc;
    bool features = true;
    if (rec->port_shaper) {
        rec->km_unique = 0;
        rec->inheritance_level = 0;
        rc = qos_ea_add_port_shaper(rec, res, replay, mod_flags, 0, 0, &p->classes);
        features = false;
    } else {
        rc = qos_ea_add_policy(rec, res, replay, mod_flags, &p->classes);
    }
    if (rc != QOS_EA_OK) {
        hold.drop();
        qos_ea_state_crash_handler(0, rc, STAGE_HW, rec, replay);
        bool keep = replay && (rec->flags & (IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED));
        if (!keep && !replay)
            undo_record(rec, p);
        return rc;
    }
    if (!replay && features && !qos_ea_if_qos_is_second_policy_or_override(rec))
        rc = qos_ea_program_uidb_add_internal(rec); // saves the record
    if (rc == QOS_EA_OK)
        rc = hold.release();
    if (rc != QOS_EA_OK) {
        hold.drop();
        qos_ea_state_crash_handler(0, rc, STAGE_UIDB, rec, replay);
        undo_record(rec, p);
    }
    return rc;
}

// A policy that shapes the port under its own classes moves what else hangs from the port (the
// PWHE members pinned down on it) onto the shaper's rate, as its removal moves them back to the
// port's speed; otherwise they would keep the speed they were attached at, unlike an attach made
// after the shaper. A lone port shaper does this in its own add, which its replay skips: a
// `restored` one moves what the replay attached ahead of it. The port's own attach stands
// whatever becomes of the others: a failure is shown on them.
void follow_port_shaper(if_qos *rec, const main_port *p, uint32_t shaper_kbps,
                        bool restored = false)
{
    const bool moves = rec->port_shaper ? restored : rec->has_l1_shaper != 0;
    if (!moves || !shaper_kbps)
        return;
    qos_rc rc = qos_ea_handle_port_shaper_change(rec->ifh, 0, 0, shaper_kbps, 0, p->db, rec->dir);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_FOLLOW_FAILED, rc, rec->ifh, rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - port shaper of ifh 0x%x dir %u not followed: %s",
                     rec->ifh, rec->dir, cerr_strerror(rc));
    }
    // The propagation lays the others out in lists of their own: this record's list stands.
}

// Finds the port position of the interface (steps up to the port record are side-effect free).
// Answers 0, or a code; *handed_off tells that the satellite routines answered the whole add.
qos_rc find_position(uint32_t ifh, const qos_ea_init_data_hdr *hdr, uint32_t is_iflx, main_port *p,
                     ifh_sat_port_info *info)
{
    if (is_satellite_type(hdr->intf_type)) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - caps add called for Satellite Interface = %x", ifh);
        qos_rc rc = ifh_2_port_info(ifh, info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            return rc;
        }
        ifh_info_t ii{};
        rc = ifh_info(ifh, &ii);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info() failed");
            return rc;
        }
        if (!info->is_sat) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Port-type wrongly set as Non-Satellite for Interface %x", ifh);
            return QOS_EA_ERR_INVALID;
        }
        p->satellite = true;
        p->mim = ii.is_mim != 0;
        if (info->icl_redundant)
            return QOS_EA_OK; // the caller hands the add over
        p->icl_ifh = info->icl_ifh;
        p->vport = info->sat_vport;
        return locate_port(p->icl_ifh, p);
    }
    if (is_iflx) {
        qos_rc rc = ifh_2_port_info(ifh, info);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_port_info() failed");
            return rc;
        }
        // The port information of an IFLX interface: NP index first, then its interface number.
        p->chip = info->is_sat;
        p->np_ifnum = info->sat_vport;
        return QOS_EA_OK;
    }
    return locate_port(ifh, p);
}

uint32_t resolver_flags(uint32_t dir, uint32_t subscriber_parent, const main_port &p)
{
    uint32_t flags = RESOLVER_FLAGS_MAIN;
    if (dir != 0 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (!hal_mode_l4_shaping_enabled)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (!hal_mode_l4_3param_scheduler)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (p.satellite && p.mim)
        flags |= QOS_RESOLVER_FLAGS_SAT_L2FAB;
    return flags;
}

// Finds the port record, checks the policy against the port's other policies and makes the
// record when the port has none in use.
qos_rc take_port_record(uint32_t ifh, uint32_t dir, uint32_t replay, uint32_t is_iflx,
                        uint32_t port_shaper, const multi_policy_info *mpi, main_port *p)
{
    if (p->satellite)
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - bsdb_search called from caps_add_int for Satellite Interface = %x "
                     "with icl_ifh = %x",
                     ifh, p->icl_ifh);
    qos_rc rc = bsdb_search(BSDB_KIND_PORT, ifh, dir, &p->db, p->icl_ifh);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_BSDB_FAILED, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return rc;
    }
    if (!replay) {
        qos_multi_policy_check mp{mpi ? mpi->policy_type : 0, mpi ? mpi->seq_id : 0};
        rc = qos_ea_check_policy_compatible_on_main_int(p->db, ifh, dir, 0, port_shaper, is_iflx,
                                                        mpi ? &mp : nullptr);
        if (rc != QOS_EA_OK) {
            if (mpi)
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Policy %s is not comaptible with interface %x state",
                             mpi->policy_name, ifh);
            else
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Policy is not comaptible with interface %x state", ifh);
            return rc;
        }
    }
    // A found record is used as it is, even with an empty interface table: making it again
    // under the position of an IFLX interface (no subslot, ifsubinst, port) would file it twice.
    if (p->db)
        return QOS_EA_OK;
    rc = bsdb_new(BSDB_KIND_PORT, ifh, p->icl_ifh, dir, p->subslot, p->ifsubsys, p->ep_port, 0,
                  p->satellite ? p->vport : 0, p->satellite ? 1 : 0, &p->db);
    if (rc != QOS_EA_OK || !p->db) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Cant create BSDB for the port subslot: %uifsubsys: %u ep_port: %u "
                     "virtual_port: %u",
                     p->subslot, p->ifsubsys, p->ep_port, p->vport);
        return QOS_EA_ERR_BINDING_REFUSED;
    }
    p->db_created = true;
    return QOS_EA_OK;
}

} // namespace

qos_rc caps_add_int(const qos_ea_attach_req &r)
{
    // The names the resolution and programming steps below read.
    const uint32_t ifh = r.ifh;
    const uint32_t dir = r.dir;
    const qos_ea_init_data_hdr *hdr = r.init_data;
    void *policy = r.policy_handle;
    const uint32_t bw_kbps = r.intf_kbps;
    const uint32_t mod_flags = r.walk_flags;
    const uint32_t replay = r.replay;
    const uint32_t is_iflx = r.is_iflx;
    const uint32_t subscriber_parent = r.subscriber_parent;
    multi_policy_info *mpi = r.mpi;
    if_qos *existing = r.existing;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    if (hdr->instance_name[0] != '\0') {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - shared instance not supported on physical interface");
        return QOS_EA_ERR_INSTANCE_ON_PORT;
    }
    // PWHE members the replay attached at the port's speed before this record (refused at the
    // shaper the restore gave, or lines ahead of it): moved onto the shaper once it is
    // programmed, as a first attach does.
    const bool follow_restored = replay && qos_ea_restore_take_port_follow(ifh, dir);
    main_port p;
    ifh_sat_port_info info{};
    qos_rc rc = find_position(ifh, hdr, is_iflx, &p, &info);
    if (rc != QOS_EA_OK)
        return rc;
    if (p.satellite && info.icl_redundant) {
        if (!replay) {
            qos_ea_attach_req q = r;
            q.port_info = &info;
            return caps_add_sat_interface_for_red_icl(q);
        }
        rc = caps_add_bundle_replay(attach_common::red_icl_replay_request(r, &info),
                                    BUNDLE_REPLAY_KIND_SAT);
        if (rc == QOS_EA_OK)
            rc = caps_add_bundle_replay_sync_members(ifh, ifh, dir, 0, r.im, 0);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Caps-add bundle replay failed(redundant) case for  interface "
                         "Quillet = %x",
                         ifh);
        return rc;
    }
    uint16_t uidb_index = 0;
    rc = qos_ea_get_uidb_index(ifh, dir, &uidb_index);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_QUERY_FAILED, rc, ifh, 3);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
        return rc;
    }

    qos_ea_resolution res; // read by the programming below, until the attach returns
    const resolver_policy_info &summary = res.info;
    qos_port_shaper_pair l1 = {0, 0};
    const rate_param none = kbps(0);
    uint32_t flags = resolver_flags(dir, subscriber_parent, p);
    rc = qos_resolve_policy(policy, ifh, kbps(bw_kbps), none, mod_flags, dir != 0, &res, flags, &l1,
                            none, none, none, none);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_RESOLVE_FAILED, rc, ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                     "%s policy %s num_cl %d Status: %s",
                     rc, bw_kbps, dir, flags, summary.err_str, hdr->policy_name, summary.num_cl,
                     cerr_strerror(rc));
        if (!replay || !existing)
            return rc;
        existing->pgm |= IF_QOS_PGM_TEARDOWN;
        (void)qos_ea_chkpt_save_if_qos(existing);
    }

    rc = take_port_record(ifh, dir, replay, is_iflx, l1.one_level, mpi, &p);
    if (rc != QOS_EA_OK)
        return rc;

    // A policy that shapes the port gives the interface the shaper's rate.
    uint32_t intf_kbps = bw_kbps;
    uint32_t shaper_kbps = 0;
    if (l1.one_level || l1.multi_level) {
        shaper_kbps = res.record(1)->shape_pir.value; // l1 is set only with the rates readable
        p.shaper_before_kbps =
            qos_util_get_port_shaper(p.subslot, p.ifsubsys, p.ep_port, p.vport, dir);
        qos_util_set_port_shaper(p.subslot, p.ifsubsys, p.ep_port, p.vport, shaper_kbps, dir);
        p.shaper_stored = true;
        intf_kbps = shaper_kbps;
    }
    if (is_iflx && summary.max_hierarchy > IFLX_MAX_DEPTH) {
        undo_port(ifh, dir, &p);
        return QOS_EA_ERR_IFLX_DEPTH;
    }

    if_qos *rec = existing;
    if (!rec) {
        rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        if (!rec) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MAIN_NOMEM, ifh, dir, 0);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
            undo_port(ifh, dir, &p);
            return QOS_EA_ERR_NOMEM;
        }
    }
    qos_ea_attach_req own = r; // the record reads nothing of the caps add's own fields
    own.intf_type = hdr->intf_type;
    own.chip = p.chip;
    own.port = p.np_ifnum;
    own.vport = uint16_t(p.vport);
    own.uidb_index = uidb_index;
    own.ul_id = QOS_UL_ID_PARENT;
    own.icl_ifh = p.icl_ifh;
    own.lag_id = uint16_t(qos_ea_engine_get_num_lag_ids());
    own.policy_name = hdr->policy_name;
    own.policy_depth = uint8_t(summary.max_hierarchy);
    own.num_classes = uint16_t(summary.num_cl);
    own.intf_kbps = intf_kbps;
    own.port_shaper_flags = {l1.one_level, l1.multi_level};
    own.port_shaper_kbps = shaper_kbps;
    rc = qos_ea_if_qos_init(own, rec);
    if (rc != QOS_EA_OK) {
        if (!existing)
            (void)qos_ea_free_policy_mem(rec, nullptr, 1);
        undo_port(ifh, dir, &p);
        return rc;
    }
    if (rec->flags & IF_QOS_FLAG_REMOVE_NEEDED)
        return QOS_EA_OK; // left to mark-and-sweep
    if (p.satellite) {
        ifh_info_t ii{};
        rc = ifh_info(ifh, &ii);
        if (rc != QOS_EA_OK) {
            if (!existing)
                (void)qos_ea_free_policy_mem(rec, nullptr, 1);
            undo_port(ifh, dir, &p);
            return rc;
        }
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Setting is_mim to %d in if_qos", int(ii.is_mim));
        if (ii.is_mim)
            rec->intf_flags |= IF_QOS_INTF_MIM;
        else
            rec->intf_flags &= uint8_t(~IF_QOS_INTF_MIM);
    }

    bool pending = (rec->flags & IF_QOS_FLAG_SECOND_PENDING) != 0;
    if (!replay) {
        rc = qos_util_insert_if_qos(rec);
        if (rc != QOS_EA_OK) {
            (void)qos_ea_free_policy_mem(rec, nullptr, 1);
            undo_port(ifh, dir, &p);
            return rc;
        }
        rec->valid_subscriber_parent = uint8_t(subscriber_parent);
        rec->depth0_shaper_value = res.top_rate_value();
        if (pending)
            return add_pending(rec, &p, mod_flags, mpi);
    } else if (pending) {
        replay_pending(rec, mod_flags, mpi);
        return QOS_EA_OK;
    }

    rc = program(rec, &p, &res, replay, mod_flags);
    if (rc != QOS_EA_OK)
        return rc;
    if (!replay) {
        if (rec->sfrag_info == SFRAG_DEFINES) {
            rc = save_port_sfrags(rec, &p);
            if (rc != QOS_EA_OK) {
                qos_ea_state_crash_handler(0, rc, STAGE_HW, rec, replay);
                undo_record(rec, &p);
                return rc;
            }
        }
        rc = enter_in_port(rec, &p, false);
        if (rc != QOS_EA_OK) {
            undo_record(rec, &p);
            return rc;
        }
        follow_port_shaper(rec, &p, shaper_kbps);
    } else if (follow_restored) {
        follow_port_shaper(rec, &p, shaper_kbps, true);
    }
    if (!qos_ea_if_qos_is_second_policy(rec))
        free_class_scratch(rec, p);
    return QOS_EA_OK;
}

// ---- Kind operations ----------------------------------------------------------------------------

namespace
{

// A main interface has no subscriber line. The caps add and the replay pass no member list: a
// satellite port's ICL members come from the interface manager's record.
qos_rc main_add(const qos_ea_attach_req &r)
{
    qos_ea_attach_req q = r;
    q.sub = nullptr;
    q.members = nullptr;
    return caps_add_int(q);
}

// An IFLX interface is found by its own kind; a satellite port over a redundant ICL takes the
// queued ICL members (the modification has no interface-manager record to read them from).
qos_rc main_modify(const qos_ea_attach_req &r)
{
    qos_ea_attach_req q = r;
    q.sub = nullptr;
    q.is_iflx = r.mapped_ift == TSR_PM_MAPPED_IFT_IFLX ? 1 : 0;
    if (r.mapped_ift != TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL)
        q.members = nullptr;
    return caps_add_int(q);
}

qos_rc main_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_int(c.ifh, 0, c.dir, c.key);
}

constexpr qos_ea_kind_ops k_main_ops{main_add, main_add, main_modify, main_remove, false};

} // namespace

const qos_ea_kind_ops &qos_ea_kind_main()
{
    return k_main_ops;
}
