/*
 * Kills the agent at successive writes of an attach, restarts it on the same directory and
 * compares JSON documents of its state. kill_during_attach() gets the wanted state from
 * reference(), restarts with the attachments configured, waits for the replay to settle, then
 * checks programming, audit and detach. kill_then_forget() makes hardware kills but restarts with
 * nothing configured and expects the state from before the attach. Both work on the card and
 * config documents that SetUp() loads, and leave them unchanged.
 */
#include "tests/support/restart_reapply.h"

#include <algorithm>
#include <csignal>
#include <vector>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace e2e
{

using plat::json;

namespace
{

int dir_of(const json &att)
{
    return att["caps"] == IM_CAPS_EGRESS ? 1 : 0;
}

} // namespace

void restart_reapply_test::SetUp()
{
    card = demo_doc("card.json");
    config = demo_doc("config.json");
}

json restart_reapply_test::demo_attachment(const std::string &ifh, int caps) const
{
    for (const json &a : config["attachments"])
        if (a["ifh"] == ifh && a["caps"] == caps)
            return a;
    return json();
}

void restart_reapply_test::add_line_policies()
{
    e2e::add_line_policies(config, "shape average 100 mbps");
}

void restart_reapply_test::add_refused_policies()
{
    e2e::add_refused_policies(config);
}

// Works on a copy: policies added to config reach the file, while config keeps its own attachments
// for demo_attachment() to find.
void restart_reapply_test::configure(const runtime_dir &dir, const json &attachments) const
{
    json c = config;
    c["attachments"] = attachments;
    dir.write_doc("config", c);
}

// Reply 0 is the first caps-add reply of this process, so it is the replay's as long as the test
// has sent no caps-add itself.
json restart_reapply_test::start(process &p, bool replayed) const
{
    ready_with_servers_up(p);
    if (!replayed) {
        wait_debug(p, "After:Event 1 State");
        return json::object();
    }
    return reply(p, IM_CMD_CAPS_ADD, 0);
}

json restart_reapply_test::reply(process &p, int im_cmd, size_t n)
{
    json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
    json ans = poll(p, req, [&](const json &a) { return a["replies"].size() > n; });
    // If the reply did not come, the empty object makes a caller's status comparison fail instead
    // of indexing past the list.
    return ans["replies"].size() > n ? ans["replies"][n] : json::object();
}

json restart_reapply_test::programmed(process &p, const json &att)
{
    json out = json::array();
    json members = json::array({"0x0"});
    // A bundle's members come with their replication records, a PWHE's as a plain list.
    if (att.contains("latest"))
        for (const json &m : att["latest"].is_array() ? att["latest"] : att["latest"]["ifhs"])
            members.push_back(m);
    for (const json &m : members) {
        json r = p.request(
            {{"cmd", "if_qos_get"}, {"ifh", att["ifh"]}, {"ul_ifh", m}, {"dir", dir_of(att)}});
        // A member's micro-IDB stage may be only noted (another member writes the words) or
        // not noted at all after a replay, and members keep the replay's mark (mark-and-sweep
        // leaves member records alone): both are left out, the detach checks the words.
        uint32_t pgm = r.value("pgm", 0u), flags = r.value("flags", 0u);
        // Members alone are masked: pgm 0x1f becomes 0x7 and flags 0x5 becomes 0x1. The
        // attachment's own record ("0x0") is compared with all its bits.
        if (m != "0x0") {
            pgm &= 0x7u;
            flags &= ~0x4u;
        }
        out.push_back({{"ul_ifh", m},
                       {"found", r["found"]},
                       {"pgm", pgm},
                       {"flags", flags},
                       {"instance_type", r.value("instance_type", 0)},
                       {"show_err_flag", r.value("show_err_flag", 0)}});
    }
    return out;
}

json restart_reapply_test::reference(const json &atts) const
{
    runtime_dir dir;
    dir.write_doc("card", card);
    configure(dir, json::array());
    process p(bin, dir);
    start(p, false);
    EXPECT_EQ(p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", atts}})["ok"],
              true);
    // One zero per attachment: two give [0,0]. Reply 0 is taken as the batch's, since the
    // directory was configured with no attachments to replay.
    EXPECT_EQ(reply(p, IM_CMD_CAPS_ADD, 0)["status"], json(std::vector<int>(atts.size(), 0)));
    json out = programmed(p, atts.back());
    EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true) << p.output();
    p.wait_exit();
    return out;
}

json restart_reapply_test::records_of(const json &atts)
{
    json out = json::array();
    for (const json &a : atts)
        out.push_back({{"ifh", a["ifh"]}, {"caps", a["caps"]}});
    return out;
}

// Polls each attachment in turn until its record exists and the bits of 0x604 (0x400, 0x200, 0x4)
// are clear: flags 0x201 keeps waiting, 0x1 passes. It must come before programmed(), which reads
// the state once and would otherwise catch it still changing.
void restart_reapply_test::wait_settled(process &p, const json &atts)
{
    for (const json &a : atts)
        poll(p, {{"cmd", "if_qos_get"}, {"ifh", a["ifh"]}, {"dir", dir_of(a)}}, [](const json &r) {
            return r["found"] == true && (r["flags"].get<uint32_t>() & 0x604) == 0;
        });
}

json restart_reapply_test::snapshot(process &p)
{
    json s = model_snapshot(p);
    s.erase("prm_wred");
    return s;
}

