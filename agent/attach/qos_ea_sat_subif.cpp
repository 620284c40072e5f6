// Caps add of a satellite sub-interface whose inter-chassis link is a redundant bundle: one owner
// record without programming of its own, entered in the bundle-kind port record of the ICL, and
// one member record programmed per ICL member port. The owner's and the instance's requests are
// copies of the attach request handed in.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_bundle_add.h"
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_subif.h"
#include "agent/changes/qos_ea_attach_req.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bng.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh_port.h"
#include "platform/np/np.h"
#include "platform/qos_client/qos_client.h"

namespace
{

constexpr uint32_t TR_RED_ICL_FAILED = 0x903421; // (rc, ifh)

struct red_args {
    qos_ea_attach_req req;
};

struct red_state {
    bsdb *db = nullptr;
    bool db_created = false;
    if_qos *inst = nullptr;
    uint32_t inst_created = 0;
    if_qos *rec = nullptr;
    uint16_t uidb = 0;
};

qos_rc release_policy(const red_args &a, qos_rc rc)
{
    char err[256] = {};
    (void)qos_client_free_policy_hd(a.req.init_data->policy_name, a.req.policy_handle, a.req.target,
                                    err);
    return rc;
}

// Releases a port record this call made and left without interfaces.
void release_empty_port_record(const red_args &a, red_state *s)
{
    if (s->db == nullptr || hash_num_entries(s->db->hash) != 0 || s->db->port_shaper != 0)
        return;
    bsdb_delete(BSDB_KIND_BUNDLE_SUB, a.req.ifh, a.req.dir, 0);
    s->db = nullptr;
}

// Finds or creates the bundle-kind port record. *present is set when the sub-interface is in
// its interface table already.
qos_rc port_record(const red_args &a, red_state *s, bool *present)
{
    qos_rc rc = bsdb_search(BSDB_KIND_BUNDLE_SUB, a.req.ifh, a.req.dir, &s->db, 0);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_RED_ICL_FAILED, rc, a.req.ifh);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search failed");
        return rc;
    }
    if (s->db == nullptr || hash_num_entries(s->db->hash) == 0) {
        s->db_created = s->db == nullptr;
        rc = bsdb_new(BSDB_KIND_BUNDLE_SUB, a.req.ifh, a.req.port_info->icl_ifh, a.req.dir, 0, 0, 0,
                      a.req.port_info->icl_lag_id, a.req.port_info->sat_vport, 1, &s->db);
        if (rc != QOS_EA_OK)
            return rc;
        rc = qos_ea_bundle_fill_member_slots(s->db, a.req.im, a.req.members);
        if (rc != QOS_EA_OK)
            release_empty_port_record(a, s);
        return rc;
    }
    if (s->db->type == BSDB_KIND_BUNDLE_MAIN || s->db->type == BSDB_KIND_BUNDLE_SUB) {
        void *data = nullptr;
        uint32_t key = a.req.ifh;
        *present = hash_search(s->db->hash, &key, sizeof key, &data) == QOS_EA_OK && data;
    }
    return QOS_EA_OK;
}

// The checks of a shared instance's name on this road.
constexpr attach_common::spi_name_road SPI_NAME_ROAD = attach_common::bundle_subif_spi_road(0);

// The request of the owner record: the handed one where the satellite sub-interface sits,
// programmed per ICL member.
qos_ea_attach_req owner_request(const red_args &a, const red_state &s)
{
    qos_ea_attach_req q = a.req;
    q.intf_type = a.req.init_data->intf_type;
    q.bndl = 1;
    q.is_subif = 1;
    q.vport = uint16_t(a.req.port_info->sat_vport);
    q.uidb_index = s.uidb;
    q.ul_id = QOS_UL_ID_PARENT;
    q.icl_ifh = a.req.port_info->icl_ifh;
    q.lag_id = uint16_t(a.req.port_info->icl_lag_id);
    q.policy_name = a.req.init_data->policy_name;
    return q;
}

