// The rate resolver's rules, table-driven from the edge cases of the entry, the level accounting
// and the per-class resolution: exact codes and texts of the refusals, then the values of the
// cases that resolve.
#include <cstring>
#include <vector>

#include "agent/core/qos_ea_sm.h"
#include "common/errors.h"
#include "tests/policy/resolver_policies.h"

namespace
{
namespace resolver_rules_test_local
{

using resolver_test::resolve_args;
using resolver_test::ResolverPolicyTest;

// Inputs and expected values are built the same way, so a comparison checks the unit as well as
// the number.
constexpr rate_param kbps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_KBPS};
}

// Adds nothing to the shared fixture; it just gives the single-case tests a suite name apart from
// the table-driven ones.
class ResolverRules : public ResolverPolicyTest
{
};

// ---- Refusals ---------------------------------------------------------------------------------

struct refusal {
    // Also used as the generated test's name, so it may hold only letters, digits and underscores
    // and must be unique in the table.
    const char *name; // stable test label
    // Null means that no map is added and the existing policy "three-bw" is resolved instead of
    // "p".
    const char *maps; // policy maps added for the case; the case resolves "p"
    uint32_t flags;
    uint32_t code;
    // Null is checked too: the case then expects the error text to be still empty.
    const char *text; // null: the rule writes none
};

