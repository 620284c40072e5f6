#include "platform/qos_engine/qos_engine.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "platform/runtime/runtime.h"

constexpr int engine_type_unset = INT_MIN; // card.json answers
static std::atomic<int> engine_type{engine_type_unset};
static std::atomic<uint32_t> ipg_bytes{0};
static std::atomic<uint32_t> min_intv_ms{500};
static std::atomic<uint32_t> processing_intv_ms{1000};

namespace
{

constexpr uint32_t default_engine_type = 1;
constexpr uint32_t default_num_lag_ids = 1024;
constexpr uint32_t default_km_max_policy_maps = 4096;

uint64_t card_number(const char *section, const char *key, uint64_t fallback)
{
    plat::json card = plat::doc("card");
    if (!card.is_object() || !card.contains(section) || !card[section].is_object())
        return fallback;
    const plat::json &sec = card[section];
    if (!sec.contains(key))
        return fallback;
    return plat::json_u64(sec[key], fallback);
}

} // namespace

int qos_ea_get_engine_type()
{
    int set = engine_type;
    if (set != engine_type_unset)
        return set;
    uint64_t type = card_number("engine", "type", default_engine_type);
    return type > INT32_MAX ? (int)default_engine_type : (int)type;
}

uint32_t qos_ea_engine_get_num_lag_ids(void)
{
    return (uint32_t)card_number("engine", "num_lag_ids", default_num_lag_ids);
}

uint16_t qos_ea_engine_get_km_max_policy_map()
{
    uint64_t maps = card_number("engine", "km_max_policy_maps", default_km_max_policy_maps);
    return (uint16_t)(maps > 0xffff ? 0xffff : maps);
}

uint32_t qos_ea_engine_card_type(void)
{
    return (uint32_t)card_number("node", "card_type", 0);
}

uint64_t qos_ea_engine_adjust_IPG_bytes(uint64_t pkts, uint64_t bytes, int, int)
{
    uint64_t extra = 0;
    if (__builtin_mul_overflow(pkts, (uint64_t)ipg_bytes, &extra))
        return UINT64_MAX;
    uint64_t sum;
    return __builtin_add_overflow(bytes, extra, &sum) ? UINT64_MAX : sum;
}

uint32_t qos_ea_engine_get_rate_min_intv()
{
    return min_intv_ms;
}
uint32_t qos_ea_engine_get_rate_processing_intv()
{
    return processing_intv_ms;
}

static int queue_ids(const void *qbase_entry, const void *node_handle, uint32_t *conform,
                     bool *has_exceed)
{
    if (!qbase_entry || !node_handle || plat::fault_hit("qos_engine_get_q_stats_ids_from_node_hdl"))
        return (int)QOS_EA_ERR_INVALID;
    uint32_t base, index, flags;
    memcpy(&base, qbase_entry, 4);
    memcpy(&index, node_handle, 4);
    memcpy(&flags, static_cast<const uint8_t *>(node_handle) + 4, 4);
    *conform = base + index * 8;
    *has_exceed = !(flags & 1);
    return 0;
}

int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t *conform_id, uint32_t *exceed_id,
                                             uint32_t *drop_ids, int)
{
    uint32_t c;
    bool ex;
    int rc = queue_ids(qbase_entry, node_handle, &c, &ex);
    if (rc)
        return rc;
    *conform_id = c;
    *exceed_id = ex ? c + 1 : 0;
    for (int k = 0; k < 4; k++)
        drop_ids[k] = c + 2 + k;
    return 0;
}

int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t, uint32_t *conform_id,
                                             uint32_t *first_drop_id)
{
    uint32_t c;
    bool ex;
    int rc = queue_ids(qbase_entry, node_handle, &c, &ex);
    if (rc)
        return rc;
    *conform_id = c;
    *first_drop_id = c + 2;
    return 0;
}

void qos_engine_set_type(int type)
{
    engine_type = type;
}
void qos_engine_clear_type()
{
    engine_type = engine_type_unset;
}
void qos_engine_set_ipg_bytes(uint32_t bytes_per_pkt)
{
    ipg_bytes = bytes_per_pkt;
}
void qos_engine_set_rate_intervals(uint32_t min_ms, uint32_t processing_ms)
{
    min_intv_ms = min_ms;
    processing_intv_ms = processing_ms;
}

void qos_engine_make_node_handle(void *node_handle, uint32_t queue_index, bool has_exceed)
{
    uint32_t flags = has_exceed ? 0 : 1;
    memcpy(node_handle, &queue_index, 4);
    memcpy(static_cast<uint8_t *>(node_handle) + 4, &flags, 4);
}
