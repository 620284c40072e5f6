// The caps-add batch through the real agent: mixed batches answered with one status per record,
// policies that do not exist or that the verifier refuses, unreadable records, and the batch's
// allocation failure, all checked in the interface manager's recorded replies and the hardware.
#include <csignal>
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
namespace caps_batch_test_local
{

using e2e::drain_debug;
using e2e::has_line;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

std::string korvane_bin()
{
    return KORVANE_BIN;
}

// The replies to caps adds, once at least `count` are there.
json caps_replies(e2e::process &p, size_t count)
{
    return poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}},
                [&](const json &ans) { return ans["replies"].size() >= count; })["replies"];
}

json record(const char *ifh, int caps, const char *policy)
{
    return {{"ifh", ifh}, {"caps", caps}, {"hdr", {{"policy_name", policy}}}};
}

json card()
{
    return {{"node", {{"card_type", "0x3d0"}, {"node_id", "0x800"}, {"name", "0/0/CPU0"}}},
            {"nps", 2},
            {"engine", {{"type", 3}, {"num_lag_ids", 1024}}},
            {"interfaces",
             {{{"ifh", "0x1000"},
               {"name", "HundredGigE0/0/0/0"},
               {"im_type", "0x13"},
               {"np", 0},
               {"pm_type", 3},
               {"port", "0x000000"},
               {"bandwidth_kbps", 100000000},
               {"channel_id", 1},
               {"uidb_index_in", 100},
               {"uidb_index_out", 200}},
              {{"ifh", "0x1040"},
               {"name", "HundredGigE0/0/0/1"},
               {"im_type", "0x13"},
               {"np", 1},
               {"pm_type", 3},
               {"port", "0x000001"},
               {"bandwidth_kbps", 100000000},
               {"channel_id", 1}, // the chip its main-interface attachments go to
               {"uidb_index_in", 101},
               {"uidb_index_out", 201}},
              {{"ifh", "0x1100"},
               {"name", "HundredGigE0/0/0/0.10"},
               {"im_type", 25},
               {"np", 0},
               {"pm_type", 4},
               {"parent_ifh", "0x1000"},
               {"port", "0x000000"},
               {"bandwidth_kbps", 100000000},
               {"uidb_index_in", 110},
               {"uidb_index_out", 210}},
              {{"ifh", "0x4000"},
               {"name", "BVI1"},
               {"im_type", 78},
               {"np", 0},
               {"pm_type", 13},
               {"virtual", true},
               {"port_id", 1},
               {"port", "0x000000"},
               {"bandwidth_kbps", 10000000},
               {"uidb_index_in", 140},
               {"uidb_index_out", 240},
               {"uidb_nps", {0, 1}}},
              {{"ifh", "0x1200"},
               {"name", "iflx-1"},
               {"im_type", "0x13"},
               {"np", 0},
               {"pm_type", 6}, // a kind no attachment is made for
               {"port", "0x000000"}}}}};
}

