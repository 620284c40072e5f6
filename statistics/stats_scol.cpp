// Statistics collector interface: registration, pulls, sub-interface accounting, final push.
#include "statistics/stats_scol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/evm/heap_trim.h"
#include "platform/ifh/ifh.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/scol/scol.h"
#include "statistics/stats_read.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_debug.h"

struct subif_acct_entry {
    uint32_t ifh;
    uint32_t time;
    int64_t xmit_pkts;
    int64_t xmit_bytes;
    int64_t drop_pkts;
    uint8_t flags; // bit 0 layer 2, bit 1 deleted
};
enum : uint8_t { SUBIF_L2 = 0x1, SUBIF_DELETED = 0x2 };

struct subif_l3_data {
    uint8_t pad0[16];
    uint64_t xmit_pkts;
    uint64_t xmit_bytes;
    uint8_t pad1[32];
    uint32_t drop_pkts;
    uint8_t pad2[88];
    uint32_t time;
};
static_assert(sizeof(subif_l3_data) == 160);
static_assert(offsetof(subif_l3_data, drop_pkts) == 64);
static_assert(offsetof(subif_l3_data, time) == 156);

struct subif_l2_data {
    uint8_t pad0[16];
    uint64_t xmit_pkts;
    uint64_t xmit_bytes;
    uint8_t pad1[16];
    uint32_t drop_pkts;
    uint8_t pad2[8];
    uint32_t time;
};
static_assert(sizeof(subif_l2_data) == 64);
static_assert(offsetof(subif_l2_data, drop_pkts) == 48);
static_assert(offsetof(subif_l2_data, time) == 60);

static scol_conn *qos_ea_stats_conn;
static scol_handle *qos_ea_stats_cb_handle, *qos_ea_subif_stats_cb_handle;
static qos_stats_hash *subif_hash;
// The sub-interface entries, and the hash's own entries for them, come from pools: made by the
// rate thread while an attach allocates around them, and kept until the collector's next pull
// after their removal, one block each kept the freed pages around it resident.
static chunk_t *subif_pool;
constexpr uint32_t SUBIF_POOL_BLOCK = 256; // entries per block

// Entries of deleted sub-interfaces until the collector's next periodic pull reports them, in
// ifh order. They leave the hash and its pools at the delete: a detach of everything empties the
// hash (which gives its buckets' pages back) and the pools' blocks then, not 30 s later.
// Most have counted nothing since the last pull: such an entry is held in 12 bytes (the ifh, its
// time and flags); one with counts refers to them in a side list.
class gone_list
{
  public:
    size_t size() const { return ids_.size(); }
    // Adds a deleted entry (an ifh is not in the list twice: a delete comes from the hash).
    void add(const subif_acct_entry &e)
    {
        auto it = at(e.ifh);
        gone_id id{e.ifh, e.time, 0, e.flags};
        it = ids_.insert(it, id);
        store_counts(&*it, e);
    }
    // Takes ifh's entry out into *e; false when it is not here.
    bool take(uint32_t ifh, subif_acct_entry *e)
    {
        auto it = at(ifh);
        if (it == ids_.end() || it->ifh != ifh)
            return false;
        *e = entry(*it);
        ids_.erase(it);
        return true;
    }
    // Calls f(entry) on ifh's entry and keeps what f left in it; false when it is not here.
    template <typename F> bool update(uint32_t ifh, F f)
    {
        auto it = at(ifh);
        if (it == ids_.end() || it->ifh != ifh)
            return false;
        subif_acct_entry e = entry(*it);
        f(&e);
        it->time = e.time;
        store_counts(&*it, e);
        return true;
    }
    // Calls f(entry) on each entry, in ifh order, then forgets them all.
    template <typename F> void drain(F f)
    {
        for (const gone_id &id : ids_) {
            subif_acct_entry e = entry(id);
            f(&e);
        }
        clear();
    }
    void clear()
    {
        std::vector<gone_id>().swap(ids_);
        std::vector<gone_counts>().swap(counts_);
    }

