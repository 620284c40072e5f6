// PWHE main-interface, sub-interface and subscriber caps add: the coexistence rules between a
// main-interface policy and sub-interface policies, the PWHE database entry, the interface's own
// record (stored, checkpointed, entered in the entry's interface table, never programmed) and
// the members. A failure takes back only what this call made. The kind entries fill the target
// record the attach request carries (or a local one) and hand it to these routines.
#include "agent/attach/qos_ea_pwhe_attach.h"
#include "common/errors.h"

#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_attach_common.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_kinds.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/ifh/ifh_port.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/qos_client.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_PWHE_REFUSED = 0x903711; // (ifh, dir, rc)
constexpr uint32_t TR_PWHE_FAILED = 0x903712;  // (ifh, rc)

constexpr uint32_t RATE_UNIT_KBPS = 6;
constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t PWHE_DB_TYPE_MAIN = 8;
constexpr uint32_t PWHE_DB_TYPE_ORPHANED = 9; // a failed main attach left sub-interfaces
constexpr uint16_t NO_UL_ID = 128;
constexpr uint16_t IM_IFTYPE_PWHE_MAIN = 82;

const qos_ea_init_data_hdr *header_of(const qos_ea_caps_tgt_info *tgt)
{
    return reinterpret_cast<const qos_ea_init_data_hdr *>(tgt->init_data);
}

uint32_t coexist_of(uint32_t dir)
{
    return pwhe_coexist_cfg[dir & 1];
}

// What one attach made; the failure paths take exactly this back.
struct pwhe_attach {
    qos_ea_caps_tgt_info *tgt = nullptr;
    uint32_t ifh = 0;
    uint32_t dir = 0;
    uint32_t pwhe_ifh = 0;
    uint16_t vport = 0;
    uint16_t uidb = 0;
    pwhe_db_t *db = nullptr;
    bool db_created = false;
    subscriber_info *si = nullptr;
    if_qos *placeholder = nullptr; // a subscriber parent made for this attach
    if_qos *adopted = nullptr;     // a subscribers' placeholder parent this attach takes over
    if_qos *rec = nullptr;
    bool rec_stored = false;
    bool rec_in_hash = false;
    bool rec_in_subscriber_hash = false;
    if_qos *inst = nullptr;
    uint32_t inst_created = 0;
    bitlist *pindown_bitlist = nullptr;
};

void refused(const pwhe_attach &a, qos_rc rc)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REFUSED, a.ifh, a.dir, rc);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_ifh 0x%x dir %d", a.pwhe_ifh, a.dir);
}

void unbind_instance(pwhe_attach &a);

// Takes the interface's record back: interface table, subscriber table, store, checkpoint,
// instance binding, memory.
void drop_record(pwhe_attach &a)
{
    if_qos *rec = a.rec;
    if (!rec)
        return;
    if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) {
        // The crash handler queued its deletion: the deferred removal takes it.
        a.rec = nullptr;
        return;
    }
    if (a.rec_in_hash) {
        (void)qos_ea_remove_pwhe_ifqos_hash(rec, a.db);
        if (a.db->pwhe_if_qos == rec && hash_num_entries(a.db->hash) != 0)
            a.db->type = PWHE_DB_TYPE_ORPHANED;
    }
    if (a.db && a.db->pwhe_if_qos == rec)
        a.db->pwhe_if_qos = nullptr;
    if (a.rec_in_subscriber_hash && a.si) {
        remove_from_subscriber_hash(rec, a.si, a.placeholder ? 1 : 0);
        if (a.placeholder && a.si->parent_if_qos == nullptr)
            a.placeholder = nullptr; // the table's cleanup took the placeholder
    }
    if (a.rec_stored) {
        qos_rc rc = qos_util_remove_if_qos(rec);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos() failed %d", rc);
        }
    }
    if (rec->recid)
        (void)qos_ea_chkpt_delete_if_qos(rec);
    if (a.inst && a.inst_created && a.inst->recid)
        (void)qos_ea_chkpt_delete_if_qos(a.inst);
    if (!(rec->instance_type & IF_QOS_INSTANCE_USER))
        unbind_instance(a); // the record never held the instance
    // The release leaves the shared instance too, which frees an instance this attach made (its
    // only user): nothing may touch that record afterwards.
    if (a.adopted) {
        attach_common::give_back_placeholder(rec, a.inst); // its subscribers still hold it
    } else {
        qos_rc rc = qos_ea_free_policy_mem(rec, a.inst, 1);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe if_qos free failed rc: 0x%x", rc);
        }
    }
    a.inst = nullptr;
    if (a.tgt->if_qos == rec)
        a.tgt->if_qos = nullptr;
    a.rec = nullptr;
}

