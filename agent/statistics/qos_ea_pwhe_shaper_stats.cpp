// Counter clears of PWHE aggregate shapers and the non-queuing sub-interfaces on their member.
#include "agent/statistics/qos_ea_pwhe_shaper_stats.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_stats_clear.h"
#include "agent/statistics/qos_ea_stats_req.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "common/if_qos.h"

namespace
{

// An index at or past PWHE_MAX_PINDOWN gives null just as an empty slot does, so the caller needs
// a single null check and the array is never read out of range.
pin_down_mbr *slot_member(const pwhe_db_t *db, uint16_t ul_id)
{
    return ul_id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[ul_id] : nullptr;
}

// The clear of a shaper zeroes in hardware the counters of every sub-interface on its member
// (the non-queuing ones by the bulk clear, the others as the statistics library's children of
// the shaper): their backups from an own clear would then exceed the counters and hide what
// comes after, so they go, and their counts since a clear are their counts from here on.
void drop_sub_backups(pwhe_db_t *db, const if_qos *ifq)
{
    uint32_t *ifhs = nullptr;
    // Without a hash or a list there is nothing to walk. The caller is not told, because the
    // hardware clear has already succeeded by the time this runs.
    if (db->hash == nullptr || qos_ea_pwhe_getall_ifh(db, &ifhs) != QOS_EA_OK || ifhs == nullptr)
        return;
    // Element 0 holds the number of handles and the handles start at index 1, so the loop runs up
    // to and including ifhs[0].
    for (uint32_t i = 1; i <= ifhs[0]; i++) {
        if_qos *sub = nullptr;
        // The handle of the PWHE interface itself is passed over, as only sub-interfaces are
        // wanted. qos_ea_stats_use_instance gets the address of sub, so the backups dropped below
        // belong to whichever record it leaves there.
        if (ifhs[i] == db->pwhe_ifh ||
            qos_util_search_if_qos(ifhs[i], ifq->ul_ifh, 0, ifq->dir, &sub, nullptr) != QOS_EA_OK ||
            sub == nullptr || qos_ea_stats_use_instance(&sub) != QOS_EA_OK)
            continue;
        // A failure here is logged and the loop goes on, so one sub-interface cannot keep the
        // stale backups of the others in place.
        qos_rc rc = qos_ea_drop_bkup_ctr(sub);
        if (rc != QOS_EA_OK)
            store_debug(store_cat::error,
                        "%s - backups of sub_ifh: 0x%x ul_ifh: 0x%x dir: %d not all deleted: %s",
                        "qos_ea_clear_pwhe_agg_shaper_stats", ifhs[i], ifq->ul_ifh, ifq->dir,
                        cerr_strerror(rc));
    }
    free(ifhs);
}

} // namespace

