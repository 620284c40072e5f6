/*
 * Answers an operational-data query for one traffic-manager node by searching copies of the
 * model's nodes for the one that the path's keys describe. The registered table leads a request
 * down to detail_queue, which parses the keys with hex_key, turns away other nodes and chunks, and
 * adds the match's fields to the reply. Nothing is cached, so each request sees the model as it is
 * then.
 */
#include "platform/hal/hal_np_oper.h"

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/edm/edm.h"
#include "platform/hal/hal_tm.h"
#include "platform/node/node.h"
#include "platform/sysdb/sysdb.h"

namespace
{

// Keys, in path order: node id, np, tm, chunk, level, index, offset (hexadecimal texts).
constexpr uint32_t KEYS = 7;

bool hex_key(const edm_keys *keys, uint32_t n, uint32_t *out)
{
    const char *t = keys->keys[n];
    // A sign is refused because strtoull would negate the value: "-ffffffffffffffff" would come
    // out as 1.
    if (!t || !*t || *t == '-' || *t == '+')
        return false;
    // strtoull reports overflow through errno but does not clear it on success, so a stale error
    // would reject a good key.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(t, &end, 16);
    if (errno || *end || v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

int detail_queue(edm_reply *reply, const edm_keys *keys)
{
    uint32_t k[KEYS];
    if (!reply || !keys || keys->count != KEYS)
        return 22;
    for (uint32_t i = 0; i < KEYS; i++)
        if (!hex_key(keys, i, &k[i]))
            return 22;
    uint32_t node_id = 0;
    if (platform_get_my_nodeid(&node_id) != 0 || k[0] != node_id)
        return (int)SYSDB_ERR_NOT_FOUND; // another node's driver
    const uint32_t np = k[1], tm = k[2], chunk = k[3], level = k[4], index = k[5], offset = k[6];
    if (chunk != 0)
        return (int)SYSDB_ERR_NOT_FOUND;
    // The model's lock is taken anew for each call, so a tree removed after the keys were listed
    // just yields no nodes.
    for (uint64_t key : tsr_hal_tm_keys()) {
        for (const tsr_hal_tm_node &n : tsr_hal_tm_nodes(key)) {
            // Mirrors make_handle, which keeps 20 bits of the serial and caps the position at 255:
            // serial 0x100005 answers to index 5, position 300 to offset ff.
            if (n.np != np || n.tm != tm || n.level != level ||
                (uint32_t(n.serial) & 0xFFFFF) != index || std::min(n.position, 255u) != offset)
                continue;
            // Roots and shapers can match too; a node without a queue shows TSR_HAL_TM_NO_QID as
            // its queue_id.
            const std::pair<const char *, uint32_t> items[] = {
                {"kind", n.kind},
                {"queue_id", n.result.qid_words[1]},
                {"level", n.level},
                {"prio", n.prio},
                {"bw_kbps", n.config.bw_kbps},
                {"cir_kbps", n.config.shape_cir_kbps},
                {"pir_kbps", n.config.shape_pir_kbps},
                {"qlimit_bytes", n.config.qlimit_bytes},
                {"stats_id", n.result.stats_id},
            };
            for (auto [name, v] : items) {
                uint32_t be = htobe32(v);
                if (int rc = sysdb_edm_datalist_add(reply, name, 5, 0, &be, sizeof be))
                    return rc;
            }
            return 0;
        }
    }
    return (int)SYSDB_ERR_NOT_FOUND;
}

// node/ID/detail-queue/np/NP/tm/TM/chunk/C/level/L/IDX/offset/O
const edm_node nodes[] = {
    {"node", EDM_NODE_NAME, 1, -1, -1, 0, 1},         // 0
    {nullptr, EDM_NODE_STRING_KEY, 2, -1, -1, 1, 1},  // 1 node id
    {"detail-queue", EDM_NODE_NAME, 3, -1, -1, 0, 1}, // 2
    {"np", EDM_NODE_NAME, 4, -1, -1, 0, 1},           // 3
    {nullptr, EDM_NODE_STRING_KEY, 5, -1, -1, 1, 1},  // 4
    {"tm", EDM_NODE_NAME, 6, -1, -1, 0, 1},           // 5
    {nullptr, EDM_NODE_STRING_KEY, 7, -1, -1, 1, 1},  // 6
    {"chunk", EDM_NODE_NAME, 8, -1, -1, 0, 1},        // 7
    {nullptr, EDM_NODE_STRING_KEY, 9, -1, -1, 1, 1},  // 8
    {"level", EDM_NODE_NAME, 10, -1, -1, 0, 1},       // 9
    {nullptr, EDM_NODE_STRING_KEY, 11, -1, -1, 1, 1}, // 10 level
    {nullptr, EDM_NODE_STRING_KEY, 12, -1, -1, 1, 1}, // 11 index
    {"offset", EDM_NODE_NAME, 13, -1, -1, 0, 1},      // 12
    {nullptr, EDM_NODE_STRING_KEY, -1, -1, 0, 1, 0},  // 13 offset
};
const edm_handler_entry handlers[] = {edm_entry(EDM_OP_DATALIST, detail_queue)};
const edm_bgen_data table = {nodes, handlers, 1, 0};

} // namespace

void tsr_np_oper_register()
{
    static std::once_flag once;
    // The table has static storage, so the pointer handed over stays valid after this returns.
    std::call_once(once, [] { (void)edm_register("/oper/nphal_gv/&&/", &table); });
}