// Each row is built to break one rule, and the numbers are chosen around the default interface of
// 100 Mbps. For example, child policers of 8 and 4 Mbps add up to 12 under a parent of 10, and an
// admission rate of 1000 kbps is not a whole multiple of 300. Rows that share a code, such as the
// two queue-limit ones, differ in text because separate checks refuse them, so code and text are
// both needed to tell which check answered.
const refusal REFUSALS[] = {
    {"ShaperAboveInterface",
     R"({"p": [{"class": "class-default", "actions": ["shape average 200 mbps"]}]})", 0, 0x4fe92c00,
     "Policy: p Class: class-default: shape 200 Mbps above the parent's 100 Mbps (the "
     "interface's bandwidth)"},
    {"ChildShaperAboveParentShaper",
     R"({"p": [{"class": "class-default", "actions": ["shape average 10 mbps", "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["shape average 20 mbps"]}]})",
     0, 0x4fe92c00,
     "Policy: c Class: gold: shape 20 Mbps above the parent's 10 Mbps (the shape of class "
     "class-default of policy p)"},
    {"MinBwAboveInterface", R"({"p": [{"class": "gold", "actions": ["bandwidth 200 mbps"]}]})", 0,
     0x4fe92600,
     "Policy: p Class: gold: bandwidth 200 Mbps above the parent's 100 Mbps (the interface's "
     "bandwidth)"},
    {"BandwidthAboveOwnShaper",
     R"({"p": [{"class": "gold", "actions": ["shape average 10 mbps", "bandwidth 20 mbps"]}]})", 0,
     0x4fe17e00, "Policy: p Class: gold: bandwidth 20 Mbps above its own shape 10 Mbps"},
    {"QueueLimitOnlyIsRefusedByTheLevel",
     R"({"p": [{"class": "gold", "actions": ["queue-limit 10 ms"]},
               {"class": "class-default", "actions": ["bandwidth 10 mbps"]}]})",
     0, 0x4fdf2000, "policy: p class: gold has queue-related action but has no queue"},
    {"QueueLimitOnlyWithTopQueuesIsRefusedByTheClass",
     R"({"p": [{"class": "gold", "actions": ["queue-limit 10 ms"]},
               {"class": "class-default", "actions": ["bandwidth 10 mbps"]}]})",
     QOS_RESOLVER_FLAGS_TOP_LEVEL_QUEUES, 0x4fdf2000,
     "policy: p class: gold has queue related action (queue-limit/random-detect) but no queue"},
    {"PercentAndRatioShares",
     R"({"p": [{"class": "gold", "actions": ["bandwidth remaining 20 percent"]},
               {"class": "class-default", "actions": ["bandwidth remaining ratio 1"]}]})",
     0, 0x4fe14200, "policy: p error bandwidth remaining in conflicting units"},
    {"ChildPolicersAboveConformAwareParent",
     R"({"p": [{"class": "class-default", "actions": [
                 {"police": {"rate": "10 mbps", "child-conform-aware": true}}, "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["police rate 8 mbps"]},
               {"class": "class-default", "actions": ["police rate 4 mbps"]}]})",
     0, 0x4fdf7600,
     "policy: p class: class-default error sum of child policer CIR rates exceeds parent CIR rate"},
    {"SecondSharedPriorityWithAShaper",
     R"({"p": [{"class": "gold", "actions": ["priority level 2"]},
               {"class": "silver", "actions": ["priority level 2", "shape average 10 mbps"]},
               {"class": "class-default", "actions": ["bandwidth 10 mbps"]}]})",
     0x800, 0x4fdf0600,
     "policy: p class: silver error.  Queue action is only supported at the first priority 2 "
     "class"},
    {"WredWithPriority3InAnotherClass",
     R"({"p": [{"class": "gold", "actions": ["priority level 3"]},
               {"class": "class-default", "actions": ["bandwidth 10 mbps", "random-detect default"]}]})",
     0, 0x4fad1400, "Policy: p Wred Config not supported, when 8PQ is configured"},
    {"PpsPolicerAboveChildPolicy",
     R"({"p": [{"class": "class-default", "actions": ["police rate 1000 pps", "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["set dscp 10"]}]})",
     0, 0x4fdf3800, "policy: p class: class-default has PPS with child policy"},
    {"ChildQueueUnderParentWithoutQueue",
     R"({"p": [{"class": "class-default", "actions": ["police rate 10 mbps", "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["bandwidth 1 mbps"]}]})",
     0, 0x4fdf1200, "policy: c class: gold has queue action but parent class has no queue"},
    {"Priority3UnderParentBandwidth",
     R"({"p": [{"class": "class-default", "actions": ["bandwidth 50 mbps", "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["priority level 3"]}]})",
     0, 0x4fad1a00, nullptr},
    {"CacRateNotAMultipleOfFlowRate",
     R"({"p": [{"class": "class-default", "actions": ["admission-control rate 1000 kbps flow-rate 300 kbps"]}]})",
     0, 0x4fd2e400, "Policy: p Class: class-default rate is not an exact multiple ofseion rate"},
    {"CacIdleTimeoutTooShort",
     R"({"p": [{"class": "class-default", "actions": ["admission-control rate 1000 kbps flow-rate 100 kbps idle-timeout 5"]}]})",
     0, 0x4fd2ea00, nullptr},
    {"ParentPriorityQueueAboveChildQueues",
     R"({"p": [{"class": "gold", "actions": ["priority level 1", "shape average 20 mbps", "service-policy c"]}],
         "c": [{"class": "silver", "actions": ["bandwidth 1 mbps"]}]})",
     0, 0x4fe11c00, "policy: p class: gold has priority queue but child policy has queue"},
    {"ParentQueueLimitAboveChildQueues",
     R"({"p": [{"class": "gold", "actions": ["bandwidth 10 mbps", "queue-limit 10 ms", "service-policy c"]}],
         "c": [{"class": "silver", "actions": ["bandwidth 1 mbps"]}]})",
     0, 0x4fe16e00,
     "policy: p class: gold has random-detect/queue-limit but it is not a leaf of a queuing "
     "hierarchy"},
    {"CollapseMoreThanOneLevel",
     R"({"p": [{"class": "class-default", "actions": ["bandwidth 10 mbps", "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["set dscp 1", "service-policy d"]}],
         "d": [{"class": "silver", "actions": ["set dscp 2"]}]})",
     0, 0x4fdf2400,
     "policy: d class: silver needs queue in parent class (cannot collapse more than 1 level)"},
    {"PriorityUnderParentWithAQueueType",
     R"({"p": [{"class": "gold", "actions": ["priority level 1", "service-policy c"]}],
         "c": [{"class": "silver", "actions": ["priority level 2"]}]})",
     0, 0x4fdf2200,
     "policy: c class: silver has priority action but priority is already set its parent"},
    {"ConformAwarePolicerWithoutChild",
     R"({"p": [{"class": "class-default", "actions": [{"police": {"rate": "10 mbps", "child-conform-aware": true}}]}]})",
     0, 0x4fdf7800,
     "policy: p class: class-default has a child-conform-aware policer but no child policy"},
    {"SharedBucketUnderConformAwareParent",
     R"({"p": [{"class": "class-default", "actions": [
                 {"police": {"rate": "10 mbps", "child-conform-aware": true}}, "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["police rate 1 mbps bucket define b1"]}]})",
     0, 0x4fd2c400, nullptr},
    {"PpsUnderConformAwareParent",
     R"({"p": [{"class": "class-default", "actions": [
                 {"police": {"rate": "10 mbps", "child-conform-aware": true}}, "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["police rate 100 pps"]}]})",
     0, 0x4fdf7a00, "policy: c class: gold PPS units on conform-aware child policer"},
    {"Priority3UnderParentThatSharesItsLevel",
     R"({"p": [{"class": "gold", "actions": ["shape average 10 mbps", "service-policy c"]}],
         "c": [{"class": "silver", "actions": ["priority level 3"]}]})",
     0, 0x4fad1800, nullptr},
    {"PriorityPolicerPassingViolateTraffic",
     R"({"p": [{"class": "gold", "actions": ["priority level 1",
                 {"police": {"rate": "10 mbps", "exceed-action": ["transmit"]}}]},
               {"class": "class-default", "actions": ["bandwidth 10 mbps"]}]})",
     0, 0x4fe11200, nullptr},
    {"TwoPriority1QueuesBeyondTheEngine",
     R"({"p": [{"class": "gold", "actions": ["priority level 1", "shape average 1 mbps"]},
               {"class": "silver", "actions": ["priority level 1", "shape average 1 mbps"]}]})",
     QOS_RESOLVER_FLAGS_CHECK_CHILD_QUEUES, 0x4fe17200, nullptr},
    {"BandwidthOnGrandParent", nullptr, QOS_RESOLVER_FLAGS_NO_GRANDPARENT_BW, 0x4fe11800,
     "policy has bandwidth at grand-parent level, which isnot supported"},
};

// Combines the policy fixture with a table row as parameter, so each refusal runs as a test of its
// own with fresh fixture members.
class ResolverRefusals : public ResolverPolicyTest, public ::testing::WithParamInterface<refusal>
{
};

