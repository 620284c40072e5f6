// The resolver's process-wide records.
#include "agent/policy/qos_ea_resolver.h"

#include <cstring>

#include "agent/core/qos_ea_log.h"

per_class_rate per_class_rates[QOS_PER_CLASS_RATES];
uint8_t *resolved_rates;
resolver_policy_info qos_ea_resolver_info;
uint32_t qos_resolver_generation = 0;

namespace
{

constexpr uint32_t TR_SWAP_WALK_IDX = 0x900140;

// Offsets inside one resolver rate record.
constexpr size_t RATE_MAX_VALUE = 68;
constexpr size_t RATE_MAX_UNIT = 72;
constexpr size_t RATE_BW_VALUE = 96;
constexpr size_t RATE_BW_UNIT = 100;
constexpr size_t RATE_PIR_VALUE = 172;
constexpr size_t RATE_PIR_UNIT = 176;
constexpr size_t RATE_FALLBACK_VALUE = 200;

uint32_t rate_word(const uint8_t *rec, size_t off)
{
    uint32_t v;
    std::memcpy(&v, rec + off, sizeof v);
    return v;
}

bool rate_unit_valid(uint32_t unit)
{
    return unit >= 1 && unit <= 22;
}

} // namespace

qos_rc qos_ea_swap_walk_idx_associations(uint16_t walk_idx1, uint16_t walk_idx2)
{
    if (walk_idx1 > QOS_MAX_WALK_IDX || walk_idx2 > QOS_MAX_WALK_IDX) {
        store_error(TR_SWAP_WALK_IDX, walk_idx1, walk_idx2,
                    "%s - Invalid walk index: walk_idx1 %d walk_idx2 %d", __func__, walk_idx1,
                    walk_idx2);
        return QOS_EA_ERR_INVALID;
    }
    if (!resolved_rates) {
        store_debug(store_cat::caps, "%s - resolved_rates is NULL", __func__);
        return QOS_EA_OK;
    }
    uint8_t *a = resolved_rates + size_t(walk_idx1) * QOS_RESOLVED_RATE_RECORD_SIZE;
    uint8_t *b = resolved_rates + size_t(walk_idx2) * QOS_RESOLVED_RATE_RECORD_SIZE;
    uint8_t saved[QOS_RESOLVED_RATE_RECORD_SIZE];
    std::memcpy(saved, a, sizeof saved);
    std::memmove(a, b, sizeof saved);
    std::memcpy(b, saved, sizeof saved);
    return QOS_EA_OK;
}

uint32_t qos_ea_get_resolved_rate_value(const uint8_t *rec)
{
    uint32_t pir = rate_word(rec, RATE_PIR_VALUE);
    if (rate_unit_valid(rate_word(rec, RATE_PIR_UNIT)) && pir != 0xFFFFFFFF) {
        if (!rate_unit_valid(rate_word(rec, RATE_MAX_UNIT)))
            return pir;
        uint32_t max = rate_word(rec, RATE_MAX_VALUE);
        return max < pir ? max : pir;
    }
    if (rate_unit_valid(rate_word(rec, RATE_BW_UNIT)))
        return rate_word(rec, RATE_BW_VALUE);
    return rate_word(rec, RATE_FALLBACK_VALUE);
}
