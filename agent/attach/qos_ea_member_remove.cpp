// Member removals of an ICL member and a PWHE pin-down member, the member port records of a
// bundle, the service-accounting list of a subscriber, and the steps the member removals share.
#include "agent/attach/qos_ea_member_remove.h"

#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_member_remove_int.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_client/qos_client.h"
#include "platform/runtime/runtime.h"

// ---- Shared steps -----------------------------------------------------------------------------

bool member_remove::is_instance_user(const if_qos *rec)
{
    return (rec->instance_type & IF_QOS_INSTANCE_USER) != 0;
}

// Success with a null `out->inst` has two meanings: the record is no instance user, or the lookup
// answered 0 without finding an instance. A caller that must tell them apart also asks
// is_instance_user(), as remove_pwhe_found() does.
qos_rc member_remove::find_instance(if_qos *rec, shared_instance *out)
{
    *out = shared_instance{};
    if (!is_instance_user(rec))
        return QOS_EA_OK;
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - remove shared instance id: 0x%x ul_id: %d base_ul_id : %d",
                 rec->instance_id, rec->ul_id & 0xff, rec->base_ul_id & 0xff);
    // Only the low byte of `ul_id` and `base_ul_id` takes part in the lookup, while the failure
    // trace below records `ul_id` unmasked.
    qos_rc rc = instance_manager_get_instance_if_qos(rec->instance_id, rec->ul_id & 0xff,
                                                     rec->base_ul_id & 0xff, rec->dir, &out->inst);
    if (rc != QOS_EA_OK || !out->inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_INSTANCE, rc, rec->instance_id, rec->ul_id,
                     rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - instance_manager_get_instance_if_qos_by_id() failed %d", int(rc));
        out->inst = nullptr;
        return rc;
    }
    // The leaving record is still counted here, so 1 means that nobody else uses the instance.
    // With a count of 2, `last` stays false and drop_last_instance() later leaves the instance to
    // the other user.
    out->last = out->inst->instance_count == 1;
    if (out->last) {
        qos_ea_debug(QOS_EA_DBG_CAPS, "%s - last shared instance");
        // Which user made the instance is not kept over a restart: the last one to leave
        // removes what the instance programmed.
        rec->first_instance = 1;
    }
    return QOS_EA_OK;
}

void member_remove::drop_last_instance(const shared_instance &si, const char *print)
{
    // Does nothing without an instance or while other users remain, so a removal may call it
    // without checking first.
    if (!si.inst || !si.last)
        return;
    qos_ea_debug(QOS_EA_DBG_CAPS, print, static_cast<void *>(si.inst));
    // A failure is traced but not answered; the caller goes on to remove its own record.
    qos_rc rc = qos_util_remove_if_qos(si.inst);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_INST_REMOVE, rc, si.inst->instance_id);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_remove_if_qos(instance_if_qos) fails %d",
                     int(rc));
    }
}

// The bit is set before the save so that the checkpointed copy carries it. The save's result is
// dropped on purpose: a failed save does not hold up the removal.
void member_remove::mark_teardown(if_qos *rec)
{
    rec->pgm |= IF_QOS_PGM_TEARDOWN;
    (void)qos_ea_chkpt_save_if_qos(rec);
}

// The caller must test `*stop` as well as the code: when the search answers 0 but finds no record,
// the code is 0 and only `*stop` tells it to give up. The list handed out still belongs to the
// interface's own record, so the caller must not free it.
qos_rc member_remove::subscriber_acct_list(if_qos *rec, void **list, bool *stop)
{
    *list = nullptr;
    *stop = false;
    if (rec->intf_type != INTF_TYPE_SUBSCRIBER_A && rec->intf_type != INTF_TYPE_SUBSCRIBER_B)
        return QOS_EA_OK;
    if_qos *own = nullptr;
    // Zero for the member and base handles selects the interface's own record; the accounting list
    // is read from that one, not from the member's record passed in.
    qos_rc rc = qos_util_search_if_qos(rec->ifh, 0, 0, rec->dir, &own, nullptr);
    if (rc != QOS_EA_OK || !own) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_OWNER, rc, rec->ifh, rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() failed rc:%s\n",
                     cerr_strerror(rc));
        *stop = true;
        return rc;
    }
    if (qos_ea_state_is_modify_in_progress()) {
        if (own->service_acct_list)
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - Modification in progress.. send per class info to prm-ssmh\n");
    } else {
        // The flag is set only outside a policy modification. During one, the record's flags stay
        // as they are and the list alone, which may be null, goes to the caller.
        rec->flags |= IF_QOS_FLAG_PRM_CLASS_STATS;
        qos_ea_debug(QOS_EA_DBG_BNG, "%s - send per class info to prm-ssmh\n");
    }
    *list = own->service_acct_list;
    return QOS_EA_OK;
}

