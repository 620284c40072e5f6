/*
 * Keeps an index from a shaper's 64-bit qos_ifh to its PWHE interface, direction, slot and member,
 * rebuilds shapers from checkpoint records, and answers policy and rate questions about them. The
 * index holds identifiers, so a lookup goes back through the PWHE table and checks that the slot
 * still has the same member. The replay needs the PWHE entry and its member in place first. The
 * request filler leaves the shape rate in the interface record's depth0_shaper_value, which the
 * reference-bandwidth lookup prefers over port shaper and port speed when that record is the
 * parent.
 */
#include "agent/stores/pwhe_agg_shaper.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_tables.h"
#include "agent/core/intf_query.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/stores/bng.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/policy_records.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "common/class_info.h"
#include "common/intf_kind.h"
#include "platform/hal/hal.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t DB_BUCKETS = 512;
// The key is the 64-bit qos_ifh, 8 bytes. Insert, remove and search must pass the same length, or
// one handle would not hash and compare alike.
constexpr uint16_t KEY_BYTES = 8;

constexpr uint32_t TR_REPLAY = 0x900292; // (pwhe_ifh, rc)

} // namespace

uint32_t qos_ea_pwhe_agg_shaper_db_hash(const void *key, uint16_t key_len)
{
    return hash_calculate_masked<DB_BUCKETS>(key, key_len);
}

// Returns 0 for equal keys, as memcmp does. The key is a single integer without padding, so
// comparing its bytes is exact.
int pwhe_agg_shaper_db_compare_key(const void *a, const void *b, uint16_t key_len)
{
    return std::memcmp(a, b, key_len);
}

// Allocates one index record for the shaper and hands it to the table. After a successful insert
// the record stays allocated until qos_ea_pwhe_agg_shaper_hash_remove() frees it. The db and mbr
// pointers are not kept, only their interface handles and the direction.
qos_rc qos_ea_pwhe_agg_shaper_hash_add(uint64_t qos_ifh, const pwhe_db_t *db,
                                       const pin_down_mbr *mbr, uint16_t ul_id)
{
    if (qos_pwhe_agg_shaper_db == nullptr || db == nullptr || mbr == nullptr)
        return QOS_EA_ERR_INVALID;
    auto *rec =
        static_cast<pwhe_agg_shaper_db_entry *>(calloc(1, sizeof(pwhe_agg_shaper_db_entry)));
    if (rec == nullptr) {
        store_error(TR_PWHE_AGG_HASH, qos_ifh, 0,
                    "%s - ERROR allocating agg_shaper_result size: %u", __func__,
                    uint32_t(sizeof(pwhe_agg_shaper_db_entry)));
        return 12;
    }
    *rec = {qos_ifh, db->pwhe_ifh, mbr->pindown_mbr_ifh, db->dir, ul_id};
    // The key passed in lies inside the record itself, so it lives exactly as long as the entry
    // does.
    qos_rc rc = hash_insert(qos_pwhe_agg_shaper_db, &rec->qos_ifh, KEY_BYTES, rec);
    // A refused record is not in the table, so nothing else would free it.
    if (rc != QOS_EA_OK)
        free(rec);
    return rc;
}

// Takes the index record out and frees it; the member's agg_shaper_info is not touched and remains
// the caller's to clear. A handle that is not found is only logged when hash_remove itself reports
// success, and the result is then still QOS_EA_OK.
qos_rc qos_ea_pwhe_agg_shaper_hash_remove(uint64_t qos_ifh)
{
    if (qos_pwhe_agg_shaper_db == nullptr)
        return QOS_EA_ERR_INVALID;
    void *data = nullptr;
    qos_rc rc = hash_remove(qos_pwhe_agg_shaper_db, &qos_ifh, KEY_BYTES, &data);
    if (rc == QOS_EA_OK && data == nullptr)
        store_debug(store_cat::error, "%s - ERROR: hash_remove qos_ifh 0x%llx not found", __func__,
                    static_cast<unsigned long long>(qos_ifh));
    free(data);
    return rc;
}

