// The counters of the queue and police summaries: per class, read from the line card and lowered
// by what the class's last counter clear backed up, so that the summaries count since the clear
// as the statistics replies do.
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/statistics/qos_ea_statsid_map.h"
#include "agent/stores/class_pool.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "common/result_text.h"
#include "platform/prm/prm_stats.h"
#include "platform/qos_engine/qos_engine.h"
#include "statistics/tallyra_wire.h"

namespace
{

// Bits of a class's node_flags, then of its police_flags. The last constant is different: it is a
// bit this code writes into byte 24 of a police item.
constexpr uint16_t NODE_MATCH_COUNTER = 0x01;
constexpr uint16_t NODE_QUEUE = 0x02;
constexpr uint16_t NODE_QUEUE_ONE_DROP = 0x10;
constexpr uint16_t POLICE_QUEUE_COUNTERS = 0x80;
constexpr uint8_t POLICE_ONLY_CONFORM = 0x02;

// Goes through memcpy because the item is a plain byte array with no alignment promise for a
// 64-bit store.
void put_be64(uint8_t *at, uint64_t v)
{
    v = htobe64(v);
    memcpy(at, &v, 8);
}

void put_be32(uint8_t *at, uint32_t v)
{
    v = htobe32(v);
    memcpy(at, &v, 4);
}

// `count` consecutive packet counters from `id` on processor `np` into `pkts`.
qos_rc read_counters(uint32_t id, uint32_t np, uint32_t count, uint64_t *pkts)
{
    // The read call fills byte counts beside the packet counts. The summaries show packets only,
    // so these are dropped on return.
    std::vector<uint64_t> bytes(count);
    uint32_t n = count;
    int rc = rvp_prm_stats_cl_read(prm_conn, id, 0, np, &n, pkts, bytes.data(), 0);
    return (qos_rc)rc;
}

// A class without a backup array has nothing to subtract, so its full count is shown.
uint64_t backup_of(const uint64_t *arr, size_t i)
{
    return arr ? arr[i] : 0;
}

// The idle seconds of every class of `rec`, by class index; zeros when the library has none.
void idle_times(const if_qos *rec, uint32_t *idle)
{
    qos_stats_key_dc req{};
    req.head.req_code = QOS_STATS_REQ_IDLE_TS_GET;
    req.qos_ifh = rec->qos_ifh;
    // A failed request is logged but not passed on: the summary still goes out with idle times of
    // 0. `idle` must have room for QOS_STATS_MAX_CLASSES words, as the clearing covers them all.
    if (qos_ea_statsid_send(&req, idle)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats idle_ts get requestfailed policy %s\n",
                     rec->policy_name);
        memset(idle, 0, QOS_STATS_MAX_CLASSES * sizeof *idle);
    }
}

// The 32-byte queue item of class `c`.
qos_rc queue_item(const if_qos *rec, const class_info *c, uint32_t depth, uint32_t idle,
                  uint8_t *item)
{
    memset(item, 0, QOS_EA_EDM_COUNTERS_BYTES);
    // Layout, in network byte order: depth at 0, transmitted packets at 8, dropped packets at 16,
    // idle seconds at 24, and at 28 a byte that is 1 when the class has no queue to count.
    put_be32(item + 24, idle);
    // Both a queue bit in node_flags and the counter bit in police_flags are needed. Otherwise the
    // item carries just the idle time and the marker byte, and no counter is read.
    bool has_queue = (c->node_flags & (NODE_QUEUE | NODE_QUEUE_ONE_DROP)) &&
                     (c->police_flags & POLICE_QUEUE_COUNTERS);
    if (!has_queue) {
        item[28] = 1;
        return QOS_EA_OK;
    }
    uint32_t tx_id = 0, drop_id = 0;
    const uint8_t *base = queue_stats_ids_base[rec->chip % QOS_STATS_MAX_NP];
    if (int rc = qos_engine_get_q_stats_ids_from_node_hdl(base, &c->node_handle, c->stats_id,
                                                          &tx_id, &drop_id)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prm stats id failed (%s)\n", qos_rc_text((qos_rc)rc));
        return (qos_rc)rc;
    }
    const qos_ea_bkup_clear_counter *b = c->bkup_clear_counter;
    const uint64_t *q = b ? b->bkup_q_stats : nullptr;
    const uint64_t *red = b ? b->bkup_red_profile_stats : nullptr;
    uint64_t tx = 0;
    if (qos_rc rc = read_counters(tx_id, rec->chip, 1, &tx)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prm stats queue conform read failed (%s)\n",
                     qos_rc_text(rc));
        return rc;
    }
    // An engine that counts each transmitted packet twice is read as the statistics replies
    // read it, so that the summary and the statistics agree.
    if (qos_ea_get_engine_type() == 3)
        tx /= 2;
    // Subtracted after the halving, so the backup is taken to be in halved units already: a raw
    // 1000 on engine type 3 with a backup of 200 shows 500 - 200 = 300.
    tx -= backup_of(q, 2);
    // Zero curves means one plain drop counter, hence the vector's minimum size of 1.
    uint32_t curves = (c->node_flags & NODE_QUEUE_ONE_DROP) ? 0 : c->wred_curve_count;
    std::vector<uint64_t> drops(std::max(1u, curves));
    if (qos_rc rc = read_counters(drop_id, rec->chip, (uint32_t)drops.size(), drops.data())) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prm stats queuedrop read failed (%s)\n",
                     qos_rc_text(rc));
        return rc;
    }
    bool tail_first = c->wred_type & CLASS_WRED_DEFAULT_CURVE;
    uint64_t dropped = 0;
    // Each drop counter is lowered by its own backup before summing. With three curves and the
    // default-curve bit set, the backups are q[0], red[2] and red[4]; without that bit they are
    // red[0], red[2] and red[4].
    for (size_t i = 0; i < drops.size(); i++) {
        bool tail = curves == 0 || (i == 0 && tail_first);
        dropped += drops[i] - (tail ? backup_of(q, 0) : backup_of(red, 2 * i));
    }
    put_be64(item, depth);
    put_be64(item + 8, tx);
    put_be64(item + 16, dropped);
    return QOS_EA_OK;
}

