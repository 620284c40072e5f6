// PWHE aggregate shapers in the traffic manager: real and dummy shapers added, re-programmed and
// removed (engine operations 17, 18, 19) with their checkpoint records and statistics-id maps,
// the sub-interfaces re-resolved at a shaper's rate, and the release of a pin-down member's use.
#include "agent/changes/qos_ea_pwhe_shaper.h"

#include <cstdlib>
#include <cstring>

#include "agent/changes/qos_ea_pwhe_bw.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/intf_query.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/hardware/qos_ea_pwhe_shaper_result.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/statistics/qos_ea_ifh_statsid_map.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bng.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/policy_records.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/intf_kind.h"
#include "platform/hal/hal.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"

namespace
{

// Error trace points (the aggregate shapers' numbering).
constexpr uint32_t TR_HAL = 0x900291;   // (operation, step, rc)
constexpr uint32_t TR_DUMMY = 0x900293; // (ifh, rc)
constexpr uint32_t TR_ADD = 0x900294;   // (qos_ifh, rc)

// Every hardware failure leaves a trace record naming the operation.
void trace_hal_failure(const char *op, uint32_t pwhe_ifh, uint32_t mbr_ifh, qos_rc rc)
{
    store_err_strace(TR_HAL, op, "tsr_hal_wrapper_engine_op", rc);
    store_debug(store_cat::error,
                "%s - tsr_hal_wrapper_engine_op() for %s pwhe_ifh:0x%x ul_ifh:0x%x rc:%s",
                "pwhe_agg_shaper", op, pwhe_ifh, mbr_ifh, cerr_strerror(rc));
}

// Deletes a shaper's statistics-id map. A map the library does not hold (a shaper rebuilt at
// restart before its map was recreated) is nothing to delete: the refusal is only logged, so
// that it cannot keep the shaper in the hardware for ever.
qos_rc delete_statsid_map(const pwhe_agg_shaper_info *info)
{
    qos_rc rc = qos_ea_delete_pwhe_agg_shaper_statsid_map(info);
    if (rc == QOS_RC_NOT_FOUND) {
        store_debug(store_cat::pwhe, "%s - no statsid map for qos_ifh 0x%llx", __func__,
                    static_cast<unsigned long long>(info->qos_ifh));
        return QOS_EA_OK;
    }
    return rc;
}

} // namespace

// Acts only on a dummy: a null member, a member with no shaper or one whose shaper belongs to a
// policy returns success untouched. The statistics map and the hardware shaper go first, as their
// failure ends the call with the record still in place. The table record, checkpoint and memory
// follow once the hardware has let go.
qos_rc qos_ea_remove_dummy_pwhe_agg_shaper(pin_down_mbr *mbr, pwhe_db_t *db)
{
    if (mbr == nullptr || mbr->agg_shaper_info == nullptr || !mbr->agg_shaper_info->is_dummy)
        return QOS_EA_OK;
    pwhe_agg_shaper_info *info = mbr->agg_shaper_info;
    // The entry serves the log lines alone here, so a null one is accepted and shown as interface
    // 0.
    uint32_t pwhe_ifh = db ? db->pwhe_ifh : 0;
    qos_rc rc = delete_statsid_map(info);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_ea_delete_pwhe_agg_shaper_statsid_map failed for pwhe_ifh:0x%x "
                    "ul_ifh:0x%x rc:%s",
                    __func__, pwhe_ifh, mbr->pindown_mbr_ifh, cerr_strerror(rc));
        return rc;
    }
    agg_shaper_remove_request req{};
    req.qos_ifh = info->qos_ifh;
    req.port = info->port;
    // The request's field sets the number of bytes copied, so the handle kept in the info must be
    // at least that long.
    std::memcpy(&req.hal_handle, info->hal_handle, sizeof(req.hal_handle));
    uint32_t resp = 0;
    rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_REMOVE, &req, &resp);
    if (rc != QOS_EA_OK) {
        trace_hal_failure("agg_shaper_remove", pwhe_ifh, mbr->pindown_mbr_ifh, rc);
        // The shaper stays, with its map, for the next try.
        (void)qos_ea_create_pwhe_agg_shaper_statsid_map(info, 0);
        return rc;
    }
    // The hardware shaper is gone from here on, so a refused table removal is logged and the rest
    // of the cleanup still runs. Returning early would leave an info that names a shaper no longer
    // there.
    rc = qos_ea_pwhe_agg_shaper_hash_remove(info->qos_ifh);
    if (rc != QOS_EA_OK)
        store_error(TR_PWHE_AGG_HASH, info->qos_ifh, rc,
                    "%s - qos_ea_pwhe_agg_shaper_hash_remove qos_ifh: 0x%llx  failed: %x (%s)",
                    __func__, static_cast<unsigned long long>(info->qos_ifh), rc,
                    cerr_strerror(rc));
    (void)qos_ea_chkpt_delete_pwhe_agg_shaper(&info->recid);
    // The checkpoint deletion above takes its record id from inside the info, so the memory can be
    // freed only after it.
    free(info);
    mbr->agg_shaper_info = nullptr;
    return QOS_EA_OK;
}

