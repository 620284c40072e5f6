// Runs one statistics item in-process (qos_ea_stats_answer_one) and keeps its status and a copy
// of its payload. Header only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/statistics/qos_ea_stats_req.h"

namespace stats_test
{

struct item_answer {
    uint32_t status = 0xffffffff;
    std::vector<uint8_t> payload; // empty without one
};

inline item_answer run_item(const im_caps_record &item)
{
    item_answer a;
    uint64_t len = 0;
    void *payload = nullptr;
    a.status = qos_ea_stats_answer_one(&item, &payload, &len);
    if (payload) {
        const auto *p = static_cast<const uint8_t *>(payload);
        a.payload.assign(p, p + len);
        free(payload);
    }
    return a;
}

} // namespace stats_test
