// Policy add and removal on one interface record: the round trip through every model, the
// invariant under a failure of each platform call the add makes, and the add's refusals.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agent/policy/qos_ea_walk.h"
#include "tests/attach/policy_fixture.h"
#include "tests/support/fault_sweep.h"

#include <cstring>

namespace
{

using namespace attach_test;

// ---- Round trip ---------------------------------------------------------------------------

// An 8-class two-level policy is programmed into every model and checkpointed; its removal
// leaves every model and store as before the attach.
TEST_F(AttachCard, AddThenRemoveLeavesNothing)
{
    plat::json before = snapshot();
    if_qos *r = nullptr;
    ASSERT_EQ(attach("two-level", &r), QOS_EA_OK);
    EXPECT_EQ(val(r->num_classes), 8u);
    EXPECT_EQ(r->pgm & (IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH),
              IF_QOS_PGM_TM | IF_QOS_PGM_KM | IF_QOS_PGM_HASH);
    EXPECT_NE(val(r->recid), 0u);
    EXPECT_EQ(tsr_hal_tm_nodes(qos_ea_tm_key(r)).size(), 9u); // root and eight classes
    EXPECT_TRUE(has_statsid_map(r->qos_ifh));
    EXPECT_TRUE(tsr_pmlib_qos_provides_output_count(MAIN_IFH));
    EXPECT_EQ(val(r->intf_kbps_programed), 1000000u);
    plat::json during = snapshot();
    EXPECT_NE(during["chkpt"], before["chkpt"]);
    EXPECT_NE(during["hash"], before["hash"]);

    EXPECT_EQ(undo(r), QOS_EA_OK);
    plat::json after = snapshot();
    after.erase("pm_output_count"); // given back by the removal routine of the interface kind
    before.erase("pm_output_count");
    EXPECT_EQ(after, before);
}

// ---- The invariant under faults -------------------------------------------------------------

using e2e::fault_names;
using e2e::still_pending;

// Each platform call the add makes fails in turn (the n-th call of each name). A failed add is
// undone and leaves every model, checkpoint table and store as it was; an add that went through
// regardless (the call's failure is tolerated) is removed and leaves nothing either.
TEST_F(AttachCard, FailureOfEachPlatformCallLeavesEveryModelAsBefore)
{
    std::vector<std::string> names = fault_names();
    ASSERT_GT(names.size(), 50u);
    plat::json before = snapshot();
    std::set<std::string> failed_by;
    for (const std::string &name : names) {
        for (uint32_t n = 1; n <= 64; n++) {
            plat::fault_set(name, plat::fault_mode::once, n);
            if_qos *r = nullptr;
            qos_rc rc = attach("two-level", &r);
            bool pending = still_pending(name, n);
            if (rc == QOS_EA_OK)
                (void)undo(r);
            else
                failed_by.insert(name);
            plat::json after = snapshot();
            after.erase("pm_output_count");
            plat::json expected = before;
            expected.erase("pm_output_count");
            EXPECT_EQ(after, expected) << name << " call " << n << " rc 0x" << std::hex << rc;
            if (after != expected)
                before = snapshot(); // report each broken step once
            if (pending || HasFailure())
                break;
        }
        if (HasFailure())
            break;
    }
    // The sweep reached the traffic manager, the key manager, the hash service and the
    // checkpoint service.
    for (const char *call :
         {"tsr_hal_wrapper_config_policy_in_tm", "km_compile_policy_map", "chkpt_save"})
        EXPECT_TRUE(failed_by.count(call)) << call;
}

// ---- Refusals and skips of the add --------------------------------------------------------------

void set_keyword(if_qos *r, bool keyword)
{
    qos_ea_init_data_hdr h;
    std::memcpy(&h, r->init_data, sizeof h);
    h.attach_flags = keyword ? QOS_EA_INIT_FLAG_SFRAG_PARENT : 0;
    std::memcpy(r->init_data, &h, sizeof h);
}

struct sfrag_case {
    const char *name;
    const char *policy;
    uint32_t mapped_ift;
    bool keyword;
    int engine_type;
    qos_rc expected;
    bool refers = false; // the walk marks the record as referring to a port's fragment
};

// A policy that refers to a fragment needs the port's defining policy to walk; the rules only
// read the role the walk leaves in the record, so the walk's action step sets it here.
qos_ea_walk_actions_fn real_actions = nullptr;
qos_rc actions_then_refer(const plwkr_pclass *a, const walk_stack_entry *st, uint32_t depth,
                          if_qos *ifq, class_info *ci, qos_ea_resolution *res, uint32_t copy_mode)
{
    qos_rc rc = real_actions(a, st, depth, ifq, ci, res, copy_mode);
    ifq->sfrag_info = 1;
    return rc;
}

// The service-fragment rules, in their order; a refused attach leaves every model as before.
TEST_F(AttachCard, ServiceFragmentRulesRefuseInTheirOrder)
{
    const sfrag_case cases[] = {
        {"engine_first", "sf-def", TSR_PM_MAPPED_IFT_MAIN, true, 1, QOS_EA_ERR_SFRAG_ENGINE},
        {"bundle", "sf-def", TSR_PM_MAPPED_IFT_BUNDLE, true, 2, QOS_EA_ERR_SFRAG_INTF},
        {"defines_no_kw", "sf-def", TSR_PM_MAPPED_IFT_MAIN, false, 2, QOS_EA_ERR_SFRAG_NO_KEYWORD},
        {"subif_defines", "sf-def", TSR_PM_MAPPED_IFT_SUB, true, 2, QOS_EA_ERR_SFRAG_SUBIF_DEFINES},
        {"refers_with_kw", "flat", TSR_PM_MAPPED_IFT_SUB, true, 2, QOS_EA_ERR_PS_SFRAG_PARENT,
         true},
        {"main_refers", "flat", TSR_PM_MAPPED_IFT_MAIN, false, 2, QOS_EA_ERR_SFRAG_MAIN_REFERS,
         true},
        {"three_levels", "three-level", TSR_PM_MAPPED_IFT_SUB, false, 2, QOS_EA_ERR_SFRAG_DEPTH,
         true},
        {"kw_without_fragment", "flat", TSR_PM_MAPPED_IFT_MAIN, true, 2,
         QOS_EA_ERR_PS_SFRAG_PARENT},
        {"main_defines", "sf-def", TSR_PM_MAPPED_IFT_MAIN, true, 2, QOS_EA_OK},
        {"subif_refers", "two-level", TSR_PM_MAPPED_IFT_SUB, false, 2, QOS_EA_OK, true},
    };
    for (const sfrag_case &c : cases) {
        SCOPED_TRACE(c.name);
        save_card(c.engine_type);
        plat::json before = snapshot();
        real_actions = qos_ea_walk_process_actions;
        if (c.refers)
            qos_ea_walk_process_actions = actions_then_refer;
        if_qos *r = nullptr;
        qos_rc rc = attach(c.policy, &r, [&](if_qos *rec) {
            rec->mapped_ift = c.mapped_ift;
            set_keyword(rec, c.keyword);
        });
        qos_ea_walk_process_actions = real_actions;
        EXPECT_EQ(rc, c.expected);
        if (r != nullptr) {
            EXPECT_EQ(undo(r), QOS_EA_OK);
        }
        plat::json after = snapshot();
        after.erase("pm_output_count"); // given back by the interface kind's removal
        before.erase("pm_output_count");
        EXPECT_EQ(after, before);
    }
}

// A replayed record whose policy changed while the agent was down is walked and then left
// alone: no traffic manager, results, checkpoint or statistics map.
TEST_F(AttachCard, RecordMarkedForRemoveAndAddIsNotProgrammed)
{
    plat::json before = snapshot();
    if_qos *r = stored_record("two-level", [](if_qos *rec) {
        rec->flags = IF_QOS_FLAG_REMOVE_NEEDED | IF_QOS_FLAG_ADD_NEEDED;
    });
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(qos_ea_add_policy(r, &res_, 0, 0, &classes_), QOS_EA_OK);
    EXPECT_EQ(val(r->num_classes), 8u);
    EXPECT_EQ(val(r->pgm), 0u);
    EXPECT_TRUE(tsr_hal_tm_nodes(qos_ea_tm_key(r)).empty());
    EXPECT_FALSE(has_statsid_map(r->qos_ifh));
    EXPECT_EQ(val(r->recid), 0u);
    (void)undo(r); // answers the missing statistics map; the removal goes on
    EXPECT_EQ(snapshot(), before);
}

// A checkpoint save that fails once the traffic manager is programmed takes the nodes off again
// at once, before the attach routine's undo runs (each save of the add fails in turn).
TEST_F(AttachCard, FailedCheckpointAfterProgrammingTakesTheNodesOff)
{
    for (const char *call : {"chkpt_create", "chkpt_save"}) {
        for (uint32_t n = 1; n <= 32; n++) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(n));
            if_qos *r = stored_record("two-level");
            ASSERT_NE(r, nullptr);
            plat::fault_set(call, plat::fault_mode::once, n);
            qos_rc rc = qos_ea_add_policy(r, &res_, 0, 0, &classes_);
            bool reached = !still_pending(call, n);
            // A failure without the record's checkpoint (a later step's failure keeps it and the
            // nodes for the undo).
            if (rc != QOS_EA_OK && r->recid == 0) {
                EXPECT_TRUE(tsr_hal_tm_nodes(qos_ea_tm_key(r)).empty());
                EXPECT_EQ(r->pgm & IF_QOS_PGM_TM, 0);
            }
            (void)undo(r);
            if (!reached)
                break;
        }
    }
}

