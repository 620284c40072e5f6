/*
 * Turns raw hardware counters into the class entries of a statistics reply, or, in clear mode,
 * into per-class backups. Each record has one slot number shared by three arrays: its context, its
 * counter reply and its position in that reply. qos_ea_get_stats reads the counters and rewinds
 * the position; qos_ea_stats_walk_classes then visits the policy's classes, and for each one
 * qos_ea_fill_class_stats adds up the members' counters and moves every cursor on by one class.
 * The order of counters in a reply follows the class tree, so tree order, class_slots and the fill
 * functions must agree. Parents are filled before their children, whose totals are then added to
 * them.
 */
#include "agent/statistics/qos_ea_stats_fill.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/statistics/qos_ea_bags.h"
#include "agent/stores/bsdb.h"
#include "common/class_info.h"
#include "common/if_qos.h"
#include "platform/hal/hal.h"
#include "platform/qos_client/plwkr.h"
#include "platform/qos_engine/qos_engine.h"
#include "statistics/tallyra.h"

namespace
{
// Each slot is made at its first use, zeroed (a mapping of its own, whose pages are only made
// resident as a reply fills them), and lives as long as the process: the agent holds as many as
// the largest set it reported needed, not the 640 (139 MB) a set may reach.
reply_msg *reply_slots[QOS_EA_STATS_SLOTS];
// Rises only when an allocation succeeds, so it counts the slots really held.
uint32_t reply_slots_made = 0;
} // namespace

// Null for a slot out of range or when the memory cannot be had. After a failed allocation the
// pointer stays null, so a later call tries again.
reply_msg *qos_ea_reply_slot(uint32_t slot)
{
    if (slot >= QOS_EA_STATS_SLOTS)
        return nullptr;
    if (!reply_slots[slot] &&
        (reply_slots[slot] = static_cast<reply_msg *>(calloc(1, sizeof(reply_msg)))))
        reply_slots_made++;
    return reply_slots[slot];
}

uint32_t qos_ea_reply_slots_made()
{
    return reply_slots_made;
}
// The next unread counter in each slot's reply. qos_ea_get_stats sets it to 0 and each
// successfully filled class moves it on.
uint32_t glob_stats_idx[QOS_EA_STATS_SLOTS];
// Used slots lie together from index 0, and a null class_cursor marks the end of the list.
ea_stats_ctx ea_stats_ctx_arr[QOS_EA_STATS_SLOTS];
uint32_t glob_mbr_ifh_arr[QOS_EA_STATS_SLOTS];