int restart_reapply_test::kill_during_attach(const std::string &ifh, int caps, const json &ahead,
                                             bool through_own_attach, const kill_fault &fault) const
{
    const json att = demo_attachment(ifh, caps);
    EXPECT_FALSE(att.is_null()) << ifh;
    if (att.is_null())
        return 0;
    // The attachment under test goes last, because reference() answers for atts.back().
    const json atts = ahead.is_null() ? json::array({att}) : json::array({ahead, att});
    const json all_ok = json(std::vector<int>(atts.size(), 0));
    const json want = reference(atts);
    // The replay's trace of a placeholder it made: (ifh, dir).
    const std::string placeholder_trace =
        "id 0x00903406 " + att["ifh"].get<std::string>() + " 0x" + std::to_string(dir_of(att));
    int killed_runs = 0, placeholders = 0;
    for (int nth = 1; nth < 400; nth++) {
        SCOPED_TRACE(std::string("killed after ") + fault.writes + " write " + std::to_string(nth));
        runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array());
        json empty;
        bool killed = false;
        {
            process p(bin, dir);
            start(p, false);
            // Taken before the fault is armed, so the fault cannot cut off start-up or this
            // snapshot. The state after the detach is compared with it.
            empty = snapshot(p);
            EXPECT_EQ(p.request({{"cmd", "fault"}, {"call", fault.call}, {"nth", nth}})["ok"],
                      true);
            json send = {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", atts}};
            // The agent may die before it answers, so the answer is checked only when the exit
            // code shows no kill.
            json ans = p.request(send, 3000);
            // A checkpoint kill ends with 78, a hardware kill with 128 + 9 = 137. Another result
            // counts as no kill, and the attach must then have answered ok.
            killed = p.wait_exit(5000) == fault.exit_code;
            if (!killed) {
                EXPECT_EQ(ans["ok"], true);
                p.kill(SIGKILL);
                p.wait_exit();
            }
        }
        if (!killed)
            break; // the attach needs fewer writes: every kill point was visited
        killed_runs++;
        // The directory still holds the killed run's checkpoint; naming the attachments in the
        // configuration now gives the restart something to replay.
        configure(dir, atts);
        process p(bin, dir);
        json status = start(p, true)["status"];
        json traces = p.request({{"cmd", "log_read"}, {"channel", "qos_ea/korvane_err"}});
        // Without `ahead` this stays false, so the method then returns 0.
        bool placeholder = !ahead.is_null() && has_line(traces, placeholder_trace);
        if (!ahead.is_null() && !placeholder && !through_own_attach)
            break; // the kill reached the attachment's own attach: its record was saved
        placeholders += placeholder ? 1 : 0;
        EXPECT_EQ(status, all_ok);
        wait_settled(p, atts);
        json got = programmed(p, att);
        EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
        std::vector<std::string> findings = audit(audit_gather(p, card, records_of(atts)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
        // The attachment goes first: `ahead` may be its parent.
        json detach = records_of(atts);
        std::reverse(detach.begin(), detach.end());
        EXPECT_EQ(
            p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_REM}, {"records", detach}})["ok"],
            true);
        EXPECT_EQ(reply(p, IM_CMD_CAPS_REM, 0)["status"], all_ok);
        json after = snapshot(p);
        EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
        // HasFailure() covers the whole test, so a failure from before this call also ends the
        // loop after its first fully checked pass.
        if (::testing::Test::HasFailure())
            return placeholders;
    }
    // Keeps the test from passing without kills: if the fault did not fire, the loop would end at
    // nth 1 with killed_runs 0.
    EXPECT_GT(killed_runs, 2);
    return placeholders;
}

// With through_own_attach left false, a call stops at the first restart that shows no placeholder
// trace; 0 means that none showed one.
void restart_reapply_test::expect_pwhe_placeholders() const
{
    for (int caps : {IM_CAPS_EGRESS, IM_CAPS_INGRESS})
        EXPECT_GT(kill_during_attach(caps == IM_CAPS_EGRESS ? "0x6000" : "0x6010", caps,
                                     demo_attachment("0x1040", caps)),
                  0);
}

void restart_reapply_test::kill_then_forget(const std::string &ifh, int caps) const
{
    const json atts = json::array({demo_attachment(ifh, caps)});
    ASSERT_FALSE(atts[0].is_null()) << ifh;
    int killed_runs = 0;
    for (int nth = 1; nth < 400; nth++) {
        SCOPED_TRACE("killed after hardware write " + std::to_string(nth));
        runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array());
        json empty;
        {
            process p(bin, dir);
            start(p, false);
            // Uses model_snapshot() and not snapshot(), so the WRED offsets are compared too.
            empty = model_snapshot(p);
            ASSERT_EQ(p.request({{"cmd", "fault"}, {"call", HW_KILL.call}, {"nth", nth}})["ok"],
                      true);
            p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", atts}}, 3000);
            if (p.wait_exit(5000) != HW_KILL.exit_code) {
                p.kill(SIGKILL);
                p.wait_exit();
                break; // the attach needs fewer writes: every kill point was visited
            }
        }
        killed_runs++;
        process p(bin, dir);
        ready_with_servers_up(p);
        // The snapshot must wait until the replay is done, the state is "In sync" and nothing is
        // deferred; taken sooner, it could still show what the killed attach left.
        poll(p, {{"cmd", "ready"}}, [](const json &a) {
            return a["replay_done"] == true && a["state"] == "In sync" && a["deferred"] == 0;
        });
        json after = model_snapshot(p);
        EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(killed_runs, 2);
}

} // namespace e2e
