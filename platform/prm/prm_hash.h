// Stand-in resource-manager hash service: the QoS-interface hash table of the line card, keyed
// by channel (network processor) and the 8 key bytes, holding per key the result kind and the
// result bytes (66 for a hash result, 32 for a redirect entry's TCAM result).
//
// Batches: the agent keeps no record of which entries of a failed call reached the table (it
// marks an interface's entries programmed only when the whole call succeeded), so a batch is
// checked whole before anything is applied and then applied in one atomic change:
// - add: entries whose key is already in the table (or earlier in the same batch) are left as
//   they are and the call answers PRM_SRH_RC_EXISTS (17); the other entries are added;
// - delete and modify: one missing key refuses the whole batch with PRM_SRH_ERR_NOT_FOUND.
// Malformed entries refuse the whole batch with PRM_SRH_ERR_BAD_REQ.
//
// Keeps its state in the runtime directory's record log "prm_hash" (one record per entry), so it
// outlives the agent as the card's tables do; in memory the entries sit in one array with an
// open-addressing index of their keys (flat cost, no allocation per entry).
// The "prm_hash" control command prints the table. Calls fail with QOS_EA_ERR_PRM_DOWN_1 while
// the server is down, QOS_EA_ERR_PRM_DOWN_2 while an addressed network processor is down, and
// by their fault names (an injected fault may carry its code).
// Memory: entries belong to the caller; nothing is handed out. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/prm/prm_srh.h"
#include "platform/runtime/runtime.h"

constexpr uint32_t PRM_HASH_KEY_BYTES = 8;
constexpr uint32_t PRM_HASH_RESULT_BYTES = 66;   // result kind 0
constexpr uint32_t PRM_HASH_REDIRECT_BYTES = 32; // result kind 1
constexpr uint32_t PRM_HASH_MAX_BATCH = 8192;    // entries per call

// Result kinds.
constexpr uint32_t PRM_HASH_KIND_RESULT = 0;
constexpr uint32_t PRM_HASH_KIND_REDIRECT = 1;

#pragma pack(push, 1)
// One entry of a call (376 bytes, little-endian).
struct prm_srh_qos_intf_entry {
    uint32_t channel;     // network processor: the interface's `chip`
    uint32_t key_size;    // 8
    uint32_t word_8;      // 0
    uint8_t key[100];     // the 8-byte hash key, rest 0
    uint32_t result_size; // 66 (kind 0) or 32 (kind 1); 66 on delete
    uint32_t result_kind; // PRM_HASH_KIND_*
    uint8_t result[256];  // the first result_size bytes are the result; not read on delete
};
// Display request of one entry (6264 bytes, zeroed before use); the call writes the entry as
// text an operator reads, NUL-terminated, into `text`.
struct prm_srh_qos_intf_hw_disp {
    uint32_t channel;
    uint32_t disp_kind; // PRM_HASH_DISP_KIND_QOS_INTF
    uint32_t buf_size;  // sizeof(prm_srh_qos_intf_hw_disp)
    uint8_t key[100];   // the 8-byte hash key, rest 0
    uint32_t spare_112;
    uint32_t text_len; // answer: bytes of text before the NUL
    char text[6144];
};
#pragma pack(pop)
static_assert(sizeof(prm_srh_qos_intf_hw_disp) == 6264);
static_assert(offsetof(prm_srh_qos_intf_hw_disp, key) == 12);
static_assert(offsetof(prm_srh_qos_intf_hw_disp, text) == 120);
static_assert(sizeof(prm_srh_qos_intf_entry) == 376);
static_assert(offsetof(prm_srh_qos_intf_entry, key) == 12);
static_assert(offsetof(prm_srh_qos_intf_entry, result_size) == 112);
static_assert(offsetof(prm_srh_qos_intf_entry, result_kind) == 116);
static_assert(offsetof(prm_srh_qos_intf_entry, result) == 120);

