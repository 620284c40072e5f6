// Removal of one bundle member's policy (also a satellite member's base link and an all-NP
// interface's per-NP record): the undo of a failed member add and the road of a member that
// leaves.
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_member_remove_int.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/runtime/runtime.h"

using namespace member_remove;

namespace
{

// The parts of a member's hash keys that differ between members: the source port (the
// satellite virtual port of a satellite record, else the NP port) and the NP port (0 on egress
// unless the record is a satellite base link).
uint32_t key_ports(const if_qos *q)
{
    constexpr uint8_t sat_np_port = IF_QOS_INTF_SATELLITE | IF_QOS_INTF_BASE_GIVEN;
    uint32_t src = (q->intf_flags & IF_QOS_INTF_SATELLITE) ? q->sat_vport : q->np_port;
    uint32_t hw = (q->dir == 1 && (q->intf_flags & sat_np_port) != sat_np_port) ? 0 : q->np_port;
    return (src << 16) | (hw & 0xff);
}

// Another member of the same owner and policy on the same NP with the record's hash keys (made
// of the micro-IDB index with the inheritance level, and the ports above): it uses the same hash
// entries.
bool shares_hash_entries(const if_qos *rec)
{
    for (if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != rec && q->bndl && q->ul_ifh && q->ifh == rec->ifh && q->dir == rec->dir &&
            q->policy_type == rec->policy_type && q->seq_id == rec->seq_id &&
            !(q->show_err_flag & SHOW_ERR_MBR_FAILED) && q->chip == rec->chip &&
            q->uidb_index == rec->uidb_index && q->inheritance_level == rec->inheritance_level &&
            key_ports(q) == key_ports(rec) &&
            q->is_all_np_virtual_interface == rec->is_all_np_virtual_interface &&
            (q->pgm & IF_QOS_PGM_HASH))
            return true;
    return false;
}

} // namespace

// The owner's micro-IDB features are shared by its members: words for every NP and one qos-id
// word per NP, written by the first member on each NP (qos_ea_bundle_mbr_sibling()). A member
// that only noted the stage leaves them alone. When the writer leaves, a member left on its NP
// takes the words over (the qos-id word must not keep the leaving member's qos id, which the key
// manager frees); else the NP's words are cleared and the writer on another NP writes the words
// for every NP again. (A failed add reaches here with the stage bit only when its micro-IDB step
// programmed the features and its checkpoint failed.)
qos_rc member_remove::uidb_off(if_qos *rec)
{
    if (!(rec->pgm & IF_QOS_PGM_UIDB) || (rec->pgm & IF_QOS_PGM_UIDB_NOTED) || rec->port_shaper ||
        !rec->inheritance_level || qos_ea_if_qos_is_second_policy_or_override(rec))
        return QOS_EA_OK;
    if (!qos_ea_bundle_mbr_sibling(rec, true, false)) {
        qos_rc rc = qos_ea_program_uidb_remove_internal(rec);
        if (rc != QOS_EA_OK)
            return rc;
    }
    return uidb_take_over(rec);
}

qos_rc member_remove::uidb_take_over(const if_qos *rec)
{
    if (if_qos *same = qos_ea_bundle_mbr_sibling(rec, true, false)) {
        same->pgm &= uint8_t(~IF_QOS_PGM_UIDB_NOTED);
        return qos_ea_program_uidb_add_internal(same);
    }
    if (if_qos *left = qos_ea_bundle_mbr_sibling(rec, false, true))
        return qos_ea_program_uidb_add_internal(left);
    return QOS_EA_OK;
}

