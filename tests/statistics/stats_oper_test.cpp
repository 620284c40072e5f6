// Operational data under "/oper/tallyra/", and the request path against a running rate thread.
#include <endian.h>

#include <atomic>
#include <thread>

#include "statistics/tallyra_edm.h"
#include "stats_harness.h"

using namespace th;

#ifdef TALLYRA_DIRECT
#define Oper OperDirect
#define Concurrency ConcurrencyDirect
#else
#define Oper OperMessage
#define Concurrency ConcurrencyMessage
#endif

namespace
{

class Oper : public StatsTest
{
};

uint64_t be64_at(const std::vector<uint8_t> &b, size_t off)
{
    uint64_t v;
    memcpy(&v, &b[off], 8);
    return be64toh(v);
}

uint32_t be32_at(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v;
    memcpy(&v, &b[off], 4);
    return be32toh(v);
}

TEST_F(Oper, AllMapsListsTheRateListInOrder)
{
    edm_reply r;
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/allmaps", &r), 0);
    EXPECT_TRUE(r.items.empty());
    ASSERT_EQ(create(ifh(2), {match(1), match(2)}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(1), {match(3)}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/allmaps", &r), 0);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].name, "qosifh-statsid map");
    EXPECT_EQ(be64_at(r.items[0].bytes, 0), ifh(2));
    EXPECT_EQ(be32_at(r.items[0].bytes, 8), 2u);
    EXPECT_EQ(be32_at(r.items[0].bytes, 12), 2u);
    EXPECT_EQ(be64_at(r.items[1].bytes, 0), ifh(1));
}

TEST_F(Oper, ServiceWithTwoUsersGivesThreeItems)
{
    cls c = match(1);
    c.serv_acct_id = 7;
    ASSERT_EQ(create(ifh(1), {c}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(create(ifh(2), {c, c}), QOS_STATS_STATUS_OK);
    edm_reply r;
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/sa/statid/7", &r), 0);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].bytes.size(), 88u);
    EXPECT_EQ(be64_at(r.items[0].bytes, 72), 0u);
    EXPECT_EQ(be64_at(r.items[1].bytes, 72), ifh(1));
    EXPECT_EQ(be32_at(r.items[2].bytes, 80), 2u);
    r = edm_reply{};
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/sa/statid/8", &r), 0);
    EXPECT_TRUE(r.items.empty());
}

TEST_F(Oper, QosifhItemsAndSummary)
{
    edm_reply r;
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/sa/qosifh/0x1234", &r), 0);
    EXPECT_TRUE(r.items.empty());
    ASSERT_EQ(create(ifh(0x1234), {match(1)}), QOS_STATS_STATUS_OK);
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/sa/qosifh/0x1234", &r), 0);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].bytes[0], 5);
    r = edm_reply{};
    ASSERT_EQ(edm_read(EDM_OP_GET, "/oper/tallyra/sa/summary", &r), 0);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(be32_at(r.items[0].bytes, 4), STATD_SLOT_STEP); // num_bits
    EXPECT_EQ(edm_read(EDM_OP_DATALIST, "/oper/tallyra/nothing", &r), 2);
}

// ---- The two threads ----------------------------------------------------------------------

class Concurrency : public StatsTest
{
};

TEST_F(Concurrency, RequestsAndTheRateWalkShareTheRecords)
{
    for (uint32_t i = 0; i < 50; i++)
        ASSERT_EQ(create(ifh(i + 1), {match(i), queue(1000 + i, i)}), QOS_STATS_STATUS_OK);
    std::atomic<bool> stop{false};
    std::thread rate([&] {
        while (!stop) {
            tick();
            plat::advance_ms(100);
        }
    });
    for (uint32_t round = 0; round < 200; round++) {
        uint64_t key = ifh(100 + round % 20);
        create(key, {match(round), match(round + 1)});
        get(ifh(1 + round % 50));
        clear(ifh(1 + round % 50));
        if (round % 3 == 0)
            del(key);
    }
    stop = true;
    rate.join();
    EXPECT_EQ(waiting_for_stats_mutex, 0);
    EXPECT_GE(qos_util_num_ifh_main(), 50u);
}

TEST_F(Concurrency, RateThreadTicksOnThePlatformClock)
{
    ASSERT_EQ(create(ifh(1), {match(1)}), QOS_STATS_STATUS_OK);
    std::thread rate([] { tallyra_rate(); });
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(ifh(1));
    bool ticked = false;
    // Each fake second fires the timer; a short bounded poll for the rate thread to run it.
    for (int i = 0; i < 2000 && !ticked; i++) {
        plat::advance_ms(1000);
        usleep(1000);
        ASSERT_EQ(qos_stats_request_lock("test"), 0);
        ticked = rec->last_rate_ts != 0;
        qos_stats_request_unlock();
    }
    tallyra_rate_stop();
    rate.join();
    EXPECT_TRUE(ticked);
}

} // namespace