// Adds the row's maps, resolves with its flags and compares both results. Just the flags depart
// from the default arguments, so a row cannot depend on a different interface rate or direction.
TEST_P(ResolverRefusals, CodeAndText)
{
    const refusal &c = GetParam();
    const char *policy = "three-bw";
    if (c.maps != nullptr) {
        add_policies(c.maps);
        policy = "p";
    }
    // Starts from an empty text so that rows without a message can prove that the rule wrote none.
    std::strcpy(info_.err_str, "");
    resolve_args a;
    a.flags = c.flags;
    // The code is compared without stopping the test, so a wrong code still lets the text check
    // below run and show which rule answered.
    EXPECT_EQ(resolve(policy, a), c.code) << err();
    if (c.text != nullptr)
        EXPECT_EQ(err(), c.text);
    else
        EXPECT_EQ(err(), "");
}

// The last argument names each test after its row instead of its position, so inserting a row does
// not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, ResolverRefusals, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<refusal> &i) { return i.param.name; });

// ---- The entry ----------------------------------------------------------------------------------

TEST_F(ResolverRules, InvalidInterfaceBandwidthTouchesNothing)
{
    // A marker in the first class record: if a refused call had begun to write results, the 77
    // checked at the end would be gone.
    records_[1].queue = 77;
    // Confirms that the policy is present and has its eight classes, so the refusals below come
    // from the rates and not from an empty policy.
    uint32_t classes = plwkr_pmap_get_total_num_classes2(handle("flat-8"), 0);
    ASSERT_EQ(classes, 8u);
    resolve_args a;
    a.intf_kbps = 0;
    EXPECT_EQ(resolve("flat-8", a), 22u);
    // Attaches the fixture's records as not readable. The null rates() at the end then shows that
    // none of these calls marked them readable.
    res_ = qos_ea_resolution(records_.data(), false);
    // The interface rate is given in Mbps here. It is refused with the same 22 as a rate of zero,
    // so callers have to convert to kbps first.
    EXPECT_EQ(qos_resolve_policy(const_cast<void *>(handle("flat-8")), 1, {100, QOS_RATE_UNIT_MBPS},
                                 kbps(0), 0, 1, &res_, 0, &l1_, kbps(0), kbps(0), kbps(0), kbps(0)),
              22u);
    a.intf_kbps = 10000000;
    a.bundle = kbps(40000000);
    EXPECT_EQ(resolve("flat-8", a), 22u); // a bundle factor over a port of 0 kbps
    // The rates are acceptable this time and the resolution pointer is null, which is reported
    // with a different code from a bad rate.
    EXPECT_EQ(qos_resolve_policy(const_cast<void *>(handle("flat-8")), 1, kbps(100000), kbps(0), 0,
                                 1, nullptr, 0, &l1_, kbps(0), kbps(0), kbps(0), kbps(0)),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(records_[1].queue, 77u);
    EXPECT_EQ(rates_, nullptr);
    EXPECT_EQ(res_.rates(), nullptr);
}

TEST_F(ResolverRules, GrandParentBandwidthStillFillsTheResults)
{
    resolve_args a;
    a.flags = QOS_RESOLVER_FLAGS_NO_GRANDPARENT_BW;
    ASSERT_EQ(resolve("three-bw", a), 0x4fe11800u);
    // This refusal differs from those that leave a resolution without rates: the code is an error,
    // yet the records and the summary are filled in. A caller that wants the values must look at
    // the code and not just at whether rates exist.
    EXPECT_EQ(rates_, records());
    EXPECT_EQ(info_.num_cl, 5u); // each level has its class-default
    EXPECT_EQ(info_.max_hierarchy, 3u);
    EXPECT_EQ(rec(1).min_bw, kbps(100000));
    EXPECT_EQ(rec(3).min_bw, kbps(10000)); // under the middle class's 50 Mbps shaper
    // The same policy resolves once the flag is dropped, so the flag alone causes the refusal
    // above.
    EXPECT_EQ(resolve("three-bw"), 0u) << err();
}

// Each caller holds its own resolution: one made while another is still read (a port shaper's
// dry run inside an attach, a show that re-resolves) writes records of its own and leaves the
// outer one's records and summary as they were.
TEST_F(ResolverRules, ANestedResolutionLeavesTheOuterOnesResultsAlone)
{
    // Passes the caller's resolution and a local shaper pair, so the fixture's own result members
    // play no part in what is compared.
    auto resolve_into = [&](const char *policy, uint32_t intf_kbps, qos_ea_resolution *res) {
        qos_port_shaper_pair l1{};
        return qos_resolve_policy(const_cast<void *>(handle(policy)), 1, kbps(intf_kbps), kbps(0),
                                  0, 1, res, 0, &l1, kbps(0), kbps(0), kbps(0), kbps(0));
    };
    qos_ea_resolution outer;
    ASSERT_EQ(resolve_into("three-bw", 1000000, &outer), 0u) << outer.info.err_str;
    ASSERT_NE(outer.rates(), nullptr);
    // Classes are numbered from 1, so record 0 has to be counted as well for the copy to reach the
    // last class.
    const uint32_t n = outer.info.num_cl + 1;
    // A real copy is needed, since rates() points at the live records and comparing those with
    // themselves would prove nothing.
    const std::vector<per_class_rate> records(outer.rates(), outer.rates() + n);
    const resolver_policy_info summary = outer.info;
    {
        qos_ea_resolution inner;
        // Another policy and a ten times faster interface make the inner results differ from the
        // outer ones, so writing into the wrong records would show up.
        ASSERT_EQ(resolve_into("flat-8", 10000000, &inner), 0u) << inner.info.err_str;
        EXPECT_NE(inner.rates(), outer.rates());
        qos_ea_resolution refused; // a refusal on the way writes only its own records
        // The outer call resolved this policy at 1000000 kbps; at 1000 kbps it is refused.
        EXPECT_NE(resolve_into("three-bw", 1000, &refused), 0u);
        EXPECT_EQ(refused.rates(), nullptr);
    }
    // Comparing bytes covers fields that this test does not name, both here and in the summary
    // below.
    EXPECT_EQ(std::memcmp(outer.rates(), records.data(), n * sizeof(per_class_rate)), 0);
    EXPECT_EQ(std::memcmp(&outer.info, &summary, sizeof summary), 0);
    // Resolved again and refused, the same resolution has no rates left to read.
    EXPECT_NE(resolve_into("three-bw", 1000, &outer), 0u);
    // The earlier success does not survive the refusal: rates() and record() both turn to null, so
    // old results cannot be read as if they belonged to the new call.
    EXPECT_EQ(outer.rates(), nullptr);
    EXPECT_EQ(outer.record(1), nullptr);
}

TEST_F(ResolverRules, L1ShaperWordByLevels)
{
    // A lone class-default with nothing but a shaper counts as a one-level L1 shaper.
    EXPECT_EQ(resolve("port-shaper"), 0u) << err();
    EXPECT_EQ(l1_.one_level, 1u);
    EXPECT_EQ(l1_.multi_level, 0u);
    EXPECT_EQ(rec(1).shape_pir, kbps(20000));
    EXPECT_EQ(resolve("shaper-over-marks"), 0u) << err();
    // The previous resolve set this field in the same l1_, so it has to be cleared as well as
    // multi_level set. The two are never both expected.
    EXPECT_EQ(l1_.one_level, 0u);
    EXPECT_EQ(l1_.multi_level, 1u);
    // A shaper with another counted action is no L1 shaper.
    add_policies(
        R"({"p": [{"class": "class-default", "actions": ["shape average 20 mbps", "set dscp 1"]}]})");
    EXPECT_EQ(resolve("p"), 0u) << err();
    // The sum is zero just when neither field is set, so one check covers both.
    EXPECT_EQ(l1_.one_level + l1_.multi_level, 0u);
}

TEST_F(ResolverRules, IsPortShaper)
{
    const rate_param ref = kbps(100000);
    // The 7 is a marker for the output argument: it is overwritten on a match and must survive a
    // rejection.
    uint32_t rate = 7;
    EXPECT_EQ(is_port_shaper(handle("port-shaper"), &rate, ref), 1);
    EXPECT_EQ(rate, 20000u);
    rate = 7;
    add_policies(
        R"({"pct": [{"class": "class-default", "actions": ["shape average 30 percent"]}]})");
    EXPECT_EQ(is_port_shaper(handle("pct"), &rate, ref), 1);
    // A percentage is taken from the reference rate passed in: 30 percent of 100000 kbps is 30000.
    EXPECT_EQ(rate, 30000u);
    rate = 7;
    EXPECT_EQ(is_port_shaper(handle("shaper-over-marks"), &rate, ref), 0); // two levels
    EXPECT_EQ(is_port_shaper(handle("flat-8"), &rate, ref), 0);            // eight classes
    // A missing policy is answered with 0, so callers may ask before a policy is attached.
    EXPECT_EQ(is_port_shaper(nullptr, &rate, ref), 0);
    add_policies(
        R"({"two": [{"class": "class-default", "actions": ["shape average 20 mbps", "set dscp 1"]}]})");
    EXPECT_EQ(is_port_shaper(handle("two"), &rate, ref), 0);
    // None of the four rejected policies wrote to the output, so callers must test the return
    // value before using the rate.
    EXPECT_EQ(rate, 7u);
}

// ---- ANCP, IGMP and clamping of a single top-level shaper --------------------------------------

struct top_shaper_case {
    const char *name;
    uint32_t shaper_mbps;
    // 1 resolves for egress and 0 for ingress; the ANCP and IGMP rates have an effect only with 1.
    uint32_t egress;
    // A rate of 0 kbps means that this input is not given.
    rate_param ancp, igmp, min_shape;
    uint32_t want_kbps;
    // Expected summary fields: the first is set when the ANCP rate is below the shaper, the second
    // when the IGMP rate exceeds it. In both cases the shaper keeps its configured rate.
    uint32_t ancp_below, igmp_over;
};

// ANCP can only raise the shaper here, and it is limited to the interface first: 150000 becomes
// 100000, which then replaces 20000. IGMP is subtracted: 10000 - 3000 gives 7000, while 10000 -
// 6000 gives 4000 and is lifted to the minimum of 5000. An IGMP rate of 12000 is larger than the
// shaper itself, so nothing is subtracted and igmp_over is reported.
const top_shaper_case TOP_SHAPERS[] = {
    {"AncpBelowShaperKeepsIt", 20, 1, kbps(15000), kbps(0), kbps(0), 20000, 1, 0},
    {"AncpAboveShaperReplacesIt", 20, 1, kbps(25000), kbps(0), kbps(0), 25000, 0, 0},
    {"AncpAboveInterfaceIsLoweredFirst", 20, 1, kbps(150000), kbps(0), kbps(0), 100000, 0, 0},
    {"IngressIgnoresAncp", 20, 0, kbps(25000), kbps(3000), kbps(5000), 20000, 0, 0},
    {"IgmpLowersTheShaper", 10, 1, kbps(0), kbps(3000), kbps(5000), 7000, 0, 0},
    {"IgmpStopsAtMinimumShaper", 10, 1, kbps(0), kbps(6000), kbps(5000), 5000, 0, 0},
    {"IgmpAboveShaperKeepsIt", 10, 1, kbps(0), kbps(12000), kbps(5000), 10000, 0, 1},
};

// Runs each row as its own test, so the summary fields checked below cannot come from an earlier
// row.
class ResolverTopShaper : public ResolverPolicyTest,
                          public ::testing::WithParamInterface<top_shaper_case>
{
};

TEST_P(ResolverTopShaper, Rate)
{
    const top_shaper_case &c = GetParam();
    // Splices the row's rate between two raw strings. The policy is a single class with just a
    // shaper, the form to which these adjustments are applied in this table.
    std::string maps = R"({"p": [{"class": "class-default", "actions": ["shape average )" +
                       std::to_string(c.shaper_mbps) + R"( mbps"]}]})";
    add_policies(maps.c_str());
    resolve_args a;
    a.egress = c.egress;
    a.ancp = c.ancp;
    a.igmp = c.igmp;
    a.min_shape = c.min_shape;
    ASSERT_EQ(resolve("p", a), 0u) << err();
    EXPECT_EQ(rec(1).shape_pir, kbps(c.want_kbps));
    // The two fields are checked in every row, including those that expect 0, so a report raised
    // without cause fails as well.
    EXPECT_EQ(info_.ancp_below_shaper, c.ancp_below);
    EXPECT_EQ(info_.igmp_over_shape, c.igmp_over);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverTopShaper, ::testing::ValuesIn(TOP_SHAPERS),
                         [](const ::testing::TestParamInfo<top_shaper_case> &i) {
                             return i.param.name;
                         });

