// Halves of classification-plus-queuing pairs across restarts and edits, through the real agent on
// the demo card (egress): a classification policy that is a pair's half on one interface and a
// lone half on another, a lone queuing half, a single policy turned into a lone half while the
// agent was down, and attachments given another policy while it was down. After every step the
// agent must hold what a fresh agent on a fresh card started with the configuration of that
// moment holds: its records, what they program (trees, key-manager attachments and contexts,
// micro-IDB words), its checkpoint and the policies' references.
#include <algorithm>
#include <csignal>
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
namespace pair_half_restart_test_local
{

using e2e::attachment;
using e2e::demo_doc;
using e2e::poll;
using plat::json;

std::string hex_ifh(const json &v)
{
    if (v.is_string())
        return v;
    char h[16];
    std::snprintf(h, sizeof h, "0x%x", v.get<uint32_t>());
    return h;
}

json pair_of(json att, const char *classification = "pair-mark")
{
    att["hdr"]["policy_name"] = "pair-queue";
    att["second_policy"] = classification;
    return att;
}

// The agent's records without the ids the line card and the checkpoint allocate.
json records(e2e::process &p)
{
    json out = json::array();
    const json list = p.request({{"cmd", "if_qos_list"}});
    for (const json &r : list["records"])
        out.push_back({{"ifh", hex_ifh(r["ifh"])},
                       {"ul_ifh", hex_ifh(r["ul_ifh"])},
                       {"dir", r["dir"]},
                       {"seq_id", r["seq_id"]},
                       {"policy", r["policy"]},
                       {"policy_chksum", r["policy_chksum"]},
                       {"pgm", r["pgm"]},
                       {"flags", r["flags"]},
                       {"instance_type", r["instance_type"]},
                       {"num_classes", r["num_classes"]},
                       {"tm_key", r["tm_key"] != 0}});
    std::sort(out.begin(), out.end());
    return out;
}

// The key manager's compiled policy maps, without their label ids and checkpoint records.
json km_contexts(e2e::process &p)
{
    json out = json::object();
    const json km = p.request({{"cmd", "km"}, {"json", true}});
    for (json c : km["contexts"]) {
        std::string name = c["policy"];
        c.erase("label_id");
        c.erase("recid");
        c.erase("policy");
        out[name] = c;
    }
    return out;
}

// The micro-IDB words of every interface, by interface, direction and network processor.
json uidb_words(e2e::process &p)
{
    json out = json::object();
    const json uidb = p.request({{"cmd", "uidb"}, {"json", true}});
    for (const json &i : uidb["interfaces"])
        out[hex_ifh(i["ifh"]) + " " + i["dir"].get<std::string>() + " np " + i["np"].dump()] =
            i["features"];
    return out;
}

// What the agent holds, part by part.
json view(e2e::process &p, const json &attachments)
{
    json v = e2e::held_view(e2e::audit_gather(p, demo_doc("card.json"), attachments));
    v["records"] = records(p);
    v["km contexts"] = km_contexts(p);
    v["uidb"] = uidb_words(p);
    return v;
}

// Every difference as a patch from the fresh start's view to the agent's: where and what.
void expect_same(const json &got, const json &want)
{
    std::string out;
    for (const json &op : json::diff(want, got))
        out += op["op"].get<std::string>() + " " + op["path"].get<std::string>() + " " +
               op.value("value", json()).dump() + "\n";
    EXPECT_EQ(out, "");
}

// One runtime directory and the agent running in it.
class PairHalfRestartE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cfg = demo_doc("config.json");
        e2e::add_pair_policies(cfg);
    }
    void TearDown() override
    {
        if (agent && agent->running())
            stop();
    }
    // A fresh runtime directory and configuration for the next case of a table.
    void next_case()
    {
        if (agent && agent->running()) {
            ASSERT_NO_FATAL_FAILURE(stop());
        }
        agent.reset();
        dir = std::make_unique<e2e::runtime_dir>();
        SetUp();
    }
    // Writes the card and the configuration with `atts` and starts the agent; the interface
    // manager replays `atts`, each answered 0.
    void start(const json &atts)
    {
        cfg["attachments"] = atts;
        dir->write_doc("card", demo_doc("card.json"));
        dir->write_doc("config", cfg);
        agent = std::make_unique<e2e::process>(KORVANE_BIN, *dir);
        ASSERT_NO_FATAL_FAILURE(wait_started(*agent, atts.size()));
    }
    static void wait_started(e2e::process &p, size_t replayed)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json(std::vector<int>(replayed, 0))) << p.output();
        in_sync(p);
    }
    static void in_sync(e2e::process &p)
    {
        poll(p, {{"cmd", "ready"}}, [](const json &a) {
            return a["state"] == "In sync" && a["deferred"] == 0 && a["replay_done"] == true;
        });
    }
    void stop()
    {
        ASSERT_EQ(agent->request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(agent->wait_exit(), 0) << agent->output();
        agent.reset();
    }
    // Ends the agent by a clean stop or SIGKILL, then starts it again on the configuration.
    void restart(bool kill)
    {
        if (kill) {
            ASSERT_TRUE(agent->kill(SIGKILL));
            agent->wait_exit();
            agent.reset();
        } else {
            ASSERT_NO_FATAL_FAILURE(stop());
        }
        dir->write_doc("config", cfg);
        agent = std::make_unique<e2e::process>(KORVANE_BIN, *dir);
        ASSERT_NO_FATAL_FAILURE(wait_started(*agent, cfg["attachments"].size()));
    }
    // Gives each configured lone classification half its queuing partner, as the interface
    // manager sends a policy change of the interface; each answered 0.
    void add_partners()
    {
        for (json &att : cfg["attachments"]) {
            SCOPED_TRACE(att["ifh"].get<std::string>());
            att = pair_of(att, att["hdr"]["policy_name"].get<std::string>().c_str());
            EXPECT_EQ(
                e2e::im_batch_statuses(*agent, IM_CMD_INIT_DATA_UPD, e2e::policy_change_of(att)),
                json::array({0}));
        }
        dir->write_doc("config", cfg);
        ASSERT_TRUE(agent->running()) << agent->output();
        in_sync(*agent);
    }
    // Edits policy `name` to `def` on the running agent: every target is answered `outcome`.
    void edit(const std::string &name, const json &def, const char *outcome)
    {
        json ans = agent->request(
            {{"cmd", "policy_map_set"}, {"name", name}, {"def", def}, {"list_targets", true}});
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        for (const json &t : ans["targets"])
            EXPECT_EQ(t["outcome"], outcome) << t.dump();
        cfg["policy_maps"][name] = def;
        ASSERT_TRUE(agent->running()) << agent->output();
        in_sync(*agent);
    }
    // Edits access list `name` to `def` on the running agent and waits for the re-application
    // of the policies that match it.
    void edit_access_list(const std::string &name, const json &def)
    {
        ASSERT_EQ(agent->request({{"cmd", "access_list_set"}, {"name", name}, {"def", def}}),
                  json({{"ok", true}}));
        poll(*agent, {{"cmd", "log_read"}, {"channel", "qos_ea/korvane_pmod"}}, [](const json &a) {
            return e2e::has_line(a, "\"async_acl_mod_plcy_tgt_handler\" \"No Error\"");
        });
        cfg["access_lists"][name] = def;
        ASSERT_TRUE(agent->running()) << agent->output();
        in_sync(*agent);
    }
    // The agent holds what a fresh start on the configuration holds.
    void expect_as_fresh()
    {
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", cfg);
        json want;
        {
            e2e::process f(KORVANE_BIN, d);
            ASSERT_NO_FATAL_FAILURE(wait_started(f, cfg["attachments"].size()));
            want = view(f, cfg["attachments"]);
            ASSERT_EQ(f.request({{"cmd", "stop"}})["ok"], true);
            EXPECT_EQ(f.wait_exit(), 0);
        }
        expect_same(view(*agent, cfg["attachments"]), want);
    }

    json cfg;
    std::unique_ptr<e2e::runtime_dir> dir = std::make_unique<e2e::runtime_dir>();
    std::unique_ptr<e2e::process> agent;
};

