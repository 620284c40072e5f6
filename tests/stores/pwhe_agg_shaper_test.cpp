// PWHE aggregate shapers against the simulated traffic manager: the policy test, dummy and
// policy shapers with what each programs, what a failure leaves (nothing of a new shaper), the
// return to a dummy, the rebuild from the checkpoint at restart, and the counter clears.
#include "agent/hardware/qos_ea_hw_sync.h"
#include "tests/stores/pwhe_shaper_fixture.h"
#include "tests/support/scoped_global.h"

namespace
{

using namespace pwhe_test;

// Takes the shaper table away for its lifetime, so that adding a record to it fails.
struct table_away : agent_test::scoped_global<hash_table *> {
    table_away() : scoped_global(qos_pwhe_agg_shaper_db, nullptr) {}
};

class PwheAggShaper : public PwheShaperCard
{
  protected:
    // A queuing sub-interface on MBR_A, slot 0, recorded as a user of the member.
    if_qos *queuing_sub(uint32_t ifh = SUB_A)
    {
        if_qos *sub = record(ifh, MBR_A, PWHE, true, 0);
        use_member(sub);
        return sub;
    }
    // The main interface's aggregate-shaper member record on MBR_A with a 50 mbps shaping class.
    if_qos *agg_main(uint32_t shape_kbps = 50000)
    {
        if_qos *m = record(PWHE, MBR_A, 0, false, 0);
        m->pwhe_flags |= IF_QOS_PWHE_AGG_SHAPER_MBR;
        m->policy_handle = const_cast<void *>(policy("agg"));
        m->num_classes = 1;
        top_class(m, shape_kbps);
        return m;
    }
    // The process dies: memory is gone, the checkpoint and the hardware stay. The start makes
    // the PWHE entry and, when `user` is given, its member again (as the interface records'
    // restore does) before table 12 is restored.
    void restart(if_qos *user)
    {
        for (bsdb *p : ports_)
            qos_ea_bsdb_avl_free_all(p);
        ports_.clear();
        qos_ea_pwhe_db_destroy();
        forget_chkpt();
        ASSERT_EQ(qos_ea_pwhe_init(), QOS_EA_OK);
        ASSERT_EQ(qos_ea_pwhe_db_new(8, PWHE, EGRESS, 100, &db_), QOS_EA_OK);
        if (user)
            use_member(user);
        ASSERT_EQ(qos_util_bundle_agg_pol_tables_init(), QOS_EA_OK);
        int exists = 0;
        ASSERT_EQ(qos_ea_chkpt_init(nullptr, &exists), QOS_EA_OK);
        EXPECT_EQ(exists, 1);
    }
    // The table-12 records saved.
    static uint32_t saved_shapers()
    {
        uint32_t n = 0;
        EXPECT_EQ(qos_ea_chkpt_walk_tbl(
                      QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER,
                      [](void *, uint64_t, void *user) {
                          ++*static_cast<uint32_t *>(user);
                          return qos_rc(QOS_EA_OK);
                      },
                      &n, 0),
                  QOS_EA_OK);
        return n;
    }
    pin_down_mbr *member() const { return db_->pin_down_mbrs[0]; }
    pwhe_agg_shaper_info *info() const { return member() ? member()->agg_shaper_info : nullptr; }
};

// ---- Policy test ------------------------------------------------------------------------------

TEST_F(PwheAggShaper, OnlyAOneClassOneLevelShapeAndBandwidthRemainingPolicyQualifies)
{
    struct c {
        const char *policy;
        uint32_t coexist;
        bool expected;
    } cases[] = {
        {"agg", PWHE_COEXIST_DISABLED, false},
        {"agg", PWHE_COEXIST_NON_QUEUING, true},
        {"agg", PWHE_COEXIST_QUEUING, true},
        {"agg-shape-only", PWHE_COEXIST_QUEUING, true},
        {"agg-bw-only", PWHE_COEXIST_QUEUING, true},
        {"three-actions", PWHE_COEXIST_QUEUING, false},
        {"with-priority", PWHE_COEXIST_QUEUING, false},
        {"with-child", PWHE_COEXIST_QUEUING, false},
        {"two-classes", PWHE_COEXIST_QUEUING, false},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(std::string(k.policy) + " coexist " + std::to_string(k.coexist));
        pwhe_coexist_cfg[EGRESS] = k.coexist;
        const void *h = policy(k.policy);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(qos_is_pwhe_aggregate_shaper_policy(h, EGRESS, 0), k.expected);
    }
    EXPECT_FALSE(qos_is_pwhe_aggregate_shaper_policy(nullptr, EGRESS, 0));
}

// ---- Reference bandwidth ----------------------------------------------------------------------

TEST_F(PwheAggShaper, ReferenceBandwidthPrefersTheParentShaperThenThePortShaper)
{
    uint32_t rate = 0;
    EXPECT_EQ(qos_ea_pwhe_get_pindown_ref_bw(nullptr, MBR_A, nullptr, 1, 0, 4, EGRESS, nullptr),
              QOS_EA_ERR_INVALID);
    if_qos *parent = record(PWHE, MBR_A, 0, false, 0);
    parent->depth0_shaper_value = 70000;
    ASSERT_EQ(qos_ea_pwhe_get_pindown_ref_bw(parent, MBR_A, &rate, 1, 0, 4, EGRESS, nullptr),
              QOS_EA_OK);
    EXPECT_EQ(rate, 70000u);
    qos_util_set_port_shaper(1, 0, 4, 0, 30000, EGRESS);
    parent->depth0_shaper_value = 0;
    ASSERT_EQ(qos_ea_pwhe_get_pindown_ref_bw(parent, MBR_A, &rate, 1, 0, 4, EGRESS, nullptr),
              QOS_EA_OK);
    EXPECT_EQ(rate, 30000u);
    // A subscriber without a dummy parent takes its own reference bandwidth.
    subscriber_info s{};
    s.ref_bw = 12000;
    ASSERT_EQ(qos_ea_pwhe_get_pindown_ref_bw(nullptr, MBR_A, &rate, 1, 0, 4, EGRESS, &s),
              QOS_EA_OK);
    EXPECT_EQ(rate, 12000u);
    // A dummy parent takes the port shaper as its top shaper.
    parent->flags = IF_QOS_FLAG_DUMMY_PARENT;
    s.parent_if_qos = parent;
    ASSERT_EQ(qos_ea_pwhe_get_pindown_ref_bw(nullptr, MBR_A, &rate, 1, 0, 4, EGRESS, &s),
              QOS_EA_OK);
    EXPECT_EQ(rate, 30000u);
    EXPECT_EQ(val(parent->depth0_shaper_value), 30000u);
}

// ---- Dummy shapers ----------------------------------------------------------------------------

TEST_F(PwheAggShaper, DummyIsMadeOnceForQueuingSubInterfacesInQueuingCoexistence)
{
    if_qos *sub = queuing_sub();
    pwhe_coexist_cfg[EGRESS] = PWHE_COEXIST_NON_QUEUING;
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    EXPECT_EQ(info(), nullptr);
    pwhe_coexist_cfg[EGRESS] = PWHE_COEXIST_QUEUING;
    sub->intf_flags = 0; // not queuing
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    EXPECT_EQ(info(), nullptr);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);

