/*
 * Routes the stores' debug text and error trace points to the sinks that store_log_bind supplies.
 * A debug line goes to its bound category, or to stderr when that category has none. An error
 * trace goes to the bound context, if there is one, and its number is remembered either way. The
 * state is plain globals without a lock.
 */
#include "agent/core/qos_ea_log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log/debug.h"
#include "platform/log/ltrace.h"

namespace store_log_detail
{
debug_event_t *bound[STORE_CAT_COUNT];
bool local_enabled[STORE_CAT_COUNT];
} // namespace store_log_detail

namespace
{

using store_log_detail::bound;
using store_log_detail::local_enabled;
// Holds the address of the context pointer, not its value, so a buffer opened after the binding is
// picked up by the next write.
ltrace_ctx *const *bound_err_ctx;
uint32_t last_trace;

} // namespace

void store_log_bind(debug_event_t *const categories[STORE_CAT_COUNT], ltrace_ctx *const *err_ctx)
{
    for (int i = 0; i < STORE_CAT_COUNT; i++)
        bound[i] = categories ? categories[i] : nullptr;
    bound_err_ctx = err_ctx;
}

namespace
{

void vprint(store_cat cat, const char *fmt, va_list ap)
{
    if (!store_debug_on(cat))
        return;
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    if (debug_event_t *rec = bound[static_cast<int>(cat)])
        buginf(rec, 0, 1, "%s", line);
    else
        fputs(line, stderr);
}

} // namespace

void store_debug_print(store_cat cat, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(cat, fmt, ap);
    va_end(ap);
}

void store_error(uint32_t trace_point, uint64_t arg0, uint64_t arg1, const char *fmt, ...)
{
    // The trace is written before the text and does not depend on the error category being on;
    // that switch silences the printed line alone.
    store_err_trace(trace_point, arg0, arg1);
    va_list ap;
    va_start(ap, fmt);
    vprint(store_cat::error, fmt, ap);
    va_end(ap);
}

namespace
{

template <typename... A> void err_trace(uint32_t trace_point, A... words)
{
    last_trace = trace_point;
    if (bound_err_ctx)
        ltrace_write(*bound_err_ctx, trace_point, words...);
}

} // namespace

void store_err_trace(uint32_t trace_point)
{
    err_trace(trace_point);
}

void store_err_trace(uint32_t trace_point, uint64_t arg0)
{
    err_trace(trace_point, arg0);
}

void store_err_trace(uint32_t trace_point, uint64_t arg0, uint64_t arg1)
{
    err_trace(trace_point, arg0, arg1);
}

void store_err_strace(uint32_t trace_point, const char *func, const char *step, uint64_t code)
{
    err_trace(trace_point, func, step, code);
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
