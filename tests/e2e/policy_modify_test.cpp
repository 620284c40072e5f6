// Editing a policy that is attached, through the real agent on the demo's line card: the policy
// client library asks the agent to verify the new policy on every interface that carries it, then
// to apply it. After each edit the line card holds what attaching the new policy afresh holds; a
// refusal on one interface leaves every interface, and the configuration, as they were.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace policy_modify_test_local
{

using e2e::attachment;
using e2e::demo_doc;
using e2e::poll;
using e2e::with_members;
using plat::json;

// The edited policy "edit-me" (a shaper over the child "edit-child") on a main interface, two
// sub-interfaces, a bundle and a subscriber; the subscriber's parent carries a policy of its own.
json attachments()
{
    json parent = attachment("0x1100", IM_CAPS_EGRESS, "parent-shape", 25, 0x1000, 19);
    parent["hdr"]["attach_flags"] = 0x20; // a subscriber parent
    return {attachment("0x1040", IM_CAPS_EGRESS, "edit-me", 19),
            parent,
            attachment("0x1110", IM_CAPS_EGRESS, "edit-me", 25, 0x1000, 19),
            attachment("0x3010", IM_CAPS_EGRESS, "edit-me", 25, 0x3000, 89),
            with_members(attachment("0x2000", IM_CAPS_EGRESS, "edit-me", 26)),
            attachment("0x5001", IM_CAPS_EGRESS, "edit-me", 65, 0x1100, 25)};
}

const std::vector<std::string> edited_ifhs = {"0x1040", "0x1110", "0x3010", "0x2000", "0x5001"};

json base_config()
{
    json c = demo_doc("config.json");
    json child = c["policy_maps"]["queuing-child"];
    c["policy_maps"]["edit-child"] = child;
    c["policy_maps"]["parent-child"] = child;
    c["policy_maps"]["edit-me"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 200 mbps", "service-policy edit-child"}}}}}};
    c["policy_maps"]["parent-shape"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 400 mbps", "service-policy parent-child"}}}}}};
    c["attachments"] = attachments();
    return c;
}

// The edits: each takes the configuration before it and names the policy map it sets.
struct edit {
    const char *name;
    const char *pmap;
    json (*def)(const json &cfg);
};

json rate_only(const json &cfg)
{
    json d = cfg["policy_maps"]["edit-me"];
    d["classes"][0]["actions"][0] = "shape average 150 mbps";
    return d;
}
json class_added(const json &cfg)
{
    json d = cfg["policy_maps"]["edit-child"];
    json data = {{"class", "data"}, {"actions", {"bandwidth 5 percent"}}};
    d["classes"].insert(d["classes"].end() - 1, data);
    d["classes"].back()["actions"][0] = "bandwidth 5 percent";
    return d;
}
json class_removed(const json &cfg)
{
    json d = cfg["policy_maps"]["edit-child"];
    d["classes"].erase(d["classes"].begin() + 2); // "business"
    return d;
}

const edit edits[] = {{"rate only", "edit-me", rate_only},
                      {"class added", "edit-child", class_added},
                      {"class removed", "edit-child", class_removed}};

// What the line card and the agent hold of the edited interfaces, with the identities that differ
// between an interface programmed twice and once (allocated ids, record ids) left out.
json programmed(e2e::process &p)
{
    json out = json::object();
    for (const std::string &ifh : edited_ifhs) {
        json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", 1}});
        json tree = p.request({{"cmd", "hal_tm"}, {"json", true}, {"tm_key", rec["tm_key"]}});
        json nodes = json::array();
        for (const json &k : tree["model"]["tm_keys"])
            for (const json &n : k["nodes"])
                nodes.push_back(e2e::tm_node_shape(n));
        json km = p.request({{"cmd", "km"}, {"json", true}});
        json classes = json::array();
        for (const json &a : km["attachments"])
            if (a["ifh"] == std::stoul(ifh, nullptr, 0))
                classes.push_back({a["ul_ifh"], a["chip"], a["direction"], a["policy"], a["format"],
                                   a["results"]});
        out[ifh] = {{"found", rec["found"]},
                    {"show_err_flag", rec["show_err_flag"]},
                    {"intf_kbps_programed", rec["intf_kbps_programed"]},
                    {"tree", nodes},
                    {"km", classes}};
    }
    return out;
}

class PolicyModifyE2e : public ::testing::Test
{
  protected:
    void SetUp() override { card = demo_doc("card.json"); }
    // Starts an agent on `config` and waits for the replay of its attachments.
    void start(e2e::process &p)
    {
        e2e::ready_with_servers_up(p);
        json ans = poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                        [](const json &a) { return !a["replies"].empty(); });
        ASSERT_FALSE(ans["replies"].empty());
        json status = ans["replies"][0]["status"];
        for (const json &s : status)
            ASSERT_EQ(s, 0) << ans.dump();
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    }
    // Gives `d` the card and `config`.
    void write(e2e::runtime_dir &d, const json &config) const
    {
        d.write_doc("card", card);
        d.write_doc("config", config);
    }
    static void stop(e2e::process &p)
    {
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    // What an agent started afresh on `config` programs.
    json fresh(const json &config)
    {
        e2e::runtime_dir d;
        write(d, config);
        e2e::process p(KORVANE_BIN, d);
        start(p);
        json out = programmed(p);
        stop(p);
        return out;
    }
    // Sets policy map `pmap` to `def`; every edited interface is answered `outcome`.
    static void edit_expecting(e2e::process &p, const char *pmap, const json &def,
                               const char *outcome)
    {
        json ans = p.request(
            {{"cmd", "policy_map_set"}, {"name", pmap}, {"def", def}, {"list_targets", true}});
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        ASSERT_EQ(ans["targets"].size(), edited_ifhs.size()) << ans.dump();
        for (const json &t : ans["targets"])
            EXPECT_EQ(t["outcome"], outcome) << t.dump();
    }
    // An agent started on `config` in the test's own runtime directory, its replay done.
    std::unique_ptr<e2e::process> launch(const json &config)
    {
        write(dir, config);
        auto p = std::make_unique<e2e::process>(KORVANE_BIN, dir);
        start(*p);
        return p;
    }
    // `p` programs what an agent started afresh on `config` does.
    void expect_as_fresh(e2e::process &p, const json &config)
    {
        json expected = fresh(config);
        json after = programmed(p);
        EXPECT_EQ(after, expected) << json::diff(expected, after).dump(1);
    }
    json card;
    e2e::runtime_dir dir;
};

TEST_F(PolicyModifyE2e, EachEditLeavesWhatAFreshAttachOfTheNewPolicyLeaves)
{
    json config = base_config();
    std::unique_ptr<e2e::process> agent = launch(config);
    ASSERT_FALSE(HasFatalFailure());
    e2e::process &p = *agent;
    for (const edit &e : edits) {
        SCOPED_TRACE(e.name);
        json def = e.def(config);
        json before = programmed(p);
        ASSERT_NO_FATAL_FAILURE(edit_expecting(p, e.pmap, def, "applied"));
        EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
        config["policy_maps"][e.pmap] = def;
        EXPECT_NE(programmed(p), before) << "the edit changed nothing on the line card";
        expect_as_fresh(p, config);
    }
    stop(p);
}

// An edit made while a hardware server is down is not lost: it is taken and answered "deferred",
// nothing is programmed meanwhile, and once the agent is back in sync the line card holds what a
// fresh attach of the new policy leaves.
TEST_F(PolicyModifyE2e, AnEditWhileAServerIsDownIsCarriedOutOnceItIsBack)
{
    json config = base_config();
    std::unique_ptr<e2e::process> agent = launch(config);
    ASSERT_FALSE(HasFatalFailure());
    e2e::process &p = *agent;
    json before = programmed(p);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "down"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] != "In sync"; });
    json def = class_added(config);
    ASSERT_NO_FATAL_FAILURE(edit_expecting(p, "edit-child", def, "deferred"));
    EXPECT_EQ(programmed(p), before) << "nothing is programmed while the server is down";

    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    config["policy_maps"]["edit-child"] = def;
    expect_as_fresh(p, config);
    stop(p);
}

