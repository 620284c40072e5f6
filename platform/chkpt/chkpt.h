// Checkpoint service stand-in: persistent fixed-size record tables that outlive the process.
//
// Keeps, per application component and table number, one table of records under
// "<runtime dir>/chkpt/<component>/tbl-<n>.log". A table is an append-only log of checksummed
// entries (create, save, delete); a new process that registers the same component and table
// finds every record again with its id. Record ids grow from 1 and are never reused, also not
// after a restart, so iteration in id order is iteration in creation order. Every change is
// one entry copied into a shared mapping of the log (plat::append_map): it is in the kernel's
// hands when the call returns, without a system call, and a process killed at any moment
// leaves each record either old or new; a torn tail entry is detected by its checksum and
// dropped at the next registration. A save that rewrites a record at its length with at most
// half of it changed is one patch entry (the changed runs of words, against the record's last
// whole image in the log) rather than the whole record. A create writes nothing but the id it
// handed out (into the mapped file header): the record's first save writes it whole, so a
// create-and-save is one entry, and a record created and never saved before a kill is not there
// afterwards. When dead entries outweigh live data the log is rewritten to a temporary file and
// renamed over the old one.
//
// Memory: the service owns every record buffer; callers pass and receive copies. Iterators
// are allocated by chkpt_iterate_start() and released by chkpt_iterate_end().
// Thread-safety: every function takes the service's one mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"

constexpr uint32_t CHKPT_NAME_MAX = 64;

// ---- Descriptors ---------------------------------------------------------------------------
using chkpt_restore_fn = qos_rc (*)(void *rec, uint64_t recid, void *user);

struct chkpt_appdesc_t {
    uint32_t comp_id;
    char name[CHKPT_NAME_MAX];
};

struct chkpt_tbldesc_t {
    uint32_t tblname;  // table number within the component
    uint32_t rec_size; // largest record the table takes, bytes
    uint32_t max_recs;
    uint32_t flags;
    chkpt_restore_fn restore;
    uint32_t words[4]; // service options; kept, not interpreted
};

// Statistics block of one table (212 bytes).
#pragma pack(push, 1)
struct chkpt_tbl_stat_t {
    uint32_t tblname;
    uint32_t rec_size_bytes;
    uint32_t max_recs;
    uint32_t num_recs;
    uint64_t next_recid;
    uint64_t creates;
    uint64_t saves;
    uint64_t deletes;
    uint64_t log_bytes;
    uint64_t live_bytes;
    uint64_t compactions;
    uint8_t reserved[136];
    uint32_t flags;
};
#pragma pack(pop)
static_assert(sizeof(chkpt_tbl_stat_t) == 212);

struct chkpt_iter_t;

// ---- Application and tables ----------------------------------------------------------------
// Clears an application descriptor; returns 0, or CHKPT_ERR_BADARG for a null pointer.
qos_rc chkpt_appdesc_init(chkpt_appdesc_t *app);
// Opens the service for one application (component id and name); the event manager is kept
// for later use and may be null. Returns 0; a second call for the same component is a no-op.
qos_rc chkpt_init(void *evm, const chkpt_appdesc_t *app);
// Fills a table descriptor; returns 0, or CHKPT_ERR_BADARG for a null descriptor or size 0.
qos_rc chkpt_tbldesc_init(chkpt_tbldesc_t *desc, uint32_t tblname, uint32_t rec_size,
                          uint32_t max_recs, chkpt_restore_fn restore, uint32_t flags);
// Opens or creates the table of `desc` with room for `num_recs` records; sets `*exists` to 1
// when an earlier process had created it (0 otherwise) and `*tblid` to the table's handle.
// Loads the table's records; does not call the restore callback.
qos_rc chkpt_register(const chkpt_tbldesc_t *desc, uint32_t num_recs, uint32_t *exists,
                      uint64_t *tblid);
// Closes the table's handle; the table's records stay on disk.
qos_rc chkpt_unregister(uint64_t tblid);

// ---- Records -------------------------------------------------------------------------------
// Creates an empty record and writes its new id to `*recid`; `hint` is ignored. Fails with
// CHKPT_ERR_FULL when the table already holds its registered maximum.
qos_rc chkpt_create(uint64_t tblid, uint64_t hint, uint64_t *recid);
// Replaces the content of record `recid` by `len` bytes (at most the table's record size).
qos_rc chkpt_save(uint64_t tblid, uint64_t recid, const void *rec, uint32_t len);
// Copies record `recid` into `buf`: at most `*len` bytes; `*len` becomes the stored length.
// Bytes of `buf` past the stored length are left alone.
qos_rc chkpt_get(uint64_t tblid, uint64_t recid, uint32_t flags, void *buf, uint32_t *len);
// Deletes record `recid`; its id is not handed out again.
qos_rc chkpt_delete(uint64_t tblid, uint64_t recid);

// ---- Iteration -----------------------------------------------------------------------------
// Starts a walk over the records that exist now, in creation order.
qos_rc chkpt_iterate_start(uint64_t tblid, chkpt_iter_t **iter);
// Copies the next record into `buf` as chkpt_get() does and sets `*recid`; at the end of the
// table returns 0 with `*recid` 0. Records created after the start are not visited; records
// deleted since are skipped.
qos_rc chkpt_iterate_next(chkpt_iter_t *iter, uint32_t flags, uint64_t *recid, void *buf,
                          uint32_t *len);
// Releases the iterator.
qos_rc chkpt_iterate_end(chkpt_iter_t *iter);

// ---- Statistics ----------------------------------------------------------------------------
// Fills the statistics block of one table.
qos_rc chkpt_tbl_stat(uint64_t tblid, chkpt_tbl_stat_t *stat);

namespace plat
{
// Test hook: forgets every open table and application of this process as if it had exited;
// nothing on disk changes. Iterators still open become invalid.
void chkpt_forget_all();
} // namespace plat
