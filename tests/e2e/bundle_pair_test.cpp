// A classification-plus-queuing pair on Bundle-Ether1 (egress) through the real agent on the demo
// card: the queuing policy `pair-queue` (sequence 2) and the classification policy `pair-mark`
// (sequence 1) each have an owner record and a record per member. A port that joins reaches both
// records, one that leaves goes from both; a restart after a member joined or left while the agent
// was down brings both records in line with the members the interface manager lists; a detach of
// the pair, live or while the agent was down, leaves the card as a fresh start has it.
#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{
namespace bundle_pair_test_local
{

using e2e::demo_doc;
using e2e::poll;
using plat::json;

constexpr uint32_t BUNDLE = 0x2000;
constexpr uint32_t JOINING = 0x1180; // NP 1, slot 2
const std::vector<uint32_t> MEMBERS = {0x1080, 0x10c0};
const std::vector<uint32_t> WITH_JOINING = {0x1080, 0x10c0, JOINING};

// The pair's attachment with the members `members` listed in slots 0, 1, ...
json pair_attachment(const std::vector<uint32_t> &members)
{
    return {{"ifh", BUNDLE},
            {"caps", IM_CAPS_EGRESS},
            {"hdr", {{"policy_name", "pair-queue"}, {"intf_type", 3}}},
            {"second_policy", "pair-mark"},
            {"latest", e2e::bundle_member_list(members)}};
}

// The demo's configuration with the pair's policies and `attachments`.
json config(const json &attachments)
{
    json cfg = demo_doc("config.json");
    e2e::add_pair_policies(cfg);
    cfg["attachments"] = attachments;
    return cfg;
}

class BundlePairE2e : public ::testing::Test
{
  protected:
    static void start(e2e::process &p)
    {
        ASSERT_EQ(e2e::replayed_statuses(p), json::array({0})) << p.output();
        poll(p, {{"cmd", "ready"}},
             [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
    }
    static void stop(e2e::process &p)
    {
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    // Announces the joining port's add or removal; the statuses of the reply (a removal's carries
    // none).
    static json member(e2e::process &p, const char *op, int im_cmd)
    {
        return e2e::im_batch_statuses(p, im_cmd,
                                      {{"cmd", "im_member"},
                                       {"op", op},
                                       {"bundle", BUNDLE},
                                       {"member", JOINING},
                                       {"ul_id", 2}});
    }
    static json detach(e2e::process &p)
    {
        return e2e::im_batch_statuses(p, IM_CMD_CAPS_REM,
                                      {{"cmd", "im_send"},
                                       {"im_cmd", IM_CMD_CAPS_REM},
                                       {"records", {{{"ifh", BUNDLE}, {"caps", IM_CAPS_EGRESS}}}}});
    }
    // The members each policy of the bundle's egress records reaches (0: the owner record).
    static std::map<std::string, std::set<uint64_t>> records(e2e::process &p)
    {
        std::map<std::string, std::set<uint64_t>> out;
        json list = p.request({{"cmd", "if_qos_list"}});
        for (const json &r : list["records"])
            if (r["ifh"] == BUNDLE && r["dir"] == 1)
                out[r["policy"].get<std::string>()].insert(r["ul_ifh"].get<uint64_t>());
        return out;
    }
    static std::map<std::string, std::set<uint64_t>> expected(const std::vector<uint32_t> &m)
    {
        std::set<uint64_t> s(m.begin(), m.end());
        s.insert(0);
        return {{"pair-mark", s}, {"pair-queue", s}};
    }
    // The members the bundle's key-manager attachments are on: only the classification policy
    // is compiled there, once per member.
    static std::vector<uint64_t> km_members(e2e::process &p)
    {
        std::vector<uint64_t> out;
        json km = p.request({{"cmd", "km"}, {"json", true}});
        for (const json &a : km["attachments"])
            if (plat::json_u64(a["ifh"], 0) == BUNDLE)
                out.push_back(plat::json_u64(a["ul_ifh"], 0));
        std::sort(out.begin(), out.end());
        return out;
    }
    // The demo card and a configuration with the pair on `members`, in `d`.
    static void write_docs(const e2e::runtime_dir &d, const std::vector<uint32_t> &members)
    {
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config(json::array({pair_attachment(members)})));
    }
    // Both records reach exactly `members`; the key manager holds the classification policy once
    // per member. Every record of the pair carries the bundle's kind (its header's interface
    // type names none).
    static void expect_pair_on(e2e::process &p, const std::vector<uint32_t> &members)
    {
        EXPECT_EQ(records(p), expected(members));
        EXPECT_EQ(km_members(p), std::vector<uint64_t>(members.begin(), members.end()));
        json list = p.request({{"cmd", "if_qos_list"}});
        for (const json &r : list["records"])
            if (r["ifh"] == BUNDLE && r["dir"] == 1) {
                EXPECT_EQ(r["mapped_ift"], TSR_PM_MAPPED_IFT_BUNDLE) << r.dump();
            }
    }
    // The detach of the pair leaves no record and the card as a fresh start has it.
    static void expect_detach_leaves_fresh(e2e::process &p)
    {
        EXPECT_EQ(detach(p), json::array({0}));
        EXPECT_TRUE(records(p).empty());
        json detached = e2e::model_snapshot(p);
        json fresh = fresh_models();
        EXPECT_EQ(detached, fresh) << json::diff(fresh, detached).dump(1);
    }
    // Whether the agent died (at the fault set) before it was In sync after its replay.
    static bool killed_before_in_sync(e2e::process &p)
    {
        for (e2e::pacer pace(60000); pace.more(); pace.pause()) {
            if (!p.running())
                return true;
            json a = p.request({{"cmd", "ready"}}, 1000);
            if (a["replay_done"] == true && a["state"] == "In sync" && a["deferred"] == 0)
                return false;
        }
        ADD_FAILURE() << "neither killed nor in sync";
        return false;
    }
    static std::vector<std::string> audit(e2e::process &p, const json &attachments)
    {
        return e2e::audit(e2e::audit_gather(p, demo_doc("card.json"), attachments));
    }
    // The models of a fresh start on the demo card with nothing attached.
    static json fresh_models()
    {
        e2e::runtime_dir d;
        d.write_doc("card", demo_doc("card.json"));
        d.write_doc("config", config(json::array()));
        e2e::process p(KORVANE_BIN, d);
        e2e::ready_with_servers_up(p);
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["state"] == "In sync"; });
        json m = e2e::model_snapshot(p);
        stop(p);
        return m;
    }
};

TEST_F(BundlePairE2e, AJoiningPortReachesBothPoliciesAndLeavesNothing)
{
    e2e::runtime_dir dir;
    write_docs(dir, MEMBERS);
    e2e::process p(KORVANE_BIN, dir);
    start(p);
    expect_pair_on(p, MEMBERS);
    EXPECT_EQ(audit(p, json::array({pair_attachment(MEMBERS)})), std::vector<std::string>());
    json before = e2e::model_snapshot(p);

    EXPECT_EQ(member(p, "add", IM_CMD_UL_ADD), json::array({0}));
    expect_pair_on(p, WITH_JOINING);
    EXPECT_EQ(audit(p, json::array({pair_attachment(WITH_JOINING)})), std::vector<std::string>());

    member(p, "remove", IM_CMD_UL_REM);
    EXPECT_EQ(records(p), expected(MEMBERS));
    json after = e2e::model_snapshot(p);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);

