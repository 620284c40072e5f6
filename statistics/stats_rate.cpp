// Rate computation and the rate walk.
#include "statistics/stats_rate.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/hal/hal.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "statistics/stats_read.h"
#include "statistics/stats_sa.h"
#include "statistics/stats_scol.h"
#include "statistics/tallyra_debug.h"

// Turns the counters of interface records into per-counter rates, and adds child counters and
// rates into the sums of parent records, a bounded batch per timer tick. The tick walks the record
// list from a shared cursor under the statistics mutex and hands a due record to the plain, svlan,
// sfrag or pwhe updater; the parent updaters run the children first, then the parent itself. An
// update reads the record's classes into scratch arrays, corrects byte counts, accounts
// sub-interface totals and then rates slot after slot. The scratch arrays and the per-queue table
// are file-wide and reused from record to record, so updates must not overlap.
enum : uint32_t { KIND_POLICE = 1, KIND_QTX = 3, KIND_QDROP = 4 };

// Rate scratch, one entry per counter of the record being updated.
static uint64_t *scr_bytes, *scr_pkts;
static stats_val_t *scr_ts;
static uint32_t *scr_kind;
// Slots in each of the four scratch arrays; 0 while they are not allocated.
static uint32_t scr_capacity;

// Defaults until qos_stats_rate_init() takes the engine's values: the first is the shortest
// interval a rate is normally computed over, the second how long a record rests between updates.
static uint32_t rate_min_intv_ms = 500, rate_processing_intv_ms = 1000;

// Gathers, for one queue of the record being updated, what qos_ea_adjust_queue_stats() needs to
// compare the average packet size at the match counters with that at the queue counters. Entries
// last for one record update.
struct per_queue_info {
    uint32_t state; // 1 match sums only, 2 queue counters recorded
    uint32_t qid;
    // Scratch index of the conform counter; exceed sits at +1 and the drop counters from +2.
    uint32_t queue_offset;
    // Summed over the leaf classes that name this queue, whether or not they own its counters.
    uint64_t match_pkts, match_bytes;
    uint64_t queue_conform_pkts, queue_exceed_pkts;
    // Room for four drop counters; read_class() caps num_drops to match.
    uint64_t queue_drop_pkts[4];
    uint32_t num_drops;
};
static per_queue_info qos_ea_stats_per_queue_info[QOS_STATS_MAX_CLASSES];
// Entries in use. Reset at the start of a record update and on its error exits, so queues of one
// record cannot leak into the next.
static int num_queue_info;

// Adds in 64 bits and clamps, so a parent's rate sum sticks at UINT32_MAX instead of wrapping to a
// small value.
static uint32_t sat_add32(uint32_t a, uint64_t b)
{
    uint64_t r = (uint64_t)a + b;
    return r > UINT32_MAX ? UINT32_MAX : (uint32_t)r;
}

// ---- Arithmetic ---------------------------------------------------------------------------

stats_val_t qos_stats_diff(stats_val_t a, stats_val_t b)
{
    if (a >= b)
        return a - b;
    return a + ((stats_val_t) ~(stats_val_t)0 - b);
}

// The result is in kbit/s: a kbyte is 8192 bits, and bits per millisecond equal thousands of bits
// per second. 125 kbytes over 1000 ms give 1024000 / 1000 = 1024.
uint32_t qos_compute_rate(uint64_t diff_kbytes, uint64_t time_diff_ms)
{
    // No time elapsed gives rate 0 instead of a division by zero.
    if (time_diff_ms == 0)
        return 0;
    // 128 bits wide, since the product overflows 64 bits from 2^51 kbytes on.
    unsigned __int128 bits = (unsigned __int128)diff_kbytes * 8192u;
    unsigned __int128 rate = bits / time_diff_ms;
    return rate > UINT32_MAX ? UINT32_MAX : (uint32_t)rate;
}

// Rounds to the nearest kbyte: 511 bytes give 0, 512 give 1, 1535 give 1 and 1536 give 2.
static stats_val_t to_kbytes(uint64_t bytes)
{
    // Within 512 of the maximum the rounding addition would wrap to almost zero, so such counts
    // take the largest kbyte value directly.
    uint64_t kb = bytes > UINT64_MAX - 512 ? (UINT64_MAX >> 10) : (bytes + 512) >> 10;
    return (stats_val_t)kb;
}

