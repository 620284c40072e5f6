// Savers and deleters of the agent's checkpoint records.
//
// Keeps nothing of its own: every object keeps the id of its own record (0 = none). A saver
// creates the record on the object's first save (the service writes the new id into the
// object) and rewrites the whole record on every later save; a deleter deletes it and sets the
// id back to 0. Records are built in a local buffer: a save allocates nothing and costs one
// service call (two for a first save and for a table-14 member change). Failures are logged
// and returned, never fatal; a failed save keeps the record's old content and id.
// Main thread only, no locks.
#pragma once

#include <cstdint>

#include "agent/core/chkpt_tables.h"
#include "common/errors.h"

// ---- Generic pattern -----------------------------------------------------------------------
// Creates the record when `*recid` is 0, then saves `len` bytes of `rec` into table `tblname`.
// Returns 0 or the failing service call's code; a failed create leaves `*recid` 0.
qos_rc qos_ea_chkpt_save_rec(uint32_t tblname, uint64_t *recid, const void *rec, uint32_t len);
// Deletes record `*recid` of table `tblname` and sets it to 0; returns 0 at once when it is 0.
// A failed delete keeps the id.
qos_rc qos_ea_chkpt_delete_rec(uint32_t tblname, uint64_t *recid);

// Saves one 4-byte value as the whole record (the mode tables 4 and 13).
qos_rc qos_ea_chkpt_save_u32(uint32_t tblname, uint64_t *recid, uint32_t value);

// ---- Shared policy instance bindings (table 1) ---------------------------------------------
// The binding's record id lives in its `spi_instance` (`chkpt_recid`), passed by address.
// QOS_EA_ERR_INVALID for a missing name or record id.
qos_rc qos_ea_chkpt_save_spi(const char *name, uint8_t spi_intf_type, uint32_t instance_id,
                             uint8_t ul_id, uint8_t base_ul_id, uint64_t *spi_chkpt_recid);
qos_rc qos_ea_chkpt_delete_spi(const char *name, uint32_t instance_id, uint8_t ul_id,
                               uint64_t *spi_chkpt_recid);

// ---- Hash records (table 9) ----------------------------------------------------------------
// Saves the first 24 + 8 x n bytes of a hash-result object (n: its u16 count at offset 18,
// at most 1024) under the u64 id at offset 8. QOS_EA_ERR_INVALID for a larger count.
qos_rc qos_ea_chkpt_save_hash(void *hash_obj);
qos_rc qos_ea_chkpt_delete_hash(void *hash_obj);

// ---- Port service-fragment history (table 11) ----------------------------------------------
// One element of a port's `sfrag_array`; the element keeps its record id at `*recid`.
struct qos_ea_sfrag_rh_fields {
    const char *name;           // at most 64 characters kept
    const uint8_t *node_handle; // 52 bytes
    uint64_t conform_pkts, conform_bytes, exceed_pkts, exceed_bytes, tail_drop_pkts,
        tail_drop_bytes;
};
qos_rc qos_ea_chkpt_save_port_bsdb_sfrag_rh(uint64_t qos_ifh, uint16_t walk_idx,
                                            const qos_ea_sfrag_rh_fields *elem, uint64_t *recid);
qos_rc qos_ea_chkpt_delete_port_bsdb_sfrag_rh(uint64_t *recid);

// ---- PWHE aggregate shapers (table 12) -----------------------------------------------------
struct qos_ea_pwhe_agg_shaper_fields {
    uint64_t qos_ifh;
    uint32_t is_dummy;
    uint32_t port;
    uint32_t shape_rate;
    uint32_t xs_ratio_valid;
    const uint8_t *hal_handle; // 368 bytes
};
qos_rc qos_ea_chkpt_save_pwhe_agg_shaper(uint32_t pwhe_ifh, uint32_t member_ifh, uint32_t dir,
                                         uint16_t ul_id, const qos_ea_pwhe_agg_shaper_fields *info,
                                         uint64_t *recid);
qos_rc qos_ea_chkpt_delete_pwhe_agg_shaper(uint64_t *recid);

// ---- Bundle aggregate policers (table 14) --------------------------------------------------
// Reads the 1568-byte record `recid` of table 14 into `buf`.
qos_rc qos_ea_chkpt_get_rec_from_chkpt_objid(const qos_ea_chkpt_tbl_t *entry, uint64_t recid,
                                             qos_ea_chkpt_bundle_agg_pol_rec *buf);