    expect_detach_leaves_fresh(p);
    stop(p);
}

// The joining port joined (or the leaving one left) while the agent was down: the restart's replay
// programs it on both records of the pair (or takes it off both), and the card then holds exactly
// what a fresh start on the same configuration holds; a detach then leaves nothing.
TEST_F(BundlePairE2e, ARestartBringsBothRecordsInLineWithTheListedMembers)
{
    for (bool joined : {true, false}) {
        SCOPED_TRACE(joined ? "joined while down" : "left while down");
        const std::vector<uint32_t> &was = joined ? MEMBERS : WITH_JOINING;
        const std::vector<uint32_t> &now = joined ? WITH_JOINING : MEMBERS;
        e2e::runtime_dir d;
        write_docs(d, was);
        {
            e2e::process p(KORVANE_BIN, d);
            start(p);
            EXPECT_EQ(records(p), expected(was));
            p.kill(SIGKILL);
            p.wait_exit();
        }
        json attachments = json::array({pair_attachment(now)});
        d.write_doc("config", config(attachments));
        e2e::process p(KORVANE_BIN, d);
        start(p);
        expect_pair_on(p, now);
        e2e::audit_input in = e2e::audit_gather(p, demo_doc("card.json"), attachments);
        {
            e2e::runtime_dir fd;
            write_docs(fd, now);
            e2e::process f(KORVANE_BIN, fd);
            start(f);
            in.expected =
                e2e::programmed_view(e2e::audit_gather(f, demo_doc("card.json"), attachments));
            stop(f);
        }
        EXPECT_EQ(e2e::audit(in), std::vector<std::string>());
        expect_detach_leaves_fresh(p);
        stop(p);
    }
}

