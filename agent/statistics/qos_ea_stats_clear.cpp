/*
 * Clears QoS counters in one of two ways and answers the clear requests. A record that
 * clear_record finds to be a subscriber or part of a service fragment has its hardware counters
 * zeroed; otherwise the counters run on and their present values are saved per class as backups,
 * which later reads subtract. For the second way the records are gathered in the shared array
 * ea_stats_ctx_arr, ended by a null cursor, and a clear-mode class walk saves each class. When
 * that walk fails, the fill code calls back into the clean-up here, which drops the interface's
 * backups. After a restart the replay hangs checkpointed backups on their classes again.
 */
#include "agent/statistics/qos_ea_stats_clear.h"

#include "agent/statistics/qos_ea_stats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_records.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_reply.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/statistics/qos_ea_stats_fill.h"
#include "agent/statistics/qos_ea_stats_req.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/ifh/ifh.h"
#include "platform/log/syslog.h"
#include "platform/qos_client/qos_client.h"

char fabric_policy[65];

namespace
{

const tarn_msg_rec tarn_msg_rec_qos_ea_clear_ctr = {
    "QOS", "QOS_EA_CLEAR_CTR", "FAILED", 0x0c430007,
    "QoS EA Clear Qos Counter Failed for ifh %s ul_ifh %s policy_name %s dir %d failed: %s"};

bool is_subscriber(const if_qos *r)
{
    return r->valid_subscriber_parent || r->intf_type == 65 || r->intf_type == 66;
}

// A range test on the enumerators: it holds only while the PWHE kinds stay next to each other, and
// a kind added between the two ends counts as PWHE here.
bool is_pwhe_kind(uint32_t kind)
{
    return kind >= TSR_PM_MAPPED_IFT_PWHE && kind <= TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER;
}

void log_hw_clear(const if_qos *r, qos_rc rc)
{
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_ea_clear_ifqos_stats failed ifh: %x ul_ifh: %x error: %s", r->ifh,
                     r->ul_ifh, cerr_strerror(rc));
}

// A port that defines service fragments: its fragments' history restarts at 0.
void reset_sfrag_history(const if_qos *r)
{
    bsdb *db = nullptr;
    uint32_t rc = bsdb_search(1, r->ifh, r->dir, &db, 0);
    if (rc || !db || !db->sfrag_array) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - port_sfrag is NULL, unexpected");
        return;
    }
    for (class_info *k = static_cast<class_info *>(r->class_list.qhead); k;
         k = qos_ea_class_tree_next(k)) {
        // walk_idx is the index into sfrag_array, so a class numbered at or above the interface's
        // class count is passed over rather than used as an index.
        if (k->walk_idx >= r->num_classes)
            continue;
        bsdb_sfrag_elem &e = db->sfrag_array[k->walk_idx];
        std::memset(e.history, 0, sizeof e.history);
        qos_ea_sfrag_rh_fields f{};
        f.name = e.name;
        f.node_handle = e.node_handle;
        // The element is saved right after its history is zeroed. A failed save is logged and the
        // remaining classes are still reset.
        qos_rc src =
            qos_ea_chkpt_save_port_bsdb_sfrag_rh(r->qos_ifh, k->walk_idx, &f, &e.chkpt_recid);
        if (src)
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to save chkpoint data %s",
                         cerr_strerror(src));
    }
}

