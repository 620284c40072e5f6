// Debug prints and error trace records of the stores.
//
// Every print names one debug category and formats nothing unless that category is enabled;
// every error path also writes a numbered record to the error trace buffer. The records are
// counted here so that tests can see which trace point an operation took. Thread-safety: the
// stores run on the main thread only; the last-trace slot is not synchronised.
#pragma once

#include <cstdint>

enum class store_cat : uint8_t { error, misc, trace, caps };

// Prints under `cat` when that category is enabled; formats nothing otherwise.
void store_debug(store_cat cat, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes error trace record `trace_point` (its argument words follow, numbers only).
void store_err_trace(uint32_t trace_point, uint64_t arg0 = 0, uint64_t arg1 = 0);
// Returns the trace point of the last error record written by the stores; 0 when none.
uint32_t store_last_err_trace();
// Forgets the last error record (tests).
void store_clear_err_trace();
// Switches a category's prints on or off (tests and the debug facility).
void store_debug_enable(store_cat cat, bool on);
