// WRED profiles: context, curves, hash-result bytes, the DSCP/EXP offset table and the
// statistics arrays of a class's random-detect action.
#include "agent/hardware/qos_ea_wred.h"
#include "agent/core/qos_ea_refusal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/small_ops.h"
#include "common/rate_text.h"
#include "platform/log/syslog.h"
#include "platform/prm/prm_wred.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr uint32_t TR_WRED_FAILED = 0x905201;        // (rc, walk_idx)
constexpr uint32_t TR_WRED_TABLE_FAILED = 0x905202;  // (rc, chip)
constexpr uint32_t TR_WRED_DELETE_FAILED = 0x905203; // (rc, idx)
// Returned only by qos_ea_wred_fill_wred_type_value_array when calloc gives nothing. The output
// array is then left with null entries and a count of 0.
constexpr uint32_t QOS_WRED_ALLOC_FAILED = 1;        // statistics array without memory

// Gives an empty string instead of null when the class or its scratch record is absent, so the
// result can go straight into a %s argument or a std::string.
const char *class_name_of(const class_info *ci)
{
    return ci && ci->tmp ? ci->tmp->class_name : "";
}

const char *pmap_name_of(const class_info *ci)
{
    return ci && ci->tmp ? ci->tmp->pmap_name : "";
}

// A class's rate record is looked up under walk_idx + 1, so walk_idx 0 reads record 1. Null comes
// back when there is no resolution, which lets callers test one pointer for both cases.
const per_class_rate *class_rates(const qos_ea_resolution *res, const class_info *ci)
{
    return res ? res->record(uint32_t(ci->walk_idx) + 1) : nullptr;
}

// Goes through memcpy because the buffers are plain byte arrays addressed by offset, where a cast
// to uint32_t * could break alignment and aliasing rules. Byte order is the host's, matching
// put_u32.
uint32_t get_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void put_u32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

// The match type of a DSCP colour-map position for the class's context type: the small maps
// hold precedence, CoS or discard-class values there.
uint32_t wred_dscp_position_type(uint32_t ctx_type)
{
    switch (ctx_type) {
    case QOS_WRED_CTX_PREC:
    case QOS_WRED_CTX_PREC_EXP:
        return QOS_WRED_TYPE_PREC;
    case QOS_WRED_CTX_COS:
        return QOS_WRED_TYPE_COS;
    case QOS_WRED_CTX_DISCARD_CLASS:
        return QOS_WRED_TYPE_DISCARD_CLASS;
    // Every remaining context type, the DSCP/EXP table one included, reads its DSCP positions as
    // DSCP values.
    default:
        return QOS_WRED_TYPE_DSCP;
    }
}

bool is_default_profile(uint32_t type)
{
    return type == QOS_WRED_TYPE_DEFAULT || type == QOS_WRED_TYPE_DEFAULT_THRESH;
}

// Time units and relative units are already scaled through their reference rate.
bool unit_is_prescaled(uint32_t unit)
{
    // Both tests are ranges over enumerator values, so the time units and the relative units must
    // each stay contiguous. A unit added between the bounds counts as prescaled without any change
    // here.
    return (unit >= QOS_RATE_UNIT_US && unit <= QOS_RATE_UNIT_SEC) ||
           (unit >= QOS_RATE_UNIT_PERCENT && unit <= QOS_RATE_UNIT_PERMILLION);
}

// Converts one configured threshold into bytes against `reference`, scaled for a bundle.
qos_rc threshold_in_bytes(const plwkr_param &param, const walk_stack_entry *stack, uint32_t depth,
                          rate_param reference, const resolver_policy_info &summary,
                          rate_param *out)
{
    rate_param configured = {};
    if (plwkr_get_var_uint32_param_val(stack, depth, &param, &configured) != 0)
        return QOS_EA_ERR_INVALID;
    // The output goes into the conversion with value 0 and its unit already set to bytes. On a
    // failed conversion the caller gets an error and must not use what is left in it.
    out->value = 0;
    out->unit = QOS_RATE_UNIT_BYTES;
    if (qos_rc rc = qos_resolver_convert_params(configured, reference, out))
        return rc;
    // Scaling comes after the conversion and touches only thresholds given in absolute units. A
    // percentage or a time was worked out from a reference rate that is already scaled, so scaling
    // it again would apply the bundle factor twice.
    if (summary.scaled && !unit_is_prescaled(configured.unit))
        qos_resolver_scale_rate(&out->value, summary.scale_factor);
    return QOS_EA_OK;
}

