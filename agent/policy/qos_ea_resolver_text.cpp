// Error texts and reference labels of the rate resolver.
#include "agent/policy/qos_ea_resolver_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/rate_text.h"

void resolver_err(const resolver_ctx *ctx, const char *fmt, ...)
{
    if (ctx->err_str == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(ctx->err_str, QOS_RESOLVER_ERR_STR_LEN, fmt, ap);
    va_end(ap);
}

const char *resolver_pmap_name(const resolver_ctx *ctx, const walk_stack_entry &entry)
{
    const char *name = plwkr_pmap_get_name2(entry.pmap_hd, ctx->walk_flags);
    return name != nullptr ? name : "";
}

const char *resolver_cmap_name(const resolver_ctx *ctx, const walk_stack_entry &entry)
{
    const char *name = plwkr_cmap_get_name(entry.cmap, ctx->walk_flags);
    return name != nullptr ? name : "";
}

namespace
{

// Appends `s` at `*at` within `cap` bytes, always leaving the text terminated.
void append(char *buf, size_t cap, size_t *at, const char *s)
{
    size_t n = std::strlen(s);
    if (*at + n >= cap)
        n = cap - 1 - *at;
    std::memcpy(buf + *at, s, n);
    *at += n;
    buf[*at] = '\0';
}

} // namespace

// Every reference search labels its result; plain copies keep that off the formatter.
void resolver_label(const resolver_ctx *ctx, char *label, const char *what,
                    const walk_stack_entry &entry)
{
    size_t at = 0;
    label[0] = '\0';
    for (const char *part : {"the ", what, " of class ", resolver_cmap_name(ctx, entry),
                             " of policy ", resolver_pmap_name(ctx, entry)})
        append(label, QOS_RESOLVER_LABEL_LEN, &at, part);
}

std::string resolver_rate_text(uint32_t kbps)
{
    return qos_kbps_text(kbps);
}
