// A classification policy that one interface carries alone while two others carry it as the
// classification half of a classification-plus-queuing pair, through the real agent on the demo
// card. Its targets then differ in their multi-policy word (single policy, sequence 1 of a pair):
// an edit of the policy and an edit of the access list it matches take each target under its own
// word. The agent stays up; the interface that carries the policy alone refuses to take it as
// another policy type, as any interface does.
//
// The interface carries it alone the way a restart leaves it: the first start attaches nothing
// there (the policy sets a traffic class, so the attach waits for a queuing policy the interface
// never gets, and the end of the interface manager's replay sweeps that record), and the restart's
// replay makes a placeholder that mark-and-sweep attaches as a single policy.
#include <algorithm>
#include <cstdio>
#include <memory>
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

using e2e::attachment;
using e2e::demo_doc;
using e2e::poll;
using plat::json;

const char *const ALONE = "0x1110";                          // np 0
const std::vector<std::string> PAIRS = {"0x1100", "0x1040"}; // np 0, np 1

json config()
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg); // the queuing half "pair-queue" matches traffic classes 1 and 2
    // The classification half: its "video" class matches the access list acl-video.
    cfg["policy_maps"]["half-mark"] = {
        {"classes",
         {{{"class", "video"}, {"actions", {"set dscp af41", "set traffic-class 1"}}},
          {{"class", "data"}, {"actions", {"set traffic-class 2"}}}}}};
    json pair_sub = attachment("0x1100", IM_CAPS_EGRESS, "pair-queue", 25, 0x1000, 19);
    json pair_main = attachment("0x1040", IM_CAPS_EGRESS, "pair-queue", 19);
    pair_sub["second_policy"] = pair_main["second_policy"] = "half-mark";
    cfg["attachments"] = {attachment(ALONE, IM_CAPS_EGRESS, "half-mark", 25, 0x1000, 19), pair_sub,
                          pair_main};
    return cfg;
}

// The agent's egress records of `ifh` (not its members'): {policy, sequence, kind of record},
// sorted.
json records_of(e2e::process &p, const std::string &ifh)
{
    json out = json::array();
    const json list = p.request({{"cmd", "if_qos_list"}});
    for (const json &r : list["records"]) {
        char h[16];
        std::snprintf(h, sizeof h, "0x%x", r["ifh"].get<uint32_t>());
        if (h == ifh && r["dir"] == 1 && r["ul_ifh"] == 0)
            out.push_back({r["policy"], r["seq_id"], r["instance_type"]});
    }
    std::sort(out.begin(), out.end());
    return out;
}

class PairHalfWordE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", demo_doc("card.json"));
        dir.write_doc("config", config());
        {
            e2e::process first(KORVANE_BIN, dir);
            ASSERT_NO_FATAL_FAILURE(start(first));
            ASSERT_EQ(first.request({{"cmd", "stop"}})["ok"], true);
            ASSERT_EQ(first.wait_exit(), 0) << first.output();
        }
        agent = std::make_unique<e2e::process>(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(*agent));
        // The state the tests are about: the policy alone on one interface, a pair's
        // classification half on the others.
        ASSERT_EQ(records_of(*agent, ALONE), json::array({{"half-mark", 0, 0}}))
            << "the interface no longer carries the policy alone after a restart";
        for (const std::string &ifh : PAIRS)
            ASSERT_EQ(records_of(*agent, ifh),
                      json::array({{"half-mark", 1, 0}, {"pair-queue", 2, 0}}))
                << ifh;
    }
    void TearDown() override
    {
        if (!agent)
            return;
        EXPECT_TRUE(agent->running()) << agent->output();
        EXPECT_EQ(agent->request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(agent->wait_exit(), 0) << agent->output();
    }
    static void start(e2e::process &p)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json::array({0, 0, 0})) << p.output();
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    }
    e2e::runtime_dir dir;
    std::unique_ptr<e2e::process> agent;
};

// One agent for both edits (the first changes nothing):
// - an edit of the policy verifies every target under its own word: the pairs' halves pass, the
//   interface that carries the policy alone refuses it (the policy sets a traffic class, so it
//   would now be taken as a pair's half), and the refusal leaves every interface and the
//   configuration as they were;
// - an edit of the access list it matches reaches every interface that carries the policy, each
//   under its own word: the one that carries it alone shares its network processor and direction
//   with a pair and is no longer passed over. It cannot take the policy as the configuration has
//   it, so the best-effort change shows it inconsistent with the configuration.
TEST_F(PairHalfWordE2e, EditsTakeEachTargetUnderItsOwnWord)
{
    e2e::process &p = *agent;
    {
        SCOPED_TRACE("policy edit");
        const json before = e2e::model_snapshot(p);
        const json cfg = config();
        json def = cfg["policy_maps"]["half-mark"];
        def["classes"][0]["actions"][0] = "set dscp af42";
        json ans = p.request({{"cmd", "policy_map_set"}, {"name", "half-mark"}, {"def", def}});
        ASSERT_TRUE(p.running()) << p.output();
        EXPECT_EQ(ans["ok"], false) << ans.dump();
        ASSERT_EQ(ans["targets"].size(), 3u) << ans.dump();
        for (const json &t : ans["targets"])
            EXPECT_EQ(t["outcome"], t["ifh"] == ALONE ? "refused" : "unchanged") << t.dump();
        EXPECT_NE(ans["error"].get<std::string>().find("policy type"), std::string::npos)
            << ans.dump();
        EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
        EXPECT_EQ(e2e::model_snapshot(p), before);
        EXPECT_EQ(dir.read_doc("config")["policy_maps"]["half-mark"],
                  cfg["policy_maps"]["half-mark"]);
    }
    {
        SCOPED_TRACE("access-list edit");
        json set = {
            {"cmd", "access_list_set"},
            {"name", "acl-video"},
            {"def",
             {{"type", "ipv4"},
              {"entries", {"deny udp any any eq 5004", "permit udp any any range 5000 5200"}}}}};
        ASSERT_EQ(p.request(set), json({{"ok", true}}));
        poll(p, {{"cmd", "log_read"}, {"channel", "qos_ea/korvane_pmod"}}, [](const json &a) {
            return e2e::has_line(a, "\"async_acl_mod_plcy_tgt_handler\" \"No Error\"");
        });
        ASSERT_TRUE(p.running()) << p.output();
        EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
        json alone = p.request({{"cmd", "if_qos_get"}, {"ifh", ALONE}, {"dir", 1}});
        EXPECT_EQ(alone["instance_type"], 4) << alone.dump(); // a placeholder
        EXPECT_EQ(alone["show_err_flag"], 0x8000) << alone.dump();
    }
}

} // namespace