namespace
{

// `police_flags` bits read here.
constexpr uint16_t PF_PARENT_DROP = 0x10; // fourth police slot is the parent-drop counter
// The class's counts go into its parent's policer as well; this bit also decides how its parent
// drops are booked there.
constexpr uint16_t PF_FEEDS_PARENT = 0x20;
constexpr uint16_t PF_QSTATS = 0x80;
constexpr uint16_t PF_CAC = 0x100;
constexpr uint64_t EGRESS_BIT = 1ull << 39;

// Bits 2 and 3 give the policer type 1 to 3. A class with only the parent-drop bit gets 5, meaning
// counters but no policer of its own: flags 0x14 give 1, flags 0x10 give 5.
uint32_t police_type(uint16_t pf)
{
    uint32_t t = (pf >> 2) & 3;
    if (t)
        return t;
    return (pf & PF_PARENT_DROP) ? 5 : 0;
}

bool is_leaf(const class_info *k)
{
    return k->node_flags & CLASS_NODE_LEAF;
}

// The flag alone is not enough: the class must also own a queue or use the default one, or no
// queue slots exist for it.
bool has_queue(const class_info *k)
{
    return (k->police_flags & PF_QSTATS) &&
           (k->node_flags & (CLASS_NODE_QUEUE_LEAF | CLASS_NODE_USES_DEFAULT_QUEUE));
}

// Drop slots of a class with queue counters: one with the default queue, else one per WRED
// curve (one without curves).
uint32_t wred_curves(const class_info *k)
{
    // The result 0 stands for a single tail-drop slot; callers turn it into one drop slot.
    return (k->node_flags & CLASS_NODE_USES_DEFAULT_QUEUE) ? 0 : k->wred_curve_count;
}

// The number of reply slots a class takes, used to check bounds and to step over classes. A leaf
// with a policer and a queue of three curves takes 4 + 1 + 3 = 8; a plain leaf with a queue and no
// curves takes 1 + 1 + 1 = 3. A change to the order or number of counters read by the fill
// functions must be made here too.
uint32_t class_slots(const class_info *k)
{
    uint32_t n;
    if (k->police_flags & 0x1c)
        n = 4;
    else if (k->police_flags & PF_CAC)
        n = 2;
    else
        n = is_leaf(k) ? 1 : 0;
    if (has_queue(k)) {
        uint32_t w = wred_curves(k);
        n += 1 + (w ? w : 1);
    }
    return n;
}

void add(uint64_t *to, uint64_t v)
{
    *to = qos_ea_stats_plus(*to, v);
}

void sub(uint64_t *from, uint64_t v)
{
    *from = qos_ea_stats_since(*from, v);
}

// Entry rates are 32 bits wide, so the low 32 bits of the slot's rate are added.
void add_rate(uint32_t *to, uint64_t rate)
{
    *to += static_cast<uint32_t>(rate);
}

// Packets and bytes of one slot, less the backup pair when one applies.
struct counts {
    uint64_t pkts, bytes, rate;
};

// The rate is passed through as read, since a backup holds only packets and bytes. With 1500
// packets in the slot and 1000 in the backup the result is 500; without a backup, or for totals
// since start, it is the raw 1500.
counts read(const qos_stats_counter_slot &s, const uint64_t *bkup, bool since)
{
    counts v{s.packets, s.bytes, s.rate};
    if (since && bkup) {
        v.pkts = qos_ea_stats_since(v.pkts, bkup[0]);
        v.bytes = qos_ea_stats_since(v.bytes, bkup[1]);
    }
    return v;
}

// Adds one slot's counts to a (packets, bytes, rate) triple of the entry.
void add_counts(uint64_t *pkts, uint64_t *bytes, uint32_t *rate, const counts &v)
{
    add(pkts, v.pkts);
    add(bytes, v.bytes);
    add_rate(rate, v.rate);
}

// Packets first, then bytes: the pair layout that read() expects. The raw value is stored, not one
// already reduced by an older backup.
void save(uint64_t *bkup, const qos_stats_counter_slot &s)
{
    bkup[0] = s.packets;
    bkup[1] = s.bytes;
}

// Bytes a satellite link adds to each packet that the port's counters do not carry.
uint64_t satellite_bytes(const ea_stats_ctx &c, uint64_t pkts, uint64_t bytes)
{
    // Applies to egress satellite members; other counts pass unchanged. The per-packet bytes are
    // taken off the count: 100 packets with 6400 bytes lose 400 at 4 bytes each and give 6000, or
    // lose 2200 at 22 bytes each and give 4200.
    if (!(c.qos_ifh & EGRESS_BIT) || !c.is_satellite || !pkts || !bytes)
        return bytes;
    uint64_t per_pkt = c.is_mim ? 22 : 4;
    // The division tests beforehand whether the product would exceed 64 bits, and if so the
    // largest value stands in for it.
    uint64_t tag = pkts > UINT64_MAX / per_pkt ? UINT64_MAX : pkts * per_pkt;
    return qos_ea_stats_since(bytes, tag);
}

// The allocations of one class entry during one call.
struct fill_call {
    // The entry belongs to the caller; the pointers below belong to this call until finalize hands
    // them to the entry or release frees them.
    class_stats *cs;
    const plwkr_pclass *pclass = nullptr; // the class's actions, for the WRED labels
    police_stats_st *plc = nullptr;
    q_stats_st *q = nullptr;
    red_profile_stats *wred = nullptr;
    uint32_t wred_n = 0;
    cac_stats_st *cac = nullptr;
    // Drop-slot rates of all members, gathered apart because the drop fills take only packets and
    // bytes from the slots. finalize adds the sum to the class's drop rate.
    uint64_t qdrop_rate = 0;
    // Curve count of the member before, -1 until a first member with curves has been read.
    int prev_wred = -1;
};

// Frees what the call allocated, including the class name, and clears the entry's pointers to it.
// The walker releases the strings and arrays of counted entries afterwards; a pointer left behind
// here would be freed twice after a successful clear.
void release(fill_call *f)
{
    free(f->plc);
    if (f->q) {
        free(f->q->QueueInstanceLength_val);
        free(f->q->QueueAverageLength_val);
        free(f->q);
    }
    for (uint32_t i = 0; f->wred && i < f->wred_n; i++) {
        free(f->wred[i].ProfileTitle);
        free(f->wred[i].REDLabel_val);
    }
    free(f->wred);
    free(f->cac);
    free(f->cs->ClassName);
    f->cs->ClassName = nullptr;
    f->cs->QueueStatsArray_len = f->cs->PoliceStatsArray_len = f->cs->WREDStatsArray_len = 0;
    f->cs->QueueStatsArray_val = nullptr;
    f->cs->PoliceStatsArray_val = nullptr;
    f->cs->WREDStatsArray_val = nullptr;
    f->cs->CACStats = nullptr;
}

// Members share one structure per class: the first one allocates it zeroed, and later ones get the
// same pointer and add to it.
template <typename T> T *once(T **p, size_t n = 1)
{
    if (!*p)
        *p = static_cast<T *>(calloc(n, sizeof(T)));
    return *p;
}

// The flag bit records which arrays exist. qos_ea_replay_class_bkup tests the same bits (0x1
// policer, 0x2 queue, 0x4 curves, 0x8 admission) to decide what to restore.
bool bkup_array(uint64_t **p, size_t n, uint8_t *flags, uint8_t bit)
{
    if (!*p)
        *p = static_cast<uint64_t *>(calloc(n, sizeof(uint64_t)));
    if (*p)
        *flags |= bit;
    return *p != nullptr;
}

// pinned_slot is a slot number plus one, so 0 means the walk adds up all slots in use.
bool is_aggregate(const ea_stats_ctx *first)
{
    return first->pinned_slot == 0;
}

// The policer slots of one member (clear mode: saves them).
qos_rc fill_police(fill_call *f, ea_stats_ctx &c, ea_stats_ctx *first, class_info *k,
                   uint32_t depth, const qos_stats_counter_slot *s, uint32_t *cur)
{
    uint32_t pt = police_type(k->police_flags);
    qos_ea_bkup_clear_counter *b = k->bkup_clear_counter;
    bool clear = c.clear_mode;
    bool since = c.since_clear && b;
    if (!once(&f->plc)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: calloc plc_stats failed", "fill_class_stats");
        return QOS_EA_ERR_NOMEM;
    }
    // The totals before this member are kept so that the parent can be given this member's growth
    // alone and not the earlier members' counts again.
    police_stats_st before = *f->plc;
    uint32_t i = *cur;
    if (clear) {
        if (!bkup_array(&b->bkup_plc_stats, 6, &b->bkup_flags, 0x1))
            return QOS_EA_ERR_NOMEM;
        // Three pairs in slot order: conform, exceed, violate. The reading branch below takes them
        // back at offsets 0, 2 and 4.
        for (int j = 0; j < 3; j++)
            save(b->bkup_plc_stats + 2 * j, s[i + j]);
    } else {
        const uint64_t *bp = since ? b->bkup_plc_stats : nullptr;
        counts cf = read(s[i], bp, since), ex = read(s[i + 1], bp ? bp + 2 : nullptr, since),
               vi = read(s[i + 2], bp ? bp + 4 : nullptr, since);
        add_counts(&f->plc->ConformPackets, &f->plc->ConformBytes, &f->plc->ConformRate, cf);
        add_counts(&f->plc->ExceedPackets, &f->plc->ExceedBytes, &f->plc->ExceedRate, ex);
        add_counts(&f->plc->ViolatePackets, &f->plc->ViolateBytes, &f->plc->ViolateRate, vi);
        if (pt == 1) { // single rate: violations are reported as exceeds
            add(&f->plc->ExceedPackets, f->plc->ViolatePackets);
            add(&f->plc->ExceedBytes, f->plc->ViolateBytes);
            f->plc->ExceedRate += f->plc->ViolateRate;
            // Zeroed so that the next member folds in only its own violations: exceed 5 and
            // violate 3 become 8 and 0, and a second member with the same counts makes 16 and 0.
            f->plc->ViolatePackets = f->plc->ViolateBytes = 0;
            f->plc->ViolateRate = 0;
        }
    }
    i += 3;
    if (!(k->police_flags & PF_PARENT_DROP)) {
        // The fourth policer slot is skipped even when it is not used as a parent-drop counter;
        // reading the next class would otherwise start one slot early.
        f->cs->CounterValidityBitmask |= 0x1000;
        *cur = i + 1;
        return QOS_EA_OK;
    }
    class_stats *p = depth > 0 ? first->depth_rec[depth - 1] : nullptr;
    police_stats_st *pp = p ? p->PoliceStatsArray_val : nullptr;
    if (!clear && (k->police_flags & PF_FEEDS_PARENT) && pp) {
        uint64_t gp = 0, gb = 0;
        uint32_t gr = 0;
        // The low two bits say which colours are passed up: 0 conform, 1 conform and exceed, 2 all
        // three, 3 none. In mode 1, conform growing from 10 to 25 and exceed from 4 to 6 adds 15 +
        // 2 = 17 to the parent's conform count. The drop switch in finalize uses the same bits for
        // the other side, what is dropped.
        uint32_t mode = k->police_flags & 3;
        auto grow = [&](uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1, uint32_t r0,
                        uint32_t r1) {
            gp += qos_ea_stats_since(a1, a0);
            gb += qos_ea_stats_since(b1, b0);
            gr += r1 - r0;
        };
        if (mode <= 2)
            grow(before.ConformPackets, f->plc->ConformPackets, before.ConformBytes,
                 f->plc->ConformBytes, before.ConformRate, f->plc->ConformRate);
        if (mode == 1 || mode == 2)
            grow(before.ExceedPackets, f->plc->ExceedPackets, before.ExceedBytes,
                 f->plc->ExceedBytes, before.ExceedRate, f->plc->ExceedRate);
        if (mode == 2)
            grow(before.ViolatePackets, f->plc->ViolatePackets, before.ViolateBytes,
                 f->plc->ViolateBytes, before.ViolateRate, f->plc->ViolateRate);
        add(&pp->ConformPackets, gp);
        add(&pp->ConformBytes, gb);
        pp->ConformRate += gr;
    }
    // The parent-drop pair is kept in the general match fields, which is possible because a class
    // with a policer does not use them for matched traffic.
    if (clear) {
        b->gen_match_pkts = s[i].packets;
        b->gen_match_bytes = s[i].bytes;
    } else {
        uint64_t bk[2] = {b ? b->gen_match_pkts : 0, b ? b->gen_match_bytes : 0};
        counts v = read(s[i], bk, since);
        add(&f->plc->ParentDropPackets, v.pkts);
        add(&f->plc->ParentDropBytes, v.bytes);
        add_rate(&f->cs->GeneralStats.TotalDropRate, v.rate);
        // finalize later adds this class's drops, parent drops included, to its ancestors. Taking
        // the same amount off the direct parent here balances that. A class that feeds its parent
        // instead books the amount on the parent's policer, as drop and exceed.
        if (p && !(k->police_flags & PF_FEEDS_PARENT)) {
            sub(&p->GeneralStats.TotalDropPackets, v.pkts);
            sub(&p->GeneralStats.TotalDropBytes, v.bytes);
            p->GeneralStats.TotalDropRate -= static_cast<uint32_t>(v.rate);
        } else if (pp) {
            add(&pp->DropPackets, v.pkts);
            add(&pp->DropBytes, v.bytes);
            add(&pp->ExceedPackets, v.pkts);
            add(&pp->ExceedBytes, v.bytes);
            add_rate(&pp->ExceedRate, v.rate);
            // The packets were counted as conforming at the parent and move to exceed, so conform
            // goes down by the same amount. For type 5 the parent's conform count is left alone.
            if (pt != 5) {
                sub(&pp->ConformPackets, v.pkts);
                sub(&pp->ConformBytes, v.bytes);
                pp->ConformRate -= static_cast<uint32_t>(v.rate);
            }
        }
    }
    *cur = i + 1;
    return QOS_EA_OK;
}

// One tail-drop slot (n = 0, or the first curve of a class whose first curve is the tail).
void fill_tail(fill_call *f, ea_stats_ctx &c, qos_ea_bkup_clear_counter *b,
               const qos_stats_counter_slot &s)
{
    // The tail pair takes the first half of bkup_q_stats; fill_queue keeps the transmit pair in
    // the second half and has made the array before this runs.
    if (c.clear_mode) {
        save(b->bkup_q_stats, s);
        return;
    }
    counts v = read(s, b ? b->bkup_q_stats : nullptr, c.since_clear && b);
    add(&f->q->TailDropPackets, v.pkts);
    add(&f->q->TailDropBytes, satellite_bytes(c, v.pkts, v.bytes));
}

// The (match type, value) pairs of curve i; nothing without the class's actions (a walk that
// names none).
qos_rc red_label(red_profile_stats *w, const class_info *k, uint32_t i, const plwkr_pclass *pclass)
{
    // An entry that already has labels is left as it is, so they are built once per curve.
    if (!pclass || w->REDLabel_val)
        return QOS_EA_OK;
    qos_ea_wred_type_value_array a{};
    qos_rc rc = qos_ea_wred_fill_wred_type_value_array(&a, k, i, pclass);
    // The temporary array is freed on failure too, since it may have been allocated before the
    // error arose.
    if (rc) {
        free(a.entries);
        return rc;
    }
    if (a.count) {
        w->REDLabel_val = static_cast<red_label_st *>(calloc(a.count, sizeof(red_label_st)));
        if (!w->REDLabel_val) {
            free(a.entries);
            return QOS_EA_ERR_NOMEM;
        }
        for (uint32_t j = 0; j < a.count; j++)
            w->REDLabel_val[j] = {a.entries[j].match_type, a.entries[j].value};
        w->REDLabel_len = a.count;
    }
    free(a.entries);
    return QOS_EA_OK;
}

// Reads one slot per curve and moves the cursor over all n, also over a first curve that is really
// the tail drop. With n = 3 and such a first curve, slot 0 goes to the tail counts, slots 1 and 2
// become entries 0 and 1, titled "WRED Curve 1" and "WRED Curve 2".
qos_rc fill_wred(fill_call *f, ea_stats_ctx &c, ea_stats_ctx *first, class_info *k, uint32_t n,
                 const qos_stats_counter_slot *s, uint32_t *cur)
{
    qos_ea_bkup_clear_counter *b = k->bkup_clear_counter;
    if (!once(&f->wred, n))
        return QOS_EA_ERR_NOMEM;
    f->wred_n = n;
    if (c.clear_mode && !bkup_array(&b->bkup_red_profile_stats, 2 * size_t(n), &b->bkup_flags, 0x4))
        return QOS_EA_ERR_NOMEM;
    // Curve i of each member is added to the same entry, so members of an aggregate must have the
    // same number of curves.
    if (is_aggregate(first) && f->prev_wred >= 0 && uint32_t(f->prev_wred) != n) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: wred profiles do not match %d vs %d",
                     "fill_class_stats", f->prev_wred, int(n));
        return QOS_EA_ERR_WRED_MISMATCH;
    }
    // In an aggregate the first member names the curves and the others only add counts.
    bool naming = f->prev_wred < 0 || !is_aggregate(first);
    f->prev_wred = int(n);
    bool tail_first = k->wred_type & CLASS_WRED_DEFAULT_CURVE;
    f->cs->WREDStatsArray_len = tail_first ? n - 1 : n;
    f->cs->WREDStatsArray_val = f->wred;
    // The curve entries already hold the sum over members, so the queue's random-drop total is
    // rebuilt from them for each member. Adding to the old total would count earlier members
    // twice.
    f->q->RandomDropPackets = f->q->RandomDropBytes = 0;
    uint32_t e = 0;
    for (uint32_t i = 0; i < n; i++, (*cur)++) {
        const qos_stats_counter_slot &slot = s[*cur];
        if (i == 0 && tail_first) {
            fill_tail(f, c, b, slot);
            continue;
        }
        red_profile_stats &w = f->wred[e++];
        if (naming && !w.ProfileTitle) {
            char title[30];
            if (i == 0)
                snprintf(title, sizeof title, "Default WRED Curve");
            else
                snprintf(title, sizeof title, "WRED Curve %u", i);
            w.ProfileTitle = strdup(title);
            if (!w.ProfileTitle)
                return QOS_EA_ERR_NOMEM;
            if (qos_rc rc = red_label(&w, k, i, f->pclass))
                return rc;
        }
        if (c.clear_mode) {
            // Indexed by curve number, not by entry number, so pair 0 stays unused when the first
            // curve is the tail drop. The replay after a restart fills the array by the same rule.
            save(b->bkup_red_profile_stats + 2 * i, slot);
            continue;
        }
        const uint64_t *bk = b ? b->bkup_red_profile_stats : nullptr;
        counts v = read(slot, bk ? bk + 2 * i : nullptr, c.since_clear && bk);
        add(&w.RandomDropPackets, v.pkts);
        add(&w.RandomDropBytes, satellite_bytes(c, v.pkts, v.bytes));
    }
    for (uint32_t j = 0; j < e; j++) {
        add(&f->q->RandomDropPackets, f->wred[j].RandomDropPackets);
        add(&f->q->RandomDropBytes, f->wred[j].RandomDropBytes);
    }
    f->cs->CounterValidityBitmask |= 0x5000000;
    return QOS_EA_OK;
}