// The failure exit: a database entry or a placeholder parent this call made goes when nothing
// else uses it. What existed before the call (another interface's attachment) is left alone.
qos_rc cleanup(pwhe_attach &a, qos_rc rc)
{
    drop_record(a);
    if (a.db && a.db_created && hash_num_entries(a.db->hash) == 0) {
        qos_rc del = qos_ea_pwhe_db_del(a.db);
        if (del != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe db del failed rc: 0x%x", del);
    }
    a.db = nullptr;
    if (a.placeholder && a.si && a.si->parent_if_qos == a.placeholder)
        remove_subscriber_parent_if_qos(a.si, a.placeholder);
    a.placeholder = nullptr;
    return rc;
}

qos_rc uidb_index_of(pwhe_attach &a)
{
    qos_rc rc = qos_ea_get_uidb_index(a.ifh, a.dir, &a.uidb);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_get_uidb_index failed rc: 0x%x (%s)", rc,
                     cerr_strerror(rc));
        return rc;
    }
    a.tgt->uidb_index = a.uidb;
    return QOS_EA_OK;
}

qos_rc virtual_port_of(pwhe_attach &a)
{
    uint32_t vport = 0;
    if (ifh_2_virtual_port_id(a.pwhe_ifh, &vport) != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to get PWHE Port info for ifh 0x%x\n",
                     a.pwhe_ifh);
        return QOS_EA_ERR_INVALID;
    }
    a.vport = uint16_t(vport);
    return QOS_EA_OK;
}

void find_db(pwhe_attach &a)
{
    qos_rc rc = qos_ea_pwhe_db_search(a.pwhe_ifh, a.dir, &a.db);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.pwhe_ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe_db_search failed");
        a.db = nullptr;
    }
}

qos_rc make_db(pwhe_attach &a)
{
    qos_rc rc = qos_ea_pwhe_db_new(PWHE_DB_TYPE_MAIN, a.pwhe_ifh, a.dir, a.vport, &a.db);
    if (rc != QOS_EA_OK || !a.db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - PWHE DB cannot be NULL ");
        a.db = nullptr;
        return QOS_EA_ERR_INVALID;
    }
    a.db_created = true;
    return QOS_EA_OK;
}

// Stores and checkpoints the initialised record, enters it in the entry's interface table.
qos_rc enter_record(pwhe_attach &a)
{
    qos_rc rc = qos_util_insert_if_qos(a.rec);
    if (rc != QOS_EA_OK)
        return rc;
    a.rec_stored = true;
    rc = qos_ea_chkpt_save_if_qos(a.rec);
    if (rc == QOS_EA_OK && a.inst && a.inst_created)
        rc = qos_ea_chkpt_save_if_qos(a.inst);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - pwhe if_qos chkpt failed qifh 0x%llx\n",
                     static_cast<unsigned long long>(a.rec->qos_ifh));
        return rc;
    }
    rc = qos_ea_insert_pwhe_ifqos_hash(a.ifh, a.db, a.rec, &a.pindown_bitlist);
    if (rc != QOS_EA_OK || !a.pindown_bitlist) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash insert failed 0x%x (%s)", rc, cerr_strerror(rc));
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    a.rec_in_hash = true;
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - pwhe_db->hash size %d valid_subs:%d",
                 hash_num_entries(a.db->hash), a.db->num_q_subs + a.db->num_nq_subs);
    return QOS_EA_OK;
}

