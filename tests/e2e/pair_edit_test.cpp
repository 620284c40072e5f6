// Classification-plus-queuing pairs on a main interface, a sub-interface and a bundle (egress),
// through the real agent on the demo card: an edit of either half, and an edit of an access list
// the classification half matches, leave each pair as a fresh attach of the new pair leaves it
// (both records, their stages, traffic-manager trees and key-manager results), and so does a
// restart after such an edit made while the agent was down.
#include <csignal>
#include <map>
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

json pair_on(json att)
{
    att["second_policy"] = "pair-mark";
    return att;
}

// The pair on the main interface 0x1040, the sub-interface 0x1100 and Bundle-Ether1 with its
// members.
json pair_attachments()
{
    json bundle = pair_on(attachment("0x2000", IM_CAPS_EGRESS, "pair-queue", 3));
    bundle["latest"] = e2e::bundle_member_list({0x1080, 0x10c0});
    return {pair_on(attachment("0x1040", IM_CAPS_EGRESS, "pair-queue", 19)),
            pair_on(attachment("0x1100", IM_CAPS_EGRESS, "pair-queue", 25, 0x1000, 19)), bundle};
}

json base_config()
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg);
    // The classification half matches an access list through its "realtime" class.
    cfg["access_lists"]["acl-rt"] = {{"type", "ipv4"}, {"entries", {"permit udp any any"}}};
    cfg["class_maps"]["realtime"]["match"].push_back("access-group ipv4 acl-rt");
    cfg["attachments"] = pair_attachments();
    return cfg;
}

// ---- Edits ------------------------------------------------------------------------------------

struct edit {
    const char *name;
    const char *pmap; // null: the access list acl-rt
    json (*def)(const json &cfg);
};

json queuing_reshaped(const json &cfg)
{
    json d = cfg["policy_maps"]["pair-queue"];
    d["classes"][0]["actions"] = {"priority level 1", "shape average 50 mbps"};
    d["classes"][1]["actions"] = {"bandwidth 20 percent"};
    d["classes"][2]["actions"] = {"bandwidth 10 percent", "random-detect default 20 ms 40 ms"};
    return d;
}
json classification_class_added(const json &cfg)
{
    json d = cfg["policy_maps"]["pair-mark"];
    d["classes"].push_back({{"class", "video"}, {"actions", {"set traffic-class 2"}}});
    return d;
}
json classification_class_removed(const json &cfg)
{
    json d = cfg["policy_maps"]["pair-mark"];
    d["classes"].erase(d["classes"].begin() + 1); // "data"
    return d;
}
json access_list_narrowed(const json &)
{
    return {{"type", "ipv4"}, {"entries", {"permit udp any any eq 5004"}}};
}

const edit edits[] = {
    {"queuing half reshaped", "pair-queue", queuing_reshaped},
    {"classification half with a class added", "pair-mark", classification_class_added},
    {"classification half with a class removed", "pair-mark", classification_class_removed},
    {"access list of the classification half", nullptr, access_list_narrowed}};

json applied(json cfg, const edit &e)
{
    json def = e.def(cfg);
    if (e.pmap)
        cfg["policy_maps"][e.pmap] = def;
    else
        cfg["access_lists"]["acl-rt"] = def;
    return cfg;
}

class PairEditE2e : public ::testing::Test
{
  protected:
    static void start(e2e::process &p)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json::array({0, 0, 0})) << p.output();
        in_sync(p);
    }
    static void in_sync(e2e::process &p)
    {
        poll(p, {{"cmd", "ready"}}, [](const json &a) {
            return a["state"] == "In sync" && a["deferred"] == 0 && a["replay_done"] == true;
        });
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    // What an agent started afresh on `cfg` programs (once per configuration: both tests make
    // the same edits).
    static json fresh_view(const json &cfg)
    {
        static std::map<std::string, json> seen;
        auto [it, made] = seen.try_emplace(cfg.dump());
        if (made)
            it->second = first_start_view(cfg);
        return it->second;
    }
    static json first_start_view(const json &cfg)
    {
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", cfg);
        e2e::process f(KORVANE_BIN, d);
        start(f);
        json view =
            e2e::programmed_view(e2e::audit_gather(f, demo_doc("card.json"), cfg["attachments"]));
        stop(f);
        return view;
    }
    // The agent `p` holds what a fresh start on `cfg` holds, and a consistent card.
    static void expect_as_fresh(e2e::process &p, const json &cfg)
    {
        e2e::audit_input in = e2e::audit_gather(p, demo_doc("card.json"), cfg["attachments"]);
        in.expected = fresh_view(cfg);
        EXPECT_EQ(e2e::audit(in), std::vector<std::string>());
    }
    // Makes edit `e` on the running agent and waits for its end.
    static void run_edit(e2e::process &p, const json &cfg, const edit &e)
    {
        json def = e.def(cfg);
        if (e.pmap) {
            json ans = p.request({{"cmd", "policy_map_set"}, {"name", e.pmap}, {"def", def}});
            ASSERT_EQ(ans["ok"], true) << ans.dump();
            return;
        }
        e2e::drain_debug(p);
        ASSERT_EQ(p.request({{"cmd", "access_list_set"}, {"name", "acl-rt"}, {"def", def}}),
                  json({{"ok", true}}));
        e2e::wait_debug(p, "EXIT: async_acl_mod_plcy_tgt_handler");
    }
    e2e::runtime_dir dir;
};

// One agent for every edit, each made over the one before.
TEST_F(PairEditE2e, EditsOfEitherHalfLeaveWhatAFreshAttachLeaves)
{
    json cfg = base_config();
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(
        p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/trace"}, {"on", true}})["ok"],
        true);
    ASSERT_NO_FATAL_FAILURE(start(p));
    for (const edit &e : edits) {
        SCOPED_TRACE(e.name);
        ASSERT_NO_FATAL_FAILURE(run_edit(p, cfg, e));
        ASSERT_TRUE(p.running()) << p.output();
        in_sync(p);
        cfg = applied(cfg, e);
        expect_as_fresh(p, cfg);
    }
    stop(p);
}

// One runtime directory through a restart per edit, each edit made while the agent is down over
// the one before: every restart leaves the pairs as a fresh start on the edited configuration
// leaves them.
TEST_F(PairEditE2e, ARestartAfterEachEditMadeWhileDownLeavesWhatAFreshStartLeaves)
{
    json cfg = base_config();
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", cfg);
    {
        e2e::process first(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(first));
        expect_as_fresh(first, cfg);
        stop(first);
    }
    {
        SCOPED_TRACE("restart without an edit");
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(p));
        expect_as_fresh(p, cfg);
        stop(p);
    }
    for (const edit &e : edits) {
        SCOPED_TRACE(e.name);
        cfg = applied(cfg, e);
        dir.write_doc("config", cfg);
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_NO_FATAL_FAILURE(start(p));
        ASSERT_TRUE(p.running()) << p.output();
        expect_as_fresh(p, cfg);
        stop(p);
    }
}

} // namespace
