// Traffic-manager support: the start-up of the traffic-manager interface, the re-reading of class
// results, the queue statistics-id bases with the engine's capability words, and the flow-aware
// on-demand scan. It uses the programming's buffers and helpers; the programming calls nothing
// here.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_hal_mode.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_tm.h"
#include "platform/evm/heap_trim.h"
#include "platform/hal/hal.h"
#include "platform/log/syslog.h"
#include "platform/node/node.h"
#include "platform/np/np.h"
#include "platform/prm/prm_global_cfg.h"
#include "platform/runtime/runtime.h"

uint32_t max_police_count = 0;
uint8_t queue_stats_ids_base[QOS_STATS_MAX_NP][QOS_STATS_QBASE_ENTRY_BYTES];

namespace
{

constexpr uint32_t TR_TM_INIT = 0x905a24;       // (rc)
constexpr uint32_t TR_RESTORE = 0x905a25;       // (ifh, rc)
constexpr uint32_t TR_STATS_IDS = 0x905a26;     // (np, rc)
constexpr uint32_t TR_SCAN = 0x905a27;          // (np, rc)
constexpr uint32_t TR_RESTORE_INPUT = 0x905a28; // (num_classes)
constexpr uint32_t TR_RESTORE_CLASS = 0x905a29; // (ifh, class_idx)

// Card types (card.json "node") whose engine reports two statistics-id blocks per NP.
constexpr const char *NP_COUNT_DOUBLED_CARD_TYPES_KEY = "np_count_doubled_card_types";
constexpr uint64_t SCAN_WAIT_MS = 50;

template <typename... A> void err_trace(uint32_t number, A... words)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, number, uint64_t(words)...);
}

// ---- On-demand scan requests -------------------------------------------------------------------

void fill_mod_req(prm_srh_global_cfg_mod_req *req, uint8_t np, const prm_srh_global_cfg_item &v)
{
    std::memset(req, 0, sizeof *req);
    req->np = np;
    req->key_len = PRM_GLOBAL_CFG_KEY_BYTES;
    req->item = PRM_GLOBAL_CFG_ITEM_SCAN;
    req->data_len = PRM_GLOBAL_CFG_ITEM_BYTES;
    std::memcpy(req->data, &v, sizeof v);
}

// The default buffers carry nothing from one call to the next (a request is written whole before
// it is sent, a reply is read only after the engine wrote it): once idle, their pages go back.
void give_back_default_buffers()
{
    const tmhal_buffer_slots &d = tmhal_bufs.dflt;
    plat::heap_give_back_pages(d.config_req, tm_config_request_bytes(TMHAL_DEFAULT_CLASSES));
    plat::heap_give_back_pages(d.config_resp, tm_config_response_bytes(TMHAL_DEFAULT_CLASSES));
    plat::heap_give_back_pages(d.modify_req, tm_modify_request_bytes(TMHAL_DEFAULT_CLASSES));
    plat::heap_give_back_pages(d.modify_resp, tm_modify_response_bytes(TMHAL_DEFAULT_CLASSES));
    plat::heap_give_back_pages(d.dealloc_req, tm_dealloc_request_bytes(TMHAL_DEFAULT_CLASSES));
    plat::heap_give_back_pages(d.dealloc_resp, tm_dealloc_response_bytes(TMHAL_DEFAULT_CLASSES));
}

} // namespace

// ---- Start-up --------------------------------------------------------------------------------

