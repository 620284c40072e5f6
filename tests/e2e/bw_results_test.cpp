// The classification results a bandwidth change leaves on the line card, through the real agent
// on the demo's line card: a flat policy with one priority queue on each of two levels (the card
// then runs its priority mode) on sub-interfaces of a port and on a bundle's sub-interface, and
// after them an ingress marking policy on another port, whose attach is the last traffic-manager
// configuration. A port's new speed and a bundle member leaving update the records in place;
// every hash result must then be what a fresh attach at the new bandwidth programs, which
// another agent started with that bandwidth shows. Likewise a classification-plus-queuing pair
// on the bundle, whose classification results take their acos from the queuing classes, and
// pairs on a port, on a sub-interface and on a bundle whose ports change speed.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{
namespace bw_results_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t PORT = 0x1000;
constexpr uint32_t SUBS[] = {0x1100, 0x1110}; // sub-interfaces of PORT
constexpr uint32_t OTHER_PORT = 0x1040;
constexpr uint32_t BUNDLE = 0x2000;
constexpr uint32_t BUNDLE_SUB = 0x2010;
constexpr uint32_t LEAVING = 0x1180;
constexpr const char *AGG_MODE = "/cfg/gl/prm/qos-mode/node/all/aggregate-bundle-mode";

// The demo card with the port (and its sub-interfaces) at `port_kbps` and the bundle (and its
// sub-interface) at `bundle_kbps`.
json card(uint64_t port_kbps, uint64_t bundle_kbps)
{
    json c = demo_doc("card.json");
    for (json &i : c["interfaces"]) {
        uint64_t ifh = plat::json_u64(i["ifh"], 0);
        if (ifh == PORT || ifh == SUBS[0] || ifh == SUBS[1])
            i["bandwidth_kbps"] = port_kbps;
        if (ifh == BUNDLE || ifh == BUNDLE_SUB)
            i["bandwidth_kbps"] = bundle_kbps;
    }
    return c;
}

json sub_attachment(uint32_t ifh, uint32_t parent, int parent_type)
{
    return {{"ifh", ifh},
            {"caps", IM_CAPS_EGRESS},
            {"hdr",
             {{"policy_name", "flat-prio"},
              {"intf_type", 25},
              {"parent_ifhandle", parent},
              {"parent_intf_type", parent_type}}}};
}

json marking_on_other_port()
{
    return {{"ifh", OTHER_PORT},
            {"caps", IM_CAPS_INGRESS},
            {"hdr", {{"policy_name", "mark-in"}, {"intf_type", 0x13}}}};
}

// The priority policy on the port's sub-interfaces and on the bundle's sub-interface over
// `members`, then the marking policy on the other port.
json config(const std::vector<uint32_t> &members)
{
    json cfg = demo_doc("config.json");
    json police = {{"police", {{"rate", "5 percent"}, {"burst", "10 ms"}}}};
    cfg["policy_maps"]["flat-prio"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"priority level 1", police}}},
          {{"class", "signalling"}, {"actions", {"priority level 2", police}}},
          {{"class", "video"}, {"actions", {"bandwidth 30 percent"}}},
          {{"class", "data"}, {"actions", {"bandwidth 20 percent"}}},
          {{"class", "class-default"}, {"actions", {"bandwidth 10 percent"}}}}}};
    cfg["sysdb"] = {{AGG_MODE, 1}};
    json bundle_sub = sub_attachment(BUNDLE_SUB, BUNDLE, 3);
    bundle_sub["latest"] = e2e::bundle_member_list(members);
    cfg["attachments"] = {sub_attachment(SUBS[0], PORT, 0x13), sub_attachment(SUBS[1], PORT, 0x13),
                          bundle_sub, marking_on_other_port()};
    return cfg;
}

// The pair on the bundle's members (a bundle carrying one takes no policy on its
// sub-interface), then the marking policy on the other port.
json pair_config()
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg);
    cfg["sysdb"] = {{AGG_MODE, 1}};
    cfg["attachments"] = {{{"ifh", BUNDLE},
                           {"caps", IM_CAPS_EGRESS},
                           {"hdr", {{"policy_name", "pair-queue"}, {"intf_type", 3}}},
                           {"second_policy", "pair-mark"},
                           {"latest", e2e::bundle_member_list({0x1080, 0x10c0, LEAVING})}},
                          marking_on_other_port()};
    return cfg;
}

