// korvane as a real process: started in a fresh runtime directory, its servers brought up and
// down through the control socket, its interface-manager traffic read from the stand-in.
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using e2e::poll;
using e2e::wait_debug;
using plat::json;

// The agent is built next to the placeholder: <build>/agent/korvane.
std::string korvane_bin()
{
    std::string bin = PELLUM_BIN;
    return bin.substr(0, bin.rfind("/placeholder/")) + "/agent/korvane";
}

// Waits until the stand-in holds `count` replies; returns them.
json wait_replies(e2e::process &p, size_t count)
{
    return poll(p, {{"cmd", "im_replies"}},
                [&](const json &ans) { return ans["replies"].size() >= count; })["replies"];
}

json server(e2e::process &p, const char *name, const char *state)
{
    return p.request({{"cmd", std::string(name) + "_server"}, {"state", state}});
}

class KorvaneE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir.write_doc(
            "config",
            {{"attachments",
              {{{"ifh", "0x1000"}, {"caps", 165}, {"hdr", {{"policy_name", "pm-in"}}}}}}});
    }
    // Starts the agent, brings both servers up and waits for the end of the replay (In sync).
    void start_in_sync(e2e::process &p)
    {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        for (const char *cat : {"events", "error"})
            ASSERT_EQ(p.request({{"cmd", "debug_set"},
                                 {"item", std::string("/debug/qos-ea/") + cat},
                                 {"on", true}})["ok"],
                      true);
        ASSERT_EQ(server(p, "uidb", "up")["ok"], true);
        ASSERT_EQ(server(p, "prm", "up")["ok"], true);
        wait_debug(p, "After:Event 5 State 2");
    }
    e2e::runtime_dir dir;
};

