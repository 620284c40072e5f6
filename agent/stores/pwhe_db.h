// PWHE database: per PWHE main interface and direction, the interfaces of that PWHE interface
// that carry a policy (the main interface, its sub-interfaces and subscribers) with the
// pin-down slots each uses, and the 128 pin-down member slots they share, which it enters in the
// PWHE member nodes of their port's or bundle's `bsdb` (bsdb.h). Also the coexistence
// configuration that says whether sub-interface policies may live beside the main
// interface's policy, and the small PWHE kind tests.
//
// Memory: `qos_pwhe_db` owns its entries; an entry owns its `hash` of `pwhe_subif_info`
// records (each with its bit-list) and its `pin_down_mbr`s. `if_qos` references are borrowed.
// Counted arrays handed out belong to the caller (free()). Thread-safety: none; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/core/hash_table.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/caps_tgt_info.h"
#include "common/bitlist.h"
#include "common/containers/avl2.h"
#include "common/errors.h"
#include "common/if_qos.h"

struct pwhe_agg_shaper_info;
struct subscriber_info;

constexpr uint32_t PWHE_MAX_PINDOWN = 128;       // pin-down slots of one entry (ul_id 0..127)
constexpr uint32_t PWHE_MAX_VIRTUAL_PORT = 8192; // virtual ports are below this
constexpr uint16_t PWHE_IFTYPE_MAIN = 82;        // interface types of a PWHE main interface
constexpr uint16_t PWHE_IFTYPE_MAIN_L2 = 84;     //
constexpr uint16_t PWHE_IFTYPE_SUBIF = 25;       // with parent type 82: a PWHE sub-interface
constexpr uint32_t PWHE_MAPPED_IFT_SUBSCRIBER = 16;

// Coexistence values (`pwhe_coexist_cfg`, per direction).
constexpr uint32_t PWHE_COEXIST_DISABLED = 0;
constexpr uint32_t PWHE_COEXIST_NON_QUEUING = 1;
constexpr uint32_t PWHE_COEXIST_QUEUING = 2;

// One pin-down member of an entry, shared by every interface of the entry that uses it.
struct pin_down_mbr {
    uint32_t pindown_mbr_ifh;
    uint32_t type;      // QOS_EA_MBR_TYPE_*; 0 until a user supplies it
    uint32_t pm_iftype; // mapped interface kind of the member
    uint32_t bdl_ifh;   // bundle of a bundle member, else 0
    uint16_t ref_count; // interfaces whose bit-list holds this slot
    uint16_t num_q_subs;
    uint16_t num_nq_subs;
    pwhe_agg_shaper_info *agg_shaper_info; // the member's aggregate shaper, or null
};

// One interface of an entry that carries a policy.
struct pwhe_subif_info {
    uint32_t ifh;
    ::if_qos *if_qos;
    bitlist *pindown_bitlist; // 128 ids, base 0: the slots whose members it uses
};

// One PWHE main interface in one direction.
struct pwhe_db_t {
    uint32_t pwhe_ifh;
    uint32_t dir;
    hash_table *hash;    // ifh -> pwhe_subif_info
    if_qos *pwhe_if_qos; // the main interface's own record; set by attach and detach
    uint32_t type;       // caps-add kind of the owner at creation
    uint16_t virtual_port;
    uint16_t num_q_subs;  // counted queuing sub-interface uses
    uint16_t num_nq_subs; // counted non-queuing sub-interface uses
    pin_down_mbr *pin_down_mbrs[PWHE_MAX_PINDOWN];
};

extern hash_table *qos_pwhe_db;
// The PWHE coexistence mode per direction (ingress, egress) and the id of the table-3 record
// that keeps both (0 = none yet); followed from the configuration by pwhe_coexist.
extern uint32_t pwhe_coexist_cfg[2];
extern uint64_t pwhe_coexist_cfg_chkpt_recid;

// ---- Tables -------------------------------------------------------------------------------
// Creates `qos_pwhe_db` and the aggregate-shaper table when missing; 0 or the creation's code.
qos_rc qos_ea_pwhe_init();
// 1 when `qos_pwhe_db` holds no entry (or does not exist).
int qos_ea_pwhe_db_is_empty();
// Frees every entry with its records and members, and both tables (process end, tests).
void qos_ea_pwhe_db_destroy();
uint32_t qos_ea_pwhe_db_hash(const void *key, uint16_t key_len);
int pwhe_db_compare_key(const void *a, const void *b, uint16_t key_len);
void pwhe_hash_copy_key(void *dst, const void *src, uint16_t key_len);
uint32_t qos_ea_pwhe_ifqos_hash(const void *key, uint16_t key_len);
int pwhe_ifqos_hash_compare_key(const void *a, const void *b, uint16_t key_len);
// Walk callbacks: append the entry reference (8-byte slots after an 8-byte count word) or the
// 4-byte interface key (after a u32 count) to the caller's counted array in `user`.
void pwhe_db_hash_collect(void *data, uint16_t key_len, const void *key, void *user);
void pwhe_ifqos_hash_collect(void *data, uint16_t key_len, const void *key, void *user);

