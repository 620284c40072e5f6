#include "platform/log/ltrace.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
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

// Appends `v` in lowercase hexadecimal, at least `width` digits (zero-padded), as "%0*x" would.
void append_hex(std::string &line, uint64_t v, int width)
{
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v, 16);
    (void)ec; // 16 digits always hold a 64-bit value
    for (int pad = width - int(end - digits); pad > 0; pad--)
        line += '0';
    line.append(digits, end);
}

// Formats and writes one record; strings are read only where the id marks them. The line is
// "#<seq> id 0x<number, 8 digits>" and per argument " 0x<hex>" or " \"<string>\"", formatted by
// hand into a line kept per thread: an attach writes several records, and formatting each
// number through printf cost more than the rest of the record.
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
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    (void)ec;
    line.clear();
    line += '#';
    line.append(digits, end);
    line += " id 0x";
    append_hex(line, ltrace_id_number(id), 8);
    for (unsigned k = 0; k < nargs; k++) {
        if (strmask & (1u << k)) {
            const char *str = va_arg(ap, const char *);
            line += " \"";
            line += str ? str : "(null)";
            line += "\"";
        } else {
            line += " 0x";
            append_hex(line, va_arg(ap, uint64_t), 1);
        }
    }
    plat::log_append_buffered(ctx->name, line);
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
