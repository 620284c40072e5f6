// The four checks the policy client library asks while it verifies a policy against an
// interface: one per class-map match, action, set entry and police result action. Each refusal
// stores its code and answers 1; what the checks learn (dual-policy type, hierarchy and root
// facts) goes into the verification context.
#include "common/errors.h"
#include <cstring>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_verify.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// The name goes to `qos_ea_debug_named` ahead of the format and fills the leading `%s`, so each
// format has one conversion more than the arguments listed after it.
constexpr const char *MATCH_CHECK = "qos_ea_check_match_type";
constexpr const char *ACTION_CHECK = "qos_ea_check_action_type";
constexpr const char *MARK_CHECK = "qos_ea_check_mark_type";

// Interface types of the interface manager that the rules name.
constexpr uint32_t IFT_SUBIF = 25;
constexpr uint32_t IFT_BVI = 37;
constexpr uint32_t IFT_ML_BUNDLE = 55;
constexpr uint32_t IFT_SUBSCRIBER_A = 65;
constexpr uint32_t IFT_SUBSCRIBER_B = 66;
constexpr uint32_t IFT_GRE = 78;
constexpr uint32_t IFT_PWHE_A = 82;
constexpr uint32_t IFT_PWHE_B = 84;
// Shared by two predicates: `qos_ea_intf_supports_flow_qos` and `qos_ea_is_8pq_supported_on_if`.
// Adding a type here opens both flow matches and priority levels above 3 on it.
constexpr uint32_t FLOW_QOS_IFTS[] = {87, 73, 30, 15, 28};

// Tested in `attach_flags`. The bit works both ways: it permits the layer 2 matches and marks, and
// it makes `flow_rules` refuse flow matches.
constexpr uint32_t HDR_FLAG_L2 = 0x2;
constexpr uint32_t POLICY_NAME_MAX = 64; // the header's name need not be terminated

// Line cards that cannot queue in the ingress direction.
constexpr uint32_t NO_INGRESS_QUEUING_CARDS[] = {0x3e0, 0x3e1};

constexpr uint32_t ERR_BVI_MAC_OUT = 12;

// May be set on a unit word next to the unit itself; `unit_is` masks it off before comparing,
// while the BVI rule compares the word with it included.
constexpr uint32_t UNIT_TOP_BIT = 0x80000000u;

// A null context and a context without a header both come back as null, so one test in each check
// covers the two cases.
const qos_ea_init_data_hdr *header_of(const qos_ea_verify_ctx *ctx)
{
    return ctx ? static_cast<const qos_ea_init_data_hdr *>(ctx->init_data) : nullptr;
}

// The code is optional, the refusal is not: with a null `code` the answer is still a refusal.
uint32_t refuse(uint32_t *code, uint32_t rc)
{
    if (code)
        *code = rc;
    return QOS_CLIENT_CHECK_REFUSE;
}

// Sequence 2 under policy type 1 is the queuing half of a dual-policy pair and sequence 1 the
// classification half. The pair of values is either already in the context or set by
// `learn_policy_type`.
bool is_queuing_policy(const qos_ea_verify_ctx *ctx)
{
    return ctx->policy_type == 1 && ctx->seq_id == 2;
}

bool is_classification_policy(const qos_ea_verify_ctx *ctx)
{
    return ctx->policy_type == 1 && ctx->seq_id == 1;
}

// The three fields are set together because the two predicates above need both the type and the
// sequence. Callers do this only while `policy_type` is 0, so a type that is already known is not
// overwritten. The checks that come later in the same walk then apply the rules of that half.
void learn_policy_type(qos_ea_verify_ctx *ctx, uint32_t seq_id)
{
    ctx->needs_seq_type = 1;
    ctx->policy_type = 1;
    ctx->seq_id = seq_id;
}

bool is_subscriber(const qos_ea_init_data_hdr *hdr)
{
    return hdr->intf_type == IFT_SUBSCRIBER_A || hdr->intf_type == IFT_SUBSCRIBER_B;
}

