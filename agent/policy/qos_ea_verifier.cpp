// The per-class admission rules the rate resolver asks for every class it visits: what the line
// card can program of the class's actions and matches, given the interface kind, the engine and
// what the classes above it (and the top-level classes before it) carry.
#include "common/errors.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_verify.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

constexpr const char *ADD_CLASS = "qos_ea_verify_add_class";
constexpr size_t ERR_STR_BYTES = 256;
// Size of class_facts::seen_marks, and so the bound for a set type used as its index.
constexpr uint32_t MARK_TYPES = 30;
// Also the size of class_facts::pairs, so the count must be checked against it before pairs are
// gathered.
constexpr uint32_t MAX_WRED_STATEMENTS = 7;
// A WRED type becomes a bit position in wred_mask, so accepted types use bits 0 to 8.
constexpr uint32_t MAX_WRED_TYPE = 8;
constexpr uint32_t MAX_POLICE_LIST_ACTIONS = 2;
constexpr uint32_t WRED_TYPE_ERR = 22;

// Line cards that may carry child-conform-aware policers.
constexpr uint32_t CONFORM_AWARE_CARDS[] = {0x3f0, 0x3f1, 0x3f2};

// `intf_bits` the verifier sets for the top-level classes.
constexpr uint8_t TOP_POLICE = 0x01;
// These bits share info->intf_bits with the QOS_VERIFY_INTF_* interface bits, so a new one must
// not overlap them. They are set at depth 0 and not cleared here, so what one top-level class sets
// still counts for the classes visited after it.
constexpr uint8_t TOP_PRIORITY = 0x02;
constexpr uint8_t TOP_SET = 0x04;
// Set by a police or shape action at depth 0; it gives percentages in policers below something to
// refer to.
constexpr uint8_t TOP_RATE = 0x20;
// `policy_bits`.
constexpr uint8_t TOP_POLICE_MARKS = 0x01;
// Unlike the bits set only at depth 0, this one is set by a traffic-class set action at any level.
constexpr uint8_t SETS_TRAFFIC_CLASS = 0x02;
// `cac_flags`.
constexpr uint32_t CAC_ACTION = 0x1;
// CAC_ACTION comes from a class's actions; these three come from its matches, and a class carrying
// one of them must be a leaf.
constexpr uint32_t CAC_UNADMIT = 0x2;
constexpr uint32_t CAC_ADMIT = 0x4;
constexpr uint32_t CAC_FLOW_KEY = 0x8;
// `mark_bits`.
constexpr uint32_t MARK_DSCP = 0x1;
constexpr uint32_t MARK_PREC = 0x2;
constexpr uint32_t MARK_TUNNEL_DSCP = 0x4;
constexpr uint32_t MARK_TUNNEL_PREC = 0x8;

struct wred_pair {
    rate_param min, max;
};

// What one class carries, gathered while its actions are walked.
struct class_facts {
    uint8_t seen_marks[MARK_TYPES];
    // Distinct mark types over set actions and policer marks together; traffic class is not
    // counted.
    uint32_t mark_types;
    uint32_t wred_count;
    // One bit per WRED type in use: types 0 and 2 give 0x5.
    uint32_t wred_mask;
    uint32_t num_pairs;
    wred_pair pairs[MAX_WRED_STATEMENTS];
    // Stays 0 when the class has no priority action or the action has no data.
    uint32_t prio_level;
    // `queuing` covers WRED, priority, bandwidth, bandwidth remaining, queue limit and shape.
    // `other` adds service fragment and child policy, and leaves out set, police and CAC; the
    // flow-key rule depends on that split.
    bool police, cac, child, queuing, other;
    // Null until a policer has passed its checks, so read it only when `police` is true. The data
    // belongs to the policy library.
    const plwkr_police_data *police_data;
};

// One call of qos_ea_verify_add_class.
struct verify_job {
    const walk_stack_entry *stack;
    uint32_t depth;
    uint32_t flags;
    // Outlives the call: it carries what earlier calls learned about the classes above and before
    // this one.
    qos_ea_verify_info *info;
    char *err_str;
    const char *pname; // the class's policy map
    const char *cname; // the class's class map
    uint32_t num_l1_classes;
    // This and bucket_shared are only ever set to 1 here, so the caller must clear them first.
    uint32_t *flow_key;
    uint32_t *bucket_shared;
    class_facts f;
};

const char *or_empty(const char *s)
{
    // Passing null for %s is undefined, so names the walker does not know are printed as empty
    // text.
    return s ? s : "";
}

void write_err(char *err_str, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void write_err(char *err_str, const char *fmt, ...)
{
    // The caller may pass no text buffer; one that is given must hold ERR_STR_BYTES characters.
    if (!err_str)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err_str, ERR_STR_BYTES, fmt, ap);
    va_end(ap);
}

uint32_t var_val(const verify_job &j, plwkr_var v)
{
    return plwkr_get_var_uint32_val(v, j.stack, j.depth);
}

// The walker's return code is dropped; `out` starts with unit 0, which is not the percent unit, in
// case nothing is written.
rate_param param_val(const verify_job &j, const plwkr_param &p)
{
    rate_param out = {0, 0};
    plwkr_get_var_uint32_param_val(j.stack, j.depth, &p, &out);
    return out;
}

const char *top_pname(const verify_job &j)
{
    return or_empty(plwkr_pmap_get_name2(j.stack[0].pmap_hd, j.flags));
}

const char *top_cname(const verify_job &j)
{
    return or_empty(plwkr_cmap_get_name(j.stack[0].cmap, j.flags));
}

bool is_np_virtual(const verify_job &j)
{
    return j.info->is_np_all_virtual_interface != 0;
}

