// The control command "inconsistency": the interface records whose programming does not match
// their configuration, each with its reasons in words and the rates they compared, and the
// bandwidth that holds on the line. korvctl's `show inconsistency` and `show interface` print it.
// Registered when the program starts (a static registrar, as "stats_show"); runs on the loop
// thread, as every control command.
//
//   {"cmd": "inconsistency"}                          every inconsistent record
//   {"cmd": "inconsistency", "ifh", "dir", "ul_ifh"}  one record, consistent or not
//
// Answer: "interfaces": [{"ifh", "ul_ifh", "base_ifh", "dir", "policy", "bits", "code",
// "reasons", "bandwidth_kbps", "programmed_kbps", "port_kbps", "in_force_kbps"}]; "counts":
// [{"bit", "name", "interfaces"}] over the records listed.
#include <cstring>
#include <map>
#include <string>

#include "agent/changes/qos_ea_bw_change.h"
#include "agent/changes/qos_ea_show_err_text.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/port_bw.h"
#include "common/if_qos.h"
#include "platform/runtime/runtime.h"

namespace
{

using plat::json;

constexpr uint32_t SHOW_ERR_PLACEHOLDER = 0x8000;

// As the inconsistency show data counts: users of a shared instance are shown by the instance,
// and a placeholder bit counts on placeholders only.
bool listed(const if_qos *q)
{
    if (q->show_err_flag == 0 || (q->instance_type & IF_QOS_INSTANCE_USER))
        return false;
    return !(q->show_err_flag & SHOW_ERR_PLACEHOLDER) || q->instance_type == IF_QOS_INSTANCE_DUMMY;
}

json record_json(const if_qos *q)
{
    // The record is packed: its fields are copied, never bound by reference.
    show_err_rates rates = {qos_ea_record_port_kbps(q), qos_ea_record_port_shaper(q)};
    return {{"ifh", uint64_t(q->ifh)},
            {"ul_ifh", uint64_t(q->ul_ifh)},
            {"base_ifh", uint64_t(q->base_ifh)},
            {"dir", uint64_t(q->dir)},
            {"policy", std::string(q->policy_name, strnlen(q->policy_name, sizeof q->policy_name))},
            {"bits", uint64_t(q->show_err_flag)},
            {"code", uint64_t(q->show_err_rc)},
            {"reasons", qos_ea_show_err_reasons(q, rates)},
            {"bandwidth_kbps", uint64_t(q->intf_kbps_configured)},
            {"programmed_kbps", uint64_t(q->intf_kbps_programed)},
            {"port_kbps", rates.port_kbps},
            {"in_force_kbps", qos_ea_bandwidth_in_force_kbps(q, rates.port_kbps)}};
}

json ctl_inconsistency(const json &req)
{
    json interfaces = json::array();
    std::map<uint32_t, uint32_t> counts; // by bit
    if (req.contains("ifh")) {
        std::string err;
        uint64_t ifh = 0, dir = 0, ul_ifh = 0;
        if (!plat::json_uint_field(req, "ifh", UINT32_MAX, &ifh, &err) ||
            !plat::json_uint_field(req, "dir", 1, &dir, &err) ||
            !plat::json_uint_field(req, "ul_ifh", UINT32_MAX, &ul_ifh, &err))
            return {{"ok", false}, {"error", err}};
        if_qos *q = nullptr;
        qos_util_search_if_qos(uint32_t(ifh), uint32_t(ul_ifh), 0, uint32_t(dir), &q, nullptr);
        if (q)
            interfaces.push_back(record_json(q));
    } else {
        for (if_qos *q = qos_util_get_if_qos_list_head(); q; q = q->next) {
            if (!listed(q))
                continue;
            interfaces.push_back(record_json(q));
            for (uint32_t i = 0; i < 32; i++)
                if (q->show_err_flag & (1u << i))
                    counts[1u << i]++;
        }
    }
    json jcounts = json::array();
    for (const auto &[bit, n] : counts)
        jcounts.push_back(
            {{"bit", bit}, {"name", qos_ea_show_err_bit_name(bit)}, {"interfaces", n}});
    return {{"ok", true}, {"interfaces", interfaces}, {"counts", jcounts}};
}

const struct inconsistency_registrar {
    inconsistency_registrar() { plat::ctl_register("inconsistency", ctl_inconsistency); }
} registrar;

} // namespace
