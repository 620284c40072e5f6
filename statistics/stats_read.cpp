// Counter reads: bulk hardware read, the counter walk behind GET and final reads, idle times.
#include "statistics/stats_read.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/log/syslog.h"
#include "platform/prm/prm_stats.h"
#include "platform/qos_engine/qos_engine.h"
#include "statistics/stats_sa.h"
#include "statistics/tallyra_debug.h"

// A single reply record reused by the fills: a GET zeroes it first, while a direct fill overwrites
// just the slots and sums it reaches, so its contents belong to the latest request.
reply_msg qos_stats_reply;
uint32_t per_class_idle_ts[QOS_STATS_MAX_CLASSES];

#ifdef TALLYRA_DIRECT
using hw_read_entry = rvp_prm_stats_read_entry;
#else
using hw_read_entry = prm_stats_read_entry;
extern prm_mgr_handle tallyra_prm_handle;
#endif

// Shared hardware-read buffers: one value per counter slot of the record last read.
static hw_read_entry *hw_list;
static uint64_t *hw_pkts, *hw_bytes;
static uint32_t hw_capacity;

// Scratch service-accounting items for records without stats_helper (walk and twin).
struct sa_scratch {
    // Owned by the scratch and kept between walks; released by a larger request or by
    // qos_stats_read_shutdown.
    sa_item *items;
    uint32_t capacity;
};
// The reply walk and the collector twin each have their own items, so a run of one does not
// disturb what the other left behind.
static sa_scratch walk_scratch, srg_scratch;

// ---- Layout -------------------------------------------------------------------------------

uint32_t qos_stats_class_slots(const stats_classinfo *c)
{
    // The order matters as much as the sum: within a class the policer slots come first and the
    // queue slots follow. The hardware read, the counter walk and the idle-time handler step
    // through a record in this same order. With 2 policer slots and 3 queue slots, a class takes 5
    // and its queue starts at offset 2.
    return stats_police_slots(c->node_flags, c->police_flags) +
           stats_queue_slots(c->node_flags, c->police_flags, c->num_wred);
}

// Counts from the class flags alone and does not touch rec->num_rate_stats. That stored count must
// agree with this layout, as qos_ea_read_hw_stats refuses a record whose classes add up to another
// number.
uint32_t tallyra_get_num_rate_stats(const ifh_main *rec)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < rec->num_classes; i++)
        n += qos_stats_class_slots(&rec->classes[i]);
    TDBG(TALLYRA_EV, "%s - ifh_main %llu num stats %d\n", (unsigned long long)rec->qos_ifh, (int)n);
    return n;
}

// Clears q before the lookup, so an id the engine library does not set reads as 0. Callers must
// check the return code before using the ids.
int qos_stats_get_queue_ids(const ifh_main *rec, const stats_classinfo *c, stats_queue_ids *q)
{
    *q = stats_queue_ids{};
    q->num_drops = stats_drop_slots(c->node_flags, c->num_wred);
#ifdef TALLYRA_DIRECT
    const uint8_t *base = tallyra_queue_stats_ids_base(ifh_np(rec->qos_ifh));
    uint32_t first_drop = 0;
    int rc = qos_engine_get_q_stats_ids_from_node_hdl(base, c->node_handle, c->stats_id,
                                                      &q->conform, &first_drop);
    // This form gets just the first drop id, and the rest follow it consecutively: first_drop 700
    // with 3 drop slots gives 700, 701 and 702. The bound of 4 is the size of the drops array.
    for (uint32_t k = 0; k < q->num_drops && k < 4; k++)
        q->drops[k] = first_drop + k;
    return rc;
#else
    const uint8_t *base = queue_stats_ids_base[ifh_np(rec->qos_ifh)];
    return qos_engine_get_q_stats_ids_from_node_hdl(base, c->node_handle, &q->conform, &q->exceed,
                                                    q->drops, 0);
#endif
}

// ---- Hardware read ------------------------------------------------------------------------

static void free_hw_buffers()
{
    // free accepts null, so this also works after a partly failed allocation. Pointers and
    // capacity are reset together, which makes the next size_hw_buffers call allocate afresh.
    free(hw_list);
    free(hw_pkts);
    free(hw_bytes);
    hw_list = nullptr;
    hw_pkts = hw_bytes = nullptr;
    hw_capacity = 0;
}