// The interface word of the admission-control refusals, or null when the interface takes them.
const char *cac_refusing_intf(const verify_job &j)
{
    // The order decides the word reported: a subscriber interface is named as BNG even when it is
    // also NP-virtual.
    if (j.info->intf_bits & (QOS_VERIFY_INTF_SUBSCRIBER_PARENT | QOS_VERIFY_INTF_SUBSCRIBER))
        return "BNG";
    if (is_np_virtual(j))
        return "BVI/GRE Virtual Interface";
    if (j.info->intf_bits & QOS_VERIFY_INTF_SAT_BUNDLE_MEMBER)
        return "Satellite Bundle Member";
    return nullptr;
}

bool is_percent(rate_param p)
{
    return p.unit == QOS_RATE_UNIT_PERCENT;
}

bool police_has_percent(const verify_job &j, const plwkr_police_data *p)
{
    return is_percent(param_val(j, p->cir)) || is_percent(param_val(j, p->pir));
}

bool is_conform_aware(const verify_job &j, const plwkr_police_data *p)
{
    return (var_val(j, p->flags) & PLWKR_POLICE_FLAG_CONFORM_AWARE) != 0;
}

// A colour class counts as given when only its name is known, so such a policer still goes through
// check_colors.
bool color_given(const plwkr_police_color &c)
{
    return c.cmap != nullptr || (c.name != nullptr && c.name[0] != '\0');
}

bool is_color_aware(const plwkr_police_data *p)
{
    return color_given(p->conform_color) || color_given(p->exceed_color);
}

bool card_takes_conform_aware()
{
    uint32_t card = qos_ea_engine_card_type();
    for (uint32_t c : CONFORM_AWARE_CARDS)
        if (c == card)
            return true;
    return false;
}

// ---- Actions ------------------------------------------------------------------------------------

uint32_t check_set(verify_job &j, const plwkr_set_data *set)
{
    qos_ea_verify_info *info = j.info;
    // Recorded even when the action turns out to have no entries, since check_child_policy asks
    // only whether a top-level set action exists.
    if (j.depth == 0)
        info->intf_bits |= TOP_SET;
    uint32_t n = set && set->entries ? var_val(j, set->count) : 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t type = var_val(j, set->entries[i].type);
        if (type == PLWKR_SET_TRAFFIC_CLASS) {
            info->policy_bits |= SETS_TRAFFIC_CLASS;
            // Traffic class may not be set below the top once a top-level class has a policer. The
            // test relies on the parent having been verified before its children.
            if (j.depth > 0 && (info->intf_bits & TOP_POLICE)) {
                write_err(j.err_str, "Invalid action for 3rd level policy. policy: %s class: %s",
                          top_pname(j), top_cname(j));
                return ERR_GRANDPARENT_BW;
            }
        }
        // A traffic class reaches this call too, but the counter returns 0 for it, so it does not
        // use up one of the two mark types.
        j.f.mark_types +=
            qos_ea_verify_count_mark_type(type, j.f.seen_marks, &info->mark_bits[j.depth]);
    }
    return 0;
}

// Keeps distinct threshold pairs, compared by number and unit without conversion: 1000 bytes and 1
// kilobyte count as two. The resulting num_pairs is what the engine is asked about.
void add_wred_pair(class_facts *f, rate_param min, rate_param max)
{
    for (uint32_t i = 0; i < f->num_pairs; i++)
        if (f->pairs[i].min.value == min.value && f->pairs[i].min.unit == min.unit &&
            f->pairs[i].max.value == max.value && f->pairs[i].max.unit == max.unit)
            return;
    if (f->num_pairs < MAX_WRED_STATEMENTS)
        f->pairs[f->num_pairs++] = {min, max};
}

uint32_t check_wred(verify_job &j, const plwkr_wred_data *w)
{
    if (!w)
        return 0;
    uint32_t count = w->profiles ? var_val(j, w->count) : 0;
    j.f.wred_count = count;
    // ECN is refused first, so this error wins over a bad count or type.
    if (var_val(j, w->ecn)) {
        write_err(j.err_str, "Policy: %s Class: %s WRED ECN not support", j.pname, j.cname);
        return ERR_WRED_ECN;
    }
    if (count > MAX_WRED_STATEMENTS) {
        write_err(j.err_str, "Policy: %s Class: %s Too many WRED statements", j.pname, j.cname);
        return QOS_EA_ERR_TOO_MANY_WRED;
    }
    for (uint32_t i = 0; i < count; i++) {
        const plwkr_wred_profile &p = w->profiles[i];
        uint32_t type = var_val(j, p.type);
        // Must come before the shift below, which is undefined for a type of 32 or more.
        if (type > MAX_WRED_TYPE) {
            write_err(j.err_str, "Policy: %s Class: %s Error in WRED type", j.pname, j.cname);
            return WRED_TYPE_ERR;
        }
        j.f.wred_mask |= 1u << type;
        add_wred_pair(&j.f, param_val(j, p.min_threshold), param_val(j, p.max_threshold));
    }
    // Runs after the loop because the engine judges the combination of types and distinct pairs,
    // not single profiles.
    if (uint32_t rc = qos_ea_engine_verify_wred_fields(j.f.wred_mask, j.f.num_pairs)) {
        write_err(j.err_str, "Policy: %s Class: %s Error in WRED config", j.pname, j.cname);
        return rc;
    }
    return 0;
}

// Levels up to 2 pass in both directions. Level 3 needs a direction other than 0, and a level
// above 3 needs the engine feature as well. The level is stored first because check_after_actions
// compares it with WRED.
uint32_t check_priority(verify_job &j, const plwkr_priority_data *p)
{
    if (j.depth == 0)
        j.info->intf_bits |= TOP_PRIORITY;
    uint32_t level = p ? var_val(j, p->level) : 0;
    j.f.prio_level = level;
    if (level > 2 && j.info->dir == 0) {
        write_err(j.err_str, "Policy: %s Class: %s priority not support", j.pname, j.cname);
        return ERR_PRIO_INGRESS;
    }
    if (level > 3 && !qos_ea_engine_supports(QOS_ENGINE_FEAT_PRIORITY_ABOVE_3)) {
        write_err(j.err_str, "Policy: %s Class: %s priority not support", j.pname, j.cname);
        return ERR_PRIO_ENGINE;
    }
    return 0;
}