// Checks that the record is an aggregate shaper with a pin-down member, then takes one of two
// routes: a plain clear when the member counts no non-queuing sub-interfaces, or a bulk clear of a
// list holding the shaper and those sub-interfaces. Backups are dropped only after a clear that
// succeeded, since until then they still match the hardware counters.
qos_rc qos_ea_clear_pwhe_agg_shaper_stats(if_qos *ifq)
{
    if (ifq == nullptr) {
        store_debug(store_cat::error, "%s - NULL pwhe_agg_shaper_if_qos", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (ifq->ifqos_tmp_data == nullptr) {
        store_debug(store_cat::error, "%s - NULL pwhe_agg_shaper_if_qos->ifqos_tmp_data", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t member = (ifq->pwhe_flags & IF_QOS_PWHE_MEMBER) ? 1 : 0;
    uint32_t agg = (ifq->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) ? 1 : 0;
    // The shaper's record must have no parent interface and carry both PWHE flags; a sub-interface
    // record with a parent is rejected here.
    if (ifq->parent_ifh != 0 || !member || !agg) {
        store_debug(store_cat::error,
                    "%s - pwhe_agg_shaper_if_qos main_ifh:0x%x is_pwhe_member:%d "
                    "is_pwhe_aggregate_shaper:%d",
                    __func__, ifq->ifh, member, agg);
        return QOS_EA_ERR_INVALID;
    }
    pwhe_db_t *db = qos_ea_pwhe_db_of_if_qos_tmp(ifq);
    if (db == nullptr) {
        store_debug(store_cat::error, "%s - NULL pwhe_agg_shaper_if_qos->ifqos_tmp_data->pwhe_db",
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    pin_down_mbr *m = slot_member(db, ifq->ul_id);
    if (m == nullptr) {
        store_debug(store_cat::error,
                    "%s - NULL pindown member for pwhe_ifh:0x%x ul_ifh:0x%x dir:%d ul_id:%d",
                    __func__, db->pwhe_ifh, ifq->ul_ifh, ifq->dir, ifq->ul_id);
        return QOS_EA_ERR_INVALID;
    }
    if (m->num_nq_subs == 0) {
        qos_rc rc = qos_ea_prm_ssmh_clear_stats(ifq);
        if (rc != QOS_EA_OK) {
            store_debug(store_cat::error,
                        "%s - qos_ea_prm_ssmh_clear_stats failed pwhe_ifh: %x ul_ifh: %x dir: %d "
                        "error: %s",
                        __func__, db->pwhe_ifh, ifq->ul_ifh, ifq->dir, cerr_strerror(rc));
            return rc;
        }
        store_debug(store_cat::pwhe,
                    "%s - clear stats no sub int with non_queuing policy pwhe_ifh: %x ul_ifh: %x "
                    "dir: %d",
                    __func__, db->pwhe_ifh, ifq->ul_ifh, ifq->dir);
        drop_sub_backups(db, ifq);
        return QOS_EA_OK;
    }
    if (db->hash == nullptr || hash_num_entries(db->hash) == 0) {
        store_debug(store_cat::pwhe, "%s - pwhe_db->hash is empty", __func__);
        return QOS_EA_OK;
    }
    // One slot per non-queuing sub-interface plus one for the shaper, and the allocation adds a
    // word in front for the count. With num_nq_subs 3, slots is 4 and the list has 5 words.
    uint32_t slots = uint32_t(m->num_nq_subs) + 1;
    auto *list = static_cast<uint64_t *>(calloc(1 + slots, sizeof(uint64_t)));
    if (list == nullptr) {
        store_debug(store_cat::error, "%s - calloc failed for qos_ifhs", __func__);
        return 12;
    }
    uint32_t *ifhs = nullptr;
    qos_rc rc = qos_ea_pwhe_getall_ifh(db, &ifhs);
    if (rc != QOS_EA_OK) {
        free(list);
        return rc;
    }
    uint32_t n = 0;
    // The shaper takes index 1, leaving word 0 free for the count written after the loop.
    list[1 + n++] = ifq->qos_ifh;
    // The bound on n keeps the last write at index slots, the final word of the allocation, even
    // if the walk finds more sub-interfaces than the member counted.
    for (uint32_t i = 1; i <= ifhs[0] && n < slots; i++) {
        uint32_t sub_ifh = ifhs[i];
        if (sub_ifh == db->pwhe_ifh)
            continue;
        if_qos *sub = nullptr;
        qos_rc lrc = qos_util_search_if_qos(sub_ifh, ifq->ul_ifh, 0, ifq->dir, &sub, nullptr);
        if (lrc != QOS_EA_OK || sub == nullptr) {
            store_debug(store_cat::error,
                        "%s - Error if_qos sub_ifh: %x ul_ifh: %x dir: %d not found", __func__,
                        sub_ifh, ifq->ul_ifh, ifq->dir);
            // A sub-interface without a record on this member and direction is left out of the
            // list, and rc stays as it was, so the clear still goes ahead.
            continue;
        }
        if (!(sub->pwhe_flags & IF_QOS_PWHE_MEMBER)) {
            store_debug(store_cat::error,
                        "%s - Error if_qos : %psub_ifh: %x ul_ifh: %x dir: %d not member-ifqos",
                        __func__, static_cast<void *>(sub), sub_ifh, ifq->ul_ifh, ifq->dir);
            // A record that is not a PWHE member abandons the whole request: with rc set, the bulk
            // clear is skipped and only the frees below run.
            rc = QOS_EA_ERR_INVALID;
            break;
        }
        if (!(sub->intf_flags & IF_QOS_INTF_OUTPUT_STATS))
            list[1 + n++] = sub->qos_ifh;
    }
    if (rc == QOS_EA_OK) {
        uint16_t count = uint16_t(n);
        // The count fills the first two bytes of word 0 and calloc left the other six at zero. The
        // shaper with two listed sub-interfaces gives a count of 3, with handles in words 1 to 3.
        std::memcpy(list, &count, sizeof(count));
        rc = qos_ea_prm_ssmh_bulk_clear_stats(list);
        if (rc != QOS_EA_OK)
            store_debug(store_cat::error,
                        "%s -  prm ssmh bulk clear failed pwhe_ifh: 0x%x ul_ifh: 0x%x dir: %d rc: "
                        "%s\n",
                        __func__, db->pwhe_ifh, ifq->ul_ifh, ifq->dir, cerr_strerror(rc));
        else
            drop_sub_backups(db, ifq);
    }
    free(ifhs);
    free(list);
    return rc;
}