// Makes the shared buffers hold at least n slots. Growing discards the old contents, so values
// from an earlier read do not survive it, and pointers into the old arrays become invalid.
static qos_rc size_hw_buffers(uint32_t n)
{
    if (hw_list && hw_pkts && hw_bytes && hw_capacity >= 100 && n <= hw_capacity)
        return 0;
    // Spare room of 10 slots avoids a new allocation for each slightly larger record, and the
    // result is at least 100. From an empty start, n = 5 gives 110, n = 90 gives 100 and n = 300
    // gives 310.
    uint32_t cap = (n > hw_capacity && n + 10 > 99) ? n + 10 : 110;
    free_hw_buffers();
    hw_list = static_cast<hw_read_entry *>(calloc(cap, sizeof(hw_read_entry)));
    hw_pkts = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    hw_bytes = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    // A partial set is useless, since the three arrays are indexed together, so whatever was
    // obtained is released and the capacity goes back to 0.
    if (!hw_list || !hw_pkts || !hw_bytes) {
        free_hw_buffers();
        return QOS_EA_ERR_NOMEM;
    }
    hw_capacity = cap;
    return 0;
}

// Queues one id range for the bulk read. The entry points straight at the slot's place in hw_pkts
// and hw_bytes, so results need no copying afterwards. The caller must have sized the buffers
// first and checked that slot + count stays within them.
static void add_entry(uint32_t *n_entries, uint32_t np, uint32_t id, uint32_t count, uint32_t slot)
{
    hw_read_entry *e = &hw_list[(*n_entries)++];
    *e = hw_read_entry{};
    e->np = np;
    e->first_id = id;
    e->count = count;
    e->pkts = &hw_pkts[slot];
    e->bytes = &hw_bytes[slot];
}

static bool hw_client_ready()
{
#ifdef TALLYRA_DIRECT
    return tallyra_counters_bound();
#else
    return stats_client_bound != 0;
#endif
}

// Builds one list of id ranges for the whole record and reads it in a single call, leaving the
// value of counter slot s in hw_pkts[s] and hw_bytes[s]. The values are good only after a return
// of 0 and only until the next call, which reuses the buffers. No read is issued if an id lookup
// fails or the slot count disagrees.
qos_rc qos_ea_read_hw_stats(ifh_main *rec)
{
    TDBG(TALLYRA_EV, "%s - Enter %s", __func__);
    if (!hw_client_ready()) {
        TDBG(TALLYRA_ERR, "%s - No connection to PRM server");
        return QOS_EA_ERR_INVALID;
    }
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - ifh_main == NULL passed to  qos_ea_read_hw_stats");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t n = rec->num_rate_stats;
    qos_rc rc = size_hw_buffers(n);
    if (rc)
        return rc;
    // Clears what the previous record left. Slots without an entry, such as an exceed slot whose
    // id is 0, therefore read as zero.
    memset(hw_pkts, 0, (size_t)n * sizeof(uint64_t));
    memset(hw_bytes, 0, (size_t)n * sizeof(uint64_t));
    uint32_t np = ifh_np(rec->qos_ifh), slot = 0, entries = 0;
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        const stats_classinfo *c = &rec->classes[i];
        uint32_t p = stats_police_slots(c->node_flags, c->police_flags);
        // A range that would run past the buffers is not queued, yet slot still advances by its
        // size. The total then differs from n and the check after the loop rejects the record.
        if (p && slot + p <= n)
            add_entry(&entries, np, c->stats_id, p, slot);
        slot += p;
        if (!stats_has_queue(c->node_flags, c->police_flags))
            continue;
        stats_queue_ids q;
        int qrc = qos_stats_get_queue_ids(rec, c, &q);
        if (qrc) {
            TDBG(TALLYRA_ERR, "%s - ifh_main: %p ifh: %llu get_q_stats_ids failed: %d", (void *)rec,
                 (unsigned long long)rec->qos_ifh, qrc);
            return QOS_EA_ERR_INVALID;
        }
        uint32_t qslots = stats_queue_slots(c->node_flags, c->police_flags, c->num_wred);
        // Same bound for the queue part: checked for the whole group before its first entry, and
        // counted even when skipped so that the mismatch shows up below.
        if (slot + qslots > n) {
            slot += qslots;
            continue;
        }
        add_entry(&entries, np, q.conform, 1, slot++);
        // The exceed slot exists in this form even when the class has no exceed id. Without the
        // unconditional step, the drop values would land one slot too early.
        if (!tallyra_direct_form) {
            if (q.exceed)
                add_entry(&entries, np, q.exceed, 1, slot);
            slot++;
        }
        for (uint32_t k = 0; k < q.num_drops; k++)
            add_entry(&entries, np, q.drops[k], 1, slot++);
    }
    // Catches both directions: classes needing more slots than num_rate_stats, and classes needing
    // fewer. Either way slot numbers would no longer match the record's rate_stats entries.
    if (slot != n) {
        TDBG(TALLYRA_ERR,
             "%s - ifh_main: %p ifh: %llu  ifh_main->num_rate_stats: %u  but cur_stats_idx: %u",
             (void *)rec, (unsigned long long)rec->qos_ifh, n, slot);
        tallyra_trace(TR_TALLYRA_SLOT_COUNT, qos_stats_util_qos_ifh_2_str(rec->qos_ifh), n, slot);
        return QOS_EA_ERR_INVALID;
    }
