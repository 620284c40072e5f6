// Policy translation: start-up services. The policy walk, action and match processing, the
// rate resolver and the verifier are built by the policy translation work.
#include "agent/policy/qos_ea_policy.h"

qos_ea_catchall_police_params qos_ea_catchall_police = {};

void qos_ea_init_catchall_police_params()
{
    qos_ea_catchall_police = {};
    qos_ea_catchall_police.type = 1;
    qos_ea_catchall_police.cir_kbps = 100000000;
    qos_ea_catchall_police.pir_kbps = 100000000;
    qos_ea_catchall_police.cbs_bytes = 12500000;
    qos_ea_catchall_police.pbs_bytes = 12500000;
}
