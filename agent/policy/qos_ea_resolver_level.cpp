// Level accounting of the rate resolver: before the classes of a level are resolved, two walks
// over the level's own classes decide whether it has queues and sum its priority rates, minimum
// bandwidths and bandwidth-remaining shares; the bandwidth left for sharing follows from them.
#include <algorithm>

#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_resolver_text.h"
#include "agent/policy/qos_ea_resolver_walk.h"
#include "agent/policy/qos_ea_verify.h"
#include "common/errors.h"
#include "common/rate_text.h"
#include "platform/qos_client/plwkr_units.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// The two units are separate bits, so OR-ing each class's unit into bw_rem_mode shows a mixed
// level as 0x3, which tally_bw_remaining refuses.
constexpr uint32_t BW_REM_PERCENT = 0x1;
constexpr uint32_t BW_REM_RATIO = 0x2;
constexpr uint32_t SERVICE_HAS_MIN_BW = 0x1;
constexpr uint32_t SERVICE_SHARES = 0x2;
constexpr uint32_t PERCENT_WHOLE = 100;

resolver_ctx *ctx_of(void *arg)
{
    return static_cast<resolver_ctx *>(arg);
}

// The level being accounted: its depth in the policy and its record.
level_record &cur_level(resolver_ctx *ctx)
{
    return ctx->levels[ctx->cur_depth];
}

// Reads cur_stack and cur_depth, so it names the right policy only after begin_level has set both.
const char *level_policy(const resolver_ctx *ctx)
{
    return resolver_pmap_name(ctx, ctx->cur_stack[ctx->cur_depth]);
}

// What the first walk learns of one class's actions.
struct queue_needs {
    bool queuing;       // bandwidth remaining, bandwidth or shape
    bool queue_related; // random-detect or queue limit
    bool prio;
    bool prio3; // priority level 3 or more
};

// Only reads: no level state changes here, so the caller can decide on the whole set of actions
// whatever order they come in.
queue_needs scan_actions(const resolver_ctx *ctx, const walk_stack_entry &entry)
{
    queue_needs q = {};
    for (resolver_action a = resolver_first_action(entry, ctx->walk_flags); a.handle != nullptr;
         a = resolver_next_action(entry, ctx->walk_flags, a)) {
        switch (a.kind) {
        case PLWKR_ACTION_BW_REMAINING:
        case PLWKR_ACTION_BANDWIDTH:
        case PLWKR_ACTION_SHAPE:
            q.queuing = true;
            break;
        case PLWKR_ACTION_WRED:
        case PLWKR_ACTION_QUEUE_LIMIT:
            q.queue_related = true;
            break;
        case PLWKR_ACTION_PRIORITY: {
            q.prio = true;
            // An action without data is read as raw level 0 and still goes through
            // qos_resolver_prio_level.
            uint32_t raw =
                a.data ? plwkr_get_var_uint32_val(
                             static_cast<const plwkr_priority_data *>(a.data)->level, &entry, 0)
                       : 0;
            q.prio3 = q.prio3 || qos_resolver_prio_level(raw) >= 3;
            break;
        }
        default:
            break;
        }
    }
    return q;
}

uint32_t refuse_parent_without_queue(resolver_ctx *ctx, const char *cls)
{
    resolver_err(ctx, "policy: %s class: %s has queue action but parent class has no queue",
                 level_policy(ctx), cls);
    return ERR_PARENT_NO_QUEUE;
}

uint32_t refuse_queue_related(resolver_ctx *ctx, const char *cls)
{
    resolver_err(ctx, "policy: %s class: %s has queue-related action but has no queue",
                 level_policy(ctx), cls);
    return ERR_QUEUE_RELATED_NO_QUEUE;
}

// ---- Second walk: one class's contribution to the level's sums ------------------------------

// What the second walk keeps of one class.
struct class_tally {
    // Points into the walk's stack, so the tally must not outlive the callback that filled it.
    const walk_stack_entry *entry;
    const char *cls;
    bool is_default;
    bool needs_queue;
    bool queue_related;
    // Set by bandwidth remaining; it keeps the class out of fair_share_classes, which counts the
    // queues that get the default share.
    bool own_share;
    bool has_min_bw;
    uint32_t prio; // 0: no priority
    // police and shape are kept until all actions are read, because tally_prio_rate chooses the
    // rate by which of the two are present.
    const plwkr_police_data *police;
    const plwkr_shape_data *shape;
    const rate_param *min_ref; // found once per class
};