// A child policy under a class of the middle level gives the policy a third level.
uint32_t check_child_policy(verify_job &j)
{
    // A child under depth 0 only makes a second level, and a class at depth 3 is refused on entry,
    // so depth 1 is where the third level starts.
    if (j.depth != 1)
        return 0;
    const qos_ea_verify_info *info = j.info;
    int three_level_policer = qos_ea_engine_is_3_level_policer_supported();
    // A top-level priority refuses the third level outright, and a top-level set does unless some
    // class so far set a traffic class. A top-level policer is refused when the engine has no
    // three-level policer; when it has one, only policers that mark are refused.
    bool refused = (info->intf_bits & TOP_PRIORITY) ||
                   ((info->intf_bits & TOP_SET) && !(info->policy_bits & SETS_TRAFFIC_CLASS)) ||
                   ((info->intf_bits & TOP_POLICE) && three_level_policer == 0) ||
                   ((info->policy_bits & TOP_POLICE_MARKS) && three_level_policer != 0);
    if (!refused)
        return 0;
    write_err(j.err_str, "Invalid action for 3rd level policy. policy: %s class: %s", top_pname(j),
              top_cname(j));
    return ERR_GRANDPARENT_BW;
}

uint32_t check_cac_action(verify_job &j)
{
    if (const char *word = cac_refusing_intf(j)) {
        write_err(j.err_str,
                  "Policy: %s Class: %s: Policy action CAC is not allowed with interface type %s",
                  j.pname, j.cname, word);
        return ERR_CAC_INTF;
    }
    // Later classes read this flag: a direct child with a CAC match needs it, and a grandchild is
    // refused because of it.
    j.info->cac_flags[j.depth] |= CAC_ACTION;
    return 0;
}

// ---- Police -------------------------------------------------------------------------------------

uint32_t check_shared_bucket(verify_job &j, const plwkr_police_data *p)
{
    // Only a policer that refers to a shared bucket is restricted; other kinds pass and leave
    // *bucket_shared alone.
    if (p->sbuck_type != PLWKR_SBUCK_REFERS)
        return 0;
    if (!qos_ea_engine_supports(QOS_ENGINE_FEAT_SHARED_POLICER)) {
        write_err(j.err_str,
                  "Policy: %s Class: %s shared policer configuration is not supported on this "
                  "platform",
                  j.pname, j.cname);
        return ERR_SHARED_POLICER;
    }
    if (is_np_virtual(j) || (j.info->intf_bits & QOS_VERIFY_INTF_SAT_BUNDLE_MEMBER)) {
        write_err(j.err_str,
                  "Policy: %s Class: %s shared policer configuration is not supported on this "
                  "interface",
                  j.pname, j.cname);
        return ERR_SHARED_POLICER;
    }
    *j.bucket_shared = 1;
    return 0;
}

uint32_t check_police_level(verify_job &j, const plwkr_police_data *p)
{
    qos_ea_verify_info *info = j.info;
    if (j.depth > 0) {
        // A percentage needs a rate above it. On subscriber and NP-virtual interfaces that has to
        // come from a top-level police or shape, so without TOP_RATE either a CIR or a PIR in
        // percent is refused.
        bool sub_or_virtual = (info->intf_bits & QOS_VERIFY_INTF_SUBSCRIBER) || is_np_virtual(j);
        if (sub_or_virtual && !(info->intf_bits & TOP_RATE) && police_has_percent(j, p)) {
            write_err(j.err_str, "Pecentage based units are not supported  on "
                                 "subscriber/all_np_virtual_interface(bvi/gre) if parent has not "
                                 "rate\n");
            return ERR_PERCENT_NO_PARENT_RATE;
        }
        return 0;
    }
    // A top-level policer provides a rate for the levels below, just as a shaper does, so both
    // bits are set. They are set before the percentage check and remain if it refuses.
    info->intf_bits |= TOP_POLICE | TOP_RATE;
    if (is_np_virtual(j) && police_has_percent(j, p)) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ADD_CLASS,
                           "%s - No police percentage action in parent level is "
                           "supported in all np virtual interfaces\n");
        return ERR_BVI_ROOT_POLICE_PERCENT;
    }
    return 0;
}

// The one match of a colour class; 0 with its kind and data, or the refusal's code.
uint32_t color_class_match(verify_job &j, const plwkr_cmap *cmap, const char *which, uint32_t *kind,
                           const void **data)
{
    if (!cmap)
        return QOS_EA_ERR_INVALID;
    // A colour class must have exactly one match; a class with no match is refused by the same
    // test.
    if (plwkr_cmap_get_num_matches(cmap, j.flags) != 1) {
        write_err(j.err_str,
                  "Policy: %s Class: %s Too many match statements for policer %s-color class %s",
                  j.pname, j.cname, which, or_empty(plwkr_cmap_get_name(cmap, j.flags)));
        return ERR_COLOR_MATCHES;
    }
    *data = nullptr;
    if (!plwkr_cmap_get_next_cmatch_data(cmap, nullptr, j.flags, kind, data, nullptr) || !*data)
        return QOS_EA_ERR_INVALID;
    return qos_ea_verify_color_aware_match(*kind, *data, j.pname, j.cname, j.err_str);
}