// Programs the members and, when one was added, notes the micro-IDB stage on the record.
qos_rc add_members(pwhe_attach &a, spi_info *spi)
{
    qos_ea_caps_tgt_info *t = a.tgt;
    if (t->mbr_count == 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - ERROR: pwhe_ifh: %x dir: %d qos_ea_caps_tgt_info->mbr_count 0", a.ifh,
                     a.dir);
        return QOS_EA_OK;
    }
    uint32_t added = 0;
    qos_rc rc = qos_ea_alloc_and_add_pwhe_member_if_qos(a.db, a.pindown_bitlist, t, spi, &added);
    if (rc != QOS_EA_OK) {
        // A server found down: the record this attach made waits for the deferred cleanup.
        qos_ea_state_crash_handler(0, rc, STAGE_HW, a.rec, 0);
        // Its subscribers hold a placeholder taken over: undone now and given back (what its
        // members left goes at the server's return, see add_sub_int()).
        if (a.adopted)
            qos_ea_defer_cancel_delete(a.rec);
        return rc;
    }
    if (added) {
        a.rec->pgm |= IF_QOS_PGM_UIDB;
        (void)qos_ea_chkpt_save_if_qos(a.rec);
    }
    return QOS_EA_OK;
}

// The request of the PWHE interface's own record (main or sub-interface), where it sits and with
// the target's policy and rate.
qos_ea_attach_req record_request(const pwhe_attach &a, const qos_ea_caps_tgt_info *tgt,
                                 const qos_ea_init_data_hdr *hdr, uint32_t is_subif)
{
    return {.ifh = a.ifh,
            .dir = a.dir,
            .intf_type = tgt->intf_type,
            .is_subif = is_subif,
            .vport = a.vport,
            .uidb_index = a.uidb,
            .ul_id = NO_UL_ID,
            .lag_id = uint16_t(qos_ea_engine_get_num_lag_ids()),
            .policy_name = hdr->policy_name,
            .policy_handle = tgt->policy_handle,
            .walk_flags = tgt->walk_flags,
            .init_data = hdr,
            .intf_kbps = tgt->intf_kbps};
}

// Coexistence of a main-interface policy with the sub-interface policies already there.
qos_rc main_coexistence(const pwhe_attach &a, bool agg)
{
    uint32_t mode = coexist_of(a.dir);
    if (mode == PWHE_COEXIST_DISABLED) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - attempt to configure policy on PWHE main and "
                                       "subinterface of PWHE in the same direction");
        return QOS_EA_ERR_BINDING_REFUSED;
    }
    if (mode == PWHE_COEXIST_NON_QUEUING && a.db->num_q_subs) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - attemp to configure policy on PWHE main interface when sub interface "
                     "has queuing policy in non queuing mode");
        return QOS_EA_ERR_PWHE_QUEUING_SUBS;
    }
    if (!agg) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - attemp to configure non aggregate shaper policy on PWHE main interface "
                     "when sub interface has policy");
        return QOS_EA_ERR_PWHE_NOT_AGG_SHAPER;
    }
    return QOS_EA_OK;
}

} // namespace

