// Verification of configured policies through the policy client library with the agent's four
// checks: the refusal of each rule, the accepted forms, the dual-policy type the checks learn and
// the rules of dual-policy pairs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_verify.h"
#include "common/intf_kind.h"
#include "platform/log/capture.h"
#include "tests/policy/verify_fixture.h"

namespace
{

// The interface a policy is verified on.
struct intf {
    // The defaults describe a main interface with an egress policy, so each helper below sets just
    // the fields in which its interface differs.
    uint16_t type = 30;
    uint16_t parent_type = 0;
    uint32_t attach_flags = 0;
    uint32_t main_intf = 1;
    // Reaches the verifier by two ways: verify() copies it to the context's subscriber_parent and
    // also raises bit 0x20 in the header's attach flags.
    uint8_t sub_parent = 0;
    uint32_t is_icl = 0;
    uint32_t cluster = 0;
    // The pair rules choose on this kind and not on `type`, so a helper for another kind of
    // interface has to set both.
    uint32_t mapped_ift = TSR_PM_MAPPED_IFT_MAIN;
    uint32_t caps = 1; // 0 ingress, 1 egress
};

// The attach flags stay 0, which makes this an L3 attachment. Wrapping the result in
// with_flags(..., 0x2) gives the L2 form: "set-cos" at ingress is refused with 0x4fe12a00 on the
// first and accepted on the second.
constexpr intf l3_subif(uint16_t parent_type, uint32_t caps)
{
    intf i;
    i.type = 25;
    i.parent_type = parent_type;
    i.main_intf = 0;
    i.mapped_ift = TSR_PM_MAPPED_IFT_SUB;
    i.caps = caps;
    return i;
}

// The subscriber itself, as opposed to the interface that carries subscribers, which sub_parent()
// builds. The two are refused with different codes: "shape-percent" gives 0x4fdf5400 here and
// 0x4fdf6c00 there.
constexpr intf subscriber(uint32_t caps)
{
    intf i;
    i.type = 65;
    i.main_intf = 0;
    i.mapped_ift = TSR_PM_MAPPED_IFT_SUBSCRIBER;
    i.caps = caps;
    return i;
}

// Keeps the main-interface defaults even for types such as 37, 78 or 84, so in those rows the type
// number is what sets the rule off.
constexpr intf of_type(uint16_t type, uint32_t caps = 1)
{
    intf i;
    i.type = type;
    i.caps = caps;
    return i;
}

// Replaces the flags instead of adding to them. The interface is taken by value, so the one passed
// in is unchanged.
constexpr intf with_flags(intf i, uint32_t attach_flags)
{
    i.attach_flags = attach_flags;
    return i;
}

// The header and context are members, not locals of verify(), because the context keeps a pointer
// to the header and tests read the context after the call has returned.
class ChecksTest : public verify_test::VerifyTest
{
  protected:
    void SetUp() override
    {
        verify_test::VerifyTest::SetUp();
        flow_qos_enabled = 1;
    }
    void TearDown() override
    {
        // The flow switch and the debug slots are globals, so a value left by one test would reach
        // the next one in the process. Restoring them here covers tests that end early on a
        // failure as well.
        flow_qos_enabled = 1;
        for (int slot : {QOS_EA_DBG_ERROR, QOS_EA_DBG_MISC, QOS_EA_DBG_CAPS})
            qos_ea_event_type[slot].enabled = 0;
        verify_test::VerifyTest::TearDown();
    }
    // Verifies `policy` on `i` as the caps add does; the context stays readable in ctx_.
    uint32_t verify(const char *policy, intf i, multi_policy_info *mpi = nullptr)
    {
        // Tests call verify() several times on one fixture, so whatever the last call left in the
        // header has to go first.
        std::memset(&hdr_, 0, sizeof(hdr_));
        hdr_.intf_type = i.type;
        hdr_.parent_intf_type = i.parent_type;
        // The bit is ORed in, so a case can combine its own attach flags with a subscriber parent.
        hdr_.attach_flags = i.attach_flags | (i.sub_parent ? 0x20 : 0);
        std::snprintf(hdr_.policy_name, sizeof(hdr_.policy_name), "%s", policy);
        // The checks record what they find in the context. Without this reset, the prio_above_3
        // set by "prio4" would still be 1 when the next policy is verified.
        ctx_ = {};
        ctx_.init_data = &hdr_;
        ctx_.main_intf = i.main_intf;
        ctx_.subscriber_parent = i.sub_parent;
        ctx_.cluster_link = i.cluster;
        ctx_.is_icl = i.is_icl;
        ctx_.mapped_ift = i.mapped_ift;
        // The direction goes in twice, here in the target and again as an argument of the call.
        // Both come from i.caps so that they can't disagree.
        qos_target target = {0, 0, 0x1000, i.caps, {}};
        // A null `mpi` verifies the policy on its own. With a non-null one, the verifier reads a
        // pair type already set in it, or writes back the type it learns. The cast is needed
        // because handle() returns a const pointer.
        return qos_ea_verify_policy(const_cast<void *>(handle(policy)), &ctx_, i.caps, &target,
                                    1000000, 0, 0, mpi);
    }
    qos_ea_init_data_hdr hdr_{};
    qos_ea_verify_ctx ctx_{};
};

struct check_case {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores, or GoogleTest rejects the suite.
    const char *name;
    const char *policy;
    intf i;
    // Set before the verification and overrides the engine type 3 that the fixture's SetUp chose.
    int engine;
    uint32_t code; // 0: accepted
};

// A main interface of type 30 whose header will carry 0x20, the bit for which the pair rules
// answer 0x4fad3400.
intf sub_parent()
{
    intf i;
    i.sub_parent = 1;
    return i;
}

// An egress L3 subinterface over type 30 with the ICL mark added; the mark is what separates it
// from l3_subif(30, 1).
intf icl()
{
    intf i = l3_subif(30, 1);
    i.is_icl = 1;
    return i;
}

intf cluster()
{
    intf i;
    i.cluster = 1;
    return i;
}

// Many rows come in twos that differ in one input, so the code can be put down to that input.
// "flow-only" is accepted on a subinterface over type 87 and refused with 0x4fd2ca00 over type 24;
// "tunnel-child" is refused on type 30 and accepted on 37. When adding a rule, add the nearest
// accepted form as well.
const check_case check_cases[] = {
    // flow matches
    {"flow_key_subif_over_87", "flow-only", l3_subif(87, 1), 3, 0},
    {"flow_key_subif_over_24", "flow-only", l3_subif(24, 1), 3, 0x4fd2ca00},
    {"flow_key_engine_1", "flow-only", of_type(87), 1, 0x4fd2c800},
    {"flow_key_l2_attachment", "flow-only", with_flags(of_type(87), 0x2), 3, 0x4fd2c600},
    {"flow_key_cluster_link", "flow-only", cluster(), 3, 0x4fd2fa00},
    {"cac_action_engine_1", "cac-only", of_type(87), 1, 0x4fd2c800},
    // marking
    {"set_cos_ingress_l3_subif", "set-cos", l3_subif(30, 0), 3, 0x4fe12a00},
    {"set_cos_ingress_l2_subif", "set-cos", with_flags(l3_subif(30, 0), 0x2), 3, 0},
    {"set_dei_ingress_l3_subif", "set-dei", l3_subif(30, 0), 3, 0x4fdf2600},
    {"police_sets_qos_group_egress", "police-qos-group", of_type(30), 3, 0x4fe12600},
    {"set_qos_group_egress_gre", "police-qos-group", of_type(78), 3, 0},
    {"set_exp_imposition_egress", "set-exp-imp", of_type(30), 3, 0x4fdf1600},
    {"set_tunnel_prec_egress", "tunnel-child", of_type(30), 3, 0x4fdf1e00},
    {"set_tunnel_prec_egress_bvi", "tunnel-child", of_type(37), 3, 0},
    {"set_cos_on_bvi", "set-cos", of_type(37), 3, 0x4fd29200},
    {"set_cos_on_pwhe", "set-cos", of_type(84), 3, 0x4fd2bc00},
    // priority
    {"priority_4_on_87", "prio4", of_type(87), 3, 0},
    {"priority_4_on_24", "prio4", of_type(24), 3, 0x4fad1600},
    // subscribers
    {"qlimit_ms_top_subscriber_egress", "qlimit-top", subscriber(1), 3, 0x4fdf5400},
    {"qlimit_ms_child_subscriber_egress", "qlimit-parent", subscriber(1), 3, 0},
    // percentages at the top have no rate to refer to on a subscriber (the ANCP rate or the
    // parent's reference is not one): refused, as on a subscriber parent
    {"police_percent_top_subscriber", "top-percent", subscriber(1), 3, 0x4fdf5400},
    {"shape_percent_top_subscriber", "shape-percent", subscriber(1), 3, 0x4fdf5400},
    {"shape_percent_top_subscriber_parent", "shape-percent", sub_parent(), 3, 0x4fdf6c00},
    {"queuing_subscriber_ingress", "qlimit-parent", subscriber(0), 3, 0x4fdf6e00},
    {"pps_police_subscriber", "pps", subscriber(1), 3, 0x4fdf7000},
    {"three_levels_subscriber", "plain-3level", subscriber(1), 3, 0x4fdf5000},
    {"root_match_2level_subscriber_egress", "root-match-2level", subscriber(1), 3, 0x4fdf5200},
    {"root_match_2level_subscriber_ingress", "root-match-2level", subscriber(0), 3, 0},
    {"sub_parent_root_match", "flat", sub_parent(), 3, 0x4fdf6800},
    {"sub_parent_root_priority", "prio-default", sub_parent(), 3, 0x4fd28400},
    // BVI, GRE tunnel, ICL, bundles
    {"queuing_on_bvi", "shape-only", of_type(37), 3, 0x4fd29000},
    {"cos_match_on_bvi", "cos-match", of_type(37), 3, 0x4fd29400},
    {"cos_match_on_pwhe", "cos-match", of_type(84), 3, 0x4fd2be00},
    {"top_police_percent_on_gre", "top-percent", of_type(78), 3, 0x4fd29600},
    {"root_match_on_icl", "flat", icl(), 3, 0x4fad0200},
    {"shaper_only_on_icl", "shape-only", icl(), 3, 0},
    {"encap_sequence_not_ml_bundle", "encap", of_type(30), 3, 0x4fdf1400},
    {"encap_sequence_ml_bundle", "encap", of_type(55), 3, 0},
    {"shared_bucket_engine_1", "bucket-refer", of_type(30), 1, 0x4fd2c200},
    // matches by direction
    {"discard_class_ingress", "disc-match", of_type(30, 0), 3, 0x4fe12000},
    {"discard_class_ingress_gre", "disc-match", of_type(78, 0), 3, 0},
    {"vpls_ingress_l3_subif", "vpls-any", l3_subif(30, 0), 3, 0x4fe12c00},
    {"vpls_ingress_main", "vpls-any", of_type(30, 0), 3, 0},
    {"vpls_egress", "vpls-any", of_type(30, 1), 3, 0x4fdf4600},
    {"mac_egress_l3_subif", "mac-match", l3_subif(30, 1), 3, 0x4fd29a00},
    {"mac_egress_gre", "mac-match", of_type(78, 1), 3, 12},
    {"flat_policy_egress", "flat", of_type(30), 3, 0},
};

// Every row runs as a test of its own with its own SetUp and TearDown, so an engine type set by
// one row does not carry over to the next.
class CheckRefusal : public ChecksTest, public ::testing::WithParamInterface<check_case>
{
};

TEST_P(CheckRefusal, Code)
{
    const check_case &c = GetParam();
    qos_engine_set_type(c.engine);
    EXPECT_EQ(verify(c.policy, c.i), c.code);
}

// Names the tests after their rows, as in Rules/CheckRefusal.Code/flow_key_engine_1, so one rule
// can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Rules, CheckRefusal, ::testing::ValuesIn(check_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct text_case {
    const char *name;
    const char *policy;
    intf i;
    const char *text; // the end of the "error" debug line: the answering function and the text
};

