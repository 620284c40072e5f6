// Bandwidth update of one record: re-resolution against the new reference rates, the fit
// checks, in-place re-programming, the inconsistency record and the checkpoint.
#include "agent/changes/qos_ea_bw_change.h"

#include <cstring>
#include <vector>

#include "agent/changes/qos_ea_ancp.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/chkpt_stage_saves.h"
#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_proc.h"
#include "agent/core/qos_ea_store_error.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/bng.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/overhead.h"
#include "agent/stores/port_bw.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/qos_mode_cfg.h"
#include "agent/stores/small_ops.h"
#include "agent/stores/spi.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_BW_CHKPT = 0x9002b3; // (ifh, rc)
constexpr int SEV_WARNING = 4;

uint16_t hdr_u16(const if_qos *q, size_t off)
{
    uint16_t v;
    std::memcpy(&v, q->init_data + off, sizeof(v));
    return v;
}

void modify_failed(const char *reason)
{
    tarn_errmsg(&tarn_msg_rec_qos_ea_modify_failed, SEV_WARNING, reason);
}

uint32_t resolver_flags(const if_qos *q, bool subscriber, const bng_params &p)
{
    uint32_t flags = subscriber ? 0x3460 : PWHE_RESOLVER_FLAGS_BASE;
    if (hal_mode_l4_shaping_enabled == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_L4_SHAPING;
    if (hal_mode_l4_3param_scheduler == 0)
        flags |= QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER;
    if (!is_low_queue_card && q->dir == 1)
        flags |= QOS_RESOLVER_FLAGS_PRIORITY_QUEUES;
    if (qos_ea_intf_supports_policer_bucket_sharing(hdr_u16(q, INIT_HDR_INTF_TYPE),
                                                    hdr_u16(q, INIT_HDR_PARENT_TYPE)))
        flags |= QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING;
    qos_ea_pwhe_adjust_resolver_flags(q, &flags);
    if (p.valid && p.atm_cell_tax && qos_ea_is_legacy_np_engine())
        flags |= QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
    if (q->valid_subscriber_parent)
        flags |= QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT;
    if (agg_bundle_mode && q->lag_id < qos_ea_engine_get_num_lag_ids() && !subscriber &&
        q->mapped_ift != TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL)
        flags |= QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    return flags;
}

// Whether the record's port keeps a shaper above the port's speed (the port's own policy no
// longer fits and stays programmed, marked).
bool port_shaper_above_speed(const if_qos *q)
{
    uint32_t shaper = qos_ea_record_port_shaper(q);
    return shaper != 0 && shaper > qos_ea_record_port_kbps(q);
}

// An update starts the record's failure marks over; the code goes with them. Kept, a record
// whose shaper stopped fitting the port and fits again showed the old code, where a fresh start
// shows none.
void clear_show_err(if_qos *q)
{
    q->show_err_flag = 0;
    q->show_err_rc = 0;
}

// True when the record's programmed values already are these and nothing asks for more. A record
// on a port whose shaper no longer fits the speed is not: its reference (the shaper) stays as it
// was, and the fit check must still mark it, as it marks the port's own record (a PWHE pinned to
// the port would otherwise run a shaper above the port unmarked, where a fresh start refuses it).
bool programmed_as(const if_qos *q, uint32_t bw, uint32_t ancp, uint32_t bundle_bw, uint32_t cause,
                   const bng_params &p)
{
    return q->intf_kbps_programed == bw && q->ancp_bw_programed == ancp &&
           q->bundle_bw_programed == bundle_bw && q->show_err_flag == 0 &&
           !qos_ea_bng_params_changed(p) && !qos_ea_pwhe_sub_int_hash_modify_required(cause, q) &&
           !port_shaper_above_speed(q);
}

// The classes of the record that hold no scratch record before the walk: the refresh walk gives
// each one, and those it added go again afterwards (the attach had dropped them).
std::vector<bool> classes_without_tmp(const if_qos *q, const qos_class_list &classes)
{
    std::vector<bool> bare;
    for (uint32_t i = 0; i < q->num_classes && i < QOS_MAX_CLASSES; i++)
        bare.push_back(classes[i] != nullptr && classes[i]->tmp == nullptr);
    return bare;
}

void drop_added_tmp(if_qos *q, qos_class_list *classes, const std::vector<bool> &bare)
{
    if (q->num_classes != bare.size() || qos_ea_if_qos_is_second_policy(q) ||
        qos_util_extract_class_info(q, classes) != QOS_EA_OK)
        return;
    for (uint32_t i = 0; i < bare.size(); i++)
        if (bare[i] && (*classes)[i])
            qos_util_free_tmp((*classes)[i]);
}

// One update in progress: the record, its partner and what the steps found. Built by its
// constructor, not as an aggregate: list-initialising it cleared the whole class list (8 kB) on
// every update, attaches included.
struct bw_update {
    bw_update(if_qos *r, bool sub, uint32_t c, const bng_params &p)
        : rec(r), subscriber(sub), cause(c), params(p)
    {
    }

    if_qos *rec;
    if_qos *partner = nullptr;
    bool subscriber;
    uint32_t cause;
    const bng_params &params;
    qos_class_list classes; // the record's, laid out by this update for its walk and programming
    qos_rc store_rc = QOS_EA_OK; // the first step whose store could not be written

    void fail(uint32_t step, uint32_t rc, const char *reason)
    {
        if (store_rc == QOS_EA_OK && qos_ea_is_store_error(rc))
            store_rc = rc;
        qos_ea_set_show_err_rc_and_flag(step, cause, rc, rec, partner, subscriber, params);
        store_debug(store_cat::error, "%s - ifh 0x%x ul_ifh 0x%x step %u failed: %s",
                    "qos_ea_update_bw_change", rec->ifh, rec->ul_ifh, step, cerr_strerror(rc));
        modify_failed(reason);
    }
    void misfit(uint32_t bit, const char *reason)
    {
        rec->show_err_flag |= bit;
        if (partner)
            partner->show_err_flag |= bit;
        modify_failed(reason);
    }
    bool resolve_failed() const
    {
        return (rec->show_err_flag & SHOW_ERR_RESOLVE_MASK) ||
               (partner && (partner->show_err_flag & SHOW_ERR_RESOLVE_MASK));
    }
};

// The top class's rate of a resolution that programs nothing; 0 when it fails.
uint32_t top_rate_only(if_qos *q, uint32_t bw, uint32_t ancp, uint32_t bundle_bw,
                       const bng_params &p)
{
    qos_ea_resolution res;
    qos_port_shaper_pair l1 = {0, 0};
    uint32_t rc = qos_resolve_policy(
        q->policy_handle, q->ifh, {bw, QOS_RATE_UNIT_KBPS}, {ancp, QOS_RATE_UNIT_KBPS}, 0, q->dir,
        &res, resolver_flags(q, qos_ea_is_subscriber_record(q), p), &l1, p.igmp_bw_usage,
        p.min_shape_bw, {bundle_bw, QOS_RATE_UNIT_KBPS},
        {qos_ea_record_port_kbps(q), QOS_RATE_UNIT_KBPS});
    return rc == 0 ? res.top_rate_value() : 0;
}

// Steps 13 to 16: the fit checks of the resolved policy. Returns the effective ANCP rate.
// `top` is the top class's record, null when the resolution failed.
uint32_t check_fit(bw_update &u, uint32_t bw, uint32_t ancp_raw, uint32_t ancp, uint32_t port_kbps,
                   uint32_t port_shaper, const resolver_policy_info &info,
                   const per_class_rate *top)
{
    uint32_t effective = ancp;
    if (ancp != 0 && ancp > bw) {
        u.misfit(SHOW_ERR_ANCP_ABOVE_SPEED, " ANCP - Downstream Rate more than port speed.");
        effective = bw;
    }
    if (port_shaper != 0 && port_shaper > port_kbps)
        u.misfit(SHOW_ERR_PORT_SHAPER_ABOVE_SPEED,
                 " PORT SHAPER - PORT SHAPER more than port speed.");
    bool skip_igmp = false;
    if (ancp != 0) {
        if (plwkr_pmap_get_num_l1_classes2(u.rec->policy_handle, 1) > 1) {
            u.misfit(SHOW_ERR_MULTI_TOP_CLASSES, "Multiple classes at top policymap.");
        } else if (top != nullptr) {
            if (!(top->valid_fields & QOS_RATE_VALID_SHAPER))
                u.misfit(SHOW_ERR_NO_TOP_SHAPER, "No shaper on top policymap.");
            else if (ancp_raw < top->shape_pir.value && info.ancp_below_shaper)
                u.misfit(SHOW_ERR_ANCP_BELOW_SHAPER,
                         "ANCP - Downstream Rate less than Shaper Rate.");
        } else {
            skip_igmp = true;
        }
    }
    if (!skip_igmp) {
        if (info.igmp_over_shape)
            modify_failed("IGMP Usage is greater than Shape rate.");
        u.rec->show_err_flag |= info.clamp_flags;
        if (u.partner)
            u.partner->show_err_flag |= info.clamp_flags;
    }
    return effective;
}

// The queuing half of the pair whose classification half is `q` when its leaf classes lack the
// scratch records a walk leaves them; null otherwise (or for any other record).
if_qos *queuing_half_without_scratch(const if_qos *q)
{
    if (q->policy_type != 1 || q->seq_id != 1)
        return nullptr;
    const qos_policy_key key{1, 2};
    if_qos *queuing = nullptr;
    if (qos_util_search_if_qos(q->ifh, q->ul_ifh, 0, q->dir, &queuing, &key) != QOS_EA_OK ||
        queuing == nullptr || queuing->policy_handle == nullptr)
        return nullptr;
    qos_class_list classes;
    if (qos_util_extract_class_info(queuing, &classes) != QOS_EA_OK)
        return nullptr;
    for (uint32_t i = 0; i < queuing->num_classes && i < QOS_MAX_CLASSES; i++)
        if (classes[i] != nullptr && (classes[i]->node_flags & CLASS_NODE_LEAF) &&
            classes[i]->tmp == nullptr)
            return queuing;
    return nullptr;
}

// A classification half's results take their queues from its queuing half's classes, through the
// scratch records the queuing half's last update left them (a report updates the queuing half
// just before). A restart's replay attaches the classification half between the two updates, and
// that add uses the records up: the queuing half is walked and its results prepared again at the
// rates it is programmed with, which programs nothing.
uint32_t walk_queuing_half(if_qos *queuing, uint32_t walk_flags, const bng_params &params)
{
    qos_class_list classes;
    qos_rc rc = qos_util_extract_class_info(queuing, &classes);
    if (rc != QOS_EA_OK)
        return rc;
    qos_ea_resolution res;
    qos_port_shaper_pair l1 = {0, 0};
    uint32_t rrc = qos_resolve_policy(
        queuing->policy_handle, queuing->ifh, {queuing->intf_kbps_programed, QOS_RATE_UNIT_KBPS},
        {queuing->ancp_bw_programed, QOS_RATE_UNIT_KBPS}, walk_flags, queuing->dir, &res,
        resolver_flags(queuing, qos_ea_is_subscriber_record(queuing), params), &l1,
        params.igmp_bw_usage, params.min_shape_bw,
        {queuing->bundle_bw_programed, QOS_RATE_UNIT_KBPS},
        {qos_ea_record_port_kbps(queuing), QOS_RATE_UNIT_KBPS});
    if (rrc != 0)
        return rrc;
    rrc = qos_ea_walk_policy(QOS_EA_WALK_REFRESH, queuing->policy_handle, queuing, &res, 0,
                             walk_flags, &classes);
    if (rrc != 0)
        return rrc;
    // Its classes' results, which the classification half's take their acos from, are prepared
    // as its own update prepares them.
    return qos_ea_program_results(QOS_EA_EDM, queuing, &res, classes, 0);
}

// Step 17: the walk and the in-place programming, each after the previous one succeeded.
void reprogram(bw_update &u, qos_ea_resolution *res, uint32_t walk_flags, uint32_t program_hw)
{
    if_qos *q = u.rec;
    uint32_t rc = qos_ea_walk_policy(QOS_EA_WALK_REFRESH, q->policy_handle, q, res, 0, walk_flags,
                                     &u.classes);
    if (rc != 0) {
        u.fail(QOS_BW_STEP_WALK, rc, "Policy resolution failure");
        return;
    }
    if (!program_hw)
        return;
    // Only a record programmed in the traffic manager has nodes to modify.
    if (q->pgm & IF_QOS_PGM_TM) {
        rc = qos_ea_program_traffic_mgr(QOS_EA_TM_MODIFY, q, nullptr, u.classes);
        if (rc != 0) {
            u.fail(QOS_BW_STEP_TM, rc, "TM program failure");
            return;
        }
    }
    // Likewise the hash results: a record without classification results (a port shaper) has
    // none to modify. The queuing policy of a classification-plus-queuing pair has no entries of
    // its own, but the classification policy's results take their acos from its classes':
    // they are prepared again from its own resolution, as its attach prepares them.
    if ((q->pgm & IF_QOS_PGM_HASH) && qos_ea_engine_is_hash_results_modify_required()) {
        if (if_qos *queuing = queuing_half_without_scratch(q)) {
            rc = walk_queuing_half(queuing, walk_flags, u.params);
            if (rc != 0) {
                u.fail(QOS_BW_STEP_HASH, rc, "Hash results modify failure");
                return;
            }
        }
        rc = qos_ea_program_results(QOS_EA_MODIFY, q, res, u.classes, 0);
        if (rc != 0)
            u.fail(QOS_BW_STEP_HASH, rc, "Hash results modify failure");
    } else if (qos_ea_is_multi_policy_seq2(q) && qos_ea_engine_is_hash_results_modify_required()) {
        rc = qos_ea_program_results(QOS_EA_EDM, q, res, u.classes, 0);
        if (rc != 0)
            u.fail(QOS_BW_STEP_HASH, rc, "Hash results modify failure");
    }
}

// Step 18: the values used, programmed ones only while no step failed.
void record_values(bw_update &u, uint32_t bw, uint32_t ancp_raw, uint32_t effective,
                   uint32_t bundle_bw, uint32_t port_shaper)
{
    for (if_qos *q : {u.rec, u.partner}) {
        if (!q)
            continue;
        // A subscriber's record too: the restart's replay takes the configured bandwidth as the
        // programmed one, as an attach at this reference leaves it.
        q->intf_kbps_configured = bw;
        q->ancp_bw_configured = ancp_raw;
        if (q->show_err_flag & SHOW_ERR_FAILURE_MASK)
            continue;
        q->ancp_bw_programed = effective;
        q->intf_kbps_programed = bw;
        q->bundle_bw_programed = bundle_bw;
    }
    if (!(u.rec->show_err_flag & SHOW_ERR_FAILURE_MASK)) {
        if (u.subscriber)
            qos_ea_apply_bng_params_change(u.rec, &u.params);
        // A PWHE pin-down member programmed at its port's speed beside a shaper it does not fit
        // records no shaper, as its attach at that speed records none; one under the shaper is
        // programmed at the shaper's rate.
        const bool at_speed = (u.rec->pwhe_flags & IF_QOS_PWHE_MEMBER) && bw != port_shaper;
        u.rec->port_shaper_rate = at_speed ? 0 : port_shaper;
    }
    if_qos *p = u.partner;
    if (p && (u.cause == QOS_BW_CAUSE_PORT_SHAPER || u.cause == QOS_BW_CAUSE_BUNDLE_BW)) {
        if (qos_ea_record_port_shaper(p) == bw)
            p->port_shaper_rate = bw;
        else if (u.cause == QOS_BW_CAUSE_PORT_SHAPER && qos_ea_record_port_kbps(p) == bw)
            p->port_shaper_rate = 0;
    }
}

// An attach that holds back its record's stage saves saves the rates with its last stage.
qos_rc checkpoint(if_qos *q)
{
    qos_rc rc = qos_ea_chkpt_save_if_qos_stage(q);
    if (rc != QOS_EA_OK)
        store_error(TR_BW_CHKPT, q->ifh, rc,
                    "%s - if_qos chkpt save failed qos_ifh 0x%llx,ifh 0x%x ul_ifh 0x%x name %s\n",
                    "qos_ea_update_bw_change", static_cast<unsigned long long>(q->qos_ifh), q->ifh,
                    q->ul_ifh, q->policy_name);
    return rc;
}

// A shared instance runs at the lowest non-zero ANCP rate its users keep as configured,
// whichever reported last or attached first: a fresh card attaching the users in any order, and
// a user leaving or coming back, leave the same tree. The instance keeps that rate as configured;
// this user's moving to `own_kbps` needs a walk of the users only when it held the lowest and
// rises (or drops its rate).
uint32_t instance_ancp_kbps(if_qos *user, uint32_t own_kbps)
{
    if_qos *inst = nullptr;
    if (instance_manager_get_instance_if_qos(user->instance_id, user->ul_id, user->base_ul_id,
                                             user->dir, &inst) != 0 ||
        inst == nullptr)
        return own_kbps;
    uint32_t kept = inst->ancp_bw_configured, old = user->ancp_bw_configured;
    if (own_kbps == old)
        return kept;
    if (old == 0 || old != kept || (own_kbps != 0 && own_kbps < old))
        return kept == 0 || (own_kbps != 0 && own_kbps < kept) ? own_kbps : kept;
    return qos_ea_spi_users_ancp_kbps(user, own_kbps);
}

// Another user of a shared instance takes what the user `resolved` that re-resolved the
// instance keeps of it: the ANCP rate in force and the top rate.
void follow_instance(if_qos *user, void *resolved)
{
    const if_qos *r = static_cast<const if_qos *>(resolved);
    if (user->ancp_bw_programed == r->ancp_bw_programed &&
        user->depth0_shaper_value == r->depth0_shaper_value)
        return;
    user->ancp_bw_programed = r->ancp_bw_programed;
    user->depth0_shaper_value = r->depth0_shaper_value;
    (void)checkpoint(user);
}

} // namespace

