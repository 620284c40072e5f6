// Small helpers that the attach and removal paths share: the server-down test of a result code,
// a rate in kbps, the opening of an interface-manager batch, the checks of a shared instance's
// name that the sub-interface roads make before binding it, the rule by which a parent's policy
// refuses its sub-interface's, and the take-over of a subscribers' placeholder parent by its own
// replayed attach, the request of a redundant-ICL satellite's bundle replay. Internal to
// agent/attach.
// Keeps nothing. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "agent/core/qos_ea_log.h"
#include "common/errors.h"
#include "common/im_msg.h"
#include "common/qos_rate.h"
#include "platform/im/im_batch.h"

struct if_qos;
struct ifh_sat_port_info;

namespace attach_common
{

// True for the codes of a resource manager or micro-IDB server that is down: the paths keep
// their records for the replay after the server returns instead of undoing them.
inline bool is_server_down(qos_rc rc)
{
    return rc == QOS_EA_ERR_PRM_DOWN_1 || rc == QOS_EA_ERR_PRM_DOWN_2 || rc == QOS_EA_ERR_UIDB_DOWN;
}

// A rate of `value` kbps, as the resolver takes it.
inline rate_param kbps(uint32_t value)
{
    return rate_param{value, QOS_RATE_UNIT_KBPS};
}

// The texts a batch prints when it cannot be opened ("%s - " formats printed under the batch's
// name). Without `no_payload` a missing payload is refused as an unreadable batch; with it, the
// batch is dropped unanswered after the text.
struct batch_texts {
    const char *no_payload;
    const char *refused; // null: none
    const char *no_memory;
};

// Reads a batch's record count (with the agent's trace context). An unreadable batch is refused
// on the interface manager's binding after `texts.refused`; answers false then, and for a missing
// payload (see batch_texts).
bool begin_batch(uint16_t cmd, const im_caps_record *first, size_t msg_bytes, im_count_width width,
                 const char *fn, const batch_texts &texts, im_batch_iter *it);
// Creates the reply of a batch of `count` records with `parts`. When it cannot be had, prints
// `texts.no_memory` under `fn`, refuses the batch with QOS_EA_ERR_NOMEM and answers false.
bool create_reply(uint16_t cmd, const im_caps_record *first, size_t msg_bytes, uint32_t count,
                  uint32_t parts, const char *fn, const batch_texts &texts, im_notif_reply *reply);

// What one sub-interface road checks and prints around a shared instance's name: the roads
// share the rules and differ in the instance kind they look up and in their texts.
struct spi_name_road {
    uint32_t is_bundle;        // the lookup's instance kind (1 the bundle and PWHE kinds)
    int other_dir_slot;        // debug category of "%s - SPI %s is also configured on other dir"
    const char *lookup_failed; // "%s - ..." given the code and its text (a format may omit them)
    const char *conflict;      // "%s - ... 0x%x" given the instance's interface handle
    // Null: the road compares policy names itself, later. Else "%s - instance %s policy name %s
    // expect %s" given the name and both policy names.
    const char *mismatch;
    bool header_policy_first; // the mismatch text names the header's policy first
};

// The road of the sub-interfaces over a bundle or a satellite's ICL bundle (`is_bundle` 1 for
// the bundle kind): they share their texts and compare policy names at once.
constexpr spi_name_road bundle_subif_spi_road(uint32_t is_bundle)
{
    return {is_bundle,
            QOS_EA_DBG_CAPS,
            "%s - instance_manager_get_instance_if_qos_by_name() failed",
            "%s - same spi name already used by parent ifh: 0x%x",
            "%s - instance %s policy name %s expect %s",
            false};
}

// Looks the header's instance name up in `dir` and answers 0 when the road may bind it: the
// name is unknown, used in the other direction only (printed), or used by this interface's
// parent with the same policy (compared only when `road.mismatch` is set). Answers
// QOS_EA_ERR_SPI_PARENT_CONFLICT when another interface uses the name,
// QOS_EA_ERR_SPI_POLICY_MISMATCH for another policy, and the lookup's own failure with
// `*lookup_failed` set. Prints under `fn`, the road's name.
qos_rc check_spi_name(const spi_name_road &road, const char *fn, const qos_ea_init_data_hdr *hdr,
                      uint32_t dir, bool *lookup_failed);

// Whether the policy `parent` holds (null or a placeholder: none) refuses a policy on its
// sub-interface in the same direction: any policy but a port shaper, except, with
// `fragments_allowed` (a VLAN sub-interface), one that defines service fragments.
bool parent_refuses_subif_policy(const if_qos *parent, bool fragments_allowed);

// Whether `policy`, yet to be applied with reference `ref_kbps` (0: unknown), is a port shaper
// alone (one level, one class, one shape action).
bool pending_port_shaper(const void *policy, uint32_t ref_kbps);

// The same rule for a parent whose policy `policy` (referenced to `ref_kbps`) is yet to be
// applied: the policy is judged as its attach will find it (a lone shape action makes a port
// shaper; a service-fragment class defines fragments). False without a policy.
bool pending_policy_refuses_subif_policy(const void *policy, uint32_t ref_kbps,
                                         bool fragments_allowed);

// The placeholder parent a subscriber made for sub-interface `ifh` (`existing`, or looked up
// when null), when the sub-interface is sent after its subscriber, in the interface manager's
// replay or live, or the one a policy modification's removal left of a parent with lines under
// it: its attach takes that record over (the subscribers and the port record hold it) rather
// than reconciling it or adding a second one, so that the parent ends attached whichever order
// its attachments came in. Null for any other record.
if_qos *adoptable_placeholder(uint32_t ifh, uint32_t dir, if_qos *existing);

// Makes a record taken over by adoptable_placeholder() whose attach failed a placeholder again
// (no policy, no policy name, nothing programmed) and puts it back into the stores (it must be
// out of them): its subscribers and the port record still point at it. Frees what the attach
// allocated in it, not the record.
void give_back_placeholder(if_qos *rec, if_qos *inst);
// For a placeholder given back whose micro-IDB features could not be taken back (their server
// was down): marks them programmed still and queues a deferred deletion, which at the server's
// return removes them and keeps the record (qos_ea_delete_if_qos).
void leave_features_to_return(if_qos *rec);
// For a placeholder taken over by an attach that succeeded: the deletions still queued for it
// (a failed take-over's, or what one left to the server's return) would take the new
// attachment away; the new attach wrote the features anew, so they are dropped.
void taken_over(if_qos *rec);
// For a placeholder taken over by an attach that succeeded: a policy that is no
// subscriber-parent policy leaves the record the placeholder parent of the subscribers still
// under it (flag 0x1000), as a subscriber attached under that policy marks it.
void mark_parent_of_lines(if_qos *rec);
// True when member records of (ifh, dir) still wait for their deferred deletion: what a
// take-over that met a server down left to the server's return. A new take-over would find them
// in its way; it is answered QOS_RC_AGAIN, to be tried again once they are gone.
bool members_await_deletion(uint32_t ifh, uint32_t dir);

// The request a sub-interface kind hands its routine: no subscriber line, the member list given.
qos_ea_attach_req sub_interface_request(const qos_ea_attach_req &r, const uint32_t *members);

// The request a subscriber kind hands its routine: its line, the member list given.
qos_ea_attach_req line_request(const qos_ea_attach_req &r, const uint32_t *members);

// The bundle replay's request of a satellite interface over a redundant ICL (programmed on the
// ICL's members): the interface's own, less what that replay would take for a bundle's (the pair
// key, the bundle bandwidth), with the port found.
qos_ea_attach_req red_icl_replay_request(const qos_ea_attach_req &r, const ifh_sat_port_info *info);

} // namespace attach_common
