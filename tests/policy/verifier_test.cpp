// The per-class admission rules, run as the resolver runs them: one walk of a configured policy
// with qos_ea_verify_add_class for every class and qos_ea_verify_eol at the end of every level.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agent/policy/qos_ea_verify.h"
#include "platform/qos_client/plwkr.h"
#include "tests/policy/verify_fixture.h"

namespace
{
namespace verifier_test_local
{

// Stands in the error buffer before a walk. It separates rules that return a bare code from those
// that also write a text, and shows that an admitted policy writes nothing.
constexpr const char *UNTOUCHED = "untouched";

// One instance travels through the walker as its untyped context, so the class and end-of-level
// callbacks work on the same verify information and error buffer. The two counters belong to the
// test: they sum what the class check reports through its output parameters.
struct walk_state {
    qos_ea_verify_info info;
    char err[256];
    uint32_t flow_key_classes;
    uint32_t shared_bucket_classes;
};

uint32_t add_class(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    auto *w = static_cast<walk_state *>(ctx);
    // Both reports start at zero for each class, so a class that sets neither adds nothing to the
    // counts. The sums are updated before the code is returned, even when the class is refused.
    uint32_t flow_key = 0, shared = 0;
    uint32_t rc = qos_ea_verify_add_class(stack, depth, PLWKR_FLAG_AGENT_WALK, &w->info, w->err,
                                          &flow_key, &shared);
    w->flow_key_classes += flow_key;
    w->shared_bucket_classes += shared;
    return rc;
}

uint32_t end_level(const walk_stack_entry *stack, uint32_t depth, void *ctx)
{
    auto *w = static_cast<walk_state *>(ctx);
    // Relies on the information that add_class has gathered in the same walk, so both callbacks
    // must receive the same context.
    return qos_ea_verify_eol(stack, depth, PLWKR_FLAG_AGENT_WALK, &w->info, w->err);
}

// How the resolver set up the verify information for one case.
struct setup {
    // The rows about ingress set this to 0; the default of 1 is the other direction.
    uint32_t dir = 1;
    // Just the starting value: verification adds its own bits to the same field during the walk,
    // as the test of the top-level facts shows.
    uint8_t intf_bits = 0;
    uint32_t np_virtual = 0;
};

class VerifierTest : public verify_test::VerifyTest
{
  protected:
    // Walks `policy` as the resolver does; the error text starts as UNTOUCHED.
    uint32_t run(const char *policy, setup s = {})
    {
        const void *top = handle(policy);
        // Several tests walk more than once, so facts, counts and text from the previous walk must
        // go first. The marker is copied in after the reset, which would otherwise wipe it.
        st_ = {};
        std::strcpy(st_.err, UNTOUCHED);
        st_.info.dir = s.dir;
        st_.info.intf_bits = s.intf_bits;
        st_.info.is_np_all_virtual_interface = s.np_virtual;
        // The depth of the hierarchy has to be known before the first class is checked, so it is
        // asked of the walker up front, with the same flags as the walk itself.
        st_.info.levels = uint8_t(plwkr_pmap_get_max_hierarchy2(top, PLWKR_FLAG_AGENT_WALK));
        // Classes go to add_class and finished levels to end_level; the remaining callbacks are
        // not needed. A nonzero code from a callback becomes the result of the walk, which is what
        // the tables compare.
        return plwkr_policy_map_do_for_all_classes2(top, nullptr, add_class, end_level, nullptr,
                                                    &st_, PLWKR_FLAG_AGENT_WALK);
    }
    std::string err() const { return st_.err; }
    walk_state st_{};
};

// One policy that must be refused, with the interface setup and engine under which that happens.
// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct refusal_case {
    const char *name;
    const char *policy;
    setup s;
    int engine;
    uint32_t code;
    const char *text; // UNTOUCHED for the rules without a text
};

// Texts are compared in full, so trailing newlines, double spaces and odd spellings are part of
// the expectation. Several codes are shared: 0x4fd2ca00 stands for three interface types and
// 0x4fe11800 for two kinds of top-level action, so there the text or the setup tells the rows
// apart. Some policies appear twice with different setups, such as cac-only and bucket-refer, to
// show that the interface or the engine, not the policy alone, brings the refusal. A new row
// should differ from an admitted policy in one respect, or another rule may answer first.
const refusal_case refusal_cases[] = {
    {"too_many_wred",
     "wred8",
     {},
     3,
     0x4fe14c00,
     "Policy: wred8 Class: class-default Too many WRED statements"},
    {"wred_ecn",
     "wred-ecn",
     {},
     3,
     0x4fd28c00,
     "Policy: wred-ecn Class: class-default WRED ECN not support"},
    {"dscp_then_prec_in_child",
     "mark-parent",
     {},
     3,
     0x4fe13c00,
     "Policy: mark-child Class: prec2 both dscp and precedence are being set in the hierarchy"},
    {"three_mark_types",
     "three-marks",
     {},
     3,
     0x4fe11e00,
     "Policy: three-marks Class: voice only two mark (set) types are supported per class"},
    {"priority_3_ingress",
     "prio3",
     {.dir = 0},
     3,
     0x4fdf7c00,
     "Policy: prio3 Class: voice priority not support"},
    {"priority_4_engine_2",
     "prio4",
     {},
     2,
     0x4fad1200,
     "Policy: prio4 Class: voice priority not support"},
    {"priority_3_with_wred",
     "prio3-wred",
     {},
     3,
     0x4fad1400,
     "Policy: prio3-wred Class: voice Wred Config not supported, when 8PQ is configured"},
    {"admit_three_classes",
     "cac-parent3",
     {},
     3,
     0x4fd2d400,
     "Policy: cac-child3 Class: admit No more/less than 2 classes allowed under a class with CAC "
     "sub-mode"},
    {"admit_without_cac_parent", "cac-top", {}, 3, 0x4fd2e200, UNTOUCHED},
    {"cac_with_police",
     "cac-police",
     {},
     3,
     0x4fd2d600,
     "Policy: cac-police Class: class-default Policy action police is not allowed with CAC "
     "Sub-mode\n"},
    {"default_police_under_cac",
     "cac-default-police",
     {},
     3,
     0x4fd2d600,
     "Policy: cac-child-police Class: class-default Policy action police is not allowed with "
     "CAC\n"},
    {"admit_with_other_match",
     "cac-exp-parent",
     {},
     3,
     0x4fd2e800,
     "Policy: cac-exp-child Class: admit-exp: Any other match statement  is not allowed with "
     "match CAC admit/unadmit"},
    {"cac_grandparent",
     "cac-gp",
     {},
     3,
     0x4fd2cc00,
     "Policy: cac-gp-leaf Class: prec2 CAC sub-mode not allowed at grand-parent level"},
    {"cac_on_subscriber",
     "cac-only",
     {.intf_bits = QOS_VERIFY_INTF_SUBSCRIBER},
     3,
     0x4fd2ca00,
     "Policy: cac-only Class: class-default: Policy action CAC is not allowed with interface "
     "type BNG"},
    {"cac_on_np_virtual",
     "cac-only",
     {.np_virtual = 1},
     3,
     0x4fd2ca00,
     "Policy: cac-only Class: class-default: Policy action CAC is not allowed with interface "
     "type BVI/GRE Virtual Interface"},
    {"colour_kinds_differ",
     "color-differ",
     {},
     3,
     0x4fad0800,
     "Policy: color-differ Class: voice conform-color class green and exceed-color class "
     "green-cos match types differ"},
    {"colour_aware_engine_2",
     "color-ok",
     {},
     2,
     0x4fdf3200,
     "Policy: color-ok class: voice has unsupported color-aware policer"},
    {"colour_class_two_matches",
     "color-two",
     {},
     3,
     0x4fad0600,
     "Policy: color-two Class: voice Too many match statements for policer conform-color class "
     "two"},
    {"colour_match_two_values",
     "color-values",
     {},
     3,
     0x4fad0600,
     "Policy: color-values Class: voice Too many matched values for color-aware match ip dscp"},
    {"colour_match_vlan",
     "color-vlan",
     {},
     3,
     0x4fad0a00,
     "Policy: color-vlan Class: voice Unsupported color-aware match type: vlan"},
    {"traffic_class_under_top_police",
     "tc-under-police",
     {},
     3,
     0x4fe11800,
     "Invalid action for 3rd level policy. policy: tc-under-police class: class-default"},
    {"third_level_under_top_priority",
     "prio-3level",
     {},
     3,
     0x4fe11800,
     "Invalid action for 3rd level policy. policy: prio-3level class: voice"},
    {"three_policer_actions",
     "police-3",
     {},
     3,
     0x4fe13800,
     "Policy: police-3 class: voice invalid number of  policer actions (3)"},
    {"conform_aware_card",
     "conform-aware",
     {},
     3,
     0x4fdf3400,
     "Policy: conform-aware class: voice has child-conform-aware policer"},
    {"shared_bucket_engine_1",
     "bucket-refer",
     {},
     1,
     0x4fd2c200,
     "Policy: bucket-refer Class: prec2 shared policer configuration is not supported on this "
     "platform"},
    {"shared_bucket_np_virtual",
     "bucket-refer",
     {.np_virtual = 1},
     3,
     0x4fd2c200,
     "Policy: bucket-refer Class: prec2 shared policer configuration is not supported on this "
     "interface"},
    {"child_percent_subscriber_no_parent_rate",
     "percent-child-parent",
     {.intf_bits = QOS_VERIFY_INTF_SUBSCRIBER},
     3,
     0x4fdf5400,
     "Pecentage based units are not supported  on subscriber/all_np_virtual_interface(bvi/gre) "
     "if parent has not rate\n"},
    {"top_percent_np_virtual", "top-percent", {.np_virtual = 1}, 3, 0x4fd29600, UNTOUCHED},
    {"unexpected_action",
     "encap",
     {},
     3,
     0x4fdf2e00,
     "Unexpected action in policy: encap class: voice"},
    {"match_not_above_leaf",
     "not-parent",
     {},
     3,
     0x4fe11a00,
     "Policy: not-parent Class: not-dscp match-not is allowed only on leaf classes"},
    {"sat_l2fab_three_levels",
     "plain-3level",
     {.intf_bits = QOS_VERIFY_INTF_SAT_L2FAB},
     3,
     0x4fd2fe00,
     UNTOUCHED},
    {"sat_l2fab_root_match",
     "two-level",
     {.intf_bits = QOS_VERIFY_INTF_SAT_L2FAB},
     3,
     0x4fd28000,
     UNTOUCHED},
    {"match_all_two_vpls",
     "vpls-all",
     {},
     3,
     0x4fdf6400,
     "Policy: vpls-all Class: vpls2 match- all is allowed only on vpls type"},
    {"ubrl_percent",
     "ubrl-percent",
     {},
     3,
     0x4fd2d000,
     "Policy: ubrl-percent Class: flowPolice rate in percentage not supported in UBRL Class"},
    {"ubrl_other_action",
     "ubrl-shape",
     {},
     3,
     0x4fd2d200,
     "Policy: ubrl-shape Class: flow Policy actions other than police/mark are not allowed with "
     "UBRL\n"},
    {"ubrl_with_exp",
     "ubrl-exp",
     {},
     3,
     0x4fd2e600,
     "Policy: ubrl-exp Class: flow-exp: Match on MPLS EXP is not allowed with match Flow key"},
    {"flow_key_on_sat_member",
     "ubrl",
     {.intf_bits = QOS_VERIFY_INTF_SAT_BUNDLE_MEMBER},
     3,
     0x4fd2ca00,
     "Policy: ubrl Class: flow: Match on flow-key/cac admitted/cac unaditted is not allowed with "
     "interface type Satellite Bundle Member"},
    {"sub_parent_top_without_queue",
     "no-queue",
     {.intf_bits = QOS_VERIFY_INTF_SUBSCRIBER_PARENT},
     3,
     0x4fdf6600,
     UNTOUCHED},
    {"four_levels",
     "top4",
     {},
     3,
     QOS_VERIFY_ERR_DEPTH,
     "Policy: top4 has invalid max hierarchy: 4"},
};

// The parameter comes in through WithParamInterface because the fixture is already a googletest
// Test; TestWithParam would bring in a second Test base.
class VerifierRefusal : public VerifierTest, public ::testing::WithParamInterface<refusal_case>
{
};

TEST_P(VerifierRefusal, CodeAndText)
{
    const refusal_case &c = GetParam();
    // The engine type is set apart from the verify information and before the walk. Since each row
    // sets it, no row depends on the engine chosen by the one before.
    qos_engine_set_type(c.engine);
    EXPECT_EQ(run(c.policy, c.s), c.code);
    // The text is checked along with the code because rules share codes, and because a rule
    // without a text must leave the marker standing.
    EXPECT_EQ(err(), c.text);
}

// The generator names each test after its row, so a failure shows the rule at once instead of an
// index. Googletest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Rules, VerifierRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct accept_case {
    const char *name;
    const char *policy;
    setup s;
    int engine;
};

