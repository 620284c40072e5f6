// Bandwidth change of a PWHE interface on one pin-down member: the main interface's member
// record first, then every sub-interface and subscriber of the entry on that member.
#include "agent/changes/qos_ea_pwhe_bw.h"

#include <cstdlib>
#include <cstring>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_verify.h"
#include "agent/stores/bng.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/policy_records.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/plwkr.h"

namespace
{

constexpr uint32_t TR_BW_SPI = 0x9002c0;    // (ifh, rc)
constexpr uint32_t TR_BW_VERIFY = 0x9002c1; // (ifh, rc)

// One change as it is handed to every record it touches. The kind and the two words are only
// passed on to qos_ea_update_bw_change. params is borrowed and dereferenced without a check, so
// both public functions refuse a null one before they build this. Each of them builds its own
// copy, because the rate for the sub-interfaces can differ from the member's.
struct bw_change {
    uint32_t bw_kbps;
    uint32_t kind;
    uint32_t word1;
    uint32_t word2;
    const bng_params *params;
    uint32_t agg_bundle;
};

// The header is kept as raw bytes, so the word is copied out instead of read through a cast
// pointer, which would depend on alignment. The caller must pass an offset with four header bytes
// behind it.
uint32_t hdr_u32(const if_qos *q, size_t off)
{
    uint32_t v = 0;
    std::memcpy(&v, q->init_data + off, sizeof(v));
    return v;
}

// Verifies the record's policy at the bandwidth as shape rate and resolves it into `res`.
qos_rc verify_and_resolve(if_qos *q, const bw_change &c, const char *who, qos_ea_resolution *res)
{
    // Zeroed as a whole, so that each context field not set below reaches the verify as 0 and not
    // as stack contents.
    qos_ea_verify_ctx ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.init_data = q->init_data;
    ctx.mapped_ift = q->mapped_ift;
    ctx.agg_bundle = c.agg_bundle;
    qos_target target = {0, 0, q->ifh, q->dir, {}};
    // The verify comes first and its failure ends the function: the resolver only sees a policy
    // that passed at this rate. The new bandwidth is the shape rate here, while the ANCP rate is
    // the one the record already has.
    uint32_t rc = qos_ea_verify_policy(q->policy_handle, &ctx, q->dir, &target, c.bw_kbps,
                                       q->ancp_bw_configured, 0, nullptr);
    if (rc != 0) {
        store_err_trace(TR_BW_VERIFY, q->ifh, rc);
        store_debug(store_cat::error,
                    "%s - qos_ea_verify_policy failed: %s: %x dir: %u shape_rate: %u kbps ancp: "
                    "%u kbps error: %s",
                    __func__, who, q->ifh, q->dir, c.bw_kbps, q->ancp_bw_configured,
                    cerr_strerror(rc));
        return rc;
    }
    uint32_t flags = qos_ea_pwhe_resolver_flags(q, c.agg_bundle);
    // Bound to the caller's result before the resolver fills it, so the failure message below
    // prints the error text and class count the resolver left there.
    const resolver_policy_info &info = res->info;
    qos_port_shaper_pair l1 = {0, 0};
    // Two rates go in: the new bandwidth as the shape rate, and the bandwidth stored in the
    // record's header, which this change does not touch. Nothing reads l1 after the call; what the
    // caller uses is in res.
    rc = qos_resolve_policy(q->policy_handle, q->ifh, {c.bw_kbps, QOS_RATE_UNIT_KBPS},
                            {hdr_u32(q, INIT_HDR_QOS_BW), QOS_RATE_UNIT_KBPS}, 0, q->dir, res,
                            flags, &l1, c.params->igmp_bw_usage, c.params->min_shape_bw,
                            {0, QOS_RATE_UNIT_KBPS}, {0, QOS_RATE_UNIT_KBPS});
    if (rc != 0) {
        store_debug(store_cat::error,
                    "%s - qos_resolve_policy failed: rc 0x%x bw %d dir %d ver_flags 0x%x err_str "
                    "%s policy %snum_cl %d Status: %s",
                    __func__, rc, c.bw_kbps, q->dir, flags, info.err_str, q->policy_name,
                    info.num_cl, cerr_strerror(rc));
    }
    return rc;
}

// Looks the rate up from the record's port, satellite port and direction at the time of the call.
// It is therefore independent of the bandwidth being applied and may differ from it.
uint32_t port_shaper_of(const if_qos *q)
{
    return qos_util_get_port_shaper(tsr_np_lib_get_subslot(q->port),
                                    tsr_np_lib_get_ifsubinst(q->port),
                                    tsr_np_lib_get_ifsubinst_port(q->port), q->sat_vport, q->dir);
}

// The interface's own record shows the port shaper rate of its last member (the member order the
// pin-down slots follow), as its attach copies it member by member: when `mbr` is that member, its
// new rate is copied and saved. Kept, the own record showed a rate the member's port no longer has
// (its policy replaced), where a fresh start saves the member's.
void refresh_own_record(const pwhe_db_t *db, uint32_t ifh, const if_qos *mbr)
{
    if_qos *own = nullptr;
    // Member handle 0 selects the interface's own record. With no such record, with the own record
    // being mbr itself, or with the rates already equal, there is nothing to copy and no save is
    // made.
    if (qos_util_search_if_qos(ifh, 0, 0, mbr->dir, &own, nullptr) != QOS_EA_OK || own == nullptr ||
        own == mbr || own->port_shaper_rate == mbr->port_shaper_rate)
        return;
    // Walks the slots from the highest down to 0. The test comes before the decrement, so the body
    // never sees a wrapped unsigned value: with 4 slots it would run for 3, 2, 1 and 0.
    for (uint16_t slot = PWHE_MAX_PINDOWN; slot-- > 0;) {
        const pin_down_mbr *m = db->pin_down_mbrs[slot];
        if_qos *last = nullptr;
        if (m == nullptr ||
            qos_util_search_if_qos(ifh, m->pindown_mbr_ifh, 0, mbr->dir, &last, nullptr) !=
                QOS_EA_OK ||
            last == nullptr)
            continue;
        // The first record found from the top belongs to the last member, and only that one
        // counts. With members in slots 0, 2 and 5 but no record for slot 5, slot 2 decides: a
        // change on slot 0 ends here and leaves the own record alone.
        if (last != mbr)
            return;
        own->port_shaper_rate = mbr->port_shaper_rate;
        // A record not saved yet takes the rate with its first save.
        if (own->recid == 0)
            return;
        // A failed save is only logged: the new rate stays in the record in memory, and the
        // bandwidth change itself still succeeds.
        if (qos_rc rc = qos_ea_chkpt_save_if_qos_stage(own); rc != QOS_EA_OK)
            store_debug(store_cat::error, "%s - if_qos chkpt save failed ifh 0x%x rc 0x%x (%s)",
                        __func__, ifh, rc, cerr_strerror(rc));
        return;
    }
}

// One sub-interface's member record. Returns 0 when handled; a code with *stop = false when it
// was skipped (the walk goes on), with *stop = true when the walk must stop with it.
qos_rc handle_subint(if_qos *q, uint32_t sub_ifh, uint32_t mbr_ifh, uint32_t dir,
                     const bw_change &c, uint32_t verify_only, bool *stop)
{
    *stop = true;
    // stop is already true at this point, so a return ends the walk unless it is cleared first.
    // That happens in two places: for a shared user without its instance record, and at the
    // successful end.
    if (!(q->pwhe_flags & IF_QOS_PWHE_MEMBER)) {
        store_debug(store_cat::error,
                    "%s - Error if_qos : %psub_ifh: %x ul_ifh: %x dir: %d not member-ifqos",
                    __func__, static_cast<void *>(q), sub_ifh, mbr_ifh, dir);
        return QOS_EA_ERR_INVALID;
    }
    // Stays null for a record that is not a subscriber's, and also when the search succeeds
    // without finding the parent. The use further down therefore tests it again.
    if_qos *parent = nullptr;
    bool subscriber = qos_ea_is_pwhe_subint_pm_type(q->mapped_ift);
    if (subscriber) {
        uint32_t parent_ifh = hdr_u32(q, INIT_HDR_PARENT_IFH);
        qos_rc rc = qos_util_search_if_qos(parent_ifh, 0, 0, dir, &parent, nullptr);
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - qos_util_search_if_qos: ifh: 0x%x dir: %d failed: "
                        "0x%x (%s)",
                        __func__, parent_ifh, dir, rc, cerr_strerror(rc));
            return rc;
        }
    }
    // Taken from the interface's own record before target may move to the shared instance, so the
    // rate stored later is that of this interface's port.
    uint32_t port_shaper = port_shaper_of(q);
    if_qos *target = q;
    if (q->instance_type & IF_QOS_INSTANCE_USER) {
        store_debug(store_cat::pwhe, "%s - if_qos: %p ifh: %x is a shared instance", __func__,
                    static_cast<void *>(q), q->ifh);
        if_qos *inst = nullptr;
        // For a shared user the record to change is the instance's, found by the instance id and
        // the two member ids. From here on target is written, while q remains the record whose
        // policy is verified.
        uint32_t rc = instance_manager_get_instance_if_qos(q->instance_id, q->ul_id, q->base_ul_id,
                                                           dir, &inst);
        bool missing = rc == QOS_EA_ERR_SPI_ID_NOT_FOUND || rc == QOS_EA_ERR_SPI_NO_IF_QOS ||
                       (rc == 0 && inst == nullptr);
        if (missing) {
            // A user without its instance record: the others on the member still get the
            // change; the caller learns of this one through the walk's result.
            store_error(TR_BW_SPI, q->ifh, rc,
                        "%s - instance_manager_get_instance_if_qosreturn NULLifh: %x "
                        "instance_id: %u dir: %u",
                        __func__, q->ifh, q->instance_id, dir);
            *stop = false;
            // A lookup that answered 0 but gave no record must not return 0, or the walk would
            // count this interface as handled.
            return rc != 0 ? rc : QOS_EA_ERR_INVALID;
        }
        if (rc != 0) {
            store_error(TR_BW_SPI, q->ifh, rc,
                        "%s - instance_manager_get_instance_if_qos failed ifh: %x instance_id: %u "
                        "dir: %uerror: %s",
                        __func__, q->ifh, q->instance_id, dir, cerr_strerror(rc));
            return rc;
        }
        target = inst;
    }
    // A subscriber takes this branch on a real change too: its policy is checked at the new rate,
    // but qos_ea_update_bw_change is not called for it.
    if (subscriber || verify_only) {
        qos_ea_resolution res; // a dry run: nothing of it is kept
        qos_rc rc = verify_and_resolve(q, c, "sub_ifh", &res);
        if (rc != QOS_EA_OK)
            return rc;
        if (subscriber && parent != nullptr && (parent->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
            target->depth0_shaper_value = c.bw_kbps;
            target->intf_kbps_configured = c.bw_kbps;
            target->intf_kbps_programed = c.bw_kbps;
            target->port_shaper_rate = port_shaper;
        }
    } else {
        // Required by the call but not read afterwards: a sub-interface's resulting rate is not
        // handed down any further.
        uint32_t out = 0;
        qos_rc rc = qos_ea_update_bw_change(target, &out, c.bw_kbps, target->ancp_bw_configured,
                                            target->bundle_bw_programed, c.kind, c.word1, c.word2,
                                            *c.params);
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - qos_ea_update_bw_change if_qos: %ppwhe sub_ifh: %x ul_ifh: %x dir: "
                        "%d bw: %u failed: %x (%s)",
                        __func__, static_cast<void *>(target), sub_ifh, mbr_ifh, dir, c.bw_kbps, rc,
                        cerr_strerror(rc));
            return rc;
        }
        // Stored only after the update succeeded, so a failed one leaves the previous rate in the
        // record.
        target->port_shaper_rate = port_shaper;
    }
    *stop = false;
    return QOS_EA_OK;
}

} // namespace