TEST_F(ResolverRules, ShaperAboveParentIsClampedOnlyOutsideAnOperatorsModification)
{
    add_policies(R"({"p": [{"class": "class-default", "actions": ["shape average 200 mbps"]}]})");
    resolve_args a;
    // With this flag the shaper that the refusal table rejects with 0x4fe92c00 is lowered to the
    // interface's 100 Mbps, and the call succeeds.
    a.flags = QOS_RESOLVER_FLAGS_AGG_BUNDLE;
    ASSERT_EQ(resolve("p", a), 0u);
    EXPECT_EQ(rec(1).shape_pir, kbps(100000));
    // The caller learns of the clamping from this field, since the return code is 0.
    EXPECT_EQ(info_.clamp_flags, QOS_CLAMP_SHAPER);
    // The text of the clamped rate stays for the caller to log.
    EXPECT_EQ(err(), "Policy: p Class: class-default: shape 200 Mbps above the parent's 100 Mbps "
                     "(the interface's bandwidth)");
    qos_ea_set_state(QOS_EA_ST_MDF_ALL_UP);
    // Stops the test if the state did not take effect, because the refusal expected next depends
    // on it.
    ASSERT_EQ(qos_ea_state_is_modify_in_progress(), 1);
    // Same policy and same flag as before, but during a modification the excess is refused instead
    // of clamped.
    EXPECT_EQ(resolve("p", a), 0x4fe92c00u);
    // The agent's own re-application ends where an attach ends.
    qos_ea_state_set_own_reapply(true);
    EXPECT_EQ(resolve("p", a), 0u);
    EXPECT_EQ(rec(1).shape_pir, kbps(100000));
    qos_ea_state_set_own_reapply(false);
    // The modification state has not changed in between, so switching the re-apply marker off is
    // what brings the refusal back.
    EXPECT_EQ(resolve("p", a), 0x4fe92c00u);
}

