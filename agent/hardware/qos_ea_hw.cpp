// Hardware programming: server connections and start-up services. The traffic-manager,
// results and micro-IDB programmers are built by the hardware programming work; until then
// nothing is programmed and the queue statistics-id bases are not read.
#include "agent/hardware/qos_ea_hw.h"

rvp_prm_conn_t *prm_conn = nullptr;
rvp_uidb_conn_t *qos_ea_uidb_conn = nullptr;

qos_rc qos_ea_uidb_init(event_mgr_t *evm, const char *name, const qos_ea_notif_cbs *cbs)
{
    if (!evm || !name || !cbs || !cbs->uidb)
        return QOS_EA_ERR_INVALID;
    return rvp_uidb_mgr_open(evm, 0, name, cbs->uidb, 7, 0, &qos_ea_uidb_conn);
}

qos_rc qos_ea_wred_init(uint32_t)
{
    return QOS_EA_OK;
}
