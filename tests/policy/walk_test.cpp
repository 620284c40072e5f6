// The policy walk: the trees it builds for the fixture policies, record by record; the effective
// class-default; the failures that free the tree or keep it; the replay, refresh,
// shared-instance and verify walks over an applied tree; the policy-type walk.
#include <cstring>
#include <string>
#include <vector>

#include "agent/hardware/qos_ea_wred.h"
#include "agent/policy/qos_ea_police.h"
#include "agent/policy/qos_ea_policy.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/process/qos_ea_install.h"
#include "agent/stores/small_ops.h"
#include "tests/policy/walk_fixture.h"
#include "tests/support/scoped_global.h"

namespace walk_test
{
namespace
{

// What one class of a walked tree must hold.
struct expected_class {
    const char *name;
    uint8_t depth;
    int parent; // walk index of the parent, -1 at the top level
    uint16_t node_flags;
};

constexpr uint16_t LEAF = CLASS_NODE_LEAF;
constexpr uint16_t DEF = CLASS_NODE_DEFAULT;
constexpr uint16_t EFF = CLASS_NODE_DEFAULT_OF_DEFAULT;

struct tree_case {
    const char *policy;
    std::vector<expected_class> classes;
    int class_default; // walk index of the effective class-default
};

// The effective class-default is the deepest one on the chain of class-defaults from the top.
const tree_case TREES[] = {
    {"edge-child",
     {{"voice", 0, -1, LEAF},
      {"video", 0, -1, LEAF},
      {"business", 0, -1, LEAF},
      {"class-default", 0, -1, LEAF | DEF | EFF}},
     3},
    {"edge-parent",
     {{"class-default", 0, -1, DEF},
      {"voice", 1, 0, LEAF},
      {"video", 1, 0, LEAF},
      {"business", 1, 0, LEAF},
      {"class-default", 1, 0, LEAF | DEF | EFF}},
     4},
    {"top",
     {{"voice", 0, -1, 0},
      {"x", 1, 0, 0},
      {"y", 2, 1, LEAF},
      {"class-default", 2, 1, LEAF | DEF},
      {"class-default", 1, 0, LEAF | DEF},
      {"class-default", 0, -1, DEF},
      {"y", 1, 5, LEAF},
      {"class-default", 1, 5, LEAF | DEF | EFF}},
     7},
};

class WalkTreeTest : public WalkTest, public ::testing::WithParamInterface<tree_case>
{
};

TEST_P(WalkTreeTest, ApplyBuildsTheTreeInPreOrder)
{
    const tree_case &tc = GetParam();
    ifq_->depth0_queue_count[0] = 7;
    ifq_->pwhe_flags = 0;
    ASSERT_EQ(walk(tc.policy, uint32_t(tc.classes.size())), 0u);

    std::vector<class_info *> got = classes();
    ASSERT_EQ(got.size(), tc.classes.size());
    EXPECT_EQ(ifq_->num_classes, tc.classes.size());
    EXPECT_EQ(ifq_->class_default, got[size_t(tc.class_default)]);
    EXPECT_EQ(ifq_->depth0_queue_count[0], 0u) << "counters start from zero at every walk";
    // The walk numbers are no service-accounting ids: configured classes carry none (they were
    // once all handed on as such, every class of every interface a "service").
    EXPECT_FALSE(ifq_->pwhe_flags & IF_QOS_PWHE_CLASS_ID);
    for (size_t i = 0; i < got.size(); i++) {
        const expected_class &e = tc.classes[i];
        const class_info *ci = got[i];
        SCOPED_TRACE("class " + std::to_string(i) + " " + e.name);
        EXPECT_EQ(ci->walk_idx, i);
        EXPECT_EQ(ci->depth, e.depth);
        EXPECT_EQ(ci->parent, e.parent < 0 ? nullptr : got[size_t(e.parent)]);
        EXPECT_EQ(ci->node_flags, e.node_flags);
        EXPECT_EQ(ci->class_id, 0u);
        EXPECT_EQ(ci->police_flags, 0u);
        EXPECT_EQ(ci->bkup_clear_counter, nullptr);
        ASSERT_NE(ci->tmp, nullptr);
        EXPECT_STREQ(ci->tmp->class_name, e.name);
        EXPECT_STREQ(ci->tmp->pmap_name, "");
        EXPECT_EQ(ci->tmp->copy_mode, QOS_EA_COPY_MODE_PROGRAM);
        EXPECT_EQ(ci->child.maximum, QOS_EA_WALK_QUEUE_LIMIT);
    }
    EXPECT_EQ(ifq_->class_list.maximum, QOS_EA_WALK_QUEUE_LIMIT);
    // Every class reached the key manager, the actions in walk order, once each.
    EXPECT_EQ(km_get_num_classes("p"), tc.classes.size());
    ASSERT_EQ(recorder.calls.size(), tc.classes.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(recorder.calls[i].ci, got[i]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WalkTreeTest, ::testing::ValuesIn(TREES),
                         [](const ::testing::TestParamInfo<tree_case> &info) {
                             std::string n = info.param.policy;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// The hardware reads the action-present bits and action records the real action processing
// leaves in each class's `tmp`; the walk must hand every class its own actions at its depth.
TEST_F(WalkTest, ApplyWithTheActionProcessingFillsEachClass)
{
    qos_ea_walk_process_actions = qos_ea_process_policy_actions;
    std::vector<per_class_rate> rates(QOS_PER_CLASS_RATES);
    qos_ea_resolution res(rates.data());
    res.info.mqc_level_depth = 2;
    walk_res_ = &res;
    qos_ea_init_catchall_police_params();
    ifq_->dir = 1;

    ASSERT_EQ(walk("hw-parent", 4), 0u);
    struct want {
        const char *name;
        uint16_t mqc;
        bool leaf;
    } wants[] = {
        {"class-default", MQC_ACTION_SHAPE, false},
        {"voice", MQC_ACTION_PRIORITY | MQC_ACTION_MARK, true},
        {"video", MQC_ACTION_MIN_BW, true},
        {"class-default", MQC_ACTION_BW_REMAINING | MQC_ACTION_WRED, true},
    };
    std::vector<class_info *> got = classes();
    ASSERT_EQ(got.size(), std::size(wants));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(wants[i].name);
        const tmp *t = got[i]->tmp;
        EXPECT_STREQ(t->class_name, wants[i].name);
        EXPECT_EQ(t->mqc_policy_flags, wants[i].mqc);
        EXPECT_EQ(bool(got[i]->node_flags & CLASS_NODE_LEAF), wants[i].leaf);
        EXPECT_EQ(t->copy_mode, QOS_EA_COPY_MODE_PROGRAM);
        EXPECT_EQ(t->shape_action != nullptr, bool(wants[i].mqc & MQC_ACTION_SHAPE));
        EXPECT_EQ(t->police_action != nullptr, bool(wants[i].mqc & MQC_ACTION_POLICE));
        EXPECT_EQ(t->wred_action != nullptr, bool(wants[i].mqc & MQC_ACTION_WRED));
    }
    EXPECT_EQ(got[3]->node_flags & (DEF | EFF), DEF | EFF);
    EXPECT_EQ(ifq_->class_default, got[3]);
}

// A priority class's WRED thresholds in time units are bytes at the rate its queue is served at:
// its policer's, else its shaper's, else its parent's (here the 100 Mbit/s interface). Each
// policy is resolved and walked with the real resolution and action processing.
TEST_F(WalkTest, PriorityClassTakesTimeThresholdsAtItsServedRate)
{
    struct served_case {
        const char *policy;
        uint32_t min_bytes, max_bytes; // 10 ms and 20 ms at the served rate
    } cases[] = {
        {"prio-wred", 125000, 250000},      // 100000 kbps x 10 ms / 8
        {"prio-shape-wred", 50000, 100000}, // 40000 kbps
        {"prio-police-wred", 25000, 50000}, // 20000 kbps
        {"prio-pps-wred", 2560, 5120},      // 1000 pps: 2048 kbps at 256-byte packets
    };
    qos_ea_process_install_ops(); // the WRED action reaches the hardware through its hook
    qos_ea_walk_process_actions = qos_ea_process_policy_actions;
    qos_ea_init_catchall_police_params();
    ifq_->dir = 1;
    for (const served_case &c : cases) {
        SCOPED_TRACE(c.policy);
        qos_ea_resolution res;
        qos_port_shaper_pair l1 = {0, 0};
        const rate_param none = {0, QOS_RATE_UNIT_KBPS};
        ASSERT_EQ(qos_resolve_policy(const_cast<void *>(handle(c.policy)), 0x1234,
                                     {100000, QOS_RATE_UNIT_KBPS}, none, 0, 1, &res, 0, &l1, none,
                                     none, none, none),
                  0u)
            << res.info.err_str;
        walk_res_ = &res;
        qos_rc rc = walk(c.policy, res.info.num_cl);
        walk_res_ = nullptr;
        ASSERT_EQ(rc, 0u) << cerr_strerror(rc);
        std::vector<class_info *> got = classes();
        ASSERT_EQ(got.size(), 2u);
        wred_curve_cfg curve;
        memcpy(&curve, got[0]->tmp->tm_config + TM_CFG_WRED_CURVE_CFG, sizeof curve);
        EXPECT_EQ(curve.min_th, c.min_bytes);
        EXPECT_EQ(curve.max_th, c.max_bytes);
        EXPECT_EQ(curve.drop_prob, WRED_DROP_PROB_PERCENT);
        EXPECT_EQ(got[0]->wred_curve_count, 1u);
        qos_util_free_policy(&ifq_->class_list);
        ifq_->class_default = nullptr;
    }
}

// ---- Failures of the apply walk -----------------------------------------------------------------

TEST_F(WalkTest, CountOtherThanNumClassesFreesTheTree)
{
    EXPECT_EQ(walk("edge-parent", 4), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(queue_empty(&ifq_->class_list));
    EXPECT_EQ(ifq_->class_default, nullptr);
    EXPECT_EQ(ifq_->num_classes, 0u);
    EXPECT_EQ(recorder.calls.size(), 5u) << "the walker itself succeeded";
}

TEST_F(WalkTest, FailingClassOfTheApplyWalkLeavesNothing)
{
    struct fail_case {
        const char *what;
        const char *policy;
        uint32_t count;
        int action_fail_at;
        qos_rc rc;
    } cases[] = {
        {"class-map refusal of the third class", "bad-third", 4, -1, QOS_EA_ERR_MATCH_KIND},
        {"action refusal of the third class", "edge-child", 4, 2, 0x4fdf2a00},
        {"action refusal of the deepest class-default", "top", 8, 7, 0x4fdf2a00},
    };
    for (const fail_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        recorder = {};
        recorder.fail_at = fc.action_fail_at;
        EXPECT_EQ(walk(fc.policy, fc.count), fc.rc);
        EXPECT_TRUE(queue_empty(&ifq_->class_list));
        EXPECT_EQ(ifq_->class_default, nullptr);
        EXPECT_EQ(ifq_->num_classes, 0u);
    }
}

TEST_F(WalkTest, RefusedActionsAndMissingRecord)
{
    for (uint32_t action : {1u, 2u, 5u, 100u}) {
        SCOPED_TRACE(action);
        ifq_->num_classes = 4;
        EXPECT_EQ(qos_ea_walk_policy(action, handle("edge-child"), ifq_.get(), nullptr, 0, 0),
                  QOS_EA_ERR_INVALID);
        EXPECT_EQ(ifq_->num_classes, 0u);
        EXPECT_TRUE(queue_empty(&ifq_->class_list));
    }
    EXPECT_EQ(qos_ea_walk_policy(QOS_EA_WALK_APPLY, handle("edge-child"), nullptr, nullptr, 0, 0),
              QOS_EA_ERR_INVALID);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(WalkTest, CallbacksRefuseMissingInput)
{
    policy_walk_ctx ctx{};
    ctx.ifq = ifq_.get();
    walk_stack_entry stack[QOS_MAX_CLASS_DEPTH] = {};
    plwkr_walk_fn fns[] = {qos_ea_policy_walk_start_level,
                           qos_ea_policy_walk_process_class,
                           qos_ea_policy_vrfy_start_level,
                           qos_ea_policy_vrfy_process_class,
                           qos_ea_policy_walk_replay_process_class,
                           qos_ea_edm_policy_walk_process_class,
                           qos_ea_instance_policy_walk_process_class,
                           qos_ea_walk_get_policy_type_internal};
    for (plwkr_walk_fn fn : fns) {
        EXPECT_EQ(fn(nullptr, 0, &ctx), QOS_EA_ERR_INVALID);
        EXPECT_EQ(fn(stack, 0, nullptr), QOS_EA_ERR_INVALID);
        EXPECT_EQ(fn(stack, QOS_MAX_CLASS_DEPTH, &ctx), QOS_EA_ERR_INVALID);
    }
    // A deeper level whose parent class is unknown, and a class of a level never started.
    EXPECT_EQ(qos_ea_policy_walk_start_level(stack, 1, &ctx), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_policy_walk_process_class(stack, 0, &ctx), QOS_EA_ERR_INVALID);
}

// ---- Walks over an applied tree -----------------------------------------------------------------

class AppliedTest : public WalkTest
{
  protected:
    // Applies "edge-parent" and flattens its tree into the fixture's list, as the callers do.
    void SetUp() override
    {
        WalkTest::SetUp();
        ASSERT_EQ(walk("edge-parent", 5), 0u);
        before_ = classes();
        ASSERT_EQ(qos_util_extract_class_info(ifq_.get(), &list_), 0u);
        recorder = {};
        km_forget_classes();
    }
    // Frees the tree and applies the policy again.
    void reapply()
    {
        qos_util_free_policy(&ifq_->class_list);
        ASSERT_EQ(walk("edge-parent", 5), 0u);
        before_ = classes();
        ASSERT_EQ(qos_util_extract_class_info(ifq_.get(), &list_), 0u);
        recorder = {};
    }
    void expect_tree_kept()
    {
        std::vector<class_info *> now = classes();
        ASSERT_EQ(now, before_);
        EXPECT_EQ(ifq_->num_classes, 5u);
        EXPECT_EQ(ifq_->class_default, before_[4]);
        for (size_t i = 0; i < now.size(); i++)
            EXPECT_EQ(now[i]->walk_idx, i);
    }
    std::vector<class_info *> before_;
};

TEST_F(AppliedTest, ReplayReattachesTheRestoredRecords)
{
    // A restored tree has no scratch records and no flags of the walk.
    for (class_info *ci : before_) {
        qos_util_free_tmp(ci);
        ci->node_flags = 0;
        ci->police_flags = 0x40;
    }
    ifq_->class_default = nullptr;
    ASSERT_EQ(walk("edge-parent", 5, QOS_EA_WALK_APPLY, 1), 0u);
    expect_tree_kept();
    EXPECT_EQ(before_[0]->node_flags, DEF);
    EXPECT_EQ(before_[4]->node_flags, LEAF | DEF | EFF);
    EXPECT_EQ(before_[1]->police_flags, 0u);
    ASSERT_EQ(recorder.calls.size(), 5u);
    for (size_t i = 0; i < before_.size(); i++) {
        EXPECT_EQ(recorder.calls[i].ci, before_[i]);
        EXPECT_EQ(recorder.calls[i].copy_mode, QOS_EA_COPY_MODE_PROGRAM);
        ASSERT_NE(before_[i]->tmp, nullptr);
        EXPECT_STREQ(before_[i]->tmp->pmap_name, "");
    }
    EXPECT_STREQ(before_[2]->tmp->class_name, "video");
    EXPECT_EQ(km_get_num_classes("p"), 5u);
}

TEST_F(AppliedTest, ReplayOfALargerPolicyKeepsTheRestoredTree)
{
    // A stale entry past the restored classes must not be taken for one of them.
    class_info stale{};
    list_.entries[5] = &stale;
    ifq_->num_classes = 5;
    EXPECT_EQ(qos_ea_walk_policy(QOS_EA_WALK_APPLY, handle("edge-parent-plus"), ifq_.get(), nullptr,
                                 1, 0, &list_),
              QOS_EA_ERR_INVALID);
    list_.entries[5] = nullptr;
    EXPECT_EQ(classes(), before_);
    EXPECT_EQ(ifq_->num_classes, 5u);
    EXPECT_EQ(stale.tmp, nullptr);
    EXPECT_EQ(stale.walk_idx, 0u);
    EXPECT_EQ(recorder.calls.size(), 5u);
}

TEST_F(AppliedTest, ReplayFailureKeepsTheTree)
{
    recorder.fail_at = 1;
    EXPECT_EQ(walk("edge-parent", 5, QOS_EA_WALK_APPLY, 1), 0x4fdf2a00u);
    EXPECT_EQ(classes(), before_);
    EXPECT_EQ(ifq_->num_classes, 5u);
}

TEST_F(AppliedTest, RefreshNamesThePolicyOfEachClass)
{
    ASSERT_EQ(walk("edge-parent", 5, QOS_EA_WALK_REFRESH), 0u);
    expect_tree_kept();
    ASSERT_EQ(recorder.calls.size(), 5u);
    for (size_t i = 0; i < before_.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorder.calls[i].ci, before_[i]);
        EXPECT_EQ(recorder.calls[i].copy_mode, QOS_EA_COPY_MODE_REFRESH);
        EXPECT_STREQ(before_[i]->tmp->pmap_name, i == 0 ? "edge-parent" : "edge-child");
    }
    EXPECT_EQ(km_get_num_classes("p"), 0u) << "a refresh adds nothing to the key manager";
}

TEST_F(AppliedTest, RefreshAddsAMissingScratchRecord)
{
    qos_util_free_tmp(before_[3]);
    ASSERT_EQ(walk("edge-parent", 5, QOS_EA_WALK_REFRESH), 0u);
    ASSERT_NE(before_[3]->tmp, nullptr);
    EXPECT_STREQ(before_[3]->tmp->class_name, "business");
}

TEST_F(AppliedTest, FailedRefreshFreesTheTree)
{
    struct fail_case {
        const char *what;
        uint32_t count;
        int fail_at;
        qos_rc rc;
    } cases[] = {
        {"more classes than num_classes", 4, -1, QOS_EA_ERR_INVALID},
        {"action processing fails", 5, 2, 0x4fdf2a00},
    };
    for (const fail_case &fc : cases) {
        SCOPED_TRACE(fc.what);
        ASSERT_NO_FATAL_FAILURE(reapply());
        recorder.fail_at = fc.fail_at;
        EXPECT_EQ(walk("edge-parent", fc.count, QOS_EA_WALK_REFRESH), fc.rc);
        EXPECT_TRUE(queue_empty(&ifq_->class_list));
        EXPECT_EQ(ifq_->class_default, nullptr);
        EXPECT_EQ(ifq_->num_classes, 0u);
    }
}

TEST_F(AppliedTest, LaterUserOfASharedInstance)
{
    ifq_->instance_type = IF_QOS_INSTANCE_USER;
    ifq_->first_instance = 0;
    ifq_->km_unique = 0;
    ASSERT_EQ(walk("edge-parent", 5), 0u);
    expect_tree_kept();
    ASSERT_EQ(recorder.calls.size(), 5u);
    EXPECT_EQ(recorder.calls[0].copy_mode, QOS_EA_COPY_MODE_REFRESH);
    EXPECT_STREQ(before_[1]->tmp->pmap_name, "edge-child");

    // Its policy must not be new to the key manager.
    ASSERT_EQ(qos_util_extract_class_info(ifq_.get(), &list_), 0u);
    ifq_->km_unique = 1;
    EXPECT_EQ(walk("edge-parent", 5), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(queue_empty(&ifq_->class_list));
    EXPECT_EQ(ifq_->num_classes, 0u);
}

TEST_F(AppliedTest, FirstUserOfASharedInstanceBuildsItsOwnTree)
{
    qos_util_free_policy(&ifq_->class_list);
    ifq_->instance_type = IF_QOS_INSTANCE_USER;
    ifq_->first_instance = 1;
    ASSERT_EQ(walk("edge-parent", 5), 0u);
    EXPECT_EQ(classes().size(), 5u);
    EXPECT_EQ(recorder.calls[0].copy_mode, QOS_EA_COPY_MODE_PROGRAM);
}

// In the queuing policy of a dual-policy pair a traffic class belongs to the first leaf class
// that matches it. Every refresh (one per bandwidth change) must give a "not traffic-class" class
// and the class-default the sets the tree was built with.
TEST_F(WalkTest, RefreshKeepsTheTrafficClassSetsOfAQueuingPolicy)
{
    ifq_->policy_type = 1;
    ifq_->seq_id = 2;
    ASSERT_EQ(walk("tc-queuing", 2), 0u);
    std::vector<class_info *> got = classes();
    ASSERT_EQ(got.size(), 2u);
    const uint64_t one_to_three = 0xE;
    auto expect_sets = [&] {
        EXPECT_EQ(got[0]->tmp->tc_mark_value, ~one_to_three);
        EXPECT_EQ(got[0]->tmp->tc_mark_flag, TC_MARK_VALID | TC_MARK_OPEN);
        EXPECT_EQ(got[1]->tmp->tc_mark_value, one_to_three);
        EXPECT_EQ(got[1]->tmp->tc_mark_flag, TC_MARK_VALID);
    };
    expect_sets();
    ASSERT_EQ(qos_util_extract_class_info(ifq_.get(), &list_), 0u);
    for (int pass = 1; pass <= 2; pass++) {
        SCOPED_TRACE(pass);
        ASSERT_EQ(walk("tc-queuing", 2, QOS_EA_WALK_REFRESH), 0u);
        expect_sets();
    }
}

// Each key a configured flow key names is a mask mode of its own that the hardware result can
// carry: source address 1, destination address 2, the 5-tuple 3.
TEST_F(WalkTest, EveryConfiguredFlowKeyConverts)
{
    struct key_case {
        const char *policy;
        uint8_t mask_mode;
    } cases[] = {{"flow-src-ip", 1}, {"flow-dst-ip", 2}, {"flow-5-tuple", 3}};
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.policy);
        qos_rc rc = walk(c.policy, 2);
        ASSERT_EQ(rc, 0u) << cerr_strerror(rc);
        std::vector<class_info *> got = classes();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0]->flow_mask_mode, c.mask_mode);
        EXPECT_EQ(got[0]->class_flags2 & CLASS_FLOW_UBRL, CLASS_FLOW_UBRL);
        EXPECT_EQ(got[0]->flow_age, 3u); // 30 s in tens of seconds
        qos_util_free_policy(&ifq_->class_list);
        ifq_->class_default = nullptr;
    }
}

// ---- CAC sub-mode ------------------------------------------------------------------------------

// The unadmitted class of a CAC parent and the class-default beside it exchange walk indexes
// when the tree is built; a refresh gets its rates in walker order again and must leave every
// class's rates at its own index, walk after walk.
TEST_F(WalkTest, RefreshKeepsCacRatesWithTheirClasses)
{
    // Classes in walker order: x (CAC parent), unadm, child class-default, top class-default.
    const char *names[] = {"x", "unadm", "class-default", "class-default"};
    constexpr uint32_t N = 4;
    std::vector<uint8_t> rates(QOS_PER_CLASS_RATES * QOS_RESOLVED_RATE_RECORD_SIZE);
    auto resolve = [&] { // a fresh resolution: record k holds the rates of walker position k - 1
        for (uint32_t k = 1; k <= N; k++)
            rates[k * QOS_RESOLVED_RATE_RECORD_SIZE] = uint8_t(k);
    };
    auto expect_paired = [&](const char *when) {
        SCOPED_TRACE(when);
        std::vector<class_info *> got = classes();
        ASSERT_EQ(got.size(), N);
        const uint16_t want_idx[N] = {0, 2, 1, 3};
        for (uint32_t pos = 0; pos < N; pos++) {
            SCOPED_TRACE(names[pos]);
            EXPECT_STREQ(got[pos]->tmp->class_name, names[pos]);
            EXPECT_EQ(got[pos]->walk_idx, want_idx[pos]);
            EXPECT_EQ(rates[(got[pos]->walk_idx + 1) * QOS_RESOLVED_RATE_RECORD_SIZE], pos + 1)
                << "the rates at the class's index are its own";
        }
    };
    qos_ea_resolution res(reinterpret_cast<per_class_rate *>(rates.data()));
    walk_res_ = &res;
    resolve();
    ASSERT_EQ(walk("cac-parent", N), 0u);
    expect_paired("after the apply walk");
    for (const char *when : {"after a refresh", "after a second refresh"}) {
        ASSERT_EQ(qos_util_extract_class_info(ifq_.get(), &list_), 0u);
        class_info *parent = list_.entries[0];
        parent->police_flags |= CLASS_POLICE_CAC_REJECT_DROP;
        resolve();
        ASSERT_EQ(walk("cac-parent", N, QOS_EA_WALK_REFRESH), 0u);
        expect_paired(when);
        EXPECT_FALSE(parent->police_flags & CLASS_POLICE_CAC_REJECT_DROP);
    }
}

// ---- Verify walk --------------------------------------------------------------------------------

TEST_F(WalkTest, VerifyFeedsTheKeyManagerAndKeepsNothing)
{
    ifq_->num_classes = 0; // a verify walk does not compare the count
    EXPECT_EQ(qos_ea_walk_policy(QOS_EA_WALK_VERIFY, handle("top"), ifq_.get(), nullptr, 0, 0), 0u);
    EXPECT_TRUE(queue_empty(&ifq_->class_list));
    EXPECT_EQ(ifq_->class_default, nullptr);
    EXPECT_TRUE(recorder.calls.empty()) << "no action processing in a verify walk";
    EXPECT_EQ(km_get_num_classes("p"), 8u);

    km_forget_classes();
    EXPECT_EQ(
        qos_ea_walk_policy(QOS_EA_WALK_VERIFY, handle("bad-third"), ifq_.get(), nullptr, 0, 0),
        QOS_EA_ERR_MATCH_KIND);
    EXPECT_TRUE(queue_empty(&ifq_->class_list));
    EXPECT_EQ(ifq_->class_default, nullptr);
}

// ---- Policy type --------------------------------------------------------------------------------

TEST_F(WalkTest, PolicyTypeOfADualPolicyPair)
{
    struct type_case {
        const char *policy;
        qos_ea_policy_type_info want;
    } cases[] = {
        {"tc-set", {1, 0, 2}},
        {"tc-match", {0, 1, 2}},
        {"top", {0, 0, 8}},
    };
    qos_target target{};
    for (const type_case &tc : cases) {
        SCOPED_TRACE(tc.policy);
        qos_ea_policy_type_info out;
        memset(&out, 0xAB, sizeof(out));
        ASSERT_EQ(qos_ea_walk_get_policy_type(handle(tc.policy), 0, &target, &out), 0u);
        EXPECT_EQ(out.sets_traffic_class, tc.want.sets_traffic_class);
        EXPECT_EQ(out.matches_traffic_class, tc.want.matches_traffic_class);
        EXPECT_EQ(out.class_count, tc.want.class_count);
    }
    EXPECT_EQ(qos_ea_walk_get_policy_type(handle("top"), 0, &target, nullptr), QOS_EA_ERR_INVALID);
}

// ---- Access lists of a classification-only policy
// -------------------------------------------------

class RegisterAclTest : public WalkTest
{
  protected:
    void SetUp() override
    {
        WalkTest::SetUp();
        queue_init(&entry_.acl_q, 0);
    }
    void TearDown() override
    {
        release_nodes();
        WalkTest::TearDown();
    }
    // Releases what the nodes hold, as the unregistration does, and empties the entry.
    void release_nodes()
    {
        while (auto *node = static_cast<acg_node *>(queue_dequeue(&entry_.acl_q))) {
            if (node->kind == PLWKR_MATCH_ES_ACL)
                es_acl_release(node->handle);
            else if (node->kind == PLWKR_MATCH_IPV6_ACL)
                ipv6_acl_release(static_cast<acl_list *>(node->handle));
            else
                ipv4_acl_release(static_cast<acl_list *>(node->handle));
            free(node);
        }
    }
    qos_rc register_acls(const char *policy)
    {
        ifq_->policy_handle = const_cast<void *>(handle(policy));
        return qos_ea_dual_policy_classification_only_walk_register_acl(ifq_.get(), &entry_, 0);
    }
    std::vector<std::string> registered()
    {
        std::vector<std::string> out;
        for (auto *n = static_cast<acg_node *>(queue_get_next(&entry_.acl_q, nullptr)); n;
             n = static_cast<acg_node *>(queue_get_next(&entry_.acl_q, n))) {
            EXPECT_NE(n->handle, nullptr);
            out.push_back(std::to_string(n->kind) + " " + n->name);
        }
        return out;
    }
    dual_policy_classification_only_entry entry_{};
};

TEST_F(RegisterAclTest, RegistersTheListsBeforeTheFirstOtherMatch)
{
    ASSERT_EQ(register_acls("acl-policy"), 0u);
    EXPECT_EQ(registered(), (std::vector<std::string>{"47 acl4", "48 acl6", "99 acles"}));
    EXPECT_EQ(entry_.ref_count, 0u) << "the walk only appends nodes";
}

TEST_F(RegisterAclTest, Refusals)
{
    EXPECT_EQ(qos_ea_dual_policy_classification_only_walk_register_acl(nullptr, &entry_, 0),
              QOS_EA_ERR_INVALID);
    struct lookup_fault {
        const char *call;
        std::vector<std::string> kept; // registered before the failing lookup
    } faults[] = {
        {"ipv4_acl_getlist_evm", {}},
        {"ipv6_acl_get_list_2", {"47 acl4"}},
        {"es_acl_get_definition", {"47 acl4", "48 acl6"}},
    };
    for (const lookup_fault &f : faults) {
        SCOPED_TRACE(f.call);
        release_nodes();
        plat::fault_set(f.call, plat::fault_mode::once);
        EXPECT_NE(register_acls("acl-policy"), 0u);
        EXPECT_EQ(registered(), f.kept);
    }

    // An Ethernet-services answer that carries an error registers nothing and holds nothing.
    release_nodes();
    plat::fault_set("es_acl_get_definition:ret_data", plat::fault_mode::once);
    ASSERT_EQ(register_acls("acl-policy"), 0u);
    EXPECT_EQ(registered(), (std::vector<std::string>{"47 acl4", "48 acl6"}));
}

} // namespace
} // namespace walk_test
