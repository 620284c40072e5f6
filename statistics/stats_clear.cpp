// CLEAR and BULK CLEAR: hardware counters (mode-2 reads) and the cached rate and accounting
// state.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "statistics/stats_read.h"
#include "statistics/stats_sa.h"
#include "statistics/tallyra_debug.h"

// Reads *count consecutive statistics ids from `first` through the read hook in `mode` (2 clears
// them); a hook may answer that it read fewer, in *count. 0 or QOS_EA_ERR_INVALID.
static qos_rc read_ids(const ifh_main *rec, uint32_t first, uint32_t *count, uint32_t mode,
                       uint64_t *pkts, uint64_t *bytes)
{
    if (!prm_fns.prm_stats_read)
        return QOS_EA_ERR_INVALID;
#ifdef TALLYRA_DIRECT
    int rc = prm_fns.prm_stats_read(tallyra_prm_conn(), first, 0, ifh_np(rec->qos_ifh), count, pkts,
                                    bytes, mode);
#else
    int rc = prm_fns.prm_stats_read(first, ifh_np(rec->qos_ifh), count, pkts, bytes, mode);
#endif
    return rc ? QOS_EA_ERR_INVALID : 0;
}

// Clears one statistics id (a mode-2 read); 0 or QOS_EA_ERR_INVALID.
static qos_rc clear_id(const ifh_main *rec, uint32_t id)
{
    uint32_t count = 1;
    uint64_t pkts = 0, bytes = 0;
    return read_ids(rec, id, &count, 2, &pkts, &bytes);
}

// Calls fn(id, queue) for every id the read path reads: each class's policer or match counters
// (queue false), then its queue's transmit, exceed and drop counters (queue true). Stops at the
// first failure and answers it (a queue's ids that cannot be looked up answer the engine
// library's code).
template <typename Fn> static qos_rc for_each_read_id(const ifh_main *rec, Fn fn)
{
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        const stats_classinfo *c = &rec->classes[i];
        TDBG(TALLYRA_EV, "%s - Clearing Class %d\n", (int)i);
        uint32_t p = stats_police_slots(c->node_flags, c->police_flags);
        for (uint32_t k = 0; k < p; k++)
            if (qos_rc rc = fn(c->stats_id + k, false))
                return rc;
        if (!stats_has_queue(c->node_flags, c->police_flags))
            continue;
        stats_queue_ids q;
        int qrc = qos_stats_get_queue_ids(rec, c, &q);
        if (qrc) {
            TDBG(TALLYRA_ERR, "%s - get stats ids failed\n");
            return (qos_rc)qrc;
        }
        if (qos_rc rc = fn(q.conform, true))
            return rc;
        if (q.exceed)
            if (qos_rc rc = fn(q.exceed, true))
                return rc;
        for (uint32_t k = 0; k < q.num_drops; k++)
            if (qos_rc rc = fn(q.drops[k], true))
                return rc;
    }
    return 0;
}

qos_rc qos_stats_clear_prm_ssmh_stats(ifh_main *rec)
{
    return for_each_read_id(rec, [rec](uint32_t id, bool) {
        qos_rc rc = clear_id(rec, id);
        if (rc)
            TDBG(TALLYRA_ERR, "%s - stats clear failed\n");
        return rc;
    });
}

// The zeroing reads ids less than a queue's block of ids apart in one hook call: the ids between
// them are read too and left alone (a read in mode 0 changes nothing). A record's ids lie close
// together, so its two dozen reads become one or two calls.
static constexpr uint32_t ZERO_READ_GAP = 8;  // ids apart at most to share a read
static constexpr uint32_t ZERO_READ_MAX = 64; // ids one read covers at most

// Clears those of ids[0, n) that hold a count, reading them in spans; sorts ids on the way.
static qos_rc zero_counted(const ifh_main *rec, uint32_t *ids, size_t n)
{
    // The ids come class by class, in the order the classes took them: mostly ascending (and
    // then distinct) already, which one pass finds.
    bool ascending = true;
    for (size_t i = 1; i < n && ascending; i++)
        ascending = ids[i - 1] < ids[i];
    if (!ascending) {
        std::sort(ids, ids + n);
        n = size_t(std::unique(ids, ids + n) - ids);
    }
    uint64_t pkts[ZERO_READ_MAX], bytes[ZERO_READ_MAX];
    for (size_t i = 0; i < n;) {
        uint32_t first = ids[i];
        size_t end = i + 1;
        while (end < n && ids[end] - ids[end - 1] <= ZERO_READ_GAP &&
               ids[end] - first < ZERO_READ_MAX)
            end++;
        uint32_t asked = ids[end - 1] - first + 1, count = asked;
        if (read_ids(rec, first, &count, 0, pkts, bytes) || count == 0) {
            TDBG(TALLYRA_ERR, "%s - stats read failed\n");
            return QOS_EA_ERR_INVALID;
        }
        if (count > asked)
            count = asked;
        // A hook that read fewer than asked leaves the rest to the next read.
        for (; i < end && ids[i] - first < count; i++) {
            uint32_t at = ids[i] - first;
            if ((pkts[at] != 0 || bytes[at] != 0) && clear_id(rec, ids[i])) {
                TDBG(TALLYRA_ERR, "%s - stats clear failed\n");
                return QOS_EA_ERR_INVALID;
            }
        }
    }
    return 0;
}

