// A policy edited while the agent is down is applied when it comes back: the replay marks every
// attachment of the edited policy, and the modification transaction at the replay's end takes
// each off and puts the new policy on (main interfaces, sub-interfaces, a satellite
// sub-interface, a bundle and its sub-interface, a BVI, PWHE). The line card then holds what
// attaching the edited policy from scratch holds, and a kill -9 anywhere in that apply followed
// by another start converges to the same.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"

namespace
{
namespace pl_mod_apply_e2e_test_local
{

using plat::json;

// The demo's policies, edited: a rate of the queuing child (under every egress parent) and a
// class less in the ingress marking policy.
json edited(json config)
{
    json &child = config["policy_maps"]["queuing-child"]["classes"];
    for (json &c : child)
        if (c["class"] == "video")
            c["actions"][0] = "bandwidth 25 percent";
    json &mark = config["policy_maps"]["mark-in"]["classes"];
    for (size_t i = 0; i < mark.size(); i++)
        if (mark[i]["class"] == "signalling") {
            mark.erase(i);
            break;
        }
    return config;
}

// Starts the agent on `dir`, with the fault `kill_call` at its `nth` write when given, and brings
// the servers up.
void start(e2e::process &p, const char *kill_call = nullptr, uint32_t nth = 0)
{
    ASSERT_TRUE(p.wait_ready()) << p.output();
    if (kill_call) {
        EXPECT_EQ(p.request({{"cmd", "fault"}, {"call", kill_call}, {"nth", nth}})["ok"], true);
    }
    p.request({{"cmd", "uidb_server"}, {"state", "up"}});
    p.request({{"cmd", "prm_server"}, {"state", "up"}});
}

// In sync with the replay done and no interface record left marked for remove and add; false
// when the agent ended first.
bool settled(e2e::process &p)
{
    for (e2e::pacer pace(30000); pace.more() && p.running(); pace.pause()) {
        json r = p.request({{"cmd", "ready"}}, 2000);
        json list = p.request({{"cmd", "if_qos_list"}}, 2000);
        bool marked = false;
        for (const json &rec : list["records"])
            marked |= rec.value("ul_ifh", json(0)) == json(0) &&
                      (rec.value("flags", 0u) & 0x604u) != 0 && rec.value("bndl", 0u) == 0;
        if (r["ready"] == true && r["replay_done"] == true && list["ok"] == true && !marked)
            return true;
    }
    return false;
}

// The traffic manager's trees by interface key, without the ids an attach happens to draw.
json tm_shapes(e2e::process &p)
{
    json model = p.request({{"cmd", "hal_tm"}, {"json", true}})["model"];
    json out = json::object();
    for (const json &k : model["tm_keys"]) {
        json nodes = json::array();
        for (json n : k["nodes"]) {
            for (const char *id : {"serial", "index", "parent", "stats_id", "police_stats_id",
                                   "police_profile_id", "qid_words"})
                n.erase(id);
            nodes.push_back(n);
        }
        out[k["tm_key"].get<std::string>()] = nodes;
    }
    return out;
}

// The placeholders and inconsistencies among the interfaces' own records.
std::vector<std::string> inconsistent(e2e::process &p)
{
    std::vector<std::string> out;
    const json list = p.request({{"cmd", "if_qos_list"}}); // held: the loop ranges over a part
    for (const json &r : list["records"])
        if (r.value("instance_type", 0u) == 4)
            out.push_back(r.dump());
    return out;
}

class PlModApplyE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        card = e2e::demo_doc("card.json");
        config = e2e::demo_doc("config.json");
        new_config = edited(config);
    }
    // The traffic-manager trees of a fresh agent attaching the edited policies.
    json from_scratch()
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        dir.write_doc("config", new_config);
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        EXPECT_TRUE(settled(p)) << p.output();
        json shapes = tm_shapes(p);
        p.kill(SIGKILL);
        p.wait_exit();
        return shapes;
    }
    // The agent attaches the demo's policies, is killed, and the policies are edited.
    void attach_then_edit_while_down(const e2e::runtime_dir &dir)
    {
        dir.write_doc("card", card);
        dir.write_doc("config", config);
        {
            e2e::process p(KORVANE_BIN, dir);
            start(p);
            ASSERT_TRUE(settled(p)) << p.output();
            p.kill(SIGKILL);
            p.wait_exit();
        }
        dir.write_doc("config", new_config);
        // The servers come up again only once the next start has set its kill point.
        dir.write_doc("servers", {{"uidb", "down"}, {"prm", "down"}});
    }
    // After a start on the edited policies: the card holds what attaching them from scratch
    // holds, and the audit finds nothing.
    void expect_converged(e2e::process &p, const json &want)
    {
        ASSERT_TRUE(settled(p)) << p.output();
        json got = tm_shapes(p);
        EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
        EXPECT_EQ(inconsistent(p), std::vector<std::string>());
        e2e::audit_input in = e2e::audit_gather(p, card, new_config["attachments"]);
        EXPECT_EQ(e2e::audit(in), std::vector<std::string>());
    }
    json card, config, new_config;
};