// Checks the conform class first, then the exceed class if it has a class map. A policer with only
// an exceed colour, or a conform colour known just by name, gets QOS_EA_ERR_INVALID because there
// is no conform class map to read.
uint32_t check_colors(verify_job &j, const plwkr_police_data *p)
{
    if (!is_color_aware(p))
        return 0;
    uint32_t conform_kind = 0, exceed_kind = 0;
    const void *data = nullptr;
    uint32_t rc = color_class_match(j, p->conform_color.cmap, "conform", &conform_kind, &data);
    if (rc == 0 && p->exceed_color.cmap) {
        const plwkr_cmap *exceed = p->exceed_color.cmap;
        // Kinds are compared only when the exceed class has exactly one match. Otherwise
        // color_class_match runs and reports the more precise error, such as too many matches.
        if (plwkr_cmap_get_num_matches(exceed, j.flags) == 1 &&
            plwkr_cmap_get_next_cmatch_data(exceed, nullptr, j.flags, &exceed_kind, nullptr,
                                            nullptr) &&
            exceed_kind != conform_kind) {
            write_err(j.err_str,
                      "Policy: %s Class: %s conform-color class %s and exceed-color class %s "
                      "match types differ",
                      j.pname, j.cname,
                      or_empty(plwkr_cmap_get_name(p->conform_color.cmap, j.flags)),
                      or_empty(plwkr_cmap_get_name(exceed, j.flags)));
            rc = ERR_COLOR_KINDS_DIFFER;
        } else {
            rc = color_class_match(j, exceed, "exceed", &exceed_kind, &data);
        }
    }
    if (rc)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ADD_CLASS, "%s - Color aware verification failed\n");
    return rc;
}

// Applies the limit of two actions to the conform, exceed and violate lists separately; a missing
// list counts as empty.
uint32_t check_police_lists(verify_job &j, const plwkr_police_data *p)
{
    const plwkr_var counts[3] = {p->conform_count, p->exceed_count, p->violate_count};
    const plwkr_police_action_entry *lists[3] = {p->conform, p->exceed, p->violate};
    for (uint32_t l = 0; l < 3; l++) {
        uint32_t n = lists[l] ? var_val(j, counts[l]) : 0;
        if (n > MAX_POLICE_LIST_ACTIONS) {
            write_err(j.err_str, "Policy: %s class: %s invalid number of  policer actions (%d)",
                      j.pname, j.cname, int(n));
            return ERR_POLICE_ACTIONS;
        }
        for (uint32_t i = 0; i < n; i++) {
            if (var_val(j, lists[l][i].action) != PLWKR_POLICE_MARK)
                continue;
            if (j.depth == 0)
                j.info->policy_bits |= TOP_POLICE_MARKS;
            // Uses the same seen_marks as the set actions. A class that sets DSCP and also marks
            // DSCP on conform counts one type; marking a QoS group on exceed makes it two.
            j.f.mark_types += qos_ea_verify_count_mark_type(
                var_val(j, lists[l][i].value1), j.f.seen_marks, &j.info->mark_bits[j.depth]);
        }
    }
    return 0;
}

uint32_t check_police(verify_job &j, const plwkr_police_data *p)
{
    if (!p)
        return QOS_EA_ERR_INVALID;
    // The steps stop at the first refusal, so their order decides which error is reported when a
    // policer breaks several rules.
    if (uint32_t rc = check_shared_bucket(j, p))
        return rc;
    if (uint32_t rc = check_police_level(j, p))
        return rc;
    if (is_conform_aware(j, p) && !card_takes_conform_aware()) {
        write_err(j.err_str, "Policy: %s class: %s has child-conform-aware policer", j.pname,
                  j.cname);
        return ERR_CONFORM_AWARE_CARD;
    }
    if (uint32_t rc = check_colors(j, p))
        return rc;
    if (uint32_t rc = check_police_lists(j, p))
        return rc;
    // Set only once the policer has passed, together with its data, so later checks can use
    // police_data whenever police is true.
    j.f.police = true;
    j.f.police_data = p;
    return 0;
}

// Records facts about the class and runs the checks that need one action alone. Rules that combine
// actions wait for check_after_actions and the match checks.
uint32_t check_action(verify_job &j, uint32_t kind, const void *data)
{
    qos_ea_debug_named(QOS_EA_DBG_MISC, ADD_CLASS, "%s - class %s action %u", j.cname, kind);
    switch (kind) {
    case PLWKR_ACTION_SET:
        return check_set(j, static_cast<const plwkr_set_data *>(data));
    case PLWKR_ACTION_WRED:
        // The flags are set before the check because check_wred returns early when the action has
        // no data, and the action must still count as queuing.
        j.f.queuing = j.f.other = true;
        return check_wred(j, static_cast<const plwkr_wred_data *>(data));
    case PLWKR_ACTION_PRIORITY:
        j.f.queuing = j.f.other = true;
        return check_priority(j, static_cast<const plwkr_priority_data *>(data));
    case PLWKR_ACTION_BW_REMAINING:
    case PLWKR_ACTION_BANDWIDTH:
    case PLWKR_ACTION_QUEUE_LIMIT:
        j.f.queuing = j.f.other = true;
        return 0;
    case PLWKR_ACTION_SERVICE_FRAGMENT:
        j.f.other = true;
        return 0;
    case PLWKR_ACTION_POLICE:
        return check_police(j, static_cast<const plwkr_police_data *>(data));
    case PLWKR_ACTION_SHAPE:
        j.f.queuing = j.f.other = true;
        // Only a top-level shaper serves as the rate that percent policers below may refer to.
        if (j.depth == 0)
            j.info->intf_bits |= TOP_RATE;
        return 0;
    case PLWKR_ACTION_SERVICE_POLICY:
        j.f.child = j.f.other = true;
        return check_child_policy(j);
    case PLWKR_ACTION_CAC:
        j.f.cac = true;
        return check_cac_action(j);
    default:
        // An unknown kind is refused, not skipped, so a new action kind needs a case here before
        // policies can use it.
        write_err(j.err_str, "Unexpected action in policy: %s class: %s", j.pname, j.cname);
        return ERR_UNEXPECTED_ACTION;
    }
}

