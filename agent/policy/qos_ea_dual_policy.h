// The classification-only policy of a dual pair: its verification (a verify walk and a trial
// compile in the key manager), the registration of the access lists its classes match, and its
// entry in `dual_policy_classification_only_db` (agent/stores/multi_policy.h), counted by the
// records that use the policy. Also the plain policy lookup `qos_ea_get_policy`.
//
// Memory: an entry and its `acg_node` records belong to the table; each node holds one
// reference of its access list from registration until unregistration, which releases the
// reference and frees the node. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "agent/policy/qos_ea_walk.h"
#include "agent/stores/multi_policy.h"
#include "common/errors.h"
#include "platform/qos_client/plwkr.h"

struct if_qos;

// ---- Verification ---------------------------------------------------------------------------
// Verifies the classification-only policy named by `rec` (`policy_handle`, `policy_name`,
// `dir`): a verify walk, then, unless `rec` is the second policy of its pair or linked, a trial
// compile that is deleted at once. 0, 0x4FE10400 for NULL, the walk's code, or 0x4FDF2C00 when
// the compile fails. Leaves no key-manager state behind.
uint32_t qos_ea_dual_policy_classification_only_verify(if_qos *rec);
// Looks policy `policy_name` up for interface `ifh` and caps `caps`; fills `target`. Returns 0
// or the client library's code.
uint32_t qos_ea_get_policy(uint32_t ifh, uint32_t caps, const char *policy_name, qos_target *target,
                           void **policy);

// ---- Access lists of a classification-only policy -------------------------------------------
// The registration walk itself, `qos_ea_dual_policy_classification_only_walk_register_acl`, is
// the policy walk's (agent/policy/qos_ea_walk.h).
// Links each node's access-list name under the policy name in `acl_2_policy`; 0, 22 for a
// missing argument, or the first failing link's code.
qos_rc qos_ea_dual_policy_classification_only_populate_acl_name_link_db(
    const if_qos *rec, dual_policy_classification_only_entry *entry);
// Takes every node off `entry`, releasing its access list (and, when the policy has no
// key-manager context, its link in `acl_2_policy`) and freeing it; 0 or 0x4fe10400 (missing
// argument, or a node of an unknown kind, which stays queued).
qos_rc qos_ea_dual_policy_classification_only_unregister_acls(
    const if_qos *rec, dual_policy_classification_only_entry *entry);

// ---- The table ------------------------------------------------------------------------------
// Counts one more (`add` set) or one fewer record using the classification-only policy named by
// `rec`, verifying it and registering its access lists on the first add and unregistering them
// on the last removal. 0 (also without the table), 22 for NULL, or the failure; a failed add
// leaves neither an entry nor registered access lists.
qos_rc qos_ea_dual_policy_classification_only_update_hash_entry(if_qos *rec, uint32_t add,
                                                                uint32_t walk_flags);
