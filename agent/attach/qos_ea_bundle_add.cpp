// Caps add of a bundle main interface, and the member walk both bundle adds share: one owner
// record entered in the bundle's bsdb, then one member record per member port (per base link for
// a satellite member over an ICL bundle). The owner's request is a copy of the attach request
// handed in.
#include "agent/attach/qos_ea_bundle_add.h"

#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_bundle_notify.h"
#include "agent/attach/qos_ea_caps_add.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_attach_req.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_dual_policy.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/containers/avl2.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh_port.h"
#include "platform/im/im_batch.h"
#include "platform/np/np.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_BUNDLE_ADD_FAILED = 0x903661;  // (rc, ifh, dir, _)
constexpr uint32_t TR_BUNDLE_MBR_FAILED = 0x903662;  // (rc, ifh, member, slot)
constexpr uint32_t TR_BUNDLE_MBR_CHANNEL = 0x903663; // (rc, ifh, member, dir)
constexpr uint32_t TR_BUNDLE_MBR_CHIP = 0x903664;    // (rc, ifh, member, chip)

constexpr uint32_t CHIP_ALL = 10; // a member on every NP takes the first NP's index
constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t RATE_UNIT_KBPS = 6;

using attach_common::is_server_down;

void fail_trace(uint32_t what, qos_rc rc, uint32_t ifh, uint32_t a, uint32_t b)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, what, rc, ifh, a, b);
}

// The owner takes the results of a member just programmed (the last one wins).
void copy_member_results(const bundle_member_walk &w, const if_qos *m)
{
    if_qos *rec = w.rec;
    rec->port_shaper_rate = qos_ea_bundle_owner_shaper_rate(w.mbr_is_subif != 0, m);
    rec->qos_present_grp = m->qos_present_grp;
    rec->depth0_shaper_value = m->depth0_shaper_value;
    if (w.main_results) {
        rec->port_shaper = m->port_shaper;
        rec->has_l1_shaper = m->has_l1_shaper;
        return;
    }
    rec->pwhe_flags =
        uint8_t((rec->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) | (m->pwhe_flags & IF_QOS_PWHE_CLASS_ID));
    rec->intf_flags = uint8_t((rec->intf_flags & ~IF_QOS_INTF_OUTPUT_STATS) |
                              (m->intf_flags & IF_QOS_INTF_OUTPUT_STATS));
}

// The owner's micro-IDB index on the member's NP. A chip beyond the index block, or one the NP
// map leaves out, is refused.
qos_rc member_uidb_index(const bundle_member_walk &w, uint32_t m, uint32_t *index)
{
    if (!w.uidb) {
        *index = w.sub_uidb;
        return QOS_EA_OK;
    }
    uint32_t chip = 0;
    if (ifh_2_channel_id(m, &chip) != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_MBR_CHANNEL, w.channel_rc, w.ifh, m, w.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_channel_id() failed");
        return w.channel_rc;
    }
    uint32_t np_map = w.uidb->np_map;
    uint32_t mask = 1u << (chip % 32);
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Verifying np_map np_map:0x%x chip:%d  np_mask:%d result:%d",
                 np_map, chip, mask, np_map & mask);
    if (chip == CHIP_ALL) {
        *index = w.uidb->np_uidb_index[0];
        return QOS_EA_OK;
    }
    if (chip >= QOS_EA_MAX_NP || (np_map && !(np_map & mask))) {
        fail_trace(TR_BUNDLE_MBR_CHIP, QOS_EA_ERR_INVALID, w.ifh, m, chip);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Error in verifying np_map np_map:0x%x chip:%d  np_mask:%d result:%d",
                     np_map, chip, mask, np_map & mask);
        return QOS_EA_ERR_INVALID;
    }
    *index = w.uidb->np_uidb_index[chip];
    return QOS_EA_OK;
}

