// Police action programming: the copy of a police action (result lists, colour classes, shared
// buckets, refresh rates) and the policer records of the class's traffic-manager block.
#include <gtest/gtest.h>

#include "agent/core/chkpt_tables.h"
#include "agent/stores/qos_mode_cfg.h"
#include "tests/policy/action_fixture.h"
#include "tests/support/scoped_global.h"

using namespace action_test;

namespace
{

// Tests police actions at two points: the copy walk, which turns a configured policy into police
// records and class flags, and qos_ea_paction_police, which turns a class's rates into policer
// parameters. Copy tests configure a policy, run walk and read police_rec and t. The programming
// step works on a class the walk has already filled, so PoliceStep copies first and then calls the
// step directly with its own rates, while a few tests run the whole walk instead. The catch-all
// values checked first return later for flow-key classes, where they take the place of the class's
// own rates.
TEST(CatchallPolice, StartUpValues)
{
    qos_ea_init_catchall_police_params();
    // The comparison covers the whole structure, so each field not set here must be zero at
    // start-up. The burst is 1 ms of the rate: 100000000 kbps is 12500000000 bytes a second, hence
    // 12500000 bytes.
    police_params want = {};
    want.tb_algo = 1;
    want.cir_kbps = want.pir_kbps = 100000000;
    want.bc_bytes = want.be_bytes = 12500000;
    EXPECT_EQ(memcmp(&catchall_police_params, &want, sizeof want), 0);
}

// ---- Copy --------------------------------------------------------------------------------------

TEST_F(ActionTest, PoliceResultListsKeepOneActionEach)
{
    configure(R"([{ "class": "a", "actions": [{ "police": { "rate": "50 mbps",
        "conform-action": ["set dscp 10"], "exceed-action": ["set cos 2"],
        "violate-action": ["drop"] } }] }])");
    ASSERT_EQ(walk(run::copy_only), 0u);
    const qos_ea_police_record &r = police_rec(0);
    EXPECT_EQ(t(0)->mqc_policy_flags, MQC_ACTION_POLICE);
    ASSERT_EQ(r.num_conform, 1u);
    EXPECT_EQ(r.conform[0].action, PLWKR_POLICE_MARK);
    EXPECT_EQ(r.conform[0].mark_type, PLWKR_SET_DSCP);
    EXPECT_EQ(r.conform[0].mark_value, 10u);
    ASSERT_EQ(r.num_exceed, 1u);
    EXPECT_EQ(r.exceed[0].mark_type, PLWKR_SET_COS);
    EXPECT_EQ(r.exceed[0].mark_value, 2u);
    ASSERT_EQ(r.num_violate, 1u);
    EXPECT_EQ(r.violate[0].action, PLWKR_POLICE_DROP);
    // A drop carries no marking, so its mark type stays zero.
    EXPECT_EQ(r.violate[0].mark_type, 0u);
    EXPECT_EQ(r.cir_pps, 0u);
    EXPECT_EQ(r.conform_color_type, 0u) << "colour-blind";
}

TEST_F(ActionTest, ThreeConformActionsFail)
{
    configure(R"([{ "class": "a", "actions": [{ "police": { "rate": "50 mbps",
        "conform-action": ["set dscp 10", "set cos 1", "transmit"] } }] }])");
    EXPECT_EQ(walk(run::copy_only), QOS_EA_ERR_INVALID);
    // The failure comes before the police bit is set, so the class does not look policed
    // afterwards.
    EXPECT_EQ(t(0)->mqc_policy_flags, 0);
}

TEST_F(ActionTest, PacketRatePolicerIsRecorded)
{
    configure(R"([{ "class": "a", "actions": ["police rate 1000 pps"] }])");
    ASSERT_EQ(walk(run::copy_only), 0u);
    // A flag rather than the rate: 1000 pps is recorded as 1.
    EXPECT_EQ(police_rec(0).cir_pps, 1u);
}

struct color_case {
    const char *name;
    // Spliced in directly after the rate member and its comma, so it must hold at least one member
    // and no trailing comma.
    const char *colors; // JSON members of the police object
    // When this is not 0 the copy must fail with it, and the fields below are not compared.
    qos_rc rc;
    uint32_t kind;
    uint8_t value;
    // Separate from the value, so that an absent exceed colour can be told from one whose value is
    // 0.
    uint32_t exceed_present;
    uint8_t exceed_value;
};