// A subscriber on a VLAN sub-interface whose parent has no record is still programmed to the
// end: it gets its statistics-id map.
TEST_F(AttachCard, SubscriberWithoutParentRecordGetsItsStatisticsMap)
{
    if_qos *r = nullptr;
    ASSERT_EQ(attach("two-level", &r,
                     [](if_qos *rec) {
                         rec->intf_type = 65;
                         qos_ea_init_data_hdr h;
                         std::memcpy(&h, rec->init_data, sizeof h);
                         h.parent_intf_type = 25;
                         h.parent_ifhandle = 0x3900; // has no record
                         std::memcpy(rec->init_data, &h, sizeof h);
                     }),
              QOS_EA_OK);
    uint64_t qos_ifh = r->qos_ifh;
    EXPECT_TRUE(has_statsid_map(qos_ifh));
    EXPECT_EQ(undo(r), QOS_EA_OK);
    EXPECT_FALSE(has_statsid_map(qos_ifh));
}

// The queuing policy of a sequenced pair is not compiled in the key manager.
TEST_F(AttachCard, QueuingPolicyOfAPairIsNotCompiled)
{
    if_qos *r = stored_record("two-level", [](if_qos *rec) {
        rec->policy_type = 1;
        rec->seq_id = 2;
    });
    ASSERT_NE(r, nullptr);
    r->km_unique = 1;
    plat::fault_set("km_compile_policy_map", plat::fault_mode::once);
    (void)qos_ea_add_policy(r, &res_, 0, 0,
                            &classes_); // the results of a pair are not this test's concern
    EXPECT_TRUE(still_pending("km_compile_policy_map", 1));
    (void)undo(r);
}

} // namespace