// Compares the new count with the stored sample (timestamp_old, kbytes_old) and replaces both when
// a rate is computed or a baseline restarted. The interval normally ends at the counter's own
// stamp prm_ts, not at cur_ts, so that time and bytes belong to the same moment.
void qos_update_rate(stats_val_t cur_ts, stats_val_t prm_ts, uint64_t bytes,
                     stats_val_t *timestamp_old, stats_val_t *kbytes_old, stats_val_t *rate_old)
{
    stats_val_t kbytes = to_kbytes(bytes);
    stats_val_t new_ts = prm_ts;
    if (kbytes == *kbytes_old) {
        // A counter already known to be idle keeps its old sample time. If traffic resumes after
        // more than QOS_STATS_GAP_MS, the gap check below then starts a new baseline instead of
        // averaging over the idle time.
        if (*rate_old == 0)
            goto out;
        if (qos_stats_diff(cur_ts, prm_ts) > QOS_STATS_IDLE_MS) {
            TDBG(TALLYRA_RATE, "%s - %u ms of no traffic. Set rate to 0",
                 (unsigned)qos_stats_diff(cur_ts, prm_ts));
            *kbytes_old = kbytes;
            *rate_old = 0;
            *timestamp_old = cur_ts;
            goto out;
        }
        // The count stood still but its stamp is recent, so measure up to the present. The byte
        // difference is 0, so the rate computed below becomes 0 too.
        new_ts = cur_ts;
    }
    {
        stats_val_t time_diff = qos_stats_diff(new_ts, *timestamp_old);
        // The counter carries the stamp already stored, so there is no interval to divide by.
        if (time_diff == 0)
            goto out;
        // Too short an interval is left to grow: the old sample stays, so the next call measures a
        // longer one. With a minimum of 500, an old stamp of 1000, prm_ts 1300 and cur_ts 1400,
        // the difference is 300 and the counter is fresh, so nothing changes; a later stamp of
        // 2300 is then measured over 1300 ms.
        if (time_diff < rate_min_intv_ms) {
            if (qos_stats_diff(cur_ts, prm_ts) <= rate_min_intv_ms) {
                TDBG(TALLYRA_RATE, "%s - nothing to do here");
                return;
            }
            new_ts = cur_ts;
        }
        // A stored time of 0 means there is no sample yet. Then, as after a long gap, the count
        // only becomes the new baseline, and the rate is 0 until a second sample arrives.
        if (time_diff > QOS_STATS_GAP_MS || *timestamp_old == 0) {
            *kbytes_old = kbytes;
            *rate_old = 0;
            *timestamp_old = new_ts;
            goto out;
        }
        // With 0 kbytes stored, the whole count so far would be taken as traffic of this interval.
        // It becomes the baseline instead, and rate_old stays as it is.
        if (*kbytes_old == 0) {
            *kbytes_old = kbytes;
            *timestamp_old = new_ts;
            goto out;
        }
        *rate_old = qos_compute_rate(qos_stats_diff(kbytes, *kbytes_old), time_diff);
        *kbytes_old = kbytes;
        *timestamp_old = new_ts;
    }
// Reached by the paths that skip the calculation too. The stored time is given a real value here
// because 0 is the mark for "no sample"; a counter that is idle at its first look gets its start
// time this way.
out:
    if (*timestamp_old == 0)
        *timestamp_old = cur_ts;
}

// ---- Records ------------------------------------------------------------------------------

int qos_ea_alloc_rate_stats(ifh_main *rec)
{
    uint32_t n = tallyra_get_num_rate_stats(rec);
    if (n == 0) {
        TDBG(TALLYRA_ERR, "%s - ifh: %llu num_rate_stats: %u ERROR 0",
             (unsigned long long)rec->qos_ifh, n);
        return QOS_RC_MISSING_ARG;
    }
    if (n > QOS_STATS_MAX_SLOTS) {
        TDBG(TALLYRA_ERR, "%s - ifh: %llu num_rate_stats: %u ERROR TOO BIG",
             (unsigned long long)rec->qos_ifh, n);
        return QOS_RC_MISSING_ARG;
    }
    // Allocated before the old array is freed, so a failure leaves the record's rates and count as
    // they were. The zeroed entries have timestamp_old 0, which makes qos_update_rate() begin with
    // a new baseline for each counter.
    auto *rs = static_cast<rate_stats_entry *>(calloc(n, sizeof(rate_stats_entry)));
    if (!rs) {
        TDBG(TALLYRA_ERR, "%s - MALLOC FAILED ifh_main ifh: %llu rate_stats size: %u bytes",
             (unsigned long long)rec->qos_ifh, (unsigned)(n * sizeof(rate_stats_entry)));
        return QOS_RC_NO_MEMORY;
    }
    // The service-accounting items are per counter too: a recount invalidates them.
    if (rec->stats_helper && n != rec->num_rate_stats) {
        free(rec->stats_helper);
        rec->stats_helper = nullptr;
    }
    free(rec->rate_stats);
    rec->rate_stats = rs;
    rec->num_rate_stats = n;
    return 0;
}

// Also clears the pointers and the capacity, so a repeated call does no harm and the next
// size_scratch() allocates anew.
static void free_scratch()
{
    free(scr_bytes);
    free(scr_pkts);
    free(scr_ts);
    free(scr_kind);
    scr_bytes = scr_pkts = nullptr;
    scr_ts = nullptr;
    scr_kind = nullptr;
    scr_capacity = 0;
}

// Makes room for n slots. Growing discards the contents, so it has to run before the first counter
// of a record is read.
static bool size_scratch(uint32_t n)
{
    if (scr_bytes && n <= scr_capacity)
        return true;
    // The first allocation has at least 110 slots, later ones n + 10: a first n of 20 gives 110, a
    // first n of 105 gives 115, and growing to 130 gives 140. The headroom spares a reallocation
    // for a slightly larger record.
    uint32_t cap = scr_bytes ? n + 10 : (n + 10 > 110 ? n + 10 : 110);
    free_scratch();
    scr_bytes = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    scr_pkts = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    scr_ts = static_cast<stats_val_t *>(calloc(cap, sizeof(stats_val_t)));
    scr_kind = static_cast<uint32_t *>(calloc(cap, sizeof(uint32_t)));
    // All four arrays or none: a partial success is given back, so a non-null scr_bytes vouches
    // for the other three.
    if (!scr_bytes || !scr_pkts || !scr_ts || !scr_kind) {
        free_scratch();
        return false;
    }
    scr_capacity = cap;
    return true;
}

