// Debug categories of the agent: the 37-slot array `qos_ea_event_type` (31 slots registered
// under "/debug/qos-ea/"), their registration, and the debug print rule: a print names one
// category, tests its enabled word and only then formats, with the printing function's name as
// its first argument ("%s - entry").
//
// Memory: the array is a process global owned here; the debug facility keeps pointers into it.
// Thread-safety: registration runs once on the main thread during start-up; prints may come
// from any thread (the enabled word is read without a lock, as the facility writes it).
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/log/debug.h"

struct event_mgr;

// ---- Slots ---------------------------------------------------------------------------------
enum qos_ea_debug_slot : int {
    QOS_EA_DBG_HAL = 5,
    QOS_EA_DBG_RESULTS = 6,
    QOS_EA_DBG_POLICE = 7,
    QOS_EA_DBG_PWKR = 8,
    QOS_EA_DBG_PACTION = 9,
    QOS_EA_DBG_CMAP = 10,
    QOS_EA_DBG_UIDB = 11,
    QOS_EA_DBG_CAPS = 12,
    QOS_EA_DBG_STATS = 13,
    QOS_EA_DBG_EDM = 14,
    QOS_EA_DBG_EVENTS = 15,
    QOS_EA_DBG_MISC = 16,
    QOS_EA_DBG_TRACE = 17,
    QOS_EA_DBG_IIR = 18,
    QOS_EA_DBG_HASH_PGM = 19,
    QOS_EA_DBG_CHKPT = 20,
    QOS_EA_DBG_WRED_TBL_PGM = 21,
    QOS_EA_DBG_WRED_INFO = 22,
    QOS_EA_DBG_WRED_TRACE = 23,
    QOS_EA_DBG_SPI = 24,
    QOS_EA_DBG_POLICY_MOD = 25,
    QOS_EA_DBG_ANCP = 26,
    QOS_EA_DBG_RATE_INFO = 27,
    QOS_EA_DBG_RATE_TRACE = 28,
    QOS_EA_DBG_RATE_ERROR = 29,
    QOS_EA_DBG_ERROR = 30,
    QOS_EA_DBG_BNG = 31,
    QOS_EA_DBG_L2_OVHD = 32,
    QOS_EA_DBG_INHERITANCE = 33,
    QOS_EA_DBG_RESOLVER_RESULTS = 34,
    QOS_EA_DBG_PWHE = 36,
};
constexpr int QOS_EA_DBG_SLOTS = 37;
constexpr int QOS_EA_DBG_REGISTERED = 31;
constexpr const char *QOS_EA_DEBUG_PATH = "/debug/qos-ea/";

// One registered category: its slot and name, in registration order.
struct qos_ea_debug_category {
    int slot;
    const char *name;
};
extern const qos_ea_debug_category qos_ea_debug_categories[QOS_EA_DBG_REGISTERED];

extern debug_event_t qos_ea_event_type[QOS_EA_DBG_SLOTS];

// ---- Registration --------------------------------------------------------------------------
// Hands the array to the key-manager library (km_debug_init), registers the 31 categories in order
// and binds the array under "/debug/qos-ea/". Answers the first failing registration's result
// (later categories are then not registered and nothing is bound) or debug_register's result.
uint32_t qos_ea_debug_init(event_mgr *evm);
// Registers one slot under its name; answers debug_init_event's result.
qos_rc qos_ea_debug_init_event(int slot, const char *name);
// Answers whether a category prints (its enabled word is set); false for a slot out of range.
bool qos_ea_debug_on(int slot);

// ---- Printing ------------------------------------------------------------------------------
// Prints under a category when it is enabled; the format starts "%s - " and receives the calling
// function's name first. Formats nothing when the category is off.
#define qos_ea_debug(slot, fmt, ...)                                                               \
    do {                                                                                           \
        if (qos_ea_debug_on(slot))                                                                 \
            buginf(&qos_ea_event_type[slot], 0, 1, fmt, __func__ __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)

// The same, with `fn` printed in place of the calling function's name: for helpers that print
// on behalf of an entry point.
#define qos_ea_debug_named(slot, fn, fmt, ...)                                                     \
    do {                                                                                           \
        if (qos_ea_debug_on(slot))                                                                 \
            buginf(&qos_ea_event_type[slot], 0, 1, fmt, fn __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)
