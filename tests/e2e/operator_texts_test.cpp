// What an operator reads from the real agent: the readiness query before and after the servers
// come up, the interface manager's answer to a batch sent too early, the names and sentences
// of refusals in replies, logs and trace records (korvctl's lookup:
// tests/platform/korvctl_test.cpp), the words of an inconsistency, and the class and values of a
// refused policy.
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <utility>

#include <gtest/gtest.h>

#include "common/result_text.h"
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

// The standard output and error of "korvctl ARGS".
std::string korvctl(const std::string &args)
{
    std::string out;
    if (FILE *f = popen((std::string(KORVCTL_BIN) + " " + args + " 2>&1").c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, f))
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

// "korvctl ARGS": its exit code and its standard output and error together.
std::pair<int, std::string> korvctl_run(const std::string &args)
{
    std::string out;
    int status = -1;
    if (FILE *f = popen((std::string(KORVCTL_BIN) + " " + args + " 2>&1").c_str(), "r")) {
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, f))
            out.append(buf, n);
        status = pclose(f);
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string syslog_text(e2e::process &p)
{
    json log = p.request({{"cmd", "log_read"}, {"channel", "syslog"}});
    std::string text;
    for (const json &l : log["lines"])
        text += l.get<std::string>() + "\n";
    return text;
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
    // korvctl prints the error trace buffer with its records named: the state machine's steps
    // up to "In sync" (event 5, state 2), each stamped with its time.
    std::string traces = korvctl("-d " + dir.path() + " korvane trace err");
    EXPECT_NE(traces.find(" 0x00100002 TP_SM_AFTER event=0x5 state=0x2 prm_up=0x1 uidb_up=0x1 "
                          "np_up=0x1 iir_eor=0x0\n"),
              std::string::npos)
        << traces;
    EXPECT_TRUE(
        std::regex_search(traces, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
                                             "\\.\\d{3}Z #1 0x00100001 TP_SM_BEFORE event=")))
        << traces;

    // A refused attach is one record of one point, its words named and its code with the name
    // the replies use: a subscriber's policy with no parent to hang from.
    json sub = caps_record("0x5001", 166, "edge-parent");
    sub["hdr"]["intf_type"] = 65;
    ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", {sub}}})["ok"], true);
    poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}}, [](const json &a) {
        return !a["replies"].empty() && a["replies"].back()["ifhs"] == json({0x5001});
    });
    traces = korvctl("-d " + dir.path() + " korvane trace err");
    EXPECT_NE(traces.find(" 0x00903501 TR_CAPS_ADD_FAILED kind=0x5 "
                          "rc=0x4fe10400(QOS_EA_ERR_INVALID) ifh=0x5001 dir=0x1\n"),
              std::string::npos)
        << traces;

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// The port's speed falls below the shaper its policy puts on it: the policy no longer resolves
// and the shaper no longer fits. The system log names the show command that exists and the class
// and rates of the refusal, its codes are looked up by korvctl, and the shows say in words what
// is wrong.
TEST_F(OperatorTextsE2e, AnInconsistencyIsToldInWordsWithItsRates)
{
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    // port-parent shapes HundredGigE0/0/0/1 at 500 Mbps; the port then runs at 100 Mbps.
    json att = e2e::attachment("0x1040", 166, "port-parent", 0x13);
    ASSERT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", {att}}})["ok"], true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1040"}, {"dir", 1}},
         [](const json &a) { return a["found"] == true; });
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", "0x1040"}, {"kbps", 100000}})["ok"], true);
    json rec = poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1040"}, {"dir", 1}},
                    [](const json &a) { return a["show_err_flag"] != 0; });
    EXPECT_EQ(rec["show_err_flag"], 0x10800) << rec.dump(); // resolution, port shaper

    std::string log = syslog_text(p);
    for (const char *part :
         {"QOS_EA_VERIFY FAILED sev 6 code 0x0c430001: QoS policy verification failed: Policy: "
          "port-parent Class: class-default: shape 500 Mbps above the parent's 100 Mbps (the "
          "interface's bandwidth): ",
          "QOS_EA_MODIFY FAILED sev 4 code 0x0c430002: inconsistency detected due to ANCP or "
          "Bandwidth or class-map modification. Run `korvctl korvane show inconsistency` for the "
          "interfaces and the reasons.  PORT SHAPER"})
        EXPECT_NE(log.find(part), std::string::npos) << part << " missing in:\n" << log;
    EXPECT_EQ(korvctl("-e 0x0c430001 0x0c430002"),
              "0x0c430001 QOS_EA_VERIFY: " + std::string(qos_rc_text(0x0c430001)) +
                  "\n0x0c430002 QOS_EA_MODIFY: " + qos_rc_text(0x0c430002) + "\n");

    std::string at = "-d " + dir.path() + " korvane show ";
    std::string listed = korvctl(at + "inconsistency");
    for (const char *line :
         {"\nport shaper above the port speed:  ",
          "\nHundredGigE0/0/0/1 output, policy port-parent:\n",
          "\n  rate resolution failed after a bandwidth change (interface, port shaper or bundle): "
          "ERR_SHAPE_ABOVE_PARENT (0x4fe92c00): ",
          "\n  port shaper 500 Mbps above the port speed 100 Mbps\n"})
        EXPECT_NE(listed.find(line), std::string::npos) << line << " missing in:\n" << listed;
    // The classes no longer resolve against the port: the show says what it can and why the
    // rest is refused.
    std::string shown = korvctl(at + "interface HundredGigE0/0/0/1 output");
    EXPECT_NE(shown.find("interface HundredGigE0/0/0/1 (0x1040) output: policy port-parent\n"
                         "  bandwidth 100 Mbps, programmed 500 Mbps, inconsistent:\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("    port shaper 500 Mbps above the port speed 100 Mbps\n"
                         "  classes not shown: the agent refused them: ERR_SHAPE_ABOVE_PARENT"),
              std::string::npos)
        << shown;

    // Fast enough again: consistent, and the shows say so.
    ASSERT_EQ(p.request({{"cmd", "im_attr_bw"}, {"ifh", "0x1040"}, {"kbps", 100000000}})["ok"],
              true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1040"}, {"dir", 1}},
         [](const json &a) { return a["show_err_flag"] == 0; });
    EXPECT_EQ(korvctl(at + "inconsistency"), "inconsistencies:  none\n");

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// A policy refused for its rates or its size: the reply carries the code, the system log the
// class and the values compared.
// Each refusal of an attachment is written to the system log once, with the interface, the
// direction and the policy attached, then the policy and class it concerns and the values or the
// rule it failed, in the configuration's words: a rate above its parent's, WRED thresholds the
// wrong way round, an action a subscriber cannot take, a policy beside its parent's in one
// direction, a policer that marks two fields, a policy that is not configured. `show interface`
// names the last refusal of the interface and direction until an attach there succeeds or the
// attachment is removed.
TEST_F(OperatorTextsE2e, ARefusedPolicyIsLoggedWithItsClassAndValues)
{
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    auto classes = [](std::initializer_list<std::pair<const char *, json>> list) {
        json out = json::array();
        for (const auto &[cls, actions] : list)
            out.push_back({{"class", cls}, {"actions", actions}});
        return json{{"classes", out}};
    };
    const std::pair<const char *, json> policies[] = {
        {"fast-child",
         classes({{"video", {"shape average 600 mbps"}}, {"class-default", json::array()}})},
        {"slow-parent",
         classes({{"class-default", {"shape average 500 mbps", "service-policy fast-child"}}})},
        {"wred-child",
         classes(
             {{"video", {"bandwidth 10 percent", "random-detect default 20000 bytes 10000 bytes"}},
              {"class-default", json::array()}})},
        {"wred-parent",
         classes({{"class-default", {"shape average 100 mbps", "service-policy wred-child"}}})},
        {"sub-percent", classes({{"class-default", {"bandwidth 30 percent"}}})},
        {"marks-two-types", classes({{"class-default",
                                      {{{"police",
                                         {{"rate", "50 mbps"},
                                          {"conform-action", {"set dscp 10"}},
                                          {"exceed-action", {"set cos 2"}}}}}}}})},
    };
    for (const auto &[name, def] : policies)
        ASSERT_EQ(p.request({{"cmd", "policy_map_set"}, {"name", name}, {"def", def}})["ok"], true)
            << name;
    json subscriber = e2e::attachment("0x5001", 166, "sub-percent", 65, 0x1100, 25);
    struct refusal {
        json attachment;
        const char *shown; // the interface and direction, as `show interface` takes them
        uint32_t status;
        const char *logged;
    } refusals[] = {
        {e2e::attachment("0x1000", 166, "slow-parent", 0x13), "HundredGigE0/0/0/0 output",
         0x4fe92c00,
         "Policy: slow-parent on HundredGigE0/0/0/0 output: Policy: fast-child Class: video: shape "
         "600 Mbps above the "
         "parent's 500 Mbps (the shape of class class-default of policy slow-parent): "},
        {e2e::attachment("0x1040", 166, "wred-parent", 0x13), "HundredGigE0/0/0/1 output",
         0x4fdf3600,
         "Policy: wred-parent on HundredGigE0/0/0/1 output: Policy: wred-child Class: video: "
         "random-detect default curve: minimum threshold 20,000 bytes above the maximum 10,000 "
         "bytes: WRED minimum threshold above its maximum"},
        {subscriber, "subscriber-1 output", 0x4fdf5400,
         "Policy: sub-percent on subscriber-1 output: Class: class-default: bandwidth (action 9) "
         "refused: percent or time-based units without a parent rate"},
        {e2e::attachment("0x1110", 165, "mark-in", 25, 0x1000, 0x13), "HundredGigE0/0/0/0.20 input",
         0x4fe17c00,
         "Policy: mark-in on HundredGigE0/0/0/0.20 input: its parent interface "
         "HundredGigE0/0/0/0 carries policy mark-in in this direction: policy binding refused"},
        {e2e::attachment("0x1040", 165, "marks-two-types", 0x13), "HundredGigE0/0/0/1 input",
         0x4fad3c00,
         "Policy: marks-two-types on HundredGigE0/0/0/1 input: Class: class-default: policer: "
         "conform action sets dscp, exceed action sets cos, violate action sets cos: a policer's "
         "exceed or violate action "
         "marks another type than its conform action"},
        {e2e::attachment("0x1040", 166, "no-such-policy", 0x13), "HundredGigE0/0/0/1 output",
         0x4ff00800,
         "Policy: no-such-policy on HundredGigE0/0/0/1 output: refused with "
         "QOS_CLIENT_ERR_NO_POLICY (0x4ff00800): no policy map of that name is configured"},
    };
    const std::string at = "-d " + dir.path() + " korvane show interface ";
    // The parent of the last: an ingress policy on the port.
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 26},
                         {"records", {e2e::attachment("0x1000", 165, "mark-in", 0x13)}}})["ok"],
              true);
    size_t replies = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}},
                          [](const json &a) { return !a["replies"].empty(); })["replies"]
                         .size();
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.logged);
        ASSERT_EQ(
            p.request({{"cmd", "im_send"}, {"im_cmd", 26}, {"records", {r.attachment}}})["ok"],
            true);
        replies++;
        json reply = poll(p, {{"cmd", "im_replies"}, {"im_cmd", 26}},
                          [&](const json &a) { return a["replies"].size() == replies; })["replies"]
                         .back();
        EXPECT_EQ(reply["status"], json({r.status})) << reply.dump();
        std::string log = syslog_text(p);
        const std::string line = std::string("QOS_EA_VERIFY FAILED sev 6 code 0x0c430001: QoS "
                                             "policy verification failed: ") +
                                 r.logged;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // Once: the words of the verification or the programming are not written again bare.
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
        std::string shown = korvctl(at + r.shown);
        EXPECT_NE(shown.find(": the last attach was refused: " + std::string(r.logged)),
                  std::string::npos)
            << shown;
    }
    // Without a direction: the direction without a policy, with its last refusal.
    std::string both = korvctl(at + "HundredGigE0/0/0/0");
    EXPECT_NE(
        both.find(
            "interface HundredGigE0/0/0/0 (0x1000) output: no policy\n  last refusal: "
            "Policy: slow-parent on HundredGigE0/0/0/0 output: Policy: fast-child Class: video: "),
        std::string::npos)
        << both;
    // An attach that succeeds clears it; so does the removal of the attachment.
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 26},
                         {"records", {e2e::attachment("0x1040", 166, "port-parent", 0x13)}}})["ok"],
              true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1040"}, {"dir", 1}},
         [](const json &a) { return a["found"] == true; });
    EXPECT_EQ(korvctl(at + "HundredGigE0/0/0/1 output").find("refus"), std::string::npos);
    size_t removed = p.request({{"cmd", "im_replies"}, {"im_cmd", 27}})["replies"].size();
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 27},
                         {"records", {{{"ifh", "0x1000"}, {"caps", 166}}}}})["ok"],
              true);
    poll(p, {{"cmd", "im_replies"}, {"im_cmd", 27}},
         [&](const json &a) { return a["replies"].size() > removed; });
    EXPECT_EQ(korvctl(at + "HundredGigE0/0/0/0 output"),
              "korvctl: no output policy on interface HundredGigE0/0/0/0\n");

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// An edit of a child policy refused on an interface its parent is attached to: the answer names
// the policy attached, and the class of the child and the rates compared, with their units.
TEST_F(OperatorTextsE2e, ARefusedEditNamesTheClassAndTheRates)
{
    e2e::process p(KORVANE_BIN, dir);
    ASSERT_TRUE(p.wait_ready()) << p.output();
    ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
    ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
    poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["ready"] == true; });
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", 26},
                         {"records",
                          {e2e::attachment("0x1100", 166, "sub-parent", 25, 0x1000, 0x13)}}})["ok"],
              true);
    poll(p, {{"cmd", "if_qos_get"}, {"ifh", "0x1100"}, {"dir", 1}},
         [](const json &a) { return a["found"] == true; });
    json child = p.request({{"cmd", "policy_map_show"}, {"name", "queuing-child"}});
    json def = child["items"]["queuing-child"]["def"];
    ASSERT_TRUE(def.contains("classes")) << child.dump();
    for (json &c : def["classes"])
        if (c["class"] == "video")
            c["actions"] = {"bandwidth 250 percent"};
    json edit = p.request({{"cmd", "policy_map_set"}, {"name", "queuing-child"}, {"def", def}});
    EXPECT_EQ(edit["ok"], false) << edit.dump();
    EXPECT_EQ(edit.value("error", ""),
              "policy_map_set: policy_maps.queuing-child: Policy sub-parent: bandwidth above the "
              "parent's rate: Policy: queuing-child Class: video: bandwidth 500 Mbps (250 percent) "
              "above the parent's 200 Mbps (the shape of class class-default of policy "
              "sub-parent)")
        << edit.dump();

    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// config.json written on disk while the agent runs on the policies it read: a file that does not
