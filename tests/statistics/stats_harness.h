// Test harness for the statistics library: builds requests in the form under test, sends them
// (message dispatch or direct call), and sets up a fresh runtime with the counter stand-in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/evm/evm.h"
#include "platform/prm/prm_stats.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/runtime/runtime.h"
#include "platform/scol/scol.h"
#include "statistics/stats_rate.h"
#include "statistics/stats_read.h"
#include "statistics/stats_sa.h"
#include "statistics/stats_store.h"
#include "statistics/tallyra.h"
#include "tests/support/temp_dir.h"

namespace th
{

// qos_ifh with a network processor and a direction.
inline uint64_t ifh(uint32_t n, uint32_t np = 0, bool egress = false)
{
    return ((uint64_t)np << 40) | ((uint64_t)egress << 39) | n;
}

struct cls {
    uint32_t stats_id = 0;
    uint16_t node_flags = NODE_FLAG_LEAF;
    uint16_t police_flags = 0;
    uint8_t num_wred = 0;
    uint32_t queue_index = 0;
    uint32_t qid = 0;
    uint32_t serv_acct_id = 0;
    uint8_t depth = 0;
    uint8_t sfrag_info = 0;
    uint16_t psfrag_walk_idx = 0;
    uint8_t sa_flag = 0;
};

inline cls match(uint32_t id)
{
    return cls{id};
}
inline cls queue(uint32_t id, uint32_t qindex, uint8_t wred = 0)
{
    cls c{id};
    c.node_flags = NODE_FLAG_LEAF | NODE_FLAG_QLEAF;
    c.police_flags = POLICE_FLAG_QSTATS;
    c.queue_index = qindex;
    c.num_wred = wred;
    c.qid = qindex;
    return c;
}

struct create_opts {
    uint64_t svlan = 0, sfrag_parent = 0, pwhe = 0;
    bool is_svlan = false, is_pwhe_agg = false;
    uint8_t sfrag_info = 0;
    uint32_t is_satellite = 0, mac_in_mac = 0, subif_ifh = 0, main_ifh = 0;
};

template <typename T> void set_code(T *req, uint32_t code)
{
    if constexpr (tallyra_direct_form) {
        memcpy(req, &code, 4);
    } else {
        auto *h = reinterpret_cast<qos_stats_msg_head *>(req);
        uint16_t t = QOS_STATS_MSG_TYPE, st = QOS_STATS_MSG_SUBTYPE;
        memcpy(h->msg_hdr, &t, 2);
        memcpy(h->msg_hdr + 2, &st, 2);
        h->req_code = code;
    }
}

inline void fill_create(qos_stats_create_req *r, uint64_t key, const std::vector<cls> &classes,
                        const create_opts &o, uint32_t num_classes)
{
    r->qos_ifh = key;
    r->svlan_qos_ifh = o.svlan;
    r->sfrag_parent_qos_ifh = o.sfrag_parent;
    r->pwhe_agg_qos_ifh = o.pwhe;
    r->is_svlan = o.is_svlan;
    r->is_pwhe_agg = o.is_pwhe_agg;
    r->num_classes = num_classes;
    r->sfrag_info = o.sfrag_info;
    r->is_satellite = o.is_satellite;
    r->isMacInMac = o.mac_in_mac;
    r->subif_ifh = o.subif_ifh;
    r->main_ifh = o.main_ifh;
    for (size_t i = 0; i < classes.size() && i < QOS_STATS_MAX_CLASSES; i++) {
        const cls &c = classes[i];
        qos_stats_class &e = r->classes[i];
        e.stats_id = c.stats_id;
        e.class_ids[0] = (uint32_t)i;
        e.class_ids[1] = c.qid;
        e.node_flags = c.node_flags;
        e.police_flags = c.police_flags;
        e.num_wred = c.num_wred;
        qos_engine_make_node_handle(e.node_handle, c.queue_index, true);
        e.serv_acct_id = c.serv_acct_id;
        e.depth = c.depth;
        e.sa_flag = c.sa_flag;
        e.psfrag_walk_idx = c.psfrag_walk_idx;
        e.sfrag_info = c.sfrag_info;
    }
}

// ---- Sending ------------------------------------------------------------------------------
struct sent {
    bool replied = false;
    std::vector<uint8_t> bytes;
};

#ifndef TALLYRA_DIRECT
// A connection to a running request loop (tallyra_main()): while it is set, requests are sent
// there as messages instead of being dispatched by the harness.
inline int loop_coid = -1;

inline int capture_reply(void *rcvid, const void *data, size_t len)
{
    auto *s = static_cast<sent *>(rcvid);
    s->replied = true;
    s->bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    return 0;
}
#endif

// Sends a request of len bytes; the reply is read into a buffer of reply_len bytes (direct form).
inline sent send(const void *req, size_t len, size_t reply_len = 8)
{
    sent s;
#ifdef TALLYRA_DIRECT
    (void)len;
    std::vector<uint8_t> dest(reply_len + 8, 0xAB);
    uint32_t rc = tallyra_main_handler(req, dest.data());
    EXPECT_EQ(rc, 0u);
    s.bytes = dest;
    s.replied = true;
#else
    if (loop_coid >= 0) {
        // To the library's own request loop, which takes the lock around each request.
        s.bytes.assign(std::max(reply_len, sizeof(reply_msg)), 0);
        s.replied = msg_send(loop_coid, req, len, s.bytes.data(), s.bytes.size()) >= 0;
        EXPECT_TRUE(s.replied) << strerror(errno);
        return s;
    }
    // As the request loop does around each dispatch.
    EXPECT_EQ(qos_stats_request_lock("test"), 0);
    tallyra_msg_dispatch(req, len, &s, capture_reply);
    EXPECT_EQ(qos_stats_request_unlock(), 0);
#endif
    return s;
}

// The status word of a status reply.
inline uint32_t status_of(const sent &s)
{
    uint32_t st = 0;
    size_t off = tallyra_direct_form ? 0 : 4;
    if (s.bytes.size() >= off + 4)
        memcpy(&st, &s.bytes[off], 4);
    return st;
}

inline uint32_t create(uint64_t key, const std::vector<cls> &classes, const create_opts &o = {},
                       bool recreate = false)
{
    auto r = std::make_unique<qos_stats_create_req>();
    memset(r.get(), 0, sizeof *r);
    set_code(r.get(), recreate ? QOS_STATS_REQ_RECREATE : QOS_STATS_REQ_CREATE);
    fill_create(r.get(), key, classes, o, (uint32_t)classes.size());
    return status_of(send(r.get(), sizeof *r));
}

inline uint32_t del(uint64_t key, uint8_t final_report = 0)
{
    qos_stats_delete_req r{};
    set_code(&r, QOS_STATS_REQ_DELETE);
    r.qos_ifh = key;
    r.final_report = final_report;
    return status_of(send(&r, sizeof r));
}

inline uint32_t del_all()
{
    qos_stats_key_req r{};
    set_code(&r, QOS_STATS_REQ_DELETE_ALL);
    return status_of(send(&r, tallyra_direct_form ? 8 : sizeof(qos_stats_msg_head)));
}

inline uint32_t clear(uint64_t key)
{
    qos_stats_key_req r{};
    set_code(&r, QOS_STATS_REQ_CLEAR);
    r.qos_ifh = key;
    return status_of(send(&r, sizeof r));
}

// GET; returns the reply (a copy of reply_msg).
inline std::unique_ptr<reply_msg> get(uint64_t key, uint32_t read_hw = 0)
{
    qos_stats_get_req r{};
    set_code(&r, QOS_STATS_REQ_GET);
    r.qos_ifh = key;
    r.read_hw = read_hw;
    sent s = send(&r, sizeof r, sizeof(reply_msg));
    auto out = std::make_unique<reply_msg>();
    memset(out.get(), 0, sizeof *out);
    EXPECT_TRUE(s.replied);
    if (s.bytes.size() >= sizeof(reply_msg))
        memcpy(out.get(), s.bytes.data(), sizeof(reply_msg));
    return out;
}

// BULK CLEAR; returns the statuses and sets *count from the reply.
inline std::vector<uint32_t> bulk_clear(const std::vector<uint64_t> &keys, uint16_t *count)
{
    size_t head =
        tallyra_direct_form ? sizeof(qos_stats_bulk_clear_dc) : sizeof(qos_stats_bulk_clear_msg);
    std::vector<uint8_t> buf(head + keys.size() * 8, 0);
    set_code(buf.data(), QOS_STATS_REQ_BULK_CLEAR);
    uint16_t n = (uint16_t)keys.size();
    memcpy(&buf[tallyra_direct_form ? 4 : 24], &n, 2);
    if (!keys.empty())
        memcpy(&buf[head], keys.data(), keys.size() * 8);
    sent s = send(buf.data(), buf.size(), 4 + 4 * keys.size());
    std::vector<uint32_t> st(keys.size());
    size_t off = tallyra_direct_form ? 0 : 2;
    memcpy(count, &s.bytes[off], 2);
    for (size_t i = 0; i < keys.size() && 4 + 4 * i + 4 <= s.bytes.size(); i++)
        memcpy(&st[i], &s.bytes[4 + 4 * i], 4);
    return st;
}

// ---- Counter hooks over the counter stand-in ----------------------------------------------
// *count consecutive counters from `id`, as the agent's hook reads them.
inline int read_run(uint32_t np, uint32_t id, const uint32_t *count, uint64_t *pkts,
                    uint64_t *bytes, uint32_t mode)
{
    for (uint32_t k = 0; k < (count ? *count : 1); k++)
        if (int rc = prm_stats_read(np, id + k, &pkts[k], &bytes[k], mode))
            return rc;
    return 0;
}
#ifdef TALLYRA_DIRECT
inline int hook_read(void *, uint32_t id, uint32_t, uint32_t np, uint32_t *count, uint64_t *pkts,
                     uint64_t *bytes, uint32_t mode)
{
    return read_run(np, id, count, pkts, bytes, mode);
}
inline int hook_read_ts(void *, uint32_t id, uint32_t, uint32_t np, uint32_t *, uint64_t *pkts,
                        uint64_t *bytes, uint64_t *ts, uint32_t mode)
{
    *ts = plat::now_ms();
    return prm_stats_read(np, id, pkts, bytes, mode);
}

// The agent's side of the direct-call form: its queue statistics-id bases, a bound statistics
// client, and whether a restart holds the rate walk (false unless a test says otherwise).
inline uint8_t queue_stats_ids_base[QOS_STATS_MAX_NP][QOS_STATS_QBASE_ENTRY_BYTES];
inline bool rate_walk_held;
inline bool agent_counters_bound()
{
    return true;
}
inline bool agent_rate_walk_held()
{
    return rate_walk_held;
}
#else
inline int hook_read(uint32_t id, uint32_t np, uint32_t *count, uint64_t *pkts, uint64_t *bytes,
                     uint32_t mode)
{
    return read_run(np, id, count, pkts, bytes, mode);
}
inline int hook_read_ts(uint32_t id, uint32_t np, uint32_t *, uint64_t *pkts, uint64_t *bytes,
                        uint32_t *ts, uint32_t mode)
{
    *ts = (uint32_t)plat::now_ms();
    return prm_stats_read(np, id, pkts, bytes, mode);
}
#endif

// Fresh runtime directory, fake clock, counters reset, library set up with the hooks above.
class StatsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = e2e::make_temp_dir("tallyra");
        ASSERT_FALSE(dir_.empty());
        plat::set_runtime_dir(dir_);
        plat::set_fake_clock(true);
        plat::advance_ms(1000000);
        plat::fault_clear_all();
        prm_stats_reset_all();
        qos_engine_set_type(1);
        qos_engine_set_ipg_bytes(0);
        qos_engine_set_rate_intervals(500, 1000);
        scol_take_pushes();
        prm_stats_fns fns{hook_read, hook_read_ts};
        tallyra_add_stats_fn(&fns);
        // Queue statistics ids of network processor 0 start at 100000.
        uint32_t base = 100000;
        memset(queue_stats_ids_base, 0, sizeof queue_stats_ids_base);
        memcpy(queue_stats_ids_base[0], &base, 4);
#ifdef TALLYRA_DIRECT
        static int evm_stand_in;
        rate_walk_held = false;
        const tallyra_settings agent{nullptr, queue_stats_ids_base, agent_counters_bound,
                                     agent_rate_walk_held};
        tallyra_main(&evm_stand_in, &agent);
#else
        tallyra_msg_setup(nullptr);
#endif
    }
    void TearDown() override
    {
        tallyra_shutdown();
        plat::fault_clear_all();
        plat::set_fake_clock(false);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

// Queue transmit id of queue index q on network processor 0.
inline uint32_t qtx(uint32_t q)
{
    return 100000 + 8 * q;
}

// One rate tick at the current fake time.
inline void tick()
{
    qos_ea_datarate_timer_hdlr();
}

} // namespace th
