// Stand-in trace buffers: named binary buffers of numbered trace records.
//
// A record carries a 64-bit id: the low 32 bits are the trace point's number, bits 32 to 39 the
// number of argument words that follow, and bit 40 + k marks argument k as a string. Each
// buffer keeps its last records in memory and appends them to its channel (capture.h) under the
// buffer's name, in batches (log_append_buffered: what a kill -9 may lose is said there). Contexts
// are owned by the facility; ltrace_close() releases one. Thread-safe.
#pragma once

#include <cstdint>
#include <type_traits>

struct ltrace_ctx;

constexpr unsigned LTRACE_MAX_ARGS = 8;

// Builds a trace id from a trace point number, the argument count and the mask of string
// arguments (bit k: argument k is a string).
constexpr uint64_t LTRACE_ID(uint32_t number, unsigned nargs, unsigned string_mask = 0)
{
    return uint64_t(number) | (uint64_t(nargs & 0xff) << 32) | (uint64_t(string_mask & 0xff) << 40);
}
constexpr uint32_t ltrace_id_number(uint64_t id)
{
    return uint32_t(id);
}
constexpr unsigned ltrace_id_nargs(uint64_t id)
{
    return unsigned(id >> 32) & 0xff;
}
constexpr unsigned ltrace_id_strings(uint64_t id)
{
    return unsigned(id >> 40) & 0xff;
}

// ---- Buffers -------------------------------------------------------------------------------
// Opens (or finds) the buffer `name` and stores its context in *out_ctx. The four sizes and the
// flags are accepted as the trace library's own. Answers 0, or a failure when the name or the
// out-parameter is missing or the fault "ltrace_init2:<name>" (or "ltrace_init2") is set.
int ltrace_init2(const char *name, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t flags,
                 ltrace_ctx **out_ctx);
// Closes a context opened by ltrace_init2; null is ignored. The captured lines stay.
void ltrace_close(ltrace_ctx *ctx);
// Returns the name of an open buffer, or "" for null.
const char *ltrace_name(const ltrace_ctx *ctx);

// ---- Records -------------------------------------------------------------------------------
// Writes one record whose argument words (as many as the id counts, at most LTRACE_MAX_ARGS)
// are uint64_t values. A null context drops the record. Answers 0.
int _ltrace(ltrace_ctx *ctx, uint64_t id, ...);
// As _ltrace, but argument k is a `const char *` (null written "(null)") when the id marks it.
int _lstrace(ltrace_ctx *ctx, uint64_t id, ...);

// ---- Typed records -------------------------------------------------------------------------
namespace ltrace_detail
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
} // namespace ltrace_detail

// Writes a record of trace point `number` with its arguments (integers, pointers or
// strings), the id counting them and marking the strings. A null context drops the record. At
// most LTRACE_MAX_ARGS arguments.
template <typename... A> void ltrace_write(ltrace_ctx *ctx, uint32_t number, A... args)
{
    static_assert(sizeof...(A) <= LTRACE_MAX_ARGS, "too many trace arguments");
    constexpr unsigned mask = ltrace_detail::string_mask<A...>();
    uint64_t id = LTRACE_ID(number, sizeof...(A), mask);
    if constexpr (mask != 0)
        _lstrace(ctx, id, ltrace_detail::word(args)...);
    else
        _ltrace(ctx, id, ltrace_detail::word(args)...);
}