// The clear of one record found for the interface (one sequence).
qos_rc clear_record(stats_set *set, if_qos *r, uint32_t ifh, bool by_spi, const void *key,
                    const char *spi_name)
{
    if (by_spi) {
        if_qos *inst = nullptr;
        uint32_t kind = r->bndl;
        uint32_t rc = instance_manager_get_instance_if_qos_by_name(spi_name, kind, set->dir, &inst);
        // These codes, and a successful lookup without a record, mean the instance has nothing to
        // clear in this direction, so the clear counts as done. Other codes are real failures and
        // go back to the caller.
        if (rc == QOS_EA_ERR_SPI_ID_NOT_FOUND || rc == QOS_EA_ERR_SPI_NOT_FOUND ||
            rc == QOS_EA_ERR_SPI_OTHER_DIR || rc == QOS_EA_ERR_SPI_NO_IF_QOS || (!rc && !inst))
            return QOS_EA_OK;
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - instance_manager_get_instance_if_qos_by_name() fails, %d", int(rc));
            return rc;
        }
        r = inst;
    }
    // A record outside a bundle may be swapped for its instance here. The swap stays local to this
    // function: the caller goes on with the record it passed in.
    if (!r->bndl)
        if (qos_rc rc = qos_ea_stats_use_instance(&r))
            return rc;
    // A bundle's own record (no underlying interface) stands for its members, which are put in the
    // slots instead of it. A bundle record with an underlying interface is one member and goes on
    // below.
    if (r->bndl && r->ul_ifh == 0)
        return qos_ea_stats_bundle_members(set, r, ifh, by_spi, key);
    if (r->is_all_np_virtual_interface)
        return QOS_EA_OK; // the caller fans out over the NPs
    if (is_subscriber(r)) {
        log_hw_clear(r, qos_ea_prm_ssmh_clear_stats(r));
        return QOS_EA_OK;
    }
    // Without a hardware clear the record only takes a slot here; its backups are saved later by
    // clear_walk. The hardware branches leave the set empty, which clear_walk takes as nothing to
    // do.
    if (!qos_ea_allow_hw_clear_counter(r))
        return qos_ea_stats_set_add(set, r, 0);
    log_hw_clear(r, qos_ea_prm_ssmh_clear_stats(r));
    // Only the defining record (2) owns a fragment history. Without this reset the next read would
    // add the old history to the freshly zeroed counters.
    if (r->sfrag_info == 2)
        reset_sfrag_history(r);
    return QOS_EA_OK;
}

// Saves the backups of every class of the records in the slots.
qos_rc clear_walk(const stats_set &set, uint32_t ifh)
{
    if (set.used == 0 || !ea_stats_ctx_arr[0].class_cursor)
        return QOS_EA_OK;
    // All slots are walked with the policy of the last record added, so the records gathered in
    // one set must share the same class tree. Class fills move the cursors of all slots forward in
    // step.
    stats_walk_ctx w{0, 0, ifh, set.dir, {}};
    uint8_t *bag = nullptr;
    uint32_t len = 0;
    qos_rc rc =
        qos_ea_stats_walk_classes(set.last->policy_handle, &w, ea_stats_ctx_arr, &bag, &len);
    free(bag);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: stats_for_all_classes policy %s failed %s",
                     "clear_if_stats", set.last->policy_name, cerr_strerror(rc));
    return rc;
}

} // namespace

int qos_ea_allow_hw_clear_counter(const if_qos *rec)
{
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos is NULL");
        return 0;
    }
    return rec->sfrag_info == 1 || rec->sfrag_info == 2;
}

