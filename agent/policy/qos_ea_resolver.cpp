// The rate resolver's entry: one walk of the policy with the level-accounting and per-class
// callbacks, the checks that follow the walk, and the summary of the resolution.
#include <cstdio>
#include <cstring>
#include <string>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_refusal.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/policy/qos_ea_resolver_text.h"
#include "common/errors.h"
#include "common/rate_text.h"

namespace
{

constexpr uint32_t TR_RESOLVE_WALK = 0x900500; // (ifh, rc)

constexpr uint32_t MAX_LEVELS = 3;

// The verifier's interface bits that follow from the caller's resolver flags.
uint8_t verify_intf_bits(uint32_t flags)
{
    // The bits add up, so one interface can carry several. QOS_RESOLVER_FLAGS_NP_ALL_VIRTUAL has
    // no bit here: resolve hands it to the verifier in the separate field
    // is_np_all_virtual_interface.
    uint8_t bits = 0;
    if (flags & QOS_RESOLVER_FLAGS_SUBSCRIBER_PARENT)
        bits |= QOS_VERIFY_INTF_SUBSCRIBER_PARENT;
    if (flags & QOS_RESOLVER_FLAGS_SUBSCRIBER_TARGET)
        bits |= QOS_VERIFY_INTF_SUBSCRIBER;
    if (flags & QOS_RESOLVER_FLAGS_SAT_BUNDLE_MEMBER)
        bits |= QOS_VERIFY_INTF_SAT_BUNDLE_MEMBER;
    if (flags & QOS_RESOLVER_FLAGS_SAT_L2FAB)
        bits |= QOS_VERIFY_INTF_SAT_L2FAB;
    return bits;
}

// The ANCP rate and the IGMP usage apply to egress only, when given in kbps and not 0.
void take_subscriber_rates(resolver_ctx *ctx, rate_param ancp_bw, rate_param igmp_bw,
                           rate_param min_shape_bw)
{
    // A rate that fails this test leaves ctx->ancp_bw zeroed, and its unit 0 tells
    // adjust_top_shaper to ignore it.
    if (ctx->is_egress && ancp_bw.unit == QOS_RATE_UNIT_KBPS && ancp_bw.value != 0) {
        // Scaling must come before the cap, and resolve must have set the bundle factor already.
        // With a factor of 2 and an interface of 1000000 kbps, an ANCP rate of 3000000 becomes
        // 1500000 and is then held to 1000000.
        qos_resolver_apply_bundle_scale(ancp_bw.unit, ctx, &ancp_bw.value);
        if (ancp_bw.value > ctx->intf_bw.value)
            ancp_bw.value = ctx->intf_bw.value;
        ctx->ancp_bw = ancp_bw;
    }
    if (ctx->is_egress && igmp_bw.unit == QOS_RATE_UNIT_KBPS && igmp_bw.value != 0) {
        qos_resolver_apply_bundle_scale(igmp_bw.unit, ctx, &igmp_bw.value);
        ctx->igmp_bw = igmp_bw;
        // Taken only together with the IGMP usage: adjust_top_shaper uses it as the floor of what
        // the usage leaves to the shaper.
        ctx->min_shape_bw = min_shape_bw;
    }
}

// Called once the walk and the checks up to the WRED one have passed, so on an earlier refusal
// these fields keep the zeros that resolve gave them.
void fill_summary(const resolver_ctx &ctx, resolver_policy_info *info)
{
    info->num_cl = ctx.num_classes;
    info->max_hierarchy = ctx.num_levels;
    info->ancp_below_shaper = ctx.ancp_below_shaper;
    info->igmp_over_shape = ctx.igmp_over_shape;
    info->mqc_level_depth = ctx.queuing_levels;
    info->scaled = ctx.scaled;
    info->scale_factor = ctx.scale_factor;
    info->clamp_flags = ctx.clamp_flags;
}

void debug_results(const per_class_rate *rates, uint32_t num_cl)
{
    if (!store_debug_on(store_cat::misc))
        return;
    // Starts at 1 because record 0 belongs to no class; the second bound keeps the loop inside the
    // buffer whatever the class count says.
    for (uint32_t k = 1; k <= num_cl && k < QOS_PER_CLASS_RATES; k++) {
        const per_class_rate &r = rates[k];
        store_debug_print(store_cat::misc,
                          "qos_resolve_policy - class %u: police %u cir %u pir %u bw %u bw_rem "
                          "%u/%u avail %u shape %u/%u queue %u",
                          k, r.policer_type, r.cir.value, r.pir.value, r.bw.value, r.bw_rem.value,
                          r.parent_bw_rem.value, r.bw_rem_avail.value, r.shape_pir.value,
                          r.shape_be.value, r.queue);
    }
}

} // namespace