// Adds one configured share to the level's sum and range. The unit is checked first, so a refused
// share never reaches the sum.
uint32_t tally_bw_remaining(resolver_ctx *ctx, class_tally *t, const plwkr_bandwidth_data *bw)
{
    level_record &lv = cur_level(ctx);
    rate_param share = bw ? resolver_param(t->entry, 0, bw->rate) : rate_param{0, 0};
    lv.has_bw_rem = 1;
    if (share.unit == QOS_RATE_UNIT_PERCENT) {
        lv.bw_rem_mode |= BW_REM_PERCENT;
    } else if (share.unit == QOS_RATE_UNIT_RATIO) {
        lv.bw_rem_mode |= BW_REM_RATIO;
    } else {
        resolver_err(ctx, "policy: %s class: %s error bandwidth remaining in unsupported units",
                     resolver_pmap_name(ctx, ctx->cur_stack[0]), t->cls);
        return ERR_BW_REM_UNITS;
    }
    // The mode builds up over the classes of the level, so the conflict shows at the class that
    // brings in the second unit. A percent class gives 0x1, and a later ratio class makes it 0x3.
    if (lv.bw_rem_mode == (BW_REM_PERCENT | BW_REM_RATIO)) {
        resolver_err(ctx, "policy: %s error bandwidth remaining in conflicting units",
                     level_policy(ctx));
        return ERR_BW_REM_CONFLICT;
    }
    lv.bw_rem_sum = resolver_sat_add(lv.bw_rem_sum, share.value);
    // begin_level starts the minimum at 1000 and the maximum at 0. Shares of 20 and 50 leave a
    // range of 20 to 50; share_out_level may widen it with the default share.
    if (share.value < lv.bw_rem_min)
        lv.bw_rem_min = share.value;
    if (share.value > lv.bw_rem_max)
        lv.bw_rem_max = share.value;
    t->needs_queue = true;
    t->own_share = true;
    return 0;
}

// Converts the class's bandwidth to kbps against the parent's minimum reference, then applies
// bundle scale and cell tax before summing, so the sum and the range hold adjusted rates.
uint32_t tally_min_bw(resolver_ctx *ctx, class_tally *t, const plwkr_bandwidth_data *bw)
{
    level_record &lv = cur_level(ctx);
    lv.has_min_bw = 1;
    t->has_min_bw = true;
    t->needs_queue = true;
    if (t->min_ref == nullptr) {
        uint32_t rc =
            get_parent_min_ref_bw(ctx, ctx->cur_stack, ctx->cur_depth, &t->min_ref, nullptr);
        if (rc != 0)
            return rc;
    }
    rate_param cfg = bw ? resolver_param(t->entry, 0, bw->rate) : rate_param{0, 0};
    rate_param kbps = {0, QOS_RATE_UNIT_KBPS};
    int rc = plwkr_get_param_in_new_unit2(&cfg, &kbps, t->min_ref);
    if (rc != 0) {
        resolver_err(ctx, "policy: %s class: %s error converting min-bw to kbps", level_policy(ctx),
                     t->cls);
        return uint32_t(rc);
    }
    // Takes the configured unit, not the converted one: after the conversion kbps.unit no longer
    // tells how the rate was written.
    qos_resolver_apply_bundle_scale(cfg.unit, ctx, &kbps.value);
    // With the flag set, every rate is taxed at the top level, but below it a percentage is left
    // as converted. At depth 1 a rate in kbps is taxed and a percent is not; at depth 0 both are.
    if ((ctx->resolver_flags & QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX) &&
        (ctx->cur_depth == 0 || cfg.unit != QOS_RATE_UNIT_PERCENT))
        kbps.value = qos_resolver_cell_tax_rate(kbps.value);
    lv.min_bw_sum_kbps = resolver_sat_add(lv.min_bw_sum_kbps, kbps.value);
    // The minimum starts at UINT32_MAX, so the first bandwidth always replaces it. tally_class
    // later forces it to 0 if some non-priority queue has no bandwidth.
    if (kbps.value < lv.min_bw_min)
        lv.min_bw_min = kbps.value;
    if (kbps.value > lv.min_bw_max)
        lv.min_bw_max = kbps.value;
    return 0;
}