void member_remove::trace_result(uint32_t number, qos_rc rc, uint32_t ifh, uint32_t member,
                                 uint32_t base, uint32_t dir, uint64_t start_ms)
{
    // `start_ms` must come from the same plat::now_ms() clock, read at the start of the operation:
    // a start of 1200 and a present reading of 1500 give 300 ms.
    uint64_t elapsed_ms = plat::now_ms() - start_ms;
    qos_ea_trace(qos_ea_ltrace_u_ctx, number, rc, ifh, member, base, dir, elapsed_ms);
    // A failure is written to both trace buffers, a success only to the first, so failures can be
    // found without reading through the ordinary events.
    if (rc != QOS_EA_OK)
        qos_ea_trace(qos_ea_ltrace_w_ctx, number, rc, ifh, member, base, dir, elapsed_ms);
}

// Works in two steps: the search finds the member's slot in the PWHE database, then the removal
// takes the member out of that slot and the bitlist. Nothing is changed when the search fails.
qos_rc member_remove::drop_pwhe_pindown(pwhe_db_t *db, bitlist *pindown_bitlist, uint32_t pwhe_ifh,
                                        uint32_t mbr_ifh, uint32_t bsdb_ifh, uint32_t bsdb_type,
                                        uint32_t dir, uint32_t parent_ifh, uint8_t intf_flags)
{
    pin_down_mbr *pin = nullptr;
    uint16_t slot = 0;
    qos_rc rc = qos_ea_search_pwhe_pindown(mbr_ifh, db, &pin, &slot);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_PINDOWN, rc, pwhe_ifh, mbr_ifh, dir);
        qos_ea_debug(
            QOS_EA_DBG_ERROR,
            "%s - qos_ea_search_pwhe_pindown failed pwhe_db: %p ul_ifh: 0x%x rc: 0x%x (%s)",
            static_cast<void *>(db), mbr_ifh, rc, cerr_strerror(rc));
        return rc;
    }
    // The search can answer 0 and still find no entry. That case is turned into an error here,
    // because `slot` would keep its initial 0 and could point the removal at another member's
    // slot.
    if (!pin) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_PINDOWN, QOS_EA_ERR_INVALID, pwhe_ifh, mbr_ifh,
                     dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_search_pwhe_pindown returns NULL for ul_ifh: 0x%x", mbr_ifh);
        return QOS_EA_ERR_INVALID;
    }
    // The parent handle is reduced to a yes or no, and bit 3 of the interface flags is passed as 0
    // or 1: flags of 0x08 give 1, flags of 0x17 give 0.
    rc = qos_ea_remove_pwhe_pindown(mbr_ifh, parent_ifh ? 1 : 0, (intf_flags >> 3) & 1, bsdb_ifh,
                                    bsdb_type, dir, pindown_bitlist, slot, db);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_PINDOWN, rc, pwhe_ifh, mbr_ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - remove ul_ifh 0x%x from pindown bitlist of pwhe_ifh: 0x%x dir: %d "
                     "failed: 0x%x (%s)",
                     mbr_ifh, pwhe_ifh, dir, rc, cerr_strerror(rc));
    }
    return rc;
}

using namespace member_remove;