uint32_t qos_resolve_end_checks(const resolver_ctx *ctx, char *err_str, const char *policy_name)
{
    uint32_t levels = ctx->num_levels;
    const char *name = policy_name != nullptr ? policy_name : "";
    // Must come first: the checks below index level_max_classes with levels - 1 and levels - 2,
    // which would leave the array for a depth of 0. The top level is index 0, so in a two-level
    // policy the child is index 1 and the parent index 0.
    if (levels < 1 || levels > MAX_LEVELS) {
        std::snprintf(err_str, QOS_RESOLVER_ERR_STR_LEN, "Policy: %s has invalid max hierarchy: %u",
                      name, levels);
        return QOS_VERIFY_ERR_DEPTH;
    }
    if (ctx->level_max_classes[levels - 1] > PLWKR_MAX_CLASSES) {
        std::snprintf(err_str, QOS_RESOLVER_ERR_STR_LEN,
                      "child policy: %s: %s classes on one level, at most %s", name,
                      qos_grouped(ctx->level_max_classes[levels - 1]).c_str(),
                      qos_grouped(PLWKR_MAX_CLASSES).c_str());
        return ERR_CHILD_CLASSES;
    }
    if (levels >= 2 && ctx->level_max_classes[levels - 2] > PLWKR_MAX_CLASSES) {
        std::snprintf(err_str, QOS_RESOLVER_ERR_STR_LEN,
                      "parent policy: %s: %s classes on one level, at most %s", name,
                      qos_grouped(ctx->level_max_classes[levels - 2]).c_str(),
                      qos_grouped(PLWKR_MAX_CLASSES).c_str());
        return ERR_PARENT_CLASSES;
    }
    if (levels == MAX_LEVELS && ctx->level_max_classes[0] > 1) {
        std::snprintf(err_str, QOS_RESOLVER_ERR_STR_LEN,
                      "3-rd level policy: %s: %s classes at the top of a three-level policy, at "
                      "most 1",
                      name, qos_grouped(ctx->level_max_classes[0]).c_str());
        return ERR_3LEVEL_CLASSES;
    }
    return 0;
}

