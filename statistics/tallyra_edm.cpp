/*
 * Answers operational-data reads about interface records, service-accounting slots and the slot
 * bitlists. tallyra_edm_init() registers a node table whose leaves select a handler. Each handler
 * holds the statistics mutex for its whole run, packs values big-endian into fixed-size items and
 * puts them in the reply. The two keyed handlers return 22 without a key, and 0 with no items when
 * the key matches nothing.
 */
#include "statistics/tallyra_edm.h"

#include <endian.h>

#include <cstdlib>
#include <cstring>

#include "statistics/stats_sa.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"
#include "statistics/tallyra_debug.h"

// Nodes name each other and their handler by array index, so a new entry in the middle means
// renumbering. For example "statid" points to node 5, its integer key, and that node selects
// handler 1, tallyra_edm_get_statsid_map.
static const edm_node tallyra_edm_nodes[] = {
    {"allmaps", EDM_NODE_NAME, -1, 1, 0, 0, 0},      {"sa", EDM_NODE_NAME, 2, -1, -1, 0, 1},
    {"statid", EDM_NODE_NAME, 5, 3, -1, 0, 1},       {"summary", EDM_NODE_NAME, -1, 4, 2, 0, 0},
    {"qosifh", EDM_NODE_NAME, 6, -1, -1, 0, 1},      {nullptr, EDM_NODE_INT_KEY, -1, -1, 1, 1, 0},
    {nullptr, EDM_NODE_STRING_KEY, -1, -1, 3, 1, 0},
};

static const edm_handler_entry tallyra_edm_handlers[] = {
    edm_entry(EDM_OP_DATALIST, tallyra_edm_get_all_map_info),
    edm_entry(EDM_OP_DATALIST, tallyra_edm_get_statsid_map),
    edm_entry(EDM_OP_GET, tallyra_edm_get_bitlist_map),
    edm_entry(EDM_OP_DATALIST, tallyra_edm_get_qosifh_map),
};

const edm_bgen_data tallyra_edm_bgen_data = {tallyra_edm_nodes, tallyra_edm_handlers, 4, 0};

// The handlers read what the rate thread updates: they hold the statistics mutex.
struct edm_lock {
    // 0 means the mutex is held. The destructor unlocks only then, which lets the handlers return
    // early at any point.
    int rc;
    edm_lock() : rc(qos_stats_request_lock("tallyra_edm")) {}
    ~edm_lock()
    {
        if (rc == 0)
            qos_stats_request_unlock();
    }
};

// Copied bytewise because p need not be aligned; 0x01020304 is laid down as 01 02 03 04.
static void put32(uint8_t *p, uint32_t v)
{
    v = htobe32(v);
    memcpy(p, &v, 4);
}

static void put64(uint8_t *p, uint64_t v)
{
    v = htobe64(v);
    memcpy(p, &v, 8);
}

static int add_item(edm_reply *reply, const char *name, const uint8_t *item, uint32_t len)
{
    int rc = sysdb_edm_datalist_add(reply, name, 5, 0, item, len);
    if (rc) {
        TDBG(TALLYRA_ERR, "%s - %s: datalist_add failed: err %d %s\n", name, rc, "add");
        // Drops the items added earlier as well, so an error does not come with half a list.
        reply->items.clear();
    }
    return rc;
}

int tallyra_edm_get_all_map_info(edm_reply *reply, const edm_keys *)
{
    edm_lock lock;
    if (lock.rc)
        return lock.rc;
    // Walks the rate list, so a record that is only in the tree does not show up.
    for (ifh_main *rec = qos_util_first_ifh_main(); rec; rec = rec->next) {
        uint8_t item[16];
        put64(item, rec->qos_ifh);
        put32(item + 8, rec->num_classes);
        put32(item + 12, rec->num_rate_stats);
        int rc = add_item(reply, "qosifh-statsid map", item, sizeof item);
        if (rc)
            return rc;
    }
    return 0;
}