// The subscriber parent takes rate changes only: a new class under it is refused on that one
// interface, and nothing changes anywhere, the configuration included.
TEST_F(PolicyModifyE2e, ARefusalOnOneTargetLeavesEveryTargetAsItWas)
{
    // Both the parent and the edited interfaces carry the child.
    json shared = base_config();
    shared["policy_maps"]["parent-shape"]["classes"][0]["actions"][1] = "service-policy edit-child";
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    dir.write_doc("config", shared);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    json before = e2e::model_snapshot(p);
    json before_prog = programmed(p);
    json before_show = p.request({{"cmd", "policy_map_show"}})["items"];
    json def = class_added(shared);
    json ans = p.request(
        {{"cmd", "policy_map_set"}, {"name", "edit-child"}, {"def", def}, {"list_targets", true}});
    EXPECT_EQ(ans["ok"], false) << ans.dump();
    EXPECT_NE(ans["error"].get<std::string>().find("only rate changes on a subscriber parent"),
              std::string::npos)
        << ans.dump();
    int refused = 0;
    for (const json &t : ans["targets"]) {
        if (t["outcome"] == "refused") {
            refused++;
            EXPECT_EQ(t["ifh"], "0x1100") << t.dump();
        } else {
            EXPECT_EQ(t["outcome"], "unchanged") << t.dump();
        }
    }
    EXPECT_EQ(refused, 1) << ans.dump();
    EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
    EXPECT_EQ(e2e::model_snapshot(p), before);
    EXPECT_EQ(programmed(p), before_prog);
    EXPECT_EQ(p.request({{"cmd", "policy_map_show"}})["items"], before_show);
    EXPECT_EQ(dir.read_doc("config")["policy_maps"]["edit-child"],
              shared["policy_maps"]["edit-child"]);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A single policy edited into a traffic-class setter (the classification half of a pair) while
// it is attached in ingress on the demo's port, VLAN sub-interface, bundle, satellite
// sub-interface, BVI and PWHE sub-interface: an
// edit takes no change of kind, so the edit is refused and every interface, the line card and the
// configuration stay as they were; a fresh start of the configuration the edit leaves is the
// unedited one. (Made while the agent is down, the same edit is in the configuration at the
// restart, whose replay refuses the attachments as a fresh start does: restart_refusal_test.)
TEST_F(PolicyModifyE2e, AnEditIntoATrafficClassSetterInIngressIsRefusedAndChangesNothing)
{
    json config = demo_doc("config.json");
    e2e::runtime_dir dir;
    write(dir, config);
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_NO_FATAL_FAILURE(start(p));
    const json before = e2e::model_snapshot(p);
    const json before_show = p.request({{"cmd", "policy_map_show"}})["items"];
    const json setter = {{"classes",
                          {{{"class", "realtime"}, {"actions", {"set traffic-class 1"}}},
                           {{"class", "data"}, {"actions", {"set traffic-class 2"}}}}}};
    json ans = p.request(
        {{"cmd", "policy_map_set"}, {"name", "mark-in"}, {"def", setter}, {"list_targets", true}});
    EXPECT_EQ(ans["ok"], false) << ans.dump();
    std::vector<std::string> targets;
    int refused = 0;
    for (const json &t : ans["targets"]) {
        targets.push_back(t["ifh"].get<std::string>());
        refused += t["outcome"] == "refused";
        if (t["outcome"] != "refused") {
            EXPECT_EQ(t["outcome"], "unchanged") << t.dump();
        }
    }
    EXPECT_EQ(refused, 1) << ans.dump();
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"0x1040", "0x1110", "0x2000", "0x3010", "0x4000",
                                                 "0x6010"}))
        << ans.dump();
    EXPECT_EQ(p.request({{"cmd", "ready"}})["state"], "In sync");
    EXPECT_EQ(e2e::model_snapshot(p), before);
    EXPECT_EQ(p.request({{"cmd", "policy_map_show"}})["items"], before_show);
    EXPECT_EQ(dir.read_doc("config")["policy_maps"]["mark-in"], config["policy_maps"]["mark-in"]);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// An edit whose programming fails leaves its targets shown inconsistent: placeholders that hold
