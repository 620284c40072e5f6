// Per-class rate resolution: the add-class callback of the resolver walk. Each class is verified,
// its actions are resolved into its record (minimum bandwidth, shaper with the ANCP and IGMP
// adjustments, admission control, priority, queue limit; the policer elsewhere), and its queue
// type and service rates follow from its level's accounting and its parent's record.
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_resolver_text.h"
#include "agent/policy/qos_ea_resolver_walk.h"
#include "agent/policy/qos_ea_verify.h"
#include "common/errors.h"
#include "common/rate_text.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/plwkr_units.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_RESOLVE_CLASS = 0x900400; // (class_id, rc)

constexpr uint32_t MIN_RATE_KBPS = 64;
constexpr uint32_t CAC_MAX_FLOWS = 65535;
// Stands for a timeout that is switched off; cac_idle_timeout refuses it with a code of its own,
// before the range test.
constexpr uint16_t CAC_NO_TIMEOUT = 0xFFFF;
constexpr uint16_t CAC_DEFAULT_TIMEOUT = 30;
constexpr uint16_t CAC_MIN_TIMEOUT = 10;
constexpr uint16_t CAC_MAX_TIMEOUT = 2550;
// What a class gets when it has no queue-limit action or one without entries. As a time it stays
// 20 ms for a class without priority; for a priority class it becomes bytes at the priority rate,
// 25000 bytes at 10000 kbps.
constexpr rate_param DEFAULT_QUEUE_LIMIT = {20, QOS_RATE_UNIT_MS};
// The burst of a shaper configured without one: what the shaper sends in 1 ms, so 12500 bytes at
// 100000 kbps, raised to the engine's minimum burst when that is higher.
constexpr rate_param DEFAULT_SHAPE_BURST = {1, QOS_RATE_UNIT_MS};
constexpr uint32_t SERVICE_MODE_SHARES = 2;
constexpr uint32_t SERVICE_MODE_MIN_BW = 1;

// One class being resolved.
struct class_job {
    resolver_ctx *ctx;
    // The path from the top level down to this class; entry `depth` is the class itself and entry
    // `depth - 1` its parent.
    const walk_stack_entry *stack;
    uint32_t depth;
    per_class_rate *rec;
    per_class_rate *parent; // null at the top level
    level_record *level;
    const char *policy; // the policy the class belongs to (a child's, below the top)
    const char *cls;
    bool is_default;
    uint32_t prio; // 1..7; meaningful with has_prio
    bool has_prio;
    // Set for levels 3 to 7. It gives the class a queue in gets_queue and brings in the parent
    // rules of check_prio3_parent.
    bool prio3;
    bool has_police;
    bool has_shaper;
    bool has_wred;
    bool has_qlimit;
    // Set by a bandwidth, bandwidth-remaining or shape action. gets_queue then gives the class a
    // queue without looking at its level or priority.
    bool queuing;
    bool has_child;
    rate_param qlimit;
};

bool cell_tax(const class_job &j)
{
    return (j.ctx->resolver_flags & QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX) != 0;
}

// A rate above its reference is lowered to it when the caller allows it outside a modification
// batch (or in the agent's own re-application), else refused; the text is written either way.
uint32_t clamp_or_refuse(const class_job &j, uint32_t *kbps, uint32_t ref_kbps, uint32_t clamp_bit,
                         uint32_t code)
{
    if ((j.ctx->resolver_flags & QOS_RESOLVER_FLAGS_AGG_BUNDLE) && qos_ea_state_may_clamp_rates()) {
        *kbps = ref_kbps;
        // Bits gather over the whole walk and reach the caller through fill_summary; they tell
        // which kind of rate was lowered, not in which class.
        j.ctx->clamp_flags |= clamp_bit;
        return 0;
    }
    return code;
}

// Used when the walker's class id is above the running class count of the context. The
// min-bandwidth, shape and sharing steps test this before they fill the record's rates.
uint32_t refuse_too_many(const class_job &j)
{
    resolver_err(j.ctx, "Policy: %s Class: %s: more classes than the %s the policy counts",
                 j.policy, j.cls, qos_grouped(j.ctx->num_classes).c_str());
    return QOS_EA_ERR_INVALID;
}

// The reference searches build their label only for a text that needs it: a refusal or clamp
// searches again with a buffer.
uint32_t max_ref(const class_job &j, const rate_param **ref)
{
    return get_parent_max_ref_rate(j.ctx, j.stack, j.depth, ref, nullptr);
}

// `label` must hold QOS_RESOLVER_LABEL_LEN characters. The buffer is returned so that the call can
// stand directly among the arguments of an error text, and it must live until that text is
// written.
const char *max_ref_label(const class_job &j, char *label)
{
    const rate_param *ref = nullptr;
    label[0] = '\0';
    get_parent_max_ref_rate(j.ctx, j.stack, j.depth, &ref, label);
    return label;
}

const char *min_ref_label(const class_job &j, char *label)
{
    const rate_param *ref = nullptr;
    // The search fills the buffer only on success; the empty string keeps it printable otherwise.
    label[0] = '\0';
    get_parent_min_ref_bw(j.ctx, j.stack, j.depth, &ref, label);
    return label;
}

