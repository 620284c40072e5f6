// Removal of a PWHE interface's policy: the PWHE main interface and its sub-interfaces and
// subscribers. The record's pin-down member records carry the programming and go through the
// underlying-interface removal; the record leaves the PWHE entry's interface table (and the entry
// goes with its last interface); a sub-interface then uses the main interface's policy again.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_caps_remove.h"
#include "agent/attach/qos_ea_if_qos_init.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/attach/qos_ea_ul_add.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"

namespace
{

constexpr uint32_t TR_PWHE_REM_SEARCH = 0x903641;      // (rc, ifh, dir)
constexpr uint32_t TR_PWHE_REM_STEP = 0x903642;        // (rc, ifh, dir, step)
constexpr uint32_t TR_PWHE_REM_MEMBER_STEP = 0x903643; // (rc, ifh, member, step)

constexpr uint32_t STAGE_HW = 7;
constexpr uint32_t STAGE_UIDB = 8;

struct pwhe_removal {
    uint32_t ifh;
    uint32_t pwhe_ifh; // the PWHE main interface (the interface itself for the main road)
    uint32_t dir;
    bool is_sub;
    bool is_subscriber;
    if_qos *rec = nullptr;
    if_qos *inst = nullptr;
    pwhe_db_t *db = nullptr;
    qos_ea_caps_tgt_info *tgt = nullptr;
    subscriber_info sub{};
    uint32_t remove = 1;
    qos_rc status = QOS_EA_OK; // failures the removal goes on after
    qos_rc answer = QOS_EA_OK; // what the caller is told
    int keep = -1;             // kept(): -1 not decided yet, 0 the record goes, 1 it stays
};

void keep_first(qos_rc *rc, qos_rc code)
{
    if (*rc == QOS_EA_OK)
        *rc = code;
}

bool deferred(const if_qos *rec)
{
    return (rec->flags & IF_QOS_FLAG_DELETE_DEFERRED) != 0;
}

bool has_subscribers(const if_qos *rec)
{
    return rec->subscriber_hash && hash_num_entries(rec->subscriber_hash) != 0;
}

// The shared instance of a PWHE sub-interface; false (with the answer set) when it is missing or
// of another PWHE interface.
bool shared_instance(pwhe_removal *r)
{
    qos_ea_debug(QOS_EA_DBG_PWHE,
                 "%s - get the pwhe if_qos from the SPI hash instance_id: 0x%x ul_id: %d",
                 r->rec->instance_id, int(r->rec->ul_id));
    qos_rc rc = instance_manager_get_instance_if_qos(r->rec->instance_id, QOS_UL_ID_PARENT,
                                                     QOS_BASE_UL_ID_NONE, r->dir, &r->inst);
    if (rc != QOS_EA_OK || !r->inst) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, r->ifh, r->dir, 5);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - instance_manager_get_instance_if_qos() failed 0x%x (%s)", rc,
                     cerr_strerror(rc));
        r->answer = rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
        r->inst = nullptr;
        return false;
    }
    if (r->inst->ifh != r->pwhe_ifh) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh mismatch, not a pwhe instance 0x%x, 0x%x",
                     r->inst->ifh, r->pwhe_ifh);
        r->answer = QOS_EA_ERR_PWHE_INSTANCE;
        r->inst = nullptr;
        return false;
    }
    return true;
}

// Client policy and micro-IDB features. False when a server went down and the deferred delete
// finishes the removal.
bool release_policy(pwhe_removal *r)
{
    qos_rc rc = qos_ea_free_client_policy(r->rec);
    if (rc == QOS_RC_NOT_FOUND)
        rc = QOS_EA_OK; // given back by an earlier try of this removal
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_free_client_policy() failed");
        keep_first(&r->status, rc);
    }
    if (!(r->rec->pgm & IF_QOS_PGM_UIDB))
        return true;
    rc = qos_ea_program_uidb_remove_internal(r->rec);
    if (rc == QOS_EA_OK)
        return true;
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, r->ifh, r->dir, STAGE_UIDB);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - program uidb failed");
    qos_ea_state_crash_handler(1, rc, STAGE_UIDB, r->rec, 0);
    keep_first(&r->status, rc);
    return !deferred(r->rec);
}

