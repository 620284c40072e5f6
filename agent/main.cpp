// korvane: the QoS execution agent of the line card. It takes no arguments.
#include "agent/if_qos_ctl.h"
#include "agent/process/qos_ea_main.h"
#include "agent/qos_ea_ready_ctl.h"
#include "agent/statistics/qos_ea_traffic_ctl.h"
#include "platform/ctl/ctl_server.h"
#include "platform/evm/heap_trim.h"

int main()
{
    plat::heap_configure(); // before the card is read: its large blocks are mappings too
    // A line card whose description cannot be read, or a second agent on the same card, must
    // not come up as if all were well.
    if (plat_program_start() != 0)
        return 1;
    qos_util_register_ctl();
    qos_ea_ready_register_ctl();
    qos_ea_traffic_register_ctl();
    qos_ea_main();
}