// Reads one counter with its time stamp into scratch slot c; 0 or the hook's error.
static int read_ts(const ifh_main *rec, uint32_t id, uint32_t c)
{
    uint32_t count = 1;
    // Without the hook the read counts as failed, and the update of the record ends with an error.
    if (!prm_fns.prm_stats_read_with_ts)
        return -1;
#ifdef TALLYRA_DIRECT
    return prm_fns.prm_stats_read_with_ts(tallyra_prm_conn(), id, 0, ifh_np(rec->qos_ifh), &count,
                                          &scr_pkts[c], &scr_bytes[c], &scr_ts[c], 1);
#else
    return prm_fns.prm_stats_read_with_ts(id, ifh_np(rec->qos_ifh), &count, &scr_pkts[c],
                                          &scr_bytes[c], &scr_ts[c], 1);
#endif
}

// An entry is appended only after the search found none, so a queue id occurs once in the table. A
// new entry starts in state 1, with match sums only. Returns null when the id is absent and add is
// false, or when the table is full; read_class() then leaves that queue uncorrected.
static per_queue_info *find_queue(uint32_t qid, bool add)
{
    for (int i = num_queue_info - 1; i >= 0; i--)
        if (qos_ea_stats_per_queue_info[i].qid == qid)
            return &qos_ea_stats_per_queue_info[i];
    if (!add)
        return nullptr;
    if (num_queue_info >= (int)QOS_STATS_MAX_CLASSES) {
        TDBG(TALLYRA_ERR, "%s - ERROR: num_queue_info already %d cant add more", num_queue_info);
        return nullptr;
    }
    per_queue_info *q = &qos_ea_stats_per_queue_info[num_queue_info++];
    *q = per_queue_info{};
    q->qid = qid;
    q->state = 1;
    return q;
}

// Bounds the per-packet correction to -32..28 bytes, so that an untypical average cannot distort
// the counts much: 40 becomes 28, -50 becomes -32.
static int64_t clamp_mismatch(int64_t v)
{
    return v < -32 ? -32 : (v > 28 ? 28 : v);
}

// Byte count plus a per-packet correction, never below zero.
static uint64_t adjust_bytes(uint64_t bytes, int64_t per_pkt, uint64_t pkts)
{
    if (per_pkt >= 0)
        return stats_sat_add(bytes, (uint64_t)per_pkt * pkts);
    // The product is formed in 128 bits so it cannot wrap past the comparison. 1000 bytes at -4
    // for 100 packets leave 600; for 300 packets the 1200 to subtract exceed the count and the
    // result is 0.
    unsigned __int128 sub = (unsigned __int128)(uint64_t)(-per_pkt) * pkts;
    return sub >= bytes ? 0 : bytes - (uint64_t)sub;
}

// Shifts queue byte counts towards the packet size seen at the match counters. With 6400 bytes in
// 100 matched packets (64 each) and 6800 bytes in 100 sent ones (68 each), the mismatch is -4, and
// a conform count of 80 packets loses 320 bytes. It must run after the last class is read, since a
// queue's match sums can come from several classes. It changes scratch bytes, not the parent sums
// read_class() has already added to.
static void qos_ea_adjust_queue_stats()
{
    for (int i = 0; i < num_queue_info; i++) {
        per_queue_info *q = &qos_ea_stats_per_queue_info[i];
        // State 1 has no queue counters to correct, and without matched packets the average would
        // divide by zero.
        if (q->state != 2 || q->match_pkts == 0)
            continue;
        int64_t match_avg = (int64_t)(q->match_bytes / q->match_pkts);
        uint32_t o = q->queue_offset;
        uint64_t tx_pkts = q->queue_conform_pkts + q->queue_exceed_pkts;
        int64_t tx_mis = 0, drop_mis = 0;
        // Conform and exceed share one correction, taken from their joint average; with nothing
        // sent it stays 0.
        if (tx_pkts)
            tx_mis =
                clamp_mismatch(match_avg - (int64_t)((scr_bytes[o] + scr_bytes[o + 1]) / tx_pkts));
        // The drop counters likewise share one average over the whole queue.
        uint64_t dp = 0, db = 0;
        for (uint32_t k = 0; k < q->num_drops; k++) {
            dp += q->queue_drop_pkts[k];
            db += scr_bytes[o + 2 + k];
        }
        if (dp)
            drop_mis = clamp_mismatch(match_avg - (int64_t)(db / dp));
        scr_bytes[o] = adjust_bytes(scr_bytes[o], tx_mis, q->queue_conform_pkts);
        scr_bytes[o + 1] = adjust_bytes(scr_bytes[o + 1], tx_mis, q->queue_exceed_pkts);
        for (uint32_t k = 0; k < q->num_drops; k++)
            scr_bytes[o + 2 + k] =
                adjust_bytes(scr_bytes[o + 2 + k], drop_mis, q->queue_drop_pkts[k]);
    }
    num_queue_info = 0;
}

