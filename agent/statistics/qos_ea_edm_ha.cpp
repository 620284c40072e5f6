// Show handlers of the checkpoint tables: their records, each as a fixed 1568-byte item named by
// its record id, and the per-table statistics blocks in network byte order.
#include <endian.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "agent/core/chkpt_tables.h"
#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_edm.h"
#include "common/result_text.h"

namespace
{

constexpr uint32_t EDM_VALUE_RAW = 5;
constexpr uint32_t ALL_TABLES = QOS_EA_CHKPT_TBL_MAX + 1;

// Where the record items of one request go, and how many bytes of each stored record are the
// record: the table's record size, so that a shorter buffer is never read past its end.
struct rec_sink {
    edm_reply *reply;
    uint32_t rec_bytes;
};

uint32_t key_value(const edm_keys *keys, uint32_t n)
{
    return n < keys->count && keys->args[n] ? *static_cast<const uint32_t *>(keys->args[n]) : 0;
}

// The statistics words that travel in network byte order.
constexpr uint16_t STAT_WORDS32[] = {8,  12, 16, 20, 24,  28,  36,  40,  44,  48,  72,
                                     76, 80, 88, 92, 152, 156, 160, 176, 180, 216, 220};
constexpr uint16_t STAT_WORDS16[] = {32, 34};

void stat_to_net(uint8_t *block)
{
    uint64_t handle;
    memcpy(&handle, block, 8);
    handle = htobe64(handle);
    memcpy(block, &handle, 8);
    for (uint16_t off : STAT_WORDS32) {
        uint32_t w;
        memcpy(&w, block + off, 4);
        w = htobe32(w);
        memcpy(block + off, &w, 4);
    }
    for (uint16_t off : STAT_WORDS16) {
        uint16_t w;
        memcpy(&w, block + off, 2);
        w = htobe16(w);
        memcpy(block + off, &w, 2);
    }
}

} // namespace

qos_rc qos_ea_edm_ha_add_rec_to_dlist(void *rec, uint64_t recid, void *user)
{
    auto *sink = static_cast<rec_sink *>(user);
    if (!sink || !sink->reply || !rec)
        return QOS_EA_ERR_INVALID;
    // The item has a fixed size; a record is copied up to its table's record size and the rest
    // is zero, so neither a short record nor a long one is read beyond its bytes.
    uint8_t item[QOS_EA_EDM_CHKPT_REC_BYTES] = {};
    memcpy(item, rec, sink->rec_bytes < sizeof item ? sink->rec_bytes : sizeof item);
    char name[24];
    snprintf(name, sizeof name, "%" PRIu64, recid);
    int rc = sysdb_edm_datalist_add(sink->reply, name, EDM_VALUE_RAW, 0, item, sizeof item);
    if (rc)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: datalist_add failed: err %d %s\n", name, rc,
                     qos_rc_text((qos_rc)rc));
    return (qos_rc)rc;
}

int qos_ea_edm_get_ha_chkpt_rec(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    uint32_t tbl = key_value(keys, 0), id = key_value(keys, 1);
    if (tbl < 1 || tbl > QOS_EA_CHKPT_TBL_MAX) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Invalid table name %d\n", "ha", tbl);
        return (int)QOS_EA_ERR_INVALID;
    }
    rec_sink sink{reply, qos_ea_chkpt_tbl[tbl].local_sz};
    qos_rc rc = id ? qos_ea_chkpt_get_rec(tbl, id, qos_ea_edm_ha_add_rec_to_dlist, &sink)
                   : qos_ea_chkpt_walk_tbl(tbl, qos_ea_edm_ha_add_rec_to_dlist, &sink, 0);
    if (rc)
        reply->items.clear();
    return (int)rc;
}

int qos_ea_edm_get_ha_chkpt_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    if (!reply || !keys)
        return (int)QOS_EA_ERR_INVALID;
    uint32_t tbl = key_value(keys, 0);
    if (tbl < 1 || tbl > ALL_TABLES) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Invalid table name %u\n", "ha", tbl);
        return (int)QOS_EA_ERR_INVALID;
    }
    uint32_t first = tbl == ALL_TABLES ? 1 : tbl,
             last = tbl == ALL_TABLES ? QOS_EA_CHKPT_TBL_MAX : tbl;
    for (uint32_t t = first; t <= last; t++) {
        uint8_t block[QOS_EA_CHKPT_TBL_STAT_BYTES] = {};
        qos_rc rc = qos_ea_chkpt_get_tbl_stat(t, block);
        if (rc == QOS_EA_OK) {
            stat_to_net(block);
            char name[12];
            snprintf(name, sizeof name, "%u", t);
            rc = (qos_rc)sysdb_edm_datalist_add(reply, name, EDM_VALUE_RAW, 0, block, sizeof block);
        }
        if (rc) {
            reply->items.clear();
            return (int)rc;
        }
    }
    return 0;
}
