// The handlers of the operational-data path table. The key checks come first: a handler that
// needs a key the request left open refuses before any lookup, and the ea_interface view is not
// served while the agent replays its interfaces. The PWHE default queues are read from the
// network-processor driver's tree.
// The handlers of the card's own bookkeeping (capability, HA state, inconsistency summary, the
// interface list and the node-wide modes) are in qos_ea_edm_node.cpp, the checkpoint views in
// qos_ea_edm_ha.cpp, the summaries in qos_ea_edm_summary.cpp, the policy views and member lists
// in qos_ea_edm_policy.cpp.
#include <endian.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "common/result_text.h"
#include "platform/edm/edm.h"
#include "platform/hal/hal_tm.h"
#include "platform/node/node.h"
#include "platform/sysdb/sysdb.h"

namespace
{

// The interface and shared-instance details (kinds 0 to 3): parse the keys, then the detail
// items, once per kind of instance name in `types` (255 for the interface views).
int show_detail(const char *fn, edm_reply *reply, const edm_keys *keys, uint32_t which,
                std::initializer_list<uint32_t> types)
{
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    // The operator's shared-instance view names the members of an instance over members.
    qos_ea_edm_imc_scope names;
    if (which == QOS_EA_EDM_SHOW_SPI)
        if (qos_rc rc = names.bind())
            return (int)rc;
    qos_ea_edm_params params{};
    qos_rc rc = qos_ea_edm_get_params(keys, &params, which, nullptr);
    if (rc) {
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - qos_ea_edm_get_params failed (%s)",
                           qos_rc_text(rc));
        return (int)rc;
    }
    for (uint32_t type : types) {
        rc = qos_ea_edm_get_interface_info(which, reply, &params, type);
        if (rc) {
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                               "%s - qos_ea_edm_get_interface_info failed (%s)", qos_rc_text(rc));
            reply->items.clear();
            break;
        }
    }
    return (int)rc;
}

} // namespace

int qos_ea_edm_get_show_qos_interface_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_INTF, {255});
}

int qos_ea_edm_get_show_qos_spi_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_SPI, {0, 1});
}

int qos_ea_edm_get_show_qos_ea_interface_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (qos_ea_get_state() == QOS_EA_ST_IM_REPLAY) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_state is in QOS_EA_STATE_REPLAY\n");
        return (int)QOS_RC_AGAIN;
    }
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_EA_INTF, {255});
}

int qos_ea_edm_get_show_qos_ea_spi_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return show_detail(__func__, reply, keys, QOS_EA_EDM_SHOW_EA_SPI, {0, 1});
}

qos_rc qos_ea_edm_get_queue_info_and_add(sysdb_connection_t *conn, edm_reply *reply,
                                         const uint8_t *q)
{
    uint16_t w16;
    uint32_t w0, w1;
    memcpy(&w16, q, 2);
    memcpy(&w0, q, 4);
    memcpy(&w1, q + 4, 4);
    char path[128];
    snprintf(path, sizeof path, "detail-queue/np/%x/tm/%x/chunk/%x/level/%x/%x/offset/%x",
             (w16 >> 5) & 0xFu, (q[1] >> 1) & 0xFu, (q[2] >> 1) & 0x1Fu, (w0 >> 13) & 0xFu,
             w1 & 0xFFFFFu, unsigned(q[7]));
    sysdb_datalist_t *dl = nullptr;
    int32_t count = -1;
    int rc = sysdb_datalist(conn, path, &dl, &count);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_datalist failed, rc = %s ",
                     qos_rc_text((qos_rc)rc));
        return (qos_rc)rc;
    }
    for (int32_t i = 0; i < count; i++) {
        const char *name = nullptr;
        const void *data = nullptr;
        uint32_t len = 0, kind = 0;
        rc = sysdb_datalist_next(dl, &name, &len, &data, &kind);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: sysdb_datalist_next failed: %s\n", __func__,
                         qos_rc_text((qos_rc)rc));
            break;
        }
        rc = sysdb_edm_datalist_add(reply, name, kind, 0, data, len);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_edm_datalist_add failed...rc = %d", rc);
            break;
        }
    }
    sysdb_datalist_free(dl);
    return (qos_rc)rc;
}

int qos_ea_edm_get_pwhe_default_queues(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    qos_ea_debug(QOS_EA_DBG_EVENTS, "%s - Enter %s", __func__);
    if (!reply || !keys || keys->count < 3)
        return (int)QOS_EA_ERR_INVALID;
    uint32_t pwhe = *static_cast<const uint32_t *>(keys->args[0]);
    uint32_t member = *static_cast<const uint32_t *>(keys->args[1]);
    uint32_t dir = *static_cast<const uint32_t *>(keys->args[2]);
    uint32_t node_id = 0;
    if (int prc = platform_get_my_nodeid(&node_id)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - platform_get_my_nodeid(..) failed, rc = %d", prc);
        return prc;
    }
    // The network-processor driver's tree of this node, bound for this request only.
    char root[64];
    snprintf(root, sizeof root, "/oper/nphal_gv/node/%x/", node_id);
    if (!qos_ea_edm_library_present())
        return (int)SYSDB_ERR_NO_LIBRARY;
    sysdb_connection_t *conn = nullptr;
    qos_rc rc = _sysdb_bind(&conn, root, 4);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - sysdb_bind failed, rc = %s ", qos_rc_text(rc));
        return (int)rc;
    }
    pwhe_db_t *db = nullptr;
    pin_down_mbr *mbr = nullptr;
    uint16_t slot = 0;
    rc = qos_ea_pwhe_db_search(pwhe, dir, &db);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_pwhe_db_search failed, rc = %d", rc);
    } else if (db && (rc = qos_ea_search_pwhe_pindown(member, db, &mbr, &slot)) != 0) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_search_pwhe_pindown failed, rc = %d", rc);
    } else if (qos_ea_pwhe_pindown_has_agg_shaper(mbr)) {
        // The member's aggregate shaper and its three queues: the member's default queues.
        tm_agg_shaper_handle_block block;
        memcpy(&block, mbr->agg_shaper_info->hal_handle, sizeof block);
        const node_handle *queues[] = {&block.shaper, &block.queue[0], &block.queue[1],
                                       &block.queue[2]};
        for (const node_handle *h : queues) {
            rc = qos_ea_edm_get_queue_info_and_add(conn, reply, h->bytes + 4);
            if (rc) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_ea_edm_get_queue_info_and_add failed, rc = %d", rc);
                break;
            }
        }
    }
    if (rc)
        reply->items.clear();
    (void)_sysdb_unbind(conn);
    return (int)rc;
}

int qos_ea_edm_get_dual_policy_mapping(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    uint32_t n = seq1_seq2_mapping_num_entries();
    if (n == 0)
        return 0; // no pairing: an empty answer
    // The pairings in table order: each 140-byte element with its count in network byte order.
    std::vector<uint8_t> buf(sizeof(seq1_seq2_mapping_show) +
                             size_t(n) * sizeof(seq1_seq2_mapping_show_elem));
    auto *show = reinterpret_cast<seq1_seq2_mapping_show *>(buf.data());
    if (qos_rc rc = seq1_seq2_mapping_iterate(show))
        return (int)rc;
    for (uint32_t i = 0; i < show->count && i < n; i++) {
        seq1_seq2_mapping_show_elem e = show->elem[i];
        e.ref_count = htobe32(e.ref_count);
        if (int rc = sysdb_edm_datalist_add(reply, "dual-policy-mapping", 5, 0, &e, sizeof e)) {
            reply->items.clear();
            return rc;
        }
    }
    return 0;
}
