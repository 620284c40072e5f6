// The small layer where the two forms of the statistics library differ: which request records
// arrive, how many counter slots a class has, the width of the rate state, and the counter-read
// hooks of the host. Everything else is shared. The direct-call form is this same source tree
// compiled with TALLYRA_DIRECT defined.
//
// Keeps: nothing. Thread-safety: plain definitions.
#pragma once

#include <cstdint>

#include "statistics/tallyra_wire.h"

#ifdef TALLYRA_DIRECT
constexpr bool tallyra_direct_form = true;
using qos_stats_class = qos_stats_class_dc;
using qos_stats_create_req = qos_stats_create_dc;
using qos_stats_delete_req = qos_stats_delete_dc;
using qos_stats_delete_v2_req = qos_stats_delete_v2_dc;
using qos_stats_get_req = qos_stats_get_dc;
using qos_stats_key_req = qos_stats_key_dc;
using qos_stats_bulk_clear_req = qos_stats_bulk_clear_dc;
using stats_val_t = uint64_t; // rate state and time stamps
constexpr uint32_t QOS_STATS_MAX_INACTIVE = QOS_STATS_DC_MAX_INACTIVE;
#else
constexpr bool tallyra_direct_form = false;
using qos_stats_class = qos_stats_class_msg;
using qos_stats_create_req = qos_stats_create_msg;
using qos_stats_delete_req = qos_stats_delete_msg;
using qos_stats_delete_v2_req = qos_stats_delete_v2_msg;
using qos_stats_get_req = qos_stats_get_msg;
using qos_stats_key_req = qos_stats_key_msg;
using qos_stats_bulk_clear_req = qos_stats_bulk_clear_msg;
using stats_val_t = uint32_t;
constexpr uint32_t QOS_STATS_MAX_INACTIVE = QOS_STATS_MSG_MAX_INACTIVE;
#endif

constexpr uint32_t NODE_HANDLE_BYTES = sizeof(((qos_stats_class *)nullptr)->node_handle);

// ---- Counter-read hooks of the host -------------------------------------------------------
// mode: 0 last read before a clear or removal, 1 read for a reply or pull, 2 clear the counter.
#ifdef TALLYRA_DIRECT
using prm_stats_read_fn = int (*)(void *prm_conn, uint32_t stats_id, uint32_t zero, uint32_t np,
                                  uint32_t *count, uint64_t *pkts, uint64_t *bytes, uint32_t mode);
using prm_stats_read_ts_fn = int (*)(void *prm_conn, uint32_t stats_id, uint32_t zero, uint32_t np,
                                     uint32_t *count, uint64_t *pkts, uint64_t *bytes,
                                     uint64_t *ts_ms, uint32_t mode);
#else
using prm_stats_read_fn = int (*)(uint32_t stats_id, uint32_t np, uint32_t *count, uint64_t *pkts,
                                  uint64_t *bytes, uint32_t mode);
using prm_stats_read_ts_fn = int (*)(uint32_t stats_id, uint32_t np, uint32_t *count,
                                     uint64_t *pkts, uint64_t *bytes, uint32_t *ts_ms,
                                     uint32_t mode);
#endif

struct prm_stats_fns {
    prm_stats_read_fn prm_stats_read;
    prm_stats_read_ts_fn prm_stats_read_with_ts;
};

// ---- Slot rules ---------------------------------------------------------------------------
// Number of policer or match counters of a class.
inline uint32_t stats_police_slots(uint16_t node_flags, uint16_t police_flags)
{
    if (tallyra_direct_form) {
        if (police_flags & (POLICE_FLAG_4 | POLICE_FLAG_3A | POLICE_FLAG_3B))
            return 4;
    } else {
        if (police_flags & POLICE_FLAG_4)
            return 4;
        if (police_flags & (POLICE_FLAG_3A | POLICE_FLAG_3B))
            return 3;
    }
    if (police_flags & POLICE_FLAG_2)
        return 2;
    return (node_flags & NODE_FLAG_LEAF) ? 1 : 0;
}

// True when the class has queue counters.
inline bool stats_has_queue(uint16_t node_flags, uint16_t police_flags)
{
    uint16_t q = tallyra_direct_form ? (NODE_FLAG_QLEAF | NODE_FLAG_DC_QONE) : NODE_FLAG_QLEAF;
    return (police_flags & POLICE_FLAG_QSTATS) && (node_flags & q);
}

// Number of queue drop counters of a class with queue counters.
inline uint32_t stats_drop_slots(uint16_t node_flags, uint8_t num_wred)
{
    if (tallyra_direct_form && (node_flags & NODE_FLAG_DC_QONE))
        return 1;
    return num_wred ? num_wred : 1;
}

// Queue counters of a class: transmit, exceed (message form only), then the drops.
inline uint32_t stats_queue_slots(uint16_t node_flags, uint16_t police_flags, uint8_t num_wred)
{
    if (!stats_has_queue(node_flags, police_flags))
        return 0;
    return (tallyra_direct_form ? 1 : 2) + stats_drop_slots(node_flags, num_wred);
}
