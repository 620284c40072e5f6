// Policy translation: start-up services. The policy walk, action and match processing, the
// rate resolver and the verifier are built by the policy translation work.
#include "agent/policy/qos_ea_policy.h"

police_params catchall_police_params = {};

void qos_ea_init_catchall_police_params()
{
    catchall_police_params = {};
    catchall_police_params.tb_algo = 1;
    catchall_police_params.cir_kbps = 100000000;
    catchall_police_params.bc_bytes = 12500000;
    catchall_police_params.pir_kbps = 100000000;
    catchall_police_params.be_bytes = 12500000;
}
