// The interface manager's bandwidth attribute: one-shot queries through the attribute library.
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/stores/port_bw.h"
#include "common/errors.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/im/imc_attr.h"

namespace
{

constexpr uint32_t TR_ATTR_GET = 0x9002bb;            // (ifh, rc)
constexpr uint32_t TR_ATTR_GET_BUNDLE_SUB = 0x9002c7; // (ifh, pm_type)

// An item is usable when it answers the asked interface's bandwidth with a value.
bool item_valid(const im_attr_get2_item &it, uint32_t code, uint32_t ifh)
{
    // A zero code alone does not make an item usable. Length, pointer, interface and attribute id
    // are checked as well, because the caller then copies four bytes from the value and stores
    // them under the interface at the same index.
    return code == 0 && it.len != 0 && it.value != nullptr && it.ifh == ifh &&
           it.attr_id == IMC_ATTR_BANDWIDTH;
}

} // namespace

// Only the first interface is classified before the query; with a count above one the others go to
// the service as given. Once im_attr_get2 has handed back a response, this function must free it
// on every way out.
uint32_t qos_get_im_attr_bw_info(uint32_t count, const uint32_t *ifhs, uint32_t *kbps,
                                 uint32_t *status)
{
    if (count == 0 || ifhs == nullptr || kbps == nullptr)
        return QOS_EA_ERR_INVALID;
    ifh_info_t info{};
    uint32_t rc = ifh_info(ifhs[0], &info);
    if (rc != 0) {
        store_error(TR_ATTR_GET, ifhs[0], rc, "%s - ifh_info failed for ifhandle 0x%x, %s",
                    __func__, ifhs[0], cerr_strerror(rc));
        // The lookup's own code goes only to the log; the caller gets QOS_EA_ERR_INVALID whatever
        // ifh_info returned.
        return QOS_EA_ERR_INVALID;
    }
    if (info.pm_type == TSR_PM_MAPPED_IFT_BUNDLE_SUB) {
        store_error(TR_ATTR_GET_BUNDLE_SUB, ifhs[0], info.pm_type,
                    "%s - ifhandle 0x%x is a bundle subinterface. %s", __func__, ifhs[0],
                    cerr_strerror(QOS_EA_ERR_INVALID));
        return QOS_EA_ERR_INVALID;
    }
    // A driver that runs the stores without the agent's start-up asks before any initialisation.
    if (qos_im_attr_lib_handle == nullptr && (rc = qos_im_attr_lib_init(nullptr)) != 0)
        return rc;
    // The request keeps a pointer to this local, so it must stay in scope until im_attr_get2 has
    // returned.
    const uint32_t attr_id = IMC_ATTR_BANDWIDTH;
    im_attr_get2_req req{};
    req.count = count;
    req.ifhs = ifhs;
    req.attr_count = 1;
    req.attr_ids = &attr_id;
    im_attr_get2_resp *resp = nullptr;
    rc = uint32_t(im_attr_get2(qos_im_attr_lib_handle, 0, &req, &resp));
    // "No value" comes with an answer whose first item tells more.
    if (rc == IM_ATTR_GET_NO_VALUE && resp != nullptr)
        rc = resp->codes[0];
    // A "no value" answer whose first item code is 0 passes this test, and the loop below then
    // judges the items. Any other code ends the call here, before kbps or status is written.
    if (rc != 0) {
        store_error(TR_ATTR_GET, ifhs[0], rc,
                    "%s - get bandwidth for %u starting ifh %x failed: %s", __func__, count,
                    ifhs[0], cerr_strerror(rc));
        qos_ea_log_init_failure_rc("im attribute get ", rc);
        // A failed call can still have handed back a response, as in the "no value" case.
        if (resp != nullptr)
            im_attr_get2_free(qos_im_attr_lib_handle, 0, count, resp);
        return rc;
    }
    uint32_t result = 0;
    for (uint32_t i = 0; i < count; i++) {
        const im_attr_get2_item &it = resp->items[i];
        uint32_t code = resp->codes[i];
        // The code is passed on before the item is judged, so status[i] can be 0 for an item that
        // is then refused, for example one with length 0.
        if (status != nullptr)
            status[i] = code;
        if (item_valid(it, code, ifhs[i])) {
            std::memcpy(&kbps[i], it.value, sizeof(uint32_t));
            result = 0;
            continue;
        }
        store_error(TR_ATTR_GET, it.ifh, code,
                    "%s - invalid bandwidth retrieved for ifh 0x%x, len: %u value: %p attr_type %u "
                    "ret_code: %s",
                    __func__, it.ifh, it.len, it.value, it.attr_id, cerr_strerror(code));
        qos_ea_log_init_failure_rc("im attribute get ", code);
        result = IM_ATTR_NO_VALUE;
    }
    // The response is released only after the loop, which reads the items and their value
    // pointers; kbps holds copies by now.
    im_attr_get2_free(qos_im_attr_lib_handle, 0, count, resp);
    if (result == 0)
        store_debug(store_cat::misc, "%s - qos_im_attr_bw_get_common succeeded ifh 0x%x rate %u",
                    __func__, ifhs[0], kbps[0]);
    else
        store_debug(store_cat::error, "%s - qos_im_attr_bw_get_common faild for ifh 0x%x, %s",
                    __func__, ifhs[0], cerr_strerror(result));
    return result;
}