// Resolves a handle in two steps: the index gives interface, direction and slot, then the PWHE
// table gives the live entry and member. Use the outputs only on QOS_EA_OK: a failure at the
// member check leaves *db and *ul_id set with *mbr null.
qos_rc qos_ea_pwhe_agg_shaper_db_search(uint64_t qos_ifh, pwhe_db_t **db, pin_down_mbr **mbr,
                                        uint16_t *ul_id)
{
    if (qos_pwhe_agg_shaper_db == nullptr || db == nullptr || mbr == nullptr || ul_id == nullptr)
        return QOS_EA_ERR_INVALID;
    *db = nullptr;
    *mbr = nullptr;
    *ul_id = 0;
    void *data = nullptr;
    // The search's return code is not used; a data pointer that is still null means the handle is
    // unknown.
    hash_search(qos_pwhe_agg_shaper_db, &qos_ifh, KEY_BYTES, &data);
    auto *rec = static_cast<const pwhe_agg_shaper_db_entry *>(data);
    if (rec == nullptr) {
        store_debug(store_cat::pwhe, "%s - ERROR: qos_ifh: 0x%llx not found", __func__,
                    static_cast<unsigned long long>(qos_ifh));
        return 2;
    }
    *ul_id = rec->ul_id;
    pwhe_db_t *entry = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(rec->pwhe_ifh, rec->dir, &entry);
    if (rc != QOS_EA_OK)
        return rc;
    if (entry == nullptr) {
        store_debug(store_cat::error,
                    "%s - ERROR qos_pwhe_db_search ifh: 0x%x dir: %u search returned NULL",
                    __func__, rec->pwhe_ifh, rec->dir);
        return 2;
    }
    *db = entry;
    // The slot number alone is not enough, since a slot can hold another member than the one
    // recorded. The interface handle stored with the shaper must match too, and a slot number out
    // of range counts as an empty slot.
    pin_down_mbr *m = rec->ul_id < PWHE_MAX_PINDOWN ? entry->pin_down_mbrs[rec->ul_id] : nullptr;
    if (m == nullptr || m->pindown_mbr_ifh != rec->mbr_ifh) {
        store_debug(store_cat::error,
                    "%s - ERROR pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: %u mbr_ifh: 0x%x "
                    "not found",
                    __func__, static_cast<void *>(m), rec->pwhe_ifh, rec->dir, rec->ul_id,
                    rec->mbr_ifh);
        return 2;
    }
    *mbr = m;
    return QOS_EA_OK;
}

bool qos_ea_pwhe_pindown_has_agg_shaper(const pin_down_mbr *mbr)
{
    return mbr != nullptr && mbr->agg_shaper_info != nullptr;
}

namespace
{

// A table-12 record that rebuilds no shaper is deleted: the hardware sync then takes the shaper's
// object off (no table knows it), and a record kept would outlive it, be restored at every later
// start and stand beside the record of the shaper made again for that member.
qos_rc drop_unrestored(uint64_t recid, qos_rc rc)
{
    // The delete call takes the id by pointer, hence the local copy. Its result is ignored, and rc
    // passes through unchanged so that each failing path of the replay can delete and return in
    // one statement.
    uint64_t id = recid;
    (void)qos_ea_chkpt_delete_pwhe_agg_shaper(&id);
    return rc;
}

} // namespace