// ---- Minimum bandwidth, shaper burst, admission control -----------------------------------------

TEST_F(ResolverRules, MinimumBandwidthFloorAndCellTax)
{
    // The classes cover a guarantee below the floor, one above it, and a percentage in a child
    // whose parent's shaper is itself reduced by the cell tax.
    add_policies(R"({"p": [{"class": "gold", "actions": ["bandwidth 10 kbps"]},
                           {"class": "silver", "actions": ["bandwidth 1000 kbps"]},
                           {"class": "class-default", "actions": ["shape average 50 mbps", "service-policy c"]}],
                     "c": [{"class": "gold", "actions": ["bandwidth 10 percent"]}]})");
    ASSERT_EQ(resolve("p"), 0u) << err();
    // The configured 10 kbps is raised to the floor of 64, while the 1000 kbps of the next class
    // passes unchanged.
    EXPECT_EQ(rec(1).min_bw, kbps(64));
    EXPECT_EQ(rec(2).min_bw, kbps(1000));
    resolve_args a;
    a.flags = QOS_RESOLVER_FLAGS_IMPOSE_ATM_CELL_TAX;
    ASSERT_EQ(resolve("p", a), 0u) << err();
    // The guarantee is scaled by 48 / 53 and rounded down: 1000 x 48 / 53 = 905.66, so 905.
    EXPECT_EQ(rec(2).min_bw, kbps(905));
    EXPECT_EQ(rec(3).shape_pir, kbps(45283)); // 50 M x 48 / 53
    // A percentage of a taxed parent is not taxed again: 10 percent of 45283.
    EXPECT_EQ(rec(4).min_bw, kbps(4528));
}