qos_rc qos_ea_hal_config_tm_api_init(event_mgr_t *, const char *)
{
    tmhal_buffer_slots &d = tmhal_bufs.dflt;
    qos_rc rc = QOS_EA_OK;
    // A second start-up (tests) keeps the buffers it has.
    if (!d.config_req)
        rc = allocate_tmhal_api_buffers(QOS_EA_TM_ADD, TMHAL_DEFAULT_CLASSES, &d.config_req,
                                        &d.config_resp, &d.modify_req, &d.modify_resp, nullptr,
                                        nullptr);
    if (rc == QOS_EA_OK && !d.dealloc_req)
        rc = allocate_tmhal_api_buffers(QOS_EA_TM_REMOVE, TMHAL_DEFAULT_CLASSES, nullptr, nullptr,
                                        nullptr, nullptr, &d.dealloc_req, &d.dealloc_resp);
    if (rc != QOS_EA_OK) {
        err_trace(TR_TM_INIT, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - allocate_tmhal_api_buffers() failed rc %d\n", rc);
        return rc;
    }
    tmhal_bufs.cur = d;
    tmhal_bufs.cur_num_classes = TMHAL_DEFAULT_CLASSES;
    plat::heap_trim_add_release(give_back_default_buffers);
    if (tsr_hal_wrapper_open() == 0) {
        qos_ea_debug(QOS_EA_DBG_HAL, "%s - HAL init succeeded");
        return QOS_EA_OK;
    }
    // Not tried again: the agent runs on, and each later wrapper call reports its own error.
    err_trace(TR_TM_INIT, 0);
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - HAL init failed");
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - HAL init will not re-try, try killing EA");
    return QOS_EA_OK;
}

// ---- Class results ---------------------------------------------------------------------------

qos_rc qos_ea_hal_restore_class_results(if_qos *ifq, const qos_class_list &cl)
{
    if (!ifq || ifq->num_classes > QOS_MAX_CLASSES) {
        err_trace(TR_RESTORE_INPUT, ifq ? ifq->num_classes : 0);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL if_qos\n");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t n = ifq->num_classes;
    // A missing class would have no handle to ask for and nowhere to put its result.
    for (uint32_t i = 0; i < n; i++) {
        if (!cl[i] || !cl[i]->tmp) {
            err_trace(TR_RESTORE_CLASS, ifq->ifh, i);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL class_info\n");
            return QOS_EA_ERR_INVALID;
        }
    }
    auto *req = static_cast<uint8_t *>(tmhal_calloc(1, tm_get_result_request_bytes(n)));
    auto *resp = static_cast<uint8_t *>(tmhal_calloc(1, tm_get_result_response_bytes(n)));
    qos_rc rc = QOS_EA_OK;
    if (!req || !resp) {
        err_trace(TR_RESTORE, ifq->ifh, QOS_EA_ERR_NOMEM);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - malloc failed bulk_get_res_req: %p bulk_get_res_resp: %p num_class: %u",
                     static_cast<void *>(req), static_cast<void *>(resp), n);
        rc = QOS_EA_ERR_NOMEM;
    }
    if (rc == QOS_EA_OK) {
        std::memcpy(req, &n, sizeof n);
        for (uint32_t i = 0; i < n; i++)
            std::memcpy(req + tm_get_result_handle_offset(i), &cl.data()[i]->node_handle,
                        sizeof(node_handle));
        rc = tsr_hal_wrapper_get_result(req, resp);
        if (rc != QOS_EA_OK) {
            err_trace(TR_RESTORE, ifq->ifh, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - tsr_hal_wrapper_get_result() ifh: %x policy: %s failed: %s",
                         ifq->ifh, ifq->policy_name, cerr_strerror(rc));
        }
    }
    if (rc == QOS_EA_OK) {
        tm_get_result_response_hdr h;
        std::memcpy(&h, resp, sizeof h);
        if (h.status != TSR_HAL_TM_STATUS_OK) {
            err_trace(TR_RESTORE, ifq->ifh, h.status);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad bulk results status\n");
            rc = QOS_EA_ERR_INVALID;
        }
    }
    if (rc == QOS_EA_OK) {
        for (uint32_t i = 0; i < n; i++) {
            tm_class_result r;
            std::memcpy(&r, resp + tm_get_result_result_offset(i), sizeof r);
            qos_ea_populate_class_info(cl[i], &r, 0);
        }
    }
    std::free(resp);
    std::free(req);
    return rc;
}

// ---- Queue statistics ids --------------------------------------------------------------------

uint32_t qos_ea_tm_np_count()
{
    uint32_t k = tsr_np_how_many();
    if (platform_card_type_listed(NP_COUNT_DOUBLED_CARD_TYPES_KEY, platform_get_my_card_type()))
        k *= 2;
    return k;
}

qos_rc qos_ea_get_queue_stats_ids()
{
    uint32_t k = qos_ea_tm_np_count();
    // The engine writes one block per NP asked into a reply that holds 16: asking for more
    // would make it write past the reply.
    k = std::min(k, TSR_HAL_TM_MAX_NP_BLOCKS);
    queue_stats_ids_reply reply;
    std::memset(&reply, 0, sizeof reply);
    qos_rc rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_QUEUE_STATS_IDS, &k, &reply);
    if (rc != QOS_EA_OK) {
        err_trace(TR_STATS_IDS, k, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ## get stats ids base failed\n");
        return rc;
    }
    // The reply has room for 16 blocks and the bases for 8: a larger count from the engine must
    // not read or write past either.
    uint32_t blocks = std::min(reply.num_blocks, TSR_HAL_TM_MAX_NP_BLOCKS);
    blocks = std::min(blocks, QOS_STATS_MAX_NP);
    for (uint32_t i = 0; i < blocks; i++)
        std::memcpy(queue_stats_ids_base[i], &reply.block[i], QOS_STATS_QBASE_ENTRY_BYTES);
    qos_ea_hal_mode_set(tsr_hal_tm_l4_shaping_enabled(), reply.hal_mode_l4_3param_scheduler,
                        reply.flow_qos_enabled);
    max_police_count = reply.max_police_count;
    return QOS_EA_OK;
}

// ---- On-demand scan --------------------------------------------------------------------------

qos_rc qos_ea_on_demand_scan(uint8_t np, uint16_t uidb_index, uint16_t np_port, uint8_t dir_bit)
{
    prm_srh_global_cfg_get_req get;
    std::memset(&get, 0, sizeof get);
    get.np = np;
    get.key_len = PRM_GLOBAL_CFG_KEY_BYTES;
    get.item = PRM_GLOBAL_CFG_ITEM_SCAN;
    get.data_len = PRM_GLOBAL_CFG_ITEM_BYTES;
    qos_rc rc = rvp_prm_srh_global_cfg_get(prm_srh_hdl, &get, 1);
    if (rc != QOS_EA_OK) {
        // Writing back what was never read would overwrite the card's item with zeros.
        err_trace(TR_SCAN, np, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - rvp_prm_srh_global_cfg_get error");
        return rc;
    }
    prm_srh_global_cfg_item as_read;
    std::memcpy(&as_read, get.data, sizeof as_read);

    prm_srh_global_cfg_item scan = as_read;
    scan.flags =
        static_cast<uint8_t>((scan.flags & ~PRM_GLOBAL_CFG_FLAG_DIR) | PRM_GLOBAL_CFG_FLAG_SCAN |
                             (dir_bit & PRM_GLOBAL_CFG_FLAG_DIR));
    scan.uidb_index = uidb_index;
    scan.np_port = np_port;
    prm_srh_global_cfg_mod_req mod;
    fill_mod_req(&mod, np, scan);
    if (qos_rc first = rvp_prm_srh_global_cfg_mod(prm_srh_hdl, &mod, 1)) {
        err_trace(TR_SCAN, np, first);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - rvp_prm_srh_global_cfg_mod error");
    }

    plat::sleep_ms(SCAN_WAIT_MS);

    prm_srh_global_cfg_item stop = as_read;
    stop.flags =
        static_cast<uint8_t>(stop.flags & ~(PRM_GLOBAL_CFG_FLAG_SCAN | PRM_GLOBAL_CFG_FLAG_DIR));
    stop.uidb_index = 0;
    stop.np_port = 0;
    fill_mod_req(&mod, np, stop);
    rc = rvp_prm_srh_global_cfg_mod(prm_srh_hdl, &mod, 1);
    if (rc != QOS_EA_OK) {
        err_trace(TR_SCAN, np, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - rvp_prm_srh_global_cfg_mod1 error");
    }
    return rc;
}
