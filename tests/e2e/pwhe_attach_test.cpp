// PWHE attachments through the real agent on the demo card: PW-Ether1 (0x6000, pin-down members
// 0x1000 and 0x1040) and its sub-interface PW-Ether1.10 (0x6010). A policy is programmed once per
// pin-down member; the coexistence mode of the direction decides whether the main interface and
// its sub-interfaces may both carry one; a failed attach leaves every model as it was, and so
// does a member that fails to join an attachment or joins and leaves it again.
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/attach/qos_ea_pwhe_attach.h"
#include "agent/changes/qos_ea_im_attr.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/fault_sweep.h"
#include "tests/support/models.h"

namespace
{
namespace pwhe_attach_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t PWHE = 0x6000;
constexpr uint32_t PWHE_SUB = 0x6010;
constexpr uint32_t MBR_A = 0x1000;
constexpr uint32_t MBR_B = 0x1040;
constexpr int EGRESS = 1;
constexpr int CAPS_EGRESS = 166;

std::string korvane_bin()
{
    return KORVANE_BIN;
}

// The demo's policies plus an aggregate-shaper policy (one class that only shapes), no
// attachments, and the egress coexistence mode.
json config(int coexist_egress)
{
    json cfg = demo_doc("config.json");
    cfg["attachments"] = json::array();
    cfg["policy_maps"]["pw-agg"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 2 gbps"}}}}}};
    cfg["policy_maps"]["pw-pct"] = {
        {"classes", {{{"class", "class-default"}, {"actions", {"shape average 10 percent"}}}}}};
    // Three queuing levels: more than a sub-interface may have beside an aggregate shaper.
    cfg["policy_maps"]["pw-deep"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 300 mbps", "service-policy sub-parent"}}}}}};
    cfg["sysdb"] = {{"/cfg/gl/prm/qos-mode/node/all/pwhe/sub/egress", coexist_egress}};
    return cfg;
}

json main_record(const char *policy)
{
    return {{"ifh", PWHE},
            {"caps", CAPS_EGRESS},
            {"repl_type", IM_REPL_TYPE_LISTS},
            {"latest", {MBR_A, MBR_B}},
            {"hdr", {{"policy_name", policy}, {"intf_type", 82}}}};
}

json sub_record(const char *policy)
{
    return {{"ifh", PWHE_SUB},
            {"caps", CAPS_EGRESS},
            {"repl_type", IM_REPL_TYPE_LISTS},
            {"latest", {MBR_A, MBR_B}},
            {"hdr",
             {{"policy_name", policy},
              {"intf_type", 25},
              {"parent_ifhandle", PWHE},
              {"parent_intf_type", 82}}}};
}

class PwheAttach : public ::testing::Test
{
  protected:
    void start(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        ASSERT_EQ(
            p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/events"}, {"on", true}})["ok"],
            true);
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        // The end of the interface manager's (empty) replay makes the agent ready.
        poll(p, {{"cmd", "log_read"}, {"channel", "debug"}}, [](const json &ans) {
            for (const json &line : ans["lines"])
                if (line.get<std::string>().find("After:Event 5 State 2") != std::string::npos)
                    return true;
            return false;
        });
    }
    void setup(e2e::runtime_dir &d, int coexist)
    {
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config(coexist));
    }
    json send(e2e::process &p, const json &records, uint16_t cmd = IM_CMD_CAPS_ADD)
    {
        size_t before = p.request({{"cmd", "im_replies"}, {"im_cmd", cmd}})["replies"].size();
        json ans = p.request({{"cmd", "im_send"}, {"im_cmd", cmd}, {"records", records}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        json r = poll(p, {{"cmd", "im_replies"}, {"im_cmd", cmd}},
                      [&](const json &a) { return a["replies"].size() > before; });
        return r["replies"].size() > before ? r["replies"][before] : json::object();
    }
    uint32_t attach(e2e::process &p, const json &rec)
    {
        json reply = send(p, json::array({rec}));
        return reply["status"].is_array() ? reply["status"][0].get<uint32_t>() : 0xffffffffu;
    }
    json rec_of(e2e::process &p, uint32_t ifh, uint32_t ul_ifh = 0)
    {
        return p.request(
            {{"cmd", "if_qos_get"}, {"ifh", ifh}, {"ul_ifh", ul_ifh}, {"dir", EGRESS}});
    }
    // Whether a traffic-manager tree with nodes hangs under the record's key.
    bool has_tree(e2e::process &p, uint32_t ifh, uint32_t ul_ifh)
    {
        json rec = rec_of(p, ifh, ul_ifh);
        if (rec["found"] != true)
            return false;
        json m = p.request({{"cmd", "hal_tm"}, {"json", true}, {"tm_key", rec["tm_key"]}});
        for (const json &k : m["model"]["tm_keys"])
            if (!k["nodes"].empty())
                return true;
        return false;
    }
    void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    e2e::runtime_dir dir;
};

// Every model the attach programs, the policy references and the PWHE records.
json snapshot(e2e::process &p)
{
    e2e::snapshot_options o;
    for (uint32_t ifh : {PWHE, PWHE_SUB})
        for (uint32_t ul : {0u, MBR_A, MBR_B})
            o.records.push_back({ifh, ul, int(EGRESS)});
    return e2e::model_snapshot(p, o);
}

TEST_F(PwheAttach, MainAndSubInterfaceAreProgrammedOncePerPinDownMember)
{
    setup(dir, 2);
    e2e::process p(korvane_bin(), dir);
    start(p);
    // The main interface takes an aggregate-shaper policy: one shaper node per member.
    EXPECT_EQ(attach(p, main_record("pw-agg")), 0u);
    json main_rec = rec_of(p, PWHE);
    ASSERT_EQ(main_rec["found"], true);
    EXPECT_EQ(main_rec["pgm"].get<int>() & 0x8, 0x8) << "the members' micro-IDB stage";
    for (uint32_t m : {MBR_A, MBR_B}) {
        json mrec = rec_of(p, PWHE, m);
        ASSERT_EQ(mrec["found"], true) << m;
        EXPECT_EQ(mrec["pwhe_flags"].get<int>() & 0x9, 0x9) << "member, aggregate shaper";
    }
    EXPECT_NE(rec_of(p, PWHE, MBR_A)["ul_id"], rec_of(p, PWHE, MBR_B)["ul_id"]);

    // A queuing sub-interface beside it (coexistence 2): a tree per member.
    EXPECT_EQ(attach(p, sub_record("sub-parent")), 0u);
    ASSERT_EQ(rec_of(p, PWHE_SUB)["found"], true);
    for (uint32_t m : {MBR_A, MBR_B}) {
        EXPECT_TRUE(has_tree(p, PWHE_SUB, m)) << m;
        EXPECT_EQ(rec_of(p, PWHE_SUB, m)["pgm"].get<int>() & 0xf, 0xf) << m;
    }
    json pols = p.request({{"cmd", "policy_map_show"}})["items"];
    EXPECT_GE(pols["sub-parent"]["attached"].get<int>(), 1);
    EXPECT_GE(pols["pw-agg"]["attached"].get<int>(), 1);

    // The same attachment again is answered done and changes nothing.
    json before = snapshot(p);
    EXPECT_EQ(attach(p, sub_record("sub-parent")), 0u);
    EXPECT_EQ(snapshot(p), before);
    stop(p);
}

// The detail of a member of an aggregate shaper reads the member's shaper back from the line
// card: exactly two configurations, the shaper node and its first queue, as the model holds them.
TEST_F(PwheAttach, TheDetailOfAnAggregateShaperMemberReadsItsShaperNodes)
{
    setup(dir, 2);
    e2e::process p(korvane_bin(), dir);
    start(p);
    ASSERT_EQ(attach(p, main_record("pw-agg")), 0u);
    for (uint32_t m : {MBR_A, MBR_B}) {
        SCOPED_TRACE(m);
        json ans = p.request(
            {{"cmd", "edm.read"},
             {"op", "datalist"},
             {"path", "/oper/qosea/interface/" + std::to_string(m) + "/bundle_parent/0/pwhe_ifh/" +
                          std::to_string(PWHE) + "/direction/1/host_link/0/np/none"}});
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        std::vector<std::string> configs;
        for (const json &item : ans["items"])
            if (item["name"] == "cfg_runtime")
                configs.push_back(item["hex"].get<std::string>());
        ASSERT_EQ(configs.size(), 2u);
        // Word w of an entry, most significant byte first.
        auto word = [&](size_t e, size_t w) {
            return uint32_t(std::stoul(configs[e].substr(8 * w, 8), nullptr, 16));
        };
        EXPECT_EQ(word(0, 0), 5u) << "the aggregate shaper";
        EXPECT_EQ(word(1, 0), 6u) << "its first queue";
        // The shaper's rate as the model holds it.
        json rec = rec_of(p, PWHE, m);
        json model = p.request({{"cmd", "hal_tm"}, {"json", true}, {"tm_key", rec["tm_key"]}});
        uint32_t pir = 0;
        for (const json &k : model["model"]["tm_keys"])
            for (const json &n : k["nodes"])
                if (n["kind"] == "agg-shaper")
                    pir = n["pir_kbps"].get<uint32_t>();
        EXPECT_NE(pir, 0u);
        EXPECT_EQ(word(0, 18), pir);
    }
    stop(p);
}

// The default queues of a pin-down member of an aggregate shaper: the network-processor driver's
// detail of the shaper and of its three queues, as the traffic-manager model holds them. A member
// without a shaper, or a PWHE interface without an entry, answers nothing.
TEST_F(PwheAttach, TheDefaultQueuesOfAMemberAreTheDriversViewOfItsShaper)
{
    setup(dir, 2);
    e2e::process p(korvane_bin(), dir);
    start(p);
    auto read = [&](uint32_t pwhe, uint32_t member) {
        return p.request(
            {{"cmd", "edm.read"},
             {"op", "datalist"},
             {"path", "/oper/qosea/pwhe/default-queues/pwhe_ifh/" + std::to_string(pwhe) +
                          "/member_ifh/" + std::to_string(member) + "/dir/1"}});
    };
    json before = read(PWHE, MBR_A);
    ASSERT_EQ(before["ok"], true) << before.dump();
    EXPECT_TRUE(before["items"].empty()) << "no shaper yet";
    ASSERT_EQ(attach(p, main_record("pw-agg")), 0u);
    for (uint32_t m : {MBR_A, MBR_B}) {
        SCOPED_TRACE(m);
        json ans = read(PWHE, m);
        ASSERT_EQ(ans["ok"], true) << ans.dump();
        // Per queue, the driver's items in its order; each u32 in network byte order.
        std::vector<std::map<std::string, uint32_t>> queues;
        for (const json &item : ans["items"]) {
            if (item["name"] == "kind")
                queues.emplace_back();
            ASSERT_FALSE(queues.empty()) << ans.dump();
            queues.back()[item["name"]] =
                uint32_t(std::stoul(item["hex"].get<std::string>(), nullptr, 16));
        }
        ASSERT_EQ(queues.size(), 4u) << ans.dump();
        // The model's nodes of the member's shaper, in the order the model gave them.
        json rec = rec_of(p, PWHE, m);
        json model = p.request({{"cmd", "hal_tm"}, {"json", true}, {"tm_key", rec["tm_key"]}});
        std::vector<json> nodes;
        for (const json &k : model["model"]["tm_keys"])
            for (const json &n : k["nodes"])
                if (n["kind"] == "agg-shaper" || n["kind"] == "agg-queue")
                    nodes.push_back(n);
        ASSERT_EQ(nodes.size(), 4u) << model.dump();
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(queues[i]["kind"], i == 0 ? 5u : 6u) << i;
            EXPECT_EQ(queues[i]["pir_kbps"], nodes[i]["pir_kbps"].get<uint32_t>()) << i;
            EXPECT_EQ(queues[i]["queue_id"], nodes[i]["qid_words"][1].get<uint32_t>()) << i;
            EXPECT_EQ(queues[i]["stats_id"], nodes[i]["stats_id"].get<uint32_t>()) << i;
        }
        EXPECT_NE(queues[0]["pir_kbps"], 0u);
    }
    // A member the entry does not have, and an interface without an entry.
    for (auto [pwhe, member] : {std::pair{PWHE, 0x1080u}, std::pair{0x6100u, MBR_A}}) {
        json none = read(pwhe, member);
        ASSERT_EQ(none["ok"], true) << none.dump();
        EXPECT_TRUE(none["items"].empty()) << none.dump();
    }
    // The operator's view of the PWHE interface names each member's shaper and queues.
    std::string out = e2e::korvctl_show(dir.path(), "pwhe PW-Ether1 --json");
    json shown = json::parse(out, nullptr, false);
    ASSERT_TRUE(shown.is_object()) << out;
    ASSERT_EQ(shown["output_default_queues"].size(), 2u) << out;
    for (const json &m : shown["output_default_queues"]) {
        ASSERT_EQ(m["queues"].size(), 4u) << out;
        EXPECT_EQ(m["queues"][0]["kind"], 5) << out;
        EXPECT_NE(m["queues"][0]["pir_kbps"], 0) << out;
    }
    EXPECT_TRUE(shown["input_default_queues"].empty()) << out;
    stop(p);
}

// A pin-down port that changes speed re-resolves the PWHE's record on that port against the new
// speed; the record on the other pin-down port keeps its rates.
TEST_F(PwheAttach, APinDownPortSpeedChangeReprogramsThePwheOnThatPort)
{
    setup(dir, 2);
    e2e::process p(korvane_bin(), dir);
    start(p);
    EXPECT_EQ(attach(p, main_record("pw-pct")), 0u);
    auto pirs = [&](uint32_t mbr) { return e2e::shaper_pirs(p, rec_of(p, PWHE, mbr)["tm_key"]); };
    // 10 % of each 100 Gbit/s pin-down port.
    std::vector<uint64_t> b_before = pirs(MBR_B);
    ASSERT_EQ(b_before, (std::vector<uint64_t>{10000000}));
    ASSERT_EQ(pirs(MBR_A), b_before);
    // The first report of a port's speed is only noted; the next one is a change.
    for (uint32_t kbps : {100000000u, 40000000u})
        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", MBR_A}, {"kbps", kbps}})["ok"], true);
    poll(p, {{"cmd", "hal_tm"}}, [&](const json &) { return pirs(MBR_A) != b_before; });
    EXPECT_EQ(pirs(MBR_A), (std::vector<uint64_t>{4000000}));
    EXPECT_EQ(rec_of(p, PWHE, MBR_A)["show_err_flag"], 0);
    EXPECT_EQ(pirs(MBR_B), b_before);
    stop(p);
}

// Coexistence 2: an aggregate shaper comes under a queuing sub-interface already attached; the
// sub-interface's members are re-resolved at the shaper's rate and stay programmed.
TEST_F(PwheAttach, AnAggregateShaperIsAcceptedBesideAQueuingSubInterface)
{
    setup(dir, 2);
    e2e::process p(korvane_bin(), dir);
    start(p);
    ASSERT_EQ(attach(p, sub_record("sub-parent")), 0u);
    EXPECT_EQ(attach(p, main_record("pw-agg")), 0u);
    for (uint32_t m : {MBR_A, MBR_B}) {
        EXPECT_EQ(rec_of(p, PWHE, m)["pwhe_flags"].get<int>() & 0x9, 0x9) << m;
        EXPECT_TRUE(has_tree(p, PWHE_SUB, m)) << m;
    }
    stop(p);
}

// A sub-interface beside an aggregate shaper uses the main interface's policy again once it is
// detached, or once its attach failed after its first member wrote the sub-interface's micro-IDB
// words (the second member's traffic-manager step fails): its words are those the main
// interface's members wrote for it (each member's qos id on its NP), every model as before.
TEST_F(PwheAttach, ASubInterfaceBesideAnAggregateShaperLeavesEveryModelAsBefore)
{
    setup(dir, 2);
    e2e::process p(korvane_bin(), dir);
    start(p);
    ASSERT_EQ(attach(p, main_record("pw-agg")), 0u);
    json before = snapshot(p);
    for (bool fail : {true, false}) {
        SCOPED_TRACE(fail ? "failed attach" : "detach");
        if (fail) {
            ASSERT_EQ(p.request({{"cmd", "fault"},
                                 {"call", "tsr_hal_wrapper_config_policy_in_tm"},
                                 {"nth", 2},
                                 {"code", 22}})["ok"],
                      true);
        }
        uint32_t st = attach(p, sub_record("sub-parent"));
        p.request({{"cmd", "fault"}, {"clear", true}});
        if (fail)
            EXPECT_NE(st, 0u);
        else
            EXPECT_EQ(send(p, json::array({{{"ifh", PWHE_SUB}, {"caps", CAPS_EGRESS}}}),
                           IM_CMD_CAPS_REM)["status"][0],
                      0u);
        json after = snapshot(p);
        EXPECT_TRUE(after == before) << json::diff(before, after);
    }
    stop(p);
}

TEST_F(PwheAttach, AQueuingPolicyOnTheMainInterfaceAloneIsProgrammedOnEachMember)
{
    setup(dir, 0);
    e2e::process p(korvane_bin(), dir);
    start(p);
    EXPECT_EQ(attach(p, main_record("port-parent")), 0u);
    for (uint32_t m : {MBR_A, MBR_B})
        EXPECT_TRUE(has_tree(p, PWHE, m)) << m;
    // The interface's own record holds the policy and is never programmed itself.
    EXPECT_EQ(rec_of(p, PWHE)["pgm"].get<int>(), 0x8);
    stop(p);
}

// The NPs on which the interface's egress micro-IDB holds a qos-id word.
std::vector<int> qos_id_nps(e2e::process &p, uint32_t ifh)
{
    std::vector<int> nps;
    const json answer = p.request({{"cmd", "uidb"}, {"json", true}});
    for (const json &i : answer["interfaces"])
        if (std::stoul(i["ifh"].get<std::string>(), nullptr, 16) == ifh && i["dir"] == "out" &&
            i["features"].contains("ID") && i["np"].is_number())
            nps.push_back(i["np"].get<int>());
    return nps;
}

// The member on 0x1040 (NP 1) shares its port with the port's own policy of the same name: the
// key manager counts two users of the port's micro-IDB, but the words the member needs are the
// PWHE's on NP 1, which nobody else writes. They must be there, and stay when the port's own
// policy leaves.
TEST_F(PwheAttach, AMemberWhosePortCarriesTheSamePolicyWritesThePwheWordsOfItsNp)
{
    setup(dir, 0);
    e2e::process p(korvane_bin(), dir);
    start(p);
    json port = {{"ifh", MBR_B},
                 {"caps", CAPS_EGRESS},
                 {"hdr", {{"policy_name", "port-parent"}, {"intf_type", 19}}}};
    ASSERT_EQ(attach(p, port), 0u);
    ASSERT_EQ(attach(p, main_record("port-parent")), 0u);
    EXPECT_EQ(qos_id_nps(p, PWHE), (std::vector<int>{0, 1}));
    EXPECT_EQ(rec_of(p, PWHE, MBR_B)["pgm"].get<int>(), 0xf) << "writes the words itself";

    json reply = send(p, json::array({{{"ifh", MBR_B}, {"caps", CAPS_EGRESS}}}), IM_CMD_CAPS_REM);
    EXPECT_EQ(reply["status"], json::array({0}));
    EXPECT_EQ(qos_id_nps(p, PWHE), (std::vector<int>{0, 1}));
    reply = send(p, json::array({{{"ifh", PWHE}, {"caps", CAPS_EGRESS}}}), IM_CMD_CAPS_REM);
    EXPECT_EQ(reply["status"], json::array({0}));
    EXPECT_EQ(p.request({{"cmd", "uidb"}, {"json", true}})["words"], 0);
    stop(p);
}

// A policy that shapes a pin-down port (port-parent on 0x1040: 500 Mbit/s over its own classes)
// is the reference of the PWHE member on that port whichever was attached first, and its removal
// gives the member the port's speed back. Attached after the PWHE, the shaper used to leave the
// member resolved against the port's 100 Gbit/s.
TEST_F(PwheAttach, APinDownMemberFollowsThePortShaperWhicheverCameFirst)
{
    const json port = {{"ifh", MBR_B},
                       {"caps", CAPS_EGRESS},
                       {"hdr", {{"policy_name", "port-parent"}, {"intf_type", 19}}}};
    for (bool pwhe_first : {false, true}) {
        SCOPED_TRACE(pwhe_first ? "PWHE first" : "port first");
        e2e::runtime_dir d;
        setup(d, 0);
        e2e::process p(korvane_bin(), d);
        start(p);
        auto pirs = [&](uint32_t mbr) {
            return e2e::shaper_pirs(p, rec_of(p, PWHE, mbr)["tm_key"]);
        };
        for (const json &rec : pwhe_first ? std::vector<json>{main_record("pw-pct"), port}
                                          : std::vector<json>{port, main_record("pw-pct")})
            ASSERT_EQ(attach(p, rec), 0u) << rec.dump();
        // 10 % of the shaper on 0x1040, of the port's speed on 0x1000.
        EXPECT_EQ(pirs(MBR_B), (std::vector<uint64_t>{50000}));
        EXPECT_EQ(rec_of(p, PWHE, MBR_B)["intf_kbps_programed"], 500000);
        EXPECT_EQ(pirs(MBR_A), (std::vector<uint64_t>{10000000}));

        json reply =
            send(p, json::array({{{"ifh", MBR_B}, {"caps", CAPS_EGRESS}}}), IM_CMD_CAPS_REM);
        EXPECT_EQ(reply["status"], json::array({0}));
        EXPECT_EQ(pirs(MBR_B), (std::vector<uint64_t>{10000000}));
        EXPECT_EQ(rec_of(p, PWHE, MBR_B)["intf_kbps_programed"], 100000000);
        stop(p);
    }
}

// PW-Ether1 attached before the policy that shapes its pin-down port 0x1040 (port-parent, 500
// Mbit/s), so that the interface manager replays it first after a restart: a clean restart, a kill
// -9, and either with PW-Ether1's policy replaced while the agent was down (re-applied as a first
// attach in the replay) end where a fresh start with the same attachments ends, the member on
// 0x1040 under the port's shaper. The replay used to judge and attach PW-Ether1 before the port's
// record gave the port its shaper again, at the port's 100 Gbit/s, and nothing moved it after.
TEST_F(PwheAttach, APinDownMemberKeepsItsPortsShaperAcrossARestart)
{
    const json port = {{"ifh", MBR_B},
                       {"caps", CAPS_EGRESS},
                       {"hdr", {{"policy_name", "port-parent"}, {"intf_type", 19}}}};
    struct restart_case {
        const char *name;
        bool killed;
        const char *replaced; // PW-Ether1's policy while the agent is down, or null
    };
    const restart_case cases[] = {
        {"clean restart", false, nullptr},
        {"kill -9", true, nullptr},
        {"clean restart, replaced while down", false, "port-parent"},
        {"kill -9, replaced while down", true, "port-parent"},
    };
    const json ok = json::array({0, 0});
    // The records, and the shapers each PWHE member's tree programs (a re-attach numbers its
    // nodes anew).
    auto snap = [&](e2e::process &p) {
        e2e::snapshot_options o;
        for (uint32_t ifh : {PWHE, MBR_B})
            for (uint32_t m :
                 ifh == PWHE ? std::vector<uint32_t>{MBR_A, MBR_B} : std::vector<uint32_t>{0})
                o.records.push_back({ifh, m, EGRESS});
        json s = e2e::model_snapshot(p, o);
        for (uint32_t m : {MBR_A, MBR_B})
            s["pirs"].push_back(e2e::shaper_pirs(p, rec_of(p, PWHE, m)["tm_key"]));
        return s;
    };
    for (const restart_case &c : cases) {
        SCOPED_TRACE(c.name);
        json cfg = config(0);
        cfg["attachments"] = json::array({main_record("pw-pct"), port});
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", cfg);
        auto p = std::make_unique<e2e::process>(korvane_bin(), d);
        EXPECT_EQ(e2e::replayed_statuses(*p), ok) << p->output();
        EXPECT_EQ(rec_of(*p, PWHE, MBR_B)["intf_kbps_programed"], 500000);
        if (c.killed) {
            p->kill(SIGKILL);
            p->wait_exit();
        } else {
            stop(*p);
        }
        if (c.replaced) {
            cfg["attachments"][0]["hdr"]["policy_name"] = c.replaced;
            d.write_doc("config", cfg);
        }
        p = std::make_unique<e2e::process>(korvane_bin(), d);
        EXPECT_EQ(e2e::replayed_statuses(*p), ok) << p->output();
        EXPECT_EQ(rec_of(*p, PWHE, MBR_B)["intf_kbps_programed"], 500000);
        json restarted = snap(*p);
        stop(*p);

        e2e::runtime_dir fd;
        fd.write_doc("card", demo_doc("card.json"));
        fd.write_doc("config", cfg);
        e2e::process f(korvane_bin(), fd);
        EXPECT_EQ(e2e::replayed_statuses(f), ok) << f.output();
        json fresh = snap(f);
        stop(f);
        for (const char *part : {"if_qos", "pirs"})
            EXPECT_EQ(json::diff(fresh[part], restarted[part]), json::array()) << part;
    }
}

// PW-Ether1 (port-parent, a 500 Mbit/s shape) attached before sub-parent, which shapes its
// pin-down port 0x1040 at 200 Mbit/s over its own classes: on a fresh start the member on 0x1040
// is attached at the port's speed, and the port's attach then fails to move it onto the shaper
// and marks it. A clean restart and a kill -9 end there too: the replay, which gives the port
// tables the restored shaper before PW-Ether1 comes, used to refuse PW-Ether1 at it.
TEST_F(PwheAttach, APinDownMemberRefusedAtItsPortsShaperEndsAsAFreshStartAcrossARestart)
{
    const json port = {{"ifh", MBR_B},
                       {"caps", CAPS_EGRESS},
                       {"hdr", {{"policy_name", "sub-parent"}, {"intf_type", 19}}}};
    const json ok = json::array({0, 0});
    auto snap = [&](e2e::process &p) {
        e2e::snapshot_options o;
        for (uint32_t m : {0u, MBR_A, MBR_B})
            o.records.push_back({PWHE, m, EGRESS});
        o.records.push_back({MBR_B, 0, EGRESS});
        json s = e2e::model_snapshot(p, o);
        for (uint32_t m : {MBR_A, MBR_B})
            s["pirs"].push_back(e2e::shaper_pirs(p, rec_of(p, PWHE, m)["tm_key"]));
        return s;
    };
    json cfg = config(0);
    cfg["attachments"] = json::array({main_record("port-parent"), port});
    e2e::runtime_dir fd;
    fd.write_doc("card", demo_doc("card.json"));
    fd.write_doc("config", cfg);
    e2e::process f(korvane_bin(), fd);
    ASSERT_EQ(e2e::replayed_statuses(f), ok) << f.output();
    EXPECT_NE(rec_of(f, PWHE, MBR_B)["show_err_flag"], 0);
    const json fresh = snap(f);
    stop(f);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "kill -9" : "clean restart");
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", cfg);
        auto p = std::make_unique<e2e::process>(korvane_bin(), d);
        ASSERT_EQ(e2e::replayed_statuses(*p), ok) << p->output();
        if (killed) {
            p->kill(SIGKILL);
            p->wait_exit();
        } else {
            stop(*p);
        }
        p = std::make_unique<e2e::process>(korvane_bin(), d);
        EXPECT_EQ(e2e::replayed_statuses(*p), ok) << p->output();
        json restarted = snap(*p);
        stop(*p);
        for (const char *part : {"if_qos", "pirs"})
            EXPECT_EQ(json::diff(fresh[part], restarted[part]), json::array()) << part;
    }
}

// A pin-down port's speed drops below the shaper its own policy puts on it (port-parent, 500
// Mbit/s): the port's policy no longer fits and stays programmed, marked, and so does the PWHE's
// member record on that port, which keeps the port's shaper as its reference, whatever policy the
// PWHE carries (a fresh start refuses port-parent on both): `show inconsistency` lists both with
// the rates. Back at the port's speed, both are consistent again.
TEST_F(PwheAttach, APinDownPortsSpeedBelowItsShaperMarksThePwheOnIt)
{
    const json port = {{"ifh", MBR_B},
                       {"caps", CAPS_EGRESS},
                       {"hdr", {{"policy_name", "port-parent"}, {"intf_type", 19}}}};
    for (const char *policy : {"port-parent", "pw-pct"}) {
        SCOPED_TRACE(policy);
        e2e::runtime_dir d;
        setup(d, 0);
        e2e::process p(korvane_bin(), d);
        start(p);
        for (const json &rec : {port, main_record(policy)})
            ASSERT_EQ(attach(p, rec), 0u) << rec.dump();
        auto flags = [&](uint32_t ifh, uint32_t ul_ifh) {
            return rec_of(p, ifh, ul_ifh)["show_err_flag"].get<uint32_t>();
        };
        // The first report of the port's speed is only noted; the next one is a change.
        for (uint64_t kbps : {100000000u, 400000u})
            ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", MBR_B}, {"kbps", kbps}})["ok"],
                      true);
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", PWHE}, {"ul_ifh", MBR_B}, {"dir", EGRESS}},
             [](const json &a) { return a["show_err_flag"] != 0; });
        EXPECT_NE(flags(MBR_B, 0) & SHOW_ERR_PORT_SHAPER_ABOVE_SPEED, 0u);
        EXPECT_NE(flags(PWHE, MBR_B) & SHOW_ERR_PORT_SHAPER_ABOVE_SPEED, 0u);
        EXPECT_EQ(flags(PWHE, MBR_A), 0u); // the other member's port keeps its speed
        json listed = p.request({{"cmd", "inconsistency"}})["interfaces"];
        bool pwhe_listed = false;
        for (const json &i : listed)
            if (i["ifh"] == PWHE && i["ul_ifh"] == MBR_B && i["dir"] == EGRESS) {
                pwhe_listed = true;
                EXPECT_NE(
                    i["reasons"].dump().find("port shaper 500 Mbps above the port speed 400 Mbps"),
                    std::string::npos)
                    << i.dump();
            }
        EXPECT_TRUE(pwhe_listed) << listed.dump();

        ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", MBR_B}, {"kbps", 100000000}})["ok"],
                  true);
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", PWHE}, {"ul_ifh", MBR_B}, {"dir", EGRESS}},
             [](const json &a) { return a["show_err_flag"] == 0; });
        EXPECT_EQ(flags(PWHE, MBR_B), 0u);
        EXPECT_EQ(flags(MBR_B, 0), 0u);
        stop(p);
    }
}

