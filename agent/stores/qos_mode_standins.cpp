// Stand-in for the bundle bandwidth re-programming of change handling, which is not built yet.
// It is weak: the real implementation, once linked, takes its place.
#include <cstdio>
#include <cstring>

#include "agent/stores/qos_mode_cfg.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN qos_rc qos_ea_handle_bundle_bw_change(uint32_t, uint32_t)
{
    return QOS_EA_OK;
}