  private:
    struct gone_id {
        uint32_t ifh;
        uint32_t time;
        uint32_t counts : 24; // 1 + its place in counts_, or 0: counted nothing
        uint32_t flags : 8;
    };
    static_assert(sizeof(gone_id) == 12);
    struct gone_counts {
        int64_t xmit_pkts, xmit_bytes, drop_pkts;
    };
    std::vector<gone_id>::iterator at(uint32_t ifh)
    {
        return std::lower_bound(ids_.begin(), ids_.end(), ifh,
                                [](const gone_id &g, uint32_t key) { return g.ifh < key; });
    }
    subif_acct_entry entry(const gone_id &id) const
    {
        subif_acct_entry e{};
        e.ifh = id.ifh;
        e.time = id.time;
        e.flags = uint8_t(id.flags);
        if (id.counts) {
            const gone_counts &c = counts_[id.counts - 1];
            e.xmit_pkts = c.xmit_pkts;
            e.xmit_bytes = c.xmit_bytes;
            e.drop_pkts = c.drop_pkts;
        }
        return e;
    }
    // A taken entry leaves its counts' place unused until the list is drained: taking back is
    // rare (a sub-interface attached again before the pull), and the list lives 30 s at most.
    void store_counts(gone_id *id, const subif_acct_entry &e)
    {
        gone_counts c{e.xmit_pkts, e.xmit_bytes, e.drop_pkts};
        if (id->counts) {
            counts_[id->counts - 1] = c;
        } else if (c.xmit_pkts || c.xmit_bytes || c.drop_pkts) {
            counts_.push_back(c);
            id->counts = uint32_t(counts_.size()) & 0xffffff;
        }
    }
    std::vector<gone_id> ids_;
    std::vector<gone_counts> counts_;
};
static gone_list subif_gone;

// Buffer of the last periodic sub-interface pull, owned until its free handler ran.
struct subif_reply {
    void *buffer;
    uint32_t count;
};
static subif_reply periodic_subif;

// Collector callbacks may arrive outside the request loop (the direct-call form always, the
// message form through the control socket): they take the statistics mutex like a request.
struct pull_lock {
    int rc;
    pull_lock() : rc(qos_stats_request_lock("collector")) {}
    ~pull_lock()
    {
        if (rc == 0)
            qos_stats_request_unlock();
    }
};

static uint32_t qos_subif_hash_calculate(const void *key, uint16_t len)
{
    return qos_stats_hash_calculate(key, len) & 0xffff;
}

static int statd_id_compare(const void *a, const void *b, uint16_t)
{
    return memcmp(a, b, 4);
}

static void statd_id_copy(void *dst, const void *src, uint16_t)
{
    memcpy(dst, src, 4);
}

// ---- Sub-interface accounting -------------------------------------------------------------

uint32_t qos_ea_statsd_get_time()
{
    return scol_get_time();
}

static uint64_t delta(uint64_t now, uint64_t stamp)
{
    return now > stamp ? now - stamp : 0;
}

// The entry of ifh in the hash, or a deleted one taken back into it (counted on, it is still
// reported and dropped at the next pull, as when it stayed in the hash); null when neither.
static subif_acct_entry *live_entry(uint32_t ifh)
{
    void *data = nullptr;
    qos_stats_hash_search(subif_hash, &ifh, 4, &data);
    subif_acct_entry gone;
    if (data || !subif_gone.take(ifh, &gone))
        return static_cast<subif_acct_entry *>(data);
    auto *e = static_cast<subif_acct_entry *>(chunk_malloc(subif_pool));
    if (e) {
        *e = gone;
        if (!qos_stats_hash_insert(subif_hash, &e->ifh, 4, e))
            return e;
        chunk_free(subif_pool, e);
    }
    subif_gone.add(gone); // still reported at the next pull
    return nullptr;
}

