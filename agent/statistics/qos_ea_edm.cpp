// The operational-data connection: bind, registration of the three callbacks and the show bags,
// and the callbacks that forward each request to the back end with the agent's path table.
#include "agent/statistics/qos_ea_edm.h"

#include <unistd.h>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_bags.h"

// Set by qos_ea_edm_open and read by qos_ea_edm_conn_handler when it registers, so the open step
// has to succeed first.
sysdb_connection_t *qos_ea_edm_conn_handle = nullptr;
sysdb_edm_reg_t *qos_ea_edm_reg_handle = nullptr;
bool qos_ea_edm_lib_present = false;

namespace
{

constexpr uint32_t TR_EDM_BIND = 0x600000;        // (rc)
constexpr uint32_t TR_EDM_COID = 0x600001;        // (rc)
constexpr uint32_t TR_EDM_FNS_INIT = 0x600002;    // (rc)
constexpr uint32_t TR_EDM_REGISTER = 0x600003;    // (rc)
constexpr uint32_t TR_EDM_CONN_CREATE = 0x600004; // (rc)
constexpr uint32_t TR_EDM_CONN_NOTIFY = 0x600005; // (rc)
constexpr uint32_t TR_EDM_CONN_OPEN = 0x600006;   // (rc)

} // namespace

// Sets up the event connection in three steps and returns at the first failure. Errors met later
// in qos_ea_edm_conn_handler do not show in this result, because that handler returns nothing and
// only logs them.
qos_rc qos_ea_edm_init(event_mgr_t *evm)
{
    edm_ctl_init(); // drivers read the show data through the control socket
    event_conn_t *conn = nullptr;
    qos_rc rc = event_conn_create(&conn, evm, qos_ea_edm_open, evm, 2);
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_CONN_CREATE, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - event_conn_create failed");
        return rc;
    }
    // The handler is attached before the connection is opened so that the opened event, which
    // triggers the registration, cannot arrive without a receiver.
    rc = event_conn_notify(conn, 0x7000, qos_ea_edm_conn_handler);
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_CONN_NOTIFY, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - event_conn_notify failed");
        return rc;
    }
    rc = event_conn_open(conn);
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_CONN_OPEN, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - event_conn_open failed");
        return rc;
    }
    return QOS_EA_OK;
}

bool qos_ea_edm_library_present()
{
    // Only success is remembered. While the library is unreadable each call probes again, so one
    // installed later is picked up by the next open; once found, its removal is not noticed.
    if (!qos_ea_edm_lib_present && access(sysdb_library_path(), R_OK) == 0)
        qos_ea_edm_lib_present = true;
    return qos_ea_edm_lib_present;
}

int qos_ea_edm_open(void *)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - edm_bind_pt = %s", QOS_EA_EDM_BIND_POINT);
    // The probe comes first so that _sysdb_bind is not called without its library; the substitute
    // error then takes the same failure path as a failed bind.
    qos_rc rc = qos_ea_edm_library_present()
                    ? _sysdb_bind(&qos_ea_edm_conn_handle, QOS_EA_EDM_BIND_POINT, 18)
                    : SYSDB_ERR_NO_LIBRARY;
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_BIND, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - SysDB bind failed");
        return -1;
    }
    int coid = -1;
    rc = sysdb_conn_to_coid(qos_ea_edm_conn_handle, &coid);
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_COID, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - SysDB conn to coid failed ");
        // Undoes the bind made above, since a failed open must not leave a bound connection
        // behind. Clearing the handle afterwards keeps later code from using the released one.
        if (qos_ea_edm_library_present())
            (void)_sysdb_unbind(qos_ea_edm_conn_handle);
        qos_ea_edm_conn_handle = nullptr;
        return -1;
    }
    // The event connection gets the connection id on success and -1 on either failure.
    return coid;
}

void qos_ea_edm_conn_handler(event_conn_t *, uint32_t cause, void *ctx)
{
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s -  enter. cause %d", cause);
    // Other causes are ignored, so registration runs on each opened event, including the one after
    // a reconnection.
    if (cause != EVENT_CONN_OPENED)
        return;
    sysdb_edm_fns_t *fns = nullptr;
    int rc = sysdb_edm_fns_init(&fns);
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_FNS_INIT, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_fns_init failed\n");
        return;
    }
    (void)sysdb_edm_fns_get_init(fns, qos_ea_edm_get);
    (void)sysdb_edm_fns_datalist_init(fns, qos_ea_edm_datalist);
    (void)sysdb_edm_fns_list_init(fns, qos_ea_edm_list);
    rc = sysdb_register_edm2(qos_ea_edm_conn_handle, "", fns, ctx, 0, 0, &qos_ea_edm_reg_handle);
    // The registration keeps its own copy of the callbacks: the set is not needed past this
    // point on either path, and a connect event repeated per reconnection must not pile sets up.
    sysdb_edm_fns_free(fns);
    // Tests the result saved before the callback set was freed; on failure the show bags are not
    // registered either.
    if (rc) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_EDM_REGISTER, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_register_edm failed");
        return;
    }
    // A failure here is only logged: the callbacks registered above stay in place.
    if (bag_register_all_qos_ea_show_bags())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb register bag failed");
}

int qos_ea_edm_list(edm_request *req)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s -  enter");
    // The back end's result goes back unchanged, as in the other two callbacks, and all three
    // share the same path table.
    return backend_edm_list(&qos_ea_edm_bgen_data, req);
}

int qos_ea_edm_datalist(edm_request *req)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s -  enter");
    return backend_edm_datalist(&qos_ea_edm_bgen_data, req);
}

int qos_ea_edm_get(edm_request *req)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s -  enter");
    return backend_edm_get(&qos_ea_edm_bgen_data, req);
}