// A policy on a PWHE interface shapes the PWHE on each pin-down port, not the port: a pin-down
// port's speed taken down and back leaves the port's sub-interfaces resolved against its speed,
// and an ANCP rate of one of them checked against it, as a fresh start has them. The demo card:
// PW-Ether1 (port-parent, 500 Mbit/s) is pinned to HundredGigE0/0/0/0 (0x1000), whose
// sub-interfaces 0x1100 and 0x1110 carry sub-parent.
TEST_F(PwheAttach, APinDownPortsSpeedDownAndBackLeavesItsSubInterfacesOnItsSpeed)
{
    constexpr uint32_t SUBS[] = {0x1100, 0x1110};
    auto run = [&](bool changed) {
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", demo_doc("config.json"));
        e2e::process p(korvane_bin(), d);
        json statuses = e2e::replayed_statuses(p);
        EXPECT_EQ(statuses, json(std::vector<int>(statuses.size(), 0))) << p.output();
        auto ancp = [&](uint32_t kbps) {
            json req = {{"cmd", "im_replies"}, {"im_cmd", IM_CMD_INIT_DATA_UPD}};
            size_t before = p.request(req)["replies"].size();
            EXPECT_EQ(p.request({{"cmd", "im_ancp"}, {"ifh", SUBS[1]}, {"kbps", kbps}})["ok"],
                      true);
            json r = poll(p, req, [&](const json &a) { return a["replies"].size() > before; });
            EXPECT_EQ(r["replies"][before]["status"], json::array({0}));
        };
        if (changed) {
            ancp(600000);
            // At 100 Mbit/s the sub-interfaces' 200 Mbit/s shapers no longer resolve; back at
            // the port's speed they do again.
            for (uint32_t kbps : {100000u, 100000000u}) {
                EXPECT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", MBR_A}, {"kbps", kbps}})["ok"],
                          true);
                poll(p, {{"cmd", "if_qos_get"}, {"ifh", SUBS[0]}, {"dir", EGRESS}},
                     [&](const json &a) { return (a["show_err_flag"] == 0) == (kbps != 100000); });
            }
        }
        ancp(700000);
        e2e::snapshot_options o;
        for (uint32_t s : SUBS)
            o.records.push_back({s});
        for (uint32_t m : {MBR_A, MBR_B})
            o.records.push_back({PWHE, m});
        json snap = e2e::model_snapshot(p, o);
        stop(p);
        return snap;
    };
    json fresh = run(false);
    json changed = run(true);
    EXPECT_EQ(changed["if_qos"][1]["show_err_flag"], 0) << changed["if_qos"][1].dump();
    for (const char *part : {"if_qos", "hal_tm", "prm_hash", "chkpt"})
        EXPECT_EQ(json::diff(fresh[part], changed[part]), json::array()) << part;
}