namespace
{

// Only directions 0 and 1 have a configured mode. Another value reads as disabled instead of
// indexing past the table.
uint32_t coexist_of(uint32_t dir)
{
    return dir <= 1 ? pwhe_coexist_cfg[dir] : PWHE_COEXIST_DISABLED;
}

// Gives null both for an empty slot and for an id beyond the slot array, so callers need one null
// check and no range check of their own.
pin_down_mbr *slot_member(const pwhe_db_t *db, uint16_t ul_id)
{
    return ul_id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[ul_id] : nullptr;
}

// The entry of an aggregate-shaper record: the one its results pass stored, else the search's.
qos_rc entry_of(const char *fn, if_qos *ifq, pwhe_db_t **db)
{
    *db = qos_ea_pwhe_db_of_if_qos_tmp(ifq);
    if (*db != nullptr)
        return QOS_EA_OK;
    // The search runs only when the record has no stored entry. A search that reports success but
    // yields no entry is turned into an invalid-argument code below, so a caller that sees success
    // may use the entry without a null check.
    qos_rc rc = qos_ea_pwhe_db_search(ifq->ifh, ifq->dir, db);
    if (rc != QOS_EA_OK || *db == nullptr) {
        store_debug(store_cat::error,
                    "%s - qos_ea_pwhe_db_search: ifh: 0x%x dir: %d pwhe_db: %p rc: 0x%x (%s)", fn,
                    ifq->ifh, ifq->dir, static_cast<void *>(*db), rc, cerr_strerror(rc));
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// Sends the operation and traces a refusal under `name`. The two interface handles go into that
// trace only and have no effect on the request.
qos_rc engine_op(uint32_t op, void *req, void *resp, const char *name, uint32_t pwhe_ifh,
                 uint32_t mbr_ifh)
{
    qos_rc rc = tsr_hal_wrapper_engine_op(op, req, resp);
    if (rc != QOS_EA_OK)
        trace_hal_failure(name, pwhe_ifh, mbr_ifh, rc);
    return rc;
}

// Operation 19 for a shaper of `qos_ifh` on `port`.
qos_rc hal_remove(uint64_t qos_ifh, uint32_t port, const uint8_t *hal_handle, uint32_t pwhe_ifh,
                  uint32_t mbr_ifh)
{
    agg_shaper_remove_request req{};
    req.qos_ifh = qos_ifh;
    req.port = port;
    std::memcpy(&req.hal_handle, hal_handle, sizeof(req.hal_handle));
    uint32_t resp = 0;
    return engine_op(TSR_HAL_OP_AGG_SHAPER_REMOVE, &req, &resp, "agg_shaper_remove", pwhe_ifh,
                     mbr_ifh);
}

// Operation modify for a member's shaper, built from its record; the shaper keeps the key it was
// made with (a dummy's own, when the policy took a dummy over). `removing` asks for the shaper a
// removed policy leaves behind for queuing subscribers.
qos_rc hal_modify(if_qos *ifq, const pwhe_agg_shaper_info *info, uint32_t removing,
                  uint32_t xs_ratio_valid, uint32_t pwhe_ifh, agg_shaper_response *resp)
{
    // The request is filled from the interface record first, and the key and port are then
    // overwritten from the shaper's info. The reverse order would let the fill replace the key of
    // a shaper that was made as a dummy, whose key is not the interface's own.
    agg_shaper_cfg_request req{};
    qos_rc rc = qos_ea_fill_cfg_agg_shaper_request_from_ifqos(
        ifq, removing, xs_ratio_valid, &req, ifq->intf_kbps_configured, info->hal_handle, nullptr);
    if (rc != QOS_EA_OK)
        return rc;
    req.qos_ifh = info->qos_ifh;
    req.port = info->port;
    return engine_op(TSR_HAL_OP_AGG_SHAPER_MODIFY, &req, resp, "agg_shaper_mod", pwhe_ifh,
                     ifq->ul_ifh);
}

// Writes the shaper's current fields under its record id. The info must already hold its final
// key, port, rate and handle, since the checkpoint is built from them here.
qos_rc save_chkpt(const pwhe_db_t *db, const pin_down_mbr *m, uint16_t ul_id,
                  pwhe_agg_shaper_info *info)
{
    qos_ea_pwhe_agg_shaper_fields f{info->qos_ifh,    info->is_dummy,       info->port,
                                    info->shape_rate, info->xs_ratio_valid, info->hal_handle};
    uint64_t recid = info->recid;
    qos_rc rc = qos_ea_chkpt_save_pwhe_agg_shaper(db->pwhe_ifh, m->pindown_mbr_ifh, db->dir, ul_id,
                                                  &f, &recid);
    // The id is stored back before the result is looked at. A save that made a record and then
    // failed thus still leaves its id in the info, which undo_new_shaper tests to delete that
    // record.
    info->recid = recid;
    if (rc != QOS_EA_OK)
        store_error(TR_PWHE_AGG_CHKPT, db->pwhe_ifh, rc,
                    "%s - ERROR chkpt_save agg_shaper pwhe_ifh: 0x%x mbr_ifh: 0x%x dir: %u ul_id: "
                    "%u rc: 0x%x (%s)",
                    "pwhe_agg_shaper", db->pwhe_ifh, m->pindown_mbr_ifh, db->dir, ul_id, rc,
                    cerr_strerror(rc));
    return rc;
}

// The statistics map of a shaper just made (operation 17), its counters zeroed: the traffic
// manager hands the shaper's queues freed statistics ids, which keep what they counted for their
// last holder (an interface's policy detached before), where a fresh card's start at 0. A map made
// again over a shaper that stays (a removal undone) is not zeroed.
qos_rc create_new_shaper_map(const pwhe_agg_shaper_info *info)
{
    qos_rc rc = qos_ea_create_pwhe_agg_shaper_statsid_map(info, 0);
    // The counters are found by the shaper's key through the new map, so they are zeroed only once
    // that map exists.
    if (rc == QOS_EA_OK)
        qos_ea_zero_new_map_counters(info->qos_ifh, "pwhe agg shaper");
    return rc;
}

void delete_chkpt(pwhe_agg_shaper_info *info)
{
    // The id passes through a local copy and is written back, so the info holds whatever the
    // deletion leaves in it. The result is dropped because callers are already tearing the shaper
    // down.
    uint64_t recid = info->recid;
    (void)qos_ea_chkpt_delete_pwhe_agg_shaper(&recid);
    info->recid = recid;
}

// What a shaper creation (operation 17) has put in place so far, for its undo.
struct new_shaper {
    // Must be set before the structure is used: both the publishing and the undo reach the slot
    // array and the interface handle through it.
    pwhe_db_t *db;
    uint16_t ul_id;
    // Null until take_member_and_info succeeds, which tells the undo that there is no info, member
    // or slot to clean up.
    pin_down_mbr *mbr;
    bool new_mbr;   // the member was made for the shaper
    bool in_slot;   // ... and stored in its slot
    bool in_table;  // the table record was added
    bool has_stats; // the statistics-id map was made
    // Key, port and handle are kept here as well as in the info, because the hardware shaper
    // exists before the info does and is removed after the info is freed.
    uint64_t qos_ifh;
    uint32_t port;
    uint8_t hal_handle[PWHE_AGG_HAL_HANDLE_BYTES];
};

// Undoes a creation in reverse: statistics map, checkpoint, table record, info, member, and the
// hardware shaper itself.
void undo_new_shaper(new_shaper *n)
{
    // Null when the creation failed before a member and info were in hand. The steps that need the
    // info are then skipped and only the hardware shaper is removed.
    pwhe_agg_shaper_info *info = n->mbr ? n->mbr->agg_shaper_info : nullptr;
    // The map and checkpoint deletions read the info, so both come before it is freed below.
    if (n->has_stats && info)
        (void)qos_ea_delete_pwhe_agg_shaper_statsid_map(info);
    if (info && info->recid != 0) // also a record made by a save that then failed
        delete_chkpt(info);
    if (n->in_table)
        (void)qos_ea_pwhe_agg_shaper_hash_remove(n->qos_ifh);
    // A member that was there before loses only the info made for this shaper. The member itself
    // stays in its slot with its other state.
    if (n->mbr) {
        free(n->mbr->agg_shaper_info);
        n->mbr->agg_shaper_info = nullptr;
    }
    if (n->new_mbr) {
        // The slot is cleared before the member is freed, so the entry never points at released
        // memory.
        if (n->in_slot)
            n->db->pin_down_mbrs[n->ul_id] = nullptr;
        free(n->mbr);
        n->mbr = nullptr;
    }
    // The hardware is undone last from the copies in `n`, as the info is gone by now. The member
    // handle is passed as 0 because it is used for tracing alone.
    qos_rc rc = hal_remove(n->qos_ifh, n->port, n->hal_handle, n->db->pwhe_ifh, 0);
    if (rc != QOS_EA_OK)
        store_error(TR_ADD, n->qos_ifh, rc, "%s - undo of agg shaper qos_ifh 0x%llx failed: %s",
                    __func__, static_cast<unsigned long long>(n->qos_ifh), cerr_strerror(rc));
}

// Finds or makes the slot's member and hangs a new cleared info on it; 12 when either cannot
// be allocated (nothing made then).
qos_rc take_member_and_info(new_shaper *n, uint32_t mbr_ifh)
{
    // The slot id indexes the array directly here, so the caller must have checked it against
    // PWHE_MAX_PINDOWN.
    n->mbr = n->db->pin_down_mbrs[n->ul_id];
    if (n->mbr == nullptr) {
        store_debug(store_cat::pwhe, "%s - alloc pindown ifh: 0x%x ul_id: %d", __func__, mbr_ifh,
                    n->ul_id);
        // The zeroed allocation starts the new member with no queuing subscribers and no shaper.
        n->mbr = static_cast<pin_down_mbr *>(calloc(1, sizeof(pin_down_mbr)));
        if (n->mbr == nullptr) {
            store_debug(store_cat::error, "%s - calloc pin_down_mbr failed", __func__);
            return 12;
        }
        n->mbr->pindown_mbr_ifh = mbr_ifh;
        n->new_mbr = true;
    }
    auto *info = static_cast<pwhe_agg_shaper_info *>(calloc(1, sizeof(pwhe_agg_shaper_info)));
    if (info == nullptr) {
        store_debug(store_cat::error, "%s - calloc agg shaper failed", __func__);
        if (n->new_mbr)
            free(n->mbr);
        // Cleared for a member that already existed too. The undo then leaves that member alone
        // and goes straight to the hardware shaper.
        n->mbr = nullptr;
        n->new_mbr = false;
        return 12;
    }
    // The pointer is overwritten without freeing an old one, so this may run only for a member
    // that has no shaper. Both creators check that first.
    n->mbr->agg_shaper_info = info;
    return QOS_EA_OK;
}

// Stores the member in its slot and adds the table record of `qos_ifh`.
qos_rc publish_new_shaper(new_shaper *n, const char *fn, uint32_t mbr_ifh)
{
    // For a member that already existed this stores the same pointer again. `in_slot` is set in
    // that case too, but the undo empties the slot only when the member is also new.
    n->db->pin_down_mbrs[n->ul_id] = n->mbr;
    n->in_slot = true;
    qos_rc rc = qos_ea_pwhe_agg_shaper_hash_add(n->qos_ifh, n->db, n->mbr, n->ul_id);
    if (rc != QOS_EA_OK) {
        store_error(TR_PWHE_AGG_HASH, n->qos_ifh, rc,
                    "%s - qos_ea_pwhe_agg_shaper_hash_add qos_ifh: 0x%llx pw_ifh: 0x%x ul_ifh: "
                    "0x%x  dir: %u ul_id: %u failed: %x (%s)",
                    fn, static_cast<unsigned long long>(n->qos_ifh), n->db->pwhe_ifh, mbr_ifh,
                    n->db->dir, n->ul_id, rc, cerr_strerror(rc));
        return rc;
    }
    // Set only after the add succeeded, so the undo does not try to remove a record that was never
    // added.
    n->in_table = true;
    return QOS_EA_OK;
}

// The composed `qos_ifh` of a dummy shaper.
uint64_t dummy_qos_ifh(uint16_t pwhe_uidb_index, uint16_t sub_uidb_index, uint32_t dir,
                       uint32_t channel_id, uint32_t port)
{
    // The entry's index fills bits 0 to 15, the sub-interface's bits 16 to 31, the direction bit
    // 39, the channel starts at bit 40 and the chip at bit 51; bits 36, 37 and 44 are fixed.
    // Indexes 0x12 and 0x34, direction 1, channel 2 and chip 0 give 0x12b000340012. The casts to
    // 64 bits come before the shifts, which would otherwise overflow 32 bits.
    return uint64_t(pwhe_uidb_index) | (uint64_t(sub_uidb_index) << 16) | (1ull << 36) |
           (1ull << 37) | (uint64_t(dir & 1) << 39) | (uint64_t(channel_id) << 40) | (1ull << 44) |
           (uint64_t(qos_ea_get_ifh_chip_id(port)) << 51);
}

// Direction 1 takes the egress index and every other value the ingress one.
qos_rc pwhe_uidb_index(uint32_t ifh, uint32_t dir, uint16_t *out)
{
    return dir == 1 ? ifh_2_egress_uidb_index(ifh, out) : ifh_2_ingress_uidb_index(ifh, out);
}

// Stands for a bandwidth change that brings no subscriber parameters of its own: the walks over
// the sub-interfaces are given this all-zero set.
bng_params cleared_bng_params()
{
    bng_params p;
    std::memset(&p, 0, sizeof(p));
    return p;
}

} // namespace

// ---- Dummy shaper -------------------------------------------------------------------------

qos_rc qos_ea_check_n_create_dummy_pwhe_agg_shaper(pwhe_db_t *db, if_qos *ifq)
{
    // The hardware shaper is made first, because its handle is needed in the info. The member,
    // table record, checkpoint and statistics map then follow in that order. A failure in one of
    // these undoes whatever had been put in place, so the caller finds either a complete dummy or
    // none.
    if (db == nullptr || ifq == nullptr)
        return QOS_EA_ERR_INVALID;
    uint32_t queuing = (ifq->intf_flags & IF_QOS_INTF_OUTPUT_STATS) ? 1 : 0;
    store_debug(store_cat::pwhe,
                "%s - sub_intf: 0x%x ul_ifh: 0x%x dir: %d coexist_cfg: %d is_queuing: %d", __func__,
                ifq->ifh, ifq->ul_ifh, ifq->dir, coexist_of(ifq->dir), queuing);
    // A dummy is wanted only where the direction's mode is queuing and this sub-interface queues.
    // Otherwise success is returned with nothing made, so callers can call this without checking
    // first.
    if (coexist_of(ifq->dir) != PWHE_COEXIST_QUEUING || !queuing)
        return QOS_EA_OK;
    if (ifq->ul_id >= PWHE_MAX_PINDOWN)
        return QOS_EA_ERR_INVALID;
    // One shaper per member is enough, so the next queuing sub-interface on the same member finds
    // it here and makes nothing.
    if (qos_ea_pwhe_pindown_has_agg_shaper(db->pin_down_mbrs[ifq->ul_id]))
        return QOS_EA_OK;

    uint32_t channel = 0;
    qos_rc rc = ifh_2_channel_id(ifq->ul_ifh, &channel);
    if (rc != QOS_EA_OK) {
        store_error(TR_DUMMY, ifq->ul_ifh, rc, "%s - ifh_2_channel_id() failed rc %s", __func__,
                    cerr_strerror(rc));
        return rc;
    }
    uint16_t pwhe_uidb = 0;
    rc = pwhe_uidb_index(db->pwhe_ifh, ifq->dir, &pwhe_uidb);
    if (rc != QOS_EA_OK) {
        store_error(TR_DUMMY, db->pwhe_ifh, rc, "%s - qos_ea_get_uidb_index failed rc: 0x%x (%s)",
                    __func__, rc, cerr_strerror(rc));
        return rc;
    }
    new_shaper n{};
    n.db = db;
    n.ul_id = ifq->ul_id;
    // The index of the sub-interface that asked first becomes part of the key. The key cannot be
    // rebuilt from another sub-interface later, so each later operation takes it from the info.
    n.qos_ifh = dummy_qos_ifh(pwhe_uidb, ifq->uidb_index, ifq->dir, channel, ifq->port);
    n.port = ifq->port;

    // Fields left at zero ask for no shape rate and no excess share. Only the member's bandwidth
    // is given.
    agg_shaper_cfg_request req{};
    req.qos_ifh = n.qos_ifh;
    req.port = ifq->port;
    req.mode = 1;
    req.dir = ifq->dir != 0;
    req.bw_kbps = ifq->intf_kbps_configured;
    agg_shaper_response resp{};
    rc = engine_op(TSR_HAL_OP_AGG_SHAPER_ADD, &req, &resp, "dummy_agg_shaper_add", db->pwhe_ifh,
                   ifq->ul_ifh);
    // Nothing has been made yet at this point, so there is nothing to undo.
    if (rc != QOS_EA_OK)
        return rc;
    // Copied at once, since the undo needs the handle even when the allocation just below fails.
    std::memcpy(n.hal_handle, &resp.hal_handle, sizeof(n.hal_handle));
    store_debug(store_cat::pwhe, "%s - dummy agg shaper created successfully", __func__);

    rc = take_member_and_info(&n, ifq->ul_ifh);
    if (rc == QOS_EA_OK) {
        pwhe_agg_shaper_info *info = n.mbr->agg_shaper_info;
        // Key, port and the dummy mark are set before the steps below, because both the checkpoint
        // and the statistics map are made from the info.
        info->is_dummy = 1;
        info->qos_ifh = n.qos_ifh;
        info->port = n.port;
        rc = qos_ea_update_agg_shaper_info(nullptr, n.mbr, &resp, TSR_HAL_OP_AGG_SHAPER_ADD);
        if (rc != QOS_EA_OK)
            store_debug(store_cat::error,
                        "%s - qos_ea_update_agg_shaper_info() failed for ifh 0x%x ul_ifh 0x%x rc "
                        "0x%x (%s)",
                        __func__, ifq->ifh, ifq->ul_ifh, rc, cerr_strerror(rc));
    }
    // Each step runs only if those before it succeeded, so a failure anywhere falls through to the
    // single undo at the end.
    if (rc == QOS_EA_OK)
        rc = publish_new_shaper(&n, __func__, ifq->ul_ifh);
    if (rc == QOS_EA_OK) {
        rc = save_chkpt(db, n.mbr, n.ul_id, n.mbr->agg_shaper_info);
    }
    if (rc == QOS_EA_OK) {
        rc = create_new_shaper_map(n.mbr->agg_shaper_info);
        if (rc != QOS_EA_OK)
            store_debug(store_cat::error,
                        "%s - statsid map create failed for pwhe agg shaper ifh: 0x%x sub_ifh: "
                        "0x%x rc: 0x%x (%s)",
                        __func__, db->pwhe_ifh, ifq->ifh, rc, cerr_strerror(rc));
        // Set only when the map was made, so the undo does not delete a map that does not exist.
        n.has_stats = rc == QOS_EA_OK;
    }
    if (rc != QOS_EA_OK)
        undo_new_shaper(&n);
    return rc;
}

qos_rc qos_ea_modify_bw_pwhe_dummy_agg_shaper(pwhe_db_t *db, uint32_t mbr_ifh, uint32_t bw_kbps)
{
    if (db == nullptr)
        return QOS_EA_ERR_INVALID;
    pin_down_mbr *m = nullptr;
    uint16_t slot = 0;
    // The member is looked up by its interface handle, as this caller has no slot id to give.
    qos_rc rc = qos_ea_search_pwhe_pindown(mbr_ifh, db, &m, &slot);
    if (rc != QOS_EA_OK)
        return rc;
    // A member with no shaper, or with a policy's shaper, is left alone and counts as success. A
    // policy's shaper has its bandwidth changed by qos_ea_modify_bw_pwhe_agg_shaper_mbr.
    if (m == nullptr || m->agg_shaper_info == nullptr || !m->agg_shaper_info->is_dummy)
        return QOS_EA_OK;
    pwhe_agg_shaper_info *info = m->agg_shaper_info;
    // As the dummy was made: no shape, no excess share, the member's rate as its bandwidth.
    agg_shaper_cfg_request req{};
    req.qos_ifh = info->qos_ifh;
    req.port = info->port;
    req.mode = 1;
    req.dir = db->dir != 0;
    req.bw_kbps = bw_kbps;
    std::memcpy(&req.hal_handle, info->hal_handle, sizeof(req.hal_handle));
    agg_shaper_response resp{};
    rc = engine_op(TSR_HAL_OP_AGG_SHAPER_MODIFY, &req, &resp, "agg_shaper_mod", db->pwhe_ifh,
                   mbr_ifh);
    if (rc != QOS_EA_OK)
        return rc;
    return qos_ea_update_agg_shaper_info(nullptr, m, &resp, TSR_HAL_OP_AGG_SHAPER_MODIFY);
}

// ---- Policy shaper ------------------------------------------------------------------------

namespace
{

// Verifies the sub-interfaces on the member at the shaper's rate and, when any was verified,
// resolves the record's own policy again as a check (into a resolution of its own: the caller's
// stays as it was). The verification lays the others out in lists of their own, so the caller's
// list of this record's classes stands.
qos_rc verify_subints_at_shape_rate(pwhe_db_t *db, if_qos *ifq, uint32_t shape_kbps,
                                    uint32_t agg_bundle)
{
    bng_params params = cleared_bng_params();
    uint32_t count = 0;
    // The last 1 before the bundle flag makes this a pure check: sub-interfaces are tested at the
    // shaper's rate and not updated. A rate that one of them cannot accept is thus refused before
    // the hardware is touched.
    qos_rc rc = qos_ea_process_pwhe_subint_bw_change(db, ifq->dir, ifq->ul_ifh, shape_kbps,
                                                     PWHE_BW_CHANGE_AGG_SHAPER, 1, 1, &params, 1,
                                                     agg_bundle, &count);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_ea_process_pwhe_subint_bw_change verify_only for pwhe_ifh 0x%x "
                    "ul_ifh %x due to agg shaper add shaper rate %d agg_bundle %d rc 0x%x (%s)",
                    __func__, db->pwhe_ifh, ifq->ul_ifh, shape_kbps, agg_bundle, rc,
                    cerr_strerror(rc));
        return rc;
    }
    store_debug(
        store_cat::pwhe,
        "%s - %d sub int validated for agg shape rate %d kbps  on pwhe_ifh 0x%x ul_ifh 0x%x",
        __func__, count, shape_kbps, db->pwhe_ifh, ifq->ul_ifh);
    // With no sub-interface verified, the record's own policy needs no second resolution.
    if (count == 0)
        return QOS_EA_OK;
    uint32_t flags = PWHE_RESOLVER_FLAGS_BASE;
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (ifq->dir == 1 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (agg_bundle)
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    // Lives only for this check and is dropped on return. Of the whole resolution only the return
    // code counts, with the error text going to the log.
    qos_ea_resolution res;
    const resolver_policy_info &info = res.info;
    qos_port_shaper_pair l1 = {0, 0};
    uint32_t ancp = 0;
    // The rate sits at a byte offset inside a raw buffer, so it is copied out instead of being
    // read through a cast pointer that might be misaligned.
    std::memcpy(&ancp, ifq->init_data + INIT_HDR_QOS_BW, sizeof(ancp));
    // The record's own policy is resolved at the interface's configured rate, not at the shaper's
    // rate that the sub-interfaces were checked against.
    rc = qos_resolve_policy(
        ifq->policy_handle, ifq->ifh, {ifq->intf_kbps_configured, QOS_RATE_UNIT_KBPS},
        {ancp, QOS_RATE_UNIT_KBPS}, 0, ifq->dir, &res, flags, &l1, {0, QOS_RATE_UNIT_KBPS},
        {0, QOS_RATE_UNIT_KBPS}, {0, QOS_RATE_UNIT_KBPS}, {0, QOS_RATE_UNIT_KBPS});
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                    "%s policy %snum_cl %d Status: %s",
                    __func__, rc, ifq->intf_kbps_configured, ifq->dir, flags, info.err_str,
                    ifq->policy_name, info.num_cl, cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

} // namespace

// Builds the request, checks the sub-interfaces at the new rate, programs the hardware and only
// then changes the records. A refusal up to and including the hardware operation therefore leaves
// the entry and `ifq` as they were.
qos_rc qos_ea_add_pwhe_agg_shaper_mbr(if_qos *ifq, const qos_ea_resolution *res)
{
    if (ifq == nullptr) {
        store_debug(store_cat::error, "%s - %s called with NULL member_if_qos", __func__, __func__);
        return QOS_EA_ERR_INVALID;
    }
    pwhe_db_t *db = nullptr;
    qos_rc rc = entry_of(__func__, ifq, &db);
    if (rc != QOS_EA_OK)
        return rc;
    if (ifq->ul_id >= PWHE_MAX_PINDOWN)
        return QOS_EA_ERR_INVALID;
    pin_down_mbr *m = db->pin_down_mbrs[ifq->ul_id];
    // The slot's shaper may be a dummy made for queuing subscribers. The policy then takes it over
    // by a modify instead of adding a second shaper on the same member.
    bool modify = qos_ea_pwhe_pindown_has_agg_shaper(m);
    uint32_t op = modify ? TSR_HAL_OP_AGG_SHAPER_MODIFY : TSR_HAL_OP_AGG_SHAPER_ADD;

    const per_class_rate *top = res ? res->record(1) : nullptr;
    // The excess share is dropped only when record 1 exists and has a nonzero
    // `default_wfq_bw_rem`. A value of 20 gives 0, while a value of 0, a missing record or a null
    // resolution gives 1.
    uint32_t excess = top && top->default_wfq_bw_rem != 0 ? 0 : 1;
    uint32_t agg_bundle = qos_ea_pwhe_agg_bundle(ifq);
    agg_shaper_cfg_request req{};
    uint32_t shape = 0;
    rc = qos_ea_fill_cfg_agg_shaper_request_from_ifqos(
        ifq, 0, excess, &req, ifq->intf_kbps_configured,
        modify ? m->agg_shaper_info->hal_handle : nullptr, &shape);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_ea_fill_cfg_agg_shaper_request_from_ifqos  failed rc 0x%x (%s)",
                    __func__, rc, cerr_strerror(rc));
        return rc;
    }
    if (modify) {
        // An existing shaper is named by the key it was made with (a dummy's own).
        req.qos_ifh = m->agg_shaper_info->qos_ifh;
        req.port = m->agg_shaper_info->port;
    }
    // A shape of 0 means the policy sets no rate, so the sub-interfaces have nothing new to fit
    // into. A shape of 50000 has them all checked at 50000 kbps.
    if (shape != 0) {
        rc = verify_subints_at_shape_rate(db, ifq, shape, agg_bundle);
        if (rc != QOS_EA_OK)
            return rc;
    }
    agg_shaper_response resp{};
    rc = engine_op(op, &req, &resp, modify ? "agg_shaper_mod" : "agg_shaper_add", db->pwhe_ifh,
                   ifq->ul_ifh);
    if (rc != QOS_EA_OK)
        return rc;