// The PWHE entry; false (with the answer set) when there is none.
bool find_entry(pwhe_removal *r)
{
    qos_rc rc = qos_ea_pwhe_db_search(r->pwhe_ifh, r->dir, &r->db);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, r->ifh, r->dir, 8);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     r->is_sub ? "%s - pwhe_db_search failed"
                               : "%s - pwhe_db_search failed for ifh 0x%x rc 0x%x (%s)",
                     r->ifh, rc, cerr_strerror(rc));
        r->answer = rc;
        r->db = nullptr;
        return false;
    }
    if (!r->db) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL PWHE DB");
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, 0, r->ifh, r->dir, 8);
        r->answer = QOS_EA_ERR_INVALID;
        return false;
    }
    return true;
}

// The interface's micro-IDB features are switched on by its member records (one per network
// processor) and are the interface's to switch off: the member removal leaves them. False when a
// server went down and the deferred delete finishes the removal.
bool uidb_off_members(pwhe_removal *r)
{
    for (uint32_t i = 0; i < r->tgt->mbr_count; i++) {
        if_qos *m = nullptr;
        uint32_t mbr = r->tgt->member_info[i].mbr_ifh;
        if (!mbr || qos_util_search_if_qos(r->ifh, mbr, 0, r->dir, &m, nullptr) != QOS_EA_OK || !m)
            continue;
        if (!(m->pgm & IF_QOS_PGM_UIDB) || !m->inheritance_level ||
            m->instance_type == IF_QOS_INSTANCE_DUMMY)
            continue;
        qos_rc rc = qos_ea_program_uidb_remove_internal(m);
        if (rc == QOS_EA_OK)
            continue;
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_MEMBER_STEP, rc, r->ifh, mbr, STAGE_UIDB);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - program uidb failed");
        qos_ea_state_crash_handler(1, rc, STAGE_UIDB, r->rec, 0);
        keep_first(&r->status, rc);
        if (deferred(r->rec))
            return false;
    }
    return true;
}

// The member records of the interface, through its target record. False when a server went
// down and the deferred delete finishes the removal.
bool remove_members(pwhe_removal *r)
{
    qos_rc rc = qos_ea_create_target_info(r->pwhe_ifh, r->is_sub ? r->ifh : 0, r->dir, r->db,
                                          &r->tgt, 0, r->is_subscriber ? &r->sub : nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     r->is_sub ? "%s - qos_ea_create_target_info failed"
                               : "%s - qos_ea_create_target_info failed for ifh 0x%x rc 0x%x (%s)",
                     r->ifh, rc, cerr_strerror(rc));
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, r->ifh, r->dir, 10);
        r->tgt = nullptr;
        keep_first(&r->status, rc); // the members could not be reached: the record stays for them
        return true;
    }
    if (!uidb_off_members(r))
        return false;
    // After a failed step the members stay with the record (a member record whose micro-IDB
    // features are still on must not go): a repeated removal takes them.
    if (r->status != QOS_EA_OK)
        return true;
    rc = qos_ea_ul_intf_rem(r->tgt);
    if (rc == QOS_EA_OK)
        return true;
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_ul_intf_rem failed");
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, r->ifh, r->dir, 11);
    keep_first(&r->status, rc);
    qos_ea_state_crash_handler(1, rc, STAGE_HW, r->rec, 0);
    return !deferred(r->rec);
}

void subscriber_table(pwhe_removal *r)
{
    if_qos *rec = r->rec;
    if ((rec->flags & IF_QOS_FLAG_DUMMY_PARENT) && has_subscribers(rec))
        r->remove = 0;
    if (r->is_subscriber) {
        remove_from_subscriber_hash(rec, &r->sub, 1);
    } else if (r->remove && rec->subscriber_hash) {
        (void)hash_delete(rec->subscriber_hash, 1);
        rec->subscriber_hash = nullptr;
    }
}