// The destinations a record's queue counters are added to: up to three parent blocks and the two
// sub-interface blocks. A null pointer means that destination is not wanted. The pointers are
// borrowed for one update.
struct parent_sums {
    child_stats *blocks[3];
    subif_stats *subif, *main_if;
};

// The main-interface block gets no transmit counts here; it takes part in add_drop().
static void add_tx(parent_sums *ps, uint64_t pkts, uint64_t bytes)
{
    for (child_stats *b : ps->blocks)
        if (b) {
            b->trans_pkts_sum = stats_sat_add(b->trans_pkts_sum, pkts);
            b->trans_bytes_sum = stats_sat_add(b->trans_bytes_sum, bytes);
        }
    if (ps->subif) {
        ps->subif->xmit_pkts = stats_sat_add(ps->subif->xmit_pkts, pkts);
        ps->subif->xmit_bytes = stats_sat_add(ps->subif->xmit_bytes, bytes);
    }
}

// A drop is charged to the parent blocks and to both sub-interface blocks present.
static void add_drop(parent_sums *ps, uint64_t pkts, uint64_t bytes)
{
    for (child_stats *b : ps->blocks)
        if (b) {
            b->drop_pkts_sum = stats_sat_add(b->drop_pkts_sum, pkts);
            b->drop_bytes_sum = stats_sat_add(b->drop_bytes_sum, bytes);
        }
    for (subif_stats *s : {ps->subif, ps->main_if})
        if (s) {
            s->drop_pkts = stats_sat_add(s->drop_pkts, pkts);
            s->drop_bytes = stats_sat_add(s->drop_bytes, bytes);
        }
}

// Reads every counter of one class into the scratch arrays from counter c on; 0 or an error.
static int read_class(ifh_main *rec, const stats_classinfo *cls, uint32_t *c, parent_sums *ps,
                      bool merge)
{
    bool egress = ifh_egress(rec->qos_ifh);
    int engine = qos_ea_get_engine_type();
    // A class fills its slots in a fixed order: police or match, conform, exceed (not in the
    // direct form), drops. prepare_sa_items() walks the same order without reading anything, so a
    // change here has to be made there too.
    uint32_t n = stats_police_slots(cls->node_flags, cls->police_flags);
    uint64_t class_pkts = 0, class_bytes = 0;
    for (uint32_t i = 0; i < n; i++, (*c)++) {
        if (read_ts(rec, cls->stats_id + i, *c)) {
            TDBG(TALLYRA_ERR,
                 "%s - ifqos %p ifh: %llu policer_type %d police/match stat "
                 "prm_fns.prm_stats_read_with_ts  failed: %s",
                 (void *)rec, (unsigned long long)rec->qos_ifh, (int)n, "read failed");
            return -1;
        }
        class_pkts = stats_sat_add(class_pkts, scr_pkts[*c]);
        class_bytes = stats_sat_add(class_bytes, scr_bytes[*c]);
        scr_kind[*c] = KIND_POLICE;
    }
    // A class without a queue can still feed one: its match counts go to the entry of the queue id
    // in class_ids[1], whose counters another class may record before or after it.
    if (!stats_has_queue(cls->node_flags, cls->police_flags)) {
        if (merge && (cls->node_flags & NODE_FLAG_LEAF)) {
            per_queue_info *q = find_queue(cls->class_ids[1], true);
            if (q) {
                q->match_pkts = stats_sat_add(q->match_pkts, class_pkts);
                q->match_bytes = stats_sat_add(q->match_bytes, class_bytes);
            }
        }
        return 0;
    }
    stats_queue_ids q;
    int rc = qos_stats_get_queue_ids(rec, cls, &q);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - ERROR: ifh_main: %p ifh: %llu get_q_stats_ids failed: %d",
             (void *)rec, (unsigned long long)rec->qos_ifh, rc);
        return rc;
    }
    // For engine type 3 outside the direct form the packet count is halved. This has to happen
    // before the byte adjustment, which takes the packet count as input.
    bool halve = engine == 3 && !tallyra_direct_form;
    uint32_t conform = *c;
    if (read_ts(rec, q.conform, *c))
        return -1;
    if (halve)
        scr_pkts[*c] /= 2;
    scr_bytes[*c] = qos_ea_engine_adjust_IPG_bytes(scr_pkts[*c], scr_bytes[*c], 0, egress);
    scr_kind[(*c)++] = KIND_QTX;
    if (!tallyra_direct_form) {
        if (q.exceed) {
            if (read_ts(rec, q.exceed, *c))
                return -1;
        } else {
            // A queue without an exceed counter still occupies the slot, with zeros and the
            // conform counter's stamp, so the slot layout stays the same.
            scr_pkts[*c] = scr_bytes[*c] = 0;
            scr_ts[*c] = scr_ts[conform];
        }
        if (halve)
            scr_pkts[*c] /= 2;
        scr_bytes[*c] = qos_ea_engine_adjust_IPG_bytes(scr_pkts[*c], scr_bytes[*c], 1, egress);
        scr_kind[(*c)++] = KIND_QTX;
    }
    uint32_t first_drop = *c;
    for (uint32_t k = 0; k < q.num_drops; k++, (*c)++) {
        if (read_ts(rec, q.drops[k], *c))
            return -1;
        scr_bytes[*c] = qos_ea_engine_adjust_IPG_bytes(scr_pkts[*c], scr_bytes[*c], 2, egress);
        scr_kind[*c] = KIND_QDROP;
    }
    // Satellite egress counts lose 22 bytes per packet with IFH_MAIN_MAC_IN_MAC set, otherwise 4,
    // before the sums below take them in. 100 packets of 6400 bytes become 4200 or 6000.
    if (egress && rec->is_satellite) {
        uint64_t per = (rec->flags & IFH_MAIN_MAC_IN_MAC) ? 22 : 4;
        scr_bytes[conform] = adjust_bytes(scr_bytes[conform], -(int64_t)per, scr_pkts[conform]);
        for (uint32_t d = first_drop; d < *c; d++)
            scr_bytes[d] = adjust_bytes(scr_bytes[d], -(int64_t)per, scr_pkts[d]);
    }
    // The slots before first_drop are the transmitted ones: conform and exceed, or conform alone
    // in the direct form.
    for (uint32_t t = conform; t < first_drop; t++)
        add_tx(ps, scr_pkts[t], scr_bytes[t]);
    for (uint32_t d = first_drop; d < *c; d++)
        add_drop(ps, scr_pkts[d], scr_bytes[d]);
    // The caller sets merge only outside the direct form, so conform + 1 is sure to be the exceed
    // slot and not a drop counter.
    if (merge) {
        per_queue_info *pq = find_queue(cls->class_ids[1], true);
        if (pq) {
            pq->state = 2;
            pq->queue_offset = conform;
            pq->queue_conform_pkts = scr_pkts[conform];
            pq->queue_exceed_pkts = scr_pkts[conform + 1];
            // Further drop counters keep their slots and rates but get no size correction, as the
            // entry holds four.
            pq->num_drops = q.num_drops > 4 ? 4 : q.num_drops;
            for (uint32_t k = 0; k < pq->num_drops; k++)
                pq->queue_drop_pkts[k] = scr_pkts[first_drop + k];
        }
        // A leaf with its own queue adds its match counts to the same entry; its state stays 2.
        if (cls->node_flags & NODE_FLAG_LEAF) {
            per_queue_info *mq = find_queue(cls->class_ids[1], true);
            if (mq) {
                mq->match_pkts = stats_sat_add(mq->match_pkts, class_pkts);
                mq->match_bytes = stats_sat_add(mq->match_bytes, class_bytes);
            }
        }
    }
    return 0;
}

