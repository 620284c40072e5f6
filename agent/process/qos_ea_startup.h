// The agent's start-up steps, in their fixed order, as a table.
//
// Each step runs one initialisation of a subsystem or platform service. A fatal step that fails
// logs QOS_EA_INIT with its text and detail and ends the process with exit code 1; a logged
// step only logs. Memory: the table is constant; the records handed to platform libraries are
// process globals. Thread-safety: start-up runs once on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "common/errors.h"

enum qos_ea_step_kind : uint8_t {
    QOS_EA_STEP_PLAIN = 0,  // cannot fail, or reports its own failures
    QOS_EA_STEP_FATAL = 1,  // failure ends the process with exit code 1
    QOS_EA_STEP_LOGGED = 2, // failure is logged and start-up goes on
};

enum qos_ea_step_detail : uint8_t {
    QOS_EA_DETAIL_MAIN = 0,  // the literal "main"
    QOS_EA_DETAIL_ERROR = 1, // the platform's text of the step's code
};

struct qos_ea_startup_step {
    const char *text; // QOS_EA_INIT's first argument; null for plain steps
    qos_ea_step_kind kind;
    qos_ea_step_detail detail;
    qos_rc (*run)(); // 0 on success
};

// Returns the start-up table and its length through *count; does not run anything.
const qos_ea_startup_step *qos_ea_startup_steps(size_t *count);
// Runs every step in order; returns only when start-up completed (a fatal failure exits 1).
void qos_ea_run_startup();
// Routes the stores' debug prints to the agent's "error", "misc", "trace" and "caps" categories
// and their error records to the "_err" trace buffer; opens neither.
void qos_ea_bind_store_log();
// What start-up waits for before it can go on ("the runtime directory to take writes (...)"),
// empty when it does not wait: "ready" says it while the loop does not run yet.
const std::string &qos_ea_startup_waiting();
// Fills the event loop's block context (start-up step 16).
void qos_ea_fill_event_context();