    sub->intf_flags = IF_QOS_INTF_OUTPUT_STATS;
    sub->intf_kbps_configured = 400000;
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    ASSERT_NE(info(), nullptr);
    uint64_t key = dummy_key(sub);
    EXPECT_EQ(uint64_t(info()->qos_ifh), key);
    EXPECT_EQ(uint32_t(info()->is_dummy), 1u);
    EXPECT_EQ(uint32_t(info()->results_valid), 1u);
    std::vector<tsr_hal_tm_node> n = shaper_nodes(key);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(uint32_t(n[0].config.bw_kbps), 400000u);
    EXPECT_EQ(uint32_t(n[0].config.wfq_mode), 1u);
    EXPECT_FALSE(n[0].config.present_bits & TSR_HAL_TM_PRESENT_SHAPE);
    EXPECT_EQ(uint32_t(info()->pn.qid_words[1]), uint32_t(n[0].result.qid_words[1]));
    pwhe_db_t *found = nullptr;
    pin_down_mbr *m = nullptr;
    uint16_t ul_id = 9;
    ASSERT_EQ(qos_ea_pwhe_agg_shaper_db_search(key, &found, &m, &ul_id), QOS_EA_OK);
    EXPECT_EQ(m, member());
    EXPECT_EQ(table12_records(), 1u);
    EXPECT_TRUE(has_stats_map(key));