void qos_ea_subif_account_stats(uint32_t ifh, subif_stats *s, int restamp, uint32_t time)
{
    if (!ifh || !s)
        return;
    if (restamp) {
        s->xmit_pkts_stamp = s->xmit_pkts;
        s->xmit_bytes_stamp = s->xmit_bytes;
        s->drop_pkts_stamp = s->drop_pkts;
        s->drop_bytes_stamp = s->drop_bytes;
        return;
    }
    subif_acct_entry *e = live_entry(ifh);
    if (!e) {
        if (!subif_hash)
            return;
        e = static_cast<subif_acct_entry *>(chunk_malloc(subif_pool));
        if (!e) {
            TDBG(TALLYRA_ERR, "%s - ifh_entry alloc failure");
            return;
        }
        e->ifh = ifh;
        if (platform_ifhandle_is_l2(ifh))
            e->flags |= SUBIF_L2;
        TDBG(TALLYRA_EV, "%s - Create new ifh_entry for ifh %#x", ifh);
        if (qos_stats_hash_insert(subif_hash, &e->ifh, 4, e)) {
            TDBG(TALLYRA_ERR, "%s - hash insert fail");
            chunk_free(subif_pool, e);
            return;
        }
    }
    uint64_t tp = delta(s->xmit_pkts, s->xmit_pkts_stamp),
             tb = delta(s->xmit_bytes, s->xmit_bytes_stamp);
    uint64_t dp = delta(s->drop_pkts, s->drop_pkts_stamp),
             db = delta(s->drop_bytes, s->drop_bytes_stamp);
    s->xmit_pkts_stamp = s->xmit_pkts;
    s->xmit_bytes_stamp = s->xmit_bytes;
    s->drop_pkts_stamp = s->drop_pkts;
    s->drop_bytes_stamp = s->drop_bytes;
    if (qos_ea_get_engine_type() == 2) {
        tp = tp > dp ? tp - dp : 0;
        tb = tb > db ? tb - db : 0;
    }
    e->xmit_pkts += (int64_t)tp;
    e->xmit_bytes += (int64_t)tb - 4 * (int64_t)tp;
    e->drop_pkts += (int64_t)dp;
    e->time = time;
    TDBG(TALLYRA_EV, "%s - EXIT total xmit %lli/%lli, drop pkts %lli, time %d",
         (long long)e->xmit_pkts, (long long)e->xmit_bytes, (long long)e->drop_pkts, (int)time);
}

void qos_ea_subif_stats_notify_delete(uint32_t ifh)
{
    void *data = nullptr;
    qos_stats_hash_remove(subif_hash, &ifh, 4, &data);
    if (!data)
        return;
    auto *e = static_cast<subif_acct_entry *>(data);
    e->flags |= SUBIF_DELETED;
    subif_gone.add(*e);
    chunk_free(subif_pool, e);
}

static uint64_t nonneg(int64_t v)
{
    return v < 0 ? 0 : (uint64_t)v;
}

// Fills one data record from an entry and starts the entry again from 0 (negative counts stay).
static void report_entry(subif_acct_entry *e, stats_type_td *td, stats_block_td *block,
                         subif_l2_data *l2, subif_l3_data *l3)
{
    if (e->flags & SUBIF_L2) {
        *l2 = subif_l2_data{};
        l2->xmit_pkts = nonneg(e->xmit_pkts);
        l2->xmit_bytes = nonneg(e->xmit_bytes);
        l2->drop_pkts = (uint32_t)nonneg(e->drop_pkts);
        l2->time = e->time;
        *block = stats_block_td{11, 1, l2};
        td->stats_type = 6;
    } else {
        *l3 = subif_l3_data{};
        l3->xmit_pkts = nonneg(e->xmit_pkts);
        l3->xmit_bytes = nonneg(e->xmit_bytes);
        l3->drop_pkts = (uint32_t)nonneg(e->drop_pkts);
        l3->time = e->time;
        *block = stats_block_td{3, 1, l3};
        td->stats_type = 2;
    }
    td->id_type = 1;
    td->id = e->ifh;
    td->one = 1;
    td->hundred = 100;
    td->block = block;
    if (e->xmit_pkts > 0)
        e->xmit_pkts = 0;
    if (e->xmit_bytes > 0)
        e->xmit_bytes = 0;
    if (e->drop_pkts > 0)
        e->drop_pkts = 0;
}

