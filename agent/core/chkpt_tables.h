// The agent's fourteen checkpoint tables: description, registration with the replay of tables
// that a previous incarnation left, table walks, reads of one record, statistics and
// unregistration.
//
// Keeps `qos_ea_chkpt_tbl`, one entry per table number (entry 0 unused), filled once at
// start-up and kept for the life of the process. The configuration values that tables 3, 4 and
// 13 keep belong to the stores that follow them; their records reach them through the replay
// table below. Walk buffers are local to each walk (table 9 uses the shared `chkpt_hash`
// buffer, owned by the classification results set-up). Main thread only, no locks.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_records.h"
#include "common/errors.h"
#include "platform/chkpt/chkpt.h"
#include "platform/km/km.h"

// Restore callback: one record, its id and the walk's user pointer; 0 for success.
using qos_ea_chkpt_restore_fn = qos_rc (*)(void *rec, uint64_t recid, void *user);

struct qos_ea_chkpt_tbl_t {
    uint64_t tblid; // the service's handle; 0 until registered
    chkpt_tbldesc_t tbldesc;
    uint32_t tblname;  // table number 1..14
    uint16_t local_sz; // record length read and expected: record size capped at 4068
    uint32_t tbl_flags;
    uint32_t num_recs; // maximum number of records
    qos_ea_chkpt_restore_fn restore;
    uint32_t exists; // an earlier incarnation created the table
};

extern qos_ea_chkpt_tbl_t qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_MAX + 1];

// Shared hash-record buffer (8216 bytes) that the walk of table 9 reads into; null until the
// classification results set-up allocates it.
extern uint8_t *chkpt_hash;
// Makes `block` (malloc'ed; kept until the next call) the shared buffer and frees the one
// before.
void qos_ea_chkpt_set_hash_buffer(uint8_t *block);

// ---- Description and registration ----------------------------------------------------------
// Fills one table entry and its service descriptor; registers nothing.
void qos_ea_chkpt_tbl_desc_init(qos_ea_chkpt_tbl_t *entry, uint32_t tblname, uint32_t rec_size,
                                uint32_t max_recs, qos_ea_chkpt_restore_fn restore, uint32_t flags);
// Describes and registers all fourteen tables in number order, then replays, in the same order,
// each table that already existed (chkpt_restore_progress.h: how far it is); sets `*exists` to 1
// when any table existed. Returns 0, QOS_EA_ERR_INVALID for a missing `exists`, or the first
// failing step's code (tables after a failed registration stay unregistered; those before it are
// replayed). Never ends the process.
qos_rc qos_ea_chkpt_init(void *evm, int *exists);
// Unregisters tables 1 to 14; ends the process with code 1 at the first failure.
void qos_ea_chkpt_unregister_all();

// ---- Walks and reads -----------------------------------------------------------------------
// Calls `fn` for every record of table `tblname` in creation order. A record whose length is
// not the table's local size is skipped when `strict`, else handed over zero-padded. Returns
// the iteration's failure, else the last callback's result (0 when none ran).
qos_rc qos_ea_chkpt_walk_tbl(uint32_t tblname, qos_ea_chkpt_restore_fn fn, void *user, int strict);
// The walk of one entry with a local 1568-byte buffer (every table but 9).
qos_rc qos_ea_chkpt_walk_tbl_internal(qos_ea_chkpt_tbl_t *entry, qos_ea_chkpt_restore_fn fn,
                                      void *user, int strict);
// The walk of table 9 into `chkpt_hash`; QOS_EA_ERR_INVALID when that buffer does not exist.
qos_rc qos_ea_chkpt_walk_hash_tbl(qos_ea_chkpt_tbl_t *entry, qos_ea_chkpt_restore_fn fn, void *user,
                                  int strict);
// Reads record `recid` of table `tblname` and hands it to `fn` (if any); returns the read's or
// the callback's failure. Does not compare the stored length.
qos_rc qos_ea_chkpt_get_rec(uint32_t tblname, uint64_t recid, qos_ea_chkpt_restore_fn fn,
                            void *user);
qos_rc qos_ea_chkpt_get_rec_internal(qos_ea_chkpt_tbl_t *entry, uint64_t recid,
                                     qos_ea_chkpt_restore_fn fn, void *user);

