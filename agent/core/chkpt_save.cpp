/*
 * Writes the agent's objects to checkpoint records and deletes them again, each record being known
 * by an id that its owner keeps. The structured savers fill a zeroed local record and hand it,
 * with the owner's id, to one common routine that creates the record when the id is 0 and
 * otherwise saves to the existing one. A successful delete sets the id back to 0, so the next save
 * starts a new record. Hash objects take their own path: they are saved straight from their own
 * bytes, which include the id. The ids are what links one call to the next, so an owner that loses
 * one can no longer update or delete that record here.
 */
#include "agent/core/chkpt_save.h"

#include <cstdio>
#include <cstring>

#include "agent/core/chkpt_log.h"

namespace
{

// Makes no range check: callers have either checked `tblname` against 1 to 14 or pass a table
// constant.
uint64_t tblid_of(uint32_t tblname)
{
    return qos_ea_chkpt_tbl[tblname].tblid;
}

// Copies at most `bound` - 1 characters and terminates; never writes past `bound` bytes.
void copy_name(char *dst, const char *src, size_t bound)
{
    // `strnlen` stops at the limit, so a long source is cut and not refused. With a bound of 33 at
    // most 32 characters are kept and the terminator lands at index 32 or before. Longer names
    // that agree in those characters are stored alike.
    size_t n = src ? strnlen(src, bound - 1) : 0;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

// ---- Generic pattern -----------------------------------------------------------------------

qos_rc qos_ea_chkpt_save_rec(uint32_t tblname, uint64_t *recid, const void *rec, uint32_t len)
{
    // The range check comes before the lookup because `tblname` indexes `qos_ea_chkpt_tbl`
    // directly.
    if (!recid || tblname < 1 || tblname > QOS_EA_CHKPT_TBL_MAX)
        return QOS_EA_ERR_INVALID;
    uint64_t tblid = tblid_of(tblname);
    qos_rc rc;
    // Id 0 means that the object has no record yet. If the create fails the id is put back to 0,
    // so the next save tries to create again.
    if (*recid == 0) {
        rc = chkpt_create(tblid, 0, recid);
        if (rc != QOS_EA_OK) {
            *recid = 0;
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt_create failed:tbl %d rc %d %s\n", tblname,
                         rc, qos_ea_chkpt_rc_text(rc));
            return rc;
        }
    }
    rc = chkpt_save(tblid, *recid, rec, len);
    // A failed save leaves the id in place, even one created just above. The next call then writes
    // to that same record instead of creating a second one.
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "chkpt_save failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt_save failed: tbl %d recid %d rc 0x%x %s",
                     tblname, static_cast<int>(*recid), rc, qos_ea_chkpt_rc_text(rc));
    }
    return rc;
}

qos_rc qos_ea_chkpt_delete_rec(uint32_t tblname, uint64_t *recid)
{
    if (!recid || tblname < 1 || tblname > QOS_EA_CHKPT_TBL_MAX)
        return QOS_EA_ERR_INVALID;
    // An object that was never saved has nothing to delete. Answering success lets teardown code
    // call this without checking, and more than once.
    if (*recid == 0)
        return QOS_EA_OK;
    qos_rc rc = chkpt_delete(tblid_of(tblname), *recid);
    if (rc != QOS_EA_OK) {
        // Only tables 7 to 11 leave an error trace record; a failure in the others shows just in
        // the debug print.
        if (tblname >= QOS_EA_CHKPT_TBL_IF_QOS && tblname <= QOS_EA_CHKPT_TBL_SFRAG_RH)
            qos_ea_chkpt_err_trace(__func__, "chkpt_delete failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - chkpt_delete failed: rec %d rc %d %s\n",
                     static_cast<int>(*recid), rc, qos_ea_chkpt_rc_text(rc));
        // The id is kept on failure, so the caller can try the delete again.
        return rc;
    }
    *recid = 0;
    return QOS_EA_OK;
}

// Stores the four bytes in host order, the form in which `restore_u32` reads them back.
qos_rc qos_ea_chkpt_save_u32(uint32_t tblname, uint64_t *recid, uint32_t value)
{
    return qos_ea_chkpt_save_rec(tblname, recid, &value, sizeof(value));
}

// ---- Shared policy instance bindings -------------------------------------------------------

