// The operations of one interface kind: what the caps add, the restart's replay, the policy
// modification and the removal call to attach a policy to, or take it off, an interface of that
// kind, each handed the attach request its front door built once. Each kind's entry is defined in
// the attach file of that kind (agent/attach), beside its routines; the lookup by the platform's
// mapped kind is agent/attach's qos_ea_kind_ops_of().
//
// Declared here, in the lowest layer that calls the entries: the change handling reaches them
// through the lookup the agent process installs at start-up (qos_ea_pl_mod_ops). The core calls
// down into a kind; a kind's entries call only downward.
//
// Keeps nothing. Thread-safety: main thread only, as the routines behind the entries.
#pragma once

#include <cstdint>

#include "agent/changes/qos_ea_attach_req.h"
#include "common/errors.h"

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
    qos_rc (*add)(const qos_ea_attach_req &r);
    // The interface manager's replay after a restart (`r.replay` 1): reconciles the restored
    // record `r.existing` (null when none was restored) with the replayed attachment.
    qos_rc (*replay)(const qos_ea_attach_req &r);
    // The policy modification's attach again, once the removal took the old policy off: no
    // record is handed in; the members, flags (`walk_flags`) and PWHE target record are the
    // queued target's.
    qos_rc (*modify)(const qos_ea_attach_req &r);
    // Takes the policy off: 0 when there is no record or it was removed, else the routine's code.
    qos_rc (*remove)(const qos_ea_kind_remove_call &c);
    // The add and replay routines give the downloaded policy back on their own failure paths: the
    // caller must not release it a second time.
    bool releases_policy_on_failure;
};