    // Kept so that a failed creation can put the flags back exactly, including a TM bit that was
    // already set.
    uint8_t old_pgm = ifq->pgm;
    // This bit records that the interface has its shaper in the hardware. The bandwidth change and
    // the removal both do nothing without it.
    ifq->pgm |= IF_QOS_PGM_TM;
    new_shaper n{};
    n.db = db;
    n.ul_id = ifq->ul_id;
    n.qos_ifh = ifq->qos_ifh;
    n.port = ifq->port;
    std::memcpy(n.hal_handle, &resp.hal_handle, sizeof(n.hal_handle));
    // Only a new shaper needs a member, an info and a table record. For an existing one `n`
    // supplies just the slot id and is never undone.
    if (!modify) {
        rc = take_member_and_info(&n, ifq->ul_ifh);
        if (rc == QOS_EA_OK)
            rc = publish_new_shaper(&n, __func__, ifq->ul_ifh);
        // Null when the allocation failed. The error code then skips the steps below that use it.
        m = n.mbr;
    }
    if (rc == QOS_EA_OK) {
        pwhe_agg_shaper_info *info = m->agg_shaper_info;
        // Clearing the mark makes a dummy that was taken over the policy's own, so
        // qos_ea_remove_dummy_pwhe_agg_shaper no longer removes it when the subscribers go.
        info->is_dummy = 0;
        info->shape_rate = shape;
        info->xs_ratio_valid = excess;
        rc = qos_ea_update_agg_shaper_info(ifq, m, &resp, op);
        if (rc != QOS_EA_OK)
            store_debug(store_cat::error,
                        "%s - qos_ea_update_agg_shaper_info() failed for ifh 0x%x ul_ifh 0x%x rc "
                        "0x%x (%s)",
                        __func__, ifq->ifh, ifq->ul_ifh, rc, cerr_strerror(rc));
    }
    // Saved after the info has its new rate, share and mark, since the checkpoint copies them.
    if (rc == QOS_EA_OK) {
        rc = save_chkpt(db, m, n.ul_id, m->agg_shaper_info);
    }
    // A shaper that already existed has its statistics map from when it was made. Making one only
    // for a new shaper also keeps the running counters of the old.
    if (rc == QOS_EA_OK && !modify) {
        rc = create_new_shaper_map(m->agg_shaper_info);
        if (rc != QOS_EA_OK)
            store_debug(store_cat::error,
                        "%s - statsid map create failed for pwhe agg shaper ifh: 0x%x rc: 0x%x "
                        "(%s)",
                        __func__, db->pwhe_ifh, rc, cerr_strerror(rc));
        n.has_stats = rc == QOS_EA_OK;
    }
    // Only a shaper made by this call is taken down. One that was there before stays in the
    // hardware, and the TM bit stays set with it.
    if (rc != QOS_EA_OK && !modify) {
        undo_new_shaper(&n);
        ifq->pgm = old_pgm;
    }
    return rc;
}