namespace
{

// Both containers must be empty. A missing hash counts as an empty one, yet a record without a
// hash whose context tree holds two nodes is still in use. `db` must not be null.
bool bsdb_is_empty(const bsdb *db)
{
    return (!db->hash || hash_num_entries(db->hash) == 0) && avl2_count(&db->pwhe_ctx_tree) == 0;
}

// The hardware steps of a PWHE member: the tmp record carries the database to the removal.
qos_rc pwhe_hw_off(if_qos *rec, pwhe_db_t *db, const shared_instance &si, uint32_t pwhe_ifh)
{
    // The scratch area has to exist before the copy below. It lives only until the hardware
    // removal returns and is freed then whether that succeeded or not.
    qos_rc rc = qos_util_add_if_qos_tmp(rec);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_TMP, rc, rec->ifh, rec->ul_ifh, rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_util_add_if_qos_tmp failed for ifh: 0x%x ul_ifh: 0x%x dir: %d rc: "
                     "0x%x (%s)",
                     rec->ifh, rec->ul_ifh, rec->dir, rc, cerr_strerror(rc));
        return rc;
    }
    // Copies the pointer, not the database it points to, so the database must stay in place until
    // qos_ea_remove_hw_config() has returned.
    std::memcpy(rec->ifqos_tmp_data, &db, sizeof(db));
    void *acct = nullptr;
    if (rec->intf_type == INTF_TYPE_SUBSCRIBER_A || rec->intf_type == INTF_TYPE_SUBSCRIBER_B) {
        // During a modification the removal gets the accounting list of the interface's own
        // record. Otherwise `acct` stays null and the flag on the member record asks for the class
        // statistics instead.
        if (qos_ea_state_is_modify_in_progress()) {
            if_qos *own = nullptr;
            qos_rc src = qos_util_search_if_qos(pwhe_ifh, 0, 0, rec->dir, &own, nullptr);
            // Unlike subscriber_acct_list(), a missing owner does not end the removal here: it is
            // logged and the hardware steps run with a null list.
            if (src != QOS_EA_OK || !own) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_OWNER, src, pwhe_ifh, rec->dir);
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() failed rc:%s\n",
                             cerr_strerror(src));
            } else if (own->service_acct_list) {
                acct = own->service_acct_list;
                qos_ea_debug(QOS_EA_DBG_BNG, "%s - send per class info to prm-ssmh\n");
            }
        } else {
            rec->flags |= IF_QOS_FLAG_PRM_CLASS_STATS;
        }
    }
    rc = qos_ea_remove_hw_config(rec, si.inst, acct);
    qos_util_free_if_qos_tmp(rec);
    if (rc == QOS_EA_OK)
        return QOS_EA_OK;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_HW_FAILED, rc, rec->ifh, rec->ul_ifh, rec->dir);
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - qos_ea_remove_hw_config ifh: 0x%x ul_ifh: 0x%xdir: %d if_qos: %p failed rc "
                 "0x%x (%s)",
                 rec->ifh, rec->ul_ifh, rec->dir, static_cast<void *>(rec), rc, cerr_strerror(rc));
    // Another failure keeps the member (the stages undone are cleared from its `pgm`) and is
    // answered: a repeated removal finishes it.
    if (!is_server_down(rc))
        return rc;
    // Only the server-down codes reach the crash handler, and the code is still returned, so the
    // caller keeps the record on file.
    qos_ea_state_crash_handler(1, rc, STAGE_HW, rec, 0);
    return rc;
}

