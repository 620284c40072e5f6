// Counters of PWHE attachments through the real agent on the demo card: PW-Ether1 (0x6000, pin-down
// members 0x1000 and 0x1040) shaped by an aggregate-shaper policy, and its queuing sub-interface
// PW-Ether1.10 (0x6010) beside it (egress coexistence mode 2). The oracle is the traffic sent and
// a fresh agent on a fresh card started with the final configuration.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace pwhe_stats_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

const char *const PWHE = "0x6000";
const char *const PWHE_SUB = "0x6010";
constexpr uint32_t MBR_A = 0x1000;
constexpr uint32_t MBR_B = 0x1040;
constexpr uint32_t VIDEO = 2; // class "video" of queuing-child: a queue under sub-parent

json pwhe_record(const char *ifh, const char *policy)
{
    json hdr = {{"policy_name", policy}, {"intf_type", 82}};
    if (std::string(ifh) == PWHE_SUB)
        hdr = {{"policy_name", policy},
               {"intf_type", 25},
               {"parent_ifhandle", 0x6000},
               {"parent_intf_type", 82}};
    return {{"ifh", ifh},
            {"caps", IM_CAPS_EGRESS},
            {"repl_type", IM_REPL_TYPE_LISTS},
            {"latest", {MBR_A, MBR_B}},
            {"hdr", hdr}};
}

// The demo's policies with an aggregate shaper for the main interface, both PWHE attachments
// and egress coexistence mode 2.
json pwhe_config()
{
    json cfg = demo_doc("config.json");
    cfg["policy_maps"]["pw-agg"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 2 gbps"}}}}}};
    cfg["sysdb"] = {{"/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress", 2}};
    cfg["attachments"] = {pwhe_record(PWHE, "pw-agg"), pwhe_record(PWHE_SUB, "sub-parent")};
    return cfg;
}

class PwheStats : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", pwhe_config());
    }
    // Starts the agent on `d`, brings the servers up and waits until the replay of both
    // attachments is answered ok and swept.
    static void start(e2e::process &p)
    {
        json replayed = e2e::replayed_statuses(p);
        ASSERT_EQ(replayed, json({0, 0})) << p.output();
        for (const char *ifh : {PWHE, PWHE_SUB})
            poll(p, {{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}}, [](const json &r) {
                return r["found"] == true && (r["flags"].get<uint32_t>() & 0x604) == 0;
            });
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    // `packets` through class "video" of the sub-interface on member `mbr`.
    static void traffic(e2e::process &p, uint32_t packets, uint32_t mbr = MBR_A)
    {
        json ans = p.request({{"cmd", "traffic"},
                              {"ifh", PWHE_SUB},
                              {"ul_ifh", mbr},
                              {"dir", 1},
                              {"class", VIDEO},
                              {"packets", packets},
                              {"bytes", 100}});
        ASSERT_EQ(ans["ok"], true) << ans.dump();
    }
    // The sub-interface's transmitted packets of class "video", in all and since the clear.
    static std::pair<uint64_t, uint64_t> video(e2e::process &p)
    {
        uint64_t figures[2] = {};
        for (int since : {0, 1}) {
            json s = p.request(
                {{"cmd", "stats_show"}, {"ifh", PWHE_SUB}, {"dir", 1}, {"since_clear", since}});
            EXPECT_EQ(s["status"], 0) << s.dump();
            for (const json &c : s.value("classes", json::array()))
                if (c["class"] == "video")
                    figures[since] = c["transmit_packets"];
        }
        return {figures[0], figures[1]};
    }
    // The answer to a clear of the egress counters of `ifh`.
    static uint32_t clear(e2e::process &p, const char *ifh)
    {
        json sent = p.request({{"cmd", "im_clear"}, {"ifh", ifh}, {"dir", 1}});
        EXPECT_EQ(sent["ok"], true) << sent.dump();
        json r = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 30}, {"from", sent["from"]}},
                      [](const json &a) { return !a["replies"].empty(); });
        return r["replies"].empty() ? 0xffffffffu : r["replies"][0]["status"][0].get<uint32_t>();
    }
    e2e::runtime_dir dir;
};

