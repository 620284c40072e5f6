/*
 * Answers what the engine can do by taking one merged snapshot from read_engine_card() and
 * returning a field of it, or by using it to check or rewrite a few bytes of a record the caller
 * owns. The rules that hang on the type alone go through qos_ea_engine_type_supports() and have no
 * card key. Both forms of the statistics-id query decode their handle through queue_ids(), which
 * reads the layout that qos_engine_make_node_handle() writes. Settings and caching live behind
 * read_engine_card(), so the queries need no call order.
 */
#include "platform/qos_engine/qos_engine.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "platform/qos_engine/qos_engine_card.h"
#include "platform/runtime/runtime.h"

using qos_engine_card::engine_card;
using qos_engine_card::read_engine_card;
using qos_engine_card::vlan_match;

namespace
{

constexpr uint32_t queue_type_if_default = 0;
constexpr uint32_t queue_type_if_prio_first = 16;
constexpr uint32_t queue_type_if_prio_last = 22;

constexpr size_t tm_class_result_bytes = 236;
constexpr size_t hash_result_acos_byte = 2;
constexpr uint8_t hash_result_acos_mask = 0x3;
constexpr uint8_t acos_no_priority = 3;

// The 6-bit L1-overhead field of a hash result.
constexpr int l1_overhead_field_max = 63;

// Here, in the file every user of the library links, so that every program carries the command.
const bool qos_engine_cmd_registered =
    (plat::ctl_register("qos_engine", qos_engine_card::ctl_qos_engine), true);

} // namespace

// ---- Engine kind and limits ---------------------------------------------------------------

int qos_ea_get_engine_type()
{
    return read_engine_card().type;
}

uint32_t qos_ea_engine_get_num_lag_ids(void)
{
    return read_engine_card().num_lag_ids;
}

uint16_t qos_ea_engine_get_km_max_policy_map()
{
    // The parser has already held the value to 0xffff, so the 16-bit return loses nothing.
    return read_engine_card().km_max_policy_maps;
}

uint32_t qos_ea_engine_card_type(void)
{
    // The reference keeps the document alive while `card` points into it.
    auto ref = plat::doc_ref("card"); // read in place, not copied per call
    const plat::json &card = *ref;
    // Each key is tested before it is indexed, because a const document cannot add a missing one.
    if (!card.is_object() || !card.contains("node") || !card["node"].is_object() ||
        !card["node"].contains("card_type"))
        return 0;
    return (uint32_t)plat::json_u64(card["node"]["card_type"], 0);
}

// ---- Rules by engine type -----------------------------------------------------------------

bool qos_ea_engine_type_supports(int engine_type, qos_ea_engine_feature feature)
{
    // Without this test the `>=` rules below would accept a type 5 or higher.
    if (engine_type < 1 || engine_type > 4)
        return false;
    switch (feature) {
    case QOS_ENGINE_FEAT_SERVICE_FRAGMENT:
    case QOS_ENGINE_FEAT_SHARED_POLICER:
    case QOS_ENGINE_FEAT_FLOW_MATCH:
    case QOS_ENGINE_FEAT_FLOW_QOS:
        return engine_type >= 2;
    case QOS_ENGINE_FEAT_COLOR_AWARE_POLICER:
    case QOS_ENGINE_FEAT_PRIORITY_ABOVE_3:
        return engine_type >= 3;
    // The count is no feature; it and any value outside the enumeration end at false.
    case QOS_ENGINE_FEAT_COUNT:
        break;
    }
    return false;
}

bool qos_ea_engine_supports(qos_ea_engine_feature feature)
{
    return qos_ea_engine_type_supports(qos_ea_get_engine_type(), feature);
}

// ---- Capability flags ---------------------------------------------------------------------

bool qos_ea_engine_is_all_np_virtual_interface_supported(void)
{
    return read_engine_card().all_np_virtual_interface;
}

int qos_ea_engine_is_3_level_policer_supported(void)
{
    return read_engine_card().three_level_policer ? 1 : 0;
}

// Example: an L3 sub-interface (is_main_intf 0, l2_flag_clear 1) gets 1 under `main_or_l3`, the
// default of type 2, but 0 under `main`, the default of type 1.
int qos_ea_engine_is_vlan_match_supported(uint32_t is_main_intf, uint32_t l2_flag_clear)
{
    switch (read_engine_card().vlan) {
    case vlan_match::all:
        return 1;
    case vlan_match::main_or_l3:
        return (is_main_intf || l2_flag_clear) ? 1 : 0;
    case vlan_match::main:
        return is_main_intf ? 1 : 0;
    case vlan_match::none:
        break;
    }
    return 0;
}

bool qos_ea_engine_is_hash_results_modify_required(void)
{
    return read_engine_card().hash_results_modify;
}

// ---- Resolver floors and checks -----------------------------------------------------------

uint32_t qos_ea_engine_get_min_shape_rate(void)
{
    return read_engine_card().min_shape_rate_kbps;
}

uint32_t qos_ea_engine_get_min_shape_burst(void)
{
    return read_engine_card().min_shape_burst_bytes;
}

int qos_ea_engine_child_queue_is_valid(const uint8_t counts[8])
{
    if (!counts)
        return 0;
    // One copy serves both limits, so they come from the same parse.
    engine_card c = read_engine_card();
    uint32_t total = 0;
    // Only the seven priority entries face the per-level limit; entry 7 counts towards the total
    // alone. With type 1's defaults (1 per priority level, 8 in all), {1,1,0,0,0,0,0,6} passes
    // with 8 queues, and a 7 in the last place makes 9 and fails.
    for (int p = 0; p < 7; p++) {
        if (counts[p] > c.max_priority_queues)
            return 0;
        total += counts[p];
    }
    total += counts[7];
    return total <= c.max_level_queues ? 1 : 0;
}

