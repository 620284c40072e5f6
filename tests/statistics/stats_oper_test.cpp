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

// Requests go through the library's own entry, which takes the lock around each: the direct
// call, or in the message form the request loop on "/dev/tallyra_ea" in a thread of its own.
class Concurrency : public StatsTest
{
  protected:
    void SetUp() override
    {
        StatsTest::SetUp();
#ifndef TALLYRA_DIRECT
        if (HasFatalFailure())
            return;
        tallyra_shutdown(); // the loop sets the library up itself
        loop_ = std::thread([] { tallyra_main(); });
        // A bounded poll for the loop thread to come up.
        for (int i = 0; i < 10000 && !tallyra_is_ready(); i++)
            usleep(1000);
        ASSERT_TRUE(tallyra_is_ready());
        loop_coid = msg_connect("/dev/tallyra_ea");
        ASSERT_GE(loop_coid, 0);
#endif
    }
    void TearDown() override
    {
#ifndef TALLYRA_DIRECT
        if (loop_coid >= 0)
            msg_disconnect(loop_coid);
        loop_coid = -1;
        tallyra_main_stop();
        if (loop_.joinable())
            loop_.join();
#endif
        StatsTest::TearDown();
    }
    std::thread loop_;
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

// The walk's counter reads, through the hooks: they run on the walk's thread under the lock.
std::atomic<bool> request_go{false};
struct walk_watch {
    uint64_t victim = 0;
    bool waited = false;      // the request was seen waiting for the lock
    uint32_t reads = 0;       // counter reads of the walk
    uint32_t reads_after = 0; // ... once the request had been served
} watch;

void watch_read()
{
    if (!watch.waited) {
        // The first read: let a request come and wait for the lock the walk holds.
        request_go = true;
        for (int i = 0; i < 100000 && !waiting_for_stats_mutex; i++)
            usleep(100);
        watch.waited = waiting_for_stats_mutex != 0;
    }
    watch.reads++;
    if (!qos_util_search_ifh_main_by_qos_ifh(watch.victim))
        watch.reads_after++;
}

#ifdef TALLYRA_DIRECT
int watch_read_ts(void *conn, uint32_t id, uint32_t n, uint32_t np, uint32_t *count, uint64_t *pkts,
                  uint64_t *bytes, uint64_t *ts, uint32_t mode)
{
    watch_read();
    return hook_read_ts(conn, id, n, np, count, pkts, bytes, ts, mode);
}
#else
int watch_read_ts(uint32_t id, uint32_t np, uint32_t *count, uint64_t *pkts, uint64_t *bytes,
                  uint32_t *ts, uint32_t mode)
{
    watch_read();
    return hook_read_ts(id, np, count, pkts, bytes, ts, mode);
}
#endif

// A request that comes while the walk holds the records is served between two of the walk's
// records, not after the whole walk: the walk gives way after each record while one waits.
TEST_F(Concurrency, AWaitingRequestIsServedBeforeTheWalkEnds)
{
    constexpr uint32_t records = 400;
    for (uint32_t i = 0; i < records; i++)
        ASSERT_EQ(create(ifh(i + 1), {match(i)}), QOS_STATS_STATUS_OK);
    watch = {};
    request_go = false;
    watch.victim = ifh(records + 1);
    ASSERT_EQ(create(watch.victim, {match(records)}), QOS_STATS_STATUS_OK);
    prm_stats_fns fns{hook_read, watch_read_ts};
    tallyra_add_stats_fn(&fns);
    plat::advance_ms(5000); // every record is due
    // The loop replies before it lets go of the lock and clears the flag: a flag left from the
    // last create would pass for the request's own wait.
    for (int i = 0; i < 100000 && waiting_for_stats_mutex; i++)
        usleep(100);
    ASSERT_EQ(waiting_for_stats_mutex, 0);

    std::thread request([] {
        while (!request_go)
            std::this_thread::yield();
        EXPECT_EQ(del(watch.victim), QOS_STATS_STATUS_OK);
    });
    tick();
    request.join();
    ASSERT_TRUE(watch.waited);
    EXPECT_GT(watch.reads_after, 0u)
        << "the request was served only after the walk's " << watch.reads << " reads";
    EXPECT_LT(watch.reads_after, watch.reads);
    EXPECT_EQ(waiting_for_stats_mutex, 0);
}

// A flag left set with no request behind it: the walk gives way within its bound and still
// rates every record in the same tick.
TEST_F(Concurrency, AFlagLeftSetDoesNotHoldUpTheWalk)
{
    constexpr uint32_t records = 20;
    for (uint32_t i = 0; i < records; i++)
        ASSERT_EQ(create(ifh(i + 1), {match(i)}), QOS_STATS_STATUS_OK);
    plat::advance_ms(5000);
    waiting_for_stats_mutex = 1;
    tick();
    waiting_for_stats_mutex = 0;
    for (uint32_t i = 0; i < records; i++)
        EXPECT_NE(qos_util_search_ifh_main_by_qos_ifh(ifh(i + 1))->last_rate_ts, 0u) << i;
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