// A colour-aware policer anywhere in the class, for the engine rule that comes first.
bool class_has_color_aware_policer(const verify_job &j)
{
    // A separate pass over the actions that writes nothing, so the engine rule can be applied
    // before check_actions changes the verify information.
    uint32_t kind = 0;
    const void *data = nullptr;
    const plwkr_pclass *actions = j.stack[j.depth].actions;
    for (const plwkr_paction *a =
             plwkr_pclass_get_next_paction_data(actions, nullptr, j.flags, &kind, &data, nullptr);
         a; a = plwkr_pclass_get_next_paction_data(actions, a, j.flags, &kind, &data, nullptr))
        if (kind == PLWKR_ACTION_POLICE && data &&
            is_color_aware(static_cast<const plwkr_police_data *>(data)))
            return true;
    return false;
}

// Ends at the first refusal; facts and info bits recorded by the actions before it are kept.
uint32_t check_actions(verify_job &j)
{
    uint32_t kind = 0;
    const void *data = nullptr;
    const plwkr_pclass *actions = j.stack[j.depth].actions;
    for (const plwkr_paction *a =
             plwkr_pclass_get_next_paction_data(actions, nullptr, j.flags, &kind, &data, nullptr);
         a; a = plwkr_pclass_get_next_paction_data(actions, a, j.flags, &kind, &data, nullptr))
        if (uint32_t rc = check_action(j, kind, data))
            return rc;
    return 0;
}

// ---- After the actions --------------------------------------------------------------------------

bool has_match_not(const verify_job &j)
{
    // `flags` is filled anew for each match; one negated match is enough.
    uint32_t kind = 0, flags = 0;
    const plwkr_cmap *cmap = j.stack[j.depth].cmap;
    for (const plwkr_cmatch *m =
             plwkr_cmap_get_next_cmatch_data(cmap, nullptr, j.flags, &kind, nullptr, &flags);
         m; m = plwkr_cmap_get_next_cmatch_data(cmap, m, j.flags, &kind, nullptr, &flags))
        if (flags & PLWKR_MATCH_FLAG_NOT)
            return true;
    return false;
}

// Counts the class's matches of kind `lo`..`hi`; `other` counts the rest.
uint32_t count_matches(const verify_job &j, uint32_t lo, uint32_t hi, uint32_t *other)
{
    uint32_t kind = 0, n = 0;
    const plwkr_cmap *cmap = j.stack[j.depth].cmap;
    if (other)
        *other = 0;
    for (const plwkr_cmatch *m =
             plwkr_cmap_get_next_cmatch_data(cmap, nullptr, j.flags, &kind, nullptr, nullptr);
         m; m = plwkr_cmap_get_next_cmatch_data(cmap, m, j.flags, &kind, nullptr, nullptr)) {
        // Both bounds are included, so lo equal to hi counts a single kind. The callers rely on
        // the numeric order of the match kinds.
        if (kind >= lo && kind <= hi)
            n++;
        else if (other)
            ++*other;
    }
    return n;
}

uint32_t check_satellite_l2fab(const verify_job &j)
{
    if (!(j.info->intf_bits & QOS_VERIFY_INTF_SAT_L2FAB))
        return 0;
    if (j.info->levels > 2) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ADD_CLASS,
                           "%s - %s: policy: %s three level heirarchy not allowed", ADD_CLASS,
                           j.pname);
        return ERR_SAT_THREE_LEVELS;
    }
    uint32_t other = 0;
    // Only the top level of a two-level policy is held to class-default: a match other than "any"
    // makes `other` nonzero. A one-level policy may match what it likes.
    if (j.info->levels == 2 && j.depth == 0)
        count_matches(j, PLWKR_MATCH_ANY, PLWKR_MATCH_ANY, &other);
    if (other > 0) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ADD_CLASS,
                           "%s - Only class-default supported at highest level in "
                           "policies on sat interfaces in L2Fab/SR(egress only)\n");
        return ERR_SAT_ROOT_MATCH;
    }
    return 0;
}

