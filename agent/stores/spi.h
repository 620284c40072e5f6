// Shared policy instance manager: gives every instance name an id (1..65535), keeps one
// `spi_instance` per binding key {id, ul_id, base_ul_id} and, per direction, the instance
// `if_qos` (`instance_type` 2) that stands for the shared hardware programming. Bindings of
// ul_id 128 own the name and are checkpointed in table 1.
//
// Memory: `spi_instance` records are owned by `spi_id_hash`; instance `if_qos` records by their
// `spi_instance` (created by the first user of a direction, freed by the last). Names handed out
// point into the `spi_instance` and live as long as the binding. Thread-safety: none; main
// thread only.
#pragma once

#include "common/errors.h"
#include <cstddef>
#include <cstdint>

#include "agent/core/chkpt_records.h"
#include "agent/core/hash_table.h"
#include "common/bitlist.h"

// Error trace points: the number each refusal writes to the agent's error trace buffer.
constexpr uint32_t TR_SPI_INIT_NAME_HASH = 0x900200;         // (rc, _)
constexpr uint32_t TR_SPI_INIT_ID_HASH = 0x900201;           // (rc, _)
constexpr uint32_t TR_SPI_INIT_ALLOCATOR = 0x900202;         // (ids, _)
constexpr uint32_t TR_SPI_ADD_NULL = 0x900203;               // (_, _)
constexpr uint32_t TR_SPI_ADD_NAME_TOO_BIG = 0x900204;       // (len, _)
constexpr uint32_t TR_SPI_ADD_BAD_INPUT = 0x900205;          // (value, _)
constexpr uint32_t TR_SPI_ADD_LIST_FULL = 0x900206;          // (used, retried)
constexpr uint32_t TR_SPI_ADD_OWNER_MISSING = 0x900207;      // (id, ul_id)
constexpr uint32_t TR_SPI_ADD_UD_NULL = 0x900208;            // (id, ul_id)
constexpr uint32_t TR_SPI_ADD_IF_QOS_NOMEM = 0x900209;       // (id, dir)
constexpr uint32_t TR_SPI_ADD_CORRUPTED = 0x90020a;          // (id, ul_id)
constexpr uint32_t TR_SPI_ADD_BINDING_NOMEM = 0x90020b;      // (id, _)
constexpr uint32_t TR_SPI_ADD_SAVE = 0x90020c;               // (id, rc)
constexpr uint32_t TR_SPI_ADD_ID_HASH = 0x90020e;            // (id, rc)
constexpr uint32_t TR_SPI_ADD_NAME_HASH = 0x90020f;          // (id, rc)
constexpr uint32_t TR_SPI_DELETE_RECORD = 0x900210;          // (id, rc)
constexpr uint32_t TR_SPI_REMOVE_NULL = 0x900211;            // (id, _)
constexpr uint32_t TR_SPI_REMOVE_BAD_ID = 0x900212;          // (id, _)
constexpr uint32_t TR_SPI_REMOVE_BAD_DIR = 0x900213;         // (id, dir)
constexpr uint32_t TR_SPI_REMOVE_NO_BINDING = 0x900214;      // (id, ul_id)
constexpr uint32_t TR_SPI_REMOVE_NO_IF_QOS = 0x900215;       // (id, dir)
constexpr uint32_t TR_SPI_REMOVE_BAD_COUNT = 0x900216;       // (id, dir)
constexpr uint32_t TR_SPI_REMOVE_ID_NOT_FOUND = 0x900217;    // (id, ul_id)
constexpr uint32_t TR_SPI_REMOVE_NAME_TOO_BIG = 0x900218;    // (id, len)
constexpr uint32_t TR_SPI_REMOVE_NAME_NOT_FOUND = 0x900219;  // (id, intf_type)
constexpr uint32_t TR_SPI_GET_BAD_INPUT = 0x90021a;          // (id, ul_id)
constexpr uint32_t TR_SPI_BY_NAME_NULL = 0x90021c;           // (dir, _)
constexpr uint32_t TR_SPI_BY_NAME_BAD_INPUT = 0x90021d;      // (dir, _)
constexpr uint32_t TR_SPI_BY_NAME_TOO_BIG = 0x90021e;        // (len, _)
constexpr uint32_t TR_SPI_BY_NAME_NO_BINDING = 0x90021f;     // (id, _)
constexpr uint32_t TR_SPI_REPLAY_NOT_INIT = 0x900220;        // (recid, _)
constexpr uint32_t TR_SPI_REPLAY_NULL = 0x900221;            // (recid, _)
constexpr uint32_t TR_SPI_REPLAY_NAME_TOO_BIG = 0x900222;    // (recid, len)
constexpr uint32_t TR_SPI_REPLAY_BAD_ID = 0x900223;          // (recid, id)
constexpr uint32_t TR_SPI_REPLAY_DUPLICATE = 0x900224;       // (recid, id)
constexpr uint32_t TR_SPI_REPLAY_NOMEM = 0x900225;           // (recid, id)
constexpr uint32_t TR_SPI_REPLAY_ID_HASH = 0x900226;         // (id, rc)
constexpr uint32_t TR_SPI_REPLAY_NAME_HASH = 0x900227;       // (id, rc)
constexpr uint32_t TR_SPI_RESTORE_BAD_ID = 0x900228;         // (id, _)
constexpr uint32_t TR_SPI_RESTORE_NO_BINDING = 0x900229;     // (id, ul_id)
constexpr uint32_t TR_SPI_RESTORE_BAD_NAME = 0x90022a;       // (id, len)
constexpr uint32_t TR_SPI_RESTORE_INCONSISTENT = 0x90022b;   // (id, found)
constexpr uint32_t TR_SPI_RESTORE_SLOT_TAKEN = 0x90022c;     // (id, dir)
constexpr uint32_t TR_SPI_GET_SPI_NAME_BAD_INPUT = 0x90022d; // (id, _)

