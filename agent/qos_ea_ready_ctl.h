// The agent's answer to the control protocol's readiness query ("ready", platform/ctl/ctl_ready.h):
// its state, the servers it sees up, whether it is registered with the interface manager and has
// had its replay, and, while it is not ready, what it waits for.
//
// Built into the korvane program only. Keeps nothing; reads the readiness state machine and
// the interface-manager connection. Thread-safety: called on the agent's event loop.
#pragma once

#include "platform/runtime/runtime.h"

// The reporter's fields: "ready", "state", "servers" {"prm", "uidb", "np"}, "im_registered",
// "replay_done", "restarted", "deferred", "waiting_for", and "config_error" while config.json's
// policies do not hold together (the agent is not ready then: every attachment would be refused
// with QOS_CLIENT_ERR_CONFIG). Once the file is corrected it is not ready either until the
// attachments the error refused have been attached again. "config_file_error" while the policies
// in effect hold but config.json as it now stands on disk does not (written while the agent
// runs): the agent stays ready, and the next start would refuse every attachment.
plat::json qos_ea_ready_report();
// Writes config.json's policy error, naming the policy and field, to standard error; nothing
// when there is none. For the start, before the loop runs.
void qos_ea_ready_report_config();
// Registers qos_ea_ready_report as the program's readiness reporter, and the report of a
// config.json written on disk that does not hold together (standard error and the system log);
// call before the loop runs.
void qos_ea_ready_register_ctl();