// The bytes waiting in the class's queue, from the hardware; 0 or the wrapper's code.
qos_rc queue_depth(const class_info *k, uint32_t *depth_bytes)
{
    // Packed, so that the entry follows the 32-bit count without padding, as one request buffer.
    struct {
        uint32_t count;
        tsr_hal_qdepth_req_entry e;
    } __attribute__((packed)) req{};
    req.count = 1;
    const auto *nh = reinterpret_cast<const uint8_t *>(&k->node_handle);
    // The handle is copied bytewise in two pieces, from offsets 4 and 12, which avoids reading it
    // through pointers of another type or alignment.
    memcpy(req.e.node_handle_4, nh + 4, sizeof req.e.node_handle_4);
    memcpy(&req.e.node_handle_12, nh + 12, sizeof req.e.node_handle_12);
    req.e.all_ones = TSR_HAL_QDEPTH_ALL_ONES;
    req.e.qid = k->qid;
    uint8_t reply[tsr_hal_qdepth_reply_bytes(1)] = {};
    uint32_t rc = tsr_hal_wrapper_bulk_get_queue_depth(&req, sizeof req, reply, sizeof reply);
    if (rc)
        return rc;
    tsr_hal_qdepth_reply_hdr hdr;
    memcpy(&hdr, reply, sizeof hdr);
    // The wrapper's success covers only the call. The reply has its own status, and exactly one
    // entry must have come back before the depth behind the header is used.
    if (hdr.status != TSR_HAL_QDEPTH_STATUS_OK || hdr.count != 1)
        return QOS_EA_ERR_INVALID;
    memcpy(depth_bytes, reply + sizeof hdr, sizeof *depth_bytes);
    return QOS_EA_OK;
}