// One "statid_map" item: the slot's counts, with a user's key and class count (0 for the head).
static void fill_statid_item(uint8_t item[88], uint32_t slot, uint64_t qos_ifh, uint32_t classes)
{
    const service_acct_data &d = qos_statd.stats_accounting_arr[slot];
    const service_acct_data &c = qos_statd.cumm_stats_accounting_arr[slot];
    // Also clears bytes 4 to 7 and 84 to 87, which no field below fills, so no stack contents
    // reach the reply.
    memset(item, 0, 88);
    put32(item, slot);
    put64(item + 8, d.in_pkts);
    put64(item + 16, d.out_pkts);
    put64(item + 24, d.in_bytes);
    put64(item + 32, d.out_bytes);
    put64(item + 40, c.in_pkts);
    put64(item + 48, c.out_pkts);
    put64(item + 56, c.in_bytes);
    put64(item + 64, c.out_bytes);
    put64(item + 72, qos_ifh);
    put32(item + 80, classes);
}

int tallyra_edm_get_statsid_map(edm_reply *reply, const edm_keys *keys)
{
    edm_lock lock;
    if (lock.rc)
        return lock.rc;
    if (!keys || keys->count < 1)
        return 22;
    // Base 0 accepts both forms: "0x1f" and "31" name the same id.
    uint32_t id = (uint32_t)strtoul(keys->keys[0], nullptr, 0);
    TDBG(TALLYRA_EV, "%s - statid:0x%x\n", id);
    service_acct *sa = qos_util_search_statd(id);
    if (!sa)
        return 0;
    uint8_t item[88];
    fill_statid_item(item, sa->statsd_msg_buffer_idx, 0, 0);
    int rc = add_item(reply, "qosifh-statsid statid_map", item, sizeof item);
    // The slot's counts are repeated in each user's item, so a reader must not add them up across
    // items.
    for (service_acct_user *u = sa->users; u && !rc; u = u->next) {
        fill_statid_item(item, sa->statsd_msg_buffer_idx, u->rec->qos_ifh, u->count);
        rc = add_item(reply, "qosifh-statsid statid_map", item, sizeof item);
    }
    return rc;
}

int tallyra_edm_get_bitlist_map(edm_reply *reply, const edm_keys *)
{
    edm_lock lock;
    if (lock.rc)
        return lock.rc;
    uint32_t words[7];
    qos_statd_bitlist_summary(words);
    uint8_t item[28];
    for (int i = 0; i < 7; i++)
        put32(item + 4 * i, words[i]);
    return sysdb_edm_get_set(reply, 5, item, sizeof item);
}

int tallyra_edm_get_qosifh_map(edm_reply *reply, const edm_keys *keys)
{
    edm_lock lock;
    if (lock.rc)
        return lock.rc;
    if (!keys || keys->count < 1)
        return 22;
    uint64_t key = strtoull(keys->keys[0], nullptr, 0);
    TDBG(TALLYRA_EV, "%s - qosifh:%llx\n", (unsigned long long)key);
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(key);
    if (!rec)
        return 0;
    uint8_t item[32];
    // A record without accounting items still yields one item, zero but for its first byte, which
    // tells it from an unknown key.
    if (!rec->stats_helper) {
        memset(item, 0, sizeof item);
        item[0] = 5;
        return add_item(reply, "qosifh-statsid qosifh_map", item, sizeof item);
    }
    for (uint32_t i = 0; i < rec->num_rate_stats; i++) {
        const sa_item *it = &rec->stats_helper[i];
        memset(item, 0, sizeof item);
        item[0] = it->stat_type;
        // A negative index goes out as its two's complement bits: -1 becomes 0xffffffff.
        put32(item + 4, (uint32_t)it->statsd_msg_buffer_idx);
        put32(item + 8, (uint32_t)it->parent_statsd_msg_buffer_idx);
        put64(item + 16, it->byte_stamp);
        put64(item + 24, it->pkt_stamp);
        int rc = add_item(reply, "qosifh-statsid qosifh_map", item, sizeof item);
        if (rc)
            return rc;
    }
    return 0;
}

int tallyra_edm_init(void *)
{
    int rc = edm_register("/oper/tallyra/&&/", &tallyra_edm_bgen_data);
    if (rc)
        TDBG(TALLYRA_ERR, "%s - sysdb_register_edm failed");
    return rc;
}

void tallyra_edm_ctl_init()
{
    edm_ctl_init();
}