json config()
{
    return {{"class_maps",
             {{"voice", {{"mode", "match-any"}, {"match", {"dscp ef"}}}},
              {"data", {{"mode", "match-any"}, {"match", {"dscp af11"}}}}}},
            {"policy_maps",
             {{"pm-flat",
               {{"classes",
                 {{{"class", "voice"}, {"actions", {"set dscp cs5"}}},
                  {{"class", "class-default"}, {"actions", {"set dscp 0"}}}}}}},
              {"pm-queue",
               {{"classes",
                 {{{"class", "voice"}, {"actions", {"priority level 1"}}},
                  {{"class", "data"}, {"actions", {"bandwidth 20 percent"}}},
                  {{"class", "class-default"}, {"actions", json::array()}}}}}},
              {"pm-pct",
               {{"classes",
                 {{{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}}}}},
            {"attachments", json::array()}};
}

class CapsBatchE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc("card", card());
        dir.write_doc("config", config());
    }
    // Starts the agent, brings the servers up and waits until it is in sync: after the
    // interface manager's end of replay (with checkpoints that may come before the servers).
    void start_in_sync(e2e::process &p, const char *in_sync = "After:Event 5 State 2")
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        for (const char *cat : {"events", "error"})
            ASSERT_EQ(p.request({{"cmd", "debug_set"},
                                 {"item", std::string("/debug/qos-ea/") + cat},
                                 {"on", true}})["ok"],
                      true);
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        wait_debug(p, in_sync);
    }
    json send(e2e::process &p, const json &records)
    {
        size_t before = p.request({{"cmd", "im_replies"}, {"im_cmd", 26}})["replies"].size();
        json ans = p.request({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", records}});
        EXPECT_EQ(ans["ok"], true) << ans.dump();
        return caps_replies(p, before + 1)[before];
    }
    json if_qos(e2e::process &p, const char *ifh, int dir)
    {
        return p.request({{"cmd", "if_qos_get"}, {"ifh", ifh}, {"dir", dir}});
    }
    e2e::runtime_dir dir;
};

TEST_F(CapsBatchE2e, MixedBatchGetsOneStatusPerRecordAndProgramsOnlyTheGoodOnes)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    json reply = send(p, {record("0x1000", 166, "pm-queue"), // attached
                          record("0x1040", 166, "no-such-policy"),
                          record("0x1040", 167, "pm-flat"),   // caps id of neither direction
                          record("0x9999", 165, "pm-flat"),   // interface the card does not know
                          record("0x1000", 165, "pm-flat")}); // attached
    ASSERT_EQ(reply["n"], 5);
    EXPECT_EQ(reply["ifhs"], json::array({0x1000, 0x1040, 0, 0x9999, 0x1000}));
    json st = reply["status"];
    EXPECT_EQ(st[0], 0) << reply.dump();
    EXPECT_EQ(st[1], 0x4ff00800u); // the download's "no such policy"
    EXPECT_EQ(st[2], QOS_EA_ERR_INVALID);
    EXPECT_NE(st[3], 0); // the interface query's own code, not an add on handle 0
    EXPECT_EQ(st[4], 0) << reply.dump();

    EXPECT_EQ(if_qos(p, "0x1000", 1)["found"], true);
    EXPECT_EQ(if_qos(p, "0x1000", 0)["found"], true);
    for (auto [ifh, d] : {std::pair{"0x1040", 1}, {"0x1040", 0}, {"0x9999", 0}})
        EXPECT_EQ(if_qos(p, ifh, d)["found"], false) << ifh;
    // Only the records that were attached hold a reference of their policy.
    json pols = p.request({{"cmd", "policy_map_show"}})["items"];
    EXPECT_EQ(pols["pm-queue"]["attached"], 1);
    EXPECT_EQ(pols["pm-flat"]["attached"], 1);

    // The same attachment again is answered done and changes nothing.
    reply = send(p, json::array({record("0x1000", 166, "pm-queue")}));
    EXPECT_EQ(reply["status"], json::array({0}));
    EXPECT_EQ(p.request({{"cmd", "policy_map_show"}})["items"]["pm-queue"]["attached"], 1);

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// Refusals after the download (the verifier's, an interface kind without attachments, the user
// overhead out of range) reach the reply with their own codes and give the policy back.
TEST_F(CapsBatchE2e, RefusalsAfterTheDownloadReachTheReplyAndReleaseThePolicy)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    json parent = record("0x1000", 166, "pm-pct");
    parent["hdr"]["attach_flags"] = 0x20; // a subscriber parent: no percentages at the root
    json overhead = record("0x1000", 165, "pm-flat");
    overhead["hdr"]["acct_type"] = 3;
    overhead["hdr"]["user_overhead"] = 49;
    json reply = send(p, {parent, record("0x1200", 165, "pm-flat"), overhead});
    ASSERT_EQ(reply["n"], 3);
    json st = reply["status"];
    EXPECT_NE(st[0], 0);
    EXPECT_NE(st[0], QOS_EA_ERR_INVALID);
    EXPECT_EQ(st[1], QOS_EA_ERR_INVALID);
    EXPECT_EQ(st[2], 0x4fd28e00u);
    json log = p.request({{"cmd", "log_read"}, {"channel", "debug"}});
    EXPECT_TRUE(has_line(log, "qos_ea_verify_policy() failed")) << log.dump();
    json pols = p.request({{"cmd", "policy_map_show"}})["items"];
    EXPECT_EQ(pols["pm-pct"]["attached"], 0);
    EXPECT_EQ(pols["pm-flat"]["attached"], 0);
    for (auto [ifh, d] : {std::pair{"0x1000", 1}, {"0x1000", 0}, {"0x1200", 0}})
        EXPECT_EQ(if_qos(p, ifh, d)["found"], false) << ifh;

    // The same record with the overhead in range is attached.
    overhead["hdr"]["user_overhead"] = 48;
    reply = send(p, json::array({overhead}));
    EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// Every model the attach programs, and the policy references, as one document.
json snapshot(e2e::process &p, const std::string &ifh)
{
    return e2e::model_snapshot(p, {{{ifh, "0x0", 0}, {ifh, "0x0", 1}}});
}

// One attachment of an interface kind for the sweep.
struct sweep_kind {
    const char *name;
    json record;
};

std::vector<sweep_kind> sweep_kinds()
{
    json sub = record("0x1100", 166, "pm-queue");
    sub["hdr"]["intf_type"] = 25;
    sub["hdr"]["parent_ifhandle"] = "0x1000";
    sub["hdr"]["parent_intf_type"] = 19;
    json bvi = record("0x4000", 165, "pm-flat");
    bvi["hdr"]["intf_type"] = 78;
    return {{"MainInterface", record("0x1000", 166, "pm-queue")},
            {"SubInterface", sub},
            {"NpVirtual", bvi}};
}

void PrintTo(const sweep_kind &k, std::ostream *os)
{
    *os << k.name;
}

class CapsBatchSweep : public CapsBatchE2e, public ::testing::WithParamInterface<sweep_kind>
{
};

// The invariant through the real batch: an attach that fails at any platform call leaves every
// model, the store and the policy references as they were.
TEST_P(CapsBatchSweep, AFailedAttachLeavesEveryModelAsBefore)
{
    const json &rec = GetParam().record;
    const std::string ifh = rec["ifh"].get<std::string>();
    const char *calls[] = {"ifh_2_channel_id",
                           "ifh_2_port_info",
                           "km_compile_policy_map",
                           "km_cm_program_policy",
                           "tsr_hal_wrapper_config_policy_in_tm",
                           "tsr_hal_wrapper_get_result",
                           "rvp_prm_srh_qos_intf_add",
                           "rvp_uidb_set_feature",
                           "rvp_uidb_set_feature_batch",
                           "chkpt_save"};
    {
        // Without a fault the attachment is made.
        e2e::runtime_dir fresh;
        fresh.write_doc("card", card());
        fresh.write_doc("config", config());
        e2e::process p(korvane_bin(), fresh);
        start_in_sync(p);
        json reply = send(p, json::array({rec}));
        EXPECT_EQ(reply["status"], json::array({0})) << reply.dump();
        EXPECT_EQ(if_qos(p, ifh.c_str(), rec["caps"] == 166 ? 1 : 0)["found"], true);
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    int failures_seen = 0;
    for (const char *call : calls) {
        for (int nth = 1; nth <= 4; nth++) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(nth));
            e2e::runtime_dir fresh; // the models and checkpoints outlive the agent
            fresh.write_doc("card", card());
            fresh.write_doc("config", config());
            e2e::process p(korvane_bin(), fresh);
            start_in_sync(p);
            json before = snapshot(p, ifh);
            // A plain failure code where the call takes one: a server-down code would leave the
            // cleanup to the server's return, on purpose.
            ASSERT_EQ(
                p.request({{"cmd", "fault"}, {"call", call}, {"nth", nth}, {"code", 22}})["ok"],
                true);
            json reply = send(p, json::array({rec}));
            uint32_t st = reply["status"][0].get<uint32_t>();
            bool failed = st != 0;
            if (failed) {
                failures_seen++;
                json after = snapshot(p, ifh);
                EXPECT_EQ(after, before) << "status " << st << ": " << json::diff(before, after);
            }
            ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
            EXPECT_EQ(p.wait_exit(), 0) << p.output();
            if (!failed)
                break; // the attach makes fewer such calls: later ones are never reached
        }
    }
    EXPECT_GT(failures_seen, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CapsBatchSweep, ::testing::ValuesIn(sweep_kinds()),
                         [](const ::testing::TestParamInfo<sweep_kind> &i) {
                             return std::string(i.param.name);
                         });

// The interface manager replays its attachments whenever the agent connects: on a fresh card
// (no checkpoint) they are attached as new, each once.
TEST_F(CapsBatchE2e, ReplayedAttachmentsWithoutACheckpointAreAttachedAsNew)
{
    json cfg = config();
    cfg["attachments"] = {record("0x1000", 166, "pm-queue"), record("0x1000", 165, "pm-flat")};
    dir.write_doc("config", cfg);
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    json reply = caps_replies(p, 1)[0];
    EXPECT_EQ(reply["status"], json::array({0, 0})) << reply.dump();
    EXPECT_EQ(if_qos(p, "0x1000", 1)["found"], true);
    EXPECT_EQ(if_qos(p, "0x1000", 0)["found"], true);
    json snap = snapshot(p, "0x1000");
    EXPECT_FALSE(snap["hal_tm"]["model"]["tm_keys"].empty());
    EXPECT_EQ(snap["attached"]["pm-queue"], 1);
    EXPECT_EQ(snap["attached"]["pm-flat"], 1);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// While a server is down the gate refuses every record with 0x4fe10400 and nothing is
// downloaded; once it is back the same batch is attached.
TEST_F(CapsBatchE2e, ServerDownGateRefusesTheBatchUntilTheServerIsBack)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    drain_debug(p);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "down"}})["ok"], true);
    wait_debug(p, "After:Event 4");
    json batch = {record("0x1000", 166, "pm-queue"), record("0x1000", 165, "pm-flat")};
    json reply = send(p, batch);
    EXPECT_EQ(reply["status"], json::array({QOS_EA_ERR_INVALID, QOS_EA_ERR_INVALID}));
    EXPECT_EQ(p.request({{"cmd", "policy_map_show"}})["items"]["pm-queue"]["attached"], 0);
    EXPECT_EQ(if_qos(p, "0x1000", 1)["found"], false);

    drain_debug(p);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    wait_debug(p, "After:Event 3");
    reply = send(p, batch);
    EXPECT_EQ(reply["status"], json::array({0, 0})) << reply.dump();
    EXPECT_EQ(if_qos(p, "0x1000", 1)["found"], true);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A restart keeps every attachment: the agent killed and started again on the same runtime
