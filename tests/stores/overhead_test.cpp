/*
 * Checks how a subscriber's signed L2 overhead is range-tested, corrected by the VLAN tag delta of
 * its SVLAN parent, and used to decide on ATM processing. The fixture packs the values into a
 * record's init data, where the functions under test read them and find the parent's handle. The
 * delta is kept in the parent record and checkpointed, so that parent must exist before a delta or
 * a final overhead is asked for. Error paths are told apart by the last error trace.
 */
#include "agent/core/qos_ea_log.h"
#include "agent/stores/overhead.h"
#include "common/errors.h"
#include "platform/qos_engine/qos_engine.h"
#include "tests/stores/bng_test_store.h"

#include <functional>

namespace
{

constexpr uint32_t svlan_ifh = 0x400, sub_ifh = 0x501;

class Overhead : public SubscriberStore
{
  protected:
    // A subscriber record below the SVLAN parent with the given L2 overhead and BNG flags.
    if_qos *subscriber(int16_t l2_overhead, uint16_t flags, uint16_t parent_type = 25,
                       uint32_t ifh = sub_ifh)
    {
        if_qos *q = record(ifh, 0);
        header h;
        h.u16(INIT_HDR_PARENT_TYPE, parent_type).u32(INIT_HDR_PARENT_IFH, svlan_ifh);
        // A negative overhead travels as its two's complement pattern, so -10 is stored as 0xfff6
        // and the reader has to turn it back into a signed value.
        h.u16(INIT_HDR_L2_OVERHEAD, static_cast<uint16_t>(l2_overhead));
        h.u16(INIT_HDR_BNG_FLAGS, flags);
        std::memcpy(q->init_data, h.b, INIT_HDR_BYTES);
        return q;
    }
};

struct ValidCase {
    int16_t l2;
    uint32_t valid;
};

TEST_F(Overhead, L2OverheadIsValidFromMinus63To63)
{
    // Each limit is paired with its first refused neighbour, so an off-by-one on either side fails
    // here.
    const ValidCase cases[] = {{-64, 0}, {-63, 1}, {0, 1}, {63, 1}, {64, 0}};
    for (const ValidCase &c : cases) {
        if_qos *q = subscriber(c.l2, 0);
        EXPECT_EQ(is_overhead_valid(q), c.valid) << c.l2;
        // The next pass reuses the same handle, so the record leaves the store and the fixture
        // before it is freed; freeing it earlier would leave them with a dangling pointer.
        qos_util_remove_if_qos(q);
        forget(q);
        std::free(q);
    }
    EXPECT_EQ(is_overhead_valid(nullptr), 0u);
}

struct FinalCase {
    int16_t l2;
    uint16_t flags;
    bool valid_params;
    int16_t overhead;
};

TEST_F(Overhead, FinalOverheadIsUserDefinedOrAal5LessTheVlanDelta)
{
    // Without this parent record there is no delta to subtract, and the call would return an error
    // instead of an overhead.
    record(svlan_ifh, 0);
    const FinalCase cases[] = {
        {10, 0, true, 2},                        // pre-defined AAL5: 10 - 8
        {10, BNG_FLAG_L2_OVHD_OFFSET, true, 10}, // user-defined
        {10, BNG_FLAG_L2_OVHD_OFFSET, false, 2}, // parameters not valid: AAL5
        {-10, BNG_FLAG_ATM_CELL_TAX, true, -18},
        {63, BNG_FLAG_L2_OVHD_OFFSET, true, 63},
    };
    for (const FinalCase &c : cases) {
        if_qos *q = subscriber(c.l2, c.flags);
        bng_params p{};
        is_atm_subscriber(q, &p);
        // Set after is_atm_subscriber has filled p, so that the case's choice stands whatever that
        // call stored.
        p.valid = c.valid_params ? 1 : 0;
        // No case expects 1234, so a call that returns 0 without writing its result is caught.
        int16_t overhead = 1234;
        ASSERT_EQ(qos_ea_get_final_atm_overhead(q, &overhead, p), 0u);
        EXPECT_EQ(overhead, c.overhead) << c.l2 << " flags " << c.flags;
        qos_util_remove_if_qos(q);
        forget(q);
        std::free(q);
    }
}

TEST_F(Overhead, VlanDeltaIsComputedOnceAndCheckpointedUnlessPlaceholder)
{
    if_qos *svlan = record(svlan_ifh, 0);
    if_qos *q = subscriber(0, 0);
    uint16_t delta = 0;
    ASSERT_EQ(get_svlan_tag_info(q, &delta), 0u);
    EXPECT_EQ(delta, VLAN_TAG_DOUBLE_BYTES);
    EXPECT_EQ(val(svlan->interface_vlan_tag), VLAN_TAG_DOUBLE_BYTES);
    EXPECT_NE(val(svlan->recid), 0u);

    // The second computation neither recomputes nor saves: a failing save goes unnoticed.
    plat::fault_set("chkpt_save", plat::fault_mode::always);
    // Cleared so that the value checked next can only come from the second call.
    delta = 0;
    EXPECT_EQ(get_svlan_tag_info(q, &delta), 0u);
    EXPECT_EQ(delta, VLAN_TAG_DOUBLE_BYTES);

    // A placeholder parent keeps the delta without a checkpoint.
    svlan->interface_vlan_tag = 0;
    // With the tag zeroed the delta is computed afresh, and the chkpt_save fault is still armed,
    // so a zero return shows that no save was tried.
    svlan->flags = IF_QOS_FLAG_DUMMY_PARENT;
    EXPECT_EQ(get_svlan_tag_info(q, &delta), 0u);
    // A real parent's failed save is reported.
    svlan->interface_vlan_tag = 0;
    svlan->flags = 0;
    store_clear_err_trace();
    EXPECT_NE(get_svlan_tag_info(q, &delta), 0u);
    EXPECT_EQ(store_last_err_trace(), 0x9001c6u);
    plat::fault_clear_all();
}

TEST_F(Overhead, NoSvlanParentMeansNoOverhead)
{
    if_qos *q = subscriber(10, 0, 30);                   // parent type not 25
    if_qos *orphan = subscriber(10, 0, 25, sub_ifh + 1); // parent type 25 but no SVLAN record
    uint16_t delta = 0;
    int16_t overhead = 77;
    // The null subscriber gets a trace of its own from each function, while a missing parent gives
    // 0x9001c5 through both, since the final overhead depends on the tag lookup.
    struct {
        std::function<uint32_t()> call;
        uint32_t trace;
    } cases[] = {
        {[&] { return get_svlan_tag_info(q, &delta); }, 0x9001c5},
        {[&] { return qos_ea_get_final_atm_overhead(q, &overhead, bng_params{}); }, 0x9001c5},
        {[&] { return get_svlan_tag_info(orphan, &delta); }, 0x9001c5},
        {[&] { return get_svlan_tag_info(nullptr, &delta); }, 0x9001c3},
        {[&] { return qos_ea_get_final_atm_overhead(nullptr, &overhead, bng_params{}); }, 0x9001c7},
        {[&] { return qos_ea_save_delta_to_svlan_ifqos(nullptr, 8); }, 0x9001c1},
    };
    for (auto &c : cases) {
        store_clear_err_trace();
        EXPECT_EQ(c.call(), QOS_EA_ERR_INVALID);
        EXPECT_EQ(store_last_err_trace(), c.trace);
    }
    // Neither failing call may touch the caller's value, so the initial 77 has to survive.
    EXPECT_EQ(overhead, 77);
}

struct AtmCase {
    uint16_t flags;
    uint32_t atm;
};

TEST_F(Overhead, AtmProcessingIsNeededForCellTaxOrOffset)
{
    const AtmCase cases[] = {
        {0, 0}, {BNG_FLAG_ATM_CELL_TAX, 1}, {BNG_FLAG_L2_OVHD_OFFSET, 1}, {3, 1}};
    for (const AtmCase &c : cases) {
        if_qos *q = subscriber(0, c.flags);
        bng_params p{};
        EXPECT_EQ(is_atm_subscriber(q, &p), c.atm) << c.flags;
        EXPECT_EQ(p.chgd, 0u);
        qos_util_remove_if_qos(q);
        forget(q);
        std::free(q);
    }
    // Starting from 7 shows that the call itself writes the 0 when the parameters are not valid.
    uint32_t exists = 7;
    EXPECT_EQ(qos_ea_l2_overhead_exists(&exists, bng_params{}), 0u); // not valid
    EXPECT_EQ(exists, 0u);
}

TEST_F(Overhead, LegacyEnginesAreTheFirstThreeGenerations)
{
    const int types[] = {0, 1, 2, 3, 4, 5};
    for (int t : types) {
        qos_engine_set_type(t);
        EXPECT_EQ(qos_ea_is_legacy_np_engine(), t >= 1 && t <= 3) << t;
    }
    // The engine type outlives the loop, so the test ends on type 1 instead of leaving 5 in force.
    qos_engine_set_type(1);
}

} // namespace
