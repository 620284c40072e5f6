// Reference rates and unit conversion of the rate resolver: the conversions the resolver makes
// itself on top of the walker's generic one, bundle scaling, the ATM cell tax, and the searches up
// the class hierarchy for the reference rates.
#include <cmath>
#include <cstdio>

#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_resolver_text.h"
#include "common/errors.h"
#include "platform/qos_client/plwkr_units.h"

namespace
{

constexpr uint32_t TR_MIN_REF_NO_QUEUE = 0x900300; // (class_id, depth)

constexpr uint64_t PPS_MAX = 10000000;
// Bounds the 32-bit product in qos_resolver_convert_params: 0xFFFFFF packets still fit for packet
// sizes up to 256 bytes.
constexpr uint64_t PACKETS_MAX = 0xFFFFFF;
constexpr uint32_t CELL_TAX_FLOOR_KBPS = 64;

bool is_bit_rate_unit(uint32_t unit)
{
    return unit >= QOS_RATE_UNIT_BPS && unit <= QOS_RATE_UNIT_GBPS;
}

bool is_byte_size_unit(uint32_t unit)
{
    return unit >= QOS_RATE_UNIT_BYTES && unit <= QOS_RATE_UNIT_GBYTES;
}

// Takes `param` and `reference` by value, so the walker gets addresses of copies and only `out` is
// written for the caller.
uint32_t generic_convert(rate_param param, rate_param reference, rate_param *out)
{
    return uint32_t(plwkr_get_param_in_new_unit2(&param, out, &reference));
}

// A shaper rate is usable as a reference when it is set and not the "no shaper" marker.
bool shaper_valid(const per_class_rate &r)
{
    return qos_rate_unit_valid(r.shape_pir.unit) && r.shape_pir.value != QOS_RATE_UNLIMITED;
}

} // namespace

// Turns a buffer time into bytes at the reference rate, then into out->unit, which the caller sets
// beforehand. A reference that is not a bit rate, or a target that is not a byte size, is refused.
uint32_t qos_resolver_convert_time_units(rate_param param, rate_param reference, rate_param *out)
{
    if (!is_bit_rate_unit(reference.unit) || !is_byte_size_unit(out->unit))
        return QOS_EA_ERR_INVALID;
    rate_param ref_kbps = {0, QOS_RATE_UNIT_KBPS};
    uint32_t rc = generic_convert(reference, reference, &ref_kbps);
    if (rc != 0)
        return rc;
    // Milliseconds times kbps gives bits, and two 32-bit factors cannot overflow 64 bits. For
    // example, 10 ms at 1,000,000 kbps is 10,000,000 bits, or 1,250,000 bytes; 500 us at that rate
    // is 62,500 bytes.
    uint64_t product = uint64_t(param.value) * ref_kbps.value;
    uint64_t bytes = param.unit == QOS_RATE_UNIT_US ? product / 1000 / 8 : product / 8;
    if (bytes > UINT32_MAX)
        return QOS_RESOLVER_ERR_RANGE;
    return generic_convert({uint32_t(bytes), QOS_RATE_UNIT_BYTES}, ref_kbps, out);
}

// Rewrites packet and time units into units the generic conversion is given, and passes the rest
// through unchanged. The caller chooses the target by setting out->unit.
uint32_t qos_resolver_convert_params(rate_param param, rate_param reference, rate_param *out)
{
    switch (param.unit) {
    case QOS_RATE_UNIT_PPS: {
        if (param.value > PPS_MAX)
            return QOS_RESOLVER_ERR_RANGE;
        // One kbps is 125 bytes per second, so 1,000 packets per second of N bytes come to 8 x N
        // kbps. The 64-bit product keeps the multiplication from wrapping.
        uint64_t kbps = uint64_t(param.value) * QOS_BYTES_PER_PACKET / 125;
        return generic_convert({uint32_t(kbps), QOS_RATE_UNIT_KBPS}, reference, out);
    }
    case QOS_RATE_UNIT_PACKETS:
        if (param.value > PACKETS_MAX)
            return QOS_RESOLVER_ERR_RANGE;
        return generic_convert({param.value * QOS_BYTES_PER_PACKET, QOS_RATE_UNIT_BYTES}, reference,
                               out);
    case QOS_RATE_UNIT_US:
    case QOS_RATE_UNIT_MS:
        return qos_resolver_convert_time_units(param, reference, out);
    default:
        return generic_convert(param, reference, out);
    }
}