// Converts the configured rate `cfg` against `ref` into kbps, scaled for a bundle member.
uint32_t rate_to_kbps(const class_job &j, const rate_param &cfg, const rate_param *ref,
                      rate_param *kbps)
{
    // The target unit is the one the caller has put into `kbps`, so callers start it as {0,
    // QOS_RATE_UNIT_KBPS}.
    if (plwkr_get_param_in_new_unit2(&cfg, kbps, ref) != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s error convering shape rate ", j.policy, j.cls);
        return ERR_RATE_CONVERT;
    }
    // Passes the configured unit, not kbps, because the unit decides whether to scale. With a
    // factor of 2, 100000 kbps becomes 50000, but 10 percent of a 500000 reference stays 50000,
    // since that reference is already scaled.
    qos_resolver_apply_bundle_scale(cfg.unit, j.ctx, &kbps->value);
    return 0;
}

// ---- Actions ---------------------------------------------------------------------------------

uint32_t qos_resolve_minbw(class_job &j, const plwkr_bandwidth_data *data)
{
    per_class_rate &r = *j.rec;
    // Kept apart from QOS_RATE_VALID_MIN_BW, which qos_resolve_excess_bw also sets on classes
    // without a bandwidth action. check_prio3_parent reads this bit in the parent's record to
    // learn whether a bandwidth was really configured.
    r.valid_fields |= QOS_RATE_VALID_MIN_BW_ACTION;
    if (data == nullptr) {
        resolver_err(j.ctx, "Policy: %s Class: %s minbw_info is NULL", j.policy, j.cls);
        return QOS_EA_ERR_INVALID;
    }
    if (j.stack[j.depth].class_id > j.ctx->num_classes)
        return refuse_too_many(j);
    r.valid_fields |= QOS_RATE_VALID_MIN_BW;
    const rate_param *ref = nullptr;
    uint32_t rc = get_parent_min_ref_bw(j.ctx, j.stack, j.depth, &ref, nullptr);
    if (rc != 0) {
        resolver_err(j.ctx,
                     "Policy %s Class %s Unable to get reference bandwidth to resolve min-bw ",
                     j.policy, j.cls);
        return rc;
    }
    rate_param cfg = resolver_param(j.stack, j.depth, data->rate);
    rate_param kbps = {0, QOS_RATE_UNIT_KBPS};
    rc = rate_to_kbps(j, cfg, ref, &kbps);
    if (rc != 0)
        return rc;
    // The floor comes before the tax, and the taxed rate has the same floor: 50 kbps is raised to
    // 64, taxed to 57 and raised to 64 again.
    if (kbps.value < MIN_RATE_KBPS)
        kbps.value = MIN_RATE_KBPS;
    // A percentage below the top level takes a reference that is already taxed.
    if (cell_tax(j) && (j.depth == 0 || cfg.unit != QOS_RATE_UNIT_PERCENT))
        kbps.value = qos_resolver_cell_tax_rate(kbps.value);
    // Compares the rate as it will be stored, after scaling, floor and tax. With the cell tax at
    // the top level, a configured 106000 kbps is compared as 96000.
    if (kbps.value > ref->value) {
        char label[QOS_RESOLVER_LABEL_LEN];
        // A percentage is said as configured too: the rate it gave is what is compared.
        std::string given = resolver_rate_text(kbps.value);
        if (cfg.unit == QOS_RATE_UNIT_PERCENT)
            given += " (" + std::to_string(cfg.value) + " percent)";
        resolver_err(j.ctx, "Policy: %s Class: %s: bandwidth %s above the parent's %s (%s)",
                     j.policy, j.cls, given.c_str(), resolver_rate_text(ref->value).c_str(),
                     min_ref_label(j, label));
        rc = clamp_or_refuse(j, &kbps.value, ref->value, QOS_CLAMP_MIN_BW, ERR_MIN_BW_ABOVE_PARENT);
        if (rc != 0)
            return rc;
    }
    // Takes effect only when the shape action was resolved before this one. qos_resolve_shape has
    // the mirrored test for the other order, so both are needed.
    if (j.has_shaper && kbps.value > r.shape_pir.value) {
        resolver_err(j.ctx, "Policy: %s Class: %s: bandwidth %s above its own shape %s", j.policy,
                     j.cls, resolver_rate_text(kbps.value).c_str(),
                     resolver_rate_text(r.shape_pir.value).c_str());
        return ERR_WFQ_ABOVE_SHAPER;
    }
    r.bw = kbps;
    // The two copies serve different readers: children take min_bw as their reference in
    // get_parent_min_ref_bw, and qos_resolve_excess_bw builds this class's service rates on bw.
    r.min_bw = kbps;
    j.queuing = true;
    return 0;
}

// The ANCP rate and the IGMP usage of a subscriber adjust a single top-level shaper.
void adjust_top_shaper(class_job &j, uint32_t *kbps)
{
    resolver_ctx *ctx = j.ctx;
    if (qos_rate_unit_valid(ctx->ancp_bw.unit) && ctx->ancp_bw.value != QOS_RATE_UNLIMITED) {
        if (ctx->ancp_bw.value < *kbps)
            ctx->ancp_below_shaper = 1;
        else
            *kbps = ctx->ancp_bw.value;
    }
    // Works on the rate the ANCP step left. A shaper of 100000 kbps replaced by an ANCP rate of
    // 150000 and with an IGMP usage of 30000 ends at 120000, or at the minimum shape rate if that
    // is higher.
    if (qos_rate_unit_valid(ctx->igmp_bw.unit)) {
        // The test also keeps the unsigned subtraction from wrapping. When the usage reaches or
        // exceeds the shaper, the rate is left alone and only the flag tells the caller.
        if (ctx->igmp_bw.value < *kbps) {
            uint32_t left = *kbps - ctx->igmp_bw.value;
            *kbps = left < ctx->min_shape_bw.value ? ctx->min_shape_bw.value : left;
        } else {
            ctx->igmp_over_shape = 1;
        }
    }
}