// Holds the rules that need the whole action list, so it must run after check_actions. It also
// applies the rules on leaf classes, before the matches are walked one by one.
uint32_t check_after_actions(verify_job &j)
{
    const qos_ea_verify_info *info = j.info;
    uint32_t d = j.depth;
    // For example, a class that sets DSCP, CoS and discard class has three types and is refused;
    // adding a traffic class to the first two is accepted.
    if (j.f.mark_types > 2) {
        write_err(j.err_str,
                  "Policy: %s Class: %s only two mark (set) types are supported per class", j.pname,
                  j.cname);
        return ERR_MARK_TYPES;
    }
    if (j.f.prio_level > 2 && j.f.wred_count > 0) {
        write_err(j.err_str,
                  "Policy: %s Class: %s Wred Config not supported, when 8PQ is configured", j.pname,
                  j.cname);
        return ERR_WRED_8PQ;
    }
    // The bits include those of the levels above. DSCP set at level 0 and precedence at level 1
    // give 0x3 at level 1, which is refused. Tunnel marks form their own pair, so DSCP with tunnel
    // precedence, 0x9, passes.
    uint32_t marks = info->mark_bits[d];
    if ((marks & MARK_DSCP && marks & MARK_PREC) ||
        (marks & MARK_TUNNEL_DSCP && marks & MARK_TUNNEL_PREC)) {
        write_err(j.err_str,
                  "Policy: %s Class: %s both dscp and precedence are being set in the hierarchy",
                  j.pname, j.cname);
        return ERR_DSCP_AND_PREC;
    }
    // Only reachable at depth 2, where d - 2 is the top level: a CAC action there allows one level
    // below it, not two.
    if (d >= 2 && (info->cac_flags[d - 2] & CAC_ACTION)) {
        write_err(j.err_str, "Policy: %s Class: %s CAC sub-mode not allowed at grand-parent level",
                  j.pname, j.cname);
        return ERR_CAC_GRANDPARENT;
    }
    // A parent with a flow-key or CAC match may not have classes below it. This also settles what
    // check_cac_match later finds: a nonzero parent flag can then only be CAC_ACTION.
    if (d >= 1 && (info->cac_flags[d - 1] & (CAC_UNADMIT | CAC_ADMIT | CAC_FLOW_KEY))) {
        write_err(j.err_str,
                  "Policy: %s Class: %s cac_action_flag %d is allowed only on leaf classes",
                  j.pname, j.cname, int(info->cac_flags[d - 1]));
        return ERR_CAC_LEAF;
    }
    // A policer may stand beside a CAC action only when the class also has a child policy.
    if (j.f.cac && j.f.police && !j.f.child) {
        write_err(j.err_str,
                  "Policy: %s Class: %s Policy action police is not allowed with CAC "
                  "Sub-mode\n",
                  j.pname, j.cname);
        return ERR_POLICE_WITH_CAC;
    }
    // A policy with a hierarchy of 1 has no child policies, so its classes are leaves. The test is
    // on the policy: a class without a child is refused too if a sibling has one.
    if (plwkr_pmap_get_max_hierarchy2(j.stack[d].pmap_hd, j.flags) != 1 && has_match_not(j)) {
        write_err(j.err_str, "Policy: %s Class: %s match-not is allowed only on leaf classes",
                  j.pname, j.cname);
        return ERR_MATCH_NOT;
    }
    if (uint32_t rc = check_satellite_l2fab(j))
        return rc;
    // With mode 1, at most one match may be of a VPLS kind between multicast and control; other
    // matches do not count towards that.
    if (plwkr_cmap_get_mode(j.stack[d].cmap, j.flags) == 1 &&
        count_matches(j, PLWKR_MATCH_VPLS_MULTICAST, PLWKR_MATCH_VPLS_CONTROL, nullptr) > 1) {
        write_err(j.err_str, "Policy: %s Class: %s match- all is allowed only on vpls type",
                  j.pname, j.cname);
        return ERR_MATCH_ALL_VPLS;
    }
    return 0;
}

// ---- Matches ------------------------------------------------------------------------------------

uint32_t check_flow_key_match(verify_job &j)
{
    *j.flow_key = 1;
    // The police test guards the read of police_data, which is null without a policer. A
    // percentage is refused before the general action rule, so it gets its own message.
    if (j.f.police) {
        if (police_has_percent(j, j.f.police_data)) {
            write_err(j.err_str,
                      "Policy: %s Class: %sPolice rate in percentage not supported in UBRL Class",
                      j.pname, j.cname);
            return ERR_UBRL_PERCENT;
        }
    }
    // Set and plain police are what `other` leaves out, so those may accompany a flow key; a
    // conform-aware policer may not.
    if (j.f.other || (j.f.police && is_conform_aware(j, j.f.police_data))) {
        write_err(j.err_str,
                  "Policy: %s Class: %s Policy actions other than police/mark are not allowed "
                  "with UBRL\n",
                  j.pname, j.cname);
        return ERR_UBRL_ACTIONS;
    }
    j.info->cac_flags[j.depth] |= CAC_FLOW_KEY;
    return 0;
}

uint32_t check_cac_match(verify_job &j, uint32_t kind)
{
    // Counts the classes of the policy this class belongs to, so the policy under a CAC action
    // must have exactly two.
    if (j.num_l1_classes != 2) {
        write_err(j.err_str,
                  "Policy: %s Class: %s No more/less than 2 classes allowed under a class with "
                  "CAC sub-mode",
                  j.pname, j.cname);
        return ERR_CAC_CLASSES;
    }
    if (j.f.police) {
        write_err(j.err_str, "Policy: %s Class: %s Policy action police is not allowed with CAC\n",
                  j.pname, j.cname);
        return ERR_POLICE_WITH_CAC;
    }
    // Depth 0 is tested first because there is no entry at depth - 1 to read.
    if (j.depth == 0 || j.info->cac_flags[j.depth - 1] == 0) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ADD_CLASS,
                           "%s - Admit/Unamit CAC Local needs to have a parent class "
                           "with CAC sub-mode\n");
        return QOS_EA_ERR_CAC_NO_PARENT;
    }
    j.info->cac_flags[j.depth] |= kind == PLWKR_MATCH_CAC_UNADMIT ? CAC_UNADMIT : CAC_ADMIT;
    return 0;
}

// Filled while the matches are walked; it feeds the rules that depend on which matches appear
// together.
struct match_summary {
    uint32_t count;
    bool exp, flow_key, cac;
};

uint32_t check_matches(verify_job &j, match_summary *s)
{
    uint32_t kind = 0;
    const plwkr_cmap *cmap = j.stack[j.depth].cmap;
    for (const plwkr_cmatch *m =
             plwkr_cmap_get_next_cmatch_data(cmap, nullptr, j.flags, &kind, nullptr, nullptr);
         m; m = plwkr_cmap_get_next_cmatch_data(cmap, m, j.flags, &kind, nullptr, nullptr)) {
        s->count++;
        // Kinds without a rule of their own keep rc at 0 and are only counted, which still matters
        // for the rule that a CAC match stands alone.
        uint32_t rc = 0;
        if (kind == PLWKR_MATCH_MPLS_EXP_TOP) {
            s->exp = true;
        } else if (kind == PLWKR_MATCH_FLOW_KEY) {
            s->flow_key = true;
            rc = check_flow_key_match(j);
        } else if (kind == PLWKR_MATCH_CAC_ADMIT || kind == PLWKR_MATCH_CAC_UNADMIT) {
            s->cac = true;
            rc = check_cac_match(j, kind);
        }
        if (rc)
            return rc;
    }
    return 0;
}

