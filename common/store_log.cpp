/*
 * Formats debug lines for a category's bound record, or for standard error when it has none. Error
 * records go to the bound trace buffer, if there is one. Bindings, switches and the last trace
 * point are plain file-level state.
 */
#include "common/store_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log/debug.h"
#include "platform/log/ltrace.h"

namespace {

constexpr int NUM_CATS = STORE_CAT_COUNT;

debug_event_t *bound[NUM_CATS];
ltrace_ctx *const *bound_err_ctx;
bool local_enabled[NUM_CATS];
uint32_t last_trace;

} // namespace

void store_log_bind(debug_event_t *const categories[STORE_CAT_COUNT], ltrace_ctx *const *err_ctx)
{
    for (int i = 0; i < NUM_CATS; i++)
        bound[i] = categories ? categories[i] : nullptr;
    bound_err_ctx = err_ctx;
}

void store_debug(store_cat cat, const char *fmt, ...)
{
    int i = static_cast<int>(cat);
    debug_event_t *rec = bound[i];
    // A bound record's own flag decides; the local switch counts only while unbound.
    if (rec ? rec->enabled == 0 : !local_enabled[i])
        return;
    // Longer lines are cut to 511 characters.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (rec)
        buginf(rec, 0, 1, "%s", line);
    else
        fputs(line, stderr);
}

void store_err_trace(uint32_t trace_point, uint64_t arg0, uint64_t arg1)
{
    // Kept even with no trace buffer bound.
    last_trace = trace_point;
    if (bound_err_ctx)
        _ltrace(*bound_err_ctx, LTRACE_ID(trace_point, 2), arg0, arg1);
}

uint32_t store_last_err_trace()
{
    return last_trace;
}

void store_clear_err_trace()
{
    last_trace = 0;
}

void store_debug_enable(store_cat cat, bool on)
{
    local_enabled[static_cast<int>(cat)] = on;
}