#ifdef TALLYRA_DIRECT
    int prc = rvp_prm_stats_cl_read_opt(tallyra_prm_conn(), hw_list, entries, 4);
#else
    int prc = prm_stats_cl_read_opt_v2(tallyra_prm_handle, hw_list, entries, 4);
#endif
    if (prc) {
        TDBG(TALLYRA_ERR, "%s - ifh_main: %p ifh: %llu  prm_stats_cl_read_opt failed, rc = 0x%08X",
             (void *)rec, (unsigned long long)rec->qos_ifh, (unsigned)prc);
        tallyra_trace(TR_TALLYRA_HW_READ, qos_stats_util_qos_ifh_2_str(rec->qos_ifh),
                      cerr_strerror(uint32_t(prc)));
        return QOS_EA_ERR_INVALID;
    }
    return 0;
}

// ---- Counter walk -------------------------------------------------------------------------

static sa_item *scratch_items(sa_scratch *s, uint32_t n)
{
    // The new array is obtained before the old one is freed, so a failed allocation leaves the old
    // items and capacity usable. A reused array is returned as the last walk left it, not zeroed.
    // Capacity is 100 for n up to 99, and n + 10 above that: n = 150 gives 160.
    if (n > s->capacity || !s->items) {
        uint32_t cap = n > 99 ? n + 10 : 100;
        auto *items = static_cast<sa_item *>(calloc(cap, sizeof(sa_item)));
        if (!items)
            return nullptr;
        free(s->items);
        s->items = items;
        s->capacity = cap;
    }
    return s->items;
}

// Settings and running state of one pass over a record, set up by fill and handed down through
// walk_counters to the slot functions. It owns no memory.
struct walk_state {
    ifh_main *rec;
    uint32_t mode;    // hook read mode
    bool write_reply; // GET and final walks write reply_msg; the collector twin does not
    bool add_hw;      // add the hardware values to each slot
    bool sa_on;       // feed service accounting
    bool hw_for_sa;   // the shared buffers hold a good hardware read for accounting
    bool scratch;     // items are scratch (decisions made here)
    // Either the record's stats_helper or a scratch array; null when accounting is off or the
    // scratch could not be allocated, so users test it first.
    sa_item *items;
    // Carried from class to class during one walk, which is why classes must be visited in order.
    sa_loop_vars vars;
};

// Reads one counter through the hook (plus the hardware value) into pkts/bytes.
static qos_rc read_counter(walk_state *w, uint32_t id, uint32_t slot, uint64_t *pkts,
                           uint64_t *bytes)
{
    uint32_t count = 1;
    *pkts = *bytes = 0;
    // The outputs are already zero here, so a missing hook fails with defined values.
    if (!prm_fns.prm_stats_read)
        return QOS_EA_ERR_INVALID;
#ifdef TALLYRA_DIRECT
    int rc = prm_fns.prm_stats_read(tallyra_prm_conn(), id, 0, ifh_np(w->rec->qos_ifh), &count,
                                    pkts, bytes, w->mode);
#else
    int rc = prm_fns.prm_stats_read(id, ifh_np(w->rec->qos_ifh), &count, pkts, bytes, w->mode);
#endif
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - prm_fns.prm_stats_read failed\n");
        return QOS_EA_ERR_INVALID;
    }
    // The hardware buffers hold num_rate_stats slots, hence the bound. The addition saturates, so
    // a sum that is too large stays at the maximum instead of wrapping to a small count.
    if (w->add_hw && slot < w->rec->num_rate_stats) {
        *pkts = stats_sat_add(*pkts, hw_pkts[slot]);
        *bytes = stats_sat_add(*bytes, hw_bytes[slot]);
    }
    return 0;
}