// Many rows sit just across the line from a refusal above: seven WRED statements against eight,
// priority 4 on engine 3 against engine 2, a child percentage under a shaped parent against one
// without a parent rate. When a limit moves, both tables need to change together.
const accept_case accept_cases[] = {
    {"flat_policy", "flat", {}, 3},
    {"seven_wred_statements", "wred7", {}, 3},
    {"dscp_then_tunnel_prec", "tunnel-parent", {}, 3},
    {"priority_4_engine_3", "prio4", {}, 3},
    {"priority_2_ingress", "flat", {.dir = 0}, 3},
    {"admit_under_cac_parent", "cac-parent", {}, 3},
    {"colour_aware_same_kind", "color-ok", {}, 3},
    {"three_levels_under_shaper", "plain-3level", {}, 3},
    {"match_not_in_flat_policy", "not-flat", {}, 3},
    {"match_any_two_vpls", "vpls-any", {}, 3},
    {"child_percent_with_parent_rate",
     "percent-shaped-parent",
     {.intf_bits = QOS_VERIFY_INTF_SUBSCRIBER},
     3},
    {"sat_l2fab_default_root", "default-parent", {.intf_bits = QOS_VERIFY_INTF_SAT_L2FAB}, 3},
};

class VerifierAccept : public VerifierTest, public ::testing::WithParamInterface<accept_case>
{
};