// Both thresholds of a profile entry as a curve.
qos_rc profile_curve(const plwkr_wred_profile &p, const walk_stack_entry *stack, uint32_t depth,
                     rate_param reference, const resolver_policy_info &summary, wred_curve *curve)
{
    if (qos_rc rc =
            threshold_in_bytes(p.min_threshold, stack, depth, reference, summary, &curve->min_th)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - min_threshold conversion to kbps failed: %s",
                     cerr_strerror(rc));
        return rc;
    }
    if (qos_rc rc =
            threshold_in_bytes(p.max_threshold, stack, depth, reference, summary, &curve->max_th)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - max_threshold conversion to kbps failed: %s",
                     cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}

// A default profile: plain (type 6) halves curve 0's maximum into its minimum; with configured
// thresholds (type 5) the thresholds replace curve 0. Its colour is 0.
qos_rc qos_ea_wred_update_default_wred_profile(wred_ctx *ctx, uint32_t type,
                                               const plwkr_wred_profile &p,
                                               const walk_stack_entry *stack, uint32_t depth,
                                               const per_class_rate *rates,
                                               const resolver_policy_info &summary)
{
    // Either kind of default profile clears the mark set by qos_ea_add_default_wred_profile. The
    // mark later decides whether CLASS_WRED_DEFAULT_CURVE is set in the class's wred_type.
    ctx->no_default_profile = 0;
    if (type == QOS_WRED_TYPE_DEFAULT) {
        // Works on whatever maximum curve 0 holds at this point, normally the queue limit. The
        // division drops the remainder: a limit of 1001 bytes gives a minimum of 500.
        // fill_tm_curves repeats the same division to recognise this curve, so the two must stay
        // alike.
        ctx->curves[0].min_th.value = ctx->curves[0].max_th.value / 2;
        return QOS_EA_OK;
    }
    wred_curve curve = {};
    if (qos_rc rc = profile_curve(p, stack, depth, rates->prio_rate, summary, &curve))
        return rc;
    // The curve is built in a local and copied only once both thresholds have converted, so a
    // failure leaves curve 0 as it was.
    ctx->curves[0] = curve;
    return QOS_EA_OK;
}

// A user profile's curve: an equal curve in use lends its colour, else a new curve is appended.
qos_rc qos_ea_wred_alloc_color(wred_ctx *ctx, const class_info *ci, const plwkr_wred_profile &p,
                               const walk_stack_entry *stack, uint32_t depth,
                               const per_class_rate *rates, const resolver_policy_info &summary,
                               uint32_t *colour)
{
    // A class with both priority and shape measures relative thresholds against its shape rate.
    // Having just one of the two flags is not enough, and such a class uses prio_rate.
    const uint16_t prio_shape = MQC_ACTION_PRIORITY | MQC_ACTION_SHAPE;
    rate_param reference = (ci->tmp->mqc_policy_flags & prio_shape) == prio_shape
                               ? rates->shape_pir
                               : rates->prio_rate;
    // The zero initialisation matters for the memcmp below, which compares whole records, units
    // included. Leftover bytes in a field that the conversion does not write would make equal
    // curves look different and use up a colour.
    wred_curve curve = {};
    if (qos_rc rc = profile_curve(p, stack, depth, reference, summary, &curve))
        return rc;
    // The search starts at curve 0, so a user profile whose record equals the default curve gets
    // colour 0. With three profiles A, B, A that differ from curve 0, the colours come out as 1,
    // 2, 1 and num_curves ends at 3.
    for (uint32_t c = 0; c < ctx->num_curves && c < WRED_MAX_CURVES; c++) {
        if (std::memcmp(&ctx->curves[c], &curve, sizeof(curve)) == 0) {
            qos_ea_debug(QOS_EA_DBG_WRED_INFO, "%s - reusing color : %u ", c + 1);
            *colour = c;
            return QOS_EA_OK;
        }
    }
    // The limit is checked only after the search, so a profile that repeats an existing curve is
    // still accepted when all slots are taken.
    if (ctx->num_curves >= WRED_MAX_CURVES)
        return QOS_EA_ERR_TOO_MANY_WRED;
    *colour = ctx->num_curves;
    ctx->curves[ctx->num_curves++] = curve;
    return QOS_EA_OK;
}