// Decides which service slots each counter of rec feeds (the first update after allocation
// or a recount).
static void prepare_sa_items(ifh_main *rec)
{
    // One set of loop variables is carried through the whole list, so the classes are visited in
    // their order.
    sa_loop_vars v{0, -1, 0};
    uint32_t c = 0;
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        const stats_classinfo *cls = &rec->classes[i];
        uint32_t p = stats_police_slots(cls->node_flags, cls->police_flags);
        uint32_t qn = stats_queue_slots(cls->node_flags, cls->police_flags, cls->num_wred);
        // A class without counters has no slot. If it is last, c already equals the array size and
        // the element address below would lie past the end.
        if (p + qn == 0)
            continue;
        init_service_acct_loop_vars(cls, &v, &rec->stats_helper[c]);
        for (uint32_t k = 0; k < p; k++, c++)
            process_match_police_stats(cls, &v, &rec->stats_helper[c], k);
        uint32_t drops = qn ? stats_drop_slots(cls->node_flags, cls->num_wred) : 0;
        // Drop counters are the last of the queue slots: with qn 4 and 2 drops, k 0 and 1 are
        // passed as 3 (transmit), k 2 and 3 as 4 (drop).
        for (uint32_t k = 0; k < qn; k++, c++)
            process_queue_stats(cls, &v, &rec->stats_helper[c], k < qn - drops ? 3 : 4);
    }
}

#ifdef TALLYRA_DIRECT
// The direct-call form's counters carry the network processor's time stamps, so a record is
// rated on its processor's clock; the timer's time stands in when the processor cannot say.
static stats_val_t record_rate_time(const ifh_main *rec, stats_val_t timer_now)
{
    uint32_t np = ifh_np(rec->qos_ifh);
    uint64_t ts_ms = 0;
    uint32_t rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_NP_TIMESTAMP, &np, &ts_ms);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - \n tsr_hal_wrapper_engine_op() Failed to get np timestamp, RC = %d",
             (int)rc);
        return timer_now;
    }
    return ts_ms;
}
#endif