// The pair on a port, on a sub-interface of another port and on the bundle's members.
json pairs_config()
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg);
    cfg["sysdb"] = {{AGG_MODE, 1}};
    auto pair = [](uint32_t ifh, json hdr) {
        hdr["policy_name"] = "pair-queue";
        return json{
            {"ifh", ifh}, {"caps", IM_CAPS_EGRESS}, {"hdr", hdr}, {"second_policy", "pair-mark"}};
    };
    json on_bundle = pair(BUNDLE, {{"intf_type", 3}});
    on_bundle["latest"] = e2e::bundle_member_list({0x1080, 0x10c0});
    cfg["attachments"] = {
        pair(OTHER_PORT, {{"intf_type", 0x13}}),
        pair(SUBS[0], {{"intf_type", 25}, {"parent_ifhandle", PORT}, {"parent_intf_type", 0x13}}),
        on_bundle};
    return cfg;
}

// The pair on the bundle's sub-interface (the bundle itself carries none).
json bundle_sub_pair_config()
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg);
    cfg["sysdb"] = {{AGG_MODE, 1}};
    cfg["attachments"] = {{{"ifh", BUNDLE_SUB},
                           {"caps", IM_CAPS_EGRESS},
                           {"hdr",
                            {{"policy_name", "pair-queue"},
                             {"intf_type", 25},
                             {"parent_ifhandle", BUNDLE},
                             {"parent_intf_type", 3}}},
                           {"second_policy", "pair-mark"},
                           {"latest", e2e::bundle_member_list({0x1080, 0x10c0})}}};
    return cfg;
}

// The demo card with the interfaces `ifhs` at `kbps`.
json card_with(const std::vector<uint32_t> &ifhs, uint64_t kbps)
{
    json c = demo_doc("card.json");
    for (json &i : c["interfaces"])
        if (std::count(ifhs.begin(), ifhs.end(), uint32_t(plat::json_u64(i["ifh"], 0))))
            i["bandwidth_kbps"] = kbps;
    return c;
}

// What the line card holds: the hash table, and what the traffic manager's nodes program.
struct card_state {
    json hash;
    json nodes;
    json records = nullptr; // the bandwidths the records are programmed against, when asked for
};

json tm_nodes(e2e::process &p)
{
    std::vector<json> nodes;
    json tm = p.request({{"cmd", "hal_tm"}, {"json", true}});
    for (const json &k : tm["model"]["tm_keys"])
        for (const json &node : k["nodes"])
            nodes.push_back(e2e::tm_node_shape(node));
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

class BwResultsE2e : public ::testing::Test
{
  protected:
    static void start(e2e::process &p, size_t attachments)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(attachments, 0))) << p.output();
    }
    // The egress class entries of the hash table: the changed interfaces'. The marking policy's
    // ids are given out after the bundle's members, so a fresh agent with fewer members gives
    // it others.
    static json hash_table(e2e::process &p)
    {
        json table = p.request({{"cmd", "prm_hash"}, {"json", true}})["table"];
        json entries = json::array();
        for (const json &e : table["entries"])
            if (e["key"].get<std::string>().rfind("01", 0) == 0)
                entries.push_back(e);
        return entries;
    }
    // Each record's place, policy and the bandwidth it is programmed against.
    static json records(e2e::process &p)
    {
        std::vector<json> out;
        const json records = p.request({{"cmd", "if_qos_list"}})["records"];
        for (const json &r : records)
            out.push_back({r["ifh"], r["ul_ifh"], r["base_ifh"], r["dir"], r["seq_id"], r["policy"],
                           r["intf_kbps_programed"]});
        std::sort(out.begin(), out.end());
        return out;
    }
    // What an agent that attached everything of `cfg` on `c` programs.
    static card_state fresh(const json &c, const json &cfg)
    {
        e2e::runtime_dir d;
        d.write_doc("card", c);
        d.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, d);
        start(p, cfg["attachments"].size());
        card_state s{hash_table(p), tm_nodes(p), records(p)};
        stop(p);
        return s;
    }
    void write_docs(const json &c, const json &cfg)
    {
        dir.write_doc("card", c);
        dir.write_doc("config", cfg);
    }
    // Waits until the traffic manager holds the nodes of `want`, then compares the hash tables.
    static void expect_as(e2e::process &p, const card_state &want)
    {
        poll(p, {{"cmd", "hal_tm"}}, [&](const json &) { return tm_nodes(p) == want.nodes; });
        json now = hash_table(p);
        EXPECT_TRUE(now == want.hash) << json::diff(want.hash, now).dump(1);
        json recs = records(p);
        EXPECT_TRUE(recs == want.records) << json::diff(want.records, recs).dump(1);
    }
    static void bandwidth(e2e::process &p, uint32_t ifh, uint64_t kbps)
    {
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", ifh}, {"kbps", kbps}})["ok"], true);
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    e2e::runtime_dir dir;
};