TEST_F(ResolverRules, DefaultShaperBurstIsOneMillisecondRaisedToTheEngineFloor)
{
    // The first class leaves its burst to the default and the second sets one, so both sources are
    // covered in a single resolve.
    add_policies(R"({"p": [{"class": "gold", "actions": ["shape average 10000 kbps"]},
                           {"class": "class-default", "actions": ["shape average 80 mbps burst 20 ms"]}]})");
    ASSERT_EQ(resolve("p"), 0u) << err();
    // One millisecond at 10000 kbps is 10000 bits, or 1250 bytes. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(rec(1).shape_be, (rate_param{4096, QOS_RATE_UNIT_BYTES})); // 1250, floor 4096
    EXPECT_EQ(rec(1).shape_be_default, 1u);
    // A configured burst is converted at the shaper's rate: 80 Mbps for 20 ms is 1600000 bits, or
    // 200000 bytes.
    EXPECT_EQ(rec(2).shape_be, (rate_param{200000, QOS_RATE_UNIT_BYTES}));
    // This field tells a configured burst from a default one, which the byte count alone could
    // not.
    EXPECT_EQ(rec(2).shape_be_default, 0u);
}

TEST_F(ResolverRules, AdmissionControlRatesAndDefaultTimeout)
{
    // The rate is ten times the flow rate, so the multiple rule is met. A timeout of 0 asks for
    // the default, unlike the 5 in the refusal table, which is rejected as too short.
    add_policies(
        R"({"p": [{"class": "class-default", "actions": ["admission-control rate 1000 kbps flow-rate 100 kbps idle-timeout 0"]}]})");
    ASSERT_EQ(resolve("p"), 0u) << err();
    EXPECT_EQ(rec(1).cac_rate, kbps(1000));
    EXPECT_EQ(rec(1).cac_flow_rate, kbps(100));
    EXPECT_EQ(rec(1).cac_idle_timeout, 30u);
}

// ---- Level accounting
// -----------------------------------------------------------------------------

TEST_F(ResolverRules, DefaultRemainingBandwidthHasAFivePercentFloor)
{
    // The priority class counts with its policer rate, so 10 Mbps is taken off the level along
    // with the two guarantees.
    const char *maps =
        R"({"p": [{"class": "voice", "actions": ["priority level 1", "police rate 10 mbps"]},
                                {"class": "gold", "actions": ["bandwidth 30 percent"]},
                                {"class": "silver", "actions": ["bandwidth 40 percent"]},
                                {"class": "class-default", "actions": []}]})";
    add_policies(maps);
    ASSERT_EQ(resolve("p"), 0u) << err();
    EXPECT_EQ(rec(2).bw_rem_avail, kbps(20000)); // 100 M - 30 M - 40 M - 10 M
    std::string tight = maps;
    // Both replacements have the same length as the text they replace. Together with the policer
    // they claim 50 + 48 + 10 = 108 Mbps of 100, so the subtraction would go below zero.
    tight.replace(tight.find("30 percent"), 10, "50 percent");
    tight.replace(tight.find("40 percent"), 10, "48 percent");
    add_policies(tight.c_str());
    ASSERT_EQ(resolve("p"), 0u) << err();
    // Nothing is left over, so the floor applies: 5 percent of 100000 kbps.
    EXPECT_EQ(rec(2).bw_rem_avail, kbps(5000));
}

TEST_F(ResolverRules, PercentSharesLeaveTheRestToFairShareClasses)
{
    // Two classes name a share and two do not. A class with only a shaper counts among those that
    // split the rest, just like the empty class-default.
    add_policies(R"({"p": [{"class": "gold", "actions": ["bandwidth remaining 30 percent"]},
                           {"class": "silver", "actions": ["bandwidth remaining 20 percent"]},
                           {"class": "bronze", "actions": ["shape average 10 mbps"]},
                           {"class": "class-default", "actions": []}]})");
    ASSERT_EQ(resolve("p"), 0u) << err();
    EXPECT_EQ(rec(1).bw_rem, (rate_param{30, QOS_RATE_UNIT_PERCENT}));
    // The named shares use 30 + 20 = 50 percent, and the other 50 is split over two classes, 25
    // each.
    EXPECT_EQ(rec(3).bw_rem, (rate_param{25, QOS_RATE_UNIT_PERCENT}));
    EXPECT_EQ(rec(4).bw_rem, (rate_param{25, QOS_RATE_UNIT_PERCENT}));
    EXPECT_EQ(rec(4).parent_bw_rem, (rate_param{100, QOS_RATE_UNIT_PERCENT}));
    // The level's smallest and largest share are also stored in the record of a class that holds
    // neither: this one has 25, between 20 and 30.
    EXPECT_EQ(rec(4).level_min_bw_rem, 20u);
    EXPECT_EQ(rec(4).level_max_bw_rem, 30u);
}