// Works out the burst in bytes. `kbps` must be the shaper's final rate, after the subscriber
// adjustments and the cell tax, because bursts given as a time, and the default burst, are
// converted at that rate.
uint32_t shape_burst(class_job &j, const plwkr_shape_data *data, uint32_t kbps, uint32_t *bytes,
                     uint32_t *is_default)
{
    rate_param cfg = resolver_param(j.stack, j.depth, data->burst);
    rate_param out = {0, QOS_RATE_UNIT_BYTES};
    const rate_param rate = {kbps, QOS_RATE_UNIT_KBPS};
    if (qos_rate_unit_valid(cfg.unit)) {
        uint32_t rc = qos_resolver_convert_params(cfg, rate, &out);
        if (rc != 0) {
            resolver_err(j.ctx, "Policy: %s Class: %s converting shape Be to KBytes failed",
                         j.policy, j.cls);
            return rc;
        }
        qos_resolver_apply_bundle_scale(cfg.unit, j.ctx, &out.value);
        // A burst in microseconds or milliseconds was converted at a rate that is already taxed,
        // so taxing it again would count the tax twice. A burst of 53000 bytes is taxed to 48000.
        if (cell_tax(j) && cfg.unit != QOS_RATE_UNIT_US && cfg.unit != QOS_RATE_UNIT_MS)
            out.value = qos_resolver_cell_tax(out.value);
        *is_default = 0;
    } else {
        uint32_t rc = qos_resolver_convert_params(DEFAULT_SHAPE_BURST, rate, &out);
        if (rc != 0) {
            resolver_err(j.ctx, "Policy: %s Class: %s converting def shape Be to KBytes failed",
                         j.policy, j.cls);
            return rc;
        }
        *is_default = 1;
    }
    // Applies to configured and default bursts alike; is_default still says where the burst came
    // from, even when the floor replaced its value.
    uint32_t floor = qos_ea_engine_get_min_shape_burst();
    *bytes = out.value < floor ? floor : out.value;
    return 0;
}

// Resolves the shaper in an order that matters: convert and scale, floor, compare with the
// reference, adjust for the subscriber, tax, then burst. The shaper's rate and burst are stored
// only after the last check has passed.
uint32_t qos_resolve_shape(class_job &j, const plwkr_shape_data *data)
{
    per_class_rate &r = *j.rec;
    if (data == nullptr) {
        resolver_err(j.ctx, "Policy: %s Class: %s shape_info is NULL", j.policy, j.cls);
        return QOS_EA_ERR_INVALID;
    }
    if (j.stack[j.depth].class_id > j.ctx->num_classes)
        return refuse_too_many(j);
    r.valid_fields |= QOS_RATE_VALID_SHAPER;
    const rate_param *ref = nullptr;
    uint32_t rc = max_ref(j, &ref);
    if (rc != 0) {
        resolver_err(j.ctx,
                     "Policy %s Class %s Unable to get reference bandwidth to resolve shape rate ",
                     j.policy, j.cls);
        return rc;
    }
    rate_param cfg = resolver_param(j.stack, j.depth, data->rate);
    rate_param kbps = {0, QOS_RATE_UNIT_KBPS};
    rc = rate_to_kbps(j, cfg, ref, &kbps);
    if (rc != 0)
        return rc;
    uint32_t floor = qos_ea_engine_get_min_shape_rate();
    if (kbps.value < floor)
        kbps.value = floor;
    // An ancestor's shaper is stored after the tax, so a class below it is compared taxed as well.
    // Under a parent of 106000 kbps, stored as 96000, a child of 100000 is compared as 90566 and
    // passes. At the top level the untaxed rate is compared.
    uint32_t compared = j.depth > 0 && cell_tax(j) ? qos_resolver_cell_tax(kbps.value) : kbps.value;
    if (compared > ref->value) {
        char label[QOS_RESOLVER_LABEL_LEN];
        resolver_err(j.ctx, "Policy: %s Class: %s: shape %s above the parent's %s (%s)", j.policy,
                     j.cls, resolver_rate_text(compared).c_str(),
                     resolver_rate_text(ref->value).c_str(), max_ref_label(j, label));
        rc = clamp_or_refuse(j, &kbps.value, ref->value, QOS_CLAMP_SHAPER, ERR_SHAPE_ABOVE_PARENT);
        if (rc != 0)
            return rc;
    }
    // Comes after the comparison with the reference, yet cannot lift the rate above the interface,
    // because take_subscriber_rates has already held the ANCP rate to the interface bandwidth.
    // With several top classes there is no single shaper to adjust.
    if (j.depth == 0 && (j.level->flags & QOS_LEVEL_ONE_CLASS))
        adjust_top_shaper(j, &kbps.value);
    if (cell_tax(j) && (j.depth == 0 || cfg.unit != QOS_RATE_UNIT_PERCENT))
        kbps.value = qos_resolver_cell_tax_rate(kbps.value);
    uint32_t be = 0, be_default = 0;
    rc = shape_burst(j, data, kbps.value, &be, &be_default);
    if (rc != 0)
        return rc;
    // Covers a bandwidth action resolved before the shaper; an invalid unit means that no
    // bandwidth has been resolved so far. Equal rates are accepted.
    if (qos_rate_unit_valid(r.bw.unit) && r.bw.value > kbps.value) {
        resolver_err(j.ctx, "Policy: %s Class: %s: bandwidth %s above its own shape %s", j.policy,
                     j.cls, resolver_rate_text(r.bw.value).c_str(),
                     resolver_rate_text(kbps.value).c_str());
        return ERR_WFQ_ABOVE_SHAPER;
    }
    r.shape_pir = kbps;
    r.shape_be = {be, QOS_RATE_UNIT_BYTES};
    r.shape_be_default = be_default;
    j.has_shaper = true;
    j.queuing = true;
    return 0;
}

