// Removal of one bundle member's policy: the undo of a failed member add and the road of a member
// that leaves.
#include "agent/attach/qos_ea_bundle_mbr.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_port_shaper.h"
#include "agent/lifecycle/chkpt_save_if.h"
#include "agent/lifecycle/qos_ea_debug.h"
#include "agent/lifecycle/qos_ea_sm.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "platform/log/syslog.h"

namespace
{

constexpr uint32_t SHOW_ERR_MBR_FAILED = 0x4000;
constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;

const tarn_msg_rec tarn_msg_rec_qos_ea_modify = {"QOS", "QOS_EA_MODIFY", "FAILED", 0x0c430002,
                                                 "%s"};

bool is_server_down(qos_rc rc)
{
    return rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_PRM_DOWN_2 || rc == QOS_EA_ERR_UIDB_DOWN;
}

// The shared instance record the member uses, or null.
if_qos *instance_of(const if_qos *rec)
{
    if (rec->instance_type != IF_QOS_INSTANCE_USER || !rec->instance_id)
        return nullptr;
    if_qos *inst = nullptr;
    (void)instance_manager_get_instance_if_qos(rec->instance_id, rec->ul_id, rec->base_ul_id,
                                               rec->dir, &inst);
    return inst;
}

// Another member record of the same owner and policy that is still in the store (on the same
// network processor when `same_chip`), or null.
if_qos *other_member(const if_qos *rec, bool same_chip)
{
    for (if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != rec && q->bndl && q->ul_ifh && q->ifh == rec->ifh && q->dir == rec->dir &&
            q->policy_type == rec->policy_type && q->seq_id == rec->seq_id &&
            !(q->show_err_flag & SHOW_ERR_MBR_FAILED) && (!same_chip || q->chip == rec->chip))
            return q;
    return nullptr;
}

// The owner's micro-IDB features are shared by its members: words for every NP and one qos-id
// word per NP. The last member on an NP clears them, and a member left on another NP writes the
// shared words again. (A failed add reaches here with the stage bit only when its micro-IDB
// step programmed the features and its checkpoint failed.)
qos_rc uidb_off(if_qos *rec)
{
    if (!(rec->pgm & IF_QOS_PGM_UIDB) || rec->port_shaper || !rec->inheritance_level ||
        qos_ea_if_qos_is_second_policy_or_override(rec) || other_member(rec, true))
        return QOS_EA_OK;
    qos_rc rc = qos_ea_program_uidb_remove_internal(rec);
    if (rc != QOS_EA_OK)
        return rc;
    if (if_qos *left = other_member(rec, false))
        return qos_ea_program_uidb_add_internal(left);
    return QOS_EA_OK;
}

} // namespace

qos_rc qos_ea_remove_bundle_mbr(uint32_t owner, uint32_t member, uint32_t base_ifh, uint32_t dir,
                                uint32_t rollback, qos_rc fail_rc, const void *key)
{
    if_qos *rec = nullptr;
    qos_rc rc = qos_util_search_if_qos(owner, member, base_ifh, dir, &rec, key);
    if (rc != QOS_EA_OK)
        return rc;
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Attempt to remove policy not in database ifh 0x%x ul_ifh 0x%x "
                     "base_ifh 0x%x dir %d",
                     owner, member, base_ifh, dir);
        return QOS_EA_OK;
    }
    if_qos *inst = instance_of(rec);
    if (!(rec->show_err_flag & SHOW_ERR_MBR_FAILED)) {
        if (!rollback && (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED))
            return QOS_EA_OK; // the deferred cleanup takes it when the server is back
        rc = uidb_off(rec);
        if (is_server_down(rc)) {
            if (!rollback)
                qos_ea_state_crash_handler(1, rc, STAGE_UIDB, rec, 0);
            return rc;
        }
        qos_rc hw = qos_ea_remove_hw_config(rec, inst, nullptr);
        if (rc == QOS_EA_OK)
            rc = hw;
        if (rec->port_shaper || rec->has_l1_shaper) {
            qos_rc ps = qos_ea_remove_port_shaper(rec);
            if (rc == QOS_EA_OK)
                rc = ps;
        }
        if (is_server_down(rc)) {
            if (!rollback)
                qos_ea_state_crash_handler(1, rc, STAGE_HW, rec, 0);
            return rc;
        }
    }
    if (fail_rc != QOS_EA_OK) {
        qos_rc freed = qos_ea_free_policy_mem(rec, inst, 0);
        rec->show_err_flag |= SHOW_ERR_MBR_FAILED;
        rec->show_err_rc |= fail_rc;
        qos_rc saved = qos_ea_chkpt_save_if_qos(rec);
        tarn_errmsg(&tarn_msg_rec_qos_ea_modify, 3, "bundle member addition failed\n");
        if (rc == QOS_EA_OK)
            rc = freed != QOS_EA_OK ? freed : saved;
        return rc;
    }
    qos_util_remove_if_qos(rec);
    qos_rc freed = qos_ea_free_policy_mem(rec, inst, 1);
    return rc != QOS_EA_OK ? rc : freed;
}