// ---- Calls of the agent ---------------------------------------------------------------------
// Each returns 0, 22 (null handle or entries), PRM_SRH_ERR_BAD_REQ (more than 8192 entries,
// channel not on the card, key size not 8, unknown kind, result size not the kind's), the
// server-down codes, or its own refusal below. A count of 0 changes nothing and answers 0.

// Adds the entries; keys already present keep their results and make the answer 17 (fault
// "rvp_prm_srh_qos_intf_add").
uint32_t rvp_prm_srh_qos_intf_add(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries,
                                  uint32_t count);
// Deletes the entries by channel and key (result size and bytes are not read); a missing key is
// PRM_SRH_ERR_NOT_FOUND and deletes nothing (fault "rvp_prm_srh_qos_intf_del").
uint32_t rvp_prm_srh_qos_intf_del(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries,
                                  uint32_t count);
// Replaces the kind and result of existing entries; a missing key is PRM_SRH_ERR_NOT_FOUND and
// changes nothing (fault "rvp_prm_srh_qos_intf_mod").
uint32_t rvp_prm_srh_qos_intf_mod(rvp_prm_srh_t *hdl, const prm_srh_qos_intf_entry *entries,
                                  uint32_t count);

// Display kind of a QoS-interface hash entry.
constexpr uint32_t PRM_HASH_DISP_KIND_QOS_INTF = 8;

// Writes the entry of (channel, key) as text into `disp->text` (the whole text area is
// rewritten). Returns 0, 22 (null argument), PRM_SRH_ERR_BAD_REQ (display kind not 8, buffer
// size not 6264, channel not on the card), PRM_SRH_ERR_NOT_FOUND (no entry; the text is empty),
// or the down codes (fault "rvp_prm_srh_qos_intf_get_hw_disp").
uint32_t rvp_prm_srh_qos_intf_get_hw_disp(rvp_prm_srh_t *hdl, prm_srh_qos_intf_hw_disp *disp);

// One entry of the table, as the listing names it.
struct prm_srh_qos_intf_ref {
    uint32_t channel;
    uint8_t key[PRM_HASH_KEY_BYTES];
};
// Lists the entries, by channel then key bytes: the first `max` into `out`, and the number of all
// of them in `*count` (also when more than `max`). Returns 0, 22 for a missing argument (`out`
// may be null when `max` is 0), or the server-down codes (fault "rvp_prm_srh_qos_intf_list").
uint32_t rvp_prm_srh_qos_intf_list(rvp_prm_srh_t *hdl, prm_srh_qos_intf_ref *out, uint32_t max,
                                   uint32_t *count);

// ---- Observation (tests, drivers) -------------------------------------------------------------
struct prm_hash_entry {
    uint32_t channel;
    uint8_t key[PRM_HASH_KEY_BYTES];
    uint32_t kind;
    std::vector<uint8_t> result; // 66 or 32 bytes by the kind
};
// Finds the entry of (channel, key); returns false when there is none. No faults, no server
// check.
bool prm_hash_find(uint32_t channel, const uint8_t key[PRM_HASH_KEY_BYTES], prm_hash_entry *out);
// Every entry, by channel then key bytes.
std::vector<prm_hash_entry> prm_hash_entries();
// Number of entries on `channel`.
size_t prm_hash_count(uint32_t channel);
// As JSON: {"entries": [{"channel": c, "key": "<16 hex>", "kind": k, "result_size": n,
// "result": "<hex>"}]}, ordered as prm_hash_entries(); `limit` entries (0: all) from the
// `from`-th on.
plat::json prm_hash_dump_json(size_t from = 0, size_t limit = 0);
// The same as text an operator reads: the number of entries, then one line per entry with
// channel, key, kind and result.
std::string prm_hash_dump_text(size_t from = 0, size_t limit = 0);
// Forgets the in-memory copy so that the next call reads the log again (after another process
// changed it, or the runtime directory moved).
void prm_hash_reload();
// Registers the "prm_hash" control command (idempotent).
void prm_hash_register_ctl();
