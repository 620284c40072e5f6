// Hardware programming: the server connections and start-up services that have no module of
// their own; the traffic-manager start-up and the queue statistics-id bases live in
// qos_ea_tm_support.cpp.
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