qos_rc qos_ea_modify_bw_pwhe_agg_shaper_mbr(if_qos *ifq)
{
    if (ifq == nullptr)
        return QOS_EA_ERR_INVALID;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(ifq->ifh, ifq->dir, &db);
    if (rc != QOS_EA_OK || db == nullptr) {
        store_debug(store_cat::error,
                    "%s - qos_ea_pwhe_db_search: ifh: 0x%x dir: %d pwhe_db: %p rc: 0x%x (%s)",
                    __func__, ifq->ifh, ifq->dir, static_cast<void *>(db), rc, cerr_strerror(rc));
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    // Without a shaper in the hardware there is no bandwidth to change, which counts as success.
    if (!(ifq->pgm & IF_QOS_PGM_TM))
        return QOS_EA_OK;
    pin_down_mbr *m = slot_member(db, ifq->ul_id);
    if (m == nullptr || m->agg_shaper_info == nullptr) {
        store_debug(store_cat::error,
                    m == nullptr ? "%s - %s pindown_mbr is NULL pwhe_ifh 0x%x ul_ifh 0x%x ul_id %d"
                                 : "%s - %s pindown_mbr agg shaper info is NULL pwhe_ifh 0x%x "
                                   "ul_ifh 0x%x ul_id %d",
                    __func__, __func__, db->pwhe_ifh, ifq->ul_ifh, ifq->ul_id);
        return QOS_EA_ERR_INVALID;
    }
    agg_shaper_response resp{};
    // The excess share comes from the info, where the add left it, because no resolution is at
    // hand here to derive it again.
    rc = hal_modify(ifq, m->agg_shaper_info, 0, m->agg_shaper_info->xs_ratio_valid, db->pwhe_ifh,
                    &resp);
    if (rc != QOS_EA_OK)
        return rc;
    rc = qos_ea_update_agg_shaper_info(ifq, m, &resp, TSR_HAL_OP_AGG_SHAPER_MODIFY);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error, "%s - qos_ea_update_agg_shaper_info() failed for ", __func__);
    return rc;
}

