// Caps add of a satellite main interface whose ICL is a redundant bundle, and the programming of
// one ICL member of a satellite interface. The owner's request is a copy of the attach request
// handed in.
#include "agent/attach/qos_ea_sat_red_icl.h"

#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_caps_main.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_attach_req.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh_port.h"
#include "platform/np/np.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_SAT_RED_ICL_FAILED = 0x903811; // (rc, ifh, dir)

struct sat_args {
    qos_ea_attach_req req;
};

struct sat_state {
    uint16_t uidb = 0;
    bsdb *db = nullptr;
    uint32_t old_type = 0; // the record's type before this call raised it to 3
    uint32_t port_shaper = 0;
    if_qos *rec = nullptr;
};

using attach_common::is_server_down;

// The port record is left as this call found it: deleted when it holds no interface, else its
// type back to what it was.
void release_port_record(const sat_args &a, sat_state *s)
{
    if (!s->db)
        return;
    if (s->db->hash && hash_num_entries(s->db->hash) != 0) {
        s->db->type = s->old_type;
        return;
    }
    for (uint32_t m : s->db->mbr_ifh) {
        bsdb *port_rec = nullptr;
        if (m && bsdb_search(BSDB_KIND_PORT_SUB, a.req.ifh, a.req.dir, &port_rec, m) == QOS_EA_OK &&
            port_rec && (!port_rec->hash || hash_num_entries(port_rec->hash) == 0))
            bsdb_delete(BSDB_KIND_PORT_SUB, a.req.ifh, a.req.dir, m);
    }
    bsdb_delete(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, a.req.dir, 0);
    s->db = nullptr;
}

// Finds the ICL's port record or makes it. *done when the main interface has its policy.
qos_rc port_record(const sat_args &a, sat_state *s, bool *done)
{
    qos_rc rc = bsdb_search(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, a.req.dir, &s->db, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SAT_RED_ICL_FAILED, rc, a.req.ifh, a.req.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return rc;
    }
    uint32_t shaper_kbps = 0;
    s->port_shaper = uint32_t(
        is_port_shaper(a.req.policy_handle, &shaper_kbps, {a.req.intf_kbps, QOS_RATE_UNIT_KBPS}));
    if (s->db && s->db->hash && hash_num_entries(s->db->hash) != 0) {
        s->old_type = s->db->type;
        if (s->db->type == BSDB_KIND_BUNDLE_MAIN) {
            *done = true;
            s->db = nullptr; // not this call's to touch
            return QOS_EA_OK;
        }
        if (!s->port_shaper) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - attempt to configure policy on bundle main and "
                                           "subinterface of bundle in the same direction");
            s->db = nullptr;
            return QOS_EA_ERR_BINDING_REFUSED;
        }
        s->db->type = BSDB_KIND_BUNDLE_MAIN;
        return QOS_EA_OK;
    }
    s->old_type = BSDB_KIND_BUNDLE_MAIN;
    rc = bsdb_new(BSDB_KIND_BUNDLE_MAIN, a.req.ifh, a.req.port_info->icl_ifh, a.req.dir, 0, 0, 0,
                  a.req.port_info->icl_lag_id, a.req.port_info->sat_vport, 1, &s->db);
    if (rc != QOS_EA_OK) {
        s->db = nullptr;
        return rc;
    }
    rc = qos_ea_bundle_fill_member_slots(s->db, a.req.im, a.req.members);
    if (rc != QOS_EA_OK)
        release_port_record(a, s);
    return rc;
}

// The main record: initialised, stored, checkpointed and entered in the port record.
qos_rc main_record(const sat_args &a, sat_state *s)
{
    auto *rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        return QOS_EA_ERR_NOMEM;
    }
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - create bundle if_qos %p", static_cast<void *>(rec));
    rec->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
    qos_ea_attach_req q = a.req; // the owner, programmed per ICL member
    q.intf_type = a.req.init_data->intf_type;
    q.bndl = 1;
    q.vport = uint16_t(a.req.port_info->sat_vport);
    q.uidb_index = s->uidb;
    q.ul_id = QOS_UL_ID_PARENT;
    q.icl_ifh = a.req.port_info->icl_ifh;
    q.lag_id = uint16_t(a.req.port_info->icl_lag_id);
    q.policy_name = a.req.init_data->policy_name;
    q.port_shaper_flags = {s->port_shaper, 0};
    qos_rc rc = qos_ea_if_qos_init(q, rec);
    rec->valid_subscriber_parent = uint8_t(a.req.subscriber_parent);
    if (rc == QOS_EA_OK)
        rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos() failed %d", int(rc));
        (void)qos_ea_free_policy_mem(rec, nullptr, 1);
        return rc;
    }
    s->rec = rec;
    rc = qos_ea_chkpt_save_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                     (unsigned long long)rec->qos_ifh);
        return rc;
    }
    rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(s->db, rec);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash insert failed, %d", int(rc));
    return rc;
}

