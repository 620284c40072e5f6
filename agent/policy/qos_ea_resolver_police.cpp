// Policer resolution: a police action becomes the policer kind, absolute rates and bursts, and
// the highest rate the policer lets through, which the classes below take as their reference.
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_resolver_text.h"
#include "common/errors.h"

namespace
{

// Applied by floor_burst to byte-rate policers only; a smaller burst is raised to this value, not
// refused.
constexpr uint32_t BURST_FLOOR_BYTES = 1600;
constexpr uint32_t BURST_MAX_BYTES = 4000000000u; // a burst too large to convert
// Smallest gap allowed between the peak and conform rates of a byte-rate policer. With a conform
// rate of 10000 kbps, a peak of 10999 is refused and 11000 passes.
constexpr uint32_t PEAK_MIN_GAP_KBPS = 1000;
// Used for conform and peak bursts whose unit is not valid. Being a time, it grows with the rate:
// 100 ms at 10000 kbps is 1,000,000 bits, or 125,000 bytes.
constexpr rate_param DEFAULT_BURST = {100, QOS_RATE_UNIT_MS};

// The order matters: set_max_tx_rate tests highest >= COLOUR_CONFORM to tell that some colour is
// transmitted, so COLOUR_NONE must stay below the rest.
enum colour : int { COLOUR_NONE = -1, COLOUR_CONFORM = 0, COLOUR_EXCEED = 1, COLOUR_VIOLATE = 2 };

// What one resolution of a police action works with.
struct police_job {
    resolver_ctx *ctx;
    const char *policy;
    const char *cls;
    const plwkr_police_data *police;
    // Stack and depth against which the action's variables are looked up. The parent's reference
    // rate is found through ctx->cur_stack instead.
    const walk_stack_entry *stack;
    uint32_t depth;
    // True when the conform rate is configured in packets per second. The work is still done in
    // kbps and bytes, and to_packets converts the result at the end.
    bool pps;
    bool conform_aware;
    bool colour_aware;
};

rate_param param_val(const police_job &j, const plwkr_param &p)
{
    // Callers pass the returned unit to qos_rate_unit_valid to tell a configured parameter from an
    // absent one, so the result starts from a zero unit.
    rate_param out = {0, 0};
    plwkr_get_var_uint32_param_val(j.stack, j.depth, &p, &out);
    return out;
}

uint32_t var_val(const police_job &j, plwkr_var v)
{
    return plwkr_get_var_uint32_val(v, j.stack, j.depth);
}

// Runs the colour's action list over the drop state (true: dropping); reports a non-zero action.
void run_actions(const police_job &j, plwkr_var count, const plwkr_police_action_entry *list,
                 bool *dropping, bool *any)
{
    // A missing list counts as empty, which leaves both the drop state and the flag as the caller
    // set them.
    uint32_t n = list != nullptr ? var_val(j, count) : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t action = var_val(j, list[i].action);
        // An empty slot must not touch the state. Among the other actions the last one decides, so
        // a drop followed by a non-drop action ends as transmitting.
        if (action == PLWKR_POLICE_NONE)
            continue;
        *any = true;
        *dropping = action == PLWKR_POLICE_DROP;
    }
}

// The highest colour whose traffic is transmitted, and whether the violate list acts at all.
int highest_transmitting_colour(const police_job &j, bool *has_violate)
{
    const plwkr_police_data &p = *j.police;
    int highest = COLOUR_NONE;
    // Conform traffic is transmitted unless its list says otherwise, so the state starts as not
    // dropping.
    bool dropping = false, any = false;
    run_actions(j, p.conform_count, p.conform, &dropping, &any);
    if (!dropping)
        highest = COLOUR_CONFORM;
    // Exceed traffic starts as dropped, whatever conform did: an empty exceed list means drop.
    dropping = true;
    run_actions(j, p.exceed_count, p.exceed, &dropping, &any);
    if (!dropping)
        highest = COLOUR_EXCEED;
    // Only the flag is reset here, so that it reports the violate list alone. The drop state
    // carries over from exceed: with exceed transmitting and an empty violate list, violate
    // transmits too and the result is COLOUR_VIOLATE.
    any = false;
    run_actions(j, p.violate_count, p.violate, &dropping, &any);
    if (!dropping)
        highest = COLOUR_VIOLATE;
    *has_violate = any;
    return highest;
}

