// Restart tests of single attachments on the demo's line card: an attach killed at each of its
// checkpoint (or hardware) writes, a restart with the interface manager's replay, and the
// comparison of what the attachment ends with against an attach that was never killed.
//
// The fixture keeps the demo's card and configuration, which a test may change before it runs
// (a fixture interface, a policy, an attachment); every run starts the agent in a fresh runtime
// directory that lives as long as the run. Threads: the test thread. Every wait is bounded.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/e2e.h"

namespace e2e
{

// A fault that kills the agent right after its n-th write of one kind, and how the agent ends.
struct kill_fault {
    const char *call;
    const char *writes;
    int exit_code;
};
// The checkpoint service exits with 78; the models kill the agent with SIGKILL.
inline const kill_fault CHKPT_KILL{"chkpt_kill_after_write", "checkpoint", 78};
inline const kill_fault HW_KILL{"hw_kill_after_write", "hardware", 128 + SIGKILL};

class restart_reapply_test : public ::testing::Test
{
  protected:
    // `korvane_bin`: the agent program every run starts.
    explicit restart_reapply_test(std::string korvane_bin) : bin(std::move(korvane_bin)) {}
    void SetUp() override;

    // The configured attachment of `ifh` in the direction of `caps`; null when there is none.
    plat::json demo_attachment(const std::string &ifh, int caps) const;
    // Adds the policies of subscriber lines to the configuration: "line", a 100 Mbit/s shaper
    // above "line-child" (two shaped classes).
    void add_line_policies();
    // Adds the policies a first attach refuses to the configuration (e2e::add_refused_policies).
    void add_refused_policies();
    // Writes the configuration into `dir` with `attachments` as its attachments.
    void configure(const runtime_dir &dir, const plat::json &attachments) const;
    // Waits for a started agent and brings the servers up; answers the caps-add reply of the
    // interface manager's replay when `replayed`, else an empty object once the agent is up.
    plat::json start(process &p, bool replayed) const;
    // The n-th reply (from 0) of the interface manager for `im_cmd`, once it came.
    static plat::json reply(process &p, int im_cmd, size_t n);
    // The programming state of the attachment's record and of its members' records (the
    // members' micro-IDB stage and replay mark left out: the detach checks the words).
    static plat::json programmed(process &p, const plat::json &att);
    // Attaches `atts` on a fresh agent without a fault and answers programmed() of the last one:
    // the state every kill must converge to.
    plat::json reference(const plat::json &atts) const;
    // {"ifh", "caps"} of each attachment, as a caps-remove batch or the audit takes them.
    static plat::json records_of(const plat::json &atts);
    // Waits until no attachment of `atts` is marked for the replay or its re-application.
    static void wait_settled(process &p, const plat::json &atts);
    // What the line card and the checkpoint hold, without the WRED offsets a restart reserves
    // again.
    static plat::json snapshot(process &p);

    // For every checkpoint write of attaching the configured attachment of `ifh` in direction
    // `caps`: kill the agent right after that write, restart it with the attachment configured,
    // let the replay and mark-and-sweep run, and check that the attachment and its members are
    // programmed as reference() has them, that the audit finds nothing, and that a detach
    // leaves a fresh start's card. With an attachment `ahead` (which may be the attachment's
    // parent: the detach takes the attachment first), the batch attaches that one first
    // and the kills stop once the restart finds a record of the attachment: each restart
    // checked replays it as a placeholder (trace 0x903406). With `through_own_attach`, the
    // kills go on through the attachment's own attach to the batch's last write. `fault` kills
    // after checkpoint writes or after hardware writes instead. Returns how many restarts
    // replayed it as a placeholder.
    int kill_during_attach(const std::string &ifh, int caps, const plat::json &ahead = plat::json(),
                           bool through_own_attach = false,
                           const kill_fault &fault = CHKPT_KILL) const;
    // kill_during_attach() of the configured PWHE attachments, the main interface's egress and
    // the sub-interface's ingress one, each behind 0x1040's attachment of the same direction:
    // both must come back through placeholders.
    void expect_pwhe_placeholders() const;
    // For every hardware write of attaching that attachment: kill the agent right after it,
    // restart with nothing configured, and check that every model is as on a fresh start.
    void kill_then_forget(const std::string &ifh, int caps) const;

    std::string bin;
    plat::json card;
    plat::json config;
};

} // namespace e2e