// A policer below a conform-aware parent policer: its conform rate counts against the parent's.
uint32_t tally_child_policer(resolver_ctx *ctx, class_tally *t)
{
    const plwkr_police_data *p = t->police;
    // Nothing is counted at the top level or when begin_level found no conform-aware policer on
    // the parent class.
    if (p == nullptr || ctx->cur_depth == 0 || !ctx->parent_is_ehip)
        return 0;
    if (p->sbuck_type != PLWKR_SBUCK_NONE)
        return ERR_SHARED_BUCKET_UNDER_EHIP;
    rate_param cir = resolver_param(t->entry, 0, p->cir);
    // The sum is kept in kbps and compared with the parent's conform rate, so a packet rate is
    // refused before conversion.
    if (cir.unit == QOS_RATE_UNIT_PPS) {
        resolver_err(ctx, "policy: %s class: %s PPS units on conform-aware child policer",
                     level_policy(ctx), t->cls);
        return ERR_PPS_UNDER_EHIP;
    }
    rate_param kbps = {0, QOS_RATE_UNIT_KBPS};
    uint32_t rc = qos_resolver_convert_params(cir, ctx->parent_policer_cir, &kbps);
    if (rc != 0) {
        resolver_err(ctx, "policy: %s class: %s error converting police cir  to kbps",
                     level_policy(ctx), t->cls);
        return rc;
    }
    qos_resolver_apply_bundle_scale(cir.unit, ctx, &kbps.value);
    level_record &lv = cur_level(ctx);
    // Only summed here; qos_resolve_sol compares the total with the parent's rate once the walk
    // has seen all classes.
    lv.child_policer_cir_sum = resolver_sat_add(lv.child_policer_cir_sum, kbps.value);
    return 0;
}

// The counted actions of one class, in order.
uint32_t tally_actions(resolver_ctx *ctx, class_tally *t)
{
    level_record &lv = cur_level(ctx);
    for (resolver_action a = resolver_first_action(*t->entry, ctx->walk_flags); a.handle != nullptr;
         a = resolver_next_action(*t->entry, ctx->walk_flags, a)) {
        uint32_t rc = 0;
        switch (a.kind) {
        case PLWKR_ACTION_SET:
        case PLWKR_ACTION_SERVICE_FRAGMENT:
            // The count lives in the context and begin_level does not reset it, so it runs on
            // across levels. qos_resolve_sol tests it for exactly 1 at the top level.
            ctx->counted_actions++;
            break;
        case PLWKR_ACTION_WRED:
        case PLWKR_ACTION_QUEUE_LIMIT:
            ctx->counted_actions++;
            t->queue_related = true;
            break;
        case PLWKR_ACTION_PRIORITY: {
            ctx->counted_actions++;
            uint32_t raw =
                a.data ? plwkr_get_var_uint32_val(
                             static_cast<const plwkr_priority_data *>(a.data)->level, t->entry, 0)
                       : 0;
            // Levels are used as 1-based, with level n in slot n - 1. The result must therefore be
            // at least 1, and 0 in t->prio stays free to mean no priority.
            t->prio = qos_resolver_prio_level(raw);
            lv.prio_class_count[t->prio - 1]++;
            // Only the first class of a priority level asks for the queue, and only on a level
            // already known to have queues. With two priority 1 classes, the first raises the
            // count to 1 and needs a queue; the second raises it to 2 and does not.
            if (lv.prio_class_count[t->prio - 1] == 1 && ctx->level_has_queues)
                t->needs_queue = true;
            break;
        }
        case PLWKR_ACTION_BW_REMAINING:
            ctx->counted_actions++;
            rc = tally_bw_remaining(ctx, t, static_cast<const plwkr_bandwidth_data *>(a.data));
            break;
        case PLWKR_ACTION_BANDWIDTH:
            ctx->counted_actions++;
            rc = tally_min_bw(ctx, t, static_cast<const plwkr_bandwidth_data *>(a.data));
            break;
        case PLWKR_ACTION_POLICE:
            ctx->counted_actions++;
            t->police = static_cast<const plwkr_police_data *>(a.data);
            rc = tally_child_policer(ctx, t);
            break;
        case PLWKR_ACTION_SHAPE:
            ctx->counted_actions++;
            t->shape = static_cast<const plwkr_shape_data *>(a.data);
            ctx->some_class_shapes = 1;
            t->needs_queue = true;
            break;
        default:
            break;
        }
        if (rc != 0)
            return rc;
        // Stays set for the rest of the level, so later classes, including those without a queue
        // action, are tallied as part of a queued level.
        if (t->needs_queue)
            ctx->level_has_queues = 1;
        // Tested after each action, so a level that becomes queued under a parent without a queue
        // stops at the action that made it so.
        if (ctx->level_has_queues && ctx->cur_depth > 0 && !ctx->parent_has_queue)
            return refuse_parent_without_queue(ctx, t->cls);
    }
    return 0;
}

