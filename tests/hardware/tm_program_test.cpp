// Traffic-manager programming against the in-process model: the requests as sent, the responses
// as stored in the class records, the buffers, and every failure with what it leaves behind.
#include "tests/hardware/tm_fixture.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/changes/qos_ea_pwhe_shaper.h"
#include "agent/core/intf_query.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"

namespace
{

using namespace tm_test;

class TmProgram : public TmFixture
{
};

// ---- Add -------------------------------------------------------------------------------------

TEST_F(TmProgram, AddSendsTheHierarchyAndStoresEveryClassResult)
{
    // Walk order gives the parent index 0 and the three leaves 1 to 3, and both the request
    // entries and the model's nodes follow that order.
    two_level_policy();
    ifq_.sat_vport = 0x1abc; // bits above 0x1fff00 once shifted are dropped from the port word
    ifq_.intf_flags = IF_QOS_INTF_MULTI_TOP_CLASSES | IF_QOS_INTF_OUTPUT_STATS;
    ifq_.depth0_queue_count[7] = 1;
    ASSERT_EQ(add(), QOS_EA_OK);

    tm_config_request_hdr h = sent_config_hdr();
    EXPECT_EQ(uint64_t(h.tm_key), uint64_t(ifq_.qos_ifh));
    EXPECT_EQ(uint32_t(h.num_classes), 4u);
    EXPECT_EQ(uint32_t(h.chip), 1u);
    // Worked through, 0x1abc shifted left by 8 is 0x1abc00, which fits the mask; combined with
    // port 0x103 the word is 0x1abd03.
    EXPECT_EQ(uint32_t(h.port_word), 0x103u | ((0x1abcu << 8) & 0x1fff00));
    EXPECT_EQ(uint32_t(h.hal_dir), 1u);
    EXPECT_EQ(uint32_t(h.mqc_level_depth), 2u);
    EXPECT_EQ(uint32_t(h.depth0_queue_count[7]), 1u);
    EXPECT_EQ(uint32_t(h.agg_flags), 1u);
    EXPECT_EQ(uint32_t(h.intf_flags), 1u);
    // The record's init data is all zero here, so no resource id is marked valid and the header
    // carries 255 with clear flags.
    EXPECT_EQ(uint32_t(h.rsc_id), 255u);
    EXPECT_EQ(uint32_t(h.rsc_flags), 0u);
    EXPECT_EQ(uint32_t(h.aggregator), 0u);
    // With no parent interface and no fragment reference there is no existing root to build under,
    // which the request expresses as a zero handle.
    EXPECT_TRUE(handle_is_zero(h.root_handle));

    tm_config_entry leaf = sent_config_entry(1);
    EXPECT_EQ(uint32_t(leaf.node_type),
              uint32_t(TSR_HAL_TM_NODE_LEAF | TSR_HAL_TM_NODE_QUEUE_LEAF));
    EXPECT_EQ(uint32_t(leaf.policy_flags), 0x21u);
    EXPECT_EQ(uint32_t(leaf.level), 2u);
    EXPECT_EQ(uint32_t(leaf.prio), 0u);
    EXPECT_EQ(uint32_t(sent_config_entry(3).node_type),
              uint32_t(TSR_HAL_TM_NODE_LEAF | TSR_HAL_TM_NODE_QUEUE_LEAF |
                       TSR_HAL_TM_NODE_CLASS_DEFAULT));
    tm_config_entry parent = sent_config_entry(0);
    EXPECT_EQ(uint32_t(parent.node_type), 0u);
    // The parent was added without a priority, so this is the default of add_class, while the
    // first leaf above was given 0 explicitly.
    EXPECT_EQ(uint32_t(parent.prio), 16u);
    EXPECT_EQ(uint32_t(parent.child_queue_count[7]), 2u);
    EXPECT_EQ(uint32_t(parent.config.shape_pir_kbps), 100000u);

    // The model's nodes, root first then classes in request order, are what the classes hold.
    std::vector<tsr_hal_tm_node> n = nodes();
    // Four classes and one root node make five; class i is therefore node i + 1 in the checks
    // below.
    ASSERT_EQ(n.size(), 5u);
    EXPECT_TRUE(same_handle(ifq_.root_handle, n[0].handle));
    for (uint32_t i = 0; i < 4; i++) {
        const class_info *ci = classes_.entries[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(same_handle(ci->node_handle, n[i + 1].handle));
        EXPECT_EQ(uint32_t(ci->stats_id), uint32_t(n[i + 1].result.stats_id));
        EXPECT_EQ(uint32_t(ci->qid), uint32_t(n[i + 1].result.qid_words[1]));
        EXPECT_EQ(uint32_t(ci->hal_aux_word), uint32_t(n[i + 1].result.aux_word));
        EXPECT_EQ(uint32_t(ci->police_profile_id), uint32_t(n[i + 1].result.police_profile_id));
        EXPECT_EQ(std::memcmp(ci->tmp->tm_result, &n[i + 1].result, sizeof(tm_class_result)), 0);
        // The add also writes the new root's handle into each class, not only into the interface
        // record.
        EXPECT_EQ(std::memcmp(ci->tmp->sfrag_root_handle, &n[0].handle, sizeof(node_handle)), 0);
    }
    EXPECT_EQ(uint32_t(n[2].level), 4u); // root level 2 + the class's queuing level
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);
}

TEST_F(TmProgram, RscIdComesFromTheAttachmentFlagsOnlyWhenMarkedValid)
{
    // Bit 0x40 marks the id valid and the top two bits hold it: 0x80000040 gives 2 and 0xC0000040
    // gives 3. In the last case the top bits are set without 0x40, so they are ignored and the id
    // is 255.
    struct c {
        uint32_t flags;
        uint32_t rsc_id;
        uint32_t enabled;
    } cases[] = {
        {0x40, 0, 0x10}, {0x80000040u, 2, 0x10}, {0xC0000040u, 3, 0x10}, {0xC0000000u, 255, 0}};
    flat_policy(1);
    for (const c &k : cases) {
        SCOPED_TRACE(k.flags);
        std::memcpy(ifq_.init_data + offsetof(qos_ea_init_data_hdr, attach_flags), &k.flags, 4);
        ASSERT_EQ(add(), QOS_EA_OK);
        tm_config_request_hdr h = sent_config_hdr();
        EXPECT_EQ(uint32_t(h.rsc_id), k.rsc_id);
        EXPECT_EQ(uint32_t(h.rsc_flags), k.enabled);
        // Removing inside the loop lets every case start from an unprogrammed record and an empty
        // model.
        ASSERT_EQ(remove(), QOS_EA_OK);
    }
}

TEST_F(TmProgram, SharedInstanceKeyIsComposedFromTheInstance)
{
    flat_policy(1);
    ifq_.instance_type = IF_QOS_INSTANCE_RECORD;
    ifq_.instance_id = 0x33;
    ifq_.ul_id = 2;
    ifq_.base_ul_id = 1;
    // The instance id sits at bit 0, ul_id at bit 16 and base_ul_id at bit 22, so the low word
    // here is 0x420033. The fixed bits bring that to 0x11c000420033 before the chip id is placed
    // from bit 51 up.
    uint64_t expected = 0x33 | (2ull << 16) | (1ull << 22) | 0x104000000000ull | (1ull << 39) |
                        (1ull << 40) | (uint64_t(qos_ea_get_ifh_chip_id(ifq_.port)) << 51);
    EXPECT_EQ(qos_ea_tm_key(&ifq_), expected);
    // Without an instance the key falls back to the interface's own handle, which is what most
    // tests here rely on.
    ifq_.instance_type = IF_QOS_INSTANCE_NONE;
    EXPECT_EQ(qos_ea_tm_key(&ifq_), uint64_t(ifq_.qos_ifh));
}

TEST_F(TmProgram, ServiceFragmentsMarkTheHeaderAndTheLastReferenceGivesTheRoot)
{
    // A defining policy first, to have real handles to refer to.
    flat_policy(2);
    ASSERT_EQ(add(), QOS_EA_OK);
    // The handles are copied out now because freeing the policy below releases the class records
    // that hold them.
    node_handle first = classes_.entries[0]->node_handle;
    node_handle second = classes_.entries[1]->node_handle;
    uint64_t definer_key = ifq_.qos_ifh;
    qos_util_free_policy(&ifq_.class_list);
    // Clearing the record also wipes its class list, class count and programmed bit, so the list
    // must be initialised again before classes are added. The nodes of the first policy stay in
    // the model.
    ifq_ = {};
    queue_init(&ifq_.class_list, QOS_MAX_CLASSES);
    ifq_.dir = 1;
    // A different key keeps the second policy apart from the nodes still held under the first one.
    ifq_.qos_ifh = definer_key + 1;

    flat_policy(3);
    // Classes 0 and 2 refer to a fragment (1) and class 1 defines one (2). The definition sets the
    // header mark; of the two references the later, class 2, supplies the root, so the header must
    // hold `second`.
    classes_.entries[0]->sfrag_info = 1;
    std::memcpy(classes_.entries[0]->tmp->sfrag_root_handle, &first, sizeof first);
    classes_.entries[1]->sfrag_info = 2;
    classes_.entries[2]->sfrag_info = 1;
    std::memcpy(classes_.entries[2]->tmp->sfrag_root_handle, &second, sizeof second);
    ASSERT_EQ(add(), QOS_EA_OK);
    tm_config_request_hdr h = sent_config_hdr();
    EXPECT_EQ(uint32_t(h.sfrag_defined), 1u);
    EXPECT_TRUE(same_handle(h.root_handle, second));
}

// An in-place modify (after a refresh walk rebuilt the classes' parameters from the policy)
// programs the first class as the add did: the default shaper stays.
TEST_F(TmProgram, IflxEgressFirstClassGetsTheDefaultShaperUnlessItHasOne)
{
    // The default applies only when all four conditions hold: iflx, egress, more than one level
    // and no shaper of its own. Each later row breaks exactly one of them.
    struct c {
        const char *name;
        uint32_t is_iflx, dir, depth, own_pir;
        bool defaulted;
    } cases[] = {
        {"no shaper", 1, 1, 2, 0, true}, {"own shaper", 1, 1, 2, 5000, false},
        {"ingress", 1, 0, 2, 0, false},  {"one level", 1, 1, 1, 0, false},
        {"not iflx", 0, 1, 2, 0, false},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        qos_util_free_policy(&ifq_.class_list);
        // Resetting the count makes the next class take walk index 0 again and replace the freed
        // entry in the class list.
        ifq_.num_classes = 0;
        class_info *first = add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
        if (k.own_pir)
            set_shape(first, k.own_pir);
        ifq_.is_iflx = k.is_iflx;
        ifq_.dir = k.dir;
        ifq_.policy_depth = uint8_t(k.depth);
        // The configuration is saved before the add, which may put the default shaper into it;
        // restoring it before the modify imitates a refresh that knows only the policy's values.
        const tm_class_config own = config_of(first);
        ASSERT_EQ(add(), QOS_EA_OK);
        tm_class_config sent = sent_config_entry(0).config;
        const tsr_hal_tm_node added = nodes().at(1);
        set_config(first, own);
        ASSERT_EQ(modify(), QOS_EA_OK);
        // Node 0 is the root, so node 1 is the first class. Its whole configuration must match,
        // not only the shaper rates.
        EXPECT_EQ(std::memcmp(&nodes().at(1).config, &added.config, sizeof added.config), 0);
        if (k.defaulted) {
            EXPECT_TRUE(sent.present_bits & TSR_HAL_TM_PRESENT_SHAPE);
            EXPECT_EQ(uint32_t(sent.shape_cir_kbps), 576000u);
            EXPECT_EQ(uint32_t(sent.shape_cbs_bytes), 384000u);
            EXPECT_EQ(uint32_t(sent.shape_pir_kbps), 1250000000u);
            EXPECT_EQ(uint32_t(sent.shape_pbs_bytes), 125000000u);
        } else {
            // An own rate passes through untouched, and where there is none it stays 0, so no part
            // of the default leaks into these cases.
            EXPECT_EQ(uint32_t(sent.shape_pir_kbps), k.own_pir);
            EXPECT_EQ(uint32_t(sent.shape_cir_kbps), 0u);
        }
        ASSERT_EQ(remove(), QOS_EA_OK);
    }
}

// ---- Subscribers under an S-VLAN parent ---------------------------------------------------------

class TmSubscriber : public TmFixture
{
  protected:
    // Puts a parent with a recognisable root handle into the interface store, then makes the
    // fixture's interface name it by type and interface handle in its init data. The add finds the
    // parent through the store, so the insert must succeed first.
    void SetUp() override
    {
        TmFixture::SetUp();
        ASSERT_EQ(qos_util_api_init(), 0u);
        parent_ = {};
        parent_.ifh = 0x2000;
        parent_.dir = ifq_.dir;
        parent_.intf_type = 25;
        parent_.valid_subscriber_parent = 1;
        // The fill gives a handle that differs from zero, so a copied parent root can be told from
        // no root at all.
        std::memset(&parent_.root_handle, 0x5a, sizeof parent_.root_handle);
        ASSERT_EQ(qos_util_insert_if_qos(&parent_), QOS_EA_OK);
        ifq_.intf_type = 65;
        uint16_t parent_type = 25;
        std::memcpy(ifq_.init_data + QOS_INIT_DATA_PARENT_INTF_TYPE, &parent_type, 2);
        std::memcpy(ifq_.init_data + offsetof(qos_ea_init_data_hdr, parent_ifhandle), &parent_.ifh,
                    4);
        flat_policy(1);
    }
    void TearDown() override
    {
        // The parent is taken out while the hash table still exists; only then is the table reset
        // and freed, and the pointer cleared for the next test's init.
        qos_util_remove_if_qos(&parent_);
        flat_index_reset(uidb_hash);
        free(uidb_hash);
        uidb_hash = nullptr;
        TmFixture::TearDown();
    }
    // Declared before the reference below, since members are initialised in declaration order and
    // the reference is bound to this memory.
    if_qos *parent_mem_ = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    if_qos &parent_ = *parent_mem_;