// Runs one pass per policy sequence: gather the records in the slots, end the list, save the
// backups. With a given record the interface and multi-policy lookups are skipped, as the record
// already names one policy. The slot array is shared with the statistics reads, so its former
// content is lost.
qos_rc qos_ea_clear_if_stats(uint32_t ifh, if_qos *rec, const stats_req *req, const char *spi_name)
{
    qos_ea_stats_slots_reset(false);
    // The capsulation type of the request doubles as the direction, which is why only 0 and 1
    // pass.
    if (req->caps_type > 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Invalid caps type %u in caps stats for interface 0x%x",
                     req->caps_type, ifh);
        return QOS_EA_ERR_STATS;
    }
    uint32_t dir = req->caps_type;
    bool by_spi = ifh == 0 && spi_name && spi_name[0];
    uint32_t kind = 0, parent = 0;
    if (rec) {
        kind = rec->mapped_ift;
        parent = rec->parent_ifh;
    } else if (ifh) {
        ifh_info_t info{};
        if (uint32_t rc = ifh_info(ifh, &info)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_info ifh: 0x%x failed: %x (%s)", ifh, rc,
                         cerr_strerror(rc));
            return QOS_EA_ERR_STATS;
        }
        kind = info.pm_type;
        parent = qos_ea_pwhe_stats_parent(ifh, dir, kind, info.parent_ifh);
    }
    uint32_t key[2] = {0, 0};
    const void *k = nullptr;
    uint32_t seqs[2] = {0, 0}, nseq = 1;
    // The key picks one policy among several on the interface. Type 1 has two sequences and takes
    // two passes, with keys {1, 1} and {1, 2}; another type takes one pass with {type, 0}. If the
    // lookup does not answer 1, the search runs without a key.
    if (!rec && qos_ea_intf_supports_multi_policy(kind)) {
        uint32_t type = 0;
        uint64_t bits = 0;
        if (qos_ea_get_policy_type_and_info(ifh, dir, &type, &bits) == 1) {
            key[0] = type;
            k = key;
            if (type == 1) {
                // Both bits must be set before the two passes run: bits 0x6 go on, while 0x2 or
                // 0x4 alone ends the clear with success, as no counters were allocated.
                if (!(bits & 0x2) || !(bits & 0x4)) {
                    qos_ea_debug(QOS_EA_DBG_STATS,
                                 "%s - Only 1 policy of type sequeced_id applied on ifh %08x, no "
                                 "stats allocated, so skipping clear stats",
                                 ifh);
                    return QOS_EA_OK;
                }
                seqs[0] = 1;
                seqs[1] = 2;
                nseq = 2;
            }
        }
    }
    for (uint32_t s = 0; s < nseq; s++) {
        key[1] = seqs[s];
        stats_set set{1, 0, dir, false};
        // The walk of the previous sequence left its cursors and depth records in the slots; they
        // must not leak into this one.
        qos_ea_stats_slots_reset(false);
        qos_rc rc = QOS_EA_OK;
        if (is_pwhe_kind(kind)) {
            if_qos *r = rec;
            rc = qos_ea_pwhe_fill_stats_walk_ctx(parent, ifh, 0, dir, ea_stats_ctx_arr, 1, 0, &r);
            if (rc) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - qos_ea_pwhe_fill_stats_walk_ctx returns 0x%x (%s)\n", rc,
                             cerr_strerror(rc));
                return rc;
            }
            // The PWHE helper reports no count, so the slots in use are counted up to the first
            // null cursor, bounded by the array size.
            for (set.used = 0;
                 set.used < QOS_EA_STATS_SLOTS && ea_stats_ctx_arr[set.used].class_cursor;)
                set.used++;
            set.last = r;
        } else {
            if_qos *r = rec;
            if (!r)
                qos_util_search_if_qos(ifh, 0, 0, dir, &r, k);
            if (!r)
                return QOS_EA_OK;
            rc = clear_record(&set, r, ifh, by_spi, k, spi_name);
            // clear_record returns success without filling a slot for such a record, so the
            // fan-out over the NPs happens here. A bundle's own record is excluded because its
            // members are already in the slots. Without a valid selection in the command code, -1
            // is passed instead of one NP.
            if (!rc && r->is_all_np_virtual_interface && !(r->bndl && r->ul_ifh == 0)) {
                stats_cmd_sel sel = qos_ea_stats_cmd_select(req->cmd_code);
                rc = qos_ea_stats_np_records(&set, ifh, sel.valid ? sel.np_select : -1);
            }
        }
        if (rc)
            return rc;
        // The class fill stops at the first null cursor, so the list is ended just past the last
        // slot used. A full array needs no end mark, as the fill also stops at the array size.
        if (set.used < QOS_EA_STATS_SLOTS)
            ea_stats_ctx_arr[set.used].class_cursor = nullptr;
        if (qos_rc wrc = clear_walk(set, ifh))
            return wrc;
    }
    return QOS_EA_OK;
}

// Goes on after a failed checkpoint delete so that no class is left half done, and keeps the first
// error for the return value. Classes without a backup are skipped, so a second call finds nothing
// to do and returns 0.
qos_rc qos_ea_drop_bkup_ctr(if_qos *r)
{
    qos_rc first = QOS_EA_OK;
    for (class_info *k = static_cast<class_info *>(r->class_list.qhead); k;
         k = qos_ea_class_tree_next(k)) {
        qos_ea_bkup_clear_counter *b = k->bkup_clear_counter;
        if (!b)
            continue;
        // A zero record id means the backup was never checkpointed, so there is no record to
        // delete.
        if (b->bkup_recid) {
            qos_rc rc = qos_ea_chkpt_delete_if_class_bkup(b);
            if (rc) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt_delete failed: rec %d rc_io %d %s\n",
                             int(b->bkup_recid), int(rc), cerr_strerror(rc));
                if (first == QOS_EA_OK)
                    first = rc;
            }
        }
        // The memory goes whatever the checkpoint answered: the class must not keep a pointer
        // to it (a record left in the table is dropped at the next restart's sweep).
        free(b->bkup_plc_stats);
        b->bkup_plc_stats = nullptr;
        free(b->bkup_red_profile_stats);
        b->bkup_red_profile_stats = nullptr;
        free(b->bkup_q_stats);
        b->bkup_q_stats = nullptr;
        free(b->bkup_cac_rej_stats);
        b->bkup_cac_rej_stats = nullptr;
        free(b);
        k->bkup_clear_counter = nullptr;
    }
    return first;
}