// Ends in one of two ways. While queuing subscribers use the member, the shaper stays as a dummy
// without a shape; otherwise it is removed with all its records. Either way the sub-interfaces are
// updated to the rate the main interface leaves them.
qos_rc qos_ea_remove_pwhe_agg_shaper_mbr(if_qos *ifq)
{
    if (ifq == nullptr)
        return QOS_EA_ERR_INVALID;
    pwhe_db_t *db = nullptr;
    qos_rc rc = entry_of(__func__, ifq, &db);
    if (rc != QOS_EA_OK)
        return rc;
    pin_down_mbr *m = slot_member(db, ifq->ul_id);
    if (m == nullptr || m->agg_shaper_info == nullptr) {
        store_debug(store_cat::error, "%s - %s pindown_mbr %p pwhe_ifh 0x%x ul_ifh 0x%x ul_id %d",
                    __func__, __func__, static_cast<void *>(m), db->pwhe_ifh, ifq->ul_ifh,
                    ifq->ul_id);
        return QOS_EA_ERR_INVALID;
    }
    if (!(ifq->pgm & IF_QOS_PGM_TM))
        return QOS_EA_OK;
    pwhe_agg_shaper_info *info = m->agg_shaper_info;
    uint32_t agg_bundle = qos_ea_pwhe_agg_bundle(ifq);
    // Without the policy's shaper the sub-interfaces fall back to the main interface's programmed
    // rate. With a 50000 kbps shaper on an interface programmed at 100000, they are updated to
    // 100000.
    uint32_t new_bw = ifq->intf_kbps_programed;
    bng_params params = cleared_bng_params();
    uint32_t count = 0;

    // Queuing subscribers still need a shaper above them, so the hardware one is modified in place
    // and keeps its key, handle and statistics map.
    if (m->num_q_subs != 0) {
        agg_shaper_response resp{};
        rc = hal_modify(ifq, info, 1, 0, db->pwhe_ifh, &resp);
        if (rc != QOS_EA_OK)
            return rc;
        // The info is turned into that of a dummy before the sub-interfaces are walked. From then
        // on the dummy functions handle this shaper, and it goes when its member's last queuing
        // use does.
        info->xs_ratio_valid = 0;
        info->is_dummy = 1;
        info->shape_rate = 0;
        rc = qos_ea_update_agg_shaper_info(ifq, m, &resp, TSR_HAL_OP_AGG_SHAPER_MODIFY);
        if (rc != QOS_EA_OK)
            return rc;
        // Here the verify-only argument is 0, so the sub-interfaces are really updated.
        rc = qos_ea_process_pwhe_subint_bw_change(db, ifq->dir, ifq->ul_ifh, new_bw,
                                                  PWHE_BW_CHANGE_AGG_SHAPER, 1, 1, &params, 0,
                                                  agg_bundle, &count);
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - qos_ea_process_pwhe_subint_bw_change for pwhe_ifh 0x%x ul_ifh %x "
                        "due to agg shaper remove new bw %d rc 0x%x (%s)",
                        __func__, db->pwhe_ifh, ifq->ul_ifh, new_bw, rc, cerr_strerror(rc));
            return rc;
        }
        store_debug(store_cat::pwhe,
                    "%s - %d sub int bw updated for new bw %d kbps  on pwhe_ifh 0x%x ul_ifh 0x%x",
                    __func__, count, new_bw, db->pwhe_ifh, ifq->ul_ifh);
        return QOS_EA_OK;
    }

    // The map is deleted before anything else changes, so a failure here can return at once with
    // the shaper whole.
    rc = delete_statsid_map(info);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_ea_delete_pwhe_adgg_shaper_statsid_map failed ifh 0x%x member_ifh "
                    "0x%x dir %d rc 0x%x (%s)",
                    __func__, ifq->ifh, ifq->ul_ifh, ifq->dir, rc, cerr_strerror(rc));
        return rc;
    }
    // The shaper counts as a dummy while the sub-interfaces are updated. The mark is taken back
    // below if the walk or the hardware removal fails.
    info->is_dummy = 1;
    // The sub-interfaces leave the shaper's rate before the shaper itself goes. If one cannot be
    // updated, the hardware removal is not attempted.
    rc = qos_ea_process_pwhe_subint_bw_change(db, ifq->dir, ifq->ul_ifh, new_bw,
                                              PWHE_BW_CHANGE_AGG_SHAPER, 1, 1, &params, 0,
                                              agg_bundle, &count);
    if (rc == QOS_EA_OK) {
        store_debug(store_cat::pwhe,
                    "%s - %d sub int bw updated new bw %d kbps  on pwhe_ifh 0x%x ul_ifh 0x%x",
                    __func__, count, new_bw, db->pwhe_ifh, ifq->ul_ifh);
        // The shaper is named by the key it was made with: a dummy's own when the policy took a
        // dummy over.
        rc = hal_remove(info->qos_ifh, info->port, info->hal_handle, db->pwhe_ifh, ifq->ul_ifh);
    } else {
        store_debug(store_cat::error,
                    "%s - qos_ea_process_pwhe_subint_bw_change for pwhe_ifh 0x%x ul_ifh %x due to "
                    "agg shaper remove new bw %d rc 0x%x (%s)",
                    __func__, db->pwhe_ifh, ifq->ul_ifh, new_bw, rc, cerr_strerror(rc));
    }
    // Reached by a failed walk and by a failed hardware removal alike. The TM bit has not been
    // cleared yet, so the removal can be called again.
    if (rc != QOS_EA_OK) {
        // The shaper stays as it was, with its statistics map.
        info->is_dummy = 0;
        (void)qos_ea_create_pwhe_agg_shaper_statsid_map(info, 0);
        return rc;
    }
    ifq->pgm &= uint8_t(~IF_QOS_PGM_TM);
    // The hardware shaper is gone, so this result has its own variable: a failure is logged, the
    // cleanup is finished and the caller still gets success.
    qos_rc hrc = qos_ea_pwhe_agg_shaper_hash_remove(info->qos_ifh);
    if (hrc != QOS_EA_OK)
        store_error(TR_PWHE_AGG_HASH, info->qos_ifh, hrc,
                    "%s - qos_ea_pwhe_agg_shaper_hash_remove qos_ifh: 0x%llx  failed: %x (%s)",
                    __func__, static_cast<unsigned long long>(info->qos_ifh), hrc,
                    cerr_strerror(hrc));
    // Needs the record id held in the info, so it comes before the free.
    delete_chkpt(info);
    free(info);
    m->agg_shaper_info = nullptr;
    return QOS_EA_OK;
}