struct if_qos;

constexpr uint32_t SPI_NAME_MAX = 32;        // characters of an instance name
constexpr uint32_t SPI_NUM_IDS = 65536;      // id 0 is never handed out
constexpr uint32_t SPI_ID_MAX = 0xFFFFFE;    // ids 1..SPI_ID_MAX are valid arguments
constexpr uint32_t SPI_HASH_BUCKETS = 65536; // one per id: chains stay short when the ids run out
constexpr uint8_t SPI_UL_ID_SELF = 128;      // the binding of the interface itself

// The caller's description of one binding.
struct spi_info {
    const char *iname; // instance name, at most 32 characters
    uint8_t ul_id;
    uint8_t base_ul_id;
    uint32_t instance_id; // 0 or >= 0xFFFFFF: not known yet, filled in by the manager
};

struct spi_instance {
    uint64_t recid;              // table-1 checkpoint record id; 0 = none
    if_qos *instance_if_qos_in;  // instance record of direction 0
    if_qos *instance_if_qos_out; // instance record of direction 1
    char instance_name[SPI_NAME_MAX + 1];
    uint8_t spi_intf_type; // name-key kind the binding was filed under
};
static_assert(sizeof(spi_instance) == 64);
static_assert(offsetof(spi_instance, instance_name) == 24);

extern hash_table *spi_name_hash;
extern hash_table *spi_id_hash;
extern bitlist *instance_id_bl;

// ---- Set-up -------------------------------------------------------------------------------
// Returns 0 after creating both hashes and the id allocator; the first failing code otherwise.
uint32_t qos_ea_instance_manager_init(void);
// Frees every binding, instance record, both hashes and the allocator (process end, tests).
void qos_ea_instance_manager_destroy(void);

// ---- Users --------------------------------------------------------------------------------
// Returns 0 after binding a user in `dir`: the instance `if_qos` of the direction in *inst
// (created when missing, *created = 1), the other direction's in *other. Allocates an id for a
// new name. 0x4fe10400 for bad arguments, 0x4fdf1000 when every id is in use, 0x4fe10200 when
// out of memory, or the checkpoint's code; undoes what the call created on failure.
uint32_t instance_manager_add_subint(spi_info *info, uint32_t dir, uint32_t spi_intf_type,
                                     uint16_t intf_type, uint32_t replay, if_qos **inst,
                                     if_qos **other, uint32_t *created);
// Returns 0 after counting one user of `dir` off; the last user frees the direction's instance
// record (*last = 1) and, with no direction left, the binding, its record, name and id.
uint32_t instance_manager_remove_subint(uint32_t id, uint32_t ul_id, uint32_t base_ul_id,
                                        uint32_t dir, uint32_t *last);

// ---- Lookups ------------------------------------------------------------------------------
// Returns 0 with the binding's instance record of `dir`; 0x4fe16000 without the binding,
// 0x4fe16400 without a record of that direction, 0x4fe10400 for bad arguments.
uint32_t instance_manager_get_instance_if_qos(uint32_t id, uint32_t ul_id, uint32_t base_ul_id,
                                              uint32_t dir, if_qos **out);
// Returns 0 with the named instance's record of `dir`, or 0x4fdf0e00 with the other
// direction's; 0x4fe16200 for an unknown name, 0x4fe16400 with no record at all.
uint32_t instance_manager_get_instance_if_qos_by_name(const char *name, uint32_t spi_intf_type,
                                                      uint32_t dir, if_qos **out);
// Returns 0 with the name of binding {id, 128, 128}; 0x4fe16200 when absent.
uint32_t instance_manager_get_spi_name_by_id(const char **name, uint32_t id);
// Returns the binding's name, or null.
const char *instance_manager_id_hash_search(uint32_t id, uint32_t ul_id, uint32_t base_ul_id);
// Returns the ifh of the first listed user of the instance in `dir` that is not a member or
// per-NP record (or has an underlying handle); 0 when there is none.
uint32_t qos_ea_spi_get_subif_ifh(uint32_t dir, uint32_t id);
// The lowest non-zero ANCP rate the users in `user`'s instance binding (id, ul_id, base_ul_id,
// dir) keep as configured, `user`'s taken as `user_kbps` (a user out of the store counts as
// none); 0 when none has one. Walks the store.
uint32_t qos_ea_spi_users_ancp_kbps(const if_qos *user, uint32_t user_kbps);
// Calls `fn` for every other user of `user`'s instance binding, in store order.
void qos_ea_spi_each_other_user(const if_qos *user, void (*fn)(if_qos *, void *), void *ctx);

// ---- Restart ------------------------------------------------------------------------------
// Returns 0 after rebuilding the binding of one table-1 record and marking its id; 0x4fe10400
// for a bad record or one whose binding already exists.
uint32_t instance_manager_replay_spi(const qos_ea_chkpt_spi_rec *rec, uint64_t recid);
// Returns 0 after re-attaching a restored instance record to its binding; 0x4fe10400 when the
// binding, the name or the slot does not agree.
uint32_t instance_manager_restore_instance_if_qos(if_qos *inst);

// ---- Small helpers ------------------------------------------------------------------------
// Releases an id of the allocator.
void spi_id_free_id(uint32_t id);
// Returns the text of an `instance_type`.
const char *qos_ea_instance_type_str(uint32_t instance_type);
// Returns the name-key kind of an instance record: 1 for bundle or PWHE, else 0.
uint32_t spi_intf_type_of(const if_qos *inst);