// Called by qos_ea_fill_class_stats when a clear fails part way. It drops the backups of all the
// interface's classes, also those saved before the failure, so that reads do not subtract from
// some classes and not from others. `failure` is only reported in the message; the return value
// tells how the clean-up itself went.
qos_rc qos_ea_clean_up_bkup_ctr(uint64_t qos_ifh, qos_rc failure)
{
    // The whole handle: two NPs may give their interfaces the same micro-IDB index.
    if_qos *r = qos_util_search_if_qos_by_exact_qos_ifh(qos_ifh);
    if (!r) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in searching the if_qos, qifh 0x%llx\n",
                     static_cast<unsigned long long>(qos_ifh));
        return QOS_EA_ERR_INVALID;
    }
    qos_rc first = qos_ea_drop_bkup_ctr(r);
    char ifh_name[16] = "NULL", ul_name[16] = "NULL";
    if (r->ifh)
        snprintf(ifh_name, sizeof ifh_name, "0x%x", r->ifh);
    if (r->ul_ifh)
        snprintf(ul_name, sizeof ul_name, "0x%x", r->ul_ifh);
    tarn_errmsg(&tarn_msg_rec_qos_ea_clear_ctr, 6, ifh_name, ul_name, r->policy_name, int(r->dir),
                cerr_strerror(failure));
    return first;
}

// Each path past the null test ends in the one reply at the bottom, so the requester hears of a
// malformed item as well as of a failed clear. A null item gets no reply, as there is no handle to
// answer for.
void qos_ea_clear_item(const im_caps_record *item, uint32_t cb_handle)
{
    if (!item)
        return;
    qos_rc status = QOS_EA_OK;
    stats_req_host req{};
    if (item->caps != 165 && item->caps != 166) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Invalid capsulation type %u in DPC data",
                     "clear_stats", unsigned(item->caps));
        status = QOS_EA_ERR_STATS;
    } else if (!qos_ea_stats_req_read(item, &req) || req.wire.if_type != 1) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - stats_req Invalid Type\n");
        status = QOS_EA_ERR_STATS;
    } else {
        status = qos_ea_clear_if_stats(item->ifh, nullptr, &req.wire, req.spi_name);
    }
    qos_ea_im_reply_single(IM_CMD_DPC, cb_handle, item->caps, IM_DPC_CLEAR_STATS, item->ifh,
                           status);
}