// Expects the cursor on the transmit slot; the drop slots follow it, one per curve or a single
// one. The queue's lengths are allocated before use because fills from several members add to
// them.
qos_rc fill_queue(fill_call *f, ea_stats_ctx &c, ea_stats_ctx *first, class_info *k,
                  const qos_stats_counter_slot *s, uint32_t *cur)
{
    qos_ea_bkup_clear_counter *b = k->bkup_clear_counter;
    f->cs->CounterValidityBitmask |= 0x10000000;
    if (!once(&f->q) || !once(&f->q->QueueInstanceLength_val) ||
        !once(&f->q->QueueAverageLength_val)) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: calloc (%u) q_stats failed ", "fill_class_stats",
                     unsigned(sizeof(q_stats_st)));
        return QOS_EA_ERR_NOMEM;
    }
    if (c.clear_mode && !bkup_array(&b->bkup_q_stats, 4, &b->bkup_flags, 0x2))
        return QOS_EA_ERR_NOMEM;
    f->q->QueueID = k->qid;
    f->q->QueueInstanceLength_len = f->q->QueueAverageLength_len = 1;
    f->q->QueueInstanceLength_val->unit = f->q->QueueAverageLength_val->unit = 2;
    if (!c.clear_mode) {
        // Read for reports only, as a clear keeps no depth. Each member is cut to whole kbytes
        // before adding: two members with 1500 bytes each give 1 + 1 = 2.
        uint32_t depth = 0;
        if (qos_rc rc = queue_depth(k, &depth)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: prm_get_queue_depth failed: %s ",
                         "fill_class_stats", cerr_strerror(rc));
            return rc;
        }
        // One depth is read: it stands for the instantaneous and the average length (kbytes).
        f->q->QueueInstanceLength_val->value += depth >> 10;
        f->q->QueueAverageLength_val->value += depth >> 10;
    }
    const qos_stats_counter_slot &tx = s[*cur];
    if (c.clear_mode) {
        save(b->bkup_q_stats + 2, tx);
    } else {
        counts v =
            read(tx, b ? b->bkup_q_stats + 2 : nullptr, c.since_clear && b && b->bkup_q_stats);
        // Transmitted packets below the saved value show that the hardware counter began again
        // after the clear. Only packets and bytes are zeroed; the rate is still reported.
        if (c.since_clear && b && b->bkup_q_stats && tx.packets < b->bkup_q_stats[2])
            v.pkts = v.bytes = 0; // counter restarted since the clear: nothing to report
        add(&f->q->ConformPackets, v.pkts);
        add(&f->q->ConformBytes, satellite_bytes(c, v.pkts, v.bytes));
        add_rate(&f->q->ConformRate, v.rate);
        f->q->ExceedPackets = f->q->ExceedBytes = 0;
        f->q->ExceedRate = 0;
    }
    (*cur)++;
    uint32_t n = wred_curves(k), d = n ? n : 1;
    // Summed before the drop fills run, while the cursor still points at the first drop slot.
    for (uint32_t j = 0; j < d; j++)
        f->qdrop_rate += s[*cur + j].rate;
    f->q->ForcedWREDStatsDisplay = 1;
    f->cs->CounterValidityBitmask |= 0x8048000;
    if (n == 0) {
        fill_tail(f, c, b, s[(*cur)++]);
        return QOS_EA_OK;
    }
    return fill_wred(f, c, first, k, n, s, cur);
}