void release_instance(pwhe_removal *r)
{
    if (!r->inst)
        return;
    qos_ea_debug(QOS_EA_DBG_PWHE, "%s - decrement instance count for the pwhe, delete the pwhe "
                                  "parent if_qos if it was the last ");
    if (r->inst->instance_count == 1)
        (void)qos_ea_chkpt_delete_if_qos(r->inst);
    uint32_t last = 0;
    qos_rc rc = instance_manager_remove_subint(r->rec->instance_id, QOS_UL_ID_PARENT,
                                               QOS_BASE_UL_ID_NONE, r->dir, &last);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - instance_manager_remove_subint() failed 0x%x (%s)", rc,
                     cerr_strerror(rc));
    if (last)
        qos_ea_debug(QOS_EA_DBG_PWHE, "%s - no more subint, deleting the instance parent ifqos");
    // The binding is given back here: the record's release must not count it off again.
    r->rec->instance_type = IF_QOS_INSTANCE_NONE;
    r->rec->instance_id = 0;
    r->inst = nullptr;
}

// Member records of the interface are left in the store.
bool has_member_records(const pwhe_removal *r)
{
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next)
        if (q != r->rec && q->ifh == r->ifh && q->dir == r->dir && q->ul_ifh)
            return true;
    return false;
}

// A failed step keeps the record, marked for teardown, for a repeated removal: a failure the
// removal went on after, a removal that could not reach member records left, or the record's
// checkpoint delete. True (with the answer set) when it stays.
bool kept(pwhe_removal *r)
{
    if (r->keep >= 0)
        return r->keep == 1;
    r->keep = 1;
    keep_first(&r->answer, r->status);
    if (r->answer != QOS_EA_OK && (r->status != QOS_EA_OK || has_member_records(r)))
        return true;
    qos_rc rc = qos_ea_chkpt_delete_if_qos(r->rec);
    r->keep = rc != QOS_EA_OK;
    if (rc == QOS_EA_OK)
        return false;
    qos_ea_debug(QOS_EA_DBG_ERROR,
                 "%s - chkpt delete of if_qos failed: rec %d qos_ifh 0x%llx num_cl %d bundle %d\n",
                 int(r->rec->recid), static_cast<unsigned long long>(r->rec->qos_ifh),
                 int(r->rec->num_classes), int(r->rec->bndl));
    keep_first(&r->answer, rc);
    return true;
}

// Closing steps: the emptied PWHE entry, the record itself (kept as a
// placeholder parent while subscribers remain), the target record.
qos_rc close(pwhe_removal *r)
{
    if_qos *rec = r->rec;
    if (!deferred(rec) && !kept(r)) {
        if (r->db && hash_num_entries(r->db->hash) == 0) {
            if (r->db->pwhe_if_qos == nullptr || r->db->pwhe_if_qos == rec)
                (void)qos_ea_pwhe_db_del(r->db);
            r->db = nullptr;
        }
        qos_rc rc = QOS_EA_OK;
        std::free(rec->radius_policy_name);
        rec->radius_policy_name = nullptr;
        if (r->remove) {
            rc = qos_util_remove_if_qos(rec);
            if (rc != QOS_EA_OK) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_remove_if_qos failed for 0x%p",
                             static_cast<void *>(rec));
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, r->ifh, r->dir, 4);
                keep_first(&r->answer, rc);
            }
            // The binding was given back by the removal, or the instance was not this record's.
            rec->instance_type = IF_QOS_INSTANCE_NONE;
            rec->instance_id = 0;
            (void)qos_ea_free_policy_mem(rec, nullptr, 1);
        } else {
            qos_ea_debug(QOS_EA_DBG_BNG,
                         "%s - Keep DUMMY %d bundle_if_qos for  ifh%x dir %d ifqos:%p",
                         int(rec->flags & IF_QOS_FLAG_DUMMY_PARENT), r->ifh, int(r->dir),
                         static_cast<void *>(rec));
            qos_ea_keep_placeholder_parent(rec);
        }
    }
    if (r->tgt)
        qos_ea_free_target_info(r->tgt);
    r->tgt = nullptr;
    return r->answer;
}

// The record, or the answer of the routine (a placeholder is removed here).
bool lookup(pwhe_removal *r, qos_rc *answer)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - entry");
    qos_rc rc = qos_util_search_if_qos(r->ifh, 0, 0, r->dir, &r->rec, nullptr);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_SEARCH, rc, r->ifh, r->dir);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_util_search_if_qos() failed");
        *answer = rc;
        return false;
    }
    if (!r->rec) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_SEARCH, 0, r->ifh, r->dir);
        *answer = QOS_EA_OK;
        return false;
    }
    if (r->rec->instance_type == IF_QOS_INSTANCE_DUMMY) {
        // A placeholder programmed nothing and is in no PWHE entry: it only leaves the store.
        remove_dummy_if_qos(r->rec);
        r->rec = nullptr;
        *answer = QOS_EA_OK;
        return false;
    }
    return true;
}