// The reply goes out before the work, so its status says nothing about the clears that follow.
// Their results are dropped: one failing interface does not stop the others.
void qos_ea_clear_all_items(const im_caps_record *item, uint32_t cb_handle)
{
    if (!item)
        return;
    qos_ea_im_reply_single(IM_CMD_DPC, cb_handle, item->caps, IM_DPC_CLEAR_ALL_STATS, item->ifh,
                           QOS_EA_OK);
    zel_syslog(2, ">>> clear all start");
    for (if_qos *r = qos_util_get_if_qos_list_head(); r; r = r->next) {
        // Skips a record with the user bit but without the record bit, and a record without
        // classes. A record with both bits, or with neither, is cleared.
        if ((r->instance_type & (IF_QOS_INSTANCE_USER | IF_QOS_INSTANCE_RECORD)) ==
                IF_QOS_INSTANCE_USER ||
            !r->class_list.qhead)
            continue;
        qos_ea_init_data_hdr hdr{};
        // init_data is raw bytes; the smaller of the two sizes is copied so that neither object is
        // overrun, and header fields beyond the copy stay zero.
        std::memcpy(&hdr, r->init_data,
                    sizeof hdr < sizeof r->init_data ? sizeof hdr : sizeof r->init_data);
        if ((r->intf_type == 65 || r->intf_type == 66) && hdr.parent_intf_type == 25) {
            if_qos *p = nullptr;
            qos_util_search_if_qos(hdr.parent_ifhandle, 0, 0, r->dir, &p, nullptr);
            if (!p) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - search for parent if_qos failed for if_qosparent ifh 0x%x ifh "
                             "0x%x ul_ifh 0x%x dir %d",
                             hdr.parent_ifhandle, r->ifh, r->ul_ifh, int(r->dir));
                continue;
            }
            // A subscriber whose parent is itself a valid subscriber parent is not cleared on its
            // own. If the parent has no record the subscriber is skipped as well, since the
            // question cannot be answered.
            if (p->valid_subscriber_parent) {
                qos_ea_debug(QOS_EA_DBG_STATS,
                             "%s - BNG: Subscriber 0x%x parent 0x%x is valid SVLAN, skip\n", r->ifh,
                             hdr.parent_ifhandle);
                continue;
            }
        }
        // Sub-interfaces under an aggregate shaper member are passed over. A failed database
        // search does not skip: the sub-interface is then cleared like any other.
        if (qos_ea_is_pwhe_subif_type(hdr.parent_intf_type, r->intf_type)) {
            pwhe_db_t *db = nullptr;
            if (qos_ea_pwhe_db_search(r->parent_ifh, r->dir, &db) == QOS_EA_OK && db &&
                db->pwhe_if_qos && (db->pwhe_if_qos->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR)) {
                qos_ea_debug(QOS_EA_DBG_STATS,
                             "%s - PWHE sub intf 0x%x parent 0x%x is agg shaper, skip\n", r->ifh,
                             r->parent_ifh);
                continue;
            }
        }
        // A record that only refers to a fragment is left out of the sweep, although a
        // single-interface clear of it does reach the hardware.
        if (r->sfrag_info == 1) {
            qos_ea_debug(QOS_EA_DBG_STATS, "%s - ifh 0x%x sfrag refer, skip\n", r->ifh);
            continue;
        }
        stats_req req{};
        req.if_type = 1;
        req.caps_type = r->dir;
        qos_ea_clear_if_stats(r->ifh, r, &req, "");
    }
    zel_syslog(2, ">>> clear all end");
}

