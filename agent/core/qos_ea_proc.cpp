// Facts of the agent process, set at start-up.
#include "agent/core/qos_ea_proc.h"

event_mgr_t *qos_ea_evm = nullptr;
int32_t myCardType = -1;
int32_t is_low_queue_card = 0;
