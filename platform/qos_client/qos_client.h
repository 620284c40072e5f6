// Stand-in QoS policy client library: the registration of an execution agent (its
// policy-modification and policy-lookup callbacks), the fabric-QoS registration, the bracket
// around a policy change's initialisation data, and the release of a downloaded policy.
//
// Keeps the registration record the agent handed in (the record stays the caller's) and the
// names of downloaded policies with their users. Every call may be made to fail through the
// platform's fault injection under its own name. Thread-safety: main thread of the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/evm/evm.h"

struct qos_ea_policy_lookup_entry;

typedef int (*qos_client_pl_mod_fn)(void *ctx);
typedef uint32_t (*qos_client_lookup_fn)(uint32_t ifh, uint32_t ul_ifh, uint16_t caps_id,
                                         uint16_t *out_count,
                                         qos_ea_policy_lookup_entry **out_array);
typedef int (*qos_client_fab_fn)(void *ctx);

// The registration record (48 bytes, zeroed by the caller first).
struct qos_client_reg_t {
    event_mgr_t *evm;
    qos_client_pl_mod_fn pl_mod_cb;
    qos_client_pl_mod_fn pl_mod_cb2;
    qos_client_lookup_fn lookup_cb;
    uint32_t word_32;
    uint32_t word_36;
    uint32_t word_40;
    uint32_t word_44;
};
static_assert(sizeof(qos_client_reg_t) == 48);
static_assert(offsetof(qos_client_reg_t, lookup_cb) == 24);
static_assert(offsetof(qos_client_reg_t, word_44) == 44);

// What the library answers to a registration (the agent does not read it).
struct qos_client_reg_out_t {
    uint64_t words[4];
};

// ---- Registration -------------------------------------------------------------------------
// Registers the agent; returns 0, 22 for a missing record or manager, or an injected failure.
int qos_client_lib_init(const qos_client_reg_t *reg, qos_client_reg_out_t *out);
// Registers the fabric-QoS callbacks; returns 0 or an error.
int qos_client_fab_register(event_mgr_t *evm, qos_client_fab_fn pol_cb, qos_client_fab_fn stats_cb);
// Returns the registration record last handed to qos_client_lib_init, or null.
const qos_client_reg_t *qos_client_registration();

// ---- Policy changes -----------------------------------------------------------------------
// Marks the start and the end of a policy change that carries its own initialisation data.
void qos_client_set_init_data();
void qos_client_reset_init_data();
// Returns 1 between qos_client_set_init_data and qos_client_reset_init_data.
int qos_client_init_data_set();
// Releases the use of `policy_name` by (ifh, dir); returns 0, or 2 when it was not in use.
int qos_client_free_policy(const char *policy_name, uint32_t ifh, uint32_t dir);