// A pin-down port's new speed is the new reference of the PWHE's records on that port: of the
// main interface's member record, whether its policy is an aggregate shaper (the member's shaper
// node takes the speed as its bandwidth) or a queuing policy, and of a queuing sub-interface's,
// beside an aggregate shaper or over the member's dummy shaper (made at the member's speed). As on
// a card started with the port at that speed, in either direction, and after a kill -9 that
// restarts the agent on that card. The other member keeps its rates.
TEST_F(PwheAttach, APinDownPortsNewSpeedIsThatOfACardStartedWithIt)
{
    struct speed_case {
        const char *name;
        int coexist;
        const char *main_policy; // null: none
        const char *sub_policy;  // null: none
        int caps;
        bool killed;
    };
    const speed_case cases[] = {
        {"aggregate shaper, egress", 2, "pw-agg", nullptr, CAPS_EGRESS, false},
        {"queuing policy, egress", 0, "port-parent", nullptr, CAPS_EGRESS, false},
        {"aggregate shaper, ingress", 2, "pw-agg", nullptr, 165, false},
        {"aggregate shaper and a sub-interface", 2, "pw-agg", "sub-parent", CAPS_EGRESS, false},
        {"dummy shaper under a sub-interface", 2, nullptr, "sub-parent", CAPS_EGRESS, false},
        {"aggregate shaper, killed", 2, "pw-agg", "sub-parent", CAPS_EGRESS, true},
        {"queuing policy, killed", 0, "port-parent", nullptr, CAPS_EGRESS, true},
        {"dummy shaper, killed", 2, nullptr, "sub-parent", CAPS_EGRESS, true},
    };
    auto card_at = [](uint64_t mbr_b_kbps) {
        json c = demo_doc("card.json");
        for (json &i : c["interfaces"]) {
            uint64_t ifh = plat::json_u64(i["ifh"], 0);
            if (ifh == MBR_A)
                i["bandwidth_kbps"] = 20000000;
            if (ifh == MBR_B)
                i["bandwidth_kbps"] = mbr_b_kbps;
        }
        return c;
    };
    for (const speed_case &c : cases) {
        SCOPED_TRACE(c.name);
        const int dir = c.caps == CAPS_EGRESS ? 1 : 0;
        json cfg = config(c.coexist);
        if (dir == 0)
            cfg["sysdb"] = {{"/cfg/gl/prm/qos-mode/node/all/pwhe/sub/ingress", c.coexist}};
        cfg["attachments"] = json::array();
        std::vector<uint32_t> ifhs;
        for (auto [ifh, policy] : {std::pair{PWHE, c.main_policy}, {PWHE_SUB, c.sub_policy}}) {
            if (!policy)
                continue;
            json rec = ifh == PWHE ? main_record(policy) : sub_record(policy);
            rec["caps"] = c.caps;
            cfg["attachments"].push_back(rec);
            ifhs.push_back(ifh);
        }
        auto run = [&](uint64_t start_kbps, uint64_t report_kbps) {
            e2e::runtime_dir d;
            d.write_doc("card", card_at(start_kbps));
            d.write_doc("config", cfg);
            auto p = std::make_unique<e2e::process>(korvane_bin(), d);
            json ok = json(std::vector<int>(ifhs.size(), 0));
            EXPECT_EQ(e2e::replayed_statuses(*p), ok) << p->output();
            if (report_kbps) {
                // The first report of the port's speed is only noted; the next one is a change.
                for (uint64_t kbps : {start_kbps, report_kbps})
                    EXPECT_EQ(
                        p->request({{"cmd", "im_attr_bw"}, {"ifh", MBR_B}, {"kbps", kbps}})["ok"],
                        true);
                poll(*p, {{"cmd", "if_qos_get"}, {"ifh", ifhs[0]}, {"ul_ifh", MBR_B}, {"dir", dir}},
                     [&](const json &a) { return a["intf_kbps_programed"] == report_kbps; });
            }
            if (c.killed && report_kbps) {
                p->kill(SIGKILL);
                p->wait_exit();
                d.write_doc("card", card_at(report_kbps));
                p = std::make_unique<e2e::process>(korvane_bin(), d);
                EXPECT_EQ(e2e::replayed_statuses(*p), ok) << p->output();
            }
            e2e::snapshot_options o;
            for (uint32_t ifh : ifhs)
                for (uint32_t m : {MBR_A, MBR_B})
                    o.records.push_back({ifh, m, dir});
            json snap = e2e::model_snapshot(*p, o);
            stop(*p);
            return snap;
        };
        json fresh = run(10000000, 0);
        json changed = run(20000000, 10000000);
        for (const char *part : {"if_qos", "hal_tm", "chkpt"})
            EXPECT_EQ(json::diff(fresh[part], changed[part]), json::array()) << part;
    }
}