  public:
    // Runs after TearDown has removed the parent from the store, so the store no longer links to
    // the memory being freed.
    ~TmSubscriber() override { std::free(parent_mem_); }
};

TEST_F(TmSubscriber, BuildsUnderTheParentsRootOnlyWhenTheParentIsReal)
{
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_TRUE(same_handle(sent_config_hdr().root_handle, parent_.root_handle));
    ASSERT_EQ(remove(), QOS_EA_OK);

    // A dummy parent stands in the store but has no usable root, so its handle must not reach the
    // request even though it is not zero.
    parent_.flags |= IF_QOS_FLAG_DUMMY_PARENT;
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_TRUE(handle_is_zero(sent_config_hdr().root_handle));
}

TEST_F(TmSubscriber, AnAggregatorParentIsFlaggedInConfigAndDeallocate)
{
    // Drops the class built in SetUp and restarts the walk index, so the request describes one
    // class and not two.
    qos_util_free_policy(&ifq_.class_list);
    ifq_.num_classes = 0;
    flat_policy(1);
    ifq_.intf_type = 25;
    ifq_.valid_subscriber_parent = 1;
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_EQ(uint32_t(sent_config_hdr().aggregator), 1u);
    ASSERT_EQ(remove(), QOS_EA_OK);
    // The deallocation says 2 for an aggregator and all ones for any other interface, unlike the 1
    // and 0 of the configuration header.
    EXPECT_EQ(sent_dealloc_hdr().flags, 2u); // an aggregator
}

TEST_F(TmProgram, APwheSubInterfaceBuildsUnderItsOwnRootHandle)
{
    flat_policy(1);
    uint16_t parent_type = PWHE_IFTYPE_MAIN;
    std::memcpy(ifq_.init_data + QOS_INIT_DATA_PARENT_INTF_TYPE, &parent_type, 2);
    ifq_.intf_type = PWHE_IFTYPE_SUBIF;
    std::memset(&ifq_.root_handle, 0x6b, sizeof ifq_.root_handle);
    // The handle is copied before the add because a successful add overwrites the record's root
    // with the one the hardware returns.
    node_handle own = ifq_.root_handle;
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_TRUE(same_handle(sent_config_hdr().root_handle, own));
}

TEST_F(TmProgram, AggregateShaperMembersAreHandedToThePwheServices)
{
    flat_policy(2);
    ifq_.pwhe_flags = IF_QOS_PWHE_MEMBER | IF_QOS_PWHE_AGG_SHAPER_MBR;
    // Before start-up installs the PWHE services such a record is refused, nothing is sent.
    qos_ea_tm_set_agg_shaper_mbr_op(nullptr);
    EXPECT_EQ(add(), QOS_EA_ERR_INVALID);
    EXPECT_EQ(remove(), QOS_EA_ERR_INVALID);
    qos_ea_tm_set_agg_shaper_mbr_op(qos_ea_pwhe_agg_shaper_mbr_action); // as start-up does
    // Without a PWHE entry each service refuses; the answer is the service's, nothing else runs.
    qos_rc refused = qos_ea_add_pwhe_agg_shaper_mbr(&ifq_, &res_);
    ASSERT_NE(refused, QOS_EA_OK);
    EXPECT_EQ(add(), refused);
    EXPECT_EQ(modify(), qos_ea_modify_bw_pwhe_agg_shaper_mbr(&ifq_));
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
    // An ordinary record with the bit clear would answer OK without doing anything; a shaper
    // member must reach its service all the same.
    EXPECT_EQ(remove(), qos_ea_remove_pwhe_agg_shaper_mbr(&ifq_)); // even with the bit clear
    EXPECT_NE(remove(), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    // The hook is not part of the fixture's records, so it is cleared by hand to keep later tests
    // from inheriting it.
    qos_ea_tm_set_agg_shaper_mbr_op(nullptr);
}

// ---- Priority mode ---------------------------------------------------------------------------

TEST_F(TmProgram, PriorityModeFollowsThePriorityQueueCounts)
{
    // Counts are summed per priority and level. Priority mode needs at least one priority queue
    // and no sum above 1; eight-priority mode also needs a queue at p3 or beyond. Two classes with
    // one p1 queue each sum to 2, which rules it out. A one-level policy is judged by the
    // top-level counts, deeper ones by the counts in the classes.
    struct c {
        const char *name;
        uint32_t levels;
        std::vector<std::vector<uint8_t>> child_counts; // per class, p1..p7
        std::vector<uint8_t> depth0;                    // p1..p7 of the top level
        uint32_t prio, eight;
    } cases[] = {
        {"one level, p1 and p2", 1, {{}}, {1, 1}, 1, 0},
        {"one level, p3", 1, {{}}, {0, 0, 1}, 1, 1},
        {"one level, two at p1", 1, {{}}, {2}, 0, 0},
        {"p1 at level 1 and p2 at level 2", 2, {{1}, {0, 1}}, {}, 1, 0},
        {"two queues at p1", 2, {{1}, {1}}, {}, 0, 0},
        {"p7 only", 2, {{0, 0, 0, 0, 0, 0, 1}}, {}, 1, 1},
        {"no priority", 2, {{}, {}}, {}, 0, 0},
        // 256 p1 queues must not read as none (an 8-bit sum wraps to 0).
        {"256 at p1 and one at p2", 2, {{128}, {128}, {0, 1}}, {}, 0, 0},
    };
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        qos_util_free_policy(&ifq_.class_list);
        ifq_.num_classes = 0;
        // Only the listed counts are written below, so leftovers of the previous case must be
        // cleared first.
        std::memset(ifq_.depth0_queue_count, 0, 8);
        for (size_t p = 0; p < k.depth0.size(); p++)
            ifq_.depth0_queue_count[p] = k.depth0[p];
        for (const auto &counts : k.child_counts) {
            class_info *ci = add_class(nullptr, CLASS_NODE_LEAF | CLASS_NODE_QUEUE_LEAF, 1);
            for (size_t p = 0; p < counts.size(); p++)
                ci->child_queue_count[p] = counts[p];
        }
        res_.info.mqc_level_depth = k.levels;
        ASSERT_EQ(add(), QOS_EA_OK);
        qos_ea_priority_mode m = qos_ea_policy_priority_mode(&ifq_, k.levels, classes_);
        EXPECT_EQ(m.priority, k.prio != 0);
        EXPECT_EQ(m.eight_priority, k.eight != 0);
        ASSERT_EQ(remove(), QOS_EA_OK);
    }
}

// ---- Add failures ------------------------------------------------------------------------------

TEST_F(TmProgram, AFailedConfigurationLeavesTheRecordAndTheModelAsTheyWere)
{
    two_level_policy();
    // A non-zero fill lets the checks tell an untouched root handle from one that was zeroed on
    // failure.
    std::memset(&ifq_.root_handle, 0x11, sizeof ifq_.root_handle);
    node_handle before = ifq_.root_handle;

    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once, 1, 0x4c1a7700);
    EXPECT_EQ(add(), 0x4c1a7700u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
    EXPECT_TRUE(same_handle(ifq_.root_handle, before));
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);

