// Stand-in resource-manager global configuration: per network processor the 68-byte global
// configuration items the agent reads and writes (item 12, the flow-aware on-demand scan), with
// the history of every write (time from the platform clock and the bytes written), so that a
// test or an operator sees the sequence of writes as the hardware received it.
//
// Keeps its state in the runtime directory's record log "prm_global_cfg" (one record per item,
// one per write of the history), so it outlives the agent as the card's settings do. The
// "prm_global_cfg" control command prints it. Calls fail with the resource manager's down code
// while the server is down (QOS_EA_ERR_PRM_DOWN_1), with QOS_EA_ERR_PRM_DOWN_2 when the
// addressed network processor is down, and by their fault names (an injected fault may carry
// its code). Memory: requests belong to the caller; nothing is handed out. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/prm/prm_srh.h"
#include "platform/runtime/runtime.h"

// The one item the agent uses: the flow-aware on-demand scan.
constexpr uint32_t PRM_GLOBAL_CFG_ITEM_SCAN = 12;
constexpr uint32_t PRM_GLOBAL_CFG_ITEM_BYTES = 68;
// Room for the item in a request.
constexpr uint32_t PRM_GLOBAL_CFG_DATA_ROOM_BYTES = 512;
constexpr uint32_t PRM_GLOBAL_CFG_KEY_BYTES = 4;

// Bits of prm_srh_global_cfg_item::flags.
constexpr uint8_t PRM_GLOBAL_CFG_FLAG_DIR = 0x1;  // direction of the scan (1 egress)
constexpr uint8_t PRM_GLOBAL_CFG_FLAG_SCAN = 0x4; // start the scan

#pragma pack(push, 1)
// Item 12 (68 bytes, little-endian). Bytes not named are kept as written.
struct prm_srh_global_cfg_item {
    uint32_t item; // 12
    uint8_t flags; // PRM_GLOBAL_CFG_FLAG_*
    uint8_t spare_5[9];
    uint16_t uidb_index;
    uint8_t spare_16[2];
    uint16_t np_port;
    uint8_t spare_20[48];
};
// Read request (628 bytes, zeroed before use); the call writes the item into `data`.
struct prm_srh_global_cfg_get_req {
    uint32_t np;
    uint32_t key_len; // 4
    uint32_t spare_8;
    uint32_t item; // 12: the key
    uint8_t spare_16[96];
    uint32_t data_len; // 68
    uint8_t data[PRM_GLOBAL_CFG_DATA_ROOM_BYTES];
};
// Write request (636 bytes, zeroed before use).
struct prm_srh_global_cfg_mod_req {
    uint32_t np;
    uint32_t flags; // 0
    uint32_t spare_8;
    uint32_t key_len; // 4
    uint32_t spare_16;
    uint32_t item; // 12: the key
    uint8_t spare_24[96];
    uint32_t data_len; // 68
    uint8_t data[PRM_GLOBAL_CFG_DATA_ROOM_BYTES];
};
#pragma pack(pop)
static_assert(sizeof(prm_srh_global_cfg_item) == PRM_GLOBAL_CFG_ITEM_BYTES);
static_assert(offsetof(prm_srh_global_cfg_item, flags) == 4);
static_assert(offsetof(prm_srh_global_cfg_item, uidb_index) == 14);
static_assert(offsetof(prm_srh_global_cfg_item, np_port) == 18);
static_assert(sizeof(prm_srh_global_cfg_get_req) == 628);
static_assert(offsetof(prm_srh_global_cfg_get_req, key_len) == 4);
static_assert(offsetof(prm_srh_global_cfg_get_req, item) == 12);
static_assert(offsetof(prm_srh_global_cfg_get_req, data_len) == 112);
static_assert(offsetof(prm_srh_global_cfg_get_req, data) == 116);
static_assert(sizeof(prm_srh_global_cfg_mod_req) == 636);
static_assert(offsetof(prm_srh_global_cfg_mod_req, key_len) == 12);
static_assert(offsetof(prm_srh_global_cfg_mod_req, item) == 20);
static_assert(offsetof(prm_srh_global_cfg_mod_req, data_len) == 120);
static_assert(offsetof(prm_srh_global_cfg_mod_req, data) == 124);

// ---- Calls of the agent ---------------------------------------------------------------------
// Reads each of the `count` requests' item into its `data` (68 bytes; the rest of `data` is left
// as it was). An item never written reads as zeros with its item number in word 0. Returns 0,
// 22 (null argument or count 0), PRM_SRH_ERR_BAD_REQ (network processor not on the card, key
// length not 4, item not 12, data length not 68), QOS_EA_ERR_PRM_DOWN_2 (network processor
// down) or QOS_EA_ERR_PRM_DOWN_1 (server down, fault "rvp_prm_srh_global_cfg_get"). Every
// request is checked before any is answered; on failure no `data` is written.
uint32_t rvp_prm_srh_global_cfg_get(rvp_prm_srh_t *hdl, prm_srh_global_cfg_get_req *reqs,
                                    uint32_t count);
// Writes each of the `count` requests' item (the first 68 bytes of `data`) and appends it to
// the item's history. Returns as the read (fault "rvp_prm_srh_global_cfg_mod"; flags other than
// 0 are PRM_SRH_ERR_BAD_REQ). All requests are checked first and written in one atomic change:
// all or none.
uint32_t rvp_prm_srh_global_cfg_mod(rvp_prm_srh_t *hdl, const prm_srh_global_cfg_mod_req *reqs,
                                    uint32_t count);

// ---- Observation (tests, drivers) -------------------------------------------------------------
// One accepted write.
struct prm_global_cfg_write {
    uint64_t time_ms; // plat::now_ms() when the write was accepted
    uint32_t np;
    uint32_t item;
    prm_srh_global_cfg_item bytes;
};
// The current value of an item as a read would answer it (zeros with the item number when never
// written), without faults or server checks.
prm_srh_global_cfg_item prm_global_cfg_value(uint32_t np, uint32_t item);
// Every accepted write to `item` of `np`, oldest first.
std::vector<prm_global_cfg_write> prm_global_cfg_history(uint32_t np, uint32_t item);
// Sets an item's value without recording a write (a driver's preset of what the card holds).
// Returns false when the change could not be written.
bool prm_global_cfg_preset(uint32_t np, const prm_srh_global_cfg_item &value);
// As JSON: {"nps": [{"np": n, "items": [{"item": 12, "hex": "<68 bytes>", "flags": f,
// "uidb_index": u, "np_port": p, "history": [{"time_ms": t, "hex": "...", "flags": f,
// "uidb_index": u, "np_port": p}]}]}]}, network processors and items ascending.
plat::json prm_global_cfg_dump_json();
// The same as text an operator reads: per item its value, then one line per write.
std::string prm_global_cfg_dump_text();
// Forgets the in-memory copy so that the next call reads the log again (after another process
// changed it, or the runtime directory moved).
void prm_global_cfg_reload();
// Registers the "prm_global_cfg" control command (idempotent).
void prm_global_cfg_register_ctl();
