// A kill -9 in the middle of an attach, then a restart of the real agent on the demo's line card:
// the hardware reconciliation takes away what no saved record owns, whatever the checkpoint kept
// of the half-done attach is applied again once the interface manager's replay ends (an
// attachment it did not keep waits as a placeholder till then), so the interface ends programmed
// as an attach without the kill leaves it, and a detach afterwards leaves the line card as a
// fresh start has it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/im_msg.h"
#include "tests/support/agent_requests.h"
#include "tests/support/e2e.h"
#include "tests/support/kill_restart.h"
#include "tests/support/models.h"

namespace
{

using e2e::demo_doc;
using e2e::poll;
using e2e::wait_debug;
using plat::json;

// A fault that kills the agent right after its n-th write of one kind, and how the agent ends.
struct kill_fault {
    const char *call;
    const char *writes;
    int exit_code;
};
// The checkpoint service exits with 78; the models kill the agent with SIGKILL.
const kill_fault CHKPT_KILL{"chkpt_kill_after_write", "checkpoint", 78};
const kill_fault HW_KILL{"hw_kill_after_write", "hardware", 128 + SIGKILL};

int dir_of(const json &att)
{
    return att["caps"] == IM_CAPS_EGRESS ? 1 : 0;
}

class RestartReapplyE2e : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        card = demo_doc("card.json");
        config = demo_doc("config.json");
    }

    // The demo's attachment of `ifh` in the direction of `caps`.
    json demo_attachment(const std::string &ifh, int caps) const
    {
        for (const json &a : config["attachments"])
            if (a["ifh"] == ifh && a["caps"] == caps)
                return a;
        return json();
    }
    void configure(const e2e::runtime_dir &dir, const json &attachments)
    {
        json c = config;
        c["attachments"] = attachments;
        dir.write_doc("config", c);
    }
    // Starts the agent and brings the servers up; answers the caps-add reply of the replay when
    // attachments are configured.
    json start(e2e::process &p, bool replayed)
    {
        e2e::ready_with_servers_up(p);
        if (!replayed) {
            wait_debug(p, "After:Event 1 State");
            return json::object();
        }
        return reply(p, IM_CMD_CAPS_ADD, 0);
    }
    static json reply(e2e::process &p, int im_cmd, size_t n)
    {
        json req = {{"cmd", "im_replies"}, {"im_cmd", im_cmd}};
        json ans = poll(p, req, [&](const json &a) { return a["replies"].size() > n; });
        return ans["replies"].size() > n ? ans["replies"][n] : json::object();
    }
    // The programming state of the attachment's record and of its members' records.
    static json programmed(e2e::process &p, const json &att)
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
            // leaves member records alone): both are left out, the detach below checks the words.
            uint32_t pgm = r.value("pgm", 0u), flags = r.value("flags", 0u);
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
    // Starts the agent in `dir` and attaches `atts` without a fault: the state of the last one (and
    // its members) that every kill must converge to.
    json reference(const json &atts)
    {
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array());
        e2e::process p(KORVANE_BIN, dir);
        start(p, false);
        EXPECT_EQ(
            p.request({{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", atts}})["ok"],
            true);
        reply(p, IM_CMD_CAPS_ADD, 0);
        json out = programmed(p, atts.back());
        EXPECT_EQ(p.request({{"cmd", "stop"}})["ok"], true) << p.output();
        p.wait_exit();
        return out;
    }
    static json records_of(const json &atts)
    {
        json out = json::array();
        for (const json &a : atts)
            out.push_back({{"ifh", a["ifh"]}, {"caps", a["caps"]}});
        return out;
    }
    // Once the end of the replay has run mark-and-sweep and its re-application, no attachment
    // is marked any more.
    static void wait_settled(e2e::process &p, const json &atts)
    {
        for (const json &a : atts)
            poll(p, {{"cmd", "if_qos_get"}, {"ifh", a["ifh"]}, {"dir", dir_of(a)}},
                 [](const json &r) {
                     return r["found"] == true && (r["flags"].get<uint32_t>() & 0x604) == 0;
                 });
    }
    // What the line card and the checkpoint hold; the WRED offsets a restart reserves again are
    // left out (their leak is mended elsewhere).
    static json snapshot(e2e::process &p)
    {
        json s = e2e::model_snapshot(p);
        s.erase("prm_wred");
        return s;
    }
    int kill_during_attach(const std::string &ifh, int caps, const json &ahead = json(),
                           bool through_own_attach = false, const kill_fault &fault = CHKPT_KILL);
    void kill_then_forget(const std::string &ifh, int caps);

    json card;
    json config;
};

// For every checkpoint write of attaching the demo's attachment of `ifh` in direction `caps`:
// kill the agent right after that write, restart it with the attachment configured, let the
// replay and mark-and-sweep run, and check that the attachment and its members are programmed as
// an attach without the kill leaves them, that the audit finds nothing, and that a detach leaves
// a fresh start's card. With an attachment `ahead`, the batch attaches that one first and the
// kills stop once the restart finds a record of the attachment (the kill reached its own attach,
// which the run without `ahead` covers): each restart checked replays it as a placeholder.
// With `through_own_attach`, the kills go on through the attachment's own attach to the batch's
// last checkpoint write. `fault` kills after checkpoint writes or after hardware writes instead.
// Returns how many restarts replayed it as a placeholder.
int RestartReapplyE2e::kill_during_attach(const std::string &ifh, int caps, const json &ahead,
                                          bool through_own_attach, const kill_fault &fault)
{
    const json att = demo_attachment(ifh, caps);
    EXPECT_FALSE(att.is_null()) << ifh;
    if (att.is_null())
        return 0;
    const json atts = ahead.is_null() ? json::array({att}) : json::array({ahead, att});
    const json all_ok = json(std::vector<int>(atts.size(), 0));
    const json want = reference(atts);
    // The replay's trace of a placeholder it made: (ifh, dir).
    const std::string placeholder_trace =
        "id 0x00903406 " + att["ifh"].get<std::string>() + " 0x" + std::to_string(dir_of(att));
    int killed_runs = 0, placeholders = 0;
    for (int nth = 1; nth < 400; nth++) {
        SCOPED_TRACE(std::string("killed after ") + fault.writes + " write " + std::to_string(nth));
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array());
        json empty;
        bool killed = false;
        {
            e2e::process p(KORVANE_BIN, dir);
            start(p, false);
            empty = snapshot(p);
            EXPECT_EQ(p.request({{"cmd", "fault"}, {"call", fault.call}, {"nth", nth}})["ok"],
                      true);
            json send = {{"cmd", "im_send"}, {"im_cmd", IM_CMD_CAPS_ADD}, {"records", atts}};
            json ans = p.request(send, 3000);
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
        configure(dir, atts);
        e2e::process p(KORVANE_BIN, dir);
        json status = start(p, true)["status"];
        json traces = p.request({{"cmd", "log_read"}, {"channel", "qos_ea/korvane_err"}});
        bool placeholder = !ahead.is_null() && e2e::has_line(traces, placeholder_trace);
        if (!ahead.is_null() && !placeholder && !through_own_attach)
            break; // the kill reached the attachment's own attach: its record was saved
        placeholders += placeholder ? 1 : 0;
        EXPECT_EQ(status, all_ok);
        wait_settled(p, atts);
        json got = programmed(p, att);
        EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
        std::vector<std::string> findings =
            e2e::audit(e2e::audit_gather(p, card, records_of(atts)));
        EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
        EXPECT_EQ(p.request({{"cmd", "im_send"},
                             {"im_cmd", IM_CMD_CAPS_REM},
                             {"records", records_of(atts)}})["ok"],
                  true);
        EXPECT_EQ(reply(p, IM_CMD_CAPS_REM, 0)["status"], all_ok);
        json after = snapshot(p);
        EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
        if (HasFailure())
            return placeholders;
    }
    EXPECT_GT(killed_runs, 2);
    return placeholders;
}

// For every hardware write of attaching the demo's attachment of `ifh` in direction `caps`: kill
// the agent right after that write, restart it with nothing configured (the interface manager
// lost the attachment meanwhile), and check that the reconciliation and mark-and-sweep leave
// every model, the WRED offsets included, as a fresh start has them.
void RestartReapplyE2e::kill_then_forget(const std::string &ifh, int caps)
{
    const json atts = json::array({demo_attachment(ifh, caps)});
    ASSERT_FALSE(atts[0].is_null()) << ifh;
    int killed_runs = 0;
    for (int nth = 1; nth < 400; nth++) {
        SCOPED_TRACE("killed after hardware write " + std::to_string(nth));
        e2e::runtime_dir dir;
        dir.write_doc("card", card);
        configure(dir, json::array());
        json empty;
        {
            e2e::process p(KORVANE_BIN, dir);
            start(p, false);
            empty = e2e::model_snapshot(p);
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
        e2e::process p(KORVANE_BIN, dir);
        e2e::ready_with_servers_up(p);
        poll(p, {{"cmd", "ready"}}, [](const json &a) {
            return a["replay_done"] == true && a["state"] == "In sync" && a["deferred"] == 0;
        });
        json after = e2e::model_snapshot(p);
        EXPECT_EQ(after, empty) << json::diff(empty, after).dump(1);
        if (HasFailure())
            return;
    }
    EXPECT_GT(killed_runs, 2);
}

// A main interface: a record saved before its key-manager stage comes back marked remove-and-add
// and is applied again; one saved after its hash entries but before the micro-IDB step is too.
TEST_F(RestartReapplyE2e, AKillAnywhereInAMainInterfaceAttachEndsFullyProgrammed)
{
    kill_during_attach("0x1040", IM_CAPS_EGRESS);
}

// A bundle sub-interface: the members' records and hash entries come back too.
TEST_F(RestartReapplyE2e, AKillAnywhereInABundleSubInterfaceAttachEndsFullyProgrammed)
{
    kill_during_attach("0x2010", IM_CAPS_EGRESS);
}

// A bundle sub-interface configured while the agent was down, its checkpoint holding another
// attachment: the replay finds no record of it, so it waits as a placeholder keeping the
// message's members by slot (its bundle has no database entry, it has no member records), and
// mark-and-sweep attaches it with those members once the reconciliation has run.
TEST_F(RestartReapplyE2e, ABundleSubInterfaceReplayedWithoutARecordIsAttachedWithItsMembers)
{
    const json held = demo_attachment("0x1040", IM_CAPS_EGRESS);
    const json att = demo_attachment("0x2010", IM_CAPS_EGRESS);
    ASSERT_FALSE(held.is_null() || att.is_null());
    const json want = reference(json::array({att}));
    e2e::runtime_dir dir;
    dir.write_doc("card", card);
    configure(dir, json::array({held}));
    json before;
    {
        e2e::process p(KORVANE_BIN, dir);
        ASSERT_EQ(start(p, true)["status"], json::array({0}));
        before = snapshot(p);
        p.kill(SIGKILL);
        p.wait_exit();
    }
    const json replayed = json::array({held, att});
    configure(dir, replayed);
    e2e::process p(KORVANE_BIN, dir);
    EXPECT_EQ(start(p, true)["status"], json::array({0, 0}));
    wait_settled(p, replayed);
    // The replay's trace of the placeholder it made: (ifh, dir).
    json traces = p.request({{"cmd", "log_read"}, {"channel", "qos_ea/korvane_err"}});
    EXPECT_TRUE(e2e::has_line(traces, "id 0x00903406 0x2010 0x1")) << traces.dump(1);
    json got = programmed(p, att);
    EXPECT_EQ(got, want) << json::diff(want, got).dump(1);
    std::vector<std::string> findings =
        e2e::audit(e2e::audit_gather(p, card, records_of(replayed)));
    EXPECT_TRUE(findings.empty()) << json(findings).dump(1);
    ASSERT_EQ(p.request({{"cmd", "im_send"},
                         {"im_cmd", IM_CMD_CAPS_REM},
                         {"records", records_of(json::array({att}))}})["ok"],
              true);
    EXPECT_EQ(reply(p, IM_CMD_CAPS_REM, 0)["status"], json::array({0}));
    json after = snapshot(p);
    EXPECT_EQ(after, before) << json::diff(before, after).dump(1);
}

// A PWHE sub-interface killed between its pin-down members: the replay programs the member the
// checkpoint never saw, and the re-application takes every member again.
TEST_F(RestartReapplyE2e, AKillAnywhereInAPwheSubInterfaceAttachEndsFullyProgrammed)
{
    kill_during_attach("0x6010", IM_CAPS_INGRESS);
}

// A PWHE attachment whose batch was killed before its record was saved: the replay finds no
// record, so the attachment waits as a placeholder that keeps the message's pin-down members
// (no PWHE entry lists them), and mark-and-sweep attaches it with them once the reconciliation
// has run. The main interface's placeholder has no PWHE entry at all.
TEST_F(RestartReapplyE2e, APwheAttachmentKilledBeforeItsRecordComesBackThroughAPlaceholder)
{
    EXPECT_GT(
        kill_during_attach("0x6000", IM_CAPS_EGRESS, demo_attachment("0x1040", IM_CAPS_EGRESS)), 0);
    EXPECT_GT(
        kill_during_attach("0x6010", IM_CAPS_INGRESS, demo_attachment("0x1040", IM_CAPS_INGRESS)),
        0);
}

// Killed in an attach the interface manager then forgets: hash entries written before the record
// claimed them, and everything else the attach reached, are taken back after the restart.
TEST_F(RestartReapplyE2e, AKillAnywhereInAForgottenAttachLeavesAFreshCard)
{
    kill_then_forget("0x2010", IM_CAPS_EGRESS);
    kill_then_forget("0x6010", IM_CAPS_INGRESS);
}

// A subscriber line of the demo's VLAN sub-interface 0x1100 (which holds no policy) whose batch
// was killed before its record was saved: its placeholder is attached by mark-and-sweep under
// the placeholder parent its attach makes, and a detach takes both away. The batch leads with
// 0x1040, which shares the subscriber's micro-IDB index and direction on the other network
// processor: a class record saved before the kill must not be hung under 0x1040's tree.
TEST_F(RestartReapplyE2e, ASubscriberKilledBeforeItsRecordComesBackThroughAPlaceholder)
{
    config["policy_maps"]["line"] = {
        {"classes",
         {{{"class", "class-default"},
           {"actions", {"shape average 100 mbps", "service-policy line-child"}}}}}};
    config["policy_maps"]["line-child"] = {
        {"classes",
         {{{"class", "voice"}, {"actions", {"shape average 25 percent"}}},
          {{"class", "class-default"}, {"actions", {"shape average 50 percent"}}}}}};
    config["attachments"].push_back({{"ifh", "0x5001"},
                                     {"caps", IM_CAPS_EGRESS},
                                     {"hdr",
                                      {{"policy_name", "line"},
                                       {"intf_type", 65},
                                       {"parent_ifhandle", 0x1100},
                                       {"parent_intf_type", 25}}}});
    EXPECT_GT(
        kill_during_attach("0x5001", IM_CAPS_EGRESS, demo_attachment("0x1040", IM_CAPS_EGRESS)), 0);
}

// A satellite sub-interface over the redundant ICL Bundle-Ether1, programmed on the ICL bundle's
// members: a batch killed before its record was saved leaves a placeholder that keeps the
// message's members by slot, and mark-and-sweep attaches it on each of them. Killed in its own
// attach, after its record was saved but before its port record held it (checkpoint write 19),
// the record comes back and must find its port record and be applied again, not swept away; so
// must a record saved whole. The same after every hardware write of the batch.
TEST_F(RestartReapplyE2e, ASatelliteOverARedundantIclKilledAnywhereInItsBatchEndsFullyProgrammed)
{
    card = e2e::with_redundant_icl_satellite(card);
    config["attachments"].push_back(
        e2e::with_members(e2e::attachment("0x3110", IM_CAPS_EGRESS, "sub-parent", 25, 0x3100, 89)));
    const json ahead = demo_attachment("0x4000", IM_CAPS_INGRESS);
    EXPECT_GT(kill_during_attach("0x3110", IM_CAPS_EGRESS, ahead, true), 0);
    EXPECT_GT(kill_during_attach("0x3110", IM_CAPS_EGRESS, ahead, true, HW_KILL), 0);
}

} // namespace