// Matches the class by its checkpoint record id, so the interface and its classes must have been
// restored before this runs. A backup already on the class is reused and overwritten, not leaked.
qos_rc qos_ea_replay_class_bkup(const qos_ea_chkpt_class_bkup_rec *rec, uint64_t recid)
{
    if (!rec)
        return QOS_EA_ERR_INVALID;
    if_qos *r = qos_util_search_if_qos_by_exact_qos_ifh(rec->qos_ifh);
    class_info *k = nullptr;
    for (class_info *c = r ? static_cast<class_info *>(r->class_list.qhead) : nullptr; c && !k;
         c = qos_ea_class_tree_next(c))
        if (c->recid == rec->class_recid)
            k = c;
    if (!k) {
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - no class of record %llu for backup %llu",
                     static_cast<unsigned long long>(rec->class_recid),
                     static_cast<unsigned long long>(recid));
        return QOS_EA_ERR_INVALID;
    }
    auto *b = k->bkup_clear_counter;
    if (!b)
        b = static_cast<qos_ea_bkup_clear_counter *>(calloc(1, sizeof *b));
    if (!b)
        return QOS_EA_ERR_NOMEM;
    // Hung on the class before the arrays are made: if one allocation fails, the partial backup is
    // still reachable and qos_ea_drop_bkup_ctr can free it. Keeping the record id lets that same
    // call delete the checkpoint record.
    k->bkup_clear_counter = b;
    b->bkup_recid = recid;
    b->bkup_flags = rec->bkup_flags;
    b->gen_match_pkts = rec->gen_match_pkts;
    b->gen_match_bytes = rec->gen_match_bytes;
    // Makes the array when the class has none, then copies n values when a source is given. It
    // reports whether the array exists, so `ok` turns false on a failed allocation while the other
    // arrays are still tried.
    auto take = [](uint64_t **p, size_t n, const uint64_t *from) {
        if (!*p)
            *p = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
        if (*p && from)
            std::memcpy(*p, from, n * sizeof(uint64_t));
        return *p != nullptr;
    };
    bool ok = true;
    if (rec->bkup_flags & 0x1)
        ok &= take(&b->bkup_plc_stats, 6, rec->plc_stats);
    if (rec->bkup_flags & 0x8)
        ok &= take(&b->bkup_cac_rej_stats, 4, rec->cac_rej_stats);
    if (rec->bkup_flags & 0x2) {
        // The order must be that of the class fill: tail drops in the first pair, transmitted
        // counts in the second.
        uint64_t q[4] = {rec->tail_drop_pkts, rec->tail_drop_bytes, rec->q_conform_pkts,
                         rec->q_conform_bytes};
        ok &= take(&b->bkup_q_stats, 4, q);
    }
    // The curves are laid out as the record was saved, by its own curve count: the restored
    // class learns its count only when the replay resolves its policy again, after this table.
    // The array is made at its largest, as a later clear or read may find the class's own count.
    if ((rec->bkup_flags & 0x4) && rec->wred_curve_count) {
        uint32_t n = rec->wred_curve_count;
        ok &= take(&b->bkup_red_profile_stats, 2 * size_t(std::max(n, WRED_MAX_CURVES)), nullptr);
        // When the first curve is the tail drop it was never saved as a curve, so the saved slots
        // start at curve 1. With n = 4, slots 0, 1 and 2 go to curves 1, 2 and 3, that is array
        // elements 2 to 7, and elements 0 and 1 are left as they were.
        bool tail_first = k->wred_type & CLASS_WRED_DEFAULT_CURVE;
        for (uint32_t curve = tail_first ? 1 : 0, slot = 0;
             ok && curve < n && slot < QOS_EA_CHKPT_BKUP_WRED_CURVES; curve++, slot++) {
            b->bkup_red_profile_stats[2 * curve] = rec->random_drop_pkts[slot];
            b->bkup_red_profile_stats[2 * curve + 1] = rec->random_drop_bytes[slot];
        }
    }
    return ok ? QOS_EA_OK : QOS_EA_ERR_NOMEM;
}

// A non-null err_buf must have room for 256 bytes: all of them are zeroed and at most 255 written,
// so the text is terminated.
int qos_ea_fab_pol_cb(const char *policy, uint32_t action, char *err_buf)
{
    qos_ea_debug(QOS_EA_DBG_STATS, "%s - %s: action %u policy %s", __func__, action,
                 policy ? policy : "");
    if (err_buf) {
        std::memset(err_buf, 0, 256);
        std::strncpy(err_buf, "***Stub EA*** Error Message Testing", 255);
    }
    return 0;
}

int qos_ea_fab_stats_cb(const void *, uint32_t action, uint8_t **bag, uint32_t *len)
{
    if (!fabric_policy[0]) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: = Fabric Policy not configured\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (action == 1) {
        qos_ea_debug(QOS_EA_DBG_STATS, "%s - %s: = Faric QoS Stats cleared =\n", __func__);
        return 0;
    }
    qos_target t{};
    t.caps = 1;
    const void *handle = nullptr;
    char err[264] = {};
    // One byte longer than the stored name and zeroed, so the copy ends in a null even if the name
    // fills all 65 bytes.
    char name[sizeof fabric_policy + 1] = {};
    std::memcpy(name, fabric_policy, sizeof fabric_policy);
    int rc = qos_client_get_policy(name, &t, 0, err, &handle);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:Error in qos_client_get_policy\n", __func__);
        return rc;
    }
    stats_walk_ctx w{0, 0, 0, 1, {}};
    uint8_t *out = nullptr;
    uint32_t out_len = 0;
    // No walk context: the class fill refuses every class, so a policy with classes fails.
    rc = qos_ea_stats_walk_classes(const_cast<void *>(handle), &w, nullptr, &out, &out_len);
    // Released before the walk's result is looked at, so success and failure both give the handle
    // back.
    qos_client_free_policy_hd(name, handle, &t, err);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Error in stats_for_all_classes\n", __func__);
        return rc;
    }
    // The caller owns the encoded bag only when it passed both pointers; otherwise the bag is
    // freed here.
    if (bag && len) {
        *bag = out;
        *len = out_len;
    } else {
        free(out);
    }
    return 0;
}
