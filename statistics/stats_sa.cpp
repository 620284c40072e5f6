/*
 * Keeps accounting services by id and gives each a slot in four parallel arrays holding its report
 * descriptors and counters. tallyra_add_statid attaches a class, creating the service if needed;
 * tallyra_remove_class detaches it and, given a report, retires the service with its last user. In
 * between, init_service_acct_loop_vars tracks the parent's slot, process_match_police_stats or
 * process_queue_stats chooses an item's target slots, and update_service_acct_stats books the
 * counters there. qos_statd_init must come first. Growth moves the arrays, so services and items
 * hold slot indexes, not pointers.
 */
#include "statistics/stats_sa.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "common/bitlist.h"
#include "platform/qos_engine/qos_engine.h"
#include "statistics/stats_bitlist.h"
#include "statistics/tallyra_debug.h"

// The arrays in use, indexed by statsd_msg_buffer_idx. A pointer into them is good only until the
// next insert, which may grow and replace them. num_slots is 0 before qos_statd_init and after
// qos_statd_shutdown.
statd_slots qos_statd;
// Inserts and resizes are counted when they are attempted, so failed ones are included.
uint32_t qos_statd_num_inserts, qos_statd_num_removes, qos_statd_num_resize;

static std::map<uint32_t, service_acct *> *qos_statd_avl_tree;

// ---- Slot numbers: the library's bit-list, or the agent's in the direct-call form ---------
#ifdef TALLYRA_DIRECT
static bitlist *statsd_msg_buffer_bitlist;

// This function and the wrappers after it have twins in the other branch of the #ifdef. The store
// relies only on what both share: 0 or an error code from init and grow, and a negative slot when
// none is free. A change to one side usually needs the same change on the other.
static int slots_init(uint32_t n)
{
    statsd_msg_buffer_bitlist = bitlist_alloc(n, 0);
    return statsd_msg_buffer_bitlist ? 0 : 12;
}
static void slots_destroy()
{
    bitlist_destroy(statsd_msg_buffer_bitlist);
    statsd_msg_buffer_bitlist = nullptr;
}
static int64_t slot_take()
{
    return bitlist_get_next(statsd_msg_buffer_bitlist);
}
static void slot_release(uint32_t i)
{
    bitlist_free_bit(statsd_msg_buffer_bitlist, (int32_t)i);
}
static int slots_grow()
{
    // The address of the pointer is passed so that the list may be replaced as it grows. The step
    // has to match the one grow_slots adds to the arrays, or the list could hand out an index past
    // their end.
    return (int)bitlist_expand(&statsd_msg_buffer_bitlist, STATD_SLOT_STEP);
}
static uint32_t slots_in_use()
{
    const bitlist *bl = statsd_msg_buffer_bitlist;
    // An upper bound for walking the slots, not a count of them: with slots 0 and 5 in use the
    // result is 6. The gaps are slots whose id is 0.
    return bl && bl->used ? (uint32_t)bl->highest_used + 1 : 0;
}
void qos_statd_bitlist_summary(uint32_t words[7])
{
    const bitlist *bl = statsd_msg_buffer_bitlist;
    uint32_t v[7] = {bl->num_words,
                     bl->num_bits,
                     bl->used,
                     bl->cursor_word,
                     bl->cursor_bit,
                     (uint32_t)bl->highest_used,
                     (uint32_t)bl->lowest_free};
    memcpy(words, v, sizeof v);
}
#else
static stats_bitlist statsd_msg_buffer_bitlist_store;
static stats_bitlist *statsd_msg_buffer_bitlist = &statsd_msg_buffer_bitlist_store;