namespace
{

// Shows that re-resolve what is programmed hold this above 0: their reader hears the refusal.
uint32_t quiet_holders = 0;

// A refusal reaches the operator in the system log with its words: the class and the values it
// compared when the rule knows them, else the policy; the interface manager's reply carries only
// the code.
void report_refusal(void *policy_handle, uint32_t walk_flags, const resolver_policy_info *info,
                    uint32_t rc)
{
    std::string what = info->err_str;
    if (what.empty()) {
        // The resolver's context is gone by now, so the name is looked up again with the same
        // flags as the walk used. A null name becomes an empty string, since a std::string cannot
        // be built from a null pointer.
        const char *name = plwkr_pmap_get_name2(policy_handle, walk_flags | PLWKR_FLAG_AGENT_WALK);
        what = std::string("Policy: ") + (name != nullptr ? name : "");
    }
    qos_ea_log_refusal(what.c_str(), rc);
}

// Runs one resolution in a fixed order: bundle factor, subscriber rates, cleared outputs, walk,
// end checks, summary. The caller has already checked `out`, `l1_shaper` and the interface
// bandwidth. The bundle check returns before `out` is touched.
uint32_t resolve(void *policy_handle, uint32_t ifh, rate_param intf_bw, rate_param ancp_bw,
                 uint32_t walk_flags, uint32_t egress, qos_ea_resolution *out,
                 uint32_t resolver_flags, qos_port_shaper_pair *l1_shaper, rate_param igmp_bw,
                 rate_param min_shape_bw, rate_param bundle_bw, rate_param port_bw)
{
    resolver_policy_info *info = &out->info;
    resolver_ctx ctx = {};
    ctx.intf_bw = intf_bw;
    ctx.is_egress = egress ? 1 : 0;
    if (qos_resolver_bundle_scale_factor(bundle_bw, port_bw, &ctx.scaled, &ctx.scale_factor) != 0)
        return QOS_RESOLVER_ERR_INVALID;
    ctx.bundle_bw = bundle_bw;
    take_subscriber_rates(&ctx, ancp_bw, igmp_bw, min_shape_bw);

    uint32_t total = plwkr_pmap_get_total_num_classes2(policy_handle, walk_flags);
    ctx.total_classes = total;
    // One record more than there are classes, because class ids start at 1: 5 classes clear
    // records 0 to 5. The cap keeps the memset inside the buffer.
    uint32_t clear = total < QOS_PER_CLASS_RATES ? total + 1 : QOS_PER_CLASS_RATES;
    std::memset(info, 0, sizeof *info);
    ctx.rates = out->records_for_write();
    if (ctx.rates == nullptr)
        return QOS_EA_ERR_NOMEM;
    // A leased buffer can still hold an earlier resolution. The callbacks OR bits into
    // valid_fields and read a unit other than 0 as a rate that is set, so old contents would pass
    // for this policy's.
    std::memset(ctx.rates, 0, sizeof(per_class_rate) * clear);

    ctx.walk_flags = walk_flags | PLWKR_FLAG_AGENT_WALK;
    ctx.resolver_flags = resolver_flags;
    ctx.err_str = info->err_str;
    ctx.filter = {0, 0, ifh, ctx.is_egress, {}};
    ctx.verify.dir = ctx.is_egress;
    ctx.verify.intf_bits = verify_intf_bits(resolver_flags);
    ctx.verify.is_np_all_virtual_interface =
        (resolver_flags & QOS_RESOLVER_FLAGS_NP_ALL_VIRTUAL) ? 1 : 0;

    uint32_t rc =
        plwkr_policy_map_do_for_all_classes2(policy_handle, qos_resolve_sol, qos_resolve_add,
                                             qos_resolve_eol, &ctx.filter, &ctx, ctx.walk_flags);
    if (rc != 0) {
        // The text is printed with %s below and turned into a std::string by report_refusal, so it
        // is ended here whatever the callbacks wrote.
        info->err_str[QOS_RESOLVER_ERR_STR_LEN - 1] = '\0';
        store_error(TR_RESOLVE_WALK, ifh, rc, "%s - walk failed: 0x%x %s", __func__, rc,
                    info->err_str);
        return rc;
    }
    const char *name = plwkr_pmap_get_name2(policy_handle, ctx.walk_flags);
    rc = qos_resolve_end_checks(&ctx, info->err_str, name);
    if (rc != 0)
        return rc;
    info->wred_configured = ctx.wred_configured;
    info->prio_above_2 = ctx.prio_above_2;
    // Can only be decided after the walk, because the random-detect and the priority of 3 or more
    // may sit on different classes or levels.
    if (ctx.wred_configured && ctx.prio_above_2) {
        std::snprintf(info->err_str, QOS_RESOLVER_ERR_STR_LEN,
                      "Policy: %s Wred Config not supported, when 8PQ is configured",
                      name != nullptr ? name : "");
        return ERR_WRED_8PQ;
    }
    // Index 0 is the top level. Only the matching half of the caller's pair is set and the other
    // is left as it was, so the caller must have initialised both.
    if (ctx.l1_shaper[0]) {
        if (ctx.num_levels == 1)
            l1_shaper->one_level = 1;
        else
            l1_shaper->multi_level = 1;
    }
    debug_results(ctx.rates, ctx.num_classes);
    // Comes before the grandparent check on purpose: that refusal still leaves the caller readable
    // rates and a filled summary, while every earlier return leaves the rates unreadable.
    out->mark_readable();
    fill_summary(ctx, info);
    // Record 1 is the single top class here, since qos_resolve_end_checks has refused a
    // three-level policy with more than one class at the top.
    if ((resolver_flags & QOS_RESOLVER_FLAGS_NO_GRANDPARENT_BW) && ctx.num_levels == MAX_LEVELS &&
        qos_rate_unit_valid(ctx.rates[1].min_bw.unit)) {
        std::snprintf(info->err_str, QOS_RESOLVER_ERR_STR_LEN,
                      "policy has bandwidth at grand-parent level, which isnot supported");
        return ERR_GRANDPARENT_BW;
    }
    return 0;
}

} // namespace

uint32_t qos_resolve_policy(void *policy_handle, uint32_t ifh, rate_param intf_bw,
                            rate_param ancp_bw, uint32_t walk_flags, uint32_t egress,
                            qos_ea_resolution *out, uint32_t resolver_flags,
                            qos_port_shaper_pair *l1_shaper, rate_param igmp_bw,
                            rate_param min_shape_bw, rate_param bundle_bw, rate_param port_bw)
{
    if (out == nullptr || l1_shaper == nullptr)
        return QOS_EA_ERR_INVALID;
    if (intf_bw.unit != QOS_RATE_UNIT_KBPS || intf_bw.value == 0)
        return QOS_RESOLVER_ERR_INVALID;
    uint32_t rc = resolve(policy_handle, ifh, intf_bw, ancp_bw, walk_flags, egress, out,
                          resolver_flags, l1_shaper, igmp_bw, min_shape_bw, bundle_bw, port_bw);
    // The invalid-bandwidth code is left out because resolve can return it before it clears the
    // summary, when err_str may still hold the text of an earlier use of `out`.
    if (rc != 0 && rc != QOS_RESOLVER_ERR_INVALID && quiet_holders == 0)
        report_refusal(policy_handle, walk_flags, &out->info, rc);
    return rc;
}

qos_resolver_quiet::qos_resolver_quiet()
{
    // A count instead of a flag, so that when two of these overlap, the end of the inner one does
    // not turn logging back on for the outer.
    quiet_holders++;
}

qos_resolver_quiet::~qos_resolver_quiet()
{
    quiet_holders--;
}
