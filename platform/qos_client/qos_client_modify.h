// Progress reports of a policy-modification transaction: the agent tells the policy client
// library, per target, how far the verify or the apply of transaction `tid` has come.
//
// Keeps the reports of the latest transaction (since the last qos_client_modify_status_clear()),
// in order, so that a driver or a test can read what the agent reported; a report of the
// transaction the library drives (policy_modify.h) also tells it which target the agent reached.
// Thread-safety: main thread of the program.
#pragma once

#include <cstdint>
#include <vector>

// One report (264 bytes): the running index of the target in its pass, a word the agent passes
// as 0 and a text (empty for progress).
struct qos_client_modify_status_t {
    uint32_t index;
    uint32_t reserved;
    char text[256];
};
static_assert(sizeof(qos_client_modify_status_t) == 264);

// Records one report of transaction `tid` (those kept of an earlier one are dropped); `kind`,
// `count` and `code` are the library's words (the agent passes 0, 1, 0). Returns 0, or 22 for a
// missing status.
int qos_client_modify_status(uint32_t tid, uint32_t kind, uint32_t count, uint32_t code,
                             const qos_client_modify_status_t *status);

// ---- Reading the reports (drivers and tests) -------------------------------------------------
struct qos_client_modify_report {
    uint32_t tid;
    uint32_t index;
};
std::vector<qos_client_modify_report> qos_client_modify_status_reports();
void qos_client_modify_status_clear();

// ---- Deferred modifications ------------------------------------------------------------------
// A configuration change that an agent out of sync answered 11 is kept: the downloads keep their
// versions and the transaction runs again once the agent is in sync and calls
// qos_client_modify_retry (from its event loop, never from inside the modification callback).
// True while such a change waits.
bool qos_client_modify_pending();
// Runs the waiting transactions: for each changed policy, the downloads that still hold an older
// version are its targets (a download an agent already moved to the new version is none). An
// agent that answers 11 again keeps them waiting; a refusal drops them (the downloads keep their
// versions). A policy stays waiting while a download still holds an older version next to the
// new one (a change in progress took it and may give it up): it is a target once it holds the
// older one alone.
void qos_client_modify_retry();
