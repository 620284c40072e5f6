// A classification policy that one interface carries alone while two others carry it as the
// classification half of a classification-plus-queuing pair, through the real agent on the demo
// card. Each target is taken under its own record: the interface that carries it alone holds it
// waiting for its queuing partner (sequence 1, nothing programmed), the pairs hold both halves. An
// edit of the policy and an edit of the access list it matches reach every target; the lone half
// stays waiting for its partner, and the agent stays up and in sync.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/if_qos.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{
namespace pair_half_word_test_local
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
        agent = std::make_unique<e2e::process>(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(*agent));
        // The state the tests are about: the policy alone on one interface, a pair's
        // classification half on the others.
        ASSERT_NO_FATAL_FAILURE(expect_lone_half(*agent));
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
    // The interface that carries the policy alone holds it as a pair's first half, waiting for
    // its partner: nothing programmed, nothing shown inconsistent.
    static void expect_lone_half(e2e::process &p)
    {
        ASSERT_EQ(records_of(p, ALONE), json::array({{"half-mark", 1, 0}}));
        const json list = p.request({{"cmd", "if_qos_list"}});
        for (const json &r : list["records"])
            if (r["ifh"] == std::stoul(ALONE, nullptr, 16) && r["dir"] == 1) {
                EXPECT_EQ(r["pgm"], 0) << r.dump();
                EXPECT_EQ(r["flags"].get<uint32_t>() & IF_QOS_FLAG_SECOND_PENDING,
                          IF_QOS_FLAG_SECOND_PENDING)
                    << r.dump();
            }
    }
    static void start(e2e::process &p)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json::array({0, 0, 0})) << p.output();
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    }
    e2e::runtime_dir dir;
    std::unique_ptr<e2e::process> agent;
};

// One agent for both edits, the second over the first:
// - an edit of the policy verifies and applies every target under its own word: the pairs' halves
//   and the lone half alike, and the configuration takes it;
// - an edit of the access list it matches reaches every interface that carries the policy,
//   including the lone half that shares its network processor and direction with a pair.
// The lone half is verified after the pairs took the edited policy: its check of the policy must
// leave the classification context the pairs carry (the access-list edit then removes them).
TEST_F(PairHalfWordE2e, EditsTakeEachTargetUnderItsOwnWord)
{
    e2e::process &p = *agent;
    {
        SCOPED_TRACE("policy edit");
        json def = config()["policy_maps"]["half-mark"];
        def["classes"][0]["actions"][0] = "set dscp af42";
        json ans = p.request({{"cmd", "policy_map_set"},
                              {"name", "half-mark"},
                              {"def", def},
                              {"list_targets", true}});
        ASSERT_TRUE(p.running()) << p.output();
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        ASSERT_EQ(ans["targets"].size(), 3u) << ans.dump();
        for (const json &t : ans["targets"])
            EXPECT_EQ(t["outcome"], "applied") << t.dump();
        EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
        EXPECT_EQ(dir.read_doc("config")["policy_maps"]["half-mark"], def);
        expect_lone_half(p);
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
        expect_lone_half(p);
        for (const std::string &ifh : PAIRS)
            EXPECT_EQ(records_of(p, ifh), json::array({{"half-mark", 1, 0}, {"pair-queue", 2, 0}}))
                << ifh;
    }
}

} // namespace pair_half_word_test_local
} // namespace
