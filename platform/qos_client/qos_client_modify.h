// Progress reports of a policy-modification transaction: the agent tells the policy client
// library, per target, how far the verify or the apply of transaction `tid` has come.
//
// Keeps every report since the last qos_client_modify_status_clear(), in order, so that a driver
// or a test can read what the agent reported. Thread-safety: main thread of the program.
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

// Records one report of transaction `tid`; `kind`, `count` and `code` are the library's words
// (the agent passes 0, 1, 0). Returns 0, or 22 for a missing status.
int qos_client_modify_status(uint32_t tid, uint32_t kind, uint32_t count, uint32_t code,
                             const qos_client_modify_status_t *status);

// ---- Reading the reports (drivers and tests) -------------------------------------------------
struct qos_client_modify_report {
    uint32_t tid;
    uint32_t index;
};
std::vector<qos_client_modify_report> qos_client_modify_status_reports();
void qos_client_modify_status_clear();