TEST_F(PlModApplyE2e, AnEditWhileDownEndsAsAFreshAttachOfTheEditedPolicy)
{
    const json want = from_scratch();
    e2e::runtime_dir dir;
    attach_then_edit_while_down(dir);
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    expect_converged(p, want);
}

// The classification of the first target attached again fails once: that target alone is left
// shown inconsistent (a placeholder, its configuration gone), every other one holds the edited
// policy as a fresh attach does.
TEST_F(PlModApplyE2e, AFaultOnOneTargetLeavesItAPlaceholderAndTheOthersOnTheNewPolicy)
{
    const json want = from_scratch();
    e2e::runtime_dir dir;
    attach_then_edit_while_down(dir);
    e2e::process p(KORVANE_BIN, dir);
    start(p, "km_cm_program_policy", 1);
    ASSERT_TRUE(settled(p)) << p.output();
    std::vector<std::string> left = inconsistent(p);
    ASSERT_EQ(left.size(), 1u);
    const json rec = json::parse(left[0]);
    json shown = p.request({{"cmd", "if_qos_get"}, {"ifh", rec["ifh"]}, {"dir", rec["dir"]}});
    EXPECT_EQ(shown["show_err_flag"], 0x8000) << shown.dump();
    json got = tm_shapes(p);
    for (auto it = got.begin(); it != got.end(); ++it)
        EXPECT_EQ(it.value(), want.value(it.key(), json())) << it.key();
    json syslog = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    EXPECT_TRUE(e2e::has_line(syslog, "QOS_EA_MODIFY")) << syslog.dump();
}

// A kill at hardware writes spread over the restart's replay and its apply; each run starts
// again and must converge.
TEST_F(PlModApplyE2e, AKillInTheMiddleOfTheApplyConvergesAtTheNextStart)
{
    const json want = from_scratch();
    int killed_runs = 0;
    for (uint32_t nth = 1; nth < 2000; nth += 1 + nth / 2) {
        SCOPED_TRACE("killed after hardware write " + std::to_string(nth));
        e2e::runtime_dir dir;
        attach_then_edit_while_down(dir);
        bool killed = false;
        {
            e2e::process p(KORVANE_BIN, dir);
            start(p, "hw_kill_after_write", nth);
            killed = !settled(p);
            p.kill(SIGKILL);
            p.wait_exit();
        }
        if (!killed)
            break; // the restart makes fewer writes: every kill point was visited
        killed_runs++;
        e2e::process p(KORVANE_BIN, dir);
        start(p);
        expect_converged(p, want);
        if (HasFailure())
            return;
    }
    EXPECT_GT(killed_runs, 3);
}

} // namespace pl_mod_apply_e2e_test_local
} // namespace