    // The next queuing sub-interface on the member finds it.
    if_qos *other = queuing_sub(SUB_B);
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, other), QOS_EA_OK);
    EXPECT_EQ(uint64_t(info()->qos_ifh), key);
    EXPECT_EQ(tsr_hal_tm_node_count(), 4u); // one shaper and its three queues
    EXPECT_EQ(table12_records(), 1u);

    // A sub-interface finds the shaper of its member as its statistics parent.
    uint64_t parent_key = 0;
    ASSERT_EQ(qos_ea_pwhe_get_agg_shaper_qos_ifh(other, &parent_key), QOS_EA_OK);
    EXPECT_EQ(parent_key, key);
}

// A failure at any step after the hardware made the dummy removes it again: nothing of the new
// shaper stays in the hardware, the table, the checkpoint or the member slot.
TEST_F(PwheAggShaper, FailedDummyCreationLeavesNothing)
{
    if_qos *sub = record(SUB_A, MBR_A, PWHE, true, 0);
    uint64_t key = dummy_key(sub);
    struct c {
        const char *name;
        const char *fault;
        uint32_t nth;
    } cases[] = {
        {"hardware add", "tsr_hal_wrapper_engine_op", 1},
        {"checkpoint record", "chkpt_create", 1},
        {"checkpoint save", "chkpt_save", 1},
        {"channel id", "ifh_2_channel_id", 1},
        {"micro-IDB index", "ifh_2_egress_uidb_index", 1},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        plat::fault_set(k.fault, plat::fault_mode::once, k.nth);
        EXPECT_NE(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
        plat::fault_clear_all();
        EXPECT_EQ(member(), nullptr);
        EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
        EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 0u);
        EXPECT_EQ(table12_records(), 0u);
        EXPECT_FALSE(has_stats_map(key));
    }
    // The table cannot take the record: the code comes back, the shaper goes.
    {
        table_away away;
        EXPECT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_ERR_INVALID);
    }
    EXPECT_EQ(member(), nullptr);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_EQ(table12_records(), 0u);
    EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 0u);

    // With every step passing, it is made.
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    EXPECT_EQ(shaper_nodes(key).size(), 1u);
}

// ---- Policy shapers ---------------------------------------------------------------------------