// directory restores its records from the checkpoints, and the interface manager's replay of the
// same attachments answers each one done with every model and record as before; detached then,
// they leave nothing.
TEST_F(CapsBatchE2e, ARestartKeepsEveryAttachmentWithTheModelsUnchanged)
{
    json sub = record("0x1100", 166, "pm-queue");
    sub["hdr"]["intf_type"] = 25;
    sub["hdr"]["parent_ifhandle"] = "0x1000";
    sub["hdr"]["parent_intf_type"] = 19;
    json bvi = record("0x4000", 165, "pm-flat");
    bvi["hdr"]["intf_type"] = 78;
    json cfg = config();
    cfg["attachments"] = {record("0x1040", 166, "pm-queue"), record("0x1040", 165, "pm-flat"), sub,
                          bvi};
    dir.write_doc("config", cfg);
    const char *ifhs[] = {"0x1040", "0x1100", "0x4000"};
    auto state = [&](e2e::process &p) {
        json s;
        for (const char *ifh : ifhs)
            s[ifh] = snapshot(p, ifh);
        return s;
    };
    json empty; // the same card without attachments
    {
        e2e::runtime_dir fresh;
        fresh.write_doc("card", card());
        fresh.write_doc("config", config());
        e2e::process p(korvane_bin(), fresh);
        start_in_sync(p);
        empty = state(p);
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    json before;
    {
        e2e::process p(korvane_bin(), dir);
        start_in_sync(p); // the replay answered and swept
        json reply = caps_replies(p, 1)[0];
        ASSERT_EQ(reply["status"], json::array({0, 0, 0, 0})) << reply.dump();
        before = state(p);
        EXPECT_FALSE(before["0x1040"]["hal_tm"]["model"]["tm_keys"].empty());
        ASSERT_TRUE(p.kill(SIGKILL));
        p.wait_exit();
    }
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p, "State 2 prm 1 1 1");
    json reply = caps_replies(p, 1)[0];
    EXPECT_EQ(reply["status"], json::array({0, 0, 0, 0})) << reply.dump();
    json after = state(p);
    EXPECT_EQ(after, before) << json::diff(before, after);

    // The restored attachments are detached as any others: nothing of them is left.
    json removes = json::array();
    for (const json &a : cfg["attachments"])
        removes.push_back({{"ifh", a["ifh"]}, {"caps", a["caps"]}});
    ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", 27}, {"records", removes}})["ok"], true);
    json removed = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 27}},
                        [](const json &a) { return !a["replies"].empty(); })["replies"][0];
    EXPECT_EQ(removed["status"], json::array({0, 0, 0, 0})) << removed.dump();
    json gone = state(p);
    EXPECT_EQ(gone, empty) << json::diff(empty, gone);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(CapsBatchE2e, AFailedBatchAllocationIsAnsweredNoMemoryForEveryRecord)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", "caps_batch_alloc"}, {"mode", "once"}})["ok"],
              true);
    json reply = send(p, {record("0x1000", 166, "pm-queue"), record("0x1040", 165, "pm-flat")});
    EXPECT_EQ(reply["ifhs"], json::array({0x1000, 0x1040}));
    EXPECT_EQ(reply["status"], json::array({12, 12}));
    EXPECT_EQ(if_qos(p, "0x1000", 1)["found"], false);
    EXPECT_EQ(p.request({{"cmd", "policy_map_show"}})["items"]["pm-queue"]["attached"], 0);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace caps_batch_test_local
} // namespace