qos_rc caps_add_pwhe_main_int(qos_ea_caps_tgt_info *tgt)
{
    if (!tgt)
        return QOS_EA_ERR_INVALID;
    if (tgt->if_qos)
        return QOS_RC_EXISTS;
    pwhe_attach a;
    a.tgt = tgt;
    a.ifh = a.pwhe_ifh = tgt->ifh;
    a.dir = tgt->dir;
    const qos_ea_init_data_hdr *hdr = header_of(tgt);
    if (tgt->is_subif) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - is_subif set for main PWHE caps add ifh 0x%x", a.ifh);
        return QOS_EA_ERR_INVALID;
    }
    if (virtual_port_of(a) != QOS_EA_OK)
        return QOS_EA_ERR_INVALID;
    if (hdr->instance_name[0]) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - shared instance not supported on pwhe main interface");
        return cleanup(a, QOS_EA_ERR_INSTANCE_ON_PORT);
    }
    qos_rc rc = uidb_index_of(a);
    if (rc != QOS_EA_OK)
        return cleanup(a, rc);
    find_db(a);
    bool agg = qos_is_pwhe_aggregate_shaper_policy(tgt->policy_handle, a.dir, tgt->walk_flags);
    if (a.db && a.db->pwhe_if_qos) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - QOS EA caps received for existing PWHE ifh 0x%x dir %d pwhe_if_qos: %p",
                     a.ifh, a.dir, static_cast<void *>(a.db->pwhe_if_qos));
        return QOS_EA_OK;
    }
    if (a.db) {
        rc = main_coexistence(a, agg);
        if (rc != QOS_EA_OK) {
            refused(a, rc);
            return cleanup(a, rc);
        }
    } else if ((rc = make_db(a)) != QOS_EA_OK) {
        return cleanup(a, rc);
    }
    a.rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if (!a.rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        return cleanup(a, QOS_EA_ERR_NOMEM);
    }
    if (agg)
        a.rec->pwhe_flags |= IF_QOS_PWHE_AGG_SHAPER_MBR;
    rc = qos_ea_if_qos_init(record_request(a, tgt, hdr, 0), a.rec);
    if (rc == QOS_EA_OK) {
        a.rec->inheritance_level |= QOS_INHERIT_L1;
        rc = enter_record(a);
    }
    if (rc != QOS_EA_OK)
        return cleanup(a, rc);
    a.db->pwhe_if_qos = a.rec;
    tgt->if_qos = a.rec;
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - pwhe_db->pwhe_if_qos = %p", static_cast<void *>(a.rec));
    rc = add_members(a, nullptr);
    if (rc != QOS_EA_OK)
        return cleanup(a, rc);
    return QOS_EA_OK;
}

namespace
{

// Sub-interface only: the policy is resolved at the interface rate and checked against the
// queuing levels the coexistence mode allows.
qos_rc resolve_subif(pwhe_attach &a, uint32_t *top_rate_kbps, bool *queuing)
{
    qos_ea_caps_tgt_info *t = a.tgt;
    uint32_t flags = PWHE_RESOLVER_FLAGS_BASE;
    if (!hal_mode_l4_shaping_enabled)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (!hal_mode_l4_3param_scheduler)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (!is_low_queue_card && a.dir == 1)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    uint32_t mode = coexist_of(a.dir);
    if (mode == PWHE_COEXIST_NON_QUEUING)
        flags &= ~QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    qos_ea_resolution res; // only the top rate and the queuing levels are kept
    qos_port_shaper_pair l1{};
    qos_rc rc = qos_resolve_policy(
        t->policy_handle, a.ifh, rate_param{t->intf_kbps, RATE_UNIT_KBPS}, rate_param{0, 0},
        t->walk_flags, a.dir, &res, flags, &l1, rate_param{0, 0}, rate_param{0, 0},
        rate_param{0, RATE_UNIT_KBPS}, rate_param{0, RATE_UNIT_KBPS});
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                     "%s policy %snum_cl %d Status: %s",
                     rc, t->intf_kbps, a.dir, flags, res.info.err_str, header_of(t)->policy_name,
                     res.info.num_cl, cerr_strerror(rc));
        return rc;
    }
    *top_rate_kbps = res.top_rate_value();
    uint32_t levels = res.info.mqc_level_depth;
    *queuing = levels > 0;
    if (mode == PWHE_COEXIST_DISABLED)
        return QOS_EA_OK;
    if (levels > 2 ||
        (levels == 2 && plwkr_pmap_get_num_l1_classes2(t->policy_handle, t->walk_flags) > 1)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - attempt to configure PWHE sub interface policy with policy with more "
                     "than 2 levels of queuing in coexistence mode");
        refused(a, QOS_EA_ERR_PWHE_SUB_LEVELS);
        return QOS_EA_ERR_PWHE_SUB_LEVELS;
    }
    if (mode == PWHE_COEXIST_NON_QUEUING && a.db->pwhe_if_qos && levels > 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - attempt to configure queuing policy on PWHE sub interface when "
                     "aggregate shaper exists in non-queuing mode");
        refused(a, QOS_EA_ERR_PWHE_QUEUING_SUBS);
        return QOS_EA_ERR_PWHE_QUEUING_SUBS;
    }
    return QOS_EA_OK;
}