void qos_ea_engine_queue_override(uint8_t dir, uint32_t *queue)
{
    if (!queue || dir != 0)
        return;
    // Both ends belong to the range: with the card's flag false, ingress code 18 becomes 0, while
    // 15 and 23 stay as they are.
    if (*queue < queue_type_if_prio_first || *queue > queue_type_if_prio_last)
        return;
    if (!read_engine_card().ingress_prio_queues)
        *queue = queue_type_if_default;
}

// ---- Classification results ---------------------------------------------------------------

int qos_ea_engine_get_qid_from_node_result(const void *node_result, uint32_t *fid0, uint32_t *fid1)
{
    if (!node_result || !fid0 || !fid1)
        return (int)QOS_EA_ERR_INVALID;
    // The parser limits the offset to 228, so the eight bytes read below end at byte 236 at the
    // latest.
    uint32_t at = read_engine_card().qid_offset;
    static_assert(tm_class_result_bytes >= 8);
    const uint8_t *r = static_cast<const uint8_t *>(node_result);
    // The lower word goes to fid1 and the upper to fid0: at offset 104, fid1 comes from bytes
    // 104-107 and fid0 from 108-111. memcpy needs no alignment of the record.
    memcpy(fid1, r + at, 4);
    memcpy(fid0, r + at + 4, 4);
    return 0;
}

void qos_ea_engine_update_acos(uint32_t min_bw_flag, void *hash_result)
{
    if (!hash_result || !min_bw_flag)
        return;
    int acos = read_engine_card().acos_with_min_bw;
    // A negative value means that the card names no replacement, which is the default.
    if (acos < 0)
        return;
    uint8_t &b = static_cast<uint8_t *>(hash_result)[hash_result_acos_byte];
    if ((b & hash_result_acos_mask) != acos_no_priority)
        return;
    // The upper six bits survive: 0xA7 with a replacement of 1 becomes 0xA5.
    b = uint8_t((b & ~hash_result_acos_mask) | (uint8_t(acos) & hash_result_acos_mask));
}

int qos_ea_get_l1_overhead(int16_t configured)
{
    // The sum is made in int, so the 16-bit input cannot wrap before the limits apply: 60 + 10
    // gives 63, not 70.
    int bytes = int(configured) + read_engine_card().l1_overhead_adjust_bytes;
    if (bytes > l1_overhead_field_max)
        return l1_overhead_field_max;
    if (bytes < -l1_overhead_field_max)
        return -l1_overhead_field_max;
    return bytes;
}

// ---- Show data ------------------------------------------------------------------------------

int qos_ea_engine_fill_bags(const void *if_qos, uint32_t, void *const *class_info_array,
                            void *policy_view, const void *cfg_reply, uint8_t **encoded,
                            uint32_t *encoded_len, void *st_v2)
{
    if (!if_qos || !class_info_array || !policy_view || !cfg_reply || !encoded || !encoded_len ||
        !st_v2)
        return (int)QOS_EA_ERR_INVALID;
    // The fault point is reached only with complete arguments.
    if (plat::fault_hit("qos_ea_engine_fill_bags"))
        return (int)QOS_EA_ERR_INVALID;
    uint32_t status;
    memcpy(&status, cfg_reply, 4);
    return status == 1 ? 0 : (int)QOS_EA_ERR_INVALID;
}

// ---- Statistics arithmetic ----------------------------------------------------------------

uint64_t qos_ea_engine_adjust_IPG_bytes(uint64_t pkts, uint64_t bytes, int, int)
{
    uint64_t extra = 0;
    // An overflowing product saturates here and an overflowing sum below. Example: 10 packets,
    // 1000 bytes and a gap of 20 give 1200. The two unnamed parameters do not affect the result.
    if (__builtin_mul_overflow(pkts, (uint64_t)read_engine_card().ipg_bytes, &extra))
        return UINT64_MAX;
    uint64_t sum;
    return __builtin_add_overflow(bytes, extra, &sum) ? UINT64_MAX : sum;
}

uint32_t qos_ea_engine_get_rate_min_intv()
{
    return read_engine_card().rate_min_intv_ms;
}
uint32_t qos_ea_engine_get_rate_processing_intv()
{
    return read_engine_card().rate_processing_intv_ms;
}

static int queue_ids(const void *qbase_entry, const void *node_handle, uint32_t *conform,
                     bool *has_exceed)
{
    // Returns before writing either out, so callers must test the code before they use them. Both
    // public forms share this fault name.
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
    // Each queue has a stride of eight ids. For base 1000 and index 3 the transmit id is 1024 and
    // the drops are 1026 to 1029.
    for (int k = 0; k < 4; k++)
        drop_ids[k] = c + 2 + k;
    return 0;
}

int qos_engine_get_q_stats_ids_from_node_hdl(const void *qbase_entry, const void *node_handle,
                                             uint32_t, uint32_t *conform_id,
                                             uint32_t *first_drop_id)
{
    uint32_t c;
    // Filled only because queue_ids() reports it; this form has no out for an exceed id.
    bool ex;
    int rc = queue_ids(qbase_entry, node_handle, &c, &ex);
    if (rc)
        return rc;
    *conform_id = c;
    *first_drop_id = c + 2;
    return 0;
}

void qos_engine_make_node_handle(void *node_handle, uint32_t queue_index, bool has_exceed)
{
    // The flag is stored inverted: bit 0 set means no exceed counter, as queue_ids() reads it. The
    // caller provides eight writable bytes.
    uint32_t flags = has_exceed ? 0 : 1;
    memcpy(node_handle, &queue_index, 4);
    memcpy(static_cast<uint8_t *>(node_handle) + 4, &flags, 4);
}