// The maximum reference of the level (its parent's policer or shaper, or the interface).
uint32_t level_max_ref(resolver_ctx *ctx, const rate_param **ref)
{
    return get_parent_max_ref_rate(ctx, ctx->cur_stack, ctx->cur_depth, ref, nullptr);
}

// A priority class of a level with queues: the rate it takes from the level's priority budget.
uint32_t tally_prio_rate(resolver_ctx *ctx, class_tally *t)
{
    // The rate comes from the policer if there is one, and from the whole maximum reference if the
    // class has neither policer nor shaper. A shaper's rate is handled apart, after these two
    // cases.
    level_record &lv = cur_level(ctx);
    uint32_t n = t->prio;
    // A policer that refers to another bucket adds nothing here, and since police is set the class
    // does not fall into the unlimited case below either.
    if (t->police != nullptr && t->police->sbuck_type != PLWKR_SBUCK_REFERS) {
        policer_rates pr = {};
        uint32_t rc =
            qos_get_policer_rates(ctx, level_policy(ctx), t->cls, t->police, t->entry, 0, &pr);
        if (rc != 0)
            return rc;
        if (!qos_rate_unit_valid(pr.max_tx_rate.unit))
            return ERR_PRIO_NO_RATE;
        lv.prio_sum_kbps[n - 1] = resolver_sat_add(lv.prio_sum_kbps[n - 1], pr.max_tx_rate.value);
    } else if (t->shape == nullptr && t->police == nullptr) {
        // Nothing limits such a class, so it is charged the full reference. With a reference of
        // 100000 kbps the budget is used up, and share_out_level falls back to its five percent
        // floor, 5000.
        const rate_param *ref = nullptr;
        uint32_t rc = level_max_ref(ctx, &ref);
        if (rc != 0)
            return rc;
        lv.prio_sum_kbps[n - 1] = resolver_sat_add(lv.prio_sum_kbps[n - 1], ref->value);
    }
    if (t->shape == nullptr)
        return 0;
    const rate_param *ref = nullptr;
    uint32_t rc = level_max_ref(ctx, &ref);
    if (rc != 0)
        return rc;
    rate_param cfg = resolver_param(t->entry, 0, t->shape->rate);
    rate_param kbps = {0, QOS_RATE_UNIT_KBPS};
    if (plwkr_get_param_in_new_unit2(&cfg, &kbps, ref) != 0) {
        resolver_err(ctx, "Policy: %s Class: %s error convering shape rate ", level_policy(ctx),
                     t->cls);
        return ERR_RATE_CONVERT;
    }
    if (!qos_rate_unit_valid(kbps.unit))
        return ERR_PRIO_NO_RATE;
    qos_resolver_apply_bundle_scale(cfg.unit, ctx, &kbps.value);
    // Levels 2 and up have slots here, level 2 in slot 0. The rate is stored, not added, so a
    // later shaped class of the same level replaces it; qos_resolve_sol then puts it in place of
    // the level's sum.
    if (n >= 2)
        lv.shared_prio_rate[n - 2] = kbps;
    return 0;
}