// The 32-byte police item of class `c`.
qos_rc police_item(const if_qos *rec, const class_info *c, uint8_t *item)
{
    memset(item, 0, QOS_EA_EDM_COUNTERS_BYTES);
    // Bits 2 and 3 give the colour value: 0x04 yields 1, 0x0C yields 3. Bit 0x10 counts only when
    // both are clear, and its 5 merely has to be non-zero and not 1, so that all three counters
    // are shown unfolded.
    uint32_t colours = (c->police_flags >> 2) & 0x3;
    if (colours == 0 && (c->police_flags & 0x10))
        colours = 5;
    uint8_t flags = POLICE_ONLY_CONFORM;
    const qos_ea_bkup_clear_counter *b = c->bkup_clear_counter;
    const uint64_t *plc = b ? b->bkup_plc_stats : nullptr;
    uint64_t conform = 0, exceed = 0, violate = 0;
    if (colours || (c->node_flags & NODE_MATCH_COUNTER)) {
        if (qos_rc rc = read_counters(c->stats_id, rec->chip, 1, &conform)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - prm policer conform read failed (%s)\n",
                         qos_rc_text(rc));
            return rc;
        }
        // Without police backups the class may still have been cleared as a match counter, so the
        // backed-up match count is used instead.
        conform -= plc ? plc[0] : b ? b->gen_match_pkts : 0;
    }
    if (colours) {
        flags &= (uint8_t)~POLICE_ONLY_CONFORM;
        uint64_t more[2] = {};
        for (uint32_t k = 0; k < 2; k++) {
            // The exceed and violate counters directly follow the conform counter, at stats_id + 1
            // and stats_id + 2.
            if (qos_rc rc = read_counters(c->stats_id + 1 + k, rec->chip, 1, &more[k])) {
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             k ? "%s - prm policer violate read failed (%s)\n"
                               : "%s - prm policer exceed read failed (%s)\n",
                             qos_rc_text(rc));
                return rc;
            }
        }
        exceed = more[0] - backup_of(plc, 2);
        violate = more[1] - backup_of(plc, 4);
        // For example, counters 100, 0 and 7 with no backup show conform 100, exceed 7, violate 0.
        if (colours == 1) {
            // A two-colour policer counts its excess in the third counter.
            exceed = violate;
            violate = 0;
        }
    }
    put_be64(item, conform);
    put_be64(item + 8, exceed);
    put_be64(item + 16, violate);
    item[24] = flags;
    return QOS_EA_OK;
}

} // namespace

// Adds one item per class, in class-index order. The items share one name and carry no class
// number, so their order alone ties them to classes. `classes` must hold a non-null entry for each
// index below the class count. A failure returns at once and leaves the items already added in the
// reply.
qos_rc qos_ea_edm_add_class_counters(uint32_t which, edm_reply *reply, const if_qos *rec,
                                     const qos_class_list &classes)
{
    // Capped because the depth and idle arrays hold QOS_STATS_MAX_CLASSES entries.
    uint32_t n = std::min<uint32_t>(rec->num_classes, QOS_STATS_MAX_CLASSES);
    std::vector<uint32_t> depths(QOS_STATS_MAX_CLASSES, 0);
    if (which == QOS_EA_EDM_SUM_QUEUE) {
        if (qos_rc rc =
                qos_ea_edm_get_queue_depths(const_cast<if_qos *>(rec), classes, depths.data())) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fetching queue depths failed (%s)\n",
                         qos_rc_text(rc));
            return rc;
        }
    }
    std::vector<uint32_t> idle(QOS_STATS_MAX_CLASSES, 0);
    idle_times(rec, idle.data());
    for (uint32_t i = 0; i < n; i++) {
        const class_info *c = classes[i];
        // Left uninitialised here, as both item builders clear all of it first.
        uint8_t item[QOS_EA_EDM_COUNTERS_BYTES];
        qos_rc rc = which == QOS_EA_EDM_SUM_QUEUE ? queue_item(rec, c, depths[i], idle[i], item)
                                                  : police_item(rec, c, item);
        if (rc)
            return rc;
        const char *name = which == QOS_EA_EDM_SUM_QUEUE ? "queue_stats" : "police_stats";
        if (int add = sysdb_edm_datalist_add(reply, name, 5, 0, item, sizeof item)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - datalist add for %s failed (%s)\n", name,
                         qos_rc_text((qos_rc)add));
            return (qos_rc)add;
        }
    }
    return QOS_EA_OK;
}
