// Bundle membership through the real agent on the demo's line card: Bundle-Ether1 carries a
// policy on its main interface (ingress) and on its sub-interface (egress), programmed on its
// members on network processors 0 and 1; another port of network processor 1 joins (programmed
// with the bundle's policies there, the NP's micro-IDB words left to the member already there)
// and leaves again (nothing of it stays).
#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace bundle_member_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t BUNDLE = 0x2000;
constexpr uint32_t BUNDLE_SUB = 0x2010;
constexpr uint32_t JOINING = 0x1180; // NP 1, which holds a member already

// The bundle's members at attach time (NP 1 and NP 0), with their ids 0 and 1 in the
// replication data.
json latest()
{
    return {{"ifhs", {0x1080, 0x10c0}},
            {"repl", {"00000000000000000000000000000000", "01000000000000000000000000000000"}}};
}

json attachments()
{
    return {{{"ifh", BUNDLE},
             {"caps", IM_CAPS_INGRESS},
             {"hdr", {{"policy_name", "mark-in"}, {"intf_type", 3}}},
             {"latest", latest()}},
            {{"ifh", BUNDLE_SUB},
             {"caps", IM_CAPS_EGRESS},
             {"hdr",
              {{"policy_name", "sub-parent"},
               {"intf_type", 25},
               {"parent_ifhandle", BUNDLE},
               {"parent_intf_type", 3}}},
             {"latest", latest()}}};
}

class BundleMemberE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        json config = demo_doc("config.json");
        config["attachments"] = attachments();
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", config);
    }
    // Starts the agent with its servers up; the interface manager then replays the bundle's
    // attachments, which must be answered ok.
    void start(e2e::process &p)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json::array({0, 0})) << p.output();
    }
    // Announces the joining port and returns the statuses of the reply.
    json member(e2e::process &p, const char *op, int im_cmd)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        size_t before = p.request(req)["replies"].size();
        json ans = p.request({{"cmd", "im_member"},
                              {"op", op},
                              {"bundle", BUNDLE},
                              {"member", JOINING},
                              {"ul_id", 2}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return poll(p, req, [&](const json &a) {
            return a["replies"].size() > before;
        })["replies"][before]["status"];
    }
    // The member ports and their NPs of the key manager's attachments of `ifh`.
    static json km_members(e2e::process &p, uint32_t ifh)
    {
        json out = json::array();
        json km = p.request({{"cmd", "km"}, {"json", true}});
        for (const json &a : km["attachments"])
            if (plat::json_u64(a["ifh"], 0) == ifh)
                out.push_back({plat::json_u64(a["ul_ifh"], 0), plat::json_u64(a["chip"], 0)});
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every model the member programming writes.
    static json snapshot(e2e::process &p) { return e2e::model_snapshot(p); }
    e2e::runtime_dir dir;
};

TEST_F(BundleMemberE2e, AJoiningPortFollowsTheBundlesPoliciesAndLeavesNothing)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    json members = json::array({json::array({0x1080, 1}), json::array({0x10c0, 0})});
    EXPECT_EQ(km_members(p, BUNDLE), members);
    EXPECT_EQ(km_members(p, BUNDLE_SUB), members);
    json before = snapshot(p);

    EXPECT_EQ(member(p, "add", IM_CMD_UL_ADD), json::array({0, 0}));
    json joined = members;
    joined.push_back(json::array({JOINING, 1}));
    EXPECT_EQ(km_members(p, BUNDLE), joined);
    EXPECT_EQ(km_members(p, BUNDLE_SUB), joined);
    // The sub-interface's queuing policy has its own traffic-manager tree on the new port.
    json tm =
        p.request({{"cmd", "if_qos_get"}, {"ifh", BUNDLE_SUB}, {"ul_ifh", JOINING}, {"dir", 1}});
    EXPECT_EQ(tm["found"], true) << tm.dump();
    // The member already on NP 1 keeps the bundle's micro-IDB words there, its qos id included.
    EXPECT_EQ(snapshot(p)["uidb"], before["uidb"]);

    // The same notification again changes nothing.
    json programmed = snapshot(p);
    EXPECT_EQ(member(p, "add", IM_CMD_UL_ADD), json::array({0, 0}));
    EXPECT_EQ(snapshot(p), programmed);

    member(p, "remove", IM_CMD_UL_REM);
    json after = snapshot(p);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    EXPECT_EQ(km_members(p, BUNDLE_SUB), members);

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The satellite 0x3100 and its sub-interface 0x3110, whose redundant ICL is the bundle, are
// programmed on the bundle's members too: the joining port reaches them as it reaches the
// bundle's own attachments, and its leaving leaves nothing of it. The sub-interface is placed by
// its own micro-IDB indexes, also when its main interface has none.
TEST_F(BundleMemberE2e, AJoiningPortReachesTheSatellitesOverTheBundle)
{
    json sat_main = e2e::attachment("0x3100", IM_CAPS_INGRESS, "mark-in", 89);
    json sat_sub = e2e::attachment("0x3110", IM_CAPS_EGRESS, "sub-parent", 25, 0x3100, 89);
    sat_main["latest"] = sat_sub["latest"] = latest();
    for (bool with_main : {true, false}) {
        SCOPED_TRACE(with_main ? "main and sub-interface" : "sub-interface alone");
        json config = demo_doc("config.json");
        config["attachments"] = attachments();
        std::vector<uint32_t> sats = {0x3110};
        if (with_main) {
            config["attachments"].push_back(sat_main);
            sats.push_back(0x3100);
        }
        config["attachments"].push_back(sat_sub);
        e2e::runtime_dir d;
        d.write_doc("card", e2e::with_redundant_icl_satellite(demo_doc("card.json"), with_main));
        d.write_doc("config", config);
        e2e::process p(KORVANE_BIN, d);
        json ok = json::array();
        for (size_t i = 0; i < config["attachments"].size(); i++)
            ok.push_back(0);
        ASSERT_EQ(e2e::replayed_statuses(p), ok) << p.output();
        json before = snapshot(p);

        EXPECT_EQ(member(p, "add", IM_CMD_UL_ADD), ok);
        json joined = json::array(
            {json::array({0x1080, 1}), json::array({0x10c0, 0}), json::array({JOINING, 1})});
        for (uint32_t sat : sats)
            EXPECT_EQ(km_members(p, sat), joined) << std::hex << sat;

        member(p, "remove", IM_CMD_UL_REM);
        json after = snapshot(p);
        EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
    }
}

// The rates of the traffic manager's shaped nodes, lowest first.
std::vector<uint64_t> shaped_rates(e2e::process &p)
{
    return e2e::shaper_pirs(p);
}

// Once the interface manager has reported the bundle's bandwidth, switching aggregate bundle mode
// on re-programs the bundle's members against it: the sub-interface's 200 Mbit/s shaper holds for
// the whole bundle of 300 Gbit/s, so each of its 100 Gbit/s members shapes at a third of it; a
// bundle bandwidth reported in that mode re-programs them again.
// Switching the mode off gives the members their own port's rates again.
TEST_F(BundleMemberE2e, AggregateBundleModeReprogramsTheMembersAgainstTheBundle)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    std::vector<uint64_t> own = shaped_rates(p);
    ASSERT_EQ(own, std::vector<uint64_t>(2, 200000));
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", BUNDLE}, {"kbps", 300000000}})["ok"], true);

    const std::string mode = "/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode";
    ASSERT_EQ(p.request({{"cmd", "sysdb_set"}, {"path", mode}})["ok"], true);
    std::vector<uint64_t> agg;
    poll(p, {{"cmd", "hal_tm"}}, [&](const json &) {
        agg = shaped_rates(p);
        return agg != own;
    });
    EXPECT_EQ(agg, std::vector<uint64_t>(2, 66666));

    // In aggregate mode a new bundle bandwidth reaches the members at once: 600 Gbit/s, a sixth.
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", BUNDLE}, {"kbps", 600000000}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}}, [&](const json &) { return shaped_rates(p) != agg; });
    EXPECT_EQ(shaped_rates(p), std::vector<uint64_t>(2, 33333));

    ASSERT_EQ(p.request({{"cmd", "sysdb_delete"}, {"path", mode}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}}, [&](const json &) { return shaped_rates(p) == own; });

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// An ANCP rate reported for the bundle's sub-interface reaches the sub-interface's record on
// every member: each member's top shaper takes the aligned rate.
TEST_F(BundleMemberE2e, AnAncpRateOfTheSubInterfaceReachesEveryMember)
{
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    ASSERT_EQ(shaped_rates(p), std::vector<uint64_t>(2, 200000));
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
    ASSERT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", BUNDLE_SUB}, {"kbps", 300000}})["ok"], true);
    json replies = poll(p, req, [](const json &a) { return !a["replies"].empty(); })["replies"];
    EXPECT_EQ(replies[0]["status"], json::array({0})) << replies.dump();
    EXPECT_EQ(shaped_rates(p), std::vector<uint64_t>(2, 299904));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The lines of "korvctl korvane trace BUFFER" of the agent running in `d` that hold `needle`.
size_t trace_lines(const e2e::runtime_dir &d, const char *buffer, const std::string &needle)
{
    std::string cmd = std::string(KORVCTL_BIN) + " -d " + d.path() + " korvane trace " + buffer;
    size_t n = 0;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, f))
            n += std::string(line).find(needle) != std::string::npos;
        pclose(f);
    }
    return n;
}