// Rebuilds one shaper: finds the PWHE entry and the member in its slot, checks the member's owner,
// replaces an older shaper, then links the new one into the index and the member. A non-zero
// result comes only from the PWHE search or the index insert; the other ways of dropping a record
// return QOS_EA_OK.
qos_rc qos_ea_replay_pwhe_agg_shaper(uint64_t recid, uint64_t qos_ifh, uint32_t pwhe_ifh,
                                     uint32_t member_ifh, uint32_t dir, uint16_t ul_id,
                                     uint32_t is_dummy, uint32_t port, uint32_t shape_rate,
                                     uint32_t xs_ratio_valid, const uint8_t *hal_handle)
{
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, dir, &db);
    if (rc != QOS_EA_OK) {
        store_error(TR_REPLAY, pwhe_ifh, rc,
                    "%s - ERROR qos_pwhe_db_search ifh: 0x%x dir: %u search fail (%x) %s", __func__,
                    pwhe_ifh, dir, rc, cerr_strerror(rc));
        return drop_unrestored(recid, rc);
    }
    if (db == nullptr) {
        store_debug(store_cat::error,
                    "%s - ERROR qos_pwhe_db_search ifh: 0x%x dir: %u search returned NULL",
                    __func__, pwhe_ifh, dir);
        return drop_unrestored(recid, QOS_EA_OK);
    }
    // The member comes back with its interface record (table 7, restored before); a kill
    // between the shaper's save and the member record's leaves the shaper without one.
    pin_down_mbr *m = ul_id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[ul_id] : nullptr;
    if (m == nullptr || m->pindown_mbr_ifh != member_ifh) {
        store_debug(store_cat::error,
                    "%s - ERROR pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: %u mbr_ifh: 0x%x "
                    "not found rval %x(%s)",
                    __func__, static_cast<void *>(m), pwhe_ifh, dir, ul_id, member_ifh, 0u,
                    cerr_strerror(0));
        return drop_unrestored(recid, QOS_EA_OK);
    }
    // A shaper in use (not a dummy kept for the slot's queuing sub-interfaces) belongs to the
    // PWHE interface's member record of an aggregate-shaper policy. A member record of another
    // policy (table 7 of an earlier run beside today's table 12) claims none: kept, the shaper
    // would outlive that record's removal on the card, and the attach that makes it again
    // would be refused there.
    if_qos *owner = nullptr;
    // The record is dropped only when a member record is found and lacks the aggregate-shaper
    // flag. If the search fails or finds none, the replay goes on, and a dummy shaper skips the
    // check altogether.
    if (!is_dummy &&
        qos_util_search_if_qos(pwhe_ifh, member_ifh, 0, dir, &owner, nullptr) == QOS_EA_OK &&
        owner != nullptr && !(owner->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR)) {
        store_debug(store_cat::error,
                    "%s - pwh_ifh: 0x%x dir: %u mbr_ifh: 0x%x: its member record holds no "
                    "aggregate shaper, shaper record dropped",
                    __func__, pwhe_ifh, dir, member_ifh);
        return drop_unrestored(recid, QOS_EA_OK);
    }
    // The older shaper leaves the index before its memory is freed, because its qos_ifh and recid
    // are read from it. It must also be gone before the insert below, as both records may carry
    // the same handle.
    if (pwhe_agg_shaper_info *older = m->agg_shaper_info) {
        // A second record of the member's shaper (a table an earlier agent left so): the later
        // one is the shaper made last; the older goes, and the sync takes off its object.
        (void)qos_ea_pwhe_agg_shaper_hash_remove(older->qos_ifh);
        (void)drop_unrestored(older->recid, QOS_EA_OK);
        free(older);
        m->agg_shaper_info = nullptr;
    }
    auto *info = static_cast<pwhe_agg_shaper_info *>(calloc(1, sizeof(pwhe_agg_shaper_info)));
    if (info == nullptr) {
        store_debug(store_cat::error,
                    "%s - ERROR malloc failed pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: %u "
                    "mbr_ifh: 0x%x not found rval %x(%s)",
                    __func__, static_cast<void *>(m), pwhe_ifh, dir, ul_id, member_ifh, 12u,
                    cerr_strerror(12));
        return drop_unrestored(recid, QOS_EA_OK);
    }
    info->recid = recid;
    info->is_dummy = is_dummy;
    info->qos_ifh = qos_ifh;
    info->port = port;
    info->shape_rate = shape_rate;
    info->xs_ratio_valid = xs_ratio_valid;
    // Without a saved handle the field stays all zero from calloc.
    if (hal_handle != nullptr)
        std::memcpy(info->hal_handle, hal_handle, sizeof(info->hal_handle));
    rc = qos_ea_pwhe_agg_shaper_hash_add(qos_ifh, db, m, ul_id);
    // The member is not linked to info yet, so freeing it here leaves no dangling pointer behind.
    if (rc != QOS_EA_OK) {
        store_error(TR_REPLAY, pwhe_ifh, rc,
                    "%s - ERROR hash_add failed pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: "
                    "%u mbr_ifh: 0x%x rc: %x (%s)",
                    __func__, static_cast<void *>(m), pwhe_ifh, dir, ul_id, member_ifh, rc,
                    cerr_strerror(rc));
        free(info);
        return drop_unrestored(recid, rc);
    }
    // Linked last: from here on the member owns info, and qos_ea_pwhe_pindown_has_agg_shaper()
    // answers true for it.
    m->agg_shaper_info = info;
    return QOS_EA_OK;
}