static int slots_init(uint32_t n)
{
    return bitlist_init(statsd_msg_buffer_bitlist, n);
}
static void slots_destroy()
{
    bitlist_destroy(statsd_msg_buffer_bitlist);
}
static int64_t slot_take()
{
    return bitlist_get_next(statsd_msg_buffer_bitlist);
}
static void slot_release(uint32_t i)
{
    bitlist_free_bit(statsd_msg_buffer_bitlist, i);
}
static int slots_grow()
{
    return bitlist_expand(&statsd_msg_buffer_bitlist);
}
static uint32_t slots_in_use()
{
    const stats_bitlist *bl = statsd_msg_buffer_bitlist;
    return bl->used_count ? bl->highest_used + 1 : 0;
}
void qos_statd_bitlist_summary(uint32_t words[7])
{
    // Copies the first 28 bytes of the list as they lie in memory, so the seven summary words must
    // stay at the head of stats_bitlist, in this order.
    memcpy(words, statsd_msg_buffer_bitlist, 7 * sizeof(uint32_t));
}
#endif

static std::map<uint32_t, service_acct *> &sa_tree()
{
    // The map is made on first use and then kept; shutdown only empties it. Being a std::map, it
    // is walked in ascending order of service id.
    if (!qos_statd_avl_tree)
        qos_statd_avl_tree = new std::map<uint32_t, service_acct *>();
    return *qos_statd_avl_tree;
}

// ---- Slot arrays --------------------------------------------------------------------------

static void free_slot_arrays(statd_slots *s)
{
    // Works on a partly allocated set, since free accepts null, and the reset afterwards makes a
    // second call harmless.
    free(s->stats_type_td_arr);
    free(s->stats_block_td_arr);
    free(s->stats_accounting_arr);
    free(s->cumm_stats_accounting_arr);
    *s = statd_slots{};
}

static int alloc_slot_arrays(statd_slots *s, uint32_t n)
{
    s->stats_type_td_arr = static_cast<stats_type_td *>(calloc(n, sizeof(stats_type_td)));
    s->stats_block_td_arr = static_cast<stats_block_td *>(calloc(n, sizeof(stats_block_td)));
    s->stats_accounting_arr =
        static_cast<service_acct_data *>(calloc(n, sizeof(service_acct_data)));
    s->cumm_stats_accounting_arr =
        static_cast<service_acct_data *>(calloc(n, sizeof(service_acct_data)));
    // Set before the allocations are checked, but a failure resets the whole struct, so the caller
    // never sees a size without arrays.
    s->num_slots = n;
    if (!s->stats_type_td_arr || !s->stats_block_td_arr || !s->stats_accounting_arr ||
        !s->cumm_stats_accounting_arr) {
        free_slot_arrays(s);
        return 12;
    }
    return 0;
}

// Points slot i's descriptors at each other and at its data entry.
static void link_slot(statd_slots *s, uint32_t i)
{
    // Both pointers are addresses inside this particular set of arrays, so they must be set again
    // whenever the contents are copied to another set.
    s->stats_type_td_arr[i].block = &s->stats_block_td_arr[i];
    s->stats_block_td_arr[i].data = &s->stats_accounting_arr[i];
}

int qos_statd_init()
{
    // Everything is built in a local set and published only when the arrays and the bit-list both
    // exist. Call this at start or after qos_statd_shutdown: it frees neither earlier arrays nor
    // services still in the tree.
    statd_slots s{};
    if (alloc_slot_arrays(&s, STATD_SLOT_STEP))
        return 12;
    if (slots_init(STATD_SLOT_STEP)) {
        free_slot_arrays(&s);
        return 12;
    }
    sa_tree().clear();
    qos_statd = s;
    qos_statd_num_inserts = qos_statd_num_removes = qos_statd_num_resize = 0;
    return 0;
}

void qos_statd_shutdown()
{
    // Frees the user entries and services, but does not touch the classes that point to them, so
    // those pointers must not be used after a shutdown.
    for (auto &[id, sa] : sa_tree()) {
        (void)id;
        while (sa->users) {
            service_acct_user *u = sa->users;
            sa->users = u->next;
            free(u);
        }
        free(sa);
    }
    sa_tree().clear();
    // Ends any pull, so arrays retired by a growth are freed too.
    qos_statd_pull_end();
    free_slot_arrays(&qos_statd);
    slots_destroy();
}

