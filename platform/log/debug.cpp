/*
 * Keeps the debug categories in two stages under one mutex: debug_init_event() fills the caller's
 * record and queues its pointer, then debug_register() moves the queued records of one array into
 * a map from item path to record. debug_set_item() finds records only in that map, so a category
 * can't be switched before its array is bound. buginf() uses neither stage nor the mutex; it
 * formats a line and hands it to the capture's "debug" channel.
 */
#include "platform/log/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr int DEBUG_RC_INVALID = 22;
constexpr int DEBUG_RC_FAULT = 5;

struct debug_state {
    std::mutex mu;
    std::vector<debug_event_t *> registered;                   // by debug_init_event, not yet bound
    std::map<std::string, debug_event_t *, std::less<>> items; // bound: item path -> record
};

debug_state &dbg()
{
    static debug_state *s = new debug_state;
    return *s;
}

} // namespace

int debug_init_event(debug_event_t *record, debug_event_t *array, int slot, int level,
                     const char *name, int flags)
{
    (void)flags;
    plat::log_register_ctl();
    if (!record || !name || !*name || std::strlen(name) >= sizeof(record->name))
        return DEBUG_RC_INVALID;
    // Checked before the record is touched, so a faulted call leaves it as it was. The second
    // fault name fails one category alone.
    if (plat::fault_hit("debug_init_event") ||
        plat::fault_hit(std::string("debug_init_event:") + name))
        return DEBUG_RC_FAULT;
    std::memset(record, 0, sizeof(*record));
    std::snprintf(record->name, sizeof(record->name), "%s", name);
    record->slot = uint32_t(slot);
    record->level = uint32_t(level);
    record->registered = 1;
    record->array = array;
    auto &s = dbg();
    std::lock_guard lk(s.mu);
    s.registered.push_back(record);
    return 0;
}

int debug_register(const char *path, debug_event_t *array, void *evm, int a, int b, int c, int d)
{
    (void)evm, (void)a, (void)b, (void)c, (void)d;
    plat::log_register_ctl();
    if (!path || !array)
        return DEBUG_RC_INVALID;
    if (plat::fault_hit("debug_register"))
        return DEBUG_RC_FAULT;
    auto &s = dbg();
    std::lock_guard lk(s.mu);
    std::vector<debug_event_t *> rest;
    // Path and name are joined with no separator, so the path must bring its final slash:
    // "/debug/qos-ea/" and "events" give "/debug/qos-ea/events". A record bound later under the
    // same item replaces the earlier one. Records of other arrays stay queued.
    for (debug_event_t *rec : s.registered) {
        if (rec->array == array)
            s.items[std::string(path) + rec->name] = rec;
        else
            rest.push_back(rec);
    }
    s.registered.swap(rest);
    return 0;
}

int debug_set_item(const char *item, bool on)
{
    if (!item)
        return 2;
    auto &s = dbg();
    std::lock_guard lk(s.mu);
    auto it = s.items.find(std::string_view(item));
    if (it == s.items.end())
        return 2;
    it->second->enabled = on ? 1 : 0;
    return 0;
}

int buginf(const debug_event_t *record, int a, int b, const char *fmt, ...)
{
    (void)a, (void)b;
    if (!fmt)
        return DEBUG_RC_INVALID;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 1023 characters.
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    size_t len = std::strlen(text);
    // The capture ends each line itself, so "up\n\n" is logged as "up"; newlines inside the text
    // stay.
    while (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';
    std::string line = std::string(record ? record->name : "-") + ": " + text;
    plat::log_append("debug", line);
    return 0;
}
