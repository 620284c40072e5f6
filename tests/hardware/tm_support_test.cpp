// Port shaper, start-up of the traffic-manager interface, class-result restore, queue
// statistics ids and the on-demand scan, against the in-process models.
#include "tests/hardware/tm_fixture.h"

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_sm.h"
#include "platform/prm/prm_global_cfg.h"
#include "platform/uidb/srv_notify.h"

namespace
{

using namespace tm_test;

// ---- Port shaper -------------------------------------------------------------------------------

class TmPortShaper : public TmFixture
{
  protected:
    // The record and its one class both carry the rate 400000, so add() takes the path that
    // programs a port shaper and nothing else. Tests of a policy with its own L1 shaper set
    // port_shaper back to 0 and raise has_l1_shaper before they call add().
    void SetUp() override
    {
        TmFixture::SetUp();
        shaper_ = add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
        set_shape(shaper_, 400000);
        ifq_.port_shaper = 400000;
        ifq_.intf_type = 0x13;
        ifq_.policy_depth = 1;
    }
    // Reads the model's nodes under this interface and keeps copies of the port shapers, so a
    // vector taken before a removal still holds the old handle, rate and result afterwards.
    std::vector<tsr_hal_tm_node> shapers() const
    {
        std::vector<tsr_hal_tm_node> out;
        for (const tsr_hal_tm_node &n : tsr_hal_tm_nodes(ifq_.qos_ifh))
            if (n.kind == TSR_HAL_TM_KIND_PORT_SHAPER)
                out.push_back(n);
        return out;
    }
    class_info *shaper_ = nullptr;
};

TEST_F(TmPortShaper, AddProgramsTheL1ShaperAndRemoveFreesIt)
{
    ASSERT_EQ(add(), QOS_EA_OK);
    std::vector<tsr_hal_tm_node> s = shapers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(same_handle(ifq_.l1_handle, s[0].handle));
    EXPECT_EQ(uint32_t(s[0].config.shape_pir_kbps), 400000u);
    EXPECT_EQ(s[0].port_word, qos_ea_tm_port_word(&ifq_));
    // The class must receive the result the model holds, byte for byte, and not merely a result
    // with the same rate.
    EXPECT_EQ(std::memcmp(shaper_->tmp->tm_result, &s[0].result, sizeof(tm_class_result)), 0);
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);

    // The model frees a port shaper only when it is named by its own handle under its own key.
    node_handle l1 = ifq_.l1_handle;
    ASSERT_EQ(remove(), QOS_EA_OK);
    tsr_hal_tm_node gone;
    EXPECT_FALSE(tsr_hal_tm_find(l1, &gone));
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
    // The interface type set in SetUp has to reach the header of the free request too, not just
    // the add.
    EXPECT_EQ(uint32_t(sent_dealloc_hdr().intf_type), 0x13u);
}