// The demo's attachments with PW-Ether1's: every one is answered ok, and the PWHE members share
// their ports with the main-interface and sub-interface policies already there.
TEST_F(PwheAttach, TheDemoConfigurationWithThePwheAttachments)
{
    json cfg = config(0);
    cfg["attachments"] = demo_doc("config.json")["attachments"];
    json sub = sub_record("mark-in");
    sub["caps"] = 165;
    cfg["attachments"].push_back(main_record("port-parent"));
    cfg["attachments"].push_back(sub);
    dir.write_doc("card", demo_doc("card.json"));
    dir.write_doc("config", cfg);
    e2e::process p(korvane_bin(), dir);
    start(p);
    json reply = p.request({{"cmd", "im_replies"}, {"im_cmd", IM_CMD_CAPS_ADD}})["replies"][0];
    ASSERT_EQ(reply["n"], cfg["attachments"].size());
    for (size_t i = 0; i < cfg["attachments"].size(); i++)
        EXPECT_EQ(reply["status"][i], 0) << i << ": " << reply["status_text"][i];
    for (uint32_t m : {MBR_A, MBR_B})
        EXPECT_TRUE(has_tree(p, PWHE, m)) << m;
    stop(p);
}

// One coexistence rule: the mode, what is attached first, the refused attachment and its code.
struct coexist_case {
    const char *name;
    int mode;
    json first;
    json second;
    uint32_t code;
};