qos_rc qos_ea_remove_pwhe_pindown(uint32_t mbr_ifh, uint32_t counted, uint32_t queuing,
                                  uint32_t bsdb_ifh, uint32_t bsdb_type, uint32_t dir,
                                  bitlist *pindown_bitlist, uint16_t slot, pwhe_db_t *db)
{
    // Both answers come from dropping the use: whether the member's dummy is now due for removal,
    // and whether this was the last use of the member. Starting at false means neither step runs
    // unless asked for.
    bool dummy_due = false;
    bool last_use = false;
    qos_rc rc = qos_ea_pwhe_pindown_drop_use(mbr_ifh, counted, queuing, pindown_bitlist, slot, db,
                                             &dummy_due, &last_use);
    if (rc != QOS_EA_OK)
        return rc;
    // The dummy goes before the member is released, as its info hangs on that member. If its
    // removal fails, the call returns without the release, and the member still holds the shaper's
    // handle.
    if (dummy_due) {
        rc = qos_ea_remove_dummy_pwhe_agg_shaper(db->pin_down_mbrs[slot], db);
        if (rc != QOS_EA_OK)
            return rc;
    }
    // Other users still hold the member, so it stays in its slot.
    if (!last_use)
        return QOS_EA_OK;
    return qos_ea_pwhe_pindown_release(mbr_ifh, bsdb_ifh, bsdb_type, dir, slot, db);
}

// Add and remove are named actions, and any other value is treated as a bandwidth change. The
// resolution is used by the add alone, so it may be null for the others.
qos_rc qos_ea_pwhe_agg_shaper_mbr_action(uint32_t action, if_qos *ifq, const qos_ea_resolution *res)
{
    if (action == QOS_EA_TM_ADD)
        return qos_ea_add_pwhe_agg_shaper_mbr(ifq, res);
    if (action == QOS_EA_TM_REMOVE)
        return qos_ea_remove_pwhe_agg_shaper_mbr(ifq);
    return qos_ea_modify_bw_pwhe_agg_shaper_mbr(ifq);
}