    // Fewer classes configured than asked: the status word is the code, nothing is kept.
    plat::fault_set("tsr_hal_tm_config_short", plat::fault_mode::once, 1, 0x4c1a7800);
    EXPECT_EQ(add(), 0x4c1a7800u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
    EXPECT_TRUE(same_handle(ifq_.root_handle, before));
    // Results reach the class records only after the configured class count has been accepted, so
    // a short answer leaves the handles at zero.
    EXPECT_TRUE(handle_is_zero(classes_.entries[0]->node_handle));
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

TEST_F(TmProgram, NpDownAnswersSuccessOnlyForAnNpVirtualRecord)
{
    flat_policy(2);
    plat::fault_set("tsr_hal_tm_np_down", plat::fault_mode::once);
    EXPECT_EQ(add(), TSR_HAL_TM_STATUS_NP_DOWN); // a plain interface: a short answer

    // The same fault now counts as success: the record is marked programmed with np_down set, yet
    // it holds no handles because the hardware gave none.
    ifq_.is_all_np_virtual_interface = 1;
    plat::fault_set("tsr_hal_tm_np_down", plat::fault_mode::once);
    ASSERT_EQ(add(), QOS_EA_OK);
    EXPECT_EQ(uint32_t(ifq_.np_down), 1u);
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);
    EXPECT_TRUE(handle_is_zero(classes_.entries[0]->node_handle));
    EXPECT_TRUE(handle_is_zero(ifq_.root_handle));

    // Its removal sends the zero handles it has; the model takes them.
    EXPECT_EQ(remove(), QOS_EA_OK);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
}

TEST_F(TmProgram, RefusalsSendNothing)
{
    EXPECT_EQ(qos_ea_program_traffic_mgr(QOS_EA_TM_ADD, nullptr, &res_, classes_),
              QOS_EA_ERR_INVALID);

    flat_policy(2);
    // The operation code 7 is none of add, remove or modify.
    EXPECT_EQ(qos_ea_program_traffic_mgr(7, &ifq_, &res_, classes_), QOS_EA_ERR_INVALID);

    ifq_.dir = 2;
    EXPECT_EQ(add(), QOS_EA_ERR_INVALID);
    ifq_.dir = 1;

    // First the class loses its parameter block, then its list entry is gone altogether. Each is
    // found before anything is sent, though class 0 is complete.
    qos_util_free_tmp(classes_.entries[1]);
    EXPECT_EQ(add(), QOS_EA_ERR_INVALID);
    // Only the walk index entry is cleared; the class is still linked in the interface's list,
    // through which TearDown frees it.
    classes_.entries[1] = nullptr;
    EXPECT_EQ(add(), QOS_EA_ERR_INVALID);

    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);
}

