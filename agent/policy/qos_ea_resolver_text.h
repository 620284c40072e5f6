// Error texts and reference labels of the rate resolver: bounded, always terminated writes into
// the caller's 256-character error text (a refusal names the class and the values it compared),
// and the names of the policy map and class of a level
// stack entry ("" when the walker does not know them).
//
// Memory: writes only into the buffers given. Thread-safety: main thread only.
#pragma once

#include <string>

#include "agent/policy/qos_ea_resolver.h"

// Writes the formatted text into the resolution's error text (nothing when it has none).
void resolver_err(const resolver_ctx *ctx, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The name of the policy map that the class of `entry` belongs to.
const char *resolver_pmap_name(const resolver_ctx *ctx, const walk_stack_entry &entry);
// The name of the class map of the class of `entry`.
const char *resolver_cmap_name(const resolver_ctx *ctx, const walk_stack_entry &entry);
// Fills `label` (QOS_RESOLVER_LABEL_LEN characters) with "the <what> of class <class> of policy
// <policy>": the reference a refusal compares with.
void resolver_label(const resolver_ctx *ctx, char *label, const char *what,
                    const walk_stack_entry &entry);
// A rate of a refusal's text: "600 Mbps", "1,500 kbps".
std::string resolver_rate_text(uint32_t kbps);
