// Debug categories and trace contexts of the statistics library.
//
// Keeps: the three debug records of `tallyra_event_type` ("tallyra/event", "tallyra/error",
// "tallyra/rate"), registered under "/debug/qos-ea/", and the three trace contexts on the
// agent's event, error and internal buffers. The records belong to the library; the platform's
// debug and trace facilities keep what is printed. Thread-safety: the enabled words are read by
// both threads; prints and trace records are whole lines.
#pragma once

#include <cstdint>

#include "platform/log/debug.h"
#include "platform/log/ltrace.h"

enum { TALLYRA_EV = 0, TALLYRA_ERR = 1, TALLYRA_RATE = 2, TALLYRA_NUM_DEBUG = 3 };

extern debug_event_t tallyra_event_type[TALLYRA_NUM_DEBUG];
extern ltrace_ctx *tallyra_ltrace_u_ctx, *tallyra_ltrace_w_ctx, *tallyra_ltrace_int_ctx;

// Prints through the platform's debug facility when the category is enabled; every line starts
// with the function's name.
#define TDBG(cat, fmt, ...)                                                                        \
    do {                                                                                           \
        if (tallyra_event_type[cat].enabled)                                                       \
            buginf(&tallyra_event_type[cat], 0, 0, fmt, __func__, ##__VA_ARGS__);                  \
    } while (0)

// ---- Registration and trace ---------------------------------------------------------------
// Registers the three categories under "/debug/qos-ea/"; 0 or the first failure.
int tallyra_debug_init(void *evm);
// Registers one category with level 7; 0 or the failure.
int tallyra_debug_init_event(int slot, const char *name);
// Opens the event, error and internal trace contexts once (a later call opens those still
// closed); 0 or the first failure.
int tallyra_ltrace_init();
// Writes a record of trace point `point` with its words (numbers or texts) to the error context;
// dropped while the context is not open.
template <typename... A> void tallyra_trace(uint32_t point, A... words)
{
    ltrace_write(tallyra_ltrace_w_ctx, point, words...);
}

// ---- Trace points ----------------------------------------------------------------------------
// The library's records in the error buffer, with the words each records.
constexpr uint32_t TR_TALLYRA_NO_EVM = 0x20003d;            // (step)
constexpr uint32_t TR_TALLYRA_MSG_ATTACH = 0x20003e;        // (step)
constexpr uint32_t TR_TALLYRA_AVL_INIT = 0x20003f;          // (step)
constexpr uint32_t TR_TALLYRA_DEBUG_INIT = 0x200040;        // (step)
constexpr uint32_t TR_TALLYRA_CREATE_EXISTS = 0x200041;     // (qos_ifh)
constexpr uint32_t TR_TALLYRA_CREATE_INSERT = 0x200042;     // (qos_ifh)
constexpr uint32_t TR_TALLYRA_DELETE_MISSING = 0x200043;    // (qos_ifh)
constexpr uint32_t TR_TALLYRA_GET_MISSING = 0x200044;       // (qos_ifh)
constexpr uint32_t TR_TALLYRA_LIST_NULL = 0x200045;         // (step)
constexpr uint32_t TR_TALLYRA_STARTED = 0x200046;           // (form)
constexpr uint32_t TR_TALLYRA_PRM_OPEN = 0x200047;          // (error)
constexpr uint32_t TR_TALLYRA_PRM_BIND = 0x200048;          // (error)
constexpr uint32_t TR_TALLYRA_SLOT_COUNT = 0x200049;        // (qos_ifh, slots, counted)
constexpr uint32_t TR_TALLYRA_HW_READ = 0x20004a;           // (qos_ifh, error)
constexpr uint32_t TR_TALLYRA_DELETE_V2_MISSING = 0x20004b; // (qos_ifh)
constexpr uint32_t TR_TALLYRA_CHILD_HASH = 0x20004c;        // (kind)
constexpr uint32_t TR_TALLYRA_CHILD_INSERT = 0x20004d;      // (kind)