TEST_F(ResolverRules, PercentSharesAbove100LeaveFairShareClassesOnePercent)
{
    // (100 - 120) / 1 must not wrap to a share of billions of percent.
    add_policies(R"({"p": [{"class": "gold", "actions": ["bandwidth remaining 70 percent"]},
                           {"class": "silver", "actions": ["bandwidth remaining 50 percent"]},
                           {"class": "class-default", "actions": []}]})");
    ASSERT_EQ(resolve("p"), 0u) << err();
    EXPECT_EQ(rec(3).bw_rem, (rate_param{1, QOS_RATE_UNIT_PERCENT}));
    // The one percent given to class-default counts in the level's minimum, which would otherwise
    // be 50.
    EXPECT_EQ(rec(3).level_min_bw_rem, 1u);
    // Takes the percent already used and the number of classes sharing the rest, and never gives
    // less than 1. The calls cover a sum above 100, the largest possible sum, and the plain case
    // (100 - 50) / 2 = 25.
    EXPECT_EQ(qos_resolver_default_percent_share(120, 1), 1u);
    EXPECT_EQ(qos_resolver_default_percent_share(UINT64_MAX, 3), 1u);
    EXPECT_EQ(qos_resolver_default_percent_share(50, 2), 25u);
}

TEST_F(ResolverRules, LevelSumsBeyond32BitsSaturate)
{
    // Two guarantees of 3 Tbps on a 4 Tbps port: a 32-bit sum would wrap to 1.7 Tbps and leave
    // 2.3 Tbps to share; the sum is 6 Tbps, so only the five percent floor is left.
    add_policies(R"({"p": [{"class": "gold", "actions": ["bandwidth 3000 gbps"]},
                           {"class": "silver", "actions": ["bandwidth 3000 gbps"]},
                           {"class": "class-default", "actions": []}]})");
    resolve_args a;
    // 4 Tbps in kbps still fits in 32 bits, whose limit is about 4.29 billion, whereas the sum of
    // the two guarantees, 6 billion, does not.
    a.intf_kbps = 4000000000u;
    ASSERT_EQ(resolve("p", a), 0u) << err();
    // Five percent of 4000000000 kbps.
    EXPECT_EQ(rec(3).bw_rem_avail, kbps(200000000));
    // The stored sum stops at the largest 32-bit value instead of wrapping, so a reader sees a
    // huge total and not a small one. Its unit is 0 here and not kbps.
    EXPECT_EQ(rec(3).level_min_bw_sum, (rate_param{UINT32_MAX, 0}));
}

TEST_F(ResolverRules, TopLevelQueuesFlagQueuesAPolicingLevel)
{
    // Neither action asks for a queue, so whether this level has queues depends on the flag alone.
    add_policies(R"({"p": [{"class": "gold", "actions": ["police rate 10 mbps"]},
                           {"class": "class-default", "actions": ["set dscp 0"]}]})");
    ASSERT_EQ(resolve("p"), 0u) << err();
    // Without the flag both classes stay on the interface's default queue, and no queuing level is
    // counted.
    EXPECT_EQ(rec(1).queue, IF_DEFAULT);
    EXPECT_EQ(rec(2).queue, IF_DEFAULT);
    EXPECT_EQ(info_.mqc_level_depth, 0u);
    resolve_args a;
    a.flags = QOS_RESOLVER_FLAGS_TOP_LEVEL_QUEUES;
    ASSERT_EQ(resolve("p", a), 0u) << err();
    // With the flag class-default gets a new queue, the policing class refers to the policy's
    // default, and the level now counts towards the depth.
    EXPECT_EQ(rec(1).queue, POLICY_DEFAULT);
    EXPECT_EQ(rec(2).queue, TYPE_NEW);
    EXPECT_EQ(info_.mqc_level_depth, 1u);
}

// ---- Queue types
// ----------------------------------------------------------------------------------

struct queue_case {
    const char *name;
    const char *maps; // the case resolves "p"
    // Passed unchanged to the resolver. Several rows differ in this value or in one action and
    // still expect other queue types.
    uint32_t flags;
    // Has room for four classes, counting the class-default that a map leaves out. A longer policy
    // would make the test read past the end.
    uint32_t queues[4]; // of walk numbers 1..4
    // The default lets rows leave the engine out; just the level 8 row needs another one.
    int engine_type = 1;
};

// Rows compare the same priorities at a level with queues and at one without. A single class with
// guaranteed bandwidth is enough to turn 17, 17 into 3, 10 for the shared priority. The numbers
// follow the walk, which enters a child policy before the parent's next class: in the last row
// gold is 1, silver 2, the child's unwritten class-default 3 and the parent's class-default 4.
// That is why the first three carry 16 and the fourth does not.
const queue_case QUEUES[] = {
    {"SharedPriority2AtAQueuedLevel",
     R"({"p": [{"class": "gold", "actions": ["priority level 2"]},
               {"class": "silver", "actions": ["priority level 2"]},
               {"class": "class-default", "actions": ["bandwidth 10 mbps"]}]})",
     0x800,
     {3, 10, TYPE_NEW, 0}},
    {"SharedPriority2AtALevelWithoutQueues",
     R"({"p": [{"class": "gold", "actions": ["priority level 2"]},
               {"class": "silver", "actions": ["priority level 2"]},
               {"class": "class-default", "actions": []}]})",
     0x800,
     {17, 17, IF_DEFAULT, 0}},
    {"PrioritiesAtATopWithoutQueues",
     R"({"p": [{"class": "gold", "actions": ["priority level 1"]},
               {"class": "silver", "actions": ["priority level 2"]},
               {"class": "class-default", "actions": []}]})",
     0,
     {16, 17, IF_DEFAULT, 0}},
    {"PriorityQueuesFlag",
     R"({"p": [{"class": "gold", "actions": ["priority level 1"]},
               {"class": "class-default", "actions": []}]})",
     QOS_RESOLVER_FLAGS_PRIORITY_QUEUES,
     {TYPE_NEW, TYPE_NEW, 0, 0}},
    // As level 1 it would take the interface's priority queue (16); as 7, a priority of 3 or more,
    // it needs a queue, and so the level has queues.
    {"Level8CountsAs7",
     R"({"p": [{"class": "gold", "actions": ["priority level 8"]},
               {"class": "class-default", "actions": ["set dscp 0"]}]})",
     0,
     {TYPE_NEW, TYPE_NEW, 0, 0},
     3}, // priority levels above 3 pass the verifier
    {"UnqueuedChildUsesItsParentsQueue",
     R"({"p": [{"class": "class-default", "actions": ["shape average 10 mbps", "service-policy c"]}],
         "c": [{"class": "gold", "actions": ["set dscp 10"]},
               {"class": "class-default", "actions": []}]})",
     0,
     {TYPE_NEW, QUEUE_TYPE_PARENT, QUEUE_TYPE_PARENT, 0}},
    {"ChildUsesItsParentsInterfacePriorityQueue",
     R"({"p": [{"class": "gold", "actions": ["priority level 1", "service-policy c"]},
               {"class": "class-default", "actions": []}],
         "c": [{"class": "silver", "actions": ["set dscp 10"]}]})",
     0,
     {16, 16, 16, IF_DEFAULT}},
};

