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
#include "tests/support/restart_reapply.h"

namespace
{

using plat::json;

class RestartReapplyE2e : public e2e::restart_reapply_test
{
  protected:
    RestartReapplyE2e() : restart_reapply_test(KORVANE_BIN) {}
};

// A main interface: its record is saved once, whole, with its last stage. Killed after any
// checkpoint or hardware write before that save, the interface has no record (its class records
// only), so the reconciliation takes off its tree, key-manager attachment, hash entries and
// micro-IDB words, and the replay attaches it as new.
TEST_F(RestartReapplyE2e, AKillAnywhereInAMainInterfaceAttachEndsFullyProgrammed)
{
    for (const e2e::kill_fault &fault : {e2e::CHKPT_KILL, e2e::HW_KILL}) {
        SCOPED_TRACE(fault.call);
        kill_during_attach("0x1040", IM_CAPS_EGRESS, json(), false, fault);
    }
}

// A bundle sub-interface: the members' records and hash entries come back too.
TEST_F(RestartReapplyE2e, AKillAnywhereInABundleSubInterfaceAttachEndsFullyProgrammed)
{
    kill_during_attach("0x2010", IM_CAPS_EGRESS);
}

// A VLAN sub-interface killed after each hardware write of its attach. Its record is saved once,
// whole, with its last stage: a kill after its tree, key-manager attachment, hash entries or
// micro-IDB words leaves them with no record (its class records only), so the reconciliation
// must take them all off and the replay attach it as new.
TEST_F(RestartReapplyE2e, AKillAfterAnyHardwareWriteOfASubInterfaceAttachEndsFullyProgrammed)
{
    kill_during_attach("0x1110", IM_CAPS_EGRESS, json(), false, e2e::HW_KILL);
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
    expect_pwhe_placeholders();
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
    add_line_policies();
    config["attachments"].push_back(
        e2e::attachment("0x5001", IM_CAPS_EGRESS, "line", 65, 0x1100, 25));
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
    EXPECT_GT(kill_during_attach("0x3110", IM_CAPS_EGRESS, ahead, true, e2e::HW_KILL), 0);
}

} // namespace