uint32_t qos_statd_slot_count()
{
    return slots_in_use();
}

// Arrays replaced by a growth while the collector still reads the old ones: freed when the
// pull that holds them has ended.
static statd_slots retired_slots;
// A flag, not a count: the first qos_statd_pull_end ends the pull, however many times it was
// begun.
static int pull_outstanding;

void qos_statd_pull_begin()
{
    pull_outstanding = 1;
}

void qos_statd_pull_end()
{
    pull_outstanding = 0;
    free_slot_arrays(&retired_slots);
}

// Grows the slot arrays and the bit-list by one step, keeping every slot's contents.
static int grow_slots()
{
    qos_statd_num_resize++;
    TDBG(TALLYRA_ERR, "%s - Resizing internal stats buffers/bitlist");
    statd_slots grown{};
    uint32_t old_n = qos_statd.num_slots;
    // The arrays are allocated before the bit-list grows. If either step fails, the old arrays and
    // list still match; in the reverse order, a failed allocation would leave a list that offers
    // slots the arrays lack.
    if (alloc_slot_arrays(&grown, old_n + STATD_SLOT_STEP))
        return 12;
    int rc = slots_grow();
    if (rc) {
        free_slot_arrays(&grown);
        return rc;
    }
    memcpy(grown.stats_type_td_arr, qos_statd.stats_type_td_arr, old_n * sizeof(stats_type_td));
    memcpy(grown.stats_block_td_arr, qos_statd.stats_block_td_arr, old_n * sizeof(stats_block_td));
    memcpy(grown.stats_accounting_arr, qos_statd.stats_accounting_arr,
           old_n * sizeof(service_acct_data));
    memcpy(grown.cumm_stats_accounting_arr, qos_statd.cumm_stats_accounting_arr,
           old_n * sizeof(service_acct_data));
    // The copied descriptors still point into the old arrays and would dangle once those are
    // freed. A slot that was never used has a null block and is left so; a slot in use or since
    // released is linked again.
    for (uint32_t i = 0; i < old_n; i++)
        if (qos_statd.stats_type_td_arr[i].block)
            link_slot(&grown, i);
    if (pull_outstanding) {
        free_slot_arrays(&retired_slots);
        retired_slots = qos_statd;
    } else {
        free_slot_arrays(&qos_statd);
    }
    qos_statd = grown;
    return 0;
}

// ---- Store --------------------------------------------------------------------------------

service_acct *qos_util_search_statd(uint32_t serv_acct_id)
{
    auto it = sa_tree().find(serv_acct_id);
    return it == sa_tree().end() ? nullptr : it->second;
}

// Gives the service a slot, fills in its descriptors and enters it in the tree. The id must not be
// in the tree yet; tallyra_add_statid searches first. Returns 0 on success; on failure the service
// is not in the tree and still belongs to the caller.
int qos_util_insert_statd(service_acct *sa)
{
    if (!qos_statd.num_slots)
        return 12;
    qos_statd_num_inserts++;
    int64_t slot = slot_take();
    // No free slot: grow once and try again.
    if (slot < 0) {
        int rc = grow_slots();
        if (rc)
            return rc;
        slot = slot_take();
        if (slot < 0)
            return 12;
    }
    sa->statsd_msg_buffer_idx = (uint32_t)slot;
    // Taken only now, because a growth just above would have replaced the array.
    stats_type_td *td = &qos_statd.stats_type_td_arr[slot];
    link_slot(&qos_statd, (uint32_t)slot);
    td->stats_type = STATS_TYPE_SERVICE_ACCT;
    td->id_type = ID_TYPE_SERVICE;
    td->id = sa->serv_acct_id;
    td->one = 1;
    td->hundred = 100;
    qos_statd.stats_block_td_arr[slot].block_type = BLOCK_TYPE_SERVICE_ACCT;
    qos_statd.stats_block_td_arr[slot].count = 1;
    qos_statd.stats_accounting_arr[slot] = service_acct_data{};
    qos_statd.cumm_stats_accounting_arr[slot] = service_acct_data{};
    sa_tree()[sa->serv_acct_id] = sa;
    return 0;
}

