// Policy action processing: the copy step per action kind, marks, priority, queue types and the
// queuing path, service fragments and flow admission.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "tests/policy/action_fixture.h"
#include "tests/support/scoped_global.h"

using namespace action_test;

namespace
{

// One configured action line and what the copy step must record for it. The name becomes part of
// the test's name, so it must be unique and hold just letters, digits and underscores.
struct copy_case {
    const char *name;
    const char *action;
    uint16_t bit;
    void *tmp::*pointer; // the action's pointer in tmp, nullptr for none
};

class ActionCopy : public ActionTest, public ::testing::WithParamInterface<copy_case>
{
};

TEST_P(ActionCopy, SetsItsBitAndPointer)
{
    const copy_case &c = GetParam();
    configure(std::string(R"([{ "class": "a", "actions": [)") + c.action + "] }]");
    ASSERT_EQ(walk(run::copy_only), 0u);
    EXPECT_EQ(t(0)->mqc_policy_flags, c.bit);
    // The copy step leaves prio at 16 even for the priority row; turning a level into a prio is
    // left to the later processing.
    EXPECT_EQ(t(0)->prio, 16);
    if (c.pointer) {
        EXPECT_NE(t(0)->*c.pointer, nullptr);
    }
    EXPECT_EQ(t(1)->mqc_policy_flags, 0) << "class-default has no actions";
}

// Rows with nullptr are actions recorded by their bit without a pointer in tmp; the test skips the
// pointer check for them.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ActionCopy,
    ::testing::Values(
        copy_case{"set", R"("set cos 3")", MQC_ACTION_MARK, &tmp::mark_action},
        copy_case{"wred", R"("random-detect default")", MQC_ACTION_WRED, &tmp::wred_action},
        copy_case{"encap", R"("encap-sequence")", MQC_ACTION_ENCAP_SEQ, nullptr},
        copy_case{"priority", R"("priority level 2")", MQC_ACTION_PRIORITY, &tmp::priority_action},
        copy_case{"iphc", R"("compress header ip")", MQC_ACTION_IPHC, nullptr},
        copy_case{"bw_remaining", R"("bandwidth remaining ratio 3")", MQC_ACTION_BW_REMAINING,
                  &tmp::bw_remaining_action},
        copy_case{"bandwidth", R"("bandwidth 10 mbps")", MQC_ACTION_MIN_BW, &tmp::min_bw_action},
        copy_case{"queue_limit", R"("queue-limit 50000 bytes")", MQC_ACTION_QUEUE_LIMIT,
                  &tmp::q_limit_action},
        copy_case{"sfrag", R"("service-fragment gold")", MQC_ACTION_SFRAG, nullptr},
        copy_case{"police", R"("police rate 10 mbps")", MQC_ACTION_POLICE, &tmp::police_action},
        copy_case{"shape", R"("shape average 100 mbps")", MQC_ACTION_SHAPE, &tmp::shape_action},
        copy_case{"cac", R"("admission-control rate 10 mbps flow-rate 1 mbps")", MQC_ACTION_CAC,
                  &tmp::cac_action}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ActionTest, UnknownActionKindFailsAndLeavesNoBits)
{
    // The valid mark comes first, so the empty flags show that a failure also takes back a bit set
    // earlier in the same class.
    configure(R"([{ "class": "a", "actions": ["set cos 1", "drop"] }])");
    EXPECT_EQ(walk(), QOS_EA_ERR_INVALID);
    EXPECT_EQ(failed_idx_, 0);
    EXPECT_EQ(t(0)->mqc_policy_flags, 0);
}

TEST_F(ActionTest, ServiceFragmentRecordsRoleAndName)
{
    configure(R"([{ "class": "a", "actions": ["service-fragment gold"] },
                  { "class": "b", "actions": ["fragment silver"] }])");
    ASSERT_EQ(walk(run::copy_only), 0u);
    // Role 2 is a class that defines a fragment, role 1 one that refers to a fragment defined on
    // the parent interface.
    EXPECT_EQ(t(0)->sfrag_role, 2);
    EXPECT_STREQ(t(0)->sfrag_name, "gold");
    EXPECT_EQ(t(1)->sfrag_role, 1);
    EXPECT_STREQ(t(1)->sfrag_name, "silver");
}