// The cursor stands on the drop slot, and the slot before it holds the admitted traffic. For a
// class without a policer fill_member has already counted that slot as matched, and finalize adds
// the drops: 90 admitted and 10 dropped report 100 matched.
void fill_cac(fill_call *f, ea_stats_ctx &c, class_info *k, const qos_stats_counter_slot *s,
              uint32_t *cur)
{
    qos_ea_bkup_clear_counter *b = k->bkup_clear_counter;
    const qos_stats_counter_slot &drop = s[*cur], &admit = s[*cur - 1];
    if (c.clear_mode) {
        if (bkup_array(&b->bkup_cac_rej_stats, 4, &b->bkup_flags, 0x8)) {
            save(b->bkup_cac_rej_stats, drop);
            save(b->bkup_cac_rej_stats + 2, admit);
        }
    } else {
        const uint64_t *bk = b ? b->bkup_cac_rej_stats : nullptr;
        counts dv = read(drop, bk, c.since_clear && bk),
               av = read(admit, bk ? bk + 2 : nullptr, c.since_clear && bk);
        add_counts(&f->cac->DropPackets, &f->cac->DropBytes, &f->cac->DropRates, dv);
        add_counts(&f->cac->Admitpackets, &f->cac->AdmitBytes, &f->cac->AdmitRates, av);
    }
    (*cur)++;
}

void add_sums(gen_stats_st *g, const qos_stats_sums6 &s)
{
    add(&g->TransmitPackets, s.trans_pkts);
    add(&g->TransmitBytes, s.trans_bytes);
    add_rate(&g->TotalTransmitRate, s.trans_rate);
    add(&g->TotalDropPackets, s.drop_pkts);
    add(&g->TotalDropBytes, s.drop_bytes);
    add_rate(&g->TotalDropRate, s.drop_rate);
}

// Adds transmitted and dropped counts to what is already matched: 70 transmitted, 5 matched and 10
// dropped give 85. It runs after the sums from other interfaces were added to the totals.
void matched_from_totals(gen_stats_st *g)
{
    g->PrePolicyMatchedPackets = qos_ea_stats_plus(
        qos_ea_stats_plus(g->TransmitPackets, g->PrePolicyMatchedPackets), g->TotalDropPackets);
    g->PrePolicyMatchedBytes = qos_ea_stats_plus(
        qos_ea_stats_plus(g->TransmitBytes, g->PrePolicyMatchedBytes), g->TotalDropBytes);
    g->MatchDataRate = g->TotalTransmitRate + g->MatchDataRate + g->TotalDropRate;
}

// One member's share of the class.
qos_rc fill_member(fill_call *f, ea_stats_ctx &c, ea_stats_ctx *first, uint32_t slot,
                   uint32_t depth)
{
    class_info *k = c.class_cursor;
    // qos_ea_get_stats must have run for this slot: it makes the reply that is dereferenced here
    // and sets the cursor to the first class.
    const reply_msg &r = *qos_ea_reply_slot(slot);
    const qos_stats_counter_slot *s = r.slots;
    uint32_t cur = glob_stats_idx[slot];
    gen_stats_st *g = &f->cs->GeneralStats;
    // The reply holds 7000 slots: a class that would read past them is refused.
    if (cur > QOS_STATS_MAX_SLOTS || class_slots(k) > QOS_STATS_MAX_SLOTS - cur) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - slot cursor %u past the reply", cur);
        return QOS_EA_ERR_INVALID;
    }
    // Left in the context for the children, which are filled next: they find their parent at depth
    // - 1. The depth was checked to be at most 2 by the caller.
    c.depth_rec[depth] = f->cs;
    f->cs->CounterValidityBitmask |= 0x1;
    // Made at the first clear and reused by later ones, so the class keeps one backup whose values
    // are overwritten.
    if (c.clear_mode && !k->bkup_clear_counter) {
        k->bkup_clear_counter =
            static_cast<qos_ea_bkup_clear_counter *>(calloc(1, sizeof(qos_ea_bkup_clear_counter)));
        if (!k->bkup_clear_counter) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: calloc class_info->bkup_clear_counter failed",
                         "fill_class_stats");
            return QOS_EA_ERR_NOMEM;
        }
    }
    qos_ea_bkup_clear_counter *b = k->bkup_clear_counter;
    bool cac = k->police_flags & PF_CAC;
    qos_rc rc = QOS_EA_OK;
    if (police_type(k->police_flags)) {
        rc = fill_police(f, c, first, k, depth, s, &cur);
    } else if (is_leaf(k) || cac) {
        // A clear keeps the raw counter as the new zero point; a report subtracts it again if
        // counts since the clear are wanted.
        if (c.clear_mode) {
            b->gen_match_pkts = s[cur].packets;
            b->gen_match_bytes = s[cur].bytes;
        } else {
            uint64_t bk[2] = {b ? b->gen_match_pkts : 0, b ? b->gen_match_bytes : 0};
            counts v = read(s[cur], bk, c.since_clear && b);
            add_counts(&g->PrePolicyMatchedPackets, &g->PrePolicyMatchedBytes, &g->MatchDataRate,
                       v);
        }
        cur++;
    }
    if (rc)
        return rc;
    if (((k->class_flags2 & 0x2) && !is_leaf(k)) || cac) {
        if (!once(&f->cac))
            return QOS_EA_ERR_NOMEM;
    }
    if (k->class_flags2 & 0x1)
        f->cs->CACState = 3;
    else if (k->class_flags2 & 0x2)
        f->cs->CACState = is_leaf(k) ? 1 : 0;
    else if (k->class_flags2 & 0x4)
        f->cs->CACState = 2;
    // fill_cac also reads the slot before the cursor, so the cursor must have moved at least once.
    if (cac && cur > 0)
        fill_cac(f, c, k, s, &cur);
    if (has_queue(k))
        rc = fill_queue(f, c, first, k, s, &cur);
    if (rc)
        return rc;
    if (k->police_flags & PF_QSTATS)
        f->cs->CounterValidityBitmask &= ~uint64_t(0x3);
    if (!c.clear_mode) {
        // These sums belong to the whole interface. Added to top-level classes only, they are not
        // added again at the deeper levels.
        if (depth == 0)
            add_sums(g, r.svlan_sums);
        if (c.pwhe_agg_member) {
            add_sums(g, r.pwhe_sums);
            matched_from_totals(g);
        }
        // A class that defines a service fragment also reports the traffic of those who refer to
        // it: the sums in this reply plus the history kept in the port's record. In the history,
        // elements 0 and 1 are drops, while 2 and 3, and 4 and 5, are two transmit pairs.
        if (k->sfrag_info == 2 && k->walk_idx < QOS_STATS_MAX_CLASSES) {
            uint32_t w = k->walk_idx;
            const qos_stats_counter_slot &t = r.sfrag_trans[w], &d = r.sfrag_drop[w];
            add_sums(g, {t.packets, t.bytes, t.rate, d.packets, d.bytes, d.rate});
            if (c.sfrag_bsdb && c.sfrag_bsdb->sfrag_array) {
                const uint64_t *h = c.sfrag_bsdb->sfrag_array[w].history;
                add(&g->TransmitPackets, qos_ea_stats_plus(h[2], h[4]));
                add(&g->TransmitBytes, qos_ea_stats_plus(h[3], h[5]));
                add(&g->TotalDropPackets, h[0]);
                add(&g->TotalDropBytes, h[1]);
            } else {
                qos_ea_debug(QOS_EA_DBG_STATS,
                             "%s - Sfrag defined but no sfrag history stats "
                             "widx: %d",
                             int(w));
            }
            matched_from_totals(g);
        }
    } else {
        // Saved last, once all of the class's arrays hold their new values. On failure the caller
        // drops the backups of the interface.
        rc = qos_ea_chkpt_save_if_class_bkup(b, k, c.qos_ifh);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to save chkpoint data %s",
                         cerr_strerror(rc));
            return rc;
        }
    }
    // Written back only on success. All members step to the next class together, so the cursors
    // stay in line with the policy walk.
    c.classes_done++;
    c.class_cursor = qos_ea_class_tree_next(k);
    glob_stats_idx[slot] = cur;
    return QOS_EA_OK;
}