// A clear of the sub-interface is answered 0 and takes only its counts since the clear: its
// totals stay, across a killed and a stopped agent. A clear of the main interface then clears the
// whole member in hardware, and the sub-interface counts what comes after it.
TEST_F(PwheStats, AClearOfTheSubInterfaceKeepsItsTotals)
{
    {
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(p));
        traffic(p, 1000);
        ASSERT_EQ(video(p), std::make_pair(uint64_t(1000), uint64_t(1000)));
        EXPECT_EQ(clear(p, PWHE_SUB), 0u);
        EXPECT_EQ(video(p), std::make_pair(uint64_t(1000), uint64_t(0)));
        traffic(p, 10, MBR_B);
        EXPECT_EQ(video(p), std::make_pair(uint64_t(1010), uint64_t(10)));
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    for (const char *after : {"a killed agent", "a stopped agent"}) {
        SCOPED_TRACE(after);
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(p));
        EXPECT_EQ(video(p), std::make_pair(uint64_t(1010), uint64_t(10)));
        stop(p);
    }
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    EXPECT_EQ(clear(p, PWHE), 0u);
    traffic(p, 5);
    EXPECT_EQ(video(p).second, 5u) << "nothing before the clear, nothing lost after it";
    stop(p);
}

// The sub-interface's policy edited while the agent is down: the restart re-applies the
// sub-interface, and the maps of the members' aggregate shapers come back with the ids of the
// shapers' nodes, as a fresh start on the edited configuration has them, after a stopped and
// after a killed agent.
TEST_F(PwheStats, TheShapersMapsComeBackWhenTheSubInterfacesPolicyChangedWhileDown)
{
    json edited = pwhe_config();
    edited["policy_maps"]["sub-parent"]["classes"][0]["actions"][0] = "shape average 300 mbps";
    std::map<uint64_t, std::vector<uint32_t>> oracle;
    {
        e2e::runtime_dir fresh;
        fresh.write_doc("card", demo_doc("card.json"));
        fresh.write_doc("config", edited);
        e2e::process p(KORVANE_BIN, fresh);
        ASSERT_NO_FATAL_FAILURE(start(p));
        oracle = e2e::stats_map_ids(p); // the shapers' maps of the members
        stop(p);
    }
    ASSERT_EQ(oracle.size(), 2u) << "one shaper per pin-down member";
    for (const auto &[qos_ifh, ids] : oracle)
        EXPECT_NE(ids[0], 0u) << std::hex << qos_ifh;
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "a killed agent" : "a stopped agent");
        dir.write_doc("config", pwhe_config());
        {
            e2e::process p(KORVANE_BIN, dir);
            ASSERT_NO_FATAL_FAILURE(start(p));
            if (killed) {
                ASSERT_TRUE(p.kill(SIGKILL));
                p.wait_exit();
            } else {
                stop(p);
            }
        }
        dir.write_doc("config", edited);
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(p));
        EXPECT_EQ(e2e::stats_map_ids(p), oracle);
        stop(p);
    }
}

// ---- A subscriber line on the PWHE -----------------------------------------------------------

constexpr const char *LINE = "0x5004";
constexpr uint32_t VOICE = 1; // class "voice" of line-child: a queue under the line's shaper

// The demo card with the subscriber line 0x5004 under PW-Ether1.10, and a configuration that
// attaches it (programmed on PW-Ether1's pin-down members) with a shaper over a child that queues
// "voice". PW-Ether1 carries no egress policy: lines are brought up with coexistence off.
json pwhe_line_card()
{
    json card = demo_doc("card.json");
    card["interfaces"].push_back({{"ifh", LINE},
                                  {"name", "subscriber-4"},
                                  {"im_type", 65},
                                  {"np", 0},
                                  {"pm_type", TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER},
                                  {"virtual", true},
                                  {"port", "0x000000"},
                                  {"bandwidth_kbps", 100000000}});
    card["subscribers"].push_back({{"ifh", LINE},
                                   {"np", 0},
                                   {"subslot", 0},
                                   {"port", 0},
                                   {"main_ifh", PWHE},
                                   {"parent_ifh", PWHE_SUB},
                                   {"uidb_in", 105},
                                   {"uidb_out", 205}});
    return card;
}
json pwhe_line_config()
{
    json cfg = demo_doc("config.json");
    e2e::add_line_policies(cfg, "shape average 30 mbps");
    json atts = json::array();
    for (const json &a : cfg["attachments"])
        if (!(a["ifh"] == PWHE && a["caps"] == IM_CAPS_EGRESS))
            atts.push_back(a);
    json line = e2e::attachment(LINE, IM_CAPS_EGRESS, "line", 65, 0x6010, 25);
    line["repl_type"] = IM_REPL_TYPE_LISTS;
    line["latest"] = {MBR_A, MBR_B};
    atts.push_back(line);
    cfg["attachments"] = atts;
    return cfg;
}