qos_rc qos_stats_zero_prm_ssmh_stats(ifh_main *rec)
{
    // The policer and match ids apart from the queue ids (two ranges of ids): at most four and
    // six per class; the common policy's fit in place.
    constexpr size_t IN_PLACE = 64;
    uint32_t police_in_place[IN_PLACE], queue_in_place[IN_PLACE];
    std::vector<uint32_t> on_heap;
    uint32_t *police = police_in_place, *queue = queue_in_place;
    size_t police_room = IN_PLACE, queue_room = IN_PLACE;
    if (size_t(rec->num_classes) * 6 > IN_PLACE) {
        police_room = size_t(rec->num_classes) * 4;
        queue_room = size_t(rec->num_classes) * 6;
        on_heap.resize(police_room + queue_room);
        police = on_heap.data();
        queue = police + police_room;
    }
    size_t np = 0, nq = 0;
    qos_rc rc = for_each_read_id(rec, [&](uint32_t id, bool is_queue) -> qos_rc {
        if (is_queue ? nq == queue_room : np == police_room)
            return QOS_EA_ERR_INVALID;
        if (is_queue)
            queue[nq++] = id;
        else
            police[np++] = id;
        return 0;
    });
    if (rc)
        return rc;
    if ((rc = zero_counted(rec, police, np)))
        return rc;
    return zero_counted(rec, queue, nq);
}

void qos_stats_clear_cache_stats(ifh_main *rec)
{
    if (!rec)
        return;
    if (rec->stats_helper)
        rec->flags &= (uint8_t)~IFH_MAIN_RESTAMP;
    if (rec->rate_stats)
        memset(rec->rate_stats, 0, (size_t)rec->num_rate_stats * sizeof(rate_stats_entry));
    if (rec->stats_helper)
        for (uint32_t i = 0; i < rec->num_rate_stats; i++)
            rec->stats_helper[i].byte_stamp = rec->stats_helper[i].pkt_stamp = 0;
    if (rec->svlan_stats)
        qos_stats_zero_sums(rec->svlan_stats);
    if (rec->sfrag_info == 2)
        for (uint32_t i = 0; i < rec->num_classes; i++)
            if (rec->classes[i].sfrag_stats)
                qos_stats_zero_sums(rec->classes[i].sfrag_stats);
}

// Clears one record for CLEAR: a record with service accounting hands its last counts to
// accounting instead of clearing the hardware. Returns the hardware clear's result.
static qos_rc clear_one(ifh_main *rec)
{
    qos_rc rc = 0;
    if (rec->num_service_class > 0)
        qos_stats_fill_stats_reply(rec, 1, 0);
    else
        rc = qos_stats_clear_prm_ssmh_stats(rec);
    qos_stats_clear_cache_stats(rec);
    return rc;
}

// Clears hardware and cache of every child of a parent block; returns the first failure.
static qos_rc clear_children(child_stats *cs, bool by_accounting)
{
    uint32_t n = 0;
    if (!cs || !cs->child_hash)
        return 0;
    qos_rc rc = child_iterator_wrapper(cs->child_hash, &n);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - child_iterator_wrapper() failed rc:%d\n", (int)rc);
        return rc;
    }
    uint64_t *keys = static_cast<uint64_t *>(malloc((n ? n : 1) * sizeof(uint64_t)));
    if (!keys)
        return QOS_EA_ERR_NOMEM;
    memcpy(keys, child_stats_iter_keys(), n * sizeof(uint64_t));
    qos_rc first = 0;
    for (uint32_t i = 0; i < n; i++) {
        ifh_main *child = qos_util_search_ifh_main_by_qos_ifh(keys[i]);
        if (!child)
            continue;
        qos_rc crc;
        if (by_accounting) {
            crc = clear_one(child);
        } else {
            qos_stats_clear_cache_stats(child);
            crc = qos_stats_clear_prm_ssmh_stats(child);
        }
        if (crc && !first)
            first = crc;
    }
    free(keys);
    return first;
}

