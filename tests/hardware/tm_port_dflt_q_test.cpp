// Port default queues: read once per port and direction into the port record, skipped for
// interfaces without a port of their own, absent on cards without ingress default queues.
#include "tests/hardware/tm_fixture.h"

#include "agent/hardware/qos_ea_port_dflt_q.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/port_bw.h"
#include "platform/np/np.h"

namespace
{

using namespace tm_test;

constexpr uint32_t MAIN = 0x1000; // front port: subslot 1, sub-instance 0, port 3
// The word packs one byte each for subslot, sub-instance and port: 0x010003 reads as 1, 0, 3, the
// numbers the tests pass to block().
constexpr uint32_t MAIN_PORT = 0x010003;
constexpr uint32_t SAT = 0x3000;     // satellite access port over the ICL port ICL
constexpr uint32_t ICL = 0x3100;     // an ICL port: subslot 0, sub-instance 2, port 7
constexpr uint32_t RED_SAT = 0x4000; // satellite over a redundant ICL bundle
constexpr uint32_t ICL_BUNDLE = 0x4100;

class TmPortDefaultQueues : public TmFixture
{
  protected:
    // Builds the document from card_type_ at the time of the call, so a test that changes the card
    // type must save the document again, as SetUp has already stored the default one.
    plat::json card() override
    {
        plat::json intf = plat::json::array();
        intf.push_back({{"ifh", MAIN}, {"pm_type", 3}, {"port", MAIN_PORT}});
        intf.push_back({{"ifh", SAT}, {"pm_type", 10}, {"sat_vport", 0x25}, {"icl_ifh", ICL}});
        intf.push_back({{"ifh", ICL}, {"pm_type", 3}, {"port", 0x000207}});
        intf.push_back({{"ifh", RED_SAT},
                        {"pm_type", 9},
                        {"sat_vport", 4},
                        {"icl_ifh", ICL_BUNDLE},
                        {"icl_redundant", 1}});
        // These four carry only a pm_type, with no port and no satellite data, so the type alone
        // must decide that they are skipped.
        intf.push_back({{"ifh", 0x5000}, {"pm_type", 13}});
        intf.push_back({{"ifh", 0x5100}, {"pm_type", 2}});
        intf.push_back({{"ifh", 0x5200}, {"pm_type", 1}});
        intf.push_back({{"ifh", 0x5300}, {"pm_type", 15}});
        return {
            {"nps", 2},
            {"node", {{"card_type", card_type_}, {"no_ingress_default_queue_card_types", {0x3e1}}}},
            {"interfaces", intf}};
    }
    void SetUp() override
    {
        TmFixture::SetUp();
        ASSERT_EQ(bsdb_tables_init(), 0u);
    }
    void TearDown() override
    {
        bsdb_tables_destroy();
        TmFixture::TearDown();
    }
    // Gives the first of the port's four consecutive entries for that direction; the virtual port
    // is part of the key.
    bsdb_default_queue *block(uint32_t subslot, uint32_t sub, uint32_t port, uint32_t vport,
                              uint32_t dir)
    {
        return qos_util_get_default_qids(subslot, sub, port, vport, dir);
    }
    // The model's node behind a block entry; false when the entry names none.
    static bool node_of(const bsdb_default_queue &q, tsr_hal_tm_node *out)
    {
        // The stored result is a byte array, so it is copied into a typed object before its handle
        // is read. The kind is checked only after the find has filled `out`.
        tm_class_result r;
        std::memcpy(&r, q.tm_result, sizeof r);
        return tsr_hal_tm_find(r.handle, out) && out->kind == TSR_HAL_TM_KIND_DEFAULT_QUEUE;
    }
    uint32_t card_type_ = 0x3d0;
};

TEST_F(TmPortDefaultQueues, FourQueuesAreReadOnceIntoThePortRecord)
{
    ASSERT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_OK);
    EXPECT_EQ(qos_util_is_port_valid(1, 0, 3, 0, 1), 1u);
    // Validity is kept per direction: reading egress must not mark ingress as read.
    EXPECT_EQ(qos_util_is_port_valid(1, 0, 3, 0, 0), 0u);
    bsdb_default_queue *q = block(1, 0, 3, 0, 1);
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        tm_class_result r;
        std::memcpy(&r, q[i].tm_result, sizeof r);
        tsr_hal_tm_node node;
        ASSERT_TRUE(node_of(q[i], &node));
        EXPECT_EQ(node.port_word, tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(1, 0, 3));
        uint32_t qid[2];
        // The stored queue id pair must agree with what the stored handle itself resolves to, so
        // the two parts of an entry cannot drift apart.
        ASSERT_EQ(prm_get_QID(&r.handle, qid), 0u);
        EXPECT_EQ(q[i].qid[0], qid[0]);
        EXPECT_EQ(q[i].qid[1], qid[1]);
        EXPECT_NE(q[i].qid[1], TSR_HAL_TM_NO_QID);
    }
    // Two allocations in total for four queues, so they are fetched together and not one by one.
    EXPECT_EQ(alloc_probe::sizes, (std::vector<size_t>{212, 952}));

    // The second attach on the port asks nothing.
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::always);
    // With both engine calls failing every time, an OK answer can only come from the port record.
    plat::fault_set("tsr_hal_wrapper_get_result", plat::fault_mode::always);
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_OK);
}

