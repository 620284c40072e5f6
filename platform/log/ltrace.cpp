#include "platform/log/ltrace.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/log/capture.h"
#include "platform/runtime/runtime.h"

struct ltrace_ctx {
    std::string name;
    uint64_t seq = 0;
};

namespace
{

constexpr int LTRACE_RC_INVALID = 22;
constexpr int LTRACE_RC_FAULT = 5;

struct ltrace_state {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<ltrace_ctx>, std::less<>> buffers;
};

ltrace_state &trc()
{
    static ltrace_state *s = new ltrace_state;
    return *s;
}

// Writes `v` in lowercase hexadecimal at `p`, at least `width` digits (zero-padded), as "%0*x"
// would; returns the end.
char *put_hex(char *p, uint64_t v, int width)
{
    int digits = v ? (67 - __builtin_clzll(v)) / 4 : 1;
    if (digits < width)
        digits = width;
    for (int i = digits - 1; i >= 0; i--, v >>= 4)
        p[i] = "0123456789abcdef"[v & 15];
    return p + digits;
}

// Formats and writes one record; strings are read only where the id marks them. The line is
// "#<seq> id 0x<number, 8 digits>" and per argument " 0x<hex>" or " \"<string>\"", formatted by
// hand into a line kept per thread: an attach writes several records, and formatting each
// number through printf cost more than the rest of the record. Numbers are written in place,
// with room made once for all of them.
int write_record(ltrace_ctx *ctx, uint64_t id, bool strings_allowed, va_list ap)
{
    if (!ctx)
        return 0;
    unsigned nargs = ltrace_id_nargs(id);
    if (nargs > LTRACE_MAX_ARGS)
        nargs = LTRACE_MAX_ARGS;
    unsigned strmask = strings_allowed ? ltrace_id_strings(id) : 0;
    thread_local std::string line;
    uint64_t seq;
    {
        auto &s = trc();
        std::lock_guard lk(s.mu);
        seq = ++ctx->seq;
    }
    // "#" and 20 digits, " id 0x" and 16 digits, per argument " 0x" and 16 digits.
    constexpr size_t number_room = 3 + 16;
    line.resize(1 + 20 + 6 + 16 + LTRACE_MAX_ARGS * number_room);
    char *p = line.data();
    *p++ = '#';
    p = std::to_chars(p, p + 20, seq).ptr;
    std::memcpy(p, " id 0x", 6);
    p = put_hex(p + 6, ltrace_id_number(id), 8);
    for (unsigned k = 0; k < nargs; k++) {
        if (strmask & (1u << k)) {
            const char *str = va_arg(ap, const char *);
            std::string_view text = str ? str : "(null)";
            size_t at = size_t(p - line.data());
            line.resize(at + 3 + text.size() + (nargs - k - 1) * number_room);
            p = line.data() + at;
            *p++ = ' ';
            *p++ = '"';
            std::memcpy(p, text.data(), text.size());
            p += text.size();
            *p++ = '"';
        } else {
            std::memcpy(p, " 0x", 3);
            p = put_hex(p + 3, va_arg(ap, uint64_t), 1);
        }
    }
    plat::log_append_buffered(ctx->name, std::string_view(line.data(), size_t(p - line.data())));
    return 0;
}

} // namespace

int ltrace_init2(const char *name, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t flags,
                 ltrace_ctx **out_ctx)
{
    (void)a, (void)b, (void)c, (void)d, (void)flags;
    plat::log_register_ctl();
    if (!name || !*name || !out_ctx)
        return LTRACE_RC_INVALID;
    if (plat::fault_hit("ltrace_init2") || plat::fault_hit(std::string("ltrace_init2:") + name))
        return LTRACE_RC_FAULT;
    auto &s = trc();
    std::lock_guard lk(s.mu);
    auto &slot = s.buffers[name];
    if (!slot) {
        slot = std::make_unique<ltrace_ctx>();
        slot->name = name;
        plat::log_declare(name);
    }
    *out_ctx = slot.get();
    return 0;
}

void ltrace_close(ltrace_ctx *ctx)
{
    if (!ctx)
        return;
    auto &s = trc();
    std::lock_guard lk(s.mu);
    auto it = s.buffers.find(ctx->name);
    if (it != s.buffers.end() && it->second.get() == ctx)
        s.buffers.erase(it);
}

const char *ltrace_name(const ltrace_ctx *ctx)
{
    return ctx ? ctx->name.c_str() : "";
}

int _ltrace(ltrace_ctx *ctx, uint64_t id, ...)
{
    va_list ap;
    va_start(ap, id);
    int rc = write_record(ctx, id, false, ap);
    va_end(ap);
    return rc;
}

int _lstrace(ltrace_ctx *ctx, uint64_t id, ...)
{
    va_list ap;
    va_start(ap, id);
    int rc = write_record(ctx, id, true, ap);
    va_end(ap);
    return rc;
}