qos_rc qos_ea_chkpt_save_spi(const char *name, uint8_t spi_intf_type, uint32_t instance_id,
                             uint8_t ul_id, uint8_t base_ul_id, uint64_t *spi_chkpt_recid)
{
    if (!name || !spi_chkpt_recid) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL input ptr");
        return QOS_EA_ERR_INVALID;
    }
    // Zeroed first, so the bytes after a short name are stored as zeros and not as leftover stack
    // contents.
    qos_ea_chkpt_spi_rec rec{};
    copy_name(rec.instance_name, name, sizeof(rec.instance_name));
    rec.ul_id = ul_id;
    rec.base_ul_id = base_ul_id;
    rec.spi_intf_type = spi_intf_type;
    rec.instance_id = instance_id;
    return qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_SPI, spi_chkpt_recid, &rec, sizeof(rec));
}

qos_rc qos_ea_chkpt_delete_spi(const char *name, uint32_t instance_id, uint8_t ul_id,
                               uint64_t *spi_chkpt_recid)
{
    (void)name, (void)instance_id, (void)ul_id; // only the record id decides what goes
    return qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_SPI, spi_chkpt_recid);
}

// ---- Hash records --------------------------------------------------------------------------

// The record id sits unaligned inside the hash object's saved bytes: copy it in and out.
static uint64_t hash_recid(const uint8_t *obj)
{
    uint64_t recid = 0;
    memcpy(&recid, obj + QOS_EA_CHKPT_HASH_RECID_OFFSET, sizeof(recid));
    return recid;
}

static void set_hash_recid(uint8_t *obj, uint64_t recid)
{
    memcpy(obj + QOS_EA_CHKPT_HASH_RECID_OFFSET, &recid, sizeof(recid));
}

// Saves the object's header and only the entries in use, taking the entry count from the object
// itself. The object is also written to: on its first save it receives its new record id.
qos_rc qos_ea_chkpt_save_hash(void *hash_obj)
{
    if (!hash_obj)
        return QOS_EA_ERR_INVALID;
    auto *obj = static_cast<uint8_t *>(hash_obj);
    uint16_t n = 0;
    memcpy(&n, obj + QOS_EA_CHKPT_HASH_COUNT_OFFSET, sizeof(n));
    // Checked before anything is created, so a refused object leaves no empty record behind. The
    // limit also keeps a saved record within the 8216 bytes of the shared hash buffer.
    if (n > QOS_EA_CHKPT_HASH_MAX_ENTRIES) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - recid %d num_entries %d rc %d %s\n", 0, n,
                     QOS_EA_ERR_INVALID, qos_ea_chkpt_rc_text(QOS_EA_ERR_INVALID));
        return QOS_EA_ERR_INVALID;
    }
    uint64_t recid = hash_recid(obj);
    if (recid == 0) {
        // Creates the record here and not through `qos_ea_chkpt_save_rec`, which would save in the
        // same call, before the new id could be put into the object's bytes.
        qos_rc rc = chkpt_create(tblid_of(QOS_EA_CHKPT_TBL_HASH), 0, &recid);
        if (rc != QOS_EA_OK)
            return rc;
        set_hash_recid(obj, recid); // the id is part of the saved bytes
    }
    // Three entries give 24 + 8 * 3 = 48 bytes; the full 1024 give 8216.
    uint32_t len = QOS_EA_CHKPT_HASH_HDR_BYTES + 8u * n;
    qos_rc rc = chkpt_save(tblid_of(QOS_EA_CHKPT_TBL_HASH), recid, obj, len);
    // The id stays in the object after a failed save, so the next attempt reuses the record.
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - recid %d num_entries %d rc %d %s\n",
                     static_cast<int>(recid), n, rc, qos_ea_chkpt_rc_text(rc));
    return rc;
}

qos_rc qos_ea_chkpt_delete_hash(void *hash_obj)
{
    if (!hash_obj)
        return QOS_EA_ERR_INVALID;
    auto *obj = static_cast<uint8_t *>(hash_obj);
    uint64_t recid = hash_recid(obj);
    qos_rc rc = qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_HASH, &recid);
    // Written back in both cases: 0 after a successful delete, so a later save creates a new
    // record, and the old id after a failure, so the delete can be repeated.
    set_hash_recid(obj, recid);
    return rc;
}

// ---- Port service-fragment history ---------------------------------------------------------