TEST_F(TmPortDefaultQueues, ASatelliteUsesItsIclPortAndItsVirtualPortOnEgress)
{
    // The satellite has no port word of its own: the port comes from the ICL interface, whose
    // 0x000207 gives 0, 2, 7.
    ASSERT_EQ(qos_ea_get_port_default_queues(SAT, ICL, 1), QOS_EA_OK);
    EXPECT_EQ(qos_util_is_port_valid(0, 2, 7, 0x25, 1), 1u);
    tm_class_result r;
    std::memcpy(&r, block(0, 2, 7, 0x25, 1)[0].tm_result, sizeof r);
    tsr_hal_tm_node node;
    ASSERT_TRUE(tsr_hal_tm_find(r.handle, &node));
    // On egress the virtual port goes into the port word above the low byte: 0x25 shifted left by
    // 8 is 0x2500.
    EXPECT_EQ(node.port_word, tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(0, 2, 7) | 0x2500);

    ASSERT_EQ(qos_ea_get_port_default_queues(SAT, ICL, 0), QOS_EA_OK);
    // The ingress block is still looked up with virtual port 0x25, though the port word sent to
    // the hardware leaves it out.
    std::memcpy(&r, block(0, 2, 7, 0x25, 0)[0].tm_result, sizeof r);
    ASSERT_TRUE(tsr_hal_tm_find(r.handle, &node));
    EXPECT_EQ(node.port_word, tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(0, 2, 7));
}

TEST_F(TmPortDefaultQueues, InterfacesWithoutAPortOfTheirOwnAreSkipped)
{
    // Both the engine call and the port lookup would fail, so OK shows that the skip is decided
    // before either is used.
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::always);
    plat::fault_set("ifh_2_local_ifsubinst_subslot_ifsubinst_port", plat::fault_mode::always);
    for (uint32_t ifh : {0x5000u, 0x5100u, 0x5200u, 0x5300u}) {
        SCOPED_TRACE(ifh);
        EXPECT_EQ(qos_ea_get_port_default_queues(ifh, 0, 1), QOS_EA_OK);
    }
    // This one does have a virtual port and an ICL, but the redundant bundle leaves no single port
    // to read, so it is skipped as well.
    EXPECT_EQ(qos_ea_get_port_default_queues(RED_SAT, ICL_BUNDLE, 1), QOS_EA_OK);
    EXPECT_TRUE(alloc_probe::sizes.empty());
}

TEST_F(TmPortDefaultQueues, IngressOnAListedCardIsMarkedAbsentWithoutAsking)
{
    card_type_ = 0x3e1;
    // SetUp saved the document with the default card type; saving it again puts 0x3e1, the listed
    // type, in force.
    plat::doc_save("card", card());
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::always);
    ASSERT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 0), QOS_EA_OK);
    // Absence is recorded as a valid block whose queue ids are all ones and whose results are
    // zero, which keeps it distinct from a port that was not read yet.
    EXPECT_EQ(qos_util_is_port_valid(1, 0, 3, 0, 0), 1u);
    bsdb_default_queue *q = block(1, 0, 3, 0, 0);
    for (uint32_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(q[i].qid[0], 0xFFFFFFFFu);
        EXPECT_EQ(q[i].qid[1], 0xFFFFFFFFu);
        for (uint8_t b : q[i].tm_result)
            ASSERT_EQ(b, 0);
    }
    // Egress on the same card is read from the hardware.
    plat::fault_clear_all();
    ASSERT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_OK);
    tsr_hal_tm_node node;
    EXPECT_TRUE(node_of(block(1, 0, 3, 0, 1)[3], &node));
}

TEST_F(TmPortDefaultQueues, FailuresLeaveThePortNotValid)
{
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 2), QOS_EA_ERR_INVALID);

    // Here the calls themselves succeed and only the status in the response is bad, so the answer
    // is the agent's own error and not a hardware code.
    plat::fault_set("tsr_hal_tm_get_result_bad_status", plat::fault_mode::once);
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_util_is_port_valid(1, 0, 3, 0, 1), 0u);

    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once, 1, 0x4c1a8200);
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), 0x4c1a8200u);
    plat::fault_set("tsr_hal_wrapper_get_result", plat::fault_mode::once, 1, 0x4c1a8300);
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), 0x4c1a8300u);
    // The probe counts from the last clear, so the target is relative: with 6 allocations
    // recorded, 8 fails the second one of the next call, after the first was obtained.
    alloc_probe::fail_at = int(alloc_probe::sizes.size()) + 2;
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_ERR_NOMEM);
    alloc_probe::fail_at = 0;
    plat::fault_set("ifh_2_local_ifsubinst_subslot_ifsubinst_port", plat::fault_mode::once);
    EXPECT_NE(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_OK);
    // None of the failures above, at whichever stage, may mark the port valid, because a valid
    // port is not asked about again.
    EXPECT_EQ(qos_util_is_port_valid(1, 0, 3, 0, 1), 0u);

    // The next attach tries again.
    EXPECT_EQ(qos_ea_get_port_default_queues(MAIN, 0, 1), QOS_EA_OK);
    EXPECT_EQ(qos_util_is_port_valid(1, 0, 3, 0, 1), 1u);
}

} // namespace