// Puts one counter into the reply. Slots beyond the reply array are dropped silently while the
// walk goes on, so accounting still sees them.
static void write_slot(walk_state *w, uint32_t s, uint64_t pkts, uint64_t bytes)
{
    if (!w->write_reply || s >= QOS_STATS_MAX_SLOTS)
        return;
    qos_stats_counter_slot &slot = qos_stats_reply.slots[s];
    slot.packets = pkts;
    slot.bytes = bytes;
    // The rate is not computed here: it is the last value stored in the record's rate state, or 0
    // when the record has none for this slot.
    slot.rate =
        (w->rec->rate_stats && s < w->rec->num_rate_stats) ? w->rec->rate_stats[s].rate_old : 0;
}

// Hands one counter to service accounting, with the hardware part passed separately and as 0 when
// no good hardware read is at hand. The bound protects items, rate state and hardware buffers,
// which are sized by num_rate_stats.
static void account(walk_state *w, uint32_t s, uint64_t pkts, uint64_t bytes)
{
    if (!w->sa_on || !w->items || s >= w->rec->num_rate_stats)
        return;
    uint64_t hb = w->hw_for_sa ? hw_bytes[s] : 0, hp = w->hw_for_sa ? hw_pkts[s] : 0;
    update_service_acct_stats(w->rec, &w->items[s], s, bytes, pkts, hb, hp);
}

// Policer ids are consecutive from stats_id: with stats_id 500 and 3 slots, ids 500 to 502 go to
// slots *s to *s + 2. On success *s is left at the class's first queue slot; a failed read stops
// the walk.
static qos_rc walk_police(walk_state *w, const stats_classinfo *c, uint32_t *s)
{
    uint32_t n = stats_police_slots(c->node_flags, c->police_flags);
    for (uint32_t k = 0; k < n; k++, (*s)++) {
        uint64_t pkts, bytes;
        TDBG(TALLYRA_EV, "%s - reading STATSID %u, policer_type %d\n", c->stats_id + k, (int)n);
        qos_rc rc = read_counter(w, c->stats_id + k, *s, &pkts, &bytes);
        if (rc)
            return rc;
        write_slot(w, *s, pkts, bytes);
        if (w->sa_on && w->items && *s < w->rec->num_rate_stats) {
            // A scratch item must get its match decision before account uses it. Items from
            // stats_helper skip this step.
            if (w->scratch)
                process_match_police_stats(c, &w->vars, &w->items[*s], k);
            account(w, *s, pkts, bytes);
        }
    }
    return 0;
}

// Takes drop slot d off transmit slot t (engine type 2).
static void net_of_drop(uint32_t t, uint32_t d)
{
    qos_stats_counter_slot &tx = qos_stats_reply.slots[t];
    const qos_stats_counter_slot &dr = qos_stats_reply.slots[d];
    // Packets decide for the whole slot. With 100 sent and 30 dropped, 70 remain and bytes and
    // rate are reduced separately, stopping at 0. With 30 sent and 30 dropped, packets, bytes and
    // rate all become 0, even if the byte counts differ.
    if (tx.packets > dr.packets) {
        tx.packets -= dr.packets;
        tx.bytes = tx.bytes > dr.bytes ? tx.bytes - dr.bytes : 0;
        tx.rate = tx.rate > dr.rate ? tx.rate - dr.rate : 0;
    } else {
        tx = qos_stats_counter_slot{};
    }
}

