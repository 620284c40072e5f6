// Port default queues: read once per port and direction from the traffic manager (engine
// operation 0 for the four node handles, then one bulk result query for their results and the
// queue ids of each), kept in the port record.
#include "agent/hardware/qos_ea_port_dflt_q.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/stores/port_bw.h"
#include "common/intf_kind.h"
#include "platform/hal/hal.h"
#include "platform/hal/hal_tm.h"
#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/log/syslog.h"
#include "platform/node/node.h"
#include "platform/np/np.h"

namespace
{

constexpr uint32_t TR_DFLT_Q_BAD_DIR = 0x905a40; // (ifh, dir)
constexpr uint32_t TR_DFLT_Q_PORT = 0x905a41;    // (ifh, rc)
constexpr uint32_t TR_DFLT_Q_HAL = 0x905a42;     // (port, rc)
constexpr uint32_t TR_DFLT_Q_BLOCK = 0x905a43;   // (port, dir)
constexpr uint32_t TR_DFLT_Q_NOMEM = 0x905a44;   // (ifh, rc)

// Sizes the bulk buffers, the count sent in the request and the loops over a port's block, so
// these stay in step as long as they all use this one constant.
constexpr uint32_t NQ = TSR_HAL_TM_DEFAULT_QUEUES;

// The port of one interface as the port records key it.
struct port_key {
    // All four fields together with the direction select one port record. `vport` keeps its 0
    // unless the port is reached through an ICL, because find_port sets it on that path alone.
    uint32_t subslot = 0;
    uint32_t ifsubinst = 0;
    uint32_t port = 0;
    uint32_t vport = 0;
};

// Widens each word to 64 bits, so callers can mix handles, directions and return codes. The order
// of the words is the one noted beside each trace number.
template <typename... A> void err_trace(uint32_t number, A... words)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, number, uint64_t(words)...);
}

// A type not listed here counts as having port queues and goes on to the port lookup, so a new
// virtual type must be added to the list to be skipped.
bool has_no_port_queues(uint32_t pm_type)
{
    switch (pm_type) {
    case TSR_PM_MAPPED_IFT_BUNDLE:
    case TSR_PM_MAPPED_IFT_TUNNEL:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUB:
    case TSR_PM_MAPPED_IFT_IFLX:
    case TSR_PM_MAPPED_IFT_BUNDLE_SUBSCRIBER:
    case TSR_PM_MAPPED_IFT_BVI_MAIN:
        return true;
    default:
        return false;
    }
}

// A range test: it relies on the PWHE types having consecutive values, and any type numbered
// between the two ends is treated as PWHE too.
bool is_pwhe(uint32_t pm_type)
{
    return pm_type >= TSR_PM_MAPPED_IFT_PWHE && pm_type <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

bool is_sat_over_red_icl(uint32_t pm_type)
{
    return pm_type == TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL ||
           pm_type == TSR_PM_MAPPED_IFT_SAT_SUB_RED_ICL;
}

// Finds the port of `ifh` (or of its ICL). Returns 0 with *skip set when the interface has no
// port default queues of its own.
qos_rc find_port(uint32_t ifh, uint32_t icl_ifh, uint32_t pm_type, port_key *key, bool *skip)
{
    *skip = false;
    // Zero means that there is no ICL: the interface's own handle names the port and `vport` stays
    // 0.
    if (icl_ifh == 0) {
        qos_rc rc = ifh_2_local_ifsubinst_subslot_ifsubinst_port(ifh, &key->subslot,
                                                                 &key->ifsubinst, &key->port);
        if (rc != QOS_EA_OK) {
            err_trace(TR_DFLT_Q_PORT, ifh, rc);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                               "%s - %s: ifh_2_local_ifsubinst_subslot_ifsubinst_port failedfor "
                               "ifh 0x%x with err %s",
                               "qos_ea_get_port_default_queues", ifh, cerr_strerror(rc));
        }
        return rc;
    }
    ifh_sat_port_info sat;
    qos_rc rc = ifh_2_port_info(ifh, &sat);
    if (rc != QOS_EA_OK) {
        err_trace(TR_DFLT_Q_PORT, ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                           "%s - ifh_2_port_info() failed");
        return rc;
    }
    // Both conditions are needed. A redundant-ICL type whose recorded ICL differs from the one
    // passed in still gets its port looked up below. On a skip the key is left unfilled, so the
    // caller must test *skip before using it.
    if (is_sat_over_red_icl(pm_type) && sat.icl_ifh == icl_ifh) {
        qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_get_port_default_queues",
                           "%s - %s: Satellite intf type with ICL Bundle ifh. Skip",
                           "qos_ea_get_port_default_queues");
        *skip = true;
        return QOS_EA_OK;
    }
    // The physical port comes from the ICL, while the virtual port comes from the satellite
    // interface's own record. Satellite interfaces behind one ICL port therefore differ in the key
    // by `vport` alone.
    rc = ifh_2_local_ifsubinst_subslot_ifsubinst_port(icl_ifh, &key->subslot, &key->ifsubinst,
                                                      &key->port);
    qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_get_port_default_queues",
                       "%s - icl_ifh %x Interface Number %d, rc = %d", icl_ifh, key->port, rc);
    if (rc != QOS_EA_OK) {
        err_trace(TR_DFLT_Q_PORT, icl_ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                           "%s - ifh_2_local_ifsubinst_subslot_ifsubinst_port() failed");
        return rc;
    }
    key->vport = sat.sat_vport;
    return QOS_EA_OK;
}