// ---- Remove ------------------------------------------------------------------------------------

TEST_F(TmProgram, RemoveFreesEveryNodeWithItsPoliceProfileAndASecondRemoveSendsNothing)
{
    two_level_policy();
    ASSERT_EQ(add(), QOS_EA_OK);
    class_info *policed = classes_.entries[2];
    // This bit makes the removal send the class's police profile. The other three classes send
    // 0xFFFF in that place.
    policed->class_flags2 |= 0x1;
    node_handle sent[4];
    // Saved beforehand, as a successful remove zeroes the handles in the class records.
    for (uint32_t i = 0; i < 4; i++)
        sent[i] = classes_.entries[i]->node_handle;
    ASSERT_EQ(remove(), QOS_EA_OK);

    // Only hardware reads the aggregator flag and the police profiles; the model shows the rest.
    tm_dealloc_request_hdr h = sent_dealloc_hdr();
    EXPECT_EQ(h.flags, 0xFFFFFFFFu); // not an aggregator
    EXPECT_EQ(h.has_police_profiles, 1u);
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        tsr_hal_tm_node gone;
        EXPECT_FALSE(tsr_hal_tm_find(sent[i], &gone)) << "the line card still holds the node";
        const node_handle none{};
        EXPECT_EQ(std::memcmp(&classes_.entries[i]->node_handle, &none, sizeof none), 0)
            << "the node is gone";
        uint16_t profile;
        // Where the profiles lie depends on the class count as well as the index, hence the 4 in
        // the offset.
        std::memcpy(&profile, dealloc_req() + tm_dealloc_profile_offset(4, i), 2);
        EXPECT_EQ(uint32_t(profile), i == 2 ? uint32_t(policed->police_profile_id) : 0xFFFFu);
    }
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM);

    // Any deallocation would now fail, so OK proves that the cleared programmed bit ends the call
    // early.
    plat::fault_set("tsr_hal_wrapper_deallocate_nodes", plat::fault_mode::always);
    EXPECT_EQ(remove(), QOS_EA_OK);
}

