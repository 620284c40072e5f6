// Runs one statistics item in-process as the request dispatcher does: a one-record batch reply
// with its handle, status and payload entries, answered by qos_ea_stats_answer. Header only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/statistics/qos_ea_stats_req.h"

namespace stats_test
{

struct item_answer {
    uint32_t ifh = 0;
    uint32_t status = 0xffffffff;
    std::vector<uint8_t> payload; // empty without one
};

inline item_answer run_item(const im_caps_record &item)
{
    item_answer a;
    uint64_t len = 0;
    void *payload = nullptr;
    im_dpc_reply_data dpc{};
    dpc.payload_len_array = &len;
    dpc.payload_array = &payload;
    im_notif_reply reply{};
    reply.ifh_array = &a.ifh;
    reply.status_array = &a.status;
    reply.dpc_reply = &dpc;
    qos_ea_stats_answer(&item, 0, &reply);
    if (payload) {
        const auto *p = static_cast<const uint8_t *>(payload);
        a.payload.assign(p, p + len);
        free(payload);
    }
    return a;
}

} // namespace stats_test
