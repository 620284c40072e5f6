/*
 * Checks the HAL's bulk queue depth call and its engine operation, for both answers and refusals.
 * Depths go in as JSON control commands and come out through the bulk call, whose request is
 * packed by hand and whose reply is read as 32-bit words at fixed offsets. Depths, armed faults,
 * the fake clock and clock offsets outlive a single call, so the tests clear or restore them
 * around their own work.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hal/hal.h"
#include "platform/runtime/runtime.h"

namespace
{

class HalQueueDepth : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        plat::fault_clear_all();
        // Depths left by an earlier test would otherwise be counted in the "queues" total.
        tsr_hal_clear_queue_depths();
    }
    // A fault armed but not yet used up would otherwise hit a later test, even when an ASSERT ends
    // this one early.
    void TearDown() override { plat::fault_clear_all(); }

    // A request for the given queue ids.
    static std::vector<uint8_t> request(const std::vector<uint32_t> &qids)
    {
        std::vector<uint8_t> req(tsr_hal_qdepth_req_bytes(uint32_t(qids.size())));
        uint32_t count = uint32_t(qids.size());
        std::memcpy(req.data(), &count, 4);
        for (size_t j = 0; j < qids.size(); j++) {
            tsr_hal_qdepth_req_entry e{};
            e.all_ones = TSR_HAL_QDEPTH_ALL_ONES;
            e.qid = qids[j];
            // Entries follow the 4-byte count at a 20-byte stride, so the third one (j = 2) starts
            // at byte 44.
            std::memcpy(req.data() + 4 + 20 * j, &e, sizeof(e));
        }
        return req;
    }

    // Copies the word out, since an offset into a byte buffer need not be aligned for a uint32_t;
    // the caller keeps off + 4 within the buffer.
    static uint32_t word(const std::vector<uint8_t> &buf, size_t off)
    {
        uint32_t v;
        std::memcpy(&v, buf.data() + off, 4);
        return v;
    }
};

TEST_F(HalQueueDepth, DepthsSetThroughTheControlCommandComeBackInRequestOrder)
{
    plat::json ans =
        plat::ctl_dispatch({{"cmd", "hal_queue_depth"}, {"qid", 7}, {"depth_bytes", 7000}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    ans = plat::ctl_dispatch({{"cmd", "hal_queue_depth"}, {"qid", "0x9"}, {"depth_bytes", 900}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    EXPECT_EQ(ans["queues"], 2);

    // The order differs from the one the depths were set in, and 5 was never set, so an answer in
    // set order or one that drops unknown queues fails.
    std::vector<uint8_t> req = request({9, 5, 7});
    std::vector<uint8_t> reply(tsr_hal_qdepth_reply_bytes(3));
    ASSERT_EQ(tsr_hal_wrapper_bulk_get_queue_depth(req.data(), uint32_t(req.size()), reply.data(),
                                                   uint32_t(reply.size())),
              0u);
    EXPECT_EQ(word(reply, 0), TSR_HAL_QDEPTH_STATUS_OK);
    EXPECT_EQ(word(reply, 4), 3u);
    // Depths sit 16 bytes apart, entry j's at 16 + 16 * j with its queue id in the next word: for
    // j = 2, depth at 48 and id at 52.
    EXPECT_EQ(word(reply, 16), 900u);
    EXPECT_EQ(word(reply, 32), 0u); // a queue nobody filled
    EXPECT_EQ(word(reply, 48), 7000u);
    EXPECT_EQ(word(reply, 52), 7u);

    ans = plat::ctl_dispatch({{"cmd", "hal_queue_depth"}, {"clear", true}});
    EXPECT_EQ(ans["queues"], 0);
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "hal_queue_depth"}, {"qid", 1}})["ok"].get<bool>());
    EXPECT_FALSE(
        plat::ctl_dispatch({{"cmd", "hal_queue_depth"}, {"qid", 1}, {"depth_bytes", -1}})["ok"]
            .get<bool>());
}

TEST_F(HalQueueDepth, ShortBuffersAreRefusedBeforeAnythingIsRead)
{
    std::vector<uint8_t> req = request({1, 2});
    // The 0xee filling shows whether a refused call wrote to the start of the reply.
    std::vector<uint8_t> reply(tsr_hal_qdepth_reply_bytes(2), 0xee);
    uint32_t req_bytes = uint32_t(req.size()), reply_bytes = uint32_t(reply.size());
    EXPECT_EQ(tsr_hal_wrapper_bulk_get_queue_depth(nullptr, req_bytes, reply.data(), reply_bytes),
              TSR_HAL_ERR_BAD_REQUEST);
    // Three bytes cannot hold even the count.
    EXPECT_EQ(tsr_hal_wrapper_bulk_get_queue_depth(req.data(), 3, reply.data(), reply_bytes),
              TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(
        tsr_hal_wrapper_bulk_get_queue_depth(req.data(), req_bytes - 1, reply.data(), reply_bytes),
        TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(
        tsr_hal_wrapper_bulk_get_queue_depth(req.data(), req_bytes, reply.data(), reply_bytes - 1),
        TSR_HAL_ERR_BAD_REQUEST);
    uint32_t huge = 0xffffffff; // a count no buffer can hold
    std::memcpy(req.data(), &huge, 4);
    EXPECT_EQ(
        tsr_hal_wrapper_bulk_get_queue_depth(req.data(), req_bytes, reply.data(), reply_bytes),
        TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(reply[0], 0xee);

    // Rebuilt because the count was overwritten above; only a well-formed request shows that the
    // error comes from the fault.
    req = request({1, 2});
    plat::fault_set("tsr_hal_wrapper_bulk_get_queue_depth", plat::fault_mode::once);
    EXPECT_EQ(
        tsr_hal_wrapper_bulk_get_queue_depth(req.data(), req_bytes, reply.data(), reply_bytes),
        TSR_HAL_ERR_FAULT);
    EXPECT_EQ(reply[0], 0xee);
}

TEST(HalEngineOp, NetworkProcessorClockIsThePlatformClockPlusItsOffset)
{
    plat::fault_clear_all();
    // Time stands still, so the clock read inside the call and the one in the check agree exactly.
    plat::set_fake_clock(true);
    tsr_hal_set_np_clock_offset(3, -250);
    uint32_t np = 3;
    uint64_t ts = 0;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_NP_TIMESTAMP, &np, &ts), 0u);
    EXPECT_EQ(ts, plat::now_ms() - 250);
    // The offset belongs to processor 3 alone; processor 0 reads the plain clock.
    np = 0;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_NP_TIMESTAMP, &np, &ts), 0u);
    EXPECT_EQ(ts, plat::now_ms());

    // A marker that the refused calls below must leave in place, checked once after the last of
    // them.
    ts = 7;
    np = TSR_HAL_MAX_NPS;
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_NP_TIMESTAMP, &np, &ts),
              TSR_HAL_ERR_BAD_REQUEST);
    // A valid index again, so that the unknown operation 99 is what gets refused.
    np = 0;
    EXPECT_EQ(tsr_hal_wrapper_engine_op(99, &np, &ts), TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_NP_TIMESTAMP, nullptr, &ts),
              TSR_HAL_ERR_BAD_REQUEST);
    plat::fault_set("tsr_hal_wrapper_engine_op", plat::fault_mode::once);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_NP_TIMESTAMP, &np, &ts), TSR_HAL_ERR_FAULT);
    EXPECT_EQ(ts, 7u);
    tsr_hal_set_np_clock_offset(3, 0);
    plat::set_fake_clock(false);
}

} // namespace