// Three ways to qualify: the interface's own type, a sub-interface whose parent has type 82, or
// the mapped type in the context. A sub-interface under a parent of type 84 qualifies only through
// the mapped type.
bool is_pwhe(const qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr)
{
    bool pwhe_if = hdr->intf_type == IFT_PWHE_A || hdr->intf_type == IFT_PWHE_B;
    bool pwhe_subif = hdr->parent_intf_type == IFT_PWHE_A && hdr->intf_type == IFT_SUBIF;
    return pwhe_if || pwhe_subif || ctx->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

// Either source is enough: the L2 bit of the header or `main_intf` of the context.
bool l2_allowed(const qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr)
{
    return (hdr->attach_flags & HDR_FLAG_L2) || ctx->main_intf;
}

bool is_bvi_or_gre(const qos_ea_init_data_hdr *hdr)
{
    return hdr->intf_type == IFT_BVI || hdr->intf_type == IFT_GRE;
}

// Both ends are included.
bool in_range(uint32_t v, uint32_t lo, uint32_t hi)
{
    return v >= lo && v <= hi;
}

// These kinds share one treatment in `match_direction_rules`: refused outright on egress, and on
// ingress accepted only where `l2_allowed` holds.
bool is_vpls_or_ethertype(uint32_t kind)
{
    return in_range(kind, 42, 46) || kind == PLWKR_MATCH_ETHERTYPE;
}

bool is_flow_match(uint32_t kind)
{
    return kind == PLWKR_MATCH_FLOW_KEY || kind == PLWKR_MATCH_CAC_ADMIT ||
           kind == PLWKR_MATCH_CAC_UNADMIT;
}

// The five rules of flow-key and admission-control matches (and admission-control actions).
uint32_t flow_rules(const qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr)
{
    // The first rule that fails decides the code, so the order of these tests is visible to the
    // caller. With flow QoS disabled on an interface of the wrong type, for example, the answer is
    // ERR_CAC_INTF and not ERR_FLOW_DISABLED.
    if (!qos_ea_engine_supports(QOS_ENGINE_FEAT_FLOW_MATCH))
        return ERR_FLOW_ENGINE;
    if (hdr->attach_flags & HDR_FLAG_L2)
        return ERR_FLOW_L2;
    if (!qos_ea_intf_supports_flow_qos(hdr))
        return ERR_CAC_INTF;
    if (ctx->cluster_link)
        return ERR_FLOW_CLUSTER;
    if (flow_qos_enabled == 0)
        return ERR_FLOW_DISABLED;
    return 0;
}

// Returns 0 for every kind other than the two VLAN ones, so both directions can end with it
// unconditionally.
uint32_t vlan_rule(const qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr, uint32_t kind)
{
    if (kind != PLWKR_MATCH_VLAN && kind != PLWKR_MATCH_VLAN_INNER)
        return 0;
    // The engine takes the inverse of the flag: 1 when the L2 bit is clear, 0 when it is set.
    uint32_t l2_clear = (hdr->attach_flags & HDR_FLAG_L2) ? 0 : 1;
    return qos_ea_engine_is_vlan_match_supported(ctx->main_intf, l2_clear) ? 0 : ERR_VLAN;
}

// The rules of the match check that depend on the direction.
uint32_t match_direction_rules(const qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr,
                               uint32_t dir, uint32_t kind)
{
    // Here 0 is ingress and any other value is egress.
    if (dir == 0) {
        if (is_vpls_or_ethertype(kind) && !l2_allowed(ctx, hdr))
            return ERR_IN_VPLS;
        // On ingress a discard-class match passes on GRE tunnels only; the egress branch has no
        // rule for it.
        if (kind == PLWKR_MATCH_DISCARD_CLASS && hdr->intf_type != IFT_GRE)
            return ERR_IN_DISCARD_CLASS;
        return vlan_rule(ctx, hdr, kind);
    }
    if (is_vpls_or_ethertype(kind))
        return ERR_OUT_VPLS;
    // MAC matches are limited on egress only. BVI and GRE do not get this far with one, because
    // `match_intf_rules` runs first and refuses it with its own code.
    if ((kind == PLWKR_MATCH_SRC_MAC || kind == PLWKR_MATCH_DST_MAC) && !l2_allowed(ctx, hdr))
        return ERR_OUT_MAC;
    return vlan_rule(ctx, hdr, kind);
}

// The interface-type rules of the match check (BVI, GRE tunnel, PWHE).
uint32_t match_intf_rules(const qos_ea_init_data_hdr *hdr, uint32_t dir, uint32_t kind)
{
    if (is_bvi_or_gre(hdr)) {
        // The range of kinds refused as layer 2 starts at COS in both branches but ends
        // differently: at 30 for BVI and GRE, at 32 for interface type 84. Kinds 31 and 32 are
        // therefore refused only on type 84.
        if (in_range(kind, PLWKR_MATCH_COS, 30))
            return ERR_BVI_L2_MATCH;
        if ((kind == PLWKR_MATCH_SRC_MAC || kind == PLWKR_MATCH_DST_MAC) && dir != 0)
            return ERR_BVI_MAC_OUT;
    } else if (hdr->intf_type == IFT_PWHE_B && in_range(kind, PLWKR_MATCH_COS, 32)) {
        return ERR_PWHE_L2_MATCH;
    }
    return 0;
}

// The subscriber and subscriber-parent rules of the match check.
uint32_t match_subscriber_rules(const qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr,
                                uint32_t level, uint32_t kind)
{
    // From here on `!sub` means a subscriber parent, since an interface that is neither leaves at
    // the next test.
    bool sub = is_subscriber(hdr);
    if (!sub && !ctx->subscriber_parent)
        return 0;
    // Levels count from 0, so a two-level policy uses levels 0 and 1, and level 2 is the first one
    // refused.
    if (level > 1) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                           "%s - Only flat or 2 level HQoS policy supported on subscribers and "
                           "subscriber-parent-interfaces(egress only)\n");
        return sub ? ERR_SUB_LEVELS : ERR_SUB_PARENT_LEVELS;
    }
    // Applies to the parent only; a subscriber's own policy may classify at the top level.
    if (!sub && level == 0 && kind != PLWKR_MATCH_ANY) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                           "%s - Only class-default supported at highest level in "
                           "policies on subscriber-parent-interfaces(egress only)\n");
        return ERR_SUB_PARENT_ROOT_MATCH;
    }
    return 0;
}

