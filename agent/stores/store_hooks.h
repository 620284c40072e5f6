// Hooks from the stores up to the subsystems above them, for the PWHE and subscriber work that
// lives in the stores: policy verification and rate resolution, bandwidth-change handling, the
// class results of the traffic manager and the statistics-id maps of aggregate shapers.
//
// The stores sit below policy, hardware, statistics and change handling, so they reach them only
// through this table, which the agent process fills at start-up (qos_ea_process_install_ops).
// Until then every entry refuses (QOS_EA_ERR_INVALID) or does nothing, and the class rates are
// all zero. Keeps the table only. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "common/qos_rate.h"

struct bng_params;
struct class_info;
struct if_qos;
struct multi_policy_info;
struct per_class_rate;
struct pwhe_agg_shaper_info;
struct qos_ea_verify_ctx;
struct qos_port_shaper_pair;
struct qos_target;
struct resolver_policy_info;
struct tm_class_result;

struct qos_ea_store_hooks {
    // Policy: verification and rate resolution of a policy against a bandwidth.
    uint32_t (*verify_policy)(void *policy_handle, qos_ea_verify_ctx *ctx, uint32_t caps_type,
                              qos_target *target, uint32_t bw_kbps, uint32_t unused,
                              uint32_t verify_flags, multi_policy_info *mpi);
    uint32_t (*resolve_policy)(void *policy_handle, uint32_t ifh, rate_param intf_bw,
                               rate_param ancp_bw, uint32_t walk_flags, uint32_t egress,
                               uint8_t **rates, uint32_t resolver_flags, resolver_policy_info *info,
                               qos_port_shaper_pair *l1_shaper, rate_param igmp_bw,
                               rate_param min_shape_bw, rate_param bundle_bw, rate_param port_bw);
    // The per-class records of the last resolution.
    const per_class_rate *(*class_rates)();
    // The slot a resolution leaves its records in (the resolver's `resolved_rates`): cleared
    // before a resolution and passed as its `rates`.
    uint8_t **(*resolved_rates)();
    // Change handling: a bandwidth change of one record, and of a bundle.
    qos_rc (*update_bw_change)(if_qos *ifq, uint32_t *rate_kbps, uint32_t intf_bw_kbps,
                               uint32_t ancp_bw_kbps, uint32_t bundle_bw_kbps, uint32_t change_kind,
                               uint32_t word1, uint32_t word2, bng_params params);
    qos_rc (*handle_bundle_bw_change)(uint32_t ifh, uint32_t bw_kbps);
    // Hardware: fills a class record from the traffic manager's class result.
    void (*populate_class_info)(class_info *ci, const tm_class_result *result,
                                uint32_t with_handle);
    // Statistics: the statistics-id maps of aggregate shapers and their counters. Deleting a map
    // the statistics library does not hold answers QOS_RC_NOT_FOUND (its refusal, 2).
    qos_rc (*create_pwhe_agg_shaper_statsid_map)(const pwhe_agg_shaper_info *info,
                                                 uint32_t recreate);
    qos_rc (*delete_pwhe_agg_shaper_statsid_map)(const pwhe_agg_shaper_info *info);
    qos_rc (*prm_ssmh_clear_stats)(const if_qos *ifq);
    qos_rc (*prm_ssmh_bulk_clear_stats)(const void *list);
};

// Installs the hooks (null restores the refusing ones); every entry of `hooks` must be set.
void qos_ea_store_set_hooks(const qos_ea_store_hooks *hooks);
// The hooks in force.
const qos_ea_store_hooks &qos_ea_store_hook();