// Takes the service out of the tree and releases its slot, copying the totals to the report if
// there is one. The service itself is not freed; both callers do that next. A report must arrive
// with block and block->data already linked, as alloc_reports does.
void qos_util_remove_service_acct(service_acct *sa, sa_report *report)
{
    uint32_t slot = sa->statsd_msg_buffer_idx;
    qos_statd_num_removes++;
    sa_tree().erase(sa->serv_acct_id);
    // The slot's contents stay readable after the release, since no slot is taken again before
    // they have been copied and cleared below.
    slot_release(slot);
    if (report) {
        const service_acct_data &d = qos_statd.stats_accounting_arr[slot];
        report->stats_type = STATS_TYPE_SERVICE_ACCT;
        report->id_type = ID_TYPE_SERVICE;
        report->id = qos_statd.stats_type_td_arr[slot].id;
        report->one = 1;
        report->hundred = 100;
        report->block->block_type = BLOCK_TYPE_SERVICE_ACCT;
        report->block->count = 1;
        memcpy(report->block->data, &d, sizeof d);
        TDBG(TALLYRA_EV, "%s - Removing service 0x%08X", report->id);
    }
    // An id of 0 marks the slot as empty for whoever walks the arrays. The descriptors keep their
    // links to each other.
    qos_statd.stats_type_td_arr[slot].id = 0;
    qos_statd.stats_accounting_arr[slot] = service_acct_data{};
    qos_statd.cumm_stats_accounting_arr[slot] = service_acct_data{};
}

uint32_t qos_util_num_statd()
{
    return (uint32_t)sa_tree().size();
}

void qos_util_walk_statd(void (*fn)(service_acct *sa, void *user), void *user)
{
    // The callback must not insert into or remove from the tree in a way that erases the current
    // entry, as the loop still needs it to reach the next one.
    for (auto &[id, sa] : sa_tree()) {
        (void)id;
        fn(sa, user);
    }
}

// Writes the same header as a real final report, with zero counters, and does not need the service
// to exist. The block and data pointers must already be linked.
void qos_stats_empty_report(sa_report *report, uint32_t id)
{
    report->stats_type = STATS_TYPE_SERVICE_ACCT;
    report->id_type = ID_TYPE_SERVICE;
    report->id = id;
    report->one = 1;
    report->hundred = 100;
    report->block->block_type = BLOCK_TYPE_SERVICE_ACCT;
    report->block->count = 1;
    memset(report->block->data, 0, sizeof(service_acct_data));
}

// ---- Classes ------------------------------------------------------------------------------

// Appends a new user {rec, 1}; null when memory runs out.
static service_acct_user *append_user(service_acct *sa, ifh_main *rec)
{
    auto *u = static_cast<service_acct_user *>(calloc(1, sizeof(service_acct_user)));
    if (!u)
        return nullptr;
    u->rec = rec;
    u->count = 1;
    // New users go to the tail, because tallyra_add_statid looks only there for a record that has
    // already joined.
    u->prev = sa->users_tail;
    if (sa->users_tail)
        sa->users_tail->next = u;
    else
        sa->users = u;
    sa->users_tail = u;
    // Counts user entries, that is, the distinct services of the record, not its classes.
    rec->num_service_class++;
    return u;
}

// Only relinks the neighbours and the list ends; the caller frees the entry.
static void unlink_user(service_acct *sa, service_acct_user *u)
{
    if (u->prev)
        u->prev->next = u->next;
    else
        sa->users = u->next;
    if (u->next)
        u->next->prev = u->prev;
    else
        sa->users_tail = u->prev;
}

