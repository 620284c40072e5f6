// Trace buffers of the agent and its small printing helpers.
//
// Keeps the four trace contexts ("qos_ea/korvane" + "_ev", "_err", "_int", "_pmod"), null until
// opened, and the once-only flag that says all four are open; writes numbered trace records
// (the id's low 32 bits the record number, bits 32..39 the argument count, bit 40 + k a string
// argument k); prints hex lines and dumps to standard output; names QoS units.
// Memory: the contexts belong to the trace facility. Thread-safety: opening and closing run on
// the main thread during start-up; records may be written from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/errors.h"
#include "platform/log/ltrace.h"
#include "platform/log/syslog.h"

constexpr const char *QOS_EA_AGENT_NAME = "korvane";
constexpr size_t QOS_EA_LTRACE_NAME_BYTES = 257;

extern ltrace_ctx *qos_ea_ltrace_u_ctx;   // "_ev": events
extern ltrace_ctx *qos_ea_ltrace_w_ctx;   // "_err": errors and state-machine transitions
extern ltrace_ctx *qos_ea_ltrace_int_ctx; // "_int": internal measurements
extern ltrace_ctx *pmod_ltrace;           // "_pmod": policy modification
extern int32_t qos_ea_ltrace_inited;      // 1 once all four are open

// The start-up failure message QOS_EA_INIT: "QoS EA initialization %s failed: %s".
extern const tarn_msg_rec tarn_msg_rec_qos_ea_init_failed;

// ---- Buffers -------------------------------------------------------------------------------
// Opens every buffer that is still closed, in the order ev, err, int, pmod; on a failure sends
// QOS_EA_INIT naming the buffer and stops (later buffers stay closed, the flag stays 0).
void qos_ea_ltrace_init();
// Closes each open buffer and clears its context and the once-only flag.
void qos_ea_ltrace_close();

// ---- Records -------------------------------------------------------------------------------
namespace qos_ea_trace_detail
{
template <typename T> constexpr bool is_string = std::is_convertible_v<T, const char *>;
template <typename T> auto word(T v)
{
    if constexpr (is_string<T>)
        return static_cast<const char *>(v);
    else if constexpr (std::is_pointer_v<T>)
        return uint64_t(reinterpret_cast<uintptr_t>(v));
    else
        return uint64_t(v);
}
template <typename... A> constexpr unsigned string_mask()
{
    unsigned mask = 0, k = 0;
    ((mask |= (is_string<A> ? 1u << k : 0u), k++), ...);
    return mask;
}
} // namespace qos_ea_trace_detail

// Writes record `number` with its arguments (integers, pointers or strings) to ctx; a null ctx
// is the facility's concern and drops the record. At most LTRACE_MAX_ARGS arguments.
template <typename... A> void qos_ea_trace(ltrace_ctx *ctx, uint32_t number, A... args)
{
    static_assert(sizeof...(A) <= LTRACE_MAX_ARGS, "too many trace arguments");
    constexpr unsigned mask = qos_ea_trace_detail::string_mask<A...>();
    uint64_t id = LTRACE_ID(number, sizeof...(A), mask);
    if constexpr (mask != 0)
        _lstrace(ctx, id, qos_ea_trace_detail::word(args)...);
    else
        _ltrace(ctx, id, qos_ea_trace_detail::word(args)...);
}

// ---- Printing helpers ----------------------------------------------------------------------
// Prints one hex line of at most 8 bytes with its label and address to standard output ("NULL
// ptr" for null bytes, "size %d > max %d" above 8).
void qos_ea_print_hex_line(const void *bytes, uint32_t size, const char *label);
// Prints a title line, then one hex line per 8 bytes; refuses null and sizes above 1024.
void qos_ea_print_hex_dump(const void *bytes, uint32_t size, const char *label, const char *title);
// Returns the name of a QoS unit ("kbps", "percent" ...), "Unknown" for values without one.
const char *qos_ea_unit_type_to_str(uint32_t unit);