// Programs one member record (`base` 0 for an ordinary member, else the base link `base_id`).
// The member is programmed on the membership road's terms: a record whose programming failed
// stays in the store marked failed, so that the undo finds it with the members before it; a
// record that never reached the store is freed here.
qos_rc program_member(bundle_member_walk &w, uint32_t m, uint32_t slot, uint32_t uidb,
                      uint32_t base, uint32_t base_id)
{
    auto *mrec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    if (!mrec) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     base ? "%s - out of memory, idx %d base_idx %d" : "%s - out of memory, idx %d",
                     slot, base_id);
        return QOS_EA_ERR_NOMEM;
    }
    mrec->valid_subscriber_parent = w.subscriber_parent;
    if (base) {
        mrec->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
        mrec->base_ul_id = uint16_t(base_id);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - create mbr if_qos %p", (void *)mrec);
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 base ? "%s - program mbr: ul_ifh 0x%x, ul_id %d base_ifh 0x%x base_ul_id %d"
                      : "%s - program mbr: ul_ifh 0x%x, ul_id %d",
                 m, slot, base, base_id);
    spi_info spi{};
    spi_info *spi_arg = nullptr;
    if (w.inst) {
        spi = spi_info{w.hdr->instance_name, uint8_t(slot),
                       uint8_t(base ? base_id : QOS_BASE_UL_ID_NONE), w.inst->instance_id};
        spi_arg = &spi;
    }
    multi_policy_info *key = (w.inst || base) ? nullptr : w.mpi;
    bool released = false;
    qos_rc rc = qos_ea_add_bundle_mbr({.ifh = w.ifh,
                                       .ul_ifh = m,
                                       .dir = w.dir,
                                       .intf_type = w.hdr->intf_type,
                                       .is_subif = w.mbr_is_subif,
                                       .base_ifh = base,
                                       .uidb_index = uint16_t(uidb),
                                       .ul_id = uint16_t(slot),
                                       .policy_name = w.hdr->policy_name,
                                       .policy_handle = w.policy,
                                       .walk_flags = w.mod_flags,
                                       .init_data = w.hdr,
                                       .mpi = key,
                                       .spi_rec = spi_arg,
                                       .sub = w.sub,
                                       .ancp_kbps = w.ancp_kbps,
                                       .bundle_kbps = w.bundle_kbps},
                                      mrec, 1, &released);
    if (rc == QOS_EA_OK) {
        copy_member_results(w, mrec);
        w.programmed = true;
        return QOS_EA_OK;
    }
    // A record the failed programming took away is freed; one left in the store goes with the
    // undo of the owner; one that never reached it is freed here.
    if_qos *stored = nullptr;
    (void)qos_util_search_if_qos(w.ifh, m, base, w.dir, &stored, key);
    if (!released && stored != mrec)
        free(mrec);
    qos_ea_state_crash_handler(0, rc, STAGE_HW, w.rec, 0);
    fail_trace(TR_BUNDLE_MBR_FAILED, rc, w.ifh, m, slot);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 base ? "%s - add bundle mbr failed, idx %d base_idx %d"
                      : "%s - add bundle mbr failed, idx %d",
                 slot, base_id);
    return rc;
}

// Finds the satellite member's base information, or makes and files it from the caller's lists.
qos_rc sat_base_info_of(bundle_member_walk &w, uint32_t m, uint32_t slot, sat_base_info **out)
{
    qos_rc rc = qos_util_search_sat_base_info(m, w.dir, out);
    if (rc != QOS_EA_OK || *out)
        return rc;
    auto *info = static_cast<sat_base_info *>(calloc(1, sizeof(sat_base_info)));
    if (!info) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - out of memory, Sat base info allocation failed for ul_ifh %x", m);
        return QOS_EA_ERR_NOMEM;
    }
    info->ul_ifh = m;
    info->dir = w.dir;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Sat base info created for IFH %x dir %d", m, w.dir);
    if (w.im) {
        rc = qos_ea_bundle_member_bases_of(w.im, m, info);
    } else if (w.sat_bases && w.sat_bases[slot]) {
        for (uint32_t j = 0; j < SAT_BASE_MAX; j++) {
            info->base_ifh[j] = w.sat_bases[slot][j];
            info->base_count = uint16_t(info->base_count + (info->base_ifh[j] ? 1 : 0));
        }
    }
    if (rc == QOS_EA_OK)
        rc = qos_util_insert_sat_base_info(info);
    if (rc != QOS_EA_OK) {
        free(info);
        return rc;
    }
    w.sat_created[slot] = true;
    *out = info;
    return QOS_EA_OK;
}

