// The line card's statistics counters: kept in the runtime directory across a restart of the
// program that counts, saturating, cleared by a clearing read, and driven through the control
// commands with strict input.
#include <gtest/gtest.h>

#include "platform/prm/prm_stats.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using plat::json;

class PrmStatsTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        prm_stats_reset_all();
    }
    static std::pair<uint64_t, uint64_t> read(uint32_t np, uint32_t id, uint32_t mode = 1)
    {
        uint64_t p = 0, b = 0;
        EXPECT_EQ(prm_stats_read(np, id, &p, &b, mode), 0);
        return {p, b};
    }
};

TEST_F(PrmStatsTest, CountersOutliveTheProcessAndAClearingReadIsKeptToo)
{
    prm_stats_set(2, 0x100, 5, 500);
    prm_stats_advance(2, 0x100, 1, 100);
    prm_stats_advance(2, 0x101, UINT64_MAX, 7);
    prm_stats_advance(2, 0x101, 10, 0);
    prm_stats_set(3, 0x100, 9, 9);
    EXPECT_EQ(read(3, 0x100, 2), std::make_pair(uint64_t(9), uint64_t(9)));

    prm_stats_reload(); // as a new process finds the file
    EXPECT_EQ(read(2, 0x100), std::make_pair(uint64_t(6), uint64_t(600)));
    EXPECT_EQ(read(2, 0x101).first, UINT64_MAX) << "saturates rather than wraps";
    EXPECT_EQ(read(3, 0x100), std::make_pair(uint64_t(0), uint64_t(0)));
    EXPECT_EQ(prm_stats_clear_count(3, 0x100), 1u);

    json dump = prm_stats_dump_json();
    ASSERT_EQ(dump["counters"].size(), 3u);
    EXPECT_EQ(dump["counters"][0]["np"], 2);
    EXPECT_EQ(dump["counters"][0]["id"], 0x100);
    EXPECT_EQ(dump["counters"][2]["np"], 3);
}

// The agent's read of a run of consecutive counters answers each one, those never written as
// zero, and clears each in mode 2; the counters outlive the log's compactions (a counter
// rewritten often leaves dead records behind) and a new process's reading of the file.
TEST_F(PrmStatsTest, RunReadsAnswerEachCounterAndCountersOutliveCompactions)
{
    prm_stats_set(1, 0x21, 4, 40);
    prm_stats_set(1, 0x23, 6, 60);
    uint32_t n = 4;
    uint64_t p[4], b[4];
    ASSERT_EQ(rvp_prm_stats_cl_read(nullptr, 0x20, 0, 1, &n, p, b, 0), 0);
    EXPECT_EQ(n, 4u);
    const uint64_t want[] = {0, 4, 0, 6};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(p[k], want[k]) << "id 0x" << std::hex << 0x20 + k;
        EXPECT_EQ(b[k], 10 * want[k]) << "id 0x" << std::hex << 0x20 + k;
    }
    ASSERT_EQ(rvp_prm_stats_cl_read(nullptr, 0x21, 0, 1, &n, p, b, 2), 0);
    EXPECT_EQ(b[2], 60u);
    for (uint32_t id = 0x21; id < 0x25; id++)
        EXPECT_EQ(prm_stats_clear_count(1, id), 1u) << "id 0x" << std::hex << id;

    // Rewriting one counter makes dead records until the log compacts.
    for (uint64_t i = 1; i <= 40000; i++)
        prm_stats_set(0, 9, i, 10 * i);
    prm_stats_reload();
    EXPECT_EQ(read(0, 9), std::make_pair(uint64_t(40000), uint64_t(400000)));
    EXPECT_EQ(read(1, 0x23), std::make_pair(uint64_t(0), uint64_t(0)));
    EXPECT_EQ(prm_stats_clear_count(1, 0x23), 1u);
    EXPECT_EQ(prm_stats_dump_json()["counters"].size(), 5u);
    prm_stats_reset_all();
    prm_stats_reload();
    EXPECT_EQ(prm_stats_dump_json()["counters"].size(), 0u);
}

TEST_F(PrmStatsTest, ControlCommandsCountAndRefuseBadInputNamingTheField)
{
    json ok = plat::ctl_dispatch({{"v", 1},
                                  {"cmd", "prm.stats.advance"},
                                  {"np", 1},
                                  {"id", "0x40"},
                                  {"pkts", 3},
                                  {"bytes", 300}});
    ASSERT_EQ(ok["ok"], true) << ok.dump();
    json got = plat::ctl_dispatch({{"v", 1}, {"cmd", "prm.stats.get"}, {"np", 1}, {"id", 64}});
    EXPECT_EQ(got["pkts"], 3);
    EXPECT_EQ(got["bytes"], 300);

    const struct {
        json req;
        const char *field;
    } bad[] = {
        {{{"cmd", "prm.stats.advance"}, {"np", 1}, {"id", 1}, {"pkts", -1}, {"bytes", 0}}, "pkts"},
        {{{"cmd", "prm.stats.set"}, {"np", 32}, {"id", 1}, {"pkts", 1}, {"bytes", 0}}, "np"},
        {{{"cmd", "prm.stats.set"}, {"np", 0}, {"pkts", 1}, {"bytes", 0}}, "id"},
        {{{"cmd", "prm.stats.get"}, {"np", 0}, {"id", "x"}}, "id"},
    };
    for (const auto &b : bad) {
        json req = b.req;
        req["v"] = 1;
        json ans = plat::ctl_dispatch(req);
        EXPECT_EQ(ans["ok"], false) << req.dump();
        EXPECT_NE(ans.value("error", std::string()).find(b.field), std::string::npos) << ans.dump();
    }
    EXPECT_EQ(prm_stats_dump_json()["counters"].size(), 1u) << "a refusal counts nothing";
}

TEST_F(PrmStatsTest, AgentReadsFailWhileTheServerIsDownOrUnderAFault)
{
    prm_stats_set(0, 7, 1, 1);
    uint32_t n = 1;
    uint64_t p[1], b[1], t[1];
    prm_stats_server_set_up(false);
    EXPECT_NE(rvp_prm_stats_cl_read(nullptr, 7, 0, 0, &n, p, b, 1), 0);
    prm_stats_server_set_up(true);
    plat::fault_set("rvp_prm_stats_cl_read_with_timestamp", plat::fault_mode::once, 1, 0x77);
    EXPECT_EQ(rvp_prm_stats_cl_read_with_timestamp(nullptr, 7, 0, 0, &n, p, b, t, 1), 0x77);
    EXPECT_EQ(rvp_prm_stats_cl_read_with_timestamp(nullptr, 7, 0, 0, &n, p, b, t, 1), 0);
    EXPECT_EQ(p[0], 1u);
}

} // namespace