// hold together (a child policy's name mistyped) is said at once on standard error, in the system
// log and by `ready`, which stays ready; at the next start the refusal of each attachment names
// the entry that refused it.
TEST_F(OperatorTextsE2e, AConfigFileThatStopsHoldingTogetherIsSaidAtOnce)
{
    json config = dir.read_doc("config");
    config["attachments"] = json::array({e2e::attachment("0x1040", 166, "port-parent", 0x13)});
    dir.write_doc("config", config);
    json typo = config;
    typo["policy_maps"]["port-parent"]["classes"][0]["actions"][1] = "service-policy queuing-chld";
    const std::string error =
        "config.json: policy_maps.port-parent.class class-default: unknown child policy "
        "\"queuing-chld\"";
    auto up = [&](e2e::process &p) {
        ASSERT_TRUE(p.wait_ready()) << p.output();
        ASSERT_EQ(p.request({{"cmd", "uidb_server"}, {"state", "up"}})["ok"], true);
        ASSERT_EQ(p.request({{"cmd", "prm_server"}, {"state", "up"}})["ok"], true);
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a["replay_done"] == true; });
    };
    {
        e2e::process p(KORVANE_BIN, dir);
        up(p);
        ASSERT_EQ(p.request({{"cmd", "ready"}})["ready"], true);
        dir.write_doc("config", typo);
        json r = poll(p, {{"cmd", "ready"}},
                      [](const json &a) { return a.contains("config_file_error"); });
        EXPECT_EQ(r["ready"], true) << r.dump(); // the policies in effect still hold
        EXPECT_EQ(r["config_file_error"], error) << r.dump();
        EXPECT_EQ(korvctl("-d " + dir.path() + " korvane ready 2>&1 >/dev/null; echo \"exit $?\""),
                  "korvctl: warning: config.json on disk does not hold together: " + error +
                      "; a start on it refuses every attachment until it is corrected\nexit 0\n");
        EXPECT_NE(p.output().find("korvane: config.json on disk does not hold together: " + error +
                                  "; the policies read before stay in effect"),
                  std::string::npos)
            << p.output();
        EXPECT_NE(syslog_text(p).find("config.json on disk does not hold together: " + error),
                  std::string::npos);
        // Corrected on disk: said too, and `ready` no longer warns.
        dir.write_doc("config", config);
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return !a.contains("config_file_error"); });
        EXPECT_NE(p.output().find("korvane: config.json on disk holds together again\n"),
                  std::string::npos)
            << p.output();
        dir.write_doc("config", typo);
        poll(p, {{"cmd", "ready"}}, [](const json &a) { return a.contains("config_file_error"); });
        ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
        EXPECT_EQ(p.wait_exit(), 0) << p.output();
    }
    e2e::process p(KORVANE_BIN, dir);
    up(p);
    EXPECT_NE(p.output().find("korvane: " + error + "\n"), std::string::npos) << p.output();
    EXPECT_NE(syslog_text(p).find("QoS policy verification failed: Policy: port-parent on "
                                  "HundredGigE0/0/0/1 output: refused with QOS_CLIENT_ERR_CONFIG "
                                  "(0x4ff00c00): " +
                                  error + ": "),
              std::string::npos)
        << syslog_text(p);
    ASSERT_EQ(p.request({{"cmd", "stop"}})["ok"], true);
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
}