// The pair left the configuration while the agent was down: the restart sweeps both records, and
// with them the bundle's micro-IDB words and those its sub-interface inherits, as a live detach
// does; the card then holds what a fresh start without the pair holds.
TEST_F(BundlePairE2e, ARestartAfterThePairLeftWhileDownLeavesNothing)
{
    e2e::runtime_dir d;
    write_docs(d, MEMBERS);
    {
        e2e::process p(KORVANE_BIN, d);
        start(p);
        expect_pair_on(p, MEMBERS);
        p.kill(SIGKILL);
        p.wait_exit();
    }
    d.write_doc("config", config(json::array()));
    e2e::process p(KORVANE_BIN, d);
    e2e::ready_with_servers_up(p);
    poll(p, {{"cmd", "ready"}},
         [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
    EXPECT_TRUE(records(p).empty());
    EXPECT_TRUE(km_members(p).empty());
    EXPECT_EQ(audit(p, json::array()), std::vector<std::string>());
    json swept = e2e::model_snapshot(p);
    json fresh = fresh_models();
    EXPECT_EQ(swept, fresh) << json::diff(fresh, swept).dump(1);
    stop(p);
}

// The first start's attach of the pair (the replay's, which takes the pair over from the
// placeholder its first pass made) is killed at each checkpoint write in turn, so that the
// checkpoint holds the pair only in part: the queuing record alone (nothing programmed yet, after
// write 1), without its partner or without some members. The restart applies the pair again (as a
// whole, after the replay) on the members the interface manager lists, and the card then holds
// what a fresh start holds.
TEST_F(BundlePairE2e, ARestartAfterAPartlySavedPairProgramsItsMembers)
{
    json attachments = json::array({pair_attachment(MEMBERS)});
    json fresh_view;
    {
        e2e::runtime_dir fd;
        write_docs(fd, MEMBERS);
        e2e::process f(KORVANE_BIN, fd);
        start(f);
        fresh_view = e2e::programmed_view(e2e::audit_gather(f, demo_doc("card.json"), attachments));
        stop(f);
    }
    for (int nth = 1;; nth++) {
        SCOPED_TRACE("killed at checkpoint write " + std::to_string(nth));
        e2e::runtime_dir d;
        write_docs(d, MEMBERS);
        {
            e2e::process p(KORVANE_BIN, d);
            ASSERT_TRUE(p.wait_ready()) << p.output();
            p.request({{"cmd", "fault"}, {"call", "chkpt_kill_after_write"}, {"nth", nth}});
            p.request({{"cmd", "uidb_server"}, {"state", "up"}});
            p.request({{"cmd", "prm_server"}, {"state", "up"}});
            if (!killed_before_in_sync(p))
                break; // the start made fewer writes: every point inside the attach was met
        }
        e2e::process p(KORVANE_BIN, d);
        start(p);
        expect_pair_on(p, MEMBERS);
        e2e::audit_input in = e2e::audit_gather(p, demo_doc("card.json"), attachments);
        in.expected = fresh_view;
        EXPECT_EQ(e2e::audit(in), std::vector<std::string>());
        expect_detach_leaves_fresh(p);
        stop(p);
    }
}

// A policy change of the pair (the interface manager sends its attachment data again) takes both
// records off and applies the pair anew: on the bundle's members, with the servers up, and also
// when the micro-IDB server is down and the change waits for it.
TEST_F(BundlePairE2e, APolicyChangeOfThePairKeepsItOnTheMembers)
{
    for (bool server_down : {false, true}) {
        SCOPED_TRACE(server_down ? "micro-IDB server down" : "servers up");
        e2e::runtime_dir d;
        write_docs(d, MEMBERS);
        e2e::process p(KORVANE_BIN, d);
        start(p);
        expect_pair_on(p, MEMBERS);
        if (server_down) {
            ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "down"}})["ok"], true);
        }
        json change = {{"cmd", "im_policy_change"},
                       {"ifh", BUNDLE},
                       {"hdr", {{"policy_name", "pair-queue"}, {"intf_type", 3}}},
                       {"second_policy", "pair-mark"}};
        EXPECT_EQ(e2e::im_batch_statuses(p, IM_CMD_INIT_DATA_UPD, change), json::array({0}));
        if (server_down) {
            ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        }
        poll(p, {{"cmd", "ready"}},
             [](const json &a) { return a["state"] == "In sync" && a["deferred"] == 0; });
        poll(p, {{"cmd", "if_qos_list"}}, [](const json &a) { return !a["records"].empty(); });
        expect_pair_on(p, MEMBERS);
        EXPECT_EQ(audit(p, json::array({pair_attachment(MEMBERS)})), std::vector<std::string>());
        expect_detach_leaves_fresh(p);
        stop(p);
    }
}