// ---- Service-accounting pulls -------------------------------------------------------------

static bool valid_td(const stats_type_td *td)
{
    return td->stats_type == STATS_TYPE_SERVICE_ACCT && td->id_type == ID_TYPE_SERVICE && td->id &&
           td->block && td->block->block_type == BLOCK_TYPE_SERVICE_ACCT;
}

static void add_into(service_acct_data *sum, const service_acct_data &d)
{
    sum->in_bytes += d.in_bytes;
    sum->in_pkts += d.in_pkts;
    sum->out_bytes += d.out_bytes;
    sum->out_pkts += d.out_pkts;
}

static void qos_ea_stats_periodic_free_hdlr(void *)
{
    pull_lock lock;
    uint32_t n = qos_statd_slot_count();
    TDBG(TALLYRA_EV, "%s - Periodic Pull, Clear  items:%d size:%d", (int)n,
         (int)qos_statd.num_slots);
    for (uint32_t i = 0; i < n && i < qos_statd.num_slots; i++)
        qos_statd.stats_accounting_arr[i] = service_acct_data{};
    qos_statd_pull_end();
}

static int qos_ea_stats_periodic_hdlr(void *, uint32_t, uint32_t *status, uint32_t *count,
                                      stats_type_td **tds, scol_free_fn *free_handler, void **extra)
{
    pull_lock lock;
    *status = 0;
    uint32_t n = qos_statd_slot_count();
    TDBG(TALLYRA_EV, "%s - Periodic Pull, highest bit:%d", (int)n - 1);
    *count = n;
    *tds = qos_statd.stats_type_td_arr;
    *extra = qos_statd.stats_type_td_arr;
    *free_handler = qos_ea_stats_periodic_free_hdlr;
    for (uint32_t i = 0; i < n && i < qos_statd.num_slots; i++)
        if (valid_td(&qos_statd.stats_type_td_arr[i]))
            add_into(&qos_statd.cumm_stats_accounting_arr[i], qos_statd.stats_accounting_arr[i]);
    qos_statd_pull_begin();
    return 0;
}

// Slots handed to the last on-demand pull: every one is cleared by its free handler, so that
// no count is reported twice.
static std::vector<uint32_t> on_demand_slots;

static void qos_ea_stats_on_demand_free_hdlr(void *)
{
    pull_lock lock;
    for (uint32_t slot : on_demand_slots) {
        if (slot >= qos_statd.num_slots)
            continue;
        service_acct_data &d = qos_statd.stats_accounting_arr[slot];
        TDBG(TALLYRA_EV, "%s - On demand Pull, Clear bytes %llu  pkts %llu  id %u",
             (unsigned long long)d.out_bytes, (unsigned long long)d.out_pkts,
             qos_statd.stats_type_td_arr[slot].id);
        d = service_acct_data{};
    }
    on_demand_slots.clear();
}