// Looks the named instance up and binds the sub-interface's direction to it.
qos_rc bind_instance(const red_args &a, red_state *s)
{
    const char *name = a.req.init_data->instance_name;
    bool lookup_failed;
    qos_rc rc = attach_common::check_spi_name(SPI_NAME_ROAD, __func__, a.req.init_data, a.req.dir,
                                              &lookup_failed);
    if (rc != QOS_EA_OK)
        return rc;
    a.req.spi_rec->iname = name;
    a.req.spi_rec->instance_id = 0;
    a.req.spi_rec->ul_id = SPI_UL_ID_SELF;
    a.req.spi_rec->base_ul_id = SPI_UL_ID_SELF;
    if_qos *other = nullptr;
    rc = instance_manager_add_subint(a.req.spi_rec, a.req.dir, 0, a.req.init_data->intf_type, 0,
                                     &s->inst, &other, &s->inst_created);
    if (rc != QOS_EA_OK || s->inst == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint(if_qos_bunlde) failed");
        s->inst = nullptr;
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    if (!s->inst_created)
        return QOS_EA_OK;
    if_qos *inst = s->inst;
    inst->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
    // The instance is the parent's: no header of its own.
    qos_ea_attach_req q = owner_request(a, *s);
    q.ifh = a.req.init_data->parent_ifhandle;
    q.spi = 1;
    q.init_data = nullptr;
    return qos_ea_if_qos_init(q, inst);
}

// Takes back the instance binding of a failed add before the record holds it.
void unbind_instance(const red_args &a, red_state *s)
{
    if (s->inst == nullptr)
        return;
    uint32_t last = 0;
    (void)instance_manager_remove_subint(s->inst->instance_id, SPI_UL_ID_SELF, SPI_UL_ID_SELF,
                                         a.req.dir, &last);
    s->inst = nullptr;
}

// The owner record: initialised, stored, checkpointed and entered in the port record.
qos_rc owner_record(const red_args &a, red_state *s)
{
    auto *rec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
    if (rec == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        return QOS_EA_ERR_NOMEM;
    }
    rec->sat_vport = uint16_t(a.req.port_info->sat_vport);
    rec->intf_flags |= IF_QOS_INTF_BASE_GIVEN;
    bool shared = a.req.init_data->instance_name[0] != 0;
    qos_ea_attach_req q = owner_request(a, *s);
    q.spi = shared ? 1 : 0;
    qos_rc rc = qos_ea_if_qos_init(q, rec);
    rec->valid_subscriber_parent = a.req.subscriber_parent;
    rec->depth0_shaper_value = a.req.intf_kbps;
    if (shared && s->inst) {
        rec->instance_id = s->inst->instance_id;
        rec->instance_type = IF_QOS_INSTANCE_USER;
        rec->instance_count = 0;
        rec->first_instance = uint8_t(s->inst_created);
    }
    if (rc == QOS_EA_OK)
        rc = qos_util_insert_if_qos(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_insert_if_qos failed() %d", rc);
        bool bound = rec->instance_id != 0;
        (void)qos_ea_free_policy_mem(rec, s->inst, 1);
        if (bound)
            s->inst = nullptr; // the record's release gave this call's binding back
        return rc;
    }
    s->rec = rec;
    return QOS_EA_OK;
}

// Undo of a failure once the owner record is stored: the members programmed so far (slots up to
// `last_slot`), the port-record entry and emptied port records, the store entry, the record.
void undo_members(const red_args &a, red_state *s, int last_slot)
{
    for (int slot = 0; slot <= last_slot; slot++) {
        uint32_t m = s->db->mbr_ifh[slot];
        if (m == 0)
            continue;
        if (qos_ea_remove_bundle_mbr(a.req.ifh, m, 0, a.req.dir, 1, 0, nullptr) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove bundle mbr failed, idx %d", slot);
    }
    (void)qos_ea_remove_bsdb_hash_entry_by_if_qos(s->db, s->rec);
    char err[256] = {};
    (void)qos_client_free_policy_hd(a.req.init_data->policy_name, a.req.policy_handle, a.req.target,
                                    err);
    if (qos_util_remove_if_qos(s->rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos() failed %d", 0);
    if_qos *inst = s->inst;
    if (inst && s->inst_created && inst->instance_count <= 1)
        (void)qos_util_remove_if_qos(inst);
    (void)qos_ea_free_policy_mem(s->rec, inst, 1);
    s->rec = nullptr;
    release_empty_port_record(a, s);
}

// Programs the policy on every ICL member port in slot order.
qos_rc program_members(const red_args &a, red_state *s)
{
    bool programmed = false;
    for (int slot = 0; slot < int(BSDB_NUM_MBR_SLOTS); slot++) {
        uint32_t m = s->db->mbr_ifh[slot];
        if (m == 0)
            continue;
        auto *mrec = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        if (mrec == nullptr) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory, idx %d", slot);
            undo_members(a, s, slot);
            return QOS_EA_ERR_NOMEM;
        }
        mrec->valid_subscriber_parent = a.req.subscriber_parent;
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - program mbr: ul_ifh 0x%x, ul_id %d", m, slot);
        spi_info *spi = nullptr;
        if (s->inst) {
            a.req.spi_rec->instance_id = s->inst->instance_id;
            a.req.spi_rec->ul_id = uint8_t(slot);
            spi = a.req.spi_rec;
        }
        bool released = false;
        qos_rc rc = qos_ea_add_bundle_mbr({.ifh = a.req.ifh,
                                           .ul_ifh = m,
                                           .dir = a.req.dir,
                                           .intf_type = a.req.init_data->intf_type,
                                           .is_subif = 1,
                                           .uidb_index = s->uidb,
                                           .ul_id = uint16_t(slot),
                                           .policy_name = a.req.init_data->policy_name,
                                           .policy_handle = a.req.policy_handle,
                                           .walk_flags = a.req.walk_flags,
                                           .init_data = a.req.init_data,
                                           .spi_rec = spi,
                                           .ancp_kbps = a.req.init_data->qos_bw_kbps},
                                          mrec, 1, &released);
        if (rc == QOS_EA_OK) {
            s->rec->port_shaper_rate = mrec->port_shaper_rate;
            s->rec->qos_present_grp = mrec->qos_present_grp;
            s->rec->pwhe_flags = uint8_t((s->rec->pwhe_flags & ~IF_QOS_PWHE_CLASS_ID) |
                                         (mrec->pwhe_flags & IF_QOS_PWHE_CLASS_ID));
            s->rec->depth0_shaper_value = mrec->depth0_shaper_value;
            programmed = true;
            continue;
        }
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - add bundle mbr failed, idx %d", slot);
        // A record the failed programming took away is freed; one left in the store goes with
        // the undo below; one that never reached it is freed here.
        if_qos *stored = nullptr;
        (void)qos_util_search_if_qos(a.req.ifh, m, 0, a.req.dir, &stored, nullptr);
        if (!released && stored != mrec)
            free(mrec);
        qos_ea_state_crash_handler(0, rc, 7, s->rec, 0);
        if (s->rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
            (void)qos_ea_free_client_policy(s->rec); // cleanup deferred
            return rc;
        }
        undo_members(a, s, slot);
        return rc;
    }
    if (programmed) {
        s->rec->pgm |= IF_QOS_PGM_UIDB;
    }
    s->rec->ancp_bw_configured = a.req.init_data->qos_bw_kbps;
    qos_rc rc = qos_ea_chkpt_save_if_qos(s->rec);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bundle if_qos chkpt failed qifh 0x%llx\n",
                     (unsigned long long)s->rec->qos_ifh);
    return rc;
}

// Steps up to the owner record; every failure leaves nothing of this call (the caller releases
// the downloaded reference).
qos_rc prepare(const red_args &a, red_state *s, bool *present)
{
    if (a.req.init_data->instance_name[0] && a.req.subscriber_parent) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - SPI not supported on subscriber parent interfaces\n");
        return QOS_EA_ERR_SPI_ON_SUBSCRIBER_PARENT;
    }
    if_qos *parent = nullptr;
    qos_rc rc =
        qos_util_search_if_qos(a.req.init_data->parent_ifhandle, 0, 0, a.req.dir, &parent, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search_if_qos failed");
        return rc;
    }
    rc = qos_ea_get_uidb_index(a.req.ifh, a.req.dir, &s->uidb);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_dir_and_uidb_index failed");
        return rc;
    }
    if (attach_common::parent_refuses_subif_policy(parent, false)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - can't bind policy-map to both interface and "
                                       "subinterface in the same direction");
        return QOS_EA_ERR_BINDING_REFUSED;
    }
    rc = port_record(a, s, present);
    if (rc != QOS_EA_OK || *present)
        return rc;
    if (a.req.init_data->instance_name[0]) {
        rc = bind_instance(a, s);
        if (rc != QOS_EA_OK) {
            unbind_instance(a, s);
            release_empty_port_record(a, s);
            return rc;
        }
    }
    rc = owner_record(a, s);
    if (rc != QOS_EA_OK) {
        unbind_instance(a, s);
        release_empty_port_record(a, s);
    }
    return rc;
}