bool has_name(const plwkr_police_color &c)
{
    return c.name != nullptr && c.name[0] != '\0';
}

// A rate above its reference is lowered to it when the caller allows, else refused.
uint32_t clamp_or_refuse(const police_job &j, uint32_t *kbps, const rate_param &ref,
                         uint32_t clamp_bit, uint32_t code)
{
    // The values are compared without looking at the unit, so the reference has to be in kbps. A
    // rate equal to the reference passes.
    if (*kbps <= ref.value)
        return 0;
    // Both conditions are needed: the resolver must be working for an aggregate bundle and the
    // agent state must permit clamping. Otherwise the rate stays as it was and the caller's error
    // code is returned.
    if ((j.ctx->resolver_flags & QOS_RESOLVER_FLAGS_AGG_BUNDLE) && qos_ea_state_may_clamp_rates()) {
        *kbps = ref.value;
        // Records which rate was lowered; the bits accumulate in the context across calls.
        j.ctx->clamp_flags |= clamp_bit;
        return 0;
    }
    return code;
}

// Converts a rate to kbps against the reference and scales it for the bundle.
uint32_t rate_kbps(const police_job &j, rate_param rate, const rate_param &ref, uint32_t *kbps)
{
    rate_param out = {0, QOS_RATE_UNIT_KBPS};
    uint32_t rc = qos_resolver_convert_params(rate, ref, &out);
    if (rc != 0)
        return rc;
    // The unit passed is the configured one, because after the conversion the value is in kbps
    // whatever the user wrote. The output is written only on success.
    qos_resolver_apply_bundle_scale(rate.unit, j.ctx, &out.value);
    *kbps = out.value;
    return 0;
}

// Converts a burst (100 ms when not configured) to bytes at `rate_kbps`. With `too_large_ok`, a
// burst beyond 32 bits becomes the largest burst.
uint32_t burst_bytes(rate_param burst, uint32_t rate_kbps, bool too_large_ok, uint32_t *bytes)
{
    // An invalid unit is what marks an absent burst; a zero value with a valid unit is converted
    // as configured. Inside this function rate_kbps is the parameter, which hides the function of
    // that name.
    if (!qos_rate_unit_valid(burst.unit))
        burst = DEFAULT_BURST;
    rate_param out = {0, QOS_RATE_UNIT_BYTES};
    uint32_t rc = qos_resolver_convert_params(burst, {rate_kbps, QOS_RATE_UNIT_KBPS}, &out);
    // Callers that pass false get the range error back instead of a capped burst.
    if (rc == QOS_RESOLVER_ERR_RANGE && too_large_ok)
        out.value = BURST_MAX_BYTES;
    else if (rc != 0)
        return rc;
    *bytes = out.value;
    return 0;
}

uint32_t floor_burst(const police_job &j, uint32_t bytes)
{
    // Packet-rate policers are exempt because their bytes are divided back into packets later, and
    // a raised byte count would change the configured number of packets.
    return !j.pps && bytes < BURST_FLOOR_BYTES ? BURST_FLOOR_BYTES : bytes;
}