// Lets each row run as a separate test, with the fixture's records and summary to itself.
class ResolverQueueTypes : public ResolverPolicyTest,
                           public ::testing::WithParamInterface<queue_case>
{
};

// Resolves the row's policy and then checks the queue type of each class the resolver counted. A
// case that is refused stops at the assertion, since its records would mean nothing.
TEST_P(ResolverQueueTypes, Codes)
{
    const queue_case &c = GetParam();
    add_policies(c.maps);
    resolve_args a;
    a.flags = c.flags;
    a.engine_type = c.engine_type;
    ASSERT_EQ(resolve("p", a), 0u) << err();
    // Runs up to the class count found by the resolver and not the length of the table's array.
    // Walk numbers start at 1 and the array at 0, hence the k - 1.
    for (uint32_t k = 1; k <= info_.num_cl; k++)
        EXPECT_EQ(rec(k).queue, c.queues[k - 1]) << "class " << k;
}

// Names each test after its row, so a failure points to the case directly.
INSTANTIATE_TEST_SUITE_P(Table, ResolverQueueTypes, ::testing::ValuesIn(QUEUES),
                         [](const ::testing::TestParamInfo<queue_case> &i) {
                             return i.param.name;
                         });

TEST_F(ResolverRules, SingleSharedPriorityTakesItsPolicerRate)
{
    add_policies(R"({"p": [{"class": "gold", "actions": ["priority level 2", "police rate 5 mbps"]},
                           {"class": "class-default", "actions": ["bandwidth 10 mbps"]}]})");
    resolve_args a;
    // The flag under which two priority 2 classes share in the queue table. With just one such
    // class there is nobody to share with, so it gets a new queue instead of type 3.
    a.flags = 0x800;
    ASSERT_EQ(resolve("p", a), 0u) << err();
    EXPECT_EQ(rec(1).queue, TYPE_NEW);
    // The priority rate comes from the class's policer, since no other rate is configured: 5 Mbps.
    EXPECT_EQ(rec(1).prio_rate, kbps(5000));
    // Masks out this one bit before comparing, because other valid bits may be set in the same
    // word.
    EXPECT_EQ(rec(1).valid_fields & QOS_RATE_VALID_PRIO_OWN_QUEUE, QOS_RATE_VALID_PRIO_OWN_QUEUE);
}

TEST_F(ResolverRules, Level8PriorityIsAPriorityAbove2)
{
    add_policies(R"({"p": [{"class": "gold", "actions": ["priority level 8"]},
                           {"class": "class-default", "actions": ["bandwidth 10 mbps", "random-detect default"]}]})");
    resolve_args a;
    a.engine_type = 3; // priority levels above 3 pass the verifier
    // Level 8 runs into the same refusal as priority level 3 next to random-detect in another
    // class.
    EXPECT_EQ(resolve("p", a), 0x4fad1400u);
    // The summary is filled in although the call was refused, so both halves of the conflict can
    // be read from it.
    EXPECT_EQ(info_.prio_above_2, 1u);
    EXPECT_EQ(info_.wred_configured, 1u);
}

// A top-level class that follows a class with a child policy polices against its own ancestors
// (here the interface), not against the path of the child level walked before it.
TEST_F(ResolverRules, PolicerAfterAChildLevelTakesItsOwnReference)
{
    add_policies(
        R"({"p": [{"class": "gold", "actions": ["shape average 50 mbps", "service-policy c"]},
                           {"class": "class-default", "actions": ["shape average 10 mbps", "police rate 20 mbps"]}],
                     "c": [{"class": "silver", "actions": ["bandwidth 1 mbps"]}]})");
    // The walk gives gold 1, silver 2, the child's implied class-default 3 and the top-level
    // class-default 4, so record 4 is the class that comes after the child level.
    ASSERT_EQ(resolve("p"), 0u) << err();
    // The policer keeps its 20 Mbps although the class's own shaper is 10 Mbps: it is neither
    // lowered to that shaper nor refused for exceeding it.
    EXPECT_EQ(rec(4).cir, kbps(20000));
    EXPECT_EQ(rec(4).shape_pir, kbps(10000));
}

} // namespace resolver_rules_test_local
} // namespace
