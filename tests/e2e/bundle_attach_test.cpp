// Attachments on a link bundle and on its sub-interface through the real agent: every member
// port is programmed under the attachment, and an attach that fails at any platform call leaves
// every model as it was.
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/models.h"

namespace
{
namespace bundle_attach_test_local
{

using e2e::poll;
using plat::json;

// Handles are text here because they go into the JSON documents. The tests below compare against
// the same values as the numbers 0x2000 and 0x2010, so a change here has to be made there too.
constexpr const char *BUNDLE = "0x2000";
constexpr const char *BUNDLE_SUB = "0x2010";
// Ascending order matters: the sorted output of km_members is compared with a list built from
// these in this order. card() derives each member's NP and port number from its position.
const std::vector<uint32_t> MEMBERS = {0x2100, 0x2200, 0x2300}; // NP 0, NP 1, NP 0

// A member port tied to the bundle by `bundle_ifh`. The port value carries the NP above its low 16
// bits: the second member, NP 1 and port 2, gets 0x10002. The uidb indexes follow the port number
// (101 to 103 in, 201 to 203 out for the three members), which keeps them apart from the 150, 151,
// 250 and 251 of the bundle and its sub-interface.
json member(uint32_t ifh, int np, int port)
{
    return {{"ifh", ifh},
            {"name", "HundredGigE0/0/0/" + std::to_string(port)},
            {"im_type", "0x13"},
            {"np", np},
            {"pm_type", 3},
            {"port", (np << 16) | port},
            {"channel_id", np},
            {"bandwidth_kbps", 10000000},
            {"bundle_ifh", BUNDLE},
            {"uidb_index_in", 100 + port},
            {"uidb_index_out", 200 + port}};
}

json card()
{
    // Both bundle interfaces list NPs 0 and 1 in `uidb_nps`, the NPs their members sit on; moving
    // a member to another NP means changing these lists as well.
    json interfaces = {{{"ifh", BUNDLE},
                        {"name", "Bundle-Ether1"},
                        {"im_type", 3},
                        {"pm_type", 1},
                        {"lag_id", 1},
                        {"port", "0x000000"},
                        {"bandwidth_kbps", 20000000},
                        {"uidb_index_in", 150},
                        {"uidb_index_out", 250},
                        {"uidb_nps", {0, 1}}},
                       {{"ifh", BUNDLE_SUB},
                        {"name", "Bundle-Ether1.10"},
                        {"im_type", 25},
                        {"pm_type", 5},
                        {"parent_ifh", BUNDLE},
                        {"lag_id", 1},
                        {"port", "0x000000"},
                        {"bandwidth_kbps", 20000000},
                        {"uidb_index_in", 151},
                        {"uidb_index_out", 251},
                        {"uidb_nps", {0, 1}}}};
    // Only index 1 goes to NP 1, so two members share NP 0. That makes the number of members (3)
    // differ from the number of NPs (2), and a check can tell per-member from per-NP programming.
    for (size_t i = 0; i < MEMBERS.size(); i++)
        interfaces.push_back(member(MEMBERS[i], i == 1 ? 1 : 0, int(i) + 1));
    return {{"node", {{"card_type", "0x3d0"}, {"node_id", "0x800"}, {"name", "0/0/CPU0"}}},
            {"nps", 2},
            {"engine", {{"type", 3}, {"num_lag_ids", 1024}}},
            {"interfaces", interfaces}};
}

// The attachment list is empty so that the agent starts with nothing attached: each test sends its
// own attachments and can take a snapshot before them. The empty action list is spelled
// json::array() because bare braces would give a JSON null.
json config()
{
    return {{"class_maps",
             {{"voice", {{"mode", "match-any"}, {"match", {"dscp ef"}}}},
              {"data", {{"mode", "match-any"}, {"match", {"dscp af11"}}}}}},
            {"policy_maps",
             {{"pm-queue",
               {{"classes",
                 {{{"class", "voice"}, {"actions", {"priority level 1"}}},
                  {{"class", "data"}, {"actions", {"bandwidth 20 percent"}}},
                  {{"class", "class-default"}, {"actions", json::array()}}}}}}}},
            {"attachments", json::array()}};
}

json bundle_record()
{
    return {{"ifh", BUNDLE},
            {"caps", 166},
            {"hdr", {{"policy_name", "pm-queue"}, {"intf_type", 3}}},
            {"latest", e2e::bundle_member_list(MEMBERS)}};
}

// Differs from the bundle's record in naming the bundle as parent, with the interface type 3 that
// the bundle's own header carries. The member list is the same, since the sub-interface runs over
// the same ports.
json sub_record()
{
    return {{"ifh", BUNDLE_SUB},
            {"caps", 166},
            {"hdr",
             {{"policy_name", "pm-queue"},
              {"intf_type", 25},
              {"parent_ifhandle", BUNDLE},
              {"parent_intf_type", 3}}},
            {"latest", e2e::bundle_member_list(MEMBERS)}};
}

// Each test gets a new fixture and so its own directory, filled before the test body starts an
// agent on it. A test that needs a second agent from a clean state makes another directory itself.
class BundleAttachE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", card());
        dir.write_doc("config", config());
    }
    // Brings both servers up and returns once the agent's event log shows the awaited state. The
    // event log is switched on before the servers come up; otherwise the line polled for could go
    // by unlogged and the poll would not find it. The function returns void because the ASSERT
    // macros require it.
    static void start_in_sync(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        ASSERT_EQ(
            p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/events"}, {"on", true}})["ok"],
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
    // Sends one attach message and returns its reply. The replies already present are counted
    // before sending, so index `before` is the first new one: with one earlier reply, the poll
    // waits for a second and returns replies[1]. Counting after the send could include the new
    // reply and leave the poll waiting for another. Only one message may be outstanding at a time.
    static json send(e2e::process &p, const json &records)
    {
        size_t before = p.request({{"cmd", "im_replies"}, {"im_cmd", 26}})["replies"].size();
        json ans = p.request({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", records}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}},
                    [&](const json &a) { return a["replies"].size() > before; })["replies"][before];
    }
    // The key manager's attachments of `ifh`: the member handles with their NPs.
    static json km_members(e2e::process &p, uint32_t ifh)
    {
        json out = json::array();
        json km = p.request({{"cmd", "km"}, {"json", true}});
        for (const json &a : km["attachments"])
            if (plat::json_u64(a["ifh"], 0) == ifh)
                out.push_back({plat::json_u64(a["ul_ifh"], 0), plat::json_u64(a["chip"], 0)});
        // Arrays compare element by element, so this orders by member handle, then NP, and the
        // result does not depend on the order of the dump. A handle without attachments yields an
        // empty array.
        std::sort(out.begin(), out.end());
        return out;
    }
    e2e::runtime_dir dir;
};

// The sub-interface goes first and stays attached, which is what makes the later attach of the
// bundle a refusal. The bundle's own success therefore needs a second agent on a fresh directory.
TEST_F(BundleAttachE2e, BundleAndItsSubInterfaceAreProgrammedOnEveryMember)
{
    e2e::process p(KORVANE_BIN, dir);
    start_in_sync(p);
    json want = json::array({{MEMBERS[0], 0}, {MEMBERS[1], 1}, {MEMBERS[2], 0}});

    json reply = send(p, json::array({sub_record()}));
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    EXPECT_EQ(km_members(p, 0x2010), want);
    EXPECT_EQ(p.request({{"cmd", "if_qos_get"}, {"ifh", BUNDLE_SUB}, {"dir", 1}})["found"], true);

    // Beside a sub-interface policy, the bundle takes only a port shaper.
    reply = send(p, json::array({bundle_record()}));
    EXPECT_EQ(reply["status"], json::array({QOS_EA_ERR_BINDING_REFUSED})) << reply.dump();
    EXPECT_EQ(km_members(p, 0x2000), json::array());
    // The one reference is the sub-interface's: it counts once despite three members, and the
    // refused bundle must not have added another.
    EXPECT_EQ(p.request({{"cmd", "policy_map_show"}})["items"]["pm-queue"]["attached"], 1);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();

    // On a fresh card the bundle itself.
    e2e::runtime_dir fresh;
    fresh.write_doc("card", card());
    fresh.write_doc("config", config());
    e2e::process q(KORVANE_BIN, fresh);
    start_in_sync(q);
    reply = send(q, json::array({bundle_record()}));
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    EXPECT_EQ(km_members(q, 0x2000), want);
    json uidb = q.request({{"cmd", "uidb"}, {"json", true}});
    // Counts the bundle's egress entries that have a numeric NP. The result is 2, not 3, because
    // members 0x2100 and 0x2300 share NP 0.
    int bundle_nps = 0;
    for (const json &i : uidb["interfaces"])
        if (plat::json_u64(i["ifh"], 0) == 0x2000 && i["dir"] == "out" && i["np"].is_number())
            bundle_nps++;
    EXPECT_EQ(bundle_nps, 2) << uidb.dump(); // a QoS id on each NP of the members
    ASSERT_EQ(q.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(q.wait_exit(), 0) << q.output();
}

// Every model the attach programs, and the policy references.
json snapshot(e2e::process &p)
{
    // Besides the models, asks for the bundle's own interface record, with "0x0" in the place
    // where a member handle would go.
    return e2e::model_snapshot(p, {{{BUNDLE, "0x0", 1}}});
}

// The invariant through the real batch: a bundle attach that fails at any platform call (of any
// member) leaves every model, the store and the policy references as they were.
TEST_F(BundleAttachE2e, AFailedBundleAttachLeavesEveryModelAsBefore)
{
    const char *calls[] = {"ifh_2_port_info",
                           "ifh_2_channel_id",
                           "ifh_2_lag_id",
                           "km_compile_policy_map",
                           "km_cm_program_policy",
                           "tsr_hal_wrapper_config_policy_in_tm",
                           "tsr_hal_wrapper_get_result",
                           "rvp_prm_srh_qos_intf_add",
                           "rvp_uidb_set_feature",
                           "rvp_uidb_set_feature_batch",
                           "chkpt_save"};
    // Guards against an empty pass: if no fault ever took effect, every attach would succeed and
    // no snapshots would be compared.
    int failures_seen = 0;
    for (const char *call : calls) {
        // Fails the first such call, then the second, and so on, until an attach succeeds. For a
        // call made three times, rounds 1 to 3 fail, round 4 gets status 0 and ends the loop.
        // Calls beyond the eighth are not tried.
        for (int nth = 1; nth <= 8; nth++) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
            e2e::runtime_dir fresh; // the models and checkpoints outlive the agent
            fresh.write_doc("card", card());
            fresh.write_doc("config", config());
            e2e::process p(KORVANE_BIN, fresh);
            start_in_sync(p);
            // Taken once the agent is in sync and before the fault is set, so it shows the state
            // without the attach, and start-up calls cannot use up the fault.
            json before = snapshot(p);
            // A plain failure code: a server-down code leaves the cleanup to the server's return.
            ASSERT_EQ(
                p.request({{"cmd", "fault"}, {"call", call}, {"nth", nth}, {"code", 22}})["ok"],
                true);
            json reply = send(p, json::array({bundle_record()}));
            uint32_t st = reply["status"][0].get<uint32_t>();
            if (st != 0) {
                failures_seen++;
                json after = snapshot(p);
                EXPECT_EQ(after, before) << "status " << st << ": " << json::diff(before, after);
            }
            // The agent must also stop cleanly after a failed attach, so the exit status is
            // checked in both outcomes.
            ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
            EXPECT_EQ(p.wait_exit(), 0) << p.output();
            if (st == 0)
                break; // the attach makes fewer such calls: later ones are never reached
        }
    }
    EXPECT_GT(failures_seen, 0);
}

// A detach of the bundle and of its sub-interface takes every member's programming away again.
TEST_F(BundleAttachE2e, ADetachLeavesNothingOfTheBundleAttachments)
{
    e2e::process p(KORVANE_BIN, dir);
    start_in_sync(p);
    // One snapshot serves both rounds, so anything the sub-interface leaves behind shows up before
    // the bundle is tried.
    json before = snapshot(p);
    // Each attachment is removed before the next is sent; the bundle would be refused this policy
    // while the sub-interface still held it.
    for (const json &rec : {sub_record(), bundle_record()}) {
        SCOPED_TRACE(rec["ifh"].get<std::string>());
        json reply = send(p, json::array({rec}));
        ASSERT_EQ(reply["status"], json::array({0})) << reply.dump();
        // The same count-before-send scheme as in send(), written out because that helper is tied
        // to message 26.
        size_t seen = p.request({{"cmd", "im_replies"}, {"im_cmd", 27}})["replies"].size();
        // Neither policy name nor member list is given: the agent has to find what to remove on
        // each member from what it kept at the attach.
        json detach = {{"ifh", rec["ifh"]}, {"caps", 166}};
        ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", 27}, {"records", {detach}}})["ok"],
                  true);
        json removed = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 27}}, [&](const json &a) {
            return a["replies"].size() > seen;
        })["replies"][seen];
        EXPECT_EQ(removed["status"], json::array({0})) << removed.dump();
        json after = snapshot(p);
        EXPECT_EQ(after, before) << json::diff(before, after).dump();
    }
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace bundle_attach_test_local
} // namespace
