// Stand-in resource-manager WRED offset table: per network processor, an allocator of table
// indexes (never 0, so 0 can mean "none" in the agent's records) and the 72-byte DSCP/EXP colour
// map written under each index.
//
// Keeps its state in the runtime directory's "prm_wred" document (written atomically on every
// change), so it survives the agent's process as the card's tables do; the "prm_wred" control
// command prints it. Memory: requests belong to the caller; nothing is handed out. Thread-safe.
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/prm/prm_srh.h"
#include "platform/runtime/runtime.h"

// Indexes per network processor: 1 .. PRM_WRED_OFFSET_MAX_IDX.
constexpr uint32_t PRM_WRED_OFFSET_MAX_IDX = 4095;
constexpr uint32_t PRM_WRED_OFFSET_DATA_BYTES = 72;
constexpr uint32_t PRM_WRED_OFFSET_KEY_BYTES = 4;

// Entry flags.
constexpr uint32_t PRM_WRED_OFFSET_FLAG_ADD = 0;
constexpr uint32_t PRM_WRED_OFFSET_FLAG_DEL = 8;

#pragma pack(push, 1)
// Reserve request (28 bytes, little-endian).
struct wred_offset_reserve_req {
    uint32_t np;    // `if_qos` `chip`
    uint32_t count; // 1
    uint32_t idx;   // answer: the reserved index
    uint8_t spare_12[16];
};
// Add or delete entry (636 bytes, zeroed before use).
struct wred_offset_entry {
    uint32_t np;
    uint32_t flags; // PRM_WRED_OFFSET_FLAG_*
    uint32_t spare_8;
    uint32_t key_len;                       // 4
    uint32_t word_16;                       // 0
    uint8_t key[PRM_WRED_OFFSET_KEY_BYTES]; // the 32-bit table index
    uint8_t spare_24[96];
    uint32_t data_len;                        // 72 (add only)
    uint8_t data[PRM_WRED_OFFSET_DATA_BYTES]; // dscp_colors then exp_colors (add only)
    uint8_t spare_196[440];
};
#pragma pack(pop)
static_assert(sizeof(wred_offset_reserve_req) == 28);
static_assert(offsetof(wred_offset_reserve_req, idx) == 8);
static_assert(sizeof(wred_offset_entry) == 636);
static_assert(offsetof(wred_offset_entry, key_len) == 12);
static_assert(offsetof(wred_offset_entry, key) == 20);
static_assert(offsetof(wred_offset_entry, data_len) == 120);
static_assert(offsetof(wred_offset_entry, data) == 124);

// ---- Offset table calls ---------------------------------------------------------------------
// Reserves `req->count` (1) index on NP `req->np`: the lowest free one, written to `req->idx`.
// Returns 0, 22 for a missing argument, PRM_SRH_ERR_BAD_REQ for a count other than 1,
// PRM_WRED_ERR_FULL, or QOS_EA_ERR_PRM_DOWN_1 (server down, fault
// "rvp_prm_srh_wred_offset_reserve").
uint32_t rvp_prm_srh_wred_offset_reserve(rvp_prm_srh_t *hdl, wred_offset_reserve_req *req);
// Writes the colour map of each of the `count` entries under its reserved index (flags 0).
// Returns 0, 22, PRM_SRH_ERR_BAD_REQ (flags, key or data length wrong), PRM_SRH_ERR_NOT_FOUND
// (index not reserved), or QOS_EA_ERR_PRM_DOWN_1 (fault "rvp_prm_srh_wred_offset_add"). Entries
// are checked before any is written.
uint32_t rvp_prm_srh_wred_offset_add(rvp_prm_srh_t *hdl, const wred_offset_entry *entries,
                                     uint32_t count);
// Frees the index of each of the `count` entries (flags 8) with its map. Returns as the add
// (fault "rvp_prm_srh_wred_offset_del"); an index not reserved is PRM_SRH_ERR_NOT_FOUND.
uint32_t rvp_prm_srh_wred_offset_del(rvp_prm_srh_t *hdl, const wred_offset_entry *entries,
                                     uint32_t count);

// One reserved index of the table.
struct wred_offset_ref {
    uint32_t np;
    uint32_t idx;
};
// Lists the reserved indexes, NPs and indexes ascending: the first `max` into `out`, and the
// number of all of them in `*count` (also when more than `max`). Returns 0, 22 for a missing
// argument (`out` may be null when `max` is 0), or QOS_EA_ERR_PRM_DOWN_1 (fault
// "rvp_prm_srh_wred_offset_list").
uint32_t rvp_prm_srh_wred_offset_list(rvp_prm_srh_t *hdl, wred_offset_ref *out, uint32_t max,
                                      uint32_t *count);

// ---- Observation ----------------------------------------------------------------------------
// The table as JSON: {"nps": [{"np": n, "entries": [{"idx": i, "programmed": bool,
// "dscp_colors": [64], "exp_colors": [8]}]}]}, NPs and indexes ascending.
plat::json prm_wred_dump_json();
// The same as text an operator reads: one line per index with its colour maps.
std::string prm_wred_dump_text();
// Registers the "prm_wred" control command (idempotent).
void prm_wred_register_ctl();