class PoliceColor : public ActionTest, public ::testing::WithParamInterface<color_case>
{
};

TEST_P(PoliceColor, Copy)
{
    const color_case &c = GetParam();
    configure(std::string(R"([{ "class": "a", "actions": [{ "police": { "rate": "50 mbps", )") +
              c.colors + "} }] }]");
    ASSERT_EQ(walk(run::copy_only), c.rc);
    if (c.rc)
        return;
    const qos_ea_police_record &r = police_rec(0);
    EXPECT_EQ(r.conform_color_type, c.kind);
    EXPECT_EQ(r.conform_color_value, c.value);
    EXPECT_EQ(r.exceed_color_present, c.exceed_present);
    EXPECT_EQ(r.exceed_color_value, c.exceed_value);
}

// A colour class is accepted with a single match of a permitted kind; the last row shows that the
// exceed class is held to this even when the conform class is good.
INSTANTIATE_TEST_SUITE_P(
    Classes, PoliceColor,
    ::testing::Values(
        color_case{"cos", R"("conform-color": "c-cos3")", 0, PLWKR_MATCH_COS, 3, 0, 0},
        color_case{"cos_then_prec", R"("conform-color": "c-cos3", "exceed-color": "c-prec")", 0,
                   PLWKR_MATCH_COS, 3, 1, 1},
        color_case{"dscp", R"("conform-color": "a")", 0, PLWKR_MATCH_DSCP, 1, 0, 0},
        color_case{"two_matches", R"("conform-color": "c-two")", QOS_EA_ERR_INVALID, 0, 0, 0, 0},
        color_case{"illegal_kind", R"("conform-color": "c-vlan")", QOS_EA_ERR_INVALID, 0, 0, 0, 0},
        color_case{"exceed_two_matches", R"("conform-color": "a", "exceed-color": "c-two")",
                   QOS_EA_ERR_INVALID, 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ActionTest, SharedBucketIsRecorded)
{
    // Class b names the bucket without giving a rate, which a reference is allowed to do.
    configure(R"([{ "class": "a", "actions": ["police rate 10 mbps bucket define shared-one"] },
                  { "class": "b", "actions": ["police bucket refer shared-one"] }])");
    ASSERT_EQ(walk(run::copy_only), 0u);
    EXPECT_EQ(t(0)->sbuck_type, PLWKR_SBUCK_DEFINES);
    EXPECT_STREQ(t(0)->sbuck_name, "shared-one");
    EXPECT_EQ(t(1)->sbuck_type, PLWKR_SBUCK_REFERS);
}

TEST_F(ActionTest, RefreshCopiesPoliceRatesInRecordOrder)
{
    configure(R"([{ "class": "a", "actions": [{ "police": { "rate": "50 mbps",
        "burst": "1500 bytes", "peak-rate": "80 mbps", "peak-burst": "3000 bytes" } }] },
                  { "class": "b", "actions": ["police rate 7 mbps"] }])");
    // Marks only class b as a flow-key class, so the refresh treats the two records differently.
    rate(1).valid_fields = QOS_RATE_VALID_FLOW_KEY;
    ASSERT_EQ(walk(run::copy_only, QOS_EA_COPY_MODE_REFRESH), 0u);
    const qos_ea_police_record &a = police_rec(0);
    EXPECT_EQ(a.catchall, 0u);
    // The value stays in its configured unit: 50 for 50 mbps, not 50000.
    EXPECT_EQ(a.cir.value, 50u);
    EXPECT_EQ(a.pir.value, 80u);
    EXPECT_EQ(a.bc.value, 1500u);
    EXPECT_EQ(a.be.value, 3000u);
    const qos_ea_police_record &b = police_rec(1);
    EXPECT_EQ(b.catchall, 1u);
    // For a flow-key class the main rates are the catch-all's, and the configured 7 mbps moves to
    // own_cir.
    EXPECT_EQ(b.cir.value, 100000000u);
    EXPECT_EQ(b.cir.unit, 6u);
    EXPECT_EQ(b.be.value, 12500000u);
    EXPECT_EQ(b.be.unit, 1u);
    EXPECT_EQ(b.own_cir.value, 7u);
}

