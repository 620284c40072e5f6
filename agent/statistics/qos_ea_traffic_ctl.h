// Control commands of the agent that make the simulated line card count traffic and show the
// statistics library's maps: "traffic" (send packets through one class of an interface, with
// policer and queue drops) and "stats_maps" (the maps the library holds: `count` in its tree,
// `maps` those on its rate list).
//
// "traffic" resolves the interface and direction to its if_qos, the class (its position in the
// depth-first class walk) to the statistics ids that the library reads for it, and advances the
// resource manager's counters at those ids, counting as the line card's engine does, so that a
// statistics request then answers the numbers sent. Keeps nothing.
// Thread-safety: main thread (the control socket is served by the agent's event loop); the
// library's records are read under the statistics mutex.
#pragma once

#include "platform/runtime/runtime.h"

// Registers "traffic" and "stats_maps" (idempotent).
void qos_ea_traffic_register_ctl();

// The commands' handlers, for in-process tests.
plat::json qos_ea_ctl_traffic(const plat::json &req);
plat::json qos_ea_ctl_stats_maps(const plat::json &req);
