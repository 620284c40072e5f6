/*
 * Sends checkpoint debug lines to standard error and counts error traces; neither function tests
 * the enabled flags.
 */
#include "agent/lifecycle/chkpt_log.h"

#include <cstdarg>
#include <cstdio>

uint32_t qos_ea_chkpt_log_enabled[QOS_EA_CHKPT_LOG_NCATS];
uint64_t qos_ea_chkpt_err_traces;

void qos_ea_chkpt_log_line(uint32_t cat, const char *fmt, ...)
{
    static const char *const names[QOS_EA_CHKPT_LOG_NCATS] = {"chkpt", "error", "events", "caps"};
    va_list ap;
    va_start(ap, fmt);
    // A category past the end prints "?" instead of indexing beyond names.
    fprintf(stderr, "qos-ea/%s: ", cat < QOS_EA_CHKPT_LOG_NCATS ? names[cat] : "?");
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

void qos_ea_chkpt_err_trace(const char *func, const char *what, uint64_t code)
{
    (void)func, (void)what, (void)code;
    qos_ea_chkpt_err_traces++;
}