// Enters a user profile's match values, each pair cut to 8 bits, into the colour maps.
qos_rc qos_ea_add_wred_profile(wred_ctx *ctx, uint32_t type, const plwkr_wred_profile &p,
                               const walk_stack_entry *stack, uint32_t depth, uint32_t colour)
{
    // A count of zero is valid and enters nothing, whether or not the values pointer is set. A
    // positive count without values is refused.
    uint32_t n = plwkr_get_var_uint32_val(p.num_values, stack, depth);
    if (n && !p.values)
        return QOS_EA_ERR_INVALID;
    for (uint32_t v = 0; v < n; v++) {
        uint8_t first = plwkr_get_var_uint8_val(p.values[v].min, stack, depth);
        uint8_t second = plwkr_get_var_uint8_val(p.values[v].max, stack, depth);
        // The first value the engine refuses ends the loop. Pairs entered before it stay in the
        // maps, so the caller has to give up the whole context, as qos_ea_process_wred_action does
        // by returning the error.
        if (int rc = qos_ea_engine_fill_wred_color(type, first, second, colour, ctx))
            return qos_rc(rc);
    }
    return QOS_EA_OK;
}

// Curve 0 starts as the queue limit, both thresholds.
void qos_ea_add_default_wred_profile(wred_ctx *ctx, const per_class_rate *rates)
{
    // Wipes the colour maps along with the curves, so each position starts with colour 0 and falls
    // to curve 0 unless a user profile claims it.
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->type = QOS_WRED_CTX_NONE;
    ctx->no_default_profile = 1;
    ctx->curves[0].min_th = rates->queue_len;
    ctx->curves[0].max_th = rates->queue_len;
    // Slot 0 counts as used from the start, which is why the first distinct user curve receives
    // colour 1.
    ctx->num_curves = 1;
}

// Writes curves and flags into the class's tm_class_config.
qos_rc fill_tm_curves(class_info *ci, const wred_ctx *ctx)
{
    uint8_t *cfg = ci->tmp->tm_config;
    // Clears the whole WRED section first, so that a class programmed again with fewer curves
    // keeps no records from its earlier set.
    std::memset(cfg + TM_CFG_WRED_ZERO, 0, TM_CFG_WRED_END - TM_CFG_WRED_ZERO);
    for (uint32_t c = 0; c < ctx->num_curves && c < WRED_MAX_CURVES; c++) {
        uint32_t min_th = ctx->curves[c].min_th.value;
        uint32_t max_th = ctx->curves[c].max_th.value;
        // Equal thresholds pass, as they must: curve 0 starts with both at the queue limit and
        // keeps them when no default profile is configured. A refusal returns midway, with the
        // section cleared and the earlier curves already written.
        if (min_th > max_th) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - min threshold %u greater than max threshold %u",
                         min_th, max_th);
            return QOS_EA_ERR_WRED_THRESHOLD;
        }
        wred_curve_cfg rec = {};
        rec.drop_prob = WRED_DROP_PROB_PERCENT;
        rec.min_th = min_th;
        rec.max_th = max_th;
        std::memcpy(cfg + TM_CFG_WRED_CURVE_CFG + c * sizeof(rec), &rec, sizeof(rec));
        qos_ea_debug(QOS_EA_DBG_WRED_INFO, "%s - WED Color: %u min_th: %u kbytes max_th: %u kbytes",
                     c, min_th, max_th);
    }
    uint32_t priority = (ci->tmp->mqc_policy_flags & MQC_ACTION_PRIORITY) ? 1 : 0;
    put_u32(cfg + TM_CFG_WRED_PRIORITY, priority);
    // Goes by the numbers and not by the profile type: a lone curve whose minimum is half its
    // maximum, rounded down, counts as the default curve. For example, 500 and 1001 match, while
    // 501 and 1001 do not.
    bool default_curve =
        ctx->num_curves == 1 && ctx->curves[0].min_th.value == ctx->curves[0].max_th.value / 2;
    put_u32(cfg + TM_CFG_WRED_DEFAULT_CURVE, default_curve ? 1 : 0);
    // Overwrites the first four bytes of curve 0's record with the priority value, so it has to
    // come after the loop that wrote that record.
    if (default_curve)
        put_u32(cfg + TM_CFG_WRED_CURVE_CFG, priority);
    return QOS_EA_OK;
}

// The valid bit is merged in with OR because the flag byte may carry other bits. Bit and index
// belong together, and the failure path of the table add takes both back.
void put_offset_idx(uint8_t *hash_result, uint32_t idx)
{
    hash_result[HASH_RESULT_WRED_FLAG_BYTE] |= HASH_RESULT_WRED_OFFSET_VALID;
    put_u32(hash_result + HASH_RESULT_WRED_OFFSET_IDX, idx);
}