TEST_F(ActionTest, RefreshCopiesShowFields)
{
    configure(R"([{ "class": "a", "actions": ["shape average 100 mbps", "queue-limit 60000 bytes",
                      "bandwidth 10 mbps",
                      "admission-control rate 10 mbps flow-rate 1 mbps idle-timeout 30"] }])");
    ASSERT_EQ(walk(run::copy_only, QOS_EA_COPY_MODE_REFRESH), 0u);
    // The show fields are 64-bit integers holding the bytes of a rate_param; memcpy reads them
    // back without breaking aliasing rules. The values stay as configured: 100 for 100 mbps, not
    // 100000 kbps.
    auto param = [](uint64_t v) {
        rate_param p;
        memcpy(&p, &v, sizeof p);
        return p;
    };
    EXPECT_EQ(param(t(0)->show_shape).value, 100u);
    EXPECT_EQ(param(t(0)->show_q_limit).value, 60000u);
    EXPECT_EQ(param(t(0)->show_q_limit).unit, 1u);
    EXPECT_EQ(param(t(0)->show_min_bw).value, 10u);
    EXPECT_EQ(param(t(0)->show_cac_rate).value, 10u);
    EXPECT_EQ(param(t(0)->show_cac_flow_rate).value, 1u);
    EXPECT_EQ(t(0)->show_cac_idle_timeout, 30);
    // A programming pass leaves the show fields alone.
    ASSERT_EQ(walk(run::copy_only), 0u);
    // walk() builds new class and tmp objects, so t(0) is no longer the one checked above: it
    // started zeroed, and the programming mode did not fill it.
    EXPECT_EQ(uint64_t(t(0)->show_shape), 0u); // a copy: the field is packed
}

// ---- Marks -------------------------------------------------------------------------------

TEST_F(ActionTest, TwoMarksAndTrafficClass)
{
    // Three set lines pass though a class may store two marks, because the traffic class goes to
    // fields of its own and takes no place in the mark record. The walk goes depth first, so a is
    // index 0 and its child b is 1.
    configure(R"([{ "class": "a", "actions": ["set cos 5", "set dscp 10", "set traffic-class 4",
                                              "service-policy child"] }])",
              R"("child": { "classes": [{ "class": "b", "actions": ["shape average 1 mbps"] }] })");
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(marks(0).count, 2u);
    EXPECT_EQ(marks(0).entries[0].type, PLWKR_SET_COS);
    EXPECT_EQ(marks(0).entries[0].value, 5u);
    EXPECT_EQ(marks(0).entries[1].type, PLWKR_SET_DSCP);
    EXPECT_EQ(marks(0).entries[1].value, 10u);
    EXPECT_EQ(t(0)->tc_mark_flag & 1, 1);
    EXPECT_EQ(t(0)->tc_mark_value, 4u);
    EXPECT_TRUE(t(0)->mqc_policy_flags & MQC_ACTION_MARK);
    EXPECT_TRUE(t(0)->policy_flags & POLICY_FLAG_MARK);
    EXPECT_EQ(cfg_u32(0, TM_CFG_PROG_BITS) & POLICY_FLAG_MARK, POLICY_FLAG_MARK);
    EXPECT_EQ(t(0)->mark_levels, 1);
    EXPECT_EQ(ci(0)->node_flags & CLASS_NODE_LEAF, 0) << "a class with a child policy";
    // The child inherits the traffic class and the mark level.
    EXPECT_EQ(t(1)->tc_mark_flag & 1, 1);
    EXPECT_EQ(t(1)->tc_mark_value, 4u);
    EXPECT_EQ(t(1)->mark_levels, 1);
}

TEST_F(ActionTest, OnlyTrafficClassStoresNoMark)
{
    configure(R"([{ "class": "a", "actions": ["set traffic-class 7"] }])");
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(marks(0).count, 0u);
    // The set line gives no mark to store, so both mark bits end clear and the class asks for no
    // mark programming.
    EXPECT_EQ(t(0)->mqc_policy_flags & MQC_ACTION_MARK, 0);
    EXPECT_EQ(t(0)->policy_flags & POLICY_FLAG_MARK, 0);
    EXPECT_EQ(t(0)->tc_mark_value, 7u);
}

