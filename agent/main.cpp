// korvane: the QoS execution agent of the line card. It takes no arguments but --help and
// --version.
#include "agent/if_qos_ctl.h"
#include "agent/process/qos_ea_main.h"
#include "agent/qos_ea_ready_ctl.h"
#include "agent/statistics/qos_ea_traffic_ctl.h"
#include "platform/ctl/ctl_server.h"
#include "platform/ctl/program.h"
#include "platform/evm/heap_trim.h"

namespace
{

// The open files the agent needs: some 45 of its own (its stores, checkpoint tables, logs and the
// servers' sockets: 44 on the demo card once in sync), the control socket's clients (at most 64)
// and the interface manager's and servers' clients, with room.
constexpr unsigned long KORVANE_MIN_DESCRIPTORS = 256;

const plat_program_about korvane_about = {
    "korvane", "korvane: the QoS execution agent of the line card.",
    "It runs on the line card that the runtime directory describes (KORV_RUNTIME_DIR, default\n"
    "./run: card.json, the card, which must exist; config.json, the policies and attachments)\n"
    "until it is stopped by \"korvctl korvane stop\", SIGTERM or SIGINT, and then exits 0. It\n"
    "exits 1 when it cannot start: the reason is on standard error or, for a start-up step, in\n"
    "<runtime dir>/log/syslog.log. \"korvctl korvane ready\" answers once it takes attachments.\n",
    true, KORVANE_MIN_DESCRIPTORS};

} // namespace

int main(int argc, char **argv)
{
    // Before anything that takes time (the card, the checkpoints): a SIGTERM from now on stops
    // the agent through its loop, logged, instead of ending it half-started.
    qos_ea_hold_stop_signals();
    int rc = plat_program_args(argc, argv, korvane_about);
    if (rc != PLAT_PROGRAM_RUN)
        return rc;
    plat::heap_configure(); // before the card is read: its large blocks are mappings too
    // A line card whose description is missing or cannot be read, or a second agent on the same
    // card, must not come up as if all were well.
    if (plat_program_begin(korvane_about) != 0)
        return 1;
    qos_ea_ready_report_config();
    qos_util_register_ctl();
    qos_ea_ready_register_ctl();
    qos_ea_traffic_register_ctl();
    qos_ea_main();
}