// ---- Programming -------------------------------------------------------------------------------

// A policed class "a" (colour-aware when asked) copied and ready for the police step.
class PoliceStep : public ActionTest
{
  protected:
    // Leaves policer_type at 0, which the police step refuses, so each test has to choose a type
    // before calling it.
    void copy(bool color_aware)
    {
        configure(color_aware ? R"([{ "class": "a", "actions": [{ "police": { "rate": "50 mbps",
                            "conform-color": "c-cos3" } }] }])"
                              : R"([{ "class": "a", "actions": ["police rate 50 mbps"] }])");
        ASSERT_EQ(walk(run::copy_only), 0u);
        r_.valid_fields = QOS_RATE_VALID_POLICER;
        // Unit 6 goes with kbps and unit 1 with bytes, so the values are programmed unchanged. The
        // burst is 10 ms of the rate: 50000 kbps is 6250000 bytes a second, hence 62500 bytes.
        r_.cir = {50000, 6};
        r_.pir = {50000, 6};
        r_.bc = {62500, 1};
        r_.be = {62500, 1};
    }
    // Passed straight to the step, so a test can alter it between calls without repeating the
    // copy.
    per_class_rate r_ = {};
};

struct algo_case {
    const char *name;
    uint32_t policer_type;
    bool color_aware;
    // Copied into parent_coupled_parent, which makes the class the child of a coupled parent.
    uint32_t parent_coupled;
    qos_rc rc;
    uint32_t tb_algo;
    uint16_t police_flags; // bits 2-4
};

class PoliceAlgo : public PoliceStep, public ::testing::WithParamInterface<algo_case>
{
};

TEST_P(PoliceAlgo, SelectsAlgorithmAndStatisticsMode)
{
    const algo_case &c = GetParam();
    copy(c.color_aware);
    r_.policer_type = c.policer_type;
    t(0)->parent_coupled_parent = c.parent_coupled;
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), c.rc);
    if (c.rc)
        return;
    EXPECT_EQ(police(0).tb_algo, c.tb_algo);
    // The mask 0x1c keeps bits 2 to 4, so other police flags do not disturb the comparison.
    EXPECT_EQ(ci(0)->police_flags & 0x1c, c.police_flags);
    EXPECT_EQ(police(0).color_aware, c.color_aware ? 1 : 0);
    EXPECT_EQ(t(0)->policy_flags & POLICY_FLAG_COLOR_AWARE,
              c.color_aware ? POLICY_FLAG_COLOR_AWARE : 0);
    // One level, as the class has no policed parent above it.
    EXPECT_EQ(t(0)->police_levels, 1);
}