// ---- Policies and bandwidths --------------------------------------------------------------

namespace
{

// Only directions 0 and 1 index the configuration. Any other value reads as disabled, which also
// keeps the array access in bounds.
uint32_t coexist_of(uint32_t dir)
{
    return dir <= 1 ? pwhe_coexist_cfg[dir] : PWHE_COEXIST_DISABLED;
}

class_info *top_class(const if_qos *ifq)
{
    return static_cast<class_info *>(queue_get_next(&ifq->class_list, nullptr));
}

// An out-of-range slot gives null, the same answer as an empty slot, so callers need one test for
// both.
pin_down_mbr *slot_member(const pwhe_db_t *db, uint16_t ul_id)
{
    return ul_id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[ul_id] : nullptr;
}

} // namespace

// Accepts a policy with exactly one class, one level of hierarchy and one or two actions, each a
// shape or a bandwidth-remaining action. A shape is not required: a lone bandwidth-remaining
// action passes, while shape plus any other kind fails. With coexistence disabled for the
// direction the answer is false before the policy is looked at.
bool qos_is_pwhe_aggregate_shaper_policy(const void *policy_handle, uint32_t dir,
                                         uint32_t walker_flags)
{
    if (coexist_of(dir) == PWHE_COEXIST_DISABLED)
        return false;
    if (policy_handle == nullptr) {
        store_debug(store_cat::pwhe, "%s - qos_is_pwhe_aggregate_shaper_policy NULL phd", __func__);
        return false;
    }
    if (plwkr_pmap_get_num_l1_classes2(policy_handle, walker_flags) != 1 ||
        plwkr_pmap_get_max_hierarchy2(policy_handle, walker_flags) != 1)
        return false;
    const plwkr_pclass *pc =
        plwkr_pmap_get_next_pclass_data_hd(policy_handle, nullptr, walker_flags, 0);
    if (pc == nullptr)
        return false;
    uint32_t n = plwkr_pclass_get_num_actions(pc, walker_flags);
    if (n < 1 || n > 2)
        return false;
    const plwkr_paction *a = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t kind = 0;
        // Passing the previous action continues the walk, and null starts it. A walk that ends
        // before n actions makes the policy fail the test.
        a = plwkr_pclass_get_next_paction_data(pc, a, walker_flags, &kind, nullptr, nullptr);
        if (a == nullptr || (kind != PLWKR_ACTION_BW_REMAINING && kind != PLWKR_ACTION_SHAPE))
            return false;
    }
    return true;
}

