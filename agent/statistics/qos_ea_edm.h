// Operational (show) data of the agent: the system-database connection bound at
// "/oper/qosea/&&/", the three callbacks that hand every request to the operational-data back
// end with the agent's path table `qos_ea_edm_bgen_data`, the handlers the table names, and the
// parser of the show keys into `qos_ea_edm_params`.
//
// Keeps: the connection handle bound by the open callback, the registration handle, and the
// once-set flag that the system database's client library was found. The path table and its
// handler table are constant. Replies belong to the back end once a handler returns 0; a
// failing handler releases what it built. A show request programs nothing.
// Thread-safety: main thread only, inside the event loop; the handlers read the stores unlocked.
#pragma once

#include <cstdint>

#include "common/errors.h"
#include "platform/edm/edm.h"
#include "platform/evm/evm.h"
#include "platform/sysdb/sysdb.h"

struct if_qos;
struct qos_show_ea_policy;
struct intf_config_programed;

// ---- Path table ---------------------------------------------------------------------------
constexpr uint32_t QOS_EA_EDM_NUM_NODES = 127;
constexpr uint32_t QOS_EA_EDM_NUM_HANDLERS = 27;
constexpr const char *QOS_EA_EDM_BIND_POINT = "/oper/qosea/&&/";
extern const edm_bgen_data qos_ea_edm_bgen_data;

// ---- Connection state ---------------------------------------------------------------------
extern sysdb_connection_t *qos_ea_edm_conn_handle;
extern sysdb_edm_reg_t *qos_ea_edm_reg_handle;
extern bool qos_ea_edm_lib_present;
// Whether the system database's client library can be used (its file is readable); once found,
// always.
bool qos_ea_edm_library_present();

// ---- Connection and callbacks -------------------------------------------------------------
// Creates the operational-data event connection on `evm` and opens it; 0 or the failing step's
// code. The connection itself is not kept.
qos_rc qos_ea_edm_init(event_mgr_t *evm);
// Open callback: binds the system database at the bind point; the channel id, or -1.
int qos_ea_edm_open(void *ctx);
// Connection event: on 0x1000 registers the three callbacks and the show bags; else nothing.
void qos_ea_edm_conn_handler(event_conn_t *conn, uint32_t cause, void *ctx);
// The three callbacks: each hands the request to the back end with the path table.
int qos_ea_edm_list(edm_request *req);
int qos_ea_edm_datalist(edm_request *req);
int qos_ea_edm_get(edm_request *req);

// ---- Show parameters ----------------------------------------------------------------------
// Show kinds: the `which` of the parser and of the interface detail.
enum qos_ea_edm_show_kind : uint32_t {
    QOS_EA_EDM_SHOW_INTF = 0,
    QOS_EA_EDM_SHOW_EA_INTF = 1,
    QOS_EA_EDM_SHOW_SPI = 2,
    QOS_EA_EDM_SHOW_EA_SPI = 3,
    QOS_EA_EDM_SUM_QUEUE = 4,
    QOS_EA_EDM_SUM_POLICE = 5,
    QOS_EA_EDM_SUM_POLICY = 6,
    QOS_EA_EDM_SUM_SPI = 7,
};
// Loop types: what a summary iterates.
enum qos_ea_edm_loop_type : uint32_t {
    QOS_EA_EDM_LOOP_ONE = 0,
    QOS_EA_EDM_LOOP_ALL = 1,
    QOS_EA_EDM_LOOP_MEMBERS = 2,
    QOS_EA_EDM_LOOP_ALL_NP = 3,
};

struct qos_ea_edm_params {
    const char *ifname;
    uint32_t ifh;
    uint32_t ul_ifh;
    uint32_t base_ifh;
    uint32_t iclifh;
    uint32_t pwhe_if;
    uint32_t dir;
    const char *policy_name; // points into the key list: valid while the request is served
    const char *spi_name;    // likewise
    uint32_t spi;
    ::if_qos *if_qos; // qualified: the field takes the type's name
    uint32_t is_all_np_virtual_interface;
    uint32_t np_idx;
};

// Fills `params` (cleared by the caller) from the keys for show kind `which`; writes the loop
// type through `loop_type` when it is not null, also on failure. 0, or QOS_EA_ERR_INVALID for
// an unknown kind, a wrong key count, a missing key or a network-processor key that is not
// "none", "allnp" or a decimal index below the number of network processors. Leaves the partly
// filled record on failure.
qos_rc qos_ea_edm_get_params(const edm_keys *keys, qos_ea_edm_params *params, uint32_t which,
                             uint32_t *loop_type);

// ---- Handlers -----------------------------------------------------------------------------
// Each answers 0 with the reply filled, SYSDB_ERR_INVALID when a key it needs is open,
// QOS_EA_ERR_OPER_NO_RECORD when the record asked for does not exist, QOS_RC_AGAIN for an
// ea_interface request while the agent replays, or QOS_EA_ERR_OPER_NOT_SERVED for a path the
// agent does not serve yet.
int qos_ea_edm_get_show_qos_interface_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_list_interface(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_policy(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_list_bundle_interface(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_list_bundlemember_interface(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_member_policy(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_list_pwhe_interface(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_list_pwhemember_interface(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_pwhe_member_policy(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_show_qos_spi_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_capability_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_datalist_capability_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_datalist_flow_qos_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_summary_queue_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_summary_police_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_policy_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_summary_spi_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_show_qos_ea_interface_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_show_qos_ea_spi_info(edm_reply *reply, const edm_keys *keys);
// A checkpoint record item: the record, zero-filled to this size (a longer record is cut).
constexpr uint32_t QOS_EA_EDM_CHKPT_REC_BYTES = 1568;
// Checkpoint walk callback: adds record `rec` as an item named by `recid` to the reply of
// `user`, a sink of the checkpoint view; 0 or the add's code.
qos_rc qos_ea_edm_ha_add_rec_to_dlist(void *rec, uint64_t recid, void *user);
int qos_ea_edm_get_ha_chkpt_rec(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_ha_chkpt_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_ha_state(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_inc_sum_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_inc_detail_info(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_pwhe_coexist_cfg(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_pwhe_default_queues(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_agg_bundle_mode(edm_reply *reply, const edm_keys *keys);
int qos_ea_edm_get_dual_policy_mapping(edm_reply *reply, const edm_keys *keys);

// ---- Policy view ----------------------------------------------------------------------------
// The line card runs a port shaper below this rate at this rate.
constexpr uint32_t QOS_EA_PORT_SHAPER_FLOOR_KBPS = 10000;
// Fills the header of the policy view of `q`: `name` (65 bytes) gets the policy name, `params`
// the four bandwidth pairs, both pointed at from the header. A port shaper above 0 and below the
// floor shows the floor as port-shaper rate and programmed bandwidth; `q` is not changed.
void qos_ea_edm_fill_policy_header(const if_qos *q, qos_show_ea_policy *view, char *name,
                                   intf_config_programed *params);