// After a class's actions: queue-related actions, shared priorities and the level's counts.
uint32_t tally_class(resolver_ctx *ctx, class_tally *t)
{
    level_record &lv = cur_level(ctx);
    // Must run after all actions of the class: a queue limit listed before a shaper is legal, and
    // only the complete set tells whether a queue exists.
    if (t->queue_related && !ctx->level_has_queues) {
        if (!t->is_default)
            return refuse_queue_related(ctx, t->cls);
        ctx->level_has_queues = 1;
    }
    if (t->prio != 0) {
        uint32_t n = t->prio;
        // Classes that share a priority level share its queue, so only the first may configure it.
        // If two classes share level 2 and the second has a queue limit, the count is already 2
        // and the policy is refused; on the first it was 1 and passed.
        if (resolver_prio_shared(ctx, n) && (t->queue_related || t->needs_queue) &&
            lv.prio_class_count[n - 1] > 1) {
            resolver_err(ctx,
                         "policy: %s class: %s error.  Queue action is only supported at the "
                         "first priority %u class",
                         level_policy(ctx), t->cls, n);
            return ERR_SHARED_PRIO_QUEUE;
        }
        if (ctx->level_has_queues) {
            uint32_t rc = tally_prio_rate(ctx, t);
            if (rc != 0)
                return rc;
        }
    }
    // Counts the non-priority queues of the level. Class-default gets one as soon as the level is
    // queued, even with no queue action of its own.
    if ((t->needs_queue || (t->is_default && ctx->level_has_queues)) && t->prio == 0) {
        if (!t->own_share)
            lv.fair_share_classes++;
        lv.queues_without_prio++;
        // A queue without a bandwidth has a guarantee of zero, so the level's minimum drops to 0
        // and no later class can raise it.
        if (!t->has_min_bw)
            lv.min_bw_min = 0;
    }
    return 0;
}

// ---- Start of level ---------------------------------------------------------------------------

// Steps before the walks: the level record, the class counts, the parent's queue and policer.
uint32_t begin_level(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth)
{
    level_record &lv = ctx->levels[depth];
    // The record is reused by each policy at this depth, so sums from an earlier one must not
    // carry over.
    lv = {};
    lv.min_bw_min = UINT32_MAX;
    lv.bw_rem_min = 1000;
    uint32_t n = plwkr_pmap_get_num_l1_classes2(stack[depth].pmap_hd, ctx->walk_flags);
    if (depth == 0 && n == 1)
        ctx->rates[0].valid_fields |= QOS_RATE_VALID_SINGLE_TOP_CLASS;
    if (n > ctx->level_max_classes[depth])
        ctx->level_max_classes[depth] = n;
    // A high-water mark: reaching depth 2 makes it 3, and returning to depth 1 does not lower it.
    if (depth + 1 > ctx->num_levels) {
        ctx->num_levels = depth + 1;
        ctx->verify.levels = uint8_t(ctx->num_levels);
    }
    // cur_level and level_policy depend on these two, so they are set before the walks and before
    // level_max_ref is called.
    ctx->cur_depth = depth;
    ctx->cur_stack = stack;
    ctx->level_has_queues = 0;
    ctx->parent_is_ehip = 0;
    if (depth == 0) {
        // The top level has no parent class, so it counts as queued above and the parent checks
        // pass.
        ctx->parent_has_queue = 1;
        ctx->top_has_queues = 0;
        return 0;
    }
    // The parent's rate record must already be filled when its child level starts: its queue type
    // and policer unit are read here.
    const per_class_rate &parent = ctx->rates[stack[depth - 1].class_id];
    ctx->parent_has_queue = parent.queue == TYPE_NEW;
    if (parent.policer_pps) {
        resolver_err(ctx, "policy: %s class: %s has PPS with child policy",
                     resolver_pmap_name(ctx, stack[depth - 1]),
                     resolver_cmap_name(ctx, stack[depth - 1]));
        return ERR_PPS_WITH_CHILD;
    }
    // Fills the flag and the conform rate that tally_child_policer and the final sum check use.
    check_parent_ehip_policer(ctx, stack, depth, &ctx->parent_is_ehip, &ctx->parent_policer_cir);
    return 0;
}

