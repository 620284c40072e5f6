/*
 * Sets up the state that TDBG and tallyra_trace() use: a table of debug categories, filled slot by
 * slot and then registered as a whole, and three trace contexts. The two set-ups are separate
 * calls; a trace context that fails to open is reported through TDBG, so it shows only if the
 * error category is already enabled.
 */
#include "statistics/tallyra_debug.h"

#include <cstdio>

debug_event_t tallyra_event_type[TALLYRA_NUM_DEBUG];
ltrace_ctx *tallyra_ltrace_u_ctx, *tallyra_ltrace_w_ctx, *tallyra_ltrace_int_ctx;

static int trace_contexts_done;

int tallyra_debug_init_event(int slot, const char *name)
{
    if (slot < 0 || slot >= TALLYRA_NUM_DEBUG)
        return 22;
    return debug_init_event(&tallyra_event_type[slot], tallyra_event_type, slot, 7, name, 1);
}

int tallyra_debug_init(void *evm)
{
    static const char *const names[] = {"tallyra/event", "tallyra/error", "tallyra/rate"};
    for (int i = 0; i < TALLYRA_NUM_DEBUG; i++) {
        int rc = tallyra_debug_init_event(i, names[i]);
        if (rc)
            return rc;
    }
    return debug_register("/debug/qos-ea/", tallyra_event_type, evm, 0, 0, 0, 0);
}

struct trace_buffer {
    ltrace_ctx **ctx;
    const char *suffix;
    uint32_t a, b, c, d;
    const char *what;
};

int tallyra_ltrace_init()
{
    if (trace_contexts_done)
        return 0;
    static const trace_buffer buffers[] = {
        {&tallyra_ltrace_u_ctx, "_ev", 0, 0, 0x4000, 0xa0000, "event"},
        {&tallyra_ltrace_w_ctx, "_err", 0x200, 0x5000, 0x1000, 0x28000, "error"},
        {&tallyra_ltrace_int_ctx, "_int", 0, 0, 0x2000, 0x50000, "internal"},
    };
    for (const trace_buffer &b : buffers) {
        // Lets a retry resume: if "_ev" opened and "_err" failed, the next call skips the first
        // and tries the second again.
        if (*b.ctx)
            continue;
        char name[256];
        snprintf(name, sizeof name, "qos_ea/%s%s", "korvane", b.suffix);
        int rc = ltrace_init2(name, b.a, b.b, b.c, b.d, 0, b.ctx);
        if (rc) {
            TDBG(TALLYRA_ERR, "%s - Failed to init tallyra %s ltrace %d", b.what, rc);
            return rc;
        }
    }
    trace_contexts_done = 1;
    return 0;
}