// nothing. A caps add of such an interface afterwards attaches the policy as a first attach does;
// it used to be answered "already configured" with nothing programmed.
TEST_F(PolicyModifyE2e, AnInterfaceAnEditLeftInconsistentIsAttachedByItsNextCapsAdd)
{
    json config = base_config();
    std::unique_ptr<e2e::process> agent = launch(config);
    ASSERT_FALSE(HasFatalFailure());
    e2e::process &p = *agent;
    const char *call = "tsr_hal_wrapper_config_policy_in_tm";
    ASSERT_EQ(p.request({{"cmd", "fault"},
                         {"call", call},
                         {"mode", "always"},
                         {"code", TSR_HAL_ERR_NO_RESOURCES}})["ok"],
              true);
    json def = class_added(config);
    json ans = p.request(
        {{"cmd", "policy_map_set"}, {"name", "edit-child"}, {"def", def}, {"list_targets", true}});
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", call}, {"mode", "off"}})["ok"], true);
    config["policy_maps"]["edit-child"] = def;
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}});
    ASSERT_EQ(rec.value("instance_type", 0), 4) << "no placeholder left: " << ans.dump();

    const json att = attachments()[2];
    ASSERT_EQ(att["ifh"], "0x1110");
    ASSERT_EQ(
        p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", {att}}})["ok"],
        true);
    json replies = poll(p, {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}},
                        [](const json &a) { return a["replies"].size() > 1; })["replies"];
    ASSERT_GT(replies.size(), 1u);
    EXPECT_EQ(replies[1]["status"], json::array({0})) << replies.dump();
    json want = fresh(config)["0x1110"];
    json got = programmed(p)["0x1110"];
    EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
    rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1110"}, {"dir", 1}});
    EXPECT_EQ(rec.value("instance_type", -1), 0) << rec.dump();
    EXPECT_EQ(rec.value("pgm", 0), 0xf) << rec.dump();
    stop(p);
}

