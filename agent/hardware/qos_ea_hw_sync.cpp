// Hardware reconciliation after a restart (qos_ea_hw_sync.h).
#include "agent/hardware/qos_ea_hw_sync.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "agent/core/chkpt_records.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "platform/km/km.h"
#include "platform/np/np_port.h"
#include "platform/prm/prm_wred.h"

namespace
{

constexpr uint32_t TR_SYNC_TCAM_FAILED = 0x905601;
constexpr uint32_t TR_SYNC_NOMEM = 0x905602;
constexpr uint32_t TR_SYNC_GET_FAILED = 0x905603;
constexpr uint32_t TR_SYNC_NO_STATUS = 0x905604;
constexpr uint32_t TR_SYNC_AGG_SHAPER_STALE = 0x905605;
constexpr uint32_t TR_SYNC_STALE_COUNT = 0x905606;
constexpr uint32_t TR_SYNC_REMOVE_FAILED = 0x905607;
constexpr uint32_t TR_SYNC_WRED_STALE = 0x905608;

const char *client_name(uint32_t client)
{
    return client == TSR_HAL_CLIENT_QOS_EA ? "CLIENT_QOS_EA" : "CLIENT_QOS_VIRTUAL_IF";
}

// Asks the layer for the handles of `client` into `list` (cleared first).
qos_rc get_all_qos_ifh(uint32_t client, tsr_hal_qos_ifh_list *list)
{
    std::memset(list, 0, sizeof *list);
    tsr_hal_qos_ifh_list_request req{client, TSR_HAL_MAX_QOS_IFH};
    return qos_rc(tsr_hal_wrapper_get_all_qos_ifh(&req, list));
}

// A PWHE aggregate shaper is kept while its table knows it with its PWHE entry and member.
bool agg_shaper_known(uint64_t qos_ifh)
{
    pwhe_db_t *db = nullptr;
    pin_down_mbr *mbr = nullptr;
    uint16_t ul_id = 0;
    return qos_ea_pwhe_agg_shaper_db_search(qos_ifh, &db, &mbr, &ul_id) == QOS_EA_OK && db && mbr;
}

bool qos_ifh_known(uint64_t qos_ifh)
{
    if_qos *rec = qos_util_search_if_qos_by_qos_ifh(qos_ifh);
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - qos_ifh present in EA ? if_qos %p qifh 0x%llx\n",
                 static_cast<void *>(rec), static_cast<unsigned long long>(qos_ifh));
    return rec != nullptr;
}

// Gathers the stale handles of `list` at its front and returns their number. Reads at most
// TSR_HAL_MAX_QOS_IFH handles whatever the count claims.
uint32_t gather_stale(tsr_hal_qos_ifh_list *list, bool agg_shapers)
{
    uint32_t n = list->count < TSR_HAL_MAX_QOS_IFH ? list->count : TSR_HAL_MAX_QOS_IFH;
    uint32_t stale = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t h = list->qos_ifh[i];
        bool keep;
        if (agg_shapers && (h & QOS_IFH_PWHE_AGG_SHAPER)) {
            keep = agg_shaper_known(h);
            if (!keep) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_AGG_SHAPER_STALE, h);
                qos_ea_debug(QOS_EA_DBG_CHKPT,
                             "%s - PWHE AggShaper qos_ifh: 0x%llx not found, removing",
                             static_cast<unsigned long long>(h));
            }
        } else {
            keep = qos_ifh_known(h);
        }
        if (!keep)
            list->qos_ifh[stale++] = h;
    }
    return stale;
}

// Removes the stale handles of one client's list; returns the removal's code (0 when there was
// nothing to remove).
qos_rc remove_stale(tsr_hal_qos_ifh_list *list, uint32_t client)
{
    uint32_t stale = gather_stale(list, client == TSR_HAL_CLIENT_QOS_EA);
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_STALE_COUNT, uint64_t(client), uint64_t(stale));
    if (client == TSR_HAL_CLIENT_QOS_EA)
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Sync: No. of qos_ifh not present %d\n", int(stale));
    else
        qos_ea_debug(QOS_EA_DBG_CHKPT,
                     "%s - Sync: No. of qos_ifh not present %d for CLIENT_QOS_VIRTUAL_IF",
                     int(stale));
    if (stale == 0)
        return QOS_EA_OK;
    list->count = stale;
    tsr_hal_qos_ifh_remove_reply out{};
    qos_rc rc = qos_ea_hal_remove_qos_ifh(list, &out);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_REMOVE_FAILED, rc, uint64_t(stale));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - removing of qos_ifh failed num %d\n", int(stale));
    }
    return rc;
}

// The (NP, index) of every WRED offset a class of the store holds.
std::set<std::pair<uint32_t, uint32_t>> held_wred_offsets()
{
    std::set<std::pair<uint32_t, uint32_t>> held;
    std::vector<class_info *> classes(QOS_MAX_CLASSES);
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next) {
        uint32_t count = 0;
        if (extract_class_info(&rec->class_list, &count, classes.data()) != QOS_EA_OK)
            continue;
        for (uint32_t i = 0; i < count; i++)
            if (classes[i]->wred_offset_idx)
                held.insert({uint32_t(rec->chip), classes[i]->wred_offset_idx});
    }
    return held;
}

} // namespace