// Reads the queue counters in slot order: transmit, then exceed where the form has it, then the
// drops. *s advances for each slot, including an exceed slot without an id, to stay aligned with
// the hardware read and the rate state.
static qos_rc walk_queue(walk_state *w, const stats_classinfo *c, uint32_t *s)
{
    if (!stats_has_queue(c->node_flags, c->police_flags))
        return 0;
    stats_queue_ids q;
    int qrc = qos_stats_get_queue_ids(w->rec, c, &q);
    if (qrc) {
        TDBG(TALLYRA_ERR, "%s - get stats ids failed\n");
        return (qos_rc)qrc;
    }
    bool egress = ifh_egress(w->rec->qos_ifh);
    int engine = qos_ea_get_engine_type();
    uint64_t pkts, bytes;
    // Kept because the drop loop below moves *s on but still has to correct the transmit slot.
    uint32_t t = *s;
    qos_rc rc = read_counter(w, q.conform, t, &pkts, &bytes);
    if (rc)
        return rc;
    // Engine type 3 counts each transmitted packet twice: the reply halves it in both forms.
    if (engine == 3)
        pkts /= 2;
    // Must follow the halving, since the byte adjustment takes the packet count. The third
    // argument tells the kinds apart: 0 for transmit, 1 for exceed, 2 for drops.
    bytes = qos_ea_engine_adjust_IPG_bytes(pkts, bytes, 0, egress);
    write_slot(w, t, pkts, bytes);
    if (w->scratch && w->items && t < w->rec->num_rate_stats)
        process_queue_stats(c, &w->vars, &w->items[t], 3);
    account(w, t, pkts, bytes);
    (*s)++;
    if (!tallyra_direct_form) {
        TDBG(TALLYRA_EV, "%s - EXCESS STATID %u 0x%08x\n", q.exceed, q.exceed);
        // Clears the transmit values left in these variables, so an exceed id of 0 reports zero
        // rather than a copy of the transmit slot.
        pkts = bytes = 0;
        if (q.exceed) {
            rc = read_counter(w, q.exceed, *s, &pkts, &bytes);
            if (rc)
                return rc;
        }
        bytes = qos_ea_engine_adjust_IPG_bytes(pkts, bytes, 1, egress);
        write_slot(w, *s, pkts, bytes);
        if (w->scratch && w->items && *s < w->rec->num_rate_stats)
            process_queue_stats(c, &w->vars, &w->items[*s], 3);
        account(w, *s, pkts, bytes);
        (*s)++;
    }
    for (uint32_t k = 0; k < q.num_drops; k++, (*s)++) {
        rc = read_counter(w, q.drops[k], *s, &pkts, &bytes);
        if (rc)
            return rc;
        bytes = qos_ea_engine_adjust_IPG_bytes(pkts, bytes, 2, egress);
        write_slot(w, *s, pkts, bytes);
        // Runs once per drop slot, so the deductions add up: 100 sent with drops of 20 and 30
        // leaves 80, then 50. Only the reply is corrected; accounting was already given the
        // transmit count before this deduction.
        if (engine == 2 && w->write_reply && *s < QOS_STATS_MAX_SLOTS)
            net_of_drop(t, *s);
        if (w->scratch && w->items && *s < w->rec->num_rate_stats)
            process_queue_stats(c, &w->vars, &w->items[*s], 4);
        account(w, *s, pkts, bytes);
        TDBG(TALLYRA_EV, "%s - CTR %d, pkts %llu, bytes %llu\n", (int)*s, (unsigned long long)pkts,
             (unsigned long long)bytes);
    }
    return 0;
}

static void sum_slot(qos_stats_counter_slot *dst, const qos_stats_counter_slot &src)
{
    dst->packets = stats_sat_add(dst->packets, src.packets);
    dst->bytes = stats_sat_add(dst->bytes, src.bytes);
    dst->rate = stats_sat_add(dst->rate, src.rate);
}

// Transmit net of drops: only when more packets went out than were dropped.
static void net_sums(uint64_t *tp, uint64_t *tb, uint64_t *tr, uint64_t dp, uint64_t db,
                     uint64_t dr, bool independent)
{
    // Independent mode floors each value at 0 on its own; otherwise packets decide for all three.
    // For 5 packets and 900 bytes sent against 5 packets and 400 bytes dropped, independent mode
    // keeps 500 bytes and the other mode keeps none.
    if (independent) {
        *tp = *tp > dp ? *tp - dp : 0;
        *tb = *tb > db ? *tb - db : 0;
        *tr = *tr > dr ? *tr - dr : 0;
    } else if (*tp > dp) {
        *tp -= dp;
        *tb = *tb > db ? *tb - db : 0;
        *tr = *tr > dr ? *tr - dr : 0;
    } else {
        *tp = *tb = *tr = 0;
    }
}

