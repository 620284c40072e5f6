// Underlying interfaces through the real agent: a satellite main interface over a redundant ICL
// bundle attached once per ICL member, an ICL member joining and leaving it through the
// underlying-interface batches, the batches' refusals of counts they cannot use, and the attach
// failing at its second member leaving nothing.
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace underlying_test_local
{

using e2e::poll;
using plat::json;

constexpr const char *SAT = "0x6000";
constexpr const char *ICL = "0x6100";
constexpr const char *M0 = "0x1000";  // ICL member, NP 0
constexpr const char *M1 = "0x1040";  // ICL member, NP 1
constexpr const char *M2 = "0x1080";  // joins later, NP 0 beside M0
constexpr const char *LOL = "0x1200"; // a satellite port whose own ICL is a bundle
constexpr int EGRESS = 166;

json port(const char *ifh, int np, const char *port_word)
{
    return {{"ifh", ifh},       {"im_type", "0x13"},         {"np", np},
            {"pm_type", 3},     {"port", port_word},         {"bandwidth_kbps", 1000000},
            {"channel_id", np}, {"uidb_index_out", 300 + np}};
}

json card()
{
    json lol = port(LOL, 0, "0x000006");
    lol["satellite"] = true;
    lol["icl_redundant"] = true;
    lol["icl_ifh"] = ICL;
    return {{"node", {{"card_type", "0x3d0"}, {"node_id", "0x800"}, {"name", "0/0/CPU0"}}},
            {"nps", 2},
            {"engine", {{"type", 3}, {"num_lag_ids", 1024}}},
            {"interfaces",
             {{{"ifh", SAT},
               {"name", "GigabitEthernet100/0/0/1"},
               {"im_type", 89},
               {"np", 0},
               {"pm_type", 9},
               {"port", "0x000000"},
               {"satellite", true},
               {"sat_vport", 9},
               {"icl_ifh", ICL},
               {"icl_redundant", true},
               {"icl_lag_id", 4},
               {"lag_id", 4},
               {"bandwidth_kbps", 1000000},
               {"uidb_index_in", 97},
               {"uidb_index_out", 97},
               {"uidb_nps", {0, 1}}},
              {{"ifh", ICL},
               {"im_type", 3},
               {"np", 0},
               {"pm_type", 1},
               {"port", "0x000004"},
               {"lag_id", 4},
               {"bandwidth_kbps", 2000000}},
              port(M0, 0, "0x000004"),
              port(M1, 1, "0x010005"),
              port(M2, 0, "0x000007"),
              lol}}};
}

json config()
{
    return {{"class_maps", {{"voice", {{"mode", "match-any"}, {"match", {"dscp ef"}}}}}},
            {"policy_maps",
             {{"pm-queue",
               {{"classes",
                 {{{"class", "voice"}, {"actions", {"priority level 1", "police rate 10 mbps"}}},
                  {{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}}}}},
            {"attachments", json::array()}};
}

// A 16-byte replication record naming member slot `ul_id`.
std::string repl(int ul_id)
{
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", ul_id);
    return std::string(hex) + std::string(30, '0');
}

json sat_record()
{
    return {{"ifh", SAT},
            {"caps", EGRESS},
            {"intf_type", 89},
            {"hdr", {{"policy_name", "pm-queue"}, {"intf_type", 89}}},
            {"latest", {{"ifhs", {M0, M1}}, {"repl", {repl(2), repl(5)}}}}};
}

// An underlying-interface item of the satellite with its affected members.
json ul_record(const json &affected)
{
    return {{"ifh", SAT},
            {"caps", EGRESS},
            {"intf_type", 89},
            {"repl_type", 1},
            {"hdr", {{"policy_name", "pm-queue"}, {"intf_type", 89}}},
            {"affected", affected}};
}

json snapshot(e2e::process &p)
{
    e2e::snapshot_options o;
    for (const char *m : {"0", M0, M1, M2})
        o.records.push_back({SAT, m, 1});
    return e2e::model_snapshot(p, o);
}

class UnderlyingE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", card());
        dir.write_doc("config", config());
    }
    void start_in_sync(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        for (const char *cat : {"events", "error"})
            ASSERT_EQ(p.request({{"cmd", "debug_set"},
                                 {"item", std::string("/debug/qos-ea/") + cat},
                                 {"on", true}})["ok"],
                      true);
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        poll(p, {{"cmd", "log_read"}, {"channel", "debug"}}, [](const json &ans) {
            for (const json &line : ans["lines"])
                if (line.get<std::string>().find("After:Event 5 State 2") != std::string::npos)
                    return true;
            return false;
        });
    }
    // Sends one batch of `cmd` and answers its reply.
    json send(e2e::process &p, int cmd, const json &records)
    {
        size_t before = p.request({{"cmd", "im_replies"}, {"im_cmd", cmd}})["replies"].size();
        json ans = p.request({{"cmd", "im_send"}, {"im_cmd", cmd}, {"records", records}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return poll(p, {{"cmd", "im_replies"}, {"im_cmd", cmd}},
                    [&](const json &a) { return a["replies"].size() > before; })["replies"][before];
    }
    bool member(e2e::process &p, const char *m)
    {
        return p.request(
                   {{"cmd", "if_qos_get"}, {"ifh", SAT}, {"dir", 1}, {"ul_ifh", m}})["found"] ==
               true;
    }
    e2e::runtime_dir dir;
};

// The satellite's policy is programmed once per ICL member; a member that joins gets it, and
// leaving takes it away again with nothing of it left.
TEST_F(UnderlyingE2e, IclMembersOfASatelliteComeAndGo)
{
    e2e::process p(KORVANE_BIN, dir);
    start_in_sync(p);
    json before = snapshot(p);
    json reply = send(p, 26, json::array({sat_record()}));
    ASSERT_EQ(reply["status"], json::array({0})) << reply.dump();
    EXPECT_TRUE(member(p, M0));
    EXPECT_TRUE(member(p, M1));
    EXPECT_FALSE(member(p, M2));
    json attached = snapshot(p);
    EXPECT_NE(attached["hal_tm"], before["hal_tm"]);

    reply = send(p, 28, json::array({ul_record({{"ifhs", {M2}}, {"repl", {repl(7)}}})}));
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    EXPECT_TRUE(member(p, M2));

    reply = send(p, 29, json::array({ul_record({{"ifhs", {M2}}, {"repl", {repl(7)}}})}));
    EXPECT_EQ(reply["ifhs"], json::array({0x6000}));
    EXPECT_TRUE(reply["status"].is_null() || reply["status"].empty()) << reply.dump();
    json after = snapshot(p);
    EXPECT_EQ(after, attached) << json::diff(attached, after);

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// Counts the batch cannot use are refused per member: a satellite-port member without base
// links or with more than ten is answered 0x4fe10400 and gets nothing, while the other member of
// the same item is added; a member list the message does not hold refuses the item.
TEST_F(UnderlyingE2e, UnusableCountsAreRefusedAndTheRestIsAdded)
{
    e2e::process p(KORVANE_BIN, dir);
    start_in_sync(p);
    ASSERT_EQ(send(p, 26, json::array({sat_record()}))["status"], json::array({0}));
    json eleven = json::array();
    for (int i = 0; i < 11; i++)
        eleven.push_back(M0);
    for (const json &bases : {json::array(), eleven}) {
        SCOPED_TRACE(bases.size());
        json affected = {{"ifhs", {LOL, M2}},
                         {"repl", {repl(9), repl(7)}},
                         {"bases", {bases, json::array({M0})}}};
        json reply = send(p, 28, json::array({ul_record(affected)}));
        EXPECT_EQ(reply["status"], json::array({QOS_EA_ERR_INVALID})) << reply.dump();
        EXPECT_TRUE(member(p, M2));
        EXPECT_FALSE(member(p, LOL));
        send(p, 29, json::array({ul_record({{"ifhs", {M2}}, {"repl", {repl(7)}}})}));
        EXPECT_FALSE(member(p, M2));
    }
    // Members without replication records cannot be placed in a slot.
    json reply = send(p, 28, json::array({ul_record({{"ifhs", {M2}}})}));
    EXPECT_EQ(reply["status"], json::array({QOS_EA_ERR_INVALID})) << reply.dump();
    EXPECT_FALSE(member(p, M2));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The satellite's attach failing at its second ICL member leaves every model as before.
TEST_F(UnderlyingE2e, SatelliteAttachFailingAtTheSecondMemberLeavesNothing)
{
    int failures_seen = 0;
    for (const char *call :
         {"tsr_hal_wrapper_config_policy_in_tm", "km_cm_program_policy", "rvp_uidb_set_feature"}) {
        SCOPED_TRACE(call);
        e2e::runtime_dir fresh;
        fresh.write_doc("card", card());
        fresh.write_doc("config", config());
        e2e::process p(KORVANE_BIN, fresh);
        start_in_sync(p);
        json before = snapshot(p);
        ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", call}, {"nth", 2}, {"code", 22}})["ok"],
                  true);
        json reply = send(p, 26, json::array({sat_record()}));
        if (reply["status"][0] != 0) {
            failures_seen++;
            json after = snapshot(p);
            EXPECT_EQ(after, before) << json::diff(before, after);
        }
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    EXPECT_GT(failures_seen, 0);
}

} // namespace underlying_test_local
} // namespace