// korvctl's show, clear and traffic without an agent say that none runs and exit 2, as every
// other request does, and without a card to look a name up on (a runtime directory mistyped)
// say that, not that the card lacks the name; a word a sub-command does not take is named with the
// words it takes, and only that sub-command's usage follows, with no request sent.
TEST_F(OperatorTextsE2e, KorvctlNamesAMissingAgentAndAWrongWord)
{
    std::string at = "-d " + dir.path() + " korvane ";
    for (const char *args : {"show summary queue", "show interface HundredGigE0/0/0/1",
                             "clear HundredGigE0/0/0/1", "traffic HundredGigE0/0/0/1 video 10"}) {
        auto [code, out] = korvctl_run(at + args);
        EXPECT_EQ(code, 2) << args << ": " << out;
        EXPECT_EQ(
            out.rfind("korvctl: no korvane is running on the runtime directory " + dir.path(), 0),
            0u)
            << args << ": " << out;
    }
    // A runtime directory mistyped: no card to look a name up on, and no agent either.
    const std::string nowhere = dir.path() + "/nowhere";
    for (const char *args : {"show summary queue HundredGigE0/0/0/1",
                             "show interface HundredGigE0/0/0/1", "show bundle HundredGigE0/0/0/1",
                             "clear HundredGigE0/0/0/1", "traffic HundredGigE0/0/0/1 video 10"}) {
        auto [code, out] = korvctl_run("-d " + nowhere + " korvane " + args);
        EXPECT_EQ(code, 2) << args << ": " << out;
        EXPECT_EQ(
            out.rfind("korvctl: no korvane is running on the runtime directory " + nowhere, 0), 0u)
            << args << ": " << out;
    }
    struct wrong {
        const char *args, *said, *usage;
    } words[] = {
        {"show summry",
         "korvctl: show has no \"summry\"; it shows ha, capability, inconsistency, "
         "interface, summary, policy, spi, flow-qos, dual-policy, bundle, pwhe, statistics-maps\n",
         "usage: korvctl <program> show ha | capability"},
        {"show summary queu output",
         "korvctl: show summary has no \"queu\"; it sums up queue, "
         "police or policy\n",
         "usage: korvctl <program> show ha | capability"},
        {"clear HundredGigE0/0/0/1 ouput",
         "korvctl: clear: \"ouput\" is not a direction: input or output\n",
         "usage: korvctl <program> clear NAME [input|output]\n"},
        {"traffic HundredGigE0/0/0/1 output video 10 byte 100",
         "korvctl: traffic takes no \"byte\"; after PACKETS it takes bytes, exceed, violate, "
         "drops, wred (each with a number) and via MEMBER\n",
         "usage: korvctl <program> traffic NAME [input|output] CLASS PACKETS"},
    };
    for (const wrong &w : words) {
        auto [code, out] = korvctl_run(at + w.args);
        EXPECT_EQ(code, 2) << w.args;
        EXPECT_EQ(out.rfind(w.said, 0), 0u) << w.args << ": " << out;
        EXPECT_NE(out.find(w.usage), std::string::npos) << w.args << ": " << out;
        EXPECT_EQ(out.find("korvctl -e"), std::string::npos)
            << w.args << ": the whole usage is not printed: " << out;
    }
}

// Two interfaces of one name: the second would be out of reach of every command that names
// interfaces, so the card is refused at start, naming both entries, as for a handle listed twice.
TEST_F(OperatorTextsE2e, ACardNamingTwoInterfacesAlikeIsRefused)
{
    json card = e2e::demo_doc("card.json");
    card["interfaces"][3]["name"] = card["interfaces"][1]["name"];
    dir.write_doc("card", card);
    e2e::process p(KORVANE_BIN, dir);
    EXPECT_EQ(p.wait_exit(), 1) << p.output();
    EXPECT_NE(p.output().find(dir.path() + "/card.json: interfaces[3] (ifh 0x10c0, "
                                           "\"HundredGigE0/0/0/1\"): the name is listed twice, "
                                           "first as interfaces[1] (ifh 0x1040, "
                                           "\"HundredGigE0/0/0/1\")"),
              std::string::npos)
        << p.output();
}

} // namespace
