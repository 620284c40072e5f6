// Police action programming: the copy of a class's police action into its `police_record`, the
// traffic-manager policer records (`police_params`) of its `tm_class_config`, and the catch-all
// policer put in front of a flow-key class's own policer.
//
// Memory: nothing is allocated; `catchall_police_params` is a process global written once at
// start-up (qos_ea_init_catchall_police_params, agent/policy/qos_ea_policy.h) and read afterwards.
// Thread-safety: main thread only, inside one policy walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/policy/qos_ea_policy.h"
#include "agent/policy/qos_ea_resolver.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/qos_client/plwkr.h"

// `police_flags` of a class_info: statistics mode in bits 2-3, coupled child in bit 4.
constexpr uint16_t CLASS_POLICE_STATS_MODE_MASK = 0x000c;
constexpr uint16_t CLASS_POLICE_STATS_MODE_01 = 0x0004;
constexpr uint16_t CLASS_POLICE_STATS_MODE_10 = 0x0008;
constexpr uint16_t CLASS_POLICE_STATS_MODE_11 = 0x000c;
constexpr uint16_t CLASS_POLICE_COUPLED_CHILD = 0x0010;

// Police part of tm_class_config (offsets from its start).
constexpr size_t TM_CFG_POLICE_FIRST = 320;
constexpr size_t TM_CFG_SECOND_POLICE_PRESENT = 352;
constexpr size_t TM_CFG_POLICE_SECOND = 356;

#pragma pack(push, 1)
// One policer action of `police_record` (16 bytes).
struct qos_ea_police_action {
    uint32_t action;    // PLWKR_POLICE_*
    uint32_t mark_type; // action 3 only
    uint32_t mark_value;
    uint16_t extra;
    uint8_t spare[2];
};
// The police action of a class as the classification results read it (`tmp->police_record`).
struct qos_ea_police_record {
    rate_param cir; // copy mode 3 only; the catch-all's when it applies
    rate_param pir;
    rate_param bc;
    rate_param be;
    uint32_t num_conform;
    qos_ea_police_action conform[2];
    uint32_t num_exceed;
    qos_ea_police_action exceed[2];
    uint32_t num_violate;
    qos_ea_police_action violate[2];
    uint32_t cir_pps;
    uint32_t conform_color_type;
    uint8_t conform_color_value;
    uint8_t spare_149[3];
    uint32_t exceed_color_present;
    uint8_t exceed_color_value;
    uint8_t spare_157[3];
    uint32_t catchall;
    rate_param own_cir; // the class's own parameters when the catch-all applies
    rate_param own_pir;
    rate_param own_bc;
    rate_param own_be;
};
#pragma pack(pop)
static_assert(sizeof(qos_ea_police_record) == 196);
static_assert(offsetof(qos_ea_police_record, num_conform) == 32);
static_assert(offsetof(qos_ea_police_record, num_exceed) == 68);
static_assert(offsetof(qos_ea_police_record, num_violate) == 104);
static_assert(offsetof(qos_ea_police_record, cir_pps) == 140);
static_assert(offsetof(qos_ea_police_record, conform_color_value) == 148);
static_assert(offsetof(qos_ea_police_record, exceed_color_present) == 152);
static_assert(offsetof(qos_ea_police_record, catchall) == 160);
static_assert(offsetof(qos_ea_police_record, own_cir) == 164);

// The record of `tmp` as a police record.
inline qos_ea_police_record *qos_ea_tmp_police_record(tmp *t)
{
    return reinterpret_cast<qos_ea_police_record *>(t->police_record);
}
// A policer record inside `tmp->tm_config` (first or second).
inline police_params *qos_ea_tm_police(tmp *t, size_t off)
{
    return reinterpret_cast<police_params *>(t->tm_config + off);
}

// ---- Copy step -----------------------------------------------------------------------------
// Records the police action `data` of `ci` (the class at `depth` of `stack`); `mqc_flags`
// gains the police bit. A refresh copy reads the class's resolved record `rate` (null: none).
// Returns 0 or QOS_EA_ERR_INVALID.
qos_rc qos_ea_copy_paction_police(const plwkr_police_data *data, class_info *ci,
                                  const per_class_rate *rate, const walk_stack_entry *stack,
                                  uint32_t depth, uint32_t copy_mode, uint16_t *mqc_flags);
// Records the colour-aware matches of `data` into `rec`. Returns 0 or QOS_EA_ERR_INVALID.
qos_rc qos_ea_copy_police_color_aware(const plwkr_police_data *data, qos_ea_police_record *rec,
                                      const walk_stack_entry *stack);

// ---- Processing step -----------------------------------------------------------------------
// Programs the class's policer(s) into its tm_class_config from its resolved record `rate`.
// Returns 0, QOS_EA_ERR_INVALID, QOS_EA_ERR_COUPLED_CHILD_PARENT or the bundle aggregate-policer
// lookup's code.
qos_rc qos_ea_paction_police(if_qos *ifq, class_info *ci, const per_class_rate *rate);