TEST_F(ActionTest, ThirdMarkFails)
{
    configure(R"([{ "class": "a", "actions": ["set cos 5", "set dscp 10", "set qos-group 1"] }])");
    EXPECT_EQ(walk(), QOS_EA_ERR_INVALID);
    EXPECT_EQ(failed_idx_, 0);
}

TEST_F(ActionTest, MarksOnThreeLevelsFail)
{
    configure(
        R"([{ "class": "a", "actions": ["set cos 1", "service-policy mid"] }])",
        R"("mid": { "classes": [{ "class": "b", "actions": ["set cos 2", "service-policy leaf"] }] },
                 "leaf": { "classes": [{ "class": "c", "actions": ["set cos 3"] }] })");
    EXPECT_EQ(walk(), QOS_EA_ERR_INVALID);
    // Classes a, b and c are walk indexes 0, 1 and 2. Two marking levels on one path are accepted;
    // the third is refused after its count has been written, so mark_levels reads 3 on the failing
    // class.
    EXPECT_EQ(failed_idx_, 2);
    EXPECT_EQ(t(1)->mark_levels, 2);
    EXPECT_EQ(t(2)->mark_levels, 3);
}

// ---- Priority and queue types ---------------------------------------------------------------

TEST_F(ActionTest, PriorityLevels)
{
    // Levels 1 to 7 give a prio of level - 1, so 7 gives 6. Level 8 is accepted and leaves prio at
    // 16 while still setting the priority flag; 0 and 9 are refused and change neither.
    struct {
        uint32_t level;
        qos_rc rc;
        uint8_t prio;
    } cases[] = {
        {1, 0, 0}, {7, 0, 6}, {8, 0, 16}, {0, QOS_EA_ERR_INVALID, 16}, {9, QOS_EA_ERR_INVALID, 16}};
    configure(R"([{ "class": "a", "actions": [] }])");
    ASSERT_EQ(walk(run::copy_only), 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        t(0)->prio = 16;
        t(0)->policy_flags = 0;
        t(0)->priority_level = c.level;
        EXPECT_EQ(qos_ea_paction_priority(ci(0), ifq_.get()), c.rc);
        EXPECT_EQ(t(0)->prio, c.prio);
        EXPECT_EQ(t(0)->policy_flags & POLICY_FLAG_PRIORITY, c.rc ? 0 : POLICY_FLAG_PRIORITY);
    }
    EXPECT_EQ(qos_ea_paction_priority(ci(0), nullptr), QOS_EA_ERR_INVALID);
}

TEST_F(ActionTest, SharedPriorityQueueTypeTakesItsLevelOnly)
{
    configure(R"([{ "class": "a", "actions": ["priority level 1", "queue-limit 500 bytes"] }])");
    // Queue type 12 gives prio 3, where the configured level 1 would give 0 in the priority step.
    // The record's queue limit and minimum bandwidth are marked valid but must be passed over: no
    // flag is set and no queue is counted.
    rate(0).queue = 12;
    rate(0).valid_fields = QOS_RATE_VALID_PRIO_QLIMIT | QOS_RATE_VALID_MIN_BW;
    rate(0).queue_len = {500, 1};
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(t(0)->prio, 3);
    EXPECT_EQ(t(0)->queue_type, 12u);
    EXPECT_EQ(t(0)->policy_flags, 0) << "no priority rule, no rate step";
    EXPECT_EQ(ifq_->depth0_queue_count[3], 0);
    EXPECT_EQ(ifq_->intf_flags & 0x08, 0);
}