// Where a policy is attached, egress: the interfaces that carry it and how each is attached.
struct layout {
    const char *name;
    json (*atts)(const char *policy);
};

json on_bundle(json att)
{
    att["latest"] = e2e::bundle_member_list({0x1080, 0x10c0});
    return att;
}

const layout layouts[] = {
    {"a main interface and a sub-interface of another port",
     [](const char *policy) {
         return json::array({attachment("0x1040", IM_CAPS_EGRESS, policy, 19),
                             attachment("0x1110", IM_CAPS_EGRESS, policy, 25, 0x1000, 19)});
     }},
    {"a bundle",
     [](const char *policy) {
         return json::array({on_bundle(attachment("0x2000", IM_CAPS_EGRESS, policy, 3))});
     }},
    {"a bundle sub-interface", [](const char *policy) {
         return json::array(
             {on_bundle(attachment("0x2010", IM_CAPS_EGRESS, policy, 25, 0x2000, 3))});
     }}};

// The classification policy is a pair's half on some interfaces and waits alone for its partner
// on another: restarts, clean or killed, and an edit of the policy after them leave its compiled
// context and the pair's classification as a fresh start leaves them.
TEST_F(PairHalfRestartE2e, AClassificationPolicyPairedAndAloneSurvivesRestartsAndEdits)
{
    struct mix {
        const char *name;
        json atts;
    };
    const mix mixes[] = {
        {"pair on a main interface, alone on a sub-interface",
         {pair_of(attachment("0x1040", IM_CAPS_EGRESS, "pair-queue", 19)),
          attachment("0x1110", IM_CAPS_EGRESS, "pair-mark", 25, 0x1000, 19)}},
        {"pair on a bundle, alone on a main interface",
         {pair_of(on_bundle(attachment("0x2000", IM_CAPS_EGRESS, "pair-queue", 3))),
          attachment("0x1040", IM_CAPS_EGRESS, "pair-mark", 19)}},
        {"pair on a sub-interface, alone on a bundle sub-interface",
         {pair_of(attachment("0x1110", IM_CAPS_EGRESS, "pair-queue", 25, 0x1000, 19)),
          on_bundle(attachment("0x2010", IM_CAPS_EGRESS, "pair-mark", 25, 0x2000, 3))}}};
    for (const mix &m : mixes) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(next_case());
        ASSERT_NO_FATAL_FAILURE(start(m.atts));
        expect_as_fresh();
        int n = 0;
        for (bool kill : {false, false, true}) {
            SCOPED_TRACE(std::string(kill ? "after a kill" : "after a clean stop") + ", restart " +
                         std::to_string(++n));
            ASSERT_NO_FATAL_FAILURE(restart(kill));
            expect_as_fresh();
        }
        {
            SCOPED_TRACE("an edit of the classification policy after the restarts");
            json def = cfg["policy_maps"]["pair-mark"];
            def["classes"].push_back({{"class", "video"}, {"actions", {"set traffic-class 2"}}});
            ASSERT_NO_FATAL_FAILURE(edit("pair-mark", def, "applied"));
            expect_as_fresh();
            ASSERT_NO_FATAL_FAILURE(restart(false));
            expect_as_fresh();
        }
        {
            SCOPED_TRACE("an edit of the access list its new class matches, after a restart");
            ASSERT_NO_FATAL_FAILURE(edit_access_list(
                "acl-video", {{"type", "ipv4"}, {"entries", {"permit udp any any eq 5004"}}}));
            expect_as_fresh();
        }
    }
}