qos_rc qos_ea_sync_wred_offsets()
{
    uint32_t count = 0;
    qos_rc rc = rvp_prm_srh_wred_offset_list(prm_srh_hdl, nullptr, 0, &count);
    if (rc != QOS_EA_OK || count == 0)
        return rc;
    std::vector<wred_offset_ref> on_card(count);
    rc = rvp_prm_srh_wred_offset_list(prm_srh_hdl, on_card.data(), count, &count);
    if (rc != QOS_EA_OK)
        return rc;
    on_card.resize(std::min<size_t>(count, on_card.size()));
    std::set<std::pair<uint32_t, uint32_t>> held = held_wred_offsets();
    qos_rc last = QOS_EA_OK;
    for (const wred_offset_ref &r : on_card) {
        if (held.count({r.np, r.idx}))
            continue;
        // Reserved by an add that ended before its class was saved: no class will free it.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_WRED_STALE, uint64_t(r.np), uint64_t(r.idx));
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - WRED offset %u on NP %u held by no class, removing",
                     r.idx, r.np);
        if (qos_rc drc = qos_ea_wred_offset_free(r.np, r.idx))
            last = drc;
    }
    return last;
}

void qos_ea_sync_np_ports()
{
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next)
        if (!rec->np_port && !rec->is_all_np_virtual_interface)
            rec->np_port = uint16_t(tsr_np_front_port_to_np_port(rec->port));
}

qos_rc qos_ea_sync_with_hw()
{
    qos_ea_sync_np_ports();
    if (int rc = km_sync_tcam_entries()) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_TCAM_FAILED, uint64_t(rc));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Tcam sync failed rc %d %s\n", rc,
                     cerr_strerror(qos_rc(rc)));
    }
    (void)qos_ea_sync_with_tmhal();
    if (qos_rc rc = qos_ea_sync_wred_offsets())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - WRED offset sync failed rc 0x%x %s", rc,
                     cerr_strerror(rc));
    return QOS_EA_OK;
}

qos_rc qos_ea_sync_with_tmhal()
{
    auto *list = static_cast<tsr_hal_qos_ifh_list *>(tmhal_calloc(1, sizeof(tsr_hal_qos_ifh_list)));
    if (!list) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_NOMEM, uint64_t(sizeof(tsr_hal_qos_ifh_list)));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - respones_p malloc fail");
        return QOS_EA_ERR_NOMEM;
    }
    qos_rc rc = QOS_EA_OK;
    for (uint32_t client : {TSR_HAL_CLIENT_QOS_EA, TSR_HAL_CLIENT_QOS_VIRTUAL_IF}) {
        rc = get_all_qos_ifh(client, list);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_GET_FAILED, rc, uint64_t(client));
            if (client == TSR_HAL_CLIENT_QOS_EA)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in getting all qos_ifh\n");
            else
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Error in getting all qos_ifh for CLIENT_QOS_VIRTUAL_IF\n");
            break; // a failed client-2 list skips client 13
        }
        if (list->status == 0) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_NO_STATUS, uint64_t(client),
                         uint64_t(list->hal_rc));
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - get_all_qos_ifh failed with status %d hal_rc 0x%x\n",
                         int(list->status), list->hal_rc);
            continue;
        }
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Res entries %d for %s", int(list->count),
                     client_name(client));
        rc = remove_stale(list, client);
    }
    std::free(list);
    return rc;
}

qos_rc qos_ea_hal_remove_qos_ifh(tsr_hal_qos_ifh_list *req, tsr_hal_qos_ifh_remove_reply *out)
{
    return qos_rc(tsr_hal_wrapper_remove_qos_ifh(req, out));
}

qos_rc qos_ea_sync_if_qos(if_qos *ifq)
{
    if (!ifq)
        return QOS_EA_ERR_INVALID;
    ifq->pgm |= IF_QOS_PGM_TM;
    qos_rc rc = qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, ifq);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Qos Sync failed rc %d %s qos_ifh 0x%llx\n", rc,
                     cerr_strerror(rc), static_cast<unsigned long long>(ifq->qos_ifh));
    // Out of every index before the memory goes, so that no lookup finds a freed record.
    qos_util_remove_if_qos(ifq);
    std::free(ifq);
    return rc;
}

qos_rc qos_ea_sync_hash_entries(if_qos *ifq, const void *hash_rec)
{
    if (!ifq || !hash_rec) {
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - FIXME no hash sync required\n");
        return QOS_EA_OK;
    }
    const auto *rec = static_cast<const uint8_t *>(hash_rec);
    uint16_t n;
    std::memcpy(&n, rec + QOS_EA_CHKPT_HASH_COUNT_OFFSET, sizeof n);
    if (n > QOS_EA_CHKPT_HASH_MAX_ENTRIES || n > num_result_slots || !hash_keys) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad hash record: %d entries", int(n));
        return QOS_EA_ERR_INVALID;
    }
    // The record may be the shared block the keys live in: move, do not copy.
    for (uint32_t i = 0; i < n; i++) {
        std::memmove(hash_keys[i], rec + QOS_EA_CHKPT_HASH_HDR_BYTES + 8 * size_t(i),
                     QOS_EA_HASH_KEY_BYTES);
        result_kind[i] = QOS_EA_RESULT_KIND_HASH;
    }
    qos_rc rc = qos_ea_program_hash_entries(QOS_EA_HASH_DEL, ifq, n);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Hash entry removal failed: rc %d %si qos_ifh 0x%llx num_cl %d num_ent "
                     "%d\n",
                     rc, cerr_strerror(rc), static_cast<unsigned long long>(ifq->qos_ifh),
                     int(ifq->num_classes), int(n));
    return rc;
}
