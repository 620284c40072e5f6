// Stand-in system log, error texts and stack traces.
//
// System-log messages (`tarn_errmsg` with a message record, `zel_syslog` with a level and a
// format) are written as lines to the "syslog" channel (capture.h). `cerr_strerror` answers the
// sentence of common/result_text for every result code the programs use. Thread-safe.
#pragma once

#include <cstdint>

// A system-log message record: its format text takes the message's arguments.
struct tarn_msg_rec {
    const char *facility;
    const char *name;
    const char *msg_class;
    uint32_t code;
    const char *text; // printf format
};

// Writes "%FACILITY-NAME-severity-CLASS : <text formatted with the arguments>" to "syslog".
// Answers 0, or a failure for a null record.
int tarn_errmsg(const tarn_msg_rec *rec, int severity, ...);
// Writes "<level>: <formatted text>" to "syslog". Answers 0.
int zel_syslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Returns the sentence of a result code (qos_rc_text); a code without one gets "unknown result
// code 0x%08x" from a per-thread buffer. Never returns null.
const char *cerr_strerror(uint32_t rc);
// Stores up to max return addresses of the caller's stack in frames; returns how many.
int traceback(void **frames, int max);