// ---- Entries ------------------------------------------------------------------------------
// Returns 0 with the entry of (ifh, dir) or none; a PWHE sub-interface or a dummy parent finds
// its parent's entry. 0x4fe10400 without the table or out-parameter; the store lookup's code.
qos_rc qos_ea_pwhe_db_search(uint32_t ifh, uint32_t dir, pwhe_db_t **out);
// Returns 0 with a new entry, 17 with the existing one, 0x4fe10400 (no out-parameter, virtual
// port 8192 or more, failed lookup or insertion), 0x4fe10200 (no memory), or the code of the
// entry's interface table creation.
qos_rc qos_ea_pwhe_db_new(uint32_t type, uint32_t pwhe_ifh, uint32_t dir, uint16_t virtual_port,
                          pwhe_db_t **out);
// Removes the entry from the table and frees it with its interface records and its members.
// 0, 0x4fe10400 (no entry, or the removal failed: entry kept), or the interface table
// deletion's code (entry kept).
qos_rc qos_ea_pwhe_db_del(pwhe_db_t *db);
qos_rc qos_ea_insert_pwhe_hash(uint32_t pwhe_ifh, uint32_t dir, pwhe_db_t *db);
// An absent key is logged and answers 0.
qos_rc qos_ea_remove_pwhe_hash(uint32_t pwhe_ifh, uint32_t dir);

// ---- Interface records of an entry --------------------------------------------------------
// Returns 0 with the interface's record or none; 0x4fe10400 for a missing argument.
qos_rc qos_ea_search_pwhe_ifqos_hash(uint32_t ifh, pwhe_db_t *db, pwhe_subif_info **out);
// Returns 0 with the new record's bit-list in *bitlist_out and the use counted on the entry;
// 0 without touching *bitlist_out when the interface has a record already; 0x4fe10200 when no
// record could be made; 0x4fe10400 for a missing argument; the insertion's code.
qos_rc qos_ea_insert_pwhe_ifqos_hash(uint32_t ifh, pwhe_db_t *db, if_qos *ifq,
                                     bitlist **bitlist_out);
// Removes and frees the record of `ifq->ifh` and uncounts its use; 0x4fe10400 for no entry.
qos_rc qos_ea_remove_pwhe_ifqos_hash(if_qos *ifq, pwhe_db_t *db);
// Returns 0 with a counted array (u32 count, then handles); 12 when it cannot be allocated.
qos_rc qos_ea_pwhe_getall_ifh(pwhe_db_t *db, uint32_t **out);
// Puts the PWHE entry of a PWHE record into its `ifqos_tmp_data` for results programming; 0
// for a record of another kind.
qos_rc qos_ea_set_pwhe_db_in_if_qos_tmp(if_qos *ifq);
// The entry stored by qos_ea_set_pwhe_db_in_if_qos_tmp(), or null.
pwhe_db_t *qos_ea_pwhe_db_of_if_qos_tmp(const if_qos *ifq);

// ---- Pin-down members ---------------------------------------------------------------------
// Returns 0 with the member of `mbr_ifh` and its slot, or no member and the lowest empty slot
// (128 when all are taken); 0x4fe10400 for a missing argument.
qos_rc qos_ea_search_pwhe_pindown(uint32_t mbr_ifh, pwhe_db_t *db, pin_down_mbr **out,
                                  uint16_t *slot);
// Returns 0 with the member's slot or the lowest empty one; 12 with 128 when none is empty.
// Reserves nothing.
qos_rc qos_ea_pwhe_alloc_pindown_id(pwhe_db_t *db, uint32_t mbr_ifh, uint16_t *slot);
// Takes slot `mbr->ul_id` into use for the interface whose bit-list is given (creating the
// member when new) and records a first use in the member's `bsdb`.
qos_rc qos_ea_insert_pwhe_pindown(if_qos *mbr, uint32_t mbr_type, uint32_t pm_iftype,
                                  uint32_t bdl_ifh, pwhe_db_t *db, bsdb *db_of_port,
                                  bitlist *pindown_bitlist);
