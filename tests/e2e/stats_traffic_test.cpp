// The real agent on the demo's line card counts traffic: attached policies get statistics-id
// maps in the agent's statistics library, the "traffic" command (sent through korvctl) advances
// the counters the library reads for one class, the counters live in the runtime directory, and
// after a restart the library holds every map again; each half of a classification-plus-queuing
// pair reads its own traffic.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace stats_traffic_test_local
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

// A classification-plus-queuing pair on the port (egress): each half has its own record and
// map, and a statistics request chooses the half by the policy name it carries. Each half's
// counters read the traffic sent through it, by the request and in `show interface`; a request
// naming neither half (or none) is refused as invalid. `show interface` sent no name and read
// nothing for a pair: its counters were not shown.
TEST_F(StatsTrafficE2e, EachHalfOfAPairReadsTheTrafficItCarried)
{
    json config = demo_doc("config.json");
    e2e::add_pair_policies(config);
    config["attachments"] =
        json::array({{{"ifh", PORT},
                      {"caps", IM_CAPS_EGRESS},
                      {"hdr", {{"policy_name", "pair-queue"}, {"intf_type", 19}}},
                      {"second_policy", "pair-mark"}}});
    dir.write_doc("config", config);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(e2e::replayed_statuses(p), json::array({0})) << p.output();

    // Class tc-1 (a queue) of the queuing half by the control request, naming its half; class
    // realtime of the classification half by korvctl, by its name.
    json queued = korvctl({{"cmd", "traffic"},
                           {"ifh", PORT},
                           {"dir", 1},
                           {"class", 0},
                           {"policy", "pair-queue"},
                           {"packets", 700},
                           {"bytes", 100}});
    ASSERT_EQ(queued["ok"], true) << queued.dump();
    std::string cmd = std::string(KORVCTL_BIN) + " -d " + dir.path() +
                      " korvane traffic HundredGigE0/0/0/1 output realtime 300 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Without a half named, a pair's record is not guessed.
    json unnamed =
        korvctl({{"cmd", "traffic"}, {"ifh", PORT}, {"dir", 1}, {"class", 0}, {"packets", 1}});
    EXPECT_EQ(unnamed["ok"], false) << unnamed.dump();

    auto shown = [&](const json &policy) {
        json req = {{"cmd", "stats_show"}, {"ifh", PORT}, {"dir", 1}};
        if (!policy.is_null())
            req["policy"] = policy;
        return p.request(req);
    };
    // Each half's first class: what it counted of the traffic sent.
    struct half {
        const char *policy, *cls, *figure;
        uint64_t packets;
    };
    for (const half &h : {half{"pair-queue", "tc-1", "transmit_packets", 700},
                          half{"pair-mark", "realtime", "matched_packets", 300}}) {
        SCOPED_TRACE(h.policy);
        json got = shown(h.policy);
        ASSERT_EQ(got["status"], 0) << got.dump();
        EXPECT_EQ(got["policy"], h.policy);
        ASSERT_FALSE(got["classes"].empty()) << got.dump();
        EXPECT_EQ(got["classes"][0]["class"], h.cls);
        EXPECT_EQ(got["classes"][0][h.figure], h.packets) << got.dump();
    }
    for (const json &other : {json(), json("mark-in")})
        EXPECT_EQ(shown(other)["status"], QOS_EA_ERR_INVALID) << other.dump();

    json view =
        json::parse(e2e::korvctl_show(dir.path(), "interface HundredGigE0/0/0/1 output --json"),
                    nullptr, false);
    ASSERT_TRUE(view.is_object()) << view.dump();
    EXPECT_EQ(view["policy"], "pair-queue");
    EXPECT_EQ(view["class_tree"][0]["counters"]["transmit_packets"], 700) << view.dump();
    EXPECT_EQ(view["pair"]["policy"], "pair-mark") << view.dump();
    EXPECT_EQ(view["pair"]["class_tree"][0]["counters"]["matched_packets"], 300) << view.dump();
    std::string text = e2e::korvctl_show(dir.path(), "interface HundredGigE0/0/0/1 output");
    EXPECT_NE(text.find("policy pair-mark (classification, paired with pair-queue)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("matched 300 packets"), std::string::npos) << text;
}

} // namespace stats_traffic_test_local
} // namespace