// A bundle bandwidth of 0 means there is nothing to scale: it succeeds with factor 1. Otherwise
// the factor is bundle over port, so 4,000,000 over 1,000,000 kbps gives 4. On a refusal neither
// output is written.
uint32_t qos_resolver_bundle_scale_factor(rate_param bundle_bw, rate_param port_bw,
                                          uint32_t *scaled, float *factor)
{
    if (bundle_bw.value == 0) {
        *scaled = 0;
        *factor = 1.0f;
        return 0;
    }
    // A port bandwidth of 0 would make the factor infinite, and a factor over mixed units is
    // meaningless: both refuse rather than scale every rate wrongly.
    if (port_bw.value == 0 || port_bw.unit != QOS_RATE_UNIT_KBPS ||
        bundle_bw.unit != QOS_RATE_UNIT_KBPS)
        return QOS_RESOLVER_ERR_INVALID;
    *scaled = 1;
    *factor = float(bundle_bw.value) / float(port_bw.value);
    return 0;
}

void qos_resolver_scale_rate(uint32_t *value, float factor)
{
    // Written as a negation so that NaN is caught along with zero and negative factors; the value
    // then stays as it was.
    if (!(factor > 0.0f))
        return;
    // With factor 4, 1,000,000 becomes 250,000.125 and is cut to 250,000. A factor below 1
    // enlarges the value, hence the clamp: converting an out-of-range double to uint32_t is
    // undefined.
    double q = (double(*value) + 0.5) / double(factor);
    *value = q >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(q);
}

void qos_resolver_apply_bundle_scale(uint32_t unit, const resolver_ctx *ctx, uint32_t *value)
{
    if (!ctx->scaled)
        return;
    // Times and shares are relative to some other rate, so they keep their number; rates and sizes
    // are absolute and are divided by the factor.
    switch (unit) {
    case QOS_RATE_UNIT_US:
    case QOS_RATE_UNIT_MS:
    case QOS_RATE_UNIT_SEC:
    case QOS_RATE_UNIT_PERCENT:
    case QOS_RATE_UNIT_PERMILLE:
    case QOS_RATE_UNIT_PERMILLION:
        return;
    default:
        qos_resolver_scale_rate(value, ctx->scale_factor);
    }
}

uint32_t qos_resolver_cell_tax(uint32_t value)
{
    // 64 bits: value x 48 overflows 32 bits from about 89 Mbps on.
    return uint32_t(uint64_t(value) * 48 / QOS_BYTES_PER_CELL);
}

// The floor applies after the tax, so small rates, 0 included, come out as 64 kbps.
uint32_t qos_resolver_cell_tax_rate(uint32_t kbps)
{
    uint32_t taxed = qos_resolver_cell_tax(kbps);
    return taxed < CELL_TAX_FLOOR_KBPS ? CELL_TAX_FLOOR_KBPS : taxed;
}

