// The operations of one interface kind: what the caps add, the restart's replay, the policy
// modification and the removal call to attach a policy to, or take it off, an interface of that
// kind. Each kind's entry is defined in the attach file of that kind (agent/attach), beside its
// routines; the lookup by the platform's mapped kind is agent/attach's qos_ea_kind_ops_of().
//
// Declared here, in the lowest layer that calls the entries: the change handling reaches them
// through the lookup the agent process installs at start-up (qos_ea_pl_mod_ops). The core calls
// down into a kind; a kind's entries call only downward.
//
// Keeps nothing. Thread-safety: main thread only, as the routines behind the entries.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;
struct im_caps_record;
struct multi_policy_info;
struct qos_ea_caps_tgt_info;
struct qos_ea_init_data_hdr;
struct qos_target;
struct subscriber_info;

// One attach of a downloaded policy to (ifh, dir), as its caller worked it out. Each entry reads
// what its road needs; the rest stays zero.
struct qos_ea_kind_add_call {
    uint32_t ifh = 0;
    uint32_t dir = 0;
    uint32_t mapped_ift = 0; // the platform's kind: selects the IFLX and redundant-ICL variants
    const qos_ea_init_data_hdr *hdr = nullptr;
    const qos_target *target = nullptr;
    void *policy = nullptr; // the downloaded policy handle
    uint32_t bw_kbps = 0;   // reference bandwidth
    uint8_t subscriber_parent = 0;
    subscriber_info *sub = nullptr; // read by the subscriber kinds only
    multi_policy_info *mp = nullptr;
    uint32_t im_bw = 0;       // the reference bandwidth is the bundle's interface-manager value
    uint32_t bundle_kbps = 0; // that value (0 when unknown)
    uint32_t mod_flags = 0;   // the modification's flags (0 for a caps add)
    // The caps add's.
    if_qos *existing = nullptr;          // the record found before the download
    const im_caps_record *im = nullptr;  // the interface manager's record
    qos_ea_caps_tgt_info *tgt = nullptr; // the batch's target record (PWHE), or null
    // Member handles by slot (64), or null: a bundle's members outside `im` (caps add), the
    // queued members of a bundle or redundant ICL (modification).
    const uint32_t *members = nullptr;
    const uint32_t *const *sat_bases = nullptr; // per member slot its satellite bases, or null
};

// One removal of the policy of (ifh, dir).
struct qos_ea_kind_remove_call {
    uint32_t ifh = 0;
    uint32_t parent = 0; // the parent interface the attachment's header names
    uint32_t dir = 0;
    const uint32_t *key = nullptr; // {policy type, sequence id}, or null for {0, 0}
};

// The operations of one interface kind. agent/attach sets every entry; the change handling
// answers 0x4fe10400 for an entry a test left null.
struct qos_ea_kind_ops {
    // A first attach (caps add outside the replay). 0, 1 (nothing programmed by the card rule) or
    // the failing step's code with nothing of this call left.
    qos_rc (*add)(const qos_ea_kind_add_call &c);
    // The interface manager's replay after a restart: reconciles the restored record
    // `c.existing` (null when none was restored) with the replayed attachment.
    qos_rc (*replay)(const qos_ea_kind_add_call &c);
    // The policy modification's attach again, once the removal took the old policy off: no
    // record is handed in; the members and flags are the queued target's.
    qos_rc (*modify)(const qos_ea_kind_add_call &c);
    // Takes the policy off: 0 when there is no record or it was removed, else the routine's code.
    qos_rc (*remove)(const qos_ea_kind_remove_call &c);
    // The add and replay routines give the downloaded policy back on their own failure paths: the
    // caller must not release it a second time.
    bool releases_policy_on_failure;
};