// A queuing policy of pairs attached alone waits for its classification partner and programs
// nothing: an edit takes it to the new version, and restarts, clean or killed, keep it so.
TEST_F(PairHalfRestartE2e, ALoneQueuingHalfTakesEditsAndRestartsAsAFreshStart)
{
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.name);
        ASSERT_NO_FATAL_FAILURE(next_case());
        ASSERT_NO_FATAL_FAILURE(start(l.atts("pair-queue")));
        expect_as_fresh();
        {
            SCOPED_TRACE("after a restart");
            ASSERT_NO_FATAL_FAILURE(restart(false));
            expect_as_fresh();
        }
        {
            SCOPED_TRACE("after an edit");
            json def = cfg["policy_maps"]["pair-queue"];
            def["classes"][0]["actions"] = {"priority level 1", "shape average 50 mbps"};
            ASSERT_NO_FATAL_FAILURE(edit("pair-queue", def, "applied"));
            expect_as_fresh();
        }
        for (bool kill : {false, true}) {
            SCOPED_TRACE(kill ? "after a kill" : "after a restart that follows the edit");
            ASSERT_NO_FATAL_FAILURE(restart(kill));
            expect_as_fresh();
        }
    }
}

// A policy edited while the agent was down into another kind: a single policy that now only sets
// traffic classes is held as a pair's half waiting for its queuing partner, as a fresh start holds
// it, and the partner then makes the pair; a lone half that no longer sets traffic classes is
// attached as a single policy.
TEST_F(PairHalfRestartE2e, APolicyEditedWhileDownIntoAnotherKindEndsAsAFreshStart)
{
    const json single = {{"classes",
                          {{{"class", "realtime"}, {"actions", {"set dscp af41"}}},
                           {{"class", "data"}, {"actions", {"set dscp af11"}}}}}};
    for (const layout &l : layouts)
        for (bool kill : {false, true}) {
            SCOPED_TRACE(std::string(l.name) + (kill ? ", killed" : ", stopped"));
            ASSERT_NO_FATAL_FAILURE(next_case());
            cfg["policy_maps"]["marking"] = single;
            ASSERT_NO_FATAL_FAILURE(start(l.atts("marking")));
            expect_as_fresh();
            {
                SCOPED_TRACE("single policy turned into a lone half");
                cfg["policy_maps"]["marking"] = cfg["policy_maps"]["pair-mark"];
                ASSERT_NO_FATAL_FAILURE(restart(kill));
                expect_as_fresh();
            }
            {
                SCOPED_TRACE("lone half turned back into a single policy");
                cfg["policy_maps"]["marking"] = single;
                ASSERT_NO_FATAL_FAILURE(restart(kill));
                expect_as_fresh();
            }
            {
                SCOPED_TRACE("turned into a lone half again, then given its partner");
                cfg["policy_maps"]["marking"] = cfg["policy_maps"]["pair-mark"];
                ASSERT_NO_FATAL_FAILURE(restart(kill));
                ASSERT_NO_FATAL_FAILURE(add_partners());
                expect_as_fresh();
                ASSERT_NO_FATAL_FAILURE(restart(kill));
                expect_as_fresh();
            }
        }
}

// An attachment given another policy while the agent was down: the replay finds the record of
// the old policy under the new policy's name, and mark-and-sweep must take off all the old one
// programmed, its key-manager attachment included, whatever the new policy programs (a lone
// queuing half programs nothing).
TEST_F(PairHalfRestartE2e, AnAttachmentGivenAnotherPolicyWhileDownEndsAsAFreshStart)
{
    struct change {
        const char *name;
        const char *before;
        const char *after;
    };
    const change changes[] = {
        {"a single policy replaced by a lone queuing half", "sub-parent", "pair-queue"},
        {"a single policy replaced by another", "sub-parent", "queuing-child"}};
    for (const change &c : changes)
        for (const layout &l : layouts)
            for (bool kill : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " on " + l.name +
                             (kill ? ", killed" : ", stopped"));
                ASSERT_NO_FATAL_FAILURE(next_case());
                ASSERT_NO_FATAL_FAILURE(start(l.atts(c.before)));
                for (json &att : cfg["attachments"])
                    att["hdr"]["policy_name"] = c.after;
                ASSERT_NO_FATAL_FAILURE(restart(kill));
                expect_as_fresh();
            }
}

} // namespace pair_half_restart_test_local
} // namespace