// The line's transmitted packets of class "voice" as a read of it answers them (all members, or
// `member` alone), in all and since the clear.
std::pair<uint64_t, uint64_t> line_voice(e2e::process &p, uint32_t member = 0)
{
    uint64_t figures[2] = {};
    for (int since : {0, 1}) {
        json req = {{"cmd", "stats_show"}, {"ifh", LINE}, {"dir", 1}, {"since_clear", since}};
        if (member)
            req["member"] = member;
        json s = p.request(req);
        EXPECT_EQ(s["status"], 0) << s.dump();
        for (const json &c : s.value("classes", json::array()))
            if (c["class"] == "voice")
                figures[since] = c["transmit_packets"];
    }
    return {figures[0], figures[1]};
}

// The counters of a PWHE subscriber line live on its records on the PWHE's pin-down members: a
// read of the line sums the traffic sent through both, a read naming a member shows that
// member's, on a fresh start and after a kill; a clear of the line is answered 0 and what is
// counted since it starts from 0.
TEST(PwheLineStats, ALinesCountersAreReadFromThePwhesMembers)
{
    e2e::runtime_dir d;
    d.write_doc("card", pwhe_line_card());
    const json cfg = pwhe_line_config();
    d.write_doc("config", cfg);
    auto start = [&](e2e::process &p) {
        ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(cfg["attachments"].size(), 0)))
            << p.output();
        ASSERT_TRUE(e2e::wait_in_sync(p)) << p.output();
    };
    auto send = [](e2e::process &p, uint32_t mbr, uint32_t packets) {
        json ans = p.request({{"cmd", "traffic"},
                              {"ifh", LINE},
                              {"ul_ifh", mbr},
                              {"dir", 1},
                              {"class", VOICE},
                              {"packets", packets},
                              {"bytes", 100}});
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        ASSERT_FALSE(ans["counters"].empty()) << ans.dump();
    };
    {
        e2e::process p(KORVANE_BIN, d);
        ASSERT_NO_FATAL_FAILURE(start(p));
        send(p, MBR_A, 100);
        send(p, MBR_B, 30);
        EXPECT_EQ(line_voice(p), std::make_pair(uint64_t(130), uint64_t(130)));
        EXPECT_EQ(line_voice(p, MBR_A), std::make_pair(uint64_t(100), uint64_t(100)));
        EXPECT_EQ(line_voice(p, MBR_B), std::make_pair(uint64_t(30), uint64_t(30)));
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    e2e::process p(KORVANE_BIN, d);
    ASSERT_NO_FATAL_FAILURE(start(p));
    EXPECT_EQ(line_voice(p), std::make_pair(uint64_t(130), uint64_t(130)));
    send(p, MBR_B, 5);
    EXPECT_EQ(line_voice(p, MBR_B), std::make_pair(uint64_t(35), uint64_t(35)));
    json sent = p.request({{"cmd", "im_clear"}, {"ifh", LINE}, {"dir", 1}});
    ASSERT_EQ(sent["ok"], true) << sent.dump();
    json r = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 30}, {"from", sent["from"]}},
                  [](const json &a) { return !a["replies"].empty(); });
    EXPECT_EQ(r["replies"][0]["status"], json::array({0})) << r.dump();
    // A subscriber is cleared in hardware: what it counts from then on is what came after.
    EXPECT_EQ(line_voice(p).second, 0u);
    send(p, MBR_A, 7);
    EXPECT_EQ(line_voice(p).second, 7u);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace pwhe_stats_test_local
} // namespace