// Converts the per-flow and the total rate against the same reference, so that the caller can
// divide one by the other. A rate in packets per second counts 256 bytes a packet: 1000 pps gives
// 2048 kbps.
uint32_t cac_rates(class_job &j, const plwkr_cac_data *data, const rate_param &ref)
{
    per_class_rate &r = *j.rec;
    rate_param flow_cfg = resolver_param(j.stack, j.depth, data->flow_rate);
    rate_param rate_cfg = resolver_param(j.stack, j.depth, data->rate);
    r.cac_flow_rate = {0, QOS_RATE_UNIT_KBPS};
    if (qos_resolver_convert_params(flow_cfg, ref, &r.cac_flow_rate) != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s error convering CAC Flow rate ", j.policy, j.cls);
        return ERR_CAC_RATE;
    }
    qos_resolver_apply_bundle_scale(flow_cfg.unit, j.ctx, &r.cac_flow_rate.value);
    r.cac_rate = {0, QOS_RATE_UNIT_KBPS};
    if (qos_resolver_convert_params(rate_cfg, ref, &r.cac_rate) != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s error converting CAC rate ", j.policy, j.cls);
        return ERR_CAC_RATE;
    }
    qos_resolver_apply_bundle_scale(rate_cfg.unit, j.ctx, &r.cac_rate.value);
    return 0;
}

// Turns 0 into the default of 30 and accepts 10 to 2550, both ends included. It returns codes
// without writing an error text. qos_resolve_cac calls it last, so the timeout is stored only once
// the rates have passed.
uint32_t cac_idle_timeout(class_job &j, uint16_t timeout)
{
    if (timeout == CAC_NO_TIMEOUT)
        return QOS_EA_ERR_UBRL_NO_TIMEOUT;
    if (timeout == 0)
        timeout = CAC_DEFAULT_TIMEOUT;
    if (timeout < CAC_MIN_TIMEOUT || timeout > CAC_MAX_TIMEOUT)
        return QOS_EA_ERR_UBRL_TIMEOUT;
    j.rec->cac_idle_timeout = timeout;
    return 0;
}

uint32_t qos_resolve_cac(class_job &j, const plwkr_cac_data *data)
{
    if (data == nullptr) {
        resolver_err(j.ctx, "Policy: %s Class: %s CAC info is NULL", j.policy, j.cls);
        return QOS_EA_ERR_INVALID;
    }
    // Catches a configured zero before the reference search; the converted values are tested again
    // further down.
    if (resolver_param(j.stack, j.depth, data->rate).value == 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s cac rate cannot be zero", j.policy, j.cls);
        return ERR_CAC_RATE;
    }
    if (resolver_param(j.stack, j.depth, data->flow_rate).value == 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s cac flow rate cannot be zero", j.policy, j.cls);
        return ERR_CAC_FLOW_RATE;
    }
    const rate_param *ref = nullptr;
    uint32_t rc = max_ref(j, &ref);
    if (rc != 0) {
        resolver_err(j.ctx,
                     "Policy %s Class %s Unable to get reference bandwidth to verify cac "
                     "action",
                     j.policy, j.cls);
        return rc;
    }
    rc = cac_rates(j, data, *ref);
    if (rc != 0)
        return rc;
    uint32_t rate = j.rec->cac_rate.value, flow = j.rec->cac_flow_rate.value;
    // A configured rate that is not 0 can still end at 0 kbps: 1 kbps scaled for a bundle factor
    // of 3 rounds down to 0.
    if (rate == 0) {
        resolver_err(j.ctx,
                     "Policy: %s Class: %s - converted cac rate cannot be zero - CAC rate should "
                     "be > 1 kbpsas b/w granularity is 8kbps",
                     j.policy, j.cls);
        return ERR_CAC_RATE;
    }
    // Also protects the remainder and the division by `flow` below from a zero divisor.
    if (flow == 0) {
        resolver_err(j.ctx,
                     "Policy: %s Class: %s converted cac flow rate cannot be zero - CAC Flow rate "
                     "should be > 1 kbpsas b/w granularity is 8kbps",
                     j.policy, j.cls);
        return ERR_CAC_FLOW_RATE;
    }
    if (rate > ref->value) {
        char label[QOS_RESOLVER_LABEL_LEN];
        resolver_err(j.ctx,
                     "Policy: %s Class: %s: admission-control rate %s above the parent's %s (%s)",
                     j.policy, j.cls, resolver_rate_text(rate).c_str(),
                     resolver_rate_text(ref->value).c_str(), max_ref_label(j, label));
        return ERR_CAC_ABOVE_PARENT;
    }
    // The total must be a whole number of flows in the converted kbps: 1024 over 64 gives 16
    // flows, while 1000 over 64 leaves 40 and is refused.
    if (rate % flow != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s rate is not an exact multiple ofseion rate",
                     j.policy, j.cls);
        return ERR_CAC_NOT_MULTIPLE;
    }
    if (rate / flow > CAC_MAX_FLOWS) {
        resolver_err(j.ctx,
                     "Policy: %s Class: %s max flow count %u is greater than max supported %u",
                     j.policy, j.cls, rate / flow, CAC_MAX_FLOWS);
        return ERR_CAC_FLOW_COUNT;
    }
    return cac_idle_timeout(j, data->idle_timeout);
}

