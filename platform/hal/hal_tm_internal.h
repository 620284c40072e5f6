// Shared between the traffic-manager model (hal_tm.cpp), its card settings (hal_tm_card.cpp)
// and its views (hal_tm_show.cpp); not for other modules.
//
// Thread-safety: settings() and np_of_port() lock their own cache; with_model() holds the
// model's lock while `fn` runs, so `fn` must not call back into the wrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/hal/hal_tm.h"

namespace hal_tm
{

// The engine settings of card.json "tm" (docs/traffic-manager-model.md), with their defaults.
struct card_settings {
    uint32_t nps = 1; // network processors of the card ("nps"), at most TSR_HAL_TM_MAX_NP_BLOCKS
    uint32_t l4_3param_scheduler = 0;
    uint32_t l4_shaping_enabled = 1;
    uint32_t flow_qos_enabled = 1;
    uint32_t max_police_count = 32768;
    uint32_t queue_stats_first = 0x01000000;
    uint32_t queue_stats_count = 0x01000000; // per network processor
    uint32_t police_stats_first = 0x80000000;
    uint32_t police_stats_count = 0x00100000; // per network processor

    uint32_t queue_stats_base(uint32_t np) const
    {
        return uint32_t(queue_stats_first + uint64_t(np) * queue_stats_count);
    }
    uint32_t police_stats_base(uint32_t np) const
    {
        return uint32_t(police_stats_first + uint64_t(np) * police_stats_count);
    }
};

// Returns the settings of the current card.json (read again after it changed).
card_settings settings();
// Returns the network processor of the card.json interface whose "port" is `port_word`, or 0.
uint32_t np_of_port(uint32_t port_word);

// A read-only look at the model, valid while with_model() runs `fn`.
struct view {
    std::vector<uint64_t> keys; // ascending
    // Nodes of a tm_key: root, classes in request order, L1 shapers.
    std::function<std::vector<tsr_hal_tm_node>(uint64_t tm_key)> nodes_of;
    // Per port and direction, its four default queues (IF_DEFAULT, IF_PRIO_1..3).
    std::vector<std::vector<tsr_hal_tm_node>> default_queues;
};
void with_model(const std::function<void(const view &)> &fn);

// Control command "hal_tm" (docs/control-protocol.md); registered by hal_tm.cpp so that every
// program that links the model answers it.
plat::json ctl_hal_tm(const plat::json &req);

} // namespace hal_tm