// Returns the first of NQ consecutive entries. Both users treat null as a missing port record.
bsdb_default_queue *block_of(const port_key &k, uint32_t dir)
{
    return qos_util_get_default_qids(k.subslot, k.ifsubinst, k.port, k.vport, dir);
}

// Must come after the block is filled: once the flag is set, qos_ea_get_port_default_queues
// returns before reading anything. A result of 1 is the sole success value of the setter and is
// turned into a normal return code here.
qos_rc mark_valid(const port_key &k, uint32_t dir)
{
    return qos_util_set_port_valid(k.subslot, k.ifsubinst, k.port, k.vport, dir, 1) == 1
               ? QOS_EA_OK
               : QOS_EA_ERR_INVALID;
}

bool no_ingress_queues_on_this_card(uint32_t dir)
{
    // Direction 0 is ingress. For egress the test stops here and the card list is not consulted.
    return dir == 0 && platform_card_type_listed(QOS_NO_INGRESS_DFLT_Q_CARD_TYPES_KEY,
                                                 platform_get_my_card_type());
}

// The card has no ingress default queues: the block says so without asking the hardware.
qos_rc set_absent_queues(const port_key &k, uint32_t dir)
{
    bsdb_default_queue *q = block_of(k, dir);
    if (!q) {
        err_trace(TR_DFLT_Q_BLOCK, k.port, dir);
        return QOS_EA_ERR_INVALID;
    }
    // Each entry gets a zeroed result and the no-queue id in both words. The block is then marked
    // valid like one read from hardware, so later calls do not repeat this.
    for (uint32_t i = 0; i < NQ; i++) {
        std::memset(q[i].tm_result, 0, sizeof q[i].tm_result);
        q[i].qid[0] = TSR_HAL_TM_NO_QID;
        q[i].qid[1] = TSR_HAL_TM_NO_QID;
    }
    return mark_valid(k, dir);
}

// Stores the queue ids and results of the bulk response in the port's block.
qos_rc store_queues(const port_key &k, uint32_t dir, const uint8_t *req, const uint8_t *resp)
{
    bsdb_default_queue *q = block_of(k, dir);
    if (!q) {
        err_trace(TR_DFLT_Q_BLOCK, k.port, dir);
        return QOS_EA_ERR_INVALID;
    }
    for (uint32_t i = 0; i < NQ; i++) {
        // The queue id is derived from the handle in the request, not from the response, so `req`
        // must still hold the handles at this point. A failure midway leaves earlier entries
        // overwritten but the block unmarked, and the next call reads it all again.
        qos_rc rc = prm_get_QID(req + tm_get_result_handle_offset(i), q[i].qid);
        if (rc != QOS_EA_OK) {
            err_trace(TR_DFLT_Q_HAL, k.port, rc);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                               "%s - prm_get_QID() returns %d", rc);
            return rc;
        }
        std::memcpy(q[i].tm_result, resp + tm_get_result_result_offset(i), sizeof q[i].tm_result);
    }
    return mark_valid(k, dir);
}