// Records the priority and a first priority rate; resolve_queued works the rate out again when the
// class gets a queue. A missing level reads as 0, which counts as level 7, just as level 8 does.
uint32_t resolve_priority(class_job &j, const plwkr_priority_data *data, const rate_param &ref)
{
    uint32_t raw = data ? plwkr_get_var_uint32_val(data->level, j.stack, j.depth) : 0;
    uint32_t n = qos_resolver_prio_level(raw);
    j.prio = n;
    j.has_prio = true;
    // 0 means that no class has claimed this priority on the level yet. assign_queue_type compares
    // against this id to tell the class that creates the queue from those that join it.
    if (j.level->first_prio_class[n - 1] == 0)
        j.level->first_prio_class[n - 1] = j.stack[j.depth].class_id;
    if (resolver_prio_shared(j.ctx, n))
        j.rec->prio_rate = {resolver_sat_u32(j.level->prio_sum_kbps[n - 1]), QOS_RATE_UNIT_KBPS};
    if (n >= 3) {
        // Remembered for the whole policy, because resolve checks it against random-detect after
        // the walk.
        j.ctx->prio_above_2 = 1;
        j.prio3 = true;
    }
    if (j.rec->prio_rate.value > ref.value)
        j.rec->prio_rate = ref;
    return 0;
}

// Handles one action and only notes what it means for queuing. The queue itself is chosen by
// resolve_class after the last action, so actions may come in any order.
uint32_t resolve_action(class_job &j, const resolver_action &a, const rate_param &ref)
{
    switch (a.kind) {
    case PLWKR_ACTION_WRED:
        j.ctx->wred_configured = 1;
        j.has_wred = true;
        return 0;
    case PLWKR_ACTION_PRIORITY:
        return resolve_priority(j, static_cast<const plwkr_priority_data *>(a.data), ref);
    case PLWKR_ACTION_BW_REMAINING:
        // Without data bw_rem_cfg keeps unit 0, and qos_resolve_excess_bw then gives the class the
        // default share.
        if (a.data != nullptr)
            j.rec->bw_rem_cfg = resolver_param(
                j.stack, j.depth, static_cast<const plwkr_bandwidth_data *>(a.data)->rate);
        j.queuing = true;
        return 0;
    case PLWKR_ACTION_BANDWIDTH:
        return qos_resolve_minbw(j, static_cast<const plwkr_bandwidth_data *>(a.data));
    case PLWKR_ACTION_QUEUE_LIMIT: {
        auto *q = static_cast<const plwkr_qlimit_data *>(a.data);
        // Only the first entry of the list is used. A missing or empty list keeps the default
        // limit, yet has_qlimit is still set below, so the class counts as having a queue-related
        // action.
        if (q != nullptr && q->entries != nullptr &&
            plwkr_get_var_uint32_val(q->count, j.stack, j.depth) > 0)
            j.qlimit = resolver_param(j.stack, j.depth, q->entries[0].limit);
        j.has_qlimit = true;
        return 0;
    }
    case PLWKR_ACTION_POLICE:
        j.has_police = true;
        return qos_resolve_police(j.ctx, j.policy, j.cls,
                                  static_cast<const plwkr_police_data *>(a.data), j.stack, j.depth);
    case PLWKR_ACTION_SHAPE:
        return qos_resolve_shape(j, static_cast<const plwkr_shape_data *>(a.data));
    case PLWKR_ACTION_SERVICE_POLICY:
        j.has_child = true;
        return 0;
    case PLWKR_ACTION_CAC:
        return qos_resolve_cac(j, static_cast<const plwkr_cac_data *>(a.data));
    default:
        return 0; // set, service fragment and the rest carry no rates
    }
}

// ---- Queue, sharing and service rates ----------------------------------------------------------