// Copies a set of child sums into the reply, zeroing it first so that a record without such sums
// does not show those of the previous one. The drop sums stay as they are; net affects just the
// transmit side.
static void fill_sums6(qos_stats_sums6 *dst, const child_stats *cs, bool net)
{
    *dst = qos_stats_sums6{};
    if (!cs)
        return;
    dst->drop_pkts = cs->drop_pkts_sum;
    dst->drop_bytes = cs->drop_bytes_sum;
    dst->drop_rate = cs->drop_rate_sum;
    if (net) {
        uint64_t tp = cs->trans_pkts_sum, tb = cs->trans_bytes_sum, tr = cs->trans_rate_sum;
        net_sums(&tp, &tb, &tr, dst->drop_pkts, dst->drop_bytes, dst->drop_rate, false);
        dst->trans_pkts = tp;
        dst->trans_bytes = tb;
        dst->trans_rate = tr;
    } else {
        dst->trans_pkts = cs->trans_pkts_sum;
        dst->trans_bytes = cs->trans_bytes_sum;
        dst->trans_rate = cs->trans_rate_sum;
    }
}

static void fill_reply_sums(ifh_main *rec)
{
    int engine = qos_ea_get_engine_type();
    // The highest slot used below is 15, hence the minimum of 16.
    if (rec->pwhe_stats && rec->num_rate_stats >= 16) {
        // Bases 5, 9 and 13 fold three groups into slots 1 to 3: slot 1 gains slots 5, 9 and 13,
        // slot 2 gains 6, 10 and 14, slot 3 gains 7, 11 and 15. Slots 4, 8 and 12 are not added.
        for (uint32_t base = 5; base <= 13; base += 4)
            for (uint32_t k = 0; k < 3; k++)
                sum_slot(&qos_stats_reply.slots[1 + k], qos_stats_reply.slots[base + k]);
        // Must come after the folding, as it adds up the finished slots 1 to 3. The total is built
        // aside and replaces what the walk wrote to slot 0.
        qos_stats_counter_slot total{};
        for (uint32_t k = 1; k <= 3; k++)
            sum_slot(&total, qos_stats_reply.slots[k]);
        qos_stats_reply.slots[0] = total;
    }
    fill_sums6(&qos_stats_reply.svlan_sums, rec->svlan_stats, engine == 2);
    // Of the fragment sums (1024 of each, 48 kB) only those a fill wrote can be non-zero: a
    // record's final report (every removal) clears those, not the whole arrays.
    static uint32_t sfrag_written = 0; // entries from here on are zero
    // Clears as many entries as the previous fill may have written. After a record with 8 classes,
    // a record with 2 first clears entries 0 to 7, so entries 2 to 7 do not keep old sums.
    memset(qos_stats_reply.sfrag_trans, 0, sfrag_written * sizeof qos_stats_reply.sfrag_trans[0]);
    memset(qos_stats_reply.sfrag_drop, 0, sfrag_written * sizeof qos_stats_reply.sfrag_drop[0]);
    sfrag_written = 0;
    if (rec->sfrag_info == 2) {
        // Set from the class count, not from the classes that have sums, so the next clear covers
        // gaps as well.
        sfrag_written = std::min<uint32_t>(rec->num_classes, QOS_STATS_MAX_CLASSES);
        for (uint32_t i = 0; i < rec->num_classes && i < QOS_STATS_MAX_CLASSES; i++) {
            const child_stats *cs = rec->classes[i].sfrag_stats;
            if (!cs)
                continue;
            qos_stats_counter_slot &tx = qos_stats_reply.sfrag_trans[i];
            qos_stats_counter_slot &dr = qos_stats_reply.sfrag_drop[i];
            tx = {cs->trans_pkts_sum, cs->trans_bytes_sum, cs->trans_rate_sum};
            dr = {cs->drop_pkts_sum, cs->drop_bytes_sum, cs->drop_rate_sum};
            if (engine == 2)
                net_sums(&tx.packets, &tx.bytes, &tx.rate, dr.packets, dr.bytes, dr.rate, true);
        }
    }
    fill_sums6(&qos_stats_reply.pwhe_sums, rec->pwhe_stats, true);
}