// A satellite member over an ICL bundle: one member record per base link.
qos_rc program_sat_member(bundle_member_walk &w, uint32_t m, uint32_t slot, uint32_t uidb)
{
    sat_base_info *info = nullptr;
    qos_rc rc = sat_base_info_of(w, m, slot, &info);
    if (rc != QOS_EA_OK)
        return rc;
    w.slot_state[slot] = BUNDLE_SLOT_SAT_BASES;
    for (uint32_t j = 0; j < SAT_BASE_MAX; j++) {
        if (!info->base_ifh[j])
            continue;
        rc = program_member(w, m, slot, uidb, info->base_ifh[j], j);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return QOS_EA_OK;
}

// A record that waits for its second policy programs no member; the classification policy of
// the pair is registered now.
qos_rc handle_pending(bundle_member_walk &w)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - Only one policy is applied in Multi policy case");
    w.pending = true;
    if_qos *rec = w.rec;
    if (rec->policy_type != 1 || rec->seq_id != 1)
        return QOS_EA_OK;
    qos_rc rc = qos_ea_dual_policy_classification_only_update_hash_entry(rec, 1, w.mod_flags);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_dual_policy_classification_only_update_hash_entry failed for "
                     "seq:%s ",
                     rec->policy_name);
    return rc;
}

// One non-empty slot.
qos_rc walk_slot(bundle_member_walk &w, uint32_t slot, uint32_t m)
{
    ifh_sat_port_info port{};
    qos_rc rc = ifh_2_port_info(m, &port);
    if (rc != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_MBR_FAILED, rc, w.ifh, m, slot);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Port info for UL ifh 0x%x\n", m);
        return rc;
    }
    if (port.is_sat && w.rec->policy_type == 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Multipolicy Not supported on Satellite Interafces Sat Access interface "
                     "ifh 0x%x\n",
                     m);
        return QOS_EA_ERR_MULTI_POLICY_UNSUPPORTED;
    }
    if (w.rec->flags & IF_QOS_FLAG_SECOND_PENDING)
        return handle_pending(w);
    uint32_t uidb = 0;
    rc = member_uidb_index(w, m, &uidb);
    if (rc != QOS_EA_OK)
        return rc;
    if (port.is_sat && port.icl_redundant)
        return program_sat_member(w, m, slot, uidb);
    w.slot_state[slot] = BUNDLE_SLOT_MEMBER;
    return program_member(w, m, slot, uidb, 0, 0);
}

// ---- The bundle main interface --------------------------------------------------------------

struct main_args {
    qos_ea_attach_req req;
};

qos_rc release_policy(const main_args &a, qos_rc rc)
{
    char err[256] = {};
    (void)qos_client_free_policy_hd(a.req.init_data->policy_name, a.req.policy_handle, a.req.target,
                                    err);
    return rc;
}

struct main_state {
    ifh_sat_port_info port{};
    uint32_t lag_id = 0;
    uint32_t vport = 0;
    uint32_t icl_ifh = 0;
    uidb_index_set uidb{};
    bsdb *db = nullptr;
    bool db_created = false;
    uint32_t db_old_type = 0;
    uint32_t db_old_slots[BSDB_NUM_MBR_SLOTS] = {};
    bool slots_refilled = false; // bsdb_new cleared and refilled the slots of a found bsdb
    bool lines_wait = false;     // this call filled the empty slots: waiting lines join them
    uint32_t port_shaper = 0;
    uint32_t port_shaper_kbps = 0;
    if_qos *rec = nullptr;
};

// Gives the bsdb back as it was before this call: deleted when this call made it, else its kind
// and (when this call refilled them) its member slots.
void restore_bsdb(const main_args &a, main_state *s)
{
    bsdb *db = s->db;
    if (!db)
        return;
    if (s->db_created) {
        bsdb_delete(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, a.req.dir, 0);
        s->db = nullptr;
        return;
    }
    db->type = s->db_old_type;
    if (s->slots_refilled)
        std::memcpy(db->mbr_ifh, s->db_old_slots, sizeof db->mbr_ifh);
}