// Report-mode totals of the class once every member is in, and its share of its ancestors.
void finalize(fill_call *f, ea_stats_ctx *first, class_info *k, uint32_t depth)
{
    class_stats *cs = f->cs;
    gen_stats_st *g = &cs->GeneralStats;
    uint32_t pt = police_type(k->police_flags);
    police_stats_st *plc = f->plc;
    if (pt && plc) {
        // A policed leaf has no match counter of its own, so its matched traffic is the sum of the
        // three colours. An inner class gets its share from its children instead.
        if (is_leaf(k)) {
            add(&g->PrePolicyMatchedPackets,
                qos_ea_stats_plus(qos_ea_stats_plus(plc->ConformPackets, plc->ExceedPackets),
                                  plc->ViolatePackets));
            add(&g->PrePolicyMatchedBytes,
                qos_ea_stats_plus(qos_ea_stats_plus(plc->ConformBytes, plc->ExceedBytes),
                                  plc->ViolateBytes));
            g->MatchDataRate += plc->ConformRate + plc->ExceedRate + plc->ViolateRate;
        }
        // Chooses the colours that count as dropped. With conform 100, exceed 20 and violate 5:
        // value 1 drops 5, value 0 drops 25, value 3 drops all 125, and value 2 adds nothing.
        switch (k->police_flags & 3) {
        case 1:
            plc->DropPackets = plc->ViolatePackets;
            plc->DropBytes = plc->ViolateBytes;
            g->TotalDropRate += plc->ViolateRate;
            break;
        case 0:
            plc->DropPackets = qos_ea_stats_plus(plc->ExceedPackets, plc->ViolatePackets);
            plc->DropBytes = qos_ea_stats_plus(plc->ExceedBytes, plc->ViolateBytes);
            g->TotalDropRate += plc->ExceedRate + plc->ViolateRate;
            break;
        case 3:
            plc->DropPackets = qos_ea_stats_plus(
                qos_ea_stats_plus(plc->ConformPackets, plc->ExceedPackets), plc->ViolatePackets);
            plc->DropBytes = qos_ea_stats_plus(
                qos_ea_stats_plus(plc->ConformBytes, plc->ExceedBytes), plc->ViolateBytes);
            g->TotalDropRate += plc->ConformRate + plc->ExceedRate + plc->ViolateRate;
            break;
        default:
            break;
        }
        g->TotalDropPackets = qos_ea_stats_plus(plc->ParentDropPackets, plc->DropPackets);
        g->TotalDropBytes = qos_ea_stats_plus(plc->ParentDropBytes, plc->DropBytes);
        // Type 5 has no policer to report. Its structure only carried the parent drops, which are
        // in the totals by now, so it is freed and both pointers are nulled to keep release and
        // the entry off it.
        if (pt == 5) {
            free(plc);
            f->plc = plc = nullptr;
        } else {
            cs->PoliceStatsArray_len = 1;
            cs->PoliceStatsArray_val = plc;
        }
    }
    if ((k->police_flags & PF_CAC) && f->cac) {
        add(&g->PrePolicyMatchedPackets, f->cac->DropPackets);
        add(&g->PrePolicyMatchedBytes, f->cac->DropBytes);
        g->MatchDataRate += f->cac->DropRates;
        add(&g->TotalDropPackets, f->cac->DropPackets);
        add(&g->TotalDropBytes, f->cac->DropBytes);
        g->TotalDropRate += f->cac->DropRates;
    }
    cs->CACStats = f->cac;
    q_stats_st *q = f->q;
    if (q) {
        add(&g->TransmitPackets, qos_ea_stats_plus(q->ConformPackets, q->ExceedPackets));
        add(&g->TransmitBytes, qos_ea_stats_plus(q->ConformBytes, q->ExceedBytes));
        g->TotalTransmitRate += q->ConformRate + q->ExceedRate;
        add(&g->TotalDropPackets,
            qos_ea_stats_plus(qos_ea_stats_plus(q->TailDropPackets, q->RandomDropPackets),
                              q->MaxThresholdPackets));
        add(&g->TotalDropBytes,
            qos_ea_stats_plus(qos_ea_stats_plus(q->TailDropBytes, q->RandomDropBytes),
                              q->MaxThresholdBytes));
        g->TotalDropRate += static_cast<uint32_t>(f->qdrop_rate);
        // With several policies the matched count is replaced by transmitted plus dropped traffic,
        // not added to.
        if (first->multi_policy) {
            g->PrePolicyMatchedPackets = qos_ea_stats_plus(g->TransmitPackets, g->TotalDropPackets);
            g->PrePolicyMatchedBytes = qos_ea_stats_plus(g->TransmitBytes, g->TotalDropBytes);
            g->MatchDataRate = g->TotalTransmitRate + g->TotalDropRate;
        }
        cs->QueueStatsArray_len = 1;
        cs->QueueStatsArray_val = q;
    }
    // Adds the class's totals to each ancestor entry, which has been finalized already. At depth 2
    // that is entries 0 and 1; a top-level class has none.
    for (uint32_t d = 0; d < depth; d++) {
        class_stats *a = first->depth_rec[d];
        if (!a)
            continue;
        gen_stats_st *ag = &a->GeneralStats;
        add(&ag->PrePolicyMatchedPackets, g->PrePolicyMatchedPackets);
        add(&ag->PrePolicyMatchedBytes, g->PrePolicyMatchedBytes);
        ag->MatchDataRate += g->MatchDataRate;
        add(&ag->TransmitPackets, g->TransmitPackets);
        add(&ag->TransmitBytes, g->TransmitBytes);
        ag->TotalTransmitRate += g->TotalTransmitRate;
        add(&ag->TotalDropPackets, g->TotalDropPackets);
        add(&ag->TotalDropBytes, g->TotalDropBytes);
        ag->TotalDropRate += g->TotalDropRate;
        if (!q)
            continue;
        // An ancestor with curves takes both the tail and the random drops of the child's queue in
        // its first curve entry.
        if (a->WREDStatsArray_len && a->WREDStatsArray_val) {
            add(&a->WREDStatsArray_val[0].RandomDropPackets,
                qos_ea_stats_plus(q->TailDropPackets, q->RandomDropPackets));
            add(&a->WREDStatsArray_val[0].RandomDropBytes,
                qos_ea_stats_plus(q->TailDropBytes, q->RandomDropBytes));
        }
        if (q_stats_st *aq = a->QueueStatsArray_val) {
            add(&aq->ConformPackets, q->ConformPackets);
            add(&aq->ConformBytes, q->ConformBytes);
            aq->ConformRate += q->ConformRate;
            add(&aq->RandomDropPackets, q->RandomDropPackets);
            add(&aq->RandomDropBytes, q->RandomDropBytes);
        }
    }
    if (k->police_flags & PF_QSTATS)
        return;
    if (cs->PoliceStatsArray_val) {
        // Set once more from the policer alone, after the ancestors received their share. plc is
        // not null here, as the array pointer just tested is the same pointer.
        g->TotalDropPackets = qos_ea_stats_plus(plc->ParentDropPackets, plc->DropPackets);
        g->TotalDropBytes = qos_ea_stats_plus(plc->ParentDropBytes, plc->DropBytes);
        return;
    }
    cs->CounterValidityBitmask |= 0x2;
}

} // namespace