// The checks of a shared instance's name on this road.
constexpr attach_common::spi_name_road SPI_NAME_ROAD = {
    1,
    QOS_EA_DBG_PWHE,
    "%s - instance_manager_get_instance_if_qos_by_name() failed rc: 0x%x (%s)",
    "%s - same spi name already used by parent ifh: 0x%x",
    "%s - instance %s policy name %s expect %s",
    true};

// A shared sub-interface binds its PWHE-level instance record; the rules on names first.
qos_rc bind_instance(pwhe_attach &a, spi_info *spi)
{
    qos_ea_caps_tgt_info *t = a.tgt;
    const qos_ea_init_data_hdr *hdr = header_of(t);
    bool lookup_failed;
    qos_rc rc = attach_common::check_spi_name(SPI_NAME_ROAD, __func__, hdr, a.dir, &lookup_failed);
    if (rc != QOS_EA_OK) {
        if (lookup_failed)
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
        return rc;
    }
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - Get/Add pwhe spi ifqos from/to the hash");
    spi->iname = hdr->instance_name;
    spi->ul_id = uint8_t(NO_UL_ID);
    spi->base_ul_id = uint8_t(NO_UL_ID);
    spi->instance_id = 0;
    if_qos *other = nullptr;
    rc = instance_manager_add_subint(spi, a.dir, 1, t->intf_type, 0, &a.inst, &other,
                                     &a.inst_created);
    if (rc != QOS_EA_OK || !a.inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_add_subint() failed");
        a.inst = nullptr;
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_NOMEM;
    }
    if (!a.inst_created)
        return QOS_EA_OK;
    // The instance is the PWHE interface's shared record: the sub-interface's request, keyed by
    // the parent and without the sub-interface's header.
    qos_ea_attach_req r = record_request(a, t, hdr, t->is_subif);
    r.ifh = hdr->parent_ifhandle;
    r.spi = 1;
    r.init_data = nullptr;
    rc = qos_ea_if_qos_init(r, a.inst);
    a.inst->pwhe_ifh = hdr->parent_ifhandle;
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - Done init of pp_if_qos 0x%p parent_ifh: 0x%x intf_type %d",
                 static_cast<void *>(a.inst), hdr->parent_ifhandle, t->intf_type);
    return rc;
}

// Leaves the instance binding of an attach whose record was never made.
void unbind_instance(pwhe_attach &a)
{
    if (!a.inst)
        return;
    uint32_t last = 0;
    (void)instance_manager_remove_subint(a.inst->instance_id, NO_UL_ID, NO_UL_ID, a.dir, &last);
    a.inst = nullptr;
}

// Subscriber tables: a subscriber parent gets its own, a subscriber joins its parent's.
qos_rc link_subscriber_tables(pwhe_attach &a)
{
    qos_rc rc = QOS_EA_OK;
    if (a.tgt->is_subscriber_parent) {
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - Creating subscriber hash");
        rc = init_and_or_insert_subscriber_hash(nullptr, a.rec);
    } else if (a.si) {
        rc = init_and_or_insert_subscriber_hash(a.rec, a.si->parent_if_qos);
        a.rec_in_subscriber_hash = rc == QOS_EA_OK;
    }
    return rc;
}

} // namespace