static int qos_ea_stats_request_hdlr(void *, uint32_t options, uint32_t *status, uint32_t count,
                                     stats_type_td *requests, scol_free_fn *free_handler,
                                     void **result)
{
    TDBG(TALLYRA_EV, "%s - On demand Pull, highest bit:%d count %d in_options %d",
         (int)qos_statd_slot_count() - 1, (int)count, (int)options);
    if (tallyra_direct_form) {
        TDBG(TALLYRA_EV, "%s - Statsd request handler");
        return 0;
    }
    if (options & 1)
        return 0;
    pull_lock lock;
    *status = 0;
    on_demand_slots.clear();
    for (uint32_t i = 0; i < count; i++) {
        stats_type_td *req = &requests[i];
        if (!req->id)
            continue;
        service_acct *sa = qos_util_search_statd(req->id);
        if (!sa) {
            TDBG(TALLYRA_ERR, "%s -  SRG_SO id = %u, not found ", req->id);
            continue;
        }
        uint32_t slot = sa->statsd_msg_buffer_idx;
        stats_type_td *td = &qos_statd.stats_type_td_arr[slot];
        if (!valid_td(td) || td->id != req->id) {
            *free_handler = nullptr;
            *result = nullptr;
            continue;
        }
        *free_handler = qos_ea_stats_on_demand_free_hdlr;
        *result = td;
        on_demand_slots.push_back(slot);
        req->block = td->block;
        req->one = 1;
        req->hundred = 100;
        for (service_acct_user *u = sa->users; u; u = u->next) {
            ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(u->rec->qos_ifh);
            if (rec != u->rec) {
                TDBG(TALLYRA_EV, "%s - couldn't find ifh_main for ifh 0x%llx\n",
                     (unsigned long long)u->rec->qos_ifh);
                return (int)QOS_EA_ERR_INVALID;
            }
            qos_stats_fill_stats_on_srg_so(rec, 1, 0);
        }
        add_into(&qos_statd.cumm_stats_accounting_arr[slot], qos_statd.stats_accounting_arr[slot]);
    }
    TDBG(TALLYRA_EV, "%s - Statsd request handler");
    return 0;
}

// ---- Sub-interface pulls ------------------------------------------------------------------

struct subif_iter {
    stats_type_td *tds;
    stats_block_td *blocks;
    subif_l2_data *l2;
    subif_l3_data *l3;
    uint32_t size, current;
};

static int qos_subif_iterate(void *data, uint16_t, const void *, void *user)
{
    auto *it = static_cast<subif_iter *>(user);
    auto *e = static_cast<subif_acct_entry *>(data);
    if (!it)
        return 0;
    if (it->current >= it->size || !e) {
        TDBG(TALLYRA_ERR, "%s - current %d >= size %d", (int)it->current, (int)it->size);
        return 0;
    }
    uint32_t k = it->current++;
    report_entry(e, &it->tds[k], &it->blocks[k], &it->l2[k], &it->l3[k]);
    if (e->flags & SUBIF_DELETED) {
        void *gone = nullptr;
        if (qos_stats_hash_remove(subif_hash, &e->ifh, 4, &gone) || !gone)
            TDBG(TALLYRA_ERR, "%s - qos_stats_hash_remove failed for ifh %#x", e->ifh);
        if (gone)
            chunk_free(subif_pool, gone);
    }
    return 0;
}

// Reports the deleted sub-interfaces' entries after the hash's and forgets them.
static void report_gone(subif_iter *it)
{
    subif_gone.drain([it](subif_acct_entry *e) {
        if (it->current >= it->size)
            return;
        uint32_t k = it->current++;
        report_entry(e, &it->tds[k], &it->blocks[k], &it->l2[k], &it->l3[k]);
    });
}

static void qos_ea_subif_stats_periodic_free_hdlr(void *)
{
    free(periodic_subif.buffer);
    periodic_subif = subif_reply{};
}

// One allocation for n descriptors, blocks, layer-2 and layer-3 records.
static void *alloc_subif_buffer(uint32_t n, subif_iter *it)
{
    size_t bytes = (size_t)n * (sizeof(stats_type_td) + sizeof(stats_block_td) +
                                sizeof(subif_l2_data) + sizeof(subif_l3_data));
    auto *buf = static_cast<uint8_t *>(calloc(1, bytes ? bytes : 1));
    if (!buf)
        return nullptr;
    it->tds = reinterpret_cast<stats_type_td *>(buf);
    it->blocks = reinterpret_cast<stats_block_td *>(it->tds + n);
    it->l2 = reinterpret_cast<subif_l2_data *>(it->blocks + n);
    it->l3 = reinterpret_cast<subif_l3_data *>(it->l2 + n);
    it->size = n;
    it->current = 0;
    return buf;
}

