// Debug categories and trace records of the statistics library.
//
// Keeps: the three debug slots of `tallyra_event_type` ("tallyra/event", "tallyra/error",
// "tallyra/rate") with their enabled flags, and the three trace contexts. Prints go through
// `tallyra_log_sink`, which the host may replace. Thread-safety: the flags are plain ints read
// by both threads; prints are whole lines.
#pragma once

#include <cstdint>

enum { TALLYRA_EV = 0, TALLYRA_ERR = 1, TALLYRA_RATE = 2, TALLYRA_NUM_DEBUG = 3 };

struct tallyra_debug_slot {
    const char *name;
    int enabled;
};
extern tallyra_debug_slot tallyra_event_type[TALLYRA_NUM_DEBUG];

// Receives every enabled print (category, formatted line); the default writes to stderr.
using tallyra_log_fn = void (*)(int category, const char *line);
extern tallyra_log_fn tallyra_log_sink;

// ---- Printing -----------------------------------------------------------------------------
// Formats and hands one line to the sink; does not test the category flag.
void tallyra_print(int category, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define TDBG(cat, fmt, ...)                                                                      \
    do {                                                                                         \
        if (tallyra_event_type[cat].enabled)                                                     \
            tallyra_print(cat, fmt, __func__, ##__VA_ARGS__);                                    \
    } while (0)

// ---- Registration and trace ---------------------------------------------------------------
// Registers the three slots; returns 0 (the debug service of the platform is not bound yet).
int tallyra_debug_init(void *evm);
int tallyra_debug_init_event(int slot, const char *name);
// Opens the event, error and internal trace contexts once; returns 0 or the first failure.
int tallyra_ltrace_init();
// Writes one numbered trace record with a short text to the error context.
void tallyra_trace(uint64_t record, const char *text);