// Steps 2 to 6: where the bundle sits, nothing is made yet.
qos_rc locate(const main_args &a, main_state *s)
{
    qos_rc rc = ifh_2_port_info(a.req.ifh, &s->port);
    if (rc != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_ADD_FAILED, rc, a.req.ifh, a.req.dir, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get Satellite Port info for ifh 0x%x\n",
                     a.req.ifh);
        return QOS_EA_ERR_INVALID;
    }
    if (s->port.is_sat) {
        s->lag_id = s->port.icl_lag_id;
        s->vport = s->port.sat_vport;
        s->icl_ifh = s->port.icl_ifh;
    } else {
        rc = ifh_2_lag_id(a.req.ifh, &s->lag_id);
        if (rc != QOS_EA_OK) {
            fail_trace(TR_BUNDLE_ADD_FAILED, rc, a.req.ifh, a.req.dir, 0);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_2_lag_id() failed\n");
            return rc;
        }
    }
    if (a.req.init_data->instance_name[0]) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - shared instance not supported on bundle interface");
        return QOS_EA_ERR_INSTANCE_ON_PORT;
    }
    rc = qos_ea_get_uidb_index_v2(a.req.ifh, a.req.dir, &s->uidb);
    if (rc != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_ADD_FAILED, rc, a.req.ifh, a.req.dir, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
        return rc;
    }
    rc = bsdb_search(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, a.req.dir, &s->db, 0);
    if (rc != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_ADD_FAILED, rc, a.req.ifh, a.req.dir, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return rc;
    }
    s->port_shaper = uint32_t(is_port_shaper(a.req.policy_handle, &s->port_shaper_kbps,
                                             {a.req.intf_kbps, RATE_UNIT_KBPS}));
    if (!s->port_shaper)
        s->port_shaper_kbps = 0;
    return QOS_EA_OK;
}

// Steps 7 and 8: the bundle's bsdb, checked against the policies it holds or made with its
// member slots.
qos_rc take_bsdb(const main_args &a, main_state *s)
{
    if (s->db && hash_num_entries(s->db->hash) != 0) {
        qos_multi_policy_check mp{a.req.mpi ? a.req.mpi->policy_type : 0,
                                  a.req.mpi ? a.req.mpi->seq_id : 0};
        qos_rc rc = qos_ea_check_policy_compatible_on_main_int(
            s->db, a.req.ifh, a.req.dir, 0, s->port_shaper, 0, a.req.mpi ? &mp : nullptr);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Policy is not comaptible with interface's state");
            return rc;
        }
        s->db_old_type = s->db->type;
        if (s->port_shaper)
            s->db->type = BSDB_KIND_BUNDLE_MAIN;
        if (!qos_ea_bundle_slots_empty(s->db))
            return QOS_EA_OK;
        // No slot names a member (lines waiting for members hold the record): this list fills
        // them, and the lines join the members once the bundle is programmed.
        std::memcpy(s->db_old_slots, s->db->mbr_ifh, sizeof s->db_old_slots);
        s->slots_refilled = true;
        rc = qos_ea_bundle_fill_member_slots(s->db, a.req.im, a.req.members);
        if (rc != QOS_EA_OK) {
            restore_bsdb(a, s);
            return rc;
        }
        s->lines_wait = !qos_ea_bundle_slots_empty(s->db);
        return QOS_EA_OK;
    }
    s->db_created = s->db == nullptr;
    if (s->db) {
        s->db_old_type = s->db->type;
        std::memcpy(s->db_old_slots, s->db->mbr_ifh, sizeof s->db_old_slots);
    }
    qos_rc rc = bsdb_new(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, s->icl_ifh, a.req.dir, 0, 0, 0,
                         s->lag_id, s->vport, s->port.is_sat, &s->db);
    if (rc != QOS_EA_OK || !s->db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_new failed %d", rc);
        if (s->db_created)
            s->db = nullptr;
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    s->slots_refilled = true;
    rc = qos_ea_bundle_fill_member_slots(s->db, a.req.im, a.req.members);
    if (rc != QOS_EA_OK)
        restore_bsdb(a, s);
    return rc;
}