// Colour awareness moves types 1 and 3 to algorithm 4, but under a coupled parent they run 1 and 3
// instead and gain flag 0x10: 0x04 becomes 0x14 and 0x0c becomes 0x1c. Types 0 and 6 lie outside
// the accepted range of 1 to 5.
INSTANTIATE_TEST_SUITE_P(
    Types, PoliceAlgo,
    ::testing::Values(algo_case{"t1_blind", 1, false, 0, 0, 1, 0x04},
                      algo_case{"t1_aware", 1, true, 0, 0, 4, 0x04},
                      algo_case{"t1_aware_coupled_parent", 1, true, 1, 0, 1, 0x14},
                      algo_case{"t2", 2, false, 0, 0, 2, 0x08},
                      algo_case{"t3_aware", 3, true, 0, 0, 4, 0x0c},
                      algo_case{"t3_aware_coupled_parent", 3, true, 1, 0, 3, 0x1c},
                      algo_case{"t4", 4, false, 0, 0, 1, 0x04},
                      algo_case{"t5", 5, false, 0, 0, 5, 0x10},
                      algo_case{"none", 0, false, 0, QOS_EA_ERR_INVALID, 0, 0},
                      algo_case{"illegal", 6, false, 0, QOS_EA_ERR_INVALID, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PoliceStep, ProgramsRatesAndRateClass)
{
    struct {
        uint32_t cir, pir;
        // A rate of exactly 1500000 kbps is still low. In the last case only the peak rate,
        // 1500001, is above it, and that is enough to make the class high-rate.
        uint16_t bit;
    } cases[] = {{2000000, 2000000, POLICY_FLAG_POLICE_HIGH_RATE},
                 {1500000, 1500000, POLICY_FLAG_POLICE_LOW_RATE},
                 {1000, 1500001, POLICY_FLAG_POLICE_HIGH_RATE}};
    copy(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cir);
        // The step adds to the level count and the flags, so bits from the previous case would
        // otherwise spoil the exact comparison below.
        t(0)->police_levels = 0;
        t(0)->policy_flags = 0;
        memset(t(0)->tm_config + TM_CFG_PROG_BITS, 0, 4);
        r_.policer_type = QOS_POLICER_2R3C;
        r_.cir = {c.cir, 6};
        r_.pir = {c.pir, 6};
        r_.policer_pps = 1;
        ASSERT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), 0u);
        EXPECT_EQ(police(0).cir_kbps, c.cir);
        EXPECT_EQ(police(0).pir_kbps, c.pir);
        EXPECT_EQ(police(0).bc_bytes, 62500u);
        EXPECT_EQ(police(0).be_bytes, 62500u);
        EXPECT_EQ(police(0).pps, 1u);
        EXPECT_EQ(t(0)->policy_flags, c.bit);
        // The rate class sits at the same bit positions in the block as in policy_flags; 0x300
        // covers both bits, so a wrongly set second one is caught.
        EXPECT_EQ(cfg_u32(0, TM_CFG_PROG_BITS) & 0x300u, c.bit);
    }
}

TEST_F(PoliceStep, FlowKeyClassGetsTheCatchallFirst)
{
    copy(false);
    r_.valid_fields |= QOS_RATE_VALID_FLOW_KEY;
    r_.policer_type = QOS_POLICER_2R3C;
    r_.parent_policer = 1;
    ASSERT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), 0u);
    const police_params &first = police(0);
    EXPECT_EQ(first.cir_kbps, 100000000u);
    EXPECT_EQ(first.be_bytes, 12500000u);
    // The start-up catch-all has algorithm 1, so the 3 must come from the class's policer type.
    EXPECT_EQ(first.tb_algo, 3u) << "runs the class's algorithm";
    EXPECT_EQ(first.coupled, 1);
    EXPECT_EQ(cfg_u32(0, TM_CFG_SECOND_POLICE_PRESENT), 1u);
    const police_params &second = police(0, TM_CFG_POLICE_SECOND);
    EXPECT_EQ(second.cir_kbps, 50000u);
    EXPECT_EQ(second.tb_algo, 3u);
    EXPECT_EQ(second.coupled, 1);
    // The low-rate bit follows the class's own 50000 kbps; the catch-all's 100000000 would have
    // given the high-rate bit.
    EXPECT_EQ(t(0)->policy_flags, POLICY_FLAG_POLICE_LOW_RATE | POLICY_FLAG_COUPLED_PARENT);
}

TEST_F(PoliceStep, Refusals)
{
    copy(false);
    r_.policer_type = QOS_POLICER_1R2C;
    r_.valid_fields = 0;
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), QOS_EA_ERR_INVALID) << "rates invalid";

    r_.valid_fields = QOS_RATE_VALID_POLICER;
    // Three levels are the limit: starting from 3 the call is refused, while starting from 2 it
    // adds the last one.
    t(0)->police_levels = 3;
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), QOS_EA_ERR_INVALID)
        << "a fourth policing level";
    t(0)->police_levels = 2;
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), 0u) << "a third one";

    // The accepted call above raised the level and set flags, so both are cleared before the next
    // refusal is checked.
    t(0)->police_levels = 0;
    t(0)->policy_flags = 0;
    t(0)->parent_coupled_parent = 1;
    // Makes the class a coupled parent while it is already the child of one, a combination the
    // step rejects before writing flags.
    r_.parent_policer = 1;
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), QOS_EA_ERR_COUPLED_CHILD_PARENT);
    EXPECT_EQ(t(0)->policy_flags, 0) << "no police bits";
}