void PrintTo(const coexist_case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<coexist_case> coexist_cases()
{
    return {
        {"Mode0SubAfterMain", 0, main_record("port-parent"), sub_record("sub-parent"),
         QOS_EA_ERR_BINDING_REFUSED},
        {"Mode0MainAfterSub", 0, sub_record("sub-parent"), main_record("port-parent"),
         QOS_EA_ERR_BINDING_REFUSED},
        {"Mode1MainBesideQueuingSub", 1, sub_record("sub-parent"), main_record("pw-agg"),
         QOS_EA_ERR_PWHE_QUEUING_SUBS},
        {"Mode1QueuingSubBesideMain", 1, main_record("pw-agg"), sub_record("sub-parent"),
         QOS_EA_ERR_PWHE_QUEUING_SUBS},
        {"Mode2NonAggregateMainBesideSub", 2, sub_record("sub-parent"), main_record("port-parent"),
         QOS_EA_ERR_PWHE_NOT_AGG_SHAPER},
        {"Mode2SubBesideNonAggregateMain", 2, main_record("port-parent"), sub_record("sub-parent"),
         QOS_EA_ERR_PWHE_NOT_AGG_SHAPER},
        {"Mode2SubWithThreeQueuingLevels", 2, main_record("pw-agg"), sub_record("pw-deep"),
         QOS_EA_ERR_PWHE_SUB_LEVELS},
    };
}

class PwheCoexist : public PwheAttach, public ::testing::WithParamInterface<coexist_case>
{
};

// The refusal leaves the attachment that was there before whole, and nothing of its own.
TEST_P(PwheCoexist, TheRefusedAttachmentLeavesTheFirstOneWhole)
{
    const coexist_case &c = GetParam();
    setup(dir, c.mode);
    e2e::process p(korvane_bin(), dir);
    start(p);
    ASSERT_EQ(attach(p, c.first), 0u);
    json before = snapshot(p);
    EXPECT_EQ(attach(p, c.second), c.code);
    json after = snapshot(p);
    EXPECT_EQ(after, before) << json::diff(before, after);
    stop(p);
}

INSTANTIATE_TEST_SUITE_P(Rules, PwheCoexist, ::testing::ValuesIn(coexist_cases()),
                         [](const ::testing::TestParamInfo<coexist_case> &i) {
                             return std::string(i.param.name);
                         });

// A shared-instance name on the main interface is refused before anything is made.
TEST_F(PwheAttach, ASharedInstanceOnTheMainInterfaceIsRefused)
{
    setup(dir, 0);
    e2e::process p(korvane_bin(), dir);
    start(p);
    json before = snapshot(p);
    json rec = main_record("port-parent");
    rec["hdr"]["instance_name"] = "spi-1";
    EXPECT_EQ(attach(p, rec), QOS_EA_ERR_INSTANCE_ON_PORT);
    EXPECT_EQ(snapshot(p), before);
    stop(p);
}

// One attachment of the sweep: the mode, what is attached before the swept one, and the swept
// attachment.
struct sweep_case {
    const char *name;
    int mode;
    json before;
    json swept;
};

void PrintTo(const sweep_case &c, std::ostream *os)
{
    *os << c.name;
}

// A sub-interface with a shared-instance name no attachment uses yet: the attach makes the
// instance record and its users, one per pin-down member.
json shared_sub_record(const std::vector<uint32_t> &members)
{
    json rec = sub_record("sub-parent");
    rec["hdr"]["instance_name"] = "pw-shared";
    rec["latest"] = members;
    return rec;
}

std::vector<sweep_case> sweep_cases()
{
    return {{"Main", 0, json(), main_record("port-parent")},
            {"Sub", 0, json(), sub_record("sub-parent")},
            {"SharedSubOneMember", 0, json(), shared_sub_record({MBR_A})},
            {"SharedSubTwoMembers", 0, json(), shared_sub_record({MBR_A, MBR_B})},
            {"SubBesideAggShaper", 2, main_record("pw-agg"), sub_record("sub-parent")}};
}

class PwheSweep : public PwheAttach, public ::testing::WithParamInterface<sweep_case>
{
  protected:
    // A fresh agent on a fresh runtime directory with the case's first attachment; `before` is
    // the state the swept attachment starts from.
    void fresh()
    {
        const sweep_case &c = GetParam();
        p.reset();
        rdir = std::make_unique<e2e::runtime_dir>();
        setup(*rdir, c.mode);
        p = std::make_unique<e2e::process>(korvane_bin(), *rdir);
        ASSERT_NO_FATAL_FAILURE(start(*p));
        if (!c.before.is_null()) {
            ASSERT_EQ(attach(*p, c.before), 0u);
        }
        before = snapshot(*p);
    }
    uint32_t detach()
    {
        const json &rec = GetParam().swept;
        json reply =
            send(*p, json::array({{{"ifh", rec["ifh"]}, {"caps", rec["caps"]}}}), IM_CMD_CAPS_REM);
        return reply["status"].is_array() ? reply["status"][0].get<uint32_t>() : 0xffffffffu;
    }
    std::unique_ptr<e2e::runtime_dir> rdir;
    std::unique_ptr<e2e::process> p;
    json before;
};

// The invariant: an attach that fails at any platform call it makes leaves every model, the
// records and the policy references as they were (an attachment made before stays whole); one
// that absorbs the failure is detached and leaves them as they were too.
TEST_P(PwheSweep, AFailedAttachLeavesEveryModelAsBefore)
{
    const sweep_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(fresh());
    std::vector<std::pair<std::string, uint32_t>> made =
        e2e::calls_made(*p, [&] { EXPECT_EQ(attach(*p, c.swept), 0u); });
    ASSERT_FALSE(made.empty());
    ASSERT_EQ(detach(), 0u);
    json after = snapshot(*p);
    ASSERT_EQ(after, before) << json::diff(before, after);

    int failures_seen = e2e::sweep_calls(
        [&]() -> e2e::process & { return *p; }, made, [&] { return attach(*p, c.swept); },
        [&](uint32_t st) {
            if (st == 0) {
                EXPECT_EQ(detach(), 0u);
            }
            // A failure answered as a server going down leaves the records to the deferred
            // cleanup, which runs once the server is back.
            after = e2e::converged(
                *p, [&] { return snapshot(*p); }, before);
            EXPECT_EQ(after, before) << "status " << st << ": " << json::diff(before, after);
            if (after == before)
                return true;
            fresh(); // the next case starts clean
            return !HasFatalFailure();
        });
    EXPECT_GT(failures_seen, 0);
    stop(*p);
}

INSTANTIATE_TEST_SUITE_P(Attachments, PwheSweep, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<sweep_case> &i) {
                             return std::string(i.param.name);
                         });