namespace
{

qos_rc add_sub_int(qos_ea_caps_tgt_info *tgt, if_qos *adopted)
{
    if (!tgt)
        return QOS_EA_ERR_INVALID;
    if (tgt->if_qos)
        return QOS_RC_EXISTS;
    pwhe_attach a;
    a.tgt = tgt;
    a.ifh = tgt->ifh;
    a.dir = tgt->dir;
    a.si = tgt->subscriber_info;
    if (adopted && (!tgt->is_subif || a.si))
        return QOS_EA_ERR_INVALID; // only a sub-interface is a subscribers' parent
    if (adopted && attach_common::members_await_deletion(a.ifh, a.dir))
        return QOS_RC_AGAIN;
    const qos_ea_init_data_hdr *hdr = header_of(tgt);
    if ((tgt->is_subif != 0) == (a.si != nullptr)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid parameters is_subif:%d subscriber_info:0x%p\n",
                     tgt->is_subif, static_cast<void *>(a.si));
        return cleanup(a, QOS_EA_ERR_INVALID);
    }
    if (tgt->is_subif) {
        if (hdr->parent_intf_type != IM_IFTYPE_PWHE_MAIN) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - invalid parent_intf_type:%d",
                         hdr->parent_intf_type);
            return QOS_EA_ERR_INVALID;
        }
        a.pwhe_ifh = hdr->parent_ifhandle;
    } else {
        qos_ea_debug(QOS_EA_DBG_PWHE,
                     "%s - pwhe sub int caps add called for main int ifh 0x%x parent ifh 0x%x",
                     a.ifh, hdr->parent_ifhandle);
        if (coexist_of(a.dir) != PWHE_COEXIST_DISABLED) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - PWHE Subscriber bringup is supported only in "
                                           "PWHE_COEXIST_DISABLED mode");
            return cleanup(a, QOS_EA_ERR_BINDING_REFUSED);
        }
        a.uidb = a.si->uidb_index;
        a.pwhe_ifh = a.si->grandparent_ifh;
        if (!a.si->parent_if_qos) {
            uint32_t allocated = 0;
            qos_rc rc = alloc_subscriber_parent_if_qos(a.si, &a.si->parent_if_qos, &allocated);
            if (rc != QOS_EA_OK) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_FAILED, a.ifh, rc);
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - alloc_subscriber_parent_if_qos() failed for parent-ifh:0x%x "
                             "subscriber-ifh:0x%x dir:%d rc:%s\n",
                             a.si->parent_ifh, a.ifh, a.dir, cerr_strerror(rc));
                return cleanup(a, rc);
            }
            if (allocated)
                a.placeholder = a.si->parent_if_qos;
        }
    }
    // A placeholder parent made above is this call's: every exit from here goes through cleanup.
    if (virtual_port_of(a) != QOS_EA_OK)
        return cleanup(a, QOS_EA_ERR_INVALID);
    bool shared = hdr->instance_name[0] != '\0';
    if (!shared)
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - not shared instance");
    qos_rc rc = QOS_EA_OK;
    if (tgt->is_subif && (rc = uidb_index_of(a)) != QOS_EA_OK)
        return cleanup(a, rc);
    find_db(a);
    if (a.db) {
        pwhe_subif_info *entry = nullptr;
        rc = qos_ea_search_pwhe_ifqos_hash(a.ifh, a.db, &entry);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_search_pwhe_ifqos_hash ifh 0x%x DB %p returned rc: 0x%x (%s)",
                         a.ifh, static_cast<void *>(a.db), rc, cerr_strerror(rc));
            return cleanup(a, rc);
        }
        if (entry) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - Caps received for existing PWHE for key:ifh 0x%x dir %d, result: "
                         "pwhe_ifh 0x%x dir %d pwhe_db %p ifqos %p",
                         a.ifh, a.dir, a.db->pwhe_ifh, a.db->dir, static_cast<void *>(a.db),
                         static_cast<void *>(entry->if_qos));
            return cleanup(a, QOS_EA_OK);
        }
        if (a.db->pwhe_if_qos) {
            if (coexist_of(a.dir) == PWHE_COEXIST_DISABLED) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - attempt to configure policy on PWHE main and subinterface in "
                             "the same directionifh 0x%x parent_ifh 0x%x dir %d",
                             a.ifh, a.pwhe_ifh, a.dir);
                refused(a, QOS_EA_ERR_BINDING_REFUSED);
                return cleanup(a, QOS_EA_ERR_BINDING_REFUSED);
            }
            if (!(a.db->pwhe_if_qos->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR)) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - attempt to config sub intface policy when PWHE main interface "
                             "policy is not an aggregate shaper");
                refused(a, QOS_EA_ERR_PWHE_NOT_AGG_SHAPER);
                return cleanup(a, QOS_EA_ERR_PWHE_NOT_AGG_SHAPER);
            }
        }
    } else if ((rc = make_db(a)) != QOS_EA_OK) {
        return cleanup(a, rc);
    }
    uint32_t top_rate_kbps = 0;
    bool queuing = false;
    if (tgt->is_subif && (rc = resolve_subif(a, &top_rate_kbps, &queuing)) != QOS_EA_OK)
        return cleanup(a, rc);
    spi_info spi{};
    if (shared && (rc = bind_instance(a, &spi)) != QOS_EA_OK) {
        unbind_instance(a);
        return cleanup(a, rc);
    }
    if (adopted) {
        // Out of the stores while its keys change; in again below as an attachment.
        (void)qos_util_remove_if_qos(adopted);
        adopted->flags &= uint16_t(~(IF_QOS_FLAG_DUMMY_PARENT | IF_QOS_FLAG_REPLAYED));
        a.adopted = a.rec = adopted;
    } else {
        a.rec = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    }
    if (!a.rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - out of memory");
        unbind_instance(a);
        return cleanup(a, QOS_EA_ERR_NOMEM);
    }
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - create pwhe if_qos 0x%p", static_cast<void *>(a.rec));
    if_qos *rec = a.rec;
    rc = qos_ea_if_qos_init(record_request(a, tgt, hdr, tgt->is_subif), rec);
    rec->parent_ifh = a.si ? a.si->grandparent_ifh : hdr->parent_ifhandle;
    rec->depth0_shaper_value = tgt->intf_kbps;
    rec->valid_subscriber_parent = tgt->is_subscriber_parent;
    if (tgt->is_subif) {
        rec->depth0_shaper_value = top_rate_kbps;
        if (queuing)
            rec->intf_flags |= IF_QOS_INTF_OUTPUT_STATS;
    }
    // Only an initialised record holds the instance: its release finds the binding by the
    // record's own key, which the initialisation sets.
    if (a.inst && rc == QOS_EA_OK) {
        rec->instance_id = a.inst->instance_id;
        rec->instance_type |= IF_QOS_INSTANCE_USER;
        rec->instance_count = 0;
        rec->first_instance = uint8_t(a.inst_created);
    }
    if (rc == QOS_EA_OK)
        rc = enter_record(a);
    if (rc == QOS_EA_OK)
        rc = link_subscriber_tables(a);
    if (rc != QOS_EA_OK)
        return cleanup(a, rc);
    tgt->if_qos = rec;
    if (a.inst) {
        spi.ul_id = 0;
        spi.base_ul_id = uint8_t(NO_UL_ID);
        spi.instance_id = a.inst->instance_id;
    }
    rc = add_members(a, a.inst ? &spi : nullptr);
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    // The members' undo cleared the interface's micro-IDB words, which used the main interface's
    // policy before (beside an aggregate shaper): they use it again, as after a detach.
    if (a.db && a.db->pwhe_if_qos && !(rec->flags & IF_QOS_FLAG_DELETE_DEFERRED))
        (void)qos_ea_uidb_set_one_pwhe_subif(a.ifh, a.db->pwhe_if_qos, tgt);
    rc = cleanup(a, rc);
    // A member that found the micro-IDB server down is left to its deferred deletion, which
    // clears what it wrote (the interface's words, its subscribers' too); the placeholder given
    // back then has its subscribers write their own words again at the server's return.
    if (adopted && rc == QOS_EA_ERR_UIDB_DOWN)
        attach_common::leave_features_to_return(adopted);
    return rc;
}

} // namespace