int qos_ea_update_data_rate(stats_val_t now, ifh_main *rec, child_stats *pwhe_sums,
                            child_stats *svlan_sums, child_stats *sfrag_sums)
{
    // Taken once, so both sub-interface accounting calls below get the same time.
    uint32_t time = qos_ea_statsd_get_time();
#ifdef TALLYRA_DIRECT
    // Replaces the time for this update alone; the callers go on stamping last_rate_ts with the
    // timer's time.
    now = record_rate_time(rec, now);
#endif
    if (!rec->rate_stats) {
        TDBG(TALLYRA_ERR, "%s - ifh_main ifh: %llu rate_stats is NULL",
             (unsigned long long)rec->qos_ifh);
        int rc = qos_ea_alloc_rate_stats(rec);
        if (rc)
            return rc;
    }
    if (!size_scratch(rec->num_rate_stats)) {
        TDBG(TALLYRA_ERR,
             "%s - ERROR: Can't allocate memory! ifh_main: %p ifh: %llu ifh_main->num_rate_stats: "
             "%u",
             (void *)rec, (unsigned long long)rec->qos_ifh, rec->num_rate_stats);
        return QOS_RC_NO_MEMORY;
    }
    // Needed only for records in an svlan hash or with service classes. A failed allocation does
    // not stop the rate update: the service part is skipped, and the null pointer makes the next
    // update try again.
    if (!rec->stats_helper && ((rec->flags & IFH_MAIN_IN_SVLAN_HASH) || rec->num_service_class)) {
        rec->stats_helper = static_cast<sa_item *>(calloc(rec->num_rate_stats, sizeof(sa_item)));
        if (rec->stats_helper) {
            for (uint32_t i = 0; i < rec->num_rate_stats; i++)
                rec->stats_helper[i].statsd_msg_buffer_idx =
                    rec->stats_helper[i].parent_statsd_msg_buffer_idx = -1;
            prepare_sa_items(rec);
            TDBG(TALLYRA_EV, "%s - stats_helper allocated for ifh %llu",
                 (unsigned long long)rec->qos_ifh);
        } else {
            TDBG(TALLYRA_ERR, "%s - ifh_main ifh:%llu stats_helper alloc failed\n",
                 (unsigned long long)rec->qos_ifh);
        }
    }
    // The blocks are rebuilt from the full counter values on each update, so old contents would be
    // counted twice.
    for (subif_stats *s : {rec->subif_stats_helper, rec->main_if_stats_helper})
        if (s)
            s->xmit_pkts = s->xmit_bytes = s->drop_pkts = s->drop_bytes = 0;
    num_queue_info = 0;
    // Queue bytes are compared with match bytes for ingress and pwhe records, and not in the
    // direct form.
    bool merge = !tallyra_direct_form && (!ifh_egress(rec->qos_ifh) || ifh_pwhe(rec->qos_ifh));
    parent_sums ps{
        {pwhe_sums, svlan_sums, sfrag_sums}, rec->subif_stats_helper, rec->main_if_stats_helper};
    uint32_t c = 0;
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        // read_class() writes its slots without a bounds check, so the room is checked before each
        // class. A class list that outgrew num_rate_stats but still fits the scratch arrays passes
        // here and is caught by the count check further down.
        if (c + qos_stats_class_slots(&rec->classes[i]) > scr_capacity) {
            TDBG(TALLYRA_ERR,
                 "%s - ERROR: ifh_main: %p ifh: %llu ifh_main->num_rate_stats: %u  but max_stats: "
                 "%u",
                 (void *)rec, (unsigned long long)rec->qos_ifh, rec->num_rate_stats, scr_capacity);
            num_queue_info = 0;
            return QOS_EA_ERR_INVALID;
        }
        int rc = read_class(rec, &rec->classes[i], &c, &ps, merge);
        if (rc) {
            num_queue_info = 0;
            return rc;
        }
    }
    int restamp = (rec->flags & IFH_MAIN_RESTAMP) != 0;
    if (rec->subif_stats_helper && rec->subif_ifh)
        qos_ea_subif_account_stats(rec->subif_ifh, rec->subif_stats_helper, restamp, time);
    if (rec->main_if_stats_helper && rec->main_ifh)
        qos_ea_subif_account_stats(rec->main_ifh, rec->main_if_stats_helper, restamp, time);
    // The class list no longer fits the slots, and going on would compare a counter with another
    // one's old sample. The array is recounted with empty baselines and this pass gives no rates.
    if (c != rec->num_rate_stats) {
        TDBG(TALLYRA_ERR,
             "%s - WARNING: ifh_main: %p ifh: %llu  ifh_main->num_rate_stats: %u  but "
             "cur_stats_idx: %u",
             (void *)rec, (unsigned long long)rec->qos_ifh, rec->num_rate_stats, c);
        num_queue_info = 0;
        qos_ea_alloc_rate_stats(rec);
        return QOS_EA_ERR_INVALID;
    }
    // Has to come before the loop below, which takes rates and service accounting from the
    // corrected bytes.
    if (merge)
        qos_ea_adjust_queue_stats();
    dump_stats_helper(rec);
    for (uint32_t i = 0; i < c; i++) {
        if (rec->stats_helper) {
            sa_item *it = &rec->stats_helper[i];
            // On a restamp the present counts become the service stamps and no service accounting
            // is done in this pass.
            if (restamp) {
                it->byte_stamp = scr_bytes[i];
                it->pkt_stamp = scr_pkts[i];
            } else if (rec->num_service_class) {
                update_service_acct_stats(rec, it, i, scr_bytes[i], scr_pkts[i], 0, 0);
            }
        }
        rate_stats_entry *e = &rec->rate_stats[i];
        qos_update_rate(now, scr_ts[i], scr_bytes[i], &e->timestamp_old, &e->kbytes_old,
                        &e->rate_old);
        uint32_t kind = scr_kind[i];
        // For svlan sums the service item's type decides instead of the slot's own kind. Types
        // other than 3 and 4 count as police, which goes into neither rate sum.
        if (svlan_sums && rec->stats_helper)
            kind = rec->stats_helper[i].stat_type == 4   ? KIND_QDROP
                   : rec->stats_helper[i].stat_type == 3 ? KIND_QTX
                                                         : KIND_POLICE;
        for (child_stats *b : ps.blocks) {
            if (!b)
                continue;
            if (kind == KIND_QTX)
                b->trans_rate_sum = sat_add32(b->trans_rate_sum, e->rate_old);
            else if (kind == KIND_QDROP)
                b->drop_rate_sum = sat_add32(b->drop_rate_sum, e->rate_old);
        }
    }
    // Cleared only after a complete pass; the error exits above leave it set, so the next update
    // restamps.
    rec->flags &= ~IFH_MAIN_RESTAMP;
    return 0;
}