// Ignores the top bit, so a unit with and without the mark compare equal: 0x80000000 | u matches
// `want` == u just as u does.
bool unit_is(uint32_t unit, uint32_t want)
{
    return (unit & ~UNIT_TOP_BIT) == want;
}

bool unit_is_time(uint32_t unit)
{
    return unit_is(unit, QOS_RATE_UNIT_US) || unit_is(unit, QOS_RATE_UNIT_MS);
}

// True when a top-level action of a subscriber (or its parent) gives a rate in percent or a
// size in time.
bool has_root_relative_units(uint32_t kind, const void *data)
{
    // Without data there is nothing to judge, and the action passes this rule.
    if (!data)
        return false;
    switch (kind) {
    case PLWKR_ACTION_POLICE: {
        auto *p = static_cast<const plwkr_police_data *>(data);
        // One percentage is enough: an absolute CIR with a PIR in percent still counts.
        return unit_is(p->cir.unit, QOS_RATE_UNIT_PERCENT) ||
               unit_is(p->pir.unit, QOS_RATE_UNIT_PERCENT);
    }
    case PLWKR_ACTION_SHAPE:
        return unit_is(static_cast<const plwkr_shape_data *>(data)->rate.unit,
                       QOS_RATE_UNIT_PERCENT);
    case PLWKR_ACTION_BANDWIDTH:
        return unit_is(static_cast<const plwkr_bandwidth_data *>(data)->rate.unit,
                       QOS_RATE_UNIT_PERCENT);
    case PLWKR_ACTION_QUEUE_LIMIT: {
        auto *q = static_cast<const plwkr_qlimit_data *>(data);
        // Only the first entry is examined, and the count and the pointer are both tested before
        // it is read.
        return q->count.word > 0 && q->entries && unit_is_time(q->entries[0].limit.unit);
    }
    case PLWKR_ACTION_WRED: {
        auto *w = static_cast<const plwkr_wred_data *>(data);
        // Every profile is examined, and a time unit in either threshold settles it. The pointer
        // is part of the loop condition, so a null array with a non-zero count reads nothing and
        // gives false.
        for (uint32_t i = 0; w->profiles && i < w->count.word; i++)
            if (unit_is_time(w->profiles[i].min_threshold.unit) ||
                unit_is_time(w->profiles[i].max_threshold.unit))
                return true;
        return false;
    }
    default:
        return false;
    }
}

