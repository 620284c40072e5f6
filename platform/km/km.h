// Stand-in key manager and TCAM client: the key manager's start-up with its configuration and
// access-list callbacks, the TCAM client registration and the key manager's TCAM start.
//
// Keeps whether each was done. Each call may be made to fail through the platform's fault
// injection under its own name. Thread-safety: main thread of the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/evm/evm.h"

struct ltrace_ctx;

// The key manager's configuration record; the values are the library's own.
struct km_config_t {
    uint32_t param_0;
    uint32_t param_4;
    uint32_t param_8;
    uint32_t param_12;
    uint64_t param_16;
    uint16_t param_24;
    uint16_t max_policy_maps;
    uint32_t rsvd_28;
};
static_assert(offsetof(km_config_t, param_16) == 16);
static_assert(offsetof(km_config_t, param_24) == 24);
static_assert(offsetof(km_config_t, max_policy_maps) == 26);

typedef int (*km_acl_update_fn)(void *ctx);
typedef int (*km_acl_res_check_fn)(void *ctx);

// ---- Key manager --------------------------------------------------------------------------
// Starts the key manager with three update and two resource-check callbacks; returns 0 or an
// error (22 for a missing argument).
int km_init_v2(event_mgr_t *evm, uint32_t flags, const km_config_t *cfg, ltrace_ctx *ev_ctx,
               ltrace_ctx *err_ctx, ltrace_ctx *int_ctx, const km_acl_update_fn *update_cbs,
               const km_acl_res_check_fn *res_check_cbs, uint32_t mode);
// Starts the key manager's TCAM use on the resource manager's registration; no result.
void km_tcam_init(void *prm_srh_hdl);

// ---- TCAM client --------------------------------------------------------------------------
// Registers `name` as a TCAM client on `evm`; returns 0 or an error.
uint32_t qn_itcam_client_register(const char *name, event_mgr_t *evm);