// Updates every child of a parent block into its sums; false when the keys cannot be read.
static bool update_children(stats_val_t now, child_stats *cs, int which)
{
    uint32_t n = 0;
    // No children is a success, and the sums are left as they are.
    if (!cs->child_hash)
        return true;
    qos_rc rc = child_iterator_wrapper(cs->child_hash, &n);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - child_iterator_wrapper() failed rc:%d\n", (int)rc);
        return false;
    }
    // Zeroed only once the keys are collected, so a failed iteration does not wipe the last sums
    // here.
    qos_stats_zero_sums(cs);
    // Children may not iterate hashes of their own, so the shared key vector stays valid.
    const uint64_t *keys = child_stats_iter_keys();
    for (uint32_t i = 0; i < n; i++) {
        ifh_main *child = qos_util_search_ifh_main_by_qos_ifh(keys[i]);
        // The keys were gathered beforehand; one without a record is passed over.
        if (!child)
            continue;
        // The result is not looked at: a failing child does not keep its siblings from being
        // summed.
        qos_ea_update_data_rate(now, child, which == 0 ? cs : nullptr, which == 1 ? cs : nullptr,
                                which == 2 ? cs : nullptr);
        // Counts as the child's own turn, so due() holds it back for a full interval when the walk
        // reaches it.
        child->last_rate_ts = now;
    }
    return true;
}

int qos_ea_update_svlan_data_rate(stats_val_t now, ifh_main *rec)
{
    if (!rec->svlan_stats) {
        TDBG(TALLYRA_ERR, "%s - ifh_main ifh:%llu svlan_stats is NULL",
             (unsigned long long)rec->qos_ifh);
        return QOS_EA_ERR_INVALID;
    }
    // If the child keys cannot be read, the parent's own counters are not rated in this round
    // either.
    if (!update_children(now, rec->svlan_stats, 1))
        return QOS_EA_ERR_INVALID;
    return qos_ea_update_data_rate(now, rec, nullptr, nullptr, nullptr);
}

int qos_ea_update_pwhe_aggregator_data_rate(stats_val_t now, ifh_main *rec)
{
    if (!rec->pwhe_stats) {
        TDBG(TALLYRA_ERR, "%s - ifh_main ifh:%llu pwhe_stats is NULL",
             (unsigned long long)rec->qos_ifh);
        return QOS_EA_ERR_INVALID;
    }
    if (!update_children(now, rec->pwhe_stats, 0))
        return QOS_EA_ERR_INVALID;
    return qos_ea_update_data_rate(now, rec, nullptr, nullptr, nullptr);
}

// Sums belong to the classes here, not to the record, so children are run class by class. Unlike
// the svlan and pwhe updaters, a failed class is logged and the rest, including the record's own
// update, goes on.
int qos_ea_update_sfrag_data_rate(stats_val_t now, ifh_main *rec)
{
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        child_stats *cs = rec->classes[i].sfrag_stats;
        if (!cs)
            continue;
        // Zeroed before the call as well, because update_children() leaves the sums alone when
        // there is no hash or the iteration fails; they then read 0 and not old values.
        qos_stats_zero_sums(cs);
        if (!update_children(now, cs, 2))
            TDBG(TALLYRA_ERR,
                 "%s - ifqos %p ifh: %llu Failed to summarize the reffered subif stats  failed: %s",
                 (void *)rec, (unsigned long long)rec->qos_ifh, "iterate");
    }
    return qos_ea_update_data_rate(now, rec, nullptr, nullptr, nullptr);
}

// ---- Tick ---------------------------------------------------------------------------------

void qos_stats_rate_init()
{
    rate_min_intv_ms = qos_ea_engine_get_rate_min_intv();
    rate_processing_intv_ms = qos_ea_engine_get_rate_processing_intv();
    TDBG(TALLYRA_RATE, "%s - rate_min_intv: %d", (int)rate_min_intv_ms);
}

stats_val_t qos_stats_now_ms()
{
    return (stats_val_t)plat::now_ms();
}