static int qos_ea_subif_stats_periodic_hdlr(void *, uint32_t options, uint32_t *status,
                                            uint32_t *count, stats_type_td **tds,
                                            scol_free_fn *free_handler, void **extra)
{
    pull_lock lock;
    TDBG(TALLYRA_EV, "%s - ENTER, in_options %#x", options);
    *status = 0;
    *count = 0;
    *extra = nullptr;
    uint32_t n = qos_stats_hash_num_entries(subif_hash) + uint32_t(subif_gone.size());
    if (n == 0)
        return 0;
    qos_ea_subif_stats_periodic_free_hdlr(nullptr); // a pull whose free never came
    subif_iter it{};
    periodic_subif.buffer = alloc_subif_buffer(n, &it);
    if (!periodic_subif.buffer)
        return QOS_RC_NO_MEMORY;
    qos_stats_hash_iterate(subif_hash, &it);
    report_gone(&it);
    if (it.current != n)
        TDBG(TALLYRA_ERR, "%s - current %d != size %d", (int)it.current, (int)n);
    periodic_subif.count = it.current;
    *count = it.current;
    *tds = it.tds;
    *free_handler = qos_ea_subif_stats_periodic_free_hdlr;
    return 0;
}

static void qos_ea_subif_stats_request_free_hdlr(void *buffer)
{
    free(buffer);
}

static int qos_ea_subif_stats_request_hdlr(void *, uint32_t options, uint32_t *, uint32_t count,
                                           stats_type_td *requests, scol_free_fn *free_handler,
                                           void **blocks)
{
    pull_lock lock;
    TDBG(TALLYRA_EV, "%s - in_options %#x, count %d", options, (int)count);
    subif_iter it{};
    void *buf = alloc_subif_buffer(count, &it);
    if (!buf)
        return QOS_RC_NO_MEMORY;
    for (uint32_t i = 0; i < count; i++) {
        stats_type_td *req = &requests[i];
        if (req->id_type != 1 || (req->stats_type != 2 && req->stats_type != 6))
            continue;
        void *data = nullptr;
        qos_stats_hash_search(subif_hash, &req->id, 4, &data);
        stats_type_td scratch{};
        auto report = [&](subif_acct_entry *e) {
            report_entry(e, &scratch, &it.blocks[i], &it.l2[i], &it.l3[i]);
        };
        if (data)
            report(static_cast<subif_acct_entry *>(data));
        else if (!subif_gone.update(req->id, report)) {
            TDBG(TALLYRA_EV, "%s - ifh %#x not found", req->id);
            continue;
        }
        req->one = 1;
        req->hundred = 100;
        req->block = &it.blocks[i];
    }
    *free_handler = qos_ea_subif_stats_request_free_hdlr;
    *blocks = buf;
    return 0;
}

// ---- Registration and push ----------------------------------------------------------------

// Run by the main loop's idle trim: the pools' emptied blocks, the last one of each too, which
// they keep while the rate thread accounts, and the hash's empty bucket pages (its removals
// sweep them only at some counts, and accounting during a detach moves the count).
static void release_when_idle()
{
    pull_lock lock;
    if (lock.rc)
        return;
    chunk_release_empty(subif_pool);
    if (subif_hash) {
        chunk_release_empty(subif_hash->node_pool);
        qos_stats_hash_release_empty_buckets(subif_hash);
    }
}

static void unbind_collector()
{
    scol_unbind(&qos_ea_stats_conn, 0);
    qos_ea_stats_conn = nullptr;
    qos_ea_stats_cb_handle = qos_ea_subif_stats_cb_handle = nullptr;
}

