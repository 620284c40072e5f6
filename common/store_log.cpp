#include "common/store_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool enabled[4];
uint32_t last_trace;

} // namespace

void store_debug(store_cat cat, const char *fmt, ...)
{
    if (!enabled[static_cast<int>(cat)])
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void store_err_trace(uint32_t trace_point, uint64_t, uint64_t)
{
    last_trace = trace_point;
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
    enabled[static_cast<int>(cat)] = on;
}
