// Classification results: the records that put each leaf class of an attached policy into the
// network processors, prepared for one `if_qos` and one programming action.
//
// For every leaf class of the caller's `qos_class_list` a pass builds, in the class's `tmp` and
// then into the process-wide result arrays of agent/hardware/qos_ea_results.h:
// - the 8-byte hash key (`hash_keys`, by result index): key kind and direction, UIDB index,
//   walk index, source port, hardware NP port;
// - the 66-byte hash result (`hash_results`, same index): the queue ids of the queue chosen by
//   the class's queue type, policer ids, statistics ids, priority, overhead and WRED bytes;
// - the 39-byte TCAM result (`tcam_results`, by TCAM index): the police and mark actions of the
//   class, its parent and its grandparent;
// - for a redirect class a second hash entry: the redirect key at the next result index, whose
//   slot in `hash_results` holds the class's TCAM result (`result_kind` 1).
// Before a class's results, its shared policer bucket is resolved and, on bundle members with
// bundle aggregate policers, the member is recorded in the bundle's aggregate policer of the
// class (and dropped from it on remove).
//
// Memory: nothing is allocated in a pass; the results arrays belong to the results programming
// module, the classes to their `if_qos`, the resolution and class list a pass reads to its caller
// (borrowed for the pass). A pass writes result indexes 0..n-1 and TCAM indexes 0..t-1 and leaves
// the rest of the arrays as they were. Thread-safety: main thread only, one pass at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/hardware/qos_ea_police_mark.h"
#include "agent/hardware/qos_ea_results.h"
#include "common/class_info.h"
#include "common/errors.h"
#include "common/if_qos.h"

// ---- Result codes ---------------------------------------------------------------------------
// A shared policer bucket is referred to but defined by no class of the policy.
constexpr qos_rc QOS_EA_ERR_SBUCK_NOT_DEFINED = 32;

// `class_flags2` bits read here.
constexpr uint8_t CLASS_FLAGS2_UBRL = 0x1;
constexpr uint8_t CLASS_FLAGS2_CAC = 0x2;
constexpr uint8_t CLASS_FLAGS2_REDIRECT = 0x4;

// `intf_type` of the interfaces that exist on every NP and have no queues of their own.
constexpr uint16_t QOS_EA_INTF_TYPE_GRE = 37;
constexpr uint16_t QOS_EA_INTF_TYPE_BVI = 78;

// `prio` of a class without priority.
constexpr uint8_t QOS_EA_PRIO_NONE = 16;

// ---- Record layouts -----------------------------------------------------------------------
// Where the fields sit in the records sent to the network processors (little-endian words).
// Hash key bytes, and the kinds of byte 0.
constexpr size_t HKEY_KIND = 0;
constexpr size_t HKEY_UIDB = 1;
constexpr size_t HKEY_WALK_IDX = 3;
constexpr size_t HKEY_SRC_PORT = 5;
constexpr size_t HKEY_HW_NP_PORT = 7;

constexpr uint8_t HKEY_CLASS_INGRESS = 2;
constexpr uint8_t HKEY_CLASS_EGRESS = 1;
constexpr uint8_t HKEY_REDIRECT_INGRESS = 0;
constexpr uint8_t HKEY_REDIRECT_EGRESS = 3;

// Hash result bytes.
constexpr size_t HR_FLAGS0 = 0;
constexpr size_t HR_FLAGS1 = 1;
constexpr size_t HR_ACOS = 2;
constexpr size_t HR_ATM_OVERHEAD = 3;
constexpr size_t HR_FID0 = 4;
constexpr size_t HR_FID1 = 8;
constexpr size_t HR_POLICE1 = 12;
constexpr size_t HR_POLICE2 = 16;
constexpr size_t HR_POLICE3 = 20;
constexpr size_t HR_STATS_ID = 24;
constexpr size_t HR_PARENT_STATS_ID = 28;
constexpr size_t HR_QUEUE_THRESHOLD = 33;

