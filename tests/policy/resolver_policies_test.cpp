// The rate resolver over realistic policies, checked field by field: a flat 8-class policy on a
// 10G port, a parent shaper over a child of priority, percent and ratio classes on a
// sub-interface, a four-level policy, and a policy on the members of a 40G bundle of 10G ports.
#include "tests/policy/resolver_policies.h"

namespace
{
namespace resolver_policies_test_local
{

using resolver_test::resolve_args;
using resolver_test::ResolverPolicyTest;

constexpr rate_param kbps(uint32_t v)
{
    return {v, QOS_RATE_UNIT_KBPS};
}
constexpr rate_param NO_SHAPER = {QOS_RATE_UNLIMITED, QOS_RATE_UNIT_KBPS};
constexpr rate_param NO_SHAPER_BURST = {QOS_RATE_UNLIMITED, QOS_RATE_UNIT_KBYTES};

class ResolverPolicies : public ResolverPolicyTest
{
};

TEST_F(ResolverPolicies, Flat8ClassesOnA10GPort)
{
    resolve_args a;
    a.intf_kbps = 10000000;
    ASSERT_EQ(resolve("flat-8", a), 0u) << err();
    EXPECT_EQ(rates_, records());
    EXPECT_EQ(info_.num_cl, 8u);
    EXPECT_EQ(info_.max_hierarchy, 1u);
    EXPECT_EQ(info_.mqc_level_depth, 1u);
    EXPECT_EQ(info_.scaled, 0u);
    EXPECT_EQ(info_.scale_factor, 1.0f);
    EXPECT_EQ(l1_.one_level + l1_.multi_level, 0u);
    EXPECT_EQ(rec(0).valid_fields, 0u);

    // Voice: strict priority in a queue of its own at its policer's rate.
    const per_class_rate &voice = rec(1);
    EXPECT_EQ(voice.valid_fields, QOS_RATE_VALID_POLICER | QOS_RATE_VALID_QUEUE |
                                      QOS_RATE_VALID_PRIO_QLIMIT | QOS_RATE_VALID_PRIO_OWN_QUEUE);
    EXPECT_EQ(voice.policer_type, QOS_POLICER_1R2C);
    EXPECT_EQ(voice.cir, kbps(1000000));
    EXPECT_EQ(voice.bc, (rate_param{12500000, QOS_RATE_UNIT_BYTES})); // 100 ms
    EXPECT_EQ(voice.queue, TYPE_NEW);
    EXPECT_EQ(voice.prio_rate, kbps(1000000));
    EXPECT_EQ(voice.queue_len, (rate_param{2500000, QOS_RATE_UNIT_BYTES})); // 20 ms at 1 Gbps
    EXPECT_EQ(voice.q_level, 0u);
    EXPECT_EQ(voice.service_mode, 1u);

    // Video: 2 Gbps guaranteed; 10 G less 4.1 G of bandwidth and 1 G of priority is shared by
    // the seven queues without priority, one part each.
    const per_class_rate &video = rec(2);
    EXPECT_EQ(video.valid_fields, QOS_RATE_VALID_MIN_BW_ACTION | QOS_RATE_VALID_MIN_BW |
                                      QOS_RATE_VALID_QUEUE | QOS_RATE_VALID_QUEUE_WRED_QLIMIT |
                                      QOS_RATE_VALID_PRIO_QLIMIT);
    EXPECT_EQ(video.min_bw, kbps(2000000));
    EXPECT_EQ(video.bw, kbps(2000000));
    EXPECT_EQ(video.queue, TYPE_NEW);
    EXPECT_EQ(video.queue_len, (rate_param{50, QOS_RATE_UNIT_MS}));
    EXPECT_EQ(video.shape_pir, NO_SHAPER);
    EXPECT_EQ(video.shape_be, NO_SHAPER_BURST);
    EXPECT_EQ(video.parent_bw, kbps(10000000));
    EXPECT_EQ(video.level_min_bw_sum, (rate_param{4100000, 0}));
    EXPECT_EQ(video.level_min_bw, 0u); // scavenger and class-default have none
    EXPECT_EQ(video.level_max_bw, 2000000u);
    EXPECT_EQ(video.level_min_bw_rem, 1u);
    EXPECT_EQ(video.level_max_bw_rem, 1u);
    EXPECT_EQ(video.bw_rem, (rate_param{1, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(video.default_wfq_bw_rem, 1u);
    EXPECT_EQ(video.parent_bw_rem, (rate_param{7, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(video.bw_rem_avail, kbps(4900000));
    EXPECT_EQ(video.service_rate_3p, kbps(2700000)); // 2 G + 4.9 G / 7
    EXPECT_EQ(video.service_rate_2p, kbps(4390243)); // 2 G + 4.9 G x 2 / 4.1
    EXPECT_EQ(video.prio_rate.unit, 0u);

    // Scavenger: shaped, its service rates bounded by the shaper.
    const per_class_rate &scav = rec(7);
    EXPECT_EQ(scav.valid_fields, QOS_RATE_VALID_SHAPER | QOS_RATE_VALID_MIN_BW |
                                     QOS_RATE_VALID_QUEUE | QOS_RATE_VALID_PRIO_QLIMIT);
    EXPECT_EQ(scav.shape_pir, kbps(100000));
    EXPECT_EQ(scav.shape_be, (rate_param{12500, QOS_RATE_UNIT_BYTES})); // 1 ms
    EXPECT_EQ(scav.shape_be_default, 1u);
    EXPECT_EQ(scav.service_rate_3p, kbps(100000));
    EXPECT_EQ(scav.service_rate_2p, kbps(500000)); // no bandwidth: a twentieth of the port

    // Class-default: the level's default queue with a fair share.
    const per_class_rate &def = rec(8);
    EXPECT_EQ(def.queue, TYPE_NEW);
    EXPECT_EQ(def.shape_pir, NO_SHAPER);
    EXPECT_EQ(def.service_rate_3p, kbps(700000));
    EXPECT_EQ(def.queue_len, (rate_param{20, QOS_RATE_UNIT_MS}));
}

TEST_F(ResolverPolicies, ParentShaperOverPriorityPercentAndRatioClassesOnASubInterface)
{
    resolve_args a;
    a.intf_kbps = 1000000;
    ASSERT_EQ(resolve("edge-parent", a), 0u) << err();
    EXPECT_EQ(info_.num_cl, 5u);
    EXPECT_EQ(info_.max_hierarchy, 2u);
    EXPECT_EQ(info_.mqc_level_depth, 2u);
    EXPECT_EQ(rec(0).valid_fields, QOS_RATE_VALID_SINGLE_TOP_CLASS);
    // The single top class only shapes: it is the L1 shaper of a two-level policy.
    EXPECT_EQ(l1_.one_level, 0u);
    EXPECT_EQ(l1_.multi_level, 1u);

    const per_class_rate &parent = rec(1);
    EXPECT_EQ(parent.valid_fields, QOS_RATE_VALID_SHAPER | QOS_RATE_VALID_MIN_BW |
                                       QOS_RATE_VALID_CHILD_QUEUES | QOS_RATE_VALID_QUEUE |
                                       QOS_RATE_VALID_PRIO_QLIMIT);
    EXPECT_EQ(parent.shape_pir, kbps(500000));
    EXPECT_EQ(parent.shape_be, (rate_param{62500, QOS_RATE_UNIT_BYTES}));
    EXPECT_EQ(parent.shape_cir, kbps(150000)); // the children's minimum bandwidths
    EXPECT_EQ(parent.queue, TYPE_NEW);
    EXPECT_EQ(parent.q_level, 0u);
    EXPECT_EQ(parent.service_rate_3p, kbps(500000));
    EXPECT_EQ(parent.service_rate_2p, kbps(500000));

    const per_class_rate &voice = rec(2);
    EXPECT_EQ(voice.cir, kbps(100000)); // 20 percent of the parent's shaper
    EXPECT_EQ(voice.bc, (rate_param{125000, QOS_RATE_UNIT_BYTES}));
    EXPECT_EQ(voice.queue, TYPE_NEW);
    EXPECT_EQ(voice.prio_rate, kbps(100000));
    EXPECT_EQ(voice.queue_len, (rate_param{250000, QOS_RATE_UNIT_BYTES}));
    EXPECT_EQ(voice.q_level, 1u);
    EXPECT_EQ(voice.service_mode, 3u);

    // 500 M less 150 M of bandwidth and 100 M of priority leaves 250 M to share in 1 + 3 + 1
    // parts.
    const per_class_rate &video = rec(3);
    EXPECT_EQ(video.min_bw, kbps(150000));
    EXPECT_EQ(video.parent_bw, kbps(500000));
    EXPECT_EQ(video.level_min_bw_sum, (rate_param{150000, 0}));
    EXPECT_EQ(video.level_min_bw, 0u);
    EXPECT_EQ(video.level_max_bw, 150000u);
    EXPECT_EQ(video.level_min_bw_rem, 1u);
    EXPECT_EQ(video.level_max_bw_rem, 3u);
    EXPECT_EQ(video.bw_rem, (rate_param{1, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(video.default_wfq_bw_rem, 1u);
    EXPECT_EQ(video.parent_bw_rem, (rate_param{5, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(video.bw_rem_avail, kbps(250000));
    EXPECT_EQ(video.service_rate_3p, kbps(200000));
    EXPECT_EQ(video.service_rate_2p, (rate_param{0, 0})); // mode 3: none
    EXPECT_EQ(video.queue_len, (rate_param{50, QOS_RATE_UNIT_MS}));

    const per_class_rate &business = rec(4);
    EXPECT_EQ(business.policer_type, QOS_POLICER_2R3C);
    EXPECT_EQ(business.bw_rem_cfg, (rate_param{3, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(business.bw_rem, (rate_param{3, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(business.default_wfq_bw_rem, 0u);
    EXPECT_EQ(business.service_rate_3p, kbps(80000)); // 150 M of shares, held to its policer
    EXPECT_EQ(business.valid_fields, QOS_RATE_VALID_POLICER | QOS_RATE_VALID_MIN_BW |
                                         QOS_RATE_VALID_QUEUE | QOS_RATE_VALID_PRIO_QLIMIT);

    const per_class_rate &def = rec(5);
    EXPECT_EQ(def.bw_rem, (rate_param{1, QOS_RATE_UNIT_RATIO}));
    EXPECT_EQ(def.service_rate_3p, kbps(50000));
    EXPECT_EQ(def.valid_fields & QOS_RATE_VALID_QUEUE_WRED_QLIMIT,
              QOS_RATE_VALID_QUEUE_WRED_QLIMIT);
    EXPECT_EQ(info_.wred_configured, 1u);
    EXPECT_EQ(info_.prio_above_2, 0u);
}

TEST_F(ResolverPolicies, DeepPoliciesFailTheEndChecks)
{
    EXPECT_EQ(resolve("four-a"), 0x4fe13e00u);
    EXPECT_EQ(err(), "Policy: four-a has invalid max hierarchy: 4");
    EXPECT_EQ(rates_, nullptr);
    EXPECT_EQ(resolve("three-two-top"), 0x4fe11600u);
    EXPECT_EQ(err(), "3-rd level policy: three-two-top: 2 classes at the top of a three-level "
                     "policy, at most 1");
}

TEST_F(ResolverPolicies, BundleMemberOf40GOver10GScalesByFour)
{
    resolve_args a;
    a.intf_kbps = 10000000;
    a.bundle = kbps(40000000);
    a.port = kbps(10000000);
    ASSERT_EQ(resolve("bundle-flat", a), 0u) << err();
    EXPECT_EQ(info_.scaled, 1u);
    EXPECT_EQ(info_.scale_factor, 4.0f);

    const per_class_rate &voice = rec(1);
    EXPECT_EQ(voice.cir, kbps(500000));                              // 2 G over four members
    EXPECT_EQ(voice.bc, (rate_param{6250000, QOS_RATE_UNIT_BYTES})); // 100 ms at the scaled rate
    EXPECT_EQ(voice.prio_rate, kbps(500000));
    EXPECT_EQ(voice.queue_len, (rate_param{1250000, QOS_RATE_UNIT_BYTES}));

    const per_class_rate &video = rec(2);
    EXPECT_EQ(video.min_bw, kbps(2000000));
    EXPECT_EQ(video.bw_rem_avail, kbps(7500000)); // 10 G less 2 G and 0.5 G
    EXPECT_EQ(video.service_rate_3p, kbps(5750000));
    EXPECT_EQ(video.service_rate_2p, kbps(9500000));

    const per_class_rate &def = rec(3);
    EXPECT_EQ(def.shape_pir, kbps(1000000)); // 4 G over four members
    EXPECT_EQ(def.shape_be, (rate_param{125000, QOS_RATE_UNIT_BYTES}));
    EXPECT_EQ(def.service_rate_3p, kbps(1000000));
    EXPECT_EQ(def.service_rate_2p, kbps(500000));
}

} // namespace resolver_policies_test_local
} // namespace