// A rate edit of a port shaper that is a subscriber parent: its subscribers are checked under the
// shaper's new rate, not under the top rate of the port's other policies, which the dry run at
// the new shaper rate resolves just before. The sub-interface's 50 Mbit/s is too low for the
// subscriber's 100 Mbit/s; the port shaper's 400 Mbit/s is not.
TEST_F(PolicyModifyE2e, APortShaperRateEditChecksItsSubscribersUnderItsOwnNewRate)
{
    for (json &s : card["subscribers"])
        if (s["ifh"] == "0x5001")
            s["parent_ifh"] = "0x1000";
    json port = attachment("0x1000", IM_CAPS_EGRESS, "port-ps", 19);
    port["hdr"]["attach_flags"] = 0x20; // a subscriber parent
    json c = demo_doc("config.json");
    c["policy_maps"]["port-ps"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 500 mbps"}}}}}};
    e2e::add_line_policies(c, "shape average 50 mbps", "sub-50", "sub-child");
    c["policy_maps"]["line-100"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 100 mbps"}}}}}};
    c["attachments"] = {port, attachment("0x1110", IM_CAPS_EGRESS, "sub-50", 25, 0x1000, 19),
                        attachment("0x5001", IM_CAPS_EGRESS, "line-100", 65, 0x1000, 19)};
    std::unique_ptr<e2e::process> agent = launch(c);
    ASSERT_FALSE(HasFatalFailure());
    e2e::process &p = *agent;

    json def = c["policy_maps"]["port-ps"];
    def["classes"][0]["actions"][0] = "shape average 400 mbps";
    json ans = p.request(
        {{"cmd", "policy_map_set"}, {"name", "port-ps"}, {"def", def}, {"list_targets", true}});
    EXPECT_EQ(ans["ok"], true) << ans.dump();
    ASSERT_EQ(ans["targets"].size(), 1u) << ans.dump();
    EXPECT_EQ(ans["targets"][0]["outcome"], "applied") << ans.dump();
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1000"}, {"dir", 1}});
    EXPECT_EQ(rec["intf_kbps_programed"], 400000) << rec.dump();
    stop(p);
}

} // namespace policy_modify_test_local
} // namespace