// The sub-interface's micro-IDB words use the main interface's policy again, on every member of
// the main interface: the sub-interface's own target may list none of them any more (its members
// left before it, as when the defer list finishes a failed attach).
qos_rc fall_back_to_main(const pwhe_removal *r)
{
    qos_ea_caps_tgt_info *main_tgt = nullptr;
    qos_rc rc = qos_ea_create_target_info(r->pwhe_ifh, 0, r->dir, r->db, &main_tgt, 0, nullptr);
    if (rc != QOS_EA_OK)
        return rc;
    rc = qos_ea_uidb_set_one_pwhe_subif(r->ifh, r->db->pwhe_if_qos, main_tgt);
    qos_ea_free_target_info(main_tgt);
    return rc;
}

void mark_teardown(if_qos *rec)
{
    rec->pgm |= IF_QOS_PGM_TEARDOWN;
    (void)qos_ea_chkpt_save_if_qos(rec);
}

} // namespace

qos_rc caps_remove_pwhe_main_int(uint32_t ifh, uint32_t dir)
{
    pwhe_removal r{ifh, ifh, dir, false, false};
    qos_rc answer = QOS_EA_OK;
    if (!lookup(&r, &answer))
        return answer;
    mark_teardown(r.rec);
    if (!release_policy(&r))
        return r.status;
    if (!find_entry(&r))
        return close(&r);
    if (!remove_members(&r)) {
        qos_ea_free_target_info(r.tgt);
        return r.status;
    }
    if (kept(&r))
        return close(&r);
    r.db->pwhe_if_qos = nullptr;
    (void)qos_ea_remove_pwhe_ifqos_hash(r.rec, r.db);
    return close(&r);
}

qos_rc caps_remove_pwhe_sub_int(uint32_t ifh, uint32_t pwhe_ifh, uint32_t dir,
                                uint32_t is_subscriber)
{
    pwhe_removal r{ifh, pwhe_ifh, dir, true, is_subscriber != 0};
    qos_rc answer = QOS_EA_OK;
    if (!lookup(&r, &answer))
        return answer;
    if_qos *rec = r.rec;
    if (!r.is_subscriber && rec->valid_subscriber_parent && has_subscribers(rec)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Cannot remove policy as subscribers present under sub-interface\n");
        return QOS_EA_ERR_SUBSCRIBERS_PRESENT;
    }
    mark_teardown(rec);
    if (!pwhe_ifh) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - pwhe sub int caps removed called with null parent_ifh for ifh 0x%x",
                     ifh);
        r.answer = QOS_EA_ERR_INVALID;
        return close(&r);
    }
    if ((rec->instance_type & IF_QOS_INSTANCE_USER) && !shared_instance(&r))
        return close(&r);
    if (!release_policy(&r))
        return r.status;
    if (!find_entry(&r))
        return close(&r);
    if (r.is_subscriber) {
        qos_rc rc = qos_ea_get_subscriber_info_by_ifqos(rec, rec->init_data, &r.sub);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_get_subscriber_info() failed for ifh:0x%x dir:%d rc:%s\n",
                         ifh, int(dir), cerr_strerror(rc));
            keep_first(&r.status, rc);
        }
    }
    bool members_done = remove_members(&r);
    if (!members_done) {
        qos_ea_free_target_info(r.tgt);
        return r.status;
    }
    if (kept(&r))
        return close(&r);
    if (r.tgt)
        subscriber_table(&r);
    (void)qos_ea_remove_pwhe_ifqos_hash(rec, r.db);
    release_instance(&r);
    if (r.db->pwhe_if_qos) {
        qos_rc rc = fall_back_to_main(&r);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - qos_ea_uidb_set_one_pwhe_subif failed ifh 0x%x dir %d, rc 0x%x(%s)",
                         ifh, int(dir), rc, cerr_strerror(rc));
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_PWHE_REM_STEP, rc, ifh, dir, 15);
            r.answer = rc;
        }
    }
    return close(&r);
}