qos_rc qos_ea_chkpt_save_port_bsdb_sfrag_rh(uint64_t qos_ifh, uint16_t walk_idx,
                                            const qos_ea_sfrag_rh_fields *elem, uint64_t *recid)
{
    if (!elem || !recid)
        return QOS_EA_ERR_INVALID;
    // Noted before the save, because `qos_ea_chkpt_save_rec` fills in `*recid` and a new record
    // could not be told from an old one afterwards.
    bool created = *recid == 0;
    qos_ea_chkpt_sfrag_rh_rec rec{};
    rec.qos_ifh = qos_ifh;
    rec.walk_idx = walk_idx;
    copy_name(rec.sfrag_name, elem->name, sizeof(rec.sfrag_name));
    // The handle is optional and stays all zeros when absent. When given, it must point to at
    // least 52 readable bytes.
    if (elem->node_handle)
        memcpy(rec.node_handle, elem->node_handle, sizeof(rec.node_handle));
    rec.conform_pkts = elem->conform_pkts;
    rec.conform_bytes = elem->conform_bytes;
    rec.exceed_pkts = elem->exceed_pkts;
    rec.exceed_bytes = elem->exceed_bytes;
    rec.tail_drop_pkts = elem->tail_drop_pkts;
    rec.tail_drop_bytes = elem->tail_drop_bytes;
    qos_rc rc = qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_SFRAG_RH, recid, &rec, sizeof(rec));
    if (rc == QOS_EA_OK && created)
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Created sfrag rh chkpt %d qos_ifh: 0x%llx",
                     static_cast<int>(*recid), static_cast<unsigned long long>(qos_ifh));
    if (rc == QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Chkpointed sfrag: %s", rec.sfrag_name);
    return rc;
}

qos_rc qos_ea_chkpt_delete_port_bsdb_sfrag_rh(uint64_t *recid)
{
    // Kept for the message, since a successful delete clears `*recid`. A null `recid` is refused
    // by the common routine, and an id of 0 succeeds without a message.
    uint64_t old = recid ? *recid : 0;
    qos_rc rc = qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_SFRAG_RH, recid);
    if (rc == QOS_EA_OK && old)
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Deleted chkpt rec: %d", static_cast<int>(old));
    return rc;
}

// ---- PWHE aggregate shapers ----------------------------------------------------------------

qos_rc qos_ea_chkpt_save_pwhe_agg_shaper(uint32_t pwhe_ifh, uint32_t member_ifh, uint32_t dir,
                                         uint16_t ul_id, const qos_ea_pwhe_agg_shaper_fields *info,
                                         uint64_t *recid)
{
    if (!info || !recid)
        return QOS_EA_ERR_INVALID;
    qos_ea_chkpt_pwhe_agg_shaper_rec rec{};
    rec.qos_ifh = info->qos_ifh;
    rec.pwhe_ifh = pwhe_ifh;
    rec.member_ifh = member_ifh;
    rec.ul_id = ul_id;
    rec.dir = dir;
    rec.is_dummy = info->is_dummy;
    rec.port = info->port;
    rec.shape_rate = info->shape_rate;
    rec.xs_ratio_valid = info->xs_ratio_valid;
    // As with the fragment history, a missing handle is stored as zeros; a given one must supply
    // all 368 bytes.
    if (info->hal_handle)
        memcpy(rec.hal_handle, info->hal_handle, sizeof(rec.hal_handle));
    return qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER, recid, &rec, sizeof(rec));
}

qos_rc qos_ea_chkpt_delete_pwhe_agg_shaper(uint64_t *recid)
{
    return qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_PWHE_AGG_SHAPER, recid);
}

// ---- Bundle aggregate policers -------------------------------------------------------------

qos_rc qos_ea_chkpt_get_rec_from_chkpt_objid(const qos_ea_chkpt_tbl_t *entry, uint64_t recid,
                                             qos_ea_chkpt_bundle_agg_pol_rec *buf)
{
    if (!entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Table Null", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Goes in as the room in `buf` and comes back as the length read. If 44 bytes come back, the
    // header and one slot, bytes 44 to 1567 are cleared below and the other 127 slots read as not
    // in use.
    uint32_t len = sizeof(*buf);
    qos_rc rc = chkpt_get(entry->tblid, recid, 0, buf, &len);
    if (rc != QOS_EA_OK) {
        qos_ea_chkpt_err_trace(__func__, "chkpt_get failed", rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - %s: chkpt_get failed tbl %d (%d) recid %d sz %d rc %d %s", __func__,
                     entry->tblname, static_cast<int>(entry->tblid), static_cast<int>(recid),
                     static_cast<int>(sizeof(*buf)), rc, qos_ea_chkpt_rc_text(rc));
        // Only the success path clears the tail, so `buf` must not be used after an error.
        return rc;
    }
    // A short stored record must not leave the caller's earlier bytes in the slots.
    if (len < sizeof(*buf))
        memset(reinterpret_cast<uint8_t *>(buf) + len, 0, sizeof(*buf) - len);
    return QOS_EA_OK;
}