// Adds and deletes share this shape, with the index itself as the key. The memset leaves data and
// data_len at zero, which is how deletes are sent; an add fills them in afterwards.
wred_offset_entry offset_entry(uint32_t np, uint32_t flags, uint32_t idx)
{
    wred_offset_entry e;
    std::memset(&e, 0, sizeof(e));
    e.np = np;
    e.flags = flags;
    e.key_len = PRM_WRED_OFFSET_KEY_BYTES;
    std::memcpy(e.key, &idx, sizeof(idx));
    return e;
}

} // namespace

// The context is a view onto bytes inside the class's scratch record and not an allocation of its
// own. It must not be freed, and it is valid only as long as ci->tmp is.
wred_ctx *qos_ea_wred_ctx_of(class_info *ci)
{
    if (!ci || !ci->tmp)
        return nullptr;
    return reinterpret_cast<wred_ctx *>(ci->tmp->wred_ctx);
}

// Builds the class's context from the configured profiles in their given order: curve 0 is seeded
// from the queue limit, then each profile sets the context type, obtains a curve and enters its
// match values. Nothing goes into tm_config here; qos_ea_paction_wred follows with fill_tm_curves.
// An error in any profile ends the work with the context half built, and wred_curve_count is then
// not updated.
qos_rc qos_ea_process_wred_action(if_qos *ifq, class_info *ci, const qos_ea_resolution *res,
                                  const plwkr_wred_data *wred, const walk_stack_entry *stack,
                                  uint32_t depth)
{
    if (!ifq || !ci || !ci->tmp || !wred || !stack)
        return QOS_EA_ERR_INVALID;
    uint32_t count = plwkr_get_var_uint32_val(wred->count, stack, depth);
    if (count == 0 || !wred->profiles) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Parent Policy: %s Class: %s Error wred_info->num: %u",
                     pmap_name_of(ci), class_name_of(ci), count);
        return QOS_EA_ERR_INVALID;
    }
    // A non-null record also proves that res is non-null, and the loop below relies on this when
    // it passes res->info.
    const per_class_rate *rates = class_rates(res, ci);
    if (!rates) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no resolved rates: %p walk_idx: %u",
                     static_cast<const void *>(res), unsigned(ci->walk_idx));
        return QOS_EA_ERR_INVALID;
    }
    wred_ctx *ctx = qos_ea_wred_ctx_of(ci);
    qos_ea_add_default_wred_profile(ctx, rates);
    // Each curve's thresholds as configured, for the show beside the bytes programmed.
    std::memset(ci->tmp->show_wred_curves, 0, sizeof ci->tmp->show_wred_curves);
    for (uint32_t i = 0; i < count; i++) {
        const plwkr_wred_profile &p = wred->profiles[i];
        uint32_t type = plwkr_get_var_uint32_val(p.type, stack, depth);
        // Kept for the error message, since the engine call receives the context and may change
        // its type.
        uint32_t ctx_type = ctx->type;
        // Must run before the colour maps are filled: it settles the context type against this
        // profile's type and sets fill_colors, which decides whether the match values are entered
        // at all.
        if (int rc = qos_ea_engine_set_wred_class_ctx(ctx, type, &ctx->fill_colors)) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - policy: %s class: %s ctx->type: %u wred_profile->type: %u "
                         "failed: %s ",
                         pmap_name_of(ci), class_name_of(ci), ctx_type, type,
                         cerr_strerror(qos_rc(rc)));
            return qos_rc(rc);
        }
        uint32_t colour = 0;
        qos_rc rc =
            is_default_profile(type)
                ? qos_ea_wred_update_default_wred_profile(ctx, type, p, stack, depth, rates,
                                                          res->info)
                : qos_ea_wred_alloc_color(ctx, ci, p, stack, depth, rates, res->info, &colour);
        qos_ea_debug(QOS_EA_DBG_WRED_INFO, "%s - policy: %s class: %s allocated color : %u rc: %s",
                     pmap_name_of(ci), class_name_of(ci), colour, cerr_strerror(rc));
        if (rc)
            return rc;
        // Default profiles are shown under curve 0, user profiles under their colour. Profiles
        // that share a colour write the same slot, so the last one's configured thresholds are
        // shown, even if it used other units for the same byte values.
        uint32_t curve = is_default_profile(type) ? 0 : colour;
        if (curve < WRED_MAX_CURVES) {
            rate_param lo = {}, hi = {};
            plwkr_get_var_uint32_param_val(stack, depth, &p.min_threshold, &lo);
            plwkr_get_var_uint32_param_val(stack, depth, &p.max_threshold, &hi);
            std::memcpy(&ci->tmp->show_wred_curves[curve][0], &lo, sizeof lo);
            std::memcpy(&ci->tmp->show_wred_curves[curve][1], &hi, sizeof hi);
        }
        if (!is_default_profile(type) && ctx->fill_colors) {
            if ((rc = qos_ea_add_wred_profile(ctx, type, p, stack, depth, colour)))
                return rc;
        }
    }
    ci->wred_curve_count = uint8_t(ctx->num_curves);
    return QOS_EA_OK;
}