// Steps for a policer with a peak rate: two rates, three colours.
uint32_t resolve_peak(const police_job &j, const rate_param &ref, const char *ref_label,
                      rate_param pir_cfg, policer_rates *out)
{
    uint32_t pir = 0;
    if (rate_kbps(j, pir_cfg, ref, &pir) != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s error convering policer peak rate", j.policy,
                     j.cls);
        return ERR_CIR;
    }
    // The conform rate must already be in out, so resolve_conform has to run first.
    uint32_t cir = out->cir.value;
    // This test also protects the next one: both rates are unsigned, and pir - cir would wrap to a
    // huge gap if pir were smaller.
    if (pir < cir) {
        resolver_err(j.ctx, "Policy: %s Class: %s: police peak rate %s below the conform rate %s",
                     j.policy, j.cls, resolver_rate_text(pir).c_str(),
                     resolver_rate_text(cir).c_str());
        return ERR_PIR_BELOW_CIR;
    }
    if (!j.pps && pir - cir < PEAK_MIN_GAP_KBPS) {
        resolver_err(j.ctx,
                     "Policy: %s Class: %s Difference between policer peak rate and conform rate "
                     "is less than 1 mbps",
                     j.policy, j.cls);
        return ERR_PIR_GAP;
    }
    if (pir > ref.value) {
        resolver_err(j.ctx, "Policy: %s Class: %s: police peak rate %s above the parent's %s (%s)",
                     j.policy, j.cls, resolver_rate_text(pir).c_str(),
                     resolver_rate_text(ref.value).c_str(), ref_label);
        // The conform rate is already at or below the reference, so a peak lowered to the
        // reference cannot fall below it. The message above is issued whether the rate is then
        // lowered or refused; the return code tells which.
        uint32_t rc = clamp_or_refuse(j, &pir, ref, QOS_CLAMP_POLICER_PIR, ERR_PIR_ABOVE_PARENT);
        if (rc != 0)
            return rc;
    }
    rate_param be_cfg = param_val(j, j.police->be);
    uint32_t be = 0;
    // The burst time is measured at the peak rate, after any clamping, not at the conform rate.
    uint32_t rc = burst_bytes(be_cfg, pir, true, &be);
    if (rc != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s policer peak burst conversion failed", j.policy,
                     j.cls);
        return rc;
    }
    // An absent burst was converted from the default, so the default's unit is the one that
    // describes it here.
    qos_resolver_apply_bundle_scale(
        qos_rate_unit_valid(be_cfg.unit) ? be_cfg.unit : DEFAULT_BURST.unit, j.ctx, &be);
    be = floor_burst(j, be);
    out->policer_type = QOS_POLICER_2R3C;
    out->pir = {pir, QOS_RATE_UNIT_KBPS};
    out->be = {be, QOS_RATE_UNIT_BYTES};
    return 0;
}

// Steps for a single-rate policer with a third colour: the peak burst only.
uint32_t resolve_peak_burst(const police_job &j, rate_param be_cfg, policer_rates *out)
{
    // Without a configured peak burst the third colour gets the conform burst, already scaled and
    // floored, so the caller's check that be is not below bc passes.
    uint32_t be = out->bc.value;
    if (qos_rate_unit_valid(be_cfg.unit)) {
        // There is no peak rate, so the conform rate is the base. Unlike the other bursts, one too
        // large to convert is an error here.
        uint32_t rc = burst_bytes(be_cfg, out->cir.value, false, &be);
        if (rc != 0) {
            resolver_err(j.ctx, "Policy: %s Class: %s policer default peak burst conversion failed",
                         j.policy, j.cls);
            return rc;
        }
        qos_resolver_apply_bundle_scale(be_cfg.unit, j.ctx, &be);
        be = floor_burst(j, be);
    }
    out->policer_type = QOS_POLICER_1R3C;
    out->be = {be, QOS_RATE_UNIT_BYTES};
    return 0;
}

// The highest rate passed, by the highest transmitting colour.
void set_max_tx_rate(policer_rates *out, int highest)
{
    rate_param rate = {0, 0};
    switch (highest) {
    case COLOUR_CONFORM:
        rate = out->cir;
        // With only conform traffic passing, exceed and violate are treated alike, so a policer
        // resolved as 1R3C or 2R3C is relabelled as two-colour. Any pir and be already stored stay
        // in place.
        out->policer_type = QOS_POLICER_1R2C;
        break;
    case COLOUR_EXCEED:
        // Exceed as the highest colour means the violate list acted and dropped, so the policer
        // was resolved as 1R3C or 2R3C. A single-rate policer is bounded by its conform rate, as
        // its second burst adds no sustained rate; a two-rate one by its peak.
        if (out->policer_type == QOS_POLICER_1R3C)
            rate = out->cir;
        else if (out->policer_type == QOS_POLICER_2R3C)
            rate = out->pir;
        break;
    case COLOUR_NONE:
        rate = {0, QOS_RATE_UNIT_KBPS};
        break;
    // Violate traffic is transmitted, so the policer sets no upper limit and the rate keeps its
    // zero unit.
    default:
        break;
    }
    out->max_tx_rate = rate;
    // When nothing is transmitted the rate is zero with a proper unit, so the colour test is what
    // keeps it from being marked valid.
    out->max_tx_rate_valid = highest >= COLOUR_CONFORM && qos_rate_unit_valid(rate.unit);
}