// The list of `qos_ea_is_queuing_action` without priority. The two are not interchangeable: using
// the longer list here would make ingress priority a refusal on subscribers and on the listed
// cards.
bool is_ingress_queuing_kind(uint32_t kind)
{
    return kind == PLWKR_ACTION_WRED || kind == PLWKR_ACTION_BW_REMAINING ||
           kind == PLWKR_ACTION_BANDWIDTH || kind == PLWKR_ACTION_QUEUE_LIMIT ||
           kind == PLWKR_ACTION_SHAPE;
}

bool card_refuses_ingress_queuing()
{
    uint32_t card = qos_ea_engine_card_type();
    for (uint32_t c : NO_INGRESS_QUEUING_CARDS)
        if (c == card)
            return true;
    return false;
}

// The subscriber and subscriber-parent rules of the action check.
uint32_t action_subscriber_rules(const qos_ea_init_data_hdr *hdr, uint32_t dir, uint32_t level,
                                 uint32_t kind, const void *data)
{
    // The caller comes here for subscribers and for subscriber parents, so a false `sub` means the
    // parent, and the choice of codes below relies on that.
    bool sub = is_subscriber(hdr);
    qos_ea_debug_named(QOS_EA_DBG_MISC, ACTION_CHECK, "%s - is_subscriber: %d action_type: %d",
                       int(sub), kind);
    // At level 0 there is no parent class whose rate could resolve a percentage or turn a time
    // into a size. The same units pass this rule from level 1 down.
    if (level == 0 && has_root_relative_units(kind, data)) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                           "%s - percent or time-based units are not supported at root level in "
                           "policies on subscriber or subscriber-parent interfaces\n");
        return sub ? ERR_PERCENT_NO_PARENT_RATE : ERR_SUB_PARENT_ROOT_UNITS;
    }
    // Unlike the rule above, this one holds at every level, and it looks at the CIR unit only.
    if (sub && kind == PLWKR_ACTION_POLICE && data &&
        unit_is(static_cast<const plwkr_police_data *>(data)->cir.unit, QOS_RATE_UNIT_PPS))
        return ERR_SUB_PPS;
    // Only the parent's top level is closed to priority; a subscriber's own policy may have it
    // there.
    if (!sub && level == 0 && kind == PLWKR_ACTION_PRIORITY)
        return ERR_SUB_PARENT_ROOT_PRIO;
    if (sub && dir == 0 && is_ingress_queuing_kind(kind)) {
        qos_ea_debug_named(
            QOS_EA_DBG_ERROR, ACTION_CHECK,
            "%s - No queueing actions are supported in ingress policies on subscriber "
            "interfaces\n");
        return ERR_SUB_IN_QUEUING;
    }
    return 0;
}