// Attaches a class to the service with this id, creating the service at first use. For a record
// whose classes name ids 5, 5 and 9, service 5 gets one user with count 2, service 9 one user with
// count 1, and num_service_class becomes 2. Sets cls->sa_user but leaves it to the caller to store
// the result in cls->service_acct. Returns null when memory runs out.
service_acct *tallyra_add_statid(ifh_main *rec, uint32_t serv_acct_id, stats_classinfo *cls)
{
    service_acct *sa = qos_util_search_statd(serv_acct_id);
    if (sa) {
        // A record's classes join their services in one run while it is created, so a record
        // that is already a user of sa was the last to join it.
        service_acct_user *u = sa->users_tail;
        if (u && u->rec == rec)
            u->count++;
        else if (!(u = append_user(sa, rec)))
            return nullptr;
        cls->sa_user = u;
        return sa;
    }
    sa = static_cast<service_acct *>(calloc(1, sizeof(service_acct)));
    if (!sa)
        return nullptr;
    // Needed before the insert, which uses it as the tree key and as the id in the descriptor.
    sa->serv_acct_id = serv_acct_id;
    if (qos_util_insert_statd(sa)) {
        free(sa);
        return nullptr;
    }
    // Without a user entry nothing would ever detach from the new service, so the insert is
    // undone.
    if (!(cls->sa_user = append_user(sa, rec))) {
        qos_util_remove_service_acct(sa, nullptr);
        free(sa);
        return nullptr;
    }
    return sa;
}

// Drops one class's hold on its service. With two classes of a record on one service, the first
// call lowers the count from 2 to 1 and the second frees the user entry. Only when a report is
// given and no user is left is the service itself removed. With a null report it stays in the tree
// with its slot and totals, and a later class with the same id picks it up again.
void tallyra_remove_class(uint64_t qos_ifh, stats_classinfo *cls, sa_report *report)
{
    service_acct *sa = cls->service_acct;
    if (!sa)
        return;
    service_acct_user *u = cls->sa_user;
    // Cleared before anything else, so a second call for the same class returns at once and cannot
    // lower the count twice.
    cls->service_acct = nullptr;
    cls->sa_user = nullptr;
    if (!u || u->rec->qos_ifh != qos_ifh)
        return;
    if (--u->count == 0) {
        unlink_user(sa, u);
        if (u->rec->num_service_class)
            u->rec->num_service_class--;
        free(u);
    }
    if (report && !sa->users) {
        TDBG(TALLYRA_EV, "%s - Remove service acct 0x%x", sa->serv_acct_id);
        qos_util_remove_service_acct(sa, report);
        free(sa);
    }
}

// ---- Per-counter accounting ---------------------------------------------------------------

static int32_t own_slot(const stats_classinfo *cls)
{
    // The value -1 means no slot; valid_slot later rejects it.
    return cls->service_acct ? (int32_t)cls->service_acct->statsd_msg_buffer_idx : -1;
}

// Policer type of a class for accounting: 1 to 3 from bits 2-3, 5 for the four-counter policer
// alone, 0 none (a two-counter policer counts as none here).
static uint32_t sa_policer_type(uint16_t police_flags)
{
    // Bits 2-3 take precedence: with 0x0C set the result is 3, whatever POLICE_FLAG_4 says.
    uint32_t p = (police_flags >> 2) & 0x3;
    if (p == 0 && (police_flags & POLICE_FLAG_4))
        p = 5;
    return p;
}