// Steps 9 to 14: the owner record, stored, checkpointed and entered in the bsdb. A failure takes
// back what these steps made (not the bsdb).
qos_rc owner_record(const main_args &a, main_state *s)
{
    auto *rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    if (!rec) {
        fail_trace(TR_BUNDLE_ADD_FAILED, QOS_EA_ERR_NOMEM, a.req.ifh, a.req.dir, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        return QOS_EA_ERR_NOMEM;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - create bundle if_qos %p", (void *)rec);
    qos_ea_attach_req q = a.req; // the owner, programmed per member
    q.intf_type = a.req.init_data->intf_type;
    q.bndl = 1;
    q.vport = uint16_t(s->vport);
    q.uidb_index = s->uidb.np_uidb_index[0];
    q.ul_id = QOS_UL_ID_PARENT;
    q.icl_ifh = s->icl_ifh;
    q.lag_id = uint16_t(s->lag_id);
    q.policy_name = a.req.init_data->policy_name;
    q.port_shaper_flags = {s->port_shaper, 0};
    q.port_shaper_kbps = s->port_shaper_kbps;
    qos_rc rc = qos_ea_if_qos_init(q, rec);
    rec->valid_subscriber_parent = a.req.subscriber_parent;
    if (a.req.im_bw_flag)
        rec->bundle_bw_programed = a.req.intf_kbps;
    if (rc == QOS_EA_OK)
        rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_ADD_FAILED, rc, a.req.ifh, a.req.dir, 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos failed() %d", rc);
        (void)qos_ea_free_policy_mem(rec, nullptr, 1);
        return rc;
    }
    rc = qos_ea_chkpt_save_if_qos(rec);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                     (unsigned long long)rec->qos_ifh);
    if (rc == QOS_EA_OK) {
        rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(s->db, rec);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash insert failed, %d", rc);
    }
    if (rc != QOS_EA_OK) {
        fail_trace(TR_BUNDLE_ADD_FAILED, rc, a.req.ifh, a.req.dir, 0);
        (void)qos_util_remove_if_qos(rec);
        (void)qos_ea_free_policy_mem(rec, nullptr, 1);
        return rc;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - bsdb->hash size %d", hash_num_entries(s->db->hash));
    s->rec = rec;
    return QOS_EA_OK;
}

// Takes back a stored owner record with the members of slots 0..last_slot.
void undo_owner(const main_args &a, main_state *s, bundle_member_walk *w, int last_slot)
{
    qos_ea_bundle_undo_members(w, last_slot);
    if (qos_ea_remove_bsdb_hash_entry_by_if_qos(s->db, s->rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash_remove() failed %d", 0);
    restore_bsdb(a, s);
    if (qos_ea_free_client_policy(s->rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free client policy for if qos failed at %s",
                     "caps_add_bundle_int");
    (void)qos_util_remove_if_qos(s->rec);
    qos_rc rc = qos_ea_free_policy_mem(s->rec, nullptr, 1);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos free failed rc: 0x%x", rc);
    s->rec = nullptr;
}

qos_rc add_main(const main_args &a, main_state *s)
{
    qos_rc rc = locate(a, s);
    if (rc == QOS_EA_OK)
        rc = take_bsdb(a, s);
    if (rc != QOS_EA_OK)
        return release_policy(a, rc);
    rc = owner_record(a, s);
    if (rc != QOS_EA_OK) {
        restore_bsdb(a, s);
        return release_policy(a, rc);
    }
    bundle_member_walk w{};
    w.ifh = a.req.ifh;
    w.hdr = a.req.init_data;
    w.dir = a.req.dir;
    w.policy = a.req.policy_handle;
    w.mod_flags = a.req.walk_flags;
    w.subscriber_parent = a.req.subscriber_parent;
    w.im = a.req.im;
    w.sat_bases = a.req.sat_bases;
    w.mpi = a.req.mpi;
    w.bundle_kbps = a.req.im_bw_flag ? a.req.intf_kbps : 0;
    w.uidb = &s->uidb;
    w.channel_rc = QOS_RC_NOT_FOUND;
    w.main_results = true;
    w.rec = s->rec;
    w.db = s->db;
    int last = -1;
    rc = qos_ea_bundle_walk_members(&w, &last);
    if (rc == QOS_EA_OK && w.pending) {
        if (s->lines_wait)
            qos_ea_bundle_lines_join(s->db, a.req.ifh, a.req.dir);
        return QOS_EA_OK;
    }
    if (rc == QOS_EA_OK && w.programmed && !s->rec->port_shaper) {
        s->rec->pgm |= IF_QOS_PGM_UIDB;
        rc = qos_ea_chkpt_save_if_qos(s->rec);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                         (unsigned long long)s->rec->qos_ifh);
            last = int(BSDB_NUM_MBR_SLOTS) - 1;
        }
    }
    if (rc == QOS_EA_OK) {
        if (s->lines_wait)
            qos_ea_bundle_lines_join(s->db, a.req.ifh, a.req.dir);
        return QOS_EA_OK;
    }
    if (is_server_down(rc) || (s->rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)) {
        // The crash handling owns the cleanup now; only the reference goes.
        (void)qos_ea_free_client_policy(s->rec);
        return rc;
    }
    undo_owner(a, s, &w, last);
    return rc;
}

} // namespace

qos_rc qos_ea_bundle_member_slots_of(const im_caps_record *im, uint32_t *slots)
{
    std::memset(slots, 0, BSDB_NUM_MBR_SLOTS * sizeof(uint32_t));
    const im_ul_list &l = im->latest;
    if (l.count == 0)
        return QOS_EA_OK;
    if (!l.ifh_array || !l.repl_data)
        return QOS_EA_ERR_INVALID;
    for (uint32_t i = 0; i < l.count; i++) {
        uint64_t words[2];
        std::memcpy(words, l.repl_data + size_t(i) * IM_REPL_DATA_BYTES, sizeof words);
        uint32_t slot = bundle_data_repl_get_ulid(words[1], words[0]);
        if (slot >= BSDB_NUM_MBR_SLOTS) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - illegal ul_id %d", slot);
            return QOS_EA_ERR_INVALID;
        }
        slots[slot] = im_ul_list_ifh(&l, i);
    }
    return QOS_EA_OK;
}