// Record units of one record: a parent counts one plus its children.
static uint32_t record_units(const ifh_main *rec)
{
    // The tests follow the same order as in update_record(), so the units charged match the work
    // done. An svlan parent with 20 children costs 21.
    if (rec->svlan_stats)
        return 1 + qos_stats_hash_num_entries(rec->svlan_stats->child_hash);
    if (rec->sfrag_info == 2)
        return 1 + rec->sfrag_count;
    if (rec->pwhe_stats)
        return 1 + qos_stats_hash_num_entries(rec->pwhe_stats->child_hash);
    return 1;
}

// Results are dropped: the updaters log their failures, and the record gets another try at its
// next turn.
static void update_record(stats_val_t now, ifh_main *rec)
{
    if (rec->svlan_stats)
        qos_ea_update_svlan_data_rate(now, rec);
    else if (rec->sfrag_info == 2)
        qos_ea_update_sfrag_data_rate(now, rec);
    else if (rec->pwhe_stats)
        qos_ea_update_pwhe_aggregator_data_rate(now, rec);
    else
        qos_ea_update_data_rate(now, rec, nullptr, nullptr, nullptr);
}

static bool due(stats_val_t now, const ifh_main *rec)
{
    // In the direct form a last update later than the present makes the record due at once,
    // instead of being taken for a wrapped clock by the difference below.
    if (tallyra_direct_form && rec->last_rate_ts > now)
        return true;
    return qos_stats_diff(now, rec->last_rate_ts) >= rate_processing_intv_ms;
}

// Called with the lock released. Unlocking alone does not hand the lock over: the woken waiter
// still has to be scheduled, and the walk would take the lock back first. So wait, in real time
// whatever clock runs, until the request has been served (it clears the flag), within a bound
// so that a flag left set cannot stall the walk. False when the bound ran out.
static bool give_way_to_request()
{
    // 2000 slices of 50 us bound the wait at about 100 ms, or longer when the sleeps overrun.
    constexpr int slice_us = 50, slices = 2000;
    for (int i = 0; i < slices; i++) {
        if (!waiting_for_stats_mutex)
            return true;
        usleep(slice_us);
    }
    // One more look, as the flag may have cleared during the last sleep.
    return !waiting_for_stats_mutex;
}

void qos_ea_datarate_timer_hdlr()
{
#ifdef TALLYRA_DIRECT
    if (tallyra_rate_walk_held()) {
        TDBG(TALLYRA_RATE, "%s - Restart scenario wait for stat sync to complete");
        return;
    }
#endif
    stats_val_t now = qos_stats_now_ms();
    int rc = qos_stats_mutex_lock(__func__);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - qos_ea_stats_mutex lock failed rc 0x%08x (%s)", (unsigned)rc,
             "lock");
        return;
    }
    uint32_t done = 0;
    bool stuck = false; // a waiter that never took the lock: stop giving way this tick
    do {
        ifh_main *rec = cur_rate_ifh_main;
        // A null cursor means the previous pass reached the end, so the walk starts again at the
        // head. When that happens within one tick, the due() check ends the tick at records just
        // updated.
        if (!rec)
            rec = cur_rate_ifh_main = qos_util_first_ifh_main();
        // The walk goes in list order and stops at the first record not yet due; the cursor stays
        // there for the next tick.
        if (!rec || !due(now, rec))
            break;
        uint32_t units = record_units(rec);
        // A record that would overrun the budget waits for the next tick, unless it is the first
        // of this one. Without that exception a parent with more children than the budget would
        // never be updated.
        if (done > 0 && done + units > QOS_STATS_TICK_BUDGET)
            break;
        update_record(now, rec);
        done += units;
        rec->last_rate_ts = now;
        // Moved on while the lock is still held. Once it is released the list may change, so the
        // loop goes back to the shared cursor and does not use rec again.
        cur_rate_ifh_main = rec->next;
        // The lock is given up only between records, when the scratch arrays and the sums are not
        // half filled.
        if (waiting_for_stats_mutex && !stuck) {
            if ((rc = qos_stats_mutex_unlock()) != 0) {
                TDBG(TALLYRA_ERR, "%s - qos_ea_stats_mutex unlock failed rc 0x%08x (%s)",
                     (unsigned)rc, "unlock");
                return;
            }
            if (!give_way_to_request())
                stuck = true;
            if ((rc = qos_stats_mutex_lock(__func__)) != 0) {
                TDBG(TALLYRA_ERR, "%s - qos_ea_stats_mutex lock failed rc 0x%08x (%s)",
                     (unsigned)rc, "lock");
                return;
            }
            // The wait may have been long, so due() and the stamps need a fresh time.
            now = qos_stats_now_ms();
        }
    } while (done < QOS_STATS_TICK_BUDGET);
    rc = qos_stats_mutex_unlock();
    if (rc)
        TDBG(TALLYRA_ERR, "%s - qos_ea_stats_mutex unlock failed rc 0x%08x (%s)", (unsigned)rc,
             "unlock");
}

void qos_stats_rate_shutdown()
{
    // The records' own rate arrays are not touched, and a later update would simply allocate the
    // scratch arrays again.
    free_scratch();
    num_queue_info = 0;
}
