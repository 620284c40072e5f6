// Private to the defer list: what it reads and writes of an if_qos, and the table of operations
// that its entries run. The defer list sits in the agent core, below the stores and the
// subsystems whose work it postpones, so the agent process fills that table at start-up
// (qos_ea_process_install_ops); until then a lookup finds nothing and a piece of work does
// nothing and succeeds. Keeping the record fields here leaves the list itself free of layouts.
#pragma once

#include <cstdint>

#include "agent/core/qos_ea_defer.h"

struct if_qos;
struct qos_ea_dual_policy_defer_entry;

// The 24-byte key copy by which an entry finds its record again.
struct qos_ea_defer_key {
    uint32_t ifh;
    uint32_t ul_ifh;
    uint32_t base_ifh;
    uint32_t dir;
    uint32_t policy_type;
    uint32_t seq_id;
};
static_assert(sizeof(qos_ea_defer_key) == 24);

// if_qos flag bits of a queued entry.
constexpr uint16_t QOS_EA_IFQ_FLAG_DELETE_DEFERRED = 0x10;
constexpr uint16_t QOS_EA_IFQ_FLAG_ANCP_DEFERRED = 0x80;
constexpr uint16_t QOS_EA_IFQ_FLAG_SUBSCRIBER_DEFERRED = 0x2000;

// ---- Record fields ------------------------------------------------------------------------
bool qos_ea_ifq_has_flag(const if_qos *rec, uint16_t flag);
void qos_ea_ifq_set_flag(if_qos *rec, uint16_t flag);
void qos_ea_ifq_clear_flag(if_qos *rec, uint16_t flag);
// Returns true for a member record (bundle, ICL or PWHE member below slot 128) or a per-NP
// record of an all-NP virtual interface: those run before their parent.
bool qos_ea_ifq_is_member(const if_qos *rec);
// Returns true for a bundle member record standing for the bundle itself (ul_id 128).
bool qos_ea_ifq_is_bundle_parent(const if_qos *rec);
// Returns true for a placeholder parent that holds no policy (qos_ea_if_qos_is_placeholder_parent).
bool qos_ea_ifq_is_placeholder_parent(const if_qos *rec);
int qos_ea_ifq_pgm(const if_qos *rec);
uint64_t qos_ea_ifq_qos_ifh(const if_qos *rec);
uint32_t qos_ea_ifq_ifh(const if_qos *rec);
// Returns the record's serial for queued work, giving it one first when it has none.
uint32_t qos_ea_ifq_defer_serial(if_qos *rec);
// Fills `key` from the record's own key fields.
void qos_ea_defer_key_of(const if_qos *rec, qos_ea_defer_key *key);

// ---- Operations filled by the agent process ------------------------------------------------
struct qos_ea_defer_ops {
    // Finds the record of a key copy, with or without its policy type and sequence id.
    qos_rc (*key_lookup)(const qos_ea_defer_key *key, bool with_type, if_qos **out);
    // Finds the record (ifh, 0, 0, dir) with the optional {policy type, sequence id}.
    qos_rc (*search)(uint32_t ifh, uint32_t dir, const uint32_t *key, if_qos **out);
    qos_rc (*delete_if_qos)(if_qos *rec);
    void (*free_client_policy)(if_qos *rec);
    qos_rc (*save_if_qos)(if_qos *rec);
    // Applies an ANCP / broadband update to the record, or to each member of a bundle parent.
    qos_rc (*apply_ancp)(if_qos *rec, uint32_t ancp_bw_kbps, const qos_ea_defer_params &params);
    // Applies a subscriber's policy change, falling back to the previous policy on failure.
    void (*apply_policy_change)(if_qos *rec, const qos_ea_defer_params *params);
    void (*run_acl)(void *acl_record);
    void (*acl_record_free)(void *acl_record);
    void (*run_dual_policy_add)(qos_ea_dual_policy_defer_entry *entry);
};

// Installs the operations (null restores the quiet ones); every entry of `ops` must be set.
void qos_ea_defer_set_ops(const qos_ea_defer_ops *ops);