uint32_t qos_resolve_excess_bw(class_job &j)
{
    per_class_rate &r = *j.rec;
    const level_record &lv = *j.level;
    if (j.stack[j.depth].class_id > j.ctx->num_classes)
        return refuse_too_many(j);
    r.valid_fields |= QOS_RATE_VALID_MIN_BW;
    const rate_param *maxr = nullptr, *minr = nullptr;
    uint32_t rc = max_ref(j, &maxr);
    if (rc != 0) {
        resolver_err(j.ctx, "Policy %s Class %s Unable to get max ref rate ", j.policy, j.cls);
        return rc;
    }
    rc = get_parent_min_ref_bw(j.ctx, j.stack, j.depth, &minr, nullptr);
    if (rc != 0) {
        resolver_err(j.ctx,
                     "Policy %s Class %s Unable to get reference bandwidth to resolve min-bw ",
                     j.policy, j.cls);
        return rc;
    }
    r.parent_bw = *minr;
    r.level_min_bw_sum = {resolver_sat_u32(lv.min_bw_sum_kbps), 0};
    r.level_min_bw = lv.min_bw_min;
    r.level_max_bw = lv.min_bw_max;
    r.level_min_bw_rem = lv.bw_rem_min;
    r.level_max_bw_rem = lv.bw_rem_max;
    r.default_wfq_bw_rem = 0;
    bool own = qos_rate_unit_valid(r.bw_rem_cfg.unit);
    // Shares are in percent only when no ratio is present on the level. Classes without a share of
    // their own split the rest: configured shares of 60 percent and two such classes give 20
    // percent each.
    if (lv.bw_rem_mode == 0x1) {
        r.parent_bw_rem = {100, QOS_RATE_UNIT_PERCENT};
        r.bw_rem = {own ? r.bw_rem_cfg.value
                        : qos_resolver_default_percent_share(lv.bw_rem_sum, lv.fair_share_classes),
                    QOS_RATE_UNIT_PERCENT};
    } else {
        // Each class without a ratio of its own counts as 1. Ratios 3 and 4 beside one such class
        // add up to 8, so that class gets 1 of 8. A level without any configured share also comes
        // here and divides evenly.
        r.parent_bw_rem = {resolver_sat_u32(resolver_sat_add(lv.fair_share_classes, lv.bw_rem_sum)),
                           QOS_RATE_UNIT_RATIO};
        r.bw_rem = {own ? r.bw_rem_cfg.value : 1, QOS_RATE_UNIT_RATIO};
        r.default_wfq_bw_rem = own ? 0 : 1;
    }
    r.bw_rem_avail = lv.default_bw_rem_avail;

    uint64_t s3 = r.bw.value;
    // Adds the class's part of the spare bandwidth to its guarantee: 10000 kbps, a share of 20 out
    // of 100 and 50000 available give 20000. The test for 0 protects the division, and the product
    // is taken in 64 bits so that it cannot overflow.
    if (r.bw_rem.value != 0 && r.parent_bw_rem.value != 0)
        s3 += uint64_t(r.bw_rem.value) * r.bw_rem_avail.value / r.parent_bw_rem.value;
    uint32_t s3_kbps = resolver_sat_u32(s3);
    if (resolver_shaper_valid(r) && r.shape_pir.value < s3_kbps)
        s3_kbps = r.shape_pir.value;
    if (qos_rate_unit_valid(r.max_tx_rate.unit) && r.max_tx_rate.value < s3_kbps)
        s3_kbps = r.max_tx_rate.value;
    r.service_rate_3p = {s3_kbps, QOS_RATE_UNIT_KBPS};

    if (lv.service_mode == SERVICE_MODE_SHARES) {
        r.service_rate_2p = r.service_rate_3p;
    } else if (lv.service_mode == SERVICE_MODE_MIN_BW) {
        // Without a bandwidth of its own the class gets a twentieth of its reference, 50000 of
        // 1000000 kbps. Otherwise the spare bandwidth is divided in proportion to the guarantees:
        // 20000 out of a sum of 40000 with 60000 available gives 20000 + 30000 = 50000.
        uint64_t s2 = maxr->value / 20;
        if (r.bw.value != 0) {
            s2 = r.bw.value;
            if (lv.min_bw_sum_kbps != 0)
                s2 += uint64_t(r.bw_rem_avail.value) * r.bw.value / lv.min_bw_sum_kbps;
        }
        r.service_rate_2p = {resolver_sat_u32(s2), QOS_RATE_UNIT_KBPS};
    } // both (mode 3): no two-parameter rate
    r.prio_rate.unit = 0;
    return 0;
}

uint32_t resolve_queue_limit(class_job &j)
{
    per_class_rate &r = *j.rec;
    // A limit given as a time stays a time for a class without priority. A priority class has a
    // rate to convert it at, so it goes on to bytes, and prio_rate must be set before this call.
    if (!j.has_prio && (j.qlimit.unit == QOS_RATE_UNIT_US || j.qlimit.unit == QOS_RATE_UNIT_MS)) {
        r.queue_len = j.qlimit;
        return 0;
    }
    rate_param out = {0, QOS_RATE_UNIT_BYTES};
    uint32_t rc = qos_resolver_convert_params(j.qlimit, r.prio_rate, &out);
    if (rc != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s converting queue-limit to KBytes failed",
                     j.policy, j.cls);
        return rc;
    }
    qos_resolver_apply_bundle_scale(j.qlimit.unit, j.ctx, &out.value);
    r.queue_len = out;
    return 0;
}

// Queue codes: the interface's priority queues, and the codes of a queue the class owns.
bool is_prio_code(uint32_t q)
{
    return q >= IF_PRIO_BASE + 1 && q <= IF_PRIO_BASE + 7;
}

// The class that creates a shared priority queue counts as its owner; classes that merely join one
// carry a TYPE_LEVEL_Priority_QUEUE_BASE code and do not. This decides whether a child may use its
// parent's queue and which queues are counted on the level.
bool is_own_queue_code(uint32_t q)
{
    return q == TYPE_NEW || (q >= TYPE_NEW_SHARED_BASE + 1 && q <= TYPE_NEW_SHARED_BASE + 7);
}

// A priority class with a queue of its own is served at its policer's highest rate. Without
// one it keeps the rate it was given (its shaper's, else its reference's): the policer's empty
// rate would leave its queue limit and WRED thresholds nothing to convert against.
void take_policer_rate(per_class_rate &r)
{
    if (qos_rate_unit_valid(r.max_tx_rate.unit))
        r.prio_rate = r.max_tx_rate;
}

