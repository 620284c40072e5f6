// Checkpoint records of the bundle aggregate policers (table 14): one record per entry, with a
// slot per member that the entry hands out from its own free-slot map.
#include <cstring>

#include "agent/core/chkpt_log.h"
#include "agent/core/chkpt_save.h"
#include "agent/stores/bundle_agg_pol.h"

namespace
{

// The error trace is written on each call, while the full line is printed only when the error
// debug category is on. `e` is read without a null check, so callers must have ruled out a null
// entry first.
void log_policer(const char *func, const char *what, const bundle_agg_pol *e, uint64_t recid,
                 qos_rc rc)
{
    qos_ea_chkpt_err_trace(func, what, rc);
    if (qos_ea_debug_on(QOS_EA_DBG_ERROR))
        buginf(&qos_ea_event_type[QOS_EA_DBG_ERROR], 0, 1,
               "%s - %s: %s: ifh:%u dir:%d np_id:%d token_bucket_id:%u class_id:%u ref_count:%u "
               "recid %drc 0x%x %s",
               func, func, what, e->ifh, e->dir, e->np_id, e->token_bucket, e->class_id,
               e->ref_count, static_cast<int>(recid), rc, qos_ea_chkpt_rc_text(rc));
}

// Reads the entry's record `recid`, lets `change` edit it (a failure of `change` ends the
// rewrite with nothing saved) and saves it whole; the first failure.
template <typename Change>
qos_rc rewrite_record(const char *func, const bundle_agg_pol *entry, uint64_t recid, Change change)
{
    const qos_ea_chkpt_tbl_t *tbl = &qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER];
    qos_ea_chkpt_bundle_agg_pol_rec rec;
    // The whole record is read into a local copy first, because the save below replaces it whole:
    // slots and fields that `change` leaves alone must go back with the values they had.
    qos_rc rc = qos_ea_chkpt_get_rec_from_chkpt_objid(tbl, recid, &rec);
    if (rc != QOS_EA_OK)
        return rc;
    // `change` edits only the local copy, but whatever else it touches is not undone if the save
    // then fails. That is why both callers update the slot map after this function has returned
    // success.
    rc = change(rec);
    if (rc != QOS_EA_OK)
        return rc;
    rc = chkpt_save(tbl->tblid, recid, &rec, sizeof(rec));
    if (rc != QOS_EA_OK)
        log_policer(func, "chkpt_save failed", entry, recid, rc);
    return rc;
}

} // namespace

void qos_ea_chkpt_bundle_agg_pol_free_all_slots(bundle_agg_pol *entry)
{
    for (uint32_t &w : entry->chkpt_slot_free)
        w = 0xffffffffu;
}

// Words are scanned from 0 up and the lowest set bit wins, so the lowest free slot is reused
// first. With word 0 at 0 and word 1 at 0xfffffff8, the lowest set bit is 3 and the slot is 1 * 32
// + 3 = 35.
qos_rc qos_ea_get_ul_ifh_chkpt_array_first_free_entry(const bundle_agg_pol *entry, uint32_t *slot)
{
    for (uint32_t w = 0; w < BUNDLE_AGG_POL_SLOT_WORDS; w++) {
        uint32_t bits = entry->chkpt_slot_free[w];
        // The test also guards `__builtin_ctz`, whose result is undefined for 0.
        if (bits) {
            *slot = w * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
            return QOS_EA_OK;
        }
    }
    qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s:%d No free entry", __func__, __LINE__);
    return QOS_EA_ERR_INVALID;
}

qos_rc qos_ea_chkpt_save_bun_agg_policer(bundle_agg_pol *entry)
{
    if (!entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL bundle_agg_pol");
        return QOS_EA_ERR_INVALID;
    }
    uint64_t tblid = qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER].tblid;
    uint64_t recid = 0;
    // The record has to be created first, since this call supplies the id that the save needs.
    qos_rc rc = chkpt_create(tblid, 0, &recid);
    if (rc != QOS_EA_OK) {
        log_policer(__func__, "chkpt_create failed", entry, recid, rc);
        return rc;
    }
    // Value-initialised so that member slots start with `valid` at 0, the same mark a removed
    // member leaves.
    qos_ea_chkpt_bundle_agg_pol_rec rec{};
    rec.ifh = entry->ifh;
    rec.np_id = entry->np_id;
    rec.dir = entry->dir;
    rec.class_id = entry->class_id;
    rec.parent_ifh = entry->parent_ifh;
    rec.ref_count = entry->ref_count;
    rec.token_bucket = entry->token_bucket;
    rec.bucket_idx = entry->bucket_idx;
    rc = chkpt_save(tblid, recid, &rec, sizeof(rec));
    if (rc != QOS_EA_OK) {
        log_policer(__func__, "chkpt_save failed", entry, recid, rc);
        // The entry never learns this id, so without the delete the record would stay behind with
        // nothing referring to it.
        qos_rc del_rc = chkpt_delete(tblid, recid);
        if (del_rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: chkpt_delete failed: recid %d rc %d %s\n",
                         __func__, static_cast<int>(recid), del_rc, qos_ea_chkpt_rc_text(del_rc));
            // When both calls fail, the caller gets the delete's code and the save's code appears
            // only in the log.
            return del_rc;
        }
        return rc;
    }
    // Set only once the save has succeeded, because a nonzero id is what tells the delete routine
    // that a record exists.
    entry->chkpt_recid = recid;
    qos_ea_chkpt_bundle_agg_pol_free_all_slots(entry); // a new record has every slot empty
    return QOS_EA_OK;
}