// A curve whose minimum lies above its maximum refuses the policy: the system log names the
// class, the curve and both thresholds as programmed (bytes), as a refused verification does.
void report_threshold_refusal(const class_info *ci, const wred_ctx *ctx, const char *policy)
{
    // Scans in the same order as fill_tm_curves, which returns only a code, and so finds the same
    // curve that was refused. Only the first offending curve is logged.
    for (uint32_t c = 0; c < ctx->num_curves && c < WRED_MAX_CURVES; c++) {
        const wred_curve &k = ctx->curves[c];
        if (k.min_th.value <= k.max_th.value)
            continue;
        std::string what = std::string("Policy: ") + policy + " Class: " + class_name_of(ci) +
                           ": random-detect " +
                           (c == 0 ? std::string("default curve") : "curve " + std::to_string(c)) +
                           ": minimum threshold " + qos_grouped(k.min_th.value) +
                           " bytes above the maximum " + qos_grouped(k.max_th.value) + " bytes";
        qos_ea_log_refusal(what.c_str(), QOS_EA_ERR_WRED_THRESHOLD);
        return;
    }
}

// Runs the two stages for one class: the profiles go into the scratch context, then the context
// goes into tm_config. The second stage is skipped when the first fails, and the flags that
// announce WRED are set only after both succeed.
qos_rc qos_ea_paction_wred(class_info *ci, if_qos *ifq, const qos_ea_resolution *res,
                           const walk_stack_entry *stack, uint32_t depth)
{
    if (!ifq || !ci || !ci->tmp)
        return QOS_EA_ERR_INVALID;
    auto *wred = static_cast<const plwkr_wred_data *>(ci->tmp->wred_action);
    qos_rc rc = qos_ea_process_wred_action(ifq, ci, res, wred, stack, depth);
    if (rc == QOS_EA_OK)
        rc = fill_tm_curves(ci, qos_ea_wred_ctx_of(ci));
    if (rc) {
        // The class's own policy (a child's, under a parent): its scratch record does not
        // carry the name yet.
        const char *policy = stack ? plwkr_pmap_get_name(stack[depth].pmap_hd) : nullptr;
        if (rc == QOS_EA_ERR_WRED_THRESHOLD)
            report_threshold_refusal(ci, qos_ea_wred_ctx_of(ci),
                                     policy ? policy : ifq->policy_name);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Policy: %s Class: %s wred action failed %s",
                     pmap_name_of(ci), class_name_of(ci), cerr_strerror(rc));
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_WRED_FAILED, rc, uint64_t(ci->walk_idx));
        return rc;
    }
    ci->tmp->policy_flags |= POLICY_FLAG_WRED;
    uint8_t *word = ci->tmp->tm_config + TM_CFG_PROG_BITS;
    // The programming word is read, merged and written back, because other actions' bits may
    // already be in it.
    put_u32(word, get_u32(word) | POLICY_FLAG_WRED);
    return QOS_EA_OK;
}