TEST_P(VerifierAccept, AdmitsEveryClass)
{
    const accept_case &c = GetParam();
    qos_engine_set_type(c.engine);
    // The error text is printed on failure, so an unexpected refusal names its policy and class.
    EXPECT_EQ(run(c.policy, c.s), 0u) << err();
    // A zero code is not enough: a rule that wrote a message and still admitted the class would be
    // noticed here.
    EXPECT_EQ(err(), UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(Rules, VerifierAccept, ::testing::ValuesIn(accept_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The engine sees one pair per distinct threshold pair: wred7 has three.
TEST_F(VerifierTest, WredPairsCountDistinctThresholds)
{
    // With room for three curves the seven statements pass, because they share three distinct
    // threshold pairs; with room for two the same policy is refused. The code equals that of the
    // too_many_wred row, so only the text shows that the curve limit answered and not the
    // statement limit.
    card(0x3d0, {{"wred_max_curves", 3}});
    EXPECT_EQ(run("wred7"), 0u) << err();
    card(0x3d0, {{"wred_max_curves", 2}});
    EXPECT_EQ(run("wred7"), 0x4fe14c00u);
    EXPECT_EQ(err(), "Policy: wred7 Class: class-default Error in WRED config");
}

TEST_F(VerifierTest, ConformAwarePolicerOnListedCard)
{
    // The card decides here: the conform_aware_card row has the same policy refused without this
    // call.
    card(0x3f0);
    EXPECT_EQ(run("conform-aware"), 0u) << err();
}

TEST_F(VerifierTest, ReportsFlowKeyAndSharedBucketClasses)
{
    EXPECT_EQ(run("ubrl"), 0u) << err();
    EXPECT_EQ(st_.flow_key_classes, 1u);
    EXPECT_EQ(run("bucket-refer"), 0u) << err();
    EXPECT_EQ(st_.shared_bucket_classes, 1u);
    // The flow key class of the first walk must not carry over; the reset in run() sees to that.
    EXPECT_EQ(st_.flow_key_classes, 0u);
}

TEST_F(VerifierTest, KeepsTopLevelFactsForTheResolution)
{
    EXPECT_EQ(run("flat"), 0u);
    EXPECT_EQ(st_.info.intf_bits, 0x01 | 0x02 | 0x20); // police, priority, a parent rate
    EXPECT_EQ(run("mark-parent", {.dir = 1}), 0x4fe13c00u);
    // The facts remain readable after a refusal. Level 1 holds 0x3: the 0x1 that level 0 has too,
    // plus 0x2, and that combination within one hierarchy is what was refused.
    EXPECT_EQ(st_.info.mark_bits[0], 0x1u);
    EXPECT_EQ(st_.info.mark_bits[1], 0x3u);
    EXPECT_EQ(run("tc-mark"), 0u);
    EXPECT_EQ(st_.info.policy_bits, 0x02);
}

// A four-level policy reaches depth 3; the verify information keeps levels 0 to 2 only and must
// come back as the three levels above left it.
TEST_F(VerifierTest, DeepClassWritesNothing)
{
    // The stack has nothing but null entries, so the refusal has to come from the depth, before a
    // policy or class is looked up through it.
    walk_stack_entry stack[PLWKR_MAX_DEPTH] = {};
    qos_ea_verify_info info{};
    // Level 2 is the last one kept, next to where an index of 3 would land. Its nonzero values
    // make a stray write or a clearing visible.
    info.mark_bits[2] = 0x5;
    info.cac_flags[2] = 0x1;
    qos_ea_verify_info before = info;
    char err[256] = "x";
    uint32_t flow_key = 0, shared = 0;
    EXPECT_EQ(qos_ea_verify_add_class(stack, 3, 0, &info, err, &flow_key, &shared),
              QOS_VERIFY_ERR_DEPTH);
    // Comparing the whole structure also covers fields that are added to it later.
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0);
    EXPECT_EQ(flow_key, 0u);
    EXPECT_EQ(shared, 0u);
}

TEST_F(VerifierTest, CountMarkTypes)
{
    // The array remembers, by mark type, what was already counted. A type counts once, so the
    // second DSCP returns 0.
    uint8_t seen[30] = {};
    uint32_t bits = 0;
    EXPECT_EQ(qos_ea_verify_count_mark_type(PLWKR_SET_DSCP, seen, &bits), 1u);
    EXPECT_EQ(qos_ea_verify_count_mark_type(PLWKR_SET_DSCP, seen, &bits), 0u);
    // Traffic class is not a counted mark: it returns 0 and, as the final check shows, sets no
    // bit.
    EXPECT_EQ(qos_ea_verify_count_mark_type(PLWKR_SET_TRAFFIC_CLASS, seen, &bits), 0u);
    // With 30 entries the last valid index is 29, so this is the first type out of range; it must
    // be turned away before the array is touched.
    EXPECT_EQ(qos_ea_verify_count_mark_type(30, seen, &bits), 0u);
    EXPECT_EQ(qos_ea_verify_count_mark_type(PLWKR_SET_TUNNEL_PREC, seen, &bits), 1u);
    // The bits build up over the calls: 0x1 from DSCP and 0x8 from the tunnel precedence, with
    // nothing from the three calls that returned 0.
    EXPECT_EQ(bits, 0x1u | 0x8u);
}

} // namespace verifier_test_local
} // namespace
