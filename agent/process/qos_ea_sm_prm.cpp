// Resource manager up: the server-restart-handler registration (found again by name after a
// restart), the statistics client binding and the TCAM client registration. Every retry delay
// goes through the platform clock.
#include <cstdlib>

#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/process/qos_ea_main.h"
#include "agent/process/qos_ea_sm_ops.h"
#include "platform/km/km.h"
#include "platform/log/syslog.h"
#include "platform/runtime/runtime.h"

namespace
{

constexpr int prm_srh_tries = 20;
constexpr uint64_t prm_srh_retry_ms = 15000;
constexpr const char *prm_srh_name = "qos_ea_prm_srh";

// Attaches this process to the registration a previous process left; false when all tries fail.
bool prm_srh_reregister(rvp_prm_srh_t *hdl)
{
    for (int attempt = 1; attempt <= prm_srh_tries; attempt++) {
        uint32_t rc = rvp_prm_srh_reregister(hdl, qos_ea_evm, qos_ea_prm_srh_cb);
        if (rc == 0)
            return true;
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - prm_srh_reregister FAILED . rc is %s",
                     cerr_strerror(rc));
        if (attempt == prm_srh_tries)
            break;
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Retrying prm_srh_reregister, retry count : %d",
                     attempt);
        plat::sleep_ms(prm_srh_retry_ms);
    }
    return false;
}

// Registers anew and names the registration; ends the process after the last failed try.
void prm_srh_register_new()
{
    rvp_prm_srh_t *hdl = nullptr;
    for (int attempt = 1;; attempt++) {
        uint32_t rc = rvp_prm_srh_register(&hdl, 2, qos_ea_evm, qos_ea_prm_srh_cb);
        if (rc == 0)
            break;
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - prm_srh_register FAILED. rc is %s",
                     cerr_strerror(rc));
        if (attempt == prm_srh_tries) {
            qos_ea_log_init_failure("Can not register PRM handler. Restarting...",
                                    cerr_strerror(rc));
            exit(1);
        }
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Retrying prm_srh_register, retry count : %d",
                     attempt);
        plat::sleep_ms(prm_srh_retry_ms);
    }
    qos_ea_sm_set_prm_srh(hdl);
    uint32_t rc = rvp_prm_srh_set_name(hdl, prm_srh_name);
    if (rc != 0)
        qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - prm_srh_set_name failed,hdl %p Name: %s. Rc is %s",
                     (void *)hdl, prm_srh_name, cerr_strerror(rc));
}

} // namespace

void qos_ea_prm_server_up()
{
    if (!prm_srh_hdl) {
        rvp_prm_srh_t *existing = nullptr;
        if (rvp_prm_srh_get_handle(prm_srh_name, &existing) == 0 && existing &&
            prm_srh_reregister(existing))
            qos_ea_sm_set_prm_srh(existing);
        else
            prm_srh_register_new();
    }
    uint32_t rc = rvp_prm_stats_cl_bind(prm_conn, 0);
    if (rc != 0) {
        qos_ea_log_init_failure("rvp_prm_stats_cl_bind() failed. Restarting...", cerr_strerror(rc));
        exit(1);
    }
    qos_ea_sm_set_stats_conn_opened();
    rc = qn_itcam_client_register("qos-ea-evm-tcam", qos_ea_evm);
    if (rc != 0) {
        qos_ea_log_init_failure("Can not register TCAM clientRestarting...", cerr_strerror(rc));
        exit(1);
    }
    km_tcam_init(prm_srh_hdl);
}