// Writes the class's colour information into its hash result in the form that the context type
// calls for. Actions other than add and modify, and classes without a WRED action, return success
// with the result untouched.
qos_rc qos_ea_fill_wred_profile_offset_in_hash_result(uint32_t action, if_qos *ifq, class_info *ci,
                                                      uint8_t *hash_result)
{
    if (action != QOS_EA_ADD && action != QOS_EA_EDM)
        return QOS_EA_OK;
    if (!ifq || !ci || !ci->tmp || !hash_result) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Null pointer passed");
        return QOS_EA_ERR_INVALID;
    }
    if (!(ci->tmp->mqc_policy_flags & MQC_ACTION_WRED))
        return QOS_EA_OK;
    const wred_ctx *ctx = qos_ea_wred_ctx_of(ci);
    std::memcpy(hash_result + HASH_RESULT_WRED_NODE_WORD,
                reinterpret_cast<const uint8_t *>(&ci->node_handle) + NODE_HANDLE_WRED_WORD, 4);
    // Packs two facts into one byte: the context type in the masked bits, and a flag for a class
    // that configured no default profile. The statistics code later recovers the type with the
    // same mask.
    ci->wred_type = uint8_t((ctx->type & CLASS_WRED_TYPE_MASK) |
                            (ctx->no_default_profile ? CLASS_WRED_DEFAULT_CURVE : 0));
    // This copy has to precede the switch, since the table add takes its entry data from
    // ci->wred_color_map. It also keeps the maps in the class itself, where
    // qos_ea_wred_fill_wred_type_value_array reads them without the scratch context.
    std::memcpy(ci->wred_color_map, ctx->dscp_colors, WRED_DSCP_COLORS);
    std::memcpy(ci->wred_color_map + WRED_DSCP_COLORS, ctx->exp_colors, WRED_EXP_COLORS);
    qos_rc rc = QOS_EA_OK;
    switch (ctx->type) {
    case QOS_WRED_CTX_PREC_EXP:
        std::memcpy(hash_result + HASH_RESULT_WRED_DSCP, ctx->dscp_colors, 8);
        std::memcpy(hash_result + HASH_RESULT_WRED_EXP, ctx->exp_colors, 8);
        break;
    case QOS_WRED_CTX_DSCP_EXP_TABLE:
        if (action == QOS_EA_ADD)
            rc = qos_ea_add_dscp_exp_wred_profile_offset_table_entry(action, ifq, ci, hash_result);
        else if (ci->wred_offset_idx)
            // A modify programs this result: it keeps pointing at the add's index, valid bit
            // included, or the card stops applying the class's map.
            put_offset_idx(hash_result, ci->wred_offset_idx);
        break;
    case QOS_WRED_CTX_EXP:
        std::memcpy(hash_result + HASH_RESULT_WRED_EXP, ctx->exp_colors, 8);
        break;
    case QOS_WRED_CTX_COS:
    case QOS_WRED_CTX_PREC:
        std::memcpy(hash_result + HASH_RESULT_WRED_DSCP, ctx->dscp_colors, 8);
        break;
    // Only the first two positions of the DSCP map are copied for this type, against eight for
    // precedence and CoS.
    case QOS_WRED_CTX_DISCARD_CLASS:
        std::memcpy(hash_result + HASH_RESULT_WRED_DSCP, ctx->dscp_colors, 2);
        break;
    default:
        break;
    }
    return rc;
}

// Gives the class an entry in its NP's offset table: reserve an index, write it into the hash
// result, add the colour map under it, then record it in the class. The class's map must already
// be filled in.
qos_rc qos_ea_add_dscp_exp_wred_profile_offset_table_entry(uint32_t action, if_qos *ifq,
                                                           class_info *ci, uint8_t *hash_result)
{
    if (action != QOS_EA_ADD) {
        qos_ea_debug(QOS_EA_DBG_WRED_TBL_PGM, "%s - Not QOS_EA_ADD, returning action:%d",
                     int(action));
        return QOS_EA_OK;
    }
    if (!ifq || !ci || !hash_result)
        return QOS_EA_ERR_INVALID;
    // Index 0 means that the class has no entry. A repeated add therefore reserves nothing and
    // only writes the known index into the new hash result.
    if (ci->wred_offset_idx) {
        put_offset_idx(hash_result, ci->wred_offset_idx);
        qos_ea_debug(QOS_EA_DBG_WRED_TBL_PGM,
                     "%s - dscp wred offset table already programmed, return");
        return QOS_EA_OK;
    }
    wred_offset_reserve_req req = {};
    req.np = ifq->chip;
    req.count = 1;
    if (qos_rc rc = rvp_prm_srh_wred_offset_reserve(prm_srh_hdl, &req)) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_program_dscp_exp_wred_profile_offset_table() reserve %u rc: "
                     "0x%x (%s)",
                     ifq->chip, rc, cerr_strerror(rc));
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_WRED_TABLE_FAILED, rc, uint64_t(ifq->chip));
        return rc;
    }
    put_offset_idx(hash_result, req.idx);
    wred_offset_entry e = offset_entry(ifq->chip, PRM_WRED_OFFSET_FLAG_ADD, req.idx);
    e.data_len = PRM_WRED_OFFSET_DATA_BYTES;
    std::memcpy(e.data, ci->wred_color_map, PRM_WRED_OFFSET_DATA_BYTES);
    qos_rc rc = rvp_prm_srh_wred_offset_add(prm_srh_hdl, &e, 1);
    qos_ea_debug(QOS_EA_DBG_WRED_TBL_PGM, "%s - rvp_prm_srh_wred_offset_add() rc: %u", rc);
    if (rc) {
        // The index never reached a class; give it back so the NP's table does not leak.
        wred_offset_entry del = offset_entry(ifq->chip, PRM_WRED_OFFSET_FLAG_DEL, req.idx);
        rvp_prm_srh_wred_offset_del(prm_srh_hdl, &del, 1);
        hash_result[HASH_RESULT_WRED_FLAG_BYTE] &= uint8_t(~HASH_RESULT_WRED_OFFSET_VALID);
        put_u32(hash_result + HASH_RESULT_WRED_OFFSET_IDX, 0);
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_WRED_TABLE_FAILED, rc, uint64_t(ifq->chip));
        return rc;
    }
    // Recorded only after the add succeeded, so a failed attempt leaves the class at 0 and the
    // next add reserves afresh. Deletion clears wred_offset_idx alone, so the show copy keeps the
    // last index.
    ci->wred_offset_show_idx = req.idx;
    ci->wred_offset_idx = req.idx;
    return QOS_EA_OK;
}

