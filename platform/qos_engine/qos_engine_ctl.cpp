// Control command "qos_engine": shows what the engine library answers and changes the settings
// that take the place of card.json's values.
#include "platform/qos_engine/qos_engine.h"
#include "platform/qos_engine/qos_engine_card.h"
#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

// Turns a control request into setting changes and a report of the engine values that result.
// ctl_qos_engine() validates, with refuse() building the error reply, then calls the setters and
// ends in answers(). Nothing is kept here: the settings live behind the qos_engine_* calls, so
// answers() reads the card afresh after them. A request that names no setting is a plain query.
const char *vlan_name(qos_engine_card::vlan_match v)
{
    switch (v) {
    case qos_engine_card::vlan_match::none:
        return "none";
    case qos_engine_card::vlan_match::main:
        return "main";
    case qos_engine_card::vlan_match::main_or_l3:
        return "main_or_l3";
    case qos_engine_card::vlan_match::all:
        break;
    }
    // Shared by "all" and by a value outside the enumeration, so the result is never null.
    return "all";
}

json answers()
{
    qos_engine_card::engine_card c = qos_engine_card::read_engine_card();
    json features = json::object();
    // Indexed by feature number, so the order must follow the qos_ea_engine_feature values; a
    // feature added without a name here would leave a null key.
    static const char *feature_names[QOS_ENGINE_FEAT_COUNT] = {
        "service_fragment",    "shared_policer",   "flow_match",
        "color_aware_policer", "priority_above_3", "flow_qos"};
    for (uint32_t f = 0; f < QOS_ENGINE_FEAT_COUNT; f++)
        features[feature_names[f]] = qos_ea_engine_type_supports(c.type, qos_ea_engine_feature(f));
    return {{"ok", true},
            {"type", c.type},
            {"num_lag_ids", c.num_lag_ids},
            {"km_max_policy_maps", c.km_max_policy_maps},
            {"min_shape_rate_kbps", c.min_shape_rate_kbps},
            {"min_shape_burst_bytes", c.min_shape_burst_bytes},
            {"all_np_virtual_interface", c.all_np_virtual_interface},
            {"three_level_policer", c.three_level_policer},
            {"vlan_match", vlan_name(c.vlan)},
            {"hash_results_modify", c.hash_results_modify},
            {"ingress_prio_queues", c.ingress_prio_queues},
            {"wred_full_dscp_map", c.wred_full_dscp_map},
            {"wred_max_curves", c.wred_max_curves},
            {"max_level_queues", c.max_level_queues},
            {"max_priority_queues", c.max_priority_queues},
            {"qid_offset", c.qid_offset},
            {"acos_with_min_bw", c.acos_with_min_bw},
            {"l1_overhead_adjust_bytes", c.l1_overhead_adjust_bytes},
            {"ipg_bytes", c.ipg_bytes},
            {"rate_min_intv_ms", c.rate_min_intv_ms},
            {"rate_processing_intv_ms", c.rate_processing_intv_ms},
            {"features", features},
            {"errors", qos_engine_card_errors()}};
}

json refuse(const std::string &why)
{
    return {{"ok", false}, {"error", "qos_engine: " + why}};
}

} // namespace

// Checks every field before it changes anything, so a refused request changes nothing.
json qos_engine_card::ctl_qos_engine(const json &req)
{
    bool clear = req.value("clear", false);
    // A null type is not a value to set: it skips the range check and drops the type setting
    // further down.
    bool set_type = req.contains("type") && !req["type"].is_null();
    uint64_t type = set_type ? plat::json_u64(req["type"], 0) : 0;
    // The fallback 0 lies outside 1..4, so this one test covers unreadable values too.
    if (set_type && (type < 1 || type > 4))
        return refuse("type " + req["type"].dump() + " is not an engine type 1..4");
    bool set_ipg = req.contains("ipg_bytes");
    // Zero is a valid gap, so the fallback is UINT64_MAX, which the bound below refuses; the
    // largest value accepted is 4294967294.
    uint64_t ipg = set_ipg ? plat::json_u64(req["ipg_bytes"], UINT64_MAX) : 0;
    if (set_ipg && ipg >= UINT32_MAX)
        return refuse("ipg_bytes " + req["ipg_bytes"].dump() + " is not a u32 number");
    bool set_min = req.contains("rate_min_intv_ms");
    bool set_proc = req.contains("rate_processing_intv_ms");
    // One setter takes both intervals, so a request with only one of them is refused.
    if (set_min != set_proc)
        return refuse("rate_min_intv_ms and rate_processing_intv_ms go together");
    uint64_t min_ms = set_min ? plat::json_u64(req["rate_min_intv_ms"], 0) : 0;
    uint64_t proc_ms = set_proc ? plat::json_u64(req["rate_processing_intv_ms"], 0) : 0;
    if (set_min && (min_ms == 0 || min_ms >= UINT32_MAX || proc_ms == 0 || proc_ms >= UINT32_MAX))
        return refuse("rate intervals must be u32 numbers above 0");

    // Clearing comes first so that values in the same request outlast it: clear with type 2 ends
    // with type 2 set.
    if (clear)
        qos_engine_clear_settings();
    if (req.contains("type") && req["type"].is_null())
        qos_engine_clear_type();
    if (set_type)
        qos_engine_set_type(int(type));
    if (set_ipg)
        qos_engine_set_ipg_bytes(uint32_t(ipg));
    if (set_min)
        qos_engine_set_rate_intervals(uint32_t(min_ms), uint32_t(proc_ms));
    return answers();
}