TEST_F(TmProgram, AFailedRemoveKeepsTheProgrammedBit)
{
    flat_policy(2);
    ASSERT_EQ(add(), QOS_EA_OK);
    plat::fault_set("tsr_hal_wrapper_deallocate_nodes", plat::fault_mode::once, 1, 0x4c1a7900);
    EXPECT_EQ(remove(), 0x4c1a7900u);
    // The bit has to survive, since a remove with it clear answers OK without sending and the
    // nodes would stay in the hardware.
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);
    // Two classes and the root are all still there, so the retry below has the full set to free.
    EXPECT_EQ(nodes().size(), 3u);
    EXPECT_EQ(remove(), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

// ---- Modify ------------------------------------------------------------------------------------

TEST_F(TmProgram, ModifyRewritesParametersInPlaceAndKeepsHandles)
{
    two_level_policy();
    ifq_.sfrag_info = 2;
    ASSERT_EQ(add(), QOS_EA_OK);
    // Taken before the change so the test can show that the node was updated and not replaced.
    node_handle leaf = classes_.entries[1]->node_handle;
    set_shape(classes_.entries[1], 64000);
    classes_.clear(); // modify extracts them itself
    ASSERT_EQ(modify(), QOS_EA_OK);

    const auto *req = static_cast<const uint8_t *>(tmhal_bufs.dflt.modify_req);
    tm_modify_request_hdr h;
    std::memcpy(&h, req, sizeof h);
    EXPECT_EQ(uint64_t(h.tm_key), uint64_t(ifq_.qos_ifh));
    EXPECT_EQ(uint32_t(h.num_classes), 4u);
    EXPECT_EQ(uint32_t(h.flags), 0x80u); // defines a service fragment, depth 2
    EXPECT_TRUE(same_handle(h.root_handle, ifq_.root_handle));
    EXPECT_EQ(uint32_t(h.zero), 0u);
    EXPECT_EQ(req[100], 0xFF); // the rest of the head keeps its fill

    std::vector<tsr_hal_tm_node> n = nodes();
    ASSERT_EQ(n.size(), 5u);
    // Node 2 is class 1, as node 0 is the root; its handle is the old one while its rate is the
    // new one.
    EXPECT_TRUE(same_handle(n[2].handle, leaf));
    EXPECT_EQ(uint32_t(n[2].config.shape_pir_kbps), 64000u);
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);
}