// Clears the backups of an interface after a failed clear (qos_ea_stats_clear.cpp).
qos_rc qos_ea_clean_up_bkup_ctr(uint64_t qos_ifh, qos_rc failure);

// Zeroing nulls each cursor, so the list is empty until a slot is set up again. The member handles
// are kept unless asked for, and the replies and their cursors are not touched.
void qos_ea_stats_slots_reset(bool members)
{
    memset(ea_stats_ctx_arr, 0, sizeof ea_stats_ctx_arr);
    if (members)
        memset(glob_mbr_ifh_arr, 0, sizeof glob_mbr_ifh_arr);
}

// `rec` must not be null. The call also ends the list behind its slot, so slots must be set up in
// rising order: setting up slot 0 after slot 1 would cut slot 1 off again.
void qos_ea_stats_ctx_init(uint32_t slot, const if_qos *rec, uint32_t clear_mode,
                           uint32_t since_clear)
{
    if (slot >= QOS_EA_STATS_SLOTS)
        return;
    ea_stats_ctx &c = ea_stats_ctx_arr[slot];
    c = ea_stats_ctx{};
    c.class_cursor = static_cast<class_info *>(rec->class_list.qhead);
    c.num_classes = rec->num_classes;
    c.chip = rec->chip;
    c.qos_ifh = rec->qos_ifh;
    c.clear_mode = clear_mode;
    // A clear works on raw counters, so the wish for counts since the last clear is dropped.
    c.since_clear = clear_mode ? 0 : since_clear;
    if (rec->intf_flags & IF_QOS_INTF_SATELLITE) {
        c.is_satellite = 1;
        c.is_mim = (rec->intf_flags & IF_QOS_INTF_MIM) ? 1 : 0;
    }
    if (slot + 1 < QOS_EA_STATS_SLOTS)
        ea_stats_ctx_arr[slot + 1].class_cursor = nullptr;
}

// Visits a class before its children and the children before its next sibling. For a class A with
// children B and C, followed by D, the order is A, B, C, D. From a last child it climbs until some
// ancestor has a sibling, and it returns null at the end of the tree.
class_info *qos_ea_class_tree_next(const class_info *ci)
{
    if (!ci)
        return nullptr;
    if (ci->child.qhead)
        return static_cast<class_info *>(ci->child.qhead);
    for (const class_info *c = ci; c; c = c->parent)
        if (c->link)
            return c->link;
    return nullptr;
}

uint32_t qos_ea_stats_get_num_rate_stats(const if_qos *rec)
{
    uint32_t n = 0;
    if (!rec)
        return 0;
    for (class_info *k = static_cast<class_info *>(rec->class_list.qhead); k;
         k = qos_ea_class_tree_next(k))
        n += class_slots(k);
    qos_ea_debug(QOS_EA_DBG_STATS, "%s - if_qos: %p ifh: %x ul_ifh: %x policy: %s num_rate: %u",
                 static_cast<const void *>(rec), rec->ifh, rec->ul_ifh, rec->policy_name, n);
    return n;
}

// Must run for a slot before its classes are filled. The handler's return code and the status
// inside the reply are checked separately: the first is handed on as it is, a bad status becomes
// 2, and a null record gives 22.
qos_rc qos_ea_get_stats(const if_qos *rec, uint32_t slot, uint32_t read_hw)
{
    if (!rec) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  bad ifqos pointer\n");
        return 22;
    }
    if (slot >= QOS_EA_STATS_SLOTS)
        return QOS_EA_ERR_INVALID;
    uint32_t n = qos_ea_stats_get_num_rate_stats(rec);
    qos_stats_get_dc req{};
    req.head.req_code = QOS_STATS_REQ_GET;
    req.qos_ifh = rec->qos_ifh;
    req.read_hw = read_hw;
    // Rewound before the read, so that the first class filled afterwards starts at the first
    // counter of the reply.
    glob_stats_idx[slot] = 0;
    reply_msg *reply = qos_ea_reply_slot(slot);
    if (reply == nullptr)
        return QOS_EA_ERR_NOMEM;
    uint32_t rc = tallyra_main_handler(&req, reply);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s -  qos stats get msg send failed, policy %s num_rate_stats %d\n",
                     rec->policy_name, int(n));
        return rc;
    }
    uint32_t status = reply->status;
    if (status != QOS_STATS_STATUS_OK) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s -  qos stats get failed, policy %s, err %d\n",
                     rec->policy_name, int(status));
        return 2;
    }
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s -  qos stats get success, policy %s\n", rec->policy_name);
    return QOS_EA_OK;
}

