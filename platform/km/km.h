// Stand-in key manager and TCAM client: the key manager's start-up with its configuration and
// access-list callbacks, the TCAM client registration, the key manager's TCAM start, and the
// classes of the policy maps it is building (km_add_class).
//
// Keeps whether each was done, the access-list change callbacks (handed on to the access-list
// libraries, platform/acl/acl.h) and a copy of every class record added, by policy-map name, in
// the order added, and the policy maps compiled. Each call may be made to fail through the
// platform's fault injection under its own name. Thread-safety: main thread of the program.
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

// ---- Class record ---------------------------------------------------------------------------
constexpr uint32_t KM_MAX_MATCHES = 8;
constexpr size_t KM_MATCH_SLOT_SIZE = 260;
constexpr size_t KM_NAME_SIZE = 65;

// One match slot; its layout depends on the match type (a u32 count then values, a bit, a MAC
// address or an access-list name), all in host order. Unused slots keep their 0xFF fill.
struct km_match_slot {
    uint8_t bytes[KM_MATCH_SLOT_SIZE];
};

// One class of a policy map, as the agent hands it to km_add_class (2288 bytes).
#pragma pack(push, 1)
struct km_class_record {
    char policy_name[KM_NAME_SIZE]; // terminated
    char class_name[KM_NAME_SIZE];  // terminated
    uint8_t level;                  // depth of the class
    uint8_t reserved;
    uint32_t leaf;      // 1 for a leaf class
    uint32_t match_all; // 1: the class matches everything
    uint32_t mode;      // 0 match-any, 1 match-all
    km_match_slot slots[KM_MAX_MATCHES];
    uint32_t km_match_type[KM_MAX_MATCHES]; // 0 for an unused slot
    uint32_t match_flags[KM_MAX_MATCHES];   // bit 0x1 match-not
};
#pragma pack(pop)
static_assert(offsetof(km_class_record, class_name) == 65);
static_assert(offsetof(km_class_record, level) == 130);
static_assert(offsetof(km_class_record, leaf) == 132);
static_assert(offsetof(km_class_record, match_all) == 136);
static_assert(offsetof(km_class_record, mode) == 140);
static_assert(offsetof(km_class_record, slots) == 144);
static_assert(offsetof(km_class_record, km_match_type) == 2224);
static_assert(offsetof(km_class_record, match_flags) == 2256);
static_assert(sizeof(km_class_record) == 2288);
typedef int (*km_acl_res_check_fn)(void *ctx);

// ---- Key manager --------------------------------------------------------------------------
// Starts the key manager with three update and two resource-check callbacks; returns 0 or an
// error (22 for a missing argument).
int km_init_v2(event_mgr_t *evm, uint32_t flags, const km_config_t *cfg, ltrace_ctx *ev_ctx,
               ltrace_ctx *err_ctx, ltrace_ctx *int_ctx, const km_acl_update_fn *update_cbs,
               const km_acl_res_check_fn *res_check_cbs, uint32_t mode);
// Starts the key manager's TCAM use on the resource manager's registration; no result.
void km_tcam_init(void *prm_srh_hdl);

// ---- Policy maps being built ----------------------------------------------------------------
// Adds a copy of `rec` to the policy map named by its policy name; 0, 22 for a missing record
// or an empty policy name, or the fault code.
int km_add_class(const km_class_record *rec);
// Number of classes added under policy map `pmap_name`.
uint32_t km_get_num_classes(const char *pmap_name);
// The `index`-th class added under `pmap_name` (0 first), or null.
const km_class_record *km_get_class(const char *pmap_name, uint32_t index);
// Forgets every class added and every compiled policy map (tests).
void km_forget_classes();

// ---- Compiled policy maps -------------------------------------------------------------------
// Compiles policy map `pmap_name` for the direction (`egress` 1 or 0); the compiled map is the
// policy's key-manager context. 0, 22 for a missing name, or the fault code (nothing compiled).
int km_compile_policy_map(const char *pmap_name, uint32_t egress);
// The key-manager context of `pmap_name` (valid until km_policy_delete), or null when it has
// not been compiled.
void *km_get_context(const char *pmap_name);
// Forgets the compiled map and the classes of `pmap_name`; 0 also when it has none, 22 for a
// missing name.
int km_policy_delete(const char *pmap_name);

// ---- TCAM client --------------------------------------------------------------------------
// Registers `name` as a TCAM client on `evm`; returns 0 or an error.
uint32_t qn_itcam_client_register(const char *name, event_mgr_t *evm);