uint32_t pps_from_kbps(uint32_t kbps)
{
    // The product needs 64 bits: 5,000,000 kbps is 5,000,000,000 bits per second, beyond 32 bits.
    // The division rounds down.
    return uint32_t(uint64_t(kbps) * 1000 / (QOS_BYTES_PER_PACKET * 8));
}

// A packet-rate policer is given back in packets per second and packets.
uint32_t to_packets(const police_job &j, policer_rates *out)
{
    out->cir = {pps_from_kbps(out->cir.value), QOS_RATE_UNIT_PPS};
    // The peak rate and peak burst are set only for some kinds; an invalid unit means unset and is
    // left alone.
    if (qos_rate_unit_valid(out->pir.unit))
        out->pir = {pps_from_kbps(out->pir.value), QOS_RATE_UNIT_PPS};
    out->bc = {out->bc.value / QOS_BYTES_PER_PACKET, QOS_RATE_UNIT_PACKETS};
    if (qos_rate_unit_valid(out->be.unit))
        out->be = {out->be.value / QOS_BYTES_PER_PACKET, QOS_RATE_UNIT_PACKETS};
    // The burst may hold at most four seconds of traffic: at 100 packets per second, 400 packets
    // pass and 401 are refused. The product is taken in 64 bits so that it cannot wrap, and a rate
    // of zero skips the check.
    if (out->cir.value != 0 && out->bc.value > uint64_t(out->cir.value) * 4) {
        resolver_err(j.ctx,
                     "Police: %s Class: %s policer confirm burst rate greater  than 4 times of "
                     "conform rate %u",
                     j.policy, j.cls, out->cir.value);
        return ERR_PPS_BURST;
    }
    if (out->pir.value != 0 && out->be.value > uint64_t(out->pir.value) * 4) {
        resolver_err(j.ctx,
                     "Police: %s Class: %s policer peak burst rate greater  than 4 times of peak "
                     "rate %u",
                     j.policy, j.cls, out->pir.value);
        return ERR_PPS_BURST;
    }
    return 0;
}

// Conform rate and burst; every kind has them.
uint32_t resolve_conform(const police_job &j, rate_param cir_cfg, const rate_param &ref,
                         const char *ref_label, policer_rates *out)
{
    uint32_t cir = 0;
    if (rate_kbps(j, cir_cfg, ref, &cir) != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s error convering policer conform rate ", j.policy,
                     j.cls);
        return ERR_CIR;
    }
    if (cir > ref.value) {
        resolver_err(j.ctx, "Policy: %s Class: %s: police rate %s above the parent's %s (%s)",
                     j.policy, j.cls, resolver_rate_text(cir).c_str(),
                     resolver_rate_text(ref.value).c_str(), ref_label);
        // On success cir may have been lowered, and the burst conversion below must use the
        // lowered rate.
        uint32_t rc = clamp_or_refuse(j, &cir, ref, QOS_CLAMP_POLICER_CIR, ERR_CIR_ABOVE_PARENT);
        if (rc != 0)
            return rc;
    }
    rate_param bc_cfg = param_val(j, j.police->bc);
    uint32_t bc = 0;
    if (burst_bytes(bc_cfg, cir, true, &bc) != 0) {
        resolver_err(j.ctx, "Policy: %s Class: %s policer burst rate conversion", j.policy, j.cls);
        return QOS_EA_ERR_INVALID;
    }
    bc = floor_burst(j, bc);
    qos_resolver_apply_bundle_scale(
        qos_rate_unit_valid(bc_cfg.unit) ? bc_cfg.unit : DEFAULT_BURST.unit, j.ctx, &bc);
    out->cir = {cir, QOS_RATE_UNIT_KBPS};
    out->bc = {bc, QOS_RATE_UNIT_BYTES};
    return 0;
}

