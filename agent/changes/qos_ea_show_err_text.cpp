// The words of an interface record's inconsistency bits (see qos_ea_show_err_text.h).
#include "agent/changes/qos_ea_show_err_text.h"

#include <cstdio>

#include "agent/changes/qos_ea_im_attr.h"
#include "agent/stores/policy_records.h"
#include "common/if_qos.h"
#include "common/rate_text.h"
#include "common/result_text.h"

namespace
{

constexpr uint32_t SHOW_ERR_PLACEHOLDER = 0x8000;        // a policy change left a placeholder
constexpr uint32_t SHOW_ERR_PWHE_PLACEHOLDER = 0x100000; // a PWHE member kept without a policy

const char *const STEP_WORDS[] = {"rate resolution", "policy walk", "traffic-manager programming",
                                  "hash-result modification"};
// The columns of qos_ea_show_err_bit, by the cause that reaches each.
const struct {
    uint32_t cause;
    bool subscriber;
    const char *words;
} COLUMNS[] = {
    {QOS_BW_CAUSE_ANCP, false, "an ANCP or broadband-parameter change"},
    {QOS_BW_CAUSE_INTF_BW, false, "a bandwidth change (interface, port shaper or bundle)"},
    {QOS_BW_CAUSE_PWHE_MBR, false, "a PWHE member's bandwidth change"},
    {QOS_BW_CAUSE_ANCP, true, "a subscriber's change"},
};

// The failed step and the cause of a failure bit; false for a bit that is not one.
bool failure_of(uint32_t bit, uint32_t *step, const char **cause)
{
    for (uint32_t s = QOS_BW_STEP_RESOLVE; s <= QOS_BW_STEP_HASH; s++)
        for (const auto &c : COLUMNS)
            if (qos_ea_show_err_bit(s, c.cause, c.subscriber) == bit) {
                *step = s;
                *cause = c.words;
                return true;
            }
    return false;
}

const struct {
    uint32_t bit;
    const char *name;
} NAMES[] = {
    {SHOW_ERR_NO_TOP_SHAPER, "ANCP in use and no shaper on the top class"},
    {SHOW_ERR_MULTI_TOP_CLASSES, "ANCP in use and more than one class at the top"},
    {SHOW_ERR_ANCP_BELOW_SHAPER, "ANCP rate below the top shaper"},
    {SHOW_ERR_ANCP_ABOVE_SPEED, "QoS bandwidth of the attachment (its ANCP rate) above the "
                                "interface bandwidth"},
    {SHOW_ERR_MBR_ADD_FAILED, "member addition failed"},
    {SHOW_ERR_PLACEHOLDER, "policy change not applied (placeholder)"},
    {SHOW_ERR_PORT_SHAPER_ABOVE_SPEED, "port shaper above the port speed"},
    {SHOW_ERR_PWHE_PLACEHOLDER, "PWHE member kept without a policy"},
    {QOS_CLAMP_POLICER_CIR, "police rate lowered to the parent's"},
    {QOS_CLAMP_POLICER_PIR, "police peak rate lowered to the parent's"},
    {QOS_CLAMP_MIN_BW, "bandwidth lowered to the parent's"},
    {QOS_CLAMP_SHAPER, "shape lowered to the parent's"},
};

std::string hex_bit(uint32_t bit)
{
    char b[32];
    std::snprintf(b, sizeof b, "inconsistency bit 0x%x", bit);
    return b;
}

std::string rate_or_unknown(uint32_t kbps)
{
    return kbps ? qos_kbps_text(kbps) : std::string("(unknown)");
}

// The sentence of one bit with the record's values.
std::string reason(const if_qos *q, uint32_t bit, const show_err_rates &r)
{
    switch (bit) {
    case SHOW_ERR_PORT_SHAPER_ABOVE_SPEED: {
        uint32_t shaper = q->port_shaper_rate ? q->port_shaper_rate : r.port_shaper_kbps;
        return "port shaper " + rate_or_unknown(shaper) + " above the port speed " +
               rate_or_unknown(r.port_kbps);
    }
    case SHOW_ERR_ANCP_ABOVE_SPEED: {
        // The rate is the attachment header's QoS bandwidth (`qos_bw`), which the interface
        // manager gives with the attachment or a later ANCP report replaces: named by where it
        // is held, since an attachment that carries its interface's bandwidth there reports no
        // ANCP rate at all.
        std::string why = "QoS bandwidth of the attachment (its ANCP rate) " +
                          qos_kbps_text(q->ancp_bw_configured) + " above the interface bandwidth " +
                          qos_kbps_text(q->intf_kbps_configured);
        if (q->ancp_bw_programed)
            why += "; " + qos_kbps_text(q->ancp_bw_programed) + " in force";
        return why;
    }
    case SHOW_ERR_ANCP_BELOW_SHAPER:
        return "ANCP rate " + qos_kbps_text(q->ancp_bw_configured) + " below the top shaper";
    case SHOW_ERR_MBR_ADD_FAILED:
        return "member addition failed: " + qos_rc_describe(q->show_err_rc);
    case SHOW_ERR_PLACEHOLDER:
        return "a policy change could not be applied: a placeholder without the policy stands in";
    case QOS_CLAMP_POLICER_CIR:
    case QOS_CLAMP_POLICER_PIR:
    case QOS_CLAMP_MIN_BW:
    case QOS_CLAMP_SHAPER:
        return qos_ea_show_err_bit_name(bit) + " (aggregate bundle mode)";
    default:
        break;
    }
    uint32_t step = 0;
    const char *cause = nullptr;
    if (failure_of(bit, &step, &cause))
        return std::string(STEP_WORDS[step]) + " failed after " + cause + ": " +
               qos_rc_describe(q->show_err_rc);
    return qos_ea_show_err_bit_name(bit);
}

} // namespace

std::string qos_ea_show_err_bit_name(uint32_t bit)
{
    for (const auto &n : NAMES)
        if (n.bit == bit)
            return n.name;
    uint32_t step = 0;
    const char *cause = nullptr;
    if (failure_of(bit, &step, &cause))
        return std::string(STEP_WORDS[step]) + " failed after " + cause;
    return hex_bit(bit);
}

std::vector<std::string> qos_ea_show_err_reasons(const if_qos *q, const show_err_rates &rates)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < 32; i++) {
        uint32_t bit = 1u << i;
        if (q->show_err_flag & bit)
            out.push_back(reason(q, bit, rates));
    }
    return out;
}

uint32_t qos_ea_bandwidth_in_force_kbps(const if_qos *q, uint32_t port_kbps)
{
    // Only a policy that shapes the port takes its shaper as the interface's bandwidth; the
    // others are resolved against a bandwidth the port carries.
    uint32_t configured = q->intf_kbps_configured;
    bool shapes_port = q->port_shaper != 0 || q->has_l1_shaper != 0;
    return shapes_port && port_kbps != 0 && port_kbps < configured ? port_kbps : configured;
}