// Fills one entry from all slots in use, or from one slot when the context is pinned. `stack` may
// be null, which gives an empty class name and no curve labels. On success in report mode the
// entry owns the allocations; after a failure or a clear nothing allocated here remains in it.
qos_rc qos_ea_fill_class_stats(const stats_walk_ctx *, const walk_stack_entry *stack,
                               uint32_t depth, ea_stats_ctx *ctx, class_stats *entry)
{
    if (!entry) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Error NULL class bag passed \n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (!ctx) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Error NULL stats ctx passed \n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    const walk_stack_entry *at = stack ? &stack[depth] : nullptr;
    const char *name = at && at->cmap ? plwkr_cmap_get_name(at->cmap, 0) : nullptr;
    entry->ClassName = strdup(name ? name : "");
    if (!entry->ClassName)
        return QOS_EA_ERR_NOMEM;
    entry->system_added_default_class =
        at && at->actions && plwkr_pclass_is_implicit_default(at->actions, 0) ? 1 : 0;
    entry->CounterValidityBitmask |= 0x100000;
    if (!(ctx->qos_ifh & EGRESS_BIT))
        entry->CounterValidityBitmask |= 0x2000;
    entry->GeneralStats.TotalDropPackets = entry->GeneralStats.TotalDropBytes = 0;
    entry->GeneralStats.TotalDropRate = 0;
    fill_call f;
    f.cs = entry;
    f.pclass = at ? at->actions : nullptr;
    ea_stats_ctx *first = ctx;
    // A pinned context names a single slot: pinned_slot 3 reads slot 2 and stops. Otherwise the
    // range is the whole array, cut short by the first null cursor.
    uint32_t slot = first->pinned_slot ? first->pinned_slot - 1 : 0;
    uint32_t last = first->pinned_slot ? first->pinned_slot - 1 : QOS_EA_STATS_SLOTS - 1;
    qos_rc rc = QOS_EA_OK;
    if (!first->class_cursor) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: No bundle members found", __func__);
        rc = QOS_EA_ERR_NO_BUNDLE_MEMBERS;
    } else if (depth > 2) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Error depth pass is %d", __func__, int(depth));
        rc = QOS_EA_ERR_INVALID;
    }
    // Taken before the loop, because fill_member moves the first member's cursor to the next class
    // and finalize needs the class just filled.
    class_info *k = first->class_cursor;
    // Contexts follow `ctx` in the slot array; a pinned walk uses the one context it was given.
    for (uint32_t i = 0; rc == QOS_EA_OK && slot <= last; i++, slot++) {
        ea_stats_ctx &c = first->pinned_slot ? *first : ctx[i];
        if (!c.class_cursor)
            break;
        rc = fill_member(&f, c, first, slot, depth);
        // A member that fails during a clear loses all the backups of its interface, not only this
        // class's. The original error is still returned; a failed clean-up is merely logged.
        if (rc && c.clear_mode) {
            c.clear_aborted = 1;
            if (qos_ea_clean_up_bkup_ctr(c.qos_ifh, rc) != QOS_EA_OK)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to clean the resouce duing clear %s",
                             cerr_strerror(rc));
        }
        if (first->pinned_slot)
            break;
    }
    // In clear mode the entry is scratch space: the result lies in the backups, so its arrays are
    // freed even on success.
    if (rc || first->clear_mode) {
        release(&f);
        return rc;
    }
    finalize(&f, first, k, depth);
    return QOS_EA_OK;
}

namespace
{

struct walk_state {
    const stats_walk_ctx *wctx;
    ea_stats_ctx *ctx;
    class_stats *entries;
    uint32_t capacity;
    uint32_t done;
};

uint32_t walk_class(const walk_stack_entry *stack, uint32_t depth, void *arg)
{
    auto *w = static_cast<walk_state *>(arg);
    // Guards the entry array against a walk that visits more classes than were counted.
    if (w->done >= w->capacity)
        return QOS_EA_ERR_INVALID;
    qos_rc rc = qos_ea_fill_class_stats(w->wctx, stack, depth, w->ctx, &w->entries[w->done]);
    // Moves on success only, so a failed entry is left out of the length; qos_ea_fill_class_stats
    // has already freed its contents.
    if (rc == QOS_EA_OK)
        w->done++;
    return rc;
}

} // namespace

// The result starts as null and 0 and stays so in clear mode or when the walk fails. After success
// the caller owns the bag and releases it with free. The slots must be set up and read beforehand;
// a null `ctx` makes the first class fail.
qos_rc qos_ea_stats_walk_classes(void *policy_handle, const stats_walk_ctx *wctx, ea_stats_ctx *ctx,
                                 uint8_t **bag, uint32_t *len)
{
    *bag = nullptr;
    *len = 0;
    uint32_t total = plwkr_pmap_get_total_num_classes2(policy_handle, 0);
    if (total == 0 || total > PLWKR_MAX_CLASSES)
        return QOS_EA_ERR_INVALID;
    qos_stats rec{};
    const char *pname = plwkr_pmap_get_name(policy_handle);
    rec.PolicyName = strdup(pname ? pname : "");
    walk_state w{wctx, ctx, static_cast<class_stats *>(calloc(total, sizeof(class_stats))), total,
                 0};
    rec.class_stats_val = w.entries;
    if (!w.entries || !rec.PolicyName) {
        bag_free_indirections(&rec, &qos_stats_bag);
        return QOS_EA_ERR_NOMEM;
    }
    uint32_t rc = plwkr_policy_map_do_for_all_classes2(policy_handle, nullptr, walk_class, nullptr,
                                                       nullptr, &w, 0);
    // Set before the release below, on failure too, so that the entries filled before the error
    // are counted.
    rec.class_stats_len = w.done;
    if (rc == 0 && !(ctx && ctx->clear_mode))
        rc = bag_encode(bag, len, &rec, &qos_stats_bag);
    bag_free_indirections(&rec, &qos_stats_bag);
    return rc;
}

// Adds the queue counters of a referring interface to the fragment's history, all its classes into
// the one element. It reads through slot 0, so a reply held there is overwritten and its cursor
// rewound. On a failed read the history is unchanged.
void qos_ea_stats_collection_sfrag_referred(const if_qos *rec, bsdb_sfrag_elem *elem)
{
    if (!rec || !elem) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: subif_ifqos is NULL", __func__);
        return;
    }
    qos_rc rc = qos_ea_get_stats(rec, 0, qos_ea_get_engine_type() != 3 ? 1 : 0);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - %s: Get stats failed if_qos:%p\n", __func__,
                     static_cast<const void *>(rec));
        return;
    }
    const qos_stats_counter_slot *s = qos_ea_reply_slot(0)->slots;
    uint32_t cur = 0;
    for (class_info *k = static_cast<class_info *>(rec->class_list.qhead); k;
         k = qos_ea_class_tree_next(k)) {
        uint32_t n = class_slots(k);
        if (cur + n > QOS_STATS_MAX_SLOTS)
            break;
        if (has_queue(k)) {
            // The drop slots end the class's range and the transmit slot lies just before them.
            // For a class at cursor 0 with 8 slots and three curves, q = 0 + 8 - 1 - 3 = 4: slots
            // 0 to 3 are the policer, 4 is transmit and 5 to 7 are drops.
            uint32_t q = cur + n - 1 - (wred_curves(k) ? wred_curves(k) : 1); // transmit slot
            add(&elem->history[2], s[q].packets);
            add(&elem->history[3], s[q].bytes);
            for (uint32_t d = q + 1; d < cur + n; d++) {
                add(&elem->history[0], s[d].packets);
                add(&elem->history[1], s[d].bytes);
            }
        }
        cur += n;
    }
    qos_ea_debug(QOS_EA_DBG_STATS, "%s - Exit with rc %d", int(rc));
}
