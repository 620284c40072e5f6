// What an operator reads from the real agent: the readiness query before and after the servers
// come up, the interface manager's answer to a batch sent too early, and the names and sentences
// of refusals in replies and logs (korvctl's lookup: tests/platform/korvctl_test.cpp).
#include <string>

#include <gtest/gtest.h>

#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"

namespace
{

using e2e::has_line;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

json caps_record(const std::string &ifh, int caps, const char *policy)
{
    return {{"ifh", ifh}, {"caps", caps}, {"hdr", {{"policy_name", policy}}}};
}

class OperatorTextsE2e : public ::testing::Test
{
  protected:
    // The demo's line card and policies, without attachments for the replay to make.
    void SetUp() override
    {
        json card = e2e::demo_doc("card.json");
        json config = e2e::demo_doc("config.json");
        config["attachments"] = json::array();
        dir.write_doc("card", card);
        dir.write_doc("config", config);
        port = card["interfaces"][0]["ifh"].get<std::string>();
        policy = config["policy_maps"].begin().key();
    }
    std::string port, policy;
    json ready(e2e::process &p) { return p.request({{"cmd", "ready"}}); }
    e2e::runtime_dir dir;
};

TEST_F(OperatorTextsE2e, ReadinessNamesWhatTheAgentWaitsForAndAnEarlyBatchSaysWhy)
{
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    json r = ready(p);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["program"], "korvane");
    EXPECT_EQ(r["ready"], false);
    EXPECT_EQ(r["state"], "Initializing");
    EXPECT_EQ(r["servers"], json({{"prm", false}, {"uidb", false}, {"np", true}}));
    EXPECT_EQ(r["im_registered"], false);
    EXPECT_EQ(r["replay_done"], false);
    EXPECT_EQ(r["waiting_for"], json({"the UIDB server", "the resource manager"}));

    // Nothing takes a batch yet: the answer says why and what to do, not "unknown command".
    json sent = p.request(
        {{"cmd", "im_send"}, {"im_cmd", 26}, {"records", {caps_record("0x1000", 165, "pm-flat")}}});
    EXPECT_EQ(sent["ok"], false);
    std::string why = sent.value("error", "");
    for (const char *part : {"the interface manager has no client registered yet",
                             "korvane waits for the UIDB server, the resource manager",
                             "`korvctl korvane ready`", "uidb_server", "prm_server"})
        EXPECT_NE(why.find(part), std::string::npos) << part << " missing in: " << why;

    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    r = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["servers"]["uidb"] == true; });
    EXPECT_EQ(r["waiting_for"], json({"the resource manager"}));
    EXPECT_EQ(r["ready"], false);

    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    r = poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    EXPECT_EQ(r["state"], "In sync");
    EXPECT_EQ(r["im_registered"], true);
    EXPECT_EQ(r["replay_done"], true);
    EXPECT_EQ(r["waiting_for"], json::array());

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

TEST_F(OperatorTextsE2e, RepliesAndLogsNameEachRefusalFromOneTable)
{
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(
        p.request({{"cmd", "debug_set"}, {"item", "/debug/qos-ea/error"}, {"on", true}})["ok"],
        true);
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });

    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 26},
                         {"records",
                          {caps_record(port, 166, "no-such-policy"),
                           caps_record("0x9999", 165, policy.c_str())}}})["ok"],
              true);
    json replies = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}}, [](const json &a) {
        return !a["replies"].empty() && a["replies"].back()["n"] == 2;
    })["replies"];
    json reply = replies.back();
    EXPECT_EQ(reply["status"], json({0x4ff00800u, 2u})) << reply.dump();
    EXPECT_EQ(reply["status_text"][0],
              "QOS_CLIENT_ERR_NO_POLICY (0x4ff00800): no policy map of that name is configured "
              "(policy_map_show lists them)");
    EXPECT_EQ(reply["status_text"][1].get<std::string>().rfind(
                  "QOS_RC_NOT_FOUND (0x00000002): not found: no such interface", 0),
              0u)
        << reply["status_text"][1];
    // The log prints the same sentence for the refusal.
    wait_debug(p, "with error: no policy map of that name is configured");

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

} // namespace
