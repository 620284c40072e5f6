// Removal of a policy's hardware and release of its memory, the client policy release, and the
// smaller removals of placeholder and dangling instance records and of a fragment's user.
#include <cstdlib>
#include <cstring>

#include "agent/attach/qos_ea_attach.h"
#include "agent/attach/qos_ea_policy.h"
#include "agent/changes/qos_ea_dummy_if_qos.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/hash_table.h"
#include "agent/core/qos_ea_defer.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/statistics/qos_ea_ifh_statsid_map.h"
#include "agent/statistics/qos_ea_stats_fill.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/im_msg.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"

namespace
{

// Takes a policy off the hardware, then releases its classes, its checkpoint records and its
// client reference. Hardware removal runs in a fixed order (statistics map, results, traffic
// manager, flow scan) and deletes checkpoint records last, so a removal that stops early still has
// them. Releasing the memory is a separate call that can keep or free the record itself. Both
// calls rest on the same ownership test: a record sharing its policy gives up only its own part
// until it is the owner. The remaining functions remove placeholder and dangling instance records,
// and hand a sub-interface's fragment use back to its port.
constexpr uint32_t TR_REMOVE = 0x903200;              // (ifh, rc)
constexpr uint32_t TR_REMOVE_CHKPT = 0x903220;        // (recid, rc)
constexpr uint32_t TR_FREE = 0x903280;                // (ifh, rc)
constexpr uint32_t TR_FREE_BAD_DIR = 0x903281;        // (ifh, dir)
constexpr uint32_t TR_FREE_INSTANCE_COUNT = 0x903282; // (instance_id, count)
constexpr uint32_t TR_FREE_INSTANCE = 0x903283;       // (instance_id, rc)
constexpr uint32_t TR_FREE_SFRAG_SAVE = 0x903284;     // (qos_ifh, rc)
// Tested together with a non-zero flow_counter_id: both must hold before a counter is given back.
constexpr uint8_t CLASS_FLAGS2_FLOW_COUNTER = 0x02;
// Value of sfrag_info for a class that points into the port's fragment array through its
// parent_walk_idx.
constexpr uint8_t SFRAG_REFERS = 1;

// The service-accounting list of a subscriber: three lists, then one byte per list telling
// whether it is to be freed.
struct service_acct_lists {
    // Slot 1 decides which statistics map deletion is used: when it is non-null, the variant that
    // takes the accounting lists runs. That test reads the pointer alone and does not look at
    // present.
    void *list[3];
    uint8_t present[3];
};

// A shared-policy record, whose classes are tied to an instance record passed beside it as inst.
// The answer comes from instance_type, which qos_ea_free_policy_mem clears, so it must be asked
// before that point.
bool is_spi(const if_qos *r)
{
    return (r->instance_type & IF_QOS_INSTANCE_USER) != 0;
}
// Tells whether this record's removal also takes the classes, the traffic manager tree and the
// flow counters. A record that shares nothing owns them outright; a sharing one owns them only
// with first_instance set. With three sharers, the two without the mark remove their own results
// and checkpoint record and leave the rest.
bool is_owner(const if_qos *r)
{
    return !is_spi(r) || r->first_instance;
}

// These results end the removal early for a member or per-NP record only. For another record the
// crash handler is called with the error, and the removal goes on if that call returns.
bool server_down(qos_rc rc)
{
    return rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_PRM_DOWN_2 || rc == QOS_EA_ERR_UIDB_DOWN;
}

// A member or per-NP record: its parent's removal finishes what it cannot.
bool is_member_record(const if_qos *r)
{
    // A bundle or PWHE member counts only with ul_id below 128: a bundle member with ul_id 5
    // qualifies, one with 200 does not unless the per-NP test holds.
    bool member = (r->bndl || (r->pwhe_flags & IF_QOS_PWHE_MEMBER)) && r->ul_id < 128;
    bool per_np = r->is_all_np_virtual_interface && r->ul_ifh;
    return member || per_np;
}

// Copies the header out of the record's byte buffer instead of casting the pointer, so the read
// does not depend on the buffer's alignment.
uint32_t parent_ifhandle_of(const if_qos *r)
{
    qos_ea_init_data_hdr h;
    std::memcpy(&h, r->init_data, sizeof h);
    return h.parent_ifhandle;
}

// Escalates a hardware failure for a stand-alone record. For a member or per-NP record the error
// is just logged and returned by the caller, since the parent's removal follows.
void crash_unless_member(if_qos *r, qos_rc rc)
{
    if (!is_member_record(r))
        qos_ea_state_crash_handler(1, rc, 7, r, 0);
}

// Asked after each hardware stage. A record marked for deferred deletion stops whatever the last
// result was; otherwise only a server-down result on a member record does. Stopping returns before
// the checkpoint deletes, so the later removal still finds the record and its classes there.
bool stop_here(const if_qos *r, qos_rc last)
{
    if (r->flags & IF_QOS_FLAG_DELETE_DEFERRED)
        return true;
    return server_down(last) && is_member_record(r);
}

// Scratch records for every class, and the owner's flow counters back to the pool.
qos_rc prepare_classes(if_qos *r, const qos_class_list &classes)
{
    // A failure returns at once, leaving the scratch records already added to earlier classes in
    // place; remove_hw then gives up before touching the map or the hardware.
    for (uint32_t i = 0; i < r->num_classes; i++) {
        class_info *ci = classes[i];
        qos_rc rc = qos_util_add_tmp(ci);
        if (rc != QOS_EA_OK) {
            store_error(TR_REMOVE, r->ifh, rc, "%s - qos_util_add_tmp() failed, rc %d", __func__,
                        int(rc));
            return rc;
        }
        // Counters belong to the shared classes, so a sharer that is not the owner must leave
        // them: freeing them would take them from under the remaining users.
        if (is_owner(r) && (ci->class_flags2 & CLASS_FLAGS2_FLOW_COUNTER) && ci->flow_counter_id) {
            rc = qos_ea_free_flow_qos_counter(ci->flow_counter_id, r->chip);
            if (rc != QOS_EA_OK) {
                store_error(TR_REMOVE, r->ifh, rc, "%s - Flow QoS counter freeing failed %d\n",
                            __func__, int(rc));
                return rc;
            }
        }
    }
    return QOS_EA_OK;
}

// Nothing is deleted for an aggregate shaper member, a sharer that is not the owner, or a port
// shaper. For a shared policy the map is looked up by the instance record, while the parent handle
// still comes from the interface's own record.
qos_rc delete_statsid_map(if_qos *r, if_qos *inst, void *acct)
{
    if ((r->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) || !is_owner(r) || r->port_shaper)
        return QOS_EA_OK;
    const if_qos *map_rec = is_spi(r) ? inst : r;
    uint32_t parent = parent_ifhandle_of(r);
    auto *lists = static_cast<service_acct_lists *>(acct);
    qos_rc rc = (lists != nullptr && lists->list[1] != nullptr)
                    ? qos_ea_delete_ifh_statsid_map_v2(map_rec, parent, acct)
                    : qos_ea_delete_ifh_statsid_map(map_rec, parent);
    // Refused: there is no map of this record (a repeated removal after a later step failed).
    if (rc == QOS_EA_STATSID_REFUSED)
        return QOS_EA_OK;
    if (rc != QOS_EA_OK)
        store_error(TR_REMOVE, r->ifh, rc, "%s -  couldn't delete stats mapping, policy %s\n",
                    __func__, r->policy_name);
    return rc;
}

// The uidb index is passed when dir is 1 or the inheritance level has a bit of 0x110; otherwise 0
// is passed. For dir 0, level 0x100 gives the index and level 0x001 gives 0. The outcome replaces
// *last, so it steers the following stop_here() but is not merged into the removal's result.
void flow_scan(if_qos *r, qos_rc *last)
{
    bool by_index = (r->inheritance_level & 0x110) || r->dir == 1;
    qos_rc rc = qos_ea_on_demand_scan(uint8_t(r->chip), by_index ? r->uidb_index : 0, r->np_port,
                                      uint8_t(r->dir));
    if (rc != QOS_EA_OK)
        store_error(TR_REMOVE, r->ifh, rc,
                    "%s - On demand scan & flush failed for flow aware policy\n", __func__);
    *last = rc;
}

// Later steps still run after a failure, and the caller gets the earliest error, which is nearest
// the cause.
void keep_first(qos_rc *result, qos_rc rc)
{
    if (*result == QOS_EA_OK)
        *result = rc;
}

void print_delete_failure(const if_qos *r, const char *what, qos_rc rc)
{
    store_error(TR_REMOVE_CHKPT, r->recid, rc,
                "%s - chkpt delete of %s failed: rec %d qos_ifh 0x%llx num_cl %d\n", __func__, what,
                int(r->recid), static_cast<unsigned long long>(r->qos_ifh), int(r->num_classes));
}

qos_rc remove_hw(if_qos *r, if_qos *inst, void *acct)
{
    // Checked before anything is changed, because the map deletion and the final checkpoint delete
    // both use the instance record.
    if (is_spi(r) && inst == nullptr) {
        store_error(TR_REMOVE, r->ifh, 0, "%s - spi with NULL instance_if_qos", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Without classes there are no results, statistics map or class checkpoints to undo, so only
    // the traffic manager may need a call, and it gets an empty class list.
    if (r->num_classes == 0) {
        // A record cut short before any class was saved (qos_ea_trim_cut_class_trees()) may
        // still hold its tree or its aggregate shaper, which the traffic manager takes by key.
        if (!(r->pgm & IF_QOS_PGM_TM) || !is_owner(r))
            return QOS_EA_OK;
        qos_rc rc = qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, r, nullptr, qos_class_list{});
        if (rc != QOS_EA_OK) {
            store_error(TR_REMOVE, r->ifh, rc, "%s - program tm failed", __func__);
            crash_unless_member(r, rc);
        }
        return rc;
    }
    qos_class_list classes; // this removal's own, for every step below
    qos_rc rc = qos_util_extract_class_info(r, &classes);
    if (rc != QOS_EA_OK) {
        store_error(TR_REMOVE, r->ifh, rc, "%s - extract class failed", __func__);
        return rc;
    }
    // Must precede the hardware steps. An error here returns with the hardware and the checkpoint
    // still as they were, although some flow counters may already be back in the pool.
    rc = prepare_classes(r, classes);
    if (rc != QOS_EA_OK)
        return rc;

    // Two results are kept from here on: result is what the caller gets, last is the newest
    // hardware outcome and is what stop_here() judges. A failed map deletion therefore does not
    // prevent the hardware removal.
    qos_rc result = delete_statsid_map(r, inst, acct);
    qos_rc last = QOS_EA_OK;
    // A port shaper record has no results programmed, so last stays OK and the removal goes
    // straight to the traffic manager.
    if (!r->port_shaper) {
        last = qos_ea_program_results(QOS_EA_REMOVE, r, nullptr, classes, 0);
        if (last != QOS_EA_OK) {
            store_error(TR_REMOVE, r->ifh, last, "%s - program results failed", __func__);
            // Assigned directly, unlike the later steps: a results failure takes precedence over
            // an earlier map failure.
            result = last;
            crash_unless_member(r, last);
        }
    }
    if (stop_here(r, last))
        return result;

    // The traffic manager tree is shared by all users of the policy, so it stays until the owner
    // goes.
    if (is_owner(r)) {
        last = qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, r, nullptr, classes);
        if (last != QOS_EA_OK) {
            store_error(TR_REMOVE, r->ifh, last, "%s - program tm failed", __func__);
            crash_unless_member(r, last);
            keep_first(&result, last);
        }
    }
    if (r->is_flow_qos)
        flow_scan(r, &last);
    if (stop_here(r, last))
        return result;

    // Deleted only after the hardware steps: a restart in between can still learn from the
    // checkpoint what was programmed. A failure here is recorded, and the remaining deletes are
    // still tried.
    rc = qos_ea_chkpt_delete_if_qos(r);
    if (rc != QOS_EA_OK) {
        print_delete_failure(r, "if_qos", rc);
        keep_first(&result, rc);
    }
    // The class and instance checkpoints are shared, so a sharer that is not the owner stops after
    // deleting its own record.
    if (!is_owner(r))
        return result;
    // The list is this removal's: what the member's shaper removal flattened on the way does not
    // reach it.
    rc = qos_ea_chkpt_delete_all_classes(r, classes.data());
    if (rc != QOS_EA_OK) {
        print_delete_failure(r, "all classes", rc);
        keep_first(&result, rc);
    }
    if (is_spi(r)) {
        rc = qos_ea_chkpt_delete_if_qos(inst);
        if (rc != QOS_EA_OK) {
            print_delete_failure(r, "if_qos", rc);
            keep_first(&result, rc);
        }
    }
    return result;
}

void free_acct_lists(if_qos *r)
{
    auto *lists = static_cast<service_acct_lists *>(r->service_acct_list);
    if (lists == nullptr)
        return;
    // Only lists marked present are freed here; the pointers of the others are dropped along with
    // the container. Clearing the record's pointer afterwards lets a kept record pass through here
    // again without a double free.
    for (int i = 0; i < 3; i++)
        if (lists->present[i]) {
            free(lists->list[i]);
            lists->list[i] = nullptr;
        }
    free(lists);
    r->service_acct_list = nullptr;
}

} // namespace