qos_rc add(const red_args &a, red_state *s)
{
    bool present = false;
    qos_rc rc = prepare(a, s, &present);
    if (present) {
        // Added before: the record holds its own reference, this download's is not needed.
        return release_policy(a, QOS_EA_OK);
    }
    if (rc != QOS_EA_OK)
        return release_policy(a, rc);
    rc = qos_ea_chkpt_save_if_qos(s->rec);
    if (rc == QOS_EA_OK && s->inst)
        rc = qos_ea_chkpt_save_if_qos(s->inst);
    if (rc == QOS_EA_OK)
        rc = qos_ea_insert_update_bsdb_hash_entry_by_if_qos(s->db, s->rec);
    if (rc == QOS_EA_OK && s->rec->valid_subscriber_parent)
        rc = init_and_or_insert_subscriber_hash(nullptr, s->rec);
    if (rc != QOS_EA_OK) {
        undo_members(a, s, -1); // releases the reference too
        return rc;
    }
    return program_members(a, s);
}

} // namespace

qos_rc caps_add_sat_sub_int_for_red_icl(const qos_ea_attach_req &r)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    qos_rc rc;
    if (r.init_data == nullptr || r.port_info == nullptr || r.spi_rec == nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL init_data");
        rc = QOS_EA_ERR_INVALID;
    } else if (!r.is_subif || r.sub != nullptr) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid parameters is_subif:%d subscriber_info:0x%p\n",
                     r.is_subif, (void *)r.sub);
        rc = QOS_EA_ERR_INVALID;
    } else {
        // A first attach; the records take no sequenced pair on this road.
        red_args a{.req = r};
        a.req.existing = nullptr;
        a.req.replay = 0;
        a.req.mpi = nullptr;
        red_state s;
        rc = add(a, &s);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", rc);
    return rc;
}