// Gives one rate to every interface of the entry except the main one. The result is the first
// failure, and num_subint is filled only when the walk reaches its end. With five sub-interfaces
// of which the second is skipped for a missing instance, the result is that code and the count 4.
// If the fourth then stops the walk, the count is 0 and the result is still the second's code.
qos_rc qos_ea_process_pwhe_subint_bw_change(pwhe_db_t *db, uint32_t dir, uint32_t mbr_ifh,
                                            uint32_t bw_kbps, uint32_t change_kind, uint32_t word1,
                                            uint32_t word2, const bng_params *params,
                                            uint32_t verify_only, uint32_t agg_bundle,
                                            uint32_t *num_subint)
{
    if (db == nullptr || num_subint == nullptr || params == nullptr) {
        store_debug(store_cat::error, "%s - NULL pointer pwhe_db: %p num_subint: %p", __func__,
                    static_cast<void *>(db), static_cast<void *>(num_subint));
        return QOS_EA_ERR_INVALID;
    }
    *num_subint = 0;
    // An entry without interfaces is a success with a count of 0.
    if (db->hash == nullptr || hash_num_entries(db->hash) == 0) {
        store_debug(store_cat::pwhe, "%s - pwhe_db->hash is empty", __func__);
        return QOS_EA_OK;
    }
    store_debug(store_cat::pwhe, "%s - pindown ifh: %x bw: %u kbps num_ifhs: %d", __func__, mbr_ifh,
                bw_kbps, int(hash_num_entries(db->hash)));
    uint32_t *ifhs = nullptr;
    qos_rc rc = qos_ea_pwhe_getall_ifh(db, &ifhs);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_ea_pwhe_getall_ifh pwhe_db: %p failed rc: 0x%x (%s)", __func__,
                    static_cast<void *>(db), rc, cerr_strerror(rc));
        return rc;
    }
    const bw_change c{bw_kbps, change_kind, word1, word2, params, agg_bundle};
    uint32_t count = 0;
    qos_rc result = QOS_EA_OK; // the first failure
    bool stopped = false;
    // Element 0 of the array holds the number of handles and the handles start at 1, hence the
    // inclusive bound.
    for (uint32_t i = 1; i <= ifhs[0] && !stopped; i++) {
        uint32_t sub_ifh = ifhs[i];
        // The main interface can be in the same list; qos_ea_process_pwhe_bw_change deals with its
        // member record before it calls this walk.
        if (sub_ifh == db->pwhe_ifh)
            continue;
        if_qos *q = nullptr;
        rc = qos_util_search_if_qos(sub_ifh, mbr_ifh, 0, dir, &q, nullptr);
        // A failed search, like a missing record below, is logged and passed over without entering
        // the result. The function can thus return 0 with a count smaller than the number of
        // interfaces.
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - qos_util_search_if_qos: sub_ifh: 0x%x pindown_ifh: 0x%x dir: %d "
                        "failed: 0x%x (%s)",
                        __func__, sub_ifh, mbr_ifh, dir, rc, cerr_strerror(rc));
            continue;
        }
        if (q == nullptr) {
            store_debug(store_cat::pwhe,
                        "%s - Error if_qos sub_ifh: %x ul_ifh: %x dir: %d not found", __func__,
                        sub_ifh, mbr_ifh, dir);
            continue;
        }
        rc = handle_subint(q, sub_ifh, mbr_ifh, dir, c, verify_only, &stopped);
        if (rc == QOS_EA_OK)
            count++;
        else if (result == QOS_EA_OK)
            result = rc;
    }
    // After a stopped walk the caller keeps the 0 set at the start, not a partial count.
    if (!stopped)
        *num_subint = count;
    // The array is released here for both ways out of the loop, which is why a stop ends the loop
    // through its condition instead of returning from inside it.
    free(ifhs);
    return result;
}