TEST_F(TmProgram, ModifyFlagsFollowTheInterface)
{
    // Interface flags are translated, not copied: 0x0b becomes 0x0d. A defined fragment gives 0x40
    // at depth 1 and 0x80 at depth 2, while one that is only referred to adds nothing.
    struct c {
        const char *name;
        uint8_t intf_flags, sfrag, depth, subscriber_parent;
        uint8_t flags;
    } cases[] = {
        {"plain", 0, 0, 2, 0, 0x00},
        {"multi top, initialised, output stats", 0x0b, 0, 2, 0, 0x0d},
        {"aggregator", 0, 0, 2, 1, 0x20},
        {"fragment at depth 1", 0, 2, 1, 0, 0x40},
        {"fragment referred only", 0, 1, 2, 0, 0x00},
    };
    flat_policy(1);
    ASSERT_EQ(add(), QOS_EA_OK);
    for (const c &k : cases) {
        SCOPED_TRACE(k.name);
        ifq_.intf_flags = k.intf_flags;
        ifq_.sfrag_info = k.sfrag;
        ifq_.policy_depth = k.depth;
        ifq_.valid_subscriber_parent = k.subscriber_parent;
        // An aggregator is recognised by the interface type together with the parent mark, so both
        // change with the case.
        ifq_.intf_type = k.subscriber_parent ? 25 : 0;
        ASSERT_EQ(modify(), QOS_EA_OK);
        // The flags are read straight from byte 12 of the request left in the default buffer. One
        // add serves all cases, since a modify keeps the nodes.
        EXPECT_EQ(uint32_t(static_cast<const uint8_t *>(tmhal_bufs.dflt.modify_req)[12]),
                  uint32_t(k.flags));
    }
}