// Prepares the loop state for one class. The same sa_loop_vars must be passed for all classes of a
// record in order, parents before children, because the nested classes rely on what the class at
// depth 0 left in it.
void init_service_acct_loop_vars(const stats_classinfo *cls, sa_loop_vars *v, sa_item *first)
{
    if (first)
        first->statsd_msg_buffer_idx = first->parent_statsd_msg_buffer_idx = -1;
    // Restarts the parent slot at the top level and where the walk climbs back: for depths 0, 1,
    // 2, 1 this happens at the first and the fourth class. Going deeper or staying level keeps the
    // earlier values.
    if (cls->depth == 0 || cls->depth < v->prev_depth) {
        v->need_parent = 0;
        v->parent_idx = own_slot(cls);
    }
    if (cls->depth == 0 && cls->service_acct) {
        // The children feed this service's slot too when the class counts none of its traffic
        // itself: its queue counters belong to a queue further down, or it has neither a
        // policer nor a match counter (whatever queue counters it has).
        bool queue_not_leaf =
            (cls->police_flags & POLICE_FLAG_QSTATS) && !(cls->node_flags & NODE_FLAG_QLEAF);
        bool no_police_no_match =
            sa_policer_type(cls->police_flags) == 0 && !(cls->node_flags & NODE_FLAG_LEAF);
        v->need_parent = queue_not_leaf || no_police_no_match;
    }
    v->prev_depth = cls->depth;
    TDBG(TALLYRA_RATE, "%s - need_to_update_parent:%d parent_statsd_msg_buffer_idx:%u",
         v->need_parent, (unsigned)v->parent_idx);
}

// Chooses where counter i of a class is booked: its own slot, the parent's, both or neither, with
// -1 for none. Of the types set here, 2 makes update_service_acct_stats subtract, while 0 and 1
// add.
void process_match_police_stats(const stats_classinfo *cls, const sa_loop_vars *v, sa_item *item,
                                uint32_t i)
{
    int32_t own = own_slot(cls);
    uint32_t p = sa_policer_type(cls->police_flags);
    item->stat_type = 0;
    if (cls->police_flags & POLICE_FLAG_QSTATS) {
        item->statsd_msg_buffer_idx = -1;
        return;
    }
    item->statsd_msg_buffer_idx = own;
    item->parent_statsd_msg_buffer_idx = (v->need_parent && cls->depth) ? v->parent_idx : -1;
    // The class shares its parent's service and the parent already counts this traffic itself, for
    // example both with slot 7 and need_parent 0. Booking it again would double the total, so
    // neither slot is used.
    if (cls->depth && own == v->parent_idx && !v->need_parent) {
        item->statsd_msg_buffer_idx = -1;
        return;
    }
    if (p == 0)
        return;
    if (p == 5) {
        // Of the first four counters only number 0 is booked; 1 to 3 are left out of both slots.
        if (i >= 1 && i <= 3)
            item->statsd_msg_buffer_idx = item->parent_statsd_msg_buffer_idx = -1;
        return;
    }
    uint32_t m = cls->police_flags & 0x3;
    // Counter 0 goes to the class and the parent, counters 1 and 2 to the parent alone, and later
    // ones nowhere.
    if (m == 0) {
        if (i == 0)
            item->stat_type = 1;
        else if (i <= 2)
            item->statsd_msg_buffer_idx = -1;
        else
            item->statsd_msg_buffer_idx = item->parent_statsd_msg_buffer_idx = -1;
    } else if (m == 1 || m == 2) {
        // Counters 0 to 2 are booked for class and parent, later ones nowhere. The test below then
        // takes counter 2 away from the class's own slot for two policer types, while the parent
        // still receives it.
        if (i <= 2)
            item->stat_type = 1;
        else
            item->statsd_msg_buffer_idx = item->parent_statsd_msg_buffer_idx = -1;
        if (m == 1 && (p == 2 || p == 3) && i == 2)
            item->statsd_msg_buffer_idx = -1;
    } else {
        // Nothing is booked for the class itself; the counter is subtracted from the parent's
        // slot, if there is one.
        item->statsd_msg_buffer_idx = -1;
        item->stat_type = 2;
    }
}

// The caller picks the type: 3 and 4 have their hardware bytes adjusted in
// update_service_acct_stats, and 4 is subtracted there instead of added. The parent's slot is used
// only for a nested class whose top class asked for it.
void process_queue_stats(const stats_classinfo *cls, const sa_loop_vars *v, sa_item *item,
                         uint8_t type)
{
    item->stat_type = type;
    item->statsd_msg_buffer_idx = own_slot(cls);
    item->parent_statsd_msg_buffer_idx = (cls->depth && v->need_parent) ? v->parent_idx : -1;
}