// The BVI and GRE-tunnel rules of the action check.
uint32_t action_bvi_rules(const qos_ea_init_data_hdr *hdr, uint32_t level, uint32_t kind,
                          const void *data)
{
    // Covers priority too, and holds at every level and in both directions.
    if (qos_ea_is_queuing_action(kind)) {
        qos_ea_debug_named(
            QOS_EA_DBG_ERROR, ACTION_CHECK,
            "%s - No queueing actions are supported in BVI or GRE Tunnel interfaces\n");
        return ERR_BVI_QUEUING;
    }
    // Below the top level a percentage is accepted, because only a root policer lacks a parent
    // rate to take it from.
    if (level == 0 && kind == PLWKR_ACTION_POLICE && data) {
        auto *p = static_cast<const plwkr_police_data *>(data);
        qos_ea_debug_named(QOS_EA_DBG_MISC, ACTION_CHECK,
                           "%s - %s: pname %.*s stack_depth %u action_type %d, police_unit = %d",
                           "bvi/gre", int(POLICY_NAME_MAX), hdr->policy_name, level, kind,
                           p->cir.unit);
        // The unit is compared whole here: a marked unit is not a plain percentage.
        if (p->cir.unit == QOS_RATE_UNIT_PERCENT || p->pir.unit == QOS_RATE_UNIT_PERCENT) {
            qos_ea_debug_named(
                QOS_EA_DBG_ERROR, ACTION_CHECK,
                "%s - police percentage action in leaf without parent police rate is "
                "not supported in BVI or GRE Tunnel interfaces\n");
            return ERR_BVI_ROOT_POLICE_PERCENT;
        }
    }
    return 0;
}

// The dual-policy rules of the action check.
uint32_t action_policy_type_rules(const qos_ea_verify_ctx *ctx, uint32_t kind)
{
    // The service-policy action is the one non-queuing action let through in the queuing half.
    if (is_queuing_policy(ctx) && !qos_ea_is_queuing_action(kind) &&
        kind != PLWKR_ACTION_SERVICE_POLICY) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                           "%s - Non Queuing actions are not supported inQueuing "
                           "Policy in Multi Policy Case");
        return ERR_QUEUING_NON_QUEUING_ACTION;
    }
    // The reverse of the rule above: the classification half may hold no queuing action, and no
    // service fragment either.
    if (is_classification_policy(ctx)) {
        if (qos_ea_is_queuing_action(kind)) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                               "%s - No Queuing actions supported inClassification "
                               "Policy in Multi Policy Case");
            return ERR_CLASSIFY_QUEUING_ACTION;
        }
        if (kind == PLWKR_ACTION_SERVICE_FRAGMENT) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                               "%s - service fragment not supported with multi policy");
            return QOS_EA_ERR_INVALID;
        }
    }
    return 0;
}

// The rules of the action check that hold for every interface kind.
uint32_t action_common_rules(qos_ea_verify_ctx *ctx, const qos_ea_init_data_hdr *hdr, uint32_t dir,
                             uint32_t level, uint32_t kind, const void *data)
{
    if (kind == PLWKR_ACTION_PRIORITY && data) {
        uint32_t prio = static_cast<const plwkr_priority_data *>(data)->level.word;
        // Priority levels up to 3 pass on every interface type. Level 4 passes on type 30 but is
        // refused on type 25, even when that sub-interface's parent has type 30, because the type
        // is handed over without looking at the parent.
        if (prio > 3) {
            // Noted before the interface is tested, so the flag is set even when the action is
            // then refused.
            ctx->prio_above_3 = 1;
            if (!qos_ea_is_8pq_supported_on_if(hdr->intf_type)) {
                qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                                   "%s - priority_level %d not supported on intf_type %d", prio,
                                   hdr->intf_type);
                return ERR_PRIO_8PQ;
            }
        }
    }
    // This only records a fact in the context; it refuses nothing.
    if (kind == PLWKR_ACTION_BANDWIDTH && level == 0)
        ctx->bw_at_root = 1;
    if (kind == PLWKR_ACTION_ENCAP_SEQ && hdr->intf_type != IFT_ML_BUNDLE) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                           "%s - encap-sequence action supported only on ML bundles\n");
        return ERR_ENCAP_SEQ;
    }
    // Only a policer that refers to a shared bucket needs the engine feature; the other bucket
    // types pass.
    if (kind == PLWKR_ACTION_POLICE && data &&
        static_cast<const plwkr_police_data *>(data)->sbuck_type == PLWKR_SBUCK_REFERS &&
        !qos_ea_engine_supports(QOS_ENGINE_FEAT_SHARED_POLICER)) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                           "%s - Shared policer configuration is not supported on this platform");
        return ERR_SHARED_POLICER;
    }
    // An admission-control action needs the same conditions as a flow match, so it goes through
    // the same rules and returns the same codes.
    if (kind == PLWKR_ACTION_CAC)
        if (uint32_t rc = flow_rules(ctx, hdr))
            return rc;
    // The card type is asked for last, so the engine is queried only for an ingress queuing
    // action.
    if (dir == 0 && is_ingress_queuing_kind(kind) && card_refuses_ingress_queuing())
        return ERR_CARD_INGRESS_QUEUING;
    // Works together with the match check, which refuses anything but match-any at level 0 of such
    // a link: what remains at the top is a single shaped default class. Actions at lower levels
    // are not limited here.
    if (ctx->is_icl && level == 0 && kind != PLWKR_ACTION_SHAPE) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ACTION_CHECK,
                           "%s - Only port-shaper policy supported on L2 Fab ICL\n");
        return ERR_ICL_PORT_SHAPER;
    }
    return 0;
}

} // namespace

