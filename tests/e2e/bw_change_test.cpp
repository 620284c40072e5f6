// Bandwidth changes through the real agent: a port shaped at half its speed (a port-shaper
// policy) and two sub-interfaces with their own policies resolved against that shaper, the
// port's speed changed from the interface manager; the traffic manager's rates follow, and a
// sub-interface shaper that no longer fits under the port is shown inconsistent until the port
// is fast enough again; an ANCP rate reported as configuration data reprograms a sub-interface.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{
namespace bw_change_test_local
{

using e2e::poll;
using plat::json;

constexpr uint32_t PORT = 0x1000;
constexpr uint32_t SUB_PCT = 0x1100; // shapes at a share of the port
constexpr uint32_t SUB_ABS = 0x1140; // shapes at 400 Mbit/s whatever the port

json sub_if(uint32_t ifh, const char *name, int uidb)
{
    return {{"ifh", ifh},
            {"name", name},
            {"im_type", 25},
            {"np", 0},
            {"pm_type", 4},
            {"parent_ifh", PORT},
            {"port", "0x000000"},
            {"bandwidth_kbps", 1000000},
            {"uidb_index_in", uidb},
            {"uidb_index_out", uidb + 100}};
}

json card()
{
    return {{"node", {{"card_type", "0x3d0"}, {"node_id", "0x800"}, {"name", "0/0/CPU0"}}},
            {"nps", 1},
            {"engine", {{"type", 3}, {"num_lag_ids", 1024}}},
            {"interfaces",
             {{{"ifh", PORT},
               {"name", "GigabitEthernet0/0/0/0"},
               {"im_type", "0x13"},
               {"np", 0},
               {"pm_type", 3},
               {"port", "0x000000"},
               {"bandwidth_kbps", 1000000},
               {"channel_id", 0},
               {"uidb_index_in", 100},
               {"uidb_index_out", 200}},
              sub_if(SUB_PCT, "GigabitEthernet0/0/0/0.10", 110),
              sub_if(SUB_ABS, "GigabitEthernet0/0/0/0.20", 120)}}};
}

json attachment(uint32_t ifh, const char *policy, bool sub)
{
    json hdr = {{"policy_name", policy}, {"intf_type", sub ? 25 : 0x13}};
    if (sub) {
        hdr["parent_ifhandle"] = PORT;
        hdr["parent_intf_type"] = 0x13;
    }
    return {{"ifh", ifh}, {"caps", IM_CAPS_EGRESS}, {"hdr", hdr}};
}

json config()
{
    return {{"class_maps", {{"voice", {{"mode", "match-any"}, {"match", {"dscp ef"}}}}}},
            {"policy_maps",
             {{"port-pct",
               {{"classes",
                 {{{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}}},
              {"sub-pct",
               {{"classes",
                 {{{"class", "class-default"}, {"actions", {"shape average 20 percent"}}}}}}},
              {"sub-abs",
               {{"classes",
                 {{{"class", "voice"}, {"actions", {"priority level 1"}}},
                  {{"class", "class-default"}, {"actions", {"shape average 400 mbps"}}}}}}}}},
            {"attachments",
             {attachment(PORT, "port-pct", false), attachment(SUB_PCT, "sub-pct", true),
              attachment(SUB_ABS, "sub-abs", true)}}};
}

class BwChangeE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", card());
        dir.write_doc("config", config());
    }
    void start(e2e::process &p)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json::array({0, 0, 0})) << p.output();
    }
    static json record(e2e::process &p, uint32_t ifh)
    {
        return p.request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}});
    }
    // The shaper PIRs in kbps of the interface's traffic-manager nodes, lowest first.
    static std::vector<uint64_t> rates(e2e::process &p, uint32_t ifh)
    {
        return e2e::shaper_pirs(p, record(p, ifh)["tm_key"]);
    }
    // Reports the port's new speed (twice the shaper) and waits until the agent programmed
    // against the shaper.
    static void speed(e2e::process &p, uint64_t kbps)
    {
        json ans = p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", 2 * kbps}});
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", SUB_PCT}, {"dir", 1}},
             [&](const json &a) { return a["intf_kbps_programed"] == kbps; });
    }
    e2e::runtime_dir dir;
};