qos_rc qos_ea_chkpt_save_bun_agg_policer_ul_ifh(bundle_agg_pol *entry,
                                                bundle_agg_pol_ul_ifh_node *node, uint64_t recid)
{
    if (!entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL bundle_agg_pol");
        return QOS_EA_ERR_INVALID;
    }
    const char *fn = __func__; // the lambda prints under this function's name
    uint32_t slot = 0;
    // `slot` is captured by reference because the map update after the rewrite needs the number
    // chosen inside.
    qos_rc rc = rewrite_record(fn, entry, recid, [&](qos_ea_chkpt_bundle_agg_pol_rec &rec) {
        qos_rc found = qos_ea_get_ul_ifh_chkpt_array_first_free_entry(entry, &slot);
        if (found != QOS_EA_OK) {
            qos_ea_chkpt_err_trace(fn, "qos_ea_get_ul_ifh_chkpt_array_first_free_entry failed",
                                   found);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn,
                               "%s - %s: Not able to get a free entry for ul_ifh array", fn);
            return found;
        }
        if (!node) {
            qos_ea_chkpt_err_trace(fn, "Null ul_ifh!!!", QOS_EA_ERR_INVALID);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - %s: Null ul_ifh!!!", fn);
            return QOS_EA_ERR_INVALID;
        }
        rec.slots[slot] = {node->ul_ifh, node->stats_id, 1};
        // Written before the save, so the node's slot number counts only when this function
        // returns success.
        node->chkpt_slot = static_cast<uint16_t>(slot);
        // The count is copied as it stands and not raised here, so the caller decides whether it
        // already includes `node`.
        rec.ref_count = entry->ref_count;
        return QOS_EA_OK;
    });
    // Slot 37, for example, clears bit 5 of word 1.
    if (rc == QOS_EA_OK)
        entry->chkpt_slot_free[slot / 32] &= ~(1u << (slot % 32));
    return rc;
}

qos_rc qos_ea_chkpt_delete_bundle_agg_pol_ul_ifh(bundle_agg_pol *entry, uint32_t ul_ifh,
                                                 uint32_t slot, uint64_t recid)
{
    (void)ul_ifh;
    // The range check protects two arrays, the record's slots and the entry's free-slot map.
    if (!entry || slot >= BUNDLE_AGG_POL_MAX_MEMBERS)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = rewrite_record(__func__, entry, recid, [&](qos_ea_chkpt_bundle_agg_pol_rec &rec) {
        // Only the mark is cleared; the old handle and stats id stay in the record, so a slot's
        // contents mean something only while `valid` is set.
        rec.slots[slot].valid = 0;
        rec.ref_count = entry->ref_count;
        return QOS_EA_OK;
    });
    // Freed only after the save, or a slot the stored record still marks as used could be handed
    // to another member.
    if (rc == QOS_EA_OK)
        entry->chkpt_slot_free[slot / 32] |= 1u << (slot % 32);
    return rc;
}

qos_rc qos_ea_chkpt_delete_bundle_agg_pol_ifh(bundle_agg_pol *entry)
{
    if (!entry)
        return QOS_EA_ERR_INVALID;
    if (entry->chkpt_recid) {
        qos_rc rc = chkpt_delete(qos_ea_chkpt_tbl[QOS_EA_CHKPT_TBL_BUNDLE_AGG_POLICER].tblid,
                                 entry->chkpt_recid);
        if (rc != QOS_EA_OK) {
            qos_ea_chkpt_err_trace(__func__, "chkpt_delete failed", rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: chkpt_delete failed: recid %d rc %d %s\n",
                         __func__, static_cast<int>(entry->chkpt_recid), rc,
                         qos_ea_chkpt_rc_text(rc));
            // On failure the id and the slot map are left untouched, so the entry still matches
            // its record and the delete can be tried again.
            return rc;
        }
        // With the id back at 0, a repeated call skips the delete and still returns success.
        entry->chkpt_recid = 0;
    } else {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: chkpt_recid NULL. Nothing to delete", __func__);
    }
    qos_ea_chkpt_bundle_agg_pol_free_all_slots(entry);
    return QOS_EA_OK;
}
