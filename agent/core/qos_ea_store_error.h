// A store of the line card that cannot be written (a full or read-only runtime directory) is no
// internal error: a restart meets the same disk. The agent never ends for one; the request fails,
// what was stored stays as it was, and the failure is told in the system log and on stderr.
#pragma once

#include "common/errors.h"

// True when `rc` says that a store (the traffic-manager, key-manager, micro-IDB or
// resource-manager model, a checkpoint table) could not be written.
bool qos_ea_is_store_error(qos_rc rc);
// Says in the system log and on stderr that `what` failed because a store could not be written,
// with the platform's text for `rc` and what to do.
void qos_ea_log_store_failure(const char *what, qos_rc rc);
