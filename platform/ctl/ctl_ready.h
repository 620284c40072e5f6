// The control protocol's readiness query, "ready": whether the program can take work now and,
// when it cannot, what it waits for.
//
// The platform knows only that the program's loop runs; a program with a readiness of its own
// (the agent: its state, the servers it waits for, the interface manager's replay) registers a
// reporter at start-up, which the command then asks. Keeps the reporter (a plain function
// pointer). Thread-safety: the reporter is set before the loop runs and called on the loop.
#pragma once

#include <string>

#include "platform/runtime/runtime.h"

namespace plat
{

// Answers the program's readiness as fields of the "ready" answer: at least "ready" (bool) and
// "waiting_for" (a list of what it still waits for, each a phrase a person reads, e.g. "the
// resource manager"); anything else is passed on.
using ctl_ready_reporter = json (*)();

// Sets the reporter (null: none, the program is ready once its loop answers).
void ctl_ready_set_reporter(ctl_ready_reporter fn);
// The "ready" answer without "ok": "program", then the reporter's fields, or "ready": true and
// an empty "waiting_for" without a reporter.
json ctl_ready_report();
// One line naming what the program waits for ("korvane waits for the UIDB server, the resource
// manager"), or "" when it is ready.
std::string ctl_ready_waiting_text();
// Registers the "ready" command.
void ctl_ready_register();

} // namespace plat
