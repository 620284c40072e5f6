// Building blocks shared by the one-interface and the bulk micro-IDB programming: the NP-field
// tests, the values every enabling form sends, code mapping, and the two request builders.
//
// Internal to agent/hardware/qos_ea_uidb*.cpp. Memory: a builder owns its request and frees it
// when it goes out of scope. Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/core/qos_ea_log.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/stores/bng.h"
#include "agent/stores/pwhe_db.h"

namespace uidb_detail
{

// Error-trace record numbers of the micro-IDB programming.
constexpr uint32_t TR_UIDB_ADD_FAILED = 0x905501;        // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_REMOVE_FAILED = 0x905502;     // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_INT_REMOVE_FAILED = 0x905503; // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_PWHE_SUBIF_FAILED = 0x905504; // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_AGG_LOOKUP_FAILED = 0x905505; // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_BULK_FAILED = 0x905506;       // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_SUBIF_LIST_FAILED = 0x905507; // (rc, ifh, dir)
constexpr uint32_t TR_UIDB_SUBSCRIBER_FAILED = 0x905508; // (rc, ifh, dir)

// The store lookup the aggregate-policy check asks for the parent (qos_util_search_if_qos);
// tests put a failing one in its place, since the store's lookup fails only without an
// out-parameter.
using parent_search_fn = qos_rc (*)(uint32_t ifh, uint32_t ul_ifh, uint32_t base_ifh, uint32_t dir,
                                    if_qos **out, const void *policy_key);
extern parent_search_fn parent_search;

inline uint32_t header_parent_ifh(const if_qos *q)
{
    uint32_t v;
    std::memcpy(&v, q->init_data + INIT_HDR_PARENT_IFH, sizeof(v));
    return v;
}
inline uint16_t header_parent_type(const if_qos *q)
{
    uint16_t v;
    std::memcpy(&v, q->init_data + INIT_HDR_PARENT_TYPE, sizeof(v));
    return v;
}
inline bool is_pwhe_main(const if_qos *q)
{
    return qos_ea_is_pwhe_iftype(q->intf_type);
}
inline bool is_pwhe_subif(const if_qos *q)
{
    return qos_ea_is_pwhe_subif_type(header_parent_type(q), q->intf_type);
}

// The NP field: the whole interface when `whole`, else the record's network processor.
inline uint32_t np_field(const if_qos *q, bool whole)
{
    return whole ? RVP_UIDB_NP_ALL : q->chip;
}

// The UIDB index whose policy applies when the record's own policy does.
inline uint32_t own_uidb_index(const if_qos *q)
{
    return (q->pwhe_flags & IF_QOS_PWHE_MEMBER) ? q->pwhe_uidb_index : q->uidb_index;
}
// The L2 key option: on when the key carries no L2 data.
inline uint32_t l2_key_opt(const if_qos *q)
{
    return q->is_l2_data_in_key == 0 ? 1 : 0;
}

// Reports the UIDB client's "server gone" answers (and, with `not_connected`, the platform's
// not-connected code) as the micro-IDB server being down.
inline qos_rc map_down(qos_rc rc, bool not_connected)
{
    if (rc == QOS_UIDB_RC_SERVER_GONE_A || rc == QOS_UIDB_RC_SERVER_GONE_B ||
        (not_connected && rc == PLATFORM_ERR_NOT_CONNECTED))
        return QOS_EA_ERR_UIDB_DOWN;
    return rc;
}

inline void trace_failure(uint32_t number, qos_rc rc, const if_qos *q)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, number, rc, uint64_t(q ? q->ifh : 0),
                 uint64_t(q ? q->dir : 0));
}

// A single-interface request with room for a fixed number of entries.
class one_req
{
  public:
    one_req(uint32_t ifh, uint32_t dir, uint32_t capacity)
        : req_(static_cast<uidb_feature_req *>(std::calloc(1, uidb_feature_req_bytes(capacity)))),
          dir_(dir), capacity_(capacity)
    {
        if (req_)
            req_->ifh = ifh;
    }
    ~one_req() { std::free(req_); }
    one_req(const one_req &) = delete;
    one_req &operator=(const one_req &) = delete;

    bool ok() const { return req_ != nullptr; }
    void add(uint32_t np, uint32_t feature_id, uint32_t value)
    {
        uint16_t k = req_->count;
        if (k >= capacity_)
            return;
        uidb_feature_entry &e = req_->entries[k];
        e.dir = dir_;
        e.np = np;
        e.feature_id = feature_id;
        e.value = value;
        req_->count = uint16_t(k + 1);
        req_->entries_bytes = uint16_t((k + 1) * sizeof(uidb_feature_entry));
    }
    qos_rc send() { return qos_ea_uidb_set_feature(qos_ea_uidb_conn, req_); }
    uidb_feature_req *get() { return req_; }

  private:
    uidb_feature_req *req_;
    uint32_t dir_;
    uint32_t capacity_;
};

// A batch request allocated once for its largest slice and reused slice by slice.
class batch_req
{
  public:
    explicit batch_req(uint32_t capacity_entries)
        : b_(static_cast<uidb_feature_batch *>(
              std::calloc(1, uidb_feature_batch_bytes(capacity_entries)))),
          capacity_(capacity_entries)
    {
    }
    ~batch_req() { std::free(b_); }
    batch_req(const batch_req &) = delete;
    batch_req &operator=(const batch_req &) = delete;

    bool ok() const { return b_ != nullptr; }
    uint32_t count() const { return b_->count; }
    void add(uint32_t ifh, uint32_t dir, uint32_t np, uint32_t feature_id, uint32_t value)
    {
        uint32_t m = b_->count;
        if (m >= capacity_)
            return;
        uidb_batch_entry &e = b_->entries[m];
        e.ifh = ifh;
        e.dir = dir;
        e.np = np;
        e.feature_id = feature_id;
        e.value = value;
        b_->count = m + 1;
        b_->entries_bytes = (m + 1) * uint32_t(sizeof(uidb_batch_entry));
    }
    // Forgets the entries of the last slice (zeroed, as a fresh request).
    void reset()
    {
        std::memset(b_->entries, 0, size_t(b_->count) * sizeof(uidb_batch_entry));
        b_->count = 0;
        b_->entries_bytes = 0;
    }
    qos_rc send() { return qos_ea_uidb_set_feature_batch(qos_ea_uidb_conn, b_); }
    uidb_feature_batch *get() { return b_; }

  private:
    uidb_feature_batch *b_;
    uint32_t capacity_;
};

} // namespace uidb_detail
