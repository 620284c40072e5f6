// Subscriber policy changes: a broadband subscriber whose attachment data changes while its
// policy is attached is brought in line the cheapest way (classification results only, rates in
// place, or a one-target modification transaction), or queued while the agent is not ready. The
// item handler and the two entry points the defer list also runs are declared with the other
// change entry points in qos_ea_changes.h; this header holds what the agent process installs and
// the one-record steps those entry points share.
//
// The multi-policy re-processing of an item and the member list of a PWHE subscriber belong to
// the attach subsystem, which sits above this one: the agent process fills
// `qos_ea_sub_policy_ops` at start-up; until then both answer QOS_EA_ERR_INVALID.
//
// Keeps only the retry timer of deferred changes that wait for the agent to be In sync (on the
// agent's loop, gone once they ran). A `radius_policy_name` buffer that a change allocates
// belongs to the record from then on and is released again when the change fails.
// Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/stores/bng.h"
#include "agent/stores/caps_tgt_info.h"
#include "common/errors.h"
#include "common/im_msg.h"

struct if_qos;

// A policy change for a record that is not a subscriber's.
constexpr qos_rc QOS_EA_ERR_NOT_SUBSCRIBER = 29;

struct qos_ea_sub_policy_ops {
    // Re-applies the attachment data of an interface that carries a classification-plus-queuing
    // pair; returns 0 or the failure.
    qos_rc (*process_init_data_multi_policy)(const im_caps_record *rec);
    // Fills the member entries of `tgt` from `list` (at most tgt->mbr_count); 0 or the failure.
    qos_rc (*fill_member_info)(qos_ea_caps_tgt_info *tgt, const im_ul_list *list,
                               const qos_ea_init_data_hdr *hdr);
};
// Installs `ops` (null: the refusing defaults).
void qos_ea_sub_policy_set_ops(const qos_ea_sub_policy_ops *ops);

// Re-resolves and reprograms at `upd.ref_bw_kbps` the rates of the subscriber record, of its
// bundle member records (slot order, stopping at the first failure) or of the members of the
// PWHE target `tgt` (may be null). Clears the record's policy-change mark. 0 or the failure.
qos_rc qos_ea_notify_update_subscriber_members(if_qos *rec, qos_ea_caps_tgt_info *tgt,
                                               const bng_params &upd);
