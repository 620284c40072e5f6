// Debug categories and trace contexts of the statistics library.
//
// Keeps: the three debug records of `tallyra_event_type` ("tallyra/event", "tallyra/error",
// "tallyra/rate"), registered under "/debug/qos-ea/", and the three trace contexts on the
// agent's event, error and internal buffers. The records belong to the library; the platform's
// debug and trace facilities keep what is printed. Thread-safety: the enabled words are read by
// both threads; prints and trace records are whole lines.
#pragma once

#include <cstdint>

#include "platform/log/debug.h"
#include "platform/log/ltrace.h"

enum { TALLYRA_EV = 0, TALLYRA_ERR = 1, TALLYRA_RATE = 2, TALLYRA_NUM_DEBUG = 3 };

extern debug_event_t tallyra_event_type[TALLYRA_NUM_DEBUG];
extern ltrace_ctx *tallyra_ltrace_u_ctx, *tallyra_ltrace_w_ctx, *tallyra_ltrace_int_ctx;

// Prints through the platform's debug facility when the category is enabled; every line starts
// with the function's name.
#define TDBG(cat, fmt, ...)                                                                        \
    do {                                                                                           \
        if (tallyra_event_type[cat].enabled)                                                       \
            buginf(&tallyra_event_type[cat], 0, 0, fmt, __func__, ##__VA_ARGS__);                  \
    } while (0)

// ---- Registration and trace ---------------------------------------------------------------
// Registers the three categories under "/debug/qos-ea/"; 0 or the first failure.
int tallyra_debug_init(void *evm);
// Registers one category with level 7; 0 or the failure.
int tallyra_debug_init_event(int slot, const char *name);
// Opens the event, error and internal trace contexts once (a later call opens those still
// closed); 0 or the first failure.
int tallyra_ltrace_init();
// Writes one numbered trace record with a short text to the error context; dropped while the
// context is not open.
void tallyra_trace(uint64_t record, const char *text);
