// PWHE aggregate shapers: the shaper of a pin-down member (`pin_down_mbr`.`agg_shaper_info`),
// the table `qos_pwhe_agg_shaper_db` that finds a shaper's entry and member by its `qos_ifh`,
// the removal of a dummy shaper, and the rebuild of shapers from their checkpoint records.
//
// Memory: an info belongs to its member; table records belong to the table. Thread-safety:
// none; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agent/stores/pwhe_db.h"
#include "common/errors.h"
#include "platform/hal/hal_tm.h"

constexpr size_t PWHE_AGG_HAL_HANDLE_BYTES = sizeof(tm_agg_shaper_handle_block);
constexpr size_t PWHE_AGG_RESULT_BYTES = 236;

#pragma pack(push, 1)
// One HAL class result with the queue-id block copied from its bytes 104..111.
struct pwhe_agg_shaper_result {
    uint32_t qid_words[2]; // the second word is the queue id
    uint8_t result[PWHE_AGG_RESULT_BYTES];
};

struct pwhe_agg_shaper_info {
    uint64_t recid; // table-12 record, 0 = none
    uint32_t is_dummy;
    uint64_t qos_ifh;
    uint32_t port;
    uint32_t shape_rate; // kbps; 0 for a dummy
    uint32_t xs_ratio_valid;
    uint8_t hal_handle[PWHE_AGG_HAL_HANDLE_BYTES];
    uint32_t results_valid; // 0 after a restart until read back
    pwhe_agg_shaper_result pn, p1, p2, p3;
};

#pragma pack(pop)

// A record of `qos_pwhe_agg_shaper_db`.
struct pwhe_agg_shaper_db_entry {
    uint64_t qos_ifh;
    uint32_t pwhe_ifh;
    uint32_t mbr_ifh;
    uint32_t dir;
    uint16_t ul_id;
};

extern hash_table *qos_pwhe_agg_shaper_db;

uint32_t qos_ea_pwhe_agg_shaper_db_hash(const void *key, uint16_t key_len);
int pwhe_agg_shaper_db_compare_key(const void *a, const void *b, uint16_t key_len);

// ---- Table ------------------------------------------------------------------------------------
// 0; 12 when the record cannot be allocated; 0x4fe10400 without the table; the insertion's code.
qos_rc qos_ea_pwhe_agg_shaper_hash_add(uint64_t qos_ifh, const pwhe_db_t *db,
                                       const pin_down_mbr *mbr, uint16_t ul_id);
// 0 after removing and freeing the record (an absent key is logged); 0x4fe10400 without table.
qos_rc qos_ea_pwhe_agg_shaper_hash_remove(uint64_t qos_ifh);
// 0 with the entry, member and slot of the shaper; 2 when any of them is missing.
qos_rc qos_ea_pwhe_agg_shaper_db_search(uint64_t qos_ifh, pwhe_db_t **db, pin_down_mbr **mbr,
                                        uint16_t *ul_id);

// ---- Shapers ----------------------------------------------------------------------------------
// True when the member exists and has a shaper.
bool qos_ea_pwhe_pindown_has_agg_shaper(const pin_down_mbr *mbr);
// Removes a member's dummy shaper from the hardware, the table and the checkpoint; 0 when the
// member has none (or a real one). A hardware failure keeps the info and is returned.
qos_rc qos_ea_remove_dummy_pwhe_agg_shaper(pin_down_mbr *mbr, pwhe_db_t *db);