namespace
{

// The port shaper a member programmed goes, and the port's stored shaper rate with it.
void port_shaper_off(if_qos *rec)
{
    if (!rec->port_shaper && !rec->has_l1_shaper)
        return;
    if (qos_ea_remove_port_shaper(rec) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove port shaper");
    if (rec->port_shaper || rec->has_l1_shaper)
        qos_util_set_port_shaper(
            tsr_np_lib_get_subslot(rec->port), tsr_np_lib_get_ifsubinst(rec->port),
            tsr_np_lib_get_ifsubinst_port(rec->port), rec->sat_vport, 0, rec->dir);
}

// Hardware steps of a programmed member. Returns 0 to go on, or with *stop set the code the
// removal answers at once. A failed micro-IDB step stops there; a failed hardware step is
// answered too, with *stop set, once the port shaper went: the record stays for a repeated
// removal, whose `pgm` no longer holds the stages undone.
qos_rc tear_down(if_qos *rec, const shared_instance &si, uint32_t parent, bool *stop)
{
    void *acct = nullptr;
    qos_rc rc = subscriber_acct_list(rec, &acct, stop);
    if (*stop)
        return rc;
    rc = uidb_off(rec);
    if (is_server_down(rc) && !parent)
        qos_ea_state_crash_handler(1, rc, STAGE_UIDB, rec, 0);
    // The hardware removal deletes the member's checkpoint entries once its own steps pass: a
    // member kept after a failed micro-IDB step keeps them, or a restart before the repeat finds
    // no record of the words the step left (as for an interface's own removal).
    if (rc != QOS_EA_OK) {
        *stop = true;
        return rc;
    }
    // A member left on the same NP with the same hash keys uses the same hash entries: they stay
    // for it.
    if (shares_hash_entries(rec))
        rec->pgm &= uint8_t(~IF_QOS_PGM_HASH);
    rc = qos_ea_remove_hw_config(rec, si.inst, acct);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_HW_FAILED, rc, rec->ifh, rec->ul_ifh, rec->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - remove policy");
        if (is_server_down(rc)) {
            if (!parent)
                qos_ea_state_crash_handler(1, rc, STAGE_HW, rec, 0);
            *stop = true;
            return rc;
        }
    }
    port_shaper_off(rec);
    *stop = rc != QOS_EA_OK;
    return rc;
}

// Store removal and release, or keep the record marked failed with `fail_rc`.
void release(if_qos *rec, const shared_instance &si, qos_rc fail_rc)
{
    qos_ea_debug(QOS_EA_DBG_CAPS, "%s - removing ifqos: %p\n", static_cast<void *>(rec));
    drop_last_instance(si, "%s - removing instance ifqos: %p\n");
    if (fail_rc == QOS_EA_OK) {
        qos_util_remove_if_qos(rec);
        if (qos_ea_free_policy_mem(rec, si.inst, 1) != QOS_EA_OK)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free policy mem");
        return;
    }
    if (qos_ea_free_policy_mem(rec, si.inst, 0) != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - free policy mem");
    tarn_errmsg(&tarn_msg_rec_qos_ea_modify_failed, 3, "bundle member addition failed\n");
    rec->show_err_flag |= SHOW_ERR_MBR_FAILED;
    rec->show_err_rc |= fail_rc;
    (void)qos_ea_chkpt_save_if_qos(rec);
}

} // namespace

qos_rc member_remove::remove_member(if_qos *rec, uint32_t parent, qos_rc fail_rc,
                                    qos_rc kept_status)
{
    shared_instance si;
    if (!(rec->show_err_flag & SHOW_ERR_MBR_FAILED)) {
        mark_teardown(rec);
        qos_ea_debug(QOS_EA_DBG_CAPS,
                     "%s - remove policy %s, ifh 0x%x ul_ifh 0x%x dir %d base_ifh 0x%x",
                     rec->policy_name, rec->ifh, rec->ul_ifh, rec->dir, rec->base_ifh);
        if (!parent) {
            qos_ea_defer_if_qos_delete(rec);
            if (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED)
                return QOS_EA_OK; // the deferred cleanup takes it when the servers are back
        }
        qos_rc rc = find_instance(rec, &si);
        if (rc != QOS_EA_OK || (is_instance_user(rec) && !si.inst))
            return kept_status != QOS_EA_OK ? kept_status : rc;
        bool stop = false;
        rc = tear_down(rec, si, parent, &stop);
        if (stop)
            return rc;
    }
    release(rec, si, fail_rc);
    return QOS_EA_OK;
}

qos_rc qos_ea_remove_bundle_mbr(uint32_t owner, uint32_t member, uint32_t base_ifh, uint32_t dir,
                                uint32_t parent, qos_rc fail_rc, const void *key)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    uint64_t start_ms = plat::now_ms();
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(owner, member, base_ifh, dir, &rec, key);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_MREM_SEARCH_FAILED, rc, owner, member, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - search if_qos failed");
    } else if (!rec) {
        qos_ea_trace(qos_ea_ltrace_u_ctx, TR_MREM_NOT_FOUND, owner, member, base_ifh, dir);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Attempt to remove policy not in database ifh 0x%x ul_ifh 0x%x "
                     "base_ifh 0x%x dir %d",
                     owner, member, base_ifh, dir);
    } else {
        rc = remove_member(rec, parent, fail_rc, QOS_EA_OK);
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - returns %d", int(rc));
    trace_result(TR_MREM_BUNDLE_EVENT, rc, owner, member, base_ifh, dir, start_ms);
    return rc;
}
