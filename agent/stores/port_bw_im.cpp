// Stand-in for the interface manager's bandwidth attribute until change handling provides
// qos_get_im_attr_bw_info(): reads "bandwidth_kbps" of the interface from the card description.
// It is weak so that the real definition replaces it.
#include <cstring>

#include "agent/stores/port_bw.h"
#include "common/errors.h"
#include "platform/runtime/runtime.h"

namespace
{

} // namespace

__attribute__((weak)) uint32_t qos_get_im_attr_bw_info(uint32_t count, const uint32_t *ifhs,
                                                       uint32_t *kbps, uint32_t *status)
{
    if (count == 0 || ifhs == nullptr || kbps == nullptr)
        return QOS_EA_ERR_INVALID;
    uint32_t result = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t rc = IM_ATTR_NO_VALUE;
        plat::json e = plat::card_entry("interfaces", ifhs[i]);
        if (e.is_object() && e.contains("bandwidth_kbps")) {
            kbps[i] = static_cast<uint32_t>(plat::json_u64(e["bandwidth_kbps"]));
            rc = 0;
        }
        if (status != nullptr)
            status[i] = rc;
        if (rc != 0 && result == 0)
            result = rc;
    }
    return result;
}
