// The real agent on the demo's line card counts traffic: attached policies get statistics-id
// maps in the agent's statistics library, the "traffic" command (sent through korvctl) advances
// the counters the library reads for one class, the counters live in the runtime directory, and
// after a restart the library holds every map again.
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using e2e::demo_doc;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

const char *const PORT = "0x1040"; // port-parent egress (queuing-child below), mark-in ingress

class StatsTrafficE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        json config = demo_doc("config.json");
        json mine = json::array();
        for (const json &a : config["attachments"])
            if (a["ifh"] == PORT)
                mine.push_back(a);
        ASSERT_EQ(mine.size(), 2u) << "the demo attaches both directions of " << PORT;
        config["attachments"] = mine;
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", config);
    }
    // Starts the agent, brings the servers up and waits for the replay's caps-add reply.
    void start(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        for (const char *item : {"/debug/qos-ea/events", "/debug/qos-ea/error"})
            ASSERT_EQ(p.request({{"cmd", "debug_set"}, {"item", item}, {"on", true}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        json ans = poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                        [](const json &a) { return !a["replies"].empty(); });
        ASSERT_FALSE(ans["replies"].empty());
        EXPECT_EQ(ans["replies"][0]["status"], json({0, 0}));
    }
    // Runs korvctl with one request to the agent; its answer.
    json korvctl(const json &req)
    {
        std::string cmd =
            std::string(KORVCTL_BIN) + " -d " + dir.path() + " korvane '" + req.dump() + "'";
        FILE *f = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        while (f && fgets(buf, sizeof buf, f))
            out += buf;
        if (f)
            pclose(f);
        json ans = json::parse(out, nullptr, false);
        EXPECT_FALSE(ans.is_discarded()) << out;
        return ans;
    }
    // The shared counts of one counter as the line card holds them.
    static std::pair<uint64_t, uint64_t> counter(e2e::process &p, uint64_t np, uint64_t id)
    {
        json c = p.request({{"cmd", "prm.stats.get"}, {"np", np}, {"id", id}});
        EXPECT_EQ(c["ok"], true) << c.dump();
        return {c["pkts"].get<uint64_t>(), c["bytes"].get<uint64_t>()};
    }

    e2e::runtime_dir dir;
};

TEST_F(StatsTrafficE2e, TrafficThroughAClassReachesItsCountersAndSurvivesARestart)
{
    std::map<uint64_t, std::vector<uint32_t>> before;
    json sent;
    {
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        before = e2e::stats_map_ids(p);
        ASSERT_EQ(before.size(), 2u) << "one map per attached direction";

        // Class 3 of the egress map: the business class of queuing-child, a two-rate policer
        // (conform, exceed, violate) in front of a queue.
        sent = korvctl(e2e::demo_business_traffic());
        ASSERT_EQ(sent["ok"], true) << sent.dump();
        std::map<std::string, uint64_t> pkts;
        std::set<uint64_t> ids;
        for (const json &c : sent["counters"]) {
            pkts[c["role"]] = c["pkts"];
            EXPECT_TRUE(ids.insert(c["id"].get<uint64_t>()).second) << "one id, one counter";
            EXPECT_EQ(counter(p, sent["np"], c["id"]),
                      std::make_pair(c["pkts"].get<uint64_t>(), c["bytes"].get<uint64_t>()))
                << c.dump();
        }
        // The policer's and the queue's counters each count once.
        EXPECT_EQ(pkts["conform"], 1000u - 100 - 50);
        EXPECT_EQ(pkts["exceed"], 100u);
        EXPECT_EQ(pkts["violate"], 50u);
        EXPECT_EQ(pkts["drop"], 20u);
        // The demo card's engine (type 3) counts each transmitted packet twice, its bytes once.
        EXPECT_EQ(pkts["transmit"], 2 * (1000u - 50 - 20));
        for (const json &c : sent["counters"]) {
            uint64_t n = c["pkts"];
            EXPECT_EQ(c["bytes"].get<uint64_t>(), 100 * (c["role"] == "transmit" ? n / 2 : n));
        }

        // Refusals name what is wrong and count nothing.
        json bad = p.request({{"cmd", "traffic"},
                              {"ifh", PORT},
                              {"dir", 1},
                              {"class", 3},
                              {"packets", 10},
                              {"drops", 11}});
        EXPECT_EQ(bad["ok"], false);
        EXPECT_NE(bad["error"].get<std::string>().find("drops"), std::string::npos);
        EXPECT_EQ(
            p.request({{"cmd", "traffic"}, {"ifh", "0x9999"}, {"class", 0}, {"packets", 1}})["ok"],
            false);
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    // The servers come up only once the debug categories are on, so that the recreation shows.
    dir.write_doc("servers", {{"prm", "down"}, {"uidb", "down"}});
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    wait_debug(p, "re-created statsid map for policy");
    EXPECT_EQ(e2e::stats_map_ids(p), before)
        << "the library holds every map again, with the same ids";
    for (const json &c : sent["counters"])
        EXPECT_EQ(counter(p, sent["np"], c["id"]).first, c["pkts"].get<uint64_t>())
            << "the line card kept its counters: " << c.dump();
    json dump = p.request({{"cmd", "prm_stats"}});
    for (const json &c : sent["counters"]) {
        bool listed = false;
        for (const json &d : dump["table"]["counters"])
            listed = listed || (d["id"] == c["id"] && d["pkts"] == c["pkts"]);
        EXPECT_TRUE(listed) << c.dump() << " in " << dump.dump();
    }
    EXPECT_NE(dump["text"].get<std::string>().find("np "), std::string::npos);
}

} // namespace
