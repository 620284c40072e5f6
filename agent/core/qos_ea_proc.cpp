// Facts of the agent process, set at start-up.
#include "agent/core/qos_ea_proc.h"

#include "platform/node/node.h"

event_mgr_t *qos_ea_evm = nullptr;
int32_t myCardType = -1;
int32_t is_low_queue_card = 0;

namespace
{

// Card types that count as low-queue cards besides those the platform calls out itself.
constexpr int32_t low_queue_card_types[] = {0x3e0, 0x3e1};

} // namespace

qos_rc qos_ea_proc_init_evm(const char *path, uint32_t flags)
{
    qos_ea_evm = event_manager_create(nullptr, path, flags, 0);
    return qos_ea_evm ? QOS_EA_OK : QOS_EA_ERR_INVALID;
}

void qos_ea_proc_init_card_type()
{
    myCardType = platform_get_my_card_type();
    is_low_queue_card = tsr_card_is_brandock(myCardType) ? 1 : 0;
    for (int32_t type : low_queue_card_types)
        if (myCardType == type)
            is_low_queue_card = 1;
}