// Order matters: teardown mark, possible deferral, instance lookup, micro-IDB features, hardware,
// and only then the stored records. An error before the last step returns with the member's record
// still filed.
qos_rc remove_pwhe_found(if_qos *rec, pwhe_db_t *db, uint32_t pwhe_ifh, uint32_t parent)
{
    shared_instance si;
    // A placeholder record skips the teardown mark, the deferral, the instance lookup and the
    // hardware steps; only its record and policy memory are released.
    if (!(rec->show_err_flag & SHOW_ERR_PWHE_PLACEHOLDER)) {
        mark_teardown(rec);
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - remove policy %s, ifh 0x%x ul_ifh 0x%x dir %d",
                     rec->policy_name, rec->ifh, rec->ul_ifh, rec->dir);
        if (!parent) {
            // Only a member that leaves on its own can be deferred. The error answered for a
            // queued record also keeps qos_ea_remove_pwhe_mbr() from dropping the pin-down entry
            // while the record still exists.
            qos_ea_defer_if_qos_delete(rec);
            if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
                return QOS_EA_ERR_INVALID; // queued: not removed yet
        }
        qos_rc rc = find_instance(rec, &si);
        if (rc != QOS_EA_OK || (is_instance_user(rec) && !si.inst))
            return rc;
        // The interface's removal switches its micro-IDB features off for every member; a member
        // that leaves on its own gives back what it wrote, the words left to the others.
        rc = parent ? QOS_EA_OK : uidb_off(rec);
        // A failed feature step ends the removal before the hardware configuration is touched; a
        // server-down code is first reported with the micro-IDB stage.
        if (rc != QOS_EA_OK) {
            if (is_server_down(rc))
                qos_ea_state_crash_handler(1, rc, STAGE_UIDB, rec, 0);
            return rc;
        }
        rc = pwhe_hw_off(rec, db, si, pwhe_ifh);
        if (rc != QOS_EA_OK)
            return rc;
    }
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - removing ifqos: 0x%p\n", static_cast<void *>(rec));
    drop_last_instance(si, "%s - removing instance ifqos: 0x%p\n");
    // From here on the hardware is already released, so failures are only logged and the answer is
    // 0. That lets the caller go on to the pin-down entry.
    qos_rc rc = qos_util_remove_if_qos(rec);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos if_qos: %pfailed: %x (%s)",
                     static_cast<void *>(rec), rc, cerr_strerror(rc));
    if (qos_ea_free_policy_mem(rec, si.inst, 1) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free policy mem");
    return QOS_EA_OK;
}

// A member port record left without interfaces goes; one that holds a port shaper stays filed,
// without its hash, so that the rate is not lost. Answers the hash deletion's code.
qos_rc drop_port_record(uint32_t ifh, uint32_t mbr_ifh, uint32_t base_ifh, uint32_t port,
                        uint32_t vport, uint32_t dir)
{
    // The store is keyed by the parts of the port number, not the number itself, so it is split
    // into subslot, interface subinstance and port within it. The deletion below must use the same
    // parts and `vport`.
    uint32_t subslot = tsr_np_lib_get_subslot(port);
    uint32_t ifsubsys = tsr_np_lib_get_ifsubinst(port);
    uint32_t ep_port = tsr_np_lib_get_ifsubinst_port(port);
    bsdb *db = nullptr;
    qos_rc rc = qos_util_search_port_bsdb(dir, subslot, ifsubsys, ep_port, vport, &db);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - %s: qos_util_search_port_bsdb ifh:0x%x ul_ifh:0x%x base_ifh:0x%x dir: "
                     "%u port %d subslot: %u ifsubsys: %u ep_port %u search failed: %s",
                     __func__, ifh, mbr_ifh, base_ifh, dir, port, subslot, ifsubsys, ep_port,
                     cerr_strerror(rc));
        return rc;
    }
    // A record that is absent or still used by another interface is left alone and answers the
    // search's 0, so a member sharing its port is no error.
    if (!db || !bsdb_is_empty(db))
        return rc;
    if (!db->hash) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb->hash is NULL");
    } else {
        rc = hash_delete(db->hash, 0);
        if (rc != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash delete failed");
        // Cleared even when the deletion failed, so that a record kept for its shaper never points
        // at a deleted hash; bsdb_is_empty() accepts the null.
        db->hash = nullptr;
    }
    if (db->port_shaper == 0) {
        // The record leaves the store before its memory is freed, so that no lookup can return a
        // freed pointer. Its array goes first because the pointer to it is held in the record.
        qos_util_delete_port_bsdb(subslot, ifsubsys, ep_port, vport, dir);
        std::free(db->sfrag_array);
        std::free(db);
    }
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - %s: bsdb_delete ifh0x%x ul_ifh0x%x base_ifh:0x%x port %d dir %u subslot: %u "
                 "ifsubsys: %u ep_port %u passed:",
                 __func__, ifh, mbr_ifh, base_ifh, port, dir, subslot, ifsubsys, ep_port);
    return rc;
}

} // namespace

