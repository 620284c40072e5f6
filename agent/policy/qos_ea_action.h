// Policy action processing: turns the actions of one class into its programming state.
//
// `qos_ea_process_policy_actions` runs for each class the policy walk creates or revisits. Its
// copy step records which actions the class has (the action pointers, `mqc_policy_flags`, the
// mark and police records and the service-fragment name in the class's `tmp`); its processing
// step checks them against the class's place in the hierarchy and the interface and fills the
// class's `tm_class_config` (`tmp->tm_config`), `policy_flags` and the programming word, the
// queue counters of the class's parent or of the `if_qos`, and the CAC and fragment fields.
// Rates come from the class's record (record walk_idx + 1) of the resolution the walk hands over,
// which the resolver filled for the whole policy before the walk; the processing step writes
// back the class's priority rate.
//
// Memory: nothing is allocated here; the action pointers stored in `tmp` point into the
// walker's policy data and are valid while the policy is held. On failure the caller frees the
// class. Thread-safety: main thread only, inside one policy walk.
#pragma once

#include <cstdint>

#include "agent/policy/qos_ea_resolver.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/qos_client/plwkr.h"

struct bsdb_sfrag_elem;

// ---- Action-present bits (`tmp->mqc_policy_flags`) ------------------------------------------
constexpr uint16_t MQC_ACTION_MARK = 0x0001;
constexpr uint16_t MQC_ACTION_WRED = 0x0002;
constexpr uint16_t MQC_ACTION_PRIORITY = 0x0004;
constexpr uint16_t MQC_ACTION_BW_REMAINING = 0x0008;
constexpr uint16_t MQC_ACTION_MIN_BW = 0x0010;
constexpr uint16_t MQC_ACTION_POLICE = 0x0020;
constexpr uint16_t MQC_ACTION_SHAPE = 0x0040;
constexpr uint16_t MQC_ACTION_QUEUE_LIMIT = 0x0080;
constexpr uint16_t MQC_ACTION_ENCAP_SEQ = 0x0200;
constexpr uint16_t MQC_ACTION_IPHC = 0x0400;
constexpr uint16_t MQC_ACTION_SFRAG = 0x0800;
constexpr uint16_t MQC_ACTION_CAC = 0x1000;

// ---- Copy modes ------------------------------------------------------------------------------
constexpr uint32_t QOS_EA_COPY_MODE_PROGRAM = 0; // apply and replay walks
constexpr uint32_t QOS_EA_COPY_MODE_REFRESH = 3; // show-data and shared-instance walks

// ---- Result codes ----------------------------------------------------------------------------
constexpr qos_rc QOS_EA_ERR_SFRAG_NOT_SUBIF = 16; // a fragment reference outside a sub-interface

// ---- Records in `tmp` ------------------------------------------------------------------------
#pragma pack(push, 1)
// One stored set action (`tmp->mark_record`).
struct qos_ea_mark_entry {
    uint32_t type;
    uint32_t value;
    uint16_t extra;
    uint8_t spare[2];
};
struct qos_ea_mark_record {
    uint32_t count; // 0 to 2
    qos_ea_mark_entry entries[2];
};
#pragma pack(pop)
static_assert(sizeof(qos_ea_mark_record) == sizeof(((tmp *)nullptr)->mark_record));

// Byte offsets inside `tm_class_config` that this module writes.
constexpr size_t TM_CFG_PROG_BITS = 4;
constexpr size_t TM_CFG_WORD_8 = 8;
constexpr size_t TM_CFG_WFQ_MODE = 20;
constexpr size_t TM_CFG_BW_KBPS = 24;
constexpr size_t TM_CFG_PARENT_KBPS = 28;
constexpr size_t TM_CFG_BW_REM = 32;
constexpr size_t TM_CFG_PARENT_BW_REM = 34;
constexpr size_t TM_CFG_DEFAULT_WFQ_BW_REM = 36;
constexpr size_t TM_CFG_BW_REM_AVAIL = 40;
constexpr size_t TM_CFG_LEVEL_MIN_BW = 44;
constexpr size_t TM_CFG_LEVEL_MAX_BW = 48;
constexpr size_t TM_CFG_LEVEL_MIN_BW_REM = 52;
constexpr size_t TM_CFG_LEVEL_MAX_BW_REM = 54;
constexpr size_t TM_CFG_WORD_56 = 56;
constexpr size_t TM_CFG_QUEUE_LIMIT = 72;
constexpr size_t TM_CFG_PRIO = 76;
constexpr size_t TM_CFG_PRIO_VALID = 80;
constexpr size_t TM_CFG_SHAPE_CIR = 288;
constexpr size_t TM_CFG_SHAPE_CBS = 292;
constexpr size_t TM_CFG_SHAPE_PIR = 296;
constexpr size_t TM_CFG_SHAPE_PBS = 300;
constexpr size_t TM_CFG_SHAPE_INTF_FLAG = 304;
constexpr size_t TM_CFG_SHAPE_BURST_SET = 308;