// Deletes by bare NP and index, without a class at hand. The caller has to clear any class that
// still holds the index, and a not-found answer is returned as it is, unlike in the list removal
// below.
qos_rc qos_ea_wred_offset_free(uint32_t np, uint32_t idx)
{
    wred_offset_entry e = offset_entry(np, PRM_WRED_OFFSET_FLAG_DEL, idx);
    return rvp_prm_srh_wred_offset_del(prm_srh_hdl, &e, 1);
}

qos_rc qos_ea_del_dscp_exp_wred_profile_offset_table_entry(if_qos *ifq, const qos_class_list &cl)
{
    if (!ifq)
        return QOS_EA_ERR_INVALID;
    uint32_t n = ifq->num_classes;
    if (n > QOS_MAX_CLASSES)
        return QOS_EA_ERR_INVALID;
    // The whole list is checked before the first delete, so a missing class refuses the call while
    // the table is still unchanged.
    for (uint32_t i = 0; i < n; i++) {
        if (!cl[i])
            return QOS_EA_ERR_INVALID;
    }
    // Leaves that use one queue carry the same index as the class that owns the queue: each
    // distinct index is deleted once, then cleared in every class that holds it, so that no
    // class reuses an index the table no longer has. An index whose delete failed stays in its
    // classes, so that a repeated removal deletes it instead of leaving it reserved.
    std::vector<uint32_t> tried, deleted;
    qos_rc last = QOS_EA_OK;
    for (uint32_t i = 0; i < n; i++) {
        const class_info *ci = cl[i];
        uint32_t idx = ci->wred_offset_idx;
        if (!(ci->node_flags & (CLASS_NODE_QUEUE_LEAF | CLASS_NODE_USES_DEFAULT_QUEUE)) || !idx)
            continue;
        // Tests the tried list and not the deleted one, so an index whose delete failed is not
        // sent again for the next class sharing it. With indexes 7, 7, 9 and a failure on 9, two
        // deletes are sent, both 7s are cleared, 9 stays, and 9's error is returned.
        if (std::find(tried.begin(), tried.end(), idx) != tried.end())
            continue;
        tried.push_back(idx);
        wred_offset_entry e = offset_entry(ifq->chip, PRM_WRED_OFFSET_FLAG_DEL, idx);
        qos_rc rc = rvp_prm_srh_wred_offset_del(prm_srh_hdl, &e, 1);
        qos_ea_debug(QOS_EA_DBG_WRED_TBL_PGM, "%s - rvp_prm_srh_wred_offset_del() rc: %u", rc);
        // An index the table no longer holds is as good as deleted: a repeated removal must not
        // fail on it for ever.
        if (rc == PRM_SRH_ERR_NOT_FOUND)
            rc = QOS_EA_OK;
        if (rc) {
            // A failure does not stop the loop, so the remaining indexes are still deleted. When
            // several fail, the caller sees the last error, and each one has its own trace record.
            last = rc;
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_WRED_DELETE_FAILED, rc, uint64_t(idx));
        } else {
            deleted.push_back(idx);
        }
    }
    // Clears by index alone, without the node flag test of the first loop, so a class that was
    // passed over there also loses an index that is gone. Zero never enters the deleted list, so
    // classes without an entry are unaffected.
    for (uint32_t i = 0; i < n; i++) {
        class_info *ci = cl[i];
        if (std::find(deleted.begin(), deleted.end(), ci->wred_offset_idx) != deleted.end())
            ci->wred_offset_idx = 0;
    }
    return last;
}