qos_rc qos_ea_scol_stats_init(void *evm)
{
    if (!subif_hash) {
        qos_rc rc = qos_stats_hash_new(65536, qos_subif_hash_calculate, statd_id_compare,
                                       statd_id_copy, qos_subif_iterate, &subif_hash);
        if (!rc)
            rc = qos_stats_hash_pool_entries(subif_hash, 4, SUBIF_POOL_BLOCK);
        if (!rc && !(subif_pool = chunk_create(sizeof(subif_acct_entry), SUBIF_POOL_BLOCK,
                                               CHUNK_FLAGS_DYNAMIC | CHUNK_FLAGS_ZERO |
                                                   CHUNK_FLAGS_NO_FAULTS,
                                               "subif accounting")))
            rc = QOS_EA_ERR_NOMEM;
        if (rc) {
            TDBG(TALLYRA_ERR, "%s - QoS hash init failed\n");
            qos_stats_hash_delete(subif_hash, 0);
            subif_hash = nullptr;
            return rc;
        }
        plat::heap_trim_add_release(release_when_idle);
    }
    scol_bind_params bp{2, evm};
    if (scol_bind(&bp, 0, &qos_ea_stats_conn)) {
        TDBG(TALLYRA_ERR, "%s - QoS statd scol_bind FAILED\n");
        qos_ea_stats_conn = nullptr;
        return QOS_EA_ERR_INVALID;
    }
    scol_callbacks sa_cbs{qos_ea_stats_periodic_hdlr,
                          nullptr,
                          nullptr,
                          qos_ea_stats_request_hdlr,
                          nullptr,
                          nullptr,
                          30};
    static const uint32_t sa_types[] = {7};
    static const uint32_t subif_types[] = {2, 6};
    if (scol_specify_callback(qos_ea_stats_conn, &sa_cbs, 0, &qos_ea_stats_cb_handle)) {
        TDBG(TALLYRA_ERR, "%s - scol_specify_callback() failed for service accounting");
        unbind_collector();
        return QOS_EA_ERR_INVALID;
    }
    // Both forms register service accounting under its own type: registered under the
    // sub-interface types it would never be pulled as service accounting.
    if (scol_register_id(qos_ea_stats_conn, qos_ea_stats_cb_handle, 1, sa_types, 5, 0, 0, 9)) {
        TDBG(TALLYRA_ERR, "%s - scol_register_id() failed for service accounting");
        unbind_collector();
        return QOS_EA_ERR_INVALID;
    }
    scol_callbacks subif_cbs{qos_ea_subif_stats_periodic_hdlr,
                             nullptr,
                             nullptr,
                             qos_ea_subif_stats_request_hdlr,
                             nullptr,
                             nullptr,
                             30};
    if (scol_specify_callback(qos_ea_stats_conn, &subif_cbs, 4, &qos_ea_subif_stats_cb_handle) ||
        scol_register_id(qos_ea_stats_conn, qos_ea_subif_stats_cb_handle, 2, subif_types, 1, 0, 0,
                         9)) {
        TDBG(TALLYRA_ERR, "%s - scol_specify_callback() call failed for subif stats");
        unbind_collector();
        return QOS_EA_ERR_INVALID;
    }
    return 0;
}

void qos_ea_scol_stats_shutdown()
{
    if (qos_ea_stats_conn)
        unbind_collector();
    qos_ea_subif_stats_periodic_free_hdlr(nullptr);
    qos_stats_hash_delete(subif_hash, 0);
    subif_hash = nullptr;
    subif_gone.clear();
    if (subif_pool)
        chunk_destroy(subif_pool);
    subif_pool = nullptr;
    on_demand_slots.clear();
}

qos_rc qos_ea_scol_stats_update(stats_type_td *tds, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const auto *d = static_cast<const service_acct_data *>(tds[i].block->data);
        TDBG(TALLYRA_EV,
             "%s - Service 0x%08X   : \nInput: pkts %llu, bytes %llu \nOutput: pkts %llu, bytes "
             "%llu \n",
             tds[i].id, (unsigned long long)d->in_pkts, (unsigned long long)d->in_bytes,
             (unsigned long long)d->out_pkts, (unsigned long long)d->out_bytes);
    }
    if (!qos_ea_stats_conn)
        return QOS_EA_ERR_INVALID;
    return (qos_rc)scol_update_stats(qos_ea_stats_conn, qos_ea_stats_cb_handle, count, tds);
}