// These rules need the full set of matches, so `s` must come from a check_matches call that
// succeeded.
uint32_t check_after_matches(verify_job &j, const match_summary &s)
{
    uint32_t d = j.depth;
    // Covers the class-default beside a CAC match: check_cac_match refuses a policer only in the
    // class that has the match, and this catches one in its sibling under the same parent.
    if (d > 0 && j.f.police && plwkr_cmap_is_class_default(j.stack[d].cmap, j.flags) &&
        (j.info->cac_flags[d - 1] & CAC_ACTION)) {
        write_err(j.err_str, "Policy: %s Class: %s Policy action police is not allowed with CAC\n",
                  j.pname, j.cname);
        return ERR_POLICE_WITH_CAC;
    }
    // The interface is tested only when a flow-key or CAC match was found; CAC actions were
    // already tested in check_cac_action.
    if (s.flow_key || s.cac)
        if (const char *word = cac_refusing_intf(j)) {
            write_err(j.err_str,
                      "Policy: %s Class: %s: Match on flow-key/cac admitted/cac unaditted is not "
                      "allowed with interface type %s",
                      j.pname, j.cname, word);
            return ERR_CAC_INTF;
        }
    if (s.exp && s.flow_key) {
        write_err(j.err_str,
                  "Policy: %s Class: %s: Match on MPLS EXP is not allowed with match Flow key",
                  j.pname, j.cname);
        return ERR_EXP_WITH_FLOW_KEY;
    }
    // The count includes the CAC match itself, so a count of 1 means it stands alone.
    if (s.cac && s.count > 1) {
        write_err(j.err_str,
                  "Policy: %s Class: %s: Any other match statement  is not allowed with match CAC "
                  "admit/unadmit",
                  j.pname, j.cname);
        return ERR_CAC_OTHER_MATCH;
    }
    // The need for a queue is judged from `queuing`: a service fragment or a child policy alone
    // does not satisfy it.
    if (d == 0 && !j.f.queuing && (j.info->intf_bits & QOS_VERIFY_INTF_SUBSCRIBER_PARENT)) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, ADD_CLASS,
                           "%s - Queue action mandatory at highest level in policies "
                           "attached to subscriber parent interfaces in egress\n");
        return ERR_SUB_PARENT_ROOT_QUEUE;
    }
    return 0;
}

// ---- Colour classes -----------------------------------------------------------------------------

const char *match_kind_name(uint32_t kind)
{
    switch (kind) {
    case PLWKR_MATCH_IPV4_DSCP:
        return "ipv4 dscp";
    case PLWKR_MATCH_IPV4_PREC:
        return "ipv4 precedence";
    case PLWKR_MATCH_IPV6_DSCP:
        return "ipv6 dscp";
    case PLWKR_MATCH_IPV6_PREC:
        return "ipv6 prec";
    case PLWKR_MATCH_DSCP:
        return "ip dscp";
    case PLWKR_MATCH_PREC:
        return "ip prec";
    case PLWKR_MATCH_PROTOCOL:
        return "protocol";
    case PLWKR_MATCH_MPLS_EXP_TOP:
        return "MPLS EXP Topmost";
    case PLWKR_MATCH_COS:
        return "cos";
    case PLWKR_MATCH_COS_INNER:
        return "cos inner";
    case PLWKR_MATCH_DEI:
        return "dei";
    case PLWKR_MATCH_VLAN:
        return "vlan";
    case PLWKR_MATCH_VLAN_INNER:
        return "vlan inner";
    case PLWKR_MATCH_SRC_MAC:
        return "Source MAC Address";
    case PLWKR_MATCH_DST_MAC:
        return "Destination MAC Address";
    case PLWKR_MATCH_QOS_GROUP:
        return "QoS Group";
    case PLWKR_MATCH_TRAFFIC_CLASS:
        return "Traffic Class";
    case PLWKR_MATCH_DISCARD_CLASS:
        return "Discard class";
    case PLWKR_MATCH_VPLS_MULTICAST:
        return "VPLS Multicast";
    case PLWKR_MATCH_VPLS_BROADCAST:
        return "VPLS Broadcast";
    case PLWKR_MATCH_VPLS_CONTROL:
        return "VPLS Control";
    case PLWKR_MATCH_IPV4_ACL:
        return "ipv4 acl";
    case PLWKR_MATCH_IPV6_ACL:
        return "ipv6 acl";
    case PLWKR_MATCH_FLOW_KEY:
        return "flow-key";
    case PLWKR_MATCH_ETHERTYPE:
        return "ethertype";
    case PLWKR_MATCH_CAC_ADMIT:
        return "cac admit local";
    case PLWKR_MATCH_CAC_UNADMIT:
        return "cac unadmit local";
    case PLWKR_MATCH_ANY:
        return "any";
    case PLWKR_MATCH_ES_ACL:
        return "ethernet-services acl";
    // Gives a printable name for kinds not listed, so the refusal texts do not have to handle
    // null.
    default:
        return "unknown";
    }
}

// True when the colour match names exactly one value. A single value is kept as a range whose
// bounds are equal (or whose upper bound is 0).
bool single_value(uint32_t kind, const void *data)
{
    // The data layout depends on the kind: DSCP has 8-bit ranges, QoS group 16-bit ranges, and the
    // rest are read as a list of 8-bit values. Call it only for the kinds
    // qos_ea_verify_color_aware_match accepts, or the cast reads the wrong structure. A range of
    // 10 to 0 or 10 to 10 is one value; 10 to 12 is not.
    if (kind == PLWKR_MATCH_DSCP) {
        auto *r = static_cast<const plwkr_match_u8_ranges *>(data);
        return r->count == 1 && (r->ranges[0].max == 0 || r->ranges[0].max == r->ranges[0].min);
    }
    if (kind == PLWKR_MATCH_QOS_GROUP) {
        auto *r = static_cast<const plwkr_match_u16_ranges *>(data);
        return r->count == 1 && (r->ranges[0].max == 0 || r->ranges[0].max == r->ranges[0].min);
    }
    return static_cast<const plwkr_match_u8_values *>(data)->count == 1;
}

} // namespace