// ---- Predicates -------------------------------------------------------------------------------

bool qos_ea_intf_supports_flow_qos(const void *init_data)
{
    auto *hdr = static_cast<const qos_ea_init_data_hdr *>(init_data);
    if (!hdr)
        return false;
    // A sub-interface is judged by its parent: type 25 under a parent of type 30 gives true, under
    // a parent of type 37 false.
    uint32_t type = hdr->intf_type == IFT_SUBIF ? hdr->parent_intf_type : hdr->intf_type;
    for (uint32_t t : FLOW_QOS_IFTS)
        if (t == type)
            return true;
    return false;
}

// Includes priority, which the ingress list `is_ingress_queuing_kind` leaves out.
bool qos_ea_is_queuing_action(uint32_t action_type)
{
    return action_type == PLWKR_ACTION_WRED || action_type == PLWKR_ACTION_PRIORITY ||
           action_type == PLWKR_ACTION_BW_REMAINING || action_type == PLWKR_ACTION_BANDWIDTH ||
           action_type == PLWKR_ACTION_QUEUE_LIMIT || action_type == PLWKR_ACTION_SHAPE;
}

// Compares the type as given, so a sub-interface (type 25) gives false whatever its parent is; the
// flow QoS predicate looks at the parent instead.
bool qos_ea_is_8pq_supported_on_if(uint32_t intf_type)
{
    for (uint32_t t : FLOW_QOS_IFTS)
        if (t == intf_type)
            return true;
    return false;
}

// ---- Checks -----------------------------------------------------------------------------------