// ---- Member removals --------------------------------------------------------------------------

qos_rc qos_ea_remove_icl_bundle_mbr(uint32_t ifh, uint32_t icl_mbr, uint32_t dir, uint32_t parent,
                                    uint32_t del_port_rec, qos_rc fail_rc)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint64_t start_ms = plat::now_ms();
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, icl_mbr, 0, dir, &rec, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_SEARCH_FAILED, rc, ifh, icl_mbr, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
    } else if (!rec) {
        // The code is still 0 here, so removing a member that is not on file is logged but
        // answered as success, and the port record is left alone.
        qos_ea_trace(qos_ea_ltrace_u_ctx, TR_MREM_NOT_FOUND, ifh, icl_mbr, 0, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Attempt to remove policy not in database ifh 0x%x ul_ifh 0x%x dir %d",
                     ifh, icl_mbr, dir);
    } else {
        bsdb *port_rec = nullptr;
        // A failed or empty lookup does not stop the removal: the member is still taken off, and
        // the lookup's code is handed to remove_member() as `status`.
        qos_rc status = bsdb_search(BSDB_KIND_PORT_SUB, ifh, dir, &port_rec, icl_mbr);
        if (status != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_BSDB, status, ifh, icl_mbr, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb search failed");
        } else if (!port_rec) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_BSDB, status, ifh, icl_mbr, dir);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb NULL");
        }
        rc = member_remove::remove_member(rec, parent, fail_rc, status);
        // Tested only after the member's removal, because what matters is whether other interfaces
        // still use the port record then. The deletion depends on that, on the caller's request
        // and on a found record, not on `rc`.
        if (del_port_rec && port_rec && bsdb_is_empty(port_rec))
            bsdb_delete(BSDB_KIND_PORT_SUB, ifh, dir, icl_mbr);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    trace_result(TR_MREM_ICL_EVENT, rc, ifh, icl_mbr, 0, dir, start_ms);
    return rc;
}

qos_rc qos_ea_remove_pwhe_mbr(pwhe_db_t *db, bitlist *pindown_bitlist, uint32_t pwhe_ifh,
                              uint32_t mbr_ifh, uint32_t bsdb_ifh, uint32_t bsdb_type,
                              uint32_t parent, uint32_t dir)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint64_t start_ms = plat::now_ms();
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(pwhe_ifh, mbr_ifh, 0, dir, &rec, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_SEARCH_FAILED, rc, pwhe_ifh, mbr_ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
    } else if (!rec) {
        // As with an ICL member, a missing record answers 0; the pin-down step is skipped too.
        qos_ea_trace(qos_ea_ltrace_u_ctx, TR_MREM_NOT_FOUND, pwhe_ifh, mbr_ifh, 0, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Attempt to remove policy not in database ifh 0x%x ul_ifh 0x%x dir %d",
                     pwhe_ifh, mbr_ifh, dir);
    } else {
        // The record is gone before the pin-down bookkeeping needs these.
        uint32_t parent_ifh = rec->parent_ifh;
        uint8_t intf_flags = rec->intf_flags;
        rc = remove_pwhe_found(rec, db, pwhe_ifh, parent);
        // The pin-down entry goes only after the record's removal succeeded, so a failed or
        // deferred member keeps it for the next attempt. A null bitlist means that the caller
        // wants no pin-down bookkeeping.
        if (rc == QOS_EA_OK && pindown_bitlist)
            rc = drop_pwhe_pindown(db, pindown_bitlist, pwhe_ifh, mbr_ifh, bsdb_ifh, bsdb_type, dir,
                                   parent_ifh, intf_flags);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    trace_result(TR_MREM_PWHE_EVENT, rc, pwhe_ifh, mbr_ifh, 0, dir, start_ms);
    return rc;
}

// ---- Member port records ----------------------------------------------------------------------