qos_rc caps_add_pwhe_sub_int(qos_ea_caps_tgt_info *tgt)
{
    return add_sub_int(tgt, nullptr);
}

qos_rc caps_add_pwhe_sub_int_over_placeholder(qos_ea_caps_tgt_info *tgt, if_qos *placeholder)
{
    return add_sub_int(tgt, placeholder);
}

// ---- Kind operations ----------------------------------------------------------------------------

namespace
{

// What tells the three PWHE kinds apart on their attach.
struct pwhe_kind {
    uint32_t is_subif;
    bool subscriber;
    qos_rc (*attach)(qos_ea_caps_tgt_info *tgt);
};

constexpr pwhe_kind k_pwhe_main{0, false, caps_add_pwhe_main_int};
constexpr pwhe_kind k_pwhe_sub{1, false, caps_add_pwhe_sub_int};
constexpr pwhe_kind k_pwhe_subscriber{0, true, caps_add_pwhe_sub_int};

// A caps add: the target record (the batch's, with its members, or a local one without) is filled
// and handed to the kind's routine; in the replay the restored records are rebound.
qos_rc pwhe_caps_add(const qos_ea_attach_req &r, const pwhe_kind &k)
{
    const qos_ea_init_data_hdr *hdr = r.init_data;
    qos_ea_caps_tgt_info local{};
    qos_ea_caps_tgt_info *t = r.tgt ? r.tgt : &local;
    t->ifh = r.ifh;
    qos_ea_debug_named(QOS_EA_DBG_CAPS, "qos_ea_caps_add",
                       "%s - Received PWHE caps add 0x%x dir %d int_type %d", r.ifh, r.dir,
                       int(hdr->intf_type));
    // A placeholder parent of subscribers holds nothing to reconcile: its attach is a first.
    if_qos *adopted =
        k.is_subif ? attach_common::adoptable_placeholder(r.ifh, r.dir, r.existing) : nullptr;
    qos_ea_fill_caps_add_params(t, adopted ? nullptr : r.existing, hdr, r.dir, r.intf_kbps,
                                r.target, r.policy_handle, k.is_subif, r.subscriber_parent, 0,
                                hdr->intf_type, k.subscriber ? r.sub : nullptr);
    if (adopted) {
        qos_rc rc = caps_add_pwhe_sub_int_over_placeholder(t, adopted);
        // Nothing holds the replay's download after a failed first attach.
        if (rc != QOS_EA_OK)
            (void)qos_client_free_policy_hd(hdr->policy_name, r.policy_handle, r.target, nullptr);
        return rc;
    }
    if (r.replay)
        return caps_add_pwhe_replay(t);
    return k.attach(t);
}

// The modification's attach takes the queued target record, its pin-down members included.
qos_rc pwhe_modify(const qos_ea_attach_req &r, const pwhe_kind &k)
{
    qos_ea_caps_tgt_info *t = r.tgt;
    if (!t) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - target_info failed");
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_fill_caps_add_params(t, nullptr, r.init_data, r.dir, r.intf_kbps, r.target,
                                r.policy_handle, k.is_subif, r.subscriber_parent, r.walk_flags,
                                r.init_data->intf_type, k.subscriber ? r.sub : nullptr);
    return k.attach(t);
}

// The kind's add (also its replay) and modify entries.
template <const pwhe_kind &K> qos_rc add_entry(const qos_ea_attach_req &r)
{
    return pwhe_caps_add(r, K);
}

template <const pwhe_kind &K> qos_rc modify_entry(const qos_ea_attach_req &r)
{
    return pwhe_modify(r, K);
}

qos_rc pwhe_main_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_pwhe_main_int(c.ifh, c.dir);
}

