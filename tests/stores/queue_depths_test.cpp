/*
 * Runs the bulk queue-depth query and checks it from two sides: the depths written to the caller's
 * array, and the bytes of the request that the HAL layer recorded last. A test lays its classes
 * with add(), which also tells the HAL what depth to report for the class's queue id, then runs
 * the query and compares depths_ with a marker that shows which slots were left alone. The fixture
 * clears faults, HAL depths and the error trace first, because they live outside the fixture
 * object and would otherwise carry over from an earlier test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/class_pool.h"
#include "platform/hal/hal.h"
#include "platform/runtime/runtime.h"

namespace
{

// Marks a slot the query did not write. The depths set up here start at 1100 and stay far below
// this value, so the two cannot be confused.
constexpr uint32_t unset = 0xdeadbeef;
constexpr uint32_t trace_queue_depth = 0x900030;

// Classes laid into the fixture's list in walk order, with recognisable handles and queue ids.
class QueueDepths : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        plat::fault_clear_all();
        tsr_hal_clear_queue_depths();
        store_clear_err_trace();
        std::memset(&rec_, 0, sizeof(rec_));
        for (uint32_t &d : depths_)
            d = unset;
    }

    void TearDown() override
    {
        // classes_ owns the classes. list_ holds the same pointers for the query only, so they are
        // freed once, from here.
        for (class_info *ci : classes_)
            qos_util_free_class_info(ci);
        plat::fault_clear_all();
    }

    // Adds the next class; its queue id is 100 + walk index and it reports depth 1000 + queue id.
    class_info *add(uint16_t node_flags, uint16_t police_flags)
    {
        class_info *ci = qos_util_alloc_class_info(1);
        uint16_t idx = uint16_t(classes_.size());
        ci->walk_idx = idx;
        ci->node_flags = node_flags;
        ci->police_flags = police_flags;
        // Byte b of class idx is idx * 16 + b, so a byte found in the request shows both its class
        // and its offset: 20 can only be byte 4 of class 1.
        for (uint8_t b = 0; b < sizeof(node_handle); b++)
            ci->node_handle.bytes[b] = uint8_t(idx * 16 + b);
        uint32_t qid = 100 + idx;
        // Copied bytewise because the id sits at a byte offset in the result buffer, which need
        // not be aligned for a uint32_t.
        std::memcpy(ci->tmp->tm_result + TM_RESULT_QID_OFFSET, &qid, sizeof(qid));
        tsr_hal_set_queue_depth(qid, 1000 + qid);
        list_.entries[idx] = ci;
        // The list's count and the record's num_classes must both follow the number of classes
        // added.
        list_.count = uint32_t(idx) + 1;
        classes_.push_back(ci);
        rec_.num_classes = uint16_t(classes_.size());
        return ci;
    }

    std::vector<uint8_t> last_request()
    {
        // The first call, with no buffer, only yields the size; the second fills a vector of
        // exactly that size.
        std::vector<uint8_t> req(tsr_hal_last_queue_depth_request(nullptr, 0));
        tsr_hal_last_queue_depth_request(req.data(), req.size());
        return req;
    }

    if_qos rec_;
    uint32_t depths_[QOS_MAX_CLASSES];
    std::vector<class_info *> classes_;
    qos_class_list list_;
};

struct SelectCase {
    uint16_t node_flags, police_flags;
    bool selected;
};

TEST_F(QueueDepths, OnlyQueueOwningClassesThatReportTheirDepthAreAsked)
{
    // A class is asked when it has at least one of the two queue node flags and also the police
    // flag for queue depth. 0x7f fails because that flag is not among the low seven bits, while
    // 0xffff includes it. The other node flags do not select a class, even with the police flag
    // set.
    const SelectCase cases[] = {
        {CLASS_NODE_QUEUE_LEAF, CLASS_POLICE_QUEUE_DEPTH, true},
        {CLASS_NODE_USES_DEFAULT_QUEUE, CLASS_POLICE_QUEUE_DEPTH, true},
        {CLASS_NODE_QUEUE_LEAF | CLASS_NODE_USES_DEFAULT_QUEUE, 0xffff, true},
        {CLASS_NODE_QUEUE_LEAF, 0x7f, false},
        {CLASS_NODE_USES_DEFAULT_QUEUE, 0, false},
        {CLASS_NODE_LEAF | CLASS_NODE_DEFAULT | CLASS_NODE_DEFAULT_OF_DEFAULT,
         CLASS_POLICE_QUEUE_DEPTH, false},
        {0, CLASS_POLICE_QUEUE_DEPTH, false},
    };
    for (const SelectCase &c : cases)
        add(c.node_flags, c.police_flags);

    ASSERT_EQ(qos_ea_edm_get_queue_depths(&rec_, list_, depths_), 0u);
    for (uint32_t i = 0; i < std::size(cases); i++) {
        // Depths land at the walk index, not at the position in the request: case 1 expects 1101
        // in slot 1, and case 3 keeps the marker in slot 3.
        uint32_t want = cases[i].selected ? 1000 + 100 + i : unset;
        EXPECT_EQ(depths_[i], want) << "class " << i;
    }
    EXPECT_EQ(depths_[std::size(cases)], unset);
    EXPECT_EQ(store_last_err_trace(), 0u);
}

TEST_F(QueueDepths, TheRequestCarriesHandleBytesAndQueueIdsInWalkOrder)
{
    // Leaving the first class out makes the entry number and the walk index differ by one, so
    // mixing them up would show.
    add(0, 0);
    add(CLASS_NODE_QUEUE_LEAF, CLASS_POLICE_QUEUE_DEPTH);
    add(CLASS_NODE_USES_DEFAULT_QUEUE, CLASS_POLICE_QUEUE_DEPTH);
    ASSERT_EQ(qos_ea_edm_get_queue_depths(&rec_, list_, depths_), 0u);

    std::vector<uint8_t> req = last_request();
    // A 4-byte count is followed by 20 bytes per entry: 12 handle bytes, 4 bytes of ones and the
    // 4-byte queue id. Two entries give 44 bytes.
    ASSERT_EQ(req.size(), 4u + 2 * 20);
    uint32_t count;
    std::memcpy(&count, req.data(), 4);
    EXPECT_EQ(count, 2u);
    for (uint32_t j = 0; j < 2; j++) {
        const uint8_t *e = req.data() + 4 + 20 * j;
        uint32_t idx = j + 1; // the class of walk index 0 is not asked
        // The entry carries the handle from its fifth byte on, so entry 0, for walk index 1,
        // starts with 1 * 16 + 4 = 20.
        for (uint32_t b = 0; b < 12; b++)
            EXPECT_EQ(e[b], uint8_t(idx * 16 + 4 + b)) << "entry " << j << " byte " << b;
        uint32_t all_ones, qid;
        std::memcpy(&all_ones, e + 12, 4);
        std::memcpy(&qid, e + 16, 4);
        EXPECT_EQ(all_ones, 0xffffffffu);
        EXPECT_EQ(qid, 100 + idx);
    }
}

TEST_F(QueueDepths, NoSelectedClassSendsACountOfZero)
{
    add(CLASS_NODE_LEAF, 0);
    ASSERT_EQ(qos_ea_edm_get_queue_depths(&rec_, list_, depths_), 0u);
    std::vector<uint8_t> req = last_request();
    // The request is still sent when nothing is selected; it is just the count.
    ASSERT_EQ(req.size(), 4u);
    EXPECT_EQ(req[0] | req[1] | req[2] | req[3], 0);
    EXPECT_EQ(depths_[0], unset);
}

TEST_F(QueueDepths, AClassWithoutScratchRecordUsesTheQueueIdItKeeps)
{
    class_info *ci = add(CLASS_NODE_QUEUE_LEAF, CLASS_POLICE_QUEUE_DEPTH);
    // With the scratch record gone the id can only come from ci->qid. It is set to 100, the id for
    // which add() registered depth 1100.
    qos_util_free_tmp(ci);
    ci->qid = 100;
    ASSERT_EQ(qos_ea_edm_get_queue_depths(&rec_, list_, depths_), 0u);
    EXPECT_EQ(depths_[0], 1100u);
}

TEST_F(QueueDepths, AnUnansweredQueryLeavesTheDepthsAlone)
{
    const char *faults[] = {"tsr_hal_wrapper_bulk_get_queue_depth",
                            "tsr_hal_bulk_queue_depth_no_status", "tsr_hal_bulk_queue_depth_short"};
    add(CLASS_NODE_QUEUE_LEAF, CLASS_POLICE_QUEUE_DEPTH);
    add(CLASS_NODE_QUEUE_LEAF, CLASS_POLICE_QUEUE_DEPTH);
    // The trace is cleared in each round so that a record left by the previous fault cannot
    // satisfy the check. No slot may change on failure, so a caller never sees a partly updated
    // array.
    for (const char *fault : faults) {
        store_clear_err_trace();
        plat::fault_set(fault, plat::fault_mode::once);
        EXPECT_NE(qos_ea_edm_get_queue_depths(&rec_, list_, depths_), 0u) << fault;
        EXPECT_EQ(store_last_err_trace(), trace_queue_depth) << fault;
        EXPECT_EQ(depths_[0], unset) << fault;
        EXPECT_EQ(depths_[1], unset) << fault;
    }
    EXPECT_EQ(qos_ea_edm_get_queue_depths(&rec_, list_, nullptr), QOS_EA_ERR_INVALID);
    EXPECT_EQ(qos_ea_edm_get_queue_depths(nullptr, list_, depths_), QOS_EA_ERR_INVALID);
}

} // namespace