static qos_rc qos_stats_clear_pwhe_sub_intf_prm_ssmh_stats(ifh_main *rec)
{
    if (!rec->pwhe_stats || !rec->pwhe_stats->child_hash) {
        TDBG(TALLYRA_EV, "%s - sub_intf_hash is NULL\n");
        return 0;
    }
    return clear_children(rec->pwhe_stats, false);
}

void tallyra_handle_clear_request(const void *req, size_t len, stats_reply_ctx *out)
{
    const auto *r = static_cast<const qos_stats_key_req *>(req);
    TDBG(TALLYRA_EV, "%s - clear_request handler\n");
    ifh_main *rec =
        stats_req_fits(len, sizeof *r) ? qos_util_search_ifh_main_by_qos_ifh(r->qos_ifh) : nullptr;
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - couldn't find ifh_main for ifh %llu\n",
             stats_req_fits(len, sizeof *r) ? (unsigned long long)r->qos_ifh : 0ull);
        stats_reply_status(out, QOS_STATS_STATUS_NOT_FOUND);
        return;
    }
    qos_rc rc = clear_one(rec);
    if (rec->svlan_stats) {
        TDBG(TALLYRA_EV, "%s - clearing subscriber stats\n");
        qos_rc crc = clear_children(rec->svlan_stats, true);
        rc = rc ? rc : crc;
    }
    if (rec->sfrag_info == 2) {
        TDBG(TALLYRA_EV, "%s - clearing service fragment stats\n");
        for (uint32_t i = 0; i < rec->num_classes; i++) {
            qos_rc crc = clear_children(rec->classes[i].sfrag_stats, false);
            rc = rc ? rc : crc;
        }
    }
    if (rec->pwhe_stats) {
        TDBG(TALLYRA_EV, "%s - clearing pwhe sub intf stats\n");
        qos_rc crc = qos_stats_clear_pwhe_sub_intf_prm_ssmh_stats(rec);
        rc = rc ? rc : crc;
    }
    stats_reply_status(out, rc ? QOS_STATS_STATUS_GET_FAILED : QOS_STATS_STATUS_OK);
}

// Clears one entry of a BULK CLEAR; returns its status.
static uint32_t bulk_clear_one(uint64_t qos_ifh)
{
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(qos_ifh);
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - couldn't find ifh_main for ifh %llu\n",
             (unsigned long long)qos_ifh);
        return QOS_STATS_STATUS_NOT_FOUND;
    }
    qos_rc rc = qos_stats_clear_prm_ssmh_stats(rec);
    qos_stats_clear_cache_stats(rec);
    if (rec->pwhe_stats) {
        qos_rc crc = qos_stats_clear_pwhe_sub_intf_prm_ssmh_stats(rec);
        rc = rc ? rc : crc;
    }
    return rc ? QOS_STATS_STATUS_GET_FAILED : QOS_STATS_STATUS_OK;
}

void tallyra_handle_bulk_clear_request(const void *req, size_t len, stats_reply_ctx *out)
{
    const auto *r = static_cast<const qos_stats_bulk_clear_req *>(req);
    TDBG(TALLYRA_EV, "%s - bulk_clear_request handler\n");
#ifdef TALLYRA_DIRECT
    (void)len;
    auto *reply = static_cast<qos_stats_bulk_reply_dc *>(out->dest);
    if (!reply)
        return;
    uint16_t n = r->num_qosifh;
    reply->num_qosifh = n;
    for (uint16_t i = 0; i < n; i++)
        reply->status[i] = bulk_clear_one(r->qos_ifhs[i]);
#else
    // The count must agree with the keys the message carries.
    if (len < sizeof *r || len < sizeof *r + (size_t)r->num_qosifh * sizeof(uint64_t)) {
        TDBG(TALLYRA_ERR, "%s - bulk clear of %zu bytes is short", len);
        qos_stats_bulk_reply_msg empty{};
        stats_reply_bytes(out, &empty, sizeof empty);
        return;
    }
    uint16_t n = r->num_qosifh;
    size_t bytes = sizeof(qos_stats_bulk_reply_msg) + (size_t)n * sizeof(uint32_t);
    auto *reply = static_cast<qos_stats_bulk_reply_msg *>(calloc(1, bytes));
    if (!reply) {
        TDBG(TALLYRA_ERR, "%s - calloc failed for bulk reply");
        return;
    }
    reply->num_qosifh = n;
    for (uint16_t i = 0; i < n; i++)
        reply->status[i] = bulk_clear_one(r->qos_ifhs[i]);
    stats_reply_bytes(out, reply, bytes);
    free(reply);
#endif
}