// Relies on the level's class counts, which qos_resolve_sol has gathered before any class is
// resolved. Where priority 2 is shared by three classes, the first gets TYPE_NEW_SHARED_BASE + 2
// and the others TYPE_LEVEL_Priority_QUEUE_BASE + 2; a class alone at its priority gets TYPE_NEW.
void assign_queue_type(class_job &j)
{
    per_class_rate &r = *j.rec;
    level_record &lv = *j.level;
    uint32_t n = j.prio;
    if (j.has_prio && resolver_prio_shared(j.ctx, n)) {
        if (lv.first_prio_class[n - 1] == j.stack[j.depth].class_id) {
            if (lv.prio_class_count[n - 1] < 2) {
                r.queue = TYPE_NEW;
                take_policer_rate(r);
            } else {
                r.queue = TYPE_NEW_SHARED_BASE + n;
            }
        } else {
            r.queue = TYPE_LEVEL_Priority_QUEUE_BASE + n;
        }
    } else {
        r.queue = TYPE_NEW;
        if (j.has_prio)
            take_policer_rate(r);
    }
    if (j.has_prio && r.queue == TYPE_NEW)
        r.valid_fields |= QOS_RATE_VALID_PRIO_OWN_QUEUE;
    r.service_mode = lv.service_mode;
    if (is_own_queue_code(r.queue)) {
        // Slots 0 to 6 hold priorities 1 to 7, and slot 7 the queues without priority. The count
        // stops at 255, since wrapping to 0 would make a crowded level look empty to the check at
        // its end.
        uint8_t &count = lv.own_queue_count[j.has_prio ? n - 1 : 7];
        if (count < UINT8_MAX)
            count++;
    }
}

uint32_t resolve_queued(class_job &j, const rate_param &ref)
{
    per_class_rate &r = *j.rec;
    r.valid_fields |= QOS_RATE_VALID_QUEUE;
    if (j.has_wred || j.has_qlimit)
        r.valid_fields |= QOS_RATE_VALID_QUEUE_WRED_QLIMIT;
    if (!j.has_prio) {
        if (!j.has_shaper) {
            // Must be set before qos_resolve_excess_bw, which reads the shaper rate as an upper
            // limit: an unlimited rate limits nothing.
            r.shape_pir = {QOS_RATE_UNLIMITED, QOS_RATE_UNIT_KBPS};
            r.shape_be = {QOS_RATE_UNLIMITED, QOS_RATE_UNIT_KBYTES};
        }
        uint32_t rc = qos_resolve_excess_bw(j);
        if (rc != 0)
            return rc;
    } else {
        // A priority class takes its own shaper's rate, else the sum its level gathered for that
        // priority, and never more than its reference. The queue limit below is converted at this
        // rate.
        r.prio_rate = j.has_shaper
                          ? r.shape_pir
                          : rate_param{resolver_sat_u32(j.level->prio_sum_kbps[j.prio - 1]),
                                       QOS_RATE_UNIT_KBPS};
        if (r.prio_rate.value > ref.value)
            r.prio_rate = ref;
    }
    r.valid_fields |= QOS_RATE_VALID_PRIO_QLIMIT;
    uint32_t rc = resolve_queue_limit(j);
    if (rc != 0)
        return rc;
    assign_queue_type(j);
    return 0;
}

// A class without a queue and without a priority uses a queue above it.
uint32_t resolve_unqueued(class_job &j)
{
    per_class_rate &r = *j.rec;
    // The order of these cases is the rule: a queue on the class's own level wins, then the
    // interface default for the top level, then whatever the parent uses. The depth test must
    // precede the parent's, because the parent is null at the top.
    if (j.level->create_default_and_prio_queue) {
        r.queue = POLICY_DEFAULT;
    } else if (j.depth == 0) {
        r.queue = IF_DEFAULT;
    } else if (is_own_queue_code(j.parent->queue)) {
        r.queue = QUEUE_TYPE_PARENT;
    } else if (is_prio_code(j.parent->queue)) {
        r.queue = j.parent->queue;
    } else if (j.ctx->top_has_queues) {
        // The parent has neither a queue of its own nor an interface priority queue, although the
        // top level has queues: the class would have to reach over its parent to a queue further
        // up, which is refused.
        resolver_err(
            j.ctx,
            "policy: %s class: %s needs queue in parent class (cannot collapse more than 1 "
            "level)",
            j.policy, j.cls);
        return ERR_COLLAPSE;
    } else {
        r.queue = IF_DEFAULT;
    }
    return 0;
}

// A class with a priority and no queue uses the interface's priority queue of its level.
uint32_t resolve_unqueued_prio(class_job &j)
{
    // The depth test guards the null parent of a top-level class. Below the top, the parent must
    // be on the interface's default queue; a parent on any other queue leads to refusal.
    if (j.depth > 0 && j.parent->queue != IF_DEFAULT) {
        resolver_err(j.ctx,
                     "policy: %s class: %s has priority action but priority is already set its "
                     "parent",
                     j.policy, j.cls);
        return ERR_PRIO_UNDER_QUEUED_PARENT;
    }
    j.rec->queue = IF_PRIO_BASE + j.prio;
    return 0;
}

// Decides between the queued and unqueued paths of resolve_class, once every action has been seen.
// A default class without a queuing action follows its level alone; a priority class needs the
// caller's flag, a level of 3 or more, or a level with queues.
bool gets_queue(const class_job &j)
{
    if (j.queuing)
        return true;
    bool level_queued = j.level->create_default_and_prio_queue != 0;
    if (j.is_default)
        return level_queued;
    return j.has_prio && ((j.ctx->resolver_flags & QOS_RESOLVER_FLAGS_PRIORITY_QUEUES) || j.prio3 ||
                          level_queued);
}