// ---- Entry points -------------------------------------------------------------------------------

uint32_t qos_ea_verify_count_mark_type(uint32_t set_type, uint8_t seen[30], uint32_t *mark_bits)
{
    // Keeps the index inside seen[]; a type of 30 or more is ignored and counts as no mark.
    if (set_type >= MARK_TYPES)
        return 0;
    // Done before the duplicate test, so the bit is recorded even for a type already counted. A
    // null mark_bits skips this part and still counts.
    if (mark_bits) {
        if (set_type == PLWKR_SET_DSCP)
            *mark_bits |= MARK_DSCP;
        else if (set_type == PLWKR_SET_PREC)
            *mark_bits |= MARK_PREC;
        else if (set_type == PLWKR_SET_TUNNEL_DSCP)
            *mark_bits |= MARK_TUNNEL_DSCP;
        else if (set_type == PLWKR_SET_TUNNEL_PREC)
            *mark_bits |= MARK_TUNNEL_PREC;
    }
    // Returns 1 only for the first appearance of a type: DSCP, DSCP, CoS add 1, 0 and 1.
    if (set_type == PLWKR_SET_TRAFFIC_CLASS || seen[set_type])
        return 0;
    seen[set_type] = 1;
    return 1;
}

uint32_t qos_ea_verify_color_aware_match(uint32_t kind, const void *data, const char *policy_name,
                                         const char *class_name, char *err_str)
{
    // The accepted kinds must match what single_value can read, so a kind added here needs its
    // data layout handled there.
    switch (kind) {
    case PLWKR_MATCH_DSCP:
    case PLWKR_MATCH_PREC:
    case PLWKR_MATCH_MPLS_EXP_TOP:
    case PLWKR_MATCH_COS:
    case PLWKR_MATCH_QOS_GROUP:
    case PLWKR_MATCH_DISCARD_CLASS:
        break;
    default:
        write_err(err_str, "Policy: %s Class: %s Unsupported color-aware match type: %s",
                  or_empty(policy_name), or_empty(class_name), match_kind_name(kind));
        return ERR_COLOR_KIND;
    }
    if (!data || !single_value(kind, data)) {
        write_err(err_str, "Policy: %s Class: %s Too many matched values for color-aware match %s",
                  or_empty(policy_name), or_empty(class_name), match_kind_name(kind));
        return ERR_COLOR_MATCHES;
    }
    return 0;
}

// Nothing is refused at this point, and none of the arguments is read.
uint32_t qos_ea_verify_eol(const walk_stack_entry *, uint32_t, uint32_t, qos_ea_verify_info *,
                           char *)
{
    return 0;
}

// Runs the checks for one class in a fixed order and returns the first refusal, or 0. A parent
// must be verified before its children, with the same `info`, since each level reads what the
// level above left there. After a refusal `info` may be partly updated.
uint32_t qos_ea_verify_add_class(const walk_stack_entry *stack, uint32_t depth, uint32_t walk_flags,
                                 qos_ea_verify_info *info, char *err_str, uint32_t *flow_key_class,
                                 uint32_t *is_policer_bucket_shared)
{
    if (!stack || !info || !flow_key_class || !is_policer_bucket_shared)
        return QOS_EA_ERR_INVALID;
    // The verify information keeps facts for levels 0 to 2 only; a deeper class is refused
    // before any of them is touched.
    if (depth >= QOS_VERIFY_LEVELS) {
        write_err(err_str, "Policy: %s has invalid max hierarchy: %u",
                  or_empty(plwkr_pmap_get_name2(stack[0].pmap_hd, walk_flags)), depth + 1);
        return QOS_VERIFY_ERR_DEPTH;
    }
    // The empty braces zero the facts, so marks, WRED pairs and flags of the previous class do not
    // leak into this one.
    verify_job j{};
    j.stack = stack;
    j.depth = depth;
    j.flags = walk_flags;
    j.info = info;
    j.err_str = err_str;
    j.pname = or_empty(plwkr_pmap_get_name2(stack[depth].pmap_hd, walk_flags));
    j.cname = or_empty(plwkr_cmap_get_name(stack[depth].cmap, walk_flags));
    j.num_l1_classes = plwkr_pmap_get_num_l1_classes2(stack[depth].pmap_hd, walk_flags);
    j.flow_key = flow_key_class;
    j.bucket_shared = is_policer_bucket_shared;
    qos_ea_debug(QOS_EA_DBG_MISC, "%s - %s: policy: %s class: %s depth: %u num_classes: %u",
                 "verify", j.pname, j.cname, depth, j.num_l1_classes);

    // Starts from the parent's marks so that conflicts along the whole path show up at this level.
    // Assigning, not adding, also drops what a sibling visited earlier left at this depth.
    info->mark_bits[depth] = depth > 0 ? info->mark_bits[depth - 1] : 0;
    // The CAC flags are not inherited; the rules look at the parent's or grandparent's entry
    // directly. Clearing removes an earlier sibling's flags.
    info->cac_flags[depth] = 0;

    // Asked before the actions are checked, so an engine without the feature gives this error even
    // if an earlier action in the class would also be refused.
    if (class_has_color_aware_policer(j) &&
        !qos_ea_engine_supports(QOS_ENGINE_FEAT_COLOR_AWARE_POLICER)) {
        write_err(err_str, "Policy: %s class: %s has unsupported color-aware policer", j.pname,
                  j.cname);
        return ERR_COLOR_AWARE_ENGINE;
    }
    if (uint32_t rc = check_actions(j))
        return rc;
    if (uint32_t rc = check_after_actions(j))
        return rc;
    match_summary s{};
    // Comes after the actions because the flow-key and CAC match rules read the facts gathered
    // from them.
    if (uint32_t rc = check_matches(j, &s))
        return rc;
    return check_after_matches(j, s);
}