// ---- Statistics ----------------------------------------------------------------------------
constexpr uint32_t QOS_EA_CHKPT_TBL_STAT_BYTES = 240;
// Fills the caller's 240-byte record (may be null) with the table handle at 0, the first 208
// bytes of the service's statistics at 8, `num_recs` at 216 and the block's last 4 bytes at
// 220. Returns QOS_EA_ERR_INVALID for a table number outside 1..14 without asking the service.
qos_rc qos_ea_chkpt_get_tbl_stat(uint32_t tblname, void *out);

// ---- Restore callbacks of the tables -------------------------------------------------------
qos_rc qos_ea_chkpt_pop_local_spi_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_groupid_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_pwhe_cfg(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_agg_bundle_mode(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_wred_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_km_tbl(void *rec, uint64_t recid, void *user);
// Interface records restore in passes over the table, in id order within each: 0 interface
// and instance records, 1 subscribers, 2 member and per-NP records (each after the record it
// hangs from). With `user` pointing at a pass number only that pass's records are restored;
// with none, every record.
constexpr uint32_t QOS_EA_CHKPT_IF_RESTORE_PASSES = 3;
uint32_t qos_ea_chkpt_if_restore_pass(const qos_ea_chkpt_if_qos_rec *rec);
qos_rc qos_ea_chkpt_pop_local_if_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_if_class_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_if_class_bkup_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_port_bsdb_sfrag_rh_tbl(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_pwhe_agg_shaper(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_bundle_agg_policer_mode(void *rec, uint64_t recid, void *user);
qos_rc qos_ea_chkpt_pop_local_bundle_agg_policer_tbl(void *rec, uint64_t recid, void *user);

// ---- What the replay hands records to ------------------------------------------------------
// The restore callbacks hand each record to the subsystem that owns its object: the stores and
// the agent process's replay, both above the checkpoint code. So the agent process fills this
// table at start-up, before the tables are registered (qos_ea_process_install_ops); until then
// every record is accepted and nothing is rebuilt.
struct qos_ea_chkpt_replay_ops {
    qos_rc (*spi)(const qos_ea_chkpt_spi_rec *rec, uint64_t recid);
    // The configuration values of tables 3, 4 and 13 (the PWHE coexistence modes, the aggregate
    // bundle mode, the bundle aggregate policer mode), each with its record id.
    qos_rc (*pwhe_cfg)(const qos_ea_chkpt_pwhe_cfg_rec *rec, uint64_t recid);
    qos_rc (*agg_bundle_mode)(uint32_t mode, uint64_t recid);
    qos_rc (*bundle_agg_policer_mode)(uint32_t mode, uint64_t recid);
    qos_rc (*if_qos)(const qos_ea_chkpt_if_qos_rec *rec, uint64_t recid);
    qos_rc (*if_class)(const qos_ea_chkpt_class_rec *rec, uint64_t recid);
    qos_rc (*if_class_bkup)(const qos_ea_chkpt_class_bkup_rec *rec, uint64_t recid);
    qos_rc (*port_bsdb_sfrag_rh)(const qos_ea_chkpt_sfrag_rh_rec *rec, uint64_t recid);
    qos_rc (*pwhe_agg_shaper)(uint64_t recid, uint64_t qos_ifh, uint32_t pwhe_ifh,
                              uint32_t member_ifh, uint32_t dir, uint16_t ul_id, uint32_t is_dummy,
                              uint32_t port, uint32_t shape_rate, uint32_t xs_ratio_valid,
                              const uint8_t *hal_handle);
    qos_rc (*bundle_agg_policer)(const qos_ea_chkpt_bundle_agg_pol_rec *rec, uint64_t recid);
    // After all tables: attaches the replayed shared-policy instances to their records.
    qos_rc (*attach_spi_if_qos)();
};

// Installs the replay operations (null restores the accepting ones); every entry must be set.
void qos_ea_chkpt_set_replay_ops(const qos_ea_chkpt_replay_ops *ops);
// The operations in force.
const qos_ea_chkpt_replay_ops &qos_ea_chkpt_replay();