// Climbs from the direct parent to level 0 and stops at the first bandwidth or usable shaper; at
// depth 0 the interface bandwidth is used. The ancestors' entries in ctx->rates must be resolved
// already. *ref points into ctx and is not a copy, so a later change to that record shows through
// it.
uint32_t get_parent_min_ref_bw(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth,
                               const rate_param **ref, char *label)
{
    for (uint32_t d = depth; d-- > 0;) {
        const per_class_rate &anc = ctx->rates[stack[d].class_id];
        // The queue is tested before the rates, so an ancestor without its own queue ends the
        // search with an error even if it carries a bandwidth. Ancestors above the one that
        // supplies the reference are not tested.
        if (anc.queue != TYPE_NEW) {
            const walk_stack_entry &parent = stack[depth - 1];
            resolver_err(ctx, "policy: %s has queue but parent policy: %s class: %s has no queue",
                         resolver_pmap_name(ctx, stack[depth]), resolver_pmap_name(ctx, parent),
                         resolver_cmap_name(ctx, parent));
            store_error(TR_MIN_REF_NO_QUEUE, stack[depth].class_id, depth, "%s - %s", __func__,
                        ctx->err_str);
            return QOS_EA_ERR_NO_PARENT_QUEUE;
        }
        if (qos_rate_unit_valid(anc.min_bw.unit)) {
            *ref = &anc.min_bw;
            if (label != nullptr)
                resolver_label(ctx, label, "bandwidth", stack[d]);
            return 0;
        }
        if (shaper_valid(anc)) {
            *ref = &anc.shape_pir;
            if (label != nullptr)
                resolver_label(ctx, label, "shape", stack[d]);
            return 0;
        }
    }
    *ref = &ctx->intf_bw;
    if (label != nullptr)
        std::snprintf(label, QOS_RESOLVER_LABEL_LEN, "the interface's bandwidth");
    return 0;
}

// Climbs like get_parent_min_ref_bw but asks for no queue, and takes the nearest ancestor with a
// police or shape rate. *ref points into ctx here too.
uint32_t get_parent_max_ref_rate(resolver_ctx *ctx, const walk_stack_entry *stack, uint32_t depth,
                                 const rate_param **ref, char *label)
{
    for (uint32_t d = depth; d-- > 0;) {
        const per_class_rate &anc = ctx->rates[stack[d].class_id];
        if (qos_rate_unit_valid(anc.max_tx_rate.unit)) {
            // With no usable shaper the police rate stands alone. With both, the lower one limits
            // the class: police 300 Mbps under shape 500 Mbps gives 300, and equal rates give the
            // shaper.
            bool police_lower = true;
            if (shaper_valid(anc)) {
                const rate_param zero = {0, 0};
                int cmp = 0;
                int rc = plwkr_params_compare(&anc.max_tx_rate, &anc.shape_pir, &zero, &cmp);
                if (rc != 0) {
                    resolver_err(ctx, "Policy: %s Class: %s policer/shaper comparison failed",
                                 resolver_pmap_name(ctx, stack[d]),
                                 resolver_cmap_name(ctx, stack[d]));
                    return uint32_t(rc);
                }
                police_lower = cmp < 0;
            }
            *ref = police_lower ? &anc.max_tx_rate : &anc.shape_pir;
            if (label != nullptr)
                resolver_label(ctx, label, police_lower ? "police rate" : "shape", stack[d]);
            return 0;
        }
        if (shaper_valid(anc)) {
            *ref = &anc.shape_pir;
            if (label != nullptr)
                resolver_label(ctx, label, "shape", stack[d]);
            return 0;
        }
    }
    *ref = &ctx->intf_bw;
    if (label != nullptr)
        std::snprintf(label, QOS_RESOLVER_LABEL_LEN, "the interface's bandwidth");
    return 0;
}

// Looks at the direct parent only. *cir is written only when *flag becomes 1, so the caller must
// test the flag before reading it.
void check_parent_ehip_policer(const resolver_ctx *ctx, const walk_stack_entry *stack,
                               uint32_t depth, uint32_t *flag, rate_param *cir)
{
    *flag = 0;
    if (depth == 0)
        return;
    const per_class_rate &parent = ctx->rates[stack[depth - 1].class_id];
    if (parent.policer_type != QOS_POLICER_CONFORM_AWARE_PARENT)
        return;
    *flag = 1;
    if (cir != nullptr)
        *cir = parent.cir;
}
