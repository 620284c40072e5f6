// Stand-in debug facility: named debug categories that an operator switches on and off, and the
// debug print `buginf`.
//
// A program registers its categories (`debug_init_event`, one record per category in an array
// of its own) and then binds the array under a path (`debug_register`); a category's switch is
// the item "<path><name>". The facility keeps in each record whether the category is enabled;
// the caller tests that word before it prints. Switches are set through debug_set_item() (the
// system-database stand-in hooks its "/debug/..." items there) or the control command
// "debug_set" {"item": "/debug/qos-ea/events", "on": true}.
// The records belong to the caller and must outlive the registration. Thread-safe.
#pragma once

#include <cstdint>

// One debug category as the facility keeps it.
struct debug_event_t {
    char name[64];
    uint32_t enabled; // non-zero: the category prints
    uint32_t slot;
    uint32_t level;
    uint32_t registered;
    void *array; // the array the record was registered in
    uint8_t rsvd[104];
};
static_assert(sizeof(debug_event_t) == 192);

// ---- Registration --------------------------------------------------------------------------
// Fills record (array[slot]) with its name and marks it registered, disabled. Answers 0, or a
// failure when the name is missing or too long or the "debug_init_event" fault is set.
int debug_init_event(debug_event_t *record, debug_event_t *array, int slot, int level,
                     const char *name, int flags);
// Binds every record registered in array under path ("/debug/qos-ea/"). Answers 0, or a failure
// when the path is missing or the "debug_register" fault is set. Does not enable anything.
int debug_register(const char *path, debug_event_t *array, void *evm, int a, int b, int c, int d);

// ---- Switching -----------------------------------------------------------------------------
// Sets the enabled word of the category whose item is `item` ("/debug/qos-ea/events"); answers
// 0, or 2 when no bound category has that item.
int debug_set_item(const char *item, bool on);

// ---- Printing ------------------------------------------------------------------------------
// Formats and writes one line to the "debug" channel, prefixed with the category's name. Does
// not test the enabled word: the caller does.
int buginf(const debug_event_t *record, int a, int b, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