// A conform-aware parent policer: single rate, conform traffic only, colour-blind.
uint32_t resolve_conform_aware(const police_job &j, int highest, policer_rates *out)
{
    // Passing requires conform traffic to be transmitted and both exceed and violate to be
    // dropped.
    if (highest != COLOUR_CONFORM) {
        resolver_err(j.ctx, "Policy: %s Class: %s does not have exceed-action drop ", j.policy,
                     j.cls);
        return ERR_CONFORM_AWARE_NO_DROP;
    }
    if (j.colour_aware) {
        resolver_err(j.ctx, "Policy: %s Class: %s is both conform-aware and color-aware", j.policy,
                     j.cls);
        return ERR_CONFORM_AND_COLOR_AWARE;
    }
    out->policer_type = QOS_POLICER_CONFORM_AWARE_PARENT;
    // Ten bytes per kbps is 80 ms of traffic: 10000 kbps needs at least 100,000 bytes. A smaller
    // burst is raised, not refused. From 429,496,730 kbps the product no longer fits 32 bits and
    // is capped.
    uint64_t min_bc = uint64_t(out->cir.value) * 10;
    if (out->bc.value < min_bc)
        out->bc.value = min_bc > UINT32_MAX ? UINT32_MAX : uint32_t(min_bc);
    // Set here because the caller skips set_max_tx_rate for this kind.
    out->max_tx_rate = out->cir;
    out->max_tx_rate_valid = 1;
    return 0;
}

uint32_t refuse_not_1r2c(const police_job &j)
{
    resolver_err(j.ctx, "Policy: %s Class: %s is not 1R2C ", j.policy, j.cls);
    return ERR_CONFORM_AWARE_NOT_1R2C;
}

} // namespace

// Returns 0 or an error code. The caller must pass a zeroed out: fields that do not apply to the
// resolved kind are not written, and later steps read their units to see whether they were set.
uint32_t qos_get_policer_rates(resolver_ctx *ctx, const char *policy_name, const char *class_name,
                               const plwkr_police_data *police, const walk_stack_entry *stack,
                               uint32_t depth, policer_rates *out)
{
    if (police == nullptr) {
        resolver_err(ctx, "Policy: %s Class: %s policer info is NULL", policy_name, class_name);
        return QOS_EA_ERR_INVALID;
    }
    // The flags start as false because var_val needs the job's stack and depth before it can read
    // them.
    police_job j = {ctx, policy_name, class_name, police, stack, depth, false, false, false};
    j.conform_aware = var_val(j, police->flags) & PLWKR_POLICE_FLAG_CONFORM_AWARE;
    // Naming either a conform or an exceed colour is enough to make the policer colour-aware.
    j.colour_aware = has_name(police->conform_color) || has_name(police->exceed_color);

    rate_param cir_cfg = param_val(j, police->cir);
    j.pps = cir_cfg.unit == QOS_RATE_UNIT_PPS;
    // A policer that refers to a shared bucket has no need of its own rate, so zero is accepted
    // for it alone.
    if (cir_cfg.value == 0 && police->sbuck_type != PLWKR_SBUCK_REFERS) {
        resolver_err(ctx, "Policy: %s Class: %s policer conform rate cannot be zero", policy_name,
                     class_name);
        return ERR_CIR;
    }
    // Both sides of a shared bucket must be neither colour-aware nor conform-aware, so these
    // checks come before the early return for a reference.
    if (police->sbuck_type == PLWKR_SBUCK_REFERS || police->sbuck_type == PLWKR_SBUCK_DEFINES) {
        if (j.colour_aware)
            return ERR_SHARED_COLOR_AWARE;
        if (j.conform_aware)
            return ERR_SHARED_BUCKET_UNDER_EHIP;
        if (police->sbuck_type == PLWKR_SBUCK_REFERS)
            return 0; // the defining policer carries the rates
    }

    bool has_violate = false;
    int highest = highest_transmitting_colour(j, &has_violate);

    const rate_param *ref = nullptr;
    char ref_label[QOS_RESOLVER_LABEL_LEN];
    uint32_t rc = get_parent_max_ref_rate(ctx, ctx->cur_stack, ctx->cur_depth, &ref, ref_label);
    if (rc != 0) {
        resolver_err(ctx,
                     "Policy %s Class %s Unable to get reference bandwidth to verify police action",
                     policy_name, class_name);
        return rc;
    }
    // Must come before the choice of kind: the peak steps read the conform rate and burst from
    // out.
    rc = resolve_conform(j, cir_cfg, *ref, ref_label, out);
    if (rc != 0)
        return rc;

    rate_param pir_cfg = param_val(j, police->pir);
    rate_param be_cfg = param_val(j, police->be);
    // The kind follows from the configuration: a peak rate gives two rates and three colours;
    // otherwise an acting violate list or a peak burst gives one rate and three colours; otherwise
    // two colours, with the conform-aware parent as a special case.
    if (qos_rate_unit_valid(pir_cfg.unit)) {
        rc = resolve_peak(j, *ref, ref_label, pir_cfg, out);
        // A default peak burst can fail this too. Before bundle scaling, a conform burst of 200 ms
        // at 10000 kbps is 250,000 bytes, while the default 100 ms at a 12000 kbps peak is only
        // 150,000.
        if (rc == 0 && out->be.value < out->bc.value) {
            resolver_err(ctx,
                         "Policy: %s Class: %s policer peak burst size less than conform burst "
                         "size",
                         policy_name, class_name);
            rc = ERR_BE_BELOW_BC;
        }
        // Conform-aware policers must have a single rate and two colours, so one that resolved
        // with a third colour is refused after its own checks have passed.
        if (rc == 0 && j.conform_aware)
            rc = refuse_not_1r2c(j);
    } else if (has_violate || qos_rate_unit_valid(be_cfg.unit)) {
        rc = resolve_peak_burst(j, be_cfg, out);
        if (rc == 0 && out->be.value < out->bc.value) {
            resolver_err(ctx,
                         "Policy: %s Class: %s policer peak burst size less than conform burst "
                         "size",
                         policy_name, class_name);
            rc = ERR_BE_BELOW_BC;
        }
        if (rc == 0 && j.conform_aware)
            rc = refuse_not_1r2c(j);
    } else if (j.conform_aware) {
        rc = resolve_conform_aware(j, highest, out);
    } else {
        out->policer_type = QOS_POLICER_1R2C;
    }
    if (rc != 0)
        return rc;

    // Skipped for the conform-aware parent, whose highest colour is conform: the call would
    // overwrite its kind with 1R2C.
    if (out->policer_type != QOS_POLICER_CONFORM_AWARE_PARENT)
        set_max_tx_rate(out, highest);
    // Comes after the highest rate is set, so max_tx_rate stays in kbps while the policer's own
    // rates and bursts become packets.
    if (j.pps) {
        rc = to_packets(j, out);
        if (rc != 0)
            return rc;
    }
    // A conform-aware policer is a parent by definition. Another one is marked only at the top
    // level, and only when the hierarchy lookup returns 3; deeper down the field keeps the
    // caller's value.
    if (out->policer_type == QOS_POLICER_CONFORM_AWARE_PARENT)
        out->parent_policer = 1;
    else if (ctx->cur_depth == 0)
        out->parent_policer =
            plwkr_pmap_get_max_hierarchy2(ctx->cur_stack[0].pmap_hd, ctx->walk_flags) == 3;
    return 0;
}