static bool valid_slot(int32_t idx)
{
    return idx >= 0 && (uint32_t)idx < qos_statd.num_slots;
}

static void add_pair(service_acct_data *d, bool egress, uint64_t bytes, uint64_t pkts,
                     bool subtract)
{
    uint64_t &b = egress ? d->out_bytes : d->in_bytes;
    uint64_t &p = egress ? d->out_pkts : d->in_pkts;
    if (!subtract) {
        b += bytes;
        p += pkts;
    } else if (b >= bytes && p >= pkts) {
        b -= bytes;
        p -= pkts;
    }
}

// Books the hardware counters in full plus the growth of the shadow counters since the item's
// stamp. With a stamp of 1000 bytes and 10 packets, shadow 1500 and 14, and hardware 200 and 2, it
// books 700 bytes and 6 packets and moves the stamp to 1500 and 14.
void update_service_acct_stats(ifh_main *rec, sa_item *item, uint32_t, uint64_t sh_bytes,
                               uint64_t sh_pkts, uint64_t hw_bytes, uint64_t hw_pkts)
{
    int32_t own = item->statsd_msg_buffer_idx, parent = item->parent_statsd_msg_buffer_idx;
    // An item without any slot returns before the stamps are touched, so they keep their old
    // values.
    if (!valid_slot(own) && !valid_slot(parent))
        return;
    bool egress = ifh_egress(rec->qos_ifh);
    // Only the hardware bytes are adjusted here; the shadow difference is added as it is.
    if (item->stat_type == 3 || item->stat_type == 4)
        hw_bytes = qos_ea_engine_adjust_IPG_bytes(hw_pkts, hw_bytes, 0, egress);
    uint64_t db = hw_bytes, dp = hw_pkts;
    // If either shadow value has fallen below its stamp, the unsigned difference would wrap, so
    // only the hardware part is booked.
    bool ahead = sh_bytes >= item->byte_stamp && sh_pkts >= item->pkt_stamp;
    if (ahead) {
        db += sh_bytes - item->byte_stamp;
        dp += sh_pkts - item->pkt_stamp;
    }
    bool subtract = item->stat_type == 2 || item->stat_type == 4;
    // Subtracting types take effect only on engine type 2. On others nothing is booked, yet the
    // stamps below can still advance.
    if (!subtract || qos_ea_get_engine_type() == 2) {
        if (valid_slot(own))
            add_pair(&qos_statd.stats_accounting_arr[own], egress, db, dp, subtract);
        // When class and parent share one slot, the amount must go in once.
        if (valid_slot(parent) && parent != own)
            add_pair(&qos_statd.stats_accounting_arr[parent], egress, db, dp, subtract);
    }
    if (sh_bytes > item->byte_stamp && sh_pkts > item->pkt_stamp) {
        item->byte_stamp = sh_bytes;
        item->pkt_stamp = sh_pkts;
    }
}

void dump_stats_helper(const ifh_main *rec)
{
    // Without the trace level or the helper array there is nothing to print. Slot numbers are
    // printed unsigned, so an item without a slot shows 4294967295 instead of -1.
    if (!tallyra_event_type[TALLYRA_RATE].enabled || !rec->stats_helper)
        return;
    for (uint32_t i = 0; i < rec->num_rate_stats; i++) {
        const sa_item *it = &rec->stats_helper[i];
        TDBG(TALLYRA_RATE,
             "%s - stat_type: %u statsd_msg_buffer_idx: %u parent_statsd_msg_buffer_idx: "
             "%ubyte_stamp: %llu "
             "pkt_stamp: %llu\n",
             it->stat_type, (unsigned)it->statsd_msg_buffer_idx,
             (unsigned)it->parent_statsd_msg_buffer_idx, (unsigned long long)it->byte_stamp,
             (unsigned long long)it->pkt_stamp);
    }
}
