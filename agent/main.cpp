// korvane: the QoS execution agent of the line card. It takes no arguments.
#include "agent/lifecycle/qos_ea_main.h"

int main()
{
    qos_ea_main();
}