// A leaving port is taken off the bundle's own policy once: one removal per interface and
// direction, none that finds nothing and reports an error. A removal of the bundle's own record
// that fails in hardware is tried again by the walk over the bundle's interfaces, and the leave
// leaves nothing behind all the same.
TEST_F(BundleMemberE2e, ALeavingPortIsTakenOffEachInterfaceOnce)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the first hardware removal fails" : "no failure");
        e2e::runtime_dir d;
        json config = demo_doc("config.json");
        config["attachments"] = attachments();
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config);
        e2e::process p(KORVANE_BIN, d);
        start(p);
        json before = snapshot(p);
        EXPECT_EQ(member(p, "add", IM_CMD_UL_ADD), json::array({0, 0}));
        if (fails) {
            ASSERT_EQ(p.request({{"cmd", "fault"},
                                 {"call", "rvp_prm_srh_qos_intf_del"},
                                 {"mode", "once"},
                                 {"code", 22}})["ok"],
                      true);
        }
        member(p, "remove", IM_CMD_UL_REM);
        for (const char *ifh_dir : {"ifh=0x2000 member=0x1180 base=0x0 dir=0x0",
                                    "ifh=0x2010 member=0x1180 base=0x0 dir=0x1"})
            EXPECT_EQ(trace_lines(d, "ev", std::string("TR_MREM_BUNDLE_EVENT rc=0x0 ") + ifh_dir),
                      1u)
                << ifh_dir;
        EXPECT_EQ(trace_lines(d, "ev", "TR_MREM_NOT_FOUND"), 0u);
        EXPECT_EQ(trace_lines(d, "err", "search if_qos failed"), 0u);
        json after = snapshot(p);
        EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
}

} // namespace bundle_member_test_local
} // namespace