static qos_rc walk_counters(walk_state *w)
{
    ifh_main *rec = w->rec;
    uint32_t s = 0;
    for (uint32_t i = 0; i < rec->num_classes; i++) {
        const stats_classinfo *c = &rec->classes[i];
        // Runs at the first slot of each class, before its counters are walked, and only for
        // scratch items.
        if (w->scratch && w->sa_on && w->items && s < rec->num_rate_stats)
            init_service_acct_loop_vars(c, &w->vars, &w->items[s]);
        qos_rc rc = walk_police(w, c, &s);
        if (!rc)
            rc = walk_queue(w, c, &s);
        if (rc)
            return rc;
    }
    return 0;
}

// Common body of the reply walk and the collector twin: decides on accounting, does the hardware
// reads, picks the items, then walks. The sums are filled in only after a complete walk, so after
// an error the reply can hold some slots of this record without its sums.
static qos_rc fill(ifh_main *rec, int final, int hw, bool write_reply, sa_scratch *scratch)
{
    walk_state w{};
    w.rec = rec;
    w.write_reply = write_reply;
    // Mode 0 is used just for a final walk that writes the reply; a GET and the collector twin
    // read with mode 1.
    w.mode = (final && write_reply) ? 0 : 1;
    w.vars = sa_loop_vars{0, -1, 0};
    TDBG(TALLYRA_EV, "%s - num rate ctrs is %d\n", (int)rec->num_rate_stats);
    if (final && rec->num_service_class > 0 && !(rec->flags & IFH_MAIN_RESTAMP)) {
        w.sa_on = true;
        qos_rc rc = qos_ea_read_hw_stats(rec);
        // A failed hardware read does not end the walk: accounting goes on with hardware values of
        // 0.
        if (rc)
            TDBG(TALLYRA_ERR, "%s - Failed to read hardware stats rc = %d", (int)rc);
        w.hw_for_sa = rc == 0;
    }
    if (hw) {
        qos_rc rc = qos_ea_read_hw_stats(rec);
        if (rc)
            TDBG(TALLYRA_ERR,
                 "%s - Failed to read hardware stats will contiue to fecth with shared memory "
                 "stats rc = %d qos_ifh "
                 "0x%llx",
                 (int)rc, (unsigned long long)rec->qos_ifh);
        w.add_hw = rc == 0;
        // This second read reuses the same buffers, so its failure also spoils the values
        // accounting would have taken from the first one.
        w.hw_for_sa = w.hw_for_sa && rc == 0;
    }
    if (w.sa_on) {
        w.items = rec->stats_helper;
        if (!w.items) {
            w.items = scratch_items(scratch, rec->num_rate_stats);
            // Set even if the allocation failed; the null items pointer then makes the walk skip
            // accounting while counters are still read.
            w.scratch = true;
        }
    }
    qos_rc rc = walk_counters(&w);
    if (rc)
        return rc;
    if (write_reply)
        fill_reply_sums(rec);
    return 0;
}

qos_rc qos_stats_fill_stats_reply(ifh_main *rec, int final, int hw)
{
    return fill(rec, final, hw, true, &walk_scratch);
}

qos_rc qos_stats_fill_stats_on_srg_so(ifh_main *rec, int final, int hw)
{
    return fill(rec, final, hw, false, &srg_scratch);
}

void qos_stats_read_shutdown()
{
    // Resets the capacities along with the pointers, so a later read or walk would allocate again
    // instead of using freed memory.
    free_hw_buffers();
    free(walk_scratch.items);
    free(srg_scratch.items);
    walk_scratch = srg_scratch = sa_scratch{};
}

// ---- GET and IDLE_TS_GET ------------------------------------------------------------------