qos_rc pwhe_sub_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_pwhe_sub_int(c.ifh, c.parent, c.dir, 0);
}

qos_rc pwhe_subscriber_remove(const qos_ea_kind_remove_call &c)
{
    return caps_remove_pwhe_sub_int(c.ifh, c.parent, c.dir, 1);
}

constexpr qos_ea_kind_ops k_pwhe_main_ops{add_entry<k_pwhe_main>, add_entry<k_pwhe_main>,
                                          modify_entry<k_pwhe_main>, pwhe_main_remove, false};
constexpr qos_ea_kind_ops k_pwhe_sub_ops{add_entry<k_pwhe_sub>, add_entry<k_pwhe_sub>,
                                         modify_entry<k_pwhe_sub>, pwhe_sub_remove, false};
constexpr qos_ea_kind_ops k_pwhe_subscriber_ops{
    add_entry<k_pwhe_subscriber>, add_entry<k_pwhe_subscriber>, modify_entry<k_pwhe_subscriber>,
    pwhe_subscriber_remove, false};

} // namespace

const qos_ea_kind_ops &qos_ea_kind_pwhe_main()
{
    return k_pwhe_main_ops;
}

const qos_ea_kind_ops &qos_ea_kind_pwhe_sub()
{
    return k_pwhe_sub_ops;
}

const qos_ea_kind_ops &qos_ea_kind_pwhe_subscriber()
{
    return k_pwhe_subscriber_ops;
}
