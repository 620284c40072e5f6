// A policy edited through the policy client library while more sub-interfaces carry it than one
// modification batch queues (4,100 against 4,000), through the real agent: the edit is answered
// "applied" on every one, runs in two batches (each a modification of its own, the agent In sync
// between them), and leaves every interface's record and the line card programmed as a fresh
// start on the new configuration programs them.
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "bench/attach/card_gen.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace policy_modify_batches_test_local
{

using e2e::poll;
using plat::json;

constexpr uint32_t SUBIFS = 4100;
// The answers over every interface, and the stop that releases them, take seconds on a loaded
// machine.
constexpr int LONG_MS = 120000;

// The generated card's configuration with the two-level policy on every sub-interface; `child`
// replaces its child policy unless null.
json config(const json &child)
{
    json cfg = card_gen::config();
    if (!child.is_null())
        cfg["policy_maps"]["child"] = child;
    json atts = json::array();
    for (const json &r : card_gen::records(0, SUBIFS, true))
        atts.push_back(r);
    cfg["attachments"] = atts;
    return cfg;
}

// The edit: class c1 of the child policy marks too (every target is removed and attached again).
json edited_child()
{
    json c = card_gen::config()["policy_maps"]["child"];
    for (json &cls : c["classes"])
        if (cls["class"] == "c1")
            cls["actions"].push_back("set dscp af11");
    return c;
}

// Waits until the started agent attached every sub-interface and is In sync.
void start(e2e::process &p)
{
    e2e::ready_with_servers_up(p);
    json replies = poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                        [](const json &a) { return !a["replies"].empty(); })["replies"];
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0]["status"], json(std::vector<int>(SUBIFS, 0)));
    poll(p, {{"cmd", "ready"}},
         [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
}

// What each interface's record holds and what the line card programs for it, without the ids
// and handles a card allocates: its policy version, kind of record (a placeholder shows an
// interface left inconsistent), stages, reference bandwidth, classes, the shapes and rates of its
// traffic-manager nodes and its key-manager results. Keyed by ifh.
json programmed(e2e::process &p)
{
    // Handles come as numbers or as hex strings.
    auto num = [](const json &v) { return plat::json_u64(v, 0); };
    std::map<uint64_t, json> trees;
    json tm = p.request({{"cmd", "hal_tm"}, {"json", true}}, LONG_MS);
    for (const json &t : tm["model"]["tm_keys"]) {
        json nodes = json::array();
        for (const json &n : t["nodes"])
            nodes.push_back(e2e::tm_node_shape(n));
        trees[num(t["tm_key"])] = nodes;
    }
    std::map<uint64_t, json> km;
    const json attachments = p.request({{"cmd", "km"}, {"json", true}}, LONG_MS)["attachments"];
    for (const json &a : attachments)
        km[num(a["ifh"])].push_back(
            {a["ul_ifh"], a["chip"], a["direction"], a["policy"], a["format"], a["results"]});
    json out = json::object();
    const json list = p.request({{"cmd", "if_qos_list"}}, LONG_MS);
    for (const json &r : list["records"]) {
        const uint64_t ifh = num(r["ifh"]);
        out[std::to_string(ifh) + "/" + r["dir"].dump()] = {
            {"policy", r["policy"]},
            {"policy_chksum", r["policy_chksum"]},
            {"instance_type", r["instance_type"]},
            {"pgm", r["pgm"]},
            {"intf_kbps_programed", r["intf_kbps_programed"]},
            {"num_classes", r["num_classes"]},
            {"tree", trees[num(r["tm_key"])]},
            {"km", km[ifh]}};
    }
    return out;
}

size_t lines_with(const json &log, const std::string &needle)
{
    size_t n = 0;
    for (const json &line : log["lines"])
        n += line.get<std::string>().find(needle) != std::string::npos;
    return n;
}

TEST(PolicyModifyBatchesE2e, AnEditOverMoreInterfacesThanABatchEndsAsAFreshStartOfTheNewPolicy)
{
    const json card = card_gen::card(SUBIFS);
    json edited;
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        dir.write_doc("config", config(json()));
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        e2e::drain_debug(p);
        json ans = p.request({{"cmd", "policy_map_set"},
                              {"name", "child"},
                              {"def", edited_child()},
                              {"list_targets", true}},
                             LONG_MS);
        ASSERT_EQ(ans["ok"], true) << ans.dump().substr(0, 600);
        ASSERT_EQ(ans["targets"].size(), SUBIFS);
        size_t applied = 0;
        for (const json &t : ans["targets"])
            applied += t["outcome"] == "applied";
        EXPECT_EQ(applied, SUBIFS) << ans["targets"][0].dump();
        // Two modifications (event 8 into "MDF - All servers up", event 9 back to In sync).
        json log = p.request({{"cmd", "log_read"}, {"channel", "debug"}});
        EXPECT_EQ(lines_with(log, "After:Event 8 State 5 "), 2u);
        EXPECT_EQ(lines_with(log, "After:Event 9 State 2 "), 2u);
        EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
        edited = programmed(p);
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(LONG_MS), 0) << p.output();
    }
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config", config(edited_child()));
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    json fresh = programmed(p);
    ASSERT_EQ(fresh.size(), SUBIFS);
    EXPECT_EQ(edited, fresh) << json::diff(fresh, edited).dump(1).substr(0, 2000);
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(LONG_MS), 0) << p.output();
}

} // namespace policy_modify_batches_test_local
} // namespace