uint32_t qos_ea_check_match_type(void *, const qos_client_bw_info *bw, uint32_t level,
                                 uint32_t kind, uint32_t, uint32_t, uint32_t *code, void *vctx)
{
    auto *ctx = static_cast<qos_ea_verify_ctx *>(vctx);
    const qos_ea_init_data_hdr *hdr = header_of(ctx);
    if (!hdr)
        return QOS_VERIFY_NO_CONTEXT;
    // Tested before anything is learned or recorded, so a refusal here leaves the context
    // unchanged.
    if (is_queuing_policy(ctx) && kind != PLWKR_MATCH_ANY && kind != PLWKR_MATCH_TRAFFIC_CLASS) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                           "%s - Match other than traffic class is not supportedin "
                           "Queuing Policy in Multi Policy Case");
        return refuse(code, ERR_QUEUING_MATCH);
    }
    // Exactly one branch applies: the classification rules, or learning while the type is still 0.
    // A policy known as the queuing half takes neither, having passed its own rule above.
    if (is_classification_policy(ctx)) {
        if (kind == PLWKR_MATCH_TRAFFIC_CLASS) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                               "%s - Match on traffic class is not supported "
                               "inClassification Policy in Multi Policy Case");
            return refuse(code, ERR_CLASSIFY_TC_MATCH);
        }
        if (kind == PLWKR_MATCH_FLOW_KEY) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                               "%s - Flow aware policer not supported in Multi Policy case");
            return refuse(code, QOS_EA_ERR_INVALID);
        }
    } else if (ctx->policy_type == 0 && kind == PLWKR_MATCH_TRAFFIC_CLASS) {
        // A traffic-class match marks the policy as the queuing half. This match itself is
        // accepted so far; the stricter rules start with the next check.
        learn_policy_type(ctx, 2);
    }
    if (is_flow_match(kind))
        if (uint32_t rc = flow_rules(ctx, hdr))
            return refuse(code, rc);
    if (uint32_t rc = match_subscriber_rules(ctx, hdr, level, kind))
        return refuse(code, rc);
    if (level == 0 && kind != PLWKR_MATCH_ANY) {
        // Set before the ICL test, so the fact is recorded even when the match is refused there.
        ctx->non_cd_at_root = 1;
        if (ctx->is_icl) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                               "%s - Only port shaper policy supported onL2 Fab ICL\n");
            return refuse(code, ERR_ICL_PORT_SHAPER);
        }
    }
    // Levels start at 0 and the field holds a count, so a match at level 2 raises it to 3. It only
    // grows, and a match refused by the rules above does not raise it.
    if (level + 1 > ctx->max_hier_levels) {
        ctx->max_hier_levels = level + 1;
        qos_ea_debug_named(QOS_EA_DBG_MISC, MATCH_CHECK, "%s - max_hier_levels:%d\n",
                           ctx->max_hier_levels);
    }
    // A missing `bw` is treated as ingress, here and in the direction rules below.
    if (uint32_t rc = match_intf_rules(hdr, bw ? bw->dir : 0, kind)) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, MATCH_CHECK,
                           "%s - policy_name %.*s intf_type %d match_type %d", int(POLICY_NAME_MAX),
                           hdr->policy_name, hdr->intf_type, kind);
        return refuse(code, rc);
    }
    if (uint32_t rc = match_direction_rules(ctx, hdr, bw ? bw->dir : 0, kind))
        return refuse(code, rc);
    return QOS_CLIENT_CHECK_ACCEPT;
}

uint32_t qos_ea_check_mark_type(void *, const qos_client_bw_info *bw, uint32_t,
                                const uint32_t *set_type, uint32_t *code, void *vctx)
{
    auto *ctx = static_cast<qos_ea_verify_ctx *>(vctx);
    const qos_ea_init_data_hdr *hdr = header_of(ctx);
    if (!hdr)
        return QOS_VERIFY_NO_CONTEXT;
    // Every set type is refused in the queuing half, so this comes before the type is even read.
    if (is_queuing_policy(ctx)) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, MARK_CHECK,
                           "%s - Marking is not supported in Queuing Policy");
        return refuse(code, ERR_QUEUING_MARK);
    }
    // A null pointer is read as type 0 and then goes through the same comparisons as any other
    // value.
    uint32_t type = set_type ? *set_type : 0;
    // The counterpart of the match check: setting a traffic class marks the policy as the
    // classification half, while matching one marks it as the queuing half.
    if (ctx->policy_type == 0 && type == PLWKR_SET_TRAFFIC_CLASS)
        learn_policy_type(ctx, 1);
    // These three marks are refused on BVI, GRE and interface type 84 in either direction; the
    // ingress rules at the end add the L2 condition for the rest.
    bool l2_mark = type == PLWKR_SET_COS || type == PLWKR_SET_COS_INNER || type == PLWKR_SET_DEI;
    if (l2_mark && is_bvi_or_gre(hdr))
        return refuse(code, ERR_BVI_L2_MARK);
    if (l2_mark && hdr->intf_type == IFT_PWHE_B)
        return refuse(code, ERR_PWHE_L2_MARK);
    // Wider than the type 84 test above: it also takes in type 82, its sub-interfaces and the
    // mapped subscriber type.
    bool pwhe = is_pwhe(ctx, hdr);
    if (type == PLWKR_SET_MPLS_EXP_TOP && pwhe)
        return refuse(code, ERR_PWHE_EXP);
    // Only direction 1 takes the egress branch; a missing `bw` goes on to the ingress rules.
    if (bw && bw->dir == 1) {
        // On egress each of these marks has its own exceptions: imposed EXP passes on PWHE and
        // GRE, the QoS group on GRE only, and the tunnel marks on BVI only.
        if (type == PLWKR_SET_MPLS_EXP_IMP && !pwhe && hdr->intf_type != IFT_GRE)
            return refuse(code, ERR_OUT_EXP_IMP);
        if (type == PLWKR_SET_QOS_GROUP && hdr->intf_type != IFT_GRE)
            return refuse(code, ERR_OUT_QOS_GROUP);
        if ((type == PLWKR_SET_TUNNEL_DSCP || type == PLWKR_SET_TUNNEL_PREC) &&
            hdr->intf_type != IFT_BVI)
            return refuse(code, ERR_OUT_TUNNEL);
        // Returning here keeps egress COS and DEI marks away from the L2 condition below, which is
        // for ingress only.
        return QOS_CLIENT_CHECK_ACCEPT;
    }
    if ((type == PLWKR_SET_COS || type == PLWKR_SET_COS_INNER) && !l2_allowed(ctx, hdr))
        return refuse(code, ERR_IN_COS);
    if (type == PLWKR_SET_DEI && !l2_allowed(ctx, hdr))
        return refuse(code, ERR_IN_DEI);
    return QOS_CLIENT_CHECK_ACCEPT;
}