// Lists which match values lead to one curve. The entries are allocated here and belong to the
// caller, who must free them. The output is zeroed without being read, so an array from an earlier
// call has to be freed beforehand.
qos_rc qos_ea_wred_fill_wred_type_value_array(qos_ea_wred_type_value_array *out,
                                              const class_info *ci, uint32_t curve,
                                              const plwkr_pclass *pclass)
{
    if (!out)
        return QOS_EA_ERR_INVALID;
    std::memset(out, 0, sizeof(*out));
    if (!ci)
        return QOS_EA_ERR_INVALID;
    // Curve 0 cannot be found through the colour map, because zero also fills the positions that
    // no profile claimed. Its type is taken from the configured action instead, and the first
    // default profile found supplies the single entry.
    if (curve == 0) {
        const plwkr_paction *action = nullptr;
        const void *data = nullptr;
        uint32_t kind = 0;
        do {
            // Reset on each step, so that the data tested after the loop can only come from the
            // action that ended it.
            data = nullptr;
            action = plwkr_pclass_get_next_paction_data(pclass, action, 0, &kind, &data, nullptr);
        } while (action && kind != PLWKR_ACTION_WRED);
        if (!action || !data) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - wred info not found in the PI actions");
            return QOS_EA_ERR_INVALID;
        }
        auto *wred = static_cast<const plwkr_wred_data *>(data);
        // The count and the types are read as plain words, without the walk stack that the
        // programming path uses to resolve variables.
        uint32_t n = wred->count.word;
        for (uint32_t i = 0; wred->profiles && i < n; i++) {
            uint32_t type = wred->profiles[i].type.word;
            if (!is_default_profile(type))
                continue;
            out->entries = static_cast<qos_ea_wred_type_value *>(
                std::calloc(1, sizeof(qos_ea_wred_type_value)));
            if (!out->entries) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no memory for bag_wred_type_array");
                return QOS_WRED_ALLOC_FAILED;
            }
            out->count = 1;
            out->entries[0].match_type = type;
            qos_ea_debug(QOS_EA_DBG_WRED_TRACE, "%s - curve 0 wred_type: %d", int(type));
            return QOS_EA_OK;
        }
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - WRED_INVALID_CMD: no red default or user min-mxa found");
        return QOS_EA_ERR_INVALID;
    }
    // Counts first so that the array can be sized exactly. The filling loop repeats the same
    // comparison over the same positions, so it cannot run past the allocation.
    uint32_t match_num = 0;
    for (uint32_t pos = 0; pos < WRED_COLOR_MAP_BYTES; pos++)
        match_num += ci->wred_color_map[pos] == curve;
    qos_ea_debug(QOS_EA_DBG_WRED_TRACE, "%s - %s: match_num: %d", "wred_color_map", int(match_num));
    // A curve that no position maps to is a valid answer: success with a count of 0 and null
    // entries.
    if (match_num == 0)
        return QOS_EA_OK;
    out->entries =
        static_cast<qos_ea_wred_type_value *>(std::calloc(match_num, sizeof(*out->entries)));
    if (!out->entries) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no memory for bag_wred_type_array");
        return QOS_WRED_ALLOC_FAILED;
    }
    uint32_t type = ci->wred_type & CLASS_WRED_TYPE_MASK;
    for (uint32_t pos = 0; pos < WRED_COLOR_MAP_BYTES; pos++) {
        if (ci->wred_color_map[pos] != curve)
            continue;
        qos_ea_wred_type_value &e = out->entries[out->count++];
        // The map holds the DSCP part first and the EXP part after it, and a value is the offset
        // within its own part. Position WRED_DSCP_COLORS + 3 thus gives EXP value 3, while
        // position 3 gives value 3 of the type chosen by the class's context.
        bool exp = pos >= WRED_DSCP_COLORS;
        e.value = uint8_t(exp ? pos - WRED_DSCP_COLORS : pos);
        e.match_type = exp ? QOS_WRED_TYPE_EXP : wred_dscp_position_type(type);
    }
    return QOS_EA_OK;
}
