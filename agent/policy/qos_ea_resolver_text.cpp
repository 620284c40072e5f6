// Error texts and reference labels of the rate resolver.
#include "agent/policy/qos_ea_resolver_text.h"

#include <cstdarg>
#include <cstdio>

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

void resolver_label(const resolver_ctx *ctx, char *label, const char *what,
                    const walk_stack_entry &entry)
{
    std::snprintf(label, QOS_RESOLVER_LABEL_LEN, "Policy: %s Class: %s %s",
                  resolver_pmap_name(ctx, entry), resolver_cmap_name(ctx, entry), what);
}
