// Texts of the result codes of the programs' error-code space and of the plain errno values.
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "platform/log/syslog.h"

namespace
{

struct code_text {
    uint32_t rc;
    const char *text;
};

// Keep sorted by nothing in particular; looked up linearly (short, and only on error paths).
constexpr code_text code_texts[] = {
    {QOS_EA_OK, "Success"},
    {QOS_EA_ERR_INVALID, "QoS EA: invalid argument, object not found or agent not ready"},
    {QOS_EA_ERR_NOMEM, "QoS EA: out of memory"},
    {QOS_EA_ERR_DEFERRED, "QoS EA: caps remove deferred"},
    {QOS_EA_ERR_SUBSCRIBERS_PRESENT, "QoS EA: subscribers are still present under the interface"},
    {QOS_EA_ERR_SPI_OTHER_PARENT, "QoS EA: shared policy instance belongs to another parent"},
    {QOS_EA_ERR_BINDING_REFUSED,
     "QoS EA: policy binding refused by coexistence or multi-policy rules"},
    {QOS_EA_ERR_PRM_DOWN_1, "QoS EA: resource manager is down"},
    {QOS_EA_ERR_PRM_DOWN_2, "QoS EA: resource manager is down"},
    {QOS_EA_ERR_UIDB_DOWN, "QoS EA: micro-IDB server is down"},
    {QOS_EA_ERR_MSG_TRUNCATED, "QoS EA: interface-manager record or data runs past the message"},
    {QOS_EA_ERR_MSG_RECORD_LEN, "QoS EA: interface-manager record length too small"},
    {QOS_EA_ERR_MSG_COUNT, "QoS EA: interface-manager record count does not fit the message"},
    {QOS_EA_ERR_MSG_INIT_DATA, "QoS EA: initialisation data missing or shorter than its header"},
    {QOS_EA_ERR_MSG_NAME, "QoS EA: name in initialisation data is not terminated"},
    {0x409a7200, "QoS EA: statistics request refused or cannot be served"},
    {0xc274a600, "QoS EA: statistics member record not found or buffer not built"},
    {0x4fdf1a00, "QoS EA: no bundle members"},
    {0x4fdf1800, "QoS EA: WRED configuration mismatch"},
    {0x4fdf2800, "QoS EA: access-list resources exhausted"},
    {0x4fad1000, "QoS EA: coupled child and parent policers not supported"},
    {0x4fdf0a00, "QoS EA: ingress queuing not supported on this interface"},
    {0x4fdf1c00, "QoS EA: layer-4 bandwidth and bandwidth remaining ratio together"},
    {0x4fad0e00, "QoS EA: color-aware marking not supported"},
    {0x4fad3c00, "QoS EA: mark type mismatch"},
    {0xcf8d0000, "QoS EA: bad argument to a resource-manager hook"},
    {0x4fdf0400, "QoS EA: three-parameter policer not supported"},
    {0x4fd28600, "QoS EA: ingress queuing not supported on satellite interfaces"},
    {0x4fd29e00, "QoS EA: service fragment defined on a sub-interface"},
    {0x4fd2a600, "QoS EA: service fragment not defined"},
    {0x4fd2a400, "QoS EA: service fragment not referred"},
    {0x4fd2aa00, "QoS EA: service fragment does not match"},
    {0x4fd2a800, "QoS EA: service fragment parent not found"},
    {0x4fe16000, "QoS EA: shared policy instance id not found"},
    {0x4fe16200, "QoS EA: shared policy instance not found"},
    {0x4fe15e00, "QoS EA: shared policy instance not supported"},
    {0x4fe16400, "QoS EA: shared policy instance has no interface record"},
    {0x4fdf5a00, "QoS EA: shared policy instance on a subscriber parent"},
    {0x4fdf0e00, "QoS EA: shared policy instance used in the other direction"},
    {0x4fe15800, "QoS EA: shared policy instance parent conflict"},
    {0x4fe15a00, "QoS EA: shared policy instance policy mismatch"},
    {0x4fe15c00, "QoS EA: shared policy instance port mismatch"},
    {0x4fe14c00, "QoS EA: too many WRED profiles"},
    {0x4fdf3600, "QoS EA: WRED threshold out of range"},
    {0x4fdf6000, "QoS EA: main interface lacks a port shaper"},
    {0x4fad0200, "QoS EA: only a port-shaper policy on an L2-fabric ICL"},
    {0x4fdf1000, "QoS EA: shared policy instance list full"},
    {0x4fdf5200, "QoS EA: policy refused at a subscriber's root"},
    {0x4fe13e00, "QoS EA: policy has too many levels"},
    {0x4fe14000, "QoS EA: bad class-map mode"},
    {0x4fad1c00, "QoS EA: too many values in one match"},
    {0x4fdf4800, "QoS EA: ethertype match not supported"},
    {0x4fdf2a00, "QoS EA: match kind not supported"},
    {0x4fd29400, "QoS EA: layer-2 match not supported on a BVI"},
    {0x4fd2e200, "QoS EA: admission control without a parent"},
    {0x4fd2e000, "QoS EA: flow key mask mode not supported"},
    {0x4fd2de00, "QoS EA: flow key needs exactly one key"},
    {0x4fd2f200, "QoS EA: flow key without an idle timeout"},
    {0x4fd2ea00, "QoS EA: flow key idle timeout out of range"},
    {0x4fd2dc00, "QoS EA: flow key maximum count not supported"},
    {0x4fdf2c00, "QoS EA: key manager compile failed"},
    {0x41801c00, "checkpoint: table full"},
    {0x4a6e0400, "micro-IDB: unknown feature"},
    {0x4a6e0600, "micro-IDB: value wider than its feature"},
};

} // namespace

const char *cerr_strerror(uint32_t rc)
{
    for (const code_text &ct : code_texts)
        if (ct.rc == rc)
            return ct.text;
    if (rc > 0 && rc < 4096) {
        // Plain errno values used at the edges (2, 11, 12, 17, 22 ...).
        static thread_local char buf[128];
        std::snprintf(buf, sizeof(buf), "%s", std::strerror(int(rc)));
        return buf;
    }
    static thread_local char unknown[48];
    std::snprintf(unknown, sizeof(unknown), "Unknown error 0x%08x", rc);
    return unknown;
}