TEST_F(BwResultsE2e, AChangedBandwidthProgramsTheResultsOfAFreshAttach)
{
    const std::vector<uint32_t> members = {0x1080, 0x10c0, LEAVING};
    const card_state slower_port = fresh(card(10000000, 300000000), config(members));
    const card_state member_left = fresh(card(10000000, 200000000), config({0x1080, 0x10c0}));
    write_docs(card(100000000, 300000000), config(members));
    e2e::process p(KORVANE_BIN, dir);
    start(p, 4);
    ASSERT_NE(tm_nodes(p), slower_port.nodes);

    // The port slows to 10 Gbit/s.
    bandwidth(p, PORT, 10000000);
    expect_as(p, slower_port);

    // A member leaves the bundle, whose bandwidth drops to the two left.
    json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_UL_REM}};
    size_t replies = p.request(req)["replies"].size();
    ASSERT_EQ(p.request({{"cmd", "im_member"},
                         {"op", "remove"},
                         {"bundle", BUNDLE},
                         {"member", LEAVING},
                         {"ul_id", 2}})["ok"],
              true);
    poll(p, req, [&](const json &a) { return a["replies"].size() > replies; });
    bandwidth(p, BUNDLE, 200000000);
    expect_as(p, member_left);
    stop(p);
}

TEST_F(BwResultsE2e, APairOnTheBundleFollowsItsBandwidthAsAFreshAttach)
{
    const card_state slower = fresh(card(100000000, 30000000), pair_config());
    write_docs(card(100000000, 300000000), pair_config());
    e2e::process p(KORVANE_BIN, dir);
    start(p, 2);
    ASSERT_NE(tm_nodes(p), slower.nodes);
    bandwidth(p, BUNDLE, 30000000);
    expect_as(p, slower);
    stop(p);
}

// A port's new speed reaches a pair on the port, on a sub-interface of it and on a bundle
// whose member it is: each pair is programmed as a fresh attach at the new speed.
TEST_F(BwResultsE2e, PairsFollowTheirPortsSpeedAsAFreshAttach)
{
    const std::vector<uint32_t> slowed = {OTHER_PORT, PORT, SUBS[0], SUBS[1], 0x1080};
    const card_state slower = fresh(card_with(slowed, 10000000), pairs_config());
    write_docs(demo_doc("card.json"), pairs_config());
    e2e::process p(KORVANE_BIN, dir);
    start(p, 3);
    ASSERT_NE(tm_nodes(p), slower.nodes);
    for (uint32_t port : {OTHER_PORT, PORT, uint32_t(0x1080)})
        bandwidth(p, port, 10000000);
    expect_as(p, slower);
    stop(p);
}

// After a restart (clean or killed) the queuing classes of a pair hold only what their
// checkpoint keeps; a change of the speed of the ports under the pairs, or of the bundle's
// bandwidth, must still program what a fresh attach at the new rate programs: the
// classification results carry the queuing class's parent node (hash result word 20).
TEST_F(BwResultsE2e, PairsFollowAChangeAfterARestartAsAFreshAttach)
{
    struct change_case {
        const char *name;
        json (*cfg)();
        std::vector<uint32_t> ports; // the ports whose speed drops to 10 Gbit/s
        std::vector<uint32_t> slow;  // the interfaces card.json then gives 10 Gbit/s
        uint64_t bundle_kbps;        // the bundle's new bandwidth, 0: unchanged
    };
    const change_case cases[] = {
        {"pairs on a port, a sub-interface and a bundle, the ports slower",
         pairs_config,
         {OTHER_PORT, PORT, 0x1080},
         {OTHER_PORT, PORT, SUBS[0], SUBS[1], 0x1080},
         0},
        {"pair on the bundle, the bundle slower", pair_config, {}, {}, 30000000},
        {"pair on a bundle sub-interface, a member's port slower",
         bundle_sub_pair_config,
         {0x1080},
         {0x1080},
         0},
        {"pair on a bundle sub-interface, the bundle slower",
         bundle_sub_pair_config,
         {},
         {},
         30000000},
    };
    for (const change_case &c : cases)
        for (bool killed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (killed ? ", killed" : ", stopped"));
            json cfg = c.cfg();
            size_t n = cfg["attachments"].size();
            json after =
                c.bundle_kbps ? card(100000000, c.bundle_kbps) : card_with(c.slow, 10000000);
            const card_state want = fresh(after, cfg);
            e2e::runtime_dir d;
            d.write_doc("card", demo_doc("card.json"));
            d.write_doc("config", cfg);
            {
                e2e::process first(KORVANE_BIN, d);
                start(first, n);
                if (killed) {
                    first.kill(SIGKILL);
                    first.wait_exit();
                } else {
                    stop(first);
                }
            }
            e2e::process p(KORVANE_BIN, d);
            start(p, n);
            ASSERT_NE(tm_nodes(p), want.nodes);
            for (uint32_t port : c.ports)
                bandwidth(p, port, 10000000);
            if (c.bundle_kbps)
                bandwidth(p, BUNDLE, c.bundle_kbps);
            expect_as(p, want);
            stop(p);
        }
}

} // namespace bw_results_test_local
} // namespace