TEST_F(BwChangeE2e, PortSpeedChangeReprogramsThePortAndItsSubInterfaces)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    // 1 Gbit/s: the port shaped at 50 %, the sub-interface at 20 % of that shaper.
    EXPECT_EQ(rates(p, PORT), (std::vector<uint64_t>{500000}));
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{100000}));
    EXPECT_EQ(rates(p, SUB_ABS), (std::vector<uint64_t>{400000}));

    // 10 Gbit/s: the shaper becomes 5 Gbit/s, and every policy is resolved against it.
    speed(p, 5000000);
    EXPECT_EQ(rates(p, PORT), (std::vector<uint64_t>{5000000}));
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{1000000}));
    EXPECT_EQ(rates(p, SUB_ABS), (std::vector<uint64_t>{400000}));
    for (uint32_t ifh : {PORT, SUB_PCT, SUB_ABS}) {
        json r = record(p, ifh);
        EXPECT_EQ(r["intf_kbps_programed"], 5000000) << r.dump();
        EXPECT_EQ(r["show_err_flag"], 0) << r.dump();
    }

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(BwChangeE2e, AShaperThatNoLongerFitsIsInconsistentUntilItFitsAgain)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    std::vector<uint64_t> before = rates(p, SUB_ABS);

    // 100 Mbit/s, shaped at 50: the 400 Mbit/s shaper no longer fits; the hardware keeps what
    // it held, the other sub-interface follows.
    speed(p, 50000);
    json r = record(p, SUB_ABS);
    EXPECT_NE(r["show_err_flag"].get<uint32_t>() & 0xfee3f00u, 0u) << r.dump();
    EXPECT_EQ(r["intf_kbps_programed"], 500000);
    EXPECT_EQ(rates(p, SUB_ABS), before);
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{10000}));
    json log = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_NE(log.dump().find("inconsistency detected due to ANCP or Bandwidth"), std::string::npos)
        << log.dump();

    // Fast enough again: re-programmed and consistent.
    speed(p, 800000);
    r = record(p, SUB_ABS);
    EXPECT_EQ(r["show_err_flag"], 0) << r.dump();
    EXPECT_EQ(r["intf_kbps_programed"], 800000);
    EXPECT_EQ(rates(p, SUB_ABS), before);
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{160000}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// Traffic-manager modifications that fail while the sub-interfaces follow the port's new speed
// are not undone: each sub-interface keeps running with what the hardware holds, shown
// inconsistent with the failed step's bit and code; the next speed whose programming succeeds
// clears it.
TEST_F(BwChangeE2e, AFailedReprogrammingKeepsTheHardwareUntilALaterUpdateSucceeds)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    const char *modify = "tsr_hal_tm_modify_rollback";
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", modify}, {"mode", "always"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", PORT}, {"kbps", 10000000}})["ok"], true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", SUB_ABS}, {"dir", 1}},
         [](const json &a) { return a["show_err_flag"] != 0; });
    for (uint32_t ifh : {SUB_PCT, SUB_ABS}) {
        json r = record(p, ifh);
        EXPECT_EQ(r["show_err_flag"], 0x1000) << r.dump(); // programming, interface bandwidth
        EXPECT_NE(r["show_err_rc"], 0) << r.dump();
        EXPECT_EQ(r["intf_kbps_programed"], 500000) << r.dump();
    }
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{100000}));
    json log = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_NE(log.dump().find("inconsistency detected due to ANCP or Bandwidth"), std::string::npos)
        << log.dump();

    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", modify}, {"mode", "off"}})["ok"], true);
    speed(p, 800000);
    for (uint32_t ifh : {SUB_PCT, SUB_ABS}) {
        json r = record(p, ifh);
        EXPECT_EQ(r["show_err_flag"], 0) << r.dump();
        EXPECT_EQ(r["show_err_rc"], 0) << r.dump(); // a fresh start at this speed holds none
        EXPECT_EQ(r["intf_kbps_programed"], 800000) << r.dump();
    }
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{160000}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The bandwidth interest follows the interface-manager connection: after the connection drops,
// the eight interface types are registered once at the next open; a registration the attribute
// service refuses fails that open and is made again at the one after; speed changes are still
// followed.
TEST_F(BwChangeE2e, TheBandwidthInterestIsRegisteredAgainAfterAReconnection)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    constexpr uint32_t FAR = 1000000;
    // Counts the calls of a platform function from here: a fault set far ahead, read back.
    auto count_from_here = [&](const char *call) {
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", call}, {"nth", FAR}})["ok"], true);
    };
    auto counted = [&](const char *call) {
        json a = p.request({{"cmd", "fault"}, {"call", call}, {"query", true}});
        return FAR - 1 - a["skip"].get<uint32_t>();
    };
    // The connection drops; after the reopen delay the agent opens it again.
    auto drop = [&](const char *event) {
        ASSERT_EQ(p.request({{"cmd", "im_conn"}, {"event", event}})["told"], 1);
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["im_registered"] == false; });
        ASSERT_EQ(p.request({{"cmd", "clock"}, {"advance_ms", 1000}})["ok"], true);
    };
    ASSERT_EQ(p.request({{"cmd", "clock"}, {"fake", true}})["ok"], true);
    count_from_here("imc_attr_register_entry");
    drop("close");
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    EXPECT_EQ(counted("imc_attr_register_entry"), 8u);

    // Refused once: that open fails, the agent opens again after the reopen delay and registers.
    count_from_here("imc_attr_register_entry");
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", "imc_attr_register"}})["ok"], true);
    drop("error");
    poll(p, {{"cmd", "fault"}, {"call", "imc_attr_register"}, {"query", true}},
         [](const json &a) { return a["pending"] == false; });
    EXPECT_EQ(counted("imc_attr_register_entry"), 0u);
    ASSERT_EQ(p.request({{"cmd", "clock"}, {"advance_ms", 1000}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    EXPECT_EQ(counted("imc_attr_register_entry"), 8u);

    speed(p, 5000000);
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{1000000}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// An ANCP rate reported for a sub-interface (configuration data) is aligned down to 128 kbps and
// takes the place of its top shaper; a rate below that shaper is shown inconsistent and the
// shaper stays.
TEST_F(BwChangeE2e, AnAncpRateReprogramsTheSubInterfaceAligned)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    // Sends an ANCP rate report for the percent-shaped sub-interface; returns its reply's status.
    auto ancp = [&](uint32_t kbps, int caps) {
        size_t before = p.request(req)["replies"].size();
        json ans =
            p.request({{"cmd", "im_ancp"}, {"ifh", SUB_PCT}, {"kbps", kbps}, {"caps", caps}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return poll(p, req, [&](const json &a) {
            return a["replies"].size() > before;
        })["replies"][before]["status"];
    };
    EXPECT_EQ(ancp(300000, IM_CAPS_EGRESS), json::array({0}));
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{299904}));
    EXPECT_EQ(record(p, SUB_PCT)["show_err_flag"], 0);

    // Below the 100 Mbit/s shaper (20 % of the port's 500): the shaper is kept.
    EXPECT_EQ(ancp(60000, IM_CAPS_EGRESS), json::array({0}));
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{100000}));
    EXPECT_EQ(record(p, SUB_PCT)["show_err_flag"], 0x40);

    // The ingress caps carry no ANCP rate: answered, nothing changes.
    EXPECT_EQ(ancp(300000, IM_CAPS_INGRESS), json::array({0}));
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{100000}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The demo card's port HundredGigE0/0/0/0 falls to 400 Mbit/s under its two sub-interfaces, the
// shapers of whose policies (200 Mbit/s) still fit. The one whose attachment header carries its
// interface's QoS bandwidth (`qos_bw`, 100 Gbit/s: the rate the header holds as its ANCP rate)
// is shown with that rate above the new bandwidth and the rate in force, named as the
// attachment's; the other one stays consistent until an ANCP report above the port's speed
// comes, which lands in the same field and reads the same. The reason used to say "ANCP rate
// 100 Gbps above the interface bandwidth 400 Mbps", where no ANCP rate was ever reported.
TEST(BwChangeDemoE2e, ARateOfTheAttachmentAboveASlowerPortIsNamedAsTheAttachments)
{
    constexpr uint32_t DEMO_PORT = 0x1000, WITH_RATE = 0x1100, WITHOUT = 0x1110;
    json cfg = e2e::demo_doc("config.json");
    for (json &a : cfg["attachments"])
        if (a["ifh"] == "0x1100" && a["caps"] == IM_CAPS_EGRESS)
            a["hdr"]["qos_bw"] = 100000000;
    e2e::runtime_dir dir;
    dir.write_doc("card", e2e::demo_doc("card.json"));
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(cfg["attachments"].size(), 0)))
        << p.output();
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", DEMO_PORT}, {"kbps", 400000}})["ok"], true);
    for (uint32_t ifh : {WITH_RATE, WITHOUT})
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}},
             [](const json &a) { return a["intf_kbps_programed"] == 400000; });
    auto reasons = [&](uint32_t ifh) {
        json ans = p.request({{"cmd", "inconsistency"}, {"ifh", ifh}, {"dir", 1}, {"ul_ifh", 0}});
        return ans["interfaces"].empty() ? json() : ans["interfaces"][0]["reasons"];
    };
    EXPECT_EQ(reasons(WITH_RATE),
              json::array({"QoS bandwidth of the attachment (its ANCP rate) 100 Gbps above the "
                           "interface bandwidth 400 Mbps; 400 Mbps in force"}));
    EXPECT_EQ(reasons(WITHOUT), json::array());

    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    ASSERT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", WITHOUT}, {"kbps", 600000}})["ok"], true);
    poll(p, req, [](const json &a) { return !a["replies"].empty(); });
    EXPECT_EQ(reasons(WITHOUT),
              json::array({"QoS bandwidth of the attachment (its ANCP rate) 600 Mbps above the "
                           "interface bandwidth 400 Mbps; 400 Mbps in force"}));
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// While a hardware server is down the agent is not ready: an ANCP rate report is answered and
// deferred, once per record however many arrive; when the server is back the latest is applied.
TEST_F(BwChangeE2e, AnAncpRateWhileNotReadyIsDeferredThenApplied)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "down"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["servers"]["prm"] == false; });
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    for (uint32_t kbps : {200000u, 300000u})
        ASSERT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", SUB_PCT}, {"kbps", kbps}})["ok"], true);
    json replies = poll(p, req, [](const json &a) { return a["replies"].size() == 2; })["replies"];
    EXPECT_EQ(replies[0]["status"], json::array({0}));
    EXPECT_EQ(replies[1]["status"], json::array({0}));
    EXPECT_EQ(p.request({{"cmd", "ready"}})["deferred"], 1);
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{100000}));

    // The latest rate is the one the line runs at; it is applied when the server is back.
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["deferred"] == 0; });
    EXPECT_EQ(rates(p, SUB_PCT), (std::vector<uint64_t>{299904}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace bw_change_test_local
} // namespace
