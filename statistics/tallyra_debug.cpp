#include "statistics/tallyra_debug.h"

#include <cstdarg>
#include <cstdio>

tallyra_debug_slot tallyra_event_type[TALLYRA_NUM_DEBUG] = {
    {"tallyra/event", 0},
    {"tallyra/error", 1},
    {"tallyra/rate", 0},
};

static void stderr_sink(int, const char *line)
{
    fputs(line, stderr);
    fputc('\n', stderr);
}

tallyra_log_fn tallyra_log_sink = stderr_sink;

static int trace_contexts_open;

void tallyra_print(int category, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (tallyra_log_sink)
        tallyra_log_sink(category, line);
}

int tallyra_debug_init_event(int slot, const char *name)
{
    if (slot < 0 || slot >= TALLYRA_NUM_DEBUG || !name)
        return 22;
    tallyra_event_type[slot].name = name;
    return 0;
}

int tallyra_debug_init(void *)
{
    static const char *const names[] = {"tallyra/event", "tallyra/error", "tallyra/rate"};
    for (int i = 0; i < TALLYRA_NUM_DEBUG; i++) {
        int rc = tallyra_debug_init_event(i, names[i]);
        if (rc)
            return rc;
    }
    return 0;
}

int tallyra_ltrace_init()
{
    trace_contexts_open = 1;
    return 0;
}

void tallyra_trace(uint64_t record, const char *text)
{
    if (trace_contexts_open && tallyra_event_type[TALLYRA_ERR].enabled)
        tallyra_print(TALLYRA_ERR, "trace 0x%llx %s", (unsigned long long)record, text ? text : "");
}