// The main interface's member record goes first because its outcome sets the rate of the
// sub-interfaces. If the member has 1000000 kbps and the main policy yields 400000, the
// sub-interfaces are handled at 400000. A failure at the main record returns before any
// sub-interface is touched.
qos_rc qos_ea_process_pwhe_bw_change(uint32_t pwhe_ifh, uint32_t dir, uint32_t ifh,
                                     uint32_t mbr_ifh, uint32_t bw_kbps, uint32_t change_kind,
                                     uint32_t word1, uint32_t word2, const bng_params *params,
                                     uint32_t verify_only, uint32_t agg_bundle)
{
    store_debug(store_cat::pwhe,
                "%s - Called pwhe_ifh: 0x%x ifh: 0x%x ul_ifh: 0x%x dir: %d bw: %u agg_bundle: %d",
                __func__, pwhe_ifh, ifh, mbr_ifh, dir, bw_kbps, agg_bundle);
    if (params == nullptr)
        return QOS_EA_ERR_INVALID;
    // A member handle of 0 means that ifh is itself the member: ifh 0x10 with mbr_ifh 0 gives
    // 0x10, and with mbr_ifh 0x20 gives 0x20.
    uint32_t member = mbr_ifh != 0 ? mbr_ifh : ifh;
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, dir, &db);
    if (rc != QOS_EA_OK || db == nullptr) {
        store_debug(store_cat::error,
                    "%s - qos_ea_pwhe_db_search pwhe_ifh: 0x%x dir: %dpwhe_db: %p failed: %x (%s)",
                    __func__, pwhe_ifh, dir, static_cast<void *>(db), rc, cerr_strerror(rc));
        // A search that answers 0 without an entry is turned into an error, as everything below
        // needs the entry.
        return rc != QOS_EA_OK ? rc : QOS_EA_ERR_INVALID;
    }
    if_qos *main_q = nullptr;
    rc = qos_util_search_if_qos(pwhe_ifh, member, 0, dir, &main_q, nullptr);
    if (rc != QOS_EA_OK) {
        store_debug(store_cat::error,
                    "%s - qos_util_search_if_qos: pwhe_ifh: 0x%x pindown_ifh: 0x%x dir: %d failed: "
                    "0x%x (%s)",
                    __func__, pwhe_ifh, member, dir, rc, cerr_strerror(rc));
        // The search's own code appears only in the log; the caller gets the general one. A search
        // that succeeds without a record is no error and is handled below.
        return QOS_EA_ERR_INVALID;
    }
    // Starts as the member's full rate, which is what the sub-interfaces get when the main
    // interface has no record on this member.
    uint32_t sub_bw = bw_kbps;
    const bw_change c{bw_kbps, change_kind, word1, word2, params, agg_bundle};
    if (main_q == nullptr) {
        store_debug(store_cat::pwhe,
                    "%s - main intf if_qos pwhe_ifh: %x ul_ifh: %x dir: %d not found", __func__,
                    pwhe_ifh, member, dir);
        // A dummy shaper under the sub-interfaces is made at the member's rate: it follows it.
        rc = verify_only ? QOS_EA_OK : qos_ea_modify_bw_pwhe_dummy_agg_shaper(db, member, bw_kbps);
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - dummy agg shaper pwhe_ifh: %x ul_ifh: %x dir: %d bw: %u failed: %x "
                        "(%s)",
                        __func__, pwhe_ifh, member, dir, bw_kbps, rc, cerr_strerror(rc));
            return rc;
        }
    } else if (!(main_q->pwhe_flags & IF_QOS_PWHE_MEMBER)) {
        store_debug(store_cat::error,
                    "%s - Error if_qos : %ppwhe_ifh: %x ul_ifh: %x dir: %d not member-ifqos",
                    __func__, static_cast<void *>(main_q), pwhe_ifh, member, dir);
        return QOS_EA_ERR_INVALID;
    } else if (verify_only) {
        qos_ea_resolution res;
        rc = verify_and_resolve(main_q, c, "ifh", &res);
        if (rc != QOS_EA_OK)
            return rc;
        // The dry run has no update to report a rate, so the sub-interfaces' rate is read from
        // record 1 of the resolution. This lets them be verified against what the main policy
        // would give them.
        sub_bw = qos_ea_pwhe_get_bw(res.record(1));
        store_debug(store_cat::pwhe, "%s - returns bw: %d", __func__, sub_bw);
    } else {
        rc = qos_ea_update_bw_change(main_q, &sub_bw, bw_kbps, main_q->ancp_bw_configured,
                                     main_q->bundle_bw_programed, change_kind, word1, word2,
                                     *params);
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - qos_ea_update_bw_change if_qos: %ppwhe_ifh: %x ul_ifh: %x dir: %d "
                        "bw: %u failed: %x (%s)",
                        __func__, static_cast<void *>(main_q), pwhe_ifh, member, dir, bw_kbps, rc,
                        cerr_strerror(rc));
            return rc;
        }
        // Has to follow the update, because it copies the shaper rate the member record holds at
        // that moment.
        refresh_own_record(db, pwhe_ifh, main_q);
    }
    uint32_t count = 0;
    // Passes sub_bw, not bw_kbps. The count is needed only because the walk refuses a null
    // pointer; it is not reported further.
    rc = qos_ea_process_pwhe_subint_bw_change(db, dir, member, sub_bw, change_kind, word1, word2,
                                              params, verify_only, agg_bundle, &count);
    if (rc != QOS_EA_OK)
        store_debug(store_cat::error,
                    "%s - qos_ea_process_pwhe_subint_bw_change pwhe_db: %ppwhe_ifh: %x ul_ifh: %x "
                    "dir: %d bw: %u failed: %x (%s)",
                    __func__, static_cast<void *>(db), pwhe_ifh, member, dir, sub_bw, rc,
                    cerr_strerror(rc));
    // A failure among the sub-interfaces is returned as it is. Changes already made to the main
    // record, and to sub-interfaces handled before it, are not taken back here.
    return rc;
}