// Undoes the hardware and checkpoint state but frees neither rec nor its class list;
// qos_ea_free_policy_mem does that. inst is required for a shared policy and unused otherwise, and
// acct may be null.
qos_rc qos_ea_remove_hw_config(if_qos *rec, if_qos *inst, void *acct)
{
    store_debug(store_cat::trace, "%s - function entry, if_qos %p", __func__,
                static_cast<void *>(rec));
    if (rec == nullptr) {
        store_error(TR_REMOVE, 0, 0, "%s - NULL if_qos input", __func__);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = remove_hw(rec, inst, acct);
    store_debug(store_cat::trace, "%s - function exit: returns %d", __func__, int(rc));
    return rc;
}

// Releases the classes or this sharer's scratch, then the instance membership, then the record's
// own allocations. It carries on after failures and returns the first one. With free_rec zero the
// record survives, emptied, and stays the caller's; with any other value the pointer is dead on
// return, even when an error is returned.
qos_rc qos_ea_free_policy_mem(if_qos *rec, if_qos *inst, uint32_t free_rec)
{
    store_debug(store_cat::trace, "%s - function entry, if_qos %p", __func__,
                static_cast<void *>(rec));
    if (rec == nullptr) {
        store_error(TR_FREE, 0, 0, "%s - NULL input", __func__);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc result = QOS_EA_OK;
    if (is_owner(rec)) {
        store_debug(store_cat::caps, "%s - not shared policy, or shared and last", __func__);
        qos_rc rc = qos_util_free_policy(&rec->class_list);
        if (rc != QOS_EA_OK) {
            store_error(TR_FREE, rec->ifh, rc, "%s - util free policy failed", __func__);
            result = rc;
        }
        // Done even when freeing the policy failed, so that a kept record never points at classes
        // that may be gone. The zero count matches the empty list for later loops over the
        // classes.
        queue_init(&rec->class_list, QOS_EA_WALK_QUEUE_LIMIT);
        rec->num_classes = 0;
        (void)qos_ea_chkpt_delete_if_qos(rec);
        // The checkpoint record is gone, so the old id must not be used to reach it again.
        rec->recid = 0;
        if (is_spi(rec) && inst != nullptr)
            (void)qos_ea_chkpt_delete_if_qos(inst);
    } else {
        store_debug(store_cat::caps, "%s - shared policy and not last", __func__);
        // This record's own tree, in a list of its own.
        qos_class_list classes;
        // The shared classes themselves stay for the other users; only the scratch attached to
        // this record's view of them is released. If the list cannot be built, that release is
        // skipped and the rest continues.
        if (qos_util_extract_class_info(rec, &classes) == QOS_EA_OK)
            for (uint32_t i = 0; i < rec->num_classes; i++)
                qos_util_free_tmp(classes[i]);
        (void)qos_ea_chkpt_delete_if_qos(rec);
        rec->recid = 0;
    }
    if (is_spi(rec)) {
        uint32_t last = 0;
        // Needs the instance id, so it comes before the fields below are cleared. Only the low
        // byte of each ul id is passed: 0x105 goes in as 0x05.
        qos_rc rc = instance_manager_remove_subint(rec->instance_id, rec->ul_id & 0xff,
                                                   rec->base_ul_id & 0xff, rec->dir, &last);
        if (rc != QOS_EA_OK) {
            store_error(TR_FREE, rec->ifh, rc, "%s - instance_manager_remove_subint() failed %d",
                        __func__, int(rc));
            keep_first(&result, rc);
        }
        // Clearing the type makes is_spi() false from here on, so a kept record no longer counts
        // as a sharer. The class list is emptied too, which for a sharer that was not the owner
        // detaches it from classes it did not free.
        rec->instance_type = 0;
        rec->instance_id = 0;
        rec->instance_count = 0;
        rec->first_instance = 0;
        queue_init(&rec->class_list, QOS_EA_WALK_QUEUE_LIMIT);
    }
    free(rec->radius_policy_name);
    rec->radius_policy_name = nullptr;
    free_acct_lists(rec);
    if (free_rec) {
        // A port's shaper record may still list the subscribers of sub-interfaces without a
        // policy: the table goes with the record, the subscribers' records stay.
        if (hash_table *subscribers = rec->subscriber_hash) {
            (void)hash_delete(subscribers, 0);
            rec->subscriber_hash = nullptr;
        }
        // Everything that still reads the record, including the search of the deferred deletions,
        // has to come before the free below.
        qos_util_free_if_qos_tmp(rec);
        // A deletion still queued for it would find a later record of the interface. Only a
        // record marked for one, or a placeholder parent (whose deletion may be queued
        // unmarked), is looked for: the list's own deletions clear the mark first, so freeing
        // many records through it does not walk it again for each.
        if (rec->flags & (IF_QOS_FLAG_DELETE_DEFERRED | IF_QOS_FLAG_DUMMY_PARENT))
            qos_ea_defer_cancel_delete(rec);
        free(rec);
    }
    store_debug(store_cat::trace, "%s - function exit: returns %d", __func__, int(result));
    return result;
}

// Gives back the reference the record holds on the downloaded policy. During a modify nothing is
// released and OK is returned, a check made even before the one for null.
qos_rc qos_ea_free_client_policy(if_qos *rec)
{
    store_debug(store_cat::trace, "%s - function entry", __func__);
    if (qos_ea_state_is_modify_in_progress())
        return QOS_EA_OK;
    if (rec == nullptr) {
        store_error(TR_FREE, 0, 0, "%s - NULL input", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Only 0 and 1 are accepted, since the direction is copied straight into the target's caps.
    if (rec->dir > 1) {
        store_error(TR_FREE_BAD_DIR, rec->ifh, rec->dir, "%s - bad direction %d", __func__,
                    int(rec->dir));
        return QOS_EA_ERR_INVALID;
    }
    qos_target target{};
    target.type = 0;
    target.ifh = rec->ifh;
    target.caps = rec->dir;
    char err[256] = {};
    // The RADIUS name wins when the record has one. The pointer is borrowed from the record, so
    // this call must come before qos_ea_free_policy_mem frees that name.
    const char *name = rec->radius_policy_name ? rec->radius_policy_name : rec->policy_name;
    // The version the record runs; a record whose handle no download of its name answers (one
    // it shares with another record) gives back the name's oldest reference, as before.
    int rc = rec->policy_handle ? qos_client_free_policy_hd(name, rec->policy_handle, &target, err)
                                : int(QOS_RC_NOT_FOUND);
    // Reached by two paths: a record with handle 0, which starts out as not found, and a handle
    // the client does not know. Any other error is returned without trying by name.
    if (rc == int(QOS_RC_NOT_FOUND))
        rc = qos_client_free_policy(name, &target, err);
    if (rc != 0) {
        store_error(TR_FREE, rec->ifh, uint32_t(rc), "%s - qos client free policy failed",
                    __func__);
        return qos_rc(rc);
    }
    store_debug(store_cat::trace, "%s - function exit: returns %d", __func__, 0);
    return QOS_EA_OK;
}

// Tears down a placeholder completely: each failure is logged and the next step still runs, so rec
// is always freed and the caller must drop its pointer. The record leaves the store before the
// free, so that a lookup cannot return freed memory, and its ifh and dir are used for the members
// while it still exists.
void remove_dummy_if_qos(if_qos *rec)
{
    if (rec == nullptr)
        return;
    if (qos_ea_free_client_policy(rec) != QOS_EA_OK)
        store_error(TR_FREE, rec->ifh, 0, "%s - free client policy for dummy if qos failed",
                    __func__);
    if (qos_util_remove_if_qos(rec) != QOS_EA_OK)
        store_error(TR_FREE, rec->ifh, 0, "%s - Remove dummy if qos failed", __func__);
    dummy_if_qos_forget_members(rec->ifh, rec->dir);
    qos_util_free_if_qos_tmp(rec);
    free(rec);
}

// Retires an instance record that has no users left. Unlike the placeholder removal, it stops at
// the first failure and leaves the steps already done undone by nobody. The structure itself is
// not freed here, so it remains the caller's.
qos_rc qos_ea_delete_dangling_instance_if_qos(if_qos *inst)
{
    if (inst == nullptr)
        return QOS_EA_OK;
    store_debug(store_cat::misc, "%s - remove dangling instance if_qos, id 0x%x, count %d",
                __func__, unsigned(inst->instance_id), int(inst->instance_count));
    // A non-zero count means sub-interfaces still use the instance, and its classes must not be
    // freed under them.
    if (inst->instance_count != 0) {
        store_error(TR_FREE_INSTANCE_COUNT, inst->instance_id, inst->instance_count,
                    "%s - instance if_qos in delete queue with count > 0", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Taken out of the store first, so that no lookup finds the record while its classes are being
    // freed.
    qos_rc rc = qos_util_remove_if_qos(inst);
    if (rc != QOS_EA_OK) {
        store_error(TR_FREE_INSTANCE, inst->instance_id, rc,
                    "%s - qos_ea_remove_if_qos_() fails for instance if_qos %p %s", __func__,
                    static_cast<void *>(inst), cerr_strerror(rc));
        return rc;
    }
    rc = qos_util_free_policy(&inst->class_list);
    if (rc != QOS_EA_OK) {
        store_error(TR_FREE_INSTANCE, inst->instance_id, rc,
                    "%s - qos_util_free_policy() fails for instance if_qos %p, %s", __func__,
                    static_cast<void *>(inst), cerr_strerror(rc));
        return rc;
    }
    rc = qos_ea_chkpt_delete_if_qos(inst);
    if (rc != QOS_EA_OK) {
        store_error(TR_FREE_INSTANCE, inst->instance_id, rc,
                    "%s - qos_ea_chkpt_delete_if_qos() fails %s", __func__, cerr_strerror(rc));
        return rc;
    }
    // Set only after the zero check has passed. From here on another call with this record is
    // refused by that check.
    inst->instance_count = 1;
    uint32_t last = 0;
    rc = instance_manager_remove_subint(inst->instance_id, inst->ul_id & 0xff,
                                        inst->base_ul_id & 0xff, inst->dir, &last);
    if (rc != QOS_EA_OK) {
        store_error(TR_FREE_INSTANCE, inst->instance_id, rc,
                    "%s - instance_manager_remove_subint() fails %s", __func__, cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

// Ends a sub-interface's use of a port fragment: the first class of sub that refers to one names
// the element, its user count drops, and the traffic counted so far is kept in the element's
// history and checkpointed. Only that first class is handled.
void qos_ea_update_parent_sfrag_info(if_qos *sub, if_qos *port, bsdb *db, if_qos *stats_rec)
{
    if (db == nullptr) {
        store_error(TR_FREE, 0, 0, "%s - bsdb is NULL, unexpected, gracefully returning", __func__);
        return;
    }
    class_info *ref = nullptr;
    if (sub != nullptr)
        for (class_info *ci = static_cast<class_info *>(sub->class_list.qhead); ci; ci = ci->link)
            if (ci->sfrag_info == SFRAG_REFERS) {
                ref = ci;
                break;
            }
    // This case gets its own message and then also falls into the general check below, which
    // returns.
    if (ref != nullptr && db->sfrag_array == nullptr)
        store_error(TR_FREE, sub->ifh, 0, "%s - Err: port bsdb sfrag_array is NULL", __func__);
    // The array has one element per class of the port's policy: an index beyond it, or a port
    // without its record, names no fragment.
    if (ref == nullptr || db->sfrag_array == nullptr || port == nullptr ||
        ref->parent_walk_idx >= port->num_classes) {
        store_error(TR_FREE, sub ? sub->ifh : 0, 0,
                    "%s - Parent if qos is NULL or subif-policy refers to a fragment but "
                    "port-policy does not have it",
                    __func__);
        return;
    }
    // The index is in range by now: with 4 classes on the port, 0 to 3 are accepted and 4 has been
    // turned away.
    bsdb_sfrag_elem *elem = &db->sfrag_array[ref->parent_walk_idx];
    // The guard keeps the count at zero instead of letting it wrap or go negative when there are
    // more releases than users.
    if (elem->user_count > 0)
        elem->user_count--;
    store_debug(store_cat::caps,
                "%s - Updated parent uc: %d for subif sfrag class w_idx: %d parent_w_idx: %d",
                __func__, int(elem->user_count), int(ref->walk_idx), int(ref->parent_walk_idx));
    // Runs before the history is read, so that the values logged and saved below include this
    // sub-interface's traffic. Without a separate statistics record, sub itself is the source.
    qos_ea_stats_collection_sfrag_referred(stats_rec ? stats_rec : sub, elem);
    store_debug(store_cat::caps,
                "%s - Queue history Parent qos_ifh 0x%llx  conform_pkts %llu exceed_stats %llu "
                "tail_drop %llu",
                __func__, static_cast<unsigned long long>(port->qos_ifh),
                static_cast<unsigned long long>(elem->history[2]),
                static_cast<unsigned long long>(elem->history[4]),
                static_cast<unsigned long long>(elem->history[0]));
    // The history keeps drops in 0-1, transmitted in 2-3 and exceeded in 4-5, the slots the
    // restore (chkpt_replay) reads each field back into.
    qos_ea_sfrag_rh_fields f{};
    f.name = elem->name;
    f.node_handle = elem->node_handle;
    f.conform_pkts = elem->history[2];
    f.conform_bytes = elem->history[3];
    f.exceed_pkts = elem->history[4];
    f.exceed_bytes = elem->history[5];
    f.tail_drop_pkts = elem->history[0];
    f.tail_drop_bytes = elem->history[1];
    // The element is identified by the port's qos_ifh and the fragment's index. The record id is
    // passed by address, so the save works on the id kept in the element. A failed save is only
    // logged: the count and history in memory stay updated.
    qos_rc rc = qos_ea_chkpt_save_port_bsdb_sfrag_rh(port->qos_ifh, ref->parent_walk_idx, &f,
                                                     &elem->chkpt_recid);
    if (rc != QOS_EA_OK)
        store_error(TR_FREE_SFRAG_SAVE, port->qos_ifh, rc, "%s - Failed to save chkpoint data %s",
                    __func__, cerr_strerror(rc));
    store_debug(store_cat::caps, "%s - Update subif stats to parent and chkpointed", __func__);
}