// Undo once the main record is stored: the members of slots 0 .. last_slot, the port-record
// entry, emptied port records, the main record.
void undo(const sat_args &a, sat_state *s, int last_slot)
{
    for (int slot = 0; slot <= last_slot; slot++) {
        uint32_t m = s->db->mbr_ifh[slot];
        if (m && qos_ea_remove_icl_bundle_mbr(a.req.ifh, m, a.req.dir, 1, 0, 0) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, idx %d", slot);
    }
    if (qos_ea_remove_bsdb_hash_entry_by_if_qos(s->db, s->rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash_remove() failed %d", 0);
    release_port_record(a, s);
    if (qos_util_remove_if_qos(s->rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos() failed %d", 0);
    if (qos_ea_free_policy_mem(s->rec, nullptr, 1) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos free failed rc: 0x%x", 0);
    s->rec = nullptr;
}

// A member failed: a server that is down leaves everything to the crash handling; otherwise
// nothing of this call stays.
qos_rc member_failed(const sat_args &a, sat_state *s, int slot, qos_rc rc)
{
    qos_ea_state_crash_handler(0, rc, 7, s->rec, 0);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add bundle mbr failed, idx %d", slot);
    if (is_server_down(rc))
        return rc;
    if (s->rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
        (void)qos_ea_delete_if_qos(s->rec);
        return rc;
    }
    undo(a, s, slot);
    return rc;
}

qos_rc program_members(const sat_args &a, sat_state *s)
{
    bool added = false;
    for (int slot = 0; slot < int(BSDB_NUM_MBR_SLOTS); slot++) {
        uint32_t m = s->db->mbr_ifh[slot];
        if (!m)
            continue;
        auto *mrec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        if (!mrec) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory, idx %d", slot);
            break;
        }
        mrec->valid_subscriber_parent = uint8_t(a.req.subscriber_parent);
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - program mbr: ul_ifh 0x%x, ul_id %d", m, slot);
        qos_rc rc = qos_ea_add_icl_bundle_mbr({.ifh = a.req.ifh,
                                               .ul_ifh = m,
                                               .dir = a.req.dir,
                                               .intf_type = a.req.init_data->intf_type,
                                               .uidb_index = s->uidb,
                                               .ul_id = uint16_t(slot),
                                               .policy_name = a.req.init_data->policy_name,
                                               .policy_handle = a.req.policy_handle,
                                               .walk_flags = a.req.walk_flags,
                                               .init_data = a.req.init_data,
                                               .port_info = a.req.port_info},
                                              mrec, 0);
        if (rc != QOS_EA_OK) {
            // A failed member stays in the store marked (keep-status 0) for the undo below to
            // take; a record that never reached the store is this call's to free.
            if_qos *stored = nullptr;
            (void)qos_util_search_if_qos(a.req.ifh, m, 0, a.req.dir, &stored, nullptr);
            if (stored != mrec)
                std::free(mrec);
            return member_failed(a, s, slot, rc);
        }
        s->rec->port_shaper_rate = mrec->port_shaper_rate;
        s->rec->port_shaper = mrec->port_shaper;
        s->rec->has_l1_shaper = mrec->has_l1_shaper;
        s->rec->qos_present_grp = mrec->qos_present_grp;
        s->rec->pwhe_flags = uint8_t((s->rec->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) |
                                     (mrec->pwhe_flags & IF_QOS_PWHE_CLASS_ID));
        s->rec->depth0_shaper_value = mrec->depth0_shaper_value;
        added = true;
    }
    if (!added || s->rec->port_shaper)
        return QOS_EA_OK;
    s->rec->pgm |= IF_QOS_PGM_UIDB;
    qos_rc rc = qos_ea_chkpt_save_if_qos(s->rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                     (unsigned long long)s->rec->qos_ifh);
        undo(a, s, int(BSDB_NUM_MBR_SLOTS) - 1);
    }
    return rc;
}

qos_rc add(const sat_args &a, sat_state *s)
{
    if (a.req.init_data->instance_name[0]) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - shared instance not supported on bundle interface");
        return QOS_EA_ERR_INSTANCE_ON_PORT;
    }
    qos_rc rc = qos_ea_get_uidb_index(a.req.ifh, a.req.dir, &s->uidb);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SAT_RED_ICL_FAILED, rc, a.req.ifh, a.req.dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
        return rc;
    }
    bool done = false;
    rc = port_record(a, s, &done);
    if (done) {
        // Attached before: the stored record holds its own reference.
        (void)qos_client_free_policy_hd(a.req.init_data->policy_name, a.req.policy_handle,
                                        a.req.target, nullptr);
        return QOS_EA_OK;
    }
    if (rc != QOS_EA_OK)
        return rc;
    rc = main_record(a, s);
    if (rc != QOS_EA_OK) {
        if (s->rec)
            undo(a, s, -1);
        else
            release_port_record(a, s);
        return rc;
    }
    return program_members(a, s);
}

} // namespace

qos_rc caps_add_sat_interface_for_red_icl(const qos_ea_attach_req &r)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    if (!r.init_data || !r.port_info || !r.policy_handle)
        return QOS_EA_ERR_INVALID;
    // A first attach; the owner and members take no sequenced pair on this road.
    sat_args a{.req = r};
    a.req.existing = nullptr;
    a.req.replay = 0;
    a.req.mpi = nullptr;
    sat_state s;
    qos_rc rc = add(a, &s);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    return rc;
}

qos_rc qos_ea_add_icl_bundle_mbr(const qos_ea_attach_req &req, if_qos *rec, uint32_t keep_status)
{
    if (!req.policy_handle) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - phd was null exiting\n");
        return QOS_EA_ERR_INVALID;
    }
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos was NULL. Exiting\n");
        return QOS_EA_ERR_INVALID;
    }
    if (!req.port_info) {
        // Nothing can be programmed without it: a refusal, not a success that leaves the record.
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sat_port_info can't be NULL here ifh: %x", req.ifh);
        return QOS_EA_ERR_INVALID;
    }
    // An ICL member port is an ordinary port: it is programmed as a bundle member of the
    // satellite interface, with no base link, bundle bandwidth or sequenced pair.
    qos_ea_attach_req member = req;
    member.base_ifh = 0;
    member.bundle_kbps = 0;
    member.mpi = nullptr;
    return qos_ea_add_bundle_mbr(member, rec, keep_status);
}