// ---- Members joining and leaving an attachment -----------------------------------------------

// An underlying-interface item of PW-Ether1's egress policy: `members` join (command 28) or leave
// (command 29).
json member_item(const std::vector<uint32_t> &members)
{
    return {{"ifh", PWHE},
            {"caps", CAPS_EGRESS},
            {"intf_type", 82},
            {"repl_type", IM_REPL_TYPE_LISTS},
            {"hdr", {{"policy_name", "port-parent"}, {"intf_type", 82}}},
            {"affected", members}};
}

// PW-Ether1 attached on its first member (NP 0) while the second (NP 1) joins it.
class PwheMemberJoin : public PwheAttach
{
  protected:
    void SetUp() override
    {
        setup(dir, 0);
        p = std::make_unique<e2e::process>(korvane_bin(), dir);
        ASSERT_NO_FATAL_FAILURE(start(*p));
        json rec = main_record("port-parent");
        rec["latest"] = {MBR_A};
        ASSERT_EQ(attach(*p, rec), 0u);
        attached = snapshot(*p);
    }
    void TearDown() override
    {
        if (p)
            stop(*p);
    }
    // The first status of the reply to one item of `cmd` for the joining member; 0 also for a
    // reply without statuses (command 29 answers only a failure).
    uint32_t members(uint16_t cmd)
    {
        json reply = send(*p, json::array({member_item({MBR_B})}), cmd);
        return reply["status"].is_array() && !reply["status"].empty()
                   ? reply["status"][0].get<uint32_t>()
                   : 0;
    }
    std::unique_ptr<e2e::process> p;
    json attached;
};

