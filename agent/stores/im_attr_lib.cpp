// The interface manager's attribute library: its start-up and the handle every query uses. Kept
// apart from the queries so that a test may put its own query in their place.
#include "agent/stores/port_bw.h"
#include "platform/im/imc_attr.h"

void *qos_im_attr_lib_handle;

namespace
{

constexpr uint32_t ATTR_LIB_SIZE = 512;
constexpr uint32_t ATTR_LIB_KIND = 2;

} // namespace

uint32_t qos_im_attr_lib_init(event_mgr *evm)
{
    im_attr_init_opts opts{};
    opts.kind = ATTR_LIB_KIND;
    opts.evm = evm;
    return uint32_t(im_attr_init(ATTR_LIB_SIZE, &opts, &qos_im_attr_lib_handle));
}