TEST_F(PwheAggShaper, PolicyShaperIsAddedWithItsRatesAndRemovedWithoutQueuingUsers)
{
    if_qos *m = agg_main();
    ASSERT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
    ASSERT_NE(info(), nullptr);
    std::vector<tsr_hal_tm_node> n = shaper_nodes(m->qos_ifh);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_TRUE(n[0].config.present_bits & TSR_HAL_TM_PRESENT_SHAPE);
    EXPECT_EQ(uint32_t(n[0].config.shape_pir_kbps), 50000u);
    EXPECT_EQ(uint32_t(n[0].config.bw_kbps), 1000000u);
    EXPECT_EQ(uint32_t(n[0].config.xs_ratio), 2u);
    EXPECT_EQ(uint32_t(n[0].config.max_xs_ratio), 7u);
    EXPECT_EQ(uint32_t(n[0].config.wfq_mode), 1u);
    EXPECT_EQ(uint32_t(info()->is_dummy), 0u);
    EXPECT_EQ(uint32_t(info()->shape_rate), 50000u);
    EXPECT_EQ(uint64_t(info()->qos_ifh), uint64_t(m->qos_ifh));
    EXPECT_EQ(val(m->depth0_shaper_value), 50000u);
    EXPECT_TRUE(m->pgm & IF_QOS_PGM_TM);
    // The shaper's own result is the record's top class result.
    const class_info *top =
        static_cast<const class_info *>(queue_get_next(&m->class_list, nullptr));
    EXPECT_EQ(std::memcmp(top->tmp->tm_result, &n[0].result, sizeof(tm_class_result)), 0);
    EXPECT_EQ(table12_records(), 1u);
    EXPECT_TRUE(has_stats_map(m->qos_ifh));

    // A bandwidth change re-programs it in place.
    m->intf_kbps_configured = 600000;
    ASSERT_EQ(qos_ea_modify_bw_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
    n = shaper_nodes(m->qos_ifh);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(uint32_t(n[0].config.bw_kbps), 600000u);

    ASSERT_EQ(qos_ea_remove_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
    EXPECT_EQ(info(), nullptr);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_FALSE(m->pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 0u);
    EXPECT_EQ(table12_records(), 0u);
    EXPECT_FALSE(has_stats_map(m->qos_ifh));
    // Nothing programmed: nothing to do.
    EXPECT_EQ(qos_ea_modify_bw_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
}

// Each step after operation 17 that fails gives its code and takes the new shaper away again.
TEST_F(PwheAggShaper, FailedPolicyShaperAddLeavesNothing)
{
    if_qos *m = agg_main();
    struct c {
        const char *name;
        const char *fault;
        uint32_t nth;
    } cases[] = {
        {"hardware add", "tsr_hal_wrapper_engine_op", 1},
        {"record checkpoint", "chkpt_save", 1},
        {"shaper checkpoint record", "chkpt_create", 1},
        {"shaper checkpoint", "chkpt_save", 2},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        plat::fault_set(k.fault, plat::fault_mode::once, k.nth);
        EXPECT_NE(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
        plat::fault_clear_all();
        EXPECT_EQ(member(), nullptr);
        EXPECT_FALSE(m->pgm & IF_QOS_PGM_TM);
        EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
        EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 0u);
        EXPECT_EQ(table12_records(), 0u);
        EXPECT_FALSE(has_stats_map(m->qos_ifh));
    }
    // The table cannot take the record.
    {
        table_away away;
        EXPECT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_ERR_INVALID);
    }
    EXPECT_EQ(member(), nullptr);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_FALSE(m->pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(table12_records(), 0u);
    EXPECT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
}

// The main interface's policy takes a dummy over (operation 18), keeping its key, table record
// and statistics map; removed again while queuing users remain it turns back into the dummy at
// the member's bandwidth, and the last queuing user then takes it away.
TEST_F(PwheAggShaper, PolicyTakesTheDummyOverAndGivesItBack)
{
    if_qos *sub = queuing_sub();
    sub->intf_kbps_configured = 400000;
    sub->policy_handle = const_cast<void *>(policy("sub-shape"));
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    uint64_t key = dummy_key(sub);
    if_qos *m = agg_main();
    ASSERT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
    EXPECT_EQ(uint64_t(info()->qos_ifh), key);
    EXPECT_EQ(uint32_t(info()->is_dummy), 0u);
    std::vector<tsr_hal_tm_node> n = shaper_nodes(key);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(uint32_t(n[0].config.shape_pir_kbps), 50000u);
    EXPECT_TRUE(shaper_nodes(m->qos_ifh).empty());
    EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 1u);
    EXPECT_EQ(table12_records(), 1u);
    EXPECT_TRUE(has_stats_map(key));

    ASSERT_EQ(member()->num_q_subs, 1u);
    m->intf_kbps_programed = 800000;
    sub->intf_kbps_programed = 800000; // the sub-interface update then re-programs nothing
    qos_util_set_port_shaper(1, 0, 4, 0, 900000, EGRESS);
    ASSERT_EQ(qos_ea_remove_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
    ASSERT_NE(info(), nullptr);
    EXPECT_EQ(uint32_t(info()->is_dummy), 1u);
    EXPECT_EQ(uint32_t(info()->shape_rate), 0u);
    n = shaper_nodes(key);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_FALSE(n[0].config.present_bits & TSR_HAL_TM_PRESENT_SHAPE);
    EXPECT_EQ(uint32_t(n[0].config.bw_kbps), 1000000u);
    EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 1u);
    EXPECT_EQ(val(sub->port_shaper_rate), 900000u); // the sub-interfaces were updated

    // The policy again, and this time the queuing user is gone first: the shaper is removed
    // under the key it was made with.
    ASSERT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
    member()->num_q_subs = 0;
    ASSERT_EQ(qos_ea_remove_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
    EXPECT_EQ(info(), nullptr);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_EQ(hash_num_entries(qos_pwhe_agg_shaper_db), 0u);
    EXPECT_EQ(table12_records(), 0u);
    EXPECT_FALSE(has_stats_map(key));
}

TEST_F(PwheAggShaper, FailedRemovalKeepsTheShaperForTheRetry)
{
    if_qos *m = agg_main();
    ASSERT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once);
    EXPECT_NE(qos_ea_remove_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
    ASSERT_NE(info(), nullptr);
    EXPECT_EQ(uint32_t(info()->is_dummy), 0u);
    EXPECT_TRUE(m->pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(shaper_nodes(m->qos_ifh).size(), 1u);
    EXPECT_TRUE(has_stats_map(m->qos_ifh));
    EXPECT_EQ(table12_records(), 1u);
    ASSERT_EQ(qos_ea_remove_pwhe_agg_shaper_mbr(m), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

// The reconciliation after a restart keeps a shaper only while the table knows it with its PWHE
// entry and pin-down member.
TEST_F(PwheAggShaper, ReconciliationKeepsAKnownShaperAndRemovesOneWhoseMemberIsGone)
{
    if_qos *sub = queuing_sub();
    sub->intf_kbps_configured = 400000;
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    uint64_t key = dummy_key(sub);
    ASSERT_EQ(shaper_nodes(key).size(), 1u);
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK);
    EXPECT_EQ(shaper_nodes(key).size(), 1u);

    pin_down_mbr *kept = db_->pin_down_mbrs[0];
    db_->pin_down_mbrs[0] = nullptr; // the entry is there, its member is not
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK);
    db_->pin_down_mbrs[0] = kept;
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

// ---- Restart ----------------------------------------------------------------------------------

// Table-12 records outlive the process: a restarted agent rebuilds the shapers with their
// results unread, and reads them back from the hardware on demand.
TEST_F(PwheAggShaper, CheckpointedShapersAreRebuiltAfterARestart)
{
    if_qos *sub = queuing_sub();
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    uint64_t key = dummy_key(sub);
    uint32_t pn_qid = info()->pn.qid_words[1];
    uint8_t handle[PWHE_AGG_HAL_HANDLE_BYTES];
    std::memcpy(handle, info()->hal_handle, sizeof(handle));

    ASSERT_NO_FATAL_FAILURE(restart(sub));

    ASSERT_NE(info(), nullptr);
    EXPECT_EQ(uint64_t(info()->qos_ifh), key);
    EXPECT_EQ(uint32_t(info()->is_dummy), 1u);
    EXPECT_EQ(uint32_t(info()->results_valid), 0u);
    EXPECT_EQ(std::memcmp(info()->hal_handle, handle, sizeof(handle)), 0);
    EXPECT_NE(uint64_t(info()->recid), 0u);
    pwhe_db_t *found = nullptr;
    pin_down_mbr *mbr = nullptr;
    uint16_t ul_id = 9;
    ASSERT_EQ(qos_ea_pwhe_agg_shaper_db_search(key, &found, &mbr, &ul_id), QOS_EA_OK);
    EXPECT_EQ(mbr, member());

    ASSERT_EQ(qos_ea_pwhe_get_agg_shaper_result(db_, member()), QOS_EA_OK);
    EXPECT_EQ(uint32_t(info()->results_valid), 1u);
    EXPECT_EQ(uint32_t(info()->pn.qid_words[1]), pn_qid);
}

// A kill between the shaper's save and its member's record leaves a table-12 record whose member
// does not come back: the record goes at that restore (the reconciliation then takes the shaper
// off), not kept to stand beside the record of the shaper the member's next queuing user makes.
TEST_F(PwheAggShaper, ARecordWhoseMemberDidNotComeBackIsDeleted)
{
    if_qos *sub = queuing_sub();
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);

    ASSERT_NO_FATAL_FAILURE(restart(nullptr));
    EXPECT_EQ(member(), nullptr);
    EXPECT_EQ(saved_shapers(), 0u);
    EXPECT_EQ(qos_ea_sync_with_tmhal(), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);

    // The member's next queuing user makes the one shaper it has.
    use_member(sub);
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    EXPECT_EQ(saved_shapers(), 1u);
}

// A table an earlier agent left with two records of one member's shaper (the older one's object
// gone): the later record, the shaper made last, is the one rebuilt; the older goes.
TEST_F(PwheAggShaper, OfTwoRecordsOfOneShaperTheLaterIsRebuilt)
{
    if_qos *sub = queuing_sub();
    uint8_t gone[PWHE_AGG_HAL_HANDLE_BYTES];
    std::memset(gone, 0xab, sizeof(gone));
    qos_ea_pwhe_agg_shaper_fields older{dummy_key(sub), 1, sub->port, 0, 0, gone};
    uint64_t older_id = 0;
    ASSERT_EQ(qos_ea_chkpt_save_pwhe_agg_shaper(PWHE, MBR_A, EGRESS, 0, &older, &older_id),
              QOS_EA_OK);
    ASSERT_EQ(qos_ea_check_n_create_dummy_pwhe_agg_shaper(db_, sub), QOS_EA_OK);
    const uint64_t later_id = info()->recid;
    uint8_t handle[PWHE_AGG_HAL_HANDLE_BYTES];
    std::memcpy(handle, info()->hal_handle, sizeof(handle));

    ASSERT_NO_FATAL_FAILURE(restart(sub));
    ASSERT_NE(info(), nullptr);
    EXPECT_EQ(uint64_t(info()->recid), later_id);
    EXPECT_EQ(std::memcmp(info()->hal_handle, handle, sizeof(handle)), 0);
    EXPECT_EQ(saved_shapers(), 1u);
    EXPECT_EQ(qos_ea_pwhe_get_agg_shaper_result(db_, member()), QOS_EA_OK);
}

// ---- Counter clears ---------------------------------------------------------------------------

TEST_F(PwheAggShaper, CounterClearCoversTheShaperAndItsNonQueuingSubInterfaces)
{
    if_qos *m = agg_main();
    ASSERT_EQ(qos_ea_add_pwhe_agg_shaper_mbr(m, nullptr), QOS_EA_OK);
    ASSERT_EQ(qos_ea_set_pwhe_db_in_if_qos_tmp(m), QOS_EA_OK);
    // Not the shaper record of a main interface.
    if_qos *plain = record(SUB_C, MBR_A, PWHE, false, 0);
    ASSERT_EQ(qos_ea_set_pwhe_db_in_if_qos_tmp(plain), QOS_EA_OK);
    EXPECT_EQ(qos_ea_clear_pwhe_agg_shaper_stats(plain), QOS_EA_ERR_INVALID);

    // No non-queuing sub-interface: the shaper's own counters.
    EXPECT_EQ(qos_ea_clear_pwhe_agg_shaper_stats(m), QOS_EA_OK);

    // One non-queuing sub-interface with a map of its own: one bulk clear of both.
    if_qos *nq = record(SUB_A, MBR_A, PWHE, false, 0);
    use_member(nq);
    ASSERT_EQ(member()->num_nq_subs, 1u);
    EXPECT_EQ(qos_ea_clear_pwhe_agg_shaper_stats(m), QOS_EA_STATSID_REFUSED); // no map yet
    pwhe_agg_shaper_info as_map{};
    as_map.qos_ifh = nq->qos_ifh;
    ASSERT_EQ(qos_ea_create_pwhe_agg_shaper_statsid_map(&as_map, 0), QOS_EA_OK);
    EXPECT_EQ(qos_ea_clear_pwhe_agg_shaper_stats(m), QOS_EA_OK);
}

} // namespace