// The level has queues: the parent queues for it, and the level's queuing level.
uint32_t mark_level_queued(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth)
{
    level_record &lv = ctx->levels[depth];
    if (depth == 0) {
        ctx->top_has_queues = 1;
        lv.q_level = 0;
    } else {
        per_class_rate &parent = ctx->rates[stack[depth - 1].class_id];
        const char *pol = resolver_pmap_name(ctx, stack[depth - 1]);
        const char *cls = resolver_cmap_name(ctx, stack[depth - 1]);
        // Both refusals come before the parent's flags change, so a refused child leaves no
        // child-queue mark on the parent.
        if (parent.valid_fields & QOS_RATE_VALID_PRIO_OWN_QUEUE) {
            resolver_err(ctx, "policy: %s class: %s has priority queue but child policy has queue",
                         pol, cls);
            return ERR_PRIO_QUEUE_ABOVE_QUEUES;
        }
        if (parent.valid_fields & QOS_RATE_VALID_QUEUE_WRED_QLIMIT) {
            resolver_err(ctx,
                         "policy: %s class: %s has random-detect/queue-limit but it is not a leaf "
                         "of a queuing hierarchy",
                         pol, cls);
            return ERR_QLIMIT_NOT_LEAF;
        }
        parent.valid_fields |= QOS_RATE_VALID_CHILD_QUEUES;
        // Counts queued levels rather than depth. A level without queues copies its parent's
        // number in qos_resolve_sol, so it adds no step.
        lv.q_level = ctx->levels[depth - 1].q_level + 1;
    }
    // Provisional: qos_resolve_sol sets it again from level_has_queues after the second walk.
    lv.create_default_and_prio_queue = 1;
    if (depth + 1 > ctx->queuing_levels)
        ctx->queuing_levels = depth + 1;
    return 0;
}

// The bandwidth left for sharing, the service-rate mode and the default share of the level.
uint32_t share_out_level(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth)
{
    level_record &lv = ctx->levels[depth];
    ctx->level_pmap[depth] = stack[depth].pmap_hd;
    // The parent must guarantee what its children were promised, but no more than its peak. Child
    // bandwidths of 3000 under a peak of 10000 give 3000; a sum of 12000 is capped at 10000. With
    // the no-3-parameter flag only the unit is written.
    if (depth > 0 && lv.min_bw_sum_kbps != 0) {
        per_class_rate &parent = ctx->rates[stack[depth - 1].class_id];
        if (!(ctx->resolver_flags & QOS_RESOLVER_FLAGS_NO_3PARAM_SCHEDULER)) {
            uint32_t sum = resolver_sat_u32(lv.min_bw_sum_kbps);
            parent.shape_cir.value = sum < parent.shape_pir.value ? sum : parent.shape_pir.value;
        }
        parent.shape_cir.unit = QOS_RATE_UNIT_KBPS;
    }
    const rate_param *ref = nullptr;
    uint32_t rc = level_max_ref(ctx, &ref);
    if (rc != 0)
        return rc;
    // Everything already promised: minimum bandwidths plus the priority sums, which by now hold
    // any shaped rates that replaced them.
    uint64_t used = lv.min_bw_sum_kbps;
    for (uint64_t p : lv.prio_sum_kbps)
        used = resolver_sat_add(used, p);
    // Widened to 64 bits before multiplying, since five times a large 32-bit rate would overflow.
    uint64_t five_percent = uint64_t(ref->value) * 5 / 100;
    // Compared before subtracting, because an oversubscribed level would wrap the unsigned result.
    // With a reference of 10000, 4000 used leaves 6000; 9800 used leaves 200, which the next step
    // raises to the floor of 500.
    uint64_t left = used < ref->value ? ref->value - used : 0;
    lv.default_bw_rem_avail = {uint32_t(left > five_percent ? left : five_percent),
                               QOS_RATE_UNIT_KBPS};
    // A level with no minimum bandwidth gives 2, one with only minimum bandwidths gives 1, and one
    // that also has bandwidth remaining gives 3.
    lv.service_mode = (lv.has_min_bw ? SERVICE_HAS_MIN_BW : 0) |
                      (!lv.has_min_bw || lv.has_bw_rem ? SERVICE_SHARES : 0);
    // No class chose a unit, so ratio applies. This has to precede the default share below, which
    // depends on the mode.
    if (lv.bw_rem_mode == 0)
        lv.bw_rem_mode = BW_REM_RATIO;
    // Queues without their own share get 1 in ratio mode or an equal part of the unassigned
    // percentage, and that value widens the level's range. Shares of 40 percent with two such
    // queues give 30 each.
    if (lv.create_default_and_prio_queue && lv.fair_share_classes > 0) {
        uint32_t q = 1;
        if (lv.bw_rem_mode == BW_REM_PERCENT)
            q = qos_resolver_default_percent_share(lv.bw_rem_sum, lv.fair_share_classes);
        if (q < lv.bw_rem_min)
            lv.bw_rem_min = q;
        if (q > lv.bw_rem_max)
            lv.bw_rem_max = q;
    }
    return 0;
}

} // namespace