TEST_F(ActionTest, DefaultQueueTypesMarkTheClass)
{
    configure(
        R"([{ "class": "a", "actions": ["priority level 2"] }, { "class": "b", "actions": [] }])");
    // The walk must fail at b to check the limit on queue types, but a comes first in walk order,
    // so its fields are already filled and can be checked afterwards. Level 2 gives prio 1.
    rate(0).queue = POLICY_DEFAULT;
    rate(1).queue = 25;
    EXPECT_EQ(walk(), QOS_EA_ERR_INVALID) << "a queue type above 24";
    EXPECT_EQ(failed_idx_, 1);
    EXPECT_EQ(ci(0)->police_flags & 0x80, 0x80);
    EXPECT_EQ(ci(0)->node_flags & 0x10, 0x10);
    EXPECT_EQ(t(0)->prio, 1);
}

// A queuing class at the lowest queuing level with a queue limit, WFQ and shape records.
TEST_F(ActionTest, QueuingClassProgramsLimitWfqAndShape)
{
    configure(R"([{ "class": "a", "actions": ["priority level 2", "queue-limit 50000 bytes"] },
                  { "class": "b", "actions": ["queue-limit 20 ms", "shape average 10 mbps"] }])");
    // A single queuing level makes these top classes the lowest one; the fixture sets 2.
    res_.info.mqc_level_depth = 1;
    per_class_rate &a = rate(0);
    a.queue = TYPE_NEW;
    a.valid_fields = QOS_RATE_VALID_PRIO_QLIMIT;
    a.queue_len = {50000, 1};
    per_class_rate &b = rate(1);
    b.queue = 2;
    b.valid_fields = QOS_RATE_VALID_PRIO_QLIMIT | QOS_RATE_VALID_MIN_BW | QOS_RATE_VALID_SHAPER;
    b.queue_len = {20, 12};
    // The reference rate turns a limit given in time into bytes: 100000 kbps for 20 ms is 2000000
    // bits, or 250000 bytes. The 1 kbps in the next field would give under 3 bytes, so mixing up
    // the two rates would show.
    b.service_rate_2p = {100000, 6}; // the lowest level's reference
    b.service_rate_3p = {1, 6};
    b.service_mode = 1;
    b.bw = {3000, 6};
    b.level_min_bw_sum = {9000, 0};
    b.bw_rem = {5, 16};
    b.shape_cir = {0, 6};
    b.shape_pir = {10000, 6};
    // This is the one burst the record sets, and both programmed bursts are expected to be 12500,
    // with the burst flag on.
    b.shape_be = {12500, 1};
    ASSERT_EQ(walk(), 0u);

    EXPECT_EQ(cfg_u32(0, TM_CFG_QUEUE_LIMIT), 100000u) << "raised to the minimum";
    // The raised limit is written back to the rate record, so the record and the programmed value
    // agree.
    EXPECT_EQ(a.queue_len.value, 100000u);
    EXPECT_EQ(cfg_u32(0, TM_CFG_PRIO), 1u);
    EXPECT_EQ(t(0)->tm_config[TM_CFG_PRIO_VALID], 1);
    EXPECT_EQ(t(0)->policy_flags, POLICY_FLAG_PRIORITY | POLICY_FLAG_QUEUE_LIMIT);
    EXPECT_EQ(ci(0)->police_flags & 0xc0, 0xc0);
    EXPECT_EQ(ci(0)->node_flags & CLASS_NODE_QUEUE_LEAF, CLASS_NODE_QUEUE_LEAF);
    // The counter is indexed by prio, which is 1 for level 2; class b has no priority and is
    // counted at 7, as checked below.
    EXPECT_EQ(ifq_->depth0_queue_count[1], 1);

    EXPECT_EQ(b.prio_rate.value, 100000u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_QUEUE_LIMIT), 250000u) << "20 ms at 100 Mbps";
    EXPECT_EQ(t(1)->tm_config[TM_CFG_PRIO_VALID], 0);
    EXPECT_EQ(cfg_u32(1, TM_CFG_WFQ_MODE), 1u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_BW_KBPS), 3000u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_PARENT_KBPS), 9000u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_SHAPE_PIR), 10000u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_SHAPE_CBS), 12500u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_SHAPE_PBS), 12500u);
    EXPECT_EQ(cfg_u32(1, TM_CFG_SHAPE_BURST_SET), 1u);
    EXPECT_EQ(t(1)->policy_flags, POLICY_FLAG_QUEUE_LIMIT | POLICY_FLAG_WFQ | POLICY_FLAG_SHAPE);
    EXPECT_EQ(cfg_u32(1, TM_CFG_PROG_BITS), uint32_t(t(1)->policy_flags));
    EXPECT_EQ(ci(1)->police_flags & 0xc0, 0x80);
    EXPECT_EQ(ifq_->depth0_queue_count[7], 1);
    EXPECT_EQ(ifq_->intf_flags & 0x08, 0x08);
}

