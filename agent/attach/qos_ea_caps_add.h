// Caps add: the interface manager's caps-add batch (command 26) and the single entry that
// applies one downloaded policy to one interface in one direction.
//
// The batch (qos_ea_process_caps_add, declared in qos_ea_attach.h) checks every record, downloads
// the policies of the whole batch in one call, hands each surviving record to qos_ea_caps_add (or
// adds a classification-plus-queuing pair itself) and answers with one reply that holds one
// status per record. qos_ea_caps_add maps the interface's platform kind to qos_ea_intf_type,
// finds the reference bandwidth, verifies the policy (outside replay) and calls the add routine of
// the kind.
//
// Memory: a batch owns its arrays, its target records with their member arrays and the download
// result for its own run only; a downloaded policy belongs to the add routine once that routine
// succeeds, and is released here on every failure outside replay. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/caps_tgt_info.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "platform/qos_client/plwkr.h"

struct if_qos;
struct multi_policy_info;

// ---- Interface kinds ---------------------------------------------------------------------------
// The internal kind of an interface that selects its add routine.
enum qos_ea_intf_type : uint16_t {
    QOS_EA_INTF_INVALID = 0,
    QOS_EA_INTF_MAIN = 1,
    QOS_EA_INTF_SUB = 2,
    QOS_EA_INTF_BUNDLE = 3,
    QOS_EA_INTF_BUNDLE_SUB = 4,
    QOS_EA_INTF_SUBSCRIBER = 5,
    QOS_EA_INTF_BUNDLE_SUBSCRIBER = 6,
    QOS_EA_INTF_NP_VIRTUAL = 7,
    QOS_EA_INTF_PWHE_MAIN = 8,
    QOS_EA_INTF_PWHE_SUB = 9,
    QOS_EA_INTF_PWHE_SUBSCRIBER = 10,
};

// Returns the kind of a platform mapped interface type; QOS_EA_INTF_INVALID for 0, 6 and any
// value above 16.
qos_ea_intf_type qos_ea_mapped_ift_to_intf_type(uint32_t mapped_ift);

// ---- Target records ----------------------------------------------------------------------------
// The per-record target record of a caps-add batch is the attach target of agent/stores (its
// `caps_add_extra` holds the record's qos_target). Its member array is freed with it at the end of
// the batch.
using caps_target_info = qos_ea_caps_tgt_info;
static_assert(sizeof(qos_target) == QOS_EA_CAPS_ADD_EXTRA_SIZE);

// ---- One record --------------------------------------------------------------------------------
// Applies the downloaded policy `phd` to (ifh, dir). `init` is the record's init data, its header
// already in host order. `existing` is the record found before the download (null for none);
// `tgt_info` may be null (dual-policy paths); `im` the batch record or null; `mp` the sequence of a
// dual policy, or null for a single policy. `members` (64 handles by slot, or null) are the
// members of a bundle or bundle sub-interface attached without `im`'s list (a pair applied again
// outside the batch). Returns 0, 1 (the card rule: nothing programmed), or the first failure's
// code. On a failure outside replay the downloaded policy is released.
qos_rc qos_ea_caps_add(uint32_t ifh, uint8_t *init, uint32_t dir, uint64_t phd, if_qos *existing,
                       caps_target_info *tgt_info, qos_target target, const im_caps_record *im,
                       multi_policy_info *mp, const uint32_t *members = nullptr);
// The same for a replayed record that has no restored if_qos: added as outside replay (verified,
// programmed, released on failure); `mp` as above.
qos_rc qos_ea_caps_add_new(uint32_t ifh, uint8_t *init, uint32_t dir, uint64_t phd,
                           caps_target_info *tgt_info, qos_target target, const im_caps_record *im,
                           multi_policy_info *mp = nullptr);

// The steps a first attach of `phd` to (ifh, dir) takes before it programs anything (the
// interface's kind and place, its reference bandwidth, the policy's verification and its
// resolution, the latter under no road's own flags), with nothing released, read into the stores
// or programmed. Returns 0 when qos_ea_caps_add_new() is expected to go on to program, else the
// code of the refusal met. Without `with_resolution` it stops after the verification: the
// checks a kind's own attach makes (a PWHE interface's beside its sub-interfaces) come between.
qos_rc qos_ea_caps_add_check(uint32_t ifh, uint8_t *init, uint32_t dir, uint64_t phd,
                             qos_target target, const im_caps_record *im,
                             bool with_resolution = true);

// ---- Helpers of the batch ----------------------------------------------------------------------
// For each member of a checked list, in order: its handle, its if_qos under the target's
// interface (ul_ifh = member, the target's direction), a copy of the header, its mapped type and
// its bundle. Returns 0, or the first failing lookup's or query's code with later members left
// zero. Reads at most tgt->member_count members.
qos_rc qos_ea_fill_member_info(caps_target_info *tgt, const im_ul_list *list,
                               const qos_ea_init_data_hdr *hdr);
// Removes every policy of (ifh, dir): a classification-plus-queuing pair as its two sequences and
// then their mapping entry, else the one policy. Returns the first failure's code or 0.
qos_rc qos_ea_caps_remove(uint32_t ifh, uint32_t dir);