// The texts begin with the name of the function that answers, so renaming a check breaks these
// rows even if its behaviour stays the same. The "bvi_match" text also contains the policy name
// and interface type taken from the header. Exact codes for the same combinations stand in
// check_cases.
const text_case text_cases[] = {
    {"encap_sequence", "encap", of_type(30),
     "qos_ea_check_action_type - encap-sequence action supported only on ML bundles"},
    {"bvi_queuing", "shape-only", of_type(37),
     "qos_ea_check_action_type - No queueing actions are supported in BVI or GRE Tunnel "
     "interfaces"},
    {"bvi_match", "cos-match", of_type(37),
     "qos_ea_check_match_type - policy_name cos-match intf_type 37 match_type 27"},
    {"priority_above_3", "prio4", of_type(24),
     "qos_ea_check_action_type - priority_level 4 not supported on intf_type 24"},
    {"subscriber_levels", "plain-3level", subscriber(1),
     "qos_ea_check_match_type - Only flat or 2 level HQoS policy supported on subscribers and "
     "subscriber-parent-interfaces(egress only)"},
    {"subscriber_root_units", "qlimit-top", subscriber(1),
     "qos_ea_check_action_type - percent or time-based units are not supported at root level "
     "in policies on subscriber or "
     "subscriber-parent interfaces"},
    {"subscriber_root_class", "root-match-2level", subscriber(1),
     "qos_ea_verify_policy - Only class-default supported at root-level in 2-level policy "
     "attached to subscriber "
     "interfaces"},
    {"icl_root_match", "flat", icl(),
     "qos_ea_check_match_type - Only port shaper policy supported onL2 Fab ICL"},
};

