// Stand-in Ethernet-services access-list client library: its start-up and the registration of
// the usage-check and resource-check callbacks.
//
// Keeps the registered callbacks. Each call may be made to fail through the platform's fault
// injection under its own name. Thread-safety: main thread of the program.
#pragma once

#include <cstdint>

#include "platform/evm/evm.h"

typedef int32_t (*es_acl_check_usage_fn)();
struct acl_list;
struct acl_res_entry;
// (the changed list, its entry count, its entries): 0 when the line card can hold them.
typedef int (*es_acl_res_check_fn)(const acl_list *list, uint32_t count,
                                   const acl_res_entry *entries);

// ---- Start-up -----------------------------------------------------------------------------
// Starts the library on `evm`; returns 0 or an error.
int es_acl_clib_init(event_mgr_t *evm);
// Registers the usage-check callback; returns 0 or an error (22 without a callback).
int es_acl_register_check_usage_callback(es_acl_check_usage_fn fn, uint32_t flags);
// Registers the resource-check callback; returns 0 or an error (22 without a callback).
int es_acl_register_res_check_callback(es_acl_res_check_fn fn, uint32_t flags);