// A member that joins and leaves again gives back every micro-IDB word it wrote (the words the
// interface's first member uses are written again); the detach then leaves none.
TEST_F(PwheMemberJoin, AMemberThatJoinsAndLeavesLeavesNoMicroIdbWords)
{
    ASSERT_EQ(members(IM_CMD_UL_ADD), 0u);
    EXPECT_TRUE(has_tree(*p, PWHE, MBR_B));
    ASSERT_EQ(members(IM_CMD_UL_REM), 0u);
    json after = snapshot(*p);
    EXPECT_EQ(after, attached) << json::diff(attached, after);

    json reply = send(*p, json::array({{{"ifh", PWHE}, {"caps", CAPS_EGRESS}}}), IM_CMD_CAPS_REM);
    EXPECT_EQ(reply["status"], json::array({0}));
    json uidb = p->request({{"cmd", "uidb"}, {"json", true}});
    EXPECT_EQ(uidb["words"], 0) << uidb.dump();
}

// A resource manager found down while the member joins: the member waits for the deferred
// cleanup, and once the server is back the attachment it joined is whole, as before the join.
TEST_F(PwheMemberJoin, AServerDownDuringAJoinKeepsTheAttachmentItJoins)
{
    ASSERT_EQ(p->request({{"cmd", "fault"},
                          {"call", "tsr_hal_wrapper_config_policy_in_tm"},
                          {"code", QOS_EA_ERR_PRM_DOWN_1}})["ok"],
              true);
    EXPECT_NE(members(IM_CMD_UL_ADD), 0u);
    json after = e2e::converged(
        *p, [&] { return snapshot(*p); }, attached);
    EXPECT_EQ(after, attached) << json::diff(attached, after);
    EXPECT_EQ(rec_of(*p, PWHE)["found"], true);
}