TEST_F(TmProgram, AFailedModifyReportsAnInconsistentStateOnlyWithoutRollback)
{
    flat_policy(2);
    ASSERT_EQ(add(), QOS_EA_OK);
    // Clearing the log here means that whatever is found later was written by the modifies.
    plat::log_clear();
    plat::fault_set("tsr_hal_tm_modify_rollback", plat::fault_mode::once, 1, 0x4c1a7a00);
    EXPECT_EQ(modify(), 0x4c1a7a00u);
    // The old configuration is still in the hardware after a rollback, so the record stays
    // programmed and there is nothing to report.
    EXPECT_TRUE(ifq_.pgm & IF_QOS_PGM_TM);
    EXPECT_TRUE(plat::log_lines("syslog").empty());

    plat::fault_set("tsr_hal_tm_modify_no_rollback", plat::fault_mode::once, 1, 0x4c1a7b00);
    EXPECT_EQ(modify(), 0x4c1a7b00u);
    std::vector<std::string> sys = plat::log_lines("syslog");
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_NE(sys[0].find("QOS_EA_INIT"), std::string::npos);
    // The interface handle is printed in hexadecimal without a prefix, so the fixture's 0x1000
    // appears as 1000.
    EXPECT_NE(sys[0].find("ifh : 1000 ul_ifh: 0 policy: p Inconsistent state, rollback failed"),
              std::string::npos);

    plat::fault_set("tsr_hal_wrapper_modify_config", plat::fault_mode::once, 1, 0x4c1a7c00);
    EXPECT_EQ(modify(), 0x4c1a7c00u);
}

TEST_F(TmProgram, ModifyOfAClassTreeThatDoesNotMatchItsCountSendsNothing)
{
    flat_policy(2);
    ASSERT_EQ(add(), QOS_EA_OK);
    // A marker: had the request been sent, node 1 would show 1000 instead of the 0 checked at the
    // end.
    set_shape(classes_.entries[0], 1000);
    // The tree holds two classes, so the extraction finds fewer than the record claims and the
    // modify stops there.
    ifq_.num_classes = 3;
    EXPECT_EQ(modify(), QOS_EA_ERR_INVALID);
    ifq_.num_classes = 2;
    EXPECT_EQ(uint32_t(nodes()[1].config.shape_pir_kbps), 0u);
}

// ---- Buffers -----------------------------------------------------------------------------------

TEST_F(TmProgram, HundredClassesUseTheDefaultBuffers)
{
    // The limit is inclusive: 100 classes still fit the default buffers, and 101 in the next test
    // do not.
    flat_policy(100);
    ASSERT_EQ(add(), QOS_EA_OK);
    ASSERT_EQ(remove(), QOS_EA_OK);
    EXPECT_TRUE(alloc_probe::sizes.empty());
}

TEST_F(TmProgram, LargerPoliciesGetBuffersForTheCallOnly)
{
    flat_policy(101);
    ASSERT_EQ(add(), QOS_EA_OK);
    // An add obtains the configuration pair and the modify pair together, in this order; the
    // out-of-memory test depends on it to choose which allocation fails.
    std::vector<size_t> expected = {tm_config_request_bytes(101), tm_config_response_bytes(101),
                                    tm_modify_request_bytes(101), tm_modify_response_bytes(101)};
    EXPECT_EQ(alloc_probe::sizes, expected);
    EXPECT_EQ(nodes().size(), 102u);
    EXPECT_EQ(tmhal_bufs.per_call.config_req, nullptr);
    // The current set must point back at the defaults once the call ends, or the next call would
    // write into freed memory.
    EXPECT_EQ(tmhal_bufs.cur.config_req, tmhal_bufs.dflt.config_req);
    EXPECT_EQ(tmhal_bufs.cur_num_classes, TMHAL_DEFAULT_CLASSES);

    alloc_probe::sizes.clear();
    ASSERT_EQ(remove(), QOS_EA_OK);
    // A removal needs only the deallocation pair, so the other buffers are not allocated for it.
    expected = {tm_dealloc_request_bytes(101), tm_dealloc_response_bytes(101)};
    EXPECT_EQ(alloc_probe::sizes, expected);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_EQ(tmhal_bufs.per_call.dealloc_req, nullptr);
    EXPECT_EQ(tmhal_bufs.cur.dealloc_req, tmhal_bufs.dflt.dealloc_req);
}