TEST_F(KorvaneE2e, ConnectsOnceServersAreUpAndAnswersTheReplayAndRequests)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    json replies = wait_replies(p, 1);
    ASSERT_EQ(replies[0]["cmd"], 26);
    EXPECT_EQ(replies[0]["ifhs"], json::array({0x1000}));
    // The card names no interface 0x1000: the record is refused with the interface query's code.
    EXPECT_EQ(replies[0]["status"], json::array({2}));

    json req = {
        {"cmd", "im_send"},
        {"im_cmd", 30},
        {"records",
         {{{"ifh", "0x1000"}, {"caps", 165}, {"dpc_type", 0}, {"dpc_params", "00010203"}},
          {{"ifh", "0x2000"}, {"caps", 166}, {"dpc_type", 0}, {"dpc_params", "00010203"}}}}};
    ASSERT_EQ(p.request(req)["ok"], true);
    replies = wait_replies(p, 2);
    EXPECT_EQ(replies[1]["cmd"], 30);
    EXPECT_EQ(replies[1]["n"], 2);
    EXPECT_EQ(replies[1]["ifhs"], json::array({0x1000, 0x2000}));

    // A request without parameters is answered as refused rather than dropped.
    req["records"] = {{{"ifh", "0x3000"}, {"caps", 165}, {"dpc_type", 0}}};
    ASSERT_EQ(p.request(req)["ok"], true);
    replies = wait_replies(p, 3);
    EXPECT_EQ(replies[2]["status"], json::array({QOS_EA_ERR_INVALID}));

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(KorvaneE2e, CapsWorkWaitsWhileAServerIsDownAndRunsWhenItReturns)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    // A record as a caps add would leave it (the attach work makes them; the store's driver
    // command stands in for it here).
    ASSERT_EQ(p.request({{"cmd", "if_qos_add"}, {"ifh", "0x1000"}, {"dir", 0}})["ok"], true);
    ASSERT_EQ(server(p, "uidb", "down")["ok"], true);
    wait_debug(p, "After:Event 4 State 3");

    // While out of sync a caps add is refused and the caps remove is queued, answered 0.
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 26},
                         {"records", {{{"ifh", "0x1100"}, {"caps", 165}}}}})["ok"],
              true);
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 27},
                         {"records", {{{"ifh", "0x1000"}, {"caps", 165}}}}})["ok"],
              true);
    json replies = wait_replies(p, 3);
    EXPECT_EQ(replies[1]["cmd"], 26);
    EXPECT_EQ(replies[1]["status"], json::array({QOS_EA_ERR_INVALID}));
    EXPECT_EQ(replies[2]["cmd"], 27);
    EXPECT_EQ(replies[2]["status"], json::array({0}));
    json rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1000"}, {"dir", 0}});
    ASSERT_EQ(rec["found"], true);
    EXPECT_EQ(rec["flags"].get<uint32_t>() & 0x10, 0x10u) << "the removal is queued";

    // The server returns: the queued removal runs and the list is empty again.
    ASSERT_EQ(server(p, "uidb", "up")["ok"], true);
    wait_debug(p, "After:Event 3 State 2");
    wait_debug(p, "processing deferlist size 1");
    wait_debug(p, "processed deferlist size 1 0");
    rec = p.request({{"cmd", "if_qos_get"}, {"ifh", "0x1000"}, {"dir", 0}});
    EXPECT_EQ(rec["flags"].get<uint32_t>() & 0x10, 0u);

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(KorvaneE2e, ConnectionLossReturnsToInitializingAndReplaysAgain)
{
    e2e::process p(korvane_bin(), dir);
    start_in_sync(p);
    wait_replies(p, 1);
    ASSERT_EQ(p.request({{"cmd", "im_conn"}, {"event", "close"}})["ok"], true);
    wait_debug(p, "After:Event 7 State 1");
    // The connection reopens by itself; the interface manager replays its attachments again.
    wait_replies(p, 2);
    wait_debug(p, "Connection opened to im");
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct start_fault {
    const char *call;
    const char *text;
};

class KorvaneStartFault : public ::testing::TestWithParam<start_fault>
{
};

TEST_P(KorvaneStartFault, FailingStartUpStepExitsOneWithItsMessage)
{
    e2e::runtime_dir dir;
    e2e::spawn_options opts;
    opts.env.push_back({"KORV_FAULTS", std::string(GetParam().call) + ":once"});
    e2e::process p(korvane_bin(), dir, opts);
    EXPECT_EQ(p.wait_exit(), 1) << p.output();
    std::string syslog = read_file(dir.path() + "/log/syslog.log");
    EXPECT_NE(syslog.find("QOS_EA_INIT"), std::string::npos) << syslog;
    EXPECT_NE(syslog.find(std::string("QoS EA initialization ") + GetParam().text),
              std::string::npos)
        << syslog;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KorvaneStartFault,
    ::testing::Values(start_fault{"event_manager_create", "event_manager_create failed"},
                      start_fault{"sysmgr_proc_ready", "sysmgr_proc_ready failed"},
                      start_fault{"qos_client_lib_init", "qos_client_lib_init failed"},
                      start_fault{"km_init_v2", "km_init failed"},
                      start_fault{"qosrm_init", "qosrm_init failed"}),
    [](const auto &info) { return std::string(info.param.call); });

TEST(KorvaneE2eStart, AFailingUidbConnectionOnlyLogs)
{
    e2e::runtime_dir dir;
    e2e::spawn_options opts;
    opts.env.push_back({"KORV_FAULTS", "rvp_uidb_mgr_open:once"});
    e2e::process p(korvane_bin(), dir, opts);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    std::string syslog = read_file(dir.path() + "/log/syslog.log");
    EXPECT_NE(syslog.find("UIDB_INIT failed retry will happen in background"), std::string::npos)
        << syslog;
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The agent does not come up on a line-card description it cannot read, nor next to a running
// agent on the same card.
TEST(KorvaneE2eStart, RefusesABadCardAndASecondAgent)
{
    e2e::runtime_dir dir;
    std::ofstream(dir.path() + "/config.json") << "{\"sysdb\": {\"/cfg/a\": 1,}}";
    e2e::process bad(korvane_bin(), dir);
    EXPECT_EQ(bad.wait_exit(), 1);
    EXPECT_NE(bad.output().find(dir.path() + "/config.json: parse error at line 1"),
              std::string::npos)
        << bad.output();

    dir.write_doc("config", json::object());
    e2e::process first(korvane_bin(), dir);
    ASSERT_TRUE(first.wait_ready()) << first.output();
    e2e::process second(korvane_bin(), dir);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.output().find("another korvane (pid " + std::to_string(first.pid())),
              std::string::npos)
        << second.output();
    EXPECT_EQ(first.request({{"cmd", "ping"}})["pid"], first.pid());
}

} // namespace