// The agent's own re-application of the classification policy (an access list it matches is
// edited) gives up on the bundle: the verify of its target fails once. Both records of the pair
// go, on every member, and one placeholder shows the bundle inconsistent; the queuing half was
// once left running with no classification in front of it. A detach then leaves a fresh card.
TEST_F(BundlePairE2e, GivingUpOnTheClassificationHalfTakesThePairOff)
{
    e2e::runtime_dir d;
    json cfg = config(json::array({pair_attachment(MEMBERS)}));
    cfg["access_lists"]["acl-rt"] = {{"type", "ipv4"}, {"entries", {"permit udp any any"}}};
    cfg["class_maps"]["realtime"]["match"].push_back("access-group ipv4 acl-rt");
    d.write_doc("card", demo_doc("card.json"));
    d.write_doc("config", cfg);
    e2e::process p(KORVANE_BIN, d);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(
        p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/trace"}, {"on", true}})["ok"],
        true);
    start(p);
    expect_pair_on(p, MEMBERS);

    ASSERT_EQ(
        p.request({{"cmd", "fault"}, {"call", "qos_client_verify_policy"}, {"code", 22}})["ok"],
        true);
    e2e::drain_debug(p);
    json set = {{"cmd", "access_list_set"},
                {"name", "acl-rt"},
                {"def", {{"type", "ipv4"}, {"entries", {"permit udp any any eq 5004"}}}}};
    ASSERT_EQ(p.request(set), json({{"ok", true}}));
    e2e::wait_debug(p, "EXIT: async_acl_mod_plcy_tgt_handler");
    EXPECT_EQ(
        p.request(
            {{"cmd", "fault"}, {"call", "qos_client_verify_policy"}, {"query", true}})["pending"],
        false);

    std::vector<json> left;
    json list = p.request({{"cmd", "if_qos_list"}});
    for (const json &r : list["records"])
        if (r["ifh"] == BUNDLE && r["dir"] == 1)
            left.push_back(r);
    ASSERT_EQ(left.size(), 1u) << list.dump();
    EXPECT_EQ(left[0]["instance_type"], 4) << left[0].dump();
    EXPECT_TRUE(km_members(p).empty());
    expect_detach_leaves_fresh(p);
    stop(p);
}

} // namespace bundle_pair_test_local
} // namespace