TEST_F(TmProgram, TooManyClassesAreRefusedBeforeAnyAllocation)
{
    flat_policy(QOS_MAX_CLASSES);
    // Only the count is raised, as the list is already at its limit. It must be refused before any
    // buffer size is computed from it.
    ifq_.num_classes = QOS_MAX_CLASSES + 1;
    EXPECT_EQ(add(), QOS_EA_ERR_INVALID);
    EXPECT_TRUE(alloc_probe::sizes.empty());
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

TEST_F(TmProgram, OutOfMemoryForCallBuffersSendsNothingAndKeepsTheDefaults)
{
    flat_policy(150);
    // These fail the configuration request, the modify request and the modify response in turn. In
    // the last two cases earlier buffers were already obtained and have to be dropped again.
    for (int fail_at : {1, 3, 4}) {
        SCOPED_TRACE(fail_at);
        // The probe compares with the number of sizes recorded, so without this the second round
        // would start counting from the first round's calls.
        alloc_probe::sizes.clear();
        alloc_probe::fail_at = fail_at;
        EXPECT_EQ(add(), QOS_EA_ERR_NOMEM);
        EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
        EXPECT_EQ(tmhal_bufs.cur.config_req, tmhal_bufs.dflt.config_req);
        EXPECT_EQ(tmhal_bufs.per_call.config_req, nullptr);
        EXPECT_EQ(tmhal_bufs.cur_num_classes, TMHAL_DEFAULT_CLASSES);
    }
}

TEST_F(TmProgram, BufferAllocationChecksItsSlots)
{
    void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr, *f = nullptr;
    // The buffers wanted must match the slots given: a missing slot and an extra one are both
    // refused, as is the operation 0.
    EXPECT_EQ(allocate_tmhal_api_buffers(0, 5, &a, &b, &c, nullptr, nullptr, nullptr),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(allocate_tmhal_api_buffers(2, 5, &a, &b, &c, &d, &e, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(allocate_tmhal_api_buffers(1, 5, &a, nullptr, nullptr, nullptr, &e, &f),
              QOS_EA_ERR_INVALID);
    EXPECT_EQ(allocate_tmhal_api_buffers(1, 5, nullptr, nullptr, nullptr, nullptr, &e, nullptr),
              QOS_EA_ERR_INVALID);
    // Operation 3 accepts all six slots but allocates nothing for five classes, so the pointers
    // stay null.
    EXPECT_EQ(allocate_tmhal_api_buffers(3, 5, &a, &b, &c, &d, &e, &f), QOS_EA_OK);
    EXPECT_TRUE(alloc_probe::sizes.empty());
    EXPECT_TRUE(!a && !b && !c && !d && !e && !f);

    // The first of the two allocations succeeds and the second fails; the caller must get neither
    // pointer, as it could not tell a half-filled pair from a full one.
    alloc_probe::fail_at = 2;
    EXPECT_EQ(allocate_tmhal_api_buffers(1, 5, nullptr, nullptr, nullptr, nullptr, &e, &f),
              QOS_EA_ERR_NOMEM);
    EXPECT_TRUE(!e && !f);
}

TEST_F(TmProgram, HalDirection)
{
    // Starts at a value no direction maps to, so the first check cannot pass by accident.
    uint32_t out = 9;
    EXPECT_EQ(qos_ea_dir_to_hal_dir(0, &out), QOS_EA_OK);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(qos_ea_dir_to_hal_dir(1, &out), QOS_EA_OK);
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(qos_ea_dir_to_hal_dir(5, &out), QOS_EA_ERR_INVALID);
    // A refused direction still writes the output: it becomes 2, which is neither ingress nor
    // egress, instead of keeping the earlier 1.
    EXPECT_EQ(out, 2u);
}

// ---- Restart -----------------------------------------------------------------------------------

// A process programs a policy and is killed; the next one finds the nodes in the traffic
// manager and frees them by the handles the model reports.
TEST_F(TmProgram, ProgrammedNodesOutliveAKilledProcess)
{
    // Built before the fork, so parent and child each have their own copy of the same class tree.
    two_level_policy();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGKILL lets no destructor or exit handler run, so whatever survives was already stored
        // by the time the add returned.
        if (add() == QOS_EA_OK)
            kill(getpid(), SIGKILL);
        // Reached only if the add failed. It leaves without running the parent's test teardown in
        // the child, and the parent sees a normal exit instead of a signal.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(ifq_.pgm & IF_QOS_PGM_TM); // programmed in the other process only

    std::string err;
    // This process's model knows nothing of the child's work until it reads the stored state
    // again.
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    std::vector<tsr_hal_tm_node> n = nodes();
    ASSERT_EQ(n.size(), 5u);
    EXPECT_EQ(uint32_t(n[1].config.shape_pir_kbps), 100000u);
    // Restores the three things a remove works from: the root handle, the class handles in walk
    // order and the programmed bit. Without the bit the remove would answer OK and leave all five
    // nodes behind.
    ifq_.root_handle = n[0].handle;
    for (uint32_t i = 0; i < 4; i++)
        classes_.entries[i]->node_handle = n[i + 1].handle;
    ifq_.pgm |= IF_QOS_PGM_TM;
    ASSERT_EQ(remove(), QOS_EA_OK);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

} // namespace