uint32_t qos_ea_bw_change_resolver_flags(const if_qos *ifq, const bng_params &params)
{
    return resolver_flags(ifq, qos_ea_is_subscriber_record(ifq), params);
}

namespace
{

// Whether the attach's resolution `f` is the one an update with these inputs would make, and its
// results can stand for it: the same rates, flags and scaling, results still in place, and a
// record whose refresh walk would only redo the apply walk in scratch records the attach drops
// next (flow admission moves rate records and parent flags on a refresh, the second policy of a
// pair keeps its scratch records, and an instance's partner is resolved on its own road).
bool attach_resolution_serves(const qos_ea_attach_resolution &f, const if_qos *q,
                              const bw_update &u, uint32_t bw, uint32_t ancp, uint32_t flags,
                              uint32_t walk_flags, uint32_t bundle_bw, uint32_t port_kbps)
{
    auto same = [](rate_param x, rate_param y) { return x.value == y.value && x.unit == y.unit; };
    bool same_scaling = f.bundle_kbps == bundle_bw && (bundle_bw == 0 || f.port_kbps == port_kbps);
    return f.res != nullptr && f.res->rates() != nullptr && !q->is_flow_qos &&
           !qos_ea_if_qos_is_second_policy(q) && u.partner == nullptr &&
           !(q->instance_type & IF_QOS_INSTANCE_USER) && f.intf_kbps == bw && f.ancp_kbps == ancp &&
           f.resolver_flags == flags && f.walk_flags == walk_flags &&
           same(f.igmp_bw, u.params.igmp_bw_usage) && same(f.min_shape_bw, u.params.min_shape_bw) &&
           same_scaling;
}

qos_rc update(if_qos *ifq, uint32_t *rate_kbps, uint32_t intf_bw_kbps, uint32_t ancp_bw_kbps,
              uint32_t bundle_bw_kbps, uint32_t cause, uint32_t program_hw, uint32_t walk_flags,
              const bng_params &params, const qos_ea_attach_resolution *fresh,
              qos_rc *store_rc = nullptr)
{
    if (ifq == nullptr)
        return QOS_EA_ERR_INVALID;
    bw_update u(ifq, qos_ea_is_subscriber_record(ifq), cause, params);
    struct store_answer {
        const bw_update &u;
        qos_rc *out;
        ~store_answer()
        {
            if (out && u.store_rc != QOS_EA_OK)
                *out = u.store_rc;
        }
    } answer{u, store_rc};
    // The user's own rate stays on its record as configured; its instance runs at its users'.
    const uint32_t own_ancp = ancp_bw_kbps;
    const bool user = (ifq->instance_type & IF_QOS_INSTANCE_USER) != 0;
    if (user)
        ancp_bw_kbps = instance_ancp_kbps(ifq, own_ancp);
    uint32_t ancp = ancp_bw_kbps ? align_ancp_value(ancp_bw_kbps) : 0;
    store_debug(store_cat::trace,
                "%s - BW, ANCP, bundle for ifh %x ul_ifh %x are %u %u %u policy %s ", __func__,
                ifq->ifh, ifq->ul_ifh, intf_bw_kbps, ancp, bundle_bw_kbps, ifq->policy_name);
    const bool own_rate_moves = user && ifq->ancp_bw_configured != own_ancp;
    // The attach of a later user programs nothing of the instance's tree: a rate it brings that
    // moves the instance is programmed here, as a report is.
    if (fresh != nullptr && user && !ifq->first_instance)
        program_hw = 1;
    if (!own_rate_moves && programmed_as(ifq, intf_bw_kbps, ancp, bundle_bw_kbps, cause, params)) {
        store_debug(store_cat::trace, "%s - no BW, ANCP, bundle change detected at %d", __func__,
                    __LINE__);
        // A caller that asks for the top rate (the PWHE walk hands it to the sub-interfaces)
        // gets it even when nothing changes; nothing is walked, programmed or saved.
        if (rate_kbps != nullptr && ifq->policy_handle != nullptr)
            *rate_kbps = top_rate_only(ifq, intf_bw_kbps, ancp, bundle_bw_kbps, params);
        return QOS_EA_OK;
    }
    // A record waiting to be removed and added again (its policy changed while the agent was
    // down) still has the old version on the line card under the new policy's handle: a
    // re-resolution would mix the two, and a failed one leaves the record unable to take its own
    // programming off. Its add resolves it against the bandwidth of that moment.
    constexpr uint16_t remove_add = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    if (fresh == nullptr && (ifq->flags & remove_add) == remove_add) {
        store_debug(store_cat::trace, "%s - ifh %x ul_ifh %x waits for its remove and add",
                    __func__, ifq->ifh, ifq->ul_ifh);
        return QOS_EA_OK;
    }
    if (qos_ea_if_qos_is_placeholder_parent(ifq)) {
        ifq->depth0_shaper_value = intf_bw_kbps;
        ifq->intf_kbps_configured = intf_bw_kbps;
        return QOS_EA_OK;
    }
    if ((ifq->show_err_flag & SHOW_ERR_MBR_ADD_FAILED) ||
        ifq->instance_type == IF_QOS_INSTANCE_DUMMY || ifq->policy_handle == nullptr)
        return QOS_EA_OK;

    uint32_t effective = ancp, port_shaper = 0;
    bool walked = false;
    qos_ea_resolution own; // this update's resolution, unless the attach's serves

    std::vector<bool> bare;
    if (ifq->instance_type & IF_QOS_INSTANCE_USER) {
        uint32_t rc = instance_manager_get_instance_if_qos(ifq->instance_id, ifq->ul_id,
                                                           ifq->base_ul_id, ifq->dir, &u.partner);
        if (rc != 0)
            return rc;
        if_qos *inst = u.partner;
        // Another user of the instance already brought it to these values.
        if (inst && !ifq->first_instance &&
            programmed_as(inst, intf_bw_kbps, ancp, bundle_bw_kbps, cause, params)) {
            clear_show_err(ifq);
            effective = inst->ancp_bw_programed;
            port_shaper = qos_ea_record_port_shaper(ifq);
            goto record;
        }
    }
    {
        uint32_t flags = resolver_flags(ifq, u.subscriber, params);
        uint32_t port_kbps = qos_ea_record_port_kbps(ifq);
        // The attach's own resolution, already walked into the classes, stands for both the
        // resolution and the refresh walk below; nothing is programmed here either way.
        bool reuse = fresh != nullptr && program_hw == 0 &&
                     attach_resolution_serves(*fresh, ifq, u, intf_bw_kbps, ancp, flags, walk_flags,
                                              bundle_bw_kbps, port_kbps);
        if (!reuse) {
            qos_rc rc = qos_util_extract_class_info(ifq, &u.classes);
            if (rc != QOS_EA_OK)
                return rc;
        }
        clear_show_err(ifq);
        if (u.partner)
            clear_show_err(u.partner);
        qos_port_shaper_pair l1 = {0, 0};
        uint32_t rrc = 0;
        if (!reuse)
            rrc = qos_resolve_policy(ifq->policy_handle, ifq->ifh,
                                     {intf_bw_kbps, QOS_RATE_UNIT_KBPS}, {ancp, QOS_RATE_UNIT_KBPS},
                                     walk_flags, ifq->dir, &own, flags, &l1, params.igmp_bw_usage,
                                     params.min_shape_bw, {bundle_bw_kbps, QOS_RATE_UNIT_KBPS},
                                     {port_kbps, QOS_RATE_UNIT_KBPS});
        const qos_ea_resolution &res = reuse ? *fresh->res : own;
        if (rrc != 0)
            u.fail(QOS_BW_STEP_RESOLVE, rrc, "Policy resolution failure");
        // A refused resolution leaves no rates to read, whatever it wrote on the way.
        const per_class_rate *top = rrc == 0 ? res.record(1) : nullptr;
        uint32_t top_rate = rrc == 0 ? res.top_rate_value() : 0;
        if (rate_kbps != nullptr)
            *rate_kbps = top_rate;
        // A port-shaper policy of the port itself shapes the port. A PWHE interface's policy on
        // a pin-down member shapes the PWHE on that port, never the port: its attach leaves the
        // port's shaper alone, and so does its update. So does a sub-interface's of any kind (a
        // satellite's shares its satellite port's record).
        if (top && (cause == QOS_BW_CAUSE_INTF_BW || cause == QOS_BW_CAUSE_BUNDLE_BW) &&
            !u.subscriber && !(ifq->pwhe_flags & IF_QOS_PWHE_MEMBER) &&
            (l1.one_level || l1.multi_level)) {
            ifh_info_t ii{};
            uint32_t src = ifh_info(ifq->ifh, &ii);
            if (src != 0)
                return src;
            if (!qos_ea_mapped_ift_is_sub(ii.pm_type)) {
                uint32_t pir = top->shape_pir.value;
                qos_util_set_port_shaper(
                    tsr_np_lib_get_subslot(ifq->port), tsr_np_lib_get_ifsubinst(ifq->port),
                    tsr_np_lib_get_ifsubinst_port(ifq->port), ifq->sat_vport, pir, ifq->dir);
                intf_bw_kbps = pir;
            }
        }
        // The record keeps the top rate an attach at these rates saves (the reference its
        // subscribers take after a restart), whatever moved it: an ANCP rate, the port's speed or
        // the bundle's bandwidth. Kept at an older bandwidth's, it is what a restart reads back.
        if (top)
            ifq->depth0_shaper_value = top_rate;
        port_shaper = qos_ea_record_port_shaper(ifq);
        effective =
            check_fit(u, intf_bw_kbps, ancp_bw_kbps, ancp, port_kbps, port_shaper, res.info, top);
        if (!u.resolve_failed() && !reuse) {
            // The record is programmed against the new bandwidth from here: an aggregate-shaper
            // member's shaper node takes its bandwidth from the record, as its attach does.
            ifq->intf_kbps_configured = intf_bw_kbps;
            bare = classes_without_tmp(ifq, u.classes);
            walked = true;
            reprogram(u, &own, walk_flags, program_hw);
        }
    }
record:
    record_values(u, intf_bw_kbps, ancp_bw_kbps, effective, bundle_bw_kbps, port_shaper);
    if (user)
        ifq->ancp_bw_configured = own_ancp;
    qos_rc rc = checkpoint(ifq);
    if (rc == QOS_EA_OK && u.partner) {
        rc = checkpoint(u.partner);
        // Every user shows the rates its instance runs at.
        if (user && walked && rc == QOS_EA_OK)
            qos_ea_spi_each_other_user(ifq, follow_instance, ifq);
    }
    if (walked)
        drop_added_tmp(ifq, &u.classes, bare);
    return rc;
}

} // namespace

qos_rc qos_ea_update_bw_change(if_qos *ifq, uint32_t *rate_kbps, uint32_t intf_bw_kbps,
                               uint32_t ancp_bw_kbps, uint32_t bundle_bw_kbps, uint32_t cause,
                               uint32_t program_hw, uint32_t walk_flags, bng_params params,
                               qos_rc *store_rc)
{
    return update(ifq, rate_kbps, intf_bw_kbps, ancp_bw_kbps, bundle_bw_kbps, cause, program_hw,
                  walk_flags, params, nullptr, store_rc);
}

qos_rc qos_ea_update_bw_change_at_attach(if_qos *ifq, uint32_t intf_bw_kbps, uint32_t ancp_bw_kbps,
                                         uint32_t bundle_bw_kbps, uint32_t cause,
                                         uint32_t walk_flags, const bng_params &params,
                                         const qos_ea_attach_resolution &fresh)
{
    return update(ifq, nullptr, intf_bw_kbps, ancp_bw_kbps, bundle_bw_kbps, cause, 0, walk_flags,
                  params, &fresh);
}
