// Debug prints and error trace records of the stores.
//
// Every print names one debug category and formats nothing unless that category is enabled;
// every error path also writes a numbered record to the error trace buffer. Once start-up has
// bound them (store_log_bind), prints go to the agent's own categories ("error", "misc", "trace",
// "caps", "bng", "spi", "chkpt", "events", "l2-ovhd", "cmap", "policy-mod",
// "pwhe") and records to its
// error trace buffer; unbound (unit tests), the categories are local switches that print to
// standard error. The trace point of the last error record is kept so that tests can see which path
// an operation took. Thread-safety: the stores run on the main thread only; nothing here is
// synchronised.
#pragma once

#include <cstdint>

struct debug_event_t;
struct ltrace_ctx;

enum class store_cat : uint8_t {
    error,
    misc,
    trace,
    caps,
    bng,
    spi,
    chkpt,
    events,
    l2_ovhd,
    cmap,
    policy_mod,
    pwhe
};
constexpr int STORE_CAT_COUNT = 12;

// ---- Binding
// --------------------------------------------------------------------------------------

// Routes the prints to the given category records (indexed by store_cat) and the error records
// to *err_ctx (read at each record, so the buffer may be opened later). NULL unbinds.
void store_log_bind(debug_event_t *const categories[STORE_CAT_COUNT], ltrace_ctx *const *err_ctx);

// ---- Printing and tracing
// -------------------------------------------------------------------------

// Returns whether prints under `cat` are written.
bool store_debug_on(store_cat cat);
// Prints under `cat` when that category is enabled; formats nothing otherwise. Call it through
// store_debug, which tests the category first, so that arguments such as a code's text are not
// even computed while it is off (lookups print on every call).
void store_debug_print(store_cat cat, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define store_debug(cat, ...)                                                                      \
    do {                                                                                           \
        if (store_debug_on(cat))                                                                   \
            store_debug_print(cat, __VA_ARGS__);                                                   \
    } while (0)
// Writes error trace record `trace_point` with two number arguments.
void store_err_trace(uint32_t trace_point, uint64_t arg0 = 0, uint64_t arg1 = 0);
// Writes error trace record `trace_point` with two number arguments, then prints under "error".
void store_error(uint32_t trace_point, uint64_t arg0, uint64_t arg1, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Writes error trace record `trace_point` naming the function and its failed step, with a code.
void store_err_strace(uint32_t trace_point, const char *func, const char *step, uint64_t code);
// Returns the trace point of the last error record written by the stores; 0 when none.
uint32_t store_last_err_trace();
// Forgets the last error record (tests).
void store_clear_err_trace();
// Switches an unbound category's prints on or off (tests).
void store_debug_enable(store_cat cat, bool on);