// Every platform call of a join fails in turn: the interface, its first member and the
// micro-IDB words they share stay as they were (after any deferred cleanup ran), and a join that
// absorbs the failure leaves them so once the member leaves again.
TEST_F(PwheMemberJoin, AFailedJoinLeavesTheAttachmentItJoinsAsItWas)
{
    std::vector<std::pair<std::string, uint32_t>> made =
        e2e::calls_made(*p, [&] { EXPECT_EQ(members(IM_CMD_UL_ADD), 0u); });
    ASSERT_FALSE(made.empty());
    ASSERT_EQ(members(IM_CMD_UL_REM), 0u);
    int failures_seen = e2e::sweep_calls(
        [&]() -> e2e::process & { return *p; }, made, [&] { return members(IM_CMD_UL_ADD); },
        [&](uint32_t st) {
            if (st == 0) {
                EXPECT_EQ(members(IM_CMD_UL_REM), 0u);
            }
            json after = e2e::converged(
                *p, [&] { return snapshot(*p); }, attached);
            EXPECT_EQ(after, attached) << "status " << st << ": " << json::diff(attached, after);
            return after == attached;
        });
    EXPECT_GT(failures_seen, 0);
}

// Members leave even when one of them can no longer be described (its interface query fails, as
// for an interface already gone): every listed member's record goes, not only those before it.
TEST_F(PwheMemberJoin, EveryListedMemberLeavesWhenOneCannotBeDescribed)
{
    ASSERT_EQ(members(IM_CMD_UL_ADD), 0u);
    // The removal's interface queries: the item's own, then one per member in list order.
    ASSERT_EQ(p->request({{"cmd", "fault"}, {"call", "ifh_info"}, {"nth", 2}})["ok"], true);
    send(*p, json::array({member_item({MBR_A, MBR_B})}), IM_CMD_UL_REM);
    EXPECT_EQ(p->request({{"cmd", "fault"}, {"call", "ifh_info"}, {"query", true}})["pending"],
              false);
    p->request({{"cmd", "fault"}, {"clear", true}});
    for (uint32_t m : {MBR_A, MBR_B})
        EXPECT_EQ(rec_of(*p, PWHE, m)["found"], false) << "member 0x" << std::hex << m;
}

} // namespace pwhe_attach_test_local
} // namespace