qos_rc caps_remove_bundle_member_port_bsdb(uint32_t ifh, const bundle_mbr_arrays *mbrs,
                                           uint32_t dir, uint32_t lag_over_lag)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    // This value is returned when the member arrays are null or no slot yields a port to drop.
    // Otherwise the answer is that of the last drop: if the first member fails and the second
    // succeeds, the result is 0 and `count` is 1.
    qos_rc rc = QOS_EA_ERR_INVALID;
    uint8_t count = 0;
    for (uint32_t slot = 0; mbrs && slot < BSDB_NUM_MBR_SLOTS; slot++) {
        uint32_t m = mbrs->mbr_ifh[slot];
        // Empty slots can lie between used ones, so the scan skips them and covers the whole
        // array.
        if (!m)
            continue;
        // A plain bundle has one port per member, looked up with virtual port 0. With a bundle
        // over a bundle, a member has several base entries, each with its own port and satellite
        // virtual port, and each is dropped separately.
        if (!lag_over_lag) {
            rc = drop_port_record(ifh, m, 0, mbrs->port[slot], 0, dir);
            count += rc == QOS_EA_OK;
            continue;
        }
        for (const bundle_mbr_base_entry &b : mbrs->base[slot]) {
            if (!b.base_ifh)
                continue;
            rc = drop_port_record(ifh, m, b.base_ifh, b.port, b.sat_vport, dir);
            count += rc == QOS_EA_OK;
        }
    }
    qos_ea_debug(QOS_EA_DBG_CAPS,
                 "%s - %s: bsdb_deleted ifh0x%x member count=%d dir: %u, LAGoLAG:%d", __func__, ifh,
                 int(count), dir, int(lag_over_lag));
    return rc;
}

// ---- Service accounting -----------------------------------------------------------------------

qos_rc qos_ea_get_subscriber_svc_acct_stats_list(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh,
                                                 uint32_t dir)
{
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(ifh, ul_ifh, base_ifh, dir, &rec, nullptr);
    // A missing record gives back the search's own code, which is 0 when the search succeeded
    // without a match.
    if (rc != QOS_EA_OK || !rec) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_ACCT, rc, ifh, ul_ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() failed rc:%s\n",
                     cerr_strerror(rc));
        return rc;
    }
    // A list already on the record is kept; fetching again would overwrite the pointer and lose
    // the old allocation.
    if (rec->service_acct_list)
        return QOS_EA_OK;
    // Tells a failed client call from a failed allocation, since both come back as an error code
    // and only the former is traced here.
    bool client_failed = false;
    rc = qos_ea_fetch_svc_acct_list(rec, &client_failed);
    if (client_failed)
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_ACCT_LIST, rc, ifh, ul_ifh, rec->policy_name);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", 0);
    return QOS_EA_OK;
}

// The record must hold no list yet, because a new one replaces the pointer without freeing the
// old. `client_failed` may be null; it is only ever set, so the caller initialises it to false.
qos_rc qos_ea_fetch_svc_acct_list(if_qos *rec, bool *client_failed)
{
    qos_target request{};
    request.ifh = rec->ifh;
    request.caps = rec->dir;
    // Zeroed memory makes `num_removed` start at 0, so a client call that fills in nothing reads
    // as an empty list.
    auto *list =
        static_cast<serv_acct_stats_id_list *>(std::calloc(1, sizeof(serv_acct_stats_id_list)));
    if (!list) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - calloc failed for statsList\n");
        return QOS_EA_ERR_NOMEM;
    }
    int rc = plclnt_get_statsid_status(rec->policy_handle, nullptr, &request, list, 4);
    if (rc != 0) {
        if (client_failed)
            *client_failed = true;
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - plclnt_get_statsid_status() call failed rc:%s\n",
                     cerr_strerror(qos_rc(rc)));
        std::free(list);
        return qos_rc(rc);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - Number of services removed in new policy %d",
                 int(list->num_removed));
    // The record takes ownership only of a list with entries. An empty one is freed and the
    // record's pointer stays unchanged, so a later request will ask the client again.
    if (list->num_removed)
        rec->service_acct_list = list;
    else
        std::free(list);
    return QOS_EA_OK;
}