// Hash result byte 0.
constexpr uint8_t HR0_SINGLE_MARK = 0x01;
constexpr uint8_t HR0_VALID = 0x02;
constexpr uint8_t HR0_FLOW = 0x04;
constexpr uint8_t HR0_BIT3 = 0x08;
constexpr uint8_t HR0_CAC_COUNTER = 0x10;
constexpr uint8_t HR0_FLOW_INHERIT = 0x20;
constexpr uint8_t HR0_L1_OVERHEAD_NEG = 0x80;
// Hash result byte 1.
constexpr uint8_t HR1_ATM_VALID = 0x01;
constexpr uint8_t HR1_ATM_NEG = 0x02;
constexpr uint8_t HR1_OWN_EGRESS_QUEUE = 0x08;
constexpr uint8_t HR1_PRIORITY = 0x10;
constexpr uint8_t HR1_DUAL_POLICY_QUEUE = 0x20;

// Hash result byte 2.
constexpr uint8_t ACOS_MASK = 0x03;
constexpr uint8_t ACOS_NONE = 3;

// The level-1 overhead of an interface in its `init_data`: kind word and signed bytes word.
constexpr size_t INIT_DATA_L1_KIND = 12;
constexpr size_t INIT_DATA_L1_OVERHEAD = 16;

// The police statistics id in a class's traffic-manager result (`tm_result`).
constexpr size_t TM_RESULT_POLICE_STATS_ID = 160;

// TCAM result bytes.
constexpr size_t TC_WRED = 0;
constexpr size_t TC_USE = 1;
constexpr size_t TC_PRIO = 3;
constexpr size_t TC_DIR = 4;
constexpr size_t TC_WALK_IDX = 5;
constexpr size_t TC_UBRL_AGE = 28;
constexpr size_t TC_UBRL_PROFILE = 29;
constexpr size_t TC_UBRL_MASK = 33;
constexpr size_t TC_UBRL = 34;
constexpr size_t TC_CHILD_MARKS[] = {9, 12, 15};
constexpr size_t TC_PARENT_MARKS[] = {19, 22, 25};
constexpr uint8_t TC0_ALWAYS = 0x80;
constexpr uint8_t TC1_ALWAYS = 0x01;
constexpr uint8_t TC1_WRED_KIND = 0x10;
constexpr uint8_t TC4_EGRESS = 0x02;

// ---- Preparation pass ---------------------------------------------------------------------
// Prepares the results of every class of `classes[0 .. num_classes - 1]` of `ifq` for
// `action` (QOS_EA_ADD 0, QOS_EA_REMOVE 1 (keys only), QOS_EA_EDM 3) and stores the number of
// hash entries prepared in *num_results, also on failure (the count reached). Returns 0,
// QOS_EA_ERR_INVALID (null record, more than 1024 classes, a missing class, bad queue data),
// QOS_EA_ERR_SBUCK_NOT_DEFINED, QOS_EA_ERR_MARK_TYPE_MISMATCH, or a service's code. A port
// shaper only policy, and an interface that the configured card type keeps out, give 0 results.
// Stores the NP port in `np_port` on add and EDM; remove uses the stored one. Add and EDM read
// the queue types, minimum bandwidths and queuing depth of `res` (remove reads nothing of it); a
// class without a record there is refused with QOS_EA_ERR_INVALID.
qos_rc qos_ea_results_prepare_results(uint32_t action, if_qos *ifq, const qos_ea_resolution *res,
                                      const qos_class_list &classes, uint32_t *num_results);
// Drops `ifq` from every bundle aggregate policer the last add pass of `ifq` made it a member of
// (nothing when the last add pass was another record's), for an add that failed before its hash
// entries were programmed: its removal drops only the members of programmed hash entries.
void qos_ea_results_undo_new_policer_members(const if_qos *ifq);
// The EDM pass (action 3) for the show data and the modify action: every leaf class's `tmp`
// gets its current key and results; nothing new is reserved. QOS_EA_ERR_INVALID for a null
// argument, else the pass's result.
qos_rc qos_ea_results_edm(if_qos *ifq, const qos_ea_resolution *res, const qos_class_list &classes,
                          uint32_t *num_results);