// Priority 3 or more below a parent that guarantees bandwidth or shares its level.
uint32_t check_prio3_parent(const class_job &j)
{
    if (j.depth == 0 || !j.prio3)
        return 0;
    if (j.parent->valid_fields & QOS_RATE_VALID_MIN_BW_ACTION)
        return ERR_PRIO3_UNDER_MIN_BW;
    if (j.parent->queue == TYPE_NEW) {
        // The parent's level record is still filled here, because it is cleared only at the end of
        // that level, after its classes and what hangs below them.
        const level_record &up = j.ctx->levels[j.depth - 1];
        uint64_t classes = up.queues_without_prio;
        for (uint32_t c : up.prio_class_count)
            classes += c;
        // The parent itself is one of the classes counted, so 1 means that it has the level to
        // itself. A second class with a queue beside it, with or without priority, makes 2 and
        // refuses the child.
        if (classes >= 2)
            return ERR_PRIO3_UNDER_SHARED_PARENT;
    }
    return 0;
}

// Takes one class from the verifier to its queue. Its actions must all be resolved before the
// queue is chosen, and the parent's record must be complete, since the queue choice and the last
// check read it.
uint32_t resolve_class(class_job &j)
{
    resolver_ctx *ctx = j.ctx;
    uint32_t flow_key = 0, bucket_shared = 0;
    uint32_t rc = qos_ea_verify_add_class(j.stack, j.depth, ctx->walk_flags, &ctx->verify,
                                          ctx->err_str, &flow_key, &bucket_shared);
    if (rc != 0)
        return rc;
    if (flow_key)
        j.rec->valid_fields |= QOS_RATE_VALID_FLOW_KEY;
    // Only noted in the debug log; the class is resolved further as usual.
    if (bucket_shared && !(ctx->resolver_flags & QOS_RESOLVER_FLAGS_POLICER_BUCKET_SHARING))
        store_debug(store_cat::misc,
                    "%s - Policer bucket sharing is not supported on this interface", __func__);
    const rate_param *ref = nullptr;
    rc = max_ref(j, &ref);
    if (rc != 0) {
        resolver_err(ctx, "Policy %s Class %s Unable to get max ref rate ", j.policy, j.cls);
        return rc;
    }
    const walk_stack_entry &entry = j.stack[j.depth];
    for (resolver_action a = resolver_first_action(entry, ctx->walk_flags); a.handle != nullptr;
         a = resolver_next_action(entry, ctx->walk_flags, a)) {
        rc = resolve_action(j, a, *ref);
        if (rc != 0)
            return rc;
        j.has_child = j.has_child || (entry.flags & PLWKR_ENTRY_HAS_CHILD);
    }
    // Repeated after the loop for a class without any action, for which the loop body never runs.
    j.has_child = j.has_child || (entry.flags & PLWKR_ENTRY_HAS_CHILD);

    // Has to wait for the end of the loop, because the service-policy action may follow the police
    // action.
    if (j.rec->policer_type == QOS_POLICER_CONFORM_AWARE_PARENT && !j.has_child) {
        resolver_err(ctx,
                     "policy: %s class: %s has a child-conform-aware policer but no child policy",
                     j.policy, j.cls);
        return ERR_EHIP_NO_CHILD;
    }
    // Marks a class that has no policer but sits below a parent policer, so that its record
    // differs from that of a class with no policer above it. A police action of its own keeps the
    // type it resolved.
    if (!j.has_police && j.parent != nullptr && j.parent->parent_policer)
        j.rec->policer_type = QOS_POLICER_UNDER_PARENT_POLICER;

    j.rec->q_level = j.level->q_level;
    if (gets_queue(j)) {
        rc = resolve_queued(j, *ref);
    } else if (j.has_prio) {
        // Reached only without a queue. The default class is exempt from the queue-related
        // refusal: its queue limit or random-detect is tolerated, and it takes a queue above it
        // like any other unqueued class.
        rc = resolve_unqueued_prio(j);
    } else if (!j.is_default && (j.has_wred || j.has_qlimit)) {
        resolver_err(
            ctx,
            "policy: %s class: %s has queue related action (queue-limit/random-detect) but "
            "no queue",
            j.policy, j.cls);
        rc = ERR_QUEUE_RELATED_NO_QUEUE;
    } else {
        rc = resolve_unqueued(j);
    }
    if (rc != 0)
        return rc;
    return check_prio3_parent(j);
}

} // namespace

// Prepares the job for one class and logs a refusal with its class id. The level record must have
// been filled by qos_resolve_sol, and the parent's record by an earlier call of this function.
uint32_t qos_resolve_add(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *ctx = static_cast<resolver_ctx *>(arg);
    // The policer's reference search reads the current level path: make it this class's.
    ctx->cur_stack = stack;
    ctx->cur_depth = depth;
    class_job j = {};
    j.ctx = ctx;
    j.stack = stack;
    j.depth = depth;
    j.rec = &ctx->rates[stack[depth].class_id];
    // Null at the top level, so every use of the parent needs a depth or null test first.
    j.parent = depth > 0 ? &ctx->rates[stack[depth - 1].class_id] : nullptr;
    j.level = &ctx->levels[depth];
    // A refusal names the class with its own policy, as the configuration does.
    j.policy = resolver_pmap_name(ctx, stack[depth]);
    j.cls = resolver_cmap_name(ctx, stack[depth]);
    j.is_default = plwkr_cmap_is_class_default(stack[depth].cmap, ctx->walk_flags) != 0;
    j.prio = 1;
    // Set before the actions are read, so that a queue-limit action with an entry replaces it and
    // any other class keeps it.
    j.qlimit = DEFAULT_QUEUE_LIMIT;
    uint32_t rc = resolve_class(j);
    if (rc != 0)
        store_error(TR_RESOLVE_CLASS, stack[depth].class_id, rc, "%s - %s: %s", __func__,
                    cerr_strerror(rc), ctx->err_str ? ctx->err_str : "");
    return rc;
}