class CheckText : public ChecksTest, public ::testing::WithParamInterface<text_case>
{
};

TEST_P(CheckText, ErrorLine)
{
    const text_case &c = GetParam();
    // The slot must be on before the verification, since the line is looked for in the debug
    // output that the verification produces.
    qos_ea_event_type[QOS_EA_DBG_ERROR].enabled = 1;
    plat::log_clear();
    EXPECT_NE(verify(c.policy, c.i), 0u);
    bool found = false;
    // The text is compared with the end of the line, so any prefix is accepted. The length is
    // tested first: on a shorter line the subtraction would wrap round and compare() would throw.
    for (const std::string &line : plat::log_lines("debug"))
        found |= line.size() >= std::strlen(c.text) &&
                 line.compare(line.size() - std::strlen(c.text), std::string::npos, c.text) == 0;
    EXPECT_TRUE(found) << c.text << "\n" << ::testing::PrintToString(plat::log_lines("debug"));
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckText, ::testing::ValuesIn(text_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same interface on engine type 1 is refused with 0x4fd2c800, so the different code here shows
// that the switch answered and not the engine rule.
TEST_F(ChecksTest, FlowQosSwitchedOff)
{
    flow_qos_enabled = 0;
    EXPECT_EQ(verify("flow-only", of_type(87)), 0x4fd2fc00u);
}

TEST_F(ChecksTest, VlanMatchFollowsTheEngine)
{
    // The second card() call rewrites the whole card document. The changed answer within one test
    // shows that the setting is not fixed at SetUp.
    card(0x3d0, {{"vlan_match", "none"}});
    EXPECT_EQ(verify("vlan-match", of_type(30, 0)), 0x4fd28200u);
    card(0x3d0, {{"vlan_match", "all"}});
    EXPECT_EQ(verify("vlan-match", of_type(30, 0)), 0u);
}

TEST_F(ChecksTest, CardWithoutIngressQueuing)
{
    // The same shaper is tried both ways on this card, so the refusal is tied to the ingress
    // direction and not to the policy or the card as such.
    card(0x3e0);
    EXPECT_EQ(verify("shape-only", of_type(30, 0)), 0x4fdf4a00u);
    EXPECT_EQ(verify("shape-only", of_type(30, 1)), 0u);
}

TEST_F(ChecksTest, RecordsPolicyShape)
{
    // One level whose class is "voice" with priority level 4, so the three fields are set by the
    // root policy alone.
    EXPECT_EQ(verify("prio4", of_type(87)), 0u);
    EXPECT_EQ(ctx_.prio_above_3, 1u);
    EXPECT_EQ(ctx_.non_cd_at_root, 1u);
    EXPECT_EQ(ctx_.max_hier_levels, 1u);
    // The child "leaf" has the class "voice", yet non_cd_at_root is 0: classes below the root do
    // not count. Parent and child make two levels. The 0 in prio_above_3 also shows that nothing
    // is left from "prio4".
    EXPECT_EQ(verify("default-parent", of_type(30)), 0u);
    EXPECT_EQ(ctx_.non_cd_at_root, 0u);
    EXPECT_EQ(ctx_.max_hier_levels, 2u);
    EXPECT_EQ(ctx_.prio_above_3, 0u);
    EXPECT_EQ(verify("leaf", of_type(30)), 0u);
    EXPECT_EQ(ctx_.bw_at_root, 1u);
}

// A policy whose first class matches the traffic class is a queuing policy of a pair: the caller
// learns it and the policy is verified again as such.
TEST_F(ChecksTest, LearnsQueuingPolicy)
{
    // Zeroed means that no pair type is known yet, which is the state from which the checks learn
    // one.
    multi_policy_info mpi{};
    EXPECT_EQ(verify("tc-queuing", of_type(30), &mpi), 0u);
    EXPECT_EQ(mpi.policy_type, 1u);
    EXPECT_EQ(mpi.seq_id, 2u);
    EXPECT_EQ(mpi.learned, 1u);
    EXPECT_STREQ(mpi.policy_name, "tc-queuing");
    // The request for a type is settled by the time the call returns, so a caller does not find it
    // still pending.
    EXPECT_EQ(ctx_.needs_seq_type, 0u);

    // Needed before the next policy: a type and sequence left in place would be taken as given,
    // the way PairRules passes them in, and nothing would be learned.
    mpi = {};
    // "tc-mark" matches dscp and sets the traffic class, so it is learned as the classification
    // half, sequence 1, where matching the traffic class gave 2.
    EXPECT_EQ(verify("tc-mark", of_type(30), &mpi), 0u);
    EXPECT_EQ(mpi.seq_id, 1u);

    mpi = {};
    // The refusal is the ingress rule for pairs. `learned` is 1 all the same, because the type is
    // found before that rule can apply; a caller must not read it as a sign of success.
    EXPECT_EQ(verify("tc-queuing", of_type(30, 0), &mpi), 0x4fad2c00u);
    EXPECT_EQ(mpi.learned, 1u);
}

struct pair_case {
    const char *name;
    const char *policy;
    uint32_t seq_id;
    uint32_t code;
};

// Sequence 2 is the queuing half and 1 the classification half. "tc-queuing" and "tc-mark" are
// tried as both, and each is accepted in just one role. "flat" and "tc-mark" both match dscp and
// get the same code as queuing policies.
const pair_case pair_cases[] = {
    {"queuing_other_match", "flat", 2, 0x4fad1e00},
    {"queuing_non_queuing_action", "tc-mark", 2, 0x4fad1e00},
    {"queuing_shaper", "tc-queuing", 2, 0},
    {"classification_tc_match", "tc-queuing", 1, 0x4fad2000},
    {"classification_flow_key", "flow-only", 1, QOS_EA_ERR_INVALID},
    {"classification_queuing_action", "shape-only", 1, 0x4fad2600},
    {"classification_marking", "tc-mark", 1, 0},
};

class PairRules : public ChecksTest, public ::testing::WithParamInterface<pair_case>
{
};

TEST_P(PairRules, Code)
{
    const pair_case &c = GetParam();
    multi_policy_info mpi{};
    // Filling in type and sequence beforehand skips the learning, so the rules of the chosen half
    // are applied even to a policy that would have been learned as the other.
    mpi.policy_type = 1;
    mpi.seq_id = c.seq_id;
    EXPECT_EQ(verify(c.policy, of_type(30), &mpi), c.code);
}

INSTANTIATE_TEST_SUITE_P(Rules, PairRules, ::testing::ValuesIn(pair_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// One attachment for the pair rules checked before the library: the interface kind, direction,
// instance, attach flags and accounting type, and the code expected back.
struct pair_row {
    uint32_t mapped_ift, dir;
    const char *instance;
    uint32_t attach_flags, acct;
    uint32_t code;
};

// Calls the pair rules directly, with no policy handle, so the result depends on the row alone.
// The header is a local that the context points to, which is enough because both are used just for
// this call.
uint32_t apply_pair_config(const pair_row &r)
{
    qos_ea_init_data_hdr hdr{};
    std::strcpy(hdr.instance_name, r.instance);
    hdr.attach_flags = r.attach_flags;
    hdr.acct_type = r.acct;
    qos_ea_verify_ctx ctx{};
    ctx.init_data = &hdr;
    ctx.mapped_ift = r.mapped_ift;
    return qos_ea_verify_multi_policy_apply_config(&ctx, r.dir);
}

TEST_F(ChecksTest, PairRefusedBeforeTheLibrary)
{
    // Each refused row breaks a single rule and the last breaks none, so a wrong code points to
    // one rule. Bits 0x80 and 0x20 of the attach flags belong to two different rules.
    const pair_row rows[] = {
        {TSR_PM_MAPPED_IFT_SUBSCRIBER, 1, "", 0, 0, 0x4fad2a00},
        {TSR_PM_MAPPED_IFT_MAIN, 0, "", 0, 0, 0x4fad2c00},
        {TSR_PM_MAPPED_IFT_SUB, 1, "spi1", 0, 0, 0x4fad2e00},
        {TSR_PM_MAPPED_IFT_BUNDLE, 1, "", 0x80, 0, 0x4fad3000},
        {TSR_PM_MAPPED_IFT_BUNDLE_SUB, 1, "", 0, 2, 0x4fad3200},
        {TSR_PM_MAPPED_IFT_MAIN, 1, "", 0x20, 0, 0x4fad3400},
        {TSR_PM_MAPPED_IFT_MAIN, 1, "", 0, 0, 0},
    };
    for (const pair_row &r : rows) {
        EXPECT_EQ(apply_pair_config(r), r.code) << r.mapped_ift;
    }
    // A context without a header gets the same answer as no context at all.
    qos_ea_verify_ctx empty{};
    EXPECT_EQ(qos_ea_verify_multi_policy_apply_config(&empty, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_verify_multi_policy_apply_config(nullptr, 1), QOS_EA_ERR_INVALID);
}

// The pair rules are tried in their order: each row breaks its own rule and every later one,
// and only its own code comes back.
TEST_F(ChecksTest, PairRulesApplyInOrder)
{
    // The first row breaks six rules at once, and every following row mends the one just reported.
    // The flags 0xa0 are 0x80 and 0x20 together; the last row keeps 0x20, so the accounting rule
    // is shown to come before the 0x20 rule. That final rule has no later one to compete with and
    // is covered by the test above.
    const pair_row rows[] = {
        {TSR_PM_MAPPED_IFT_PWHE, 0, "spi1", 0xa0, 2, 0x4fad2a00},
        {TSR_PM_MAPPED_IFT_MAIN, 0, "spi1", 0xa0, 2, 0x4fad2c00},
        {TSR_PM_MAPPED_IFT_MAIN, 1, "spi1", 0xa0, 2, 0x4fad2e00},
        {TSR_PM_MAPPED_IFT_MAIN, 1, "", 0xa0, 2, 0x4fad3000},
        {TSR_PM_MAPPED_IFT_MAIN, 1, "", 0x20, 2, 0x4fad3200},
    };
    for (const pair_row &r : rows) {
        EXPECT_EQ(apply_pair_config(r), r.code) << std::hex << r.code;
    }
}

// The verify flags the library is handed follow the interface type and the aggregate bundle
// mode; a policy learned to be one of a pair is verified a second time.
TEST_F(ChecksTest, VerifyFlagsAndSecondVerification)
{
    qos_ea_event_type[QOS_EA_DBG_CAPS].enabled = 1;
    // Reads the log at the time of the call and cuts off what precedes the flags. Clearing the log
    // before each verification therefore limits the result to that verification.
    auto flag_lines = [] {
        std::vector<std::string> out;
        for (const std::string &line : plat::log_lines("debug"))
            if (line.find("verify_flags:") != std::string::npos)
                out.push_back(line.substr(line.find("verify_flags:")));
        return out;
    };
    plat::log_clear();
    EXPECT_EQ(verify("flat", of_type(30)), 0u);
    // 3090 is 2048 + 1024 + 16 + 2. The 2066 expected for type 37 below lacks the 1024, so the two
    // interfaces differ in the single bit 0x400.
    EXPECT_EQ(flag_lines(), std::vector<std::string>{"verify_flags: 3090"}); // 0xC12
    plat::log_clear();
    EXPECT_EQ(verify("mark-child", of_type(37)), 0u);
    EXPECT_EQ(flag_lines(), std::vector<std::string>{"verify_flags: 2066"}); // 0x812

    multi_policy_info mpi{};
    plat::log_clear();
    EXPECT_EQ(verify("tc-queuing", of_type(30), &mpi), 0u);
    // One line for each pass through the library: the pass that learns the type, and the repeat
    // made with the type known.
    EXPECT_EQ(flag_lines().size(), 2u);
}

// The checks are called without the library, so what they return and what they put in `code` can
// be seen apart. A refusal returns 1 and writes its reason to `code`.
TEST_F(ChecksTest, CallbacksDirectly)
{
    qos_ea_init_data_hdr hdr{};
    hdr.intf_type = 30;
    qos_ea_verify_ctx ctx{};
    qos_client_bw_info out = {1000, 4, 0, 1};
    uint32_t code = 0, set_type = PLWKR_SET_DSCP;
    // Without a header every check answers 22.
    EXPECT_EQ(qos_ea_check_match_type(nullptr, &out, 0, PLWKR_MATCH_ANY, 0, 0, &code, &ctx), 22u);
    EXPECT_EQ(qos_ea_check_action_type(nullptr, &out, 0, 45, 0, nullptr, &code, &ctx), 22u);
    EXPECT_EQ(qos_ea_check_mark_type(nullptr, &out, 0, &set_type, &code, &ctx), 22u);
    ctx.init_data = &hdr;
    // Marking in a queuing policy.
    ctx.policy_type = 1;
    ctx.seq_id = 2;
    EXPECT_EQ(qos_ea_check_mark_type(nullptr, &out, 0, &set_type, &code, &ctx), 1u);
    EXPECT_EQ(code, 0x4fad2200u);
    // A police result action that marks goes through the mark check; others pass.
    ctx.policy_type = 0;
    // The first word is the police result and the second the kind of mark. `transmit` has the same
    // second word and still passes with 2, so the first word decides whether the mark check is
    // consulted.
    const uint32_t mark_qos_group[4] = {PLWKR_POLICE_MARK, PLWKR_SET_QOS_GROUP, 1, 0};
    const uint32_t transmit[4] = {PLWKR_POLICE_TRANSMIT, PLWKR_SET_QOS_GROUP, 0, 0};
    code = 0;
    EXPECT_EQ(qos_ea_check_police_action_type(nullptr, &out, 0, 1, mark_qos_group, &code, &ctx),
              1u);
    // The code that the "police_sets_qos_group_egress" row gets through the library, here from the
    // callback alone.
    EXPECT_EQ(code, 0x4fe12600u);
    EXPECT_EQ(qos_ea_check_police_action_type(nullptr, &out, 0, 1, transmit, &code, &ctx), 2u);
}

TEST_F(ChecksTest, NoHeaderIsRefusedWith22)
{
    // "flat" is accepted on an ordinary interface, so the 22 comes from the missing header and not
    // from the policy.
    qos_ea_verify_ctx ctx{};
    qos_target target = {0, 0, 0x1000, 1, {}};
    EXPECT_EQ(qos_ea_verify_policy(const_cast<void *>(handle("flat")), &ctx, 1, &target, 1000, 0, 0,
                                   nullptr),
              22u);
}

// The header's policy name fills all 64 bytes without a terminator: what the agent copies and
// prints of it stops after the name.
TEST_F(ChecksTest, UnterminatedPolicyNameIsBounded)
{
    for (int slot : {QOS_EA_DBG_ERROR, QOS_EA_DBG_MISC, QOS_EA_DBG_CAPS})
        qos_ea_event_type[slot].enabled = 1;
    plat::log_clear();
    multi_policy_info mpi{};
    // The header is filled by hand because verify() writes the name with snprintf, which would
    // always terminate it.
    std::memset(&hdr_, 0, sizeof(hdr_));
    hdr_.intf_type = 30;
    std::memset(hdr_.policy_name, 'x', sizeof(hdr_.policy_name));
    // Serves two ends: on a subinterface it triggers the shared-instance refusal, and it marks an
    // overrun, since a print that ran on from the name into this field would contain "xspi".
    std::strcpy(hdr_.instance_name, "spi");
    ctx_ = {};
    ctx_.init_data = &hdr_;
    ctx_.mapped_ift = TSR_PM_MAPPED_IFT_SUB;
    qos_target target = {0, 0, 0x1000, 1, {}};
    // Learned as a queuing policy, then refused on the shared instance.
    EXPECT_EQ(qos_ea_verify_policy(const_cast<void *>(handle("tc-queuing")), &ctx_, 1, &target,
                                   1000, 0, 0, &mpi),
              0x4fad2e00u);
    // The copy gives up the last character to make room for its terminator, whereas the printed
    // failure line below is expected to show all 64.
    EXPECT_EQ(std::string(mpi.policy_name), std::string(63, 'x'));

    std::memset(&mpi, 0, sizeof(mpi));
    // The failure is produced once with an empty instance name and once with "spi", so the bounded
    // print is tried with both contents.
    hdr_.instance_name[0] = '\0';
    hdr_.intf_type = 24;
    ctx_ = {};
    ctx_.init_data = &hdr_;
    EXPECT_EQ(qos_ea_verify_policy(const_cast<void *>(handle("prio4")), &ctx_, 1, &target, 1000, 0,
                                   0, nullptr),
              0x4fad1600u);
    std::strcpy(hdr_.instance_name, "spi");
    ctx_ = {};
    ctx_.init_data = &hdr_;
    EXPECT_EQ(qos_ea_verify_policy(const_cast<void *>(handle("prio4")), &ctx_, 1, &target, 1000, 0,
                                   0, nullptr),
              0x4fad1600u);
    bool failure_printed = false;
    // The log was cleared once at the top, so this goes over the output of all three
    // verifications. No line may contain the overrun, while one line with the full name is enough.
    for (const std::string &line : plat::log_lines("debug")) {
        EXPECT_EQ(line.find("xspi"), std::string::npos) << line;
        failure_printed |= line.find("qos_client_verify_policy failed") != std::string::npos &&
                           line.find(std::string(64, 'x')) != std::string::npos;
    }
    EXPECT_TRUE(failure_printed);
    bool syslog = false;
    for (const std::string &line : plat::log_lines("syslog"))
        syslog |= line.find("QOS_EA_VERIFY") != std::string::npos;
    EXPECT_TRUE(syslog);
}

} // namespace