TEST_F(PoliceStep, CoupledChildTakesParentBytes)
{
    copy(false);
    r_.policer_type = QOS_POLICER_1R2C;
    r_.max_tx_rate_valid = 1;
    t(0)->parent_coupled_parent = 1;
    // The parent's properties are read from the child's own record, so the test sets them there
    // without building a parent class.
    t(0)->parent_ehip_policer = 1;
    ASSERT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), 0u);
    EXPECT_EQ(police(0).coupled, 1);
    EXPECT_EQ(police(0).parent_ehip, 1);
    EXPECT_EQ(police(0).max_tx_rate_valid, 1);
    EXPECT_EQ(ci(0)->police_flags & CLASS_POLICE_COUPLED_CHILD, CLASS_POLICE_COUPLED_CHILD);
    EXPECT_EQ(t(0)->policy_flags & POLICY_FLAG_COUPLED_CHILD, POLICY_FLAG_COUPLED_CHILD);
}

TEST_F(ActionTest, SharedBucketReferenceKeepsAlgorithmUnwritten)
{
    configure(R"([{ "class": "a", "actions": ["police bucket refer b1"] }])");
    rate(0).valid_fields = QOS_RATE_VALID_POLICER;
    rate(0).policer_type = QOS_POLICER_1R2C;
    ASSERT_EQ(walk(), 0u);
    // A reference leaves the algorithm and the two statistics bits in 0x0c at zero, even though a
    // valid policer type is supplied; the class is marked by the shared-policer flag instead.
    EXPECT_EQ(police(0).tb_algo, 0u);
    EXPECT_EQ(ci(0)->police_flags & 0x0c, 0);
    EXPECT_EQ(t(0)->policy_flags & POLICY_FLAG_SHARED_POLICER, POLICY_FLAG_SHARED_POLICER);
}

// A class without a policer of its own under a parent policer is programmed as a coupled child.
TEST_F(ActionTest, ChildUnderParentPolicerIsPoliced)
{
    configure(R"([{ "class": "a", "actions": ["police rate 50 mbps", "service-policy child"] }])",
              R"("child": { "classes": [{ "class": "b", "actions": [] }] })");
    per_class_rate &a = rate(0);
    a.valid_fields = QOS_RATE_VALID_POLICER;
    // This type is what sets ehip_policer on the parent, and parent_policer is what sets
    // coupled_parent; the child inherits both.
    a.policer_type = QOS_POLICER_CONFORM_AWARE_PARENT;
    a.parent_policer = 1;
    a.cir = {50000, 6};
    rate(1).policer_type = QOS_POLICER_UNDER_PARENT_POLICER;
    rate(2).policer_type = QOS_POLICER_UNDER_PARENT_POLICER;
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(t(0)->ehip_policer, 1u);
    EXPECT_EQ(t(0)->coupled_parent, 1u);
    // Class b has no actions configured, so this bit comes from its policer type under the parent,
    // not from the policy text.
    EXPECT_EQ(t(1)->mqc_policy_flags & MQC_ACTION_POLICE, MQC_ACTION_POLICE);
    EXPECT_EQ(t(1)->parent_coupled_parent, 1u);
    // The parent's level plus the child's own.
    EXPECT_EQ(t(1)->police_levels, 2);
    EXPECT_EQ(police(1).tb_algo, 5u);
    EXPECT_EQ(police(1).parent_ehip, 1);
    EXPECT_EQ(t(1)->policy_flags & POLICY_FLAG_COUPLED_CHILD, POLICY_FLAG_COUPLED_CHILD);
}

// A bundle member with the bundle aggregate policer mode asks the aggregate-policer table; its
// failure (here: no table) is the class's.
TEST_F(PoliceStep, BundleMemberAsksTheAggregatePolicerTable)
{
    copy(false);
    r_.policer_type = QOS_POLICER_1R2C;
    // The previous mode comes back when this object goes out of scope, also when an assertion ends
    // the test early.
    agent_test::scoped_global<uint32_t> mode(bundle_agg_policer_cfg, 1);
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), 0u) << "not a member";
    ifq_->bndl = 1;
    // Undoes what the successful call left, so the flags check at the end sees only the failing
    // one.
    t(0)->police_levels = 0;
    t(0)->policy_flags = 0;
    EXPECT_EQ(qos_ea_paction_police(ifq_.get(), ci(0), &r_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(t(0)->policy_flags, 0);
}

} // namespace
