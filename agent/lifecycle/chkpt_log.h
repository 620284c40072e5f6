// Debug prints and error trace records of the checkpoint code.
//
// Keeps one enabled flag per category that the checkpoint code prints to ("chkpt", "error",
// "events", "caps"); a print formats nothing unless its category is on. Until the agent's
// debug categories and trace buffers are registered, lines go to standard error and error
// trace records are counted. Main thread only.
#pragma once

#include <cstdint>

enum qos_ea_chkpt_log_cat : uint32_t {
    QOS_EA_CHKPT_LOG_CHKPT,
    QOS_EA_CHKPT_LOG_ERROR,
    QOS_EA_CHKPT_LOG_EVENTS,
    QOS_EA_CHKPT_LOG_CAPS,
    QOS_EA_CHKPT_LOG_NCATS,
};

// Per-category enabled flags; tests and the debug registration switch them.
extern uint32_t qos_ea_chkpt_log_enabled[QOS_EA_CHKPT_LOG_NCATS];
// Number of error trace records written so far.
extern uint64_t qos_ea_chkpt_err_traces;

// Formats and writes one debug line; callers test the category first (QOS_EA_CHKPT_DBG).
void qos_ea_chkpt_log_line(uint32_t cat, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes one record, naming the failed step, to the error trace buffer.
void qos_ea_chkpt_err_trace(const char *func, const char *what, uint64_t code);

#define QOS_EA_CHKPT_DBG(cat, fmt, ...)                                                                      \
    do {                                                                                                     \
        if (qos_ea_chkpt_log_enabled[cat])                                                                   \
            qos_ea_chkpt_log_line(cat, fmt, __func__ __VA_OPT__(, ) __VA_ARGS__);                            \
    } while (0)