TEST_F(TmPortShaper, AShaperFreedBeforeAKillIsTakenAsRemoved)
{
    // A kill between the free and the save of its stage leaves the record naming a handle the
    // traffic manager no longer knows; the next removal (at the next start too) must end.
    ASSERT_EQ(add(), QOS_EA_OK);
    node_handle l1 = ifq_.l1_handle;
    ASSERT_EQ(remove(), QOS_EA_OK);
    // Puts the record back as such a kill leaves it: the old handle and the programmed bit, while
    // the model has already dropped the shaper. Without the bit the removal would send nothing and
    // the case would not be reached.
    ifq_.l1_handle = l1;
    ifq_.pgm |= IF_QOS_PGM_TM;
    EXPECT_EQ(remove(), QOS_EA_OK);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

TEST_F(TmPortShaper, FreeingMarksAnL2FabricIcl)
{
    // Both values run through a full add and remove on the same record, so the word is also seen
    // to follow the flag: 0 without it, all ones with it.
    for (bool icl_l2 : {false, true}) {
        SCOPED_TRACE(icl_l2);
        ifq_.intf_flags = icl_l2 ? IF_QOS_INTF_ICL_L2 : 0;
        ASSERT_EQ(add(), QOS_EA_OK);
        ASSERT_EQ(remove(), QOS_EA_OK);
        EXPECT_EQ(sent_dealloc_hdr().icl_word, icl_l2 ? 0xFFFFFFFFu : 0u);
    }
}

TEST_F(TmPortShaper, ARefusedShaperReturnsTheResponseCodeAndKeepsTheHandle)
{
    // A recognisable pattern in the handle makes an overwrite visible: a failed add must leave
    // these bytes as they were.
    std::memset(&ifq_.l1_handle, 0x22, sizeof ifq_.l1_handle);
    node_handle before = ifq_.l1_handle;
    plat::fault_set("tsr_hal_tm_port_shaper_fail", plat::fault_mode::once, 1, 0x4c1a7d00);
    EXPECT_EQ(add(), 0x4c1a7d00u);
    EXPECT_TRUE(same_handle(ifq_.l1_handle, before));
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);

    // The first fault was reported by the shaper's response, this one by the engine call itself.
    // Both codes have to come back unchanged, and neither may set the programmed bit.
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once, 1, 0x4c1a7e00);
    EXPECT_EQ(add(), 0x4c1a7e00u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);

    ifq_.dir = 3;
    EXPECT_EQ(qos_ea_config_port_shaper(&ifq_, classes_), QOS_EA_ERR_INVALID);
    // The direction is made valid again before the class entry is cleared, so the next refusal can
    // only come from the missing class.
    ifq_.dir = 1;
    classes_.entries[0] = nullptr;
    EXPECT_EQ(qos_ea_config_port_shaper(&ifq_, classes_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_deallocate_port_shaper(&ifq_, classes_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_config_port_shaper(nullptr, classes_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

TEST_F(TmPortShaper, RemoveWithoutTheProgrammedBitSendsNothing)
{
    // With each engine operation set to fail, an OK result shows that the removal returned before
    // reaching the engine. No add() ran here, so the programmed bit was never set.
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::always);
    EXPECT_EQ(remove(), QOS_EA_OK);
}

TEST_F(TmPortShaper, APolicyWithAnL1ShaperProgramsAndFreesBoth)
{
    // Moves the 400000 rate out of the interface's own shaper, so the L1 shaper now comes from the
    // policy and is programmed along with the class nodes. The class added below joins the one
    // from SetUp.
    ifq_.port_shaper = 0;
    ifq_.has_l1_shaper = 1;
    add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
    ASSERT_EQ(add(), QOS_EA_OK);
    ASSERT_EQ(shapers().size(), 1u);
    EXPECT_TRUE(same_handle(ifq_.l1_handle, shapers()[0].handle));
    EXPECT_EQ(nodes().size(), 4u); // root, two classes, the shaper

    ASSERT_EQ(remove(), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

// The class nodes went with the first try; the next removal frees the shaper alone.
TEST_F(TmPortShaper, ARemovalWhoseShaperFailedSucceedsWhenTriedAgain)
{
    ifq_.port_shaper = 0;
    ifq_.has_l1_shaper = 1;
    add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
    ASSERT_EQ(add(), QOS_EA_OK);
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once, 1, 0x4c1a7e00);
    EXPECT_EQ(remove(), 0x4c1a7e00u);
    // The bit must survive the failed removal. If it were cleared, the second remove() would send
    // nothing and the shaper would stay in the model for good.
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);
    EXPECT_EQ(shapers().size(), 1u);
    ASSERT_EQ(remove(), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
}

// Each call of an add with an L1 shaper failing in turn leaves the model as it was and the
// record unprogrammed: nodes already configured are freed again, since no removal would.
TEST_F(TmPortShaper, AnAddThatFailsAtAnyCallLeavesNothingBehind)
{
    ifq_.port_shaper = 0;
    ifq_.has_l1_shaper = 1;
    ifq_.depth0_queue_count[0] = 1;
    res_.info.mqc_level_depth = 1;
    add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
    // The root handle gets a pattern of its own, because an add that fails late may already have
    // received a new root and must still leave the old bytes in the record.
    std::memset(&ifq_.root_handle, 0x33, sizeof ifq_.root_handle);
    const node_handle before = ifq_.root_handle;
    // The four faults stop the add at different calls, so in some rounds there are nodes to take
    // back and in others there may be none. The same checks hold for each round.
    for (const char *call : {"tsr_hal_wrapper_config_policy_in_tm", "tsr_hal_tm_config_short",
                             "tsr_hal_wrapper_engine_op", "tsr_hal_tm_port_shaper_fail"}) {
        SCOPED_TRACE(call);
        plat::fault_set(call, plat::fault_mode::once, 1, 0x4c1a7f00);
        EXPECT_EQ(add(), 0x4c1a7f00u);
        EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
        EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
        EXPECT_TRUE(same_handle(ifq_.root_handle, before));
        plat::fault_clear_all();
    }
    // After four failed rounds on the same record, a plain add must still work, which shows that
    // no leftover state blocks a retry.
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_TRUE(qos_ea_policy_priority_mode(&ifq_, 1, classes_).priority);
}

// ---- Start-up ----------------------------------------------------------------------------------

class TmStartup : public TmFixture
{
};

TEST_F(TmStartup, AFailedOpenIsToleratedAndTheBuffersStay)
{
    plat::fault_set("tsr_hal_wrapper_open", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_hal_config_tm_api_init(nullptr, nullptr), QOS_EA_OK);
    EXPECT_NE(tmhal_bufs.dflt.config_req, nullptr);
    EXPECT_NE(tmhal_bufs.dflt.dealloc_req, nullptr);
    // The current set has to point at the default buffers even though the open failed, since later
    // calls build their requests there.
    EXPECT_EQ(tmhal_bufs.cur.config_req, tmhal_bufs.dflt.config_req);
    EXPECT_EQ(tmhal_bufs.cur_num_classes, TMHAL_DEFAULT_CLASSES);
}

// ---- Class results -----------------------------------------------------------------------------

TEST_F(TmStartup, RestoreRereadsResultsWithoutTouchingHandles)
{
    // With three classes, nodes() returns the root first and then the classes in order, so class i
    // is compared with n[i + 1] below: class 0 with n[1], class 2 with n[3].
    flat_policy(3);
    ASSERT_EQ(add(), QOS_EA_OK);
    std::vector<tsr_hal_tm_node> n = nodes();
    for (uint32_t i = 0; i < 3; i++) {
        // Wipes what the add stored, so the values checked later can only come from the restore.
        // The node handles are left alone, as the restore must neither need them rewritten nor
        // change them.
        classes_.entries[i]->stats_id = 0;
        classes_.entries[i]->qid_words[1] = 0;
        std::memset(classes_.entries[i]->tmp->tm_result, 0, sizeof(tm_class_result));
    }
    ASSERT_EQ(qos_ea_hal_restore_class_results(&ifq_, classes_), QOS_EA_OK);
    for (uint32_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uint32_t(classes_.entries[i]->stats_id), uint32_t(n[i + 1].result.stats_id));
        EXPECT_EQ(uint32_t(classes_.entries[i]->qid), uint32_t(n[i + 1].result.qid_words[1]));
        EXPECT_TRUE(same_handle(classes_.entries[i]->node_handle, n[i + 1].handle));
    }
    // The probe's whole record is two allocations, the request and then the response, each sized
    // for three classes.
    EXPECT_EQ(alloc_probe::sizes, (std::vector<size_t>{tm_get_result_request_bytes(3),
                                                       tm_get_result_response_bytes(3)}));
}

TEST_F(TmStartup, ARestoreThatFailsTouchesNoClass)
{
    flat_policy(2);
    ASSERT_EQ(add(), QOS_EA_OK);
    // A marker value no reply supplied: if it is still 77 at the end, none of the failing calls
    // wrote to the class.
    classes_.entries[0]->stats_id = 77;
    plat::fault_set("tsr_hal_tm_get_result_bad_status", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_hal_restore_class_results(&ifq_, classes_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(uint32_t(classes_.entries[0]->stats_id), 77u);

    plat::fault_set("tsr_hal_wrapper_get_result", plat::fault_mode::once, 1, 0x4c1a8000);
    EXPECT_EQ(qos_ea_hal_restore_class_results(&ifq_, classes_), 0x4c1a8000u);

    // Lets the request buffer succeed and fails the response buffer. Each of the two calls above
    // recorded two sizes, so the count is 4 and allocation 4 + 2 = 6 fails, the second one of the
    // next call.
    alloc_probe::fail_at = int(alloc_probe::sizes.size()) + 2;
    EXPECT_EQ(qos_ea_hal_restore_class_results(&ifq_, classes_), QOS_EA_ERR_NOMEM);
    alloc_probe::fail_at = 0;

    // Only the second entry is missing, yet the first must stay untouched too, so the classes have
    // to be checked before results are copied into them.
    classes_.entries[1] = nullptr;
    EXPECT_EQ(qos_ea_hal_restore_class_results(&ifq_, classes_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_hal_restore_class_results(nullptr, classes_), QOS_EA_ERR_INVALID);
    EXPECT_EQ(uint32_t(classes_.entries[0]->stats_id), 77u);
}

// ---- Queue statistics ids ----------------------------------------------------------------------

class TmStatsIds : public TmFixture
{
  protected:
    // Two processors on a card type that is not in the doubled list, so the plain case asks for
    // two blocks. Tests change single fields of this document and save it again before they ask.
    plat::json card() override
    {
        return {{"nps", 2},
                {"node", {{"card_type", 0x3e0}, {"np_count_doubled_card_types", {0x3f0}}}},
                {"tm",
                 {{"l4_3param_scheduler", 1},
                  {"l4_shaping_enabled", 0},
                  {"flow_qos_enabled", 0},
                  {"max_police_count", 4096},
                  {"queue_stats_first", 1000},
                  {"queue_stats_per_np", 500}}}};
    }
    // The id blocks, mode settings and police count are process-wide, so they are reset here, and
    // again in TearDown, to keep one test's reply from satisfying or upsetting another.
    void SetUp() override
    {
        TmFixture::SetUp();
        std::memset(queue_stats_ids_base, 0, sizeof queue_stats_ids_base);
        qos_ea_hal_mode_set(1, 0, 1); // the settings a process starts with
        max_police_count = 0;
    }
    void TearDown() override
    {
        qos_ea_hal_mode_set(1, 0, 1);
        max_police_count = 0;
        std::memset(queue_stats_ids_base, 0, sizeof queue_stats_ids_base);
        TmFixture::TearDown();
    }
    // A block counts as filled when it has a non-zero byte, which means something only if the
    // array was zeroed before the call under test.
    bool block_set(uint32_t i) const
    {
        for (uint8_t b : queue_stats_ids_base[i])
            if (b)
                return true;
        return false;
    }
};

TEST_F(TmStatsIds, OneBlockPerNpAndTheCapabilityWords)
{
    ASSERT_EQ(qos_ea_get_queue_stats_ids(), QOS_EA_OK);
    EXPECT_TRUE(block_set(0));
    EXPECT_TRUE(block_set(1));
    EXPECT_FALSE(block_set(2));
    tm_queue_stats_ids_block b1;
    // The global array holds raw bytes, so the block is copied into its struct before its fields
    // are read.
    std::memcpy(&b1, queue_stats_ids_base[1], sizeof b1);
    EXPECT_EQ(uint32_t(b1.np), 1u);
    EXPECT_EQ(hal_mode_l4_3param_scheduler, 1u);
    EXPECT_EQ(hal_mode_l4_shaping_enabled, 0u) << "the layer's level-4 shaping mode";
    EXPECT_EQ(flow_qos_enabled, 0u);
    EXPECT_EQ(max_police_count, 4096u);

    plat::json c = card();
    // The first request left this mode at 0, so the 1 expected after the second shows that a
    // missing key is actively reported as enabled and not just left as it was.
    c["tm"].erase("l4_shaping_enabled");
    plat::doc_save("card", c);
    ASSERT_EQ(qos_ea_get_queue_stats_ids(), QOS_EA_OK);
    EXPECT_EQ(hal_mode_l4_shaping_enabled, 1u) << "an engine shapes at level 4 unless it says not";
}

TEST_F(TmStatsIds, AListedCardTypeAsksTwiceTheNps)
{
    plat::json c = card();
    // The type is now in the doubled list: 2 processors ask for 2 x 2 = 4 blocks, so index 3 is
    // filled and index 4 stays empty.
    c["node"]["card_type"] = 0x3f0;
    plat::doc_save("card", c);
    ASSERT_EQ(qos_ea_get_queue_stats_ids(), QOS_EA_OK);
    EXPECT_TRUE(block_set(3));
    EXPECT_FALSE(block_set(4));
}

TEST_F(TmStatsIds, AskingForMoreNpsThanTheReplyHoldsAsksForSixteen)
{
    // 17 processors, and 9 doubled: either would make the engine write past its reply.
    for (auto [nps, card_type] : {std::pair{17, 0x3e0}, std::pair{9, 0x3f0}}) {
        SCOPED_TRACE(nps);
        plat::json c = card();
        c["nps"] = nps;
        c["node"]["card_type"] = card_type;
        plat::doc_save("card", c);
        // Cleared in each round, or the blocks from the 17-processor round would make the doubled
        // round (9 x 2 = 18) pass without a reply.
        std::memset(queue_stats_ids_base, 0, sizeof queue_stats_ids_base);
        max_police_count = 0;
        ASSERT_EQ(qos_ea_get_queue_stats_ids(), QOS_EA_OK);
        EXPECT_TRUE(block_set(QOS_STATS_MAX_NP - 1));
        EXPECT_EQ(max_police_count, 4096u);
    }
}

TEST_F(TmStatsIds, ACountBeyondTheRoomIsClampedAndAFailureKeepsTheGlobals)
{
    // The engine claims 40 blocks: at most 16 are read, at most 8 kept.
    plat::fault_set("tsr_hal_tm_stats_ids_count", plat::fault_mode::once, 1, 40);
    ASSERT_EQ(qos_ea_get_queue_stats_ids(), QOS_EA_OK);
    EXPECT_TRUE(block_set(1));
    EXPECT_EQ(max_police_count, 4096u);

    // Sets values that a successful reply would replace, 5 instead of 4096 and empty blocks, so
    // any partial update by the failing call shows.
    max_police_count = 5;
    std::memset(queue_stats_ids_base, 0, sizeof queue_stats_ids_base);
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once, 1, 0x4c1a8100);
    EXPECT_EQ(qos_ea_get_queue_stats_ids(), 0x4c1a8100u);
    EXPECT_EQ(max_police_count, 5u);
    EXPECT_FALSE(block_set(0));
}

// ---- On-demand scan ----------------------------------------------------------------------------

class TmScan : public TmFixture
{
  protected:
    plat::json card() override { return {{"nps", 2}, {"servers", {{"prm", "up"}}}}; }
    void SetUp() override
    {
        TmFixture::SetUp();
        plat::srv_set_up("prm", true);
        prm_global_cfg_reload();
        saved_ = prm_srh_hdl;
        // A non-null placeholder for the server handle; the real value is saved first and put back
        // in TearDown. It points at nothing and must not be dereferenced.
        prm_srh_hdl = reinterpret_cast<rvp_prm_srh_t *>(0x10);
        // Under the fake clock the pause between the two writes can be checked as exactly 50 ms.
        plat::set_fake_clock(true);
        preset_ = {};
        preset_.item = PRM_GLOBAL_CFG_ITEM_SCAN;
        preset_.flags = 0x81; // a bit of its own and a stale direction bit
        preset_.spare_20[0] = 0x3c;
        ASSERT_TRUE(prm_global_cfg_preset(1, preset_));
    }
    void TearDown() override
    {
        prm_srh_hdl = saved_;
        TmFixture::TearDown();
    }
    rvp_prm_srh_t *saved_ = nullptr;
    prm_srh_global_cfg_item preset_{};
};

TEST_F(TmScan, StartsTheScanThenRestoresTheItemFiftyMillisecondsLater)
{
    ASSERT_EQ(qos_ea_on_demand_scan(1, 0x1234, 0x21, 0), QOS_EA_OK);
    std::vector<prm_global_cfg_write> w = prm_global_cfg_history(1, PRM_GLOBAL_CFG_ITEM_SCAN);
    ASSERT_EQ(w.size(), 2u);
    // From 0x81 the start write keeps bit 0x80, drops the stale 0x01 and sets 0x04 for direction
    // argument 0, giving 0x84. The restore then leaves 0x80, so the stale bit does not return. The
    // spare byte passes through both writes, which shows that the item is read and modified, not
    // built anew.
    EXPECT_EQ(uint32_t(w[0].bytes.flags), 0x84u);
    EXPECT_EQ(uint32_t(w[0].bytes.uidb_index), 0x1234u);
    EXPECT_EQ(uint32_t(w[0].bytes.np_port), 0x21u);
    EXPECT_EQ(uint32_t(w[0].bytes.spare_20[0]), 0x3cu);
    EXPECT_EQ(uint32_t(w[1].bytes.flags), 0x80u);
    EXPECT_EQ(uint32_t(w[1].bytes.uidb_index), 0u);
    EXPECT_EQ(uint32_t(w[1].bytes.np_port), 0u);
    EXPECT_EQ(uint32_t(w[1].bytes.spare_20[0]), 0x3cu);
    EXPECT_EQ(w[1].time_ms - w[0].time_ms, 50u);
}

TEST_F(TmScan, AFailedReadWritesNothingAndReturnsItsCode)
{
    plat::fault_set("rvp_prm_srh_global_cfg_get", plat::fault_mode::once, 1, 0x4b2fb400);
    EXPECT_EQ(qos_ea_on_demand_scan(1, 7, 8, 1), 0x4b2fb400u);
    EXPECT_TRUE(prm_global_cfg_history(1, PRM_GLOBAL_CFG_ITEM_SCAN).empty());
    // The item still has its preset flags, stale bit included, because without a good read there
    // is nothing to base a write on.
    EXPECT_EQ(uint32_t(prm_global_cfg_value(1, PRM_GLOBAL_CFG_ITEM_SCAN).flags), 0x81u);
}

TEST_F(TmScan, TheItemIsRestoredEvenWhenStartingTheScanFailed)
{
    plat::fault_set("rvp_prm_srh_global_cfg_mod", plat::fault_mode::once, 1, 0x4b2fb200);
    EXPECT_EQ(qos_ea_on_demand_scan(1, 7, 8, 1), QOS_EA_OK);
    std::vector<prm_global_cfg_write> w = prm_global_cfg_history(1, PRM_GLOBAL_CFG_ITEM_SCAN);
    // The refused start write is not in the history, so the single entry is the restore, and the
    // start's error code is not returned.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(uint32_t(w[0].bytes.flags), 0x80u);

    // Here the second write fails instead, which is the restore. Its code does reach the caller,
    // unlike that of a failed start.
    plat::fault_set("rvp_prm_srh_global_cfg_mod", plat::fault_mode::once, 2, 0x4b2fb200);
    EXPECT_EQ(qos_ea_on_demand_scan(1, 7, 8, 1), 0x4b2fb200u);
}

} // namespace