void tallyra_handle_get_request(const void *req, size_t len, stats_reply_ctx *out)
{
    const auto *r = static_cast<const qos_stats_get_req *>(req);
    TDBG(TALLYRA_EV, "%s - get_request handler\n");
    // The reply is shared by every GET: start from zero so that no slot or sum of another
    // record goes out with this one (a missing record, a failed walk, a smaller record).
    memset(&qos_stats_reply, 0, sizeof qos_stats_reply);
    if (!stats_req_fits(len, sizeof *r)) {
        qos_stats_reply.status = QOS_STATS_STATUS_GET_FAILED;
        stats_reply_bytes(out, &qos_stats_reply, sizeof qos_stats_reply);
        return;
    }
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(r->qos_ifh);
    uint32_t status = QOS_STATS_STATUS_GET_FAILED;
    if (rec) {
        TDBG(TALLYRA_EV, "%s - found ifh_main for ifh 0x%llx, ifh_main->qos_ifh 0x%llx\n",
             (unsigned long long)r->qos_ifh, (unsigned long long)rec->qos_ifh);
        // Only a read_hw of exactly 1 asks for the hardware values. With final 0, no service
        // accounting takes place, so a GET does not feed it.
        status = qos_stats_fill_stats_reply(rec, 0, r->read_hw == 1) == 0
                     ? QOS_STATS_STATUS_OK
                     : QOS_STATS_STATUS_GET_FAILED;
    } else {
        TDBG(TALLYRA_ERR, "%s - couldn't find ifh_main for ifh 0x%llx\n",
             (unsigned long long)r->qos_ifh);
        tallyra_trace(TR_TALLYRA_GET_MISSING, qos_stats_util_qos_ifh_2_str(r->qos_ifh));
    }
    // Set after the walk and sent on failure too, so the requester has to check the status before
    // using the slots.
    qos_stats_reply.status = status;
    stats_reply_bytes(out, &qos_stats_reply, sizeof qos_stats_reply);
}

// Idle seconds of one counter slot: its stamp's age when its rate is 0.
static uint32_t idle_seconds(const ifh_main *rec, uint32_t s)
{
    // A result of 0 has several meanings: the counter has traffic, there is no rate state, or the
    // slot is out of range.
    if (!rec->rate_stats || s >= rec->num_rate_stats || rec->rate_stats[s].rate_old != 0)
        return 0;
    // The age is taken against the record's last_rate_ts, not the current clock. With last_rate_ts
    // 65000 and a stamp of 20000, the result is 45 seconds; fractions are cut off.
    return (uint32_t)((stats_val_t)(rec->last_rate_ts - rec->rate_stats[s].timestamp_old) / 1000);
}

void tallyra_handle_get_idle_ts_request(const void *req, size_t len, stats_reply_ctx *out)
{
    const auto *r = static_cast<const qos_stats_key_req *>(req);
    // Zeroed on every request, so a short request, an unknown record, classes past the end and
    // egress classes without a queue report 0.
    memset(per_class_idle_ts, 0, sizeof per_class_idle_ts);
    ifh_main *rec =
        stats_req_fits(len, sizeof *r) ? qos_util_search_ifh_main_by_qos_ifh(r->qos_ifh) : nullptr;
    if (rec) {
        bool egress = ifh_egress(rec->qos_ifh);
        uint32_t s = 0;
        for (uint32_t i = 0; i < rec->num_classes && i < QOS_STATS_MAX_CLASSES; i++) {
            const stats_classinfo *c = &rec->classes[i];
            uint32_t p = stats_police_slots(c->node_flags, c->police_flags);
            uint32_t q = stats_queue_slots(c->node_flags, c->police_flags, c->num_wred);
            // One counter stands for the class: the first policer slot on ingress, the transmit
            // slot on egress. For an egress class starting at slot 3 with 1 policer slot, that is
            // slot 4.
            if (!egress)
                per_class_idle_ts[i] = p ? idle_seconds(rec, s) : 0;
            else if (q)
                per_class_idle_ts[i] = idle_seconds(rec, s + p);
            // Advances over all of the class's slots in both directions, whichever one was used,
            // so the next class starts at the right place.
            s += p + q;
        }
    } else {
        TDBG(TALLYRA_ERR, "%s - couldn't find ifh_main for ifh 0x%llx\n",
             stats_req_fits(len, sizeof *r) ? (unsigned long long)r->qos_ifh : 0ull);
    }
    // The full table goes out even when the record was not found; there is no status field, so the
    // requester sees plain zeros.
    stats_reply_bytes(out, per_class_idle_ts, sizeof per_class_idle_ts);
}