// The two halves of dropping an interface's use of slot `slot` (the walk that joins them, with
// the removal of a dummy shaper between, is qos_ea_remove_pwhe_pindown in
// agent/changes/qos_ea_pwhe_shaper.h):
// Drops the use: frees the interface's bit and the member's reference and counts; *dummy_due
// when the member's dummy shaper must go now (no counted queuing user is left; also when the bit
// was not the interface's), *last_use when the member's last reference is gone. 0x4fe10400 for
// a missing argument, a bad slot or an empty slot whose bit was set.
qos_rc qos_ea_pwhe_pindown_drop_use(uint32_t mbr_ifh, uint32_t counted, uint32_t queuing,
                                    bitlist *pindown_bitlist, uint16_t slot, pwhe_db_t *db,
                                    bool *dummy_due, bool *last_use);
// Frees the member of `slot` after its last use and takes it out of its `bsdb` (deleting an
// emptied `bsdb`); the `bsdb` lookup's code (the member stays then).
qos_rc qos_ea_pwhe_pindown_release(uint32_t mbr_ifh, uint32_t bsdb_ifh, uint32_t bsdb_type,
                                   uint32_t dir, uint16_t slot, pwhe_db_t *db);
// Returns 0 with a counted member list of the interface (0 = the main interface): a `pwhe_mbr_list`
// the caller frees; 2 when the PWHE interface has no entry.
struct pwhe_mbr_list {
    ::if_qos *if_qos;
    uint32_t count;
    pin_down_mbr *mbrs[]; // ascending slot order
};
qos_rc qos_ea_pwhe_getall_pindown_mbrs(pwhe_db_t *db, uint32_t pwhe_ifh, uint32_t ifh, uint32_t dir,
                                       pwhe_mbr_list **out);

// ---- Targets and placeholders -------------------------------------------------------------
// Returns 0 with a new target of the PWHE interface (its members filled from the entry);
// release it with qos_ea_free_target_info().
qos_rc qos_ea_create_target_info(uint32_t pwhe_ifh, uint32_t ifh, uint32_t dir, pwhe_db_t *db,
                                 qos_ea_caps_tgt_info **out, uint32_t walk_flags,
                                 subscriber_info *subscriber);
void qos_ea_free_target_info(qos_ea_caps_tgt_info *tgt);
// Returns the member record of (PWHE record's ifh, mbr_ifh), making a placeholder when none.
if_qos *create_dummy_pwhe_member_ifqos(const if_qos *pwhe_ifq, uint32_t mbr_ifh);

// ---- Kind tests ---------------------------------------------------------------------------
bool qos_ea_is_pwhe_iftype(uint16_t intf_type);
bool qos_ea_is_pwhe_subif_type(uint16_t parent_intf_type, uint16_t intf_type);
bool qos_ea_is_pwhe_subint_pm_type(uint32_t mapped_ift);

// ---- Coexistence configuration ------------------------------------------------------------
// Start-up: binds the configuration, reads it unless a checkpoint restored it, and registers
// for its changes. 0 or the failing step's code.
qos_rc qos_ea_pwhe_coexist_cfg_init();
// Reads both directions and saves the checkpoint record; 0 or a code.
qos_rc qos_ea_pwhe_coexist_cfg_read_sysdb();
struct sysdb_connection_t;
struct sysdb_notification_t;
// Handler of the configuration's change notifications (runs on the agent's event loop).
void qos_ea_pwhe_coexist_cfg_notify(sysdb_connection_t *conn, const sysdb_notification_t *notif,
                                    void *ctx);
// Reads one direction (0 ingress, 1 egress); 0, 0x40818600 when neither item exists.
qos_rc qos_ea_pwhe_coexist_cfg_read_sysdb_int(uint32_t index);
// Saves both directions' values in table 3; 0 or the save's failure.
qos_rc qos_ea_chkpt_save_pwhe_cfg();
// Replay of the saved values at a restart (the agent process hands it to the checkpoint's replay
// table): sets both values and the record id; QOS_EA_ERR_INVALID for no record, else 0.
struct qos_ea_chkpt_pwhe_cfg_rec;
qos_rc qos_ea_replay_pwhe_cfg(const qos_ea_chkpt_pwhe_cfg_rec *rec, uint64_t recid);
// Clears resolver flag 0x10 for a PWHE sub-interface or subscriber record in coexistence 1.
void qos_ea_pwhe_adjust_resolver_flags(const if_qos *ifq, uint32_t *flags);
// *skip = 1 when sub-interface `sub_ifh` has its own record in the entry (and the entry has
// counted sub-interface uses); the lookup's code.
qos_rc qos_ea_pwhe_skip_coexist_subint(pwhe_db_t *db, uint32_t sub_ifh, uint32_t *skip);