// Picks the rate a member's policy is resolved against, in this order: the parent's own shaper,
// the port shaper if the port speed admits it, the port bandwidth. With no parent shaper, a port
// speed of 10000000 and a port shaper of 4000000 the result is 4000000; with port_shaper_pending
// the shaper is passed over and the port bandwidth is used. On failure *rate_kbps is left
// untouched.
qos_rc qos_ea_pwhe_get_pindown_ref_bw(if_qos *parent, uint32_t mbr_ifh, uint32_t *rate_kbps,
                                      uint16_t subslot, uint16_t instance, uint16_t port,
                                      uint32_t dir, subscriber_info *subscriber,
                                      bool port_shaper_pending)
{
    if (rate_kbps == nullptr) {
        store_debug(store_cat::error,
                    "%s - qos_ea_pwhe_get_pindown_ref_bw called with rate == NULL", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t rate = 0;
    // A parent shaper settles the rate alone: neither the port nor the subscriber is consulted
    // then.
    if (parent != nullptr && parent->depth0_shaper_value != 0) {
        rate = parent->depth0_shaper_value;
    } else {
        uint32_t shaper = port_shaper_pending
                              ? 0
                              : qos_util_port_shaper_within_speed(
                                    qos_util_get_port_shaper(subslot, instance, port, 0, dir),
                                    qos_util_get_port_kbps(subslot, instance, port, 0, dir));
        if (shaper != 0) {
            rate = shaper;
        } else {
            qos_rc rc = qos_ea_get_port_bw(mbr_ifh, &rate, dir, 0);
            if (rc != QOS_EA_OK) {
                store_debug(store_cat::error, "%s - qos_ea_get_port_bw ifh: %x failed: %s",
                            __func__, mbr_ifh, cerr_strerror(rc));
                return rc;
            }
        }
        if (subscriber != nullptr) {
            // Under a dummy parent the rate found above stands, and a port shaper is also stored
            // in that parent, so a later call with it as `parent` takes the first branch. With a
            // real parent, or none, the subscriber's own ref_bw replaces the rate.
            if_qos *sp = subscriber->parent_if_qos;
            if (sp != nullptr && (sp->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
                if (shaper != 0)
                    sp->depth0_shaper_value = shaper;
            } else {
                rate = subscriber->ref_bw;
            }
        }
    }
    store_debug(store_cat::pwhe, "%s - returns rate: %d", __func__, rate);
    *rate_kbps = rate;
    return QOS_EA_OK;
}

// Fills the request from the first class of the interface's policy and records the resulting shape
// rate in the interface record. The checks come first, so an invalid call changes neither the
// request nor the record. A removal clears both the shape and the excess-ratio fields but still
// carries qos_ifh, port, mode and bandwidth.
qos_rc qos_ea_fill_cfg_agg_shaper_request_from_ifqos(if_qos *ifq, uint32_t remove, uint32_t excess,
                                                     agg_shaper_cfg_request *req, uint32_t bw_kbps,
                                                     const uint8_t *hal_handle,
                                                     uint32_t *shape_rate_kbps)
{
    if (ifq == nullptr || req == nullptr || bw_kbps == 0)
        return QOS_EA_ERR_INVALID;
    class_info *top = top_class(ifq);
    if (top == nullptr || top->tmp == nullptr)
        return QOS_EA_ERR_INVALID;
    const tmp *t = top->tmp;
    req->qos_ifh = ifq->qos_ifh;
    req->port = ifq->port;
    // Mode is 1 only for queuing coexistence; every other setting, disabled included, gives 2.
    req->mode = coexist_of(ifq->dir) == PWHE_COEXIST_QUEUING ? 1 : 2;
    req->dir = ifq->dir != 0;
    uint32_t shape = 0;
    // The shape is valid only when the class's policy has the shape flag. A policy with bandwidth
    // remaining alone therefore sends shape_valid 0 and a rate of 0.
    if (!remove && (t->policy_flags & POLICY_FLAG_SHAPE)) {
        req->shape_valid = 1;
        shape = t->shaper[2];
        req->shape_pir_kbps = shape;
    } else {
        req->shape_valid = 0;
        req->shape_pir_kbps = 0;
    }
    if (!remove && excess) {
        req->xs_ratio_valid = 1;
        req->xs_ratio = t->xs_ratio;
        req->max_xs_ratio = t->max_xs_ratio;
    } else {
        req->xs_ratio_valid = 0;
        req->xs_ratio = 0;
        req->max_xs_ratio = 0;
    }
    req->bw_kbps = bw_kbps;
    // Without a handle the request's field keeps what the caller put there.
    if (hal_handle != nullptr)
        std::memcpy(&req->hal_handle, hal_handle, sizeof(req->hal_handle));
    // This write has an effect beyond the request: qos_ea_pwhe_get_pindown_ref_bw() uses the value
    // when this record is the parent. On removal, or without a shape, it becomes 0, and the
    // reference falls back to the port.
    ifq->depth0_shaper_value = shape;
    if (shape_rate_kbps != nullptr)
        *shape_rate_kbps = shape;
    return QOS_EA_OK;
}

// Reduces a class's rates to one bandwidth. A finite shape rate wins over a configured bandwidth:
// shape 50000 with bandwidth 20000 gives 50000, and with an unlimited shape the same class gives
// 20000. Values are returned as stored, without conversion by unit.
uint32_t qos_ea_pwhe_get_bw(const per_class_rate *r)
{
    if (r == nullptr)
        return 0;
    // A rate counts as configured only when its unit lies in 1 to 22; unit 0 marks it as not set,
    // whatever its value.
    auto set = [](rate_param p) { return p.unit >= 1 && p.unit <= 22; };
    if (set(r->shape_pir) && r->shape_pir.value != QOS_RATE_UNLIMITED)
        return r->shape_pir.value;
    if (set(r->bw))
        return r->bw.value;
    uint64_t eff =
        uint64_t(set(r->bw) ? r->bw.value : 0) + (set(r->bw_rem_avail) ? r->bw_rem_avail.value : 0);
    if (set(r->shape_pir) && eff > r->shape_pir.value)
        eff = r->shape_pir.value;
    return eff > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(eff);
}

// Builds the resolver flags from the base set, the card's abilities and the interface record. A
// null record is accepted and simply adds neither the priority-queue nor the subscriber-parent
// flag.
uint32_t qos_ea_pwhe_resolver_flags(const if_qos *ifq, uint32_t agg_bundle)
{
    uint32_t flags = PWHE_RESOLVER_FLAGS_BASE;
    // Priority queues are asked for in direction 1 only, and not on low-queue cards.
    if (ifq != nullptr && ifq->dir == 1 && !is_low_queue_card)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (ifq != nullptr && ifq->valid_subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (agg_bundle)
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    // Runs last because it receives the complete set by pointer and may change any flag chosen
    // above.
    qos_ea_pwhe_adjust_resolver_flags(ifq, &flags);
    return flags;
}

// True only when the aggregate-bundle mode is on, the record's lag_id is within the engine's range
// and a port shaper is set. The record must not be null once the mode is on.
uint32_t qos_ea_pwhe_agg_bundle(const if_qos *ifq)
{
    return agg_bundle_mode && ifq->lag_id < qos_ea_engine_get_num_lag_ids() &&
           ifq->port_shaper_rate != 0;
}

// Finds the aggregate shaper above a sub-interface through its parent's PWHE entry and its own
// slot number. QOS_EA_OK with *qos_ifh 0 means the slot has no member or the member has no shaper,
// so callers must test the handle as well as the code.
qos_rc qos_ea_pwhe_get_agg_shaper_qos_ifh(const if_qos *sub, uint64_t *qos_ifh)
{
    if (sub == nullptr || qos_ifh == nullptr) {
        store_debug(store_cat::error, "%s - invalid input sub_int_if_qos: %pqos_ifh_pp: %p",
                    __func__, static_cast<const void *>(sub), static_cast<void *>(qos_ifh));
        return QOS_EA_ERR_INVALID;
    }
    *qos_ifh = 0;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(sub->parent_ifh, sub->dir, &db);
    if (rc != QOS_EA_OK || db == nullptr) {
        store_debug(store_cat::error,
                    "%s - qos_ea_pwhe_db_search: ifh: 0x%x dir: %d pwhe_db: %p rc: 0x%x (%s)",
                    __func__, sub->parent_ifh, sub->dir, static_cast<void *>(db), rc,
                    cerr_strerror(rc));
        // A search that succeeds without an entry is turned into an error here, so it cannot be
        // mistaken for a parent without a shaper.
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    pin_down_mbr *m = slot_member(db, sub->ul_id);
    if (qos_ea_pwhe_pindown_has_agg_shaper(m))
        *qos_ifh = m->agg_shaper_info->qos_ifh;
    return QOS_EA_OK;
}

// True only for an aggregate-shaper change on a PWHE member record whose output-stats flag is
// clear; any other kind of change, or a null record, needs no modification.
bool qos_ea_pwhe_sub_int_hash_modify_required(uint32_t change_kind, const if_qos *ifq)
{
    return change_kind == PWHE_BW_CHANGE_AGG_SHAPER && ifq != nullptr &&
           (ifq->pwhe_flags & IF_QOS_PWHE_MEMBER) && !(ifq->intf_flags & IF_QOS_INTF_OUTPUT_STATS);
}