uint32_t qos_ea_check_police_action_type(void *lib, const qos_client_bw_info *bw, uint32_t level,
                                         uint32_t, const uint32_t *police_action, uint32_t *code,
                                         void *ctx)
{
    // Word 0 is the kind of result action and word 1 the set type, so the address of word 1 is
    // what the mark check expects. A policer's mark thus meets the same rules as a set action.
    if (police_action && police_action[0] == PLWKR_POLICE_MARK)
        return qos_ea_check_mark_type(lib, bw, level, &police_action[1], code, ctx);
    // Other result actions are accepted without a look at the context, so even a null context
    // gives an accept here and not 22.
    return QOS_CLIENT_CHECK_ACCEPT;
}

uint32_t qos_ea_check_action_type(void *, const qos_client_bw_info *bw, uint32_t level,
                                  uint32_t kind, uint32_t, const void *data, uint32_t *code,
                                  void *vctx)
{
    auto *ctx = static_cast<qos_ea_verify_ctx *>(vctx);
    const qos_ea_init_data_hdr *hdr = header_of(ctx);
    if (!hdr)
        return QOS_VERIFY_NO_CONTEXT;
    uint32_t dir = bw ? bw->dir : 0;
    qos_ea_debug_named(QOS_EA_DBG_MISC, ACTION_CHECK,
                       "%s - intf_type %d stack_depth %d action_type %d max_hier_levels %d",
                       hdr->intf_type, level, kind, ctx->max_hier_levels);
    // The dual-policy rules come first, so their code wins over a platform or interface code, and
    // an action they refuse records nothing in the context.
    if (uint32_t rc = action_policy_type_rules(ctx, kind))
        return refuse(code, rc);
    if (uint32_t rc = action_common_rules(ctx, hdr, dir, level, kind, data))
        return refuse(code, rc);
    // The two groups exclude each other: a BVI or GRE interface that is also a subscriber parent
    // gets the subscriber rules and not the BVI ones.
    if (is_subscriber(hdr) || ctx->subscriber_parent) {
        if (uint32_t rc = action_subscriber_rules(hdr, dir, level, kind, data))
            return refuse(code, rc);
    } else if (is_bvi_or_gre(hdr)) {
        if (uint32_t rc = action_bvi_rules(hdr, level, kind, data))
            return refuse(code, rc);
    }
    return QOS_CLIENT_CHECK_ACCEPT;
}
