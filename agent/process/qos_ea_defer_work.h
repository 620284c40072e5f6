// The operations that the defer list's entries run (qos_ea_defer_ifq.h's table), as the agent
// process defines them. Main thread only.
#pragma once

#include <cstdint>

#include "agent/core/qos_ea_defer_ifq.h"

// ---- Lookups ------------------------------------------------------------------------------
qos_rc qos_ea_defer_key_lookup(const qos_ea_defer_key *key, bool with_type, if_qos **out);
qos_rc qos_ea_defer_search(uint32_t ifh, uint32_t dir, const uint32_t *key, if_qos **out);

// ---- Work of the entries ------------------------------------------------------------------
qos_rc qos_ea_defer_delete_if_qos(if_qos *rec);
void qos_ea_defer_free_client_policy(if_qos *rec);
qos_rc qos_ea_defer_save_if_qos(if_qos *rec);
qos_rc qos_ea_defer_apply_ancp(if_qos *rec, uint32_t ancp_bw_kbps,
                               const qos_ea_defer_params &params);
void qos_ea_defer_apply_policy_change(if_qos *rec, const qos_ea_defer_params *params);
void qos_ea_defer_run_acl(void *acl_record);
void qos_ea_defer_acl_record_free(void *acl_record);
void qos_ea_defer_run_dual_policy_add(qos_ea_dual_policy_defer_entry *entry);

// The table of all of them.
qos_ea_defer_ops qos_ea_defer_default_ops();
