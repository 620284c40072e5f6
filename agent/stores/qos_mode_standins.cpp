// Stand-ins for the services the QoS mode configuration uses from subsystems that are not
// built yet (readiness flags, engine limits, bandwidth handling, node queries, system log).
// They are weak: the real implementation, once linked, takes their place.
#include <cstdio>
#include <cstring>

#include "agent/stores/qos_mode_cfg.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN int checkpoint_exists;
KORV_STANDIN uint32_t qos_ea_engine_get_num_lag_ids() { return 1024; }
KORV_STANDIN qos_rc qos_get_im_attr_bw_info(uint32_t, uint32_t *bw_kbps)
{
    *bw_kbps = 0;
    return QOS_EA_OK;
}
KORV_STANDIN qos_rc qos_ea_handle_bundle_bw_change(uint32_t, uint32_t) { return QOS_EA_OK; }
KORV_STANDIN qos_rc platform_get_node_name(char *name, uint32_t len)
{
    snprintf(name, len, "0/0/CPU0");
    return QOS_EA_OK;
}
