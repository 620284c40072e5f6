// korvane: the QoS execution agent of the line card. It takes no arguments.
#include "agent/if_qos_ctl.h"
#include "agent/lifecycle/qos_ea_main.h"

int main()
{
    qos_util_register_ctl();
    qos_ea_main();
}