// Splits the percentage not configured by other classes evenly among the fair-share classes. A sum
// of 40 with three classes gives 20 each; a sum of 90 with twenty gives 0, raised to 1.
uint32_t qos_resolver_default_percent_share(uint64_t share_sum, uint32_t fair_share_classes)
{
    // Signed, with a floor of 1: shares that add up to 100 percent or more leave each fair-share
    // class the smallest share, not a wrapped huge one.
    int64_t left = share_sum >= PERCENT_WHOLE ? 0 : int64_t(PERCENT_WHOLE) - int64_t(share_sum);
    // A class count of 0 divides by 1 instead. Division rounds down, so 30 percent over four
    // classes gives 7 each and 2 stay unassigned.
    int64_t q = left / int64_t(fair_share_classes > 0 ? fair_share_classes : 1);
    return q < 1 ? 1 : uint32_t(q);
}

// First-walk callback: one class that needs a queue is enough to mark the level. It changes only
// level_has_queues, leaving the sums to the second walk.
uint32_t walk_policy_check_queue(const walk_stack_entry *stack, uint32_t, void *arg)
{
    resolver_ctx *ctx = ctx_of(arg);
    uint32_t depth = ctx->cur_depth;
    // The flag queues the top level whatever its classes hold, so their actions are not examined
    // in this walk.
    if (depth == 0 && (ctx->resolver_flags & QOS_RESOLVER_FLAGS_TOP_LEVEL_QUEUES)) {
        ctx->level_has_queues = 1;
        return 0;
    }
    const walk_stack_entry &entry = stack[0];
    bool is_default = plwkr_cmap_is_class_default(entry.cmap, ctx->walk_flags) != 0;
    queue_needs q = scan_actions(ctx, entry);
    bool needs = q.queuing || (is_default && q.queue_related);
    // Priority alone does not always need a queue. Level 3 does; level 1 at the top with no other
    // queue action needs one only if the priority-queue flag is set. Below a queued top level, any
    // priority class does.
    if (q.prio) {
        needs = needs || q.queue_related ||
                (ctx->resolver_flags & QOS_RESOLVER_FLAGS_PRIORITY_QUEUES) || q.prio3;
        if (depth > 0 && ctx->top_has_queues)
            needs = true;
    }
    const char *cls = resolver_cmap_name(ctx, entry);
    // Refused even if another class has already queued the level: the class itself must have a
    // queuing or priority action.
    if (!is_default && q.queue_related && !q.queuing && !q.prio)
        return refuse_queue_related(ctx, cls);
    if (!needs)
        return 0;
    if (depth > 0 && !ctx->parent_has_queue)
        return refuse_parent_without_queue(ctx, cls);
    ctx->level_has_queues = 1;
    return 0;
}

// Second-walk callback, run once per class with a fresh tally; what must last beyond the class is
// added to the level record or the context.
uint32_t process_level_class_walk(const walk_stack_entry *stack, uint32_t, void *arg)
{
    resolver_ctx *ctx = ctx_of(arg);
    class_tally t = {};
    t.entry = &stack[0];
    t.cls = resolver_cmap_name(ctx, stack[0]);
    t.is_default = plwkr_cmap_is_class_default(stack[0].cmap, ctx->walk_flags) != 0;
    // Like counted_actions, this runs on across levels, so the limit covers the classes of the
    // whole hierarchy visited so far.
    if (++ctx->num_classes > PLWKR_MAX_CLASSES) {
        resolver_err(ctx, "policy: %s: %s classes, at most %s", level_policy(ctx),
                     qos_grouped(std::max(ctx->total_classes, ctx->num_classes)).c_str(),
                     qos_grouped(PLWKR_MAX_CLASSES).c_str());
        return ERR_TOO_MANY_CLASSES;
    }
    uint32_t rc = tally_actions(ctx, &t);
    if (rc != 0)
        return rc;
    return tally_class(ctx, &t);
}