// Asks the hardware for the four queues and keeps them. `req` and `resp` are the bulk buffers.
qos_rc read_queues(const port_key &k, uint32_t dir, uint8_t *req, uint8_t *resp)
{
    tm_port_default_queues_request op = {};
    op.port_word = tsr_np_lib_set_subslot_ifsubinst_ifsubinst_port(k.subslot, k.ifsubinst, k.port);
    // Only egress carries the virtual port, in bits 8 to 20 of the port word. For example, vport 5
    // adds 0x500. The mask keeps 13 bits, so 0x2001 would add just 0x100.
    if (dir == 1)
        op.port_word |= (k.vport << 8) & 0x1fff00;
    op.dir = dir;
    op.port_kbps = qos_ea_default_port_kbps_by_card();
    tm_port_default_queues_response handles = {};
    // First of two queries: this one yields the node handles that the bulk query below needs as
    // its input.
    qos_rc rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_DEFAULT_QUEUES, &op, &handles);
    if (rc != QOS_EA_OK) {
        err_trace(TR_DFLT_Q_HAL, k.port, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                           "%s - tsr_hal_wrapper_engine_op() returns %d", rc);
        return rc;
    }
    uint32_t count = NQ;
    // The request begins with the entry count, followed by one handle per queue at the offsets the
    // helper gives. Copying by bytes avoids any demand on the buffer's alignment.
    std::memcpy(req, &count, sizeof count);
    for (uint32_t i = 0; i < NQ; i++)
        std::memcpy(req + tm_get_result_handle_offset(i), &handles.queue[i], sizeof(node_handle));
    rc = tsr_hal_wrapper_get_result(req, resp);
    if (rc != QOS_EA_OK) {
        err_trace(TR_DFLT_Q_HAL, k.port, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                           "%s - tsr_hal_wrapper_get_result() failed: %s", cerr_strerror(rc));
        return rc;
    }
    tm_get_result_response_hdr h;
    std::memcpy(&h, resp, sizeof h);
    // The wrapper can return success while the response itself reports a failure, so both are
    // checked before any result is stored.
    if (h.status != TSR_HAL_TM_STATUS_OK) {
        err_trace(TR_DFLT_Q_HAL, k.port, h.status);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_get_port_default_queues",
                           "%s - bad bulk results status");
        return QOS_EA_ERR_INVALID;
    }
    return store_queues(k, dir, req, resp);
}

} // namespace

// The exits are ordered by what they need: the interface kind first, then the port key, then the
// valid flag, then the card type. Buffers are allocated and the hardware asked only when none of
// them applies.
qos_rc qos_ea_get_port_default_queues(uint32_t ifh, uint32_t icl_ifh, uint32_t dir)
{
    if (dir > 1) {
        err_trace(TR_DFLT_Q_BAD_DIR, ifh, dir);
        return QOS_EA_ERR_INVALID;
    }
    ifh_info_t info;
    if (qos_rc rc = ifh_info(ifh, &info)) {
        err_trace(TR_DFLT_Q_PORT, ifh, rc);
        return rc;
    }
    // Skipped kinds return success without touching a port record, so success alone does not tell
    // a caller that a block exists.
    if (has_no_port_queues(info.pm_type)) {
        qos_ea_debug(QOS_EA_DBG_HAL, "%s - %s: Virtual intf type. Skip", __func__);
        return QOS_EA_OK;
    }
    if (is_pwhe(info.pm_type)) {
        qos_ea_debug(QOS_EA_DBG_HAL, "%s - %s: PWHE intf type (Virtual). Skip", __func__);
        return QOS_EA_OK;
    }
    port_key k;
    bool skip = false;
    if (qos_rc rc = find_port(ifh, icl_ifh, info.pm_type, &k, &skip))
        return rc;
    if (skip)
        return QOS_EA_OK;
    // Needs the complete key, including `vport`, and so follows find_port. It makes repeated calls
    // for one port and direction return without a hardware query.
    if (qos_util_is_port_valid(k.subslot, k.ifsubinst, k.port, k.vport, dir))
        return QOS_EA_OK;
    if (no_ingress_queues_on_this_card(dir))
        return set_absent_queues(k, dir);

    auto *req = static_cast<uint8_t *>(tmhal_calloc(1, tm_get_result_request_bytes(NQ)));
    auto *resp = static_cast<uint8_t *>(tmhal_calloc(1, tm_get_result_response_bytes(NQ)));
    qos_rc rc;
    // One allocation may have succeeded while the other failed. Both cases fall through to the
    // common release below, where freeing null does nothing.
    if (!req || !resp) {
        err_trace(TR_DFLT_Q_NOMEM, ifh, QOS_EA_ERR_NOMEM);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - malloc failed bulk_get_res_req: %p bulk_get_res_resp: %p num_class: %u",
                     static_cast<void *>(req), static_cast<void *>(resp), NQ);
        rc = QOS_EA_ERR_NOMEM;
    } else {
        rc = read_queues(k, dir, req, resp);
    }
    std::free(resp);
    std::free(req);
    return rc;
}