// One hash key as the hash service takes it.
using qos_ea_hash_key = std::array<uint8_t, QOS_EA_HASH_KEY_BYTES>;
// Appends to *keys the hash keys the classes of `ifq` program (each leaf class's key, and a
// redirect class's redirect key), as its removal builds them, without reserving, releasing or
// writing anything (the record's classes are flattened into a list of its own). Nothing for a port
// shaper only policy or an interface the card type keeps out. Returns 0, QOS_EA_ERR_INVALID (a
// null argument, more than 1024 classes, a missing class), or the NP-port query's code.
qos_rc qos_ea_results_held_hash_keys(if_qos *ifq, std::vector<qos_ea_hash_key> *keys);

// ---- One pass ---------------------------------------------------------------------------------
// Between begin and end the classes of one pass share one lookup of their record's port entry
// and of the engine type: nothing the pass does changes either. The preparation pass brackets
// its classes with them; outside a pass every class asks again. The classes of a pass read their
// rate records and the queuing depth from `res` (the caller's, alive until the end; null: no
// records); outside a pass they have none. Likewise the classes, by walk index, come from
// `classes` (the caller's list, alive until the end); outside a pass there are none.
void qos_ea_results_pass_begin(const qos_ea_resolution *res, const qos_class_list *classes);
void qos_ea_results_pass_end();
// The classes of the pass under way (an empty list outside a pass).
const qos_class_list &qos_ea_results_pass_classes();

// ---- One class --------------------------------------------------------------------------------
// The class key of class `leaf_idx` into its `tmp->hash_key` and `hash_keys[result_idx]`.
// Returns 0 or QOS_EA_ERR_INVALID (action 2 or above 3, leaf index above 1023, result index
// not below `num_result_slots`, missing class or `tmp`).
qos_rc prepare_one_hash_key(uint32_t action, if_qos *ifq, uint32_t leaf_idx, uint32_t result_idx,
                            uint16_t np_port);
// The redirect key of a redirect class into `hash_keys[result_idx]` (the caller passes the index
// after the class key's); the same checks.
qos_rc prepare_one_redirect_hash_key(uint32_t action, if_qos *ifq, uint32_t leaf_idx,
                                     uint32_t result_idx, uint16_t np_port);
// The hash result of class `leaf_idx` into its `tmp->hash_result` and `hash_results[result_idx]`
// (`result_kind` 0), with the policer ids and own marks of `res`. Returns 0,
// QOS_EA_ERR_INVALID or a service's code.
qos_rc prepare_one_hash_result(uint32_t action, if_qos *ifq, uint32_t leaf_idx, uint32_t result_idx,
                               const resolved_police_mark *res);
// The queue step of the hash result: chooses the class's `queue_class` by its queue type, sets
// its `qid_words` and writes fid0/fid1 (bytes 4..11) and the queue bits of byte 1 into
// `hash_result`. Returns 0, QOS_EA_ERR_INVALID or a service's code.
qos_rc prepare_qid_in_hash_result(uint32_t action, if_qos *ifq, class_info *ci,
                                  uint8_t *hash_result);
// The TCAM result of class `leaf_idx` into its `tmp->tcam_result` and `tcam_results[result_idx]`,
// or for a redirect class into `hash_results[result_idx]` (`result_kind` 1). Remove returns 0 at
// once. Returns 0, QOS_EA_ERR_INVALID or QOS_EA_ERR_MARK_TYPE_MISMATCH.
qos_rc prepare_one_tcam_result(uint32_t dir, uint32_t action, uint32_t leaf_idx,
                               uint32_t result_idx, const resolved_police_mark *res);
// Returns 0 when the exceed and violate hardware mark types are each 15 (none) or equal to the
// conform type, else QOS_EA_ERR_MARK_TYPE_MISMATCH.
qos_rc determine_mark_action(uint8_t conform, uint8_t exceed, uint8_t violate);
// Gives class `ci`, whose police action refers to a shared bucket, the bucket's definition from
// the first of the pass's classes 0 .. n - 1 that defines it: policer parameters, the police
// record's rates, lists and colours, the police statistics id and the statistics mode bits 2-3.
// Returns 0 (also for a class that refers to no bucket), QOS_EA_ERR_INVALID or
// QOS_EA_ERR_SBUCK_NOT_DEFINED.
qos_rc find_n_update_sbuck_tokenbkt(class_info *ci, uint32_t n);