// ---- Entry point -----------------------------------------------------------------------------
// Turns the actions of `ci` (action list `pchd`, the class at `depth` of `stack`) into its
// programming state, copy step then processing step, with `copy_mode` 0 or 3, reading the rates
// and the queuing depth of `res`. Returns 0 or the first failure's code (QOS_EA_ERR_INVALID when
// `res` is null or its rates are not readable); what was written so far stays in `tmp` and the
// caller frees the class.
qos_rc qos_ea_process_policy_actions(const plwkr_pclass *pchd, const walk_stack_entry *stack,
                                     uint32_t depth, if_qos *ifq, class_info *ci,
                                     qos_ea_resolution *res, uint32_t copy_mode);

// ---- Steps -----------------------------------------------------------------------------------
// Resets the per-pass action state of `ci` from its parent (levels, coupling). Returns 0, or
// QOS_EA_ERR_INVALID below depth 0 without a parent.
qos_rc qos_ea_init_class_info_action_params(class_info *ci, uint32_t depth);
// The copy step: records the class's actions and sets `mqc_policy_flags`. Returns 0 or the code.
// A refresh copy of a police action reads the class's record of `res` (null: none).
qos_rc qos_ea_copy_paction_data(const plwkr_pclass *pchd, const walk_stack_entry *stack,
                                uint32_t depth, class_info *ci, const qos_ea_resolution *res,
                                uint32_t copy_mode);
// The processing step: checks and programs the recorded actions from the records of `res`.
// Returns 0 or the code.
qos_rc qos_ea_pre_process_paction_data(if_qos *ifq, class_info *ci, qos_ea_resolution *res,
                                       const walk_stack_entry *stack, uint32_t depth);
// Sets `prio` from `priority_level` (1..7 -> 0..6, 8 -> 16). Returns 0 or QOS_EA_ERR_INVALID.
qos_rc qos_ea_paction_priority(class_info *ci, if_qos *ifq);
// The queue-limit, WFQ and shape programming of a queuing class. Returns 0 or the code.
qos_rc qos_ea_paction_rate_resolver(if_qos *ifq, class_info *ci, qos_ea_resolution *res);
// The service-fragment step. Returns 0 or the code.
qos_rc qos_ea_paction_sfrag(if_qos *ifq, class_info *ci);
// The flow-admission step. Returns 0 or the code; a flow rate of 0 is refused.
qos_rc qos_ea_paction_cac(if_qos *ifq, class_info *ci, const qos_ea_resolution *res);
// Returns the parent interface's fragment element named `name` with its index in `*idx`, or
// null; `parent_ifq` is the parent interface's record. Does not change the element.
bsdb_sfrag_elem *qos_ea_find_parent_sfrag_class_info(const if_qos *ifq, const if_qos *parent_ifq,
                                                     const char *name, uint16_t *idx);

// ---- WRED action ---------------------------------------------------------------------------
// The WRED action is programmed by the hardware layer (curves and profiles), above this one; the
// agent process installs it at start-up (qos_ea_process_install_ops). Until then a class with a
// WRED action is refused with QOS_EA_ERR_INVALID.
typedef qos_rc (*qos_ea_wred_action_fn)(class_info *ci, if_qos *ifq, const qos_ea_resolution *res,
                                        const walk_stack_entry *stack, uint32_t depth);
void qos_ea_action_set_wred(qos_ea_wred_action_fn fn);