qos_rc qos_ea_bundle_member_bases_of(const im_caps_record *im, uint32_t member, sat_base_info *info)
{
    const im_ul_list &l = im->latest;
    uint32_t i = 0;
    while (i < l.count && l.ifh_array && l.ifh_array[i] != member)
        i++;
    if (!l.ifh_array || i == l.count || !l.base_info) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ul_ifh %x not found in latest->ifh_array", member);
        return QOS_EA_ERR_INVALID;
    }
    const im_sat_base_info &b = l.base_info[i];
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - \n LOL: Base count %d UL IFH %x dir %d", b.base_count,
                 member, info->dir);
    if (!b.base_ifh_array) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Base IFH array in IM message is NULL.ifh %x", member);
        return QOS_EA_ERR_INVALID;
    }
    if (b.base_count < 1 || b.base_count > SAT_BASE_MAX) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - LOL: Invalid base count in IM msg ul_ifh %x dir %d",
                     member, info->dir);
        return QOS_EA_ERR_INVALID;
    }
    // The base links come in the order of their ids: the list carries no replication data.
    for (uint32_t k = 0; k < b.base_count; k++)
        info->base_ifh[k] = b.base_ifh_array[k];
    info->base_count = uint16_t(b.base_count);
    return QOS_EA_OK;
}

qos_rc qos_ea_bundle_fill_member_slots(bsdb *db, const im_caps_record *im, const uint32_t *members)
{
    static_assert(sizeof db->mbr_ifh == BSDB_NUM_MBR_SLOTS * sizeof(uint32_t));
    if (im)
        return qos_ea_bundle_member_slots_of(im, db->mbr_ifh);
    std::memset(db->mbr_ifh, 0, sizeof db->mbr_ifh);
    if (members)
        std::memcpy(db->mbr_ifh, members, sizeof db->mbr_ifh);
    return QOS_EA_OK;
}

