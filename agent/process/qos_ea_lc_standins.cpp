// Weak stand-in for the process operation of qos_ea_lc_neighbours.h that is not built yet: it
// does the least its caller relies on (nothing is left to reconcile). The real definition takes
// its place when it is linked; docs/stand-ins.md names the work that replaces it.
#include "agent/process/qos_ea_lc_neighbours.h"

__attribute__((weak)) qos_rc qos_ea_sync_with_hw()
{
    return QOS_EA_OK;
}