// Runs the start-of-level steps in a fixed order: reset, queue check, sums, then sharing. The
// first nonzero code ends it and goes back to the caller.
uint32_t qos_resolve_sol(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    resolver_ctx *ctx = ctx_of(arg);
    uint32_t rc = begin_level(ctx, stack, depth);
    if (rc != 0)
        return rc;
    const void *pmap = stack[depth].pmap_hd;
    uint32_t level_flags = ctx->walk_flags | PLWKR_FLAG_LEVEL_ONLY;
    // This walk has to finish before the sums start. If a priority class comes before a shaped
    // one, the second walk must already know the level is queued when it reaches the priority
    // class, or its rate would be left out.
    rc = plwkr_policy_map_do_for_all_classes2(pmap, nullptr, walk_policy_check_queue, nullptr,
                                              &ctx->filter, ctx, level_flags);
    if (rc != 0)
        return rc;
    if (ctx->level_has_queues) {
        rc = mark_level_queued(ctx, stack, depth);
        if (rc != 0)
            return rc;
    } else {
        ctx->levels[depth].q_level = depth == 0 ? 0 : ctx->levels[depth - 1].q_level;
    }
    level_record &lv = ctx->levels[depth];
    if (plwkr_pmap_get_num_l1_classes2(pmap, ctx->walk_flags) == 1)
        lv.flags |= QOS_LEVEL_ONE_CLASS;
    rc = plwkr_policy_map_do_for_all_classes2(pmap, nullptr, process_level_class_walk, nullptr,
                                              &ctx->filter, ctx, level_flags);
    if (rc != 0)
        return rc;
    // The second walk may find the level queued for its class-default only.
    lv.create_default_and_prio_queue = ctx->level_has_queues;
    // A stored shaped rate replaces the sum for its priority level; 0 means none was stored. For
    // level 2, slot 0 of shared_prio_rate overwrites slot 1 of prio_sum_kbps. This must precede
    // share_out_level, which adds these sums up.
    for (uint32_t n = 2; n <= 7; n++)
        if (lv.shared_prio_rate[n - 2].value != 0)
            lv.prio_sum_kbps[n - 1] = lv.shared_prio_rate[n - 2].value;
    // Equality is allowed: children of 4000 and 6000 fit a parent conform rate of 10000, and one
    // more kbps is refused.
    if (ctx->parent_is_ehip && lv.child_policer_cir_sum > ctx->parent_policer_cir.value) {
        resolver_err(ctx,
                     "policy: %s class: %s error sum of child policer CIR rates exceeds parent "
                     "CIR rate",
                     resolver_pmap_name(ctx, stack[depth - 1]),
                     resolver_cmap_name(ctx, stack[depth - 1]));
        return ERR_CHILD_CIR_SUM;
    }
    // With no queues, or priority queues only, there is nobody to share the remaining bandwidth,
    // so the steps below are skipped.
    if (lv.queues_without_prio == 0)
        return 0;
    rc = share_out_level(ctx, stack, depth);
    if (rc != 0)
        return rc;
    // Holds when a single top class has a shaper as the only action counted so far; a second
    // action such as a set makes the count 2 and leaves the mark off.
    if (depth == 0 && (lv.flags & QOS_LEVEL_ONE_CLASS) && ctx->some_class_shapes &&
        ctx->counted_actions == 1)
        ctx->l1_shaper[0] = 1;
    return 0;
}

// Ends a level: verification and the child-queue check come first, because the record they follow
// is wiped at the end.
uint32_t qos_resolve_eol(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    resolver_ctx *ctx = ctx_of(arg);
    uint32_t rc = qos_ea_verify_eol(stack, depth, ctx->walk_flags, &ctx->verify, ctx->err_str);
    if (rc != 0)
        return rc;
    // Applies only at the deepest queuing level reached so far. With queuing_levels at 2, depth 1
    // is checked and depth 0 is not.
    if (depth + 1 == ctx->queuing_levels &&
        (ctx->resolver_flags & QOS_RESOLVER_FLAGS_CHECK_CHILD_QUEUES) &&
        !qos_ea_engine_child_queue_is_valid(ctx->levels[depth].own_queue_count))
        return ERR_CHILD_QUEUES;
    // Reached only on success; after an error the record keeps its contents until begin_level next
    // resets this depth.
    ctx->levels[depth] = {};
    return 0;
}