// Resolves into a local result and copies it to the class record only on success, so a failure
// leaves the recorded rates untouched. The policer bit in valid_fields is set beforehand and so
// stays set after an error.
uint32_t qos_resolve_police(resolver_ctx *ctx, const char *policy_name, const char *class_name,
                            const plwkr_police_data *police, const walk_stack_entry *stack,
                            uint32_t depth)
{
    per_class_rate &rec = ctx->rates[stack[depth].class_id];
    rec.valid_fields |= QOS_RATE_VALID_POLICER;
    policer_rates pr = {};
    uint32_t rc = qos_get_policer_rates(ctx, policy_name, class_name, police, stack, depth, &pr);
    if (rc != 0)
        return rc;
    // For a reference to a shared bucket the result is still all zero at this point, and those
    // zeros are what gets recorded.
    rec.policer_type = pr.policer_type;
    rec.max_tx_rate_valid = pr.max_tx_rate_valid;
    rec.parent_policer = pr.parent_policer;
    rec.cir = pr.cir;
    rec.pir = pr.pir;
    rec.bc = pr.bc;
    rec.be = pr.be;
    rec.max_tx_rate = pr.max_tx_rate;
    rate_param cir_cfg = {0, 0};
    // The configured unit is read again because a shared-bucket reference returns before any rate
    // is filled in, yet still needs its packet-rate mark. The action cannot be null here, as that
    // was refused above.
    plwkr_get_var_uint32_param_val(stack, depth, &police->cir, &cir_cfg);
    if (cir_cfg.unit == QOS_RATE_UNIT_PPS) {
        rec.policer_pps = 1;
        rec.valid_fields |= QOS_RATE_VALID_POLICER_PPS;
    }
    return 0;
}