uint32_t qos_ea_bundle_owner_shaper_rate(bool bundle_sub_interface, const if_qos *mbr)
{
    return bundle_sub_interface ? 0 : mbr->port_shaper_rate;
}

qos_rc qos_ea_bundle_walk_members(bundle_member_walk *w, int *last_slot)
{
    for (uint32_t slot = 0; slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t m = w->db->mbr_ifh[slot];
        if (m == 0)
            continue;
        *last_slot = int(slot);
        qos_rc rc = walk_slot(*w, slot, m);
        if (rc != QOS_EA_OK || w->pending)
            return rc;
    }
    return QOS_EA_OK;
}

void qos_ea_bundle_undo_members(bundle_member_walk *w, int last_slot, bool deferrable)
{
    const uint32_t parent = deferrable ? 0 : 1;
    for (int slot = 0; slot <= last_slot && slot < int(BSDB_NUM_MBR_SLOTS); slot++) {
        uint32_t m = w->db->mbr_ifh[slot];
        if (w->slot_state[slot] == BUNDLE_SLOT_MEMBER) {
            if (qos_ea_remove_bundle_mbr(w->ifh, m, 0, w->dir, parent, 0,
                                         w->inst ? nullptr : w->mpi) != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, idx %d", slot);
            continue;
        }
        if (w->slot_state[slot] != BUNDLE_SLOT_SAT_BASES)
            continue;
        sat_base_info *info = nullptr;
        (void)qos_util_search_sat_base_info(m, w->dir, &info);
        if (!info)
            continue;
        for (uint32_t j = 0; j < SAT_BASE_MAX; j++)
            if (info->base_ifh[j] && qos_ea_remove_bundle_mbr(w->ifh, m, info->base_ifh[j], w->dir,
                                                              parent, 0, nullptr) != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, idx %d base idx %d",
                             slot, j);
        if (w->sat_created[slot]) {
            (void)qos_util_remove_sat_base_info(info);
            free(info);
        }
    }
}

qos_rc caps_add_bundle_int(const qos_ea_attach_req &r)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    qos_rc rc;
    if (!r.init_data || !r.target) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL init_data");
        rc = QOS_EA_ERR_INVALID;
    } else {
        // A first attach: a record found by the caps add is not this road's, nor a line.
        main_args a{.req = r};
        a.req.existing = nullptr;
        a.req.replay = 0;
        a.req.sub = nullptr;
        main_state s;
        rc = add_main(a, &s);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    return rc;
}

// ---- Kind operations ----------------------------------------------------------------------------

namespace
{

// The restored owner and members are reconciled, then the members brought in line with the
// replayed member list. A sequenced pair is brought in line once both records are replayed: the
// queuing record comes first, and the member add and removal take both records at once.
qos_rc bundle_replay(const qos_ea_attach_req &r)
{
    qos_ea_attach_req q = r;
    q.sub = nullptr; // a bundle has no subscriber line
    qos_rc rc = caps_add_bundle_replay(q, QOS_EA_INTF_BUNDLE);
    bool pair_first = r.mpi && r.mpi->policy_type == 1 && r.mpi->seq_id == 2;
    if (rc == QOS_EA_OK && !pair_first)
        rc = caps_add_bundle_replay_sync_members(r.ifh, r.ifh, r.dir, 0, r.im,
                                                 r.im_bw_flag ? r.bundle_kbps : 0);
    return rc;
}

qos_rc bundle_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_bundle_int(c.ifh, 0, c.dir, c.key);
}

// The routine gives the downloaded policy back on its own failure paths.
// The caps add and the modification hand the request on as it is.
constexpr qos_ea_kind_ops k_bundle_ops{caps_add_bundle_int, bundle_replay, caps_add_bundle_int,
                                       bundle_remove, true};

} // namespace

const qos_ea_kind_ops &qos_ea_kind_bundle()
{
    return k_bundle_ops;
}
