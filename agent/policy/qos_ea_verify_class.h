// The verifier's hooks into the rate resolver's walk: the per-class admission check that runs
// before a class's rates are resolved, and the end-of-level hook.
//
// Memory: the verifier writes only into the verify information, the error text and the out-words
// given. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/policy/qos_ea_verify_info.h"
#include "platform/qos_client/plwkr.h"

// Checks the class at `depth` of `stack` against the line card's admission rules. Returns 0 when
// it is admitted, else the refusal's code with, for most rules, the reason in `err_str` (256
// characters, always terminated). Only sets the out-words to 1: `*flow_key` when the class matches
// a flow key, `*is_policer_bucket_shared` when its policer uses a shared bucket.
uint32_t qos_ea_verify_add_class(const walk_stack_entry *stack, uint32_t depth, uint32_t walk_flags,
                                 qos_ea_verify_info *info, char *err_str, uint32_t *flow_key,
                                 uint32_t *is_policer_bucket_shared);
// The end-of-level hook; returns 0 or a refusal's code.
uint32_t qos_ea_verify_eol(const walk_stack_entry *stack, uint32_t depth, uint32_t walk_flags,
                           qos_ea_verify_info *info, char *err_str);