TEST_F(ActionTest, ChildQueuesCountInTheParent)
{
    configure(R"([{ "class": "a", "actions": ["service-policy child"] }])",
              R"("child": { "classes": [{ "class": "b", "actions": ["priority level 1"] }] })");
    // Records go by walk index: 1 is b, and 2 is the child policy's own class-default. b counts at
    // its prio 0 and class-default at 7, both in the parent class a.
    rate(1).queue = TYPE_NEW;
    rate(2).queue = TYPE_NEW;
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(ci(0)->child_queue_count[0], 1);
    EXPECT_EQ(ci(0)->child_queue_count[7], 1);
}

// The interface a queuing class is put on and the expected answer; an rc of 0 means that the queue
// is accepted.
struct refusal_case {
    const char *name;
    uint32_t dir;
    uint32_t is_iflx;
    uint8_t intf_flags;
    qos_rc rc;
};

class QueuingRefusal : public ActionTest, public ::testing::WithParamInterface<refusal_case>
{
};

TEST_P(QueuingRefusal, IngressQueueing)
{
    const refusal_case &c = GetParam();
    configure(R"([{ "class": "a", "actions": ["shape average 10 mbps"] }])");
    rate(0).queue = TYPE_NEW;
    ifq_->dir = c.dir;
    ifq_->is_iflx = c.is_iflx;
    ifq_->intf_flags = c.intf_flags;
    EXPECT_EQ(walk(), c.rc);
}

// The accepted rows show that both conditions are needed: ingress alone passes, and so does flag
// 0x10 on egress.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, QueuingRefusal,
    ::testing::Values(refusal_case{"sat_ingress", 0, 0, 0x10, QOS_EA_ERR_SAT_INGRESS_QUEUE},
                      refusal_case{"sat_egress", 1, 0, 0x10, 0},
                      refusal_case{"iflx_ingress", 0, 1, 0, QOS_EA_ERR_IFLX_INGRESS_QUEUE},
                      refusal_case{"plain_ingress", 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ActionTest, LowestLevelWithBandwidthAndRemainingFails)
{
    configure(R"([{ "class": "a", "actions": ["bandwidth 10 mbps"] }])");
    res_.info.mqc_level_depth = 1;
    rate(0).queue = TYPE_NEW;
    // Mode 3 is refused at the lowest level. The second walk uses the same records and interface,
    // so port_shaper is the one change that lets it pass.
    rate(0).service_mode = 3;
    EXPECT_EQ(walk(), QOS_EA_ERR_L4_BW_AND_BRR);
    ifq_->port_shaper = 1;
    EXPECT_EQ(walk(), 0u) << "not on a port shaper";
}

TEST_F(ActionTest, ExplicitMinimumBandwidthClearsTheFlagAndRefuses3Param)
{
    configure(R"([{ "class": "a", "actions": ["bandwidth 10 mbps", "service-policy child"] }])",
              R"("child": { "classes": [{ "class": "b", "actions": [] }] })");
    rate(0).queue = TYPE_NEW;
    rate(0).valid_fields = QOS_RATE_VALID_CHILD_QUEUES;
    rate(0).min_bw = {10000, 6};
    ifq_->intf_flags = 0x02;
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(ifq_->intf_flags & 0x02, 0);
    // The same configuration is refused once this mode is on; the mode is a global, hence the
    // scoped change.
    agent_test::scoped_global<uint32_t> scheduler(hal_mode_l4_3param_scheduler, 1);
    EXPECT_EQ(walk(), QOS_EA_ERR_PRP_3PARAM);
}

// ---- Service fragments and admission control ------------------------------------------------

TEST_F(ActionTest, FragmentDefinedMarksInterfaceAndClass)
{
    configure(R"([{ "class": "a", "actions": ["service-fragment gold"] }])");
    ASSERT_EQ(walk(), 0u);
    // Role 2 is put on the interface record as well: a sub-interface that refers to a fragment
    // depends on this field of its parent, as the tests below show.
    EXPECT_EQ(ifq_->sfrag_info, 2);
    EXPECT_EQ(ci(0)->sfrag_info, 2);
}

TEST_F(ActionTest, FragmentReferenceRefusals)
{
    configure(R"([{ "class": "a", "actions": ["fragment gold"] }])");
    EXPECT_EQ(walk(), QOS_EA_ERR_SFRAG_NOT_SUBIF) << "a main interface";
    // Now a sub-interface, but no parent interface record is stored, so the lookup fails one step
    // later.
    ifq_->mapped_ift = TSR_PM_MAPPED_IFT_SUB;
    EXPECT_EQ(walk(), QOS_EA_ERR_SFRAG_PARENT_NOT_FOUND);
}

// A sub-interface whose parent interface 0x10 has a policy of two classes; the parent's port
// record holds their fragment elements.
class FragmentReference : public ActionTest
{
  protected:
    void SetUp() override
    {
        ActionTest::SetUp();
        plat::doc_save("card",
                       {{"node", {{"card_type", "0x3d0"}}},
                        {"interfaces", {{{"ifh", 0x10}, {"pm_type", 4}, {"port", (1 << 16) | 4}}}},
                        {"subscribers", plat::json::array()}});
        ASSERT_EQ(bsdb_tables_init(), 0u);
        ASSERT_EQ(qos_util_api_init(), 0u);
        ASSERT_EQ(bsdb_new(BSDB_KIND_PORT_SUB, 0x10, 0, 1, 1, 0, 4, 0, 0, 0, &port_), 0u);
        // One element for each of the parent's two classes, with the index standing for the
        // class's walk index. calloc leaves the second name empty until a test fills it.
        port_->sfrag_array = static_cast<bsdb_sfrag_elem *>(calloc(2, sizeof(bsdb_sfrag_elem)));
        snprintf(port_->sfrag_array[0].name, sizeof port_->sfrag_array[0].name, "silver");
        parent_ = static_cast<if_qos *>(calloc(1, sizeof(if_qos)));
        parent_->ifh = 0x10;
        parent_->dir = 1;
        parent_->qos_ifh = 0x1001;
        parent_->sfrag_info = 2;
        parent_->num_classes = 2;
        // The table keeps the pointer, and the test still owns the record: a change made to
        // parent_ after this point is seen by the walk.
        ASSERT_EQ(qos_util_insert_if_qos(parent_), 0u);
        ifq_->mapped_ift = TSR_PM_MAPPED_IFT_SUB;
        qos_ea_init_data_hdr hdr = {};
        // This is how the sub-interface names its parent: the handle must match the record
        // inserted above.
        hdr.parent_ifhandle = 0x10;
        memcpy(ifq_->init_data, &hdr, sizeof hdr);
        configure(R"([{ "class": "a", "actions": ["fragment gold"] }])");
    }
    void TearDown() override
    {
        // The parent record leaves the table before it is freed, and the array pointer is cleared
        // before the tables are destroyed; in another order the tables would hold pointers to
        // freed memory.
        qos_util_remove_if_qos(parent_);
        free(parent_);
        free(port_->sfrag_array);
        port_->sfrag_array = nullptr;
        bsdb_tables_destroy();
        flat_index_reset(uidb_hash);
        free(uidb_hash);
        uidb_hash = nullptr;
        ActionTest::TearDown();
    }
    bsdb *port_ = nullptr;
    if_qos *parent_ = nullptr;
};

TEST_F(FragmentReference, ParentWithoutFragmentsRefuses)
{
    // The parent is found but has no fragment role, which has its own code, apart from that for a
    // name that does not match.
    parent_->sfrag_info = 0;
    EXPECT_EQ(walk(), QOS_EA_ERR_SFRAG_NOT_DEFINED);
}

TEST_F(FragmentReference, OtherFragmentNameRefuses)
{
    EXPECT_EQ(walk(), QOS_EA_ERR_SFRAG_NO_MATCH) << "the parent defines silver only";
}

TEST_F(FragmentReference, MatchingFragmentIsTaken)
{
    // The name is put in element 1, so parent_walk_idx must be 1. The handle is filled with one
    // byte value, and checking bytes 0 and 51 shows that more than its start is copied.
    snprintf(port_->sfrag_array[1].name, sizeof port_->sfrag_array[1].name, "gold");
    memset(port_->sfrag_array[1].node_handle, 0xab, sizeof port_->sfrag_array[1].node_handle);
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(ci(0)->sfrag_info, 1);
    EXPECT_EQ(ifq_->sfrag_info, 1);
    EXPECT_EQ(ci(0)->parent_walk_idx, 1);
    EXPECT_EQ(t(0)->sfrag_root_handle[0], 0xab);
    EXPECT_EQ(t(0)->sfrag_root_handle[51], 0xab);
}

TEST_F(ActionTest, AdmissionControlSetsFlowFields)
{
    configure(
        R"([{ "class": "a", "actions": ["admission-control rate 10 mbps flow-rate 1 mbps"] }])");
    // 10000 kbps at 1000 kbps a flow is 10 flows, and the stored maximum is one less, 9. The idle
    // timeout is stored in tens: 125 / 10 gives 12, with the remainder dropped. It comes from the
    // record; the configured line has none.
    rate(0).cac_rate = {10000, 6};
    rate(0).cac_flow_rate = {1000, 6};
    rate(0).cac_idle_timeout = 125;
    ASSERT_EQ(walk(), 0u);
    EXPECT_EQ(ci(0)->flow_max_count, 9);
    EXPECT_EQ(ci(0)->flow_age, 12u);
    EXPECT_EQ(ci(0)->flow_mask_mode, 3);
    EXPECT_EQ(ci(0)->class_flags2, 0x12);
    EXPECT_EQ(ci(0)->police_flags & 0x100, 0x100);
    EXPECT_EQ(uint32_t(ifq_->is_flow_qos), 1u);
    EXPECT_EQ(t(0)->policy_flags & POLICY_FLAG_CAC, POLICY_FLAG_CAC);
    EXPECT_EQ(cfg_u32(0, TM_CFG_PROG_BITS) & POLICY_FLAG_CAC, 0u) << "not in the programming word";
}

TEST_F(ActionTest, AdmissionControlWithoutFlowRateIsRefused)
{
    configure(
        R"([{ "class": "a", "actions": ["admission-control rate 10 mbps flow-rate 1 mbps"] }])");
    rate(0).cac_rate = {10000, 6};
    // With a flow rate of 0 there is no number of flows to work out, so the class is refused while
    // the flow count and the interface's flow flag are still 0.
    rate(0).cac_flow_rate = {0, 6};
    EXPECT_EQ(walk(), QOS_EA_ERR_INVALID);
    EXPECT_EQ(ci(0)->flow_max_count, 0);
    EXPECT_EQ(uint32_t(ifq_->is_flow_qos), 0u);
}

TEST_F(ActionTest, MissingInputsAreRefused)
{
    configure(R"([{ "class": "a", "actions": [] }])");
    ASSERT_EQ(walk(run::copy_only), 0u);
    walk_stack_entry stack[1] = {};
    EXPECT_EQ(qos_ea_process_policy_actions(nullptr, stack, 0, ifq_.get(), ci(0), &res_, 0),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_init_class_info_action_params(ci(0), 1), QOS_EA_ERR_INVALID)
        << "below the top without a parent";
    // A default-built resolution has no rate records and is refused like a null one.
    qos_ea_resolution unresolved;
    for (qos_ea_resolution *none : {static_cast<qos_ea_resolution *>(nullptr), &unresolved})
        EXPECT_EQ(qos_ea_pre_process_paction_data(ifq_.get(), ci(0), none, stack, 0),
                  QOS_EA_ERR_INVALID);
}

} // namespace
